// The response-header parser and the discard step over random bytes: the header arrives in
// random cuts into a 1,024-byte buffer as the pipe receives it; every pointer the parser records
// must lie inside the buffer, and the kept cookie text stays bounded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/mempool_old.h"
#include "http_data_pipe/http_protocol.h"

namespace {

void check_inside(const HTTP_RESPN_HEADER &h, const char *p, uint32_t n) {
  if (p == nullptr) return;
  if (p < h._header_buffer || p + n > h._header_buffer + HTTP_HEADER_BUFFER_SIZE) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const uint32_t cut = data[0] % 64 + 1;
  HTTP_RESPN_HEADER h;
  memset(&h, 0, sizeof(h));
  http_reset_respn_header(&h);
  if (http_get_1024_buffer(&h._header_buffer) != 0) return 0;
  memset(h._header_buffer, 0, HTTP_HEADER_BUFFER_SIZE);
  h._buffer_size = HTTP_HEADER_BUFFER_SIZE;
  size_t at = 1;
  while (at < size) {
    uint32_t room = HTTP_HEADER_BUFFER_SIZE - 1 - h._bytes_in_buffer;
    if (room == 0) break;
    uint32_t n = static_cast<uint32_t>(size - at < cut ? size - at : cut);
    if (n > room) n = room;
    memcpy(h._header_buffer + h._bytes_in_buffer, data + at, n);
    h._bytes_in_buffer += n;
    h._header_buffer[h._bytes_in_buffer] = '\0';
    at += n;
    int32_t ret = http_parse_header(&h);
    if (ret == HTTP_ERR_HEADER_INCOMPLETE) {
      if (http_header_discard_excrescent(h._header_buffer, h._buffer_size, &h._bytes_in_buffer,
                                         &h) != 0) {
        break;
      }
      continue;
    }
    if (ret == 0) {
      check_inside(h, h._location, h._location_len);
      check_inside(h, h._file_name, h._file_name_len);
      check_inside(h, h._last_modified, h._last_modified_len);
      check_inside(h, h._content_encoding, h._content_encoding_len);
      check_inside(h, h._body_start, h._body_len);
      if (h._cookie_len > HTTP_MAX_COOKIE_TEXT) abort();
    }
    break;
  }
  http_reset_respn_header(&h);
  return 0;
}
