// The playback engine's bounded rings of item pointers. One thread pushes and one thread pops each
// ring; neither takes a lock. A queue handle holds one ring; every call accepts a null handle.
#pragma once
#include <cstdint>

struct ozm_queue;

// A ring for capacity items (0 means 50); null when memory runs out.
ozm_queue *queue_create_new(int32_t capacity);
// Frees the ring (not the items still in it).
void queue_destory_new(ozm_queue *queue);
// 0 after a push; -1 for a null or full queue (the item is not taken).
int32_t queue_push_new(ozm_queue *queue, void *item);
// The oldest item, or null when the queue is null or empty.
void *queue_pop_new(ozm_queue *queue);
// Items queued; 0 for a null queue.
int32_t queue_get_len_new(ozm_queue *queue);
// 1 when full; 0 for a null queue.
int32_t queue_is_full_new(ozm_queue *queue);
// 1 when empty or null.
int32_t queue_is_empty_new(ozm_queue *queue);
