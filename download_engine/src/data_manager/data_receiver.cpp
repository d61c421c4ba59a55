// The data receiver: buffers waiting for the disk and the two range lists that describe them.
#include "data_manager/data_receiver.h"

#include "common/settings.h"

namespace {

// Holds downloaded buffers until they go to the disk, with two range lists beside them: units
// received and units still in memory. Adding a buffer enters its range in both lists. Handing the
// records over for writing empties the buffered list alone, so a unit stays received after its
// buffer has left. When units are taken back from the received list, data_receiver_syn_data_buffer
// brings the buffers into line with it.
uint32_t g_max_flush_unit_num = 64;
uint32_t g_min_alloc_records = 128;

}  // namespace

int32_t data_receiver_init(DATA_RECEIVER *receiver) {
  if (receiver == nullptr) return QV_ERR_INVALID_ARGUMENT;
  range_list_init(&receiver->_received_ranges);
  range_list_init(&receiver->_buffered_ranges);
  return list_init(&receiver->_buffers);
}

int32_t data_receiver_unit(DATA_RECEIVER *receiver) {
  if (receiver == nullptr) return QV_ERR_INVALID_ARGUMENT;
  drop_buffer_list(&receiver->_buffers);
  range_list_clear(&receiver->_received_ranges);
  range_list_clear(&receiver->_buffered_ranges);
  return QV_SUCCESS;
}

int32_t data_receiver_add_buffer(DATA_RECEIVER *receiver, const RANGE *range, char *buffer,
                                 uint32_t data_length, uint32_t buffer_length) {
  if (receiver == nullptr || range == nullptr) return QV_ERR_INVALID_ARGUMENT;
  // The insert comes first and returns on failure, so no range list names units that have no
  // buffer.
  QV_CHECK_VALUE(buffer_list_add(&receiver->_buffers, range, buffer, data_length, buffer_length));
  range_list_add_range(&receiver->_received_ranges, range, nullptr, nullptr);
  range_list_add_range(&receiver->_buffered_ranges, range, nullptr, nullptr);
  return QV_SUCCESS;
}

int32_t data_receiver_del_buffer(DATA_RECEIVER *receiver, const RANGE *range) {
  if (receiver == nullptr || range == nullptr) return QV_ERR_INVALID_ARGUMENT;
  RANGE_LIST freed;
  range_list_init(&freed);
  int32_t ret = buffer_list_delete(&receiver->_buffers, range, &freed);
  // `freed` can be wider than range: deleting unit 5 from a record that covers units 4 to 7 takes
  // all four out of both lists. The lists are corrected whatever `ret` says.
  range_list_delete_range_list(&receiver->_received_ranges, &freed);
  range_list_delete_range_list(&receiver->_buffered_ranges, &freed);
  range_list_clear(&freed);
  return ret;
}

int32_t data_receiver_erase_range(DATA_RECEIVER *receiver, const RANGE *range) {
  if (receiver == nullptr || range == nullptr) return QV_ERR_INVALID_ARGUMENT;
  if (range->num == 0) return QV_SUCCESS;
  return range_list_delete_range(&receiver->_received_ranges, range, nullptr, nullptr);
}

int32_t data_receiver_range_is_recv(DATA_RECEIVER *receiver, const RANGE *range) {
  if (receiver == nullptr || range == nullptr) return 0;
  return range_list_is_include(&receiver->_received_ranges, range);
}

int32_t data_receiver_syn_data_buffer(DATA_RECEIVER *receiver) {
  if (receiver == nullptr) return QV_ERR_INVALID_ARGUMENT;
  LIST_NODE *node = LIST_BEGIN(receiver->_buffers);
  while (node != LIST_END(receiver->_buffers)) {
    // The successor is read now because node may be erased below.
    LIST_NODE *next = LIST_NEXT(node);
    auto *record = static_cast<RANGE_DATA_BUFFER *>(LIST_VALUE(node));
    // One missing unit is enough to drop the whole record.
    if (range_list_is_include(&receiver->_received_ranges, &record->_range) == 0) {
      // The data goes back first and the record last, since the steps between still read the
      // record's range and its list node.
      drop_buffer_from_range_buffer(record);
      range_list_delete_range(&receiver->_buffered_ranges, &record->_range, nullptr, nullptr);
      list_erase(&receiver->_buffers, node);
      free_range_data_buffer_node(record);
    }
    node = next;
  }
  return QV_SUCCESS;
}

int32_t data_receiver_cp_buffer(DATA_RECEIVER *receiver, LIST *out) {
  if (receiver == nullptr || out == nullptr) return QV_ERR_INVALID_ARGUMENT;
  void *data = nullptr;
  while (list_size(&receiver->_buffers) > 0) {
    list_pop(&receiver->_buffers, &data);
    QV_CHECK_VALUE(list_push(out, data));
  }
  // The records now belong to `out`, but their units still count as received.
  return range_list_clear(&receiver->_buffered_ranges);
}

int32_t data_receiver_get_releate_data_buffer(DATA_RECEIVER *receiver, const RANGE *range,
                                              LIST *out) {
  if (receiver == nullptr) return -1;
  return get_releate_data_buffer_from_range_data_buffer_by_range(&receiver->_buffers, range, out);
}

int32_t get_data_receiver_cfg_parameter(void) {
  int32_t flush = 64, records = 128;
  settings_get_int_item("data_receiver.max_flush_unit_num", &flush);
  settings_get_int_item("data_receiver.min_alloc_range_data_buffer_num", &records);
  // A zero or negative setting falls back to the default. Without the test, -1 would turn into
  // 4294967295 in the cast.
  g_max_flush_unit_num = flush > 0 ? static_cast<uint32_t>(flush) : 64;
  g_min_alloc_records = records > 0 ? static_cast<uint32_t>(records) : 128;
  return QV_SUCCESS;
}

uint32_t get_max_flush_unit_num(void) {
  return g_max_flush_unit_num;
}

uint32_t get_min_alloc_range_data_buffer_num(void) {
  return g_min_alloc_records;
}
