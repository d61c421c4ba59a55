/*
 * Makes, clips, measures and destroys canvases and passes drawing on to the bitmap layer. The
 * constructors get a bitmap first and hand it to canvas_over, which takes ownership; clip_canvas
 * makes its record itself because a clip may have no bitmap. Each drawing call checks drawable(),
 * converts the coordinates to pixels of the bitmap and calls the matching graphic_ function. Fills
 * and text take points and go through canvas_points_to_bitmap_rect, while lines and rectangles
 * take pixels and only have the origin subtracted.
 */
#include "canvas/canvas.h"

#include "common/mempool_old.h"
#include "eui/display_scale.h"
#include "graphic/bitmap/image_loader.h"
#include "graphic/graphic_draw.h"

namespace {

canvas *alloc_canvas(int32_t kind, int32_t flags) {
  void *mem = nullptr;
  // qv_malloc runs no constructor, so a field added to canvas must also be set here.
  if (qv_malloc(sizeof(canvas), &mem) != QV_SUCCESS || mem == nullptr) return nullptr;
  canvas *c = static_cast<canvas *>(mem);
  c->x_origin = 0;
  c->y_origin = 0;
  c->bmp = nullptr;
  c->kind = kind;
  c->flags = flags;
  return c;
}

// A canvas drawing onto b, which it owns from now on: b is destroyed when no canvas can be made.
// Null for a null b.
canvas *canvas_over(bitmap *b, int32_t kind, int32_t flags) {
  // Callers pass the result of a bitmap call straight in, so a failed creation arrives here as
  // null.
  if (b == nullptr) return nullptr;
  canvas *c = alloc_canvas(kind, flags);
  if (c == nullptr) {
    destroy_bitmap(b);
    return nullptr;
  }
  c->bmp = b;
  return c;
}

bool drawable(const canvas *c) {
  return c != nullptr && c->bmp != nullptr && (c->flags & CANVAS_FLAG_DRAWABLE) != 0;
}

}  // namespace

canvas *create_custom_canvas(const eui_size *size, int32_t depth, int32_t flags) {
  if (size == nullptr) return nullptr;
  return canvas_over(create_bitmap(size->width, size->height, depth), CANVAS_KIND_CUSTOM, flags);
}

canvas *create_canvas_from_file(const char *path, int32_t path_length, int32_t flags) {
  return canvas_over(create_bitmap_from_file(path, path_length), CANVAS_KIND_FILE, flags);
}

canvas *stretch_canvas(const canvas *c, int32_t width, int32_t height) {
  if (c == nullptr || c->bmp == nullptr) return nullptr;
  // kind and flags are copied but the origin is not: the stretched canvas starts at 0 whatever c's
  // origin was.
  return canvas_over(stretch_bitmap(c->bmp, width, height), c->kind, c->flags);
}

canvas *clip_canvas(const canvas *c, const rect *r, int32_t origin_mode) {
  if (c == nullptr || r == nullptr) return nullptr;
  canvas *clip = alloc_canvas(c->kind, c->flags);
  if (clip == nullptr) return nullptr;
  rect parent;
  get_canvas_rect(c, &parent);
  rect covered;
  if (c->bmp == nullptr || intersect_rect(&covered, r, &parent) != 0 || is_rect_empty(&covered)) {
    return clip;  // covers nothing: every drawing onto it returns 1
  }
  rect in_bitmap = covered;
  // covered is in c's drawing coordinates; taking off the origin gives pixels of c->bmp, which
  // clip_bitmap needs.
  offset_rect(&in_bitmap, -c->x_origin, -c->y_origin);
  clip->bmp = clip_bitmap(c->bmp, &in_bitmap);
  if (clip->bmp == nullptr) {
    qv_free(clip);
    return nullptr;
  }
  if (origin_mode == 1) {
    // With c at origin 0 and covered.left at 30, drawing at x 30 lands on the clip's pixel column
    // 0, which is column 30 of c.
    clip->x_origin = covered.left;
    clip->y_origin = covered.top;
  } else {
    // The part of the requested rectangle cut off at the left and top, so that the clip's
    // coordinates start at the requested top-left.
    clip->x_origin = r->left < parent.left ? c->x_origin - r->left : 0;
    // For c at origin 0 and r->top at -10 this gives 10: drawing at y 10 lands on the clip's row
    // 0, and rows 0 to 9 fall outside.
    clip->y_origin = r->top < parent.top ? c->y_origin - r->top : 0;
  }
  return clip;
}

