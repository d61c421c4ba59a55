// Text, memory and number functions of the base library and its formatter.
#include "common/qv_string.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>

namespace {

// Case folding for qv_stristr and qv_strirchr: ASCII upper case and the bytes 0xC1-0xDA fold to
// their +0x20 partners; every other byte (0xC0 and 0xDB-0xDF included) stays itself.
struct CharMap {
  uint8_t map[256];
  constexpr CharMap() : map() {
    for (int i = 0; i < 256; ++i) {
      bool upper = (i >= 'A' && i <= 'Z') || (i >= 0xC1 && i <= 0xDA);
      map[i] = static_cast<uint8_t>(upper ? i + 0x20 : i);
    }
  }
};
constexpr CharMap g_char_map;

inline uint8_t fold(char ch) {
  return g_char_map.map[static_cast<uint8_t>(ch)];
}

constexpr char kDigits[] = "0123456789ABCDEF";

inline bool is_lws(char ch) {
  return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n';
}

// True when text has at least `start` bytes before its terminator, so text + start lies inside it.
inline bool start_in_text(const char *text, int32_t start) {
  if (text == nullptr || start < 0) return false;
  return start == 0 || strnlen(text, static_cast<size_t>(start)) == static_cast<size_t>(start);
}

}  // namespace

// ---- Memory ----

int32_t qv_memset(void *dest, int32_t byte, size_t count) {
  if (count == 0) return QV_SUCCESS;
  if (dest == nullptr) return QV_ERR_INVALID_ARGUMENT;
  memset(dest, byte, count);
  return QV_SUCCESS;
}

int32_t qv_memcpy(void *dest, const void *src, size_t count) {
  if (count == 0) return QV_SUCCESS;
  if (dest == nullptr || src == nullptr) return QV_ERR_INVALID_ARGUMENT;
  memcpy(dest, src, count);
  return QV_SUCCESS;
}

int32_t qv_memmove(void *dest, const void *src, size_t count) {
  if (count == 0) return QV_SUCCESS;
  if (dest == nullptr || src == nullptr) return QV_ERR_INVALID_ARGUMENT;
  memmove(dest, src, count);
  return QV_SUCCESS;
}

// The bytes are compared as signed chars, so 0x80 sorts below 0x01.
int32_t qv_memcmp(const void *a, const void *b, size_t count) {
  const auto *pa = static_cast<const int8_t *>(a);
  const auto *pb = static_cast<const int8_t *>(b);
  for (size_t i = 0; i < count; ++i) {
    if (pa[i] != pb[i]) return static_cast<int32_t>(pa[i]) - static_cast<int32_t>(pb[i]);
  }
  return 0;
}

int32_t qv_data_cmp(const void *a, const void *b, int32_t count) {
  if (count <= 0) return 1;
  return memcmp(a, b, static_cast<size_t>(count)) == 0 ? 1 : 0;
}

// ---- Strings ----

uint32_t qv_strlen(const char *text) {
  return text == nullptr ? 0 : static_cast<uint32_t>(strlen(text));
}

int32_t qv_strncpy(char *dest, const char *src, size_t limit) {
  if (dest == nullptr || src == nullptr) return QV_ERR_INVALID_ARGUMENT;
  if (limit == 0) return QV_SUCCESS;
  size_t i = 0;
  for (; i + 1 < limit && src[i] != '\0'; ++i) dest[i] = src[i];
  dest[i] = '\0';
  return QV_SUCCESS;
}

int32_t qv_strcat(char *dest, const char *src, size_t limit) {
  if (dest == nullptr || src == nullptr) return QV_ERR_INVALID_ARGUMENT;
  strncat(dest, src, limit);
  return QV_SUCCESS;
}

int32_t qv_strcmp(const char *a, const char *b) {
  return strcmp(a, b);
}

int32_t qv_strncmp(const char *a, const char *b, size_t limit) {
  return strncmp(a, b, limit);
}

int32_t qv_stricmp(const char *a, const char *b) {
  return strcasecmp(a, b);
}

char *qv_strchr(const char *text, int32_t ch, int32_t start) {
  if (!start_in_text(text, start)) return nullptr;
  return const_cast<char *>(strchr(text + start, ch));
}

char *qv_strstr(const char *text, const char *pattern, int32_t start) {
  if (pattern == nullptr || !start_in_text(text, start)) return nullptr;
  return const_cast<char *>(strstr(text + start, pattern));
}

