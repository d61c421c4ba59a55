// The film detail page in the running client, headless, against the catalogue stand-in: films
// with 30 episodes, one episode and no download, the player reached through a recording module 3,
// the save flow's dialog, the "looked" mark against the bookmark clearing time, retries of the
// detail request on the virtual clock, and the user's own stars reaching the rating path.
#include "page_movie_detail.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app.h"
#include "app_harness.h"
#include "app_main.h"
#include "app_main_table.h"
#include "catalogue_server.h"
#include "client_process.h"
#include "iLumbraHDAppDelegate.h"
#include "interface/qv_time.h"
#include "msg_wnd.h"
#include "picture_files.h"
#include "platform/reachability.h"
#include "player.h"
#include "poster_decode.h"
#include "resourcemanager/resource_manager.h"
#include "save_flow.h"
#include "score.h"
#include "shell/app_module_scheduler.h"
#include "shell/history.h"
#include "temp_dir.h"
#include "vzm/vz_task_manager.h"
#include "widget/listviewex.h"
#include "widget/simple_widgets.h"
#include "window/window.h"

namespace {
namespace page_movie_detail_test {

namespace fs = std::filesystem;
using Harness = qvtest::AppHarness<iLumbraHDAppDelegate>;

std::string g_server;
void set_servers(void) {
  clienttest::point_servers_at(g_server);
  vzm_settings_set_str_item("server.rating", g_server.c_str());
}
void fresh_process(void) {
  clienttest::reset_process();
}

// The player's stand-in: what it was asked to play.
player_param &g_play = clienttest::recorded_play();
int &g_plays = clienttest::recorded_plays();

// Shares asked for (the share window comes with its own page).
std::vector<std::string> g_shares;
int32_t record_share(widget *, const char *title, const char *, const char *poster) {
  g_shares.push_back(std::string(title) + "|" + poster);
  return 0;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
void write_file(const std::string &path, const std::string &text) {
  std::ofstream(path) << text;
}
std::string replaced(std::string s, const std::string &from, const std::string &to) {
  size_t at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

class PageMovieDetailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    memset(&g_play, 0, sizeof g_play);
    g_plays = 0;
    g_shares.clear();
    // Documents: 30 episodes for film 4242; film 5001 has one episode, film 5002 one episode
    // and no download.
    std::string docs = dir_.path() + "/docs";
    std::string gen =
        fs::path(VANTOR_CATALOGUE_SERVER).parent_path().string() + "/gen_catalogue.py";
    ASSERT_EQ(system(("python3 " + gen + " --out " + docs + " --episodes 30 --levels 2 > /dev/null")
                         .c_str()),
              0);
    std::string detail = read_file(docs + "/detail.cxml");
    ASSERT_NE(detail.find("<episode_count>24</episode_count>"), std::string::npos);
    write_file(docs + "/detail.cxml", replaced(detail, "<episode_count>24</episode_count>",
                                               "<episode_count>30</episode_count>"));
    std::string one =
        replaced(detail, "<episode_count>24</episode_count>", "<episode_count>1</episode_count>");
    write_file(docs + "/detail_5001.cxml", one);
    write_file(docs + "/detail_5002.cxml", replaced(one, "<can_be_downloaded>1</can_be_downloaded>",
                                                    "<can_be_downloaded>0</can_be_downloaded>"));
    server_.set_docs(docs);
    // The film's poster: pure red.
    std::string pictures = dir_.path() + "/pictures/img.test/p";
    fs::create_directories(pictures);
    auto jpeg = qvtest::jpeg_file(120, 168, JCS_RGB, 3, {230, 20, 20});
    std::ofstream(pictures + "/4242.jpg", std::ios::binary)
        .write(reinterpret_cast<const char *>(jpeg.data()), std::streamsize(jpeg.size()));
    ASSERT_TRUE(server_.start(dir_.path(), dir_.path() + "/pictures"));
    server_.control("/_fault", "{\"path\": \"/ipad_version\", \"status\": 404}");
    g_server = server_.base();
    app_set_manager_started_hook(set_servers);
    app_module_scheduler_register_module(APP_MODULE_MAIN, nullptr);
    app_module_scheduler_register_module(APP_MODULE_PLAYER, &clienttest::recording_player());
    page_movie_detail_set_share_handler(record_share);
    platform::reachability_set_status_source(
        [](platform::Reachability::Kind) { return platform::NetworkStatus::kWifi; });
  }
  void TearDown() override {
    poster_decode_hold(0);
    h_.reset();
    server_.stop();
    platform::reachability_set_status_source(nullptr);
    app_set_manager_started_hook(nullptr);
    page_movie_detail_set_share_handler(nullptr);
    app_main_register_page(APP_MAIN_KIND_DETAIL, nullptr);
    app_module_scheduler_register_module(APP_MODULE_PLAYER, nullptr);
    app_module_scheduler_register_module(APP_MODULE_MAIN, nullptr);
  }

  void start() {
    h_ = std::make_unique<Harness>(dir_.path() + "/root", VANTOR_RESOURCES);
    h_->set_before_start(fresh_process);
    ASSERT_TRUE(h_->start());
    h_->run_for(6000);
    ASSERT_TRUE(h_->wait_until([] { return current_module() == APP_MODULE_MAIN; }));
  }
  static int32_t current_module() { return clienttest::current_module(); }
  static void **slot() { return &app_main_module_get()->_page; }
  static app_main_param_data stored() {
    app_module_scheduler *s = nullptr;
    app_module_get_module_scheduler(&s);
    app_main_param_data state{};
    app_module_scheduler_get_app_main_param_data(s, &state);
    return state;
  }
  // Opens a film's page as the home page would, and waits for its lists.
  page_movie_detail *open(int32_t movie_id, const char *title, bool wait_episodes) {
    app_main_detail_block film{};
    film._movie_id = movie_id;
    film._title = title;
    film._source_list = 2;
    EXPECT_EQ(app_main_change_state(slot(), APP_MAIN_KIND_DETAIL, &film), 0);
    return wait_built(wait_episodes);
  }
  page_movie_detail *wait_built(bool wait_episodes) {
    bool built = h_->wait_until([&] {
      page_movie_detail *p = page_movie_detail_current();
      return p != nullptr && p->_body != nullptr && is_widget_visible(p->_body) &&
             p->_related_list != nullptr &&
             (p->_comments_list != nullptr || p->_no_comments != nullptr) &&
             (!wait_episodes || p->_play_list != nullptr);
    });
    EXPECT_TRUE(built);
    return page_movie_detail_current();
  }
  // A tap a second after whatever came before (two quick taps in one place make a double tap).
  void tap_widget(widget *w, int dx = -1) {
    h_->run_for(1000);
    rect r{};
    get_widget_screen_rect(w, &r);
    float x = dx >= 0 ? float(r.left + dx) : float(r.left + r.right) / 2;
    h_->tap(x, float(r.top + r.bottom) / 2);
  }
  // Touches on the stars x points from their left edge: down, then up.
  void touch_stars(page_movie_detail *p, int x) {
    h_->run_for(1000);
    rect r{};
    get_widget_screen_rect(p->_stars, &r);
    float y = float(r.top + r.bottom) / 2;
    h_->touch(platform::EventType::kTouchBegan, float(r.left + x), y);
    h_->touch(platform::EventType::kTouchEnded, float(r.left + x), y);
  }
  static int32_t row_of_episode(widget *list, int32_t episode) {
    for (int32_t r = 0; r < listviewex_get_row_num(list); ++r) {
      auto *cell = listviewex_get_cell(list, r, 0);
      if (cell != nullptr && *static_cast<int32_t *>(get_widget_data(cell)) == 4242 &&
          static_cast<int32_t *>(get_widget_data(cell))[1] == episode)
        return r;
    }
    return -1;
  }
  int rating_posts(const std::string &query_part) {
    int n = 0;
    for (auto &r : server_.requests())
      if (r.method == "POST" && r.path == "/movie_rating/rating.php" &&
          r.query.find(query_part) != std::string::npos)
        ++n;
    return n;
  }

  qvtest::TempDir dir_;
  cattest::CatalogueServer server_;
  std::unique_ptr<Harness> h_;
};

// Pixels of a region close to the colour.
int near_colour(const platform::Image &shot, rect r, uint32_t colour, int tolerance = 50) {
  int n = 0;
  for (int y = r.top; y < r.bottom; ++y)
    for (int x = r.left; x < r.right; ++x) {
      uint32_t p = shot.at(x, y);
      bool near = true;
      for (int s = 0; s < 24; s += 8)
        if (std::abs(int((p >> s) & 0xFF) - int((colour >> s) & 0xFF)) > tolerance) near = false;
      n += near ? 1 : 0;
    }
  return n;
}
int dark(const platform::Image &shot, rect r) {
  int n = 0;
  for (int y = r.top; y < r.bottom; ++y)
    for (int x = r.left; x < r.right; ++x) {
      uint32_t p = shot.at(x, y);
      if (((p >> 16) & 0xFF) < 110 && ((p >> 8) & 0xFF) < 110 && (p & 0xFF) < 110) ++n;
    }
  return n;
}
rect screen_rect(widget *w) {
  rect r{};
  get_widget_screen_rect(w, &r);
  return r;
}

TEST_F(PageMovieDetailTest, MultiEpisodeFilmPlaysRestoresAndOpensRelated) {
  start();
  page_movie_detail *p = open(4242, "雪山飞狐", true);
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->_title, "雪山飞狐");
  EXPECT_STREQ(p->_short_intro, "one line 0");
  EXPECT_EQ(p->_share_allowed, 7);
  EXPECT_EQ(p->_tab, 0);
  EXPECT_EQ(listviewex_get_row_num(p->_play_list), 30);
  EXPECT_EQ(listviewex_get_row_num(p->_download_list), 30);
  EXPECT_EQ(listviewex_get_row_num(p->_related_list), 4);
  EXPECT_EQ(listviewex_get_row_num(p->_comments_list), 5);
  EXPECT_TRUE(is_widget_visible(p->_tab_bodies[0]));
  EXPECT_FALSE(is_widget_visible(p->_tab_bodies[2]));
  // The poster arrives through its queue and is painted red; title and version text are drawn.
  ASSERT_TRUE(h_->wait_until([&] { return p->_poster_canvas != nullptr; }));
  EXPECT_TRUE(fs::exists(p->_poster_path));
  auto shot = h_->snapshot();
  Harness::save_png(shot, VANTOR_SCREENS, "detail_page.png");
  rect poster = screen_rect(p->_poster);
  int area = (poster.right - poster.left) * (poster.bottom - poster.top);
  EXPECT_GT(near_colour(shot, poster, 0xe61414), area * 3 / 4);
  rect head = screen_rect(p->_head);
  rect title{head.left + app_main_table[209].left, head.top + app_main_table[209].top,
             head.left + 300, head.top + app_main_table[209].bottom};
  EXPECT_GT(dark(shot, title), 30);
  // Score text on its background, the related list's heading.
  rect score = screen_rect(p->_body);
  score = rect{score.left + app_main_table[222].left, score.top + app_main_table[222].top,
               score.left + app_main_table[222].right, score.top + app_main_table[222].bottom};
  EXPECT_GT(near_colour(shot, score, 0xffffff, 30), 10);
  // The page's pictures: the shown play tab's blue face with its icon and word in white, the
  // download tab's light face with grey ink, the orange-free stars before any score; the group is
  // loaded while the page is shown.
  Harness::save_png(shot, std::string(VANTOR_SCREENS) + "/pictures", "detail_page.png");
  rect body = screen_rect(p->_body);
  auto in_body = [&](int row) {
    const rect &r = app_main_table[row];
    return rect{body.left + r.left, body.top + r.top, body.left + r.right, body.top + r.bottom};
  };
  rect play = in_body(236), download = in_body(237);
  const int tab_area = (play.right - play.left) * (play.bottom - play.top);
  EXPECT_GT(near_colour(shot, play, 0x2577cc, 30), tab_area / 3);
  EXPECT_GT(near_colour(shot, play, 0xffffff, 20), 40);
  EXPECT_GT(near_colour(shot, download, 0xececec, 16), tab_area / 2);
  EXPECT_GT(near_colour(shot, download, 0x606060, 30), 20);
  EXPECT_EQ(near_colour(shot, screen_rect(p->_stars), 0xf08a24, 30), 0);
  EXPECT_NE(get_resource1("page_movie_detail"), nullptr);

