// Building the main window from the cached main frame and painting it once, in the running
// client (headless backend), reported beside the 16.7 ms of one frame at 60 Hz: the counter
// "frame_fraction" is the time of one build and first paint divided by 16.7 ms.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "app_harness.h"
#include "app_main_wnd.h"
#include "iLumbraHDAppDelegate.h"
#include "temp_dir.h"

namespace {

using Harness = qvtest::AppHarness<iLumbraHDAppDelegate>;
constexpr double kFrameSeconds = 1.0 / 60.0;

// One client for the whole run, without a catalogue server: the main frame comes from the copy
// the start put into the temporary folder. Never stopped (see app_screens_bench).
Harness &client() {
  static qvtest::TempDir *dir = new qvtest::TempDir;
  static Harness *h = [] {
    auto *c = new Harness(dir->path() + "/root", VANTOR_RESOURCES);
    c->start();
    return c;
  }();
  return *h;
}

void BM_MainWindowFromCachedFrame(benchmark::State &state) {
  Harness &h = client();
  app_main_window_block block{};
  block._restored = 1;  // the frame parsed once answers from the store after the first build
  int64_t buttons = 0;
  for (auto _ : state) {
    app_main_wnd *wnd = nullptr;
    app_main_wnd_create(&wnd);
    app_main_wnd_activate(wnd, &block);
    h.wait_until([wnd] { return wnd->_loading == nullptr; });
    h.snapshot();
    state.PauseTiming();
    buttons = get_sub_widget_count(wnd->_bottom);
    app_main_wnd_inactivate(wnd, &block);
    app_main_wnd_destroy(wnd);
    h.idle();
    state.ResumeTiming();
  }
  state.counters["bar_widgets"] = double(buttons);
  state.counters["frame_fraction"] =
      benchmark::Counter(double(state.iterations()) * kFrameSeconds,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MainWindowFromCachedFrame)->Unit(benchmark::kMillisecond);

}  // namespace

// The client is never stopped (its threads stay joinable), so the process ends without running
// the static destructors once the results are out.
int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}
