// The local library's screens: the local window (a head, one scrolling grid of cells for the
// library's entries and the shared documents folder, a subtitle folder, the storage bar) and the
// folder view over it, which lists the episodes of one film's series folder.
//
// The view state lives in the module (local_module::view) and outlives the windows, so that a
// film started from the window comes back to the same list, folder and scroll position.
//
// Threads: UI thread only.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "eui/eui_rect.h"
#include "local_zip.h"

struct widget;
struct window;
struct canvas;
struct local_module;

#define LOCAL_WND_LIST_TIMER 0x13573575
#define LOCAL_WND_LIST_TIMER_MS 2000
// Private events on the module's hidden widget.
#define LOCAL_WND_EVENT_DEFERRED 2490
#define LOCAL_FOLDER_EVENT_CLOSE 2491
#define LOCAL_WND_EMPTY_TEXT "暂无影片，您可以通过电脑文件传输或下载将影片保存至本地。"
#define LOCAL_WND_SUBTITLE_FOLDER "字幕文件夹"
#define LOCAL_WND_DISK_FULL "磁盘空间已满，不能继续下载，请删除部分影片后再重新操作!"
#define LOCAL_WND_PAUSED_SETTING "%u(task_is_paused_by_user)"

// Widget ids.
#define LOCAL_WND_ID_HEAD 1
#define LOCAL_WND_ID_EDIT 1
#define LOCAL_WND_ID_BODY 2
#define LOCAL_WND_ID_TAIL 3
#define LOCAL_WND_ID_RETURN 0
#define LOCAL_WND_ID_LOGIN 111
#define LOCAL_WND_ID_LOGOUT 222
#define LOCAL_WND_ID_LOGIN_ANIM 333
#define LOCAL_WND_ID_WIFI 444
#define LOCAL_WND_ID_DIR_BACK 1111
#define LOCAL_WND_ID_SUB_BACK 1112
#define LOCAL_WND_ID_CELL_DELETE 1
#define LOCAL_WND_ID_CELL_CONFIRM 2

// Cell kinds.
#define LOCAL_CELL_FILM 1
#define LOCAL_CELL_WIFI 2
#define LOCAL_CELL_SHARED 3
#define LOCAL_CELL_VIDEO_LIB 4

// One cell of a list (the cell widget's data, freed with the widget).
struct local_cell {
  local_module *owner = nullptr;
  widget *w = nullptr;
  uint32_t task_id = 0;
  int32_t folder = 0;
  struct sub_entry {
    uint32_t task_id;
    std::string name;
    int32_t episode;
  };
  std::vector<sub_entry> subs;
  int32_t kind = 0;
  canvas *poster = nullptr;
  std::string poster_path;
  int32_t final_state = 0;
  int32_t watched = 0;
  std::string display;
  uint64_t size = 0;
  std::string file_name;
  int32_t is_dir = 0;
  int32_t is_subtitle_folder = 0;
  std::string full_path;
  int32_t sub_count = 0;
  int32_t movie_id = 0;
  int32_t down_x = 0, down_y = 0;  // where the last press began
  int32_t list = 0;                // 0 main list, 1 directory list, 2 subtitle list, 3 folder view
};

// The folder that was open in the folder view.
struct local_open_folder {
  std::string name;
  int32_t movie_id = 0;
  int32_t row = 0, column = 0;
  eui_point offset{0, 0};
};

// The storage figures the tail shows, in bytes.
struct local_tail_figures {
  uint64_t total, free_bytes, wifi, usb, tasks, used, local, remaining, others;
};

struct local_view {
  // The local window.
  window *win = nullptr;
  widget *head = nullptr, *return_btn = nullptr, *login_btn = nullptr, *logout_btn = nullptr;
  widget *wifi_btn = nullptr, *edit_btn = nullptr, *body = nullptr, *tail = nullptr;
  widget *login_anim = nullptr;  // the head's animation while a login runs
  widget *empty_text = nullptr, *main_list = nullptr;
  widget *dir_back = nullptr, *sub_back = nullptr, *dir_title = nullptr, *sub_title = nullptr;
  widget *dir_list = nullptr, *sub_list = nullptr;
  int32_t view_mode = 0;  // 0 main list, 1 shared-folder directory, 2 subtitle folder
  int32_t edit_mode = 0;
  int32_t depth = 0;
  std::string dir_path, dir_name;
  eui_point main_offset{0, 0}, dir_offset{0, 0}, sub_offset{0, 0};
  int32_t play_started = 0;
  int32_t subtitle_cell = 0;
  int32_t subtitle_count = 0;
  uint64_t subtitle_bytes = 0;
  int32_t back_enable = 1, back_enable_ex = 1;
  // The folder view.
  window *folder_win = nullptr;
  widget *folder_list = nullptr, *folder_edit = nullptr;
  int32_t folder_edit_mode = 0;
  std::unique_ptr<local_open_folder> open_folder;
  // The tail's figures, computed again whenever the tail is asked to redraw (the compositor
  // paints every frame; the shared folder's bytes are a walk of the whole folder).
  local_tail_figures tail_figures{};
  bool tail_dirty = true;
  // The title bubble (made once, moved for later taps).
  window *bubble = nullptr;
  std::string bubble_text;
  // Archive extraction.
  local_zip_host zip;
  // The module's hidden widget carries the deferred work and the folder view's close.
  bool events_connected = false;
};

