// The default input handlers that give every widget its press, drag and click behaviour. They
// are registered first and permanent, so they run before any handler the application adds.
#include "eui/eui_module.h"
#include "event/event.h"
#include "event/event_dispatcher.h"
#include "widget/linux/widget_view_bridge.h"
#include "widget/widget.h"
#include "widget/widget_internal.h"
#include "window/window.h"
#include "window/window_manager.h"

namespace {

// Callers change the state first and then call this; a widget with WIDGET_ATTR_NO_STATE_REDRAW
// gets the new state but no redraw request for it.
void redraw_unless_quiet(widget *w) {
  if ((w->attributes & WIDGET_ATTR_NO_STATE_REDRAW) == 0) update_widget(w);
}

// Ends the drag bookkeeping of one press, so that on_drag judges the next press afresh from the
// point button_down stores.
void clear_drag_state(widget *w) {
  w->drag_seen = 0;
  w->drag_marked = 0;
  w->down_x = 0;
  w->down_y = 0;
}

// Shared by both buttons: 1 is left, 2 is right. Once mouse->capture_taken is set, a further call
// with the same mouse data neither activates the window nor moves the capture, but still sets the
// pressed state and the start point.
int32_t button_down(widget *w, int32_t button, void *param, int32_t *stop) {
  auto *mouse = static_cast<mouse_param *>(param);
  if (mouse == nullptr) return 1;
  uint32_t id = w->internal_id;
  window_manager *wm = get_module_window_manager();
  if (mouse->capture_taken == 0) {
    widget *owner = get_owner_window(w);
    if (owner != nullptr && owner->type == WIDGET_TYPE_WINDOW) {
      auto *win = reinterpret_cast<window *>(owner);
      set_window_active(win, 1);
      // Activating the window may end with w destroyed, so the check uses the id copied beforehand
      // and not w itself.
      if (!is_widget_internal_id_valid(id)) return 1;
      // A press that closes a menu or a tooltip does nothing else.
      if (win->menu != nullptr) {
        if (!widget_is_window(w)) release_widget_capture();
        hide_window_menu(win);
        // The press can still take the capture below, so the matching button_up finds
        // pressed_button set, skips the click and clears this flag.
        w->click_suppressed = 1;
        *stop = 1;
      }
      if (win->tooltip != nullptr) {
        if (!widget_is_window(w)) release_widget_capture();
        close_window_tooltip(win);
        w->click_suppressed = 1;
        *stop = 1;
      }
      if (!is_widget_internal_id_valid(id)) return 1;
    }
  }
  // When w already has the capture, pressed_button keeps the first button. Left down and then
  // right down leaves it at 1, so button_up ignores the right release and the left one still ends
  // the press.
  if (wm != nullptr && wm->capture != w && mouse->capture_taken == 0) {
    set_widget_capture(w);
    w->pressed_button = button;
    mouse->capture_taken = 1;
  }
  if (*stop == 0) {
    w->attributes |= WIDGET_ATTR_PRESSED;
    redraw_unless_quiet(w);
  }
  w->down_x = mouse->x;
  w->down_y = mouse->y;
  return 1;
}

// Ends a press. The drag state goes first, even when the button does not match; the rest runs only
// for the button that button_down recorded. A release outside the client rect gives no click but
// still drops the capture and the pressed state.
int32_t button_up(widget *w, int32_t button, void *param) {
  auto *mouse = static_cast<mouse_param *>(param);
  clear_drag_state(w);
  if (mouse == nullptr || button != w->pressed_button) return 1;
  rect client;
  get_widget_client_rect(w, &client);
  if (point_in_rect(&client, mouse->x, mouse->y)) {
    // The click is not sent from here: its event id is left in the mouse data, and on_click runs
    // when that event arrives.
    if (w->click_suppressed == 0)
      mouse->follow_up_id = button == 1 ? EUI_EVENT_CLICK : EUI_EVENT_RCLICK;
    if (w->can_focus != 0 && w->focus == 0) set_widget_focus(w);
  }
  // Setting the focus and releasing the capture can both run handlers that destroy w, so it is
  // checked again after each.
  if (!is_widget_valid(w)) return 1;
  w->click_suppressed = 0;
  release_widget_capture();
  if (!is_widget_valid(w)) return 1;
  w->attributes &= ~WIDGET_ATTR_PRESSED;
  redraw_unless_quiet(w);
  return 1;
}

// The flag is set only for the recorded button, because only a release of that button gets as far
// as clearing it in button_up.
int32_t double_click(widget *w, int32_t button) {
  clear_drag_state(w);
  if (button == w->pressed_button) w->click_suppressed = 1;
  return 1;
}

int32_t on_lbutton_down(widget *w, int32_t, void *param, int32_t *stop) {
  return button_down(w, 1, param, stop);
}
int32_t on_rbutton_down(widget *w, int32_t, void *param, int32_t *stop) {
  return button_down(w, 2, param, stop);
}
int32_t on_lbutton_up(widget *w, int32_t, void *param, int32_t *) {
  return button_up(w, 1, param);
}
int32_t on_rbutton_up(widget *w, int32_t, void *param, int32_t *) {
  return button_up(w, 2, param);
}
int32_t on_lbutton_dblclk(widget *w, int32_t, void *, int32_t *) {
  return double_click(w, 1);
}
int32_t on_rbutton_dblclk(widget *w, int32_t, void *, int32_t *) {
  return double_click(w, 2);
}

int32_t on_drag(widget *w, int32_t, void *param, int32_t *stop) {
  if (w->can_drag == 0) {
    *stop = 1;  // the application's drag handlers do not run either
    return 1;
  }
  w->drag_seen = 1;
  if (w->drag_marked != 0) return 1;
  auto *mouse = static_cast<mouse_param *>(param);
  if (mouse == nullptr) return 1;
  // Squared lengths are compared, which needs no root. With a minimum of 10, a move of (6, 8)
  // gives 100 and is not yet a drag, while (7, 8) gives 113 and is. Once marked, moving back does
  // not restore the click.
  int64_t d = get_module_drag_min_distance();
  int64_t dx = w->down_x - mouse->x, dy = w->down_y - mouse->y;
  if (dx * dx + dy * dy > d * d) {
    w->drag_marked = 1;
    w->click_suppressed = 1;
  }
  return 1;
}

// The release that ends a long touch must not count as a click as well; button_up reads the flag
// and resets it.
int32_t on_long_touch(widget *w, int32_t, void *, int32_t *) {
  w->click_suppressed = 1;
  return 1;
}

int32_t on_click(widget *w, int32_t, void *param, int32_t *) {
  if (w->click_stat != nullptr) w->click_stat(w, w->click_info, param);
  return 1;
}

int32_t on_focus_change(widget *w, int32_t, void *, int32_t *) {
  redraw_unless_quiet(w);
  return 0;
}

// Re-creates (1) or drops (0) the native views of the subtree; the widgets stay.
void rebuild_views(widget *w, int32_t show) {
  if (show != 0) {
    if (w->view == nullptr) {
      rect r;
      widget_current_rect(w, &r);
      // Only the view: the widget was counted into its container when it was made.
      widget_make_view(w, w->parent, &r, w->visible, w->attributes);
    }
  }
  // When showing, the parent's view is made before this loop because widget_make_view makes none
  // under a parent without a view. When dropping, the children go first and the widget's own view
  // last.
  for (LIST_NODE *n = LIST_BEGIN(w->children); n != LIST_END(w->children); n = LIST_NEXT(n)) {
    rebuild_views(static_cast<widget *>(LIST_VALUE(n)), show);
  }
  if (show == 0 && w->view != nullptr) {
    // The stored geometry keeps what the view had.
    rect r;
    // This must run while the view exists; afterwards widget_current_rect can only return the
    // stored fields, which are also what a later rebuild starts from.
    widget_current_rect(w, &r);
    w->left = r.left;
    w->top = r.top;
    w->width = rect_width(&r);
    w->height = rect_height(&r);
    w->visible = get_widget_view_visible(w->view);
    destroy_widget_view(w->view);
    w->view = nullptr;
  }
}

// The param is the show flag itself cast to a pointer, not an address, so it must not be
// dereferenced.
int32_t on_visible_area_change(widget *w, int32_t, void *param, int32_t *) {
  rebuild_views(w, static_cast<int32_t>(reinterpret_cast<intptr_t>(param)));
  return 0;
}

}  // namespace

