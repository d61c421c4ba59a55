// A YUV 4:2:0 frame drawn on the processor as the video renderer's textures draw it: each layer
// pixel takes the texel under its centre (nearest sample), converted with BT.601 limited range
// in 8.8 fixed point, the shader's matrix:
//   c = 298 * (Y - 16) + 128
//   r = (c + 409 * (V - 128)) >> 8
//   g = (c - 100 * (U - 128) - 208 * (V - 128)) >> 8
//   b = (c + 516 * (U - 128)) >> 8
// each an arithmetic shift, clamped to 0..255, alpha 255. Texels outside the uploaded planes are
// the textures' black (Y 16, U and V 127).
//
// The rows are converted eight pixels at a time with SSE2 on x86-64 (one pixel at a time
// elsewhere); both give the bytes of yuv_pixel. Pure functions of their arguments: any thread.
#pragma once
#include <cstdint>

#include "platform/image.h"

// A frame's planes as uploaded into the renderer's textures.
struct YuvPlanes {
  const uint8_t *y, *u, *v;
  int32_t y_line, u_line, v_line;  // bytes from one row to the next
  int32_t y_width, y_rows;         // samples uploaded
  int32_t c_width, c_rows;
  int32_t c_step;  // bytes from one chroma sample to the next (2 when U and V interleave)
};

// Where the layer reads the textures.
struct YuvLayout {
  int32_t texture_width, texture_height;  // the Y texture's size; the chroma textures' is half
  // The texel at which the planes' first sample sits, in the Y and in the chroma textures.
  int32_t picture_x, picture_y, chroma_x, chroma_y;
  // Texture coordinates at the layer's left (s0) and right (s1) edges, top (t0) and bottom (t1).
  float s0, t0, s1, t1;
};

// 0xAARRGGBB of one sample.
uint32_t yuv_pixel(int32_t y, int32_t u, int32_t v);

// n pixels from n samples of each plane (one per pixel).
void yuv_row(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint32_t *out, int32_t n);

// Fills the whole of picture (its size is the layer's) with the frame. false, leaving it as it
// was, when the layout names no texture (a size below 2 texels).
bool draw_yuv_picture(const YuvPlanes &planes, const YuvLayout &layout, platform::Image *picture);
