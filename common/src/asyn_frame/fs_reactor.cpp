// The file reactors and their threads.
//
// The three file threads pop from one register queue and push onto one complete queue; since a
// queue side may be used by one thread at a time, they take g_fs_thread_queue_lock around each
// pop and each push, and run the operations themselves in parallel. They sleep on one worker
// wake (notice.h): a new operation wakes one sleeping thread, none while a thread is about to
// pop anyway, and a thread that takes an operation with more behind it wakes one more. The
// slow-open thread sleeps on a worker wake of its own.
#include "asyn_frame/fs_reactor.h"

#include <mutex>

#include "asyn_frame/device_handler.h"
#include "asyn_frame/device_reactor.h"
#include "asyn_frame/notice.h"
#include "asyn_frame/reactor_thread.h"

#define FS_THREAD_STACK 0x8000
#define FS_SLOW_THREAD FS_THREAD_COUNT  // index of the slow-open thread
#define FS_ALL_THREADS (FS_THREAD_COUNT + 1)

static DEVICE_REACTOR g_fs_reactor;
static DEVICE_REACTOR g_fs_slow_op_reactor;
static bool g_fs_reactor_ready = false;
static bool g_slow_reactor_ready = false;
static std::mutex g_fs_thread_queue_lock;
static REACTOR_THREAD g_fs_threads[FS_ALL_THREADS];
static WORKER_WAKE g_fs_workers;
static WORKER_WAKE g_slow_workers;

static bool is_slow_thread(intptr_t index) {
  return index == FS_SLOW_THREAD;
}

static DEVICE_REACTOR *reactor_of_thread(intptr_t index) {
  return is_slow_thread(index) ? &g_fs_slow_op_reactor : &g_fs_reactor;
}

static WORKER_WAKE *workers_of_thread(intptr_t index) {
  return is_slow_thread(index) ? &g_slow_workers : &g_fs_workers;
}

// *more: operations are left behind the one taken.
static int32_t pop_operation(intptr_t index, MSG **msg, bool *more) {
  *more = false;
  if (is_slow_thread(index)) return pop_register_event_with_lock(&g_fs_slow_op_reactor, msg);
  std::lock_guard<std::mutex> guard(g_fs_thread_queue_lock);
  QV_CHECK_VALUE(pop_register_event(&g_fs_reactor, msg));
  *more = *msg != nullptr && queue_size(&g_fs_reactor._register_queue._queue) > 0;
  return QV_SUCCESS;
}

static int32_t complete_operation(intptr_t index, int32_t result, MSG *msg) {
  if (is_slow_thread(index)) return notice_complete_event(&g_fs_slow_op_reactor, result, msg);
  std::lock_guard<std::mutex> guard(g_fs_thread_queue_lock);
  return notice_complete_event(&g_fs_reactor, result, msg);
}

static bool still_wanted(const MSG *msg) {
  uint8_t state = msg_state(msg);
  return state == MSG_STATE_REGISTERED || state == MSG_STATE_TAKEN;
}

static void *fs_thread_main(void *arg) {
  intptr_t index = reinterpret_cast<intptr_t>(arg);
  REACTOR_THREAD *self = &g_fs_threads[index];
  WORKER_WAKE *workers = workers_of_thread(index);
  qv_ignore_signal();
  worker_wake_search(workers);
  reactor_thread_set_running(self);
  int32_t ret = QV_SUCCESS;
  for (;;) {
    const uint32_t noted = worker_wake_note(workers);
    MSG *msg = nullptr;
    bool more = false;
    ret = pop_operation(index, &msg, &more);
    // A stop ends the thread even with a message in hand.
    if (ret != QV_SUCCESS || !reactor_thread_running(self)) break;
    if (msg == nullptr) {
      worker_wake_sleep(workers, noted);
      continue;
    }
    worker_wake_took(workers, more);
    // A slow open grows its file one step per call, and stops once it has been withdrawn.
    int32_t flag = 1;
    int32_t result = handle_msg(msg, &flag);
    while (flag == 0 && still_wanted(msg) && reactor_thread_running(self)) {
      result = handle_msg(msg, &flag);
    }
    // Searching again before the completion reaches the frame: an operation that the frame posts
    // in answer finds this thread still awake and wakes no other.
    worker_wake_search(workers);
    ret = complete_operation(index, result, msg);
    if (ret != QV_SUCCESS) break;
  }
  worker_wake_leave(workers);
  reactor_thread_exit(self, ret);
  return nullptr;
}

static int32_t start_thread(intptr_t index) {
  return reactor_thread_start(&g_fs_threads[index], fs_thread_main, FS_THREAD_STACK,
                              reinterpret_cast<void *>(index),
                              is_slow_thread(index) ? "the slow-open thread" : "a file thread");
}

