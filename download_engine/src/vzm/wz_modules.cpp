// The table of the manager's modules. Each module's issue adds its entry here, in start order.
#include "vzm/wz_modules.h"

#include "vzm/download_manager/download_task_data.h"
#include "vzm/farlo/farlo_impl.h"
#include "vzm/member/member_interface.h"
#include "vzm/mini_task_interface.h"
#include "vzm/stroval/stroval_impl.h"
#include "vzm/vod_task/vod_list_task.h"
#include "vzm/vod_task/vod_task.h"
#include "vzm/wz_torrent_parser/wz_torrent_parser.h"

namespace {

const WZ_MODULE k_task_list = {"task list",
                               init_download_manager_module,
                               uninit_download_manager_module,
                               dt_clear,
                               dt_load_tasks,
                               dt_scheduler,
                               nullptr,
                               dt_clear_running_tasks_before_restart_vz,
                               dt_restart_tasks,
                               dt_stop_all_waiting_tasks,
                               dt_set_max_running_task};

// Streaming tasks: pure streaming tasks live in memory; files that reads of finished list tasks
// opened are closed at the clear call.
const WZ_MODULE k_vod_tasks = {"streaming tasks", init_vod_module, uninit_vod_module,
                               dt_vod_close_files, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr};

const WZ_MODULE k_torrent_parser = {"torrent parser", wz_init_tp_module, wz_uninit_tp_module,
                                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr};

// Sub-modules first (task list, streaming tasks, small HTTP jobs), then the other modules
// (torrent parser, member client, portable-storage client, cloud client).
const WZ_MODULE *const k_builtin[] = {&k_task_list, &k_vod_tasks, mini_task_module(),
                                      &k_torrent_parser, member_module(),
                                      // The portable-storage client.
                                      stroval_module(),
                                      // The cloud client (last: stopped first).
                                      farlo_module()};
const size_t k_builtin_count = sizeof(k_builtin) / sizeof(k_builtin[0]);

const WZ_MODULE *const *g_modules = k_builtin;
size_t g_count = k_builtin_count;

}  // namespace

const WZ_MODULE *const *wz_modules(size_t *count) {
  *count = g_count;
  return g_modules;
}

void wz_set_modules(const WZ_MODULE *const *modules, size_t count) {
  g_modules = modules != nullptr ? modules : k_builtin;
  g_count = modules != nullptr ? count : k_builtin_count;
}
