// gzip (RFC 1952) over zlib's raw deflate and inflate, for buffers and files.
// Plain code on the caller's thread. Every decoder checks each member's trailer (CRC-32 and
// length), accepts several members one after the other, and reports a truncated or corrupt
// stream as an error.
#pragma once
#include "common/qv_define.h"

// One gzip member: 10-byte header 1F 8B 08 00 00000000 00 03, raw deflate at the default level,
// CRC-32 and length. -1 when capacity < length + 18 or deflate fails.
int32_t qv_gz_encode_buffer(const char *data, uint32_t length, char *out, uint32_t capacity,
                            uint32_t *out_length);
// gzips into out (*out_length is its size on entry, the result's on success). 1624 for null or
// empty arguments; -1 when the result is not shorter than both the input and the out buffer.
int32_t qv_zip_data(const char *data, uint32_t length, char *out, uint32_t *out_length);
// Decodes into *block, a qv_malloc block of *capacity bytes that is replaced by one twice as big
// whenever it fills. 0 and *out_length on success; -1 for a bad header, trailer or allocation;
// zlib's code (e.g. Z_DATA_ERROR -3, Z_BUF_ERROR -5 for a truncated stream) for an inflate error.
// On failure *block and *capacity still describe a valid block that the caller frees.
int32_t qv_gz_decode_buffer(const char *data, uint32_t length, char **block, uint32_t *capacity,
                            uint32_t *out_length);
// Decompresses a gzip file into dest through a temporary file in dest's folder that is renamed
// over dest only when the whole stream has decoded and checked. 0; -1 when a file cannot be
// opened or written, the header is bad, the stream is truncated or the trailer does not match;
// -3 for Z_DATA_ERROR or Z_NEED_DICT; -4 for Z_MEM_ERROR. On failure dest is left as it was (an
// existing file untouched, a missing one still missing) and no temporary file remains.
int32_t qv_gz_uncompress_file(const char *source, const char *dest);
// Decompresses path in place through path + ".tmp", which is renamed over path only when
// complete; on failure the original stays and no ".tmp" file is left. 0, -1, or the rename's
// error.
int32_t qv_unzip_file(const char *path);
// Length of the gzip header at the start of data (only the flags are read), or -1.
int32_t check_header(const char *data, int32_t length);
