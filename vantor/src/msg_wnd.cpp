// The message box and the network-problem dialog.
#include "msg_wnd.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "app_main_table.h"
#include "canvas/canvas.h"
#include "event/event.h"
#include "event/event_dispatcher.h"
#include "graphic/bitmap/blend.h"
#include "interface/linux/resource_path.h"
#include "resourcemanager/resource_manager.h"
#include "widget/simple_widgets.h"
#include "window/window.h"
#include "ui_resource.h"

// Builds two kinds of modal dialog on one set of helpers: make_window, the paint handlers,
// on_click and on_destroy serve both, and the state's network flag picks the global pointer that
// belongs to the dialog. Each global exposes the shown dialog and also blocks a second one of its
// kind. The state hangs on the window as widget data and is freed by on_destroy. A press runs the
// callback and then destroys the window; the destroy functions skip the callback, and a release
// function, if set, then gets the user data.
window *gp_msg_wnd = nullptr;
window *gp_network_problem_wnd = nullptr;

namespace {

struct msg_wnd_state {
  int32_t button_count;
  char title[MSG_WND_TEXT_SIZE];
  char text[MSG_WND_TEXT_SIZE];
  msg_wnd_callback callback;
  void *user_data;
  void (*release)(void *user_data);  // frees user data the dialog owns until a button is pressed
  bool network;                      // the network-problem dialog
};

void load_pictures(void) {
  static bool loaded = false;
  // The group is loaded once per resource manager; a later manager loads it again.
  if (get_resource2("msg_wnd", "bg") != nullptr) return;
  (void)loaded;
  const char *folder = get_resource_path();
  if (folder != nullptr)
    load_resource_from_xmlfile((std::string(folder) + "msg_wnd_res.xml").c_str());
}

using ui_res::font;
using ui_res::picture;

// The picture stretched over the rectangle.
void stretch(canvas *c, canvas *pic, const rect &at, int32_t mode) {
  if (pic == nullptr) return;
  if (pic->bmp == nullptr) return;
  rect source{0, 0, pic->bmp->width, pic->bmp->height};
  blend_canvas(c, pic, &at, &source, 255, mode);
}

msg_wnd_state *state_of(widget *w) {
  return static_cast<msg_wnd_state *>(get_widget_data(w));
}

int32_t render_window(widget *w, canvas *c, const rect *) {
  msg_wnd_state *s = state_of(w);
  eui_size size{0, 0};
  get_widget_size(w, &size);
  rect all{0, 0, size.width, size.height};
  fill_canvas(c, 0xFF203048u, &all);
  stretch(c, picture("msg_wnd", "bg"), all, BLEND_MODE_SRC_ALPHA);
  if (s == nullptr) return 0;
  rect title = app_main_table[APP_MAIN_MSG_TITLE];
  rect text = app_main_table[APP_MAIN_MSG_TEXT];
  if (textenv *env = font("14_white_center"))
    draw_single_line_text(c, env, s->title, int32_t(strlen(s->title)), &title, 0);
  if (textenv *env = font("12_white_left"))
    draw_multi_line_text(c, env, s->text, int32_t(strlen(s->text)), &text, 0);
  return 0;
}

int32_t render_button(widget *w, canvas *c, const rect *) {
  widget *win = w->parent;
  msg_wnd_state *s = win != nullptr ? state_of(win) : nullptr;
  const char *face = "two_btns";
  // The network dialog and a missing state keep the two-button face; otherwise the count picks it,
  // so 1 gives one_btn and 3 gives three_btns.
  if (s != nullptr && !s->network)
    face = s->button_count == 1 ? "one_btn" : s->button_count == 3 ? "three_btns" : "two_btns";
  bool pressed = (w->attributes & WIDGET_ATTR_PRESSED) != 0 || w->pressed_button != 0;
  eui_size size{0, 0};
  get_widget_size(w, &size);
  rect all{0, 0, size.width, size.height};
  // The widget's canvas starts transparent and a copy keeps its alpha bytes: an opaque fill
  // first, or the face would not show.
  fill_canvas(c, 0xFF2C4468u, &all);
  stretch(c, picture("msg_wnd", face, pressed ? "down" : "normal"), all, BLEND_MODE_COPY);
  char caption[MSG_WND_TEXT_SIZE] = "";
  button_get_face(w, caption, sizeof caption);
  if (textenv *env = font("14_white_center"))
    draw_single_line_text(c, env, caption, int32_t(strlen(caption)), &all, 0);
  return 0;
}

// Frees the state on every way out: a press, a destroy function or a build that failed after the
// window was made. The global is cleared only if it still names this window, because the functions
// here that destroy a dialog null it beforehand.
int32_t on_destroy(widget *w, int32_t, void *, int32_t *) {
  msg_wnd_state *s = state_of(w);
  set_widget_data(w, nullptr);
  if (s != nullptr) {
    window *&global = s->network ? gp_network_problem_wnd : gp_msg_wnd;
    if (global != nullptr && &global->base == w) global = nullptr;
    // Gone without a button pressed (destroyed, or closed as the program quits): the data the
    // callback would have freed is freed here.
    if (s->release != nullptr) s->release(s->user_data);
  }
  free(s);
  return 0;
}

int32_t on_click(widget *b, int32_t, void *, int32_t *) {
  widget *win = b->parent;
  msg_wnd_state *s = win != nullptr ? state_of(win) : nullptr;
  if (s == nullptr) return 0;
  int32_t index = int32_t(reinterpret_cast<intptr_t>(get_widget_data(b)));
  // Copied out before the call, like the choice of global below, because the callback may destroy
  // the dialog and so free s.
  msg_wnd_callback callback = s->callback;
  void *user = s->user_data;
  s->release = nullptr;  // the callback owns the data now
  window *&global = s->network ? gp_network_problem_wnd : gp_msg_wnd;
  // The callback runs first; the dialog goes after it, clearing its global.
  if (callback != nullptr) callback(index, user);
  // The callback may have closed this dialog, or closed it and shown another; only a global that
  // still names win is destroyed. win is compared here, not dereferenced.
  if (global != nullptr && &global->base == win) {
    window *w = global;
    global = nullptr;
    destroy_window(w);
  }
  return 0;
}

// The index travels as the button's widget data, a number stored in the pointer and not an
// allocation; on_click turns it back and passes it to the callback.
bool add_button(window *win, rect r, int32_t index, const char *caption) {
  widget *b = create_button(MSG_WND_BUTTON_ID + index, &win->base, &r, 1, 0,
                            caption != nullptr ? caption : "");
  if (b == nullptr) return false;
  set_widget_data(b, reinterpret_cast<void *>(intptr_t(index)));
  set_widget_render_handler(b, render_button);
  connect_event(b, EUI_EVENT_CLICK, nullptr, on_click, 0);
  return true;
}

rect shifted(rect r, int32_t dx) {
  return rect{r.left + dx, r.top, r.right + dx, r.bottom};
}

// Takes the state over only on success: on null the caller still owns s and must free it,
// afterwards on_destroy does.
window *make_window(msg_wnd_state *s) {
  load_pictures();
  if (app_main_table[APP_MAIN_MSG_WND].right == 0) app_main_init_table();
  rect at = app_main_table[APP_MAIN_MSG_WND];
  window *win = create_window(0, &at, 0, WIDGET_ATTR_TOP_LAYERED);
  if (win == nullptr) return nullptr;
  set_window_render_handler(win, render_window);
  connect_event(&win->base, EUI_EVENT_DESTROY, nullptr, on_destroy, 0);
  set_widget_data(&win->base, s);
  return win;
}

// Null becomes an empty text, so the painters can measure the fields without a check.
void copy_text(char *out, const char *text) {
  // At most 255 bytes are kept.
  snprintf(out, MSG_WND_TEXT_SIZE, "%s", text != nullptr ? text : "");
}

}  // namespace

