// Chooses the parser by kind and the fallback for files of an unknown kind.
#include "index_parser/index_parser.h"

#include "index_parser/index_parser_internal.h"

int32_t ip_add_index_range(RANGE_LIST *index_ranges, uint64_t position, uint64_t length,
                           uint64_t file_size) {
  RANGE range = pos_length_to_range(position, length, file_size);
  // An empty range is a success that leaves the list untouched, so a parser need not check first
  // whether its range has any length.
  if (range.num == 0) return QV_SUCCESS;
  return range_list_add_range(index_ranges, &range, nullptr, nullptr);
}

// Looks at no byte of the head, so it cannot fail on a short one. The bit rate is set before the
// range is added and stands even if the list returns an error.
int32_t ip_get_index_range_list_unknown_by_file_head(uint64_t file_size, RANGE_LIST *index_ranges,
                                                     uint32_t *bit_rate) {
  *bit_rate = IP_UNKNOWN_BIT_RATE;
  return ip_add_index_range(index_ranges, 0, get_data_unit_size(), file_size);
}

int32_t ip_get_index_range_list_by_file_head(const char *head, uint32_t head_length,
                                             uint64_t file_size, int32_t kind,
                                             RANGE_LIST *index_ranges, uint32_t *bit_rate,
                                             uint32_t *second_word) {
  // The kind is taken from the caller and not checked against the head here; a wrong kind only
  // shows in what the chosen parser returns.
  switch (kind) {
    case IP_KIND_RM:
      return ip_get_index_range_list_rmvb_by_file_head(head, head_length, file_size, index_ranges,
                                                       bit_rate);
    case IP_KIND_ASF:
      return ip_get_index_range_list_wmv_by_file_head(head, head_length, file_size, index_ranges,
                                                      bit_rate);
    case IP_KIND_FLV:
      return ip_get_index_range_list_flv_by_file_head(head, head_length, file_size, index_ranges,
                                                      bit_rate, second_word);
    // Takes IP_KIND_UNKNOWN and any unlisted number, such as 3.
    default:
      return ip_get_index_range_list_unknown_by_file_head(file_size, index_ranges, bit_rate);
  }
}
