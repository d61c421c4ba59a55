/*
 * Turns finger movement into changes of the bounds' origin and, after release, plays out the
 * remaining motion. ScrollPanRecognizer decides when a touch becomes a drag and calls touch_down,
 * begin_drag, drag_to and end_drag in that order. end_drag plans one AxisMotion per axis from the
 * release velocity, while animate_to fills both for an eased move. start_motion then steps the two
 * axes until both rest, and finish_motion tells the delegate which kind of motion ended.
 */
#include "platform/scroll_view.h"

#include <algorithm>
#include <cmath>

#include "platform/gesture.h"

namespace platform {

// The scroll view's own gesture: holds new touches back from the content, starts a drag once the
// finger passed the threshold (or at once when it caught a moving view), and drives the drag.
class ScrollPanRecognizer : public GestureRecognizer {
 public:
  explicit ScrollPanRecognizer(ScrollView &view) : GestureRecognizer(Action()), view_(view) {
    set_delays_touches_began(true);
  }
  // The pending timer's task captures this, so it must not outlive the recognizer.
  ~ScrollPanRecognizer() override { cancel_delay(); }

 protected:
  void on_began(Touch &touch) override {
    if (has_tracked_) return;  // later fingers ride along
    has_tracked_ = true;
    tracked_id_ = touch.id();
    Point at = touch.window_location();
    // Must come before any threshold test: it sets the anchor the test measures from.
    if (view_.touch_down(at, touch.timestamp_ms())) {
      recognize();
      view_.begin_drag(at, touch.timestamp_ms());
      return;
    }
    released_ = !delays_touches_began();
    if (released_) return;
    RunLoop *loop = RunLoop::current();
    // With no timer to end the delay, the content would never get the touch, so it goes out at
    // once.
    if (loop == nullptr) {
      released_ = true;
      release_delayed_touches();
      return;
    }
    delay_loop_ = loop;
    delay_timer_ = loop->perform_after(ScrollView::kContentTouchDelayMs, [this] {
      delay_timer_ = 0;
      released_ = true;
      release_delayed_touches();
    });
  }

  void on_moved(Touch &touch) override {
    if (!is_tracked(touch)) return;
    Point at = touch.window_location();
    if (!view_.passes_threshold(at)) return;
    if (released_ && !view_.can_cancel_content_touches()) {
      // The content has the touch and may keep it.
      set_failed();
      return;
    }
    // Otherwise the timer could still hand the touch to the content in mid-drag.
    cancel_delay();
    recognize();
    view_.begin_drag(at, touch.timestamp_ms());
  }

  void on_ended(Touch &touch) override {
    if (!is_tracked(touch)) return;
    cancel_delay();
  }

  void on_tracked_moved(Touch &touch) override {
    if (is_tracked(touch)) view_.drag_to(touch.window_location(), touch.timestamp_ms());
  }

  void on_tracked_ended(Touch &touch) override {
    if (!is_tracked(touch)) return;
    // The lift point counts as the last sample of the velocity that end_drag works out.
    view_.drag_to(touch.window_location(), touch.timestamp_ms());
    has_tracked_ = false;
    view_.end_drag(touch.timestamp_ms());
  }

  void on_reset() override {
    cancel_delay();
    // end_drag did not run for this touch, so the view's flags are cleared here, with no
    // deceleration.
    if (has_tracked_) view_.touch_up();
    has_tracked_ = false;
    released_ = false;
  }

 private:
  bool is_tracked(const Touch &touch) const { return has_tracked_ && touch.id() == tracked_id_; }
  void cancel_delay() {
    if (delay_timer_ != 0 && delay_loop_ != nullptr) delay_loop_->cancel_timer(delay_timer_);
    delay_timer_ = 0;
  }

