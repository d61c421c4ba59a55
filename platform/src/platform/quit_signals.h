// SIGINT and SIGTERM as quit requests. start() blocks both signals in the calling thread (so in
// every thread it starts afterwards: call it first thing in main) and starts one thread that
// waits for them and calls on_quit with the signal number. stop() ends that thread and unblocks
// the signals in the calling thread.
#pragma once
#include <pthread.h>

#include <atomic>
#include <functional>

namespace platform {

class QuitSignalWatcher {
 public:
  QuitSignalWatcher() = default;
  ~QuitSignalWatcher() { stop(); }
  QuitSignalWatcher(const QuitSignalWatcher &) = delete;
  QuitSignalWatcher &operator=(const QuitSignalWatcher &) = delete;

  bool start(std::function<void(int signal)> on_quit);
  void stop();

 private:
  static void *thread_main(void *self);
  std::function<void(int)> on_quit_;
  std::atomic<bool> stopping_{false};
  bool running_ = false;
  pthread_t thread_{};
};

}  // namespace platform
