// PNG through libpng. libpng reports errors by jumping back to png_jmpbuf, so the function that
// sets the jump point keeps everything it must free in a record outside its own frame and holds
// no object with a destructor.
#include <png.h>

#include <csetjmp>
#include <cstdint>

#include "common/mempool_old.h"
#include "graphic/bitmap/image_loader.h"
#include "graphic/bitmap/image_read.h"
#include "interface/qv_file.h"

namespace {

struct png_load {
  int32_t fd;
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
  destroy_bitmap(ld->bmp);
  ld->bmp = nullptr;
}

// Everything from reading the header to the end of the image; false after a libpng error.
bool decode(png_load *ld) {
  if (setjmp(png_jmpbuf(ld->png))) return false;

  png_set_read_fn(ld->png, reinterpret_cast<png_voidp>(static_cast<intptr_t>(ld->fd)), png_reader);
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
  int32_t fd = static_cast<int32_t>(reinterpret_cast<intptr_t>(png_get_io_ptr(png)));
  if (size > UINT32_MAX || !image_read_exact(fd, buffer, static_cast<uint32_t>(size))) {
    png_error(png, "png_reader failed");
  }
}

bitmap *load_png(const char *path) {
  png_load ld = {-1, nullptr, nullptr, nullptr, nullptr};
  if (path == nullptr || qv_open_ex(path, QV_OPEN_RDONLY, &ld.fd) != QV_SUCCESS) return nullptr;
  png_byte signature[8];
  if (!image_read_exact(ld.fd, signature, 8) || png_sig_cmp(signature, 0, 8) != 0) {
    qv_close_ex(ld.fd);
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
  qv_close_ex(ld.fd);
  return result;
}
