// Notice handles and the waitable container.
//
// A notice handle is a non-blocking pipe: writing one byte "0" to its notice end wakes whoever
// waits on its wait end, and each reset reads one byte back. Any thread may notice; the wait end
// belongs to the waiting thread. A notice that finds the pipe full returns EAGAIN: the waiter
// has unread bytes and will wake anyway, so callers that only want to wake it treat that as done.
//
// The waitable container is a SELECTOR of 64 read channels, one per wait end, whose user word is
// the wait end itself.
#pragma once
#include "asyn_frame/epoll_wrap.h"
#include "common/qv_define.h"

#define WAITABLE_CONTAINER_CHANNELS 64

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

int32_t create_waitable_container(SELECTOR **container);
int32_t add_notice_handle(SELECTOR *container, int32_t wait_end);
// Waits (negative timeout: for ever) and copies the wait ends of up to `most` ready channels
// into `handles`; `*count` (may be null) receives how many, 0 on time-out. 0 or an error code.
int32_t wait_for_notice(SELECTOR *container, int32_t most, int32_t *handles, int32_t timeout_ms,
                        int32_t *count = nullptr);
int32_t destory_waitable_container(SELECTOR *container);
