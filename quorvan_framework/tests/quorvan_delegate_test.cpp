/*
 * Drives a QuorvanDelegate through a platform::Application on a headless backend and compares what
 * comes out with exact sequences. Two records are kept: the delegate appends a line of text for
 * each hook, and a trace callback copies the events that the framework runs. Input enters as
 * injected platform events, posted queue events or changed fixture members, and running the loop
 * carries it to the delegate. Launch has to succeed before there are queues and a window to look
 * at. Tests that count events drain the loop and clear the trace after launch, so that start-up
 * events are not counted.
 */
#include "linux_interface/quorvan_delegate.h"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "env_guard.h"
#include "eui/eui_module.h"
#include "eui/eui_thread.h"
#include "event/event.h"
#include "event/event_process.h"
#include "event/event_queue.h"
#include "linux_interface/quorvan_timer.h"
#include "linux_interface/quorvan_view.h"
#include "platform/audio_session.h"
#include "platform/folders.h"
#include "platform/headless_backend.h"
#include "platform/view.h"
#include "temp_dir.h"
#include "timer/eui_timer.h"
#include "widget/widget.h"

namespace {

// Two decimals turn the float into text that can be compared exactly: 1.0f gives "volume 1.00" and
// 0.25f gives "volume 0.25".
std::string fmt_volume(float v) {
  char text[32];
  snprintf(text, sizeof(text), "volume %.2f", v);
  return text;
}

// A delegate as the application's would be: it starts the framework in its preparation and
// records every hook.
class RecordingDelegate : public QuorvanDelegate {
 public:
  std::vector<std::string> hooks;
  int32_t preparation_result = 0;
  int32_t init_result = 0;
  bool register_push = false;
  eui_instance *instance = nullptr;

  // With a nonzero preparation_result this returns before init_eui, so instance stays null.
  // unInitApplication still follows such a failure and then passes that null on to uninit_eui.
  int32_t preparationInit() override {
    hooks.push_back("preparationInit");
    if (preparation_result != 0) return preparation_result;
    eui_thread_init();
    // The delegate goes in as a base-class pointer and comes back from get_module_custom_data(),
    // which the lifecycle test compares with the delegate's address.
    instance = init_eui(static_cast<QuorvanDelegate *>(this), 1);
    return instance != nullptr ? 0 : 1;
  }
  int32_t initApplication() override {
    hooks.push_back("initApplication");
    // Only asks. The answer is recorded later in the run, after the hooks for the opened file and
    // the displays.
    if (register_push) application()->register_for_remote_notifications(7);
    return init_result;
  }
  // Ends what preparationInit started and drops the pointer to it. In the sequences checked below
  // that contain this hook it is the last entry, after a normal quit as well as after a failed
  // launch.
  int32_t unInitApplication() override {
    hooks.push_back("unInitApplication");
    uninit_eui(instance);
    instance = nullptr;
    return 0;
  }
  int32_t backgroundApplication() override { return note("backgroundApplication"); }
  int32_t foregroundApplication() override { return note("foregroundApplication"); }
  int32_t pausedApplication() override { return note("pausedApplication"); }
  int32_t resumeApplication() override { return note("resumeApplication"); }
  int32_t exitApplication() override { return note("exitApplication"); }
  int32_t volumeHasChanged(float volume) override { return note(fmt_volume(volume)); }
  // The new status stands first: "network 2<-0" means that it is 2 now and was 0 before.
  void notifyNetworkStatusOrTypeHasBeenChanged(int32_t current, int32_t previous) override {
    note("network " + std::to_string(current) + "<-" + std::to_string(previous));
  }
  void notifyHdmiPortHasBeenChanged(int32_t connected) override {
    note("hdmi " + std::to_string(connected));
  }
  void openUrl(const char *path, const char *filename) override {
    note(std::string("open ") + path + " " + filename);
  }
  void didReceiveRemoteNotification(const char *payload) override {
    note(std::string("push ") + payload);
  }
  void regesterPushNotificationSuccess(const char *token) override {
    note(std::string("push token ") + token);
  }
  void regesterPushNotificationFailed(int32_t code) override {
    note("push failed " + std::to_string(code));
  }