// QV_ERR_THREAD_HUNG when a thread was left running: its reactor is kept.
static int32_t stop_threads(intptr_t first, intptr_t last) {
  int32_t result = QV_SUCCESS;
  for (intptr_t i = first; i <= last; ++i) reactor_thread_request_stop(&g_fs_threads[i]);
  for (intptr_t i = first; i <= last; ++i) {
    DEVICE_REACTOR *reactor = reactor_of_thread(i);
    int32_t ret = reactor_thread_wait(&g_fs_threads[i], -1, reactor, workers_of_thread(i));
    if (ret != QV_SUCCESS) result = ret;
  }
  return result;
}

static int32_t release_all(void) {
  int32_t ret = stop_threads(0, FS_THREAD_COUNT - 1);
  if (ret == QV_SUCCESS && g_fs_reactor_ready) device_reactor_uninit(&g_fs_reactor);
  if (ret == QV_SUCCESS) g_fs_reactor_ready = false;
  int32_t slow = stop_threads(FS_SLOW_THREAD, FS_SLOW_THREAD);
  if (slow == QV_SUCCESS && g_slow_reactor_ready) device_reactor_uninit(&g_fs_slow_op_reactor);
  if (slow == QV_SUCCESS) g_slow_reactor_ready = false;
  return ret != QV_SUCCESS ? ret : slow;
}

int32_t init_fs_reactor(int32_t *wait_end, int32_t *slow_wait_end) {
  if (wait_end == nullptr || slow_wait_end == nullptr) return QV_ERR_INVALID_ARGUMENT;
  for (const REACTOR_THREAD &thread : g_fs_threads) {
    if (!reactor_thread_reusable(&thread)) return QV_ERR_THREAD_HUNG;
  }
  int32_t ret = device_reactor_init_for_workers(&g_fs_reactor, &g_fs_workers);
  g_fs_reactor_ready = ret == QV_SUCCESS;
  for (intptr_t i = 0; ret == QV_SUCCESS && i < FS_THREAD_COUNT; ++i) ret = start_thread(i);
  if (ret == QV_SUCCESS) {
    ret = device_reactor_init_for_workers(&g_fs_slow_op_reactor, &g_slow_workers);
    g_slow_reactor_ready = ret == QV_SUCCESS;
  }
  if (ret == QV_SUCCESS) ret = start_thread(FS_SLOW_THREAD);
  if (ret != QV_SUCCESS) {
    release_all();
    return qv_map_ret(ret);
  }
  *wait_end = g_fs_reactor._complete_queue._waitable_handle;
  *slow_wait_end = g_fs_slow_op_reactor._complete_queue._waitable_handle;
  return QV_SUCCESS;
}

int32_t uninit_fs_reactor(void) {
  return release_all();
}

int32_t register_fs_event(MSG *msg) {
  if (is_slow_fs_op(&msg->_msg_info)) {
    QUEUE_UNIT *node = nullptr;
    QV_CHECK_VALUE(register_event(&g_fs_slow_op_reactor, msg, &node));
    msg->_pending_op_link = node;
    return QV_SUCCESS;
  }
  msg->_pending_op_link = nullptr;
  return register_event(&g_fs_reactor, msg, nullptr);
}

int32_t unregister_fs(MSG *msg, int32_t code) {
  if (is_slow_fs_op(&msg->_msg_info)) {
    return unregister_event_immediately(&g_fs_slow_op_reactor, msg, code,
                                        static_cast<QUEUE_UNIT *>(msg->_pending_op_link));
  }
  QV_CHECK_VALUE(check_unregister(msg));
  msg_set_state(msg, static_cast<uint8_t>(code));
  return QV_SUCCESS;
}

int32_t get_complete_fs_msg(MSG **msg) {
  QV_CHECK_VALUE(pop_complete_event(&g_fs_slow_op_reactor, msg));
  if (*msg != nullptr) return QV_SUCCESS;
  return pop_complete_event(&g_fs_reactor, msg);
}

static int32_t fs_reactor_start(int32_t *wait_ends, uint32_t *count) {
  QV_CHECK_VALUE(init_fs_reactor(&wait_ends[0], &wait_ends[1]));
  *count = 2;
  return QV_SUCCESS;
}

const FRAME_REACTOR g_fs_frame_reactor = {
    fs_reactor_start,    uninit_fs_reactor,        register_fs_event, unregister_fs,
    get_complete_fs_msg, FS_COMPLETIONS_PER_ROUND, nullptr,           nullptr,
};
