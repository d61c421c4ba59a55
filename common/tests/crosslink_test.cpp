/*
 * Builds, edits and tears down a grid whose cells are linked to their four neighbours, and checks
 * what the edits leave behind. The tests share one fixture grid: they size it with crosslink_init,
 * store pointers into marks, add or delete rows, then walk the links with expect_consistent. The
 * stored pointers show which old row ended up at which new index.
 */
#include "common/crosslink.h"

#include <gtest/gtest.h>

#include "common/qv_os.h"

namespace {

class Grid : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(vz_os_init(), 0); }
  void TearDown() override {
    // The grid goes before vz_os_uninit, the reverse of the order of setting up. GoogleTest runs
    // TearDown even after a failed SetUp, when grid is still zeroed.
    crosslink_destroy(&grid);
    vz_os_uninit();
  }

  // Every link agrees with its neighbour and the corners are where they should be.
  void expect_consistent() {
    ASSERT_EQ(grid._first, get_crosslink_cell(&grid, 0, 0));
    ASSERT_EQ(grid._last, get_crosslink_cell(&grid, grid._row_count - 1, grid._col_count - 1));
    for (int32_t r = 0; r < grid._row_count; ++r) {
      for (int32_t c = 0; c < grid._col_count; ++c) {
        CROSSLINK_NODE *cell = get_crosslink_cell(&grid, r, c);
        ASSERT_NE(cell, nullptr);
        // At an edge the lookup goes one step outside the grid, so the link must equal what such a
        // lookup returns: null, as InitPushAndLookup checks for (0, -1).
        EXPECT_EQ(cell->_right, get_crosslink_cell(&grid, r, c + 1));
        EXPECT_EQ(cell->_left, get_crosslink_cell(&grid, r, c - 1));
        EXPECT_EQ(cell->_down, get_crosslink_cell(&grid, r + 1, c));
        EXPECT_EQ(cell->_up, get_crosslink_cell(&grid, r - 1, c));
      }
    }
  }
  CROSSLINK grid{};
  // Only the addresses matter, as distinct values to store; the ints are never set or read.
  int marks[16];
};

TEST_F(Grid, InitPushAndLookup) {
  ASSERT_EQ(crosslink_init(&grid, 3, 4), 0);
  EXPECT_EQ(grid._row_count, 3);
  EXPECT_EQ(grid._col_count, 4);
  expect_consistent();
  EXPECT_EQ(crosslink_push(&grid, &marks[0], 2, 3), 0);
  EXPECT_EQ(get_crosslink_cell(&grid, 2, 3)->_data, &marks[0]);
  EXPECT_EQ(grid._last->_data, &marks[0]);
  EXPECT_EQ(crosslink_push(&grid, &marks[0], 3, 0), -1);
  EXPECT_EQ(crosslink_push(&grid, &marks[0], 0, 4), -1);
  EXPECT_EQ(crosslink_push(&grid, &marks[0], -1, 0), -1);
  EXPECT_EQ(get_crosslink_cell(&grid, 0, -1), nullptr);
  EXPECT_EQ(crosslink_init(&grid, -1, 2), -1);
}

TEST_F(Grid, AddRowToAnEmptyGrid) {
  ASSERT_EQ(crosslink_init(&grid, 0, 3), 0);
  ASSERT_EQ(crosslink_add_row(&grid, CROSSLINK_ADD_BOTTOM), 0);
  EXPECT_EQ(grid._row_count, 1);
  EXPECT_EQ(grid._first, get_crosslink_cell(&grid, 0, 0));
  EXPECT_EQ(grid._last, get_crosslink_cell(&grid, 0, 2));
  EXPECT_EQ(crosslink_push(&grid, &marks[1], 0, 2), 0);
  expect_consistent();
  EXPECT_EQ(crosslink_add_row(&grid, 1), -1);
}

TEST_F(Grid, AddRowsAboveAndBelow) {
  ASSERT_EQ(crosslink_init(&grid, 2, 2), 0);
  crosslink_push(&grid, &marks[0], 0, 0);
  crosslink_push(&grid, &marks[3], 1, 1);
  ASSERT_EQ(crosslink_add_row(&grid, CROSSLINK_ADD_TOP), 0);
  ASSERT_EQ(crosslink_add_row(&grid, CROSSLINK_ADD_BOTTOM), 0);
  EXPECT_EQ(grid._row_count, 4);
  expect_consistent();
  // The row added on top moves both marks down by one: (0, 0) to (1, 0) and (1, 1) to (2, 1).
  EXPECT_EQ(get_crosslink_cell(&grid, 1, 0)->_data, &marks[0]);
  EXPECT_EQ(get_crosslink_cell(&grid, 2, 1)->_data, &marks[3]);
  EXPECT_EQ(grid._last->_data, nullptr);

  CROSSLINK no_cols{};
  ASSERT_EQ(crosslink_init(&no_cols, 0, 0), 0);
  ASSERT_EQ(crosslink_add_row(&no_cols, CROSSLINK_ADD_TOP), 0);  // gets one column
  EXPECT_EQ(no_cols._col_count, 1);
  EXPECT_EQ(no_cols._first, no_cols._last);
  crosslink_destroy(&no_cols);
}

TEST_F(Grid, DeleteRows) {
  ASSERT_EQ(crosslink_init(&grid, 4, 3), 0);
  // Column 0 labels the rows 0, 1, 2, 3. Deleting index 1 leaves 0, 2, 3, then index 0 leaves 2,
  // 3, then index 1 leaves 2.
  for (int32_t r = 0; r < 4; ++r) crosslink_push(&grid, &marks[r], r, 0);
  ASSERT_EQ(crosslink_delete_row(&grid, 1), 0);  // middle
  expect_consistent();
  EXPECT_EQ(get_crosslink_cell(&grid, 1, 0)->_data, &marks[2]);
  ASSERT_EQ(crosslink_delete_row(&grid, 0), 0);  // first
  expect_consistent();
  EXPECT_EQ(grid._first->_data, &marks[2]);
  ASSERT_EQ(crosslink_delete_row(&grid, 1), 0);  // last
  expect_consistent();
  EXPECT_EQ(grid._row_count, 1);
  EXPECT_EQ(crosslink_delete_row(&grid, 1), -1);
  ASSERT_EQ(crosslink_delete_row(&grid, 0), 0);  // the only row
  EXPECT_EQ(grid._row_count, 0);
  // Removing the only row clears the column count too, unlike a grid initialised with 0 rows and 3
  // columns.
  EXPECT_EQ(grid._col_count, 0);
  EXPECT_EQ(grid._first, nullptr);
  EXPECT_EQ(grid._last, nullptr);
  EXPECT_EQ(crosslink_delete_row(&grid, 0), -1);
  EXPECT_EQ(crosslink_delete_row(nullptr, 0), -1);
}

}  // namespace
