// The platform's own controls that native widget views build on: a button that shows itself
// pressed while a touch that began on it stays inside it, and a scroll view whose content moves
// under a dragging finger.
//
// Threads: UI thread only.
#pragma once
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

class ScrollView;

class ScrollViewDelegate {
 public:
  virtual ~ScrollViewDelegate() = default;
  virtual void scroll_view_did_scroll(ScrollView &view) { (void)view; }
  virtual void scroll_view_did_end_dragging(ScrollView &view) { (void)view; }
};

// The content offset is the bounds' origin: the point of the content shown at the top-left
// corner. A drag that began on the scroll view moves it, kept within the content.
class ScrollView : public View {
 public:
  explicit ScrollView(const Rect &frame) : View(frame) {}

  Point content_offset() const { return Point{bounds().x, bounds().y}; }
  // Clamped to {0 .. content size - view size} on each axis.
  void set_content_offset(const Point &offset);
  float content_width() const { return content_width_; }
  float content_height() const { return content_height_; }
  void set_content_size(float width, float height);
  bool scroll_enabled() const { return scroll_enabled_; }
  void set_scroll_enabled(bool on) { scroll_enabled_ = on; }
  bool dragging() const { return dragging_; }
  void set_delegate(ScrollViewDelegate *delegate) { delegate_ = delegate; }

  void touches_began(const TouchSet &touches, const TouchEvent &event) override;
  void touches_moved(const TouchSet &touches, const TouchEvent &event) override;
  void touches_ended(const TouchSet &touches, const TouchEvent &event) override;
  void touches_cancelled(const TouchSet &touches, const TouchEvent &event) override;

 private:
  float content_width_ = 0;
  float content_height_ = 0;
  bool scroll_enabled_ = true;
  bool dragging_ = false;
  Point drag_start_;    // the finger, in the window
  Point offset_start_;  // the content offset when the drag began
  ScrollViewDelegate *delegate_ = nullptr;
};

}  // namespace platform
