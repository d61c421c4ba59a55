// Notice handles over pipes, wake handles over eventfd, and the waitable container.
#include "asyn_frame/notice.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

int32_t create_notice_handle(int32_t *notice_end, int32_t *wait_end) {
  if (notice_end == nullptr || wait_end == nullptr) return QV_ERR_INVALID_ARGUMENT;
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return errno;
  *wait_end = fds[0];
  *notice_end = fds[1];
  return QV_SUCCESS;
}

int32_t notice_impl(int32_t notice_end) {
  const char byte = '0';
  for (;;) {
    ssize_t n = write(notice_end, &byte, 1);
    if (n == 1) return QV_SUCCESS;
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? errno : EAGAIN;
  }
}

int32_t notice_wake(int32_t notice_end) {
  int32_t ret = notice_impl(notice_end);
  return ret == EAGAIN ? QV_SUCCESS : ret;
}

int32_t reset_notice(int32_t wait_end) {
  char byte;
  while (read(wait_end, &byte, 1) < 0 && errno == EINTR) {
  }
  return QV_SUCCESS;
}

int32_t drain_notice(int32_t wait_end) {
  char bytes[64];
  for (;;) {
    ssize_t n = read(wait_end, bytes, sizeof bytes);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return QV_SUCCESS;
  }
}

int32_t destory_notice_handle(int32_t notice_end, int32_t wait_end) {
  if (notice_end >= 0) close(notice_end);
  if (wait_end >= 0 && wait_end != notice_end) close(wait_end);
  return QV_SUCCESS;
}

int32_t create_wake_handle(int32_t *handle) {
  if (handle == nullptr) return QV_ERR_INVALID_ARGUMENT;
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return errno;
  *handle = fd;
  return QV_SUCCESS;
}

int32_t wake_handle_signal(int32_t handle) {
  const uint64_t one = 1;
  for (;;) {
    if (write(handle, &one, sizeof one) == sizeof one) return QV_SUCCESS;
    if (errno == EINTR) continue;
    // A count at its limit has a wake-up pending already.
    return errno == EAGAIN ? QV_SUCCESS : errno;
  }
}

int32_t wake_handle_reset(int32_t handle) {
  uint64_t count;
  while (read(handle, &count, sizeof count) < 0 && errno == EINTR) {
  }
  return QV_SUCCESS;
}

static uint32_t *futex_word(std::atomic<uint32_t> *word) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  return reinterpret_cast<uint32_t *>(word);
}

