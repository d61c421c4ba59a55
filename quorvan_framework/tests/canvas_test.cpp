/*
 * Checks canvas drawing down to the pixel: fills, clips, lines, rectangles, blends, tiling and
 * stretching. Canvases come from make_canvas, are drawn on, and are then read back from their
 * bitmap, either as a set of coordinates to compare with an expected set or as single colours. The
 * blend and stretch tests use a source whose colours encode coordinates, so a result also shows
 * which source pixel was copied. The display scale is module-wide state shared by the tests, and
 * the fixture puts it back to 1 after each one.
 */
#include "canvas/canvas.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "eui/display_scale.h"
#include "graphic/graphic_draw.h"

namespace {

// Frees a canvas when its pointer leaves scope, also when an ASSERT returns early. Locals are
// destroyed in reverse order, so a clip declared after its parent canvas goes first.
struct CanvasDeleter {
  void operator()(canvas *c) const { destroy_canvas(c); }
};
using CanvasPtr = std::unique_ptr<canvas, CanvasDeleter>;

using PixelSet = std::set<std::pair<int32_t, int32_t>>;

// The default flags let a canvas serve both as a drawing target and as a blend source; the
// permission tests pass a single flag instead.
CanvasPtr make_canvas(int32_t width, int32_t height, int32_t flags = 3) {
  eui_size size = {width, height};
  return CanvasPtr(create_custom_canvas(&size, 32, flags));
}

// The pixels of b that differ from `background`.
PixelSet changed_pixels(const bitmap *b, uint32_t background) {
  PixelSet out;
  for (int32_t y = 0; y < b->height; ++y) {
    for (int32_t x = 0; x < b->width; ++x) {
      // A pixel painted in exactly the background colour counts as untouched, so tests must draw
      // in a different colour.
      if (get_bitmap_pixel_color(b, x, y) != background) out.insert({x, y});
    }
  }
  return out;
}

PixelSet with_color(const bitmap *b, uint32_t color) {
  PixelSet out;
  for (int32_t y = 0; y < b->height; ++y) {
    for (int32_t x = 0; x < b->width; ++x) {
      if (get_bitmap_pixel_color(b, x, y) == color) out.insert({x, y});
    }
  }
  return out;
}

// Right and bottom are exclusive: block(0, 0, 4, 3) holds 12 pixels, with x from 0 to 3 and y from
// 0 to 2.
PixelSet block(int32_t left, int32_t top, int32_t right, int32_t bottom) {
  PixelSet out;
  for (int32_t y = top; y < bottom; ++y) {
    for (int32_t x = left; x < right; ++x) out.insert({x, y});
  }
  return out;
}

class CanvasTest : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT too, so a test that sets scale 2 cannot change the pixel positions
  // later tests expect.
  void TearDown() override { set_module_display_scale(1, 1); }
};

TEST_F(CanvasTest, FillAtScaleTwoThroughAClip) {
  set_module_display_scale(2, 2);
  CanvasPtr screen = make_canvas(100, 60);
  // Fill rectangles are in points: at scale 2, 10..20 becomes pixels 20..40 on both axes.
  rect points = {10, 10, 20, 20};
  ASSERT_EQ(0, fill_canvas(screen.get(), 0xFF112233, &points));
  EXPECT_EQ(block(20, 20, 40, 40), changed_pixels(screen->bmp, 0xFF000000));

  CanvasPtr screen2 = make_canvas(100, 60);
  // The clip rectangle is in pixels, as its origin shows: the left edge at -6 gives an x origin of
  // 6, not 12. The origin is taken off when drawing, so the fill's pixels 20..40 land at 14..34 in
  // the parent.
  rect cut = {-6, 0, 94, 60};
  CanvasPtr clip(clip_canvas(screen2.get(), &cut, 0));
  ASSERT_NE(nullptr, clip->bmp);
  ASSERT_EQ(6, clip->x_origin);
  ASSERT_EQ(0, clip->y_origin);
  ASSERT_EQ(0, fill_canvas(clip.get(), 0xFF112233, &points));
  EXPECT_EQ(block(14, 20, 34, 40), changed_pixels(screen2->bmp, 0xFF000000));
}

