// Tab pages on a launched headless application: title widths by style, selection, the centred
// and arrow arrangements, navigation, and the event a title press posts.
#include "widget/tabpage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "event/event_process.h"
#include "framework_fixture.h"

namespace qvtest {
namespace {

constexpr int32_t kTabId = 70;

// A window at screen (0, 20); tab pages are made at (0, 0) in it.
class TabPageTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
  }
  widget *make(int32_t width, uint32_t style) {
    rect r{0, 0, width, 300};
    widget *tp = create_tabpage(kTabId, &win_->base, &r, 1, style);
    EXPECT_NE(tp, nullptr);
    return tp;
  }
  TABPAGE_ITEM *item(widget *tp, int32_t index) {
    auto *page = reinterpret_cast<TABPAGE *>(tp);
    LIST_NODE *n = LIST_BEGIN(page->tabs);
    for (int32_t i = 0; i < index; ++i) n = LIST_NEXT(n);
    return static_cast<TABPAGE_ITEM *>(LIST_VALUE(n));
  }
  rect title_rect(widget *tp, int32_t index) {
    rect r;
    get_widget_rect(item(tp, index)->title, &r);
    return r;
  }
  std::vector<int32_t> xs_and_widths(widget *tp, int32_t count) {
    std::vector<int32_t> out;
    for (int32_t i = 0; i < count; ++i) {
      rect r = title_rect(tp, i);
      out.push_back(r.left);
      out.push_back(rect_width(&r));
    }
    return out;
  }

};

TEST_F(TabPageTest, TitleWidthsFollowTheTextTheSizeOrTheDefault) {
  widget *tp = make(100, 0);
  ASSERT_NE(tabpage_create_new_page(tp, "abc", nullptr), nullptr);
  tabpage_create_new_page(tp, "abcd", nullptr);
  tabpage_create_new_page(tp, "abcde", nullptr);
  EXPECT_EQ(xs_and_widths(tp, 3), (std::vector<int32_t>{0, 21, 21, 28, 49, 35}));
  EXPECT_EQ(title_rect(tp, 0).bottom, 20);
  EXPECT_EQ(get_widget_id(item(tp, 0)->title), TABPAGE_TITLE_ID);
  EXPECT_EQ(get_widget_id(item(tp, 0)->body), TABPAGE_BODY_ID);

  // With a size the title takes it, and the title line grows to its height; neither text nor
  // size gives 20 points.
  widget *wide = make(400, 0);
  tabpage_create_new_page(wide, "abc", nullptr);
  eui_size big{60, 32};
  tabpage_create_new_page(wide, "x", &big);
  tabpage_create_new_page(wide, nullptr, nullptr);
  EXPECT_EQ(xs_and_widths(wide, 3), (std::vector<int32_t>{0, 21, 21, 60, 81, 20}));
  EXPECT_EQ(title_rect(wide, 1).bottom, 32);
  EXPECT_EQ(title_rect(wide, 2).bottom, 20);
  rect line;
  get_widget_rect(reinterpret_cast<TABPAGE *>(wide)->title_line, &line);
  EXPECT_EQ(rect_height(&line), 32);

  // Stacked titles lie one below the other and need a size.
  widget *stacked = make(200, TABPAGE_STYLE_STACKED);
  eui_size row{120, 25};
  EXPECT_EQ(tabpage_create_new_page(stacked, "a", nullptr), nullptr);
  tabpage_create_new_page(stacked, "a", &row);
  tabpage_create_new_page(stacked, "b", &row);
  rect s = title_rect(stacked, 1);
  EXPECT_EQ((std::vector<int32_t>{s.left, s.top, s.right, s.bottom}),
            (std::vector<int32_t>{0, 25, 120, 50}));
}

TEST_F(TabPageTest, TheNewestTabShowsAndSelectionHidesTheOthers) {
  widget *tp = make(300, 0);
  EXPECT_EQ(tabpage_get_visible_body_index(tp), -1);
  EXPECT_EQ(tabpage_get_visible_body(tp), nullptr);
  widget *b0 = tabpage_create_new_page(tp, "one", nullptr);
  widget *b1 = tabpage_create_new_page(tp, "two", nullptr);
  EXPECT_EQ(tabpage_get_visible_body(tp), b1);
  EXPECT_EQ(is_widget_visible(b0), 0);
  EXPECT_EQ(is_widget_select(item(tp, 1)->title), 1);
  rect body;
  get_widget_rect(b1, &body);
  EXPECT_EQ(body.top, 20);  // under the title line
  EXPECT_EQ(body.bottom, 300);

  EXPECT_EQ(tabpage_set_item_visible(tp, 0), 0);
  EXPECT_EQ(tabpage_get_visible_body_index(tp), 0);
  EXPECT_EQ(is_widget_visible(b0), 1);
  EXPECT_EQ(is_widget_visible(b1), 0);
  EXPECT_EQ(is_widget_select(item(tp, 1)->title), 0);
  EXPECT_EQ(tabpage_set_item_visible(tp, 5), 0);
  EXPECT_EQ(is_widget_visible(b0), 0);
  EXPECT_EQ(tabpage_set_item_visible(nullptr, 0), 1);
  EXPECT_EQ(tabpage_set_title_render(tp, 2, nullptr), 1);
}

