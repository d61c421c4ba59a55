// Downloading one file at once from four sources: a 100 MiB file (LUMBRA_BENCH_MIB to change it)
// served by three nginx servers on 127.0.0.1 that send each connection at 1, 2 and 4 MiB/s
// (limit_rate) and by pyftpdlib, fetched by the engine's dispatcher, connect manager and data
// manager over its HTTP and FTP pipes (at most five pipes a server), beside aria2c given the same
// four URLs and five connections a server (twenty in all), into the same kind of folder, in one
// run. Counters: wall and CPU seconds from the start to the complete file (aria2c's CPU as a
// waited child). Neither checks blocks: no hub gives the engine block ids here, and aria2c has no
// checksum for the file. received_over_size is what the engine received over the file's size
// (units that came twice; what a server sent into a connection that was then cut is not in it).
// The in-turns row runs the two one after the other for several rounds (LUMBRA_BENCH_ROUNDS,
// default 7) and gives the medians of each side and their ratios.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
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
#include "ftp_servers.h"
#include "interface/qv_file.h"
#include "interface/qv_network.h"
#include "multi_source_download.h"
#include "nginx_server.h"
#include "temp_dir.h"

namespace {

uint64_t bench_size() {
  return benchfiles::bench_size(100);
}

// The served folder, three nginx servers at 1:2:4 per connection and pyftpdlib, made once.
struct Servers {
  qvtest::TempDir www;
  qvtest::NginxServer nginx[3];
  qvtest::PyFtpServer ftp;
  std::vector<std::string> urls;
  bool ok = true;
  Servers() {
    benchfiles::write_random_file(www.path() + "/film.bin", bench_size(), 28);
    const char *rates[3] = {"1m", "2m", "4m"};
    for (int i = 0; i < 3; ++i) {
      nginx[i].limit_rate = rates[i];
      ok = ok && nginx[i].start(www.path());
      urls.push_back(nginx[i].url("/film.bin"));
    }
    ok = ok && ftp.start(www.path());
    urls.push_back(ftp.url("/film.bin"));
  }
};

Servers &servers() {
  static Servers s;
  return s;
}

// Runs fn on the frame thread and waits for it.
void on_frame(const std::function<void()> &fn) {
  struct Job {
    const std::function<void()> *fn;
    std::mutex lock;
    std::condition_variable cond;
    bool done = false;
  } job;
  job.fn = &fn;
  post_message_from_other_thread(
      [](void *arg) -> int32_t {
        auto *j = static_cast<Job *>(arg);
        (*j->fn)();
        std::lock_guard<std::mutex> g(j->lock);
        j->done = true;
        j->cond.notify_all();
        return 0;
      },
      &job);
  std::unique_lock<std::mutex> g(job.lock);
  job.cond.wait(g, [&] { return job.done; });
}

bool complete(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) == bench_size();
}

int32_t start_engine() {
  QV_CHECK_VALUE(vz_os_init());
  QV_CHECK_VALUE(settings_initialize());
  QV_CHECK_VALUE(init_range_module());
  QV_CHECK_VALUE(set_frame_reactor(FRAME_REACTOR_SOCKET, &g_socket_frame_reactor));
  QV_CHECK_VALUE(set_frame_reactor(FRAME_REACTOR_FS, &g_fs_frame_reactor));
  QV_CHECK_VALUE(set_frame_reactor(FRAME_REACTOR_DNS, &g_dns_frame_reactor));
  qv_set_net_type(QV_NET_TYPE_WIFI);
  return start_asyn_frame(
      [](void *) {
        QV_CHECK_VALUE(init_data_manager_module());
        return qvtest::MultiSourceDownload::init_modules();
      },
      nullptr,
      [](void *) {
        qvtest::MultiSourceDownload::uninit_modules();
        return uninit_data_manager_module();
      },
      nullptr);
}

void stop_engine() {
  stop_asyn_frame();
  uninit_range_module();
  settings_uninitialize();
  vz_os_uninit();
}

double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Timing {
  double wall = 0;
  double cpu = 0;
  double received = 0;  // bytes the engine received over the file's size (1: nothing twice)
};

