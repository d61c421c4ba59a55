/*
 * Checks creating, stretching, copying, clipping and resizing bitmaps through their public calls
 * and a few of their fields. The tests that move pixels first fill a source with numbered, so the
 * value read back at a place names the source pixel that landed there, and px builds the value to
 * expect. Each bitmap is held by a BitmapPtr, which hands it to destroy_bitmap at the end of its
 * scope, clipped views and bound bitmaps included.
 */
#include "graphic/bitmap/bitmap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <utility>

namespace {

struct BitmapDeleter {
  void operator()(bitmap *b) const { destroy_bitmap(b); }
};
using BitmapPtr = std::unique_ptr<bitmap, BitmapDeleter>;

// Each pixel holds 0xFF, then its x and y.
BitmapPtr numbered(int32_t w, int32_t h) {
  BitmapPtr b(create_bitmap(w, h, 32));
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x)
      set_bitmap_pixel_color(b.get(), x, y, 0xFF000000u | (x << 8) | y);
  }
  return b;
}

// The value numbered stores at (x, y): px(2, 1) is 0xFF000201. The coordinates need not lie inside
// a bitmap, which lets a test mark pixels that no earlier picture held.
uint32_t px(int32_t x, int32_t y) {
  return 0xFF000000u | (x << 8) | y;
}

TEST(Bitmap, Create) {
  BitmapPtr a(create_bitmap(2, 2, 32));
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(32, get_bitmap_depth(a.get()));
  EXPECT_EQ(8, get_bitmap_mem_pitch(a.get()));
  // A new 32-bit bitmap starts opaque black, while the 24-bit one below starts with all four bytes
  // zero.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(0xFF000000u, get_bitmap_pixel(a.get(), i % 2, i / 2));
  BitmapPtr b(create_bitmap(2, 2, 24));
  EXPECT_EQ(24, get_bitmap_depth(b.get()));
  EXPECT_EQ(0u, get_bitmap_pixel(b.get(), 1, 1));
  EXPECT_EQ(nullptr, create_bitmap(0, 5, 32));
  EXPECT_EQ(nullptr, create_bitmap(5, -1, 32));
  EXPECT_EQ(nullptr, create_bitmap(70000, 70000, 32));  // more bytes than an int32 counts

  // Left unset on purpose: the call with a null bitmap still returns 0 and writes -1 into the
  // rectangle.
  rect r;
  EXPECT_EQ(0, get_bitmap_rect(nullptr, &r));
  EXPECT_EQ(-1, r.right);
  EXPECT_EQ(-1, get_bitmap_rect(a.get(), nullptr));
  EXPECT_EQ(-1, get_bitmap_width(nullptr));
  EXPECT_EQ(nullptr, get_bitmap_buffer(nullptr));
  EXPECT_EQ(-1, destroy_bitmap(nullptr));

  // A place outside the bitmap gives 1, a missing bitmap -1.
  EXPECT_EQ(1, set_bitmap_pixel_color(a.get(), 2, 0, 0x12345678));
  EXPECT_EQ(1, set_bitmap_pixel_color(a.get(), 0, -1, 0x12345678));
  EXPECT_EQ(-1, set_bitmap_pixel_color(nullptr, 0, 0, 0x12345678));
  // Setting the alpha turns the 24-bit bitmap into a 32-bit one, as the next two checks show.
  EXPECT_EQ(0, set_bitmap_alpha(b.get(), 0x40));
  EXPECT_EQ(32, get_bitmap_depth(b.get()));
  EXPECT_EQ(0x40000000u, get_bitmap_pixel(b.get(), 1, 0));
}

