// The running client's dialogs, push registration, data refresh and folder moves: message boxes
// and the network-problem dialog pressed by injected touches, registrations posted to the
// catalogue stand-in (which decodes their bodies), the refresh's order, and the three old
// layouts of the data root.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app.h"
#include "app_harness.h"
#include "app_main_table.h"
#include "catalogue_server.h"
#include "client_process.h"
#include "iLumbraHDAppDelegate.h"
#include "interface/qv_device.h"
#include "interface/qv_network.h"
#include "msg_wnd.h"
#include "platform/application.h"
#include "platform/push_service.h"
#include "platform/user_defaults.h"
#include "push_register.h"
#include "push_server.h"
#include "shell/app_module_scheduler.h"
#include "shell/system_call.h"
#include "shell/system_event.h"
#include "temp_dir.h"
#include "vzm/vz_interface.h"
#include "vzm/vz_task_manager.h"

namespace {
namespace app_shell_test {

namespace fs = std::filesystem;

// A client whose delegate notes the answers to its push registration and the push messages the
// platform hands it.
class PushRecordingDelegate : public iLumbraHDAppDelegate {
 public:
  void regesterPushNotificationFailed(int32_t code) override {
    failures.push_back(code);
    iLumbraHDAppDelegate::regesterPushNotificationFailed(code);
  }
  void regesterPushNotificationSuccess(const char *token) override {
    tokens.push_back(token);
    iLumbraHDAppDelegate::regesterPushNotificationSuccess(token);
  }
  void didReceiveRemoteNotification(const char *payload) override {
    messages.push_back(payload);
    iLumbraHDAppDelegate::didReceiveRemoteNotification(payload);
  }
  std::vector<int32_t> failures;
  std::vector<std::string> tokens;
  std::vector<std::string> messages;
};

using Harness = qvtest::AppHarness<PushRecordingDelegate>;

std::string g_server;
void set_servers(void) {
  clienttest::point_servers_at(g_server);
}
void fresh_process(void) {
  clienttest::reset_process();
}

std::vector<std::pair<int32_t, intptr_t>> g_presses;
int32_t on_press(int32_t index, void *user) {
  g_presses.emplace_back(index, reinterpret_cast<intptr_t>(user));
  return 0;
}
std::vector<int32_t> g_push_answers;
void on_push_answer(int32_t result) {
  g_push_answers.push_back(result);
}

// The window's top-left on the screen: below the status bar.
const int32_t kBar = 20;

std::string hex(const std::string &bytes) {
  static const char *digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

class AppShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_presses.clear();
    g_push_answers.clear();
    ASSERT_TRUE(server_.start(dir_.path()));
    g_server = server_.base();
    app_set_manager_started_hook(set_servers);
    push_register_set_answer_listener(on_push_answer);
    // A device that never registered, with no badge on its icon.
    auto &d = platform::UserDefaults::standard();
    for (const char *key : {"device_token_id", "ios_version_key", "app_version_key",
                            "is_push_notification_register_key"})
      d.remove(key);
    push_set_badge(0);
    background_flag = 1;
    launch();
  }
  void launch() {
    h_.reset();
    h_ = std::make_unique<Harness>(dir_.path() + "/root", VANTOR_RESOURCES);
    h_->set_before_start(fresh_process);
    ASSERT_TRUE(h_->start());
  }
  void TearDown() override {
    h_.reset();
    app_set_manager_started_hook(nullptr);
    push_register_set_answer_listener(nullptr);
    server_.stop();
  }

  // The decoded bodies of the registrations the stand-in got, in order.
  std::vector<std::string> registrations() {
    std::vector<std::string> out;
    for (auto &r : server_.requests_to("/TokenRegister")) out.push_back(r.decoded);
    return out;
  }
  bool wait_registrations(size_t n) {
    return h_->wait_until([&] { return g_push_answers.size() >= n; }) &&
           h_->wait_until([&] { return registrations().size() >= n; });
  }
  std::string form(const std::string &token, int act) {
    char os[PUSH_FIELD_SIZE] = "";
    qv_get_os(os, sizeof os);
    const char *peer = vzm_get_peerid();
    std::string text = std::string("peerid=") + (peer != nullptr ? peer : "") + "&" +
                       (token.empty() ? "" : "tokenid=" + token) + "&ios=" + os +
                       "&ver=" APP_CLIENT_VERSION "&act=" + std::to_string(act);
    return hex(text + std::string(100, '\0'));
  }

