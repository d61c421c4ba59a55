// Links in a saved page over random input: the scan fails cleanly or gives records whose texts
// are terminated inside their fields, whose kinds are known and whose names are empty (a magnet
// without its hash) or valid path components.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "common/mempool_old.h"
#include "interface/qv_file.h"
#include "vzm/wz_common/wz_utility.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 65536) return 0;
  static const std::string path =
      "/tmp/download_engine_webpage_links_fuzz." + std::to_string(getpid());
  const std::string page =
      "<!DOCTYPE html>" + std::string(reinterpret_cast<const char *>(data), size);
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(page.data(), static_cast<std::streamsize>(page.size()));
    if (!file) return 0;
  }
  uint32_t count = 0;
  WZ_LINK_RECORD *records = nullptr;
  const int32_t ret = wz_get_downloadable_url_from_webpage(path.c_str(), &count, &records);
  if (ret != 0) {
    if (records != nullptr || count != 0) abort();
    return 0;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const WZ_LINK_RECORD &r = records[i];
    if (memchr(r._url, 0, sizeof r._url) == nullptr) abort();
    if (memchr(r._file_name, 0, sizeof r._file_name) == nullptr) abort();
    if (r._kind > WZ_LINK_TORRENT || r._kind == WZ_LINK_ED2K) abort();
    if (r._file_name[0] != 0 && r._kind != WZ_LINK_MAGNET &&
        qv_is_file_name_valid(r._file_name) != 1) {
      abort();
    }
  }
  qv_free(records);
  return 0;
}
