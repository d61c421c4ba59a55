// Touches on native widget views: the mouse events they run at once and the gestures they post.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <ostream>
#include <string>

#include "framework_fixture.h"
#include "widget/container.h"
#include "widget/linux/container_view.h"
#include "widget/linux/kind_views.h"

namespace qvtest {
namespace {

using platform::EventType;

constexpr int32_t kAllIds[] = {EUI_EVENT_LBUTTONDOWN,
                               EUI_EVENT_LBUTTONUP,
                               EUI_EVENT_LBUTTONDBLCLK,
                               EUI_EVENT_CLICK,
                               EUI_EVENT_DRAG,
                               EUI_EVENT_SWIPE_RIGHT,
                               EUI_EVENT_SWIPE_LEFT,
                               EUI_EVENT_SWIPE_UP,
                               EUI_EVENT_SWIPE_DOWN,
                               EUI_EVENT_TWO_FINGER_SWIPE_LEFT,
                               EUI_EVENT_TWO_FINGER_SWIPE_RIGHT,
                               EUI_EVENT_SINGLE_TAP,
                               EUI_EVENT_DOUBLE_TAP};

// A window at screen (0, 20) with an outer widget at (100, 100) of 400x300 points holding an
// inner one at (50, 50) of 100x100: the inner widget covers screen (150..250, 170..270).
class WidgetTouchTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    if (HasFatalFailure()) return;
    rect orect{100, 100, 500, 400};
    outer_ = create_widget(2, &win_->base, &orect, 1, 0, WIDGET_TYPE_PLAIN);
    rect irect{50, 50, 150, 150};
    inner_ = create_widget(3, outer_, &irect, 1, 0, WIDGET_TYPE_PLAIN);
    ASSERT_NE(inner_, nullptr);
    for (widget *w : {&win_->base, outer_, inner_}) {
      for (int32_t id : kAllIds) connect_event(w, id, nullptr, record_event, 0);
    }
    event_log().clear();
  }

  widget *outer_ = nullptr;
  widget *inner_ = nullptr;
};

TEST_F(WidgetTouchTest, TapRunsDownUpAndClickOnTheTouchedWidgetOnlyThenPostsTheSingleTap) {
  down(200, 220);
  up(200, 220);
  EXPECT_EQ(event_log(),
            (EventLog{{3, EUI_EVENT_LBUTTONDOWN}, {3, EUI_EVENT_LBUTTONUP}, {3, EUI_EVENT_CLICK}}));
  run_for(399);
  EXPECT_EQ(event_log().size(), 3u);
  run_for(1);
  EXPECT_EQ(event_log().back(), (std::pair<int32_t, int32_t>{3, EUI_EVENT_SINGLE_TAP}));
  EXPECT_EQ(event_log().size(), 4u);
  // The capture and the pressed look are gone again.
  EXPECT_EQ(get_capture_widget(), nullptr);
  EXPECT_EQ(test_widget_attribute(inner_, WIDGET_ATTR_PRESSED), 0u);
}

TEST_F(WidgetTouchTest, DragBeyondTheDragDistanceGivesNoClick) {
  set_widget_can_drag(outer_, 1);
  down(300, 300);  // outer widget, at (200, 180) inside it
  move(320, 300);  // 20 points: still a click
  move(340, 300);  // 40 points: a drag
  up(300, 300);    // back where it began: still no click
  EventLog expected{{2, EUI_EVENT_LBUTTONDOWN},
                    {2, EUI_EVENT_DRAG},
                    {2, EUI_EVENT_DRAG},
                    {2, EUI_EVENT_LBUTTONUP}};
  EXPECT_EQ(event_log(), expected);

  // Within 30 points the touch still clicks.
  event_log().clear();
  run_for(1000);
  event_log().clear();
  down(300, 300);
  move(315, 310);
  up(315, 310);
  EXPECT_EQ(event_log().back(), (std::pair<int32_t, int32_t>{2, EUI_EVENT_CLICK}));
}

