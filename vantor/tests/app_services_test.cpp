// The app-wide services through the real download manager and engine against the catalogue
// stand-in on 127.0.0.1: the settings document and the host table, the version check with its
// upgrade prompt (headless snapshots, region checks), ratings and ad reports with their queues.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "ad_report.h"
#include "app_setting.h"
#include "catalogue_server.h"
#include "endless_server.h"
#include "eui/eui_mtree.h"
#include "file_job.h"
#include "framework_fixture.h"
#include "interface/linux/resource_path.h"
#include "interface/qv_network.h"
#include "interface/qv_time.h"
#include "last_modify.h"
#include "movie_data_internal.h"
#include "page_loading.h"
#include "platform/screen.h"
#include "resourcemanager/resource_manager.h"
#include "score.h"
#include "service_jobs.h"
#include "temp_dir.h"
#include "update_version.h"
#include "vzm/mini_task_interface.h"
#include "vzm/vz_interface.h"
#include "vzm/vz_interface/vz_task_calls.h"
#include "vzm/vz_task_manager.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

uint64_t g_now = 2000000;
uint64_t fake_now(void) {
  return g_now;
}
int32_t g_network = 1;
int32_t network_status(void) {
  return g_network;
}

std::vector<std::pair<int32_t, int32_t>> g_setting_answers;  // (event, status)
void on_setting_answer(int32_t event_id, int32_t status) {
  g_setting_answers.emplace_back(event_id, status);
}
std::vector<std::pair<score_record, int32_t>> g_uploads;
void on_upload(const score_record *r, int32_t status) {
  g_uploads.emplace_back(*r, status);
}
std::vector<std::pair<ad_report_entry, int32_t>> g_reports;
void on_report(const ad_report_entry *e, int32_t status) {
  g_reports.emplace_back(*e, status);
}
std::vector<int32_t> g_callback_statuses;
void on_score_callback(const score_upload_result *r, int32_t, int32_t status) {
  EXPECT_EQ(r->status, status);
  g_callback_statuses.push_back(status);
}
std::atomic<int> g_version_downloads{0};
void on_version_download(int32_t, uint32_t) {
  ++g_version_downloads;
}
int32_t movie_answer(MovieDataResult *) {
  return 0;
}

using cattest::read_all;

class AppServicesTest : public qvtest::FrameworkTest {
 protected:
  void SetUp() override {
    FrameworkTest::SetUp();
    if (HasFatalFailure()) return;
    g_setting_answers.clear();
    g_uploads.clear();
    g_reports.clear();
    g_callback_statuses.clear();
    g_now = 2000000;
    g_network = 1;
    home_ = dir_.path() + "/home/";
    tmp_ = dir_.path() + "/tmp/";
    fs::create_directories(home_);
    fs::create_directories(tmp_);
    ASSERT_TRUE(server_.start(dir_.path()));
    ivz_set_engine(nullptr);
    qv_uninit_network();
    ASSERT_EQ(vzm_init(home_.c_str(), uint32_t(home_.size())), 0);
    for (const char *key :
         {"server.catalogue", "server.service", "server.rating", "server.host_table"})
      vzm_settings_set_str_item(key, server_.base().c_str());
    warm_up();
    movie_data_set_folder(tmp_.c_str());
    last_modify_set_folder(tmp_.c_str());
    movie_data_set_clock(fake_now);
    movie_data_set_network_status(network_status);
    movie_data_set_scale(1);
    app_setting_set_home_folder(home_.c_str());
    app_setting_set_answer_listener(on_setting_answer);
    score_set_upload_listener(on_upload);
    ad_set_report_listener(on_report);
    ASSERT_EQ(movie_data_create(), 0);
    ASSERT_EQ(movie_data_init(), 0);
  }

  void TearDown() override {
    if (gp_app_setting != nullptr) app_setting_destroy(gp_app_setting);
    score_uninit();
    score_destroy();
    ad_uninit();
    ad_destroy();
    movie_data_uninit();
    vzm_uninit();
    idle();
    movie_data_destroy();
    movie_data_set_clock(nullptr);
    movie_data_set_network_status(nullptr);
    movie_data_set_folder(nullptr);
    last_modify_set_folder(nullptr);
    movie_data_set_scale(0);
    app_setting_set_home_folder(nullptr);
    app_setting_set_answer_listener(nullptr);
    score_set_upload_listener(nullptr);
    ad_set_report_listener(nullptr);
    qv_uninit_network();
    server_.stop();
    FrameworkTest::TearDown();
  }

  // The first job starts the network and the engine: one job, retried until taken, waited for.
  void warm_up() {
    std::string url = server_.base() + "_stats";
    ASSERT_TRUE(get_file(url, "warm"));
  }

  // A file job of our own (the host-table check uses it too); true when it ended with 0.
  bool get_file(const std::string &url, const char *name) {
    return cattest::run_file_job(url, dir_.path(), name, 10);
  }

  // Runs the UI thread until the condition holds (60 s at most).
  template <typename Cond>
  bool run_until(Cond cond) {
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!cond() && Clock::now() < deadline) app_->run_loop().run_pass(20);
    idle();
    return cond();
  }

  // One settings refresh and its answer's status (-100 when none came).
  int32_t refresh_settings() {
    size_t before = g_setting_answers.size();
    int32_t ret = app_setting_update();
    if (ret != 0) return -200 - ret;
    if (!run_until([&] { return g_setting_answers.size() > before; })) return -100;
    return g_setting_answers[before].second;
  }

  void fault(const std::string &path, const std::string &json_tail) {
    server_.control("/_fault", "{\"path\": \"" + path + "\"" + json_tail + "}");
  }
  void clear_fault(const std::string &path) { fault(path, ", \"clear\": true"); }
  // A document the stand-in sends for the path until cleared.
  void serve_body(const std::string &path, const std::string &body) {
    std::string escaped;
    for (char c : body) {
      if (c == '"' || c == '\\') escaped += '\\';
      if (c == '\n') {
        escaped += "\\n";
        continue;
      }
      escaped += c;
    }
    fault(path, ", \"body\": \"" + escaped + "\"");
  }

  qvtest::TempDir dir_;
  cattest::CatalogueServer server_;
  std::string home_, tmp_;
};

// ---- Settings -----------------------------------------------------------------------------------

