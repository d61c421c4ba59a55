// The utilities' one setting, read from the manager's settings.
#include "common/qv_string.h"
#include "vzm/wz_common/wz_utility.h"

void wz_get_file_send_host_suffix(char *out) {
  qv_memset(out, 0, 256);
}
