// A choice between portable code and code for instructions that only some processors have (AES,
// SHA): made from what the processor offers at the first use, and switchable by tests so both
// paths run on one machine.
#pragma once
#include <atomic>
#include <cstdint>

class HardwarePath {
 public:
  explicit constexpr HardwarePath(bool (*processor_has)()) : processor_has_(processor_has) {}

  // Whether to take the processor's instructions.
  bool use() {
    int v = state_.load(std::memory_order_relaxed);
    if (v < 0) {
      v = processor_has_() ? 1 : 0;
      state_.store(v, std::memory_order_relaxed);
    }
    return v == 1;
  }
  // Asks for the instructions (on) or the portable code; the instructions only where the
  // processor has them. Returns 1 when they are taken.
  int32_t set(int32_t on) {
    state_.store(on != 0 && processor_has_() ? 1 : 0, std::memory_order_relaxed);
    return state_.load(std::memory_order_relaxed);
  }

 private:
  bool (*processor_has_)();
  std::atomic<int> state_{-1};  // -1 undecided, 0 portable, 1 the instructions
};
