// The task manager: the engine thread's first module. tm_init brings every engine module up in a
// fixed order (and tm_uninit takes them down in reverse), the manager owns the list of tasks
// with their ids and limit, carries out the task calls that the engine API posts, keeps the
// task-info board that the download manager reads once a second without posting, and pauses the
// download pipes while a small HTTP job with a priority runs.
//
// Threads: everything on the engine thread, except tm_get_task_info (any thread; it meets the
// engine only through the board's share flags) and the registration calls (before vz_init).
// Posted handlers take an ENGINE_CALL (engine_call.h), write its result and answer it once.
#pragma once
#include <cstdint>

#include "build/engine_call.h"
#include "connect_manager/connect_manager.h"
#include "p2sp_download/p2sp_task.h"

#define TM_ERR_EXISTS 4097
#define TM_ERR_TASK_FULL 4103
#define TM_ERR_NO_TASK_ID 4107
#define TM_ERR_NOT_STOPPED 4109
#define TM_ERR_WRONG_STATE 4110
#define TM_ERR_ARGUMENT 4112
#define TM_ERR_NO_TASKS 4113
#define TM_ERR_ARRAY_TOO_SMALL 4115
#define TM_ERR_VOD_MODE 4116
#define TM_ERR_NOT_IDLE 4117
#define TM_ERR_PENDING 4119

#define TM_BOARD_RECORDS 64
#define TM_MAX_TASKS 64
#define TM_DEFAULT_MAX_TASKS 5
#define TM_BOARD_INTERVAL_MS 1000u

// One record of the task-info board: 21 words, as the download manager reads them.
struct engine_task_info {
  uint32_t _task_id;  // 0: a free record
  uint32_t _speed;
  uint32_t _server_speed;
  uint32_t _peer_speed;
  uint32_t _upload_speed;
  uint32_t _percent;
  uint32_t _working_server_pipes;
  uint32_t _connecting_server_pipes;
  uint32_t _working_peer_pipes;
  uint32_t _connecting_peer_pipes;
  uint32_t _file_size_low;
  uint32_t _file_size_high;
  uint32_t _state;
  uint32_t _failure_code;
  uint32_t _start_time;
  uint32_t _last_running_time;
  uint32_t _file_created;
  uint32_t _downloaded_low;
  uint32_t _downloaded_high;
  uint32_t _written_low;
  uint32_t _written_high;
};
static_assert(sizeof(engine_task_info) == 84, "the task-info record is 84 bytes");

// Proxy description given to vz_init.
struct ENGINE_PROXY {
  char _host[128];
  char _user[64];
  char _password[64];
  uint32_t _port;
  uint32_t _type;
};

// The streaming side's entry points. The VOD data manager registers them before vz_init; an
// empty slot answers the posted call with 2058 (not supported) and skips the module step. The
// posted handlers get the call record: words as listed, and answer it themselves (a read may
// answer later, when its data came or its time ran out).
struct TM_VOD_HANDLERS {
  int32_t (*_init_module)(void);
  int32_t (*_uninit_module)(void);
  // The task is being stopped: its streaming ends.
  int32_t (*_stop_task)(ENGINE_TASK *task);
  // Words: task id, start (u64), length (u64), buffer, timeout ms.
  ENGINE_HANDLER _read_file;
  // Words: task id, file index, out u32 (the answer word is copied even on failure).
  ENGINE_HANDLER _get_bitrate;
  // Words: task id, out u64.
  ENGINE_HANDLER _get_download_position;
  // Words: task id, out u32.
  ENGINE_HANDLER _get_buffer_percent;
  // Words: task id, file index.
  ENGINE_HANDLER _stop_vod;
  // Words: task id, report record.
  ENGINE_HANDLER _report;
  // Unblocked setters: word 0 of the static block holds the value; nothing is answered.
  ENGINE_HANDLER _set_vod_buffer_size;
  ENGINE_HANDLER _set_buffer_time;
  // The data manager's streaming side of a no-disk task: 0 when the buffer is taken; the
  // buffers of a range; a range that failed its check.
  int32_t (*_notify_buffer_recved)(ENGINE_TASK *task, RANGE_DATA_BUFFER *buffer);
  int32_t (*_get_data_buffer_by_range)(ENGINE_TASK *task, const RANGE *range, LIST *out);
  void (*_notify_check_error_by_range)(ENGINE_TASK *task, const RANGE *range);
  // Units of a range came in: a read waiting for them is answered without waiting for a pass.
  void (*_notify_range_recved)(ENGINE_TASK *task, const RANGE *range);
};
void tm_register_vod_handlers(const TM_VOD_HANDLERS *handlers);
const TM_VOD_HANDLERS *tm_vod_handlers(void);

