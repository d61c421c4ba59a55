// The category page in the running client (headless backend) against the catalogue stand-in on
// 127.0.0.1, serving one list page of 1,000 films with their posters. Two figures, each beside
// the 16.7 ms of one frame at 60 Hz:
// - BM_CategoryDrag1000: one frame of dragging the list in poster mode (a finger move, the work
//   it posts: next batches of cells, poster answers, then a full-screen paint); the counters
//   give the median frame time and "frame_fraction", that median over 16.7 ms.
// - BM_CategoryBatch60: building the next 60-cell batch (event 1580), bringing its first row to
//   the top of the list and painting the screen; "frame_fraction" is the mean over 16.7 ms. The
//   paint ends with the screen's update (the present), not with a test's snapshot, which copies
//   the presented frame once more for the caller and which no person's screen does.
// - BM_CategoryPageStoredPosters: list page 1 asked for again and built, until the first screen's
//   cells show their stored posters and no picture is on its way: "frame_fraction" is the UI
//   thread's CPU time of it over 16.7 ms, "longest_pass_frames" the longest pass of the run
//   (the request, each pass of the run loop, the present).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app.h"
#include "app_harness.h"
#include "app_main.h"
#include "app_main_wnd.h"
#include "app/client_process.h"
#include "catalogue_server.h"
#include "event/event.h"
#include "event/event_process.h"
#include "iLumbraHDAppDelegate.h"
#include "page_category.h"
#include "poster_decode.h"
#include "shell/app_module_scheduler.h"
#include "temp_dir.h"
#include "widget/container.h"
#include "widget/listviewex.h"

