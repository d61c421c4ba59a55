/*
 * Supplies the native controls of the edit widget: a single-line text field or a multi-line text
 * view, made by one factory and then handled through an opaque view pointer. Each control lets the
 * widget draw first and puts its own text on top, and passes swipes to the common widget code.
 * Handlers are stored in the control by the setter functions; the field's editing-changed action
 * and the view controller, which is the control's delegate, lead back to them. Detaching clears
 * the widget and handlers before editing ends, so the control can outlive its widget.
 */
#include "widget/linux/edit_view.h"

#include <cstring>
#include <string>

#include "linux_interface/quorvan_delegate.h"
#include "linux_interface/view_controller.h"
#include "widget/linux/edit_view_bridge.h"
#include "widget/linux/native_text.h"
#include "widget/widget.h"

namespace {

constexpr float kSystemFontSize = 20;
constexpr float kEditTextInset = 4;  // points between the outline and the text

// Turns edges into origin and size: left 10 and right 110 become x 10 and width 100.
platform::Rect frame_of(const rect &r) {
  return platform::Rect{static_cast<float>(r.left), static_cast<float>(r.top),
                        static_cast<float>(r.right - r.left), static_cast<float>(r.bottom - r.top)};
}

// Matches the field and the text view alike, for calls that treat both the same; the two casts
// below tell them apart. The void pointer must come from a platform::View pointer, as
// create_edit_view returns it.
platform::TextInputView *as_input(void *view) {
  return dynamic_cast<platform::TextInputView *>(static_cast<platform::View *>(view));
}
TextFieldView *as_field(void *view) {
  return dynamic_cast<TextFieldView *>(static_cast<platform::View *>(view));
}
TextViewView *as_text_view(void *view) {
  return dynamic_cast<TextViewView *>(static_cast<platform::View *>(view));
}

}  // namespace

// ---- TextFieldView

TextFieldView::TextFieldView(platform::View *parent, const rect &r, int32_t visible, widget *w,
                             uint32_t attr)
    : platform::TextField(frame_of(r)), iWidget(w), iAttr(attr) {
  IOSWidgetCommon::initView(this, parent, visible);
}

// Inside the destructor this runs the class's own uninit, which only clears members and the
// action, so it does no harm after an earlier detach.
TextFieldView::~TextFieldView() {
  uninit();
}

// The order matters: the widget's drawing goes underneath, and drawn second it would cover the
// text.
void TextFieldView::draw(platform::DrawContext &context, const platform::Rect &dirty) {
  IOSWidgetCommon::drawInContext(context, dirty, iWidget, layered);
  platform::TextField::draw(context, dirty);
}

void TextFieldView::processLeftSwipe(const platform::TouchSet &ended) {
  IOSWidgetCommon::processLeftSwipe(iWidget, ended);
}
void TextFieldView::processRightSwipe(const platform::TouchSet &ended) {
  IOSWidgetCommon::processRightSwipe(iWidget, ended);
}
void TextFieldView::processUpSwipe(const platform::TouchSet &) {
  IOSWidgetCommon::processUpSwipe(iWidget);
}
void TextFieldView::processDownSwipe(const platform::TouchSet &) {
  IOSWidgetCommon::processDownSwipe(iWidget);
}

void TextFieldView::uninit() {
  iWidget = nullptr;
  iHandler = iBhandler = nullptr;
  text_change_handler = nullptr;
  text_change_user_data = nullptr;
  // Dropping the action as well means that later changes to the text no longer enter
  // textFieldDidChange.
  set_editing_changed_action(nullptr);
}

// The text pointer is good only for the length of the call, so a handler that needs the text later
// must copy it. The begin handler's conditions are read after the text handler returns, so a
// detach made there also stops the second call.
void TextFieldView::textFieldDidChange() {
  if (text_change_handler != nullptr) text_change_handler(text().c_str(), text_change_user_data);
  if (begin_on_change && iBhandler != nullptr && iWidget != nullptr) iBhandler(iWidget);
}