void wake_word_signal(WAKE_WORD *word) {
  word->_signals.fetch_add(1, std::memory_order_seq_cst);
  if (word->_sleeping.load(std::memory_order_seq_cst) == 0) return;
  const uint32_t sleeping = word->_sleeping.exchange(0, std::memory_order_seq_cst);
  if (sleeping == 1) {
    syscall(SYS_futex, futex_word(&word->_signals), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  } else if (sleeping == 2) {
    wake_handle_signal(word->_handle.load(std::memory_order_acquire));
  }
}

int32_t wake_word_poll(WAKE_WORD *word, uint32_t noted, int32_t epoll_fd, int32_t timeout_ms,
                       epoll_event *events, int32_t most) {
  int timeout = timeout_ms;
  if (word->_signals.load(std::memory_order_acquire) != noted) {
    timeout = 0;
  } else {
    // Sleeping first, then the count: a signaller that the count misses sees the mark and
    // writes the handle.
    word->_sleeping.store(2, std::memory_order_seq_cst);
    if (word->_signals.load(std::memory_order_seq_cst) != noted) timeout = 0;
  }
  int n;
  do {
    n = epoll_wait(epoll_fd, events, most, timeout);
  } while (n < 0 && errno == EINTR);
  word->_sleeping.store(0, std::memory_order_seq_cst);
  return n < 0 ? 0 : n;
}

uint32_t wake_word_note(const WAKE_WORD *word) {
  return word->_signals.load(std::memory_order_acquire);
}

void wake_word_sleep(WAKE_WORD *word, uint32_t noted, int32_t timeout_ms) {
  if (timeout_ms <= 0 || word->_signals.load(std::memory_order_acquire) != noted) return;
  // Sleeping first, then the count: a signaller that the count misses sees the flag.
  word->_sleeping.store(1, std::memory_order_seq_cst);
  if (word->_signals.load(std::memory_order_seq_cst) == noted) {
    timespec timeout{timeout_ms / 1000, static_cast<long>(timeout_ms % 1000) * 1000000L};
    // Returns at once when the count has moved since the look above.
    syscall(SYS_futex, futex_word(&word->_signals), FUTEX_WAIT_PRIVATE, noted, &timeout, nullptr,
            0);
  }
  word->_sleeping.store(0, std::memory_order_seq_cst);
}

void wake_word_signal_handle(WAKE_WORD *word, int32_t handle) {
  word->_signals.fetch_add(1, std::memory_order_seq_cst);
  if (word->_sleeping.load(std::memory_order_seq_cst) != 0 &&
      word->_sleeping.exchange(0, std::memory_order_seq_cst) != 0) {
    wake_handle_signal(handle);
  }
}

bool wake_word_prepare_sleep(WAKE_WORD *word, uint32_t noted) {
  // The mark first, then the count: a signaller that the count misses sees the mark.
  word->_sleeping.store(1, std::memory_order_seq_cst);
  if (word->_signals.load(std::memory_order_seq_cst) == noted) return true;
  word->_sleeping.store(0, std::memory_order_seq_cst);
  return false;
}

void wake_word_awake(WAKE_WORD *word) {
  word->_sleeping.store(0, std::memory_order_seq_cst);
}

static void worker_futex_wake(WORKER_WAKE *wake, int count) {
  syscall(SYS_futex, futex_word(&wake->_signals), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

void worker_wake_signal(WORKER_WAKE *wake) {
  wake->_signals.fetch_add(1, std::memory_order_seq_cst);
  if (wake->_searching.load(std::memory_order_seq_cst) == 0 &&
      wake->_idle.load(std::memory_order_seq_cst) != 0) {
    worker_futex_wake(wake, 1);
  }
}

void worker_wake_all(WORKER_WAKE *wake) {
  wake->_signals.fetch_add(1, std::memory_order_seq_cst);
  worker_futex_wake(wake, INT32_MAX);
}

void worker_wake_search(WORKER_WAKE *wake) {
  wake->_searching.fetch_add(1, std::memory_order_seq_cst);
}

uint32_t worker_wake_note(const WORKER_WAKE *wake) {
  return wake->_signals.load(std::memory_order_seq_cst);
}

void worker_wake_took(WORKER_WAKE *wake, bool more) {
  // The last searcher leaving with elements behind it hands them to a sleeper: their pushes
  // woke nobody while it searched.
  if (wake->_searching.fetch_sub(1, std::memory_order_seq_cst) == 1 && more &&
      wake->_idle.load(std::memory_order_seq_cst) != 0) {
    worker_futex_wake(wake, 1);
  }
}

void worker_wake_sleep(WORKER_WAKE *wake, uint32_t noted) {
  // Idle before no longer searching, so that a signaller never sees neither while this thread
  // may still sleep; then the count: a signal that it misses saw the thread idle and wakes it.
  wake->_idle.fetch_add(1, std::memory_order_seq_cst);
  wake->_searching.fetch_sub(1, std::memory_order_seq_cst);
  while (wake->_signals.load(std::memory_order_seq_cst) == noted) {
    // Returns at once when the count has moved since the look above; a spurious return looks
    // again.
    syscall(SYS_futex, futex_word(&wake->_signals), FUTEX_WAIT_PRIVATE, noted, nullptr, nullptr,
            0);
  }
  wake->_searching.fetch_add(1, std::memory_order_seq_cst);
  wake->_idle.fetch_sub(1, std::memory_order_seq_cst);
}

void worker_wake_leave(WORKER_WAKE *wake) {
  wake->_searching.fetch_sub(1, std::memory_order_seq_cst);
}

WAKE_WORD *frame_wake_word(void) {
  static WAKE_WORD word;
  return &word;
}

int32_t create_waitable_container(SELECTOR **container) {
  return create_selector(WAITABLE_CONTAINER_CHANNELS, container);
}

int32_t add_notice_handle(SELECTOR *container, int32_t wait_end) {
  return add_a_channel(container, wait_end, SELECTOR_READ, static_cast<uintptr_t>(wait_end));
}

int32_t wait_for_notice(SELECTOR *container, int32_t most, int32_t *handles, int32_t timeout_ms,
                        int32_t *count) {
  if (count != nullptr) *count = 0;
  int32_t n = selector_wait(container, timeout_ms);
  if (n < 0) return -n;
  int32_t got = 0;
  int32_t index = -1;
  while (got < most && get_next_channel(container, &index) == QV_SUCCESS) {
    uintptr_t handle = 0;
    get_channel_data(container, index, &handle);
    handles[got++] = static_cast<int32_t>(handle);
  }
  if (count != nullptr) *count = got;
  return QV_SUCCESS;
}

int32_t destory_waitable_container(SELECTOR *container) {
  return destory_selector(container);
}