TEST_F(TabPageTest, CentredTitlesKeepTheSelectedOneInTheMiddle) {
  widget *tp = make(100, TABPAGE_STYLE_CENTRED);
  eui_size size{50, 20};
  for (int32_t i = 0; i < 5; ++i) tabpage_create_new_page(tp, "t", &size);
  // The last was added last: its right edge at the line's right edge.
  EXPECT_EQ(title_rect(tp, 4).right, 100);
  EXPECT_EQ(title_rect(tp, 3).left, 0);
  tabpage_set_item_visible(tp, 2);
  EXPECT_EQ(xs_and_widths(tp, 5),
            (std::vector<int32_t>{-75, 50, -25, 50, 25, 50, 75, 50, 125, 50}));
  tabpage_set_item_visible(tp, 0);
  EXPECT_EQ(title_rect(tp, 0).left, 0);
  EXPECT_EQ(title_rect(tp, 1).left, 50);

  // Forward from the last tab does nothing in this style.
  tabpage_set_item_visible(tp, 4);
  send_event(create_event(tp, EUI_EVENT_NAVIGATE_RIGHT, nullptr, nullptr));
  EXPECT_EQ(tabpage_get_visible_body_index(tp), 4);
  send_event(create_event(tp, EUI_EVENT_NAVIGATE_LEFT, nullptr, nullptr));
  EXPECT_EQ(tabpage_get_visible_body_index(tp), 3);
}

TEST_F(TabPageTest, ArrowsStepThroughTitlesThatDoNotFit) {
  widget *tp = make(100, 0);
  auto *page = reinterpret_cast<TABPAGE *>(tp);
  eui_size size{40, 20};
  for (int32_t i = 0; i < 4; ++i) tabpage_create_new_page(tp, "t", &size);
  // The last tab is current: the strip starts after the left arrow and shows it.
  EXPECT_EQ(is_widget_visible(item(tp, 3)->title), 1);
  EXPECT_EQ(is_widget_visible(page->left_arrow), 1);
  EXPECT_EQ(is_widget_visible(item(tp, 0)->title), 0);

  // Forward from the last comes back to the first; the strip starts at 0 again.
  send_event(create_event(tp, EUI_EVENT_NAVIGATE_RIGHT, nullptr, nullptr));
  EXPECT_EQ(tabpage_get_visible_body_index(tp), 0);
  EXPECT_EQ(is_widget_visible(item(tp, 0)->title), 1);
  EXPECT_EQ(title_rect(tp, 0).left, 0);
  EXPECT_EQ(is_widget_visible(page->left_arrow), 0);
  EXPECT_EQ(is_widget_visible(page->right_arrow), 1);
  // Back from the first goes to the last.
  send_event(create_event(tp, EUI_EVENT_NAVIGATE_LEFT, nullptr, nullptr));
  EXPECT_EQ(tabpage_get_visible_body_index(tp), 3);
  EXPECT_EQ(is_widget_visible(item(tp, 3)->title), 1);
}

TEST_F(TabPageTest, ATitlePressPostsTheTitleEventAndSelectsTheTab) {
  widget *tp = make(300, 0);
  record(tp, {EUI_EVENT_TAB_TITLE_CLICK});
  tabpage_create_new_page(tp, "abc", nullptr);
  tabpage_create_new_page(tp, "abcd", nullptr);
  event_log().clear();
  // The first title covers screen (0..21, 20..40).
  down(10, 30);
  up(10, 30);
  idle();
  EXPECT_EQ(event_log(), (EventLog{{kTabId, EUI_EVENT_TAB_TITLE_CLICK}}));
  EXPECT_EQ(tabpage_get_visible_body_index(tp), 0);

  // Both selected looks draw: the selected title lighter than the other.
  platform::Image shot = snapshot();
  EXPECT_EQ(shot.at(10, 30) | 0xFF000000u, TABPAGE_TITLE_SELECTED_FILL);
  EXPECT_EQ(shot.at(30, 30) | 0xFF000000u, TABPAGE_TITLE_FILL);
  EXPECT_EQ(shot.at(0, 30) | 0xFF000000u, 0xFF000000u);  // the outline
}

}  // namespace
}  // namespace qvtest
