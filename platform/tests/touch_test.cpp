// Hit testing, touches staying with their view, tap counts from the touches' timing, swipe
// recognizers, and compositing a view's straight-alpha pixels.
#include "platform/touch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/backend.h"
#include "platform/gesture.h"
#include "platform/view.h"

namespace platform {
namespace {

// Records every touch call as "name:phase:tap count:x,y" (location in the view).
class TouchView : public View {
 public:
  TouchView(const char *name, const Rect &frame, std::vector<std::string> *log)
      : View(frame), name_(name), log_(log) {}
  void touches_began(const TouchSet &t, const TouchEvent &) override { note("began", t); }
  void touches_moved(const TouchSet &t, const TouchEvent &) override { note("moved", t); }
  void touches_ended(const TouchSet &t, const TouchEvent &) override { note("ended", t); }
  void touches_cancelled(const TouchSet &t, const TouchEvent &) override { note("cancelled", t); }

 private:
  void note(const char *what, const TouchSet &t) {
    Point p = t.front()->location_in(this);
    log_->push_back(std::string(name_) + ":" + what + ":" + std::to_string(t.front()->tap_count()) +
                    ":" + std::to_string(int(p.x)) + "," + std::to_string(int(p.y)));
  }
  const char *name_;
  std::vector<std::string> *log_;
};

class TouchTest : public ::testing::Test {
 protected:
  TouchTest()
      : window_(Rect{0, 0, 1024, 768}),
        outer_("outer", Rect{100, 100, 400, 300}, &log_),
        inner_("inner", Rect{50, 50, 100, 100}, &log_),
        over_("over", Rect{0, 0, 1024, 768}, &log_) {
    window_.add_subview(&outer_);
    outer_.add_subview(&inner_);
  }
  void send(EventType type, float x, float y, int64_t finger = 0) {
    PlatformEvent e;
    e.type = type;
    e.x = x;
    e.y = y;
    e.touch_id = finger;
    window_.handle_touch(e, now_);
  }

