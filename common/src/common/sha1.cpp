// SHA-1 (FIPS 180-1). The 80 rounds are written out over a rolling 16-word schedule.
#include "common/sha1.h"

#include <cstring>

#include "common/block_feed.h"
#include "common/hardware_path.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace {

// The end marker bit followed by zeros. 64 bytes are enough because sha1_finish takes at most 64,
// when 56 bytes are buffered (120 - 56).
const uint8_t kPadding[64] = {0x80};

// n must lie in 1 to 31: with 0 the right shift would be by 32, which is undefined for a 32-bit
// value. The rounds use 1, 5 and 30.
inline uint32_t rotl(uint32_t x, int n) {
  return (x << n) | (x >> (32 - n));
}

inline uint32_t load_be32(const uint8_t *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline void store_be32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// Word i is made from words i-3, i-8, i-14 and i-16, taken modulo 16. For i = 16 these are slots
// 13, 8, 2 and 0, and the result replaces slot 0. Because it overwrites, it must run once for each
// i, in increasing order.
#define SHA1_W(i) \
  (w[(i)&15] = rotl(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i)&15], 1))
// Bitwise choice: where b is 1 the result takes c, elsewhere d.
#define SHA1_F1(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define SHA1_F2(b, c, d) ((b) ^ (c) ^ (d))
// Bitwise majority of the three inputs.
#define SHA1_F3(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))
// Changes only e and b; the usual shift of all five variables is done by passing the names rotated
// one place in the next round. The argument x must be used just once here, since SHA1_W modifies
// the schedule.
#define SHA1_R(f, k, a, b, c, d, e, x)      \
  e += rotl(a, 5) + f(b, c, d) + (x) + (k); \
  b = rotl(b, 30)
// Four rounds of five-way rotation; the schedule word comes from `wexpr(i)`.
#define SHA1_R0(a, b, c, d, e, i) SHA1_R(SHA1_F1, 0x5A827999u, a, b, c, d, e, w[i])
#define SHA1_R1(a, b, c, d, e, i) SHA1_R(SHA1_F1, 0x5A827999u, a, b, c, d, e, SHA1_W(i))
#define SHA1_R2(a, b, c, d, e, i) SHA1_R(SHA1_F2, 0x6ED9EBA1u, a, b, c, d, e, SHA1_W(i))
#define SHA1_R3(a, b, c, d, e, i) SHA1_R(SHA1_F3, 0x8F1BBCDCu, a, b, c, d, e, SHA1_W(i))
#define SHA1_R4(a, b, c, d, e, i) SHA1_R(SHA1_F2, 0xCA62C1D6u, a, b, c, d, e, SHA1_W(i))
// After five rounds the names are back in their first places, so each use can start again from a,
// b, c, d, e.
#define SHA1_FIVE(R, i)      \
  R(a, b, c, d, e, (i));     \
  R(e, a, b, c, d, (i) + 1); \
  R(d, e, a, b, c, (i) + 2); \
  R(c, d, e, a, b, (i) + 3); \
  R(b, c, d, e, a, (i) + 4)

