// Helpers shared by the picture decoders.
#pragma once
#include <cstdint>

#include "graphic/bitmap/bitmap.h"

// A bitmap that owns its pixels, as create_bitmap makes it, except that the pixels are not
// written: the decoder writes every row. Nothing is touched before the data arrives, so a header
// that claims a large picture over a few bytes costs neither the zeroing of the picture nor the
// memory the system would have to give it. Depth 32 sets the alpha flag. Null as create_bitmap.
bitmap *create_bitmap_for_decoding(int32_t width, int32_t height, int32_t depth);

// Reads exactly size bytes at the current position; false on an error or at the end of the
// file.
bool image_read_exact(int32_t fd, void *buffer, uint32_t size);

// Widens a row of 3-byte B, G, R pixels, stored at the row's start, into B, G, R, 255 in place
// (from the last pixel to the first, so nothing is overwritten before it is read).
inline void widen_bgr_row(uint8_t *row, int32_t width) {
  for (int32_t x = width - 1; x >= 0; --x) {
    uint8_t b = row[3 * x], g = row[3 * x + 1], r = row[3 * x + 2];
    row[4 * x] = b;
    row[4 * x + 1] = g;
    row[4 * x + 2] = r;
    row[4 * x + 3] = 0xFF;
  }
}

// A PNG picture from a file open for reading whose first head_size bytes (at most 16 KiB) were
// read already into head; the file is left open. Null as load_png.
bitmap *load_png_from(int32_t fd, const uint8_t *head, uint32_t head_size);
