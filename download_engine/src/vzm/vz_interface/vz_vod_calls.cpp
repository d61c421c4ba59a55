// The streaming vzm_ calls: arguments checked on the caller's thread, then the list's or the
// pure streaming tasks' handler runs on the manager thread while the caller waits.
#include "vzm/vz_interface/vz_vod_calls.h"

#include <string>

#include "interface/qv_file.h"
#include "vzm/vod_task/vod_list_task.h"
#include "vzm/vz_interface/vz_call_post.h"
#include "vzm/wz_asyn_frame.h"

namespace {

// Sorts streaming calls by id and sends each to the vod_ handler of a pure streaming task or the
// dt_ handler of a list task. Creation has no id yet, so there the selector in the parameter
// record decides. Id 0 counts as not pure, so each call that takes an id refuses 0 itself before
// choosing. Results travel through the caller's pointers, which must stay valid until the waiting
// call returns.
bool pure(uint32_t id) {
  return id > DT_PURE_VOD_ID_BASE;
}

}  // namespace

int32_t vzm_create_vod_task(const vzm_vod_task_param *param, uint32_t *task_id) {
  if (param == nullptr || task_id == nullptr) return QV_ERR_INVALID_ARGUMENT;
  *task_id = 0;
  // The record is the caller's: the handler copies what it keeps before the call returns.
  if (param->_selector == VOD_PURE_SELECTOR)
    return vzm_post_waited([=] { return vod_create_task(param, task_id); });
  return vzm_post_waited([=] { return dt_create_vod_task(param, task_id); });
}

int32_t vzm_read_vod_file(uint32_t task_id, uint64_t position, uint64_t length, char *buffer,
                          uint32_t block_ms) {
  // Position 0 is a valid start of the file, so only the id, the length and the buffer are tested.
  if (task_id == 0 || length == 0 || buffer == nullptr) return QV_ERR_INVALID_ARGUMENT;
  if (pure(task_id))
    return vzm_post_waited([=] { return vod_read_file(task_id, position, length, buffer, block_ms); });
  return vzm_post_waited([=] { return dt_vod_read_file(task_id, position, length, buffer, block_ms); });
}

int32_t vzm_stop_vod_task(uint32_t task_id) {
  if (task_id == 0) return QV_ERR_INVALID_ARGUMENT;
  if (pure(task_id)) return vzm_post_waited([=] { return vod_stop_task(task_id); });
  return vzm_post_waited([=] { return dt_stop_vod_task(task_id); });
}

int32_t vzm_vod_resume_task(uint32_t task_id) {
  // Resuming exists for list tasks only; a pure streaming id is refused before anything is posted.
  if (task_id == 0 || pure(task_id)) return QV_ERR_INVALID_ARGUMENT;
  return vzm_post_waited([=] { return dt_vod_start_task(task_id); });
}

int32_t vzm_vod_get_download_position(uint32_t task_id, uint64_t *position) {
  // Zeroed before posting, so the caller reads 0 rather than an old value when the manager is not
  // running.
  if (task_id == 0 || position == nullptr) return QV_ERR_INVALID_ARGUMENT;
  *position = 0;
  if (pure(task_id))
    return vzm_post_waited([=] { return vod_get_download_position(task_id, position); });
  return vzm_post_waited([=] { return dt_vod_get_download_position(task_id, position); });
}

int32_t vzm_vod_get_bitrate(uint32_t task_id, uint32_t word, uint32_t *bitrate) {
  if (task_id == 0 || bitrate == nullptr) return QV_ERR_INVALID_ARGUMENT;
  *bitrate = 0;
  if (pure(task_id)) return vzm_post_waited([=] { return vod_get_bitrate(task_id, word, bitrate); });
  return vzm_post_waited([=] { return dt_vod_get_bitrate(task_id, word, bitrate); });
}

int32_t vzm_vod_get_buffer_percent(uint32_t task_id, int32_t *percent) {
  if (task_id == 0 || percent == nullptr) return QV_ERR_INVALID_ARGUMENT;
  *percent = 0;
  if (pure(task_id)) return vzm_post_waited([=] { return vod_get_buffer_percent(task_id, percent); });
  return vzm_post_waited([=] { return dt_vod_get_buffer_percent(task_id, percent); });
}

int32_t vzm_vod_get_download_mode(uint32_t task_id, uint32_t *mode, int32_t *seconds) {
  // Neither output is cleared here, so after an error the caller should go by the return value
  // alone.
  if (task_id == 0 || pure(task_id) || mode == nullptr || seconds == nullptr)
    return QV_ERR_INVALID_ARGUMENT;
  return vzm_post_waited([=] { return dt_vod_get_download_mode(task_id, mode, seconds); });
}

int32_t vzm_vod_get_read_view(uint32_t task_id, std::shared_ptr<FileReadView> *view) {
  if (task_id == 0 || pure(task_id) || view == nullptr) return QV_ERR_INVALID_ARGUMENT;
  // Drops the reference the caller held from an earlier call, so a call that fails at the entry
  // check leaves an empty view instead of a stale one.
  view->reset();
  return vzm_post_waited([=] { return dt_vod_get_read_view(task_id, view); });
}

int32_t vzm_vod_report(uint32_t task_id, void *report) {
  if (task_id == 0 || report == nullptr) return QV_ERR_INVALID_ARGUMENT;
  if (pure(task_id)) return vzm_post_waited([=] { return vod_report(task_id, report); });
  return vzm_post_waited([=] { return dt_vod_report(task_id, report); });
}

int32_t vzm_set_vod_cache_size(int32_t size) {
  // Only 0 is stopped here; a negative size goes on to the handler, which gives the answer. The
  // two buffer setters below work the same way.
  if (size == 0) return QV_ERR_INVALID_ARGUMENT;
  return vzm_post_waited([=] { return dt_set_vod_cache_size(size); });
}

int32_t vzm_set_vod_buffer_size(int32_t kib) {
  if (kib == 0) return QV_ERR_INVALID_ARGUMENT;
  return vzm_post_waited([=] { return dt_set_vod_buffer_size(kib); });
}

int32_t vzm_set_vod_buffer_time(int32_t value) {
  if (value == 0) return QV_ERR_INVALID_ARGUMENT;
  return vzm_post_waited([=] { return dt_set_vod_buffer_time(value); });
}

int32_t vzm_clear_vod_cache(void) {
  return vzm_post_waited([] { return dt_clear_vod_cache(); });
}
