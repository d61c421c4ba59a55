#include "interface/linux/yuv_picture.h"

#include <algorithm>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#define QV_YUV_SSE2 1
#endif

uint32_t yuv_pixel(int32_t y, int32_t u, int32_t v) {
  const int32_t c = 298 * (y - 16) + 128;
  const uint32_t r = uint32_t(std::clamp((c + 409 * (v - 128)) >> 8, 0, 255));
  const uint32_t g = uint32_t(std::clamp((c - 100 * (u - 128) - 208 * (v - 128)) >> 8, 0, 255));
  const uint32_t b = uint32_t(std::clamp((c + 516 * (u - 128)) >> 8, 0, 255));
  return 0xFF000000u | r << 16 | g << 8 | b;
}

namespace {

#if QV_YUV_SSE2

// Two 16-bit weights side by side in each 32-bit lane, for _mm_madd_epi16: lo for the lane's
// first sample, hi for its second.
inline __m128i weights(int16_t lo, int16_t hi) {
  return _mm_set1_epi32(int32_t(uint32_t(uint16_t(hi)) << 16 | uint16_t(lo)));
}

// Eight pixels. The samples become 16-bit differences (Y - 16, U - 128, V - 128); each sum is
// formed exactly in 32-bit lanes by multiplying pairs of them (c pairs Y - 16 with 1 to add the
// 128), shifted arithmetically, and narrowed: the shifted sums lie within -256..640, so the
// signed pack keeps them and the unsigned pack is the clamp to 0..255.
inline void yuv_8(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint32_t *out) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i ys = _mm_sub_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i *)y), zero),
                                   _mm_set1_epi16(16));
  const __m128i us = _mm_sub_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i *)u), zero),
                                   _mm_set1_epi16(128));
  const __m128i vs = _mm_sub_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i *)v), zero),
                                   _mm_set1_epi16(128));
  const __m128i one = _mm_set1_epi16(1);
  const __m128i kc = weights(298, 128), kr = weights(0, 409), kg = weights(-100, -208),
                kb = weights(516, 0);
  const __m128i c_lo = _mm_madd_epi16(_mm_unpacklo_epi16(ys, one), kc);
  const __m128i c_hi = _mm_madd_epi16(_mm_unpackhi_epi16(ys, one), kc);
  const __m128i uv_lo = _mm_unpacklo_epi16(us, vs), uv_hi = _mm_unpackhi_epi16(us, vs);
  auto channel = [&](__m128i k) {
    const __m128i lo = _mm_srai_epi32(_mm_add_epi32(c_lo, _mm_madd_epi16(uv_lo, k)), 8);
    const __m128i hi = _mm_srai_epi32(_mm_add_epi32(c_hi, _mm_madd_epi16(uv_hi, k)), 8);
    return _mm_packs_epi32(lo, hi);
  };
  // Bytes b0..b7 r0..r7 and g0..g7 with eight alphas, interleaved into B, G, R, A.
  const __m128i br = _mm_packus_epi16(channel(kb), channel(kr));
  const __m128i ga = _mm_packus_epi16(channel(kg), _mm_set1_epi16(255));
  const __m128i bg = _mm_unpacklo_epi8(br, ga), ra = _mm_unpackhi_epi8(br, ga);
  _mm_storeu_si128((__m128i *)out, _mm_unpacklo_epi16(bg, ra));
  _mm_storeu_si128((__m128i *)(out + 4), _mm_unpackhi_epi16(bg, ra));
}

#endif

// out[p][i] = from[p][cols[i]] for n samples of each of Count planes read at the same places.
// Eight samples are put together in a register and stored at once: one byte store a sample
// would be the loop's bottleneck.
template <int Count>
inline void gather(const int32_t *cols, int32_t n, const uint8_t *const (&from)[Count],
                   uint8_t *const (&out)[Count]) {
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t eight[Count] = {};
    for (int32_t k = 0; k < 8; ++k) {
      const int32_t c = cols[i + k];
      for (int32_t p = 0; p < Count; ++p) eight[p] |= uint64_t(from[p][c]) << (8 * k);
    }
    for (int32_t p = 0; p < Count; ++p) std::memcpy(out[p] + i, &eight[p], sizeof eight[p]);
  }
  for (; i < n; ++i) {
    for (int32_t p = 0; p < Count; ++p) out[p][i] = from[p][cols[i]];
  }
}

}  // namespace

