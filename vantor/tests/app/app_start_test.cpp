// The whole client started headless through its application delegate, against the catalogue
// stand-in on 127.0.0.1, on the virtual clock: the start-up order and the reverse shut-down, the
// loading screen with its pictures, downloads and timers, the next start's downloaded pictures,
// and the folders of older installations.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "client_process.h"
#include "app.h"
#include "app_harness.h"
#include "catalogue_server.h"
#include "iLumbraHDAppDelegate.h"
#include "interface/qv_device.h"
#include "interface/qv_network.h"
#include "movie_data_internal.h"
#include "page_browser_table.h"
#include "page_loading.h"
#include "page_search_table.h"
#include "shell/app_module_scheduler.h"
#include "temp_dir.h"
#include "vzm/vz_interface.h"
#include "vzm/vz_task_manager.h"

namespace {
namespace app_start_test {

namespace fs = std::filesystem;
using Harness = qvtest::AppHarness<iLumbraHDAppDelegate>;

std::vector<std::string> g_steps;
void on_step(const char *step) {
  g_steps.emplace_back(step);
}

std::string g_server;
void set_servers(void) {
  for (const char *key : {"server.catalogue", "server.service", "server.host_table"})
    vzm_settings_set_str_item(key, g_server.c_str());
}

// A process that ran a client before: the engine and the network layer start afresh.
void fresh_process(void) {
  // The client's version declaration replaced the engine's own version text.
  clienttest::reset_process();
}

// The stand-in for the main browse module: it records when it was activated.
std::vector<uint64_t> g_main_activations;
uint64_t g_virtual_ms = 0;
int g_main_instance = 0;
const APP_MODULE_OPS kRecordingMain = {[](void **instance) -> int32_t {
                                         *instance = &g_main_instance;
                                         return 0;
                                       },
                                       [](void *) -> int32_t { return 0; },
                                       [](void *) -> int32_t { return 0; },
                                       [](void *) -> int32_t { return 0; },
                                       [](void *, void *) -> int32_t {
                                         g_main_activations.push_back(g_virtual_ms);
                                         return 0;
                                       },
                                       [](void *, void *) -> int32_t { return 0; },
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};

// What each loading-screen download ended with, on the UI thread: (file name, status).
std::vector<std::pair<std::string, int32_t>> g_downloads;
void on_download(const char *name, int32_t status) {
  g_downloads.emplace_back(name, status);
}
int32_t download_status(const std::string &name) {
  for (auto &d : g_downloads)
    if (d.first == name) return d.second;
  return -1000;
}

std::string file_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int32_t busy_manager(uint32_t *, uint32_t *) {
  return PAGE_LOADING_BUSY;
}

// The status bar shown over the screen's top: windows start below it.
const int32_t kBar = 20;

uint32_t rgb(uint32_t pixel) {
  return pixel & 0xFFFFFFu;
}
bool near(uint32_t a, uint32_t b, int tolerance = 24) {
  for (int shift = 0; shift < 24; shift += 8) {
    int x = int((a >> shift) & 0xFF), y = int((b >> shift) & 0xFF);
    if (std::abs(x - y) > tolerance) return false;
  }
  return true;
}

// An animation frame stands at the point and a few points around it: colours far from the
// background's (the GIF's palette and dithering move colours, so none is matched exactly).
bool is_animation(const platform::Image &shot, int32_t x, int32_t y, uint32_t background) {
  for (int32_t d : {-5, 0, 5})
    if (near(rgb(shot.at(x + d, y + d)), background, 60)) return false;
  return true;
}

const std::vector<std::string> kStartOrder = {
    "+download manager", "+common resources", "+system events", "+settings",
    "+module scheduler", "+catalogue data",   "+ratings",       "+ads",
    "+history",          "+user",
    "+statistics",       "+save flow",      "+player core"};
const std::vector<std::string> kStopOrder = {
    "-save flow",        "-statistics",     "-user",
    "-history",  "-ads",           "-ratings",          "-catalogue data",
    "-module scheduler", "-settings", "-system events", "-common resources", "-download manager"};

class AppStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_steps.clear();
    g_main_activations.clear();
    g_virtual_ms = 0;
    ASSERT_TRUE(server_.start(dir_.path(), pictures_));
    g_server = server_.base();
    app_set_step_listener(on_step);
    app_set_manager_started_hook(set_servers);
    app_module_scheduler_register_module(APP_MODULE_MAIN, &kRecordingMain);
  }
  void TearDown() override {
    page_loading_set_task_query(nullptr);
    page_loading_set_download_listener(nullptr);
    app_set_step_listener(nullptr);
    app_set_manager_started_hook(nullptr);
    app_module_scheduler_register_module(APP_MODULE_MAIN, nullptr);
    server_.stop();
  }

