// 32-bit pictures of the platform layer: the screen's pixels, view backgrounds and snapshots.
// A pixel is a uint32 0xAARRGGBB (in memory on little-endian: bytes B, G, R, A), straight alpha,
// rows top to bottom without padding.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct Image {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint32_t> pixels;

  Image() = default;
  Image(int32_t w, int32_t h, uint32_t fill = 0)
      : width(w), height(h), pixels(size_t(w) * h, fill) {}
  bool empty() const { return width <= 0 || height <= 0; }
  // Gives the image w x h pixels, keeping its storage where it has room: for a caller that
  // writes every pixel, so the values left in it do not matter.
  void resize(int32_t w, int32_t h) {
    width = w;
    height = h;
    pixels.resize(size_t(w) * h);
  }
  uint32_t at(int32_t x, int32_t y) const { return pixels[size_t(y) * width + x]; }
  uint32_t *row(int32_t y) { return pixels.data() + size_t(y) * width; }
  const uint32_t *row(int32_t y) const { return pixels.data() + size_t(y) * width; }
};

// A rectangle of an image's pixels: columns left to right - 1, rows top to bottom - 1.
struct PixelBox {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
};

// Reads a PNG file of any colour type into out. 0 on success, -1 when the file is missing or not
// a readable PNG (out is left empty).
int32_t load_png(const std::string &path, Image *out);

// Straight-alpha "source over" of one pixel: blend_over_partly when both the source and the
// destination are partly transparent, else what that would give (the source over a clear pixel,
// to the bit), worked out in line.
uint32_t blend_over_partly(uint32_t dst, uint32_t src);
inline uint32_t blend_over(uint32_t dst, uint32_t src) {
  const uint32_t sa = src >> 24;
  if (sa == 255 || (sa != 0 && (dst >> 24) == 0)) return src;
  if (sa == 0) return dst;
  return blend_over_partly(dst, src);
}

// blend_over of a partly transparent source over an opaque pixel, to the bit: the result is
// opaque, each channel the two weighted by the source's alpha and divided by 255, rounded (two
// channels at once in 16-bit lanes, where (v + (v >> 8)) >> 8 divides exactly for v < 65536 * 255).
inline uint32_t blend_over_opaque(uint32_t dst, uint32_t src) {
  const uint32_t sa = src >> 24, inv = 255 - sa;
  uint32_t rb = (src & 0xFF00FFu) * sa + (dst & 0xFF00FFu) * inv + 0x800080u;
  uint32_t g = (src & 0xFF00u) * sa + (dst & 0xFF00u) * inv + 0x8000u;
  rb = ((rb + ((rb >> 8) & 0xFF00FFu)) >> 8) & 0xFF00FFu;
  g = ((g + ((g >> 8) & 0xFF00u)) >> 8) & 0xFF00u;
  return 0xFF000000u | rb | g;
}

// Lays n straight-alpha pixels over dst, each as blend_over would: runs of opaque pixels are
// copied whole, runs of clear ones skipped.
void blend_row(uint32_t *dst, const uint32_t *src, int32_t n);

}  // namespace platform
