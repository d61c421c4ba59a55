// Streaming tasks for the player. The player fills one record (vzm_vod_task_param) for both
// kinds: a streaming list task (a list task kept in the streaming cache folder, ids
// 0x80000001..0xA0000000, handlers in vod_list_task.h) or a pure streaming task, kept here: an
// engine task that holds its data in memory only, started at once, forgotten when the player
// stops it. A pure streaming task's public id is its engine id + 0xA0000000; it has no store
// record, no order-list entry and no file.
//
// Threads: the manager thread, except vod_get_task_running_status (any thread: it reads the
// engine's task-info board).
#pragma once
#include "common/qv_define.h"

struct vzm_task_info;
struct vzm_task_running_status;

// The player's streaming record (copied by the manager before vzm_create_vod_task returns).
struct vzm_vod_task_param {
  uint32_t _task_type;  // 0 URL, 1 BT, 2 content id, 3 content id + GCID, 4 eMule, 6 LAN
  const char *_url;
  uint32_t _url_len;  // 1..1023
  const char *_ref_url;
  uint32_t _ref_url_len;  // used when 1..1023
  const char *_seed_file_path;
  uint32_t _seed_file_path_len;  // 1..1015
  const uint32_t *_bt_file_index;
  uint32_t _bt_file_index_num;
  const char *_cid;  // 40 hexadecimal characters (types 2, 3)
  uint64_t _file_size;
  uint32_t _unused;
  const char *_gcid;     // 40 hexadecimal characters (type 3)
  uint32_t _check_data;  // non-zero: the engine verifies a pure streaming task's data
  // 1: a pure streaming task; any other value: a streaming list task whose flags word it becomes
  // (bit 0: data in memory only).
  uint32_t _selector;
  // A text beginning with "Cookie:" is the request's cookie line (pure streaming tasks) or the
  // task's user data (list tasks).
  const void *_user_data;
  uint32_t _user_data_len;
};

#define VOD_PURE_SELECTOR 1u
#define VOD_ERR_NET_DOWN 1726
#define VOD_MAX_COOKIE 1023u

int32_t init_vod_module(void);
int32_t uninit_vod_module(void);

// Pure streaming handlers (1726 while the network is not up, 102434 for an unknown id).
int32_t vod_create_task(const vzm_vod_task_param *param, uint32_t *id);
int32_t vod_read_file(uint32_t id, uint64_t position, uint64_t length, char *buffer,
                      uint32_t block_ms);
int32_t vod_stop_task(uint32_t id);
int32_t vod_get_download_position(uint32_t id, uint64_t *position);
int32_t vod_get_bitrate(uint32_t id, uint32_t word, uint32_t *bitrate);
int32_t vod_get_buffer_percent(uint32_t id, int32_t *percent);
int32_t vod_report(uint32_t id, void *report);
int32_t vod_get_task_info(uint32_t id, vzm_task_info *info);
// Any thread: the engine's task information of the task.
int32_t vod_get_task_running_status(uint32_t id, vzm_task_running_status *status);

// The cookie line of a "Cookie:" text: 0 and *line (at most 1023 bytes, a final line end cut);
// 102447 when the text does not begin with "Cookie:"; 1624 when CR, LF or NUL comes before its
// final line end (a request header cannot carry them).
int32_t vod_cookie_line(const void *data, uint32_t length, const char **line, uint32_t *line_len);
// The engine's state as the manager reports it (0 waiting, 1 running, 2 paused, 3, 4).
uint32_t vod_map_engine_state(uint32_t engine_state);
