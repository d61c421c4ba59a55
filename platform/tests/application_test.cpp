/*
 * Exercises the application's lifecycle, event delivery, command line and quit paths without a
 * real display. The fixture's tests launch the application over a headless backend, feed it
 * platform events, let its run loop handle them, and then compare the recorded callbacks or the
 * drawn pixels with what is expected. The remaining tests need no fixture: they parse argument
 * lists, catch a real SIGTERM in this process, and run the whole program in a forked child to see
 * that a signal can end it.
 */
#include "platform/application.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "platform/headless_backend.h"
#include "platform/notification.h"
#include "platform/quit_signals.h"
#include "platform/view.h"

namespace platform {
namespace {

// Callbacks append to one list, so a single comparison checks their order and also that nothing
// was called twice or in excess.
class RecordingDelegate : public ApplicationDelegate {
 public:
  // A test sets this to false before launching to play a delegate that refuses the launch.
  bool launch_result = true;
  std::vector<std::string> calls;

  bool did_finish_launching(Application &) override {
    calls.push_back("launch");
    return launch_result;
  }
  void will_resign_active(Application &) override { calls.push_back("resign"); }
  void did_enter_background(Application &) override { calls.push_back("background"); }
  void will_enter_foreground(Application &) override { calls.push_back("foreground"); }
  void did_become_active(Application &) override { calls.push_back("active"); }
  void will_terminate(Application &) override { calls.push_back("terminate"); }
  bool open_url(Application &, const std::string &url) override {
    calls.push_back("open " + url);
    return true;
  }
  void did_fail_to_register_for_remote_notifications(Application &, int32_t code) override {
    calls.push_back("push failed " + std::to_string(code));
  }
  // Only recorded: the fixture holds its delegate by value, so there is nothing to free here.
  void release(Application &) override { calls.push_back("release"); }
};

class ApplicationTest : public ::testing::Test {
 protected:
  // The raw backend pointer is taken before ownership moves into the application, so it is valid
  // only while app_ lives. clock_ is declared first because the backend and the application refer
  // to it and must be destroyed before it.
  explicit ApplicationTest(int32_t scale = 1) {
    auto backend = std::make_unique<HeadlessBackend>(ScreenInfo{1024, 768, scale}, &clock_);
    backend_ = backend.get();
    app_ = std::make_unique<Application>(std::move(backend), clock_);
  }
  void inject(EventType type) { backend_->inject(PlatformEvent{type}); }

