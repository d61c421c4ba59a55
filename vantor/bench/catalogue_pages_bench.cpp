// Building the film detail page and the home page from their cached documents and painting each
// once, in the running client (headless backend), reported beside the 16.7 ms of one frame at
// 60 Hz: the counter "frame_fraction" is the wall time of one build and first paint (what a person
// waits, the client's other threads and the machine's load included) divided by 16.7 ms, and
// "cpu_frames" the UI thread's processor time in it over 16.7 ms.
// The catalogue stand-in serves the documents once; every timed build asks with the restored flag,
// so the stored records answer and no request leaves the client for them. A detail build lasts
// until its stored pictures are painted too, wherever they are decoded: "longest_pass_frames" is
// the UI thread's longest pass of the run (the activation, each pass of the run loop, the present)
// over 16.7 ms, and "passes" the passes of one build.
// While a build waits for the client's other threads, the virtual clock stands still: polling
// passes that moved it (as the tests' wait does) would draw a step of the home page's slide-in
// and of the loading animation at every poll, far more steps than a 60 Hz screen shows in that
// time. The home page's first paint is then the slide's first step a person sees, one frame
// after the build. The paint ends with the screen's update (the present), not with a test's
// snapshot, which copies the presented frame once more for the caller and which no person's
// screen does.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "app.h"
#include "app_harness.h"
#include "catalogue_server.h"
#include "iLumbraHDAppDelegate.h"
#include "page_home.h"
#include "page_movie_detail.h"
#include "platform/reachability.h"
#include "poster_decode.h"
#include "temp_dir.h"
#include "vzm/vz_task_manager.h"
#include "widget/listviewex.h"
#include "window/window.h"

