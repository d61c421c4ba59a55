// TextView: the multi-line text control (what UITextView was). It takes typed text while it is
// first responder (platform/text_input.h) and only while editable; a tap makes it first
// responder and puts the cursor at the nearest character, a drag scrolls it. Return inserts a
// line break. After every change the user makes the delegate's text_view_did_change runs once.
//
// Drawing: the text (dots with secure entry) wrapped at word boundaries to the width inside the
// content inset, scrolled so that the cursor stays in view while editing, and the cursor.
//
// Threads: UI thread only.
#pragma once
#include <string>
#include <vector>

#include "platform/text_input.h"

namespace platform {

class TextView;

class TextViewDelegate {
 public:
  virtual ~TextViewDelegate() = default;
  virtual bool text_view_should_begin_editing(TextView &view) {
    (void)view;
    return true;
  }
  virtual void text_view_did_begin_editing(TextView &view) { (void)view; }
  virtual bool text_view_should_end_editing(TextView &view) {
    (void)view;
    return true;
  }
  virtual void text_view_did_end_editing(TextView &view) { (void)view; }
  virtual void text_view_did_change(TextView &view) { (void)view; }
};

struct EdgeInsets {
  float top = 0;
  float left = 0;
  float bottom = 0;
  float right = 0;
};

class TextView : public TextInputView {
 public:
  explicit TextView(const Rect &frame);
  ~TextView() override;

  TextViewDelegate *delegate() const { return delegate_; }
  void set_delegate(TextViewDelegate *delegate) { delegate_ = delegate; }
  bool editable() const { return editable_; }
  // A view that stops being editable also resigns first responder.
  void set_editable(bool on);
  const EdgeInsets &content_inset() const { return inset_; }
  void set_content_inset(const EdgeInsets &inset);
  // Drawing is always kept inside the bounds on this platform; the flag is kept for callers.
  bool clips_to_bounds() const { return clips_; }
  void set_clips_to_bounds(bool on) { clips_ = on; }
  // How far the text is scrolled up, in points.
  float content_offset_y() const { return scroll_y_; }

  void insert_text(std::string_view utf8) override;
  void press_key(Key key) override;

  void draw(DrawContext &context, const Rect &dirty) override;
  void touches_began(const TouchSet &touches, const TouchEvent &event) override;
  void touches_moved(const TouchSet &touches, const TouchEvent &event) override;
  void touches_ended(const TouchSet &touches, const TouchEvent &event) override;
  void touches_cancelled(const TouchSet &touches, const TouchEvent &event) override;

  // The lines of the display text as laid out for the current width: byte ranges [start, end)
  // of display_text().
  struct Line {
    size_t start;
    size_t end;
  };
  std::vector<Line> layout_lines() const;

 protected:
  bool can_begin_editing() override;
  void editing_began() override;
  bool can_end_editing() override;
  void editing_ended() override;

 private:
  Rect text_area() const;
  float max_scroll(size_t line_count) const;
  void changed();

  TextViewDelegate *delegate_ = nullptr;
  bool editable_ = true;
  EdgeInsets inset_{8, 4, 8, 4};
  bool clips_ = false;
  float scroll_y_ = 0;
  bool dragged_ = false;
  Point touch_start_;
};

}  // namespace platform
