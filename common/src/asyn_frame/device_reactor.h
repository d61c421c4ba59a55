// DEVICE_REACTOR: what passes messages between the frame thread and one kind of worker.
//
// The frame registers messages on the register queue (growing it) and takes completions off the
// complete queue (shrinking it); workers pop registrations without freeing and push completions
// without allocating. Every push of a message onto the register queue adds one to its reactor
// count and every completion taken off subtracts one; the frame acts on a completion only when
// the count is back to 0, so a withdrawn registration is completed once per hand-over.
//
// A worker that finds the complete queue full waits on the reactor's event, which the frame
// signals after every completion it takes. The reactor's mutex is taken only to withdraw a
// message that no worker has taken yet (unregister_event_immediately) and by the workers that
// pop under it (pop_register_event_with_lock).
//
// Frame thread: init, uninit, register_event, unregister_event, unregister_event_immediately,
// pop_complete_event. Worker threads: pop_register_event, pop_register_event_with_lock,
// notice_complete_event (one worker at a time per reactor: workers that share a reactor
// serialise their pops and pushes with a lock of their own).
#pragma once
#include <mutex>

#include "asyn_frame/msg.h"
#include "asyn_frame/notice_queue.h"
#include "asyn_frame/simple_event.h"
#include "common/list.h"

#define QV_ERR_REACTOR_BAD_STATE 2148
// The queue-node value of a registration withdrawn before a worker took it.
#define DEVICE_REACTOR_WITHDRAWN (reinterpret_cast<void *>(~static_cast<uintptr_t>(0)))

struct DEVICE_REACTOR {
  NOTICE_QUEUE _register_queue;  // frame to worker
  NOTICE_QUEUE _complete_queue;  // worker to frame
  SEVENT _complete_space_event;  // room in the complete queue
  LIST _cancel_list;             // withdrawn before a worker took them (frame thread)
  std::mutex _lock;
};

int32_t device_reactor_init(DEVICE_REACTOR *reactor);
// The same, with a register queue whose worker marks its sleeps on `word`
// (notice_queue_init_marked).
int32_t device_reactor_init_marked(DEVICE_REACTOR *reactor, WAKE_WORD *word);
// The same, with a register queue served by several workers that sleep on `workers`
// (notice_queue_init_for_workers).
int32_t device_reactor_init_for_workers(DEVICE_REACTOR *reactor, WORKER_WAKE *workers);
int32_t device_reactor_uninit(DEVICE_REACTOR *reactor);
// 2148 unless the message's reactor count and state are 0.
int32_t check_register(const MSG *msg);
// 2148 unless the state is 1 or 2.
int32_t check_unregister(const MSG *msg);
// State 1, count + 1, pushed onto the register queue. `node` (may be null) receives the queue
// node that holds the message, for unregister_event_immediately.
int32_t register_event(DEVICE_REACTOR *reactor, MSG *msg, QUEUE_UNIT **node);
// State = code (3 or 4), count + 1, pushed again: the worker withdraws it and completes it once
// more.
int32_t unregister_event(DEVICE_REACTOR *reactor, MSG *msg, int32_t code);
// State = code. A message that no worker has taken yet leaves a withdrawn mark in its queue node
// (which the popping worker skips) and comes back through the cancel list instead.
int32_t unregister_event_immediately(DEVICE_REACTOR *reactor, MSG *msg, int32_t code,
                                     QUEUE_UNIT *node);
// *msg null when nothing is there.
int32_t pop_register_event(DEVICE_REACTOR *reactor, MSG **msg);
// Under the mutex: skips withdrawn entries and marks a registered message as taken.
int32_t pop_register_event_with_lock(DEVICE_REACTOR *reactor, MSG **msg);
// Stores the result and pushes the message onto the complete queue, waiting while it is full.
int32_t notice_complete_event(DEVICE_REACTOR *reactor, int32_t result, MSG *msg);
// The cancel list first, then the complete queue; the message's count drops by one. *msg null
// when nothing is there.
int32_t pop_complete_event(DEVICE_REACTOR *reactor, MSG **msg);
