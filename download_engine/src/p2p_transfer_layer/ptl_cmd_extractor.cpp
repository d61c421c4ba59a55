// Readers of the transfer layer's commands.
#include "p2p_transfer_layer/ptl_cmd_extractor.h"

#include <cstring>

#include "common/qv_bytebuffer.h"

namespace {

// A received command being read. The first failure (a shortage, or a wrong id count) is kept
// and every later read is skipped.
struct Reader {
  char *cursor;
  int32_t left;
  bool ok = true;
  // Tells a wrong id count from a shortage, because result() can report the two differently.
  bool bad_count = false;

  // The length is capped at the largest int32, as a larger one would turn negative in left.
  Reader(const char *data, uint32_t len)
      : cursor(const_cast<char *>(data)),
        left(len > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(len)) {}

  // Like the other readers, gives 0 once an earlier read has failed, so callers can read field
  // after field and check only result().
  int8_t i8() {
    int8_t v = 0;
    if (ok && qv_get_int8(&cursor, &left, &v) != QV_SUCCESS) ok = false;
    return v;
  }
  uint16_t i16() {
    int16_t v = 0;
    if (ok && qv_get_int16_from_lt(&cursor, &left, &v) != QV_SUCCESS) ok = false;
    return static_cast<uint16_t>(v);
  }
  int32_t i32() {
    int32_t v = 0;
    if (ok && qv_get_int32_from_lt(&cursor, &left, &v) != QV_SUCCESS) ok = false;
    return v;
  }
  uint64_t i64() {
    uint64_t v = 0;
    if (ok && qv_get_int64_from_lt(&cursor, &left, &v) != QV_SUCCESS) ok = false;
    return v;
  }
  void bytes(char *dest, int32_t n) {
    if (ok && qv_get_bytes(&cursor, &left, dest, n) != QV_SUCCESS) ok = false;
  }
  uint32_t ip() {
    uint32_t v = 0;
    bytes(reinterpret_cast<char *>(&v), 4);
    return v;
  }
  // An int32 count that must be 16, then the 16 characters.
  void peerid(char *dest) {
    int32_t count = i32();
    // A count cut off by the end of the data leaves ok false already and stays a shortage. With a
    // wrong count, the read below is skipped and dest keeps its zeros.
    if (ok && count != PTL_PEERID_LEN) {
      ok = false;
      bad_count = true;
    }
    bytes(dest, PTL_PEERID_LEN);
  }
  // version and type
  int32_t head() {
    // The version is given back because some layouts depend on it; the type is only stepped over.
    int32_t version = i32();
    i8();
    return version;
  }
  // A wrong id count gives PTL_ERR_FAILED whatever shortage code is passed in. Bytes left over
  // after the last field are no error.
  int32_t result(int32_t shortage = PTL_ERR_FAILED) const {
    if (ok) return QV_SUCCESS;
    return bad_count ? PTL_ERR_FAILED : shortage;
  }
};

}  // namespace

// Needs at least 41 bytes: 5 + 20 + 4 + 2 + 2 + 4 + 2 + 2. As with the other readers, a failure
// can leave the record partly filled, so it is to be used only after a 0 result.
int32_t ptl_extract_someonecallyou_cmd(const char *data, uint32_t len, SOMEONECALLYOU_CMD *cmd) {
  memset(cmd, 0, sizeof *cmd);
  Reader r(data, len);
  r.head();
  r.peerid(cmd->_peerid);
  cmd->_ip = r.ip();
  cmd->_udp_port = r.i16();
  cmd->_virtual_port = r.i16();
  // Skipped to reach the two further ports; it has no place in the record.
  r.i32();
  cmd->_udp_port2 = r.i16();
  cmd->_udp_port3 = r.i16();
  // An int16 and an int8 may follow; both are ignored.
  return r.result();
}

int32_t ptl_extract_punch_hole_cmd(const char *data, uint32_t len, PUNCH_HOLE_CMD *cmd) {
  memset(cmd, 0, sizeof *cmd);
  Reader r(data, len);
  r.head();
  r.peerid(cmd->_peerid);
  cmd->_own_virtual_port = r.i16();
  cmd->_remote_virtual_port = r.i16();
  return r.result();
}

int32_t ptl_extract_sn2nn_logout_cmd(const char *data, uint32_t len, SN2NN_LOGOUT_CMD *cmd) {
  memset(cmd, 0, sizeof *cmd);
  Reader r(data, len);
  r.head();
  r.peerid(cmd->_peerid);
  return r.result();
}

