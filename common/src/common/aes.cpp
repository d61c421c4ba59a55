// AES (FIPS-197), written after the standard's own description: a 4x4 byte state, the key
// schedule w, and the round steps SubBytes, ShiftRows, MixColumns and AddRoundKey with their
// inverses. State[r * 4 + c] holds row r, column c.
#include "common/aes.h"

#include <cstring>

#include "common/hardware_path.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// Both SubBytes and the key schedule read this table, so a changed entry alters the portable
// rounds and also the round keys that the hardware rounds load from w.
const uint8_t Sbox[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16};

// Must stay the exact inverse of Sbox, so that iSbox[Sbox[b]] is b for every byte. Only
// InvSubBytes reads it; the key schedule uses Sbox for decryption as well.
const uint8_t iSbox[256] = {
    0x52, 0x09, 0x6a, 0xd5, 0x30, 0x36, 0xa5, 0x38, 0xbf, 0x40, 0xa3, 0x9e, 0x81, 0xf3, 0xd7, 0xfb,
    0x7c, 0xe3, 0x39, 0x82, 0x9b, 0x2f, 0xff, 0x87, 0x34, 0x8e, 0x43, 0x44, 0xc4, 0xde, 0xe9, 0xcb,
    0x54, 0x7b, 0x94, 0x32, 0xa6, 0xc2, 0x23, 0x3d, 0xee, 0x4c, 0x95, 0x0b, 0x42, 0xfa, 0xc3, 0x4e,
    0x08, 0x2e, 0xa1, 0x66, 0x28, 0xd9, 0x24, 0xb2, 0x76, 0x5b, 0xa2, 0x49, 0x6d, 0x8b, 0xd1, 0x25,
    0x72, 0xf8, 0xf6, 0x64, 0x86, 0x68, 0x98, 0x16, 0xd4, 0xa4, 0x5c, 0xcc, 0x5d, 0x65, 0xb6, 0x92,
    0x6c, 0x70, 0x48, 0x50, 0xfd, 0xed, 0xb9, 0xda, 0x5e, 0x15, 0x46, 0x57, 0xa7, 0x8d, 0x9d, 0x84,
    0x90, 0xd8, 0xab, 0x00, 0x8c, 0xbc, 0xd3, 0x0a, 0xf7, 0xe4, 0x58, 0x05, 0xb8, 0xb3, 0x45, 0x06,
    0xd0, 0x2c, 0x1e, 0x8f, 0xca, 0x3f, 0x0f, 0x02, 0xc1, 0xaf, 0xbd, 0x03, 0x01, 0x13, 0x8a, 0x6b,
    0x3a, 0x91, 0x11, 0x41, 0x4f, 0x67, 0xdc, 0xea, 0x97, 0xf2, 0xcf, 0xce, 0xf0, 0xb4, 0xe6, 0x73,
    0x96, 0xac, 0x74, 0x22, 0xe7, 0xad, 0x35, 0x85, 0xe2, 0xf9, 0x37, 0xe8, 0x1c, 0x75, 0xdf, 0x6e,
    0x47, 0xf1, 0x1a, 0x71, 0x1d, 0x29, 0xc5, 0x89, 0x6f, 0xb7, 0x62, 0x0e, 0xaa, 0x18, 0xbe, 0x1b,
    0xfc, 0x56, 0x3e, 0x4b, 0xc6, 0xd2, 0x79, 0x20, 0x9a, 0xdb, 0xc0, 0xfe, 0x78, 0xcd, 0x5a, 0xf4,
    0x1f, 0xdd, 0xa8, 0x33, 0x88, 0x07, 0xc7, 0x31, 0xb1, 0x12, 0x10, 0x59, 0x27, 0x80, 0xec, 0x5f,
    0x60, 0x51, 0x7f, 0xa9, 0x19, 0xb5, 0x4a, 0x0d, 0x2d, 0xe5, 0x7a, 0x9f, 0x93, 0xc9, 0x9c, 0xef,
    0xa0, 0xe0, 0x3b, 0x4d, 0xae, 0x2a, 0xf5, 0xb0, 0xc8, 0xeb, 0xbb, 0x3c, 0x83, 0x53, 0x99, 0x61,
    0x17, 0x2b, 0x04, 0x7e, 0xba, 0x77, 0xd6, 0x26, 0xe1, 0x69, 0x14, 0x63, 0x55, 0x21, 0x0c, 0x7d};

// Round constants: Rcon[i] is the first byte of the i-th constant word (x^(i-1) in GF(2^8)).
const uint8_t Rcon[15] = {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40,
                          0x80, 0x1b, 0x36, 0x6c, 0xd8, 0xab, 0x4d};

