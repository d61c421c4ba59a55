// NOTICE_QUEUE: a QUEUE paired with a wake handle (notice.h), so that the reading thread can
// sleep on the wait end (or on a wake word, or on a worker wake) until something is pushed.
// Every push signals the handle, the word or the worker wake (a marked queue writes its handle
// only while the reader has marked itself about to sleep); the reader resets the handle once
// each time it wakes and then pops until the queue is empty, so a pop reads nothing back.
//
// Thread safety: as QUEUE. One writing and one reading thread (readers that share a queue served
// by a worker wake serialise their pops); the side that changes the ring's shape uses
// push_notice_node / pop_notice_node, the other side the _without_ variants.
#pragma once
#include "asyn_frame/notice.h"
#include "common/queue.h"
#include "common/qv_define.h"

struct NOTICE_QUEUE {
  QUEUE _queue;
  int32_t _notice_handle;    // notice end (the wake handle), -1 for a queue with a wake word
  int32_t _waitable_handle;  // wait end (the same wake handle)
  WAKE_WORD *_wake_word;     // signalled instead of a wake handle when set (see below)
  WORKER_WAKE *_workers;     // signalled instead of either when set
};

int32_t notice_queue_init(NOTICE_QUEUE *queue, uint32_t size);
// A queue whose reader sleeps on a wake word (notice.h) rather than on a descriptor: pushes
// signal the word; the queue has no wake handle.
int32_t notice_queue_init_with_word(NOTICE_QUEUE *queue, uint32_t size, WAKE_WORD *word);
// A queue whose reader sleeps on its wake handle among other descriptors and marks its sleep on
// `word` (notice.h): a push writes the handle only while the reader has marked itself about to
// sleep.
int32_t notice_queue_init_marked(NOTICE_QUEUE *queue, uint32_t size, WAKE_WORD *word);
// A queue served by several threads that sleep on `workers` (notice.h); no wake handle.
int32_t notice_queue_init_for_workers(NOTICE_QUEUE *queue, uint32_t size, WORKER_WAKE *workers);
int32_t notice_queue_uninit(NOTICE_QUEUE *queue);
// Pushes (growing the ring when full), then notices.
int32_t push_notice_node(NOTICE_QUEUE *queue, void *data);
// 1124 when full (and no notice); else pushes and notices.
int32_t push_notice_node_without_alloc(NOTICE_QUEUE *queue, void *data);
// *data null when empty.
int32_t pop_notice_node(NOTICE_QUEUE *queue, void **data);
int32_t pop_notice_node_without_dealloc(NOTICE_QUEUE *queue, void **data);
