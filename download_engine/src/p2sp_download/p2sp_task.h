// The P2SP task: one file fetched at once from its origin server, from the HTTP, FTP and CDN
// servers the hubs name, and (once peer pipes exist) from peers. The record binds the task's
// connect manager (sources and pipes), dispatcher (ranges to pipes) and data manager (the file,
// its checks and its resume file) to the hub-query flow (p2sp_query.cpp). The task manager
// creates, starts, stops, deletes and updates tasks; the update, once a second, moves a running
// task to success or failure from its data manager's status.
//
// Threads: the engine (frame) thread only. Hub answers, file notices and timers arrive as frame
// callbacks on the same thread.
// Ownership: the module allocates each record; pt_delete_task hands it back to the module, which
// frees it once the data manager reports its files closed (pt_closing_task_count counts those
// still closing, for the engine's shutdown on another thread).
// Results: 0 or the codes below; the data, connect and dispatcher modules' codes pass through.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "connect_manager/connect_manager.h"
#include "data_manager/data_manager.h"
#include "dispatcher/dispatcher.h"

#define PT_ERR_IDLE_TASK 130
#define PT_ERR_NO_OLD_FILES 4199
#define PT_ERR_BAD_URL 4200
#define PT_ERR_BAD_PATH 4201
#define PT_ERR_BAD_FILE_NAME 4202
#define PT_ERR_BAD_CID 4205
#define PT_ERR_BAD_KIND 4208
#define PT_ERR_STOPPED 4210
#define PT_ERR_BUFFER_TOO_SMALL 4215
#define PT_ERR_TASK_EXISTS 4216
#define PT_ERR_NO_URL_NOR_CID 4218
#define PT_ERR_CFG_CID 4219
#define PT_ERR_NOT_IDLE 4220
#define PT_ERR_CONVERT_URL 4221
#define PT_ERR_FILE_FINISHED 4222
#define PT_DELETED 4120

// Task states, as the task-info board carries them.
#define PT_STATE_IDLE 0
#define PT_STATE_RUNNING 1
#define PT_STATE_VOD_COMPLETE 2
#define PT_STATE_SUCCESS 3
#define PT_STATE_FAILED 4
#define PT_STATE_STOPPED 5

// Creation kinds.
#define PT_CREATE_NEW_BY_URL 0
#define PT_CREATE_CONTINUE_BY_URL 1
#define PT_CREATE_NEW_BY_CID 2
#define PT_CREATE_CONTINUE_BY_CID 3
#define PT_CREATE_BY_CID_SIZE_GCID 4

// Hub states.
#define PT_HUB_NOT_STARTED 0
#define PT_HUB_QUERYING 1
#define PT_HUB_ANSWERED 2
#define PT_HUB_FAILED 3
#define PT_HUB_FINISHED 4

#define PT_URL_SIZE 1024
#define PT_PATH_SIZE 512
#define PT_NAME_MAX 503
#define PT_PLACEHOLDER_URL "http://127.0.0.1"
#define PT_WRAPPED_SCHEME "quorvan://"
#define PT_QUERY_INTERVAL_MS 120000u
#define PT_ORIGIN_LEAVE_SIZE 0xA00000ull  // a hub size above this ends origin mode at once
#define PT_PRIVATE_IDLE_S 300u
#define PT_RQ_WORDS 18

// Detail flags of the failure code.
#define PT_DETAIL_ALWAYS 0x80000000u
#define PT_DETAIL_ENCAP 0x10000000u
#define PT_DETAIL_SHUB_NO_RECORD 0x08000000u
#define PT_DETAIL_SERVERS 0x04000000u
#define PT_DETAIL_SHUB_RECORD 0x02000000u
#define PT_DETAIL_PHUB 0x01000000u
#define PT_DETAIL_PEERS 0x00800000u
#define PT_DETAIL_TRACKER 0x00400000u

struct ENGINE_TASK;

// The user pointer handed to the hub queries and their resource handlers.
struct PT_QUERY_HOLDER {
  ENGINE_TASK *_task;
  uint32_t _file_index;
};

