// The process memory pool and slabs.
//
// Pool layout (one anonymous mapping of page_count pages):
//   header pages   the MEM_POOL record followed by one free-list head per class
//   class areas    from the first page after the header, in class order:
//                  classes below 4096 bytes: units of a 16-byte header (back-pointer in its last
//                  word) followed by 4096 bytes of blocks; classes of 4096 bytes and more: slots
//                  of a 16-byte header (back-pointer in its last word) followed by the block
//   bump area      the rest; each carved block is preceded by a 16-byte header as a slot
// A back-pointer is the address of the head of the free list that the block belongs to, so a
// block carries no header of its own and freeing is constant time. Blocks of classes 0 and 1 take
// 16 bytes each so that every block is 16-byte aligned and can hold a free link.
#include "common/mempool_old.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <mutex>
#include <new>

#include "interface/qv_mem.h"

#ifndef QV_SYSTEM_ALLOC
#define QV_SYSTEM_ALLOC 0
#endif

namespace {

constexpr size_t kPage = QV_MPOOL_PAGE_SIZE;
constexpr size_t kBlockAlign = 16;
constexpr size_t kCacheLine = 64;
constexpr size_t kHeader = 16;  // unit and slot header; back-pointer in its last word
constexpr size_t kUnitBytes = kHeader + kPage;  // one unit of small blocks
constexpr uint32_t kLargeClass = 10;            // the first class of 4096 bytes
constexpr size_t kSlabPoolItemLimit = 128;      // empty slabs serve smaller items from the pool

}  // namespace

struct MEM_POOL {
  uint8_t *_class_area_start;
  uint8_t *_large_area_start;
  uint8_t *_bump_area_start;
  uint8_t *_bump_cursor;
  uint8_t *_pool_end;
  void **_class_heads;
  uint32_t _class_count;
  // The highest class whose list can ever hold a block (from the table, or carved from the bump
  // area); the lists above it stay empty and are never searched.
  uint32_t _last_class;
};

struct alignas(kBlockAlign) SLAB {
  size_t _item_size;  // the item stride: the requested size rounded up to 16 bytes
  void *_free_head;
  uint8_t *_items_end;
  size_t _requested_size;  // what the system allocator is asked for, so overflows are seen
};

namespace {

MEM_POOL *g_mpool = nullptr;
std::mutex g_global_mem_lock;
std::atomic<bool> g_system_alloc{QV_SYSTEM_ALLOC != 0};

size_t block_stride(uint32_t index) {
  return std::max(get_size(index), kBlockAlign);
}

void ***back_pointer_slot(uint8_t *header) {
  return reinterpret_cast<void ***>(header + kHeader - sizeof(void *));
}

void *pop_block(void **head) {
  void *block = *head;
  *head = *static_cast<void **>(block);
  return block;
}

void push_block(void **head, void *block) {
  *static_cast<void **>(block) = *head;
  *head = block;
}

// Serves size bytes (1 to 4095) from the pool, or null when the request belongs in the heap.
void *pool_take(MEM_POOL *pool, size_t size) {
  if (size == 0 || size >= kPage) return nullptr;
  uint32_t index = static_cast<uint32_t>(std::bit_width((size - 1) >> 2));
  if (index >= pool->_class_count) return nullptr;

  void **heads = pool->_class_heads;
  uint32_t near_end = std::min(std::max(index, kLargeClass), pool->_last_class);
  for (uint32_t c = index; c <= near_end; ++c) {
    if (heads[c] != nullptr) return pop_block(&heads[c]);
  }

  size_t stride = block_stride(index);
  if (static_cast<size_t>(pool->_pool_end - pool->_bump_cursor) > kHeader + stride) {
    uint8_t *header = pool->_bump_cursor;
    *back_pointer_slot(header) = &heads[index];
    pool->_bump_cursor = header + kHeader + stride;
    return header + kHeader;
  }

  for (uint32_t c = std::max(index, kLargeClass) + 1; c <= pool->_last_class; ++c) {
    if (heads[c] != nullptr) return pop_block(&heads[c]);
  }
  return nullptr;
}

bool in_pool(const MEM_POOL *pool, const void *mem) {
  auto *p = static_cast<const uint8_t *>(mem);
  return pool != nullptr && p >= pool->_class_area_start && p < pool->_pool_end;
}

// Returns a pool block to its class. REQUIRES: in_pool(pool, mem).
void pool_give(MEM_POOL *pool, void *mem) {
  auto *p = static_cast<uint8_t *>(mem);
  void **head;
  if (p < pool->_large_area_start) {
    size_t unit = static_cast<size_t>(p - pool->_class_area_start) / kUnitBytes;
    head = *back_pointer_slot(pool->_class_area_start + unit * kUnitBytes);
  } else {
    head = *back_pointer_slot(p - kHeader);
    if (p >= pool->_bump_area_start) {
      auto index = static_cast<uint32_t>(head - pool->_class_heads);
      if (p + block_stride(index) == pool->_bump_cursor) {
        pool->_bump_cursor = p - kHeader;
        return;
      }
    }
  }
  push_block(head, p);
}

void *heap_take(size_t size) {
  void *mem = nullptr;
  qv_get_extent_mem_from_os(size, &mem);
  return mem;
}

}  // namespace