// Runs the stored handler rather than storing one; ios_set_edit_return_handler does the storing.
// The edit passed in is used, not iWidget.
void TextFieldView::setReturnHandler(widget *edit) {
  if (iHandler != nullptr && edit != nullptr) iHandler(edit);
}

// Runs the begin handler on the controller's request, whatever begin_on_change says; that flag
// only governs the call from textFieldDidChange.
void TextFieldView::setBeginHandler(widget *edit) {
  if (iBhandler != nullptr && edit != nullptr) iBhandler(edit);
}

// ---- TextViewView

TextViewView::TextViewView(platform::View *parent, const rect &r, int32_t visible, widget *w,
                           uint32_t attr)
    : platform::TextView(frame_of(r)), iWidget(w), iAttr(attr) {
  IOSWidgetCommon::initView(this, parent, visible);
}

TextViewView::~TextViewView() {
  uninit();
}

void TextViewView::draw(platform::DrawContext &context, const platform::Rect &dirty) {
  IOSWidgetCommon::drawInContext(context, dirty, iWidget, layered);
  platform::TextView::draw(context, dirty);
}

void TextViewView::processLeftSwipe(const platform::TouchSet &ended) {
  IOSWidgetCommon::processLeftSwipe(iWidget, ended);
}
void TextViewView::processRightSwipe(const platform::TouchSet &ended) {
  IOSWidgetCommon::processRightSwipe(iWidget, ended);
}
void TextViewView::processUpSwipe(const platform::TouchSet &) {
  IOSWidgetCommon::processUpSwipe(iWidget);
}
void TextViewView::processDownSwipe(const platform::TouchSet &) {
  IOSWidgetCommon::processDownSwipe(iWidget);
}

// A text view has neither a begin handler nor an editing-changed action, so there is less to clear
// than in the field.
void TextViewView::uninit() {
  iWidget = nullptr;
  iHandler = nullptr;
  text_change_handler = nullptr;
  text_change_user_data = nullptr;
}

// ---- Native functions

void *create_edit_view(widget *w, void *parent_view, const rect *r, int32_t visible,
                       uint32_t attributes, int32_t multi_line, int32_t kind, void *delegate) {
  // The checks come before any allocation, so a null result leaves no half-made control behind.
  // The delegate must point to a QuorvanDelegate, as the cast below cannot verify it.
  if (r == nullptr || delegate == nullptr) return nullptr;
  ViewController *controller = static_cast<QuorvanDelegate *>(delegate)->controller();
  if (controller == nullptr) return nullptr;
  use_framework_text_renderer();
  auto *parent = static_cast<platform::View *>(parent_view);
  platform::TextInputView *input;
  if (multi_line == 0) {
    auto *field = new TextFieldView(parent, *r, visible, w, attributes);
    // The downcast holds because this action is installed only on fields created here as
    // TextFieldView.
    field->set_editing_changed_action(
        [](platform::TextField &f) { static_cast<TextFieldView &>(f).textFieldDidChange(); });
    if (kind == EDIT_KIND_PASSWORD) field->set_secure_text_entry(true);
    // The number kind affects only the single-line field; a multi-line edit of that kind is set up
    // like a plain one, while the password kind hides the text in both.
    if (kind == EDIT_KIND_NUMBER) field->set_keyboard_type(4);
    field->set_adjusts_font_size_to_fit_width(false);
    field->set_border_style(platform::BorderStyle::kNone);
    // The edit widget draws its own one-point outline over the field's edge: the text (and a
    // password's first dot) stands clear of it.
    field->set_text_inset(kEditTextInset);
    field->set_content_vertical_alignment(platform::ContentVerticalAlignment::kCenter);
    field->set_delegate(controller);
    input = field;
  } else {
    auto *text_view = new TextViewView(parent, *r, visible, w, attributes);
    if (kind == EDIT_KIND_PASSWORD) text_view->set_secure_text_entry(true);
    text_view->set_editable(true);
    text_view->set_content_inset(platform::EdgeInsets{});
    text_view->set_clips_to_bounds(true);
    text_view->set_delegate(controller);
    input = text_view;
  }
  input->set_text_alignment(platform::TextAlignment::kLeft);
  input->set_autocorrection_type(platform::AutocorrectionType::kNo);
  input->set_font_size(kSystemFontSize);
  // Handed out as a platform::View pointer because the helper casts start from that type.
  return static_cast<platform::View *>(input);
}

