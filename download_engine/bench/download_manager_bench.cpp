// The download manager's queue: 20 files of 10 MiB from nginx on 127.0.0.1, created as URL tasks
// with vzm_ calls and left to the task list's scheduler (one ordinary download at a time, the
// engine's five connections a server), watched until the last one is finished; beside
// `aria2c -i` on the same URLs with one download at a time ("-j1") and the same five
// connections ("-x5 -s5 -k1M"), in one run. Wall time and CPU time of the whole queue are the
// counters (ours by getrusage of this process, aria2c's as a waited child); the README quotes
// the ratios. Then the crash loop of the task-list tests with more rounds: a child manager
// killed with SIGKILL at 30 points, the next start resuming the download to a byte-identical
// file (the counter is the time per round).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/vzm/manager_crash_loop.h"
#include "bench_files.h"
#include "interface/qv_file.h"

namespace {

constexpr int kFiles = 20;
constexpr uint64_t kSize = 10ull << 20;

struct Server {
  qvtest::TempDir www;
  qvtest::NginxServer nginx;
  bool ok = false;
  Server() {
    for (int i = 0; i < kFiles; ++i)
      benchfiles::write_random_file(www.path() + "/q" + std::to_string(i) + ".bin", kSize, 100 + i);
    ok = nginx.start(www.path());
  }
  std::string url(int i) const { return nginx.url("/q" + std::to_string(i) + ".bin"); }
};

Server &server() {
  static std::unique_ptr<Server> s;
  if (!s) s = std::make_unique<Server>();
  return *s;
}

double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

bool all_complete(const std::string &dir) {
  for (int i = 0; i < kFiles; ++i) {
    uint64_t size = 0;
    const std::string path = dir + "/q" + std::to_string(i) + ".bin";
    if (qv_get_file_size_and_modified_time(path.c_str(), &size, nullptr) != 0 || size != kSize)
      return false;
  }
  return true;
}

void BM_ManagerQueue(benchmark::State &state) {
  Server &s = server();
  if (!s.ok) {
    state.SkipWithError("nginx did not start");
    return;
  }
  double wall = 0, cpu = 0;
  for (auto _ : state) {
    qvtest::TempDir sys;
    std::string dir = benchfiles::make_dir();
    if (vzm_init(sys.path().c_str(), uint32_t(sys.path().size())) != 0 ||
        vzm_set_download_path(dir.c_str(), uint32_t(dir.size())) != 0 ||
        vzm_set_max_tasks(5) != 0 || vzm_init_network(0) != 0) {
      state.SkipWithError("the manager did not start");
      return;
    }
    std::vector<uint32_t> ids;
    const double cpu0 = cpu_seconds(RUSAGE_SELF);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kFiles; ++i) {
      const std::string url = s.url(i);
      vzm_create_task_param p{};
      p._task_type = DT_TASK_TYPE_URL;
      p._url = url.c_str();
      p._url_len = uint32_t(url.size());
      uint32_t id = 0;
      int32_t ret = DT_ERR_BUSY;
      while ((ret = vzm_create_task(&p, &id)) == DT_ERR_BUSY)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (ret != 0) {
        state.SkipWithError("a creation failed");
        break;
      }
      ids.push_back(id);
    }
    bool failed = false;
    for (uint32_t id : ids) {
      for (;;) {
        vzm_task_info info{};
        if (vzm_get_task_info(id, &info) == 0) {
          if (info._state == DT_TASK_STATE_FINISHED) break;
          if (info._state == DT_TASK_STATE_FAILED) {
            failed = true;
            break;
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += cpu_seconds(RUSAGE_SELF) - cpu0;
    vzm_uninit();
    if (failed || !all_complete(dir)) state.SkipWithError("a download failed");
    qv_delete_dir(dir.c_str());
  }
  state.counters["wall_s"] = wall / static_cast<double>(state.iterations());
  state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFiles * kSize));
}

void BM_Aria2cQueue(benchmark::State &state) {
  Server &s = server();
  if (!s.ok) {
    state.SkipWithError("nginx did not start");
    return;
  }
  double wall = 0, cpu = 0;
  for (auto _ : state) {
    std::string dir = benchfiles::make_dir();
    const std::string list = dir + "/urls.txt";
    {
      std::ofstream out(list);
      for (int i = 0; i < kFiles; ++i) out << s.url(i) << "\n";
    }
    const double cpu0 = cpu_seconds(RUSAGE_CHILDREN);
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      execlp("aria2c", "aria2c", "-q", "-j1", "-x5", "-s5", "-k1M", "--file-allocation=none",
             "--allow-overwrite=true", "-d", dir.c_str(), "-i", list.c_str(),
             static_cast<char *>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += cpu_seconds(RUSAGE_CHILDREN) - cpu0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !all_complete(dir))
      state.SkipWithError("aria2c failed");
    qv_delete_dir(dir.c_str());
  }
  state.counters["wall_s"] = wall / static_cast<double>(state.iterations());
  state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFiles * kSize));
}

// 30 kills of a child manager mid-download, then the resumed download checked byte for byte.
void BM_ManagerCrashRounds(benchmark::State &state) {
  constexpr int kRounds = 30;
  for (auto _ : state) {
    vzmtest::Manager m;
    if (!m.serve({24 << 20})) {
      state.SkipWithError("nginx did not start");
      return;
    }
    vzm_init(m.sys->path().c_str(), uint32_t(m.sys->path().size()));
    vzm_settings_set_bool_item("system.task_auto_start", 1);
    vzm_uninit();
    const auto t0 = std::chrono::steady_clock::now();
    vzmtest::CrashResult r = vzmtest::crash_rounds(m, m.url(0, 1 << 20), kRounds, 7);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r.error.empty() || r.id == 0) {
      state.SkipWithError(("crash loop: " + r.error).c_str());
      return;
    }
    if (m.start(true, false) != 0 || !m.wait_state(r.id, DT_TASK_STATE_FINISHED, 300) ||
        vzmtest::slurp(m.dl.file("film.bin")) != m.files[0]) {
      vzm_uninit();
      state.SkipWithError("the resumed download is not the served file");
      return;
    }
    vzm_uninit();
    state.counters["kills"] = r.kills;
    state.counters["s_per_round"] = seconds / std::max(1, r.kills);
  }
}

BENCHMARK(BM_ManagerQueue)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Aria2cQueue)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ManagerCrashRounds)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
