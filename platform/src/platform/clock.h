// Millisecond clocks for the run loop. The monotonic clock reads CLOCK_MONOTONIC; the manual
// clock only moves when told to, so tests (and the headless backend) can step time without
// sleeping. Both are 64-bit and never wrap.
//
// Any thread may read a clock; a manual clock is moved by the thread that drives its run loop.
#pragma once
#include <atomic>
#include <cstdint>

namespace platform {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual uint64_t now_ms() const = 0;
};

class MonotonicClock : public Clock {
 public:
  uint64_t now_ms() const override;
};

class ManualClock : public Clock {
 public:
  explicit ManualClock(uint64_t start_ms = 0) : now_(start_ms) {}
  uint64_t now_ms() const override { return now_.load(std::memory_order_acquire); }
  void advance(uint64_t ms) { now_.fetch_add(ms, std::memory_order_acq_rel); }
  // Moves forward to `ms`; a time in the past is ignored.
  void advance_to(uint64_t ms);

 private:
  std::atomic<uint64_t> now_;
};

}  // namespace platform
