/*
 * Runs the state machine that recognizers share, and the swipe built on it. A move or an end goes
 * to one hook while the gesture is possible and to another once it is recognized; a failed
 * recognizer only keeps its map of live touches up to date. The state returns to possible when the
 * last touch ends, so a verdict holds for the whole run of overlapping touches.
 */
#include "platform/gesture.h"

#include <cmath>

#include "platform/view.h"

namespace platform {

GestureRecognizer::~GestureRecognizer() = default;

void GestureRecognizer::began(Touch &touch) {
  touches_[touch.id()] = &touch;
  if (state_ == State::kPossible) on_began(touch);
}

void GestureRecognizer::moved(Touch &touch) {
  if (state_ == State::kPossible) {
    on_moved(touch);
  } else if (state_ == State::kRecognized) {
    on_tracked_moved(touch);
  }
}

void GestureRecognizer::ended(Touch &touch) {
  if (state_ == State::kPossible) {
    on_ended(touch);
  } else if (state_ == State::kRecognized) {
    on_tracked_ended(touch);
  }
  // Erased after the hooks, so touch_count() still includes the lifted finger while they run.
  touches_.erase(touch.id());
  // Once every touch is gone the next gesture starts afresh.
  if (touches_.empty()) {
    state_ = State::kPossible;
    on_reset();
  }
}

void GestureRecognizer::fail() {
  if (state_ == State::kPossible) set_failed();
}

void GestureRecognizer::set_failed() {
  state_ = State::kFailed;
  // A recognizer that gave up holds nothing back any longer.
  if (delays_touches_began_) release_delayed_touches();
}

void GestureRecognizer::release_delayed_touches() {
  // Walks a copy, so that a delivery that changes touches_ cannot break the loop.
  for (const auto &[id, touch] : std::map<int64_t, Touch *>(touches_)) {
    (void)id;
    TouchRouter::deliver_delayed_began(touch);
  }
}

void GestureRecognizer::recognize() {
  if (state_ != State::kPossible) return;
  // Set before the action runs, so the action sees the recognized state and a nested recognize()
  // returns at once.
  state_ = State::kRecognized;
  if (action_) action_(*this);
}

void SwipeGestureRecognizer::on_began(Touch &touch) {
  starts_[touch.id()] = touch.window_location();
  int32_t count = touch_count();
  if (count > touches_required_) {
    set_failed();
  } else if (count == touches_required_) {
    // With two fingers asked for, the first leaves this alone and the second starts the 600 ms.
    all_down_ms_ = touch.timestamp_ms();
  }
}

void SwipeGestureRecognizer::on_moved(Touch &touch) {
  if (touch_count() != touches_required_) return;
  if (touch.timestamp_ms() - all_down_ms_ > kMaxDurationMs) {
    set_failed();
    return;
  }
  // The mean movement of the fingers since each landed.
  float dx = 0, dy = 0;
  for (const auto &[id, t] : touches()) {
    auto start = starts_.find(id);
    if (start == starts_.end()) return;
    dx += t->window_location().x - start->second.x;
    dy += t->window_location().y - start->second.y;
  }
  dx /= static_cast<float>(touches_required_);
  dy /= static_cast<float>(touches_required_);
  float along = 0, across = 0;
  switch (direction_) {
    case SwipeDirection::kRight:
      along = dx, across = dy;
      break;
    case SwipeDirection::kLeft:
      along = -dx, across = dy;
      break;
    case SwipeDirection::kDown:
      along = dy, across = dx;
      break;
    case SwipeDirection::kUp:
      along = -dy, across = dx;
      break;
  }
  // Two fingers moving right by 60 and 44 points give along = 52, enough unless across is 52 or
  // more either way.
  if (along >= kMinDistance && std::fabs(across) < along) recognize();
}

void SwipeGestureRecognizer::on_ended(Touch &touch) {
  // A finger lifted before the swipe was seen: this gesture is not a swipe.
  (void)touch;
  set_failed();
}

}  // namespace platform
