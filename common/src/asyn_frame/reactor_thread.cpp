// Worker threads of the reactors.
#include "asyn_frame/reactor_thread.h"

#include <pthread.h>

#include <cstdio>
#include <mutex>

#include "asyn_frame/notice.h"
#include "common/errcode.h"

// Takes a worker thread from creation to join through one atomic status word that the worker and
// its controlling thread share. Start creates the task and polls until the worker has marked
// itself running or has ended. A stop request changes the word, and the worker announces its end
// through the exit function. Wait keeps waking the worker until it has finished and joins it, or
// detaches it as hung when the time is up, which bars a new start until that thread has finished.
#define POLL_MS 1
#define STOP_WAIT_MS 10000
#define HUNG_REPORT_SIZE 256

static std::atomic<uint32_t> g_stop_wait_ms{STOP_WAIT_MS};
static std::mutex g_report_lock;
static char g_last_report[HUNG_REPORT_SIZE];  // under g_report_lock

void set_thread_stop_wait_ms(uint32_t ms) {
  g_stop_wait_ms.store(ms, std::memory_order_relaxed);
}

uint32_t thread_stop_wait_ms(void) {
  return g_stop_wait_ms.load(std::memory_order_relaxed);
}

void report_hung_thread(const char *thread, const char *step) {
  // The lock covers both the shared text and its printing, so the line on stderr is the one just
  // formatted.
  std::lock_guard<std::mutex> guard(g_report_lock);
  std::snprintf(g_last_report, sizeof g_last_report,
                "asynchronous frame: %s did not stop within %u ms%s%s; it is left running", thread,
                thread_stop_wait_ms(), step != nullptr ? " at " : "", step != nullptr ? step : "");
  std::fprintf(stderr, "%s\n", g_last_report);
}

void last_hung_report(char *buf, size_t size) {
  // A size of 0 leaves no room even for the terminator.
  if (buf == nullptr || size == 0) return;
  std::lock_guard<std::mutex> guard(g_report_lock);
  std::snprintf(buf, size, "%s", g_last_report);
}

bool reactor_thread_reusable(const REACTOR_THREAD *thread) {
  return !thread->_hung ||
         thread->_status.load(std::memory_order_acquire) == REACTOR_THREAD_FINISHED;
}

#if defined(__SANITIZE_ADDRESS__)
#define STACK_FACTOR 4
#else
#define STACK_FACTOR 1
#endif

int32_t reactor_thread_start(REACTOR_THREAD *thread, QV_TASK_ENTRY entry, uint32_t stack_size,
                             void *arg, const char *name) {
  if (!reactor_thread_reusable(thread)) return QV_ERR_THREAD_HUNG;
  // All fields are reset before the task exists, because the new thread writes the status itself
  // and a later reset could erase that.
  thread->_hung = false;
  thread->_name = name;
  thread->_status.store(REACTOR_THREAD_NOT_STARTED, std::memory_order_release);
  thread->_exit_code.store(QV_SUCCESS, std::memory_order_release);
  thread->_joinable = false;
  QV_CHECK_VALUE(qv_create_task(entry, stack_size * STACK_FACTOR, arg, &thread->_task));
  thread->_joinable = true;
  // Has no time limit, so the entry function must either mark the thread running or call the exit
  // function.
  while (thread->_status.load(std::memory_order_acquire) == REACTOR_THREAD_NOT_STARTED) {
    qv_sleep(POLL_MS);
  }
  if (thread->_status.load(std::memory_order_acquire) == REACTOR_THREAD_FINISHED) {
    qv_finish_task(thread->_task);
    thread->_joinable = false;
    int32_t code = thread->_exit_code.load(std::memory_order_acquire);
    // An early end with code 0 still gives -1, so the caller does not take an ended worker for a
    // running one.
    return code != QV_SUCCESS ? code : -1;
  }
  return QV_SUCCESS;
}

void reactor_thread_request_stop(REACTOR_THREAD *thread) {
  int32_t running = REACTOR_THREAD_RUNNING;
  // Moves only from running to stop requested; a worker already stopping or finished keeps its
  // later status.
  thread->_status.compare_exchange_strong(running, REACTOR_THREAD_STOP_REQUESTED,
                                          std::memory_order_acq_rel);
}

int32_t reactor_thread_wait(REACTOR_THREAD *thread, int32_t notice_end, DEVICE_REACTOR *reactor,
                            WORKER_WAKE *workers) {
  // A thread left running by an earlier wait: done once it has finished.
  if (!thread->_joinable) return reactor_thread_reusable(thread) ? QV_SUCCESS : QV_ERR_THREAD_HUNG;
  const uint32_t limit = thread_stop_wait_ms();
  bool finished = false;
  // Counts sleeps, not clock time: with a limit of 10000 and 1 ms a poll, the status is read up to
  // 10001 times.
  for (uint32_t waited = 0;; waited += POLL_MS) {
    if (reactor != nullptr) {
      MSG *msg = nullptr;
      while (pop_complete_event(reactor, &msg) == QV_SUCCESS && msg != nullptr) {
      }
    }
    finished = thread->_status.load(std::memory_order_acquire) == REACTOR_THREAD_FINISHED;
    if (finished || waited >= limit) break;
    if (notice_end >= 0) wake_handle_signal(notice_end);
    if (workers != nullptr) worker_wake_all(workers);
    qv_sleep(POLL_MS);
  }
  // Cleared for both outcomes, as a joined or detached thread must not be joined again; later
  // calls then return early above.
  thread->_joinable = false;
  if (!finished) {
    report_hung_thread(thread->_name != nullptr ? thread->_name : "a reactor thread", nullptr);
    pthread_detach(thread->_task);
    thread->_hung = true;
    return QV_ERR_THREAD_HUNG;
  }
  qv_finish_task(thread->_task);
  return QV_SUCCESS;
}

bool reactor_thread_running(const REACTOR_THREAD *thread) {
  return thread->_status.load(std::memory_order_acquire) == REACTOR_THREAD_RUNNING;
}

void reactor_thread_set_running(REACTOR_THREAD *thread) {
  int32_t not_started = REACTOR_THREAD_NOT_STARTED;
  thread->_status.compare_exchange_strong(not_started, REACTOR_THREAD_RUNNING,
                                          std::memory_order_acq_rel);
}

void reactor_thread_exit(REACTOR_THREAD *thread, int32_t error) {
  if (error != QV_SUCCESS) set_critical_error(error);
  // Stored before the status, so that a starter which sees the thread finished also reads this
  // code.
  thread->_exit_code.store(error, std::memory_order_release);
  thread->_status.store(REACTOR_THREAD_STOPPING, std::memory_order_release);
  finished_thread(&thread->_status);
}
