/*
 * Sorts events into a general, a paint and a timer list and hands them back one at a time by
 * priority. A state word holds a bit for each list with events and one for a pending quit; the
 * ready object is signalled when the word leaves 0 and reset when it returns to 0. A push stores
 * the event first and sets the bit afterwards, while a pop looks at the list again before clearing
 * the bit. Events that are merged, duplicate or cannot be stored are released here. The queue must
 * be initialised before use and uninitialised before it is destroyed.
 */
#include "event/event_queue.h"

#include <new>

#include "eui/eui_thread.h"

namespace {

// Sets a state bit; the sync object is signalled when the state leaves 0.
void set_state_bit(event_queue *queue, int32_t bit) {
  eui_thread_lock(queue->state_lock);
  // A paint followed by a timer signals once. Signal and state change under the same lock, so a
  // clear on another thread cannot leave a non-zero state unsignalled.
  if (queue->state == 0) eui_notify_sync_object(queue->ready);
  queue->state |= bit;
  eui_thread_unlock(queue->state_lock);
}

// The caller holds state_lock. Clearing the paint bit leaves the signal up while a timer is
// pending.
void clear_state_bit_locked(event_queue *queue, int32_t bit) {
  queue->state &= ~bit;
  if (queue->state == 0) eui_unnotify_sync_object(queue->ready);
}

intptr_t timer_id_of(const event *ev) {
  return reinterpret_cast<intptr_t>(ev->param);
}

// Keeps one queued paint event per target: a second one extends the queued area, which keeps its
// place in the list. That path sets no bit, as the push of the queued event does so.
void push_paint(event_queue *queue, event *ev, int32_t *merged) {
  eui_thread_lock(queue->paint_lock);
  for (LIST_NODE *n = LIST_BEGIN(queue->paint); n != LIST_END(queue->paint); n = LIST_NEXT(n)) {
    auto *queued = static_cast<event *>(LIST_VALUE(n));
    if (queued->target != ev->target) continue;
    auto *into = static_cast<rect *>(queued->param);
    auto *from = static_cast<rect *>(ev->param);
    if (into != nullptr && from != nullptr) union_rect(into, into, from);
    eui_thread_unlock(queue->paint_lock);
    release_event(ev);
    *merged = 1;
    return;
  }
  int32_t ret = list_push(&queue->paint, ev);
  eui_thread_unlock(queue->paint_lock);
  if (ret != 0) {
    release_event(ev);
    return;
  }
  set_state_bit(queue, EUI_QUEUE_PAINT);
}

// If timer 7 of a widget fires three times before a pop, one event is queued and two are released,
// so a slow consumer meets no backlog of ticks.
void push_timer(event_queue *queue, event *ev) {
  eui_thread_lock(queue->timer_lock);
  for (LIST_NODE *n = LIST_BEGIN(queue->timer); n != LIST_END(queue->timer); n = LIST_NEXT(n)) {
    auto *queued = static_cast<event *>(LIST_VALUE(n));
    if (queued->target == ev->target && timer_id_of(queued) == timer_id_of(ev)) {
      eui_thread_unlock(queue->timer_lock);
      release_event(ev);
      return;
    }
  }
  int32_t ret = list_push(&queue->timer, ev);
  eui_thread_unlock(queue->timer_lock);
  if (ret != 0) {
    release_event(ev);
    return;
  }
  set_state_bit(queue, EUI_QUEUE_TIMER);
}

void push_general(event_queue *queue, event *ev) {
  eui_thread_lock(queue->general_lock);
  int32_t ret = list_push(&queue->general, ev);
  eui_thread_unlock(queue->general_lock);
  // Releasing also wakes a sender that waits for this event; it then reads the untouched result.
  if (ret != 0) {
    release_event(ev);
    return;
  }
  set_state_bit(queue, EUI_QUEUE_GENERAL);
}

// Takes the head of one list; clears the list's bit when it became empty.
event *pop_from(event_queue *queue, LIST *list, mutex_object *lock, int32_t bit) {
  eui_thread_lock(lock);
  void *data = nullptr;
  list_pop(list, &data);
  // A pop can take an event before its pusher has set the bit, which leaves a bit over an empty
  // list. The next pop then yields null and clears that bit here.
  bool now_empty = list_size(list) == 0;
  eui_thread_unlock(lock);
  if (now_empty) {
    // The list lock was dropped first so that the two nest in one order only: state lock outside,
    // list lock inside.
    eui_thread_lock(queue->state_lock);
    // A push may have refilled the list since; its bit stays then.
    eui_thread_lock(lock);
    if (list_size(list) == 0) clear_state_bit_locked(queue, bit);
    eui_thread_unlock(lock);
    eui_thread_unlock(queue->state_lock);
  }
  return static_cast<event *>(data);
}

void clean_list(LIST *list, mutex_object *lock) {
  eui_thread_lock(lock);
  void *data = nullptr;
  while (list_size(list) > 0 && list_pop(list, &data) == 0) {
    auto *ev = static_cast<event *>(data);
    if (ev == nullptr) continue;
    if (ev->manual_destroy != 0 && ev->sync != nullptr) {
      eui_notify_sync_object(ev->sync);  // its sender frees it
    } else {
      destroy_event(ev);
    }
  }
  eui_thread_unlock(lock);
}

}  // namespace

