// The offline space: module 6 of the module scheduler. It logs the member in through the user
// service, hands the member to the download manager's cloud client, shows the member's cloud
// tasks and the files of cloud BT tasks with their screenshots, and plays a finished file by
// asking the cloud for its play addresses and handing a stream request (source type 8) to the
// player. Its windows: the login window, the task-list window, the BT window, the help window and
// the buffering indicator.
//
// The cloud client's five answer callbacks run on the download manager's thread: they copy the
// answer, post one event to the window that asked (only while that window exists) and free the
// request's record. Everything else runs on the UI thread.
#pragma once
#include <cstdint>

#include "eui/eui_rect.h"

struct canvas;
struct widget;
struct window;

#define CLOUD_PWDLEN_KEY "cloud_20111219_pwdlen"
// The membership web site's address (shared with the account window); unset, it is left out.
#define CLOUD_SITE_KEY "account.site_url"

#define CLOUD_NAME_SIZE 1024
#define CLOUD_COOKIE_SIZE 1024
#define CLOUD_ACCOUNT_SIZE 256

// Events of the module's windows.
#define CLOUD_EVENT_TASK_LIST 2382
#define CLOUD_EVENT_ERROR 2383
#define CLOUD_EVENT_SCREENSHOT 2384
#define CLOUD_EVENT_BT_LIST 2385
#define CLOUD_EVENT_VOD_URL 2386
#define CLOUD_EVENT_BT_REFRESH 2387
#define CLOUD_EVENT_SCROLL_END 1057

// Window and widget ids (the tests find the widgets by them).
#define CLOUD_LOGIN_WND_ID 6100
#define CLOUD_LIST_WND_ID 6200
#define CLOUD_BT_WND_ID 6300
#define CLOUD_BUFFING_WND_ID 6400
#define CLOUD_HELP_WND_ID 6500
#define CLOUD_TOOLTIP_WND_ID 6600
#define CLOUD_ID_HEADER 27
#define CLOUD_ID_RETURN 2
#define CLOUD_ID_DEMO 1
#define CLOUD_ID_PANEL 9
#define CLOUD_ID_LOGIN_BTN 19
#define CLOUD_ID_LOGINING 25
#define CLOUD_ID_REMEMBER 20
#define CLOUD_ID_ACCOUNT_EDIT 22
#define CLOUD_ID_PASSWORD_EDIT 23
#define CLOUD_ID_ERROR 24
#define CLOUD_ID_ACCOUNT_BTN 31
#define CLOUD_ID_INFO_BTN 33
#define CLOUD_ID_REFRESH 34
#define CLOUD_ID_HELP_BTN 36
#define CLOUD_ID_BODY 37
#define CLOUD_ID_PANEL_NO_LIST 38
#define CLOUD_ID_PANEL_NO_VIP 50
#define CLOUD_ID_LIST 39
#define CLOUD_ID_ROW 40
#define CLOUD_ID_HELP_TAB 58

#define CLOUD_TABLE_SIZE 70

// Page states.
#define CLOUD_PAGE_NONE 0
#define CLOUD_PAGE_LOGIN 1
#define CLOUD_PAGE_LIST 2
#define CLOUD_PAGE_BT 3

struct cloud_module;

// One row of the task list or of a BT file list. The row widget owns it.
struct cloud_task_item {
  widget *row;
  char name[CLOUD_NAME_SIZE];
  int32_t tip_vertical;    // 1 above the row, 2 below
  int32_t tip_horizontal;  // 1 from the row's left edge, 2 ending at its right edge
  uint64_t size;
  uint8_t cid[20];
  uint8_t gcid[20];
  uint64_t task_id;
  int32_t type;   // 5: BT task
  int32_t state;  // 0 waiting, 1 running, 2 paused, 3 finished, 4 transcoding failed
  int32_t shot_loaded;
  canvas *shot;
  cloud_module *module;
};

struct cloud_rows {
  int32_t count;
  cloud_task_item *items;
  int32_t offset_x, offset_y;
};

struct cloud_login_wnd;
struct cloud_list_wnd;
struct cloud_buffing_wnd;
struct cloud_help_wnd;

