// The asynchronous frame: the event loop of the download engine. One frame thread runs every
// callback. A module describes an operation (a socket receive, a file write, a name lookup, or
// only a timer) in a MSG_INFO, posts it with a callback, a number of notices and a timeout, and
// gets exactly one callback per notice on the frame thread when the operation completed, failed,
// timed out (-1) or was cancelled (-2). Operations run on the reactors' worker threads
// (asyn_frame/device.h); timeouts come from the timing wheel, read from qv_time_ms.
//
// Threads:
// - start_asyn_frame, stop_asyn_frame and is_asyn_frame_running: any thread but the frame
//   thread; start and stop are serialised.
// - post_message, start_timer, the cancels and peek_operation_count_by_device_id: the frame
//   thread only (its init and uninit steps and every callback); elsewhere they return 2055.
// - post_message_from_other_thread: any thread. It blocks while all 16 call records are in use
//   or the call queue is full, and returns 2054 once the frame has stopped taking calls (a call
//   accepted before that still runs, after the uninit step). On the frame thread it never
//   blocks: 1124 when it would have to.
#pragma once
#include "asyn_frame/msg.h"
#include "common/qv_define.h"

#define ASYN_FRAME_ERR_MSG_NO_CALLBACK 1029  // a message without a callback reached its callback
#define ASYN_FRAME_ERR_INVALID_OPERATION 2049
#define ASYN_FRAME_ERR_NO_CALLBACK 2050
#define ASYN_FRAME_ERR_NO_REACTOR 2053    // no reactor in this build performs the operation
#define ASYN_FRAME_ERR_NOT_RUNNING 2054   // the frame takes no calls (not started or stopped)
#define ASYN_FRAME_ERR_WRONG_THREAD 2055  // a frame-thread function called on another thread
#define ASYN_FRAME_ERR_INVALID_DEVICE 2058
#define ASYN_FRAME_ERR_RUNNING 3672

// Frame thread status.
#define ASYN_FRAME_NOT_STARTED 0
#define ASYN_FRAME_RUNNING 1
#define ASYN_FRAME_STOP_REQUESTED 2
#define ASYN_FRAME_STOPPING 3
#define ASYN_FRAME_FINISHED 4

typedef int32_t (*ASYN_FRAME_STEP)(void *arg);
typedef int32_t (*ASYN_FRAME_CALL)(void *arg);

// Starts the frame thread (stack 256 KiB): its queues, the reactors, the wheel, then `init`
// (may be null) on the frame thread. Returns once the thread runs (0) or its start failed (the
// error of that start, also made the critical error). 3672 while a frame thread exists.
int32_t start_asyn_frame(ASYN_FRAME_STEP init, void *init_arg, ASYN_FRAME_STEP uninit,
                         void *uninit_arg);
// Asks the frame thread to stop, waits up to 10 s for it to finish (longer while it is stopping
// its reactors, each of which waits up to 10 s for its threads) and joins it. The thread runs
// `uninit` (when its init had succeeded), then every call still queued, then releases
// everything. 0 also when there is nothing to stop; EDEADLK on the frame thread. 2060 when a
// thread did not stop in time: it is reported on stderr (naming the thread and, for the frame
// thread, its step), left running and never joined, and nothing it may use is freed; a start
// returns 3672 (frame thread) or 2060 (a reactor's thread) until it has finished.
int32_t stop_asyn_frame(void);
bool is_asyn_frame_running(void);
int32_t asyn_frame_status(void);
// The error on which the last frame thread ended (0 when it stopped on request).
int32_t asyn_frame_exit_code(void);
// True from the creation of a frame thread until it has been joined.
bool asyn_frame_thread_exists(void);
bool is_asyn_frame_thread(void);

// Posts an operation. `notices`: how many callbacks (-1 endless; 0 or below: freed without
// one). `timeout_ms`: 0 calls back -1 at once without performing it, 0xFFFFFFFF never times
// out. The message id (never 0) goes to *msgid (may be null). 2050 without a callback; 2049 when
// device type and operation are both non-zero and share no bit, for a code above 11, and for a
// socket type with a code outside 1..7 or the file type with one outside 8..11; 2053 when no
// reactor performs it; 1624 when its parameter record is missing.
int32_t post_message(const MSG_INFO *info, MSG_CALLBACK callback, int16_t notices,
                     uint32_t timeout_ms, uint32_t *msgid);
// A timer: every expiry calls back -1. `notices` as for post_message.
int32_t start_timer(MSG_CALLBACK callback, int16_t notices, uint32_t period_ms,
                    uintptr_t device_word, uintptr_t user_word, uint32_t *msgid);
// The cancelled message's callback receives -2 once (also when it had already expired in this
// pass). An id that matches no live message changes nothing.
int32_t cancel_message_by_msgid(uint32_t msgid);
int32_t cancel_timer(uint32_t msgid);
// Cancels every operation registered on a socket. 2058 for a type other than TCP or UDP.
int32_t cancel_message_by_device_id(uintptr_t device_id, uint16_t device_type);
// Handles the messages posted so far, then counts the operations registered on the socket.
// 2058 for a type other than TCP or UDP.
int32_t peek_operation_count_by_device_id(uintptr_t device_id, uint16_t device_type,
                                          uint32_t *count);

// A descriptor that the frame thread watches itself, in place of a receive that the socket thread
// would wait for and hand over: once armed, the frame's wait also ends when the descriptor is
// readable, and `ready(arg)` runs once on the frame thread, in that pass's round of completions
// (a frame that does not get to wait looks at the descriptor between its rounds). The watch is
// then disarmed; the caller arms it again when it wants to hear of the next data. One descriptor
// at a time: arming another replaces it. Frame thread only (2055 elsewhere); 2050 without a
// function; else 0 or the system's error. A stopping frame forgets the watch.
typedef void (*FRAME_WATCH_READY)(void *arg);
int32_t frame_watch_readable(int32_t fd, FRAME_WATCH_READY ready, void *arg);
// Disarms and forgets the watch of the descriptor (nothing for another one). Frame thread only.
void frame_unwatch(int32_t fd);

// Runs function(argument) on the frame thread later; its result is ignored. 2050 without a
// function.
int32_t post_message_from_other_thread(ASYN_FRAME_CALL function, void *argument);

// Compares two messages by id (0 when equal), for erase_from_timer.
int32_t timer_node_comparator(void *a, void *b);
