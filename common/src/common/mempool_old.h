// The process-wide memory pool (size classes with free lists, a bump area, heap fallback) and
// slabs of fixed-size items.
//
// Thread safety: qv_malloc, qv_free and every slab call may be made from any thread; they share
// the one memory lock, which is never held while calling out of this module. The custom-pool
// functions are unlocked: their callers hold the lock.
//
// On 64-bit every back-pointer and free link is pointer-sized and every block is 16-byte aligned.
// Built with QV_SYSTEM_ALLOC, qv_malloc/qv_free and slab items go to the system allocator so
// that AddressSanitizer sees every block.
#pragma once
#include "common/qv_define.h"

#define QV_MPOOL_PAGE_SIZE 4096
#define QV_DEFAULT_MPOOL_PAGES 1280
#define QV_DEFAULT_MPOOL_CLASSES 522

struct MEM_POOL;  // defined in mempool_old.cpp

// Block size of size class `index` (4 << i below 10, (i - 9) * 4096 from 10 on).
size_t get_size(uint32_t index);

int32_t create_custom_mpool(uint32_t page_count, uint32_t class_count, const uint16_t *block_counts,
                            MEM_POOL **pool);
void destroy_custom_mpool(MEM_POOL *pool);
int32_t qv_custom_mpool_malloc(MEM_POOL *pool, size_t size, void **mem);
int32_t qv_custom_mpool_free(MEM_POOL *pool, void *mem);

int32_t mpool_init(uint32_t page_count, uint32_t class_count, const uint16_t *block_counts);
int32_t mpool_uninit(uint32_t page_count);
int32_t default_mpool_init(void);
int32_t default_mpool_uninit(void);

// size 0 succeeds with *mem null. 1025 when the system has no memory. Without a process pool
// (before mpool_init) every block comes from the heap.
int32_t qv_malloc(size_t size, void **mem);
// Accepts null. Any block from qv_malloc, a slab or the heap, in either allocation mode.
int32_t qv_free(void *mem);

// Test seam: turns the system-allocator routing of qv_malloc and slab items on (1) or off (0) at
// run time and returns the previous setting; the default is the QV_SYSTEM_ALLOC build option.
// Blocks and items are freed correctly whichever mode was in force when they were made, except
// slab items after their slab is gone.
int32_t mpool_use_system_alloc(int32_t on);

struct SLAB;  // defined in mempool_old.cpp

// `reserved` is ignored. Items are at least pointer-sized and 16-byte aligned.
int32_t mpool_create_slab(size_t item_size, uint32_t item_count, void *reserved, SLAB **slab);
// An empty slab serves items below 128 bytes from the pool, larger ones from the heap.
// 1624 for a null slab.
int32_t mpool_get_slip(SLAB *slab, void **item);
// Items of the slab go back to its list, any other item to qv_free (also when slab is null).
int32_t mpool_free_slip(SLAB *slab, void *item);
// Frees the slab's block. REQUIRES: every item has been returned (items of an empty slab that
// came from the pool or heap are not tracked).
int32_t mpool_destory_slab(SLAB *slab);
