// The manager thread, its loop, its timers and the three ways to post work to it.
//
// Where a live message is (WZ_MSG::_place) decides what a cancel does to it; the id table finds
// it. Messages posted on the manager thread go through the new-message queue, so a cancel posted
// after a message is always handled after it.
//
// Cross-thread calls: a poster takes one of 16 nodes and pushes it onto the call queue under the
// pool lock, then wakes the loop; it waits on the pool's condition while all 16 are out. When
// the thread ends it stops taking calls under the same lock (waking every waiting poster), so
// the wake handle is never signalled once it is gone, and discards what was accepted.
#include "vzm/wz_asyn_frame.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "asyn_frame/epoll_wrap.h"
#include "asyn_frame/notice.h"
#include "asyn_frame/notice_queue.h"
#include "asyn_frame/timer.h"
#include "common/mempool_old.h"
#include "common/queue.h"
#include "interface/qv_thread.h"
#include "interface/qv_time.h"
#include "vzm/wz_errcode.h"

#define NEW_MSG_QUEUE_SIZE 16
#define MSG_SLAB_ITEMS 64
#define LOOP_WAIT_MS 10
#define IMMEDIATE_PER_PASS 10
#define CALLS_PER_PASS 10
#define STOP_WAIT_MS 10000

namespace {

enum WZ_PLACE : uint8_t {
  PLACE_NEW = 0,    // in the new-message queue
  PLACE_WHEEL,      // in the wheel (or its never-expiring chain)
  PLACE_TIMEOUT,    // expired, waiting for its turn in this pass
  PLACE_IMMEDIATE,  // on the immediate list
  PLACE_CALLBACK,   // its callback is running
};

// Message states.
#define STATE_WAITING 0
#define STATE_CANCELLED 3
#define STATE_IMMEDIATE 4

struct WZ_MSG {
  WZ_MSG_CALLBACK _callback;
  MSG_INFO _info;
  uint32_t _id;
  uint32_t _interval;
  int16_t _repeat;
  uint8_t _state;
  uint8_t _place;
  bool _late_cancel;  // cancelled while its expiry was already due in this pass
  bool _cancel_request;
  uint32_t _cancel_id;  // of a cancel request
  uint32_t _stamp;      // the wheel's clock when armed
  TIMER_ENTRY _entry;
};

struct CALL_NODE {
  WZ_CALL _function;
  void *_argument;
  WZ_CALL _discard;
  int32_t _next;  // free list, -1 ends it
};

// Start and stop.
std::mutex g_control_lock;
std::mutex g_status_lock;
std::condition_variable g_status_cond;
std::atomic<int32_t> g_status{WZ_FRAME_FINISHED};
bool g_thread_exists = false;  // under g_control_lock
QV_TASK_ID g_thread;
std::atomic<int32_t> g_exit_code{0};
WZ_STEP g_init = nullptr;
WZ_STEP g_uninit = nullptr;
void *g_init_arg = nullptr;
void *g_uninit_arg = nullptr;
thread_local bool t_on_manager_thread = false;

// Waited posts.
std::mutex g_post_lock;
WZ_CALL_HEAD *g_pending = nullptr;  // under g_post_lock
SEVENT g_call_event{};              // made by the starter, freed by the stopper

// Cross-thread calls.
std::mutex g_pool_lock;
std::condition_variable g_pool_cond;
CALL_NODE g_nodes[WZ_CALL_NODES];
int32_t g_free_node = -1;    // under g_pool_lock
bool g_accepting = false;    // under g_pool_lock
int32_t g_wake_handle = -1;  // under g_pool_lock while accepting
QUEUE g_call_queue;
std::atomic<int32_t> g_waiting_posters{0};

// Manager-thread state.
SLAB *g_msg_slab = nullptr;
NOTICE_QUEUE g_new_msgs;
TIMER_WHEEL g_wheel;
SELECTOR *g_selector = nullptr;
TIMER_CHAIN g_timeout_list;
TIMER_CHAIN g_immediate_list;
std::unordered_map<uint32_t, WZ_MSG *> *g_live = nullptr;
uint32_t g_msg_counter = 0;

int32_t read_clock(uint32_t *now_ms) {
  return qv_time_ms(now_ms);
}

void set_status(int32_t status) {
  std::lock_guard<std::mutex> guard(g_status_lock);
  g_status.store(status, std::memory_order_release);
  g_status_cond.notify_all();
}

uint32_t next_msg_id() {
  if (++g_msg_counter == 0) ++g_msg_counter;
  return g_msg_counter;
}

WZ_MSG *msg_of(TIMER_ENTRY *entry) {
  return entry == nullptr ? nullptr : static_cast<WZ_MSG *>(entry->_item);
}

void free_msg(WZ_MSG *msg) {
  if (!msg->_cancel_request) g_live->erase(msg->_id);
  timer_wheel_remove(&g_wheel, &msg->_entry);
  mpool_free_slip(g_msg_slab, msg);
}

int32_t alloc_msg(WZ_MSG **out) {
  void *mem = nullptr;
  QV_CHECK_VALUE(mpool_get_slip(g_msg_slab, &mem));
  WZ_MSG *msg = static_cast<WZ_MSG *>(mem);
  *msg = WZ_MSG{};
  msg->_entry._item = msg;
  msg->_entry._slot = TIMER_SLOT_NONE;
  *out = msg;
  return QV_SUCCESS;
}

void to_immediate(WZ_MSG *msg, uint8_t state) {
  msg->_repeat = 0;
  msg->_state = state;
  msg->_place = PLACE_IMMEDIATE;
  timer_chain_push(&g_immediate_list, &msg->_entry);
}

int32_t arm(WZ_MSG *msg) {
  msg->_state = STATE_WAITING;
  msg->_late_cancel = false;
  if (msg->_interval == 0) {
    to_immediate(msg, STATE_IMMEDIATE);
    return QV_SUCCESS;
  }
  msg->_stamp = timer_wheel_now(&g_wheel);
  QV_CHECK_VALUE(timer_wheel_put(&g_wheel, msg->_interval, msg, &msg->_entry));
  msg->_place = PLACE_WHEEL;
  return QV_SUCCESS;
}

void cancel_by_id(uint32_t id) {
  auto it = g_live->find(id);
  if (it == g_live->end()) return;
  WZ_MSG *msg = it->second;
  switch (msg->_place) {
    case PLACE_WHEEL:
      timer_wheel_remove(&g_wheel, &msg->_entry);
      to_immediate(msg, STATE_CANCELLED);
      break;
    case PLACE_TIMEOUT:
      // Its expiry is already due in this pass: that delivery reports -2, and it ends there.
      msg->_repeat = 1;
      msg->_late_cancel = true;
      break;
    case PLACE_IMMEDIATE:
      msg->_state = STATE_CANCELLED;
      break;
    default:
      // Not yet armed, or in its own callback: the new-message queue keeps cancels in order
      // behind a re-arm, so nothing is left to cancel here.
      break;
  }
}

int32_t handle_new_messages() {
  QV_CHECK_VALUE(timer_wheel_refresh(&g_wheel));
  void *data = nullptr;
  while (pop_notice_node(&g_new_msgs, &data) == QV_SUCCESS && data != nullptr) {
    WZ_MSG *msg = static_cast<WZ_MSG *>(data);
    if (msg->_cancel_request) {
      cancel_by_id(msg->_cancel_id);
      free_msg(msg);
    } else if (msg->_repeat == 0 || (msg->_repeat < 0 && msg->_repeat != WZ_REPEAT_ENDLESS)) {
      free_msg(msg);
    } else {
      int32_t ret = arm(msg);
      if (ret != QV_SUCCESS) {
        free_msg(msg);
        return ret;
      }
    }
  }
  return QV_SUCCESS;
}

// Calls back, then re-arms a message with callbacks left or frees it, then handles what the
// callback posted.
int32_t invoke(WZ_MSG *msg, int32_t errcode, uint32_t elapsed) {
  msg->_place = PLACE_CALLBACK;
  msg->_callback(&msg->_info, errcode, msg->_repeat, elapsed, msg->_id);
  if (errcode == WZ_MSG_CANCELLED) msg->_repeat = 0;
  if (msg->_repeat != 0) {
    int32_t ret = arm(msg);
    if (ret != QV_SUCCESS) {
      free_msg(msg);
      return ret;
    }
  } else {
    free_msg(msg);
  }
  return handle_new_messages();
}

int32_t deliver_timeouts(bool *worked) {
  while (TIMER_ENTRY *entry = timer_chain_pop(&g_timeout_list)) {
    WZ_MSG *msg = msg_of(entry);
    if (msg->_repeat > 0) --msg->_repeat;
    *worked = true;
    QV_CHECK_VALUE(
        invoke(msg, msg->_late_cancel ? WZ_MSG_CANCELLED : WZ_MSG_TIMEOUT, msg->_interval));
  }
  return QV_SUCCESS;
}

int32_t run_timers(bool *worked) {
  QV_CHECK_VALUE(handle_new_messages());
  TIMER_CHAIN expired;
  timer_chain_init(&expired);
  QV_CHECK_VALUE(timer_wheel_pop_expired_entries(&g_wheel, &expired));
  while (TIMER_ENTRY *entry = timer_chain_pop(&expired)) {
    msg_of(entry)->_place = PLACE_TIMEOUT;
    timer_chain_push(&g_timeout_list, entry);
  }
  return deliver_timeouts(worked);
}

void return_node(int32_t index) {
  std::lock_guard<std::mutex> guard(g_pool_lock);
  g_nodes[index]._next = g_free_node;
  g_free_node = index;
  g_pool_cond.notify_all();
}

int32_t pop_call(int32_t *index) {
  void *data = nullptr;
  queue_pop_without_dealloc(&g_call_queue, &data);
  if (data == nullptr) return QV_ERR_NOT_FOUND;
  *index = static_cast<int32_t>(static_cast<CALL_NODE *>(data) - g_nodes);
  return QV_SUCCESS;
}

// Calls back up to `most` messages of the immediate list (-1: all of them).
int32_t run_immediate(int32_t most, bool *worked) {
  for (int32_t i = 0; most < 0 || i < most; ++i) {
    WZ_MSG *msg = msg_of(timer_chain_pop(&g_immediate_list));
    if (msg == nullptr) break;
    *worked = true;
    if (msg->_state == STATE_CANCELLED) {
      uint32_t elapsed = timer_wheel_now(&g_wheel) - msg->_stamp;
      if (static_cast<int32_t>(elapsed) < 0) elapsed = 0;
      QV_CHECK_VALUE(invoke(msg, WZ_MSG_CANCELLED, elapsed));
    } else {
      QV_CHECK_VALUE(invoke(msg, WZ_MSG_TIMEOUT, 0));
    }
  }
  return QV_SUCCESS;
}

int32_t events_pass() {
  bool worked = true;
  while (worked && g_status.load(std::memory_order_acquire) == WZ_FRAME_RUNNING) {
    worked = false;
    QV_CHECK_VALUE(run_immediate(IMMEDIATE_PER_PASS, &worked));
    for (int32_t i = 0; i < CALLS_PER_PASS; ++i) {
      // Once a stop is asked for, what is still queued is discarded, not run.
      if (g_status.load(std::memory_order_acquire) != WZ_FRAME_RUNNING) break;
      int32_t index = -1;
      if (pop_call(&index) != QV_SUCCESS) break;
      worked = true;
      CALL_NODE node = g_nodes[index];
      return_node(index);
      node._function(node._argument);
      QV_CHECK_VALUE(handle_new_messages());
    }
    QV_CHECK_VALUE(run_timers(&worked));
  }
  return QV_SUCCESS;
}

// Stops taking calls and discards every call accepted but not run.
void close_calls(bool queue_made) {
  {
    std::lock_guard<std::mutex> guard(g_pool_lock);
    g_accepting = false;
    g_wake_handle = -1;
    g_pool_cond.notify_all();
  }
  int32_t index = -1;
  while (queue_made && pop_call(&index) == QV_SUCCESS) {
    CALL_NODE node = g_nodes[index];
    return_node(index);
    if (node._discard != nullptr) node._discard(node._argument);
  }
}

void free_all_messages() {
  void *data = nullptr;
  while (pop_notice_node(&g_new_msgs, &data) == QV_SUCCESS && data != nullptr) {
    WZ_MSG *msg = static_cast<WZ_MSG *>(data);
    if (msg->_cancel_request || msg->_place == PLACE_NEW) {
      free_msg(msg);
    }
  }
  while (!g_live->empty()) free_msg(g_live->begin()->second);
  timer_chain_init(&g_timeout_list);
  timer_chain_init(&g_immediate_list);
}

// Releases what set_up made; each part is released only when it was made.
void tear_down(int32_t made) {
  if (made >= 5) {
    free_all_messages();
    destory_waitable_container(g_selector);
    g_selector = nullptr;
  }
  if (made >= 4) timer_wheel_uninit(&g_wheel);
  if (made >= 3) queue_uninit(&g_call_queue);
  if (made >= 2) notice_queue_uninit(&g_new_msgs);
  if (made >= 1) {
    mpool_destory_slab(g_msg_slab);
    g_msg_slab = nullptr;
    delete g_live;
    g_live = nullptr;
  }
}

int32_t set_up(int32_t *made) {
  *made = 0;
  QV_CHECK_VALUE(mpool_create_slab(sizeof(WZ_MSG), MSG_SLAB_ITEMS, nullptr, &g_msg_slab));
  g_live = new std::unordered_map<uint32_t, WZ_MSG *>();
  *made = 1;
  QV_CHECK_VALUE(notice_queue_init(&g_new_msgs, NEW_MSG_QUEUE_SIZE));
  *made = 2;
  QV_CHECK_VALUE(queue_init(&g_call_queue, WZ_CALL_NODES));
  *made = 3;
  int32_t ret = queue_reserved(&g_call_queue, WZ_CALL_NODES);
  if (ret != QV_SUCCESS) return ret;
  QV_CHECK_VALUE(timer_wheel_init(&g_wheel, read_clock));
  *made = 4;
  timer_chain_init(&g_timeout_list);
  timer_chain_init(&g_immediate_list);
  QV_CHECK_VALUE(create_waitable_container(&g_selector));
  *made = 5;
  QV_CHECK_VALUE(add_notice_handle(g_selector, g_new_msgs._waitable_handle));
  std::lock_guard<std::mutex> guard(g_pool_lock);
  g_free_node = -1;
  for (int32_t i = WZ_CALL_NODES - 1; i >= 0; --i) {
    g_nodes[i]._next = g_free_node;
    g_free_node = i;
  }
  g_wake_handle = g_new_msgs._notice_handle;
  g_accepting = true;
  return QV_SUCCESS;
}

int32_t run_loop() {
  while (g_status.load(std::memory_order_acquire) == WZ_FRAME_RUNNING) {
    QV_CHECK_VALUE(handle_new_messages());
    bool worked = false;
    QV_CHECK_VALUE(run_timers(&worked));
    QV_CHECK_VALUE(events_pass());
    if (g_status.load(std::memory_order_acquire) != WZ_FRAME_RUNNING) break;
    int32_t handle = -1;
    int32_t ret = wait_for_notice(g_selector, 1, &handle, LOOP_WAIT_MS);
    if (ret != QV_SUCCESS && ret != EINTR) return ret;
    wake_handle_reset(g_new_msgs._waitable_handle);
  }
  return QV_SUCCESS;
}

void end_with_error(int32_t code) {
  g_exit_code.store(code, std::memory_order_release);
  wz_set_critical_error(code);
}

void *thread_main(void *) {
  t_on_manager_thread = true;
  qv_ignore_signal();
  int32_t made = 0;
  int32_t ret = set_up(&made);
  if (ret == QV_SUCCESS && g_init != nullptr) ret = g_init(g_init_arg);
  if (ret != QV_SUCCESS) {
    end_with_error(qv_map_ret(ret));
    close_calls(made >= 3);
    tear_down(made);
    set_status(WZ_FRAME_FINISHED);
    return nullptr;
  }
  timer_chain_init(&g_timeout_list);
  timer_chain_init(&g_immediate_list);
  // What the init step posted is armed at the start time, before the starter returns.
  ret = handle_new_messages();
  if (ret != QV_SUCCESS) {
    end_with_error(qv_map_ret(ret));
    if (g_uninit != nullptr) g_uninit(g_uninit_arg);
    close_calls(true);
    tear_down(made);
    set_status(WZ_FRAME_FINISHED);
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> guard(g_status_lock);
    // A stop may already be asked for (a second status change would be lost otherwise).
    int32_t expected = WZ_FRAME_STARTING;
    g_status.compare_exchange_strong(expected, WZ_FRAME_RUNNING);
    g_status_cond.notify_all();
  }
  ret = run_loop();
  if (ret != QV_SUCCESS) end_with_error(qv_map_ret(ret));
  set_status(WZ_FRAME_STOPPING);
  // The uninit step also runs after a loop error, so the modules save and release what they hold.
  if (g_uninit != nullptr) g_uninit(g_uninit_arg);
  close_calls(true);
  tear_down(made);
  set_status(WZ_FRAME_FINISHED);
  return nullptr;
}

int32_t post_node(WZ_CALL function, void *argument, WZ_CALL discard) {
  std::unique_lock<std::mutex> guard(g_pool_lock);
  if (g_accepting && g_free_node < 0) {
    g_waiting_posters.fetch_add(1, std::memory_order_acq_rel);
    g_pool_cond.wait(guard, [] { return !g_accepting || g_free_node >= 0; });
    g_waiting_posters.fetch_sub(1, std::memory_order_acq_rel);
  }
  if (!g_accepting) return wz_refusal_code();
  int32_t index = g_free_node;
  CALL_NODE *node = &g_nodes[index];
  g_free_node = node->_next;
  node->_function = function;
  node->_argument = argument;
  node->_discard = discard;
  int32_t ret = queue_push_without_alloc(&g_call_queue, node);
  if (ret != QV_SUCCESS) {
    // Cannot happen: the queue has room for every node.
    node->_next = g_free_node;
    g_free_node = index;
    return ret;
  }
  // Under the lock: the handle exists while calls are accepted.
  wake_handle_signal(g_wake_handle);
  return QV_SUCCESS;
}

int32_t discard_waited(void *arg) {
  wz_finish_call(static_cast<WZ_CALL_HEAD *>(arg), wz_refusal_code());
  return QV_SUCCESS;
}

}  // namespace

