/*
 * Runs a program from launch to release by turning the backend's events into lifecycle calls on a
 * delegate, and shows the key window's picture at the end of each pass of the run loop.
 * application_main makes the backend, the Application and the delegate, then calls launch and run
 * in that order. A quit from a signal, an event or the program ends in quit(), which stops the
 * loop; run then goes on to finish, which gives the delegate its last calls. State changes go
 * through small methods that do nothing when the state does not fit, so repeated or unexpected
 * events are harmless to the order of the delegate's calls. Push messages and their registration
 * results reach the same delegate while it is set.
 */
#include "platform/application.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/external_window.h"
#include "platform/folders.h"
#include "platform/gl_thread.h"
#include "platform/headless_backend.h"
#include "platform/notification.h"
#include "platform/push_service.h"
#include "platform/quit_signals.h"
#include "platform/screen.h"
#include "platform/text_input.h"
#include "platform/view.h"

namespace platform {

const char kScreenDidConnectNotification[] = "ScreenDidConnectNotification";
const char kScreenDidDisconnectNotification[] = "ScreenDidDisconnectNotification";

namespace {
// Set by the constructor and cleared by the destructor, but only if it still points at the object
// being destroyed, so a newer Application is left in place.
Application *g_shared = nullptr;
}

// Starts from default options and stops at the first bad argument with a message in `error`;
// options read before it stay filled in when it returns false.
bool parse_launch_options(int argc, char **argv, LaunchOptions *options, std::string *error) {
  *options = LaunchOptions();
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--headless") {
      options->headless = true;
    } else if (arg == "--quit-after-launch") {
      options->quit_after_launch = true;
    } else if (arg == "--scale" || arg.rfind("--scale=", 0) == 0) {
      std::string value;
      if (arg == "--scale") {
        if (i + 1 >= argc) {
          *error = "--scale needs a value (1 or 2)";
          return false;
        }
        // The value is the next argument, and advancing `i` keeps the loop from reading it again
        // as a file: "--scale 2" uses up two arguments, "--scale=2" one.
        value = argv[++i];
      } else {
        value = arg.substr(8);
      }
      if (value != "1" && value != "2") {
        *error = "--scale must be 1 or 2, not \"" + value + "\"";
        return false;
      }
      // The check above leaves one digit, so '2' - '0' gives 2.
      options->scale = value[0] - '0';
    } else if (arg.size() > 1 && arg[0] == '-') {
      *error = "unknown option \"" + arg + "\"";
      return false;
    } else if (!options->open_path.empty()) {
      *error = "only one file can be opened";
      return false;
    } else {
      // A lone "-" ends up here, since an option needs at least two characters. An empty argument
      // leaves the path empty and so does not count as the one file.
      options->open_path = arg;
    }
  }
  return true;
}

Application::Application(std::unique_ptr<Backend> backend, Clock &clock)
    : backend_(std::move(backend)), screen_(backend_->screen()), loop_(*backend_, clock) {
  set_main_screen(screen_);
  loop_.set_event_handler([this](const PlatformEvent &event) { handle_event(event); });
  loop_.set_pass_end_handler([this] { update_screen(); });
  // The waker holds the backend's plain pointer, which is why the destructor takes the waker away
  // before anything else.
  Backend *shown_on = backend_.get();
  set_layers_changed_waker([shown_on] { shown_on->wake(); });
  g_shared = this;
}

// finish() does nothing when run() has already called it or when launch() was not reached; in the
// latter case it returns before dropping the push connection, so that is done here as well.
Application::~Application() {
  set_layers_changed_waker(nullptr);
  finish();
  push_.reset();
  if (g_shared == this) g_shared = nullptr;
}

Application *Application::shared() {
  return g_shared;
}

// The delegate sees the inactive state while it launches and becomes active before the file is
// opened. A refused launch is remembered, so that run() skips the loop and returns 1.
bool Application::launch(ApplicationDelegate &delegate, const LaunchOptions &options) {
  delegate_ = &delegate;
  state_ = State::kInactive;
  if (!delegate.did_finish_launching(*this)) {
    launch_failed_ = true;
    return false;
  }
  become_active();
  if (!options.open_path.empty()) {
    std::string path = options.open_path;
    if (path[0] != '/') {
      // Resolves a relative path against the working folder. realpath returns null for a file that
      // does not exist; the path then stays as typed, and reporting it is left to the delegate's
      // open_url.
      char *absolute = realpath(path.c_str(), nullptr);
      if (absolute != nullptr) {
        path = absolute;
        free(absolute);
      }
    }
    open_url(file_url_from_path(path));
  }
  if (options.quit_after_launch) {
    // Once everything the launch queued has run and the screen was shown.
    loop_.post(PostingStyle::kWhenIdle, [this] { terminate(); });
  }
  return true;
}

int32_t Application::run() {
  if (!launch_failed_ && delegate_ != nullptr) loop_.run();
  int32_t status = launch_failed_ ? 1 : 0;
  finish();
  return status;
}

// Hands the quit to the loop instead of stopping it here, because the signal watcher calls this
// from its own thread.
void Application::terminate() {
  loop_.perform([this] { quit(); });
}

