// Records pairing buffers with units, and the sorted lists the engine keeps them in.
#include "data_manager/range_data_buffer.h"

#include "common/mempool_old.h"
#include "data_manager/data_buffer_pool.h"

namespace {

// Null until init_range_data_buffer_slab succeeds; while it is null, records are taken from
// qv_malloc instead.
SLAB *g_record_slab = nullptr;

// Ranges are half-open and their ends are computed in 64 bits, so a range reaching the top of the
// 32-bit indexes does not wrap. {4,2} and {6,1} share nothing: 4 < 7 holds, but 6 < 6 does not.
bool shares_unit(const RANGE &a, const RANGE &b) {
  if (a.num == 0 || b.num == 0) return false;
  uint64_t a_end = static_cast<uint64_t>(a.index) + a.num;
  uint64_t b_end = static_cast<uint64_t>(b.index) + b.num;
  return a.index < b_end && b.index < a_end;
}

RANGE_DATA_BUFFER *record_of(LIST_NODE *node) {
  return static_cast<RANGE_DATA_BUFFER *>(LIST_VALUE(node));
}

}  // namespace

int32_t init_range_data_buffer_slab(uint32_t min_count) {
  // A second call keeps the existing slab and ignores its min_count.
  if (g_record_slab != nullptr) return QV_SUCCESS;
  return mpool_create_slab(sizeof(RANGE_DATA_BUFFER), min_count, nullptr, &g_record_slab);
}

int32_t destroy_range_data_buffer_slab(void) {
  if (g_record_slab == nullptr) return QV_SUCCESS;
  int32_t ret = mpool_destory_slab(g_record_slab);
  // Cleared even when the destroy fails, so a later init makes a new slab.
  g_record_slab = nullptr;
  return ret;
}

int32_t alloc_range_data_buffer_node(RANGE_DATA_BUFFER **node) {
  if (node == nullptr) return QV_ERR_INVALID_ARGUMENT;
  void *item = nullptr;
  int32_t ret = g_record_slab != nullptr ? mpool_get_slip(g_record_slab, &item)
                                         : qv_malloc(sizeof(RANGE_DATA_BUFFER), &item);
  // Whatever the allocator's error, the caller sees out of memory, and *node is left as it was.
  if (ret != QV_SUCCESS || item == nullptr) return QV_ERR_OUT_OF_MEMORY;
  *node = static_cast<RANGE_DATA_BUFFER *>(item);
  **node = RANGE_DATA_BUFFER{};
  return QV_SUCCESS;
}

int32_t free_range_data_buffer_node(RANGE_DATA_BUFFER *node) {
  if (node == nullptr) return QV_SUCCESS;
  return mpool_free_slip(g_record_slab, node);
}

int32_t buffer_list_insert_record(LIST *list, RANGE_DATA_BUFFER *record) {
  // Walk from the back: the new record goes after the last one whose index is not greater,
  // which is in front of the first one whose index is greater. Data mostly arrives in order, so
  // the walk is short.
  LIST_NODE *node = LIST_RBEGIN(*list);
  while (node != LIST_END(*list) && record_of(node)->_range.index > record->_range.index) {
    node = LIST_PRE(node);
  }
  // With first units 2, 5, 5, 9, a new 5 passes only the 9 and goes in front of it, behind both
  // older 5s. When the walk reaches the list's end, the record belongs first, which relies on the
  // node after the end being the first one.
  return list_insert(list, record, LIST_NEXT(node));
}

int32_t buffer_list_add(LIST *list, const RANGE *range, char *buffer, uint32_t data_length,
                        uint32_t buffer_length) {
  if (list == nullptr || range == nullptr) return QV_ERR_INVALID_ARGUMENT;
  RANGE_DATA_BUFFER *record = nullptr;
  QV_CHECK_VALUE(alloc_range_data_buffer_node(&record));
  record->_range = *range;
  record->_data_ptr = buffer;
  record->_data_length = data_length;
  record->_buffer_length = buffer_length;
  int32_t ret = buffer_list_insert_record(list, record);
  if (ret != QV_SUCCESS) {
    // Only the record is freed. The buffer was not taken over, so after any failure it is still
    // the caller's to return.
    free_range_data_buffer_node(record);
    return QV_ERR_OUT_OF_MEMORY;
  }
  return QV_SUCCESS;
}

