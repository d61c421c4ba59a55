// The scroll container (type 274): a widget whose children lie on a scrollable content area that
// may be larger than the widget. Its native view is a scroll view (widget/linux/container_view)
// that scrolls, bounces and decelerates by itself and reports its moments to the callbacks set
// here; the list view (widget/listviewex.h) is built on them.
//
// Content: the container keeps a content rectangle, the union of its client rectangle and the
// rectangles of the children finished under it (final_init_widget counts each new child), and
// sets the scroll view's content size to that rectangle's size. With the vertical rule set the
// content is kept at least one point taller than the view, so that it can always be pulled.
//
// Pull-to-page: after set_container_support_refresh_page a header above the content and a
// footer below it ask for the previous or the next page (the page callbacks) when a drag ends
// more than a quarter of the view's height past the content's edge. Once a page was asked for,
// neither asks again for the rest of the container's life: a screen that pages shows the new
// page in a new container.
//
// Every function takes the container widget first. Functions that go to the native view do
// nothing for a container without one (a NULL container included); getters then leave zeros.
// Threads: UI thread only.
#pragma once
#include <cstdint>

#include "widget/widget.h"

typedef void (*container_proc)(widget *container);
typedef void (*container_drag_proc)(widget *container, int32_t will_decelerate);

struct CONTAINER {
  widget base;
  rect content;  // points; empty after creation
  int32_t horizontal_rule;
  int32_t vertical_rule;
  container_proc did_scroll;
  container_proc will_begin_decelerating;
  container_proc did_end_decelerating;
  container_proc did_end_scrolling_animation;
  container_proc will_begin_dragging;
  container_drag_proc did_end_dragging;
  container_proc offset_handler;
  container_proc previous_page;
  container_proc next_page;
  // Recorded only: no indicator widget exists.
  int32_t horizon_scrollbar_visible;
  int32_t vertical_scrollbar_visible;
  // The content size last given to the native view, so that a view made anew gets it back.
  eui_size content_size;
  // 1 when the record is a list view's (widget/listviewex.h).
  int32_t is_list;
};

#define CONTAINER_SCROLLBAR_WIDTH 8

// Attributes come before visible. NULL when memory runs out. The container is not counted into
// a parent container's content.
widget *create_container(int32_t id, widget *parent, const rect *r, uint32_t attributes,
                         int32_t visible);
// For kinds built on the container (the list view): sets the container's own fields of a record
// made by construct_widget (type 274). 0.
int32_t construct_container(widget *c);
// Makes the native view when there is none, then the generic final step, which counts the
// container into a parent container.
void final_init_container(widget *c, widget *parent, const rect *r, int32_t visible,
                          uint32_t attributes);

// The scroll container a widget counts into: its parent when that is a container.
// Widens the content rectangle by the child's rectangle (and the client rectangle) and sets the
// content size from it. 0; -1 for a child of type 275 or a missing argument.
int32_t insert_sub_widget_pro(widget *c, widget *child);

int32_t get_container_content_rect(widget *c, rect *out);
// Content size := the rect's width and height, with the rules.
int32_t set_container_rect(widget *c, const rect *r);
// The native content size, truncated to whole points.
int32_t get_container_size(widget *c, eui_size *out);
// (0, 0, content width, content height).
int32_t get_container_client_rect(widget *c, rect *out);
// (offset x, offset y, offset x + widget width, offset y + widget height); -1 for NULL.
int32_t get_container_visible_rect(widget *c, rect *out);
// Coordinates below 0 become 0. Without animation the offset handler runs at once.
int32_t set_container_content_offset(widget *c, const eui_point *offset, int32_t animated);
// Truncated to whole points.
int32_t get_container_content_offset(widget *c, eui_point *out);
// Vertical rule := 1, applied from the next content-size change.
int32_t container_enable_vertical_scroll(widget *c);
// 8, or 0 for NULL.
int32_t get_container_scrollbar_width(widget *c);

// NULL clears the slot.
void set_container_proc_did_scroll(widget *c, container_proc proc);
void set_container_proc_will_begin_decelerating(widget *c, container_proc proc);
void set_container_proc_did_end_decelerating(widget *c, container_proc proc);
void set_container_proc_did_end_scrolling_animation(widget *c, container_proc proc);
void set_container_proc_will_begin_draging(widget *c, container_proc proc);
void set_container_proc_did_end_draging(widget *c, container_drag_proc proc);
// These keep the old slot when given NULL.
void set_container_offset_handler(widget *c, container_proc proc);
void set_container_proc_previous_page(widget *c, container_proc proc);
void set_container_proc_next_page(widget *c, container_proc proc);

void set_container_scrollbar_enable(widget *c, int32_t flag);
void set_container_always_bounce_horizontal(widget *c, int32_t flag);
void set_container_always_bounce_vertical(widget *c, int32_t flag);
void container_register_keyboard_notify(widget *c);
void set_container_keyboard_offset(widget *c, int32_t points);
// Adds the header and the footer (once each).
void set_container_support_refresh_page(widget *c);
// The header (first) or footer (last) shows "no more pages" (flag non-zero) or its normal state.
void set_container_page_first(widget *c, int32_t flag);
void set_container_page_last(widget *c, int32_t flag);
void set_container_horizon_scrollbar_visible(widget *c, int32_t flag);
void set_container_vertical_scrollbar_visible(widget *c, int32_t flag);

// Makes a container's native view anew after the list view freed it (event 1056): it comes back
// with the content size it had, scrolled to the top.
void *recreate_container_view(widget *c, void *parent_view, const rect *r, int32_t visible);