TEST_F(CanvasTest, FillFailures) {
  CanvasPtr c = make_canvas(10, 10);
  rect beyond = {10, 0, 20, 5};  // starts at the right edge: nothing left after clipping
  EXPECT_EQ(0, fill_canvas(c.get(), 0xFFFFFFFF, &beyond));
  // One past the right edge is an error, while a rectangle starting exactly on the edge is merely
  // empty and succeeds.
  rect past = {11, 0, 20, 5};
  EXPECT_EQ(-1, fill_canvas(c.get(), 0xFFFFFFFF, &past));
  rect before = {0, -9, 5, -1};
  EXPECT_EQ(-1, fill_canvas(c.get(), 0xFFFFFFFF, &before));
  // Without the drawable flag the fill is refused with 1, the same result as for a null canvas; -1
  // is kept for the bad rectangles above.
  CanvasPtr source_only = make_canvas(10, 10, CANVAS_FLAG_BLEND_SOURCE);
  rect r = {0, 0, 5, 5};
  EXPECT_EQ(1, fill_canvas(source_only.get(), 0xFFFFFFFF, &r));
  EXPECT_EQ(1, fill_canvas(nullptr, 0xFFFFFFFF, &r));
  EXPECT_TRUE(changed_pixels(c->bmp, 0xFF000000).empty());
  // A colour with four equal bytes and one without fill alike.
  ASSERT_EQ(0, fill_canvas(c.get(), 0xFFFFFFFF, &r));
  // A null rectangle fills the whole canvas, which is why the far corner (9, 9) is the pixel to
  // check.
  ASSERT_EQ(0, fill_canvas(c.get(), 0x80123456, nullptr));
  EXPECT_EQ(0x80123456u, get_bitmap_pixel_color(c->bmp, 9, 9));
}

TEST_F(CanvasTest, ClipOrigins) {
  CanvasPtr c = make_canvas(100, 100);
  rect r = {-10, -20, 50, 50};
  // The last argument picks the coordinate system. With 0, the point (0, 0) is the corner of the
  // requested rectangle, here 10 left of and 20 above the parent, hence the origins 10 and 20.
  // With 1, the parent's own coordinates stay valid. The size is cut to the parent either way: 50
  // x 50.
  CanvasPtr clip0(clip_canvas(c.get(), &r, 0));
  CanvasPtr clip1(clip_canvas(c.get(), &r, 1));
  eui_size size;
  get_canvas_size(clip0.get(), &size);
  EXPECT_EQ(50, size.width);
  EXPECT_EQ(50, size.height);
  EXPECT_EQ(10, clip0->x_origin);
  EXPECT_EQ(20, clip0->y_origin);
  EXPECT_EQ(0, clip1->x_origin);
  EXPECT_EQ(0, clip1->y_origin);

  // Drawing through a clip lands in the parent's pixels; destroying the clip keeps them.
  pen *p = create_pen(0xFFFFFFFF, 1, PEN_STYLE_SOLID);
  rect inner = {20, 30, 60, 70};
  CanvasPtr clip2(clip_canvas(c.get(), &inner, 1));
  // The end point is not drawn, so this line is the single pixel (25, 35), given in the parent's
  // coordinates.
  EXPECT_EQ(0, draw_line(clip2.get(), p, 25, 35, 25, 36));
  clip2.reset();
  EXPECT_EQ(0xFFFFFFFFu, get_bitmap_pixel_color(c->bmp, 25, 35));
  destroy_pen(p);

  rect outside = {200, 200, 300, 300};
  // A rectangle wholly outside the parent yields an empty canvas, not null. It refuses drawing but
  // must still be destroyed.
  CanvasPtr none(clip_canvas(c.get(), &outside, 0));
  ASSERT_NE(nullptr, none);
  EXPECT_EQ(1, is_canvas_empty(none.get()));
  rect any = {0, 0, 5, 5};
  EXPECT_EQ(1, fill_canvas(none.get(), 0xFFFFFFFF, &any));
  // release() gives up ownership first, so the deleter does not destroy the canvas a second time.
  EXPECT_EQ(0, destroy_canvas(none.release()));
}

struct LineCase {
  const char *name;
  int32_t x1, y1, x2, y2, width, style;
  std::vector<std::pair<int32_t, int32_t>> pixels;
};

// GoogleTest finds this overload by argument type and prints the case name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const LineCase &c, std::ostream *os) {
  *os << c.name;
}

