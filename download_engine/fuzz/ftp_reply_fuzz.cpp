// The FTP control connection's reply scanning over random byte streams (cut into the pieces a
// partial receive would give, as the pipe reads them) and the 213, 227 and 125/150 readers over
// each reply found.
#include <cstdint>
#include <cstring>
#include <string>

#include "ftp_data_pipe/ftp_errcode.h"
#include "ftp_data_pipe/ftp_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const uint32_t last_command = data[0] % 13;
  const size_t cut = 1 + data[1] % 64;
  data += 2;
  size -= 2;
  std::string buffer(4096 + 2, '\0');
  uint32_t length = 0;
  size_t at = 0;
  while (at < size) {
    size_t n = size - at < cut ? size - at : cut;
    if (n > 4096 - length) n = 4096 - length;
    if (n == 0) length = 0;  // a full buffer is an error for the pipe: start again
    memcpy(&buffer[length], data + at, n);
    length += static_cast<uint32_t>(n);
    at += n;
    FTP_REPLY reply;
    while (ftp_scan_reply(buffer.data(), &length, last_command, &reply) == 0) {
      if (reply._end > length || reply._text_len >= FTP_REPLY_TEXT_SIZE ||
          strlen(reply._text) != reply._text_len) {
        __builtin_trap();
      }
      uint64_t value = 0;
      char host[16];
      uint16_t port = 0;
      ftp_parse_size_reply(reply._text, reply._text_len, &value);
      if (ftp_parse_pasv_reply(reply._text, reply._text_len, host, &port) == 0 &&
          strlen(host) > 15) {
        __builtin_trap();
      }
      ftp_parse_transfer_size(reply._text, reply._text_len, &value);
      ftp_reply_line_follows(buffer.data(), length, reply._end, 221);
      memmove(&buffer[0], &buffer[reply._end], length - reply._end);
      length -= reply._end;
    }
  }
  return 0;
}
