/*
 * Combines 4-byte source pixels into destination pixels in place, through a set of exported
 * functions that each fix an operation and an alpha treatment. Each call reaches a blend_rows
 * instance, which steps through both pictures by their pitches and handles one row at a time. With
 * SSE2, blend_4 takes groups of four pixels and blend_pixel takes what is left; otherwise
 * blend_pixel does the whole row. blend_reference walks the rows with blend_pixel alone. The
 * formulas exist in both functions, so a change to one must be matched in the other, or pixels at
 * a row's end would differ from their neighbours.
 */
#include "graphic/bitmap/blend_kernels.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
// Left undefined without SSE2; the #if below then reads it as 0 and takes the scalar blend_row.
#define QV_BLEND_SSE2 1
#endif

namespace {

// q(v) = min(255, floor((v + 128) / 256)): every weighted sum is divided by 256, rounding halves
// up. Nothing divides by 255, so an opaque source over black in source-alpha mode gives 253.
inline uint8_t q(uint32_t v) {
  // q(127) is 0 and q(128) is 1. The clamp first matters at v = 65408, where the quotient reaches
  // 256; the sums formed here with alpha 0 to 255 stay below that.
  uint32_t r = (v + 128) >> 8;
  return static_cast<uint8_t>(r > 255 ? 255 : r);
}

// One pixel of each operation. Bytes 0 to 2 are B, G, R; byte 3 is alpha, written only when
// WithAlpha.
template <blend_op Op, bool WithAlpha>
inline void blend_pixel(uint8_t *d, const uint8_t *s, uint32_t alpha) {
  // Limiting the loops to three bytes is what keeps the destination's alpha untouched; the
  // source-alpha branch instead handles byte 3 separately.
  constexpr int bytes = WithAlpha ? 4 : 3;
  if constexpr (Op == BLEND_OP_COPY) {
    for (int i = 0; i < bytes; ++i) d[i] = s[i];
  } else if constexpr (Op == BLEND_OP_AND) {
    for (int i = 0; i < bytes; ++i) d[i] &= s[i];
  } else if constexpr (Op == BLEND_OP_ERASE) {
    for (int i = 0; i < bytes; ++i) d[i] &= static_cast<uint8_t>(~s[i]);
  } else if constexpr (Op == BLEND_OP_INVERT) {
    for (int i = 0; i < bytes; ++i) d[i] ^= s[i];
  } else if constexpr (Op == BLEND_OP_PAINT) {
    for (int i = 0; i < bytes; ++i) d[i] |= s[i];
  } else if constexpr (Op == BLEND_OP_CONST_ALPHA) {
    // alpha must not exceed 255, or this unsigned subtraction wraps. With alpha 128, s 200 and d
    // 100 the sum is 25600 + 12700 = 38300, stored as 150. The weights add up to 255 while q
    // divides by 256, so 255 over 255 gives 254.
    uint32_t inv = 255 - alpha;
    for (int i = 0; i < bytes; ++i) d[i] = q(s[i] * alpha + d[i] * inv);
  } else {
    // The product is kept unrounded for the alpha byte, while the colours use its rounded form a.
    // Source alpha 128 with alpha 255 gives weighted 32640 and a 128, so the destination weighs
    // 127.
    uint32_t weighted = s[3] * alpha;
    uint32_t a = q(weighted);
    uint32_t inv = 255 - a;
    for (int i = 0; i < 3; ++i) d[i] = q(s[i] * a + d[i] * inv);
    // The source term is sA*alpha, not sA*a, so opacity is not applied twice. Continuing the
    // numbers above, a destination alpha of 255 gives 32640 + 32385 = 65025, stored as 254.
    if constexpr (WithAlpha) d[3] = q(weighted + d[3] * inv);
  }
}

// A width of zero or less does nothing, so the vector loop can call this even when no pixels
// remain.
template <blend_op Op, bool WithAlpha>
void blend_row_scalar(uint8_t *d, const uint8_t *s, int32_t width, uint32_t alpha) {
  for (int32_t x = 0; x < width; ++x) blend_pixel<Op, WithAlpha>(d + 4 * x, s + 4 * x, alpha);
}

#if QV_BLEND_SSE2

// Four pixels at a time in 16-bit lanes. Every weighted sum plus 128 stays below 65536 (the
// colour weights add up to 255, and the source-alpha sum of the alpha byte is at most
// 256a + 127 + 255(255 - a) + 128), so the logical shift by 8 is exactly q and never needs
// saturating.
// FullAlpha: alpha is 255, so a = q(sA*255) = sA - (sA > 128) and sA*255 = (sA << 8) - sA need
// no product.
template <blend_op Op, bool WithAlpha, bool FullAlpha>
inline __m128i blend_4(__m128i d, __m128i s, __m128i va) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i half = _mm_set1_epi16(128);
  __m128i r;
  if constexpr (Op == BLEND_OP_COPY) {
    r = s;
  } else if constexpr (Op == BLEND_OP_AND) {
    r = _mm_and_si128(d, s);
  } else if constexpr (Op == BLEND_OP_ERASE) {
    // The intrinsic inverts its first operand, so s must come first; swapped, it would give s AND
    // NOT d.
    r = _mm_andnot_si128(s, d);
  } else if constexpr (Op == BLEND_OP_INVERT) {
    r = _mm_xor_si128(d, s);
  } else if constexpr (Op == BLEND_OP_PAINT) {
    r = _mm_or_si128(d, s);
  } else if constexpr (Op == BLEND_OP_CONST_ALPHA) {
    // As below: alpha*(s - d) + 255*d + 128, exact modulo 2^16.
    auto half_blend = [&](__m128i s16, __m128i d16) {
      // 255*d is formed as 256*d - d, with the rounding 128 added once here.
      __m128i base = _mm_add_epi16(_mm_sub_epi16(_mm_slli_epi16(d16, 8), d16), half);
      // A source darker than the destination makes the product negative, and the wrap cancels it:
      // s 0, d 255, alpha 255 gives 511 + 65153 = 65664, which is 128 modulo 65536 and shifts to
      // 0.
      __m128i sum = _mm_add_epi16(_mm_mullo_epi16(_mm_sub_epi16(s16, d16), va), base);
      return _mm_srli_epi16(sum, 8);
    };
    // Bytes are widened to 16 bits by interleaving with zero, two pixels in each half. Packing low
    // before high restores the pixel order, and the lanes are at most 255, so the pack changes no
    // value.
    r = _mm_packus_epi16(half_blend(_mm_unpacklo_epi8(s, zero), _mm_unpacklo_epi8(d, zero)),
                         half_blend(_mm_unpackhi_epi8(s, zero), _mm_unpackhi_epi8(d, zero)));
  } else {
    // s*a + d*(255 - a) + 128 is computed as a*(s - d) + 255*d + 128 in 16-bit lanes modulo
    // 2^16: the true value lies in 0..65535, so the wrapped sum is exact and one product
    // suffices. The alpha lane (with WithAlpha) needs sA*alpha + dA*(255 - a) instead, that is
    // sA*alpha - a*dA + 255*dA + 128.
    const __m128i alpha_lanes = _mm_set_epi16(-1, 0, 0, 0, -1, 0, 0, 0);
    auto half_blend = [&](__m128i s16, __m128i d16) {
      // Lane 3 of each half holds a pixel's alpha; 0xFF selects it for all four lanes, so every
      // channel is multiplied by its own pixel's alpha.
      __m128i sa = _mm_shufflehi_epi16(_mm_shufflelo_epi16(s16, 0xFF), 0xFF);
      __m128i weighted, a;
      if constexpr (FullAlpha) {
        weighted = _mm_sub_epi16(_mm_slli_epi16(sa, 8), sa);
        // The comparison yields -1 where true, so adding it subtracts one: 128 stays 128, 129
        // becomes 128 and 255 becomes 254.
        a = _mm_add_epi16(sa, _mm_cmpgt_epi16(sa, half));
      } else {
        weighted = _mm_mullo_epi16(sa, va);
        // The sum can exceed 32767, so the shift must be logical; an arithmetic one would treat it
        // as negative.
        a = _mm_srli_epi16(_mm_add_epi16(weighted, half), 8);
      }
      __m128i base = _mm_add_epi16(_mm_sub_epi16(_mm_slli_epi16(d16, 8), d16), half);
      __m128i diff = _mm_sub_epi16(s16, d16);
      if constexpr (WithAlpha) {
        // Alpha lane: -dA times a, plus sA*alpha added below.
        diff = _mm_or_si128(_mm_andnot_si128(alpha_lanes, diff),
                            _mm_and_si128(alpha_lanes, _mm_sub_epi16(zero, d16)));
        // This may wrap, and the negative product below brings it back. With sA, dA and alpha all
        // 255, 65153 + 65025 - 254*255 = 65408, which shifts to 255.
        base = _mm_add_epi16(base, _mm_and_si128(alpha_lanes, weighted));
      }
      return _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(diff, a), base), 8);
    };
    r = _mm_packus_epi16(half_blend(_mm_unpacklo_epi8(s, zero), _mm_unpacklo_epi8(d, zero)),
                         half_blend(_mm_unpackhi_epi8(s, zero), _mm_unpackhi_epi8(d, zero)));
  }
  if constexpr (!WithAlpha) {
    // Byte 3 of a pixel is the top byte of its 32-bit lane on little-endian x86. Whatever the
    // operation computed there is replaced by the destination's own alpha.
    const __m128i alpha_bytes = _mm_set1_epi32(static_cast<int32_t>(0xFF000000u));
    r = _mm_or_si128(_mm_andnot_si128(alpha_bytes, r), _mm_and_si128(alpha_bytes, d));
  }
  return r;
}

