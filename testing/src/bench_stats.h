// Figures of the benchmarks that run ours and a reference in turns: the median of the rounds,
// and the counters of a row timed that way. Header only: its users link Google Benchmark.
#pragma once
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace qv_bench {

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// ours_wall_s, ref_wall_key, wall_ratio, ours_cpu_s, ref_cpu_key and cpu_ratio: the medians of
// the rounds and ours over the reference's.
inline void set_turn_counters(benchmark::State &state, const char *ref_wall_key,
                              const char *ref_cpu_key, const std::vector<double> &our_wall,
                              const std::vector<double> &ref_wall,
                              const std::vector<double> &our_cpu,
                              const std::vector<double> &ref_cpu) {
  state.counters["ours_wall_s"] = median(our_wall);
  state.counters[ref_wall_key] = median(ref_wall);
  state.counters["wall_ratio"] = median(our_wall) / median(ref_wall);
  state.counters["ours_cpu_s"] = median(our_cpu);
  state.counters[ref_cpu_key] = median(ref_cpu);
  state.counters["cpu_ratio"] = median(our_cpu) / median(ref_cpu);
}

// The user and system CPU seconds of who (RUSAGE_SELF, RUSAGE_CHILDREN ...).
inline double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// `curl -s -o out url`: its wall time and the CPU time of the waited child; false when curl
// failed.
inline bool run_curl(const std::string &out, const std::string &url, double *wall, double *cpu) {
  const double cpu0 = cpu_seconds(RUSAGE_CHILDREN);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execlp("curl", "curl", "-s", "-o", out.c_str(), url.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  *wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  *cpu = cpu_seconds(RUSAGE_CHILDREN) - cpu0;
  return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs once for each iteration and sets the means of its wall and CPU seconds (wall_s, cpu_s)
// and the bytes processed; a run that fails ends the row with error.
template <typename Once>
void run_timed(benchmark::State &state, uint64_t bytes, const char *error, Once once) {
  double wall = 0, cpu = 0;
  for (auto _ : state) {
    double w = 0, c = 0;
    if (!once(&w, &c)) state.SkipWithError(error);
    wall += w;
    cpu += c;
  }
  state.counters["wall_s"] = wall / state.iterations();
  state.counters["cpu_s"] = cpu / state.iterations();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// The rounds of a row timed in turns: LUMBRA_BENCH_ROUNDS, else fallback.
inline int turn_rounds(int fallback) {
  const char *env = std::getenv("LUMBRA_BENCH_ROUNDS");
  return env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : fallback;
}

// Runs ours, then the reference, rounds times and sets the turn counters. Each run gives its wall
// and CPU seconds, and false when it failed: the row then ends with that error.
template <typename Ours, typename Ref>
void run_in_turns(benchmark::State &state, int rounds, const char *ref_wall_key,
                  const char *ref_cpu_key, Ours ours, Ref ref) {
  std::vector<double> our_wall, our_cpu, ref_wall, ref_cpu;
  for (auto _ : state) {
    for (int i = 0; i < rounds; ++i) {
      double w = 0, c = 0;
      bool ok = ours(&w, &c);
      our_wall.push_back(w);
      our_cpu.push_back(c);
      ok = ref(&w, &c) && ok;
      ref_wall.push_back(w);
      ref_cpu.push_back(c);
      if (!ok) {
        state.SkipWithError("a download failed");
        return;
      }
    }
  }
  set_turn_counters(state, ref_wall_key, ref_cpu_key, our_wall, ref_wall, our_cpu, ref_cpu);
}

}  // namespace qv_bench
