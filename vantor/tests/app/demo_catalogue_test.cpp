// The whole client, headless, over the catalogue stand-in's default documents (the demo
// catalogue `make run` shows): the home page with its posters, each channel tab's page of
// posters, a filter change, a series' detail page with its episodes and an episode's play
// request, each step's screenshot in build/screens/demo/.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "app.h"
#include "app_harness.h"
#include "app_main.h"
#include "app_main_wnd.h"
#include "catalogue_server.h"
#include "client_process.h"
#include "iLumbraHDAppDelegate.h"
#include "page_category.h"
#include "page_home.h"
#include "page_movie_detail.h"
#include "graphic/text/textenv.h"
#include "page_paint.h"
#include "player.h"
#include "shell/app_module_scheduler.h"
#include "temp_dir.h"
#include "update_version.h"
#include "widget/container.h"
#include "widget/listviewex.h"
#include "widget/simple_widgets.h"

namespace {
namespace demo_catalogue_test {

namespace fs = std::filesystem;
using Harness = qvtest::AppHarness<iLumbraHDAppDelegate>;

const std::string kScreens = std::string(VANTOR_SCREENS) + "/demo";

std::string g_server;
void set_servers(void) {
  clienttest::point_servers_at(g_server);
}
void fresh_process(void) {
  clienttest::reset_process();
}

// The player's stand-in: what it was asked to play.
player_param &g_play = clienttest::recorded_play();
int &g_plays = clienttest::recorded_plays();

// The demo's pictures, made once with the ffmpeg command line and kept under build/ as
// `make run` keeps them.
std::string demo_pictures() {
  std::string folder = std::string(VANTOR_SOURCE_DIR) + "/build/catalogue_pictures";
  std::string script =
      fs::path(VANTOR_CATALOGUE_SERVER).parent_path().string() + "/demo_catalogue.py";
  if (!fs::exists(folder + "/.made2") &&
      std::system(("python3 " + script + " --pictures " + folder + " > /dev/null").c_str()) != 0)
    return "";
  return folder;
}

class DemoCatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    memset(&g_play, 0, sizeof g_play);
    g_plays = 0;
    std::string pictures = demo_pictures();
    ASSERT_FALSE(pictures.empty());
    // The stand-in exactly as `make run` starts it: its default documents and version answer.
    server_.use_demo_catalogue();
    ASSERT_TRUE(server_.start(dir_.path(), pictures));
    g_server = server_.base();
    app_set_manager_started_hook(set_servers);
    app_module_scheduler_register_module(APP_MODULE_MAIN, nullptr);
    app_module_scheduler_register_module(APP_MODULE_PLAYER, &clienttest::recording_player());
  }
  void TearDown() override {
    h_.reset();
    server_.stop();
    app_set_manager_started_hook(nullptr);
    app_module_scheduler_register_module(APP_MODULE_PLAYER, nullptr);
    app_module_scheduler_register_module(APP_MODULE_MAIN, nullptr);
  }
  void start() {
    h_ = std::make_unique<Harness>(dir_.path() + "/root", VANTOR_RESOURCES);
    h_->set_before_start(fresh_process);
    ASSERT_TRUE(h_->start());
  }
  static app_main_wnd *wnd() {
    app_main_module *m = app_main_module_get();
    app_main_param_data state{};
    app_module_scheduler *s = nullptr;
    app_module_get_module_scheduler(&s);
    app_module_scheduler_get_app_main_param_data(s, &state);
    if (m == nullptr || state._kind != APP_MAIN_KIND_MAIN) return nullptr;
    return static_cast<app_main_wnd *>(m->_page);
  }
  static widget *channel(int i) {
    app_main_wnd *w = wnd();
    return w != nullptr && w->_bottom != nullptr
               ? get_sub_widget_by_id(w->_bottom, APP_MAIN_WND_CHANNEL_ID + i)
               : nullptr;
  }
  static page_category *category() {
    app_main_wnd *w = wnd();
    return w != nullptr ? static_cast<page_category *>(app_main_wnd_get_page_category(w)) : nullptr;
  }
  // The home page with its carousel poster loaded (and, on a first start, the recommendation
  // row's posters asked for).
  bool wait_home(bool first_start = true) {
    return h_->wait_until([this, first_start] {
      page_home *p = page_home_current();
      if (p == nullptr || p->carousel == nullptr || p->state.count <= 0 || p->items.empty())
        return false;
      page_home_big_poster_item *shown = p->items[size_t(p->state.current)];
      return shown != nullptr && shown->loaded &&
             (!first_start || server_.requests_to("/img.test/p/").size() >= 5);
    });
  }
  // The channel's list with the posters of its first screen row.
  bool wait_category_posters(const char *channel_code) {
    return h_->wait_until([this, channel_code] {
      page_category *q = category();
      if (q == nullptr || q->_list == nullptr || q->_built <= 0 || q->_loading != nullptr)
        return false;
      int32_t row = q->_built < 5 ? q->_built : 5;
      for (int32_t i = 0; i < row; ++i) {
        widget *w = listviewex_get_cell(q->_list, i, 0);
        auto *cell = w != nullptr ? static_cast<page_category_cell *>(get_widget_data(w)) : nullptr;
        if (cell == nullptr || cell->poster == nullptr) return false;
      }
      for (auto &r : server_.requests_to("/c.test/q"))
        if (r.query.find(std::string("_") + channel_code + "_") != std::string::npos) return true;
      return false;
    });
  }
  void tap_widget(widget *w) {
    ASSERT_NE(w, nullptr);
    h_->run_for(1000);
    rect r{};
    get_widget_screen_rect(w, &r);
    h_->tap(float(r.left + r.right) / 2, float(r.top + r.bottom) / 2);
  }
  void shot(const char *name) { Harness::save_png(h_->snapshot(), kScreens, name); }

