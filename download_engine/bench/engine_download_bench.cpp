// One file from nginx through the whole engine (vz_ calls: a task by URL, started and watched on
// the task-info board until it succeeds) beside aria2c fetching it from the same server with the
// same five connections ("-x5 -s5", the connect manager's default pipes per server), once
// unthrottled and once with nginx sending each connection at 8 MiB/s. Wall time and CPU time per
// download are the counters; the README quotes the ratios. LUMBRA_BENCH_MIB sets the size
// (default 1,024). The in-turns rows run the engine and aria2c one after the other for several
// rounds (LUMBRA_BENCH_ROUNDS, default 5), unthrottled, both writing into the same place: the
// repository's disk, or a tmpfs (/dev/shm) where no write waits for the device; they give the
// medians of each side and their ratios, so a disk that other programs load meets both alike.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_files.h"
#include "bench_stats.h"
#include "build/engine_api.h"
#include "interface/qv_network.h"
#include "nginx_server.h"
#include "temp_dir.h"

namespace {

uint64_t bench_size() {
  return benchfiles::bench_size(1024);
}

struct Server {
  qvtest::TempDir www;
  qvtest::NginxServer nginx;
  bool ok = false;
  explicit Server(const std::string &rate) {
    benchfiles::write_random_file(www.path() + "/film.bin", bench_size(), 9);
    nginx.limit_rate = rate;
    ok = nginx.start(www.path());
  }
};

Server &server(int throttled) {
  static std::unique_ptr<Server> servers[2];
  if (!servers[throttled]) servers[throttled] = std::make_unique<Server>(throttled ? "8m" : "");
  return *servers[throttled];
}

double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// What nginx's ranges log holds ("$request $status $http_range $body_bytes_sent" a line): the
// body bytes sent, the requests, and the requests it sent less of than they asked for (a
// connection our side dropped before the end of its range: what nginx had sent past that point is
// the excess).
struct Sent {
  uint64_t bytes = 0;
  uint64_t requests = 0;
  uint64_t cut = 0;
};

Sent bytes_sent(const qvtest::NginxServer &nginx) {
  std::istringstream lines(nginx.ranges_log());
  std::string line;
  Sent sent;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string method, path, version, status, range, bytes;
    if (!(fields >> method >> path >> version >> status >> range >> bytes)) continue;
    const uint64_t body = std::strtoull(bytes.c_str(), nullptr, 10);
    sent.bytes += body;
    ++sent.requests;
    // "bytes=a-b" asks for b - a + 1 bytes; "bytes=a-" and no range ask for the rest of the file.
    uint64_t asked = bench_size();
    if (range.rfind("bytes=", 0) == 0) {
      const uint64_t from = std::strtoull(range.c_str() + 6, nullptr, 10);
      const size_t dash = range.find('-');
      const bool open = dash == std::string::npos || dash + 1 == range.size();
      const uint64_t to =
          open ? bench_size() - 1 : std::strtoull(range.c_str() + dash + 1, nullptr, 10);
      asked = to >= from ? to - from + 1 : 0;
    }
    if (body < asked) ++sent.cut;
  }
  return sent;
}

bool file_complete(const std::string &path) {
  uint64_t size = 0;
  return qv_get_file_size_and_modified_time(path.c_str(), &size, nullptr) == 0 &&
         size == bench_size();
}

// 0 once the task succeeded.
int32_t engine_download(const std::string &url, const std::string &dir) {
  std::string folder = dir + "/";
  uint32_t id = 0;
  int32_t ret = vz_create_new_task_by_url(url.c_str(), static_cast<uint32_t>(url.size()), nullptr,
                                          0, nullptr, 0, folder.c_str(),
                                          static_cast<uint32_t>(folder.size()), "film.bin", 8, &id);
  if (ret == 0) ret = vz_start_task(id);
  if (ret != 0) return ret;
  engine_task_info info{};
  while (true) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (vz_get_task_info(id, &info) != 0) continue;
    if (info._state == PT_STATE_SUCCESS) break;
    if (info._state == PT_STATE_FAILED) {
      ret = static_cast<int32_t>(info._failure_code);
      break;
    }
  }
  vz_stop_task(id);
  vz_delete_task(id);
  return ret;
}

