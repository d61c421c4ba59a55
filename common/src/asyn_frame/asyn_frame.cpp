// The frame thread, its loop, and posting.
//
// Where a live operation is (MSG::_place) decides what a cancel does to it; the id table finds
// it. A cancel that finds nothing changes nothing and is not remembered: a message that could
// still come back from a worker is always in the table, and a cancel that reaches it there after
// its timer expired is kept on the message itself (MSG_STATE_LATE_CANCEL).
//
// Calls from other threads: a poster takes one of 16 call records, pushes it (under the call
// queue's mutex, one poster at a time) onto the call queue and wakes the frame. When the frame
// stops it first stops taking calls (g_accepting_calls, read under both mutexes), wakes every
// blocked poster, waits until none is inside the queue's mutex, and then runs the calls that were
// accepted, so no poster waits for ever and no accepted call is lost.
#include "asyn_frame/asyn_frame.h"

#include <limits.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "asyn_frame/device.h"
#include "asyn_frame/msg_alloctor.h"
#include "asyn_frame/msg_list.h"
#include "asyn_frame/notice.h"
#include "asyn_frame/notice_queue.h"
#include "asyn_frame/reactor_thread.h"
#include "asyn_frame/simple_event.h"
#include "asyn_frame/timer.h"
#include "common/errcode.h"
#include "common/list.h"
#include "common/queue.h"
#include "interface/qv_thread.h"

#define FRAME_STACK_SIZE 0x40000
#define NEW_MSG_QUEUE_SIZE 16
#define CALL_QUEUE_SIZE 16
#define CALL_RECORDS 16
#define FRAME_WAIT_MS 10
#define IMMEDIATE_PER_ROUND 10
#define CALLS_PER_ROUND 10

// Start and stop (any thread).
static std::mutex g_control_lock;  // serialises start_asyn_frame and stop_asyn_frame
static std::mutex g_status_lock;   // with g_status_cond: the thread's status changes
static std::condition_variable g_status_cond;
static std::atomic<int32_t> g_status{ASYN_FRAME_NOT_STARTED};
static std::atomic<bool> g_thread_exists{false};
// Set when a stop gave up on the frame thread and detached it: it is never joined.
static bool g_thread_detached = false;  // under g_control_lock
// What the frame thread is doing, for the report of a stop that gives up on it.
static std::atomic<const char *> g_frame_step{"starting"};
// Set while the frame thread stops its reactors: each waits a bounded time for its threads, so a
// stop keeps waiting for the frame meanwhile (and a hung worker is reported as itself).
static std::atomic<bool> g_stopping_reactors{false};
// Set when a reactor's thread was left running: its messages are not freed.
static bool g_worker_left_running = false;
static std::atomic<int32_t> g_exit_code{0};
static int32_t g_start_result = 0;  // under g_status_lock
static pthread_t g_thread;
static ASYN_FRAME_STEP g_init_step = nullptr;
static ASYN_FRAME_STEP g_uninit_step = nullptr;
static void *g_init_arg = nullptr;
static void *g_uninit_arg = nullptr;

static thread_local bool t_on_frame_thread = false;

// Frame-thread state.
static bool g_posts_open = false;  // the message queue and the id table exist
static uint32_t g_msg_id_counter = 0;
static MSG_TABLE g_msg_table;
// The expired and the immediate messages, chained through their timer entries (they are out of
// the wheel while on these).
static TIMER_CHAIN g_timeout_list;
static TIMER_CHAIN g_immediate_msg_list;
// Messages posted on the frame thread go through the queue alone. The frame sleeps on its wake
// word (notice.h), which this queue, the calls from other threads and every reactor's complete
// queue signal.
static NOTICE_QUEUE g_msg_queue;
static const FRAME_REACTOR *g_reactors[FRAME_REACTOR_COUNT];
static bool g_reactor_started[FRAME_REACTOR_COUNT];
static int32_t g_frame_error = 0;  // an error found outside the loop's own steps

// The descriptor the frame thread watches itself (frame_watch_readable). Its wait set holds the
// frame wake word's handle and the watched descriptor (one-shot: armed again for each wait); made
// at the first watch and kept for the process's life, so that a late signaller never writes a
// closed handle.
static int32_t g_watch_epoll = -1;
static int32_t g_watch_fd = -1;
static bool g_watch_armed = false;
static bool g_watch_ready = false;  // seen readable; its callback is due
static FRAME_WATCH_READY g_watch_callback = nullptr;
static void *g_watch_arg = nullptr;

// Calls from other threads.
struct CALL_RECORD {
  ASYN_FRAME_CALL _function;
  void *_argument;
  CALL_RECORD *_next;
};
static CALL_RECORD g_call_records[CALL_RECORDS];
static CALL_RECORD *g_free_calls = nullptr;  // under g_call_pool_lock
static std::mutex g_call_pool_lock;
static std::condition_variable g_call_pool_cond;
static QUEUE g_thread_msg_queue;
static SEVENT g_thread_queue_event;     // room in the call queue
static std::mutex g_thread_queue_lock;  // one poster at a time on the call queue
static std::atomic<bool> g_accepting_calls{false};
// Set while a poster waits (holding the call queue's mutex) for room in the call queue.
static std::atomic<bool> g_poster_waits_for_room{false};

