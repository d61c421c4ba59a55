#include "widget/linux/kind_views.h"

#include "widget/widget.h"

ContainerView::ContainerView(platform::View *parent, const rect &r, int32_t visible, widget *w,
                             uint32_t attr)
    : NativeWidgetView(parent, r, visible, w, attr),
      internal_id_(w != nullptr ? w->internal_id : 0) {
  set_delegate(this);
}

void *create_button_view(widget *w, void *parent_view, const rect *r, int32_t visible,
                         uint32_t attributes) {
  rect at{0, 0, 0, 0};
  if (r != nullptr) at = *r;
  auto *view =
      new ButtonView(static_cast<platform::View *>(parent_view), at, visible, w, attributes);
  return static_cast<platform::View *>(view);
}