  // Episode 3 plays through module 3 with the film's share texts.
  std::string poster_path = p->_poster_path;
  int32_t row3 = row_of_episode(p->_play_list, 3);
  ASSERT_GE(row3, 0);
  tap_widget(listviewex_get_cell(p->_play_list, row3, 0));
  ASSERT_EQ(g_plays, 1);
  EXPECT_EQ(g_play.type, 1);
  EXPECT_EQ(g_play.vod.movie_id, 4242);
  EXPECT_EQ(g_play.vod.episode, 3);
  EXPECT_EQ(g_play.vod.part, 0);
  EXPECT_EQ(g_play.vod.share, 7);
  EXPECT_EQ(g_play.vod.poster, poster_path);
  EXPECT_STREQ(g_play.vod.intro, "one line 0");
  EXPECT_EQ(g_play.vod.start, 1);
  EXPECT_EQ(current_module(), APP_MODULE_PLAYER);
  app_module_scheduler *s = nullptr;
  app_module_get_module_scheduler(&s);
  ASSERT_EQ(app_module_scheduler_close(s, APP_MODULE_PLAYER, 0, 0), 0);
  p = wait_built(true);
  ASSERT_NE(p, nullptr);

  // Scrolled lists, the player again from the poster (the first episode: nothing watched), and
  // back: the tab and both offsets come back, from the cache.
  eui_point play_off{0, 300}, related_off{0, 40};
  listviewex_set_offset(p->_play_list, &play_off, 0);
  listviewex_set_offset(p->_related_list, &related_off, 0);
  h_->run_for(500);
  listviewex_get_offset(p->_play_list, &play_off);
  listviewex_get_offset(p->_related_list, &related_off);
  EXPECT_GT(play_off.y, 0);
  tap_widget(p->_poster);
  ASSERT_EQ(g_plays, 2);
  EXPECT_EQ(g_play.vod.episode, 0);
  size_t requests_before = server_.requests().size();
  ASSERT_EQ(app_module_scheduler_close(s, APP_MODULE_PLAYER, 0, 0), 0);
  p = wait_built(true);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->_block._restored, 1);
  EXPECT_EQ(p->_tab, 0);
  eui_point off{0, 0};
  listviewex_get_offset(p->_play_list, &off);
  EXPECT_EQ(off.y, play_off.y);
  listviewex_get_offset(p->_related_list, &off);
  EXPECT_EQ(off.y, related_off.y);
  for (size_t i = requests_before; i < server_.requests().size(); ++i)
    EXPECT_EQ(server_.requests()[i].path.find("mid_location"), std::string::npos);

