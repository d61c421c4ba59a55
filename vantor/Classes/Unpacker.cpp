// Archive reading over minizip: entry names made safe, entries written relative to the target
// folder's descriptor, sizes and CRCs checked.
#include "Unpacker.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>

#include <cstring>
#include <ctime>
#include <vector>

#include "common/qv_charset.h"
#include "interface/qv_file.h"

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

// Errors that mean "this name cannot be placed here" rather than "the disk failed".
bool is_placement_error(int error) {
  return error == EEXIST || error == ENOTDIR || error == EISDIR || error == ELOOP ||
         error == ENAMETOOLONG;
}

// Opens (creating when missing) each directory of components[0..count) below dirfd without
// following links. The descriptor, or -1 with errno.
int open_dirs(int dirfd, const std::vector<std::string> &components, size_t count) {
  int fd = dup(dirfd);
  if (fd < 0) return -1;
  for (size_t i = 0; i < count; ++i) {
    const char *c = components[i].c_str();
    if (mkdirat(fd, c, 0777) != 0 && errno != EEXIST) {
      int e = errno;
      close(fd);
      errno = e;
      return -1;
    }
    int next = openat(fd, c, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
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

// The entry's DOS date and time as read by minizip, taken as local time.
void set_modified_time(int fd, const unz_file_info64 &info) {
  if (info.dosDate == 0) return;
  struct tm t {};
  t.tm_sec = int(info.tmu_date.tm_sec);
  t.tm_min = int(info.tmu_date.tm_min);
  t.tm_hour = int(info.tmu_date.tm_hour);
  t.tm_mday = int(info.tmu_date.tm_mday);
  t.tm_mon = int(info.tmu_date.tm_mon);
  t.tm_year = int(info.tmu_date.tm_year) - 1900;
  t.tm_isdst = -1;
  time_t when = mktime(&t);
  if (when == time_t(-1)) return;
  struct timespec times[2];
  times[0].tv_sec = when;
  times[0].tv_nsec = 0;
  times[1] = times[0];
  futimens(fd, times);  // a failure leaves the time of writing, nothing more
}

}  // namespace

void unpacker_set_block_hook(void (*hook)(void)) {
  g_block_hook.store(hook, std::memory_order_release);
}

UnpackerEntryName unpacker_entry_name(const char *raw, size_t length) {
  UnpackerEntryName out;
  if (raw == nullptr || length == 0 || length > kMaxRawName) return out;
  if (memchr(raw, '\0', length) != nullptr) return out;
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
  if (name.empty() || name[0] == '/') return out;  // absolute
  if (out.is_dir) name.pop_back();
  if (name.empty()) return out;
  for (const std::string &part : split_path(name))
    if (qv_is_file_name_valid(part.c_str()) != 1) return out;
  out.path = name;
  out.accepted = true;
  return out;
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
  if (!name.accepted || is_link_entry(info)) return EntryOutcome::kPassedOver;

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

  std::vector<std::string> parts = split_path(name.path);
  size_t dirCount = name.is_dir ? parts.size() : parts.size() - 1;
  int dirFd = open_dirs(targetFd, parts, dirCount);
  if (dirFd < 0) {
    int e = errno;
    unzCloseCurrentFile(z);
    return is_placement_error(e) ? EntryOutcome::kPassedOver : EntryOutcome::kFailed;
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
  int fd = openat(dirFd, leaf, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  int openError = errno;
  close(dirFd);
  if (fd < 0) {
    unzCloseCurrentFile(z);
    return is_placement_error(openError) ? EntryOutcome::kPassedOver : EntryOutcome::kFailed;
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
