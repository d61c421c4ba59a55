// Fetching 100 posters (32 KiB files) from nginx on 127.0.0.1: through the catalogue data
// service with three requests in flight (as the poster queue keeps them), each a file job of the
// download manager and the engine, answered on the UI thread, beside curl fetching the same
// files with three parallel transfers. Both write every picture into a file; ours also writes each
// picture's Last-Modified record, and the time runs until the last record is in its file.
// On a shared machine the two rows' times move with the load between them; the row in turns
// runs both alternately, several rounds, and gives the medians and their ratio.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "eui/eui_module.h"
#include "interface/qv_device.h"
#include "interface/qv_network.h"
#include "last_modify.h"
#include "linux_interface/quorvan_delegate.h"
#include "movie_data_service.h"
#include "nginx_server.h"
#include "platform/application.h"
#include "platform/headless_backend.h"
#include "vzm/mini_task_interface.h"
#include "vzm/tree_manager/tree_interface.h"
#include "vzm/vz_interface.h"
#include "vzm/vz_task_manager.h"

namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr int kPosters = 100;
constexpr int kInFlight = 3;
constexpr size_t kPosterBytes = 32 * 1024;

class BenchDelegate : public QuorvanDelegate {
 public:
  int32_t preparationInit() override {
    instance = init_eui(this, 1);
    return instance == nullptr ? 1 : 0;
  }
  void openUrl(const char *, const char *) override {}
  void didReceiveRemoteNotification(const char *) override {}
  void regesterPushNotificationSuccess(const char *) override {}
  void regesterPushNotificationFailed(int32_t) override {}
  eui_instance *instance = nullptr;
};

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// nginx over the generated documents (their addresses turned into nginx's) and 100 posters;
// the download manager and the service on a headless UI thread, the list of 100 films stored.
struct Setup {
  std::string root, work, tmp, home;
  qvtest::NginxServer nginx;
  platform::ManualClock clock;  // the UI thread still wakes at once for posted events
  BenchDelegate delegate;
  std::unique_ptr<platform::Application> app;
  std::string error;
  int answered = 0, failed = 0, next = 0;
  int32_t last_answered = -1;  // the film whose poster was answered last

  Setup() {
    char pattern[] = "/tmp/catalogue_poster_bench_XXXXXX";
    work = mkdtemp(pattern);
    root = work + "/www";
    tmp = work + "/tmp/";
    home = work + "/home";
    fs::create_directories(root + "/img.test/p");
    fs::create_directories(tmp);
    fs::create_directories(home);
    std::mt19937 gen(11);
    std::string bytes(kPosterBytes, '\0');
    for (int i = 0; i < kPosters; ++i) {
      for (char &c : bytes) c = char(gen());
      std::ofstream(root + "/img.test/p/" + std::to_string(1000 + i) + ".jpg", std::ios::binary)
          << bytes;
    }
    std::string docs = work + "/docs";
    std::string cmd = std::string("python3 ") + VANTOR_CATALOGUE_GENERATOR + " --out " + docs +
                      " --films " + std::to_string(kPosters) + " > /dev/null";
    if (system(cmd.c_str()) != 0) {
      error = "the catalogue generator failed";
      return;
    }
    if (!nginx.start(root)) {
      error = "nginx: " + nginx.error_log();
      return;
    }
    std::string base = nginx.url("/");
    auto place = [&](const char *doc, const std::string &at) {
      std::string text = std::regex_replace(
          slurp(docs + "/" + doc), std::regex("http://([a-z0-9]+)\\.test/"), base + "$1.test/");
      fs::create_directories(fs::path(root + at).parent_path());
      std::ofstream(root + at) << text;
    };
    place("main_frame.cxml", "/xml3_7/main_frame.cxml");
    place("query_frame.cxml", "/catalogue.test/xml/tab_1.cxml");
    place("movie_list.cxml", "/c.test/q");

    app = std::make_unique<platform::Application>(
        std::make_unique<platform::HeadlessBackend>(platform::ScreenInfo{1024, 768, 1}, &clock),
        clock);
    if (!app->launch(delegate, platform::LaunchOptions())) {
      error = "the application did not launch";
      return;
    }
    ivz_set_engine(nullptr);
    if (vzm_init(home.c_str(), uint32_t(home.size())) != 0) {
      error = "vzm_init failed";
      return;
    }
    vzm_settings_set_str_item("server.catalogue", base.c_str());
    movie_data_set_folder(tmp.c_str());
    movie_data_set_scale(1);
    movie_data_create();
    movie_data_init();
    if (!load()) error = "the catalogue documents did not load";
  }

