// The connect manager: every engine task owns one. It holds every source the task knows of as a
// resource (HTTP server, FTP server, peer), sorts them into lists by their history, turns them
// into data pipes within the per-task limits, watches the pipes' states and speeds, drops slow
// pipes, retries failed resources after a back-off, gives up on resources that fail too often,
// and tells the hub queries whether more resources are wanted. CDN and cloud sources live in
// lists of their own (connect_manager_cdn.cpp); the cycle is in connect_manager_cycle.cpp.
//
// Ownership: resources are made and freed through the protocols' operation tables; a pipe is
// closed only through the manager's destroy step, a resource freed only by cm_destroy_res or the
// uninit. Results are 0 or an error code (a base-library 0x0FFFFFFF as -1).
//
// Threads: the engine thread only; nothing is locked.
#pragma once
#include "common/list.h"
#include "common/qv_define.h"
#include "connect_manager/data_pipe.h"
#include "connect_manager/pipe_interface.h"

#define CM_ERR_PASSIVE_PEER_REFUSED 7169
#define CM_ERR_PEER_ALREADY_CONNECTED 7170
#define CM_ERR_NO_MANAGER 7171
#define CM_ERR_SERVER_EXISTS 7172
#define CM_ERR_PEER_EXISTS 7173
#define CM_ERR_ORIGIN_URL 4200

#define CM_FILE_INDEX_SELF 0xFFFFFFFFu
#define CM_URL_MAX_LENGTH 1024    // URLs of this many bytes or more are refused
#define CM_SOURCE_CDN_SERVER 106  // 'j': a server named by a hub as a CDN server
#define CM_REPORT_WORDS 22

// Peer source codes.
#define CM_PEER_FROM_CDN_HUB 2
#define CM_PEER_FROM_CDN 3
#define CM_PEER_FROM_PASSIVE 4
#define CM_PEER_FROM_IGNORED 6
#define CM_PEER_FROM_CLOUD 7

#define CM_RETRY_UNLIMITED 0xFFFFFFFFu
#define CM_ERR_SERVER_BUSY 9262    // the server answered 502 or 503
#define CM_ERR_PEER_BUSY 11271     // the peer's handshake answer carried result code 106
#define CM_ERR_PEER_REFUSED 11269  // the peer refused the handshake

// Answers non-zero when the owner has forgotten the resource and it may be destroyed.
typedef int32_t (*CM_ABANDON_CALLBACK)(void *owner, RESOURCE *resource);

struct CM_SOURCE_INDEX;  // the existence maps (connect_manager_source_map.h)

struct CONNECT_MANAGER {
  void *_owner;  // the task's data manager
  // Resources.
  LIST _idle_server_res_list;
  LIST _idle_peer_res_list;
  LIST _using_server_res_list;
  LIST _using_peer_res_list;
  LIST _candidate_server_res_list;
  LIST _candidate_peer_res_list;
  LIST _retry_server_res_list;
  LIST _retry_peer_res_list;
  LIST _discard_server_res_list;
  LIST _discard_peer_res_list;
  // Pipes.
  LIST _connecting_server_pipe_list;
  LIST _connecting_peer_pipe_list;
  LIST _working_server_pipe_list;
  LIST _working_peer_pipe_list;
  // Filter parameters.
  uint32_t _filter_task_speed;
  uint32_t _filter_threshold;
  uint32_t _filter_time;
  uint32_t _filter_unused;
  uint32_t _cur_res_num;   // CDN resources not included
  uint32_t _cur_pipe_num;  // CDN pipes not included
  uint32_t _is_only_using_origin_server;
  uint32_t _is_idle;
  RESOURCE *_origin_res;
  uint32_t _idle_ticks;
  uint32_t _cycle_counter;  // odd: peers go first
  CM_SOURCE_INDEX *_index;  // live and forgotten servers and peers
  uint32_t _global_level;
  uint32_t _need_more_server;
  uint32_t _need_more_peer;
  uint32_t _is_fast;
  uint32_t _server_speed;
  uint32_t _peer_speed;
  uint32_t _upload_speed;
  uint32_t _max_server_speed;
  uint32_t _max_peer_speed;
  uint32_t _server_forget_ticks;
  uint32_t _peer_forget_ticks;
  uint32_t _global_quota[2];
  uint32_t _start_time;
  uint32_t _is_stalled;
  // Sub-managers by file index are never made here: index -1 is the manager itself.
  PIPE_INTERFACE _pipe_interface;
  CM_ABANDON_CALLBACK _abandon_callback;
  // CDN and cloud sources.
  LIST _cdn_res_list;
  LIST _cdn_pipe_list;
  uint32_t _cdn_mode;
  uint32_t _max_cdn_speed;
  uint32_t _is_cdn_only;
  uint32_t _report[CM_REPORT_WORDS];
  uint32_t _is_paused;
};

