/*
 * Walks, checks, decodes and builds UTF-8 text. The strict check of one character in
 * utf8_char_length carries the forward walk, the decoder and the sanitizer: where it answers 0,
 * they step one byte or give U+FFFD, so loops over broken text still end. The backward walk looks
 * at continuation bits alone, without that check.
 */
#include "platform/utf8.h"

namespace platform {

size_t utf8_char_length(std::string_view text, size_t pos) {
  if (pos >= text.size()) return 0;
  auto at = [&](size_t i) { return static_cast<uint8_t>(text[pos + i]); };
  uint8_t b = at(0);
  if (b < 0x80) return 1;
  size_t n;
  // The smallest code point that needs n bytes; a lower result is an overlong form. C0 80 decodes
  // to 0, below 0x80, and is refused.
  uint32_t min;
  uint32_t cp;
  if ((b & 0xE0) == 0xC0) {
    n = 2, min = 0x80, cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3, min = 0x800, cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4, min = 0x10000, cp = b & 0x07;
  } else {
    return 0;
  }
  if (text.size() - pos < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((at(i) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (at(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

size_t utf8_next(std::string_view text, size_t pos) {
  if (pos >= text.size()) return text.size();
  size_t n = utf8_char_length(text, pos);
  return pos + (n == 0 ? 1 : n);
}

size_t utf8_prev(std::string_view text, size_t pos) {
  if (pos > text.size()) pos = text.size();
  if (pos == 0) return 0;
  // With E2 82 AC after one ASCII byte, pos 4 steps back from 3 to 1.
  size_t p = pos - 1;
  // Back over at most three continuation bytes to the start of the character.
  for (int i = 0; i < 3 && p > 0 && (static_cast<uint8_t>(text[p]) & 0xC0) == 0x80; ++i) --p;
  return p;
}

size_t utf8_count(std::string_view text) {
  size_t count = 0;
  for (size_t pos = 0; pos < text.size(); pos = utf8_next(text, pos)) ++count;
  return count;
}

uint32_t utf8_decode(std::string_view text, size_t pos) {
  size_t n = utf8_char_length(text, pos);
  // Past this check all n bytes are known to be present and well formed, so the reads below need
  // no bounds test.
  if (n == 0) return 0xFFFD;
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(text[pos + i])); };
  switch (n) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

void utf8_append(std::string *out, uint32_t cp) {
  // Surrogates and values past the Unicode range have no UTF-8 form, so the output stays well
  // formed.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string utf8_sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t n = utf8_char_length(text, pos);
    if (n == 0) {
      utf8_append(&out, 0xFFFD);
      // Skips only the bad byte, so a good character right after it survives: E2 41 becomes U+FFFD
      // and A.
      ++pos;
    } else {
      if (!(n == 1 && text[pos] == '\0')) out.append(text.substr(pos, n));
      pos += n;
    }
  }
  return out;
}

std::string latin1_to_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Latin-1 bytes equal their code points, so E9 becomes C3 A9. The cast keeps a signed char
    // from turning into a huge value.
    if (c != '\0') utf8_append(&out, static_cast<uint8_t>(c));
  }
  return out;
}

size_t utf8_prefix_length(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text.size();
  size_t pos = 0;
  while (pos < text.size()) {
    size_t next = utf8_next(text, pos);
    // For 61 E2 82 AC and a limit of 3, the next boundary is 4, so the answer is 1.
    if (next > max_bytes) break;
    pos = next;
  }
  return pos;
}

}  // namespace platform