char *qv_strrchr(const char *text, int32_t ch) {
  if (text == nullptr) return nullptr;
  return const_cast<char *>(strrchr(text, ch));
}

char *qv_stristr(const char *text, const char *pattern, int32_t start) {
  if (pattern == nullptr || !start_in_text(text, start)) return nullptr;
  for (const char *s = text + start; *s != '\0'; ++s) {
    size_t i = 0;
    while (pattern[i] != '\0' && s[i] != '\0' && fold(s[i]) == fold(pattern[i])) ++i;
    if (pattern[i] == '\0') return const_cast<char *>(s);
    if (s[i] == '\0') return nullptr;  // the rest of the text is shorter than the pattern
  }
  return nullptr;
}

char *qv_strirchr(const char *text, int32_t ch) {
  if (text == nullptr) return nullptr;
  const uint8_t want = g_char_map.map[static_cast<uint8_t>(ch)];
  // The search starts at the terminator, so ch == 0 finds it.
  for (const char *p = text + strlen(text);; --p) {
    if (fold(*p) == want) return const_cast<char *>(p);
    if (p == text) return nullptr;
  }
}

int32_t qv_trim_prefix_lws(char *text) {
  if (text == nullptr) return QV_ERR_INVALID_ARGUMENT;
  size_t skip = 0;
  while (is_lws(text[skip])) ++skip;
  if (skip > 0) memmove(text, text + skip, strlen(text + skip) + 1);
  return QV_SUCCESS;
}

int32_t qv_trim_postfix_lws(char *text) {
  if (text == nullptr) return QV_ERR_INVALID_ARGUMENT;
  size_t len = strlen(text);
  while (len > 0 && is_lws(text[len - 1])) --len;
  text[len] = '\0';
  return QV_SUCCESS;
}

int32_t qv_get_sub_utf8_str_len(const char *text, int32_t limit) {
  if (text == nullptr || limit <= 0) return 0;
  const int64_t length = static_cast<int64_t>(strlen(text));
  int64_t i = 0;
  while (i < limit && i < length) {
    const uint8_t lead = static_cast<uint8_t>(text[i]);
    int64_t char_len = 1;
    if (lead >= 0xC0) {  // a stray continuation byte 10xxxxxx counts as one byte
      char_len = 0;
      for (uint8_t b = lead; b & 0x80; b = static_cast<uint8_t>(b << 1)) ++char_len;
    }
    if (i + char_len > limit || i + char_len > length) break;
    i += char_len;
  }
  return static_cast<int32_t>(i);
}

// Every occurrence is replaced from left to right; the search resumes just behind the written
// replacement, so a replacement is never searched again. The final length is worked out first,
// so a result that does not fit in `capacity` bytes (terminator included) leaves the text as it
// was.
int32_t qv_replace_str(char *text, size_t capacity, const char *pattern, const char *replacement) {
  if (text == nullptr || pattern == nullptr || replacement == nullptr || pattern[0] == '\0') {
    return QV_ERR_INVALID_ARGUMENT;
  }
  const size_t p = strlen(pattern);
  const size_t r = strlen(replacement);
  size_t len = strlen(text);
  if (len >= capacity) return -1;  // the text does not even lie inside the stated buffer

  const char *hit = strstr(text, pattern);
  if (hit == nullptr) return QV_SUCCESS;

  if (r > p) {
    size_t count = 0;
    for (const char *s = hit; s != nullptr; s = strstr(s + p, pattern)) ++count;
    if (count > (capacity - 1 - len) / (r - p)) return -1;
  }

  for (char *at = const_cast<char *>(hit); at != nullptr; at = strstr(at, pattern)) {
    if (r != p) {
      // Move the rest of the text, terminator included, to just behind the replacement.
      const size_t tail = len - static_cast<size_t>(at - text) - p + 1;
      memmove(at + r, at + p, tail);
      len = len + r - p;
    }
    memcpy(at, replacement, r);
    at += r;
  }
  return QV_SUCCESS;
}

// ---- Numbers ----

