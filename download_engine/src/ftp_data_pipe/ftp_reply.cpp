// The control connection's reply scanning and the readers of the 213, 227 and 125/150 texts.
#include "ftp_data_pipe/ftp_reply.h"

#include <cstring>

#include "ftp_data_pipe/ftp_errcode.h"

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The end of the line starting at `at` (the offset of its "\r"), or -1 when not complete.
int64_t line_end(const char *buffer, uint32_t length, uint32_t at) {
  // The bound i + 1 < length keeps a "\r" in the last received byte from counting as a line end
  // until its "\n" has arrived too.
  for (uint32_t i = at; i + 1 < length; ++i) {
    if (buffer[i] == '\r' && buffer[i + 1] == '\n') return i;
  }
  return -1;
}

// The code of a reply line of `n` bytes, or 0 when the line is no reply.
uint32_t reply_code(const char *line, uint32_t n) {
  // "213 42" gives 2 * 100 + 1 * 10 + 3 = 213. A fourth byte other than a space, such as the "-"
  // of "213-", makes the answer 0, which ftp_scan_reply skips.
  if (n < 3 || !is_digit(line[0]) || !is_digit(line[1]) || !is_digit(line[2])) return 0;
  if (n > 3 && line[3] != ' ') return 0;
  return static_cast<uint32_t>((line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0'));
}

bool parse_u64(const char *text, uint32_t n, uint64_t *out) {
  if (n == 0 || n > 20) return false;
  uint64_t v = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (!is_digit(text[i])) return false;
    uint64_t d = static_cast<uint64_t>(text[i] - '0');
    // Tests before multiplying, so v * 10 + d cannot wrap. With v = 1844674407370955161 a last
    // digit of 5 still fits and gives UINT64_MAX, while 6 is refused. On failure *out keeps its
    // old value.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

}  // namespace

int32_t ftp_reply_line_follows(const char *buffer, uint32_t length, uint32_t from, uint32_t code) {
  uint32_t at = from;
  while (at < length) {
    int64_t end = line_end(buffer, length, at);
    // A line that is still incomplete counts as absent, even when its first digits already match.
    if (end < 0) return 0;
    if (reply_code(buffer + at, static_cast<uint32_t>(end) - at) == code) return 1;
    at = static_cast<uint32_t>(end) + 2;
  }
  return 0;
}

// The reply found stays in the buffer, and _end tells how far it reaches, measured after any 220
// lines were cut. With "220 hi\r\n213 42\r\n" the length drops from 16 to 8, and the result is
// code 213, text "42" and _end 8. When nothing is found, *reply is left untouched.
int32_t ftp_scan_reply(char *buffer, uint32_t *length, uint32_t last_command, FTP_REPLY *reply) {
  uint32_t at = 0;
  while (at < *length) {
    int64_t end = line_end(buffer, *length, at);
    if (end < 0) break;
    const uint32_t n = static_cast<uint32_t>(end) - at;
    const uint32_t next = static_cast<uint32_t>(end) + 2;
    const uint32_t code = reply_code(buffer + at, n);
    if (code == 220) {
      // The greeting (or a repeat of it): cut out, scan again from the start.
      memmove(buffer + at, buffer + next, *length - next);
      *length -= next - at;
      at = 0;
      continue;
    }
    if (code == 0 || code == 451 ||
        (code == 226 && last_command == FTP_CMD_PASV &&
         ftp_reply_line_follows(buffer, *length, next, 227))) {
      at = next;
      continue;
    }
    reply->_code = code;
    // A bare three-digit line has no text, and the test keeps n - 4 from wrapping below zero.
    uint32_t text = n > 4 ? n - 4 : 0;
    if (text > FTP_REPLY_TEXT_SIZE - 1) text = FTP_REPLY_TEXT_SIZE - 1;
    if (text > 0) memcpy(reply->_text, buffer + at + 4, text);
    reply->_text[text] = '\0';
    text = static_cast<uint32_t>(strlen(reply->_text));  // a NUL ends the text
    reply->_text_len = text;
    reply->_end = next;
    return 0;
  }
  return FTP_ERR_REPLY_INCOMPLETE;
}

int32_t ftp_parse_size_reply(const char *text, uint32_t length, uint64_t *size) {
  if (!parse_u64(text, length, size)) return FTP_ERR_SIZE_NOT_NUMBER;
  return 0;
}

int32_t ftp_parse_pasv_reply(const char *text, uint32_t length, char *host, uint16_t *port) {
  const char *open = static_cast<const char *>(memchr(text, '(', length));
  if (open == nullptr) return FTP_ERR_BAD_PASV;
  const uint32_t from = static_cast<uint32_t>(open - text) + 1;
  const char *close = static_cast<const char *>(memchr(text + from, ')', length - from));
  if (close == nullptr) return FTP_ERR_BAD_PASV;
  const uint32_t to = static_cast<uint32_t>(close - text);
  uint32_t parts[6];
  uint32_t count = 0;
  uint32_t at = from;
  // The condition includes `to`, so an empty last part, as in "(1,2,3,4,5,)", is still visited and
  // refused by parse_u64. After a good last part, `at` is to + 1 and the loop ends.
  while (at <= to) {
    uint32_t stop = at;
    while (stop < to && text[stop] != ',') ++stop;
    if (stop - at > FTP_PASV_PART_MAX) return FTP_ERR_PASV_TOO_LONG;
    uint64_t v = 0;
    // The count is tested before parts is written, so a seventh number is refused instead of
    // running past the array.
    if (count == 6 || !parse_u64(text + at, stop - at, &v) || v > 255) return FTP_ERR_BAD_PASV;
    parts[count++] = static_cast<uint32_t>(v);
    at = stop + 1;
  }
  if (count != 6) return FTP_ERR_BAD_PASV;
  char *out = host;
  // Writes each number without leading zeros: 105 becomes '1', then 105 / 10 % 10 = '0', then '5'.
  // Host and port are touched only once all six numbers are valid; a port pair of 19,137 gives 19
  // * 256 + 137 = 5001.
  for (uint32_t i = 0; i < 4; ++i) {
    uint32_t v = parts[i];
    if (v >= 100) *out++ = static_cast<char>('0' + v / 100);
    if (v >= 10) *out++ = static_cast<char>('0' + v / 10 % 10);
    *out++ = static_cast<char>('0' + v % 10);
    if (i < 3) *out++ = '.';
  }
  *out = '\0';
  *port = static_cast<uint16_t>(parts[4] * 256 + parts[5]);
  return 0;
}

int32_t ftp_parse_transfer_size(const char *text, uint32_t length, uint64_t *size) {
  const char *open = nullptr;
  // Searches from the back because a file name in the text may hold parentheses itself: "a(1).bin
  // (2048 bytes)" yields 2048.
  for (uint32_t i = length; i > 0; --i) {
    if (text[i - 1] == '(') {
      open = text + i - 1;
      break;
    }
  }
  if (open == nullptr) return FTP_ERR_WRONG_FILE_SIZE;
  const uint32_t from = static_cast<uint32_t>(open - text) + 1;
  uint32_t stop = from;
  while (stop < length && text[stop] != ' ') ++stop;
  if (stop >= length || memchr(text + stop, ')', length - stop) == nullptr) {
    return FTP_ERR_WRONG_FILE_SIZE;
  }
  if (!parse_u64(text + from, stop - from, size)) return FTP_ERR_WRONG_FILE_SIZE;
  return 0;
}
