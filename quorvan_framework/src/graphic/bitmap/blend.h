// Blending one bitmap area onto another: nine modes, each byte of a BGRA pixel computed on its
// own (straight alpha), every weighted sum divided by 256 with rounding to nearest.
//
// Modes: 0 copy, 1 and, 2 erase (d AND NOT s), 3 invert (xor), 4 paint (or), 5 nothing,
// 6 constant alpha, 7 source alpha, 8 source alpha that also blends the destination's alpha.
// The alpha-channel flag chooses whether the destination's alpha bytes are computed (1) or kept
// (0). Pure functions of their arguments; called on the UI thread.
#pragma once
#include <cstdint>

#include "eui/eui_rect.h"
#include "graphic/bitmap/bitmap.h"

#define BLEND_MODE_COPY 0
#define BLEND_MODE_AND 1
#define BLEND_MODE_ERASE 2
#define BLEND_MODE_INVERT 3
#define BLEND_MODE_PAINT 4
#define BLEND_MODE_NONE 5
#define BLEND_MODE_CONST_ALPHA 6
#define BLEND_MODE_SRC_ALPHA 7
#define BLEND_MODE_SRC_ALPHA_CHANNEL 8

// _blend_bitmap with the alpha-channel flag 0.
int32_t blend_bitmap(bitmap *dest, const bitmap *src, const rect *dest_rect, const rect *src_rect,
                     int32_t alpha, int32_t mode);

// Blends the area of dest_rect's size from src_rect's top-left of src onto dest_rect of dest.
// alpha is 0 to 255 (values outside are clamped). Returns -1 when a bitmap (or its pixels) is
// missing or the mode is not 0 to 8; 0 when drawn, and 0 without drawing when a rectangle is
// missing, empty or reaches outside its bitmap. The source must cover the destination's size;
// where it is smaller only the common part is blended. Mode 0 done as whole-pixel row copies
// needs rectangles of equal size, else -1.
int32_t _blend_bitmap(bitmap *dest, const bitmap *src, const rect *dest_rect, const rect *src_rect,
                      int32_t alpha, int32_t mode, int32_t alpha_channel);
