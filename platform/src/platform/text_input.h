// Text input: the first responder (the one view that takes typed text), the on-screen
// keyboard's show and hide notices, and the editing model the text field and the text view
// share (UTF-8 text with a cursor, the input traits, the look).
//
// Typed text reaches the first responder from the backend's text-input and key events
// (Application hands them to deliver_text_input); tests inject the same events. The keyboard
// counts as shown while any view is first responder: the first view to become it posts
// kKeyboardDidShowNotification and the last to resign posts kKeyboardDidHideNotification, both
// through the default notification center with the view as object, after the view's own
// begin/end calls. While it is shown the backend collects typed text.
//
// Threads: UI thread only.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/backend.h"
#include "platform/view.h"

namespace platform {

extern const char kKeyboardDidShowNotification[];
extern const char kKeyboardDidHideNotification[];

// The longest text a control keeps; typing beyond it is dropped.
constexpr size_t kMaxEditTextBytes = 256 * 1024;

// The tablet OS's values.
enum class TextAlignment : int32_t { kLeft = 0, kCenter = 1, kRight = 2 };
enum class AutocorrectionType : int32_t { kDefault = 0, kNo = 1, kYes = 2 };

class TextInputView : public View {
 public:
  explicit TextInputView(const Rect &frame);
  // A first responder going away resigns without its end calls; the keyboard hides.
  ~TextInputView() override;

  // Asks the view's begin check, makes the previous first responder resign (it may refuse:
  // then nothing changes) and runs the view's begin call. true when the view is first responder
  // afterwards.
  bool become_first_responder();
  // Asks the view's end check and runs its end call. true when the view is no longer first
  // responder.
  bool resign_first_responder();
  bool is_first_responder() const { return first_responder() == this; }
  static TextInputView *first_responder();
  static bool keyboard_shown();
  // Whether the keyboard is one drawn on the screen that covers its lower part while shown (a
  // tablet's), so that views move what is being edited out of its way. Off by default: on a
  // desktop a physical keyboard types and nothing covers the screen.
  static bool screen_keyboard();
  static void set_screen_keyboard(bool on_screen);

  // Typed text (any bytes: what is not UTF-8 is dropped) and editing keys, while first
  // responder.
  virtual void insert_text(std::string_view utf8) = 0;
  virtual void press_key(Key key) = 0;

  // The text; setting it sends no change notice and puts the cursor at the end. Bytes that
  // start no character become U+FFFD.
  const std::string &text() const { return text_; }
  void set_text(std::string_view utf8);
  // A byte offset into text(), always on a character boundary.
  size_t cursor() const { return cursor_; }
  void set_cursor(size_t offset);
  // What is drawn: the text, or one dot per character with secure entry.
  std::string display_text() const;
  // Between offsets into text() and into display_text().
  size_t display_offset(size_t text_offset) const;
  size_t text_offset(size_t display_offset) const;

  bool secure_text_entry() const { return secure_; }
  void set_secure_text_entry(bool on);
  int32_t keyboard_type() const { return keyboard_type_; }
  void set_keyboard_type(int32_t type) { keyboard_type_ = type; }
  int32_t return_key_type() const { return return_key_type_; }
  void set_return_key_type(int32_t type) { return_key_type_ = type; }
  AutocorrectionType autocorrection_type() const { return autocorrection_; }
  void set_autocorrection_type(AutocorrectionType type) { autocorrection_ = type; }
  float font_size() const { return font_size_; }
  void set_font_size(float size);
  TextAlignment text_alignment() const { return alignment_; }
  void set_text_alignment(TextAlignment alignment);
  uint32_t text_color() const { return text_color_; }
  void set_text_color(uint32_t argb);

 protected:
  // The editing delegate's questions and reports, as each kind has them.
  virtual bool can_begin_editing() { return true; }
  virtual void editing_began() {}
  virtual bool can_end_editing() { return true; }
  virtual void editing_ended() {}

  // Editing at the cursor; each returns true when the text changed.
  bool insert_at_cursor(std::string_view utf8);
  bool delete_backward();
  bool delete_forward();
  void move_cursor(Key key);

 private:
  std::string text_;
  size_t cursor_ = 0;
  bool secure_ = false;
  int32_t keyboard_type_ = 0;
  int32_t return_key_type_ = 0;
  AutocorrectionType autocorrection_ = AutocorrectionType::kDefault;
  float font_size_ = 17;
  TextAlignment alignment_ = TextAlignment::kLeft;
  uint32_t text_color_ = 0xFF000000u;
};

// Hands a kTextInput or kKeyDown event to the first responder; false when there is none or the
// event is of another type.
bool deliver_text_input(const PlatformEvent &event);

}  // namespace platform
