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

// size 0 succeeds with *mem null. 1025 when the system has no memory.
int32_t qv_malloc(size_t size, void **mem);
// Accepts null.
int32_t qv_free(void *mem);

struct SLAB;  // defined in mempool_old.cpp

// `reserved` is ignored. Items are at least pointer-sized and 16-byte aligned.
int32_t mpool_create_slab(size_t item_size, uint32_t item_count, void *reserved, SLAB **slab);
int32_t mpool_get_slip(SLAB *slab, void **item);
int32_t mpool_free_slip(SLAB *slab, void *item);
int32_t mpool_destory_slab(SLAB *slab);
