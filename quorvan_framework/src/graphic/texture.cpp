/*
 * Builds skin textures in two ways. A single picture is scanned for full lines of the cut colour,
 * whose positions are kept beside it in slot 0; a multiple-mode texture starts empty and gets its
 * pieces slot by slot. A bitmap belongs to the texture once it is in a slot, so a failure before
 * that leaves it with the caller, and destroy_texture destroys what the slots hold.
 */
#include "graphic/texture.h"

#include <cstring>

#include "common/mempool_old.h"
#include "graphic/bitmap/image_loader.h"

namespace {

texture *alloc_texture(int32_t style, int32_t multiple) {
  void *mem = nullptr;
  if (qv_malloc(sizeof(texture), &mem) != QV_SUCCESS || mem == nullptr) return nullptr;
  std::memset(mem, 0, sizeof(texture));
  texture *t = static_cast<texture *>(mem);
  t->multiple = multiple;
  t->blend_mode = 7;
  t->style = style;
  if (style == TEXTURE_STYLE_3GRID_H || style == TEXTURE_STYLE_3GRID_V ||
      style == TEXTURE_STYLE_9GRID) {
    t->piece_count = 3;
  } else if (style == TEXTURE_STYLE_5GRID_H || style == TEXTURE_STYLE_5GRID_V) {
    t->piece_count = 5;
  }
  return t;
}

bool is_cut_column(const bitmap *b, int32_t x) {
  for (int32_t y = 0; y < b->height; ++y) {
    if (get_bitmap_pixel(b, x, y) != TEXTURE_CUT_COLOR) return false;
  }
  return true;
}

bool is_cut_row(const bitmap *b, int32_t y) {
  for (int32_t x = 0; x < b->width; ++x) {
    if (get_bitmap_pixel(b, x, y) != TEXTURE_CUT_COLOR) return false;
  }
  return true;
}

// Stores the first `wanted` cut lines; false when there are fewer.
bool find_cuts(const bitmap *b, bool columns, int32_t wanted, int32_t *cuts) {
  // Neighbouring cut lines count separately: a magenta band over columns 10 and 11 gives cuts 10
  // and 11, so a marker must be one pixel wide.
  int32_t found = 0;
  int32_t limit = columns ? b->width : b->height;
  for (int32_t i = 0; i < limit && found < wanted; ++i) {
    if (columns ? is_cut_column(b, i) : is_cut_row(b, i)) cuts[found++] = i;
  }
  return found == wanted;
}

}  // namespace

texture *create_texture(const char *path, int32_t style) {
  bitmap *b = create_bitmap_from_file(path, 0);
  if (b == nullptr) return nullptr;
  texture *t = create_texture_from_bitmap(b, style);
  if (t == nullptr) destroy_bitmap(b);
  return t;
}

texture *create_texture_from_bitmap(bitmap *b, int32_t style) {
  if (b == nullptr || b->pixels == nullptr) return nullptr;
  texture *t = alloc_texture(style, 0);
  if (t == nullptr) return nullptr;
  // 3 pieces need 2 cuts and 5 need 4, the size of the cut arrays. Another style gives -1, which
  // goes unused since columns and rows are then both false.
  int32_t wanted = t->piece_count - 1;
  bool columns = style == TEXTURE_STYLE_3GRID_H || style == TEXTURE_STYLE_5GRID_H ||
                 style == TEXTURE_STYLE_9GRID;
  bool rows = style == TEXTURE_STYLE_3GRID_V || style == TEXTURE_STYLE_5GRID_V ||
              style == TEXTURE_STYLE_9GRID;
  if ((columns && !find_cuts(b, true, wanted, t->col_cuts)) ||
      (rows && !find_cuts(b, false, wanted, t->row_cuts))) {
    qv_free(t);
    return nullptr;
  }
  t->pieces[0] = b;
  return t;
}

texture *create_texture_ex(int32_t style) {
  return alloc_texture(style, 1);
}

int32_t texture_add_grid_from_bitmap(texture *t, bitmap *b, int32_t slot) {
  if (t == nullptr || b == nullptr || slot < 0 || slot >= TEXTURE_SLOTS) return 1;
  // Adding the bitmap a slot already holds must not destroy it. The same bitmap in two slots would
  // be destroyed twice.
  if (t->pieces[slot] != b) destroy_bitmap(t->pieces[slot]);
  t->pieces[slot] = b;
  return 0;
}

int32_t texture_add_grid_from_file(texture *t, const char *path, int32_t slot) {
  // Checked before loading, so the add below cannot refuse and strand the loaded bitmap.
  if (t == nullptr || slot < 0 || slot >= TEXTURE_SLOTS) return 1;
  bitmap *b = create_bitmap_from_file(path, 0);
  if (b == nullptr) return 1;
  return texture_add_grid_from_bitmap(t, b, slot);
}

void destroy_texture(texture *t) {
  if (t == nullptr) return;
  for (bitmap *b : t->pieces) destroy_bitmap(b);
  qv_free(t);
}

int32_t get_texture_size(const texture *t) {
  if (t == nullptr) return 0;
  int64_t total = 0;
  for (const bitmap *b : t->pieces) {
    if (b == nullptr) continue;
    // Widened before multiplying: 40000 x 60000 is 2400000000, beyond INT32_MAX, and is clamped on
    // return.
    total += int64_t{b->pitch} * b->height;
    if (!t->multiple) break;
  }
  return total > INT32_MAX ? INT32_MAX : static_cast<int32_t>(total);
}
