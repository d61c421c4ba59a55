// The data buffer pool: one free list per size class, each a chain through the first word of
// the free buffers.
#include "data_manager/data_buffer_pool.h"

#include <cstring>
#include <utility>
#include <vector>

#include "common/mempool_old.h"
#include "common/range.h"
#include "common/settings.h"
#include "data_manager/dm_errcode.h"

namespace {

struct PoolConfig {
  // These defaults serve when dm_data_buffer_init runs before any settings were read; max_alloc
  // and max_cache are in bytes, the two block bounds in units.
  uint32_t min_block = 1;
  uint32_t max_block = 5;
  uint64_t max_alloc = 2097152;
  uint64_t max_cache = 1048576;
};

struct Pool {
  bool ready = false;
  uint32_t unit = DATA_UNIT_SIZE_DEFAULT;
  uint32_t min_block = 1;
  uint32_t max_block = 5;
  uint64_t max_alloc = 0;
  uint64_t max_cache = 0;
  // Counts cached buffers as well as those in use, so a buffer moving between a user and a free
  // list leaves it unchanged.
  uint64_t alloc_size = 0;
  uint64_t in_use = 0;          // handed out and not given back
  void **free_lists = nullptr;  // index k - min_block
};

PoolConfig g_config;
Pool g_pool;
std::vector<std::pair<DM_BUFFER_WAITER, void *>> g_waiters;

// Tells every waiter that a buffer came back; each wait ends here.
void wake_waiters() {
  if (g_waiters.empty()) return;
  std::vector<std::pair<DM_BUFFER_WAITER, void *>> waking;
  // The list is emptied before the first call because a waiter may register again from inside fn,
  // as dm_data_buffer_ask_again does. The new wait then lands in g_waiters for the next returned
  // buffer, and the vector being walked does not change.
  waking.swap(g_waiters);
  for (auto &[fn, key] : waking) fn(key);
}

uint32_t class_of(uint32_t length) {
  uint32_t unit = g_pool.ready ? g_pool.unit : get_data_unit_size();
  // Rounds up to whole units: with a unit of 1000 bytes, 2001 bytes give class 3. The sum is made
  // in 64 bits so that a length near the 32-bit limit does not wrap. Length 0 gives class 0, which
  // class_in_bounds refuses because min_block is at least 1.
  return static_cast<uint32_t>((static_cast<uint64_t>(length) + unit - 1) / unit);
}

bool class_in_bounds(uint32_t k) {
  return g_pool.ready && k >= g_pool.min_block && k <= g_pool.max_block;
}

void dec_alloc_size(uint64_t bytes) {
  g_pool.alloc_size = g_pool.alloc_size > bytes ? g_pool.alloc_size - bytes : 0;
}

}  // namespace

int32_t get_data_buffer_cfg_parameter(void) {
  int32_t min_block = 1, max_block = 5, max_alloc = 2097152, max_cache = 1048576;
  settings_get_int_item("data_buffer.min_block", &min_block);
  settings_get_int_item("data_buffer.max_block", &max_block);
  settings_get_int_item("data_buffer.max_alloc_buffer_size", &max_alloc);
  settings_get_int_item("data_buffer.max_cache_buffer_size", &max_cache);
  // Values that make no pool keep the defaults.
  if (min_block < 1) min_block = 1;
  if (max_block < min_block) max_block = min_block;
  g_config.min_block = static_cast<uint32_t>(min_block);
  g_config.max_block = static_cast<uint32_t>(max_block);
  // A limit of zero or less falls back to the default, while a cache limit of 0 is kept and means
  // that returned buffers are freed at once. The values reach the pool only at the next
  // dm_data_buffer_init.
  g_config.max_alloc = max_alloc > 0 ? static_cast<uint64_t>(max_alloc) : 2097152;
  g_config.max_cache = max_cache >= 0 ? static_cast<uint64_t>(max_cache) : 1048576;
  return QV_SUCCESS;
}

int32_t dm_data_buffer_init(void) {
  return initialize_data_buffer_pool(get_data_unit_size(), g_config.min_block, g_config.max_block,
                                     g_config.max_alloc, g_config.max_cache);
}

int32_t dm_data_buffer_unint(void) {
  return unintialize_data_buffer_pool();
}

int32_t initialize_data_buffer_pool(uint32_t unit, uint32_t min_block, uint32_t max_block,
                                    uint64_t max_alloc_size, uint64_t max_cache_size) {
  if (unit == 0 || min_block == 0 || max_block < min_block) return QV_ERR_INVALID_ARGUMENT;
  if (g_pool.ready) unintialize_data_buffer_pool();
  void *lists = nullptr;
  size_t bytes = sizeof(void *) * (max_block - min_block + 1);
  QV_CHECK_VALUE(qv_malloc(bytes, &lists));
  memset(lists, 0, bytes);
  g_pool.free_lists = static_cast<void **>(lists);
  g_pool.unit = unit;
  g_pool.min_block = min_block;
  g_pool.max_block = max_block;
  g_pool.max_alloc = max_alloc_size;
  g_pool.max_cache = max_cache_size;
  g_pool.alloc_size = 0;
  g_pool.ready = true;
  return QV_SUCCESS;
}

