// Building and first painting of the loading screen and of a message box in the running client
// (headless backend), each reported beside the 16.7 ms of one frame at 60 Hz: the counter
// "frame_fraction" is the time of one build and paint divided by 16.7 ms (above 1: longer than a
// frame).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "app.h"
#include "app_harness.h"
#include "iLumbraHDAppDelegate.h"
#include "msg_wnd.h"
#include "page_loading.h"
#include "shell/app_module_scheduler.h"
#include "temp_dir.h"

namespace {

using Harness = qvtest::AppHarness<iLumbraHDAppDelegate>;
constexpr double kFrameSeconds = 1.0 / 60.0;

// One client for the whole run, started by the first benchmark and stopped by main once every
// benchmark ran, so that its threads end before the process does.
qvtest::TempDir *g_dir = nullptr;
Harness *g_client = nullptr;
Harness &client() {
  if (g_client == nullptr) {
    g_dir = new qvtest::TempDir;
    g_client = new Harness(g_dir->path() + "/root", VANTOR_RESOURCES);
    g_client->start();
  }
  return *g_client;
}
void stop_client() {
  if (g_client != nullptr) g_client->stop();
  delete g_client;
  delete g_dir;
  g_client = nullptr;
  g_dir = nullptr;
}

// The measured time of one build and paint as a fraction of a frame (1.0 = the whole frame).
void report_frame_fraction(benchmark::State &state, std::chrono::steady_clock::duration timed) {
  if (state.iterations() == 0) return;
  double seconds = std::chrono::duration<double>(timed).count() / double(state.iterations());
  state.counters["frame_fraction"] = seconds / kFrameSeconds;
}

// The client's own loading page, taken down and built again: one loading screen on the screen at
// a time, as at a start.
void BM_LoadingScreenBuildAndPaint(benchmark::State &state) {
  Harness &h = client();
  app_module_scheduler *scheduler = nullptr;
  void *instance = nullptr;
  if (app_module_get_module_scheduler(&scheduler) != 0 ||
      app_module_scheduler_get_app_loading(scheduler, &instance) != 0 || instance == nullptr) {
    state.SkipWithError("the client has no loading page");
    return;
  }
  page_loading *page = static_cast<page_loading *>(instance);
  std::chrono::steady_clock::duration timed{};
  for (auto _ : state) {
    state.PauseTiming();
    page_loading_uninit(page);
    h.idle();
    state.ResumeTiming();
    auto begin = std::chrono::steady_clock::now();
    page_loading_activate(page);
    h.snapshot();
    timed += std::chrono::steady_clock::now() - begin;
  }
  report_frame_fraction(state, timed);
}
// About 50 ms a build on a loaded machine: a second of runs whatever the run-wide minimum.
BENCHMARK(BM_LoadingScreenBuildAndPaint)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_MessageBoxBuildAndPaint(benchmark::State &state) {
  Harness &h = client();
  const char *captions[] = {"确定", "取消", "稍后"};
  std::chrono::steady_clock::duration timed{};
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    app_common_show_msg_wnd("Lumbra HD", "A message of a few words", 3, nullptr, captions, nullptr);
    h.snapshot();
    timed += std::chrono::steady_clock::now() - begin;
    state.PauseTiming();
    app_common_destory_g_wnd();
    h.idle();
    state.ResumeTiming();
  }
  report_frame_fraction(state, timed);
}
BENCHMARK(BM_MessageBoxBuildAndPaint)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  stop_client();
  benchmark::Shutdown();
  return 0;
}
