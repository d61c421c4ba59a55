// The table of the manager's modules. Each module's issue adds its entry here, in start order.
#include "vzm/wz_modules.h"

namespace {

const WZ_MODULE *const k_builtin[] = {nullptr};
const size_t k_builtin_count = 0;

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
