// Rectangles, sizes and points of the UI framework, and the functions on them.
//
// A rect is {left, top, right, bottom}; right and bottom are exclusive, so width = right - left
// and height = bottom - top. A rect is empty when left >= right or top >= bottom. Plain values:
// any thread may use them.
#pragma once
#include <cstdint>

struct rect {
  int32_t left;
  int32_t top;
  int32_t right;
  int32_t bottom;
};

struct eui_size {
  int32_t width;
  int32_t height;
};

struct eui_point {
  int32_t x;
  int32_t y;
};

// Sets the four values; all four become 0 when right < left or bottom < top.
void set_rect(rect *r, int32_t left, int32_t top, int32_t right, int32_t bottom);
// Sets the four values as given.
void eui_set_rect_value(rect *r, int32_t left, int32_t top, int32_t right, int32_t bottom);
void copy_rect(rect *dest, const rect *src);
void set_rect_empty(rect *r);
// 1 when empty (or null), else 0.
int32_t is_rect_empty(const rect *r);
// 1 when all four values are equal.
int32_t is_rect_equal(const rect *a, const rect *b);
void offset_rect(rect *r, int32_t dx, int32_t dy);
// 1 when the point lies inside or on any of the four edges.
int32_t point_in_rect(const rect *r, int32_t x, int32_t y);
// 0 when a and b meet (a zero-width or zero-height intersection counts) and out holds the
// intersection; else out is set empty and 1 is returned. out may be a or b.
int32_t intersect_rect(rect *out, const rect *a, const rect *b);
// The smallest rect holding both (empty rects are not special).
void union_rect(rect *out, const rect *a, const rect *b);
// Multiplies left and right by sx, top and bottom by sy.
void scale_rect(rect *r, int32_t sx, int32_t sy);
// Divides left and right by dx, top and bottom by dy (truncating); an axis whose divisor is 0
// is left as it is.
void scale_rect_div(rect *r, int32_t dx, int32_t dy);

static inline int32_t rect_width(const rect *r) {
  return r->right - r->left;
}
static inline int32_t rect_height(const rect *r) {
  return r->bottom - r->top;
}
