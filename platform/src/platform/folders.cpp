/*
 * Works out where the program's data, resources and fonts live, from environment variables first
 * and defaults after, and does the file work around those folders. The path functions only build
 * strings; make_folders has to create a folder before it is used. Functions that return int32_t
 * give 0 or an errno value. The last part turns paths into file URLs and back.
 */
#include "platform/folders.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>

#ifndef LUMBRA_DEFAULT_RESOURCES
#define LUMBRA_DEFAULT_RESOURCES "resources"
#endif

namespace platform {

const char kDefaultFontFace[] = "wqy-microhei";
const char kLatinFontFace[] = "DejaVuSans";

namespace {

// An unset variable and an empty one look the same to callers.
std::string env(const char *name) {
  const char *value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

std::string without_final_slash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The user's home folder from the password database; "" when the user has no entry.
std::string password_home() {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 4096);
  for (;;) {
    struct passwd entry;
    struct passwd *found = nullptr;
    int err = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    // The buffer doubles while the entry does not fit: from 4096 bytes, eight doublings reach 1
    // MiB, and a further ERANGE ends the search with an empty result.
    if (err == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (err != 0 || found == nullptr || found->pw_dir == nullptr) return std::string();
    return std::string(found->pw_dir);
  }
}

}  // namespace

std::string data_root() {
  // Taken as the root itself, with no program subfolder added, unlike the two choices below.
  std::string home = env("LUMBRA_HOME");
  if (!home.empty()) return without_final_slash(home);
  std::string xdg = env("XDG_DATA_HOME");
  // The XDG rules ignore a relative path.
  if (!xdg.empty() && xdg[0] == '/') return without_final_slash(xdg) + "/lumbra-hd";
  std::string user_home = env("HOME");
  if (user_home.empty()) user_home = password_home();
  // No home folder known: never a shared folder such as /tmp that every local user may write.
  if (user_home.empty()) return std::string();
  return without_final_slash(user_home) + "/.local/share/lumbra-hd";
}

std::string documents_folder() {
  std::string root = data_root();
  // An empty root stays empty; adding to it would name /Documents at the top of the file system.
  return root.empty() ? root : root + "/Documents";
}

std::string library_folder() {
  std::string root = data_root();
  return root.empty() ? root : root + "/Library";
}

std::string resource_folder() {
  std::string dir = env("LUMBRA_RESOURCES");
  return without_final_slash(dir.empty() ? std::string(LUMBRA_DEFAULT_RESOURCES) : dir);
}

std::vector<std::string> system_font_folders() {
  std::vector<std::string> folders;
  std::string list = env("LUMBRA_FONT_DIRS");
  if (list.empty()) {
    folders.push_back("/usr/share/fonts/truetype/dejavu");
    folders.push_back("/usr/share/fonts/truetype/wqy");
    return folders;
  }
  size_t start = 0;
  // Empty parts are skipped: "a::b" gives a and b. A list of colons alone gives no folders, not
  // the defaults.
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) folders.push_back(without_final_slash(list.substr(start, end - start)));
    start = end + 1;
  }
  return folders;
}

int32_t make_folders(const std::string &path) {
  if (path.empty()) return ENOENT;
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 steps over a leading slash. For "/a/b" the passes make "/a", then
    // "/a/b" when no slash is left and pos becomes npos.
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty() || partial == "/") continue;
    if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return errno;
  }
  // EEXIST is also the answer for a plain file of that name, so the last part is checked here.
  return is_folder(path) ? 0 : ENOTDIR;
}

