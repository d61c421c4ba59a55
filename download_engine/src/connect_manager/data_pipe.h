// pipe_info: the common head of every pipe record (peer, HTTP and FTP pipes extend it), and the
// range-list operations on it (`dp_` functions) used by the pipes and the dispatcher.
//
// A pipe is one connection that fetches ranges of the file from one resource. Its ranges are kept
// in the pipe's own units; a range given in data units is converted through slot 2 of the pipe's
// function table, a range read back through slot 1 (the common table's conversions copy the
// range unchanged). Range-list failures are returned (0x0FFFFFFF as -1).
//
// Threads: the engine (frame) thread only.
#pragma once
#include "common/range.h"
#include "connect_manager/resource.h"

#define PIPE_KIND_PEER 201
#define PIPE_KIND_HTTP 202
#define PIPE_KIND_FTP 203

#define PIPE_STATE_IDLE 0
#define PIPE_STATE_CONNECTING 1
#define PIPE_STATE_CHOKED 3  // connected, may not request data
#define PIPE_STATE_DOWNLOADING 4
#define PIPE_STATE_FAILED 5

struct PIPE_INTERFACE;

struct PIPE_INFO {
  uint32_t _kind;                     // PIPE_KIND_*
  uint32_t _state_time;               // ms at the last change of state (peer pipes)
  uint32_t _speed;                    // bytes per second; 0 while not downloading
  uint32_t _filter_words[2];          // the connect manager's speed filters
  uint32_t _max_speed;                // the highest speed seen
  uint32_t _is_support_range;         // 1 until the pipe learns its resource ignores ranges
  uint32_t _is_support_change_range;  // 1 while the pipe can move to a new range on its connection
  uint32_t _state;                    // PIPE_STATE_*
  RANGE_LIST _can_download_ranges;    // what the resource has (peers: their bitfield)
  RANGE_LIST _uncomplete_ranges;      // what this pipe is to fetch, in pipe units
  RANGE _download_range;              // being fetched now, pipe units; num 0 when none
  RANGE _correct_range;               // being fetched again to correct a failed block
  uint32_t _reset_range_flag;         // set when the pipe's range is no longer wanted
  uint32_t _further_words[2];         // kept by the pipe kinds and the global connect manager
  uint32_t _err_get_buffer;           // 1 while the pipe fails to get a data buffer
  uint32_t _dispatch_time;            // ms when the pipe last entered state 4; -1 at creation
  RESOURCE *_resource;
  PIPE_INTERFACE *_interface;  // null when the pipe has no owner
  void *_owner_data;           // the owner's data manager (for the common table)
  uintptr_t _user_word;        // free for the owner (the mini HTTP client's job id)
  uint32_t _last_word;
};

// Sets exactly the initial values: range support and in-place change 1, state 0, empty lists,
// downloading-since -1, the resource and owner data from the arguments, no interface.
int32_t init_pipe_info(PIPE_INFO *pipe, uint32_t kind, RESOURCE *resource, void *owner_data);
// Empties both range lists.
int32_t uninit_pipe_info(PIPE_INFO *pipe);

int32_t pipe_set_err_get_buffer(PIPE_INFO *pipe, uint32_t flag);
uint32_t pipe_is_err_get_buffer(const PIPE_INFO *pipe);

// Binds the interface (null detaches the pipe from its owner).
int32_t dp_set_pipe_interface(PIPE_INFO *pipe, PIPE_INTERFACE *interface);
// The owning task: when the interface's owner kind is 0 and the pipe has owner data, the data
// manager's task; else null.
void *dp_get_task_ptr(PIPE_INFO *pipe);
// The interface's file index, -1 without an interface.
uint32_t dp_get_pipe_file_index(PIPE_INFO *pipe);

int32_t dp_set_download_range(PIPE_INFO *pipe, const RANGE *range);
// {0, 0} when the download range is empty, else it converted back to data units.
int32_t dp_get_download_range(PIPE_INFO *pipe, RANGE *out);
int32_t dp_clear_download_range(PIPE_INFO *pipe);

int32_t dp_add_uncomplete_ranges(PIPE_INFO *pipe, const RANGE *range);
int32_t dp_delete_uncomplete_ranges(PIPE_INFO *pipe, const RANGE *range);
// 0 and {0, 0} when empty, else the first uncomplete range in data units.
int32_t dp_get_uncomplete_ranges_head_range(PIPE_INFO *pipe, RANGE *out);
uint32_t dp_get_uncomplete_ranges_list_size(PIPE_INFO *pipe);
int32_t dp_clear_uncomplete_ranges_list(PIPE_INFO *pipe);

int32_t dp_add_can_download_ranges(PIPE_INFO *pipe, const RANGE *range);
uint32_t dp_get_can_download_ranges_list_size(PIPE_INFO *pipe);
int32_t dp_clear_can_download_ranges_list(PIPE_INFO *pipe);
// Uncomplete ranges := their intersection with the can-download ranges.
int32_t dp_adjust_uncomplete_2_can_download_ranges(PIPE_INFO *pipe);
