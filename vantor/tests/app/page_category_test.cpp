// The category page in the running client, headless, against the catalogue stand-in serving a
// channel of 150 films per list page (three pages), a filter frame of seven types and five
// orders: batches of cells, posters, list pages, the filter bar in both styles, the saved place
// of a channel, the network-problem dialog and the title tooltip.
#include "page_category.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app.h"
#include "app_harness.h"
#include "app_main.h"
#include "app_main_wnd.h"
#include "catalogue_server.h"
#include "client_process.h"
#include "iLumbraHDAppDelegate.h"
#include "movie_data_service.h"
#include "msg_wnd.h"
#include "platform/reachability.h"
#include "poster_decode.h"
#include "shell/app_module_scheduler.h"
#include "shell/history.h"
#include "temp_dir.h"
#include "vzm/vz_task_manager.h"
#include "widget/container.h"
#include "widget/listviewex.h"
#include "widget/simple_widgets.h"
#include "window/window.h"

namespace {
namespace page_category_test {

namespace fs = std::filesystem;
using Harness = qvtest::AppHarness<iLumbraHDAppDelegate>;

std::string g_server;
// The data service's clock: moved past its 600-second rule where a test needs a download.
int64_t g_ahead = 0;
uint64_t now_s(void) {
  return uint64_t(time(nullptr) + g_ahead);
}
std::string g_style;  // "page_20120104_type" at start; empty: missing
void set_servers(void) {
  clienttest::point_servers_at(g_server);
  if (!g_style.empty()) vzm_settings_set_str_item(PAGE_CATEGORY_STYLE_SETTING, g_style.c_str());
}
void fresh_process(void) {
  clienttest::reset_process();
}

// ---- Recording detail and web pages -----------------------------------------------------------

std::vector<std::string> g_opened;
template <int Kind>
struct PageOps {
  static int32_t create(void **page) {
    *page = new int(Kind);
    return 0;
  }
  static int32_t activate(void *, app_main_param_data *state) {
    g_opened.push_back(Kind == APP_MAIN_KIND_DETAIL
                           ? "detail " + std::to_string(state->_detail._movie_id)
                           : "web mode " + std::to_string(state->_browser._opening_mode) + " " +
                                 std::string(state->_browser._address));
    return 0;
  }
  static int32_t deactivate(void *, app_main_param_data *) { return 0; }
  static int32_t destroy(void *page) {
    delete static_cast<int *>(page);
    return 0;
  }
  static constexpr app_main_page_ops ops = {create, activate, deactivate, destroy, nullptr};
};

// The home page's stand-in (another part of the client builds the home page).
int g_home = 0;
const app_main_channel_page_ops kHomeStandIn = {[](void **page) -> int32_t {
                                                  *page = &g_home;
                                                  return 0;
                                                },
                                                [](void *, void *) -> int32_t { return 0; },
                                                [](void *, void *) -> int32_t { return 0; },
                                                [](void *) -> int32_t { return 0; },
                                                nullptr,
                                                nullptr};

// ---- Documents --------------------------------------------------------------------------------

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
void write_file(const std::string &path, const std::string &text) {
  std::ofstream(path) << text;
}
void replace_once(std::string *s, const std::string &from, const std::string &to) {
  size_t at = s->find(from);
  ASSERT_NE(at, std::string::npos) << from;
  s->replace(at, from.size(), to);
}

const char *kLongTitle = "一部名字非常非常长的电影标题";

std::string query_frame_xml() {
  std::string x = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<page>\n<order>";
  for (int i = 0; i < 5; ++i)
    x += "<field value=\"o" + std::to_string(i) + "\" text=\"排序" + std::to_string(i) + "\"" +
         (i == 0 ? " selected=\"1\"" : "") + "/>";
  x += "</order>";
  const int counts[3] = {7, 12, 4};
  const char *prefix[3] = {"t", "y", "a"};
  for (int g = 0; g < 3; ++g) {
    x += "<filter><filter_text>分组" + std::to_string(g) + "</filter_text><filter_text_en>Group" +
         std::to_string(g) + "</filter_text_en>";
    for (int i = 0; i < counts[g]; ++i)
      x += "<field value=\"" + std::string(prefix[g]) + std::to_string(i) + "\"" +
           (i == (g == 0 ? 1 : 0) ? " selected=\"y\"" : "") + "><text>选项" +
           std::string(prefix[g]) + std::to_string(i) + "</text></field>";
    x += "</filter>";
  }
  return x + "<url_query>http://c.test/q?</url_query>\n</page>\n";
}

std::string main_frame_xml() {
  // The home tab first (the home page is not part of these tests), then two channels.
  std::string x =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><main_frame><tabs><tab_info tab_type=\"0\" "
      "value=\"h\"><title>首页</title><page_url>catalogue.test/xml/tab_0.cxml</page_url></"
      "tab_info>";
  for (int i : {1, 2})
    x += "<tab_info tab_type=\"1\" value=\"c" + std::to_string(i) + "\"><title>频道" +
         std::to_string(i) + "</title><page_url>catalogue.test/xml/tab_" + std::to_string(i) +
         ".cxml</page_url></tab_info>";
  x += "<tab_info tab_type=\"4\" value=\"s\"><title>搜索</title><page_url>catalogue.test/xml/"
       "tab_4.cxml</page_url></tab_info>";
  return x + "</tabs><rmd_app_url>catalogue.test/rmd_app.cxml</rmd_app_url></main_frame>";
}

class PageCategoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_opened.clear();
    g_style.clear();
    docs_ = dir_.path() + "/docs";
    std::string gen = VANTOR_CATALOGUE_SERVER;
    gen.replace(gen.rfind("serve.py"), 8, "gen_catalogue.py");
    ASSERT_EQ(
        std::system(("python3 " + gen + " --out " + docs_ + " --films 150 > /dev/null").c_str()),
        0);
    write_file(docs_ + "/query_frame.cxml", query_frame_xml());
    write_file(docs_ + "/main_frame.cxml", main_frame_xml());
    // The first film gets a title too wide for its cell.
    std::string list = read_file(docs_ + "/movie_list.cxml");
    size_t open = list.find("<title>"), close = list.find("</title>", open);
    ASSERT_NE(close, std::string::npos);
    list.replace(open + 7, close - open - 7, kLongTitle);
    for (int page = 1; page <= 3; ++page) {
      std::string p = list;
      replace_once(&p, "total_page=\"3\" current_page=\"1\"",
                   "total_page=\"3\" current_page=\"" + std::to_string(page) + "\"");
      write_file(docs_ + "/movie_list_p" + std::to_string(page) + ".cxml", p);
    }
    server_.set_docs(docs_);
    ASSERT_TRUE(server_.start(dir_.path()));
    server_.control("/_fault", "{\"path\": \"/ipad_version\", \"status\": 404}");
    g_server = server_.base();
    app_set_manager_started_hook(set_servers);
    g_ahead = 0;
    movie_data_set_clock(now_s);
    app_module_scheduler_register_module(APP_MODULE_MAIN, nullptr);
    app_main_register_page(APP_MAIN_KIND_DETAIL, &PageOps<APP_MAIN_KIND_DETAIL>::ops);
    app_main_register_page(APP_MAIN_KIND_BROWSER, &PageOps<APP_MAIN_KIND_BROWSER>::ops);
    app_main_wnd_register_channel_page(0, &kHomeStandIn);
  }
  void TearDown() override {
    poster_decode_hold(0);
    h_.reset();
    platform::reachability_set_status_source(nullptr);
    server_.stop();
    app_set_manager_started_hook(nullptr);
    movie_data_set_clock(nullptr);
    app_main_register_page(APP_MAIN_KIND_DETAIL, nullptr);
    app_main_register_page(APP_MAIN_KIND_BROWSER, nullptr);
    app_main_wnd_register_channel_page(0, nullptr);
    app_module_scheduler_register_module(APP_MODULE_MAIN, nullptr);
  }

