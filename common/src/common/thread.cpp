// The finished-status handshake between a starter and its thread.
#include <unistd.h>

#include <cerrno>

#include "interface/qv_thread.h"

namespace {

// wait_thread sleeps at most 500 times 20 ms, so it gives up after about 10 seconds.
constexpr uint32_t kPollMs = 20;
constexpr int32_t kMaxPolls = 500;

void default_poll_sleep(uint32_t ms) {
  qv_sleep(ms);
}

std::atomic<void (*)(uint32_t)> g_poll_sleep{default_poll_sleep};

// One byte "0" on the notice end wakes a thread waiting on the notice's other end.
void wake(int32_t notice_handle) {
  const char byte = '0';
  while (write(notice_handle, &byte, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace

int32_t finished_thread(QV_THREAD_STATUS *status) {
  if (status == nullptr) return QV_ERR_INVALID_ARGUMENT;
  // The release store pairs with the acquire loads in wait_thread: a waiter that sees the finished
  // value also sees what the thread wrote before it.
  status->store(QV_THREAD_FINISHED, std::memory_order_release);
  return QV_SUCCESS;
}

int32_t wait_thread(QV_THREAD_STATUS *status, int32_t notice_handle) {
  if (status == nullptr) return QV_ERR_INVALID_ARGUMENT;
  for (int32_t poll = 0; poll < kMaxPolls; ++poll) {
    int32_t now = status->load(std::memory_order_acquire);
    if (now == QV_THREAD_FINISHED) return QV_SUCCESS;
    // The byte is sent again at each poll while the thread runs; a handle of 0 means there is no
    // notice to write to.
    if (now == QV_THREAD_RUNNING && notice_handle != 0) wake(notice_handle);
    g_poll_sleep.load(std::memory_order_acquire)(kPollMs);
  }
  // One more look, because the thread may finish during the last sleep.
  return status->load(std::memory_order_acquire) == QV_THREAD_FINISHED ? QV_SUCCESS : -1;
}

void qv_set_thread_poll_sleep(void (*sleep_ms)(uint32_t ms)) {
  g_poll_sleep.store(sleep_ms != nullptr ? sleep_ms : default_poll_sleep,
                     std::memory_order_release);
}