  std::string root() const { return dir_.path() + "/root"; }
  std::string home() const { return root() + "/Documents/.config/"; }
  std::string temp() const { return root() + "/Library/Caches/tmp/"; }

  void run_for(Harness &h, uint64_t ms) {
    // The recording module reads the virtual time the switch happened at, in steps of 100 ms.
    for (uint64_t done = 0; done < ms;) {
      uint64_t step = std::min<uint64_t>(100, ms - done);
      g_virtual_ms += step;
      h.run_for(step);
      done += step;
    }
  }

  bool fetched(Harness &h, const std::string &path, const std::string &query = "") {
    return h.wait_until([&] {
      for (auto &r : server_.requests_to(path))
        if (r.query.find(query) != std::string::npos) return true;
      return false;
    });
  }

  qvtest::TempDir dir_;
  std::string pictures_ = dir_.path() + "/pictures";
  cattest::CatalogueServer server_;
};

TEST_F(AppStartTest, StartsInOrderShowsTheLoadingScreenAndReleasesInReverse) {
  {
    // The screens' layout tables are filled by the start, also those of screens that are not
    // open yet (an earlier test's start left them filled).
    std::fill(std::begin(page_search_table), std::end(page_search_table), rect{});
    std::fill(std::begin(page_browser_table), std::end(page_browser_table), rect{});
    Harness h(root(), VANTOR_RESOURCES);
    h.set_before_start(fresh_process);
    ASSERT_TRUE(h.start());
    EXPECT_EQ(g_steps, kStartOrder);
    auto is = [](const rect &r, rect want) { return is_rect_equal(&r, &want) != 0; };
    EXPECT_TRUE(is(page_search_table[PAGE_SEARCH_SEARCH_BTN], rect{651, 123, 738, 171}));
    EXPECT_TRUE(is(page_search_table[PAGE_SEARCH_SUBTITLE], rect{78, 34, 480, 58}));
    EXPECT_TRUE(is(page_search_table[11], rect{}));
    EXPECT_TRUE(is(page_browser_get_table()[PAGE_BROWSER_FULL], rect{0, 0, 1024, 748}));
    EXPECT_TRUE(is(page_browser_get_table()[PAGE_BROWSER_TOP_BAR], rect{0, 0, 1024, 62}));
    EXPECT_TRUE(fs::exists(temp() + "main_frame.cxml"));
    // The manager streams into the download folder, with the streaming cache size set.
    int32_t cache_size = 0;
    EXPECT_EQ(vzm_settings_get_int_item("system.vod_cache_size", &cache_size), 0);
    EXPECT_EQ(cache_size, 0x100000);
    char cache_path[1024] = "";
    EXPECT_EQ(vzm_settings_get_str_item("system.vod_cache_path", cache_path), 0);
    EXPECT_EQ(std::string(cache_path), home() + "QZDownload/");
    // The built-in pictures: the background and the animation at its rectangle.
    page_loading_state s = page_loading_get_state();
    EXPECT_FALSE(s.downloaded_background);
    EXPECT_TRUE(s.built_in_animation);
    EXPECT_EQ(s.animation_left, 497);
    EXPECT_EQ(s.animation_top, 406);
    EXPECT_EQ(s.animation_width, 27);
    EXPECT_EQ(s.animation_height, 27);
    // The animation shows its first frame at its first timer.
    run_for(h, 300);
    platform::Image shot = h.snapshot();
    ASSERT_FALSE(shot.empty());
    EXPECT_TRUE(near(rgb(shot.at(100, 100)), 0x101830)) << std::hex << shot.at(100, 100);
    EXPECT_TRUE(is_animation(shot, 510, 419 + kBar, 0x101830))
        << std::hex << shot.at(510, 419 + kBar);
    Harness::save_png(shot, VANTOR_SCREENS, "loading_built_in.png");
    // The settings, the host table and the loading-ads document are fetched.
    EXPECT_TRUE(fetched(h, "/app_config.xml"));
    EXPECT_TRUE(fetched(h, "/host.cxml"));
    EXPECT_TRUE(fetched(h, "/AdDispatch", "act=2"));
    EXPECT_TRUE(h.wait_until([&] { return fs::exists(temp() + PAGE_LOADING_REPORT_FILE); }));
    // Minimum time 2 s with an idle manager: the main module at 2 s, and a later timer switches
    // nothing more.
    run_for(h, 1600);
    EXPECT_TRUE(g_main_activations.empty());
    run_for(h, 100);
    ASSERT_EQ(g_main_activations.size(), 1u);
    EXPECT_EQ(g_main_activations[0], 2000u);
    run_for(h, 6000);
    EXPECT_EQ(g_main_activations.size(), 1u);
    g_steps.clear();
    h.stop();
    EXPECT_EQ(g_steps, kStopOrder);
  }
}