// Products in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1.
inline uint8_t gfmultby02(uint8_t b) {
  // b >> 7 is 0 or 1, so the multiplication applies the reduction only when the shift pushes out a
  // top bit, without a branch. For 0x80 the shift gives 0x100, the xor 0x11b, and the cast keeps
  // 0x1b.
  return uint8_t((b << 1) ^ ((b >> 7) * 0x1b));
}
inline uint8_t gfmultby03(uint8_t b) {
  return uint8_t(gfmultby02(b) ^ b);
}
inline uint8_t gfmultby09(uint8_t b) {
  // Addition in this field is xor, so a product is put together from doublings: 9 = 8 + 1, three
  // doublings of b xored with b.
  return uint8_t(gfmultby02(gfmultby02(gfmultby02(b))) ^ b);
}
inline uint8_t gfmultby0b(uint8_t b) {
  // 0x0b = 8 + 2 + 1.
  return uint8_t(gfmultby02(gfmultby02(gfmultby02(b))) ^ gfmultby02(b) ^ b);
}
inline uint8_t gfmultby0d(uint8_t b) {
  // 0x0d = 8 + 4 + 1.
  return uint8_t(gfmultby02(gfmultby02(gfmultby02(b))) ^ gfmultby02(gfmultby02(b)) ^ b);
}
inline uint8_t gfmultby0e(uint8_t b) {
  // 0x0e = 8 + 4 + 2, so b itself is not added.
  return uint8_t(gfmultby02(gfmultby02(gfmultby02(b))) ^ gfmultby02(gfmultby02(b)) ^ gfmultby02(b));
}

// Nr is Nk + 6 in each accepted case. Any other length leaves Nr at 0, which usable() rejects
// later.
int32_t SetNbNkNr(AES_CTX *ctx, int32_t key_len) {
  ctx->Nb = 4;
  switch (key_len) {
    case 16:
      ctx->Nk = 4;
      ctx->Nr = 10;
      return QV_SUCCESS;
    case 24:
      ctx->Nk = 6;
      ctx->Nr = 12;
      return QV_SUCCESS;
    case 32:
      ctx->Nk = 8;
      ctx->Nr = 14;
      return QV_SUCCESS;
    default:
      ctx->Nk = 0;
      ctx->Nr = 0;
      return -1;
  }
}

// Rotates one byte to the left: 1 2 3 4 becomes 2 3 4 1.
inline void RotWord(uint8_t word[4]) {
  uint8_t t = word[0];
  word[0] = word[1];
  word[1] = word[2];
  word[2] = word[3];
  word[3] = t;
}

inline void SubWord(uint8_t word[4]) {
  for (int i = 0; i < 4; i++) word[i] = Sbox[word[i]];
}

// Expands the key into Nb * (Nr + 1) words of w, four bytes per word.
void KeyExpansion(AES_CTX *ctx) {
  const int nk = ctx->Nk;
  // 44, 52 or 60 words for 10, 12 or 14 rounds; 60 words of 4 bytes fill the 240 bytes of w
  // exactly.
  const int words = ctx->Nb * (ctx->Nr + 1);
  // The key itself forms the first Nk words, and each later word is derived from words already
  // written, so the loop has to run upwards.
  memcpy(ctx->w, ctx->key, size_t(4 * nk));
  for (int i = nk; i < words; i++) {
    uint8_t temp[4];
    memcpy(temp, ctx->w + 4 * (i - 1), 4);
    if (i % nk == 0) {
      RotWord(temp);
      SubWord(temp);
      // i / nk starts at 1, so Rcon[0] is never read. The highest index is 10, reached with 4-word
      // keys at i = 40.
      temp[0] ^= Rcon[i / nk];
    } else if (nk > 6 && i % nk == 4) {
      // Only 8-word keys get here, at i = 12, 20, 28 and so on: a substitution halfway between two
      // rotated words, with no rotation and no round constant.
      SubWord(temp);
    }
    for (int j = 0; j < 4; j++) ctx->w[4 * i + j] = uint8_t(ctx->w[4 * (i - nk) + j] ^ temp[j]);
  }
}

inline void AddRoundKey(AES_CTX *ctx, int round) {
  // A round key takes 16 bytes of w, stored column after column, while State is stored row after
  // row; hence the swapped indexes below. Xor undoes itself, so both directions share this
  // function.
  const uint8_t *rk = ctx->w + 16 * round;
  for (int c = 0; c < 4; c++) {
    for (int r = 0; r < 4; r++) ctx->State[r * 4 + c] ^= rk[4 * c + r];
  }
}

