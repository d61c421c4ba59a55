// The main window, page kind 1 of the browse module: a header (logo, a zone that scrolls the
// current list to the top, the search and play-history buttons), a page area showing one channel
// page (the home page or a category page) and a bottom bar with the channel buttons built from
// the catalogue's main frame (a more button and a more window beyond six channels) and the
// buttons to the cloud space, the LAN video library, the local library and the information page.
// It also guards against a full disk, tells the user about cellular networks and shows the
// play-history popup with its clearing functions.
//
// Channel pages (home: page type 0; category: types 1 and 2) are reached through the calls
// their pages register (app_main_wnd_register_channel_page); a type whose page has not
// registered cannot be shown (-1, the old page stays).
//
// The neighbours the window calls (the local library, the LAN library, the cloud pages, the
// information page) are hooks that their modules set (app_main_wnd_set_hooks); an unset hook
// does nothing.
//
// Threads: UI thread only; the main-frame answer and the hub's network event arrive there.
#pragma once
#include <cstddef>
#include <cstdint>

#include "movie_data_xml.h"
#include "shell/app_main_param_data.h"
#include "vstring.h"

struct window;
struct widget;

#define APP_MAIN_WND_COLOR 0xffe7e7e7u
#define APP_MAIN_WND_DISK_FULL (10ll * 1024 * 1024)
#define APP_MAIN_WND_DISK_LOW (100ll * 1024 * 1024)
#define APP_MAIN_WND_MORE_INDEX 5
#define APP_MAIN_WND_CHANGE_CODE 0x5000000

#define APP_MAIN_WND_TEXT_DISK_FULL "磁盘空间满，程序无法启动，请清理磁盘文件之后再使用!"
#define APP_MAIN_WND_TEXT_DISK_LOW \
  "磁盘空间不足，有可能会导致客户端无法启动，请清理磁盘文件之后再使用!"
#define APP_MAIN_WND_TEXT_3G_DOWNLOAD \
  "您当前使用的是3G网络，继续下载本地视频会消耗3G流量，是否下载？"
#define APP_MAIN_WND_TEXT_3G "Wifi网络断开，您已切换到3G网络，在线观看将产生流量。"

// Widget ids (children of the window, the header and the bottom bar).
#define APP_MAIN_WND_ID 600
#define APP_MAIN_WND_HEADER_ID 601
#define APP_MAIN_WND_PAGE_AREA_ID 602
#define APP_MAIN_WND_BOTTOM_ID 603
#define APP_MAIN_WND_LOADING_ID 604
#define APP_MAIN_WND_GO_TOP_ID 610
#define APP_MAIN_WND_SEARCH_ID 611
#define APP_MAIN_WND_HISTORY_ID 612
#define APP_MAIN_WND_NOTICE_ID 613
#define APP_MAIN_WND_CHANNEL_ID 620  // + button index
#define APP_MAIN_WND_MORE_ID 640
#define APP_MAIN_WND_VIDEO_LIB_ID 650
#define APP_MAIN_WND_LOCAL_ID 651
#define APP_MAIN_WND_INFO_ID 652
#define APP_MAIN_WND_CLOUD_ID 653
#define APP_MAIN_WND_MORE_CONTAINER_ID 660
#define APP_MAIN_WND_MORE_ENTRY_ID 661  // + position in the more window
// The play-history popup's widgets.
#define APP_MAIN_HISTORY_CLEAR_ID 1
#define APP_MAIN_HISTORY_LIST_ID 2
#define APP_MAIN_HISTORY_CLEAR_CONFIRM_ID 3
#define APP_MAIN_HISTORY_CLEAR_CANCEL_ID 4
#define APP_MAIN_HISTORY_MARKS_ID 10
#define APP_MAIN_HISTORY_MARKS_CANCEL_ID 11
#define APP_MAIN_HISTORY_MARKS_CONFIRM_ID 12
#define APP_MAIN_HISTORY_CACHE_ID 20
#define APP_MAIN_HISTORY_CACHE_CANCEL_ID 21
#define APP_MAIN_HISTORY_CACHE_CONFIRM_ID 22

// The state of one channel, one per main-frame tab in the array the main-window block points
// to; the category page keeps its place there when it is left.
struct category_channel_state {
  widget *_parent;  // the page area, set before every activation
  int32_t _tab_index;
  int32_t _view_mode;  // 0 poster grid, 1 list
  int32_t _restored;
  int32_t _frame_loaded;
  QueryResultPageFrame _filters;
  int32_t _list_offset[2];
  int32_t _page;
};

// A channel page's calls. Home page (type 0): activate and deactivate take the main-window
// block's home-page block. Category page (types 1, 2): a category_channel_state. deactivate
// may be given null (nothing to save into). go_top (may be null) scrolls the page's list to
// the top.
struct app_main_channel_page_ops {
  int32_t (*create)(void **page);
  int32_t (*activate)(void *page, void *state);
  int32_t (*deactivate)(void *page, void *state);
  int32_t (*destroy)(void *page);
  int32_t (*go_top)(void *page);
  // Clears the watched marks of the category list (after the bookmarks were cleared).
  int32_t (*movie_list_update)(void *page);
};
// page type 0 (home) or 1 (category, also used for type 2); -1 otherwise.
int32_t app_main_wnd_register_channel_page(int32_t page_type, const app_main_channel_page_ops *ops);
// The calls registered for a page type, or null.
const app_main_channel_page_ops *app_main_wnd_get_channel_page(int32_t page_type);