// The manager's words in a resource's head.
#define RES_PIPE_NUM(r) ((r)->_cm_words[0])
#define RES_CONNECTING_PIPE_NUM(r) ((r)->_cm_words[1])
#define RES_MAX_SPEED(r) ((r)->_cm_words[2])
#define RES_LAST_FAIL_TIME(r) ((r)->_cm_words[3])
// The filter's words in a pipe's head.
#define PIPE_SCORE(p) ((p)->_filter_words[0])
#define PIPE_SLOW_TICKS(p) ((p)->_filter_words[1])

int32_t init_connect_manager_module(void);
int32_t uninit_connect_manager_module(void);

int32_t cm_init_connect_manager(CONNECT_MANAGER *manager, void *owner, CM_ABANDON_CALLBACK abandon);
int32_t cm_uninit_connect_manager(CONNECT_MANAGER *manager);

// Adding sources. A source refused by limits or settings is not added and 0 is answered.
int32_t cm_add_server_resource(CONNECT_MANAGER *manager, uint32_t file_index, const char *url,
                               uint32_t url_length, const char *ref_url, uint32_t ref_length,
                               uint8_t from);
int32_t cm_add_origin_server_resource(CONNECT_MANAGER *manager, uint32_t file_index,
                                      const char *url, uint32_t url_length, const char *ref_url,
                                      uint32_t ref_length, RESOURCE **origin);
int32_t cm_add_active_peer_resource(CONNECT_MANAGER *manager, uint32_t file_index,
                                    const char *peer_id, const uint8_t *gcid, uint64_t file_size,
                                    uint8_t capability, uint32_t ip, uint16_t tcp_port,
                                    uint16_t udp_port, uint8_t level, uint8_t from);
int32_t cm_add_passive_peer(CONNECT_MANAGER *manager, uint32_t file_index, RESOURCE *peer,
                            PIPE_INFO *pipe);
int32_t cm_is_enable_server_res(CONNECT_MANAGER *manager, uint32_t url_type, int32_t is_origin);
int32_t cm_is_enable_peer_res(CONNECT_MANAGER *manager, uint8_t capability);

// The cycle and its controls.
int32_t cm_create_pipes(CONNECT_MANAGER *manager);
int32_t cm_pause_pipes(CONNECT_MANAGER *manager);
int32_t cm_resume_pipes(CONNECT_MANAGER *manager);
int32_t cm_is_pause_pipes(CONNECT_MANAGER *manager);
int32_t cm_set_origin_mode(CONNECT_MANAGER *manager, uint32_t mode);
int32_t cm_get_origin_mode(CONNECT_MANAGER *manager);
int32_t cm_set_origin_download_mode(CONNECT_MANAGER *manager, RESOURCE *origin);
// Limits count to 64 on a network type of 0x40000 or above, else 10, and sets the per-task pipe
// limits to it.
int32_t cm_set_task_max_pipe(uint32_t count);

// Queries.
int32_t cm_is_need_more_server_res(CONNECT_MANAGER *manager, uint32_t file_index);
int32_t cm_is_need_more_peer_res(CONNECT_MANAGER *manager, uint32_t file_index);
int32_t cm_is_idle_status(CONNECT_MANAGER *manager, uint32_t file_index);
int32_t cm_set_not_idle_status(CONNECT_MANAGER *manager, uint32_t file_index);
// Which discarded resources cm_given_up_error counts as given up: only those their protocol gave
// up (a task with an end of its own); also those whose retries ran out and that no later cycle
// will try again (a download); every one (a streaming task, which a player waits on).
#define CM_GIVE_UP_BY_PROTOCOL 0
#define CM_GIVE_UP_FOR_GOOD 1
#define CM_GIVE_UP_RETRIES_RUN_OUT 2
// The error to fail the task with once no source is left to try: no resource waits, no pipe
// works and every resource left is given up as the mode counts it; 0 while anything may still
// bring data. The origin's error wins.
uint32_t cm_given_up_error(CONNECT_MANAGER *manager, int32_t mode);
// 1 when the forgetting rule of a later cycle may make a pipe for this discarded resource again
// (the origin, once its kind of source has had a speed); 0 when it stays discarded for good.
int32_t cm_discarded_res_may_return(CONNECT_MANAGER *manager, RESOURCE *resource);
int32_t cm_get_connecting_server_pipe_list(CONNECT_MANAGER *manager, LIST **out);
int32_t cm_get_working_server_pipe_list(CONNECT_MANAGER *manager, LIST **out);
int32_t cm_get_connecting_peer_pipe_list(CONNECT_MANAGER *manager, LIST **out);
int32_t cm_get_working_peer_pipe_list(CONNECT_MANAGER *manager, LIST **out);
int32_t cm_get_connect_manager_list(CONNECT_MANAGER *manager, LIST *out);
int32_t cm_update_data_pipe_speed(PIPE_INFO *pipe);
uint32_t cm_get_current_task_speed(CONNECT_MANAGER *manager);
uint32_t cm_get_current_task_server_speed(CONNECT_MANAGER *manager);
uint32_t cm_get_current_task_peer_speed(CONNECT_MANAGER *manager);
uint32_t cm_get_working_server_pipe_num(CONNECT_MANAGER *manager);
uint32_t cm_get_connecting_server_pipe_num(CONNECT_MANAGER *manager);
uint32_t cm_get_working_peer_pipe_num(CONNECT_MANAGER *manager);
uint32_t cm_get_connecting_peer_pipe_num(CONNECT_MANAGER *manager);
uint32_t cm_get_upload_speed(CONNECT_MANAGER *manager);
uint32_t *cm_get_report_para(CONNECT_MANAGER *manager, uint32_t file_index);
int32_t cm_get_excellent_filename(CONNECT_MANAGER *manager, char *buffer, uint32_t size);

