// The timing wheel: 100 slots of 10 ms (one revolution per second). Timeouts longer than a
// revolution are counted in turns, stored as differences along each slot's chain of nodes; all
// items that expire in the same tick and turn share one node and expire in the order they were
// put in. Items without a timeout (0xFFFFFFFF) wait on a separate chain until they are removed.
//
// Each item is linked into the wheel through a TIMER_ENTRY, which the caller keeps (the frame
// keeps one in each message) so that arming and removing an item allocate nothing and take no
// lock; the functions that take no entry use entries of the wheel's own.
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
#define TIMER_SLOT_INFINITE (-1)  // the chain of items without a timeout
#define TIMER_SLOT_ALL (-2)       // timer_wheel_erase: every slot, then the chain above
#define TIMER_SLOT_NONE (-3)      // TIMER_ENTRY: not in the wheel

#define QV_ERR_TIMER_INVALID_SLOT 2548

struct SLAB;
struct TIMER_NODE;

// One item's link into the wheel. Out of the wheel (_slot TIMER_SLOT_NONE) its links are free
// for a TIMER_CHAIN of the caller's.
struct TIMER_ENTRY {
  void *_item;
  TIMER_ENTRY *_prev;
  TIMER_ENTRY *_next;
  TIMER_NODE *_node;  // null on the no-timeout chain
  int32_t _slot;      // 0..99, TIMER_SLOT_INFINITE, or TIMER_SLOT_NONE
  bool _wheel_owned;  // an entry of the wheel's own (items put without one)
};

// A first-in first-out chain of entries.
struct TIMER_CHAIN {
  TIMER_ENTRY *_first;
  TIMER_ENTRY *_last;
  uint32_t _count;
};

void timer_chain_init(TIMER_CHAIN *chain);
void timer_chain_push(TIMER_CHAIN *chain, TIMER_ENTRY *entry);
void timer_chain_unlink(TIMER_CHAIN *chain, TIMER_ENTRY *entry);
TIMER_ENTRY *timer_chain_pop(TIMER_CHAIN *chain);  // null when empty
// Moves every entry of `other`, in order, to the end of `chain`.
void timer_chain_cat(TIMER_CHAIN *chain, TIMER_CHAIN *other);

// One group of items of a slot that expire in the same turn.
struct TIMER_NODE {
  uint32_t _turns;  // relative to the previous node of the same slot
  TIMER_CHAIN _items;
  TIMER_NODE *_next;
  TIMER_NODE *_prev;  // null for the slot's first node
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
  TIMER_CHAIN _infinite_items;
  uint32_t _count;  // items in the wheel, the no-timeout chain included
  SLAB *_node_slab;
  TIMER_NODE *_spare_nodes;  // freed nodes kept for reuse, chained through _next
  uint32_t _spare_count;
  timer_clock_source _clock;
};

// Empty wheel whose clock starts at the source's reading. Errors: the slab's, the source's.
int32_t timer_wheel_init(TIMER_WHEEL *wheel, timer_clock_source clock);
// Frees every node and the wheel's own entries; the items are the caller's.
int32_t timer_wheel_uninit(TIMER_WHEEL *wheel);
// Reads the source and counts the 10 ms boundaries crossed. The source's error is returned.
int32_t timer_wheel_refresh(TIMER_WHEEL *wheel);
uint32_t timer_wheel_now(const TIMER_WHEEL *wheel);
uint32_t timer_wheel_count(const TIMER_WHEEL *wheel);
// Arms `item` to expire `timeout_ms` from the wheel's clock (TIMER_INFINITE: never), linked
// through `entry` (which must not be in the wheel; null: an entry of the wheel's own).
int32_t timer_wheel_put(TIMER_WHEEL *wheel, uint32_t timeout_ms, void *item, TIMER_ENTRY *entry);
// Removes the item linked through `entry`; the entry becomes TIMER_SLOT_NONE. An entry already
// at TIMER_SLOT_NONE is left alone.
int32_t timer_wheel_remove(TIMER_WHEEL *wheel, TIMER_ENTRY *entry);
// Removes the first item for which comparator(item, stored) is 0, searching slot 0..99, the
// no-timeout chain (-1) or everything (-2); 2548 for any other slot. *found is the removed item,
// or null when nothing matched (not an error).
int32_t timer_wheel_erase(TIMER_WHEEL *wheel, void *item, data_comparator comparator, int32_t slot,
                          void **found);
// Advances the wheel and moves the entries of every expired item onto `out` (they leave the
// wheel, TIMER_SLOT_NONE; entries of the wheel's own are freed, so `out` gets only the caller's).
// Items of one slot come in expiry order, and those that share a tick in the order they were put
// in; after a jump of more than one tick the slots come one after the other.
int32_t timer_wheel_pop_expired_entries(TIMER_WHEEL *wheel, TIMER_CHAIN *out);
// The same, appending the expired items themselves to a LIST.
int32_t timer_wheel_pop_expired(TIMER_WHEEL *wheel, LIST *out);

// The frame's wheel, on qv_time_ms.
int32_t init_timer(void);
int32_t uninit_timer(void);
uint32_t get_current_timestamp(void);
int32_t refresh_timer(void);
int32_t put_into_timer(uint32_t timeout_ms, void *msg, int32_t *slot);
int32_t erase_from_timer(void *msg, data_comparator comparator, int32_t slot, void **found);
int32_t pop_all_expire_timer(LIST *out);
// The frame's wheel itself, for the frame's own entries.
TIMER_WHEEL *frame_timer_wheel(void);
