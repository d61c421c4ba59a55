// The in-app web page in the running client, headless, against the catalogue stand-in: a page of
// links of every scheme tapped one by one in the real web view, the back button's return
// addresses, the play link's request to the player, the request-denied page and its link to the
// local library.
#include "page_browser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "app.h"
#include "app_harness.h"
#include "app_main.h"
#include "app_main_poster.h"
#include "app_main_table.h"
#include "app_main_wnd.h"
#include "catalogue_server.h"
#include "client_process.h"
#include "iLumbraHDAppDelegate.h"
#include "interface/linux/resource_path.h"
#include "local_library.h"
#include "movie_data_internal.h"
#include "movie_data_service.h"
#include "msg_wnd.h"
#include "nginx_server.h"
#include "page_rmd_app.h"
#include "page_search.h"
#include "page_search_result.h"
#include "platform/reachability.h"
#include "platform/web_view.h"
#include "player.h"
#include "player_web_download.h"
#include "save_flow.h"
#include "saved_film.h"
#include "shell/app_module_scheduler.h"
#include "shell/history.h"
#include "shell/uac_reader.h"
#include "temp_dir.h"
#include "vzm/vz_interface.h"
#include "vzm/vz_interface/vz_task_calls.h"
#include "vzm/vz_interface/vz_task_data_calls.h"
#include "vzm/vz_task_manager.h"
#include "widget/edit.h"
#include "widget/listviewex.h"
#include "widget/simple_widgets.h"
#include "widget/tabpage.h"
#include "widget/widget.h"
#include "window/window.h"