  // The share button hands its request on.
  tap_widget(p->_share_btn);
  ASSERT_EQ(g_shares.size(), 1u);
  EXPECT_EQ(g_shares[0], std::string(p->_title) + "|" + p->_poster_path);

  // A related film opens its own page with the from-detail flag; return leads to the main
  // window.
  eui_point origin{0, 0};
  listviewex_set_offset(p->_related_list, &origin, 0);
  h_->run_for(500);
  tap_widget(listviewex_get_cell(p->_related_list, 0, 0));
  ASSERT_TRUE(h_->wait_until([] {
    page_movie_detail *q = page_movie_detail_current();
    return q != nullptr && q->_movie_id == 2000;
  }));
  EXPECT_EQ(stored()._detail._from_detail, 1);
  EXPECT_EQ(stored()._detail._source_list, 1);
  p = wait_built(true);
  ASSERT_NE(p, nullptr);
  tap_widget(get_sub_widget_by_id(p->_head, PMD_RETURN_ID));
  EXPECT_EQ(stored()._kind, APP_MAIN_KIND_MAIN);
  EXPECT_EQ(page_movie_detail_current(), nullptr);
}

// Stored episode pictures are decoded for the cells a list shows; the download tab's list is
// not shown while the play tab is, so its cells get theirs when that tab is chosen.
TEST_F(PageMovieDetailTest, StoredEpisodePicturesShowInTheTabChosenLater) {
  std::string episodes = dir_.path() + "/pictures/img.test/e";
  fs::create_directories(episodes);
  auto jpeg = qvtest::jpeg_file(160, 100, JCS_RGB, 3, {20, 200, 40});
  for (int e = 0; e < 30; ++e)
    std::ofstream(episodes + "/" + std::to_string(e) + ".jpg", std::ios::binary)
        .write(reinterpret_cast<const char *>(jpeg.data()), std::streamsize(jpeg.size()));
  start();
  page_movie_detail *p = open(4242, "雪山飞狐", true);
  ASSERT_NE(p, nullptr);
  // The first visit stores the pictures of the top rows of both lists.
  h_->run_for(3000);
  h_->idle();
  // Back from the player, the page is built again from what is stored.
  tap_widget(listviewex_get_cell(p->_play_list, 0, 0));
  ASSERT_EQ(g_plays, 1);
  app_module_scheduler *s = nullptr;
  app_module_get_module_scheduler(&s);
  ASSERT_EQ(app_module_scheduler_close(s, APP_MODULE_PLAYER, 0, 0), 0);
  p = wait_built(true);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->_tab, 0);
  h_->idle();
  auto picture_of = [&](widget *list) {
    rect cell = screen_rect(listviewex_get_cell(list, 0, 0));
    const rect &r = app_main_table[249];
    return rect{cell.left + r.left, cell.top + r.top, cell.left + r.right, cell.top + r.bottom};
  };
  // Green where the picture shows (the download cells draw their mark over it).
  auto green = [](const platform::Image &shot, rect r) {
    int n = 0;
    for (int y = r.top; y < r.bottom; ++y)
      for (int x = r.left; x < r.right; ++x) {
        uint32_t c = shot.at(x, y);
        int red = (c >> 16) & 0xFF, g = (c >> 8) & 0xFF, blue = c & 0xFF;
        n += g > red + 40 && g > blue + 40 ? 1 : 0;
      }
    return n;
  };
  auto shot = h_->snapshot();
  rect play = picture_of(p->_play_list);
  const int area = (play.right - play.left) * (play.bottom - play.top);
  EXPECT_GT(green(shot, play), area / 2);
  tap_widget(p->_download_btn);
  ASSERT_EQ(p->_tab, 1);
  h_->idle();
  shot = h_->snapshot();
  EXPECT_GT(green(shot, picture_of(p->_download_list)), area / 3);
}

