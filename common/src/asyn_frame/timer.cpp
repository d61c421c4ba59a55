// The timing wheel.
//
// Position: the wheel has applied `A` ticks (the current slot is A mod 100) and counted
// `_distance` more that are not applied yet. An item in slot s whose chain turns add up to t
// expires at the tick A + ((s - A) mod 100) + 100 t, i.e. when the wheel lands on s after t
// further revolutions (the current slot itself counts as landed on at A).
#include "asyn_frame/timer.h"

#include "common/mempool_old.h"
#include "interface/qv_time.h"

#define TIMER_NODE_SLAB_ITEMS 256
// Freed nodes kept for reuse without the memory lock.
#define TIMER_SPARE_NODES 256

void timer_chain_init(TIMER_CHAIN *chain) {
  chain->_first = nullptr;
  chain->_last = nullptr;
  chain->_count = 0;
}

void timer_chain_push(TIMER_CHAIN *chain, TIMER_ENTRY *entry) {
  entry->_next = nullptr;
  entry->_prev = chain->_last;
  if (chain->_last != nullptr) {
    chain->_last->_next = entry;
  } else {
    chain->_first = entry;
  }
  chain->_last = entry;
  ++chain->_count;
}

// The entry must be in this very chain, which is not checked: when it is first or last, the ends
// of the chain passed in are rewritten, and the count always drops.
void timer_chain_unlink(TIMER_CHAIN *chain, TIMER_ENTRY *entry) {
  if (entry->_prev != nullptr) {
    entry->_prev->_next = entry->_next;
  } else {
    chain->_first = entry->_next;
  }
  if (entry->_next != nullptr) {
    entry->_next->_prev = entry->_prev;
  } else {
    chain->_last = entry->_prev;
  }
  entry->_prev = nullptr;
  entry->_next = nullptr;
  --chain->_count;
}

TIMER_ENTRY *timer_chain_pop(TIMER_CHAIN *chain) {
  TIMER_ENTRY *entry = chain->_first;
  if (entry != nullptr) timer_chain_unlink(chain, entry);
  return entry;
}

// Splices the whole of the other chain on in constant time, keeping its order, and leaves it empty
// so that the two never share entries.
void timer_chain_cat(TIMER_CHAIN *chain, TIMER_CHAIN *other) {
  if (other->_first == nullptr) return;
  if (chain->_last != nullptr) {
    chain->_last->_next = other->_first;
    other->_first->_prev = chain->_last;
  } else {
    chain->_first = other->_first;
  }
  chain->_last = other->_last;
  chain->_count += other->_count;
  timer_chain_init(other);
}

static int32_t new_node(TIMER_WHEEL *wheel, uint32_t turns, TIMER_NODE **out) {
  // A spare node comes back with stale links and turns, so every field is set again below, just as
  // for a fresh slip.
  TIMER_NODE *node = wheel->_spare_nodes;
  if (node != nullptr) {
    wheel->_spare_nodes = node->_next;
    --wheel->_spare_count;
  } else {
    void *mem = nullptr;
    QV_CHECK_VALUE(mpool_get_slip(wheel->_node_slab, &mem));
    node = static_cast<TIMER_NODE *>(mem);
  }
  node->_turns = turns;
  timer_chain_init(&node->_items);
  node->_next = nullptr;
  node->_prev = nullptr;
  *out = node;
  return QV_SUCCESS;
}

// The caller has already unlinked the node and emptied or moved its items. Spares are chained
// through _next alone; beyond the limit a node goes back to the slab.
static void free_node(TIMER_WHEEL *wheel, TIMER_NODE *node) {
  if (wheel->_spare_count < TIMER_SPARE_NODES) {
    node->_next = wheel->_spare_nodes;
    wheel->_spare_nodes = node;
    ++wheel->_spare_count;
    return;
  }
  mpool_free_slip(wheel->_node_slab, node);
}

