/*
 * Turns a chunked body, cut at arbitrary points, into plain data, going byte by byte through size
 * lines and line ends and block by block through chunk data. All progress lives in HTTP_CHUNKED,
 * so a call may stop anywhere and the next one resumes there. Chunk bytes arrive either through
 * http_chunked_parse or straight in the caller's buffer, counted by http_chunked_data_received;
 * both advance the same counter. Bytes that found no room must be drained with
 * http_chunked_take_waiting before the direct way opens again. http_chunked_init has to come
 * first.
 */
#include "http_data_pipe/http_chunked.h"

#include "common/qv_string.h"
#include "http_data_pipe/http_errcode.h"

namespace {

int32_t hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Leaves _waiting alone: data held back from the finished chunk must survive into the next size
// line.
void start_line(HTTP_CHUNKED *c) {
  c->_state = HTTP_CHUNK_SIZE_LINE;
  c->_chunk_size = 0;
  c->_chunk_taken = 0;
  c->_line_len = 0;
  c->_digits = 0;
  c->_ext_len = 0;
  c->_saw_cr = 0;
  c->_blanks = 0;
}

// The size line has ended.
int32_t end_size_line(HTTP_CHUNKED *c) {
  if (c->_digits == 0) return HTTP_ERR_BAD_CHUNKED;
  c->_saw_cr = 0;
  c->_chunk_taken = 0;
  // Chunk data is entered only with a size above zero, so http_chunked_parse has at least one byte
  // to take there and cannot loop without progress.
  c->_state = c->_chunk_size == 0 ? HTTP_CHUNK_LAST : HTTP_CHUNK_DATA;
  return 0;
}

// A line end: "\r\n" or "\n". 1 when it is complete, 0 when more is needed, -1 when malformed.
int32_t line_end_byte(HTTP_CHUNKED *c, char byte) {
  if (byte == '\n') return 1;
  if (byte == '\r' && !c->_saw_cr) {
    c->_saw_cr = 1;
    return 0;
  }
  return -1;
}

}  // namespace

int32_t http_chunked_init(HTTP_CHUNKED *chunked) {
  qv_memset(chunked, 0, sizeof(*chunked));
  start_line(chunked);
  return 0;
}

