// The task list's caches of folders, names and full heads.
#include "vzm/download_manager/dt_task_cache.h"

#include <algorithm>
#include <deque>

#include "vzm/download_manager/download_task_inner.h"
#include "vzm/download_manager/task_store.h"
#include "vzm/wz_errcode.h"
#include "vzm/wz_settings.h"

namespace {

constexpr uint32_t kDefaultCapacity = 8;

struct TextEntry {
  uint32_t id = 0;
  uint32_t offset = 0;
  std::string text;
};

struct Caches {
  uint32_t capacity = kDefaultCapacity;
  std::deque<TextEntry> folders, names;
  std::deque<task *> full;  // oldest first
};

Caches g;

// Looks for an entry with the task's id and current offset, else calls read and keeps the result.
// A failed read answers "" and is not cached, so the next call tries the store again.
std::string cached(std::deque<TextEntry> *cache, task *t, const char *(*read)(task *)) {
  for (const TextEntry &e : *cache)
    if (e.id == t->_head->_id && e.offset == t->_store_offset) return e.text;
  const char *stored = read(t);
  if (stored == nullptr) return "";
  // Eviction follows the order of filling; a hit does not move its entry back.
  if (cache->size() >= g.capacity) cache->pop_front();
  // The entry takes its own copy of the text, because the store's readers return a static buffer
  // that their next call overwrites.
  cache->push_back({t->_head->_id, t->_store_offset, stored});
  return cache->back().text;
}

}  // namespace

void dt_task_cache_init(void) {
  g = Caches();
  int32_t capacity = kDefaultCapacity;
  wz_settings_get_int_item("download_task.max_cache_num", &capacity);
  // Zero or a negative setting becomes 8, so the capacity is at least 1 and the eviction in cached
  // never pops an empty deque.
  g.capacity = capacity > 0 ? static_cast<uint32_t>(capacity) : kDefaultCapacity;
}

// Only the lists are emptied: tasks keep the full heads they have, and nothing is saved.
void dt_task_cache_clear(void) {
  g.folders.clear();
  g.names.clear();
  g.full.clear();
}

uint32_t dt_task_cache_capacity(void) {
  return g.capacity;
}

std::string dt_cached_task_folder(task *t) {
  if (const char *p = dt_get_full_task_path(t->_head)) return p;
  return cached(&g.folders, t, dt_get_task_file_path_from_file);
}

std::string dt_cached_task_name(task *t) {
  if (const char *p = dt_get_full_task_name(t->_head)) return p;
  return cached(&g.names, t, dt_get_task_file_name_from_file);
}

int32_t dt_cache_full_head(task *t, bool (*is_running)(const task *)) {
  if (!(t->_head->_flags & DT_FLAG_FULL)) return 0;
  if (std::find(g.full.begin(), g.full.end(), t) == g.full.end()) g.full.push_back(t);
  while (g.full.size() > g.capacity) {
    auto it = std::find_if(g.full.begin(), g.full.end(), [&](task *o) {
      // The task just added is passed over because its caller has only now given it a full head,
      // and a task with offset 0 because it has no record from which its parts could be read
      // again.
      return o != t && o->_store_offset != 0 && !is_running(o);
    });
    if (it == g.full.end()) return VZM_ERR_CACHE_ENTRY_EXISTS;
    task *old = *it;
    g.full.erase(it);
    // Pending changes reach the store first: the head-only copy reads every part from there.
    if (old->_change_flags != 0) dt_save_task_to_file(old);
    auto *copy = new (std::nothrow) task_info(*old->_head);
    if (copy == nullptr) return QV_ERR_OUT_OF_MEMORY;
    // The flag must go: it marks a head that may be cast to its full form, and this copy has no
    // parts behind it.
    copy->_flags &= static_cast<uint8_t>(~DT_FLAG_FULL);
    task_info *full = old->_head;
    // The task points to the copy before the full head is released, so its _head stays usable;
    // pointers into the old head must not be kept across this call.
    old->_head = copy;
    dt_uninit_task_info(full);
  }
  return 0;
}

// Reads the id through t->_head, so call it before the head is released. Texts are matched by id
// alone, which also removes entries left from the record's earlier offsets.
void dt_task_cache_forget(const task *t) {
  std::erase(g.full, t);
  std::erase_if(g.folders, [t](const TextEntry &e) { return e.id == t->_head->_id; });
  std::erase_if(g.names, [t](const TextEntry &e) { return e.id == t->_head->_id; });
}

uint32_t dt_full_head_count(void) {
  return static_cast<uint32_t>(g.full.size());
}
