/*
 * Checks the blend modes at two levels. The table tests run _blend_bitmap on rows of equal pixels
 * and compare them with values worked out by hand, and the tests after them cover bad arguments
 * and rectangles. The kernel tests then compare each row kernel with blend_reference on random
 * bytes, and the last test ties blend_reference itself to hand-computed numbers. A change of
 * rounding therefore shows up in the table, in the kernels and in the reference.
 */
#include "graphic/bitmap/blend.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "graphic/bitmap/bitmap.h"
#include "graphic/bitmap/blend_kernels.h"

namespace {

struct BlendBitmapDeleter {
  void operator()(bitmap *b) const { destroy_bitmap(b); }
};
using BlendBitmapPtr = std::unique_ptr<bitmap, BlendBitmapDeleter>;

// A row of 13 equal pixels: the vector steps and the leftover pixels both see the case.
constexpr int32_t kRow = 13;
// The flag picks a depth of 32 or 24, which decides whether the blend treats the alpha byte as
// meaningful. The byte is stored either way: copy_no_alpha_bitmaps expects the source's 0xC3 to
// arrive.
BlendBitmapPtr pixel_row(uint32_t argb, bool alpha_flag) {
  BlendBitmapPtr b(create_bitmap(kRow, 1, alpha_flag ? 32 : 24));
  for (int32_t x = 0; x < kRow; ++x) set_bitmap_pixel_color(b.get(), x, 0, argb);
  return b;
}

// One blend of a single pixel value over another. mode picks the formula, and flag 1 applies it to
// the alpha byte too, where flag 0 in modes 1 to 7 keeps the destination's. alpha is the constant
// alpha from 0 to 255. Pixels are written 0xAARRGGBB.
struct BlendCase {
  const char *name;
  int32_t mode;
  int32_t flag;
  int32_t alpha;
  bool src_alpha_flag;
  bool dest_alpha_flag;
  uint32_t src;
  uint32_t dest;
  uint32_t expected;
};

// Source bytes (B, G, R, A) = (F0, 0F, 33, C3), destination (40, 80, C0, 96), alpha 200.
constexpr uint32_t kSrc = 0xC3330FF0;
constexpr uint32_t kDest = 0x96C08040;

// The numbers fit q(v) = (v + 128) / 256, rounded down. Full alpha thus loses a little: q(255 *
// 255) = 254, then q(255 * 254) = 253. Erase is dest & ~src, so its alpha is 0x96 & 0x3C = 0x14.
// Mode 8 writes the alpha byte even with flag 0. The zero-alpha cases need the destination left
// alone rather than computed: q(192 * 255) is 191, which would turn 0xC0 into 0xBF.
const BlendCase kCases[] = {
    {"copy", 0, 0, 200, true, true, kSrc, kDest, 0x96330FF0},
    {"copy_a", 0, 1, 200, true, true, kSrc, kDest, 0xC3330FF0},
    {"copy_no_alpha_bitmaps", 0, 0, 200, false, false, kSrc, kDest, 0xC3330FF0},
    {"and", 1, 0, 200, true, true, kSrc, kDest, 0x96000040},
    {"and_a", 1, 1, 200, true, true, kSrc, kDest, 0x82000040},
    {"erase", 2, 0, 200, true, true, kSrc, kDest, 0x96C08000},
    {"erase_a", 2, 1, 200, true, true, kSrc, kDest, 0x14C08000},
    {"invert", 3, 0, 200, true, true, kSrc, kDest, 0x96F38FB0},
    {"invert_a", 3, 1, 200, true, true, kSrc, kDest, 0x55F38FB0},
    {"paint", 4, 0, 200, true, true, kSrc, kDest, 0x96F38FF0},
    {"paint_a", 4, 1, 200, true, true, kSrc, kDest, 0xD7F38FF0},
    {"none", 5, 0, 200, true, true, kSrc, kDest, kDest},
    {"none_a", 5, 1, 200, true, true, kSrc, kDest, kDest},
    // q(240*200 + 64*55) = 201, q(15*200 + 128*55) = 39, q(51*200 + 192*55) = 81,
    // alpha q(195*200 + 150*55) = 185.
    {"const_alpha", 6, 0, 200, true, true, kSrc, kDest, 0x965127C9},
    {"const_alpha_a", 6, 1, 200, true, true, kSrc, kDest, 0xB95127C9},
    // a = q(195*200) = 152: q(240*152 + 64*103) = 168, q(15*152 + 128*103) = 60,
    // q(51*152 + 192*103) = 108, alpha q(195*200 + 150*103) = 213.
    {"src_alpha", 7, 0, 200, true, true, kSrc, kDest, 0x966C3CA8},
    {"src_alpha_a", 7, 1, 200, true, true, kSrc, kDest, 0xD56C3CA8},
    {"src_alpha_channel", 8, 0, 200, true, true, kSrc, kDest, 0xD56C3CA8},
    {"src_alpha_channel_a", 8, 1, 200, true, true, kSrc, kDest, 0xD56C3CA8},
    // Opaque white over transparent black at full alpha comes out 253, not 255.
    {"white_over_black", 7, 0, 255, true, false, 0xFFFFFFFF, 0x00000000, 0x00FDFDFD},
    {"white_over_black_a", 7, 1, 255, true, false, 0xFFFFFFFF, 0x00000000, 0xFEFDFDFD},
    {"white_over_black_mode8", 8, 0, 255, true, false, 0xFFFFFFFF, 0x00000000, 0xFEFDFDFD},
    {"white_over_opaque_black_a", 7, 1, 255, true, false, 0xFFFFFFFF, 0xFF000000, 0xFFFDFDFD},
    {"const_alpha_half", 6, 0, 128, true, true, 0xFFC8C8C8, 0xFF646464, 0xFF969696},
    {"src_alpha_half", 7, 0, 255, true, true, 0x80C8C8C8, 0xFF646464, 0xFF969696},
    {"src_alpha_half_a", 7, 1, 255, true, true, 0x80C8C8C8, 0xFF646464, 0xFE969696},
    // A source without meaningful alpha bytes at full alpha is copied; the destination's alpha
    // byte stays when the destination has one, whole pixels are copied when neither has.
    {"no_alpha_source_keeps_dest_alpha", 7, 0, 255, false, true, 0x00123456, 0x80FFFFFF,
     0x80123456},
    {"no_alpha_source_whole_copy", 7, 0, 255, false, false, 0x00123456, 0x80FFFFFF, 0x00123456},
    {"and_keeps_dest_alpha", 1, 0, 255, true, true, 0x12345678, 0x80FF00FF, 0x80340078},
    {"const_alpha_zero", 6, 1, 0, true, true, kSrc, kDest, kDest},
    {"src_alpha_zero", 7, 1, 0, true, true, kSrc, kDest, kDest},
    {"src_alpha_channel_zero", 8, 0, 0, true, true, kSrc, kDest, kDest},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BlendCase; without it a failing case is printed as raw bytes.
void PrintTo(const BlendCase &c, std::ostream *os) {
  *os << c.name;
}

class BlendTable : public ::testing::TestWithParam<BlendCase> {};

TEST_P(BlendTable, GivesTheExpectedPixel) {
  const BlendCase &c = GetParam();
  BlendBitmapPtr src = pixel_row(c.src, c.src_alpha_flag);
  BlendBitmapPtr dest = pixel_row(c.dest, c.dest_alpha_flag);
  rect r = {0, 0, kRow, 1};
  EXPECT_EQ(0, _blend_bitmap(dest.get(), src.get(), &r, &r, c.alpha, c.mode, c.flag));
  // Every pixel is checked, because the vector steps and the leftover loop may differ in only some
  // of them.
  for (int32_t x = 0; x < kRow; ++x) {
    ASSERT_EQ(c.expected, get_bitmap_pixel_color(dest.get(), x, 0))
        << std::hex << "pixel " << x << " got 0x" << get_bitmap_pixel_color(dest.get(), x, 0)
        << " want 0x" << c.expected;
  }
}

// The case names become part of the test names, so each must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Modes, BlendTable, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Blend, RejectsMissingBitmapsAndBadModes) {
  BlendBitmapPtr a(create_bitmap(4, 4, 32)), b(create_bitmap(4, 4, 32));
  rect r = {0, 0, 4, 4};
  EXPECT_EQ(-1, blend_bitmap(nullptr, b.get(), &r, &r, 255, 0));
  EXPECT_EQ(-1, blend_bitmap(a.get(), nullptr, &r, &r, 255, 0));
  // Modes run from 0 to 8; 9 and -1 are the nearest values outside.
  EXPECT_EQ(-1, blend_bitmap(a.get(), b.get(), &r, &r, 255, 9));
  EXPECT_EQ(-1, blend_bitmap(a.get(), b.get(), &r, &r, 255, -1));
}

TEST(Blend, RectangleOutsideDrawsNothing) {
  BlendBitmapPtr dest(create_bitmap(4, 4, 32)), src(create_bitmap(4, 4, 32));
  // Both bitmaps start as the same opaque black. The changed alpha makes a stray write visible,
  // since flag 1 would copy 0x11 into the destination.
  set_bitmap_alpha(src.get(), 0x11);
  // One column too far to the right. The rectangle is not clipped to the bitmap: the whole call
  // draws nothing and still returns 0.
  rect past = {1, 0, 5, 4};
  rect s = {0, 0, 4, 4};
  EXPECT_EQ(0, _blend_bitmap(dest.get(), src.get(), &past, &s, 255, 0, 1));
  EXPECT_EQ(0, _blend_bitmap(dest.get(), src.get(), nullptr, &s, 255, 0, 1));
  rect empty = {2, 2, 2, 4};
  EXPECT_EQ(0, _blend_bitmap(dest.get(), src.get(), &empty, &s, 255, 0, 1));
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) EXPECT_EQ(0xFF000000u, get_bitmap_pixel_color(dest.get(), x, y));
  }
}

