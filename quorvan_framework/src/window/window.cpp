/*
 * Carries top-level windows through creation, showing, activation, closing and destruction.
 * Creation constructs the widget, joins the window manager, connects the handlers and then shows
 * the window. Showing and activating go through the manager, which may call back into
 * set_window_active to switch off the window that was active before. Events run handlers that may
 * destroy the window, so longer operations save its internal id first and test that id before
 * touching the record again. Menu, tooltip and modal links are undone while closing, before the
 * widget tree is destroyed.
 */
#include "window/window.h"

#include "eui/eui_module.h"
#include "event/event.h"
#include "event/event_dispatcher.h"
#include "event/event_process.h"
#include "event/event_translator.h"
#include "widget/linux/widget_view_bridge.h"
#include "widget/widget_internal.h"
#include "window/window_manager.h"

namespace {

// Guards most operations here: a window counts as usable while its widget is still registered as
// valid.
bool alive(const window *win) {
  return win != nullptr && is_widget_valid(&win->base) != 0;
}

// Gives the first or the last child, or null when there is no parent or it has no children.
widget *child_at(widget *parent, bool first) {
  if (parent == nullptr || list_size(&parent->children) == 0) return nullptr;
  LIST_NODE *n = first ? LIST_BEGIN(parent->children) : LIST_RBEGIN(parent->children);
  return static_cast<widget *>(LIST_VALUE(n));
}

// Finds w by walking the parent's child list, so the cost grows with the number of siblings. The
// same end test serves both directions: past the last child or before the first there is no
// sibling.
widget *sibling_of(widget *w, bool forward) {
  widget *parent = w->parent;
  if (parent == nullptr) return nullptr;
  for (LIST_NODE *n = LIST_BEGIN(parent->children); n != LIST_END(parent->children);
       n = LIST_NEXT(n)) {
    if (LIST_VALUE(n) != w) continue;
    LIST_NODE *next = forward ? LIST_NEXT(n) : LIST_PRE(n);
    return next == LIST_END(parent->children) ? nullptr : static_cast<widget *>(LIST_VALUE(next));
  }
  return nullptr;
}

// Tab navigation: the next (or previous) widget to take the window's focus.
widget *next_focus(window *win, bool forward) {
  // With window children A (holding a1, a2) and B, going forward from a2 finds no sibling, climbs
  // to A and returns B. From B there is no sibling either and the parent is the window, so the
  // walk wraps round to A.
  widget *focus = win->focus;
  if (focus == nullptr) return child_at(&win->base, forward);
  if (list_size(&focus->children) != 0) return child_at(focus, true);
  for (widget *at = focus; at != nullptr && at != &win->base;) {
    if (widget *s = sibling_of(at, forward)) return s;
    if (at->parent == &win->base) return child_at(&win->base, forward);
    at = at->parent;
  }
  return child_at(&win->base, forward);
}

// Returns 1 without drawing for a hidden widget or one without a canvas, and 0 once it has
// painted. The white background goes down first, so the render handler draws on top of it; param
// is handed to that handler as the rectangle to paint.
int32_t on_paint(widget *w, int32_t, void *param, int32_t *) {
  if (is_widget_visible(w) == 0 || w->cvs == nullptr) return 1;
  fill_canvas(w->cvs, 0xFFFFFFFFu, nullptr);
  if (w->render != nullptr) w->render(w, w->cvs, static_cast<const rect *>(param));
  return 0;
}

// Acts on deactivation only: set_window_active sends a null param for it and a non-null one for
// activation. Hiding the menu and closing the tooltip both send events, so the saved id is tested
// after each.
int32_t on_activate(widget *w, int32_t, void *param, int32_t *) {
  if (param != nullptr) return 1;
  auto *win = reinterpret_cast<window *>(w);
  uint32_t id = w->internal_id;
  hide_window_menu(win);
  if (!is_widget_internal_id_valid(id)) return 1;
  close_window_tooltip(win);
  if (!is_widget_internal_id_valid(id)) return 1;
  // A finger still down on a widget of this window keeps its press when another window merely
  // comes to the front (a bar shown again by a refresh, a notice): its touch-up still clicks.
  // A press that cannot go on (hidden or disabled widget, no button down) ends here.
  widget *capture = get_capture_widget();
  if (capture != nullptr && get_owner_window(capture) == w && !widget_press_goes_on(capture))
    release_widget_capture();
  return 1;
}

// When no widget can be found, the focus stays where it is.
int32_t on_focus_forward(widget *w, int32_t, void *, int32_t *) {
  widget *next = next_focus(reinterpret_cast<window *>(w), true);
  if (next != nullptr) set_widget_focus(next);
  return 1;
}

int32_t on_focus_back(widget *w, int32_t, void *, int32_t *) {
  widget *next = next_focus(reinterpret_cast<window *>(w), false);
  if (next != nullptr) set_widget_focus(next);
  return 1;
}

// Each combination is registered for both key event kinds, ten registrations in all. For one kind,
// two combinations send the close event, one moves the focus forward and two move it back. The
// window is the target of every one.
void register_shortcuts(window *win) {
  widget *w = &win->base;
  const int32_t key_events[] = {EUI_EVENT_KEYDOWN, EUI_EVENT_KEY_EXTRA};
  for (int32_t key_event : key_events) {
    regist_shortcut(w, key_event, 8, 's', w, EUI_EVENT_CLOSE);
    regist_shortcut(w, key_event, 4, 's', w, EUI_EVENT_CLOSE);
    regist_shortcut(w, key_event, 0, 9, w, EUI_EVENT_TABNAVIGATE);
    regist_shortcut(w, key_event, 2, 9, w, EUI_EVENT_STABNAVIGATE);
    regist_shortcut(w, key_event, 1, 9, w, EUI_EVENT_STABNAVIGATE);
  }
}

// Leaves a capture held by a widget of another window alone.
void release_capture_of(window *win) {
  widget *capture = get_capture_widget();
  if (capture != nullptr && get_owner_window(capture) == &win->base) release_widget_capture();
}

}  // namespace

