/*
 * Checks and shortens the names that uploads bring, and finds where the file's bytes begin and end
 * in a multipart body. The delimiter built from the Content-Type feeds both the opening check,
 * which skips its leading CRLF, and the scan for the end of the data. The part header step yields
 * the name and the offset where file data starts. The body functions keep nothing between calls,
 * so an incomplete mark means calling again with the earlier bytes still in front.
 */
#include "http_service/upload_parse.h"

#include <strings.h>

#include <cstring>

namespace {

const char *find_bytes(const char *data, size_t length, const char *pattern) {
  return static_cast<const char *>(memmem(data, length, pattern, std::strlen(pattern)));
}

// Bytes of the UTF-8 character whose lead byte is c: one per leading one bit, at least one.
size_t utf8_char_length(unsigned char c) {
  // 0xE4 is 1110 0100 in binary and gives 3; ASCII and 0 give no leading one bit and count as 1.
  size_t n = 0;
  while (n < 8 && (c & (0x80u >> n)) != 0) ++n;
  return n == 0 ? 1 : n;
}

}  // namespace

int32_t http_is_upload_name_valid(const char *name, size_t length) {
  if (name == nullptr || length == 0) return 0;
  if ((length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.')) {
    return 0;
  }
  for (size_t i = 0; i < length; ++i) {
    // Without the unsigned cast, UTF-8 bytes from 0x80 up could be negative and fail the control
    // byte test.
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return 0;
  }
  return 1;
}

int32_t http_shorten_upload_name(char *name) {
  size_t length = std::strlen(name);
  if (length < 256) return 0;
  char *dot = std::strrchr(name, '.');
  if (dot == nullptr) return -1;
  size_t ext_len = length - static_cast<size_t>(dot - name);
  if (ext_len >= 255) return -1;
  // ext_len counts the dot, so ".mkv" leaves 251 bytes for the stem.
  size_t limit = 255 - ext_len;
  size_t stem_len = static_cast<size_t>(dot - name);
  size_t keep = 0;
  while (keep < stem_len) {
    size_t n = utf8_char_length(static_cast<unsigned char>(name[keep]));
    // The second test stops a cut-off character at the end of the stem from reaching into the
    // extension.
    if (keep + n > limit || keep + n > stem_len) break;
    keep += n;
  }
  // The two ranges may overlap, hence memmove; the extra byte carries the NUL along.
  std::memmove(name + keep, dot, ext_len + 1);
  return 0;
}

int32_t http_multipart_delimiter(const char *content_type, char *out, size_t out_size,
                                 int32_t *out_len) {
  if (content_type == nullptr || strncasecmp(content_type, "multipart/", 10) != 0) return -1;
  const char *p = strcasestr(content_type, "boundary=");
  if (p == nullptr) return -1;
  p += 9;
  const char *end;
  if (*p == '"') {
    ++p;
    end = std::strchr(p, '"');
    if (end == nullptr) return -1;
  } else {
    end = p + std::strcspn(p, "; \t");
  }
  size_t len = static_cast<size_t>(end - p);
  // The 5 bytes are CRLF, two dashes and the NUL, which out_len leaves out.
  if (len == 0 || len > 70 || len + 5 > out_size) return -1;
  std::memcpy(out, "\r\n--", 4);
  std::memcpy(out + 4, p, len);
  out[len + 4] = '\0';
  *out_len = static_cast<int32_t>(len + 4);
  return 0;
}

int32_t http_multipart_opening(const char *data, size_t length, const char *delimiter,
                               size_t delimiter_len) {
  if (delimiter_len < 2) return -1;
  const char *dash_boundary = delimiter + 2;  // "--" + boundary
  size_t dash_len = delimiter_len - 2;
  // Compares only what has arrived, so a short but agreeing start falls through to 0.
  size_t n = length < dash_len ? length : dash_len;
  if (std::memcmp(data, dash_boundary, n) != 0) return -1;
  // After the boundary only blanks may come before the line's CRLF.
  for (size_t i = dash_len; i < length; ++i) {
    char c = data[i];
    if (c == ' ' || c == '\t') continue;
    if (c != '\r') return -1;
    if (i + 1 == length) return 0;
    return data[i + 1] == '\n' ? 1 : -1;
  }
  return 0;
}

int32_t http_multipart_part_header(const char *data, size_t length, char *name, size_t name_size,
                                   size_t *name_len, int32_t *header_len) {
  const char *end = data + length;
  const char *line = find_bytes(data, length, "\r\n");
  if (line == nullptr) return 0;
  const char *word = find_bytes(line, static_cast<size_t>(end - line), "filename=");
  if (word == nullptr) return 0;
  const char *value = word + 9;
  // Waiting for the line's end keeps a half-received name from being taken, and proves that value
  // points at a readable byte.
  const char *line_end = find_bytes(value, static_cast<size_t>(end - value), "\r\n");
  if (line_end == nullptr) return 0;

  const char *name_start = value;
  const char *name_end;
  if (*value == '"') {
    ++name_start;
    name_end = static_cast<const char *>(
        std::memchr(name_start, '"', static_cast<size_t>(line_end - name_start)));
    if (name_end == nullptr) name_end = line_end - 1 > name_start ? line_end - 1 : name_start;
  } else {
    name_end = name_start;
    while (name_end < line_end && *name_end != ';') ++name_end;
  }

  // Starts at the name line's own CRLF, because that is the first half of the blank line when no
  // other header follows.
  const char *blank = find_bytes(line_end, static_cast<size_t>(end - line_end), "\r\n\r\n");
  if (blank == nullptr) return 0;

  size_t len = static_cast<size_t>(name_end - name_start);
  if (len + 1 > name_size) return -1;
  std::memcpy(name, name_start, len);
  name[len] = '\0';
  *name_len = len;
  *header_len = static_cast<int32_t>(blank + 4 - data);
  return 1;
}

size_t http_multipart_scan(const char *data, size_t length, const char *delimiter,
                           size_t delimiter_len, int32_t *found) {
  const char *hit = static_cast<const char *>(memmem(data, length, delimiter, delimiter_len));
  if (hit != nullptr) {
    *found = 1;
    return static_cast<size_t>(hit - data);
  }
  *found = 0;
  size_t keep = length < delimiter_len - 1 ? length : delimiter_len - 1;
  // Longest tail first, so the earliest possible start of a delimiter is held back. A whole
  // delimiter was ruled out above, so at most delimiter_len - 1 bytes matter.
  for (size_t k = keep; k > 0; --k) {
    if (std::memcmp(data + length - k, delimiter, k) == 0) return length - k;
  }
  return length;
}