// The LAN search's entry points (registered before vz_init by the search server). Words:
// start: the search request record; stop and restart: none. force_close runs after the engine
// thread stopped.
struct TM_SEARCH_HANDLERS {
  int32_t (*_init_module)(void);
  int32_t (*_uninit_module)(void);
  int32_t (*_force_close)(void);
  ENGINE_HANDLER _start_search_server;
  ENGINE_HANDLER _stop_search_server;
  ENGINE_HANDLER _restart_search_server;
};
void tm_register_search_handlers(const TM_SEARCH_HANDLERS *handlers);
const TM_SEARCH_HANDLERS *tm_search_handlers(void);

// Module life (frame steps of start_asyn_frame). tm_init makes the post machinery; the engine's
// stop destroys it on the caller's thread once the engine thread is gone, since a caller may hold
// the post lock until then.
int32_t tm_init(void *proxy);
int32_t tm_uninit(void *unused);
int32_t tm_force_close_resource(void);
// True between tm_init's end and tm_uninit (any thread).
bool tm_is_running(void);

// Posted handlers (arguments in the call's words, see engine_api.cpp).
int32_t tm_create_new_task_by_url(void *call);
int32_t tm_create_continue_task_by_url(void *call);
int32_t tm_create_new_task_by_qcid(void *call);
int32_t tm_create_continue_task_by_qcid(void *call);
int32_t tm_create_task_by_qcid_file_size_gcid(void *call);
int32_t tm_start_task(void *call);
int32_t tm_stop_task(void *call);
int32_t tm_delete_task(void *call);
int32_t tm_get_all_task_id(void *call);
int32_t tm_get_task_qcid(void *call);
int32_t tm_get_task_file_name(void *call);
int32_t tm_add_task_resource(void *call);
int32_t tm_set_task_write_mode(void *call);
int32_t tm_set_task_check_data(void *call);
int32_t tm_set_task_no_disk(void *call);
int32_t tm_set_task_num(void *call);
int32_t tm_set_task_connection_limit(void *call);
int32_t tm_set_speed_limit(void *block);
int32_t tm_set_system_path(void *call);
int32_t tm_http_get(void *call);
int32_t tm_http_post(void *call);
int32_t tm_http_close(void *call);
int32_t tm_http_clear(void *call);
int32_t tm_logout(void *call);
int32_t tm_set_host_ip(void *call);
int32_t tm_clear_host_ip(void *call);
// The streaming and LAN-search posts: forwarded to the registered handler, else 2058.
int32_t tm_vod_read_file(void *call);
int32_t tm_vod_get_bitrate(void *call);
int32_t tm_vod_get_download_position(void *call);
int32_t tm_vod_get_buffer_percent(void *call);
int32_t tm_vod_stop_vod(void *call);
int32_t tm_vod_report(void *call);
int32_t tm_vod_set_vod_buffer_size(void *block);
int32_t tm_vod_set_buffer_time(void *block);
int32_t tm_start_search_server(void *call);
int32_t tm_stop_search_server(void *call);
int32_t tm_restart_search_server(void *call);
int32_t tm_reporter_set_version(void *call);
int32_t tm_reporter_new_install(void *call);
int32_t tm_reporter_mobile_user_action_to_file(void *call);

// For other engine modules (engine thread).
int32_t tm_get_task_by_id(uint32_t task_id, ENGINE_TASK **task);
int32_t tm_is_task_exist(const uint8_t *gcid);
int32_t tm_is_task_exist_by_cid(const uint8_t *cid);
int32_t tm_is_task_exist_by_url(const char *url);
CONNECT_MANAGER *tm_get_task_connect_manager(const uint8_t *gcid, uint32_t *file_index);
int32_t tm_pause_download_except_task(ENGINE_TASK *task, int32_t flag);
void tm_resume_global_pipes_after_close_mini_http(void);
// Runs the board update now (the 1,000 ms timer's work without the periodic extras).
int32_t tm_update_task_info(void);
// A task's data side has settled (its file finished, or it failed): the board update runs at the
// frame's next pass instead of at the next 1,000 ms tick. Engine thread.
void tm_task_may_have_ended(void);
// A task learned its file size from its first answer: as for an end, the board update runs at the
// frame's next pass and then calls the end hook, so the manager takes the size at once (a player
// streaming the file waits for it) instead of at the next 1,000 ms ticks. Engine thread.
void tm_task_size_learned(void);
// Called on the engine thread after a board update in which a running task succeeded or failed,
// or learned its file size, so that the board's reader need not wait for its own next poll. Any
// thread; null for none.
void tm_set_task_end_hook(void (*hook)(void));

// The board read (any thread): 0 and the record, 4107 when no record has the id, -1 without a
// task manager.
int32_t tm_get_task_info(uint32_t task_id, engine_task_info *out);
