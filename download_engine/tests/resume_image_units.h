// The units a resume file's image names as written, with where each one's bytes lie in the data
// file: at its own place in range mode, in its block's slot in block mode.
#ifndef DOWNLOAD_ENGINE_TESTS_RESUME_IMAGE_UNITS_H_
#define DOWNLOAD_ENGINE_TESTS_RESUME_IMAGE_UNITS_H_

#include <cstdint>
#include <vector>

#include "common/qv_bytebuffer.h"
#include "data_manager/file_manager.h"
#include "data_manager/file_info.h"

namespace dmtest {

struct NamedUnit {
  uint32_t unit;
  int64_t offset;  // in the data file; -1 when no saved slot holds the unit's block
};

// The image's named units in order, for a download of file_size bytes whose data file is
// data_length bytes long (UINT64_MAX: not checked). False when its block index array does not
// decode.
inline bool resume_image_units(const RESUME_FILE_IMAGE &image, uint64_t file_size,
                               uint64_t data_length, uint32_t unit_size,
                               std::vector<NamedUnit> *out) {
  out->clear();
  std::vector<int64_t> slot_of_block;
  if (image.write_mode == FM_WRITE_MODE_BLOCK) {
    char *rest = const_cast<char *>(image.rest);
    int32_t rest_left = image.rest_length;
    BLOCK_INDEX_ENTRY *entries = nullptr;
    uint32_t count = 0, used = 0;
    if (block_index_array_decode(&rest, &rest_left, file_size, image.block_size, data_length,
                                 &entries, &count, &used) != 0 ||
        entries == nullptr)
      return false;
    slot_of_block.assign(count, -1);
    for (uint32_t s = 0; s < used; ++s) {
      if (entries[s].valid == 1) slot_of_block[entries[s].block] = s;
    }
    delete[] entries;
  }
  char *p = const_cast<char *>(image.ranges);
  int32_t left = static_cast<int32_t>(image.range_count * 8);
  for (uint32_t r = 0; r < image.range_count; ++r) {
    int32_t first = 0, count = 0;
    qv_get_int32_from_lt(&p, &left, &first);
    qv_get_int32_from_lt(&p, &left, &count);
    for (uint64_t u = uint32_t(first); u < uint64_t(uint32_t(first)) + uint32_t(count); ++u) {
      const uint64_t from = u * unit_size;
      int64_t at = static_cast<int64_t>(from);
      if (image.write_mode == FM_WRITE_MODE_BLOCK) {
        const uint64_t block = from / image.block_size;
        at = block < slot_of_block.size() && slot_of_block[block] >= 0
                 ? static_cast<int64_t>(uint64_t(slot_of_block[block]) * image.block_size +
                                        from % image.block_size)
                 : -1;
      }
      out->push_back(NamedUnit{static_cast<uint32_t>(u), at});
    }
  }
  return true;
}

}  // namespace dmtest

#endif  // DOWNLOAD_ENGINE_TESTS_RESUME_IMAGE_UNITS_H_
