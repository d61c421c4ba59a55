// Downloading 512 MiB (LUMBRA_BENCH_MIB to change it) from pyftpdlib on 127.0.0.1: one FTP
// data pipe on the frame hands every piece to a task's data manager, which writes the data file
// on the file threads (the file layer flushes every write to the disk, as its owner requires),
// checks it and renames it, beside curl fetching the same URL into the same folder. The folder
// is a temporary one under the current folder (the repository's disk); the server's file lies
// there too. Counters: wall and CPU seconds (getrusage: the process's own for ours, the waited
// child's for curl); BM_InTurns runs the two in turns and gives their medians.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "../../testing/src/bench_stats.h"
#include "../../testing/src/ftp_servers.cpp"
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
#include "ftp_data_pipe/ftp_data_pipe.h"
#include "interface/qv_file.h"
#include "socket_proxy/socket_proxy.h"

namespace {

uint64_t bench_size() {
  return benchfiles::bench_size(512);
}

struct Setup {
  std::string dir;
  qvtest::PyFtpServer server;
  bool ok = false;
  Setup() {
    char tmpl[] = "./qv-ftp-bench-XXXXXX";
    dir = mkdtemp(tmpl) != nullptr ? std::string(tmpl) : ".";
    char real[4096];
    if (realpath(dir.c_str(), real) != nullptr) dir = real;
    benchfiles::write_random_file(dir + "/source.bin", bench_size(), 3);
    ok = server.start(dir);
    if (ok) ok = vz_os_init() == 0 && settings_initialize() == 0 && init_range_module() == 0;
    if (ok) {
      set_frame_reactor(FRAME_REACTOR_SOCKET, &g_socket_frame_reactor);
      set_frame_reactor(FRAME_REACTOR_FS, &g_fs_frame_reactor);
      set_frame_reactor(FRAME_REACTOR_DNS, &g_dns_frame_reactor);
      ok = start_asyn_frame(
               [](void *) {
                 int32_t ret = init_socket_proxy_module();
                 if (ret == 0) ret = init_data_manager_module();
                 if (ret == 0) ret = init_ftp_pipe_module();
                 return ret;
               },
               nullptr,
               [](void *) {
                 uninit_ftp_pipe_module();
                 uninit_data_manager_module();
                 return uninit_socket_proxy_module();
               },
               nullptr) == 0;
    }
  }
  ~Setup() {
    server.stop();
    stop_asyn_frame();
    uninit_range_module();
    settings_uninitialize();
    vz_os_uninit();
    qv_delete_dir(dir.c_str());
  }
};

Setup &setup() {
  static Setup s;
  return s;
}

// One download on the frame: the task's data manager, its pipe table, the pipe.
struct Download {
  std::string dir;
  DATA_MANAGER dm{};
  PIPE_INTERFACE iface{};
  FTP_RESOURCE *resource = nullptr;
  FTP_PIPE *pipe = nullptr;
  uint32_t timer = 0;
  int32_t result = 1;
  bool closed = false;
  std::mutex lock;
  std::condition_variable cond;
  bool done = false;

