// Building a search result page of 200 films from its answer and painting it once, in the
// running client (headless backend), reported beside the 16.7 ms of one frame at 60 Hz: the
// counter "frame_fraction" is the time of one build and first paint divided by 16.7 ms. The
// second case has every film's poster stored: the cells near the row on top get their pictures
// decoded and stretched, as when the list stops, and the case lasts until they are painted.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app_harness.h"
#include "event/event.h"
#include "event/event_dispatcher.h"
#include "event/event_process.h"
#include "iLumbraHDAppDelegate.h"
#include "movie_data.h"
#include "page_search_result.h"
#include "platform/image.h"
#include "temp_dir.h"
#include "widget/listviewex.h"
#include "widget/widget.h"

namespace {

using Harness = qvtest::AppHarness<iLumbraHDAppDelegate>;
constexpr double kFrameSeconds = 1.0 / 60.0;

// The client's data root; removed by main, as the process ends without destructors.
qvtest::TempDir *g_dir = new qvtest::TempDir;

// One client for the whole run, without a catalogue server. Never stopped (see
// app_screens_bench).
Harness &client() {
  static Harness *h = [] {
    auto *c = new Harness(g_dir->path() + "/root", VANTOR_RESOURCES);
    c->start();
    return c;
  }();
  return *h;
}

// An answer of n films with every text a cell shows.
SearchResult *answer_of(int32_t n) {
  void *record = nullptr;
  movie_data_record_create(MOVIE_DATA_SEARCH_RESULT, &record);
  auto *answer = static_cast<SearchResult *>(record);
  for (int32_t i = 0; i < n; ++i) {
    void *entry = nullptr;
    movie_data_entry_create(MDE_MOVIE, &entry);
    auto *m = static_cast<MovieInfo *>(entry);
    m->movie_id = 10000 + i;
    m->year = 2000 + i % 20;
    m->pay_type = i % 3 == 0;
    auto set = [](vstring *v, const std::string &t) {
      vstring_copy_from_cstr(v, t.c_str(), uint32_t(t.size()));
    };
    set(&m->title, "影片 Film " + std::to_string(i));
    set(&m->single_intro, "一句话介绍 " + std::to_string(i));
    set(&m->intro, "影片的介绍，讲述了一个很长的故事。A long introduction of the film.");
    set(&m->score, i % 4 == 0 ? "" : "8.5");
    set(&m->director, "导演");
    set(&m->artist, "主演甲 主演乙");
    set(&m->version_info, "更新至" + std::to_string(i % 30) + "集");
    list_push(&answer->results.movies, m);
  }
  return answer;
}

void BM_SearchResultPage200(benchmark::State &state) {
  Harness &h = client();
  SearchResult *answer = answer_of(200);
  int64_t rows = 0;
  for (auto _ : state) {
    page_search_result *page = nullptr;
    page_search_result_create(&page);
    snprintf(page->key, sizeof page->key, "film");
    page_search_result_build(page, answer);
    h.snapshot();
    state.PauseTiming();
    rows = listviewex_get_row_num(page->result_list);
    page_search_result_destroy(page);
    h.idle();
    state.ResumeTiming();
  }
  movie_data_record_destroy(MOVIE_DATA_SEARCH_RESULT, answer);
  state.counters["films"] = double(rows);
  state.counters["frame_fraction"] =
      benchmark::Counter(double(state.iterations()) * kFrameSeconds,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SearchResultPage200)->Unit(benchmark::kMillisecond);

// A stored poster file of the size the fixture's pictures are not: 240 x 336, stretched down.
const std::string &poster_file() {
  static const std::string path = [] {
    const std::string dir = g_dir->path() + "/poster";
    std::filesystem::create_directories(dir);
    Harness::save_png(platform::Image(240, 336, 0xFF3366AAu), dir, "poster.png");
    return dir + "/poster.png";
  }();
  return path;
}

// The cells that hold their decoded picture.
int64_t decoded_cells(widget *list) {
  int64_t decoded = 0;
  int32_t rows = listviewex_get_row_num(list);
  for (int32_t r = 0; r < rows; ++r) {
    auto *item =
        static_cast<page_search_result_item *>(get_widget_data(listviewex_get_cell(list, r, 0)));
    decoded += item != nullptr && item->picture != nullptr;
  }
  return decoded;
}

// From the answer to the visible cells painted with their posters: the page's build and first
// paint (the pass that builds it), then the passes that take the decoded pictures and paint them,
// until every cell near the row on top shows its poster. frame_fraction is the UI thread's CPU
// time of all of them, first_pass_frames that of the first, longest_pass_frames the longest pass
// of the run, and to_posters_ms the real time from the answer to the last poster painted.
void BM_SearchResultPage200StoredPosters(benchmark::State &state) {
  Harness &h = client();
  SearchResult *answer = answer_of(200);
  const std::string &file = poster_file();
  int64_t decoded = 0;
  int64_t first_cpu_ns = 0, longest_cpu_ns = 0, wall_ns = 0, passes = 0;
  for (auto _ : state) {
    int64_t wall = Harness::wall_ns(), cpu = Harness::thread_cpu_ns();
    page_search_result *page = nullptr;
    page_search_result_create(&page);
    snprintf(page->key, sizeof page->key, "film");
    page_search_result_build(page, answer);
    widget *list = page->result_list;
    int32_t rows = listviewex_get_row_num(list);
    for (int32_t r = 0; r < rows; ++r) {
      widget *cell = listviewex_get_cell(list, r, 0);
      auto *item = static_cast<page_search_result_item *>(get_widget_data(cell));
      vstring_copy_from_cstr(&item->picture_path, file.c_str(), uint32_t(file.size()));
    }
    event *ev = create_event(list, EUI_EVENT_STOP_SCROLLING, nullptr, nullptr);
    if (ev != nullptr) send_event(ev);
    h.snapshot();
    int64_t first = Harness::thread_cpu_ns() - cpu;
    first_cpu_ns += first;
    longest_cpu_ns = std::max(longest_cpu_ns, first);
    // The cells from the row on top to 17 rows below it get their pictures.
    int64_t wanted = std::min<int64_t>(rows, 18);
    Harness::PassTimes times;
    if (!h.wait_until_still_timed([&] { return decoded_cells(list) >= wanted; }, &times)) abort();
    wall_ns += Harness::wall_ns() - wall;
    longest_cpu_ns = std::max(longest_cpu_ns, times.longest_cpu_ns);
    passes += times.passes + 1;
    state.PauseTiming();
    decoded = decoded_cells(list);
    page_search_result_destroy(page);
    h.idle();
    state.ResumeTiming();
  }
  movie_data_record_destroy(MOVIE_DATA_SEARCH_RESULT, answer);
  double runs = double(std::max<int64_t>(state.iterations(), 1));
  state.counters["decoded"] = double(decoded);
  state.counters["frame_fraction"] =
      benchmark::Counter(double(state.iterations()) * kFrameSeconds,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["first_pass_frames"] = double(first_cpu_ns) / runs / 1e9 / kFrameSeconds;
  state.counters["longest_pass_frames"] = double(longest_cpu_ns) / 1e9 / kFrameSeconds;
  state.counters["passes"] = double(passes) / runs;
  state.counters["to_posters_ms"] = double(wall_ns) / runs / 1e6;
}
BENCHMARK(BM_SearchResultPage200StoredPosters)->Unit(benchmark::kMillisecond);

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
