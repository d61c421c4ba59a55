// The socket reactor and its thread.
//
// A message's reactor link points to its socket's record; the record's read and write queues are
// lists of its messages, and registrations that wait for a free channel are on g_parked.
//
// The socket thread never touches a record after it has handed back what may be the record's
// last operation: the frame frees a record as soon as its last hand-over comes back. So every
// step first finishes its work on the records (queues, channels) and collects the finished
// messages in g_done, and only then hands them back (flush_done).
#include "asyn_frame/socket_reactor.h"

#include <new>

#include "asyn_frame/asyn_frame.h"
#include "asyn_frame/device_handler.h"
#include "asyn_frame/device_reactor.h"
#include "asyn_frame/epoll_wrap.h"
#include "asyn_frame/notice.h"
#include "asyn_frame/reactor_thread.h"
#include "common/list.h"
#include "common/map.h"
#include "common/mempool_old.h"
#include "interface/qv_socket.h"

#define SOCKET_NODE_SLAB_ITEMS 64
#define SOCKET_THREAD_STACK 0  // the default (64 KiB)

struct SOCKET_NODE {
  int32_t _fd;
  // Frame thread: operations registered plus withdrawals in flight, and every message
  // registered on the socket.
  uint32_t _ref_count;
  LIST _msg_list;
  // Socket thread.
  LIST _write_queue;
  LIST _read_queue;
  int32_t _channel;        // selector channel, -1 without one
  uint32_t _parked;        // registrations waiting for a free channel
  uint32_t _blocked_pass;  // the parked pass in which one of them had to stay
};

static DEVICE_REACTOR g_socket_reactor;
static REACTOR_THREAD g_socket_thread;
static SLAB *g_socket_node_slab = nullptr;
static SET g_socket_set;  // frame thread: records by descriptor
static bool g_set_ready = false;
static bool g_reactor_ready = false;
// Socket thread.
static SELECTOR *g_selector = nullptr;
static int32_t g_register_channel = -1;
static LIST g_parked;  // registrations waiting for a channel, in arrival order
static uint32_t g_parked_pass = 0;
static LIST g_done;  // finished messages not yet handed back
// Registrations are counted on this word, and the register queue's handle is written only while
// the socket thread has marked itself about to wait (a busy thread takes them on its next pass).
static WAKE_WORD g_register_word;
// Frame thread: receives that finished when they were registered, handed back by the next
// completion poll without a trip through the socket thread.
static LIST g_frame_done;

static int32_t node_compare(void *a, void *b) {
  int32_t x = static_cast<SOCKET_NODE *>(a)->_fd;
  int32_t y = static_cast<SOCKET_NODE *>(b)->_fd;
  return x == y ? 0 : (x < y ? -1 : 1);
}

static SOCKET_NODE *node_of(const MSG *msg) {
  return static_cast<SOCKET_NODE *>(msg->_pending_op_link);
}

static bool withdrawn(const MSG *msg) {
  uint8_t state = msg_state(msg);
  return state == MSG_STATE_CANCELLED || state == MSG_STATE_TIMEOUT;
}

static bool erase_from(LIST *list, const void *data) {
  for (LIST_NODE *it = LIST_BEGIN(*list); it != LIST_END(*list); it = LIST_NEXT(it)) {
    if (LIST_VALUE(it) == data) {
      list_erase(list, it);
      return true;
    }
  }
  return false;
}

static void *list_head(LIST *list) {
  return list->_list_size == 0 ? nullptr : LIST_VALUE(LIST_BEGIN(*list));
}

// Socket thread.

static int32_t done(MSG *msg, int32_t result) {
  msg->_op_errcode = result;
  return list_push(&g_done, msg);
}

static int32_t flush_done(void) {
  for (;;) {
    void *data = nullptr;
    QV_CHECK_VALUE(list_pop(&g_done, &data));
    if (data == nullptr) return QV_SUCCESS;
    MSG *msg = static_cast<MSG *>(data);
    QV_CHECK_VALUE(notice_complete_event(&g_socket_reactor, msg->_op_errcode, msg));
  }
}

static LIST *queue_of(SOCKET_NODE *node, const MSG *msg) {
  return is_socket_read_op(msg->_msg_info._operation_type) ? &node->_read_queue
                                                           : &node->_write_queue;
}

