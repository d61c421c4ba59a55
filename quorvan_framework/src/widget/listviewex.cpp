// The list view: grid bookkeeping, layout and the visibility passes.
#include "widget/listviewex.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/qv_debug_log.h"
#include "event/event.h"
#include "event/event_dispatcher.h"
#include "event/event_process.h"
#include "event/event_translator.h"
#include "widget/widget_internal.h"

namespace {

// Keeps widgets in a linked grid of cells, places them as a table or as one wrapped line, and
// tells each widget by event 1056 when it enters or leaves the area near the screen. Calls that
// add or delete cells change the grid first, then lay it out, then run a visibility pass; scroll
// callbacks run only the passes. Those events are sent at once, and a handler may destroy the
// list, so a caller that goes on after a pass looks the list up again through as_list. The row and
// column counts are copies that must be refreshed after every change to the grid.
listviewex *as_list(widget *list) {
  // The validity test comes first because the later tests read the widget's own memory, which must
  // not be touched once it is destroyed.
  if (list == nullptr || is_widget_valid(list) == 0 || list->type != WIDGET_TYPE_CONTAINER ||
      reinterpret_cast<CONTAINER *>(list)->is_list == 0)
    return nullptr;
  return reinterpret_cast<listviewex *>(list);
}

widget *base_of(listviewex *l) {
  return &l->container.base;
}

// A non-null cell can still have a null widget, either because none was put there or because the
// id check has just cleared it; callers test both.
LISTVIEW_CELL *cell_of(CROSSLINK_NODE *node) {
  auto *cell = node != nullptr ? static_cast<LISTVIEW_CELL *>(node->_data) : nullptr;
  // A cell widget destroyed behind the list's back leaves its cell empty.
  if (cell != nullptr && cell->w != nullptr && is_widget_internal_id_valid(cell->internal_id) == 0)
    cell->w = nullptr;
  return cell;
}

LISTVIEW_CELL *cell_at(listviewex *l, int32_t row, int32_t col) {
  return cell_of(get_crosslink_cell(&l->grid, row, col));
}

// Calls fn(row, column, cell) for every cell that holds a widget, row by row; stops when fn
// returns false.
template <typename Fn>
void for_each_cell(listviewex *l, Fn fn) {
  // The walk reads the links after fn returns, so an fn that sends events must return false once
  // the list is gone. The indexes are counted along the way, which saves a lookup per cell.
  int32_t r = 0;
  for (CROSSLINK_NODE *row = l->grid._first; row != nullptr; row = row->_down, ++r) {
    int32_t c = 0;
    for (CROSSLINK_NODE *n = row; n != nullptr; n = n->_right, ++c) {
      LISTVIEW_CELL *cell = cell_of(n);
      if (cell == nullptr || cell->w == nullptr) continue;
      if (!fn(r, c, cell)) return;
    }
  }
}

void sync_counts(listviewex *l) {
  l->row_count = l->grid._row_count;
  l->col_count = l->grid._col_count;
}

// Gives every node of the row an empty cell. false when memory ran out (the cells made so far
// stay).
bool fill_row(CROSSLINK_NODE *first) {
  // Nodes that already have a cell are skipped, so the widgets in them are kept. calloc gives the
  // new cell a null widget and an on_screen state of 0.
  for (CROSSLINK_NODE *n = first; n != nullptr; n = n->_right) {
    if (n->_data != nullptr) continue;
    auto *cell = static_cast<LISTVIEW_CELL *>(std::calloc(1, sizeof(LISTVIEW_CELL)));
    if (cell == nullptr) return false;
    n->_data = cell;
  }
  return true;
}

// Frees only the records; the widgets they point to are left alone, and a caller that wants them
// destroyed must collect them first, as listviewex_delele_row does.
void free_row_cells(CROSSLINK_NODE *first) {
  for (CROSSLINK_NODE *n = first; n != nullptr; n = n->_right) {
    std::free(n->_data);
    n->_data = nullptr;
  }
}

void free_grid(listviewex *l) {
  // The cells go first, while the links that lead to them can still be walked.
  for (CROSSLINK_NODE *row = l->grid._first; row != nullptr; row = row->_down) free_row_cells(row);
  crosslink_destroy(&l->grid);
  sync_counts(l);
}

// Checks against the copied count, so it is right only after sync_counts has followed the last
// change to the grid.
bool valid_row(const listviewex *l, int32_t row) {
  return row >= 0 && row < l->row_count;
}
bool valid_col(const listviewex *l, int32_t col) {
  return col >= 0 && col < l->col_count;
}

void widget_rect(widget *w, rect *out) {
  widget_current_rect(w, out);
}

eui_size widget_size(widget *w) {
  rect r;
  widget_rect(w, &r);
  return eui_size{rect_width(&r), rect_height(&r)};
}

void post_to(widget *target, int32_t id) {
  event *ev = create_event(target, id, nullptr, nullptr);
  // A nonzero result from post_event means the event was not taken over, so it is destroyed here.
  if (ev != nullptr && post_event(ev) != 0) destroy_event(ev);
}

// Sends 1056 to the cell's widget and records the state. false when the list did not survive
// the handlers.
bool tell(listviewex *l, LISTVIEW_CELL *cell, int32_t state) {
  // The id is read before sending, because afterwards l may point to freed memory. For the same
  // reason the state is stored in the cell before the event goes out and nothing is written to the
  // cell later.
  uint32_t list_id = base_of(l)->internal_id;
  cell->on_screen = state;
  event *ev = create_event(cell->w, EUI_EVENT_VISIBLE_AREA_CHANGE,
                           reinterpret_cast<void *>(static_cast<intptr_t>(state)), nullptr);
  if (ev != nullptr) send_event(ev);
  return is_widget_internal_id_valid(list_id) != 0;
}

int32_t content_height(listviewex *l) {
  eui_size size{0, 0};
  get_container_size(base_of(l), &size);
  return size.height;
}

int32_t content_width(listviewex *l) {
  eui_size size{0, 0};
  get_container_size(base_of(l), &size);
  return size.width;
}

bool main_row_valid(const listviewex *l) {
  return valid_row(l, l->main_row);
}
bool main_col_valid(const listviewex *l) {
  return valid_col(l, l->main_col);
}

// Whether the cell belongs to the main line (the main row, or without one the main column).
bool in_main_line(const listviewex *l, int32_t row, int32_t col) {
  // A valid main row wins even when a main column is set too; the column counts only when the row
  // index is out of range.
  if (main_row_valid(l)) return row == l->main_row;
  if (main_col_valid(l)) return col == l->main_col;
  return false;
}

// ---- Layout

void apply_rect_callbacks(listviewex *l) {
  // Runs before the cells are measured, so the size a callback chooses decides the column widths
  // and row heights. The position it gives does not last, since centre_in_cell sets the widget's
  // rect again. Cells off the main line are shown in the table style and hidden in the main line
  // style.
  bool by_row = main_row_valid(l);
  if (!by_row && !main_col_valid(l)) return;
  for_each_cell(l, [&](int32_t r, int32_t c, LISTVIEW_CELL *cell) {
    bool main = by_row ? r == l->main_row : c == l->main_col;
    if (!main) {
      set_widget_visible(cell->w, l->show_style == LISTVIEW_STYLE_TABLE ? 1 : 0);
    } else if (cell->rect_callback != nullptr) {
      rect out{0, 0, 0, 0};
      cell->rect_callback(cell->w, &out, l->show_style);
      set_widget_rect(cell->w, &out);
    }
    return true;
  });
}

// The widget centred in the cell: spanning it where it is larger, else inset by half the
// difference (rounded toward zero) on each side.
void centre_in_cell(widget *w, const rect &cell) {
  eui_size size = widget_size(w);
  rect at = cell;
  // For a cell 100 high and a widget 31 high, dy is 69 / 2 = 34, so the widget runs from 34 to 65
  // below the cell's top. A difference of 1 gives dy 0, and the widget is stretched to the full
  // cell.
  int32_t dy = (rect_height(&cell) - size.height) / 2;
  if (dy > 0) {
    at.top = cell.top + dy;
    at.bottom = at.top + size.height;
  }
  int32_t dx = (rect_width(&cell) - size.width) / 2;
  if (dx > 0) {
    at.left = cell.left + dx;
    at.right = at.left + size.width;
  }
  set_widget_rect(w, &at);
}

// Works in two walks: the first finds the widest widget of each column and the tallest of each
// row, the second hands out the rects. An empty cell adds nothing to the sizes but still gets its
// rect.
void layout_table(listviewex *l, int32_t *height) {
  // Both vectors are indexed by the walk's own counters, so the counts must match the grid or the
  // writes run past the end.
  std::vector<int32_t> widths(static_cast<size_t>(l->col_count), 0);
  std::vector<int32_t> heights(static_cast<size_t>(l->row_count), 0);
  for_each_cell(l, [&](int32_t r, int32_t c, LISTVIEW_CELL *cell) {
    eui_size size = widget_size(cell->w);
    widths[c] = std::max(widths[c], size.width);
    heights[r] = std::max(heights[r], size.height);
    return true;
  });
  int32_t top = l->top_margin;
  rect last{0, 0, 0, 0};
  int32_t r = 0;
  for (CROSSLINK_NODE *row = l->grid._first; row != nullptr; row = row->_down, ++r) {
    int32_t left = l->left_margin;
    int32_t c = 0;
    for (CROSSLINK_NODE *n = row; n != nullptr; n = n->_right, ++c) {
      rect cell_rect{left, top, left + widths[c], top + heights[r]};
      // Every cell has a margin on both sides, so the gap between columns is the sum of the two.
      // With margins 5 left and 3 right and widths 40 and 60, the columns span 5 to 45 and 53 to
      // 113.
      left = cell_rect.right + l->right_margin + l->left_margin;
      last = cell_rect;
      LISTVIEW_CELL *cell = cell_of(n);
      if (cell == nullptr) continue;
      cell->cell = cell_rect;
      if (cell->w != nullptr) centre_in_cell(cell->w, cell_rect);
    }
    top += heights[r] + l->bottom_margin + l->top_margin;
  }
  *height = last.bottom;
}

// Gives every cell of the main line the size of its largest widget and fills lines from left to
// right, wrapping at the content width. The result is written to height only when the line has
// cells, so otherwise the caller's value stands.
void layout_main_line(listviewex *l, int32_t *height) {
  bool by_row = main_row_valid(l);
  if (!by_row && !main_col_valid(l)) return;
  int32_t count = by_row ? l->col_count : l->row_count;
  // The main line's cells gathered in one walk of the grid (a lookup by index walks from the
  // first row or column each time, which made laying out n cells quadratic).
  std::vector<LISTVIEW_CELL *> line;
  line.reserve(size_t(std::max(count, 0)));
  if (by_row) {
    CROSSLINK_NODE *node = get_crosslink_cell(&l->grid, l->main_row, 0);
    for (int32_t k = 0; k < count; ++k, node = node != nullptr ? node->_right : nullptr)
      line.push_back(cell_of(node));
  } else {
    for (CROSSLINK_NODE *row = l->grid._first; row != nullptr && int32_t(line.size()) < count;
         row = row->_down) {
      CROSSLINK_NODE *node = row;
      // Steps along each row to the main column; a row that ends early contributes a null entry,
      // which keeps the index in the line equal to the row number.
      for (int32_t c = 0; c < l->main_col && node != nullptr; ++c) node = node->_right;
      line.push_back(cell_of(node));
    }
    while (int32_t(line.size()) < count) line.push_back(nullptr);
  }
  auto at = [&](int32_t k) { return line[size_t(k)]; };
  int32_t w = 0, h = 0;
  for (int32_t k = 0; k < count; ++k) {
    LISTVIEW_CELL *cell = at(k);
    if (cell == nullptr || cell->w == nullptr) continue;
    eui_size size = widget_size(cell->w);
    w = std::max(w, size.width);
    h = std::max(h, size.height);
  }
  int32_t pitch_x = l->left_margin + l->right_margin + w;
  int32_t pitch_y = l->top_margin + l->bottom_margin + h;
  int32_t per_line = pitch_x > 0 ? std::max(content_width(l) / pitch_x, 1) : 1;
  int32_t bottom = 0;
  for (int32_t k = 0; k < count; ++k) {
    rect cell_rect;
    cell_rect.left = l->left_margin + (k % per_line) * pitch_x;
    cell_rect.right = cell_rect.left + w;
    cell_rect.top = l->top_margin + (k / per_line) * pitch_y;
    cell_rect.bottom = cell_rect.top + h;
    bottom = cell_rect.bottom;
    LISTVIEW_CELL *cell = at(k);
    if (cell == nullptr) continue;
    cell->cell = cell_rect;
    if (cell->w != nullptr) centre_in_cell(cell->w, cell_rect);
  }
  // The last cell lies in the lowest line, so its bottom edge plus the margin is the height of the
  // content.
  if (count > 0) *height = bottom + l->bottom_margin;
}

// Does nothing until the cell at row 0, column 0 holds a widget, so cells filled before that one
// wait for a later call to be placed.
void layout(listviewex *l) {
  LISTVIEW_CELL *first = cell_at(l, 0, 0);
  if (first == nullptr || first->w == nullptr) return;
  apply_rect_callbacks(l);
  // Starts from the present height, which is kept when the main line style has no valid main row
  // or column, or no cells.
  int32_t height = content_height(l);
  if (l->show_style == LISTVIEW_STYLE_MAIN_LINE) {
    layout_main_line(l, &height);
  } else {
    layout_table(l, &height);
  }
  rect content{0, 0, content_width(l), height};
  set_container_rect(base_of(l), &content);
}

// ---- Visibility

bool meets(widget *w, const rect &area) {
  rect r;
  widget_rect(w, &r);
  rect both;
  // intersect_rect is read here as returning 0 when the two rects overlap.
  return intersect_rect(&both, &r, &area) == 0;
}

// The state a cell gets from the full pass against the visible rect: -1 when it is skipped.
int32_t full_pass_state(listviewex *l, int32_t row, int32_t col, LISTVIEW_CELL *cell,
                        const rect &visible) {
  // In the table style each cell is judged by its own rect. In the main line style a cell off the
  // line gets 0 wherever it lies, and with no valid main row or column no cell is told anything.
  if (l->show_style == LISTVIEW_STYLE_TABLE) return meets(cell->w, visible) ? 1 : 0;
  if (!main_row_valid(l) && !main_col_valid(l)) return -1;
  return in_main_line(l, row, col) && meets(cell->w, visible) ? 1 : 0;
}

// Tells each cell its state even when it has not changed, unlike the scroll passes, which report
// changes only. It compares with the bare visible rect and adds no area around it.
void full_pass(listviewex *l) {
  rect visible;
  get_container_visible_rect(base_of(l), &visible);
  int32_t first_on = -1, on = 0;
  bool alive = true;
  for_each_cell(l, [&](int32_t r, int32_t c, LISTVIEW_CELL *cell) {
    int32_t state = full_pass_state(l, r, c, cell, visible);
    if (state < 0) return true;
    // The assignment also serves as the false that stops the walk, so no link of a destroyed list
    // is followed.
    if (!tell(l, cell, state)) return alive = false;
    if (state == 1) {
      ++on;
      if (first_on < 0) first_on = r;
    }
    return true;
  });
  // The list is gone here, so its fields must not be written.
  if (!alive) return;
  l->top_visible_index = first_on < 0 ? 0 : first_on;
  l->visible_count = on;
}

// The cells of a different size, each against the area two view heights around the visible
// rect; sent also when visibility events are off.
void scroll_pass_different(listviewex *l, const rect &visible) {
  int32_t vh = rect_height(&visible);
  rect area = visible;
  // For a visible rect from 1000 to 1500 the area runs from 0 to 2500, cut at the content height.
  // The wide band lets widgets hear of their approach well before they are seen.
  area.top = std::max(visible.top - 2 * vh, 0);
  area.bottom = std::min(visible.bottom + 2 * vh, content_height(l));
  bool main_known = main_row_valid(l) || main_col_valid(l);
  int32_t row_on_top = -1;
  bool alive = true;
  for_each_cell(l, [&](int32_t r, int32_t c, LISTVIEW_CELL *cell) {
    // The row on top is found with the visible rect, not the wider area, and before the style
    // test, so it is known even when no states are worked out. It stays -1 when no widget is on
    // screen.
    if (row_on_top < 0 && meets(cell->w, visible)) row_on_top = r;
    if (l->show_style != LISTVIEW_STYLE_TABLE && !main_known) return true;
    int32_t state = cell->on_screen;
    if (l->show_style == LISTVIEW_STYLE_TABLE || in_main_line(l, r, c)) {
      state = meets(cell->w, area) ? 1 : 0;
    } else {
      state = 0;
    }
    // Compares with the state stored by the last tell, so a cell hears only of a change.
    if ((state != 0) != (cell->on_screen != 0) && !tell(l, cell, state)) return alive = false;
    return true;
  });
  if (alive) l->row_on_top = row_on_top;
}

// Tells the rows from..to (inclusive) their state; false when a row's cell or widget is missing
// or the list went away.
bool tell_rows(listviewex *l, int32_t from, int32_t to, int32_t state) {
  // The events go to the cell in column 0 of each row. The row's node is looked up once and then
  // followed downward.
  CROSSLINK_NODE *row = get_crosslink_cell(&l->grid, from, 0);
  for (int32_t i = from; i <= to; ++i, row = row != nullptr ? row->_down : nullptr) {
    LISTVIEW_CELL *cell = cell_of(row);
    if (cell == nullptr || cell->w == nullptr) return false;
    if (!tell(l, cell, state)) return false;
  }
  return true;
}

// Computes the range from one pitch instead of testing each widget, so it relies on every cell
// having the size of the one at row 0, column 0. In the main line style several rows of the grid
// share a line on screen, hence the factor per_row.
void scroll_pass_same(listviewex *l, const rect &visible) {
  LISTVIEW_CELL *first_cell = cell_at(l, 0, 0);
  if (first_cell == nullptr || first_cell->w == nullptr) return;
  eui_size size = widget_size(first_cell->w);
  int32_t row_pitch = l->top_margin + size.height + l->bottom_margin;
  int32_t col_pitch = l->left_margin + size.width + l->right_margin;
  // Both pitches are divisors, and a zero one would also mean that cells take no room.
  if (row_pitch == 0 || col_pitch == 0) return;
  int32_t per_row = 1;
  if (l->show_style == LISTVIEW_STYLE_MAIN_LINE)
    per_row = std::max(content_width(l) / col_pitch, 1);
  int32_t vh = rect_height(&visible);
  l->row_on_top = (std::max(visible.top, 0) / row_pitch) * per_row;
  int32_t area_top = std::max(visible.top - vh, 0);
  int32_t area_bottom = std::min(visible.bottom + vh, content_height(l));
  // The top is rounded down and the bottom up, so partly covered lines count. With pitch 50, one
  // cell per line and a view from 200 to 500, the area is 0 to 800 in content at least that tall,
  // giving first 0 and last (849 / 50) - 1 = 15; in a list of 10 rows last becomes 9.
  int32_t first = (area_top / row_pitch) * per_row;
  int32_t last = ((area_bottom + row_pitch - 1) / row_pitch) * per_row - 1;
  last = std::min(last, l->row_count - 1);
  int32_t count = std::max(last - first + 1, 0);
  // Makes an empty range explicit, so that the comparisons with the old range below find nothing
  // to enter.
  if (count == 0) last = first - 1;

  // The old range must be read before the fields are overwritten. A previous count of 0 gives a
  // last row one before the first, which is an empty range.
  int32_t old_first = l->top_visible_index;
  int32_t old_last = old_first + l->visible_count - 1;
  l->top_visible_index = first;
  l->visible_count = count;
  qv_debug_log("listviewex: row on top %d\n", l->row_on_top);
  qv_debug_log("listviewex: first %d last %d count %d\n", first, last, count);
  qv_debug_log("listviewex: previous first %d last %d\n", old_first, old_last);
  // The range is stored before this test, so the getters stay up to date when the events are
  // switched off.
  if ((base_of(l)->attributes & LISTVIEW_ATTR_NO_VISIBILITY) != 0) return;

  // The rows that came into the range are told 1, those that left it 0.
  std::vector<std::pair<int32_t, int32_t>> entered, left;
  // Ranges that do not touch are exchanged whole. Otherwise only the ends differ: going from 0..9
  // to 4..13 enters 10..13 and leaves 0..3, and rows 4..9 hear nothing.
  if (last < old_first || first > old_last) {
    if (first <= last) entered.emplace_back(first, last);
    if (old_first <= old_last) left.emplace_back(old_first, old_last);
  } else {
    if (first < old_first) entered.emplace_back(first, old_first - 1);
    if (last > old_last) entered.emplace_back(old_last + 1, last);
    if (old_first < first) left.emplace_back(old_first, first - 1);
    if (old_last > last) left.emplace_back(last + 1, old_last);
  }
  for (auto [from, to] : entered) {
    // False may mean that the list was destroyed, so the remaining ranges are dropped.
    if (!tell_rows(l, from, to, 1)) return;
  }
  for (auto [from, to] : left) {
    if (!tell_rows(l, from, to, 0)) return;
  }
}

// Handlers run inside this call and may destroy the list, so l must be looked up again before it
// is used afterwards.
void scroll_pass(listviewex *l) {
  rect visible;
  get_container_visible_rect(base_of(l), &visible);
  if (l->different_cell_size != 0) {
    scroll_pass_different(l, visible);
  } else {
    scroll_pass_same(l, visible);
  }
}

bool visibility_events_on(listviewex *l) {
  return (base_of(l)->attributes & LISTVIEW_ATTR_NO_VISIBILITY) == 0;
}

// Posts 1580 when the end of the content lies within one view height below the visible area,
// once for each content height.
void raise_near_end(listviewex *l) {
  widget *list = base_of(l);
  int32_t ch = content_height(l);
  // The height of the last report is remembered, so further scrolling over the same content stays
  // silent until rows added or removed change the height.
  if (l->row_count <= 0 || ch <= 0 || ch == l->near_end_height) return;
  eui_point offset{0, 0};
  get_container_content_offset(list, &offset);
  rect visible;
  get_container_visible_rect(list, &visible);
  int32_t vh = rect_height(&visible);
  // With a view 500 high and content 2000 high the event is posted from offset 1000 on. Content
  // shorter than two views qualifies at offset 0, without any scrolling.
  if (offset.y + 2 * vh < ch) return;
  l->near_end_height = ch;
  post_to(list, LISTVIEW_EVENT_NEAR_END);
}

// ---- Scroll callbacks

void on_did_scroll(widget *list) {
  listviewex *l = as_list(list);
  // With visibility events off the pass is skipped during the movement, and the row on top and the
  // range are refreshed when the scrolling stops.
  if (l != nullptr && visibility_events_on(l)) scroll_pass(l);
  if ((l = as_list(list)) != nullptr) raise_near_end(l);
}

void on_scrolling_stopped(widget *list) {
  listviewex *l = as_list(list);
  if (l == nullptr) return;
  // Posted before the pass, while the list is known to exist.
  post_to(list, EUI_EVENT_STOP_SCROLLING);
  scroll_pass(l);
  if ((l = as_list(list)) != nullptr) raise_near_end(l);
}

void on_did_end_dragging(widget *list, int32_t will_decelerate) {
  listviewex *l = as_list(list);
  if (l == nullptr) return;
  // When the view goes on decelerating, the stop event is left to on_scrolling_stopped, so one
  // drag does not report it twice.
  if (will_decelerate == 0) post_to(list, EUI_EVENT_STOP_SCROLLING);
  scroll_pass(l);
  if (as_list(list) == nullptr) return;
  eui_point offset{0, 0};
  get_container_content_offset(list, &offset);
  rect visible;
  get_container_visible_rect(list, &visible);
  int32_t vh = rect_height(&visible);
  int32_t ch = content_height(l);
  // Both tests ask for a pull of more than a third of the view past an end. With a view 600 high
  // and content 2000 high, the lowest resting offset is 1400; a page down needs more than 1600, a
  // page up less than -200.
  if (offset.y > ch - (2 * vh) / 3) post_to(list, EUI_EVENT_PAGE_DOWN);
  if (offset.y < -(vh / 3)) post_to(list, EUI_EVENT_PAGE_UP);
}

void on_offset_changed(widget *list) {
  listviewex *l = as_list(list);
  if (l == nullptr) return;
  scroll_pass(l);
  post_to(list, EUI_EVENT_STOP_SCROLLING);
  if ((l = as_list(list)) != nullptr) raise_near_end(l);
}

// ---- Handlers

int32_t on_destroy(widget *w, int32_t, void *, int32_t *) {
  // Frees the cell records and the grid, but does not destroy the widgets in the cells.
  auto *l = reinterpret_cast<listviewex *>(w);
  free_grid(l);
  CONTAINER *k = &l->container;
  k->offset_handler = nullptr;
  k->did_end_dragging = nullptr;
  k->did_end_decelerating = nullptr;
  k->did_scroll = nullptr;
  return 1;
}

int32_t on_navigate(widget *, int32_t, void *, int32_t *) {
  return 1;
}
int32_t on_mouse(widget *, int32_t, void *, int32_t *) {
  return 0;
}

}  // namespace

