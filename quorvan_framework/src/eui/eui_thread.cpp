/*
 * Wraps POSIX threads and recursive mutexes, and builds sync objects that let one thread wait on
 * several flags at once. A wait puts a waiter record on its own stack, links it to each
 * unsignalled object and sleeps on the record's condition variable. A notify follows those links
 * to find whom to wake, and the waiter unlinks itself before it returns. The registry lock guards
 * flags and links; where both locks are held, it is taken before a waiter's lock.
 */
#include "eui/eui_thread.h"

#include <errno.h>
#include <limits.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <vector>

struct mutex_object {
  pthread_mutex_t mutex;
};

struct sync_waiter;

// The flag and the waiter list are read and written under g_registry.
struct sync_object {
  int32_t auto_reset;
  int32_t signalled;
  std::vector<sync_waiter *> waiters;  // waiters registered on this object
};

// Lives on the stack of the waiting thread, so no object may still point to it once the wait
// returns.
struct sync_waiter {
  pthread_mutex_t lock;
  pthread_cond_t cond;
  int32_t wait_all;
  // Guarded by lock, and the condition the sleeping thread tests; it is set once and not cleared.
  bool woken;
  // Shrinks as objects are notified, while registered keeps the full list for the clean-up at the
  // end of the wait.
  std::vector<sync_object *> pending;     // objects this waiter still waits for
  std::vector<sync_object *> registered;  // objects it is registered with
};

namespace {

std::mutex g_registry;
std::atomic<void (*)(struct timespec *)> g_wait_clock{nullptr};

// The replaceable clock affects only how a deadline is computed; the condition variable still
// measures against CLOCK_MONOTONIC.
void monotonic_now(struct timespec *ts) {
  void (*clock)(struct timespec *) = g_wait_clock.load(std::memory_order_acquire);
  if (clock != nullptr) {
    clock(ts);
  } else {
    clock_gettime(CLOCK_MONOTONIC, ts);
  }
}

template <typename T>
void erase_value(std::vector<T> &v, T value) {
  v.erase(std::remove(v.begin(), v.end(), value), v.end());
}

}  // namespace

// After the attributes are set up, the first error skips the remaining steps but still reaches
// their destruction. The new thread may run before *thread is written, so entry must not rely on
// that handle.
int32_t eui_create_thread(eui_thread_entry entry, uint32_t stack_size, void *arg,
                          eui_thread_handle *thread) {
  if (entry == nullptr) return EINVAL;
  size_t size = stack_size == 0 ? EUI_DEFAULT_THREAD_STACK : stack_size;
  // pthread_attr_setstacksize rejects sizes below this minimum.
  if (size < static_cast<size_t>(PTHREAD_STACK_MIN)) size = PTHREAD_STACK_MIN;
  pthread_attr_t attr;
  int32_t ret = pthread_attr_init(&attr);
  if (ret != 0) return ret;
  ret = pthread_attr_setstacksize(&attr, size);
  if (ret == 0) ret = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
  pthread_t id;
  if (ret == 0) ret = pthread_create(&id, &attr, entry, arg);
  pthread_attr_destroy(&attr);
  if (ret == 0 && thread != nullptr) *thread = id;
  return ret;
}

int32_t eui_finish_thread(eui_thread_handle thread) {
  return pthread_join(thread, nullptr);
}

eui_thread_id eui_get_thread_id(void) {
  return pthread_self();
}

