// The ivz_ forwarding layer.
#include "vzm/vz_interface.h"

#include <atomic>

#include "vzm/scheduler.h"

namespace {

// Passes the manager's calls on to the download engine through a table of function pointers. Each
// call picks the table afresh: the one installed here or, when this is null, the real engine's. An
// entry missing from the table gives a fixed answer instead of a crash. Task creation, HTTP get
// and post, the host map and the user-action file first see that the engine runs; the remaining
// calls go straight through. The installed table is the only state kept here.
std::atomic<const IVZ_ENGINE *> g_engine{nullptr};

// The acquire load pairs with the release store in ivz_set_engine, so a thread that sees a new
// table also sees its entries filled in.
const IVZ_ENGINE *engine() {
  const IVZ_ENGINE *e = g_engine.load(std::memory_order_acquire);
  return e != nullptr ? e : ivz_real_engine();
}

// The engine must run for the call: start it when it does not (the start's failure is the
// call's answer; a start left pending for the network lets the engine answer as stopped).
int32_t ensure_running() {
  // A running engine costs one check and no start attempt. QV_SUCCESS does not prove that the
  // engine runs, since a start waiting for the network gives it too.
  if (wz_is_vz_running() != 0) return QV_SUCCESS;
  return wz_start_vz();
}

}  // namespace

// Only the pointer is kept, so the table must outlive its use. Null brings the real engine back.
void ivz_set_engine(const IVZ_ENGINE *engine) {
  g_engine.store(engine, std::memory_order_release);
}

// A null entry yields -1, so a scripted engine needs to fill only the entries its test uses.
// engine() is evaluated twice, once for the test and once for the call, which is why the table
// must not be swapped while calls are being made.
#define FORWARD(field, ...) (engine()->field != nullptr ? engine()->field(__VA_ARGS__) : -1)

// With the real table this also registers the streaming handlers before the engine starts, and
// takes them out again if the start fails and leaves nothing running.
int32_t ivz_init(void *parameter) {
  return FORWARD(_init, parameter);
}
int32_t ivz_uninit(void) {
  return FORWARD(_uninit);
}
// A missing entry answers 0, not -1, because a non-zero result could be taken for a running
// engine.
int32_t ivz_check_running(void) {
  return engine()->_check_running != nullptr ? engine()->_check_running() : 0;
}
// Here too a missing entry answers 0, which means no error.
int32_t ivz_check_critical_error(void) {
  return engine()->_check_critical_error != nullptr ? engine()->_check_critical_error() : 0;
}
int32_t ivz_get_version(char *out, int32_t size) {
  return FORWARD(_get_version, out, size);
}
int32_t ivz_set_system_path(const char *path) {
  return FORWARD(_set_system_path, path);
}
// The count is signed here, but the real table casts it to unsigned, so -1 would reach the engine
// as 4294967295. The connection count and both streaming buffer settings are cast the same way.
int32_t ivz_set_max_tasks(int32_t count) {
  return FORWARD(_set_max_tasks, count);
}
int32_t ivz_set_max_task_connection(int32_t count) {
  return FORWARD(_set_max_task_connection, count);
}
int32_t ivz_set_limit_speed(int32_t download, int32_t upload) {
  return FORWARD(_set_limit_speed, download, upload);
}
int32_t ivz_vod_set_vod_buffer_size(int32_t bytes) {
  return FORWARD(_vod_set_vod_buffer_size, bytes);
}
int32_t ivz_vod_set_buffer_time(int32_t value) {
  return FORWARD(_vod_set_buffer_time, value);
}
int32_t ivz_set_seed_switch_type(int32_t type) {
  return FORWARD(_set_seed_switch_type, type);
}
int32_t ivz_set_download_record_file_path(const char *path) {
  return FORWARD(_set_download_record_file_path, path);
}
int32_t ivz_reporter_set_version(const char *version, int32_t product, int32_t partner) {
  return FORWARD(_reporter_set_version, version, product, partner);
}
int32_t ivz_reporter_new_install(int32_t flag) {
  return FORWARD(_reporter_new_install, flag);
}