// Takes an entry out of its chain; an emptied node leaves its slot's chain and its turns move to
// the next node, so that the chain's sums stay right.
static void detach_entry(TIMER_WHEEL *wheel, TIMER_ENTRY *entry) {
  if (entry->_slot == TIMER_SLOT_INFINITE) {
    timer_chain_unlink(&wheel->_infinite_items, entry);
  } else {
    TIMER_NODE *node = entry->_node;
    timer_chain_unlink(&node->_items, entry);
    if (node->_items._count == 0) {
      if (node->_next != nullptr) {
        // Turns are stored as differences from the node before. With differences 1 and 3 (sums 1
        // and 4), removing the first node makes the second 4, so its items still wait four
        // revolutions.
        node->_next->_turns += node->_turns;
        node->_next->_prev = node->_prev;
      }
      if (node->_prev != nullptr) {
        node->_prev->_next = node->_next;
      } else {
        // A node without a predecessor is taken for the head of its slot, so a head's _prev has to
        // be null.
        wheel->_slots[entry->_slot] = node->_next;
      }
      free_node(wheel, node);
    }
  }
  --wheel->_count;
  entry->_node = nullptr;
  entry->_slot = TIMER_SLOT_NONE;
}

// Entries supplied by the caller stay the caller's; only those marked as owned by the wheel are
// freed, and pointers to them are invalid afterwards.
static void release_entry(TIMER_ENTRY *entry) {
  if (entry->_wheel_owned) qv_free(entry);
}

int32_t timer_wheel_init(TIMER_WHEEL *wheel, timer_clock_source clock) {
  for (auto &head : wheel->_slots) head = nullptr;
  wheel->_last_node = 0;
  wheel->_distance = 0;
  wheel->_count = 0;
  wheel->_clock = clock;
  wheel->_node_slab = nullptr;
  wheel->_spare_nodes = nullptr;
  wheel->_spare_count = 0;
  timer_chain_init(&wheel->_infinite_items);
  // Everything timer_wheel_uninit walks or frees is set by now, so it can run even when the clock
  // fails here.
  uint32_t now = 0;
  int32_t ret = clock(&now);
  if (ret != QV_SUCCESS) return ret;
  wheel->_cur_timespot = now;
  wheel->_last_source = now;
  // The part of a tick already gone by, so that ticks fall on multiples of TIMER_TICK_MS of the
  // clock rather than on multiples counted from the start.
  wheel->_tick_phase = now % TIMER_TICK_MS;
  return mpool_create_slab(sizeof(TIMER_NODE), TIMER_NODE_SLAB_ITEMS, nullptr, &wheel->_node_slab);
}

int32_t timer_wheel_uninit(TIMER_WHEEL *wheel) {
  for (auto &head : wheel->_slots) {
    while (head != nullptr) {
      TIMER_NODE *next = head->_next;
      while (TIMER_ENTRY *entry = timer_chain_pop(&head->_items)) {
        entry->_slot = TIMER_SLOT_NONE;
        entry->_node = nullptr;
        release_entry(entry);
      }
      // Goes straight to the slab, since the spares are being given up too. Every node has to be
      // back before the slab is destroyed below.
      mpool_free_slip(wheel->_node_slab, head);
      head = next;
    }
  }
  while (TIMER_ENTRY *entry = timer_chain_pop(&wheel->_infinite_items)) {
    entry->_slot = TIMER_SLOT_NONE;
    release_entry(entry);
  }
  while (TIMER_NODE *node = wheel->_spare_nodes) {
    wheel->_spare_nodes = node->_next;
    mpool_free_slip(wheel->_node_slab, node);
  }
  wheel->_spare_count = 0;
  wheel->_count = 0;
  // The slab is null when the clock failed during init, or when the wheel was already shut down.
  if (wheel->_node_slab != nullptr) {
    mpool_destory_slab(wheel->_node_slab);
    wheel->_node_slab = nullptr;
  }
  return QV_SUCCESS;
}

