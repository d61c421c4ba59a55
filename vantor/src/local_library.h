// The local library (top-level module 4): everything the user keeps on the device for offline
// viewing. Saved films (one download task per part), LAN-library downloads (one task) and Wi-Fi
// uploads are entries, kept as child nodes of the tree file "local_task_info.dat" in the home
// folder. At start the entries are read back and reconciled with the download manager; each
// download entry's combined state follows its parts' states; a recount timer reports the number
// of unfinished downloads to a listener (the main window's badge).
//
// Threads: UI thread only. Every manager call waits for the manager thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct widget;
struct window;
struct rect;
struct local_view;
struct system_event_param;

#define LOCAL_TASK_FILE "local_task_info.dat"
#define LOCAL_NODE_DOWNLOAD "local_download_task"
#define LOCAL_NODE_VIDEO_LIB "local_video_lib_task"
#define LOCAL_NODE_WIFI "local_wifi_task"
#define LOCAL_WEB_MOVIE_ID 0x7FFFFFFF
#define LOCAL_OLD_USER_DATA_SIZE 3352
#define LOCAL_OLD_NAME_OFFSET 2052
#define LOCAL_OLD_MOVIE_ID_OFFSET 2312
#define LOCAL_OLD_EPISODE_OFFSET 2316
#define LOCAL_RECOUNT_TIMER 0x12344321
#define LOCAL_RECOUNT_LONG_MS 60000
#define LOCAL_RECOUNT_SHORT_MS 2000
#define LOCAL_EVENT_UNLOCK 2380
#define LOCAL_RESERVE_BYTES 104857600ull
#define LOCAL_ERR_DISK_FULL 3173
#define LOCAL_ERR_NO_TASK 102434
#define LOCAL_ERR_BUSY 102403
#define LOCAL_ERR_NO_USER_DATA 102447
#define LOCAL_ERR_TOO_SMALL 102411

// Entry kinds.
#define LOCAL_KIND_DOWNLOAD 1
#define LOCAL_KIND_WIFI 2
#define LOCAL_KIND_VIDEO_LIB 4

// Combined states.
#define LOCAL_STATE_WAITING 0
#define LOCAL_STATE_RUNNING 1
#define LOCAL_STATE_PAUSED 2
#define LOCAL_STATE_FINISHED 3
#define LOCAL_STATE_FAILED 4
#define LOCAL_STATE_NONE 5

struct LocalDownloadTask {
  uint32_t local_task_id;
  std::string name;  // UTF-8
  int32_t movie_id;
  int32_t episode_index;
  int32_t state;
  std::vector<uint32_t> part_ids;
};

struct LocalWifiTask {
  uint32_t size_low;
  uint32_t size_high;
  std::string name;
};

struct LocalEntry {
  int32_t kind;
  uint32_t node_id;
  LocalDownloadTask *download;  // kinds 1 and 4; null for a rejected node
  LocalWifiTask *wifi;          // kind 2; null for a rejected node
};

typedef void (*local_unfinished_callback)(void *user_data, int32_t count, void *module);

struct local_module {
  local_unfinished_callback unfinished_callback;
  void *unfinished_user_data;
  widget *refresh_widget;
  window *local_window;  // the local window (built by the window code; null here)
  int32_t network_status;
  std::vector<LocalEntry *> entries;
  uint64_t usb_space;
  int32_t extract_cancel;
  int32_t initialised;
  int32_t *locked;             // the handle's flag
  local_view *view = nullptr;  // the local window's and the folder view's state (local_wnd.h)
  int32_t back_enable = 1, back_enable_ex = 1;  // the remembered return-button flags
};

// The scheduler's handle for module 4.
struct local_handle {
  local_module *module;
  int32_t locked;
};

// ---- Node records (byte-exact, little-endian) ---------------------------------------------------

// The node data of a download or LAN-library entry: L + 4N + 24 bytes.
std::string local_func_download_task_info_to_data(const LocalDownloadTask &task);
// Parses a node; false (nothing written) when the data fails the length checks.
bool local_func_data_to_download_task_info(const char *data, uint32_t length,
                                           LocalDownloadTask *out);
// A Wi-Fi node: L + 24 bytes, the last 12 zero.
std::string local_func_wifi_task_info_to_data(const LocalWifiTask &task);
bool local_func_data_to_wifi_task_info(const char *data, uint32_t length, LocalWifiTask *out);
// The old user-data block of earlier versions (3,352 bytes): false when it is not of that form.
// The name is converted from GBK to UTF-8.
bool local_func_old_user_data_to_task(const char *data, uint32_t length, std::string *name,
                                      int32_t *movie_id, int32_t *episode_index);

// The combined state of parts in part order: the first running, paused or failed part's state;
// finished when every part is; else waiting.
int32_t local_combined_state(const std::vector<int32_t> &states);
// Free bytes for downloads: free minus what the downloads still need (all - used) minus the
// 100 MiB reserve; 0 when that is not positive.
uint64_t local_free_for_downloads(int64_t free_bytes, uint64_t all, uint64_t used);

// ---- Module entry points ----------------------------------------------------------------------

