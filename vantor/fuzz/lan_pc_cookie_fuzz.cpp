// A PC's discovery answer line: whatever it holds, the parsed name and peer id stay within
// their fields and terminated, and the password flag is 0 or 1.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "video_lib_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string line(reinterpret_cast<const char *>(data), size);
  video_lib_cookie c;
  memset(&c, 0x55, sizeof(c));
  if (video_lib_parse_cookie(line.c_str(), &c) != 0) return 0;
  if (strnlen(c.name, sizeof(c.name)) == sizeof(c.name)) abort();
  if (strnlen(c.peer_id, sizeof(c.peer_id)) == sizeof(c.peer_id)) abort();
  if (c.password_required != 0 && c.password_required != 1) abort();
  if (c.file_count < 0) abort();
  return 0;
}
