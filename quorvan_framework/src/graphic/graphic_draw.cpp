/*
 * Writes filled areas, lines and rectangles directly into a bitmap's 32-bit pixels and hands text
 * to the text environment's drawing calls. A colour is converted to the bitmap's own value once
 * per call, before any pixel is written. Fills clip their area first and then write whole rows,
 * while lines and borders set single pixels through a bounds-checked helper. A rectangle is built
 * from both: its border pixel by pixel, its inside as a fill.
 */
#include "graphic/graphic_draw.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "graphic/text/textenv.h"

namespace {

// With SSE2 the row is written in up to four stages. A row whose address ends in 8 with 23 pixels
// takes 2 single pixels, one block of 16, one group of 4 and 1 last pixel.
void fill_row_words(uint8_t *row, int32_t count, uint32_t value) {
  int32_t x = 0;
#if defined(__SSE2__)
  // Single pixels up to a 16-byte boundary (pixels are 4-byte aligned), then aligned stores.
  for (; x < count && (reinterpret_cast<uintptr_t>(row + 4 * x) & 15) != 0; ++x) {
    std::memcpy(row + 4 * x, &value, 4);
  }
  const __m128i four = _mm_set1_epi32(static_cast<int32_t>(value));
  for (; x + 16 <= count; x += 16) {
    __m128i *p = reinterpret_cast<__m128i *>(row + 4 * x);
    _mm_store_si128(p, four);
    _mm_store_si128(p + 1, four);
    _mm_store_si128(p + 2, four);
    _mm_store_si128(p + 3, four);
  }
  for (; x + 4 <= count; x += 4) _mm_store_si128(reinterpret_cast<__m128i *>(row + 4 * x), four);
#endif
  // Without SSE2 x is still 0 here and this loop writes the whole row; with it at most three
  // pixels are left.
  for (; x < count; ++x) std::memcpy(row + 4 * x, &value, 4);
}

bool dashed(const pen *p) {
  return p->style == PEN_STYLE_DASH;
}

// Sets the pixel when it lies inside the bitmap.
void plot(bitmap *b, int64_t x, int64_t y, uint32_t value) {
  // The test runs on the 64-bit values, so the casts below cannot wrap a far-off coordinate back
  // into the bitmap.
  if (x < 0 || y < 0 || x >= b->width || y >= b->height) return;
  set_bitmap_pixel_color(b, static_cast<int32_t>(x), static_cast<int32_t>(y), value);
}

}  // namespace

int32_t graphic_fill_bitmap(bitmap *b, uint32_t color, const rect *r) {
  if (b == nullptr || b->pixels == nullptr) return 0;
  rect area = {0, 0, b->width, b->height};
  if (r != nullptr) {
    area.left = std::max(r->left, 0);
    area.top = std::max(r->top, 0);
    area.right = std::min(r->right, b->width);
    area.bottom = std::min(r->bottom, b->height);
  }
  // Equal edges pass and write nothing: on a bitmap 100 wide, a rectangle from 100 to 150 returns
  // 0, while one from 120 to 150 clips to 120..100 and returns -1.
  if (area.right < area.left || area.bottom < area.top) return -1;
  uint32_t value = convert_color_to_bitmap_color(b, color);
  int32_t width = rect_width(&area);
  uint8_t byte = static_cast<uint8_t>(value);
  // True when all four bytes are equal, as in 0x7F7F7F7F, so memset can write the row; 0xFF000000
  // has the low byte 0 and fails the test.
  bool one_byte = value == 0x01010101u * byte;
  for (int32_t y = area.top; y < area.bottom; ++y) {
    uint8_t *row = b->pixels + static_cast<std::ptrdiff_t>(y) * b->pitch + 4 * area.left;
    if (one_byte) {
      std::memset(row, byte, static_cast<size_t>(width) * 4);
    } else {
      fill_row_words(row, width, value);
    }
  }
  return 0;
}

