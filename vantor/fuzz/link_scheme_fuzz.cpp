// Links of every scheme through the web page's link handlers: whatever a link holds, nothing
// crashes, the pieces stay within their buffers, and what reaches the save dialog has a valid
// file name, an http(s) address and a cookie line without extra header lines.
#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "interface/qv_file.h"
#include "page_browser.h"

namespace {

void check_save(widget *, const char *address, const char *name, const char *cookie_line,
                const char *content_id) {
  if (qv_is_file_name_valid(name) != 1) abort();
  if (strncasecmp(address, "http://", 7) != 0 && strncasecmp(address, "https://", 8) != 0) abort();
  if (strncmp(cookie_line, "Cookie: ", 8) != 0) abort();
  const char *end = strstr(cookie_line, "\r\n");
  if (end == nullptr || end[2] != '\0' || strpbrk(cookie_line + 8, "\n") != end + 1) abort();
  if (strlen(content_id) > 40) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // No system browser is started for the links found.
  setenv("PATH", "/nonexistent", 1);
  page_browser_set_web_download_hook(check_save);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string url(reinterpret_cast<const char *>(data), size);
  url = url.c_str();  // a URL ends at its first NUL
  int32_t n = int32_t(url.size());
  page_browser_handle_link(nullptr, url.c_str(), n, 0);
  page_browser_ads_callback(nullptr, url.c_str(), n, 0);
  page_browser_rights_callback(nullptr, url.c_str(), n, 0);
  page_browser_page_rmd_callback(nullptr, url.c_str(), n, 0);
  char out[64];
  memset(out, 0x55, sizeof out);
  page_browser_repair_payload(url.c_str(), size % 20, out, sizeof out);
  if (memchr(out, 0, sizeof out) == nullptr) abort();
  memset(out, 0x55, sizeof out);
  page_browser_field(url.c_str(), int32_t(size % 5), out, sizeof out);
  if (memchr(out, 0, sizeof out) == nullptr) abort();
  if (page_browser_movie_id(url.c_str()) < 0) abort();
  return 0;
}
