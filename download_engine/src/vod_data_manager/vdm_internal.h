// The VOD data manager's records, shared by its module (vod_data_manager.cpp) and its reads and
// passes (vdm_dispatch.cpp). Engine thread only.
#pragma once
#include <map>
#include <vector>

#include "vod_data_manager/vod_data_manager.h"

#define VDM_NODE_FILLED 1
#define VDM_NODE_WAITING 2
#define VDM_PLAY_STATE_CREATED 4
#define VDM_PLAY_STATE_BUFFERING 1

typedef void (*VDM_ANSWER_CALLBACK)(void *request_id, int32_t error, uint64_t length);

// One unit in memory (filled) or being read back from disk (waiting).
struct VDM_BUFFER_NODE {
  uint32_t _index;
  uint32_t _num;  // always 1
  uint32_t _data_length;
  uint32_t _buffer_length;
  char *_buffer;
  uint32_t _state;
};

struct VOD_DATA_MANAGER {
  uint32_t _timer_id;
  std::map<uint32_t, VDM_BUFFER_NODE> _buffer_list;  // by first unit
  RANGE_LIST _mem_ranges;
  RANGE_LIST _index_ranges;
  RANGE_LIST _waiting_ranges;
  RANGE _emergency;
  RANGE _window;
  uint64_t _play_pos;
  void *_task;  // null: the record is free
  // The pending read, and the last read's place.
  uint32_t _pending;
  uint64_t _read_pos;
  uint64_t _read_len;
  uint32_t _bit_rate;
  char *_read_buffer;
  VDM_ANSWER_CALLBACK _callback;
  uint32_t _time_limit;
  void *_request_id;
  uint32_t _request_time;
  uint32_t _wait_start;
  int32_t _wait_start_set;
  uint32_t _cdn_help;
  // Playback statistics.
  uint32_t _play_state;
  uint32_t _state_time_s;
  uint32_t _start_time_s;
  uint32_t _created_s;
  int32_t _report_set;
  uint32_t _report[VDM_REPORT_WORDS];
  uint32_t _cdn_withdrawals;
};

struct VDM_GLOBALS {
  int32_t _syn_mode = -1;
  uint32_t _current_task_id = 0;
  void *_current_task = nullptr;
  DATA_MANAGER *_current_dm = nullptr;
  // The finished data file, opened read-only for the synchronous reads when the download closed
  // its own before the first streaming call; -1 none.
  int32_t _finished_fd = -1;
  // For a finished block-mode data file: each block's slot in it (-1 none), from the block index
  // in its resume file. Empty for a range-mode file, whose bytes lie in order.
  std::vector<int64_t> _finished_slots;
  uint32_t _syn_report[VDM_REPORT_WORDS] = {};
  uint32_t _buffer_time_s = 10;
  uint32_t _head_units = 1;
  int32_t _window_num_to_move = 5;
  int32_t _min_down_window = 2;
  uint32_t _cdn_counter = 0;
};

struct VDM_POSITION_SLOT {
  uint32_t _task_id;
  uint64_t _play_pos;
  uint64_t _file_size;
  RANGE_LIST *_received;
};

extern VDM_TASK_OPS g_vdm_task_ops;
extern VDM_GLOBALS g_vdm;
extern VDM_POSITION_SLOT g_vdm_slots[2];

VOD_DATA_MANAGER *vdm_find_manager(void *task);
DATA_MANAGER *vdm_task_dm(void *task);
uint64_t vdm_task_file_size(void *task);
int32_t vdm_task_is_p2sp(void *task);
uint32_t vdm_now_ms(void);
uint32_t vdm_now_s(void);
uint32_t vdm_unit(void);

int32_t vdm_create_manager(void *task, VOD_DATA_MANAGER **out);
// Stops the streaming of any task other than this one that has a manager.
void vdm_stop_other_streaming(void *task);
int32_t vdm_vod_async_read_file(uint32_t task_id, uint64_t position, uint64_t length, char *buffer,
                                uint32_t time_limit, void *request_id,
                                VDM_ANSWER_CALLBACK callback);
int32_t vdm_period_dispatch(VOD_DATA_MANAGER *vdm, int32_t check_error_mark);
void vdm_on_timer(VOD_DATA_MANAGER *vdm);
// Frees the records of a stopped module once no read-back of theirs is on a file thread any more.
void vdm_release_retired_managers(void);
// Drops a node: its range leaves the memory, a filled buffer goes back to the pool.
void vdm_drop_node(VOD_DATA_MANAGER *vdm, uint32_t unit);
int32_t vdm_add_filled_unit(VOD_DATA_MANAGER *vdm, uint32_t unit, const char *data,
                            uint32_t data_length);
int32_t vdm_is_range_checked(VOD_DATA_MANAGER *vdm, const RANGE *range);
void vdm_answer_pending(VOD_DATA_MANAGER *vdm, int32_t error, uint64_t length);
// Answers the pending read when its units are all in memory and verified.
void vdm_try_answer_pending(VOD_DATA_MANAGER *vdm);
