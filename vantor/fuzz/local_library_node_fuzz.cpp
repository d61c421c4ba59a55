// The local library's record parsers on any bytes: the download (and LAN) node, the Wi-Fi node and
// the old user-data block. A node that parses must encode back to exactly the bytes its fields
// took; nothing may read beyond the input or allocate by an unchecked length.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "local_library.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *bytes = reinterpret_cast<const char *>(data);
  uint32_t length = static_cast<uint32_t>(size);
  std::string input(bytes, size);

  LocalDownloadTask task;
  if (local_func_data_to_download_task_info(input.data(), length, &task)) {
    std::string back = local_func_download_task_info_to_data(task);
    if (back.size() > size || memcmp(back.data(), data, back.size()) != 0) abort();
  }
  LocalWifiTask wifi;
  if (local_func_data_to_wifi_task_info(input.data(), length, &wifi)) {
    std::string back = local_func_wifi_task_info_to_data(wifi);
    // The twelve trailing zero bytes are not read back: compare the fields only.
    size_t fields = back.size() - 12;
    if (fields > size || memcmp(back.data(), data, fields) != 0) abort();
  }
  // The old block: the input laid into a 3,352-byte block (the only length it accepts).
  std::string block(LOCAL_OLD_USER_DATA_SIZE, '\0');
  memcpy(block.data(), data, size < block.size() ? size : block.size());
  std::string name;
  int32_t movie = 0, episode = 0;
  if (!local_func_old_user_data_to_task(block.data(), uint32_t(block.size()), &name, &movie,
                                        &episode))
    abort();
  if (name.size() > 4 * (LOCAL_OLD_MOVIE_ID_OFFSET - LOCAL_OLD_NAME_OFFSET)) abort();
  local_func_old_user_data_to_task(input.data(), length, &name, &movie, &episode);
  return 0;
}