  // root: the data root's folder name under the test's folder.
  void start(const std::string &root = "root") {
    h_ = std::make_unique<Harness>(dir_.path() + "/" + root, VANTOR_RESOURCES);
    h_->set_before_start(fresh_process);
    ASSERT_TRUE(h_->start());
    h_->run_for(6000);
    ASSERT_TRUE(h_->wait_until([] { return channel(1) != nullptr; }));
    tap_widget(channel(1));
    ASSERT_TRUE(h_->wait_until([] { return page() != nullptr; }));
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
  // The channel button of a tab (0 the home tab).
  static widget *channel(int i) {
    app_main_wnd *w = wnd();
    return w != nullptr && w->_bottom != nullptr
               ? get_sub_widget_by_id(w->_bottom, APP_MAIN_WND_CHANNEL_ID + i)
               : nullptr;
  }
  static page_category *page() {
    app_main_wnd *w = wnd();
    return w != nullptr ? static_cast<page_category *>(app_main_wnd_get_page_category(w)) : nullptr;
  }
  // Waits until the page shows the list page with its first batch built.
  bool wait_for_list(int32_t number = 1) {
    return h_->wait_until([number] {
      page_category *p = page();
      return p != nullptr && p->_list != nullptr && p->_built > 0 && p->_loading == nullptr &&
             p->_movies.current_page == number;
    });
  }
  std::vector<cattest::LoggedRequest> list_requests() { return server_.requests_to("/c.test/q"); }
  int list_requests_for(int number) {
    int n = 0;
    std::string tail = "_" + std::to_string(number) + ".cxml";
    for (auto &r : list_requests())
      if (list_name(r).size() >= tail.size() &&
          list_name(r).compare(list_name(r).size() - tail.size(), tail.size(), tail) == 0)
        ++n;
    return n;
  }
  // The list's name in a list request (the query up to the client's own parameters).
  static std::string list_name(const cattest::LoggedRequest &r) {
    size_t end = r.query.find(".cxml");
    return end == std::string::npos ? r.query : r.query.substr(0, end + 5);
  }
  void tap_widget(widget *w, int dy = 0) {
    ASSERT_NE(w, nullptr);
    h_->run_for(1000);
    rect r{};
    get_widget_screen_rect(w, &r);
    h_->tap(float(r.left + r.right) / 2,
            float(dy != 0 ? (dy > 0 ? r.top + dy : r.bottom + dy) : (r.top + r.bottom) / 2));
  }
  // Drags the list up by most of its height.
  void drag_list_up() {
    page_category *p = page();
    rect r{};
    get_widget_screen_rect(p->_list, &r);
    float x = float(r.left + 20), y0 = float(r.bottom - 20), y1 = float(r.top + 20);
    h_->run_for(1000);
    h_->touch(platform::EventType::kTouchBegan, x, y0);
    for (int i = 1; i <= 4; ++i)
      h_->touch(platform::EventType::kTouchMoved, x, y0 + (y1 - y0) * i / 4);
    h_->touch(platform::EventType::kTouchEnded, x, y1);
    h_->run_for(3000);
    h_->idle();
  }
  // Waits until the cells of the first two screen rows show their posters.
  bool wait_for_visible_posters() {
    return h_->wait_until([] {
      page_category *q = page();
      if (q == nullptr || q->_list == nullptr) return false;
      int32_t top = listviewex_get_row_on_top_of_screen(q->_list);
      for (int32_t i = top; i >= 0 && i < top + 10 && i < q->_built; ++i) {
        widget *w = listviewex_get_cell(q->_list, i, 0);
        auto *cell = w != nullptr ? static_cast<page_category_cell *>(get_widget_data(w)) : nullptr;
        if (cell == nullptr || cell->poster == nullptr) return false;
      }
      return true;
    });
  }
  static widget *bar_child(int32_t id) {
    page_category *p = page();
    return p != nullptr && p->_filter_bar != nullptr ? get_sub_widget_by_id(p->_filter_bar, id)
                                                     : nullptr;
  }
  static std::string caption(widget *b) {
    char text[256] = "";
    button_get_face(b, text, sizeof text);
    return text;
  }
  static std::string caption_of_more() {
    widget *b = bar_child(PAGE_CATEGORY_MORE_TYPES_ID);
    auto *d = b != nullptr ? static_cast<char *>(get_widget_data(b)) : nullptr;
    // The more-types button's record: shown flag, then its caption.
    return d != nullptr ? std::string(d + sizeof(int32_t)) : std::string();
  }
  static std::string time_area_caption() {
    widget *b = bar_child(PAGE_CATEGORY_TIME_AREA_ID);
    auto *d = b != nullptr ? static_cast<char *>(get_widget_data(b)) : nullptr;
    return d != nullptr ? std::string(d + sizeof(int32_t)) : std::string();
  }
  static bool shown(window *w) { return w != nullptr && is_widget_visible(&w->base) != 0; }

  qvtest::TempDir dir_;
  std::string docs_;
  cattest::CatalogueServer server_;
  std::unique_ptr<Harness> h_;
};

// 150 films: 60 cells, then 60 and 30 as the list is dragged towards its end; the poster queue
// holds 150 entries; at most 3 pictures in flight; the first screen's posters show their
// films' colours; pulling past the last row asks for page 2, and on the last page for nothing.
TEST_F(PageCategoryTest, BatchesPostersAndListPages) {
  start();
  ASSERT_TRUE(wait_for_list());
  page_category *p = page();
  EXPECT_EQ(p->_built, 60);
  ASSERT_NE(p->_posters, nullptr);
  EXPECT_EQ(p->_posters->size, 150u);
  // A missing style setting shows the expanded bar: three rows.
  for (int g = 0; g < 3; ++g) EXPECT_NE(bar_child(PAGE_CATEGORY_ROW_ID + g), nullptr) << g;
  EXPECT_EQ(bar_child(PAGE_CATEGORY_MORE_TYPES_ID), nullptr);

  // The first screen's posters (two rows of five) arrive and are painted in their colours.
  ASSERT_TRUE(h_->wait_until([] {
    page_category *q = page();
    for (int i = 0; i < 10; ++i) {
      widget *w = listviewex_get_cell(q->_list, i, 0);
      auto *cell = w != nullptr ? static_cast<page_category_cell *>(get_widget_data(w)) : nullptr;
      if (cell == nullptr || cell->poster == nullptr) return false;
    }
    return true;
  }));
  platform::Image shot = h_->snapshot();
  Harness::save_png(shot, VANTOR_SCREENS, "category_posters.png");
  for (int i = 0; i < 10; ++i) {
    widget *w = listviewex_get_cell(p->_list, i, 0);
    rect r{};
    get_widget_screen_rect(w, &r);
    uint32_t colour = cattest::picture_colour("/img.test/p/" + std::to_string(1000 + i) + ".jpg");
    int matching = 0;
    for (int y = r.top + 40; y < r.top + 130; y += 10)
      for (int x = r.left + 30; x < r.left + 120; x += 10) matching += cattest::shows_picture_colour(shot.at(x, y), colour);
    EXPECT_GT(matching, 60) << "cell " << i;
  }

  // Dragging towards the end builds the next batches.
  std::vector<int32_t> built{p->_built};
  for (int i = 0; i < 60 && p->_built < 150; ++i) {
    drag_list_up();
    if (p->_built != built.back()) built.push_back(p->_built);
  }
  EXPECT_EQ(built, (std::vector<int32_t>{60, 120, 150}));
  EXPECT_EQ(p->_posters->size, 150u);
  EXPECT_EQ(list_requests_for(2), 0);

  // Past the last row: page 2.
  for (int i = 0; i < 20 && list_requests_for(2) == 0; ++i) drag_list_up();
  ASSERT_TRUE(wait_for_list(2));
  EXPECT_EQ(list_requests_for(2), 1);
  // Never more than three posters asked at once (the list documents are counted apart).
  const int pictures = server_.max_pictures_in_flight();
  EXPECT_GE(pictures, 1);
  EXPECT_LE(pictures, 3);

  // On the last page, pulling past the end asks for nothing.
  page_category_switch_movie_list_page(page(), 3);
  ASSERT_TRUE(wait_for_list(3));
  p = page();
  for (int i = 0; i < 40 && p->_built < 150; ++i) drag_list_up();
  EXPECT_EQ(p->_built, 150);
  for (int i = 0; i < 3; ++i) drag_list_up();
  EXPECT_EQ(list_requests_for(4), 0);
  EXPECT_EQ(page()->_movies.current_page, 3);
}

// The watched mark: only the films with a played record, in the first batch and in a later one
// (each batch asks for its films' records at once).
TEST_F(PageCategoryTest, CellsOfPlayedFilmsAreMarkedWatched) {
  start();
  ASSERT_TRUE(wait_for_list());
  auto cell_at = [](int32_t index) {
    widget *w = listviewex_get_cell(page()->_list, index, 0);
    return w != nullptr ? static_cast<page_category_cell *>(get_widget_data(w)) : nullptr;
  };
  for (int i = 0; i < 40 && page()->_built < 120; ++i) drag_list_up();
  ASSERT_GE(page()->_built, 120);
  std::vector<int32_t> ids;
  for (int32_t i = 0; i < 120; ++i) {
    ASSERT_NE(cell_at(i), nullptr) << i;
    EXPECT_EQ(cell_at(i)->watched, 0) << i;
    ids.push_back(cell_at(i)->movie_id);
  }
  history *hs = nullptr;
  app_module_get_history(&hs);
  ASSERT_NE(hs, nullptr);
  // Played: cells 0, 7 (to its end) and 61.
  const std::vector<std::pair<int32_t, int32_t>> records = {{0, 1}, {7, 2}, {61, 1}};
  for (auto [index, state] : records) {
    history_vod_record r{};
    r._movie_id = ids[size_t(index)];
    r._episode = 1;
    r._state = state;
    ASSERT_EQ(history_update_vod_record_36(hs, &r), 0) << index;
  }
  page_category_switch_movie_list_page(page(), 1);
  ASSERT_TRUE(h_->wait_until([] { return page()->_list != nullptr && page()->_built > 0; }));
  for (int i = 0; i < 40 && page()->_built < 120; ++i) drag_list_up();
  ASSERT_GE(page()->_built, 120);
  for (int32_t i = 0; i < 120; ++i) {
    ASSERT_NE(cell_at(i), nullptr) << i;
    EXPECT_EQ(cell_at(i)->movie_id, ids[size_t(i)]) << i;
    EXPECT_EQ(cell_at(i)->watched, i == 0 || i == 7 || i == 61 ? 1 : 0) << i;
  }
}

// Stored posters are decoded off the UI thread: a list page whose posters are stored is built and
// painted with every cell's placeholder, then shows the posters; a list and a page torn down while
// their posters are on their way drop them (ASan and LSan watch the memory).
TEST_F(PageCategoryTest, StoredPostersShowPlaceholdersFirstAndATornDownListDropsThem) {
  start();
  ASSERT_TRUE(wait_for_list());
  auto cell_at = [](int32_t row) {
    widget *w = listviewex_get_cell(page()->_list, row, 0);
    return w != nullptr ? static_cast<page_category_cell *>(get_widget_data(w)) : nullptr;
  };
  auto first_posters = [&] {
    for (int32_t row = 0; row < 10; ++row)
      if (page() == nullptr || page()->_list == nullptr || cell_at(row) == nullptr ||
          cell_at(row)->poster == nullptr)
        return false;
    return true;
  };
  auto colours_shown = [&](const platform::Image &shot, int32_t row) {
    rect r{};
    get_widget_screen_rect(listviewex_get_cell(page()->_list, row, 0), &r);
    uint32_t colour =
        cattest::picture_colour("/img.test/p/" + std::to_string(1000 + row) + ".jpg");
    int matching = 0;
    for (int y = r.top + 40; y < r.top + 130; y += 10)
      for (int x = r.left + 30; x < r.left + 120; x += 10)
        matching += cattest::shows_picture_colour(shot.at(x, y), colour);
    return matching;
  };

  // The first screen's posters are downloaded and stored.
  ASSERT_TRUE(h_->wait_until(first_posters));

  // The worker holds the pictures back: the list is built again and painted with placeholders.
  poster_decode_hold(1);
  page_category_switch_movie_list_page(page(), 1);
  ASSERT_TRUE(wait_for_list());
  h_->idle();
  platform::Image shot = h_->snapshot();
  for (int32_t row = 0; row < 10; ++row) {
    page_category_cell *cell = cell_at(row);
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->poster, nullptr) << row;
    EXPECT_EQ(cell->poster_pending, 1) << row;
    EXPECT_LT(colours_shown(shot, row), 10) << row;
  }
  EXPECT_GE(poster_decode_pending(), 10);
  poster_decode_hold(0);
  ASSERT_TRUE(h_->wait_until(first_posters));
  shot = h_->snapshot();
  for (int32_t row = 0; row < 10; ++row) {
    EXPECT_EQ(cell_at(row)->poster_pending, 0) << row;
    EXPECT_GT(colours_shown(shot, row), 60) << row;
  }

