// Fuzzes the code-page guess and the encode mode of a path part built on it: any text gets one
// of the defined answers and nothing is read behind its terminator.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/qv_charset.h"
#include "common/qv_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return 0;
  const std::string text(reinterpret_cast<const char *>(data),
                         strnlen(reinterpret_cast<const char *>(data), size));
  const int32_t page = qv_conjecture_code_page(text.c_str());
  if (page < QV_CODE_PAGE_NONE || page > QV_CODE_PAGE_BIG5) abort();
  if (text.empty() && page != QV_CODE_PAGE_NONE) abort();
  const int32_t mode = url_get_encode_mode(text.c_str(), static_cast<int32_t>(text.size()));
  if (mode < QV_URL_ENCODE_PLAIN || mode > QV_URL_ENCODE_UTF8_ESCAPED) abort();
  return 0;
}
