// What a flushed write costs on this disk, by the size of the piece that each flush closes: a
// download of 256 MiB (LUMBRA_FLUSH_BENCH_MIB to change it) written in order into a preallocated
// file, in 128 KiB writes grouped into pieces of 1, 4 or 16 MiB, each piece ended by fsync,
// by fdatasync, or by fdatasync after every write of the piece started its writeback at once
// (sync_file_range). Beside them the same writes without any flush but the last one (the
// reference), and the preallocation itself: the file grown in 1 MiB steps with a flush per step,
// and the same steps with one flush at the end. Counter vs_unflushed: the row's time over the
// unflushed row's of the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench_files.h"

namespace {

constexpr uint64_t kWrite = 128 << 10;
double g_unflushed_s = 0;

enum class Flush { kNone, kFsync, kFdatasync, kStartedFdatasync };

uint64_t total_size() {
  const char *mib = getenv("LUMBRA_FLUSH_BENCH_MIB");
  uint64_t n = mib != nullptr ? strtoull(mib, nullptr, 10) : 0;
  return (n == 0 ? 256 : n) << 20;
}

const std::string &payload() {
  static std::string data = [] {
    std::string d(kWrite, '\0');
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<char>(i * 131 + 7);
    return d;
  }();
  return data;
}

void flushed_writes(benchmark::State &state, Flush flush, uint64_t piece) {
  const uint64_t size = total_size();
  const std::string &data = payload();
  double total = 0;
  benchfiles::time_preallocated_writes(state, size, [&](int fd) {
    auto t0 = std::chrono::steady_clock::now();
    for (uint64_t at = 0; at < size; at += kWrite) {
      if (pwrite(fd, data.data(), kWrite, static_cast<off_t>(at)) != static_cast<ssize_t>(kWrite)) {
        state.SkipWithError("pwrite failed");
        return;
      }
      if (flush == Flush::kStartedFdatasync) {
        sync_file_range(fd, static_cast<off_t>(at), kWrite, SYNC_FILE_RANGE_WRITE);
      }
      if ((at + kWrite) % piece != 0) continue;
      if (flush == Flush::kFsync) fsync(fd);
      if (flush == Flush::kFdatasync || flush == Flush::kStartedFdatasync) fdatasync(fd);
    }
    fdatasync(fd);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  });
  double seconds = total / state.iterations();
  if (flush == Flush::kNone) g_unflushed_s = seconds;
  state.counters["ms_per_MiB"] = seconds * 1000 / static_cast<double>(size >> 20);
  if (flush != Flush::kNone && g_unflushed_s > 0) {
    state.counters["vs_unflushed"] = seconds / g_unflushed_s;
  }
}

// The data file's preallocation: fallocate in 1 MiB steps, flushing each step or only the last.
void grow(benchmark::State &state, bool flush_each) {
  const uint64_t size = total_size();
  constexpr uint64_t kStep = 1 << 20;
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = benchfiles::make_dir();
    int fd = open((dir + "/grown.bin").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    for (uint64_t at = 0; fd >= 0 && at < size; at += kStep) {
      if (fallocate(fd, 0, static_cast<off_t>(at), kStep) != 0) {
        state.SkipWithError("fallocate failed");
        break;
      }
      if (flush_each) fsync(fd);
    }
    if (fd >= 0) fsync(fd);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.PauseTiming();
    if (fd >= 0) close(fd);
    qv_delete_dir(dir.c_str());
    state.ResumeTiming();
  }
  state.counters["ms_per_MiB"] = total / state.iterations() * 1000 / (size >> 20);
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  auto row = [](const std::string &name, auto fn, auto... args) {
    benchmark::RegisterBenchmark(name.c_str(), fn, args...)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  };
  row(std::string("reference/unflushed"), flushed_writes, Flush::kNone, total_size());
  for (uint64_t mib : {1, 4, 16}) {
    std::string tag = "/";
    tag += std::to_string(mib);
    tag += "MiB";
    row("flush/fsync" + tag, flushed_writes, Flush::kFsync, mib << 20);
    row("flush/fdatasync" + tag, flushed_writes, Flush::kFdatasync, mib << 20);
    row("flush/started_fdatasync" + tag, flushed_writes, Flush::kStartedFdatasync, mib << 20);
  }
  row("grow/fsync_each_MiB", grow, true);
  row("grow/fsync_once", grow, false);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
