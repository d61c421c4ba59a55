// Posting events to the UI thread and running events handed over by the platform shell.
//
// post_event may be called from any thread; everything else here runs on the UI thread.
#pragma once
#include <cstdint>

#include "eui/eui_thread.h"
#include "event/event.h"

// Platform records that process_os_event turns into events.
struct os_paint_record {
  widget *target;
  rect area;
};
struct os_key_record {
  widget *target;
  int32_t id;
  int32_t key;
  int32_t modifiers;
};
struct os_timer_record {
  widget *target;
  int32_t timer_id;
};
struct os_mouse_record {
  widget *target;
  int32_t id;
  int32_t flags;
  int32_t x;
  int32_t y;
};
// The size with which a popped event (the record is the event itself) is handed over; it fits
// none of the records above.
#define EUI_OS_EVENT_RECORD_SIZE static_cast<int32_t>(sizeof(event *))

// Records the UI thread once; later calls do nothing. The thread that creates the first window
// calls it.
void set_event_main_thread_id(eui_thread_id thread);
// 1 when the calling thread is the recorded UI thread.
int32_t is_event_main_thread(void);

// Hands the event to the UI thread: 0 when handed over, 1 when the event is null, the framework
// is not initialised or there is no delegate (the caller keeps the event then). On the UI thread
// the event goes to the delegate's UI-thread queue and one wake-up notification is enqueued;
// on any other thread, or before a UI thread is recorded, to its cross-thread queue with one
// main-thread call.
int32_t post_event(event *ev);

// Runs the event and returns its result (1 when no handler consumed it, 0 when one did). On the
// thread that created the target's owner window it is translated and dispatched at once (no
// follow-up); on any other thread it is posted and the caller waits until the UI thread ran it
// (or dropped it: then 1). The event is always destroyed. 1 when the event is null, the
// framework is not initialised, or the event has no widget or its widget no owner window; 0
// only when a handler consumed it.
int32_t send_event(event *ev);
// Sends when the caller is the thread of the target's owner window, else posts.
int32_t smart_send_event(event *ev);

// Builds an event from a platform record (see the records above; any other id means the record
// is itself an event) and runs it. 1 for a null record, a size of 0 or less, or a size that does
// not fit the id (nothing is made then), else process_standard_event's result.
int32_t process_os_event(void *record, int32_t size, int32_t id);
// Runs one event and takes ownership of it. 0 when it was run; 1 when it or the framework's
// dispatcher or translator is missing (the event is destroyed).
int32_t process_standard_event(event *ev);
// 1 for the ids that reach the framework only as platform records (15, 256, 257, 266, 275,
// 512 to 518, 529): such an event popped from a queue is freed, not run.
int32_t is_platform_record_id(int32_t id);

// Test and logging seam: called with every event handed to process_standard_event, before it is
// run. Null removes it.
typedef void (*event_trace_fn)(const event *ev, void *user);
void set_event_trace(event_trace_fn trace, void *user);