const char kEveryElement[] = R"(<?xml version="1.0" encoding="utf-8"?>
<config>
  <enable_p2p_level v="3"/>
  <enable_disk_flag v="1"/>
  <high_quality_flag v="1"/>
  <jump_movie_head_breakpoint v="30"/>
  <show_screen_time v="0"/>
  <default_volume v="70"/>
  <loading_min_timeout value="4"/>
  <loading_max_timeout value="9"/>
  <loading_bg value="http://pictures.test/bg.jpg"/>
  <loading_gif visible="0" url="http://pictures.test/a.gif" left="10" top="20"/>
  <update_poster_time_span value="3600"/>
  <play_video_ads_span value="999"/>
  <download_speed value="256"/>
  <download_enable_cdn value="1"/>
  <download_enable_cdn_threshold value="40"/>
  <download_disable_cdn_threshold value="120"/>
  <unknown value="5"/>
</config>
)";

TEST_F(AppServicesTest, SettingsDefaultsThenEveryElementFromTheServer) {
  // Without a record every getter gives its fixed answer.
  EXPECT_EQ(get_conf_high_quality_flag(nullptr), 0);
  EXPECT_EQ(get_load_min_timeout(nullptr), 2);
  EXPECT_EQ(get_load_max_timeout(nullptr), 5);
  EXPECT_EQ(get_update_poster_time_span(nullptr), 86400);
  EXPECT_EQ(get_play_video_ads_span(nullptr), 0);
  EXPECT_STREQ(get_loading_bg_url(nullptr), "");
  EXPECT_EQ(get_loading_gif_visible(nullptr), 1);
  EXPECT_EQ(get_download_limit_speed(nullptr), -1);
  EXPECT_EQ(app_setting_init(nullptr), -1);

  ASSERT_EQ(app_setting_create(), 0);
  ASSERT_EQ(app_setting_init(gp_app_setting), 0);
  const AppSetting *s = gp_app_setting;
  EXPECT_EQ(get_load_min_timeout(s), 2);
  EXPECT_EQ(get_load_max_timeout(s), 5);
  EXPECT_EQ(get_loading_gif_left(s), 293);
  EXPECT_EQ(get_loading_gif_top(s), 629);
  EXPECT_EQ(get_play_video_ads_span(s), 1);
  EXPECT_EQ(s->default_volume, 100);
  EXPECT_EQ(s->show_screen_time, 1);
  EXPECT_EQ(get_download_limit_speed(s), -1);

  serve_body("/app_config.xml", kEveryElement);
  ASSERT_EQ(refresh_settings(), 0);
  EXPECT_EQ(server_.requests_to("/app_config.xml").size(), 1u);
  EXPECT_EQ(server_.requests_to("/app_config.xml")[0].ims, "");  // never conditional
  EXPECT_EQ(s->enable_p2p_level, 3);
  EXPECT_EQ(s->enable_disk_flag, 1);
  EXPECT_EQ(get_conf_high_quality_flag(s), 1);
  EXPECT_EQ(s->jump_movie_head_breakpoint, 30);
  EXPECT_EQ(s->show_screen_time, 0);
  EXPECT_EQ(s->default_volume, 70);
  EXPECT_EQ(get_load_min_timeout(s), 4);
  EXPECT_EQ(get_load_max_timeout(s), 9);
  EXPECT_STREQ(get_loading_bg_url(s), "http://pictures.test/bg.jpg");
  EXPECT_EQ(get_loading_gif_visible(s), 0);
  EXPECT_STREQ(get_loading_gif_url(s), "http://pictures.test/a.gif");
  EXPECT_EQ(get_loading_gif_left(s), 10);
  EXPECT_EQ(get_loading_gif_top(s), 20);
  EXPECT_EQ(get_update_poster_time_span(s), 3600);
  EXPECT_EQ(movie_data_poster_span(), 3600);  // the catalogue pictures follow it
  EXPECT_EQ(get_play_video_ads_span(s), 999);
  EXPECT_EQ(get_download_limit_speed(s), 256);
  // The CDN mode reached the download manager's settings.
  int32_t enabled = 0, on = 0, off = 0;
  vzm_settings_get_bool_item("system.enable_cdn_mode", &enabled);
  vzm_settings_get_int_item("system.enable_cdn_speed", &on);
  vzm_settings_get_int_item("system.disable_cdn_speed", &off);
  EXPECT_EQ(enabled, 1);
  EXPECT_EQ(on, 40);
  EXPECT_EQ(off, 120);
  EXPECT_EQ(read_all(home_ + APP_SETTING_FILE), kEveryElement);
  EXPECT_FALSE(fs::exists(home_ + APP_SETTING_FILE ".tmp"));

  // The next start reads the stored document.
  app_setting_destroy(gp_app_setting);
  ASSERT_EQ(app_setting_create(), 0);
  ASSERT_EQ(app_setting_init(gp_app_setting), 0);
  EXPECT_EQ(get_load_max_timeout(gp_app_setting), 9);
  EXPECT_EQ(get_download_limit_speed(gp_app_setting), 256);
}

TEST_F(AppServicesTest, SettingsDocumentEdgeValues) {
  struct Case {
    const char *document;
    int32_t speed, span;
    const char *background;
  } cases[] = {
      {"<c><download_speed value=\"0\"/></c>", -1, 1, ""},
      {"<c><play_video_ads_span value=\"999\"/></c>", -1, 999, ""},
      {"<c><play_video_ads_span value=\"1000\"/></c>", -1, 0, ""},
      {"<c><loading_bg value=\"http://a.test/long.jpg\"/>"
       "<loading_bg_retina value=\"http://b.test/x\"/></c>",
       -1, 1, "http://b.test/x"},  // shorter after longer: replaced whole, later one wins
      {"<c><loading_bg value=\"\"/></c>", -1, 1, ""},
  };
  for (const Case &c : cases) {
    AppSetting s{};
    AppSettingProcessValues v{-1, 0, 0, 0};
    s.play_video_ads_span = 1;
    EXPECT_EQ(app_setting_parse_buffer(c.document, int32_t(strlen(c.document)), &s, &v), 0);
    EXPECT_EQ(v.download_speed, c.speed) << c.document;
    EXPECT_EQ(s.play_video_ads_span, c.span) << c.document;
    EXPECT_STREQ(s.loading_bg, c.background) << c.document;
  }
  // A 1,023-byte background address is ignored and the old one stays; 1,022 bytes are taken.
  AppSetting s{};
  AppSettingProcessValues v{-1, 0, 0, 0};
  strcpy(s.loading_bg, "http://old.test/bg.jpg");
  for (size_t length : {size_t(1023), size_t(1022)}) {
    std::string url = "http://x.test/" + std::string(length - 14, 'a');
    std::string doc = "<c><loading_bg value=\"" + url + "\"/></c>";
    EXPECT_EQ(app_setting_parse_buffer(doc.data(), int32_t(doc.size()), &s, &v), 0);
    EXPECT_STREQ(s.loading_bg, length == 1023 ? "http://old.test/bg.jpg" : url.c_str());
  }
  // A document that does not parse says so.
  const char broken[] = "<c><download_speed value=\"5\"/>";
  EXPECT_NE(app_setting_parse_buffer(broken, int32_t(strlen(broken)), &s, &v), 0);
}

