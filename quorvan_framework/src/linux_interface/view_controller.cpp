/*
 * Creates the root view at the main screen's size and refits it through one helper in the three
 * rotation callbacks, which ignore the orientation and duration they are given.
 */
#include "linux_interface/view_controller.h"

#include "linux_interface/quorvan_view.h"
#include "platform/screen.h"

QuorvanView *ViewController::root_view() {
  // The unchecked cast relies on load_view, which makes the view a QuorvanView.
  return static_cast<QuorvanView *>(view());
}

std::unique_ptr<platform::View> ViewController::load_view() {
  return std::make_unique<QuorvanView>(platform::main_screen_bounds());
}

bool ViewController::should_autorotate_to(platform::Orientation orientation) {
  return orientation == platform::Orientation::kLandscapeLeft ||
         orientation == platform::Orientation::kLandscapeRight;
}

void ViewController::fit_to_screen() {
  platform::Rect bounds = platform::main_screen_bounds();
  // The comparison lets each callback call this freely: the frame is set only when the bounds
  // really differ.
  if (view()->frame() != bounds) view()->set_frame(bounds);
}

void ViewController::will_rotate_to(platform::Orientation orientation, double seconds) {
  (void)orientation, (void)seconds;
  fit_to_screen();
}

void ViewController::will_animate_rotation_to(platform::Orientation orientation, double seconds) {
  (void)orientation, (void)seconds;
  fit_to_screen();
}

void ViewController::did_rotate_from(platform::Orientation orientation) {
  (void)orientation;
  fit_to_screen();
}