  static Download *&current() {
    static Download *d = nullptr;
    return d;
  }
  void finish(int32_t r) {
    std::lock_guard<std::mutex> guard(lock);
    result = r;
    done = true;
    cond.notify_all();
  }
  bool is_closed() {
    std::lock_guard<std::mutex> guard(lock);
    return closed;
  }
};

void watch(const MSG_INFO *info, int32_t err, int32_t, uint32_t, uint32_t) {
  auto *d = reinterpret_cast<Download *>(info->_user_data);
  if (err == MSG_CANCELLED || d->done) return;
  dm_handle_extra_things(&d->dm);
  int32_t status = dm_get_status_code(&d->dm);
  bool failed = d->pipe != nullptr && d->pipe->_data_pipe._state == PIPE_STATE_FAILED;
  if (status == DM_STATUS_RUNNING && !failed) return;
  cancel_timer(d->timer);
  if (d->pipe != nullptr) ftp_pipe_close(d->pipe);
  d->pipe = nullptr;
  d->finish(status == DM_STATUS_SUCCESS ? 0 : failed ? -1 : status);
}

int32_t start_pipe(void *arg) {
  auto *d = static_cast<Download *>(arg);
  Download::current() = d;
  DM_TASK_OPS ops{};
  ops._notify_file_closing_result = [](void *, int32_t) {
    Download *now = Download::current();
    std::lock_guard<std::mutex> guard(now->lock);
    now->closed = true;
  };
  // The single pipe asks the whole file: once it is done nothing is left to dispatch.
  ops._dispatch_at_pipe = [](void *, PIPE_INFO *, int32_t) {};
  dm_register_task_ops(&ops);
  build_globla_pipe_function_table();
  std::string url = setup().server.url("/source.bin");
  int32_t ret = dm_init_data_manager(&d->dm, d);
  if (ret == 0) ret = dm_set_file_info(&d->dm, "pipe.bin", d->dir.c_str(), url.c_str(), "");
  dm_shub_no_result(&d->dm);
  if (ret == 0) {
    ret = ftp_resource_create(url.data(), static_cast<uint32_t>(url.size()), 1, &d->resource);
  }
  if (ret == 0) ret = ftp_pipe_create(&d->dm, d->resource, &d->pipe);
  if (ret != 0) {
    d->finish(ret);
    return 0;
  }
  pi_init_pipe_interface(&d->iface, PIPE_OWNER_DATA_MANAGER, PIPE_FILE_INDEX_SINGLE, &d->dm,
                         pft_get_common_pipe_function_table());
  dm_set_origin_resource(&d->dm, &d->resource->_base);
  dp_set_pipe_interface(&d->pipe->_data_pipe, &d->iface);
  RANGE all{0, static_cast<uint32_t>((bench_size() + 16383) / 16384)};
  ret = ftp_pipe_change_ranges(d->pipe, &all);
  if (ret == 0) ret = ftp_pipe_open(d->pipe);
  if (ret == 0) ret = start_timer(watch, -1, 20, 0, reinterpret_cast<uintptr_t>(d), &d->timer);
  if (ret != 0) d->finish(ret);
  return 0;
}

int32_t stop_pipe(void *arg) {
  dm_unit_data_manager(&static_cast<Download *>(arg)->dm);
  return 0;
}

double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One download through the pipe into a fresh folder: false when it failed or left an incomplete
// file.
bool ours_once(double *wall, double *cpu) {
  auto *d = new Download;  // kept to the process's end: a cancelled timer calls back once
  d->dir = setup().dir + "/out/";
  qv_mkdir(d->dir.c_str());
  double cpu0 = cpu_seconds(RUSAGE_SELF);
  auto t0 = std::chrono::steady_clock::now();
  post_message_from_other_thread(start_pipe, d);
  {
    std::unique_lock<std::mutex> guard(d->lock);
    d->cond.wait(guard, [&] { return d->done; });
  }
  *wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  *cpu = cpu_seconds(RUSAGE_SELF) - cpu0;
  bool ok = d->result == 0;
  post_message_from_other_thread(stop_pipe, d);
  while (!d->is_closed()) usleep(5000);
  uint64_t size = 0;
  ok = ok &&
       qv_get_file_size_and_modified_time((d->dir + "pipe.bin").c_str(), &size, nullptr) == 0 &&
       size == bench_size();
  qv_delete_dir(d->dir.c_str());
  return ok;
}

// curl into the same folder, its CPU time that of the waited child.
bool curl_once(double *wall, double *cpu) {
  const std::string out = setup().dir + "/curl.bin";
  const std::string url = setup().server.url("/source.bin");
  const bool ok = qv_bench::run_curl(out, url, wall, cpu);
  unlink(out.c_str());
  return ok;
}

void BM_FtpPipeThroughDataManager(benchmark::State &state) {
  if (!setup().ok) {
    state.SkipWithError("pyftpdlib or the frame did not start");
    return;
  }
  qv_bench::run_timed(state, bench_size(), "the download failed or is not complete", ours_once);
}

void BM_Curl(benchmark::State &state) {
  if (!setup().ok) {
    state.SkipWithError("pyftpdlib did not start");
    return;
  }
  qv_bench::run_timed(state, bench_size(), "curl failed", curl_once);
}

// Ours and curl in turns (LUMBRA_BENCH_ROUNDS rounds, 5 by default), the medians of each: a
// single pair of runs on the shared machine mostly measures what the other programs did to the
// disk in that second.
void BM_InTurns(benchmark::State &state) {
  if (!setup().ok) {
    state.SkipWithError("pyftpdlib or the frame did not start");
    return;
  }
  qv_bench::run_in_turns(state, qv_bench::turn_rounds(5), "curl_wall_s", "curl_cpu_s", ours_once,
                         curl_once);
}

BENCHMARK(BM_FtpPipeThroughDataManager)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_Curl)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_InTurns)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