template <blend_op Op, bool WithAlpha, bool FullAlpha>
void blend_row_sse2(uint8_t *d, const uint8_t *s, int32_t width, uint32_t alpha) {
  const __m128i va = _mm_set1_epi16(static_cast<int16_t>(alpha));
  int32_t x = 0;
  // A width of 15 runs as 8 here, 4 in the next loop and 3 in the scalar call. Testing the whole
  // group against width keeps loads and stores inside the row.
  for (; x + 8 <= width; x += 8) {
    __m128i d0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(d + 4 * x));
    __m128i d1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(d + 4 * x + 16));
    __m128i s0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 4 * x));
    __m128i s1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 4 * x + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d + 4 * x),
                     blend_4<Op, WithAlpha, FullAlpha>(d0, s0, va));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d + 4 * x + 16),
                     blend_4<Op, WithAlpha, FullAlpha>(d1, s1, va));
  }
  for (; x + 4 <= width; x += 4) {
    __m128i d0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(d + 4 * x));
    __m128i s0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 4 * x));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d + 4 * x),
                     blend_4<Op, WithAlpha, FullAlpha>(d0, s0, va));
  }
  // Finishes the last 0 to 3 pixels; x is the count already done, so both pointers and the width
  // move by it.
  blend_row_scalar<Op, WithAlpha>(d + 4 * x, s + 4 * x, width - x, alpha);
}

