// Who delivered what, the failed blocks and the blame for them.
#include "data_manager/correct_manager.h"

#include <map>
#include <new>

#include "common/settings.h"

namespace {

using ResourceRanges = std::map<RESOURCE *, RANGE_LIST>;

// Remembers which resource delivered which units and decides, each time a block fails its hash,
// whether to fetch it again, turn to the origin or give up. RANGE_MANAGER maps each resource to
// its units, and get_res_from_range turns a range into the kind of resource list that
// correct_manager_add_error_block takes. That function keeps one ERROR_BLOCK per failed range and
// blames a lone source, which is abandoned after too many failures. Resources are held as bare
// pointers and not freed here, so they have to be erased from both managers before they are
// destroyed.
uint32_t g_max_correct_times = 5;
uint32_t g_peer_max_correct_num = 4;
uint32_t g_server_max_correct_num = 5;

ResourceRanges *map_of(RANGE_MANAGER *manager) {
  return static_cast<ResourceRanges *>(manager->_map);
}

// When the key cannot be read, the fallback is also written to the settings. A stored 0 or
// negative value is passed over for the fallback but left as it is.
uint32_t read_setting(const char *key, uint32_t fallback) {
  int32_t value = static_cast<int32_t>(fallback);
  if (settings_get_int_item(key, &value) != QV_SUCCESS) {
    settings_set_int_item(key, static_cast<int32_t>(fallback));
    return fallback;
  }
  return value > 0 ? static_cast<uint32_t>(value) : fallback;
}

bool list_has(LIST *list, void *value) {
  for (LIST_NODE *n = LIST_BEGIN(*list); n != LIST_END(*list); n = LIST_NEXT(n)) {
    if (LIST_VALUE(n) == value) return true;
  }
  return false;
}

void add_resources(ERROR_BLOCK *block, LIST *resources) {
  if (resources == nullptr) return;
  for (LIST_NODE *n = LIST_BEGIN(*resources); n != LIST_END(*resources); n = LIST_NEXT(n)) {
    if (!list_has(&block->_resources, LIST_VALUE(n))) list_push(&block->_resources, LIST_VALUE(n));
  }
}

// The resource's own count rises on each call, even when the block already lists it as blamed;
// only the list is kept free of repeats.
void blame(ERROR_BLOCK *block, RESOURCE *resource) {
  correct_manager_inc_res_error_times(resource);
  if (!list_has(&block->_blamed, resource)) list_push(&block->_blamed, resource);
}

void erase_value(LIST *list, void *value) {
  LIST_NODE *n = LIST_BEGIN(*list);
  while (n != LIST_END(*list)) {
    // Taken before the erase, after which n can no longer be followed.
    LIST_NODE *next = LIST_NEXT(n);
    if (LIST_VALUE(n) == value) list_erase(list, n);
    n = next;
  }
}

// Frees the record and its lists, not the resources they point to. The record must not be in the
// error list any more.
void free_error_block(ERROR_BLOCK *block) {
  list_clear(&block->_resources);
  list_clear(&block->_blamed);
  delete block;
}

bool range_equal(const RANGE &a, const RANGE &b) {
  return a.index == b.index && a.num == b.num;
}

}  // namespace

int32_t init_range_manager(RANGE_MANAGER *manager) {
  if (manager == nullptr) return QV_ERR_INVALID_ARGUMENT;
  manager->_map = new (std::nothrow) ResourceRanges;
  return manager->_map != nullptr ? QV_SUCCESS : QV_ERR_OUT_OF_MEMORY;
}

int32_t unit_range_manager(RANGE_MANAGER *manager) {
  if (manager == nullptr || manager->_map == nullptr) return QV_SUCCESS;
  ResourceRanges *map = map_of(manager);
  // Deleting the map does not release the nodes a RANGE_LIST holds, so each list is emptied first.
  for (auto &entry : *map) range_list_clear(&entry.second);
  delete map;
  manager->_map = nullptr;
  return QV_SUCCESS;
}

int32_t put_range_record(RANGE_MANAGER *manager, RESOURCE *resource, const RANGE *range) {
  if (manager == nullptr || manager->_map == nullptr || resource == nullptr) {
    return QV_ERR_INVALID_ARGUMENT;
  }
  ResourceRanges *map = map_of(manager);
  auto it = map->find(resource);
  if (it == map->end()) {
    // Put into the map while still empty: the struct is copied as it stands, and two filled copies
    // would share one chain of nodes.
    RANGE_LIST empty;
    range_list_init(&empty);
    it = map->emplace(resource, empty).first;
  }
  return range_list_add_range(&it->second, range, nullptr, nullptr);
}