// Transforms one 64-byte block into the state.
void sha1_handle(uint32_t state[5], const uint8_t *block) {
  uint32_t w[16];
  for (int i = 0; i < 16; i++) w[i] = load_be32(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];

  SHA1_FIVE(SHA1_R0, 0);
  SHA1_FIVE(SHA1_R0, 5);
  SHA1_FIVE(SHA1_R0, 10);
  // This group is written out because it straddles two sources: round 15 still reads a block word,
  // while 16 to 19 need computed ones.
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

  // Adding to the previous state chains the blocks. The names line up because 80 rounds are a
  // multiple of five.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

#if defined(__x86_64__)
// The same transform with the x86 SHA extensions. Lanes hold the words with A (and E) in the
// highest lane; each step runs four rounds and advances the message schedule one group.
#define SHA1_NI_STEP(E_USE, E_SAVE, MSG, f) \
  E_USE = _mm_sha1nexte_epu32(E_USE, MSG);  \
  E_SAVE = abcd;                            \
  abcd = _mm_sha1rnds4_epu32(abcd, E_USE, f)

// The target attribute lets this one function use the extensions whatever the rest of the build
// allows, so it may run only after cpu_has_sha has said yes. The state stays in registers from
// block to block.
__attribute__((target("sha,sse4.1"))) void sha1_blocks_hardware(uint32_t state[5],
                                                                const uint8_t *data,
                                                                size_t blocks) {
  // Reverses all 16 bytes, which both decodes the big-endian words and puts the first word in the
  // highest lane.
  const __m128i swap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(state)), 0x1B);
  __m128i e0 = _mm_set_epi32(int(state[4]), 0, 0, 0);
  for (; blocks > 0; blocks--, data += 64) {
    const __m128i abcd_save = abcd, e_save = e0;
    const __m128i *p = reinterpret_cast<const __m128i *>(data);
    __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128(p), swap);
    __m128i m1 = _mm_shuffle_epi8(_mm_loadu_si128(p + 1), swap);
    __m128i m2 = _mm_shuffle_epi8(_mm_loadu_si128(p + 2), swap);
    __m128i m3 = _mm_shuffle_epi8(_mm_loadu_si128(p + 3), swap);
    __m128i e1;

    // Rounds 0-15: the block's own words.
    e0 = _mm_add_epi32(e0, m0);
    // Kept from before the four rounds: the next group's E is this A rotated by 30, which
    // sha1nexte derives. Only the first group adds E directly.
    e1 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
    SHA1_NI_STEP(e1, e0, m1, 0);
    // A schedule group is built in three stages, msg1, xor and msg2, spread over the following
    // steps. m0 gets its last stage just before round 16 needs it.
    m0 = _mm_sha1msg1_epu32(m0, m1);
    SHA1_NI_STEP(e0, e1, m2, 0);
    m1 = _mm_sha1msg1_epu32(m1, m2);
    m0 = _mm_xor_si128(m0, m2);
    SHA1_NI_STEP(e1, e0, m3, 0);
    m0 = _mm_sha1msg2_epu32(m0, m3);
    m2 = _mm_sha1msg1_epu32(m2, m3);
    m1 = _mm_xor_si128(m1, m3);
    // Rounds 16-67: group k uses m[k % 4] and prepares groups k + 1 to k + 3.
#define SHA1_NI_GROUP(E_USE, E_SAVE, CUR, NEXT, NEXT2, NEXT3, f) \
  SHA1_NI_STEP(E_USE, E_SAVE, CUR, f);                           \
  NEXT = _mm_sha1msg2_epu32(NEXT, CUR);                          \
  NEXT3 = _mm_sha1msg1_epu32(NEXT3, CUR);                        \
  NEXT2 = _mm_xor_si128(NEXT2, CUR)
    // The last argument selects the round function and constant and changes every 20 rounds: 0 up
    // to round 19, 1 from 20, 2 from 40, 3 from 60.
    SHA1_NI_GROUP(e0, e1, m0, m1, m2, m3, 0);
    SHA1_NI_GROUP(e1, e0, m1, m2, m3, m0, 1);
    SHA1_NI_GROUP(e0, e1, m2, m3, m0, m1, 1);
    SHA1_NI_GROUP(e1, e0, m3, m0, m1, m2, 1);
    SHA1_NI_GROUP(e0, e1, m0, m1, m2, m3, 1);
    SHA1_NI_GROUP(e1, e0, m1, m2, m3, m0, 1);
    SHA1_NI_GROUP(e0, e1, m2, m3, m0, m1, 2);
    SHA1_NI_GROUP(e1, e0, m3, m0, m1, m2, 2);
    SHA1_NI_GROUP(e0, e1, m0, m1, m2, m3, 2);
    SHA1_NI_GROUP(e1, e0, m1, m2, m3, m0, 2);
    SHA1_NI_GROUP(e0, e1, m2, m3, m0, m1, 2);
    SHA1_NI_GROUP(e1, e0, m3, m0, m1, m2, 3);
    SHA1_NI_GROUP(e0, e1, m0, m1, m2, m3, 3);
