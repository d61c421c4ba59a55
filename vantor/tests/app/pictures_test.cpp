// The client's pictures in the running client, headless, against the catalogue stand-in: regions
// of the screens show the pictures' features (an icon's edges, a button's colours, the pressed
// face under a finger), and each page and module loads its resource group while it is shown and
// releases it when it is left, so after a visit to every page kind and module the main window
// holds as many picture bytes as it did the first time (the resource manager's counters). A
// screenshot of every window visited goes to build/screens/pictures/.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app.h"
#include "app_harness.h"
#include "app_main.h"
#include "app_main_wnd.h"
#include "catalogue_server.h"
#include "client_process.h"
#include "cloud_play.h"
#include "iLumbraHDAppDelegate.h"
#include "media_clips.h"
#include "platform/reachability.h"
#include "player.h"
#include "resourcemanager/resource_manager.h"
#include "shell/app_module_scheduler.h"
#include "temp_dir.h"
#include "widget/widget.h"
#include "window/window.h"

namespace {
namespace pictures_test {

using Harness = qvtest::AppHarness<iLumbraHDAppDelegate>;

const std::string kShots = std::string(VANTOR_SCREENS) + "/pictures";

std::string g_server;

uint32_t rgb(uint32_t pixel) {
  return pixel & 0xFFFFFFu;
}
bool near_colour(uint32_t pixel, uint32_t colour, int tolerance) {
  for (int s = 0; s < 24; s += 8)
    if (std::abs(int((pixel >> s) & 0xFF) - int((colour >> s) & 0xFF)) > tolerance) return false;
  return true;
}
// Pixels of the screen rectangle near the colour (0xRRGGBB).
int count_near(const platform::Image &shot, const rect &r, uint32_t colour, int tolerance = 24) {
  int n = 0;
  for (int y = r.top; y < r.bottom; ++y)
    for (int x = r.left; x < r.right; ++x) n += near_colour(rgb(shot.at(x, y)), colour, tolerance);
  return n;
}
rect screen_rect(widget *w) {
  rect r{0, 0, 0, 0};
  if (w != nullptr) get_widget_screen_rect(w, &r);
  return r;
}
void set_servers(void) {
  vzm_settings_set_str_item("server.catalogue", g_server.c_str());
  vzm_settings_set_str_item("server.service", g_server.c_str());
}

class PictureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ALSOFT_DRIVERS", "null", 1);
    ASSERT_TRUE(server_.start(dir_.path()));
    server_.control("/_fault", "{\"path\": \"/ipad_version\", \"status\": 404}");
    g_server = server_.base();
    app_set_manager_started_hook(set_servers);
    platform::reachability_set_status_source(
        [](platform::Reachability::Kind) { return platform::NetworkStatus::kWifi; });
    h_ = std::make_unique<Harness>(dir_.path() + "/root", VANTOR_RESOURCES);
    h_->set_before_start(clienttest::reset_process);
    ASSERT_TRUE(h_->start());
    ASSERT_TRUE(h_->wait_until([] { return clienttest::current_module() == APP_MODULE_MAIN; }));
  }
  void TearDown() override {
    if (h_ != nullptr) h_->wait_until([] { return player_closing_players() == 0; });
    h_.reset();
    platform::reachability_set_status_source(nullptr);
    app_set_manager_started_hook(nullptr);
    server_.stop();
  }

