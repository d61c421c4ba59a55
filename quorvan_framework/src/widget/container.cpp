// The scroll container's portable side: its record, content bookkeeping and the calls that go to
// its native view.
#include "widget/container.h"

#include <algorithm>

#include "event/event.h"
#include "event/event_dispatcher.h"
#include "widget/linux/container_view_bridge.h"
#include "widget/widget_internal.h"

namespace {

// Turns a widget into its container record, or null when it is null, not valid or of another type.
// The type is read last, after the pointer has passed the other two tests. Most functions below
// start with this call and treat null as a reason to do nothing.
CONTAINER *as_container(widget *c) {
  if (c == nullptr || is_widget_valid(c) == 0 || c->type != WIDGET_TYPE_CONTAINER) return nullptr;
  return reinterpret_cast<CONTAINER *>(c);
}

// Records the size as asked for, before the view applies the rules to it, so that
// recreate_container_view can repeat the same request on a new view.
void apply_content_size(CONTAINER *k, const eui_size &size) {
  k->content_size = size;
  set_container_view_size(k->base.view, &size, k->vertical_rule, k->horizontal_rule);
}

// The view's size changed: the rules are applied to the content size again.
int32_t on_size_change(widget *w, int32_t, void *, int32_t *) {
  CONTAINER *k = as_container(w);
  if (k == nullptr || w->view == nullptr) return 1;
  eui_size size{0, 0};
  // The size is read back from the view and not from content_size, which this handler leaves
  // unchanged.
  get_container_view_size(w->view, &size);
  set_container_view_size(w->view, &size, k->vertical_rule, k->horizontal_rule);
  return 1;
}

// A null parent is allowed, but a parent without a view rules one out for the child, so being
// viewless passes down the tree.
bool may_have_view(widget *parent, uint32_t attributes) {
  return (attributes & WIDGET_ATTR_NO_VIEW) == 0 && (parent == nullptr || parent->view != nullptr);
}

}  // namespace

// Must run after construct_widget has filled the record and before the view is made: it adds the
// insert bit to c->attributes, and those attributes are what create_container_view receives.
int32_t construct_container(widget *c) {
  auto *k = reinterpret_cast<CONTAINER *>(c);
  c->render = nullptr;
  c->attributes |= WIDGET_ATTR_CONTAINER_INSERT;
  set_rect_empty(&k->content);
  connect_event(c, EUI_EVENT_SIZE, nullptr, on_size_change, 0);
  return 0;
}

widget *create_container(int32_t id, widget *parent, const rect *r, uint32_t attributes,
                         int32_t visible) {
  widget *w = widget_alloc(sizeof(CONTAINER));
  if (w == nullptr) return nullptr;
  if (construct_widget(w, id, parent, r, visible, attributes, WIDGET_TYPE_CONTAINER) != 0) {
    widget_free(w);
    return nullptr;
  }
  construct_container(w);
  // Not through the generic final step: a container does not widen a parent container.
  if (may_have_view(parent, attributes)) {
    // Takes w->attributes and not the argument, since only the former carries the bit added by
    // construct_container. When no view results, the widget is still returned and
    // final_init_container can try again.
    w->view = create_container_view(w, parent != nullptr ? parent->view : nullptr, r, visible,
                                    w->attributes);
  }
  return w;
}

void final_init_container(widget *c, widget *parent, const rect *r, int32_t visible,
                          uint32_t attributes) {
  if (c == nullptr) return;
  // An existing view is kept, so calling this after create_container does not make a second one.
  if (c->view == nullptr && may_have_view(parent, attributes)) {
    c->view = create_container_view(c, parent != nullptr ? parent->view : nullptr, r, visible,
                                    c->attributes);
  }
  final_init_widget(c, parent, r, visible, attributes);
}

// The caller must pass a real container, as the cast is not checked. The new view is returned
// without being stored in c->view; storing it is up to the caller.
void *recreate_container_view(widget *c, void *parent_view, const rect *r, int32_t visible) {
  auto *k = reinterpret_cast<CONTAINER *>(c);
  void *view = create_container_view(c, parent_view, r, visible, c->attributes);
  // The size goes to the new view directly, because c->view does not refer to it yet. If either
  // side is zero, there is no earlier content size to restore.
  if (view != nullptr && k->content_size.width > 0 && k->content_size.height > 0)
    set_container_view_size(view, &k->content_size, k->vertical_rule, k->horizontal_rule);
  return view;
}