TEST_F(AppStartTest, ABusyManagerDelaysTheSwitchToTheMaximumTime) {
  {
    page_loading_set_task_query(busy_manager);
    Harness h(root(), VANTOR_RESOURCES);
    h.set_before_start(fresh_process);
    ASSERT_TRUE(h.start()) << ::testing::PrintToString(g_steps);
    run_for(h, 4900);
    EXPECT_TRUE(g_main_activations.empty());
    run_for(h, 100);
    ASSERT_EQ(g_main_activations.size(), 1u);
    EXPECT_EQ(g_main_activations[0], 5000u);
    run_for(h, 5000);
    EXPECT_EQ(g_main_activations.size(), 1u);
  }
}

TEST_F(AppStartTest, TheNextStartShowsTheDownloadedPictures) {
  // The stand-in's settings name a background (green) and an animation (magenta) at 100, 200.
  fs::create_directories(pictures_);
  ASSERT_EQ(system(("ffmpeg -loglevel error -y -f lavfi -i color=c=0x30A050:s=1024x768 "
                    "-frames:v 1 " +
                    pictures_ + "/bg.png")
                       .c_str()),
            0);
  ASSERT_EQ(system(("ffmpeg -loglevel error -y -f lavfi -i color=c=0xC020C0:s=40x30:d=0.4:r=5 " +
                    pictures_ + "/anim.gif")
                       .c_str()),
            0);
  std::string config =
      "<?xml version=\\\"1.0\\\" encoding=\\\"utf-8\\\"?><app_config>"
      "<loading_min_timeout value=\\\"2\\\"/><loading_max_timeout value=\\\"5\\\"/>"
      "<loading_bg value=\\\"" +
      server_.base() +
      "bg.png\\\"/>"
      "<loading_gif visible=\\\"1\\\" url=\\\"" +
      server_.base() + "anim.gif\\\" left=\\\"100\\\" top=\\\"200\\\"/></app_config>";
  server_.control("/_fault", "{\"path\": \"/app_config.xml\", \"body\": \"" + config + "\"}");
  fs::create_directories(home());
  {
    std::string plain = config;
    for (size_t p; (p = plain.find("\\\"")) != std::string::npos;) plain.replace(p, 2, "\"");
    std::ofstream(home() + "app_config.xml") << plain;
  }
  page_loading_set_download_listener(on_download);
  const std::string bg = temp() + PAGE_LOADING_BG_FILE, gif = temp() + PAGE_LOADING_GIF_FILE;
  for (int run = 0; run < 3; ++run) {
    size_t seen = server_.requests().size();
    g_downloads.clear();
    {
      Harness h(root(), VANTOR_RESOURCES);
      h.set_before_start(fresh_process);
      ASSERT_TRUE(h.start());
      page_loading_state s = page_loading_get_state();
      if (run == 0) {
        // The first start shows the built-in pictures and downloads the named ones.
        EXPECT_FALSE(s.downloaded_background);
        EXPECT_TRUE(h.wait_until([&] {
          return fs::exists(temp() + PAGE_LOADING_BG_FILE) &&
                 fs::exists(temp() + PAGE_LOADING_GIF_FILE);
        }));
      } else if (run == 1) {
        EXPECT_TRUE(s.downloaded_background);
        EXPECT_TRUE(s.animation);
        EXPECT_FALSE(s.built_in_animation);
        EXPECT_EQ(s.animation_left, 100);
        EXPECT_EQ(s.animation_top, 200);
        EXPECT_EQ(s.animation_width, 40);
        EXPECT_EQ(s.ad_reports, 1);
        run_for(h, 300);
        platform::Image shot = h.snapshot();
        EXPECT_TRUE(near(rgb(shot.at(50, 50)), 0x30A050)) << std::hex << shot.at(50, 50);
        EXPECT_TRUE(is_animation(shot, 120, 215 + kBar, 0x30A050))
            << std::hex << shot.at(120, 215 + kBar);
        // No built-in animation where it would stand.
        EXPECT_TRUE(near(rgb(shot.at(510, 419 + kBar)), 0x30A050))
            << std::hex << shot.at(510, 419 + kBar);
        Harness::save_png(shot, VANTOR_SCREENS, "loading_downloaded.png");
      } else {
        EXPECT_FALSE(s.downloaded_background);
        EXPECT_TRUE(s.built_in_animation);
        run_for(h, 300);
        platform::Image shot = h.snapshot();
        EXPECT_TRUE(near(rgb(shot.at(100, 100)), 0x101830)) << std::hex << shot.at(100, 100);
        EXPECT_TRUE(is_animation(shot, 510, 419 + kBar, 0x101830))
            << std::hex << shot.at(510, 419 + kBar);
      }
      // This run's requests of the two pictures: the first start and a picture that did not load
      // ask unconditionally and get it whole; a picture in place is revalidated with the date the
      // fixture sent, and its 304 (status 1) leaves the file as it was.
      auto picture = [&](const char *path) {
        std::vector<cattest::LoggedRequest> all = server_.requests();
        for (size_t i = seen; i < all.size(); ++i)
          if (all[i].path == path) return all[i];
        return cattest::LoggedRequest{};
      };
      // Every answer is handled before the client stops (and the fixture logged each request,
      // which it does after answering).
      EXPECT_TRUE(h.wait_until([&] {
        return download_status(PAGE_LOADING_BG_FILE) != -1000 &&
               download_status(PAGE_LOADING_GIF_FILE) != -1000 &&
               download_status(PAGE_LOADING_REPORT_FILE) != -1000 &&
               picture("/bg.png").status != 0 && picture("/anim.gif").status != 0;
      })) << run;
      bool revalidate_bg = run == 1, revalidate_gif = run > 0;
      EXPECT_EQ(picture("/bg.png").ims.empty(), !revalidate_bg) << run;
      EXPECT_EQ(picture("/bg.png").status, revalidate_bg ? 304 : 200) << run;
      EXPECT_EQ(download_status(PAGE_LOADING_BG_FILE), revalidate_bg ? 1 : 0) << run;
      EXPECT_EQ(picture("/anim.gif").ims.empty(), !revalidate_gif) << run;
      EXPECT_EQ(picture("/anim.gif").status, revalidate_gif ? 304 : 200) << run;
      EXPECT_EQ(download_status(PAGE_LOADING_GIF_FILE), revalidate_gif ? 1 : 0) << run;
      EXPECT_EQ(file_bytes(bg), file_bytes(pictures_ + "/bg.png")) << run;
      EXPECT_EQ(file_bytes(gif), file_bytes(pictures_ + "/anim.gif")) << run;
      // The loading ad's view reached the tracker named by the loading-ads document, only on the
      // start that showed the downloaded background.
      if (run == 1) {
        EXPECT_TRUE(h.wait_until([&] {
          for (auto &r : server_.requests_to("/tj.test/loading"))
            if (r.query == "id=1" && r.status == 200) return true;
          return false;
        }));
      }
      EXPECT_EQ(server_.requests_to("/tj.test/loading").size(), run == 0 ? 0u : 1u) << run;
    }
    if (run == 1) {
      // A broken background: both built-in pictures come back.
      std::ofstream(temp() + PAGE_LOADING_BG_FILE, std::ios::trunc) << "not a picture";
    }
  }
}