  static app_module_scheduler *scheduler() {
    app_module_scheduler *s = nullptr;
    app_module_get_module_scheduler(&s);
    return s;
  }
  static void **slot() { return &app_main_module_get()->_page; }
  static app_main_wnd *main_window() {
    app_main_module *m = app_main_module_get();
    app_main_param_data state{};
    app_module_scheduler_get_app_main_param_data(scheduler(), &state);
    if (m == nullptr || state._kind != APP_MAIN_KIND_MAIN) return nullptr;
    return static_cast<app_main_wnd *>(m->_page);
  }
  // The main window shown with its channel bar (the loading picture gone), then settled.
  bool main_window_settled() {
    auto shown = [] {
      app_main_wnd *w = main_window();
      return clienttest::current_module() == APP_MODULE_MAIN && w != nullptr &&
             w->_window != nullptr && w->_loading == nullptr;
    };
    // The main frame's answer may wait for a timer of the virtual clock on a loaded machine.
    for (int round = 0; round < 4 && !shown(); ++round) {
      h_->run_for(2000);
      h_->wait_until(shown);
    }
    h_->run_for(1500);
    return shown();
  }
  void back_to_main() {
    int32_t current = clienttest::current_module();
    if (current == APP_MODULE_VIDEO_LIB) {
      // The LAN library is left as its return button leaves it: closed. A switch away keeps its
      // host window (and the window's pictures) for the way back.
      ASSERT_EQ(app_module_scheduler_close(scheduler(), APP_MODULE_VIDEO_LIB, 0, 0), 0);
      ASSERT_TRUE(h_->wait_until([] { return clienttest::current_module() == APP_MODULE_MAIN; }));
      current = APP_MODULE_MAIN;
    }
    if (current != APP_MODULE_MAIN) {
      ASSERT_EQ(app_module_scheduler_switch(scheduler(), APP_MODULE_MAIN, current, nullptr, nullptr,
                                            0, APP_MODULE_MAIN),
                0);
    }
    app_main_param_data state{};
    app_module_scheduler_get_app_main_param_data(scheduler(), &state);
    if (state._kind != APP_MAIN_KIND_MAIN) {
      ASSERT_EQ(app_main_change_state(slot(), APP_MAIN_KIND_MAIN, nullptr), 0);
    }
    ASSERT_TRUE(main_window_settled());
  }
  void shoot(const std::string &name) {
    EXPECT_TRUE(Harness::save_png(h_->snapshot(), kShots, name + ".png"));
  }
  // A page kind of the browse module, shown for a while, then the main window again.
  void visit_page(int32_t kind, const void *parameters, const std::string &shot) {
    // The answer is the old page's teardown's; the page shown is what counts.
    app_main_change_state(slot(), kind, parameters);
    app_main_param_data state{};
    app_module_scheduler_get_app_main_param_data(scheduler(), &state);
    ASSERT_EQ(state._kind, kind);
    h_->run_for(1500);
    shoot(shot);
    back_to_main();
  }
  // A module opened from the main window, shown for a while, then the main window again.
  void visit_module(int32_t (*open)(void), int32_t module, const std::string &shot) {
    ASSERT_EQ(open(), 0) << "module " << module;
    ASSERT_TRUE(h_->wait_until([module] { return clienttest::current_module() == module; }));
    h_->run_for(1500);
    shoot(shot);
    back_to_main();
  }

  qvtest::TempDir dir_;
  cattest::CatalogueServer server_;
  std::unique_ptr<Harness> h_;
};

TEST_F(PictureTest, PictureBytesComeBackToTheFirstMainWindowsAfterEveryModule) {
  ASSERT_TRUE(main_window_settled());
  shoot("main_window");
  const int32_t first = resourcemanager_get_total_size();
  ASSERT_GT(first, 0);
  resourcemanager_reset_peak_size();

  app_main_search_request search{};
  visit_page(APP_MAIN_KIND_SEARCH, &search, "search_page");
  app_main_browser_block web{};
  snprintf(web._address, sizeof web._address, "%s", g_server.c_str());
  visit_page(APP_MAIN_KIND_BROWSER, &web, "web_page");
  app_main_detail_block film{};
  film._movie_id = 4242;
  film._title = "雪山飞狐";
  film._source_list = 2;
  visit_page(APP_MAIN_KIND_DETAIL, &film, "detail_page");
  EXPECT_EQ(get_resource1("page_movie_detail"), nullptr) << "the detail page's pictures go";

  visit_module(app_main_local_btn_click, APP_MODULE_LOCAL, "local_window");
  visit_module(app_main_video_btn_click, APP_MODULE_VIDEO_LIB, "lan_library");
  EXPECT_EQ(get_resource1("video_lib_host"), nullptr) << "the LAN library's pictures go";
  visit_module(app_main_cloud_btn_click, APP_MODULE_CLOUD, "offline_space");

  // The player on a short local film, closed from outside as its return button does.
  std::string clip = dir_.path() + "/clip.mp4";
  ASSERT_TRUE(
      qvtest::make_clip(clip, {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-t", "60",
                               "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"}));
  player_param p{};
  p.type = 3;
  p.file.path = clip.c_str();
  p.file.name = "clip";
  ASSERT_EQ(app_module_scheduler_switch(scheduler(), APP_MODULE_PLAYER, APP_MODULE_MAIN, nullptr,
                                        &p, 0, APP_MODULE_MAIN),
            0);
  ASSERT_TRUE(h_->wait_until([] { return clienttest::current_module() == APP_MODULE_PLAYER; }));
  h_->run_for(2000);
  shoot("player");
  app_module_scheduler_close(scheduler(), APP_MODULE_PLAYER, 0, 0);
  ASSERT_TRUE(h_->wait_until([] { return player_closing_players() == 0; }));
  back_to_main();

  // The modules did load pictures of their own, and gave them back.
  const int32_t last = resourcemanager_get_total_size();
  EXPECT_GT(resourcemanager_get_peak_size(), first + first / 10);
  EXPECT_LE(last, first + first / 10) << "first " << first << ", now " << last;
  EXPECT_GE(last, first - first / 10) << "first " << first << ", now " << last;
}

