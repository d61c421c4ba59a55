// Helpers shared by the URL object's source files; not part of the base library's interface.
#pragma once
#include "common/qv_define.h"

namespace qv_url_detail {

constexpr int32_t kWorkSize = 1024;

inline bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Percent-decodes the NUL-terminated text into dest (size bytes, one kept for the terminator;
// dest is not cleared first). keep_reserved leaves the escapes of $ & + , / : ; = ? @ as written.
// Returns the escapes decoded and sets *out_len, or -1 when the result does not fit (dest then
// holds the terminated part that fit).
int32_t percent_decode(const char *text, char *dest, int32_t size, bool keep_reserved,
                       int32_t *out_len);

// True when the first length bytes hold CR, LF or NUL: text that must not reach a request line
// or a command.
bool has_line_break_or_nul(const char *text, int32_t length);

// Bounded searches over [begin, end); null when not found.
const char *find_in(const char *begin, const char *end, char c);
const char *find_last_in(const char *begin, const char *end, char c);
const char *find_text_in(const char *begin, const char *end, const char *pattern);

// Copies at most length bytes of text, stopping at a NUL, into dest (size bytes), terminated;
// returns the bytes copied.
int32_t copy_bounded(char *dest, int32_t size, const char *text, int32_t length);

}  // namespace qv_url_detail
