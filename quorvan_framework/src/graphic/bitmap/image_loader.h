// Still pictures into bitmaps: BMP (16, 24 and 32 bits per pixel), PNG (through libpng) and
// baseline or progressive JPEG (through libjpeg), read with the base library's file calls; and
// the file adapters through which giflib and libjpeg read with those calls.
//
// Every loader returns a bitmap that owns its pixels (colour type 5, pitch 4 x width), or null
// when the file cannot be opened or read, is not a picture it reads, is truncated or damaged
// (for JPEG: anything libjpeg warns about, as it would otherwise make up the missing data), or
// its header claims more than BITMAP_MAX_SIDE on a side or BITMAP_MAX_PIXELS in all; nothing
// stays allocated then. Pictures come from outside (the catalogue server), so every size is
// bounded before it sizes anything, the picture is allocated only once its header passed the
// budget, and no loader reads or writes beyond its buffers. UI thread.
#pragma once
#include <cstddef>
#include <cstdint>

#include "graphic/bitmap/bitmap.h"

struct png_struct_def;

// Chooses the decoder by the file's first two bytes: "BM" BMP, 0x89 0x50 PNG, 0xFF 0xD8 JPEG.
// Anything else (GIF among them) or a file shorter than two bytes gives null. path_length is not
// used.
bitmap *create_bitmap_from_file(const char *path, int32_t path_length);
// BMP; prints its refusals to the standard output ("Error : <path> not BMP file", the bit count
// and "Error : file format not supported ..", "Error: not enough memory").
bitmap *load_bitmap(const char *path, int32_t path_length);
bitmap *load_png(const char *path);
// Greyscale, colour and CMYK (Adobe-inverted when the file carries Adobe's marker) JPEG.
bitmap *load_jpeg(const char *path);

// libpng's read callback: reads size bytes from the file kept as libpng's input pointer (read in
// blocks of 16 KiB) and raises libpng's error "png_reader failed" when fewer arrive.
void png_reader(png_struct_def *png, unsigned char *buffer, size_t size);

// giflib's file calls: a read-only handle or -1; the bytes read, 0 on an error; 0 or -1.
int32_t gif_custom_open(const char *path);
int32_t gif_custom_read(int32_t handle, uint8_t *buffer, int32_t size);
int32_t gif_custom_close(int32_t handle);

// libjpeg's file calls: the bytes read or written, 0 on an error.
size_t jpeg_read_iphone(int32_t handle, void *buffer, size_t size);
size_t jpeg_write_iphone(int32_t handle, const void *data, size_t length);
