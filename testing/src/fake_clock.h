// A manual millisecond clock for time-dependent code under test.
#pragma once
#include <atomic>
#include <cstdint>

namespace qvtest {

class FakeClock {
 public:
  explicit FakeClock(uint32_t start_ms = 0) : now_(start_ms) {}
  uint32_t now() const { return now_.load(std::memory_order_acquire); }
  void advance(uint32_t ms) { now_.fetch_add(ms, std::memory_order_acq_rel); }
  void set(uint32_t ms) { now_.store(ms, std::memory_order_release); }

 private:
  std::atomic<uint32_t> now_;
};

}  // namespace qvtest