widget *create_listviewex(int32_t id, widget *parent, const rect *r, int32_t visible,
                          uint32_t attributes, int32_t rows, int32_t columns) {
  widget *w = widget_alloc(sizeof(listviewex));
  if (w == nullptr) return nullptr;
  // Until construction succeeds the memory is given back with widget_free; after that a failure
  // has to go through destroy_widget.
  if (construct_widget(w, id, parent, r, visible, attributes, WIDGET_TYPE_CONTAINER) != 0) {
    widget_free(w);
    return nullptr;
  }
  construct_container(w);
  auto *l = reinterpret_cast<listviewex *>(w);
  // as_list accepts only containers with this mark, so the list functions refuse the widget until
  // it is set.
  l->container.is_list = 1;
  l->row_on_top = -1;
  // -1 is never a valid index, so the list has no main line until listviewex_set_main_attr names
  // one.
  l->main_row = -1;
  l->main_col = -1;
  final_init_container(w, parent, r, visible, w->attributes);
  // Connected before the grid is filled, so the cells made before a failure in fill_row are freed
  // by the same handler as those of a finished list.
  connect_event(w, EUI_EVENT_DESTROY, nullptr, on_destroy, 1);
  set_widget_can_drag(w, 1);
  set_container_proc_did_scroll(w, on_did_scroll);
  set_container_proc_did_end_decelerating(w, on_scrolling_stopped);
  set_container_proc_did_end_scrolling_animation(w, on_scrolling_stopped);
  set_container_proc_did_end_draging(w, on_did_end_dragging);
  set_container_offset_handler(w, on_offset_changed);
  for (int32_t nav = EUI_EVENT_NAVIGATE_LEFT; nav <= EUI_EVENT_NAVIGATE_DOWN; ++nav)
    connect_event(w, nav, nullptr, on_navigate, 1);
  for (int32_t key_event : {EUI_EVENT_KEYDOWN, EUI_EVENT_KEY_EXTRA}) {
    regist_shortcut(w, key_event, 0, 40, w, EUI_EVENT_NAVIGATE_DOWN);
    regist_shortcut(w, key_event, 0, 38, w, EUI_EVENT_NAVIGATE_UP);
  }
  for (int32_t mouse :
       {EUI_EVENT_LBUTTONDOWN, EUI_EVENT_LBUTTONUP, EUI_EVENT_CLICK, EUI_EVENT_DRAG})
    connect_event(w, mouse, nullptr, on_mouse, 1);
  set_widget_need_event(w, EUI_EVENT_CLICK);

  if (crosslink_init(&l->grid, std::max(rows, 0), std::max(columns, 0)) != 0) {
    // The half-built list goes with its view.
    destroy_widget(w);
    return nullptr;
  }
  sync_counts(l);
  for (CROSSLINK_NODE *row = l->grid._first; row != nullptr; row = row->_down) {
    if (!fill_row(row)) {
      destroy_widget(w);
      return nullptr;
    }
  }
  return w;
}

