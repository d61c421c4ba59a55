// The download list: every list task in one map loaded from the task store by a loader thread,
// the eigenvalue indexes, the order list (the download queue, at most 65,535 tasks, with
// eviction), the table of up to 16 running tasks behind its busy word, and the scheduler tick
// that refreshes running tasks from the engine, clears stopped ones, starts the next ones (one
// ordinary download and one LAN download at a time, within the running limit) and saves
// everything back. The engine glue (start, stop, destroy of a list task through the ivz_ layer)
// and the handlers behind the vzm_ task calls live here too.
//
// Threads: the manager thread; the loader thread while the store is busy (every handler
// answers 102403 meanwhile); dt_get_running_task from any thread, under the busy word.
#pragma once
#include "common/qv_define.h"
#include "vzm/download_manager/download_task_inner.h"

#define DT_MAX_RUNNING 16
#define DT_VOD_ID_BASE 0x80000000u
#define DT_PURE_VOD_ID_BASE 0xA0000000u
#define DT_DEFAULT_MAX_RUNNING 3
#define DT_DISK_FULL_KB 102400u
#define DT_DISK_LOW_KB 1024000u

#define DT_ERR_BUSY 102403
#define DT_ERR_LIST_FULL 102407
#define DT_ERR_RUNNING_FULL 102408
#define DT_ERR_EXISTS 102409
#define DT_ERR_TABLE_BUSY 102410
#define DT_ERR_CURRENT_VOD 102418
#define DT_ERR_WRONG_STATE 102436
#define DT_ERR_NO_FOLDER 102438
#define DT_ERR_NO_SEED 102440
#define DT_ERR_NAME 102444
#define DT_ERR_ENGINE_NOT_READY 1729
#define DT_ERR_FILE_EXISTS 4222
#define DT_ERR_DISK_FULL 3173
#define DT_ERR_BT_UNSUPPORTED 2058

// The first 40 bytes of a running-table entry, as vzm_get_task_running_status gives them.
#pragma pack(push, 4)
struct vzm_task_running_status {
  uint32_t _task_type;
  uint32_t _state;  // 1 running, 3 finished, 4 failed
  uint64_t _file_size;
  uint64_t _downloaded;
  uint32_t _download_speed;
  uint32_t _upload_speed;
  uint32_t _working_pipes;
  uint32_t _connecting_pipes;
};
#pragma pack(pop)
static_assert(sizeof(vzm_task_running_status) == 40, "vzm_task_running_status is 40 bytes");

struct vzm_task_info;

// Module operations (the manager's module table).
int32_t init_download_manager_module(void);
int32_t uninit_download_manager_module(void);
void dt_clear(void);
void dt_load_tasks(void);
void dt_scheduler(void);
void dt_clear_running_tasks_before_restart_vz(void);
void dt_restart_tasks(void);
void dt_stop_all_waiting_tasks(void);
void dt_set_max_running_task(int32_t count);

// Handlers (manager thread). 102403 while the store loads, 102434 for an unknown id.
int32_t dt_create_task(const vzm_create_task_param *param, uint32_t *id);
int32_t dt_run_task(uint32_t id);
int32_t dt_start_task(uint32_t id);
int32_t dt_stop_task(uint32_t id);
int32_t dt_destroy_task(uint32_t id, int32_t delete_files);
int32_t dt_get_task_info(uint32_t id, vzm_task_info *info);
// As dt_get_task_info, but a download the player resumed from paused reads as paused (2).
int32_t dt_get_task_download_info(uint32_t id, vzm_task_info *info);
int32_t dt_get_all_task_ids(uint32_t *count, uint32_t *ids);
// Any thread: 102410 when the table stays busy, 102434 when the id does not run.
int32_t dt_get_running_task(uint32_t id, vzm_task_running_status *out);

// Test seams.
// The order list alone (no store): append with eviction, empty, length.
int32_t dt_add_task_to_order_list(task *t);
void dt_clear_order_list(void);
uint32_t dt_order_list_size(void);
// The downloaded-size rule of the refresh: the value to keep.
uint64_t dt_pick_downloaded_size(uint64_t stored, uint64_t engine);
// The start conclusion's rule for a failed creation: the state and failure code it leaves.
void dt_failed_start_outcome(int32_t answer, uint32_t *state, uint32_t *code);

// The list's side of streaming list tasks (for the streaming handlers, vod_task/): manager
// thread only, never while the store is busy (dt_list_busy).
bool dt_list_busy(void);
task *dt_find_task(uint32_t id);
// The state as reported (5 for a deleted task).
uint32_t dt_task_state_of(const task *t);
// A streaming list task: id above 0x80000000 and download mode 0.
bool dt_is_vod_task(const task *t);
bool dt_is_task_complete(const task *t);
uint32_t dt_current_vod_id(void);
void dt_set_current_vod_id(uint32_t id);
// The running streaming count (a complete download the player reads counts as streaming).
uint32_t dt_running_vod_count(void);
void dt_add_running_vod_count(int32_t delta);
uint32_t dt_running_count(uint32_t *lan);
// Creation with the streaming flag (streaming list id), as vzm_create_task creates.
int32_t dt_create_list_task(const vzm_create_task_param *param, uint32_t *id, bool vod);
// The engine start of a list task outside the scheduling rules (1729: not now).
int32_t dt_start_list_task(task *t);
// Stop: the engine task goes, the task is paused (finished when complete).
void dt_stop_list_task(task *t);
// A running task's stop is finished by the next tick (requeue: left waiting, not paused).
void dt_request_stop(task *t, bool requeue);
// Back to waiting (the waiting LAN count follows), and into the order list when not there.
void dt_set_task_waiting(task *t, bool append);
// Stops the running task started last (a free place for a forced start).
void dt_stop_last_started(void);
int32_t dt_destroy_list_task(task *t, int32_t delete_files);
// Folder (ending in '/') and name of a task's file.
void dt_task_file_of(task *t, char *folder, size_t folder_size, char *name, size_t name_size);
// Every list task in id order (the callback may not change the list).
void dt_each_task(void (*fn)(task *t, void *user), void *user);
// One immediate tick.
void dt_post_tick(void);