static void drop_channel(SOCKET_NODE *node) {
  if (node->_channel < 0) return;
  del_a_channel(g_selector, node->_channel, node->_fd);
  node->_channel = -1;
}

// Every queued operation of the socket ends with `error` and the socket leaves the selector:
// its descriptor can no longer be watched (closed under the reactor, or refused by the kernel).
static int32_t fail_node(SOCKET_NODE *node, int32_t error) {
  drop_channel(node);
  for (LIST *queue : {&node->_read_queue, &node->_write_queue}) {
    for (;;) {
      void *data = nullptr;
      QV_CHECK_VALUE(list_pop(queue, &data));
      if (data == nullptr) break;
      QV_CHECK_VALUE(done(static_cast<MSG *>(data), error));
    }
  }
  return QV_SUCCESS;
}

// The channel asks for reading while reads wait and for writing while writes wait; without
// either it is deleted.
static int32_t update_channel(SOCKET_NODE *node) {
  uint32_t events = 0;
  if (node->_read_queue._list_size > 0) events |= SELECTOR_READ;
  if (node->_write_queue._list_size > 0) events |= SELECTOR_WRITE;
  if (events == 0) {
    drop_channel(node);
    return QV_SUCCESS;
  }
  uintptr_t user = reinterpret_cast<uintptr_t>(node);
  int32_t ret;
  if (node->_channel >= 0) {
    ret = modify_a_channel(g_selector, node->_channel, node->_fd, events, user);
    if (ret == QV_ERR_SELECTOR_NOT_FOUND) {
      node->_channel = -1;
      ret = add_a_channel(g_selector, node->_fd, events, user, &node->_channel);
    }
  } else {
    ret = add_a_channel(g_selector, node->_fd, events, user, &node->_channel);
  }
  if (ret != QV_SUCCESS) return fail_node(node, ret);
  return QV_SUCCESS;
}

// A registration that may use the selector: tried at once when its queue is empty, else queued.
static int32_t register_op(MSG *msg) {
  SOCKET_NODE *node = node_of(msg);
  LIST *queue = queue_of(node, msg);
  if (withdrawn(msg)) return done(msg, MSG_TIMEOUT);
  if (queue->_list_size == 0) {
    int32_t flag = 1;
    int32_t result = handle_msg(msg, &flag);
    if (flag != 0) return done(msg, result);
    if (withdrawn(msg)) return done(msg, result);
  }
  QV_CHECK_VALUE(list_push(queue, msg));
  return update_channel(node);
}

static bool must_park(const SOCKET_NODE *node) {
  return node->_parked > 0 || (node->_channel < 0 && is_channel_full(g_selector));
}

static int32_t park(MSG *msg) {
  QV_CHECK_VALUE(list_push(&g_parked, msg));
  ++node_of(msg)->_parked;
  return QV_SUCCESS;
}

// Registrations that waited for a channel, in arrival order; a socket whose first waiting
// operation still finds no channel keeps all of its operations waiting.
static int32_t retry_parked(void) {
  if (g_parked._list_size == 0 || is_channel_full(g_selector)) return QV_SUCCESS;
  ++g_parked_pass;
  LIST_NODE *it = LIST_BEGIN(g_parked);
  while (it != LIST_END(g_parked)) {
    LIST_NODE *next = LIST_NEXT(it);
    MSG *msg = static_cast<MSG *>(LIST_VALUE(it));
    SOCKET_NODE *node = node_of(msg);
    if (node->_blocked_pass == g_parked_pass ||
        (node->_channel < 0 && is_channel_full(g_selector))) {
      node->_blocked_pass = g_parked_pass;
    } else {
      list_erase(&g_parked, it);
      --node->_parked;
      QV_CHECK_VALUE(register_op(msg));
    }
    it = next;
  }
  return QV_SUCCESS;
}