// The screen keeps its decoded background between builds, but only for the same file
// unchanged: a background replaced by another picture (same name, same size) is shown anew.
TEST_F(AppStartTest, ARebuiltLoadingScreenShowsItsBackgroundFileAsItIsNow) {
  // Settings name a background whose download finds nothing (404; the stand-in would otherwise
  // make a picture for any .png address), so the file in the temporary folder stays the one the
  // test put there.
  server_.control("/_fault", "{\"path\": \"/missing.png\", \"status\": 404}");
  std::string config =
      "<?xml version=\\\"1.0\\\" encoding=\\\"utf-8\\\"?><app_config>"
      "<loading_bg value=\\\"" +
      server_.base() + "missing.png\\\"/></app_config>";
  server_.control("/_fault", "{\"path\": \"/app_config.xml\", \"body\": \"" + config + "\"}");
  fs::create_directories(home());
  {
    std::string plain = config;
    for (size_t p; (p = plain.find("\\\"")) != std::string::npos;) plain.replace(p, 2, "\"");
    std::ofstream(home() + "app_config.xml") << plain;
  }
  auto write_background = [&](uint32_t colour) {
    platform::Image picture(1024, 768, 0xFF000000u | colour);
    ASSERT_TRUE(Harness::save_png(picture, temp(), PAGE_LOADING_BG_FILE));
  };
  fs::create_directories(temp());
  write_background(0x30A050);
  Harness h(root(), VANTOR_RESOURCES);
  h.set_before_start(fresh_process);
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(page_loading_get_state().downloaded_background);
  EXPECT_TRUE(near(rgb(h.snapshot().at(50, 50)), 0x30A050)) << std::hex << h.snapshot().at(50, 50);
  app_module_scheduler *scheduler = nullptr;
  void *instance = nullptr;
  ASSERT_EQ(app_module_get_module_scheduler(&scheduler), 0);
  ASSERT_EQ(app_module_scheduler_get_app_loading(scheduler, &instance), 0);
  auto *page = static_cast<page_loading *>(instance);
  auto rebuild = [&] {
    page_loading_uninit(page);
    h.idle();
    page_loading_activate(page);
    return h.snapshot();
  };
  // Built again with the file as it was: the same picture.
  platform::Image again = rebuild();
  EXPECT_TRUE(near(rgb(again.at(50, 50)), 0x30A050)) << std::hex << again.at(50, 50);
  // The file rewritten in place with another colour: the new picture.
  write_background(0xC02040);
  platform::Image shot = rebuild();
  EXPECT_TRUE(near(rgb(shot.at(50, 50)), 0xC02040)) << std::hex << shot.at(50, 50);
  EXPECT_TRUE(near(rgb(shot.at(1000, 700)), 0xC02040)) << std::hex << shot.at(1000, 700);
  // Not a picture any more: the built-in background.
  std::ofstream(temp() + PAGE_LOADING_BG_FILE, std::ios::trunc) << "not a picture";
  shot = rebuild();
  EXPECT_FALSE(page_loading_get_state().downloaded_background);
  EXPECT_TRUE(near(rgb(shot.at(100, 100)), 0x101830)) << std::hex << shot.at(100, 100);
}

}  // namespace app_start_test
}  // namespace
