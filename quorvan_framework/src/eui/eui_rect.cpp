/*
 * Does integer arithmetic on rectangles held as four edges. The functions that take pointers
 * accept null and then change nothing. Sums and products are not checked for overflow, so callers
 * must keep coordinates in range.
 */
#include "eui/eui_rect.h"

#include <algorithm>

// Equal edges are kept: 5, 5, 5, 9 stays a zero-width rect at x 5 and is not reset to zeros.
void set_rect(rect *r, int32_t left, int32_t top, int32_t right, int32_t bottom) {
  if (r == nullptr) return;
  if (right < left || bottom < top) {
    set_rect_empty(r);
    return;
  }
  eui_set_rect_value(r, left, top, right, bottom);
}

void eui_set_rect_value(rect *r, int32_t left, int32_t top, int32_t right, int32_t bottom) {
  if (r == nullptr) return;
  r->left = left;
  r->top = top;
  r->right = right;
  r->bottom = bottom;
}

void copy_rect(rect *dest, const rect *src) {
  if (dest != nullptr && src != nullptr) *dest = *src;
}

void set_rect_empty(rect *r) {
  eui_set_rect_value(r, 0, 0, 0, 0);
}

// Inverted edges count as empty too, which matters for rects filled by eui_set_rect_value, as it
// does not check their order.
int32_t is_rect_empty(const rect *r) {
  if (r == nullptr) return 1;
  return (r->top >= r->bottom || r->left >= r->right) ? 1 : 0;
}

int32_t is_rect_equal(const rect *a, const rect *b) {
  if (a == nullptr || b == nullptr) return 0;
  return (a->left == b->left && a->top == b->top && a->right == b->right && a->bottom == b->bottom)
             ? 1
             : 0;
}

void offset_rect(rect *r, int32_t dx, int32_t dy) {
  if (r == nullptr) return;
  r->left += dx;
  r->right += dx;
  r->top += dy;
  r->bottom += dy;
}

int32_t point_in_rect(const rect *r, int32_t x, int32_t y) {
  if (r == nullptr) return 0;
  return (x >= r->left && x <= r->right && y >= r->top && y <= r->bottom) ? 1 : 0;
}

// Works in a local copy so that out may alias an input. {0,0,10,10} and {10,0,20,10} give
// {10,0,10,10} and 0, although is_rect_empty calls that result empty.
int32_t intersect_rect(rect *out, const rect *a, const rect *b) {
  if (out == nullptr || a == nullptr || b == nullptr) return 1;
  rect r = {std::max(a->left, b->left), std::max(a->top, b->top), std::min(a->right, b->right),
            std::min(a->bottom, b->bottom)};
  if (r.right < r.left || r.bottom < r.top) {
    set_rect_empty(out);
    return 1;
  }
  *out = r;
  return 0;
}

// An all-zero rect pulls the result to the origin: {5,5,10,10} with {0,0,0,0} gives {0,0,10,10}.
void union_rect(rect *out, const rect *a, const rect *b) {
  if (out == nullptr || a == nullptr || b == nullptr) return;
  rect r = {std::min(a->left, b->left), std::min(a->top, b->top), std::max(a->right, b->right),
            std::max(a->bottom, b->bottom)};
  *out = r;
}

void scale_rect(rect *r, int32_t sx, int32_t sy) {
  if (r == nullptr) return;
  r->left *= sx;
  r->right *= sx;
  r->top *= sy;
  r->bottom *= sy;
}

// Each edge is truncated toward zero on its own, so sizes can shrink unevenly: left -3 and right 7
// divided by 2 become -1 and 3, a width of 4 where 10 / 2 is 5.
void scale_rect_div(rect *r, int32_t dx, int32_t dy) {
  if (r == nullptr) return;
  if (dx != 0) {
    r->left /= dx;
    r->right /= dx;
  }
  if (dy != 0) {
    r->top /= dy;
    r->bottom /= dy;
  }
}
