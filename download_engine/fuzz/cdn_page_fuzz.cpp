// The CDN manager's page reader on any text of up to 1,023 bytes (its receive buffer).
#include <cstring>

#include "res_query/res_query_internal.h"

namespace {
void on_cdn(int32_t, void *, int32_t, int32_t, const char *ip, uint16_t) {
  volatile size_t n = ip != nullptr ? strlen(ip) : 0;
  (void)n;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  char page[1024] = {};
  memcpy(page, data, size < 1023 ? size : 1023);
  RES_QUERY_CMD cmd{};
  cmd._callback = reinterpret_cast<void *>(on_cdn);
  rq_handle_cdn_page(&cmd, page);
  return 0;
}
