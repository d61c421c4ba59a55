// The common pipe function table: the owner operations of a task's data manager, reached from
// the pipe's owner data.
#include "connect_manager/pipe_interface.h"
#include "connect_manager/pipe_kind_ops.h"
#include "data_manager/data_manager.h"

namespace {

// Forwards a pipe's requests to the data manager held in the pipe's owner data, through one
// process-wide table. build_globla_pipe_function_table must run first; before it, and after the
// clear, the slots are null and the `pi_` calls fall back to their defaults. Range changes instead
// go back to the pipe's own protocol through its kind table, and range conversion is a plain copy.
// The handlers take the owner from the pipe itself, not from the bound interface.
PIPE_FUNCTION_TABLE g_common_table;

// The cast is unchecked, so only pipes whose owner data is a DATA_MANAGER may be bound to this
// table.
DATA_MANAGER *owner_of(PIPE_INFO *pipe) {
  return static_cast<DATA_MANAGER *>(pipe->_owner_data);
}

int32_t common_pipe_change_range_handle(PIPE_INFO *pipe, const RANGE *range, uint32_t reset) {
  const PIPE_KIND_OPS *ops = cm_get_pipe_kind_ops(pipe->_kind);
  // An unregistered kind or an empty slot also gives 0, so the result alone does not show that the
  // ranges changed.
  if (ops == nullptr || ops->_pipe_change_ranges == nullptr) return 0;
  // Only peer pipes receive the caller's reset flag; an HTTP or FTP call with reset 1 arrives as
  // 0.
  return ops->_pipe_change_ranges(pipe, range, pipe->_kind == PIPE_KIND_PEER ? reset : 0);
}

int32_t common_pipe_copy_range(PIPE_INFO *, const RANGE *range, RANGE *out) {
  // Pipe units and data units coincide for this owner, so {5, 3} comes out as {5, 3}; when either
  // argument is null, out is not written.
  if (range != nullptr && out != nullptr) *out = *range;
  return 0;
}

uint64_t common_pipe_get_file_size(PIPE_INFO *pipe) {
  return owner_of(pipe) != nullptr ? dm_get_file_size(owner_of(pipe)) : 0;
}

int32_t common_pipe_set_file_size(PIPE_INFO *pipe, uint64_t size) {
  return owner_of(pipe) != nullptr ? dm_set_file_size(owner_of(pipe), size) : 0;
}

int32_t common_pipe_get_data_buffer_handler(PIPE_INFO *pipe, char **buffer, uint32_t *length) {
  return dm_get_data_buffer(owner_of(pipe), buffer, length);
}

int32_t common_pipe_free_data_buffer_handler(PIPE_INFO *pipe, char **buffer, uint32_t length) {
  return dm_free_data_buffer(owner_of(pipe), buffer, length);
}

int32_t common_pipe_put_data_handler(PIPE_INFO *pipe, const RANGE *range, char **buffer,
                                     uint32_t data_length, uint32_t buffer_length,
                                     RESOURCE *resource) {
  if (owner_of(pipe) == nullptr) return 0;  // the caller returns the buffer to the pool
  return dm_put_data(owner_of(pipe), range, buffer, data_length, buffer_length, resource);
}

int32_t common_pipe_read_data_handler(PIPE_INFO *pipe, RANGE_DATA_BUFFER *request,
                                      FM_READ_CALLBACK callback, void *user) {
  return dm_asyn_read_data_buffer(owner_of(pipe), request, callback, user);
}

int32_t common_pipe_notify_dispatch_data_finish_handler(PIPE_INFO *pipe) {
  return owner_of(pipe) != nullptr ? dm_notify_dispatch_data_finish(owner_of(pipe), pipe) : 0;
}

int32_t common_pipe_get_file_type_handler(PIPE_INFO *pipe) {
  return owner_of(pipe) != nullptr ? dm_get_file_type(owner_of(pipe)) : 0;
}

RANGE_LIST *common_pipe_get_checked_range_list_handler(PIPE_INFO *pipe) {
  return owner_of(pipe) != nullptr ? dm_get_checked_range_list(owner_of(pipe)) : nullptr;
}

}  // namespace

PIPE_FUNCTION_TABLE *pft_get_common_pipe_function_table(void) {
  return &g_common_table;
}

int32_t build_globla_pipe_function_table(void) {
  PIPE_FUNCTION_TABLE *t = &g_common_table;
  pft_register_change_range_handler(t, common_pipe_change_range_handle);
  // One handler serves both directions because a copy is its own inverse.
  pft_register_get_dispatcher_range_handler(t, common_pipe_copy_range);
  pft_register_set_dispatcher_range_handler(t, common_pipe_copy_range);
  pft_register_get_file_size_handler(t, common_pipe_get_file_size);
  pft_register_set_file_size_handler(t, common_pipe_set_file_size);
  pft_register_get_data_buffer_handler(t, common_pipe_get_data_buffer_handler);
  pft_register_free_data_buffer_handler(t, common_pipe_free_data_buffer_handler);
  pft_register_put_data_handler(t, common_pipe_put_data_handler);
  pft_register_read_data_handler(t, common_pipe_read_data_handler);
  pft_register_notify_dispatch_data_finish_handler(t,
                                                   common_pipe_notify_dispatch_data_finish_handler);
  pft_register_get_file_type_handler(t, common_pipe_get_file_type_handler);
  pft_register_get_checked_range_list_handler(t, common_pipe_get_checked_range_list_handler);
  return 0;
}

int32_t clear_globla_pipe_function_table(void) {
  // This nulls the slots but the table's address stays valid, so interfaces that still point to it
  // get the defaults of the `pi_` calls.
  return pft_clear_func_table(&g_common_table);
}
