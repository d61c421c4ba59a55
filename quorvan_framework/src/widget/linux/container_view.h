// ContainerView: the native view of a scroll container (and of the list view built on it). A
// platform scroll view that is its own delegate: each scroll moment goes to the container's
// callback of the same name, after a check that the container is still alive. Its touches go
// through the common touch translation (mouse events for the container widget) before the
// scroll view's own handling, as the other kinds' views do (widget/linux/kind_views.h). It carries
// the pull-to-page header and footer and shifts its content above the on-screen keyboard when asked
// to.
//
// UI thread only.
#pragma once
#include <cstdint>

#include "platform/notification.h"
#include "platform/scroll_view.h"
#include "widget/linux/kind_views.h"
#include "widget/linux/refresh_header_view.h"

struct widget;

class ContainerView : public NativeWidgetView<platform::ScrollView>,
                      public platform::ScrollViewDelegate,
                      public RefreshContainerHeaderDelegate {
 public:
  static constexpr float kHeaderTop = -50;
  static constexpr float kFooterGap = 30;

  // initWithFrame:rect:visible:widget:attr:
  ContainerView(platform::View *parent, const rect &r, int32_t visible, widget *w, uint32_t attr);
  ~ContainerView() override;

  // The widget's internal id at creation: the view checks it before it calls back.
  uint32_t widgetInternalId() const { return internal_id; }
  // With the rules: a height (width) up to the frame's becomes the frame's + 1 when the vertical
  // (horizontal) rule is 1. The footer follows the content's end.
  void setContentSizeWithRules(const platform::Size &size, int32_t vertical_rule,
                               int32_t horizontal_rule);
  // setSupportRefreshPage: the header and the footer, once each.
  void setSupportRefreshPage();
  RefreshContainerHeaderView *header() const { return header_; }
  RefreshContainerHeaderView *footer() const { return footer_; }
  bool reloading() const { return _reloading != 0; }
  void setKeyboardOffset(float points) { keyboard_offset = points; }
  // Observes the keyboard showing and hiding, until the view is released.
  void registerKeyboardNotify();
  // Also ends the keyboard observation.
  void uninit() override;

  // ---- The scroll view's delegate (itself).
  void scroll_view_did_scroll(platform::ScrollView &view) override;
  void scroll_view_will_begin_dragging(platform::ScrollView &view) override;
  void scroll_view_did_end_dragging(platform::ScrollView &view, bool will_decelerate) override;
  void scroll_view_will_begin_decelerating(platform::ScrollView &view) override;
  void scroll_view_did_end_decelerating(platform::ScrollView &view) override;
  void scroll_view_did_end_scrolling_animation(platform::ScrollView &view) override;
  void scroll_view_did_scroll_to_top(platform::ScrollView &view) override;

  // ---- The header's delegate.
  bool RefreshContainerHeaderDataSourceIsLoading(RefreshContainerHeaderView *view) override;
  void RefreshContainerHeaderDidTriggerRefresh(RefreshContainerHeaderView *view,
                                               int32_t direction) override;

  uint32_t internal_id;
  platform::Size real_content_size;
  int32_t refresh_page_support = 0;
  uint8_t _reloading = 0;
  float keyboard_offset = 0;

 private:
  // The container widget, when it is still alive.
  widget *live_widget() const;
  void keyboardDidShow();
  void keyboardDidHide();
  void stopObserving();

  RefreshContainerHeaderView *header_ = nullptr;
  RefreshContainerHeaderView *footer_ = nullptr;
  platform::ObserverId keyboard_show_ = 0;
  platform::ObserverId keyboard_hide_ = 0;
};