 private:
  // Returns 0 so that the hooks with an int32_t result can pass it straight on as their own
  // success code.
  int32_t note(const std::string &text) {
    hooks.push_back(text);
    return 0;
  }
};

// Holds copies of the two fields that tests look at, so a check made after the loop has run does
// not depend on the event still existing.
struct Traced {
  int32_t id;
  intptr_t param;
};

// user is the vector that SetUp registered along with this function. Tests pack small integers
// into the pointer parameter, so reinterpret_cast<void *>(7) is read back here as 7.
void record_trace(const event *ev, void *user) {
  static_cast<std::vector<Traced> *>(user)->push_back(
      {ev->id, reinterpret_cast<intptr_t>(ev->param)});
}

class DelegateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda reads wifi_ and internet_ at each call, so a test changes the reported status by
    // assigning those members. It holds this, which is why TearDown has to take it out again.
    platform::reachability_set_status_source([this](platform::Reachability::Kind kind) {
      return kind == platform::Reachability::Kind::kLocalWifi ? wifi_ : internet_;
    });
    // One test leaves the volume at 0.25, and other tests expect "volume 1.00" on regaining focus,
    // so it is put back to full each time.
    platform::audio_session::set_output_volume(1.0f);
    set_event_trace(record_trace, &trace_);
    auto backend = std::make_unique<platform::HeadlessBackend>(platform::ScreenInfo(), &clock_);
    // Taken before the move below, after which the unique_ptr here is empty. The application owns
    // the backend from then on, so backend_ is good only as long as app_ is.
    backend_ = backend.get();
    app_ = std::make_unique<platform::Application>(std::move(backend), clock_);
  }
  // The application finishes and is destroyed while the trace and the status source are still in
  // place, because ending it may still use them. Only then are both cleared, since they point into
  // this fixture.
  void TearDown() override {
    app_->finish();
    app_.reset();
    set_event_trace(nullptr, nullptr);
    platform::reachability_set_status_source(nullptr);
  }
  void inject(platform::EventType type) { backend_->inject(platform::PlatformEvent{type}); }
  bool launch(const platform::LaunchOptions &options = platform::LaunchOptions()) {
    return app_->launch(delegate_, options);
  }
  std::vector<int32_t> traced_ids() const {
    std::vector<int32_t> ids;
    for (const Traced &t : trace_) ids.push_back(t.id);
    return ids;
  }
  void clear_hooks() { delegate_.hooks.clear(); }

  platform::ManualClock clock_{5000};
  platform::HeadlessBackend *backend_ = nullptr;
  std::unique_ptr<platform::Application> app_;
  // Declared after app_ and therefore destroyed before it. That does no harm only because TearDown
  // has already reset app_ by then.
  RecordingDelegate delegate_;
  std::vector<Traced> trace_;
  platform::NetworkStatus wifi_ = platform::NetworkStatus::kWifi;
  platform::NetworkStatus internet_ = platform::NetworkStatus::kWifi;
};

// Coming back to the front reports the volume before resumeApplication, after a plain loss of
// focus as well as after being minimised. Quitting pauses first, then exits, then uninitialises.
TEST_F(DelegateTest, HooksComeInTheLifecycleOrder) {
  ASSERT_TRUE(launch());
  EXPECT_EQ(QuorvanDelegate::lastInstance(), &delegate_);
  EXPECT_NE(delegate_.eventQueue(), nullptr);
  EXPECT_NE(delegate_.eventQueueEx(), nullptr);
  EXPECT_EQ(get_module_custom_data(), static_cast<void *>(&delegate_));
  app_->run_loop().run_until_idle();
  // The launch event was posted and reached the framework (it has no widget to run for).
  std::vector<int32_t> ids = traced_ids();
  // Counts one id and leaves the rest of the list open, so other events traced during launch do
  // not matter.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), EUI_EVENT_LAUNCH), 1);
  inject(platform::EventType::kFocusLost);
  inject(platform::EventType::kFocusGained);
  inject(platform::EventType::kMinimised);
  inject(platform::EventType::kRestored);
  inject(platform::EventType::kFocusGained);
  inject(platform::EventType::kQuit);
  EXPECT_EQ(app_->run(), 0);
  EXPECT_EQ(delegate_.hooks,
            (std::vector<std::string>{
                "preparationInit", "initApplication", "network 1<-0",            // launch
                "pausedApplication", "volume 1.00", "resumeApplication",         // focus out and in
                "pausedApplication", "backgroundApplication",                    // minimised
                "foregroundApplication", "volume 1.00", "resumeApplication",     // back
                "pausedApplication", "exitApplication", "unInitApplication"}));  // quit
  // run() has taken the application down, while the delegate object lives on in the fixture. Its
  // pointers must therefore have been cleared and not just left behind.
  EXPECT_EQ(delegate_.eventQueue(), nullptr);  // released
  EXPECT_EQ(delegate_.window(), nullptr);
}

