// A queue of posted events. Three lists (general, paint, timer) and state bits tell what is
// waiting; a pop gives quit first, then general events, then paint events, then timer events.
// Paint events for one widget merge into one (their rects united); a timer event for a (widget,
// timer id) already queued is dropped; a quit is kept as a bit, not as an event.
//
// Threads: push and pop may run on any threads at once. Each list has its own lock and the
// state bits one more; a push takes its list's lock, then the state lock.
#pragma once
#include <cstdint>

#include "common/list.h"
#include "event/event.h"

struct mutex_object;
struct sync_object;

#define EUI_QUEUE_QUIT 1
#define EUI_QUEUE_PAINT 2
#define EUI_QUEUE_TIMER 4
#define EUI_QUEUE_GENERAL 8

struct event_queue {
  LIST general;
  LIST timer;
  LIST paint;
  int32_t state;
  mutex_object *general_lock;
  mutex_object *timer_lock;
  mutex_object *paint_lock;
  mutex_object *state_lock;
  // Manual-reset: signalled while the state is non-zero.
  sync_object *ready;
};

// A zeroed queue, or null.
event_queue *create_event_queue(void);
// 0, or 1 when a lock or the sync object cannot be made (what was made is released).
int32_t init_event_queue(event_queue *queue);
// 0, or 1 when a paint event was merged into a queued one (the new one is destroyed). Takes
// ownership of the event. 1 for a null queue or event (nothing is taken).
int32_t push_event(event_queue *queue, event *ev);
// 1 with an event in *ev, 0 when the queue is empty.
int32_t try_pop_event(event_queue *queue, event **ev);
// Empties the lists: an event a sender waits for (manual-destroy with a sync object) has its
// object signalled and is left to the sender; every other event is destroyed.
void clean_event_queue(event_queue *queue);
// Cleans the queue and releases its locks and sync object.
void uninit_event_queue(event_queue *queue);
void destroy_event_queue(event_queue *queue);
