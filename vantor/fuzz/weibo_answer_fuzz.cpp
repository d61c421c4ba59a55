// The microblog services' token answers: Tencent's "name=value&..." pairs and Sina's JSON. Any
// bytes give a clean refusal or tokens that are sound (1 to 255 printable ASCII bytes without
// blanks), taken from the answer itself; the weibo length and limited prefix of the same bytes
// stay consistent (the prefix is a prefix, and shorter than the limit).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "weibo.h"
#include "weibo_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view answer(reinterpret_cast<const char *>(data), size);
  std::string token, secret;
  if (weibo_wire::parse_token_answer(answer, &token, &secret)) {
    if (!weibo_wire::token_is_sound(token) || !weibo_wire::token_is_sound(secret)) abort();
    if (answer.find("oauth_token=" + token) == std::string_view::npos) abort();
    if (answer.find("oauth_token_secret=" + secret) == std::string_view::npos) abort();
  }
  std::string sina;
  if (weibo_wire::parse_sina_token_answer(answer, &sina)) {
    if (!weibo_wire::token_is_sound(sina)) abort();
  }
  std::string text(answer.substr(0, answer.find('\0')));
  int32_t length = get_utf8_weibo_char_len(text.c_str());
  if (length < 0 || size_t(length) > text.size()) abort();
  int32_t limit = size > 0 ? data[0] % 64 + 1 : 1;
  std::string prefix = get_utf8_limited_char_nstring(text.c_str(), 0, 0, limit);
  if (text.compare(0, prefix.size(), prefix) != 0) abort();
  if (prefix.size() < text.size() && get_utf8_weibo_char_len(prefix.c_str()) >= limit) abort();
  return 0;
}
