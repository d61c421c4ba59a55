// Helpers of the benchmarks that move a download to disk: the size from LUMBRA_BENCH_MIB, a
// temporary folder under the current folder (the repository's disk), a served file of random
// bytes, and the timed loop of the plain pwrite references into a preallocated file.
#pragma once
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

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
