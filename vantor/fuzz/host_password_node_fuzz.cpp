// Node data of the tree "host_password": any bytes give a terminated password of at most 127
// bytes or a refusal; a password sealed from the input opens to itself.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "video_lib_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const uint8_t key[16] = {7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  char out[VIDEO_LIB_PASSWORD_SIZE];
  memset(out, 0x55, sizeof(out));
  if (host_password_open(key, reinterpret_cast<const char *>(data), size, out) == 0 &&
      strnlen(out, sizeof(out)) == sizeof(out))
    abort();
  std::string password(reinterpret_cast<const char *>(data),
                       strnlen(reinterpret_cast<const char *>(data), size));
  if (password.size() < VIDEO_LIB_PASSWORD_SIZE) {
    std::string node = host_password_seal(key, password);
    if (node.empty()) return 0;
    if (host_password_open(key, node.data(), node.size(), out) != 0 || password != out) abort();
  }
  return 0;
}
