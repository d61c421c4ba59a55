// QUEUE: a ring of units shared by one writer and one reader.
//
// Ring order: reader -> spare -> oldest element ... newest element (writer) -> free units ->
// reader. The writer stores into the unit after its own and then moves onto it; the reader takes
// the element two units after its own and moves onto the spare. A ring of N units holds at most
// N - 2 elements; the node count (allocated - freed) is N - 2.
//
// Publication: each side writes its own count with release after it is done with the units it
// touched, and reads the other side's counts with acquire before it uses a unit the other side
// handed over. The shape owner changes links only next to its own unit, stores a new link before
// publishing the node count that makes the unit usable, and a reader that frees publishes the
// freed count before the pop count, so a writer never sees room that is not there.
#include "common/queue.h"

#include <algorithm>
#include <new>

#include "common/mempool_old.h"

namespace {

constexpr uint32_t kResizeChecks = 12;

SLAB *g_queue_slab = nullptr;

int32_t new_unit(QUEUE_UNIT **unit) {
  void *mem = nullptr;
  int32_t ret = g_queue_slab != nullptr ? mpool_get_slip(g_queue_slab, &mem)
                                        : qv_malloc(sizeof(QUEUE_UNIT), &mem);
  *unit = nullptr;
  if (ret != QV_SUCCESS) return qv_map_ret(ret);
  *unit = new (mem) QUEUE_UNIT;
  (*unit)->_data = nullptr;
  (*unit)->_nxt_unit.store(nullptr, std::memory_order_relaxed);
  return QV_SUCCESS;
}

void free_unit(QUEUE_UNIT *unit) {
  mpool_free_slip(g_queue_slab, unit);
}

QUEUE_UNIT *next_of(const QUEUE_UNIT *unit) {
  return unit->_nxt_unit.load(std::memory_order_acquire);
}

uint32_t kept_size(const QUEUE *q) {
  return q->_size_limit - q->_size_offset;
}
void set_kept_size(QUEUE *q, uint32_t size) {
  q->_size_offset = q->_size_limit - size;
}

// Counts as seen by the writer: the pop count before the freed count (see the file comment).
struct Counts {
  int32_t elements;
  int32_t nodes;
};

Counts writer_counts(const QUEUE *q) {
  uint32_t pop = q->_pop_count.load(std::memory_order_acquire);
  uint32_t freed = q->_free_count.load(std::memory_order_acquire);
  uint32_t alloc = q->_alloc_count.load(std::memory_order_acquire);
  uint32_t push = q->_push_count.load(std::memory_order_relaxed);
  return {static_cast<int32_t>(push - pop), static_cast<int32_t>(alloc - freed)};
}

Counts reader_counts(const QUEUE *q) {
  uint32_t push = q->_push_count.load(std::memory_order_acquire);
  uint32_t pop = q->_pop_count.load(std::memory_order_relaxed);
  uint32_t alloc = q->_alloc_count.load(std::memory_order_acquire);
  uint32_t freed = q->_free_count.load(std::memory_order_acquire);
  return {static_cast<int32_t>(push - pop), static_cast<int32_t>(alloc - freed)};
}

// Adds one to a count that only the calling side writes, publishing what it did before.
void bump(std::atomic<uint32_t> &count) {
  count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void store_after_writer(QUEUE *q, void *data) {
  QUEUE_UNIT *unit = next_of(q->_queue_tail);
  unit->_data = data;
  q->_queue_tail = unit;
  bump(q->_push_count);
}

// Takes the next element. With may_free, a ring larger than its kept size loses the spare unit
// instead of the reader advancing.
int32_t pop_element(QUEUE *q, void **data, bool may_free) {
  *data = nullptr;
  Counts c = reader_counts(q);
  if (c.elements <= 0) return QV_SUCCESS;
  QUEUE_UNIT *reader = q->_queue_head;
  QUEUE_UNIT *spare = next_of(reader);
  QUEUE_UNIT *unit = next_of(spare);
  *data = unit->_data;
  // Only the shape owner reads the kept size: the other side never looks at it.
  bool shrink = may_free && (static_cast<uint32_t>(c.nodes) > kept_size(q) ||
                             static_cast<uint32_t>(c.elements) > kept_size(q));
  if (shrink) {
    reader->_nxt_unit.store(unit, std::memory_order_release);
    free_unit(spare);
    bump(q->_free_count);
  } else {
    q->_queue_head = spare;
  }
  bump(q->_pop_count);
  return QV_SUCCESS;
}

}  // namespace

int32_t queue_init(QUEUE *queue, uint32_t size) {
  QUEUE_UNIT *reader = nullptr;
  QUEUE_UNIT *spare = nullptr;
  QV_CHECK_VALUE(new_unit(&reader));
  int32_t ret = new_unit(&spare);
  if (ret != QV_SUCCESS) {
    free_unit(reader);
    return ret;
  }
  reader->_nxt_unit.store(spare, std::memory_order_relaxed);
  spare->_nxt_unit.store(reader, std::memory_order_relaxed);
  queue->_queue_head = reader;
  queue->_queue_tail = spare;
  queue->_push_count.store(0, std::memory_order_relaxed);
  queue->_pop_count.store(0, std::memory_order_relaxed);
  queue->_alloc_count.store(0, std::memory_order_relaxed);
  queue->_free_count.store(0, std::memory_order_relaxed);
  queue->_size_limit = std::max(size, 2u);
  queue->_size_offset = 0;
  queue->_underuse_count = 0;
  queue->_overuse_count = 0;
  return QV_SUCCESS;
}

int32_t queue_uninit(QUEUE *queue) {
  QUEUE_UNIT *first = queue->_queue_head;
  if (first == nullptr) return QV_SUCCESS;
  QUEUE_UNIT *unit = first;
  do {
    QUEUE_UNIT *next = next_of(unit);
    free_unit(unit);
    unit = next;
  } while (unit != first);
  queue->_queue_head = queue->_queue_tail = nullptr;
  queue->_push_count.store(0, std::memory_order_relaxed);
  queue->_pop_count.store(0, std::memory_order_relaxed);
  queue->_alloc_count.store(0, std::memory_order_relaxed);
  queue->_free_count.store(0, std::memory_order_relaxed);
  return QV_SUCCESS;
}

// Reader-side shape change: each new unit goes right after the reader unit and becomes the
// reader unit, so the old reader unit turns into a free unit in front of the writer.
int32_t queue_reserved(QUEUE *queue, uint32_t size) {
  uint32_t target = std::max(size, 2u);
  while (static_cast<uint32_t>(reader_counts(queue).nodes) < target) {
    QUEUE_UNIT *unit = nullptr;
    QV_CHECK_VALUE(new_unit(&unit));
    QUEUE_UNIT *reader = queue->_queue_head;
    unit->_nxt_unit.store(next_of(reader), std::memory_order_relaxed);
    reader->_nxt_unit.store(unit, std::memory_order_release);
    queue->_queue_head = unit;
    bump(queue->_alloc_count);
  }
  queue->_size_limit = target;
  queue->_size_offset = 0;
  return QV_SUCCESS;
}

int32_t queue_size(QUEUE *queue) {
  uint32_t pop = queue->_pop_count.load(std::memory_order_acquire);
  uint32_t push = queue->_push_count.load(std::memory_order_acquire);
  return static_cast<int32_t>(push - pop);
}

// Writer-side shape change: a unit is added after the writer unit when the ring is full.
int32_t queue_push(QUEUE *queue, void *data) {
  Counts c = writer_counts(queue);
  if (c.elements >= c.nodes) {
    QUEUE_UNIT *unit = nullptr;
    QV_CHECK_VALUE(new_unit(&unit));
    QUEUE_UNIT *writer = queue->_queue_tail;
    unit->_nxt_unit.store(next_of(writer), std::memory_order_relaxed);
    writer->_nxt_unit.store(unit, std::memory_order_release);
    bump(queue->_alloc_count);
  }
  store_after_writer(queue, data);
  return QV_SUCCESS;
}

int32_t queue_push_without_alloc(QUEUE *queue, void *data) {
  Counts c = writer_counts(queue);
  if (c.elements >= c.nodes) return QV_ERR_QUEUE_FULL;
  store_after_writer(queue, data);
  return QV_SUCCESS;
}

int32_t queue_pop(QUEUE *queue, void **data) {
  return pop_element(queue, data, true);
}

int32_t queue_pop_without_dealloc(QUEUE *queue, void **data) {
  return pop_element(queue, data, false);
}

int32_t queue_get_tail_ptr(QUEUE *queue, QUEUE_UNIT **node) {
  *node = queue->_queue_tail;
  return QV_SUCCESS;
}

// Reader side, after a pop: grows a ring found full 12 times in a row by half, and lowers the
// kept size of a ring found under half used 12 times in a row so that later pops free units.
int32_t queue_check_full(QUEUE *queue) {
  Counts c = reader_counts(queue);
  if (c.nodes == 0 || c.elements >= c.nodes - 1) {
    queue->_underuse_count = 0;
    if (++queue->_overuse_count >= kResizeChecks) {
      queue->_overuse_count = 0;
      auto nodes = static_cast<uint32_t>(c.nodes);
      return queue_reserved(queue, std::max(nodes * 3 / 2, nodes + 1));
    }
  } else if (c.elements * 2 < c.nodes) {
    queue->_overuse_count = 0;
    if (++queue->_underuse_count >= kResizeChecks) {
      queue->_underuse_count = 0;
      set_kept_size(queue, std::max(static_cast<uint32_t>(c.nodes) / 2, 2u));
    }
  } else {
    queue->_overuse_count = 0;
    queue->_underuse_count = 0;
  }
  return QV_SUCCESS;
}

// Writer side, after a push: a ring found under half used 12 times in a row is cut to half.
int32_t queue_check_empty(QUEUE *queue) {
  Counts c = writer_counts(queue);
  if (c.elements * 2 < c.nodes) {
    if (++queue->_underuse_count >= kResizeChecks) {
      queue->_underuse_count = 0;
      set_kept_size(queue, std::max(static_cast<uint32_t>(c.nodes) / 2, 2u));
      return queue_recycle(queue);
    }
  } else {
    queue->_underuse_count = 0;
  }
  return QV_SUCCESS;
}

// Writer side: frees free units after the writer unit down to max(element count, kept size).
int32_t queue_recycle(QUEUE *queue) {
  int32_t kept = static_cast<int32_t>(kept_size(queue));
  for (;;) {
    Counts c = writer_counts(queue);
    if (c.nodes <= std::max(c.elements, kept)) break;
    QUEUE_UNIT *writer = queue->_queue_tail;
    QUEUE_UNIT *unit = next_of(writer);
    writer->_nxt_unit.store(next_of(unit), std::memory_order_release);
    free_unit(unit);
    bump(queue->_free_count);
  }
  return QV_SUCCESS;
}

int32_t queue_alloctor_init(void) {
  if (g_queue_slab != nullptr) return QV_SUCCESS;
  return qv_map_ret(mpool_create_slab(sizeof(QUEUE_UNIT), 256, nullptr, &g_queue_slab));
}

int32_t queue_alloctor_uninit(void) {
  SLAB *slab = g_queue_slab;
  g_queue_slab = nullptr;
  return slab == nullptr ? QV_SUCCESS : qv_map_ret(mpool_destory_slab(slab));
}