TEST(Bitmap, Stretch) {
  BitmapPtr two = numbered(2, 1);
  BitmapPtr wide(stretch_bitmap(two.get(), 4, 1));
  ASSERT_NE(nullptr, wide);
  EXPECT_EQ(px(0, 0), get_bitmap_pixel(wide.get(), 0, 0));
  EXPECT_EQ(px(0, 0), get_bitmap_pixel(wide.get(), 1, 0));
  EXPECT_EQ(px(1, 0), get_bitmap_pixel(wide.get(), 2, 0));
  EXPECT_EQ(px(1, 0), get_bitmap_pixel(wide.get(), 3, 0));
  // A stretched copy reports a byte size of 0, although it has pixels.
  EXPECT_EQ(0, wide->byte_size);

  BitmapPtr four = numbered(4, 4);
  // Halving picks columns and rows 0 and 2, since 1 * 4 / 2 = 2; nothing is averaged.
  BitmapPtr half(stretch_bitmap(four.get(), 2, 2));
  EXPECT_EQ(px(0, 0), get_bitmap_pixel(half.get(), 0, 0));
  EXPECT_EQ(px(2, 0), get_bitmap_pixel(half.get(), 1, 0));
  EXPECT_EQ(px(0, 2), get_bitmap_pixel(half.get(), 0, 1));
  EXPECT_EQ(px(2, 2), get_bitmap_pixel(half.get(), 1, 1));
  // The tables stay on the source and are reused for the same size.
  int32_t *cols = four->col_table;
  BitmapPtr again(stretch_bitmap(four.get(), 2, 2));
  EXPECT_EQ(cols, four->col_table);
  EXPECT_EQ(0, std::memcmp(half->pixels, again->pixels, 16));

  // After the source is resized, a stretch to the same size reads the new picture, not the
  // old tables.
  eui_size small = {2, 2};
  // The tables made for 4 to 2 pick column and row 2, which the 2x2 picture no longer has. The new
  // values start at px(5, 5), so a pixel left from the old picture cannot pass for a new one.
  ASSERT_EQ(0, resize_bitmap(four.get(), &small));
  for (int32_t y = 0; y < 2; ++y) {
    for (int32_t x = 0; x < 2; ++x) set_bitmap_pixel_color(four.get(), x, y, px(x + 5, y + 5));
  }
  BitmapPtr after(stretch_bitmap(four.get(), 2, 2));
  EXPECT_EQ(px(6, 6), get_bitmap_pixel(after.get(), 1, 1));

  // Resizing a stretched copy always takes a new buffer.
  eui_size smaller = {1, 1};
  uint8_t *before = wide->pixels;
  ASSERT_EQ(0, resize_bitmap(wide.get(), &smaller));
  EXPECT_NE(before, wide->pixels);

  EXPECT_EQ(nullptr, stretch_bitmap(nullptr, 2, 2));
  EXPECT_EQ(nullptr, stretch_bitmap(two.get(), 0, 2));
}

// The stretched copy is written whole: over a buffer the allocator hands back full of an earlier
// picture's bytes, every pixel is the source pixel the nearest-pixel rule picks.
TEST(Bitmap, StretchWritesEveryPixelOfItsCopy) {
  BitmapPtr src = numbered(7, 5);
  for (auto [w, h] : {std::pair{13, 9}, std::pair{3, 2}, std::pair{7, 5}, std::pair{20, 1},
                      std::pair{7, 12}}) {
    {
      // The inner scope frees this bitmap before the stretch asks for one of the same size, so a
      // pixel left unwritten is likely to show 0x5A bytes.
      BitmapPtr old(create_bitmap(w, h, 32));
      std::memset(old->pixels, 0x5A, size_t(old->byte_size));
    }
    BitmapPtr out(stretch_bitmap(src.get(), w, h));
    ASSERT_NE(nullptr, out);
    for (int32_t y = 0; y < h; ++y) {
      for (int32_t x = 0; x < w; ++x) {
        // Integer division rounds down: at width 13 the last column gives 12 * 7 / 13 = 6, the
        // source's last, and at width 3 it gives 2 * 7 / 3 = 4.
        int32_t sx = x * 7 / w, sy = y * 5 / h;
        ASSERT_EQ(px(sx, sy), get_bitmap_pixel(out.get(), x, y))
            << w << "x" << h << " " << x << "," << y;
      }
    }
  }
}

