// The list view on a launched headless application: visibility events as it scrolls, the page
// events of drags past its ends, taps reaching cells, and what a scrolled list shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "framework_fixture.h"
#include "platform/scroll_view.h"
#include "widget/listviewex.h"

namespace qvtest {
namespace {

constexpr int32_t kRows = 100;
constexpr int32_t kRowHeight = 100;
constexpr int32_t kListId = 50;
constexpr int32_t kFirstCellId = 1000;

// (cell row, state) of every 1056 a cell heard.
using Visibility = std::vector<std::pair<int32_t, int32_t>>;

Visibility &visibility_log() {
  static Visibility log;
  return log;
}

int32_t record_visibility(widget *w, int32_t, void *param, int32_t *) {
  visibility_log().emplace_back(get_widget_id(w) - kFirstCellId,
                                static_cast<int32_t>(reinterpret_cast<intptr_t>(param)));
  return 1;
}

// Each row its own colour, from its row number.
uint32_t row_colour(int32_t row) {
  return 0xFF000000u | (static_cast<uint32_t>(row) * 2u << 16) | 0x40u;
}

int32_t fill_row(widget *w, canvas *c, const rect *dirty) {
  return fill_canvas(c, row_colour(get_widget_id(w) - kFirstCellId), dirty);
}

Visibility rows(int32_t from, int32_t to, int32_t state) {
  Visibility out;
  for (int32_t r = from; r <= to; ++r) out.emplace_back(r, state);
  return out;
}

// A window at screen (0, 20) holding a 1024 x 600 list at (0, 100): the list covers screen
// y 120 to 720. 100 rows of one 1024 x 100 cell each.
class ListViewTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    if (HasFatalFailure()) return;
    rect lr{0, 100, 1024, 700};
    list_ = create_listviewex(kListId, &win_->base, &lr, 1, 0, kRows, 1);
    ASSERT_NE(list_, nullptr);
    for (int32_t r = 0; r < kRows; ++r) {
      rect cr{0, 0, 1024, kRowHeight};
      widget *cell = create_widget(kFirstCellId + r, list_, &cr, 1, 0, WIDGET_TYPE_PLAIN);
      ASSERT_NE(cell, nullptr);
      set_widget_render_handler(cell, fill_row);
      connect_event(cell, EUI_EVENT_VISIBLE_AREA_CHANGE, nullptr, record_visibility, 0);
      record(cell, {EUI_EVENT_LBUTTONDOWN, EUI_EVENT_LBUTTONUP, EUI_EVENT_CLICK});
      ASSERT_EQ(listviewex_add_row_cell_ex(list_, listviewex_get_row(list_, r), cell, 0, nullptr),
                0);
    }
    record(list_, {EUI_EVENT_STOP_SCROLLING, EUI_EVENT_PAGE_UP, EUI_EVENT_PAGE_DOWN});
    ASSERT_EQ(listviewex_add_cell_finish_func(list_), 0);
    idle();
    visibility_log().clear();
    event_log().clear();
  }

  void scroll_to(int32_t y) {
    eui_point p{0, y};
    listviewex_set_offset(list_, &p, 0);
    idle();
  }
  int32_t offset_y() {
    eui_point p{0, 0};
    listviewex_get_offset(list_, &p);
    return p.y;
  }
  int32_t on_screen(int32_t row) {
    auto *l = reinterpret_cast<listviewex *>(list_);
    return static_cast<LISTVIEW_CELL *>(get_crosslink_cell(&l->grid, row, 0)->_data)->on_screen;
  }
  // A finger drag on the list from screen y0 that starts a drag at once and then moves the
  // content by `points` (positive: towards the end), resting before it lifts.
  void drag_content(float y0, float points) {
    float sign = points >= 0 ? -1.0f : 1.0f;
    down(500, y0);
    float y = y0 + sign * (platform::ScrollView::kDragThreshold + 1);
    move(500, y);
    y += sign * std::abs(points);
    move(500, y);
    run_for(200);
    up(500, y);
  }
  bool posted(int32_t id) {
    for (auto &[who, what] : event_log()) {
      if (who == kListId && what == id) return true;
    }
    return false;
  }

  widget *list_ = nullptr;
};

