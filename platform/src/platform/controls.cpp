#include "platform/controls.h"

#include <algorithm>

namespace platform {

void Button::set_highlighted(bool on) {
  if (highlighted_ == on) return;
  highlighted_ = on;
  set_needs_display();
}

void Button::touches_began(const TouchSet &touches, const TouchEvent &event) {
  (void)touches, (void)event;
  set_highlighted(true);
}

void Button::touches_moved(const TouchSet &touches, const TouchEvent &event) {
  (void)event;
  if (!touches.empty()) set_highlighted(point_inside(touches.front()->location_in(this)));
}

void Button::touches_ended(const TouchSet &touches, const TouchEvent &event) {
  (void)touches, (void)event;
  set_highlighted(false);
}

void Button::touches_cancelled(const TouchSet &touches, const TouchEvent &event) {
  (void)touches, (void)event;
  set_highlighted(false);
}

void ScrollView::set_content_offset(const Point &offset) {
  float max_x = std::max(content_width_ - bounds().width, 0.0f);
  float max_y = std::max(content_height_ - bounds().height, 0.0f);
  Point clamped{std::clamp(offset.x, 0.0f, max_x), std::clamp(offset.y, 0.0f, max_y)};
  if (clamped.x == bounds().x && clamped.y == bounds().y) return;
  Rect b = bounds();
  b.x = clamped.x;
  b.y = clamped.y;
  // Moving the bounds' origin with the size unchanged leaves the frame where it is.
  set_bounds(b);
  if (delegate_ != nullptr) delegate_->scroll_view_did_scroll(*this);
}

void ScrollView::set_content_size(float width, float height) {
  content_width_ = width;
  content_height_ = height;
  set_content_offset(content_offset());
}

void ScrollView::touches_began(const TouchSet &touches, const TouchEvent &event) {
  (void)event;
  if (touches.empty() || !scroll_enabled_) return;
  dragging_ = true;
  drag_start_ = touches.front()->window_location();
  offset_start_ = content_offset();
}

void ScrollView::touches_moved(const TouchSet &touches, const TouchEvent &event) {
  (void)event;
  if (!dragging_ || touches.empty()) return;
  Point now = touches.front()->window_location();
  set_content_offset(
      Point{offset_start_.x - (now.x - drag_start_.x), offset_start_.y - (now.y - drag_start_.y)});
}

void ScrollView::touches_ended(const TouchSet &touches, const TouchEvent &event) {
  (void)touches, (void)event;
  if (!dragging_) return;
  dragging_ = false;
  if (delegate_ != nullptr) delegate_->scroll_view_did_end_dragging(*this);
}

void ScrollView::touches_cancelled(const TouchSet &touches, const TouchEvent &event) {
  touches_ended(touches, event);
}

}  // namespace platform