int32_t app_common_show_msg_wnd(const char *title, const char *text, int32_t button_count,
                                msg_wnd_callback callback, const char *const *captions,
                                void *user_data) {
  if (gp_msg_wnd != nullptr || button_count < 1 || button_count > 3) return -1;
  msg_wnd_state *s = static_cast<msg_wnd_state *>(calloc(1, sizeof(msg_wnd_state)));
  if (s == nullptr) return -1;
  copy_text(s->title, title);
  copy_text(s->text, text);
  s->button_count = button_count;
  s->callback = callback;
  s->user_data = user_data;
  window *win = make_window(s);
  if (win == nullptr) {
    free(s);
    return -1;
  }
  gp_msg_wnd = win;
  bool ok = true;
  for (int32_t i = 0; i < button_count && ok; ++i) {
    // A given array must hold button_count entries; a null entry becomes an empty caption in
    // add_button.
    const char *caption = captions != nullptr ? captions[i] : "";
    // Offsets count from the first button's place: two buttons stand at 0 and 134, three at 0, 90
    // and 180.
    rect r = button_count == 1   ? app_main_table[APP_MAIN_MSG_ONE_BTN]
             : button_count == 2 ? shifted(app_main_table[APP_MAIN_MSG_TWO_BTN_FIRST], 134 * i)
                                 : shifted(app_main_table[APP_MAIN_MSG_THREE_BTN_FIRST], 90 * i);
    ok = add_button(win, r, i, caption);
  }
  if (!ok) {
    // destroy_window runs on_destroy, which frees s, so a free here would be a second one. release
    // is still null, so the user data stays with the caller.
    gp_msg_wnd = nullptr;
    destroy_window(win);
    return -1;
  }
  show_modal_window_ex(win);
  return 0;
}