class LineTable : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineTable, DrawsExactlyThesePixels) {
  const LineCase &lc = GetParam();
  CanvasPtr c = make_canvas(16, 16);
  pen *p = create_pen(0xFFFFFFFF, lc.width, lc.style);
  EXPECT_EQ(0, draw_line(c.get(), p, lc.x1, lc.y1, lc.x2, lc.y2));
  destroy_pen(p);
  EXPECT_EQ(PixelSet(lc.pixels.begin(), lc.pixels.end()), changed_pixels(c->bmp, 0xFF000000));
}

// The rows pin down these rules: the end point is left out, and horizontal or vertical lines that
// run backwards draw nothing. The width counts for a horizontal line but not for the steep one.
// Sloping lines step along their longer axis and round the other: in "steep", x is 2 * y / 10, so
// y = 2 gives 0.4 and x = 0, while y = 3 gives 0.6 and x = 1. Dashes keep every second pixel,
// beginning with the first.
const LineCase kLines[] = {
    {"point", 5, 5, 5, 5, 1, PEN_STYLE_SOLID, {}},
    {"horizontal_wide",
     0,
     0,
     3,
     0,
     2,
     PEN_STYLE_SOLID,
     {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}}},
    {"horizontal_backwards", 3, 0, 0, 0, 1, PEN_STYLE_SOLID, {}},
    {"vertical", 2, 1, 2, 4, 1, PEN_STYLE_SOLID, {{2, 1}, {2, 2}, {2, 3}}},
    {"vertical_up", 2, 4, 2, 1, 1, PEN_STYLE_SOLID, {}},
    {"vertical_dash", 0, 0, 0, 6, 1, PEN_STYLE_DASH, {{0, 0}, {0, 2}, {0, 4}}},
    {"steep",
     0,
     0,
     2,
     10,
     3,
     PEN_STYLE_SOLID,
     {{0, 0}, {0, 1}, {0, 2}, {1, 3}, {1, 4}, {1, 5}, {1, 6}, {1, 7}, {2, 8}, {2, 9}}},
    {"flat",
     0,
     0,
     10,
     2,
     1,
     PEN_STYLE_SOLID,
     {{0, 0}, {1, 0}, {2, 0}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 2}, {9, 2}}},
    {"flat_dash", 0, 0, 10, 2, 1, PEN_STYLE_DASH, {{0, 0}, {2, 0}, {4, 1}, {6, 1}, {8, 2}}},
    {"leaves_the_bitmap", 14, 0, 20, 0, 1, PEN_STYLE_SOLID, {{14, 0}, {15, 0}}},
};

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Lines, LineTable, ::testing::ValuesIn(kLines),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(CanvasTest, Rectangles) {
  CanvasPtr c = make_canvas(8, 8);
  pen *p = create_pen(0xFFFFFFFF, 1, PEN_STYLE_SOLID);
  brush *b = create_brush(0xFF00FF00, 0, 0);
  ASSERT_EQ(0, draw_rectangle(c.get(), nullptr, p, 0, 0, 4, 3));
  // With a width of 4 and a height of 3, a one-pixel border leaves just (1, 1) and (2, 1) inside.
  // Without a brush those two stay untouched.
  PixelSet border = block(0, 0, 4, 3);
  border.erase({1, 1});
  border.erase({2, 1});
  EXPECT_EQ(border, changed_pixels(c->bmp, 0xFF000000));
  ASSERT_EQ(0, draw_rectangle(c.get(), b, p, 0, 0, 4, 3));
  EXPECT_EQ(PixelSet({{1, 1}, {2, 1}}), with_color(c->bmp, 0xFF00FF00));
  EXPECT_EQ(block(0, 0, 4, 3), changed_pixels(c->bmp, 0xFF000000));
  EXPECT_EQ(border, with_color(c->bmp, 0xFFFFFFFF));

  // Too narrow for the pen: the diagonal from (x, y) to (x + w, y + h) instead.
  CanvasPtr d = make_canvas(8, 8);
  // The line runs from (1, 1) to (3, 5) without its end. Halves round up: at y = 2 the exact x is
  // 1.5 and becomes 2, at y = 4 it is 2.5 and becomes 3. The brush paints nothing.
  ASSERT_EQ(0, draw_rectangle(d.get(), b, p, 1, 1, 2, 4));
  EXPECT_EQ(PixelSet({{1, 1}, {2, 2}, {2, 3}, {3, 4}}), changed_pixels(d->bmp, 0xFF000000));

  EXPECT_EQ(-1, draw_rectangle(d.get(), b, nullptr, 0, 0, 4, 4));
  EXPECT_EQ(-1, draw_rectangle(d.get(), b, p, 0, 0, -1, 4));
  EXPECT_EQ(-1, draw_line(d.get(), nullptr, 0, 0, 4, 4));
  // The two destroy calls report success differently: 1 for a brush, 0 for a pen.
  EXPECT_EQ(1, destroy_brush(b));
  EXPECT_EQ(0, destroy_pen(p));
}