TEST_F(ListViewTest, LaysRowsOutAndTellsTheRowsNearTheVisibleArea) {
  EXPECT_EQ(listviewex_get_row_num(list_), kRows);
  eui_size content{0, 0};
  get_container_size(list_, &content);
  EXPECT_EQ(content.height, kRows * kRowHeight);
  rect r;
  get_widget_rect(listviewex_get_cell(list_, 37, 0), &r);
  EXPECT_EQ(r.top, 3700);

  // At the top: rows 0 to 11 (the visible 600 points and one view height below).
  scroll_to(0);
  for (int32_t row = 0; row < kRows; ++row) EXPECT_EQ(on_screen(row), row <= 11 ? 1 : 0) << row;
  EXPECT_EQ(listviewex_get_top_visible_row(list_), 0);
  EXPECT_EQ(listviewex_get_visible_row_num(list_), 12);
  EXPECT_TRUE(posted(EUI_EVENT_STOP_SCROLLING));

  // At 1000: rows 12 to 21 entered, rows 0 to 3 left.
  visibility_log().clear();
  scroll_to(1000);
  Visibility expected = rows(12, 21, 1);
  for (auto &left : rows(0, 3, 0)) expected.push_back(left);
  EXPECT_EQ(visibility_log(), expected);
  EXPECT_EQ(listviewex_get_top_visible_row(list_), 4);
  EXPECT_EQ(listviewex_get_visible_row_num(list_), 18);
  EXPECT_EQ(listviewex_get_row_on_top_of_screen(list_), 10);
  // Far rows gave up their native views; near ones have theirs.
  EXPECT_EQ(listviewex_get_cell(list_, 2, 0)->view, nullptr);
  EXPECT_NE(listviewex_get_cell(list_, 15, 0)->view, nullptr);
}

TEST_F(ListViewTest, DraggingFarEnoughPastTheEndAsksForTheNextPage) {
  scroll_to(kRows * kRowHeight - 600);
  event_log().clear();
  // Past an edge the content moves half as far as the finger.
  drag_content(600, 2 * 150);
  EXPECT_EQ(offset_y(), 9400 + 150);
  idle();
  EXPECT_FALSE(posted(EUI_EVENT_PAGE_DOWN));
  run_for(1000);  // springs back
  EXPECT_EQ(offset_y(), 9400);
  EXPECT_TRUE(posted(EUI_EVENT_STOP_SCROLLING));

  event_log().clear();
  drag_content(600, 2 * 250);
  EXPECT_EQ(offset_y(), 9400 + 250);
  idle();
  EXPECT_TRUE(posted(EUI_EVENT_PAGE_DOWN));
  EXPECT_FALSE(posted(EUI_EVENT_PAGE_UP));
  EXPECT_FALSE(posted(EUI_EVENT_STOP_SCROLLING));  // it is still moving back
  run_for(1000);
  EXPECT_TRUE(posted(EUI_EVENT_STOP_SCROLLING));
}

TEST_F(ListViewTest, PullingPastTheTopAsksForThePreviousPage) {
  drag_content(200, -2 * 201);
  EXPECT_EQ(offset_y(), -201);
  idle();
  EXPECT_TRUE(posted(EUI_EVENT_PAGE_UP));
  EXPECT_FALSE(posted(EUI_EVENT_PAGE_DOWN));
  run_for(1000);
  EXPECT_EQ(offset_y(), 0);
}

TEST_F(ListViewTest, ATapReachesTheCellUnlessTheListIsMoving) {
  // Row 2 lies at screen y 320 to 420.
  down(500, 350);
  up(500, 350);
  EXPECT_EQ(event_log(), (EventLog{{kFirstCellId + 2, EUI_EVENT_LBUTTONDOWN},
                                   {kFirstCellId + 2, EUI_EVENT_LBUTTONUP},
                                   {kFirstCellId + 2, EUI_EVENT_CLICK}}));

  // A flick sets the list moving; a tap then only stops it.
  run_for(1000);
  down(500, 600);
  for (int32_t step = 1; step <= 5; ++step) {
    run_for(10);
    move(500, 600 - 40.0f * step);
  }
  up(500, 400);
  run_for(100);
  int32_t moving_at = offset_y();
  event_log().clear();
  down(500, 350);
  up(500, 350);
  idle();
  EXPECT_TRUE(std::none_of(event_log().begin(), event_log().end(),
                           [](auto &e) { return e.second == EUI_EVENT_LBUTTONDOWN; }));
  run_for(500);
  EXPECT_EQ(offset_y(), moving_at);  // stopped where the finger caught it
}

