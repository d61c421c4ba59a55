// Builders of the transfer layer's commands.
#include "p2p_transfer_layer/ptl_cmd_builder.h"

#include "common/mempool_old.h"
#include "common/qv_bytebuffer.h"

namespace {

// A fixed-size command being written: the buffer, its cursor and the room left. The first
// failing write is kept and ends the command.
struct Writer {
  // Owned by the Writer from open until close, which either hands it out or frees it.
  char *buffer = nullptr;
  char *cursor = nullptr;
  int32_t left = 0;
  int32_t ret = QV_SUCCESS;

  // Must succeed before anything is written. The builders return at once when it fails, and close
  // is then not called.
  int32_t open(uint32_t size) {
    void *mem = nullptr;
    ret = qv_malloc(size, &mem);
    if (ret != QV_SUCCESS) return ret;
    buffer = cursor = static_cast<char *>(mem);
    left = static_cast<int32_t>(size);
    return QV_SUCCESS;
  }
  void i8(int8_t v) {
    if (ret == QV_SUCCESS) ret = qv_set_int8(&cursor, &left, v);
  }
  // The cast keeps the bits: port 50000 is passed on as -15536, and both are the bytes 50 C3 in
  // little-endian order.
  void i16(uint16_t v) {
    if (ret == QV_SUCCESS) ret = qv_set_int16_to_lt(&cursor, &left, static_cast<int16_t>(v));
  }
  void i32(uint32_t v) {
    if (ret == QV_SUCCESS) ret = qv_set_int32_to_lt(&cursor, &left, static_cast<int32_t>(v));
  }
  void i64(uint64_t v) {
    if (ret == QV_SUCCESS) ret = qv_set_int64_to_lt(&cursor, &left, v);
  }
  void bytes(const char *src, int32_t n) {
    if (ret == QV_SUCCESS) ret = qv_set_bytes(&cursor, &left, src, n);
  }
  // Network-order address as its four bytes.
  void ip(uint32_t addr) { bytes(reinterpret_cast<const char *>(&addr), 4); }
  // Takes 20 bytes, the count and exactly 16 characters, so id needs no terminating zero but must
  // have 16 readable bytes.
  void peerid(const char *id) {
    i32(PTL_PEERID_LEN);
    bytes(id, PTL_PEERID_LEN);
  }
  // Takes 5 bytes. A type above 127 turns negative in the cast but keeps its byte: 130 becomes
  // -126, still 82 hex.
  void head(uint8_t type) {
    i32(PTL_VERSION);
    i8(static_cast<int8_t>(type));
  }
  int32_t close(char **out, uint32_t *len) {
    // The fields must fill the size given to open exactly, so a size constant larger than the sum
    // of its fields fails here instead of sending unwritten bytes at the end.
    if (ret == QV_SUCCESS && left != 0) ret = QV_ERR_BUFFER_NOT_ENOUGH;
    if (ret != QV_SUCCESS) {
      // The caller's out and len stay untouched on this path, so there is nothing for it to free.
      qv_free(buffer);
      return ret;
    }
    *len = static_cast<uint32_t>(cursor - buffer);
    *out = buffer;
    return QV_SUCCESS;
  }
};

}  // namespace