void Application::quit() {
  // Tells the watcher, through quit_taken(), that the UI thread has reached the quit, so the grace
  // period no longer ends the program.
  quit_taken_.store(true, std::memory_order_release);
  loop_.stop();
}

// Ends the lifecycle once. The flag is set before any delegate call, so a call back into this
// method returns at once. The connection goes first, then an active program resigns,
// will_terminate follows, and release comes last; after a refused launch release is the one call
// made.
void Application::finish() {
  if (finished_ || delegate_ == nullptr) return;
  finished_ = true;
  push_.reset();
  if (!launch_failed_) {
    if (state_ == State::kActive) resign_active();
    delegate_->will_terminate(*this);
  }
  state_ = State::kNotRunning;
  ApplicationDelegate *delegate = delegate_;
  delegate->release(*this);
  delegate_ = nullptr;
}

void Application::become_active() {
  if (state_ == State::kActive || delegate_ == nullptr) return;
  state_ = State::kActive;
  delegate_->did_become_active(*this);
}

void Application::resign_active() {
  if (state_ != State::kActive) return;
  state_ = State::kInactive;
  delegate_->will_resign_active(*this);
}

// From the active state the delegate first gets will_resign_active and then did_enter_background.
void Application::enter_background() {
  if (state_ == State::kBackground) return;
  resign_active();
  state_ = State::kBackground;
  delegate_->did_enter_background(*this);
}

// Ends in the inactive state, not the active one; become_active has to follow.
void Application::enter_foreground() {
  if (state_ != State::kBackground) return;
  state_ = State::kInactive;
  delegate_->will_enter_foreground(*this);
}

void Application::handle_event(const PlatformEvent &event) {
  if (delegate_ == nullptr || finished_) return;
  switch (event.type) {
    case EventType::kQuit:
      quit();
      break;
    case EventType::kFocusLost:
      resign_active();
      break;
    case EventType::kFocusGained:
      // Covers a minimised program that gets focus without a restore event: background goes to
      // inactive here and to active on the next line. When it was not in the background this call
      // does nothing.
      enter_foreground();
      become_active();
      break;
    case EventType::kMinimised:
      enter_background();
      break;
    case EventType::kRestored:
      // Restoring alone leaves the program inactive until focus is gained.
      enter_foreground();
      break;
    case EventType::kDisplayConnected:
    case EventType::kDisplayDisconnected: {
      bool connected = event.type == EventType::kDisplayConnected;
      NotificationCenter::default_center().post(Notification{
          connected ? kScreenDidConnectNotification : kScreenDidDisconnectNotification, nullptr});
      break;
    }
    case EventType::kExposed:
      // Only marks the window; the drawing happens in update_screen at the end of the pass.
      if (Window *window = Window::key_window()) window->mark_needs_display();
      break;
    case EventType::kTouchBegan:
    case EventType::kTouchMoved:
    case EventType::kTouchEnded:
    case EventType::kTouchCancelled:
      // A touch handler replaces the key window as the receiver of all touches, so the window sees
      // none while one is set.
      if (touch_handler_) {
        touch_handler_(event);
      } else if (Window *window = Window::key_window()) {
        window->handle_touch(event, loop_.now_ms());
      }
      break;
    case EventType::kTextInput:
    case EventType::kKeyDown:
      deliver_text_input(event);
      break;
  }
}

void Application::set_touch_handler(std::function<void(const PlatformEvent &)> handler) {
  touch_handler_ = std::move(handler);
}

bool Application::open_url(const std::string &url) {
  if (delegate_ == nullptr) return false;
  return delegate_->open_url(*this, url);
}

void Application::register_for_remote_notifications(int32_t types) {
  (void)types;
  // A second registration is ignored while a connection exists.
  if (push_ != nullptr || finished_) return;
  std::string address = push_service_address();
  if (address.empty()) {
    // The failure is posted, not called directly, so the delegate hears of it after this method
    // has returned. It may be gone by then, hence the check inside.
    loop_.post(PostingStyle::kAsSoonAsPossible, [this] {
      if (delegate_ != nullptr)
        delegate_->did_fail_to_register_for_remote_notifications(*this,
                                                                 kRemoteNotificationsUnavailable);
    });
    return;
  }
  push_ = std::make_unique<PushConnection>(
      loop_, address, push_device_id(),
      [this](int32_t error, const std::string &token_text) {
        if (delegate_ == nullptr || finished_) return;
        if (error == 0) {
          delegate_->did_register_for_remote_notifications(*this, token_text);
          return;
        }
        // The connection's thread has ended: it goes, so the next registration starts anew.
        std::unique_ptr<PushConnection> ended = std::move(push_);
        // `ended` keeps the connection alive until this callback returns, while push_ is already
        // empty, so the delegate can register again from within this call.
        delegate_->did_fail_to_register_for_remote_notifications(*this, error);
      },
      [this](const PushMessage &message) { deliver_push_message(message); });
}