  qvtest::TempDir dir_;
  cattest::CatalogueServer server_;
  std::unique_ptr<Harness> h_;
};

// Home, each channel tab, a filter change, a series' detail page and an episode's play request,
// all by taps over the stand-in's default documents; no upgrade prompt on the way.
TEST_F(DemoCatalogueTest, HomeChannelsFilterDetailAndPlay) {
  start();
  ASSERT_TRUE(wait_home()) << "the home page never showed its posters";
  page_home *home = page_home_current();
  EXPECT_GE(home->state.count, 6);  // six big posters (and the advertisement once it came)
  EXPECT_GE(home->tab_count, 3);
  EXPECT_FALSE(server_.requests_to("/catalogue.test/xml/tab_0.cxml").empty());
  shot("1_home.png");

  // Every row of films turns big posters of its own: a tap on 热门剧集 and on 动漫精选 shows
  // that row's pictures in the carousel, not an empty grey area.
  for (int32_t row = 1; row <= 2; ++row) {
    SCOPED_TRACE(row);
    ASSERT_GT(home->buttons.size(), size_t(row));
    tap_widget(home->buttons[size_t(row)]);
    ASSERT_TRUE(h_->wait_until([row] {
      page_home *p = page_home_current();
      return p != nullptr && p->selected == row && p->state.count > 0 && !p->items.empty() &&
             p->items[size_t(p->state.current)]->loaded;
    })) << "the row's carousel shows no picture";
    EXPECT_GE(home->state.count, 4);
    for (page_home_big_poster_item *it : home->items) EXPECT_EQ(it->rmd_index, row);
    h_->run_for(500);  // the picture's repaint
    shot(row == 1 ? "1_home_row_series.png" : "1_home_row_anime.png");
  }
  tap_widget(home->buttons[0]);
  ASSERT_TRUE(h_->wait_until([] {
    page_home *p = page_home_current();
    return p != nullptr && p->selected == 0 && !p->items.empty() &&
           p->items[size_t(p->state.current)]->loaded;
  }));

  // Each category channel: its filter frame, its list and the posters of its first row.
  struct Channel {
    int button;
    const char *code, *frame, *screen;
  } channels[] = {{1, "movie", "/catalogue.test/xml/tab_1.cxml", "2_channel_movie.png"},
                  {2, "tv", "/catalogue.test/xml/tab_2.cxml", "3_channel_tv.png"},
                  {3, "anime", "/catalogue.test/xml/tab_3.cxml", "4_channel_anime.png"}};
  for (const Channel &c : channels) {
    tap_widget(channel(c.button));
    ASSERT_TRUE(wait_category_posters(c.code)) << c.code;
    EXPECT_FALSE(server_.requests_to(c.frame).empty()) << c.code;
    shot(c.screen);
  }
  EXPECT_EQ(category()->_view_mode, 1);  // the anime tab is of type 2: list mode

  // The list mode's score ("8.5" before "分") shows whole: its green writing is as wide as the
  // score measures in its font, not cut to "8..".
  {
    widget *first_cell = listviewex_get_cell(category()->_list, 0, 0);
    ASSERT_NE(first_cell, nullptr);
    auto *scored = static_cast<page_category_cell *>(get_widget_data(first_cell));
    ASSERT_TRUE(scored != nullptr && scored->score != nullptr);
    eui_size measured{0, 0};
    ASSERT_EQ(0, get_single_line_text_extent(page_paint::font("16_green_right_bottom"),
                                             scored->score, int32_t(strlen(scored->score)),
                                             &measured));
    rect r{};
    get_widget_screen_rect(first_cell, &r);
    platform::Image anime = h_->snapshot();
    // The green of the score's writing, left of "分" (which starts 180 points from the right).
    int32_t left = r.right, right = r.left;
    for (int32_t y = r.top + 8; y < r.top + 34; ++y)
      for (int32_t x = r.right - 300; x < r.right - 181; ++x) {
        uint32_t p = anime.at(x, y);
        int32_t red = int32_t(p >> 16 & 0xFF), green = int32_t(p >> 8 & 0xFF), blue = int32_t(p & 0xFF);
        if (green > red + 40 && green > blue + 30) {
          left = std::min(left, x);
          right = std::max(right, x + 1);
        }
      }
    EXPECT_GE(right - left, measured.width - 3) << "the score " << scored->score << " is cut";
  }

  // The series channel, then the kind "动作" of its filter bar: a list of that kind only.
  tap_widget(channel(2));
  ASSERT_TRUE(wait_category_posters("tv"));
  page_category *tv = category();
  int32_t all = tv->_movies.total_count;
  widget *kinds = tv->_filter_bar != nullptr
                      ? get_sub_widget_by_id(tv->_filter_bar, PAGE_CATEGORY_ROW_ID + 0)
                      : nullptr;
  ASSERT_NE(kinds, nullptr);
  size_t before = server_.requests_to("/c.test/q").size();
  tap_widget(get_sub_widget_by_id(kinds, PAGE_CATEGORY_CHOICE_ID + 2));
  ASSERT_TRUE(h_->wait_until([this, before] {
    auto lists = server_.requests_to("/c.test/q");
    return lists.size() > before && lists.back().query.find("_taction_") != std::string::npos;
  }));
  ASSERT_TRUE(h_->wait_until([all] {
    page_category *q = category();
    return q != nullptr && q->_list != nullptr && q->_loading == nullptr && q->_built > 0 &&
           q->_movies.total_count < all;
  }));
  ASSERT_TRUE(wait_category_posters("tv"));
  shot("5_filter_action.png");

  // The first series of the list: its detail page with twelve episodes.
  tv = category();
  widget *first = listviewex_get_cell(tv->_list, 0, 0);
  ASSERT_NE(first, nullptr);
  auto *cell = static_cast<page_category_cell *>(get_widget_data(first));
  ASSERT_NE(cell, nullptr);
  tap_widget(first);
  ASSERT_TRUE(h_->wait_until([] {
    page_movie_detail *p = page_movie_detail_current();
    return p != nullptr && p->_play_list != nullptr && p->_body != nullptr &&
           is_widget_visible(p->_body) && p->_poster_canvas != nullptr &&
           listviewex_get_row_num(p->_play_list) > 0;
  }));
  page_movie_detail *detail = page_movie_detail_current();
  int32_t film = detail->_movie_id;
  EXPECT_GE(film, 1001);
  EXPECT_EQ(detail->_episode_count, 12);
  EXPECT_FALSE(server_.requests_to("/catalogue.test/ep/" + std::to_string(film)).empty());
  shot("6_detail.png");

  // An episode's cell: the player is asked for that film and episode.
  widget *episode = listviewex_get_cell(detail->_play_list, 2, 0);
  ASSERT_NE(episode, nullptr);
  int32_t episode_index = static_cast<int32_t *>(get_widget_data(episode))[1];
  tap_widget(episode);
  ASSERT_TRUE(h_->wait_until([] { return g_plays > 0; }));
  EXPECT_EQ(g_play.vod.movie_id, film);
  EXPECT_EQ(g_play.vod.episode, episode_index);
  shot("7_play_request.png");

  // The stand-in's version answer names this version as the latest: no prompt at any step.
  EXPECT_EQ(update_prompt_window(), nullptr);

  // The next start, as the next `make run`: the stand-in comes up on another port, so the
  // documents the client kept name an address that is gone. The channels load all the same, and
  // the answer this run downloaded shows no prompt.
  h_.reset();
  int old_port = server_.port();
  server_.stop();
  fs::create_directories(dir_.path() + "/second");
  ASSERT_TRUE(server_.start(dir_.path() + "/second", demo_pictures()));
  ASSERT_NE(server_.port(), old_port);
  g_server = server_.base();
  start();
  ASSERT_TRUE(wait_home(false));
  EXPECT_EQ(update_prompt_window(), nullptr);
  tap_widget(channel(1));
  ASSERT_TRUE(wait_category_posters("movie")) << "the second start's channel never loaded";
  shot("8_second_start_channel.png");
}

}  // namespace demo_catalogue_test
}  // namespace