TEST_F(DelegateTest, LaunchBuildsTheWindowAndTheRootView) {
  qvtest::TempDir resources;
  // A 2x1 background picture.
  png_image out = {};
  out.version = PNG_IMAGE_VERSION;
  out.width = 2;
  out.height = 1;
  out.format = PNG_FORMAT_BGRA;
  // In memory BGRA means blue first, so on a little-endian machine each word reads as 0xAARRGGBB:
  // 0xFF102030 is red 0x10, green 0x20, blue 0x30, opaque.
  const uint32_t pixels[] = {0xFF102030u, 0xFF405060u};
  ASSERT_NE(png_image_write_to_file(&out, resources.file("bg.png").c_str(), 0, pixels, 0, nullptr),
            0);
  qvtest::EnvGuard env;
  // Set before launch, since the background picture is looked for in the folder that this variable
  // names.
  env.set("LUMBRA_RESOURCES", resources.path().c_str());
  ASSERT_TRUE(launch());

  ASSERT_NE(delegate_.window(), nullptr);
  EXPECT_TRUE(delegate_.window()->is_key());
  ASSERT_NE(delegate_.context(), nullptr);
  EXPECT_EQ(delegate_.context()->superview(), delegate_.window());
  EXPECT_EQ(delegate_.context()->frame(), (platform::Rect{0, 0, 1024, 768}));
  EXPECT_FALSE(delegate_.context()->opaque());
  EXPECT_TRUE(delegate_.context()->multiple_touch_enabled());
  EXPECT_FALSE(app_->status_bar_hidden());
  EXPECT_EQ(app_->status_bar_style(), 1);
  EXPECT_FALSE(app_->idle_timer_disabled());  // a system of version 4 or later

  app_->run_loop().run_until_idle();
  platform::Image shot = backend_->snapshot();
  EXPECT_EQ(shot.at(0, 0), 0xFF102030u);
  EXPECT_EQ(shot.at(1, 0), 0xFF405060u);
  // The tile is 2 pixels wide, so even columns show its first pixel and odd ones its second.
  // Column 1022 is even, and 767 is the last row of the 768.
  EXPECT_EQ(shot.at(1022, 767), 0xFF102030u);  // tiled

  // The plain colour takes the place of the picture: column 5 is odd and would otherwise show
  // 0xFF405060. The loop has to run once more before the snapshot can show it.
  delegate_.context()->set_background_color(0xFF00FF00u);
  app_->run_loop().run_until_idle();
  EXPECT_EQ(backend_->snapshot().at(5, 5), 0xFF00FF00u);
}

TEST_F(DelegateTest, CrossThreadPostWakesTheWaitingLoop) {
  ASSERT_TRUE(launch());
  // Empties the loop first, so that run() below finds nothing to do and really has to wait.
  app_->run_loop().run_until_idle();
  trace_.clear();
  std::thread other([this] {
    post_event(create_event(nullptr, 1500, reinterpret_cast<void *>(1), nullptr));
    // Comes after the post, so the event is already queued when the loop is told to end and must
    // still be run.
    app_->terminate();
  });
  EXPECT_EQ(app_->run(), 0);  // blocks until the other thread's calls wake it
  // Joining before run() would let both calls finish while nobody waits, and the wake-up would go
  // untested.
  other.join();
  ASSERT_EQ(trace_.size(), 1u);
  EXPECT_EQ(trace_[0].id, 1500);
}

TEST_F(DelegateTest, EventsFromAnotherThreadRunInQueueOrder) {
  ASSERT_TRUE(launch());
  app_->run_loop().run_until_idle();
  trace_.clear();
  widget w{};
  widget *target = &w;
  std::thread other([&] {
    rect area{0, 0, 4, 4};
    post_event(create_event(nullptr, 1500, reinterpret_cast<void *>(1), nullptr));
    post_event(create_paint_event(target, &area));
    post_event(create_event(target, EUI_EVENT_TIMER, reinterpret_cast<void *>(7), nullptr));
    post_event(create_event(nullptr, 1500, reinterpret_cast<void *>(2), nullptr));
    post_event(create_paint_event(target, &area));  // merged into the first
    post_event(create_event(nullptr, EUI_EVENT_QUIT, nullptr, nullptr));
    post_event(create_event(target, EUI_EVENT_TIMER, reinterpret_cast<void *>(7), nullptr));
  });
  // All seven events are queued before the loop runs, so the order seen below is decided by the
  // queue and not by thread timing. Quit was posted sixth and still comes out first.
  other.join();
  app_->run_loop().run_until_idle();
  // Quit first, then the general events; paint and timer events come to the framework only
  // from the platform itself, so the ones popped here are freed without running.
  ASSERT_EQ(trace_.size(), 3u);
  EXPECT_EQ(trace_[0].id, EUI_EVENT_QUIT);
  EXPECT_EQ(trace_[1].param, 1);
  EXPECT_EQ(trace_[2].param, 2);
  event *left = nullptr;
  // Nothing may be left over: the paint and timer events that were not run must have been taken
  // out too.
  EXPECT_EQ(try_pop_event(delegate_.eventQueueEx(), &left), 0);
}

