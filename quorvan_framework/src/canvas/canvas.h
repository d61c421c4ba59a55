// Canvases: what every render handler paints into. A canvas is a window onto a bitmap with an
// origin and permission flags.
//
// The drawing coordinate (x, y) of a canvas is the pixel (x - x_origin, y - y_origin) of its
// bitmap, and the canvas covers {x_origin, y_origin, x_origin + width, y_origin + height}.
// Rectangles given to fill_canvas and the blends are in points of the 1024 x 768 screen and are
// multiplied by the display scale; origins, sizes, clip rectangles and line and rectangle
// coordinates are pixels.
//
// Ownership: destroy_canvas destroys the canvas's bitmap. A clip's bitmap is a view onto the
// parent's pixels, so the parent must outlive its clips. UI thread only; nothing is locked.
//
// Drawing returns 1 (drawing nothing) when the canvas is missing, has no bitmap or lacks
// CANVAS_FLAG_DRAWABLE, and -1 for an unusable argument.
#pragma once
#include <cstdint>

#include "eui/eui_rect.h"
#include "graphic/bitmap/bitmap.h"
#include "graphic/graphic_objects.h"

struct textenv;

#define CANVAS_KIND_CUSTOM 0
#define CANVAS_KIND_FILE 3

#define CANVAS_FLAG_BLEND_SOURCE 1
#define CANVAS_FLAG_DRAWABLE 2

struct canvas {
  int32_t x_origin;
  int32_t y_origin;
  bitmap *bmp;  // null for a clip that covers nothing
  int32_t kind;
  int32_t flags;
};

// A kind-0 canvas at origin 0 over a new bitmap (create_bitmap); null when it cannot be made.
canvas *create_custom_canvas(const eui_size *size, int32_t depth, int32_t flags);
// A kind-3 canvas at origin 0 over a BMP, PNG or JPEG picture; null when it cannot be loaded.
canvas *create_canvas_from_file(const char *path, int32_t path_length, int32_t flags);
// A new canvas at origin 0 with the source's kind and flags over a nearest-neighbour stretched
// copy of its bitmap; null when the source has no bitmap or the stretch fails.
canvas *stretch_canvas(const canvas *c, int32_t width, int32_t height);
// A new canvas onto the part of c that r (drawing coordinates) covers. origin_mode 1 keeps c's
// drawing coordinates; 0 makes them relative to r's top-left. A rectangle that covers nothing
// gives a canvas without bitmap. Null only when memory runs out (or c is null).
canvas *clip_canvas(const canvas *c, const rect *r, int32_t origin_mode);
// Destroys the bitmap, if any, and the record. 0.
int32_t destroy_canvas(canvas *c);
// resize_bitmap on the canvas's bitmap; 1 for a null canvas.
int32_t resize_canvas(canvas *c, const eui_size *size);

bitmap *get_canvas_bitmap(const canvas *c);
// 1 when there is no bitmap (or no canvas), else 0.
int32_t is_canvas_empty(const canvas *c);
// The covered drawing rectangle in pixels; nothing is written for a null canvas. 0.
int32_t get_canvas_rect(const canvas *c, rect *out);
// The bitmap's size in pixels; nothing is written for a null canvas. 0.
int32_t get_canvas_size(const canvas *c, eui_size *out);
// 32 or 24; -1 without a bitmap.
int32_t get_canvas_depth(const canvas *c);

// Converts a rectangle in points to pixels of c's bitmap: scaled by the display scale and moved
// by minus the origin. The text drawing uses it as the fill does.
void canvas_points_to_bitmap_rect(const canvas *c, const rect *points, rect *out);

// Fills r (points; null: the whole bitmap) with an ARGB colour. 0, 1 (see above), or -1 when r
// lies wholly beyond the bitmap's right or bottom edge or ends before its left or top edge.
int32_t fill_canvas(canvas *c, uint32_t color, const rect *r);
// Text in the environment's font, colours and alignment into r (points): one line, or lines
// wrapped at r's width. Also 1 when length is 0 or less; else the text engine's result (0 drawn,
// 1 for text without characters, text that is not UTF-8, or no memory). `reserved` has no
// effect.
int32_t draw_single_line_text(canvas *c, textenv *env, const char *text, int32_t length,
                              const rect *r, int32_t reserved);
int32_t draw_multi_line_text(canvas *c, textenv *env, const char *text, int32_t length,
                             const rect *r, int32_t reserved);
// graphic_draw_line with the coordinates (pixels) moved by minus the origin.
int32_t draw_line(canvas *c, const pen *p, int32_t x1, int32_t y1, int32_t x2, int32_t y2);
// graphic_draw_rectangle with x and y moved by minus the origin.
int32_t draw_rectangle(canvas *c, const brush *br, const pen *p, int32_t x, int32_t y, int32_t w,
                       int32_t h);

// Blends src onto dest: the source rectangle's top-left is laid on the destination rectangle's
// top-left and the part both cover is blended (nothing is stretched). Rectangles are in points
// of each canvas's drawing coordinates; null means the whole canvas. 1 unless both canvases
// have bitmaps, src has CANVAS_FLAG_BLEND_SOURCE and dest CANVAS_FLAG_DRAWABLE; 0 when nothing
// overlaps; else blend_bitmap's result (0, or -1 for a bad mode). Alpha-channel flag 0.
int32_t blend_canvas(canvas *dest, const canvas *src, const rect *dest_rect, const rect *src_rect,
                     int32_t alpha, int32_t mode);
// The same with the caller's alpha-channel flag. Masks are not supported: a non-null mask gives
// -1.
int32_t blend_canvas_ex(canvas *dest, const canvas *src, const rect *dest_rect,
                        const rect *src_rect, int32_t alpha, int32_t mode, int32_t alpha_channel,
                        const uint8_t *mask);
// Fills the destination rectangle with copies of the source rectangle laid side by side, the
// last row and column cut to fit, with the alpha-channel flag 1. 1 when a canvas is missing or a
// tile fails, else 0 (also when the source rectangle is empty).
int32_t blend_fill_canvas(canvas *dest, const canvas *src, const rect *dest_rect,
                          const rect *src_rect, int32_t alpha, int32_t mode);
// As blend_canvas and blend_fill_canvas with a bitmap as the source (its drawing coordinates are
// its pixels), both with the alpha-channel flag 0; 1 when the canvas has no bitmap, lacks
// CANVAS_FLAG_DRAWABLE, or the bitmap is missing.
int32_t blend_bitmap_to_canvas(canvas *c, const bitmap *b, const rect *dest_rect,
                               const rect *src_rect, int32_t alpha, int32_t mode);
int32_t blend_fill_bitmap_to_canvas(canvas *c, const bitmap *b, const rect *dest_rect,
                                    const rect *src_rect, int32_t alpha, int32_t mode);
