/*
 * Reads the system's monotonic time in whole milliseconds and moves the manual clock forward
 * without a lock.
 */
#include "platform/clock.h"

#include <time.h>

namespace platform {

uint64_t MonotonicClock::now_ms() const {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void ManualClock::advance_to(uint64_t ms) {
  uint64_t cur = now_.load(std::memory_order_acquire);
  // A failed exchange reloads cur, so the loop also ends once the clock has reached ms by another
  // thread's hand.
  while (ms > cur && !now_.compare_exchange_weak(cur, ms, std::memory_order_acq_rel)) {
  }
}

}  // namespace platform