int32_t ptl_extract_broker2_cmd(const char *data, uint32_t len, BROKER2_CMD *cmd) {
  memset(cmd, 0, sizeof *cmd);
  Reader r(data, len);
  r.head();
  cmd->_broker_seq = static_cast<uint32_t>(r.i32());
  cmd->_ip = r.ip();
  cmd->_tcp_port = r.i16();
  return r.result();
}

// Unlike ptl_extract_broker2_cmd, an id follows the port, so 35 bytes are needed instead of 15.
int32_t ptl_extract_udp_broker_cmd(const char *data, uint32_t len, UDP_BROKER_CMD *cmd) {
  memset(cmd, 0, sizeof *cmd);
  Reader r(data, len);
  r.head();
  cmd->_broker_seq = static_cast<uint32_t>(r.i32());
  cmd->_ip = r.ip();
  cmd->_udp_port = r.i16();
  r.peerid(cmd->_peerid);
  return r.result();
}

int32_t ptl_extract_icallsomeone_resp_cmd(const char *data, uint32_t len,
                                          ICALLSOMEONE_RESP_CMD *cmd) {
  memset(cmd, 0, sizeof *cmd);
  Reader r(data, len);
  cmd->_version = r.head();
  r.peerid(cmd->_peerid);
  r.peerid(cmd->_remote_peerid);
  cmd->_found = r.i8();
  // A negative answer may end after this flag, at 46 bytes. A positive one needs 60, or 62 from
  // version 59 on.
  if (r.ok && cmd->_found) {
    cmd->_ip = r.ip();
    cmd->_udp_port = r.i16();
    cmd->_virtual_port = r.i16();
    r.i32();
    cmd->_udp_port2 = r.i16();
    // Reading this port from an older node would turn a complete 60-byte answer into a shortage.
    if (cmd->_version > 58) cmd->_udp_port3 = r.i16();
  }
  return r.result();
}

int32_t ptl_extract_ping_sn_resp_cmd(const char *data, uint32_t len, PING_SN_RESP_CMD *cmd) {
  memset(cmd, 0, sizeof *cmd);
  Reader r(data, len);
  r.head();
  r.peerid(cmd->_peerid);
  return r.result();
}

int32_t ptl_extract_get_mysn_resp_cmd(const char *data, uint32_t len, GET_MYSN_RESP_CMD *cmd) {
  memset(cmd, 0, sizeof *cmd);
  Reader r(data, len);
  r.head();
  r.i8();
  cmd->_result = r.i8();
  r.i16();
  cmd->_count = r.i32();
  // Only the first entry is read, however large the count. With a count of 0 the command may end
  // after 13 bytes and the address stays zero; otherwise 39 are needed.
  if (r.ok && cmd->_count != 0) {
    r.peerid(cmd->_peerid);
    cmd->_ip = r.ip();
    cmd->_udp_port = r.i16();
  }
  return r.result();
}

int32_t ptl_extract_get_peersn_resp_cmd(const char *data, uint32_t len, GET_PEERSN_RESP_CMD *cmd) {
  memset(cmd, 0, sizeof *cmd);
  Reader r(data, len);
  cmd->_version = r.head();
  r.i8();
  cmd->_found = r.i8();
  r.i32();
  // Read whatever _found says, so even a negative answer must carry the id and address.
  r.peerid(cmd->_sn_peerid);
  cmd->_ip = r.ip();
  cmd->_udp_port = r.i16();
  // The layout grows with the version: 37 bytes up to 50, 57 for 51 and 61 from 52 on. A failed
  // version read leaves 0 and skips both.
  if (cmd->_version > 50) r.peerid(cmd->_peerid);
  if (cmd->_version > 51) r.i32();
  return r.result(PTL_ERR_SHORT_PEERSN_RESP);
}

// Steps over version, length and type without checking them. The received hash is only stored;
// comparing it with ptl_header_hash over the first 13 bytes is left to the caller.
int32_t ptl_extract_transfer_layer_control_cmd(const char *data, uint32_t len,
                                               TRANSFER_LAYER_CONTROL_CMD *cmd) {
  memset(cmd, 0, sizeof *cmd);
  Reader r(data, len);
  r.i32();
  r.i32();
  r.i8();
  cmd->_broker_seq = static_cast<uint32_t>(r.i32());
  cmd->_header_hash = r.i64();
  return r.result();
}

int32_t ptl_extract_transfer_layer_control_resp_cmd(const char *data, uint32_t len,
                                                    TRANSFER_LAYER_CONTROL_RESP_CMD *cmd) {
  memset(cmd, 0, sizeof *cmd);
  Reader r(data, len);
  r.i32();
  // The length field is skipped and not compared with len.
  r.i32();
  r.i8();
  cmd->_result = r.i32();
  return r.result();
}