  qvtest::TempDir dir_;
  cattest::CatalogueServer server_;
  std::unique_ptr<Harness> h_;
};

TEST_F(AppShellTest, MessageBoxButtonsCountsPressesAndDestruction) {
  const char *captions[] = {"一", "二", "三", "四"};
  EXPECT_EQ(app_common_show_msg_wnd("t", "x", 0, on_press, captions, nullptr), -1);
  EXPECT_EQ(app_common_show_msg_wnd("t", "x", 4, on_press, captions, nullptr), -1);
  EXPECT_EQ(gp_msg_wnd, nullptr);
  std::string long_title(300, 'a');
  ASSERT_EQ(app_common_show_msg_wnd(long_title.c_str(), "Three choices", 3, on_press, captions,
                                    reinterpret_cast<void *>(7)),
            0);
  ASSERT_NE(gp_msg_wnd, nullptr);
  EXPECT_EQ(std::string(app_common_msg_wnd_title()), long_title.substr(0, 255));
  // A second box while one is shown is refused.
  EXPECT_EQ(app_common_show_msg_wnd("t", "x", 1, on_press, captions, nullptr), -1);
  rect box{};
  get_widget_rect(&gp_msg_wnd->base, &box);
  EXPECT_EQ(box.left, 370);
  int32_t xs[] = {8, 98, 188};
  for (int32_t i = 0; i < 3; ++i) {
    widget *b = Harness::find(&gp_msg_wnd->base, {MSG_WND_BUTTON_ID + i});
    ASSERT_NE(b, nullptr);
    rect r{};
    get_widget_rect(b, &r);
    EXPECT_EQ(r.left, xs[i]);
    EXPECT_EQ(r.top, 91);
  }
  h_->idle();
  platform::Image shot = h_->snapshot();
  Harness::save_png(shot, VANTOR_SCREENS, "message_box_three_buttons.png");
  // The box's own background over the loading screen, at the window's rectangle.
  uint32_t inside = shot.at(370 + 150, 300 + kBar + 70) & 0xFFFFFF;
  uint32_t outside = shot.at(100, 100) & 0xFFFFFF;
  EXPECT_NE(inside, outside);
  // Each button shows its face: its left margin, clear of the caption, is not the box's own
  // background.
  for (int32_t x : xs) {
    uint32_t face = shot.at(370 + x + 6, 300 + kBar + 91 + 20) & 0xFFFFFF;
    EXPECT_NE(face, inside) << "button at " << x;
  }
  // The pictures: a head band behind the title lighter than the body; the buttons' slate faces,
  // lighter than the body, turn blue under a finger.
  auto sum = [](uint32_t p) {
    return int((p >> 16) & 0xFF) + int((p >> 8) & 0xFF) + int(p & 0xFF);
  };
  EXPECT_GT(sum(shot.at(370 + 20, 300 + kBar + 10)), sum(inside) + 40);
  const float bx = 370 + 8 + 44, by = 300 + kBar + 91 + 6;
  const uint32_t up = shot.at(int(bx), int(by));
  EXPECT_GT(sum(up), sum(inside) + 60) << std::hex << up;
  h_->touch(platform::EventType::kTouchBegan, bx, by);
  h_->run_for(100);
  platform::Image down = h_->snapshot();
  Harness::save_png(down, VANTOR_SCREENS "/pictures", "message_box_pressed.png");
  const uint32_t pressed = down.at(int(bx), int(by));
  EXPECT_GT(int(pressed & 0xFF), int((pressed >> 16) & 0xFF) + 80) << std::hex << pressed;
  h_->touch(platform::EventType::kTouchCancelled, bx, by);
  h_->run_for(100);
  EXPECT_TRUE(g_presses.empty());
  // The third button pressed: one call with its index and the user data, then the box is gone.
  h_->tap(370 + 188 + 40, 300 + kBar + 91 + 20);
  ASSERT_EQ(g_presses.size(), 1u);
  EXPECT_EQ(g_presses[0], std::make_pair(2, intptr_t(7)));
  EXPECT_EQ(gp_msg_wnd, nullptr);
  h_->tap(370 + 188 + 40, 300 + kBar + 91 + 20);
  EXPECT_EQ(g_presses.size(), 1u);
  // Destroyed by the program: no call.
  ASSERT_EQ(app_common_show_msg_wnd("t", "x", 1, on_press, captions, nullptr), 0);
  app_common_destory_g_wnd();
  h_->idle();
  EXPECT_EQ(gp_msg_wnd, nullptr);
  EXPECT_EQ(g_presses.size(), 1u);
}

TEST_F(AppShellTest, NetworkProblemDialogIsShownOnceAndAnswersRetryAndLocal) {
  ASSERT_EQ(app_common_show_network_problem_wnd(on_press, nullptr), 0);
  EXPECT_EQ(app_common_show_network_problem_wnd(on_press, nullptr), -1);
  widget *local = Harness::find(&gp_network_problem_wnd->base, {MSG_WND_BUTTON_ID + 2});
  widget *retry = Harness::find(&gp_network_problem_wnd->base, {MSG_WND_BUTTON_ID + 1});
  ASSERT_NE(local, nullptr);
  ASSERT_NE(retry, nullptr);
  rect r{};
  get_widget_rect(local, &r);
  EXPECT_EQ(r.left, 13);
  get_widget_rect(retry, &r);
  EXPECT_EQ(r.left, 147);
  Harness::save_png(h_->snapshot(), VANTOR_SCREENS, "network_problem.png");
  h_->tap(370 + 147 + 30, 300 + kBar + 89 + 20);
  ASSERT_EQ(g_presses.size(), 1u);
  EXPECT_EQ(g_presses[0].first, 1);
  EXPECT_EQ(gp_network_problem_wnd, nullptr);
  ASSERT_EQ(app_common_show_network_problem_wnd(on_press, nullptr), 0);
  h_->tap(370 + 13 + 30, 300 + kBar + 89 + 20);
  ASSERT_EQ(g_presses.size(), 2u);
  EXPECT_EQ(g_presses[1].first, 2);
}

// The start-up asks for push notifications (badge, sound and alert). This platform has no push
// service: the answer is the failure hook, once, and nothing is registered with the service.
TEST_F(AppShellTest, StartUpAsksForPushNotificationsAndHearsTheFailure) {
  h_.reset();  // the fixture's client; this one notes its answers
  qvtest::EnvGuard env;
  env.set(platform::kPushServerEnvironment, nullptr);
  qvtest::AppHarness<PushRecordingDelegate> h(dir_.path() + "/recording", VANTOR_RESOURCES);
  h.set_before_start(fresh_process);
  ASSERT_TRUE(h.start());
  EXPECT_EQ(h.delegate().failures, std::vector<int32_t>{platform::kRemoteNotificationsUnavailable});
  h.run_for(1000);
  EXPECT_EQ(h.delegate().failures.size(), 1u);
  EXPECT_TRUE(registrations().empty());
  EXPECT_EQ(get_device_token_from_setting(), nullptr);
  EXPECT_EQ(system_get_is_push_notification_register(), 0);
}

TEST_F(AppShellTest, PushTokenIsStoredBareAndRegisteredWithItsForm) {
  h_->delegate().regesterPushNotificationSuccess("<ab12 cd34>");
  const char *stored = get_device_token_from_setting();
  ASSERT_NE(stored, nullptr);
  EXPECT_STREQ(stored, "ab12cd34");
  ASSERT_TRUE(wait_registrations(1));
  EXPECT_EQ(registrations()[0], form("ab12cd34", 0));
  EXPECT_EQ(g_push_answers[0], 0);
  EXPECT_EQ(system_get_is_push_notification_register(), 1);
  const char *version = get_app_version_from_setting();
  ASSERT_NE(version, nullptr);
  EXPECT_STREQ(version, APP_CLIENT_VERSION);
}

TEST_F(AppShellTest, PushAfterAnUpdateAndWithABadge) {
  // Registered before by an older version: the new version registers again (act 0); a badge of
  // 3 is reset and reported (act 1).
  system_set_is_push_notification_register(1);
  set_app_version_from_setting("3.8.0.1");
  push_set_badge(3);
  h_->delegate().regesterPushNotificationSuccess("<ffee>");
  ASSERT_TRUE(wait_registrations(2));
  std::vector<std::string> got = registrations();
  std::sort(got.begin(), got.end());
  std::vector<std::string> want = {form("ffee", 0), form("ffee", 1)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(push_get_badge(), 0);
}

TEST_F(AppShellTest, PushBadgeStaysWithoutAnEarlierRegistration) {
  push_set_badge(3);
  h_->delegate().regesterPushNotificationSuccess("<0102>");
  ASSERT_TRUE(wait_registrations(1));
  EXPECT_EQ(registrations(), std::vector<std::string>{form("0102", 0)});
  EXPECT_EQ(push_get_badge(), 3);
}

TEST_F(AppShellTest, PushMessageShowsTheAlertOnlyWhenActiveAndRegistered) {
  const char *payload = "{\n    aps =     {\n        alert = \"New films\";\n    };\n}";
  // Never registered: nothing shown, nothing posted.
  h_->delegate().didReceiveRemoteNotification(payload);
  EXPECT_EQ(gp_msg_wnd, nullptr);
  system_set_is_push_notification_register(1);
  h_->delegate().didReceiveRemoteNotification(payload);
  ASSERT_NE(gp_msg_wnd, nullptr);
  EXPECT_STREQ(app_common_msg_wnd_title(), PUSH_ALERT_TITLE);
  EXPECT_STREQ(app_common_msg_wnd_text(), "New films");
  ASSERT_TRUE(wait_registrations(1));
  EXPECT_EQ(registrations()[0], form("", 1));
  app_common_destory_g_wnd();
}

// The whole client with the push service's stand-in configured: the platform registers the device
// there at launch and hands its messages to the delegate.
class PushServiceTest : public AppShellTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(push_.start(dir_.path()));
    env_.set(platform::kPushServerEnvironment, push_.base().c_str());
    AppShellTest::SetUp();
  }
  void TearDown() override {
    AppShellTest::TearDown();
    push_.stop();
  }
  // The token the stand-in gave this device.
  std::string token() {
    std::vector<std::string> tokens = push_.tokens();
    return tokens.size() == 1 ? tokens[0] : std::string();
  }
  // Injects a lifecycle event as the screen's backend reports it.
  void lifecycle(platform::EventType type) {
    platform::PlatformEvent e;
    e.type = type;
    h_->application().handle_event(e);
    h_->idle();
  }
  // Real time for a post that must not come to arrive all the same.
  void let_stray_posts_arrive() {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < until) h_->application().run_loop().run_pass(20);
  }

  qvtest::EnvGuard env_;
  pushtest::PushServer push_;
};