namespace {

using Harness = qvtest::AppHarness<iLumbraHDAppDelegate>;
constexpr double kFrameSeconds = 1.0 / 60.0;
constexpr int kFilms = 1000;

std::string g_server;
void set_servers(void) {
  clienttest::point_servers_at(g_server);
}

std::string read_all(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

app_main_wnd *main_wnd() {
  app_main_module *m = app_main_module_get();
  app_main_param_data state{};
  app_module_scheduler *s = nullptr;
  app_module_get_module_scheduler(&s);
  app_module_scheduler_get_app_main_param_data(s, &state);
  if (m == nullptr || state._kind != APP_MAIN_KIND_MAIN) return nullptr;
  return static_cast<app_main_wnd *>(m->_page);
}
widget *channel(int i) {
  app_main_wnd *w = main_wnd();
  return w != nullptr && w->_bottom != nullptr
             ? get_sub_widget_by_id(w->_bottom, APP_MAIN_WND_CHANNEL_ID + i)
             : nullptr;
}
page_category *page() {
  app_main_wnd *w = main_wnd();
  return w != nullptr ? static_cast<page_category *>(app_main_wnd_get_page_category(w)) : nullptr;
}

// The home page's stand-in (another part of the client builds the home page).
int g_home = 0;
const app_main_channel_page_ops kHomeStandIn = {[](void **p) -> int32_t {
                                                  *p = &g_home;
                                                  return 0;
                                                },
                                                [](void *, void *) -> int32_t { return 0; },
                                                [](void *, void *) -> int32_t { return 0; },
                                                [](void *) -> int32_t { return 0; },
                                                nullptr,
                                                nullptr};

// One client and one stand-in for the whole run, never stopped (see app_screens_bench): the
// client is on the first category channel with the 1,000-film list page shown in poster mode.
struct Setup {
  qvtest::TempDir dir;
  cattest::CatalogueServer server;
  Harness *h = nullptr;
  bool ok = false;
};
Setup *g_setup = nullptr;
Setup &setup() {
  static Setup *s = [] {
    auto *st = g_setup = new Setup;
    std::string docs = st->dir.path() + "/docs";
    std::string gen = VANTOR_CATALOGUE_SERVER;
    gen.replace(gen.rfind("serve.py"), 8, "gen_catalogue.py");
    if (std::system(("python3 " + gen + " --out " + docs + " --films " + std::to_string(kFilms) +
                     " > /dev/null")
                        .c_str()) != 0)
      return st;
    // One list page only: pulling past the end asks for nothing.
    std::string list = read_all(docs + "/movie_list.cxml");
    size_t at = list.find("total_page=\"");
    if (at != std::string::npos) {
      size_t end = list.find('"', at + 12);
      list.replace(at + 12, end - at - 12, "1");
    }
    std::ofstream(docs + "/movie_list.cxml") << list;
    std::ofstream(docs + "/movie_list_p1.cxml") << list;
    // The home tab first (the home page is not measured here), then one category channel.
    std::ofstream(docs + "/main_frame.cxml")
        << "<?xml version=\"1.0\" encoding=\"utf-8\"?><main_frame><tabs><tab_info "
           "tab_type=\"0\" value=\"h\"><title>首页</title><page_url>catalogue.test/xml/"
           "tab_0.cxml</page_url></tab_info><tab_info tab_type=\"1\" value=\"c1\"><title>频道"
           "</title><page_url>catalogue.test/xml/tab_1.cxml</page_url></tab_info></tabs>"
           "<rmd_app_url>catalogue.test/rmd_app.cxml</rmd_app_url></main_frame>";
    st->server.set_docs(docs);
    if (!st->server.start(st->dir.path())) return st;
    st->server.control("/_fault", "{\"path\": \"/ipad_version\", \"status\": 404}");
    g_server = st->server.base();
    app_set_manager_started_hook(set_servers);
    app_main_wnd_register_channel_page(0, &kHomeStandIn);
    st->h = new Harness(st->dir.path() + "/root", VANTOR_RESOURCES);
    st->h->set_before_start(clienttest::reset_process);
    if (!st->h->start()) return st;
    st->h->run_for(6000);
    if (!st->h->wait_until([] { return channel(1) != nullptr; })) return st;
    rect r{};
    st->h->run_for(1000);
    get_widget_screen_rect(channel(1), &r);
    st->h->tap(float(r.left + r.right) / 2, float(r.top + r.bottom) / 2);
    st->h->wait_until([] { return page() != nullptr; });
    st->ok = st->h->wait_until([] {
      page_category *p = page();
      return p != nullptr && p->_list != nullptr && p->_built > 0 && p->_loading == nullptr;
    });
    if (st->ok) page_category_set_view_mode(page(), 0);
    st->h->idle();
    return st;
  }();
  return *s;
}

// Shows list page 1 anew (its first batch built, at the top) when every film was built.
bool fresh_list(Setup &s) {
  page_category *p = page();
  if (p->_built < kFilms) return true;
  page_category_switch_movie_list_page(p, 1);
  return s.h->wait_until([] {
    page_category *q = page();
    return q != nullptr && q->_list != nullptr && q->_built > 0 && q->_built < kFilms &&
           q->_loading == nullptr;
  });
}

void BM_CategoryDrag1000(benchmark::State &state) {
  Setup &s = setup();
  if (!s.ok) {
    state.SkipWithError("the category page did not come up");
    return;
  }
  Harness &h = *s.h;
  std::vector<double> frames;
  rect r{};
  get_widget_screen_rect(page()->_list, &r);
  const float x = float(r.left + 40), top = float(r.top + 30), bottom = float(r.bottom - 30);
  float y = bottom;
  float step = -24;  // upwards: towards the list's end
  eui_point before{}, after{};
  listviewex_get_offset(page()->_list, &before);
  h.touch(platform::EventType::kTouchBegan, x, y);
  for (auto _ : state) {
    y += step;
    auto t0 = std::chrono::steady_clock::now();
    h.touch(platform::EventType::kTouchMoved, x, y);
    h.snapshot();
    auto t1 = std::chrono::steady_clock::now();
    frames.push_back(std::chrono::duration<double>(t1 - t0).count());
    state.SetIterationTime(frames.back());
    if (y <= top || y >= bottom) {
      // End of a stroke: lift the finger and start again; turn round at either end of the list.
      state.PauseTiming();
      h.touch(platform::EventType::kTouchEnded, x, y);
      h.run_for(2000);
      h.idle();
      listviewex_get_offset(page()->_list, &after);
      if (after.y == before.y) step = -step;
      before = after;
      y = step < 0 ? bottom : top;
      h.touch(platform::EventType::kTouchBegan, x, y);
      state.ResumeTiming();
    }
  }
  h.touch(platform::EventType::kTouchEnded, x, y);
  h.run_for(2000);
  h.idle();
  std::sort(frames.begin(), frames.end());
  double median = frames.empty() ? 0 : frames[frames.size() / 2];
  state.counters["built_cells"] = double(page()->_built);
  state.counters["median_ms"] = median * 1e3;
  state.counters["p90_ms"] = frames.empty() ? 0 : frames[frames.size() * 9 / 10] * 1e3;
  state.counters["frame_fraction"] = median / kFrameSeconds;
}
// Enough frames to drag through the whole list and back.
BENCHMARK(BM_CategoryDrag1000)->UseManualTime()->Iterations(1500)->Unit(benchmark::kMillisecond);

void BM_CategoryBatch60(benchmark::State &state) {
  Setup &s = setup();
  if (!s.ok) {
    state.SkipWithError("the category page did not come up");
    return;
  }
  Harness &h = *s.h;
  int64_t made = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!fresh_list(s)) {
      state.SkipWithError("list page 1 did not come back");
      break;
    }
    page_category *p = page();
    int32_t first = p->_built;
    state.ResumeTiming();
    event *ev = create_event(p->_list, PAGE_CATEGORY_EVENT_NEXT_BATCH, nullptr, nullptr);
    if (ev != nullptr && post_event(ev) != 0) destroy_event(ev);
    h.idle();
    // The batch's first row at the top of the list, then the frame that shows it.
    widget *cell = listviewex_get_cell(p->_list, first / 3, 0);
    if (cell != nullptr) {
      rect c{};
      get_widget_rect(cell, &c);
      eui_point at{0, c.top};
      listviewex_set_offset(p->_list, &at, 0);
    }
    h.application().update_screen();
    state.PauseTiming();
    made += p->_built - first;
    state.ResumeTiming();
  }
  state.counters["cells_per_batch"] =
      state.iterations() > 0 ? double(made) / double(state.iterations()) : 0;
  state.counters["frame_fraction"] =
      benchmark::Counter(double(state.iterations()) * kFrameSeconds,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CategoryBatch60)->Unit(benchmark::kMillisecond);

// The cells of the first screen (two rows of five) hold their posters.
bool first_screen_posters() {
  page_category *p = page();
  if (p == nullptr || p->_list == nullptr || p->_loading != nullptr || p->_built == 0) return false;
  for (int32_t i = 0; i < 10; ++i) {
    widget *w = listviewex_get_cell(p->_list, i, 0);
    auto *cell = w != nullptr ? static_cast<page_category_cell *>(get_widget_data(w)) : nullptr;
    if (cell == nullptr || cell->poster == nullptr) return false;
  }
  return true;
}

void BM_CategoryPageStoredPosters(benchmark::State &state) {
  Setup &s = setup();
  if (!s.ok) {
    state.SkipWithError("the category page did not come up");
    return;
  }
  Harness &h = *s.h;
  // The first screen's posters downloaded and stored once.
  page_category_switch_movie_list_page(page(), 1);
  if (!h.wait_until(first_screen_posters)) {
    state.SkipWithError("the posters did not come");
    return;
  }
  h.run_for(3000);
  h.idle();
  int64_t longest_cpu_ns = 0, passes = 0;
  auto shown = [] { return first_screen_posters() && poster_decode_pending() == 0; };
  for (auto _ : state) {
    Harness::PassTimes times;
    int64_t cpu = Harness::thread_cpu_ns(), wall = Harness::wall_ns();
    page_category_switch_movie_list_page(page(), 1);
    times.add(Harness::thread_cpu_ns() - cpu, Harness::wall_ns() - wall);
    bool still = false;
    for (int round = 0; round < 20 && !still; ++round) still = h.wait_until_still_timed(shown, &times);
    if (!still) {
      state.SkipWithError("the list page did not come back with its posters");
      break;
    }
    cpu = Harness::thread_cpu_ns();
    h.application().update_screen();
    state.PauseTiming();
    longest_cpu_ns = std::max({longest_cpu_ns, times.longest_cpu_ns, Harness::thread_cpu_ns() - cpu});
    passes += times.passes;
    state.ResumeTiming();
  }
  state.counters["frame_fraction"] =
      benchmark::Counter(double(state.iterations()) * kFrameSeconds,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["longest_pass_frames"] = double(longest_cpu_ns) / 1e9 / kFrameSeconds;
  state.counters["passes"] = double(passes) / double(std::max<int64_t>(state.iterations(), 1));
}
BENCHMARK(BM_CategoryPageStoredPosters)->Unit(benchmark::kMillisecond);

}  // namespace

// The client is never stopped (its threads stay joinable), so the process ends without running
// the static destructors once the results are out.
int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_setup != nullptr) g_setup->server.stop();  // the stand-in is a child process of its own
  std::fflush(stdout);
  std::fflush(stderr);
  std::error_code ignored;
  if (g_setup != nullptr) std::filesystem::remove_all(g_setup->dir.path(), ignored);
  _exit(0);
}
