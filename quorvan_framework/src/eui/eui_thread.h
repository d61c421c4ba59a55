// The framework's threads, recursive mutexes and sync objects.
//
// A sync object is a flag that threads wait on, auto-reset or manual-reset. One wait may cover
// several objects and end when any of them, or when all of them, are signalled. A notify of an
// auto-reset object wakes one waiter and the signal is spent on it; a wait for any object that
// finds an auto-reset object already signalled also spends that signal. A manual-reset object
// stays signalled until eui_unnotify_sync_object.
//
// Threads: every function here may be called from any thread. One process-wide registry lock
// serialises registering, notifying and destroying; a waiter's own lock guards its wake-up.
#pragma once
#include <pthread.h>
#include <time.h>

#include <cstdint>

typedef void *(*eui_thread_entry)(void *arg);
typedef pthread_t eui_thread_handle;
typedef pthread_t eui_thread_id;

struct mutex_object;
struct sync_object;

#define EUI_DEFAULT_THREAD_STACK (64 * 1024)

// Starts a joinable thread. stack_size 0 means 65,536 bytes; sizes below the system's minimum
// are raised to it. thread may be null. 0, or the thread library's error code.
int32_t eui_create_thread(eui_thread_entry entry, uint32_t stack_size, void *arg,
                          eui_thread_handle *thread);
// Waits for the thread to end. 0, or the thread library's error code.
int32_t eui_finish_thread(eui_thread_handle thread);
eui_thread_id eui_get_thread_id(void);

// A recursive mutex, or null.
mutex_object *eui_create_mutex_object(void);
void eui_destroy_mutex_object(mutex_object *mutex);
void eui_thread_lock(mutex_object *mutex);
void eui_thread_unlock(mutex_object *mutex);

// Empty the registry's links between objects and waiters: once at start-up before any wait, and
// again at shutdown. Both return 0.
int32_t eui_thread_init(void);
int32_t eui_thread_uninit(void);

// A new object, not signalled, or null.
sync_object *eui_create_sync_object(int32_t auto_reset);
// REQUIRES: no thread waits on the object.
void eui_destroy_sync_object(sync_object *object);
void eui_notify_sync_object(sync_object *object);
void eui_unnotify_sync_object(sync_object *object);
int32_t eui_sync_object_signalled(const sync_object *object);
// The waiters registered on the object now (for diagnostics and tests).
int32_t eui_sync_object_waiter_count(const sync_object *object);
// Waits for any (wait_all 0) or all of count objects; time_limit_ms 0 or less waits without
// limit. 0 when the wait was satisfied (or objects is null), else the timed wait's error
// (ETIMEDOUT when the limit passed).
int32_t eui_wait_sync_objects(sync_object **objects, int32_t count, int32_t wait_all,
                              int32_t time_limit_ms);

// The deadline of a timed wait: now plus the limit, with the nanoseconds carried into seconds.
struct timespec eui_wait_deadline(struct timespec now, int32_t time_limit_ms);
// Test seam: the clock (CLOCK_MONOTONIC) that deadlines are computed from; null restores it.
void eui_set_wait_clock(void (*now)(struct timespec *ts));
