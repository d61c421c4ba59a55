// The archive calls over Unpacker.
#include "Unpacker.h"
#include "shell/system_call.h"

// Extracts or measures an archive through an Unpacker that lives for one call, opened first and
// closed before the result is returned.
int32_t os_unzip(const char *path, const char *target, const std::atomic<int32_t> *stop,
                 uint64_t approved_total) {
  Unpacker unpacker;
  if (!unpacker.UnzipOpenFile(path)) return 1;
  unpacker.setSizeLimit(approved_total);
  int32_t result = unpacker.UnzipFileTo(target, stop, true);
  unpacker.UnzipCloseFile();
  // Folds other Unpacker codes into 1, so callers see at most three values.
  return result == UNPACKER_DONE || result == UNPACKER_STOPPED ? result : 1;
}

uint64_t get_unzip_size(const char *path) {
  Unpacker unpacker;
  if (!unpacker.UnzipOpenFile(path)) return 0;
  uint64_t size = unpacker.GetUnzipSize();
  unpacker.UnzipCloseFile();
  return size;
}