inline void SubBytes(AES_CTX *ctx) {
  for (int i = 0; i < 16; i++) ctx->State[i] = Sbox[ctx->State[i]];
}

inline void InvSubBytes(AES_CTX *ctx) {
  for (int i = 0; i < 16; i++) ctx->State[i] = iSbox[ctx->State[i]];
}

// Row r moves r places to the left.
inline void ShiftRows(AES_CTX *ctx) {
  // The rows are rebuilt from a copy, since moving bytes in place would overwrite some that are
  // still to be read. Row 0 does not move, so the loop starts at 1.
  uint8_t t[16];
  memcpy(t, ctx->State, 16);
  for (int r = 1; r < 4; r++) {
    for (int c = 0; c < 4; c++) ctx->State[r * 4 + c] = t[r * 4 + (c + r) % 4];
  }
}

inline void InvShiftRows(AES_CTX *ctx) {
  uint8_t t[16];
  memcpy(t, ctx->State, 16);
  for (int r = 1; r < 4; r++) {
    // The shifted index is now on the destination side, which undoes ShiftRows: in row 1, column 0
    // goes back to column 1.
    for (int c = 0; c < 4; c++) ctx->State[r * 4 + (c + r) % 4] = t[r * 4 + c];
  }
}

inline void MixColumns(AES_CTX *ctx) {
  uint8_t *s = ctx->State;
  for (int c = 0; c < 4; c++) {
    // All four bytes are saved first because each result depends on the whole old column. The
    // column db 13 53 45 becomes 8e 4d a1 bc.
    uint8_t a0 = s[c], a1 = s[4 + c], a2 = s[8 + c], a3 = s[12 + c];
    s[c] = uint8_t(gfmultby02(a0) ^ gfmultby03(a1) ^ a2 ^ a3);
    s[4 + c] = uint8_t(a0 ^ gfmultby02(a1) ^ gfmultby03(a2) ^ a3);
    s[8 + c] = uint8_t(a0 ^ a1 ^ gfmultby02(a2) ^ gfmultby03(a3));
    s[12 + c] = uint8_t(gfmultby03(a0) ^ a1 ^ a2 ^ gfmultby02(a3));
  }
}

// Multiplies by the inverse matrix, so 8e 4d a1 bc turns back into db 13 53 45.
inline void InvMixColumns(AES_CTX *ctx) {
  uint8_t *s = ctx->State;
  for (int c = 0; c < 4; c++) {
    uint8_t a0 = s[c], a1 = s[4 + c], a2 = s[8 + c], a3 = s[12 + c];
    s[c] = uint8_t(gfmultby0e(a0) ^ gfmultby0b(a1) ^ gfmultby0d(a2) ^ gfmultby09(a3));
    s[4 + c] = uint8_t(gfmultby09(a0) ^ gfmultby0e(a1) ^ gfmultby0b(a2) ^ gfmultby0d(a3));
    s[8 + c] = uint8_t(gfmultby0d(a0) ^ gfmultby09(a1) ^ gfmultby0e(a2) ^ gfmultby0b(a3));
    s[12 + c] = uint8_t(gfmultby0b(a0) ^ gfmultby0d(a1) ^ gfmultby09(a2) ^ gfmultby0e(a3));
  }
}

// Byte i of a block is row i mod 4, column i div 4.
inline void load_state(AES_CTX *ctx, const uint8_t *in) {
  // Input byte 4 is row 0, column 1 and lands in State[1]; byte 1 is row 1, column 0 and lands in
  // State[4].
  for (int i = 0; i < 16; i++) ctx->State[(i % 4) * 4 + i / 4] = in[i];
}

inline void store_state(const AES_CTX *ctx, uint8_t *out) {
  for (int i = 0; i < 16; i++) out[i] = ctx->State[(i % 4) * 4 + i / 4];
}

#if defined(__x86_64__)
// The same rounds with the x86 AES instructions. The schedule w holds each round key in block
// byte order, so it loads directly; decryption runs the equivalent inverse cipher, whose middle
// round keys are InvMixColumns of the encryption keys.
__attribute__((target("aes,sse2"))) void cipher_hardware(const AES_CTX *ctx, const uint8_t *in,
                                                         uint8_t *out) {
  // rk + round steps 16 bytes a round, the same offset AddRoundKey uses. The unaligned loads are
  // needed because w sits at offset 60 of the context.
  const __m128i *rk = reinterpret_cast<const __m128i *>(ctx->w);
  __m128i s =
      _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in)), _mm_loadu_si128(rk));
  // One instruction does a full round including the key xor. The last round has its own
  // instruction because it leaves out MixColumns.
  for (int round = 1; round < ctx->Nr; round++)
    s = _mm_aesenc_si128(s, _mm_loadu_si128(rk + round));
  s = _mm_aesenclast_si128(s, _mm_loadu_si128(rk + ctx->Nr));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out), s);
}