uint64_t ptl_header_hash(const char *data, uint32_t len) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (uint32_t i = 0; i < len; ++i) {
    // Without the unsigned cast, a byte such as 84 hex (type 132) would be sign-extended where
    // char is signed and would change the upper hash bits too.
    hash ^= static_cast<uint8_t>(data[i]);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

int32_t ptl_build_get_peersn_cmd(char **buffer, uint32_t *len, const GET_PEERSN_CMD *cmd) {
  Writer w;
  if (w.open(PTL_GET_PEERSN_LEN) != QV_SUCCESS) return w.ret;
  w.head(PTL_GET_PEERSN);
  w.peerid(cmd->_peerid);
  return w.close(buffer, len);
}

int32_t ptl_build_get_mysn_cmd(char **buffer, uint32_t *len, const GET_MYSN_CMD *cmd) {
  Writer w;
  // The flag decides the size here and the extra id below, and the two must agree: 5 + 20 + 4 =
  // 29, plus 20 for the left id.
  if (w.open(cmd->_leaving ? PTL_GET_MYSN_LEAVING_LEN : PTL_GET_MYSN_LEN) != QV_SUCCESS) {
    return w.ret;
  }
  w.head(PTL_GET_MYSN);
  w.peerid(cmd->_peerid);
  w.i32(cmd->_leaving ? 1 : 0);
  if (cmd->_leaving) w.peerid(cmd->_left_peerid);
  return w.close(buffer, len);
}

int32_t ptl_build_ping_sn_cmd(char **buffer, uint32_t *len, const PING_SN_CMD *cmd) {
  Writer w;
  if (w.open(PTL_PING_SN_LEN) != QV_SUCCESS) return w.ret;
  w.head(PTL_PING_SN);
  w.peerid(cmd->_peerid);
  // These zero fields are part of the fixed layout: 5 + 20 + 4 + 2 + 4 + 4 = 39.
  w.i32(0);
  w.i16(0);
  w.i32(0);
  w.i32(0);
  return w.close(buffer, len);
}

int32_t ptl_build_icallsomeone_cmd(char **buffer, uint32_t *len, const ICALLSOMEONE_CMD *cmd) {
  Writer w;
  if (w.open(PTL_ICALLSOMEONE_LEN) != QV_SUCCESS) return w.ret;
  w.head(PTL_ICALLSOMEONE);
  w.peerid(cmd->_peerid);
  w.peerid(cmd->_remote_peerid);
  w.i16(cmd->_virtual_port);
  // Four zero fields complete the 61 bytes: 5 + 20 + 20 + 2, then 4 + 2 + 4 + 4.
  w.i32(0);
  w.i16(0);
  w.i32(0);
  w.i32(0);
  return w.close(buffer, len);
}

int32_t ptl_build_punch_hole_cmd(char **buffer, uint32_t *len, const PUNCH_HOLE_CMD *cmd) {
  Writer w;
  if (w.open(PTL_PUNCH_HOLE_LEN) != QV_SUCCESS) return w.ret;
  w.head(PTL_PUNCH_HOLE);
  w.peerid(cmd->_peerid);
  w.i16(cmd->_own_virtual_port);
  w.i16(cmd->_remote_virtual_port);
  return w.close(buffer, len);
}

int32_t ptl_build_broker2_req_cmd(char **buffer, uint32_t *len, const BROKER2_REQ_CMD *cmd) {
  Writer w;
  if (w.open(PTL_BROKER2_REQ_LEN) != QV_SUCCESS) return w.ret;
  w.head(PTL_BROKER2_REQ);
  w.i32(cmd->_broker_seq);
  w.ip(cmd->_ip);
  w.i16(cmd->_tcp_port);
  w.peerid(cmd->_peerid);
  return w.close(buffer, len);
}

int32_t ptl_build_udp_broker_req_cmd(char **buffer, uint32_t *len, const UDP_BROKER_REQ_CMD *cmd) {
  Writer w;
  if (w.open(PTL_UDP_BROKER_REQ_LEN) != QV_SUCCESS) return w.ret;
  w.head(PTL_UDP_BROKER_REQ);
  w.i32(cmd->_broker_seq);
  w.ip(cmd->_ip);
  w.i16(cmd->_udp_port);
  // The sought id goes before the own one, the reverse of ptl_build_icallsomeone_cmd.
  w.peerid(cmd->_remote_peerid);
  w.peerid(cmd->_peerid);
  return w.close(buffer, len);
}

int32_t ptl_build_transfer_layer_control_cmd(char **buffer, uint32_t *len,
                                             const TRANSFER_LAYER_CONTROL_CMD *cmd) {
  Writer w;
  if (w.open(PTL_TRANSFER_LAYER_CONTROL_LEN) != QV_SUCCESS) return w.ret;
  w.i32(PTL_VERSION);
  // Counts the bytes after this field: type 1, number 4 and hash 8. The type therefore lands at
  // offset 8, not 4, and head() cannot be used.
  w.i32(13);
  w.i8(static_cast<int8_t>(PTL_TRANSFER_LAYER_CONTROL));
  w.i32(cmd->_broker_seq);
  // Has to come after the number, since the hash covers the 4 + 4 + 1 + 4 bytes written so far.
  // The record's _header_hash is not read.
  if (w.ret == QV_SUCCESS) w.i64(ptl_header_hash(w.buffer, 13));
  return w.close(buffer, len);
}

int32_t ptl_build_transfer_layer_control_resp_cmd(char **buffer, uint32_t *len,
                                                  const TRANSFER_LAYER_CONTROL_RESP_CMD *cmd) {
  Writer w;
  if (w.open(PTL_TRANSFER_LAYER_CONTROL_RESP_LEN) != QV_SUCCESS) return w.ret;
  w.i32(PTL_VERSION);
  // Again the bytes after this field: type 1 and result 4.
  w.i32(5);
  w.i8(static_cast<int8_t>(PTL_TRANSFER_LAYER_CONTROL_RESP));
  w.i32(static_cast<uint32_t>(cmd->_result));
  return w.close(buffer, len);
}
