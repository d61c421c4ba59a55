// What the three index fuzz targets share: arbitrary bytes parsed as the head of a film of one
// kind; every read must stay within the head and every index range within the file.
#pragma once

#include <cstdint>

#include "common/qv_os.h"
#include "common/range.h"
#include "index_parser/index_parser.h"

inline void index_fuzz_init() {
  vz_os_init();
  init_range_module();
}

inline int index_fuzz_one(const uint8_t *data, size_t size, int32_t kind) {
  // The head lies in a buffer of its own length, so a read past it is caught.
  uint8_t *head = new uint8_t[size];
  for (size_t i = 0; i < size; ++i) head[i] = data[i];
  uint64_t file_size = static_cast<uint64_t>(size) * 3 + 1000000;
  RANGE_LIST list;
  range_list_init(&list);
  uint32_t bit_rate = 0, second = 7;
  ip_get_index_range_list_by_file_head(reinterpret_cast<const char *>(head),
                                       static_cast<uint32_t>(size), file_size, kind, &list,
                                       &bit_rate, &second);
  uint32_t units = compute_unit_num(file_size);
  for (RANGE_LIST_NODE *n = list.head; n != nullptr; n = n->next) {
    if (n->range.num == 0 || n->range.index + n->range.num > units) __builtin_trap();
  }
  range_list_clear(&list);
  delete[] head;
  return 0;
}
