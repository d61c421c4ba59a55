// The local window over a shared documents folder of 10,000 files, in the running client
// (headless backend):
//   BM_SynchroniseDocuments: one pass of the shared folder's synchronisation when the window
//     already shows every file (what a screen unlock runs), beside BM_DuSb, `du -sb` over the
//     same folder, in the same run;
//   BM_FirstFill: the window's list rebuilt from nothing (the activation's filling);
//   BM_ScrollFrame: one step of scrolling that grid (offset moved, screen composed), reported
//     as "frame_fraction", the time of one step over the 16.7 ms of a frame at 60 Hz.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app.h"
#include "app_harness.h"
#include "iLumbraHDAppDelegate.h"
#include "local_library.h"
#include "local_wnd.h"
#include "media_clips.h"
#include "shell/app_module_scheduler.h"
#include "temp_dir.h"
#include "widget/listviewex.h"

namespace {

using Harness = qvtest::AppHarness<iLumbraHDAppDelegate>;
constexpr double kFrameSeconds = 1.0 / 60.0;
// LOCAL_WND_BENCH_FILES overrides the count (for profiling a smaller folder).
int files_count(void) {
  const char *n = getenv("LOCAL_WND_BENCH_FILES");
  return n != nullptr && atoi(n) > 0 ? atoi(n) : 10000;
}

std::string g_docs;

// The client's data root; removed by main, as the process ends without destructors.
qvtest::TempDir *g_dir = new qvtest::TempDir;

// One client for the whole run, with the local window shown over 10,000 files (100 of them
// directories of 10 files, the rest files of a few KiB). Never stopped (see app_screens_bench).
Harness &client() {
  static Harness *h = [] {
    auto *c = new Harness(g_dir->path() + "/root", VANTOR_RESOURCES);
    c->start();
    g_docs = local_func_get_usb_path();
    const int files = files_count();
    for (int i = 0; i < files; ++i) {
      if (i % 100 == 0) {
        std::string d = g_docs + "dir_" + std::to_string(i);
        mkdir(d.c_str(), 0755);
        for (int j = 0; j < 10; ++j)
          std::ofstream(d + "/f" + std::to_string(j) + ".txt") << std::string(1000 + j, 'x');
        continue;
      }
      std::ofstream(g_docs + "film_" + std::to_string(i) + ".mp4")
          << std::string(2048 + i % 512, 'x');
    }
    app_module_scheduler *s = nullptr;
    app_module_get_module_scheduler(&s);
    int32_t current = 0;
    app_module_scheduler_get_current_module(s, &current);
    app_module_scheduler_switch(s, APP_MODULE_LOCAL, current, nullptr, nullptr, 0, current);
    c->idle();
    return c;
  }();
  return *h;
}

local_module *module() {
  return local_get_handle()->module;
}

void BM_SynchroniseDocuments(benchmark::State &state) {
  Harness &h = client();
  local_module *m = module();
  for (auto _ : state) {
    local_func_synchronize_usb_file(m);
    h.idle();
  }
  state.counters["cells"] = double(listviewex_get_row_num(m->view->main_list));
}
BENCHMARK(BM_SynchroniseDocuments)->Unit(benchmark::kMillisecond);

void BM_DuSb(benchmark::State &state) {
  client();
  for (auto _ : state) {
    std::string out;
    qvtest::run_tool({"du", "-sb", g_docs}, &out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_DuSb)->Unit(benchmark::kMillisecond);

void BM_FirstFill(benchmark::State &state) {
  Harness &h = client();
  local_module *m = module();
  for (auto _ : state) {
    local_func_task_listview_activate(m);
    h.idle();
  }
  state.counters["cells"] = double(listviewex_get_row_num(m->view->main_list));
}
BENCHMARK(BM_FirstFill)->Unit(benchmark::kMillisecond);

void BM_ScrollFrame(benchmark::State &state) {
  Harness &h = client();
  widget *list = module()->view->main_list;
  eui_point offset{0, 0};
  int32_t step = 0;
  for (auto _ : state) {
    // Down through the first 200 rows of cells and back, 60 points a frame.
    offset.y = (step++ % 400) * 60;
    listviewex_set_offset(list, &offset, 0);
    h.idle();
    h.snapshot();
  }
  state.counters["frame_fraction"] =
      benchmark::Counter(double(state.iterations()) * kFrameSeconds,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ScrollFrame)->Unit(benchmark::kMillisecond);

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