namespace {

namespace fs = std::filesystem;
using Harness = qvtest::AppHarness<iLumbraHDAppDelegate>;
constexpr double kFrameSeconds = 1.0 / 60.0;

std::string g_server;
void set_servers(void) {
  for (const char *key : {"server.service", "server.catalogue"})
    vzm_settings_set_str_item(key, g_server.c_str());
}

std::string big_poster(int rmd, int id) {
  std::string n = std::to_string(id);
  return "<big_poster_movie_info rmd_index=\"" + std::to_string(rmd) + "\" movie_id=\"" + n +
         "\" movie_type=\"1\"><title>大片" + n + "</title><short_intro>简介" + n +
         "</short_intro><url_movie_detail action=\"0\">http://c.test/m/" + n +
         "</url_movie_detail><version>v" + n + "</version><url_big_poster>http://img.test/b/" + n +
         ".jpg</url_big_poster></big_poster_movie_info>";
}
std::string rmd_list(int index, int selected, const std::string &title, int films) {
  std::string x = "<recommend_info index=\"" + std::to_string(index) +
                  "\" action=\"0\" selected=\"" + std::to_string(selected) +
                  "\"><recommend_title>" + title + "</recommend_title>";
  for (int i = 0; i < films; ++i) {
    std::string n = std::to_string(7000 + index * 100 + i);
    x += "<recommend_movie_info movie_id=\"" + n + "\" movie_type=\"1\"><title>推荐" + n +
         "</title><single_intro>说明</single_intro><url_movie_detail>http://c.test/m/" + n +
         "</url_movie_detail><score>8.8</score><url_poster>http://img.test/p/" + n +
         ".jpg</url_poster></recommend_movie_info>";
  }
  return x + "</recommend_info>";
}

// One client for the whole run beside the catalogue stand-in (documents of a 30-episode film, a
// home page of 5 big posters and two lists of 12 films as the first channel). Never stopped (see
// app_screens_bench).
struct Client {
  qvtest::TempDir dir;
  cattest::CatalogueServer server;
  Harness *h = nullptr;
  window *host = nullptr;  // the home page's parent
};
Client &client() {
  static Client *c = [] {
    auto *c = new Client;
    std::string docs = c->dir.path() + "/docs";
    std::string gen =
        fs::path(VANTOR_CATALOGUE_SERVER).parent_path().string() + "/gen_catalogue.py";
    if (system(("python3 " + gen + " --out " + docs + " --episodes 30 > /dev/null").c_str()) != 0)
      abort();
    // The first channel is the home page: its frame address comes from the main frame.
    std::string main_frame;
    {
      std::ifstream in(docs + "/main_frame.cxml");
      main_frame.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    size_t first = main_frame.find("tab_type=\"1\"");
    if (first == std::string::npos) abort();
    main_frame.replace(first, 12, "tab_type=\"0\"");
    std::ofstream(docs + "/main_frame.cxml") << main_frame;
    std::string frame =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><page><big_poster_list total_count=\"5\">";
    for (int i = 0; i < 5; ++i) frame += big_poster(0, 6000 + i);
    frame += "</big_poster_list><recommend_list>" + rmd_list(0, 1, "热播", 12) +
             rmd_list(1, 0, "新片", 12) + "</recommend_list></page>";
    std::ofstream(docs + "/home_page_frame.cxml") << frame;
    std::ofstream(docs + "/home_page_ads.xml")
        << "<?xml version=\"1.0\" encoding=\"utf-8\"?><root><ads count=\"0\"></ads>"
           "<rmd_ads count=\"0\"></rmd_ads></root>";
    c->server.set_docs(docs);
    if (!c->server.start(c->dir.path())) abort();
    g_server = c->server.base();
    app_set_manager_started_hook(set_servers);
    platform::reachability_set_status_source(
        [](platform::Reachability::Kind) { return platform::NetworkStatus::kWifi; });
    c->h = new Harness(c->dir.path() + "/root", VANTOR_RESOURCES);
    c->h->start();
    c->h->run_for(6000);
    c->h->idle();
    rect r{0, 100, 1024, 768};
    c->host = create_window(9900, &r, 1, 0);
    return c;
  }();
  return *c;
}

// The page built until it shows its lists, its poster decoded and no stored picture still on its
// way (a page that decodes them at once has none on its way). With times, the activation (a
// pass of its own: a tap runs it in one) and every pass after it are timed there.
page_movie_detail *build_detail(Harness &h, int32_t restored, Harness::PassTimes *times = nullptr) {
  app_main_detail_block film{};
  film._movie_id = 4242;
  film._title = "影片";
  film._source_list = 2;
  film._restored = restored;
  page_movie_detail *p = nullptr;
  page_movie_detail_create(&p);
  int64_t cpu = Harness::thread_cpu_ns(), wall = Harness::wall_ns();
  if (page_movie_detail_activate(p, &film) != 0) abort();
  if (times != nullptr) times->add(Harness::thread_cpu_ns() - cpu, Harness::wall_ns() - wall);
  auto shown = [p] {
    return p->_body != nullptr && p->_related_list != nullptr && p->_play_list != nullptr &&
           (p->_comments_list != nullptr || p->_no_comments != nullptr) &&
           p->_poster_canvas != nullptr && poster_decode_pending() == 0;
  };
  // The passes run after the condition held may ask for more pictures (a cell painted for the
  // first time): waited for in turn.
  bool still = false;
  for (int round = 0; round < 20 && !still; ++round) still = h.wait_until_still_timed(shown, times);
  if (!still) abort();
  return p;
}

void BM_DetailPageFromCache(benchmark::State &state) {
  Client &c = client();
  Harness &h = *c.h;
  // The first build fetches and stores the documents; the second, untimed too, is the first
  // from the stored records (it reads them from the disk).
  for (int32_t restored : {0, 1}) {
    page_movie_detail *first = build_detail(h, restored);
    page_movie_detail_inactivate(first, nullptr);
    page_movie_detail_destroy(first);
    h.idle();
  }
  int64_t rows = 0;
  int64_t longest_cpu_ns = 0, passes = 0, wall_ns = 0, cpu_ns = 0;
  for (auto _ : state) {
    Harness::PassTimes times;
    const int64_t wall = Harness::wall_ns(), started_cpu = Harness::thread_cpu_ns();
    page_movie_detail *p = build_detail(h, 1, &times);
    int64_t cpu = Harness::thread_cpu_ns();
    h.application().update_screen();
    wall_ns += Harness::wall_ns() - wall;
    cpu_ns += Harness::thread_cpu_ns() - started_cpu;
    state.PauseTiming();
    longest_cpu_ns =
        std::max({longest_cpu_ns, times.longest_cpu_ns, Harness::thread_cpu_ns() - cpu});
    passes += times.passes;
    rows = p->_play_list != nullptr ? listviewex_get_row_num(p->_play_list) : 0;
    page_movie_detail_inactivate(p, nullptr);
    page_movie_detail_destroy(p);
    h.idle();
    state.ResumeTiming();
  }
  const double builds = double(std::max<int64_t>(state.iterations(), 1));
  state.counters["episode_rows"] = double(rows);
  state.counters["frame_fraction"] = double(wall_ns) / 1e9 / builds / kFrameSeconds;
  state.counters["cpu_frames"] = double(cpu_ns) / 1e9 / builds / kFrameSeconds;
  state.counters["longest_pass_frames"] = double(longest_cpu_ns) / 1e9 / kFrameSeconds;
  state.counters["passes"] = double(passes) / builds;
}
BENCHMARK(BM_DetailPageFromCache)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

page_home *build_home(Client &c, int32_t restored) {
  app_main_home_block block{};
  block._parent = reinterpret_cast<uintptr_t>(&c.host->base);
  block._restored = restored;
  page_home *p = nullptr;
  page_home_create(&p);
  if (page_home_activate(p, &block) != 0) abort();
  c.h->wait_until_still([p] { return p->carousel != nullptr && p->state.count > 0; });
  return p;
}

void BM_HomePageFromCache(benchmark::State &state) {
  Client &c = client();
  Harness &h = *c.h;
  app_main_home_block kept{};
  page_home *first = build_home(c, 0);
  page_home_inactivate(first, &kept);
  page_home_destroy(first);
  h.idle();
  int64_t posters = 0, wall_ns = 0, cpu_ns = 0;
  for (auto _ : state) {
    const int64_t wall = Harness::wall_ns(), cpu = Harness::thread_cpu_ns();
    page_home *p = build_home(c, 1);
    h.run_for(16);  // the slide's first step
    h.application().update_screen();
    wall_ns += Harness::wall_ns() - wall;
    cpu_ns += Harness::thread_cpu_ns() - cpu;
    state.PauseTiming();
    posters = p->state.count;
    app_main_home_block block{};
    block._parent = reinterpret_cast<uintptr_t>(&c.host->base);
    page_home_inactivate(p, &block);
    page_home_destroy(p);
    h.idle();
    state.ResumeTiming();
  }
  const double builds = double(std::max<int64_t>(state.iterations(), 1));
  state.counters["big_posters"] = double(posters);
  state.counters["frame_fraction"] = double(wall_ns) / 1e9 / builds / kFrameSeconds;
  state.counters["cpu_frames"] = double(cpu_ns) / 1e9 / builds / kFrameSeconds;
}
BENCHMARK(BM_HomePageFromCache)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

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
