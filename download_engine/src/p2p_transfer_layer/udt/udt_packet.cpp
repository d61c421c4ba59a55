// The reliable-UDP packets: SYN (6), reset (7), keepalive (8), acknowledgement (17), data (18).
#include <cstring>

#include "common/qv_bytebuffer.h"
#include "p2p_transfer_layer/ptl_cmd_define.h"
#include "p2p_transfer_layer/udt/udt_define.h"

namespace {

// Turns command structs into packet bytes and packet bytes back into command structs. Builders
// write the fields one after another through a cursor with a byte budget, and extractors read them
// back in the same order, so a field added or moved on one side must change on the other too. A
// reader that runs short remembers the failure, which lets an extractor pull its whole header and
// test once at the end. Bitmap and payload pointers handed out by extractors point into the
// caller's datagram and last only as long as that buffer.
struct Out {
  char *cursor;
  int32_t left;
  explicit Out(char *p, int32_t n) : cursor(p), left(n) {}
  void i8(uint8_t v) { qv_set_int8(&cursor, &left, static_cast<int8_t>(v)); }
  void i16(uint16_t v) { qv_set_int16_to_lt(&cursor, &left, static_cast<int16_t>(v)); }
  void i32(uint32_t v) { qv_set_int32_to_lt(&cursor, &left, static_cast<int32_t>(v)); }
};

struct In {
  char *cursor;
  int32_t left;
  // Once a read fails this stays false, and later reads return 0 without touching the cursor.
  bool ok = true;
  // The length is capped because the cursor functions count in int32_t, where a larger value would
  // turn negative.
  In(const char *p, uint32_t n)
      : cursor(const_cast<char *>(p)),
        left(n > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(n)) {}
  uint8_t i8() {
    int8_t v = 0;
    if (ok && qv_get_int8(&cursor, &left, &v) != QV_SUCCESS) ok = false;
    return static_cast<uint8_t>(v);
  }
  uint16_t i16() {
    int16_t v = 0;
    if (ok && qv_get_int16_from_lt(&cursor, &left, &v) != QV_SUCCESS) ok = false;
    return static_cast<uint16_t>(v);
  }
  uint32_t i32() {
    int32_t v = 0;
    if (ok && qv_get_int32_from_lt(&cursor, &left, &v) != QV_SUCCESS) ok = false;
    return static_cast<uint32_t>(v);
  }
};

}  // namespace

// Writes 4+1+4+2+2 bytes and then five 4-byte words, 33 in all, so out must have room for that
// many.
void udt_build_syn(char *out, int32_t is_answer, uint16_t own_port, uint16_t remote_port,
                   uint32_t hash, uint32_t seq, uint32_t ack, uint32_t window) {
  Out w(out, UDT_SYN_LEN);
  w.i32(PTL_VERSION);
  w.i8(PTL_SYN);
  w.i32(is_answer ? 1 : 0);
  w.i16(own_port);
  w.i16(remote_port);
  w.i32(hash);
  w.i32(seq);
  w.i32(ack);
  w.i32(window);
  w.i32(0);
}

void udt_build_ctrl(char *out, uint8_t type, uint16_t own_port, uint16_t remote_port,
                    uint32_t hash) {
  Out w(out, UDT_CTRL_LEN);
  w.i32(PTL_VERSION);
  w.i8(type);
  w.i16(own_port);
  w.i16(remote_port);
  w.i32(hash);
}

void udt_build_ack(char *out, const UDT_ACK_CMD *ack) {
  // Rounds up to whole bytes: 9 bits give (9 + 7) / 8 = 2 bytes.
  uint32_t bytes = (ack->_bits + 7u) / 8u;
  Out w(out, static_cast<int32_t>(UDT_ACK_HEADER_LEN + bytes));
  w.i32(PTL_VERSION);
  w.i8(PTL_ADVANCE_ACK);
  w.i16(ack->_own_port);
  w.i16(ack->_remote_port);
  w.i32(ack->_hash);
  w.i32(ack->_window);
  w.i32(ack->_seq);
  w.i32(ack->_ack);
  w.i32(ack->_echo);
  w.i32(ack->_bitmap_base);
  w.i32(ack->_bits);
  // The cursor now stands just past the fixed fields, where the bitmap belongs.
  if (bytes != 0) memcpy(w.cursor, ack->_bitmap, bytes);
}

