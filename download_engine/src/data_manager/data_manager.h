// data_manager: the single place where a task's downloaded data enters its file. It accepts data
// from the pipes (through the pipe contract), throws away what is not wanted, records which
// resource delivered what, answers the dispatcher which ranges are missing and which come first,
// chooses the file's name, takes the size and content ids the hubs return, runs the block checks'
// corrections, decides when the download has succeeded, closes and renames the file, and serves
// the streaming side's windows. Its status code tells the task how it stands.
//
// Threads: the engine (frame) thread only; no locks.
// Ownership: the task embeds the record. A buffer handed to dm_put_data belongs to the data
// manager from then on, whatever the answer (*buffer is null on return).
// The task's part (file notices, origin-only switch, name suggestion, dispatching) is reached
// through DM_TASK_OPS, registered once by the task module (tests register their own).
#pragma once
#include "common/range.h"
#include "connect_manager/data_pipe.h"
#include "data_manager/correct_manager.h"
#include "data_manager/dm_errcode.h"
#include "data_manager/file_info.h"

#define DM_SUFFIX_SIZE 16
#define DM_WINDOW_OFF 0xFFFFFFFFu
#define DM_WINDOW_UNITS 128
#define DM_SMALL_SIZE 16384ull      // sizes below this need the hub's word
#define DM_LARGE_SIZE (1ull << 20)  // a known size this large refuses small new sizes
#define DM_MAX_JOINED_PATH 1015

struct DATA_MANAGER {
  FILE_INFO _file;  // first: a data manager can stand wherever a file record is expected
  RANGE_MANAGER _range_manager;
  CORRECT_MANAGER _correct_manager;
  RANGE_LIST _sample_ranges;
  RESOURCE *_origin_res;
  int32_t _status;
  int32_t _only_origin;
  int32_t _hub_finished;
  int32_t _finishing;
  int32_t _stopping;
  char _file_suffix[DM_SUFFIX_SIZE];
  int32_t _vod_mode;
  uint32_t _window_start;
  uint32_t _window_count;
  int32_t _no_disk_mode;
  int32_t _check_data_mode;
  uint64_t _server_bytes;
  uint64_t _peer_bytes;
  uint64_t _cdn_bytes;
  uint64_t _cloud_bytes;
  void *_task;
  int32_t _full_file_count;
};

// What the data manager asks of its task. Empty slots do nothing (and answer 0).
struct DM_TASK_OPS {
  void (*_notify_file_creating_result)(void *task, int32_t created);
  void (*_notify_file_closing_result)(void *task, int32_t result);
  void (*_set_origin_download_mode)(void *task, int32_t mode);
  // 1 and a suggested file name from a resource's server or a hub answer.
  int32_t (*_get_excellent_filename)(void *task, char *buffer, uint32_t size);
  void (*_dispatch_at_pipe)(void *task, PIPE_INFO *pipe, int32_t flag);
  void (*_start_dispatcher_immediate)(void *task);
  // A pipe delivered units that had all arrived already: it is fetching what another pipe
  // fetched first (the end game hands a busy pipe's far part to a free one).
  void (*_notify_repeated_data)(void *task);
  // Streaming side (no-disk mode): 0 when it accepts a buffer; its buffers of a range; a bad
  // range.
  int32_t (*_notify_buffer_recved)(void *task, RANGE_DATA_BUFFER *buffer);
  int32_t (*_get_data_buffer_by_range)(void *task, const RANGE *range, LIST *out);
  void (*_notify_check_error_by_range)(void *task, const RANGE *range);
  // Streaming side: units of a range came in, reached the disk or passed their check (a waiting
  // read may be answered now).
  void (*_notify_range_recved)(void *task, const RANGE *range);
};
int32_t dm_register_task_ops(const DM_TASK_OPS *ops);