#undef SHA1_NI_GROUP
    // Rounds 68-79: the last groups need no further schedule.
    SHA1_NI_STEP(e1, e0, m1, 3);
    m2 = _mm_sha1msg2_epu32(m2, m1);
    m3 = _mm_xor_si128(m3, m1);
    SHA1_NI_STEP(e0, e1, m2, 3);
    m3 = _mm_sha1msg2_epu32(m3, m2);
    SHA1_NI_STEP(e1, e0, m3, 3);

    // e0 holds the state from before the last four rounds, so this yields the final E and adds the
    // block's starting E in one instruction.
    e0 = _mm_sha1nexte_epu32(e0, e_save);
    abcd = _mm_add_epi32(abcd, abcd_save);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i *>(state), _mm_shuffle_epi32(abcd, 0x1B));
  state[4] = uint32_t(_mm_extract_epi32(e0, 3));
}
#undef SHA1_NI_STEP

// Asked through CPUID: not every compiler's __builtin_cpu_supports knows "sha".
bool cpu_has_sha() {
  unsigned a, b, c, d;
  // The SHA path also needs SSE4.1, so both features are required. A CPUID leaf the processor
  // lacks counts as no support.
  if (!__get_cpuid(1, &a, &b, &c, &d) || (c & bit_SSE4_1) == 0) return false;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return (b & bit_SHA) != 0;
}
#else
bool cpu_has_sha() {
  return false;
}
#endif

HardwarePath g_hardware(cpu_has_sha);

// Both paths give the same state and accept unaligned data; zero blocks leave the state unchanged.
void sha1_blocks(uint32_t state[5], const uint8_t *data, size_t blocks) {
#if defined(__x86_64__)
  if (g_hardware.use()) {
    sha1_blocks_hardware(state, data, blocks);
    return;
  }
#endif
  for (; blocks > 0; blocks--, data += 64) sha1_handle(state, data);
}

}  // namespace

int32_t sha1_set_hardware(int32_t on) {
  return g_hardware.set(on);
}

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
  // Returns before data is looked at, so a null pointer is fine with length 0.
  if (length == 0) return QV_SUCCESS;
  const uint8_t *in = static_cast<const uint8_t *>(data);
  // Bytes waiting in the buffer, taken from the count before this call's length is added.
  uint32_t used = ctx->count[0] & 63;
  uint32_t low = ctx->count[0] + length;
  // A sum smaller than the old value means the low word wrapped: 0xFFFFFFF0 + 0x20 gives 0x10, and
  // the carry goes to the high word.
  if (low < ctx->count[0]) ctx->count[1]++;
  ctx->count[0] = low;

  feed_64_byte_blocks(ctx->buffer, used, in, length, [ctx](const uint8_t *blocks, uint32_t count) {
    sha1_blocks(ctx->state, blocks, count);
  });
  return QV_SUCCESS;
}

int32_t sha1_finish(SHA1_CTX *ctx, uint8_t digest[SHA1_DIGEST_SIZE]) {
  // The length in bits, big-endian, from the 64-bit byte count.
  uint8_t bits[8];
  // Bytes times 8 across two words: the low word's top three bits move into the high one. This
  // must come before the padding, because sha1_update counts those bytes too.
  store_be32(bits, (ctx->count[1] << 3) | (ctx->count[0] >> 29));
  store_be32(bits + 4, ctx->count[0] << 3);
  uint32_t used = ctx->count[0] & 63;
  // Fills up to byte 56 of a block, leaving 8 for the length. With 3 bytes used the pad is 53;
  // with 60 used the length no longer fits, so a pad of 60 runs into a second block.
  uint32_t pad = used < 56 ? 56 - used : 120 - used;
  sha1_update(ctx, kPadding, pad);
  sha1_update(ctx, bits, 8);
  for (int i = 0; i < 5; i++) store_be32(digest + 4 * i, ctx->state[i]);
  // Drops the buffered message bytes and leaves the context ready for a new message.
  sha1_initialize(ctx);
  return QV_SUCCESS;
}
