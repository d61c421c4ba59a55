// Device reactors.
#include "asyn_frame/device_reactor.h"

// Carries messages from the frame thread to a worker and back, using a state and a count in each
// message to tell when a hand-over has ended. A registration goes out on the register queue, is
// popped by a worker, and returns with its result on the complete queue. A withdrawal either hands
// the message over a second time or, if it is still waiting, diverts it to the cancel list. The
// frame may register a message again only after it has collected what it handed over, because
// registration demands a zero count and the idle state.
#define REGISTER_QUEUE_SIZE 16
#define COMPLETE_QUEUE_SIZE 16

// The register queue is made by the caller's way; the rest is the same for every reactor.
static int32_t init_with_register_queue(DEVICE_REACTOR *reactor, int32_t made);

int32_t device_reactor_init(DEVICE_REACTOR *reactor) {
  return init_with_register_queue(
      reactor, notice_queue_init(&reactor->_register_queue, REGISTER_QUEUE_SIZE));
}

int32_t device_reactor_init_marked(DEVICE_REACTOR *reactor, WAKE_WORD *word) {
  return init_with_register_queue(
      reactor, notice_queue_init_marked(&reactor->_register_queue, REGISTER_QUEUE_SIZE, word));
}

int32_t device_reactor_init_for_workers(DEVICE_REACTOR *reactor, WORKER_WAKE *workers) {
  return init_with_register_queue(
      reactor,
      notice_queue_init_for_workers(&reactor->_register_queue, REGISTER_QUEUE_SIZE, workers));
}

// Takes over the register queue that the caller has just made: on a later failure it undoes that
// queue too, so the init functions have nothing to clean up.
static int32_t init_with_register_queue(DEVICE_REACTOR *reactor, int32_t made) {
  QV_CHECK_VALUE(made);
  int32_t ret = notice_queue_init_with_word(&reactor->_complete_queue, COMPLETE_QUEUE_SIZE,
                                            frame_wake_word());
  if (ret == QV_SUCCESS) {
    // Workers push completions without allocating, so the nodes must exist before the first one
    // arrives.
    ret = queue_reserved(&reactor->_complete_queue._queue, COMPLETE_QUEUE_SIZE);
    if (ret != QV_SUCCESS) notice_queue_uninit(&reactor->_complete_queue);
  }
  if (ret != QV_SUCCESS) {
    notice_queue_uninit(&reactor->_register_queue);
    return qv_map_ret(ret);
  }
  list_init(&reactor->_cancel_list);
  ret = init_simple_event(&reactor->_complete_space_event);
  if (ret != QV_SUCCESS) {
    notice_queue_uninit(&reactor->_complete_queue);
    notice_queue_uninit(&reactor->_register_queue);
    return ret;
  }
  return QV_SUCCESS;
}

int32_t device_reactor_uninit(DEVICE_REACTOR *reactor) {
  uninit_simple_event(&reactor->_complete_space_event);
  list_clear(&reactor->_cancel_list);
  notice_queue_uninit(&reactor->_complete_queue);
  notice_queue_uninit(&reactor->_register_queue);
  return QV_SUCCESS;
}

int32_t check_register(const MSG *msg) {
  if (msg->_ref_count != 0 || msg_state(msg) != MSG_STATE_IDLE) return QV_ERR_REACTOR_BAD_STATE;
  return QV_SUCCESS;
}

int32_t check_unregister(const MSG *msg) {
  uint8_t state = msg_state(msg);
  if (state != MSG_STATE_REGISTERED && state != MSG_STATE_TAKEN) return QV_ERR_REACTOR_BAD_STATE;
  return QV_SUCCESS;
}

int32_t register_event(DEVICE_REACTOR *reactor, MSG *msg, QUEUE_UNIT **node) {
  QV_CHECK_VALUE(check_register(msg));
  // State and count are set before the push, since a worker may pop the message at once and
  // expects to find it registered. A failed push puts both back.
  msg_set_state(msg, MSG_STATE_REGISTERED);
  ++msg->_ref_count;
  int32_t ret = push_notice_node(&reactor->_register_queue, msg);
  if (ret != QV_SUCCESS) {
    --msg->_ref_count;
    msg_set_state(msg, MSG_STATE_IDLE);
    return ret;
  }
  // Only the frame thread pushes here, so the tail is still the node of this message.
  if (node != nullptr) queue_get_tail_ptr(&reactor->_register_queue._queue, node);
  queue_check_empty(&reactor->_register_queue._queue);
  return QV_SUCCESS;
}

