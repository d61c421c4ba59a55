// The scroll container on a launched headless application: content size rules, offsets, the
// scroll callbacks, and the pull-to-page header and footer.
#include "widget/container.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework_fixture.h"
#include "linux_interface/view_controller.h"
#include "platform/notification.h"
#include "platform/scroll_view.h"
#include "platform/text_input.h"
#include "widget/linux/container_view.h"

namespace qvtest {
namespace {

// The handlers receive only the widget, so they share this one log. It outlives a test, which is
// why SetUp empties it.
std::vector<std::string> &calls() {
  static std::vector<std::string> log;
  return log;
}

void note_did_scroll(widget *) {
  // Joins a run of scroll calls into one entry, so expected logs do not depend on how many frames
  // a movement takes. A scroll after some other event is logged anew.
  if (calls().empty() || calls().back() != "scroll") calls().push_back("scroll");
}
void note_begin_drag(widget *) {
  calls().push_back("begin-drag");
}
void note_end_drag(widget *, int32_t decelerate) {
  calls().push_back(decelerate != 0 ? "end-drag decelerate" : "end-drag");
}
void note_begin_decelerate(widget *) {
  calls().push_back("begin-decelerate");
}
void note_end_decelerate(widget *) {
  calls().push_back("end-decelerate");
}
void note_end_animation(widget *) {
  calls().push_back("end-animation");
}
void note_offset(widget *) {
  calls().push_back("offset");
}
void note_previous_page(widget *) {
  calls().push_back("previous-page");
}
void note_next_page(widget *) {
  calls().push_back("next-page");
}

using Calls = std::vector<std::string>;

// A window at screen (0, 20) with a container at (0, 100, 1024, 700): the container covers
// screen y 120 to 720.
class ContainerTest : public FrameworkTest {
 protected:
  // The base fixture has to be set up first, and the window must exist before the container that
  // is placed in it.
  void SetUp() override {
    FrameworkTest::SetUp();
    calls().clear();
    rect wr{0, 0, 1024, 748};
    win_ = create_window(1, &wr, 1, 0);
    ASSERT_NE(win_, nullptr);
    rect cr{0, 100, 1024, 700};
    box_ = create_container(60, &win_->base, &cr, 0, 1);
    ASSERT_NE(box_, nullptr);
  }

  ContainerView *view() {
    // Gives null if the widget's view is of another type, so a test sees a null pointer instead of
    // a wrongly typed view.
    return dynamic_cast<ContainerView *>(static_cast<platform::View *>(box_->view));
  }
  int32_t offset_y() {
    eui_point p{0, 0};
    get_container_content_offset(box_, &p);
    return p.y;
  }
  eui_size content() {
    eui_size s{0, 0};
    get_container_size(box_, &s);
    return s;
  }
  // Moves the content by `points` (positive: towards the end) with a resting finger.
  void drag_content(float y0, float points) {
    // Moving towards the end means the finger goes up the screen, so positive points lower y.
    float sign = points >= 0 ? -1.0f : 1.0f;
    down(500, y0);
    // This first move only gets past the drag threshold and does not count towards the distance;
    // the second move carries the full number of points.
    float y = y0 + sign * (platform::ScrollView::kDragThreshold + 1);
    move(500, y);
    y += sign * std::abs(points);
    move(500, y);
    // Holding still before lifting keeps the release from turning into a flick, which would scroll
    // on.
    run_for(200);
    up(500, y);
  }
  void set_content_height(int32_t h) {
    // The bottom of this rectangle is taken as the height of the content, as the tests below read
    // back.
    rect r{0, 0, 1024, h};
    set_container_rect(box_, &r);
  }

