// Writing a download to disk: 1 GiB (LUMBRA_BENCH_MIB to change it) arriving in shuffled 16 KiB
// units, through the file record and the file managers in range mode and in block mode (buffers
// from the pool, writes on the file threads, the resume file saved after every write as the
// engine does), beside plain pwrite loops writing the same units in the same order into a
// preallocated file: one without flushing, one that flushes every write as the base library's
// file layer does. The files live in a temporary folder under the current folder (the
// repository's disk) and are deleted after each run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "../tests/task_driver.h"
#include "bench_files.h"

namespace {

uint64_t bench_size() {
  return benchfiles::bench_size(1024);
}

const std::string &source() {
  static const std::string s = dmdrive::make_source(bench_size(), 7);
  return s;
}

const std::vector<RANGE> &units() {
  static const std::vector<RANGE> u = dmdrive::make_pieces(bench_size(), 11, 1);
  return u;
}

void engine(benchmark::State &state, uint32_t mode) {
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = benchfiles::make_dir();
    dmdrive::Task task;
    task.dir = dir + "/";
    task.name = "bench.bin";
    task.source = &source();
    task.mode = mode;
    task.pieces = units();
    state.ResumeTiming();
    int32_t result = dmdrive::run_task(&task);
    state.PauseTiming();
    if (result != 0) state.SkipWithError("the download failed");
    qv_delete_dir(dir.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bench_size()));
}

void plain_pwrite(benchmark::State &state, bool flush_each) {
  benchfiles::time_preallocated_writes(state, bench_size(), [&](int fd) {
    const std::string &s = source();
    for (const RANGE &u : units()) {
      uint64_t at = static_cast<uint64_t>(u.index) * dmdrive::kUnit;
      size_t n = std::min<uint64_t>(dmdrive::kUnit, s.size() - at);
      if (pwrite(fd, s.data() + at, n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) {
        state.SkipWithError("pwrite failed");
        break;
      }
      if (flush_each) fsync(fd);
    }
  });
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (dmdrive::start_engine() != 0) return 1;
  source();
  units();
  benchmark::RegisterBenchmark("file_managers/range_mode", engine, FM_WRITE_MODE_RANGE)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("file_managers/block_mode", engine, FM_WRITE_MODE_BLOCK)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("reference/pwrite_preallocated", plain_pwrite, false)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("reference/pwrite_fsync_each", plain_pwrite, true)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  dmdrive::stop_engine();
  benchmark::Shutdown();
  return 0;
}
