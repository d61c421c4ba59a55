// The manager's only way to the download engine: the ivz_ forwarding layer. Each ivz_ function
// takes the arguments of the engine call it forwards and answers its result. The calls that
// need a running engine (task creation, small HTTP jobs, the host map, the user-action file)
// first make sure it runs: when it does not, they start it (wz_start_vz) and return the start's
// failure, if any, without calling the engine; a start that must wait for the network answers 0
// and the engine then answers -1 as a stopped engine does.
//
// The engine is reached through a table of its entry points (IVZ_ENGINE). The real engine's
// table is ivz_real_engine(); unit tests may put a scripted engine in its place.
//
// Threads: the manager thread (the engine calls block it while the engine thread works).
#pragma once
#include "common/qv_define.h"

struct MINI_HTTP_REQUEST;

struct IVZ_ENGINE {
  // Start and stop.
  int32_t (*_init)(void *parameter);
  int32_t (*_uninit)(void);
  int32_t (*_check_running)(void);         // 1 when started and its thread runs
  int32_t (*_check_critical_error)(void);  // 0, 1726 network down, or the engine's error
  int32_t (*_get_version)(char *out, int32_t size);
  // Configuration.
  int32_t (*_set_system_path)(const char *path);
  int32_t (*_set_max_tasks)(int32_t count);
  int32_t (*_set_max_task_connection)(int32_t count);
  int32_t (*_set_limit_speed)(int32_t download, int32_t upload);
  int32_t (*_vod_set_vod_buffer_size)(int32_t bytes);
  int32_t (*_vod_set_buffer_time)(int32_t value);
  int32_t (*_set_seed_switch_type)(int32_t type);
  int32_t (*_set_download_record_file_path)(const char *path);
  // Services.
  int32_t (*_set_host_ip)(const char *host, const char *ip);
  int32_t (*_clear_host_ip)(void);
  int32_t (*_reporter_set_version)(const char *version, int32_t product, int32_t partner);
  int32_t (*_reporter_new_install)(int32_t flag);
  int32_t (*_reporter_mobile_user_action_to_file)(int32_t source, int32_t action, const char *data,
                                                  int32_t length);
  int32_t (*_start_search_server)(void *parameter);
  int32_t (*_stop_search_server)(void);
  int32_t (*_restart_search_server)(void);
  // Small HTTP jobs (the mini HTTP client).
  int32_t (*_http_get)(const MINI_HTTP_REQUEST *request, uint32_t *job_id);
  int32_t (*_http_post)(const MINI_HTTP_REQUEST *request, uint32_t *job_id);
  int32_t (*_http_close)(uint32_t job_id);
  // Tasks (out: the engine's task id). Info fills the engine's 84-byte task-info record.
  int32_t (*_create_new_task_by_url)(const char *url, uint32_t url_len, const char *ref,
                                     uint32_t ref_len, const char *cookie, uint32_t cookie_len,
                                     const char *path, uint32_t path_len, const char *name,
                                     uint32_t name_len, uint32_t *task_id);
  int32_t (*_create_continue_task_by_url)(const char *url, uint32_t url_len, const char *ref,
                                          uint32_t ref_len, const char *cookie,
                                          uint32_t cookie_len, const char *path,
                                          uint32_t path_len, const char *name, uint32_t name_len,
                                          uint32_t *task_id);
  int32_t (*_create_new_task_by_qcid)(const uint8_t *cid, uint64_t size, const char *name,
                                      uint32_t name_len, const char *path, uint32_t path_len,
                                      uint32_t *task_id);
  int32_t (*_create_continue_task_by_qcid)(const uint8_t *cid, const char *name,
                                           uint32_t name_len, const char *path, uint32_t path_len,
                                           uint32_t *task_id);
  int32_t (*_create_task_by_qcid_file_size_gcid)(const uint8_t *cid, uint64_t size,
                                                 const uint8_t *gcid, const char *name,
                                                 uint32_t name_len, const char *path,
                                                 uint32_t path_len, uint32_t *task_id);
  int32_t (*_start_task)(uint32_t task_id);
  int32_t (*_stop_task)(uint32_t task_id);
  int32_t (*_delete_task)(uint32_t task_id);
  int32_t (*_get_task_info)(uint32_t task_id, void *info);
  int32_t (*_get_task_file_name)(uint32_t task_id, char *buffer, uint32_t *length);
  int32_t (*_get_task_qcid)(uint32_t task_id, uint8_t *cid);  // 20 bytes
  int32_t (*_set_task_write_mode)(uint32_t task_id, uint32_t mode);
  int32_t (*_set_task_no_disk)(uint32_t task_id);
  int32_t (*_add_task_resource)(uint32_t task_id, const void *resource);
  int32_t (*_remove_tmp_file)(const char *path, const char *name);
  // Streaming reads of a task (the engine's VOD data manager answers them).
  int32_t (*_vod_read_file)(uint32_t task_id, uint64_t start, uint64_t length, char *buffer,
                            uint32_t timeout_ms);
  int32_t (*_vod_get_bitrate)(uint32_t task_id, uint32_t word, uint32_t *bitrate);
  int32_t (*_vod_get_download_position)(uint32_t task_id, uint64_t *position);
  int32_t (*_vod_get_buffer_percent)(uint32_t task_id, uint32_t *percent);
  int32_t (*_stop_vod)(uint32_t task_id, int32_t file_index);
  int32_t (*_vod_report)(uint32_t task_id, void *report);
  int32_t (*_vod_set_task_check_data)(uint32_t task_id);
};