static TIMER_WHEEL *wheel() {
  return frame_timer_wheel();
}

static void set_status(int32_t status) {
  std::lock_guard<std::mutex> guard(g_status_lock);
  g_status.store(status, std::memory_order_release);
  g_status_cond.notify_all();
}

static uint32_t elapsed_since(uint32_t stamp) {
  int32_t diff = static_cast<int32_t>(timer_wheel_now(wheel()) - stamp);
  return diff < 0 ? 0 : static_cast<uint32_t>(diff);
}

static const FRAME_REACTOR *reactor_of(const MSG *msg) {
  int32_t kind = frame_reactor_kind(&msg->_msg_info);
  return kind == FRAME_REACTOR_NONE ? nullptr : g_reactors[kind];
}

static void free_message(MSG *msg) {
  msg_table_erase(&g_msg_table, msg);
  timer_wheel_remove(wheel(), &msg->_timer_entry);
  dealloc_parameter(&msg->_msg_info);
  msg_dealloc(msg);
}

static int32_t handle_new_messages(void);

// A message with notices left is armed again (a timer restarts from now); otherwise it is freed
// unless a worker still holds it. Then the messages posted by the callback are handled.
static int32_t invoke_callback(MSG *msg, int32_t errcode, uint32_t elapsed);

static MSG *msg_of(TIMER_ENTRY *entry) {
  return entry == nullptr ? nullptr : static_cast<MSG *>(entry->_item);
}

static int32_t to_immediate(MSG *msg, uint8_t state) {
  msg->_notice_count_left = 0;
  msg_set_state(msg, state);
  msg->_place = MSG_PLACE_IMMEDIATE;
  msg->_timer_entry._item = msg;
  timer_chain_push(&g_immediate_msg_list, &msg->_timer_entry);
  return QV_SUCCESS;
}

static int32_t arm_message(MSG *msg) {
  msg->_ref_count = 0;
  msg->_op_errcode = 0;
  msg->_timestamp = timer_wheel_now(wheel());
  if (msg_late_cancel(msg)) {
    // Cancelled while it was being called back: no further notice but the cancel's.
    msg->_op_state.store(0, std::memory_order_release);
    return to_immediate(msg, MSG_STATE_CANCELLED);
  }
  msg_set_state(msg, MSG_STATE_IDLE);
  if (msg->_timeout == 0) return to_immediate(msg, MSG_STATE_TIMEOUT);
  QV_CHECK_VALUE(timer_wheel_put(wheel(), msg->_timeout, msg, &msg->_timer_entry));
  msg->_place = MSG_PLACE_WHEEL;
  const FRAME_REACTOR *reactor = reactor_of(msg);
  if (reactor == nullptr) return QV_SUCCESS;
  int32_t ret = reactor->_register(msg);
  if (ret != QV_SUCCESS) timer_wheel_remove(wheel(), &msg->_timer_entry);
  return ret;
}

static int32_t cancel_by_id(uint32_t msgid) {
  MSG *msg = msg_table_find(&g_msg_table, msgid);
  if (msg == nullptr) return QV_SUCCESS;
  switch (msg->_place) {
    case MSG_PLACE_WHEEL: {
      uint8_t state = msg_state(msg);
      if (state == MSG_STATE_REGISTERED || state == MSG_STATE_TAKEN) {
        timer_wheel_remove(wheel(), &msg->_timer_entry);
        msg->_place = MSG_PLACE_WORKER;
        return reactor_of(msg)->_unregister(msg, MSG_STATE_CANCELLED);
      }
      if (msg->_ref_count != 0) return QV_SUCCESS;
      timer_wheel_remove(wheel(), &msg->_timer_entry);
      return to_immediate(msg, MSG_STATE_CANCELLED);
    }
    case MSG_PLACE_TIMEOUT_LIST:
      // Already expired in this pass: its turn calls back -2, once.
      msg->_notice_count_left = 1;
      msg_set_late_cancel(msg);
      return QV_SUCCESS;
    case MSG_PLACE_IMMEDIATE:
      msg_set_state(msg, MSG_STATE_CANCELLED);
      return QV_SUCCESS;
    default:
      // Coming back from a worker, not yet armed, or in its own callback: the cancel is kept on
      // the message and answered when it comes back or would be armed again.
      msg_set_late_cancel(msg);
      return QV_SUCCESS;
  }
}

static int32_t handle_new_messages(void) {
  QV_CHECK_VALUE(timer_wheel_refresh(wheel()));
  for (;;) {
    void *data = nullptr;
    QV_CHECK_VALUE(queue_pop(&g_msg_queue._queue, &data));
    if (data == nullptr) return QV_SUCCESS;
    MSG *msg = static_cast<MSG *>(data);
    int32_t ret = QV_SUCCESS;
    if (msg->_kind == MSG_KIND_CANCEL_BY_ID) {
      ret = cancel_by_id(static_cast<uint32_t>(msg->_msg_info._device_id));
      msg_dealloc(msg);
    } else if (msg->_kind == MSG_KIND_CANCEL_BY_DEVICE) {
      const FRAME_REACTOR *sockets = g_reactors[FRAME_REACTOR_SOCKET];
      if (sockets != nullptr && sockets->_cancel_device != nullptr) {
        ret = sockets->_cancel_device(msg->_msg_info._device_id);
      }
      msg_dealloc(msg);
    } else if (msg->_notice_count_left <= 0 && msg->_notice_count_left != MSG_NOTICE_ENDLESS) {
      free_message(msg);
    } else {
      ret = arm_message(msg);
    }
    if (ret != QV_SUCCESS) return ret;
  }
}