  ScrollView &view_;
  bool has_tracked_ = false;
  int64_t tracked_id_ = 0;
  bool released_ = false;  // the content has heard of the tracked touch
  TimerId delay_timer_ = 0;
  RunLoop *delay_loop_ = nullptr;
};

namespace {

float clampf(float v, float lo, float hi) {
  return std::max(lo, std::min(v, hi));
}

}  // namespace

ScrollView::ScrollView(const Rect &frame) : View(frame) {
  auto pan = std::make_unique<ScrollPanRecognizer>(*this);
  pan_ = pan.get();
  add_gesture_recognizer(std::move(pan));
}

ScrollView::~ScrollView() {
  if (frame_timer_ != 0 && frame_loop_ != nullptr) frame_loop_->cancel_timer(frame_timer_);
  frame_timer_ = 0;
}

// step_axis divides by the logarithm of the rate, which is 0 at rate 1.
void ScrollView::set_deceleration_rate(float rate) {
  // A rate must lose speed and keep some: outside (0, 1) the motion would never end.
  deceleration_rate_ = clampf(rate, 0.5f, 0.9999f);
}

void ScrollView::set_delays_content_touches(bool on) {
  delays_content_touches_ = on;
  pan_->set_delays_touches_began(on);
}

Point ScrollView::max_content_offset() const {
  return Point{std::max(0.0f, content_size_.width - bounds().width),
               std::max(0.0f, content_size_.height - bounds().height)};
}

bool ScrollView::scrolls_horizontally() const {
  return scroll_enabled_ &&
         (content_size_.width > bounds().width || (bounces_ && always_bounce_horizontal_));
}

bool ScrollView::scrolls_vertically() const {
  return scroll_enabled_ &&
         (content_size_.height > bounds().height || (bounces_ && always_bounce_vertical_));
}

void ScrollView::touches_began(const TouchSet &touches, const TouchEvent &event) {
  (void)touches, (void)event;
}
void ScrollView::touches_moved(const TouchSet &touches, const TouchEvent &event) {
  (void)touches, (void)event;
}
void ScrollView::touches_ended(const TouchSet &touches, const TouchEvent &event) {
  (void)touches, (void)event;
}
void ScrollView::touches_cancelled(const TouchSet &touches, const TouchEvent &event) {
  (void)touches, (void)event;
}

// ---- Offset

void ScrollView::set_offset_and_notify(const Point &offset) {
  Rect b = bounds();
  // An offset that did not change is not reported, so frames that move nothing stay silent.
  if (b.x == offset.x && b.y == offset.y) return;
  b.x = offset.x;
  b.y = offset.y;
  set_bounds(b);
  if (delegate_ != nullptr) delegate_->scroll_view_did_scroll(*this);
}

void ScrollView::set_content_offset(const Point &offset, bool animated) {
  // A motion left running would overwrite the new offset on its next frame.
  stop_motion();
  if (animated) {
    animate_to(offset, MotionKind::kAnimation);
  } else {
    set_offset_and_notify(offset);
  }
}

void ScrollView::scroll_to_top() {
  if (delegate_ != nullptr && !delegate_->scroll_view_should_scroll_to_top(*this)) return;
  stop_motion();
  animate_to(Point{content_offset().x, 0}, MotionKind::kScrollToTop);
}

void ScrollView::animate_to(const Point &offset, MotionKind kind) {
  Point from = content_offset();
  axis_x_ = AxisMotion{};
  axis_y_ = AxisMotion{};
  axis_x_.mode = axis_y_.mode = AxisMotion::Mode::kEase;
  axis_x_.from = axis_x_.position = from.x;
  axis_x_.target = offset.x;
  axis_y_.from = axis_y_.position = from.y;
  axis_y_.target = offset.y;
  RunLoop *loop = RunLoop::current();
  start_motion(kind, loop != nullptr ? loop->now_ms() : 0);
}

// ---- Dragging

bool ScrollView::touch_down(const Point &window_location, uint64_t now_ms) {
  (void)now_ms;
  tracking_ = true;
  drag_anchor_location_ = window_location;
  if (motion_ == MotionKind::kNone) return false;
  // The finger catches the moving content where it is.
  stop_motion();
  return true;
}

// In a view that scrolls only vertically, a move of (30, 4) points starts nothing and one of (30,
// 11) does.
bool ScrollView::passes_threshold(const Point &window_location) const {
  float dx = std::fabs(window_location.x - drag_anchor_location_.x);
  float dy = std::fabs(window_location.y - drag_anchor_location_.y);
  return (scrolls_horizontally() && dx > kDragThreshold) ||
         (scrolls_vertically() && dy > kDragThreshold);
}

void ScrollView::begin_drag(const Point &window_location, uint64_t now_ms) {
  tracking_ = true;
  dragging_ = true;
  // Anchored anew at the current point, so the distance spent on the threshold does not make the
  // content jump.
  drag_anchor_location_ = window_location;
  // The finger moves the unbanded offset: a view caught past an edge continues from the
  // position whose banding gives where it is.
  Point at = content_offset();
  Point max = max_content_offset();
  // The inverse of rubber_band. Caught at -30, the raw offset is -60; a 10 point move up makes it
  // -50, shown as -25. Without this the same move would jump to -10.
  auto unband = [this](float v, float hi) {
    if (!bounces_) return v;
    if (v < 0) return v * 2;
    if (v > hi) return hi + (v - hi) * 2;
    return v;
  };
  drag_anchor_offset_ = Point{unband(at.x, max.x), unband(at.y, max.y)};
  samples_.clear();
  samples_.push_back(Sample{now_ms, window_location});
  if (delegate_ != nullptr) delegate_->scroll_view_will_begin_dragging(*this);
}

// With max 200, a raw 260 shows as 230 and -40 as -20; without bounces they become 200 and 0.
float ScrollView::rubber_band(float raw, float max) const {
  if (!bounces_) return clampf(raw, 0, max);
  if (raw < 0) return raw / 2;
  if (raw > max) return max + (raw - max) / 2;
  return raw;
}

void ScrollView::drag_to(const Point &window_location, uint64_t now_ms) {
  if (!dragging_) return;
  samples_.push_back(Sample{now_ms, window_location});
  while (samples_.size() > 2 && now_ms - samples_.front().ms > kVelocityWindowMs)
    samples_.pop_front();
  Point offset = content_offset();
  Point max = max_content_offset();
  if (scrolls_horizontally()) {
    // Worked out from the anchors, not the last offset, so banding applies once and errors do not
    // add up.
    offset.x =
        rubber_band(drag_anchor_offset_.x - (window_location.x - drag_anchor_location_.x), max.x);
  }
  if (scrolls_vertically()) {
    offset.y =
        rubber_band(drag_anchor_offset_.y - (window_location.y - drag_anchor_location_.y), max.y);
  }
  set_offset_and_notify(offset);
}

void ScrollView::touch_up() {
  tracking_ = false;
  dragging_ = false;
}

void ScrollView::end_drag(uint64_t now_ms) {
  if (!dragging_) {
    touch_up();
    return;
  }
  // Cleared before the delegate is called, so it sees the drag as over.
  tracking_ = false;
  dragging_ = false;
  // The finger's velocity over its last moves; a finger that rested before lifting has none.
  while (!samples_.empty() && now_ms - samples_.front().ms > kVelocityWindowMs)
    samples_.pop_front();
  Point velocity{0, 0};
  // Equal times would divide by 0. A finger that rested leaves only the lift sample and gets
  // velocity 0.
  if (samples_.size() >= 2 && samples_.back().ms > samples_.front().ms) {
    float dt = static_cast<float>(samples_.back().ms - samples_.front().ms);
    // The content moves against the finger.
    velocity.x = -(samples_.back().location.x - samples_.front().location.x) / dt;
    // A finger going from y 500 to 440 in 50 ms gives 1.2 points per ms, and the offset grows.
    velocity.y = -(samples_.back().location.y - samples_.front().location.y) / dt;
  }
  samples_.clear();

  Point at = content_offset();
  Point max = max_content_offset();
  auto plan = [&](AxisMotion &axis, float pos, float v, float hi, float page, bool scrolls) {
    axis = AxisMotion{};
    axis.position = axis.from = pos;
    if (!scrolls) return;
    axis.velocity = v;
    if (paging_enabled_ && page > 0) {
      // On 320 point pages, offset 400 is index 1.25 and settles on page 1, at 320. A flick
      // forward takes page 2, a flick back page 1.
      float index = pos / page;
      float target_index = std::round(index);
      if (v > kPageFlickVelocity) {
        target_index = std::floor(index) + 1;
      } else if (v < -kPageFlickVelocity) {
        target_index = std::ceil(index) - 1;
      }
      // The last page may be cut short: with a limit of 680, page 3 at 960 becomes 680.
      axis.target = clampf(target_index * page, 0, hi);
      if (axis.target != pos || std::fabs(v) > kMinVelocity) axis.mode = AxisMotion::Mode::kSpring;
      return;
    }
    if (pos < 0 || pos > hi) {
      axis.mode = AxisMotion::Mode::kSpring;
      axis.target = pos < 0 ? 0 : hi;
    } else if (std::fabs(v) > kMinVelocity) {
      axis.mode = AxisMotion::Mode::kDecelerate;
    }
  };
  plan(axis_x_, at.x, velocity.x, max.x, bounds().width, scrolls_horizontally());
  plan(axis_y_, at.y, velocity.y, max.y, bounds().height, scrolls_vertically());
  bool will_decelerate =
      axis_x_.mode != AxisMotion::Mode::kRest || axis_y_.mode != AxisMotion::Mode::kRest;
  if (delegate_ != nullptr) delegate_->scroll_view_did_end_dragging(*this, will_decelerate);
  if (!will_decelerate) return;
  if (delegate_ != nullptr) delegate_->scroll_view_will_begin_decelerating(*this);
  start_motion(MotionKind::kDeceleration, now_ms);
}

// ---- Motion

void ScrollView::start_motion(MotionKind kind, uint64_t now_ms) {
  motion_ = kind;
  axis_x_.start_ms = axis_y_.start_ms = static_cast<double>(now_ms);
  RunLoop *loop = RunLoop::current();
  if (loop != nullptr) {
    frame_loop_ = loop;
    frame_timer_ = loop->add_timer(kFrameMs, true, [this] { step_motion(frame_loop_->now_ms()); });
    return;
  }
  // No loop to pace it: the motion runs to its end now, frame by frame.
  for (uint64_t t = now_ms + kFrameMs; motion_ == kind; t += kFrameMs) step_motion(t);
}

void ScrollView::stop_motion() {
  if (frame_timer_ != 0 && frame_loop_ != nullptr) frame_loop_->cancel_timer(frame_timer_);
  frame_timer_ = 0;
  motion_ = MotionKind::kNone;
}

void ScrollView::step_motion(uint64_t now_ms) {
  if (motion_ == MotionKind::kNone) return;
  Point max = max_content_offset();
  // Both axes step on every frame; joining the calls with && would freeze y while x still moves.
  bool x_done = step_axis(axis_x_, max.x, now_ms);
  bool y_done = step_axis(axis_y_, max.y, now_ms);
  MotionKind kind = motion_;
  set_offset_and_notify(Point{axis_x_.position, axis_y_.position});
  // The delegate may have stopped or replaced the motion.
  if (motion_ != kind) return;
  if (x_done && y_done) finish_motion(kind);
}

// Computes the position from the start of the motion, not from the last frame, so late frames
// cause no drift. It loops only when deceleration hands over to the spring within one frame.
bool ScrollView::step_axis(AxisMotion &axis, float max, uint64_t now_ms) const {
  using Mode = AxisMotion::Mode;
  const double omega = kSpringStiffness;
  for (;;) {
    double t = static_cast<double>(now_ms) - axis.start_ms;
    switch (axis.mode) {
      case Mode::kRest:
        return true;
      case Mode::kEase: {
        double s = std::min(1.0, t / static_cast<double>(kScrollAnimationMs));
        // The slope is 0 at both ends. Going from 0 to 200, after 75 ms s is 0.25, eased is 0.156
        // and the position about 31.
        double eased = s * s * (3 - 2 * s);
        if (s >= 1) {
          axis.position = axis.target;
          axis.mode = Mode::kRest;
          return true;
        }
        axis.position = static_cast<float>(axis.from + (axis.target - axis.from) * eased);
        return false;
      }
      case Mode::kDecelerate: {
        double ln_rate = std::log(static_cast<double>(deceleration_rate_));
        double v0 = axis.velocity;
        // The time at which v0 * rate^t has fallen to kMinVelocity: v0 1 at rate 0.998 takes about
        // 1954 ms and covers about 490 points. end_drag picks this mode only above that speed, so
        // v0 is not 0 and the time is positive.
        double t_end = std::log(kMinVelocity / std::fabs(v0)) / ln_rate;
        // Where the content crosses an edge, if it does before coming to rest.
        double edge = v0 < 0 ? 0.0 : static_cast<double>(max);
        // The distance formula solved for rate^t at the edge. With v0 1 at rate 0.998, an edge 200
        // points away gives 0.6 and about 255 ms; one 600 away gives a negative value, which means
        // it is never reached.
        double reach = 1 + (edge - axis.from) * ln_rate / v0;
        double t_cross = reach > 0 ? std::log(reach) / ln_rate : -1;
        bool crosses = reach > 0 && t_cross >= 0 && t_cross < t_end;
        double t_stop = crosses ? t_cross : t_end;
        if (t < t_stop) {
          axis.position =
              static_cast<float>(axis.from + v0 * (std::pow(deceleration_rate_, t) - 1) / ln_rate);
          return false;
        }
        if (!crosses) {
          // Taken at t_end rather than now, so a late frame rests at the same point; the clamp
          // keeps rounding inside the limits.
          double rest = axis.from + v0 * (std::pow(deceleration_rate_, t_end) - 1) / ln_rate;
          axis.position = clampf(static_cast<float>(std::round(rest)), 0, max);
          axis.mode = Mode::kRest;
          return true;
        }
        if (!bounces_) {
          axis.position = static_cast<float>(edge);
          axis.mode = Mode::kRest;
          return true;
        }
        // Past the edge the spring takes over, from the edge with the velocity left.
        axis.start_ms += t_cross;
        axis.from = static_cast<float>(edge);
        axis.target = static_cast<float>(edge);
        axis.velocity = static_cast<float>(v0 * std::pow(deceleration_rate_, t_cross));
        axis.mode = Mode::kSpring;
        // Evaluates the spring in this same frame, with start_ms now at the crossing: if that came
        // at 255 ms, a frame at 300 is 45 ms into the spring.
        continue;
      }
      case Mode::kSpring: {
        double d0 = axis.from - axis.target;
        double v0 = axis.velocity;
        double decay = std::exp(-omega * t);
        // Here d is the distance from the target and v its derivative. Released without speed 60
        // points past an edge, the content is still about 33 past it after 100 ms.
        double d = (d0 + (v0 + omega * d0) * t) * decay;
        double v = (v0 - omega * (v0 + omega * d0) * t) * decay;
        // Both must be small, since a fast axis can pass through the target. The final step lands
        // exactly on it.
        if (t > 0 && std::fabs(d) < 0.5 && std::fabs(v) < kMinVelocity) {
          axis.position = axis.target;
          axis.mode = Mode::kRest;
          return true;
        }
        axis.position = static_cast<float>(axis.target + d);
        return false;
      }
    }
  }
}

void ScrollView::finish_motion(MotionKind kind) {
  // Stopped before the call, so the delegate sees no motion and may start a new one that nothing
  // here cancels afterwards.
  stop_motion();
  if (delegate_ == nullptr) return;
  switch (kind) {
    case MotionKind::kDeceleration:
      delegate_->scroll_view_did_end_decelerating(*this);
      break;
    case MotionKind::kAnimation:
      delegate_->scroll_view_did_end_scrolling_animation(*this);
      break;
    case MotionKind::kScrollToTop:
      delegate_->scroll_view_did_scroll_to_top(*this);
      break;
    case MotionKind::kNone:
      break;
  }
}

}  // namespace platform
