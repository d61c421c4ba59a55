// Records of unfinished uploads as the tree file gives them back: whatever the bytes, a record is
// either refused or yields a name of at most 1,023 bytes that is one plain file-name component
// (it is joined to the upload folder), and writing the fields back gives the same record.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "interface/qv_file.h"
#include "wifi_wnd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *bytes = reinterpret_cast<const char *>(data);
  uint64_t total = 0, received = 0;
  uint32_t elapsed = 0;
  std::string name;
  if (!wifi_decode_unfinished(bytes, size, &total, &received, &elapsed, &name)) return 0;
  if (name.size() > 1023 || name.find('\0') != std::string::npos) abort();
  if (name.find('/') != std::string::npos || name == ".." || name == ".") abort();
  if (qv_is_file_name_valid(name.c_str()) != 1) abort();
  std::string again = wifi_encode_unfinished(total, received, elapsed, name.c_str());
  if (again.size() != 25 + name.size() ||
      again.compare(0, 24 + name.size(), bytes, 24 + name.size()))
    abort();
  return 0;
}