namespace {
namespace page_browser_test {

namespace fs = std::filesystem;
using Harness = qvtest::AppHarness<iLumbraHDAppDelegate>;

std::string g_server;
void set_servers(void) {
  vzm_settings_set_str_item("server.catalogue", g_server.c_str());
  vzm_settings_set_str_item("server.service", g_server.c_str());
}
void fresh_process(void) {
  clienttest::reset_process();
}

// Recording pages for the kinds this test does not build.
std::vector<std::string> g_log;
app_main_detail_block g_detail{};
template <int Kind>
struct PageOps {
  static int32_t create(void **page) {
    *page = new int(Kind);
    return 0;
  }
  static int32_t activate(void *, app_main_param_data *state) {
    if (Kind == APP_MAIN_KIND_DETAIL) g_detail = state->_detail;
    g_log.push_back("+" + std::to_string(Kind));
    return 0;
  }
  static int32_t deactivate(void *, app_main_param_data *) {
    g_log.push_back("-" + std::to_string(Kind));
    return 0;
  }
  static int32_t destroy(void *page) {
    delete static_cast<int *>(page);
    return 0;
  }
  static constexpr app_main_page_ops ops = {create, activate, deactivate, destroy, nullptr};
};

// Channel pages (home and category) of the main window.
template <int Type>
struct ChannelOps {
  static int32_t create(void **page) {
    *page = new int(Type);
    return 0;
  }
  static int32_t activate(void *, void *) { return 0; }
  static int32_t deactivate(void *, void *) { return 0; }
  static int32_t destroy(void *page) {
    delete static_cast<int *>(page);
    return 0;
  }
  static constexpr app_main_channel_page_ops ops = {create,  activate, deactivate,
                                                    destroy, nullptr,  nullptr};
};

// The player's stand-in: what it was asked to play.
player_param &g_play = clienttest::recorded_play();
int &g_plays = clienttest::recorded_plays();

// The save dialog's stand-in.
struct SaveRequest {
  std::string address, name, cookie, cid;
};
std::vector<SaveRequest> g_saves;
void record_save(widget *, const char *address, const char *name, const char *cookie,
                 const char *cid) {
  g_saves.push_back({address, name, cookie, cid});
}

std::string json_text(const std::string &s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Pixels of the screen rectangle whose colour is within 12 of rgb in each channel.
int near_colour(const platform::Image &shot, const rect &r, uint32_t rgb) {
  int n = 0;
  for (int y = r.top; y < r.bottom; ++y)
    for (int x = r.left; x < r.right; ++x) {
      uint32_t p = shot.at(x, y);
      bool close = true;
      for (int shift = 0; shift <= 16; shift += 8) {
        int a = int((p >> shift) & 0xFF), b = int((rgb >> shift) & 0xFF);
        close = close && std::abs(a - b) <= 12;
      }
      n += close;
    }
  return n;
}

rect screen_rect(widget *w, const rect &inner) {
  rect at{};
  get_widget_screen_rect(w, &at);
  return rect{at.left + inner.left, at.top + inner.top, at.left + inner.right,
              at.top + inner.bottom};
}

const char kCid[] = "0123456789ABCDEF0123456789ABCDEF01234567";

class PageBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_log.clear();
    g_detail = {};
    g_saves.clear();
    g_plays = 0;
    memset(&g_play, 0, sizeof g_play);
    ASSERT_TRUE(server_.start(dir_.path()));
    server_.control("/_fault", "{\"path\": \"/ipad_version\", \"status\": 404}");
    g_server = server_.base();
    app_set_manager_started_hook(set_servers);
    // The real browse module (an earlier test may have left a stand-in registered).
    app_module_scheduler_register_module(APP_MODULE_MAIN, nullptr);
    app_module_scheduler_register_module(APP_MODULE_PLAYER, &clienttest::recording_player());
    app_main_register_page(2, &PageOps<2>::ops);
    app_main_register_page(3, &PageOps<3>::ops);
    app_main_register_page(4, &PageOps<4>::ops);
    app_main_register_page(5, &PageOps<5>::ops);
    app_main_register_page(6, nullptr);  // the real web page, registered at start
    app_main_wnd_register_channel_page(0, &ChannelOps<0>::ops);
    app_main_wnd_register_channel_page(1, &ChannelOps<1>::ops);
    page_browser_set_web_download_hook(record_save);
    platform::reachability_set_status_source(
        [this](platform::Reachability::Kind) { return network_; });
    // A recording xdg-open first on PATH.
    const char *path = getenv("PATH");
    old_path_ = path != nullptr ? path : "";
    std::string script = dir_.file("xdg-open");
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + dir_.file("opened") + "'\n";
    chmod(script.c_str(), 0755);
    setenv("PATH", (dir_.path() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    h_.reset();
    server_.stop();
    setenv("PATH", old_path_.c_str(), 1);
    page_browser_set_web_download_hook(nullptr);
    platform::reachability_set_status_source(nullptr);
    app_main_wnd_register_channel_page(0, nullptr);
    app_main_wnd_register_channel_page(1, nullptr);
    app_set_manager_started_hook(nullptr);
    for (int k = 2; k <= 6; ++k) app_main_register_page(k, nullptr);
    app_module_scheduler_register_module(APP_MODULE_PLAYER, nullptr);
  }

  void start() {
    h_ = std::make_unique<Harness>(dir_.path() + "/root", VANTOR_RESOURCES);
    h_->set_before_start(fresh_process);
    ASSERT_TRUE(h_->start());
    // The client's start connects the link to the real dialog; most tests record it instead.
    if (record_saves_) page_browser_set_web_download_hook(record_save);
    h_->run_for(6000);
    ASSERT_TRUE(h_->wait_until([] { return current_module() == APP_MODULE_MAIN; }));
  }
  static int32_t current_module() { return clienttest::current_module(); }
  static app_main_param_data *state() {
    app_module_scheduler *s = nullptr;
    app_main_param_data *p = nullptr;
    app_module_get_module_scheduler(&s);
    app_module_scheduler_get_app_main_param_data_ptr(s, &p);
    return p;
  }
  static page_browser_record *page() {
    app_main_param_data *st = state();
    app_main_module *m = app_main_module_get();
    if (st == nullptr || m == nullptr || st->_kind != APP_MAIN_KIND_BROWSER) return nullptr;
    return static_cast<page_browser_record *>(m->_page);
  }
  static platform::WebView *web_view() {
    page_browser_record *p = page();
    if (p == nullptr || p->browser == nullptr) return nullptr;
    return dynamic_cast<platform::WebView *>(static_cast<platform::View *>(p->browser->view));
  }

  std::string web(const std::string &name) { return server_.base() + "web.test/" + name; }
  // Serves a page of links (one a paragraph) under the name.
  void serve_links(const std::string &name, const std::vector<std::string> &links) {
    // The first lines stay clear of the back button over the page's top left corner.
    std::string html = "<html><head><title>links</title></head><body><p>Links</p><p>-</p><p>-</p>";
    for (size_t i = 0; i < links.size(); ++i)
      html += "<p><a href=\"" + links[i] + "\">link " + std::to_string(i) + "</a></p>";
    html += "</body></html>";
    server_.control("/_fault",
                    "{\"path\": \"/web.test/" + name + "\", \"body\": " + json_text(html) + "}");
  }
  // Opens the web page in mode 4 on the address and waits for it to show a page from there.
  void open_page(const std::string &address, int32_t mode = PAGE_BROWSER_MODE_WEB_LINK) {
    app_main_browser_block block{};
    snprintf(block._address, sizeof block._address, "%s", address.c_str());
    snprintf(block._title, sizeof block._title, "Web");
    snprintf(block._second_title, sizeof block._second_title, "网页");
    block._link_handler = reinterpret_cast<app_main_link_handler>(page_browser_handle_link);
    block._opening_mode = mode;
    ASSERT_EQ(app_main_change_state(&app_main_module_get()->_page, APP_MAIN_KIND_BROWSER, &block),
              0);
    ASSERT_TRUE(h_->wait_until([&] {
      return web_view() != nullptr && web_view()->url() == address;
    })) << address;
  }
  // Taps the page's link (by index) where the web view draws it.
  void tap_link(size_t index) {
    platform::WebView *v = web_view();
    ASSERT_NE(v, nullptr);
    platform::Rect r{};
    ASSERT_TRUE(v->link_frame(index, &r)) << index;
    h_->run_for(1000);
    rect screen{};
    get_widget_screen_rect(page()->browser, &screen);
    h_->tap(float(screen.left) + r.x + r.width / 2, float(screen.top) + r.y + r.height / 2);
    h_->idle();
  }
  void set_network(platform::NetworkStatus status) {
    network_ = status;
    platform::reachability_report_change(platform::Reachability::Kind::kInternet);
    platform::reachability_report_change(platform::Reachability::Kind::kLocalWifi);
    h_->idle();
    h_->wait_until([] { return true; });
  }
  std::string opened() {
    std::ifstream in(dir_.file("opened"));
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // The URLs of the 201/20 actions in the reporter's file.
  std::vector<std::string> reported() {
    std::vector<std::string> out;
    if (!fs::exists(dir_.path() + "/root")) return out;
    for (auto &entry : fs::recursive_directory_iterator(dir_.path() + "/root")) {
      if (entry.path().filename() != "uac") continue;
      for (auto &r : shelltest::read_uac(entry.path().string()))
        if (r.source == 201 && r.action == 20 && r.payload.size() >= 4)
          out.push_back(r.payload.substr(4, size_t(shelltest::le32(r.payload, 0))));
    }
    return out;
  }
  bool was_reported(const std::string &url) {
    return h_->wait_until([&] {
      for (auto &r : reported())
        if (r == url) return true;
      return false;
    });
  }

  qvtest::TempDir dir_;
  cattest::CatalogueServer server_;
  std::unique_ptr<Harness> h_;
  std::string old_path_;
  platform::NetworkStatus network_ = platform::NetworkStatus::kWifi;
  bool record_saves_ = true;
};

TEST_F(PageBrowserTest, LinksOfEverySchemeActAsAsked) {
  start();
  std::string host = server_.base().substr(7);  // "127.0.0.1:port/"
  std::vector<std::string> links = {
      "LIVEURL://http://" + host + "live.m3u8",                   // 0
      "vodlumbra://http//" + host + "catalogue.test/1234_5.xml",  // 1
      "safariquorvan://http//" + host + "outside.html",           // 2
      "safariquorvan://file:///etc/passwd",                       // 3
      "downloadmovie://http//" + host + "v.mp4///%E7%94%B5%E5%BD%B1.mp4///" + kCid +
          "///sid=1",                                                                      // 4
      "downloadmovie://http//" + host + "v.mp4///..%2Fx.mp4///" + kCid + "///sid=1",       // 5
      "playerquorvan://http//" + host + "v.mp4///a.mp4///" + kCid + "///sid=3%0D%0AX: y",  // 6
      "PlayerQuorvan://http//" + host + "v.mp4///a.mp4",                                   // 7
      "vodlumbra://http//" + host + "catalogue.test/film",                                 // 8
      "appstorequorvan://http//" + host + "store.html",                                    // 9
      "total://preurl://" + web("ret.html"),                                               // 10
      "exitbrowser://",                                                                    // 11
      web("plain.html"),                                                                   // 12
  };
  serve_links("links.html", links);
  std::string start_page = web("links.html");
  open_page(start_page);
  EXPECT_TRUE(was_reported(start_page));
  platform::WebView *v = web_view();
  ASSERT_EQ(v->links().size(), links.size());

  // A live address in capitals: kept, the page stays.
  tap_link(0);
  EXPECT_EQ(std::string(page()->live_url), "http://" + host + "live.m3u8");
  EXPECT_EQ(web_view()->url(), start_page);

  // A film link without the colon: its address repaired and recorded, the detail page of 1234.
  tap_link(1);
  ASSERT_TRUE(h_->wait_until([] { return state()->_kind == APP_MAIN_KIND_DETAIL; }));
  EXPECT_EQ(g_detail._movie_id, 1234);
  EXPECT_EQ(g_detail._source_list, 5);
  EXPECT_EQ(gp_movie_data->browser_address, "http://" + host + "catalogue.test/1234_5.xml");
  open_page(start_page);
  EXPECT_EQ(std::string(page()->live_url), "");  // a page of its own starts without one

  // The system browser for http only.
  tap_link(2);
  tap_link(3);
  tap_link(9);
  EXPECT_TRUE(h_->wait_until([&] {
    return opened() == "http://" + host + "outside.html\nhttp://" + host + "store.html\n";
  })) << opened();

  // The save dialog's request: decoded name, cookie line; a name that is a path asks nothing.
  tap_link(4);
  tap_link(5);
  ASSERT_EQ(g_saves.size(), 1u);
  EXPECT_EQ(g_saves[0].address, "http://" + host + "v.mp4");
  EXPECT_EQ(g_saves[0].name, "电影.mp4");
  EXPECT_EQ(g_saves[0].cookie, "Cookie: sid=1\r\n");
  EXPECT_EQ(g_saves[0].cid, kCid);

  // A cookie with a line break, a play link without its fields, a film link without "_" or ".":
  // nothing happens and the page stays.
  tap_link(6);
  tap_link(7);
  tap_link(8);
  h_->run_for(1000);
  EXPECT_EQ(g_plays, 0);
  EXPECT_EQ(state()->_kind, APP_MAIN_KIND_BROWSER);
  EXPECT_EQ(web_view()->url(), start_page);

  // "total://": the back button loads the return address, then leaves.
  tap_link(10);
  EXPECT_EQ(std::string(state()->_browser._cache_address), web("ret.html"));
  EXPECT_FALSE(page()->top->visible);
  EXPECT_EQ(page()->is_3rd, 0);
  h_->run_for(1000);
  rect back{};
  get_widget_screen_rect(page()->back, &back);
  h_->tap(float(back.left + back.right) / 2, float(back.top + back.bottom) / 2);
  ASSERT_TRUE(h_->wait_until(
      [&] { return web_view() != nullptr && web_view()->url() == web("ret.html"); }));
  EXPECT_EQ(std::string(page()->cache_url), web("ret.html"));
  h_->run_for(1000);
  h_->tap(float(back.left + back.right) / 2, float(back.top + back.bottom) / 2);
  // The page was opened over the detail page, and going back from there leads to the main window.
  ASSERT_TRUE(h_->wait_until([] { return state()->_kind == APP_MAIN_KIND_MAIN; }));

  // "exitbrowser://": the next press leaves at once.
  open_page(start_page);
  tap_link(11);
  EXPECT_EQ(std::string(state()->_browser._cache_address), "exitbrowser://");
  h_->run_for(1000);
  h_->tap(float(back.left + back.right) / 2, float(back.top + back.bottom) / 2);
  ASSERT_TRUE(h_->wait_until([] { return state()->_kind == APP_MAIN_KIND_MAIN; }));

  // A plain link loads; every navigation was reported.
  open_page(start_page);
  tap_link(12);
  ASSERT_TRUE(h_->wait_until(
      [&] { return web_view() != nullptr && web_view()->url() == web("plain.html"); }));
  for (const std::string &url : links) EXPECT_TRUE(was_reported(url)) << url;
}

TEST_F(PageBrowserTest, PlayLinkAndReturnAddresses) {
  start();
  std::string host = server_.base().substr(7);
  std::vector<std::string> links = {
      "total://preurl://" + web("r2.html") + "///showtop!@!preplayerurl://" + web("after.html"),
      "playerquorvan://http//" + host + "v.mp4///%E7%89%87.mp4///" + kCid + "///sid=2",
      "total://preurl://" + web("r3.html") + "///other",
  };
  serve_links("play.html", links);
  open_page(web("play.html"));
  tap_link(0);
  EXPECT_EQ(std::string(state()->_browser._cache_address), web("r2.html"));
  EXPECT_EQ(std::string(state()->_browser._after_play_address), web("after.html"));
  EXPECT_TRUE(page()->top->visible);
  EXPECT_EQ(page()->is_3rd, 1);
  // An option other than "showtop" keeps the bar as it is and still marks the outside site.
  set_widget_visible(page()->top, 0);
  tap_link(2);
  EXPECT_FALSE(page()->top->visible);
  EXPECT_EQ(page()->is_3rd, 1);
  EXPECT_EQ(std::string(state()->_browser._cache_address), web("r3.html"));

  tap_link(1);
  ASSERT_TRUE(h_->wait_until([] { return g_plays == 1; }));
  EXPECT_EQ(g_play.type, 10);
  EXPECT_EQ(std::string(g_play.web.url), "http://" + host + "v.mp4");
  EXPECT_EQ(std::string(g_play.web.title), "片.mp4");
  EXPECT_EQ(std::string(g_play.web.extra), "Cookie: sid=2\r\n");
  EXPECT_EQ(std::string(g_play.web.cid, PLAYER_CID_SIZE), kCid);
  EXPECT_EQ(current_module(), APP_MODULE_PLAYER);
  // Coming back from the player reopens the page at the after-play address.
  EXPECT_EQ(std::string(state()->_browser._address), web("after.html"));
}

// A "downloadmovie://" link on a page opens the web-download dialog; "确定" makes the download
// of the address from nginx with the page's cookie, and "查看任务" opens the local library.
TEST_F(PageBrowserTest, DownloadLinkOpensTheDialogAndConfirmingDownloadsTheFilm) {
  record_saves_ = false;
  const std::string www = dir_.path() + "/www";
  fs::create_directories(www);
  std::string bytes(300 * 1024, '\0');
  std::mt19937 rng(58);
  for (char &c : bytes) c = char(rng());
  std::ofstream(www + "/film.bin", std::ios::binary) << bytes;
  qvtest::NginxServer nginx;
  ASSERT_TRUE(nginx.start(www)) << nginx.error_log();
  const std::string address = nginx.url("/film.bin");
  ASSERT_EQ(address.rfind("http://", 0), 0u);
  start();
  local_handle *lib = local_get_handle();
  ASSERT_NE(lib, nullptr);
  lib->module->network_status = 1;
  // The page writes the address without its colon and the name percent-encoded ("网页影片.mp4").
  serve_links("download.html",
              {"downloadmovie://http//" + address.substr(7) +
               "///%E7%BD%91%E9%A1%B5%E5%BD%B1%E7%89%87.mp4///" + kCid + "///sid=58"});
  open_page(web("download.html"));
  tap_link(0);
  ASSERT_TRUE(h_->wait_until([] { return player_download_web_download_wnd_current() != nullptr; }));
  SaveInfo *info =
      static_cast<SaveInfo *>(get_widget_data(&player_download_web_download_wnd_current()->base));
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->name, "网页影片.mp4");
  EXPECT_EQ(info->url, address);
  EXPECT_STREQ(info->extra, "Cookie: sid=58\r\n");
  EXPECT_EQ(std::string(info->content_id, SAVE_CONTENT_ID_SIZE), kCid);
  auto tap_button = [&](widget *parent, int32_t id) {
    widget *b = Harness::find(parent, {id});
    ASSERT_NE(b, nullptr) << id;
    rect r{};
    get_widget_screen_rect(b, &r);
    h_->run_for(500);
    h_->tap(float(r.left + r.right) / 2, float(r.top + r.bottom) / 2);
    h_->idle();
  };
  tap_button(&player_download_web_download_wnd_current()->base, SAVE_BTN_CONFIRM);
  EXPECT_EQ(player_download_web_download_wnd_current(), nullptr);
  ASSERT_NE(save_current_window(), nullptr);
  EXPECT_STREQ(save_current_title(), "添加影片 \"网页影片.mp4\" 成功");
  uint32_t id = 0;
  ASSERT_EQ(local_is_download_task_exist(lib, address.c_str(), &id), 1);
  vzm_task_info task{};
  ASSERT_TRUE(h_->wait_until([&] {
    return vzm_get_task_info(id, &task) == 0 && task._state == LOCAL_STATE_FINISHED;
  })) << task._state
      << " " << task._failure_code;
  // A saved film in block mode, read by its task id.
  EXPECT_TRUE(
      vzmtest::kept_in_block_mode(std::string(get_home_path()) + "QZDownload/" + task._file_name))
      << task._file_name;
  EXPECT_TRUE(vzmtest::read_saved_film(id, bytes.size()) == bytes) << task._file_name;
  EXPECT_NE(nginx.cookies_log().find("sid=58"), std::string::npos) << nginx.cookies_log();
  // "查看任务": the local library, with the browse module to return to.
  tap_button(&save_current_window()->base, SAVE_BTN_SECOND);
  EXPECT_EQ(save_current_window(), nullptr);
  EXPECT_TRUE(h_->wait_until([] { return current_module() == APP_MODULE_LOCAL; }));
  h_.reset();
  nginx.stop();
}

TEST_F(PageBrowserTest, DeniedDocumentOpensPageWhoseLinkAsksForLocalLibrary) {
  start();
  std::string host = server_.base().substr(7);
  serve_links("denied.html", {"localquorvn://LOCAL_FILE"});
  // A film's detail document that the web page named answers "request denied".
  std::string doc = "<?xml version=\"1.0\" encoding=\"utf-8\"?><movie><request_denied>" +
                    web("denied.html") + "</request_denied></movie>";
  server_.control("/_fault",
                  "{\"path\": \"/web.test/doc.html\", \"body\": " + json_text(doc) + "}");
  std::string doc_address = web("doc.html");
  movie_data_set_browser_movie_info(77, doc_address.c_str(), int32_t(doc_address.size()));
  MovieDataQuery query{};
  query.movie_id = 77;
  query.second = 5;
  ASSERT_EQ(movie_data_get_movie_detail(&query, [](MovieDataResult *) -> int32_t { return 0; }), 0);
  ASSERT_TRUE(h_->wait_until([] { return page_browser_denied_page() != nullptr; }));
  page_browser_record *denied = page_browser_denied_page();
  EXPECT_EQ(denied->mode, PAGE_BROWSER_MODE_DENIED);
  EXPECT_EQ(denied->back, nullptr);
  platform::WebView *v = nullptr;
  ASSERT_TRUE(h_->wait_until([&] {
    v = dynamic_cast<platform::WebView *>(static_cast<platform::View *>(denied->browser->view));
    return v != nullptr && v->links().size() == 1;
  }));
  platform::Rect r{};
  ASSERT_TRUE(v->link_frame(0, &r));
  rect screen{};
  get_widget_screen_rect(denied->browser, &screen);
  h_->run_for(1000);
  h_->tap(float(screen.left) + r.x + r.width / 2, float(screen.top) + r.y + r.height / 2);
  ASSERT_TRUE(h_->wait_until([] { return current_module() == APP_MODULE_LOCAL; }));
  h_->run_for(10);
  EXPECT_TRUE(h_->wait_until([] { return page_browser_denied_page() == nullptr; }));
}

std::string rmd_doc(const std::vector<std::string> &urls, int selected) {
  std::string x =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><ipadlumbra en_title=\"Apps\" "
      "cn_title=\"应用推荐\">";
  for (size_t i = 0; i < urls.size(); ++i)
    x += "<page index=\"" + std::to_string(i) + "\" selected=\"" +
         std::to_string(int(i) == selected ? 1 : 0) + "\" en_title=\"Page" + std::to_string(i) +
         "\" cn_title=\"页\" url=\"" + urls[i] + "\"></page>";
  return x + "</ipadlumbra>";
}

TEST_F(PageBrowserTest, RecommendedAppsPagesButtonsAndStoreLinks) {
  app_main_register_page(APP_MAIN_KIND_RMD_APP, nullptr);  // the real page
  start();
  // The document's address comes with the main frame.
  ASSERT_TRUE(h_->wait_until([] {
    app_main_module *m = app_main_module_get();
    auto *w = m != nullptr && state()->_kind == APP_MAIN_KIND_MAIN
                  ? static_cast<app_main_wnd *>(m->_page)
                  : nullptr;
    return w != nullptr && w->_window != nullptr && w->_loading == nullptr;
  }));
  auto rmd = [] {
    app_main_module *m = app_main_module_get();
    return state()->_kind == APP_MAIN_KIND_RMD_APP ? static_cast<page_rmd_app *>(m->_page)
                                                   : nullptr;
  };
  auto rmd_view = [&]() -> platform::WebView * {
    page_rmd_app *p = rmd();
    if (p == nullptr || p->browser == nullptr) return nullptr;
    return dynamic_cast<platform::WebView *>(static_cast<platform::View *>(p->browser->view));
  };
  auto show = [&](const std::string &doc, const std::string &expected_url) {
    server_.control("/_fault", "{\"path\": \"/catalogue.test/rmd_app.cxml\", \"body\": " +
                                   json_text(doc) + "}");
    ASSERT_EQ(app_main_change_state(&app_main_module_get()->_page, APP_MAIN_KIND_RMD_APP, nullptr),
              0);
    ASSERT_TRUE(h_->wait_until([&] {
      return rmd_view() != nullptr && rmd_view()->url() == expected_url;
    })) << expected_url;
  };

  // One page: its address loads and its button draws nothing over the head.
  show(rmd_doc({web("only.html")}, -1), web("only.html"));
  EXPECT_EQ(std::string(rmd()->cn_title), "应用推荐");
  widget *only = get_sub_widget_by_id(rmd()->head, PAGE_RMD_APP_BUTTON_ID);
  ASSERT_NE(only, nullptr);
  rect at{};
  get_widget_screen_rect(only, &at);
  platform::Image shot = h_->snapshot();
  int differing = 0;
  for (int y = at.top; y < at.bottom; ++y)
    for (int x = at.left; x < at.right; ++x)
      if ((shot.at(x, y) & 0xFFFFFFu) != 0xE7E7E7u) ++differing;
  EXPECT_EQ(differing, 0);

  // Five pages, none selected: four buttons and tabs, the first page loads.
  std::string host = server_.base().substr(7);
  std::vector<std::string> urls;
  for (int i = 0; i < 5; ++i) urls.push_back(web("p" + std::to_string(i) + ".html"));
  serve_links("p0.html", {"RMDAPPQUORVAN://http//" + host + "store.html///app7://open"});
  show(rmd_doc(urls, -1), urls[0]);
  EXPECT_EQ(server_.requests_to("/web.test/p0.html").size(), 1u);
  for (int i = 0; i < 4; ++i)
    EXPECT_NE(get_sub_widget_by_id(rmd()->head, PAGE_RMD_APP_BUTTON_ID + i), nullptr) << i;
  EXPECT_EQ(get_sub_widget_by_id(rmd()->head, PAGE_RMD_APP_BUTTON_ID + 4), nullptr);
  EXPECT_EQ(tabpage_get_visible_body_index(rmd()->tabpage), 0);
  // Painted buttons now show over the head.
  shot = h_->snapshot();
  get_widget_screen_rect(get_sub_widget_by_id(rmd()->head, PAGE_RMD_APP_BUTTON_ID), &at);
  differing = 0;
  for (int y = at.top; y < at.bottom; ++y)
    for (int x = at.left; x < at.right; ++x)
      if ((shot.at(x, y) & 0xFFFFFFu) != 0xE7E7E7u) ++differing;
  EXPECT_GT(differing, 0);
  // The shown page's button has the blue pressed face of the resource file, the others the
  // white one.
  EXPECT_GT(
      near_colour(shot, rect{at.left + 2, at.top + 4, at.left + 10, at.bottom - 4}, 0x2875C8u),
      8 * 16);
  rect second{};
  get_widget_screen_rect(get_sub_widget_by_id(rmd()->head, PAGE_RMD_APP_BUTTON_ID + 1), &second);
  EXPECT_GT(
      near_colour(shot, rect{second.left + 2, second.top + 4, second.left + 10, second.top + 14},
                  0xF8F8F8u),
      8 * 5);
  Harness::save_png(shot, VANTOR_SCREENS, "rmd_app_five_pages.png");

  // The store link: the application's own address cannot be opened here, so the store's is.
  platform::WebView *v = rmd_view();
  ASSERT_TRUE(h_->wait_until([&] { return v->links().size() == 1; }));
  platform::Rect r{};
  ASSERT_TRUE(v->link_frame(0, &r));
  rect screen{};
  get_widget_screen_rect(rmd()->browser, &screen);
  h_->run_for(1000);
  h_->tap(float(screen.left) + r.x + r.width / 2, float(screen.top) + r.y + r.height / 2);
  EXPECT_TRUE(h_->wait_until([&] { return opened() == "http://" + host + "store.html\n"; }))
      << opened();
  EXPECT_EQ(v->url(), urls[0]);

  // A page button loads its page and shows its tab.
  widget *third = get_sub_widget_by_id(rmd()->head, PAGE_RMD_APP_BUTTON_ID + 2);
  get_widget_screen_rect(third, &at);
  h_->run_for(1000);
  h_->tap(float(at.left + at.right) / 2, float(at.top + at.bottom) / 2);
  ASSERT_TRUE(h_->wait_until([&] { return rmd_view()->url() == urls[2]; }));
  EXPECT_EQ(tabpage_get_visible_body_index(rmd()->tabpage), 2);

  // The page marked selected (the last of several) opens first.
  show(rmd_doc({urls[0], urls[1], urls[3]}, 1), urls[1]);
  ASSERT_EQ(app_main_change_state(&app_main_module_get()->_page, APP_MAIN_KIND_MAIN, nullptr), 0);
  EXPECT_EQ(state()->_rmd_app[2], 1);
}

std::string suggestions(const std::vector<std::string> &titles) {
  std::string x = "<?xml version=\"1.0\" encoding=\"utf-8\"?><root>";
  for (size_t i = 0; i < titles.size(); ++i)
    x += "<item id=\"" + std::to_string(i + 1) + "\"><title>" + titles[i] + "</title></item>";
  return x + "</root>";
}

TEST_F(PageBrowserTest, SearchPageSuggestionsHotWordsAndSearches) {
  app_main_register_page(APP_MAIN_KIND_SEARCH, nullptr);  // the real page
  start();
  auto search = [] {
    app_main_module *m = app_main_module_get();
    return state()->_kind == APP_MAIN_KIND_SEARCH ? static_cast<page_search *>(m->_page) : nullptr;
  };
  auto open_search = [&](int32_t type) {
    app_main_search_request request{};
    request._search_type = type;
    ASSERT_EQ(app_main_change_state(&app_main_module_get()->_page, APP_MAIN_KIND_SEARCH, &request),
              0);
    // The hot words arrive with the search page document.
    ASSERT_TRUE(h_->wait_until([&] {
      return search() != nullptr && get_sub_widget_by_id(search()->hot_area, 0) != nullptr;
    }));
  };
  auto asked = [&] {
    std::vector<std::string> keys;
    for (auto &r : server_.requests_to("/Ipad_word_relate"))
      keys.push_back(r.query.substr(0, r.query.find('&')));
    return keys;
  };
  auto type_into_box = [&](const std::string &text) {
    edit_set_content(search()->edit, "");
    h_->type_text(text);
  };
  open_search(0);
  page_search *p = search();
  // Type tabs from the document; type 0 selects none.
  ASSERT_NE(get_sub_widget_by_id(p->type_bar, 0), nullptr);
  EXPECT_EQ(page_search_get_search_type(p), 0);

  // Blanks go before asking.
  type_into_box("a b");
  ASSERT_TRUE(h_->wait_until([&] { return asked().size() == 1; }));
  EXPECT_EQ(asked()[0], "key=ab");
  ASSERT_TRUE(h_->wait_until([] { return gp_search_list_wnd != nullptr; }));

  // Seven suggestions: a window sized for five rows whose list scrolls.
  server_.control("/_fault",
                  "{\"path\": \"/Ipad_word_relate\", \"body\": " +
                      json_text(suggestions({"c1", "c2", "c3", "c4", "c5", "c6", "c7"})) + "}");
  type_into_box("c");
  ASSERT_TRUE(h_->wait_until([&] { return asked().size() == 2 && gp_search_list_wnd != nullptr; }));
  ASSERT_TRUE(h_->wait_until([] { return gp_search_list_wnd != nullptr; }));
  eui_size win{};
  get_widget_size(&gp_search_list_wnd->win->base, &win);
  EXPECT_EQ(win.height, player_get_table()[8].bottom * 5 + 10);
  // The list drops down below the box: the box and the search button stay uncovered.
  rect list_at{}, box_at{}, button_at{};
  get_widget_screen_rect(&gp_search_list_wnd->win->base, &list_at);
  get_widget_screen_rect(p->edit, &box_at);
  get_widget_screen_rect(p->search_btn, &button_at);
  for (const rect &r : {box_at, button_at})
    EXPECT_TRUE(r.bottom <= list_at.top || r.right <= list_at.left || r.left >= list_at.right)
        << r.left << "," << r.top << " " << list_at.left << "," << list_at.top;
  EXPECT_EQ(listviewex_get_row_num(gp_search_list_wnd->list), 7);
  EXPECT_EQ(gp_search_list_wnd->count, 7);

  // One suggestion that the text begins with opens none.
  server_.control("/_fault", "{\"path\": \"/Ipad_word_relate\", \"body\": " +
                                 json_text(suggestions({"dd"})) + "}");
  type_into_box("dd");
  ASSERT_TRUE(h_->wait_until([&] { return asked().size() == 3; }));
  h_->run_for(100);
  h_->idle();
  EXPECT_EQ(gp_search_list_wnd, nullptr);

  // Typed fast: the late answer to "e" finds "ef" in the box and is dropped.
  server_.control("/_fault", "{\"path\": \"/Ipad_word_relate\", \"delay\": 2, \"count\": 1}");
  type_into_box("e");
  h_->type_text("f");
  ASSERT_TRUE(h_->wait_until([] { return gp_search_list_wnd != nullptr; }));
  EXPECT_EQ(asked()[3], "key=ef");
  page_search_list_wnd_destroy(gp_search_list_wnd);
  gp_search_list_wnd = nullptr;
  // The log has a request once it was answered: the late one comes last.
  ASSERT_TRUE(h_->wait_until([&] { return asked().size() == 5 && asked()[4] == "key=e"; }));
  h_->run_for(100);
  h_->idle();
  EXPECT_EQ(gp_search_list_wnd, nullptr);

  // 255 bytes ask nothing.
  type_into_box(std::string(255, 'g'));
  h_->run_for(100);
  EXPECT_EQ(asked().size(), 5u);

  // An empty box does nothing; without a network the message shows.
  edit_set_content(search()->edit, "");
  widget *button = get_sub_widget_by_id(&search()->win->base, PAGE_SEARCH_BUTTON_ID);
  rect at{};
  get_widget_screen_rect(button, &at);
  h_->run_for(1000);
  h_->tap(float(at.left + at.right) / 2, float(at.top + at.bottom) / 2);
  h_->run_for(1000);
  EXPECT_EQ(state()->_kind, APP_MAIN_KIND_SEARCH);
  set_network(platform::NetworkStatus::kNotReachable);
  edit_set_content(search()->edit, "film");
  h_->run_for(1000);
  h_->tap(float(at.left + at.right) / 2, float(at.top + at.bottom) / 2);
  ASSERT_NE(app_common_msg_wnd_text(), nullptr);
  EXPECT_STREQ(app_common_msg_wnd_text(), "网络连接失败");
  app_common_destory_g_wnd();
  set_network(platform::NetworkStatus::kWifi);
  h_->run_for(1000);
  EXPECT_EQ(state()->_kind, APP_MAIN_KIND_SEARCH);
  h_->snapshot();
  Harness::save_png(h_->snapshot(), VANTOR_SCREENS, "search_page.png");

  // A hot word of the second type starts the search after the slide.
  widget *tab = get_sub_widget_by_id(search()->type_bar, 1);
  get_widget_screen_rect(tab, &at);
  h_->run_for(1000);
  h_->tap(float(at.left + at.right) / 2, float(at.top + at.bottom) / 2);
  EXPECT_EQ(page_search_get_search_type(search()), 2);
  // Rows are counted within each filter, so a later filter's first row lies over the first
  // one's: the last made is on top.
  widget *first_row = nullptr;
  for (int32_t id = 0; widget *row = get_sub_widget_by_id(search()->hot_area, id); ++id) {
    rect r{};
    get_widget_rect(row, &r);
    if (r.top == 10) first_row = row;
  }
  ASSERT_NE(first_row, nullptr);
  widget *hot = get_sub_widget_by_id(first_row, 1);
  ASSERT_NE(hot, nullptr);
  char word[256] = "";
  button_get_face(hot, word, sizeof word);
  get_widget_screen_rect(hot, &at);
  h_->run_for(1000);
  h_->tap(float(at.left + at.right) / 2, float(at.top + at.bottom) / 2);
  h_->run_for(700);
  ASSERT_TRUE(h_->wait_until([] { return state()->_kind == APP_MAIN_KIND_SEARCH_RESULT; }));
  EXPECT_EQ(std::string(state()->_search_result._key), word);
  EXPECT_EQ(state()->_search_result._search_type, 2);

  // Back from the results: the last text and the type searched come back.
  open_search(2);
  char key[257] = "";
  page_search_get_search_key(search(), key, sizeof key);
  EXPECT_EQ(std::string(key), word);
  EXPECT_EQ(page_search_get_search_type(search()), 2);
}

std::string films_xml(const char *tag, int n, int first_id, bool scored) {
  std::string x = std::string("<") + tag + " total_count=\"" + std::to_string(n) +
                  "\" start_index=\"0\" return_count=\"" + std::to_string(n) +
                  "\" total_page=\"1\" current_page=\"1\">";
  for (int i = 0; i < n; ++i)
    x += "<movie_info movie_id=\"" + std::to_string(first_id + i) +
         "\" movie_type=\"1\" action=\"3\" total_episode_num=\"2\"><title>Film " +
         std::to_string(first_id + i) + "</title><year>2001</year>" +
         (scored && i > 0 ? "<score>8.5</score>" : "") + "</movie_info>";
  return x + "</" + tag + ">";
}
std::string results_xml(int results, int hot) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><page>" +
         films_xml("query_result_movie_list", results, 6000, true) +
         films_xml("recommend_movie_list", hot, 7000, true) + "</page>";
}

// A search as a person makes it: "Night" typed into the box, then Return, and again a tap on a
// suggestion. Each time the page slides away, the result page asks the catalogue for the word
// and shows, and later taps still work.
TEST_F(PageBrowserTest, TypedSearchByReturnAndBySuggestionReachesTheResults) {
  app_main_register_page(APP_MAIN_KIND_SEARCH, nullptr);
  app_main_register_page(APP_MAIN_KIND_SEARCH_RESULT, nullptr);
  start();
  auto search = [] {
    app_main_module *m = app_main_module_get();
    return state()->_kind == APP_MAIN_KIND_SEARCH ? static_cast<page_search *>(m->_page) : nullptr;
  };
  auto searched = [&](const std::string &word) {
    for (auto &r : server_.requests_to("/s.test/search"))
      if (r.query.rfind(word + "&", 0) == 0) return true;
    return false;
  };
  auto type_night = [&](bool with_document) {
    app_main_search_request request{};
    ASSERT_EQ(app_main_change_state(&app_main_module_get()->_page, APP_MAIN_KIND_SEARCH, &request),
              0);
    if (with_document) {
      ASSERT_TRUE(h_->wait_until([&] {
        return search() != nullptr && gp_movie_data->search_page != nullptr &&
               get_sub_widget_by_id(search()->hot_area, 0) != nullptr;
      }));
    }
    h_->run_for(1000);  // the page has slid in
    server_.control("/_fault", "{\"path\": \"/Ipad_word_relate\", \"body\": " +
                                   json_text(suggestions({"Night Train", "Nightfall"})) + "}");
    rect box{};
    get_widget_screen_rect(search()->edit, &box);
    h_->tap(float(box.left + box.right) / 2, float(box.top + box.bottom) / 2);
    h_->idle();
    edit_set_content(search()->edit, "");  // the page keeps the last text it was left with
    h_->type_text("Night");
    ASSERT_TRUE(h_->wait_until([] { return gp_search_list_wnd != nullptr; }));
    h_->run_for(200);
  };
  auto not_black = [&] {
    platform::Image shot = h_->snapshot();
    int black = 0, n = 0;
    for (int y = 100; y < 700; y += 20)
      for (int x = 20; x < 1000; x += 20, ++n) black += (shot.at(x, y) & 0xFFFFFF) == 0 ? 1 : 0;
    return black < n / 2;
  };
  auto reached_results = [&](const std::string &word) {
    EXPECT_TRUE(h_->wait_until([] { return state()->_kind == APP_MAIN_KIND_SEARCH_RESULT; }));
    EXPECT_EQ(std::string(state()->_search_result._key), word);
    EXPECT_TRUE(h_->wait_until([&] { return searched(word); })) << word;
    h_->run_for(1000);
    // The result page is drawn: no black screen.
    EXPECT_TRUE(not_black());
    return h_->snapshot();
  };

  // The catalogue has not said where to search (its search tab's document fails): the page
  // slides away, comes back with the message, and still answers taps.
  server_.control("/_fault", "{\"path\": \"/catalogue.test/xml/tab_\", \"status\": 500}");
  type_night(false);
  ASSERT_FALSE(HasFatalFailure());
  h_->press_key(platform::Key::kReturn);
  ASSERT_TRUE(h_->wait_until([] { return app_common_msg_wnd_text() != nullptr; }));
  EXPECT_STREQ(app_common_msg_wnd_text(), "网络连接失败");
  EXPECT_EQ(state()->_kind, APP_MAIN_KIND_SEARCH);
  app_common_destory_g_wnd();
  h_->run_for(1000);
  EXPECT_TRUE(not_black());
  Harness::save_png(h_->snapshot(), VANTOR_SCREENS, "search_without_address.png");
  rect back{};
  get_widget_screen_rect(get_sub_widget_by_id(&search()->win->base, PAGE_SEARCH_RETURN_ID), &back);
  h_->tap(float(back.left + back.right) / 2, float(back.top + back.bottom) / 2);
  ASSERT_TRUE(h_->wait_until([] { return state()->_kind == APP_MAIN_KIND_MAIN; }));
  server_.control("/_fault", "{\"path\": \"/catalogue.test/xml/tab_\", \"clear\": true}");

  type_night(true);
  ASSERT_FALSE(HasFatalFailure());
  h_->press_key(platform::Key::kReturn);
  Harness::save_png(reached_results("Night"), VANTOR_SCREENS, "search_by_return.png");

  type_night(true);
  ASSERT_FALSE(HasFatalFailure());
  widget *row = Harness::find(&gp_search_list_wnd->win->base, {PAGE_SEARCH_LIST_VIEW_ID});
  ASSERT_NE(row, nullptr);
  // The first row of the list: the suggestions show last first.
  rect at{};
  get_widget_screen_rect(row, &at);
  h_->tap(float(at.left + 100), float(at.top + player_get_table()[8].bottom / 2));
  Harness::save_png(reached_results("Nightfall"), VANTOR_SCREENS, "search_by_suggestion.png");
}

TEST_F(PageBrowserTest, SearchResultListsModesScoresAndWatchedMarks) {
  app_main_register_page(APP_MAIN_KIND_SEARCH, nullptr);
  app_main_register_page(APP_MAIN_KIND_SEARCH_RESULT, nullptr);
  start();
  // The search page's document names the result address.
  app_main_search_request request{};
  ASSERT_EQ(app_main_change_state(&app_main_module_get()->_page, APP_MAIN_KIND_SEARCH, &request),
            0);
  ASSERT_TRUE(h_->wait_until([] { return gp_movie_data->search_page != nullptr; }));
  auto result = [] {
    app_main_module *m = app_main_module_get();
    return state()->_kind == APP_MAIN_KIND_SEARCH_RESULT
               ? static_cast<page_search_result *>(m->_page)
               : nullptr;
  };
  auto show = [&](int results, int hot, int32_t view_mode = 0) {
    server_.control("/_fault", "{\"path\": \"/s.test/search\", \"body\": " +
                                   json_text(results_xml(results, hot)) + "}");
    app_main_search_result_block block{};
    snprintf(block._key, sizeof block._key, "film");
    block._search_type = 1;
    block._view_mode = view_mode;
    ASSERT_EQ(
        app_main_change_state(&app_main_module_get()->_page, APP_MAIN_KIND_SEARCH_RESULT, &block),
        0);
    ASSERT_TRUE(h_->wait_until([&] { return result() != nullptr && result()->answer != nullptr; }));
  };
  auto list_rect = [](widget *w) {
    rect r{};
    get_widget_rect(w, &r);
    return r;
  };

  // Six results: one list over the whole area, no most searched films.
  show(6, 4);
  page_search_result *p = result();
  ASSERT_NE(p->result_list, nullptr);
  EXPECT_EQ(p->hot_list, nullptr);
  EXPECT_EQ(listviewex_get_row_num(p->result_list), 6);
  EXPECT_EQ(list_rect(p->result_list).top, app_main_table[296].top + 5);
  EXPECT_EQ(list_rect(p->result_list).left, app_main_table[296].left + 18);
  // A film without a score shows "0.0".
  auto *first = static_cast<page_search_result_item *>(
      get_widget_data(get_sub_widget_by_id(p->result_list, 6000)));
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->score, "0.0");
  auto *second = static_cast<page_search_result_item *>(
      get_widget_data(get_sub_widget_by_id(p->result_list, 6001)));
  EXPECT_STREQ(second->score, "8.5");
  // The posters flow side by side.
  rect a = list_rect(get_sub_widget_by_id(p->result_list, 6000));
  rect b = list_rect(get_sub_widget_by_id(p->result_list, 6001));
  EXPECT_EQ(a.top, b.top);
  EXPECT_GE(b.left, a.right);
  Harness::save_png(h_->snapshot(), VANTOR_SCREENS, "search_result_six.png");

