// Shared by the parsers: adding a byte range to the index ranges as units.
#pragma once
#include "index_parser/index_parser.h"

// The units of [position, position + length) cut at file_size, merged into the list; 0 when
// nothing is left of them, else the list's error.
int32_t ip_add_index_range(RANGE_LIST *index_ranges, uint64_t position, uint64_t length,
                           uint64_t file_size);
