// The video renderer's conversion of YUV frames into pictures in memory, against the plain
// per-pixel table rule (testing/src/yuv_picture_reference.h), to the bit.
#include "interface/linux/yuv_picture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "yuv_picture_reference.h"

namespace yuv_picture_test {

std::string hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", unsigned(v));
  return text;
}

// Every (Y, U, V): one row of the 65536 (U, V) pairs for each Y.
TEST(YuvPictureTest, RowsGiveTheTableRuleForEverySample) {
  const qvtest::YuvTables &tables = qvtest::yuv_tables();
  std::vector<uint8_t> ys(65536), us(65536), vs(65536);
  for (int32_t i = 0; i < 65536; ++i) {
    us[size_t(i)] = uint8_t(i & 0xFF);
    vs[size_t(i)] = uint8_t(i >> 8);
  }
  std::vector<uint32_t> out(65536);
  for (int32_t y = 0; y < 256; ++y) {
    std::fill(ys.begin(), ys.end(), uint8_t(y));
    yuv_row(ys.data(), us.data(), vs.data(), out.data(), 65536);
    for (int32_t i = 0; i < 65536; ++i) {
      const uint32_t want = tables.pixel(y, us[size_t(i)], vs[size_t(i)]);
      if (out[size_t(i)] != want || yuv_pixel(y, us[size_t(i)], vs[size_t(i)]) != want) {
        FAIL() << "Y " << y << " U " << int(us[size_t(i)]) << " V " << int(vs[size_t(i)]) << ": "
               << hex(out[size_t(i)]) << " / " << hex(yuv_pixel(y, us[size_t(i)], vs[size_t(i)]))
               << " not " << hex(want);
      }
    }
  }
}

// Rows of every length up to a few vector steps, from unaligned samples: the vector steps and
// the pixels left at the end agree, and nothing past the row is written.
TEST(YuvPictureTest, RowsOfEveryLengthStopAtTheirEnd) {
  std::mt19937 rng(7);
  std::vector<uint8_t> samples(3 * 64);
  for (uint8_t &s : samples) s = uint8_t(rng());
  const uint8_t *y = samples.data() + 1, *u = y + 64, *v = u + 64;
  for (int32_t n = 0; n <= 40; ++n) {
    std::vector<uint32_t> out(size_t(n) + 2, 0x12345678u);
    yuv_row(y, u, v, out.data() + 1, n);
    EXPECT_EQ(out[0], 0x12345678u) << n;
    EXPECT_EQ(out[size_t(n) + 1], 0x12345678u) << n;
    for (int32_t i = 0; i < n; ++i) {
      ASSERT_EQ(out[size_t(i) + 1], qvtest::yuv_tables().pixel(y[i], u[i], v[i])) << n << " " << i;
    }
  }
}

uint32_t pow2_at_least(int32_t n) {
  uint32_t p = 256;
  while (p < uint32_t(n)) p <<= 1;
  return p;
}

// The layout the renderer makes for a sw x sh film in a lw x lh layer, showing the fraction lo
// to hi of the picture's texture range (0 to 1 the whole picture, beyond it black borders).
YuvLayout layout_for(int32_t sw, int32_t sh, int32_t lw, int32_t lh, float lo, float hi) {
  int32_t sub_w = sw, sub_h = sh;
  if (int64_t(lw) * sh <= int64_t(lh) * sw) {
    sub_h = int32_t(int64_t(lh) * sw / lw);
  } else {
    sub_w = int32_t(int64_t(lw) * sh / lh);
  }
  const int32_t tw = int32_t(pow2_at_least(sub_w + 2)), th = int32_t(pow2_at_least(sub_h + 2));
  const int32_t x0 = std::max((sub_w - sw) / 2, 0), y0 = std::max((sub_h - sh) / 2, 0);
  const float tx = float(sub_w) / float(tw), ty = float(sub_h) / float(th);
  return YuvLayout{.texture_width = tw,
                   .texture_height = th,
                   .picture_x = std::max(x0, 2),
                   .picture_y = std::max(y0, 2),
                   .chroma_x = std::max(x0 / 2, 1),
                   .chroma_y = std::max(y0 / 2, 1),
                   .s0 = lo * tx,
                   .t0 = lo * ty,
                   .s1 = hi * tx,
                   .t1 = hi * ty};
}

