// The canvas-level blends: rectangle arithmetic from points of two canvases to areas of their
// bitmaps, and tiling.
#include <algorithm>

#include "canvas/canvas.h"
#include "eui/display_scale.h"
#include "graphic/bitmap/blend.h"

namespace {

// A blend source: a bitmap with the origin of its drawing coordinates.
struct source {
  const bitmap *bmp;
  int32_t x_origin;
  int32_t y_origin;
};

rect covered_rect(const bitmap *b, int32_t x_origin, int32_t y_origin) {
  return {x_origin, y_origin, x_origin + b->width, y_origin + b->height};
}

// Lays SR's top-left on DR's top-left and blends the part both canvases cover. Rectangles are
// already in pixels of the drawing coordinates; null means the whole canvas.
int32_t blend_pixels(canvas *dest, const source &src, const rect *dest_rect, const rect *src_rect,
                     int32_t alpha, int32_t mode, int32_t alpha_channel) {
  rect s_all = covered_rect(src.bmp, src.x_origin, src.y_origin);
  rect d_all = covered_rect(dest->bmp, dest->x_origin, dest->y_origin);
  // sr and dr stay unclipped because their top-left corners are the anchors; the clipped parts go
  // to s and d.
  rect sr = src_rect ? *src_rect : s_all;
  rect dr = dest_rect ? *dest_rect : d_all;
  rect s, d, common;
  if (intersect_rect(&s, &s_all, &sr) != 0 || intersect_rect(&d, &d_all, &dr) != 0) return 0;
  // Both parts are moved so that the requested corners meet at 0, 0. Example: dr from -10 to 40 on
  // a canvas starting at 0 gives d 0 to 40, moved to 10 to 50; with sr 0 to 50, common is 10 to
  // 50. The areas below then become dest 0 to 40 and source 10 to 50, so the ten columns off the
  // left edge are skipped, not shifted.
  offset_rect(&d, -dr.left, -dr.top);
  offset_rect(&s, -sr.left, -sr.top);
  if (intersect_rect(&common, &d, &s) != 0 || is_rect_empty(&common)) return 0;

  rect dest_area = common;
  // Back from the shared coordinates: adding the corner gives drawing coordinates, subtracting the
  // origin gives bitmap pixels.
  offset_rect(&dest_area, dr.left - dest->x_origin, dr.top - dest->y_origin);
  rect src_area = common;
  offset_rect(&src_area, sr.left - src.x_origin, sr.top - src.y_origin);
  return _blend_bitmap(dest->bmp, src.bmp, &dest_area, &src_area, alpha, mode, alpha_channel);
}

void to_pixels(const rect *points, rect *out) {
  *out = *points;
  // Only scales: blend_pixels subtracts the origin itself, so canvas_points_to_bitmap_rect here
  // would take it off twice.
  int32_t scale = get_display_x_scale();
  scale_rect(out, scale, scale);
}

int32_t blend_points(canvas *dest, const source &src, const rect *dest_rect, const rect *src_rect,
                     int32_t alpha, int32_t mode, int32_t alpha_channel) {
  rect dr, sr;
  if (dest_rect) to_pixels(dest_rect, &dr);
  if (src_rect) to_pixels(src_rect, &sr);
  // Null is passed on as null: the whole canvas is already measured in pixels and must not be
  // scaled.
  return blend_pixels(dest, src, dest_rect ? &dr : nullptr, src_rect ? &sr : nullptr, alpha, mode,
                      alpha_channel);
}

// Tiles SR over DR, row by row; the last row and column are cut to fit.
int32_t tile(canvas *dest, const source &src, const rect *dest_rect, const rect *src_rect,
             int32_t alpha, int32_t mode, int32_t alpha_channel) {
  rect dr = covered_rect(dest->bmp, dest->x_origin, dest->y_origin);
  rect sr = covered_rect(src.bmp, src.x_origin, src.y_origin);
  if (dest_rect) to_pixels(dest_rect, &dr);
  if (src_rect) to_pixels(src_rect, &sr);
  int32_t w = rect_width(&sr);
  int32_t h = rect_height(&sr);
  // An empty source has nothing to copy, and a step of 0 would keep the loops below from ending.
  if (w <= 0 || h <= 0) return 0;
  // y and x are 64-bit because the last step may go past the int32_t range when dr ends near its
  // limit.
  for (int64_t y = dr.top; y < dr.bottom; y += h) {
    int32_t th = static_cast<int32_t>(std::min<int64_t>(h, dr.bottom - y));
    for (int64_t x = dr.left; x < dr.right; x += w) {
      // A dr 250 wide with tiles of 100 gives widths 100, 100 and 50.
      int32_t tw = static_cast<int32_t>(std::min<int64_t>(w, dr.right - x));
      rect d = {static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<int32_t>(x) + tw,
                static_cast<int32_t>(y) + th};
      rect s = {sr.left, sr.top, sr.left + tw, sr.top + th};
      // A tile wholly outside dest returns 0 and the loop goes on; a failure stops it, with the
      // earlier tiles already drawn.
      if (blend_pixels(dest, src, &d, &s, alpha, mode, alpha_channel) != 0) return 1;
    }
  }
  return 0;
}

bool usable_pair(const canvas *dest, const canvas *src) {
  return dest != nullptr && src != nullptr && dest->bmp != nullptr && src->bmp != nullptr &&
         (src->flags & CANVAS_FLAG_BLEND_SOURCE) != 0 && (dest->flags & CANVAS_FLAG_DRAWABLE) != 0;
}

// A plain bitmap has no blend flag, so having pixels is what qualifies it as a source.
bool usable_target(const canvas *c, const bitmap *b) {
  return c != nullptr && c->bmp != nullptr && (c->flags & CANVAS_FLAG_DRAWABLE) != 0 &&
         b != nullptr && b->pixels != nullptr;
}

}  // namespace