// The header's search button: the theme's magnifier in grey on the page grey (a ring with the
// grey around it and inside it), and under a finger the blue pressed face with the icon in white.
TEST_F(PictureTest, SearchButtonIconAndItsPressedFace) {
  ASSERT_TRUE(main_window_settled());
  widget *button = get_sub_widget_by_id(main_window()->_header, APP_MAIN_WND_SEARCH_ID);
  ASSERT_NE(button, nullptr);
  rect b = screen_rect(button);
  // The 16 x 16 icon at 8 points from the button's left, centred in its height.
  int top = b.top + (b.bottom - b.top - 16) / 2;
  rect icon{b.left + 8, top, b.left + 24, top + 16};
  platform::Image shot = h_->snapshot();
  int ink = 16 * 16 - count_near(shot, icon, 0xE7E7E7, 12);
  EXPECT_GT(ink, 30) << "the magnifier's strokes";
  EXPECT_LT(ink, 16 * 16 / 2) << "an outline, not a filled shape";
  // The lens: grey page inside its ring at the lens' centre, ink on the ring left of it.
  EXPECT_TRUE(near_colour(rgb(shot.at(icon.left + 6, icon.top + 6)), 0xE7E7E7, 12));
  bool ring = false;
  for (int x = icon.left; x < icon.left + 4; ++x)
    ring = ring || !near_colour(rgb(shot.at(x, icon.top + 6)), 0xE7E7E7, 40);
  EXPECT_TRUE(ring);

  const float cx = float(b.left + b.right) / 2, cy = float(b.top + b.bottom) / 2;
  h_->touch(platform::EventType::kTouchBegan, cx, cy);
  h_->run_for(200);
  platform::Image down = h_->snapshot();
  Harness::save_png(down, kShots, "main_search_pressed.png");
  const int area = (b.right - b.left) * (b.bottom - b.top);
  int blue = 0;
  for (int y = b.top; y < b.bottom; ++y)
    for (int x = b.left; x < b.right; ++x) {
      uint32_t p = rgb(down.at(x, y));
      int r = (p >> 16) & 0xFF, bl = p & 0xFF;
      blue += bl > 150 && bl > r + 60;
    }
  EXPECT_GT(blue, area / 2) << "the pressed face is the blue picture";
  EXPECT_GT(count_near(down, icon, 0xFFFFFF, 40), 20) << "the icon turns white";
  h_->touch(platform::EventType::kTouchCancelled, cx, cy);
}

// The offline space's login window without a member: the return button's arrow (white on grey,
// the theme's icon), the login button's green face, turning darker under a finger.
TEST_F(PictureTest, OfflineSpaceButtonsShowTheirPictures) {
  ASSERT_TRUE(main_window_settled());
  ASSERT_EQ(app_main_cloud_btn_click(), 0);
  ASSERT_TRUE(h_->wait_until([] {
    return clienttest::current_module() == APP_MODULE_CLOUD &&
           cloud_login_window(cloud_current_module()) != nullptr;
  }));
  h_->run_for(500);
  window *login = cloud_login_window(cloud_current_module());
  widget *button = Harness::find(&login->base, {CLOUD_ID_PANEL, CLOUD_ID_LOGIN_BTN});
  widget *back = Harness::find(&login->base, {CLOUD_ID_HEADER, CLOUD_ID_RETURN});
  ASSERT_NE(button, nullptr);
  ASSERT_NE(back, nullptr);
  platform::Image shot = h_->snapshot();
  shoot("offline_space_login");
  rect r = screen_rect(back);
  // The arrow's picture (49 x 31) at the button's origin: white strokes on the grey face, and
  // grey left and right of them.
  rect face{r.left, r.top, r.left + 49, r.top + 31};
  EXPECT_GT(count_near(shot, face, 0xFFFFFF, 30), 20);
  EXPECT_GT(count_near(shot, face, 0x8A8A8A, 30) + count_near(shot, face, 0x6E6E6E, 30), 300);
  rect l = screen_rect(button);
  const int area = (l.right - l.left) * (l.bottom - l.top);
  auto green = [](const platform::Image &img, const rect &at) {
    int n = 0;
    for (int y = at.top; y < at.bottom; ++y)
      for (int x = at.left; x < at.right; ++x) {
        uint32_t p = rgb(img.at(x, y));
        int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
        n += g > r + 30 && g > b + 60;
      }
    return n;
  };
  EXPECT_GT(green(shot, l), area / 2);
  int bright = count_near(shot, l, 0x8CCC52, 20);
  const float cx = float(l.left + l.right) / 2, cy = float(l.top + l.bottom) / 2;
  h_->touch(platform::EventType::kTouchBegan, cx, cy);
  h_->run_for(200);
  platform::Image down = h_->snapshot();
  Harness::save_png(down, kShots, "offline_space_login_pressed.png");
  EXPECT_GT(green(down, l), area / 2);
  EXPECT_LT(count_near(down, l, 0x8CCC52, 20), bright) << "the pressed face starts darker";
  EXPECT_GT(count_near(down, l, 0x5A9A2A, 20), 0);
  h_->touch(platform::EventType::kTouchCancelled, cx, cy);
}

}  // namespace pictures_test
}  // namespace