TEST_F(PushServiceTest, LaunchRegistersTheServiceTokenOnceAndAgainAfterAnUpdate) {
  // The launch: the service's token, handed over in its angle-bracket form, is stored bare and
  // posted with act 0.
  ASSERT_TRUE(wait_registrations(1));
  const std::string tok = token();
  ASSERT_EQ(tok.size(), 64u);
  ASSERT_EQ(h_->delegate().tokens.size(), 1u);
  EXPECT_EQ(h_->delegate().tokens[0].front(), '<');
  EXPECT_EQ(registrations(), std::vector<std::string>{form(tok, 0)});
  EXPECT_EQ(g_push_answers, std::vector<int32_t>{0});
  EXPECT_STREQ(get_device_token_from_setting(), tok.c_str());
  EXPECT_EQ(system_get_is_push_notification_register(), 1);

  // The next launch gets the same token and, registered with this version, posts nothing.
  launch();
  ASSERT_TRUE(h_->wait_until([&] { return h_->delegate().tokens.size() == 1; }));
  let_stray_posts_arrive();
  EXPECT_EQ(registrations().size(), 1u);
  EXPECT_EQ(push_.tokens(), std::vector<std::string>{tok});

  // Registered by an older version: the updated client registers again.
  set_app_version_from_setting("3.8.0.1");
  launch();
  ASSERT_TRUE(wait_registrations(2));
  EXPECT_EQ(registrations()[1], form(tok, 0));
  EXPECT_STREQ(get_app_version_from_setting(), APP_CLIENT_VERSION);
}

