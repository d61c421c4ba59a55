/*
 * Holds the single first responder and the keyboard state for the whole process, and the text and
 * cursor that each input view edits. become_first_responder() and resign_first_responder() ask the
 * views first, then change the global pointer, then run the begin or end call, and settle the
 * keyboard last. Events enter through deliver_text_input(), and subclasses turn them into calls to
 * the protected editing helpers. Those helpers and the setters keep two rules: text_ stays within
 * kMaxEditTextBytes, and cursor_ sits on a character boundary inside it.
 */
#include "platform/text_input.h"

#include <algorithm>

#include "platform/application.h"
#include "platform/notification.h"
#include "platform/utf8.h"

namespace platform {

const char kKeyboardDidShowNotification[] = "UIKeyboardDidShowNotification";
const char kKeyboardDidHideNotification[] = "UIKeyboardDidHideNotification";

namespace {

// Not owned; the view's destructor clears it, so it does not outlive the view.
TextInputView *g_first_responder = nullptr;
bool g_keyboard_shown = false;
bool g_screen_keyboard = false;

void set_keyboard(bool shown, TextInputView *view) {
  if (g_keyboard_shown == shown) return;
  // Set before the calls below, so that code they run sees the new state in keyboard_shown() and a
  // nested request for the same state returns at once.
  g_keyboard_shown = shown;
  if (Application *app = Application::shared()) app->backend().set_text_input_enabled(shown);
  NotificationCenter::default_center().post(
      Notification{shown ? kKeyboardDidShowNotification : kKeyboardDidHideNotification, view});
}

// "•" (U+2022) for each character of a secure text.
constexpr std::string_view kSecureDot = "\xE2\x80\xA2";

}  // namespace

TextInputView::TextInputView(const Rect &frame) : View(frame) {}

TextInputView::~TextInputView() {
  if (g_first_responder == this) {
    g_first_responder = nullptr;
    // The subclass part is already destroyed here, so its end calls can no longer be reached, and
    // the notice carries no view.
    set_keyboard(false, nullptr);
  }
}

TextInputView *TextInputView::first_responder() {
  return g_first_responder;
}

bool TextInputView::keyboard_shown() {
  return g_keyboard_shown;
}

bool TextInputView::screen_keyboard() {
  return g_screen_keyboard;
}

void TextInputView::set_screen_keyboard(bool on_screen) {
  g_screen_keyboard = on_screen;
}

bool TextInputView::become_first_responder() {
  if (g_first_responder == this) return true;
  // Both checks come before any state is changed, so a refusal by either view leaves the old first
  // responder in place.
  if (!can_begin_editing()) return false;
  if (TextInputView *previous = g_first_responder) {
    if (!previous->can_end_editing()) return false;
    // The keyboard stays up while the input moves from one view to the next.
    g_first_responder = nullptr;
    previous->editing_ended();
    previous->set_needs_display();
  }
  g_first_responder = this;
  editing_began();
  set_needs_display();
  // The begin call may itself have resigned or passed the input on, so the pointer is checked
  // again. When the input came from another view the keyboard is already shown, and set_keyboard()
  // posts nothing.
  if (g_first_responder == this) set_keyboard(true, this);
  return g_first_responder == this;
}

bool TextInputView::resign_first_responder() {
  if (g_first_responder != this) return true;
  if (!can_end_editing()) return false;
  g_first_responder = nullptr;
  editing_ended();
  set_needs_display();
  // The end call may have made another view first responder; the keyboard then stays up. If it
  // made this one first responder again, the result is false.
  if (g_first_responder == nullptr) set_keyboard(false, this);
  return g_first_responder != this;
}

void TextInputView::set_text(std::string_view utf8) {
  std::string clean = utf8_sanitize(utf8);
  // Cut after cleaning, because a replaced byte grows to the three bytes of U+FFFD.
  // insert_at_cursor() relies on this limit.
  clean.resize(utf8_prefix_length(clean, kMaxEditTextBytes));
  text_ = std::move(clean);
  cursor_ = text_.size();
  set_needs_display();
}

void TextInputView::set_cursor(size_t offset) {
  if (offset > text_.size()) offset = text_.size();
  // Back to the start of the character that offset falls in.
  while (offset > 0 && offset < text_.size() &&
         (static_cast<uint8_t>(text_[offset]) & 0xC0) == 0x80)
    --offset;
  if (cursor_ != offset) {
    cursor_ = offset;
    set_needs_display();
  }
}

std::string TextInputView::display_text() const {
  if (!secure_) return text_;
  std::string dots;
  size_t count = utf8_count(text_);
  dots.reserve(count * kSecureDot.size());
  for (size_t i = 0; i < count; ++i) dots.append(kSecureDot);
  return dots;
}

size_t TextInputView::display_offset(size_t text_offset) const {
  if (!secure_) return std::min(text_offset, text_.size());
  // Each character counts as three bytes of dot: in "éa", text offset 2 has one character before
  // it and gives 3. An offset past the end counts as the end.
  return utf8_count(std::string_view(text_).substr(0, text_offset)) * kSecureDot.size();
}

size_t TextInputView::text_offset(size_t display_offset) const {
  if (!secure_) return std::min(display_offset, text_.size());
  size_t pos = 0;
  // The division rounds down, so an offset inside a dot maps to the start of the character it
  // hides: 4 / 3 is 1, one character in.
  for (size_t n = display_offset / kSecureDot.size(); n > 0 && pos < text_.size(); --n)
    pos = utf8_next(text_, pos);
  return pos;
}

void TextInputView::set_secure_text_entry(bool on) {
  secure_ = on;
  set_needs_display();
}

void TextInputView::set_font_size(float size) {
  // Zero, negative and NaN sizes all become 1, so text is not measured with them.
  font_size_ = size > 0 ? size : 1;
  set_needs_display();
}

void TextInputView::set_text_alignment(TextAlignment alignment) {
  alignment_ = alignment;
  set_needs_display();
}

void TextInputView::set_text_color(uint32_t argb) {
  text_color_ = argb;
  set_needs_display();
}

bool TextInputView::insert_at_cursor(std::string_view utf8) {
  // Only whole characters; what is not UTF-8 (and NUL) is dropped.
  std::string clean;
  for (size_t pos = 0; pos < utf8.size();) {
    size_t n = utf8_char_length(utf8, pos);
    if (n == 0) {
      ++pos;
      continue;
    }
    if (!(n == 1 && utf8[pos] == '\0')) clean.append(utf8.substr(pos, n));
    pos += n;
  }
  // Cannot wrap below zero, since text_ never exceeds the limit. Input too long for the room is
  // cut, and the result is still true if part of it went in.
  size_t room = kMaxEditTextBytes - text_.size();
  clean.resize(utf8_prefix_length(clean, room));
  if (clean.empty()) return false;
  text_.insert(cursor_, clean);
  cursor_ += clean.size();
  set_needs_display();
  return true;
}

bool TextInputView::delete_backward() {
  if (cursor_ == 0) return false;
  size_t start = utf8_prev(text_, cursor_);
  text_.erase(start, cursor_ - start);
  cursor_ = start;
  set_needs_display();
  return true;
}

bool TextInputView::delete_forward() {
  if (cursor_ >= text_.size()) return false;
  // The cursor keeps its offset: the text after the deleted character moves up to it.
  text_.erase(cursor_, utf8_next(text_, cursor_) - cursor_);
  set_needs_display();
  return true;
}

void TextInputView::move_cursor(Key key) {
  switch (key) {
    case Key::kLeft:
      set_cursor(utf8_prev(text_, cursor_));
      break;
    case Key::kRight:
      set_cursor(utf8_next(text_, cursor_));
      break;
    case Key::kHome:
      set_cursor(0);
      break;
    case Key::kEnd:
      set_cursor(text_.size());
      break;
    default:
      break;
  }
}

bool deliver_text_input(const PlatformEvent &event) {
  TextInputView *view = g_first_responder;
  if (view == nullptr) return false;
  if (event.type == EventType::kTextInput) {
    view->insert_text(event.text);
    return true;
  }
  if (event.type == EventType::kKeyDown) {
    // The event counts as handled even if the view ignores the key. The view is not used after the
    // call, which may have run its owner's code.
    view->press_key(event.key);
    return true;
  }
  return false;
}

}  // namespace platform
