// The BMP reader: uncompressed 16 (5-6-5), 24 and 32 bits per pixel, bottom-up or top-down.
#include <cstdio>

#include "common/qv_bytebuffer.h"
#include "common/qv_debug_log.h"
#include "graphic/bitmap/image_loader.h"
#include "graphic/bitmap/image_read.h"
#include "interface/qv_file.h"

namespace {

constexpr uint32_t kHeaderSize = 54;  // 14-byte file header and 40-byte information header

struct bmp_header {
  int32_t data_offset;
  int32_t width;
  int32_t height;  // negative: rows stored top-down
  int16_t bits;
};

bool parse_header(const uint8_t *raw, bmp_header *h) {
  char *cursor = const_cast<char *>(reinterpret_cast<const char *>(raw)) + 10;
  int32_t left = kHeaderSize - 10;
  int32_t skip;
  int16_t planes;
  return qv_get_int32_from_lt(&cursor, &left, &h->data_offset) == QV_SUCCESS &&
         qv_get_int32_from_lt(&cursor, &left, &skip) == QV_SUCCESS &&  // header size
         qv_get_int32_from_lt(&cursor, &left, &h->width) == QV_SUCCESS &&
         qv_get_int32_from_lt(&cursor, &left, &h->height) == QV_SUCCESS &&
         qv_get_int16_from_lt(&cursor, &left, &planes) == QV_SUCCESS &&
         qv_get_int16_from_lt(&cursor, &left, &h->bits) == QV_SUCCESS;
}

void widen_565_row(uint8_t *row, int32_t width) {
  for (int32_t x = width - 1; x >= 0; --x) {
    uint32_t v = row[2 * x] | (uint32_t{row[2 * x + 1]} << 8);
    row[4 * x] = static_cast<uint8_t>((v & 0x1F) << 3);
    row[4 * x + 1] = static_cast<uint8_t>(((v >> 5) & 0x3F) << 2);
    row[4 * x + 2] = static_cast<uint8_t>(((v >> 11) & 0x1F) << 3);
    row[4 * x + 3] = 0xFF;
  }
}

bitmap *read_pixels(int32_t fd, const bmp_header &h) {
  if (h.bits <= 15) {
    qv_debug_log("%d\n", h.bits);
    qv_debug_log("Error : file format not supported ..\n");
    return nullptr;
  }
  // Other depths, and empty pictures or pictures beyond the budget, are refused before anything
  // is allocated.
  int64_t height = h.height < 0 ? -int64_t{h.height} : h.height;
  if ((h.bits != 16 && h.bits != 24 && h.bits != 32) || !bitmap_size_in_budget(h.width, height)) {
    return nullptr;
  }
  // A file too short for its rows would fail at the last read anyway; refusing it first spares
  // allocating a picture-sized buffer for a few bytes of input.
  uint32_t file_row = static_cast<uint32_t>((int64_t{h.bits} * h.width + 31) / 32 * 4);
  uint64_t file_size = 0;
  if (h.data_offset < 0 || qv_filesize(fd, &file_size) != QV_SUCCESS ||
      file_size < static_cast<uint64_t>(h.data_offset) + uint64_t{file_row} * height) {
    return nullptr;
  }
  bitmap *b =
      create_bitmap_for_decoding(h.width, static_cast<int32_t>(height), h.bits == 32 ? 32 : 24);
  if (b == nullptr) {
    qv_debug_log("Error: not enough memory\n");
    return nullptr;
  }
  bool top_down = h.height < 0;
  if (qv_setfilepos(fd, static_cast<uint64_t>(h.data_offset)) != QV_SUCCESS) {
    destroy_bitmap(b);
    return nullptr;
  }
  if (top_down && h.bits == 32) {
    // File rows and bitmap rows are the same bytes: one read.
    if (!image_read_exact(fd, b->pixels, static_cast<uint32_t>(b->byte_size))) {
      destroy_bitmap(b);
      return nullptr;
    }
    return b;
  }
  for (int32_t i = 0; i < b->height; ++i) {
    int32_t y = top_down ? i : b->height - 1 - i;
    uint8_t *row = b->pixels + static_cast<std::ptrdiff_t>(y) * b->pitch;
    // A file row never exceeds the bitmap row (at most 4 bytes a pixel, padded to 4 bytes).
    if (!image_read_exact(fd, row, file_row)) {
      destroy_bitmap(b);
      return nullptr;
    }
    if (h.bits == 24) {
      widen_bgr_row(row, b->width);
    } else if (h.bits == 16) {
      widen_565_row(row, b->width);
    }
  }
  return b;
}

}  // namespace

bitmap *load_bitmap(const char *path, int32_t /*path_length*/) {
  int32_t fd = -1;
  if (path == nullptr || qv_open_ex(path, QV_OPEN_RDONLY, &fd) != QV_SUCCESS) return nullptr;
  uint8_t raw[kHeaderSize];
  bitmap *b = nullptr;
  bmp_header h;
  if (!image_read_exact(fd, raw, kHeaderSize)) {
    // Shorter than the two headers.
  } else if (raw[0] != 'B' || raw[1] != 'M') {
    qv_debug_log("Error : %s not BMP file\n", path);
  } else if (parse_header(raw, &h)) {
    b = read_pixels(fd, h);
  }
  qv_close_ex(fd);
  return b;
}
