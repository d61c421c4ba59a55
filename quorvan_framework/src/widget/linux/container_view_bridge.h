// The container's side of the bridge to its native view (ContainerView): the only way the
// portable container reaches its scroll view. A null view makes each function do nothing (the
// getters then leave their output untouched).
//
// UI thread only.
#pragma once
#include <cstdint>

#include "eui/eui_rect.h"

struct widget;

// A ContainerView of the rect (points, in the parent view) added to the parent view or the root
// view; its first content size is the rect's right and bottom, without the rules.
void *create_container_view(widget *w, void *parent_view, const rect *r, int32_t visible,
                            uint32_t attributes);
// With the vertical rule 1 a height up to the frame's becomes frame height + 1; the horizontal
// rule likewise for the width. The footer follows the content's end.
void set_container_view_size(void *view, const eui_size *size, int32_t vertical_rule,
                             int32_t horizontal_rule);
void get_container_view_size(void *view, eui_size *out);
void set_container_view_offset(void *view, const eui_point *offset, int32_t animated);
void get_container_view_offset(void *view, eui_point *out);
void set_container_view_scrollbar_enable(void *view, int32_t flag);
void set_container_view_always_bounce_horizontal(void *view, int32_t flag);
void set_container_view_always_bounce_vertical(void *view, int32_t flag);
void set_container_view_keyboard_offset(void *view, int32_t points);
void set_container_view_page_first(void *view, int32_t flag);
void set_container_view_page_last(void *view, int32_t flag);
void set_container_view_support_refresh_page(void *view);
void ios_container_register_keyboard_notify(void *view);
