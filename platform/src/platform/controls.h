// The platform's own controls that native widget views build on: a button that shows itself
// pressed while a touch that began on it stays inside it, and the scroll view
// (platform/scroll_view.h).
//
// Threads: UI thread only.
#pragma once
#include "platform/scroll_view.h"
#include "platform/view.h"

namespace platform {

class Button : public View {
 public:
  explicit Button(const Rect &frame) : View(frame) {}
  bool highlighted() const { return highlighted_; }

  // Touches end here: a button does not hand them on.
  void touches_began(const TouchSet &touches, const TouchEvent &event) override;
  void touches_moved(const TouchSet &touches, const TouchEvent &event) override;
  void touches_ended(const TouchSet &touches, const TouchEvent &event) override;
  void touches_cancelled(const TouchSet &touches, const TouchEvent &event) override;

 private:
  void set_highlighted(bool on);
  bool highlighted_ = false;
};

}  // namespace platform
