/*
 * Checks the texts exchanged with the push service and the registration that an application runs
 * against it. The fixture points the service at a scripted server, launches the application and
 * registers; the script picks its answer by request index, a token first and messages after it.
 * Outcomes show up as delegate calls or as the icon's badge while the test keeps the run loop
 * turning. A script has to be set before launch(), because that registers straight away.
 */
#include "platform/push_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "env_guard.h"
#include "platform/application.h"
#include "platform/headless_backend.h"
#include "scripted_server.h"

namespace platform {
namespace {

using qvtest::ScriptedReply;
using qvtest::ScriptedRequest;
using qvtest::ScriptedServer;

TEST(PushWireTest, WaitAnswersAndTokenTexts) {
  // A body is a "badge=N" line followed by the payload, which is kept as it stands, later line
  // feeds included. The first line feed is required even when no payload follows: "badge=0\n"
  // parses and "badge=1" does not. The number may go down to -1 but not to -2.
  struct Case {
    const char *body;
    bool ok;
    int32_t badge;
    const char *payload;
  } cases[] = {
      {"badge=-1\n{aps = {alert = Hi;};}", true, -1, "{aps = {alert = Hi;};}"},
      {"badge=3\n{\n    aps = {};\n}", true, 3, "{\n    aps = {};\n}"},
      {"badge=0\n", true, 0, ""},
      {"badge=\n{}", false, 0, ""},
      {"badge=-2\n{}", false, 0, ""},
      {"badge=1x\n{}", false, 0, ""},
      {"badge=9999999\n{}", false, 0, ""},
      {"badge=1", false, 0, ""},
      {"{aps = {};}", false, 0, ""},
  };
  for (const Case &c : cases) {
    PushMessage m;
    ASSERT_EQ(parse_push_message(c.body, &m), c.ok) << c.body;
    // For refused bodies the badge and payload columns are only fillers and are not compared.
    if (!c.ok) continue;
    EXPECT_EQ(m.badge, c.badge) << c.body;
    EXPECT_EQ(m.payload, c.payload) << c.body;
  }
  // The digits are grouped in eights and the last group may be shorter: 18 digits give 8, 8 and 2.
  EXPECT_EQ(push_token_description("0123456789abcdef01"), "<01234567 89abcdef 01>");
  EXPECT_EQ(push_token_description("ab12"), "<ab12>");
}

// Turns each callback into one line of text, so that a single comparison checks which calls came,
// with what values and in what order.
class Recorder : public ApplicationDelegate {
 public:
  bool did_finish_launching(Application &) override { return true; }
  void did_register_for_remote_notifications(Application &, const std::string &token) override {
    calls.push_back("token " + token);
  }
  void did_fail_to_register_for_remote_notifications(Application &, int32_t code) override {
    calls.push_back("failed " + std::to_string(code));
  }
  void did_receive_remote_notification(Application &, const std::string &payload) override {
    calls.push_back("message " + payload);
  }
  std::vector<std::string> calls;
};

// The application with the push service at a scripted server of the test.
class PushConnectionTest : public ::testing::Test {
 protected:
  // The badge is set through a free function and not on the application, so it is zeroed here and
  // in the destructor to keep one test's number out of the next.
  PushConnectionTest() {
    auto backend = std::make_unique<HeadlessBackend>(ScreenInfo{1024, 768, 1}, &clock_);
    backend_ = backend.get();
    app_ = std::make_unique<Application>(std::move(backend), clock_);
    set_icon_badge_number(0);
  }
  // The application is destroyed by hand because delegate_ is declared after app_ and would
  // otherwise be destroyed first, leaving the application with a dangling delegate. The server is
  // released before that, as a script may have left a request hanging.
  ~PushConnectionTest() override {
    server_.release();
    app_.reset();
    set_icon_badge_number(0);
  }
  // The port is known only once the server has started, and the environment has to name it before
  // the application registers.
  void launch() {
    ASSERT_TRUE(server_.start());
    env_.set(kPushServerEnvironment,
             ("http://127.0.0.1:" + std::to_string(server_.port())).c_str());
    ASSERT_TRUE(app_->launch(delegate_, LaunchOptions()));
    app_->register_for_remote_notifications(7);
  }
  template <typename Cond>
  bool run_until(Cond cond) {
    // The deadline uses real time, since the answers come over a real socket and clock_ stands
    // still unless a test moves it. The condition is tested once more at the end, so success in
    // the last pass counts.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!cond() && std::chrono::steady_clock::now() < deadline) app_->run_loop().run_pass(20);
    return cond();
  }
  static std::string request_line(const ScriptedRequest &r) {
    return r.head.substr(0, r.head.find("\r\n"));
  }

