// The application object: what the tablet OS's application was to the program. It owns the
// backend and the run loop of the UI thread, keeps the main screen's frame, turns backend events
// into lifecycle calls on the application delegate, and offers the few services the program
// asks of the system (status bar, idle timer, opening URLs, push registration and messages).
//
// Lifecycle: launch() calls did_finish_launching and, when that succeeded, did_become_active
// (the window starts focused). Afterwards:
//   focus lost                  -> will_resign_active (when active)
//   focus gained                -> will_enter_foreground (when in the background), then
//                                  did_become_active (when not active)
//   minimised                   -> will_resign_active (when active), did_enter_background
//   restored                    -> will_enter_foreground (when in the background)
//   quit (window, signal, call) -> will_resign_active (when active), will_terminate, release
// External displays connecting or going post kScreenDidConnectNotification or
// kScreenDidDisconnectNotification through the default center.
//
// Push messages (platform/push_service.h) reach did_receive_remote_notification while the
// program is active or inactive. One that comes while it is in the background is the system's:
// its badge number goes on the icon, and the program is not told.
//
// Threads: UI thread, except terminate(), which any thread may call.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/backend.h"
#include "platform/clock.h"
#include "platform/image.h"
#include "platform/run_loop.h"
#include "platform/view.h"

namespace platform {

extern const char kScreenDidConnectNotification[];
extern const char kScreenDidDisconnectNotification[];

// The error code of a push registration on a system without a push service. A service that
// cannot be reached or answers no token gives the HttpError of its request instead.
constexpr int32_t kRemoteNotificationsUnavailable = 3010;

struct LaunchOptions {
  bool headless = false;
  int32_t scale = 1;
  std::string open_path;  // a file named on the command line, opened after the launch
  bool quit_after_launch = false;
};

// Reads the command line: --headless, --scale 1|2 (or --scale=N), --quit-after-launch, and at
// most one file path. false with a message for anything else.
bool parse_launch_options(int argc, char **argv, LaunchOptions *options, std::string *error);

class Application;
class PushConnection;
struct PushMessage;

class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;
  // false fails the launch: nothing is shown and the program ends with status 1.
  virtual bool did_finish_launching(Application &app) = 0;
  virtual void will_resign_active(Application &app) { (void)app; }
  virtual void did_enter_background(Application &app) { (void)app; }
  virtual void will_enter_foreground(Application &app) { (void)app; }
  virtual void did_become_active(Application &app) { (void)app; }
  virtual void will_terminate(Application &app) { (void)app; }
  virtual bool open_url(Application &app, const std::string &url) {
    (void)app, (void)url;
    return false;
  }
  virtual void did_register_for_remote_notifications(Application &app, const std::string &token) {
    (void)app, (void)token;
  }
  virtual void did_fail_to_register_for_remote_notifications(Application &app, int32_t code) {
    (void)app, (void)code;
  }
  virtual void did_receive_remote_notification(Application &app, const std::string &payload) {
    (void)app, (void)payload;
  }
  // The application's last call: it lets go of the delegate afterwards (also after a failed
  // launch).
  virtual void release(Application &app) { (void)app; }
};

class Application {
 public:
  enum class State { kNotRunning, kInactive, kActive, kBackground };

  Application(std::unique_ptr<Backend> backend, Clock &clock);
  ~Application();
  Application(const Application &) = delete;
  Application &operator=(const Application &) = delete;

  // The application alive in this process, or null.
  static Application *shared();

  RunLoop &run_loop() { return loop_; }
  Backend &backend() { return *backend_; }
  const ScreenInfo &screen() const { return screen_; }
  State state() const { return state_; }
  ApplicationDelegate *delegate() const { return delegate_; }

  bool launch(ApplicationDelegate &delegate, const LaunchOptions &options);
  // Runs the loop until a quit; then ends the lifecycle (will_terminate, release). The exit
  // status: 0, or 1 when the launch had failed.
  int32_t run();
  // Any thread: ends run() through the lifecycle's quit.
  void terminate();
  // Any thread: whether the loop has taken a quit (the lifecycle's end has begun).
  bool quit_taken() const { return quit_taken_.load(std::memory_order_acquire); }
  // Ends the lifecycle now (will_terminate, release) without running the loop; tests call it.
  void finish();

  // The lifecycle's reaction to one backend event; the loop's event handler.
  void handle_event(const PlatformEvent &event);
  // Touches go to the key window's views; a handler set here takes them instead.
  void set_touch_handler(std::function<void(const PlatformEvent &)> handler);

  // Hands a URL to the delegate's open_url.
  bool open_url(const std::string &url);
  // Answers later on the loop. With a push service configured (push_service_address), the
  // device registers there: the delegate's did_register_for_remote_notifications gets the
  // token's description text, and the service's messages follow until the program ends; a
  // failed registration calls the failure hook with its error. Without one the failure hook
  // comes with kRemoteNotificationsUnavailable. A call while registering or connected does nothing.
  void register_for_remote_notifications(int32_t types);
  // The icon's badge number (kept by the system across starts); 0 for none.
  int32_t icon_badge_number() const;
  void set_icon_badge_number(int32_t number);

  void set_status_bar_hidden(bool hidden, bool animated);
  bool status_bar_hidden() const { return status_bar_hidden_; }
  void set_status_bar_style(int32_t style, bool animated);
  int32_t status_bar_style() const { return status_bar_style_; }
  void set_idle_timer_disabled(bool disabled);
  bool idle_timer_disabled() const { return idle_timer_disabled_; }

  // Draws the key window when it changed and shows the frame.
  void update_screen();

 private:
  void become_active();
  void resign_active();
  void enter_background();
  void enter_foreground();
  void quit();
  void deliver_push_message(const PushMessage &message);

  std::unique_ptr<Backend> backend_;
  ScreenInfo screen_;
  RunLoop loop_;
  ApplicationDelegate *delegate_ = nullptr;
  State state_ = State::kNotRunning;
  bool launch_failed_ = false;
  bool finished_ = false;
  std::atomic<bool> quit_taken_{false};
  std::function<void(const PlatformEvent &)> touch_handler_;
  bool status_bar_hidden_ = true;
  int32_t status_bar_style_ = 0;
  bool idle_timer_disabled_ = false;
  Image frame_;
  std::vector<LayerPlacement> layers_;  // the layers under frame_
  std::unique_ptr<PushConnection> push_;
};

// The program's entry: opens the backend the options ask for (headless, or an SDL window), turns
// SIGINT and SIGTERM into quit requests, launches the delegate made by make_delegate, opens the
// file named on the command line, runs until a quit, and returns the exit status. A backend that
// cannot open gives status 1 with a message on stderr.
int32_t application_main(
    const LaunchOptions &options,
    const std::function<std::unique_ptr<ApplicationDelegate>()> &make_delegate);

}  // namespace platform