// Grows the content rectangle and never shrinks it, so moving or removing a child leaves the
// scrollable area as it was. From empty content, a client rectangle of (0, 0, 320, 480) and a
// child at (10, 500, 110, 700) give (0, 0, 320, 700), hence a content size of 320 x 700.
int32_t insert_sub_widget_pro(widget *c, widget *child) {
  CONTAINER *k = as_container(c);
  if (k == nullptr || child == nullptr || child->type == 275) return -1;
  rect client;
  get_widget_client_rect(c, &client);
  rect child_rect;
  widget_current_rect(child, &child_rect);
  // The client rectangle is added on each call, since the widget may have been resized since the
  // last one.
  union_rect(&k->content, &k->content, &client);
  union_rect(&k->content, &k->content, &child_rect);
  apply_content_size(k, eui_size{rect_width(&k->content), rect_height(&k->content)});
  return 0;
}

// Gives the rectangle gathered from the children, which can differ from the view's content size
// after set_container_rect.
int32_t get_container_content_rect(widget *c, rect *out) {
  CONTAINER *k = as_container(c);
  if (k == nullptr || out == nullptr) return -1;
  *out = k->content;
  return 0;
}

int32_t set_container_rect(widget *c, const rect *r) {
  CONTAINER *k = as_container(c);
  if (k == nullptr || r == nullptr) return -1;
  // k->content is left alone, so the next insert_sub_widget_pro computes the size from the
  // children again and replaces this one.
  apply_content_size(k, eui_size{rect_width(r), rect_height(r)});
  return 0;
}

int32_t get_container_size(widget *c, eui_size *out) {
  if (out == nullptr) return -1;
  *out = eui_size{0, 0};
  CONTAINER *k = as_container(c);
  if (k == nullptr) return -1;
  // This is the view's own figure, so with the vertical rule set it can be taller than the
  // recorded content_size.
  get_container_view_size(c->view, out);
  return 0;
}

int32_t get_container_client_rect(widget *c, rect *out) {
  if (out == nullptr) return -1;
  eui_size size{0, 0};
  int32_t result = get_container_size(c, &size);
  // The rectangle is written on failure as well: it is then (0, 0, 0, 0) and the result is -1.
  eui_set_rect_value(out, 0, 0, size.width, size.height);
  return result;
}

// The offset call's result is not checked, so a widget that is no container gets an offset of (0,
// 0). For a 320 x 480 container scrolled to (0, 150) the result is (0, 150, 320, 630).
int32_t get_container_visible_rect(widget *c, rect *out) {
  if (c == nullptr || out == nullptr) return -1;
  eui_point offset{0, 0};
  get_container_content_offset(c, &offset);
  eui_size size{0, 0};
  get_widget_size(c, &size);
  eui_set_rect_value(out, offset.x, offset.y, offset.x + size.width, offset.y + size.height);
  return 0;
}

int32_t set_container_content_offset(widget *c, const eui_point *offset, int32_t animated) {
  CONTAINER *k = as_container(c);
  if (k == nullptr || offset == nullptr) return 0;
  // Only the lower bound is applied here: (-5, 40) becomes (0, 40), while an offset past the
  // content's end goes to the view as it is.
  eui_point to{std::max(offset->x, 0), std::max(offset->y, 0)};
  uint32_t internal_id = c->internal_id;
  set_container_view_offset(c->view, &to, animated);
  // The did-scroll callback may have destroyed the container.
  if (animated == 0 && k->offset_handler != nullptr && is_widget_internal_id_valid(internal_id))
    k->offset_handler(c);
  return 0;
}

int32_t get_container_content_offset(widget *c, eui_point *out) {
  if (out == nullptr) return -1;
  *out = eui_point{0, 0};
  CONTAINER *k = as_container(c);
  if (k == nullptr) return -1;
  get_container_view_offset(c->view, out);
  return 0;
}

