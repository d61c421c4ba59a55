/*
 * Checks how textures are cut into pieces, either from one picture whose full-length lines in the
 * cut colour mark the borders or from separate bitmaps put into numbered slots. The tests draw
 * their pictures in memory, hand them to the texture calls and read the cut positions, piece count
 * and byte size back from the result. Ownership follows the outcome: an accepted bitmap goes with
 * its texture, a refused one must still be destroyed by the test.
 */
#include "graphic/texture.h"

#include <gtest/gtest.h>

#include "graphic/bitmap/bitmap.h"

namespace {

// A w x h opaque grey picture with whole magenta columns and rows where asked.
bitmap *picture(int32_t w, int32_t h, std::initializer_list<int32_t> cut_cols,
                std::initializer_list<int32_t> cut_rows) {
  bitmap *b = create_bitmap(w, h, 32);
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) set_bitmap_pixel_color(b, x, y, 0xFF808080);
  }
  // Cut lines go over the finished grey fill. Where a column and a row cross, both paint the same
  // colour, so each stays unbroken.
  for (int32_t x : cut_cols) {
    for (int32_t y = 0; y < h; ++y) set_bitmap_pixel_color(b, x, y, TEXTURE_CUT_COLOR);
  }
  for (int32_t y : cut_rows) {
    for (int32_t x = 0; x < w; ++x) set_bitmap_pixel_color(b, x, y, TEXTURE_CUT_COLOR);
  }
  return b;
}

TEST(Texture, FindsCutColumnsAndRows) {
  texture *t = create_texture_from_bitmap(picture(10, 4, {3, 6}, {}), TEXTURE_STYLE_3GRID_H);
  ASSERT_NE(nullptr, t);
  EXPECT_EQ(3, t->piece_count);
  EXPECT_EQ(3, t->col_cuts[0]);
  EXPECT_EQ(6, t->col_cuts[1]);
  EXPECT_EQ(0, t->multiple);
  EXPECT_EQ(7, t->blend_mode);
  // One 32-bit picture: 10 * 4 pixels * 4 bytes = 160.
  EXPECT_EQ(160, get_texture_size(t));
  destroy_texture(t);

  // Five pieces need four cuts, so 0, 5, 7 and 9 are taken and the fifth line at 11 is left over.
  // A cut at column 0 counts too.
  t = create_texture_from_bitmap(picture(12, 12, {0, 5, 7, 9, 11}, {}), TEXTURE_STYLE_5GRID_H);
  ASSERT_NE(nullptr, t);
  EXPECT_EQ(5, t->piece_count);
  EXPECT_EQ(0, t->col_cuts[0]);
  EXPECT_EQ(9, t->col_cuts[3]);
  destroy_texture(t);

  t = create_texture_from_bitmap(picture(9, 9, {2, 6}, {1, 7}), TEXTURE_STYLE_9GRID);
  ASSERT_NE(nullptr, t);
  EXPECT_EQ(2, t->col_cuts[0]);
  EXPECT_EQ(6, t->col_cuts[1]);
  EXPECT_EQ(1, t->row_cuts[0]);
  EXPECT_EQ(7, t->row_cuts[1]);
  destroy_texture(t);

  t = create_texture_from_bitmap(picture(4, 8, {}, {2, 5}), TEXTURE_STYLE_3GRID_V);
  ASSERT_NE(nullptr, t);
  EXPECT_EQ(5, t->row_cuts[1]);
  destroy_texture(t);
}

TEST(Texture, TooFewCutsGiveNone) {
  bitmap *one = picture(10, 4, {3}, {});
  EXPECT_EQ(nullptr, create_texture_from_bitmap(one, TEXTURE_STYLE_3GRID_H));
  // A column with one pixel of another colour is no cut.
  bitmap *broken = picture(10, 4, {3, 6}, {});
  // The changed pixel lies in the bottom row, so a scan that stops short of the full height would
  // wrongly accept column 6.
  set_bitmap_pixel_color(broken, 6, 3, 0xFFFF00FE);
  EXPECT_EQ(nullptr, create_texture_from_bitmap(broken, TEXTURE_STYLE_3GRID_H));
  // "9grid" needs two cut rows as well.
  bitmap *nine = picture(9, 9, {2, 6}, {4});
  EXPECT_EQ(nullptr, create_texture_from_bitmap(nine, TEXTURE_STYLE_9GRID));
  EXPECT_EQ(nullptr, create_texture_from_bitmap(nullptr, TEXTURE_STYLE_9GRID));
  // The bitmaps stayed ours.
  destroy_bitmap(one);
  destroy_bitmap(broken);
  destroy_bitmap(nine);
  EXPECT_EQ(nullptr, create_texture("/nonexistent/skin.png", TEXTURE_STYLE_9GRID));
}

TEST(Texture, MultipleModeSlotsAndSize) {
  texture *t = create_texture_ex(TEXTURE_STYLE_3GRID_H);
  ASSERT_NE(nullptr, t);
  EXPECT_EQ(1, t->multiple);
  EXPECT_EQ(0, texture_add_grid_from_bitmap(t, create_bitmap(4, 10, 32), 0));
  EXPECT_EQ(0, texture_add_grid_from_bitmap(t, create_bitmap(1, 10, 32), 1));
  EXPECT_EQ(0, texture_add_grid_from_bitmap(t, create_bitmap(4, 10, 32), 2));
  // The sum over the pieces: 4*10*4 + 1*10*4 + 4*10*4 = 160 + 40 + 160.
  EXPECT_EQ(360, get_texture_size(t));
  EXPECT_EQ(1, texture_add_grid_from_bitmap(t, nullptr, 3));
  bitmap *spare = create_bitmap(1, 1, 32);
  EXPECT_EQ(1, texture_add_grid_from_bitmap(t, spare, 9));
  EXPECT_EQ(1, texture_add_grid_from_bitmap(t, spare, -1));
  // Both slot numbers were refused, so the bitmap still belongs to the test.
  destroy_bitmap(spare);
  // Replacing a piece frees the old one (the sanitizer sees any leak).
  EXPECT_EQ(0, texture_add_grid_from_bitmap(t, create_bitmap(2, 10, 32), 1));
  // Slot 1 now counts 2*10*4 = 80 bytes instead of 40, giving 160 + 80 + 160.
  EXPECT_EQ(400, get_texture_size(t));
  EXPECT_EQ(1, texture_add_grid_from_file(t, "/nonexistent/piece.png", 4));
  destroy_texture(t);
  destroy_texture(nullptr);
  EXPECT_EQ(0, get_texture_size(nullptr));
}

}  // namespace
