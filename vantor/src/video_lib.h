// The LAN video library (module 5): the PCs of the local network that share videos, found by
// the engine's LAN search, their passwords (checked by fetching the PC's "filelist.xml" with
// basic authentication, remembered enciphered in the tree "host_password"), and the file list
// of an opened PC with its posters, play requests and LAN downloads.
//
// Threads: everything runs on the UI thread. The search's callbacks (engine thread) and the
// file jobs' callbacks (manager thread) only build a record and post an event to the module's
// event window; every state change happens in those events' handlers.
//
// Seams: the player, the library entry of a new LAN task, the free disk space and the screens
// that show what the module decides are function pointers set at start (null: nothing).
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "http_server/http_server.h"
#include "video_lib_wire.h"

struct window;
struct widget;
struct video_host_info;

// Events of the module's event window.
#define VIDEO_LIB_EVENT_FOUND 1380
#define VIDEO_LIB_EVENT_FINISHED 1381
#define VIDEO_LIB_EVENT_ACCEPTED 1382
#define VIDEO_LIB_EVENT_REFUSED 1383
#define VIDEO_LIB_EVENT_NET_FAIL 1384
#define VIDEO_LIB_EVENT_FILELIST 1385

// Results of a download request (the result window's codes).
#define VIDEO_LIB_NO_SPACE 3173
#define VIDEO_LIB_NAME_TOO_LONG 102444
#define VIDEO_LIB_SAME_FILE 102409
#define VIDEO_LIB_BAD_CID 102448  // the list gave no 40-digit content id

// Connect window notices.
#define VIDEO_LIB_NOTICE_NONE 0
#define VIDEO_LIB_NOTICE_WRONG 1    // "密码错误"
#define VIDEO_LIB_NOTICE_EXPIRED 2  // "密码失效，请重新输入新的密码"
#define VIDEO_LIB_NOTICE_EMPTY 3    // "密码不能为空"

struct video_lib_file_info {
  uint32_t task_id;
  char name[1024];
  char cid[41];
  char gcid[41];
  char url[256];
  char pic[256];
  char poster_name[1024];  // "" when the content id cannot name a poster file
  uint64_t size;
  int32_t poster_requested;
  video_host_info *owner;
};

struct video_host_info {
  int32_t state;       // 1 usable, 0 locked
  int32_t check_mode;  // 0 automatic, 1 asked by the user
  int32_t password_required;
  int32_t refresh_wanted;
  char peer_id[VIDEO_LIB_PEER_ID_SIZE + 1];
  char name[VIDEO_LIB_NAME_SIZE];
  char password[VIDEO_LIB_PASSWORD_SIZE];
  uint32_t address;  // network order
  int32_t port;
  int32_t file_count;
  int32_t has_cell;  // shown in the host list view
  int32_t cell_enabled;
  uint32_t pending_job;
  uint32_t serial;  // names the PC in jobs' records (never reused)
  std::vector<video_lib_file_info *> files;
};

struct video_lib_password {
  uint32_t node;
  char peer_id[128];
  char password[VIDEO_LIB_PASSWORD_SIZE];
};

// A play request for the player screen (source type 7).
struct video_lib_play_request {
  int32_t type;  // 7
  std::string name;
  uint64_t size;
  std::string url;  // the authenticated file URL
  std::string cid;
};

struct video_lib_seams {
  // The player screen: switch to module 3 (previous 5, return to 5) with the request.
  int32_t (*play)(const video_lib_play_request *request);
  // The library entry of a new LAN task.
  int32_t (*add_library_task)(uint32_t task_id, const char *name);
  // Free disk space in bytes.
  uint64_t (*free_disk)(void);
  // Opens the connect window of a PC with a notice (VIDEO_LIB_NOTICE_*).
  void (*open_connect)(video_host_info *host, int32_t notice);
  // The file list of a PC opened (after a password was accepted or a free PC tapped).
  void (*open_filelist)(video_host_info *host);
  // The file list closed: back to a fresh (fresh 1) or the current host list.
  void (*filelist_closed)(int32_t reopen, int32_t fresh);
  // The result window of a download request.
  void (*download_result)(const video_lib_file_info *file, int32_t result);
  // The LAN button's number changed.
  void (*found_count_changed)(int32_t count);
};

