// The list view: a scroll container whose content is a grid of cells, rows x columns, each
// holding one widget of the application (a poster, a line of text).
//
// Show styles: 0 (table) lays every cell out in rows and columns, each column as wide as its
// widest widget and each row as tall as its tallest; 1 (main line) shows only the cells of the
// main row (or, without one, the main column) and flows them over the content width like text.
// Margins are kept around every cell.
//
// Visibility: as the list scrolls, cell widgets near the visible area (one view height above and
// below it) are sent event 1056 with 1 and those that leave it 1056 with 0, so that far-away
// cells can give up their native views. The list posts 1057 when scrolling stops, 1072 when
// dragged more than a third of its height past the top and 1073 when dragged past the point
// two thirds of its height before the end (previous and next page). When the end of the
// content comes within one view height of the visible area (by scrolling or because a batch of
// rows was laid out), the list posts 1580 once for that content height, so that its owner can
// add the next rows.
//
// The grid is a CROSSLINK whose nodes carry LISTVIEW_CELL records; a row handle is the node of
// the row's first cell. Cell widgets are children of the list and go with its subtree.
// Threads: UI thread only.
#pragma once
#include <cstdint>

#include "common/crosslink.h"
#include "widget/container.h"

// Asked by the layout for the widget's rectangle in the given show style.
typedef void (*listview_rect_callback)(widget *w, rect *out, int32_t show_style);

struct LISTVIEW_CELL {
  widget *w;             // NULL when empty, or once the widget was destroyed
  uint32_t internal_id;  // the widget's, to notice that
  rect cell;             // content points, written by the layout
  listview_rect_callback rect_callback;
  int32_t on_screen;
};

struct listviewex {
  CONTAINER container;
  int32_t row_on_top;  // first row in the visible area, -1 for none
  int32_t col_count;
  int32_t row_count;
  int32_t top_margin, bottom_margin, left_margin, right_margin;
  int32_t main_row;
  int32_t main_col;
  int32_t show_style;
  CROSSLINK grid;
  int32_t top_visible_index;
  int32_t visible_count;
  int32_t different_cell_size;
  // The content height at which 1580 was last raised (raised once per height).
  int32_t near_end_height;
};

#define LISTVIEW_EVENT_NEAR_END 1580

#define LISTVIEW_STYLE_TABLE 0
#define LISTVIEW_STYLE_MAIN_LINE 1
// Attribute: no visibility events from the scroll and batch passes.
#define LISTVIEW_ATTR_NO_VISIBILITY 0x10000u

// NULL when the record or the grid cannot be made.
widget *create_listviewex(int32_t id, widget *parent, const rect *r, int32_t visible,
                          uint32_t attributes, int32_t rows, int32_t columns);
// where 2: a new first row; otherwise a new last row. The row's handle, or NULL.
CROSSLINK_NODE *listviewex_add_row(widget *list, int32_t where);
// Puts the widget into the column of the row and tells it 1056 with 0; nothing is laid out.
// 0, or -1 for a NULL argument or a column out of range.
int32_t listviewex_add_row_cell_ex(widget *list, CROSSLINK_NODE *row, widget *w, int32_t column,
                                   listview_rect_callback callback);
// The same, then lays the list out, tells the widget whether it is in the visible area and
// redraws the list.
int32_t listviewex_add_row_cell(widget *list, CROSSLINK_NODE *row, widget *w, int32_t column,
                                listview_rect_callback callback);
// Ends a batch of listviewex_add_row_cell_ex: lays out and runs the full visibility pass.
int32_t listviewex_add_cell_finish_func(widget *list);
// Destroys the row's widgets and the row. 0, or -1 for a row out of range.
int32_t listviewex_delele_row(widget *list, int32_t row);
widget *listviewex_get_cell(widget *list, int32_t row, int32_t column);
CROSSLINK_NODE *listviewex_get_row(widget *list, int32_t row);
CROSSLINK_NODE *listviewex_get_col(widget *list, int32_t column);
int32_t listviewex_get_row_num(widget *list);
int32_t listviewex_get_col_num(widget *list);
int32_t listviewex_set_top_margin(widget *list, int32_t points);
int32_t listviewex_set_bottom_margin(widget *list, int32_t points);
int32_t listviewex_set_left_margin(widget *list, int32_t points);
int32_t listviewex_set_right_margin(widget *list, int32_t points);
int32_t listviewex_set_main_attr(widget *list, int32_t main_row, int32_t main_col);
// A style other than 0 or 1 counts as 0. The row on top stays on top.
int32_t listviewex_set_show_style(widget *list, int32_t style);
int32_t listviewex_set_different_cell_size(widget *list);
int32_t listviewex_get_row_on_top_of_screen(widget *list);
int32_t listviewex_get_top_visible_row(widget *list);
int32_t listviewex_get_visible_row_num(widget *list);
// Only when the content is taller than the view: scrolls so that the row's top is at the top.
int32_t listviewex_set_row_on_top_of_screen(widget *list, int32_t row);
int32_t listviewex_get_offset(widget *list, eui_point *out);
int32_t listviewex_set_offset(widget *list, const eui_point *offset, int32_t animated);
int32_t listviewex_set_always_bounce_vertical(widget *list, int32_t flag);
int32_t listviewex_use_scrollbar(widget *list);
int32_t listviewex_cancel_scrollbar(widget *list);
// Asks every cell widget to redraw.
int32_t listviewex_update(widget *list);