int32_t wz_start_asyn_frame(WZ_STEP init, void *init_arg, WZ_STEP uninit, void *uninit_arg) {
  if (t_on_manager_thread) return WZ_ERR_ALREADY_STARTED;
  std::lock_guard<std::mutex> control(g_control_lock);
  int32_t status = g_status.load(std::memory_order_acquire);
  if (g_thread_exists || (status != WZ_FRAME_STARTING && status != WZ_FRAME_FINISHED)) {
    return WZ_ERR_ALREADY_STARTED;
  }
  {
    std::lock_guard<std::mutex> post(g_post_lock);
    QV_CHECK_VALUE(init_simple_event(&g_call_event));
    g_pending = nullptr;
  }
  g_init = init;
  g_init_arg = init_arg;
  g_uninit = uninit;
  g_uninit_arg = uninit_arg;
  g_exit_code.store(0, std::memory_order_release);
  set_status(WZ_FRAME_STARTING);
  int32_t ret = qv_create_task(thread_main, WZ_FRAME_STACK_SIZE, nullptr, &g_thread);
  if (ret != QV_SUCCESS) {
    set_status(WZ_FRAME_FINISHED);
    std::lock_guard<std::mutex> post(g_post_lock);
    uninit_simple_event(&g_call_event);
    return ret;
  }
  g_thread_exists = true;
  std::unique_lock<std::mutex> guard(g_status_lock);
  g_status_cond.wait(guard, [] { return g_status.load() != WZ_FRAME_STARTING; });
  if (g_status.load() == WZ_FRAME_FINISHED) {
    guard.unlock();
    qv_finish_task(g_thread);
    g_thread_exists = false;
    std::lock_guard<std::mutex> post(g_post_lock);
    uninit_simple_event(&g_call_event);
    int32_t code = g_exit_code.load(std::memory_order_acquire);
    return code != 0 ? code : -1;
  }
  return QV_SUCCESS;
}