window *construct_window(size_t size, int32_t id, const rect *r, int32_t visible,
                         uint32_t attributes) {
  // A size smaller than a window is raised to a window's size, so the fields set below always fit.
  auto *win =
      reinterpret_cast<window *>(widget_alloc(size < sizeof(window) ? sizeof(window) : size));
  if (win == nullptr) return nullptr;
  win->thread = eui_get_thread_id();
  set_event_main_thread_id(win->thread);
  if (construct_widget(&win->base, id, nullptr, r, visible, attributes, WIDGET_TYPE_WINDOW) != 0) {
    // The widget was not constructed, so only the record itself is freed, without destroying a
    // tree.
    widget_free(&win->base);
    return nullptr;
  }
  final_init_widget(&win->base, nullptr, r, visible, attributes);
  if ((attributes & WIDGET_ATTR_TOP_LAYERED) != 0) win->base.zorder = WINDOW_ZORDER_TOP_LAYERED;
  // With 0 here, set_window_active ignores requests to activate the window and the manager passes
  // over it when it looks for a successor.
  win->can_activate = (attributes & WIDGET_ATTR_CONTAINER_INSERT) != 0 ? 0 : 1;
  win->closed = 0;
  win->layered = 255;
  return win;
}

int32_t register_window(window *win, int32_t visible) {
  // Tested before the window joins the manager, so a window that fails here never appears in the
  // list.
  if (win->base.cvs == nullptr) {
    widget_destroy_tree_now(&win->base);
    return 1;
  }
  // Joining comes before showing, because activation can only move a window that is already in the
  // list. The handlers and the render function are also in place by then, ready for the first
  // events.
  insert_window(get_module_window_manager(), win);
  connect_event(&win->base, EUI_EVENT_PAINT, nullptr, on_paint, 1);
  connect_event(&win->base, EUI_EVENT_ACTIVE, nullptr, on_activate, 1);
  connect_event(&win->base, EUI_EVENT_TABNAVIGATE, nullptr, on_focus_forward, 1);
  connect_event(&win->base, EUI_EVENT_STABNAVIGATE, nullptr, on_focus_back, 1);
  register_shortcuts(win);
  win->base.render = default_render_widget;
  show_window(win, visible);
  return 0;
}