// Any value of where other than CROSSLINK_ADD_TOP appends at the bottom. The node returned is the
// first of the row, as the functions that add cells expect it.
CROSSLINK_NODE *listviewex_add_row(widget *list, int32_t where) {
  listviewex *l = as_list(list);
  if (l == nullptr) return nullptr;
  bool on_top = where == CROSSLINK_ADD_TOP;
  if (crosslink_add_row(&l->grid, on_top ? CROSSLINK_ADD_TOP : CROSSLINK_ADD_BOTTOM) != 0)
    return nullptr;
  // Must precede the lookup below, which finds the appended row at row_count - 1.
  sync_counts(l);
  CROSSLINK_NODE *first =
      on_top ? l->grid._first : get_crosslink_cell(&l->grid, l->row_count - 1, 0);
  if (!fill_row(first)) return nullptr;
  return first;
}

// Stores the widget without laying out the list. A caller filling many cells uses this and ends
// with listviewex_add_cell_finish_func, which places them all in one go.
int32_t listviewex_add_row_cell_ex(widget *list, CROSSLINK_NODE *row, widget *w, int32_t column,
                                   listview_rect_callback callback) {
  listviewex *l = as_list(list);
  if (l == nullptr || row == nullptr || w == nullptr || !valid_col(l, column)) return -1;
  // The column is counted from this node, so row must be the first node of its row and belong to
  // this list.
  CROSSLINK_NODE *node = row;
  for (int32_t c = 0; c < column && node != nullptr; ++c) node = node->_right;
  LISTVIEW_CELL *cell = cell_of(node);
  if (cell == nullptr) return -1;
  cell->w = w;
  // The id is what lets cell_of notice later that the widget was destroyed, without reading the
  // widget itself.
  cell->internal_id = w->internal_id;
  cell->rect_callback = callback;
  cell->on_screen = 0;
  tell(l, cell, 0);
  return 0;
}

