// Builders and readers of the peer commands (see p2p_cmd.h for the layouts' rules).
#include "p2p_data_pipe/p2p_cmd.h"

#include <cstring>

#include "common/qv_bytebuffer.h"

namespace {

// A writer over a fresh transfer-layer buffer for a command of `len` bytes.
struct Writer {
  char *buffer = nullptr;
  uint32_t total = 0;
  char *cursor = nullptr;
  // Bytes of the command still to be written; finish accepts nothing but 0.
  int32_t left = 0;
  // The first error sticks and turns the later writes into no-ops, so a builder can chain its
  // fields and leave the check to finish.
  int32_t ret = 0;

  int32_t open(ptl_device *device, uint32_t len) {
    ret = ptl_malloc_cmd_buffer(device, &buffer, len, &total);
    if (ret != 0) return ret;
    // The buffer may be larger than the command: the command takes its last len bytes, and the
    // space before them is not written here.
    cursor = buffer + (total - len);
    left = static_cast<int32_t>(len);
    return 0;
  }
  void i8(int8_t v) {
    if (ret == 0) ret = qv_set_int8(&cursor, &left, v);
  }
  void i32(int32_t v) {
    if (ret == 0) ret = qv_set_int32_to_lt(&cursor, &left, v);
  }
  void i64(uint64_t v) {
    if (ret == 0) ret = qv_set_int64_to_lt(&cursor, &left, v);
  }
  void bytes(const char *p, int32_t n) {
    // A length of 0 writes nothing and is no error, which is what an empty address needs.
    if (ret == 0 && n > 0) ret = qv_set_bytes(&cursor, &left, p, n);
  }
  // The body length counts the type byte and all that follows, but not the two numbers before it.
  // It is therefore the command's length less 8: a bare command of 9 bytes has a body of 1.
  void header(int32_t body, uint8_t type) {
    i32(P2P_PROTOCOL_VERSION);
    i32(body);
    i8(static_cast<int8_t>(type));
  }
  int32_t finish(char **out, uint32_t *length) {
    // Catches a length given to open that is larger than the fields written. A field added to a
    // builder needs both its open length and its body length raised.
    if (ret == 0 && left != 0) ret = -1;
    if (ret != 0) {
      // On failure the buffer is freed here and the outputs stay unwritten; on success it passes
      // to the caller, with a length that covers the whole buffer and not just the command.
      ptl_free_cmd_buffer(buffer);
      return ret;
    }
    *out = buffer;
    *length = total;
    return 0;
  }
};

// A reader: every field after the first shortage reads nothing.
struct Reader {
  // Points into the caller's bytes; nothing is copied until a field is read.
  char *cursor;
  int32_t left;
  int32_t ret = 0;
  // The count of bytes left is signed, so a length beyond 31 bits is cut to the largest value
  // instead of turning negative.
  Reader(char *bytes, uint32_t length)
      : cursor(bytes), left(length > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(length)) {}
  int8_t i8() {
    int8_t v = 0;
    if (ret == 0) ret = qv_get_int8(&cursor, &left, &v);
    // After a shortage every number reads as 0, so callers must look at ret before they treat a 0
    // as sent.
    return ret == 0 ? v : 0;
  }
  int32_t i32() {
    int32_t v = 0;
    if (ret == 0) ret = qv_get_int32_from_lt(&cursor, &left, &v);
    return ret == 0 ? v : 0;
  }
  uint64_t i64() {
    uint64_t v = 0;
    if (ret == 0) ret = qv_get_int64_from_lt(&cursor, &left, &v);
    return ret == 0 ? v : 0;
  }
  void bytes(char *dest, int32_t n) {
    if (ret == 0 && n > 0) ret = qv_get_bytes(&cursor, &left, dest, n);
  }
  void skip(int32_t n) {
    if (ret != 0 || n <= 0) return;
    // Checked before the cursor moves, so a failed skip leaves cursor and left as they were.
    if (n > left) {
      ret = P2P_ERR_FIELD_SHORT;
      return;
    }
    cursor += n;
    left -= n;
  }
  void header(P2P_CMD_HEADER *h) {
    h->_version = i32();
    h->_body_len = i32();
    h->_type = static_cast<uint8_t>(i8());
  }
};

// For commands that are nothing but a header: 4 + 4 + 1 = 9 bytes.
int32_t build_bare(char **buffer, uint32_t *length, ptl_device *device, uint8_t type) {
  Writer w;
  if (int32_t ret = w.open(device, 9); ret != 0) return ret;
  w.header(1, type);
  return w.finish(buffer, length);
}

// The fields a handshake and its answer both end with, after the peer id (and the handshake's
// address and port): product id, two unused numbers, the public flag, four unused numbers, the
// capability, a number and the extra block, written empty.
void write_peer_fields(Writer &w, uint8_t public_flag) {
  // These fields take 50 bytes, a number both handshake builders have in their fixed lengths.
  // Their order and widths must match read_peer_fields.
  w.i32(P2P_PRODUCT_ID);
  w.i64(0);
  w.i64(0);
  w.i8(static_cast<int8_t>(public_flag));
  for (int i = 0; i < 4; ++i) w.i32(0);
  w.i32(P2P_OWN_CAPABILITY);
  w.i32(4);
  w.i8(0);
  w.i32(0);
}

// Reads those fields as far as the sender's version `v` has them; the extra block follows from
// the version after `extra_after`. Nonzero when the extra length is negative (the reader's own
// error stays in r.ret for the caller).
template <typename Cmd>
int32_t read_peer_fields(Reader &r, int32_t v, int32_t extra_after, Cmd *cmd) {
  cmd->_product_id = static_cast<uint32_t>(r.i32());
  // Each test adds the fields that newer senders append, so they must stay in ascending order. A
  // sender of version 55 is read up to the four unused numbers and no further.
  if (v > 51) {
    r.i64();
    r.i64();
    cmd->_public_flag = static_cast<uint8_t>(r.i8());
  }
  if (v > 54) {
    for (int i = 0; i < 4; ++i) r.i32();
  }
  if (v > 57) cmd->_capability = static_cast<uint32_t>(r.i32());
  if (v > 58) r.i32();
  if (v > extra_after) {
    // As this program writes it: a byte, the extra length and at most 255 extra bytes.
    r.i8();
    int32_t n = r.i32();
    // The test of r.ret leaves a shortage to the caller; in that case n is 0 and nothing is
    // skipped.
    if (r.ret == 0 && n < 0) return P2P_ERR_MALFORMED;
    cmd->_extra_len = static_cast<uint32_t>(n);
    r.skip(n > P2P_EXTRA_MAX ? P2P_EXTRA_MAX : n);
  }
  return 0;
}

}  // namespace

