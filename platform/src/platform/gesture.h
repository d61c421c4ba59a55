// Gesture recognizers: attached to a view, they watch the touches of that view and of its
// subviews (before the views see them) and call their action once their gesture is recognized.
// A recognizer that recognizes cancels the touches it holds in their views; the other
// recognizers holding those touches fail. A failed or recognized recognizer starts again once
// all its touches ended. A continuous gesture (a pan) keeps hearing its touches after it was
// recognized, through on_tracked_moved and on_tracked_ended.
//
// A recognizer that delays touches began keeps a new touch from its view while it may still
// recognize: the view hears of the touch once the recognizer releases it
// (release_delayed_touches), fails, or the touch ends first (began and ended then come
// together); a touch that the recognizer takes is never seen by its view at all.
//
// Threads: UI thread only.
#pragma once
#include <cstdint>
#include <functional>
#include <map>

#include "platform/touch.h"

namespace platform {

class GestureRecognizer {
 public:
  enum class State { kPossible, kRecognized, kFailed };
  using Action = std::function<void(GestureRecognizer &)>;

  explicit GestureRecognizer(Action action) : action_(std::move(action)) {}
  virtual ~GestureRecognizer();
  GestureRecognizer(const GestureRecognizer &) = delete;
  GestureRecognizer &operator=(const GestureRecognizer &) = delete;

  View *view() const { return view_; }
  State state() const { return state_; }
  int32_t touch_count() const { return static_cast<int32_t>(touches_.size()); }

  // The router's calls, in the touch's order.
  void began(Touch &touch);
  void moved(Touch &touch);
  void ended(Touch &touch);
  // Another recognizer took the touches.
  void fail();

  bool delays_touches_began() const { return delays_touches_began_; }
  void set_delays_touches_began(bool on) { delays_touches_began_ = on; }

 protected:
  virtual void on_began(Touch &touch) { (void)touch; }
  virtual void on_moved(Touch &touch) { (void)touch; }
  virtual void on_ended(Touch &touch) { (void)touch; }
  // The touches of a recognized gesture, for gestures that go on after being recognized.
  virtual void on_tracked_moved(Touch &touch) { (void)touch; }
  virtual void on_tracked_ended(Touch &touch) { (void)touch; }
  // Every touch is gone: ready for the next gesture.
  virtual void on_reset() {}
  void recognize();
  void set_failed();
  // Hands the touches held back from their views to them now.
  void release_delayed_touches();
  const std::map<int64_t, Touch *> &touches() const { return touches_; }

 private:
  friend class View;
  View *view_ = nullptr;
  State state_ = State::kPossible;
  bool delays_touches_began_ = false;
  Action action_;
  std::map<int64_t, Touch *> touches_;
};

// UIKit's direction values.
enum class SwipeDirection : int32_t { kRight = 1, kLeft = 2, kUp = 4, kDown = 8 };

// A quick straight move of a given number of fingers: recognized when, within kMaxDurationMs of
// the last finger landing, the fingers' mean point moved at least kMinDistance points in the
// direction and less than that across it. More fingers than asked fail it.
class SwipeGestureRecognizer : public GestureRecognizer {
 public:
  static constexpr float kMinDistance = 50;
  static constexpr uint64_t kMaxDurationMs = 600;

  SwipeGestureRecognizer(SwipeDirection direction, int32_t touches_required, Action action)
      : GestureRecognizer(std::move(action)),
        direction_(direction),
        touches_required_(touches_required) {}
  SwipeDirection direction() const { return direction_; }
  int32_t touches_required() const { return touches_required_; }

 protected:
  void on_began(Touch &touch) override;
  void on_moved(Touch &touch) override;
  void on_ended(Touch &touch) override;
  void on_reset() override { starts_.clear(); }

 private:
  SwipeDirection direction_;
  int32_t touches_required_;
  uint64_t all_down_ms_ = 0;
  std::map<int64_t, Point> starts_;
};

}  // namespace platform
