// Millisecond and second clocks behind test seams.
#include <time.h>

#include <atomic>
#include <cerrno>

#include "interface/qv_time.h"

namespace {

uint32_t monotonic_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The sum is made in 64 bits and then cut to 32, so the result wraps to 0 after 2^32 ms, about
  // 49.7 days. Differences of two readings stay right in unsigned arithmetic.
  uint64_t ms =
      static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

// A null source means the system clock; both pointers start that way.
std::atomic<uint32_t (*)(void)> g_ms_source{nullptr};
std::atomic<uint32_t (*)(void)> g_s_source{nullptr};

}  // namespace

int32_t qv_time_ms(uint32_t *now_ms) {
  if (now_ms == nullptr) return QV_ERR_INVALID_ARGUMENT;
  uint32_t (*source)(void) = g_ms_source.load(std::memory_order_acquire);
  *now_ms = source != nullptr ? source() : monotonic_ms();
  return QV_SUCCESS;
}

int32_t qv_time(uint32_t *now_s) {
  if (now_s == nullptr) return QV_ERR_INVALID_ARGUMENT;
  uint32_t (*source)(void) = g_s_source.load(std::memory_order_acquire);
  if (source != nullptr) {
    *now_s = source();
    return QV_SUCCESS;
  }
  time_t t = time(nullptr);
  // On failure *now_s is left unchanged, and the -1 covers an errno of 0.
  if (t == static_cast<time_t>(-1)) return errno != 0 ? errno : -1;
  *now_s = static_cast<uint32_t>(t);
  return QV_SUCCESS;
}

// Null brings the monotonic clock back; the next qv_time_ms call sees the change.
void qv_set_time_ms_source(uint32_t (*now_ms)(void)) {
  g_ms_source.store(now_ms, std::memory_order_release);
}

void qv_set_time_source(uint32_t (*now_s)(void)) {
  g_s_source.store(now_s, std::memory_order_release);
}

int32_t test_cpu_frq(void) {
  return QV_SUCCESS;
}

int32_t time_str_to_int(const char *, uint32_t *) {
  return 0;
}
