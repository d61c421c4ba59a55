// Every catalogue document kind, fed the same input as a buffer and as a file: the parse must
// end with a status and leave a record that cleans without a fault or a leak.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "common/qv_os.h"
#include "movie_data_xml.h"

namespace {

const int32_t kTypes[] = {0, 1, 2, 3, 4, 5, 6, 9, 10, 12, 13, 14, 16, 17, 18, 19};

void run(int32_t type, const uint8_t *data, size_t size, const char *path) {
  void *record = nullptr;
  if (movie_data_record_create(type, &record) != 0) return;
  MovieDataResult result{};
  result.record = record;
  int32_t status =
      path ? movie_data_xml_load_data_from_xml(type, &result, path)
           : movie_data_xml_load_data_from_buffer(
                 type, &result, reinterpret_cast<const char *>(data), static_cast<int32_t>(size));
  if (size > 0 && status != 0 && status != 1 && status != 2) abort();
  movie_data_record_destroy(type, record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool started = vz_os_init() == 0;
  static char path[64];
  if (!started) return 0;
  if (path[0] == '\0') std::snprintf(path, sizeof(path), "/tmp/vantor_fuzz_%d.xml", getpid());
  if (size == 0) return 0;
  const int32_t type = kTypes[data[0] % (sizeof(kTypes) / sizeof(kTypes[0]))];
  run(type, data + 1, size - 1, nullptr);
  if (FILE *f = std::fopen(path, "wb")) {
    std::fwrite(data + 1, 1, size - 1, f);
    std::fclose(f);
    run(type, nullptr, size - 1, path);
  }
  return 0;
}
