/*
 * Creates a uniquely named folder with `mkdtemp` and deletes its whole tree on destruction; failed
 * creation throws, failed removal is ignored.
 */
#include "temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace qvtest {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qvtest-XXXXXX").string();
  // `mkdtemp` fills in the X's in place, so `tmpl` holds the real path only afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);  // remove_all does not follow symlinks
}

}  // namespace qvtest
