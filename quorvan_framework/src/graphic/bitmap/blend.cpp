/*
 * Draws one bitmap rectangle onto another by reducing the request to a plain copy or one row
 * kernel. _blend_bitmap checks its arguments, then rewrites the mode step by step into the
 * cheapest equal one, and last picks a kernel by mode, alpha handling and address alignment. The
 * kernel tables are constant.
 */
#include "graphic/bitmap/blend.h"

#include <algorithm>

#include "graphic/bitmap/blend_kernels.h"

namespace {

bool usable_area(const bitmap *b, const rect *r) {
  return r != nullptr && !is_rect_empty(r) && r->left >= 0 && r->top >= 0 && r->right <= b->width &&
         r->bottom <= b->height;
}

// The tables below are filled by position, so their entries must follow this order: plain, plain
// with alpha, aligned, aligned with alpha.
struct bit_kernels {
  blend_bit_kernel plain, plain_a, aligned, aligned_a;
};

struct alpha_kernels {
  blend_alpha_kernel plain, plain_a, aligned, aligned_a;
};

const bit_kernels kAndKernels = {opt_blend_and, opt_blend_and_a, opt_blend_aligned_and,
                                 opt_blend_aligned_and_a};
const bit_kernels kEraseKernels = {opt_blend_erase, opt_blend_erase_a, opt_blend_aligned_erase,
                                   opt_blend_aligned_erase_a};
const bit_kernels kInvertKernels = {opt_blend_invert, opt_blend_invert_a, opt_blend_aligned_invert,
                                    opt_blend_aligned_invert_a};
const bit_kernels kPaintKernels = {opt_blend_paint, opt_blend_paint_a, opt_blend_aligned_paint,
                                   opt_blend_aligned_paint_a};
const alpha_kernels kConstAlphaKernels = {opt_blend_const_alpha, opt_blend_const_alpha_a,
                                          opt_blend_aligned_const_alpha,
                                          opt_blend_aligned_const_alpha_a};
const alpha_kernels kSrcAlphaKernels = {opt_blend_src_alpha, opt_blend_src_alpha_a,
                                        opt_blend_aligned_src_alpha, opt_blend_aligned_src_alpha_a};

// One template serves both table types because their members carry the same names; the alpha
// kernels take one argument more.
template <typename Family>
auto pick(const Family &k, bool with_alpha, bool aligned) {
  if (with_alpha) return aligned ? k.aligned_a : k.plain_a;
  return aligned ? k.aligned : k.plain;
}

}  // namespace

int32_t blend_bitmap(bitmap *dest, const bitmap *src, const rect *dest_rect, const rect *src_rect,
                     int32_t alpha, int32_t mode) {
  return _blend_bitmap(dest, src, dest_rect, src_rect, alpha, mode, 0);
}

int32_t _blend_bitmap(bitmap *dest, const bitmap *src, const rect *dest_rect, const rect *src_rect,
                      int32_t alpha, int32_t mode, int32_t alpha_channel) {
  if (dest == nullptr || src == nullptr || dest->pixels == nullptr || src->pixels == nullptr) {
    return -1;
  }
  if (mode < BLEND_MODE_COPY || mode > BLEND_MODE_SRC_ALPHA_CHANNEL) return -1;
  // An empty or out-of-range area draws nothing and counts as success; it is not clipped to the
  // bitmap.
  if (!usable_area(dest, dest_rect) || !usable_area(src, src_rect)) return 0;

  alpha = std::clamp(alpha, 0, 255);
  bool with_alpha = alpha_channel != 0;
  if (mode == BLEND_MODE_NONE) return 0;
  if (mode == BLEND_MODE_SRC_ALPHA_CHANNEL) {
    mode = BLEND_MODE_SRC_ALPHA;
    with_alpha = true;
  }
  // The order of these tests matters, as each may hand a new mode to the next. With alpha 255, no
  // alpha channel asked for and neither bitmap flagged, source alpha becomes constant alpha, then
  // copy, and ends in copy_bitmap.
  if (mode == BLEND_MODE_SRC_ALPHA) {
    if (alpha == 0) return 0;
    // A source without meaningful alpha bytes is weighted by the constant alpha alone.
    if (!with_alpha && !src->alpha) mode = BLEND_MODE_CONST_ALPHA;
  }
  if (mode == BLEND_MODE_CONST_ALPHA) {
    if (alpha == 0) return 0;
    if (alpha == 255) mode = BLEND_MODE_COPY;
  }
  // A whole-pixel copy is right when alpha is to be written too, or when neither side's alpha
  // bytes mean anything. copy_bitmap wants rectangles of equal size and returns -1 otherwise,
  // while the kernels below take the smaller extent.
  if (mode == BLEND_MODE_COPY && (with_alpha || (!dest->alpha && !src->alpha))) {
    return copy_bitmap(dest, src, dest_rect, src_rect);
  }

  // The source only gives the starting pixel; never read beyond its rectangle.
  int32_t width = std::min(rect_width(dest_rect), rect_width(src_rect));
  int32_t height = std::min(rect_height(dest_rect), rect_height(src_rect));
  uint8_t *d = dest->pixels + static_cast<std::ptrdiff_t>(dest_rect->top) * dest->pitch +
               4 * dest_rect->left;
  const uint8_t *s =
      src->pixels + static_cast<std::ptrdiff_t>(src_rect->top) * src->pitch + 4 * src_rect->left;
  // Both start addresses must be multiples of 8. Pixels are 4 bytes, so moving a rectangle by one
  // column switches between the aligned and the plain kernels.
  bool aligned =
      (reinterpret_cast<uintptr_t>(d) % 8 == 0) && (reinterpret_cast<uintptr_t>(s) % 8 == 0);
  int32_t dp = dest->pitch, sp = src->pitch;

  switch (mode) {
    case BLEND_MODE_COPY:  // keeps the destination's alpha bytes
      (aligned ? opt_blend_aligned_copy : opt_blend_copy)(d, s, dp, sp, width, height);
      break;
    case BLEND_MODE_AND:
      pick(kAndKernels, with_alpha, aligned)(d, s, dp, sp, width, height);
      break;
    case BLEND_MODE_ERASE:
      pick(kEraseKernels, with_alpha, aligned)(d, s, dp, sp, width, height);
      break;
    case BLEND_MODE_INVERT:
      pick(kInvertKernels, with_alpha, aligned)(d, s, dp, sp, width, height);
      break;
    case BLEND_MODE_PAINT:
      pick(kPaintKernels, with_alpha, aligned)(d, s, dp, sp, width, height);
      break;
    // Alpha is 1 to 254 here: 0 has returned and 255 has become a copy.
    case BLEND_MODE_CONST_ALPHA:
      pick(kConstAlphaKernels, with_alpha, aligned)(d, s, dp, sp, width, height, alpha);
      break;
    // Alpha may still be 255 here, since the source's own alpha bytes also count.
    case BLEND_MODE_SRC_ALPHA:
      pick(kSrcAlphaKernels, with_alpha, aligned)(d, s, dp, sp, width, height, alpha);
      break;
  }
  return 0;
}