// A withdrawal: the message comes back once for its registration (unless that already came
// back) and once for this hand-over.
static int32_t withdraw(MSG *msg) {
  SOCKET_NODE *node = node_of(msg);
  if (erase_from(queue_of(node, msg), msg)) {
    QV_CHECK_VALUE(update_channel(node));
    QV_CHECK_VALUE(done(msg, MSG_TIMEOUT));
  } else if (erase_from(&g_parked, msg)) {
    --node->_parked;
    QV_CHECK_VALUE(done(msg, MSG_TIMEOUT));
  }
  return done(msg, MSG_TIMEOUT);
}

static int32_t take_one(MSG *msg) {
  uint8_t state = msg_state(msg);
  if (state == MSG_STATE_CANCELLED || state == MSG_STATE_TIMEOUT) return withdraw(msg);
  if (state != MSG_STATE_REGISTERED && state != MSG_STATE_TAKEN) {
    // Not a hand-over this reactor knows: the operation ends with the error, the thread goes on.
    msg_set_state(msg, MSG_STATE_TAKEN);
    return done(msg, QV_ERR_SOCKET_BAD_STATE);
  }
  uint16_t op = msg->_msg_info._operation_type;
  if (!is_socket_read_op(op) && !is_socket_write_op(op)) {
    return done(msg, QV_ERR_SOCKET_NOT_SOCKET_OP);
  }
  if (must_park(node_of(msg))) return park(msg);
  return register_op(msg);
}

static int32_t take_registrations(void) {
  for (;;) {
    MSG *msg = nullptr;
    QV_CHECK_VALUE(pop_register_event(&g_socket_reactor, &msg));
    if (msg == nullptr) return QV_SUCCESS;
    QV_CHECK_VALUE(take_one(msg));
    QV_CHECK_VALUE(flush_done());
  }
}

// An error or hang-up on the socket ends the head of each queue: the read with the socket's
// pending error, or with what one last attempt gives (2249 when it would still wait); the write
// with that error, or with the pending error or 2249 when the read had none. A read that did
// succeed keeps its success.
static int32_t handle_error_channel(SOCKET_NODE *node) {
  MSG *read = static_cast<MSG *>(list_head(&node->_read_queue));
  MSG *write = static_cast<MSG *>(list_head(&node->_write_queue));
  int32_t read_result = QV_SUCCESS;
  if (read != nullptr) {
    list_pop(&node->_read_queue, reinterpret_cast<void **>(&read));
    read_result = get_socket_error(node->_fd);
    if (read_result == QV_SUCCESS) {
      if (withdrawn(read)) {
        read_result = MSG_TIMEOUT;
      } else {
        int32_t flag = 0;
        int32_t result = handle_msg(read, &flag);
        read_result = flag != 0 ? result : QV_ERR_SOCKET_PEER_CLOSED;
      }
    }
  }
  int32_t write_result = read_result;
  if (write != nullptr) {
    list_pop(&node->_write_queue, reinterpret_cast<void **>(&write));
    if (read == nullptr || read_result == QV_SUCCESS) {
      write_result = get_socket_error(node->_fd);
      if (write_result == QV_SUCCESS) write_result = QV_ERR_SOCKET_PEER_CLOSED;
    }
  }
  QV_CHECK_VALUE(update_channel(node));
  if (read != nullptr) QV_CHECK_VALUE(done(read, read_result));
  if (write != nullptr) QV_CHECK_VALUE(done(write, write_result));
  return QV_SUCCESS;
}

// Runs the head of a queue after readiness; true in *unlinked when it left the queue.
static int32_t run_head(LIST *queue, bool *unlinked) {
  MSG *msg = static_cast<MSG *>(list_head(queue));
  if (msg == nullptr) return QV_SUCCESS;
  int32_t result = MSG_TIMEOUT;
  int32_t flag = 1;
  if (!withdrawn(msg)) {
    flag = 0;
    result = handle_msg(msg, &flag);
  }
  if (flag == 0 && !withdrawn(msg)) return QV_SUCCESS;
  list_pop(queue, reinterpret_cast<void **>(&msg));
  *unlinked = true;
  return done(msg, result);
}