  // Torn down before the pictures came: a new list page, then another channel.
  poster_decode_hold(1);
  page_category_switch_movie_list_page(page(), 1);
  ASSERT_TRUE(wait_for_list());
  h_->idle();
  EXPECT_GE(poster_decode_pending(), 10);
  page_category_switch_movie_list_page(page(), 1);
  ASSERT_TRUE(wait_for_list());
  tap_widget(channel(2));
  ASSERT_TRUE(h_->wait_until([] { return page() != nullptr && page()->_tab_index == 2; }));
  ASSERT_TRUE(wait_for_list());
  h_->idle();
  // The other channel's cells get their posters after the dropped ones.
  poster_decode_hold(0);
  ASSERT_TRUE(h_->wait_until(first_posters));
}

// The client quits and starts again in the same process over a data root of its own, as the
// application tests do one after another: the second start downloads the main frame afresh
// (nothing recorded by the first start answers for its files) and builds the channel page again.
TEST_F(PageCategoryTest, SecondStartOverAnotherRootBuildsThePageAgain) {
  start();
  ASSERT_TRUE(wait_for_list());
  h_.reset();
  start("second_root");
  ASSERT_TRUE(wait_for_list());
  EXPECT_EQ(page()->_tab_index, 1);
  EXPECT_EQ(server_.requests_to("/xml3_7/main_frame.cxml").size(), 2u);
}