// Fills only the 33 header bytes; the payload already sits behind them, so a packet can be given a
// new header for each send.
void udt_write_data_header(char *out, const UDT_DATA_CMD *data) {
  Out w(out, UDT_HEADER_LEN);
  w.i32(PTL_VERSION);
  w.i8(PTL_ADVANCE_DATA);
  w.i16(data->_own_port);
  w.i16(data->_remote_port);
  w.i32(data->_hash);
  w.i32(data->_seq);
  w.i32(data->_ack);
  w.i32(data->_window);
  w.i32(data->_payload_len);
  w.i32(data->_packet_no);
}

int32_t udt_extract_syn(const char *data, uint32_t len, UDT_SYN_CMD *syn) {
  memset(syn, 0, sizeof *syn);
  In r(data, len);
  // Version and type are read only to move the cursor on to the ports.
  r.i32();
  r.i8();
  syn->_is_answer = static_cast<int32_t>(r.i32());
  syn->_own_port = r.i16();
  syn->_remote_port = r.i16();
  syn->_hash = r.i32();
  syn->_seq = r.i32();
  syn->_ack = r.i32();
  syn->_window = r.i32();
  // An int16 follows when bytes remain; it is not used.
  return r.ok ? QV_SUCCESS : PTL_ERR_FAILED;
}

int32_t udt_extract_ctrl(const char *data, uint32_t len, UDT_CTRL_CMD *cmd) {
  memset(cmd, 0, sizeof *cmd);
  In r(data, len);
  r.i32();
  r.i8();
  cmd->_own_port = r.i16();
  cmd->_remote_port = r.i16();
  cmd->_hash = r.i32();
  return r.ok ? QV_SUCCESS : PTL_ERR_FAILED;
}

int32_t udt_extract_ack(const char *data, uint32_t len, UDT_ACK_CMD *ack) {
  memset(ack, 0, sizeof *ack);
  In r(data, len);
  r.i32();
  r.i8();
  ack->_own_port = r.i16();
  ack->_remote_port = r.i16();
  ack->_hash = r.i32();
  ack->_window = r.i32();
  ack->_seq = r.i32();
  ack->_ack = r.i32();
  ack->_echo = r.i32();
  ack->_bitmap_base = r.i32();
  ack->_bits = r.i32();
  if (!r.ok) return PTL_ERR_FAILED;
  // The bytes left, in bits, must lie between B and B + 7.
  uint64_t left_bits = static_cast<uint64_t>(r.left) * 8u;
  // With 9 bits claimed, 2 bytes left (16 bits) pass, while 1 byte or 3 bytes fail. The sum is
  // done in 64 bits so that a count near the 32-bit limit cannot wrap. Code that walks the bitmap
  // relies on this check and has no bound of its own.
  if (left_bits < ack->_bits || left_bits > static_cast<uint64_t>(ack->_bits) + 7u) {
    return PTL_ERR_FAILED;
  }
  ack->_bitmap = reinterpret_cast<const uint8_t *>(r.cursor);
  return QV_SUCCESS;
}

int32_t udt_extract_data(const char *data, uint32_t len, UDT_DATA_CMD *cmd) {
  memset(cmd, 0, sizeof *cmd);
  In r(data, len);
  r.i32();
  r.i8();
  cmd->_own_port = r.i16();
  cmd->_remote_port = r.i16();
  cmd->_hash = r.i32();
  cmd->_seq = r.i32();
  cmd->_ack = r.i32();
  cmd->_window = r.i32();
  cmd->_payload_len = r.i32();
  cmd->_packet_no = r.i32();
  // The claimed length must match the bytes left exactly, so users of _payload_len need not check
  // it against the datagram again. An empty payload passes.
  if (!r.ok || cmd->_payload_len != static_cast<uint32_t>(r.left)) return PTL_ERR_FAILED;
  cmd->_payload = r.cursor;
  return QV_SUCCESS;
}