static int32_t handle_ready_channel(int32_t index) {
  uintptr_t user = 0;
  QV_CHECK_VALUE(get_channel_data(g_selector, index, &user));
  SOCKET_NODE *node = reinterpret_cast<SOCKET_NODE *>(user);
  if (is_channel_error(g_selector, index)) return handle_error_channel(node);
  bool unlinked = false;
  if (is_channel_readable(g_selector, index))
    QV_CHECK_VALUE(run_head(&node->_read_queue, &unlinked));
  if (is_channel_writable(g_selector, index)) {
    QV_CHECK_VALUE(run_head(&node->_write_queue, &unlinked));
  }
  if (unlinked) QV_CHECK_VALUE(update_channel(node));
  return QV_SUCCESS;
}

// One pass: waits up to *timeout (negative: for ever) for readiness, serves it and the new
// registrations, and sets *timeout for the next pass: for ever when the thread may sleep, 0 when
// a registration came meanwhile.
static int32_t socket_thread_pass(int32_t *timeout) {
  int32_t n = selector_wait(g_selector, *timeout);
  wake_word_awake(&g_register_word);
  if (n < 0) return -n;
  int32_t index = -1;
  while (reactor_thread_running(&g_socket_thread) &&
         get_next_channel(g_selector, &index) == QV_SUCCESS) {
    if (index == g_register_channel) {
      wake_handle_reset(g_socket_reactor._register_queue._waitable_handle);
      continue;
    }
    QV_CHECK_VALUE(handle_ready_channel(index));
    QV_CHECK_VALUE(flush_done());
  }
  if (!reactor_thread_running(&g_socket_thread)) return QV_SUCCESS;
  // Registrations that waited go first; a withdrawal among the new ones may free a channel for
  // them again.
  const uint32_t noted = wake_word_note(&g_register_word);
  QV_CHECK_VALUE(retry_parked());
  QV_CHECK_VALUE(flush_done());
  QV_CHECK_VALUE(take_registrations());
  QV_CHECK_VALUE(retry_parked());
  QV_CHECK_VALUE(flush_done());
  *timeout = wake_word_prepare_sleep(&g_register_word, noted) ? -1 : 0;
  return QV_SUCCESS;
}

static void *socket_thread_main(void *) {
  qv_ignore_signal();
  reactor_thread_set_running(&g_socket_thread);
  int32_t ret = QV_SUCCESS;
  int32_t timeout = -1;
  while (ret == QV_SUCCESS && reactor_thread_running(&g_socket_thread)) {
    ret = socket_thread_pass(&timeout);
  }
  reactor_thread_exit(&g_socket_thread, ret);
  return nullptr;
}

// Frame thread.

static void free_node(SOCKET_NODE *node) {
  list_clear(&node->_msg_list);
  list_clear(&node->_read_queue);
  list_clear(&node->_write_queue);
  node->~SOCKET_NODE();
  mpool_free_slip(g_socket_node_slab, node);
}

static SOCKET_NODE *find_node(uintptr_t fd) {
  SOCKET_NODE key{};
  key._fd = static_cast<int32_t>(fd);
  void *found = nullptr;
  set_find_node(&g_socket_set, &key, &found);
  return static_cast<SOCKET_NODE *>(found);
}

static int32_t new_node(int32_t fd, SOCKET_NODE **out) {
  void *mem = nullptr;
  QV_CHECK_VALUE(mpool_get_slip(g_socket_node_slab, &mem));
  SOCKET_NODE *node = new (mem) SOCKET_NODE();
  node->_fd = fd;
  node->_ref_count = 0;
  list_init(&node->_msg_list);
  list_init(&node->_read_queue);
  list_init(&node->_write_queue);
  node->_channel = -1;
  node->_parked = 0;
  node->_blocked_pass = 0;
  int32_t ret = set_insert_node(&g_socket_set, node);
  if (ret != QV_SUCCESS) {
    free_node(node);
    return ret;
  }
  *out = node;
  return QV_SUCCESS;
}

static void release_if_unused(SOCKET_NODE *node) {
  if (node->_ref_count != 0 || node->_msg_list._list_size != 0) return;
  set_erase_node(&g_socket_set, node);
  free_node(node);
}