  // List mode and back: both views kept; the mode survives leaving the page.
  widget *mode = get_sub_widget_by_id(&p->win->base, PAGE_SEARCH_RESULT_VIEW_MODE_ID);
  rect at{};
  get_widget_screen_rect(mode, &at);
  h_->run_for(1000);
  h_->tap(float(at.left + at.right) / 2, float(at.top + at.bottom) / 2);
  ASSERT_NE(p->list_view, nullptr);
  // Six results, the separator and the four most searched films.
  EXPECT_EQ(listviewex_get_row_num(p->list_view), 11);
  EXPECT_FALSE(is_widget_visible(p->result_list));
  Harness::save_png(h_->snapshot(), VANTOR_SCREENS, "search_result_list.png");
  widget *list_view = p->list_view;
  h_->run_for(1000);
  h_->tap(float(at.left + at.right) / 2, float(at.top + at.bottom) / 2);
  EXPECT_TRUE(is_widget_visible(p->result_list));
  EXPECT_EQ(p->list_view, list_view);
  EXPECT_FALSE(is_widget_visible(list_view));
  h_->run_for(1000);
  h_->tap(float(at.left + at.right) / 2, float(at.top + at.bottom) / 2);
  ASSERT_EQ(app_main_change_state(&app_main_module_get()->_page, APP_MAIN_KIND_MAIN, nullptr), 0);
  EXPECT_EQ(state()->_search_result._view_mode, 1);
  ASSERT_EQ(
      app_main_change_state(&app_main_module_get()->_page, APP_MAIN_KIND_SEARCH_RESULT, nullptr),
      0);
  ASSERT_TRUE(h_->wait_until([&] { return result() != nullptr && result()->answer != nullptr; }));
  EXPECT_EQ(result()->view_mode, 1);
  EXPECT_NE(result()->list_view, nullptr);
  EXPECT_EQ(result()->result_list, nullptr);