// CDN and cloud sources.
int32_t cm_add_cdn_server_resource(CONNECT_MANAGER *manager, uint32_t file_index, const char *url,
                                   uint32_t url_length, const char *ref_url, uint32_t ref_length);
int32_t cm_add_cdn_peer_resource(CONNECT_MANAGER *manager, uint32_t file_index, const char *peer_id,
                                 const uint8_t *gcid, uint64_t file_size, uint8_t capability,
                                 uint32_t ip, uint16_t tcp_port, uint16_t udp_port, uint8_t level,
                                 uint8_t from);
int32_t cm_add_farlo_server_resource(CONNECT_MANAGER *manager, uint32_t file_index, const char *url,
                                     uint32_t url_length, const char *ref_url, uint32_t ref_length,
                                     const char *cookie, uint32_t cookie_length);
int32_t cm_set_cdn_mode(CONNECT_MANAGER *manager, uint32_t file_index, uint32_t mode);
int32_t cm_is_need_more_cdn_res(CONNECT_MANAGER *manager, uint32_t file_index);
int32_t cm_get_cdn_pipe_list(CONNECT_MANAGER *manager, LIST **out);
uint32_t cm_get_working_cdn_pipe_num(CONNECT_MANAGER *manager);
uint32_t cm_get_current_connect_manager_cdn_speed(CONNECT_MANAGER *manager);
uint32_t cm_get_cdn_speed(CONNECT_MANAGER *manager);
uint32_t cm_get_current_connect_manager_farlo_res_num(CONNECT_MANAGER *manager);
uint32_t cm_get_current_connect_manager_farlo_speed(CONNECT_MANAGER *manager);
// Word 0 := 1, word 1 := the cloud resource count, the u32 at byte 16 := the cloud speed.
int32_t cm_get_farlo_info(CONNECT_MANAGER *manager, uint32_t file_index, uint32_t *record);

// Shared by the cycle, the CDN part and the global connect manager.
int32_t cm_destroy_single_pipe(CONNECT_MANAGER *manager, PIPE_INFO *pipe);
int32_t cm_destroy_res(CONNECT_MANAGER *manager, RESOURCE *resource);
int32_t cm_destroy_all_pipes_except_lan(CONNECT_MANAGER *manager);
int32_t cm_destroy_all_pipes_except_cdn(CONNECT_MANAGER *manager);
int32_t cm_update_cdn_pipes(CONNECT_MANAGER *manager);
int32_t cm_close_cdn_pipe(CONNECT_MANAGER *manager, PIPE_INFO *pipe);
int32_t cm_destroy_cdn_pipes_and_res(CONNECT_MANAGER *manager, int32_t keep_resources);
// 1 when the manager's lookup of file_index succeeds (only -1 names a manager here).
int32_t cm_get_sub_connect_manager(CONNECT_MANAGER *manager, uint32_t file_index,
                                   CONNECT_MANAGER **out);
// Removes data from list; 1 when found.
int32_t cm_list_remove(LIST *list, void *data);
uint32_t cm_now_ms(void);
// Counts the "connected" report word of a resource leaving the connecting state the first time.
void cm_count_connected_report(CONNECT_MANAGER *manager, RESOURCE *resource);
void cm_count_added_peer_report(CONNECT_MANAGER *manager, uint8_t capability, uint8_t from);
