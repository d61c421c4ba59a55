// Archive reading over minizip: entry names made safe, entries written relative to the target
// folder's descriptor, sizes and CRCs checked.
#include "Unpacker.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unzip.h>

#include <cstring>
#include <ctime>
#include <vector>

#include "common/qv_charset.h"

namespace {

// Room for a GBK name converted to UTF-8, terminator included.
constexpr int32_t kGbkNameRoom = 255;
// The largest name a zip header can hold (a 16-bit length).
constexpr size_t kMaxRawName = 65535;

std::atomic<void (*)(void)> g_block_hook{nullptr};

unzFile reader(void *handle) {
  return static_cast<unzFile>(handle);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(const unsigned char *s, size_t n) {
  size_t i = 0;
  while (i < n) {
    unsigned c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t more = 0;
    uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i <= more) return false;
    for (size_t k = 1; k <= more; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if ((more == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (more == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += more + 1;
  }
  return true;
}

// A symbolic link recorded by a Unix archiver: the file type in the high word of the external
// attributes.
bool is_link_entry(const unz_file_info64 &info) {
  return (info.version >> 8) == 3 && ((info.external_fa >> 16) & S_IFMT) == S_IFLNK;
}

bool stop_requested(const std::atomic<int32_t> *stop) {
  return stop != nullptr && stop->load(std::memory_order_acquire) != 0;
}

// Writes all of data, retrying short writes and interruptions.
bool write_all(int fd, const char *data, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    length -= size_t(n);
  }
  return true;
}

// openat2 with RESOLVE_BENEATH: the path is resolved below dirfd, symbolic links included, and
// fails with EXDEV where it would leave it. -1 with errno ENOSYS on a kernel without it.
int open_beneath(int dirfd, const std::string &path, int flags) {
  struct open_how how {};
  how.flags = uint64_t(flags) | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return int(syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how));
}

// Opens one directory below parent, for a kernel without openat2: a symbolic link met on the way
// is not followed and counts as leading outside (EXDEV).
int open_dir_no_links(int parent, const char *name) {
  struct stat st {};
  if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    errno = EXDEV;
    return -1;
  }
  return openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Opens (creating when missing) the directory components[0..count) below targetFd. Links on
// the way are followed as long as they stay below the target. The descriptor, or -1 with errno
// (EXDEV: the path leads outside the target).
int open_dirs(int targetFd, const std::vector<std::string> &components, size_t count) {
  int fd = dup(targetFd);
  if (fd < 0) return -1;
  std::string prefix;
  bool beneath = true;  // openat2 available
  for (size_t i = 0; i < count; ++i) {
    const char *c = components[i].c_str();
    prefix += (i == 0 ? "" : "/") + components[i];
    int next = -1;
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (beneath) {
        next = open_beneath(targetFd, prefix, O_RDONLY | O_DIRECTORY);
        if (next < 0 && errno == ENOSYS) beneath = false;
      }
      if (!beneath) next = open_dir_no_links(fd, c);
      if (next >= 0 || errno != ENOENT || attempt == 1) break;
      if (mkdirat(fd, c, 0777) != 0 && errno != EEXIST) break;
    }
    int e = errno;
    close(fd);
    if (next < 0) {
      errno = e;
      return -1;
    }
    fd = next;
  }
  return fd;
}

// How many levels dirFd lies below targetFd, walking up through "..": -1 when it is not below it.
int depth_below(int dirFd, int targetFd) {
  struct stat target {};
  if (fstat(targetFd, &target) != 0) return -1;
  int fd = dup(dirFd);
  for (int depth = 0; fd >= 0 && depth < 4096; ++depth) {
    struct stat here {};
    if (fstat(fd, &here) != 0) break;
    if (here.st_dev == target.st_dev && here.st_ino == target.st_ino) {
      close(fd);
      return depth;
    }
    int up = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat above {};
    bool top = up >= 0 && fstat(up, &above) == 0 && above.st_dev == here.st_dev &&
               above.st_ino == here.st_ino;  // the file system's root
    close(fd);
    fd = top ? -1 : up;
    if (top && up >= 0) close(up);
  }
  if (fd >= 0) close(fd);
  return -1;
}

std::vector<std::string> split_path(const std::string &path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    parts.push_back(
        path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

// The entry's DOS date and time as read by minizip, taken as local time; false when it has none.
bool entry_time(const unz_file_info64 &info, struct timespec times[2]) {
  if (info.dosDate == 0) return false;
  struct tm t {};
  t.tm_sec = int(info.tmu_date.tm_sec);
  t.tm_min = int(info.tmu_date.tm_min);
  t.tm_hour = int(info.tmu_date.tm_hour);
  t.tm_mday = int(info.tmu_date.tm_mday);
  t.tm_mon = int(info.tmu_date.tm_mon);
  t.tm_year = int(info.tmu_date.tm_year) - 1900;
  t.tm_isdst = -1;
  time_t when = mktime(&t);
  if (when == time_t(-1)) return false;
  times[0].tv_sec = when;
  times[0].tv_nsec = 0;
  times[1] = times[0];
  return true;
}

// A failure to set the time leaves the time of writing, nothing more.
void set_modified_time(int fd, const unz_file_info64 &info) {
  struct timespec times[2];
  if (entry_time(info, times)) futimens(fd, times);
}

// Makes room for a new file or link at leaf when something other than a directory is there: a
// link is replaced, never written through; a file is truncated in place, or removed to make a
// link (unlink_files). False with errno when it cannot.
bool clear_leaf(int dirFd, const char *leaf, bool unlink_files) {
  struct stat st {};
  if (fstatat(dirFd, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return false;
  }
  if (!S_ISLNK(st.st_mode) && !unlink_files) return true;
  return unlinkat(dirFd, leaf, 0) == 0;
}

}  // namespace

void unpacker_set_block_hook(void (*hook)(void)) {
  g_block_hook.store(hook, std::memory_order_release);
}

UnpackerEntryName unpacker_entry_name(const char *raw, size_t length) {
  UnpackerEntryName out;
  if (raw == nullptr || length > kMaxRawName) return out;
  // The name is read as a C string: it ends at its first NUL byte.
  const void *nul = memchr(raw, '\0', length);
  if (nul != nullptr) length = size_t(static_cast<const char *>(nul) - raw);
  if (length == 0) return out;
  std::string name;
  if (is_utf8(reinterpret_cast<const unsigned char *>(raw), length)) {
    name.assign(raw, length);
  } else {
    char buffer[kGbkNameRoom];
    int32_t size = kGbkNameRoom;
    std::string gbk(raw, length);
    if (qv_gbk_2_utf8(gbk.c_str(), int32_t(length), buffer, &size) != 0) return out;
    name.assign(buffer, size_t(size));
  }
  // A directory ends in a separator; judged on the decoded name, since a GBK character's second
  // byte may be 0x5C.
  out.is_dir = !name.empty() && (name.back() == '/' || name.back() == '\\');
  for (char &c : name)
    if (c == '\\') c = '/';
  if (name.empty()) return out;
  if (name[0] == '/') {
    out.kind = UnpackerNameKind::kPassOver;  // absolute
    return out;
  }
  // Empty and "." components name the folder they are in; ".." could climb out of the target.
  std::string path;
  for (const std::string &part : split_path(name)) {
    if (part == "..") {
      out.kind = UnpackerNameKind::kPassOver;
      return out;
    }
    if (part.empty() || part == ".") continue;
    path += (path.empty() ? "" : "/") + part;
  }
  // A file needs a name of its own; a directory entry may name the target itself.
  if (path.empty() && !out.is_dir) return out;
  out.path = path;
  out.kind = UnpackerNameKind::kWrite;
  return out;
}

bool unpacker_link_text(const std::string &text, int depth, std::string *out) {
  if (text.empty() || text[0] == '/' || depth < 0) return false;
  size_t ups = 0;
  std::vector<std::string> down;
  for (const std::string &part : split_path(text)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!down.empty()) {
        down.pop_back();
      } else if (++ups > size_t(depth)) {
        return false;
      }
      continue;
    }
    down.push_back(part);
  }
  std::string joined;
  for (size_t i = 0; i < ups; ++i) joined += (joined.empty() ? "" : "/") + std::string("..");
  for (const std::string &part : down) joined += (joined.empty() ? "" : "/") + part;
  *out = joined.empty() ? "." : joined;
  return true;
}

Unpacker::~Unpacker() {
  UnzipCloseFile();
}

bool Unpacker::UnzipOpenFile(const char *path) {
  UnzipCloseFile();
  if (path == nullptr) return false;
  unzFile z = unzOpen64(path);
  if (z == nullptr) return false;
  unz_global_info64 global{};
  if (unzGetGlobalInfo64(z, &global) != UNZ_OK) {
    unzClose(z);
    return false;
  }
  _unzFile = z;
  return true;
}

bool Unpacker::UnzipOpenFile(const char *path, const char *password) {
  _password = password != nullptr ? password : "";
  std::string kept = _password;
  bool opened = UnzipOpenFile(path);  // closing a previous archive forgets its password
  _password = kept;
  return opened;
}

uint64_t Unpacker::GetUnzipSize() {
  unzFile z = reader(_unzFile);
  if (z == nullptr) return 0;
  uint64_t total = 0;
  for (int r = unzGoToFirstFile(z); r == UNZ_OK; r = unzGoToNextFile(z)) {
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(z, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) break;
    uint64_t size = info.uncompressed_size;
    total = size > UINT64_MAX - total ? UINT64_MAX : total + size;
  }
  return total;
}

bool Unpacker::UnzipCloseFile() {
  _password.clear();
  if (_unzFile == nullptr) return true;
  int r = unzClose(reader(_unzFile));
  _unzFile = nullptr;
  return r == UNZ_OK;
}

bool Unpacker::OverWrite(const char *path) {
  return _delegate == nullptr || _delegate->OverWriteOperation(path);
}

void Unpacker::OutputErrorMessage(const char *text) {
  if (_delegate != nullptr) _delegate->ErrorMessage(text);
}

int64_t Unpacker::Date1980() {
  struct tm t {};
  t.tm_year = 80;
  t.tm_mon = 0;
  t.tm_mday = 1;
  t.tm_isdst = -1;
  return int64_t(mktime(&t));
}

int32_t Unpacker::UnzipFileTo(const char *target, const std::atomic<int32_t> *stop,
                              bool overwrite) {
  unzFile z = reader(_unzFile);
  if (z == nullptr || target == nullptr) return UNPACKER_ERROR;
  if (unzGoToFirstFile(z) != UNZ_OK) {
    // An archive without entries: nothing can be opened.
    OutputErrorMessage("Failed");
    OutputErrorMessage("Error occurs");
    return UNPACKER_ERROR;
  }
  int targetFd = open(target, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (targetFd < 0) return UNPACKER_ERROR;
  uint64_t written = 0;
  int32_t result = UNPACKER_DONE;
  while (true) {
    if (stop_requested(stop)) {
      result = UNPACKER_STOPPED;
      break;
    }
    EntryOutcome outcome = extractCurrent(targetFd, stop, overwrite, &written);
    if (outcome == EntryOutcome::kStopped) {
      result = UNPACKER_STOPPED;
      break;
    }
    if (outcome == EntryOutcome::kFailed) {
      result = UNPACKER_ERROR;
      break;
    }
    int next = unzGoToNextFile(z);
    if (next == UNZ_END_OF_LIST_OF_FILE) break;
    if (next != UNZ_OK) {
      OutputErrorMessage("Error occurs");
      result = UNPACKER_ERROR;
      break;
    }
  }
  close(targetFd);
  return result;
}

Unpacker::EntryOutcome Unpacker::extractCurrent(int targetFd, const std::atomic<int32_t> *stop,
                                                bool overwrite, uint64_t *written_total) {
  unzFile z = reader(_unzFile);
  unz_file_info64 info{};
  std::vector<char> raw(kMaxRawName + 1);
  if (unzGetCurrentFileInfo64(z, &info, raw.data(), uLong(raw.size()), nullptr, 0, nullptr, 0) !=
      UNZ_OK) {
    OutputErrorMessage("Error occurs while getting file info");
    return EntryOutcome::kFailed;
  }
  size_t nameLength = info.size_filename < raw.size() ? size_t(info.size_filename) : 0;
  UnpackerEntryName name = unpacker_entry_name(raw.data(), nameLength);
  if (name.kind == UnpackerNameKind::kPassOver) return EntryOutcome::kPassedOver;
  if (name.kind == UnpackerNameKind::kUnwritable) {
    OutputErrorMessage("Error occurs");  // a name that cannot be decoded or made
    return EntryOutcome::kFailed;
  }
  bool link = is_link_entry(info);

  // An encrypted entry needs the password; without one its bytes would be read as plain data.
  bool encrypted = (info.flag & 1) != 0;
  if (encrypted && _password.empty()) {
    OutputErrorMessage("Error occurs");
    return EntryOutcome::kFailed;
  }
  int opened =
      !_password.empty() ? unzOpenCurrentFilePassword(z, _password.c_str()) : unzOpenCurrentFile(z);
  if (opened != UNZ_OK) {
    OutputErrorMessage("Error occurs");
    return EntryOutcome::kFailed;
  }

  std::vector<std::string> parts =
      name.path.empty() ? std::vector<std::string>{} : split_path(name.path);
  // A link's text, read before anything is made for it: an empty or absolute one is passed over
  // without creating its folders. Whether it climbs above the target is judged once the folder
  // it lies in is known.
  std::string linkText;
  if (link && !name.is_dir) {
    EntryOutcome read = readLinkText(info.uncompressed_size, written_total, &linkText);
    if (read != EntryOutcome::kWritten) {
      unzCloseCurrentFile(z);
      return read;
    }
    std::string unused;
    if (!unpacker_link_text(linkText, INT_MAX, &unused)) {
      unzCloseCurrentFile(z);
      return EntryOutcome::kPassedOver;
    }
  }

  size_t dirCount = name.is_dir ? parts.size() : parts.size() - 1;
  int dirFd = open_dirs(targetFd, parts, dirCount);
  if (dirFd < 0) {
    int e = errno;
    unzCloseCurrentFile(z);
    if (e == EXDEV) return EntryOutcome::kPassedOver;  // its folder lies outside the target
    OutputErrorMessage("Error occurs");
    return EntryOutcome::kFailed;
  }
  if (name.is_dir) {
    close(dirFd);
    unzCloseCurrentFile(z);
    return EntryOutcome::kWritten;
  }

  const char *leaf = parts.back().c_str();
  struct stat st {};
  if (!overwrite && fstatat(dirFd, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && !OverWrite(leaf)) {
    close(dirFd);
    unzCloseCurrentFile(z);
    return EntryOutcome::kPassedOver;
  }
  if (link) {
    struct timespec times[2];
    bool dated = entry_time(info, times);
    EntryOutcome outcome = makeLink(dirFd, targetFd, leaf, linkText, dated ? &times[0] : nullptr);
    close(dirFd);
    int closed = unzCloseCurrentFile(z);
    if (outcome == EntryOutcome::kWritten && closed != UNZ_OK) {
      OutputErrorMessage("Failed to reading zip file");  // the CRC did not match
      outcome = EntryOutcome::kFailed;
    }
    return outcome;
  }
  int fd = -1;
  if (clear_leaf(dirFd, leaf, false))
    fd = openat(dirFd, leaf, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  close(dirFd);
  if (fd < 0) {
    unzCloseCurrentFile(z);
    OutputErrorMessage("Error occurs");  // e.g. a name too long for the file system
    return EntryOutcome::kFailed;
  }

  EntryOutcome outcome = EntryOutcome::kWritten;
  char block[UNPACKER_BLOCK_SIZE];
  uint64_t written = 0;
  while (true) {
    if (void (*hook)(void) = g_block_hook.load(std::memory_order_acquire)) hook();
    if (stop_requested(stop)) {
      outcome = EntryOutcome::kStopped;
      break;
    }
    int n = unzReadCurrentFile(z, block, sizeof block);
    if (n < 0) {
      OutputErrorMessage("Failed to reading zip file");
      outcome = EntryOutcome::kFailed;
      break;
    }
    if (n == 0) {
      // The entry must end exactly at its declared size (minizip checks the CRC only then).
      if (written != info.uncompressed_size) {
        OutputErrorMessage("Failed to reading zip file");
        outcome = EntryOutcome::kFailed;
      }
      break;
    }
    if (uint64_t(n) > info.uncompressed_size - written ||
        uint64_t(n) > _sizeLimit - *written_total) {
      OutputErrorMessage("Failed to reading zip file");
      outcome = EntryOutcome::kFailed;
      break;
    }
    if (!write_all(fd, block, size_t(n))) {
      OutputErrorMessage("Error occurs");
      outcome = EntryOutcome::kFailed;
      break;
    }
    written += uint64_t(n);
    *written_total += uint64_t(n);
  }
  if (outcome == EntryOutcome::kWritten) set_modified_time(fd, info);
  close(fd);
  int closed = unzCloseCurrentFile(z);
  if (outcome == EntryOutcome::kWritten && closed != UNZ_OK) {
    OutputErrorMessage("Failed to reading zip file");  // the CRC did not match
    outcome = EntryOutcome::kFailed;
  }
  return outcome;
}

Unpacker::EntryOutcome Unpacker::readLinkText(uint64_t size, uint64_t *written_total,
                                              std::string *text) {
  unzFile z = reader(_unzFile);
  // A link's text is a path: under PATH_MAX bytes, no NUL.
  if (size >= PATH_MAX || size > _sizeLimit - *written_total) {
    OutputErrorMessage("Error occurs");
    return EntryOutcome::kFailed;
  }
  text->assign(size_t(size), '\0');
  size_t got = 0;
  while (got < text->size()) {
    int n = unzReadCurrentFile(z, text->data() + got, unsigned(text->size() - got));
    if (n <= 0) break;
    got += size_t(n);
  }
  char extra = 0;
  if (got != text->size() || unzReadCurrentFile(z, &extra, 1) != 0) {
    OutputErrorMessage("Failed to reading zip file");
    return EntryOutcome::kFailed;
  }
  if (text->find('\0') != std::string::npos) {
    OutputErrorMessage("Error occurs");
    return EntryOutcome::kFailed;
  }
  *written_total += text->size();
  return EntryOutcome::kWritten;
}

Unpacker::EntryOutcome Unpacker::makeLink(int dirFd, int targetFd, const char *leaf,
                                          const std::string &text, const struct timespec *time) {
  // Judged from where the link really lies (its folder may have been reached through a link),
  // and written with its ".." components first, so that it leads where it was judged to.
  std::string inside;
  if (!unpacker_link_text(text, depth_below(dirFd, targetFd), &inside))
    return EntryOutcome::kPassedOver;
  if (!clear_leaf(dirFd, leaf, true) || symlinkat(inside.c_str(), dirFd, leaf) != 0) {
    OutputErrorMessage("Error occurs");
    return EntryOutcome::kFailed;
  }
  if (time != nullptr) {
    struct timespec times[2] = {*time, *time};
    utimensat(dirFd, leaf, times, AT_SYMLINK_NOFOLLOW);  // as for a file: only the time is lost
  }
  return EntryOutcome::kWritten;
}
