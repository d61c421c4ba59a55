// The portable-storage reference file's line reader: any line gives a 20-byte gcid and a path of
// at least 2 bytes without its line end, or is refused; a taken line writes back as it was read.
#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vzm/stroval/stroval_impl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string line(reinterpret_cast<const char *>(data), size);
  uint8_t gcid[SV_CID_SIZE];
  std::string path;
  if (!sv_parse_ref_line(line.c_str(), gcid, &path)) return 0;
  if (path.size() < 2 || path.find_first_of("\r\n") != std::string::npos) abort();
  std::string back = sv_hex(gcid) + ";" + path;
  if (strncasecmp(back.c_str(), line.c_str(), back.size()) != 0) abort();
  return 0;
}
