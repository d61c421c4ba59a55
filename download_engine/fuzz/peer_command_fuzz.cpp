// The peer commands a connection receives, over random byte streams: the framing loop as the P2P
// pipe runs it (a 9-byte header, its checks, the body or, for data, the result, position and
// length, the data and the 25 trailing bytes of newer peers) and every reader on each command
// found: handshake, handshake response, interested response with its range entries, request
// response and cancel response.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/qv_bytebuffer.h"
#include "p2p_data_pipe/p2p_cmd.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

void read_command(char *bytes, uint32_t total) {
  switch (static_cast<uint8_t>(bytes[8])) {
    case P2P_CMD_HANDSHAKE: {
      HANDSHAKE_CMD cmd;
      if (extract_handshake_cmd(bytes, total, &cmd) == 0) {
        check(strlen(cmd._peerid) <= 16 && strlen(cmd._address) <= P2P_ADDRESS_MAX);
      }
      break;
    }
    case P2P_CMD_HANDSHAKE_RESP: {
      HANDSHAKE_RESP_CMD cmd;
      if (extract_handshake_resp_cmd(bytes, total, &cmd) == 0) check(strlen(cmd._peerid) <= 16);
      break;
    }
    case P2P_CMD_INTERESTED_RESP: {
      INTERESTED_RESP_CMD cmd;
      if (extract_interested_resp_cmd(bytes, total, &cmd) != 0) break;
      check(cmd._range_count >= 0 && cmd._left >= 0 && cmd._cursor + cmd._left == bytes + total);
      for (int32_t i = 0; i < cmd._range_count; ++i) {
        uint64_t start = 0, length = 0;
        if (p2p_read_range_entry(&cmd._cursor, &cmd._left, &start, &length) != 0) break;
        check(cmd._left >= 0);
      }
      break;
    }
    case P2P_CMD_CANCEL_RESP: {
      P2P_CMD_HEADER h;
      extract_cancel_resp_cmd(bytes, total, &h);
      break;
    }
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = (bytebuffer_init(), true);
  (void)ready;
  std::string stream(reinterpret_cast<const char *>(data), size);
  size_t at = 0;
  while (size - at >= P2P_CMD_HEADER_LEN) {
    P2P_CMD_HEADER h;
    uint32_t total = 0;
    if (p2p_check_cmd_header(&stream[at], &h, &total) != 0) break;
    check(total >= P2P_CMD_HEADER_LEN && total <= P2P_CMD_MAX_LEN);
    if (h._type == P2P_CMD_REQUEST_RESP) {
      // The result byte, then (version > 53) twelve bytes, then the data straight to a unit.
      size_t head = P2P_CMD_HEADER_LEN + 1 + (h._version > 53 ? 12 : 0);
      if (size - at < head) break;
      std::string copy = stream.substr(at, head);
      REQUEST_RESP_CMD cmd;
      if (extract_request_resp_cmd(copy.data(), static_cast<uint32_t>(head), &cmd) != 0) break;
      if (cmd._data_len < 1 || cmd._data_len > P2P_MAX_DATA_LEN) break;
      size_t skip = head + cmd._data_len + (h._version >= 58 ? P2P_DATA_TRAILER_LEN : 0);
      if (size - at < skip) break;
      at += skip;
      continue;
    }
    if (size - at < total) break;
    // A copy of exactly the command, so that a reader overrunning it is caught.
    std::string copy = stream.substr(at, total);
    read_command(copy.data(), total);
    at += total;
  }
  return 0;
}
