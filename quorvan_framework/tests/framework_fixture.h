// A launched application for framework tests: the headless backend on a manual clock, a
// delegate that starts the framework in its preparation step, and helpers to inject touches and
// record which handlers ran.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "eui/eui_module.h"
#include "event/event.h"
#include "event/event_dispatcher.h"
#include "interface/qv_device.h"
#include "linux_interface/quorvan_delegate.h"
#include "platform/application.h"
#include "platform/headless_backend.h"
#include "widget/widget.h"
#include "window/window.h"

namespace qvtest {

class TestDelegate : public QuorvanDelegate {
 public:
  int32_t preparationInit() override {
    instance = init_eui(this, 1);
    if (instance == nullptr) return 1;
    set_eui_drag_min_distance(instance, 30);
    return 0;
  }
  void openUrl(const char *, const char *) override {}
  void didReceiveRemoteNotification(const char *) override {}
  void regesterPushNotificationSuccess(const char *) override {}
  void regesterPushNotificationFailed(int32_t) override {}

  eui_instance *instance = nullptr;
};

// (widget caller id, event id) of every handler call that the recorder saw.
using EventLog = std::vector<std::pair<int32_t, int32_t>>;

inline EventLog &event_log() {
  static EventLog log;
  return log;
}

inline int32_t record_event(widget *w, int32_t id, void *, int32_t *) {
  event_log().emplace_back(get_widget_id(w), id);
  return 1;
}

inline void record(widget *w, std::initializer_list<int32_t> ids) {
  for (int32_t id : ids) connect_event(w, id, nullptr, record_event, 0);
}

class FrameworkTest : public ::testing::Test {
 protected:
  explicit FrameworkTest(int32_t scale = 1) {
    qv_set_screen_scale(scale);
    auto backend = std::make_unique<platform::HeadlessBackend>(
        platform::ScreenInfo{1024, 768, scale}, &clock_);
    backend_ = backend.get();
    app_ = std::make_unique<platform::Application>(std::move(backend), clock_);
  }

  void SetUp() override {
    event_log().clear();
    ASSERT_TRUE(app_->launch(delegate_, platform::LaunchOptions()));
    ASSERT_NE(delegate_.instance, nullptr);
    if (scale() != 1) set_eui_display_scale(delegate_.instance, scale(), scale());
    idle();
  }

  void TearDown() override {
    uninit_eui(delegate_.instance);
    idle();
    app_.reset();
    qv_set_screen_scale(1);
  }

  int32_t scale() const { return app_->screen().scale; }
  void idle() { app_->run_loop().run_until_idle(); }
  // Moves the virtual clock, running what comes due.
  void run_for(uint64_t ms) { app_->run_loop().run_for(ms); }

  void touch(platform::EventType type, float x, float y, int64_t finger = 0) {
    platform::PlatformEvent e;
    e.type = type;
    e.x = x;
    e.y = y;
    e.touch_id = finger;
    backend_->inject(e);
    idle();
  }
  void down(float x, float y, int64_t finger = 0) {
    touch(platform::EventType::kTouchBegan, x, y, finger);
  }
  void move(float x, float y, int64_t finger = 0) {
    touch(platform::EventType::kTouchMoved, x, y, finger);
  }
  void up(float x, float y, int64_t finger = 0) {
    touch(platform::EventType::kTouchEnded, x, y, finger);
  }
  // The frame the application shows once the screen was updated.
  platform::Image snapshot() {
    app_->update_screen();
    return backend_->snapshot();
  }

  // The delegate outlives the application, which calls it until it is gone.
  platform::ManualClock clock_;
  TestDelegate delegate_;
  platform::HeadlessBackend *backend_ = nullptr;
  std::unique_ptr<platform::Application> app_;
};

// The framework with one window (id 1) filling the screen below the 20-point status bar:
// window point (x, y) is seen at screen (x, y + 20).
class WindowTest : public FrameworkTest {
 protected:
  using FrameworkTest::FrameworkTest;

  void SetUp() override {
    FrameworkTest::SetUp();
    if (HasFatalFailure()) return;
    rect wr{0, 0, 1024, 748};
    win_ = create_window(1, &wr, 1, 0);
    ASSERT_NE(win_, nullptr);
  }

  window *win_ = nullptr;
};

}  // namespace qvtest
