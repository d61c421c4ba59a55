/*
 * Keeps settings in a map and mirrors them to a file. Loading fills the map from the file's lines;
 * each change edits the map under the lock, then rewrites the whole file before returning. Reads
 * look at the map alone, so outside edits to the file show only after another load.
 */
#include "platform/user_defaults.h"

#include <errno.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/folders.h"

namespace platform {
namespace {

// Line feeds must go because load splits the file at them. Doubling the backslash keeps a value
// holding a backslash and an n apart from a real line feed.
std::string escape(const std::string &value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

std::string unescape(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      char n = text[++i];
      out += n == 'n' ? '\n' : n == 'r' ? '\r' : n;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

UserDefaults::UserDefaults(std::string path, uint32_t mode) : path_(std::move(path)), mode_(mode) {}

UserDefaults &UserDefaults::standard() {
  static UserDefaults *defaults = [] {
    // Without a known data folder the values live in memory only.
    std::string library = library_folder();
    // Never deleted, so the reference stays valid until the process ends.
    auto *d = new UserDefaults(library.empty() ? std::string()
                                               : library + "/Preferences/user_defaults.conf");
    d->load();
    return d;
  }();
  return *defaults;
}

bool UserDefaults::key_is_valid(const std::string &key) {
  if (key.empty()) return false;
  for (unsigned char c : key) {
    if (c == '=' || c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

int32_t UserDefaults::load() {
  std::lock_guard<std::mutex> guard(lock_);
  values_.clear();
  if (path_.empty() || !path_exists(path_)) return 0;
  std::ifstream in(path_, std::ios::binary);
  if (!in) return EIO;
  std::string line;
  while (std::getline(in, line)) {
    // The first '=' splits: a=b=c gives key a and value b=c. Of repeated keys the last line wins.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    if (!key_is_valid(key)) continue;
    values_[key] = unescape(line.substr(eq + 1));
  }
  return 0;
}

std::optional<std::string> UserDefaults::string_for_key(const std::string &key) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

int64_t UserDefaults::integer_for_key(const std::string &key) const {
  std::optional<std::string> text = string_for_key(key);
  if (!text || text->empty()) return 0;
  char *end = nullptr;
  errno = 0;
  long long v = std::strtoll(text->c_str(), &end, 10);
  // Trailing text and overflow both give 0, so 12x is not read as 12.
  if (errno != 0 || end == nullptr || *end != '\0') return 0;
  return v;
}

int32_t UserDefaults::set_string(const std::string &key, const std::string &value) {
  if (!key_is_valid(key)) return EINVAL;
  std::lock_guard<std::mutex> guard(lock_);
  values_[key] = value;
  return save_locked();
}

int32_t UserDefaults::set_integer(const std::string &key, int64_t value) {
  return set_string(key, std::to_string(value));
}

int32_t UserDefaults::remove(const std::string &key) {
  std::lock_guard<std::mutex> guard(lock_);
  if (values_.erase(key) == 0) return 0;
  return save_locked();
}

// The caller must hold lock_, which is not recursive; taking it again here would deadlock.
int32_t UserDefaults::save_locked() {
  std::ostringstream out;
  for (const auto &[key, value] : values_) out << key << '=' << escape(value) << '\n';
  if (path_.empty()) return ENOENT;
  size_t slash = path_.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    int32_t err = make_folders(path_.substr(0, slash));
    if (err != 0) return err;
  }
  return write_file_atomically(path_, out.str(), mode_);
}

}  // namespace platform