// When the start fails, its error is returned and the host map is not touched.
int32_t ivz_set_host_ip(const char *host, const char *ip) {
  QV_CHECK_VALUE(ensure_running());
  return FORWARD(_set_host_ip, host, ip);
}
int32_t ivz_clear_host_ip(void) {
  QV_CHECK_VALUE(ensure_running());
  return FORWARD(_clear_host_ip);
}
int32_t ivz_reporter_mobile_user_action_to_file(int32_t source, int32_t action, const char *data,
                                                int32_t length) {
  QV_CHECK_VALUE(ensure_running());
  return FORWARD(_reporter_mobile_user_action_to_file, source, action, data, length);
}
// The search server calls do not start the engine; a stopped one answers for itself.
int32_t ivz_start_search_server(void *parameter) {
  return FORWARD(_start_search_server, parameter);
}
int32_t ivz_stop_search_server(void) {
  return FORWARD(_stop_search_server);
}
int32_t ivz_restart_search_server(void) {
  return FORWARD(_restart_search_server);
}

// If the start fails, job_id is not written, so callers must look at the result before using it.
int32_t ivz_http_get(const MINI_HTTP_REQUEST *request, uint32_t *job_id) {
  QV_CHECK_VALUE(ensure_running());
  return FORWARD(_http_get, request, job_id);
}
int32_t ivz_http_post(const MINI_HTTP_REQUEST *request, uint32_t *job_id) {
  QV_CHECK_VALUE(ensure_running());
  return FORWARD(_http_post, request, job_id);
}
int32_t ivz_http_close(uint32_t job_id) {
  return FORWARD(_http_close, job_id);
}

// The parameters are unnamed because nothing reads them.
int32_t ivz_extract_ed2k_url(const char *, int32_t) {
  return -1;
}

// The engine writes task_id, so it stays as the caller left it when the start fails. Strings
// travel with explicit lengths; the streaming code passes null and 0 for a name it does not have.
int32_t ivz_create_new_task_by_url(const char *url, uint32_t url_len, const char *ref,
                                   uint32_t ref_len, const char *cookie, uint32_t cookie_len,
                                   const char *path, uint32_t path_len, const char *name,
                                   uint32_t name_len, uint32_t *task_id) {
  QV_CHECK_VALUE(ensure_running());
  return FORWARD(_create_new_task_by_url, url, url_len, ref, ref_len, cookie, cookie_len, path,
                 path_len, name, name_len, task_id);
}

// Takes the same arguments in the same order as the new-task call; only the table entry differs,
// so a mix-up of the two would compile.
int32_t ivz_create_continue_task_by_url(const char *url, uint32_t url_len, const char *ref,
                                        uint32_t ref_len, const char *cookie, uint32_t cookie_len,
                                        const char *path, uint32_t path_len, const char *name,
                                        uint32_t name_len, uint32_t *task_id) {
  QV_CHECK_VALUE(ensure_running());
  return FORWARD(_create_continue_task_by_url, url, url_len, ref, ref_len, cookie, cookie_len,
                 path, path_len, name, name_len, task_id);
}

// Name comes before path here, the reverse of the URL calls. Both are a pointer and a length, so
// the compiler does not catch a swap.
int32_t ivz_create_new_task_by_qcid(const uint8_t *cid, uint64_t size, const char *name,
                                    uint32_t name_len, const char *path, uint32_t path_len,
                                    uint32_t *task_id) {
  QV_CHECK_VALUE(ensure_running());
  return FORWARD(_create_new_task_by_qcid, cid, size, name, name_len, path, path_len, task_id);
}

// Unlike the new-task call, this one takes no file size.
int32_t ivz_create_continue_task_by_qcid(const uint8_t *cid, const char *name, uint32_t name_len,
                                         const char *path, uint32_t path_len, uint32_t *task_id) {
  QV_CHECK_VALUE(ensure_running());
  return FORWARD(_create_continue_task_by_qcid, cid, name, name_len, path, path_len, task_id);
}

