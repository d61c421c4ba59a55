// User defaults: small settings kept as "key=value" lines in one file. Every change is written
// at once, through a temporary file that is renamed over the old one, so a crash leaves either
// the old or the new file. Keys are non-empty and hold no '=' and no control byte; in values
// a backslash, a line feed and a carriage return are stored as \\, \n and \r.
//
// The standard defaults live in <data root>/Library/Preferences/user_defaults.conf. A secrets
// file is the same class with mode 0600. An empty path (no data root known) keeps the values in
// memory only: every change answers ENOENT.
//
// Threads: any thread; one lock per object.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace platform {

class UserDefaults {
 public:
  explicit UserDefaults(std::string path, uint32_t mode = 0644);

  // The process-wide defaults, loaded on first use.
  static UserDefaults &standard();

  // Reads the file again; a missing file is empty. 0, or errno; lines that are not
  // "key=value" are skipped.
  int32_t load();
  const std::string &path() const { return path_; }

  std::optional<std::string> string_for_key(const std::string &key) const;
  // 0 when the key is missing or not a whole decimal number.
  int64_t integer_for_key(const std::string &key) const;
  bool bool_for_key(const std::string &key) const { return integer_for_key(key) != 0; }

  // 0, EINVAL for a key that cannot be stored, or the write's errno (the value is kept in
  // memory and written with the next change).
  int32_t set_string(const std::string &key, const std::string &value);
  int32_t set_integer(const std::string &key, int64_t value);
  int32_t remove(const std::string &key);

  static bool key_is_valid(const std::string &key);

 private:
  int32_t save_locked();

  std::string path_;
  uint32_t mode_;
  mutable std::mutex lock_;
  std::map<std::string, std::string> values_;
};

}  // namespace platform
