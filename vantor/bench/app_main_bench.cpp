// Building the main window from the cached main frame and painting it once, in the running
// client (headless backend), reported beside the 16.7 ms of one frame at 60 Hz: the counter
// "frame_fraction" is the time of one build and first paint divided by 16.7 ms. The second
// case reads a damaged 16,000-tab main frame (2 MB) from the cache file each time: the client
// keeps its first MOVIE_DATA_MAX_TABS tabs and builds the bar and the more window from them;
// "frames_per_100_tabs" is that time in 16.7 ms frames per 100 tabs of the document.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "app_harness.h"
#include "app_main_wnd.h"
#include "iLumbraHDAppDelegate.h"
#include "interface/linux/resource_path.h"
#include "movie_data.h"
#include "platform/reachability.h"
#include "temp_dir.h"

namespace {

using Harness = qvtest::AppHarness<iLumbraHDAppDelegate>;
constexpr double kFrameSeconds = 1.0 / 60.0;

// The client's data root; removed by main, as the process ends without destructors.
qvtest::TempDir *g_dir = new qvtest::TempDir;

// One client for the whole run, without a catalogue server: the main frame comes from the copy
// the start put into the temporary folder. Never stopped (see app_screens_bench).
Harness &client() {
  static Harness *h = [] {
    auto *c = new Harness(g_dir->path() + "/root", VANTOR_RESOURCES);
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

void BM_MainWindowFrom16000TabFrame(benchmark::State &state) {
  Harness &h = client();
  constexpr int kTabs = 16000;
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?><main_frame><tabs>";
  for (int i = 0; i < kTabs; ++i) {
    xml += "<tab_info tab_type=\"2\" value=\"" + std::to_string(i) + "\"><title>Channel " +
           std::to_string(i) + "</title><page_url>catalogue.test/xml/tab_" + std::to_string(i) +
           ".cxml</page_url></tab_info>";
  }
  xml += "</tabs><rmd_app_url>catalogue.test/rmd_app.cxml</rmd_app_url></main_frame>";
  const std::string cached = std::string(get_temporary_path()) + "main_frame.cxml";
  std::ofstream(cached, std::ios::binary | std::ios::trunc) << xml;
  // Offline and not restored: the window reads the frame from the cache file each time.
  platform::reachability_set_status_source(
      [](platform::Reachability::Kind) { return platform::NetworkStatus::kNotReachable; });
  platform::reachability_report_change(platform::Reachability::Kind::kLocalWifi);
  platform::reachability_report_change(platform::Reachability::Kind::kInternet);
  h.idle();
  app_main_window_block block{};
  int64_t entries = 0;
  for (auto _ : state) {
    app_main_wnd *wnd = nullptr;
    app_main_wnd_create(&wnd);
    app_main_wnd_activate(wnd, &block);
    h.wait_until([wnd] { return wnd->_loading == nullptr; });
    h.snapshot();
    state.PauseTiming();
    entries = wnd->_more_container != nullptr ? get_sub_widget_count(wnd->_more_container) : 0;
    app_main_wnd_inactivate(wnd, &block);
    app_main_wnd_destroy(wnd);
    h.idle();
    state.ResumeTiming();
  }
  platform::reachability_set_status_source(nullptr);
  platform::reachability_report_change(platform::Reachability::Kind::kLocalWifi);
  platform::reachability_report_change(platform::Reachability::Kind::kInternet);
  h.idle();
  state.counters["document_bytes"] = double(xml.size());
  state.counters["more_widgets"] = double(entries);  // entries and separators built
  state.counters["frame_fraction"] =
      benchmark::Counter(double(state.iterations()) * kFrameSeconds,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["frames_per_100_tabs"] =
      benchmark::Counter(double(state.iterations()) * kFrameSeconds * (kTabs / 100.0),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MainWindowFrom16000TabFrame)->Unit(benchmark::kMillisecond);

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
  std::error_code ignored;
  std::filesystem::remove_all(g_dir->path(), ignored);
  _exit(0);
}
