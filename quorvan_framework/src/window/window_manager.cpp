/*
 * Holds the state shared by the windows: the ordered list, the modal stack, the active window, the
 * captured widget and the set of live widget ids. A window leaves the list when it becomes modal
 * and returns to it when it stops being so. The lock is held while the list is changed or searched
 * for a successor, and released before activation events are sent, because their handlers can come
 * back into these functions. Live ids let other code test a widget without reading its memory.
 */
#include "window/window_manager.h"

#include <algorithm>
#include <atomic>
#include <new>

#include "eui/eui_module.h"
#include "eui/eui_thread.h"
#include "event/event.h"
#include "widget/widget.h"
#include "widget/widget_internal.h"
#include "window/window.h"

namespace {

// One counter for the process: an id is never handed out twice while it runs.
std::atomic<uint32_t> g_last_internal_id{0};

// All three conditions count, so windows disabled by a modal one are not chosen.
bool can_take_activation(window *win) {
  return win->can_activate != 0 && is_widget_enable(&win->base) != 0 &&
         is_widget_visible(&win->base) != 0;
}

// Looks from the window's place toward the bottom of the list, then toward the top, for a window
// that can be activated.
window *choose_other(window_manager *wm, window *win) {
  auto &list = wm->windows;
  auto at = std::find(list.begin(), list.end(), win);
  if (at != list.end()) {
    // The reverse iterator starts at the element just before the window. In A, B, C, D with C
    // leaving, the order tried is B, A and then D.
    for (auto it = std::make_reverse_iterator(at); it != list.rend(); ++it) {
      if (*it != win && can_take_activation(*it)) return *it;
    }
    for (auto it = at + 1; it != list.end(); ++it) {
      if (can_take_activation(*it)) return *it;
    }
    return nullptr;
  }
  // A window that is not in the list has no place to start from, so the search runs from the top
  // down.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (*it != win && can_take_activation(*it)) return *it;
  }
  return nullptr;
}

// Does nothing when the window is not in the list, so callers need not check first.
void erase_from(std::vector<window *> &list, window *win) {
  list.erase(std::remove(list.begin(), list.end(), win), list.end());
}

}  // namespace

window_manager *create_window_manager(void) {
  return new (std::nothrow) window_manager;
}

// Must succeed before windows are inserted, as the list functions take this lock. Returns 1 for a
// null manager or when no mutex can be made.
int32_t init_window_manager(window_manager *wm) {
  if (wm == nullptr) return 1;
  wm->lock = eui_create_mutex_object();
  return wm->lock != nullptr ? 0 : 1;
}

// Destroying a window takes it out of the list or the stack, which is what ends the two loops.
// destroy_window works on the module's manager, so wm has to be that one.
void uninit_window_manager(window_manager *wm) {
  if (wm == nullptr) return;
  while (!wm->windows.empty()) destroy_window(wm->windows.front());
  while (!wm->modal_stack.empty()) destroy_window(wm->modal_stack.front());
  // Destroying windows still takes the lock, so it goes only after both loops.
  eui_destroy_mutex_object(wm->lock);
  wm->lock = nullptr;
}

void destroy_window_manager(window_manager *wm) {
  delete wm;
}

void insert_window(window_manager *wm, window *win) {
  if (wm == nullptr || win == nullptr) return;
  eui_thread_lock(wm->lock);
  // Taking the window out first makes a second insertion a move and keeps the list free of
  // duplicates.
  erase_from(wm->windows, win);
  auto &list = wm->windows;
  auto pos = list.begin();
  // Searches from the end for the last window whose z-order is not greater and inserts after it,
  // so equals keep their order of arrival. With z-orders 0, 0, 5, a new 0 goes between the second
  // 0 and the 5. If none qualifies, the window goes to the front.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if ((*it)->base.zorder <= win->base.zorder) {
      pos = it.base();
      break;
    }
  }
  list.insert(pos, win);
  eui_thread_unlock(wm->lock);
  // While a modal window is up, a window that joins the list starts disabled like the others.
  if (!wm->modal_stack.empty()) set_widget_enable(&win->base, 0);
}

