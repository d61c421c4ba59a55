// Textures: stretchable skins cut into 3, 5 or 9 pieces, either from one picture in which whole
// magenta (0xFFFF00FF) columns and rows mark the cuts ("single" mode) or from one picture per
// piece ("multiple" mode). The texture owns every bitmap in its slots. UI thread only.
#pragma once
#include <cstdint>

#include "graphic/bitmap/bitmap.h"

// Styles, named as in the resource files.
#define TEXTURE_STYLE_3GRID_H 1  // "3grid_h": three pieces side by side
#define TEXTURE_STYLE_3GRID_V 2  // "3grid_v": three pieces one above the other
#define TEXTURE_STYLE_5GRID_H 3  // "5grid_h"
#define TEXTURE_STYLE_5GRID_V 4  // "5grid_v"
#define TEXTURE_STYLE_9GRID 5    // "9grid": three rows of three

#define TEXTURE_SLOTS 9
#define TEXTURE_CUT_COLOR 0xFFFF00FFu

struct texture {
  int32_t multiple;    // 1: one bitmap per piece; 0: slot 0 holds the whole picture
  int32_t blend_mode;  // 7, source alpha
  int32_t style;
  // Multiple mode: slot i is piece i (for "9grid" 3 x row + column from the top left).
  bitmap *pieces[TEXTURE_SLOTS];
  int32_t piece_count;  // pieces in one direction: 3, or 5 for the five-piece styles
  int32_t col_cuts[4];  // single mode: x of the cut columns, left to right
  int32_t row_cuts[4];  // single mode: y of the cut rows, top to bottom
};

// A single-mode texture of the picture at path (create_bitmap_from_file); null when the picture
// cannot be loaded or lacks the cut lines its style needs (the picture is then destroyed).
texture *create_texture(const char *path, int32_t style);
// A single-mode texture that takes over b, with its cut lines found; null for no bitmap, no
// memory, or too few cut lines (b then stays the caller's).
texture *create_texture_from_bitmap(bitmap *b, int32_t style);
// An empty multiple-mode texture; null when memory runs out.
texture *create_texture_ex(int32_t style);
// Stores b in the slot (0 to 8), taking it over and destroying what the slot held. 0; 1 for a
// null texture or bitmap or a slot outside 0 to 8 (b then stays the caller's).
int32_t texture_add_grid_from_bitmap(texture *t, bitmap *b, int32_t slot);
// 0, or 1 when the picture cannot be loaded (the slot stays as it was) or cannot be stored.
int32_t texture_add_grid_from_file(texture *t, const char *path, int32_t slot);
// Destroys the bitmaps of all slots and the record; nothing for null.
void destroy_texture(texture *t);
// The pixel bytes held (pitch x height of each bitmap; in single mode of the first filled slot
// only); 0 for null.
int32_t get_texture_size(const texture *t);