// On a cellular network (the platform's reachability reports it), without the user's leave to
// download there, the next list page is not fetched; with the leave it is.
TEST_F(PageCategoryTest, OnCellularTheNextPageWaitsForTheLeaveToDownload) {
  static platform::NetworkStatus network;
  network = platform::NetworkStatus::kWifi;
  platform::reachability_set_status_source([](platform::Reachability::Kind) { return network; });
  start();
  ASSERT_TRUE(wait_for_list());
  network = platform::NetworkStatus::kMobile;
  platform::reachability_report_change(platform::Reachability::Kind::kInternet);
  platform::reachability_report_change(platform::Reachability::Kind::kLocalWifi);
  ASSERT_TRUE(
      h_->wait_until([] { return app_main_get_network_state(app_main_module_get()) == 2; }));
  // The main window tells of the cellular network in a box; it is closed.
  h_->run_for(500);
  app_common_destory_g_wnd();
  ASSERT_EQ(app_main_get_is_download_on_3g_network(app_main_module_get()), 0);

  page_category *p = page();
  for (int i = 0; i < 60 && p->_built < 150; ++i) drag_list_up();
  ASSERT_EQ(p->_built, 150);
  for (int i = 0; i < 3; ++i) drag_list_up();
  h_->run_for(3000);
  EXPECT_EQ(list_requests_for(2), 0);

  app_main_set_is_download_on_3g_network(app_main_module_get(), 1);
  page_category_switch_movie_list_page(page(), 2);
  ASSERT_TRUE(wait_for_list(2));
  EXPECT_EQ(list_requests_for(2), 1);
}

