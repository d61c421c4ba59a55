// The record through which a waiting engine API call reaches the engine thread, and the
// post-and-wait machinery around it.
//
// A call record lives on the caller's stack. The caller holds the engine's post lock from before
// it posts until it has read the result, so at most one waiting call is in flight; it returns
// only once the handler has answered (or the post was refused), so a handler never writes into a
// record that is gone and no call consumes another call's signal.
//
// Threads: engine_call_answer on the engine thread (or wherever the handler answers from); the
// rest on any thread but the engine thread.
#pragma once
#include <atomic>
#include <cstdint>

#include "asyn_frame/simple_event.h"

#define ENGINE_CALL_WORDS 12

typedef int32_t (*ENGINE_HANDLER)(void *call);

struct ENGINE_CALL {
  SEVENT _event;
  int32_t _result;
  uintptr_t _words[ENGINE_CALL_WORDS];  // arguments: ids, lengths, pointers, 64-bit values
  std::atomic<uint32_t> _answered;
};

// An argument block of an unblocking setter: static, written and read whole under its lock.
struct ENGINE_BLOCK {
  int32_t _result;
  uintptr_t _words[4];
};

// Writes the result and signals the caller, once.
void engine_call_answer(ENGINE_CALL *call, int32_t result);

// The post machinery: made by the task manager's init, destroyed by the engine's stop on the
// caller's thread after the engine thread ended (a caller may hold the post lock until then).
int32_t engine_post_init(void);
int32_t engine_post_uninit(void);
// Posts handler(call) to the engine thread and waits for its answer; the handler's result, or
// the posting failure (0x0FFFFFFF as -1).
int32_t tm_post_function(ENGINE_HANDLER handler, ENGINE_CALL *call);
// Copies words (count of them) into the static block under its lock and posts handler(block)
// without waiting; 0 once posted.
int32_t tm_post_function_unblock(ENGINE_HANDLER handler, ENGINE_BLOCK *block,
                                 const uintptr_t *words, uint32_t count);
// Reads the block's words whole (the handler's side).
void engine_block_read(ENGINE_BLOCK *block, uintptr_t *words, uint32_t count);
