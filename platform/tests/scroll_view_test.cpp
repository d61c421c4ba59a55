#include "platform/scroll_view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/headless_backend.h"

namespace platform {
namespace {

// Records what the scroll view tells its delegate.
class ScrollRecordingDelegate : public ScrollViewDelegate {
 public:
  void scroll_view_did_scroll(ScrollView &view) override {
    ++scrolls;
    max_y = std::max(max_y, view.content_offset().y);
    min_y = std::min(min_y, view.content_offset().y);
  }
  void scroll_view_will_begin_dragging(ScrollView &) override { calls.push_back("begin-drag"); }
  void scroll_view_did_end_dragging(ScrollView &, bool will_decelerate) override {
    calls.push_back(will_decelerate ? "end-drag decelerate" : "end-drag");
  }
  void scroll_view_will_begin_decelerating(ScrollView &) override {
    calls.push_back("begin-decelerate");
  }
  void scroll_view_did_end_decelerating(ScrollView &) override {
    calls.push_back("end-decelerate");
  }
  void scroll_view_did_end_scrolling_animation(ScrollView &) override {
    calls.push_back("end-animation");
  }
  void scroll_view_did_scroll_to_top(ScrollView &) override { calls.push_back("top"); }

  std::vector<std::string> calls;
  int scrolls = 0;
  float max_y = -1e9f;
  float min_y = 1e9f;
};

// Content that records the touch calls it receives.
class TouchLog : public View {
 public:
  using View::View;
  void touches_began(const TouchSet &, const TouchEvent &) override { log.push_back("began"); }
  void touches_moved(const TouchSet &, const TouchEvent &) override { log.push_back("moved"); }
  void touches_ended(const TouchSet &, const TouchEvent &) override { log.push_back("ended"); }
  void touches_cancelled(const TouchSet &, const TouchEvent &) override {
    log.push_back("cancelled");
  }
  std::vector<std::string> log;
};

using Calls = std::vector<std::string>;

// A 1024 x 600 scroll view at y = 100 over a 1024 x 10000 content covered by one touchable view.
class ScrollViewTest : public ::testing::Test {
 protected:
  ScrollViewTest() {
    window_.add_subview(&scroll_);
    scroll_.add_subview(&content_);
    scroll_.set_content_size(Size{1024, 10000});
    scroll_.set_delegate(&delegate_);
  }

  void finger(EventType type, float x, float y) {
    PlatformEvent e;
    e.type = type;
    e.x = x;
    e.y = y;
    window_.handle_touch(e, clock_.now_ms());
  }
  void down(float x, float y) { finger(EventType::kTouchBegan, x, y); }
  void move(float x, float y) { finger(EventType::kTouchMoved, x, y); }
  void up(float x, float y) { finger(EventType::kTouchEnded, x, y); }
  void wait(uint64_t ms) { loop_.run_for(ms); }
  float offset_y() const { return scroll_.content_offset().y; }

  // A drag that starts at y0: the finger passes the threshold with its first move (the drag
  // starts there) and then moves `distance` points up (negative: down) in steps of `step`
  // points every 10 ms, and lifts at once (a flick) or after resting 200 ms.
  void drag_up(float y0, float distance, float step, bool flick) {
    down(500, y0);
    wait(10);
    float sign = distance >= 0 ? 1.0f : -1.0f;
    float y = y0 - sign * (ScrollView::kDragThreshold + 1);
    move(500, y);
    for (float done = 0; done < std::fabs(distance);) {
      float d = std::min(step, std::fabs(distance) - done);
      done += d;
      y -= sign * d;
      wait(10);
      move(500, y);
    }
    if (!flick) wait(200);
    up(500, y);
  }

