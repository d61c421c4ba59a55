// The manager's critical error.
#include "vzm/wz_errcode.h"

#include <atomic>

namespace {
// Holds one error code in an atomic, so that a release store by one thread is seen by another's
// acquire load without a lock.
std::atomic<int32_t> g_critical_error{0};
}

int32_t wz_set_critical_error(int32_t code) {
  g_critical_error.store(code, std::memory_order_release);
  return QV_SUCCESS;
}

int32_t wz_get_critical_error(void) {
  return g_critical_error.load(std::memory_order_acquire);
}

int32_t wz_refusal_code(void) {
  int32_t code = wz_get_critical_error();
  return code == 0 ? -1 : qv_map_ret(code);
}
