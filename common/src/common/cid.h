// Content ids: a file is known to servers and peers by the SHA-1 of a sample of its bytes (the
// CID), not by its name. The text form is 40 upper-case hex characters (str2hex); all-zero bytes
// mean "no CID". Plain functions; any thread.
#pragma once
#include "common/qv_define.h"

#define CID_SIZE 20
// Files below this size are hashed whole; larger ones through three samples.
#define CID_WHOLE_FILE_LIMIT 61440
#define CID_SAMPLE_SIZE 20480

// The CID of a stored file of size S: the SHA-1 of the whole file when S < 61,440; otherwise of
// the 20,480 bytes at 0, at S / 3 and at S - 20,480, in that order.
// Returns 0; -1 for a null or empty path or a null output; the error of qv_open_ex (0x0FFFFFFF
// as -1), qv_filesize or qv_malloc; -2 for an empty file; -3 when the whole-file read fails or
// comes back short; -4, -5, -6 when the first, middle or last sample does. The file is opened
// read-only and always closed.
int32_t qv_calc_file_cid(const char *path, uint8_t cid[CID_SIZE]);

// Reads 40 hex digits (either case; anything after them is ignored) into cid. -1 for a null
// argument, a text shorter than 40 characters, or at the first non-hex character (the bytes
// before it are written); 1 when all 20 bytes are zero; else 0.
int32_t qv_string_to_cid(const char *text, uint8_t cid[CID_SIZE]);
// 1 when cid is not null and not all zero.
int32_t qv_is_cid_valid(const uint8_t *cid);
// 1 when both are not null and equal.
int32_t qv_is_cid_equal(const uint8_t *a, const uint8_t *b);

// A 64-bit key for a byte string: (string hash << 32) | (CRC-16/X-25 << 16) | (length & 0xFFFF),
// where the string hash is the PJW/ELF hash started at 0xFFFFFFFF. 0 for null bytes or length 0.
uint64_t qv_generate_hash_from_size_crc_hashvalue(const void *data, uint32_t length);