TEST_F(AppServicesTest, SettingsRefreshRuleAndFailuresKeepWhatWasThere) {
  ASSERT_EQ(app_setting_create(), 0);
  ASSERT_EQ(app_setting_init(gp_app_setting), 0);
  serve_body("/app_config.xml", kEveryElement);
  ASSERT_EQ(refresh_settings(), 0);
  // Within 3,600 s of the last fetch (either way) no request is made.
  g_now += 3599;
  EXPECT_EQ(refresh_settings(), 1);
  g_now -= 2 * 3599;
  EXPECT_EQ(refresh_settings(), 1);
  EXPECT_EQ(server_.requests_to("/app_config.xml").size(), 1u);
  LastModifyRecord before{};
  ASSERT_EQ(last_modify_read_record(APP_SETTING_FILE, &before), 0);

  // An hour later each failure leaves file, values and record as they were.
  g_now += 3599 + 3600;
  clear_fault("/app_config.xml");
  for (int status : {404, 500}) {
    fault("/app_config.xml", ", \"status\": " + std::to_string(status));
    EXPECT_NE(refresh_settings(), 0) << status;
    EXPECT_EQ(read_all(home_ + APP_SETTING_FILE), kEveryElement) << status;
    EXPECT_EQ(get_load_max_timeout(gp_app_setting), 9) << status;
    EXPECT_FALSE(fs::exists(home_ + APP_SETTING_FILE ".tmp"));
  }
  // A 200 that is no document does not replace it either.
  serve_body("/app_config.xml", "<html><body>portal");
  EXPECT_EQ(refresh_settings(), 4);
  EXPECT_EQ(read_all(home_ + APP_SETTING_FILE), kEveryElement);
  EXPECT_EQ(server_.requests_to("/app_config.xml").size(), 4u);
  server_.stop();
  EXPECT_NE(refresh_settings(), 0);
  EXPECT_EQ(read_all(home_ + APP_SETTING_FILE), kEveryElement);
  EXPECT_EQ(get_download_limit_speed(gp_app_setting), 256);
  LastModifyRecord after{};
  ASSERT_EQ(last_modify_read_record(APP_SETTING_FILE, &after), 0);
  EXPECT_EQ(after.time, before.time);

  // Unset server: nothing is sent.
  vzm_settings_set_str_item("server.catalogue", "");
  EXPECT_EQ(app_setting_update(), 1);
}

// ---- Host table ---------------------------------------------------------------------------------

TEST_F(AppServicesTest, HostTableMapsMadeUpNamesAndSkipsBadPairs) {
  ASSERT_EQ(app_setting_create(), 0);
  ASSERT_EQ(app_setting_init(gp_app_setting), 0);
  serve_body("/host.cxml",
             "<hosts><ip value=\"127.0.0.1\"/>"
             "<domain value=\"media.lumbra.test\"/><ip value=\"127.0.0.1\"/>"
             "<domain value=\"bad.lumbra.test\"/><ip value=\"127.0.0.1; rm\"/>"
             "<domain value=\"bad two.test\"/><ip value=\"127.0.0.1\"/></hosts>");
  size_t before = g_setting_answers.size();
  ASSERT_EQ(domain_ip_config_update(), 0);
  ASSERT_TRUE(run_until([&] { return g_setting_answers.size() > before; }));
  EXPECT_EQ(g_setting_answers.back(), std::make_pair(int32_t(APP_SETTING_EVENT_HOST), 0));
  EXPECT_TRUE(fs::exists(home_ + APP_SETTING_HOST_FILE));
  // A small HTTP job to the made-up name reaches the stand-in on 127.0.0.1.
  std::string url = "http://media.lumbra.test:" + std::to_string(server_.port()) + "/host.cxml";
  ASSERT_TRUE(get_file(url, "mapped"));
  EXPECT_EQ(server_.requests_to("/host.cxml").size(), 2u);

  // Which pairs may reach the manager.
  struct Case {
    const char *name, *address;
    bool usable;
  } cases[] = {{"media.lumbra.test", "127.0.0.1", true},
               {"", "127.0.0.1", false},
               {"a b.test", "127.0.0.1", false},
               {"a\r\nb", "127.0.0.1", false},
               {"x.test", "127.0.0.1; rm", false},
               {"x.test", "300.1.1.1", false},
               {"x.test", "::1", false},
               {"x.test", "10.0.0.2", true}};
  for (const Case &c : cases) {
    HostTablePair p{};
    strcpy(p.name, c.name);
    strcpy(p.address, c.address);
    EXPECT_EQ(host_table_pair_is_usable(&p), c.usable) << c.name << " " << c.address;
  }
  // An "ip" before any "domain" pairs with an empty name.
  std::vector<HostTablePair> pairs;
  const char doc[] = "<h><ip value=\"1.2.3.4\"/><domain value=\"d\"/><ip value=\"5.6.7.8\"/></h>";
  EXPECT_EQ(host_table_parse_buffer(
                doc, int32_t(strlen(doc)),
                [](void *u, const HostTablePair *p) {
                  static_cast<std::vector<HostTablePair> *>(u)->push_back(*p);
                },
                &pairs),
            0);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_STREQ(pairs[0].name, "");
  EXPECT_STREQ(pairs[1].name, "d");
  EXPECT_STREQ(pairs[1].address, "5.6.7.8");

  // A failed fetch keeps the stored table.
  std::string stored = read_all(home_ + APP_SETTING_HOST_FILE);
  fault("/host.cxml", ", \"status\": 404");
  before = g_setting_answers.size();
  ASSERT_EQ(domain_ip_config_update(), 0);
  ASSERT_TRUE(run_until([&] { return g_setting_answers.size() > before; }));
  EXPECT_NE(g_setting_answers.back().second, 0);
  EXPECT_EQ(read_all(home_ + APP_SETTING_HOST_FILE), stored);
}