size_t get_size(uint32_t index) {
  if (index < kLargeClass) return size_t{4} << index;
  return static_cast<size_t>(index - 9) * kPage;
}

int32_t create_custom_mpool(uint32_t page_count, uint32_t class_count, const uint16_t *block_counts,
                            MEM_POOL **pool) {
  *pool = nullptr;
  if (page_count < 2) return QV_ERR_MPOOL_TOO_FEW_PAGES;

  size_t pool_bytes = static_cast<size_t>(page_count) * kPage;
  size_t head_bytes = sizeof(MEM_POOL) + static_cast<size_t>(class_count) * sizeof(void *);
  size_t header_pages = (head_bytes + kPage - 1) / kPage;
  // Every class head must lie in the header pages, and the class areas need a page after them.
  if (header_pages >= page_count) return QV_ERR_OUT_OF_MEMORY;

  void *mem = nullptr;
  int32_t ret = qv_get_mem_from_os(pool_bytes, &mem);
  if (ret != QV_SUCCESS) return qv_map_ret(ret);

  auto *base = static_cast<uint8_t *>(mem);
  auto *p = new (base) MEM_POOL{};
  p->_pool_end = base + pool_bytes;
  p->_class_heads = reinterpret_cast<void **>(base + sizeof(MEM_POOL));
  p->_class_count = class_count;
  p->_last_class = class_count == 0 ? 0 : std::min(kLargeClass, class_count - 1);
  p->_class_area_start = base + header_pages * kPage;
  for (uint32_t i = 0; i < class_count; ++i) p->_class_heads[i] = nullptr;

  uint8_t *cursor = p->_class_area_start;
  for (uint32_t i = 0; i < class_count; ++i) {
    size_t n = block_counts[i];
    if (n == 0) continue;
    size_t f = get_size(i);
    if (f * n < kPage) {
      qv_free_mem_to_os(mem, pool_bytes);
      return QV_ERR_MPOOL_CLASS_TOO_SMALL;
    }
    size_t stride = block_stride(i);
    bool small = f < kPage;
    size_t units = small ? n * stride / kPage : n;
    size_t area = units * (small ? kUnitBytes : kHeader + f);
    if (area > static_cast<size_t>(p->_pool_end - cursor)) {
      qv_free_mem_to_os(mem, pool_bytes);
      return QV_ERR_OUT_OF_MEMORY;
    }
    if (!small && p->_large_area_start == nullptr) p->_large_area_start = cursor;

    // Chain every block in address order, each unit or slot headed by the back-pointer.
    void **link = &p->_class_heads[i];
    size_t per_unit = small ? kPage / stride : 1;
    size_t unit_bytes = small ? kUnitBytes : kHeader + f;
    for (size_t u = 0; u < units; ++u) {
      uint8_t *header = cursor + u * unit_bytes;
      *back_pointer_slot(header) = &p->_class_heads[i];
      for (size_t b = 0; b < per_unit; ++b) {
        uint8_t *block = header + kHeader + b * stride;
        *link = block;
        link = reinterpret_cast<void **>(block);
      }
    }
    *link = nullptr;
    cursor += area;
    p->_last_class = std::max(p->_last_class, i);
  }

  p->_bump_area_start = cursor;
  p->_bump_cursor = cursor;
  if (p->_large_area_start == nullptr) p->_large_area_start = cursor;
  *pool = p;
  return QV_SUCCESS;
}

void destroy_custom_mpool(MEM_POOL *pool) {
  if (pool == nullptr) return;
  qv_free_mem_to_os(pool, static_cast<size_t>(pool->_pool_end - reinterpret_cast<uint8_t *>(pool)));
}

int32_t qv_custom_mpool_malloc(MEM_POOL *pool, size_t size, void **mem) {
  *mem = nullptr;
  if (size == 0) return QV_SUCCESS;
  *mem = pool_take(pool, size);
  if (*mem != nullptr) return QV_SUCCESS;
  return qv_get_extent_mem_from_os(size, mem);
}

int32_t qv_custom_mpool_free(MEM_POOL *pool, void *mem) {
  if (mem == nullptr) return QV_SUCCESS;
  if (in_pool(pool, mem)) {
    pool_give(pool, mem);
    return QV_SUCCESS;
  }
  return qv_free_extent_mem_to_os(mem, 0);
}

int32_t mpool_init(uint32_t page_count, uint32_t class_count, const uint16_t *block_counts) {
  {
    std::lock_guard<std::mutex> lock(g_global_mem_lock);
    if (g_mpool != nullptr) return -1;
  }
  MEM_POOL *pool = nullptr;
  QV_CHECK_VALUE(create_custom_mpool(page_count, class_count, block_counts, &pool));
  std::lock_guard<std::mutex> lock(g_global_mem_lock);
  if (g_mpool != nullptr) {
    destroy_custom_mpool(pool);
    return -1;
  }
  g_mpool = pool;
  return QV_SUCCESS;
}