// ---- The local window ---------------------------------------------------------------------------

int32_t local_wnd_create_wnd(local_module *m, int32_t back_enable);
int32_t local_wnd_destroy_wnd(local_module *m);
int32_t local_wnd_add_download_task(local_module *m, uint32_t id, const char *name,
                                    int32_t movie_id);
int32_t local_wnd_add_video_lib_task(local_module *m, uint32_t id, const char *name);
int32_t local_wnd_add_wifi_task(local_module *m, const char *name, uint32_t size_low,
                                uint32_t size_high);
int32_t local_wnd_add_usb_task(local_module *m, const char *name, uint32_t size_low,
                               uint32_t size_high, int32_t is_dir, const char *full_path,
                               int32_t sub_count);
int32_t local_wnd_add_usb_dir_file(local_module *m, const char *name, uint32_t size_low,
                                   uint32_t size_high, int32_t is_dir, const char *full_path,
                                   int32_t sub_count);
int32_t local_wnd_update_item(local_module *m, int32_t row, int32_t column);
int32_t local_wnd_open_folder(local_module *m, int32_t row, int32_t column);
int32_t local_wnd_on_active(local_module *m);
int32_t local_wnd_on_network_offline(local_module *m, int32_t status);
// Lists the shared folder into cells (drops vanished ones, adds new ones, updates sizes).
int32_t local_func_synchronize_usb_file(local_module *m);
// Fills the shown window's lists from the library's entries and the shared folder.
int32_t local_func_task_listview_activate(local_module *m);
// Finishes the main and subtitle lists after a batch of additions.
void local_wnd_finish_lists(local_module *m);

// The activation's filling: the window is built with the return-button flag, the rows added,
// the shared folder listed, and the view that was left (directory, subtitle folder, an open
// series folder) shown again. with_zip: the extraction cancel flag is cleared.
int32_t local_wnd_fill(local_module *m, int32_t back_enable, bool with_zip);
// The inactivation: the main offset kept, a running extraction cancelled (unless hidden_variant),
// the window and its lists destroyed.
void local_wnd_leave(local_module *m, bool hidden_variant);
// The main list's row count (and its offset into *offset when not null); -1 without a list.
int32_t local_wnd_main_offset(local_module *m, eui_point *offset);
void local_wnd_set_main_offset(local_module *m, eui_point offset);
int32_t local_wnd_render_edit_button(widget *b, canvas *c, const rect *dirty);
// The head's return (and back) button: its picture for the normal, pressed or disabled state.
int32_t local_wnd_render_return_button(widget *b, canvas *c, const rect *dirty);

// Redraw requests from the library (the tail and the edit button's state).
void local_wnd_update_tail(local_module *m);

// 1 for ".ass", ".psb", ".smi", ".srt", ".ssa" in any case (the text from the last '.', cut to
// four characters).
int32_t local_is_subtitle_name(const char *name);
// v / d with two truncated decimals and the suffix ("1.5G", "2MB", "0.01G"); "" when d is 0.
std::string local_get_div_float_result(uint64_t v, uint64_t d, const char *suffix);
// A library cell's size: its KiB over 1,024 as above with "MB"; a file that is not empty never
// reads "0MB" (below 0.01 MB it reads "0.01MB").
std::string local_cell_size_text(uint64_t bytes);
// A display name cut at its last blank ("Film 第1集" -> "Film"); unchanged without a blank.
std::string local_cut_at_last_blank(const std::string &name);

// ---- The folder view ----------------------------------------------------------------------------

int32_t local_folder_wnd_create_wnd(local_module *m, const char *name, int32_t row, int32_t column);
int32_t local_folder_wnd_add_download_task(local_module *m, uint32_t id, const char *name);
int32_t local_folder_wnd_on_active(local_module *m);
int32_t local_folder_wnd_destroy_wnd(local_module *m);

// Shared by both windows.
local_view *local_view_of(local_module *m);
widget *local_wnd_make_cell(local_module *m, widget *list, local_cell *cell, int32_t where);
int32_t local_wnd_play(local_module *m, void *request);
void local_wnd_load_posters(local_module *m, widget *list);
// Connects the deferred work and the folder view's close event on the module's hidden widget
// (once per module).
void local_wnd_connect_events(local_module *m);