TEST_F(WidgetTouchTest, ButtonUpOutsideTheWidgetGivesNoClickButReleasesThePress) {
  down(200, 220);
  EXPECT_NE(test_widget_attribute(inner_, WIDGET_ATTR_PRESSED), 0u);
  move(400, 220);
  up(400, 220);  // over the outer widget, but the touch stays with the inner one
  ASSERT_GE(event_log().size(), 2u);
  EXPECT_EQ(event_log()[0], (std::pair<int32_t, int32_t>{3, EUI_EVENT_LBUTTONDOWN}));
  EXPECT_EQ(event_log()[1], (std::pair<int32_t, int32_t>{3, EUI_EVENT_LBUTTONUP}));
  for (auto &e : event_log()) EXPECT_NE(e.second, EUI_EVENT_CLICK);
  EXPECT_EQ(test_widget_attribute(inner_, WIDGET_ATTR_PRESSED), 0u);
  EXPECT_EQ(get_capture_widget(), nullptr);
}

TEST_F(WidgetTouchTest, DoubleTapPostsTheDoubleTapAndNoSingleTap) {
  down(200, 220);
  up(200, 220);
  run_for(100);
  down(202, 221);  // the second tap runs no button-down
  run_for(50);
  up(202, 221);
  run_for(1000);
  EXPECT_EQ(event_log(), (EventLog{{3, EUI_EVENT_LBUTTONDOWN},
                                   {3, EUI_EVENT_LBUTTONUP},
                                   {3, EUI_EVENT_CLICK},
                                   {3, EUI_EVENT_LBUTTONDBLCLK},
                                   {3, EUI_EVENT_DOUBLE_TAP}}));
}

TEST_F(WidgetTouchTest, TapsFartherApartThanTheTapTimeAreTwoSingleTaps) {
  down(200, 220);
  up(200, 220);
  run_for(450);
  down(200, 220);
  up(200, 220);
  run_for(450);
  int32_t singles = 0;
  for (auto &e : event_log()) singles += e.second == EUI_EVENT_SINGLE_TAP ? 1 : 0;
  EXPECT_EQ(singles, 2);
}

struct SwipeCase {
  float dx, dy;
  int32_t posted;  // 0: no swipe
};

TEST_F(WidgetTouchTest, SwipeTable) {
  const SwipeCase cases[] = {
      {25, 30, 0},                      // the horizontal part is enough, the ratio is not
      {10, 25, EUI_EVENT_SWIPE_UP},     // the finger moved down the screen
      {10, -25, EUI_EVENT_SWIPE_DOWN},  // ... and up the screen
      {30, 10, EUI_EVENT_SWIPE_RIGHT},
      {-30, 0, EUI_EVENT_SWIPE_LEFT},
      {-20, 20, EUI_EVENT_SWIPE_LEFT},  // a ratio of exactly 1 still counts
      {19, 19, 0},                      // too short either way
  };
  for (const SwipeCase &c : cases) {
    SCOPED_TRACE(testing::Message() << "dx " << c.dx << " dy " << c.dy);
    event_log().clear();
    down(300, 300);
    move(300 + c.dx, 300 + c.dy);
    up(300 + c.dx, 300 + c.dy);
    int32_t posted = 0;
    for (auto &e : event_log()) {
      if (e.second >= EUI_EVENT_SWIPE_RIGHT && e.second <= EUI_EVENT_SWIPE_DOWN) {
        EXPECT_EQ(posted, 0);
        EXPECT_EQ(e.first, 2);
        posted = e.second;
      }
    }
    EXPECT_EQ(posted, c.posted);
    run_for(1000);  // the next touch is no second tap
  }
}

TEST_F(WidgetTouchTest, TwoFingerSwipeLeftPostsItsEventAndNoSingleTap) {
  down(400, 300, 1);
  down(440, 300, 2);
  for (float dx = 20; dx <= 80; dx += 20) {
    move(400 - dx, 300, 1);
    move(440 - dx, 300, 2);
  }
  up(320, 300, 1);
  up(360, 300, 2);
  run_for(1000);
  int32_t two_finger = 0;
  for (auto &e : event_log()) {
    EXPECT_NE(e.second, EUI_EVENT_SINGLE_TAP);
    EXPECT_NE(e.second, EUI_EVENT_SWIPE_LEFT);
    if (e.second == EUI_EVENT_TWO_FINGER_SWIPE_LEFT) {
      EXPECT_EQ(e.first, 2);
      ++two_finger;
    }
  }
  EXPECT_EQ(two_finger, 1);
}

