// The whole client, headless, for application tests: the real application delegate launched on
// the headless backend with a virtual clock, in a temporary data root of its own, with the
// program's resource folder. Touches and typing are injected, the virtual clock moves only when
// the test says so, answers of other threads are waited for with a bounded real-time wait that
// leaves the virtual clock alone, widgets are found by their id path, and screenshots go to a
// folder for a person to look at.
//
// Header-only: it needs the application's delegate, which the application's tests link.
#pragma once
#include <png.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "env_guard.h"
#include "platform/application.h"
#include "platform/headless_backend.h"
#include "platform/image.h"
#include "widget/widget.h"
#include "window/window.h"

namespace qvtest {

template <typename Delegate>
class AppHarness {
 public:
  // root: the data root (created); resources: the program's resource folder.
  AppHarness(const std::string &root, const std::string &resources) : root_(root) {
    std::filesystem::create_directories(root);
    env_.set("LUMBRA_HOME", root.c_str());
    env_.set("LUMBRA_RESOURCES", resources.c_str());
    auto backend =
        std::make_unique<platform::HeadlessBackend>(platform::ScreenInfo{1024, 768, 1}, &clock_);
    backend_ = backend.get();
    app_ = std::make_unique<platform::Application>(std::move(backend), clock_);
  }
  ~AppHarness() { stop(); }

  // Launches the client: the delegate's preparation and start-up. False when the launch failed.
  bool start() {
    if (before_start_) before_start_();
    started_ = app_->launch(delegate_, platform::LaunchOptions());
    idle();
    return started_;
  }
  // Ends the client's life cycle (termination hook, then the delegate's release).
  void stop() {
    if (!started_) return;
    started_ = false;
    app_->finish();
  }

  // Runs before every launch (tests reset process-wide state of an earlier client here).
  void set_before_start(void (*hook)(void)) { before_start_ = hook; }
  Delegate &delegate() { return delegate_; }
  platform::Application &application() { return *app_; }
  const std::string &root() const { return root_; }

  void idle() { app_->run_loop().run_until_idle(); }
  // Moves the virtual clock, running what comes due.
  void run_for(uint64_t ms) { app_->run_loop().run_for(ms); }
  // Runs posted work until the condition holds or 60 s of real time passed; the virtual clock
  // stays where it is.
  template <typename Cond>
  bool wait_until(Cond cond) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!cond() && std::chrono::steady_clock::now() < deadline) app_->run_loop().run_pass(20);
    idle();
    return cond();
  }

  // What the UI thread spent in the passes of a timed wait: the number of passes, the longest
  // pass and the sum of all, in thread CPU time and in real time (nanoseconds).
  struct PassTimes {
    int64_t passes = 0;
    int64_t longest_cpu_ns = 0;
    int64_t longest_wall_ns = 0;
    int64_t cpu_ns = 0;
    int64_t wall_ns = 0;
    void add(int64_t cpu, int64_t wall) {
      ++passes;
      cpu_ns += cpu;
      wall_ns += wall;
      if (cpu > longest_cpu_ns) longest_cpu_ns = cpu;
      if (wall > longest_wall_ns) longest_wall_ns = wall;
    }
  };
  static int64_t thread_cpu_ns() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
  }
  static int64_t wall_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  // One pass of the run loop (its paint included) timed into times; what run_pass answers.
  bool timed_pass(int64_t max_wait_ms, PassTimes *times) {
    int64_t cpu = thread_cpu_ns(), wall = wall_ns();
    bool ran = app_->run_loop().run_pass(max_wait_ms);
    if (times != nullptr) times->add(thread_cpu_ns() - cpu, wall_ns() - wall);
    return ran;
  }
  // As wait_until, with every pass timed into times (the condition's own time is not counted).
  template <typename Cond>
  bool wait_until_timed(Cond cond, PassTimes *times) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!cond() && std::chrono::steady_clock::now() < deadline) timed_pass(20, times);
    while (timed_pass(0, times)) {
    }
    return cond();
  }
  // As wait_until_still, with every pass timed into times.
  template <typename Cond>
  bool wait_until_still_timed(Cond cond, PassTimes *times) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!cond() && std::chrono::steady_clock::now() < deadline) {
      if (!timed_pass(0, times)) backend_->wait_in_real_time(20);
    }
    while (timed_pass(0, times)) {
    }
    return cond();
  }

  // As wait_until, but between passes that find nothing to do it sleeps in real time until
  // another thread posts work, so the virtual clock does not move at all: no animation step or
  // timer runs at the pace of the polling meanwhile (for benches that time the UI thread's work).
  template <typename Cond>
  bool wait_until_still(Cond cond) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!cond() && std::chrono::steady_clock::now() < deadline) {
      if (!app_->run_loop().run_pass(0)) backend_->wait_in_real_time(20);
    }
    idle();
    return cond();
  }

  void touch(platform::EventType type, float x, float y) {
    platform::PlatformEvent e;
    e.type = type;
    e.x = x;
    e.y = y;
    backend_->inject(e);
    idle();
  }
  void tap(float x, float y) {
    touch(platform::EventType::kTouchBegan, x, y);
    touch(platform::EventType::kTouchEnded, x, y);
  }
  // A quick tap: both touches are taken in one pass, with no posted work run between them.
  void quick_tap(float x, float y) {
    platform::PlatformEvent e;
    e.x = x;
    e.y = y;
    e.type = platform::EventType::kTouchBegan;
    backend_->inject(e);
    e.type = platform::EventType::kTouchEnded;
    backend_->inject(e);
    idle();
  }
  void type_text(const std::string &text) {
    platform::PlatformEvent e;
    e.type = platform::EventType::kTextInput;
    e.text = text;
    backend_->inject(e);
    idle();
  }

  // An editing key (Return, Backspace ...) for the view that takes text input.
  void press_key(platform::Key key) {
    platform::PlatformEvent e;
    e.type = platform::EventType::kKeyDown;
    e.key = key;
    backend_->inject(e);
    idle();
  }

  platform::Image snapshot() {
    app_->update_screen();
    return backend_->snapshot();
  }
  // Writes the snapshot as a PNG into folder/name; false when it cannot be written.
  static bool save_png(const platform::Image &image, const std::string &folder,
                       const std::string &name) {
    std::filesystem::create_directories(folder);
    png_image img;
    memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    img.width = png_uint_32(image.width);
    img.height = png_uint_32(image.height);
    img.format = PNG_FORMAT_BGRA;
    std::vector<uint32_t> opaque(image.pixels);
    for (uint32_t &p : opaque) p |= 0xFF000000u;
    return png_image_write_to_file(&img, (folder + "/" + name).c_str(), 0, opaque.data(), 0,
                                   nullptr) != 0;
  }

  // The widget reached from root by caller ids, one a level; null when a step is missing.
  static widget *find(widget *root, const std::vector<int32_t> &path) {
    widget *w = root;
    for (size_t i = 0; i < path.size() && w != nullptr; ++i) w = get_sub_widget_by_id(w, path[i]);
    return w;
  }

 private:
  EnvGuard env_;
  std::string root_;
  platform::ManualClock clock_;
  Delegate delegate_;
  platform::HeadlessBackend *backend_ = nullptr;
  std::unique_ptr<platform::Application> app_;
  bool started_ = false;
  void (*before_start_)(void) = nullptr;
};

}  // namespace qvtest