// The size stands between the two hashes, CID first and GCID after it. Both have the same pointer
// type, so their order matters at each call.
int32_t ivz_create_task_by_qcid_file_size_gcid(const uint8_t *cid, uint64_t size,
                                               const uint8_t *gcid, const char *name,
                                               uint32_t name_len, const char *path,
                                               uint32_t path_len, uint32_t *task_id) {
  QV_CHECK_VALUE(ensure_running());
  return FORWARD(_create_task_by_qcid_file_size_gcid, cid, size, gcid, name, name_len, path,
                 path_len, task_id);
}

// No start of the engine is attempted: the id comes from a create call, which has already seen to
// that.
int32_t ivz_start_task(uint32_t task_id) {
  return FORWARD(_start_task, task_id);
}

int32_t ivz_stop_task(uint32_t task_id) {
  return FORWARD(_stop_task, task_id);
}

// The streaming code calls ivz_stop_task first for a task that was started.
int32_t ivz_delete_task(uint32_t task_id) {
  return FORWARD(_delete_task, task_id);
}

// info is untyped here, but the real table casts it to engine_task_info, so a caller must pass
// exactly that record. The running-status query comes through here from any thread, so this path
// must not gain unguarded shared state.
int32_t ivz_get_task_info(uint32_t task_id, void *info) {
  return FORWARD(_get_task_info, task_id, info);
}

int32_t ivz_get_task_file_name(uint32_t task_id, char *buffer, uint32_t *length) {
  return FORWARD(_get_task_file_name, task_id, buffer, length);
}

// The caller's buffer must hold 20 bytes; no length is passed to check it.
int32_t ivz_get_task_qcid(uint32_t task_id, uint8_t *cid) {
  return FORWARD(_get_task_qcid, task_id, cid);
}

int32_t ivz_set_task_write_mode(uint32_t task_id, uint32_t mode) {
  return FORWARD(_set_task_write_mode, task_id, mode);
}

// Streaming creation calls this between creating and starting the task.
int32_t ivz_set_task_no_disk(uint32_t task_id) {
  return FORWARD(_set_task_no_disk, task_id);
}

// The real table casts resource to ENGINE_TASK_RESOURCE, so nothing else may be passed.
int32_t ivz_add_task_resource(uint32_t task_id, const void *resource) {
  return FORWARD(_add_task_resource, task_id, resource);
}

int32_t ivz_remove_tmp_file(const char *path, const char *name) {
  return FORWARD(_remove_tmp_file, path, name);
}

// The buffer must have room for length bytes. The real engine answers these reads only while the
// streaming handlers registered at its start are in place; otherwise the answer is 2058.
int32_t ivz_vod_read_file(uint32_t task_id, uint64_t start, uint64_t length, char *buffer,
                          uint32_t timeout_ms) {
  return FORWARD(_vod_read_file, task_id, start, length, buffer, timeout_ms);
}

int32_t ivz_vod_get_bitrate(uint32_t task_id, uint32_t word, uint32_t *bitrate) {
  return FORWARD(_vod_get_bitrate, task_id, word, bitrate);
}

int32_t ivz_vod_get_download_position(uint32_t task_id, uint64_t *position) {
  return FORWARD(_vod_get_download_position, task_id, position);
}

// The value is unsigned, while the player's interface uses a signed one, so vod_get_buffer_percent
// converts it through a local.
int32_t ivz_vod_get_buffer_percent(uint32_t task_id, uint32_t *percent) {
  return FORWARD(_vod_get_buffer_percent, task_id, percent);
}

// Pure streaming tasks do not end through this call; they are stopped and deleted as ordinary
// engine tasks.
int32_t ivz_stop_vod(uint32_t task_id, int32_t file_index) {
  return FORWARD(_stop_vod, task_id, file_index);
}

int32_t ivz_vod_report(uint32_t task_id, void *report) {
  return FORWARD(_vod_report, task_id, report);
}

// Used only when the player's record asks for checking, and before the task is started.
int32_t ivz_vod_set_task_check_data(uint32_t task_id) {
  return FORWARD(_vod_set_task_check_data, task_id);
}
