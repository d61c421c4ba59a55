// Building and first painting of the loading screen and of a message box in the running client
// (headless backend), each reported beside the 16.7 ms of one frame at 60 Hz: the counter
// "frame_fraction" is the time of one build and paint divided by 16.7 ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "app_harness.h"
#include "iLumbraHDAppDelegate.h"
#include "msg_wnd.h"
#include "page_loading.h"
#include "temp_dir.h"

namespace {

using Harness = qvtest::AppHarness<iLumbraHDAppDelegate>;
constexpr double kFrameSeconds = 1.0 / 60.0;

// One client for the whole run; it is never stopped, so nothing of it is released after the
// platform's own statics at exit.
Harness &client() {
  static qvtest::TempDir *dir = new qvtest::TempDir;
  static Harness *h = [] {
    auto *c = new Harness(dir->path() + "/root", VANTOR_RESOURCES);
    c->start();
    return c;
  }();
  return *h;
}

void BM_LoadingScreenBuildAndPaint(benchmark::State &state) {
  Harness &h = client();
  page_loading *page = nullptr;
  for (auto _ : state) {
    page_loading_create(&page);
    page_loading_activate(page);
    h.snapshot();
    state.PauseTiming();
    page_loading_uninit(page);
    page_loading_destroy(page);
    h.idle();
    state.ResumeTiming();
  }
  state.counters["frame_fraction"] =
      benchmark::Counter(double(state.iterations()) * kFrameSeconds,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LoadingScreenBuildAndPaint)->Unit(benchmark::kMillisecond);

void BM_MessageBoxBuildAndPaint(benchmark::State &state) {
  Harness &h = client();
  const char *captions[] = {"确定", "取消", "稍后"};
  for (auto _ : state) {
    app_common_show_msg_wnd("Lumbra HD", "A message of a few words", 3, nullptr, captions, nullptr);
    h.snapshot();
    state.PauseTiming();
    app_common_destory_g_wnd();
    h.idle();
    state.ResumeTiming();
  }
  state.counters["frame_fraction"] =
      benchmark::Counter(double(state.iterations()) * kFrameSeconds,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MessageBoxBuildAndPaint)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