mutex_object *eui_create_mutex_object(void) {
  auto *m = new (std::nothrow) mutex_object;
  if (m == nullptr) return nullptr;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // Recursive, so a thread that holds the mutex may lock it again; it must unlock as many times.
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  int ret = pthread_mutex_init(&m->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  if (ret != 0) {
    delete m;
    return nullptr;
  }
  return m;
}

void eui_destroy_mutex_object(mutex_object *mutex) {
  if (mutex == nullptr) return;
  pthread_mutex_destroy(&mutex->mutex);
  delete mutex;
}

void eui_thread_lock(mutex_object *mutex) {
  if (mutex != nullptr) pthread_mutex_lock(&mutex->mutex);
}

void eui_thread_unlock(mutex_object *mutex) {
  if (mutex != nullptr) pthread_mutex_unlock(&mutex->mutex);
}

namespace {

// Links exist only while a wait is in progress; emptying them is only safe when none is.
std::vector<sync_object *> g_objects;

// Only the objects' side of the links is emptied; the objects themselves stay listed in g_objects.
void clear_links() {
  std::lock_guard<std::mutex> guard(g_registry);
  for (sync_object *o : g_objects) o->waiters.clear();
}

}  // namespace

int32_t eui_thread_init(void) {
  clear_links();
  return 0;
}

int32_t eui_thread_uninit(void) {
  clear_links();
  return 0;
}

sync_object *eui_create_sync_object(int32_t auto_reset) {
  auto *o = new (std::nothrow) sync_object;
  if (o == nullptr) return nullptr;
  o->auto_reset = auto_reset != 0 ? 1 : 0;
  o->signalled = 0;
  std::lock_guard<std::mutex> guard(g_registry);
  g_objects.push_back(o);
  return o;
}

void eui_destroy_sync_object(sync_object *object) {
  if (object == nullptr) return;
  {
    std::lock_guard<std::mutex> guard(g_registry);
    for (sync_waiter *w : object->waiters) {
      erase_value(w->pending, object);
      erase_value(w->registered, object);
    }
    // Must leave the list before the delete, or a later clear_links would touch freed memory.
    erase_value(g_objects, object);
  }
  delete object;
}

// With no waiter the flag simply stays up for the next wait. With two wait-any waiters on an
// auto-reset object, the first is woken and the flag drops to 0, so the second sleeps on; a
// manual-reset object wakes both.
void eui_notify_sync_object(sync_object *object) {
  if (object == nullptr) return;
  std::lock_guard<std::mutex> guard(g_registry);
  object->signalled = 1;
  std::vector<sync_waiter *> waiters = object->waiters;
  for (sync_waiter *w : waiters) {
    erase_value(w->pending, object);
    // A wait for all sleeps on until its last pending object is notified.
    if (w->wait_all != 0 && !w->pending.empty()) continue;
    if (object->signalled == 0) continue;  // an auto-reset signal already spent on a waiter
    // Holding the waiter's lock keeps the wake-up from falling between its test of woken and its
    // sleep, where it would be lost.
    pthread_mutex_lock(&w->lock);
    // A waiter that was already woken (by another object, or by this one before) must not
    // spend this signal too.
    bool wake = !w->woken;
    if (wake) {
      w->woken = true;
      pthread_cond_signal(&w->cond);
    }
    pthread_mutex_unlock(&w->lock);
    if (wake && object->auto_reset != 0) object->signalled = 0;
  }
}

// Affects later waits only: a waiter already marked woken still returns success.
void eui_unnotify_sync_object(sync_object *object) {
  if (object == nullptr) return;
  std::lock_guard<std::mutex> guard(g_registry);
  object->signalled = 0;
}

int32_t eui_sync_object_signalled(const sync_object *object) {
  if (object == nullptr) return 0;
  std::lock_guard<std::mutex> guard(g_registry);
  return object->signalled;
}

int32_t eui_sync_object_waiter_count(const sync_object *object) {
  if (object == nullptr) return 0;
  std::lock_guard<std::mutex> guard(g_registry);
  return static_cast<int32_t>(object->waiters.size());
}

// At 10 s and 700,000,000 ns, a limit of 1500 ms first gives 11 s and 1,200,000,000 ns, then 12 s
// and 200,000,000 ns. The carry is needed because pthread_cond_timedwait rejects nanoseconds of a
// full second or more.
struct timespec eui_wait_deadline(struct timespec now, int32_t time_limit_ms) {
  struct timespec deadline = now;
  deadline.tv_sec += time_limit_ms / 1000;
  deadline.tv_nsec += static_cast<long>(time_limit_ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += deadline.tv_nsec / 1000000000L;
    deadline.tv_nsec %= 1000000000L;
  }
  return deadline;
}

void eui_set_wait_clock(void (*now)(struct timespec *ts)) {
  g_wait_clock.store(now, std::memory_order_release);
}

// Null entries are skipped, so a list holding nothing else returns 0 at once.
int32_t eui_wait_sync_objects(sync_object **objects, int32_t count, int32_t wait_all,
                              int32_t time_limit_ms) {
  if (objects == nullptr || count <= 0) return 0;
  sync_waiter waiter;
  {
    std::lock_guard<std::mutex> guard(g_registry);
    if (wait_all == 0) {
      // The lowest index wins, and only that object's signal is spent; others that are signalled
      // keep theirs.
      for (int32_t i = 0; i < count; ++i) {
        sync_object *o = objects[i];
        if (o != nullptr && o->signalled != 0) {
          if (o->auto_reset != 0) o->signalled = 0;
          return 0;
        }
      }
    }
    waiter.wait_all = wait_all;
    waiter.woken = false;
    for (int32_t i = 0; i < count; ++i) {
      sync_object *o = objects[i];
      if (o == nullptr || o->signalled != 0) continue;
      if (std::find(waiter.registered.begin(), waiter.registered.end(), o) !=
          waiter.registered.end())
        continue;  // listed twice
      o->waiters.push_back(&waiter);
      waiter.pending.push_back(o);
      waiter.registered.push_back(o);
    }
    // Pending and registered grow together, so nothing is linked here and the waiter can be
    // dropped before its lock and condition exist.
    if (waiter.pending.empty()) return 0;
    // Done while the registry lock is still held: the waiter is already linked, and a notifier
    // must not reach its lock before it is initialised.
    pthread_mutex_init(&waiter.lock, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Matches the clock the deadline comes from, so a change of the wall clock neither shortens
    // nor stretches the wait.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&waiter.cond, &attr);
    pthread_condattr_destroy(&attr);
  }

  int32_t ret = 0;
  struct timespec deadline;
  if (time_limit_ms > 0) {
    struct timespec now;
    monotonic_now(&now);
    deadline = eui_wait_deadline(now, time_limit_ms);
  }
  pthread_mutex_lock(&waiter.lock);
  // Condition variables can wake without a signal, so only woken or an error ends the loop.
  while (!waiter.woken) {
    ret = time_limit_ms > 0 ? pthread_cond_timedwait(&waiter.cond, &waiter.lock, &deadline)
                            : pthread_cond_wait(&waiter.cond, &waiter.lock);
    if (ret != 0 && ret != EINTR) break;
  }
  bool woken = waiter.woken;
  pthread_mutex_unlock(&waiter.lock);

  {
    // A notifier touches waiters only under this lock, so once the links are gone none can reach
    // the lock and condition destroyed below.
    std::lock_guard<std::mutex> guard(g_registry);
    for (sync_object *o : waiter.registered) erase_value(o->waiters, &waiter);
  }
  pthread_cond_destroy(&waiter.cond);
  pthread_mutex_destroy(&waiter.lock);
  // A wake-up that arrives together with the timeout counts as success.
  return woken ? 0 : ret;
}
