// The stand-in whose answers never end (endless_server.py) as a child process of a test, and a
// manager clock that the test moves ahead to pass a download's deadline without waiting.
#pragma once
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "script_server.h"

namespace endless {

// Starts the stand-in with its port file in dir; true once it listens.
inline bool start(testscript::ScriptProcess *server, const std::string &dir) {
  return server->start({"python3", VANTOR_ENDLESS_SERVER, dir + "/endless_port"},
                       dir + "/endless_port");
}

// Milliseconds added to the monotonic clock by shifted_ms.
inline std::atomic<uint32_t> g_ms_offset{0};

// The monotonic clock in milliseconds plus g_ms_offset (for qv_set_time_ms_source).
inline uint32_t shifted_ms(void) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint32_t(uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u) +
         g_ms_offset.load();
}

// Moves g_ms_offset past deadline_s seconds in steps of 5 s, each followed by `pass` run for
// 150 ms of real time, so the trickle's bytes arrive between steps and no job sits idle for the
// engine's 10 s: only the deadline can end a download. False when `ended` held while the clock
// was still 15 s short of the deadline (the margin covers the real time since the jobs began).
template <typename Pass, typename Ended>
bool pass_deadline(uint32_t deadline_s, Pass pass, Ended ended) {
  const uint32_t start = g_ms_offset.load();
  auto turn = [&] {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
    while (std::chrono::steady_clock::now() < until) pass();
  };
  while (g_ms_offset.load() - start + 15000u < deadline_s * 1000u) {
    turn();
    if (ended()) return false;
    g_ms_offset += 5000u;
  }
  while (g_ms_offset.load() - start <= deadline_s * 1000u + 5000u) {
    turn();
    g_ms_offset += 5000u;
  }
  return true;
}

}  // namespace endless
