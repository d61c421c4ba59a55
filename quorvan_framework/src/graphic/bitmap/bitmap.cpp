/*
 * Creates, views, copies, resamples and edits 32-bit pixel buffers. Owning bitmaps get their
 * buffer from make_owning_bitmap, while views are bare records over someone else's memory;
 * own_pixels tells the two apart when a bitmap is destroyed or resized. Every pixel address is
 * worked out as top x pitch + 4 x left, so the same code serves whole bitmaps and views whose
 * pitch exceeds their width. Stretching caches lookup tables on the source bitmap, and these must
 * be dropped whenever its shape or buffer changes.
 */
#include "graphic/bitmap/bitmap.h"

#include <cstring>

#include "common/mempool_old.h"
#include "interface/qv_mem.h"

namespace {

void *alloc_zeroed(size_t size) {
  void *mem = nullptr;
  if (qv_malloc(size, &mem) != QV_SUCCESS || mem == nullptr) return nullptr;
  std::memset(mem, 0, size);
  return mem;
}

bitmap *alloc_record() {
  return static_cast<bitmap *>(alloc_zeroed(sizeof(bitmap)));
}

// 4 x width x height as a byte count that fits an int32, or -1.
int64_t owned_byte_size(int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) return -1;
  // The product is formed in 64 bits so it can be compared with the int32 limit: 23170 x 23170
  // needs 2,147,395,600 bytes and passes, 23171 x 23171 needs 2,147,580,964 and gives -1.
  int64_t size = int64_t{4} * width * height;
  return size > INT32_MAX ? -1 : size;
}

// Clears the recorded sizes along with the pointers, so the next stretch sees no table and builds
// a new one.
void drop_stretch_tables(bitmap *b) {
  qv_free(b->col_table);
  qv_free(b->row_table);
  b->col_table = nullptr;
  b->row_table = nullptr;
  b->col_table_width = 0;
  b->row_table_height = 0;
}

// Right and bottom are exclusive, so a rectangle may end exactly at the width or height. It does
// not check that the rectangle is non-empty; callers test that themselves.
bool rect_inside(const bitmap *b, const rect *r) {
  return r->left >= 0 && r->top >= 0 && r->right <= b->width && r->bottom <= b->height;
}

}  // namespace

namespace {

// An owning bitmap of width x height; its pixels are zeroed when `zeroed`, else left as the
// allocator gives them.
bitmap *make_owning_bitmap(int32_t width, int32_t height, bool zeroed) {
  int64_t size = owned_byte_size(width, height);
  if (size < 0) return nullptr;
  bitmap *b = alloc_record();
  if (b == nullptr) return nullptr;
  void *pixels = nullptr;
  if (qv_malloc(static_cast<size_t>(size), &pixels) != QV_SUCCESS) pixels = nullptr;
  if (pixels != nullptr) {
    qv_advise_large_block(pixels, static_cast<size_t>(size));
    if (zeroed) std::memset(pixels, 0, static_cast<size_t>(size));
  }
  // The record is released here too, so a failed call leaves nothing allocated.
  if (pixels == nullptr) {
    qv_free(b);
    return nullptr;
  }
  b->pixels = static_cast<uint8_t *>(pixels);
  b->width = width;
  b->height = height;
  b->pitch = 4 * width;
  b->color_type = BITMAP_COLOR_BGRA32;
  b->own_pixels = 1;
  b->byte_size = static_cast<int32_t>(size);
  return b;
}

}  // namespace

// The pixels start with whatever the allocator left in them, so the caller must write every one
// before reading. Depth 32 sets only the alpha flag here; unlike create_bitmap, no alpha byte is
// filled.
bitmap *create_bitmap_for_decoding(int32_t width, int32_t height, int32_t depth) {
  bitmap *b = make_owning_bitmap(width, height, false);
  if (b != nullptr && depth == 32) b->alpha = 1;
  return b;
}

bitmap *create_bitmap(int32_t width, int32_t height, int32_t depth, int32_t /*color_type*/) {
  bitmap *b = make_owning_bitmap(width, height, true);
  if (b == nullptr) return nullptr;
  int64_t size = b->byte_size;
  if (depth == 32) {
    b->alpha = 1;
    // Alpha is the fourth byte of each pixel, hence the start at 3 and the step of 4; the picture
    // begins as opaque black.
    for (int64_t i = 3; i < size; i += 4) b->pixels[i] = 0xFF;
  }
  return b;
}

