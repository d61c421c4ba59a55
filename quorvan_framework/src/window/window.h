// Windows: the top-level widgets (type 257). Every page, dialog, popup and hidden event receiver
// is a window with widgets inside. The window manager (window_manager.h) keeps them in z-order
// and knows the active and the modal windows. The thread that creates the first window becomes
// the UI thread for posting.
//
// A window is shown, hidden and closed any number of times and destroyed once; operations on a
// window that is not alive do nothing.
//
// Threads: UI thread only.
#pragma once
#include <cstddef>
#include <cstdint>

#include "eui/eui_thread.h"
#include "widget/widget.h"

#define WINDOW_ZORDER_TOP_LAYERED (-999999)

struct window {
  widget base;
  int32_t active;
  int32_t can_activate;  // 0 when created with WIDGET_ATTR_CONTAINER_INSERT
  int32_t closed;
  eui_thread_id thread;
  int32_t layered;  // the opacity given to set_window_layered; stored only
  widget *focus;
  widget *menu;           // the menu shown in this window (simple widget kinds), or null
  window *tooltip;        // the tooltip window shown for this window
  window *tooltip_owner;  // for a window shown as a tooltip: the window it belongs to
  int32_t modal;
};

// The rect is in screen points; a window without WIDGET_ATTR_NO_VIEW is moved 20 points down
// (the status bar). Null when memory is exhausted or there is no screen canvas.
window *create_window(int32_t id, const rect *r, int32_t visible, uint32_t attributes);
// The two halves of create_window, for window records that carry more (video windows).
// construct_window: a record of size bytes (at least a window's), its widget constructed at r
// as given (no status-bar offset) with its native view unless the attributes say none, the
// z-order of WIDGET_ATTR_TOP_LAYERED and the window's first settings; null when memory is
// exhausted. register_window: a window with a canvas joins the window manager, gets the window
// event handlers, shortcuts and default render handler and is shown by visible (0); one without
// a canvas is destroyed with its view (1).
window *construct_window(size_t size, int32_t id, const rect *r, int32_t visible,
                         uint32_t attributes);
int32_t register_window(window *win, int32_t visible);
// Closes it silently when still open, takes it from the window manager, destroys its tooltip
// window and its subtree. Null is accepted.
void destroy_window(window *win);
void show_window(window *win, int32_t flag);
void show_window_ex(window *win, int32_t flag, int32_t notify);
// Only shows or hides the widget and its view: no activation, no events.
void set_window_visible(window *win, int32_t flag);
void close_window(window *win);
void close_window_ex(window *win, int32_t notify);
void show_modal_window_ex(window *win);
void show_modal_window(window *win, int32_t ignored);
// 0, or 1 when the owner is not visible.
int32_t show_tooltip_window(window *tip, window *owner);
void close_window_tooltip(window *win);
void hide_window_menu(window *win);
widget *get_window_menu(window *win);
window *get_window_tooltip(window *win);
void set_window_active(window *win, int32_t flag);
int32_t can_window_active(const window *win);
int32_t is_window_enable(const window *win);
void set_window_enable(window *win, int32_t flag);
void set_window_focus_widget(window *win, widget *w);
widget *get_window_focus_widget(window *win);
void set_window_rect(window *win, const rect *r);
void get_window_rect(const window *win, rect *out);
void set_window_zorder(window *win, int32_t z);
int32_t get_window_zorder(const window *win);
void set_window_render_handler(window *win, render_handler handler);
void set_window_layered(window *win, int32_t ignored, int32_t opacity);
eui_thread_id get_window_thread_id(const window *win);
// Takes every modal window off the modal stack and destroys it, bottom first.
void destroy_all_modal_windows(void);
void bring_window_to_front(window *win);