// A stored poster is decoded off the UI thread: the page built from it shows the placeholder
// while the picture is on its way, then the poster; a page left while its pictures are on their
// way drops them (ASan and LSan watch the memory).
TEST_F(PageMovieDetailTest, StoredPosterShowsItsPlaceholderFirstAndALeftPageDropsIt) {
  start();
  page_movie_detail *p = open(4242, "雪山飞狐", true);
  ASSERT_NE(p, nullptr);
  // The first visit downloads and stores the poster.
  ASSERT_TRUE(h_->wait_until([&] { return p->_poster_canvas != nullptr; }));
  h_->run_for(2000);
  h_->idle();
  tap_widget(get_sub_widget_by_id(p->_head, PMD_RETURN_ID));
  ASSERT_EQ(page_movie_detail_current(), nullptr);

  // The worker holds the pictures back: the page is built and painted without them.
  poster_decode_hold(1);
  p = open(4242, "雪山飞狐", true);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->_poster_canvas, nullptr);
  EXPECT_EQ(p->_poster_pending, 1);
  EXPECT_GT(poster_decode_pending(), 0);
  rect poster = screen_rect(p->_poster);
  const int area = (poster.right - poster.left) * (poster.bottom - poster.top);
  auto shot = h_->snapshot();
  EXPECT_LT(near_colour(shot, poster, 0xe61414), area / 10);
  poster_decode_hold(0);
  ASSERT_TRUE(h_->wait_until([&] { return p->_poster_canvas != nullptr; }));
  EXPECT_EQ(p->_poster_pending, 0);
  shot = h_->snapshot();
  EXPECT_GT(near_colour(shot, poster, 0xe61414), area * 3 / 4);
  tap_widget(get_sub_widget_by_id(p->_head, PMD_RETURN_ID));
  ASSERT_EQ(page_movie_detail_current(), nullptr);

  // Left before its pictures came: they are dropped when the worker hands them over.
  poster_decode_hold(1);
  p = open(4242, "雪山飞狐", true);
  ASSERT_NE(p, nullptr);
  EXPECT_GT(poster_decode_pending(), 0);
  tap_widget(get_sub_widget_by_id(p->_head, PMD_RETURN_ID));
  ASSERT_EQ(page_movie_detail_current(), nullptr);
  poster_decode_hold(0);
  ASSERT_TRUE(h_->wait_until_still([] { return poster_decode_pending() == 0; }));
  h_->idle();
}

