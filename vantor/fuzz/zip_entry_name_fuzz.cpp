// Entry names: an accepted name is a relative path of valid components (no empty, "." or ".."
// component, no '\', no control byte), a directory only when the raw name ended in a separator,
// and always when it ended in '/'.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Unpacker.h"
#include "interface/qv_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *raw = reinterpret_cast<const char *>(data);
  UnpackerEntryName n = unpacker_entry_name(raw, size);
  if (!n.accepted) return 0;
  if (size == 0) abort();
  // A directory's raw name ends in a separator (a GBK name may end in a 0x5C byte that is the
  // second half of a character, and is no directory then).
  bool separator_end = raw[size - 1] == '/' || raw[size - 1] == '\\';
  if (n.is_dir && !separator_end) abort();
  if (separator_end && raw[size - 1] == '/' && !n.is_dir) abort();
  const std::string &p = n.path;
  if (p.empty() || p.front() == '/' || p.back() == '/') abort();
  if (p.find('\\') != std::string::npos || p.find('\0') != std::string::npos) abort();
  size_t start = 0;
  while (true) {
    size_t slash = p.find('/', start);
    std::string part =
        p.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == "." || part == "..") abort();
    if (qv_is_file_name_valid(part.c_str()) != 1) abort();
    for (unsigned char c : part)
      if (c < 0x20 || c == 0x7F) abort();
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return 0;
}