TEST_F(PushServiceTest, AMessageIsShownWhileActiveAndABadgeSetInTheBackgroundIsReset) {
  ASSERT_TRUE(wait_registrations(1));
  const std::string tok = token();
  // (The service describes the Chinese words as \U escapes; the alert shows them as words.)
  EXPECT_EQ(push_.send("{\"alert\": \"今晚新片 New films tonight\"}"), "sent 1\n");
  ASSERT_TRUE(h_->wait_until([] { return gp_msg_wnd != nullptr; }));
  EXPECT_STREQ(app_common_msg_wnd_title(), PUSH_ALERT_TITLE);
  EXPECT_STREQ(app_common_msg_wnd_text(), "今晚新片 New films tonight");
  ASSERT_TRUE(wait_registrations(2));
  EXPECT_EQ(registrations()[1], form(tok, 1));
  platform::Image shot = h_->snapshot();
  Harness::save_png(shot, VANTOR_SCREENS, "push_message_alert.png");
  // The alert's one button closes it.
  rect box{}, button{};
  get_widget_rect(&gp_msg_wnd->base, &box);
  widget *ok = Harness::find(&gp_msg_wnd->base, {MSG_WND_BUTTON_ID});
  ASSERT_NE(ok, nullptr);
  get_widget_rect(ok, &button);
  h_->tap(float(box.left + (button.left + button.right) / 2),
          float(box.top + kBar + (button.top + button.bottom) / 2));
  EXPECT_EQ(gp_msg_wnd, nullptr);

  // In the background a message is the system's: only its badge stays, on the icon.
  lifecycle(platform::EventType::kMinimised);
  EXPECT_EQ(push_.send("{\"alert\": \"Two new episodes\", \"badge\": 2}"), "sent 1\n");
  ASSERT_TRUE(h_->wait_until([] { return push_get_badge() == 2; }));
  EXPECT_EQ(h_->delegate().messages.size(), 1u);
  // Back in front, the client clears the badge and tells the service (act 1); no alert.
  lifecycle(platform::EventType::kRestored);
  lifecycle(platform::EventType::kFocusGained);
  EXPECT_EQ(push_get_badge(), 0);
  ASSERT_TRUE(wait_registrations(3));
  EXPECT_EQ(registrations()[2], form(tok, 1));
  EXPECT_EQ(gp_msg_wnd, nullptr);
}