int32_t range_manager_erase_resource(RANGE_MANAGER *manager, RESOURCE *resource) {
  if (manager == nullptr || manager->_map == nullptr) return QV_ERR_INVALID_ARGUMENT;
  ResourceRanges *map = map_of(manager);
  auto it = map->find(resource);
  if (it == map->end()) return QV_SUCCESS;
  range_list_clear(&it->second);
  map->erase(it);
  return QV_SUCCESS;
}

// Takes the range from every resource but keep. A null keep spares none, as put_range_record lets
// no null key in.
int32_t range_manager_erase_range(RANGE_MANAGER *manager, const RANGE *range, RESOURCE *keep) {
  if (manager == nullptr || manager->_map == nullptr) return QV_ERR_INVALID_ARGUMENT;
  for (auto &entry : *map_of(manager)) {
    if (entry.first != keep) range_list_delete_range(&entry.second, range, nullptr, nullptr);
  }
  return QV_SUCCESS;
}

int32_t get_range_from_res(RANGE_MANAGER *manager, RESOURCE *resource, RANGE_LIST *out) {
  if (manager == nullptr || manager->_map == nullptr || out == nullptr) {
    return QV_ERR_INVALID_ARGUMENT;
  }
  range_list_clear(out);
  auto it = map_of(manager)->find(resource);
  if (it == map_of(manager)->end()) return QV_SUCCESS;
  return range_list_cp_range_list(&it->second, out);
}

int32_t range_is_all_from_res(RANGE_MANAGER *manager, RESOURCE *resource, const RANGE *range) {
  if (manager == nullptr || manager->_map == nullptr) return 0;
  auto it = map_of(manager)->find(resource);
  if (it == map_of(manager)->end()) return 0;
  return range_list_is_include(&it->second, range);
}

// One unit in common is enough to be listed, whereas range_is_all_from_res asks for the whole
// range. Appends to out without emptying it.
int32_t get_res_from_range(RANGE_MANAGER *manager, const RANGE *range, LIST *out) {
  if (manager == nullptr || manager->_map == nullptr || out == nullptr) {
    return QV_ERR_INVALID_ARGUMENT;
  }
  for (auto &entry : *map_of(manager)) {
    if (range_list_is_relevant(&entry.second, range)) list_push(out, entry.first);
  }
  return QV_SUCCESS;
}

int32_t get_correct_manager_cfg_parameter(void) {
  g_max_correct_times = read_setting("correct_manager.max_correct_times", 5);
  g_peer_max_correct_num = read_setting("correct_manager.peer_max_correct_num", 4);
  g_server_max_correct_num = read_setting("correct_manager.server_max_correct_num", 5);
  // The value is not kept; the call matters only because it writes the default when the key cannot
  // be read.
  read_setting("correct_manager.min_alloc_error_block_num", 5);
  return QV_SUCCESS;
}

uint32_t correct_manager_max_correct_times(void) {
  return g_max_correct_times;
}

int32_t init_correct_manager(CORRECT_MANAGER *manager) {
  if (manager == nullptr) return QV_ERR_INVALID_ARGUMENT;
  list_init(&manager->_error_blocks);
  range_list_init(&manager->_prority_ranges);
  manager->_origin_res = nullptr;
  return QV_SUCCESS;
}

int32_t unit_correct_manager(CORRECT_MANAGER *manager) {
  if (manager == nullptr) return QV_ERR_INVALID_ARGUMENT;
  clear_error_block_list(&manager->_error_blocks);
  range_list_clear(&manager->_prority_ranges);
  manager->_origin_res = nullptr;
  return QV_SUCCESS;
}

int32_t clear_error_block_list(LIST *error_blocks) {
  void *value = nullptr;
  while (list_size(error_blocks) != 0 && list_pop(error_blocks, &value) == QV_SUCCESS) {
    free_error_block(static_cast<ERROR_BLOCK *>(value));
  }
  return QV_SUCCESS;
}

int32_t correct_manager_set_origin_res(CORRECT_MANAGER *manager, RESOURCE *origin) {
  manager->_origin_res = origin;
  return QV_SUCCESS;
}

int32_t correct_manager_is_origin_resource(CORRECT_MANAGER *manager, RESOURCE *resource) {
  return manager->_origin_res != nullptr && manager->_origin_res == resource ? 1 : 0;
}

