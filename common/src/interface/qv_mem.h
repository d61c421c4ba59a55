// Operating-system memory: anonymous mappings for the pool, the heap for everything else.
// Any thread may call these.
#pragma once
#include "common/qv_define.h"

// Maps size bytes of anonymous private read-write memory. errno on failure, 1025 on a null map.
int32_t qv_get_mem_from_os(size_t size, void **mem);
// Unmaps a mapping made by qv_get_mem_from_os. errno on failure.
int32_t qv_free_mem_to_os(void *mem, size_t size);
// A block from the heap; 1025 when none.
int32_t qv_get_extent_mem_from_os(size_t size, void **mem);
// Frees a heap block; the second argument is ignored.
int32_t qv_free_extent_mem_to_os(void *mem, size_t size);
// Asks the system to back the whole 2 MiB pages inside a large block (a picture, say) with huge
// pages before the block is first written: filling tens of MiB of fresh memory then takes a few
// faults instead of thousands. Only a hint; blocks under 4 MiB are left alone.
void qv_advise_large_block(void *mem, size_t size);