int32_t unregister_event(DEVICE_REACTOR *reactor, MSG *msg, int32_t code) {
  QV_CHECK_VALUE(check_unregister(msg));
  msg_set_state(msg, static_cast<uint8_t>(code));
  // The second hand-over needs its own completion: registering makes the count 1, this makes it 2,
  // and two completions bring it back to 0.
  ++msg->_ref_count;
  int32_t ret = push_notice_node(&reactor->_register_queue, msg);
  if (ret != QV_SUCCESS) {
    --msg->_ref_count;
    return ret;
  }
  queue_check_empty(&reactor->_register_queue._queue);
  return QV_SUCCESS;
}

int32_t unregister_event_immediately(DEVICE_REACTOR *reactor, MSG *msg, int32_t code,
                                     QUEUE_UNIT *node) {
  QV_CHECK_VALUE(check_unregister(msg));
  if (msg_state(msg) == MSG_STATE_REGISTERED) {
    std::lock_guard<std::mutex> guard(reactor->_lock);
    // Workers take messages under this mutex, so a message still registered here is still in
    // its queue node.
    if (msg_state(msg) == MSG_STATE_REGISTERED) {
      // The list push comes first: if it fails, node and state are untouched and the registration
      // still stands. The count stays at 1, which the pop from the cancel list takes to 0.
      QV_CHECK_VALUE(list_push(&reactor->_cancel_list, msg));
      node->_data = DEVICE_REACTOR_WITHDRAWN;
    }
    msg_set_state(msg, static_cast<uint8_t>(code));
    return QV_SUCCESS;
  }
  // A worker already has the message, so nothing is queued again; the worker's own completion
  // brings it back.
  msg_set_state(msg, static_cast<uint8_t>(code));
  return QV_SUCCESS;
}

int32_t pop_register_event(DEVICE_REACTOR *reactor, MSG **msg) {
  // Neither skips withdrawn marks nor sets the taken state, so it suits reactors that withdraw
  // with unregister_event and not with unregister_event_immediately.
  void *data = nullptr;
  QV_CHECK_VALUE(pop_notice_node_without_dealloc(&reactor->_register_queue, &data));
  *msg = static_cast<MSG *>(data);
  return QV_SUCCESS;
}

int32_t pop_register_event_with_lock(DEVICE_REACTOR *reactor, MSG **msg) {
  std::lock_guard<std::mutex> guard(reactor->_lock);
  for (;;) {
    void *data = nullptr;
    QV_CHECK_VALUE(pop_notice_node_without_dealloc(&reactor->_register_queue, &data));
    if (data == DEVICE_REACTOR_WITHDRAWN) continue;
    *msg = static_cast<MSG *>(data);
    if (*msg != nullptr) msg_change_state(*msg, MSG_STATE_REGISTERED, MSG_STATE_TAKEN);
    return QV_SUCCESS;
  }
}

int32_t notice_complete_event(DEVICE_REACTOR *reactor, int32_t result, MSG *msg) {
  // Stored before the push, because the frame may read the result as soon as the message is in the
  // queue.
  msg->_op_errcode = result;
  for (;;) {
    int32_t ret = push_notice_node_without_alloc(&reactor->_complete_queue, msg);
    if (ret != QV_ERR_QUEUE_FULL) return ret;
    wait_sevent_handle(&reactor->_complete_space_event);
  }
}

int32_t pop_complete_event(DEVICE_REACTOR *reactor, MSG **msg) {
  void *data = nullptr;
  QV_CHECK_VALUE(list_pop(&reactor->_cancel_list, &data));
  if (data != nullptr) {
    *msg = static_cast<MSG *>(data);
    --(*msg)->_ref_count;
    return QV_SUCCESS;
  }
  QV_CHECK_VALUE(pop_notice_node(&reactor->_complete_queue, &data));
  *msg = static_cast<MSG *>(data);
  if (data == nullptr) return QV_SUCCESS;
  --(*msg)->_ref_count;
  queue_check_full(&reactor->_complete_queue._queue);
  // Signalled only after the pop has made room, so that a worker waiting in notice_complete_event
  // can push on its next try.
  signal_sevent_handle(&reactor->_complete_space_event);
  return QV_SUCCESS;
}
