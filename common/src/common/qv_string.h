// Text, memory and number functions of the base library, and its formatter qv_snprintf.
// Plain code on the caller's thread: no locks, no allocation. 1624 is a bad argument.
#pragma once
#include <cstdarg>

#include "common/qv_define.h"

int32_t qv_memset(void *dest, int32_t byte, size_t count);
int32_t qv_memcpy(void *dest, const void *src, size_t count);
int32_t qv_memmove(void *dest, const void *src, size_t count);
int32_t qv_memcmp(const void *a, const void *b, size_t count);
// 1 when the count bytes are equal (also for count <= 0), else 0.
int32_t qv_data_cmp(const void *a, const void *b, int32_t count);

uint32_t qv_strlen(const char *text);
// Copies until the NUL is copied or limit bytes are written; the result is always terminated
// within limit bytes (a truncated copy keeps limit - 1 bytes).
int32_t qv_strncpy(char *dest, const char *src, size_t limit);
int32_t qv_strcat(char *dest, const char *src, size_t limit);
int32_t qv_strcmp(const char *a, const char *b);
int32_t qv_strncmp(const char *a, const char *b, size_t limit);
int32_t qv_stricmp(const char *a, const char *b);
char *qv_strchr(const char *text, int32_t ch, int32_t start);
char *qv_strstr(const char *text, const char *pattern, int32_t start);
char *qv_strrchr(const char *text, int32_t ch);
char *qv_stristr(const char *text, const char *pattern, int32_t start);
char *qv_strirchr(const char *text, int32_t ch);
int32_t qv_trim_prefix_lws(char *text);
int32_t qv_trim_postfix_lws(char *text);
int32_t qv_get_sub_utf8_str_len(const char *text, int32_t limit);
// Replaces every occurrence of pattern in text, left to right, in place, within a buffer of
// `capacity` bytes (terminator included); a written replacement is never searched again.
// -1 (text unchanged) when the result would not fit; 1624 for a null argument or empty pattern.
int32_t qv_replace_str(char *text, size_t capacity, const char *pattern, const char *replacement);

// Knows d, u, x, X, s, ld, lu, lld, llu; any other '%' prints '%' and consumes only the '%'.
// %d, %ld take an int32 and %u, %x, %X, %lu a uint32 (as on the original 32-bit platform);
// %lld and %llu take 64-bit values. Hexadecimal is upper case; there is no width or precision.
// Always terminates within size; a number that does not fit keeps its lowest-order digits.
// Returns the bytes written (without the NUL), or -1 for a null dest or format or a size < 1.
int32_t qv_vsnprintf(char *dest, int32_t size, const char *format, va_list args);
int32_t qv_snprintf(char *dest, int32_t size, const char *format, ...);

// Number to text in base 1 to 16 (else 1624), upper-case digits, always terminated; when the
// digits do not fit in size - 1 bytes the lowest-order ones are kept. A negative value with
// size <= 2 zero-fills dest and returns 0.
int32_t qv_u64toa(uint64_t value, char *dest, int32_t size, int32_t base);
int32_t qv_u32toa(uint32_t value, char *dest, int32_t size, int32_t base);
int32_t qv_i64toa(int64_t value, char *dest, int32_t size, int32_t base);
int32_t qv_i32toa(int32_t value, char *dest, int32_t size, int32_t base);
// Decimal text of the value; 0 on success.
int32_t qv_u32_to_str(uint32_t value, char *dest, int32_t size);
int32_t qv_u64_to_str(uint64_t value, char *dest, int32_t size);
// Every byte must be a decimal digit; overflow past 2^64 - 1 is refused with 1624.
int32_t qv_str_to_u64(const char *text, int32_t length, uint64_t *value);
int32_t qv_atoi(const char *text);
// Two upper-case hex digits and a NUL; -1 when size < 3.
int32_t char2hex(uint8_t byte, char *dest, int32_t size);
// Two upper-case hex digits per byte, no terminator, only whole pairs within dest_len.
int32_t str2hex(const char *data, int32_t data_len, char *dest, int32_t dest_len);
int32_t qv_hex_2_int(char ch);
// At most 10 bytes; 9 or 10 need a "0x"/"0X" prefix, shorter ones may have it. A non-hex byte
// counts as digit 0. 0 for a text that breaks these rules.
uint32_t qv_hexstr_2_int(const char *text, int32_t length);
int32_t qv_abs(int32_t value);

uint16_t qv_htons(uint16_t v);
uint16_t qv_ntohs(uint16_t v);
uint32_t qv_htonl(uint32_t v);
uint32_t qv_ntohl(uint32_t v);
uint32_t qv_inet_addr(const char *dotted);
// 1924 for a text that is no address (inet_addr's -1, so also "255.255.255.255").
int32_t qv_inet_aton(const char *dotted, uint32_t *addr);
int32_t qv_inet_ntoa(uint32_t addr, char *dest, int32_t size);

int32_t qv_srand(uint32_t seed);
int32_t qv_rand(void);