static int32_t invoke_callback(MSG *msg, int32_t errcode, uint32_t elapsed) {
  msg->_place = MSG_PLACE_CALLBACK;
  if (errcode == MSG_TIMEOUT) {
    int32_t critical = get_critical_error();
    if (critical != 0) errcode = critical;
  }
  if (msg->_handler == nullptr) {
    set_critical_error(ASYN_FRAME_ERR_MSG_NO_CALLBACK);
  } else {
    msg->_handler(&msg->_msg_info, errcode, msg->_notice_count_left, elapsed, msg->_msg_id);
  }
  int32_t ret = QV_SUCCESS;
  if (msg->_notice_count_left > 0 || msg->_notice_count_left == MSG_NOTICE_ENDLESS) {
    ret = arm_message(msg);
  } else if (msg->_ref_count == 0) {
    free_message(msg);
  } else {
    msg->_place = MSG_PLACE_WORKER;
  }
  QV_CHECK_VALUE(ret);
  return handle_new_messages();
}

static int32_t handle_expired_timers(uint32_t *handled) {
  QV_CHECK_VALUE(timer_wheel_refresh(wheel()));
  TIMER_CHAIN expired;
  timer_chain_init(&expired);
  QV_CHECK_VALUE(timer_wheel_pop_expired_entries(wheel(), &expired));
  for (TIMER_ENTRY *e = expired._first; e != nullptr; e = e->_next) {
    msg_of(e)->_place = MSG_PLACE_TIMEOUT_LIST;
  }
  timer_chain_cat(&g_timeout_list, &expired);
  for (;;) {
    MSG *msg = msg_of(timer_chain_pop(&g_timeout_list));
    if (msg == nullptr) return QV_SUCCESS;
    ++*handled;
    uint8_t state = msg_state(msg);
    if (state == MSG_STATE_REGISTERED || state == MSG_STATE_TAKEN) {
      msg->_place = MSG_PLACE_WORKER;
      QV_CHECK_VALUE(reactor_of(msg)->_unregister(msg, MSG_STATE_TIMEOUT));
      continue;
    }
    if (msg->_ref_count != 0) {
      msg->_place = MSG_PLACE_WORKER;
      continue;
    }
    if (msg->_notice_count_left > 0) --msg->_notice_count_left;
    int32_t errcode = msg_late_cancel(msg) ? MSG_CANCELLED : MSG_TIMEOUT;
    if (errcode == MSG_CANCELLED) msg->_op_state.store(0, std::memory_order_release);
    QV_CHECK_VALUE(invoke_callback(msg, errcode, msg->_timeout));
  }
}

static int32_t process_completion(MSG *msg) {
  if (msg->_ref_count > 0) return QV_SUCCESS;  // another hand-over is still outstanding
  timer_wheel_remove(wheel(), &msg->_timer_entry);
  int32_t errcode = 0;
  switch (msg_state(msg)) {
    case MSG_STATE_REGISTERED:
    case MSG_STATE_TAKEN:
      if (msg->_notice_count_left != MSG_NOTICE_ENDLESS) --msg->_notice_count_left;
      errcode = msg->_op_errcode;
      break;
    case MSG_STATE_CANCELLED:
      msg->_notice_count_left = 0;
      errcode = MSG_CANCELLED;
      break;
    case MSG_STATE_TIMEOUT:
      if (msg_late_cancel(msg)) {
        msg->_notice_count_left = 0;
        errcode = MSG_CANCELLED;
      } else {
        if (msg->_notice_count_left != MSG_NOTICE_ENDLESS) --msg->_notice_count_left;
        errcode = MSG_TIMEOUT;
      }
      break;
    default:
      msg->_notice_count_left = 0;
      errcode = 0;
      break;
  }
  if (errcode == MSG_CANCELLED) {
    msg->_op_state.store(0, std::memory_order_release);
  } else {
    msg_set_state(msg, MSG_STATE_IDLE);
  }
  return invoke_callback(msg, errcode, elapsed_since(msg->_timestamp));
}

static int32_t handle_immediate(uint32_t *handled) {
  for (int i = 0; i < IMMEDIATE_PER_ROUND; ++i) {
    MSG *msg = msg_of(timer_chain_pop(&g_immediate_msg_list));
    if (msg == nullptr) return QV_SUCCESS;
    ++*handled;
    uint8_t state = msg_state(msg);
    msg->_op_state.store(0, std::memory_order_release);
    if (state == MSG_STATE_CANCELLED) {
      QV_CHECK_VALUE(invoke_callback(msg, MSG_CANCELLED, elapsed_since(msg->_timestamp)));
    } else if (state == MSG_STATE_TIMEOUT) {
      QV_CHECK_VALUE(invoke_callback(msg, MSG_TIMEOUT, 0));
    } else {
      return ASYN_FRAME_ERR_INVALID_DEVICE;
    }
  }
  return QV_SUCCESS;
}

static void release_call_record(CALL_RECORD *record) {
  std::lock_guard<std::mutex> guard(g_call_pool_lock);
  record->_next = g_free_calls;
  g_free_calls = record;
  g_call_pool_cond.notify_one();
}

