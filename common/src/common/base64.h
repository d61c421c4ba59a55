// Standard Base64 (RFC 4648: "A-Z a-z 0-9 + /", "=" padding, no line breaks).
//
// Plain functions on caller-owned buffers; any thread.
#pragma once
#include "common/qv_define.h"

// Bytes of output qv_base64_encode writes for `length` input bytes, the terminator included.
#define QV_BASE64_ENCODED_SIZE(length) ((((length) + 2) / 3) * 4 + 1)
// Longest text qv_base64_decode accepts is QV_BASE64_MAX_TEXT - 1 characters.
#define QV_BASE64_MAX_TEXT 1024

// Writes the Base64 text of `length` bytes and a terminating zero into `out`, which must hold
// QV_BASE64_ENCODED_SIZE(length) bytes. A length of 0 or less writes only the terminator.
// -1 when data or out is null, else 0.
int32_t qv_base64_encode(const void *data, int32_t length, char *out);

// Decodes `text` into `out` (capacity bytes) and sets *out_len (may be null) to the number of
// bytes produced. No terminator is written. Padding is optional; a lone "/" appended after a
// complete text (one that leaves a single character in the last group) is ignored.
// Returns 0; -1 when text or out is null, the text is QV_BASE64_MAX_TEXT characters or longer,
// or it holds a character outside the alphabet, misplaced "=" or a group of one character;
// 1424 when the bytes do not fit in capacity (nothing is written then).
int32_t qv_base64_decode(const char *text, void *out, int32_t capacity, int32_t *out_len);