int32_t timer_wheel_refresh(TIMER_WHEEL *wheel) {
  uint32_t now = 0;
  int32_t ret = wheel->_clock(&now);
  if (ret != QV_SUCCESS) return ret;
  // A source that went back counts as no progress; the next readings advance from here.
  int32_t step = static_cast<int32_t>(now - wheel->_last_source);
  // The step is an unsigned difference read as signed, so it survives the 32-bit wrap: from
  // 0xFFFFFFFB to 5 is a step of 10.
  wheel->_last_source = now;
  if (step <= 0) return QV_SUCCESS;
  // The remainder is carried over, so many short refreshes count as many ticks as one long one:
  // from a phase of TIMER_TICK_MS - 1, a step of 1 ms completes a tick and leaves phase 0.
  uint64_t phase = static_cast<uint64_t>(wheel->_tick_phase) + static_cast<uint32_t>(step);
  wheel->_distance += static_cast<uint32_t>(phase / TIMER_TICK_MS);
  wheel->_tick_phase = static_cast<uint32_t>(phase % TIMER_TICK_MS);
  wheel->_cur_timespot += static_cast<uint32_t>(step);
  return QV_SUCCESS;
}

// The time as of the last refresh; the clock is not read here.
uint32_t timer_wheel_now(const TIMER_WHEEL *wheel) {
  return wheel->_cur_timespot;
}

uint32_t timer_wheel_count(const TIMER_WHEEL *wheel) {
  return wheel->_count;
}

// With a null entry the wheel allocates one and frees it on removal; otherwise the caller's entry
// is linked in and must outlive its stay in the wheel.
int32_t timer_wheel_put(TIMER_WHEEL *wheel, uint32_t timeout_ms, void *item, TIMER_ENTRY *entry) {
  bool owned = entry == nullptr;
  if (owned) {
    void *mem = nullptr;
    QV_CHECK_VALUE(qv_malloc(sizeof(TIMER_ENTRY), &mem));
    entry = static_cast<TIMER_ENTRY *>(mem);
  }
  entry->_item = item;
  entry->_wheel_owned = owned;
  // These entries sit outside the slots, so no expiry pass reaches them; they leave only by
  // removal, erasure or shutdown.
  if (timeout_ms == TIMER_INFINITE) {
    entry->_node = nullptr;
    entry->_slot = TIMER_SLOT_INFINITE;
    timer_chain_push(&wheel->_infinite_items, entry);
    ++wheel->_count;
    return QV_SUCCESS;
  }
  // The pending distance is added because the current slot has not moved for it yet.
  uint64_t ticks = static_cast<uint64_t>(wheel->_distance) +
                   (static_cast<uint64_t>(timeout_ms) + wheel->_tick_phase) / TIMER_TICK_MS;
  // With the current slot at 95 and 210 ticks to go, the slot is 305 mod 100 = 5 and the turns are
  // 2: ten ticks to reach slot 5, then two revolutions. A timeout shorter than the rest of the
  // tick adds no ticks.
  int32_t slot = static_cast<int32_t>((wheel->_last_node + ticks) % TIMER_SLOT_COUNT);
  uint32_t turns = static_cast<uint32_t>(ticks / TIMER_SLOT_COUNT);

  TIMER_NODE *prev = nullptr;
  TIMER_NODE *node = wheel->_slots[slot];
  // Turns shrink by each node passed, ending as the difference from prev. Adding 2 to differences
  // 1 and 3 passes the first node and leaves 1; the new node takes 1 and the next drops to 2, so
  // the sums read 1, 2, 4.
  while (node != nullptr && node->_turns < turns) {
    turns -= node->_turns;
    prev = node;
    node = node->_next;
  }
  if (node == nullptr || node->_turns != turns) {
    TIMER_NODE *fresh = nullptr;
    int32_t ret = new_node(wheel, turns, &fresh);
    if (ret != QV_SUCCESS) {
      // The chain has not been touched yet, so only a wheel-owned entry needs undoing.
      release_entry(entry);
      return ret;
    }
    fresh->_prev = prev;
    fresh->_next = node;
    if (node != nullptr) {
      node->_turns -= turns;
      node->_prev = fresh;
    }
    if (prev != nullptr) {
      prev->_next = fresh;
    } else {
      wheel->_slots[slot] = fresh;
    }
    node = fresh;
  }
  timer_chain_push(&node->_items, entry);
  entry->_node = node;
  entry->_slot = slot;
  ++wheel->_count;
  return QV_SUCCESS;
}

