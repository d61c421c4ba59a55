// Standard Base64 encoding and a strict decoder.
#include "common/base64.h"

#include <cstring>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of each character, or -1 for a character outside the alphabet ("=" included).
struct DecodeTable {
  int8_t value[256];
  constexpr DecodeTable() : value() {
    for (int i = 0; i < 256; i++) value[i] = -1;
    for (int i = 0; i < 64; i++) value[uint8_t(kAlphabet[i])] = int8_t(i);
  }
};
constexpr DecodeTable kDecode;

}  // namespace

int32_t qv_base64_encode(const void *data, int32_t length, char *out) {
  if (data == nullptr || out == nullptr) return -1;
  const uint8_t *in = static_cast<const uint8_t *>(data);
  char *o = out;
  int32_t i = 0;
  for (; length - i >= 3; i += 3) {
    uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  int32_t rest = length - i;
  if (rest == 1) {
    uint32_t v = uint32_t(in[i]) << 16;
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = '=';
    *o++ = '=';
  } else if (rest == 2) {
    uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8;
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = '=';
  }
  *o = '\0';
  return QV_SUCCESS;
}

int32_t qv_base64_decode(const char *text, void *out, int32_t capacity, int32_t *out_len) {
  if (out_len != nullptr) *out_len = 0;
  if (text == nullptr || out == nullptr) return -1;
  size_t n = strnlen(text, QV_BASE64_MAX_TEXT);
  if (n >= QV_BASE64_MAX_TEXT) return -1;

  // Wrapped links may carry one "/" after a complete text; as data it would stand alone in the
  // last group, which cannot encode a byte, so only then is it dropped.
  if (n % 4 == 1 && text[n - 1] == '/') n--;
  size_t pad = 0;
  while (n > 0 && pad < 2 && text[n - 1] == '=') {
    n--;
    pad++;
  }
  const size_t tail = n % 4;  // characters in the last, partial group
  if (tail == 1) return -1;
  if (pad != 0 && (tail == 0 || tail + pad > 4)) return -1;

  const size_t produced = n / 4 * 3 + (tail == 0 ? 0 : tail - 1);
  if (capacity < 0 || produced > size_t(capacity)) return QV_ERR_BUFFER_NOT_ENOUGH;

  uint8_t *o = static_cast<uint8_t *>(out);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; i++) {
    int v = kDecode.value[uint8_t(text[i])];
    if (v < 0) return -1;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *o++ = uint8_t(acc >> bits);
    }
  }
  if (out_len != nullptr) *out_len = int32_t(produced);
  return QV_SUCCESS;
}