TEST_F(ListViewTest, ASnapshotOfTheScrolledListShowsTheRowsAtTheOffset) {
  scroll_to(1050);
  platform::Image shot = snapshot();
  // The list starts at screen y 120; at offset 1050 row 10's lower half is at its top.
  auto colour_at = [&](int32_t y) { return shot.at(500, y) | 0xFF000000u; };
  EXPECT_EQ(colour_at(121), row_colour(10));
  EXPECT_EQ(colour_at(169), row_colour(10));
  EXPECT_EQ(colour_at(171), row_colour(11));
  EXPECT_EQ(colour_at(715), row_colour(16));
  EXPECT_NE(colour_at(725), row_colour(16));  // below the list
}

TEST_F(ListViewTest, RowsAndCellsAreCheckedAndDeletedRowsGoWithTheirWidgets) {
  rect cr{0, 0, 10, 10};
  widget *extra = create_widget(7, list_, &cr, 1, 0, WIDGET_TYPE_PLAIN);
  EXPECT_EQ(listviewex_add_row_cell_ex(list_, listviewex_get_row(list_, 0), extra, 1, nullptr), -1);
  EXPECT_EQ(listviewex_get_cell(list_, 0, 1), nullptr);
  EXPECT_EQ(listviewex_get_cell(list_, kRows, 0), nullptr);
  EXPECT_EQ(listviewex_delele_row(list_, kRows), -1);

  uint32_t row0 = get_widget_internal_id(listviewex_get_cell(list_, 0, 0));
  EXPECT_EQ(listviewex_delele_row(list_, 0), 0);
  EXPECT_EQ(is_widget_internal_id_valid(row0), 0);
  EXPECT_EQ(listviewex_get_row_num(list_), kRows - 1);
  rect r;
  get_widget_rect(listviewex_get_cell(list_, 0, 0), &r);
  EXPECT_EQ(r.top, 0);  // the next row moved up
  EXPECT_EQ(get_widget_id(listviewex_get_cell(list_, 0, 0)), kFirstCellId + 1);

  // A cell widget destroyed by the application leaves its cell empty.
  destroy_widget(listviewex_get_cell(list_, 1, 0));
  EXPECT_EQ(listviewex_get_cell(list_, 1, 0), nullptr);
  scroll_to(50);
  EXPECT_EQ(listviewex_add_cell_finish_func(list_), 0);

  // A new first row comes before the others.
  CROSSLINK_NODE *top = listviewex_add_row(list_, CROSSLINK_ADD_TOP);
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(listviewex_get_row(list_, 0), top);
  EXPECT_EQ(listviewex_get_row_num(list_), kRows);
}

TEST_F(ListViewTest, ShowStyleOutsideTheTwoCountsAsTable) {
  EXPECT_EQ(listviewex_set_show_style(list_, 7), 0);
  EXPECT_EQ(reinterpret_cast<listviewex *>(list_)->show_style, LISTVIEW_STYLE_TABLE);
  EXPECT_EQ(listviewex_set_show_style(nullptr, 1), -1);
  EXPECT_EQ(listviewex_get_visible_row_num(nullptr), -1);
}

// Lists built by hand: layouts in the two styles and a list whose first cell is empty.
class ListLayoutTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
  }
  widget *cell(widget *list, int32_t w, int32_t h) {
    rect r{0, 0, w, h};
    return create_widget(0, list, &r, 1, 0, WIDGET_TYPE_PLAIN);
  }
  rect rect_of(widget *w) {
    rect r;
    get_widget_rect(w, &r);
    return r;
  }
};