// Matches the identical range only: a record for units 8 to 11 is not found by 8 to 9. A block has
// to be reported with the same range each time, or its count starts anew.
ERROR_BLOCK *correct_manager_find_error_block(LIST *error_blocks, const RANGE *range) {
  for (LIST_NODE *n = LIST_BEGIN(*error_blocks); n != LIST_END(*error_blocks); n = LIST_NEXT(n)) {
    auto *block = static_cast<ERROR_BLOCK *>(LIST_VALUE(n));
    if (range_equal(block->_range, *range)) return block;
  }
  return nullptr;
}

// With the default limits a peer is abandoned at its 4th failure and any other kind at its 5th.
int32_t correct_manager_inc_res_error_times(RESOURCE *resource) {
  if (resource == nullptr) return QV_ERR_INVALID_ARGUMENT;
  uint32_t times = inc_resource_error_times(resource);
  uint32_t limit =
      resource->_kind == RESOURCE_KIND_PEER ? g_peer_max_correct_num : g_server_max_correct_num;
  if (times >= limit) set_resource_state(resource, RESOURCE_STATE_ABANDONED);
  return QV_SUCCESS;
}

// Counts one failure of the block and answers what to do next. A single source can be blamed;
// among several the guilty one cannot be told, so none is. The state goes from ERROR_BLOCK_SEVERAL
// to ERROR_BLOCK_RETRYING and, late in the count, to ERROR_BLOCK_TO_ORIGIN.
int32_t correct_manager_add_error_block(CORRECT_MANAGER *manager, const RANGE *range,
                                        LIST *resources) {
  if (manager == nullptr || range == nullptr) return QV_ERR_INVALID_ARGUMENT;
  uint32_t sources = resources != nullptr ? list_size(resources) : 0;
  RESOURCE *only =
      sources == 1 ? static_cast<RESOURCE *>(LIST_VALUE(LIST_BEGIN(*resources))) : nullptr;
  ERROR_BLOCK *block = correct_manager_find_error_block(&manager->_error_blocks, range);
  if (block != nullptr) {
    ++block->_error_times;
    // A record starts at 1, so with the default of 5 the sixth failure gives 6 > 5 and ends it.
    // The erase frees block, which must not be used after it.
    if (block->_error_times > g_max_correct_times) {
      correct_manager_erase_error_block(&manager->_error_blocks, range);
      return CM_CORRECT_GIVE_UP;
    }
    add_resources(block, resources);
    if (sources >= 2) {
      block->_state = ERROR_BLOCK_RETRYING;
      return CM_CORRECT_RETRY;
    }
    if (sources == 0) {
      block->_state = ERROR_BLOCK_RETRYING;
      return CM_CORRECT_RETRY;
    }
    if (!correct_manager_is_origin_resource(manager, only)) blame(block, only);
    switch (block->_state) {
      case ERROR_BLOCK_SEVERAL:
        block->_state = ERROR_BLOCK_RETRYING;
        return CM_CORRECT_RETRY;
      case ERROR_BLOCK_RETRYING: {
        RESOURCE *origin = manager->_origin_res;
        // With a maximum of 5 the bound is 5 / 2 + 1 = 3, so the fourth failure turns to the
        // origin if one is set and not abandoned. The answer is still a retry;
        // CM_CORRECT_TRUST_ORIGIN follows if the block fails again from a single source.
        if (block->_error_times > g_max_correct_times / 2 + 1 && origin != nullptr &&
            get_resource_state(origin) != RESOURCE_STATE_ABANDONED) {
          block->_state = ERROR_BLOCK_TO_ORIGIN;
        }
        return CM_CORRECT_RETRY;
      }
      default:
        return CM_CORRECT_TRUST_ORIGIN;
    }
  }
  block = new (std::nothrow) ERROR_BLOCK;
  if (block == nullptr) return QV_ERR_OUT_OF_MEMORY;
  block->_range = *range;
  block->_error_times = 1;
  list_init(&block->_resources);
  list_init(&block->_blamed);
  add_resources(block, resources);
  int32_t ret;
  if (sources >= 2) {
    block->_state = ERROR_BLOCK_SEVERAL;
    ret = CM_CORRECT_SEVERAL_SOURCES;
  } else if (sources == 1 && correct_manager_is_origin_resource(manager, only)) {
    // The origin was the sole source: it is not blamed, and the answer is to trust it at the first
    // failure already.
    block->_state = ERROR_BLOCK_TO_ORIGIN;
    ret = CM_CORRECT_TRUST_ORIGIN;
  } else {
    if (sources == 1) blame(block, only);
    block->_state = ERROR_BLOCK_RETRYING;
    ret = CM_CORRECT_RETRY;
  }
  // Keeps the list sorted by first unit: a block at 12 goes between those at 8 and 16.
  LIST_NODE *at = LIST_BEGIN(manager->_error_blocks);
  while (at != LIST_END(manager->_error_blocks) &&
         static_cast<ERROR_BLOCK *>(LIST_VALUE(at))->_range.index < range->index) {
    at = LIST_NEXT(at);
  }
  int32_t inserted = list_insert(&manager->_error_blocks, block, at);
  // The list did not take the record, so it still belongs to this function and is freed here.
  if (inserted != QV_SUCCESS) {
    free_error_block(block);
    return inserted;
  }
  return ret;
}

