// The table of the manager's modules. Each module's issue adds its entry here, in start order.
#include "vzm/wz_modules.h"

#include "vzm/mini_task_interface.h"
#include "vzm/wz_torrent_parser/wz_torrent_parser.h"

namespace {

const WZ_MODULE k_torrent_parser = {"torrent parser", wz_init_tp_module, wz_uninit_tp_module,
                                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr};

// Sub-modules first (small HTTP jobs), then the other modules (torrent parser).
const WZ_MODULE *const k_builtin[] = {mini_task_module(), &k_torrent_parser};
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