int32_t destroy_canvas(canvas *c) {
  if (c == nullptr) return 0;
  destroy_bitmap(c->bmp);
  qv_free(c);
  return 0;
}

int32_t resize_canvas(canvas *c, const eui_size *size) {
  if (c == nullptr) return 1;
  return resize_bitmap(c->bmp, size);
}

bitmap *get_canvas_bitmap(const canvas *c) {
  return c ? c->bmp : nullptr;
}

int32_t is_canvas_empty(const canvas *c) {
  return (c == nullptr || c->bmp == nullptr) ? 1 : 0;
}

int32_t get_canvas_rect(const canvas *c, rect *out) {
  if (c == nullptr || out == nullptr) return 0;
  // Without a bitmap both sizes are 0 and the rectangle is empty at the origin.
  int32_t width = c->bmp ? c->bmp->width : 0;
  int32_t height = c->bmp ? c->bmp->height : 0;
  eui_set_rect_value(out, c->x_origin, c->y_origin, c->x_origin + width, c->y_origin + height);
  return 0;
}

int32_t get_canvas_size(const canvas *c, eui_size *out) {
  if (c == nullptr || out == nullptr) return 0;
  out->width = c->bmp ? c->bmp->width : 0;
  out->height = c->bmp ? c->bmp->height : 0;
  return 0;
}

int32_t get_canvas_depth(const canvas *c) {
  return get_bitmap_depth(c ? c->bmp : nullptr);
}

void canvas_points_to_bitmap_rect(const canvas *c, const rect *points, rect *out) {
  *out = *points;
  // Scaling comes before the move because origins are already pixels: at scale 2 with x_origin 10,
  // left 20 becomes 40, then 30.
  int32_t scale = get_display_x_scale();
  scale_rect(out, scale, scale);
  offset_rect(out, -c->x_origin, -c->y_origin);
}

int32_t fill_canvas(canvas *c, uint32_t color, const rect *r) {
  if (!drawable(c)) return 1;
  if (r == nullptr) return graphic_fill_bitmap(c->bmp, color, nullptr);
  rect pixels;
  canvas_points_to_bitmap_rect(c, r, &pixels);
  return graphic_fill_bitmap(c->bmp, color, &pixels);
}

int32_t draw_single_line_text(canvas *c, textenv *env, const char *text, int32_t length,
                              const rect *r, int32_t reserved) {
  if (!drawable(c) || length <= 0 || r == nullptr) return 1;
  rect pixels;
  canvas_points_to_bitmap_rect(c, r, &pixels);
  return graphic_draw_single_line_text(c->bmp, env, text, length, &pixels, reserved);
}

int32_t draw_multi_line_text(canvas *c, textenv *env, const char *text, int32_t length,
                             const rect *r, int32_t reserved) {
  if (!drawable(c) || length <= 0 || r == nullptr) return 1;
  rect pixels;
  canvas_points_to_bitmap_rect(c, r, &pixels);
  return graphic_draw_multi_line_text(c->bmp, env, text, length, &pixels, reserved);
}

int32_t draw_line(canvas *c, const pen *p, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  if (!drawable(c)) return 1;
  return graphic_draw_line(c->bmp, p, x1 - c->x_origin, y1 - c->y_origin, x2 - c->x_origin,
                           y2 - c->y_origin);
}

int32_t draw_rectangle(canvas *c, const brush *br, const pen *p, int32_t x, int32_t y, int32_t w,
                       int32_t h) {
  if (!drawable(c)) return 1;
  // w and h are lengths, so the origin does not touch them.
  return graphic_draw_rectangle(c->bmp, br, p, x - c->x_origin, y - c->y_origin, w, h);
}
