/*
 * Turns the touch callbacks into one highlighted flag and asks for a redraw only when that flag
 * flips.
 */
#include "platform/controls.h"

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
  // The first touch alone decides: dragging it out clears the highlight, dragging it back in sets
  // it again.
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

}  // namespace platform