int32_t wz_stop_asyn_frame(void) {
  if (t_on_manager_thread) return EDEADLK;
  std::lock_guard<std::mutex> control(g_control_lock);
  if (!g_thread_exists) return QV_SUCCESS;
  {
    std::unique_lock<std::mutex> guard(g_status_lock);
    if (g_status.load() == WZ_FRAME_RUNNING || g_status.load() == WZ_FRAME_STARTING) {
      g_status.store(WZ_FRAME_STOP_REQUESTED, std::memory_order_release);
    }
    bool done = g_status_cond.wait_for(guard, std::chrono::milliseconds(STOP_WAIT_MS),
                                       [] { return g_status.load() == WZ_FRAME_FINISHED; });
    if (!done) {
      fprintf(stderr, "download manager: the manager thread did not stop within %d ms\n",
              STOP_WAIT_MS);
      pthread_detach(g_thread);
      g_thread_exists = false;
      return WZ_ERR_FRAME_HUNG;
    }
  }
  qv_finish_task(g_thread);
  g_thread_exists = false;
  // No waited caller is inside its wait once the post lock is ours.
  std::lock_guard<std::mutex> post(g_post_lock);
  uninit_simple_event(&g_call_event);
  return QV_SUCCESS;
}

int32_t wz_frame_status(void) {
  return g_status.load(std::memory_order_acquire);
}