// Takes one call off the call queue and lets a poster that waits for room go on. Null when
// there is none. The ring keeps its 16 reserved nodes: no more than 16 calls (one per call
// record) are ever in it, and a ring shrunk while the frame kept up would make the next burst of
// posters wait for room one call at a time although call records were free.
static CALL_RECORD *take_call(void) {
  void *data = nullptr;
  if (queue_pop_without_dealloc(&g_thread_msg_queue, &data) != QV_SUCCESS || data == nullptr) {
    return nullptr;
  }
  signal_sevent_handle(&g_thread_queue_event);
  return static_cast<CALL_RECORD *>(data);
}

// Each record goes back to the pool as soon as its call has run, so that a poster blocked on the
// pool refills it while the frame goes on with the next call.
static int32_t handle_calls(uint32_t *handled) {
  for (int i = 0; i < CALLS_PER_ROUND; ++i) {
    CALL_RECORD *record = take_call();
    if (record == nullptr) return QV_SUCCESS;
    ++*handled;
    record->_function(record->_argument);
    release_call_record(record);
    QV_CHECK_VALUE(handle_new_messages());
  }
  return QV_SUCCESS;
}

// Waits up to timeout_ms (0: only looks) for the armed watch's descriptor or a signal. The wake
// handle is edge-triggered in the wait set: each signal reports once, and its count is never read
// back.
static void poll_watch(int32_t timeout_ms, uint32_t noted) {
  epoll_event events[2];
  int32_t n = wake_word_poll(frame_wake_word(), noted, g_watch_epoll, timeout_ms, events, 2);
  for (int32_t i = 0; i < n; ++i) {
    if (events[i].data.fd == g_watch_fd && g_watch_armed) {
      g_watch_armed = false;
      g_watch_ready = true;
    }
  }
}

static int32_t handle_watch(uint32_t *handled) {
  if (!g_watch_ready) return QV_SUCCESS;
  g_watch_ready = false;
  ++*handled;
  g_watch_callback(g_watch_arg);
  return handle_new_messages();
}

static int32_t handle_completions(uint32_t *handled) {
  for (int k = 0; k < FRAME_REACTOR_COUNT; ++k) {
    const FRAME_REACTOR *reactor = g_reactors[k];
    if (reactor == nullptr || !g_reactor_started[k]) continue;
    for (uint32_t i = 0; i < reactor->_completions_per_round; ++i) {
      MSG *msg = nullptr;
      QV_CHECK_VALUE(reactor->_get_complete(&msg));
      if (msg == nullptr) break;
      ++*handled;
      QV_CHECK_VALUE(process_completion(msg));
    }
  }
  return QV_SUCCESS;
}

// One pass of the loop: new messages, expired timers, then rounds of completions, immediate
// messages, calls and timers while any of them had something; then a wait of up to 10 ms.
static int32_t frame_pass(void) {
  // A signal from here on ends the wait below at once.
  const uint32_t noted = wake_word_note(frame_wake_word());
  QV_CHECK_VALUE(handle_new_messages());
  uint32_t handled = 0;
  QV_CHECK_VALUE(handle_expired_timers(&handled));
  uint32_t round = 0;
  do {
    handled = 0;
    // The pass's wait has just looked at the watched descriptor, and so will the next one after
    // a round that finds nothing: only a pass that stays busy looks again between its rounds.
    if (g_watch_armed && round >= 2) poll_watch(0, wake_word_note(frame_wake_word()) + 1);
    ++round;
    QV_CHECK_VALUE(handle_watch(&handled));
    QV_CHECK_VALUE(handle_completions(&handled));
    QV_CHECK_VALUE(handle_immediate(&handled));
    QV_CHECK_VALUE(handle_calls(&handled));
    QV_CHECK_VALUE(handle_expired_timers(&handled));
    if (g_frame_error != QV_SUCCESS) return g_frame_error;
  } while (handled > 0 && g_status.load(std::memory_order_acquire) == ASYN_FRAME_RUNNING);
  // Everything pushed before `noted` has been handled; anything pushed since has signalled.
  if (g_watch_armed) {
    poll_watch(FRAME_WAIT_MS, noted);
  } else {
    wake_word_sleep(frame_wake_word(), noted, FRAME_WAIT_MS);
  }
  return g_frame_error;
}

// What the frame thread has set up, so that a failed start releases exactly that.
struct FRAME_RESOURCES {
  bool _slabs = false;
  bool _msg_queue = false;
  bool _call_queue = false;
  bool _call_event = false;
  bool _wheel = false;
  bool _table = false;
};
static FRAME_RESOURCES g_res;

