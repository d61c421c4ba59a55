// ScrollView: a view whose content (its subviews) is larger than the view and moves under the
// finger, with the tablet OS's scroll behaviour:
//   - The content offset is the bounds' origin: the content point shown at the view's top-left.
//     It lies between 0 and content size - view size on each axis, except while the view is
//     pulled past an edge (bounces).
//   - A finger that moves more than kDragThreshold points along an axis the view scrolls on
//     starts a drag. From there the content follows the finger; past an edge it moves half as far
//     as the finger (bounces), or stops at the edge (no bounces).
//   - Touches on the content are held back for kContentTouchDelayMs (delays_content_touches): a
//     drag that starts in that time takes the touch before the content hears of it, a touch that
//     ends in that time reaches the content whole (began, then ended), and a touch that rests
//     reaches the content when the delay is over. A drag that starts later cancels the content's
//     touch (can_cancel_content_touches), or, without that, never starts.
//   - A released drag decelerates: the velocity of the finger's last 100 ms keeps
//     deceleration_rate of itself per millisecond until it drops below kMinVelocity, and the
//     offset comes to rest on a whole point. Crossing an edge while decelerating, or releasing
//     past one, springs back (critically damped) to the edge exactly. With paging the view
//     springs to the page boundary nearest the release, or the next page in the direction of a
//     flick.
//   - A touch on a view that is decelerating or animating stops it there and starts a drag at
//     once; that touch never reaches the content.
//   - Animated offset changes ease in and out over kScrollAnimationMs.
// Motion runs on a kFrameMs timer of the calling thread's run loop and is computed from the loop
// clock, so on a manual clock the same steps always give the same positions. Without a run loop
// motion finishes at once.
//
// The delegate hears: did_scroll after every offset change; will_begin_dragging and
// did_end_dragging(will_decelerate); will_begin_decelerating and did_end_decelerating around a
// deceleration, spring back or page snap; did_end_scrolling_animation after an animated offset
// change; did_scroll_to_top after scroll_to_top. A touch that stops a moving view ends that
// motion without its end call.
//
// Threads: UI thread only.
#pragma once
#include <cstdint>
#include <deque>

#include "platform/run_loop.h"
#include "platform/view.h"

namespace platform {

struct Size {
  float width = 0;
  float height = 0;
  bool operator==(const Size &o) const { return width == o.width && height == o.height; }
};

class ScrollView;

class ScrollViewDelegate {
 public:
  virtual ~ScrollViewDelegate() = default;
  virtual void scroll_view_did_scroll(ScrollView &view) { (void)view; }
  virtual void scroll_view_will_begin_dragging(ScrollView &view) { (void)view; }
  virtual void scroll_view_did_end_dragging(ScrollView &view, bool will_decelerate) {
    (void)view, (void)will_decelerate;
  }
  virtual void scroll_view_will_begin_decelerating(ScrollView &view) { (void)view; }
  virtual void scroll_view_did_end_decelerating(ScrollView &view) { (void)view; }
  virtual void scroll_view_did_end_scrolling_animation(ScrollView &view) { (void)view; }
  virtual bool scroll_view_should_scroll_to_top(ScrollView &view) {
    (void)view;
    return true;
  }
  virtual void scroll_view_did_scroll_to_top(ScrollView &view) { (void)view; }
};

class ScrollView : public View {
 public:
  // Share of the velocity kept per millisecond.
  static constexpr float kDecelerationRateNormal = 0.998f;
  static constexpr float kDecelerationRateFast = 0.99f;
  static constexpr float kDragThreshold = 10;   // points
  static constexpr float kMinVelocity = 0.02f;  // points per millisecond
  static constexpr float kPageFlickVelocity = 0.3f;
  static constexpr float kSpringStiffness = 0.015f;  // per millisecond
  static constexpr uint64_t kContentTouchDelayMs = 150;
  static constexpr uint64_t kVelocityWindowMs = 100;
  static constexpr uint64_t kFrameMs = 16;
  static constexpr uint64_t kScrollAnimationMs = 300;

  explicit ScrollView(const Rect &frame);
  ~ScrollView() override;

  const Size &content_size() const { return content_size_; }
  void set_content_size(const Size &size) { content_size_ = size; }
  Point content_offset() const { return Point{bounds().x, bounds().y}; }
  // Not limited to the content. Stops any motion; animated, eases there.
  void set_content_offset(const Point &offset, bool animated);
  // The status-bar tap: when the delegate agrees, scrolls animated to y = 0.
  void scroll_to_top();

  ScrollViewDelegate *delegate() const { return delegate_; }
  void set_delegate(ScrollViewDelegate *delegate) { delegate_ = delegate; }