TEST_F(PageMovieDetailTest, OneEpisodeUndownloadableAndLookedMark) {
  start();
  // One episode: no episode lists; comments exist, so the comments tab shows; the play button
  // plays the whole film and the download button saves it.
  page_movie_detail *p = open(5001, nullptr, false);
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(h_->wait_until([&] { return p->_comments_list != nullptr; }));
  EXPECT_EQ(p->_tab, 2);
  EXPECT_EQ(p->_play_list, nullptr);
  tap_widget(p->_tab_buttons[0]);
  ASSERT_EQ(g_plays, 1);
  EXPECT_EQ(g_play.vod.movie_id, 5001);
  EXPECT_EQ(g_play.vod.episode, -1);
  app_module_scheduler *s = nullptr;
  app_module_get_module_scheduler(&s);
  ASSERT_EQ(app_module_scheduler_close(s, APP_MODULE_PLAYER, 0, 0), 0);
  p = wait_built(false);
  ASSERT_NE(p, nullptr);
  tap_widget(p->_tab_buttons[1]);
  ASSERT_TRUE(h_->wait_until([] { return save_current_window() != nullptr; }));
  auto *info = static_cast<SaveInfo *>(get_widget_data(&save_current_window()->base));
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->movie_id, 5001);
  EXPECT_EQ(info->name, p->_detail.title.data);
  tap_widget(get_sub_widget_by_id(&save_current_window()->base, SAVE_BTN_CANCEL));
  ASSERT_TRUE(h_->wait_until([] { return save_current_window() == nullptr; }));

  // Not downloadable: no download button or tab, the notice instead.
  app_main_change_state(slot(), APP_MAIN_KIND_PREVIOUS, nullptr);
  p = open(5002, "不可下载", false);
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(is_widget_visible(p->_tab_buttons[1]));
  EXPECT_EQ(p->_tab_bodies[1], nullptr);
  EXPECT_NE(get_sub_widget_by_id(p->_body, PMD_NO_DOWNLOAD_ID), nullptr);
  EXPECT_STREQ(static_cast<const char *>(
                   get_widget_data(get_sub_widget_by_id(p->_body, PMD_NO_DOWNLOAD_ID))),
               "该影片暂不提供下载");
  auto shot = h_->snapshot();
  rect notice = screen_rect(get_sub_widget_by_id(p->_body, PMD_NO_DOWNLOAD_ID));
  EXPECT_GT(dark(shot, notice) + near_colour(shot, notice, 0x808080, 40), 20);

  // Episode 5 watched after the last bookmark clearing: marked, on top, and the poster plays it.
  app_main_change_state(slot(), APP_MAIN_KIND_PREVIOUS, nullptr);
  history *hs = nullptr;
  ASSERT_EQ(app_module_get_history(&hs), 0);
  history_vod_record r{};
  r._movie_id = 4242;
  r._episode = 5;
  r._state = 1;
  snprintf(r._title, sizeof r._title, "雪山飞狐");
  ASSERT_EQ(history_update_vod_record_36(hs, &r), 0);
  history_vod_key key{4242, -1};
  int64_t modified = history_get_vod_record_modified_time(hs, &key);
  ASSERT_GT(modified, 0);
  vzm_settings_set_int_item("clear_cache_time", int32_t(modified - 10));
  p = open(4242, nullptr, true);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->_last_watched, 5);
  int32_t row5 = row_of_episode(p->_play_list, 5);
  EXPECT_EQ(listviewex_get_row_on_top_of_screen(p->_play_list), row5);
  tap_widget(p->_poster);
  EXPECT_EQ(g_play.vod.episode, 5);
  ASSERT_EQ(app_module_scheduler_close(s, APP_MODULE_PLAYER, 0, 0), 0);
  wait_built(true);
  // A newer clearing: no mark, the poster plays episode 0.
  app_main_change_state(slot(), APP_MAIN_KIND_PREVIOUS, nullptr);
  vzm_settings_set_int_item("clear_cache_time", int32_t(modified + 10));
  p = open(4242, nullptr, true);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->_last_watched, -1);
  tap_widget(p->_poster);
  EXPECT_EQ(g_play.vod.episode, 0);
}

