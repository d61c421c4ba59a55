// The application's cloud calls: argument checks on the caller's thread, then the handler on the
// manager thread.
#include "vzm/farlo/farlo_interface.h"

#include "common/qv_define.h"
#include "vzm/farlo/farlo_impl.h"
#include "vzm/vz_task_manager.h"
#include "vzm/wz_asyn_frame.h"

// A macro and not a function, because its return must leave the calling vzm_ function when the
// entry check fails. The do/while wrapper makes it one statement, ended by the caller's semicolon.
#define FARLO_ENTRY()                        \
  do {                                       \
    int32_t entry_ = vzm_entry_check();      \
    if (entry_ != QV_SUCCESS) return entry_; \
  } while (0)

int32_t vzm_farlo_set_user_info(uint64_t user_id, const char *newno, const char *name,
                                int32_t vip_level, const char *key) {
  FARLO_ENTRY();
  if (user_id == 0) return QV_ERR_INVALID_ARGUMENT;
  // The lambda copies the pointers, not the strings behind them. That is enough because the call
  // waits for the handler, so the caller's arguments outlive it.
  return wz_post_waited([=] { return fr_set_user_info(user_id, newno, name, vip_level, key); });
}

int32_t vzm_farlo_get_task_list(const vzm_farlo_task_list_param *param, uint32_t *action_id) {
  FARLO_ENTRY();
  if (param == nullptr || action_id == nullptr) return QV_ERR_INVALID_ARGUMENT;
  // The handler writes the id through the caller's own pointer, which stays valid for the same
  // reason: this thread waits here until the handler has answered.
  return wz_post_waited([=] { return fr_get_task_list(param, action_id); });
}

int32_t vzm_farlo_get_bt_task_file_list(const vzm_farlo_bt_file_list_param *param,
                                        uint32_t *action_id) {
  FARLO_ENTRY();
  if (param == nullptr || action_id == nullptr) return QV_ERR_INVALID_ARGUMENT;
  return wz_post_waited([=] { return fr_get_bt_task_file_list(param, action_id); });
}

int32_t vzm_farlo_get_vod_url(const vzm_farlo_vod_url_param *param, uint32_t *action_id) {
  FARLO_ENTRY();
  if (param == nullptr || action_id == nullptr) return QV_ERR_INVALID_ARGUMENT;
  return wz_post_waited([=] { return fr_get_vod_url(param, action_id); });
}

int32_t vzm_farlo_get_screenshot(const vzm_farlo_screenshot_param *param, uint32_t *action_id) {
  FARLO_ENTRY();
  // The null test of the record must stay first, since the later tests read its fields.
  if (param == nullptr || action_id == nullptr || param->_file_count == 0 ||
      param->_gcids == nullptr || param->_folder == nullptr)
    return QV_ERR_INVALID_ARGUMENT;
  return wz_post_waited([=] { return fr_get_screenshot(param, action_id); });
}

int32_t vzm_farlo_cancel(uint32_t action_id) {
  FARLO_ENTRY();
  // Id 0 is refused here, before anything is posted to the manager thread.
  if (action_id == 0) return QV_ERR_INVALID_ARGUMENT;
  return wz_post_waited([=] { return fr_cancel(action_id); });
}