// A source whose every pixel tells its own position: 0xFF80, then x and y.
CanvasPtr position_canvas(int32_t width, int32_t height, int32_t flags) {
  CanvasPtr c = make_canvas(width, height, flags);
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      // x fills bits 8 to 15 and y bits 0 to 7, so both must stay below 256 or the colours would
      // no longer be unique.
      set_bitmap_pixel_color(c->bmp, x, y, 0xFF800000u | (x << 8) | y);
    }
  }
  return c;
}

TEST_F(CanvasTest, BlendPlacesTheSourceRectangle) {
  CanvasPtr dest = make_canvas(200, 200);
  CanvasPtr src = position_canvas(40, 40, 3);
  // The rectangles differ in size and nothing is stretched: the smaller width and the smaller
  // height win, giving 5 x 10 pixels. Destination (104, 103) therefore shows source (4, 3).
  rect s = {0, 0, 10, 10}, d = {100, 100, 105, 120};
  ASSERT_EQ(0, blend_canvas(dest.get(), src.get(), &d, &s, 255, 0));
  EXPECT_EQ(block(100, 100, 105, 110), changed_pixels(dest->bmp, 0xFF000000));
  EXPECT_EQ(0xFF800403u, get_bitmap_pixel_color(dest->bmp, 104, 103));

  // At scale 2 the same points cover twice the pixels.
  set_module_display_scale(2, 2);
  CanvasPtr dest2 = make_canvas(300, 300);
  ASSERT_EQ(0, blend_canvas(dest2.get(), src.get(), &d, &s, 255, 0));
  EXPECT_EQ(block(200, 200, 210, 220), changed_pixels(dest2->bmp, 0xFF000000));
  // Source and destination points are both doubled, so the offset (9, 19) inside the block is
  // source pixel (9, 19), or 0x09 and 0x13.
  EXPECT_EQ(0xFF800913u, get_bitmap_pixel_color(dest2->bmp, 209, 219));
}

TEST_F(CanvasTest, BlendPermissions) {
  CanvasPtr dest = make_canvas(10, 10);
  CanvasPtr picture = make_canvas(10, 10, CANVAS_FLAG_BLEND_SOURCE);
  CanvasPtr no_source = make_canvas(10, 10, CANVAS_FLAG_DRAWABLE);
  EXPECT_EQ(1, blend_canvas(picture.get(), dest.get(), nullptr, nullptr, 255, 7));
  EXPECT_EQ(1, blend_canvas(dest.get(), no_source.get(), nullptr, nullptr, 255, 7));
  EXPECT_EQ(0, blend_canvas(dest.get(), picture.get(), nullptr, nullptr, 255, 7));
  EXPECT_EQ(-1, blend_canvas(dest.get(), picture.get(), nullptr, nullptr, 255, 9));
  rect far = {50, 50, 60, 60};
  // The last argument 9 was refused just above, yet here the call succeeds: with no destination
  // area left, it is never rejected.
  EXPECT_EQ(0, blend_canvas(dest.get(), picture.get(), &far, nullptr, 255, 9));
  EXPECT_EQ(1, blend_bitmap_to_canvas(picture.get(), dest->bmp, nullptr, nullptr, 255, 0));
  EXPECT_EQ(1, blend_bitmap_to_canvas(dest.get(), nullptr, nullptr, nullptr, 255, 0));
  uint8_t mask[100] = {};
  // The same canvases and the same 7 succeed in the plain call; passing a mask makes the call
  // fail.
  EXPECT_EQ(-1, blend_canvas_ex(dest.get(), picture.get(), nullptr, nullptr, 255, 7, 0, mask));
}

