// Calls between the offline space's module (cloud_play.cpp) and its windows (cloud_wnd.cpp).
//
// Threads: UI thread, except cloud_target_add/remove's lock, which the answer callbacks share.
#pragma once
#include <cstdint>

#include "cloud_play.h"

struct user;

// Windows and rows the manager thread may post answers to.
void cloud_target_add(widget *w);
void cloud_target_remove(widget *w);

void cloud_load_resources(void);
// Releases the groups cloud_load_resources loaded (when the module is left).
void cloud_release_resources(void);

// Login window.
cloud_login_wnd *cloud_register_wnd_create(cloud_module *m);
int32_t cloud_register_wnd_destroy(cloud_login_wnd *w);
int32_t ipad_cloud_register_wnd_on_normal_status(cloud_login_wnd *w);
int32_t ipad_cloud_register_wnd_on_error_status(cloud_login_wnd *w, const char *text);
int32_t ipad_cloud_register_wnd_on_logining_status(cloud_login_wnd *w);
int32_t ipad_cloud_register_wnd_update(cloud_login_wnd *w);
// Logged in: the login button and the logging-in text hidden, no automatic keyboard.
void cloud_register_wnd_logged_in(cloud_login_wnd *w);

// Task-list window (bt 0) and BT window (bt 1).
cloud_list_wnd *cloud_list_wnd_create(cloud_module *m, int32_t bt);
int32_t cloud_list_wnd_destroy(cloud_list_wnd *w);
window *cloud_list_wnd_window(cloud_list_wnd *w);
widget *cloud_list_wnd_list(cloud_list_wnd *w);
// Adds a row with a copy of the record (the row widget owns the copy); -1 when it cannot be made.
int32_t cloud_list_wnd_add_item(cloud_list_wnd *w, const cloud_task_item *item);
// Ends a batch of rows and sends the list its scroll-end event (screenshots).
void cloud_list_wnd_finish(cloud_list_wnd *w);
int32_t cloud_list_wnd_save_info(cloud_list_wnd *w, cloud_rows *rows);
int32_t cloud_list_wnd_restore(cloud_list_wnd *w, cloud_rows *rows);
void cloud_rows_free(cloud_rows *rows);
int32_t cloud_list_wnd_no_list(cloud_list_wnd *w);
int32_t cloud_list_wnd_has_list(cloud_list_wnd *w);
int32_t cloud_list_wnd_no_vip(cloud_list_wnd *w);
void cloud_repaint_headers(cloud_module *m);

cloud_buffing_wnd *cloud_buffing_wnd_create(cloud_module *m);
int32_t cloud_buffing_wnd_destroy(cloud_buffing_wnd *w);
int32_t cloud_buffing_wnd_show(cloud_buffing_wnd *w, int32_t show);

cloud_help_wnd *cloud_help_wnd_create(cloud_module *m, int32_t first_tab);
int32_t cloud_help_wnd_destroy(cloud_help_wnd *w);

// Module flow the windows call.
int32_t cloud_login_from_window(cloud_module *m, const char *account, const char *password);
int32_t cloud_callback_UI_THREAD_user(cloud_module *m, user *u);
int32_t cloud_callback_network_handler(cloud_module *m, int32_t previous, int32_t current);
int32_t cloud_choose_row(cloud_module *m, cloud_list_wnd *from, const cloud_task_item *item,
                         int32_t bt);
int32_t cloud_request_bt_list(cloud_module *m, cloud_list_wnd *from, int32_t refresh);
int32_t cloud_request_screenshot(widget *row, const uint8_t gcid[20]);
int32_t _cloud_callback_UI_THEAD_get_task_list(cloud_module *m, void *param);
int32_t _cloud_list_wnd_callback_UI_THEAD_get_bt_list(cloud_module *m, void *param,
                                                      int32_t refresh);
int32_t _cloud_callback_UI_THEAD_get_vod_url(cloud_module *m, cloud_vod_url_result *v);
int32_t cloud_UI_THEAD_on_error_handle(cloud_module *m, int32_t kind);
int32_t cloud_local_has_running_task(void);
int32_t cloud_local_pause_all(void);
