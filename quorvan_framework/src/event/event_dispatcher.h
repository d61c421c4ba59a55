// The event dispatcher: the handlers registered for (widget, event id), run in registration
// order. One per process, in the framework module.
//
// A dispatch runs only while the event's target bears the internal id stamped on the event at
// its creation; a handler's call target is its receiver, or the event's widget without one, and
// it runs only while that target is alive. The walk ends as soon as the event's widget dies (a
// handler may destroy it). Handlers may post, send, connect and disconnect while they run:
// entries removed during a walk are skipped and freed once the outermost walk has finished, and
// entries added during a walk run from the next dispatch on.
//
// Threads: UI thread; the recursive lock is held while handlers run.
#pragma once
#include <cstdint>

#include "event/event.h"
#include "widget/widget.h"

struct event_dispatcher;

event_dispatcher *create_event_dispatcher(void);
// 0, or 1 when the lock cannot be made.
int32_t init_event_dispatcher(event_dispatcher *dispatcher);
// Frees every entry and the lock.
void uninit_event_dispatcher(event_dispatcher *dispatcher);
void destroy_event_dispatcher(event_dispatcher *dispatcher);

// Appends an entry (the same handler may be registered more than once and then runs once per
// entry). 0, or 1 when the handler is null, the framework is not initialised or memory is
// exhausted (the entries registered before stay as they were).
int32_t connect_event(widget *w, int32_t id, widget *receiver, event_handler handler,
                      int32_t permanent);
// Removes every non-permanent entry of (widget, id) whose receiver equals the given one (null
// matches null).
void disconnect_event(widget *w, int32_t id, widget *receiver);
// Removes every entry of the widget, permanent ones included (when the widget is destroyed).
void disconnect_widget(widget *w);

// Runs the handlers of the event's (widget, id). Mouse and keyboard events aimed at no widget or
// at a disabled one are not dispatched.
void dispatch_event(event_dispatcher *dispatcher, event *ev);

// The number of live entries of (widget, id) (for tests and diagnostics).
int32_t count_event_handlers(widget *w, int32_t id);
