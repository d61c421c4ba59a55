// The offline space in the running client: the member logs in at the member-service stand-in,
// the cloud stand-in's task list shows with its screenshots, a finished file streams from nginx
// with the member's cookie, BT tasks open their file list, and the request errors, the remembered
// login and the windows' small behaviours.
#include "cloud_play.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app.h"
#include "app_harness.h"
#include "app_main_wnd.h"
#include "catalogue_server.h"
#include "client_process.h"
#include "cloud_account.h"
#include "event/event.h"
#include "event/event_process.h"
#include "farlo_server.h"
#include "iLumbraHDAppDelegate.h"
#include "interface/linux/resource_path.h"
#include "media_clips.h"
#include "member_service.h"
#include "msg_wnd.h"
#include "nginx_server.h"
#include "platform/reachability.h"
#include "player.h"
#include "shell/app_module_scheduler.h"
#include "temp_dir.h"
#include "user.h"
#include "vzm/farlo/farlo_impl.h"
#include "vzm/member/member_utility.h"
#include "vzm/vz_task_manager.h"
#include "widget/container.h"
#include "widget/edit.h"
#include "widget/listviewex.h"
#include "window/window.h"

namespace {
namespace cloud_play_test {

namespace fs = std::filesystem;
using Harness = qvtest::AppHarness<iLumbraHDAppDelegate>;
using qvtest::FarloServer;
using qvtest::MemberService;

const char kPassword[] = "Cloud-pw-77";
// Above 2^31: the cookie must carry the whole unsigned id.
const uint64_t kUserId = 2147483653ull;

std::string g_service;
void set_servers(void) {
  vzm_settings_set_str_item("server.service", g_service.c_str());
}
void fresh_process(void) {
  clienttest::reset_process();
  player_reset_run_state();
  cloud_user_set_space_info(0, 0, 0);
}

int32_t g_level = 3;
int32_t cloud_level(int32_t *level) {
  *level = g_level;
  return 0;
}
int32_t player_level(void) {
  return g_level;
}

// The browse module's stand-in: the offline space returns to it.
const APP_MODULE_OPS &kRecordingMain = clienttest::recording_main();

std::string digest_of(const std::string &text) {
  char out[MEMBER_DIGEST_LEN + 1] = "";
  encode_password_by_md5(text.c_str(), uint32_t(text.size()), out);
  return out;
}
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
std::string hex_id(int seed) {
  char out[41];
  for (int i = 0; i < 20; ++i) snprintf(out + 2 * i, 3, "%02X", (seed * 37 + i * 11) & 0xFF);
  return out;
}
std::string task(uint64_t id, int restype, int status, const std::string &name, int seed) {
  return "id=\"" + std::to_string(id) + "\" restype=\"" + std::to_string(restype) +
         "\" filesize=\"734003200\" filetype=\"8\" cid=\"" + hex_id(seed + 100) + "\" gcid=\"" +
         hex_id(seed) + "\" taskname=\"" + name + "\" download_status=\"" + std::to_string(status) +
         "\" progress=\"100\" vod=\"1\" status=\"0\" flag_killed_in_a_second=\"0\" "
         "left_live_time=\"3600\"";
}
std::string bt_file(int id, int status, const std::string &name, int seed) {
  return "id=\"" + std::to_string(id) + "\" filesize=\"1048576\" filetype=\"8\" taskname=\"" +
         name + "\" download_status=\"" + std::to_string(status) +
         "\" progress=\"100\" vod=\"1\" gcid=\"" + hex_id(seed) + "\" cid=\"" + hex_id(seed + 100) +
         "\"";
}

// The share of pixels in the region that satisfy the test.
template <typename Test>
double share(const platform::Image &shot, const rect &r, Test test) {
  int n = 0, hit = 0;
  for (int y = r.top; y < r.bottom; y += 2)
    for (int x = r.left; x < r.right; x += 2, ++n) hit += test(shot.at(x, y)) ? 1 : 0;
  return n != 0 ? double(hit) / n : 0.0;
}
bool greenish(uint32_t p) {
  return ((p >> 8) & 0xFF) > 100 && ((p >> 16) & 0xFF) < 80 && (p & 0xFF) < 80;
}

class CloudPlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qvtest::ffmpeg_tools_available()) GTEST_SKIP() << "ffmpeg is not installed";
    setenv("ALSOFT_DRIVERS", "null", 1);
    g_level = 3;
    network_ = platform::NetworkStatus::kWifi;
    ASSERT_TRUE(members_.start());
    MemberService::Member m;
    m.account = "alice";
    m.double_digest = digest_of(digest_of(kPassword));
    m.user_id = kUserId;
    m.member_number = 42;
    m.name_flag = 1;
    m.session_id = "SESSION-9";
    m.login_block = "BLOCK";
    m.nick_name = "Ally";
    m.vip_flag = 1;
    m.vip_rank = 3;
    m.expiry_date = "20271231";
    members_.add_member(m);
    MemberService::Member plain = m;
    plain.account = "bobbybobbybobbybob";  // 18 bytes
    plain.user_id = 77;
    plain.vip_flag = 0;
    plain.vip_rank = 0;
    members_.add_member(plain);
    ASSERT_TRUE(cloud_.start());
    cloud_.set_tasks({task(9000000001ull, 1, 2, "Film%20One.mp4", 1),
                      task(9000000002ull, 5, 2, "Series%20BT", 2),
                      task(9000000003ull, 1, 9,
                           "A%20broken%20film%20whose%20name%20is%20far%20too%20long.mkv", 3)},
                     5000000000ull, 1234567ull);
    cloud_.set_bt_files(9000000002ull,
                        {bt_file(1, 2, "Episode%201.mp4", 11), bt_file(2, 1, "Episode%202.mp4", 12),
                         bt_file(3, 9, "Episode%203.mp4", 13)});
    // The finished file's screenshot: a green JPEG made by ffmpeg.
    std::string jpeg = dir_.path() + "/shot.jpg";
    ASSERT_TRUE(qvtest::make_clip(
        jpeg, {"-f", "lavfi", "-i", "color=c=0x00C000:size=144x104", "-frames:v", "1"}));
    cloud_.set_picture(hex_id(1), read_file(jpeg));
    // The clip nginx serves as the finished file's play address.
    std::string clip = dir_.path() + "/www/clip.mp4";
    fs::create_directories(dir_.path() + "/www");
    ASSERT_TRUE(qvtest::make_clip(
        clip, {"-f", "lavfi", "-i", "color=c=blue:size=160x120:rate=25:duration=3", "-c:v",
               "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "25"}));
    ASSERT_TRUE(nginx_.start(dir_.path() + "/www")) << nginx_.error_log();
    play_elements("<play_url video_time=\"3\" normal_url=\"" + nginx_.url("/clip.mp4") +
                  "\" normal_bit_rate=\"500\" high_url=\"" + nginx_.url("/clip.mp4?hq=1") +
                  "\" high_bit_rate=\"900\"/>");
    ASSERT_TRUE(catalogue_.start(dir_.path()));
    g_service = catalogue_.base();
    app_set_manager_started_hook(set_servers);
    cloud_set_capability_query(cloud_level);
    player_set_capability_query(player_level);
    platform::reachability_set_status_source(
        [this](platform::Reachability::Kind) { return network_; });
    h_ = std::make_unique<Harness>(dir_.path() + "/root", VANTOR_RESOURCES);
    h_->set_before_start(fresh_process);
  }
  void TearDown() override {
    if (h_ != nullptr && scheduler() != nullptr) {
      if (current_module() == APP_MODULE_PLAYER)
        app_module_scheduler_close(scheduler(), APP_MODULE_PLAYER, 0, 0);
      h_->wait_until([] { return player_closing_players() == 0; });
    }
    h_.reset();
    app_set_manager_started_hook(nullptr);
    cloud_set_capability_query(nullptr);
    player_set_capability_query(nullptr);
    platform::reachability_set_status_source(nullptr);
    app_module_scheduler_register_module(APP_MODULE_MAIN, nullptr);
    catalogue_.stop();
    nginx_.stop();
    cloud_.stop();
    members_.stop();
  }

  void play_elements(const std::string &elements) { cloud_.set_play_answer(hex_id(1), elements); }

  std::string home() const { return dir_.path() + "/root/Documents/.config/"; }
  void write_settings(const std::string &extra = "") {
    fs::create_directories(home() + "QZDownload");
    std::ofstream cfg(home() + "vzm.cfg");
    cfg << "system.download_path=" << home() << "QZDownload/\n";
    for (const char *role :
         {"main_server", "portal_server", "vip_main_server", "vip_portal_server"})
      cfg << "member." << role << "_host=127.0.0.1\nmember." << role << "_port=" << members_.port()
          << "\n";
    cfg << FARLO_HOST_KEY << "=127.0.0.1\n" << FARLO_PORT_KEY << "=" << cloud_.port() << "\n";
    cfg << extra;
  }
  void start() {
    ASSERT_TRUE(h_->start());
    app_module_scheduler_register_module(APP_MODULE_MAIN, &kRecordingMain);
  }
  app_module_scheduler *scheduler() {
    app_module_scheduler *s = nullptr;
    app_module_get_module_scheduler(&s);
    return s;
  }
  int32_t current_module() {
    int32_t m = 0;
    app_module_scheduler_get_current_module(scheduler(), &m);
    return m;
  }
  // The main window's cloud button.
  void open_cloud() {
    ASSERT_EQ(app_main_cloud_btn_click(), 0);
    h_->idle();
    ASSERT_EQ(current_module(), APP_MODULE_CLOUD);
  }
  cloud_module *module() { return cloud_current_module(); }
  user *the_user() {
    user *u = nullptr;
    app_module_get_user(&u);
    return u;
  }

  void tap(widget *w) {
    ASSERT_NE(w, nullptr);
    rect r{};
    get_widget_screen_rect(w, &r);
    // Taps a second apart on the virtual clock: two quick taps in one place make a double tap.
    h_->run_for(1000);
    h_->tap(float(r.left + r.right) / 2, float(r.top + r.bottom) / 2);
  }
  void type_into(widget *edit, const std::string &text) {
    tap(edit);
    h_->run_for(600);
    h_->type_text(text);
  }
  widget *login_widget(int32_t id) {
    window *w = cloud_login_window(module());
    return w == nullptr ? nullptr : Harness::find(&w->base, {CLOUD_ID_PANEL, id});
  }
  widget *header_widget(window *w, int32_t id) {
    return w == nullptr ? nullptr : Harness::find(&w->base, {CLOUD_ID_HEADER, id});
  }
  int32_t rows(int32_t bt) {
    widget *list = cloud_list_view(module(), bt);
    return list != nullptr ? listviewex_get_row_num(list) : -1;
  }
  widget *row(int32_t bt, int32_t index) {
    widget *list = cloud_list_view(module(), bt);
    return list != nullptr ? listviewex_get_cell(list, index, 0) : nullptr;
  }
  cloud_task_item *item(int32_t bt, int32_t index) {
    widget *r = row(bt, index);
    return r != nullptr ? static_cast<cloud_task_item *>(get_widget_data(r)) : nullptr;
  }
  size_t posts(const std::string &command) {
    size_t n = 0;
    for (auto &r : cloud_.requests()) n += r.command == command;
    return n;
  }
  bool wait_box() {
    return h_->wait_until([] { return gp_msg_wnd != nullptr; });
  }
  std::string box_text() { return gp_msg_wnd != nullptr ? app_common_msg_wnd_text() : ""; }
  // The box's button, as the user presses it.
  void close_box() {
    ASSERT_NE(gp_msg_wnd, nullptr);
    tap(Harness::find(&gp_msg_wnd->base, {MSG_WND_BUTTON_ID}));
    h_->idle();
    EXPECT_EQ(gp_msg_wnd, nullptr);
  }

  // A typed login from the login window; waits for the task list's rows.
  void typed_login(const char *account = "alice", const char *password = kPassword) {
    ASSERT_NE(cloud_login_window(module()), nullptr);
    widget *acc = login_widget(CLOUD_ID_ACCOUNT_EDIT);
    ASSERT_NE(acc, nullptr);
    edit_set_content(acc, "");
    type_into(acc, account);
    type_into(login_widget(CLOUD_ID_PASSWORD_EDIT), password);
    h_->press_key(platform::Key::kReturn);
    ASSERT_TRUE(h_->wait_until([&] { return cloud_list_window(module()) != nullptr; }))
        << user_login_get_errcode(the_user());
  }
  bool wait_rows(int32_t bt, int32_t n) {
    return h_->wait_until([&] { return rows(bt) == n && !cloud_buffing_wnd_is_show(module()); });
  }

  qvtest::TempDir dir_;
  MemberService members_;
  FarloServer cloud_;
  qvtest::NginxServer nginx_;
  cattest::CatalogueServer catalogue_;
  platform::NetworkStatus network_ = platform::NetworkStatus::kWifi;
  std::unique_ptr<Harness> h_;
};

TEST_F(CloudPlayTest, TypedLoginListsTheTasksAndTheFinishedFileStreamsWithTheMembersCookie) {
  write_settings();
  start();
  open_cloud();
  // Nobody remembered: the login window, in its normal look.
  ASSERT_NE(cloud_login_window(module()), nullptr);
  EXPECT_EQ(module()->page_state, CLOUD_PAGE_LOGIN);
  Harness::save_png(h_->snapshot(), VANTOR_SCREENS, "cloud_login.png");
  typed_login();
  ASSERT_TRUE(wait_rows(0, 3));
  EXPECT_EQ(module()->page_state, CLOUD_PAGE_LIST);
  // The space figures of the answer, also for the account window.
  EXPECT_EQ(module()->space_ready, 1);
  EXPECT_EQ(cloud_user_get_total_space(), 5000000000ull);
  EXPECT_EQ(cloud_user_get_available_space(), 1234567ull);
  EXPECT_STREQ(item(0, 0)->name, "Film One.mp4");
  EXPECT_EQ(item(0, 0)->state, 3);
  EXPECT_EQ(item(0, 1)->type, 5);
  EXPECT_EQ(item(0, 2)->state, 4);
  // The cloud client was handed the member: the whole id in the request.
  std::vector<FarloServer::Request> sent = cloud_.requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(FarloServer::attribute(sent[0].xml, "user", "id"), std::to_string(kUserId));
  // "自动登陆" was on: the digest went to the secrets file, never to "vzm.cfg".
  std::string digest = digest_of(kPassword);
  EXPECT_NE(read_file(cloud_secrets_path()).find(digest), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(cloud_secrets_path(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  char value[64] = "";
  vzm_settings_get_str_item("cloud_20111219_md5", value);
  EXPECT_STREQ(value, "");
  // The finished file's screenshot arrives in its row.
  ASSERT_TRUE(h_->wait_until([&] { return item(0, 0) != nullptr && item(0, 0)->shot_loaded; }));
  EXPECT_TRUE(fs::exists(std::string(get_temporary_path()) + "CLOUD_Poster/" + hex_id(1) + ".jpg"));
  platform::Image shot = h_->snapshot();
  Harness::save_png(shot, VANTOR_SCREENS, "cloud_list.png");
  rect poster{};
  get_widget_screen_rect(row(0, 0), &poster);
  rect pic{poster.left + 10, poster.top + 10, poster.left + 134, poster.top + 94};
  EXPECT_GT(share(shot, pic, greenish), 0.8);
  rect other{};
  get_widget_screen_rect(row(0, 2), &other);
  EXPECT_LT(share(shot, rect{other.left + 10, other.top + 10, other.left + 134, other.top + 94},
                  greenish),
            0.1);

  // A name too long for its line: a tap on it shows it whole in a tooltip; a touch closes it.
  EXPECT_EQ(Harness::find(row(0, 0), {42}), nullptr);
  widget *long_name = Harness::find(row(0, 2), {42});
  ASSERT_NE(long_name, nullptr);
  tap(long_name);
  window *tip = cloud_tooltip_window();
  ASSERT_NE(tip, nullptr);
  EXPECT_EQ(item(0, 2)->tip_horizontal, 1);
  EXPECT_EQ(tip->base.visible, 1);
  Harness::save_png(h_->snapshot(), VANTOR_SCREENS, "cloud_tooltip.png");
  tap(&tip->base);
  EXPECT_EQ(cloud_tooltip_window(), nullptr);

  // Choosing the finished file: its addresses from the cloud, the stream from nginx.
  tap(row(0, 0));
  ASSERT_TRUE(h_->wait_until([&] { return current_module() == APP_MODULE_PLAYER; }));
  EXPECT_EQ(posts("getplayurl_req"), 1u);
  player_screen *screen = player_current_screen();
  ASSERT_NE(screen, nullptr);
  EXPECT_EQ(screen->type, 8);
  const std::string cookie = "Cookie: userid=" + std::to_string(kUserId) + "\r\n";
  EXPECT_STREQ(screen->extra, cookie.c_str());
  EXPECT_STREQ(screen->url, (nginx_.url("/clip.mp4?hq=1")).c_str());
  ASSERT_TRUE(h_->wait_until([&] {
    return nginx_.cookies_log().find("userid=" + std::to_string(kUserId)) != std::string::npos;
  })) << nginx_.cookies_log();
  // Leaving the player comes back to the task list with its rows.
  app_module_scheduler_close(scheduler(), APP_MODULE_PLAYER, 0, 0);
  h_->idle();
  ASSERT_EQ(current_module(), APP_MODULE_CLOUD);
  EXPECT_EQ(rows(0), 3);
  EXPECT_EQ(module()->page_state, CLOUD_PAGE_LIST);
}

TEST_F(CloudPlayTest, DisplayLevelDecidesWhetherAHighQualityOnlyFilePlays) {
  play_elements("<play_url video_time=\"3\" normal_url=\"\" normal_bit_rate=\"0\" high_url=\"" +
                nginx_.url("/clip.mp4") + "\" high_bit_rate=\"900\"/>");
  g_level = 2;
  write_settings();
  start();
  open_cloud();
  typed_login();
  ASSERT_TRUE(wait_rows(0, 3));
  tap(row(0, 0));
  ASSERT_TRUE(wait_box());
  EXPECT_EQ(box_text(), "转码未完成，请稍后重试!");
  EXPECT_EQ(current_module(), APP_MODULE_CLOUD);
  EXPECT_FALSE(cloud_buffing_wnd_is_show(module()));
  close_box();
  // A device of level 3 (the module reads its level when it starts).
  g_level = 3;
  module()->display_level = 3;
  tap(row(0, 0));
  ASSERT_TRUE(h_->wait_until([&] { return current_module() == APP_MODULE_PLAYER; }));
  EXPECT_STREQ(player_current_screen()->url, nginx_.url("/clip.mp4").c_str());
  EXPECT_EQ(player_current_screen()->current_level, 3);
}

TEST_F(CloudPlayTest, ABtTaskOpensItsFilesAndReturnRestoresTheList) {
  write_settings();
  start();
  open_cloud();
  typed_login();
  ASSERT_TRUE(wait_rows(0, 3));
  tap(row(0, 1));
  ASSERT_TRUE(h_->wait_until([&] { return cloud_bt_window(module()) != nullptr; }));
  ASSERT_TRUE(wait_rows(1, 3));
  EXPECT_EQ(module()->page_state, CLOUD_PAGE_BT);
  EXPECT_EQ(cloud_list_window(module()), nullptr);
  EXPECT_STREQ(module()->bt_task_name, "Series BT");
  EXPECT_STREQ(item(1, 0)->name, "Episode 1.mp4");
  std::string bt_xml;
  for (auto &r : cloud_.requests())
    if (r.command == "getbtlist_req") bt_xml = r.xml;
  EXPECT_EQ(FarloServer::attribute(bt_xml, "maintask", "id"), "9000000002");
  Harness::save_png(h_->snapshot(), VANTOR_SCREENS, "cloud_bt.png");
  // States other than finished give their message and ask for nothing.
  const size_t before = cloud_.requests().size();
  struct Case {
    int32_t index;
    const char *text;
  } cases[] = {{1, "BT任务进行中，请稍后重试!"}, {2, "BT任务转码失败，请到PC端重启任务!"}};
  for (const Case &c : cases) {
    tap(row(1, c.index));
    ASSERT_TRUE(wait_box()) << c.index;
    EXPECT_EQ(box_text(), c.text);
    close_box();
  }
  h_->run_for(500);
  EXPECT_EQ(cloud_.requests().size(), before);
  // Return: the task list again with its three rows, without a new request.
  tap(header_widget(cloud_bt_window(module()), CLOUD_ID_RETURN));
  ASSERT_NE(cloud_list_window(module()), nullptr);
  EXPECT_EQ(cloud_bt_window(module()), nullptr);
  EXPECT_EQ(rows(0), 3);
  EXPECT_EQ(module()->page_state, CLOUD_PAGE_LIST);
  EXPECT_EQ(posts("frtasklist_req"), 1u);
  // The task list's return closes the module back to where it was opened from.
  tap(header_widget(cloud_list_window(module()), CLOUD_ID_RETURN));
  EXPECT_EQ(current_module(), APP_MODULE_MAIN);
  EXPECT_EQ(module()->page_state, CLOUD_PAGE_NONE);
}

TEST_F(CloudPlayTest, RequestErrorsShowTheirMessagesAndLateAnswersChangeNothing) {
  write_settings();
  start();
  open_cloud();
  cloud_.set_answer("frtasklist_req", FarloServer::Answer{500, "no"});
  typed_login();
  ASSERT_TRUE(wait_box());
  EXPECT_EQ(box_text(), "拉取任务列表失败，请稍后重试！");
  EXPECT_FALSE(cloud_buffing_wnd_is_show(module()));
  EXPECT_EQ(module()->pending_list, 0u);
  close_box();
  cloud_.set_answer("frtasklist_req", std::nullopt);
  tap(header_widget(cloud_list_window(module()), CLOUD_ID_REFRESH));
  ASSERT_TRUE(wait_rows(0, 3));
  struct Case {
    int32_t index;
    const char *command;
    const char *text;
  } cases[] = {{0, "getplayurl_req", "拉取点播地址失败，请稍后重试！"},
               {1, "getbtlist_req", "拉取BT任务列表失败，请稍后重试！"}};
  for (const Case &c : cases) {
    cloud_.set_answer(c.command, FarloServer::Answer{500, "no"});
    tap(row(0, c.index));
    ASSERT_TRUE(wait_box()) << c.command;
    EXPECT_EQ(box_text(), c.text);
    EXPECT_FALSE(cloud_buffing_wnd_is_show(module()));
    close_box();
    cloud_.set_answer(c.command, std::nullopt);
  }
  // Leaving while the task list is asked for cancels it: no answer reaches the closed window.
  cloud_.set_delay_ms(1500);
  tap(header_widget(cloud_list_window(module()), CLOUD_ID_REFRESH));
  EXPECT_NE(module()->pending_list, 0u);
  ASSERT_EQ(app_module_scheduler_switch(scheduler(), APP_MODULE_MAIN, APP_MODULE_CLOUD, nullptr,
                                        nullptr, 0, APP_MODULE_MAIN),
            0);
  EXPECT_EQ(module()->pending_list, 0u);
  EXPECT_EQ(cloud_list_window(module()), nullptr);
  // Back again: the list as it was left (emptied by the refresh), refreshed by hand.
  open_cloud();
  EXPECT_EQ(rows(0), 0);
  cloud_.set_delay_ms(0);
  tap(header_widget(cloud_list_window(module()), CLOUD_ID_REFRESH));
  ASSERT_TRUE(wait_rows(0, 3));
  // A BT list still in flight when its window closed: the late answer is dropped.
  cloud_.set_delay_ms(1500);
  const uint32_t dropped = cloud_answers_dropped();
  tap(row(0, 1));
  EXPECT_NE(module()->pending_bt, 0u);
  cloudplay_destroy_all_page();
  ASSERT_TRUE(h_->wait_until([&] { return cloud_answers_dropped() > dropped; }));
  h_->idle();
  EXPECT_EQ(cloud_bt_window(module()), nullptr);
  EXPECT_EQ(gp_msg_wnd, nullptr);
}

TEST_F(CloudPlayTest, RememberedLoginPlaceholderDigestAndExplicitLogout) {
  write_settings();
  start();
  open_cloud();
  typed_login();
  ASSERT_TRUE(wait_rows(0, 3));
  // A new run: the remembered login runs at activation with no window.
  h_.reset();  // before the next one: each harness restores the environment it found
  h_ = std::make_unique<Harness>(dir_.path() + "/root", VANTOR_RESOURCES);
  h_->set_before_start(fresh_process);
  start();
  // The digest stayed out of the settings file the first run wrote at its end.
  std::string cfg = read_file(home() + "vzm.cfg");
  EXPECT_EQ(cfg.find(digest_of(kPassword)), std::string::npos);
  EXPECT_EQ(cfg.find(kPassword), std::string::npos);
  EXPECT_NE(cfg.find("cloud_20111219_pwdlen=11"), std::string::npos);
  EXPECT_NE(cfg.find("cloud_20111219_save=yes"), std::string::npos);
  open_cloud();
  EXPECT_EQ(cloud_login_window(module()), nullptr)
      << user_login_status_check(the_user()) << " remember " << module()->remember << " logout "
      << user_login_get_logout(the_user()) << " err " << user_login_get_errcode(the_user());
  ASSERT_TRUE(wait_rows(0, 3));
  // An explicit logout: the login window even though the account is remembered.
  user_ui_logout(the_user());
  h_->idle();
  ASSERT_NE(cloud_login_window(module()), nullptr);
  EXPECT_EQ(module()->remember, 0);
  app_module_scheduler_switch(scheduler(), APP_MODULE_MAIN, APP_MODULE_CLOUD, nullptr, nullptr, 0,
                              APP_MODULE_MAIN);
  open_cloud();
  ASSERT_NE(cloud_login_window(module()), nullptr);
  // The remember toggle on and the window made again: the password field holds the stored
  // length of "1" characters, and the untouched placeholder logs in with the stored digest.
  tap(login_widget(CLOUD_ID_REMEMBER));
  EXPECT_EQ(module()->remember, 1);
  ASSERT_EQ(ipad_cloud_switch_to_register_wnd(module()), 0);
  char text[64] = "";
  edit_get_content(login_widget(CLOUD_ID_PASSWORD_EDIT), text, 63);
  EXPECT_EQ(std::string(text), std::string(11, '1'));
  const size_t earlier = members_.requests().size();
  tap(login_widget(CLOUD_ID_LOGIN_BTN));
  ASSERT_TRUE(h_->wait_until([&] { return cloud_list_window(module()) != nullptr; }));
  std::vector<qvtest::MemberRequest> sent = members_.requests();
  bool digest_sent = false;
  for (size_t i = earlier; i < sent.size(); ++i)
    if (sent[i].command == 1)
      digest_sent = sent[i].double_digest == digest_of(digest_of(kPassword));
  EXPECT_TRUE(digest_sent);
}

TEST_F(CloudPlayTest, WithoutMembershipThePanelShowsAndRefreshIsDisabled) {
  write_settings();
  network_ = platform::NetworkStatus::kNotReachable;
  start();
  open_cloud();
  // A member without VIP: no request, the no-membership panel.
  typed_login("bobbybobbybobbybob", kPassword);
  h_->idle();
  EXPECT_EQ(posts("frtasklist_req"), 0u);
  widget *panel = cloud_panel(module(), 0);
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(get_widget_id(panel), CLOUD_ID_PANEL_NO_VIP);
  platform::Image shot = h_->snapshot();
  Harness::save_png(shot, VANTOR_SCREENS, "cloud_no_vip.png");
  window *list = cloud_list_window(module());
  // The refresh button drawn disabled, and it does nothing.
  rect r{};
  get_widget_screen_rect(header_widget(list, CLOUD_ID_REFRESH), &r);
  // The refresh picture's disabled face: the icon's strokes in grey, none of the enabled blue.
  auto near_grey = [](uint32_t p) {
    for (int s = 0; s < 24; s += 8)
      if (std::abs(int((p >> s) & 0xFF) - 0xC0) > 24) return false;
    return true;
  };
  auto blue = [](uint32_t p) { return (p & 0xFF) > 150 && (p & 0xFF) > ((p >> 16) & 0xFF) + 60; };
  rect icon{r.left + 4, r.top + 4, r.left + 32, r.top + 32};
  EXPECT_GT(share(shot, icon, near_grey), 0.1);
  EXPECT_EQ(share(shot, icon, blue), 0.0);
  tap(header_widget(list, CLOUD_ID_REFRESH));
  h_->run_for(300);
  EXPECT_EQ(posts("frtasklist_req"), 0u);
  // Offline: the no-network mark in the header.
  EXPECT_EQ(module()->no_network, 1);
  get_widget_screen_rect(Harness::find(&list->base, {CLOUD_ID_HEADER}), &r);
  rect mark = cloud_get_table()[30];
  // The no-network picture: the theme's offline icon in red on its pale plate.
  auto red = [](uint32_t p) {
    int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
    return r > 180 && g < 120 && b < 120;
  };
  auto pale = [](uint32_t p) {
    int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
    return r > 230 && g > 200 && g < 230 && b > 200 && b < 230;
  };
  rect at{r.left + mark.left, r.top + mark.top, r.left + mark.right, r.top + mark.bottom};
  EXPECT_GT(share(shot, at, red), 0.01);
  EXPECT_GT(share(shot, at, pale), 0.4);
  // The account, 18 bytes, shows its first 16 and "...".
  char label[64];
  cloud_account_label(module()->account, label, sizeof label);
  EXPECT_STREQ(label, "帐号: bobbybobbybobbyb... ");
  cloud_account_label("短名", label, sizeof label);
  EXPECT_STREQ(label, "帐号: 短名 ");
  // Cut back to a whole character: 5 three-byte characters and one more.
  cloud_account_label("一二三四五六", label, sizeof label);
  EXPECT_STREQ(label, "帐号: 一二三四五... ");
}

TEST_F(CloudPlayTest, AnEmptyListShowsTheNoTasksPanelWithTheSpaceFigures) {
  cloud_.set_tasks({}, 100, 40);
  write_settings();
  start();
  open_cloud();
  typed_login();
  ASSERT_TRUE(h_->wait_until([&] { return cloud_panel(module(), 0) != nullptr; }));
  EXPECT_EQ(get_widget_id(cloud_panel(module(), 0)), CLOUD_ID_PANEL_NO_LIST);
  EXPECT_EQ(cloud_list_view(module(), 0), nullptr);
  EXPECT_EQ(cloud_user_vip_info_ready(), 1);
  EXPECT_EQ(cloud_user_get_total_space(), 100u);
  EXPECT_EQ(cloud_user_get_available_space(), 40u);
  widget *no_list = cloud_panel(module(), 0);
  auto swipe = [&](int32_t id) { send_event(create_event(no_list, id, nullptr, nullptr)); };
  swipe(EUI_EVENT_SWIPE_RIGHT);
  EXPECT_EQ(cloud_panel_page(module()), 0);
  for (int i = 0; i < 3; ++i) swipe(EUI_EVENT_SWIPE_LEFT);
  EXPECT_EQ(cloud_panel_page(module()), 2);
  swipe(EUI_EVENT_SWIPE_RIGHT);
  EXPECT_EQ(cloud_panel_page(module()), 1);
  Harness::save_png(h_->snapshot(), VANTOR_SCREENS, "cloud_no_tasks.png");
  // The help window opens on its first tab and its tabs switch the page.
  tap(header_widget(cloud_list_window(module()), CLOUD_ID_HELP_BTN));
  window *help = cloud_help_window(module());
  ASSERT_NE(help, nullptr);
  tap(Harness::find(&help->base, {CLOUD_ID_HELP_TAB + 1}));
  Harness::save_png(h_->snapshot(), VANTOR_SCREENS, "cloud_help.png");
  tap(Harness::find(&help->base, {CLOUD_ID_RETURN}));
  EXPECT_EQ(cloud_help_window(module()), nullptr);
}

// Screenshots are asked for the rows from ten above the row on top of the screen to 34 below it:
// with 60 files and the list at its top, rows 0 to 34, each once.
TEST_F(CloudPlayTest, ScreenshotsAreAskedForTheRowsAroundTheTopRow) {
  std::vector<std::string> tasks;
  for (int i = 1; i <= 60; ++i)
    tasks.push_back(task(uint64_t(i), 1, 2, "f" + std::to_string(i), i));
  cloud_.set_tasks(tasks, 100, 50);
  write_settings();
  start();
  open_cloud();
  typed_login();
  ASSERT_TRUE(wait_rows(0, 60));
  ASSERT_TRUE(h_->wait_until([&] { return posts("screenshot_req") >= 35; }));
  h_->run_for(500);
  std::multiset<std::string> asked;
  for (auto &r : cloud_.requests())
    if (r.command == "screenshot_req") asked.insert(FarloServer::attribute(r.xml, "Gcid", "g"));
  std::multiset<std::string> expected;
  for (int i = 1; i <= 35; ++i) expected.insert(hex_id(i));
  EXPECT_EQ(asked, expected);
  // Scrolled down: the list tells that its scrolling stopped, and the rows from ten above the new
  // top row are asked for, again those without a picture. The count starts before the scroll:
  // the requests of that sweep reach the stand-in in real time.
  widget *list = cloud_list_view(module(), 0);
  const size_t before = posts("screenshot_req");
  eui_point offset{0, 600};
  listviewex_set_offset(list, &offset, 0);
  h_->idle();
  const int32_t top = listviewex_get_row_on_top_of_screen(list);
  ASSERT_GT(top, 10);
  const size_t want = size_t(std::min(59, top + 34) - (top - 10) + 1);
  ASSERT_TRUE(h_->wait_until([&] { return posts("screenshot_req") >= before + want; }));
  h_->run_for(500);
  EXPECT_EQ(posts("screenshot_req"), before + want) << top;
}

// Leaving (the module switched away, its windows destroyed) while the manager thread posts the
// answers of the requests in flight: each answer reaches a live window or is dropped.
TEST_F(CloudPlayTest, LeavingWhileAnswersArriveIsSafe) {
  write_settings();
  start();
  open_cloud();
  typed_login();
  ASSERT_TRUE(wait_rows(0, 3));
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    cloud_.set_delay_ms(uint32_t(round * 7 % 40));
    if (cloud_list_window(module()) == nullptr) open_cloud();
    // A list window made anew asks for the list itself, and until that answer comes it has no
    // rows and its refresh does nothing (the indicator shows): the tap waits for the answer, which
    // comes in real time, however little real time the tap's wait on the virtual clock takes.
    ASSERT_TRUE(h_->wait_until([&] { return !cloud_buffing_wnd_is_show(module()); }));
    const size_t before = posts("frtasklist_req") + posts("getbtlist_req");
    widget *target =
        round % 2 == 0 ? header_widget(cloud_list_window(module()), CLOUD_ID_REFRESH) : row(0, 1);
    if (target == nullptr) {
      // The last round left the list empty: ask again.
      target = header_widget(cloud_list_window(module()), CLOUD_ID_REFRESH);
    }
    tap(target);
    ASSERT_TRUE(
        h_->wait_until([&] { return posts("frtasklist_req") + posts("getbtlist_req") > before; }));
    if (round % 3 == 0) {
      cloudplay_destroy_all_page();
      module()->page_state = CLOUD_PAGE_NONE;
    }
    ASSERT_EQ(app_module_scheduler_switch(scheduler(), APP_MODULE_MAIN, APP_MODULE_CLOUD, nullptr,
                                          nullptr, 0, APP_MODULE_MAIN),
              0);
    h_->idle();
    if (gp_msg_wnd != nullptr) app_common_destory_g_wnd();
    open_cloud();
    if (cloud_bt_window(module()) != nullptr)
      tap(header_widget(cloud_bt_window(module()), CLOUD_ID_RETURN));
  }
  cloud_.set_delay_ms(0);
  if (cloud_list_window(module()) == nullptr) open_cloud();
  tap(header_widget(cloud_list_window(module()), CLOUD_ID_REFRESH));
  ASSERT_TRUE(wait_rows(0, 3));
}

TEST(CloudTooltipTest, BelowARowNearTheTopAboveALowOne) {
  struct Case {
    int32_t left, e, h;
    int32_t vertical, horizontal, top, bottom, x;
  } cases[] = {
      {100, 120, 40, 2, 1, 147, 224, 100},   // near the top: below
      {700, 500, 40, 1, 2, 428, 505, 533},   // low, right half: above, ending at the row's right
      {100, 200, 200, 2, 1, 227, 464, 100},  // middle with a tall name: below
      {100, 200, 100, 1, 1, 68, 205, 100},   // middle with a short name: above
  };
  for (const Case &c : cases) {
    int32_t v = 0, hz = 0;
    rect r = cloud_tooltip_rect(c.left, c.left + 144, c.e, c.h, &v, &hz);
    EXPECT_EQ(v, c.vertical) << c.e;
    EXPECT_EQ(hz, c.horizontal) << c.e;
    EXPECT_EQ(r.top, c.top) << c.e;
    EXPECT_EQ(r.bottom, c.bottom) << c.e;
    EXPECT_EQ(r.left, c.x) << c.e;
    EXPECT_EQ(r.right - r.left, 311);
  }
}

TEST(CloudFileSizeTest, UnitsAndTruncatedDecimal) {
  struct Case {
    uint64_t size;
    const char *text;
  } cases[] = {{0, "0B"},
               {1024, "1024B"},
               {1536, "1.5KB"},
               {1048576, "1024KB"},
               {1073741824, "1024MB"},
               {1073741825, "1GB"},
               {5000000000, "4.6GB"},
               {1099, "1KB"}};
  for (const Case &c : cases) {
    char out[32];
    cloud_get_filesize_string(c.size, out, sizeof out);
    EXPECT_STREQ(out, c.text) << c.size;
  }
}

}  // namespace cloud_play_test
}  // namespace
