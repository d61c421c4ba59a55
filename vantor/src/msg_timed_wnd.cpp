// The self-closing notice.
#include "msg_timed_wnd.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app_main_table.h"
#include "event/event.h"
#include "event/event_dispatcher.h"
#include "interface/linux/resource_path.h"
#include "page_paint.h"
#include "timer/eui_timer.h"
#include "widget/simple_widgets.h"
#include "window/window.h"

using page_paint::picture;
using page_paint::stretch;

namespace {

// Builds the notice window and hangs a heap-allocated state on it as widget data, from which the
// paint handler and the title and text getters read. A click and the timer both end in
// close_notice; destroying the window runs on_destroy, which clears the owner's field and the
// global pointer and frees the state. g_current follows the notice shown last: showing another
// moves it on, while the earlier window keeps its own state and owner field.
struct notice_state {
  char title[MSG_TIMED_WND_TEXT_SIZE];
  char text[MSG_TIMED_WND_TEXT_SIZE];
  // May be null. Otherwise the caller's pointer must outlive the window, since on_destroy writes
  // through it.
  window **owner_field;
};

window *g_current = nullptr;
// Taken together with g_current, so that msg_timed_wnd_current can test the window without
// dereferencing a pointer that may be stale.
uint32_t g_current_id = 0;

notice_state *state_of(widget *w) {
  return static_cast<notice_state *>(get_widget_data(w));
}

int32_t render_window(widget *w, canvas *c, const rect *) {
  eui_size s{0, 0};
  get_widget_size(w, &s);
  rect all{0, 0, s.width, s.height};
  fill_canvas(c, 0xFF203048u, &all);
  stretch(c, picture("msg_wnd", "bg"), all, BLEND_MODE_SRC_ALPHA);
  notice_state *st = state_of(w);
  if (st == nullptr) return 0;
  page_paint::text(c, "14_white_center", st->title, app_main_table[APP_MAIN_MSG_TITLE]);
  page_paint::text(c, "12_white_center", st->text, app_main_table[APP_MAIN_MSG_TEXT], true);
  return 0;
}

int32_t render_button(widget *w, canvas *c, const rect *) {
  eui_size s{0, 0};
  get_widget_size(w, &s);
  rect all{0, 0, s.width, s.height};
  bool down = (w->attributes & WIDGET_ATTR_PRESSED) != 0 || w->pressed_button != 0;
  stretch(c, picture("msg_wnd", "one_btn", down ? "down" : "normal"), all, BLEND_MODE_COPY);
  page_paint::text(c, "14_white_center", MSG_TIMED_WND_CAPTION, all);
  return 0;
}

// The cast relies on base being the first member of window. Window and state are gone on return,
// so the handlers use neither afterwards.
void close_notice(widget *win) {
  if (win == nullptr) return;
  window *w = reinterpret_cast<window *>(win);
  close_window(w);
  destroy_window(w);
}

int32_t on_click(widget *b, int32_t, void *, int32_t *) {
  close_notice(b->parent);
  return 0;
}

int32_t on_timer(widget *w, int32_t, void *param, int32_t *) {
  // The timer's id arrives in the parameter; events of other timers leave the notice open.
  if (int32_t(reinterpret_cast<intptr_t>(param)) != MSG_TIMED_WND_TIMER) return 0;
  close_notice(w);
  return 0;
}

int32_t on_destroy(widget *w, int32_t, void *, int32_t *) {
  remove_timer(w, MSG_TIMED_WND_TIMER);
  notice_state *st = state_of(w);
  set_widget_data(w, nullptr);
  // Cleared only while it still names this window: if a second notice was stored in the same
  // field, the end of the first must not wipe it.
  if (st != nullptr && st->owner_field != nullptr && *st->owner_field != nullptr &&
      &(*st->owner_field)->base == w)
    *st->owner_field = nullptr;
  if (g_current != nullptr && &g_current->base == w) {
    g_current = nullptr;
    g_current_id = 0;
  }
  free(st);
  return 0;
}

void load_pictures(void) {
  if (get_resource2("msg_wnd", "bg") != nullptr) return;
  const char *folder = get_resource_path();
  if (folder != nullptr)
    load_resource_from_xmlfile((std::string(folder) + "msg_wnd_res.xml").c_str());
}

}  // namespace

window *_page_movie_detail_show_msg_wnd(const char *title, const char *text, window **owner_field) {
  // Too long is refused, not cut: 255 bytes pass and 256 fail, so the snprintf calls below never
  // truncate.
  if (title == nullptr || text == nullptr || strlen(title) >= MSG_TIMED_WND_TEXT_SIZE ||
      strlen(text) >= MSG_TIMED_WND_TEXT_SIZE)
    return nullptr;
  notice_state *st = static_cast<notice_state *>(calloc(1, sizeof(notice_state)));
  if (st == nullptr) return nullptr;
  snprintf(st->title, sizeof st->title, "%s", title);
  snprintf(st->text, sizeof st->text, "%s", text);
  st->owner_field = owner_field;
  load_pictures();
  // A right edge of 0 is taken as a table not filled yet.
  if (app_main_table[APP_MAIN_TIMED_MSG_WND].right == 0) app_main_init_table();
  rect at = app_main_table[APP_MAIN_TIMED_MSG_WND];
  window *win = create_window(0, &at, 0, WIDGET_ATTR_TOP_LAYERED);
  if (win == nullptr) {
    // No window owns the state yet; from set_widget_data on, on_destroy frees it.
    free(st);
    return nullptr;
  }
  set_widget_data(&win->base, st);
  set_window_render_handler(win, render_window);
  connect_event(&win->base, EUI_EVENT_DESTROY, nullptr, on_destroy, 0);
  connect_event(&win->base, EUI_EVENT_TIMER, nullptr, on_timer, 0);
  rect button = app_main_table[APP_MAIN_TIMED_MSG_BUTTON];
  widget *b =
      create_button(MSG_TIMED_WND_BUTTON_ID, &win->base, &button, 1, 0, MSG_TIMED_WND_CAPTION);
  // Without a button the notice still shows, and the timer closes it.
  if (b != nullptr) {
    set_widget_render_handler(b, render_button);
    connect_event(b, EUI_EVENT_CLICK, nullptr, on_click, 0);
  }
  add_timer(&win->base, MSG_TIMED_WND_TIMER, MSG_TIMED_WND_TIMEOUT_MS);
  if (owner_field != nullptr) *owner_field = win;
  g_current = win;
  g_current_id = get_widget_internal_id(&win->base);
  show_modal_window_ex(win);
  return win;
}

window *msg_timed_wnd_current(void) {
  if (g_current != nullptr && !is_widget_internal_id_valid(g_current_id)) g_current = nullptr;
  return g_current;
}

// The result points into the window's state and is valid only until the notice goes.
const char *msg_timed_wnd_title(void) {
  window *w = msg_timed_wnd_current();
  notice_state *st = w != nullptr ? state_of(&w->base) : nullptr;
  return st != nullptr ? st->title : nullptr;
}

const char *msg_timed_wnd_text(void) {
  window *w = msg_timed_wnd_current();
  notice_state *st = w != nullptr ? state_of(&w->base) : nullptr;
  return st != nullptr ? st->text : nullptr;
}
