// Extracting a 200 MiB archive of 50 deflated files with os_unzip (minizip, 4 KiB blocks, every
// name and size checked) beside the unzip command line ("unzip -o -q"), in one run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "shell/system_call.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 50;
constexpr int kFileSize = 4 * 1024 * 1024;

const std::string &folder() {
  // Never destroyed: the exit handler that removes the folder reads it after static destructors.
  static const std::string &dir = *new std::string([] {
    std::string d = "/tmp/vantor_zip_bench_" + std::to_string(getpid());
    fs::create_directories(d);
    std::string cmd = std::string("python3 ") + VANTOR_ZIP_FIXTURE + " bench " + d + "/films.zip " +
                      std::to_string(kFiles) + " " + std::to_string(kFileSize);
    if (std::system(cmd.c_str()) != 0) std::abort();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(folder(), ec);
    });
    return d;
  }());
  return dir;
}

void fresh(const std::string &target) {
  std::error_code ec;
  fs::remove_all(target, ec);
  fs::create_directories(target);
}

void BM_OsUnzip(benchmark::State &state) {
  const std::string archive = folder() + "/films.zip";
  const std::string target = folder() + "/ours";
  for (auto _ : state) {
    state.PauseTiming();
    fresh(target);
    state.ResumeTiming();
    if (os_unzip(archive.c_str(), target.c_str(), nullptr) != 0) state.SkipWithError("os_unzip");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kFiles * kFileSize);
}
BENCHMARK(BM_OsUnzip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_UnzipCommand(benchmark::State &state) {
  const std::string archive = folder() + "/films.zip";
  const std::string target = folder() + "/theirs";
  const std::string cmd = "unzip -o -q " + archive + " -d " + target;
  for (auto _ : state) {
    state.PauseTiming();
    fresh(target);
    state.ResumeTiming();
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("unzip");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kFiles * kFileSize);
}
BENCHMARK(BM_UnzipCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
