// Archive reading: whatever the bytes, extraction ends, writes nothing outside its target folder
// and makes no link that leads out of it; the declared size is a plain sum.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "shell/system_call.h"

namespace fs = std::filesystem;

namespace {

const std::string &root() {
  static const std::string path = [] {
    char pattern[] = "/tmp/zip_archive_fuzz.XXXXXX";
    if (mkdtemp(pattern) == nullptr) abort();
    return std::string(pattern);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string &dir = root();
  std::string archive = dir + "/a.zip";
  std::string target = dir + "/t";
  FILE *f = fopen(archive.c_str(), "wb");
  if (f == nullptr) abort();
  if (size > 0 && fwrite(data, 1, size, f) != size) abort();
  fclose(f);
  std::error_code ec;
  fs::create_directory(target, ec);
  (void)get_unzip_size(archive.c_str());
  int32_t r = os_unzip(archive.c_str(), target.c_str(), nullptr);
  if (r != 0 && r != 1) abort();
  // Only the archive and the target beside each other; below the target no link leading out.
  for (const fs::directory_entry &e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name != "a.zip" && name != "t") abort();
  }
  const std::string root = fs::canonical(target).string() + "/";
  for (auto it = fs::recursive_directory_iterator(target); it != fs::recursive_directory_iterator();
       ++it) {
    if (!it->is_symlink()) continue;
    fs::path to = fs::weakly_canonical(it->path(), ec);
    if (!ec && (to.string() + "/").rfind(root, 0) != 0) abort();
  }
  fs::remove_all(target, ec);
  return 0;
}