int32_t wz_frame_exit_code(void) {
  return g_exit_code.load(std::memory_order_acquire);
}

bool wz_is_manager_thread(void) {
  return t_on_manager_thread;
}

int32_t wz_post_function(WZ_CALL handler, WZ_CALL_HEAD *block) {
  if (handler == nullptr || block == nullptr) return WZ_ERR_NO_CALLBACK;
  // A handler or callback on the manager thread would wait for itself.
  if (t_on_manager_thread) return WZ_ERR_PENDING;
  std::lock_guard<std::mutex> post(g_post_lock);
  if (g_pending != nullptr) return WZ_ERR_PENDING;
  if (g_call_event._core == nullptr) return wz_refusal_code();
  block->_event = g_call_event;
  block->_result = 0;
  g_pending = block;
  int32_t ret = post_node(handler, block, discard_waited);
  if (ret != QV_SUCCESS) {
    g_pending = nullptr;
    block->_event = SEVENT{};
    return ret;
  }
  wait_sevent_handle(&block->_event);
  block->_event = SEVENT{};
  g_pending = nullptr;
  return block->_result;
}

void wz_finish_call(WZ_CALL_HEAD *head, int32_t result) {
  if (head == nullptr) return;
  SEVENT event = head->_event;
  head->_result = result;
  if (event._core != nullptr) signal_sevent_handle(&event);
}