// The mapping's real size is used, so a mismatched page count cannot unmap a wrong range.
int32_t mpool_uninit(uint32_t /*page_count*/) {
  MEM_POOL *pool;
  {
    std::lock_guard<std::mutex> lock(g_global_mem_lock);
    pool = g_mpool;
    g_mpool = nullptr;
  }
  destroy_custom_mpool(pool);
  return QV_SUCCESS;
}

int32_t default_mpool_init(void) {
  static const uint16_t kCounts[QV_DEFAULT_MPOOL_CLASSES] = {1024, 512, 1024, 2048, 64, 128, 128,
                                                             128,  32,  32,   32,   8,  0,   96};
  return mpool_init(QV_DEFAULT_MPOOL_PAGES, QV_DEFAULT_MPOOL_CLASSES, kCounts);
}

int32_t default_mpool_uninit(void) {
  return mpool_uninit(QV_DEFAULT_MPOOL_PAGES);
}

int32_t mpool_use_system_alloc(int32_t on) {
  return g_system_alloc.exchange(on != 0, std::memory_order_acq_rel) ? 1 : 0;
}

int32_t qv_malloc(size_t size, void **mem) {
  *mem = nullptr;
  if (size == 0) return QV_SUCCESS;
  if (!g_system_alloc.load(std::memory_order_relaxed)) {
    std::lock_guard<std::mutex> lock(g_global_mem_lock);
    if (g_mpool != nullptr) *mem = pool_take(g_mpool, size);
  }
  if (*mem != nullptr) return QV_SUCCESS;
  return qv_get_extent_mem_from_os(size, mem);
}

// Works in either allocation mode: a block is returned to wherever its address says it lives.
int32_t qv_free(void *mem) {
  if (mem == nullptr) return QV_SUCCESS;
  {
    std::lock_guard<std::mutex> lock(g_global_mem_lock);
    if (in_pool(g_mpool, mem)) {
      pool_give(g_mpool, mem);
      return QV_SUCCESS;
    }
  }
  return qv_free_extent_mem_to_os(mem, 0);
}

int32_t mpool_create_slab(size_t item_size, uint32_t item_count, void * /*reserved*/, SLAB **slab) {
  *slab = nullptr;
  size_t stride = (std::max(item_size, sizeof(void *)) + kBlockAlign - 1) & ~(kBlockAlign - 1);
  // With the system allocator every item is its own heap block, so the slab keeps no items.
  size_t count = g_system_alloc.load(std::memory_order_relaxed) ? 0 : item_count;
  // Items whose stride is a whole number of cache lines start on a line, so that none of them
  // spans one line more than its size needs.
  size_t align = stride % kCacheLine == 0 && count > 0 ? kCacheLine : kBlockAlign;
  void *mem = nullptr;
  QV_CHECK_VALUE(qv_malloc(sizeof(SLAB) + (align - kBlockAlign) + stride * count, &mem));

  auto *s = new (mem) SLAB{};
  auto first =
      (reinterpret_cast<uintptr_t>(s + 1) + align - 1) & ~static_cast<uintptr_t>(align - 1);
  auto *items = reinterpret_cast<uint8_t *>(first);
  s->_item_size = stride;
  s->_requested_size = std::max<size_t>(item_size, 1);
  s->_items_end = items + stride * count;
  void **link = &s->_free_head;
  for (size_t i = 0; i < count; ++i) {
    *link = items + i * stride;
    link = reinterpret_cast<void **>(items + i * stride);
  }
  *link = nullptr;
  *slab = s;
  return QV_SUCCESS;
}

int32_t mpool_get_slip(SLAB *slab, void **item) {
  *item = nullptr;
  if (slab == nullptr) return QV_ERR_INVALID_ARGUMENT;
  if (g_system_alloc.load(std::memory_order_relaxed)) {
    return qv_get_extent_mem_from_os(slab->_requested_size, item);
  }
  {
    std::lock_guard<std::mutex> lock(g_global_mem_lock);
    if (slab->_free_head != nullptr) {
      *item = pop_block(&slab->_free_head);
      return QV_SUCCESS;
    }
    if (slab->_item_size < kSlabPoolItemLimit && g_mpool != nullptr) {
      *item = pool_take(g_mpool, slab->_item_size);
    }
  }
  if (*item != nullptr) return QV_SUCCESS;
  *item = heap_take(slab->_item_size);
  return *item != nullptr ? QV_SUCCESS : QV_ERR_OUT_OF_MEMORY;
}

int32_t mpool_free_slip(SLAB *slab, void *item) {
  if (item == nullptr) return QV_SUCCESS;
  auto *p = static_cast<uint8_t *>(item);
  if (slab != nullptr && p >= reinterpret_cast<uint8_t *>(slab) && p < slab->_items_end) {
    std::lock_guard<std::mutex> lock(g_global_mem_lock);
    push_block(&slab->_free_head, item);
    return QV_SUCCESS;
  }
  return qv_free(item);
}

int32_t mpool_destory_slab(SLAB *slab) {
  return qv_free(slab);
}