bitmap *create_bitmap_bind(int32_t width, int32_t height, int32_t /*depth*/, int32_t /*color_type*/,
                           int32_t pitch, void *pixels) {
  if (width <= 0 || height <= 0) return nullptr;
  bitmap *b = alloc_record();
  if (b == nullptr) return nullptr;
  b->width = width;
  b->height = height;
  b->pitch = pitch;
  b->color_type = BITMAP_COLOR_BGRA32;
  b->alpha = 1;
  b->own_pixels = 0;
  // For a view this is only the span of its rows, not a capacity: resize_bitmap refuses views
  // before it looks at the value.
  b->byte_size = static_cast<int32_t>(int64_t{pitch} * height);
  b->pixels = static_cast<uint8_t *>(pixels);
  return b;
}

bitmap *clip_bitmap(bitmap *b, const rect *r) {
  if (b == nullptr || b->pixels == nullptr || r == nullptr) return nullptr;
  if (is_rect_empty(r) || !rect_inside(b, r)) return nullptr;
  // With a pitch of 400, a rectangle at left 2, top 3 starts at byte 3 x 400 + 4 x 2 = 1208. The
  // view keeps the parent's pitch, so stepping a row lands on the same column of the next parent
  // row.
  uint8_t *start = b->pixels + static_cast<std::ptrdiff_t>(r->top) * b->pitch + 4 * r->left;
  return create_bitmap_bind(rect_width(r), rect_height(r), 32, BITMAP_COLOR_BGRA32, b->pitch,
                            start);
}

int32_t destroy_bitmap(bitmap *b) {
  if (b == nullptr) return -1;
  // A view leaves the pixels alone, but it may have been the source of a stretch, so its tables
  // are freed either way.
  if (b->own_pixels) qv_free(b->pixels);
  drop_stretch_tables(b);
  qv_free(b);
  return 0;
}

int32_t resize_bitmap(bitmap *b, const eui_size *size) {
  if (b == nullptr || size == nullptr || !b->own_pixels) return 1;
  int64_t needed = owned_byte_size(size->width, size->height);
  if (needed < 0) return 1;
  // Tables built for the old shape would map to the wrong (or missing) source pixels.
  drop_stretch_tables(b);
  // byte_size is the capacity and does not shrink: a 100 x 100 bitmap (40000 bytes) cut to 50 x 50
  // can grow back without a new buffer. Kept bytes are not rearranged for the new pitch, so the
  // old picture does not survive a change of width.
  if (needed > b->byte_size) {
    uint8_t *pixels = static_cast<uint8_t *>(alloc_zeroed(static_cast<size_t>(needed)));
    // The old buffer is freed only once the new one exists, so on failure the bitmap keeps its
    // former size and pixels and has lost only its tables.
    if (pixels == nullptr) return 1;
    qv_free(b->pixels);
    b->pixels = pixels;
    b->byte_size = static_cast<int32_t>(needed);
  }
  b->width = size->width;
  b->height = size->height;
  b->pitch = 4 * size->width;
  return 0;
}

int32_t copy_bitmap(bitmap *dest, const bitmap *src, const rect *dest_rect, const rect *src_rect) {
  if (dest == nullptr || src == nullptr || dest_rect == nullptr || src_rect == nullptr) return -1;
  int32_t width = rect_width(dest_rect);
  int32_t height = rect_height(dest_rect);
  if (width != rect_width(src_rect) || height != rect_height(src_rect)) return -1;
  if (dest->pixels == nullptr || src->pixels == nullptr) return -1;
  // Tested before the bounds, so an empty area counts as success wherever it lies.
  if (width <= 0 || height <= 0) return 0;
  if (!rect_inside(dest, dest_rect) || !rect_inside(src, src_rect)) return -1;

  uint8_t *d = dest->pixels + static_cast<std::ptrdiff_t>(dest_rect->top) * dest->pitch +
               4 * dest_rect->left;
  const uint8_t *s =
      src->pixels + static_cast<std::ptrdiff_t>(src_rect->top) * src->pitch + 4 * src_rect->left;
  size_t row_bytes = static_cast<size_t>(width) * 4;
  if (d > s) {
    // Copying downwards (or rightwards) in one buffer: go from the last row up so no source row
    // is overwritten before it is read; memmove covers the overlap within a row.
    for (int32_t y = height - 1; y >= 0; --y) {
      std::memmove(d + static_cast<std::ptrdiff_t>(y) * dest->pitch,
                   s + static_cast<std::ptrdiff_t>(y) * src->pitch, row_bytes);
    }
  } else {
    // The target starts at or before the source, so going top down reads each row before it is
    // overwritten. For two separate buffers either order gives the same result.
    for (int32_t y = 0; y < height; ++y) {
      std::memmove(d + static_cast<std::ptrdiff_t>(y) * dest->pitch,
                   s + static_cast<std::ptrdiff_t>(y) * src->pitch, row_bytes);
    }
  }
  return 0;
}

