// The file reactors: three file threads that share one queue of file operations (open, read,
// write, close), and one slow-open thread for opens with an expected size, which may first
// have to check the free space and grow the file 1 MiB at a time.
//
// A withdrawn (cancelled or timed-out) file operation that a thread has already taken runs to
// its end, except a slow open, which stops growing the file at its next step; the frame then
// reports -2 or -1. A slow open that no thread has taken yet is withdrawn at once.
//
// Threads: every function here is called on the frame thread (through g_fs_frame_reactor).
#pragma once
#include "asyn_frame/device.h"
#include "asyn_frame/msg.h"
#include "common/qv_define.h"

#define FS_THREAD_COUNT 3
#define FS_COMPLETIONS_PER_ROUND 10

// Starts both reactors and their threads; the wait ends of their complete queues go to the
// frame.
int32_t init_fs_reactor(int32_t *wait_end, int32_t *slow_wait_end);
int32_t uninit_fs_reactor(void);
int32_t register_fs_event(MSG *msg);
// code 3 (cancelled) or 4 (timed out); 2148 unless the state is 1 or 2.
int32_t unregister_fs(MSG *msg, int32_t code);
// A completion of the slow-open thread first, else one of the file threads; null when none.
int32_t get_complete_fs_msg(MSG **msg);

extern const FRAME_REACTOR g_fs_frame_reactor;
