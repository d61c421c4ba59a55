// The gzip module's file decompression: the base library's member decoder does the work, so
// both entry points accept and refuse exactly the same files.
#include "quorvan_gz.h"

#include "common/qv_gz.h"

int32_t qv_uncompress_file(const char *source, const char *dest) {
  return qv_gz_uncompress_file(source, dest);
}