int32_t edit_view_get_content(void *view, char *buffer, int32_t size) {
  platform::TextInputView *input = as_input(view);
  if (input == nullptr || buffer == nullptr) return 0;
  const std::string &text = input->text();
  size_t count = size <= 0 ? 0 : std::min(text.size(), static_cast<size_t>(size));
  std::memcpy(buffer, text.data(), count);
  buffer[count] = '\0';
  return 0;
}

int32_t edit_view_set_content(void *view, const char *text) {
  platform::TextInputView *input = as_input(view);
  // A null text leaves the content as it is; an empty string is passed on and clears it.
  if (input != nullptr && text != nullptr) input->set_text(text);
  return 0;
}

int32_t ios_set_edit_text_change_handler(void *view, edit_text_change_handler handler,
                                         void *user_data) {
  // The handler and its user data are replaced together, so one is never paired with the other's
  // older value. The result is 0 even when neither class matches.
  if (TextFieldView *field = as_field(view)) {
    field->text_change_handler = handler;
    field->text_change_user_data = user_data;
  } else if (TextViewView *text_view = as_text_view(view)) {
    text_view->text_change_handler = handler;
    text_view->text_change_user_data = user_data;
  }
  return 0;
}

int32_t ios_set_edit_return_handler(void *view, edit_handler handler) {
  if (TextFieldView *field = as_field(view)) {
    field->iHandler = handler;
    return 0;
  }
  if (TextViewView *text_view = as_text_view(view)) {
    text_view->iHandler = handler;
    return 0;
  }
  return 1;
}

int32_t ios_set_edit_begin_handler(void *view, edit_handler handler) {
  TextFieldView *field = as_field(view);
  if (field == nullptr) return 1;
  field->iBhandler = handler;
  // From here on each text change also runs the begin handler. The flag stays set when a null
  // handler is stored, and textFieldDidChange then skips the call.
  field->begin_on_change = true;
  return 0;
}

int32_t ios_edit_set_keyborad_type(void *view, int32_t type) {
  TextFieldView *field = as_field(view);
  if (field == nullptr) return 0;
  // Types 2 to 7 pass unchanged, 1 and 8 both give 1, and everything else falls back to 0: 5 stays
  // 5, 8 becomes 1, 9 becomes 0.
  int32_t keyboard = 0;
  if (type == 1 || type == 8) {
    keyboard = 1;
  } else if (type >= 2 && type <= 7) {
    keyboard = type;
  }
  field->set_keyboard_type(keyboard);
  return 0;
}

int32_t ios_edit_set_keyboard_return_type(void *view, int32_t type) {
  TextFieldView *field = as_field(view);
  if (field == nullptr) return 0;
  // Values outside 1 to 10 fall back to 0, so 10 is kept and 11 becomes 0.
  field->set_return_key_type(type >= 1 && type <= 10 ? type : 0);
  return 0;
}

int32_t edit_set_show_keyboard(void *view, int32_t flag) {
  platform::TextInputView *input = as_input(view);
  if (input == nullptr) return 0;
  // Only the low byte counts: 1 shows the keyboard, while 256 has a zero low byte and hides it.
  if ((flag & 0xFF) != 0) {
    input->become_first_responder();
  } else {
    input->resign_first_responder();
  }
  return 0;
}

void edit_view_detach(void *view) {
  platform::TextInputView *input = as_input(view);
  if (input == nullptr) return;
  // Must precede the resign below: giving up the keyboard can cause end-of-editing reports, and by
  // then the control holds no widget or handler to call.
  if (auto *p = dynamic_cast<IOSWidgetProtocol *>(input)) p->uninit();
  // The control is leaving the screen: editing ends and the keyboard goes.
  if (input->is_first_responder()) input->resign_first_responder();
}
