/*
 * Keeps length-counted strings in heap blocks and percent-encodes text for URLs. Setters check
 * their input, release the old content and let store fill a fresh block, while readers check the
 * data/len pair before trusting it. String blocks are obtained and freed through the catalogue
 * functions, where a per-thread countdown can make an allocation fail on purpose.
 */
#include "vstring.h"

#include <cstring>

#include "common/mempool_old.h"
#include "common/qv_define.h"

namespace {

// Allocations left before the injected failure; -1 when none is armed.
thread_local int32_t g_fail_countdown = -1;

bool is_valid(const vstring *str) {
  if (str->data == nullptr) return str->len == 0;
  return str->len >= 1 && str->len <= VSTRING_MAX_LEN;
}

// Borrowed data and data with an out-of-range length are dropped without being freed; the string
// ends up empty either way.
void release(vstring *str) {
  if (str->data != nullptr && !str->borrowed && is_valid(str)) catalogue_free(str->data);
  str->data = nullptr;
  str->len = 0;
  str->borrowed = 0;
}

// Stores a copy of `length` (1 to VSTRING_MAX_LEN) bytes of text, cut at an inner NUL.
int32_t store(vstring *str, const char *text, uint32_t length) {
  void *mem = nullptr;
  int32_t ret = catalogue_alloc(length + 1u, &mem);
  if (ret != 0) return ret;
  char *data = static_cast<char *>(mem);
  const void *nul = std::memchr(text, '\0', length);
  // An inner NUL shortens the copy but not len: "ab\0cd" with length 5 copies 2 bytes, zeroes the
  // other 4 of the 6-byte block and still records len 5.
  const size_t copied = nul ? static_cast<const char *>(nul) - text : length;
  std::memcpy(data, text, copied);
  std::memset(data + copied, 0, length + 1u - copied);
  str->data = data;
  str->len = length;
  str->borrowed = 0;
  return 0;
}

}  // namespace

int32_t catalogue_alloc(size_t size, void **mem) {
  // With a count of 2, two calls pass and the third fails, which also disarms the countdown.
  if (g_fail_countdown == 0) {
    g_fail_countdown = -1;
    return QV_ERR_OUT_OF_MEMORY;
  }
  if (g_fail_countdown > 0) --g_fail_countdown;
  return qv_malloc(size, mem);
}

void catalogue_free(void *mem) {
  qv_free(mem);
}

void catalogue_alloc_fail_after(int32_t count) {
  g_fail_countdown = count < 0 ? -1 : count;
}

int32_t vstring_construct(vstring *str) {
  if (str == nullptr) return -1;
  str->data = nullptr;
  str->len = 0;
  str->borrowed = 0;
  return 0;
}

int32_t vstring_construct_from_cstr(vstring *str, const char *text, uint32_t length) {
  if (str == nullptr) return -1;
  release(str);
  // Unusable input yields an empty string and 0, whereas vstring_copy_from_cstr returns -1 and
  // keeps the old content.
  if (text == nullptr || length == 0 || length > VSTRING_MAX_LEN) return 0;
  return store(str, text, length);
}

int32_t vstring_copy_from_cstr(vstring *str, const char *text, uint32_t length) {
  if (str == nullptr || !is_valid(str)) return -1;
  if (text == nullptr ? length != 0 : (length == 0 || length > VSTRING_MAX_LEN)) return -1;
  // The old text is gone from here on, so a failed allocation leaves str empty.
  release(str);
  if (text == nullptr) return 0;
  return store(str, text, length);
}

int32_t vstring_copy(vstring *dst, const vstring *src) {
  if (dst == nullptr || src == nullptr || !is_valid(dst) || !is_valid(src)) return -1;
  // Without this exit a self-copy would free its source before reading it.
  if (dst == src) return 0;
  return vstring_copy_from_cstr(dst, src->data, src->len);
}

const char *vstring_cstr(const vstring *str) {
  if (str == nullptr || !is_valid(str)) return nullptr;
  return str->data;
}

uint32_t vstring_len(const vstring *str) {
  if (str == nullptr || !is_valid(str)) return 0;
  return str->len;
}

int32_t vstring_is_null(const vstring *str) {
  if (str == nullptr || !is_valid(str) || str->data == nullptr) return 1;
  return 0;
}

int32_t vstring_clear(vstring *str) {
  if (str == nullptr) return -1;
  release(str);
  return 0;
}

int32_t vstring_destruct(vstring *str) {
  return vstring_clear(str);
}

namespace {

bool needs_escape(uint8_t c) {
  // Also catches NUL, which strchr would otherwise match at the list's terminator.
  if (c <= 0x20 || c >= 0x7F) return true;
  // '&', '=', '+' and '?' are escaped too, so that a keyword cannot add or split a query field.
  return std::strchr("\"#%<>[\\]^`{|}~&=+?", c) != nullptr;
}

}  // namespace

int32_t ui_url_object_encode(const char *text, char *buffer, int32_t size) {
  static const char kHex[] = "0123456789ABCDEF";
  if (text == nullptr || buffer == nullptr || size <= 0) return -1;
  const size_t text_len = std::strlen(text);
  if (text_len > static_cast<size_t>(size)) return -1;
  std::memset(buffer, 0, static_cast<size_t>(size));
  int32_t out = 0;
  int32_t escaped = 0;
  for (size_t i = 0; i < text_len; ++i) {
    const uint8_t c = static_cast<uint8_t>(text[i]);
    if (needs_escape(c)) {
      // An escape is written whole or not at all, leaving one zeroed byte as terminator: size 4
      // holds "%20", size 3 stops before it.
      if (out + 3 >= size) break;
      buffer[out++] = '%';
      buffer[out++] = kHex[c >> 4];
      buffer[out++] = kHex[c & 0x0F];
      ++escaped;
    } else {
      if (out + 1 >= size) break;
      buffer[out++] = static_cast<char>(c);
    }
  }
  // Counts the characters escaped, not the bytes written.
  return escaped;
}
