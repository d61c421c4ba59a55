// MD5 (RFC 1321). The round steps are written out so the compiler keeps the state in registers.
#include "common/md5.h"

#include <cstring>

#include "common/block_feed.h"

namespace {

// The initialiser sets the first byte and zeroes the rest. md5_finish takes between 1 and 64 bytes
// from here, so the array must not shrink.
const uint8_t kPadding[64] = {0x80};

// Reads 16 little-endian words from one block.
inline void md5_decode(uint32_t *out, const uint8_t *in) {
  for (int i = 0; i < 16; i++) {
    // Assembling bytes by shifts gives the same word on any host byte order and needs no alignment
    // of the input: bytes 01 02 03 04 become 0x04030201. The casts come before the shifts so that
    // a high byte shifted by 24 cannot overflow a signed int.
    out[i] = uint32_t(in[4 * i]) | uint32_t(in[4 * i + 1]) << 8 | uint32_t(in[4 * i + 2]) << 16 |
             uint32_t(in[4 * i + 3]) << 24;
  }
}

// Writes count words little-endian.
inline void md5_encode(uint8_t *out, const uint32_t *in, int count) {
  // The output needs room for 4 * count bytes: 8 for the message length, 16 for the digest.
  for (int i = 0; i < count; i++) {
    out[4 * i] = uint8_t(in[i]);
    out[4 * i + 1] = uint8_t(in[i] >> 8);
    out[4 * i + 2] = uint8_t(in[i] >> 16);
    out[4 * i + 3] = uint8_t(in[i] >> 24);
  }
}

// n must lie in 1 to 31, because a shift by 32 is undefined; the steps below use 4 to 23.
inline uint32_t rotl(uint32_t x, int n) {
  return (x << n) | (x >> (32 - n));
}

// A bitwise choice: where a bit of x is set the result takes y's bit, otherwise z's. MD5_G chooses
// the same way with z as the selector.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// Expands to two statements and evaluates a more than once, so use it only as a full statement
// inside braces and with plain variables. Sums wrap modulo 2^32, as the algorithm requires.
#define MD5_STEP(f, a, b, c, d, x, s, t) \
  a += f(b, c, d) + (x) + uint32_t(t);   \
  a = rotl(a, s) + b

// Transforms one 64-byte block into the state.
void md5_handle(uint32_t state[4], const uint8_t block[64]) {
  uint32_t x[16];
  md5_decode(x, block);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

  // Each step overwrites only its first argument, so the names rotate instead of the values, and
  // every fourth step starts again at a. Each step reads the previous one's result, so none can be
  // reordered.
  MD5_STEP(MD5_F, a, b, c, d, x[0], 7, 0xd76aa478);
  MD5_STEP(MD5_F, d, a, b, c, x[1], 12, 0xe8c7b756);
  MD5_STEP(MD5_F, c, d, a, b, x[2], 17, 0x242070db);
  MD5_STEP(MD5_F, b, c, d, a, x[3], 22, 0xc1bdceee);
  MD5_STEP(MD5_F, a, b, c, d, x[4], 7, 0xf57c0faf);
  MD5_STEP(MD5_F, d, a, b, c, x[5], 12, 0x4787c62a);
  MD5_STEP(MD5_F, c, d, a, b, x[6], 17, 0xa8304613);
  MD5_STEP(MD5_F, b, c, d, a, x[7], 22, 0xfd469501);
  MD5_STEP(MD5_F, a, b, c, d, x[8], 7, 0x698098d8);
  MD5_STEP(MD5_F, d, a, b, c, x[9], 12, 0x8b44f7af);
  MD5_STEP(MD5_F, c, d, a, b, x[10], 17, 0xffff5bb1);
  MD5_STEP(MD5_F, b, c, d, a, x[11], 22, 0x895cd7be);
  MD5_STEP(MD5_F, a, b, c, d, x[12], 7, 0x6b901122);
  MD5_STEP(MD5_F, d, a, b, c, x[13], 12, 0xfd987193);
  MD5_STEP(MD5_F, c, d, a, b, x[14], 17, 0xa679438e);
  MD5_STEP(MD5_F, b, c, d, a, x[15], 22, 0x49b40821);

  // This round takes word (5i + 1) mod 16 at step i: 1, 6, 11, 0 and so on.
  MD5_STEP(MD5_G, a, b, c, d, x[1], 5, 0xf61e2562);
  MD5_STEP(MD5_G, d, a, b, c, x[6], 9, 0xc040b340);
  MD5_STEP(MD5_G, c, d, a, b, x[11], 14, 0x265e5a51);
  MD5_STEP(MD5_G, b, c, d, a, x[0], 20, 0xe9b6c7aa);
  MD5_STEP(MD5_G, a, b, c, d, x[5], 5, 0xd62f105d);
  MD5_STEP(MD5_G, d, a, b, c, x[10], 9, 0x02441453);
  MD5_STEP(MD5_G, c, d, a, b, x[15], 14, 0xd8a1e681);
  MD5_STEP(MD5_G, b, c, d, a, x[4], 20, 0xe7d3fbc8);
  MD5_STEP(MD5_G, a, b, c, d, x[9], 5, 0x21e1cde6);
  MD5_STEP(MD5_G, d, a, b, c, x[14], 9, 0xc33707d6);
  MD5_STEP(MD5_G, c, d, a, b, x[3], 14, 0xf4d50d87);
  MD5_STEP(MD5_G, b, c, d, a, x[8], 20, 0x455a14ed);
  MD5_STEP(MD5_G, a, b, c, d, x[13], 5, 0xa9e3e905);
  MD5_STEP(MD5_G, d, a, b, c, x[2], 9, 0xfcefa3f8);
  MD5_STEP(MD5_G, c, d, a, b, x[7], 14, 0x676f02d9);
  MD5_STEP(MD5_G, b, c, d, a, x[12], 20, 0x8d2a4c8a);

  // Here the word is (3i + 5) mod 16: 5, 8, 11, 14, 1.
  MD5_STEP(MD5_H, a, b, c, d, x[5], 4, 0xfffa3942);
  MD5_STEP(MD5_H, d, a, b, c, x[8], 11, 0x8771f681);
  MD5_STEP(MD5_H, c, d, a, b, x[11], 16, 0x6d9d6122);
  MD5_STEP(MD5_H, b, c, d, a, x[14], 23, 0xfde5380c);
  MD5_STEP(MD5_H, a, b, c, d, x[1], 4, 0xa4beea44);
  MD5_STEP(MD5_H, d, a, b, c, x[4], 11, 0x4bdecfa9);
  MD5_STEP(MD5_H, c, d, a, b, x[7], 16, 0xf6bb4b60);
  MD5_STEP(MD5_H, b, c, d, a, x[10], 23, 0xbebfbc70);
  MD5_STEP(MD5_H, a, b, c, d, x[13], 4, 0x289b7ec6);
  MD5_STEP(MD5_H, d, a, b, c, x[0], 11, 0xeaa127fa);
  MD5_STEP(MD5_H, c, d, a, b, x[3], 16, 0xd4ef3085);
  MD5_STEP(MD5_H, b, c, d, a, x[6], 23, 0x04881d05);
  MD5_STEP(MD5_H, a, b, c, d, x[9], 4, 0xd9d4d039);
  MD5_STEP(MD5_H, d, a, b, c, x[12], 11, 0xe6db99e5);
  MD5_STEP(MD5_H, c, d, a, b, x[15], 16, 0x1fa27cf8);
  MD5_STEP(MD5_H, b, c, d, a, x[2], 23, 0xc4ac5665);

  // Here the word is 7i mod 16: 0, 7, 14, 5.
  MD5_STEP(MD5_I, a, b, c, d, x[0], 6, 0xf4292244);
  MD5_STEP(MD5_I, d, a, b, c, x[7], 10, 0x432aff97);
  MD5_STEP(MD5_I, c, d, a, b, x[14], 15, 0xab9423a7);
  MD5_STEP(MD5_I, b, c, d, a, x[5], 21, 0xfc93a039);
  MD5_STEP(MD5_I, a, b, c, d, x[12], 6, 0x655b59c3);
  MD5_STEP(MD5_I, d, a, b, c, x[3], 10, 0x8f0ccc92);
  MD5_STEP(MD5_I, c, d, a, b, x[10], 15, 0xffeff47d);
  MD5_STEP(MD5_I, b, c, d, a, x[1], 21, 0x85845dd1);
  MD5_STEP(MD5_I, a, b, c, d, x[8], 6, 0x6fa87e4f);
  MD5_STEP(MD5_I, d, a, b, c, x[15], 10, 0xfe2ce6e0);
  MD5_STEP(MD5_I, c, d, a, b, x[6], 15, 0xa3014314);
  MD5_STEP(MD5_I, b, c, d, a, x[13], 21, 0x4e0811a1);
  MD5_STEP(MD5_I, a, b, c, d, x[4], 6, 0xf7537e82);
  MD5_STEP(MD5_I, d, a, b, c, x[11], 10, 0xbd3af235);
  MD5_STEP(MD5_I, c, d, a, b, x[2], 15, 0x2ad7d2bb);
  MD5_STEP(MD5_I, b, c, d, a, x[9], 21, 0xeb86d391);

  // Adding to the old state, rather than replacing it, chains this block to those before it.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

}  // namespace

int32_t md5_initialize(MD5_CTX *ctx) {
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xEFCDAB89;
  ctx->state[2] = 0x98BADCFE;
  ctx->state[3] = 0x10325476;
  ctx->count[0] = ctx->count[1] = 0;
  memset(ctx->buffer, 0, sizeof(ctx->buffer));
  return QV_SUCCESS;
}

int32_t md5_update(MD5_CTX *ctx, const void *data, uint32_t length) {
  // Returns before data is touched, so a null pointer is fine with a zero length.
  if (length == 0) return QV_SUCCESS;
  const uint8_t *in = static_cast<const uint8_t *>(data);
  // Bytes already waiting in the buffer, taken from the bit count before it is advanced: 800 bits
  // are 100 bytes, so 36 are waiting.
  uint32_t used = (ctx->count[0] >> 3) & 63;
  uint32_t low = ctx->count[0] + (length << 3);
  // A sum smaller than the old low word has wrapped: 0xFFFFFFF8 plus 8 bits gives 0 and carries
  // one.
  if (low < ctx->count[0]) ctx->count[1]++;
  ctx->count[0] = low;
  // Restores the three bits that length << 3 drops: a length of 0x20000000 adds 0 to the low word
  // and 1 here.
  ctx->count[1] += length >> 29;

  feed_64_byte_blocks(ctx->buffer, used, in, length, [ctx](const uint8_t *block, uint32_t count) {
    for (; count != 0; --count, block += 64) md5_handle(ctx->state, block);
  });
  return QV_SUCCESS;
}

int32_t md5_finish(MD5_CTX *ctx, uint8_t digest[MD5_DIGEST_SIZE]) {
  uint8_t bits[8];
  // The length is saved first because the padding update below advances the count too.
  md5_encode(bits, ctx->count, 2);
  uint32_t used = (ctx->count[0] >> 3) & 63;
  // Pads to 56 bytes modulo 64, leaving 8 for the length. With 3 bytes used, 53 are added; with 60
  // used, there is no room left, so 60 are added and the message ends one block later.
  uint32_t pad = used < 56 ? 56 - used : 120 - used;
  md5_update(ctx, kPadding, pad);
  md5_update(ctx, bits, 8);
  // The length has just completed the final block, so the state now covers the whole message; it
  // must be written out before the reset below.
  md5_encode(digest, ctx->state, 4);
  md5_initialize(ctx);
  return QV_SUCCESS;
}