// The real engine's entry points.
const IVZ_ENGINE *ivz_real_engine(void);
// Puts an engine behind the layer (null: the real one). Not while the manager runs.
void ivz_set_engine(const IVZ_ENGINE *engine);

int32_t ivz_init(void *parameter);
int32_t ivz_uninit(void);
int32_t ivz_check_running(void);
int32_t ivz_check_critical_error(void);
int32_t ivz_get_version(char *out, int32_t size);
int32_t ivz_set_system_path(const char *path);
int32_t ivz_set_max_tasks(int32_t count);
int32_t ivz_set_max_task_connection(int32_t count);
int32_t ivz_set_limit_speed(int32_t download, int32_t upload);
int32_t ivz_vod_set_vod_buffer_size(int32_t bytes);
int32_t ivz_vod_set_buffer_time(int32_t value);
int32_t ivz_set_seed_switch_type(int32_t type);
int32_t ivz_set_download_record_file_path(const char *path);
int32_t ivz_reporter_set_version(const char *version, int32_t product, int32_t partner);
int32_t ivz_reporter_new_install(int32_t flag);
// These make sure the engine runs first.
int32_t ivz_set_host_ip(const char *host, const char *ip);
int32_t ivz_clear_host_ip(void);
int32_t ivz_reporter_mobile_user_action_to_file(int32_t source, int32_t action, const char *data,
                                                int32_t length);
int32_t ivz_start_search_server(void *parameter);
int32_t ivz_stop_search_server(void);
int32_t ivz_restart_search_server(void);
int32_t ivz_http_get(const MINI_HTTP_REQUEST *request, uint32_t *job_id);
int32_t ivz_http_post(const MINI_HTTP_REQUEST *request, uint32_t *job_id);
// Closing needs no start: a stopped engine has no job to close (-1).
int32_t ivz_http_close(uint32_t job_id);
// Tasks. Creations make sure the engine runs first; the others answer -1 without an engine.
int32_t ivz_create_new_task_by_url(const char *url, uint32_t url_len, const char *ref,
                                   uint32_t ref_len, const char *cookie, uint32_t cookie_len,
                                   const char *path, uint32_t path_len, const char *name,
                                   uint32_t name_len, uint32_t *task_id);
int32_t ivz_create_continue_task_by_url(const char *url, uint32_t url_len, const char *ref,
                                        uint32_t ref_len, const char *cookie, uint32_t cookie_len,
                                        const char *path, uint32_t path_len, const char *name,
                                        uint32_t name_len, uint32_t *task_id);
int32_t ivz_create_new_task_by_qcid(const uint8_t *cid, uint64_t size, const char *name,
                                    uint32_t name_len, const char *path, uint32_t path_len,
                                    uint32_t *task_id);
int32_t ivz_create_continue_task_by_qcid(const uint8_t *cid, const char *name, uint32_t name_len,
                                         const char *path, uint32_t path_len, uint32_t *task_id);
int32_t ivz_create_task_by_qcid_file_size_gcid(const uint8_t *cid, uint64_t size,
                                               const uint8_t *gcid, const char *name,
                                               uint32_t name_len, const char *path,
                                               uint32_t path_len, uint32_t *task_id);
int32_t ivz_start_task(uint32_t task_id);
int32_t ivz_stop_task(uint32_t task_id);
int32_t ivz_delete_task(uint32_t task_id);
int32_t ivz_get_task_info(uint32_t task_id, void *info);
int32_t ivz_get_task_file_name(uint32_t task_id, char *buffer, uint32_t *length);
// The engine's 20-byte content id of the task (an error until the engine knows it).
int32_t ivz_get_task_qcid(uint32_t task_id, uint8_t *cid);
int32_t ivz_set_task_write_mode(uint32_t task_id, uint32_t mode);
int32_t ivz_set_task_no_disk(uint32_t task_id);
int32_t ivz_add_task_resource(uint32_t task_id, const void *resource);
int32_t ivz_remove_tmp_file(const char *path, const char *name);
// Streaming (-1 without an engine).
int32_t ivz_vod_read_file(uint32_t task_id, uint64_t start, uint64_t length, char *buffer,
                          uint32_t timeout_ms);
int32_t ivz_vod_get_bitrate(uint32_t task_id, uint32_t word, uint32_t *bitrate);
int32_t ivz_vod_get_download_position(uint32_t task_id, uint64_t *position);
int32_t ivz_vod_get_buffer_percent(uint32_t task_id, uint32_t *percent);
int32_t ivz_stop_vod(uint32_t task_id, int32_t file_index);
int32_t ivz_vod_report(uint32_t task_id, void *report);
int32_t ivz_vod_set_task_check_data(uint32_t task_id);
// Not supported by this engine: -1 without calling anything.
int32_t ivz_extract_ed2k_url(const char *url, int32_t length);
