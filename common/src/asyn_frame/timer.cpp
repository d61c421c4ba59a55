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

static int32_t new_node(TIMER_WHEEL *wheel, uint32_t turns, TIMER_NODE **out) {
  void *mem = nullptr;
  int32_t ret = mpool_get_slip(wheel->_node_slab, &mem);
  if (ret != QV_SUCCESS) return ret;
  TIMER_NODE *node = static_cast<TIMER_NODE *>(mem);
  node->_turns = turns;
  list_init(&node->_msg_list);
  node->_next = nullptr;
  node->_prev = nullptr;
  *out = node;
  return QV_SUCCESS;
}

static void free_node(TIMER_WHEEL *wheel, TIMER_NODE *node) {
  list_clear(&node->_msg_list);
  mpool_free_slip(wheel->_node_slab, node);
}

// Unlinks an emptied node from its slot's chain; its turns move to the next node so that the
// chain's sums stay right.
static void unlink_node(TIMER_WHEEL *wheel, int32_t slot, TIMER_NODE *node) {
  if (node->_next != nullptr) {
    node->_next->_turns += node->_turns;
    node->_next->_prev = node->_prev;
  }
  if (node->_prev != nullptr) {
    node->_prev->_next = node->_next;
  } else {
    wheel->_slots[slot] = node->_next;
  }
  free_node(wheel, node);
}

int32_t timer_wheel_init(TIMER_WHEEL *wheel, timer_clock_source clock) {
  for (auto &head : wheel->_slots) head = nullptr;
  wheel->_last_node = 0;
  wheel->_distance = 0;
  wheel->_count = 0;
  wheel->_clock = clock;
  wheel->_node_slab = nullptr;
  list_init(&wheel->_infinite_list);
  uint32_t now = 0;
  int32_t ret = clock(&now);
  if (ret != QV_SUCCESS) return ret;
  wheel->_cur_timespot = now;
  wheel->_last_source = now;
  wheel->_tick_phase = now % TIMER_TICK_MS;
  return mpool_create_slab(sizeof(TIMER_NODE), TIMER_NODE_SLAB_ITEMS, nullptr, &wheel->_node_slab);
}

int32_t timer_wheel_uninit(TIMER_WHEEL *wheel) {
  for (auto &head : wheel->_slots) {
    while (head != nullptr) {
      TIMER_NODE *next = head->_next;
      free_node(wheel, head);
      head = next;
    }
  }
  list_clear(&wheel->_infinite_list);
  wheel->_count = 0;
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
  wheel->_last_source = now;
  if (step <= 0) return QV_SUCCESS;
  uint64_t phase = static_cast<uint64_t>(wheel->_tick_phase) + static_cast<uint32_t>(step);
  wheel->_distance += static_cast<uint32_t>(phase / TIMER_TICK_MS);
  wheel->_tick_phase = static_cast<uint32_t>(phase % TIMER_TICK_MS);
  wheel->_cur_timespot += static_cast<uint32_t>(step);
  return QV_SUCCESS;
}

uint32_t timer_wheel_now(const TIMER_WHEEL *wheel) { return wheel->_cur_timespot; }

uint32_t timer_wheel_count(const TIMER_WHEEL *wheel) { return wheel->_count; }