int32_t qv_u64toa(uint64_t value, char *dest, int32_t size, int32_t base) {
  if (dest == nullptr || size < 1 || base < 1 || base > 16) return QV_ERR_INVALID_ARGUMENT;
  // Digits come from the least significant end; when the room runs out the lowest-order
  // size - 1 digits are kept.
  char digits[64];
  int32_t n = 0;
  const int32_t room = size - 1 < 64 ? size - 1 : 64;
  if (value == 0 && room > 0) digits[n++] = '0';
  while (value != 0 && n < room) {
    digits[n++] = kDigits[value % static_cast<uint64_t>(base)];
    value /= static_cast<uint64_t>(base);
  }
  for (int32_t i = 0; i < n; ++i) dest[i] = digits[n - 1 - i];
  dest[n] = '\0';
  return QV_SUCCESS;
}

int32_t qv_u32toa(uint32_t value, char *dest, int32_t size, int32_t base) {
  return qv_u64toa(value, dest, size, base);
}

int32_t qv_i64toa(int64_t value, char *dest, int32_t size, int32_t base) {
  if (dest == nullptr || size < 1 || base < 1 || base > 16) return QV_ERR_INVALID_ARGUMENT;
  if (value >= 0) return qv_u64toa(static_cast<uint64_t>(value), dest, size, base);
  if (size <= 2) {
    // No room for a sign and a digit: give an empty, zero-filled buffer.
    memset(dest, 0, static_cast<size_t>(size));
    return QV_SUCCESS;
  }
  dest[0] = '-';
  return qv_u64toa(0 - static_cast<uint64_t>(value), dest + 1, size - 1, base);
}

int32_t qv_i32toa(int32_t value, char *dest, int32_t size, int32_t base) {
  return qv_i64toa(value, dest, size, base);
}

int32_t qv_u32_to_str(uint32_t value, char *dest, int32_t size) {
  int32_t ret = qv_snprintf(dest, size, "%u", value);
  return ret < 0 ? ret : QV_SUCCESS;
}

int32_t qv_u64_to_str(uint64_t value, char *dest, int32_t size) {
  int32_t ret = qv_snprintf(dest, size, "%llu", static_cast<unsigned long long>(value));
  return ret < 0 ? ret : QV_SUCCESS;
}

int32_t qv_str_to_u64(const char *text, int32_t length, uint64_t *value) {
  if (text == nullptr || value == nullptr || length <= 0) return QV_ERR_INVALID_ARGUMENT;
  uint64_t result = 0;
  for (int32_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return QV_ERR_INVALID_ARGUMENT;
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    if (result > (UINT64_MAX - digit) / 10) return QV_ERR_INVALID_ARGUMENT;  // past 2^64 - 1
    result = result * 10 + digit;
  }
  *value = result;
  return QV_SUCCESS;
}

int32_t qv_atoi(const char *text) {
  return atoi(text);
}

int32_t char2hex(uint8_t byte, char *dest, int32_t size) {
  if (dest == nullptr || size < 3) return -1;
  dest[0] = kDigits[byte >> 4];
  dest[1] = kDigits[byte & 0x0F];
  dest[2] = '\0';
  return QV_SUCCESS;
}

// Two digits per byte, no terminator. A pair is written only when both digits fit in dest_len.
int32_t str2hex(const char *data, int32_t data_len, char *dest, int32_t dest_len) {
  if (data_len <= 0) return QV_SUCCESS;
  if (data == nullptr || dest == nullptr) return QV_ERR_INVALID_ARGUMENT;
  for (int32_t i = 0, o = 0; i < data_len && o + 2 <= dest_len; ++i, o += 2) {
    const uint8_t byte = static_cast<uint8_t>(data[i]);
    dest[o] = kDigits[byte >> 4];
    dest[o + 1] = kDigits[byte & 0x0F];
  }
  return QV_SUCCESS;
}

int32_t qv_hex_2_int(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return 0;
}

uint32_t qv_hexstr_2_int(const char *text, int32_t length) {
  if (text == nullptr || length <= 0 || length > 10) return 0;
  const bool prefixed = length >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  if (length >= 9 && !prefixed) return 0;
  uint32_t value = 0;
  for (int32_t i = prefixed ? 2 : 0; i < length; ++i) {
    value = (value << 4) | static_cast<uint32_t>(qv_hex_2_int(text[i]));
  }
  return value;
}

int32_t qv_abs(int32_t value) {
  return value < 0 ? static_cast<int32_t>(0u - static_cast<uint32_t>(value)) : value;
}

// ---- Network byte order and addresses ----

uint16_t qv_htons(uint16_t v) {
  return htons(v);
}
uint16_t qv_ntohs(uint16_t v) {
  return ntohs(v);
}
uint32_t qv_htonl(uint32_t v) {
  return htonl(v);
}
uint32_t qv_ntohl(uint32_t v) {
  return ntohl(v);
}