void widget_register_default_handlers(widget *w) {
  connect_event(w, EUI_EVENT_LBUTTONDOWN, nullptr, on_lbutton_down, 1);
  connect_event(w, EUI_EVENT_LBUTTONUP, nullptr, on_lbutton_up, 1);
  connect_event(w, EUI_EVENT_RBUTTONDOWN, nullptr, on_rbutton_down, 1);
  connect_event(w, EUI_EVENT_RBUTTONUP, nullptr, on_rbutton_up, 1);
  connect_event(w, EUI_EVENT_LBUTTONDBLCLK, nullptr, on_lbutton_dblclk, 1);
  connect_event(w, EUI_EVENT_RBUTTONDBLCLK, nullptr, on_rbutton_dblclk, 1);
  connect_event(w, EUI_EVENT_DRAG, nullptr, on_drag, 1);
  connect_event(w, EUI_EVENT_LONGTOUCH, nullptr, on_long_touch, 1);
  connect_event(w, EUI_EVENT_CLICK, nullptr, on_click, 1);
  connect_event(w, EUI_EVENT_KILLFOCUS, nullptr, on_focus_change, 1);
  connect_event(w, EUI_EVENT_SETFOCUS, nullptr, on_focus_change, 1);
  // The attribute is read once, here; changing it later neither connects nor disconnects the
  // handler.
  if ((w->attributes & WIDGET_ATTR_KEEP_VIEW) == 0)
    connect_event(w, EUI_EVENT_VISIBLE_AREA_CHANGE, nullptr, on_visible_area_change, 1);
}
