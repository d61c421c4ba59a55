// Widget geometry, coordinate conversion, visibility, enabling, focus, capture, selection and
// the plain fields.
#include <new>

#include "eui/eui_module.h"
#include "event/event.h"
#include "event/event_process.h"
#include "widget/linux/widget_view_bridge.h"
#include "widget/widget.h"
#include "widget/widget_internal.h"
#include "window/window.h"
#include "window/window_manager.h"

namespace {

// Picks the windows whose rect set_widget_rect moves down by the status bar height; a window with
// WIDGET_ATTR_NO_VIEW is left out.
bool is_status_bar_window(const widget *w) {
  return w->type == WIDGET_TYPE_WINDOW && (w->attributes & WIDGET_ATTR_NO_VIEW) == 0;
}

// If the event cannot be made, the new size stays in force and no handler hears of it.
void send_size_event(widget *w, int32_t width, int32_t height) {
  eui_size size{width, height};
  event *ev = create_size_event(EUI_EVENT_SIZE, w, &size);
  if (ev != nullptr) send_event(ev);
}

// The position of a widget in its parent, as the view has it when there is one.
void position_of(const widget *w, int32_t *x, int32_t *y) {
  rect r;
  widget_current_rect(w, &r);
  *x = r.left;
  *y = r.top;
}

}  // namespace

// The view wins over the stored fields whenever there is one. Without a view, left 10, top 20,
// width 100 and height 50 give the rect (10, 20, 110, 70).
void widget_current_rect(const widget *w, rect *out) {
  if (w->view != nullptr) {
    get_widget_view_rect(w->view, out);
    return;
  }
  eui_set_rect_value(out, w->left, w->top, w->left + w->width, w->top + w->height);
}

// ---- Geometry

int32_t get_widget_rect(const widget *w, rect *out) {
  // The getters here return 1 for a null argument and 0 on success, whereas set_widget_rect and
  // set_widget_size return 1 when something changed.
  if (w == nullptr || out == nullptr) return 1;
  widget_current_rect(w, out);
  return 0;
}

int32_t get_widget_pos(const widget *w, eui_point *out) {
  if (w == nullptr || out == nullptr) return 1;
  position_of(w, &out->x, &out->y);
  return 0;
}

int32_t get_widget_size(const widget *w, eui_size *out) {
  if (w == nullptr || out == nullptr) return 1;
  if (w->view != nullptr) {
    get_widget_view_size(w->view, out);
  } else {
    *out = eui_size{w->width, w->height};
  }
  return 0;
}

int32_t get_widget_client_rect(const widget *w, rect *out) {
  if (w == nullptr || out == nullptr) return 1;
  eui_size size{0, 0};
  get_widget_size(w, &size);
  eui_set_rect_value(out, 0, 0, size.width, size.height);
  return 0;
}

// Starts from the client rect at (0, 0), since the conversion already adds the widget's own
// position; starting from get_widget_rect would count it twice.
int32_t get_widget_screen_rect(const widget *w, rect *out) {
  if (w == nullptr || out == nullptr) return 1;
  get_widget_client_rect(w, out);
  return widget_rect_to_screen(w, out);
}

// Moves only: no size event, no new canvas, and the position is taken as given, without the status
// bar shift of set_widget_rect.
int32_t set_widget_pos(widget *w, const eui_point *pos) {
  if (is_widget_valid(w) == 0 || pos == nullptr) return 0;
  w->left = pos->x;
  w->top = pos->y;
  set_widget_view_pos(w->view, pos);
  return 0;
}

int32_t set_widget_rect(widget *w, const rect *r) {
  if (is_widget_valid(w) == 0 || r == nullptr) return 0;
  rect at = *r;
  // Shifted before the comparison, because the current rect already contains the shift. For the
  // same reason, a rect read with get_widget_rect must have it taken off before being passed back
  // in for such a window.
  if (is_status_bar_window(w)) offset_rect(&at, 0, WIDGET_STATUS_BAR_HEIGHT);
  rect now;
  widget_current_rect(w, &now);
  if (is_rect_equal(&now, &at)) return 0;
  int32_t old_width = rect_width(&now), old_height = rect_height(&now);
  w->left = at.left;
  w->top = at.top;
  w->width = rect_width(&at);
  w->height = rect_height(&at);
  set_widget_view_rect(w->view, &at);
  // The canvas is renewed before the event, so that a size handler already finds one of the new
  // size. A pure move sends no event.
  update_widget_canvas(w);
  if (w->width != old_width || w->height != old_height) send_size_event(w, w->width, w->height);
  return 1;
}

