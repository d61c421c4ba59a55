// The vzm_ task calls: arguments checked on the caller's thread, then the task list's handler
// runs on the manager thread and the caller waits for its answer.
#include "vzm/vz_interface/vz_task_calls.h"

#include "vzm/download_manager/download_task_data.h"
#include "vzm/vod_task/vod_task.h"
#include "vzm/vz_task_manager.h"
#include "vzm/vz_interface/vz_call_post.h"
#include "vzm/wz_asyn_frame.h"

// Turns each task call into one handler run and hands its answer back. Arguments are judged before
// the manager's state, so a bad id gets QV_ERR_INVALID_ARGUMENT even while the manager is stopped.
// The posted lambdas hold the caller's raw pointers, which works because the caller stays blocked
// until the handler has answered. Ids above DT_PURE_VOD_ID_BASE reach the vod_ handlers in the
// information and status queries; the run, resume, pause and destroy calls refuse them.
int32_t vzm_create_task(const vzm_create_task_param *param, uint32_t *task_id) {
  if (param == nullptr || task_id == nullptr) return QV_ERR_INVALID_ARGUMENT;
  *task_id = 0;
  return vzm_post_waited([param, task_id] { return dt_create_task(param, task_id); });
}

int32_t vzm_force_run_task(uint32_t task_id) {
  if (!vzm_is_list_task_id(task_id)) return QV_ERR_INVALID_ARGUMENT;
  return vzm_post_waited([task_id] { return dt_run_task(task_id); });
}

int32_t vzm_resume_task(uint32_t task_id) {
  if (!vzm_is_list_task_id(task_id)) return QV_ERR_INVALID_ARGUMENT;
  return vzm_post_waited([task_id] { return dt_start_task(task_id); });
}

int32_t vzm_pause_task(uint32_t task_id) {
  if (!vzm_is_list_task_id(task_id)) return QV_ERR_INVALID_ARGUMENT;
  return vzm_post_waited([task_id] { return dt_stop_task(task_id); });
}

int32_t vzm_destroy_task(uint32_t task_id, int32_t delete_files) {
  if (!vzm_is_list_task_id(task_id)) return QV_ERR_INVALID_ARGUMENT;
  return vzm_post_waited([=] { return dt_destroy_task(task_id, delete_files); });
}

int32_t vzm_get_task_info(uint32_t task_id, vzm_task_info *info) {
  // This branch has to precede the list check, which would refuse these ids. A null info falls
  // through and is refused below.
  if (task_id > DT_PURE_VOD_ID_BASE && info != nullptr)
    return vzm_post_waited([=] { return vod_get_task_info(task_id, info); });
  if (!vzm_is_list_task_id(task_id) || info == nullptr) return QV_ERR_INVALID_ARGUMENT;
  return vzm_post_waited([=] { return dt_get_task_info(task_id, info); });
}

int32_t vzm_get_task_download_info(uint32_t task_id, vzm_task_info *info) {
  // Cleared ahead of every check, so even a refused call leaves a blank record.
  if (info != nullptr) *info = vzm_task_info{};
  if (task_id > DT_PURE_VOD_ID_BASE && info != nullptr)
    return vzm_post_waited([=] { return vod_get_task_info(task_id, info); });
  if (!vzm_is_list_task_id(task_id) || info == nullptr) return QV_ERR_INVALID_ARGUMENT;
  return vzm_post_waited([=] { return dt_get_task_download_info(task_id, info); });
}

int32_t vzm_get_all_task_ids(uint32_t *count, uint32_t *ids) {
  if (count == nullptr) return QV_ERR_INVALID_ARGUMENT;
  return vzm_post_waited([=] { return dt_get_all_task_ids(count, ids); });
}

int32_t vzm_get_task_running_status(uint32_t task_id, vzm_task_running_status *status) {
  if (task_id > DT_PURE_VOD_ID_BASE && status != nullptr) {
    *status = vzm_task_running_status{};
    // Nothing is posted here, so the entry check that vzm_post_waited would make is made by hand.
    int32_t entry = vzm_entry_check();
    if (entry != QV_SUCCESS) return entry;
    return vod_get_task_running_status(task_id, status);
  }
  if (!vzm_is_list_task_id(task_id) || status == nullptr) return QV_ERR_INVALID_ARGUMENT;
  *status = vzm_task_running_status{};
  int32_t entry = vzm_entry_check();
  if (entry != QV_SUCCESS) return entry;
  return dt_get_running_task(task_id, status);
}
