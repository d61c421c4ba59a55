// SHA-1 message digest (FIPS 180-1) over a caller-owned context.
//
// Plain functions: no allocation, no lock; any thread may use its own context. Content ids and
// block checks rest on this digest.
#pragma once
#include "common/qv_define.h"

#define SHA1_DIGEST_SIZE 20

struct SHA1_CTX {
  uint32_t state[5];
  uint32_t count[2];  // message length in bytes, low word first
  uint8_t buffer[64];
};

// Loads the initial state and clears the count and the buffer. Returns 0.
int32_t sha1_initialize(SHA1_CTX *ctx);
// Adds length bytes (a length of 0 does nothing). Returns 0.
int32_t sha1_update(SHA1_CTX *ctx, const void *data, uint32_t length);
// Pads, writes the 20-byte digest and re-initialises the context for a new message. Returns 0.
int32_t sha1_finish(SHA1_CTX *ctx, uint8_t digest[SHA1_DIGEST_SIZE]);

// Chooses the transform: 1 uses the processor's SHA extensions when it has them (the default),
// 0 the portable code. Returns 1 when the extensions are in use. For tests and benchmarks; call
// it while no other thread is hashing.
int32_t sha1_set_hardware(int32_t on);