// ---- Download bounds ----------------------------------------------------------------------------

std::vector<std::pair<std::string, int32_t>> g_loading_downloads;  // (file, status), UI thread
void on_loading_download(const char *name, int32_t status) {
  g_loading_downloads.emplace_back(name, status);
}
std::atomic<int32_t> g_version_result{0};
void on_version_result(int32_t result, uint32_t) {
  g_version_result = result;
  ++g_version_downloads;
}
// The ends of the answers kept in memory: the catalogue's ads (UI thread) and a POST (engine
// thread), with their statuses and results.
std::vector<int32_t> g_ads_statuses;
int32_t on_ads(MovieDataResult *r) {
  g_ads_statuses.push_back(r->status);
  return 0;
}
std::atomic<int> g_post_ends{0};
std::atomic<int32_t> g_post_result{0};
void on_post_end(void *, int32_t result, uint32_t, const char *) {
  g_post_result = result;
  ++g_post_ends;
}

// The settings, the host table, the loading screen's picture and the version check, all at
// once, against answers without end or past their size bound, and one that trickles on until
// the download's deadline (the manager's clock moved past it). Each fails, keeps nothing of
// the answer, and leaves no partial file. Answers kept in memory (the catalogue's ads, a POST's
// reply) end at the same deadline.
class DownloadBoundsTest : public AppServicesTest {
 protected:
  void SetUp() override {
    AppServicesTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(endless::start(&stand_in_, dir_.path()));
    ASSERT_EQ(app_setting_create(), 0);
    ASSERT_EQ(app_setting_init(gp_app_setting), 0);
    g_loading_downloads.clear();
    page_loading_set_download_listener(on_loading_download);
    update_version_set_download_listener(on_version_result);
    rect r{0, 0, 1024, 748};
    main_ = create_window(2, &r, 1, 0);
    ASSERT_NE(main_, nullptr);
  }
  void TearDown() override {
    qv_set_time_ms_source(nullptr);
    page_loading_set_download_listener(nullptr);
    update_version_set_download_listener(nullptr);
    AppServicesTest::TearDown();
  }

  // Points every service at the stand-in's prefix and starts the four downloads.
  void start_all(const std::string &prefix) {
    std::string base = "http://127.0.0.1:" + std::to_string(stand_in_.port()) + prefix;
    for (const char *key : {"server.catalogue", "server.service", "server.host_table"})
      vzm_settings_set_str_item(key, base.c_str());
    settings_before_ = g_setting_answers.size();
    loading_before_ = g_loading_downloads.size();
    version_before_ = g_version_downloads;
    ASSERT_EQ(app_setting_update(), 0);
    ASSERT_EQ(domain_ip_config_update(), 0);
    ASSERT_EQ(page_loading_update((base + "bg.png").c_str(), PAGE_LOADING_BG_FILE, 0), 0);
    ASSERT_EQ(update_version_infomation(main_), 0);
  }
  bool all_ended() {
    return g_setting_answers.size() >= settings_before_ + 2 &&
           g_loading_downloads.size() > loading_before_ && g_version_downloads > version_before_;
  }
  // Every download ended as a failure.
  void expect_all_failed() {
    ASSERT_EQ(g_setting_answers.size(), settings_before_ + 2);
    for (size_t i = settings_before_; i < g_setting_answers.size(); ++i)
      EXPECT_NE(g_setting_answers[i].second, 0) << g_setting_answers[i].first;
    ASSERT_EQ(g_loading_downloads.size(), loading_before_ + 1);
    EXPECT_NE(g_loading_downloads.back().second, 0);
    EXPECT_NE(g_version_result.load(), 0);
  }
  // Partial and temporary files of the four downloads, and their targets.
  std::vector<std::string> left_over() {
    std::vector<std::string> out;
    for (const std::string &folder : {home_, tmp_})
      for (auto &e : fs::recursive_directory_iterator(folder)) {
        std::string n = e.path().filename().string();
        if (n.ends_with(".tmp") || n.ends_with(".vzmpart") || n == APP_SETTING_FILE ||
            n == APP_SETTING_HOST_FILE || n == PAGE_LOADING_BG_FILE || n == UPDATE_ANSWER_FILE)
          out.push_back(e.path().string());
      }
    return out;
  }
  size_t partial_files() {
    size_t n = 0;
    for (const std::string &f : left_over()) n += f.ends_with(".vzmpart");
    return n;
  }

  testscript::ScriptProcess stand_in_;
  window *main_ = nullptr;
  size_t settings_before_ = 0, loading_before_ = 0;
  int version_before_ = 0;
};

TEST_F(DownloadBoundsTest, EndlessOversizedAndTricklingAnswersFailAndLeaveNothing) {
  // Without end at full speed, and 9 MiB announced: past every kind's size bound.
  for (const char *prefix : {"/fast/", "/huge/"}) {
    SCOPED_TRACE(prefix);
    ASSERT_NO_FATAL_FAILURE(start_all(prefix));
    ASSERT_TRUE(run_until([&] { return all_ended(); }));
    expect_all_failed();
    EXPECT_EQ(left_over(), std::vector<std::string>{});
  }

  // A trickle stays under the bounds; the deadline ends it, counted on the manager's clock.
  qv_set_time_ms_source(endless::shifted_ms);
  endless::g_ms_offset = 0;
  ASSERT_NO_FATAL_FAILURE(start_all("/slow/"));
  g_ads_statuses.clear();
  g_post_ends = 0;
  MovieDataQuery q{};
  q.second = -1;
  ASSERT_EQ(movie_data_get_video_ads(&q, on_ads), 0);
  std::string post_url = "http://127.0.0.1:" + std::to_string(stand_in_.port()) + "/slow/rate";
  ASSERT_EQ(service_post(post_url, on_post_end, nullptr), 0);
  auto memory_ended = [&] { return !g_ads_statuses.empty() && g_post_ends > 0; };
  ASSERT_TRUE(run_until([&] { return partial_files() == 4; }));
  EXPECT_TRUE(endless::pass_deadline(
      MOVIE_DATA_DEADLINE_S, [&] { app_->run_loop().run_pass(20); },
      [&] { return all_ended() || memory_ended(); }));
  ASSERT_TRUE(run_until([&] { return all_ended() && memory_ended(); }));
  expect_all_failed();
  EXPECT_EQ(left_over(), std::vector<std::string>{});
  EXPECT_EQ(g_ads_statuses, std::vector<int32_t>{MOVIE_DATA_DOWNLOAD_FAILED});
  EXPECT_NE(g_post_result.load(), 0);
}

