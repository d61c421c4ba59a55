// The common head of every pipe record and the range-list operations on it.
#include "connect_manager/data_pipe.h"

#include <cstring>

#include "connect_manager/pipe_interface.h"

// Keeps what a pipe has to fetch, what its resource offers and what it is fetching now, all in the
// pipe's own units. Callers speak in data units: setters convert on the way in through
// to_pipe_units, getters convert back through to_data_units. init_pipe_info must run before the
// range functions, and the interface is bound separately with dp_set_pipe_interface. Initialising
// overwrites the list heads without freeing nodes, so a pipe in use needs uninit_pipe_info first.
int32_t init_pipe_info(PIPE_INFO *pipe, uint32_t kind, RESOURCE *resource, void *owner_data) {
  if (pipe == nullptr) return -1;
  std::memset(pipe, 0, sizeof(*pipe));
  pipe->_kind = kind;
  pipe->_is_support_range = 1;
  pipe->_is_support_change_range = 1;
  pipe->_state = PIPE_STATE_IDLE;
  // The lists are initialised after the memset, which would otherwise wipe what range_list_init
  // sets.
  range_list_init(&pipe->_can_download_ranges);
  range_list_init(&pipe->_uncomplete_ranges);
  pipe->_dispatch_time = 0xFFFFFFFFu;
  pipe->_resource = resource;
  pipe->_owner_data = owner_data;
  return 0;
}

// Releases the list contents only; the record itself, its resource and its owner data are left to
// the caller.
int32_t uninit_pipe_info(PIPE_INFO *pipe) {
  if (pipe == nullptr) return -1;
  range_list_clear(&pipe->_can_download_ranges);
  range_list_clear(&pipe->_uncomplete_ranges);
  return 0;
}

// A null pipe is ignored and still gives 0, unlike the dp_ setters, which return -1.
int32_t pipe_set_err_get_buffer(PIPE_INFO *pipe, uint32_t flag) {
  if (pipe != nullptr) pipe->_err_get_buffer = flag;
  return 0;
}

uint32_t pipe_is_err_get_buffer(const PIPE_INFO *pipe) {
  return pipe ? pipe->_err_get_buffer : 0;
}

// Ranges already stored are not converted again, so they keep the units of the interface that was
// bound when they were set.
int32_t dp_set_pipe_interface(PIPE_INFO *pipe, PIPE_INTERFACE *interface) {
  if (pipe == nullptr) return -1;
  pipe->_interface = interface;
  return 0;
}

uint32_t dp_get_pipe_file_index(PIPE_INFO *pipe) {
  return pipe ? pi_get_file_index(pipe->_interface) : PIPE_FILE_INDEX_SINGLE;
}

// A data-unit range in the pipe's units (slot 2); without a converter the range is unchanged.
static RANGE to_pipe_units(PIPE_INFO *pipe, const RANGE *range) {
  // Starting from a copy gives a defined result even when the conversion writes nothing to out.
  RANGE out = *range;
  pi_pipe_set_dispatcher_range(pipe, range, &out);
  return out;
}

static RANGE to_data_units(PIPE_INFO *pipe, const RANGE *range) {
  RANGE out = *range;
  pi_pipe_get_dispatcher_range(pipe, range, &out);
  return out;
}

int32_t dp_set_download_range(PIPE_INFO *pipe, const RANGE *range) {
  if (pipe == nullptr || range == nullptr) return -1;
  pipe->_download_range = to_pipe_units(pipe, range);
  return 0;
}

int32_t dp_get_download_range(PIPE_INFO *pipe, RANGE *out) {
  if (pipe == nullptr || out == nullptr) return -1;
  // An empty range skips the conversion, so callers can test for num 0 whatever the pipe's
  // converter would do with it.
  if (pipe->_download_range.num == 0) {
    *out = RANGE{0, 0};
    return 0;
  }
  *out = to_data_units(pipe, &pipe->_download_range);
  return 0;
}

int32_t dp_clear_download_range(PIPE_INFO *pipe) {
  if (pipe == nullptr) return -1;
  pipe->_download_range = RANGE{0, 0};
  return 0;
}

int32_t dp_add_uncomplete_ranges(PIPE_INFO *pipe, const RANGE *range) {
  if (pipe == nullptr || range == nullptr) return -1;
  // Converted before the list is touched; adding and deleting must use the same units, or a delete
  // would miss what was added.
  RANGE r = to_pipe_units(pipe, range);
  return qv_map_ret(range_list_add_range(&pipe->_uncomplete_ranges, &r, nullptr, nullptr));
}

int32_t dp_delete_uncomplete_ranges(PIPE_INFO *pipe, const RANGE *range) {
  if (pipe == nullptr || range == nullptr) return -1;
  RANGE r = to_pipe_units(pipe, range);
  return qv_map_ret(range_list_delete_range(&pipe->_uncomplete_ranges, &r, nullptr, nullptr));
}

int32_t dp_get_uncomplete_ranges_head_range(PIPE_INFO *pipe, RANGE *out) {
  if (pipe == nullptr || out == nullptr) return -1;
  // Only looks at the first range; it stays in the list until it is deleted or the list is
  // cleared.
  if (pipe->_uncomplete_ranges.head == nullptr) {
    *out = RANGE{0, 0};
    return 0;
  }
  *out = to_data_units(pipe, &pipe->_uncomplete_ranges.head->range);
  return 0;
}

uint32_t dp_get_uncomplete_ranges_list_size(PIPE_INFO *pipe) {
  return pipe ? range_list_size(&pipe->_uncomplete_ranges) : 0;
}

int32_t dp_clear_uncomplete_ranges_list(PIPE_INFO *pipe) {
  if (pipe == nullptr) return -1;
  return range_list_clear(&pipe->_uncomplete_ranges);
}

int32_t dp_add_can_download_ranges(PIPE_INFO *pipe, const RANGE *range) {
  if (pipe == nullptr || range == nullptr) return -1;
  // Same units as the uncomplete list, which lets the two lists be intersected directly.
  RANGE r = to_pipe_units(pipe, range);
  return qv_map_ret(range_list_add_range(&pipe->_can_download_ranges, &r, nullptr, nullptr));
}

uint32_t dp_get_can_download_ranges_list_size(PIPE_INFO *pipe) {
  return pipe ? range_list_size(&pipe->_can_download_ranges) : 0;
}

int32_t dp_clear_can_download_ranges_list(PIPE_INFO *pipe) {
  if (pipe == nullptr) return -1;
  return range_list_clear(&pipe->_can_download_ranges);
}

int32_t dp_adjust_uncomplete_2_can_download_ranges(PIPE_INFO *pipe) {
  if (pipe == nullptr) return -1;
  // No conversion is needed, as both lists hold pipe units. With units 0 to 9 uncomplete and 5 to
  // 14 available, 5 to 9 remain; the can-download list is the filter.
  return qv_map_ret(range_list_adjust(&pipe->_uncomplete_ranges, &pipe->_can_download_ranges));
}
