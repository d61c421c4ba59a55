// The `pi_` calls from a pipe to its owner, and the tables they go through.
#include "connect_manager/pipe_interface.h"

#include <cstring>

#include "data_manager/data_buffer_pool.h"

// Carries a pipe's calls to whatever owner was bound to it, by looking up one handler slot in the
// interface's table and calling it. The interface must be filled here and the table's slots set by
// the `pft_` functions before calls have an effect; a missing link in that chain generally yields
// a default answer, not an error. The buffer calls go further and deal with the data buffer pool
// directly when there is no interface. Only the table pointer is stored, so a slot changed later
// affects each interface that shares the table.
int32_t pi_init_pipe_interface(PIPE_INTERFACE *interface, uint32_t owner_kind, uint32_t file_index,
                               void *owner, PIPE_FUNCTION_TABLE *table) {
  if (interface == nullptr) return -1;
  interface->_owner_kind = owner_kind;
  interface->_file_index = file_index;
  interface->_owner = owner;
  interface->_table = table;
  return 0;
}

// Folds a null pipe, a missing interface and a null table into one null result. The calls that get
// and free buffers cannot use it, because they treat a missing interface differently from a
// missing table.
static PIPE_FUNCTION_TABLE *table_of(PIPE_INFO *pipe) {
  if (pipe == nullptr || pipe->_interface == nullptr) return nullptr;
  return pipe->_interface->_table;
}

int32_t pi_pipe_change_range(PIPE_INFO *pipe, const RANGE *range, uint32_t reset_flag) {
  PIPE_FUNCTION_TABLE *t = table_of(pipe);
  if (t == nullptr || t->_change_range == nullptr) return 0;
  return t->_change_range(pipe, range, reset_flag);
}

int32_t pi_pipe_get_dispatcher_range(PIPE_INFO *pipe, const RANGE *range, RANGE *out) {
  PIPE_FUNCTION_TABLE *t = table_of(pipe);
  // Here 0 is returned without writing out, so a caller that goes on to use out must have filled
  // it beforehand.
  if (t == nullptr || t->_get_dispatcher_range == nullptr) return 0;
  return t->_get_dispatcher_range(pipe, range, out);
}

int32_t pi_pipe_set_dispatcher_range(PIPE_INFO *pipe, const RANGE *range, RANGE *out) {
  PIPE_FUNCTION_TABLE *t = table_of(pipe);
  if (t == nullptr || t->_set_dispatcher_range == nullptr) return 0;
  return t->_set_dispatcher_range(pipe, range, out);
}

uint64_t pi_get_file_size(PIPE_INFO *pipe) {
  PIPE_FUNCTION_TABLE *t = table_of(pipe);
  if (t == nullptr || t->_get_file_size == nullptr) return 0;
  return t->_get_file_size(pipe);
}

int32_t pi_set_file_size(PIPE_INFO *pipe, uint64_t size) {
  PIPE_FUNCTION_TABLE *t = table_of(pipe);
  if (t == nullptr || t->_set_file_size == nullptr) return 0;
  return t->_set_file_size(pipe, size);
}

int32_t pi_get_data_buffer(PIPE_INFO *pipe, char **buffer, uint32_t *length) {
  if (buffer == nullptr || length == nullptr) return -1;
  // With no interface there is no owner to ask, so the buffer comes straight from the pool. The
  // pool call takes the length first and the buffer second, the reverse of this function.
  if (pipe == nullptr || pipe->_interface == nullptr)
    return dm_get_buffer_from_data_buffer(length, buffer);
  PIPE_FUNCTION_TABLE *t = pipe->_interface->_table;
  // This 0 does not mean a buffer was obtained: *buffer and *length are untouched, so the caller
  // should pass *buffer as null and test it afterwards.
  if (t == nullptr || t->_get_data_buffer == nullptr) return 0;
  return t->_get_data_buffer(pipe, buffer, length);
}

int32_t pi_free_data_buffer(PIPE_INFO *pipe, char **buffer, uint32_t length) {
  // A buffer that is already null counts as freed: the answer is 0 and neither the owner nor the
  // pool is called.
  if (buffer == nullptr || *buffer == nullptr) return 0;
  if (pipe == nullptr || pipe->_interface == nullptr)
    return dm_free_buffer_to_data_buffer(length, buffer);
  PIPE_FUNCTION_TABLE *t = pipe->_interface->_table;
  if (t == nullptr || t->_free_data_buffer == nullptr) return 0;
  return t->_free_data_buffer(pipe, buffer, length);
}