  uint64_t now_ = 1000;
  std::vector<std::string> log_;
  Window window_;
  TouchView outer_, inner_, over_;
};

TEST_F(TouchTest, HitTestFindsTheDeepestVisibleViewThatTakesInput) {
  EXPECT_EQ(window_.hit_test(Point{160, 160}), &inner_);
  EXPECT_EQ(window_.hit_test(Point{110, 110}), &outer_);
  EXPECT_EQ(window_.hit_test(Point{10, 10}), &window_);
  inner_.set_user_interaction_enabled(false);
  EXPECT_EQ(window_.hit_test(Point{160, 160}), &outer_);
  outer_.set_hidden(true);
  EXPECT_EQ(window_.hit_test(Point{160, 160}), &window_);
  outer_.set_hidden(false);
  inner_.set_user_interaction_enabled(true);
  // A subview outside its superview's bounds is not hit there.
  View stray(Rect{500, 0, 50, 50});
  outer_.add_subview(&stray);
  EXPECT_EQ(window_.hit_test(Point{610, 110}), &window_);
  // A scrolled superview (bounds origin moved) moves what lies under a point.
  outer_.set_bounds(Rect{50, 50, 400, 300});
  EXPECT_EQ(window_.hit_test(Point{110, 110}), &inner_);
  EXPECT_EQ(inner_.convert_from_window(Point{110, 110}).x, 10);
  window_.add_subview(&over_);  // the front-most view wins
  EXPECT_EQ(window_.hit_test(Point{110, 110}), &over_);
}

TEST_F(TouchTest, TouchStaysWithTheViewItBeganOn) {
  send(EventType::kTouchBegan, 160, 170);
  send(EventType::kTouchMoved, 600, 500);
  send(EventType::kTouchEnded, 620, 510);
  EXPECT_EQ(log_, (std::vector<std::string>{"inner:began:1:10,20", "inner:moved:1:450,350",
                                            "inner:ended:1:470,360"}));
  EXPECT_EQ(window_.touch_router().active_touches(), 0u);
}

TEST_F(TouchTest, TapCountComesFromTheTapTiming) {
  struct Step {
    uint64_t at;
    float x;
    int32_t taps;
  };
  // Second tap within 0.4 s of the first one's start and nearby: 2, then 3. A later one, or one
  // far away, starts again at 1.
  const Step steps[] = {{0, 160, 1}, {150, 162, 2}, {300, 161, 3}, {1000, 160, 1}, {1100, 300, 1}};
  for (const Step &s : steps) {
    log_.clear();
    now_ = 5000 + s.at;
    send(EventType::kTouchBegan, s.x, 170);
    send(EventType::kTouchEnded, s.x, 170);
    ASSERT_FALSE(log_.empty());
    EXPECT_EQ(log_.front().substr(0, 14),
              (s.x < 250 ? "inner:began:" : "outer:began:") + std::to_string(s.taps) + ":")
        << "at " << s.at;
  }
  // A touch that moved away is no tap for the next one.
  now_ = 9000;
  send(EventType::kTouchBegan, 160, 170);
  send(EventType::kTouchMoved, 260, 170);
  send(EventType::kTouchEnded, 260, 170);
  log_.clear();
  now_ = 9100;
  send(EventType::kTouchBegan, 160, 170);
  EXPECT_EQ(log_.front(), "inner:began:1:10,20");
}

TEST_F(TouchTest, SwipeRecognizerTakesItsTouchesFromTheView) {
  std::vector<SwipeDirection> seen;
  auto recognizer =
      std::make_unique<SwipeGestureRecognizer>(SwipeDirection::kLeft, 2, [&](GestureRecognizer &r) {
        seen.push_back(static_cast<SwipeGestureRecognizer &>(r).direction());
      });
  outer_.add_gesture_recognizer(std::move(recognizer));
  send(EventType::kTouchBegan, 300, 200, 1);
  send(EventType::kTouchBegan, 340, 200, 2);
  send(EventType::kTouchMoved, 240, 205, 1);
  send(EventType::kTouchMoved, 280, 205, 2);  // mean move 60 points left
  send(EventType::kTouchMoved, 200, 205, 1);
  send(EventType::kTouchEnded, 200, 205, 1);
  send(EventType::kTouchEnded, 280, 205, 2);
  EXPECT_EQ(seen, (std::vector<SwipeDirection>{SwipeDirection::kLeft}));
  EXPECT_EQ(log_, (std::vector<std::string>{"outer:began:1:200,100", "outer:began:1:240,100",
                                            "outer:moved:1:140,105", "outer:cancelled:1:140,105",
                                            "outer:cancelled:1:180,105"}));

  // One finger, or a slow pair, is no swipe.
  seen.clear();
  send(EventType::kTouchBegan, 300, 200, 1);
  send(EventType::kTouchMoved, 200, 200, 1);
  send(EventType::kTouchEnded, 200, 200, 1);
  send(EventType::kTouchBegan, 300, 200, 1);
  send(EventType::kTouchBegan, 340, 200, 2);
  now_ += 700;
  send(EventType::kTouchMoved, 200, 200, 1);
  send(EventType::kTouchMoved, 240, 200, 2);
  send(EventType::kTouchEnded, 200, 200, 1);
  send(EventType::kTouchEnded, 240, 200, 2);
  EXPECT_TRUE(seen.empty());
}

TEST(DrawContext, BlendPixelsIsStraightAlphaSourceOver) {
  Image target(4, 1, 0xFF0000FFu);  // opaque blue
  DrawContext context(target, 1);
  context.set_clip(0, 0, 4, 1);
  const uint32_t pixels[] = {0xFFFF0000u, 0x80FF0000u, 0x00FF0000u, 0x40FFFFFFu};
  context.blend_pixels(Rect{0, 0, 4, 1}, pixels, 4, 1, 4);
  EXPECT_EQ(target.at(0, 0), 0xFFFF0000u);  // opaque: replaced
  EXPECT_EQ(target.at(1, 0), 0xFF80007Fu);  // half red over blue
  EXPECT_EQ(target.at(2, 0), 0xFF0000FFu);  // transparent: unchanged
  EXPECT_EQ(target.at(3, 0), 0xFF4040FFu);
  // Over a transparent pixel the colour keeps its own value.
  Image clear(1, 1, 0);
  DrawContext c2(clear, 1);
  c2.set_clip(0, 0, 1, 1);
  c2.blend_pixels(Rect{0, 0, 1, 1}, &pixels[1], 1, 1, 1);
  EXPECT_EQ(clear.at(0, 0), 0x80FF0000u);
}

}  // namespace
}  // namespace platform
