// TextField: the single-line text control (what UITextField was). It takes typed text while it
// is first responder (platform/text_input.h); a touch that ends on it makes it first responder
// and puts the cursor at the nearest character. Line breaks in typed text are dropped.
//
// After every change the user makes (typing, deleting) the editing-changed action runs once;
// set_text runs nothing. The Return key asks the delegate's text_field_should_return and
// changes nothing itself.
//
// Drawing: the border, the text (dots with secure entry) or the placeholder in the font size
// and alignment, scrolled sideways so that the cursor stays in view, and the cursor while
// editing.
//
// Threads: UI thread only.
#pragma once
#include <functional>
#include <string>

#include "platform/text_input.h"

namespace platform {

class TextField;

// Every call has the tablet OS's default.
class TextFieldDelegate {
 public:
  virtual ~TextFieldDelegate() = default;
  virtual bool text_field_should_begin_editing(TextField &field) {
    (void)field;
    return true;
  }
  virtual void text_field_did_begin_editing(TextField &field) { (void)field; }
  virtual bool text_field_should_end_editing(TextField &field) {
    (void)field;
    return true;
  }
  virtual void text_field_did_end_editing(TextField &field) { (void)field; }
  virtual bool text_field_should_clear(TextField &field) {
    (void)field;
    return true;
  }
  virtual bool text_field_should_return(TextField &field) {
    (void)field;
    return true;
  }
};

enum class BorderStyle : int32_t { kNone = 0, kLine = 1, kBezel = 2, kRoundedRect = 3 };
enum class ContentVerticalAlignment : int32_t { kCenter = 0, kTop = 1, kBottom = 2, kFill = 3 };

class TextField : public TextInputView {
 public:
  explicit TextField(const Rect &frame);
  ~TextField() override;

  // Not owned; null for none.
  TextFieldDelegate *delegate() const { return delegate_; }
  void set_delegate(TextFieldDelegate *delegate) { delegate_ = delegate; }
  void set_editing_changed_action(std::function<void(TextField &)> action) {
    editing_changed_ = std::move(action);
  }

  const std::string &placeholder() const { return placeholder_; }
  void set_placeholder(std::string_view utf8);
  BorderStyle border_style() const { return border_; }
  void set_border_style(BorderStyle style);
  ContentVerticalAlignment content_vertical_alignment() const { return vertical_; }
  void set_content_vertical_alignment(ContentVerticalAlignment alignment);
  // Points kept free between each side edge and the text, over the border's own padding (an
  // owner that draws a frame around the field keeps the text off it).
  float text_inset() const { return inset_; }
  void set_text_inset(float points) { inset_ = points; }
  bool adjusts_font_size_to_fit_width() const { return fit_width_; }
  void set_adjusts_font_size_to_fit_width(bool on) { fit_width_ = on; }

  void insert_text(std::string_view utf8) override;
  void press_key(Key key) override;

  void draw(DrawContext &context, const Rect &dirty) override;
  void touches_began(const TouchSet &touches, const TouchEvent &event) override;
  void touches_moved(const TouchSet &touches, const TouchEvent &event) override;
  void touches_ended(const TouchSet &touches, const TouchEvent &event) override;
  void touches_cancelled(const TouchSet &touches, const TouchEvent &event) override;

 protected:
  bool can_begin_editing() override;
  void editing_began() override;
  bool can_end_editing() override;
  void editing_ended() override;

 private:
  Rect text_area() const;
  // The cursor's offset into display_text().
  size_t display_cursor() const;
  // The text offset whose position lies nearest to x (bounds points).
  size_t offset_at(float x) const;
  float text_left(float text_width) const;
  void changed();

  TextFieldDelegate *delegate_ = nullptr;
  std::function<void(TextField &)> editing_changed_;
  std::string placeholder_;
  BorderStyle border_ = BorderStyle::kNone;
  float inset_ = 0;
  ContentVerticalAlignment vertical_ = ContentVerticalAlignment::kCenter;
  bool fit_width_ = false;
  float scroll_x_ = 0;  // how far the text is shifted left to keep the cursor in view
};

}  // namespace platform