static int32_t frame_start(void) {
  g_res = FRAME_RESOURCES();
  g_frame_error = 0;
  for (bool &started : g_reactor_started) started = false;
  timer_chain_init(&g_timeout_list);
  timer_chain_init(&g_immediate_msg_list);

  QV_CHECK_VALUE(msg_alloctor_init());
  g_res._slabs = true;
  {
    std::lock_guard<std::mutex> guard(g_call_pool_lock);
    g_free_calls = nullptr;
    for (CALL_RECORD &record : g_call_records) {
      record._next = g_free_calls;
      g_free_calls = &record;
    }
  }
  QV_CHECK_VALUE(notice_queue_init_with_word(&g_msg_queue, NEW_MSG_QUEUE_SIZE, frame_wake_word()));
  g_res._msg_queue = true;
  QV_CHECK_VALUE(queue_init(&g_thread_msg_queue, CALL_QUEUE_SIZE));
  g_res._call_queue = true;
  QV_CHECK_VALUE(queue_reserved(&g_thread_msg_queue, CALL_QUEUE_SIZE));
  QV_CHECK_VALUE(init_simple_event(&g_thread_queue_event));
  g_res._call_event = true;
  QV_CHECK_VALUE(msg_table_init(&g_msg_table));
  g_res._table = true;
  g_posts_open = true;
  g_accepting_calls.store(true, std::memory_order_release);

  for (int k = 0; k < FRAME_REACTOR_COUNT; ++k) {
    if (g_reactors[k] == nullptr) continue;
    // The complete queues signal the frame's wake word; their wait ends are not needed here.
    int32_t ends[FRAME_REACTOR_MAX_WAIT_ENDS];
    uint32_t count = 0;
    QV_CHECK_VALUE(g_reactors[k]->_init(ends, &count));
    g_reactor_started[k] = true;
  }
  QV_CHECK_VALUE(init_timer());
  g_res._wheel = true;
  return QV_SUCCESS;
}

// Stops taking calls and runs every call that was accepted before.
static void close_calls(void) {
  if (!g_res._call_event) return;
  g_accepting_calls.store(false, std::memory_order_release);
  {
    std::lock_guard<std::mutex> guard(g_call_pool_lock);
    g_call_pool_cond.notify_all();
  }
  signal_sevent_handle(&g_thread_queue_event);
  {
    // A poster inside has pushed (its call runs below) or leaves on seeing the flag.
    std::lock_guard<std::mutex> guard(g_thread_queue_lock);
  }
  while (CALL_RECORD *record = take_call()) {
    record->_function(record->_argument);
    release_call_record(record);
  }
}

static void frame_release(void) {
  static const char *const kStopSteps[FRAME_REACTOR_COUNT] = {
      "stopping the socket reactor", "stopping the file reactors", "stopping the DNS reactor"};
  g_worker_left_running = false;
  g_stopping_reactors.store(true, std::memory_order_release);
  for (int k = FRAME_REACTOR_COUNT - 1; k >= 0; --k) {
    g_frame_step.store(kStopSteps[k], std::memory_order_release);
    if (!g_reactor_started[k]) continue;
    if (g_reactors[k]->_uninit() == QV_ERR_THREAD_HUNG) {
      g_worker_left_running = true;  // still started: its uninit is called again later
    } else {
      g_reactor_started[k] = false;
    }
  }
  g_stopping_reactors.store(false, std::memory_order_release);
  g_frame_step.store("releasing", std::memory_order_release);
  if (g_watch_fd >= 0) frame_unwatch(g_watch_fd);
  g_posts_open = false;
  // A worker left running may still hold any message and its parameter record: everything is
  // kept until a later start finds that worker finished and releases it then.
  if (g_worker_left_running) return;
  // The workers are gone: every message left is the frame's to free.
  if (g_res._msg_queue) {
    void *data = nullptr;
    while (queue_pop(&g_msg_queue._queue, &data) == QV_SUCCESS && data != nullptr) {
      MSG *msg = static_cast<MSG *>(data);
      if (msg->_kind != MSG_KIND_OPERATION) msg_dealloc(msg);
    }
  }
  timer_chain_init(&g_timeout_list);
  timer_chain_init(&g_immediate_msg_list);
  if (g_res._table) {
    while (MSG *msg = msg_table_pop_any(&g_msg_table)) {
      timer_wheel_remove(wheel(), &msg->_timer_entry);
      dealloc_parameter(&msg->_msg_info);
      msg_dealloc(msg);
    }
    msg_table_uninit(&g_msg_table);
  }
  if (g_res._wheel) uninit_timer();
  if (g_res._msg_queue) notice_queue_uninit(&g_msg_queue);
  if (g_res._call_event) uninit_simple_event(&g_thread_queue_event);
  if (g_res._call_queue) queue_uninit(&g_thread_msg_queue);
  if (g_res._slabs) msg_alloctor_uninit();
  g_res = FRAME_RESOURCES();
}

static void *frame_thread_main(void *) {
  t_on_frame_thread = true;
  qv_ignore_signal();
  g_frame_step.store("starting", std::memory_order_release);
  int32_t ret = frame_start();
  g_frame_step.store("the init step", std::memory_order_release);
  if (ret == QV_SUCCESS && g_init_step != nullptr) ret = g_init_step(g_init_arg);
  g_frame_step.store("the frame loop", std::memory_order_release);
  bool init_done = ret == QV_SUCCESS;
  if (init_done) {
    timer_wheel_refresh(wheel());
    std::lock_guard<std::mutex> guard(g_status_lock);
    g_start_result = 0;
    g_status.store(ASYN_FRAME_RUNNING, std::memory_order_release);
    g_status_cond.notify_all();
  } else {
    std::lock_guard<std::mutex> guard(g_status_lock);
    g_start_result = ret;
  }
  while (init_done && g_status.load(std::memory_order_acquire) == ASYN_FRAME_RUNNING) {
    ret = frame_pass();
    if (ret != QV_SUCCESS) break;
  }
  if (init_done) {
    set_status(ASYN_FRAME_STOPPING);
    g_frame_step.store("the uninit step", std::memory_order_release);
    if (g_uninit_step != nullptr) g_uninit_step(g_uninit_arg);
  }
  g_frame_step.store("the calls still queued", std::memory_order_release);
  close_calls();
  frame_release();
  if (ret == QV_SUCCESS && g_worker_left_running) ret = QV_ERR_THREAD_HUNG;
  g_exit_code.store(ret, std::memory_order_release);
  if (ret != QV_SUCCESS) set_critical_error(ret);
  t_on_frame_thread = false;
  set_status(ASYN_FRAME_FINISHED);
  return nullptr;
}

