// QUEUE: a self-sizing ring of pointers. One writing and one reading thread may share it without
// a lock when only one of them changes the ring's shape: the other side uses only
// queue_push_without_alloc (writer) or queue_pop_without_dealloc (reader).
// Counts are 32-bit atomics with acquire/release ordering, so a long queue never reads as empty.
#pragma once
#include <atomic>

#include "common/qv_define.h"

struct QUEUE_UNIT {
  void *_data;
  std::atomic<QUEUE_UNIT *> _nxt_unit;
};

struct QUEUE {
  QUEUE_UNIT *_queue_head;  // reader node: the next element is two nodes after it
  QUEUE_UNIT *_queue_tail;  // writer node: holds the newest element
  std::atomic<uint32_t> _push_count;
  std::atomic<uint32_t> _pop_count;
  std::atomic<uint32_t> _alloc_count;
  std::atomic<uint32_t> _free_count;
  uint32_t _size_limit;
  uint32_t _size_offset;
  uint32_t _underuse_count;
  uint32_t _overuse_count;
};

int32_t queue_init(QUEUE *queue, uint32_t size);
int32_t queue_uninit(QUEUE *queue);
int32_t queue_reserved(QUEUE *queue, uint32_t size);
int32_t queue_size(QUEUE *queue);  // element count
int32_t queue_push(QUEUE *queue, void *data);
int32_t queue_push_without_alloc(QUEUE *queue, void *data);  // 1124 when full
int32_t queue_pop(QUEUE *queue, void **data);
int32_t queue_pop_without_dealloc(QUEUE *queue, void **data);
int32_t queue_get_tail_ptr(QUEUE *queue, QUEUE_UNIT **node);
int32_t queue_check_full(QUEUE *queue);
int32_t queue_check_empty(QUEUE *queue);
int32_t queue_recycle(QUEUE *queue);

int32_t queue_alloctor_init(void);
int32_t queue_alloctor_uninit(void);
