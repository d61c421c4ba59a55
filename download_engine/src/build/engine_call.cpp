// Post-and-wait: the engine's post lock, its call event and the static blocks' lock.
#include "build/engine_call.h"

#include <cstring>
#include <ctime>
#include <mutex>

#include "asyn_frame/asyn_frame.h"
#include "common/qv_define.h"

namespace {

// The post lock lives as long as the process, so that a call racing the engine's stop never
// meets a destroyed lock; the call event exists while the engine thread runs.
std::mutex g_post_lock;
SEVENT g_call_event{};
bool g_event_made = false;
// Guards the static argument blocks of the unblocking setters.
std::mutex g_block_lock;

int32_t as_api_error(int32_t ret) {
  return qv_map_ret(ret);
}

}  // namespace

void engine_call_answer(ENGINE_CALL *call, int32_t result) {
  call->_result = result;
  SEVENT event = call->_event;
  call->_answered.store(1, std::memory_order_release);
  signal_sevent_handle(&event);
}

int32_t engine_post_init(void) {
  std::lock_guard<std::mutex> guard(g_post_lock);
  if (g_event_made) return QV_SUCCESS;
  int32_t ret = init_simple_event(&g_call_event);
  if (ret != QV_SUCCESS) return ret;
  g_event_made = true;
  return QV_SUCCESS;
}

int32_t engine_post_uninit(void) {
  std::lock_guard<std::mutex> guard(g_post_lock);
  if (!g_event_made) return QV_SUCCESS;
  uninit_simple_event(&g_call_event);
  g_call_event = SEVENT{};
  g_event_made = false;
  return QV_SUCCESS;
}

int32_t tm_post_function(ENGINE_HANDLER handler, ENGINE_CALL *call) {
  std::lock_guard<std::mutex> guard(g_post_lock);
  if (!g_event_made) return -1;
  call->_event = g_call_event;
  call->_answered.store(0, std::memory_order_relaxed);
  // A signal left over from a call whose handler answered twice is not this call's.
  while (sevent_pending_count(&call->_event) > 0) wait_sevent_handle(&call->_event);
  int32_t ret = post_message_from_other_thread(handler, call);
  if (ret != QV_SUCCESS) {
    call->_event = SEVENT{};
    return as_api_error(ret);
  }
  // Every accepted post runs, also after the engine's uninit step: wait for its answer.
  while (call->_answered.load(std::memory_order_acquire) == 0) {
    ret = wait_sevent_handle(&call->_event);
    if (ret != QV_SUCCESS && call->_answered.load(std::memory_order_acquire) == 0) {
      // The event cannot be waited on: poll the answer word instead of abandoning the record.
      struct timespec pause = {0, 1000000};
      nanosleep(&pause, nullptr);
    }
  }
  call->_event = SEVENT{};
  return call->_result;
}

int32_t tm_post_function_unblock(ENGINE_HANDLER handler, ENGINE_BLOCK *block,
                                 const uintptr_t *words, uint32_t count) {
  {
    std::lock_guard<std::mutex> guard(g_block_lock);
    memcpy(block->_words, words, sizeof(uintptr_t) * count);
  }
  int32_t ret = post_message_from_other_thread(handler, block);
  if (ret != QV_SUCCESS) return as_api_error(ret);
  std::lock_guard<std::mutex> guard(g_block_lock);
  block->_result = 0;
  return QV_SUCCESS;
}

void engine_block_read(ENGINE_BLOCK *block, uintptr_t *words, uint32_t count) {
  std::lock_guard<std::mutex> guard(g_block_lock);
  memcpy(words, block->_words, sizeof(uintptr_t) * count);
}