int32_t graphic_draw_line(bitmap *b, const pen *p, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  if (b == nullptr || b->pixels == nullptr || p == nullptr) return -1;
  uint32_t value = convert_color_to_bitmap_color(b, p->color);
  // Widened before subtracting, since the distance between two int32_t coordinates may not fit in
  // 32 bits.
  int64_t dx = int64_t{x2} - x1;
  int64_t dy = int64_t{y2} - y1;

  if (dx == 0 || dy == 0) {
    // Straight lines are the pen's width thick; only steps that stay inside are visited.
    bool vertical = dx == 0;
    int64_t length = vertical ? dy : dx;
    int64_t start = vertical ? y1 : x1;
    int64_t across = vertical ? x1 : y1;
    int64_t limit = vertical ? b->height : b->width;
    int64_t across_limit = vertical ? b->width : b->height;
    // From x1 = -5 to x2 = 10 on a bitmap 8 wide, first is 5 and last is min(15, 13) = 13, which
    // gives the pixels 0 to 7. A negative length puts last below first, so the loop does not run.
    int64_t first = std::max<int64_t>(0, -start);
    int64_t last = std::min<int64_t>(length, limit - start);
    int64_t across_first = std::max<int64_t>(across, 0);
    int64_t across_last = std::min<int64_t>(across + p->width, across_limit);
    for (int64_t i = first; i < last; ++i) {
      // i counts from the line's own start, not from the visible part, so clipping does not shift
      // the dashes.
      if (dashed(p) && (i & 1) != 0) continue;
      for (int64_t k = across_first; k < across_last; ++k) {
        if (vertical) {
          plot(b, k, start + i, value);
        } else {
          plot(b, start + i, k, value);
        }
      }
    }
    return 0;
  }

  // Slanted: one pixel wide, Bresenham along the major axis, the end point not drawn.
  bool x_major = (dx < 0 ? -dx : dx) > (dy < 0 ? -dy : dy);
  int64_t major = x_major ? (dx < 0 ? -dx : dx) : (dy < 0 ? -dy : dy);
  int64_t minor = x_major ? (dy < 0 ? -dy : dy) : (dx < 0 ? -dx : dx);
  int64_t major_step = (x_major ? dx : dy) < 0 ? -1 : 1;
  int64_t minor_step = (x_major ? dy : dx) < 0 ? -1 : 1;
  int64_t x = x1, y = y1;
  // The sign of error decides when the minor axis moves. From (0, 0) to (4, 2) it starts at 0 and
  // the pixels are (0, 0), (1, 1), (2, 1) and (3, 2).
  int64_t error = 2 * minor - major;
  for (int64_t i = 0; i < major; ++i) {
    if (!dashed(p) || (i & 1) == 0) plot(b, x, y, value);
    if (error >= 0) {
      if (x_major) {
        y += minor_step;
      } else {
        x += minor_step;
      }
      error -= 2 * major;
    }
    error += 2 * minor;
    if (x_major) {
      x += major_step;
    } else {
      y += major_step;
    }
  }
  return 0;
}

int32_t graphic_draw_rectangle(bitmap *b, const brush *br, const pen *p, int32_t x, int32_t y,
                               int32_t w, int32_t h) {
  if (b == nullptr || b->pixels == nullptr || p == nullptr || w < 0 || h < 0) return -1;
  int64_t twice_pen = 2 * int64_t{p->width};
  if (twice_pen >= w || twice_pen >= h) {
    graphic_draw_line(b, p, x, y, x + w, y + h);
    return 0;
  }
  uint32_t value = convert_color_to_bitmap_color(b, p->color);
  int64_t right = int64_t{x} + w - 1;
  int64_t bottom = int64_t{y} + h - 1;
  // Top and bottom are drawn in opposite directions, then right and left, so dashes run clockwise
  // and restart at each corner. Step 0 is never skipped, so a dashed border still has its corners.
  for (int64_t i = 0; i < w; ++i) {
    if (dashed(p) && (i & 1) != 0) continue;
    plot(b, x + i, y, value);
    plot(b, right - i, bottom, value);
  }
  for (int64_t i = 0; i < h; ++i) {
    if (dashed(p) && (i & 1) != 0) continue;
    plot(b, right, y + i, value);
    plot(b, x, bottom - i, value);
  }
  if (br != nullptr) {
    // The inside leaves out one pixel per side whatever the pen's width: x = 10 and w = 5 put the
    // border at 10 and 14 and fill 11 to 13.
    rect inside = {x + 1, y + 1, x + w - 1, y + h - 1};
    if (!is_rect_empty(&inside)) graphic_fill_bitmap(b, br->color, &inside);
  }
  return 0;
}

int32_t graphic_draw_single_line_text(bitmap *b, textenv *env, const char *text, int32_t length,
                                      const rect *r, int32_t /*reserved*/) {
  return draw_text_single_line(b, env, text, length, r);
}

int32_t graphic_draw_multi_line_text(bitmap *b, textenv *env, const char *text, int32_t length,
                                     const rect *r, int32_t /*reserved*/) {
  return draw_text_multi_line(b, env, text, length, r);
}