// The same with the player's stand-in registered before the launch (the real one afterwards).
class PushWhilePlayingTest : public PushServiceTest {
 protected:
  void SetUp() override {
    app_module_scheduler_register_module(APP_MODULE_PLAYER, &clienttest::recording_player());
    PushServiceTest::SetUp();
  }
  void TearDown() override {
    PushServiceTest::TearDown();
    app_module_scheduler_register_module(APP_MODULE_PLAYER, nullptr);
  }
};

TEST_F(PushWhilePlayingTest, AMessageWhileThePlayerIsShownIsIgnored) {
  ASSERT_TRUE(wait_registrations(1));
  const std::string tok = token();
  app_module_scheduler *s = nullptr;
  ASSERT_EQ(app_module_get_module_scheduler(&s), 0);
  int32_t before = clienttest::current_module();
  player_param play{};
  play.type = 3;
  ASSERT_EQ(app_module_scheduler_switch(s, APP_MODULE_PLAYER, before, nullptr, &play, 0, before),
            0);
  ASSERT_EQ(clienttest::current_module(), APP_MODULE_PLAYER);

  EXPECT_EQ(push_.send("{\"alert\": \"Not while a film plays\"}"), "sent 1\n");
  ASSERT_TRUE(h_->wait_until([&] { return h_->delegate().messages.size() == 1; }));
  let_stray_posts_arrive();
  EXPECT_EQ(gp_msg_wnd, nullptr);
  EXPECT_EQ(registrations().size(), 1u);

  // Back from the player the next message shows: the first was dropped, not kept.
  ASSERT_EQ(app_module_scheduler_close(s, APP_MODULE_PLAYER, 0, 0), 0);
  ASSERT_NE(clienttest::current_module(), APP_MODULE_PLAYER);
  EXPECT_EQ(push_.send("{\"alert\": \"Now\"}"), "sent 1\n");
  ASSERT_TRUE(h_->wait_until([] { return gp_msg_wnd != nullptr; }));
  EXPECT_STREQ(app_common_msg_wnd_text(), "Now");
  ASSERT_TRUE(wait_registrations(2));
  EXPECT_EQ(registrations(), (std::vector<std::string>{form(tok, 0), form(tok, 1)}));
  app_common_destory_g_wnd();
}

