// Worker threads of the reactors.
#include "asyn_frame/reactor_thread.h"

#include "asyn_frame/notice.h"
#include "common/errcode.h"

#define POLL_MS 1
#define STOP_WAIT_MS 10000

#if defined(__SANITIZE_ADDRESS__)
#define STACK_FACTOR 4
#else
#define STACK_FACTOR 1
#endif

int32_t reactor_thread_start(REACTOR_THREAD *thread, QV_TASK_ENTRY entry, uint32_t stack_size,
                             void *arg) {
  thread->_status.store(REACTOR_THREAD_NOT_STARTED, std::memory_order_release);
  thread->_exit_code.store(QV_SUCCESS, std::memory_order_release);
  thread->_joinable = false;
  QV_CHECK_VALUE(qv_create_task(entry, stack_size * STACK_FACTOR, arg, &thread->_task));
  thread->_joinable = true;
  while (thread->_status.load(std::memory_order_acquire) == REACTOR_THREAD_NOT_STARTED) {
    qv_sleep(POLL_MS);
  }
  if (thread->_status.load(std::memory_order_acquire) == REACTOR_THREAD_FINISHED) {
    qv_finish_task(thread->_task);
    thread->_joinable = false;
    int32_t code = thread->_exit_code.load(std::memory_order_acquire);
    return code != QV_SUCCESS ? code : -1;
  }
  return QV_SUCCESS;
}

void reactor_thread_request_stop(REACTOR_THREAD *thread) {
  int32_t running = REACTOR_THREAD_RUNNING;
  thread->_status.compare_exchange_strong(running, REACTOR_THREAD_STOP_REQUESTED,
                                          std::memory_order_acq_rel);
}

int32_t reactor_thread_wait(REACTOR_THREAD *thread, int32_t notice_end, DEVICE_REACTOR *reactor) {
  if (!thread->_joinable) return QV_SUCCESS;
  for (int32_t waited = 0; waited < STOP_WAIT_MS; waited += POLL_MS) {
    if (reactor != nullptr) {
      MSG *msg = nullptr;
      while (pop_complete_event(reactor, &msg) == QV_SUCCESS && msg != nullptr) {
      }
    }
    if (thread->_status.load(std::memory_order_acquire) == REACTOR_THREAD_FINISHED) break;
    if (notice_end >= 0) wake_handle_signal(notice_end);
    qv_sleep(POLL_MS);
  }
  qv_finish_task(thread->_task);
  thread->_joinable = false;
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
  thread->_exit_code.store(error, std::memory_order_release);
  thread->_status.store(REACTOR_THREAD_STOPPING, std::memory_order_release);
  finished_thread(&thread->_status);
}