TEST(Blend, RowCopyNeedsEqualRectangles) {
  BlendBitmapPtr dest(create_bitmap(4, 4, 32)), src(create_bitmap(4, 4, 32));
  // Mode 0 refuses rectangles of different sizes, whereas mode 7 in the next test draws the part
  // both have.
  rect d = {0, 0, 2, 2}, s = {0, 0, 3, 3};
  EXPECT_EQ(-1, _blend_bitmap(dest.get(), src.get(), &d, &s, 255, 0, 1));
}

TEST(Blend, SmallerSourceRectangleNeverReadsBeyondIt) {
  // A 2x2 source area placed at the source's bottom-right corner, blended into a 4x4 area: only
  // the 2x2 part is drawn (reading more would leave the source bitmap).
  BlendBitmapPtr dest(create_bitmap(4, 4, 32)), src(create_bitmap(4, 4, 32));
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) set_bitmap_pixel_color(src.get(), x, y, 0xFF0000FF);
  }
  rect d = {0, 0, 4, 4}, s = {2, 2, 4, 4};
  EXPECT_EQ(0, blend_bitmap(dest.get(), src.get(), &d, &s, 255, 7));
  // Blue is 0xFD, not 0xFF, from the rounding at full alpha: a = 254, then q(255 * 254) = 253. The
  // two checks below look just right of and just under the 2x2 part.
  EXPECT_EQ(0xFF0000FDu, get_bitmap_pixel_color(dest.get(), 1, 1));
  EXPECT_EQ(0xFF000000u, get_bitmap_pixel_color(dest.get(), 2, 0));
  EXPECT_EQ(0xFF000000u, get_bitmap_pixel_color(dest.get(), 0, 2));
}