  ~Setup() {
    movie_data_uninit();
    vzm_uninit();
    if (app) app->run_loop().run_until_idle();
    movie_data_destroy();
    if (delegate.instance != nullptr) uninit_eui(delegate.instance);
    if (app) app->run_loop().run_until_idle();
    app.reset();
    nginx.stop();
    std::error_code ec;
    fs::remove_all(work, ec);
  }

  static int32_t on_document(MovieDataResult *r) {
    *static_cast<int32_t *>(r->requester_data) = r->status;
    return 0;
  }

  // One document through the service: its status, or -1 when none came in 30 s.
  int32_t document(int32_t (*getter)(const MovieDataQuery *, MovieDataCallback), MovieDataQuery q) {
    int32_t status = -1;
    q.requester_data = &status;
    auto deadline = SteadyClock::now() + std::chrono::seconds(30);
    // The first job starts the network and the engine: retried until it is taken.
    while (getter(&q, on_document) != 0) {
      if (SteadyClock::now() > deadline) return -1;
      usleep(20000);
    }
    while (status == -1 && SteadyClock::now() < deadline) app->run_loop().run_pass(5);
    return status;
  }

  bool load() {
    MovieDataQuery q{};
    q.second = -1;
    if (document(movie_data_get_main_frame, q) != 0) return false;
    q.tab_index = 1;
    if (document(movie_data_get_query_result_page_frame, q) != 0) return false;
    QueryResultPageFrame **frames = nullptr;
    int32_t count = 0;
    movie_data_get_query_result_page_frames(&frames, &count);
    if (count < 2 || frames[1] == nullptr) return false;
    q.selection = frames[1];
    q.page = 1;
    return document(movie_data_get_movie_list, q) == 0;
  }

  static int32_t on_poster(MovieDataResult *r) {
    Setup *s = static_cast<Setup *>(r->requester_data);
    ++s->answered;
    if (r->status != 0) ++s->failed;
    s->last_answered = static_cast<const MovieDataQuery *>(r->query)->movie_id;
    s->request_next();
    return 0;
  }

  void request_next() {
    while (next < kPosters) {
      MovieDataQuery q{};
      q.requester_data = this;
      q.movie_id = 1000 + next++;
      q.second = -1;
      q.picture_kind = POSTER_FILM;
      if (movie_data_get_movie_poster(&q, on_poster) == 0) return;
      ++answered;
      ++failed;
    }
  }

  // The 100 posters, three at a time; false when one failed or they took over 120 s.
  bool fetch_posters() {
    answered = failed = next = 0;
    last_answered = -1;
    for (int i = 0; i < kInFlight; ++i) request_next();
    auto deadline = SteadyClock::now() + std::chrono::seconds(120);
    while (answered < kPosters && SteadyClock::now() < deadline) app->run_loop().run_pass(2);
    // The pictures' Last-Modified records are written after their answers, in the order they
    // were posted; a waited tree call naming the last one's file returns once it and every
    // record before it are in their files, so the time counts them.
    vzm_tree_exist(
        (tmp + "movie/" + std::to_string(last_answered) + "/pic/poster.jpg" + LAST_MODIFY_SUFFIX)
            .c_str());
    return answered == kPosters && failed == 0;
  }