int32_t p2p_check_cmd_header(const char *bytes, P2P_CMD_HEADER *header, uint32_t *total) {
  // The caller must have P2P_CMD_HEADER_LEN bytes ready, since that length is assumed and not
  // passed in. The cast only suits the reader's pointer type; the bytes are not changed.
  Reader r(const_cast<char *>(bytes), P2P_CMD_HEADER_LEN);
  r.header(header);
  if (r.ret != 0 || header->_version < P2P_MIN_VERSION) return -1;
  // The sum is done in 64 bits because a body length near the 32-bit maximum would overflow. A
  // body of 48 gives a whole of 56; a negative body falls below the header length and is refused.
  int64_t whole = static_cast<int64_t>(header->_body_len) + 8;
  if (whole > P2P_CMD_MAX_LEN || whole < P2P_CMD_HEADER_LEN) return -1;
  *total = static_cast<uint32_t>(whole);
  return 0;
}

int32_t build_handshake_cmd(char **buffer, uint32_t *length, ptl_device *device,
                            const HANDSHAKE_CMD *cmd) {
  // Bounded, so an address that fills its field without a terminator is not read past
  // P2P_ADDRESS_MAX.
  const auto a = static_cast<int32_t>(strnlen(cmd->_address, P2P_ADDRESS_MAX));
  Writer w;
  // 9 for the header, 66 for the fixed fields up to the port, 50 for the shared peer fields, and
  // the address: an address of 11 characters makes 136 bytes with a body of 128.
  if (int32_t ret = w.open(device, static_cast<uint32_t>(125 + a)); ret != 0) return ret;
  w.header(117 + a, P2P_CMD_HANDSHAKE);
  w.i32(static_cast<int32_t>(cmd->_connection_id));
  w.i8(1);
  w.i32(20);
  w.bytes(reinterpret_cast<const char *>(cmd->_gcid), 20);
  w.i64(cmd->_file_size);
  w.i8(1);
  w.i32(16);
  w.bytes(cmd->_peerid, 16);
  w.i32(a);
  w.bytes(cmd->_address, a);
  w.i32(static_cast<int32_t>(cmd->_tcp_port));
  write_peer_fields(w, cmd->_public_flag);
  return w.finish(buffer, length);
}

