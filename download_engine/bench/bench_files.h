// Helpers of the benchmarks that move a download to disk: the size from LUMBRA_BENCH_MIB, a
// temporary folder under the current folder (the repository's disk) and its removal after an
// engine task, a served file of random bytes, and the timed loop of the plain pwrite references
// into a preallocated file.
#pragma once
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "build/engine_api.h"
#include "interface/qv_file.h"

namespace benchfiles {

// LUMBRA_BENCH_MIB MiB in bytes; default_mib when unset or 0.
inline uint64_t bench_size(uint64_t default_mib) {
  const char *mib = getenv("LUMBRA_BENCH_MIB");
  uint64_t n = mib != nullptr ? strtoull(mib, nullptr, 10) : default_mib;
  return (n == 0 ? default_mib : n) << 20;
}

// A fresh folder under the current one; "." when none can be made.
inline std::string make_dir() {
  char tmpl[] = "./qv-bench-XXXXXX";
  char *dir = mkdtemp(tmpl);
  return dir != nullptr ? std::string(dir) : std::string(".");
}

// Removes a folder made by make_dir and flushes the folder holding it, so that the delete's
// journal commit (and, on a disk mounted with discard, the discards of the freed blocks) ends
// here and not inside the next timed run.
inline void delete_dir_settled(const std::string &dir) {
  qv_delete_dir(dir.c_str());
  int fd = open(".", O_RDONLY | O_DIRECTORY);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

// Removes a folder that holds the files of an engine task, named name, that was just stopped and
// deleted. The engine closes a deleted task's files after vz_delete_task has answered (4120): a
// task whose data was complete while streaming then saves its resume file, takes its final name
// and drops the resume file. A folder removed at once may lose the race with that close and keep
// a resume file written after the removal. The files go through vz_remove_tmp_file, which waits
// for the close, and the folder once it is empty (after at most 30 s, with what is left).
inline void delete_task_dir(const std::string &dir, const char *name) {
  vz_remove_tmp_file(dir.c_str(), name);
  for (int waited = 0; waited < 30000; waited += 5) {
    uint32_t count = 0;
    if (qv_get_sub_files(dir.c_str(), nullptr, 0, &count) != 0 || count == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  qv_delete_dir(dir.c_str());
}

// Writes whole MiB of seeded random bytes to path until at least size bytes stand in it.
inline void write_random_file(const std::string &path, uint64_t size, uint64_t seed) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 rng(seed);
  std::string chunk(1 << 20, '\0');
  for (uint64_t done = 0; done < size; done += chunk.size()) {
    for (size_t i = 0; i < chunk.size(); i += 8) {
      uint64_t v = rng();
      memcpy(&chunk[i], &v, 8);
    }
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
}

// Each iteration: a file of size bytes preallocated in a fresh folder (untimed), write(fd) and a
// final fsync timed, then the folder removed and the removal flushed (untimed).
template <typename F>
void time_preallocated_writes(benchmark::State &state, uint64_t size, F write) {
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = make_dir();
    std::string path = dir + "/plain.bin";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || posix_fallocate(fd, 0, static_cast<off_t>(size)) != 0) {
      state.SkipWithError("no preallocated file");
    }
    state.ResumeTiming();
    write(fd);
    fsync(fd);
    state.PauseTiming();
    close(fd);
    delete_dir_settled(dir);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

}  // namespace benchfiles