int32_t listviewex_add_row_cell(widget *list, CROSSLINK_NODE *row, widget *w, int32_t column,
                                listview_rect_callback callback) {
  if (listviewex_add_row_cell_ex(list, row, w, column, callback) != 0) return -1;
  listviewex *l = as_list(list);
  if (l == nullptr) return 0;
  // The whole list is laid out again for each added cell, because one larger widget can move all
  // the others.
  layout(l);
  // Where the widget sits in the grid, for the style's rules.
  int32_t r = 0;
  for (CROSSLINK_NODE *n = l->grid._first; n != nullptr && n != row; n = n->_down) ++r;
  rect visible;
  get_container_visible_rect(list, &visible);
  // The cell is fetched anew and compared with w, since the handlers that ran meanwhile may have
  // changed the grid or destroyed the widget.
  LISTVIEW_CELL *cell = cell_at(l, r, column);
  if (cell != nullptr && cell->w == w) {
    int32_t state = full_pass_state(l, r, column, cell, visible);
    if (state >= 0 && !tell(l, cell, state)) return 0;
  }
  update_widget(list);
  return 0;
}

// Ends a batch of changes: it places the cells, reports their states unless those events are off,
// and checks whether the end of the content is already near.
int32_t listviewex_add_cell_finish_func(widget *list) {
  listviewex *l = as_list(list);
  if (l == nullptr) return -1;
  layout(l);
  if (visibility_events_on(l)) full_pass(l);
  if ((l = as_list(list)) != nullptr) raise_near_end(l);
  return 0;
}

