// PNG through libpng. libpng reports errors by jumping back to png_jmpbuf, so the function that
// sets the jump point keeps everything it must free in a record outside its own frame and holds
// no object with a destructor.
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstring>

#include "common/mempool_old.h"
#include "graphic/bitmap/image_loader.h"
#include "graphic/bitmap/image_read.h"
#include "interface/qv_file.h"

namespace {

// The file as libpng reads it: libpng asks for each chunk's header, data and checksum apart, a
// few bytes at a time, so the file is read in blocks and handed out from the block.
struct png_source {
  int32_t fd;
  uint32_t pos;  // next byte of data to hand out
  uint32_t len;  // bytes held in data
  uint8_t data[16384];
};

struct png_load {
  png_source *source;
  png_structp png;
  png_infop info;
  bitmap *bmp;
  png_bytep *rows;
};

void free_load(png_load *ld) {
  if (ld->png != nullptr)
    png_destroy_read_struct(&ld->png, ld->info ? &ld->info : nullptr, nullptr);
  qv_free(ld->rows);
  ld->rows = nullptr;
  qv_free(ld->source);
  ld->source = nullptr;
  destroy_bitmap(ld->bmp);
  ld->bmp = nullptr;
}

// Hands out size bytes from the block, reading the file as it empties; false on a read error or
// at the end of the file.
bool source_read(png_source *source, uint8_t *out, size_t size) {
  while (size > 0) {
    if (source->pos == source->len) {
      // A large request goes straight into its buffer; a small one refills the block.
      if (size >= sizeof source->data)
        return size <= UINT32_MAX && image_read_exact(source->fd, out, static_cast<uint32_t>(size));
      uint32_t count = 0;
      if (qv_read(source->fd, reinterpret_cast<char *>(source->data), sizeof source->data,
                  &count) != QV_SUCCESS ||
          count == 0)
        return false;
      source->pos = 0;
      source->len = count;
    }
    size_t n = std::min<size_t>(size, source->len - source->pos);
    std::memcpy(out, source->data + source->pos, n);
    source->pos += static_cast<uint32_t>(n);
    out += n;
    size -= n;
  }
  return true;
}

// Everything from reading the header to the end of the image; false after a libpng error.
bool decode(png_load *ld) {
  if (setjmp(png_jmpbuf(ld->png))) return false;

  png_set_read_fn(ld->png, ld->source, png_reader);
  png_set_sig_bytes(ld->png, 8);
  png_set_user_limits(ld->png, BITMAP_MAX_SIDE, BITMAP_MAX_SIDE);
  png_read_info(ld->png, ld->info);

  png_uint_32 width = 0, height = 0;
  int bit_depth = 0, color_type = 0;
  png_get_IHDR(ld->png, ld->info, &width, &height, &bit_depth, &color_type, nullptr, nullptr,
               nullptr);
  // Checked before libpng or the loader allocates anything the size of a row or the picture.
  if (!bitmap_size_in_budget(width, height)) png_error(ld->png, "PNG: picture too large");

  if (bit_depth == 16) png_set_strip_16(ld->png);
  if (color_type == PNG_COLOR_TYPE_GRAY || color_type == PNG_COLOR_TYPE_GRAY_ALPHA) {
    if (bit_depth < 8) png_set_expand_gray_1_2_4_to_8(ld->png);
    png_set_gray_to_rgb(ld->png);
  }
  if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(ld->png);
  if (color_type == PNG_COLOR_TYPE_RGB || color_type == PNG_COLOR_TYPE_PALETTE ||
      color_type == PNG_COLOR_TYPE_RGB_ALPHA || color_type == PNG_COLOR_TYPE_GRAY ||
      color_type == PNG_COLOR_TYPE_GRAY_ALPHA) {
    png_set_bgr(ld->png);
  }
  if (png_get_valid(ld->png, ld->info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(ld->png);
  png_set_interlace_handling(ld->png);
  png_read_update_info(ld->png, ld->info);

  int channels = png_get_channels(ld->png, ld->info);
  if (png_get_bit_depth(ld->png, ld->info) != 8 || (channels != 3 && channels != 4)) {
    png_error(ld->png, "PNG: unsupported pixel depth");
  }
  // Rows of 3 or 4 bytes a pixel fit a 4-byte-a-pixel bitmap row; 3-byte rows are widened in
  // place afterwards.
  ld->bmp = create_bitmap_for_decoding(static_cast<int32_t>(width), static_cast<int32_t>(height),
                                       channels == 4 ? 32 : 24);
  void *mem = nullptr;
  if (ld->bmp == nullptr || qv_malloc(sizeof(png_bytep) * height, &mem) != QV_SUCCESS ||
      mem == nullptr) {
    png_error(ld->png, "PNG: out of memory");
  }
  ld->rows = static_cast<png_bytep *>(mem);
  for (png_uint_32 y = 0; y < height; ++y) {
    ld->rows[y] = ld->bmp->pixels + static_cast<std::ptrdiff_t>(y) * ld->bmp->pitch;
  }
  png_read_image(ld->png, ld->rows);
  png_read_end(ld->png, nullptr);
  if (channels == 3) {
    for (png_uint_32 y = 0; y < height; ++y) widen_bgr_row(ld->rows[y], ld->bmp->width);
  }
  return true;
}

}  // namespace

void png_reader(png_struct_def *png, unsigned char *buffer, size_t size) {
  if (!source_read(static_cast<png_source *>(png_get_io_ptr(png)), buffer, size))
    png_error(png, "png_reader failed");
}

bitmap *load_png_from(int32_t fd, const uint8_t *head, uint32_t head_size) {
  png_load ld = {nullptr, nullptr, nullptr, nullptr, nullptr};
  void *mem = nullptr;
  if (head_size > sizeof ld.source->data || qv_malloc(sizeof(png_source), &mem) != QV_SUCCESS ||
      mem == nullptr)
    return nullptr;
  ld.source = static_cast<png_source *>(mem);
  ld.source->fd = fd;
  ld.source->pos = 0;
  ld.source->len = head_size;
  if (head_size > 0) std::memcpy(ld.source->data, head, head_size);
  png_byte signature[8];
  if (!source_read(ld.source, signature, 8) || png_sig_cmp(signature, 0, 8) != 0) {
    free_load(&ld);
    return nullptr;
  }
  ld.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (ld.png != nullptr) ld.info = png_create_info_struct(ld.png);
  bitmap *result = nullptr;
  if (ld.info != nullptr && decode(&ld)) {
    result = ld.bmp;
    ld.bmp = nullptr;
  }
  free_load(&ld);
  return result;
}

bitmap *load_png(const char *path) {
  int32_t fd = -1;
  if (path == nullptr || qv_open_ex(path, QV_OPEN_RDONLY, &fd) != QV_SUCCESS) return nullptr;
  bitmap *result = load_png_from(fd, nullptr, 0);
  qv_close_ex(fd);
  return result;
}