template <blend_op Op, bool WithAlpha>
void blend_row(uint8_t *d, const uint8_t *s, int32_t width, uint32_t alpha) {
  // An ordinary run-time test, as alpha is known only at the call. The shortcut gives the same
  // bytes with fewer products, and blend_4 reads FullAlpha only for source alpha.
  if (Op == BLEND_OP_SRC_ALPHA && alpha == 255) {
    blend_row_sse2<Op, WithAlpha, true>(d, s, width, alpha);
  } else {
    blend_row_sse2<Op, WithAlpha, false>(d, s, width, alpha);
  }
}

#else

template <blend_op Op, bool WithAlpha>
void blend_row(uint8_t *d, const uint8_t *s, int32_t width, uint32_t alpha) {
  blend_row_scalar<Op, WithAlpha>(d, s, width, alpha);
}

#endif

// Blends height rows; Reference takes the plain per-pixel code the fast rows are checked against.
template <blend_op Op, bool WithAlpha, bool Reference = false>
void blend_rows(uint8_t *dest, const uint8_t *src, int32_t dest_pitch, int32_t src_pitch,
                int32_t width, int32_t height, int32_t alpha) {
  for (int32_t y = 0; y < height; ++y) {
    // Widening y first keeps the row offset from overflowing 32 bits in a large picture. The pitch
    // is in bytes, not pixels.
    uint8_t *d = dest + static_cast<std::ptrdiff_t>(y) * dest_pitch;
    const uint8_t *s = src + static_cast<std::ptrdiff_t>(y) * src_pitch;
    if constexpr (Reference) {
      blend_row_scalar<Op, WithAlpha>(d, s, width, static_cast<uint32_t>(alpha));
    } else {
      blend_row<Op, WithAlpha>(d, s, width, static_cast<uint32_t>(alpha));
    }
  }
}

}  // namespace

