// Downloading over HTTP: a 512 MiB file (LUMBRA_BENCH_MIB to change it) from nginx on 127.0.0.1
// over one connection, the HTTP pipe handing every piece to a task's data manager, which writes
// the data file, checks it and renames it, beside `curl -o` fetching the same file into the same
// folder, in one run. Counters: wall seconds and CPU seconds (getrusage: the process's own for
// ours, its waited-for children's for curl). Both write through the page cache; the engine's
// file layer also flushes every write to the disk, as its owner requires. BM_InTurns runs the two
// in turns and gives their medians.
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
#include <vector>

#include "asyn_frame/asyn_frame.h"
#include "asyn_frame/dns_reactor.h"
#include "asyn_frame/fs_reactor.h"
#include "asyn_frame/socket_reactor.h"
#include "bench_files.h"
#include "bench_stats.h"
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

// One download through the pipe into a fresh folder, on the started engine: false when it failed
// or left an incomplete file.
bool ours_once(double *wall, double *cpu) {
  auto *d = new Download;  // kept to the process's end: a cancelled timer calls back once
  d->dir = make_dir();
  d->url = server().nginx.url("/film.flv");
  double cpu0 = cpu_seconds(RUSAGE_SELF);
  auto t0 = std::chrono::steady_clock::now();
  post_message_from_other_thread(start_on_frame, d);
  d->wait();
  *wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  *cpu = cpu_seconds(RUSAGE_SELF) - cpu0;
  bool ok = d->result == 0;
  post_message_from_other_thread(stop_on_frame, d);
  while (!closed(d)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  post_message_from_other_thread(destroy_on_frame, d);
  struct stat st {};
  ok = ok && stat((d->dir + "film.flv").c_str(), &st) == 0 &&
       static_cast<uint64_t>(st.st_size) == bench_size();
  qv_delete_dir(d->dir.c_str());
  return ok;
}

// `curl -o` into a fresh folder, its CPU time that of the waited child.
bool curl_once(double *wall, double *cpu) {
  std::string dir = make_dir();
  std::string out = dir + "film.flv";
  std::string url = server().nginx.url("/film.flv");
  const bool ok = qv_bench::run_curl(out, url, wall, cpu);
  qv_delete_dir(dir.c_str());
  return ok;
}

void stop_engine() {
  stop_asyn_frame();
  uninit_range_module();
  settings_uninitialize();
  vz_os_uninit();
}

// nginx serving and the engine started; otherwise the row is skipped with the reason.
bool start_with_server(benchmark::State &state) {
  if (!server().ok) {
    state.SkipWithError("nginx did not start");
    return false;
  }
  if (start_engine() != 0) {
    state.SkipWithError("the engine did not start");
    return false;
  }
  return true;
}

void BM_HttpPipeThroughDataManager(benchmark::State &state) {
  if (!start_with_server(state)) return;
  qv_bench::run_timed(state, bench_size(), "the download failed or is not complete", ours_once);
  stop_engine();
}

void BM_CurlToFolder(benchmark::State &state) {
  if (!server().ok) {
    state.SkipWithError("nginx did not start");
    return;
  }
  qv_bench::run_timed(state, bench_size(), "curl failed", curl_once);
}

// Ours and curl in turns (LUMBRA_BENCH_ROUNDS rounds, 5 by default), the medians of each: on the
// shared machine a single pair of runs mostly measures what the other programs did to the disk and
// the page cache in that second, and whichever program writes first after the served file was made
// gets the memory that file's writing left behind.
void BM_InTurns(benchmark::State &state) {
  if (!start_with_server(state)) return;
  qv_bench::run_in_turns(state, qv_bench::turn_rounds(5), "curl_wall_s", "curl_cpu_s", ours_once,
                         curl_once);
  stop_engine();
}

BENCHMARK(BM_HttpPipeThroughDataManager)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_CurlToFolder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_InTurns)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
