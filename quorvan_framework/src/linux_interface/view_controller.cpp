#include "linux_interface/view_controller.h"

#include "linux_interface/quorvan_view.h"
#include "platform/screen.h"
#include "widget/linux/edit_view.h"
#include "widget/widget.h"

QuorvanView *ViewController::root_view() {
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

// ---- The edits' delegate

namespace {

rect edit_rect_of(widget *edit) {
  rect r{0, 0, 0, 0};
  if (edit != nullptr) get_widget_rect(edit, &r);
  return r;
}

}  // namespace

bool ViewController::text_field_should_begin_editing(platform::TextField &field) {
  if (auto *view = dynamic_cast<TextFieldView *>(&field)) view->setBeginHandler(view->iWidget);
  return true;
}

void ViewController::text_field_did_begin_editing(platform::TextField &field) {
  active_field_ = &field;
  auto *view = dynamic_cast<TextFieldView *>(&field);
  edit_rect_ = edit_rect_of(view != nullptr ? view->iWidget : nullptr);
}

bool ViewController::text_field_should_end_editing(platform::TextField &field) {
  (void)field;
  return true;
}

void ViewController::text_field_did_end_editing(platform::TextField &field) {
  if (active_field_ == &field) active_field_ = nullptr;
  edit_rect_ = rect{0, 0, 0, 0};
}

bool ViewController::text_field_should_clear(platform::TextField &field) {
  (void)field;
  return true;
}

bool ViewController::text_field_should_return(platform::TextField &field) {
  // The keyboard goes first, then the return handler runs.
  field.resign_first_responder();
  if (auto *view = dynamic_cast<TextFieldView *>(&field)) view->setReturnHandler(view->iWidget);
  return true;
}

bool ViewController::text_view_should_begin_editing(platform::TextView &view) {
  (void)view;
  return true;
}

void ViewController::text_view_did_begin_editing(platform::TextView &view) {
  active_view_ = &view;
  auto *edit = dynamic_cast<TextViewView *>(&view);
  edit_rect_ = edit_rect_of(edit != nullptr ? edit->iWidget : nullptr);
}

bool ViewController::text_view_should_end_editing(platform::TextView &view) {
  (void)view;
  return true;
}

void ViewController::text_view_did_end_editing(platform::TextView &view) {
  if (active_view_ == &view) active_view_ = nullptr;
  edit_rect_ = rect{0, 0, 0, 0};
}

void ViewController::text_view_did_change(platform::TextView &view) {
  auto *edit = dynamic_cast<TextViewView *>(&view);
  if (edit != nullptr && edit->text_change_handler != nullptr)
    edit->text_change_handler(view.text().c_str(), edit->text_change_user_data);
}
