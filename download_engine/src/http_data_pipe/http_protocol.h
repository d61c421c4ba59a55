// The engine's HTTP/1.1 wire format: the request builder every HTTP pipe and mini HTTP job sends
// through, the response-header parser, and the small pool of 1,024-byte buffers that holds
// response headers and the body bytes that come with them.
//
// Threads: the engine (frame) thread; nothing here keeps state between calls except the buffer
// pool, which any thread may use. Results are 0 or one of the codes of http_errcode.h.
#pragma once
#include "common/qv_define.h"
#include "http_data_pipe/http_errcode.h"

#define HTTP_HEADER_BUFFER_SIZE 1024
#define HTTP_MAX_PATH_LEN 1024
#define HTTP_MAX_FILE_NAME_LEN 504
// The most cookie text a response may leave (kept lines and the header's own together).
#define HTTP_MAX_COOKIE_TEXT 4096
#define HTTP_RANGE_NONE 0xFFFFFFFFFFFFFFFFull  // "no Range line" / "open end"

// A parsed response header. Pointer fields point into the header buffer and live as long as it;
// the cookie text is the record's own (freed by http_reset_respn_header).
struct HTTP_RESPN_HEADER {
  char *_header_buffer;  // zero-terminated received text, HTTP_HEADER_BUFFER_SIZE bytes
  uint32_t _buffer_size;
  uint32_t _bytes_in_buffer;
  uint32_t _status_code;
  uint32_t _is_binary;  // 1 unless the Content-Type begins with "text/html"
  uint32_t _is_chunked;
  char *_location;
  uint32_t _location_len;
  uint64_t _total_size;  // after the last '/' of Content-Range
  uint64_t _content_length;
  uint32_t _accept_ranges;  // 0 when Accept-Ranges does not begin with "bytes"
  char *_file_name;         // from Content-Disposition
  uint32_t _file_name_len;
  uint32_t _keep_alive;  // 0 when Connection begins with "close"
  char *_last_modified;
  uint32_t _last_modified_len;
  // One request line "Cookie: v1; v2" (no line end) made of every Set-Cookie value: first those
  // kept by http_header_discard_excrescent, then the header's own, in order. Null when none.
  char *_cookie;
  uint32_t _cookie_len;
  char *_content_encoding;
  uint32_t _content_encoding_len;
  char *_body_start;   // first byte after the blank line
  uint32_t _body_len;  // body bytes already in the buffer
  uint32_t _has_total_size;
  uint32_t _has_content_length;
  uint32_t _is_gateway_page;  // the Content-Type holds "vnd.wap." (a carrier gateway's page)
  // The first byte of Content-Range, so a pipe can tell an answer that starts elsewhere.
  uint64_t _content_range_start;
  uint32_t _has_content_range_start;
};

// The pool of 1,024-byte buffers (a slab while the HTTP pipe module runs, the memory pool
// otherwise). Any thread.
int32_t http_buffer_pool_init(void);
int32_t http_buffer_pool_uninit(void);
int32_t http_get_1024_buffer(char **buffer);
int32_t http_release_1024_buffer(char *buffer);

// Builds the whole request into *buffer (a qv_malloc block of *capacity bytes, made or replaced
// when too small; the caller frees it with qv_free) and sets *total_len to header plus body.
// range_start HTTP_RANGE_NONE writes no Range line; range_end is exclusive, 0 or
// HTTP_RANGE_NONE for an open end. cookie is one complete header line or null.
// 9249 for a path over 1,024 characters; 9223 when the path, referrer or device text of the TE
// cookie holds CR, LF or NUL, or the cookie text holds one before its final line end; the
// allocator's error.
int32_t http_create_request(char **buffer, uint32_t *capacity, const char *path,
                            const char *referrer, const char *host, uint32_t port, const char *user,
                            const char *password, const char *cookie, uint64_t range_start,
                            uint64_t range_end, uint32_t is_mini_http, uint32_t is_post,
                            const char *body, uint32_t body_len, uint32_t *total_len,
                            uint32_t accept_gzip, uint32_t send_gzip, uint64_t post_content_len);

// Parses the record's header buffer (_header_buffer and _bytes_in_buffer set, the text
// zero-terminated). 0; 9229 when "HTTP/" or the header's end is not there yet; 9230 for a
// status line without a code; 9231 for a code of 0. Fields parsed before an error stay. The
// allocator's error when the cookie text cannot be kept.
int32_t http_parse_header(HTTP_RESPN_HEADER *header);

// Gives the header buffer back to the pool, frees the cookie text, clears every field and sets
// is binary, ranges accepted and keep alive to 1.
int32_t http_reset_respn_header(HTTP_RESPN_HEADER *header);

// Drops what precedes the first "HTTP/" (everything when there is none) and every complete
// line beginning "Set-Cookie:" with its line end, keeping the text zero-terminated and *bytes
// right. With `keep`, the dropped Set-Cookie values are added to keep's cookie text first, so
// that the cookies do not depend on how the header arrived; 9217 when the kept text would pass
// HTTP_MAX_COOKIE_TEXT, or the allocator's error.
int32_t http_header_discard_excrescent(char *buffer, uint32_t size, uint32_t *bytes,
                                       HTTP_RESPN_HEADER *keep = nullptr);