int32_t wz_post_function_unlock(WZ_CALL handler, void *record, WZ_CALL discard) {
  if (handler == nullptr) {
    if (discard != nullptr) discard(record);
    return WZ_ERR_NO_CALLBACK;
  }
  int32_t ret = post_node(handler, record, discard);
  if (ret != QV_SUCCESS && discard != nullptr) discard(record);
  return ret;
}

int32_t wz_post_message_from_other_thread(WZ_CALL function, void *argument, WZ_CALL discard) {
  if (function == nullptr) return WZ_ERR_NO_CALLBACK;
  return post_node(function, argument, discard);
}

int32_t wz_post_message(const MSG_INFO *info, WZ_MSG_CALLBACK callback, int16_t repeat,
                        uint32_t interval_ms, uint32_t *msgid) {
  if (!t_on_manager_thread || g_live == nullptr) return WZ_ERR_WRONG_THREAD;
  if (callback == nullptr) return WZ_ERR_NO_CALLBACK;
  if (info != nullptr && info->_device_type != 0 && info->_operation_type != 0 &&
      (info->_device_type & info->_operation_type) == 0) {
    return WZ_ERR_INVALID_OPERATION;
  }
  WZ_MSG *msg = nullptr;
  QV_CHECK_VALUE(alloc_msg(&msg));
  if (info != nullptr) msg->_info = *info;
  msg->_info._check_word = MSG_INFO_CHECK_WORD;
  msg->_info._pending_op_count = 0;
  msg->_callback = callback;
  msg->_repeat = repeat;
  msg->_interval = interval_ms;
  msg->_id = next_msg_id();
  msg->_place = PLACE_NEW;
  (*g_live)[msg->_id] = msg;
  int32_t ret = push_notice_node(&g_new_msgs, msg);
  if (ret != QV_SUCCESS) {
    free_msg(msg);
    return qv_map_ret(ret);
  }
  if (msgid != nullptr) *msgid = msg->_id;
  return QV_SUCCESS;
}

