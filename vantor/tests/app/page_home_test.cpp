// The home page in the running client, headless, against the catalogue stand-in: the carousel
// turning on the virtual clock and wrapping, swipes, an advertisement's reports in the stand-in's
// log, the recommendation buttons, the state kept across a visit to a film's page, and the
// network-problem dialog without a network.
#include "page_home.h"

#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app.h"
#include "app_harness.h"
#include "app_main.h"
#include "app_main_wnd.h"
#include "catalogue_server.h"
#include "client_process.h"
#include "iLumbraHDAppDelegate.h"
#include "msg_wnd.h"
#include "page_movie_detail.h"
#include "platform/reachability.h"
#include "player.h"
#include "shell/app_module_scheduler.h"
#include "temp_dir.h"
#include "widget/container.h"
#include "widget/simple_widgets.h"

namespace {
namespace page_home_test {

namespace fs = std::filesystem;
using Harness = qvtest::AppHarness<iLumbraHDAppDelegate>;

std::string g_server;
void set_servers(void) {
  clienttest::point_servers_at(g_server);
}
void fresh_process(void) {
  clienttest::reset_process();
}

// The player's stand-in: what it was asked to play.
player_param &g_play = clienttest::recorded_play();

std::string big_poster(int rmd, int id) {
  std::string n = std::to_string(id);
  return "<big_poster_movie_info rmd_index=\"" + std::to_string(rmd) + "\" movie_id=\"" + n +
         "\" movie_type=\"1\"><title>大片" + n + "</title><short_intro>简介" + n +
         "</short_intro><url_movie_detail action=\"0\">http://c.test/m/" + n +
         "</url_movie_detail><version>v" + n + "</version><url_big_poster>http://img.test/b/" + n +
         ".jpg</url_big_poster></big_poster_movie_info>";
}
std::string rmd_list(int index, int action, int selected, const std::string &title, int films) {
  std::string x = "<recommend_info index=\"" + std::to_string(index) + "\" action=\"" +
                  std::to_string(action) + "\" selected=\"" + std::to_string(selected) +
                  "\"><recommend_title>" + title + "</recommend_title>";
  if (action != 0) x += "<url action=\"" + std::to_string(action) + "\">http://web.test/site</url>";
  for (int i = 0; i < films; ++i) {
    std::string n = std::to_string(7000 + index * 100 + i);
    x += "<recommend_movie_info movie_id=\"" + n + "\" movie_type=\"1\"><title>推荐" + n +
         "</title><single_intro>说明</single_intro><url_movie_detail>http://c.test/m/" + n +
         "</url_movie_detail><score>8.8</score><url_poster>http://img.test/p/" + n +
         ".jpg</url_poster></recommend_movie_info>";
  }
  return x + "</recommend_info>";
}

class PageHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    memset(&g_play, 0, sizeof g_play);
    std::string docs = dir_.path() + "/docs";
    std::string gen =
        fs::path(VANTOR_CATALOGUE_SERVER).parent_path().string() + "/gen_catalogue.py";
    ASSERT_EQ(system(("python3 " + gen + " --out " + docs + " > /dev/null").c_str()), 0);
    // The first channel is the home page.
    std::string main_frame;
    {
      std::ifstream in(docs + "/main_frame.cxml");
      main_frame.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    size_t first = main_frame.find("tab_type=\"1\"");
    ASSERT_NE(first, std::string::npos);
    main_frame.replace(first, 12, "tab_type=\"0\"");
    std::ofstream(docs + "/main_frame.cxml") << main_frame;
    // Five big posters for the first list, one for the second; lists of 6 and 3 films and a link.
    std::string frame =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><page><big_poster_list total_count=\"6\">";
    for (int i = 0; i < 5; ++i) frame += big_poster(0, 6000 + i);
    frame += big_poster(1, 6100) + "</big_poster_list><recommend_list>";
    frame +=
        rmd_list(0, 0, 1, "热播", 6) + rmd_list(1, 0, 0, "新片", 3) + rmd_list(2, 3, 0, "官网", 0);
    frame += "</recommend_list></page>";
    std::ofstream(docs + "/home_page_frame.cxml") << frame;
    // One carousel advertisement, third place of the first list; it plays a clip.
    std::ofstream(docs + "/home_page_ads.xml")
        << "<?xml version=\"1.0\" encoding=\"utf-8\"?><root><ads count=\"1\">"
           "<ad_info rmd_index=\"0\" index=\"0\" ad_id=\"1000\" ad_pos=\"2\">"
           "<ad_url action=\"4\" ch_title=\"看看\" en_title=\"Look\">http://ad.test/0.mp4</ad_url>"
           "<title>广告</title><short_intro>广告简介</short_intro>"
           "<url_big_poster>http://ad.test/b/0.jpg</url_big_poster>"
           "<ad_click_tj_url>http://tj.test/c/0?id=1000</ad_click_tj_url>"
           "<ad_other_tj_url>http://tj.test/o/0</ad_other_tj_url>"
           "<ad_other_tj_click_url>http://tj.test/oc/0</ad_other_tj_click_url></ad_info></ads>"
           "<rmd_ads count=\"0\"></rmd_ads></root>";
    server_.set_docs(docs);
    ASSERT_TRUE(server_.start(dir_.path()));
    server_.control("/_fault", "{\"path\": \"/ipad_version\", \"status\": 404}");
    g_server = server_.base();
    app_set_manager_started_hook(set_servers);
    app_module_scheduler_register_module(APP_MODULE_MAIN, nullptr);
    app_module_scheduler_register_module(APP_MODULE_PLAYER, &clienttest::recording_player());
    platform::reachability_set_status_source(
        [this](platform::Reachability::Kind) { return network_; });
  }
  void TearDown() override {
    h_.reset();
    server_.stop();
    platform::reachability_set_status_source(nullptr);
    app_set_manager_started_hook(nullptr);
    app_main_wnd_register_channel_page(0, nullptr);
    app_main_register_page(APP_MAIN_KIND_DETAIL, nullptr);
    app_module_scheduler_register_module(APP_MODULE_PLAYER, nullptr);
    app_module_scheduler_register_module(APP_MODULE_MAIN, nullptr);
  }
  void start() {
    h_ = std::make_unique<Harness>(dir_.path() + "/root", VANTOR_RESOURCES);
    h_->set_before_start(fresh_process);
    ASSERT_TRUE(h_->start());
    h_->run_for(6000);
  }
  bool wait_home() {
    return h_->wait_until([] {
      page_home *p = page_home_current();
      return p != nullptr && p->carousel != nullptr && p->state.count > 0;
    });
  }
  static int32_t offset(page_home *p) {
    eui_point off{0, 0};
    get_container_content_offset(p->carousel, &off);
    return off.x;
  }
  // Runs the virtual clock until the carousel shows the index (at most one full round).
  bool turn_to(page_home *p, int32_t index) {
    for (int i = 0; i < 12 && p->state.current != index; ++i) h_->run_for(2500);
    return p->state.current == index;
  }
  int posts(const std::string &path, const std::string &part = "") {
    int n = 0;
    for (auto &r : server_.requests())
      if (r.method == "POST" && r.path == path && r.query.find(part) != std::string::npos) ++n;
    return n;
  }
  // Builds the page again with its frame failing (503): the network-problem dialog shows.
  bool show_the_dialog(page_home *p) {
    app_main_home_block block{};
    block._parent = reinterpret_cast<uintptr_t>(p->parent);
    if (page_home_inactivate(p, &block) != 0) return false;
    server_.control("/_fault", "{\"path\": \"/catalogue.test/xml/tab_0.cxml\", \"status\": 503}");
    if (page_home_activate(p, &block) != 0) return false;
    return h_->wait_until([] { return gp_network_problem_wnd != nullptr; });
  }
  void tap_widget(widget *w) {
    h_->run_for(1000);
    rect r{};
    get_widget_screen_rect(w, &r);
    h_->tap(float(r.left + r.right) / 2, float(r.top + r.bottom) / 2);
  }

