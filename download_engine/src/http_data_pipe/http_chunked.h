// The decoder of chunked transfer coding, without input or output of its own. The HTTP pipe
// receives chunk data straight into its data buffer (http_chunked_data_left says how much may
// come, http_chunked_data_received counts it) and feeds everything between chunks (size lines,
// extensions, line ends, and the data bytes that arrive behind a size line) through
// http_chunked_parse. The fuzz target runs it over random streams in random cuts.
//
// A size line is hexadecimal digits (at most 8), optional blanks, an optional extension from ';'
// to the line end (skipped, never data, at most HTTP_CHUNK_EXT_MAX bytes), and "\r\n" or "\n".
// Chunk data is followed by "\r\n" or "\n". The last chunk (size 0) ends the body; trailers are
// not read.
#pragma once
#include "common/qv_define.h"

#define HTTP_CHUNK_MAX_DIGITS 8
#define HTTP_CHUNK_LINE_MAX 10   // digits and blanks before the line end or extension
#define HTTP_CHUNK_EXT_MAX 1024  // an extension up to its line end
#define HTTP_CHUNK_WAIT_MAX 8    // data bytes held when the caller's buffer is full
// Bytes the pipe reads at a time between chunks. At least one of them belongs to a line, so the
// data bytes behind it always fit the wait area when the pipe holds no data buffer.
#define HTTP_CHUNK_RECV_SIZE (HTTP_CHUNK_WAIT_MAX + 1)

enum {
  HTTP_CHUNK_SIZE_LINE = 0,  // reading a size line
  HTTP_CHUNK_DATA = 1,       // inside chunk data
  HTTP_CHUNK_LAST = 2,       // the last chunk was seen: the body is complete
  HTTP_CHUNK_EXTENSION = 3,  // skipping an extension to its line end
  HTTP_CHUNK_DATA_END = 4,   // reading the line end behind chunk data
};

struct HTTP_CHUNKED {
  int32_t _state;
  uint32_t _chunk_size;
  uint32_t _chunk_taken;  // bytes of the current chunk stored so far
  char _area[20];         // 0-11: the pipe's receive area between chunks; 12-19: waiting data
  uint32_t _line_len;     // size-line characters read so far
  uint32_t _digits;
  uint32_t _waiting;  // data bytes waiting in _area[12..19]
  uint32_t _ext_len;
  uint32_t _saw_cr;  // the line being ended has had its carriage return
  uint32_t _blanks;  // blanks followed the digits
};

int32_t http_chunked_init(HTTP_CHUNKED *chunked);
// Decodes len bytes. Data bytes go to out (room bytes free; *produced counts them); data that
// does not fit waits in the decoder, at most HTTP_CHUNK_WAIT_MAX bytes in all. 0; 9251 for
// malformed coding; 9247 when more data would have to wait. Bytes behind the last chunk are
// ignored.
int32_t http_chunked_parse(HTTP_CHUNKED *chunked, const char *in, uint32_t len, char *out,
                           uint32_t room, uint32_t *produced);
// Moves waiting data bytes into out (room bytes).
uint32_t http_chunked_take_waiting(HTTP_CHUNKED *chunked, char *out, uint32_t room);
// Bytes of the current chunk still to come straight into the data buffer (0 outside chunk data
// or while bytes wait).
uint32_t http_chunked_data_left(const HTTP_CHUNKED *chunked);
// n bytes of chunk data arrived straight into the data buffer.
int32_t http_chunked_data_received(HTTP_CHUNKED *chunked, uint32_t n);
int32_t http_chunked_is_done(const HTTP_CHUNKED *chunked);