int32_t start_asyn_frame(ASYN_FRAME_STEP init, void *init_arg, ASYN_FRAME_STEP uninit,
                         void *uninit_arg) {
  if (t_on_frame_thread) return ASYN_FRAME_ERR_RUNNING;
  std::lock_guard<std::mutex> control(g_control_lock);
  if (g_thread_exists.load(std::memory_order_acquire)) {
    if (g_status.load(std::memory_order_acquire) != ASYN_FRAME_FINISHED) {
      return ASYN_FRAME_ERR_RUNNING;
    }
    // A thread that ended on an error, or one that a stop gave up on and that has ended since.
    if (!g_thread_detached) pthread_join(g_thread, nullptr);
    g_thread_detached = false;
    g_thread_exists.store(false, std::memory_order_release);
  }
  // An earlier stop left a worker running, and with it everything the frame had: released now if
  // that worker has finished since.
  if (g_worker_left_running) {
    frame_release();
    if (g_worker_left_running) return QV_ERR_THREAD_HUNG;
  }
  for (int k = 0; k < FRAME_REACTOR_COUNT; ++k) g_reactors[k] = get_frame_reactor(k);
  g_init_step = init;
  g_init_arg = init_arg;
  g_uninit_step = uninit;
  g_uninit_arg = uninit_arg;
  g_exit_code.store(0, std::memory_order_release);
  {
    std::lock_guard<std::mutex> guard(g_status_lock);
    g_start_result = 0;
    g_status.store(ASYN_FRAME_NOT_STARTED, std::memory_order_release);
  }

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  size_t stack = FRAME_STACK_SIZE < PTHREAD_STACK_MIN ? PTHREAD_STACK_MIN : FRAME_STACK_SIZE;
  pthread_attr_setstacksize(&attr, stack);
  int ret = pthread_create(&g_thread, &attr, frame_thread_main, nullptr);
  pthread_attr_destroy(&attr);
  if (ret != 0) return ret;
  g_thread_exists.store(true, std::memory_order_release);

  int32_t result = 0;
  {
    std::unique_lock<std::mutex> guard(g_status_lock);
    g_status_cond.wait(
        guard, [] { return g_status.load(std::memory_order_acquire) != ASYN_FRAME_NOT_STARTED; });
    result = g_start_result;
  }
  if (result != QV_SUCCESS) {
    pthread_join(g_thread, nullptr);
    g_thread_exists.store(false, std::memory_order_release);
  }
  return result;
}

// Wakes the frame thread from its wait.
static void wake_frame(void) {
  wake_word_signal(frame_wake_word());
}

int32_t stop_asyn_frame(void) {
  if (t_on_frame_thread) return EDEADLK;
  std::lock_guard<std::mutex> control(g_control_lock);
  if (!g_thread_exists.load(std::memory_order_acquire)) return QV_SUCCESS;
  int32_t running = ASYN_FRAME_RUNNING;
  g_status.compare_exchange_strong(running, ASYN_FRAME_STOP_REQUESTED, std::memory_order_acq_rel);
  wake_frame();
  bool finished = false;
  {
    auto is_finished = [] {
      return g_status.load(std::memory_order_acquire) == ASYN_FRAME_FINISHED;
    };
    const auto limit = std::chrono::milliseconds(thread_stop_wait_ms());
    std::unique_lock<std::mutex> guard(g_status_lock);
    finished = g_status_cond.wait_for(guard, limit, is_finished);
    while (!finished && g_stopping_reactors.load(std::memory_order_acquire)) {
      finished = g_status_cond.wait_for(guard, limit, is_finished);
    }
  }
  if (!finished) {
    // Everything the frame thread uses stays: it frees it itself if it ever gets there.
    if (!g_thread_detached) {
      report_hung_thread("the frame thread", g_frame_step.load(std::memory_order_acquire));
      pthread_detach(g_thread);
      g_thread_detached = true;
    }
    return QV_ERR_THREAD_HUNG;
  }
  if (!g_thread_detached) pthread_join(g_thread, nullptr);
  g_thread_detached = false;
  g_thread_exists.store(false, std::memory_order_release);
  return g_worker_left_running ? QV_ERR_THREAD_HUNG : QV_SUCCESS;
}

bool is_asyn_frame_running(void) {
  return g_status.load(std::memory_order_acquire) == ASYN_FRAME_RUNNING;
}

int32_t asyn_frame_status(void) {
  return g_status.load(std::memory_order_acquire);
}

int32_t asyn_frame_exit_code(void) {
  return g_exit_code.load(std::memory_order_acquire);
}