TEST_F(DelegateTest, UiThreadPostsWaitForIdleUnlessTheTransportModeIsSet) {
  // Makes this thread the UI thread, so that the post below counts as coming from the thread that
  // runs the loop.
  set_event_main_thread_id(eui_get_thread_id());
  ASSERT_TRUE(launch());
  app_->run_loop().run_until_idle();
  for (int8_t mode : {0, 1}) {
    delegate_.setNotifyTransportMode(mode);
    std::vector<std::string> log;
    int touches_left = 3;
    // A finger moving: every touch brings the next one in the following pass.
    app_->set_touch_handler([&](const platform::PlatformEvent &) {
      log.push_back("touch");
      // Three touches in all: the test injects the first, and the handler brings two more while
      // the counter goes from 3 to 2 and 1, stopping at 0.
      if (--touches_left > 0) {
        app_->run_loop().perform(
            [&] { backend_->inject(platform::PlatformEvent{platform::EventType::kTouchMoved}); });
      }
    });
    // Captures nothing, so it can be passed as a plain function pointer; the log reaches it
    // through user. It replaces the fixture's own trace callback.
    set_event_trace(
        [](const event *, void *user) {
          static_cast<std::vector<std::string> *>(user)->push_back("event");
        },
        &log);
    inject(platform::EventType::kTouchBegan);
    ASSERT_EQ(post_event(create_event(nullptr, 1500, nullptr, nullptr)), 0);
    app_->run_loop().run_until_idle();
    // In mode 0 the event has to wait until no touch is left. In mode 1 it runs right after the
    // first touch, ahead of the two that follow.
    if (mode == 0) {
      EXPECT_EQ(log, (std::vector<std::string>{"touch", "touch", "touch", "event"}));
    } else {
      EXPECT_EQ(log, (std::vector<std::string>{"touch", "event", "touch", "touch"}));
    }
  }
}

TEST_F(DelegateTest, TimerOf100MsFiresTenTimesInOneVirtualSecond) {
  ASSERT_TRUE(launch());
  app_->run_loop().run_until_idle();
  trace_.clear();
  widget w1{}, w2{};
  widget *a = &w1;
  widget *b = &w2;
  ASSERT_EQ(add_timer(a, 5, 100), 0);
  // Virtual time, so the count is exact: 1000 / 100 gives 10 events. The timer's id, 5, travels in
  // the event's parameter.
  app_->run_loop().run_for(1000);
  ASSERT_EQ(trace_.size(), 10u);
  for (const Traced &t : trace_) {
    EXPECT_EQ(t.id, EUI_EVENT_TIMER);
    EXPECT_EQ(t.param, 5);
  }

  ASSERT_EQ(add_timer(a, 5, 50), 0);  // replaces the first
  EXPECT_EQ(delegate_.timerQueue().size(), 1u);
  trace_.clear();
  app_->run_loop().run_for(1000);
  // 1000 / 50 gives 20. Had the 100 ms timer stayed alongside the new one, there would be 30.
  EXPECT_EQ(trace_.size(), 20u);

  // A timer is known by its widget and id together, so (a, 5), (a, 6) and (b, 5) are three
  // separate timers. Removing the timers of a then leaves only the last.
  add_timer(a, 6, 100);
  add_timer(b, 5, 100);
  EXPECT_EQ(delegate_.timerQueue().size(), 3u);
  EXPECT_EQ(remove_widget_timer(a), 0);
  ASSERT_EQ(delegate_.timerQueue().size(), 1u);
  EXPECT_EQ(delegate_.timerQueue()[0]->mWidget, b);
  remove_timer(b, 5);
  EXPECT_TRUE(delegate_.timerQueue().empty());
  // The run loop's own timers have to be gone as well, not only the entries in the delegate's
  // list.
  EXPECT_EQ(app_->run_loop().timer_count(), 0u);
}

