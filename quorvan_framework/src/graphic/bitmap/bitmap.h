// Bitmaps: the 32-bit pixel surfaces every drawing of the UI framework goes into.
//
// A pixel is 4 bytes in memory order B, G, R, A; read as a little-endian 32-bit word it is the
// ARGB colour 0xAARRGGBB. Alpha is straight (colour bytes are never multiplied by alpha). Rows
// run top to bottom, `pitch` bytes apart.
//
// Ownership: whoever creates a bitmap destroys it with destroy_bitmap. A view (create_bitmap_bind,
// clip_bitmap) does not own its pixels; what it looks into must outlive it. The stretch tables
// belong to the bitmap that was the source of a stretch.
//
// Bitmaps are made, drawn and destroyed on the UI thread; nothing here is locked. Getters return
// -1 for a null bitmap unless said otherwise. Rectangles are in pixels, right and bottom
// exclusive.
#pragma once
#include <cstddef>
#include <cstdint>

#include "eui/eui_rect.h"

// Byte layouts of pixel rows. Every bitmap holds BGRA; the other codes name the rows a decoding
// library hands over before they are widened.
#define BITMAP_COLOR_BGR24 3
#define BITMAP_COLOR_BGRA32 5
#define BITMAP_COLOR_RGB565 7

// The largest width or height a bitmap may have; pictures beyond it are refused.
#define BITMAP_MAX_SIDE 8192
// The pixel budget of one picture read from a file: four times the largest screen (2048 x 1536
// pixels), more than any poster or animation the client shows. Every loader refuses a picture
// whose header claims more, before it allocates anything the size of the picture, and keeps
// everything it holds for one picture (the bitmap, a decoder's whole-image buffers, the GIF
// player's pictures) within this many pixels of 4 bytes.
#define BITMAP_MAX_PIXELS (4 * 2048 * 1536)
#define BITMAP_MAX_PICTURE_BYTES (int64_t{4} * BITMAP_MAX_PIXELS)

// True when a picture of width x height lies within BITMAP_MAX_SIDE and BITMAP_MAX_PIXELS.
inline bool bitmap_size_in_budget(int64_t width, int64_t height) {
  return width > 0 && height > 0 && width <= BITMAP_MAX_SIDE && height <= BITMAP_MAX_SIDE &&
         width * height <= BITMAP_MAX_PIXELS;
}

struct bitmap {
  int32_t width;             // pixels, above 0
  int32_t height;            // pixels, above 0
  int32_t col_table_width;   // destination width the column table was built for; 0 for none
  int32_t row_table_height;  // destination height the row table was built for; 0 for none
  int32_t pitch;             // bytes from one row to the next
  int32_t color_type;        // BITMAP_COLOR_BGRA32
  int32_t alpha;             // 1 when the alpha bytes carry meaning (depth 32)
  int32_t own_pixels;        // 1 when the pixel buffer is freed with the bitmap
  int32_t byte_size;         // pitch x height; for an owner, the buffer's capacity
  uint8_t *pixels;
  int32_t *col_table;   // per destination column: byte offset of the source pixel in its row
  uint8_t **row_table;  // per destination row: address of the source row
};

// A zeroed bitmap that owns its pixels; depth 32 sets the alpha flag and every alpha byte to 255.
// Null for a width or height of 0 or less, a size beyond what an int32 byte count holds, or no
// memory. The colour type argument has no effect.
bitmap *create_bitmap(int32_t width, int32_t height, int32_t depth, int32_t color_type = 0);
// A view over the caller's pixels (colour type 5, alpha flag set, not owning). Depth and colour
// type have no effect. Null for a width or height of 0 or less or no memory.
bitmap *create_bitmap_bind(int32_t width, int32_t height, int32_t depth, int32_t color_type,
                           int32_t pitch, void *pixels);
// A view onto r's pixels of b; null when b or its pixels are missing, r is empty or reaches
// outside b.
bitmap *clip_bitmap(bitmap *b, const rect *r);
// Frees owned pixels, the stretch tables and the record. 0, or -1 for null.
int32_t destroy_bitmap(bitmap *b);
// 0, or 1 for a null argument, a non-positive or oversized size, a view, or no memory. When the
// new picture fits the buffer only width, height and pitch change (the bytes stay); otherwise a
// new zeroed buffer replaces the old one. The stretch tables are dropped.
int32_t resize_bitmap(bitmap *b, const eui_size *size);

// Copies src_rect of src into dest_rect of dest, alpha included; the same bitmap with
// overlapping areas gives the result of copying the source aside first. 0, or -1 when the
// rectangles differ in size, a bitmap is missing or a rectangle lies outside its bitmap.
int32_t copy_bitmap(bitmap *dest, const bitmap *src, const rect *dest_rect, const rect *src_rect);
// A new bitmap of width x height holding the nearest-neighbour resample of src (same colour type
// and alpha flag, byte size 0). The tables are kept on src for the next stretch to that size.
// Null for a null source, no pixels, a size of 0 or less, or no memory.
bitmap *stretch_bitmap(bitmap *src, int32_t width, int32_t height);

int32_t get_bitmap_width(const bitmap *b);
int32_t get_bitmap_height(const bitmap *b);
int32_t get_bitmap_mem_pitch(const bitmap *b);
int32_t get_bitmap_color_type(const bitmap *b);
// 32 with the alpha flag, else 24.
int32_t get_bitmap_depth(const bitmap *b);
uint8_t *get_bitmap_buffer(const bitmap *b);
// {0, 0, width, height}; {0, 0, -1, -1} for a null bitmap. -1 for a null out pointer.
int32_t get_bitmap_rect(const bitmap *b, rect *out);

// REQUIRES: b has pixels and (x, y) lies inside it. The raw pixel.
uint32_t get_bitmap_pixel_color(const bitmap *b, int32_t x, int32_t y);
// The pixel as ARGB for colour type 5, 0 for any other. REQUIRES as above.
uint32_t get_bitmap_pixel(const bitmap *b, int32_t x, int32_t y);
// 0 when written, 1 when (x, y) lies outside, -1 without bitmap or pixels.
int32_t set_bitmap_pixel_color(bitmap *b, int32_t x, int32_t y, uint32_t value);
// Writes alpha into every alpha byte and sets the alpha flag. 0, or -1 without bitmap or pixels.
int32_t set_bitmap_alpha(bitmap *b, int32_t alpha);
// The value to store for an ARGB colour: the colour itself for colour type 5.
uint32_t convert_color_to_bitmap_color(const bitmap *b, uint32_t color);
