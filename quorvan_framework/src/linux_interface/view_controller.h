// ViewController: the landscape-only root controller. Its view is a QuorvanView of the main
// screen's bounds; on every rotation callback the view's frame is set back to the main screen's
// bounds when it differs.
//
// UI thread only.
#pragma once
#include "eui/eui_rect.h"
#include "platform/view.h"

class QuorvanView;

class ViewController : public platform::ViewController {
 public:
  ViewController() = default;

  QuorvanView *root_view();
  bool should_autorotate_to(platform::Orientation orientation) override;
  void will_rotate_to(platform::Orientation orientation, double seconds) override;
  void will_animate_rotation_to(platform::Orientation orientation, double seconds) override;
  void did_rotate_from(platform::Orientation orientation) override;

  // The rect of the edit widget being edited, recorded when editing begins; top 0 once it ended.
  const rect &editRect() const { return edit_rect_; }
  void setEditRect(const rect &r) { edit_rect_ = r; }

 protected:
  std::unique_ptr<platform::View> load_view() override;

 private:
  void fit_to_screen();

  rect edit_rect_{0, 0, 0, 0};
};
