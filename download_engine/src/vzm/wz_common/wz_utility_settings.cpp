// The utilities' one setting, read from the manager's settings file.
#include "common/qv_string.h"
#include "vzm/wz_common/wz_utility.h"
#include "vzm/wz_settings.h"

void wz_get_file_send_host_suffix(char *out) {
  qv_memset(out, 0, WZ_SETTINGS_VALUE_SIZE);
  wz_settings_get_str_item("system.file_send_host_suffix", out);  // empty: no host matches
}
