/*
 * Makes the native button for a widget, at an empty rectangle when none is given.
 */
#include "widget/linux/kind_views.h"

#include "widget/widget.h"

void *create_button_view(widget *w, void *parent_view, const rect *r, int32_t visible,
                         uint32_t attributes) {
  rect at{0, 0, 0, 0};
  if (r != nullptr) at = *r;
  auto *view =
      new ButtonView(static_cast<platform::View *>(parent_view), at, visible, w, attributes);
  // ButtonView has several bases, so the void pointer must hold its View part for a later cast
  // back to platform::View to be valid.
  return static_cast<platform::View *>(view);
}