// The simple style with seven types and five orders; the type window, the time/area window with
// and without OK, and switching styles back and forth.
TEST_F(PageCategoryTest, FilterBarSimpleStyle) {
  g_style = "1";
  // The posters are held back, so that the first snapshot shows every cell's placeholder.
  server_.control("/_fault", "{\"path\": \"/img.test/\", \"delay\": 20}");
  start();
  ASSERT_TRUE(wait_for_list());
  for (int i = 0; i < 6; ++i) EXPECT_NE(bar_child(PAGE_CATEGORY_TYPE_BTN_ID + i), nullptr) << i;
  EXPECT_EQ(bar_child(PAGE_CATEGORY_TYPE_BTN_ID + 6), nullptr);
  ASSERT_NE(bar_child(PAGE_CATEGORY_MORE_TYPES_ID), nullptr);
  for (int i = 0; i < 4; ++i) EXPECT_NE(bar_child(PAGE_CATEGORY_ORDER_BTN_ID + i), nullptr) << i;
  EXPECT_EQ(bar_child(PAGE_CATEGORY_ORDER_BTN_ID + 4), nullptr);
  EXPECT_EQ(bar_child(PAGE_CATEGORY_ROW_ID), nullptr);
  {
    platform::Image shot = h_->snapshot();
    Harness::save_png(shot, VANTOR_SCREENS, "category_simple.png");
    Harness::save_png(shot, std::string(VANTOR_SCREENS) + "/pictures", "category_page.png");
    // The cells' pictures: a paid film's orange corner badge at its poster's top right, none on
    // a free one; the placeholder's neutral grey while the poster is on its way.
    auto count = [&](const rect &r, auto test) {
      int n = 0;
      for (int y = r.top; y < r.bottom; ++y)
        for (int x = r.left; x < r.right; ++x) n += test(shot.at(x, y) & 0xFFFFFFu) ? 1 : 0;
      return n;
    };
    auto orange = [](uint32_t p) {
      return std::abs(int(p >> 16) - 0xF0) < 20 && std::abs(int((p >> 8) & 0xFF) - 0x8A) < 24 &&
             int(p & 0xFF) < 0x50;
    };
    auto grey = [](uint32_t p) {
      int r = int(p >> 16), g = int((p >> 8) & 0xFF), b = int(p & 0xFF);
      return std::abs(r - g) < 6 && std::abs(g - b) < 6 && r > 0x9C && r < 0xD0;
    };
    int paid = 0, free_cells = 0;
    for (int i = 0; i < 10; ++i) {
      widget *w = listviewex_get_cell(page()->_list, i, 0);
      auto *cell = w != nullptr ? static_cast<page_category_cell *>(get_widget_data(w)) : nullptr;
      if (cell == nullptr || cell->landscape || cell->poster != nullptr) continue;
      rect r{};
      get_widget_screen_rect(w, &r);
      const rect corner{r.left + 17 + 100, r.top + 2, r.left + 17 + 118, r.top + 20};
      const rect middle{r.left + 17 + 10, r.top + 30, r.left + 17 + 110, r.top + 60};
      EXPECT_GT(count(middle, grey), 100 * 30 / 2) << "cell " << i;
      if (cell->pay_type != 0) {
        ++paid;
        EXPECT_GT(count(corner, orange), 18 * 18 / 4) << "cell " << i;
      } else {
        ++free_cells;
        EXPECT_EQ(count(corner, orange), 0) << "cell " << i;
      }
    }
    EXPECT_GT(paid, 0);
    EXPECT_GT(free_cells, 0);
  }

  // The selected type again: nothing is sent.
  size_t before = list_requests().size();
  tap_widget(bar_child(PAGE_CATEGORY_TYPE_BTN_ID + 1));
  h_->run_for(2000);
  EXPECT_EQ(list_requests().size(), before);

  // The seventh type from the type window.
  tap_widget(bar_child(PAGE_CATEGORY_MORE_TYPES_ID));
  page_category *p = page();
  ASSERT_TRUE(shown(p->_type_wnd));
  tap_widget(get_sub_widget_by_id(&p->_type_wnd->base, PAGE_CATEGORY_TYPE_ROW_ID + 6));
  EXPECT_FALSE(shown(page()->_type_wnd));
  EXPECT_EQ(caption_of_more(), "选项t6");
  ASSERT_TRUE(h_->wait_until([this, before] { return list_requests().size() > before; }));
  auto last = list_requests().back();
  // Area, type, year, tab and order codes, then the page.
  EXPECT_EQ(list_name(last), "a0_t6_y0_c1_o0_1.cxml");
  ASSERT_TRUE(wait_for_list());

  // The time/area window closed without OK changes nothing.
  p = page();
  widget *time_area = bar_child(PAGE_CATEGORY_TIME_AREA_ID);
  ASSERT_NE(time_area, nullptr);
  std::string caption_before = time_area_caption();
  before = list_requests().size();
  tap_widget(time_area);
  ASSERT_TRUE(shown(p->_time_area_wnd));
  tap_widget(get_sub_widget_by_id(&p->_time_area_wnd->base, PAGE_CATEGORY_YEAR_ROW_ID + 3));
  close_window(p->_time_area_wnd);
  h_->run_for(2000);
  EXPECT_FALSE(shown(p->_time_area_wnd));
  EXPECT_EQ(list_requests().size(), before);
  EXPECT_EQ(time_area_caption(), caption_before);
  EXPECT_EQ(*query_frame_item_selected(&p->_filters, 1, 0), 1);
  EXPECT_EQ(*query_frame_item_selected(&p->_filters, 1, 3), 0);

  // With OK: the new year is asked for.
  tap_widget(time_area);
  ASSERT_TRUE(shown(p->_time_area_wnd));
  tap_widget(get_sub_widget_by_id(&p->_time_area_wnd->base, PAGE_CATEGORY_AREA_ROW_ID + 2));
  tap_widget(get_sub_widget_by_id(&p->_time_area_wnd->base, PAGE_CATEGORY_TIME_AREA_OK_ID));
  EXPECT_FALSE(shown(p->_time_area_wnd));
  ASSERT_TRUE(h_->wait_until([this, before] { return list_requests().size() > before; }));
  EXPECT_EQ(list_name(list_requests().back()), "a2_t6_y0_c1_o0_1.cxml");
  EXPECT_EQ(time_area_caption(), "选项y0/选项a2");
  ASSERT_TRUE(wait_for_list());

  // Expanded and back: the selection stays, each row goes back to its offset.
  QueryResultPageFrame chosen{};
  ASSERT_EQ(page_category_get_filters(page(), &chosen), 0);
  tap_widget(bar_child(PAGE_CATEGORY_STYLE_BTN_ID));
  p = page();
  EXPECT_EQ(p->_style, PAGE_CATEGORY_STYLE_EXPANDED);
  widget *years = bar_child(PAGE_CATEGORY_ROW_ID + 1);
  ASSERT_NE(years, nullptr);
  rect list_rect{};
  get_widget_rect(p->_list, &list_rect);
  EXPECT_EQ(list_rect.top, 167);
  char setting[256] = "";
  vzm_settings_get_str_item(PAGE_CATEGORY_STYLE_SETTING, setting);
  EXPECT_STREQ(setting, "0");
  eui_point moved{120, 0};
  set_container_content_offset(years, &moved, 0);
  Harness::save_png(h_->snapshot(), VANTOR_SCREENS, "category_expanded.png");
  tap_widget(bar_child(PAGE_CATEGORY_STYLE_BTN_ID));
  EXPECT_EQ(page()->_style, PAGE_CATEGORY_STYLE_SIMPLE);
  EXPECT_EQ(time_area_caption(), "选项y0/选项a2");
  tap_widget(bar_child(PAGE_CATEGORY_STYLE_BTN_ID));
  years = bar_child(PAGE_CATEGORY_ROW_ID + 1);
  ASSERT_NE(years, nullptr);
  eui_point offset{0, 0};
  get_container_content_offset(years, &offset);
  EXPECT_EQ(offset.x, 120);
  EXPECT_EQ(movie_data_query_frame_same_selection(&page()->_filters, &chosen), 1);
  movie_data_query_frame_clean(&chosen);
}

