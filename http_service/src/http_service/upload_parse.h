// Text handling of uploads that needs no server: the check that an outside name may become a
// file in the upload folder, the shortening of long names, and the multipart body's marks.
// Pure functions, callable from any thread.
#pragma once
#include <cstddef>
#include <cstdint>

// 1 when the name may become a file name in the upload folder: not empty, not "." or "..",
// no '/', '\\' or control byte (below 0x20, and 0x7F) within its length bytes; else 0.
int32_t http_is_upload_name_valid(const char *name, size_t length);

// A name of 256 bytes or more keeps its extension (from the last '.') and the longest start of
// the part before it that ends on a UTF-8 character boundary, so that the whole is at most 255
// bytes. 0 (name rewritten in place when needed); -1 when the name has no '.' or its
// extension alone leaves no room.
int32_t http_shorten_upload_name(char *name);

// Builds the closing delimiter "\r\n--" + boundary from a multipart Content-Type.
// 0 and its length; -1 when the type is not multipart or its boundary is missing, empty,
// longer than 70 bytes or does not fit out.
int32_t http_multipart_delimiter(const char *content_type, char *out, size_t out_size,
                                 int32_t *out_len);

// Checks that a multipart body opens with the delimiter the Content-Type declared: its first
// line is "--" + boundary (delimiter without its leading CRLF), optionally followed by blanks.
// 1 it does; 0 the first line is not complete yet and what is there agrees; -1 it does not.
int32_t http_multipart_opening(const char *data, size_t length, const char *delimiter,
                               size_t delimiter_len);

// Finds the part header naming the file at the start of a multipart body: after the boundary
// line, the first "filename=" and the blank line after it.
// 1: the name (quoted or bare) is copied with a NUL after it, *name_len is its length in bytes
//    (more than strlen when the name itself holds a NUL byte: check it with that length), and
//    header_len is the count of bytes from the start of the body to the file data;
// 0: a mark is not in the data yet;
// -1: the name does not fit name_size bytes.
int32_t http_multipart_part_header(const char *data, size_t length, char *name, size_t name_size,
                                   size_t *name_len, int32_t *header_len);

// Scans file data for the closing delimiter. Returns how many leading bytes are file data for
// sure. *found is 1 when the delimiter starts right after them; when 0, the bytes after them
// could begin the delimiter and must wait for more data.
size_t http_multipart_scan(const char *data, size_t length, const char *delimiter,
                           size_t delimiter_len, int32_t *found);
