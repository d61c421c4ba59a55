// MD5 message digest (RFC 1321) over a caller-owned context.
//
// Plain functions: no allocation, no lock; any thread may use its own context. MD5 is kept for
// the protocols and logins that require it; it is not a safe digest for anything new.
#pragma once
#include "common/qv_define.h"

#define MD5_DIGEST_SIZE 16

struct MD5_CTX {
  uint32_t state[4];
  uint32_t count[2];  // message length in bits, low word first
  uint8_t buffer[64];
};

// Loads the initial state and clears the count and the buffer. Returns 0.
int32_t md5_initialize(MD5_CTX *ctx);
// Adds length bytes; whole 64-byte blocks are transformed as they fill. Returns 0.
int32_t md5_update(MD5_CTX *ctx, const void *data, uint32_t length);
// Pads, writes the 16-byte digest and re-initialises the context for a new message. Returns 0.
int32_t md5_finish(MD5_CTX *ctx, uint8_t digest[MD5_DIGEST_SIZE]);
