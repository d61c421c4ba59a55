// CROSSLINK grids: rows of cells linked left-right, neighbouring rows linked up-down.
#include "common/crosslink.h"

#include "common/mempool_old.h"

namespace {

// Null until crosslink_alloctor_init has run; until then new_row reports out of memory.
SLAB *g_crosslink_slab = nullptr;

void free_cell(CROSSLINK_NODE *cell) {
  mpool_free_slip(g_crosslink_slab, cell);
}

// The first cell of a row of `cols` new cells linked left-right, or null with *result set.
CROSSLINK_NODE *new_row(int32_t cols, int32_t *result) {
  CROSSLINK_NODE *head = nullptr;
  CROSSLINK_NODE *prev = nullptr;
  for (int32_t c = 0; c < cols; ++c) {
    void *mem = nullptr;
    int32_t r =
        g_crosslink_slab == nullptr ? QV_ERR_OUT_OF_MEMORY : mpool_get_slip(g_crosslink_slab, &mem);
    if (r != QV_SUCCESS || mem == nullptr) {
      // Gives back the cells already taken, following _right from the head, so a row is made whole
      // or not at all.
      while (head != nullptr) {
        CROSSLINK_NODE *next = head->_right;
        free_cell(head);
        head = next;
      }
      *result = r != QV_SUCCESS ? r : QV_ERR_OUT_OF_MEMORY;
      return nullptr;
    }
    CROSSLINK_NODE *cell = static_cast<CROSSLINK_NODE *>(mem);
    *cell = CROSSLINK_NODE{nullptr, prev, nullptr, nullptr, nullptr};
    if (prev != nullptr) prev->_right = cell;
    if (head == nullptr) head = cell;
    prev = cell;
  }
  *result = QV_SUCCESS;
  return head;
}

// Follows column 0 downwards; row 0 is _first itself.
CROSSLINK_NODE *row_start(CROSSLINK *grid, int32_t row) {
  CROSSLINK_NODE *cell = grid->_first;
  for (int32_t r = 0; r < row && cell != nullptr; ++r) cell = cell->_down;
  return cell;
}

}  // namespace

// Overwrites the grid without freeing cells it may hold, so a grid in use must go through
// crosslink_destroy first.
int32_t crosslink_init(CROSSLINK *grid, int32_t rows, int32_t cols) {
  if (grid == nullptr || rows < 0 || cols < 0) return -1;
  // Without columns there can be no cells, so the grid has no rows either.
  *grid = CROSSLINK{nullptr, nullptr, 0, cols};
  if (cols == 0) return QV_SUCCESS;
  for (int32_t r = 0; r < rows; ++r) {
    // The row count starts at 0 and grows here with each row, so it is right for crosslink_destroy
    // if a later row fails.
    int32_t result = crosslink_add_row(grid, CROSSLINK_ADD_BOTTOM);
    if (result != QV_SUCCESS) {
      crosslink_destroy(grid);
      return result;
    }
  }
  return QV_SUCCESS;
}

CROSSLINK_NODE *get_crosslink_cell(CROSSLINK *grid, int32_t row, int32_t col) {
  if (grid == nullptr || row < 0 || col < 0 || row >= grid->_row_count || col >= grid->_col_count)
    return nullptr;
  // Goes right along row 0, then down: cell (2, 3) takes three _right steps and two _down steps.
  // This relies on rows being linked in every column, not just the first.
  CROSSLINK_NODE *cell = grid->_first;
  for (int32_t c = 0; c < col && cell != nullptr; ++c) cell = cell->_right;
  for (int32_t r = 0; r < row && cell != nullptr; ++r) cell = cell->_down;
  return cell;
}

int32_t crosslink_push(CROSSLINK *grid, void *data, int32_t row, int32_t col) {
  CROSSLINK_NODE *cell = get_crosslink_cell(grid, row, col);
  if (cell == nullptr) return -1;
  // The pointer stored before is simply replaced; freeing its data is up to the caller.
  cell->_data = data;
  return QV_SUCCESS;
}

