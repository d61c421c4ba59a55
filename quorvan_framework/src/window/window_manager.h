// The window manager: the windows in z-order, the active window, the modal stack, the capture
// widget and the set of live widget internal ids. One, in the framework module.
//
// Internal ids come from one counter for the whole process (the first is 1), so an id is never
// handed out twice while the process runs, also across a framework that is shut down and
// started again, and ids made while no window manager exists cannot collide with live ones.
//
// Threads: UI thread. The window list is guarded by a recursive mutex.
#pragma once
#include <cstdint>
#include <unordered_set>
#include <vector>

struct widget;
struct window;
struct mutex_object;

struct window_manager {
  window *active = nullptr;
  widget *capture = nullptr;
  std::vector<window *> windows;      // non-modal, non-tooltip windows; the last is top-most
  std::vector<window *> modal_stack;  // the last is the top
  mutex_object *lock = nullptr;
  std::unordered_set<uint32_t> live;
};

window_manager *create_window_manager(void);
// 0, or 1 when the mutex cannot be made.
int32_t init_window_manager(window_manager *wm);
// Destroys every window of the list, then every modal window, and the mutex.
void uninit_window_manager(window_manager *wm);
void destroy_window_manager(window_manager *wm);

// Inserts by z-order: after the top-most window whose z-order is at most the window's own
// (first when there is none). While a modal window is up the inserted window is disabled.
void insert_window(window_manager *wm, window *win);
// Deactivates the window and, when it was active, activates another one (below it first, then
// above it); takes it off the list.
void remove_window(window_manager *wm, window *win);
void set_current_active_window(window_manager *wm, window *win);
// The window was hidden: another enabled, visible, activatable window becomes active.
void set_current_active_not_window(window_manager *wm, window *win);
void make_window_modal(window_manager *wm, window *win);
void make_window_unmodal(window_manager *wm, window *win);
void kill_all_modal_windows(window_manager *wm);
void bring_modal_windows_to_front(window_manager *wm);

void set_capture_widget(window_manager *wm, widget *w);
widget *get_widget_captured(window_manager *wm);

uint32_t get_new_internal_id(window_manager *wm);
void regist_new_widget(window_manager *wm, widget *w);
void unregist_old_widget(window_manager *wm, widget *w);
int32_t test_widget_valid(window_manager *wm, const widget *w);
int32_t test_widget_valid_by_internal_id(window_manager *wm, uint32_t internal_id);

// The top modal window; else the active window's menu window or tooltip; else the active
// window; null without one.
window *get_keyboard_input_window(window_manager *wm);
// The capture widget when it and its window are enabled; else null (with modal windows, or
// without a menu under the point: the framework's own hit test finds nothing here).
widget *get_mouse_input_widget(window_manager *wm, int32_t x, int32_t y);