namespace {

// Builds (or reuses) the column table of src for a destination width. false when it cannot be
// allocated.
bool ensure_col_table(bitmap *src, int32_t width) {
  if (src->col_table != nullptr && src->col_table_width == width) return true;
  // The old table and its recorded width go first, so a failed allocation cannot leave a table
  // that claims a width it does not fit.
  qv_free(src->col_table);
  src->col_table = nullptr;
  src->col_table_width = 0;
  void *mem = nullptr;
  if (qv_malloc(sizeof(int32_t) * static_cast<size_t>(width), &mem) != QV_SUCCESS || !mem) {
    return false;
  }
  int32_t *table = static_cast<int32_t *>(mem);
  for (uint32_t j = 0; j < static_cast<uint32_t>(width); ++j) {
    // Rounds down: stretching 4 columns to 8, column 5 takes 5 x 4 / 8 = 2, stored as byte offset
    // 8. As j stays below width, the result stays below the source width and needs no clamp.
    uint64_t col = uint64_t{j} * static_cast<uint32_t>(src->width) / static_cast<uint32_t>(width);
    table[j] = static_cast<int32_t>(4 * col);
  }
  src->col_table = table;
  src->col_table_width = width;
  return true;
}

bool ensure_row_table(bitmap *src, int32_t height) {
  if (src->row_table != nullptr && src->row_table_height == height) return true;
  qv_free(src->row_table);
  src->row_table = nullptr;
  src->row_table_height = 0;
  void *mem = nullptr;
  if (qv_malloc(sizeof(uint8_t *) * static_cast<size_t>(height), &mem) != QV_SUCCESS || !mem) {
    return false;
  }
  uint8_t **table = static_cast<uint8_t **>(mem);
  for (uint32_t i = 0; i < static_cast<uint32_t>(height); ++i) {
    uint64_t row = uint64_t{i} * static_cast<uint32_t>(src->height) / static_cast<uint32_t>(height);
    // These are absolute addresses into the source buffer, so replacing that buffer makes the
    // table invalid. Changing pixel values in place does not.
    table[i] = src->pixels + static_cast<std::ptrdiff_t>(row) * src->pitch;
  }
  src->row_table = table;
  src->row_table_height = height;
  return true;
}

}  // namespace

// The source is not const because the tables are cached on it. Failing to build a table does not
// fail the stretch: the loops then compute each position directly.
bitmap *stretch_bitmap(bitmap *src, int32_t width, int32_t height) {
  if (src == nullptr || src->pixels == nullptr) return nullptr;
  if (width <= 0 || height <= 0) return nullptr;
  // Every pixel of the copy is written below: its buffer is not zeroed first.
  bitmap *out = create_bitmap_for_decoding(width, height, 24);
  if (out == nullptr) return nullptr;
  out->color_type = src->color_type;
  out->alpha = src->alpha;
  // A stretched copy records no capacity, so resizing it always takes a new buffer.
  out->byte_size = 0;

  bool have_cols = ensure_col_table(src, width);
  bool have_rows = ensure_row_table(src, height);
  const size_t row_bytes = static_cast<size_t>(width) * 4;
  for (int32_t i = 0; i < height; ++i) {
    uint32_t *d =
        reinterpret_cast<uint32_t *>(out->pixels + static_cast<std::ptrdiff_t>(i) * out->pitch);
    const uint8_t *srow;
    if (have_rows) {
      srow = src->row_table[i];
      // A row taken from the same source row as the one above (a picture stretched taller) is
      // that row again; a row of the source's own width is the source row itself.
      if (i > 0 && srow == src->row_table[i - 1]) {
        std::memcpy(d, out->pixels + static_cast<std::ptrdiff_t>(i - 1) * out->pitch, row_bytes);
        continue;
      }
      if (width == src->width) {
        std::memcpy(d, srow, row_bytes);
        continue;
      }
    } else {
      int32_t y = static_cast<int32_t>(static_cast<float>(src->height) / height * i);
      // Float rounding could carry the position to the height itself; the clamp keeps the read on
      // the last row. The column fallback below does the same.
      if (y >= src->height) y = src->height - 1;
      srow = src->pixels + static_cast<std::ptrdiff_t>(y) * src->pitch;
    }
    for (int32_t j = 0; j < width; ++j) {
      int32_t offset;
      if (have_cols) {
        offset = src->col_table[j];
      } else {
        int32_t x = static_cast<int32_t>(static_cast<float>(src->width) / width * j);
        if (x >= src->width) x = src->width - 1;
        offset = 4 * x;
      }
      // Moves the whole pixel, alpha included, without asking for 4-byte alignment of the source
      // address.
      std::memcpy(&d[j], srow + offset, 4);
    }
  }
  return out;
}