int32_t http_chunked_parse(HTTP_CHUNKED *c, const char *in, uint32_t len, char *out, uint32_t room,
                           uint32_t *produced) {
  uint32_t made = 0;
  uint32_t at = 0;
  int32_t ret = 0;
  while (at < len && ret == 0 && c->_state != HTTP_CHUNK_LAST) {
    char byte = in[at];
    switch (c->_state) {
      case HTTP_CHUNK_SIZE_LINE: {
        int32_t v = hex_value(byte);
        if (c->_saw_cr) {
          if (byte != '\n') {
            ret = HTTP_ERR_BAD_CHUNKED;
            break;
          }
          ret = end_size_line(c);
        } else if (v >= 0 && c->_blanks == 0) {
          if (c->_digits == 0 && c->_line_len > 0) {
            ret = HTTP_ERR_BAD_CHUNKED;
            break;
          }
          if (++c->_digits > HTTP_CHUNK_MAX_DIGITS) {
            ret = HTTP_ERR_BAD_CHUNKED;
            break;
          }
          // Each digit shifts in four bits: "1a4" goes 1, 26, 420. Eight digits fill the 32 bits
          // exactly, which is why the digit limit is tested first.
          c->_chunk_size = (c->_chunk_size << 4) | static_cast<uint32_t>(v);
        } else if ((byte == ' ' || byte == '\t') && c->_digits > 0) {
          c->_blanks = 1;
        } else if (byte == ';' && c->_digits > 0) {
          c->_state = HTTP_CHUNK_EXTENSION;
        } else if (byte == '\r') {
          c->_saw_cr = 1;
          if (c->_digits == 0) ret = HTTP_ERR_BAD_CHUNKED;
        } else if (byte == '\n') {
          ret = end_size_line(c);
        } else {
          ret = HTTP_ERR_BAD_CHUNKED;
        }
        // Counts only characters that leave the size line open; the carriage return, the line end
        // and the ';' are exempt.
        if (ret == 0 && c->_state == HTTP_CHUNK_SIZE_LINE && !c->_saw_cr &&
            ++c->_line_len > HTTP_CHUNK_LINE_MAX) {
          ret = HTTP_ERR_BAD_CHUNKED;
        }
        ++at;
        break;
      }
      case HTTP_CHUNK_EXTENSION:
        if (byte == '\n') {
          ret = end_size_line(c);
        } else if (++c->_ext_len > HTTP_CHUNK_EXT_MAX) {
          ret = HTTP_ERR_BAD_CHUNKED;
        }
        ++at;
        break;
      case HTTP_CHUNK_DATA: {
        uint32_t left = c->_chunk_size - c->_chunk_taken;
        uint32_t n = len - at < left ? len - at : left;
        // While older bytes wait, nothing is written directly, because newer data would overtake
        // them in the output. With 5 bytes to take and room for 3, 3 go out and 2 wait.
        uint32_t direct = c->_waiting == 0 ? (room - made < n ? room - made : n) : 0;
        if (direct > 0) {
          qv_memcpy(out + made, in + at, direct);
          made += direct;
        }
        uint32_t rest = n - direct;
        if (rest > 0) {
          if (c->_waiting + rest > HTTP_CHUNK_WAIT_MAX) {
            ret = HTTP_ERR_BAD_FILE_SIZE;
            break;
          }
          qv_memcpy(c->_area + 12 + c->_waiting, in + at + direct, rest);
          c->_waiting += rest;
        }
        c->_chunk_taken += n;
        at += n;
        if (c->_chunk_taken == c->_chunk_size) {
          c->_state = HTTP_CHUNK_DATA_END;
          c->_saw_cr = 0;
        }
        break;
      }
      case HTTP_CHUNK_DATA_END: {
        int32_t end = line_end_byte(c, byte);
        if (end < 0) ret = HTTP_ERR_BAD_CHUNKED;
        if (end > 0) start_line(c);
        ++at;
        break;
      }
      default:
        ++at;
        break;
    }
  }
  if (produced != nullptr) *produced = made;
  return ret;
}

uint32_t http_chunked_take_waiting(HTTP_CHUNKED *c, char *out, uint32_t room) {
  uint32_t n = c->_waiting < room ? c->_waiting : room;
  if (n == 0) return 0;
  qv_memcpy(out, c->_area + 12, n);
  // Moves the remainder to the front of the wait area; source and destination can overlap, hence
  // the memmove.
  qv_memmove(c->_area + 12, c->_area + 12 + n, c->_waiting - n);
  c->_waiting -= n;
  return n;
}

uint32_t http_chunked_data_left(const HTTP_CHUNKED *c) {
  // Answering 0 while bytes wait makes the caller drain them before it receives directly, which
  // keeps the data in order.
  if (c->_state != HTTP_CHUNK_DATA || c->_waiting != 0) return 0;
  return c->_chunk_size - c->_chunk_taken;
}

int32_t http_chunked_data_received(HTTP_CHUNKED *c, uint32_t n) {
  // A count beyond the rest of the chunk is refused before anything changes, so _chunk_taken
  // cannot pass _chunk_size.
  if (c->_state != HTTP_CHUNK_DATA || n > c->_chunk_size - c->_chunk_taken) {
    return HTTP_ERR_BAD_CHUNKED;
  }
  c->_chunk_taken += n;
  if (c->_chunk_taken == c->_chunk_size) {
    c->_state = HTTP_CHUNK_DATA_END;
    c->_saw_cr = 0;
  }
  return 0;
}

// Seeing the last chunk is not enough: held data must have been taken as well, or the end of the
// body would be lost.
int32_t http_chunked_is_done(const HTTP_CHUNKED *c) {
  return c->_state == HTTP_CHUNK_LAST && c->_waiting == 0 ? 1 : 0;
}