event_queue *create_event_queue(void) {
  return new (std::nothrow) event_queue{};
}

int32_t init_event_queue(event_queue *queue) {
  if (queue == nullptr) return 1;
  list_init(&queue->general);
  list_init(&queue->timer);
  list_init(&queue->paint);
  queue->state = 0;
  queue->general_lock = eui_create_mutex_object();
  queue->timer_lock = eui_create_mutex_object();
  queue->paint_lock = eui_create_mutex_object();
  queue->state_lock = eui_create_mutex_object();
  queue->ready = eui_create_sync_object(0);
  // uninit_event_queue undoes a partial set. It skips the cleaning then, since a lock may be
  // missing and the lists are still empty.
  if (queue->general_lock == nullptr || queue->timer_lock == nullptr ||
      queue->paint_lock == nullptr || queue->state_lock == nullptr || queue->ready == nullptr) {
    uninit_event_queue(queue);
    return 1;
  }
  return 0;
}

// A result of 1 means a null argument or a paint event merged into a queued one; in the second
// case the event has been taken over.
int32_t push_event(event_queue *queue, event *ev) {
  if (queue == nullptr || ev == nullptr) return 1;
  int32_t merged = 0;
  switch (get_event_type(ev->id)) {
    case EUI_EVENT_TYPE_PAINT:
      push_paint(queue, ev, &merged);
      break;
    case EUI_EVENT_TYPE_QUIT:
      // Only the bit remembers a quit, so several quits before the next pop come out as one, for
      // which try_pop_event makes a new event.
      release_event(ev);
      set_state_bit(queue, EUI_QUEUE_QUIT);
      break;
    case EUI_EVENT_TYPE_TIMER:
      push_timer(queue, ev);
      break;
    default:
      push_general(queue, ev);
      break;
  }
  return merged;
}

int32_t try_pop_event(event_queue *queue, event **ev) {
  if (ev != nullptr) *ev = nullptr;
  if (queue == nullptr || ev == nullptr || queue->state_lock == nullptr) return 0;
  eui_thread_lock(queue->state_lock);
  int32_t state = queue->state;
  if (state & EUI_QUEUE_QUIT) {
    clear_state_bit_locked(queue, EUI_QUEUE_QUIT);
    eui_thread_unlock(queue->state_lock);
    *ev = create_event(nullptr, EUI_EVENT_QUIT, nullptr, nullptr);
    return *ev != nullptr ? 1 : 0;
  }
  eui_thread_unlock(queue->state_lock);
  // One list is tried per call. With one event of each kind queued, three calls return general,
  // paint, timer. Paint events therefore wait until the general list is drained and can absorb
  // further areas meanwhile.
  if (state & EUI_QUEUE_GENERAL) {
    *ev = pop_from(queue, &queue->general, queue->general_lock, EUI_QUEUE_GENERAL);
  } else if (state & EUI_QUEUE_PAINT) {
    *ev = pop_from(queue, &queue->paint, queue->paint_lock, EUI_QUEUE_PAINT);
  } else if (state & EUI_QUEUE_TIMER) {
    *ev = pop_from(queue, &queue->timer, queue->timer_lock, EUI_QUEUE_TIMER);
  }
  return *ev != nullptr ? 1 : 0;
}

void clean_event_queue(event_queue *queue) {
  if (queue == nullptr || queue->state_lock == nullptr) return;
  clean_list(&queue->general, queue->general_lock);
  clean_list(&queue->paint, queue->paint_lock);
  clean_list(&queue->timer, queue->timer_lock);
  eui_thread_lock(queue->state_lock);
  // This also drops a pending quit, which exists only in the state word.
  queue->state = 0;
  eui_unnotify_sync_object(queue->ready);
  eui_thread_unlock(queue->state_lock);
}

void uninit_event_queue(event_queue *queue) {
  if (queue == nullptr) return;
  if (queue->general_lock != nullptr && queue->timer_lock != nullptr &&
      queue->paint_lock != nullptr && queue->state_lock != nullptr && queue->ready != nullptr) {
    clean_event_queue(queue);
  }
  eui_destroy_mutex_object(queue->general_lock);
  eui_destroy_mutex_object(queue->timer_lock);
  eui_destroy_mutex_object(queue->paint_lock);
  eui_destroy_mutex_object(queue->state_lock);
  eui_destroy_sync_object(queue->ready);
  // try_pop_event and clean_event_queue take a null state_lock as the sign of a queue that is not
  // initialised and return early.
  queue->general_lock = queue->timer_lock = queue->paint_lock = queue->state_lock = nullptr;
  queue->ready = nullptr;
}

void destroy_event_queue(event_queue *queue) {
  delete queue;
}
