// The main window's activation to the home page's first paint with its posters, in the running
// client (headless backend) against the catalogue stand-in's default documents (the demo
// catalogue `make run` shows, with its generated pictures), reported in frames of 16.7 ms (60 Hz):
// the counter "frames" is the time of one activation up to the first paint of the carousel's
// poster divided by 16.7 ms. Each timed activation comes back from the search page, as a person
// does from another page of the browse module; the documents and pictures were fetched once
// before, so what is timed is the main frame's and home page's answers from the client's cache,
// the pages' building and the first paint.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app.h"
#include "app_harness.h"
#include "app_main.h"
#include "catalogue_server.h"
#include "iLumbraHDAppDelegate.h"
#include "page_home.h"
#include "platform/reachability.h"
#include "temp_dir.h"
#include "vzm/vz_task_manager.h"

namespace {

namespace fs = std::filesystem;
using Harness = qvtest::AppHarness<iLumbraHDAppDelegate>;
constexpr double kFrameSeconds = 1.0 / 60.0;

std::string g_server;
void set_servers(void) {
  for (const char *key : {"server.service", "server.catalogue"})
    vzm_settings_set_str_item(key, g_server.c_str());
}

// The home page's carousel poster loaded and drawn once.
bool home_painted(void) {
  page_home *p = page_home_current();
  if (p == nullptr || p->carousel == nullptr || p->state.count <= 0 || p->items.empty())
    return false;
  page_home_big_poster_item *it = p->items[size_t(p->state.current)];
  return it != nullptr && it->loaded && it->painted;
}

struct Client {
  qvtest::TempDir dir;
  cattest::CatalogueServer server;
  Harness *h = nullptr;
};
// One client for the whole run; never stopped (see app_screens_bench).
Client &client() {
  static Client *c = [] {
    auto *c = new Client;
    std::string pictures = std::string(VANTOR_SOURCE_DIR) + "/build/catalogue_pictures";
    std::string script =
        fs::path(VANTOR_CATALOGUE_SERVER).parent_path().string() + "/demo_catalogue.py";
    if (!fs::exists(pictures + "/.made2") &&
        system(("python3 " + script + " --pictures " + pictures + " > /dev/null").c_str()) != 0)
      abort();
    c->server.use_demo_catalogue();
    if (!c->server.start(c->dir.path(), pictures)) abort();
    g_server = c->server.base();
    app_set_manager_started_hook(set_servers);
    platform::reachability_set_status_source(
        [](platform::Reachability::Kind) { return platform::NetworkStatus::kWifi; });
    c->h = new Harness(c->dir.path() + "/root", VANTOR_RESOURCES);
    c->h->start();
    if (!c->h->wait_until([c] {
          c->h->snapshot();
          return home_painted();
        }))
      abort();
    return c;
  }();
  return *c;
}

void BM_MainWindowToHomePosters(benchmark::State &state) {
  Client &c = client();
  Harness &h = *c.h;
  app_main_module *m = app_main_module_get();
  int64_t posters = 0;
  Harness::PassTimes all;
  int64_t longest_cpu_ns = 0, longest_wall_ns = 0;
  for (auto _ : state) {
    state.PauseTiming();
    struct {
      int32_t type;
      char key[256];
    } search{0, ""};
    if (app_main_change_state(&m->_page, APP_MAIN_KIND_SEARCH, &search) != 0) abort();
    h.idle();
    state.ResumeTiming();
    if (app_main_change_state(&m->_page, APP_MAIN_KIND_MAIN, nullptr) != 0) abort();
    Harness::PassTimes times;
    if (!h.wait_until_timed(
            [&h] {
              h.snapshot();
              return home_painted();
            },
            &times))
      abort();
    posters = page_home_current()->state.count;
    all.passes += times.passes;
    all.cpu_ns += times.cpu_ns;
    longest_cpu_ns = std::max(longest_cpu_ns, times.longest_cpu_ns);
    longest_wall_ns = std::max(longest_wall_ns, times.longest_wall_ns);
  }
  double runs = double(std::max<int64_t>(state.iterations(), 1));
  state.counters["big_posters"] = double(posters);
  state.counters["passes"] = double(all.passes) / runs;
  // The UI thread's CPU time in the passes of one activation, and its longest pass over the
  // run (CPU and real time), in frames.
  state.counters["ui_cpu_frames"] = double(all.cpu_ns) / runs / 1e9 / kFrameSeconds;
  state.counters["longest_pass_frames"] = double(longest_cpu_ns) / 1e9 / kFrameSeconds;
  state.counters["longest_pass_wall_frames"] = double(longest_wall_ns) / 1e9 / kFrameSeconds;
  state.counters["frames"] =
      benchmark::Counter(double(state.iterations()) * kFrameSeconds,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MainWindowToHomePosters)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The client is never stopped (its threads stay joinable), so the process ends without running
// the static destructors once the results are out; the stand-in is stopped first.
int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  client().server.stop();
  std::fflush(stdout);
  std::fflush(stderr);
  std::error_code ignored;
  std::filesystem::remove_all(client().dir.path(), ignored);
  _exit(0);
}
