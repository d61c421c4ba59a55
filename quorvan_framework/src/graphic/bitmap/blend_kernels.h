// The per-pixel blend kernels behind _blend_bitmap.
//
// Every kernel takes (destination pixel address, source pixel address, destination pitch,
// source pitch, width, height) and, for the constant-alpha and source-alpha kernels, alpha
// (0 to 255). It processes height rows of width pixels and touches nothing beyond each row's
// width. Kernels without `_a` leave every destination alpha byte as it is; the `_a` kernels
// compute it too. The aligned kernels are for rows starting on 8-byte boundaries; they give the
// same bytes as the plain ones (on x86 unaligned vector loads cost the same, so they share the
// plain kernels' code).
//
// The vector kernels (SSE2 on x86-64) and the one-pixel-at-a-time reference give identical
// bytes; the reference is also what the vector kernels use for the pixels left at a row's end.
#pragma once
#include <cstddef>
#include <cstdint>

using blend_bit_kernel = void (*)(uint8_t *dest, const uint8_t *src, int32_t dest_pitch,
                                  int32_t src_pitch, int32_t width, int32_t height);
using blend_alpha_kernel = void (*)(uint8_t *dest, const uint8_t *src, int32_t dest_pitch,
                                    int32_t src_pitch, int32_t width, int32_t height,
                                    int32_t alpha);

#define QV_BLEND_BIT_KERNEL(name)                                                     \
  void name(uint8_t *dest, const uint8_t *src, int32_t dest_pitch, int32_t src_pitch, \
            int32_t width, int32_t height)
#define QV_BLEND_ALPHA_KERNEL(name)                                                   \
  void name(uint8_t *dest, const uint8_t *src, int32_t dest_pitch, int32_t src_pitch, \
            int32_t width, int32_t height, int32_t alpha)

QV_BLEND_BIT_KERNEL(opt_blend_copy);
QV_BLEND_BIT_KERNEL(opt_blend_and);
QV_BLEND_BIT_KERNEL(opt_blend_and_a);
QV_BLEND_BIT_KERNEL(opt_blend_erase);
QV_BLEND_BIT_KERNEL(opt_blend_erase_a);
QV_BLEND_BIT_KERNEL(opt_blend_invert);
QV_BLEND_BIT_KERNEL(opt_blend_invert_a);
QV_BLEND_BIT_KERNEL(opt_blend_paint);
QV_BLEND_BIT_KERNEL(opt_blend_paint_a);
QV_BLEND_ALPHA_KERNEL(opt_blend_const_alpha);
QV_BLEND_ALPHA_KERNEL(opt_blend_const_alpha_a);
QV_BLEND_ALPHA_KERNEL(opt_blend_src_alpha);
QV_BLEND_ALPHA_KERNEL(opt_blend_src_alpha_a);

QV_BLEND_BIT_KERNEL(opt_blend_aligned_copy);
QV_BLEND_BIT_KERNEL(opt_blend_aligned_and);
QV_BLEND_BIT_KERNEL(opt_blend_aligned_and_a);
QV_BLEND_BIT_KERNEL(opt_blend_aligned_erase);
QV_BLEND_BIT_KERNEL(opt_blend_aligned_erase_a);
QV_BLEND_BIT_KERNEL(opt_blend_aligned_invert);
QV_BLEND_BIT_KERNEL(opt_blend_aligned_invert_a);
QV_BLEND_BIT_KERNEL(opt_blend_aligned_paint);
QV_BLEND_BIT_KERNEL(opt_blend_aligned_paint_a);
QV_BLEND_ALPHA_KERNEL(opt_blend_aligned_const_alpha);
QV_BLEND_ALPHA_KERNEL(opt_blend_aligned_const_alpha_a);
QV_BLEND_ALPHA_KERNEL(opt_blend_aligned_src_alpha);
QV_BLEND_ALPHA_KERNEL(opt_blend_aligned_src_alpha_a);

// The operations of the kernels, for the reference below.
enum blend_op {
  BLEND_OP_COPY,
  BLEND_OP_AND,
  BLEND_OP_ERASE,
  BLEND_OP_INVERT,
  BLEND_OP_PAINT,
  BLEND_OP_CONST_ALPHA,
  BLEND_OP_SRC_ALPHA,
};

// One pixel at a time, the same arguments as the kernels; with_alpha 1 is the `_a` variant.
void blend_reference(blend_op op, int32_t with_alpha, uint8_t *dest, const uint8_t *src,
                     int32_t dest_pitch, int32_t src_pitch, int32_t width, int32_t height,
                     int32_t alpha);