// A channel left on page 3 at an offset comes back there, its list asked for again; the filter
// frame downloaded anew keeps its own selection while the saved page applies.
TEST_F(PageCategoryTest, ChannelComesBackToItsPlace) {
  start();
  ASSERT_TRUE(wait_for_list());
  // Another type (the first choice in front of the type row), then page 3, scrolled.
  tap_widget(bar_child(PAGE_CATEGORY_ROW_FIRST_ID));
  ASSERT_TRUE(h_->wait_until([] { return *query_frame_item_selected(&page()->_filters, 0, 0); }));
  ASSERT_TRUE(wait_for_list());
  page_category_switch_movie_list_page(page(), 3);
  ASSERT_TRUE(wait_for_list(3));
  eui_point at{0, 730};
  listviewex_set_offset(page()->_list, &at, 0);
  h_->run_for(1000);
  int32_t top = listviewex_get_row_on_top_of_screen(page()->_list);
  rect list_area{};
  get_widget_screen_rect(page()->_list, &list_area);
  ASSERT_TRUE(wait_for_visible_posters());
  platform::Image before = h_->snapshot();

  auto other_channel = [] { return channel(2); };
  auto first_channel = [] { return channel(1); };
  tap_widget(other_channel());
  ASSERT_TRUE(h_->wait_until([] { return page() != nullptr && page()->_tab_index == 2; }));
  ASSERT_TRUE(wait_for_list());
  tap_widget(first_channel());
  ASSERT_TRUE(h_->wait_until([] { return page() != nullptr && page()->_tab_index == 1; }));
  ASSERT_TRUE(wait_for_list(3));
  ASSERT_TRUE(h_->wait_until([] { return page()->_saved._restored == 0; }));
  int32_t x = 0, y = 0;
  ASSERT_EQ(page_category_get_listview_offset(page(), &x, &y), 0);
  EXPECT_EQ(y, 730);
  EXPECT_EQ(listviewex_get_row_on_top_of_screen(page()->_list), top);
  // The frame was downloaded anew (answer code 200): its own selection, the saved page.
  EXPECT_EQ(*query_frame_item_selected(&page()->_filters, 0, 0), 0);
  EXPECT_EQ(*query_frame_item_selected(&page()->_filters, 0, 1), 1);
  // The same first rows on the screen.
  ASSERT_TRUE(wait_for_visible_posters());
  platform::Image after = h_->snapshot();
  Harness::save_png(after, VANTOR_SCREENS, "category_restored.png");
  int same = 0, total = 0;
  for (int yy = list_area.top; yy < list_area.top + 200; yy += 2)
    for (int xx = list_area.left; xx < list_area.right; xx += 2, ++total)
      same += (before.at(xx, yy) & 0xFFFFFF) == (after.at(xx, yy) & 0xFFFFFF);
  EXPECT_GT(same, total * 8 / 10);
}

