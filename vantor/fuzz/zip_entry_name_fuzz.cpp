// Entry names: a name to write is a relative path of non-empty components other than "." and
// "..", without '\\' or NUL, a directory only when the raw name ended in a separator, and always
// when it ended in '/'; a name is passed over only when it is absolute or has a ".." component.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Unpacker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *raw = reinterpret_cast<const char *>(data);
  UnpackerEntryName n = unpacker_entry_name(raw, size);
  // Read as a C string.
  const void *nul = memchr(raw, '\0', size);
  if (nul != nullptr) size = size_t(static_cast<const char *>(nul) - raw);
  if (n.kind == UnpackerNameKind::kUnwritable) return 0;
  if (size == 0) abort();
  const std::string &p = n.path;
  if (n.kind == UnpackerNameKind::kPassOver) {
    if (!p.empty()) abort();
    return 0;
  }
  // A directory's raw name ends in a separator (a GBK name may end in a 0x5C byte that is the
  // second half of a character, and is no directory then).
  bool separator_end = raw[size - 1] == '/' || raw[size - 1] == '\\';
  if (n.is_dir && !separator_end) abort();
  if (separator_end && raw[size - 1] == '/' && !n.is_dir) abort();
  if (p.empty()) {
    if (!n.is_dir) abort();
    return 0;
  }
  if (p.front() == '/' || p.back() == '/') abort();
  if (p.find('\\') != std::string::npos || p.find('\0') != std::string::npos) abort();
  size_t start = 0;
  while (true) {
    size_t slash = p.find('/', start);
    std::string part =
        p.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == "." || part == "..") abort();
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return 0;
}