uint32_t qv_inet_addr(const char *dotted) {
  if (dotted == nullptr) return INADDR_NONE;
  return inet_addr(dotted);
}

// inet_addr's error value is also the address 255.255.255.255, which is therefore refused.
int32_t qv_inet_aton(const char *dotted, uint32_t *addr) {
  if (addr == nullptr) return QV_ERR_INVALID_ARGUMENT;
  const uint32_t value = qv_inet_addr(dotted);
  if (value == INADDR_NONE) return QV_ERR_INVALID_ADDRESS;
  *addr = value;
  return QV_SUCCESS;
}

// inet_ntop into a local buffer instead of inet_ntoa's shared static one, so any thread may call.
int32_t qv_inet_ntoa(uint32_t addr, char *dest, int32_t size) {
  if (dest == nullptr || size < 1) return QV_ERR_INVALID_ARGUMENT;
  char dotted[INET_ADDRSTRLEN];
  in_addr in;
  in.s_addr = addr;
  if (inet_ntop(AF_INET, &in, dotted, sizeof dotted) == nullptr) dotted[0] = '\0';
  return qv_strncpy(dest, dotted, static_cast<size_t>(size));
}

// ---- Random numbers ----

int32_t qv_srand(uint32_t seed) {
  srand(seed);
  return QV_SUCCESS;
}

int32_t qv_rand(void) {
  return rand();
}

// ---- Formatter ----

// Known conversions: d, u, x, X, s, ld, lu, lld, llu. Any other '%' sequence (a width, a flag,
// '%%', '%c', ...) writes a single '%', consumes no argument, and the bytes after it are read as
// ordinary format bytes. Output always ends in a NUL within `size` bytes; a number that does not
// fit keeps its lowest-order digits.
int32_t qv_vsnprintf(char *dest, int32_t size, const char *format, va_list args) {
  if (dest == nullptr || size < 1) return -1;
  dest[size - 1] = '\0';
  if (format == nullptr) {
    dest[0] = '\0';
    return -1;
  }
  int32_t w = 0;
  const char *f = format;
  while (w < size - 1 && *f != '\0') {
    if (*f != '%') {
      dest[w++] = *f++;
      continue;
    }
    char *out = dest + w;
    const int32_t room = size - w;
    int32_t ret = QV_SUCCESS;
    if (f[1] == 'd') {
      ret = qv_i32toa(va_arg(args, int32_t), out, room, 10);
      f += 2;
    } else if (f[1] == 'u') {
      ret = qv_u32toa(va_arg(args, uint32_t), out, room, 10);
      f += 2;
    } else if (f[1] == 'x' || f[1] == 'X') {
      ret = qv_u32toa(va_arg(args, uint32_t), out, room, 16);
      f += 2;
    } else if (f[1] == 's') {
      const char *text = va_arg(args, const char *);
      if (text == nullptr) {
        *out = '\0';
      } else {
        ret = qv_strncpy(out, text, static_cast<size_t>(room));  // keeps up to room - 1 bytes
      }
      f += 2;
    } else if (f[1] == 'l' && f[2] == 'd') {
      ret = qv_i32toa(va_arg(args, int32_t), out, room, 10);
      f += 3;
    } else if (f[1] == 'l' && f[2] == 'u') {
      ret = qv_u32toa(va_arg(args, uint32_t), out, room, 10);
      f += 3;
    } else if (f[1] == 'l' && f[2] == 'l' && f[3] == 'd') {
      ret = qv_i64toa(va_arg(args, long long), out, room, 10);
      f += 4;
    } else if (f[1] == 'l' && f[2] == 'l' && f[3] == 'u') {
      ret = qv_u64toa(va_arg(args, unsigned long long), out, room, 10);
      f += 4;
    } else {
      dest[w++] = '%';
      ++f;
      continue;
    }
    if (ret != QV_SUCCESS) {
      dest[w] = '\0';
      return qv_map_ret(ret);
    }
    w += static_cast<int32_t>(strnlen(out, static_cast<size_t>(room - 1)));
  }
  dest[w] = '\0';
  return w;
}

int32_t qv_snprintf(char *dest, int32_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int32_t ret = qv_vsnprintf(dest, size, format, args);
  va_end(args);
  return ret;
}
