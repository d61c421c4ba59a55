// AES block cipher (FIPS-197) with 128, 192 or 256-bit keys, one 16-byte block at a time.
//
// Plain functions over a caller-owned context: no allocation, no lock. Chaining and padding
// belong to the callers.
#pragma once
#include "common/qv_define.h"

#define AES_BLOCK_SIZE 16

struct AES_CTX {
  int32_t Nb;  // block size in 32-bit words, always 4
  int32_t Nk;  // key length in words: 4, 6 or 8
  int32_t Nr;  // rounds: 10, 12 or 14
  uint8_t State[16];
  uint8_t key[32];
  uint8_t w[240];  // expanded key schedule, up to 15 round keys
};

// Sets the sizes for a key of 16, 24 or 32 bytes and expands the key. -1 for a null context or
// key or any other key length (the context is then unusable).
int32_t aes_init(AES_CTX *ctx, int32_t key_len, const uint8_t *key);
// Encrypts / decrypts one 16-byte block; in and out may be the same buffer. -1 for null
// arguments, else 0.
int32_t aes_cipher(AES_CTX *ctx, const uint8_t *in, uint8_t *out);
int32_t aes_invcipher(AES_CTX *ctx, const uint8_t *in, uint8_t *out);

// Chooses the implementation: 1 uses the processor's AES instructions when it has them (the
// default), 0 the portable code. Returns 1 when the instructions are in use. For tests and
// benchmarks; call it while no other thread is ciphering.
int32_t aes_set_hardware(int32_t on);