void remove_window(window_manager *wm, window *win) {
  if (wm == nullptr || win == nullptr) return;
  if (win->active != 0) set_window_active(win, 0);
  if (wm->active == win) {
    // Cleared before the successor is activated, so set_current_active_window finds no old window
    // to deactivate. The window is still in the list at this point, because choose_other searches
    // from its place.
    wm->active = nullptr;
    eui_thread_lock(wm->lock);
    window *other = choose_other(wm, win);
    eui_thread_unlock(wm->lock);
    if (other != nullptr) set_window_active(other, 1);
  }
  eui_thread_lock(wm->lock);
  erase_from(wm->windows, win);
  eui_thread_unlock(wm->lock);
  // The activation handlers above may have made this window active again, so the pointer is tested
  // once more.
  if (wm->active == win) wm->active = nullptr;
}

// Called by set_window_active, which it calls back with 0 for the previous window. That inner call
// only clears a flag and sends an event, so the two do not go round in circles.
void set_current_active_window(window_manager *wm, window *win) {
  if (wm == nullptr || win == nullptr) return;
  window *old = wm->active;
  if (old != nullptr && old != win) {
    set_window_active(old, 0);
    widget_send_simple_event(&old->base, EUI_EVENT_ACTIVE, nullptr);
  }
  eui_thread_lock(wm->lock);
  auto &list = wm->windows;
  auto at = std::find(list.begin(), list.end(), win);
  // A window outside the list, such as a modal one, becomes active without being added to it.
  if (at != list.end()) {
    list.erase(at);
    if (win->base.zorder < 0) {
      list.push_back(win);
    } else {
      // Just before the first later window of negative z-order: those stay above.
      auto pos = std::find_if(at, list.end(), [](window *w) { return w->base.zorder < 0; });
      list.insert(pos, win);
    }
  }
  eui_thread_unlock(wm->lock);
  wm->active = win;
  widget_send_simple_event(&win->base, EUI_EVENT_ACTIVE, reinterpret_cast<void *>(1));
}

void set_current_active_not_window(window_manager *wm, window *win) {
  if (wm == nullptr || win == nullptr) return;
  eui_thread_lock(wm->lock);
  window *other = choose_other(wm, win);
  eui_thread_unlock(wm->lock);
  if (wm->active == win) wm->active = nullptr;
  if (other != nullptr) set_window_active(other, 1);
}

void make_window_modal(window_manager *wm, window *win) {
  if (wm == nullptr || win == nullptr) return;
  // A window already on the stack stays at its level.
  if (std::find(wm->modal_stack.begin(), wm->modal_stack.end(), win) != wm->modal_stack.end())
    return;
  remove_window(wm, win);
  set_widget_enable(&win->base, 1);
  // Only the top modal window takes input. For the first one the whole list is disabled; for a
  // further one the list already is, so just the previous top has to be switched off.
  if (!wm->modal_stack.empty()) {
    set_widget_enable(&wm->modal_stack.back()->base, 0);
  } else {
    for (window *w : wm->windows) set_widget_enable(&w->base, 0);
  }
  wm->modal_stack.push_back(win);
  win->modal = 1;
}

void make_window_unmodal(window_manager *wm, window *win) {
  if (wm == nullptr || win == nullptr) return;
  auto at = std::find(wm->modal_stack.begin(), wm->modal_stack.end(), win);
  if (at == wm->modal_stack.end()) return;
  wm->modal_stack.erase(at);
  win->modal = 0;
  // Inserted before the list is enabled below, so that this window is enabled with the rest when
  // the last modal one goes.
  insert_window(wm, win);
  if (!wm->modal_stack.empty()) {
    set_widget_enable(&win->base, 0);
    set_widget_enable(&wm->modal_stack.back()->base, 1);
  } else {
    for (window *w : wm->windows) set_widget_enable(&w->base, 1);
  }
}