// The window's neighbours; null members do nothing (the "has" queries answer 0).
struct app_main_wnd_hooks {
  // The information button: opens the information page on the main window.
  int32_t (*copyright_open)(window *main_window);
  // The cloud button, before the switch to module 6: closes every cloud page.
  int32_t (*cloud_destroy_all_pages)(void);
  // The local library.
  int32_t (*local_has_running_task)(void);
  int32_t (*local_pause_all_download_task)(void);
  // Gives the local library its button and the callback through which it sets the number of
  // unfinished downloads (null button and callback: taken back).
  int32_t (*local_set_unfinished_task_num_handler)(widget *button,
                                                   int32_t (*callback)(widget *, int32_t));
  // The LAN video library: the pending-search word (1 pending), the search for sharing PCs,
  // and its button and notice bubble (null: taken back).
  int32_t (*video_lib_search_pending)(void);
  int32_t (*video_lib_clear_search_pending)(void);
  int32_t (*video_lib_search_host)(void);
  int32_t (*video_lib_set_video_btn)(widget *button, widget *bubble);
};
void app_main_wnd_set_hooks(const app_main_wnd_hooks *hooks);
const app_main_wnd_hooks *app_main_wnd_get_hooks(void);

// A channel button's record (also each entry of the more window).
struct app_main_wnd;
struct app_main_nav_btn {
  app_main_wnd *_wnd;
  int32_t _tab_type;
  int32_t _button_index;
  int32_t _tab_index;
  vstring _address;   // owned copy of the tab's address
  int32_t _position;  // 1 first, 2 last, 3 middle, 4 only
};
struct app_main_more_btn {
  int32_t _shown;
  int32_t _index;
  app_main_wnd *_wnd;
};

struct app_main_wnd {
  window *_window;
  widget *_header;
  widget *_page_area;
  widget *_bottom;
  int32_t _offline;
  widget *_loading;
  void *_page;
  int32_t _page_type;
  int32_t _button_index;
  int32_t _tab_index;
  int32_t _name_count;
  char **_names;
  app_main_window_block _saved;
  widget *_more_btn;
  int32_t _more_clicked;
  window *_more_wnd;
  int32_t _show_more;
  widget *_more_container;
  // Kept for this activation: the shipped main frame was already tried.
  int32_t _shipped_tried;
};

// The page-change request.
struct app_main_wnd_page_request {
  int32_t _page_type;
  int32_t _button_index;
  int32_t _tab_index;
  app_main_window_block _block;
};

int32_t app_main_wnd_create(app_main_wnd **out);
int32_t app_main_wnd_destroy(app_main_wnd *wnd);
int32_t app_main_wnd_activate(app_main_wnd *wnd, app_main_window_block *block);
int32_t app_main_wnd_inactivate(app_main_wnd *wnd, app_main_window_block *block);
int32_t app_main_wnd_page_change(app_main_wnd *wnd, app_main_wnd_page_request *request);

window *app_main_wnd_get_main_window(app_main_wnd *wnd);
int32_t app_main_wnd_get_page_info(app_main_wnd *wnd, int32_t *page_type, int32_t *button_index);
void *app_main_wnd_get_page_category(app_main_wnd *wnd);
int32_t app_main_wnd_is_offline(app_main_wnd *wnd);
widget *app_main_wnd_get_bottom_widget(app_main_wnd *wnd);
widget *app_main_wnd_get_more_type_btn(app_main_wnd *wnd);
window *app_main_wnd_get_more_type_wnd(app_main_wnd *wnd);
widget *app_main_wnd_get_more_type_wnd_container(app_main_wnd *wnd);
int32_t app_main_wnd_get_more_type_btn_clicked(app_main_wnd *wnd);
int32_t app_main_wnd_set_more_type_btn_clicked(app_main_wnd *wnd, int32_t clicked);
int32_t app_main_wnd_set_wnd_show(app_main_wnd *wnd, int32_t show);
int32_t app_main_show_type_wnd(app_main_wnd *wnd);

// The module buttons' entries.
int32_t app_main_local_btn_click(void);
int32_t app_main_video_btn_click(void);
int32_t app_main_cloud_btn_click(void);
int32_t app_main_copyright_btn_click(app_main_wnd *wnd);
int32_t app_main_search_btn_click(void);

// A new run of the client: the notice bubble may be made again and the next activation is the
// first (the browse module's registration calls it).
void app_main_wnd_new_run(void);
// Test seams: the free disk space in bytes (null: the framework's getFreeDiskSpace).
void app_main_wnd_set_free_disk_space(int64_t (*free_space)(void));
// The streaming-cache clearing the popup runs (null: the manager's vzm_clear_vod_cache).
void app_main_wnd_set_vod_cache_clearer(int32_t (*clear)(void));
// A play record's second line: "已播完", "观看至" with hours and minutes, or "观看少于1分钟".
void app_main_wnd_history_time_text(const struct history_vod_record *record, char *out,
                                    size_t size);
// The play-history popup shown, or null.
window *app_main_wnd_get_history_wnd(void);
