// JPEG through libjpeg. Its errors jump back to the loader (the default error manager would end
// the process); compressed data comes from a base-library file handle.
#include <cstdio>
// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>
// After jpeglib.h: the error codes and ERREXIT.
#include <jerror.h>

#include <csetjmp>
#include <cstdint>
#include <cstring>

#include "common/mempool_old.h"
#include "graphic/bitmap/image_loader.h"
#include "graphic/bitmap/image_read.h"
#include "interface/qv_file.h"

namespace {

struct jpeg_error_jump {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

// Silent, as every loader but the BMP reader.
void jump_on_error(j_common_ptr cinfo) {
  longjmp(reinterpret_cast<jpeg_error_jump *>(cinfo->err)->jump, 1);
}

// libjpeg reports damaged or cut data as warnings and goes on with made-up data (a file cut
// short reads as grey to its claimed size). Pictures come from outside: every warning about the
// data ends the load. Two warnings about the file's metadata only are let through: an unknown
// JFIF revision and an unknown Adobe colour transform code. Advisory and trace messages (level 0
// and above) are dropped.
void refuse_warnings(j_common_ptr cinfo, int msg_level) {
  if (msg_level >= 0) return;
  int code = cinfo->err->msg_code;
  if (code == JWRN_JFIF_MAJOR || code == JWRN_ADOBE_XFORM) return;
  jump_on_error(cinfo);
}

constexpr size_t kInputChunk = 4096;

struct jpeg_file_source {
  jpeg_source_mgr mgr;
  int32_t fd;
  JOCTET buffer[kInputChunk];
};

void init_source(j_decompress_ptr) {}
void term_source(j_decompress_ptr) {}

// The end of the file inside the picture is an error: a truncated picture is not shown.
boolean fill_input_buffer(j_decompress_ptr cinfo) {
  auto *src = reinterpret_cast<jpeg_file_source *>(cinfo->src);
  size_t count = jpeg_read_iphone(src->fd, src->buffer, kInputChunk);
  if (count == 0) ERREXIT(cinfo, JERR_INPUT_EOF);
  src->mgr.next_input_byte = src->buffer;
  src->mgr.bytes_in_buffer = count;
  return TRUE;
}

void skip_input_data(j_decompress_ptr cinfo, long count) {
  if (count <= 0) return;
  jpeg_source_mgr *src = cinfo->src;
  size_t left = static_cast<size_t>(count);
  while (left > src->bytes_in_buffer) {
    left -= src->bytes_in_buffer;
    src->bytes_in_buffer = 0;
    fill_input_buffer(cinfo);
  }
  src->next_input_byte += left;
  src->bytes_in_buffer -= left;
}

void use_file_source(j_decompress_ptr cinfo, int32_t fd) {
  auto *src = static_cast<jpeg_file_source *>((*cinfo->mem->alloc_small)(
      reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(jpeg_file_source)));
  src->mgr.init_source = init_source;
  src->mgr.fill_input_buffer = fill_input_buffer;
  src->mgr.skip_input_data = skip_input_data;
  src->mgr.resync_to_restart = jpeg_resync_to_restart;
  src->mgr.term_source = term_source;
  src->mgr.bytes_in_buffer = 0;
  src->mgr.next_input_byte = nullptr;
  src->fd = fd;
  cinfo->src = &src->mgr;
}

inline uint8_t mul255(uint32_t a, uint32_t b) {
  return static_cast<uint8_t>((a * b + 127) / 255);
}

// Widens one scanline at the row's start into B, G, R, A in place, last pixel first.
void widen_row(uint8_t *row, int32_t width, int components, bool adobe_cmyk) {
  for (int32_t x = width - 1; x >= 0; --x) {
    uint8_t b, g, r;
    if (components == 1) {
      b = g = r = row[x];
    } else if (components == 3) {
      r = row[3 * x];
      g = row[3 * x + 1];
      b = row[3 * x + 2];
    } else {
      uint32_t c = row[4 * x], m = row[4 * x + 1], y = row[4 * x + 2], k = row[4 * x + 3];
      if (!adobe_cmyk) {  // plain CMYK: 0 is no ink
        c = 255 - c;
        m = 255 - m;
        y = 255 - y;
        k = 255 - k;
      }
      // Adobe's CMYK is stored inverted: 255 is no ink.
      r = mul255(c, k);
      g = mul255(m, k);
      b = mul255(y, k);
    }
    row[4 * x] = b;
    row[4 * x + 1] = g;
    row[4 * x + 2] = r;
    row[4 * x + 3] = 0xFF;
  }
}

struct jpeg_load {
  jpeg_decompress_struct cinfo;
  jpeg_error_jump err;
  bitmap *bmp;
  bool created;
};

bool decode(jpeg_load *ld, int32_t fd) {
  j_decompress_ptr cinfo = &ld->cinfo;
  cinfo->err = jpeg_std_error(&ld->err.mgr);
  ld->err.mgr.error_exit = jump_on_error;
  ld->err.mgr.emit_message = refuse_warnings;
  if (setjmp(ld->err.jump)) return false;

  jpeg_create_decompress(cinfo);
  ld->created = true;
  use_file_source(cinfo, fd);
  jpeg_read_header(cinfo, TRUE);
  jpeg_calc_output_dimensions(cinfo);
  if (!bitmap_size_in_budget(cinfo->output_width, cinfo->output_height)) return false;
  // libjpeg's whole-image buffers (a progressive picture keeps every coefficient until its last
  // scan) get what the bitmap leaves of the budget; beyond it libjpeg asks for a backing store,
  // which this build does not have, and fails. 0 would mean no limit, hence at least 1.
  int64_t picture = int64_t{4} * cinfo->output_width * cinfo->output_height;
  int64_t left = BITMAP_MAX_PICTURE_BYTES - picture;
  cinfo->mem->max_memory_to_use = left > 0 ? static_cast<long>(left) : 1;
  jpeg_start_decompress(cinfo);
  int components = cinfo->output_components;
  if (components != 1 && components != 3 && components != 4) return false;
  ld->bmp = create_bitmap_for_decoding(static_cast<int32_t>(cinfo->output_width),
                                       static_cast<int32_t>(cinfo->output_height), 24);
  if (ld->bmp == nullptr) return false;
  bool adobe_cmyk = cinfo->saw_Adobe_marker != 0;
  while (cinfo->output_scanline < cinfo->output_height) {
    uint8_t *row =
        ld->bmp->pixels + static_cast<std::ptrdiff_t>(cinfo->output_scanline) * ld->bmp->pitch;
    JSAMPROW rows[1] = {row};
    if (jpeg_read_scanlines(cinfo, rows, 1) != 1) return false;
    widen_row(row, ld->bmp->width, components, adobe_cmyk);
  }
  jpeg_finish_decompress(cinfo);
  return true;
}

}  // namespace

bitmap *load_jpeg(const char *path) {
  int32_t fd = -1;
  if (path == nullptr || qv_open_ex(path, QV_OPEN_RDONLY, &fd) != QV_SUCCESS) return nullptr;
  void *mem = nullptr;
  if (qv_malloc(sizeof(jpeg_load), &mem) != QV_SUCCESS || mem == nullptr) {
    qv_close_ex(fd);
    return nullptr;
  }
  std::memset(mem, 0, sizeof(jpeg_load));
  jpeg_load *ld = static_cast<jpeg_load *>(mem);
  bitmap *result = nullptr;
  if (decode(ld, fd)) {
    result = ld->bmp;
    ld->bmp = nullptr;
  }
  destroy_bitmap(ld->bmp);
  if (ld->created) jpeg_destroy_decompress(&ld->cinfo);
  qv_free(ld);
  qv_close_ex(fd);
  return result;
}
