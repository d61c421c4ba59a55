// Notice handles, wake handles and the waitable container.
//
// A notice handle is a non-blocking pipe: writing one byte "0" to its notice end wakes whoever
// waits on its wait end, and each reset reads one byte back. Any thread may notice; the wait end
// belongs to the waiting thread. A notice that finds the pipe full returns EAGAIN: the waiter
// has unread bytes and will wake anyway, so callers that only want to wake it treat that as done.
//
// The waitable container is a SELECTOR of 64 read channels, one per wait end, whose user word is
// the wait end itself.
#pragma once
#include <atomic>

#include "asyn_frame/epoll_wrap.h"
#include "common/qv_define.h"

#define WAITABLE_CONTAINER_CHANNELS 64

struct epoll_event;

// 1624 for a null pointer; errno when the pipe cannot be made.
int32_t create_notice_handle(int32_t *notice_end, int32_t *wait_end);
// Writes one byte; errno when it does not go through (EAGAIN when the pipe is full).
int32_t notice_impl(int32_t notice_end);
// Wakes the waiter: notice_impl with a full pipe counted as success.
int32_t notice_wake(int32_t notice_end);
// Reads one byte if there is one; always 0.
int32_t reset_notice(int32_t wait_end);
// Reads every byte there is; always 0.
int32_t drain_notice(int32_t wait_end);
// Closes both ends (one when they are the same).
int32_t destory_notice_handle(int32_t notice_end, int32_t wait_end);

// Wake handles: what the frame and its reactors wake each other with. One eventfd is both the
// notice end and the wait end. A signal adds to its count and never fails for being full; a
// reset takes the whole count at once, so a waiter resets once after waking and then serves its
// queues until they are empty (the notice queues read no count back per element). Any thread may
// signal; the waiting thread resets.
//
// errno when the eventfd cannot be made.
int32_t create_wake_handle(int32_t *handle);
// Wakes whoever waits on the handle; errno only for a broken handle.
int32_t wake_handle_signal(int32_t handle);
// Takes every signal given so far; always 0.
int32_t wake_handle_reset(int32_t handle);

// Wake words: a futex on which one thread of this process sleeps while other threads of this
// process feed it through several queues. Each signal counts; the sleeper notes the count before
// it looks at its queues and sleeps only while the count is still that, so a signal given after
// the note always ends the sleep. A signal makes a system call only for a sleeper that has not
// been woken yet.
struct WAKE_WORD {
  std::atomic<uint32_t> _signals{0};
  std::atomic<uint32_t> _sleeping{0};  // 1 on the futex, 2 in wake_word_poll
  std::atomic<int32_t> _handle{-1};    // the wake handle wake_word_poll waits on
};
// Any thread, after pushing onto one of the sleeper's queues.
void wake_word_signal(WAKE_WORD *word);
// The sleeper, before it looks at its queues.
uint32_t wake_word_note(const WAKE_WORD *word);
// The sleeper, after it found its queues empty: sleeps up to timeout_ms unless a signal came
// after `noted`.
void wake_word_sleep(WAKE_WORD *word, uint32_t noted, int32_t timeout_ms);
// The sleeper, after it found its queues empty, when it also waits for other descriptors: waits
// on the epoll set `epoll_fd`, which holds the word's wake handle (_handle, set once before the
// first call), up to timeout_ms, or only looks when a signal came after `noted`. A signal given
// meanwhile writes the handle instead of waking the futex (the caller resets the handle when it
// is among the `events` reported, or keeps it edge-triggered in the set and never reads it). The
// number of events (0 on time-out or failure).
int32_t wake_word_poll(WAKE_WORD *word, uint32_t noted, int32_t epoll_fd, int32_t timeout_ms,
                       struct epoll_event *events, int32_t most);
// The frame thread's word: the frame's queues and every reactor's complete queue signal it.
WAKE_WORD *frame_wake_word(void);

// A wake word can also mark a thread that sleeps on a wake handle (in a selector, among other
// descriptors): signals count on the word, and the handle is written only while the thread has
// marked itself about to sleep, once per sleep. A thread that is awake finds what was pushed
// when it next serves its queue, so a push costs it no wake-up and its poster no system call.
//
// Any thread, after pushing onto the sleeper's queue.
void wake_word_signal_handle(WAKE_WORD *word, int32_t handle);
// The sleeper, after it found its queue empty: marks itself about to sleep. False (and no mark)
// when a signal came after `noted`: it must look at its queue again instead of sleeping.
bool wake_word_prepare_sleep(WAKE_WORD *word, uint32_t noted);
// The sleeper, once its wait has returned.
void wake_word_awake(WAKE_WORD *word);

// Worker wakes: a futex on which several threads sleep that serve one queue. A push wakes one
// sleeping thread, and none while a thread is awake and about to pop (it will find the push);
// a thread that takes an element and sees more behind it wakes one more sleeper, so that
// elements pushed together still run side by side. A thread is "searching" from the moment it
// is ready to pop until it has taken an element (and runs it) or goes to sleep.
struct WORKER_WAKE {
  std::atomic<uint32_t> _signals{0};
  std::atomic<uint32_t> _searching{0};
  std::atomic<uint32_t> _idle{0};  // asleep or about to sleep
};
// Any thread, after a push.
void worker_wake_signal(WORKER_WAKE *wake);
// Wakes every sleeper (a stop request). Any thread.
void worker_wake_all(WORKER_WAKE *wake);
// A worker when it starts, and after each element it ran: it is searching again.
void worker_wake_search(WORKER_WAKE *wake);
// A searching worker, before it pops.
uint32_t worker_wake_note(const WORKER_WAKE *wake);
// A searching worker that took an element: no longer searching; `more` tells that elements are
// left behind it.
void worker_wake_took(WORKER_WAKE *wake, bool more);
// A searching worker that found the queue empty: sleeps (without time limit) unless a signal
// came after `noted`; it comes back searching.
void worker_wake_sleep(WORKER_WAKE *wake, uint32_t noted);
// A searching worker that ends.
void worker_wake_leave(WORKER_WAKE *wake);

int32_t create_waitable_container(SELECTOR **container);
int32_t add_notice_handle(SELECTOR *container, int32_t wait_end);
// Waits (negative timeout: for ever) and copies the wait ends of up to `most` ready channels
// into `handles`; `*count` (may be null) receives how many, 0 on time-out. 0 or an error code.
int32_t wait_for_notice(SELECTOR *container, int32_t most, int32_t *handles, int32_t timeout_ms,
                        int32_t *count = nullptr);
int32_t destory_waitable_container(SELECTOR *container);
