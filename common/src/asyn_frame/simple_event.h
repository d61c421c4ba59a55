// SEVENT: a simple event on which one thread waits until another signals it. At most one signal
// is outstanding: signalling an event that is already signalled does nothing, and a waiter then
// returns once. The event is private to the process (no name in the system, so nothing can be
// left behind by another process or opened by mistake).
//
// An SEVENT is a handle: copies of it (a caller copies its call event into a call record) wait
// on and signal the same event. Any thread may signal; one thread at a time waits.
// init_simple_event needs the event module (init_event_module, run by vz_os_init).
#pragma once
#include "common/qv_define.h"

struct SEVENT_CORE;

struct SEVENT {
  uint32_t _number;  // from a process counter; tells events apart in a debugger
  SEVENT_CORE *_core;
};

int32_t init_event_module(void);
int32_t uninit_event_module(void);

// 0, 1025 without memory, or -1 when the event module is not started.
int32_t init_simple_event(SEVENT *event);
int32_t uninit_simple_event(SEVENT *event);
// 0; does nothing while a signal is pending.
int32_t signal_sevent_handle(SEVENT *event);
// Blocks until the event is signalled, then consumes the signal.
int32_t wait_sevent_handle(SEVENT *event);
// Signals not yet consumed (0 or 1).
int32_t sevent_pending_count(const SEVENT *event);
