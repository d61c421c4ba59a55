// Fuzzes the text converters: every call on any bytes must stay inside its buffers, measure
// exactly what it then writes, terminate its output, and a GBK or Big5 text that converts to
// UTF-8 must convert back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/qv_charset.h"

namespace {

using TextCall = int32_t (*)(const char *, int32_t, char *, int32_t *);

void check(bool ok) {
  if (!ok) abort();
}

// Measures, then converts into exactly the measured room plus the terminator, and into a room
// one byte short, which must fail. Returns the converted text when the conversion succeeds.
bool convert(TextCall call, const std::string &in, std::string *out) {
  const int32_t length = static_cast<int32_t>(in.size());
  int32_t needed = -1;
  if (call(in.c_str(), length, nullptr, &needed) != 0) {
    check(needed == 0);
    return false;
  }
  check(needed >= 0);
  std::vector<char> dest(static_cast<size_t>(needed) + 1, 'x');
  int32_t size = needed + 1;
  check(call(in.c_str(), length, dest.data(), &size) == 0);
  check(size == needed && dest[static_cast<size_t>(needed)] == 0);
  if (needed > 0) {
    std::vector<char> short_dest(static_cast<size_t>(needed), 'x');
    int32_t short_size = needed;
    check(call(in.c_str(), length, short_dest.data(), &short_size) == -1 && short_size == 0);
    check(short_dest[static_cast<size_t>(needed) - 1] == 0);
  }
  out->assign(dest.data(), static_cast<size_t>(size));
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return 0;
  // The text calls take NUL-terminated texts: the bytes up to the first NUL.
  const std::string text(reinterpret_cast<const char *>(data),
                         strnlen(reinterpret_cast<const char *>(data), size));

  std::string utf8;
  std::string back;
  if (convert(qv_gbk_2_utf8, text, &utf8)) {
    check(convert(qv_utf8_2_gbk, utf8, &back) && back == text);
  }
  if (convert(qv_big5_2_utf8, text, &utf8)) {
    check(convert(qv_utf8_2_big5, utf8, &back) && back == text);
  }
  convert(qv_utf8_2_gbk, text, &back);
  convert(qv_utf8_2_big5, text, &back);

  // UCS-2 in both directions over the raw bytes (which may hold NULs).
  const int32_t length = static_cast<int32_t>(size);
  int32_t units = 0;
  if (qv_utf8_2_unicode(reinterpret_cast<const char *>(data), length, nullptr, &units) == 0) {
    std::vector<uint16_t> ucs(static_cast<size_t>(units) + 1, 0xAAAA);
    int32_t room = units + 1;
    check(qv_utf8_2_unicode(reinterpret_cast<const char *>(data), length, ucs.data(), &room) == 0);
    check(room == units && ucs[static_cast<size_t>(units)] == 0);
    int32_t bytes = 0;
    check(qv_unicode_2_utf8(ucs.data(), units, nullptr, &bytes) == 0);
    std::vector<char> dest(static_cast<size_t>(bytes) + 4, 'x');
    int32_t dest_size = bytes + 4;
    check(qv_unicode_2_utf8(ucs.data(), units, dest.data(), &dest_size) == 0);
    check(dest_size <= bytes && dest[static_cast<size_t>(dest_size)] == 0);
  }
  int32_t gbk_units = 0;
  if (qv_gbk_2_unicode(text.c_str(), static_cast<int32_t>(text.size()), nullptr, &gbk_units) == 0) {
    std::vector<uint16_t> ucs(static_cast<size_t>(gbk_units) + 1, 0xAAAA);
    int32_t room = gbk_units + 1;
    check(qv_gbk_2_unicode(text.c_str(), static_cast<int32_t>(text.size()), ucs.data(), &room) ==
          0);
    check(room == gbk_units && ucs[static_cast<size_t>(gbk_units)] == 0);
  }
  // Single characters read at most to the terminator.
  char out[4];
  uint16_t unit;
  qv_utf8_2_gbk_char(text.c_str(), out);
  qv_utf8_2_big5_char(text.c_str(), out);
  if (text.size() >= 2) {
    qv_gbk_2_utf8_char(text.c_str(), out);
    qv_big5_2_utf8_char(text.c_str(), out);
    qv_gbk_2_unicode_char(text.c_str(), &unit);
  }
  return 0;
}
