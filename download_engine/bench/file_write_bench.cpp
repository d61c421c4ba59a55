// Writing a download to disk: 64 MiB and 1 GiB (LUMBRA_BENCH_MIB to change the larger) arriving
// in shuffled 16 KiB units, through the file record and the file managers in range mode (both
// sizes) and in block mode (64 MiB): buffers from the pool, writes on the file threads, the
// resume file saved as the engine does. Beside them, plain pwrite loops write the same units in
// the same order into a preallocated file: one without flushing, one that flushes every write as
// the base library's file layer does. Counters: ms_per_MiB, vs_fsync_each (our time over the
// flushing loop's of the same size, run just before) and, at the larger size, per_MiB_vs_64
// (our cost per MiB over the 64 MiB row's). The files live in a temporary folder under the
// current folder (the repository's disk; run from a tmpfs folder to leave the disk out) and are
// deleted after each run, the delete flushed before the next run starts. The driver feeds pieces
// as written units give buffers back to the pool, as a pipe waiting for a buffer does, and ticks
// every 10 ms; with a tick at every pass of the frame (LUMBRA_BENCH_TICK_MS=1) the frame thread
// never sleeps, and that spinning thread's share of a loaded machine set the pace of every write.
//
// Rows run one after another see the disk in different states (the writeback and deletes the
// row before left behind), so range_mode_in_turns times the two sizes in range mode in turns in
// one row (LUMBRA_BENCH_ROUNDS rounds, 3 by default) and gives their medians, beside a plain loop
// that makes the same requests of the disk as the file layer (pwrite and its writeback started
// for each unit, fdatasync every 16 MiB): per_MiB_vs_64 of ours and of that loop tell the
// engine's growth from the disk's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../../testing/src/bench_stats.h"
#include "../tests/task_driver.h"
#include "bench_files.h"