// A range without a record is a success too. The walk stops at the erase, because n is gone with
// it.
int32_t correct_manager_erase_error_block(LIST *error_blocks, const RANGE *range) {
  for (LIST_NODE *n = LIST_BEGIN(*error_blocks); n != LIST_END(*error_blocks); n = LIST_NEXT(n)) {
    auto *block = static_cast<ERROR_BLOCK *>(LIST_VALUE(n));
    if (range_equal(block->_range, *range)) {
      list_erase(error_blocks, n);
      free_error_block(block);
      return QV_SUCCESS;
    }
  }
  return QV_SUCCESS;
}

// Has to run before a resource is destroyed, or the records would keep a dangling pointer. The
// records themselves stay, with their error counts.
int32_t correct_manager_erase_abandon_res(LIST *error_blocks, RESOURCE *resource) {
  for (LIST_NODE *n = LIST_BEGIN(*error_blocks); n != LIST_END(*error_blocks); n = LIST_NEXT(n)) {
    auto *block = static_cast<ERROR_BLOCK *>(LIST_VALUE(n));
    erase_value(&block->_resources, resource);
    erase_value(&block->_blamed, resource);
  }
  return QV_SUCCESS;
}

int32_t correct_manager_add_prority_range_list(CORRECT_MANAGER *manager, const RANGE_LIST *list) {
  return range_list_add_range_list(&manager->_prority_ranges, list);
}

int32_t correct_manager_del_prority_range_list(CORRECT_MANAGER *manager, const RANGE_LIST *list) {
  return range_list_delete_range_list(&manager->_prority_ranges, list);
}

int32_t correct_manager_clear_prority_range_list(CORRECT_MANAGER *manager) {
  return range_list_clear(&manager->_prority_ranges);
}

// When an add fails, out keeps the ranges added up to then.
int32_t get_error_block_range_list(LIST *error_blocks, RANGE_LIST *out) {
  range_list_clear(out);
  for (LIST_NODE *n = LIST_BEGIN(*error_blocks); n != LIST_END(*error_blocks); n = LIST_NEXT(n)) {
    QV_CHECK_VALUE(range_list_add_range(out, &static_cast<ERROR_BLOCK *>(LIST_VALUE(n))->_range,
                                        nullptr, nullptr));
  }
  return QV_SUCCESS;
}

// Marks the records that lie wholly inside the range: units 8 to 15 take in a record of 8 to 11
// but not one of 14 to 17. A marked record stays listed, and its next failure makes
// correct_manager_add_error_block give up, since the count is already past the limit.
int32_t set_cannot_correct_error_block(LIST *error_blocks, const RANGE *range) {
  for (LIST_NODE *n = LIST_BEGIN(*error_blocks); n != LIST_END(*error_blocks); n = LIST_NEXT(n)) {
    auto *block = static_cast<ERROR_BLOCK *>(LIST_VALUE(n));
    uint64_t end = static_cast<uint64_t>(range->index) + range->num;
    if (block->_range.index >= range->index &&
        static_cast<uint64_t>(block->_range.index) + block->_range.num <= end) {
      block->_error_times = g_max_correct_times + 1;
    }
  }
  return QV_SUCCESS;
}

// Each range is tried alone, so a record that straddles two of them is not marked.
int32_t set_cannot_correct_error_block_list(LIST *error_blocks, const RANGE_LIST *list) {
  for (RANGE_LIST_NODE *n = list->head; n != nullptr; n = n->next) {
    set_cannot_correct_error_block(error_blocks, &n->range);
  }
  return QV_SUCCESS;
}