static void release_all(void) {
  if (g_set_ready) {
    for (SET_ITERATOR it = SET_BEGIN(g_socket_set); it != SET_END(g_socket_set);
         it = SET_NEXT(g_socket_set, it)) {
      SOCKET_NODE *node = static_cast<SOCKET_NODE *>(SET_DATA(it));
      qv_close_socket(node->_fd);
      free_node(node);
    }
    set_clear(&g_socket_set);
    g_set_ready = false;
  }
  list_clear(&g_parked);
  list_clear(&g_done);
  list_clear(&g_frame_done);
  if (g_selector != nullptr) destory_selector(g_selector);
  g_selector = nullptr;
  if (g_socket_node_slab != nullptr) mpool_destory_slab(g_socket_node_slab);
  g_socket_node_slab = nullptr;
  if (g_reactor_ready) device_reactor_uninit(&g_socket_reactor);
  g_reactor_ready = false;
}

int32_t init_socket_reactor(int32_t *wait_end) {
  if (wait_end == nullptr) return QV_ERR_INVALID_ARGUMENT;
  // A thread left running by an earlier stop still uses everything below.
  if (!reactor_thread_reusable(&g_socket_thread)) return QV_ERR_THREAD_HUNG;
  list_init(&g_parked);
  list_init(&g_done);
  list_init(&g_frame_done);
  g_parked_pass = 0;
  // The thread's first wait has no mark of its own: registrations before it write the handle.
  g_register_word._sleeping.store(1, std::memory_order_relaxed);
  int32_t ret = device_reactor_init_marked(&g_socket_reactor, &g_register_word);
  g_reactor_ready = ret == QV_SUCCESS;
  if (ret == QV_SUCCESS) {
    ret = mpool_create_slab(sizeof(SOCKET_NODE), SOCKET_NODE_SLAB_ITEMS, nullptr,
                            &g_socket_node_slab);
  }
  if (ret == QV_SUCCESS) {
    set_init(&g_socket_set, node_compare);
    g_set_ready = true;
    ret = create_selector(SOCKET_SELECTOR_CHANNELS, &g_selector);
  }
  if (ret == QV_SUCCESS) {
    int32_t handle = g_socket_reactor._register_queue._waitable_handle;
    ret = add_a_channel(g_selector, handle, SELECTOR_READ, static_cast<uintptr_t>(handle),
                        &g_register_channel);
  }
  if (ret == QV_SUCCESS) {
    ret = reactor_thread_start(&g_socket_thread, socket_thread_main, SOCKET_THREAD_STACK, nullptr,
                               "the socket thread");
  }
  if (ret != QV_SUCCESS) {
    release_all();
    return qv_map_ret(ret);
  }
  *wait_end = g_socket_reactor._complete_queue._waitable_handle;
  return QV_SUCCESS;
}

int32_t uninit_socket_reactor(void) {
  reactor_thread_request_stop(&g_socket_thread);
  int32_t ret = reactor_thread_wait(
      &g_socket_thread, g_socket_reactor._register_queue._notice_handle, &g_socket_reactor);
  // A thread left running keeps its sockets, queues and selector.
  if (ret != QV_SUCCESS) return ret;
  release_all();
  return QV_SUCCESS;
}

// A receive on a socket with nothing else in flight is tried at once on the frame thread: while
// data is waiting (a busy download) it finishes here and comes back through g_frame_done, and
// the two thread wake-ups of a trip through the socket thread are saved. Only a receive that
// would block (or has read part of what it wants) goes on to the socket thread, which finishes
// it from where this attempt stopped. With no other operation of the socket out, no completion
// of the socket can be overtaken.
static int32_t try_receive_here(SOCKET_NODE *node, MSG *msg, bool *finished) {
  *finished = false;
  const uint16_t op = msg->_msg_info._operation_type;
  if (node->_ref_count != 0 || (op != OP_RECV && op != OP_RECVFROM)) return QV_SUCCESS;
  int32_t flag = 1;
  int32_t result = handle_msg(msg, &flag);
  if (flag == 0) return QV_SUCCESS;
  QV_CHECK_VALUE(list_push(&g_frame_done, msg));
  msg_set_state(msg, MSG_STATE_TAKEN);
  ++msg->_ref_count;
  msg->_op_errcode = result;
  // The pass that registered it must look at the completions again before sleeping.
  wake_word_signal(frame_wake_word());
  *finished = true;
  return QV_SUCCESS;
}

