// The member account in the running client: the automatic login with the remembered account, the
// login window typed into and answered by the member-service stand-in, the account window, and the
// information window whose feedback reaches the catalogue stand-in's "accordServer".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "client_process.h"
#include "app.h"
#include "app_harness.h"
#include "catalogue_server.h"
#include "cloud_account.h"
#include "iLumbraHDAppDelegate.h"
#include "interface/qv_device.h"
#include "interface/qv_network.h"
#include "member_service.h"
#include "msg_timed_wnd.h"
#include "msg_wnd.h"
#include "page_rightsinfo_feedback.h"
#include "shell/app_module_scheduler.h"
#include "shell/stat_action.h"
#include "shell/system_event.h"
#include "temp_dir.h"
#include "user.h"
#include "user_login.h"
#include "vzm/member/member_utility.h"
#include "vzm/vz_interface.h"
#include "vzm/vz_task_manager.h"
#include "widget/container.h"
#include "widget/edit.h"
#include "widget/simple_widgets.h"
#include "window/window.h"

namespace {
namespace member_account_test {

namespace fs = std::filesystem;
using Harness = qvtest::AppHarness<iLumbraHDAppDelegate>;
using qvtest::MemberService;

const char kPassword[] = "Pw-4711-secret";
// Above 2^32: the whole 64-bit id must survive.
const uint64_t kUserId = 5000000000ull;

std::string g_service;
void set_servers(void) {
  vzm_settings_set_str_item("server.service", g_service.c_str());
}
void fresh_process(void) {
  clienttest::reset_process();
  cloud_user_set_space_info(0, 0, 0);
}

// The login status seen when the start order created the user service.
int32_t g_status_at_creation = -1;
void on_step(const char *step) {
  if (std::string(step) != "+user") return;
  user *u = nullptr;
  app_module_get_user(&u);
  g_status_at_creation = user_login_status_check(u);
}

// Actions handed to the reporter (manager thread).
std::mutex g_actions_lock;
std::vector<std::pair<int32_t, std::string>> g_actions;
int32_t record_action(int32_t type, int32_t sub_id, const char *data, int32_t length) {
  std::lock_guard<std::mutex> hold(g_actions_lock);
  g_actions.emplace_back(type * 1000 + sub_id, std::string(data, size_t(length)));
  return 0;
}

std::vector<std::pair<int32_t, int32_t>> g_feedback_answers;
void on_feedback_answer(int32_t result, int32_t parsed) {
  g_feedback_answers.emplace_back(result, parsed);
}

std::string digest_of(const std::string &text) {
  char out[MEMBER_DIGEST_LEN + 1] = "";
  encode_password_by_md5(text.c_str(), uint32_t(text.size()), out);
  return out;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string unhex(const std::string &hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Pixels of a screen rectangle that pass the test.
template <typename Test>
int count_in(const platform::Image &shot, const rect &r, Test test) {
  int n = 0;
  for (int y = r.top; y < r.bottom; ++y)
    for (int x = r.left; x < r.right; ++x) n += test(shot.at(x, y) & 0xFFFFFFu) ? 1 : 0;
  return n;
}
int area_of(const rect &r) {
  return (r.right - r.left) * (r.bottom - r.top);
}
bool bluish(uint32_t p) {
  return int(p & 0xFF) > int((p >> 16) & 0xFF) + 80;
}
bool greenish(uint32_t p) {
  const int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
  return g > r + 30 && g > b + 60;
}
bool greyish(uint32_t p) {
  const int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
  return std::abs(r - g) < 12 && std::abs(g - b) < 12 && r > 0x58 && r < 0xA0;
}
rect screen_rect_of(widget *w) {
  rect r{};
  if (w != nullptr) get_widget_screen_rect(w, &r);
  return r;
}

class MemberAccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_status_at_creation = -1;
    g_feedback_answers.clear();
    {
      std::lock_guard<std::mutex> hold(g_actions_lock);
      g_actions.clear();
    }
    ASSERT_TRUE(members_.start());
    member_.account = "alice";
    member_.double_digest = digest_of(digest_of(kPassword));
    member_.user_id = kUserId;
    member_.member_number = 42;
    member_.name_flag = 1;
    member_.session_id = "SESSION-1";
    member_.login_block = "BLOCK";
    member_.nick_name = "Ally";
    member_.points = 100;
    member_.vip_flag = 1;
    member_.vip_rank = 3;
    member_.expiry_date = "20271231";
    members_.add_member(member_);
    ASSERT_TRUE(catalogue_.start(dir_.path()));
    g_service = catalogue_.base();
    app_set_manager_started_hook(set_servers);
    app_set_step_listener(on_step);
    stat_set_reporter(record_action);
    page_rightsinfo_feedback_set_answer_listener(on_feedback_answer);
    h_ = std::make_unique<Harness>(dir_.path() + "/root", VANTOR_RESOURCES);
    h_->set_before_start(fresh_process);
  }
  void TearDown() override {
    if (h_) h_->stop();
    h_.reset();
    app_set_manager_started_hook(nullptr);
    app_set_step_listener(nullptr);
    stat_set_reporter(nullptr);
    page_rightsinfo_feedback_set_answer_listener(nullptr);
    catalogue_.stop();
    members_.stop();
  }

  std::string home() const { return dir_.path() + "/root/Documents/.config/"; }
  // The manager's settings file with the member service's four hosts on the stand-in, and lines
  // of the test's own.
  void write_settings(const std::string &extra = "") {
    fs::create_directories(home() + "QZDownload");
    std::ofstream cfg(home() + "vzm.cfg");
    cfg << "system.download_path=" << home() << "QZDownload/\n";
    for (const char *role :
         {"main_server", "portal_server", "vip_main_server", "vip_portal_server"})
      cfg << "member." << role << "_host=127.0.0.1\nmember." << role << "_port=" << members_.port()
          << "\n";
    cfg << extra;
  }
  void start() {
    ASSERT_TRUE(h_->start());
    ASSERT_TRUE(main_window_shown());
  }

  user *the_user() {
    user *u = nullptr;
    app_module_get_user(&u);
    return u;
  }
  // The loading page has handed over to the main window (shown after it, the main window would
  // cover a window opened earlier).
  bool main_window_shown() {
    return h_->wait_until([] {
      app_module_scheduler *s = nullptr;
      int32_t m = 0;
      return app_module_get_module_scheduler(&s) == 0 && s != nullptr &&
             app_module_scheduler_get_current_module(s, &m) == 0 && m == APP_MODULE_MAIN;
    });
  }
  bool wait_status(int32_t status) {
    return h_->wait_until([&] { return user_login_status_check(the_user()) == status; });
  }
  size_t login_requests() {
    size_t n = 0;
    for (auto &r : members_.requests()) n += r.command == 1;
    return n;
  }
  window *owner() {
    if (owner_ == nullptr) {
      rect all{0, 0, 1024, 768};
      owner_ = create_window(4242, &all, 1, 0);
    }
    return owner_;
  }

  // A tap in the middle of the widget (its screen rectangle counts the status bar).
  void tap(widget *w) {
    ASSERT_NE(w, nullptr);
    rect r{};
    get_widget_screen_rect(w, &r);
    // A container moved its content out of the keyboard's way: the widget moved with it.
    float dx = 0, dy = 0;
    for (widget *p = w->parent; p != nullptr; p = p->parent) {
      if (get_widget_type(p) != WIDGET_TYPE_CONTAINER) continue;
      eui_point off{};
      get_container_content_offset(p, &off);
      dx -= float(off.x);
      dy -= float(off.y);
    }
    h_->tap(float(r.left + r.right) / 2 + dx, float(r.top + r.bottom) / 2 + dy);
  }
  // The keyboard comes and goes with an animation on the virtual clock: time passes after the
  // tap and after the typing's Return.
  void type_into(widget *edit, const std::string &text) {
    tap(edit);
    h_->run_for(600);
    h_->type_text(text);
  }
  // The screen while the button shows itself held down (the pressed state a finger sets, set here
  // without the finger so that no click follows), then let go.
  platform::Image pressed_look(widget *button) {
    button->attributes |= WIDGET_ATTR_PRESSED;
    update_widget(button);
    h_->run_for(100);
    platform::Image shot = h_->snapshot();
    button->attributes &= ~WIDGET_ATTR_PRESSED;
    update_widget(button);
    h_->run_for(100);
    return shot;
  }
  void press_return() {
    h_->press_key(platform::Key::kReturn);
    h_->run_for(600);
  }
  std::string edit_text(widget *edit) {
    char text[1100] = "";
    edit_get_content(edit, text, 1024);
    return text;
  }
  std::string text_of(widget *t) {
    char text[512] = "";
    text_get_content(t, text, 500);
    return text;
  }
  widget *login_widget(int32_t id) {
    window *w = user_login_current_window();
    return w == nullptr
               ? nullptr
               : Harness::find(&w->base, {USER_LOGIN_CONTAINER_ID, USER_LOGIN_PANEL_ID, id});
  }
  std::string setting(const char *key) {
    char value[256] = "";
    vzm_settings_get_str_item(key, value);
    return value;
  }

  // Every file under the data root except the secrets file is free of the password and its
  // digest.
  void expect_no_secret_in_files() {
    std::vector<std::string> secrets = {kPassword, digest_of(kPassword)};
    for (auto &entry : fs::recursive_directory_iterator(dir_.path() + "/root")) {
      if (!entry.is_regular_file() || entry.path().filename() == "secrets.conf") continue;
      std::string content = read_file(entry.path().string());
      for (const std::string &s : secrets)
        EXPECT_EQ(content.find(s), std::string::npos) << entry.path() << " holds a secret";
    }
  }

  qvtest::TempDir dir_;
  MemberService members_;
  MemberService::Member member_;
  cattest::CatalogueServer catalogue_;
  std::unique_ptr<Harness> h_;
  window *owner_ = nullptr;
};

TEST_F(MemberAccountTest, RememberedLoginRunsAtStartAndIsReportedWithTheWholeUserId) {
  write_settings("cloud_20111219_account=alice\ncloud_20111219_save=yes\n");
  // The remembered digest goes where the client keeps it: the secrets file.
  ASSERT_EQ(cloud_update_md5_to_vzm(digest_of(kPassword).c_str()), 0);
  struct stat st {};
  ASSERT_EQ(stat(cloud_secrets_path(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  start();
  EXPECT_EQ(g_status_at_creation, USER_STATUS_LOGGING_IN);
  ASSERT_TRUE(wait_status(USER_STATUS_LOGGED_IN)) << user_login_get_errcode(the_user());
  user *u = the_user();
  EXPECT_EQ(user_get_account_user_id(u), kUserId);
  EXPECT_EQ(user_account_is_vip(u), 1);
  EXPECT_EQ(user_get_account_vip_rank(u), 3);
  EXPECT_STREQ(user_get_expire_date(u), "20271231");
  EXPECT_EQ(setting("ui.member.userid"), "5000000000");
  EXPECT_EQ(setting("ui.member.loginstatus"), "2");
  EXPECT_EQ(setting("ui.member.name"), "alice");
  // The login statistic: action 201, sub id 12, the account, the VIP flag and rank.
  std::string payload;
  ASSERT_TRUE(h_->wait_until([&] {
    std::lock_guard<std::mutex> hold(g_actions_lock);
    for (auto &a : g_actions)
      if (a.first == 201012) payload = a.second;
    return !payload.empty();
  }));
  EXPECT_NE(payload.find("alice"), std::string::npos);
  EXPECT_EQ(payload.substr(payload.size() - 8), std::string("\x01\0\0\0\x03\0\0\0", 8));
  // The picture-ready report after the login changes nothing and calls no listener.
  int32_t calls = 0;
  auto count = [](user *, void *data) -> int32_t {
    ++*static_cast<int32_t *>(data);
    return 0;
  };
  user_register_status_change_callback_func(u, count, &calls);
  user_register_status_change_callback_func(u, count, &calls);
  user_login_result(u, 2, 0);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(user_login_status_check(u), USER_STATUS_LOGGED_IN);
  user_login_reset(u);
  EXPECT_EQ(calls, 1);  // registered twice, called once
  user_unregister_status_change_callback_func(u, count, &calls);
  // The session id: 64 bytes kept, 65 refused.
  std::string id64(64, 's');
  EXPECT_EQ(user_set_session_id(u, id64.c_str(), 64), 0);
  EXPECT_EQ(user_set_session_id(u, (id64 + "x").c_str(), 65), -1);
  EXPECT_EQ(std::string(u->session_id, size_t(u->session_id_len)), id64);
  expect_no_secret_in_files();
}

TEST_F(MemberAccountTest, SavedStateNoLogsNobodyIn) {
  write_settings("cloud_20111219_account=alice\ncloud_20111219_save=no\n");
  ASSERT_EQ(cloud_update_md5_to_vzm(digest_of(kPassword).c_str()), 0);
  start();
  EXPECT_EQ(g_status_at_creation, USER_STATUS_NONE);
  h_->run_for(2000);
  EXPECT_EQ(user_login_status_check(the_user()), USER_STATUS_NONE);
  EXPECT_EQ(login_requests(), 0u);
}

TEST_F(MemberAccountTest, LoginWindowTypedLoginErrorsAndCancel) {
  bool capture = getenv("MEMBER_TEST_NO_CAPTURE") == nullptr;
  if (capture) testing::internal::CaptureStderr();
  write_settings();
  start();
  user *u = the_user();
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(user_ui_login(u, nullptr, nullptr), -1);

  // Empty fields: the window stays with its text; an empty account forgets the remembered one.
  cloud_update_account_to_vzm("bob");
  ASSERT_EQ(user_ui_login(u, &owner()->base, "请登录"), 0);
  ASSERT_NE(user_login_current_window(), nullptr);
  EXPECT_EQ(text_of(login_widget(USER_LOGIN_TITLE_ID)), "请登录");
  h_->run_for(1000);
  Harness::save_png(h_->snapshot(), VANTOR_SCREENS, "login_window.png");
  {
    // The pictures: the login button's green face, the fields' white boxes under the edits (which
    // draw nothing), the cancel button's grey face turning blue under a finger.
    platform::Image shot = h_->snapshot();
    Harness::save_png(shot, VANTOR_SCREENS "/pictures", "login_window.png");
    const rect login = screen_rect_of(login_widget(USER_LOGIN_BUTTON_ID));
    EXPECT_GT(count_in(shot, login, greenish), area_of(login) / 2);
    for (int32_t id : {USER_LOGIN_ACCOUNT_ID, USER_LOGIN_PASSWORD_ID}) {
      rect e = screen_rect_of(login_widget(id));
      e = rect{e.left + 40, e.top + 4, e.right - 40, e.bottom - 4};
      EXPECT_GT(count_in(shot, e, [](uint32_t p) { return p == 0xFFFFFFu; }), area_of(e) * 9 / 10)
          << id;
    }
    const rect cancel = screen_rect_of(login_widget(USER_LOGIN_CANCEL_ID));
    const rect edge{cancel.left + 4, cancel.top + 3, cancel.right - 4, cancel.top + 8};
    EXPECT_GT(count_in(shot, edge, greyish), area_of(edge) * 3 / 4);
    EXPECT_GT(count_in(pressed_look(login_widget(USER_LOGIN_CANCEL_ID)), edge, bluish),
              area_of(edge) * 3 / 4);
    ASSERT_NE(user_login_current_window(), nullptr);
  }
  tap(login_widget(USER_LOGIN_BUTTON_ID));
  EXPECT_EQ(text_of(login_widget(USER_LOGIN_ERROR_ID)), USER_LOGIN_EMPTY_TEXT);
  EXPECT_EQ(setting(CLOUD_ACCOUNT_KEY), "");
  EXPECT_EQ(login_requests(), 0u);

  // Typed account and password, Return in the password field: the login starts.
  type_into(login_widget(USER_LOGIN_ACCOUNT_ID), "alice");
  // Return in the account field hides the keyboard, which covers the password field.
  press_return();
  EXPECT_NE(user_login_current_window(), nullptr);
  type_into(login_widget(USER_LOGIN_PASSWORD_ID), kPassword);
  EXPECT_EQ(edit_text(login_widget(USER_LOGIN_ACCOUNT_ID)), "alice");
  EXPECT_EQ(edit_text(login_widget(USER_LOGIN_PASSWORD_ID)), kPassword);
  press_return();
  EXPECT_EQ(user_login_current_window(), nullptr);
  // The login has started; its answer may already be in on a fast machine.
  const int32_t started = user_login_status_check(u);
  EXPECT_TRUE(started == USER_STATUS_LOGGING_IN || started == USER_STATUS_LOGGED_IN) << started;
  ASSERT_TRUE(wait_status(USER_STATUS_LOGGED_IN)) << user_login_get_errcode(u);
  EXPECT_EQ(user_get_account_user_id(u), kUserId);
  EXPECT_EQ(setting(CLOUD_ACCOUNT_KEY), "alice");
  // Logged in: no second window.
  EXPECT_EQ(user_ui_login(u, &owner()->base, nullptr), -1);
  user_logout(u);

  // Each error code of the service reopens the window with its text.
  struct Case {
    uint16_t command;  // 1 login (8-bit result), 19 VIP login (16-bit result)
    int32_t code;
    const char *text;
  };
  const Case cases[] = {{1, 2, "帐号或密码错误"},
                        {1, 7, "帐号已锁定"},
                        {19, 1011, "用户名必须(且只能)由字母和数字组成!"},
                        {19, 20011, "用户名必须(且只能)由字母和数字组成!"},
                        {1, 5, "连接服务器失败"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.code);
    members_.set_override([c](const qvtest::MemberRequest &q)
                              -> std::optional<MemberService::Reply> {
      if (q.command != c.command) return std::nullopt;
      qvtest::MemberFields f;
      if (c.command == 1)
        f.i8(int8_t(c.code));
      else
        f.i16(int16_t(c.code));
      return MemberService::Reply{200, qvtest::member_message(q.sequence, c.command, f.bytes())};
    });
    ASSERT_EQ(user_ui_login(u, &owner()->base, nullptr), 0);
    // The window comes with the account and password of the last try.
    edit_set_content(login_widget(USER_LOGIN_ACCOUNT_ID), "");
    edit_set_content(login_widget(USER_LOGIN_PASSWORD_ID), "");
    type_into(login_widget(USER_LOGIN_ACCOUNT_ID), "alice");
    press_return();
    type_into(login_widget(USER_LOGIN_PASSWORD_ID), kPassword);
    press_return();
    ASSERT_TRUE(wait_status(USER_STATUS_FAILED)) << user_login_status_check(u);
    EXPECT_EQ(user_login_get_errcode(u), c.code);
    ASSERT_NE(user_login_current_window(), nullptr);
    EXPECT_EQ(text_of(login_widget(USER_LOGIN_ERROR_ID)), c.text);
    // The reopened window shows what was typed.
    EXPECT_EQ(edit_text(login_widget(USER_LOGIN_ACCOUNT_ID)), "alice");
    destroy_window(user_login_current_window());
    user_login_reset(u);
  }
  members_.set_override(nullptr);

  // Cancel: the window stays for the closing second, then the status is 0.
  ASSERT_EQ(user_ui_login(u, &owner()->base, nullptr), 0);
  window *w = user_login_current_window();
  tap(login_widget(USER_LOGIN_CANCEL_ID));
  h_->run_for(900);
  EXPECT_EQ(user_login_current_window(), w);
  h_->run_for(200);
  EXPECT_EQ(user_login_current_window(), nullptr);
  EXPECT_EQ(user_login_status_check(u), USER_STATUS_NONE);

  // A login whose owner is gone fails without a window.
  user_set_account(u, "alice");
  user_set_password(u, "wrong");
  user_login(u);
  ASSERT_TRUE(h_->wait_until([&] { return user_login_status_check(u) != USER_STATUS_LOGGING_IN; }));
  EXPECT_EQ(user_login_status_check(u), USER_STATUS_NONE);  // the owner was forgotten at cancel
  EXPECT_EQ(user_login_current_window(), nullptr);

  h_->stop();
  std::string captured = capture ? testing::internal::GetCapturedStderr() : "";
  EXPECT_EQ(captured.find(kPassword), std::string::npos);
  EXPECT_EQ(captured.find(digest_of(kPassword)), std::string::npos);
  expect_no_secret_in_files();
}

TEST_F(MemberAccountTest, AccountWindowSizesLevelNetworkNoticeAndLogout) {
  const std::pair<uint64_t, const char *> sizes[] = {{1073741824ull, "1024MB"},
                                                     {1610612736ull, "1.5GB"},
                                                     {512, "512B"},
                                                     {1536, "1.5KB"},
                                                     {0, "0B"}};
  for (auto &s : sizes) {
    char text[32];
    user_information_get_filesize_string(s.first, text, sizeof text);
    EXPECT_STREQ(text, s.second);
  }
  EXPECT_STREQ(user_information_level_picture(1, 0), "zero");
  EXPECT_STREQ(user_information_level_picture(1, 6), "six");
  EXPECT_EQ(user_information_level_picture(1, 7), nullptr);
  EXPECT_STREQ(user_information_level_picture(0, 3), "not_yet");

  write_settings("cloud_20111219_account=alice\ncloud_20111219_save=yes\n");
  ASSERT_EQ(cloud_update_md5_to_vzm(digest_of(kPassword).c_str()), 0);
  start();
  ASSERT_TRUE(wait_status(USER_STATUS_LOGGED_IN));
  user *u = the_user();
  cloud_user_set_space_info(1, 1610612736ull, 536870912ull);
  ASSERT_EQ(user_show_information(u, nullptr), 0);
  window *w = user_information_window();
  ASSERT_NE(w, nullptr);
  h_->run_for(1000);
  platform::Image rank3 = h_->snapshot();
  Harness::save_png(rank3, VANTOR_SCREENS, "account_window.png");
  // The level picture (rank 3: its gold part) beside "等级", below the head bar (68) and the status
  // bar (20).
  auto gold = [](uint32_t p) {
    return ((p >> 16) & 0xFF) > 200 && ((p >> 8) & 0xFF) > 140 && ((p >> 8) & 0xFF) < 200 &&
           (p & 0xFF) < 80;
  };
  EXPECT_TRUE(gold(rank3.at(485, 68 + 20 + 151))) << std::hex << rank3.at(485, 68 + 20 + 151);
  Harness::save_png(rank3, VANTOR_SCREENS "/pictures", "account_window.png");
  // The band behind the member's details (light blue, left of them) and the picture of a member
  // who has none: the theme's avatar, grey on its lighter face.
  const rect band{20, 20 + 200, 120, 20 + 300};
  EXPECT_EQ(count_in(rank3, band, [](uint32_t p) { return p == 0xDCE8F6u; }), area_of(band))
      << std::hex << rank3.at(40, 240);
  u->vip_rank = 7;
  update_widget(Harness::find(&w->base, {USER_INFO_BODY_ID}));
  platform::Image rank7 = h_->snapshot();
  EXPECT_FALSE(gold(rank7.at(485, 68 + 20 + 151)));
  u->vip_rank = 3;

  // The offline notice follows the network.
  system_event *hub = nullptr;
  ASSERT_EQ(app_module_get_system_event(&hub), 0);
  system_event_new_arrival_network(hub, 1, 0);
  EXPECT_NE(Harness::find(&w->base, {USER_INFO_HEAD_ID, USER_INFO_OFFLINE_ID}), nullptr);
  system_event_new_arrival_network(hub, 0, 1);
  EXPECT_EQ(Harness::find(&w->base, {USER_INFO_HEAD_ID, USER_INFO_OFFLINE_ID}), nullptr);
  system_event_new_arrival_network(hub, 1, 0);
  system_event_new_arrival_network(hub, 0, 2);
  EXPECT_EQ(Harness::find(&w->base, {USER_INFO_HEAD_ID, USER_INFO_OFFLINE_ID}), nullptr);
  // The main window tells of the switch to the cellular network; its box is closed first.
  ASSERT_NE(gp_msg_wnd, nullptr);
  tap(Harness::find(&gp_msg_wnd->base, {MSG_WND_BUTTON_ID}));
  ASSERT_EQ(gp_msg_wnd, nullptr);

  // Logout: the member settings cleared, the saved state "no", the window gone.
  tap(Harness::find(&w->base, {USER_INFO_BODY_ID, USER_INFO_LOGOUT_ID}));
  EXPECT_EQ(user_information_window(), nullptr);
  EXPECT_EQ(user_login_status_check(u), USER_STATUS_NONE);
  EXPECT_EQ(user_login_get_logout(u), 1);
  EXPECT_EQ(user_get_account(u), nullptr);
  EXPECT_EQ(setting(CLOUD_SAVE_KEY), "no");
  EXPECT_EQ(setting("ui.member.loginstatus"), "0");
  EXPECT_EQ(setting("ui.member.name"), "");
  EXPECT_EQ(setting("ui.member.userid"), "0");
  // A listener that arrives after the window went changes nothing.
  system_event_new_arrival_network(hub, 1, 0);
}

TEST_F(MemberAccountTest, InformationWindowTabsKeepTextAndFeedbackReachesTheService) {
  write_settings();
  start();
  page_rightsinfo_feedback *p = nullptr;
  ASSERT_EQ(page_rightsinfo_feedback_create(&p), 0);
  ASSERT_EQ(page_rightsinfo_feedback_init(p, owner()), 0);
  widget *panel = Harness::find(&p->win->base, {RIGHTS_CONTAINER_ID, RIGHTS_PANEL_ID});
  ASSERT_NE(panel, nullptr);
  widget *form = get_sub_widget_by_id(panel, RIGHTS_FORM_ID);
  ASSERT_NE(form, nullptr);
  EXPECT_EQ(p->selected_tab, RIGHTS_TAB_FIRST_ID);
  EXPECT_FALSE(is_widget_visible(form));
  h_->run_for(1000);
  Harness::save_png(h_->snapshot(), VANTOR_SCREENS, "information_window.png");
  {
    // The chosen tab's blue face, the others on the head band; the close button's grey face
    // turning blue under a finger.
    platform::Image shot = h_->snapshot();
    Harness::save_png(shot, VANTOR_SCREENS "/pictures", "information_window.png");
    const rect first = screen_rect_of(get_sub_widget_by_id(panel, RIGHTS_TAB_FIRST_ID));
    const rect second = screen_rect_of(get_sub_widget_by_id(panel, RIGHTS_TAB_FIRST_ID + 1));
    EXPECT_GT(count_in(shot, first, bluish), area_of(first) * 2 / 3);
    EXPECT_EQ(count_in(shot, second, bluish), 0);
    const rect close = screen_rect_of(get_sub_widget_by_id(panel, RIGHTS_CLOSE_ID));
    const rect edge{close.left + 4, close.top + 3, close.right - 4, close.top + 8};
    EXPECT_GT(count_in(shot, edge, greyish), area_of(edge) * 3 / 4);
    EXPECT_GT(count_in(pressed_look(get_sub_widget_by_id(panel, RIGHTS_CLOSE_ID)), edge, bluish),
              area_of(edge) * 3 / 4);
  }

  // Type on the form, go to another tab and back: the text stays.
  tap(get_sub_widget_by_id(panel, RIGHTS_TAB_FIRST_ID + 3));
  EXPECT_TRUE(is_widget_visible(form));
  const std::string message = "Crash & burn=1 100%&type=3";
  // The mail first: the keyboard would cover its field.
  type_into(get_sub_widget_by_id(form, RIGHTS_MAIL_ID), "me@example.org");
  press_return();
  type_into(get_sub_widget_by_id(form, RIGHTS_MESSAGE_ID), message);
  tap(get_sub_widget_by_id(form, 2));  // type 2 "新手咨询"
  EXPECT_EQ(p->feedback_type, 2);
  EXPECT_EQ(checkbox_get_value(get_sub_widget_by_id(form, 0)), 0);
  EXPECT_EQ(checkbox_get_value(get_sub_widget_by_id(form, 2)), 1);
  tap(get_sub_widget_by_id(panel, RIGHTS_TAB_FIRST_ID));
  EXPECT_FALSE(is_widget_visible(form));
  tap(get_sub_widget_by_id(panel, RIGHTS_TAB_FIRST_ID + 3));
  EXPECT_EQ(edit_text(get_sub_widget_by_id(form, RIGHTS_MESSAGE_ID)), message);
  Harness::save_png(h_->snapshot(), VANTOR_SCREENS, "feedback_form.png");

  // Submit: the service gets the form, Base64 with 100 zero bytes; "Result" 1 thanks.
  tap(get_sub_widget_by_id(form, RIGHTS_SUBMIT_ID));
  ASSERT_TRUE(h_->wait_until([&] { return g_feedback_answers.size() == 1; }));
  EXPECT_EQ(g_feedback_answers[0], std::make_pair(0, 1));
  auto sent = catalogue_.requests_to("/accordServer");
  ASSERT_EQ(sent.size(), 1u);
  std::string raw = unhex(sent[0].decoded);
  ASSERT_GT(raw.size(), 100u);
  EXPECT_EQ(raw.substr(raw.size() - 100), std::string(100, '\0'));
  std::string text = raw.substr(0, raw.size() - 100);
  std::map<std::string, std::string> fields;
  size_t start = 0;
  std::vector<std::string> names;
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    std::string part =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t eq = part.find('=');
    names.push_back(eq == std::string::npos ? part : part.substr(0, eq));
    if (eq != std::string::npos) fields[part.substr(0, eq)] = part.substr(eq + 1);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // Nine places; the empty QQ number leaves its place empty.
  EXPECT_EQ(names, (std::vector<std::string>{"request", "", "mail", "desc", "lumbraversion",
                                             "osversion", "peerid", "ip", "type"}));
  EXPECT_EQ(fields["request"], "userreport");
  EXPECT_EQ(fields["mail"], "me@example.org");
  EXPECT_EQ(fields["desc"], "Crash %26 burn%3D1 100%25%26type%3D3");
  EXPECT_EQ(fields["lumbraversion"], APP_CLIENT_VERSION);
  EXPECT_EQ(fields["type"], "2");
  EXPECT_STREQ(msg_timed_wnd_text(), RIGHTS_THANKS_TEXT);
  EXPECT_STREQ(msg_timed_wnd_title(), RIGHTS_PRODUCT_NAME);
  Harness::save_png(h_->snapshot(), VANTOR_SCREENS, "feedback_thanks.png");
  // The notice closes itself after five seconds.
  h_->run_for(4900);
  EXPECT_NE(msg_timed_wnd_current(), nullptr);
  h_->run_for(200);
  EXPECT_EQ(msg_timed_wnd_current(), nullptr);

  // "Result" 0: the failure text; a reply that is no XML: nothing.
  catalogue_.control("/_fault",
                     "{\"path\": \"/accordServer\", \"body\": "
                     "\"<MemberRegisterReturnValue><Result value='0'/>"
                     "<Respno value='9'/></MemberRegisterReturnValue>\"}");
  tap(get_sub_widget_by_id(form, RIGHTS_SUBMIT_ID));
  ASSERT_TRUE(h_->wait_until([&] { return g_feedback_answers.size() == 2; }));
  EXPECT_EQ(g_feedback_answers[1], std::make_pair(0, 1));
  EXPECT_STREQ(msg_timed_wnd_text(), RIGHTS_FAILED_TEXT);
  tap(Harness::find(&msg_timed_wnd_current()->base, {MSG_TIMED_WND_BUTTON_ID}));
  EXPECT_EQ(msg_timed_wnd_current(), nullptr);
  catalogue_.control("/_fault", "{\"path\": \"/accordServer\", \"body\": \"thanks!\"}");
  tap(get_sub_widget_by_id(form, RIGHTS_SUBMIT_ID));
  ASSERT_TRUE(h_->wait_until([&] { return g_feedback_answers.size() == 3; }));
  EXPECT_EQ(g_feedback_answers[2], std::make_pair(0, 0));
  EXPECT_EQ(msg_timed_wnd_current(), nullptr);

  // A message of blanks is refused with the notice and nothing is sent.
  edit_set_content(get_sub_widget_by_id(form, RIGHTS_MESSAGE_ID), "   \n  ");
  EXPECT_EQ(ui_on_commit_btn_click(p), 1);
  EXPECT_STREQ(msg_timed_wnd_text(), RIGHTS_EMPTY_TEXT);
  h_->run_for(2000);
  EXPECT_EQ(catalogue_.requests_to("/accordServer").size(), 3u);

  // Close (once the modal notice went): the window stays for its closing second.
  tap(Harness::find(&msg_timed_wnd_current()->base, {MSG_TIMED_WND_BUTTON_ID}));
  EXPECT_EQ(msg_timed_wnd_current(), nullptr);
  tap(get_sub_widget_by_id(panel, RIGHTS_CLOSE_ID));
  h_->run_for(900);
  EXPECT_NE(page_rightsinfo_feedback_current(), nullptr);
  h_->run_for(200);
  EXPECT_EQ(page_rightsinfo_feedback_current(), nullptr);
  page_rightsinfo_feedback_destroy(p);
}

TEST_F(MemberAccountTest, FeedbackReplyDocumentsAndOverlongForms) {
  write_settings();
  start();
  struct Case {
    const char *reply;
    int32_t ret_ok, found, result;
  };
  const Case cases[] = {
      {"<MemberRegisterReturnValue><Result value=\"1\"/><Respno "
       "value=\"x\"/></MemberRegisterReturnValue>",
       1, 1, 1},
      {"<memberregisterreturnvalue><RESULT v=\"7\"/></memberregisterreturnvalue>", 1, 1, 7},
      {"<MemberRegisterReturnValue><Result value=\"0\"/></MemberRegisterReturnValue>", 1, 1, 0},
      {"<Other><Result value=\"1\"/></Other>", 1, 0, 0},
      {"<MemberRegisterReturnValue><Result value=\"1\">", 0, 1, 1},
      {"ok", 0, 0, 0},
  };
  for (const Case &c : cases) {
    feedback_reply r{};
    int32_t ret = parse_customer_request_callback(c.reply, int32_t(strlen(c.reply)), &r);
    EXPECT_EQ(ret == 0, c.ret_ok != 0) << c.reply;
    if (ret == 0) {
      EXPECT_EQ(r.found, c.found) << c.reply;
      EXPECT_EQ(r.result, c.result) << c.reply;
    }
  }
  feedback_form form{};
  memset(form.desc, 'a', 1000);
  char text[1124] = {};
  EXPECT_EQ(feedback_form_text(&form, text, 1024), 1424);
  memset(form.desc, 0, sizeof form.desc);
  memset(form.desc, '&', 400);  // three bytes each once encoded
  EXPECT_EQ(feedback_form_text(&form, text, 1024), 1424);
  EXPECT_EQ(get_member_error_info(20012), std::string("用户名必须(且只能)由字母和数字组成!"));
  EXPECT_EQ(get_member_error_info(-108), std::string("网络连接超时,请重新登录"));
}

}  // namespace member_account_test
}  // namespace