window *create_window(int32_t id, const rect *r, int32_t visible, uint32_t attributes) {
  // The offset is applied to a local copy, so the caller's rectangle stays as it was; a null one
  // becomes an empty rectangle at 0, 0.
  rect at{0, 0, 0, 0};
  if (r != nullptr) at = *r;
  if ((attributes & WIDGET_ATTR_NO_VIEW) == 0) offset_rect(&at, 0, WIDGET_STATUS_BAR_HEIGHT);
  window *win = construct_window(sizeof(window), id, &at, visible, attributes);
  // No cleanup is needed on either failure: construct_window frees its own record and
  // register_window destroys the window.
  if (win == nullptr || register_window(win, visible) != 0) return nullptr;
  return win;
}

void destroy_window(window *win) {
  if (!alive(win)) return;
  window_manager *wm = get_module_window_manager();
  // Saved while the record is readable: closing may run a handler that destroys the window, and
  // the id can then be tested without touching freed memory.
  uint32_t id = win->base.internal_id;
  if (win->closed == 0) close_window_ex(win, 0);
  if (!is_widget_internal_id_valid(id)) return;
  // Leaving the modal state puts the window back into the manager's list, so this has to come
  // before remove_window.
  if (win->modal != 0) make_window_unmodal(wm, win);
  remove_window(wm, win);
  if (win->tooltip_owner != nullptr && win->tooltip_owner->tooltip == win)
    win->tooltip_owner->tooltip = nullptr;
  if (win->menu != nullptr && is_widget_valid(win->menu)) destroy_widget(win->menu);
  win->menu = nullptr;
  window *tip = win->tooltip;
  // Both directions of the link are cleared before the recursive call, so destroying the tip finds
  // no owner to write back to.
  win->tooltip = nullptr;
  if (tip != nullptr) {
    tip->tooltip_owner = nullptr;
    destroy_window(tip);
  }
  if (is_widget_internal_id_valid(id)) widget_destroy_tree_now(&win->base);
}

void show_window(window *win, int32_t flag) {
  show_window_ex(win, flag, 1);
}

void show_window_ex(window *win, int32_t flag, int32_t notify) {
  if (!alive(win)) return;
  window_manager *wm = get_module_window_manager();
  uint32_t id = win->base.internal_id;
  widget *w = &win->base;
  set_widget_visible(w, flag);
  // Showing a closed window opens it again, so a later destroy_window closes it once more.
  if (flag != 0) win->closed = 0;
  if (w->type == WIDGET_TYPE_WINDOW) {
    if (flag != 0) {
      if (win->modal == 0) {
        set_window_active(win, 1);
      } else {
        // A modal window is kept out of the manager's list, so it is raised directly instead of
        // being activated through the manager. The notify argument matters only here: with 0 the
        // active flag is left as it was.
        bring_window_view_to_front(w->view, get_module_custom_data());
        if (notify != 0) win->active = 1;
      }
    } else {
      win->active = 0;
      // The widget is already marked hidden, and the manager now picks another window to be the
      // active one.
      if (wm != nullptr && wm->active == win) set_current_active_not_window(wm, win);
    }
  } else if (w->type == WIDGET_TYPE_TOOLTIP && flag != 0) {
    // A tooltip is raised but not activated, so its owner stays the active window.
    bring_window_view_to_front(w->view, get_module_custom_data());
  }
  if (!is_widget_internal_id_valid(id)) return;
  if (flag == 0) {
    if (win->menu != nullptr) {
      // A press still held by a widget of this window ends before the menu goes away.
      release_capture_of(win);
      hide_window_menu(win);
    }
    if (win->tooltip != nullptr) {
      release_capture_of(win);
      close_window_tooltip(win);
    }
  }
  if (!is_widget_internal_id_valid(id)) return;
  // The parameter is 1 for showing and null for hiding. The native view follows only after the
  // handlers have run, and only if the window outlived them.
  widget_send_simple_event(w, EUI_EVENT_SHOW,
                           reinterpret_cast<void *>(static_cast<intptr_t>(flag != 0)));
  if (is_widget_internal_id_valid(id)) set_widget_view_visible(w->view, flag != 0 ? 1 : 0);
}

