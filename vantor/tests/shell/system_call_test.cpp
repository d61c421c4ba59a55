// Platform calls: URLs handed to a recording xdg-open first on PATH, the volume, the status bar
// and the root view on a headless application.
#include "shell/system_call.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "linux_interface/quorvan_delegate.h"
#include "linux_interface/quorvan_view.h"
#include "platform/audio_session.h"
#include "platform/clock.h"
#include "platform/headless_backend.h"
#include "platform/reachability.h"
#include "temp_dir.h"

namespace {

// Checks the platform calls with the system replaced by things the tests can look into. Browser
// calls find a script named xdg-open in a temporary folder placed first on PATH, which logs how
// many arguments it got and the first of them. The status bar, frame and idle timer are read back
// from an application on a headless backend with a manual clock, launched with this delegate,
// which ignores its events.
class PlainDelegate : public QuorvanDelegate {
 public:
  void openUrl(const char *, const char *) override {}
  void didReceiveRemoteNotification(const char *) override {}
  void regesterPushNotificationSuccess(const char *) override {}
  void regesterPushNotificationFailed(int32_t) override {}
};

class SystemCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *path = getenv("PATH");
    // The text is copied because the setenv below may invalidate the pointer from getenv; TearDown
    // needs it to restore PATH.
    old_path_ = path != nullptr ? path : "";
    std::string script = dir_.file("xdg-open");
    // The stream is a temporary and closes at the end of the statement, so the script is complete
    // before it is run. It appends "count|first argument" to the file "opened".
    std::ofstream(script) << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" +
                                 dir_.file("opened") + "'\n";
    // Without the execute bit the search along PATH would not run the script.
    chmod(script.c_str(), 0755);
    setenv("PATH", (dir_.path() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }
  // Read straight after the calls, so the tests rely on the script having finished when a call
  // returns. Before the first open the file is missing and the text is empty.
  std::string opened() {
    std::ifstream in(dir_.file("opened"));
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  qvtest::TempDir dir_;
  std::string old_path_;
};

TEST_F(SystemCallTest, OnlyHttpAddressesReachXdgOpenAsOneArgument) {
  EXPECT_EQ(system_call_open_url_in_browser(nullptr), -1);
  // The blank, the ";" and the "$(...)" arrive unchanged with an argument count of 1, which shows
  // that no shell took the address apart.
  EXPECT_EQ(system_call_open_url_in_browser("http://127.0.0.1/a b;$(touch x)"), 0);
  EXPECT_EQ(system_call_open_url_in_browser("file:///etc/passwd"), 1);
  EXPECT_EQ(system_call_open_url_in_browser("javascript:alert(1)"), 1);
  // An https address is refused as well when it holds a line break.
  EXPECT_EQ(system_call_open_url_in_browser("https://127.0.0.1/\nx"), 1);
  // One line for five calls: null answers -1, the refused addresses answer 1, and none of them
  // starts the script.
  EXPECT_EQ(opened(), "1|http://127.0.0.1/a b;$(touch x)\n");
  // The store address the system cannot open falls back to the web address.
  EXPECT_EQ(system_call_open_url_on_app_store("itms-apps://app/1", "https://127.0.0.1/w"), 0);
  EXPECT_EQ(system_call_open_url_on_app_store(nullptr, "http://127.0.0.1/v"), 0);
  // A store address that can be opened is used alone; the log below has no second line for the web
  // address.
  EXPECT_EQ(system_call_open_url_on_app_store("https://127.0.0.1/s", "http://127.0.0.1/w"), 0);
  // Without a web address the call answers 1 and opens nothing, although the same store address
  // worked just above: it is logged once.
  EXPECT_EQ(system_call_open_url_on_app_store("https://127.0.0.1/s", nullptr), 1);
  EXPECT_EQ(opened(),
            "1|http://127.0.0.1/a b;$(touch x)\n1|https://127.0.0.1/w\n1|http://127.0.0.1/v\n"
            "1|https://127.0.0.1/s\n");
}

TEST_F(SystemCallTest, VolumeReadsBackInHundredths) {
  EXPECT_EQ(system_call_change_volume(0.5f), 0);
  EXPECT_EQ(system_call_get_current_volume(), 50);
  system_call_change_volume(1.0f);
  EXPECT_EQ(system_call_get_current_volume(), 100);
}

TEST(SystemCallAppTest, StatusBarShowsAndRootViewTakesTheScreen) {
  // The source is set for the whole process, so the last line of the test takes it away again. Its
  // kWifi is read back as 1 below.
  platform::reachability_set_status_source(
      [](platform::Reachability::Kind) { return platform::NetworkStatus::kWifi; });
  platform::ManualClock clock{1000};
  auto backend = std::make_unique<platform::HeadlessBackend>(platform::ScreenInfo(), &clock);
  auto app = std::make_unique<platform::Application>(std::move(backend), clock);
  PlainDelegate delegate;
  ASSERT_TRUE(app->launch(delegate, platform::LaunchOptions()));
  ASSERT_NE(delegate.context(), nullptr);
  app->set_status_bar_hidden(true, false);
  // Leaves 20 units for a status bar, 20 + 748 = 768, so the test can see the frame being set back
  // to the full screen.
  delegate.context()->set_frame(platform::Rect{0, 20, 1024, 748});
  EXPECT_EQ(system_call_show_title_bar(1), 0);
  EXPECT_FALSE(app->status_bar_hidden());
  EXPECT_EQ(app->status_bar_style(), 1);
  EXPECT_TRUE(delegate.context()->frame() == (platform::Rect{0, 0, 1024, 768}));
  EXPECT_EQ(system_call_show_title_bar(0), 0);
  EXPECT_TRUE(app->status_bar_hidden());
  EXPECT_EQ(system_call_get_current_network_status(), 1);
  EXPECT_EQ(system_call_set_notify_transport_mode(1), 0);
  EXPECT_EQ(delegate.getNotifyTransportMode(), 1);
  EXPECT_EQ(system_call_disable_lock_screen(1), 0);
  EXPECT_TRUE(app->idle_timer_disabled());
  app->finish();
  // The delegate is declared after the application and would be destroyed before it. Ending the
  // application here keeps both delegate and clock alive for as long as it can use them.
  app.reset();
  platform::reachability_set_status_source(nullptr);
}

}  // namespace