void BM_EngineTask(benchmark::State &state) {
  Server &s = server(static_cast<int>(state.range(0)));
  if (!s.ok) {
    state.SkipWithError("nginx did not start");
    return;
  }
  qv_init_network(0, nullptr);
  qv_check_net_connection_result(0);
  if (vz_init(nullptr) != 0) {
    state.SkipWithError("the engine did not start");
    return;
  }
  double wall = 0, cpu = 0;
  const Sent sent0 = bytes_sent(s.nginx);
  for (auto _ : state) {
    std::string dir = benchfiles::make_dir();
    double cpu0 = cpu_seconds(RUSAGE_SELF);
    auto t0 = std::chrono::steady_clock::now();
    int32_t ret = engine_download(s.nginx.url("/film.bin"), dir);
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += cpu_seconds(RUSAGE_SELF) - cpu0;
    if (ret != 0 || !file_complete(dir + "/film.bin")) state.SkipWithError("the download failed");
    benchfiles::delete_task_dir(dir, "film.bin");
  }
  vz_uninit();
  qv_uninit_network();
  state.counters["wall_s"] = wall / static_cast<double>(state.iterations());
  state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
  // What the server sent over what the downloads needed: 1 when no range was fetched twice.
  const Sent sent = bytes_sent(s.nginx);
  const double downloads = static_cast<double>(state.iterations());
  state.counters["sent_over_size"] = static_cast<double>(sent.bytes - sent0.bytes) /
                                     static_cast<double>(state.iterations() * bench_size());
  // Requests per download, and those of them cut short.
  state.counters["requests"] = static_cast<double>(sent.requests - sent0.requests) / downloads;
  state.counters["cut_requests"] = static_cast<double>(sent.cut - sent0.cut) / downloads;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bench_size()));
}

// Runs aria2c with the engine's five connections into dir; its wall and CPU seconds (CPU as a
// waited child). False when it failed or the file is not whole.
bool aria2c_download(const std::string &url, const std::string &dir, double *wall, double *cpu) {
  double cpu0 = cpu_seconds(RUSAGE_CHILDREN);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execlp("aria2c", "aria2c", "-q", "-x5", "-s5", "-k1M", "--file-allocation=none",
           "--allow-overwrite=true", "-d", dir.c_str(), "-o", "film.bin", url.c_str(),
           static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  *wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  *cpu = cpu_seconds(RUSAGE_CHILDREN) - cpu0;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && file_complete(dir + "/film.bin");
}

void BM_Aria2c(benchmark::State &state) {
  Server &s = server(static_cast<int>(state.range(0)));
  if (!s.ok) {
    state.SkipWithError("nginx did not start");
    return;
  }
  double wall = 0, cpu = 0;
  for (auto _ : state) {
    std::string dir = benchfiles::make_dir();
    double w = 0, c = 0;
    if (!aria2c_download(s.nginx.url("/film.bin"), dir, &w, &c))
      state.SkipWithError("aria2c failed");
    wall += w;
    cpu += c;
    qv_delete_dir(dir.c_str());
  }
  state.counters["wall_s"] = wall / static_cast<double>(state.iterations());
  state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bench_size()));
}

// A fresh folder in the repository's disk (0) or in /dev/shm (1).
std::string make_dir_in(int tmpfs) {
  if (tmpfs == 0) return benchfiles::make_dir();
  char tmpl[] = "/dev/shm/qv-bench-XXXXXX";
  char *dir = mkdtemp(tmpl);
  return dir != nullptr ? std::string(dir) : std::string(".");
}

// Argument: 0 both write to the repository's disk, 1 both write to /dev/shm.
void BM_InTurns(benchmark::State &state) {
  Server &s = server(0);
  if (!s.ok) {
    state.SkipWithError("nginx did not start");
    return;
  }
  const char *env = getenv("LUMBRA_BENCH_ROUNDS");
  const int rounds = env != nullptr && atoi(env) > 0 ? atoi(env) : 5;
  qv_init_network(0, nullptr);
  qv_check_net_connection_result(0);
  if (vz_init(nullptr) != 0) {
    state.SkipWithError("the engine did not start");
    return;
  }
  const std::string url = s.nginx.url("/film.bin");
  std::vector<double> our_wall, our_cpu, aria_wall, aria_cpu;
  for (auto _ : state) {
    for (int i = 0; i < rounds; ++i) {
      std::string dir = make_dir_in(static_cast<int>(state.range(0)));
      double cpu0 = cpu_seconds(RUSAGE_SELF);
      auto t0 = std::chrono::steady_clock::now();
      int32_t ret = engine_download(url, dir);
      our_wall.push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      our_cpu.push_back(cpu_seconds(RUSAGE_SELF) - cpu0);
      bool ok = ret == 0 && file_complete(dir + "/film.bin");
      benchfiles::delete_task_dir(dir, "film.bin");
      double w = 0, c = 0;
      dir = make_dir_in(static_cast<int>(state.range(0)));
      ok = aria2c_download(url, dir, &w, &c) && ok;
      aria_wall.push_back(w);
      aria_cpu.push_back(c);
      qv_delete_dir(dir.c_str());
      if (!ok) {
        state.SkipWithError("a download failed");
        break;
      }
    }
  }
  vz_uninit();
  qv_uninit_network();
  qv_bench::set_turn_counters(state, "aria2c_wall_s", "aria2c_cpu_s", our_wall, aria_wall, our_cpu,
                              aria_cpu);
}

// Argument: 0 unthrottled, 1 nginx at 8 MiB/s per connection.
BENCHMARK(BM_EngineTask)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Aria2c)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_InTurns)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
