// range_data_buffer: a pool buffer paired with the data units it holds, and sorted buffer lists
// of those records (a LIST of RANGE_DATA_BUFFER pointers in increasing order of first unit;
// records with equal first units keep their arrival order).
//
// Threads: the engine (frame) thread only. Records come from one slab made by
// init_range_data_buffer_slab; buffers from the data buffer pool.
#pragma once
#include "common/list.h"
#include "common/qv_define.h"
#include "common/range.h"

struct RANGE_DATA_BUFFER {
  RANGE _range;             // the units held
  uint32_t _data_length;    // bytes of data; _range.num * unit except for a partial last unit
  uint32_t _buffer_length;  // the buffer's size, a multiple of the unit
  char *_data_ptr;          // the buffer (null once it went back to the pool)
};

int32_t init_range_data_buffer_slab(uint32_t min_count);
int32_t destroy_range_data_buffer_slab(void);
int32_t alloc_range_data_buffer_node(RANGE_DATA_BUFFER **node);
int32_t free_range_data_buffer_node(RANGE_DATA_BUFFER *node);

// Makes a record and inserts it in order. 1025 when no record can be had (the list unchanged).
int32_t buffer_list_add(LIST *list, const RANGE *range, char *buffer, uint32_t data_length,
                        uint32_t buffer_length);
// Inserts an existing record in order.
int32_t buffer_list_insert_record(LIST *list, RANGE_DATA_BUFFER *record);
// Removes every record sharing a unit with range, returns its buffer and frees it; the removed
// records' ranges are added to removed (may be null).
int32_t buffer_list_delete(LIST *list, const RANGE *range, RANGE_LIST *removed);
// Inserts every record of source, in order, into destination; source keeps its entries.
int32_t buffer_list_splice(LIST *destination, LIST *source);
// Pops every record, returns its buffer and frees it.
int32_t drop_buffer_list(LIST *list);
// Pops and frees the records only (their buffers were given back already).
int32_t drop_buffer_list_without_buffer(LIST *list);
// Returns the record's buffer to the pool.
int32_t drop_buffer_from_range_buffer(RANGE_DATA_BUFFER *record);
// Pushes on out every record of list that shares a unit with range; nothing is removed. -1 for a
// null argument.
int32_t get_releate_data_buffer_from_range_data_buffer_by_range(LIST *list, const RANGE *range,
                                                                LIST *out);
int32_t range_list_add_buffer_range_list(RANGE_LIST *ranges, LIST *list);
int32_t get_range_list_from_buffer_list(LIST *list, RANGE_LIST *ranges);
int32_t range_list_erase_buffer_range_list(RANGE_LIST *ranges, LIST *list);