int32_t listviewex_delele_row(widget *list, int32_t row) {
  listviewex *l = as_list(list);
  if (l == nullptr || !valid_row(l, row)) return -1;
  CROSSLINK_NODE *first = get_crosslink_cell(&l->grid, row, 0);
  // The ids are kept beside the pointers because destroying one widget may take another of the row
  // with it; the loop below then skips the one that is gone.
  std::vector<uint32_t> ids;
  std::vector<widget *> widgets;
  for (CROSSLINK_NODE *n = first; n != nullptr; n = n->_right) {
    LISTVIEW_CELL *cell = cell_of(n);
    if (cell != nullptr && cell->w != nullptr) {
      widgets.push_back(cell->w);
      ids.push_back(cell->w->internal_id);
    }
  }
  // The row leaves the grid and the counts are refreshed before any widget is destroyed, so
  // destroy handlers that call back into the list meet a consistent grid.
  free_row_cells(first);
  crosslink_delete_row(&l->grid, row);
  sync_counts(l);
  for (size_t i = 0; i < widgets.size(); ++i) {
    if (is_widget_internal_id_valid(ids[i])) destroy_widget(widgets[i]);
  }
  if (as_list(list) == nullptr) return 0;
  listviewex_add_cell_finish_func(list);
  // The full pass does not set row_on_top; this pass brings it in line with the remaining rows.
  if (as_list(list) != nullptr) scroll_pass(l);
  return 0;
}