int32_t container_enable_vertical_scroll(widget *c) {
  CONTAINER *k = as_container(c);
  if (k == nullptr) return -1;
  // Only the record changes here; the view learns of the rule through apply_content_size or
  // on_size_change.
  k->vertical_rule = 1;
  return 0;
}

int32_t get_container_scrollbar_width(widget *c) {
  // The type is not checked, so a widget of another kind also gets 8.
  return c != nullptr ? CONTAINER_SCROLLBAR_WIDTH : 0;
}

// The callback slots set from here on live in the record and not in the view, so they stay in
// force when recreate_container_view makes a new view.
void set_container_proc_did_scroll(widget *c, container_proc proc) {
  if (CONTAINER *k = as_container(c)) k->did_scroll = proc;
}

void set_container_proc_will_begin_decelerating(widget *c, container_proc proc) {
  if (CONTAINER *k = as_container(c)) k->will_begin_decelerating = proc;
}

void set_container_proc_did_end_decelerating(widget *c, container_proc proc) {
  if (CONTAINER *k = as_container(c)) k->did_end_decelerating = proc;
}

void set_container_proc_did_end_scrolling_animation(widget *c, container_proc proc) {
  if (CONTAINER *k = as_container(c)) k->did_end_scrolling_animation = proc;
}

void set_container_proc_will_begin_draging(widget *c, container_proc proc) {
  if (CONTAINER *k = as_container(c)) k->will_begin_dragging = proc;
}

void set_container_proc_did_end_draging(widget *c, container_drag_proc proc) {
  if (CONTAINER *k = as_container(c)) k->did_end_dragging = proc;
}

// This slot is called from the portable side: set_container_content_offset runs it after a jump
// without animation.
void set_container_offset_handler(widget *c, container_proc proc) {
  CONTAINER *k = as_container(c);
  if (k != nullptr && proc != nullptr) k->offset_handler = proc;
}

void set_container_proc_previous_page(widget *c, container_proc proc) {
  CONTAINER *k = as_container(c);
  if (k != nullptr && proc != nullptr) k->previous_page = proc;
}

void set_container_proc_next_page(widget *c, container_proc proc) {
  CONTAINER *k = as_container(c);
  if (k != nullptr && proc != nullptr) k->next_page = proc;
}

// This setting and those down to set_container_page_last go straight to the view and are not kept
// in the record. recreate_container_view does not repeat them, so a caller that wants them on a
// new view sets them again.
void set_container_scrollbar_enable(widget *c, int32_t flag) {
  if (as_container(c) != nullptr) set_container_view_scrollbar_enable(c->view, flag);
}

void set_container_always_bounce_horizontal(widget *c, int32_t flag) {
  if (as_container(c) != nullptr) set_container_view_always_bounce_horizontal(c->view, flag);
}

void set_container_always_bounce_vertical(widget *c, int32_t flag) {
  if (as_container(c) != nullptr) set_container_view_always_bounce_vertical(c->view, flag);
}

void container_register_keyboard_notify(widget *c) {
  if (as_container(c) != nullptr) ios_container_register_keyboard_notify(c->view);
}

void set_container_keyboard_offset(widget *c, int32_t points) {
  if (as_container(c) != nullptr) set_container_view_keyboard_offset(c->view, points);
}

void set_container_support_refresh_page(widget *c) {
  if (as_container(c) != nullptr) set_container_view_support_refresh_page(c->view);
}

void set_container_page_first(widget *c, int32_t flag) {
  if (as_container(c) != nullptr) set_container_view_page_first(c->view, flag);
}

void set_container_page_last(widget *c, int32_t flag) {
  if (as_container(c) != nullptr) set_container_view_page_last(c->view, flag);
}

// Writes the record and calls no view, so it works the same for a container without one and
// changes nothing on the screen.
void set_container_horizon_scrollbar_visible(widget *c, int32_t flag) {
  if (CONTAINER *k = as_container(c)) k->horizon_scrollbar_visible = flag;
}

void set_container_vertical_scrollbar_visible(widget *c, int32_t flag) {
  if (CONTAINER *k = as_container(c)) k->vertical_scrollbar_visible = flag;
}