void set_window_visible(window *win, int32_t flag) {
  if (!alive(win)) return;
  set_widget_visible(&win->base, flag);
}

void close_window(window *win) {
  close_window_ex(win, 1);
}

void close_window_ex(window *win, int32_t notify) {
  if (!alive(win)) return;
  window_manager *wm = get_module_window_manager();
  uint32_t id = win->base.internal_id;
  win->closed = 1;
  close_window_tooltip(win);
  show_window(win, 0);
  if (!is_widget_internal_id_valid(id)) return;
  // A tooltip that closes becomes an ordinary window again: the owner's link is dropped, its type
  // is restored and it rejoins the list that show_tooltip_window took it from.
  if (win->tooltip_owner != nullptr) {
    if (win->tooltip_owner->tooltip == win) win->tooltip_owner->tooltip = nullptr;
    win->tooltip_owner = nullptr;
    win->base.type = WIDGET_TYPE_WINDOW;
    insert_window(wm, win);
  }
  if (win->modal != 0) make_window_unmodal(wm, win);
  set_widget_view_visible(win->base.view, 0);
  // Sent last, since a close handler may destroy the window and nothing after it reads the record.
  if (notify != 0) widget_send_simple_event(&win->base, EUI_EVENT_CLOSE, nullptr);
}

void show_modal_window_ex(window *win) {
  if (!alive(win)) return;
  // Made modal first, so that show_window takes its modal branch.
  make_window_modal(get_module_window_manager(), win);
  show_window(win, 1);
}

void show_modal_window(window *win, int32_t ignored) {
  (void)ignored;
  show_modal_window_ex(win);
}

// Also returns 1 when either window is no longer alive. Showing the tip that is already up only
// repaints it; a different one is closed first, as an owner has a single tooltip.
int32_t show_tooltip_window(window *tip, window *owner) {
  if (!alive(tip) || !alive(owner)) return 1;
  if (is_widget_visible(&owner->base) == 0) return 1;
  if (owner->tooltip == tip) {
    update_widget(&tip->base);
    return 0;
  }
  if (owner->tooltip != nullptr) close_window(owner->tooltip);
  window_manager *wm = get_module_window_manager();
  remove_window(wm, tip);
  // The type is changed before showing, because show_window_ex then raises the tip without making
  // it active.
  tip->base.type = WIDGET_TYPE_TOOLTIP;
  owner->tooltip = tip;
  tip->tooltip_owner = owner;
  tip->closed = 0;
  show_window(tip, 1);
  return 0;
}

void close_window_tooltip(window *win) {
  if (!alive(win) || win->tooltip == nullptr) return;
  close_window(win->tooltip);
  win->tooltip = nullptr;
}

void hide_window_menu(window *win) {
  if (!alive(win) || win->menu == nullptr) return;
  widget *menu = win->menu;
  // Cleared before anything is hidden or sent, so a handler that calls this again finds no menu
  // and the hide event goes out once. The event is sent even if the menu widget itself is already
  // gone.
  win->menu = nullptr;
  if (is_widget_valid(menu)) set_widget_visible(menu, 0);
  widget_send_simple_event(&win->base, EUI_EVENT_MENU_HIDE, nullptr);
}

widget *get_window_menu(window *win) {
  return win != nullptr ? win->menu : nullptr;
}
window *get_window_tooltip(window *win) {
  return win != nullptr ? win->tooltip : nullptr;
}