namespace {

constexpr uint64_t kSmallMiB = 64;

struct Input {
  std::string source;
  std::vector<RANGE> units;
};

// The source and its shuffled units of one size, made once and kept for the size's rows.
const Input &input(uint64_t size) {
  static std::map<uint64_t, std::unique_ptr<Input>> made;
  auto &slot = made[size];
  if (!slot) {
    made.clear();  // one size at a time: the larger source is 1 GiB
    auto fresh = std::make_unique<Input>();
    fresh->source = dmdrive::make_source(size, 7);
    fresh->units = dmdrive::make_pieces(size, 11, 1);
    auto &again = made[size];
    again = std::move(fresh);
    return *again;
  }
  return *slot;
}

// Seconds per MiB of the last flushing reference and of the 64 MiB range-mode row.
std::map<uint64_t, double> g_fsync_each_s;
double g_small_range_s_per_mib = 0;

void report(benchmark::State &state, uint64_t size, double seconds, bool range_mode) {
  const double mib = static_cast<double>(size >> 20);
  state.counters["ms_per_MiB"] = seconds * 1000 / mib;
  if (g_fsync_each_s.count(size) != 0) {
    state.counters["vs_fsync_each"] = seconds / g_fsync_each_s[size];
  }
  if (range_mode && (size >> 20) == kSmallMiB) g_small_range_s_per_mib = seconds / mib;
  if (range_mode && (size >> 20) != kSmallMiB && g_small_range_s_per_mib > 0) {
    state.counters["per_MiB_vs_64"] = seconds / mib / g_small_range_s_per_mib;
  }
}

// The driver's tick: 10 ms, with pieces fed as buffers come back (LUMBRA_BENCH_TICK_MS=1 runs a
// tick at every pass of the frame instead, as the crash tests' children do).
const uint32_t g_tick_ms = [] {
  const char *ms = getenv("LUMBRA_BENCH_TICK_MS");
  return ms != nullptr && atoi(ms) > 0 ? static_cast<uint32_t>(atoi(ms)) : 10u;
}();

// One run of in's units in the write mode into a fresh folder: its seconds, or a negative value
// when the download failed.
double engine_once(const Input &in, uint32_t mode) {
  std::string dir = benchfiles::make_dir();
  dmdrive::Task task;
  task.dir = dir + "/";
  task.name = "bench.bin";
  task.source = &in.source;
  task.mode = mode;
  task.pieces = in.units;
  task.tick_ms = g_tick_ms;
  auto t0 = std::chrono::steady_clock::now();
  int32_t result = dmdrive::run_task(&task);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  benchfiles::delete_dir_settled(dir);
  return result == 0 ? seconds : -1;
}

void engine(benchmark::State &state, uint32_t mode, uint64_t size) {
  const Input &in = input(size);
  double total = 0;
  for (auto _ : state) {
    const double seconds = engine_once(in, mode);
    if (seconds < 0) {
      state.SkipWithError("the download failed");
      return;
    }
    total += seconds;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  report(state, size, total / state.iterations(), mode == FM_WRITE_MODE_RANGE);
}

void plain_pwrite(benchmark::State &state, bool flush_each, uint64_t size) {
  const Input &in = input(size);
  double total = 0;
  benchfiles::time_preallocated_writes(state, size, [&](int fd) {
    auto t0 = std::chrono::steady_clock::now();
    for (const RANGE &u : in.units) {
      uint64_t at = static_cast<uint64_t>(u.index) * dmdrive::kUnit;
      size_t n = std::min<uint64_t>(dmdrive::kUnit, in.source.size() - at);
      if (pwrite(fd, in.source.data() + at, n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) {
        state.SkipWithError("pwrite failed");
        break;
      }
      if (flush_each) fsync(fd);
    }
    fsync(fd);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  });
  double seconds = total / state.iterations();
  if (flush_each) g_fsync_each_s[size] = seconds;
  state.counters["ms_per_MiB"] = seconds * 1000 / static_cast<double>(size >> 20);
}

// The disk requests of the file layer without the engine: each unit written with its writeback
// started, and the file flushed every FM_FLUSH_BATCH_BYTES and at the end, into a preallocated
// file in a fresh folder. Its seconds, or a negative value when a call failed.
double batched_flush_once(const Input &in) {
  std::string dir = benchfiles::make_dir();
  std::string path = dir + "/plain.bin";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  bool ok = fd >= 0 && posix_fallocate(fd, 0, static_cast<off_t>(in.source.size())) == 0;
  auto t0 = std::chrono::steady_clock::now();
  uint64_t unflushed = 0;
  for (size_t i = 0; ok && i < in.units.size(); ++i) {
    uint64_t at = static_cast<uint64_t>(in.units[i].index) * dmdrive::kUnit;
    size_t n = std::min<uint64_t>(dmdrive::kUnit, in.source.size() - at);
    ok = pwrite(fd, in.source.data() + at, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
    sync_file_range(fd, static_cast<off_t>(at), static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE);
    unflushed += n;
    if (ok && unflushed >= FM_FLUSH_BATCH_BYTES) {
      ok = fdatasync(fd) == 0;
      unflushed = 0;
    }
  }
  ok = ok && fdatasync(fd) == 0;
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (fd >= 0) close(fd);
  benchfiles::delete_dir_settled(dir);
  return ok ? seconds : -1;
}

// Range mode at 64 MiB and at the larger size in turns, with the plain batched-flush loop at both
// sizes: the medians' ms_per_MiB and each one's per_MiB_vs_64, and growth_over_plain (ours over
// the plain loop's). Every other round runs the four in the reverse order, so that no run always
// follows the same one.
void range_mode_in_turns(benchmark::State &state, uint64_t size) {
  Input small, large;
  small.source = dmdrive::make_source(kSmallMiB << 20, 7);
  small.units = dmdrive::make_pieces(kSmallMiB << 20, 11, 1);
  large.source = dmdrive::make_source(size, 7);
  large.units = dmdrive::make_pieces(size, 11, 1);
  const double small_mib = static_cast<double>(kSmallMiB),
               large_mib = static_cast<double>(size >> 20);
  std::vector<double> ours_small, ours_large, ref_small, ref_large;
  for (auto _ : state) {
    for (int i = 0; i < qv_bench::turn_rounds(3); ++i) {
      double times[4];  // ours 64 MiB, ours large, plain 64 MiB, plain large
      const int order[2][4] = {{0, 1, 2, 3}, {3, 2, 1, 0}};
      for (int k : order[i % 2]) {
        const Input &in = k == 0 || k == 2 ? small : large;
        times[k] = k < 2 ? engine_once(in, FM_WRITE_MODE_RANGE) : batched_flush_once(in);
      }
      if (*std::min_element(std::begin(times), std::end(times)) < 0) {
        state.SkipWithError("a run failed");
        return;
      }
      ours_small.push_back(times[0] * 1000 / small_mib);
      ours_large.push_back(times[1] * 1000 / large_mib);
      ref_small.push_back(times[2] * 1000 / small_mib);
      ref_large.push_back(times[3] * 1000 / large_mib);
    }
  }
  const double o64 = qv_bench::median(ours_small), o = qv_bench::median(ours_large);
  const double r64 = qv_bench::median(ref_small), r = qv_bench::median(ref_large);
  state.counters["ours_64_ms_per_MiB"] = o64;
  state.counters["ours_ms_per_MiB"] = o;
  state.counters["per_MiB_vs_64"] = o / o64;
  state.counters["plain_64_ms_per_MiB"] = r64;
  state.counters["plain_ms_per_MiB"] = r;
  state.counters["plain_per_MiB_vs_64"] = r / r64;
  state.counters["growth_over_plain"] = (o / o64) / (r / r64);
}

void add_rows(uint64_t mib, bool block_mode) {
  const uint64_t size = mib << 20;
  const std::string tag = "/" + std::to_string(mib) + "MiB";
  auto common = [](benchmark::internal::Benchmark *b) {
    b->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
  };
  common(benchmark::RegisterBenchmark(("reference/pwrite_preallocated" + tag).c_str(), plain_pwrite,
                                      false, size));
  common(benchmark::RegisterBenchmark(("reference/pwrite_fsync_each" + tag).c_str(), plain_pwrite,
                                      true, size));
  common(benchmark::RegisterBenchmark(("file_managers/range_mode" + tag).c_str(), engine,
                                      FM_WRITE_MODE_RANGE, size));
  if (block_mode) {
    common(benchmark::RegisterBenchmark(("file_managers/block_mode" + tag).c_str(), engine,
                                        FM_WRITE_MODE_BLOCK, size));
  }
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (dmdrive::start_engine() != 0) return 1;
  add_rows(kSmallMiB, true);
  add_rows(benchfiles::bench_size(1024) >> 20, false);
  const uint64_t large = benchfiles::bench_size(1024);
  benchmark::RegisterBenchmark(
      ("file_managers/range_mode_in_turns/64MiB_and_" + std::to_string(large >> 20) + "MiB")
          .c_str(),
      range_mode_in_turns, large)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  dmdrive::stop_engine();
  benchmark::Shutdown();
  return 0;
}
