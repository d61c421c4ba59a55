// The user-action batch reader on damaged files: the input is the whole file, read from the
// read offset its header names.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "reporter/user_action_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static std::string path = [] {
    char name[] = "/tmp/uac_fuzz_XXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    return std::string(name);
  }();
  int fd = open(path.c_str(), O_RDWR | O_TRUNC);
  if (fd < 0) return 0;
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return 0;
  }
  uint64_t read_offset = 0;
  for (size_t i = 0; i < 8 && i < size; ++i)
    read_offset |= static_cast<uint64_t>(data[i]) << (8 * i);
  char out[2048 - 20];
  USER_ACTION_BATCH_INFO info{};
  user_action_read_batch(fd, size, read_offset, "020000000001003V", out, sizeof(out), &info);
  if (!info._damaged && info._bytes > sizeof(out)) abort();
  close(fd);
  return 0;
}
