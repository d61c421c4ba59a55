// The engine-wide data buffer pool: buffers of whole data units in size classes of `min block`
// to `max block` units, recycled through per-class free lists, within an allocation limit
// ("data_buffer.max_alloc_buffer_size") and a caching limit ("data_buffer.max_cache_buffer_size").
//
// Threads: the engine (frame) thread only; there is no lock. Buffers in use are not tracked: a
// buffer handed out must come back through dm_free_buffer_to_data_buffer with its length.
#pragma once
#include "common/qv_define.h"

// Reads the four "data_buffer." settings (recording their defaults when absent).
int32_t get_data_buffer_cfg_parameter(void);
// Makes the pool from the settings read last (the defaults when none were read).
int32_t dm_data_buffer_init(void);
// Frees every cached buffer and the class table.
int32_t dm_data_buffer_unint(void);
int32_t initialize_data_buffer_pool(uint32_t unit, uint32_t min_block, uint32_t max_block,
                                    uint64_t max_alloc_size, uint64_t max_cache_size);
int32_t unintialize_data_buffer_pool(void);

// Units needed for length bytes, rounded up.
uint32_t get_data_block_num(uint32_t length);
// A buffer of ceil(*length / unit) units; *length becomes its size. 6145 for a class outside the
// bounds, 6146 when the pool is at its limit and the class's free list is empty, 1025 when the
// memory pool has none.
int32_t dm_get_buffer_from_data_buffer(uint32_t *length, char **buffer);
// Takes the buffer back (cached while the pool holds less than its caching limit, else freed);
// *buffer becomes null. 6145 for a length outside the classes (the buffer is left alone).
int32_t dm_free_buffer_to_data_buffer(uint32_t length, char **buffer);

// A user that found the pool full can wait for a buffer to come back: fn(key) runs once, inside
// the next dm_free_buffer_to_data_buffer, and the wait ends with it. fn must not take or give
// buffers there (it only schedules its retry). One wait per key; a second call keeps the first.
typedef void (*DM_BUFFER_WAITER)(void *key);
void dm_data_buffer_wait_for_free(DM_BUFFER_WAITER fn, void *key);
void dm_data_buffer_stop_waiting(void *key);

// Bytes the pool has allocated, counting buffers in use and cached ones.
uint64_t dm_data_buffer_alloc_size(void);
// Bytes of buffers handed out and not given back yet.
uint64_t dm_data_buffer_in_use_size(void);
// True while at most half of the pool's allocation limit is in use: a waiting user asking now
// is likely to be served.
bool dm_data_buffer_half_free(void);
// For a waiter woken by a returned buffer: true when it should ask again now. A unit coming back
// to a nearly full pool would wake every waiting pipe into another refusal, and each refusal
// makes the data manager write out the few units it holds; so until a write has given back half
// of the pool the wait is registered again (fn, key) and the answer is false.
bool dm_data_buffer_ask_again(DM_BUFFER_WAITER fn, void *key);