TEST_F(ListLayoutTest, EmptyFirstCellMeansNoLayout) {
  rect lr{0, 0, 300, 200};
  widget *list = create_listviewex(1, &win_->base, &lr, 1, 0, 2, 2);
  widget *b = cell(list, 40, 30);
  ASSERT_EQ(listviewex_add_row_cell_ex(list, listviewex_get_row(list, 1), b, 1, nullptr), 0);
  listviewex_set_top_margin(list, 5);
  listviewex_add_cell_finish_func(list);
  EXPECT_EQ(rect_of(b).top, 0);  // not moved
}

TEST_F(ListLayoutTest, TableSizesColumnsAndRowsByTheirLargestWidgetsAndCentresTheRest) {
  rect lr{0, 0, 300, 200};
  widget *list = create_listviewex(1, &win_->base, &lr, 1, 0, 2, 2);
  listviewex_set_top_margin(list, 5);
  listviewex_set_bottom_margin(list, 3);
  listviewex_set_left_margin(list, 2);
  listviewex_set_right_margin(list, 4);
  widget *a = cell(list, 40, 30), *b = cell(list, 60, 10), *c = cell(list, 20, 50),
         *d = cell(list, 10, 10);
  listviewex_add_row_cell_ex(list, listviewex_get_row(list, 0), a, 0, nullptr);
  listviewex_add_row_cell_ex(list, listviewex_get_row(list, 0), b, 1, nullptr);
  listviewex_add_row_cell_ex(list, listviewex_get_row(list, 1), c, 0, nullptr);
  listviewex_add_row_cell_ex(list, listviewex_get_row(list, 1), d, 1, nullptr);
  listviewex_add_cell_finish_func(list);
  // Columns 40 and 60 wide, rows 30 and 50 high.
  rect ra = rect_of(a), rb = rect_of(b), rc = rect_of(c), rd = rect_of(d);
  EXPECT_EQ((std::vector<int32_t>{ra.left, ra.top, ra.right, ra.bottom}),
            (std::vector<int32_t>{2, 5, 42, 35}));
  // b: cell (48, 5, 108, 35), 10 high: 10 below the cell's top.
  EXPECT_EQ((std::vector<int32_t>{rb.left, rb.top, rb.right, rb.bottom}),
            (std::vector<int32_t>{48, 15, 108, 25}));
  // c: cell (2, 43, 42, 93), 20 wide: 10 right of the cell's left.
  EXPECT_EQ((std::vector<int32_t>{rc.left, rc.top, rc.right, rc.bottom}),
            (std::vector<int32_t>{12, 43, 32, 93}));
  // d: cell (48, 43, 108, 93): centred both ways.
  EXPECT_EQ((std::vector<int32_t>{rd.left, rd.top, rd.right, rd.bottom}),
            (std::vector<int32_t>{73, 63, 83, 73}));
  eui_size content{0, 0};
  get_container_size(list, &content);
  EXPECT_EQ(content.height, 93);
}

TEST_F(ListLayoutTest, MainLineFlowsTheMainRowOverTheWidthAndHidesTheOtherRows) {
  rect lr{0, 0, 300, 200};
  widget *list = create_listviewex(1, &win_->base, &lr, 1, 0, 2, 5);
  listviewex_set_left_margin(list, 10);
  listviewex_set_top_margin(list, 4);
  listviewex_set_bottom_margin(list, 6);
  std::vector<widget *> main;
  for (int32_t c = 0; c < 5; ++c) {
    main.push_back(cell(list, 80, 40));
    listviewex_add_row_cell_ex(list, listviewex_get_row(list, 1), main.back(), c, nullptr);
  }
  widget *other = cell(list, 80, 40);
  listviewex_add_row_cell_ex(list, listviewex_get_row(list, 0), other, 0, nullptr);
  listviewex_set_main_attr(list, 1, -1);
  listviewex_add_cell_finish_func(list);
  listviewex_set_show_style(list, LISTVIEW_STYLE_MAIN_LINE);
  // 300 / (10 + 0 + 80) = 3 per line; the fifth cell starts the second line.
  rect r4 = rect_of(main[4]);
  EXPECT_EQ(r4.left, 10 + 90);
  EXPECT_EQ(r4.top, 4 + 50);
  EXPECT_EQ(is_widget_visible(other), 0);
  eui_size content{0, 0};
  get_container_size(list, &content);
  EXPECT_EQ(content.height, 4 + 50 + 40 + 6);
}

}  // namespace
}  // namespace qvtest