QV_BLEND_BIT_KERNEL(opt_blend_copy) {
  // The bit operations never read alpha, so the 0 passed is only a filler. Copy here keeps the
  // destination's alpha, and its alpha-writing form is reached only through blend_reference.
  blend_rows<BLEND_OP_COPY, false>(dest, src, dest_pitch, src_pitch, width, height, 0);
}
QV_BLEND_BIT_KERNEL(opt_blend_and) {
  blend_rows<BLEND_OP_AND, false>(dest, src, dest_pitch, src_pitch, width, height, 0);
}
QV_BLEND_BIT_KERNEL(opt_blend_and_a) {
  blend_rows<BLEND_OP_AND, true>(dest, src, dest_pitch, src_pitch, width, height, 0);
}
QV_BLEND_BIT_KERNEL(opt_blend_erase) {
  blend_rows<BLEND_OP_ERASE, false>(dest, src, dest_pitch, src_pitch, width, height, 0);
}
QV_BLEND_BIT_KERNEL(opt_blend_erase_a) {
  // Alpha is erased like a colour: a source alpha of 255 clears the destination's to 0.
  blend_rows<BLEND_OP_ERASE, true>(dest, src, dest_pitch, src_pitch, width, height, 0);
}
QV_BLEND_BIT_KERNEL(opt_blend_invert) {
  blend_rows<BLEND_OP_INVERT, false>(dest, src, dest_pitch, src_pitch, width, height, 0);
}
QV_BLEND_BIT_KERNEL(opt_blend_invert_a) {
  // An opaque source over an opaque destination leaves alpha 0; a second pass with the same source
  // restores every byte.
  blend_rows<BLEND_OP_INVERT, true>(dest, src, dest_pitch, src_pitch, width, height, 0);
}
QV_BLEND_BIT_KERNEL(opt_blend_paint) {
  blend_rows<BLEND_OP_PAINT, false>(dest, src, dest_pitch, src_pitch, width, height, 0);
}
QV_BLEND_BIT_KERNEL(opt_blend_paint_a) {
  blend_rows<BLEND_OP_PAINT, true>(dest, src, dest_pitch, src_pitch, width, height, 0);
}
QV_BLEND_ALPHA_KERNEL(opt_blend_const_alpha) {
  // The source's own alpha byte plays no part here; only the alpha argument weighs the colours.
  blend_rows<BLEND_OP_CONST_ALPHA, false>(dest, src, dest_pitch, src_pitch, width, height, alpha);
}
QV_BLEND_ALPHA_KERNEL(opt_blend_const_alpha_a) {
  blend_rows<BLEND_OP_CONST_ALPHA, true>(dest, src, dest_pitch, src_pitch, width, height, alpha);
}
QV_BLEND_ALPHA_KERNEL(opt_blend_src_alpha) {
  blend_rows<BLEND_OP_SRC_ALPHA, false>(dest, src, dest_pitch, src_pitch, width, height, alpha);
}
QV_BLEND_ALPHA_KERNEL(opt_blend_src_alpha_a) {
  blend_rows<BLEND_OP_SRC_ALPHA, true>(dest, src, dest_pitch, src_pitch, width, height, alpha);
}