widget *listviewex_get_cell(widget *list, int32_t row, int32_t column) {
  listviewex *l = as_list(list);
  if (l == nullptr) return nullptr;
  LISTVIEW_CELL *cell = cell_at(l, row, column);
  return cell != nullptr ? cell->w : nullptr;
}

CROSSLINK_NODE *listviewex_get_row(widget *list, int32_t row) {
  listviewex *l = as_list(list);
  return l != nullptr ? get_crosslink_cell(&l->grid, row, 0) : nullptr;
}

CROSSLINK_NODE *listviewex_get_col(widget *list, int32_t column) {
  listviewex *l = as_list(list);
  return l != nullptr ? get_crosslink_cell(&l->grid, 0, column) : nullptr;
}

int32_t listviewex_get_row_num(widget *list) {
  listviewex *l = as_list(list);
  return l != nullptr ? l->row_count : 0;
}

int32_t listviewex_get_col_num(widget *list) {
  listviewex *l = as_list(list);
  return l != nullptr ? l->col_count : 0;
}

// Only stores the value; the cells move at the next layout. The gap between two rows is the bottom
// margin plus the top margin, so 4 and 6 give 10.
int32_t listviewex_set_top_margin(widget *list, int32_t points) {
  listviewex *l = as_list(list);
  if (l == nullptr) return -1;
  l->top_margin = points;
  return 0;
}

