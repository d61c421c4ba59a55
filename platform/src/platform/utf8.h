// Small UTF-8 helpers for the text controls and the web view: walking characters, and turning
// outside bytes into text that is safe to keep and draw.
//
// Any thread; no state.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// The length of the well-formed character that starts at text[pos] (1 to 4), or 0 when the bytes
// there start none (a stray continuation byte, an overlong form, a surrogate, a cut sequence).
size_t utf8_char_length(std::string_view text, size_t pos);
// The byte offset of the character after (before) the one at pos in well-formed text; pos is
// kept inside 0..size.
size_t utf8_next(std::string_view text, size_t pos);
size_t utf8_prev(std::string_view text, size_t pos);
// The number of characters of well-formed text.
size_t utf8_count(std::string_view text);
// The code point of the well-formed character at pos (U+FFFD when there is none).
uint32_t utf8_decode(std::string_view text, size_t pos);
void utf8_append(std::string *out, uint32_t code_point);
// The text with every byte that starts no character replaced by U+FFFD and NUL bytes dropped.
std::string utf8_sanitize(std::string_view text);
// Latin-1 (ISO 8859-1) bytes as UTF-8.
std::string latin1_to_utf8(std::string_view text);
// The longest prefix of well-formed text of at most max_bytes bytes that does not cut a
// character.
size_t utf8_prefix_length(std::string_view text, size_t max_bytes);

}  // namespace platform