__attribute__((target("aes,sse2"))) void invcipher_hardware(const AES_CTX *ctx, const uint8_t *in,
                                                            uint8_t *out) {
  const __m128i *rk = reinterpret_cast<const __m128i *>(ctx->w);
  __m128i s = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in)),
                            _mm_loadu_si128(rk + ctx->Nr));
  for (int round = ctx->Nr - 1; round >= 1; round--) {
    // aesdec mixes the columns before it xors the key, the reverse of aes_invcipher's portable
    // loop. InvMixColumns is linear, so passing the key through it as well gives the same result.
    // The first and last keys are used as stored.
    s = _mm_aesdec_si128(s, _mm_aesimc_si128(_mm_loadu_si128(rk + round)));
  }
  s = _mm_aesdeclast_si128(s, _mm_loadu_si128(rk));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out), s);
}

// Both features named in the target attributes above must be present before those functions may
// run.
bool cpu_has_aes() {
  return __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse2");
}
#else
bool cpu_has_aes() {
  return false;
}
#endif

HardwarePath g_hardware(cpu_has_aes);

// Besides null pointers this turns away a context whose aes_init failed, since Nr is 0 then. The
// accepted round counts also keep every round key read inside w.
bool usable(const AES_CTX *ctx, const uint8_t *in, const uint8_t *out) {
  return ctx != nullptr && in != nullptr && out != nullptr && ctx->Nb == 4 &&
         (ctx->Nr == 10 || ctx->Nr == 12 || ctx->Nr == 14);
}

}  // namespace

int32_t aes_init(AES_CTX *ctx, int32_t key_len, const uint8_t *key) {
  if (ctx == nullptr) return -1;
  if (key == nullptr || SetNbNkNr(ctx, key_len) != QV_SUCCESS) {
    // Needed for a null key, where SetNbNkNr has not run and an earlier key's round count would
    // still stand.
    ctx->Nr = 0;
    return -1;
  }
  // Clears what a longer earlier key may have left: a 16-byte key fills only half of this array,
  // and its schedule only 176 bytes of w.
  memset(ctx->key, 0, sizeof(ctx->key));
  memcpy(ctx->key, key, size_t(key_len));
  memset(ctx->w, 0, sizeof(ctx->w));
  // Needs both the sizes and the copied key in place.
  KeyExpansion(ctx);
  return QV_SUCCESS;
}

int32_t aes_set_hardware(int32_t on) {
  return g_hardware.set(on);
}

int32_t aes_cipher(AES_CTX *ctx, const uint8_t *in, uint8_t *out) {
  if (!usable(ctx, in, out)) return -1;
#if defined(__x86_64__)
  // The hardware path only reads the context. The portable path below works in ctx->State, so
  // calls running at the same time need a context each.
  if (g_hardware.use()) {
    cipher_hardware(ctx, in, out);
    return QV_SUCCESS;
  }
#endif
  load_state(ctx, in);
  AddRoundKey(ctx, 0);
  for (int round = 1; round < ctx->Nr; round++) {
    SubBytes(ctx);
    ShiftRows(ctx);
    MixColumns(ctx);
    AddRoundKey(ctx, round);
  }
  // The final round has no MixColumns, matching aesenclast.
  SubBytes(ctx);
  ShiftRows(ctx);
  AddRoundKey(ctx, ctx->Nr);
  store_state(ctx, out);
  return QV_SUCCESS;
}

int32_t aes_invcipher(AES_CTX *ctx, const uint8_t *in, uint8_t *out) {
  if (!usable(ctx, in, out)) return -1;
#if defined(__x86_64__)
  if (g_hardware.use()) {
    invcipher_hardware(ctx, in, out);
    return QV_SUCCESS;
  }
#endif
  // The whole block is copied into State before out is written, which is why in and out may be the
  // same buffer.
  load_state(ctx, in);
  AddRoundKey(ctx, ctx->Nr);
  for (int round = ctx->Nr - 1; round >= 1; round--) {
    InvShiftRows(ctx);
    InvSubBytes(ctx);
    AddRoundKey(ctx, round);
    // Comes after AddRoundKey because the round keys are the untransformed encryption keys;
    // swapping the two steps would require transformed keys, as in invcipher_hardware.
    InvMixColumns(ctx);
  }
  InvShiftRows(ctx);
  InvSubBytes(ctx);
  AddRoundKey(ctx, 0);
  store_state(ctx, out);
  return QV_SUCCESS;
}
