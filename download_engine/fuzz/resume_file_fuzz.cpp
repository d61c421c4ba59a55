// Loads arbitrary bytes as a resume file: the decoder of every stored version, the application
// of its ranges, bitmap and sizes to a file record, and the block index array of version 6
// against a data file of a length taken from the input.
#include <cstdint>
#include <cstring>

#include "common/qv_os.h"
#include "common/range.h"
#include "common/settings.h"
#include "data_manager/file_info.h"
#include "data_manager/range_data_buffer.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vz_os_init();
  settings_initialize();
  init_range_module();
  init_range_data_buffer_slab(16);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  RESUME_FILE_IMAGE image;
  if (resume_file_decode(reinterpret_cast<const char *>(data), static_cast<uint32_t>(size),
                         &image) != 0) {
    return 0;
  }
  static FILE_INFO file;
  init_file_info(&file, nullptr);
  if (file_info_apply_resume_image(&file, &image) == 0 && image.version == 6 &&
      file._file_size != 0) {
    uint64_t data_length = 0;
    if (size >= 8) memcpy(&data_length, data + size - 8, 8);
    char *p = const_cast<char *>(image.rest);
    int32_t left = image.rest_length;
    BLOCK_INDEX_ENTRY *entries = nullptr;
    uint32_t count = 0, used = 0;
    if (block_index_array_decode(&p, &left, file._file_size, file._block_size, data_length,
                                 &entries, &count, &used) == 0) {
      for (uint32_t i = 0; i < used; ++i) {
        if (entries[i].valid == 1 && entries[i].block >= count) __builtin_trap();
      }
      delete[] entries;
    }
  }
  unit_file_info(&file);
  return 0;
}
