// SHA-1 (FIPS 180-1). The 80 rounds are written out over a rolling 16-word schedule.
#include "common/sha1.h"

#include <cstring>

namespace {

const uint8_t kPadding[64] = {0x80};

inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t load_be32(const uint8_t *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline void store_be32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

#define SHA1_W(i) \
  (w[(i) & 15] = rotl(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i) & 15], 1))
#define SHA1_F1(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define SHA1_F2(b, c, d) ((b) ^ (c) ^ (d))
#define SHA1_F3(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))
#define SHA1_R(f, k, a, b, c, d, e, x)          \
  e += rotl(a, 5) + f(b, c, d) + (x) + (k); \
  b = rotl(b, 30)
// Four rounds of five-way rotation; the schedule word comes from `wexpr(i)`.
#define SHA1_R0(a, b, c, d, e, i) SHA1_R(SHA1_F1, 0x5A827999u, a, b, c, d, e, w[i])
#define SHA1_R1(a, b, c, d, e, i) SHA1_R(SHA1_F1, 0x5A827999u, a, b, c, d, e, SHA1_W(i))
#define SHA1_R2(a, b, c, d, e, i) SHA1_R(SHA1_F2, 0x6ED9EBA1u, a, b, c, d, e, SHA1_W(i))
#define SHA1_R3(a, b, c, d, e, i) SHA1_R(SHA1_F3, 0x8F1BBCDCu, a, b, c, d, e, SHA1_W(i))
#define SHA1_R4(a, b, c, d, e, i) SHA1_R(SHA1_F2, 0xCA62C1D6u, a, b, c, d, e, SHA1_W(i))
#define SHA1_FIVE(R, i)        \
  R(a, b, c, d, e, (i));       \
  R(e, a, b, c, d, (i) + 1);   \
  R(d, e, a, b, c, (i) + 2);   \
  R(c, d, e, a, b, (i) + 3);   \
  R(b, c, d, e, a, (i) + 4)

// Transforms one 64-byte block into the state.
void sha1_handle(uint32_t state[5], const uint8_t block[64]) {
  uint32_t w[16];
  for (int i = 0; i < 16; i++) w[i] = load_be32(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];

  SHA1_FIVE(SHA1_R0, 0);
  SHA1_FIVE(SHA1_R0, 5);
  SHA1_FIVE(SHA1_R0, 10);
  SHA1_R0(a, b, c, d, e, 15);
  SHA1_R1(e, a, b, c, d, 16);
  SHA1_R1(d, e, a, b, c, 17);
  SHA1_R1(c, d, e, a, b, 18);
  SHA1_R1(b, c, d, e, a, 19);
  SHA1_FIVE(SHA1_R2, 20);
  SHA1_FIVE(SHA1_R2, 25);
  SHA1_FIVE(SHA1_R2, 30);
  SHA1_FIVE(SHA1_R2, 35);
  SHA1_FIVE(SHA1_R3, 40);
  SHA1_FIVE(SHA1_R3, 45);
  SHA1_FIVE(SHA1_R3, 50);
  SHA1_FIVE(SHA1_R3, 55);
  SHA1_FIVE(SHA1_R4, 60);
  SHA1_FIVE(SHA1_R4, 65);
  SHA1_FIVE(SHA1_R4, 70);
  SHA1_FIVE(SHA1_R4, 75);

  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

}  // namespace

int32_t sha1_initialize(SHA1_CTX *ctx) {
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xEFCDAB89;
  ctx->state[2] = 0x98BADCFE;
  ctx->state[3] = 0x10325476;
  ctx->state[4] = 0xC3D2E1F0;
  ctx->count[0] = ctx->count[1] = 0;
  memset(ctx->buffer, 0, sizeof(ctx->buffer));
  return QV_SUCCESS;
}

int32_t sha1_update(SHA1_CTX *ctx, const void *data, uint32_t length) {
  if (length == 0) return QV_SUCCESS;
  const uint8_t *in = static_cast<const uint8_t *>(data);
  uint32_t used = ctx->count[0] & 63;
  uint32_t low = ctx->count[0] + length;
  if (low < ctx->count[0]) ctx->count[1]++;
  ctx->count[0] = low;

  if (used != 0) {
    uint32_t fill = 64 - used;
    if (length < fill) {
      memcpy(ctx->buffer + used, in, length);
      return QV_SUCCESS;
    }
    memcpy(ctx->buffer + used, in, fill);
    sha1_handle(ctx->state, ctx->buffer);
    in += fill;
    length -= fill;
  }
  for (; length >= 64; in += 64, length -= 64) sha1_handle(ctx->state, in);
  if (length != 0) memcpy(ctx->buffer, in, length);
  return QV_SUCCESS;
}

int32_t sha1_finish(SHA1_CTX *ctx, uint8_t digest[SHA1_DIGEST_SIZE]) {
  // The length in bits, big-endian, from the 64-bit byte count.
  uint8_t bits[8];
  store_be32(bits, (ctx->count[1] << 3) | (ctx->count[0] >> 29));
  store_be32(bits + 4, ctx->count[0] << 3);
  uint32_t used = ctx->count[0] & 63;
  uint32_t pad = used < 56 ? 56 - used : 120 - used;
  sha1_update(ctx, kPadding, pad);
  sha1_update(ctx, bits, 8);
  for (int i = 0; i < 5; i++) store_be32(digest + 4 * i, ctx->state[i]);
  sha1_initialize(ctx);
  return QV_SUCCESS;
}