// The dispatcher's view of a data manager.
struct DM_DISPATCHER_INFO {
  DATA_MANAGER *_data_manager;
  uint64_t (*_get_file_size)(DATA_MANAGER *dm);
  int32_t (*_is_only_using_origin_res)(DATA_MANAGER *dm);
  int32_t (*_is_origin_resource)(DATA_MANAGER *dm, RESOURCE *resource);
  int32_t (*_get_priority_range)(DATA_MANAGER *dm, RANGE_LIST *out);
  int32_t (*_get_uncomplete_range)(DATA_MANAGER *dm, RANGE_LIST *out);
  int32_t (*_get_error_range_block_list)(DATA_MANAGER *dm, LIST **out);
  int32_t (*_is_vod_mod)(DATA_MANAGER *dm);
};

// Life cycle.
int32_t dm_init_data_manager(DATA_MANAGER *dm, void *task);
// Stops: status 99, the file closed (the task told when the close completes).
int32_t dm_unit_data_manager(DATA_MANAGER *dm);
// Once a second: retries after 111 and 114; closes a streamed file once streaming ended.
int32_t dm_handle_extra_things(DATA_MANAGER *dm);

// Set-up.
int32_t dm_set_file_info(DATA_MANAGER *dm, const char *user_name, const char *path,
                         const char *origin_url, const char *referrer);
int32_t dm_set_origin_url_info(DATA_MANAGER *dm, const char *url, const char *referrer);
int32_t dm_set_origin_resource(DATA_MANAGER *dm, RESOURCE *resource);
// A suffix from a pipe or hub, without the dot; one holding '.', '/', '\\' or a control byte
// counts as empty.
int32_t dm_set_file_suffix(DATA_MANAGER *dm, const char *suffix);
int32_t dm_set_cid(DATA_MANAGER *dm, const uint8_t *cid);
int32_t dm_set_gcid(DATA_MANAGER *dm, const uint8_t *gcid);
int32_t dm_set_write_mode(DATA_MANAGER *dm, uint32_t mode);
// 0, 6153, 6160, 6161 or the file record's error.
int32_t dm_set_file_size(DATA_MANAGER *dm, uint64_t size);
// Hub hashes are taken only when their count is ceil(size / block size) and the block size is
// the one the size calls for; otherwise the answer counts as no result.
int32_t dm_set_hub_return_info(DATA_MANAGER *dm, uint32_t class_word, const uint8_t *bcids,
                               uint32_t count, uint32_t block_size, uint64_t size);
int32_t dm_shub_no_result(DATA_MANAGER *dm);
int32_t dm_set_vod_mode(DATA_MANAGER *dm, int32_t mode);
int32_t dm_vod_set_no_disk_mode(DATA_MANAGER *dm);
int32_t dm_vod_set_check_data_mode(DATA_MANAGER *dm);
int32_t dm_set_emerge_rangelist(DATA_MANAGER *dm, const RANGE_LIST *list);

// Owner operations of the pipe contract.
int32_t dm_get_data_buffer(DATA_MANAGER *dm, char **buffer, uint32_t *length);
int32_t dm_free_data_buffer(DATA_MANAGER *dm, char **buffer, uint32_t length);
int32_t dm_put_data(DATA_MANAGER *dm, const RANGE *range, char **buffer, uint32_t data_length,
                    uint32_t buffer_length, RESOURCE *resource);
int32_t dm_asyn_read_data_buffer(DATA_MANAGER *dm, RANGE_DATA_BUFFER *buffer,
                                 FM_READ_CALLBACK callback, void *owner);
int32_t dm_notify_dispatch_data_finish(DATA_MANAGER *dm, PIPE_INFO *pipe);
uint64_t dm_get_file_size(DATA_MANAGER *dm);
int32_t dm_get_file_type(DATA_MANAGER *dm);
RANGE_LIST *dm_get_checked_range_list(DATA_MANAGER *dm);

// Dispatcher.
int32_t dm_get_dispatcher_data_info(DATA_MANAGER *dm, DM_DISPATCHER_INFO *out);
int32_t dm_get_uncomplete_range(DATA_MANAGER *dm, RANGE_LIST *out);
int32_t dm_get_priority_range(DATA_MANAGER *dm, RANGE_LIST *out);
int32_t dm_get_error_range_block_list(DATA_MANAGER *dm, LIST **out);

