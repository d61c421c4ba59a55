// The Wi-Fi transfer window's texts: connection codes, size and time texts, and the records of
// unfinished uploads kept in the tree file.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "interface/qv_file.h"
#include "wifi_wnd.h"

// Answers 1 on success and 0 on a null buffer or a base outside 1 to 32, the reverse of
// IPToString's 0 for success. Remainders come out lowest digit first, so they are collected in
// digits and copied back reversed: 261 in base 31 gives remainders 13 then 8, written as
// alphabet[8], alphabet[13]. The buffer must hold 33 bytes for base 2.
int32_t DwordToBaseNStr(char *out, uint32_t value, int32_t base) {
  static const char alphabet[] = WIFI_CODE_ALPHABET;
  if (out == nullptr || base < 1 || base > 32) return 0;
  // Base 1 needs its own branch: dividing by 1 would never bring a non-zero value down to 0 and
  // the loop below would not end.
  if (base == 1) {
    if (value != 0) return 0;
    strcpy(out, "2");
    return 1;
  }
  char digits[33];
  int n = 0;
  // The test comes after the body so that the value 0 still yields one digit.
  do {
    digits[n++] = alphabet[value % uint32_t(base)];
    value /= uint32_t(base);
  } while (value != 0);
  for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  out[n] = '\0';
  return 1;
}

// Answers 0 on success, 1 on a null buffer or a port outside the 32 from WIFI_FIRST_PORT, with the
// buffer untouched. The longest code is 9 bytes: the port character, seven base 31 digits and the
// NUL.
int32_t IPToString(uint32_t address, int32_t port, char *out) {
  static const char alphabet[] = WIFI_CODE_ALPHABET;
  if (out == nullptr) return 1;
  int32_t index = port - WIFI_FIRST_PORT;
  if (index < 0 || index > 31) return 1;
  const uint8_t *b = reinterpret_cast<const uint8_t *>(&address);  // network order: a.b.c.d
  char number[33] = "";
  size_t at = 0;
  if (b[0] == 192 && b[1] == 168) {
    if (alphabet[index] != '2') out[at++] = alphabet[index];
    out[at++] = 'Z';
    DwordToBaseNStr(number, uint32_t(b[2]) * 256u + b[3], 31);
  } else {
    out[at++] = alphabet[index];
    uint32_t little =
        uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    DwordToBaseNStr(number, little, 31);
  }
  memcpy(out + at, number, strlen(number) + 1);
  return 0;
}

// The limits are strict, so 1024 reads "1024B" and 1536 reads "1.5KB".
std::string wifi_size_text(uint64_t value) {
  const char *unit = "B";
  uint64_t size = 1;
  if (value > (uint64_t(1) << 30)) {
    unit = "GB";
    size = uint64_t(1) << 30;
  } else if (value > (uint64_t(1) << 20)) {
    unit = "MB";
    size = uint64_t(1) << 20;
  } else if (value > 1024) {
    unit = "KB";
    size = 1024;
  }
  uint64_t q = value / size;
  uint64_t rest = value % size;
  // The first decimal cut off; the second rounded from the third.
  uint64_t d1 = rest * 10 / size;
  uint64_t d3 = rest * 1000 / size % 100;  // second and third decimals
  uint64_t d2 = (d3 + 5) / 10;
  // The carry runs even where the second decimal is not shown: 996 thousandths give d3 = 96, d2 =
  // 10, then d1 = 10, and the whole part goes up by one.
  if (d2 >= 10) {
    d2 = 0;
    ++d1;
  }
  if (d1 >= 10) {
    d1 = 0;
    ++q;
  }
  bool keep_d2 = size == (uint64_t(1) << 30);
  char text[64];
  if (keep_d2 && d2 != 0)
    snprintf(text, sizeof text, "%llu.%llu%llu%s", (unsigned long long)q, (unsigned long long)d1,
             (unsigned long long)d2, unit);
  else if (d1 != 0)
    snprintf(text, sizeof text, "%llu.%llu%s", (unsigned long long)q, (unsigned long long)d1, unit);
  else
    snprintf(text, sizeof text, "%llu%s", (unsigned long long)q, unit);
  return text;
}

std::string wifi_time_text(uint32_t seconds) {
  char text[64];
  if (seconds <= 60)
    snprintf(text, sizeof text, "共用%u秒", seconds);
  else
    snprintf(text, sizeof text, "共用%u分%u秒", seconds / 60, seconds % 60);
  return text;
}

namespace {
void put_le(std::string *out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(char(v >> (8 * i) & 0xFF));
}
// The cast to uint8_t keeps bytes from 0x80 from being sign-extended over the higher bits.
uint64_t get_le(const char *p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | uint8_t(p[i]);
  return v;
}
}  // namespace

// Layout, little-endian: total (8 bytes), received (8), elapsed (4), name length (4), name, NUL.
// The stored length leaves out the NUL, and the cut at 1023 matches the limit the decoder accepts.
std::string wifi_encode_unfinished(uint64_t total, uint64_t received, uint32_t elapsed,
                                   const char *name) {
  std::string out;
  size_t length = strnlen(name, 1023);
  put_le(&out, total, 8);
  put_le(&out, received, 8);
  put_le(&out, elapsed, 4);
  put_le(&out, length, 4);
  out.append(name, length);
  out.push_back('\0');
  return out;
}

// The outputs are written only after every check has passed, so a false answer leaves them as they
// were. The closing NUL is not required.
bool wifi_decode_unfinished(const char *data, size_t length, uint64_t *total, uint64_t *received,
                            uint32_t *elapsed, std::string *name) {
  if (data == nullptr || length < 24) return false;
  uint64_t name_length = get_le(data + 20, 4);
  if (name_length > 1023 || length < 24 + name_length) return false;
  std::string text(data + 24, size_t(name_length));
  // The name meets a path inside the upload folder: one plain component only.
  if (text.find('\0') != std::string::npos || qv_is_file_name_valid(text.c_str()) != 1)
    return false;
  *total = get_le(data, 8);
  *received = get_le(data + 8, 8);
  *elapsed = uint32_t(get_le(data + 16, 4));
  *name = text;
  return true;
}