TEST(Bitmap, CopyWithinOneBitmapDoesNotSmear) {
  BitmapPtr b = numbered(5, 5);
  // Source and target overlap in columns 1 to 3. Copying left to right pixel by pixel would spread
  // column 0 over the whole row.
  rect src = {0, 0, 4, 5}, right = {1, 0, 5, 5};
  ASSERT_EQ(0, copy_bitmap(b.get(), b.get(), &right, &src));
  for (int32_t y = 0; y < 5; ++y) {
    for (int32_t x = 1; x < 5; ++x) ASSERT_EQ(px(x - 1, y), get_bitmap_pixel(b.get(), x, y));
  }
  BitmapPtr c = numbered(5, 5);
  // The same downwards: copying rows from the top would repeat row 0.
  rect top = {0, 0, 5, 4}, down = {0, 1, 5, 5};
  ASSERT_EQ(0, copy_bitmap(c.get(), c.get(), &down, &top));
  for (int32_t y = 1; y < 5; ++y) {
    for (int32_t x = 0; x < 5; ++x) ASSERT_EQ(px(x, y - 1), get_bitmap_pixel(c.get(), x, y));
  }
  BitmapPtr d = numbered(5, 5);
  // Both rectangles hold six pixels but differ in shape, and the copy is refused.
  rect a = {0, 0, 3, 2}, bb = {0, 0, 2, 3};
  EXPECT_EQ(-1, copy_bitmap(d.get(), c.get(), &a, &bb));
  EXPECT_EQ(px(0, 0), get_bitmap_pixel(d.get(), 0, 0));
}

TEST(Bitmap, ClipAndResize) {
  BitmapPtr b = numbered(4, 3);
  rect whole_width = {1, 1, 4, 3};
  BitmapPtr view(clip_bitmap(b.get(), &whole_width));
  ASSERT_NE(nullptr, view);
  EXPECT_EQ(3, view->width);
  // The view keeps its parent's pitch, 4 pixels of 4 bytes, though it is only 3 wide.
  EXPECT_EQ(16, view->pitch);
  EXPECT_EQ(0, view->own_pixels);
  EXPECT_EQ(px(1, 1), get_bitmap_pixel(view.get(), 0, 0));
  rect too_wide = {1, 1, 5, 3};
  EXPECT_EQ(nullptr, clip_bitmap(b.get(), &too_wide));
  rect empty = {1, 1, 1, 3};
  EXPECT_EQ(nullptr, clip_bitmap(b.get(), &empty));
  eui_size s = {1, 1};
  // A view does not own its pixels, so it cannot be resized.
  EXPECT_EQ(1, resize_bitmap(view.get(), &s));

  // Smaller: the same buffer and bytes, read with the new pitch.
  uint8_t *buffer = b->pixels;
  eui_size two = {2, 2};
  ASSERT_EQ(0, resize_bitmap(b.get(), &two));
  EXPECT_EQ(buffer, b->pixels);
  EXPECT_EQ(8, b->pitch);
  // With the pitch now 8, row 1 starts at byte 8, where the old row 0 held its third pixel.
  EXPECT_EQ(px(2, 0), get_bitmap_pixel(b.get(), 0, 1));
  // Larger than the buffer: new zeroed pixels.
  eui_size big = {10, 10};
  ASSERT_EQ(0, resize_bitmap(b.get(), &big));
  EXPECT_EQ(0u, get_bitmap_pixel(b.get(), 9, 9));
  EXPECT_EQ(400, b->byte_size);
  EXPECT_EQ(1, resize_bitmap(nullptr, &big));
  eui_size zero = {0, 3};
  EXPECT_EQ(1, resize_bitmap(b.get(), &zero));

  // Declared before the bitmap bound to it, so the array outlives it. Rows are 12 bytes apart,
  // three values, so row 1 starts at the value 4.
  uint32_t pixels[6] = {1, 2, 3, 4, 5, 6};
  BitmapPtr bound(create_bitmap_bind(2, 2, 24, 0, 12, pixels));
  EXPECT_EQ(32, get_bitmap_depth(bound.get()));
  EXPECT_EQ(4u, get_bitmap_pixel(bound.get(), 0, 1));
  EXPECT_EQ(24, bound->byte_size);
}

}  // namespace
