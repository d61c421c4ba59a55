/*
 * Turns SIGINT and SIGTERM into ordinary calls of a handler on a waiting thread. The signals are
 * blocked before that thread is created, so it inherits the mask and sigwait can collect them. To
 * stop, a flag is set and the thread woken by a signal.
 */
#include "platform/quit_signals.h"

#include <signal.h>

namespace platform {
namespace {

sigset_t quit_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

bool QuitSignalWatcher::start(std::function<void(int)> on_quit) {
  if (running_) return true;
  on_quit_ = std::move(on_quit);
  stopping_.store(false);
  sigset_t set = quit_set();
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
  if (pthread_create(&thread_, nullptr, &QuitSignalWatcher::thread_main, this) != 0) {
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return false;
  }
  running_ = true;
  return true;
}

void QuitSignalWatcher::stop() {
  if (!running_) return;
  // Must come before the signal, or the thread would take it for a quit request.
  stopping_.store(true);
  // The thread waits in sigwait; a signal aimed at it alone ends the wait.
  pthread_kill(thread_, SIGTERM);
  pthread_join(thread_, nullptr);
  running_ = false;
  sigset_t set = quit_set();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void *QuitSignalWatcher::thread_main(void *arg) {
  auto *self = static_cast<QuitSignalWatcher *>(arg);
  sigset_t set = quit_set();
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    if (self->stopping_.load()) return nullptr;
    if (self->on_quit_) self->on_quit_(signal);
  }
}

}  // namespace platform