int32_t set_widget_size(widget *w, const eui_size *size) {
  if (is_widget_valid(w) == 0 || size == nullptr) return 0;
  eui_size now{0, 0};
  get_widget_size(w, &now);
  if (now.width == size->width && now.height == size->height) return 0;
  w->width = size->width;
  w->height = size->height;
  if (w->view != nullptr) {
    set_widget_view_size(w->view, size);
    // The view kept its centre: the stored position follows it.
    eui_point pos{w->left, w->top};
    // With the centre kept, a widget 100 wide at left 10 that becomes 60 wide ends at left 30.
    get_widget_view_pos(w->view, &pos);
    w->left = pos.x;
    w->top = pos.y;
  }
  update_widget_canvas(w);
  send_size_event(w, size->width, size->height);
  return 1;
}

// Converts in place by adding the position of w and of each ancestor, the window included. For a
// widget at (5, 5) in a container at (10, 20) in a window at (0, 40), the point (1, 2) becomes
// (16, 67).
int32_t widget_xy_to_screen(const widget *w, int32_t *x, int32_t *y) {
  if (w == nullptr || x == nullptr || y == nullptr) return 1;
  for (const widget *at = w; at != nullptr; at = at->parent) {
    int32_t px, py;
    position_of(at, &px, &py);
    *x += px;
    *y += py;
  }
  return 0;
}

// The inverse of widget_xy_to_screen: it subtracts the same positions, so converting there and
// back gives the starting point while nothing moves.
int32_t screen_xy_to_widget(const widget *w, int32_t *x, int32_t *y) {
  if (w == nullptr || x == nullptr || y == nullptr) return 1;
  for (const widget *at = w; at != nullptr; at = at->parent) {
    int32_t px, py;
    position_of(at, &px, &py);
    *x -= px;
    *y -= py;
  }
  return 0;
}

// Stops before the window, whose own position is not part of window coordinates; for the window
// itself the point stays unchanged.
int32_t window_xy_to_widget(const widget *w, int32_t *x, int32_t *y) {
  if (w == nullptr || x == nullptr || y == nullptr) return 1;
  for (const widget *at = w; at != nullptr && !widget_is_window(at); at = at->parent) {
    int32_t px, py;
    position_of(at, &px, &py);
    *x -= px;
    *y -= py;
  }
  return 0;
}

int32_t widget_point_to_screen(const widget *w, eui_point *p) {
  if (p == nullptr) return 1;
  return widget_xy_to_screen(w, &p->x, &p->y);
}

int32_t widget_rect_to_screen(const widget *w, rect *r) {
  if (w == nullptr || r == nullptr) return 1;
  // Converting the origin gives the offset of the whole chain, which then moves the rect without
  // changing its size.
  int32_t dx = 0, dy = 0;
  widget_xy_to_screen(w, &dx, &dy);
  offset_rect(r, dx, dy);
  return 0;
}

// ---- Visibility and enabling

int32_t set_widget_visible(widget *w, int32_t visible) {
  if (is_widget_valid(w) == 0) return 0;
  w->visible = visible != 0 ? 1 : 0;
  set_widget_view_visible(w->view, w->visible);
  return 0;
}

int32_t is_widget_visible(const widget *w) {
  if (w == nullptr) return 0;
  if (w->view != nullptr) return get_widget_view_visible(w->view);
  return w->visible;
}

// The enabled state is kept in the view alone; the widget has no stored copy that is_widget_enable
// could fall back on.
int32_t set_widget_enable(widget *w, int32_t enable) {
  if (is_widget_valid(w) == 0) return 0;
  set_widget_view_enable(w->view, enable != 0 ? 1 : 0);
  if (enable == 0) {
    // A press in progress on the widget or inside it ends: its touch-up clicks nothing.
    widget *capture = get_capture_widget();
    // Walks up from the capture widget to see whether w is it or one of its ancestors. Releasing
    // sets pressed_button to 0, so button_up returns before it asks for a click. The loop must
    // stop there, as handlers of the release may have destroyed widgets on the path.
    for (widget *at = capture; at != nullptr; at = at->parent) {
      if (at != w) continue;
      release_widget_capture();
      break;
    }
  }
  return 0;
}

int32_t is_widget_enable(const widget *w) {
  if (w == nullptr || w->view == nullptr) return 0;
  return get_widget_view_enable(w->view);
}

// ---- Focus

int32_t set_widget_focus(widget *w) {
  if (is_widget_valid(w) == 0) return 0;
  if (w->can_focus == 0 || is_widget_visible(w) == 0 || is_widget_enable(w) == 0) return 0;
  widget *owner = get_owner_window(w);
  if (owner == nullptr || !widget_is_window(owner)) return 0;
  set_window_focus_widget(reinterpret_cast<window *>(owner), w);
  return 0;
}

int32_t is_widget_focus(const widget *w) {
  return w != nullptr ? w->focus : 0;
}

// ---- Capture

int32_t set_widget_capture(widget *w) {
  if (is_widget_valid(w) == 0) return 0;
  window_manager *wm = get_module_window_manager();
  if (wm == nullptr) return 0;
  if (wm->capture != nullptr) release_widget_capture();
  set_capture_widget(wm, w);
  return 0;
}

