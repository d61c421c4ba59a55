// NOTICE_QUEUE: a QUEUE paired with a notice handle, so that the reading thread can sleep on the
// wait end until something is pushed. Every push writes one notice byte and every pop that
// takes something reads one back.
//
// Thread safety: as QUEUE. One writing and one reading thread; the side that changes the ring's
// shape uses push_notice_node / pop_notice_node, the other side the _without_ variants.
#pragma once
#include "common/queue.h"
#include "common/qv_define.h"

struct NOTICE_QUEUE {
  QUEUE _queue;
  int32_t _notice_handle;    // notice end
  int32_t _waitable_handle;  // wait end
};

int32_t notice_queue_init(NOTICE_QUEUE *queue, uint32_t size);
int32_t notice_queue_uninit(NOTICE_QUEUE *queue);
// Pushes (growing the ring when full), then notices.
int32_t push_notice_node(NOTICE_QUEUE *queue, void *data);
// 1124 when full (and no notice); else pushes and notices.
int32_t push_notice_node_without_alloc(NOTICE_QUEUE *queue, void *data);
// *data null when empty.
int32_t pop_notice_node(NOTICE_QUEUE *queue, void **data);
int32_t pop_notice_node_without_dealloc(NOTICE_QUEUE *queue, void **data);
