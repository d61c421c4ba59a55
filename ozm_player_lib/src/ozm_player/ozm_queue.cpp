/*
 * A ring of pointers that one pushing thread and one popping thread can share without a lock. A
 * push fills a slot, then publishes it through the write index; a pop reads a slot, then gives it
 * back through the read index.
 */
#include "ozm_player/ozm_queue.h"

#include <atomic>
#include <new>

struct ozm_queue {
  void **items = nullptr;
  int32_t slots = 0;  // capacity + 1: one slot stays empty to tell full from empty
  std::atomic<int32_t> read{0};
  std::atomic<int32_t> write{0};
};

ozm_queue *queue_create_new(int32_t capacity) {
  if (capacity <= 0) capacity = 50;
  auto *q = new (std::nothrow) ozm_queue;
  if (q == nullptr) return nullptr;
  q->slots = capacity + 1;
  q->items = new (std::nothrow) void *[q->slots];
  if (q->items == nullptr) {
    delete q;
    return nullptr;
  }
  return q;
}

// Items still queued are not freed, and neither thread may be using the queue any more.
void queue_destory_new(ozm_queue *queue) {
  if (queue == nullptr) return;
  delete[] queue->items;
  delete queue;
}

static int32_t queue_length(const ozm_queue *q) {
  int32_t w = q->write.load(std::memory_order_acquire);
  int32_t r = q->read.load(std::memory_order_acquire);
  // After a wrap, 51 slots with write 2 and read 49 give 2 - 49 + 51 = 4.
  return w >= r ? w - r : w - r + q->slots;
}

int32_t queue_push_new(ozm_queue *queue, void *item) {
  if (queue == nullptr || queue_length(queue) >= queue->slots - 1) return -1;
  int32_t w = queue->write.load(std::memory_order_relaxed);
  queue->items[w] = item;
  // Release order makes the item visible before the index that announces it.
  queue->write.store((w + 1) % queue->slots, std::memory_order_release);
  return 0;
}

// Null means empty, so a pushed null cannot be told apart.
void *queue_pop_new(ozm_queue *queue) {
  if (queue == nullptr || queue_length(queue) == 0) return nullptr;
  int32_t r = queue->read.load(std::memory_order_relaxed);
  void *item = queue->items[r];
  queue->read.store((r + 1) % queue->slots, std::memory_order_release);
  return item;
}

int32_t queue_get_len_new(ozm_queue *queue) {
  return queue == nullptr ? 0 : queue_length(queue);
}

int32_t queue_is_full_new(ozm_queue *queue) {
  return queue != nullptr && queue_length(queue) >= queue->slots - 1 ? 1 : 0;
}

int32_t queue_is_empty_new(ozm_queue *queue) {
  return queue == nullptr || queue_length(queue) == 0 ? 1 : 0;
}
