// The timing wheel: 100 slots of 10 ms (one revolution per second). Timeouts longer than a
// revolution are counted in turns, stored as differences along each slot's chain of nodes; all
// items that expire in the same tick and turn share one node and expire in the order they were
// put in. Items without a timeout (0xFFFFFFFF) wait on a separate list until they are removed.
//
// The wheel keeps its own clock. It reads its clock source only when refreshed, and advances by
// the source's forward progress: a source that goes back adds nothing (the wheel does not wait
// for it to catch up again), and the 32-bit millisecond wrap is just another step forward. The
// tick boundaries are counted from the wheel's own phase, so they stay 10 ms apart across the
// wrap. A jump forward expires every due item once, in one pass over at most 100 slots.
//
// Thread safety: none. A wheel belongs to one thread (the frame thread for the frame's wheel).
//
// The functions without a wheel argument (init_timer ... pop_all_expire_timer) work on the
// asynchronous frame's wheel and read qv_time_ms.
#pragma once
#include "common/list.h"
#include "common/map.h"
#include "common/qv_define.h"

#define TIMER_SLOT_COUNT 100
#define TIMER_TICK_MS 10
#define TIMER_INFINITE 0xFFFFFFFFu
// Slot numbers beside 0..99.
#define TIMER_SLOT_INFINITE (-1)  // the list of items without a timeout
#define TIMER_SLOT_ALL (-2)       // erase_from_timer: every slot, then the list above
#define TIMER_SLOT_NONE (-3)      // TIMER_ENTRY: not in the wheel

#define QV_ERR_TIMER_INVALID_SLOT 2548

struct SLAB;

// One group of items of a slot that expire in the same turn.
struct TIMER_NODE {
  uint32_t _turns;  // relative to the previous node of the same slot
  LIST _msg_list;
  TIMER_NODE *_next;
  TIMER_NODE *_prev;  // null for the slot's first node
};

// Where one item sits, so that it can be removed without a search.
struct TIMER_ENTRY {
  TIMER_NODE *_node;      // null on the no-timeout list
  LIST_NODE *_list_node;  // the item's node in _node's list or in the no-timeout list
  int32_t _slot;          // 0..99, TIMER_SLOT_INFINITE, or TIMER_SLOT_NONE
};

// Reads a millisecond clock; 0 or an error code.
typedef int32_t (*timer_clock_source)(uint32_t *now_ms);

struct TIMER_WHEEL {
  TIMER_NODE *_slots[TIMER_SLOT_COUNT];
  uint32_t _last_node;     // current slot
  uint32_t _distance;      // ticks elapsed and not yet applied to the current slot
  uint32_t _cur_timespot;  // the wheel's clock (ms) as of the last refresh
  uint32_t _tick_phase;    // ms of the wheel's clock past the last tick boundary (0..9)
  uint32_t _last_source;   // the source's reading at the last refresh
  LIST _infinite_list;
  uint32_t _count;  // items in the wheel, the no-timeout list included
  SLAB *_node_slab;
  timer_clock_source _clock;
};

// Empty wheel whose clock starts at the source's reading. Errors: the slab's, the source's.
int32_t timer_wheel_init(TIMER_WHEEL *wheel, timer_clock_source clock);
// Frees every node; the items themselves are the caller's.
int32_t timer_wheel_uninit(TIMER_WHEEL *wheel);
// Reads the source and counts the 10 ms boundaries crossed. The source's error is returned.
int32_t timer_wheel_refresh(TIMER_WHEEL *wheel);
uint32_t timer_wheel_now(const TIMER_WHEEL *wheel);
uint32_t timer_wheel_count(const TIMER_WHEEL *wheel);
// Arms `item` to expire `timeout_ms` from the wheel's clock (TIMER_INFINITE: never). `entry`
// (may be null) receives its position for timer_wheel_remove.
int32_t timer_wheel_put(TIMER_WHEEL *wheel, uint32_t timeout_ms, void *item, TIMER_ENTRY *entry);
// Removes the item at `entry` (from timer_wheel_put, not expired or removed since); the entry
// becomes TIMER_SLOT_NONE. An entry already at TIMER_SLOT_NONE is left alone.
int32_t timer_wheel_remove(TIMER_WHEEL *wheel, TIMER_ENTRY *entry);
// Removes the first item for which comparator(item, stored) is 0, searching slot 0..99, the
// no-timeout list (-1) or everything (-2); 2548 for any other slot. *found is the removed item,
// or null when nothing matched (not an error).
int32_t timer_wheel_erase(TIMER_WHEEL *wheel, void *item, data_comparator comparator, int32_t slot,
                          void **found);
// Appends every expired item, in expiry order, to `out` and advances the wheel.
int32_t timer_wheel_pop_expired(TIMER_WHEEL *wheel, LIST *out);

// The frame's wheel, on qv_time_ms.
int32_t init_timer(void);
int32_t uninit_timer(void);
uint32_t get_current_timestamp(void);
int32_t refresh_timer(void);
int32_t put_into_timer(uint32_t timeout_ms, void *msg, int32_t *slot);
int32_t erase_from_timer(void *msg, data_comparator comparator, int32_t slot, void **found);
int32_t pop_all_expire_timer(LIST *out);
// The frame's wheel itself, for the frame's removals by position.
TIMER_WHEEL *frame_timer_wheel(void);