// Every kernel against the one-pixel reference, for row widths around the vector steps, with
// guard pixels after each row that must stay untouched; aligned and plain kernels alike.
TEST(BlendKernels, MatchReferenceForEveryWidth) {
  // One operation with its plain and aligned kernels. Either the bit pair or the alpha pair is set
  // and the other is null; the loop tests bit to choose, so a new row must fill exactly one pair.
  struct Kernel {
    blend_op op;
    int32_t with_alpha;
    blend_bit_kernel bit;
    blend_bit_kernel bit_aligned;
    blend_alpha_kernel alpha;
    blend_alpha_kernel alpha_aligned;
  };
  const Kernel kernels[] = {
      {BLEND_OP_COPY, 0, opt_blend_copy, opt_blend_aligned_copy, nullptr, nullptr},
      {BLEND_OP_AND, 0, opt_blend_and, opt_blend_aligned_and, nullptr, nullptr},
      {BLEND_OP_AND, 1, opt_blend_and_a, opt_blend_aligned_and_a, nullptr, nullptr},
      {BLEND_OP_ERASE, 0, opt_blend_erase, opt_blend_aligned_erase, nullptr, nullptr},
      {BLEND_OP_ERASE, 1, opt_blend_erase_a, opt_blend_aligned_erase_a, nullptr, nullptr},
      {BLEND_OP_INVERT, 0, opt_blend_invert, opt_blend_aligned_invert, nullptr, nullptr},
      {BLEND_OP_INVERT, 1, opt_blend_invert_a, opt_blend_aligned_invert_a, nullptr, nullptr},
      {BLEND_OP_PAINT, 0, opt_blend_paint, opt_blend_aligned_paint, nullptr, nullptr},
      {BLEND_OP_PAINT, 1, opt_blend_paint_a, opt_blend_aligned_paint_a, nullptr, nullptr},
      {BLEND_OP_CONST_ALPHA, 0, nullptr, nullptr, opt_blend_const_alpha,
       opt_blend_aligned_const_alpha},
      {BLEND_OP_CONST_ALPHA, 1, nullptr, nullptr, opt_blend_const_alpha_a,
       opt_blend_aligned_const_alpha_a},
      {BLEND_OP_SRC_ALPHA, 0, nullptr, nullptr, opt_blend_src_alpha, opt_blend_aligned_src_alpha},
      {BLEND_OP_SRC_ALPHA, 1, nullptr, nullptr, opt_blend_src_alpha_a,
       opt_blend_aligned_src_alpha_a},
  };
  // A fixed seed gives the same bytes on every run, so a failure can be repeated. Adding a kernel,
  // width or alpha in the middle shifts the bytes of all later rounds.
  std::mt19937 rng(1234);
  const int32_t rows = 3;
  for (const Kernel &k : kernels) {
    for (int32_t width = 1; width <= 41; ++width) {
      // The bit kernels take no alpha; for them the five rounds only bring fresh random bytes.
      for (int32_t alpha : {1, 77, 128, 254, 255}) {
        const int32_t guard = 3;
        // Source and destination share this pitch. Width 2 gives 4 * (2 + 3) = 20 bytes, so the
        // rows of one picture start at different offsets from a 16-byte boundary, and the aligned
        // kernels are held to the same result there.
        const int32_t pitch = 4 * (width + guard);
        std::vector<uint8_t> src(pitch * rows), dest(pitch * rows);
        for (auto &v : src) v = static_cast<uint8_t>(rng());
        for (auto &v : dest) v = static_cast<uint8_t>(rng());
        // Extreme bytes appear often enough to exercise the rounding limits.
        for (size_t i = 0; i < src.size(); i += 7) src[i] = 255;
        // Blending works in place, so each of the three needs its own copy of the same starting
        // bytes; dest stays unchanged for the guard check.
        std::vector<uint8_t> want = dest, plain = dest, aligned = dest;
        blend_reference(k.op, k.with_alpha, want.data(), src.data(), pitch, pitch, width, rows,
                        alpha);
        if (k.bit) {
          k.bit(plain.data(), src.data(), pitch, pitch, width, rows);
          k.bit_aligned(aligned.data(), src.data(), pitch, pitch, width, rows);
        } else {
          k.alpha(plain.data(), src.data(), pitch, pitch, width, rows, alpha);
          k.alpha_aligned(aligned.data(), src.data(), pitch, pitch, width, rows, alpha);
        }
        // Whole buffers are compared, guard pixels included.
        ASSERT_EQ(want, plain) << "op " << k.op << " _a " << k.with_alpha << " width " << width
                               << " alpha " << alpha;
        ASSERT_EQ(want, aligned) << "op " << k.op << " width " << width;
        // The guard pixels after each row are the original destination bytes.
        for (int32_t y = 0; y < rows; ++y) {
          // Together with the two comparisons above, this shows that neither the reference nor
          // either kernel wrote past a row's end.
          ASSERT_EQ(0, std::memcmp(&want[y * pitch + 4 * width], &dest[y * pitch + 4 * width],
                                   4 * guard));
        }
      }
    }
  }
}

// The reference itself against the formulas on a few bytes computed by hand.
TEST(BlendKernels, ReferenceRounding) {
  uint8_t d[4] = {100, 0, 255, 255};
  // Bytes run B, G, R, A, so the source alpha is 128.
  const uint8_t s[4] = {200, 255, 0, 128};
  blend_reference(BLEND_OP_SRC_ALPHA, 1, d, s, 4, 4, 1, 1, 255);
  // a = q(128 * 255) = 128: q(200*128 + 100*127) = 150, q(255*128) = 128,
  // q(255*127) = 127, alpha q(128*255 + 255*127) = 254.
  EXPECT_EQ(150, d[0]);
  // 255 * 128 / 256 is exactly 127.5 and rounds up. Plain truncation would give 127 here, and 149
  // for the byte before, whose sum is 38300.
  EXPECT_EQ(128, d[1]);
  EXPECT_EQ(127, d[2]);
  EXPECT_EQ(254, d[3]);
}

}  // namespace