TEST_F(DelegateTest, NetworkChangesNeedTwoNotReachableReports) {
  using Kind = platform::Reachability::Kind;
  ASSERT_TRUE(launch());
  EXPECT_EQ(delegate_.getCurNetStatus(), 1);
  clear_hooks();
  // Drains the loop after each report, so that each one is handled with the status set just before
  // it.
  auto report = [&](Kind kind) {
    platform::reachability_report_change(kind);
    app_->run_loop().run_until_idle();
  };
  wifi_ = platform::NetworkStatus::kNotReachable;
  report(Kind::kLocalWifi);
  EXPECT_TRUE(delegate_.hooks.empty());  // one report is not believed
  report(Kind::kLocalWifi);
  EXPECT_EQ(delegate_.hooks, std::vector<std::string>{"network 0<-1"});
  // Counting starts afresh once a change has been passed on, so it takes both of these reports to
  // produce the single "network 0<-0".
  report(Kind::kLocalWifi);
  report(Kind::kLocalWifi);  // reported again although the status was already 0
  internet_ = platform::NetworkStatus::kMobile;
  report(Kind::kInternet);
  wifi_ = platform::NetworkStatus::kNotReachable;
  report(Kind::kLocalWifi);  // the count starts again after a reachable report
  EXPECT_EQ(delegate_.hooks,
            (std::vector<std::string>{"network 0<-1", "network 0<-0", "network 2<-0"}));
  EXPECT_EQ(delegate_.getCurNetStatus(), 2);
  EXPECT_EQ(delegate_.getPrevNetStatus(), 0);
}

TEST_F(DelegateTest, NoNetworkAtLaunchIsReportedByTheSecondMonitor) {
  // Neither source reaches a network. The first monitor's report is only counted and the second
  // makes two, which gives "0<-0" because the status also starts at 0.
  wifi_ = internet_ = platform::NetworkStatus::kNotReachable;
  ASSERT_TRUE(launch());
  EXPECT_EQ(delegate_.hooks,
            (std::vector<std::string>{"preparationInit", "initApplication", "network 0<-0"}));
}

TEST_F(DelegateTest, FilesPushScreensAndVolumeReachTheirHooks) {
  platform::LaunchOptions options;
  // The hook gets the whole path and also the part after the last slash, here "c.mp4".
  options.open_path = "/a/b/c.mp4";
  delegate_.register_push = true;
  ASSERT_TRUE(launch(options));
  inject(platform::EventType::kDisplayConnected);
  inject(platform::EventType::kDisplayDisconnected);
  app_->run_loop().run_until_idle();
  // Gives the "volume 1.00" entry. It has to come before the other thread lowers the volume for
  // that value to be seen.
  delegate_.initSystemVolume();
  std::thread other([] { platform::audio_session::set_output_volume(0.25f); });
  other.join();
  app_->run_loop().run_until_idle();
  EXPECT_EQ(delegate_.hooks,
            (std::vector<std::string>{"preparationInit", "initApplication", "network 1<-0",
                                      "open /a/b/c.mp4 c.mp4", "hdmi 1", "hdmi 0",
                                      "push failed 3010", "volume 1.00", "volume 0.25"}));
  clear_hooks();
  std::string long_path = "/" + std::string(1100, 'x');
  app_->open_url(platform::file_url_from_path(long_path));  // too long to hand on
  // A web address is not a file to open, so it reaches no hook either.
  app_->open_url("http://example.invalid/page");
  EXPECT_TRUE(delegate_.hooks.empty());
}

TEST_F(DelegateTest, FailedInitApplicationUndoesTheQueues) {
  delegate_.init_result = 1;
  EXPECT_FALSE(launch());
  EXPECT_EQ(delegate_.eventQueue(), nullptr);
  EXPECT_EQ(delegate_.quorvanQueue(), nullptr);
  // A failed launch makes run() return 1. The hooks stop without a network entry, but
  // unInitApplication still gets its turn to undo the preparation.
  EXPECT_EQ(app_->run(), 1);
  EXPECT_EQ(delegate_.hooks,
            (std::vector<std::string>{"preparationInit", "initApplication", "unInitApplication"}));
}

TEST_F(DelegateTest, FailedPreparationBuildsNothing) {
  delegate_.preparation_result = 3;
  EXPECT_FALSE(launch());
  EXPECT_EQ(delegate_.window(), nullptr);
  // The 3 from the preparation does not become the exit code; run() returns 1 here too.
  // initApplication is never called.
  EXPECT_EQ(app_->run(), 1);
  EXPECT_EQ(delegate_.hooks, (std::vector<std::string>{"preparationInit", "unInitApplication"}));
}

}  // namespace