  // Ours once, from an empty picture folder; its time in ms, or -1 when a poster failed.
  double timed_posters() {
    std::error_code ec;
    fs::remove_all(tmp + "movie", ec);
    auto start = SteadyClock::now();
    if (!fetch_posters()) return -1;
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
  }

  // curl once, into an empty folder; its time in ms, or -1 when it failed.
  double timed_curl() {
    std::string out = work + "/curl";
    std::error_code ec;
    fs::remove_all(out, ec);
    fs::create_directories(out);
    std::vector<std::string> args = {"curl", "-s", "--parallel", "--parallel-max",
                                     std::to_string(kInFlight)};
    for (int i = 0; i < kPosters; ++i) {
      args.push_back("-o");
      args.push_back(out + "/" + std::to_string(1000 + i) + ".jpg");
      args.push_back(nginx.url("/img.test/p/" + std::to_string(1000 + i) + ".jpg"));
    }
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto start = SteadyClock::now();
    pid_t pid = fork();
    if (pid == 0) {
      freopen("/dev/null", "w", stderr);  // its parallel progress meter
      execvp("curl", argv.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    double ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
  }
};

Setup *g_setup = nullptr;

// Made by the first benchmark that runs, so a filtered run starts nothing.
Setup *setup() {
  if (g_setup == nullptr) g_setup = new Setup;
  return g_setup;
}

void BM_ServicePostersThreeInFlight(benchmark::State &state) {
  Setup *s = setup();
  if (!s->error.empty()) {
    state.SkipWithError(s->error.c_str());
    return;
  }
  for (auto _ : state) {
    double ms = s->timed_posters();
    if (ms < 0) {
      state.SkipWithError("a poster was not fetched");
      return;
    }
    state.SetIterationTime(ms / 1000);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kPosters * int64_t(kPosterBytes));
}

void BM_CurlPostersThreeParallel(benchmark::State &state) {
  Setup *s = setup();
  if (!s->error.empty()) {
    state.SkipWithError(s->error.c_str());
    return;
  }
  for (auto _ : state) {
    double ms = s->timed_curl();
    if (ms < 0) {
      state.SkipWithError("curl failed");
      return;
    }
    state.SetIterationTime(ms / 1000);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kPosters * int64_t(kPosterBytes));
}

// Ours and curl in turns (curl first in even rounds, ours first in odd ones), so both meet the
// same load; the counters are the medians of the rounds and ours over curl's. The row's time is
// the median of ours.
void BM_PostersInTurnsOverCurl(benchmark::State &state) {
  Setup *s = setup();
  if (!s->error.empty()) {
    state.SkipWithError(s->error.c_str());
    return;
  }
  const int rounds = int(state.range(0));
  std::vector<double> ours, curl;
  for (auto _ : state) {
    ours.clear();
    curl.clear();
    for (int r = 0; r < rounds; ++r) {
      for (int turn = 0; turn < 2; ++turn) {
        bool curl_turn = (turn == 0) == (r % 2 == 0);
        double ms = curl_turn ? s->timed_curl() : s->timed_posters();
        if (ms < 0) {
          state.SkipWithError(curl_turn ? "curl failed" : "a poster was not fetched");
          return;
        }
        (curl_turn ? curl : ours).push_back(ms);
      }
    }
    state.SetIterationTime(qv_bench::median(ours) / 1000);
  }
  double m_ours = qv_bench::median(ours), m_curl = qv_bench::median(curl);
  state.counters["ours_ms"] = m_ours;
  state.counters["curl_ms"] = m_curl;
  state.counters["ours_min_ms"] = *std::min_element(ours.begin(), ours.end());
  state.counters["ours_max_ms"] = *std::max_element(ours.begin(), ours.end());
  state.counters["over_curl"] = m_ours / m_curl;
}

}  // namespace

BENCHMARK(BM_ServicePostersThreeInFlight)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_CurlPostersThreeParallel)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_PostersInTurnsOverCurl)
    ->Arg(9)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete g_setup;
  return 0;
}
