// The share window: its texts and counters, and the whole client headless against the microblog
// stand-in over TLS on 127.0.0.1: the window opened from a film's detail page, Sina and Tencent
// linking through the share browser, posts, failures, the result box on the virtual clock, back
// during linking, codes from the wrong place, and no secret outside the secrets file.
#include "page_weibo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app.h"
#include "app_harness.h"
#include "app_main.h"
#include "catalogue_server.h"
#include "client_process.h"
#include "cloud_account.h"
#include "iLumbraHDAppDelegate.h"
#include "msg_wnd.h"
#include "page_browser.h"
#include "page_movie_detail.h"
#include "picture_files.h"
#include "platform/reachability.h"
#include "platform/user_defaults.h"
#include "platform/web_view.h"
#include "shell/app_module_scheduler.h"
#include "shell/system_call.h"
#include "temp_dir.h"
#include "weibo.h"
#include "weibo_server.h"
#include "widget/browser.h"
#include "widget/edit.h"
#include "widget/widget.h"
#include "window/window.h"

namespace {
namespace page_weibo_test {

std::string repeat(const std::string &unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

// The default message follows the source kind, then the history flag, then the introduction.
TEST(PageWeiboTextTest, DefaultMessages) {
  const std::string via = "我正通过ipadQuorvanLumbraHD#";
  struct Case {
    int32_t kind, history;
    const char *intro;
    std::string expected;
  } cases[] = {
      {8, 1, "简介", via + "离线空间#观看影片,"},
      {4, 0, "", via + "局域网共享#观看影片,"},
      {7, 0, "", via + "局域网共享#观看影片,"},
      {3, 1, "", via + "电脑文件传输#观看影片,"},
      {10, 0, "", via + "网页下载#观看影片,"},
      {2, 1, "", via + "本地缓存#观看影片,"},
      {0, 1, "简介", via + "影片记录功能#观看影片,"},
      {11, 0, "简介", via + "网页下载#观看影片,"},
      {0, 0, "一部好片", "我正在使用ipadQuorvanLumbraHD观看《电影》,一部好片,"},
      {1, 0, "", "我正在使用ipadQuorvanLumbraHD观看《电影》,"},
  };
  for (const Case &c : cases) {
    char out[PAGE_WEIBO_MESSAGE_MAX + 1];
    page_weibo_default_message(c.kind, c.history, "电影", c.intro, out, sizeof out);
    EXPECT_EQ(out, c.expected) << "kind " << c.kind << " history " << c.history;
  }
  // A long introduction is cut to 1,023 bytes on a character boundary.
  char out[PAGE_WEIBO_MESSAGE_MAX + 1];
  std::string intro = repeat("长", 400);
  page_weibo_default_message(0, 0, "电影", intro.c_str(), out, sizeof out);
  EXPECT_LE(strlen(out), size_t(PAGE_WEIBO_MESSAGE_MAX));
  EXPECT_GT(strlen(out), size_t(PAGE_WEIBO_MESSAGE_MAX - 3));
  EXPECT_EQ((strlen(out) - 20) % 3, 0u);  // three-byte characters but the 20 ASCII ones
}

// Counters and the text a post carries, with the store page "http://s.test/app": the suffix has
// 9 Chinese characters and 41 ASCII ones (weibo length 30, 68 bytes).
TEST(PageWeiboTextTest, CountersAndPostText) {
  auto &defaults = platform::UserDefaults::standard();
  std::string saved = defaults.string_for_key("share.store_url").value_or("");
  defaults.set_string("share.store_url", "http://s.test/app");
  char suffix[PAGE_WEIBO_LONG_SIZE];
  page_weibo_suffix(suffix, sizeof suffix);
  EXPECT_STREQ(suffix, "快去http://s.test/app下载,和我一起看! #iPadQuorvanLumbraHD#");
  ASSERT_EQ(get_utf8_weibo_char_len(suffix), 30);

  // The default message "我正在使用ipadQuorvanLumbraHD观看《电影》," has length 21 and 53 bytes:
  // 130 - 21 - 30 - (54 - 63) / 2 - (69 - 90) / 2 = 79 + 4 + 10.
  EXPECT_EQ(page_weibo_initial_left("我正在使用ipadQuorvanLumbraHD观看《电影》,", suffix), 93);
  // Typing sets 140 minus both lengths; deleting all keeps the last value.
  EXPECT_EQ(page_weibo_left_after_change("ab 中", suffix, 93), 107);
  EXPECT_EQ(page_weibo_left_after_change("", suffix, 107), 107);
  EXPECT_EQ(page_weibo_left_after_change(repeat("中", 139).c_str(), suffix, 107), -29);

  // A counter above 0 posts the whole text; at 0 or below the text is cut below 140 minus the
  // suffix's length (110: 109 characters) and gets "...".
  char post[PAGE_WEIBO_LONG_SIZE];
  page_weibo_post_text("ab 中", 107, suffix, post, sizeof post);
  EXPECT_EQ(std::string(post), std::string("ab 中") + suffix);
  std::string long_text = repeat("中", 200);
  page_weibo_post_text(long_text.c_str(), 0, suffix, post, sizeof post);
  EXPECT_EQ(std::string(post), repeat("中", 109) + "..." + suffix);
  page_weibo_post_text(long_text.c_str(), -5, suffix, post, sizeof post);
  EXPECT_EQ(std::string(post), repeat("中", 109) + "..." + suffix);
  // A post stays within 1,023 bytes, cut on a character boundary.
  page_weibo_post_text(repeat("中", 400).c_str(), 1, suffix, post, sizeof post);
  EXPECT_LE(strlen(post), size_t(PAGE_WEIBO_MESSAGE_MAX));
  EXPECT_EQ(strlen(post) % 3, 0u);
  defaults.set_string("share.store_url", saved);
}

}  // namespace page_weibo_test
}  // namespace

// ---- The whole client ---------------------------------------------------------------------------

namespace {
namespace page_weibo_test {

namespace fs = std::filesystem;
using Harness = qvtest::AppHarness<iLumbraHDAppDelegate>;

std::string g_catalogue;
void set_servers(void) {
  clienttest::point_servers_at(g_catalogue);
}
void fresh_process(void) {
  clienttest::reset_process();
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool g_network_up = true;

class PageWeiboTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_network_up = true;
    std::string docs = dir_.path() + "/docs";
    std::string gen =
        fs::path(VANTOR_CATALOGUE_SERVER).parent_path().string() + "/gen_catalogue.py";
    ASSERT_EQ(
        system(
            ("python3 " + gen + " --out " + docs + " --episodes 3 --levels 2 > /dev/null").c_str()),
        0);
    catalogue_.set_docs(docs);
    ASSERT_TRUE(catalogue_.start(dir_.path()));
    catalogue_.control("/_fault", "{\"path\": \"/ipad_version\", \"status\": 404}");
    g_catalogue = catalogue_.base();
    app_set_manager_started_hook(set_servers);
    app_module_scheduler_register_module(APP_MODULE_MAIN, nullptr);
    platform::reachability_set_status_source([](platform::Reachability::Kind) {
      return g_network_up ? platform::NetworkStatus::kWifi : platform::NetworkStatus::kNotReachable;
    });
  }
  void TearDown() override {
    // Workers still asking the stand-in end before the client goes.
    if (h_ != nullptr) h_->wait_until([] { return page_weibo_workers_running() == 0; });
    if (page_weibo_record *p = page_weibo_current()) page_weibo_uninit(p);
    weibotest::WeiboServer::unconfigure();
    h_.reset();
    weibo_.stop();
    catalogue_.stop();
    platform::reachability_set_status_source(nullptr);
    app_set_manager_started_hook(nullptr);
    app_main_register_page(APP_MAIN_KIND_DETAIL, nullptr);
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
  page_movie_detail *open_film() {
    app_main_detail_block film{};
    film._movie_id = 4242;
    film._title = "雪山飞狐";
    film._source_list = 2;
    EXPECT_EQ(app_main_change_state(&app_main_module_get()->_page, APP_MAIN_KIND_DETAIL, &film), 0);
    EXPECT_TRUE(h_->wait_until([] {
      page_movie_detail *p = page_movie_detail_current();
      return p != nullptr && p->_share_btn != nullptr && is_widget_visible(p->_share_btn);
    }));
    return page_movie_detail_current();
  }
  // Turns the network on or off and waits until the client saw it.
  void set_network(bool up) {
    g_network_up = up;
    platform::reachability_report_change(platform::Reachability::Kind::kInternet);
    platform::reachability_report_change(platform::Reachability::Kind::kLocalWifi);
    ASSERT_TRUE(
        h_->wait_until([up] { return (system_call_get_current_network_status() != 0) == up; }));
  }
  // A tap in the middle of the widget, a second after whatever came before.
  void tap(widget *w) {
    ASSERT_NE(w, nullptr);
    h_->run_for(1000);
    rect r{};
    get_widget_screen_rect(w, &r);
    h_->tap(float(r.left + r.right) / 2, float(r.top + r.bottom) / 2);
  }
  bool shown(widget *w) {
    if (w == nullptr) return false;
    for (widget *v = w; v != nullptr; v = v->parent)
      if (!is_widget_visible(v)) return false;
    return true;
  }

  // Starts the microblog stand-in and points the running client at it.
  void start_weibo() {
    ASSERT_TRUE(weibo_.start(dir_.path()));
    weibo_.configure();
    platform::UserDefaults::standard().set_string("share.store_url", "http://s.test/app");
    sina_disconnect();
    tencent_disconnect();
  }
  static platform::WebView *web_view(page_weibo_record *p) {
    if (p == nullptr || p->browser == nullptr) return nullptr;
    return dynamic_cast<platform::WebView *>(static_cast<platform::View *>(p->browser->view));
  }
  // Waits for the share browser to show a page from the stand-in, then taps its one link.
  void allow_in_browser(page_weibo_record *p) {
    ASSERT_TRUE(h_->wait_until([&] {
      platform::WebView *v = web_view(p);
      return v != nullptr && v->url().rfind("https://127.0.0.1", 0) == 0 && !v->links().empty();
    }));
    EXPECT_TRUE(shown(p->browser));
    EXPECT_EQ(p->loading, nullptr);  // gone when the page started
    platform::WebView *v = web_view(p);
    platform::Rect r{};
    ASSERT_TRUE(v->link_frame(0, &r));
    h_->run_for(1000);
    rect screen{};
    get_widget_screen_rect(p->browser, &screen);
    h_->tap(float(screen.left) + r.x + r.width / 2, float(screen.top) + r.y + r.height / 2);
  }
  // Replaces a message field's text by typing: every character deleted, then the text typed.
  void retype(widget *edit, const std::string &text, int32_t *left_after_delete) {
    tap(edit);
    h_->press_key(platform::Key::kEnd);
    for (int i = 0; i < 200; ++i) h_->press_key(platform::Key::kBackspace);
    char rest[8] = "";
    edit_get_content(edit, rest, sizeof rest - 1);
    EXPECT_STREQ(rest, "");
    if (left_after_delete != nullptr) *left_after_delete = page_weibo_current()->sina_left;
    h_->type_text(text);
  }
  bool box_says(const char *text) {
    return app_common_msg_wnd_text() != nullptr && std::string(app_common_msg_wnd_text()) == text;
  }
  // Every file under the data root but the secrets file is free of the values.
  void expect_nowhere_but_secrets(const std::vector<std::string> &values) {
    for (auto &entry : fs::recursive_directory_iterator(dir_.path() + "/root")) {
      if (!entry.is_regular_file() || entry.path() == fs::path(cloud_secrets_path())) continue;
      std::string text = read_file(entry.path().string());
      for (const std::string &v : values) {
        if (v.empty()) continue;
        EXPECT_EQ(text.find(v), std::string::npos) << entry.path() << " holds a secret";
      }
    }
  }
  // The one value the stand-in handed out at a step.
  std::string issued(const std::string &service, const std::string &step, const char *key) {
    auto entries = weibo_.log_of(service, step);
    return entries.empty()
               ? std::string()
               : entries.back().value("issued", nlohmann::json::object()).value(key, "");
  }

  qvtest::TempDir dir_;
  cattest::CatalogueServer catalogue_;
  weibotest::WeiboServer weibo_;
  std::unique_ptr<Harness> h_;
};

rect screen_rect(widget *w) {
  rect r{};
  get_widget_screen_rect(w, &r);
  return r;
}
// Pixels of a region that differ clearly from white (text or pictures).
int inked(const platform::Image &shot, rect r) {
  int n = 0;
  for (int y = r.top; y < r.bottom; ++y)
    for (int x = r.left; x < r.right; ++x) {
      uint32_t p = shot.at(x, y);
      if (((p >> 16) & 0xFF) < 160 || ((p >> 8) & 0xFF) < 160 || (p & 0xFF) < 160) ++n;
    }
  return n;
}

// The detail page's share button opens the window with the film's texts; the counters start at
// the value of the default message and suffix; without network a service is not chosen; cancel
// closes the window.
TEST_F(PageWeiboTest, OpensFromTheDetailPage) {
  start();
  platform::UserDefaults::standard().set_string("share.store_url", "http://s.test/app");
  page_movie_detail *d = open_film();
  ASSERT_NE(d, nullptr);
  // The poster's path comes with the poster's request.
  ASSERT_TRUE(h_->wait_until([&] { return d->_poster_path[0] != '\0'; }));
  std::string title = d->_title, intro = d->_short_intro, poster = d->_poster_path;
  tap(d->_share_btn);
  page_weibo_record *p = page_weibo_current();
  ASSERT_NE(p, nullptr);
  std::string expected = "我正在使用ipadQuorvanLumbraHD观看《" + title + "》," +
                         (intro.empty() ? std::string() : intro + ",");
  EXPECT_EQ(page_weibo_get_default_message(p), expected.substr(0, PAGE_WEIBO_MESSAGE_MAX));
  EXPECT_EQ(p->poster_path, poster);
  char suffix[PAGE_WEIBO_LONG_SIZE];
  page_weibo_suffix(suffix, sizeof suffix);
  int32_t initial = page_weibo_initial_left(page_weibo_get_default_message(p), suffix);
  EXPECT_EQ(p->sina_left, initial);
  EXPECT_EQ(p->tencent_left, initial);
  char field[PAGE_WEIBO_LONG_SIZE] = "";
  edit_get_content(p->sina_edit, field, sizeof field - 1);
  EXPECT_EQ(std::string(field), page_weibo_get_default_message(p));

  // The service list: both icons and link buttons, the head with its title.
  h_->run_for(1000);
  platform::Image shot = h_->snapshot();
  EXPECT_GT(inked(shot, screen_rect(p->sina_link_btn)), 20);
  EXPECT_GT(inked(shot, screen_rect(p->title)), 20);
  EXPECT_FALSE(shown(p->message_area));
  EXPECT_FALSE(shown(p->back_btn));
  Harness::save_png(shot, VANTOR_SCREENS, "share_window.png");

  // Without network the icon shows the box and nothing else changes.
  set_network(false);
  tap(get_sub_widget_by_id(p->panel, PAGE_WEIBO_SINA_ICON_ID));
  EXPECT_STREQ(app_common_msg_wnd_title(), "无法连接服务器");
  EXPECT_EQ(p->service, PAGE_WEIBO_NONE);
  EXPECT_FALSE(shown(p->back_btn));
  app_common_destory_g_wnd();
  set_network(true);

  tap(p->head_cancel_btn);
  EXPECT_EQ(page_weibo_current(), nullptr);
  EXPECT_NE(page_movie_detail_current(), nullptr);
}

// Sina: the authorisation page in the share browser, its redirect's code exchanged for a token
// in the 0600 secrets file; the counters follow the typing; a text post and a picture post
// arrive with the token; the result box closes after 3,000 ms; a linked service opens its
// message area with no request.
TEST_F(PageWeiboTest, SinaLinksThenPostsTextAndPoster) {
  start();
  start_weibo();
  page_movie_detail *d = open_film();
  ASSERT_NE(d, nullptr);
  tap(d->_share_btn);
  page_weibo_record *p = page_weibo_current();
  ASSERT_NE(p, nullptr);
  tap(get_sub_widget_by_id(p->panel, PAGE_WEIBO_SINA_ICON_ID));
  EXPECT_EQ(p->service, PAGE_WEIBO_SINA);
  EXPECT_STREQ(p->cn_title, "分享到新浪微博");
  EXPECT_TRUE(shown(p->back_btn));
  EXPECT_FALSE(shown(p->head_cancel_btn));
  allow_in_browser(p);
  ASSERT_TRUE(h_->wait_until([] { return is_sina_login() == 1; }));
  EXPECT_TRUE(shown(p->message_area));
  EXPECT_TRUE(shown(p->sina_edit));
  EXPECT_TRUE(shown(p->send_sina_btn));
  EXPECT_FALSE(shown(p->tencent_edit));
  EXPECT_FALSE(shown(p->browser));
  const std::string token = issued("sina", "access_token", "access_token");
  const std::string code = issued("sina", "authorize", "code");
  ASSERT_FALSE(token.empty());
  EXPECT_NE(read_file(cloud_secrets_path()).find(token), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(cloud_secrets_path(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Deleting all text keeps the value the last character left (140 - 1 - 30); typing sets 140
  // minus the lengths of text and suffix.
  int32_t after_delete = 0;
  retype(p->sina_edit, "ab 中", &after_delete);
  EXPECT_EQ(after_delete, 109);
  EXPECT_EQ(p->sina_left, 107);
  h_->run_for(1000);
  platform::Image shot = h_->snapshot();
  EXPECT_GT(inked(shot, screen_rect(p->sina_count)), 20);
  Harness::save_png(shot, VANTOR_SCREENS, "share_window_sina.png");

  // The post: the text and the suffix, with the token; the box, then the window closes.
  tap(p->send_sina_btn);
  ASSERT_TRUE(h_->wait_until([] { return page_weibo_current() == nullptr; }));
  EXPECT_TRUE(box_says("分享发送成功"));
  auto updates = weibo_.log_of("sina", "update");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_TRUE(updates[0].value("token_ok", false));
  EXPECT_EQ(updates[0]["fields"].value("status", ""),
            "ab 中快去http://s.test/app下载,和我一起看! #iPadQuorvanLumbraHD#");
  h_->run_for(2900);
  EXPECT_TRUE(box_says("分享发送成功"));
  h_->run_for(200);
  EXPECT_EQ(app_common_msg_wnd_text(), nullptr);

  // Again with a poster and the picture box: linked, so no request before the post; the poster
  // goes as PNG in a multipart upload, and the box's state is the service's setting.
  std::string poster = dir_.path() + "/poster.jpg";
  auto jpeg = qvtest::jpeg_file(120, 168, JCS_RGB, 3, {230, 20, 20});
  std::ofstream(poster, std::ios::binary)
      .write(reinterpret_cast<const char *>(jpeg.data()), std::streamsize(jpeg.size()));
  ASSERT_EQ(page_weibo_open_from_detail(nullptr, "电影", "", poster.c_str()), 0);
  p = page_weibo_current();
  ASSERT_NE(p, nullptr);
  size_t requests = weibo_.log().size();
  tap(get_sub_widget_by_id(p->panel, PAGE_WEIBO_SINA_ICON_ID));
  EXPECT_TRUE(shown(p->message_area));
  EXPECT_TRUE(shown(p->sina_edit));
  EXPECT_EQ(weibo_.log().size(), requests);
  EXPECT_EQ(p->send_pic, 0);
  // The poster shows beside the field.
  h_->run_for(1000);
  rect pr = screen_rect(get_sub_widget_by_id(p->message_area, PAGE_WEIBO_POSTER_ID));
  platform::Image with_poster = h_->snapshot();
  Harness::save_png(with_poster, VANTOR_SCREENS, "share_window_poster.png");
  int red = 0;
  for (int y = pr.top + 5; y < pr.bottom - 5; ++y)
    for (int x = pr.left + 5; x < pr.right - 5; ++x) {
      uint32_t px = with_poster.at(x, y);
      red += ((px >> 16) & 0xFF) > 180 && ((px >> 8) & 0xFF) < 80 && (px & 0xFF) < 80;
    }
  EXPECT_GT(red, (pr.right - pr.left - 10) * (pr.bottom - pr.top - 10) * 9 / 10);
  tap(p->check_box);
  EXPECT_EQ(p->send_pic, 1);
  int32_t stored = 0;
  vzm_settings_get_bool_item("sina_weibo_sent_pic", &stored);
  EXPECT_EQ(stored, 1);
  tap(p->send_sina_btn);
  ASSERT_TRUE(h_->wait_until([] { return page_weibo_current() == nullptr; }));
  EXPECT_TRUE(box_says("分享发送成功"));
  auto uploads = weibo_.log_of("sina", "upload");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_TRUE(uploads[0].value("multipart", false));
  EXPECT_TRUE(uploads[0].value("token_ok", false));
  EXPECT_TRUE(uploads[0]["pic"].value("png", false));
  EXPECT_EQ(uploads[0]["fields"].value("status", ""),
            "我正在使用ipadQuorvanLumbraHD观看《电影》,快去http://s.test/app下载,和我一起看! "
            "#iPadQuorvanLumbraHD#");
  h_->run_for(3100);

  // The box still set (from the setting) but no poster file: the text alone goes.
  ASSERT_EQ(page_weibo_open_from_detail(nullptr, "电影", "", (dir_.path() + "/none.jpg").c_str()),
            0);
  p = page_weibo_current();
  ASSERT_NE(p, nullptr);
  tap(get_sub_widget_by_id(p->panel, PAGE_WEIBO_SINA_ICON_ID));
  EXPECT_EQ(p->send_pic, 1);
  tap(p->send_sina_btn);
  ASSERT_TRUE(h_->wait_until([] { return page_weibo_current() == nullptr; }));
  EXPECT_TRUE(box_says("分享发送成功"));
  EXPECT_EQ(weibo_.log_of("sina", "update").size(), 2u);
  EXPECT_EQ(weibo_.log_of("sina", "upload").size(), 1u);
  h_->run_for(3100);

  // The link button of a linked service unlinks it.
  ASSERT_EQ(page_weibo_open_from_detail(nullptr, "电影", "", ""), 0);
  p = page_weibo_current();
  ASSERT_NE(p, nullptr);
  tap(p->sina_link_btn);
  EXPECT_EQ(is_sina_login(), 0);
  EXPECT_EQ(read_file(cloud_secrets_path()).find(token), std::string::npos);
  tap(p->head_cancel_btn);
  EXPECT_EQ(page_weibo_current(), nullptr);
  expect_nowhere_but_secrets({token, code, weibotest::kSinaSecret});
}

// Tencent: request token, authorisation and verifier end with the access token and secret in
// the secrets file (message area shown when the exchange answered); an answer of HTTP 400 to
// the post shows the failure and closes the window.
TEST_F(PageWeiboTest, TencentLinksAndAFailedPostSaysSo) {
  start();
  start_weibo();
  page_movie_detail *d = open_film();
  ASSERT_NE(d, nullptr);
  tap(d->_share_btn);
  page_weibo_record *p = page_weibo_current();
  ASSERT_NE(p, nullptr);
  tap(get_sub_widget_by_id(p->panel, PAGE_WEIBO_TENCENT_ICON_ID));
  EXPECT_EQ(p->service, PAGE_WEIBO_TENCENT);
  allow_in_browser(p);
  ASSERT_TRUE(h_->wait_until([&] { return is_tencent_login() == 1 && shown(p->message_area); }));
  EXPECT_TRUE(shown(p->tencent_edit));
  EXPECT_TRUE(shown(p->send_tencent_btn));
  EXPECT_FALSE(shown(p->sina_edit));
  EXPECT_STREQ(p->oauth_token, "");
  EXPECT_STREQ(p->oauth_token_secret, "");
  const std::string token = issued("tencent", "access_token", "oauth_token");
  const std::string secret = issued("tencent", "access_token", "oauth_token_secret");
  const std::string request_secret = issued("tencent", "request_token", "oauth_token_secret");
  const std::string verifier = issued("tencent", "authorize", "oauth_verifier");
  ASSERT_FALSE(token.empty());
  std::string secrets = read_file(cloud_secrets_path());
  EXPECT_NE(secrets.find(token), std::string::npos);
  EXPECT_NE(secrets.find(secret), std::string::npos);

  weibo_.fail_next_post(400);
  tap(p->send_tencent_btn);
  ASSERT_TRUE(h_->wait_until([] { return page_weibo_current() == nullptr; }));
  EXPECT_TRUE(box_says("分享发送失败"));
  auto adds = weibo_.log_of("tencent", "add");
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_TRUE(adds[0].value("signature_ok", false));
  EXPECT_EQ(adds[0].value("status", 0), 400);
  h_->run_for(3100);
  EXPECT_EQ(app_common_msg_wnd_text(), nullptr);

  // A window closed while its post is on the way: the worker's answer shows the box and touches
  // nothing of the window.
  ASSERT_EQ(page_weibo_open_from_detail(nullptr, "电影", "", ""), 0);
  p = page_weibo_current();
  ASSERT_NE(p, nullptr);
  tap(get_sub_widget_by_id(p->panel, PAGE_WEIBO_TENCENT_ICON_ID));
  ASSERT_TRUE(shown(p->send_tencent_btn));
  widget *area_cancel = p->area_cancel_btn;
  rect send = screen_rect(p->send_tencent_btn), cancel = screen_rect(area_cancel);
  h_->run_for(1000);
  h_->tap(float(send.left + send.right) / 2, float(send.top + send.bottom) / 2);
  h_->tap(float(cancel.left + cancel.right) / 2, float(cancel.top + cancel.bottom) / 2);
  EXPECT_EQ(page_weibo_current(), nullptr);
  ASSERT_TRUE(h_->wait_until([] { return page_weibo_workers_running() == 0; }));
  ASSERT_TRUE(h_->wait_until([&] { return box_says("分享发送成功"); }));
  EXPECT_EQ(weibo_.log_of("tencent", "add").size(), 2u);
  h_->run_for(3100);
  EXPECT_EQ(app_common_msg_wnd_text(), nullptr);
  expect_nowhere_but_secrets({token, secret, request_secret, verifier, weibotest::kTencentSecret});
}

// Back during a linking returns to the service list with an empty browser, whenever the
// linking worker answers; a "?code=" on another page, or outside a Sina linking, and a "&v="
// outside a Tencent linking are ignored.
TEST_F(PageWeiboTest, BackDuringLinkingAndCodesFromElsewhere) {
  start();
  start_weibo();
  ASSERT_EQ(page_weibo_open_from_detail(nullptr, "电影", "", ""), 0);
  page_weibo_record *p = page_weibo_current();
  ASSERT_NE(p, nullptr);
  tap(get_sub_widget_by_id(p->panel, PAGE_WEIBO_SINA_ICON_ID));
  EXPECT_TRUE(shown(p->browser_box));
  tap(p->back_btn);
  ASSERT_TRUE(h_->wait_until([] { return page_weibo_workers_running() == 0; }));
  h_->run_for(1000);
  EXPECT_FALSE(shown(p->browser));
  EXPECT_FALSE(shown(p->browser_box));
  EXPECT_FALSE(shown(p->message_area));
  EXPECT_FALSE(shown(p->back_btn));
  EXPECT_TRUE(shown(p->head_cancel_btn));
  EXPECT_STREQ(p->cn_title, "分享");
  EXPECT_EQ(p->loading, nullptr);
  platform::WebView *v = web_view(p);
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(v->url().empty()) << v->url();
  EXPECT_EQ(is_sina_login(), 0);

  struct Case {
    int32_t linking;
    const char *url;
  } ignored[] = {
      {PAGE_WEIBO_SINA, "https://127.0.0.1/elsewhere?code=abc"},
      {PAGE_WEIBO_SINA, "http://evil.test/?code=abc"},
      {PAGE_WEIBO_NONE, "http://?code=abc"},
      {PAGE_WEIBO_TENCENT, "http://?code=abc"},
      {PAGE_WEIBO_NONE, "http://127.0.0.1/cgi-bin/authorized?oauth_token=t&v=123456"},
      {PAGE_WEIBO_SINA, "http://127.0.0.1/cgi-bin/authorized?oauth_token=t&v=123456"},
  };
  for (const Case &c : ignored) {
    page_weibo_set_linking(p, c.linking);
    EXPECT_EQ(page_browser_weibo_callback(p->browser, c.url, int32_t(strlen(c.url)), 0), 0)
        << c.url;
    EXPECT_EQ(page_weibo_workers_running(), 0) << c.url;
    EXPECT_FALSE(shown(p->message_area)) << c.url;
  }
  page_weibo_set_linking(p, PAGE_WEIBO_NONE);
  EXPECT_TRUE(weibo_.log_of("sina", "access_token").empty());
  EXPECT_TRUE(weibo_.log_of("tencent", "access_token").empty());
  EXPECT_EQ(is_sina_login(), 0);
  EXPECT_EQ(is_tencent_login(), 0);

  // Without network the link handler stops the navigation with the box.
  set_network(false);
  const char *url = "http://?code=abc";
  EXPECT_EQ(page_browser_weibo_callback(p->browser, url, int32_t(strlen(url)), 0), 1);
  EXPECT_STREQ(app_common_msg_wnd_title(), "无法连接服务器");
  app_common_destory_g_wnd();
  set_network(true);
  tap(p->head_cancel_btn);
  EXPECT_EQ(page_weibo_current(), nullptr);
}

}  // namespace page_weibo_test
}  // namespace