int32_t release_widget_capture(void) {
  window_manager *wm = get_module_window_manager();
  if (wm == nullptr || wm->capture == nullptr) return 0;
  widget *old = wm->capture;
  // The handler of the event may destroy the old holder; the copied id tells whether its field may
  // still be written.
  uint32_t old_id = old->internal_id;
  // Cleared first, so that a handler of 533 that takes the capture again keeps it.
  set_capture_widget(wm, nullptr);
  widget_send_simple_event(old, EUI_EVENT_CAPTURECHANGED, nullptr);
  if (is_widget_internal_id_valid(old_id)) old->pressed_button = 0;
  return 0;
}

// Visibility is checked on the whole path including the window, but enabling only on the capture
// widget and the window. A path that ends without a window gives false.
bool widget_press_goes_on(const widget *capture) {
  if (capture == nullptr || capture->pressed_button == 0) return false;
  const widget *at = capture;
  for (; at != nullptr; at = at->parent) {
    if (is_widget_visible(at) == 0) return false;
    if (widget_is_window(at)) break;
  }
  return at != nullptr && is_widget_enable(capture) != 0 && is_widget_enable(at) != 0;
}

widget *get_capture_widget(void) {
  return get_widget_captured(get_module_window_manager());
}

// ---- Selection

int32_t select_widget(widget *w, int32_t flag) {
  if (is_widget_valid(w) == 0) return 0;
  uint32_t id = w->internal_id;
  w->selected = flag != 0 ? 1 : 0;
  widget_send_simple_event(w, EUI_EVENT_SELECT,
                           reinterpret_cast<void *>(static_cast<intptr_t>(w->selected)));
  if (!is_widget_internal_id_valid(id)) return 0;
  update_widget(w);
  for (LIST_NODE *n = LIST_BEGIN(w->children); n != LIST_END(w->children); n = LIST_NEXT(n)) {
    select_widget(static_cast<widget *>(LIST_VALUE(n)), flag);
  }
  return 0;
}

int32_t is_widget_select(const widget *w) {
  return w != nullptr ? w->selected : 0;
}

// ---- Attributes and plain fields

int32_t set_widget_attribute(widget *w, uint32_t bits) {
  if (is_widget_valid(w) == 0) return 0;
  w->attributes |= bits & ~WIDGET_ATTR_FIXED_MASK;
  set_widget_view_attribute(w->view, w->attributes);
  return 0;
}

uint32_t get_widget_attribute(const widget *w) {
  return w != nullptr ? w->attributes : 0;
}

// Nonzero means at least one of the bits is set, not all of them: attributes 0x5 tested with 0x6
// give 0x4.
uint32_t test_widget_attribute(const widget *w, uint32_t bits) {
  return w != nullptr ? (w->attributes & bits) : 0;
}

// Only stores the colour; call update_widget to have it shown.
void set_widget_color(widget *w, uint32_t color) {
  if (w != nullptr) w->fg_color = color;
}

uint32_t get_widget_color(const widget *w) {
  return w != nullptr ? w->fg_color : 0;
}

void set_widget_can_drag(widget *w, int32_t flag) {
  if (w != nullptr) w->can_drag = flag;
}

void set_widget_skip_keypress(widget *w, int32_t flag) {
  if (w != nullptr) w->skip_button_down = flag;
}

int32_t get_widget_skip_keypress(const widget *w) {
  return w != nullptr ? w->skip_button_down : 0;
}

// on_click calls the callback with these three numbers and the event's param; a null callback
// turns the reporting off.
void set_widget_click_stat(widget *w, click_stat_callback callback, int32_t info0, int32_t info1,
                           int32_t info2) {
  if (w == nullptr) return;
  w->click_stat = callback;
  w->click_info[0] = info0;
  w->click_info[1] = info1;
  w->click_info[2] = info2;
}

// The pointer is replaced without freeing the earlier one, so the caller has to deal with that.
void set_widget_data(widget *w, void *data) {
  if (w != nullptr) w->data = data;
}

void *get_widget_data(const widget *w) {
  return w != nullptr ? w->data : nullptr;
}

// With a null handler, render_widget_visible still clears the canvas but draws nothing and returns
// 1.
void set_widget_render_handler(widget *w, render_handler handler) {
  if (w != nullptr) w->render = handler;
}

int32_t set_widget_animation(widget *w, int32_t kind, double seconds, int32_t back) {
  if (is_widget_valid(w) == 0) return 0;
  animation_to_postion(w->view, kind, seconds, back);
  return 0;
}

// A null other is allowed here and reaches the animation as a null view.
int32_t set_widget_animation_to_view(widget *w, widget *other, int32_t kind, double seconds) {
  if (is_widget_valid(w) == 0) return 0;
  animation_to_widget(w->view, other != nullptr ? other->view : nullptr, kind, seconds);
  return 0;
}