// Network problems: the dialog for the frame and for list page 1, whose retry loads them once
// the stand-in is back; silent retries of a later page; empty and failed lists.
TEST_F(PageCategoryTest, NetworkProblemsAndEmptyLists) {
  start();
  ASSERT_TRUE(wait_for_list());
  int port = server_.port();
  server_.stop();
  tap_widget(channel(2));
  ASSERT_TRUE(h_->wait_until([] { return gp_network_problem_wnd != nullptr; }));
  EXPECT_EQ(page()->_filter_bar != nullptr ? get_sub_widget_count(page()->_filter_bar) : 0, 0);
  ASSERT_TRUE(server_.start(dir_.path(), "", port));
  tap_widget(Harness::find(&gp_network_problem_wnd->base, {MSG_WND_BUTTON_ID + 1}));
  ASSERT_TRUE(wait_for_list());
  EXPECT_EQ(page()->_tab_index, 2);

  // A later page that cannot be downloaded (no catalogue server: status 6 at once): retried
  // silently, then the empty text.
  vzm_settings_set_str_item("server.catalogue", "");
  page_category_switch_movie_list_page(page(), 2);
  ASSERT_TRUE(h_->wait_until(
      [] { return page()->_empty != nullptr && is_widget_visible(page()->_empty); }));
  EXPECT_EQ(gp_network_problem_wnd, nullptr);
  EXPECT_EQ(page()->_retries, 0);

  // Page 1 failing to download: the dialog; retry once the stand-in is back.
  g_ahead += 700;  // the cached page 1 is too old to answer
  page_category_change_movie_list(page(), &page()->_filters, 1);
  ASSERT_TRUE(h_->wait_until([] { return gp_network_problem_wnd != nullptr; }));
  vzm_settings_set_str_item("server.catalogue", g_server.c_str());
  tap_widget(Harness::find(&gp_network_problem_wnd->base, {MSG_WND_BUTTON_ID + 1}));
  ASSERT_TRUE(wait_for_list());
  EXPECT_FALSE(is_widget_visible(page()->_empty));

  // Answered 500, or empty: the empty text, the page count hidden.
  for (const char *fault :
       {"{\"path\": \"/c.test/q\", \"status\": 500}",
        "{\"path\": \"/c.test/q\", \"body\": \"<?xml version=\\\"1.0\\\"?><page><movie_list "
        "total_count=\\\"0\\\" start_index=\\\"0\\\" return_count=\\\"0\\\" total_page=\\\"0\\\" "
        "current_page=\\\"1\\\"></movie_list></page>\"}"}) {
    server_.control("/_fault", fault);
    page_category_switch_movie_list_page(page(), 3);
    ASSERT_TRUE(h_->wait_until([] {
      return page()->_loading == nullptr && is_widget_visible(page()->_empty);
    })) << fault;
    EXPECT_EQ(page()->_list, nullptr);
    EXPECT_FALSE(is_widget_visible(page()->_page_count));
    EXPECT_EQ(gp_network_problem_wnd, nullptr);
  }
  Harness::save_png(h_->snapshot(), VANTOR_SCREENS, "category_empty.png");
}

