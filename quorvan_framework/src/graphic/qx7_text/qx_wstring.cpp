/*
 * Helpers for zero-terminated strings of 16-bit units, each of which checks its pointers for null
 * before reading them and orders text by plain unit value.
 */
#include "graphic/qx7_text/qx_wstring.h"

int32_t qv_wcscmp(const uint16_t *a, const uint16_t *b) {
  if (a == nullptr || b == nullptr) return 1;
  while (*a != 0 && *a == *b) {
    ++a;
    ++b;
  }
  if (*a == *b) return 0;
  return *a < *b ? -1 : 1;
}

// Stops at index n - 1 at the latest, so the return line compares the deciding unit and gives a
// difference, not just -1 or 1.
int32_t qv_wcsncmp(const uint16_t *a, const uint16_t *b, int32_t n) {
  if (n <= 0) return 0;
  if (a == nullptr || b == nullptr) return 1;
  int32_t i = 0;
  while (i < n - 1 && a[i] != 0 && a[i] == b[i]) ++i;
  return static_cast<int32_t>(a[i]) - static_cast<int32_t>(b[i]);
}

uint16_t *qv_wcscpy(uint16_t *dest, const uint16_t *src) {
  if (dest == nullptr || src == nullptr) return dest;
  uint16_t *out = dest;
  while ((*out++ = *src++) != 0) {
  }
  return dest;
}

// Fills the rest with zeros, but writes no terminator when src has n or more units.
uint16_t *qv_wcsncpy(uint16_t *dest, const uint16_t *src, int32_t n) {
  if (dest == nullptr || src == nullptr) return dest;
  int32_t i = 0;
  for (; i < n && src[i] != 0; ++i) dest[i] = src[i];
  for (; i < n; ++i) dest[i] = 0;
  return dest;
}

int32_t qv_wcslen(const uint16_t *text) {
  if (text == nullptr) return 0;
  int32_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

const uint16_t *qv_wcsstr(const uint16_t *text, const uint16_t *pattern) {
  if (text == nullptr || pattern == nullptr) return nullptr;
  if (*pattern == 0) return text;
  for (; *text != 0; ++text) {
    int32_t i = 0;
    while (pattern[i] != 0 && text[i] == pattern[i]) ++i;
    if (pattern[i] == 0) return text;
  }
  return nullptr;
}

// Expects digits after an optional '-'; no other unit ends the number. Unsigned arithmetic makes
// large values wrap.
int32_t qv_wtoi(const uint16_t *text) {
  if (text == nullptr) return 0;
  bool negative = false;
  if (*text == '-') {
    negative = true;
    ++text;
  }
  uint32_t value = 0;
  for (; *text != 0; ++text) value = value * 10u + static_cast<uint32_t>(*text - '0');
  return static_cast<int32_t>(negative ? 0u - value : value);
}

void qv_ascii_to_wcs(uint16_t *dest, int32_t capacity, const char *ascii) {
  if (dest == nullptr || capacity <= 0) return;
  int32_t i = 0;
  if (ascii != nullptr) {
    // The cast stops sign extension: byte 0xE9 becomes 0x00E9. Capacity 4 turns "hello" into "hel"
    // and a terminator.
    for (; i < capacity - 1 && ascii[i] != 0; ++i) dest[i] = static_cast<uint8_t>(ascii[i]);
  }
  dest[i] = 0;
}
