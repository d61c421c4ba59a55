// Downloading over HTTP: a 512 MiB file (LUMBRA_BENCH_MIB to change it) from nginx on 127.0.0.1
// over one connection, the HTTP pipe handing every piece to a task's data manager, which writes
// the data file, checks it and renames it, beside `curl -o` fetching the same file into the same
// folder, in one run. Counters: wall seconds and CPU seconds (getrusage: the process's own for
// ours, its waited-for children's for curl). Both write through the page cache; the engine's
// file layer also flushes every write to the disk, as its owner requires.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "asyn_frame/asyn_frame.h"
#include "asyn_frame/dns_reactor.h"
#include "asyn_frame/fs_reactor.h"
#include "asyn_frame/socket_reactor.h"
#include "bench_files.h"
#include "common/qv_os.h"
#include "common/range.h"
#include "common/settings.h"
#include "connect_manager/pipe_interface.h"
#include "data_manager/data_manager.h"
#include "data_manager/data_manager_module.h"
#include "http_data_pipe/http_data_pipe.h"
#include "interface/qv_file.h"
#include "nginx_server.h"
#include "pipe_download.h"
#include "socket_proxy/socket_proxy.h"
#include "temp_dir.h"

namespace {

uint64_t bench_size() {
  return benchfiles::bench_size(512);
}

// The served folder and nginx, made once.
struct Server {
  qvtest::TempDir www;
  qvtest::NginxServer nginx;
  bool ok = false;
  Server() {
    benchfiles::write_random_file(www.path() + "/film.flv", bench_size(), 5);
    ok = nginx.start(www.path());
  }
};

Server &server() {
  static Server s;
  return s;
}

using namespace pipebench;

void BM_HttpPipeThroughDataManager(benchmark::State &state) {
  if (!server().ok) {
    state.SkipWithError("nginx did not start");
    return;
  }
  if (start_engine() != 0) {
    state.SkipWithError("the engine did not start");
    return;
  }
  double wall = 0, cpu = 0;
  for (auto _ : state) {
    auto *d = new Download;  // kept to the process's end: a cancelled timer calls back once
    d->dir = make_dir();
    d->url = server().nginx.url("/film.flv");
    double cpu0 = cpu_seconds(RUSAGE_SELF);
    auto t0 = std::chrono::steady_clock::now();
    post_message_from_other_thread(start_on_frame, d);
    d->wait();
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += cpu_seconds(RUSAGE_SELF) - cpu0;
    if (d->result != 0) state.SkipWithError("the download failed");
    post_message_from_other_thread(stop_on_frame, d);
    while (!closed(d)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    post_message_from_other_thread(destroy_on_frame, d);
    struct stat st {};
    if (stat((d->dir + "film.flv").c_str(), &st) != 0 ||
        static_cast<uint64_t>(st.st_size) != bench_size()) {
      state.SkipWithError("the file is not complete");
    }
    qv_delete_dir(d->dir.c_str());
  }
  stop_asyn_frame();
  uninit_range_module();
  settings_uninitialize();
  vz_os_uninit();
  state.counters["wall_s"] = wall / state.iterations();
  state.counters["cpu_s"] = cpu / state.iterations();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bench_size()));
}

void BM_CurlToFolder(benchmark::State &state) {
  if (!server().ok) {
    state.SkipWithError("nginx did not start");
    return;
  }
  double wall = 0, cpu = 0;
  for (auto _ : state) {
    std::string dir = make_dir();
    std::string out = dir + "film.flv";
    std::string url = server().nginx.url("/film.flv");
    double cpu0 = cpu_seconds(RUSAGE_CHILDREN);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      execlp("curl", "curl", "-s", "-o", out.c_str(), url.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += cpu_seconds(RUSAGE_CHILDREN) - cpu0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("curl failed");
    qv_delete_dir(dir.c_str());
  }
  state.counters["wall_s"] = wall / state.iterations();
  state.counters["cpu_s"] = cpu / state.iterations();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bench_size()));
}

BENCHMARK(BM_HttpPipeThroughDataManager)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_CurlToFolder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
