// The VOD data manager: serves a streaming reader (the player, through vz_vod_read_file) while
// the task downloads. For each streaming task it keeps the units around the play position in
// pool buffers, asks the task's data manager to fetch a moving emergency range first, learns the
// film's bit rate and index from its head, calls in the CDN and pauses the other tasks while
// playback is short of data, and answers a read at once from memory, later when its units
// arrive, or with 18536 when its time limit passes. A task whose whole file is already on disk
// is served synchronously from the file.
//
// Threads: the engine (frame) thread only; no locks. The engine API posts the handlers below
// and waits for the answer; a read that must wait is answered from a later pass or completion.
// The task side is reached through VDM_TASK_OPS, registered once by the task module (tests
// register their own); empty slots answer 0 or do nothing.
#pragma once
#include "common/list.h"
#include "common/range.h"
#include "data_manager/data_manager.h"
#include "data_manager/range_data_buffer.h"
#include "vod_data_manager/vdm_data_buffer.h"
#include "vod_data_manager/vdm_task_num.h"

#define VDM_ERR_BAD_LENGTH 18532     // a read of length 0 (or at the file's end); size still 0
#define VDM_ERR_NO_BUFFER 18533      // no node for a unit; a range outside the memory
#define VDM_ERR_READ_PENDING 18534   // the same request is already pending
#define VDM_ERR_READ_REPLACED 18535  // another request replaced it, or streaming stopped
#define VDM_ERR_READ_TIMEOUT 18536   // time limit passed; no open file; no file name
#define VDM_ERR_NOT_P2SP 18537       // not a P2SP task, size 0, or no received ranges
#define VDM_ERR_TASK_GONE 18540      // the task is missing or failed
#define VDM_ERR_INDEX_PARSED 18541   // not an error for the pass
#define VDM_ERR_NO_MANAGER 18545
#define VDM_ERR_NO_BIT_RATE 18548
#define VDM_ERR_BLOCK_NOT_IN_INDEX 6246

#define VDM_SYNC_BIT_RATE 524288u
#define VDM_PASS_INTERVAL_MS 300u
#define VDM_REPORT_WORDS 18

// The engine task as the streaming side sees it.
struct VDM_TASK_OPS {
  void *(*_find_task)(uint32_t task_id);
  uint32_t (*_task_id)(void *task);
  int32_t (*_task_state)(void *task);  // engine task states: 4 failed
  int32_t (*_is_p2sp)(void *task);
  DATA_MANAGER *(*_data_manager)(void *task);
  uint64_t (*_file_size)(void *task);
  uint64_t (*_downloaded_bytes)(void *task);
  uint32_t (*_task_speed)(void *task);
  uint32_t (*_cdn_speed)(void *task);
  void (*_set_cdn_mode)(void *task, int32_t mode);
  // Pauses (1) or resumes (0) the pipes of every other running task.
  void (*_pause_download_except_task)(void *task, int32_t flag);
  void (*_set_stop_time)(void *task, uint32_t seconds);
  void (*_stop_report)(void *task, const uint32_t *words);  // 18 words
};
int32_t vdm_register_task_ops(const VDM_TASK_OPS *ops);

// A read as the engine API posts it. `signal` is called once with `result` (0 or an error) and
// `answered` (bytes copied) set, possibly before the handler returns.
struct VDM_READ_CALL {
  uint32_t task_id;
  uint64_t position;
  uint64_t length;
  char *buffer;
  uint32_t time_limit_ms;  // 0: never runs out
  int32_t result;
  uint64_t answered;
  void (*signal)(VDM_READ_CALL *call);
  void *user;
};

// Module: reads "vod.window_num_to_move" (5) and "vod.min_down_window" (2), starts the pool.
int32_t init_vod_data_manager_module(void);
int32_t uninit_vod_data_manager_module(void);
int32_t get_vod_data_manager_cfg_parameter(void);

// Posted calls.
int32_t vdm_vod_read_file_handle(VDM_READ_CALL *call);
int32_t vdm_stop_vod_handle(uint32_t task_id);
int32_t vdm_get_vod_bitrate_handle(uint32_t task_id, uint32_t *bit_rate);
int32_t vdm_get_vod_download_position_handle(uint32_t task_id, uint64_t *position);
int32_t vdm_get_vod_buffer_percent_handle(uint32_t task_id, uint32_t *percent);
int32_t vdm_vod_report_handle(uint32_t task_id, const uint32_t *report);  // 18 words
int32_t vdm_set_vod_buffer_size_handle(int32_t bytes);
int32_t vdm_set_vod_buffer_time_handle(int32_t seconds);

// Calls from the data side (no-disk mode and block checks).
int32_t vdm_dm_notify_buffer_recved(void *task, const RANGE_DATA_BUFFER *buffer);
// Appends records that borrow the manager's buffers: the caller frees the records only
// (drop_buffer_list_without_buffer).
int32_t vdm_dm_get_data_buffer_by_range(void *task, const RANGE *range, LIST *out);
int32_t vdm_dm_notify_check_error_by_range(void *task, const RANGE *range);
// Units of a range were received: a waiting read that they complete is answered at once (by a
// pass) instead of at the next timer pass.
void vdm_dm_notify_range_recved(void *task, const RANGE *range);
uint32_t vdm_get_current_vod_task_id(void);
int32_t vdm_vod_stop_task(uint32_t task_id);
// Frees the streaming record that still holds a task being stopped. A task streamed before the
// synchronous mode was decided for it (its download completed meanwhile) keeps its record through
// the synchronous stop, and the record would point at the task once it is deleted.
void vdm_release_task(void *task);

// Answers to the player (out-parameters as the handlers).
int32_t vdm_vod_get_bitrate(uint32_t task_id, uint32_t *bit_rate);
int32_t vdm_vod_get_download_position(uint32_t task_id, uint64_t *position);
int32_t vdm_vod_get_buffer_percent(uint32_t task_id, uint32_t *percent);
int32_t vdm_vod_report(uint32_t task_id, const uint32_t *report);

// Helpers with a meaning of their own.
uint32_t vdm_cal_bytes_per_second(uint32_t bit_rate, uint64_t file_size);
uint32_t vdm_get_bytes_per_second(uint32_t bit_rate);
// The end (bytes, cut at file_size) of the range of `ranges` that holds position; position when
// none does.
uint64_t vdm_get_continuing_end_pos(uint64_t position, const RANGE_LIST *ranges,
                                    uint64_t file_size);
uint32_t vdm_get_buffer_time(void);
// -1 undecided, 0 no, 1 yes.
int32_t vdm_get_syn_mode(void);