// A frame of random samples (the whole byte range, so every clamp is met) with rows padded
// past the picture; U and V in planes of their own or interleaved.
struct Frame {
  std::vector<uint8_t> bytes;
  YuvPlanes planes{};
};

Frame random_frame(int32_t w, int32_t h, bool interleaved, uint32_t seed) {
  Frame f;
  const int32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  const int32_t ly = w + 7, lc = interleaved ? 2 * cw + 6 : cw + 5;
  const size_t luma = size_t(ly) * h, chroma = size_t(lc) * ch;
  f.bytes.resize(luma + chroma * (interleaved ? 1 : 2));
  std::mt19937 rng(seed);
  for (uint8_t &b : f.bytes) b = uint8_t(rng());
  const uint8_t *p = f.bytes.data();
  if (interleaved) {
    f.planes = YuvPlanes{p, p + luma, p + luma + 1, ly, lc, lc, w, h, cw, ch, 2};
  } else {
    f.planes = YuvPlanes{p, p + luma, p + luma + chroma, ly, lc, lc, w, h, cw, ch, 1};
  }
  return f;
}

// Films smaller and larger than the layer, odd sizes, the whole picture, a crop and a picture
// with borders all round, one layer column a sample (read in place).
TEST(YuvPictureTest, PicturesAreTheReferenceToTheBit) {
  struct Case {
    int32_t sw, sh, lw, lh;
    bool interleaved;
    float lo, hi;
  };
  const Case cases[] = {
      {1280, 720, 1024, 768, false, 0, 1},      {1280, 720, 1024, 768, true, 0, 1},
      {640, 360, 1024, 768, false, 0, 1},       {640, 360, 1024, 768, true, 0, 1},
      {641, 359, 1024, 768, false, 0, 1},       {333, 201, 1024, 768, true, 0, 1},
      {1920, 1080, 1023, 767, false, 0, 1},     {1024, 768, 1024, 768, false, 0, 1},
      {1021, 765, 1021, 765, true, 0, 1},       {640, 360, 1024, 768, false, 0.125f, 0.875f},
      {640, 360, 1024, 768, true, -0.3f, 1.3f}, {7, 5, 1024, 768, false, 0, 1},
      {1280, 720, 17, 9, true, 0, 1},           {3, 3, 5, 3, false, -0.5f, 1.5f},
  };
  uint32_t seed = 1;
  for (const Case &c : cases) {
    const std::string name = std::to_string(c.sw) + "x" + std::to_string(c.sh) + " in " +
                             std::to_string(c.lw) + "x" + std::to_string(c.lh) +
                             (c.interleaved ? " NV12 " : " I420 ") + std::to_string(c.lo) + ".." +
                             std::to_string(c.hi);
    SCOPED_TRACE(name);
    const Frame f = random_frame(c.sw, c.sh, c.interleaved, seed++);
    const YuvLayout at = layout_for(c.sw, c.sh, c.lw, c.lh, c.lo, c.hi);
    platform::Image want(c.lw, c.lh), got(c.lw, c.lh, 0x5A5A5A5Au);
    ASSERT_TRUE(qvtest::draw_yuv_reference(f.planes, at, &want));
    ASSERT_TRUE(draw_yuv_picture(f.planes, at, &got));
    int32_t x = 0, y = 0;
    if (qvtest::first_difference(got, want, &x, &y)) {
      ADD_FAILURE() << "at " << x << "," << y << ": " << hex(got.at(x, y)) << " not "
                    << hex(want.at(x, y));
    }
  }
}

// A layout without texture draws nothing.
TEST(YuvPictureTest, NoTextureLeavesThePicture) {
  const Frame f = random_frame(16, 16, false, 3);
  YuvLayout at = layout_for(16, 16, 32, 32, 0, 1);
  at.texture_height = 1;
  platform::Image picture(32, 32, 7u);
  EXPECT_FALSE(draw_yuv_picture(f.planes, at, &picture));
  EXPECT_EQ(picture.pixels, std::vector<uint32_t>(32 * 32, 7u));
}

}  // namespace yuv_picture_test
