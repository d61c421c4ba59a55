// Widget transitions on screen: a widget shown green turns red and is animated; snapshots at
// chosen times on the virtual clock are compared, point by point, with where each picture must
// be at that progress (the green previous picture, the red new look, or the blue window
// beneath).
#include "platform/transition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "framework_fixture.h"
#include "platform/view.h"
#include "widget/linux/widget_view_bridge.h"

namespace qvtest {
namespace {

constexpr uint32_t kBeneath = 0xFF2040A0u;  // the window
constexpr uint32_t kOld = 0xFF00C000u;
constexpr uint32_t kNew = 0xFFE00000u;
constexpr int32_t kLeft = 100, kTop = 100, kSize = 200;  // the widget's rect in the window
// Where the widget's area lies on screen (the window may not sit at the screen's top).
int32_t kX = kLeft, kY = kTop;
int32_t screen_scale = 1;

// The pixel at a point of the screen (opaque).
uint32_t colour_at(const platform::Image &shot, int32_t x, int32_t y) {
  return shot.at(x * screen_scale, y * screen_scale) | 0xFF000000u;
}
// Short, so that few frames are composited. The screen is redrawn every 16 ms from the start, so
// the times checked (3/10, 1/2 and 1/10 of it) fall on frames.
constexpr uint64_t kDurationMs = 160;
constexpr double kSeconds = kDurationMs / 1000.0;

int32_t transition_fill(widget *w, canvas *c, const rect *dirty) {
  auto colour = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(get_widget_data(w)));
  return fill_canvas(c, colour, dirty);
}

void set_colour(widget *w, uint32_t colour) {
  set_widget_data(w, reinterpret_cast<void *>(static_cast<uintptr_t>(colour)));
  invalidate_widget(w, nullptr);
}

platform::View *view_of(widget *w) {
  return static_cast<platform::View *>(w->view);
}

// What each transition must show at a point of the widget's area (fx, fy in 0..1).
enum class Model { kMoveIn, kPush, kReveal, kFlip, kCurlUp, kCurlDown };
enum class Side { kLeft, kRight, kTop, kBottom, kNone };
enum class Near { kNone, kLeft, kRight };  // a flip's edge toward the viewer in its first half

struct Case {
  int32_t table;  // 1: set_widget_animation, 2: set_widget_animation_to_view
  int32_t kind;
  int32_t back;
  const char *name;
  Model model;
  Side side;
  platform::TimingCurve curve;
  Near near;
};

// Which picture shows at (fx, fy) at progress p; *margin is the distance in pixels to the
// nearest place where that changes (points too close to it are not checked).
uint32_t expected_at(const Case &c, double p, double fx, double fy, double *margin) {
  uint32_t fresh = c.back != 0 ? kBeneath : kNew;
  switch (c.model) {
    case Model::kMoveIn:
    case Model::kPush:
    case Model::kReveal: {
      // The part within p of the starting side shows the new look.
      double q = c.side == Side::kLeft    ? fx
                 : c.side == Side::kRight ? 1 - fx
                 : c.side == Side::kTop   ? fy
                                          : 1 - fy;
      *margin = std::fabs(q - p) * kSize;
      if (q < p) return fresh;
      return c.model == Model::kMoveIn ? kBeneath : kOld;
    }
    case Model::kFlip: {
      double half = std::fabs(std::cos(M_PI * p)) / 2;
      *margin = std::fabs(std::fabs(fx - 0.5) - half) * kSize;
      if (std::fabs(fx - 0.5) >= half) return kBeneath;
      return p < 0.5 ? kOld : fresh;
    }
    case Model::kCurlUp:
      *margin = std::fabs(fy - (1 - p)) * kSize;
      return fy < 1 - p ? kOld : fresh;
    case Model::kCurlDown:
      *margin = std::fabs(fy - p) * kSize;
      return fy < p ? fresh : kOld;
  }
  return 0;
}

void expect_frame(const Case &c, const platform::Image &shot, double p, const char *when) {
  int32_t wrong = 0;
  std::string first;
  for (int32_t i = 0; i < 10; ++i) {
    for (int32_t j = 0; j < 10; ++j) {
      double fx = 0.05 + 0.1 * i;
      double fy = c.model == Model::kFlip ? 0.15 + 0.075 * j : 0.05 + 0.1 * j;
      double margin = 0;
      uint32_t want = expected_at(c, p, fx, fy, &margin);
      if (margin < 5) continue;
      int32_t x = kX + static_cast<int32_t>(fx * kSize), y = kY + static_cast<int32_t>(fy * kSize);
      uint32_t got = colour_at(shot, x, y);
      if (got != want && wrong++ == 0) {
        char text[96];
        std::snprintf(text, sizeof(text), "(%d, %d): %08X, expected %08X", x, y, got, want);
        first = text;
      }
    }
  }
  EXPECT_EQ(wrong, 0) << when << " p=" << p << ", first at " << first;
}

// The height of the green run in one screen column, in pixels.
int32_t old_height(const platform::Image &shot, int32_t x) {
  int32_t n = 0;
  for (int32_t y = kY * screen_scale; y < (kY + kSize) * screen_scale; ++y)
    n += (shot.at(x * screen_scale, y) | 0xFF000000u) == kOld ? 1 : 0;
  return n;
}

using platform::TimingCurve;

std::string case_name(const ::testing::TestParamInfo<Case> &info) {
  return "Table" + std::to_string(info.param.table) + "Kind" + std::to_string(info.param.kind) +
         (info.param.back != 0 ? "Back" : "");
}

class TransitionTest : public FrameworkTest, public ::testing::WithParamInterface<Case> {
 protected:
  explicit TransitionTest(int32_t scale = 1) : FrameworkTest(scale) {}

