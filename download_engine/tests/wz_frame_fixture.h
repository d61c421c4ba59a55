// The manager thread on an injected clock, for tests of the frame and of the modules on it.
// run_on_manager runs a lambda on the manager thread through the waited post; settle() runs
// everything due at the clock's current time before the test looks.
#pragma once
#include <gtest/gtest.h>

#include <functional>

#include "common/qv_os.h"
#include "fake_clock.h"
#include "interface/qv_time.h"
#include "vzm/wz_asyn_frame.h"
#include "vzm/wz_errcode.h"

namespace wztest {

inline qvtest::FakeClock &clock() {
  static qvtest::FakeClock clock(1000000);
  return clock;
}

inline uint32_t read_clock() {
  return clock().now();
}

struct Probe : WZ_CALL_HEAD {
  std::function<int32_t()> fn;
};

inline int32_t run_probe(void *arg) {
  Probe *probe = static_cast<Probe *>(static_cast<WZ_CALL_HEAD *>(arg));
  int32_t result = probe->fn();
  wz_finish_call(probe, result);
  return QV_SUCCESS;
}

// Runs fn on the manager thread and returns its result (or the post's failure).
inline int32_t run_on_manager(std::function<int32_t()> fn) {
  Probe probe{};
  probe.fn = std::move(fn);
  return wz_post_function(run_probe, &probe);
}

inline void settle() {
  ASSERT_EQ(run_on_manager([] { return wz_run_due_timers(); }), 0);
}

// Installs the manual clock (starting at a multiple of 10 ms) for one test.
class ClockGuard {
 public:
  ClockGuard() {
    clock().set(1000000);
    qv_set_time_ms_source(read_clock);
  }
  ~ClockGuard() { qv_set_time_ms_source(nullptr); }
};

}  // namespace wztest