int32_t wz_start_timer(WZ_MSG_CALLBACK callback, int16_t repeat, uint32_t interval_ms,
                       uintptr_t device_id, uintptr_t user_word, uint32_t *msgid) {
  MSG_INFO info{};
  info._device_id = device_id;
  info._user_data = user_word;
  return wz_post_message(&info, callback, repeat, interval_ms, msgid);
}

int32_t wz_cancel_message_by_msgid(uint32_t msgid) {
  if (!t_on_manager_thread || g_live == nullptr) return WZ_ERR_WRONG_THREAD;
  WZ_MSG *msg = nullptr;
  QV_CHECK_VALUE(alloc_msg(&msg));
  msg->_cancel_request = true;
  msg->_cancel_id = msgid;
  int32_t ret = push_notice_node(&g_new_msgs, msg);
  if (ret != QV_SUCCESS) {
    free_msg(msg);
    return qv_map_ret(ret);
  }
  return QV_SUCCESS;
}

int32_t wz_cancel_timer(uint32_t msgid) {
  return wz_cancel_message_by_msgid(msgid);
}

int32_t wz_run_due_timers(void) {
  if (!t_on_manager_thread || g_live == nullptr) return WZ_ERR_WRONG_THREAD;
  bool worked = false;
  QV_CHECK_VALUE(handle_new_messages());
  QV_CHECK_VALUE(run_immediate(-1, &worked));
  return run_timers(&worked);
}

int32_t wz_frame_waiting_posters(void) {
  return g_waiting_posters.load(std::memory_order_acquire);
}
