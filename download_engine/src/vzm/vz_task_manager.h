// The download manager's exported functions (vzm_): the only way the application and the player
// reach downloading. Common rules, for every function unless its comment says otherwise:
// 1. Before vzm_init and after vzm_uninit: -1 (pointers null, booleans 0).
// 2. While the manager's critical error is set: that error (0x0FFFFFFF as -1), without posting.
// 3. Bad arguments: 1624, checked in the caller's thread before posting.
// 4. Then the call runs on the manager thread and the caller waits for its result (102403: the
//    manager is busy; also the answer of a waited call made on the manager thread itself, from
//    a callback). The unwaited setters return the posting's result only.
// Texts returned by the manager (vzm_get_peerid) live in a buffer per calling thread, valid
// until that thread's next call of the same function.
//
// Threads: any. Callbacks registered here run on the manager thread and must not make waited
// calls.
#pragma once
#include "common/qv_define.h"
#include "vzm/scheduler.h"
#include "vzm/wz_errcode.h"

// The task record given to the application (1,080 bytes, little-endian).
#pragma pack(push, 4)
struct vzm_task_info {
  uint32_t _task_id;
  uint32_t _state;  // 0 waiting, 1 running, 2 paused, 3 finished, 4 failed, 5 deleted
  uint32_t _type;   // 0 URL, 1 BT, 2 content id, 3 content id + GCID, 4 eMule, 5 local, 6 LAN
  char _file_name[512];
  char _folder[512];  // ends in a backslash
  uint64_t _file_size;
  uint64_t _downloaded;
  uint32_t _start_time;
  uint32_t _finish_time;
  uint32_t _failure_code;
  uint32_t _bt_file_count;
  uint32_t _deleted;
  uint32_t _reserved;
  uint32_t _no_disk;
};
#pragma pack(pop)
static_assert(sizeof(vzm_task_info) == 1080, "vzm_task_info is 1,080 bytes");
static_assert(offsetof(vzm_task_info, _file_size) == 1036, "file size at 1036");

typedef WZ_TASK_STATE_CALLBACK vzm_task_state_callback;
typedef WZ_NETWORK_CALLBACK vzm_network_callback;

#define VZM_PEERID_FALLBACK "000000000000000V"

// Rules 1 and 2 for the other modules' vzm_ calls (on the caller's thread): 0 when a call may go
// on, else its answer (-1, or the critical error).
int32_t vzm_entry_check(void);

// Start and stop (caller's thread). vzm_init: 0; 3672 already initialised; 102401 engine too old;
// 1624 folder missing or length not 1..511; 102438 folder does not exist; or the failure of the
// base library's start, the reporter's start or the manager thread's start (28: no disk space
// and no reserve file to give back).
int32_t vzm_init(const char *system_path, uint32_t length);
int32_t vzm_load_tasks(const char *system_path, uint32_t length);
// 0; -1 when not initialised.
int32_t vzm_uninit(void);
int32_t vzm_unload_tasks(void);
// The engine version check of vzm_init: 0 or 102401.
int32_t vzm_check_engine_version(const char *version);

// Settings (caller's thread, under the settings lock). The value passed in is the default.
int32_t vzm_settings_get_bool_item(const char *key, int32_t *value);
int32_t vzm_settings_get_int_item(const char *key, int32_t *value);
// value: 256 bytes.
int32_t vzm_settings_get_str_item(const char *key, char *value);
int32_t vzm_settings_set_bool_item(const char *key, int32_t value);
int32_t vzm_settings_set_int_item(const char *key, int32_t value);
int32_t vzm_settings_set_str_item(const char *key, const char *value);

// Posted without waiting.
int32_t vzm_set_download_limit_speed(int32_t limit);  // 1624 when 0
int32_t vzm_set_default_encoding_mode(int32_t mode);
int32_t vzm_set_net_type(int32_t type);  // 0x80000 Wi-Fi, 0x40000 cellular, 0 none
int32_t vzm_set_network_cnt_notify_callback(vzm_network_callback callback);  // 1624 when null

// Waited calls.
int32_t vzm_set_task_state_changed_callback(vzm_task_state_callback callback);
int32_t vzm_set_max_tasks(int32_t count);            // 1..15
int32_t vzm_set_max_task_connection(int32_t count);  // 1..200
// 0 < length < 512; 102438 when the folder does not exist.
int32_t vzm_set_download_path(const char *path, uint32_t length);
// 0; -1 when the network is already set up.
int32_t vzm_init_network(int32_t access_point);
int32_t vzm_set_ui_version(const char *version, int32_t product, int32_t partner);
// The 16-character peer id, or "000000000000000V" when none can be had; null when not
// initialised or on a critical error.
const char *vzm_get_peerid(void);
int32_t vzm_set_cdn_mode(int32_t enable, int32_t enable_speed, int32_t disable_speed);
int32_t vzm_set_host_ip(const char *host, const char *ip);
int32_t vzm_clean_host(void);
int32_t vzm_reporter_mobile_user_action_to_file(int32_t source, int32_t action, const char *data,
                                                int32_t length);
// The same record handed over without waiting for the file: the data is copied and appended on
// the manager thread after every call posted before it (a waited call posted later answers only
// once it is written). The posting's result; 1025 when memory is short.
int32_t vzm_reporter_mobile_user_action_to_file_unwaited(int32_t source, int32_t action,
                                                         const char *data, int32_t length);
int32_t vzm_start_search_server(void *parameter);
int32_t vzm_stop_search_server(void);
int32_t vzm_restart_search_server(void);