int32_t crosslink_add_row(CROSSLINK *grid, int32_t where) {
  if (grid == nullptr || (where != CROSSLINK_ADD_TOP && where != CROSSLINK_ADD_BOTTOM)) return -1;
  // A grid emptied by crosslink_delete_row or crosslink_destroy has 0 columns and starts again one
  // cell wide.
  if (grid->_col_count == 0) grid->_col_count = 1;
  int32_t result = QV_SUCCESS;
  CROSSLINK_NODE *added = new_row(grid->_col_count, &result);
  // Nothing has been linked yet, so a failed allocation leaves the existing rows as they were.
  if (added == nullptr) return result;
  CROSSLINK_NODE *added_last = added;
  while (added_last->_right != nullptr) added_last = added_last->_right;

  if (grid->_row_count == 0) {
    grid->_first = added;
    grid->_last = added_last;
  } else if (where == CROSSLINK_ADD_TOP) {
    // Pairs the new row with the old first row column by column. _last stays, because the bottom
    // row is unchanged.
    for (CROSSLINK_NODE *n = added, *o = grid->_first; n != nullptr && o != nullptr;
         n = n->_right, o = o->_right) {
      n->_down = o;
      o->_up = n;
    }
    grid->_first = added;
  } else {
    CROSSLINK_NODE *o = row_start(grid, grid->_row_count - 1);
    for (CROSSLINK_NODE *n = added; n != nullptr && o != nullptr; n = n->_right, o = o->_right) {
      o->_down = n;
      n->_up = o;
    }
    grid->_last = added_last;
  }
  ++grid->_row_count;
  return QV_SUCCESS;
}

int32_t crosslink_delete_row(CROSSLINK *grid, int32_t row) {
  if (grid == nullptr || grid->_row_count <= 0 || grid->_first == nullptr || row < 0 ||
      row >= grid->_row_count)
    return -1;
  CROSSLINK_NODE *cell = row_start(grid, row);
  // Both ends move before the loop frees the row, since the new values are read from its cells.
  // When the only row goes, both become null.
  if (row == 0) grid->_first = cell->_down;
  if (row == grid->_row_count - 1) grid->_last = grid->_last->_up;
  while (cell != nullptr) {
    CROSSLINK_NODE *next = cell->_right;
    // Joins the neighbours around the cell: deleting row 1 of 3 links row 0 to the old row 2 in
    // each column. Outer rows have a null side, hence the checks.
    if (cell->_up != nullptr) cell->_up->_down = cell->_down;
    if (cell->_down != nullptr) cell->_down->_up = cell->_up;
    free_cell(cell);
    cell = next;
  }
  // Without rows no cell records the width, so the column count is reset too.
  if (--grid->_row_count == 0) *grid = CROSSLINK{nullptr, nullptr, 0, 0};
  return QV_SUCCESS;
}

int32_t crosslink_destroy(CROSSLINK *grid) {
  if (grid == nullptr) return -1;
  CROSSLINK_NODE *row = grid->_first;
  while (row != nullptr) {
    // The row below is reachable only through this row's cells, so it is fetched before they are
    // freed.
    CROSSLINK_NODE *below = row->_down;
    for (CROSSLINK_NODE *cell = row; cell != nullptr;) {
      CROSSLINK_NODE *next = cell->_right;
      free_cell(cell);
      cell = next;
    }
    row = below;
  }
  *grid = CROSSLINK{nullptr, nullptr, 0, 0};
  return QV_SUCCESS;
}

int32_t crosslink_alloctor_init(void) {
  if (g_crosslink_slab != nullptr) return QV_SUCCESS;
  return mpool_create_slab(sizeof(CROSSLINK_NODE), 512, nullptr, &g_crosslink_slab);
}

int32_t crosslink_alloctor_uninit(void) {
  if (g_crosslink_slab == nullptr) return QV_SUCCESS;
  int32_t r = mpool_destory_slab(g_crosslink_slab);
  // Cleared whatever the destroy call returned, so a later crosslink_alloctor_init makes a new
  // slab.
  g_crosslink_slab = nullptr;
  return r;
}
