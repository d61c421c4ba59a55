// SEVENT over a mutex and a condition variable. The pending count changes only under the mutex,
// so a signal that arrives while the waiter is waking is never merged into the one it consumes.
#include "asyn_frame/simple_event.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>

#include "common/mempool_old.h"

struct SEVENT_CORE {
  std::mutex _lock;
  std::condition_variable _cond;
  std::atomic<int32_t> _pending{0};
};

// The creation mutex of the event module, and the counter it guards.
static std::mutex *g_event_create_lock = nullptr;
static uint32_t g_event_counter = 0;

int32_t init_event_module(void) {
  if (g_event_create_lock != nullptr) return QV_SUCCESS;
  void *mem = nullptr;
  QV_CHECK_VALUE(qv_malloc(sizeof(std::mutex), &mem));
  g_event_create_lock = new (mem) std::mutex();
  return QV_SUCCESS;
}

int32_t uninit_event_module(void) {
  if (g_event_create_lock == nullptr) return QV_SUCCESS;
  g_event_create_lock->~mutex();
  qv_free(g_event_create_lock);
  g_event_create_lock = nullptr;
  return QV_SUCCESS;
}

int32_t init_simple_event(SEVENT *event) {
  if (event == nullptr) return QV_ERR_INVALID_ARGUMENT;
  event->_core = nullptr;
  if (g_event_create_lock == nullptr) return -1;
  void *mem = nullptr;
  {
    std::lock_guard<std::mutex> guard(*g_event_create_lock);
    event->_number = ++g_event_counter;
  }
  QV_CHECK_VALUE(qv_malloc(sizeof(SEVENT_CORE), &mem));
  event->_core = new (mem) SEVENT_CORE();
  return QV_SUCCESS;
}

int32_t uninit_simple_event(SEVENT *event) {
  if (event == nullptr || event->_core == nullptr) return QV_SUCCESS;
  event->_core->~SEVENT_CORE();
  qv_free(event->_core);
  event->_core = nullptr;
  return QV_SUCCESS;
}

int32_t signal_sevent_handle(SEVENT *event) {
  SEVENT_CORE *core = event->_core;
  std::lock_guard<std::mutex> guard(core->_lock);
  if (core->_pending.load(std::memory_order_relaxed) > 0) return QV_SUCCESS;
  core->_pending.store(1, std::memory_order_release);
  core->_cond.notify_one();
  return QV_SUCCESS;
}

int32_t wait_sevent_handle(SEVENT *event) {
  SEVENT_CORE *core = event->_core;
  std::unique_lock<std::mutex> guard(core->_lock);
  core->_cond.wait(guard, [core] { return core->_pending.load(std::memory_order_relaxed) > 0; });
  core->_pending.fetch_sub(1, std::memory_order_acq_rel);
  return QV_SUCCESS;
}

int32_t sevent_pending_count(const SEVENT *event) {
  return event->_core->_pending.load(std::memory_order_acquire);
}