// ---- Ratings ------------------------------------------------------------------------------------

TEST_F(AppServicesTest, RatingsQueueUploadAndRetry) {
  EXPECT_EQ(score_upload_record(nullptr, nullptr), 1624);
  score_upload_request early{7, 4, nullptr};
  EXPECT_EQ(score_upload_record(&early, nullptr), -1);  // before init
  ASSERT_EQ(score_create(), 0);
  EXPECT_EQ(score_create(), -1);
  ASSERT_EQ(score_init(), 0);

  score_record r{};
  EXPECT_EQ(score_get_record(4242, &r), -1);
  EXPECT_EQ(r.movie_id, 4242u);
  EXPECT_EQ(r.score, 0u);
  score_record mine{4242, 8};
  ASSERT_EQ(score_set_record(&mine), 0);
  mine.score = 6;
  ASSERT_EQ(score_set_record(&mine), 0);
  ASSERT_EQ(score_get_record(4242, &r), 0);
  EXPECT_EQ(r.score, 6u);

  // One film queued twice keeps the first score.
  score_record first{4242, 8}, again{4242, 2}, other{77, 5};
  ASSERT_EQ(score_add_unuploaded_record(&first), 0);
  ASSERT_EQ(score_add_unuploaded_record(&again), 0);
  ASSERT_EQ(score_add_unuploaded_record(&other), 0);
  score_record queued[4];
  int32_t count = 0;
  ASSERT_EQ(score_get_unuploaded_records(nullptr, 0, &count), 0);
  EXPECT_EQ(count, 2);
  ASSERT_EQ(score_get_unuploaded_records(queued, 4, &count), 0);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(queued[0].movie_id, 4242u);
  EXPECT_EQ(queued[0].score, 8u);

  // A direct upload: its query reaches the server, the callback hears 0.
  score_upload_request request{4242, 8, nullptr};
  ASSERT_EQ(score_upload_record(&request, on_score_callback), 0);
  ASSERT_TRUE(run_until([] { return !g_callback_statuses.empty(); }));
  EXPECT_EQ(g_callback_statuses[0], 0);
  auto sent = server_.requests_to("/movie_rating/rating.php");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  std::string peer = vzm_get_peerid();
  EXPECT_EQ(sent[0].query, "movieid=4242&peerid=" + peer + "&score=8");

  // A 500 keeps the queue; the next retry sends both and empties it.
  fault("/movie_rating/rating.php", ", \"status\": 500, \"count\": 2");
  g_uploads.clear();
  ASSERT_EQ(score_upload_all_records(), 0);
  ASSERT_TRUE(run_until([] { return g_uploads.size() == 2; }));
  for (auto &u : g_uploads) EXPECT_EQ(u.second, 1);
  ASSERT_EQ(score_get_unuploaded_records(nullptr, 0, &count), 0);
  EXPECT_EQ(count, 2);
  g_uploads.clear();
  ASSERT_EQ(score_upload_all_records(), 0);
  ASSERT_TRUE(run_until([] { return g_uploads.size() == 2; }));
  ASSERT_EQ(score_get_unuploaded_records(nullptr, 0, &count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(server_.requests_to("/movie_rating/rating.php").size(), 5u);

  // Unset rating server: nothing is sent and the queue stays.
  ASSERT_EQ(score_add_unuploaded_record(&other), 0);
  vzm_settings_set_str_item("server.rating", "");
  EXPECT_EQ(score_upload_record(&request, nullptr), SCORE_ERR_SERVER_OFF);
  score_upload_all_records();
  ASSERT_EQ(score_get_unuploaded_records(nullptr, 0, &count), 0);
  EXPECT_EQ(count, 1);
}

// ---- Ads ----------------------------------------------------------------------------------------

class AdReportTest : public AppServicesTest {
 protected:
  void SetUp() override {
    AppServicesTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(ad_create(), 0);
    ASSERT_EQ(ad_init(), 0);
    MovieDataQuery q{};
    q.second = -1;
    ASSERT_EQ(movie_data_get_home_page_ads(&q, movie_answer), 0);
    ASSERT_EQ(movie_data_get_video_ads(&q, movie_answer), 0);
    ASSERT_TRUE(run_until([] {
      return movie_data_stored_record(MOVIE_DATA_HOME_PAGE_ADS) != nullptr &&
             movie_data_stored_record(MOVIE_DATA_VIDEO_ADS) != nullptr;
    }));
    auto *ads = static_cast<HomePageAds *>(movie_data_stored_record(MOVIE_DATA_HOME_PAGE_ADS));
    home_ad_ = ad_info_home_ad_id(static_cast<AdInfo *>(LIST_VALUE(LIST_BEGIN(ads->ads))));
    auto *video = static_cast<VideoAds *>(movie_data_stored_record(MOVIE_DATA_VIDEO_ADS));
    video_ad_ = static_cast<VideoAdInfo *>(LIST_VALUE(LIST_BEGIN(video->ads)))->ad_id;
  }

  // Reports the entry and waits for its end; the status.
  int32_t report(const ad_report_entry &e) {
    size_t before = g_reports.size();
    if (ad_report_record(&e, nullptr) != 0) return -100;
    if (!run_until([&] { return g_reports.size() > before; })) return -101;
    return g_reports[before].second;
  }

  int32_t home_ad_ = 0, video_ad_ = 0;
};

TEST_F(AdReportTest, ClicksDisplaysAndVideoReports) {
  std::string suffix = "&ver=" MOVIE_DATA_CLIENT_VERSION "&peerid=" + std::string(vzm_get_peerid());
  ad_report_entry click{home_ad_, 2, 0, 0, 0, "", 0};
  ad_report_entry click_tracker{home_ad_, 2, 0, 1, 0, "", 0};
  ad_report_entry display{home_ad_, 2, 1, 0, 0, "", 0};
  ad_report_entry display_tracker{home_ad_, 2, 1, 1, 0, "", 0};
  ad_report_entry video{video_ad_, 3, 0, 0, 12, "", 0};
  for (auto *e : {&click, &click_tracker, &display, &display_tracker, &video})
    EXPECT_EQ(report(*e), 0);
  auto sent = server_.requests_to("/tj.test/");
  ASSERT_EQ(sent.size(), 5u);
  std::vector<std::string> full;
  for (auto &r : sent) {
    EXPECT_EQ(r.method, "POST");
    full.push_back(r.path + (r.query.empty() ? "" : "?" + r.query));
  }
  EXPECT_NE(full[0].find("&c=1" + suffix), std::string::npos) << full[0];
  EXPECT_NE(full[2].find("&c=0" + suffix), std::string::npos) << full[2];
  // Tracker reports go to the advertiser's address as it is, click and display apart.
  EXPECT_EQ(full[1].find("&c="), std::string::npos) << full[1];
  EXPECT_NE(full[1], full[3]);
  EXPECT_NE(full[4].find("&c=1&play_len=12" + suffix), std::string::npos) << full[4];
  // Nothing of a delivered report waits.
  int32_t count = -1;
  ASSERT_EQ(ad_get_report_records(nullptr, 0, &count), 0);
  EXPECT_EQ(count, 0);
  // No address can be built: -1 and nothing sent.
  ad_report_entry unknown{123456, 2, 0, 0, 0, "", 0};
  EXPECT_EQ(ad_report_record(&unknown, nullptr), -1);
  ad_report_entry loading{0, 1, 0, 0, 0, "", 0};
  EXPECT_EQ(ad_report_record(&loading, nullptr), -1);
  EXPECT_EQ(ad_report_record(nullptr, nullptr), 1624);
}

TEST_F(AdReportTest, ReportMadeWhileDownIsQueuedAndResentUnchanged) {
  int port = server_.port();
  std::string url_down;
  {
    char url[2048];
    ad_report_entry e{video_ad_, 3, 0, 0, 30, "", 0};
    ASSERT_EQ(ad_report_url(&e, url, sizeof url), 0);
    url_down = url;
    server_.stop();
    EXPECT_NE(report(e), 0);
    // A failed tracker report is dropped.
    ad_report_entry tracker{home_ad_, 2, 0, 1, 0, "", 0};
    EXPECT_NE(report(tracker), 0);
  }
  ad_report_entry queued[4];
  int32_t count = 0;
  ASSERT_EQ(ad_get_report_records(queued, 4, &count), 0);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(queued[0].ad_id, video_ad_);
  EXPECT_EQ(std::string(queued[0].url), url_down);
  EXPECT_EQ(queued[0].play_len, 30);

  ASSERT_TRUE(server_.start(dir_.path(), "", port));
  size_t before = g_reports.size();
  ASSERT_EQ(ad_report_all_records(), 0);
  ASSERT_TRUE(run_until([&] { return g_reports.size() > before; }));
  EXPECT_EQ(g_reports.back().second, 0);
  auto sent = server_.requests_to("/tj.test/");
  ASSERT_FALSE(sent.empty());
  const auto &last = sent.back();
  EXPECT_EQ(url_down, "http://127.0.0.1:" + std::to_string(port) + last.path +
                          (last.query.empty() ? "" : "?" + last.query));
  EXPECT_EQ(last.method, "POST");
  ASSERT_EQ(ad_get_report_records(nullptr, 0, &count), 0);
  EXPECT_EQ(count, 0);
}

TEST_F(AdReportTest, RecordsMergeAndDeleteCacheRemovesTaskFolderAndRecord) {
  // A real download task held by the ad, paused so it stays.
  std::string url = server_.base() + "ad.test/v/1.mp4";
  vzm_create_task_param p{};
  p._task_type = 0;
  p._url = url.c_str();
  p._url_len = uint32_t(url.size());
  p._create_paused = 1;
  uint32_t task = 0;
  ASSERT_EQ(vzm_create_task(&p, &task), 0);
  vzm_task_info info{};
  ASSERT_EQ(vzm_get_task_info(task, &info), 0);

  // The catalogue service recorded the ads it delivered.
  int32_t delivered = 0;
  ASSERT_EQ(ad_get_records(nullptr, 0, &delivered), 0);
  EXPECT_GT(delivered, 0);
  ad_record held{7901, 1, int32_t(task), {0, 0}};
  ASSERT_EQ(ad_add_record(&held), 0);
  ad_record both{7902, 3, 0, {0, 0}}, again{7902, 1, 0, {0, 0}}, more{7902, 4, 0, {0, 0}};
  ASSERT_EQ(ad_add_record(&both), 0);
  ASSERT_EQ(ad_add_record(&again), 0);
  ad_record got{};
  ASSERT_EQ(ad_get_record(7902, &got), 0);
  EXPECT_EQ(got.flags, 3);  // already had bit 0: unchanged
  ASSERT_EQ(ad_add_record(&more), 0);
  ASSERT_EQ(ad_get_record(7902, &got), 0);
  EXPECT_EQ(got.flags, 7);
  int32_t count = 0;
  ASSERT_EQ(ad_get_records(nullptr, 0, &count), 0);
  EXPECT_EQ(count, delivered + 2);

  fs::create_directories(tmp_ + "ads/7901/");
  std::ofstream(tmp_ + "ads/7901/clip.mp4") << "x";
  fs::create_directories(tmp_ + "ads/7903/");
  ad_record no_task{7903, 4, int32_t(task), {0, 0}};  // no bit 0 or 1: the task is not touched
  ASSERT_EQ(ad_add_record(&no_task), 0);
  EXPECT_EQ(ad_delete_cache(7903), 0);
  EXPECT_EQ(ad_get_record(7903, &got), -1);
  EXPECT_FALSE(fs::exists(tmp_ + "ads/7903"));
  EXPECT_EQ(vzm_get_task_info(task, &info), 0);

  EXPECT_EQ(ad_delete_cache(7901), 0);
  EXPECT_EQ(ad_get_record(7901, &got), -1);
  EXPECT_FALSE(fs::exists(tmp_ + "ads/7901"));
  EXPECT_NE(vzm_get_task_info(task, &info), 0);
  EXPECT_EQ(ad_delete_cache(4040), 0);  // no record: nothing to do
  ASSERT_EQ(ad_get_records(nullptr, 0, &count), 0);
  EXPECT_EQ(count, delivered + 1);
}

// ---- Version check and upgrade prompt -----------------------------------------------------------

bool write_png(const std::string &path, const platform::Image &image) {
  png_image img;
  memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = png_uint_32(image.width);
  img.height = png_uint_32(image.height);
  img.format = PNG_FORMAT_BGRA;
  std::vector<uint32_t> opaque(image.pixels);
  for (uint32_t &p : opaque) p |= 0xFF000000u;
  return png_image_write_to_file(&img, path.c_str(), 0, opaque.data(), 0, nullptr) != 0;
}

std::string version_answer(const char *version, int kind) {
  return std::string(
             "<?xml version=\"1.0\" encoding=\"utf-8\"?><version_control>"
             "<latest_version>4.0.0.1</latest_version><this_version>") +
         version + "</this_version><value>" + std::to_string(kind) +
         "</value><latest_url>http://127.0.0.1/lumbra-hd/latest</latest_url>"
         "<message>发现新版本 A new version is out</message></version_control>";
}

const uint32_t kButtonNormal = 0xFF2E9E3Eu, kButtonDown = 0xFF186024u;
const uint32_t kLogo = 0xFF288CD2u, kPageLogo = 0xFFF0C020u;

class VersionCheckTest : public AppServicesTest {
 protected:
  void SetUp() override {
    AppServicesTest::SetUp();
    if (HasFatalFailure()) return;
    env_home_ = dir_.path() + "/root";
    setenv("LUMBRA_HOME", env_home_.c_str(), 1);
    setenv("LUMBRA_RESOURCES", VANTOR_RESOURCES, 1);
    ASSERT_EQ(init_resource_path(), 0);
    // The program's start-up makes the resource manager and loads the common resources.
    ASSERT_EQ(eui_mtree_alloctor_init(), 0);
    ASSERT_EQ(resourcemanager_init(1 << 24), 0);
    load_resource_from_xmlfile((std::string(get_resource_path()) + "common_res.xml").c_str());
    const char *path = getenv("PATH");
    old_path_ = path != nullptr ? path : "";
    std::string script = dir_.file("xdg-open");
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + dir_.file("opened") + "'\n";
    chmod(script.c_str(), 0755);
    setenv("PATH", (dir_.path() + ":" + old_path_).c_str(), 1);
    rect r{0, 0, 1024, 748};
    main_ = create_window(2, &r, 1, 0);
    ASSERT_NE(main_, nullptr);
    update_version_new_run();
    update_version_set_download_listener(on_version_download);
  }
  void TearDown() override {
    update_version_new_run();
    update_version_set_download_listener(nullptr);
    setenv("PATH", old_path_.c_str(), 1);
    resourcemanager_uninit();
    eui_mtree_alloctor_uninit();
    uninit_resource_path();
    unsetenv("LUMBRA_HOME");
    unsetenv("LUMBRA_RESOURCES");
    AppServicesTest::TearDown();
  }

  // One activation, then the end of the download it started.
  void activate() {
    int before = g_version_downloads;
    ASSERT_EQ(update_version_infomation(main_), 0);
    ASSERT_TRUE(run_until([&] { return g_version_downloads > before; }));
  }
  std::string answer() { return tmp_ + UPDATE_ANSWER_FILE; }
  void cache_answer(const char *version, int kind) {
    std::ofstream(answer()) << version_answer(version, kind);
  }
  void save(const platform::Image &shot, const char *name) {
    fs::create_directories(VANTOR_SCREENS);
    write_png(std::string(VANTOR_SCREENS) + "/" + name, shot);
  }
  // Screen point (x, y) of a window point.
  static uint32_t at(const platform::Image &shot, int x, int y) {
    return shot.at(x, y + WIDGET_STATUS_BAR_HEIGHT) | 0xFF000000u;
  }
  void click(int x, int y) {
    down(float(x), float(y + WIDGET_STATUS_BAR_HEIGHT));
    up(float(x), float(y + WIDGET_STATUS_BAR_HEIGHT));
  }
  std::string opened() { return read_all(dir_.file("opened")); }
  // The answer's message as text across the middle: light glyph pixels on a line of the message
  // band, and not the second picture's flat bar.
  static bool shows_message(const platform::Image &shot) {
    int light = 0, bar = 0;
    for (int y = UPDATE_MESSAGE_TOP; y < UPDATE_MESSAGE_BOTTOM; ++y)
      for (int x = 300; x < 724; ++x) {
        uint32_t p = at(shot, x, y);
        if (((p >> 16) & 0xFF) > 200 && ((p >> 8) & 0xFF) > 200 && (p & 0xFF) > 200) ++light;
        if (p == kPageLogo) ++bar;
      }
    return light > 100 && bar == 0;
  }

  window *main_ = nullptr;
  std::string env_home_, old_path_;
};

TEST_F(VersionCheckTest, FirstRunDownloadsThenKindThreeCannotBeDismissed) {
  EXPECT_EQ(update_version_infomation(nullptr), 1);
  serve_body("/ipad_version", version_answer(MOVIE_DATA_CLIENT_VERSION, 3));
  activate();
  EXPECT_EQ(update_prompt_window(), nullptr);  // nothing cached on the first run
  ASSERT_TRUE(fs::exists(answer()));
  auto asked = server_.requests_to("/ipad_version");
  EXPECT_EQ(asked[0].query.rfind("ver=" MOVIE_DATA_CLIENT_VERSION "&peerid=", 0), 0u)
      << asked[0].query;
  EXPECT_NE(asked[0].query.find("&ios="), std::string::npos);

  // The next run shows the prompt with one button.
  update_version_new_run();
  activate();
  window *prompt = update_prompt_window();
  ASSERT_NE(prompt, nullptr);
  EXPECT_EQ(get_widget_id(&prompt->base), UPDATE_WINDOW_ID);
  EXPECT_NE(get_resource2("update_wnd", "update_wnd_bg"), nullptr);
  EXPECT_NE(get_resource2("fonts", "16_white_center"), nullptr);
  platform::Image shot = snapshot();
  save(shot, "upgrade_prompt_kind3.png");
  EXPECT_EQ(at(shot, 20, 150), kLogo);
  EXPECT_TRUE(shows_message(shot));
  EXPECT_EQ(at(shot, 430, 430), kButtonNormal);  // the one button at x 419 to 604
  EXPECT_NE(at(shot, 340, 430), kButtonNormal);  // no two-button layout
  EXPECT_NE(at(shot, 690, 430), kButtonNormal);
  EXPECT_NE(at(shot, 20, 40), kLogo);  // background above the logo band

  // While pressed the button shows its other face; the press opens the latest URL and the
  // prompt stays.
  down(430.0f, float(430 + WIDGET_STATUS_BAR_HEIGHT));
  EXPECT_EQ(at(snapshot(), 430, 430), kButtonDown);
  up(430.0f, float(430 + WIDGET_STATUS_BAR_HEIGHT));
  EXPECT_EQ(opened(), "http://127.0.0.1/lumbra-hd/latest\n");
  idle();
  EXPECT_EQ(update_prompt_window(), prompt);
  EXPECT_EQ(at(snapshot(), 20, 150), kLogo);
}

TEST_F(VersionCheckTest, KindOneHasTwoButtonsAndDeclineCloses) {
  cache_answer(MOVIE_DATA_CLIENT_VERSION, 1);
  activate();
  window *prompt = update_prompt_window();
  ASSERT_NE(prompt, nullptr);
  platform::Image shot = snapshot();
  save(shot, "upgrade_prompt_kind1.png");
  EXPECT_TRUE(shows_message(shot));
  EXPECT_EQ(at(shot, 340, 430), kButtonNormal);  // "去iTunes升级" at x 322 to 507
  EXPECT_EQ(at(shot, 690, 430), kButtonNormal);  // "使用旧版" at x 517 to 702
  EXPECT_NE(at(shot, 512, 430), kButtonNormal);  // the gap between them
  click(600, 415);
  ASSERT_TRUE(run_until([] { return update_prompt_window() == nullptr; }));
  platform::Image after = snapshot();
  save(after, "upgrade_prompt_declined.png");
  EXPECT_NE(at(after, 20, 150), kLogo);
  EXPECT_EQ(opened(), "");
  // Later activations of this run show nothing more.
  activate();
  EXPECT_EQ(update_prompt_window(), nullptr);
}

// On a double-density screen the resource folder is "retina/": the prompt's own pictures come
// from there at double size, the common resources (which it does not hold) from the
// single-density folder.
TEST_F(VersionCheckTest, DoubleDensityScreensLoadThePromptsDoubleSizePictures) {
  resourcemanager_uninit();
  uninit_resource_path();
  platform::set_main_screen(platform::ScreenInfo{1024, 768, 2});
  ASSERT_EQ(init_resource_path(), 0);
  platform::set_main_screen(platform::ScreenInfo());
  ASSERT_EQ(fs::path(get_resource_path()).parent_path(),
            (fs::path(VANTOR_RESOURCES) / "retina").lexically_normal());
  ASSERT_EQ(resourcemanager_init(1 << 26), 0);
  load_resource_from_xmlfile((std::string(get_resource_path()) + "common_res.xml").c_str());
  EXPECT_NE(get_resource2("fonts", "16_white_center"), nullptr);
  cache_answer(MOVIE_DATA_CLIENT_VERSION, 1);
  activate();
  ASSERT_NE(update_prompt_window(), nullptr);
  auto size = [](const char *a, const char *b, const char *c = nullptr) {
    resource *r = c != nullptr ? get_resource3(a, b, c) : get_resource2(a, b);
    int32_t type = 0;
    auto *pic = r != nullptr ? static_cast<canvas *>(get_resouece_data(r, &type)) : nullptr;
    return pic != nullptr && pic->bmp != nullptr ? std::pair{pic->bmp->width, pic->bmp->height}
                                                 : std::pair{0, 0};
  };
  EXPECT_EQ(size("update_wnd", "update_wnd_bg"), (std::pair{2048, 1536}));
  EXPECT_EQ(size("update_wnd", "update_lumbra_logo"), (std::pair{2048, 414}));
  EXPECT_EQ(size("update_wnd", "update_page_logo"), (std::pair{504, 50}));
  EXPECT_EQ(size("update_wnd", "button", "normal"), (std::pair{370, 124}));
  EXPECT_EQ(size("update_wnd", "button", "down"), (std::pair{370, 124}));
  // A picture that only the single-density folder has (the common group's) keeps its size.
  EXPECT_EQ(size("common", "cutline"), (std::pair{8, 1}));
}

TEST_F(VersionCheckTest, NoPromptForAnotherVersionKindOrWithoutNetwork) {
  struct Case {
    const char *version;
    int kind;
    int network;
  } cases[] = {{"3.9.0.100", 1, 1},
               {MOVIE_DATA_CLIENT_VERSION, 0, 1},
               {MOVIE_DATA_CLIENT_VERSION, 4, 1},
               {MOVIE_DATA_CLIENT_VERSION, 2, 0}};
  // The stand-in answers for another version, so the cached answer stays what each case needs.
  serve_body("/ipad_version", version_answer("1.0", 1));
  for (const Case &c : cases) {
    update_version_new_run();
    cache_answer(c.version, c.kind);
    g_network = c.network;
    int before = g_version_downloads;
    ASSERT_EQ(update_version_infomation(main_), 0);
    EXPECT_EQ(update_prompt_window(), nullptr) << c.version << " " << c.kind;
    ASSERT_TRUE(run_until([&] { return g_version_downloads > before; }));
  }
  // A failed download leaves the previous answer in place.
  std::string before = read_all(answer());
  fault("/ipad_version", ", \"status\": 404");
  activate();
  EXPECT_EQ(read_all(answer()), before);
}

TEST_F(VersionCheckTest, SeveralActivationsShowThePromptOnce) {
  cache_answer(MOVIE_DATA_CLIENT_VERSION, 2);
  serve_body("/ipad_version", version_answer(MOVIE_DATA_CLIENT_VERSION, 2));
  activate();
  window *prompt = update_prompt_window();
  ASSERT_NE(prompt, nullptr);
  activate();
  activate();
  EXPECT_EQ(update_prompt_window(), prompt);
  // Declining the one prompt leaves none behind: no second one was stacked under it.
  click(600, 415);
  ASSERT_TRUE(run_until([] { return update_prompt_window() == nullptr; }));
  platform::Image after = snapshot();
  EXPECT_NE(at(after, 20, 150), kLogo);
  EXPECT_NE(at(after, 690, 430), kButtonNormal);
}

// The update address of the settings is what the upgrade button opens (the answer's latest URL
// only while the setting is empty, as the kind 3 test shows).
TEST_F(VersionCheckTest, UpgradeOpensTheSettingsUpdateAddress) {
  cache_answer(MOVIE_DATA_CLIENT_VERSION, 1);
  vzm_settings_set_str_item(UPDATE_URL_SETTING, "http://127.0.0.1/lumbra-hd/download.html");
  activate();
  ASSERT_NE(update_prompt_window(), nullptr);
  click(400, 415);
  idle();
  EXPECT_EQ(opened(), "http://127.0.0.1/lumbra-hd/download.html\n");
  vzm_settings_set_str_item(UPDATE_URL_SETTING, "");
}

}  // namespace