struct cloud_module {
  int32_t page_state;
  cloud_login_wnd *login_wnd;
  int32_t vip_flag;
  uint16_t vip_rank;
  char cookie[CLOUD_COOKIE_SIZE];
  char account[CLOUD_ACCOUNT_SIZE];
  int32_t remember;
  int32_t password_typed;
  cloud_list_wnd *list_wnd;
  cloud_rows saved_list;
  int32_t space_ready;
  uint64_t total_space;
  uint64_t available_space;
  cloud_list_wnd *bt_wnd;
  cloud_rows saved_bt;
  uint64_t bt_task_id;
  char bt_task_name[CLOUD_NAME_SIZE];
  cloud_help_wnd *help_wnd;
  cloud_buffing_wnd *buffing;
  uint32_t pending_list;
  uint32_t pending_vod;
  uint32_t pending_bt;
  int32_t no_network;
  int32_t display_level;
};

// The play-address answer posted to the UI thread.
struct cloud_vod_url_result {
  uint32_t requester;
  char name[CLOUD_NAME_SIZE];
  char normal[1024];
  char high[1024];
  uint8_t cid[20];
};

// ---- Scheduler entry points and registration --------------------------------------------------

int32_t cloudplay_create(cloud_module **out);
int32_t cloudplay_init(cloud_module *m);
int32_t cloudplay_activate(cloud_module *m);
int32_t cloudplay_inactivate(cloud_module *m);
int32_t cloudplay_destroy(cloud_module *m);
// Registers module 6 with the scheduler.
void cloud_register(void);
// Destroys the BT, list, login and help windows of the existing module (the main window calls it
// before switching to module 6).
int32_t cloudplay_destroy_all_page(void);
// At the client's end: deactivates module 6 when it is shown and frees it (the scheduler frees
// only modules 1 to 4).
void cloud_shutdown(void);

// ---- Flow
// ----------------------------------------------------------------------------------------

int32_t cloud_fun_set_user_info(cloud_module *m);
int32_t cloud_fun_save_user_info(cloud_module *m, const char *account);
int32_t cloud_fun_get_task_list(cloud_module *m);
int32_t cloud_fun_cancel_get_task_list(cloud_module *m);
int32_t cloud_fun_cancel_get_vod_url(cloud_module *m);
int32_t ipad_cloud_switch_to_list_wnd(cloud_module *m);
int32_t ipad_cloud_switch_to_register_wnd(cloud_module *m);
int32_t ipad_cloud_switch_to_bt_wnd(cloud_module *m);
int32_t cloud_machine_display_level_init(cloud_module *m);
// The capability query (tests replace it); null restores the media player's.
void cloud_set_capability_query(int32_t (*query)(int32_t *level));
// Statistics senders: the statistics service's result, or -1.
int32_t cloud_report_type_pv_list(void);
int32_t cloud_report_type_pv_bt(void);
int32_t cloud_report_type_play(const uint8_t id[20], uint32_t source_type);
int32_t web_download_report_type_play(const char cid40[40]);
int32_t web_download_report_type_download(const char cid40[40]);
// "cloud_20111219_pwdlen".
int32_t cloud_get_save_pwd_len_from_vzm(void);
int32_t cloud_update_save_pwd_len_to_vzm(int32_t length);
// The size in words: "%u.%u%s" with one truncated decimal (left out when 0).
void cloud_get_filesize_string(uint64_t size, char *out, int32_t room);

// ---- Windows ----------------------------------------------------------------------------------

int32_t cloud_init_table(void);
const rect *cloud_get_table(void);

// The module's windows, for the main window's neighbours and for tests (null when none).
cloud_module *cloud_current_module(void);
window *cloud_login_window(cloud_module *m);
window *cloud_list_window(cloud_module *m);
window *cloud_bt_window(cloud_module *m);
window *cloud_help_window(cloud_module *m);
widget *cloud_list_view(cloud_module *m, int32_t bt);
widget *cloud_panel(cloud_module *m, int32_t bt);
int32_t cloud_panel_page(cloud_module *m);
int32_t cloud_buffing_wnd_is_show(cloud_module *m);
window *cloud_tooltip_window(void);
// Answers that came for a window or row no longer there (dropped without a message).
uint32_t cloud_answers_dropped(void);
// The account button's text: "帐号: <account> ", an account over 16 bytes cut (at a character
// boundary) and followed by "...".
void cloud_account_label(const char *account, char *out, int32_t room);

// The name tooltip's placement: the window's rectangle for a row at (row_left, e) where e is the
// row's screen top plus 104 minus the list's scroll offset, and a name h points high.
rect cloud_tooltip_rect(int32_t row_left, int32_t row_right, int32_t e, int32_t h,
                        int32_t *vertical, int32_t *horizontal);
