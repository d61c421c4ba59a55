// The LAN search's reading of a PC's answer over random bytes: the answer lies in a buffer of
// exactly the bytes received (up to 1,024, as the receive fills it), with no terminator after
// it, so that a search running past the received bytes is caught. A line found must start with
// "Cookie:", hold no CR LF and end within 255 bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "http_server/http_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > SEARCH_SERVER_RECV_SIZE) size = SEARCH_SERVER_RECV_SIZE;
  std::vector<char> answer(data, data + size);
  char line[SEARCH_SERVER_COOKIE_SIZE];
  memset(line, 'x', sizeof(line));
  const int32_t found =
      http_server_get_cookie_line(answer.data(), static_cast<uint32_t>(answer.size()), line);
  const size_t length = strnlen(line, sizeof(line));
  if (length == sizeof(line)) abort();
  if (found == 0 && length != 0) abort();
  if (length != 0 && (strncmp(line, "Cookie:", 7) != 0 || strstr(line, "\r\n") != nullptr)) {
    abort();
  }
  if (found != 0 && memmem(answer.data(), strnlen(answer.data(), size), "Cookie:", 7) == nullptr) {
    abort();
  }
  return 0;
}
