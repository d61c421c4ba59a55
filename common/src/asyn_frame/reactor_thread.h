// The worker threads of the socket, file and DNS reactors: starting one and waiting until it
// runs, asking it to stop, and waiting for it to finish.
//
// A worker's status word goes 0 (not started) -> 1 (running) -> 2 (stop requested, set by the
// frame thread) -> 3 (stopping) -> 4 (finished). A worker that meets an error ends at once: the
// error becomes the process's critical error and the status 4.
//
// Thread safety: start, request_stop and wait are called by the frame thread; the worker calls
// reactor_thread_running and reactor_thread_exit on itself.
#pragma once
#include <cstddef>

#include "asyn_frame/device_reactor.h"
#include "asyn_frame/notice.h"
#include "common/qv_define.h"
#include "interface/qv_thread.h"

#define REACTOR_THREAD_NOT_STARTED 0
#define REACTOR_THREAD_RUNNING 1
#define REACTOR_THREAD_STOP_REQUESTED 2
#define REACTOR_THREAD_STOPPING 3
#define REACTOR_THREAD_FINISHED 4

// A thread that did not stop within the stop wait (it is left running, detached).
#define QV_ERR_THREAD_HUNG 2060

struct REACTOR_THREAD {
  QV_THREAD_STATUS _status{REACTOR_THREAD_NOT_STARTED};
  std::atomic<int32_t> _exit_code{0};
  QV_TASK_ID _task{};
  bool _joinable = false;
  bool _hung = false;           // left running by a stop that timed out
  const char *_name = nullptr;  // for the report of a hung stop
};

// How long a stop waits for a thread of the frame (a worker or the frame thread itself) to
// finish: 10 s. Tests shorten it. Any thread.
void set_thread_stop_wait_ms(uint32_t ms);
uint32_t thread_stop_wait_ms(void);
// Reports that a thread did not stop in time, naming it and the step it was at (may be null):
// one line on stderr, also kept for last_hung_report. Any thread.
void report_hung_thread(const char *thread, const char *step);
// The last such report ("" when none), copied into buf (always terminated).
void last_hung_report(char *buf, size_t size);
// False while a thread left running by a timed-out stop has not finished: what it uses may not
// be made again yet.
bool reactor_thread_reusable(const REACTOR_THREAD *thread);

// Creates the thread (stack_size bytes; more under AddressSanitizer, whose frames are larger) and
// polls until its status leaves 0. The creation's error, or the error on which the thread ended
// at once.
int32_t reactor_thread_start(REACTOR_THREAD *thread, QV_TASK_ENTRY entry, uint32_t stack_size,
                             void *arg, const char *name);
// Status 2 for a running thread.
void reactor_thread_request_stop(REACTOR_THREAD *thread);
// Waits up to the stop wait (10 s) for the thread to finish, then joins it. At each poll the
// completions that the thread has pushed onto `reactor` are taken and discarded (so that a
// worker blocked on a full complete queue goes on; the frame frees the messages), and a signal
// on `notice_end` wakes the worker from its wait. A thread that has not finished by then is
// reported, detached and left running: QV_ERR_THREAD_HUNG, and the caller must not free what
// the thread uses (its reactor, queues and messages). Called again for such a thread it returns
// 0 once the thread has finished, else QV_ERR_THREAD_HUNG at once. Workers that sleep on a
// worker wake (notice.h) rather than a handle pass -1 and their `workers`, which each poll wakes.
int32_t reactor_thread_wait(REACTOR_THREAD *thread, int32_t notice_end, DEVICE_REACTOR *reactor,
                            WORKER_WAKE *workers = nullptr);

// The worker's side.
bool reactor_thread_running(const REACTOR_THREAD *thread);
void reactor_thread_set_running(REACTOR_THREAD *thread);
// Ends the worker: error (0 for a stop on request) becomes the critical error, status 3, then 4.
void reactor_thread_exit(REACTOR_THREAD *thread, int32_t error);