bool asyn_frame_thread_exists(void) {
  return g_thread_exists.load(std::memory_order_acquire);
}

bool is_asyn_frame_thread(void) {
  return t_on_frame_thread;
}

static uint32_t next_msg_id(void) {
  do {
    ++g_msg_id_counter;
  } while (g_msg_id_counter == 0 || msg_table_find(&g_msg_table, g_msg_id_counter) != nullptr);
  return g_msg_id_counter;
}

int32_t post_message(const MSG_INFO *info, MSG_CALLBACK callback, int16_t notices,
                     uint32_t timeout_ms, uint32_t *msgid) {
  if (!t_on_frame_thread || !g_posts_open) return ASYN_FRAME_ERR_WRONG_THREAD;
  if (callback == nullptr) return ASYN_FRAME_ERR_NO_CALLBACK;
  if (info == nullptr) return QV_ERR_INVALID_ARGUMENT;
  uint16_t type = info->_device_type;
  uint16_t op = info->_operation_type;
  if ((type != 0 && op != 0 && (type & op) == 0) || OP_CODE(op) > OP_CODE_MAX) {
    return ASYN_FRAME_ERR_INVALID_OPERATION;
  }
  int32_t kind = frame_reactor_kind(info);
  // A worker handed an operation of another kind ends its thread: refuse it here.
  uint32_t code = OP_CODE(op);
  if ((kind == FRAME_REACTOR_SOCKET && (code < 1 || code > 7)) ||
      (kind == FRAME_REACTOR_FS && (code < 8 || code > 11))) {
    return ASYN_FRAME_ERR_INVALID_OPERATION;
  }
  if (kind != FRAME_REACTOR_NONE && !g_reactor_started[kind]) return ASYN_FRAME_ERR_NO_REACTOR;

  MSG *msg = nullptr;
  QV_CHECK_VALUE(msg_alloc(&msg));
  msg->_msg_info = *info;
  msg->_msg_info._pending_op_count = 0;
  int32_t ret = alloc_and_copy_para(&msg->_msg_info, info);
  if (ret != QV_SUCCESS) {
    msg_dealloc(msg);
    return ret;
  }
  msg->_handler = callback;
  msg->_timeout = timeout_ms;
  msg->_notice_count_left = notices;
  msg->_kind = MSG_KIND_OPERATION;
  msg->_place = MSG_PLACE_NEW;
  msg->_msg_id = next_msg_id();
  msg_table_insert(&g_msg_table, msg);
  ret = queue_push(&g_msg_queue._queue, msg);
  if (ret != QV_SUCCESS) {
    free_message(msg);
    return ret;
  }
  if (msgid != nullptr) *msgid = msg->_msg_id;
  return QV_SUCCESS;
}

int32_t start_timer(MSG_CALLBACK callback, int16_t notices, uint32_t period_ms,
                    uintptr_t device_word, uintptr_t user_word, uint32_t *msgid) {
  MSG_INFO info{};
  info._device_id = device_word;
  info._check_word = MSG_INFO_CHECK_WORD;
  info._device_type = DEVICE_NONE;
  info._operation_type = OP_NONE;
  info._user_data = user_word;
  return post_message(&info, callback, notices, period_ms, msgid);
}

static int32_t post_control(uint8_t kind, uintptr_t target, uint16_t device_type) {
  if (!t_on_frame_thread || !g_posts_open) return ASYN_FRAME_ERR_WRONG_THREAD;
  MSG *msg = nullptr;
  QV_CHECK_VALUE(msg_alloc(&msg));
  msg->_kind = kind;
  msg->_msg_info._device_id = target;
  msg->_msg_info._device_type = device_type;
  int32_t ret = queue_push(&g_msg_queue._queue, msg);
  if (ret != QV_SUCCESS) msg_dealloc(msg);
  return ret;
}

int32_t cancel_message_by_msgid(uint32_t msgid) {
  return post_control(MSG_KIND_CANCEL_BY_ID, msgid, DEVICE_NONE);
}

int32_t cancel_timer(uint32_t msgid) {
  return cancel_message_by_msgid(msgid);
}

static bool is_socket_type(uint16_t device_type) {
  return device_type == DEVICE_SOCKET_TCP || device_type == DEVICE_SOCKET_UDP;
}

int32_t cancel_message_by_device_id(uintptr_t device_id, uint16_t device_type) {
  if (!is_socket_type(device_type)) return ASYN_FRAME_ERR_INVALID_DEVICE;
  return post_control(MSG_KIND_CANCEL_BY_DEVICE, device_id, device_type);
}

int32_t peek_operation_count_by_device_id(uintptr_t device_id, uint16_t device_type,
                                          uint32_t *count) {
  if (!t_on_frame_thread || !g_posts_open) return ASYN_FRAME_ERR_WRONG_THREAD;
  if (!is_socket_type(device_type)) return ASYN_FRAME_ERR_INVALID_DEVICE;
  if (count == nullptr) return QV_ERR_INVALID_ARGUMENT;
  *count = 0;
  int32_t ret = handle_new_messages();
  if (ret != QV_SUCCESS) {
    g_frame_error = ret;  // ends the loop as if a step of its own had failed
    return ret;
  }
  const FRAME_REACTOR *sockets = g_reactors[FRAME_REACTOR_SOCKET];
  if (sockets == nullptr || sockets->_peek_op_count == nullptr) return QV_SUCCESS;
  return sockets->_peek_op_count(device_id, count);
}

