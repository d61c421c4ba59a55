// File names and sizes from URLs for the application (caller's thread, no posting).
#include "vzm/vz_interface/vz_url_file_name.h"

#include "common/cid.h"
#include "common/qv_string.h"
#include "common/qv_url.h"
#include "vzm/vz_task_manager.h"
#include "vzm/wz_common/wz_utility.h"

// Derives a file name, a size or both from the URL text, the name first. A failed name returns
// before the size is touched, while a failed size leaves the name already written.
int32_t vzm_get_file_name_and_size_from_url(const char *url, uint32_t url_length, char *name,
                                            uint32_t *name_length, uint64_t *size) {
  const int32_t refused = vzm_entry_check();
  if (refused != 0) return refused;
  if (url == nullptr || url_length == 0 || (name_length == nullptr && size == nullptr)) {
    return QV_ERR_INVALID_ARGUMENT;
  }
  if (name_length != nullptr) {
    const char *derived = wz_get_file_name_from_url(url, url_length);
    if (derived == nullptr || derived[0] == 0) return WZ_ERR_NAME_INVALID;
    const uint32_t length = qv_strlen(derived);
    // The terminator needs room too: a name of 8 bytes with room 8 is refused and 9 is written
    // back; with room 9 it is copied and 8 is written back.
    if (name == nullptr || *name_length <= length) {
      *name_length = length + 1;
      return WZ_ERR_BUFFER_TOO_SMALL;
    }
    qv_memcpy(name, derived, length + 1);
    *name_length = length;
  }
  if (size != nullptr) {
    *size = 0;
    // Keeps the copy and its terminator inside the array below.
    if (url_length > WZ_URL_MAX_LEN) return WZ_ERR_EMPTY_FILE;
    char copy[WZ_URL_MAX_LEN + 1];
    qv_memcpy(copy, url, url_length);
    copy[url_length] = 0;
    uint8_t cid[CID_SIZE];
    uint8_t gcid[CID_SIZE];
    char vod_name[QV_URL_FILE_NAME_SIZE];
    uint64_t found = 0;
    if (qv_parse_lumbra_vod_url(copy, static_cast<int32_t>(url_length), cid, gcid, &found,
                                vod_name) != 0) {
      return WZ_ERR_EMPTY_FILE;
    }
    *size = found;
  }
  return 0;
}