TEST_F(PageMovieDetailTest, DetailRetriesWaitOnTheVirtualClock) {
  start();
  // The detail document fails at once (a stopped server fails only after the engine's own
  // reconnection delays).
  server_.control("/_fault", "{\"path\": \"/mid_location\", \"status\": 503}");
  app_main_detail_block film{};
  film._movie_id = 4242;
  film._source_list = 2;
  ASSERT_EQ(app_main_change_state(slot(), APP_MAIN_KIND_DETAIL, &film), 0);
  page_movie_detail *p = page_movie_detail_current();
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(h_->wait_until([] { return gp_network_problem_wnd != nullptr; }));
  for (int retry = 1; retry <= 2; ++retry) {
    tap_widget(get_sub_widget_by_id(&gp_network_problem_wnd->base, MSG_WND_BUTTON_ID + 1));
    EXPECT_EQ(p->_retry_count, retry);
    // The retry fails at once: it waits for the rest of the 5,000 ms on the virtual clock.
    ASSERT_TRUE(h_->wait_until([&] { return p->_kept_query != nullptr; }));
    EXPECT_EQ(gp_network_problem_wnd, nullptr);
    EXPECT_EQ(gp_msg_wnd, nullptr);
    uint64_t waited = h_->application().run_loop().now_ms() - p->_last_retry_ms;
    ASSERT_LT(waited, 4900u);
    h_->run_for(4900 - waited);
    EXPECT_EQ(gp_network_problem_wnd, nullptr);
    EXPECT_EQ(gp_msg_wnd, nullptr);
    EXPECT_NE(p->_kept_query, nullptr);
    h_->run_for(200);
    EXPECT_EQ(p->_kept_query, nullptr);
    if (retry == 1) {
      ASSERT_NE(gp_network_problem_wnd, nullptr);
    }
  }
  // The third failure: the final message box, no dialog, the loading picture gone.
  ASSERT_NE(gp_msg_wnd, nullptr);
  EXPECT_STREQ(app_common_msg_wnd_title(), "无法连接服务器");
  EXPECT_STREQ(app_common_msg_wnd_text(), "获取数据失败，请检查网络");
  EXPECT_EQ(gp_network_problem_wnd, nullptr);
  EXPECT_EQ(p->_loading, nullptr);
}