void Application::deliver_push_message(const PushMessage &message) {
  if (delegate_ == nullptr || finished_) return;
  if (state_ == State::kBackground) {
    // Shown by the system, not by the program: only its badge stays.
    if (message.badge >= 0) set_icon_badge_number(message.badge);
    return;
  }
  delegate_->did_receive_remote_notification(*this, message.payload);
}

int32_t Application::icon_badge_number() const {
  // The namespace is needed: without it the name would find this method itself and recurse.
  return platform::icon_badge_number();
}

void Application::set_icon_badge_number(int32_t number) {
  platform::set_icon_badge_number(number);
}

void Application::set_status_bar_hidden(bool hidden, bool animated) {
  (void)animated;
  status_bar_hidden_ = hidden;
}

void Application::set_status_bar_style(int32_t style, bool animated) {
  (void)animated;
  status_bar_style_ = style;
}

void Application::set_idle_timer_disabled(bool disabled) {
  idle_timer_disabled_ = disabled;
  backend_->set_screen_saver_enabled(!disabled);
}

void Application::update_screen() {
  // Taken once and passed to both the external windows and the key window, so both act on the same
  // answer in this pass.
  const bool layers_new = take_layers_changed();
  ExternalWindow::update_all(layers_new);
  Window *window = Window::key_window();
  if (window == nullptr) return;
  bool redrawn = false;
  // When the window reports nothing to show, the backend is not called. Otherwise `redrawn` tells
  // whether the frame itself changed or just the layers, and the drawn area is passed on only in
  // the first case.
  if (!window->refresh(frame_, screen_.width_pixels(), screen_.height_pixels(), screen_.scale,
                       &layers_, layers_new, &redrawn))
    return;
  backend_->present_layers(frame_, layers_, redrawn, redrawn ? &window->last_drawn() : nullptr);
}

// How long a quit signal waits for the UI thread before the program ends regardless.
constexpr int kQuitGraceMs = 1500;

int32_t application_main(
    const LaunchOptions &options,
    const std::function<std::unique_ptr<ApplicationDelegate>()> &make_delegate) {
  // First, before any thread exists, so that only the watcher receives the signals.
  QuitSignalWatcher signals;
  Application *running = nullptr;
  bool quit_early = false;  // a signal that came before the application existed
  // Guards `running` and `quit_early` together, so no early signal is lost: either the callback
  // finds the application, or the main thread finds the flag when it sets the pointer.
  std::mutex running_lock;
  signals.start([&](int) {
    {
      std::lock_guard<std::mutex> guard(running_lock);
      if (running == nullptr) {
        quit_early = true;
        return;
      }
      running->terminate();
    }
    // The UI thread takes the quit at its next turn. One held up by long work (a huge document
    // being built into screens) must not keep the program alive: past the grace it ends here,
    // without the lifecycle's end.
    for (int waited = 0; waited < kQuitGraceMs; waited += 10) {
      {
        // Held for one look and released before the sleep, so the main thread can clear the
        // pointer in between. 1500 ms in steps of 10 make 150 looks.
        std::lock_guard<std::mutex> guard(running_lock);
        if (running == nullptr || running->quit_taken()) return;
      }
      usleep(10 * 1000);
    }
    std::fprintf(stderr, "quit: the UI thread is busy; ending without its lifecycle\n");
    // _exit does not flush the standard streams, so it is done by hand.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(0);
  });

  ScreenInfo screen;
  screen.scale = options.scale;
  std::unique_ptr<Backend> backend;
  MonotonicClock clock;
  if (options.headless) {
    backend = std::make_unique<HeadlessBackend>(screen, nullptr);
    // The headless screen's GL context (surfaceless EGL) is made on the GL thread while the
    // program starts, as the SDL screen makes its own when it opens: the first video view does
    // not wait for the graphics driver to load.
    prepare_shared_gl_thread();
  } else {
    std::string error;
    backend = create_sdl_backend(screen, &error);
    if (!backend) {
      std::fprintf(stderr, "cannot open the window: %s (use --headless without a display)\n",
                   error.c_str());
      return 1;
    }
  }

  int32_t status;
  {
    // The delegate is declared after the application and so destroyed before it; finish() has
    // dropped the pointer to it by then. The application owns the backend, which therefore goes
    // before the GL thread is shut down.
    Application app(std::move(backend), clock);
    std::unique_ptr<ApplicationDelegate> delegate = make_delegate();
    if (!delegate) {
      signals.stop();
      return 1;
    }
    {
      std::lock_guard<std::mutex> guard(running_lock);
      running = &app;
      if (quit_early) app.terminate();
    }
    // The result needs no check, as run() returns 1 for a refused launch.
    app.launch(*delegate, options);
    status = app.run();
    {
      std::lock_guard<std::mutex> guard(running_lock);
      // Cleared before the application is destroyed, so a late signal cannot reach it and a
      // watcher still counting down returns.
      running = nullptr;
    }
  }
  // The shared GL thread ends here, its start-up work done, and not among the exit's static
  // destructors, which run the graphics driver's own clean-up while that thread may still use it.
  shutdown_shared_gl_thread();
  signals.stop();
  return status;
}

}  // namespace platform
