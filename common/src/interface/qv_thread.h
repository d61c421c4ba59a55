// Threads, plain mutexes and conditions, and the status word through which a starter and the
// thread it started agree that the thread has finished.
//
// Any thread may call these. Locks are POSIX mutexes (not recursive) and conditions.
#pragma once
#include <pthread.h>

#include <atomic>

#include "common/qv_define.h"

typedef pthread_t QV_TASK_ID;
typedef pthread_mutex_t QV_TASK_LOCK;
typedef pthread_cond_t QV_TASK_COND;
typedef void *(*QV_TASK_ENTRY)(void *arg);

// Status word shared by a starter and its thread: 0 not started, 1 starting, 2 running,
// 3 failed, 4 finished.
typedef std::atomic<int32_t> QV_THREAD_STATUS;
#define QV_THREAD_NOT_STARTED 0
#define QV_THREAD_STARTING 1
#define QV_THREAD_RUNNING 2
#define QV_THREAD_FAILED 3
#define QV_THREAD_FINISHED 4

#define QV_DEFAULT_STACK_SIZE (64 * 1024)

// Starts a joinable thread; stack_size 0 means 64 KiB, and sizes below PTHREAD_STACK_MIN are
// raised to it. `task` may be null. The system's error code on failure.
int32_t qv_create_task(QV_TASK_ENTRY entry, uint32_t stack_size, void *arg, QV_TASK_ID *task);
// Joins the thread.
int32_t qv_finish_task(QV_TASK_ID task);
// Detaches the calling thread.
int32_t qv_pthread_detach(void);
// Ignores SIGPIPE in the whole process.
int32_t qv_ignore_signal(void);
QV_TASK_ID qv_get_self_taskid(void);

int32_t qv_init_task_lock(QV_TASK_LOCK *lock);
int32_t qv_uninit_task_lock(QV_TASK_LOCK *lock);
int32_t qv_task_lock(QV_TASK_LOCK *lock);
int32_t qv_task_unlock(QV_TASK_LOCK *lock);
int32_t qv_init_task_cond(QV_TASK_COND *cond);
int32_t qv_uninit_task_cond(QV_TASK_COND *cond);
// REQUIRES: the caller holds lock.
int32_t qv_task_cond_wait(QV_TASK_COND *cond, QV_TASK_LOCK *lock);
int32_t qv_task_cond_signal(QV_TASK_COND *cond);

int32_t qv_sleep(uint32_t ms);

// Called by a thread as its last act: the status becomes 4.
int32_t finished_thread(QV_THREAD_STATUS *status);
// Polls every 20 ms, at most 500 times (10 s), until the status is 4. At each poll that finds
// the status 2 and a notice handle (the write end of a notice pipe; 0 for none), one byte "0" is
// written to it to wake the thread. 0 when the thread finished, -1 when it did not in time.
int32_t wait_thread(QV_THREAD_STATUS *status, int32_t notice_handle);
// Test seam for wait_thread's 20 ms pause; null restores qv_sleep.
void qv_set_thread_poll_sleep(void (*sleep_ms)(uint32_t ms));
