// The engine API: the vz_ functions through which the download manager drives the download
// engine. Every call that touches engine state is carried over to the engine thread and waits
// there for its answer (build/engine_call.h); only the argument checks, the task-info board read,
// vz_remove_tmp_file and the unblocking setters run on the caller's thread.
//
// Threads: any thread of the caller; never the engine thread itself. Results: 0, the codes of
// the task manager and the P2SP task, -1 while the engine is not initialised, or the engine's
// critical error once one is recorded.
#pragma once
#include <cstdint>

#include "http_data_pipe/mini_http.h"
#include "task_manager/task_manager.h"

#define VZ_ERR_NOT_SUPPORTED 2058
#define VZ_ERR_NET_DOWN 1726

int32_t vz_init(ENGINE_PROXY *proxy);
int32_t vz_uninit(void);
int32_t vz_check_running(void);
int32_t vz_check_critical_error(void);
const char *vz_get_version(void);

int32_t vz_set_system_path(const char *path);
int32_t vz_set_max_tasks(uint32_t count);
int32_t vz_set_max_task_connection(uint32_t count);
int32_t vz_set_limit_speed(int32_t download_kib, int32_t upload_kib);
int32_t vz_set_host_ip(const char *host, const char *ip);
int32_t vz_clear_host_ip(void);
int32_t vz_vod_set_vod_buffer_size(uint32_t bytes);
int32_t vz_vod_set_buffer_time(uint32_t seconds);

int32_t vz_create_new_task_by_url(const char *url, uint32_t url_len, const char *ref,
                                  uint32_t ref_len, const char *header, uint32_t header_len,
                                  const char *path, uint32_t path_len, const char *name,
                                  uint32_t name_len, uint32_t *task_id);
int32_t vz_create_continue_task_by_url(const char *url, uint32_t url_len, const char *ref,
                                       uint32_t ref_len, const char *header, uint32_t header_len,
                                       const char *path, uint32_t path_len, const char *name,
                                       uint32_t name_len, uint32_t *task_id);
int32_t vz_create_new_task_by_qcid(const uint8_t *cid, uint64_t file_size, const char *name,
                                   uint32_t name_len, const char *path, uint32_t path_len,
                                   uint32_t *task_id);
int32_t vz_create_continue_task_by_qcid(const uint8_t *cid, const char *name, uint32_t name_len,
                                        const char *path, uint32_t path_len, uint32_t *task_id);
int32_t vz_create_task_by_qcid_file_size_gcid(const uint8_t *cid, uint64_t file_size,
                                              const uint8_t *gcid, const char *name,
                                              uint32_t name_len, const char *path,
                                              uint32_t path_len, uint32_t *task_id);
int32_t vz_create_bt_task(...);
int32_t vz_create_emule_task(...);
int32_t vz_get_bt_file_info(...);
int32_t vz_set_download_record_file_path(...);
int32_t vz_set_seed_switch_type(...);

int32_t vz_start_task(uint32_t task_id);
int32_t vz_stop_task(uint32_t task_id);
int32_t vz_delete_task(uint32_t task_id);
int32_t vz_clear_tasks(void);
int32_t vz_get_all_task_id(uint32_t *count, uint32_t *ids);
int32_t vz_get_task_info(uint32_t task_id, engine_task_info *info);
int32_t vz_get_task_qcid(uint32_t task_id, uint8_t *cid);
int32_t vz_get_task_file_name(uint32_t task_id, char *buffer, uint32_t *length);
int32_t vz_add_task_resource(uint32_t task_id, const ENGINE_TASK_RESOURCE *resource);
int32_t vz_set_task_write_mode(uint32_t task_id, uint32_t mode);
int32_t vz_vod_set_task_check_data(uint32_t task_id);
int32_t vz_set_task_no_disk(uint32_t task_id);
int32_t vz_remove_tmp_file(const char *path, const char *name);
int32_t vz_logout(void);

int32_t vz_vod_read_file(uint32_t task_id, uint64_t start, uint64_t length, char *buffer,
                         uint32_t timeout_ms);
int32_t vz_vod_get_bitrate(uint32_t task_id, uint32_t file_index, uint32_t *bitrate);
int32_t vz_vod_get_download_position(uint32_t task_id, uint64_t *position);
int32_t vz_vod_get_buffer_percent(uint32_t task_id, uint32_t *percent);
int32_t vz_stop_vod(uint32_t task_id, int32_t file_index);
int32_t vz_vod_report(uint32_t task_id, void *report);

int32_t vz_http_get(const MINI_HTTP_REQUEST *request, uint32_t *job_id);
int32_t vz_http_post(const MINI_HTTP_REQUEST *request, uint32_t *job_id);
int32_t vz_http_close(uint32_t job_id);
int32_t vz_http_clear(void);
int32_t vz_reporter_set_version(const char *version, int32_t product, int32_t partner_id);
int32_t vz_reporter_new_install(int32_t flag);
int32_t vz_reporter_mobile_user_action_to_file(int32_t source, int32_t action, const char *data,
                                               int32_t length);

int32_t vz_start_search_server(void *request);
int32_t vz_stop_search_server(void);
int32_t vz_restart_search_server(void);