  ManualClock clock_;
  HeadlessBackend *backend_ = nullptr;
  std::unique_ptr<Application> app_;
  RecordingDelegate delegate_;
};

// Losing focus only resigns, while minimising an active application resigns and then enters the
// background. Restoring brings it to the foreground but not to active; that takes a focus event.
// Focus arriving straight from the background supplies both steps. Quitting while active resigns
// before terminating, without a background call.
TEST_F(ApplicationTest, WindowEventsBecomeLifecycleCallsInOrder) {
  EXPECT_EQ(Application::shared(), app_.get());
  ASSERT_TRUE(app_->launch(delegate_, LaunchOptions()));
  EXPECT_EQ(app_->state(), Application::State::kActive);
  inject(EventType::kFocusGained);  // already active: nothing
  inject(EventType::kFocusLost);
  inject(EventType::kFocusGained);
  inject(EventType::kMinimised);
  inject(EventType::kMinimised);  // already in the background: nothing
  inject(EventType::kRestored);
  inject(EventType::kFocusGained);
  inject(EventType::kMinimised);
  inject(EventType::kFocusGained);  // straight back from the background
  inject(EventType::kQuit);
  EXPECT_EQ(app_->run(), 0);
  EXPECT_EQ(delegate_.calls,
            (std::vector<std::string>{"launch", "active", "resign", "active", "resign",
                                      "background", "foreground", "active", "resign", "background",
                                      "foreground", "active", "resign", "terminate", "release"}));
  EXPECT_EQ(app_->delegate(), nullptr);
}

// A refused launch still hands the delegate back through release, but gives no active, resign or
// terminate call, and run reports 1.
TEST_F(ApplicationTest, FailedLaunchReleasesWithoutRunning) {
  delegate_.launch_result = false;
  EXPECT_FALSE(app_->launch(delegate_, LaunchOptions()));
  EXPECT_EQ(app_->run(), 1);
  EXPECT_EQ(delegate_.calls, (std::vector<std::string>{"launch", "release"}));
}

TEST_F(ApplicationTest, CommandLineFileIsOpenedAfterLaunchAndQuitAfterLaunchEnds) {
  LaunchOptions options;
  // The space checks the escaping: the path reaches the delegate as a file URL with %20, its
  // slashes kept.
  options.open_path = "/films/a b.mp4";
  options.quit_after_launch = true;
  ASSERT_TRUE(app_->launch(delegate_, options));
  app_->register_for_remote_notifications(7);
  EXPECT_EQ(app_->run(), 0);
  EXPECT_EQ(delegate_.calls,
            (std::vector<std::string>{"launch", "active", "open file:///films/a%20b.mp4",
                                      "push failed 3010", "resign", "terminate", "release"}));
}

TEST_F(ApplicationTest, TerminateFromAnotherThreadEndsRun) {
  ASSERT_TRUE(app_->launch(delegate_, LaunchOptions()));
  // The call may land before run starts or while it waits; run has to return in both cases.
  std::thread other([this] { app_->terminate(); });
  EXPECT_EQ(app_->run(), 0);
  other.join();
  EXPECT_EQ(delegate_.calls.back(), "release");
}

class ApplicationScale2Test : public ApplicationTest {
 protected:
  ApplicationScale2Test() : ApplicationTest(2) {}
};

TEST_F(ApplicationScale2Test, DisplaysTouchesAndTheScreen) {
  ASSERT_TRUE(app_->launch(delegate_, LaunchOptions()));
  std::vector<std::string> seen;
  auto &center = NotificationCenter::default_center();
  // The center is shared by the process and these lambdas capture a local by reference, so both
  // observers are removed before the test ends.
  ObserverId a = center.add_observer(kScreenDidConnectNotification, nullptr,
                                     [&](const Notification &) { seen.push_back("connect"); });
  ObserverId b = center.add_observer(kScreenDidDisconnectNotification, nullptr,
                                     [&](const Notification &) { seen.push_back("disconnect"); });
  app_->set_touch_handler([&](const PlatformEvent &e) {
    seen.push_back("touch " + std::to_string(int(e.x)) + "," + std::to_string(int(e.y)));
  });
  inject(EventType::kDisplayConnected);
  // At scale 2 the position still arrives unscaled: 12.5 is cut to 12 by the handler's int
  // conversion, not doubled to 25.
  backend_->inject(PlatformEvent{EventType::kTouchBegan, 12.5f, 30.f, 1, 0});
  inject(EventType::kDisplayDisconnected);

  Window window(Rect{0, 0, 1024, 768});
  window.set_background_color(0xFF336699u);
  window.make_key_and_visible();
  app_->run_loop().run_until_idle();
  center.remove_observer(a);
  center.remove_observer(b);
  EXPECT_EQ(seen, (std::vector<std::string>{"connect", "touch 12,30", "disconnect"}));

  Image shot = backend_->snapshot();
  EXPECT_EQ(shot.width, 2048);
  EXPECT_EQ(shot.height, 1536);
  // 1024x768 points at scale 2 make 2048x1536 pixels, so this is the last one; the reads outside
  // that range below give 0.
  EXPECT_EQ(shot.at(2047, 1535), 0xFF336699u);
  EXPECT_EQ(backend_->pixel(2047, 1535), 0xFF336699u);
  EXPECT_EQ(backend_->pixel(2048, 0), 0u);
  EXPECT_EQ(backend_->pixel(0, -1), 0u);
  int32_t presents = backend_->present_count();
  app_->run_loop().run_until_idle();
  EXPECT_EQ(backend_->present_count(), presents);  // nothing changed, nothing drawn
  // An expose asks for one new present although no view has changed.
  inject(EventType::kExposed);
  app_->run_loop().run_until_idle();
  EXPECT_EQ(backend_->present_count(), presents + 1);

  app_->set_idle_timer_disabled(true);
  EXPECT_FALSE(backend_->screen_saver_enabled());
  // This test pumps the loop itself and never calls run, so it ends the application here, while
  // the window and the delegate still exist.
  app_->finish();
}

// Both spellings of the scale option are accepted; a scale of 3, a missing value, an unknown
// option and a second path are refused. For refused rows only the error text is checked, so their
// other columns are not compared.
TEST(LaunchOptions, CommandLines) {
  struct Case {
    std::vector<const char *> args;
    bool ok;
    bool headless;
    int32_t scale;
    const char *path;
  } cases[] = {
      {{}, true, false, 1, ""},
      {{"--headless", "--scale", "2"}, true, true, 2, ""},
      {{"--scale=2", "/x/film.mp4"}, true, false, 2, "/x/film.mp4"},
      {{"--scale", "3"}, false, false, 1, ""},
      {{"--scale"}, false, false, 1, ""},
      {{"--bogus"}, false, false, 1, ""},
      {{"a.mp4", "b.mp4"}, false, false, 1, ""},
  };
  for (const Case &c : cases) {
    // The first entry stands for the program's name. No null pointer follows the last argument, so
    // the parser must stop at argc.
    std::vector<char *> argv{const_cast<char *>("lumbra-hd")};
    for (const char *a : c.args) argv.push_back(const_cast<char *>(a));
    LaunchOptions options;
    std::string error;
    bool ok = parse_launch_options(int(argv.size()), argv.data(), &options, &error);
    EXPECT_EQ(ok, c.ok) << error;
    if (!ok) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(options.headless, c.headless);
    EXPECT_EQ(options.scale, c.scale);
    EXPECT_EQ(options.open_path, c.path);
  }
}

TEST(QuitSignalWatcher, TurnsSigtermIntoACall) {
  QuitSignalWatcher watcher;
  std::promise<int> got;
  // Watching has to begin before the signal is sent, since SIGTERM's default action would end the
  // test program.
  ASSERT_TRUE(watcher.start([&](int signal) { got.set_value(signal); }));
  kill(getpid(), SIGTERM);
  EXPECT_EQ(got.get_future().get(), SIGTERM);
  watcher.stop();
}

// A quit signal ends the program even while its UI thread is held up by long work (here a
// launch that would take two minutes, as a huge document built into screens would): the
// program does not wait for the work to end.
TEST(ApplicationMain, QuitSignalEndsAProgramWhoseUiThreadIsBusy) {
  // The child writes one byte from inside its launch, so the parent sends the signal only once the
  // UI thread is in the long work.
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    struct BusyDelegate : RecordingDelegate {
      int fd = -1;
      bool did_finish_launching(Application &) override {
        ssize_t n = write(fd, "x", 1);
        (void)n;
        sleep(120);
        return true;
      }
    };
    LaunchOptions options;
    options.headless = true;
    application_main(options, [&]() -> std::unique_ptr<ApplicationDelegate> {
      auto delegate = std::make_unique<BusyDelegate>();
      delegate->fd = ready[1];
      return delegate;
    });
    // _exit skips the exit handlers and static destructors that the child inherited from the test
    // program, and 3 tells this ending from a clean quit's 0.
    _exit(3);  // the busy work ran to its end: the quit waited for it
  }
  // With the parent's copy of the write end closed, the read below returns 0 instead of blocking
  // if the child dies before writing.
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(1, read(ready[0], &c, 1));
  close(ready[0]);
  kill(child, SIGTERM);
  auto start = std::chrono::steady_clock::now();
  int status = 0;
  pid_t done = 0;
  // Polls for at most 60 seconds, half of the child's 120 second sleep, so a quit that waits for
  // the work cannot pass.
  while ((done = waitpid(child, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
    usleep(10 * 1000);
  }
  if (done == 0) {
    // Kills and reaps the child so that none is left behind; done stays 0, which makes the
    // assertion below fail.
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  ASSERT_EQ(child, done) << "the quit waited for the busy UI thread";
  // Being killed by the signal itself is not enough: the child must exit on its own, with status
  // 0.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
}  // namespace platform