void yuv_row(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint32_t *out, int32_t n) {
  int32_t x = 0;
#if QV_YUV_SSE2
  for (; x + 8 <= n; x += 8) yuv_8(y + x, u + x, v + x, out + x);
#endif
  for (; x < n; ++x) out[x] = yuv_pixel(y[x], u[x], v[x]);
}

bool draw_yuv_picture(const YuvPlanes &planes, const YuvLayout &layout, platform::Image *picture) {
  const int32_t width = picture->width, height = picture->height;
  const int32_t tw = layout.texture_width, th = layout.texture_height;
  if (width <= 0 || height <= 0 || tw <= 1 || th <= 1) return false;
  auto texel = [](float from, float to, int32_t i, int32_t n, int32_t size) {
    const float at = from + (float(i) + 0.5f) * (to - from) / float(n);
    return std::clamp(int32_t(at * float(size)), 0, size - 1);
  };
  // Where each layer column reads in the planes. Outside the frame the textures hold black:
  // those columns are the ones before `first` and from `last` on, where both the luma and the
  // chroma column fall inside.
  thread_local std::vector<int32_t> y_cols, c_cols;
  y_cols.resize(size_t(width));
  c_cols.resize(size_t(width));
  int32_t first = width, last = 0;
  for (int32_t x = 0; x < width; ++x) {
    const int32_t yx = texel(layout.s0, layout.s1, x, width, tw) - layout.picture_x;
    const int32_t cx = texel(layout.s0, layout.s1, x, width, tw / 2) - layout.chroma_x;
    const bool inside = yx >= 0 && yx < planes.y_width && cx >= 0 && cx < planes.c_width;
    y_cols[size_t(x)] = inside ? yx : 0;
    c_cols[size_t(x)] = inside ? cx * planes.c_step : 0;
    if (inside) {
      first = std::min(first, x);
      last = x + 1;
    }
  }
  const int32_t n = std::max(last - first, 0);
  const int32_t *yc = y_cols.data() + first, *cc = c_cols.data() + first;
  // One layer column a luma sample (the film shown at its own width): the samples are read in
  // place rather than gathered.
  bool y_in_place = n > 0;
  for (int32_t i = 1; i < n && y_in_place; ++i) y_in_place = yc[i] == yc[0] + i;

  // The samples of one layer row, one a pixel.
  thread_local std::vector<uint8_t> samples;
  samples.resize(size_t(n) * 3);
  uint8_t *y_row = samples.data(), *u_row = y_row + n, *v_row = u_row + n;
  const uint32_t black = yuv_pixel(16, 127, 127);
  // The last row drawn from the planes and the rows it read: a layer row that reads the same
  // rows (an enlarged film) is a copy of it. The chroma samples gathered stay for the rows that
  // share their chroma row.
  const uint32_t *drawn = nullptr;
  int32_t drawn_y = -1, drawn_c = -1, gathered_c = -1;
  for (int32_t row = 0; row < height; ++row) {
    uint32_t *out = picture->row(row);
    const int32_t yy = texel(layout.t0, layout.t1, row, height, th) - layout.picture_y;
    const int32_t cy = texel(layout.t0, layout.t1, row, height, th / 2) - layout.chroma_y;
    if (n == 0 || yy < 0 || yy >= planes.y_rows || cy < 0 || cy >= planes.c_rows) {
      std::fill_n(out, width, black);
      continue;
    }
    if (drawn != nullptr && yy == drawn_y && cy == drawn_c) {
      std::memcpy(out, drawn, size_t(width) * sizeof *out);
      continue;
    }
    const uint8_t *ys = planes.y + int64_t(yy) * planes.y_line;
    const uint8_t *y_samples = ys + yc[0];
    if (!y_in_place) {
      gather<1>(yc, n, {ys}, {y_row});
      y_samples = y_row;
    }
    if (cy != gathered_c) {
      const uint8_t *us = planes.u + int64_t(cy) * planes.u_line;
      const uint8_t *vs = planes.v + int64_t(cy) * planes.v_line;
      gather<2>(cc, n, {us, vs}, {u_row, v_row});
      gathered_c = cy;
    }
    std::fill_n(out, first, black);
    yuv_row(y_samples, u_row, v_row, out + first, n);
    std::fill_n(out + first + n, width - first - n, black);
    drawn = out;
    drawn_y = yy;
    drawn_c = cy;
  }
  return true;
}
