// CROSSLINK: a grid of cells linked left, right, up and down, on which a list view keeps its rows
// and columns. Cells come from the grid slab (crosslink_alloctor_init, called by vz_os_init); the
// grid never frees the data of its cells. One thread per grid; no locks.
#pragma once
#include "common/qv_define.h"

struct CROSSLINK_NODE {
  void *_data;
  CROSSLINK_NODE *_left;
  CROSSLINK_NODE *_right;
  CROSSLINK_NODE *_up;
  CROSSLINK_NODE *_down;
};

struct CROSSLINK {
  CROSSLINK_NODE *_first;  // row 0, column 0
  CROSSLINK_NODE *_last;   // last row, last column
  int32_t _row_count;
  int32_t _col_count;
};

#define CROSSLINK_ADD_TOP 2
#define CROSSLINK_ADD_BOTTOM 3

// rows x columns empty cells. On an allocation failure the grid is left empty (0 x 0) and the
// error is returned.
int32_t crosslink_init(CROSSLINK *grid, int32_t rows, int32_t cols);
// -1 when row or column is out of range.
int32_t crosslink_push(CROSSLINK *grid, void *data, int32_t row, int32_t col);
// The cell, or null out of range.
CROSSLINK_NODE *get_crosslink_cell(CROSSLINK *grid, int32_t row, int32_t col);
// where 2: a row above row 0; 3: below the last row; else -1. A grid of 0 columns gets one.
int32_t crosslink_add_row(CROSSLINK *grid, int32_t where);
// -1 for a null or empty grid or a row out of range. A grid left without rows has 0 columns.
int32_t crosslink_delete_row(CROSSLINK *grid, int32_t row);
int32_t crosslink_destroy(CROSSLINK *grid);

int32_t crosslink_alloctor_init(void);
int32_t crosslink_alloctor_uninit(void);