TEST_F(WidgetTouchTest, SkipButtonDownStillGetsDragsUpsSwipesAndTaps) {
  set_widget_skip_keypress(outer_, 1);
  set_widget_can_drag(outer_, 1);
  down(300, 300);
  move(340, 300);
  up(340, 300);
  run_for(400);
  EXPECT_EQ(event_log(), (EventLog{{2, EUI_EVENT_DRAG},
                                   {2, EUI_EVENT_LBUTTONUP},
                                   {2, EUI_EVENT_SWIPE_RIGHT},
                                   {2, EUI_EVENT_SINGLE_TAP}}));
}

TEST_F(WidgetTouchTest, DisabledAndHiddenWidgetsLetTheTouchThrough) {
  set_widget_enable(inner_, 0);
  down(200, 220);
  up(200, 220);
  ASSERT_FALSE(event_log().empty());
  EXPECT_EQ(event_log().front(), (std::pair<int32_t, int32_t>{2, EUI_EVENT_LBUTTONDOWN}));
  event_log().clear();
  run_for(1000);
  event_log().clear();
  set_widget_visible(outer_, 0);
  down(200, 220);
  up(200, 220);
  ASSERT_FALSE(event_log().empty());
  EXPECT_EQ(event_log().front().first, 1);
}

// What happens between a touch-down on the inner widget and its touch-up, and whether the
// touch-up still clicks: another window coming to the front (a bar or notice shown again by a
// refresh) leaves the press alone; a widget that is disabled, hidden or destroyed loses it.
struct HeldPressCase {
  const char *name;
  void (*between)(window *pressed, widget *outer, widget *inner, window *other);
  bool clicks;
};

const HeldPressCase kHeldPressCases[] = {
    {"another window shown", [](window *, widget *, widget *, window *o) { show_window(o, 1); },
     true},
    {"another window shown, then the pressed one again",
     [](window *p, widget *, widget *, window *o) {
       show_window(o, 1);
       show_window(p, 1);
     },
     true},
    {"another window activated",
     [](window *, widget *, widget *, window *o) { set_window_active(o, 1); }, true},
    {"redrawn and enabled again",
     [](window *, widget *, widget *i, window *) {
       update_widget(i);
       set_widget_enable(i, 1);
     },
     true},
    {"disabled", [](window *, widget *, widget *i, window *) { set_widget_enable(i, 0); }, false},
    {"its parent disabled",
     [](window *, widget *out, widget *, window *) { set_widget_enable(out, 0); }, false},
    {"its window disabled",
     [](window *p, widget *, widget *, window *) { set_window_enable(p, 0); }, false},
    {"a modal window shown",
     [](window *, widget *, widget *, window *o) { show_modal_window_ex(o); }, false},
    {"hidden, then another window shown",
     [](window *, widget *, widget *i, window *o) {
       set_widget_visible(i, 0);
       show_window(o, 1);
     },
     false},
    {"destroyed", [](window *, widget *, widget *i, window *) { destroy_widget(i); }, false},
};

void PrintTo(const HeldPressCase &c, std::ostream *os) {
  *os << c.name;
}

class HeldPressTest : public WidgetTouchTest,
                      public ::testing::WithParamInterface<HeldPressCase> {};