// The hub-query flow's fields of a task.
struct PT_QUERY_STATE {
  uint32_t _shub_timer;
  uint32_t _peer_timer;
  int32_t _tracker_value;
  uint32_t _query_count;
  uint32_t _retry_count;
  uint32_t _shub_state;
  uint32_t _phub_state;
  uint32_t _tracker_state;
  uint32_t _cdn_state;
  uint32_t _partner_cdn_state;
  uint32_t _url_stage;
  uint32_t _hub_info;
  uint32_t _hub_info_report;
  uint32_t _hub_size_taken;
  uint32_t _shub_result;
  uint32_t _phub_result;
  uint32_t _tracker_result;
  // Statistics: three start times (ms), then per server hub, peer hub and tracker the longest,
  // shortest and average reply delay and the answered and failed counts.
  uint32_t _stat[PT_RQ_WORDS];
};

struct ENGINE_TASK {
  uint32_t _task_kind;  // 0: P2SP
  uint32_t _state;
  uint32_t _file_created;  // 0 not known, 1 created, 2 creation failed
  uint32_t _task_id;
  int32_t _failure_code;
  DISPATCHER _dispatcher;
  CONNECT_MANAGER _connect_manager;
  uint32_t _start_time;
  uint32_t _last_running_time;
  uint32_t _speed;
  uint32_t _server_speed;
  uint32_t _peer_speed;
  uint32_t _upload_speed;
  uint32_t _percent;
  uint64_t _file_size;
  uint64_t _downloaded_bytes;
  uint64_t _written_bytes;
  uint32_t _working_server_pipes;  // working CDN pipes included
  uint32_t _connecting_server_pipes;
  uint32_t _working_peer_pipes;
  uint32_t _connecting_peer_pipes;
  int32_t _end_flags[2];  // the reporter's: 1 once the task ended
  uint32_t _vod_stop_time;
  DATA_MANAGER _data_manager;
  PT_QUERY_HOLDER _holder;
  PT_QUERY_STATE _query;
  uint32_t _create_kind;
  uint32_t _cid_known;
  uint32_t _gcid_known;
  uint32_t _vod_origin;  // made from a play-server URL or by content id, size and GCID
  uint32_t _size_after_data;
  uint32_t _detail_flags;
  uint32_t _private_address;
  uint32_t _last_active_time;
  uint32_t _insert_flag;
  uint32_t _deleted;  // handed back: only the file-closing notice may touch it
  // Servers a hub named while the task kept to its origin: the connect manager takes them when
  // origin mode ends (it refuses other servers in origin mode).
  std::vector<std::pair<std::string, std::string>> _held_servers;
};

// What a task creation is given (texts with their lengths; absent texts are null).
struct PT_CREATE_PARAM {
  const char *_url;
  uint32_t _url_len;
  const char *_ref_url;
  uint32_t _ref_len;
  const char *_extra_header;
  uint32_t _extra_header_len;
  const char *_path;
  uint32_t _path_len;
  const char *_file_name;
  uint32_t _file_name_len;
  const uint8_t *_cid;
  uint64_t _file_size;
  const uint8_t *_gcid;
};

// Task resource description of vz_add_task_resource: kind 0 a cloud-space server (URL,
// referrer, "Cookie:" text), kind 1 a CDN peer.
struct ENGINE_TASK_RESOURCE {
  uint32_t _kind;
  uint32_t _file_index;
  const char *_peer_id;  // kind 1: 16 characters
  const char *_url;
  uint32_t _url_len;
  const char *_ref_url;
  uint32_t _ref_len;
  const char *_cookie;
  uint32_t _cookie_len;
  uint8_t _capability;  // kind 1
  uint8_t _level;
  uint32_t _ip;  // network order
  uint16_t _tcp_port;
  uint16_t _udp_port;
};

// Module: registers the task's part with the data manager, the HTTP pipes and the hub queries.
int32_t init_p2sp_task_module(void);
int32_t uninit_p2sp_task_module(void);
// Records handed back whose files are still closing (any thread).
uint32_t pt_closing_task_count(void);
// Engine thread: when `file` (a folder and name, with or without ".qz") is the data file of a
// deleted task whose close has not ended, keeps `remove` to run once it has and answers true;
// else false, and the caller removes at once.
bool pt_remove_after_close(const std::string &file, std::function<void()> remove);

int32_t pt_create_new_task_by_url(const PT_CREATE_PARAM *param, ENGINE_TASK **task);
int32_t pt_create_continue_task_by_url(const PT_CREATE_PARAM *param, ENGINE_TASK **task);
int32_t pt_create_new_task_by_qcid(const PT_CREATE_PARAM *param, ENGINE_TASK **task);
int32_t pt_create_continue_task_by_qcid(const PT_CREATE_PARAM *param, ENGINE_TASK **task);
int32_t pt_create_task_by_qcid_file_size_gcid(const PT_CREATE_PARAM *param, ENGINE_TASK **task);

