#include "platform/touch.h"

#include <algorithm>
#include <cmath>

#include "platform/backend.h"
#include "platform/gesture.h"
#include "platform/view.h"

namespace platform {
namespace {

// Every live router, so that a view or recognizer going away can be forgotten by all.
std::vector<TouchRouter *> &routers() {
  static std::vector<TouchRouter *> all;
  return all;
}

float distance(const Point &a, const Point &b) {
  return std::hypot(a.x - b.x, a.y - b.y);
}

}  // namespace

Point Touch::location_in(const View *view) const {
  return view == nullptr ? location_ : view->convert_from_window(location_);
}

Point Touch::previous_location_in(const View *view) const {
  return view == nullptr ? previous_ : view->convert_from_window(previous_);
}

TouchSet TouchEvent::touches_for_view(const View *view) const {
  TouchSet out;
  for (Touch *t : touches_) {
    if (t->view() == view) out.push_back(t);
  }
  return out;
}

TouchRouter::TouchRouter(Window &window) : window_(window) {
  routers().push_back(this);
}

TouchRouter::~TouchRouter() {
  auto &all = routers();
  all.erase(std::remove(all.begin(), all.end(), this), all.end());
}

void TouchRouter::forget_view(View *view) {
  for (TouchRouter *router : routers()) {
    for (auto &t : router->touches_) {
      if (t->view_ == view) t->view_ = nullptr;
    }
  }
}

void TouchRouter::forget_recognizer(GestureRecognizer *recognizer) {
  for (TouchRouter *router : routers()) {
    for (auto &t : router->touches_) {
      auto &list = t->recognizers_;
      list.erase(std::remove(list.begin(), list.end(), recognizer), list.end());
    }
  }
}

Touch *TouchRouter::find(int64_t id) {
  for (auto &t : touches_) {
    if (t->id_ == id) return t.get();
  }
  return nullptr;
}

void TouchRouter::handle(const PlatformEvent &event, uint64_t now_ms) {
  // The window's coordinates are the screen's, less the window's origin.
  Point location{event.x - window_.frame().x, event.y - window_.frame().y};
  event_.timestamp_ms_ = now_ms;
  Touch *touch = find(event.touch_id);
  switch (event.type) {
    case EventType::kTouchBegan:
      // A begin for a touch that is still down means its end was lost: it is cancelled first.
      if (touch != nullptr) finish(touch, touch->location_, true, now_ms);
      begin(event.touch_id, location, now_ms);
      break;
    case EventType::kTouchMoved:
      if (touch != nullptr) move(touch, location, now_ms);
      break;
    case EventType::kTouchEnded:
      if (touch != nullptr) finish(touch, location, false, now_ms);
      break;
    case EventType::kTouchCancelled:
      if (touch != nullptr) finish(touch, location, true, now_ms);
      break;
    default:
      break;
  }
}

void TouchRouter::begin(int64_t id, const Point &location, uint64_t now_ms) {
  auto owned = std::make_unique<Touch>();
  Touch *touch = owned.get();
  touch->id_ = id;
  touch->phase_ = TouchPhase::kBegan;
  touch->timestamp_ms_ = touch->began_ms_ = now_ms;
  touch->location_ = touch->previous_ = touch->start_ = location;
  // A second finger while another is down is never part of a multi-tap.
  if (touches_.empty() && have_last_tap_ && now_ms - last_tap_began_ms_ < kTapIntervalMs &&
      distance(location, last_tap_location_) <= kTapSlopPoints) {
    touch->tap_count_ = last_tap_count_ + 1;
  } else {
    touch->tap_count_ = 1;
  }
  touch->view_ = window_.hit_test(window_.convert_from_window(location));
  // The recognizers of the view and its superviews, the deepest first.
  for (View *v = touch->view_; v != nullptr; v = v->superview()) {
    for (auto &r : v->gesture_recognizers()) touch->recognizers_.push_back(r.get());
  }
  touches_.push_back(std::move(owned));
  event_.touches_.push_back(touch);

  offer_to_recognizers(touch, &GestureRecognizer::began);
  if (touch->view_ == nullptr || touch->cancelled_for_view_) return;
  for (GestureRecognizer *r : touch->recognizers_) {
    if (r->delays_touches_began() && r->state() == GestureRecognizer::State::kPossible) {
      touch->began_delayed_ = true;
      return;
    }
  }
  touch->began_delivered_ = true;
  touch->view_->touches_began(TouchSet{touch}, event_);
}

void TouchRouter::deliver_delayed_began(Touch *touch) {
  if (touch == nullptr || !touch->began_delayed_) return;
  touch->began_delayed_ = false;
  if (touch->view_ == nullptr || touch->cancelled_for_view_) return;
  for (TouchRouter *router : routers()) {
    for (auto &t : router->touches_) {
      if (t.get() != touch) continue;
      touch->began_delivered_ = true;
      touch->view_->touches_began(TouchSet{touch}, router->event_);
      return;
    }
  }
}

void TouchRouter::move(Touch *touch, const Point &location, uint64_t now_ms) {
  touch->phase_ = TouchPhase::kMoved;
  touch->timestamp_ms_ = now_ms;
  touch->previous_ = touch->location_;
  touch->location_ = location;
  if (distance(location, touch->start_) > kTapSlopPoints) touch->moved_beyond_slop_ = true;
  offer_to_recognizers(touch, &GestureRecognizer::moved);
  if (touch->view_ != nullptr && !touch->cancelled_for_view_ && !touch->began_delayed_) {
    touch->view_->touches_moved(TouchSet{touch}, event_);
  }
}

void TouchRouter::finish(Touch *touch, const Point &location, bool cancelled, uint64_t now_ms) {
  touch->phase_ = cancelled ? TouchPhase::kCancelled : TouchPhase::kEnded;
  touch->timestamp_ms_ = now_ms;
  touch->previous_ = touch->location_;
  touch->location_ = location;
  if (distance(location, touch->start_) > kTapSlopPoints) touch->moved_beyond_slop_ = true;
  for (GestureRecognizer *r : std::vector<GestureRecognizer *>(touch->recognizers_))
    r->ended(*touch);
  if (touch->began_delayed_) {
    // Held back until now: a touch that ends normally reaches its view whole (began, then
    // ended); one that is cancelled was never seen there.
    if (cancelled) touch->cancelled_for_view_ = true;
    deliver_delayed_began(touch);
  }
  if (touch->view_ != nullptr && !touch->cancelled_for_view_) {
    touch->cancelled_for_view_ = true;  // nothing more reaches the view
    if (cancelled) {
      touch->view_->touches_cancelled(TouchSet{touch}, event_);
    } else {
      touch->view_->touches_ended(TouchSet{touch}, event_);
    }
  }
  if (!cancelled && !touch->moved_beyond_slop_) {
    have_last_tap_ = true;
    last_tap_location_ = touch->start_;
    // Measured from the start of this tap, so a second tap always lands before the first
    // tap's 0.4 s report.
    last_tap_began_ms_ = touch->began_ms_;
    last_tap_count_ = touch->tap_count_;
  } else {
    have_last_tap_ = false;
  }
  remove(touch);
}

void TouchRouter::offer_to_recognizers(Touch *touch, void (GestureRecognizer::*call)(Touch &)) {
  // The deepest first; the first that recognizes wins and the others fail.
  for (GestureRecognizer *r : std::vector<GestureRecognizer *>(touch->recognizers_)) {
    bool was_recognized = r->state() == GestureRecognizer::State::kRecognized;
    (r->*call)(*touch);
    if (!was_recognized && r->state() == GestureRecognizer::State::kRecognized) {
      settle_recognizer(r);
      return;
    }
  }
}

void TouchRouter::settle_recognizer(GestureRecognizer *r) {
  // The winner's touches leave their views (a view that never heard of a touch hears nothing),
  // then every other recognizer of them fails: a failing recognizer hands its held-back
  // touches on, and these must not be among them.
  std::vector<Touch *> taken;
  for (auto &t : touches_) {
    if (std::find(t->recognizers_.begin(), t->recognizers_.end(), r) == t->recognizers_.end())
      continue;
    taken.push_back(t.get());
    t->began_delayed_ = false;
    if (t->view_ != nullptr && !t->cancelled_for_view_) {
      t->cancelled_for_view_ = true;
      t->phase_ = TouchPhase::kCancelled;
      if (t->began_delivered_) t->view_->touches_cancelled(TouchSet{t.get()}, event_);
    }
  }
  for (Touch *t : taken) {
    for (GestureRecognizer *other : std::vector<GestureRecognizer *>(t->recognizers_)) {
      if (other != r) other->fail();
    }
  }
}

void TouchRouter::remove(Touch *touch) {
  auto &list = event_.touches_;
  list.erase(std::remove(list.begin(), list.end(), touch), list.end());
  touches_.erase(
      std::remove_if(touches_.begin(), touches_.end(),
                     [touch](const std::unique_ptr<Touch> &t) { return t.get() == touch; }),
      touches_.end());
}

}  // namespace platform
