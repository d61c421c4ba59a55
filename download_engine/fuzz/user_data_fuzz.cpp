// A task's user data as the store returns it: arbitrary bytes taken as the item list. The
// common item, every item type's lookup, the resource records (whose text lengths come from the
// bytes) and an update of each settable item must stay within the bytes given; an updated list
// must be a valid list holding the new value, and the application's item must survive it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vzm/download_manager/download_task_user_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Copied so that any read past the end is caught.
  std::vector<uint8_t> bytes(data, data + size);
  const uint8_t *list = bytes.empty() ? nullptr : bytes.data();
  const auto length = static_cast<uint32_t>(bytes.size());
  const uint8_t *common = nullptr;
  uint32_t common_len = 0;
  const bool has_common = dt_get_task_common_user_data(list, length, &common, &common_len) == 0;
  if (has_common && (common < list || common + common_len > list + length)) abort();
  const uint8_t key[4] = {1, 2, 3, 4};
  for (uint32_t type = 0; type < 9; ++type) {
    uint32_t n = 0;
    const uint8_t *item = dt_find_user_data_item(list, length, type, key, &n);
    if (item != nullptr && (item < list || item + n > list + length)) abort();
  }
  std::vector<DT_RESOURCE_ENTRY> resources;
  dt_parse_resource_items(list, length, &resources);
  for (const DT_RESOURCE_ENTRY &r : resources) {
    if (r.record._kind == 0) {
      if (r.record._url_len == 0 || r.record._url_len != r.url.size()) abort();
      if (r.url.size() + r.ref.size() + r.cookie.size() > length) abort();
    }
  }
  const std::string current(reinterpret_cast<const char *>(list != nullptr ? list : key),
                            list != nullptr ? length : 0);
  const std::string common_copy =
      has_common ? std::string(reinterpret_cast<const char *>(common), common_len) : "";
  uint8_t value[12] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
  for (uint32_t type : {4u, 6u, 7u}) {
    std::string out;
    if (!dt_user_data_with_item(current, type, value, &out)) continue;
    const auto *o = reinterpret_cast<const uint8_t *>(out.data());
    const auto out_len = static_cast<uint32_t>(out.size());
    if (!dt_user_data_is_item_list(o, out_len)) abort();
    uint32_t n = 0;
    const uint8_t *item = dt_find_user_data_item(o, out_len, type, value, &n);
    if (item == nullptr || n < dt_user_data_item_size(type) ||
        memcmp(item, value, dt_user_data_item_size(type)) != 0)
      abort();
    if (has_common) {
      const uint8_t *c = nullptr;
      uint32_t c_len = 0;
      if (dt_get_task_common_user_data(o, out_len, &c, &c_len) != 0 ||
          std::string(reinterpret_cast<const char *>(c), c_len) != common_copy)
        abort();
    }
  }
  dt_check_cookie_user_data(list, length);
  return 0;
}
