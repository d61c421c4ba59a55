// The download manager's thread: a message loop of its own, separate from the engine's frame.
// Every manager operation runs on it. Application threads reach it in three ways:
// - the waited post (wz_post_function): the caller's argument block starts with a WZ_CALL_HEAD;
//   the handler runs on the manager thread, writes the result and signals (wz_finish_call), and
//   the caller returns that result. One waited call is in flight at a time in the process;
//   other callers wait on the post lock for their turn.
// - the unwaited post (wz_post_function_unlock): a heap record carrying the call's value, run
//   later; the caller gets only the posting's result.
// - the plain cross-thread post (wz_post_message_from_other_thread): function(argument) later.
// All three share 16 call nodes; a poster waits while all are in use.
//
// On the manager thread, modules post one-shot messages and timers (wz_post_message,
// wz_start_timer) onto a timing wheel of 100 slots of 10 ms read from qv_time_ms (so tests move
// it with qv_set_time_ms_source), and cancel them by id (the callback then gets -2 once).
//
// Threads:
// - wz_start_asyn_frame, wz_stop_asyn_frame: any thread but the manager thread; serialised.
// - wz_post_message, wz_start_timer, wz_cancel_*, wz_run_due_timers: the manager thread only
//   (2055 elsewhere).
// - the three posts: any thread. A waited post made on the manager thread itself answers
//   102403 at once (it would wait for itself).
//
// End of the thread (a stop, or an error of its loop): the thread runs its uninit step, then
// stops taking calls; every call accepted but not run is discarded: a waited caller is answered
// with the critical error (-1 when none), an unwaited record is freed by its discard function, a
// plain call's discard function (when given) gets its argument. Later posts get the same answer
// without posting.
#pragma once
#include "asyn_frame/msg.h"
#include "asyn_frame/simple_event.h"
#include "common/qv_define.h"

#define WZ_ERR_INVALID_OPERATION 2049
#define WZ_ERR_NO_CALLBACK 2050
#define WZ_ERR_WRONG_THREAD 2055
#define WZ_ERR_FRAME_HUNG 2060
#define WZ_ERR_ALREADY_STARTED 3672
#define WZ_ERR_PENDING 102403

// Thread status.
#define WZ_FRAME_STARTING 0
#define WZ_FRAME_RUNNING 1
#define WZ_FRAME_STOP_REQUESTED 2
#define WZ_FRAME_STOPPING 3
#define WZ_FRAME_FINISHED 4

#define WZ_FRAME_STACK_SIZE 0x40000
#define WZ_CALL_NODES 16

#define WZ_MSG_TIMEOUT (-1)
#define WZ_MSG_CANCELLED (-2)
#define WZ_REPEAT_ENDLESS (-1)
#define WZ_INTERVAL_NEVER 0xFFFFFFFFu

// A message's callback, on the manager thread: errcode -1 for an expiry (every timer tick and
// every immediate message), -2 when cancelled; elapsed_ms the interval for an expiry, 0 for an
// immediate message, the time since it was armed for a cancel. The result is ignored.
typedef int32_t (*WZ_MSG_CALLBACK)(const MSG_INFO *info, int32_t errcode, int32_t repeat_left,
                                   uint32_t elapsed_ms, uint32_t msgid);
// Init and uninit steps of the thread, and the cross-thread calls.
typedef int32_t (*WZ_STEP)(void *arg);
typedef int32_t (*WZ_CALL)(void *arg);

// The head of a waited call's argument block. The handler writes the result through
// wz_finish_call as its last touch of the block: the caller's stack frame ends right after.
struct WZ_CALL_HEAD {
  SEVENT _event;
  int32_t _result;
};

// Starts the thread (stack 256 KiB) and returns once its init step ran: 0 when it runs, else the
// failure (of the thread's set-up or of `init`), which is also made the critical error.
// 3672 while a manager thread exists. Needs the base library's event module (vz_os_init).
int32_t wz_start_asyn_frame(WZ_STEP init, void *init_arg, WZ_STEP uninit, void *uninit_arg);
// Asks the thread to stop and joins it (uninit runs on it). 0 also when none runs. EDEADLK on
// the manager thread; 2060 when the thread did not finish within 10 s (reported on stderr and
// left detached).
int32_t wz_stop_asyn_frame(void);
int32_t wz_frame_status(void);
// The error on which the last thread ended (0 after a stop on request).
int32_t wz_frame_exit_code(void);
bool wz_is_manager_thread(void);

// The waited post: runs handler(block) on the manager thread and returns block->_result.
int32_t wz_post_function(WZ_CALL handler, WZ_CALL_HEAD *block);
// On the manager thread, in a waited call's handler: writes the result and wakes the caller.
void wz_finish_call(WZ_CALL_HEAD *head, int32_t result);

// A waited call of a callable: fn runs on the manager thread with the caller's stack frame (its
// captures) alive until it has answered; its result is the call's answer.
template <typename F>
struct WZ_FN_CALL : WZ_CALL_HEAD {
  F *fn;
};

template <typename F>
int32_t wz_run_fn_call(void *arg) {
  WZ_FN_CALL<F> *call = static_cast<WZ_FN_CALL<F> *>(static_cast<WZ_CALL_HEAD *>(arg));
  int32_t result = (*call->fn)();
  wz_finish_call(call, result);
  return QV_SUCCESS;
}

template <typename F>
int32_t wz_post_waited(F fn) {
  WZ_FN_CALL<F> call{};
  call.fn = &fn;
  return qv_map_ret(wz_post_function(wz_run_fn_call<F>, &call));
}
// The unwaited post of a heap record: handler(record) later, which owns and frees it; when the
// record is not run (refused, or the thread ended first) discard(record) frees it instead.
int32_t wz_post_function_unlock(WZ_CALL handler, void *record, WZ_CALL discard);
// function(argument) later on the manager thread; 2050 without a function. discard (may be
// null) gets the argument when the call is not run.
int32_t wz_post_message_from_other_thread(WZ_CALL function, void *argument,
                                          WZ_CALL discard = nullptr);

// Manager thread only. The parameter block that info points to stays the poster's. repeat: the
// number of callbacks (-1 endless; 0 or below: freed without one); interval 0 calls back once at
// the next pass, 0xFFFFFFFF never expires. 2050 without a callback; 2049 when device type and
// operation are both non-zero and share no bit.
int32_t wz_post_message(const MSG_INFO *info, WZ_MSG_CALLBACK callback, int16_t repeat,
                        uint32_t interval_ms, uint32_t *msgid);
int32_t wz_start_timer(WZ_MSG_CALLBACK callback, int16_t repeat, uint32_t interval_ms,
                       uintptr_t device_id, uintptr_t user_word, uint32_t *msgid);
// Queues a cancel of the message with this id; an id that is not live changes nothing.
int32_t wz_cancel_message_by_msgid(uint32_t msgid);
int32_t wz_cancel_timer(uint32_t msgid);
// Manager thread only: handles new messages, calls back every immediate message, reads the
// clock and calls back what expired. The loop does the same in every pass; a test that moved
// the clock runs it through a waited post to see what is due at the new time before it looks.
int32_t wz_run_due_timers(void);

// Diagnostics for tests: posters now waiting for a free call node.
int32_t wz_frame_waiting_posters(void);
