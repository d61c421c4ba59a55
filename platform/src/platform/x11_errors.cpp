#include "platform/x11_errors.h"

#include <X11/Xlib.h>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace platform {
namespace {

std::mutex g_lock;  // guards the watching state below
bool g_handlers_installed = false;
std::string g_display_name;

std::atomic<bool> g_said{false};          // the one line was printed
std::atomic<bool> g_quit_request{false};  // waits for the UI thread
std::atomic<bool> g_lost{false};
std::atomic<void (*)(void *)> g_wake{nullptr};
std::atomic<void *> g_wake_data{nullptr};

void ask_to_quit() {
  g_quit_request.store(true, std::memory_order_release);
  void *data = g_wake_data.load(std::memory_order_acquire);
  void (*wake)(void *) = g_wake.load(std::memory_order_acquire);
  if (wake != nullptr) wake(data);
}

// Runs inside Xlib, on whichever thread made the failing request: no requests from here.
int on_error(Display *display, XErrorEvent *error) {
  if (!g_said.exchange(true, std::memory_order_acq_rel)) {
    char text[128] = "";
    XGetErrorText(display, error->error_code, text, sizeof text);
    std::fprintf(stderr,
                 "lumbra-hd: the X server refused a request (%s, request %d.%d); quitting\n",
                 text, static_cast<int>(error->request_code), static_cast<int>(error->minor_code));
    std::fflush(stderr);
  }
  ask_to_quit();
  return 0;
}

int on_io_error(Display *) {
  g_lost.store(true, std::memory_order_release);
  if (!g_said.exchange(true, std::memory_order_acq_rel)) {
    std::fprintf(stderr, "lumbra-hd: the connection to the X server %s was lost; quitting\n",
                 g_display_name.c_str());
    std::fflush(stderr);
  }
  ask_to_quit();
  return 0;
}

// Takes the place of Xlib's exit(): returning leaves the connection marked as failed, and every
// later call on it returns at once.
void on_io_exit(Display *, void *) {}

}  // namespace

void x11_watch_errors(void *native_display, const std::string &display_name, void (*wake)(void *),
                      void *wake_data) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (native_display == nullptr) return;
  g_display_name = display_name;
  g_said.store(false, std::memory_order_release);
  g_quit_request.store(false, std::memory_order_release);
  g_lost.store(false, std::memory_order_release);
  g_wake_data.store(wake_data, std::memory_order_release);
  g_wake.store(wake, std::memory_order_release);
  // The handlers stay for the rest of the process: closing a connection whose window was
  // destroyed from outside still meets errors, and Xlib's defaults would exit() on them.
  if (!g_handlers_installed) {
    XSetErrorHandler(on_error);
    XSetIOErrorHandler(on_io_error);
    g_handlers_installed = true;
  }
  XSetIOErrorExitHandler(static_cast<Display *>(native_display), on_io_exit, nullptr);
}

void x11_unwatch_errors() {
  std::lock_guard<std::mutex> guard(g_lock);
  g_wake.store(nullptr, std::memory_order_release);
  g_wake_data.store(nullptr, std::memory_order_release);
}

int x11_connection_fd(void *native_display) {
  return native_display != nullptr ? ConnectionNumber(static_cast<Display *>(native_display)) : -1;
}

bool x11_take_quit_request() { return g_quit_request.exchange(false, std::memory_order_acq_rel); }

bool x11_connection_lost() { return g_lost.load(std::memory_order_acquire); }

}  // namespace platform
