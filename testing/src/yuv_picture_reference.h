// The video renderer's picture in memory drawn one pixel at a time by tables, the plain rule
// that draw_yuv_picture (quorvan_framework, interface/linux/yuv_picture.h) must give to the bit:
// for its tests and as the reference of its benchmark. Header only; the includer links
// quorvan_framework.
#pragma once
#include <algorithm>
#include <cstdint>
#include <vector>

#include "interface/linux/yuv_picture.h"
#include "platform/image.h"

namespace qvtest {

// BT.601 limited range in 8.8 fixed point: each sample's share of red, green and blue, and the
// clamp of a sum to 0..255.
struct YuvTables {
  int32_t y[256], rv[256], gu[256], gv[256], bu[256];
  uint8_t clamp[1024];  // a sum >> 8, offset by 384
  YuvTables() {
    for (int32_t i = 0; i < 256; ++i) {
      y[i] = 298 * (i - 16) + 128;
      rv[i] = 409 * (i - 128);
      gu[i] = -100 * (i - 128);
      gv[i] = -208 * (i - 128);
      bu[i] = 516 * (i - 128);
    }
    for (int32_t i = 0; i < 1024; ++i) clamp[i] = uint8_t(std::clamp(i - 384, 0, 255));
  }
  uint32_t pixel(int32_t y_, int32_t u, int32_t v) const {
    const int32_t c = y[y_];
    const uint32_t r = clamp[((c + rv[v]) >> 8) + 384];
    const uint32_t g = clamp[((c + gu[u] + gv[v]) >> 8) + 384];
    const uint32_t b = clamp[((c + bu[u]) >> 8) + 384];
    return 0xFF000000u | r << 16 | g << 8 | b;
  }
};

inline const YuvTables &yuv_tables() {
  static const YuvTables tables;
  return tables;
}

// Every pixel of picture (sized by the caller) from the texel under its centre. false when the
// layout names no texture.
inline bool draw_yuv_reference(const YuvPlanes &planes, const YuvLayout &at,
                               platform::Image *picture) {
  const YuvTables &tables = yuv_tables();
  const int32_t width = picture->width, height = picture->height;
  const int32_t tw = at.texture_width, th = at.texture_height;
  if (width <= 0 || height <= 0 || tw <= 1 || th <= 1) return false;
  auto texel = [](float from, float to, int32_t i, int32_t n, int32_t size) {
    const float t = from + (float(i) + 0.5f) * (to - from) / float(n);
    return std::clamp(int32_t(t * float(size)), 0, size - 1);
  };
  const uint32_t black = tables.pixel(16, 127, 127);
  std::vector<int32_t> y_cols(size_t(width), -1), c_cols(size_t(width), -1);
  for (int32_t x = 0; x < width; ++x) {
    const int32_t yx = texel(at.s0, at.s1, x, width, tw) - at.picture_x;
    const int32_t cx = texel(at.s0, at.s1, x, width, tw / 2) - at.chroma_x;
    if (yx >= 0 && yx < planes.y_width && cx >= 0 && cx < planes.c_width) {
      y_cols[size_t(x)] = yx;
      c_cols[size_t(x)] = cx * planes.c_step;
    }
  }
  for (int32_t row = 0; row < height; ++row) {
    const int32_t yy = texel(at.t0, at.t1, row, height, th) - at.picture_y;
    const int32_t cy = texel(at.t0, at.t1, row, height, th / 2) - at.chroma_y;
    const bool row_inside = yy >= 0 && yy < planes.y_rows && cy >= 0 && cy < planes.c_rows;
    uint32_t *out = picture->row(row);
    for (int32_t x = 0; x < width; ++x) {
      if (!row_inside || y_cols[size_t(x)] < 0) {
        out[x] = black;
        continue;
      }
      const int32_t c = c_cols[size_t(x)];
      out[x] = tables.pixel(planes.y[int64_t(yy) * planes.y_line + y_cols[size_t(x)]],
                            planes.u[int64_t(cy) * planes.u_line + c],
                            planes.v[int64_t(cy) * planes.v_line + c]);
    }
  }
  return true;
}

// The first pixel (x, y) at which two pictures of one size differ; false when none does.
inline bool first_difference(const platform::Image &a, const platform::Image &b, int32_t *x,
                             int32_t *y) {
  const auto at = std::mismatch(a.pixels.begin(), a.pixels.end(), b.pixels.begin(), b.pixels.end());
  if (at.first == a.pixels.end() && at.second == b.pixels.end()) return false;
  const int64_t i = at.first - a.pixels.begin();
  *x = a.width > 0 ? int32_t(i % a.width) : 0;
  *y = a.width > 0 ? int32_t(i / a.width) : 0;
  return true;
}

}  // namespace qvtest