void kill_all_modal_windows(window_manager *wm) {
  if (wm == nullptr) return;
  // The front is read afresh on each turn: destroy_window takes the window off the stack, and
  // handlers may change the stack meanwhile.
  while (!wm->modal_stack.empty()) {
    window *win = wm->modal_stack.front();
    destroy_window(win);
  }
}

void bring_modal_windows_to_front(window_manager *wm) {
  if (wm == nullptr) return;
  // Goes from bottom to top, so the topmost modal window is raised last and ends in front.
  for (window *win : wm->modal_stack) bring_window_to_front(win);
}

void set_capture_widget(window_manager *wm, widget *w) {
  if (wm != nullptr) wm->capture = w;
}

widget *get_widget_captured(window_manager *wm) {
  return wm != nullptr ? wm->capture : nullptr;
}

uint32_t get_new_internal_id(window_manager *wm) {
  (void)wm;
  // fetch_add gives the value before the addition, so the first id is 1. Relaxed order is enough,
  // as only uniqueness matters and no other data depends on the counter.
  uint32_t id = g_last_internal_id.fetch_add(1, std::memory_order_relaxed) + 1;
  // 0 means "no widget": a wrapped counter skips it.
  if (id == 0) id = g_last_internal_id.fetch_add(1, std::memory_order_relaxed) + 1;
  return id;
}

void regist_new_widget(window_manager *wm, widget *w) {
  // A widget needs its id before it is registered; one that still has 0 is ignored.
  if (wm == nullptr || w == nullptr || w->internal_id == 0) return;
  wm->live.insert(w->internal_id);
}

void unregist_old_widget(window_manager *wm, widget *w) {
  if (wm == nullptr || w == nullptr) return;
  wm->live.erase(w->internal_id);
}

// Reads the id from the widget, so its memory must still be readable; where it may have been
// freed, use the test by id with a saved one.
int32_t test_widget_valid(window_manager *wm, const widget *w) {
  if (w == nullptr) return 0;
  return test_widget_valid_by_internal_id(wm, w->internal_id);
}

int32_t test_widget_valid_by_internal_id(window_manager *wm, uint32_t internal_id) {
  if (wm == nullptr || internal_id == 0) return 0;
  return wm->live.count(internal_id) != 0 ? 1 : 0;
}

// The top modal window comes before everything else. Next comes the window that holds the active
// window's menu, which may be a different window, then its tooltip, and last the active window
// itself.
window *get_keyboard_input_window(window_manager *wm) {
  if (wm == nullptr) return nullptr;
  if (!wm->modal_stack.empty()) return wm->modal_stack.back();
  window *active = wm->active;
  if (active == nullptr) return nullptr;
  if (active->menu != nullptr) {
    widget *menu_window = get_owner_window(active->menu);
    if (menu_window != nullptr && widget_is_window(menu_window))
      return reinterpret_cast<window *>(menu_window);
  }
  if (active->tooltip != nullptr) return active->tooltip;
  return active;
}

widget *get_mouse_input_widget(window_manager *wm, int32_t x, int32_t y) {
  (void)x, (void)y;
  if (wm == nullptr) return nullptr;
  widget *capture = wm->capture;
  // A captured widget gets the input wherever the point lies, but only while both it and its
  // window are enabled.
  if (capture != nullptr && is_widget_enable(capture) != 0) {
    widget *owner = get_owner_window(capture);
    if (owner != nullptr && is_widget_enable(owner) != 0) return capture;
  }
  // With a modal window up, the active window's menu is not considered even if the point lies on
  // it.
  if (!wm->modal_stack.empty()) return nullptr;
  window *active = wm->active;
  if (active != nullptr && active->menu != nullptr && is_widget_visible(active->menu) != 0) {
    rect r;
    get_widget_screen_rect(active->menu, &r);
    if (point_in_rect(&r, x, y)) return active->menu;
  }
  return nullptr;
}