  window *win_ = nullptr;
  widget *box_ = nullptr;
};

TEST_F(ContainerTest, StartsWithTheCreationRectsRightAndBottomAsContent) {
  EXPECT_EQ(get_widget_type(box_), WIDGET_TYPE_CONTAINER);
  EXPECT_NE(test_widget_attribute(box_, WIDGET_ATTR_CONTAINER_INSERT), 0u);
  EXPECT_EQ(content().width, 1024);
  // The content height is the rectangle's bottom, 700, while the view is only 700 - 100 = 600
  // tall.
  EXPECT_EQ(content().height, 700);
  EXPECT_EQ(view()->frame().height, 600);
  rect client;
  get_container_client_rect(box_, &client);
  EXPECT_EQ(client.bottom, 700);
  EXPECT_EQ(get_container_scrollbar_width(box_), 8);
  EXPECT_EQ(get_container_scrollbar_width(nullptr), 0);
  rect visible;
  EXPECT_EQ(get_container_visible_rect(nullptr, &visible), -1);
}

TEST_F(ContainerTest, TheVerticalRuleKeepsTheContentOnePointTaller) {
  set_content_height(600);
  EXPECT_EQ(content().height, 600);
  container_enable_vertical_scroll(box_);
  set_content_height(600);
  // Content of exactly the view's height, 600, grows by one point, so there is still something to
  // scroll. Without the rule it stays at 600, and taller content such as 900 is kept as given.
  EXPECT_EQ(content().height, 601);
  set_content_height(900);
  EXPECT_EQ(content().height, 900);
}

TEST_F(ContainerTest, ChildrenWidenTheContentButContainersAndTheirChildrenDoNot) {
  rect child{0, 900, 100, 1000};
  create_widget(2, box_, &child, 1, 0, WIDGET_TYPE_PLAIN);
  rect content_rect;
  get_container_content_rect(box_, &content_rect);
  EXPECT_EQ(content_rect.bottom, 1000);
  // The child's bottom edge at 1000 lies below the previous 700 and becomes the new content
  // height.
  EXPECT_EQ(content().height, 1000);
  rect inner_rect{0, 2000, 100, 2100};
  widget *inner = create_container(3, box_, &inner_rect, 0, 1);
  ASSERT_NE(inner, nullptr);
  // The nested container reaches down to 2100, yet the content stays at 1000.
  EXPECT_EQ(content().height, 1000);
  EXPECT_EQ(insert_sub_widget_pro(nullptr, inner), -1);
}

TEST_F(ContainerTest, OffsetsBelowZeroBecomeZeroAndTheOffsetHandlerRunsAtOnce) {
  set_content_height(3000);
  set_container_offset_handler(box_, note_offset);
  set_container_offset_handler(box_, nullptr);  // keeps the handler
  set_container_proc_did_scroll(box_, note_did_scroll);
  eui_point to{-5, -40};
  set_container_content_offset(box_, &to, 0);
  EXPECT_EQ(offset_y(), 0);
  to = eui_point{0, 500};
  set_container_content_offset(box_, &to, 0);
  EXPECT_EQ(offset_y(), 500);
  // The first "offset" comes from the clamped call: its handler runs though the position stays at
  // 0, and no scroll is reported. The move to 500 then reports the scroll before the offset
  // handler.
  EXPECT_EQ(calls(), (Calls{"offset", "scroll", "offset"}));
  rect visible;
  get_container_visible_rect(box_, &visible);
  EXPECT_EQ(visible.top, 500);
  // The visible part is the offset plus the view's height: 500 + 600.
  EXPECT_EQ(visible.bottom, 1100);

  // Animated: no offset handler, the end of the animation instead.
  calls().clear();
  set_container_proc_did_end_scrolling_animation(box_, note_end_animation);
  to = eui_point{0, 1000};
  set_container_content_offset(box_, &to, 1);
  // The additional frame leaves room for the last animation step and its end callback.
  run_for(platform::ScrollView::kScrollAnimationMs + platform::ScrollView::kFrameMs);
  EXPECT_EQ(offset_y(), 1000);
  EXPECT_EQ(calls(), (Calls{"scroll", "end-animation"}));
}

TEST_F(ContainerTest, ScrollMomentsReachTheCallbacks) {
  set_content_height(3000);
  set_container_proc_did_scroll(box_, note_did_scroll);
  set_container_proc_will_begin_draging(box_, note_begin_drag);
  set_container_proc_did_end_draging(box_, note_end_drag);
  set_container_proc_will_begin_decelerating(box_, note_begin_decelerate);
  set_container_proc_did_end_decelerating(box_, note_end_decelerate);
  // A flick: 40 points every 10 ms.
  down(500, 600);
  // The finger covers 200 points in 50 ms and is lifted without resting, so the content keeps
  // moving after the release.
  for (int32_t step = 1; step <= 5; ++step) {
    run_for(10);
    move(500, 600 - 40.0f * step);
  }
  up(500, 400);
  run_for(2700);
  // "scroll" appears twice because the end of the drag and the start of the deceleration come
  // between the two runs.
  EXPECT_EQ(calls(), (Calls{"begin-drag", "scroll", "end-drag decelerate", "begin-decelerate",
                            "scroll", "end-decelerate"}));
  // The first 40-point move starts the drag, leaving 4 * 40 = 160 points for the finger itself.
  // Anything beyond that comes from the deceleration.
  EXPECT_GT(offset_y(), 160);

  // A container that is gone hears nothing more from its view.
  calls().clear();
  // From here on box_ points to a destroyed widget and must not be used again in this test.
  destroy_widget(box_);
  EXPECT_TRUE(calls().empty());
}

TEST_F(ContainerTest, PullingPastAnEdgeAsksForOnePageOnly) {
  set_content_height(2000);
  set_container_proc_next_page(box_, note_next_page);
  set_container_proc_previous_page(box_, note_previous_page);
  set_container_support_refresh_page(box_);
  set_container_support_refresh_page(box_);  // once only
  ContainerView *v = view();
  ASSERT_NE(v->footer(), nullptr);
  EXPECT_EQ(v->footer()->frame().y, 2000 + 30);
  EXPECT_EQ(v->header()->frame().y, -50);
  // A quarter of the view's height of 600. A pull has to reach this distance before letting go
  // asks for a page.
  EXPECT_EQ(v->footer()->pullingDistance(), 150);
  EXPECT_EQ(v->footer()->statusText(), "继续上翻获取下一页...");
  EXPECT_EQ(v->header()->statusText(), "继续下翻获取上一页...");

  // With 2000 points of content in a view of 600, 1400 is the largest resting offset, so any
  // further pull goes past the end.
  eui_point end{0, 1400};
  set_container_content_offset(box_, &end, 0);
  // 100 points past the end is not far enough (a quarter of the height is 150).
  drag_content(600, 2 * 100);
  EXPECT_TRUE(calls().empty());
  // Lets the content spring back to 1400; the offset expected below is counted from there.
  run_for(1000);
  // 200 points past: the footer says release while the finger holds it there.
  down(500, 600);
  move(500, 589);
  move(500, 189);
  // The move to 589 only starts the drag. The next 400 points count half past the end: 1400 + 200
  // = 1600.
  EXPECT_EQ(offset_y(), 1600);
  EXPECT_EQ(v->footer()->state(), RefreshContainerHeaderView::kStateRelease);
  EXPECT_EQ(v->footer()->statusText(), "松开获取更多精彩内容...");
  run_for(200);
  up(500, 189);
  // The page is requested when the finger lifts, not when the footer changes to its release text.
  EXPECT_EQ(calls(), (Calls{"next-page"}));
  EXPECT_TRUE(v->reloading());
  run_for(1000);

  // Neither end asks again.
  drag_content(600, 2 * 200);
  run_for(1000);
  eui_point top{0, 0};
  set_container_content_offset(box_, &top, 0);
  drag_content(200, -2 * 200);
  run_for(1000);
  EXPECT_EQ(calls(), (Calls{"next-page"}));
}

TEST_F(ContainerTest, TheFirstPageHeaderAndLastPageFooterNeverAsk) {
  set_content_height(2000);
  set_container_proc_next_page(box_, note_next_page);
  set_container_proc_previous_page(box_, note_previous_page);
  set_container_support_refresh_page(box_);
  set_container_page_last(box_, 1);
  set_container_page_first(box_, 1);
  EXPECT_EQ(view()->footer()->statusText(), "已经是最后一页...");
  EXPECT_EQ(view()->header()->statusText(), "已经是第一页...");
  eui_point end{0, 1400};
  set_container_content_offset(box_, &end, 0);
  // 200 points past the end is beyond the 150 needed, so only the last-page mark can explain the
  // missing call.
  drag_content(600, 2 * 200);
  run_for(1000);
  eui_point top{0, 0};
  set_container_content_offset(box_, &top, 0);
  drag_content(200, -2 * 200);
  run_for(1000);
  EXPECT_TRUE(calls().empty());

  set_container_page_first(box_, 0);
  // Clearing the mark takes the header back to its normal state. The ignored pulls started no
  // reload, so the next pull asks at once.
  EXPECT_EQ(view()->header()->state(), RefreshContainerHeaderView::kStateNormal);
  drag_content(200, -2 * 200);
  EXPECT_EQ(calls(), (Calls{"previous-page"}));
}

TEST_F(ContainerTest, ThePulledHeaderShowsItsLabel) {
  set_container_support_refresh_page(box_);
  set_content_height(2000);
  down(500, 200);
  move(500, 211);
  move(500, 411);  // 100 points pulled: the header's label lies at screen y 120 + 50 .. 70
  // The picture is taken with the finger still down, as the header would slide back out of sight
  // after the release.
  platform::Image shot = snapshot();
  int32_t label_pixels = 0;
  // The header rests at y -50 and is pulled down by 100, so its top is at 120 - 50 + 100 = 170 on
  // the screen.
  for (int32_t y = 170; y < 190; ++y) {
    for (int32_t x = 400; x < 624; ++x) {
      uint32_t p = shot.at(x, y);
      int32_t r = (p >> 16) & 0xFF, b = p & 0xFF;
      // Requires blue to exceed red by more than 20, so white, black and neutral grey pixels are
      // not counted as label.
      if (b > r + 20) ++label_pixels;  // the label's blue-grey
    }
  }
  up(500, 411);
  EXPECT_GT(label_pixels, 20);
}

TEST_F(ContainerTest, TheKeyboardShiftsTheContentAboveItUntilTheViewGoes) {
  // A tablet's keyboard on the screen; a physical keyboard moves nothing (below).
  platform::TextInputView::set_screen_keyboard(true);
  set_content_height(3000);
  container_register_keyboard_notify(box_);
  set_container_keyboard_offset(box_, 100);
  delegate_.controller()->setEditRect(rect{0, 400, 300, 440});
  auto &center = platform::NotificationCenter::default_center();
  center.post(platform::Notification{"UIKeyboardDidShowNotification", nullptr});
  run_for(platform::ScrollView::kScrollAnimationMs + platform::ScrollView::kFrameMs);
  // The edit field's top at 400 plus the keyboard offset of 100.
  EXPECT_EQ(offset_y(), 500);
  center.post(platform::Notification{"UIKeyboardDidHideNotification", nullptr});
  run_for(platform::ScrollView::kScrollAnimationMs + platform::ScrollView::kFrameMs);
  // Hiding the keyboard takes off only the 100 points again; the content does not return to the 0
  // it started from.
  EXPECT_EQ(offset_y(), 400);

  size_t observers = center.observer_count();
  destroy_widget(box_);
  // Destroying the container must remove both of its observers. Otherwise the notification posted
  // next would reach a view that no longer exists.
  EXPECT_EQ(center.observer_count(), observers - 2);
  center.post(platform::Notification{"UIKeyboardDidShowNotification", nullptr});
  idle();
  // This setting is static and outlives the test; the next one needs it off. The checks above are
  // EXPECTs, which carry on after a failure, so this line is still reached.
  platform::TextInputView::set_screen_keyboard(false);
}

TEST_F(ContainerTest, APhysicalKeyboardMovesNothing) {
  set_content_height(3000);
  container_register_keyboard_notify(box_);
  set_container_keyboard_offset(box_, 100);
  delegate_.controller()->setEditRect(rect{0, 400, 300, 440});
  auto &center = platform::NotificationCenter::default_center();
  for (const char *notice : {"UIKeyboardDidShowNotification", "UIKeyboardDidHideNotification"}) {
    center.post(platform::Notification{notice, nullptr});
    // Waits as long as a keyboard shift would take, so a delayed movement would show up too.
    run_for(platform::ScrollView::kScrollAnimationMs + platform::ScrollView::kFrameMs);
    EXPECT_EQ(offset_y(), 0) << notice;
  }
}

}  // namespace
}  // namespace qvtest