// A record goes whole even when it overlaps range in one unit: deleting {5,1} removes a record
// {4,4} and adds all of 4 to 7 to removed. The caller must treat those extra units as lost too.
int32_t buffer_list_delete(LIST *list, const RANGE *range, RANGE_LIST *removed) {
  if (list == nullptr || range == nullptr) return QV_ERR_INVALID_ARGUMENT;
  LIST_NODE *node = LIST_BEGIN(*list);
  while (node != LIST_END(*list)) {
    // Taken before the erase, after which node can no longer be followed.
    LIST_NODE *next = LIST_NEXT(node);
    RANGE_DATA_BUFFER *record = record_of(node);
    if (shares_unit(record->_range, *range)) {
      if (removed != nullptr) range_list_add_range(removed, &record->_range, nullptr, nullptr);
      // The buffer goes back first, because its pointer and size are kept in the record that is
      // freed below.
      drop_buffer_from_range_buffer(record);
      list_erase(list, node);
      free_range_data_buffer_node(record);
    }
    node = next;
  }
  return QV_SUCCESS;
}

// Afterwards both lists point to the same records, so only one of them may be dropped with its
// records; freeing through both would free each record twice. An insert that fails midway leaves
// the earlier records in destination.
int32_t buffer_list_splice(LIST *destination, LIST *source) {
  if (destination == nullptr || source == nullptr) return QV_ERR_INVALID_ARGUMENT;
  for (LIST_NODE *n = LIST_BEGIN(*source); n != LIST_END(*source); n = LIST_NEXT(n)) {
    QV_CHECK_VALUE(buffer_list_insert_record(destination, record_of(n)));
  }
  return QV_SUCCESS;
}

int32_t drop_buffer_list(LIST *list) {
  if (list == nullptr) return QV_ERR_INVALID_ARGUMENT;
  void *data = nullptr;
  while (list_size(list) > 0) {
    list_pop(list, &data);
    auto *record = static_cast<RANGE_DATA_BUFFER *>(data);
    drop_buffer_from_range_buffer(record);
    free_range_data_buffer_node(record);
  }
  return QV_SUCCESS;
}

// The buffers are not touched, so one that a record still holds must have another owner, or its
// last pointer is lost here.
int32_t drop_buffer_list_without_buffer(LIST *list) {
  if (list == nullptr) return QV_ERR_INVALID_ARGUMENT;
  void *data = nullptr;
  while (list_size(list) > 0) {
    list_pop(list, &data);
    free_range_data_buffer_node(static_cast<RANGE_DATA_BUFFER *>(data));
  }
  return QV_SUCCESS;
}

int32_t drop_buffer_from_range_buffer(RANGE_DATA_BUFFER *record) {
  // A record without a buffer counts as success, so the callers that free records need not check
  // for one.
  if (record == nullptr || record->_data_ptr == nullptr) return QV_SUCCESS;
  return dm_free_buffer_to_data_buffer(record->_buffer_length, &record->_data_ptr);
}

// The records in out are still owned by list: out must be emptied without freeing them, and is
// stale once list deletes one.
int32_t get_releate_data_buffer_from_range_data_buffer_by_range(LIST *list, const RANGE *range,
                                                                LIST *out) {
  if (list == nullptr || range == nullptr || out == nullptr) return -1;
  uint64_t end = static_cast<uint64_t>(range->index) + range->num;
  for (LIST_NODE *n = LIST_BEGIN(*list); n != LIST_END(*list); n = LIST_NEXT(n)) {
    RANGE_DATA_BUFFER *record = record_of(n);
    // The list is sorted by first unit, so no later record can share a unit either. For range
    // {10,4} the end is 14: a record {8,3} is taken for unit 10, and one at 14 stops the walk.
    if (record->_range.index >= end) break;
    if (shares_unit(record->_range, *range)) QV_CHECK_VALUE(list_push(out, record));
  }
  return QV_SUCCESS;
}

// Adds to what ranges already holds. If an add fails, the ranges added before it stay.
int32_t range_list_add_buffer_range_list(RANGE_LIST *ranges, LIST *list) {
  if (ranges == nullptr || list == nullptr) return QV_ERR_INVALID_ARGUMENT;
  for (LIST_NODE *n = LIST_BEGIN(*list); n != LIST_END(*list); n = LIST_NEXT(n)) {
    QV_CHECK_VALUE(range_list_add_range(ranges, &record_of(n)->_range, nullptr, nullptr));
  }
  return QV_SUCCESS;
}

// Same work with the arguments swapped; ranges is not cleared first, so pass an empty one to get
// just the list's units.
int32_t get_range_list_from_buffer_list(LIST *list, RANGE_LIST *ranges) {
  return range_list_add_buffer_range_list(ranges, list);
}

// Takes the units of the records out of ranges; the list and its buffers stay as they are.
int32_t range_list_erase_buffer_range_list(RANGE_LIST *ranges, LIST *list) {
  if (ranges == nullptr || list == nullptr) return QV_ERR_INVALID_ARGUMENT;
  for (LIST_NODE *n = LIST_BEGIN(*list); n != LIST_END(*list); n = LIST_NEXT(n)) {
    QV_CHECK_VALUE(range_list_delete_range(ranges, &record_of(n)->_range, nullptr, nullptr));
  }
  return QV_SUCCESS;
}
