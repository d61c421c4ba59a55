// The reporter: the engine's usage statistics. When a task stops, where its bytes came from and
// how its hub queries went (3009 or 3011 to the statistics hub, 5101, 2101 or 2107 to the
// embedded-statistics hub); when the server hub knew nothing of a finished file, an
// insert-resource report (2005) to the server hub; every tick, the batch of user actions
// (user_action_file.h) and every tenth tick the network facts (9103).
//
// Reports are fire-and-forget: each call builds the whole message at once and queues it on its
// device (one TCP connection per server, one command at a time; a network error is retried once
// after 5,000 ms). Answers are read and ignored, but for the interval of a 4102 answer and the
// confirmation of a user-action batch.
//
// Hosts are settings ("reporter_setting.shub_addr", ".stat_hub_addr", ".emb_hub_report_host"),
// empty by default: a device without a host is off, and a report for it answers 0 and queues
// nothing. User actions are still written to their file, which the upload step then leaves as it
// is.
//
// Threads: the frame (engine) thread only, except the user-action appends
// (user_action_file.h).
#pragma once
#include "common/qv_define.h"

#define REPORTER_ERR_3009_LENGTH 16385
#define REPORTER_ERR_3011_LENGTH 16386
#define REPORTER_ERR_2005_LENGTH 16387
#define REPORTER_ERR_UNKNOWN_DEVICE 16389
#define REPORTER_ERR_UNKNOWN_ANSWER 16390
#define REPORTER_ERR_BAD_ANSWER 16391
#define REPORTER_ERR_NETWORK_IDLE 16400
#define REPORTER_ERR_ATTEMPTS 16401
#define REPORTER_ERR_NO_CID 16402
#define REPORTER_ERR_NO_ORIGIN_URL 16403
#define REPORTER_ERR_NO_GCID 16404
#define REPORTER_ERR_NO_FILE_NAME 16405
#define REPORTER_ERR_NO_BCIDS 16406
#define REPORTER_ERR_NOT_P2SP 16410
#define REPORTER_ERR_EMB_LENGTH 16411

#define REPORTER_DEVICE_SHUB 1
#define REPORTER_DEVICE_STAT_HUB 2
#define REPORTER_DEVICE_EMB_HUB 3

#define REPORTER_TICK_FIRST_MS 5000u
#define REPORTER_TICK_RETRY_MS 2000u
#define REPORTER_RETRY_MS 5000u
#define REPORTER_MAX_ANSWER 2048u
#define REPORTER_STREAM_WORDS 18
#define REPORTER_DM_COUNTERS 17
#define REPORTER_CM_COUNTERS 22
#define REPORTER_RQ_COUNTERS 18

// Task states the reports look at.
#define REPORTER_TASK_COMPLETE_STREAMING 2
#define REPORTER_TASK_SUCCESS 3
#define REPORTER_TASK_FAILED 4

// What the reporter reads of a stopped task: the engine core fills it from the task, its data
// manager and its connect manager when the task ends. Texts are terminated; null or empty when
// unknown.
struct REPORTER_TASK {
  int32_t _task_type;  // 0 P2SP
  int32_t _state;      // 2 complete while streaming, 3 success, 4 failed
  int32_t _failure_code;
  int32_t _create_kind;  // 0 new by URL, 1 continued by URL, 2 new by content id, 3 continued
                         // by content id, 4 by content id, size and GCID
  int32_t _cdn_manager;  // created with the CDN-manager option
  uint32_t _start_time;  // seconds
  uint32_t _last_running_time;
  int32_t _percent;
  uint64_t _file_size;
  int32_t _hub_file_size;  // the hub gave the file size
  int32_t _shub_result;    // the server hub gave a result
  int32_t _phub_answered;
  int32_t _tracker_answered;
  uint32_t _hub_info;
  int32_t _insert_flag;
  int32_t _end_flags[2];  // set to 1 when the task ended successfully or failed
  int32_t _no_disk;       // memory-only task
  int32_t _has_cid;
  uint8_t _cid[20];
  int32_t _has_shub_gcid;
  uint8_t _shub_gcid[20];
  int32_t _has_calc_gcid;
  uint8_t _calc_gcid[20];
  uint32_t _block_size;
  const uint8_t *_bcids;  // 20 bytes each
  uint32_t _bcid_count;
  const char *_suffix;
  const char *_final_name;
  const char *_origin_url;
  const char *_ref_url;
  int32_t _file_type;     // 1 binary by suffix, 2 not binary, 0 no suffix
  uint64_t _dl_bytes[3];  // by source kind
  uint64_t _dm_report[REPORTER_DM_COUNTERS];
  uint32_t _cm_report[REPORTER_CM_COUNTERS];
  // Hub-query timings: three start times, then per server hub, peer hub and tracker the longest,
  // shortest and average answer time (ms) and the answered and failed counts.
  uint32_t _rq_report[REPORTER_RQ_COUNTERS];
};

int32_t init_reporter_module(void);
// A collector's connection with operations still outstanding stays open after the stop, with its
// answer buffer, until their last callback.
int32_t uninit_reporter_module(void);
// After the frame has stopped: closes the connections whose operations never called back and
// frees their buffers (only forgets them while a thread of the frame is still running).
int32_t force_close_report_module_res(void);
// On the frame thread: the commands still queued or in flight to one collector (a
// REPORTER_DEVICE_ kind), and whether its retry timer is armed (what may still be sent).
int32_t reporter_get_pending(int32_t kind, int32_t *commands, int32_t *retry_armed);
// On the frame thread, or once the frame has stopped: whether the collector's connection is held
// and the size of its answer buffer (0 when it has none), what the module still owns of it.
int32_t reporter_get_connection(int32_t kind, int32_t *connected, uint32_t *answer_capacity);

// Embedded-statistics task reports: 5101 (task stopped, with the streaming statistics record of
// 18 words), 2101 (downloaded), 2107 (failed).
int32_t emb_reporter_common_stop_task(const REPORTER_TASK *task, const int32_t *stream_stat);
int32_t emb_reporter_common_task_download_stat(const REPORTER_TASK *task);
int32_t emb_reporter_common_task_download_fail(const REPORTER_TASK *task);
// 2005 to the server hub (files of 10,240 bytes or more whose type is not 2; else 0 and
// nothing sent), 3009 and 3011 to the statistics hub.
int32_t reporter_insertsres(const REPORTER_TASK *task);
int32_t reporter_dw_stat(const REPORTER_TASK *task);
int32_t reporter_dw_fail(const REPORTER_TASK *task);