// One download by the engine's data side into a fresh folder; the error text, empty when the
// file came whole.
std::string ours_once(Timing *t) {
  std::string dir = benchfiles::make_dir() + "/";
  // Kept to the process's end: a cancelled timer may still call back once.
  auto *d = new qvtest::MultiSourceDownload;
  int32_t ret = -1;
  const double cpu0 = cpu_seconds(RUSAGE_SELF);
  auto t0 = std::chrono::steady_clock::now();
  on_frame([&] { ret = d->start(servers().urls, dir, "film.bin", bench_size()); });
  int32_t status = ret == 0 ? DM_STATUS_RUNNING : ret;
  while (status == DM_STATUS_RUNNING) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    on_frame([&] { status = d->status(); });
  }
  t->wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  t->cpu = cpu_seconds(RUSAGE_SELF) - cpu0;
  std::string error;
  if (status != DM_STATUS_SUCCESS) error = "the download failed";
  // Units that came twice are thrown away and counted in the file's report word 1.
  uint64_t twice = 0;
  on_frame([&] { twice = d->data_manager()->_file._report[1]; });
  t->received = static_cast<double>(bench_size() + twice) / static_cast<double>(bench_size());
  on_frame([&] { d->stop(); });
  bool closed = false;
  while (!closed) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    on_frame([&] { closed = d->closed(); });
  }
  if (error.empty() && !complete(dir + "film.bin")) error = "the file is not complete";
  qv_delete_dir(dir.c_str());
  return error;
}

// aria2c with the same four URLs and five connections a server; the error text, empty when the
// file came whole.
std::string aria2c_once(Timing *t) {
  std::string dir = benchfiles::make_dir();
  std::vector<std::string> args = {"aria2c",
                                   "--quiet=true",
                                   "--dir=" + dir,
                                   "--out=film.bin",
                                   "--allow-overwrite=true",
                                   "--file-allocation=none",
                                   "--max-connection-per-server=5",
                                   "--split=20",
                                   "--min-split-size=1M",
                                   "--check-integrity=false",
                                   "--console-log-level=error"};
  for (const std::string &url : servers().urls) args.push_back(url);
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const double cpu0 = cpu_seconds(RUSAGE_CHILDREN);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execvp("aria2c", argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  t->wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  t->cpu = cpu_seconds(RUSAGE_CHILDREN) - cpu0;
  std::string error;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) error = "aria2c failed";
  if (error.empty() && !complete(dir + "/film.bin")) error = "the file is not complete";
  qv_delete_dir(dir.c_str());
  return error;
}

void BM_DispatcherFourSources(benchmark::State &state) {
  if (!servers().ok) {
    state.SkipWithError("a server did not start");
    return;
  }
  if (start_engine() != 0) {
    state.SkipWithError("the engine did not start");
    return;
  }
  Timing sum;
  for (auto _ : state) {
    Timing t;
    std::string error = ours_once(&t);
    if (!error.empty()) state.SkipWithError(error.c_str());
    sum.wall += t.wall;
    sum.cpu += t.cpu;
    sum.received += t.received;
  }
  // The closed pipes free themselves once their sockets' cancelled operations are back.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop_engine();
  state.counters["wall_s"] = sum.wall / state.iterations();
  state.counters["cpu_s"] = sum.cpu / state.iterations();
  state.counters["received_over_size"] = sum.received / state.iterations();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bench_size()));
}

void BM_Aria2cFourSources(benchmark::State &state) {
  if (!servers().ok) {
    state.SkipWithError("a server did not start");
    return;
  }
  Timing sum;
  for (auto _ : state) {
    Timing t;
    std::string error = aria2c_once(&t);
    if (!error.empty()) state.SkipWithError(error.c_str());
    sum.wall += t.wall;
    sum.cpu += t.cpu;
  }
  state.counters["wall_s"] = sum.wall / state.iterations();
  state.counters["cpu_s"] = sum.cpu / state.iterations();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bench_size()));
}

void BM_FourSourcesInTurns(benchmark::State &state) {
  if (!servers().ok) {
    state.SkipWithError("a server did not start");
    return;
  }
  if (start_engine() != 0) {
    state.SkipWithError("the engine did not start");
    return;
  }
  const char *env = getenv("LUMBRA_BENCH_ROUNDS");
  const int rounds = env != nullptr && atoi(env) > 0 ? atoi(env) : 7;
  std::vector<double> our_wall, our_cpu, aria_wall, aria_cpu, received;
  for (auto _ : state) {
    for (int i = 0; i < rounds; ++i) {
      Timing ours, aria;
      std::string error = ours_once(&ours);
      if (error.empty()) error = aria2c_once(&aria);
      if (!error.empty()) {
        state.SkipWithError(error.c_str());
        break;
      }
      our_wall.push_back(ours.wall);
      received.push_back(ours.received);
      our_cpu.push_back(ours.cpu);
      aria_wall.push_back(aria.wall);
      aria_cpu.push_back(aria.cpu);
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop_engine();
  if (our_wall.empty()) return;
  qv_bench::set_turn_counters(state, "aria2c_wall_s", "aria2c_cpu_s", our_wall, aria_wall, our_cpu,
                              aria_cpu);
  std::sort(received.begin(), received.end());
  state.counters["received_over_size"] = received[received.size() / 2];
}

BENCHMARK(BM_DispatcherFourSources)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Aria2cFourSources)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_FourSourcesInTurns)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