int32_t timer_wheel_remove(TIMER_WHEEL *wheel, TIMER_ENTRY *entry) {
  // Expired or removed entries carry this mark, so removing a caller's entry a second time does
  // nothing. A wheel-owned entry may already be freed and must not be passed again.
  if (entry->_slot == TIMER_SLOT_NONE) return QV_SUCCESS;
  detach_entry(wheel, entry);
  release_entry(entry);
  return QV_SUCCESS;
}

static TIMER_ENTRY *find_in_chain(TIMER_CHAIN *chain, void *item, data_comparator comparator) {
  for (TIMER_ENTRY *e = chain->_first; e != nullptr; e = e->_next) {
    if (comparator(item, e->_item) == 0) return e;
  }
  return nullptr;
}

static TIMER_ENTRY *find_in_slot(TIMER_WHEEL *wheel, int32_t slot, void *item,
                                 data_comparator comparator) {
  for (TIMER_NODE *node = wheel->_slots[slot]; node != nullptr; node = node->_next) {
    if (TIMER_ENTRY *e = find_in_chain(&node->_items, item, comparator)) return e;
  }
  return nullptr;
}

int32_t timer_wheel_erase(TIMER_WHEEL *wheel, void *item, data_comparator comparator, int32_t slot,
                          void **found) {
  *found = nullptr;
  TIMER_ENTRY *entry = nullptr;
  // An entry keeps its slot for as long as it is in the wheel (only turns change), so the slot
  // noted when it was put in narrows the search to one chain.
  if (slot >= 0 && slot < TIMER_SLOT_COUNT) {
    entry = find_in_slot(wheel, slot, item, comparator);
  } else if (slot == TIMER_SLOT_INFINITE) {
    entry = find_in_chain(&wheel->_infinite_items, item, comparator);
  } else if (slot == TIMER_SLOT_ALL) {
    for (int32_t s = 0; s < TIMER_SLOT_COUNT && entry == nullptr; ++s) {
      entry = find_in_slot(wheel, s, item, comparator);
    }
    if (entry == nullptr) entry = find_in_chain(&wheel->_infinite_items, item, comparator);
  } else {
    return QV_ERR_TIMER_INVALID_SLOT;
  }
  if (entry == nullptr) return QV_SUCCESS;
  *found = entry->_item;
  // The item is read out first because the removal may free the entry. With several matches only
  // the first found goes; with none the call succeeds and *found stays null.
  return timer_wheel_remove(wheel, entry);
}

// Expires the nodes of one slot that the wheel passed `passes` times. A node whose remaining
// turns are below the passes is due; so is one with exactly as many when the slot is the new
// current slot (the last pass lands on it). The first node that stays keeps the difference.
static void expire_slot(TIMER_WHEEL *wheel, int32_t slot, uint32_t passes, bool is_current,
                        TIMER_CHAIN *out) {
  TIMER_NODE *node = wheel->_slots[slot];
  while (node != nullptr) {
    bool due = node->_turns < passes || (is_current && node->_turns == passes);
    if (!due) {
      // With 2 passes over differences 1 and 3, the first node is due and uses up one pass; the
      // second keeps 3 - 1 = 2. Later nodes are relative to this one and need no change.
      node->_turns -= passes;
      break;
    }
    passes -= node->_turns;
    wheel->_count -= node->_items._count;
    // Marked as out of the wheel before being handed over, so that a later timer_wheel_remove does
    // not look for a node that is gone.
    for (TIMER_ENTRY *e = node->_items._first; e != nullptr; e = e->_next) {
      e->_node = nullptr;
      e->_slot = TIMER_SLOT_NONE;
    }
    timer_chain_cat(out, &node->_items);
    TIMER_NODE *next = node->_next;
    free_node(wheel, node);
    node = next;
    // The predecessor was just freed; a stale _prev would make detach_entry write into it instead
    // of the slot head.
    if (node != nullptr) node->_prev = nullptr;
  }
  wheel->_slots[slot] = node;
}