int32_t frame_watch_readable(int32_t fd, FRAME_WATCH_READY ready, void *arg) {
  if (!t_on_frame_thread || !g_posts_open) return ASYN_FRAME_ERR_WRONG_THREAD;
  if (ready == nullptr) return ASYN_FRAME_ERR_NO_CALLBACK;
  if (fd < 0) return QV_ERR_INVALID_ARGUMENT;
  if (g_watch_epoll < 0) {
    int32_t set = epoll_create1(EPOLL_CLOEXEC);
    if (set < 0) return errno;
    int32_t handle = -1;
    int32_t ret = create_wake_handle(&handle);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.fd = handle;
    if (ret == QV_SUCCESS && epoll_ctl(set, EPOLL_CTL_ADD, handle, &ev) != 0) ret = errno;
    if (ret != QV_SUCCESS) {
      if (handle >= 0) close(handle);
      close(set);
      return ret;
    }
    frame_wake_word()->_handle.store(handle, std::memory_order_release);
    g_watch_epoll = set;
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.fd = fd;
  if (fd != g_watch_fd) {
    if (g_watch_fd >= 0) frame_unwatch(g_watch_fd);
    // A descriptor closed and opened again under the same number may still be in the set.
    if (epoll_ctl(g_watch_epoll, EPOLL_CTL_ADD, fd, &ev) != 0 &&
        (errno != EEXIST || epoll_ctl(g_watch_epoll, EPOLL_CTL_MOD, fd, &ev) != 0)) {
      return errno;
    }
  } else if (epoll_ctl(g_watch_epoll, EPOLL_CTL_MOD, fd, &ev) != 0 &&
             (errno != ENOENT || epoll_ctl(g_watch_epoll, EPOLL_CTL_ADD, fd, &ev) != 0)) {
    // (A descriptor closed under the watch left the set by itself.)
    return errno;
  }
  g_watch_fd = fd;
  g_watch_armed = true;
  g_watch_ready = false;
  g_watch_callback = ready;
  g_watch_arg = arg;
  return QV_SUCCESS;
}

void frame_unwatch(int32_t fd) {
  if (fd < 0 || fd != g_watch_fd) return;
  epoll_event ev{};
  epoll_ctl(g_watch_epoll, EPOLL_CTL_DEL, fd, &ev);
  g_watch_fd = -1;
  g_watch_armed = false;
  g_watch_ready = false;
  g_watch_callback = nullptr;
  g_watch_arg = nullptr;
}

int32_t post_message_from_other_thread(ASYN_FRAME_CALL function, void *argument) {
  if (function == nullptr) return ASYN_FRAME_ERR_NO_CALLBACK;
  const bool on_frame = t_on_frame_thread;
  CALL_RECORD *record = nullptr;
  {
    std::unique_lock<std::mutex> guard(g_call_pool_lock);
    for (;;) {
      if (!g_accepting_calls.load(std::memory_order_acquire)) return ASYN_FRAME_ERR_NOT_RUNNING;
      if (g_free_calls != nullptr) break;
      if (on_frame) return QV_ERR_QUEUE_FULL;
      g_call_pool_cond.wait(guard);
    }
    record = g_free_calls;
    g_free_calls = record->_next;
  }
  record->_function = function;
  record->_argument = argument;
  // A poster inside may be waiting for room that only the frame thread makes: the frame thread
  // waits only for posters that are about to leave.
  std::unique_lock<std::mutex> guard(g_thread_queue_lock, std::defer_lock);
  if (!on_frame) {
    guard.lock();
  } else {
    while (!guard.try_lock()) {
      if (g_poster_waits_for_room.load(std::memory_order_acquire)) {
        release_call_record(record);
        return QV_ERR_QUEUE_FULL;
      }
      std::this_thread::yield();
    }
  }
  for (;;) {
    if (!g_accepting_calls.load(std::memory_order_acquire)) {
      release_call_record(record);
      return ASYN_FRAME_ERR_NOT_RUNNING;
    }
    int32_t ret = queue_push_without_alloc(&g_thread_msg_queue, record);
    if (ret == QV_SUCCESS) break;
    if (ret != QV_ERR_QUEUE_FULL || on_frame) {
      release_call_record(record);
      return ret;
    }
    // Posters wait here one at a time (the queue's mutex is held), so the frame's signal after
    // each call it takes reaches the one that waits.
    g_poster_waits_for_room.store(true, std::memory_order_release);
    wait_sevent_handle(&g_thread_queue_event);
    g_poster_waits_for_room.store(false, std::memory_order_release);
  }
  wake_word_signal(frame_wake_word());
  return QV_SUCCESS;
}

int32_t timer_node_comparator(void *a, void *b) {
  uint32_t x = static_cast<MSG *>(a)->_msg_id;
  uint32_t y = static_cast<MSG *>(b)->_msg_id;
  return x == y ? 0 : (x < y ? -1 : 1);
}

int32_t asyn_frame_take_out_of_timer(MSG *msg) {
  timer_wheel_remove(wheel(), &msg->_timer_entry);
  msg->_place = MSG_PLACE_WORKER;
  return QV_SUCCESS;
}