  qvtest::TempDir dir_;
  cattest::CatalogueServer server_;
  std::unique_ptr<Harness> h_;
  platform::NetworkStatus network_ = platform::NetworkStatus::kWifi;
};

TEST(PageHomeCarouselTest, SettlesAndIndexes) {
  struct Case {
    int32_t start, end, want;
  } cases[] = {
      {1024, 1074, 1024},  // 50 points on: springs back
      {1024, 1075, 2048},  // 51 on: the next poster
      {1024, 974, 1024},   // 50 back: springs back
      {1024, 973, 0},      // 51 back: the earlier poster
      {2048, 2048, 2048},  // no movement
  };
  for (const Case &c : cases)
    EXPECT_EQ(page_home_settle(c.start, c.end, 1024, 50), c.want) << c.end;
  // Five posters: page 0 is the copy of the last, page 6 the copy of the first.
  EXPECT_EQ(page_home_index_at(0, 1024, 5), 4);
  EXPECT_EQ(page_home_index_at(1024, 1024, 5), 0);
  EXPECT_EQ(page_home_index_at(5 * 1024, 1024, 5), 4);
  EXPECT_EQ(page_home_index_at(6 * 1024, 1024, 5), 0);
  EXPECT_EQ(page_home_index_at(-300, 1024, 1), 0);
}

TEST_F(PageHomeTest, CarouselTurnsWrapsReportsAndKeepsItsPlace) {
  start();
  ASSERT_TRUE(wait_home());
  page_home *p = page_home_current();
  int32_t w = p->state.width;
  ASSERT_EQ(p->state.count, 5);
  for (int pos = 0; pos <= 6; ++pos)
    EXPECT_NE(get_sub_widget_by_id(p->carousel, PH_CAROUSEL_ITEM_ID + pos), nullptr) << pos;
  EXPECT_EQ(get_sub_widget_by_id(p->carousel, PH_CAROUSEL_ITEM_ID + 7), nullptr);
  EXPECT_EQ(offset(p), w);
  EXPECT_EQ(p->state.current, 0);
  EXPECT_EQ(p->tab_count, 2);
  EXPECT_EQ(p->selected, 0);
  EXPECT_TRUE(p->items[2]->is_ad);
  auto shot = h_->snapshot();
  Harness::save_png(shot, VANTOR_SCREENS, "home_page.png");

  // Every 5,000 ms one poster on (the timer restarted where it stands); the advertisement's
  // display is reported when it shows.
  page_home_carousel_drag(p, w, w);
  h_->run_for(4900);
  EXPECT_EQ(p->state.current, 0);
  h_->run_for(1000);
  EXPECT_EQ(p->state.current, 1);
  ASSERT_TRUE(turn_to(p, 1));
  EXPECT_EQ(posts("/tj.test/c/0"), 0);
  ASSERT_TRUE(turn_to(p, 2));
  // The tracker's address for a display (click flag 0) is the ad's other click address.
  ASSERT_TRUE(h_->wait_until(
      [&] { return posts("/tj.test/c/0", "c=0") == 1 && posts("/tj.test/oc/0") == 1; }));
  // Past the last: the copy of the first, then the real first without animation.
  ASSERT_TRUE(turn_to(p, 4));
  EXPECT_EQ(offset(p), 5 * w);
  ASSERT_TRUE(turn_to(p, 0));
  EXPECT_EQ(offset(p), w);

  // A swipe of 50 points springs back, 51 moves one poster.
  page_home_carousel_drag(p, w, w + 50);
  h_->run_for(1000);
  EXPECT_EQ(offset(p), w);
  EXPECT_EQ(p->state.current, 0);
  page_home_carousel_drag(p, w, w + 51);
  h_->run_for(1000);
  EXPECT_EQ(offset(p), 2 * w);
  EXPECT_EQ(p->state.current, 1);

  // The advertisement tapped in the strip: both reports again, then its clip plays.
  ASSERT_TRUE(turn_to(p, 2));
  int before = posts("/tj.test/c/0", "c=0");
  tap_widget(p->state.strip);
  ASSERT_TRUE(h_->wait_until([&] { return posts("/tj.test/c/0", "c=0") >= before + 1; }));
  EXPECT_EQ(g_play.type, 5);
  EXPECT_STREQ(g_play.clip.url, (g_server + "ad.test/0.mp4").c_str());
  app_module_scheduler *s = nullptr;
  app_module_get_module_scheduler(&s);
  ASSERT_EQ(app_module_scheduler_close(s, APP_MODULE_PLAYER, 0, 0), 0);
  ASSERT_TRUE(wait_home());
  p = page_home_current();

  // The second list's button: its films and a carousel of its one poster (three widgets).
  tap_widget(p->buttons[1]);
  EXPECT_EQ(p->selected, 1);
  EXPECT_TRUE(is_widget_visible(p->bodies[1]));
  EXPECT_FALSE(is_widget_visible(p->bodies[0]));
  ASSERT_EQ(p->state.count, 1);
  EXPECT_NE(get_sub_widget_by_id(p->carousel, PH_CAROUSEL_ITEM_ID + 2), nullptr);
  EXPECT_EQ(get_sub_widget_by_id(p->carousel, PH_CAROUSEL_ITEM_ID + 3), nullptr);
  h_->run_for(6000);
  EXPECT_EQ(offset(p), w);
  EXPECT_EQ(p->state.current, 0);

  // Left and built again from what it saved (as the main window does around another page): the
  // same list, its row offset and the carousel.
  eui_point row{120, 0};
  set_container_content_offset(p->bodies[1], &row, 0);
  h_->run_for(500);
  app_main_home_block block{};
  block._parent = reinterpret_cast<uintptr_t>(p->parent);
  ASSERT_EQ(page_home_inactivate(p, &block), 0);
  EXPECT_EQ(block._restored, 1);
  EXPECT_EQ(block._tab_index, 1);
  EXPECT_EQ(block._content_x, 120);
  EXPECT_EQ(block._carousel_saved, 1);
  EXPECT_EQ(block._carousel_x, w);
  ASSERT_EQ(page_home_activate(p, &block), 0);
  ASSERT_TRUE(wait_home());
  EXPECT_EQ(p->selected, 1);
  EXPECT_EQ(p->state.count, 1);
  EXPECT_EQ(offset(p), w);
  eui_point back{0, 0};
  ASSERT_TRUE(h_->wait_until([&] {
    get_container_content_offset(p->bodies[1], &back);
    return back.x == 120;
  }));
}

TEST_F(PageHomeTest, FailedFrameShowsTheDialogFirst) {
  start();
  ASSERT_TRUE(wait_home());
  // The frame failing when the page is built again: the dialog before anything is built.
  page_home *p = page_home_current();
  ASSERT_TRUE(show_the_dialog(p));
  EXPECT_EQ(p->tab_page, nullptr);
  EXPECT_EQ(p->carousel, nullptr);
  EXPECT_NE(p->loading, nullptr);
  // "重试" once the server answers again builds the page.
  server_.control("/_fault", "{\"path\": \"/catalogue.test/xml/tab_0.cxml\", \"clear\": true}");
  tap_widget(get_sub_widget_by_id(&gp_network_problem_wnd->base, MSG_WND_BUTTON_ID + 1));
  ASSERT_TRUE(wait_home());
  EXPECT_EQ(page_home_current()->state.count, 5);
}

// Quitting while the dialog is shown: the copy of the request it holds goes with it.
TEST_F(PageHomeTest, QuitWithTheDialogShownFreesItsCopyOfTheRequest) {
  start();
  ASSERT_TRUE(wait_home());
  ASSERT_TRUE(show_the_dialog(page_home_current()));
  h_->stop();
  EXPECT_EQ(gp_network_problem_wnd, nullptr);
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

// The web page's stand-in: the block it was opened with.
app_main_browser_block g_browser{};
int g_browsers = 0;
int g_browser_instance = 0;
const app_main_page_ops kRecordingBrowser = {
    [](void **page) -> int32_t {
      *page = &g_browser_instance;
      return 0;
    },
    [](void *, app_main_param_data *state) -> int32_t {
      g_browser = state->_browser;
      ++g_browsers;
      return 0;
    },
    [](void *, app_main_param_data *) -> int32_t { return 0; }, [](void *) -> int32_t { return 0; },
    nullptr};

TEST_F(PageHomeTest, WebPageAdOpensTheWebPageInAdMode) {
  // The carousel's advertisement at its first place opens a web address.
  std::ofstream(dir_.path() + "/docs/home_page_ads.xml")
      << "<?xml version=\"1.0\" encoding=\"utf-8\"?><root><ads count=\"1\">"
         "<ad_info rmd_index=\"0\" index=\"0\" ad_id=\"1001\" ad_pos=\"0\">"
         "<ad_url action=\"1\" ch_title=\"活动\" en_title=\"Event\">http://web.test/event.html"
         "</ad_url><title>网页广告</title><short_intro>简介</short_intro>"
         "<url_big_poster>http://ad.test/b/1.jpg</url_big_poster></ad_info></ads>"
         "<rmd_ads count=\"0\"></rmd_ads></root>";
  g_browser = app_main_browser_block{};
  g_browsers = 0;
  app_main_register_page(APP_MAIN_KIND_BROWSER, &kRecordingBrowser);
  start();
  ASSERT_TRUE(wait_home());
  page_home *p = page_home_current();
  ASSERT_TRUE(p->items[0]->is_ad);
  ASSERT_TRUE(turn_to(p, 0));
  tap_widget(p->state.strip);
  bool opened = h_->wait_until([] { return g_browsers == 1; });
  app_main_register_page(APP_MAIN_KIND_BROWSER, nullptr);
  ASSERT_TRUE(opened);
  EXPECT_EQ(g_browser._opening_mode, 3);
  EXPECT_NE(std::string(g_browser._address).find("web.test/event.html"), std::string::npos)
      << g_browser._address;
  EXPECT_STREQ(g_browser._title, "Event");
  EXPECT_STREQ(g_browser._second_title, "活动");
}

// The detail page's stand-in: the block it was opened with.
app_main_detail_block g_detail{};
int g_details = 0;
const app_main_page_ops kRecordingDetail = {
    [](void **page) -> int32_t {
      *page = &g_browser_instance;
      return 0;
    },
    [](void *, app_main_param_data *state) -> int32_t {
      g_detail = state->_detail;
      g_detail._title = nullptr;
      ++g_details;
      return 0;
    },
    [](void *, app_main_param_data *) -> int32_t { return 0; }, [](void *) -> int32_t { return 0; },
    nullptr};

TEST_F(PageHomeTest, ListCellTapOpensItsFilm) {
  g_detail = app_main_detail_block{};
  g_details = 0;
  app_main_register_page(APP_MAIN_KIND_DETAIL, &kRecordingDetail);
  start();
  ASSERT_TRUE(wait_home());
  page_home *p = page_home_current();
  widget *cell = get_sub_widget_by_id(p->bodies[0], 0x60000 + 1);
  ASSERT_NE(cell, nullptr);
  tap_widget(cell);
  ASSERT_TRUE(h_->wait_until([] { return g_details == 1; }));
  EXPECT_EQ(g_detail._movie_id, 7001);
  EXPECT_EQ(g_detail._source_list, 3);
}

}  // namespace page_home_test
}  // namespace