TEST_F(PageMovieDetailTest, OwnStarsAreStoredUploadedOrQueued) {
  EXPECT_EQ(page_movie_detail_score_at(95), 10u);
  EXPECT_EQ(page_movie_detail_score_at(200), 10u);
  EXPECT_EQ(page_movie_detail_score_at(1), 1u);
  EXPECT_EQ(page_movie_detail_score_at(10), 2u);
  EXPECT_EQ(page_movie_detail_score_at(0), 0u);
  start();
  // A touch-up at the left edge of an unrated film rates nothing.
  page_movie_detail *p = open(4343, nullptr, true);
  ASSERT_NE(p, nullptr);
  touch_stars(p, 0);
  score_record rec{};
  EXPECT_NE(score_get_record(4343, &rec), 0);
  EXPECT_EQ(p->_my_score, 0u);
  EXPECT_EQ(p->_thanks_shown, 0);
  h_->run_for(2000);
  EXPECT_EQ(rating_posts("movieid=4343"), 0);

  // At x 95: 10, stored and sent to the rating path; the thanks note for 3 s.
  touch_stars(p, 95);
  EXPECT_EQ(p->_my_score, 10u);
  ASSERT_EQ(score_get_record(4343, &rec), 0);
  EXPECT_EQ(rec.score, 10u);
  ASSERT_TRUE(h_->wait_until([&] { return rating_posts("movieid=4343") == 1; }));
  EXPECT_NE(rating_posts("score=10"), 0);
  ASSERT_NE(p->_thanks, nullptr);
  EXPECT_EQ(p->_has_scored, 0);
  h_->run_for(3000);
  EXPECT_EQ(p->_thanks, nullptr);
  EXPECT_EQ(p->_has_scored, 1);
  // Rating again: the stored score stays, "scored before" is shown once.
  touch_stars(p, 1);
  EXPECT_EQ(p->_my_score, 10u);
  ASSERT_NE(p->_thanks, nullptr);
  touch_stars(p, 30);
  int notes = 0;
  for (LIST_NODE *n = get_first_sub_widget(p->_body); n != get_end_sub_widget(p->_body);
       n = LIST_NEXT(n))
    notes += get_widget_id(static_cast<widget *>(LIST_VALUE(n))) == PMD_THANKS_ID ? 1 : 0;
  EXPECT_EQ(notes, 1);
  auto shot = h_->snapshot();
  Harness::save_png(shot, VANTOR_SCREENS, "detail_scored_before.png");
  EXPECT_EQ(score_get_record(4343, &rec), 0);
  EXPECT_EQ(rec.score, 10u);
  EXPECT_EQ(rating_posts("movieid=4343"), 1);

  // At x 1 on another film with the server down: 1, queued for a later upload.
  app_main_change_state(slot(), APP_MAIN_KIND_PREVIOUS, nullptr);
  p = open(6001, nullptr, true);
  ASSERT_NE(p, nullptr);
  server_.stop();
  touch_stars(p, 1);
  ASSERT_EQ(score_get_record(6001, &rec), 0);
  EXPECT_EQ(rec.score, 1u);
  ASSERT_TRUE(h_->wait_until([] {
    score_record queued[16];
    int32_t count = 0;
    score_get_unuploaded_records(queued, 16, &count);
    for (int i = 0; i < count; ++i)
      if (queued[i].movie_id == 6001 && queued[i].score == 1) return true;
    return false;
  }));
}

}  // namespace page_movie_detail_test
}  // namespace