int32_t build_handshake_resp_cmd(char **buffer, uint32_t *length, ptl_device *device,
                                 const HANDSHAKE_RESP_CMD *cmd) {
  Writer w;
  // 9 for the header, 1 for the result, 4 + 16 for the peer id and 50 for the shared fields; the
  // body is 80 - 8 = 72.
  if (int32_t ret = w.open(device, 80); ret != 0) return ret;
  w.header(72, P2P_CMD_HANDSHAKE_RESP);
  w.i8(static_cast<int8_t>(cmd->_result));
  w.i32(16);
  w.bytes(cmd->_peerid, 16);
  write_peer_fields(w, cmd->_public_flag);
  return w.finish(buffer, length);
}

int32_t build_interested_cmd(char **buffer, uint32_t *length, ptl_device *device) {
  Writer w;
  if (int32_t ret = w.open(device, 18); ret != 0) return ret;
  w.header(10, P2P_CMD_INTERESTED);
  w.i8(1);
  w.i32(0);
  w.i32(-1);
  return w.finish(buffer, length);
}

int32_t build_interested_resp_cmd(char **buffer, uint32_t *length, ptl_device *device) {
  Writer w;
  if (int32_t ret = w.open(device, 14); ret != 0) return ret;
  w.header(6, P2P_CMD_INTERESTED_RESP);
  w.i8(0);
  w.i32(0);
  return w.finish(buffer, length);
}

int32_t build_request_cmd(char **buffer, uint32_t *length, ptl_device *device,
                          const REQUEST_CMD *cmd) {
  Writer w;
  // 9 + 1 + 8 + 8 + 4 + 1 + 24 + 1 = 56, the 24 being the six zero numbers.
  if (int32_t ret = w.open(device, 56); ret != 0) return ret;
  w.header(48, P2P_CMD_REQUEST);
  w.i8(1);
  w.i64(cmd->_position);
  w.i64(cmd->_length);
  w.i32(8192);
  w.i8(5);
  for (int i = 0; i < 6; ++i) w.i32(0);
  w.i8(0);
  return w.finish(buffer, length);
}

int32_t build_keepalive_cmd(char **buffer, uint32_t *length, ptl_device *device) {
  return build_bare(buffer, length, device, P2P_CMD_KEEPALIVE);
}
int32_t build_cancel_cmd(char **buffer, uint32_t *length, ptl_device *device) {
  return build_bare(buffer, length, device, P2P_CMD_CANCEL);
}
int32_t build_cancel_resp_cmd(char **buffer, uint32_t *length, ptl_device *device) {
  return build_bare(buffer, length, device, P2P_CMD_CANCEL_RESP);
}
int32_t build_fin_resp_cmd(char **buffer, uint32_t *length, ptl_device *device) {
  return build_bare(buffer, length, device, P2P_CMD_FIN_RESP);
}

int32_t extract_handshake_cmd(char *bytes, uint32_t length, HANDSHAKE_CMD *cmd) {
  // Fields that an older sender does not have stay 0.
  memset(cmd, 0, sizeof(*cmd));
  Reader r(bytes, length);
  r.header(&cmd->_header);
  const int32_t v = cmd->_header._version;
  cmd->_connection_id = static_cast<uint32_t>(r.i32());
  r.i8();
  // A wrong length is refused at once, since the copy below takes a fixed 20 bytes. A shortage
  // also reads as 0 here, and is left to the check of r.ret at the end.
  if (r.i32() != 20 && r.ret == 0) return P2P_ERR_MALFORMED;
  r.bytes(reinterpret_cast<char *>(cmd->_gcid), 20);
  cmd->_file_size = r.i64();
  r.i8();
  if (r.i32() != 16 && r.ret == 0) return P2P_ERR_MALFORMED;
  r.bytes(cmd->_peerid, 16);
  int32_t a = r.i32();
  // Must come before the copy: the length is the sender's, and the destination holds
  // P2P_ADDRESS_MAX characters and a terminator.
  if (r.ret == 0 && (a < 0 || a > P2P_ADDRESS_MAX)) return P2P_ERR_MALFORMED;
  r.bytes(cmd->_address, a);
  cmd->_tcp_port = static_cast<uint32_t>(r.i32());
  // The extra block is read from version 61 on here, but from version 60 on in the handshake's
  // answer.
  if (read_peer_fields(r, v, 60, cmd) != 0) return P2P_ERR_MALFORMED;
  if (r.ret != 0) return P2P_ERR_MALFORMED;
  cmd->_peerid[16] = '\0';
  cmd->_address[P2P_ADDRESS_MAX] = '\0';
  return 0;
}