// Queries.
int32_t dm_get_status_code(DATA_MANAGER *dm);
int32_t dm_only_use_origin(DATA_MANAGER *dm);
int32_t dm_is_origin_resource(DATA_MANAGER *dm, RESOURCE *resource);
int32_t dm_is_vod_mode(DATA_MANAGER *dm);
int32_t dm_vod_is_no_disk_mode(DATA_MANAGER *dm);
int32_t dm_vod_is_check_data_mode(DATA_MANAGER *dm);
int32_t dm_bcid_is_valid(DATA_MANAGER *dm);
uint32_t dm_get_block_size(DATA_MANAGER *dm);
uint64_t dm_get_writed_data_size(DATA_MANAGER *dm);
uint64_t dm_get_download_data_size(DATA_MANAGER *dm);
uint32_t dm_get_file_percent(DATA_MANAGER *dm);
int32_t dm_get_cid(DATA_MANAGER *dm, uint8_t *cid);
int32_t dm_get_shub_gcid(DATA_MANAGER *dm, uint8_t *gcid);
int32_t dm_get_calc_gcid(DATA_MANAGER *dm, uint8_t *gcid);
int32_t dm_get_bcids(DATA_MANAGER *dm, uint32_t *count, uint8_t **buffer);
int32_t dm_get_filnal_file_name(DATA_MANAGER *dm, char **name);
// The name, deciding it first when there is none: 1, or 0 when no name can be made.
int32_t dm_decide_and_get_file_name(DATA_MANAGER *dm, char **name);
// 0 and the decided name in the file record, or 6157.
int32_t dm_decide_filename(DATA_MANAGER *dm);
const char *dm_get_file_suffix(DATA_MANAGER *dm);
int32_t dm_get_origin_url(DATA_MANAGER *dm, char **url);
int32_t dm_get_origin_ref_url(DATA_MANAGER *dm, char **url);
int32_t dm_get_dl_bytes(DATA_MANAGER *dm, uint64_t *server, uint64_t *peer, uint64_t *cdn,
                        uint64_t *cloud);
const uint64_t *dm_get_report_para(DATA_MANAGER *dm);
RANGE_LIST *dm_get_recved_range_list(DATA_MANAGER *dm);
int32_t dm_range_is_check(DATA_MANAGER *dm, const RANGE *range);
int32_t dm_range_is_write(DATA_MANAGER *dm, const RANGE *range);
int32_t dm_range_is_recv(DATA_MANAGER *dm, const RANGE *range);
int32_t dm_get_range_data_buffer(DATA_MANAGER *dm, uint32_t index, uint32_t count, LIST *out);
int32_t dm_check_lumbra_lan_file_finished(DATA_MANAGER *dm);

// Streaming side.
int32_t dm_flush_data_to_vod_cache(DATA_MANAGER *dm);
int32_t dm_notify_free_data_buffer(DATA_MANAGER *dm, const RANGE_LIST *ranges);
int32_t dm_notify_only_free_data_buffer(DATA_MANAGER *dm, const RANGE_LIST *ranges);
// No-disk mode: the streaming side copied these ranges; the receiver lets their buffers go and
// they leave the priority ranges.
int32_t dm_vod_no_disk_notify_free_data_buffer(DATA_MANAGER *dm, const RANGE_LIST *ranges);
int32_t dm_drop_buffer_not_in_emerge_windows(DATA_MANAGER *dm, const RANGE_LIST *windows);

// Corrections.
int32_t dm_check_block_success(DATA_MANAGER *dm, const RANGE *range);
int32_t dm_check_block_failure(DATA_MANAGER *dm, const RANGE *range);
// Forgets a resource the connect manager destroys; 1.
int32_t dm_abandon_resource(DATA_MANAGER *dm, RESOURCE *resource);