int32_t app_common_show_network_problem_wnd(msg_wnd_callback callback, void *user_data) {
  return app_common_show_network_problem_wnd_owning(callback, user_data, nullptr);
}

int32_t app_common_show_network_problem_wnd_owning(msg_wnd_callback callback, void *user_data,
                                                   void (*release)(void *user_data)) {
  if (gp_network_problem_wnd != nullptr) return -1;
  msg_wnd_state *s = static_cast<msg_wnd_state *>(calloc(1, sizeof(msg_wnd_state)));
  if (s == nullptr) return -1;
  copy_text(s->title, NETWORK_PROBLEM_TITLE);
  copy_text(s->text, NETWORK_PROBLEM_TEXT);
  s->button_count = 2;
  s->callback = callback;
  s->user_data = user_data;
  // Must be set before the window can go, because on_destroy uses it to choose which global to
  // clear.
  s->network = true;
  window *win = make_window(s);
  if (win == nullptr) {
    free(s);
    return -1;
  }
  gp_network_problem_wnd = win;
  // Index 2 sits in the first place and index 1 in the second: the callback gets 2 for the local
  // films and 1 for a retry.
  if (!add_button(win, app_main_table[APP_MAIN_MSG_TWO_BTN_FIRST], 2, NETWORK_PROBLEM_LOCAL) ||
      !add_button(win, app_main_table[APP_MAIN_MSG_TWO_BTN_SECOND], 1, NETWORK_PROBLEM_RETRY)) {
    gp_network_problem_wnd = nullptr;
    destroy_window(win);
    return -1;
  }
  // Owned from here on: a failed show (-1) leaves the data with the caller.
  s->release = release;
  show_modal_window_ex(win);
  return 0;
}

// Returns 0 even when no box is shown. The user data is left alone, as this kind of box never sets
// release.
int32_t app_common_destory_g_wnd(void) {
  if (gp_msg_wnd != nullptr) {
    window *w = gp_msg_wnd;
    gp_msg_wnd = nullptr;
    destroy_window(w);
  }
  return 0;
}

int32_t app_common_destory_network_problem_wnd(void) {
  if (gp_network_problem_wnd != nullptr) {
    window *w = gp_network_problem_wnd;
    gp_network_problem_wnd = nullptr;
    destroy_window(w);
  }
  return 0;
}

// Points into the dialog's state, so it is valid only until the box is destroyed.
const char *app_common_msg_wnd_title(void) {
  msg_wnd_state *s = gp_msg_wnd != nullptr ? state_of(&gp_msg_wnd->base) : nullptr;
  return s != nullptr ? s->title : nullptr;
}

const char *app_common_msg_wnd_text(void) {
  msg_wnd_state *s = gp_msg_wnd != nullptr ? state_of(&gp_msg_wnd->base) : nullptr;
  return s != nullptr ? s->text : nullptr;
}
