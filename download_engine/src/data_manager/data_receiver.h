// The data receiver of one task: the buffers of downloaded data not yet written, with the units
// received so far and the units still only in memory.
//
// Invariants: `_buffered_ranges` is the union of the ranges of `_buffers`, and lies inside
// `_received_ranges`. Threads: the engine (frame) thread only.
#pragma once
#include "common/list.h"
#include "common/range.h"
#include "data_manager/range_data_buffer.h"

struct DATA_RECEIVER {
  RANGE_LIST _received_ranges;  // every unit that arrived and was not thrown away again
  RANGE_LIST _buffered_ranges;  // the units held in _buffers
  LIST _buffers;                // RANGE_DATA_BUFFER records in unit order
};

int32_t data_receiver_init(DATA_RECEIVER *receiver);
// Drops every buffer and clears both range lists.
int32_t data_receiver_unit(DATA_RECEIVER *receiver);
// The receiver takes the buffer: its range joins both range lists. On an error (-1 for the
// generic failure) nothing changes and the caller keeps the buffer.
int32_t data_receiver_add_buffer(DATA_RECEIVER *receiver, const RANGE *range, char *buffer,
                                 uint32_t data_length, uint32_t buffer_length);
// Frees every record sharing a unit with range; all units of the freed records leave both lists.
int32_t data_receiver_del_buffer(DATA_RECEIVER *receiver, const RANGE *range);
// Removes range from the received units only.
int32_t data_receiver_erase_range(DATA_RECEIVER *receiver, const RANGE *range);
int32_t data_receiver_range_is_recv(DATA_RECEIVER *receiver, const RANGE *range);
// Gives back every buffer whose range is no longer wholly received; its record leaves the list
// and its units leave the buffered ranges. The receiver owns its records, so the record is freed.
int32_t data_receiver_syn_data_buffer(DATA_RECEIVER *receiver);
// Moves every record to the end of out and clears the buffered units; the received units stay.
int32_t data_receiver_cp_buffer(DATA_RECEIVER *receiver, LIST *out);
int32_t data_receiver_get_releate_data_buffer(DATA_RECEIVER *receiver, const RANGE *range,
                                              LIST *out);

// Reads "data_receiver.max_flush_unit_num" (64) and
// "data_receiver.min_alloc_range_data_buffer_num" (128).
int32_t get_data_receiver_cfg_parameter(void);
uint32_t get_max_flush_unit_num(void);
uint32_t get_min_alloc_range_data_buffer_num(void);