int32_t timer_wheel_put(TIMER_WHEEL *wheel, uint32_t timeout_ms, void *item, TIMER_ENTRY *entry) {
  if (timeout_ms == TIMER_INFINITE) {
    QV_CHECK_VALUE(list_push(&wheel->_infinite_list, item));
    ++wheel->_count;
    if (entry != nullptr) {
      entry->_node = nullptr;
      entry->_list_node = LIST_RBEGIN(wheel->_infinite_list);
      entry->_slot = TIMER_SLOT_INFINITE;
    }
    return QV_SUCCESS;
  }
  // The pending distance is added because the current slot has not moved for it yet.
  uint64_t ticks = static_cast<uint64_t>(wheel->_distance) +
                   (static_cast<uint64_t>(timeout_ms) + wheel->_tick_phase) / TIMER_TICK_MS;
  int32_t slot = static_cast<int32_t>((wheel->_last_node + ticks) % TIMER_SLOT_COUNT);
  uint32_t turns = static_cast<uint32_t>(ticks / TIMER_SLOT_COUNT);

  TIMER_NODE *prev = nullptr;
  TIMER_NODE *node = wheel->_slots[slot];
  while (node != nullptr && node->_turns < turns) {
    turns -= node->_turns;
    prev = node;
    node = node->_next;
  }
  if (node == nullptr || node->_turns != turns) {
    TIMER_NODE *fresh = nullptr;
    QV_CHECK_VALUE(new_node(wheel, turns, &fresh));
    if (list_push(&fresh->_msg_list, item) != QV_SUCCESS) {
      free_node(wheel, fresh);
      return QV_ERR_OUT_OF_MEMORY;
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
  } else {
    QV_CHECK_VALUE(list_push(&node->_msg_list, item));
  }
  ++wheel->_count;
  if (entry != nullptr) {
    entry->_node = node;
    entry->_list_node = LIST_RBEGIN(node->_msg_list);
    entry->_slot = slot;
  }
  return QV_SUCCESS;
}

int32_t timer_wheel_remove(TIMER_WHEEL *wheel, TIMER_ENTRY *entry) {
  if (entry->_slot == TIMER_SLOT_NONE) return QV_SUCCESS;
  if (entry->_slot == TIMER_SLOT_INFINITE) {
    list_erase(&wheel->_infinite_list, entry->_list_node);
  } else {
    TIMER_NODE *node = entry->_node;
    list_erase(&node->_msg_list, entry->_list_node);
    if (list_size(&node->_msg_list) == 0) unlink_node(wheel, entry->_slot, node);
  }
  --wheel->_count;
  entry->_node = nullptr;
  entry->_list_node = nullptr;
  entry->_slot = TIMER_SLOT_NONE;
  return QV_SUCCESS;
}

static bool erase_in_slot(TIMER_WHEEL *wheel, int32_t slot, void *item, data_comparator comparator,
                          void **found) {
  for (TIMER_NODE *node = wheel->_slots[slot]; node != nullptr; node = node->_next) {
    LIST &list = node->_msg_list;
    for (LIST_NODE *it = LIST_BEGIN(list); it != LIST_END(list); it = LIST_NEXT(it)) {
      if (comparator(item, LIST_VALUE(it)) != 0) continue;
      *found = LIST_VALUE(it);
      list_erase(&list, it);
      if (list_size(&list) == 0) unlink_node(wheel, slot, node);
      --wheel->_count;
      return true;
    }
  }
  return false;
}

static bool erase_in_infinite(TIMER_WHEEL *wheel, void *item, data_comparator comparator,
                              void **found) {
  LIST &list = wheel->_infinite_list;
  for (LIST_NODE *it = LIST_BEGIN(list); it != LIST_END(list); it = LIST_NEXT(it)) {
    if (comparator(item, LIST_VALUE(it)) != 0) continue;
    *found = LIST_VALUE(it);
    list_erase(&list, it);
    --wheel->_count;
    return true;
  }
  return false;
}

int32_t timer_wheel_erase(TIMER_WHEEL *wheel, void *item, data_comparator comparator, int32_t slot,
                          void **found) {
  *found = nullptr;
  if (slot >= 0 && slot < TIMER_SLOT_COUNT) {
    erase_in_slot(wheel, slot, item, comparator, found);
    return QV_SUCCESS;
  }
  if (slot == TIMER_SLOT_INFINITE) {
    erase_in_infinite(wheel, item, comparator, found);
    return QV_SUCCESS;
  }
  if (slot != TIMER_SLOT_ALL) return QV_ERR_TIMER_INVALID_SLOT;
  for (int32_t s = 0; s < TIMER_SLOT_COUNT; ++s) {
    if (erase_in_slot(wheel, s, item, comparator, found)) return QV_SUCCESS;
  }
  erase_in_infinite(wheel, item, comparator, found);
  return QV_SUCCESS;
}

// Expires the nodes of one slot that the wheel passed `passes` times. A node whose remaining
// turns are below the passes is due; so is one with exactly as many when the slot is the new
// current slot (the last pass lands on it). The first node that stays keeps the difference.
static void expire_slot(TIMER_WHEEL *wheel, int32_t slot, uint32_t passes, bool is_current,
                        LIST *out) {
  TIMER_NODE *node = wheel->_slots[slot];
  while (node != nullptr) {
    bool due = node->_turns < passes || (is_current && node->_turns == passes);
    if (!due) {
      node->_turns -= passes;
      break;
    }
    passes -= node->_turns;
    wheel->_count -= list_size(&node->_msg_list);
    list_cat_and_clear(out, &node->_msg_list);
    TIMER_NODE *next = node->_next;
    free_node(wheel, node);
    node = next;
    if (node != nullptr) node->_prev = nullptr;
  }
  wheel->_slots[slot] = node;
}

int32_t timer_wheel_pop_expired(TIMER_WHEEL *wheel, LIST *out) {
  uint32_t d = wheel->_distance;
  uint32_t p = wheel->_last_node;
  uint32_t c = static_cast<uint32_t>((static_cast<uint64_t>(p) + d) % TIMER_SLOT_COUNT);
  uint32_t k = d % TIMER_SLOT_COUNT;
  uint32_t rounds = d / TIMER_SLOT_COUNT;
  // Slots passed over and left behind: landed on one time more than the full revolutions.
  for (uint32_t i = 0; i < k; ++i) {
    expire_slot(wheel, static_cast<int32_t>((p + i) % TIMER_SLOT_COUNT), rounds + 1, false, out);
  }
  if (rounds > 0) {
    for (uint32_t i = 0; i < TIMER_SLOT_COUNT - k; ++i) {
      uint32_t s = (c + i) % TIMER_SLOT_COUNT;
      expire_slot(wheel, static_cast<int32_t>(s), rounds, s == c, out);
    }
  } else {
    expire_slot(wheel, static_cast<int32_t>(c), 0, true, out);
  }
  wheel->_last_node = c;
  wheel->_distance = 0;
  return QV_SUCCESS;
}

// The frame's wheel.

static TIMER_WHEEL g_timer;

TIMER_WHEEL *frame_timer_wheel(void) { return &g_timer; }

int32_t init_timer(void) { return timer_wheel_init(&g_timer, qv_time_ms); }

int32_t uninit_timer(void) { return timer_wheel_uninit(&g_timer); }

uint32_t get_current_timestamp(void) { return timer_wheel_now(&g_timer); }

int32_t refresh_timer(void) { return timer_wheel_refresh(&g_timer); }

int32_t put_into_timer(uint32_t timeout_ms, void *msg, int32_t *slot) {
  TIMER_ENTRY entry;
  QV_CHECK_VALUE(timer_wheel_put(&g_timer, timeout_ms, msg, &entry));
  if (slot != nullptr) *slot = entry._slot;
  return QV_SUCCESS;
}

int32_t erase_from_timer(void *msg, data_comparator comparator, int32_t slot, void **found) {
  return timer_wheel_erase(&g_timer, msg, comparator, slot, found);
}

int32_t pop_all_expire_timer(LIST *out) { return timer_wheel_pop_expired(&g_timer, out); }