  // Five results: the result list and the most searched films under it.
  show(5, 3);
  p = result();
  ASSERT_NE(p->hot_list, nullptr);
  EXPECT_EQ(listviewex_get_row_num(p->result_list), 5);
  EXPECT_EQ(listviewex_get_row_num(p->hot_list), 3);
  EXPECT_EQ(list_rect(p->result_list).bottom, app_main_table[295].bottom);
  EXPECT_EQ(list_rect(p->hot_list).top, app_main_table[297].top);

  // No results: the most searched films 150 points higher, the hint drawn.
  show(0, 3);
  p = result();
  EXPECT_EQ(listviewex_get_row_num(p->result_list), 0);
  EXPECT_EQ(list_rect(p->result_list).bottom, app_main_table[295].bottom + 150);
  EXPECT_EQ(list_rect(p->hot_list).top, app_main_table[297].top - 150);
  Harness::save_png(h_->snapshot(), VANTOR_SCREENS, "search_result_none.png");

  // Watched marks: a film played after the last clearing is marked, one before it is not.
  history *hist = nullptr;
  ASSERT_EQ(app_module_get_history(&hist), 0);
  history_vod_record record{};
  record._movie_id = 6002;
  record._episode = 0;
  record._state = 1;
  ASSERT_EQ(history_update_vod_record_36(hist, &record), 0);
  history_vod_key key{6002, -1};
  int64_t played = history_get_vod_record_modified_time(hist, &key);
  ASSERT_GT(played, 0);
  vzm_settings_set_int_item("clear_cache_time", int32_t(played - 100));
  show(6, 0);
  auto marked = [&] {
    auto *item = static_cast<page_search_result_item *>(
        get_widget_data(get_sub_widget_by_id(result()->result_list, 6002)));
    return item != nullptr && item->watched == 1;
  };
  EXPECT_TRUE(marked());
  vzm_settings_set_int_item("clear_cache_time", int32_t(played + 100));
  show(6, 0);
  EXPECT_FALSE(marked());
}

// The pages' pictures come from their resource files: the search page's hot-word badge, return
// button, search box and selected type tab; the result page's no-result hint and exit button.
TEST_F(PageBrowserTest, SearchPagesDrawThePicturesOfTheirResourceFiles) {
  app_main_register_page(APP_MAIN_KIND_SEARCH, nullptr);
  app_main_register_page(APP_MAIN_KIND_SEARCH_RESULT, nullptr);
  start();
  app_main_search_request request{};
  request._search_type = 1;
  ASSERT_EQ(app_main_change_state(&app_main_module_get()->_page, APP_MAIN_KIND_SEARCH, &request),
            0);
  auto search = [] {
    app_main_module *m = app_main_module_get();
    return state()->_kind == APP_MAIN_KIND_SEARCH ? static_cast<page_search *>(m->_page) : nullptr;
  };
  ASSERT_TRUE(h_->wait_until([&] {
    return search() != nullptr && get_sub_widget_by_id(search()->hot_area, 0) != nullptr;
  }));
  h_->run_for(1000);  // past the entering slide
  platform::Image shot = h_->snapshot();
  widget *win = &search()->win->base;
  // The badge above the hot words (75 x 19 at 287, 199): an orange pill with its words
  // ("热门搜索") in white across its middle.
  EXPECT_EQ(near_colour(shot, screen_rect(win, rect{289, 205, 298, 213}), 0xF08A24u), 9 * 8);
  EXPECT_GT(near_colour(shot, screen_rect(win, rect{299, 201, 350, 217}), 0xFFFFFFu), 10);
  EXPECT_LT(near_colour(shot, screen_rect(win, rect{299, 201, 350, 217}), 0xF08A24u), 51 * 16 - 100);
  // The return button: a grey face at (7, 18) of the button, right of its white arrow.
  widget *back = get_sub_widget_by_id(win, PAGE_SEARCH_RETURN_ID);
  ASSERT_NE(back, nullptr);
  EXPECT_GT(near_colour(shot, screen_rect(back, rect{44, 24, 48, 44}), 0x7A7A7Au), 4 * 10);
  // The search box's left end (the edit box covers the rest): as high as the edit, white inside
  // a border of the edit's outline colour, the page's grey outside its rounded corner, nothing
  // black.
  widget *box = get_sub_widget_by_id(win, PAGE_SEARCH_BOX_BG_ID);
  EXPECT_EQ(near_colour(shot, screen_rect(box, rect{0, 0, 5, 48}), 0x000000u), 0);
  EXPECT_EQ(near_colour(shot, screen_rect(box, rect{0, 0, 2, 1}), 0xE7E7E7u), 2);
  EXPECT_EQ(near_colour(shot, screen_rect(box, rect{0, 14, 1, 34}), 0x8D91A6u), 20);
  EXPECT_EQ(near_colour(shot, screen_rect(box, rect{1, 14, 4, 34}), 0xFFFFFFu), 3 * 20);
  // The selected type tab (type 1) shows the blue focus face.
  widget *tab = get_sub_widget_by_id(search()->type_bar, 0);
  for (int32_t i = 0; widget *t = get_sub_widget_by_id(search()->type_bar, i); ++i)
    if (is_widget_select(t)) tab = t;
  ASSERT_NE(tab, nullptr);
  ASSERT_TRUE(is_widget_select(tab));
  EXPECT_GT(near_colour(shot, screen_rect(tab, rect{6, 6, 14, 28}), 0x2A77CBu), 8 * 10);
  Harness::save_png(shot, VANTOR_SCREENS, "search_page_pictures.png");

  // No results: the hint picture (a grey disc) left of the hint text, 18 points in.
  ASSERT_TRUE(h_->wait_until([] { return gp_movie_data->search_page != nullptr; }));
  server_.control("/_fault",
                  "{\"path\": \"/s.test/search\", \"body\": " + json_text(results_xml(0, 3)) + "}");
  app_main_search_result_block block{};
  snprintf(block._key, sizeof block._key, "none");
  ASSERT_EQ(
      app_main_change_state(&app_main_module_get()->_page, APP_MAIN_KIND_SEARCH_RESULT, &block), 0);
  auto result = [] {
    app_main_module *m = app_main_module_get();
    return state()->_kind == APP_MAIN_KIND_SEARCH_RESULT
               ? static_cast<page_search_result *>(m->_page)
               : nullptr;
  };
  ASSERT_TRUE(h_->wait_until([&] { return result() != nullptr && result()->answer != nullptr; }));
  h_->run_for(1000);
  shot = h_->snapshot();
  widget *rwin = &result()->win->base;
  const rect &shortlist = app_main_table[295];
  rect hint{shortlist.left + 18 + 44, shortlist.top + 6, shortlist.left + 18 + 56,
            shortlist.top + 14};
  EXPECT_EQ(near_colour(shot, screen_rect(rwin, hint), 0xD0D0D0u), 12 * 8);
  // The exit button: a grey face with a white cross at its middle.
  widget *exit_btn = get_sub_widget_by_id(rwin, PAGE_SEARCH_RESULT_EXIT_ID);
  ASSERT_NE(exit_btn, nullptr);
  EXPECT_GT(near_colour(shot, screen_rect(exit_btn, rect{28, 23, 32, 27}), 0xFFFFFFu), 12);
  EXPECT_GT(near_colour(shot, screen_rect(exit_btn, rect{12, 12, 18, 38}), 0x7A7A7Au), 6 * 13);
  Harness::save_png(shot, VANTOR_SCREENS, "search_result_pictures.png");
}

// Films whose posters the stand-in serves at /img.test/s/<id>.jpg.
std::string poster_films_xml(const std::string &base, const char *tag, int n, int first_id) {
  std::string x = std::string("<") + tag + " total_count=\"" + std::to_string(n) +
                  "\" start_index=\"0\" return_count=\"" + std::to_string(n) +
                  "\" total_page=\"1\" current_page=\"1\">";
  for (int i = 0; i < n; ++i) {
    std::string id = std::to_string(first_id + i);
    x += "<movie_info movie_id=\"" + id +
         "\" movie_type=\"1\" action=\"3\" total_episode_num=\"2\"><title>Film " + id +
         "</title><year>2001</year><url_poster>" + base + "img.test/s/" + id +
         ".jpg</url_poster></movie_info>";
  }
  return x + "</" + tag + ">";
}
std::string poster_path(int id) {
  return "/img.test/s/" + std::to_string(id) + ".jpg";
}

int32_t g_chain = 1;

// Result posters: the queue fetches the first screen's posters (at most three at once) and they
// show in their colours; in list mode the stored pictures come from their files and the most
// searched films are fetched too; on a cellular network without consent a scroll asks the
// posters from the new row on top; leaving while pictures are on their way is clean.
TEST_F(PageBrowserTest, SearchResultPostersFollowTheScroll) {
  app_main_register_page(APP_MAIN_KIND_SEARCH, nullptr);
  app_main_register_page(APP_MAIN_KIND_SEARCH_RESULT, nullptr);
  start();
  app_main_search_request request{};
  ASSERT_EQ(app_main_change_state(&app_main_module_get()->_page, APP_MAIN_KIND_SEARCH, &request),
            0);
  ASSERT_TRUE(h_->wait_until([] { return gp_movie_data->search_page != nullptr; }));
  auto result = [] {
    app_main_module *m = app_main_module_get();
    return state()->_kind == APP_MAIN_KIND_SEARCH_RESULT
               ? static_cast<page_search_result *>(m->_page)
               : nullptr;
  };
  auto show = [&](int results, int first_id, int hot, int hot_id) {
    std::string doc =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><page>" +
        poster_films_xml(server_.base(), "query_result_movie_list", results, first_id) +
        poster_films_xml(server_.base(), "recommend_movie_list", hot, hot_id) + "</page>";
    server_.control("/_fault", "{\"path\": \"/s.test/search\", \"body\": " + json_text(doc) + "}");
    app_main_search_result_block block{};
    snprintf(block._key, sizeof block._key, "film");
    block._search_type = 1;
    ASSERT_EQ(
        app_main_change_state(&app_main_module_get()->_page, APP_MAIN_KIND_SEARCH_RESULT, &block),
        0);
    ASSERT_TRUE(h_->wait_until([&] { return result() != nullptr && result()->answer != nullptr; }));
  };
  auto item_of = [](widget *list, int32_t row) {
    widget *w = listviewex_get_cell(list, row, 0);
    return w != nullptr ? static_cast<page_search_result_item *>(get_widget_data(w)) : nullptr;
  };
  auto has_picture = [&](widget *list, int32_t row) {
    page_search_result_item *item = item_of(list, row);
    return item != nullptr && item->picture != nullptr;
  };
  auto asked = [&](int id) { return server_.requests_to(poster_path(id)).size(); };
  // Cells whose poster area shows their film's colour.
  // Poster mode draws the picture at {21, 4, 133, 164} of a cell, list mode at {14, 14, 96, 132}.
  auto coloured = [&](widget *list, int32_t first, int32_t count, rect probe = {30, 30, 125, 140}) {
    platform::Image shot = h_->snapshot();
    rect shown_area{};
    get_widget_screen_rect(list, &shown_area);
    int32_t shown = 0;
    for (int32_t row = first; row < first + count; ++row) {
      page_search_result_item *item = item_of(list, row);
      widget *w = listviewex_get_cell(list, row, 0);
      // The cell's place on screen: its place in the content, less the list's scroll offset.
      rect r{};
      get_widget_screen_rect(w, &r);
      eui_point offset{0, 0};
      listviewex_get_offset(list, &offset);
      r.left -= offset.x;
      r.top -= offset.y;
      uint32_t colour = cattest::picture_colour(poster_path(item->movie_id));
      int matching = 0, probes = 0;
      for (int y = r.top + probe.top; y < r.top + probe.bottom; y += 10)
        for (int x = r.left + probe.left; x < r.left + probe.right; x += 10) {
          // Only what the list shows.
          if (x < std::max(shown_area.left, 0) || y < std::max(shown_area.top, 0) ||
              x >= std::min(shown_area.right, shot.width) ||
              y >= std::min(shown_area.bottom, shot.height))
            continue;
          ++probes;
          matching += cattest::shows_picture_colour(shot.at(x, y), colour);
        }
      if (probes > 20 && matching * 10 > probes * 8) ++shown;
    }
    return shown;
  };
  auto drag_up = [&](widget *list) {
    rect r{};
    get_widget_screen_rect(list, &r);
    float x = float(r.left + 40), y0 = float(r.bottom - 30), y1 = float(r.top + 30);
    h_->run_for(1000);
    h_->touch(platform::EventType::kTouchBegan, x, y0);
    for (int i = 1; i <= 4; ++i)
      h_->touch(platform::EventType::kTouchMoved, x, y0 + (y1 - y0) * i / 4);
    h_->touch(platform::EventType::kTouchEnded, x, y1);
    h_->run_for(3000);
    h_->idle();
  };

  // Poster mode: the first screen's posters arrive in their colours, three at a time at most.
  show(40, 8000, 3, 8100);
  page_search_result *p = result();
  ASSERT_NE(p->result_queue, nullptr);
  EXPECT_EQ(p->result_queue->size, 40u);
  EXPECT_EQ(p->result_queue->max_loading, 3);
  ASSERT_TRUE(h_->wait_until([&] {
    for (int32_t row = 0; row < 10; ++row)
      if (!has_picture(p->result_list, row)) return false;
    return true;
  }));
  h_->run_for(500);
  EXPECT_EQ(coloured(p->result_list, 0, 10), 10);
  Harness::save_png(h_->snapshot(), VANTOR_SCREENS, "search_result_posters.png");
  int pictures = server_.max_pictures_in_flight();
  EXPECT_GE(pictures, 1);
  EXPECT_LE(pictures, 3);

  // List mode: the stored posters are drawn from their files (not asked again); the most
  // searched films' posters are fetched by their own queue.
  ASSERT_TRUE(h_->wait_until([&] { return p->result_queue->loaded == 40; }));
  size_t first_asked = asked(8000);
  ASSERT_EQ(page_search_result_set_view_mode(nullptr, p, 1), 0);
  ASSERT_NE(p->list_view, nullptr);
  ASSERT_NE(p->list_hot_queue, nullptr);
  ASSERT_TRUE(h_->wait_until([&] {
    for (int32_t row = 0; row < 3; ++row)
      if (!has_picture(p->list_view, row)) return false;
    return p->list_hot_queue->loaded == 3;
  }));
  h_->run_for(500);
  EXPECT_EQ(coloured(p->list_view, 0, 3, rect{20, 20, 92, 128}), 3);
  Harness::save_png(h_->snapshot(), VANTOR_SCREENS, "search_result_list_posters.png");
  EXPECT_EQ(asked(8000), first_asked);
  for (int id = 8100; id < 8103; ++id) EXPECT_EQ(asked(id), 1u) << id;

  // A cellular network without consent: each start asks three posters, and a scroll asks them
  // from the new row on top; the others keep their placeholders.
  g_chain = 0;
  app_main_poster_set_chain_allowed([] { return g_chain; });
  show(60, 9000, 0, 0);
  p = result();
  ASSERT_NE(p->result_list, nullptr);
  ASSERT_TRUE(h_->wait_until([&] { return p->result_queue->loaded == 3; }));
  h_->run_for(500);
  EXPECT_EQ(p->result_queue->loaded, 3);
  for (int id = 9000; id < 9003; ++id) EXPECT_EQ(asked(id), 1u) << id;
  EXPECT_EQ(asked(9003), 0u);
  EXPECT_FALSE(has_picture(p->result_list, 3));
  int32_t top = 0;
  for (int i = 0; i < 10 && top < 10; ++i) {
    // A start asks nothing while the requests before it still run.
    ASSERT_TRUE(h_->wait_until([&] { return p->result_queue->loading == 0; }));
    drag_up(p->result_list);
    top = listviewex_get_row_on_top_of_screen(p->result_list);
  }
  ASSERT_GE(top, 10);
  ASSERT_TRUE(h_->wait_until([&] {
    for (int32_t row = top; row < top + 3; ++row)
      if (!has_picture(p->result_list, row)) return false;
    return true;
  }));
  for (int32_t row = top; row < top + 3; ++row) EXPECT_EQ(asked(9000 + row), 1u) << row;
  h_->run_for(500);
  Harness::save_png(h_->snapshot(), VANTOR_SCREENS, "search_result_scrolled.png");
  EXPECT_EQ(coloured(p->result_list, top, 3), 3);
  g_chain = 1;
  app_main_poster_set_chain_allowed(nullptr);

  // Leaving while the pictures are held back by the server: their answers find the lists gone.
  server_.control("/_fault", "{\"path\": \"/img.test/s/95\", \"delay\": 2}");
  show(30, 9500, 0, 0);
  ASSERT_EQ(app_main_change_state(&app_main_module_get()->_page, APP_MAIN_KIND_MAIN, nullptr), 0);
  // The three pictures asked come back and are stored, but no answer starts the next request.
  auto stored = [](int id) {
    vstring path;
    vstring_construct(&path);
    bool ok = movie_data_try_get_movie_poster(id, -1, POSTER_FILM, &path) == 0;
    vstring_destruct(&path);
    return ok;
  };
  ASSERT_TRUE(h_->wait_until([&] { return stored(9500) && stored(9501) && stored(9502); }));
  h_->run_for(500);
  h_->idle();
  EXPECT_EQ(result(), nullptr);
  EXPECT_EQ(state()->_kind, APP_MAIN_KIND_MAIN);
  EXPECT_EQ(asked(9503), 0u);
  server_.control("/_fault", "{\"path\": \"/img.test/s/95\", \"clear\": true}");
}

}  // namespace page_browser_test
}  // namespace