int32_t get_bitmap_width(const bitmap *b) {
  return b ? b->width : -1;
}
int32_t get_bitmap_height(const bitmap *b) {
  return b ? b->height : -1;
}
int32_t get_bitmap_mem_pitch(const bitmap *b) {
  return b ? b->pitch : -1;
}
int32_t get_bitmap_color_type(const bitmap *b) {
  return b ? b->color_type : -1;
}
int32_t get_bitmap_depth(const bitmap *b) {
  return b ? (b->alpha ? 32 : 24) : -1;
}
uint8_t *get_bitmap_buffer(const bitmap *b) {
  return b ? b->pixels : nullptr;
}

// A null bitmap still returns 0; only a missing `out` is an error, so callers have to look at the
// rectangle to notice it.
int32_t get_bitmap_rect(const bitmap *b, rect *out) {
  if (out == nullptr) return -1;
  if (b == nullptr) {
    eui_set_rect_value(out, 0, 0, -1, -1);
  } else {
    eui_set_rect_value(out, 0, 0, b->width, b->height);
  }
  return 0;
}

uint32_t get_bitmap_pixel_color(const bitmap *b, int32_t x, int32_t y) {
  uint32_t value;
  std::memcpy(&value, b->pixels + static_cast<std::ptrdiff_t>(y) * b->pitch + 4 * x, 4);
  return value;
}

// Checks the colour type only; like the raw read, it trusts the caller for the pointer and the
// position.
uint32_t get_bitmap_pixel(const bitmap *b, int32_t x, int32_t y) {
  if (b->color_type != BITMAP_COLOR_BGRA32) return 0;
  return get_bitmap_pixel_color(b, x, y);
}

// Unlike the reads, this checks its position, so drawing code may pass points beyond the edge and
// have them ignored with 1.
int32_t set_bitmap_pixel_color(bitmap *b, int32_t x, int32_t y, uint32_t value) {
  if (b == nullptr || b->pixels == nullptr) return -1;
  if (x < 0 || y < 0 || x >= b->width || y >= b->height) return 1;
  std::memcpy(b->pixels + static_cast<std::ptrdiff_t>(y) * b->pitch + 4 * x, &value, 4);
  return 0;
}

int32_t set_bitmap_alpha(bitmap *b, int32_t alpha) {
  if (b == nullptr || b->pixels == nullptr) return -1;
  // Keeps the low 8 bits and does not clamp: 256 becomes 0.
  uint8_t byte = static_cast<uint8_t>(alpha);
  for (int32_t y = 0; y < b->height; ++y) {
    uint8_t *row = b->pixels + static_cast<std::ptrdiff_t>(y) * b->pitch;
    for (int32_t x = 0; x < b->width; ++x) row[4 * x + 3] = byte;
  }
  // From here get_bitmap_depth reports 32. On a view only the view's own flag changes, although
  // the bytes written belong to the parent.
  b->alpha = 1;
  return 0;
}

uint32_t convert_color_to_bitmap_color(const bitmap * /*b*/, uint32_t color) {
  // Every bitmap holds BGRA, whose little-endian word is the ARGB colour itself.
  return color;
}