int32_t pt_start_task(ENGINE_TASK *task);
int32_t pt_stop_task(ENGINE_TASK *task);
// Always 4120; the record is freed when its files are closed.
int32_t pt_delete_task(ENGINE_TASK *task);
int32_t pt_update_task_info(ENGINE_TASK *task);

int32_t pt_get_task_qcid(ENGINE_TASK *task, uint8_t *cid);
int32_t pt_get_task_file_name(ENGINE_TASK *task, char *buffer, uint32_t *length);
int32_t pt_is_task_exist_by_cid(ENGINE_TASK *task, const uint8_t *cid);
int32_t pt_is_task_exist_by_gcid(ENGINE_TASK *task, const uint8_t *gcid);
int32_t pt_is_task_exist_by_url(ENGINE_TASK *task, const char *url);

// Used by the pipes, the data manager and the streaming side.
int32_t pt_is_shub_ok(ENGINE_TASK *task);
int32_t pt_get_file_size_after_data(ENGINE_TASK *task);
int32_t pt_notify_file_creating_result_event(ENGINE_TASK *task, int32_t result);
int32_t pt_notify_file_closing_result_event(ENGINE_TASK *task);
int32_t pt_set_cdn_mode(ENGINE_TASK *task, uint32_t mode);
// Sends the reporter's stop record of a streaming task with the stream's 18 words.
int32_t pt_vod_stop_report(ENGINE_TASK *task, const uint32_t *words);
uint32_t pt_get_cdn_speed(ENGINE_TASK *task);
int32_t pt_set_origin_download_mode(ENGINE_TASK *task, int32_t mode);
int32_t pt_get_excellent_filename(ENGINE_TASK *task, char *buffer, uint32_t length);

int32_t dt_failure_exit(ENGINE_TASK *task, int32_t code);
int32_t dt_start_dispatcher_immediate(ENGINE_TASK *task);
int32_t dt_dispatch_at_pipe(ENGINE_TASK *task, PIPE_INFO *pipe, int32_t flag);
int32_t dt_is_vod_check_data_task(ENGINE_TASK *task);
int32_t dt_is_no_disk_task(ENGINE_TASK *task);
const uint32_t *dt_get_res_query_report_para(ENGINE_TASK *task);
int32_t dt_add_task_res(ENGINE_TASK *task, const ENGINE_TASK_RESOURCE *resource);

// The hub-query flow (p2sp_query.cpp).
int32_t pt_start_query(ENGINE_TASK *task);
int32_t pt_stop_query(ENGINE_TASK *task);
int32_t pt_set_origin_mode(ENGINE_TASK *task, int32_t mode);
// One step of the URL re-encoding: stage in/out, URL, out (PT_URL_SIZE bytes). 0 or an error.
int32_t pt_convert_url_format(uint32_t *stage, const char *url, char *out);
// Resource handlers registered with the hub queries.
void dt_add_server_resource(void *user, const char *url, uint32_t url_len, const char *ref,
                            uint32_t ref_len, int32_t origin, uint8_t resource_kind);
void dt_add_peer_resource(void *user, const char *peerid, const uint8_t *gcid, uint64_t file_size,
                          uint8_t capability, uint32_t ip, uint16_t tcp_port, uint16_t udp_port,
                          uint8_t peer_byte, uint8_t source_kind);
// The server-handler form with a result, as the HTTP pipe's redirect to FTP uses it.
int32_t dt_add_server_resource_ex(ENGINE_TASK *task, const char *url, uint32_t url_len,
                                  const char *ref, uint32_t ref_len, int32_t origin);

// The private part shared by the task and its flow.
int32_t pt_task_is_downloading(ENGINE_TASK *task);
// The URL intake of a task creation (wrapped links, play-server URLs): fills url (PT_URL_SIZE
// bytes) and, for a play-server URL, cid, gcid, size and name (QV_URL_FILE_NAME_SIZE bytes).
// 0 plain URL, 1 play-server URL, or 4200.
int32_t pt_take_url(const char *url, uint32_t url_len, char *out, uint8_t *cid, uint8_t *gcid,
                    uint64_t *size, char *name);
