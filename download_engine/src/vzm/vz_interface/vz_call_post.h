// The `vzm_` task, task-data and streaming calls run their handlers on the manager thread and
// wait for the answer; these are the pieces they share.
#pragma once
#include <cstdint>

#include "vzm/download_manager/download_task_data.h"
#include "vzm/vz_task_manager.h"
#include "vzm/wz_asyn_frame.h"

// Posts fn to the manager thread and waits for its answer; the entry check's error when the
// manager is not running.
template <typename F>
int32_t vzm_post_waited(F fn) {
  int32_t entry = vzm_entry_check();
  if (entry != QV_SUCCESS) return entry;
  return wz_post_waited(fn);
}

// A task of the download list (not a pure streaming task).
inline bool vzm_is_list_task_id(uint32_t id) {
  return id != 0 && id <= DT_PURE_VOD_ID_BASE;
}