  // The window (blue) with a widget shown green, on screen.
  void SetUp() override {
    FrameworkTest::SetUp();
    rect wr{0, 0, 400, 400};
    win_ = create_window(1, &wr, 1, 0);
    ASSERT_NE(win_, nullptr);
    set_widget_data(&win_->base, reinterpret_cast<void *>(static_cast<uintptr_t>(kBeneath)));
    set_window_render_handler(win_, transition_fill);
    rect r{kLeft, kTop, kLeft + kSize, kTop + kSize};
    widget_ = create_widget(2, &win_->base, &r, 1, 0, WIDGET_TYPE_PLAIN);
    set_widget_render_handler(widget_, transition_fill);
    set_colour(widget_, kOld);
    idle();
    platform::Point at = view_of(widget_)->convert_to_window(platform::Point{0, 0});
    kX = static_cast<int32_t>(at.x), kY = static_cast<int32_t>(at.y);
    screen_scale = scale();
    ASSERT_EQ(colour_at(snapshot(), kX + 10, kY + 10), kOld);
    timers_before_ = app_->run_loop().timer_count();
  }

  // Turns the widget red, animates it and checks the frames at the start, at 3/10 and half of the
  // duration and after the end.
  void run_case(const Case &c);

  window *win_ = nullptr;
  widget *widget_ = nullptr;
  size_t timers_before_ = 0;
};

void TransitionTest::run_case(const Case &c) {
  set_colour(widget_, kNew);
  if (c.table == 1) {
    set_widget_animation(widget_, c.kind, kSeconds, c.back);
  } else {
    set_widget_animation_to_view(&win_->base, widget_, c.kind, kSeconds);
  }
  const platform::Transition *transition = platform::view_transition(view_of(widget_));
  ASSERT_NE(transition, nullptr);
  EXPECT_EQ(transition->name, c.name);
  EXPECT_EQ(platform::running_transitions(), 1u);

  expect_frame(c, snapshot(), 0, "at the start");
  run_for(kDurationMs * 3 / 10);
  platform::Image early = snapshot();
  double p = platform::timing_curve(c.curve, 0.3);
  expect_frame(c, early, p, "at 3/10");
  if (c.near != Near::kNone) {
    // Columns 3 pixels inside the band's edges: the edge turned away from the viewer is shorter.
    double half = std::fabs(std::cos(M_PI * p)) * kSize / 2;
    int32_t left = old_height(early, static_cast<int32_t>(kX + kSize / 2 - half + 3));
    int32_t right = old_height(early, static_cast<int32_t>(kX + kSize / 2 + half - 3));
    if (c.near == Near::kRight) {
      EXPECT_GT(right, left + 10);
    } else {
      EXPECT_GT(left, right + 10);
    }
  }
  run_for(kDurationMs * 2 / 10);
  expect_frame(c, snapshot(), platform::timing_curve(c.curve, 0.5), "half way");
  EXPECT_EQ(app_->run_loop().timer_count(), timers_before_ + 1);  // the redraw timer

  run_for(kDurationMs / 2 + 20);
  expect_frame(c, snapshot(), 1, "after the end");
  EXPECT_EQ(platform::running_transitions(), 0u);
  EXPECT_EQ(app_->run_loop().timer_count(), timers_before_);
  EXPECT_EQ(view_of(widget_)->transparent(), c.back != 0);
  // Only kind 9 of the widget's own transitions stays on the view after its end.
  EXPECT_EQ(platform::view_transition(view_of(widget_)) != nullptr, c.table == 1 && c.kind == 9);
}

TEST_P(TransitionTest, DrawsEachKindFromStartToEnd) {
  run_case(GetParam());
}

constexpr Side L = Side::kLeft, R = Side::kRight, T = Side::kTop, B = Side::kBottom,
               N = Side::kNone;
constexpr TimingCurve kInOut = TimingCurve::kEaseInEaseOut, kIn = TimingCurve::kEaseIn,
                      kOut = TimingCurve::kEaseOut;

INSTANTIATE_TEST_SUITE_P(
    Kinds, TransitionTest,
    ::testing::Values(
        Case{1, 1, 0, "exchange", Model::kFlip, N, kInOut, Near::kRight},
        Case{1, 2, 0, "exchange", Model::kFlip, N, kInOut, Near::kLeft},
        Case{1, 3, 0, "unCurl", Model::kCurlUp, N, kInOut, Near::kNone},
        Case{1, 4, 0, "Curl", Model::kCurlDown, N, kInOut, Near::kNone},
        Case{1, 5, 0, "push_from_top_to_bottom", Model::kMoveIn, B, kIn, Near::kNone},
        Case{1, 5, 1, "push_from_top_to_bottom", Model::kReveal, B, kIn, Near::kNone},
        Case{1, 6, 0, "pop_from_bottom_to_top", Model::kMoveIn, T, kOut, Near::kNone},
        Case{1, 6, 1, "pop_from_bottom_to_top", Model::kReveal, T, kOut, Near::kNone},
        Case{1, 7, 0, "push_from_left_to_right", Model::kMoveIn, L, kOut, Near::kNone},
        Case{1, 8, 0, "push_from_right_to_left", Model::kMoveIn, R, kOut, Near::kNone},
        Case{1, 8, 1, "push_from_right_to_left", Model::kReveal, R, kOut, Near::kNone},
        Case{1, 9, 0, "", Model::kReveal, L, kInOut, Near::kNone},
        // The screen is landscape: "exchangeright" flips from the right.
        Case{2, 1, 0, "exchangeright", Model::kFlip, N, kInOut, Near::kRight},
        Case{2, 2, 0, "exchangeleft", Model::kFlip, N, kInOut, Near::kRight},
        Case{2, 3, 0, "culdown", Model::kCurlUp, N, kInOut, Near::kNone},
        Case{2, 4, 0, "culup", Model::kCurlDown, N, kInOut, Near::kNone},
        Case{2, 5, 0, "down", Model::kMoveIn, L, kOut, Near::kNone},
        Case{2, 6, 0, "up", Model::kPush, R, kOut, Near::kNone},
        Case{2, 7, 0, "push_from_right", Model::kMoveIn, B, kOut, Near::kNone},
        Case{2, 8, 0, "push_from_left", Model::kMoveIn, T, kOut, Near::kNone}),
    [](const ::testing::TestParamInfo<Case> &info) {
      return "Table" + std::to_string(info.param.table) + "Kind" + std::to_string(info.param.kind) +
             (info.param.back != 0 ? "Back" : "");
    });

// On a double-density screen every picture has twice the pixels each way.
class TransitionScale2Test : public TransitionTest {
 protected:
  TransitionScale2Test() : TransitionTest(2) {}
};

TEST_P(TransitionScale2Test, DrawsEachKindFromStartToEnd) {
  run_case(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, TransitionScale2Test,
    ::testing::Values(Case{1, 2, 0, "exchange", Model::kFlip, N, kInOut, Near::kLeft},
                      Case{1, 4, 0, "Curl", Model::kCurlDown, N, kInOut, Near::kNone},
                      Case{1, 6, 1, "pop_from_bottom_to_top", Model::kReveal, T, kOut, Near::kNone},
                      Case{2, 6, 0, "up", Model::kPush, R, kOut, Near::kNone}),
    case_name);

class TransitionEdgeTest : public TransitionTest {};

TEST_F(TransitionEdgeTest, NothingRunsWithoutADurationAKnownKindOrAWidgetView) {
  set_colour(widget_, kNew);
  set_widget_animation(widget_, 8, 0, 0);
  set_widget_animation(widget_, 8, -1, 1);
  set_widget_animation(widget_, 10, kSeconds, 0);
  set_widget_animation(widget_, 0, kSeconds, 0);
  set_widget_animation_to_view(&win_->base, widget_, 5, 0);
  set_widget_animation_to_view(&win_->base, widget_, 9, kSeconds);
  // A view that mirrors no widget, and no view at all.
  platform::View plain(platform::Rect{0, 0, 50, 50});
  animation_to_postion(&plain, 8, kSeconds, 0);
  animation_to_widget(&plain, widget_->view, 5, kSeconds);
  animation_to_postion(nullptr, 8, kSeconds, 0);
  animation_to_widget(nullptr, nullptr, 5, kSeconds);

  EXPECT_EQ(platform::view_transition(&plain), nullptr);
  EXPECT_EQ(platform::view_transition(view_of(widget_)), nullptr);
  EXPECT_EQ(platform::running_transitions(), 0u);
  EXPECT_EQ(app_->run_loop().timer_count(), timers_before_);
  EXPECT_FALSE(view_of(widget_)->transparent());
  EXPECT_EQ(snapshot().at(kX + 100, kY + 100) | 0xFF000000u, kNew);
}

TEST_F(TransitionEdgeTest, ADestroyedWidgetTakesItsTransitionAndTheTimerWithIt) {
  set_widget_animation(widget_, 7, kSeconds, 0);
  ASSERT_EQ(platform::running_transitions(), 1u);
  run_for(kDurationMs / 2);
  snapshot();
  destroy_widget(widget_);
  idle();
  EXPECT_EQ(platform::running_transitions(), 0u);
  EXPECT_EQ(app_->run_loop().timer_count(), timers_before_);
  run_for(kDurationMs);
  EXPECT_EQ(snapshot().at(kX + 100, kY + 100) | 0xFF000000u, kBeneath);
}

TEST_F(TransitionEdgeTest, ALeavingViewComesBackWithAForwardTransition) {
  set_widget_animation(widget_, 8, kSeconds, 1);
  run_for(kDurationMs + 20);
  ASSERT_TRUE(view_of(widget_)->transparent());
  EXPECT_EQ(snapshot().at(kX + 100, kY + 100) | 0xFF000000u, kBeneath);
  set_widget_animation(widget_, 7, kSeconds, 0);
  EXPECT_FALSE(view_of(widget_)->transparent());
  run_for(kDurationMs + 20);
  EXPECT_EQ(snapshot().at(kX + 100, kY + 100) | 0xFF000000u, kOld);
}

// The root view: "up" pushes the whole screen's previous picture out to the left while the new
// one comes in from the right.
TEST_F(TransitionEdgeTest, WithoutAnotherWidgetTheRootViewIsAnimated) {
  set_colour(widget_, kNew);
  set_widget_animation_to_view(widget_, nullptr, 6, kSeconds);
  EXPECT_EQ(platform::view_transition(view_of(widget_)), nullptr);
  EXPECT_EQ(platform::running_transitions(), 1u);
  platform::Image before = snapshot();  // the previous picture is the screen as it was shown
  run_for(kDurationMs / 10);
  platform::Image shot = snapshot();
  double p = platform::timing_curve(TimingCurve::kEaseOut, 0.1);
  auto gone = static_cast<int32_t>(std::lround(p * 1024));
  int32_t y = kY + 100;
  // The old green widget moved left by gone; the new look starts at 1024 - gone.
  EXPECT_EQ(shot.at(kX + kSize - gone - 10, y) | 0xFF000000u, kOld);
  EXPECT_EQ(shot.at(1024 - gone - 10, y), before.at(1014, y));
  EXPECT_EQ(shot.at(1024 - gone + kX + 10, y) | 0xFF000000u, kNew);
  EXPECT_EQ(shot.at(1024 - gone + 10, y) | 0xFF000000u, kBeneath);
  run_for(kDurationMs);
  EXPECT_EQ(snapshot().at(kX + 10, y) | 0xFF000000u, kNew);
  EXPECT_EQ(platform::running_transitions(), 0u);
}

}  // namespace
}  // namespace qvtest
