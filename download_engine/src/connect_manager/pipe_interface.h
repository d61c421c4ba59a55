// pipe_interface and pipe_function_table: how a pipe reaches its owner (a task's data manager, or
// the mini HTTP client) without knowing it. The owner binds an interface {owner kind, file index,
// owner, table} to the pipe (dp_set_pipe_interface); the pipe calls the `pi_` functions below,
// each of which goes through one slot of the interface's table.
//
// Data buffers: a pipe takes a buffer with pi_get_data_buffer and hands it over filled with
// pi_put_data, or gives it back unused with pi_free_data_buffer. pi_put_data always takes the
// buffer: on every path (owner accepts, owner refuses, no interface, no handler) the buffer ends
// in the owner's receiver or back in the data buffer pool, exactly once, and *buffer is null when
// it returns. A put-data handler must clear *buffer when it keeps or frees the buffer; whatever it
// leaves in *buffer goes back to the pool.
//
// Threads: the engine (frame) thread only.
#pragma once
#include "common/range.h"
#include "connect_manager/data_pipe.h"
#include "data_manager/file_manager.h"

#define PIPE_OWNER_DATA_MANAGER 0  // the owner is a task's data manager
#define PIPE_OWNER_NONE 5          // pi_get_pipe_interface_type without an interface
#define PIPE_FILE_INDEX_SINGLE 0xFFFFFFFFu

// File types answered by slot 10.
#define PIPE_FILE_TYPE_UNKNOWN 0  // no suffix yet
#define PIPE_FILE_TYPE_BINARY 1
#define PIPE_FILE_TYPE_OTHER 2

// Results a pipe meets from its owner.
#define PIPE_ERR_NO_BUFFER 6146       // no data buffer free now: ask again later
#define PIPE_ERR_NO_MEMORY 1025       // likewise
#define PIPE_ERR_SIZE_TRY_LATER 6160  // a small size before the hub answered
#define PIPE_ERR_SIZE_REFUSED 6161    // a small size for a file known to be large
#define PIPE_ERR_SIZE_MISMATCH 6153   // size 0, or a size differing from the hub's

#define PIPE_FUNCTION_SLOTS 12

typedef int32_t (*PIPE_CHANGE_RANGE_HANDLER)(PIPE_INFO *pipe, const RANGE *range,
                                             uint32_t reset_flag);
typedef int32_t (*PIPE_CONVERT_RANGE_HANDLER)(PIPE_INFO *pipe, const RANGE *range, RANGE *out);
typedef uint64_t (*PIPE_GET_FILE_SIZE_HANDLER)(PIPE_INFO *pipe);
typedef int32_t (*PIPE_SET_FILE_SIZE_HANDLER)(PIPE_INFO *pipe, uint64_t size);
typedef int32_t (*PIPE_GET_DATA_BUFFER_HANDLER)(PIPE_INFO *pipe, char **buffer, uint32_t *length);
typedef int32_t (*PIPE_FREE_DATA_BUFFER_HANDLER)(PIPE_INFO *pipe, char **buffer, uint32_t length);
typedef int32_t (*PIPE_PUT_DATA_HANDLER)(PIPE_INFO *pipe, const RANGE *range, char **buffer,
                                         uint32_t data_length, uint32_t buffer_length,
                                         RESOURCE *resource);
typedef int32_t (*PIPE_READ_DATA_HANDLER)(PIPE_INFO *pipe, RANGE_DATA_BUFFER *request,
                                          FM_READ_CALLBACK callback, void *user);
typedef int32_t (*PIPE_NOTIFY_HANDLER)(PIPE_INFO *pipe);
typedef int32_t (*PIPE_GET_FILE_TYPE_HANDLER)(PIPE_INFO *pipe);
typedef RANGE_LIST *(*PIPE_GET_RANGE_LIST_HANDLER)(PIPE_INFO *pipe);

// The twelve owner operations, in slot order.
struct PIPE_FUNCTION_TABLE {
  PIPE_CHANGE_RANGE_HANDLER _change_range;              // 0
  PIPE_CONVERT_RANGE_HANDLER _get_dispatcher_range;     // 1: pipe units to data units
  PIPE_CONVERT_RANGE_HANDLER _set_dispatcher_range;     // 2: data units to pipe units
  PIPE_GET_FILE_SIZE_HANDLER _get_file_size;            // 3: 0 while unknown
  PIPE_SET_FILE_SIZE_HANDLER _set_file_size;            // 4
  PIPE_GET_DATA_BUFFER_HANDLER _get_data_buffer;        // 5
  PIPE_FREE_DATA_BUFFER_HANDLER _free_data_buffer;      // 6
  PIPE_PUT_DATA_HANDLER _put_data;                      // 7
  PIPE_READ_DATA_HANDLER _read_data;                    // 8: stored data, for uploading
  PIPE_NOTIFY_HANDLER _notify_dispatch_data_finish;     // 9
  PIPE_GET_FILE_TYPE_HANDLER _get_file_type;            // 10
  PIPE_GET_RANGE_LIST_HANDLER _get_checked_range_list;  // 11
};