  bool scroll_enabled() const { return scroll_enabled_; }
  void set_scroll_enabled(bool on) { scroll_enabled_ = on; }
  bool bounces() const { return bounces_; }
  void set_bounces(bool on) { bounces_ = on; }
  bool always_bounce_vertical() const { return always_bounce_vertical_; }
  void set_always_bounce_vertical(bool on) { always_bounce_vertical_ = on; }
  bool always_bounce_horizontal() const { return always_bounce_horizontal_; }
  void set_always_bounce_horizontal(bool on) { always_bounce_horizontal_ = on; }
  bool bounces_zoom() const { return bounces_zoom_; }
  void set_bounces_zoom(bool on) { bounces_zoom_ = on; }
  bool paging_enabled() const { return paging_enabled_; }
  void set_paging_enabled(bool on) { paging_enabled_ = on; }
  float deceleration_rate() const { return deceleration_rate_; }
  void set_deceleration_rate(float rate);
  bool shows_horizontal_scroll_indicator() const { return shows_horizontal_indicator_; }
  void set_shows_horizontal_scroll_indicator(bool on) { shows_horizontal_indicator_ = on; }
  bool shows_vertical_scroll_indicator() const { return shows_vertical_indicator_; }
  void set_shows_vertical_scroll_indicator(bool on) { shows_vertical_indicator_ = on; }
  bool delays_content_touches() const { return delays_content_touches_; }
  void set_delays_content_touches(bool on);
  bool can_cancel_content_touches() const { return can_cancel_content_touches_; }
  void set_can_cancel_content_touches(bool on) { can_cancel_content_touches_ = on; }

  // A finger is on the view; the content follows it; the view moves by itself.
  bool tracking() const { return tracking_; }
  bool dragging() const { return dragging_; }
  bool decelerating() const { return motion_ == MotionKind::kDeceleration; }

  // The offset limits: 0 and content size - view size (never below 0).
  Point max_content_offset() const;

  // The view's own touches serve its scrolling and go no further up the view tree.
  void touches_began(const TouchSet &touches, const TouchEvent &event) override;
  void touches_moved(const TouchSet &touches, const TouchEvent &event) override;
  void touches_ended(const TouchSet &touches, const TouchEvent &event) override;
  void touches_cancelled(const TouchSet &touches, const TouchEvent &event) override;

 private:
  friend class ScrollPanRecognizer;
  enum class MotionKind { kNone, kDeceleration, kAnimation, kScrollToTop };
  // One axis of a motion.
  struct AxisMotion {
    enum class Mode { kRest, kDecelerate, kSpring, kEase } mode = Mode::kRest;
    double start_ms = 0;
    float from = 0;      // position at start_ms
    float velocity = 0;  // points per millisecond at start_ms
    float target = 0;    // spring: the rest position; ease: the end
    float position = 0;
  };
  struct Sample {
    uint64_t ms;
    Point location;
  };

  bool scrolls_horizontally() const;
  bool scrolls_vertically() const;
  // The pan's calls.
  // A new finger: stops a motion; true when it did (the touch then starts a drag at once).
  bool touch_down(const Point &window_location, uint64_t now_ms);
  bool passes_threshold(const Point &window_location) const;
  void begin_drag(const Point &window_location, uint64_t now_ms);
  void drag_to(const Point &window_location, uint64_t now_ms);
  void end_drag(uint64_t now_ms);
  void touch_up();

  void set_offset_and_notify(const Point &offset);
  void animate_to(const Point &offset, MotionKind kind);
  float rubber_band(float raw, float max) const;
  void start_motion(MotionKind kind, uint64_t now_ms);
  void stop_motion();
  void step_motion(uint64_t now_ms);
  // Advances one axis to now; true when it came to rest.
  bool step_axis(AxisMotion &axis, float max, uint64_t now_ms) const;
  void finish_motion(MotionKind kind);

  Size content_size_;
  ScrollViewDelegate *delegate_ = nullptr;
  bool scroll_enabled_ = true;
  bool bounces_ = true;
  bool always_bounce_vertical_ = false;
  bool always_bounce_horizontal_ = false;
  bool bounces_zoom_ = true;
  bool paging_enabled_ = false;
  float deceleration_rate_ = kDecelerationRateNormal;
  bool shows_horizontal_indicator_ = true;
  bool shows_vertical_indicator_ = true;
  bool delays_content_touches_ = true;
  bool can_cancel_content_touches_ = true;

  bool tracking_ = false;
  bool dragging_ = false;
  Point drag_anchor_location_;
  Point drag_anchor_offset_;
  std::deque<Sample> samples_;

  MotionKind motion_ = MotionKind::kNone;
  AxisMotion axis_x_, axis_y_;
  TimerId frame_timer_ = 0;
  RunLoop *frame_loop_ = nullptr;
  class ScrollPanRecognizer *pan_ = nullptr;
};

}  // namespace platform