  ManualClock clock_{1000};
  HeadlessBackend backend_{ScreenInfo(), &clock_};
  RunLoop loop_{backend_, clock_};
  Window window_{Rect{0, 0, 1024, 768}};
  ScrollView scroll_{Rect{0, 100, 1024, 600}};
  TouchLog content_{Rect{0, 0, 1024, 10000}};
  ScrollRecordingDelegate delegate_;
};

TEST_F(ScrollViewTest, DragFollowsTheFingerAndTheContentNeverHearsOfIt) {
  drag_up(400, 250, 50, false);
  EXPECT_EQ(offset_y(), 250);
  EXPECT_EQ(delegate_.calls, (Calls{"begin-drag", "end-drag"}));
  EXPECT_EQ(delegate_.scrolls, 5);
  EXPECT_TRUE(content_.log.empty());
  EXPECT_FALSE(scroll_.dragging());
  EXPECT_FALSE(scroll_.tracking());
  wait(1000);
  EXPECT_EQ(offset_y(), 250);  // nothing moves after a resting release
}

TEST_F(ScrollViewTest, ContentTouchesAreHeldBackUntilTheDelayOrTheEnd) {
  // A quick tap reaches the content whole when it ends.
  down(500, 300);
  wait(50);
  EXPECT_TRUE(content_.log.empty());
  up(500, 300);
  EXPECT_EQ(content_.log, (Calls{"began", "ended"}));

  // A resting finger reaches it after the delay; a drag then takes it away.
  content_.log.clear();
  wait(1000);
  down(500, 300);
  wait(ScrollView::kContentTouchDelayMs - 1);
  EXPECT_TRUE(content_.log.empty());
  wait(1);
  EXPECT_EQ(content_.log, (Calls{"began"}));
  move(500, 305);  // within the threshold: the content follows
  move(500, 280);
  EXPECT_EQ(content_.log, (Calls{"began", "moved", "cancelled"}));
  EXPECT_TRUE(scroll_.dragging());
  up(500, 280);
  EXPECT_EQ(content_.log.size(), 3u);
}

TEST_F(ScrollViewTest, ContentKeepsATouchWhenCancellingIsOff) {
  scroll_.set_can_cancel_content_touches(false);
  down(500, 300);
  wait(200);
  move(500, 200);
  up(500, 200);
  EXPECT_EQ(content_.log, (Calls{"began", "moved", "ended"}));
  EXPECT_EQ(offset_y(), 0);
  EXPECT_TRUE(delegate_.calls.empty());
}

TEST_F(ScrollViewTest, MovesAcrossTheOnlyScrollingAxisStayWithTheContent) {
  down(500, 300);
  move(560, 302);  // held back with the began
  up(560, 302);
  EXPECT_EQ(content_.log, (Calls{"began", "ended"}));
  EXPECT_EQ(offset_y(), 0);
}

TEST_F(ScrollViewTest, FlickDeceleratesOnTheClockToAWholePoint) {
  // 20 points per 10 ms: the content leaves at 2 points per millisecond from offset 80.
  drag_up(400, 80, 20, true);
  EXPECT_EQ(offset_y(), 80);
  EXPECT_TRUE(scroll_.decelerating());
  double rate = ScrollView::kDecelerationRateNormal;
  double t_end = std::log(ScrollView::kMinVelocity / 2.0) / std::log(rate);
  double rest = 80 + 2.0 * (std::pow(rate, t_end) - 1) / std::log(rate);
  EXPECT_EQ(std::round(rest), 1069);

  wait(1000);  // halfway it is still moving
  EXPECT_GT(offset_y(), 80);
  EXPECT_LT(offset_y(), 1069);
  wait(static_cast<uint64_t>(t_end));
  EXPECT_EQ(offset_y(), 1069);
  EXPECT_FALSE(scroll_.decelerating());
  EXPECT_EQ(delegate_.calls,
            (Calls{"begin-drag", "end-drag decelerate", "begin-decelerate", "end-decelerate"}));
}

TEST_F(ScrollViewTest, BouncesBackToTheEdgesExactly) {
  // Pulled 100 points past the top (the finger moves 200) and released at rest.
  drag_up(300, -200, 50, false);
  EXPECT_EQ(offset_y(), -100);
  EXPECT_TRUE(scroll_.decelerating());
  wait(2000);
  EXPECT_EQ(offset_y(), 0);
  EXPECT_EQ(delegate_.calls,
            (Calls{"begin-drag", "end-drag decelerate", "begin-decelerate", "end-decelerate"}));

  // A flick towards the end overshoots the last position and springs back to it.
  delegate_ = ScrollRecordingDelegate();
  scroll_.set_content_offset(Point{0, 9300}, false);
  drag_up(400, 60, 20, true);
  wait(5000);
  EXPECT_EQ(offset_y(), 9400);
  EXPECT_GT(delegate_.max_y, 9400);
  EXPECT_EQ(delegate_.calls.back(), "end-decelerate");
}

TEST_F(ScrollViewTest, WithoutBouncesTheContentStopsAtTheEdge) {
  scroll_.set_bounces(false);
  drag_up(300, -200, 50, false);
  EXPECT_EQ(offset_y(), 0);
  scroll_.set_content_offset(Point{0, 9300}, false);
  drag_up(400, 60, 20, true);
  wait(5000);
  EXPECT_EQ(offset_y(), 9400);
  EXPECT_EQ(delegate_.max_y, 9400);
}

TEST_F(ScrollViewTest, ATouchCatchesAMovingViewAndNeverReachesTheContent) {
  drag_up(400, 80, 20, true);
  wait(300);
  float caught_at = offset_y();
  down(500, 300);
  EXPECT_FALSE(scroll_.decelerating());
  EXPECT_TRUE(scroll_.dragging());
  wait(500);
  EXPECT_EQ(offset_y(), caught_at);
  up(500, 300);
  EXPECT_TRUE(content_.log.empty());
  EXPECT_EQ(delegate_.calls, (Calls{"begin-drag", "end-drag decelerate", "begin-decelerate",
                                    "begin-drag", "end-drag"}));
}

TEST_F(ScrollViewTest, PagingSnapsToTheNearestPageOrFlicksToTheNext) {
  scroll_.set_paging_enabled(true);
  drag_up(400, 200, 50, false);  // a third of a page, released at rest: back to page 0
  wait(2000);
  EXPECT_EQ(offset_y(), 0);
  drag_up(400, 200, 50, true);  // the same distance flicked: page 1
  wait(2000);
  EXPECT_EQ(offset_y(), 600);
  EXPECT_EQ(delegate_.calls.back(), "end-decelerate");
}

TEST_F(ScrollViewTest, AnimatedOffsetEasesThereAndScrollToTopReportsIt) {
  scroll_.set_content_offset(Point{0, 1000}, true);
  wait(150);
  EXPECT_GT(offset_y(), 0);
  EXPECT_LT(offset_y(), 1000);
  wait(ScrollView::kScrollAnimationMs);
  EXPECT_EQ(offset_y(), 1000);
  scroll_.scroll_to_top();
  wait(ScrollView::kScrollAnimationMs + ScrollView::kFrameMs);
  EXPECT_EQ(offset_y(), 0);
  EXPECT_EQ(delegate_.calls, (Calls{"end-animation", "top"}));
}

TEST_F(ScrollViewTest, TheIndicatorShowsWhereTheVisiblePartLiesWhileTheContentMoves) {
  content_.set_background_color(0xFFFFFFFFu);
  EXPECT_EQ(scroll_.vertical_indicator(), nullptr);
  down(500, 400);
  move(500, 389);
  move(500, 289);
  ASSERT_EQ(offset_y(), 100);
  const View *bar = scroll_.vertical_indicator();
  ASSERT_NE(bar, nullptr);
  EXPECT_FALSE(bar->hidden());
  EXPECT_FALSE(bar->user_interaction_enabled());
  // 600 / 10000 of the view's height, a 100 / 9400 share of the way down the view.
  EXPECT_EQ(bar->frame().x, 1024 - ScrollView::kIndicatorWidth - ScrollView::kIndicatorInset);
  EXPECT_FLOAT_EQ(bar->frame().height, 36);
  EXPECT_NEAR(bar->frame().y, 100 + 100.0 / 9400 * (600 - 36), 0.01);
  EXPECT_EQ(scroll_.horizontal_indicator(), nullptr);  // the content is no wider than the view
  Image frame(1024, 768);
  window_.render(frame, 1);
  uint32_t under_bar = frame.at(1020, 100 + 20);
  EXPECT_NEAR(static_cast<int>(under_bar & 0xFF), 127, 2);  // half-dark over white
  EXPECT_EQ(frame.at(1000, 120), 0xFFFFFFFFu);
  // Touches on the bar reach the content below it.
  EXPECT_EQ(window_.hit_test(Point{1020, 120}), &content_);
  wait(200);
  up(500, 289);
  EXPECT_TRUE(bar->hidden());
}

TEST_F(ScrollViewTest, ContentFollowsTheOffsetInHitTestingAndDrawing) {
  TouchLog row(Rect{0, 1000, 1024, 100});
  row.set_background_color(0xFF00FF00u);
  scroll_.add_subview(&row);
  scroll_.set_content_offset(Point{0, 950}, false);
  // The row shows from y = 100 + 50 on screen.
  down(10, 160);
  up(10, 160);
  EXPECT_EQ(row.log, (Calls{"began", "ended"}));
  Image frame(1024, 768);
  window_.render(frame, 1);
  EXPECT_EQ(frame.at(10, 149), 0xFF000000u);
  EXPECT_EQ(frame.at(10, 150), 0xFF00FF00u);
  EXPECT_EQ(frame.at(10, 249), 0xFF00FF00u);
}

}  // namespace
}  // namespace platform