TEST_F(CanvasTest, BlendFillTilesAndCutsTheLastTiles) {
  CanvasPtr dest = make_canvas(100, 80);
  CanvasPtr src = position_canvas(30, 20, 3);
  rect d = {0, 0, 70, 50};
  ASSERT_EQ(0, blend_fill_canvas(dest.get(), src.get(), &d, nullptr, 255, 0));
  for (int32_t y = 0; y < 80; ++y) {
    for (int32_t x = 0; x < 100; ++x) {
      // The tiles are 30 x 20, so 70 x 50 takes columns of 30, 30 and 10 and rows of 20, 20 and
      // 10. Pixel (69, 49) shows source (9, 9).
      uint32_t want = (x < 70 && y < 50) ? (0xFF800000u | ((x % 30) << 8) | (y % 20)) : 0xFF000000;
      ASSERT_EQ(want, get_bitmap_pixel_color(dest->bmp, x, y)) << x << "," << y;
    }
  }

  // The same through a bitmap source at scale 2, from a source rectangle inside the picture.
  set_module_display_scale(2, 2);
  CanvasPtr dest2 = make_canvas(40, 40);
  rect d2 = {1, 1, 11, 6};  // pixels 2..22 x 2..12
  rect s2 = {2, 1, 5, 3};   // pixels 4..10 x 2..6: tiles of 6 x 4
  ASSERT_EQ(0, blend_fill_bitmap_to_canvas(dest2.get(), src->bmp, &d2, &s2, 255, 0));
  for (int32_t y = 0; y < 40; ++y) {
    for (int32_t x = 0; x < 40; ++x) {
      bool inside = x >= 2 && x < 22 && y >= 2 && y < 12;
      // Each tile restarts at source pixel (4, 2). For (21, 11) that gives x = 4 + 19 % 6 = 5 and
      // y = 2 + 9 % 4 = 3.
      uint32_t want =
          inside ? (0xFF800000u | ((4 + (x - 2) % 6) << 8) | (2 + (y - 2) % 4)) : 0xFF000000u;
      ASSERT_EQ(want, get_bitmap_pixel_color(dest2->bmp, x, y)) << x << "," << y;
    }
  }

  // A source of zero width has no tile to repeat; the call must still return, and counts as
  // success.
  rect empty = {3, 3, 3, 8};
  EXPECT_EQ(0, blend_fill_canvas(dest.get(), src.get(), &d, &empty, 255, 0));
  EXPECT_EQ(1, blend_fill_canvas(dest.get(), nullptr, &d, nullptr, 255, 0));
  // The tiling call answers 1 to the value 9, where blend_canvas answers -1.
  EXPECT_EQ(1, blend_fill_canvas(dest.get(), src.get(), &d, nullptr, 255, 9));
}

TEST_F(CanvasTest, StretchAndCreate) {
  CanvasPtr src = position_canvas(2, 1, 1);
  src->kind = CANVAS_KIND_FILE;
  CanvasPtr big(stretch_canvas(src.get(), 4, 2));
  ASSERT_NE(nullptr, big);
  EXPECT_EQ(CANVAS_KIND_FILE, big->kind);
  EXPECT_EQ(1, big->flags);
  // Doubling both sides maps each pixel to half its coordinates: (1, 1) comes from (0, 0) and (2,
  // 0) from (1, 0). Kind and flags are carried over from the source.
  EXPECT_EQ(0xFF800000u, get_bitmap_pixel_color(big->bmp, 1, 1));
  EXPECT_EQ(0xFF800100u, get_bitmap_pixel_color(big->bmp, 2, 0));
  EXPECT_EQ(32, get_canvas_depth(big.get()));
  rect r;
  // The canvas rectangle starts at the origin, so moving it to 5 shifts the right edge to 5 + 4 =
  // 9.
  big->x_origin = 5;
  get_canvas_rect(big.get(), &r);
  EXPECT_EQ(5, r.left);
  EXPECT_EQ(9, r.right);
  EXPECT_EQ(2, r.bottom);
  eui_size zero = {0, 4};
  EXPECT_EQ(nullptr, create_custom_canvas(&zero, 32, 3));
  eui_size smaller = {1, 1};
  EXPECT_EQ(0, resize_canvas(big.get(), &smaller));
  EXPECT_EQ(1, resize_canvas(nullptr, &smaller));
}

}  // namespace