  qvtest::EnvGuard env_;
  qvtest::ScriptedServer server_;
  ManualClock clock_;
  HeadlessBackend *backend_ = nullptr;
  std::unique_ptr<Application> app_;
  Recorder delegate_;
};

TEST_F(PushConnectionTest, TokenThenMessagesWhileActiveAndTheBadgeOnlyInTheBackground) {
  // Holds back the third answer until the application is in the background. Without it "{two}"
  // could arrive while the application is still active and reach the delegate.
  std::promise<void> minimised;
  std::shared_future<void> went = minimised.get_future().share();
  server_.set_script([went](const ScriptedRequest &, size_t index) {
    // The line break after the token is not part of it, as the description and the next request
    // show.
    if (index == 0) return ScriptedReply::answer(ScriptedServer::http_ok("0a1b2c3d4e5f6789ff\r\n"));
    if (index == 1) return ScriptedReply::answer(ScriptedServer::http_ok("badge=-1\n{one}"));
    if (index == 2) {
      // (The script runs under the server's lock: a test that failed before does not hold it
      // for long.)
      went.wait_for(std::chrono::seconds(10));
      return ScriptedReply::answer(ScriptedServer::http_ok("badge=4\n{two}"));
    }
    return ScriptedReply::hang();
  });
  launch();
  ASSERT_TRUE(run_until([&] { return delegate_.calls.size() >= 2; }));
  EXPECT_EQ(delegate_.calls,
            (std::vector<std::string>{"token <0a1b2c3d 4e5f6789 ff>", "message {one}"}));
  // In the background the second message only sets the icon's badge.
  backend_->inject(PlatformEvent{EventType::kMinimised});
  app_->run_loop().run_until_idle();
  ASSERT_EQ(app_->state(), Application::State::kBackground);
  minimised.set_value();
  ASSERT_TRUE(run_until([&] { return app_->icon_badge_number() == 4; }));
  // The count is still 2, so the payload "{two}" did not reach the delegate.
  EXPECT_EQ(delegate_.calls.size(), 2u);
  // The device registers under its id and waits with the token it was given.
  std::vector<ScriptedRequest> requests = server_.requests();
  ASSERT_GE(requests.size(), 3u);
  std::string id = push_device_id();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(request_line(requests[0]), "GET /register?device=" + id + " HTTP/1.1");
  // Searching backwards from position 0 matches only at the start, which leaves the timeout's
  // value open.
  EXPECT_EQ(request_line(requests[1]).rfind("GET /wait?token=0a1b2c3d4e5f6789ff&timeout=", 0), 0u)
      << request_line(requests[1]);
}

TEST_F(PushConnectionTest, AnAnswerThatIsNoTokenFailsTheRegistration) {
  // The HTTP answer itself succeeds; the registration fails because the body is not a token.
  server_.set_script([](const ScriptedRequest &, size_t) {
    return ScriptedReply::answer(ScriptedServer::http_ok("<b>busy</b>"));
  });
  launch();
  ASSERT_TRUE(run_until([&] { return !delegate_.calls.empty(); }));
  EXPECT_EQ(delegate_.calls,
            std::vector<std::string>{"failed " + std::to_string(kHttpBadServerResponse)});
  // Nothing more is asked of the service, until the program registers again.
  app_->run_loop().run_until_idle();
  EXPECT_EQ(server_.requests().size(), 1u);
  app_->register_for_remote_notifications(7);
  ASSERT_TRUE(run_until([&] { return delegate_.calls.size() == 2; }));
  EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(PushConnectionTest, AServiceThatIsNotThereFailsTheRegistration) {
  launch();
  // The server must run during launch(), which needs its port, so it stops only after the
  // registration has begun. How far the request got by then varies, and the check below accepts
  // any negative code.
  server_.stop();
  // The address of a stopped server: nothing listens there.
  ASSERT_TRUE(run_until([&] { return !delegate_.calls.empty(); }));
  ASSERT_EQ(delegate_.calls.size(), 1u);
  EXPECT_EQ(delegate_.calls[0].rfind("failed -", 0), 0u) << delegate_.calls[0];
}

}  // namespace
}  // namespace platform
