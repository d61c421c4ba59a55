// 200 small documents (4 KiB each, the size of a catalogue page) from nginx on 127.0.0.1 through
// the manager's file jobs (vzm_http_get_file: the job posted to the manager thread, fetched by
// the engine's mini HTTP client, written to a temporary file, renamed, and reported by the
// manager's 100 ms job timer), beside one curl process fetching the same 200 URLs in turn into
// files. Ours runs twice: one job at a time (as curl does) and 32 jobs in flight (as a catalogue
// page asks for its pictures; the test nginx takes 64 connections). Wall time per 200
// documents; the README quotes the ratios.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "interface/qv_network.h"
#include "nginx_server.h"
#include "temp_dir.h"
#include "vzm/mini_task_interface.h"
#include "vzm/vz_interface.h"
#include "vzm/vz_task_manager.h"

namespace {

constexpr int kDocuments = 200;
constexpr size_t kDocumentSize = 4096;

struct Site {
  qvtest::TempDir www;
  qvtest::NginxServer nginx;
  std::vector<std::string> urls;
  bool ok = false;
  Site() {
    for (int i = 0; i < kDocuments; ++i) {
      std::string name = "/doc" + std::to_string(i) + ".xml";
      std::ofstream(www.path() + name) << std::string(kDocumentSize, char('a' + i % 26));
    }
    ok = nginx.start(www.path());
    for (int i = 0; i < kDocuments; ++i)
      urls.push_back(nginx.url("/doc" + std::to_string(i) + ".xml"));
  }
};

Site &site() {
  static std::unique_ptr<Site> s = std::make_unique<Site>();
  return *s;
}

struct Ends {
  std::mutex lock;
  std::condition_variable changed;
  int ended = 0;
  int failed = 0;
};

int32_t on_event(vzm_http_event *event) {
  if (event->type != VZM_HTTP_EVENT_END) return 0;
  Ends *ends = static_cast<Ends *>(event->user_data);
  std::lock_guard<std::mutex> hold(ends->lock);
  ++ends->ended;
  if (event->result != 0) ++ends->failed;
  ends->changed.notify_all();
  return 0;
}

int32_t start_job(const std::string &url, const std::string &folder, int i, Ends *ends) {
  vzm_http_get_file_param p{};
  p._url = url.c_str();
  p._url_len = uint32_t(url.size());
  snprintf(p._folder, sizeof(p._folder), "%s", folder.c_str());
  p._folder_len = uint32_t(folder.size());
  std::string name = "doc" + std::to_string(i) + ".xml";
  snprintf(p._file_name, sizeof(p._file_name), "%s", name.c_str());
  p._file_name_len = uint32_t(name.size());
  p._callback = on_event;
  p._user_data = ends;
  uint32_t id = 0;
  int32_t ret;
  // The first job starts the network and the engine.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((ret = vzm_http_get_file(&p, &id)) == -1 && std::chrono::steady_clock::now() < deadline)
    usleep(10000);
  return ret;
}

bool wait_ends(Ends *ends, int count) {
  std::unique_lock<std::mutex> hold(ends->lock);
  return ends->changed.wait_for(hold, std::chrono::seconds(120),
                                [&] { return ends->ended >= count; });
}

// Argument: the jobs in flight at most.
void BM_ManagerFileJobs(benchmark::State &state) {
  Site &s = site();
  if (!s.ok) {
    state.SkipWithError("nginx did not start");
    return;
  }
  qvtest::TempDir home;
  ivz_set_engine(nullptr);
  if (vzm_init(home.path().c_str(), uint32_t(home.path().size())) != 0) {
    state.SkipWithError("the manager did not start");
    return;
  }
  // Warm-up: the network and the engine come up before the clock runs.
  {
    Ends ends;
    if (start_job(s.urls[0], home.path(), 0, &ends) != 0 || !wait_ends(&ends, 1)) {
      state.SkipWithError("no first document");
      vzm_uninit();
      return;
    }
  }
  const int in_flight = int(state.range(0));
  bool failed = false;
  for (auto _ : state) {
    qvtest::TempDir out;
    Ends ends;
    for (int i = 0; i < kDocuments && !failed; ++i) {
      if (i >= in_flight && !wait_ends(&ends, i + 1 - in_flight)) failed = true;
      if (!failed && start_job(s.urls[size_t(i)], out.path(), i, &ends) != 0) failed = true;
    }
    if (failed || !wait_ends(&ends, kDocuments) || ends.failed != 0) {
      state.SkipWithError("documents failed");
      break;
    }
    std::error_code ec;
    if (std::filesystem::file_size(out.path() + "/doc199.xml", ec) != kDocumentSize) {
      state.SkipWithError("a document is missing");
      break;
    }
  }
  vzm_uninit();
  qv_uninit_network();
  state.counters["docs_per_s"] = benchmark::Counter(double(kDocuments) * double(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}

void BM_CurlInTurn(benchmark::State &state) {
  Site &s = site();
  if (!s.ok) {
    state.SkipWithError("nginx did not start");
    return;
  }
  for (auto _ : state) {
    qvtest::TempDir out;
    std::vector<std::string> args = {"curl", "-s", "--fail"};
    for (int i = 0; i < kDocuments; ++i) {
      args.push_back("-o");
      args.push_back(out.path() + "/doc" + std::to_string(i) + ".xml");
      args.push_back(s.urls[size_t(i)]);
    }
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      execvp("curl", argv.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("curl failed");
  }
  state.counters["docs_per_s"] = benchmark::Counter(double(kDocuments) * double(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ManagerFileJobs)
    ->Arg(1)
    ->Arg(32)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_CurlInTurn)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
