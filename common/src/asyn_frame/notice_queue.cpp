// Notice queues.
#include "asyn_frame/notice_queue.h"

#include "asyn_frame/notice.h"

// Couples a ring queue with one of four ways to wake its reader, chosen by which init function
// fills the handle, word and workers fields. Both pushes store the element first and signal only
// if that succeeded, so a woken reader finds it there. Pops go straight to the ring and leave
// resetting the wake handle to the reader.
int32_t notice_queue_init(NOTICE_QUEUE *queue, uint32_t size) {
  queue->_notice_handle = -1;
  queue->_waitable_handle = -1;
  queue->_wake_word = nullptr;
  queue->_workers = nullptr;
  QV_CHECK_VALUE(queue_init(&queue->_queue, size));
  int32_t ret = create_wake_handle(&queue->_notice_handle);
  if (ret != QV_SUCCESS) {
    queue_uninit(&queue->_queue);
    return ret;
  }
  queue->_waitable_handle = queue->_notice_handle;
  return QV_SUCCESS;
}

int32_t notice_queue_init_with_word(NOTICE_QUEUE *queue, uint32_t size, WAKE_WORD *word) {
  queue->_notice_handle = -1;
  queue->_waitable_handle = -1;
  queue->_wake_word = word;
  queue->_workers = nullptr;
  return queue_init(&queue->_queue, size);
}

int32_t notice_queue_init_marked(NOTICE_QUEUE *queue, uint32_t size, WAKE_WORD *word) {
  // Has to come first: the plain init sets the word to null and would wipe it.
  QV_CHECK_VALUE(notice_queue_init(queue, size));
  queue->_wake_word = word;
  return QV_SUCCESS;
}

int32_t notice_queue_init_for_workers(NOTICE_QUEUE *queue, uint32_t size, WORKER_WAKE *workers) {
  queue->_notice_handle = -1;
  queue->_waitable_handle = -1;
  queue->_wake_word = nullptr;
  queue->_workers = workers;
  return queue_init(&queue->_queue, size);
}

// Tells the four kinds apart by their fields: workers win, no word means a plain wake handle, a
// word with a handle means a marked queue, and a word alone means a futex sleeper.
static int32_t signal_reader(NOTICE_QUEUE *queue) {
  if (queue->_workers != nullptr) {
    worker_wake_signal(queue->_workers);
    return QV_SUCCESS;
  }
  if (queue->_wake_word == nullptr) return wake_handle_signal(queue->_notice_handle);
  if (queue->_notice_handle >= 0) {
    wake_word_signal_handle(queue->_wake_word, queue->_notice_handle);
    return QV_SUCCESS;
  }
  wake_word_signal(queue->_wake_word);
  return QV_SUCCESS;
}

int32_t notice_queue_uninit(NOTICE_QUEUE *queue) {
  // Skips handles of -1, and closes a wake handle once although both fields hold it.
  destory_notice_handle(queue->_notice_handle, queue->_waitable_handle);
  queue->_notice_handle = -1;
  queue->_waitable_handle = -1;
  return queue_uninit(&queue->_queue);
}

int32_t push_notice_node(NOTICE_QUEUE *queue, void *data) {
  QV_CHECK_VALUE(queue_push(&queue->_queue, data));
  return signal_reader(queue);
}

int32_t push_notice_node_without_alloc(NOTICE_QUEUE *queue, void *data) {
  int32_t ret = queue_push_without_alloc(&queue->_queue, data);
  if (ret != QV_SUCCESS) return ret;
  return signal_reader(queue);
}

int32_t pop_notice_node(NOTICE_QUEUE *queue, void **data) {
  return queue_pop(&queue->_queue, data);
}

int32_t pop_notice_node_without_dealloc(NOTICE_QUEUE *queue, void **data) {
  return queue_pop_without_dealloc(&queue->_queue, data);
}
