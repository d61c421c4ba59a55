// Archives for the extraction tests, written at test time by make_archive.py (Python's zipfile,
// patched bytes for lying headers) or by the zip command line, and a look at what a folder holds.
#pragma once
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace ziptest {

namespace fs = std::filesystem;

inline std::string quote(const std::string &text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// True when the script wrote the archive.
inline bool make_archive(const std::string &kind, const std::string &out,
                         const std::string &args = "") {
  std::string command = "python3 " + quote(VANTOR_ZIP_FIXTURE) + " " + kind + " " + quote(out) +
                        (args.empty() ? "" : " " + args);
  return std::system(command.c_str()) == 0 && fs::exists(out);
}

// Runs the zip command line in folder; true on success.
inline bool run_zip(const std::string &folder, const std::string &arguments) {
  std::string command = "cd " + quote(folder) + " && zip -q " + arguments + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

inline void write_file(const std::string &path, const std::string &data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every path below root, relative, directories with a final '/', links with " -> link".
inline std::set<std::string> tree(const std::string &root) {
  std::set<std::string> out;
  std::error_code ec;
  fs::path base = fs::path(root).lexically_normal();
  if (!base.has_filename()) base = base.parent_path();
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Lexically: a link is named where it lies, not where it leads.
    std::string rel = it->path().lexically_normal().lexically_relative(base).string();
    if (it->is_symlink()) {
      out.insert(rel + " -> link");
      it.disable_recursion_pending();
    } else if (it->is_directory()) {
      out.insert(rel + "/");
    } else {
      out.insert(rel);
    }
  }
  return out;
}

}  // namespace ziptest