struct video_lib {
  int32_t first_sweep;
  int32_t swept_once;
  int32_t found_count;
  window *event_window;
  video_host_info *remembered_pc;
  int32_t poster_count;
  char status_text[128];
  std::vector<video_host_info *> hosts;
  std::vector<video_lib_password> passwords;
  uint32_t password_tree;
  int32_t password_tree_open;
  std::atomic<int32_t> sweep_flag;
  std::atomic<int32_t> add_flag;
  int32_t connect_check;
  video_host_info current_pc;  // copy of the PC whose file list is open
  int32_t filelist_open;
  int32_t filelist_serial;      // the open list's PC
  uint32_t filelist_window_id;  // grows with each opening: late answers for older ones drop
  int32_t filelist_loaded;      // the list arrived (the refresh button is enabled)
  int32_t add_result;
  search_server_request search;
  int32_t network_status;
  int32_t notice_shown_ms;  // the "使用USB直接传输" notice's last time, 0 none
  uint32_t next_serial;
  uint32_t next_check;
  std::string home;  // ends with '/'
  std::string temp;  // ends with '/'
  uint8_t key[16];
  int32_t key_ready;
  video_lib_seams seams;
};

// Folders (both end in '/'): home holds "host_password" and the secrets file ("secrets.conf"),
// temp the downloads and "QZVideo/". Set before video_lib_create.
void video_lib_set_folders(const char *home, const char *temp);
// The search record's range and ports (tests: the stand-in PC on loopback). Both hosts 0 and
// ports 1562..1564 are the real sweep's.
void video_lib_set_search_target(uint32_t first_host, uint32_t last_host, uint32_t first_port,
                                 uint32_t last_port);
// Reads a sweep range setting, "FIRST-LAST" or "FIRST-LAST:PORT-PORT" (dotted addresses, first
// not above last; ports 1..65535, first not above last; without ports 1562..1564), into host
// order. 0 when it is read, -1 for any other text (the outputs untouched).
int32_t video_lib_parse_search_range(const char *text, uint32_t *first_host, uint32_t *last_host,
                                     uint32_t *first_port, uint32_t *last_port);
void video_lib_set_seams(const video_lib_seams *seams);

int32_t video_lib_create(video_lib **out);
// Cancels jobs, frees the PCs and the event window (the process end, and tests).
void video_lib_destroy(video_lib *lib);
video_lib *video_lib_get_instance(void);
void video_lib_set_network_status(video_lib *lib, int32_t status);

// -1 when the network status is 0 or 2 or a sweep or add search runs; else starts a sweep.
int32_t video_lib_search_host(video_lib *lib);
void video_lib_stop_search(video_lib *lib);
// Clears the host list: cancels the PCs' jobs, frees them, forgets the remembered PC.
void video_lib_clear_hosts(video_lib *lib);
video_host_info *video_lib_is_host_exist_by_peerid(video_lib *lib, const char *peer_id);
// The add window's "添加": 0 started, 1 invalid address ("无效的ip地址"), 2 a search runs.
int32_t video_lib_add_by_address(video_lib *lib, const char *text);

// A tap on a PC's cell.
void video_lib_tap_host(video_lib *lib, video_host_info *host);
// The connect window's "连接": VIDEO_LIB_NOTICE_EMPTY for an empty password, else 0 and the
// check runs (at most 127 bytes of the text are kept).
int32_t video_lib_connect(video_lib *lib, video_host_info *host, const char *password);
int32_t video_host_check_password(video_lib *lib, video_host_info *host, int32_t mode);

// The file list.
int32_t video_lib_filelist_open(video_lib *lib, video_host_info *host);
int32_t video_lib_get_host_filelist(video_lib *lib, video_host_info *host);
// Refresh button / return to the foreground.
void video_lib_filelist_refresh(video_lib *lib);
void video_lib_filelist_foreground(video_lib *lib);
void video_lib_filelist_exit(video_lib *lib, int32_t reopen, int32_t fresh);
// The poster timer: 1 for each poster file that now exists (loaded once by the cell).
int32_t video_lib_poster_ready(video_lib *lib, const video_lib_file_info *file);
// "在线播放" and "下载"; the download's result (as the result window shows it).
int32_t video_lib_play(video_lib *lib, video_lib_file_info *file);
int32_t video_lib_download(video_lib *lib, video_lib_file_info *file);
// The manager state of the file's task, -1 when it has none.
int32_t video_lib_file_task_state(const video_lib_file_info *file);
std::string video_lib_folder_qzvideo(void);