TEST_P(HeldPressTest, APressHeldWhileOtherWindowsComeToTheFrontStillClicks) {
  const HeldPressCase &c = GetParam();
  rect elsewhere{600, 500, 800, 600};
  window *other = create_window(7, &elsewhere, 0, 0);
  ASSERT_NE(other, nullptr);
  down(200, 220);
  ASSERT_EQ(get_capture_widget(), inner_);
  c.between(win_, outer_, inner_, other);
  up(200, 220);
  const auto clicks = std::count(event_log().begin(), event_log().end(),
                                 std::pair<int32_t, int32_t>{3, EUI_EVENT_CLICK});
  EXPECT_EQ(clicks, c.clicks ? 1 : 0);
  EXPECT_EQ(get_capture_widget(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Between, HeldPressTest, ::testing::ValuesIn(kHeldPressCases),
                         [](const ::testing::TestParamInfo<HeldPressCase> &info) {
                           std::string name;
                           for (const char *c = info.param.name; *c != '\0'; ++c)
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           return name;
                         });

// A handler that destroys the widget on button-down: later handlers do not run, and the touch's
// later calls find no widget.
int32_t touch_destroy_self(widget *w, int32_t, void *, int32_t *) {
  destroy_widget(w);
  return 1;
}

TEST_F(WidgetTouchTest, HandlerDestroyingItsWidgetStopsTheLaterHandlers) {
  uint32_t id = get_widget_internal_id(inner_);
  disconnect_event(inner_, EUI_EVENT_LBUTTONDOWN, nullptr);
  connect_event(inner_, EUI_EVENT_LBUTTONDOWN, nullptr, touch_destroy_self, 0);
  connect_event(inner_, EUI_EVENT_LBUTTONDOWN, nullptr, record_event, 0);
  down(200, 220);
  move(210, 220);
  up(210, 220);
  run_for(1000);
  EXPECT_EQ(is_widget_internal_id_valid(id), 0);
  EXPECT_TRUE(event_log().empty());
}

TEST_F(WidgetTouchTest, ButtonViewRunsTheMouseEventsAndKeepsItsPressedLook) {
  rect r{600, 100, 700, 150};
  widget *button = widget_alloc(sizeof(widget));
  ASSERT_EQ(construct_widget(button, 8, &win_->base, &r, 1, 0, WIDGET_TYPE_BUTTON), 0);
  button->view = create_button_view(button, win_->base.view, &r, 1, 0);
  record(button, {EUI_EVENT_LBUTTONDOWN, EUI_EVENT_LBUTTONUP, EUI_EVENT_CLICK});
  auto *view = static_cast<ButtonView *>(static_cast<platform::View *>(button->view));
  EXPECT_EQ(view->getWidgetPointer(), button);
  down(650, 140);
  EXPECT_TRUE(view->highlighted());
  up(650, 140);
  EXPECT_FALSE(view->highlighted());
  EXPECT_EQ(event_log(),
            (EventLog{{8, EUI_EVENT_LBUTTONDOWN}, {8, EUI_EVENT_LBUTTONUP}, {8, EUI_EVENT_CLICK}}));
  destroy_widget(button);
  EXPECT_EQ(view->getWidgetPointer(), nullptr);  // released after this turn of the loop
}

TEST_F(WidgetTouchTest, ContainerViewRunsTheMouseEventsUntilItsScrollViewTakesTheTouch) {
  rect r{600, 200, 800, 400};
  widget *box = create_container(9, &win_->base, &r, 0, 1);
  ASSERT_NE(box, nullptr);
  set_widget_can_drag(box, 1);
  record(box, {EUI_EVENT_LBUTTONDOWN, EUI_EVENT_DRAG, EUI_EVENT_LBUTTONUP});
  auto *view = static_cast<ContainerView *>(static_cast<platform::View *>(box->view));
  EXPECT_EQ(view->widgetInternalId(), get_widget_internal_id(box));
  view->set_content_size(platform::Size{200, 600});
  // A resting finger reaches the widget and its small moves are drags; once the finger moves
  // far enough the scroll view scrolls and the widget hears no more of the touch.
  down(700, 400);
  run_for(platform::ScrollView::kContentTouchDelayMs);
  move(700, 395);
  move(700, 350);
  move(700, 300);
  up(700, 300);
  EXPECT_EQ(view->content_offset().y, 50);
  EXPECT_EQ(event_log(), (EventLog{{9, EUI_EVENT_LBUTTONDOWN}, {9, EUI_EVENT_DRAG}}));
}

}  // namespace
}  // namespace qvtest
