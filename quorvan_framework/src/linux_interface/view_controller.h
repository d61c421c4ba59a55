// ViewController: the landscape-only root controller. Its view is a QuorvanView of the main
// screen's bounds; on every rotation callback the view's frame is set back to the main screen's
// bounds when it differs.
//
// It is also the delegate of the edit widgets' native text fields and text views: it records the
// field or view being edited and its edit widget's rectangle (in the parent's points, as the
// scroll container's keyboard shift reads it) while editing lasts, runs a text field's begin
// handler when the field is about to edit, hides the keyboard and runs the return handler on
// Return in a text field, and runs a text view's text-change handler on each change. Ending and
// clearing are always allowed.
//
// UI thread only.
#pragma once
#include "eui/eui_rect.h"
#include "platform/text_field.h"
#include "platform/text_view.h"
#include "platform/view.h"

class QuorvanView;

class ViewController : public platform::ViewController,
                       public platform::TextFieldDelegate,
                       public platform::TextViewDelegate {
 public:
  ViewController() = default;

  QuorvanView *root_view();
  bool should_autorotate_to(platform::Orientation orientation) override;
  void will_rotate_to(platform::Orientation orientation, double seconds) override;
  void will_animate_rotation_to(platform::Orientation orientation, double seconds) override;
  void did_rotate_from(platform::Orientation orientation) override;

  // The edit being edited: its field or view (null when none) and its rectangle (all 0 when
  // none).
  platform::TextField *activeTextField() const { return active_field_; }
  platform::TextView *activeTextView() const { return active_view_; }
  const rect &editRect() const { return edit_rect_; }

  bool text_field_should_begin_editing(platform::TextField &field) override;
  void text_field_did_begin_editing(platform::TextField &field) override;
  bool text_field_should_end_editing(platform::TextField &field) override;
  void text_field_did_end_editing(platform::TextField &field) override;
  bool text_field_should_clear(platform::TextField &field) override;
  bool text_field_should_return(platform::TextField &field) override;

  bool text_view_should_begin_editing(platform::TextView &view) override;
  void text_view_did_begin_editing(platform::TextView &view) override;
  bool text_view_should_end_editing(platform::TextView &view) override;
  void text_view_did_end_editing(platform::TextView &view) override;
  void text_view_did_change(platform::TextView &view) override;
  void setEditRect(const rect &r) { edit_rect_ = r; }

 protected:
  std::unique_ptr<platform::View> load_view() override;

 private:
  void fit_to_screen();

  platform::TextField *active_field_ = nullptr;
  platform::TextView *active_view_ = nullptr;
  rect edit_rect_{0, 0, 0, 0};
};
