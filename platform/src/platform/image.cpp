#include "platform/image.h"

#include <png.h>

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform {

int32_t load_png(const std::string &path, Image *out) {
  if (out == nullptr) return -1;
  *out = Image();
  png_image img;
  std::memset(&img, 0, sizeof(img));
  img.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&img, path.c_str()) == 0) return -1;
  // BGRA bytes are the in-memory order of 0xAARRGGBB on little-endian machines.
  img.format = PNG_FORMAT_BGRA;
  // Refuse pictures whose pixel count could not be a screen picture (outside input).
  if (img.width == 0 || img.height == 0 || img.width > 16384 || img.height > 16384) {
    png_image_free(&img);
    return -1;
  }
  Image result(static_cast<int32_t>(img.width), static_cast<int32_t>(img.height));
  if (png_image_finish_read(&img, nullptr, result.pixels.data(), 0, nullptr) == 0) {
    png_image_free(&img);
    return -1;
  }
  *out = std::move(result);
  return 0;
}

uint32_t blend_over_partly(uint32_t dst, uint32_t src) {
  uint32_t sa = src >> 24;
  if (sa == 255) return src;
  if (sa == 0) return dst;
  uint32_t da = dst >> 24;
  // out_a = sa + da * (1 - sa); colours weighted by their alpha, then un-weighted.
  uint32_t oa = sa * 255 + da * (255 - sa);  // scaled by 255
  if (oa == 0) return 0;
  uint32_t result = ((oa + 127) / 255) << 24;
  for (int shift = 0; shift <= 16; shift += 8) {
    uint32_t sc = (src >> shift) & 0xFF;
    uint32_t dc = (dst >> shift) & 0xFF;
    uint32_t c = (sc * sa * 255 + dc * da * (255 - sa) + oa / 2) / oa;
    result |= (c > 255 ? 255 : c) << shift;
  }
  return result;
}

namespace {

// Whether the pixel is partly transparent: its alpha neither 0 nor 255.
inline bool partly(uint32_t pixel) {
  return (pixel >> 24) - 1u < 254u;
}

#if defined(__SSE2__)
// blend_over_opaque of four pixels at once, each channel in a 16-bit lane: the products of a
// channel and an alpha fit 16 bits, and so does their sum with the rounding's 128.
inline __m128i blend4_over_opaque(__m128i d, __m128i s) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i full = _mm_set1_epi16(255), half = _mm_set1_epi16(128);
  auto half_of = [&](__m128i sc, __m128i dc) {
    // Each pixel's alpha (lane 3 of its four) in all four of its lanes.
    const __m128i a = _mm_shufflehi_epi16(_mm_shufflelo_epi16(sc, 0xFF), 0xFF);
    __m128i v = _mm_add_epi16(_mm_mullo_epi16(sc, a), _mm_mullo_epi16(dc, _mm_sub_epi16(full, a)));
    v = _mm_add_epi16(v, half);
    return _mm_srli_epi16(_mm_add_epi16(v, _mm_srli_epi16(v, 8)), 8);
  };
  const __m128i lo = half_of(_mm_unpacklo_epi8(s, zero), _mm_unpacklo_epi8(d, zero));
  const __m128i hi = half_of(_mm_unpackhi_epi8(s, zero), _mm_unpackhi_epi8(d, zero));
  return _mm_or_si128(_mm_packus_epi16(lo, hi), _mm_set1_epi32(int32_t(0xFF000000u)));
}
#endif

}  // namespace

void blend_row(uint32_t *dst, const uint32_t *src, int32_t n) {
  for (int32_t i = 0; i < n;) {
    const uint32_t s = src[i];
    const uint32_t sa = s >> 24;
    if (sa == 255) {
      int32_t end = i + 1;
      while (end + 8 <= n &&
             (src[end] & src[end + 1] & src[end + 2] & src[end + 3] & src[end + 4] &
              src[end + 5] & src[end + 6] & src[end + 7]) >= 0xFF000000u)
        end += 8;
      while (end < n && (src[end] >> 24) == 255) ++end;
      std::memcpy(dst + i, src + i, size_t(end - i) * sizeof(uint32_t));
      i = end;
      continue;
    }
    if (sa == 0) {
      int32_t end = i + 1;
      while (end + 8 <= n &&
             (src[end] | src[end + 1] | src[end + 2] | src[end + 3] | src[end + 4] |
              src[end + 5] | src[end + 6] | src[end + 7]) < 0x01000000u)
        end += 8;
      while (end < n && (src[end] >> 24) == 0) ++end;
      i = end;
      continue;
    }
#if defined(__SSE2__)
    // Translucent runs, four pixels at a time: over opaque pixels (a bar over a picture) blended,
    // over clear ones (a bar over a video layer's hole) taken as they are.
    while (i + 4 <= n) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
      const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(dst + i));
      const __m128i sa = _mm_srli_epi32(v, 24), da = _mm_srli_epi32(d, 24);
      const __m128i zero = _mm_setzero_si128(), full = _mm_set1_epi32(255);
      const __m128i translucent = _mm_andnot_si128(_mm_cmpeq_epi32(sa, zero),
                                                   _mm_cmplt_epi32(sa, full));
      if (_mm_movemask_epi8(translucent) != 0xFFFF) break;
      if (_mm_movemask_epi8(_mm_cmpeq_epi32(da, full)) == 0xFFFF) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), blend4_over_opaque(d, v));
      } else if (_mm_movemask_epi8(_mm_cmpeq_epi32(da, zero)) == 0xFFFF) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), v);
      } else {
        break;
      }
      i += 4;
    }
    if (i >= n || !partly(src[i])) continue;
#endif
    const uint32_t d = dst[i];
    dst[i] = (d >> 24) == 255 ? blend_over_opaque(d, src[i]) : blend_over(d, src[i]);
    ++i;
  }
}

}  // namespace platform