int32_t register_socket_event(MSG *msg) {
  QV_CHECK_VALUE(check_register(msg));
  SOCKET_NODE *node = find_node(msg->_msg_info._device_id);
  if (node == nullptr)
    QV_CHECK_VALUE(new_node(static_cast<int32_t>(msg->_msg_info._device_id), &node));
  bool finished = false;
  int32_t ret = try_receive_here(node, msg, &finished);
  if (ret != QV_SUCCESS) {
    release_if_unused(node);
    return ret;
  }
  ++node->_ref_count;
  msg->_pending_op_link = node;
  ret = list_push(&node->_msg_list, msg);
  if (ret != QV_SUCCESS && finished) {
    erase_from(&g_frame_done, msg);
    --msg->_ref_count;
    msg_set_state(msg, MSG_STATE_IDLE);
  } else if (ret == QV_SUCCESS && !finished) {
    ret = register_event(&g_socket_reactor, msg, nullptr);
    if (ret != QV_SUCCESS) erase_from(&node->_msg_list, msg);
  }
  if (ret != QV_SUCCESS) {
    --node->_ref_count;
    msg->_pending_op_link = nullptr;
    release_if_unused(node);
  }
  return ret;
}

int32_t unregister_socket(MSG *msg, int32_t code) {
  QV_CHECK_VALUE(check_unregister(msg));
  SOCKET_NODE *node = node_of(msg);
  if (node == nullptr) return QV_ERR_SOCKET_NO_RECORD;
  ++node->_ref_count;
  int32_t ret = unregister_event(&g_socket_reactor, msg, code);
  if (ret != QV_SUCCESS) --node->_ref_count;
  return ret;
}

int32_t cancel_socket(uintptr_t fd) {
  SOCKET_NODE *node = find_node(fd);
  if (node == nullptr) return QV_SUCCESS;
  for (LIST_NODE *it = LIST_BEGIN(node->_msg_list); it != LIST_END(node->_msg_list);
       it = LIST_NEXT(it)) {
    MSG *msg = static_cast<MSG *>(LIST_VALUE(it));
    uint8_t state = msg_state(msg);
    if (state == MSG_STATE_REGISTERED || state == MSG_STATE_TAKEN) {
      QV_CHECK_VALUE(asyn_frame_take_out_of_timer(msg));
      QV_CHECK_VALUE(unregister_socket(msg, MSG_STATE_CANCELLED));
    } else {
      msg_set_state(msg, MSG_STATE_CANCELLED);
    }
  }
  return QV_SUCCESS;
}

int32_t get_complete_socket_msg(MSG **msg) {
  *msg = nullptr;
  MSG *got = nullptr;
  QV_CHECK_VALUE(list_pop(&g_frame_done, reinterpret_cast<void **>(&got)));
  if (got != nullptr) {
    --got->_ref_count;
  } else {
    QV_CHECK_VALUE(pop_complete_event(&g_socket_reactor, &got));
  }
  if (got == nullptr) return QV_SUCCESS;
  SOCKET_NODE *node = node_of(got);
  if (node != nullptr) {
    --node->_ref_count;
    if (got->_ref_count == 0) {
      erase_from(&node->_msg_list, got);
      got->_pending_op_link = nullptr;
    }
    got->_msg_info._pending_op_count = static_cast<uint16_t>(node->_msg_list._list_size);
    release_if_unused(node);
  }
  *msg = got;
  return QV_SUCCESS;
}

int32_t peek_op_count(uintptr_t fd, uint32_t *count) {
  if (count == nullptr) return QV_ERR_INVALID_ARGUMENT;
  SOCKET_NODE *node = find_node(fd);
  *count = node == nullptr ? 0 : node->_msg_list._list_size;
  return QV_SUCCESS;
}

static int32_t socket_reactor_start(int32_t *wait_ends, uint32_t *count) {
  QV_CHECK_VALUE(init_socket_reactor(&wait_ends[0]));
  *count = 1;
  return QV_SUCCESS;
}

const FRAME_REACTOR g_socket_frame_reactor = {
    socket_reactor_start,    uninit_socket_reactor,        register_socket_event, unregister_socket,
    get_complete_socket_msg, SOCKET_COMPLETIONS_PER_ROUND, cancel_socket,         peek_op_count,
};