int32_t unintialize_data_buffer_pool(void) {
  if (!g_pool.ready) return QV_SUCCESS;
  // Only cached buffers hang on these chains. Buffers still with a user should come back before
  // this point, since with no pool dm_free_buffer_to_data_buffer refuses them and leaves them to
  // their holder.
  for (uint32_t k = g_pool.min_block; k <= g_pool.max_block; ++k) {
    void *buffer = g_pool.free_lists[k - g_pool.min_block];
    while (buffer != nullptr) {
      void *next = *static_cast<void **>(buffer);
      qv_free(buffer);
      buffer = next;
    }
  }
  qv_free(g_pool.free_lists);
  g_pool = Pool{};
  g_waiters.clear();
  return QV_SUCCESS;
}

uint32_t get_data_block_num(uint32_t length) {
  return class_of(length);
}

int32_t dm_get_buffer_from_data_buffer(uint32_t *length, char **buffer) {
  if (length == nullptr || buffer == nullptr) return QV_ERR_INVALID_ARGUMENT;
  uint32_t k = class_of(*length);
  if (!class_in_bounds(k)) return DM_ERR_BUFFER_CLASS;
  // A reference into the class table, so assigning to head below pops the buffer from its own
  // class's list. Other classes are not searched, even when they hold larger free buffers.
  void *&head = g_pool.free_lists[k - g_pool.min_block];
  uint32_t size = k * g_pool.unit;
  if (head != nullptr) {
    void *taken = head;
    head = *static_cast<void **>(taken);
    *buffer = static_cast<char *>(taken);
  } else {
    // The limit is tested before the new buffer is added, so the last allocation may carry the
    // total past it by less than that buffer's size.
    if (g_pool.alloc_size >= g_pool.max_alloc) return DM_ERR_BUFFER_POOL_FULL;
    void *mem = nullptr;
    int32_t ret = qv_malloc(size, &mem);
    if (ret != QV_SUCCESS || mem == nullptr) return QV_ERR_OUT_OF_MEMORY;
    g_pool.alloc_size += size;
    *buffer = static_cast<char *>(mem);
  }
  *length = size;
  g_pool.in_use += size;
  return QV_SUCCESS;
}

int32_t dm_free_buffer_to_data_buffer(uint32_t length, char **buffer) {
  if (buffer == nullptr) return QV_ERR_INVALID_ARGUMENT;
  if (*buffer == nullptr) return QV_SUCCESS;
  // Either the length first asked for or the rounded one returned finds the same class: with a
  // unit of 1000 bytes, 2001 and 3000 both give class 3.
  uint32_t k = class_of(length);
  if (!class_in_bounds(k)) return DM_ERR_BUFFER_CLASS;
  uint64_t size = static_cast<uint64_t>(k) * g_pool.unit;
  g_pool.in_use = g_pool.in_use > size ? g_pool.in_use - size : 0;
  if (g_pool.alloc_size < g_pool.max_cache) {
    void *&head = g_pool.free_lists[k - g_pool.min_block];
    *reinterpret_cast<void **>(*buffer) = head;
    head = *buffer;
  } else {
    qv_free(*buffer);
    dec_alloc_size(static_cast<uint64_t>(k) * g_pool.unit);
  }
  *buffer = nullptr;
  wake_waiters();
  return QV_SUCCESS;
}

void dm_data_buffer_wait_for_free(DM_BUFFER_WAITER fn, void *key) {
  if (fn == nullptr) return;
  for (auto &waiter : g_waiters)
    if (waiter.second == key) return;
  g_waiters.emplace_back(fn, key);
}

void dm_data_buffer_stop_waiting(void *key) {
  for (auto it = g_waiters.begin(); it != g_waiters.end(); ++it) {
    if (it->second == key) {
      g_waiters.erase(it);
      return;
    }
  }
}

uint64_t dm_data_buffer_alloc_size(void) {
  return g_pool.alloc_size;
}

uint64_t dm_data_buffer_in_use_size(void) {
  return g_pool.in_use;
}

bool dm_data_buffer_half_free(void) {
  // Cached buffers do not count here: with a limit of 2097152 bytes the answer is true up to
  // 1048576 bytes in use, however many more lie on the free lists.
  return g_pool.in_use * 2 <= g_pool.max_alloc;
}

bool dm_data_buffer_ask_again(DM_BUFFER_WAITER fn, void *key) {
  if (dm_data_buffer_half_free()) return true;
  dm_data_buffer_wait_for_free(fn, key);
  return false;
}