void set_window_active(window *win, int32_t flag) {
  if (!alive(win)) return;
  uint32_t id = win->base.internal_id;
  // Switching off changes only this window's flag and sends the event; the manager's active
  // pointer is left for the caller to deal with.
  if (flag == 0) {
    win->active = 0;
    widget_send_simple_event(&win->base, EUI_EVENT_ACTIVE, nullptr);
    return;
  }
  if (win->can_activate == 0) return;
  win->active = 1;
  window_manager *wm = get_module_window_manager();
  // The manager deactivates the previous window here, which runs that window's handlers; hence the
  // id test on the next line.
  if (win->base.type != WIDGET_TYPE_TOOLTIP) set_current_active_window(wm, win);
  if (!is_widget_internal_id_valid(id)) return;
  widget_send_simple_event(&win->base, EUI_EVENT_ACTIVE, reinterpret_cast<void *>(1));
  if (!is_widget_internal_id_valid(id)) return;
  set_window_view_active(win->base.view, get_module_custom_data());
}

int32_t can_window_active(const window *win) {
  return win != nullptr ? win->can_activate : 0;
}

int32_t is_window_enable(const window *win) {
  return win != nullptr ? is_widget_enable(&win->base) : 0;
}

void set_window_enable(window *win, int32_t flag) {
  if (alive(win)) set_widget_enable(&win->base, flag);
}

void set_window_focus_widget(window *win, widget *w) {
  if (!alive(win)) return;
  widget *old = win->focus;
  if (old == w) return;
  // Stored before the events, so a handler asking for the focus sees the new widget. If the
  // kill-focus handler moves the focus from w to another widget, the test below fails and w gets
  // no set-focus event.
  win->focus = w;
  if (old != nullptr && is_widget_valid(old)) {
    old->focus = 0;
    widget_send_simple_event(old, EUI_EVENT_KILLFOCUS, nullptr);
  }
  if (w != nullptr && is_widget_valid(w) && win->focus == w) {
    w->focus = 1;
    widget_send_simple_event(w, EUI_EVENT_SETFOCUS, nullptr);
  }
}

widget *get_window_focus_widget(window *win) {
  return win != nullptr ? win->focus : nullptr;
}

void set_window_rect(window *win, const rect *r) {
  if (!alive(win)) return;
  set_widget_rect(&win->base, r);
  update_widget(&win->base);
}

void get_window_rect(const window *win, rect *out) {
  if (win != nullptr) get_widget_rect(&win->base, out);
}

void set_window_zorder(window *win, int32_t z) {
  // Only a window in the list is moved. A modal or tooltip window just keeps the new value, which
  // applies when it is inserted again.
  if (!alive(win) || win->base.zorder == z) return;
  win->base.zorder = z;
  window_manager *wm = get_module_window_manager();
  if (wm == nullptr) return;
  for (window *w : wm->windows) {
    if (w == win) {
      // The loop has to end right here, because the insertion changes the vector it is walking.
      insert_window(wm, win);  // takes it out first, then puts it by its new z-order
      return;
    }
  }
}

int32_t get_window_zorder(const window *win) {
  return win != nullptr ? win->base.zorder : 0;
}

void set_window_render_handler(window *win, render_handler handler) {
  if (win != nullptr) set_widget_render_handler(&win->base, handler);
}

void set_window_layered(window *win, int32_t ignored, int32_t opacity) {
  (void)ignored;
  if (win != nullptr) win->layered = opacity;
}

eui_thread_id get_window_thread_id(const window *win) {
  return win != nullptr ? win->thread : eui_thread_id{};
}

void destroy_all_modal_windows(void) {
  kill_all_modal_windows(get_module_window_manager());
}

// Raises the native view only; the manager's order and the active window stay the same.
void bring_window_to_front(window *win) {
  if (alive(win)) bring_window_view_to_front(win->base.view, get_module_custom_data());
}