int32_t check_folder_writable(const std::string &path) {
  std::string probe = without_final_slash(path) + "/.write-test-XXXXXX";
  // Creates a real file, since permission bits alone do not show a read-only mount. The call
  // writes the chosen name into probe, which unlink needs.
  int fd = mkostemp(probe.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  close(fd);
  unlink(probe.c_str());
  return 0;
}

bool is_folder(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool path_exists(const std::string &path) {
  struct stat st;
  // lstat does not follow links, so a dangling link exists here, while is_folder follows them.
  return lstat(path.c_str(), &st) == 0;
}

int32_t list_folder(const std::string &path, std::vector<FolderEntry> *entries) {
  entries->clear();
  DIR *dir = opendir(path.c_str());
  if (dir == nullptr) return errno;
  int dir_fd = dirfd(dir);
  while (struct dirent *d = readdir(dir)) {
    std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    FolderEntry entry;
    entry.name = name;
    struct stat st;
    // A link is reported as itself, with its own size and not as a folder. An entry that cannot be
    // examined is still listed, with have_size left as it was.
    if (fstatat(dir_fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      entry.have_size = true;
      entry.size = static_cast<uint64_t>(st.st_size);
      entry.is_folder = S_ISDIR(st.st_mode);
    }
    entries->push_back(std::move(entry));
  }
  closedir(dir);
  return 0;
}

int32_t disk_space(const std::string &path, uint64_t *free_bytes, uint64_t *total_bytes) {
  struct statvfs st;
  if (statvfs(path.c_str(), &st) != 0) return errno;
  // f_bavail leaves out blocks reserved for the superuser. Widening before the multiplication
  // keeps large disks from overflowing.
  if (free_bytes != nullptr) *free_bytes = uint64_t(st.f_bavail) * st.f_frsize;
  if (total_bytes != nullptr) *total_bytes = uint64_t(st.f_blocks) * st.f_frsize;
  return 0;
}

int32_t write_file_atomically(const std::string &path, const std::string &data, uint32_t mode) {
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  // The temporary file sits beside the target because rename cannot cross file systems.
  std::string tmp = path + ".tmp.XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return errno;
  int32_t err = 0;
  // mkstemp creates the file for its owner only; fchmod sets the exact mode, untouched by the
  // umask.
  if (fchmod(fd, mode) != 0) err = errno;
  size_t done = 0;
  while (err == 0 && done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
    } else {
      done += size_t(n);
    }
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (err == 0 && fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    unlink(tmp.c_str());
    return err;
  }
  // Make the rename itself durable.
  int dfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new file is already in place, so a failure from here on is not reported.
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return 0;
}

namespace {

// The slash is let through as well, so a path keeps its separators in the URL.
bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string file_url_from_path(const std::string &path) {
  static const char digits[] = "0123456789ABCDEF";
  std::string url = "file://";
  // Unsigned bytes keep the digit index within 0 to 15: a space (32) becomes %20, and the byte 195
  // becomes %C3.
  for (unsigned char c : path) {
    if (unreserved(c)) {
      url += char(c);
    } else {
      url += '%';
      url += digits[c >> 4];
      url += digits[c & 15];
    }
  }
  return url;
}

bool path_from_file_url(const std::string &url, std::string *path) {
  static const char scheme[] = "file://";
  if (url.compare(0, sizeof(scheme) - 1, scheme) != 0) return false;
  size_t host_end = url.find('/', sizeof(scheme) - 1);
  if (host_end == std::string::npos) return false;
  std::string host = url.substr(sizeof(scheme) - 1, host_end - (sizeof(scheme) - 1));
  if (!host.empty() && host != "localhost") return false;
  std::string decoded;
  for (size_t i = host_end; i < url.size(); ++i) {
    char c = url[i];
    if (c == '?' || c == '#') break;
    // A percent sign without two hex digits after it is kept as an ordinary character.
    if (c == '%' && i + 2 < url.size() && hex_value(url[i + 1]) >= 0 &&
        hex_value(url[i + 2]) >= 0) {
      c = char(hex_value(url[i + 1]) * 16 + hex_value(url[i + 2]));
      i += 2;
      // A null byte would end the path early in C calls, so the URL is refused and *path stays
      // unchanged.
      if (c == '\0') return false;
    }
    decoded += c;
  }
  *path = decoded;
  return true;
}

}  // namespace platform