int32_t extract_handshake_resp_cmd(char *bytes, uint32_t length, HANDSHAKE_RESP_CMD *cmd) {
  memset(cmd, 0, sizeof(*cmd));
  Reader r(bytes, length);
  r.header(&cmd->_header);
  cmd->_result = static_cast<uint8_t>(r.i8());
  if (r.ret != 0) return P2P_ERR_MALFORMED;
  // Decided before the rest is read, so a refusal that ends after its result byte still gives its
  // own code and not P2P_ERR_MALFORMED.
  if (cmd->_result != P2P_HANDSHAKE_ACCEPTED) {
    return cmd->_result == P2P_HANDSHAKE_BUSY ? P2P_ERR_HANDSHAKE_BUSY : P2P_ERR_HANDSHAKE_REFUSED;
  }
  const int32_t v = cmd->_header._version;
  if (r.i32() != 16 && r.ret == 0) return P2P_ERR_MALFORMED;
  r.bytes(cmd->_peerid, 16);
  if (read_peer_fields(r, v, 59, cmd) != 0) return P2P_ERR_MALFORMED;
  if (r.ret != 0) return P2P_ERR_MALFORMED;
  cmd->_peerid[16] = '\0';
  return 0;
}

int32_t extract_interested_resp_cmd(char *bytes, uint32_t length, INTERESTED_RESP_CMD *cmd) {
  memset(cmd, 0, sizeof(*cmd));
  Reader r(bytes, length);
  r.header(&cmd->_header);
  r.i8();
  cmd->_range_count = r.i32();
  if (r.ret != 0 || cmd->_range_count < 0) return P2P_ERR_MALFORMED;
  // The range entries are not parsed here. The cursor points into the caller's bytes, which must
  // outlive its use, and p2p_read_range_entry takes this cursor and count to step through the
  // entries one by one.
  cmd->_cursor = r.cursor;
  cmd->_left = r.left;
  return 0;
}

int32_t p2p_read_range_entry(char **cursor, int32_t *left, uint64_t *start, uint64_t *length) {
  int8_t b = 0;
  int32_t ret = qv_get_int8(cursor, left, &b);
  if (ret != 0) return ret;
  // The low four bits give the width in bytes of the start, the high four that of the length, both
  // least significant byte first. The bytes 21 05 00 10 give widths 1 and 2, so start 5 and length
  // 0x1000 = 4096. A width of 0 gives the value 0.
  const uint32_t p = static_cast<uint8_t>(b) & 0x0Fu;
  const uint32_t q = (static_cast<uint8_t>(b) >> 4) & 0x0Fu;
  uint64_t values[2] = {0, 0};
  const uint32_t widths[2] = {p, q};
  for (int k = 0; k < 2; ++k) {
    // On this error the outputs are not written, but the cursor has already passed the width byte
    // and perhaps the start, so the walk cannot be resumed from it.
    if (static_cast<int64_t>(widths[k]) > *left) return P2P_ERR_FIELD_SHORT;
    for (uint32_t i = 0; i < widths[k]; ++i) {
      // Bytes beyond the eighth cannot fit a 64-bit number; they are read and dropped.
      if (i < 8) values[k] |= static_cast<uint64_t>(static_cast<uint8_t>((*cursor)[i])) << (8 * i);
    }
    *cursor += widths[k];
    *left -= static_cast<int32_t>(widths[k]);
  }
  *start = values[0];
  *length = values[1];
  return 0;
}

int32_t extract_request_resp_cmd(char *bytes, uint32_t length, REQUEST_RESP_CMD *cmd) {
  memset(cmd, 0, sizeof(*cmd));
  Reader r(bytes, length);
  r.header(&cmd->_header);
  cmd->_result = static_cast<uint8_t>(r.i8());
  if (r.ret != 0) return P2P_ERR_MALFORMED;
  // Comes before the position and length are read, so a refusal needs no more than the result
  // byte.
  if (cmd->_result != 0) return P2P_ERR_REQUEST_REFUSED;
  if (cmd->_header._version > 53) {
    cmd->_position = r.i64();
    cmd->_data_len = static_cast<uint32_t>(r.i32());
    if (r.ret != 0) return P2P_ERR_MALFORMED;
  } else {
    // Up to version 53 no length is sent: the data is the body less its type and result bytes, so
    // a body of 1026 means 1024 bytes. The position stays 0, and a body under 2 counts as no data.
    int32_t d = cmd->_header._body_len - 2;
    cmd->_data_len = d > 0 ? static_cast<uint32_t>(d) : 0;
  }
  return 0;
}

int32_t extract_cancel_resp_cmd(char *bytes, uint32_t length, P2P_CMD_HEADER *cmd) {
  // Only the header is read; bytes after it are ignored.
  Reader r(bytes, length);
  r.header(cmd);
  return r.ret == 0 ? 0 : P2P_ERR_MALFORMED;
}