// Applies the ticks counted by timer_wheel_refresh and appends due entries to out, still
// allocated. They come slot by slot, so after more than a full revolution they are not strictly in
// order of deadline.
int32_t timer_wheel_pop_expired_entries(TIMER_WHEEL *wheel, TIMER_CHAIN *out) {
  uint32_t d = wheel->_distance;
  uint32_t p = wheel->_last_node;
  uint32_t c = static_cast<uint32_t>((static_cast<uint64_t>(p) + d) % TIMER_SLOT_COUNT);
  uint32_t k = d % TIMER_SLOT_COUNT;
  uint32_t rounds = d / TIMER_SLOT_COUNT;
  // Slots passed over and left behind: landed on one time more than the full revolutions.
  for (uint32_t i = 0; i < k; ++i) {
    expire_slot(wheel, static_cast<int32_t>((p + i) % TIMER_SLOT_COUNT), rounds + 1, false, out);
  }
  // From slot 95 with 210 ticks pending, c is 5, k is 10 and rounds is 2: slots 95 to 4 were
  // handled above with 3 passes, and slots 5 to 94 get 2 here, slot 5 as the current one.
  if (rounds > 0) {
    for (uint32_t i = 0; i < TIMER_SLOT_COUNT - k; ++i) {
      uint32_t s = (c + i) % TIMER_SLOT_COUNT;
      expire_slot(wheel, static_cast<int32_t>(s), rounds, s == c, out);
    }
  } else {
    // Runs even with no ticks pending, which is how an entry put in with zero ticks expires on the
    // next call.
    expire_slot(wheel, static_cast<int32_t>(c), 0, true, out);
  }
  wheel->_last_node = c;
  wheel->_distance = 0;
  return QV_SUCCESS;
}

int32_t timer_wheel_pop_expired(TIMER_WHEEL *wheel, LIST *out) {
  TIMER_CHAIN expired;
  timer_chain_init(&expired);
  QV_CHECK_VALUE(timer_wheel_pop_expired_entries(wheel, &expired));
  int32_t ret = QV_SUCCESS;
  // After a failed push the loop goes on only to release the remaining entries; their items are
  // not added, and the first error is returned.
  while (TIMER_ENTRY *entry = timer_chain_pop(&expired)) {
    if (ret == QV_SUCCESS) ret = list_push(out, entry->_item);
    release_entry(entry);
  }
  return qv_map_ret(ret);
}

// The frame's wheel.

static TIMER_WHEEL g_timer;

TIMER_WHEEL *frame_timer_wheel(void) {
  return &g_timer;
}

int32_t init_timer(void) {
  return timer_wheel_init(&g_timer, qv_time_ms);
}

int32_t uninit_timer(void) {
  return timer_wheel_uninit(&g_timer);
}

uint32_t get_current_timestamp(void) {
  return timer_wheel_now(&g_timer);
}

// Has to run before pop_all_expire_timer for elapsed time to count, as popping does not read the
// clock.
int32_t refresh_timer(void) {
  return timer_wheel_refresh(&g_timer);
}

int32_t put_into_timer(uint32_t timeout_ms, void *msg, int32_t *slot) {
  void *mem = nullptr;
  QV_CHECK_VALUE(qv_malloc(sizeof(TIMER_ENTRY), &mem));
  TIMER_ENTRY *entry = static_cast<TIMER_ENTRY *>(mem);
  int32_t ret = timer_wheel_put(&g_timer, timeout_ms, msg, entry);
  // The entry was passed in as the caller's, so the failed put did not free it and it is freed
  // here exactly once. Ownership moves to the wheel only after success.
  if (ret != QV_SUCCESS) {
    qv_free(entry);
    return ret;
  }
  entry->_wheel_owned = true;
  if (slot != nullptr) *slot = entry->_slot;
  return QV_SUCCESS;
}

int32_t erase_from_timer(void *msg, data_comparator comparator, int32_t slot, void **found) {
  return timer_wheel_erase(&g_timer, msg, comparator, slot, found);
}

int32_t pop_all_expire_timer(LIST *out) {
  return timer_wheel_pop_expired(&g_timer, out);
}