// A title too wide for its cell shows the tooltip when tapped low in the cell and opens the film
// when tapped higher; a cell of action 1 opens its address in the web page.
TEST_F(PageCategoryTest, TitleTooltipAndCellActions) {
  start();
  ASSERT_TRUE(wait_for_list());
  widget *first = listviewex_get_cell(page()->_list, 0, 0);
  widget *second = listviewex_get_cell(page()->_list, 1, 0);
  ASSERT_NE(first, nullptr);
  tap_widget(first, -10);
  ASSERT_NE(page_category_get_tooltip(), nullptr);
  EXPECT_TRUE(shown(page_category_get_tooltip()));
  EXPECT_TRUE(g_opened.empty());
  Harness::save_png(h_->snapshot(), VANTOR_SCREENS, "category_tooltip.png");
  close_window(page_category_get_tooltip());
  h_->run_for(1000);
  EXPECT_EQ(page_category_get_tooltip(), nullptr);
  // Higher up: the detail page.
  tap_widget(first, 20);
  ASSERT_EQ(g_opened.size(), 1u);
  EXPECT_EQ(g_opened[0], "detail 1000");
  // Back to the channel.
  ASSERT_EQ(app_main_change_state(&app_main_module_get()->_page, APP_MAIN_KIND_PREVIOUS, nullptr),
            0);
  ASSERT_TRUE(wait_for_list());
  second = listviewex_get_cell(page()->_list, 1, 0);
  // A title that fits: the lowest points open the film too.
  tap_widget(second, -10);
  ASSERT_EQ(g_opened.size(), 2u);
  EXPECT_EQ(g_opened[1],
            "web mode 4 " + g_server.substr(0, g_server.size() - 1) + "/act.test/1");
}

}  // namespace page_category_test
}  // namespace