// The owner's answer and the fate of the buffer are separate: even when the handler fails, its
// error is returned only after the buffer has been dealt with. A leftover buffer is returned under
// its full buffer_length, not data_length, so 1000 bytes of data in a 16384-byte buffer go back as
// 16384.
int32_t pi_put_data(PIPE_INFO *pipe, const RANGE *range, char **buffer, uint32_t data_length,
                    uint32_t buffer_length, RESOURCE *resource) {
  if (buffer == nullptr) return -1;
  int32_t ret = 0;
  PIPE_FUNCTION_TABLE *t = table_of(pipe);
  // A null *buffer skips the owner and yields 0, as does a missing handler, so 0 alone does not
  // prove that data was stored.
  if (t != nullptr && t->_put_data != nullptr && *buffer != nullptr)
    ret = t->_put_data(pipe, range, buffer, data_length, buffer_length, resource);
  // The pipe gave the buffer away with this call: whatever the owner did not keep or free goes
  // back to the pool here, so it can neither leak nor be freed twice.
  if (*buffer != nullptr) dm_free_buffer_to_data_buffer(buffer_length, buffer);
  *buffer = nullptr;
  return ret;
}

int32_t pi_notify_dispatch_data_finish(PIPE_INFO *pipe) {
  PIPE_FUNCTION_TABLE *t = table_of(pipe);
  if (t == nullptr || t->_notify_dispatch_data_finish == nullptr) return 0;
  return t->_notify_dispatch_data_finish(pipe);
}

int32_t pi_get_file_type(PIPE_INFO *pipe) {
  PIPE_FUNCTION_TABLE *t = table_of(pipe);
  if (t == nullptr || t->_get_file_type == nullptr) return 0;
  return t->_get_file_type(pipe);
}

uint32_t pi_get_pipe_interface_type(PIPE_INFO *pipe) {
  if (pipe == nullptr || pipe->_interface == nullptr) return PIPE_OWNER_NONE;
  return pipe->_interface->_owner_kind;
}

uint32_t pi_get_file_index(PIPE_INTERFACE *interface) {
  // Without an interface the answer is the same as for a single-file task, so the two cases cannot
  // be told apart here.
  return interface ? interface->_file_index : PIPE_FILE_INDEX_SINGLE;
}

// Generates one setter per slot. The handler type is an argument, so a function with the wrong
// signature does not compile; a null handler is accepted and empties the slot.
#define PFT_REGISTER(name, field, type)              \
  int32_t name(PIPE_FUNCTION_TABLE *table, type h) { \
    if (table == nullptr) return -1;                 \
    table->field = h;                                \
    return 0;                                        \
  }

// The two dispatcher-range setters take the same handler type, so the compiler cannot notice if
// one is used for the other.
PFT_REGISTER(pft_register_change_range_handler, _change_range, PIPE_CHANGE_RANGE_HANDLER)
PFT_REGISTER(pft_register_get_dispatcher_range_handler, _get_dispatcher_range,
             PIPE_CONVERT_RANGE_HANDLER)
PFT_REGISTER(pft_register_set_dispatcher_range_handler, _set_dispatcher_range,
             PIPE_CONVERT_RANGE_HANDLER)
PFT_REGISTER(pft_register_get_file_size_handler, _get_file_size, PIPE_GET_FILE_SIZE_HANDLER)
PFT_REGISTER(pft_register_set_file_size_handler, _set_file_size, PIPE_SET_FILE_SIZE_HANDLER)
PFT_REGISTER(pft_register_get_data_buffer_handler, _get_data_buffer, PIPE_GET_DATA_BUFFER_HANDLER)
PFT_REGISTER(pft_register_free_data_buffer_handler, _free_data_buffer,
             PIPE_FREE_DATA_BUFFER_HANDLER)
PFT_REGISTER(pft_register_put_data_handler, _put_data, PIPE_PUT_DATA_HANDLER)
PFT_REGISTER(pft_register_read_data_handler, _read_data, PIPE_READ_DATA_HANDLER)
PFT_REGISTER(pft_register_notify_dispatch_data_finish_handler, _notify_dispatch_data_finish,
             PIPE_NOTIFY_HANDLER)
PFT_REGISTER(pft_register_get_file_type_handler, _get_file_type, PIPE_GET_FILE_TYPE_HANDLER)
PFT_REGISTER(pft_register_get_checked_range_list_handler, _get_checked_range_list,
             PIPE_GET_RANGE_LIST_HANDLER)

int32_t pft_clear_func_table(PIPE_FUNCTION_TABLE *table) {
  if (table == nullptr) return -1;
  // Zeroing the whole table leaves null pointers in the slots, which is the state the `pi_` calls
  // test for before calling a handler.
  std::memset(table, 0, sizeof(*table));
  return 0;
}