TEST(PushFormTest, EmptyTokenKeepsBothAmpersandsAndAFieldThatDoesNotFitFails) {
  push_register_info info{};
  snprintf(info.peer_id, sizeof info.peer_id, "P1");
  snprintf(info.os_version, sizeof info.os_version, "6.1");
  snprintf(info.client_version, sizeof info.client_version, "3.9.1.338");
  char text[PUSH_FORM_SIZE] = {};
  ASSERT_EQ(push_register_form_text(&info, text, PUSH_FORM_FILL), 0);
  EXPECT_STREQ(text, "peerid=P1&&ios=6.1&ver=3.9.1.338&act=0");
  memset(info.token, 'a', 255);
  char small[64] = {};
  EXPECT_EQ(push_register_form_text(&info, small, 40), PUSH_ERR_NO_ROOM);
  // The body: "+" and "&" of the Base64 never reach the form as themselves.
  std::string body = push_register_body("\xfb\xef\xbe");
  EXPECT_EQ(body.substr(0, 2), "c=");
  EXPECT_EQ(body.find('+'), std::string::npos);
  EXPECT_NE(body.find("%2B"), std::string::npos);
}

TEST(PushFormTest, PayloadTextsGiveTheirMessages) {
  struct Case {
    const char *payload;
    const char *message;
  } cases[] = {
      {"{aps = {alert = \"Hello\"; badge = 1;};}", "Hello"},
      {"{aps = {alert = {\"action-loc-key\" = Open; body = \"Watch now\";};};}", "Watch now"},
      {"{aps = {alert = Plain words; sound = default;};}", "Plain words"},
      {"{aps = {badge = 2;};}", ""},
      {"{aps = {alert = \"   \";};}", ""},
      {"{aps = {alert = \"\\U65b0\\U7247\";};}", "新片"},
      {"{aps = {alert = \"line\none\";};}", "lineone"},
      {"alert =", ""},
      {"", ""},
  };
  for (const Case &c : cases)
    EXPECT_EQ(push_message_from_payload(c.payload), c.message) << c.payload;
}

std::vector<std::string> g_refresh;
int32_t (*const kRecorders[])(void) = {
    [] { return g_refresh.push_back("settings"), 0; },
    [] { return g_refresh.push_back("ratings"), 0; },
    [] { return g_refresh.push_back("reports"), 0; },
    [] { return g_refresh.push_back("invalid ads"), 0; },
};
int32_t g_network = 1;

TEST_F(AppShellTest, RefreshRunsInOrderWithANetworkOnly) {
  g_refresh.clear();
  app_refresh_calls calls{kRecorders[0], kRecorders[1], kRecorders[2], kRecorders[3]};
  app_set_refresh_calls(&calls);
  app_set_network_status([] { return g_network; });
  g_network = 0;
  app_update_data();
  h_->idle();
  EXPECT_TRUE(g_refresh.empty());
  g_network = 1;
  app_update_data();
  EXPECT_TRUE(g_refresh.empty());  // on a later turn of the loop
  h_->idle();
  EXPECT_EQ(g_refresh, (std::vector<std::string>{"settings", "ratings", "reports", "invalid ads"}));
  // Back to the foreground: the listener refreshes unless the player is current.
  g_refresh.clear();
  system_event *hub = nullptr;
  ASSERT_EQ(app_module_get_system_event(&hub), 0);
  system_event_new_arrival_foreground(hub);
  h_->idle();
  EXPECT_EQ(g_refresh.size(), 4u);
  app_module_scheduler *s = nullptr;
  ASSERT_EQ(app_module_get_module_scheduler(&s), 0);
  int32_t saved = s->_current;
  s->_current = APP_MODULE_PLAYER;
  g_refresh.clear();
  system_event_new_arrival_foreground(hub);
  h_->idle();
  EXPECT_TRUE(g_refresh.empty());
  s->_current = saved;
  app_set_refresh_calls(nullptr);
  app_set_network_status(nullptr);
}

