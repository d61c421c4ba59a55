// The web-download confirm dialog of the web page and of the player's head bar.
#include "player_web_download.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "app.h"
#include "app_main_wnd.h"
#include "canvas/canvas.h"
#include "event/event.h"
#include "event/event_dispatcher.h"
#include "graphic/bitmap/blend.h"
#include "local_library.h"
#include "shell/app_module_scheduler.h"
#include "ui_resource.h"
#include "widget/simple_widgets.h"
#include "widget/widget.h"
#include "window/window.h"

namespace {

// Holds the one dialog that may be open, or null. It is set once the window is fully built and
// cleared on confirm, cancel or destroy; while it is set, further create calls return null.
window *g_dialog = nullptr;

SaveInfo *info_of(window *win) {
  return win != nullptr ? static_cast<SaveInfo *>(get_widget_data(&win->base)) : nullptr;
}

int32_t render_dialog(widget *w, canvas *c, const rect *) {
  player_download_web_download_wnd_paint(reinterpret_cast<window *>(w), c);
  return 0;
}

// Shared by both buttons, so the widget id picks the path: the cancel id goes to the cancel
// handler and any other id counts as confirm. Clicks from a window that is no longer the current
// dialog are ignored, which also stops a second click after confirm has cleared g_dialog.
int32_t on_button(widget *b, int32_t, void *, int32_t *) {
  window *win = reinterpret_cast<window *>(b->parent);
  if (win != g_dialog) return 0;
  if (get_widget_id(b) == SAVE_BTN_CANCEL)
    return player_download_web_download_wnd_cancel_btn_click(win);
  // The save flow's confirmation takes the request out of the window and closes it.
  g_dialog = nullptr;
  return _save_space_info_wnd_confirm_btn_click_for_web_download(win);
}

int32_t on_destroy(widget *w, int32_t, void *, int32_t *) {
  window *win = reinterpret_cast<window *>(w);
  if (g_dialog == win) g_dialog = nullptr;
  // Closed without its buttons (the client ends): the request goes with it.
  SaveInfo *info = info_of(win);
  // Detached before it is freed, so the window does not keep a pointer to a released request.
  set_widget_data(w, nullptr);
  _save_destroy_save_info(info);
  return 0;
}

// Null becomes an empty string, and longer text is cut to fit with its terminator: with room 4,
// "abcde" is stored as "abc".
void copy_text(char *out, size_t room, const char *text) {
  snprintf(out, room, "%s", text != nullptr ? text : "");
}

// Returns null for a missing or empty url or name, or when allocation fails. Otherwise the caller
// owns the result until a dialog accepts it.
SaveInfo *make_request(widget *owner, const char *url, const char *name, const char *extra) {
  if (url == nullptr || url[0] == '\0' || name == nullptr || name[0] == '\0') return nullptr;
  SaveInfo *info = new (std::nothrow) SaveInfo{};
  if (info == nullptr) return nullptr;
  info->owner = owner;
  info->owner_id = owner != nullptr ? get_widget_internal_id(owner) : 0;
  info->url = url;
  info->name = name;
  copy_text(info->extra, sizeof info->extra, extra);
  return info;
}

}  // namespace

// Takes ownership of info only on success. Every null return comes before the request is attached
// to the window, so the caller must then free it.
window *player_download_web_download_wnd_create(SaveInfo *info) {
  if (info == nullptr || g_dialog != nullptr) return nullptr;
  const rect *t = save_get_table();
  rect at = t[0];
  window *win = create_window(0, &at, 0, WIDGET_ATTR_TOP_LAYERED);
  if (win == nullptr) return nullptr;
  set_window_render_handler(win, render_dialog);
  rect cancel = t[2], confirm = t[17];
  widget *bc = create_button(SAVE_BTN_CANCEL, &win->base, &cancel, 1, 0, "取消");
  widget *bo = create_button(SAVE_BTN_CONFIRM, &win->base, &confirm, 1, 0, "确定");
  if (bc == nullptr || bo == nullptr) {
    destroy_window(win);
    return nullptr;
  }
  for (widget *b : {bc, bo}) {
    set_widget_render_handler(b, save_render_dialog_button);
    connect_event(b, EUI_EVENT_CLICK, nullptr, on_button, 0);
  }
  // Connected only after both buttons exist, so tearing down a half-built window above never
  // reaches on_destroy.
  connect_event(&win->base, EUI_EVENT_DESTROY, nullptr, on_destroy, 0);
  set_widget_data(&win->base, info);
  // Set before the window is shown, because on_button drops clicks from a window that is not
  // g_dialog.
  g_dialog = win;
  show_modal_window_ex(win);
  return win;
}

int32_t player_download_web_download_wnd_cancel_btn_click(window *win) {
  SaveInfo *info = info_of(win);
  if (win != nullptr) {
    // Detach first: on_destroy frees whatever request is still attached, and this one is needed
    // below for the callback.
    set_widget_data(&win->base, nullptr);
    if (g_dialog == win) g_dialog = nullptr;
    destroy_window(win);
  }
  if (info == nullptr) return 0;
  info->result = -3;
  // Cancelling is reported as -3, after the window has been destroyed and before the request is
  // freed, so the callback must not expect the dialog to exist.
  if (info->callback != nullptr) info->callback(info->context, -3, info->caller_kind);
  _save_destroy_save_info(info);
  return 0;
}

// Does nothing except for the kind that asks for the library, which it opens as if the local
// button had been clicked.
int32_t player_callback_save_add_task_for_web_download(void *, int32_t, int32_t kind) {
  if (kind != SAVE_KIND_OPEN_LIBRARY) return 0;
  app_main_local_btn_click();
  return 0;
}

void player_download_web_download_wnd_show(widget *browser, const char *url, const char *name,
                                           const char *extra, const char *content_id) {
  SaveInfo *info = make_request(browser, url, name, extra);
  if (info == nullptr) return;
  if (content_id != nullptr)
    memcpy(info->content_id, content_id, strnlen(content_id, SAVE_CONTENT_ID_SIZE));
  info->caller_kind = SAVE_CALLER_WEB;
  // The page's widget marks the request as having someone to tell; the answer needs no more.
  info->context = browser;
  info->callback = player_callback_save_add_task_for_web_download;
  // A null result includes the case where a dialog is already open; the new request is then
  // dropped without telling the page.
  if (player_download_web_download_wnd_create(info) == nullptr) _save_destroy_save_info(info);
}

// Returns 0 once the dialog is up and -1 if it could not be shown. On -1 this code never calls the
// callback, so the caller has to act on the return value itself.
int32_t player_download_web_download_wnd_show_for_player(widget *owner, const char *url,
                                                         const char *title, const char *extra,
                                                         void *context, save_callback callback) {
  // Without the library the confirmation would close without a word to the paused player.
  if (local_get_handle() == nullptr) return -1;
  SaveInfo *info = make_request(owner, url, title, extra);
  if (info == nullptr) return -1;
  info->caller_kind = SAVE_CALLER_PLAYER;
  info->context = context;
  info->callback = callback;
  if (player_download_web_download_wnd_create(info) == nullptr) {
    _save_destroy_save_info(info);
    return -1;
  }
  return 0;
}

window *player_download_web_download_wnd_current(void) {
  return g_dialog;
}
