// Drawing straight onto bitmaps, in the bitmap's pixel coordinates. Colours are written as they
// are (no blending). UI thread.
#pragma once
#include <cstdint>

#include "eui/eui_rect.h"
#include "graphic/bitmap/bitmap.h"
#include "graphic/graphic_objects.h"

struct textenv;

// Fills r (null: the whole bitmap), clipped to the bitmap, with an ARGB colour. 0 (also for a
// null bitmap), or -1 when the clipped rectangle has its right before its left or its bottom
// before its top (r lies wholly beyond an edge).
int32_t graphic_fill_bitmap(bitmap *b, uint32_t color, const rect *r);

// A line in the pen's colour; pixels outside the bitmap are skipped. Vertical lines run from y1
// down to y2 - 1 and are the pen's width wide (to the right); horizontal lines run from x1 to
// x2 - 1 and are the pen's width high (downwards); nothing is drawn for a line that goes up or
// left. Slanted lines are one pixel wide, Bresenham from (x1, y1), without (x2, y2). A dash pen
// draws every other step. 0, or -1 without a bitmap or pen.
int32_t graphic_draw_line(bitmap *b, const pen *p, int32_t x1, int32_t y1, int32_t x2, int32_t y2);

// The one-pixel border of [x, x + w) x [y, y + h) in the pen's colour and, with a brush, its
// inside in the brush's colour. When twice the pen width reaches w or h, the line from (x, y)
// to (x + w, y + h) is drawn instead. 0, or -1 without a bitmap or pen, or for w or h below 0.
int32_t graphic_draw_rectangle(bitmap *b, const brush *br, const pen *p, int32_t x, int32_t y,
                               int32_t w, int32_t h);

// Text in the environment's font, colours and alignment, r in pixels of the bitmap: one line, or
// lines wrapped at r's width. `reserved` is passed along by callers and has no effect. 0 drawn,
// 1 when the text has no characters, is not UTF-8, or memory runs out.
int32_t graphic_draw_single_line_text(bitmap *b, textenv *env, const char *text, int32_t length,
                                      const rect *r, int32_t reserved);
int32_t graphic_draw_multi_line_text(bitmap *b, textenv *env, const char *text, int32_t length,
                                     const rect *r, int32_t reserved);