int32_t listviewex_set_bottom_margin(widget *list, int32_t points) {
  listviewex *l = as_list(list);
  if (l == nullptr) return -1;
  l->bottom_margin = points;
  return 0;
}

int32_t listviewex_set_left_margin(widget *list, int32_t points) {
  listviewex *l = as_list(list);
  if (l == nullptr) return -1;
  l->left_margin = points;
  return 0;
}

int32_t listviewex_set_right_margin(widget *list, int32_t points) {
  listviewex *l = as_list(list);
  if (l == nullptr) return -1;
  l->right_margin = points;
  return 0;
}

// The indexes are not checked here but at each use, so a main row can be named before it has been
// added. An index out of range means none, and the cells are not rearranged until the next layout.
int32_t listviewex_set_main_attr(widget *list, int32_t main_row, int32_t main_col) {
  listviewex *l = as_list(list);
  if (l == nullptr) return -1;
  l->main_row = main_row;
  l->main_col = main_col;
  return 0;
}

int32_t listviewex_set_show_style(widget *list, int32_t style) {
  listviewex *l = as_list(list);
  if (l == nullptr) return -1;
  if (style != LISTVIEW_STYLE_MAIN_LINE) style = LISTVIEW_STYLE_TABLE;
  if (style == l->show_style) return 0;
  // Saved now because the pass below overwrites row_on_top; the list is then scrolled so that the
  // same row is on top in the new style.
  int32_t top_row = l->row_on_top;
  l->show_style = style;
  layout(l);
  scroll_pass(l);
  if (as_list(list) != nullptr) listviewex_set_row_on_top_of_screen(list, top_row);
  return 0;
}

