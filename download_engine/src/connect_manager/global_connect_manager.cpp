// The engine-wide connect manager: resource count, pausing and resuming every task's pipes.
#include "connect_manager/global_connect_manager.h"

#include <new>

#include "connect_manager/connect_manager.h"
#include "connect_manager/connect_manager_setting.h"
#include "interface/qv_network.h"
#include "vod_data_manager/vdm_task_num.h"

namespace {
// Holds one engine-wide record that lists the registered connect managers and counts resources
// across them. gcm_init_struct creates it from the tuning values, so those must be filled first.
// Pausing and resuming walk the manager list and destroy or create pipes, with g_is_paused making
// repeated calls harmless. Without the record, registering a manager fails, while counting,
// pausing and resuming do nothing and return 0.
GLOBAL_CONNECT_MANAGER *g_gcm = nullptr;
uint32_t g_is_paused = 0;
}  // namespace

int32_t gcm_init_struct(void) {
  // A second call keeps the existing record, its lists and the pause state.
  if (g_gcm != nullptr) return 0;
  g_gcm = new (std::nothrow) GLOBAL_CONNECT_MANAGER{};
  if (g_gcm == nullptr) return -1;
  g_is_paused = 0;
  list_init(&g_gcm->_connect_manager_list);
  list_init(&g_gcm->_pipe_list);
  list_init(&g_gcm->_candidate_res_list);
  // These limits are copied once; a later change of the settings does not reach this record until
  // it is created again.
  g_gcm->_global_max_pipe_num = cm_global_max_pipe_num();
  g_gcm->_global_test_speed_pipe_num = cm_global_test_speed_pipe_num();
  g_gcm->_global_max_filter_pipe_num = cm_global_max_filter_pipe_num();
  g_gcm->_global_max_connecting_pipe_num = cm_global_max_connecting_pipe_num();
  g_gcm->_is_use_global_strategy = cm_is_use_global_strategy();
  return 0;
}

int32_t gcm_uninit_struct(void) {
  if (g_gcm == nullptr) return 0;
  list_clear(&g_gcm->_pipe_list);
  list_clear(&g_gcm->_candidate_res_list);
  list_clear(&g_gcm->_connect_manager_list);
  delete g_gcm;
  g_gcm = nullptr;
  g_is_paused = 0;
  return 0;
}

GLOBAL_CONNECT_MANAGER *gcm_get_struct(void) {
  return g_gcm;
}

// Call once per manager: a second push would make pausing and resuming visit it twice. The list's
// 0x0FFFFFFF failure is returned as -1.
int32_t gcm_register_connect_manager(CONNECT_MANAGER *manager) {
  if (g_gcm == nullptr) return -1;
  manager->_global_level = 0;
  int32_t ret = list_push(&g_gcm->_connect_manager_list, manager);
  return ret == 0x0FFFFFFF ? -1 : ret;
}

int32_t gcm_unregister_connect_manager(CONNECT_MANAGER *manager) {
  if (g_gcm != nullptr) cm_list_remove(&g_gcm->_connect_manager_list, manager);
  return 0;
}

int32_t gcm_add_res_num(void) {
  if (g_gcm != nullptr) ++g_gcm->_res_num;
  return 0;
}

int32_t gcm_sub_res_num(void) {
  // Stopping at 0 keeps the unsigned count from wrapping to 0xFFFFFFFF, which would make
  // gcm_is_need_more_res refuse further resources.
  if (g_gcm != nullptr && g_gcm->_res_num > 0) --g_gcm->_res_num;
  return 0;
}

uint32_t gcm_get_res_num(void) {
  return g_gcm != nullptr ? g_gcm->_res_num : 0;
}

int32_t gcm_is_need_more_res(void) {
  // The limit is read at each call and is exclusive: with a limit of 10, a count of 9 gives 1 and
  // a count of 10 gives 0.
  return gcm_get_res_num() < cm_max_res_num() ? 1 : 0;
}

int32_t cm_is_global_need_more_res(void) {
  return gcm_is_need_more_res();
}

int32_t pause_global_pipes(void) {
  // Pauses do not nest: two pauses are undone by a single resume.
  if (g_is_paused != 0 || g_gcm == nullptr) return 0;
  LIST *managers = &g_gcm->_connect_manager_list;
  // The next node is read after the call, so the called function must not take its manager off
  // this list.
  for (LIST_NODE *n = LIST_BEGIN(*managers); n != LIST_END(*managers); n = LIST_NEXT(n))
    cm_destroy_all_pipes_except_lan(static_cast<CONNECT_MANAGER *>(n->_data));
  g_is_paused = 1;
  return 0;
}

int32_t resume_global_pipes(void) {
  if (g_is_paused == 0 || g_gcm == nullptr) return 0;
  // Cleared before the loop, so anything that asks is_pause_global_pipes while pipes are being
  // created sees 0. Managers registered during the pause are visited too.
  g_is_paused = 0;
  LIST *managers = &g_gcm->_connect_manager_list;
  for (LIST_NODE *n = LIST_BEGIN(*managers); n != LIST_END(*managers); n = LIST_NEXT(n))
    cm_create_pipes(static_cast<CONNECT_MANAGER *>(n->_data));
  return 0;
}

int32_t is_pause_global_pipes(void) {
  return static_cast<int32_t>(g_is_paused);
}

// Returns 0 also when the pause is skipped; is_pause_global_pipes tells whether it took hold. The
// cast makes a negative network type large, so -1 passes the first test.
int32_t cm_pause_global_pipes(void) {
  // A streaming task on a mobile or Wi-Fi network keeps its pipes while a small job runs.
  if (static_cast<uint32_t>(qv_get_net_type()) >= QV_NET_TYPE_CELLULAR &&
      vdm_get_vod_task_num() != 0)
    return 0;
  return pause_global_pipes();
}

int32_t cm_resume_global_pipes(void) {
  return resume_global_pipes();
}

int32_t cm_do_global_connect_dispatch(void) {
  return gcm_do_connect_dispatch();
}

int32_t gcm_do_connect_dispatch(void) {
  // The global strategy is never switched on; there is nothing to share out.
  return 0;
}

int32_t gcm_is_global_strategy(void) {
  return g_gcm != nullptr ? static_cast<int32_t>(g_gcm->_is_use_global_strategy) : 0;
}

// This and the three functions after it ignore their arguments and report success, so callers need
// not check the strategy first.
int32_t gcm_register_pipe(CONNECT_MANAGER *, void *) {
  return 0;
}
int32_t gcm_unregister_pipe(CONNECT_MANAGER *, void *) {
  return 0;
}
int32_t gcm_register_working_pipe(CONNECT_MANAGER *, void *) {
  return 0;
}
int32_t gcm_register_candidate_res(CONNECT_MANAGER *, void *) {
  return 0;
}
