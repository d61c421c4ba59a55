// The process-wide critical error.
#include "common/errcode.h"

#include <atomic>

namespace {

std::atomic<int32_t> g_critical_error{0};

}  // namespace

int32_t set_critical_error(int32_t code) {
  // Release here pairs with acquire in get_critical_error: a thread that sees the code also sees
  // what was written before it.
  g_critical_error.store(code, std::memory_order_release);
  return QV_SUCCESS;
}

int32_t get_critical_error(void) {
  return g_critical_error.load(std::memory_order_acquire);
}