// Switches scrolling from the computed range to testing each cell; nothing in this code switches
// it back.
int32_t listviewex_set_different_cell_size(widget *list) {
  listviewex *l = as_list(list);
  if (l == nullptr) return -1;
  l->different_cell_size = 1;
  return 0;
}

int32_t listviewex_get_row_on_top_of_screen(widget *list) {
  listviewex *l = as_list(list);
  return l != nullptr ? l->row_on_top : -1;
}

// After a pass over cells of equal size this is the first row of the range with one view height
// added above, so it can lie above the screen; listviewex_get_row_on_top_of_screen gives the row
// at the visible top.
int32_t listviewex_get_top_visible_row(widget *list) {
  listviewex *l = as_list(list);
  return l != nullptr ? l->top_visible_index : -1;
}

// With rows of pitch 50 and a view from 300 to 600, the same-size pass covers 0 to 900 and yields
// 18, although 6 rows are on screen.
int32_t listviewex_get_visible_row_num(widget *list) {
  listviewex *l = as_list(list);
  return l != nullptr ? l->visible_count : -1;
}

int32_t listviewex_set_row_on_top_of_screen(widget *list, int32_t row) {
  listviewex *l = as_list(list);
  if (l == nullptr) return -1;
  eui_size view_size{0, 0};
  get_widget_size(list, &view_size);
  int32_t ch = content_height(l);
  // Content that fits in the view has nothing to scroll, so this counts as success even for a row
  // that does not exist.
  if (ch <= view_size.height) return 0;
  bool by_main_col = main_col_valid(l);
  LISTVIEW_CELL *cell = cell_at(l, row, by_main_col ? l->main_col : 0);
  if (cell == nullptr || cell->w == nullptr) return -1;
  rect r;
  widget_rect(cell->w, &r);
  int32_t y = r.top;
  // Keeps the last page full: with content 1000 high, a view of 400 and a row at 800, the offset
  // becomes 600.
  if (by_main_col) y = std::min(y, ch - view_size.height);
  eui_point offset{0, 0};
  // The present offset is read first so that only its vertical part changes.
  get_container_content_offset(list, &offset);
  offset.y = y;
  set_container_content_offset(list, &offset, 0);
  return 0;
}

int32_t listviewex_get_offset(widget *list, eui_point *out) {
  if (as_list(list) == nullptr) return -1;
  return get_container_content_offset(list, out);
}

int32_t listviewex_set_offset(widget *list, const eui_point *offset, int32_t animated) {
  if (as_list(list) == nullptr) return -1;
  return set_container_content_offset(list, offset, animated);
}

int32_t listviewex_set_always_bounce_vertical(widget *list, int32_t flag) {
  if (as_list(list) == nullptr) return -1;
  set_container_always_bounce_vertical(list, flag);
  return 0;
}

int32_t listviewex_use_scrollbar(widget *list) {
  if (as_list(list) == nullptr) return -1;
  set_container_scrollbar_enable(list, 1);
  return 0;
}

int32_t listviewex_cancel_scrollbar(widget *list) {
  if (as_list(list) == nullptr) return -1;
  set_container_scrollbar_enable(list, 0);
  return 0;
}

int32_t listviewex_update(widget *list) {
  listviewex *l = as_list(list);
  if (l == nullptr) return -1;
  // Asks each cell's widget to redraw; neither the layout nor the visibility states are touched.
  for_each_cell(l, [](int32_t, int32_t, LISTVIEW_CELL *cell) {
    update_widget(cell->w);
    return true;
  });
  return 0;
}