TEST(AppRegistryTest, GettersBeforeTheRegistryExists) {
  user *u = reinterpret_cast<user *>(1);
  EXPECT_EQ(app_module_get_user(nullptr), 1624);
  EXPECT_EQ(app_module_get_user(&u), APP_ERR_NO_REGISTRY);
  EXPECT_EQ(u, nullptr);
  EXPECT_EQ(app_module_init(), APP_ERR_NO_REGISTRY);
  EXPECT_EQ(app_module_uninit(), APP_ERR_NO_REGISTRY);
  EXPECT_EQ(app_common_init(), 1);
  EXPECT_EQ(app_init(nullptr), -1);
  EXPECT_EQ(app_destroy(nullptr), 0);
}

// ---- Folders of older installations -----------------------------------------------------------

void put(const std::string &path, const std::string &text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}
std::string read(const std::string &path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
bool gone_in_time(const std::string &path) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (fs::exists(path) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !fs::exists(path);
}

TEST(AppMigrationTest, EachOldLayoutEndsWhereTheClientLooks) {
  qvtest::TempDir dir;
  // The oldest: the documents folder held the client's folders itself.
  {
    std::string docs = dir.path() + "/a/Documents/", home = docs + ".config/",
                temp = dir.path() + "/a/tmp/";
    put(docs + "QZDownload/film.mp4", "film");
    put(docs + "QZWifi/up.avi", "upload");
    put(docs + "score.dat", "scores");
    fs::create_directories(home);
    app_move_config_on_update(docs.c_str(), home.c_str(), temp.c_str());
    EXPECT_EQ(read(home + "QZDownload/film.mp4"), "film");
    EXPECT_EQ(read(home + "QZWifi/up.avi"), "upload");
    EXPECT_EQ(read(home + "score.dat"), "scores");
    EXPECT_FALSE(fs::exists(docs + "QZDownload"));
  }
  // A "config/" folder of the documents folder; an old temporary folder without "movie/".
  {
    std::string docs = dir.path() + "/b/Documents/", home = docs + ".config/",
                temp = dir.path() + "/b/tmp/";
    put(docs + "config/history.dat", "history");
    put(docs + "config/ads/ad_list.dat", "ads");
    put(home + "tmp/4242/poster.jpg", "poster");
    app_move_config_on_update(docs.c_str(), home.c_str(), temp.c_str());
    EXPECT_EQ(read(home + "history.dat"), "history");
    EXPECT_EQ(read(home + "ads/ad_list.dat"), "ads");
    EXPECT_EQ(read(temp + "movie/4242/poster.jpg"), "poster");
    EXPECT_TRUE(gone_in_time(docs + "config"));
    EXPECT_TRUE(gone_in_time(home + "tmp"));
  }
  // An old temporary folder with "movie/": its entries go into the temporary folder itself.
  {
    std::string docs = dir.path() + "/c/Documents/", home = docs + ".config/",
                temp = dir.path() + "/c/tmp/";
    put(home + "tmp/movie/7/list.cxml", "list");
    put(home + "tmp/main_frame.cxml", "frame");
    app_move_config_on_update(docs.c_str(), home.c_str(), temp.c_str());
    EXPECT_EQ(read(temp + "movie/7/list.cxml"), "list");
    EXPECT_EQ(read(temp + "main_frame.cxml"), "frame");
    EXPECT_TRUE(gone_in_time(home + "tmp"));
  }
}

}  // namespace app_shell_test
}  // namespace
