/*
 * Edits, draws and hit-tests one line of text on top of the base class's text and cursor. Typed
 * text and keys go through the base's editing helpers, and changed() runs the owner's action only
 * when a helper reports a change. draw() derives scroll_x_ from the cursor, and offset_at() reads
 * it back to turn a touch into a text offset, so a touch on scrolled text is judged by the last
 * draw. Widths are measured on display_text(), while the cursor is an offset into text().
 */
#include "platform/text_field.h"

#include <algorithm>

#include "platform/text_drawing.h"
#include "platform/utf8.h"

namespace platform {
namespace {

constexpr float kBorderPadding = 6;
constexpr float kCursorWidth = 2;
constexpr uint32_t kPlaceholderColor = 0xFFB3B3B3u;

}  // namespace

TextField::TextField(const Rect &frame) : TextInputView(frame) {}

TextField::~TextField() = default;

void TextField::set_placeholder(std::string_view utf8) {
  placeholder_ = utf8_sanitize(utf8);
  set_needs_display();
}

void TextField::set_border_style(BorderStyle style) {
  border_ = style;
  set_needs_display();
}

void TextField::set_content_vertical_alignment(ContentVerticalAlignment alignment) {
  vertical_ = alignment;
  set_needs_display();
}

void TextField::insert_text(std::string_view utf8) {
  // One line: line breaks are dropped.
  std::string line;
  line.reserve(utf8.size());
  // Dropping single bytes cannot damage a character, since every byte of a multi-byte UTF-8
  // character is 0x80 or above. "a\r\nb" goes in as "ab"; line breaks alone leave nothing to
  // insert, so no action runs.
  for (char c : utf8) {
    if (c != '\n' && c != '\r') line.push_back(c);
  }
  if (insert_at_cursor(line)) changed();
}

void TextField::press_key(Key key) {
  switch (key) {
    case Key::kReturn:
      if (delegate_ != nullptr) delegate_->text_field_should_return(*this);
      break;
    case Key::kBackspace:
      if (delete_backward()) changed();
      break;
    case Key::kDelete:
      if (delete_forward()) changed();
      break;
    default:
      // Moving the cursor alters no text, so changed() is not called here.
      move_cursor(key);
      break;
  }
}

void TextField::changed() {
  // A copy: the action may replace itself.
  std::function<void(TextField &)> action = editing_changed_;
  if (action) action(*this);
}

bool TextField::can_begin_editing() {
  return delegate_ == nullptr || delegate_->text_field_should_begin_editing(*this);
}

void TextField::editing_began() {
  if (delegate_ != nullptr) delegate_->text_field_did_begin_editing(*this);
}

bool TextField::can_end_editing() {
  return delegate_ == nullptr || delegate_->text_field_should_end_editing(*this);
}

void TextField::editing_ended() {
  if (delegate_ != nullptr) delegate_->text_field_did_end_editing(*this);
}

Rect TextField::text_area() const {
  const Rect &b = bounds();
  // The padding applies to the sides only. With a border, an inset of 4 and a width of 200, pad is
  // 10 and 180 points remain; a field narrower than twice the pad gets 0, not a negative width.
  float pad = (border_ == BorderStyle::kNone ? 0 : kBorderPadding) + inset_;
  return Rect{b.x + pad, b.y, std::max(b.width - 2 * pad, 0.f), b.height};
}

size_t TextField::display_cursor() const {
  return display_offset(cursor());
}

float TextField::text_left(float text_width) const {
  Rect area = text_area();
  switch (text_alignment()) {
    case TextAlignment::kCenter:
      return area.x + (area.width - text_width) / 2;
    case TextAlignment::kRight:
      return area.x + area.width - text_width;
    default:
      return area.x;
  }
}

size_t TextField::offset_at(float x) const {
  TextRenderer &renderer = text_renderer();
  std::string shown = display_text();
  float width = renderer.text_width(shown, font_size());
  float at = (width <= text_area().width ? text_left(width) : text_area().x - scroll_x_);
  // Walk the characters of the text and of what is shown side by side.
  const std::string &t = text();
  // display_text() has one character for each character of text(), so both offsets step together
  // even where a dot and the character it hides differ in byte length. An x left of a character's
  // middle stops before that character; an x beyond them all returns t.size().
  size_t pos = 0, shown_pos = 0;
  while (pos < t.size()) {
    size_t shown_next = utf8_next(shown, shown_pos);
    float w = renderer.text_width(std::string_view(shown).substr(shown_pos, shown_next - shown_pos),
                                  font_size());
    if (x < at + w / 2) break;
    at += w;
    pos = utf8_next(t, pos);
    shown_pos = shown_next;
  }
  return pos;
}

void TextField::draw(DrawContext &context, const Rect &dirty) {
  (void)dirty;
  const Rect &b = bounds();
  switch (border_) {
    case BorderStyle::kLine:
      stroke_rect(context, b, 1, 0xFF000000u);
      break;
    case BorderStyle::kBezel:
      stroke_rect(context, b, 1, 0xFF808080u);
      break;
    case BorderStyle::kRoundedRect:
      context.fill_rect(b, 0xFFFFFFFFu);
      stroke_rect(context, b, 1, 0xFFBFBFBFu);
      break;
    case BorderStyle::kNone:
      break;
  }

  TextRenderer &renderer = text_renderer();
  Rect area = text_area();
  float size = font_size();
  float line = renderer.line_height(size);
  // Centred unless one of the cases below replaces it. A line taller than the field sticks out
  // equally above and below: 20 points in a height of 14 starts 3 above the top.
  float y = area.y + (area.height - line) / 2;
  if (vertical_ == ContentVerticalAlignment::kTop || vertical_ == ContentVerticalAlignment::kFill)
    y = area.y;
  if (vertical_ == ContentVerticalAlignment::kBottom) y = area.y + area.height - line;

  std::string shown = display_text();
  if (shown.empty() && !placeholder_.empty()) {
    float w = renderer.text_width(placeholder_, size);
    renderer.draw_line(context, text_left(w), y, placeholder_, size, kPlaceholderColor, area);
  }
  float width = renderer.text_width(shown, size);
  // Measured on the shown string up to the cursor, so with secure entry it is the width of the
  // dots.
  float cursor_x = renderer.text_width(std::string_view(shown).substr(0, display_cursor()), size);
  float x;
  if (width + kCursorWidth <= area.width) {
    scroll_x_ = 0;
    x = text_left(width);
  } else {
    // A text wider than the field scrolls so that the cursor stays inside.
    if (cursor_x - scroll_x_ < 0) scroll_x_ = cursor_x;
    // With an area of 100, a cursor at 150 and no scroll yet, 150 exceeds 98, so the scroll
    // becomes 52 and the cursor is drawn in the last 2 points.
    if (cursor_x - scroll_x_ > area.width - kCursorWidth)
      scroll_x_ = cursor_x - area.width + kCursorWidth;
    // After a deletion the old scroll can be too large; the upper bound pulls the text back so
    // that no gap stays at its end. That bound is above 0 in this branch, as std::clamp needs.
    scroll_x_ = std::clamp(scroll_x_, 0.f, width + kCursorWidth - area.width);
    x = area.x - scroll_x_;
  }
  if (!shown.empty()) renderer.draw_line(context, x, y, shown, size, text_color(), area);
  if (is_first_responder()) {
    Rect cursor = intersect_rects(Rect{x + cursor_x, y, kCursorWidth, line}, area);
    if (cursor.width > 0) context.fill_rect(cursor, text_color());
  }
}

// The control keeps its touches: nothing goes on to the superview.
void TextField::touches_began(const TouchSet &touches, const TouchEvent &event) {
  (void)touches, (void)event;
}

void TextField::touches_moved(const TouchSet &touches, const TouchEvent &event) {
  (void)touches, (void)event;
}

void TextField::touches_ended(const TouchSet &touches, const TouchEvent &event) {
  (void)event;
  if (touches.empty()) return;
  Point p = touches.front()->location_in(this);
  if (!point_inside(p)) return;
  // The begin call may change the text, so the offset is worked out only after it has run.
  if (become_first_responder()) set_cursor(offset_at(p.x));
}

void TextField::touches_cancelled(const TouchSet &touches, const TouchEvent &event) {
  (void)touches, (void)event;
}

}  // namespace platform
