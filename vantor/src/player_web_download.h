// The web-download confirm dialog: a video found on a web page, kept for offline viewing. Opened
// from the in-app web page's "downloadmovie://" link and from the player's head bar while a web
// video (type 10) plays. "确定" runs the save flow's web-download confirmation (an address task in
// the download manager, the library entry, the outcome shown); "取消" ends the request with -3.
//
// Threads: UI thread only.
#pragma once
#include <cstdint>

#include "save_flow.h"

struct widget;
struct window;

// From the web page: (browser widget, address, decoded file name, "Cookie: ...\r\n" line, the
// 40-character content id). The outcome's "查看任务" opens the local library with the browse
// module to return to. Nothing opens while another such dialog is shown.
void player_download_web_download_wnd_show(widget *browser, const char *url, const char *name,
                                           const char *extra, const char *content_id);
// From the player's head bar: the film's address, title and extra block; the callback hears
// (context, result, kind) as the save flow reports it (kind 2 asks for the local library).
// 0 when the dialog shows, else -1 (the callback is not called).
int32_t player_download_web_download_wnd_show_for_player(widget *owner, const char *url,
                                                         const char *title, const char *extra,
                                                         void *context, save_callback callback);
// The dialog holding the request (taken as the window's widget data), shown modal; null when it
// cannot be made (the request is then still the caller's).
window *player_download_web_download_wnd_create(SaveInfo *info);
int32_t player_download_web_download_wnd_cancel_btn_click(window *win);
int32_t player_callback_save_add_task_for_web_download(void *context, int32_t result, int32_t kind);
// The dialog shown, or null.
window *player_download_web_download_wnd_current(void);