int32_t local_create(local_handle **handle);
int32_t local_init(local_handle *handle);
int32_t local_activate(local_handle *handle, int32_t *back_enable);
int32_t local_activate_ex(local_handle *handle, int32_t *back_enable);
int32_t local_inactivate(local_handle *handle);
int32_t local_uninit(local_handle *handle);
int32_t local_destroy(local_handle *handle);
// The transfer window moved files into the documents folder: the shown window is rebuilt,
// keeping the main list's scroll offset while its row count stays.
int32_t local_update_for_wifi_finished(void);
// Screen unlock while the window is shown: the current view is read again.
int32_t local_callback_unlock_screen_activate(system_event_param *p);
// Registers module 4's calls with the module scheduler.
void local_register(void);
// The module of the scheduler's handle (created and started on first use); null when none.
local_handle *local_get_handle(void);
// The local module's handle once the module is made and initialised, else null: unlike
// local_get_handle it never makes the module (whose start sweeps unknown manager tasks away).
local_handle *local_get_existing_handle(void);

// The layout table (46 rectangles).
#define LOCAL_TABLE_SIZE 46
const rect *local_get_table(void);
int32_t local_init_table(void);

// ---- Entry operations (handle first) ----------------------------------------------------------

int32_t local_add_download_task(local_handle *h, const char *name, int32_t movie_id,
                                int32_t episode_index, const char *const *urls, int32_t count);
int32_t local_add_web_download_task(local_handle *h, const char *name, uint32_t task_id);
int32_t local_add_video_lib_task(local_handle *h, uint32_t task_id);
int32_t local_add_wifi_task(local_handle *h, const char *name, uint32_t size_low,
                            uint32_t size_high);
int32_t local_is_download_task_exist(local_handle *h, const char *url, uint32_t *id);
int32_t local_is_download_task_exist_ex(local_handle *h, int32_t movie_id, int32_t episode_index,
                                        uint32_t *id);
int32_t local_func_is_download_task_exist_exx(local_handle *h, uint32_t id);
int32_t local_is_wifi_task_exist(local_handle *h, const char *name);
int32_t local_get_download_task_status(local_handle *h, uint32_t id);
int64_t local_get_download_task_percent(local_handle *h, uint32_t id);
int32_t local_get_download_task_part_count(local_handle *h, uint32_t id);
int32_t local_get_download_task_part_id_by_index(local_handle *h, uint32_t id, int32_t index,
                                                 uint32_t *part_id);
int32_t local_get_download_task_movieid_and_episodeindex(local_handle *h, uint32_t id,
                                                         int32_t *movie_id, int32_t *episode);
int32_t local_get_download_task_local_task_id(local_handle *h, int32_t movie_id,
                                              int32_t episode_index, uint32_t *id);
// Copies the name into buffer (size bytes, always terminated when size > 0).
int32_t local_get_download_task_filename(local_handle *h, uint32_t id, char *buffer, uint32_t size);
int32_t local_get_download_task_pre_episodeindex_and_next_episodeindex(
    local_handle *h, int32_t movie_id, int32_t episode_index, int32_t *previous, int32_t *next);
int32_t local_has_running_task(local_handle *h);
int32_t local_pause_all_download_task(local_handle *h);
uint64_t local_get_freedisk(local_handle *h);
uint64_t local_get_all_task_space(local_handle *h);
uint64_t local_get_all_task_space_have_used(local_handle *h);
uint64_t local_get_usb_space(local_handle *h);
int32_t local_get_network_state(local_handle *h);
int32_t local_set_unfinished_task_num_handler(local_handle *h, void *user_data,
                                              local_unfinished_callback callback);
int32_t local_play_state_change(local_handle *h, int32_t playing);

// Operations of the window code (module first).
int32_t local_func_pause_download_task(local_module *m, uint32_t id);
int32_t local_func_resume_download_task(local_module *m, uint32_t id);
int32_t local_func_remove_download_task(local_module *m, uint32_t id);
int32_t local_func_remove_wifi_task(local_module *m, const char *name);
int32_t local_func_get_download_task_info(local_module *m, uint32_t id, LocalDownloadTask **out);
uint64_t local_func_get_download_total_size(const LocalDownloadTask *task);
uint64_t local_func_get_download_current_size(const LocalDownloadTask *task);
int32_t local_func_check_download_task_status(local_module *m, LocalDownloadTask *task);
int32_t local_func_get_download_task_status(local_module *m, uint32_t id);
int32_t local_func_synchronize_usb_space(local_module *m);
std::string local_func_get_usb_path(void);
// The shared folder's removals. A subtitle cell's file: kind 3 the shared folder's file of that
// name, kind 2 the Wi-Fi entry's file (-1 when there is no such entry).
int32_t local_func_remove_subtitle_file(local_module *m, const char *name, int32_t kind);
// A shared-folder item: a directory with its content, a file, or (the subtitle folder) every
// subtitle file of the shared folder and of the Wi-Fi entries.
int32_t local_func_remove_usb_task(local_module *m, const char *name, int32_t is_dir,
                                   int32_t is_subtitle_folder);
// A file or directory of the shown shared directory, by its full path (inside the shared folder).
int32_t local_func_remove_dir_file(local_module *m, const char *full_path);
// The bytes of the regular files below the folder (links never followed).
uint64_t local_dir_size(const char *folder);
// Adds one row per entry to the shown window (a Wi-Fi entry whose file is gone is dropped).
void local_fill_rows(local_module *m);
// Frees the window state (at the module's end).
void local_view_free(local_module *m);
// The recount (what the recount timer runs).
void local_fresh_unfinished_task_num(local_module *m);

// ---- Test seams -------------------------------------------------------------------------------

// Asked before each of the library's manager calls with the call's name ("get_node_data",
// "get_task_user_data", "get_task_info", "alloc", ...); a non-zero answer is taken as that call's
// result without making it. Null removes the hook.
void local_set_call_hook(int32_t (*hook)(const char *call));
// How long the start waits out a busy manager (102403), in milliseconds (default 30,000).
void local_set_busy_wait_ms(uint32_t ms);