// Unaligned SSE2 loads cost the same as aligned ones on the processors we run on, so the aligned
// kernels share the plain kernels' code.
QV_BLEND_BIT_KERNEL(opt_blend_aligned_copy) {
  opt_blend_copy(dest, src, dest_pitch, src_pitch, width, height);
}
QV_BLEND_BIT_KERNEL(opt_blend_aligned_and) {
  opt_blend_and(dest, src, dest_pitch, src_pitch, width, height);
}
QV_BLEND_BIT_KERNEL(opt_blend_aligned_and_a) {
  opt_blend_and_a(dest, src, dest_pitch, src_pitch, width, height);
}
QV_BLEND_BIT_KERNEL(opt_blend_aligned_erase) {
  opt_blend_erase(dest, src, dest_pitch, src_pitch, width, height);
}
QV_BLEND_BIT_KERNEL(opt_blend_aligned_erase_a) {
  opt_blend_erase_a(dest, src, dest_pitch, src_pitch, width, height);
}
QV_BLEND_BIT_KERNEL(opt_blend_aligned_invert) {
  opt_blend_invert(dest, src, dest_pitch, src_pitch, width, height);
}
QV_BLEND_BIT_KERNEL(opt_blend_aligned_invert_a) {
  opt_blend_invert_a(dest, src, dest_pitch, src_pitch, width, height);
}
QV_BLEND_BIT_KERNEL(opt_blend_aligned_paint) {
  opt_blend_paint(dest, src, dest_pitch, src_pitch, width, height);
}
QV_BLEND_BIT_KERNEL(opt_blend_aligned_paint_a) {
  opt_blend_paint_a(dest, src, dest_pitch, src_pitch, width, height);
}
QV_BLEND_ALPHA_KERNEL(opt_blend_aligned_const_alpha) {
  opt_blend_const_alpha(dest, src, dest_pitch, src_pitch, width, height, alpha);
}
QV_BLEND_ALPHA_KERNEL(opt_blend_aligned_const_alpha_a) {
  opt_blend_const_alpha_a(dest, src, dest_pitch, src_pitch, width, height, alpha);
}
QV_BLEND_ALPHA_KERNEL(opt_blend_aligned_src_alpha) {
  // The test for alpha 255 sits in blend_row, so this route gets the shortcut too.
  opt_blend_src_alpha(dest, src, dest_pitch, src_pitch, width, height, alpha);
}
QV_BLEND_ALPHA_KERNEL(opt_blend_aligned_src_alpha_a) {
  opt_blend_src_alpha_a(dest, src, dest_pitch, src_pitch, width, height, alpha);
}

// Turns the run-time op and flag into template arguments, with Reference set so that no vector
// code runs. Any non-zero with_alpha selects the alpha form, and an op outside the enumeration
// writes nothing.
void blend_reference(blend_op op, int32_t with_alpha, uint8_t *dest, const uint8_t *src,
                     int32_t dest_pitch, int32_t src_pitch, int32_t width, int32_t height,
                     int32_t alpha) {
// The parameter serves as both case label and template argument, so a new operation needs one more
// line in the switch.
#define QV_REF_CASE(o)                                                                    \
  case o:                                                                                 \
    if (with_alpha) {                                                                     \
      blend_rows<o, true, true>(dest, src, dest_pitch, src_pitch, width, height, alpha);  \
    } else {                                                                              \
      blend_rows<o, false, true>(dest, src, dest_pitch, src_pitch, width, height, alpha); \
    }                                                                                     \
    break;
  switch (op) {
    QV_REF_CASE(BLEND_OP_COPY)
    QV_REF_CASE(BLEND_OP_AND)
    QV_REF_CASE(BLEND_OP_ERASE)
    QV_REF_CASE(BLEND_OP_INVERT)
    QV_REF_CASE(BLEND_OP_PAINT)
    QV_REF_CASE(BLEND_OP_CONST_ALPHA)
    QV_REF_CASE(BLEND_OP_SRC_ALPHA)
  }
#undef QV_REF_CASE
}