int32_t blend_canvas(canvas *dest, const canvas *src, const rect *dest_rect, const rect *src_rect,
                     int32_t alpha, int32_t mode) {
  return blend_canvas_ex(dest, src, dest_rect, src_rect, alpha, mode, 0, nullptr);
}

int32_t blend_canvas_ex(canvas *dest, const canvas *src, const rect *dest_rect,
                        const rect *src_rect, int32_t alpha, int32_t mode, int32_t alpha_channel,
                        const uint8_t *mask) {
  // Checked before the mask, so an unusable canvas gives 1 even when a mask is passed.
  if (!usable_pair(dest, src)) return 1;
  if (mask != nullptr) return -1;
  return blend_points(dest, {src->bmp, src->x_origin, src->y_origin}, dest_rect, src_rect, alpha,
                      mode, alpha_channel);
}

int32_t blend_fill_canvas(canvas *dest, const canvas *src, const rect *dest_rect,
                          const rect *src_rect, int32_t alpha, int32_t mode) {
  if (dest == nullptr || src == nullptr) return 1;
  if (!usable_pair(dest, src)) {
    // A canvas without bitmap or permission makes the first tile fail; an empty source
    // rectangle draws no tile at all.
    if (src_rect != nullptr && is_rect_empty(src_rect)) return 0;
    return 1;
  }
  return tile(dest, {src->bmp, src->x_origin, src->y_origin}, dest_rect, src_rect, alpha, mode, 1);
}

int32_t blend_bitmap_to_canvas(canvas *c, const bitmap *b, const rect *dest_rect,
                               const rect *src_rect, int32_t alpha, int32_t mode) {
  if (!usable_target(c, b)) return 1;
  // src_rect is in points here too: at scale 2, 0 to 16 reads pixels 0 to 32 of b.
  return blend_points(c, {b, 0, 0}, dest_rect, src_rect, alpha, mode, 0);
}

int32_t blend_fill_bitmap_to_canvas(canvas *c, const bitmap *b, const rect *dest_rect,
                                    const rect *src_rect, int32_t alpha, int32_t mode) {
  if (!usable_target(c, b)) return 1;
  return tile(c, {b, 0, 0}, dest_rect, src_rect, alpha, mode, 0);
}