struct PIPE_INTERFACE {
  uint32_t _owner_kind;  // PIPE_OWNER_DATA_MANAGER, or another owner's kind
  uint32_t _file_index;  // PIPE_FILE_INDEX_SINGLE for a single-file task
  void *_owner;
  PIPE_FUNCTION_TABLE *_table;
};

int32_t pi_init_pipe_interface(PIPE_INTERFACE *interface, uint32_t owner_kind, uint32_t file_index,
                               void *owner, PIPE_FUNCTION_TABLE *table);

// Calls from a pipe to its owner. Without an interface or handler each answers 0 and does
// nothing, except the buffer calls (see each line).
int32_t pi_pipe_change_range(PIPE_INFO *pipe, const RANGE *range, uint32_t reset_flag);
// Without interface or handler: 0, out unchanged.
int32_t pi_pipe_get_dispatcher_range(PIPE_INFO *pipe, const RANGE *range, RANGE *out);
int32_t pi_pipe_set_dispatcher_range(PIPE_INFO *pipe, const RANGE *range, RANGE *out);
uint64_t pi_get_file_size(PIPE_INFO *pipe);
// 0, 6160 (try again later), 6161, 6153 or another error of the owner.
int32_t pi_set_file_size(PIPE_INFO *pipe, uint64_t size);
// A buffer of *length bytes rounded up to whole units (*length becomes its size). Without an
// interface, from the data buffer pool; with an interface but no handler, 0 and no buffer.
// 6146 or 1025 when none is free now.
int32_t pi_get_data_buffer(PIPE_INFO *pipe, char **buffer, uint32_t *length);
// Without an interface, back to the pool; with an interface but no handler, nothing.
int32_t pi_free_data_buffer(PIPE_INFO *pipe, char **buffer, uint32_t length);
// Hands a filled buffer to the owner: range {first unit, units}, data_length bytes of data in a
// buffer of buffer_length bytes. Always takes the buffer (*buffer is null afterwards); the owner's
// answer, or 0 without an interface or handler.
int32_t pi_put_data(PIPE_INFO *pipe, const RANGE *range, char **buffer, uint32_t data_length,
                    uint32_t buffer_length, RESOURCE *resource);
int32_t pi_notify_dispatch_data_finish(PIPE_INFO *pipe);
int32_t pi_get_file_type(PIPE_INFO *pipe);
// The owner kind, PIPE_OWNER_NONE without an interface.
uint32_t pi_get_pipe_interface_type(PIPE_INFO *pipe);
// The file index, -1 without an interface.
uint32_t pi_get_file_index(PIPE_INTERFACE *interface);

// Filling and emptying a table slot by slot.
int32_t pft_register_change_range_handler(PIPE_FUNCTION_TABLE *table, PIPE_CHANGE_RANGE_HANDLER h);
int32_t pft_register_get_dispatcher_range_handler(PIPE_FUNCTION_TABLE *table,
                                                  PIPE_CONVERT_RANGE_HANDLER h);
int32_t pft_register_set_dispatcher_range_handler(PIPE_FUNCTION_TABLE *table,
                                                  PIPE_CONVERT_RANGE_HANDLER h);
int32_t pft_register_get_file_size_handler(PIPE_FUNCTION_TABLE *table,
                                           PIPE_GET_FILE_SIZE_HANDLER h);
int32_t pft_register_set_file_size_handler(PIPE_FUNCTION_TABLE *table,
                                           PIPE_SET_FILE_SIZE_HANDLER h);
int32_t pft_register_get_data_buffer_handler(PIPE_FUNCTION_TABLE *table,
                                             PIPE_GET_DATA_BUFFER_HANDLER h);
int32_t pft_register_free_data_buffer_handler(PIPE_FUNCTION_TABLE *table,
                                              PIPE_FREE_DATA_BUFFER_HANDLER h);
int32_t pft_register_put_data_handler(PIPE_FUNCTION_TABLE *table, PIPE_PUT_DATA_HANDLER h);
int32_t pft_register_read_data_handler(PIPE_FUNCTION_TABLE *table, PIPE_READ_DATA_HANDLER h);
int32_t pft_register_notify_dispatch_data_finish_handler(PIPE_FUNCTION_TABLE *table,
                                                         PIPE_NOTIFY_HANDLER h);
int32_t pft_register_get_file_type_handler(PIPE_FUNCTION_TABLE *table,
                                           PIPE_GET_FILE_TYPE_HANDLER h);
int32_t pft_register_get_checked_range_list_handler(PIPE_FUNCTION_TABLE *table,
                                                    PIPE_GET_RANGE_LIST_HANDLER h);
int32_t pft_clear_func_table(PIPE_FUNCTION_TABLE *table);

// The process-wide common table, whose handlers act on the pipe's owner data manager.
PIPE_FUNCTION_TABLE *pft_get_common_pipe_function_table(void);
// Fills the common table (at the connect manager module's start) / clears all twelve slots.
int32_t build_globla_pipe_function_table(void);
int32_t clear_globla_pipe_function_table(void);
