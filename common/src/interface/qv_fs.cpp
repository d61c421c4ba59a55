// The portable file layer over POSIX calls.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "interface/qv_file.h"

namespace {

constexpr uint32_t kWritePiece = 64 * 1024;

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

// Every run of '/' and '\' becomes one '/'. The caller checked path.
int32_t normalise(const char *path, char *out, uint32_t size, uint32_t *length) {
  // The zero fill is what terminates the result, as the loop writes no '\0'. The n + 1 >= size
  // tests keep the last byte zero: with a size of 4, "abc" fits and "abcd" does not.
  memset(out, 0, size);
  uint32_t n = 0;
  for (const char *p = path; *p != '\0'; ++p) {
    if (is_separator(*p)) {
      // The test looks at the last byte written, not the last byte read, so mixed runs collapse
      // too: a\/b becomes a/b.
      if (n > 0 && out[n - 1] == '/') continue;
      if (n + 1 >= size) return QV_ERR_BUFFER_NOT_ENOUGH;
      out[n++] = '/';
    } else {
      if (n + 1 >= size) return QV_ERR_BUFFER_NOT_ENOUGH;
      out[n++] = *p;
    }
  }
  *length = n;
  return QV_SUCCESS;
}

int32_t check_path_args(const char *path, const void *out, const uint32_t *length) {
  if (path == nullptr || out == nullptr || length == nullptr) return QV_ERR_INVALID_ARGUMENT;
  // strnlen stops after QV_MAX_PATH bytes, so an overlong text is not read to its end. The longest
  // path accepted has 2047 bytes, which leaves room for the terminator in a scratch buffer.
  size_t n = strnlen(path, QV_MAX_PATH);
  if (n == 0 || n >= QV_MAX_PATH) return QV_ERR_INVALID_ARGUMENT;
  return QV_SUCCESS;
}

// A normalised file or directory path in a scratch buffer of QV_MAX_PATH bytes.
struct Path {
  char text[QV_MAX_PATH];
  uint32_t length = 0;
  // text has usable content only after file() or dir() returned QV_SUCCESS. file() keeps a final
  // '/' that the caller gave, while dir() makes sure there is one.
  int32_t file(const char *path) {
    return qv_format_conv_filepath(path, text, sizeof(text), &length);
  }
  int32_t dir(const char *path) {
    return qv_format_conv_dirpath(path, text, sizeof(text), &length);
  }
};

// Call it directly after the failed call, before a close or another call can change errno. It
// never returns 0, so a failure cannot pass for success.
int32_t errno_or_generic() {
  return errno != 0 ? errno : -1;
}

// Writes every byte at the current position, retrying on EINTR and short writes.
int32_t write_all(int32_t fd, const char *data, uint32_t length) {
  // This path skips the fault hook and does not flush. When it fails, part of the data may already
  // be in the file and the position has moved past that part.
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_or_generic();
    }
    data += n;
    length -= static_cast<uint32_t>(n);
  }
  return QV_SUCCESS;
}

int32_t system_free_disk_kb(const char *path, uint32_t *free_kb) {
  struct statvfs st;
  if (statvfs(path, &st) != 0) return errno_or_generic();
  // The product of two 64-bit values fits in 128 bits. The KiB figure is then capped at
  // UINT32_MAX, so a disk with 4 TiB or more free reads as full range instead of wrapping to a
  // small number.
  unsigned __int128 bytes = static_cast<unsigned __int128>(st.f_bavail) * st.f_frsize;
  unsigned __int128 kb = bytes / 1024;
  *free_kb = kb > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(kb);
  return QV_SUCCESS;
}

std::atomic<int32_t (*)(const char *, uint32_t *)> g_free_disk_source{system_free_disk_kb};
std::atomic<QV_FILE_FAULT_HOOK> g_file_fault_hook{nullptr};

// The fault hook's verdict on one call: 0 to go ahead (perhaps with a lowered length).
int32_t fault_check(int32_t op, const char *path, int32_t fd, uint64_t offset, uint32_t *length) {
  QV_FILE_FAULT_HOOK hook = g_file_fault_hook.load(std::memory_order_acquire);
  if (hook == nullptr) return QV_SUCCESS;
  uint32_t asked = *length;
  int32_t result = hook(op, path, fd, offset, length);
  // The hook can only shorten a transfer; a raised length would carry the read or write past the
  // end of the caller's buffer.
  if (*length > asked) *length = asked;
  return result;
}

// Removes everything below the open directory dir_fd, never following symbolic links; the
// entries are removed relative to dir_fd so the walk cannot leave the folder. path_length tracks
// the length the full path would have. Returns the codes of qv_recursive_rmdir.
int32_t rmdir_contents(int32_t dir_fd, size_t path_length) {
  // fdopendir takes over dir_fd and closedir closes it. Only when fdopendir fails must it be
  // closed here, so callers hand the descriptor over and do not close it themselves.
  DIR *dir = fdopendir(dir_fd);
  if (dir == nullptr) {
    close(dir_fd);
    return 1;
  }
  int32_t result = 0;
  while (result == 0) {
    // readdir returns null both at the end and on an error; clearing errno first is what tells the
    // two apart.
    errno = 0;
    struct dirent *entry = readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) result = 2;
      break;
    }
    const char *name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    // A folder path of 2 bytes with an entry of 2 bytes gives 2 + 1 + 2 = 5. Reaching QV_MAX_PATH
    // ends the walk with 2, although the calls themselves use only the entry's name.
    size_t child_length = path_length + 1 + strlen(name);
    if (child_length >= QV_MAX_PATH) {
      result = 2;
      break;
    }
    struct stat st;
    if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      result = 2;
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW covers an entry that turned into a symbolic link after the fstatat: the open
      // then fails instead of leading out of the tree.
      int32_t child_fd = openat(dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child_fd < 0) {
        result = 2;
        break;
      }
      int32_t nested = rmdir_contents(child_fd, child_length);
      if (nested != 0) {
        // Each level adds 1 on the way up: a file that cannot be removed gives 2 directly in the
        // top folder, 3 one folder down and 4 two folders down.
        result = nested + 1;
        break;
      }
      // A failure here needs no break, because the loop runs only while result is 0.
      if (unlinkat(dirfd(dir), name, AT_REMOVEDIR) != 0) result = 2;
    } else if (unlinkat(dirfd(dir), name, 0) != 0) {
      result = 2;
    }
  }
  closedir(dir);
  return result;
}

// qv_delete_dir's walk: the first failure is kept, the walk goes on with the other entries.
int32_t delete_contents(int32_t dir_fd) {
  DIR *dir = fdopendir(dir_fd);
  // Ownership is as in rmdir_contents: closedir closes dir_fd, and this branch closes it when no
  // stream was made.
  if (dir == nullptr) {
    close(dir_fd);
    return -1;
  }
  int32_t result = 0;
  for (;;) {
    errno = 0;
    struct dirent *entry = readdir(dir);
    if (entry == nullptr) {
      if (errno != 0 && result == 0) result = -1;
      break;
    }
    const char *name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    struct stat st;
    int32_t r = 0;
    if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      r = -1;
    } else if (S_ISDIR(st.st_mode)) {
      int32_t child_fd = openat(dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      r = child_fd < 0 ? -1 : delete_contents(child_fd);
      // The subfolder is removed only when its contents are gone; otherwise the code from below is
      // kept rather than the "not empty" error that would follow from it.
      if (r == 0 && unlinkat(dirfd(dir), name, AT_REMOVEDIR) != 0) r = errno_or_generic();
    } else if (unlinkat(dirfd(dir), name, 0) != 0) {
      r = errno_or_generic();
    }
    if (r != 0 && result == 0) result = r;
  }
  closedir(dir);
  return result;
}

// mkdir of a path without a trailing separator, creating missing parents first.
int32_t make_dirs(char *path) {
  // The full path is tried first, so when the parent exists one call is enough. Parents are
  // created only after ENOENT.
  if (mkdir(path, 0777) == 0) return QV_SUCCESS;
  if (errno == EEXIST) {
    struct stat st;
    // EEXIST is also what a plain file at the path gives, hence the type check. stat follows
    // links, so a link to a directory counts as an existing directory.
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? QV_SUCCESS : EEXIST;
  }
  if (errno != ENOENT) return errno;
  char *cut = strrchr(path, '/');
  // This ends the recursion: "x" and "/x" have no parent part left that could be created.
  if (cut == nullptr || cut == path) return QV_ERR_NO_PATH_SEPARATOR;
  *cut = '\0';
  // The path is cut in place for the recursion and the '/' is put back before the result is looked
  // at. For "/a/b/c" with only "/a" present, the first mkdir fails, the nested call creates
  // "/a/b", and the mkdir below creates "c".
  int32_t r = make_dirs(path);
  *cut = '/';
  if (r != QV_SUCCESS) return r;
  // EEXIST is accepted because another thread or process may have created the directory since the
  // first attempt.
  if (mkdir(path, 0777) == 0 || errno == EEXIST) return QV_SUCCESS;
  return errno;
}

// A rename changes the folder's entries, not the file, so the folder needs its own flush for the
// new name to last through a power loss. The parent of "x" is ".", of "/x" it is "/", and of
// "/a/x" it is "/a".
int32_t fsync_parent_dir(const char *path) {
  char dir[QV_MAX_PATH];
  const char *slash = strrchr(path, '/');
  if (slash == nullptr) {
    strcpy(dir, ".");
  } else if (slash == path) {
    strcpy(dir, "/");
  } else {
    size_t n = static_cast<size_t>(slash - path);
    memcpy(dir, path, n);
    dir[n] = '\0';
  }
  int32_t fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno_or_generic();
  fsync(fd);
  close(fd);
  return QV_SUCCESS;
}

}  // namespace

int32_t qv_format_filepath(const char *path, char *out, uint32_t size, uint32_t *length) {
  QV_CHECK_VALUE(check_path_args(path, out, length));
  return normalise(path, out, size, length);
}

int32_t qv_format_dirpath(const char *path, char *out, uint32_t size, uint32_t *length) {
  QV_CHECK_VALUE(check_path_args(path, out, length));
  uint32_t n = 0;
  QV_CHECK_VALUE(normalise(path, out, size, &n));
  if (n == 0) return QV_ERR_EMPTY_DIR_PATH;
  if (out[n - 1] != '/') {
    // Two more bytes are needed, for the '/' and the terminator: with a size of 4, "ab" becomes
    // "ab/", while "abc" fails.
    if (n + 2 > size) return QV_ERR_EMPTY_DIR_PATH;
    out[n++] = '/';
    out[n] = '\0';
  }
  *length = n;
  return QV_SUCCESS;
}

int32_t qv_conv_path(const char *text, uint32_t length, char *out, uint32_t *size) {
  if (text == nullptr || out == nullptr || size == nullptr) return QV_ERR_INVALID_ARGUMENT;
  // The 1ull makes the sum 64 bits wide; in 32 bits a length of UINT32_MAX would wrap to 0 and
  // pass the test. *size is the capacity on entry and the length on return.
  if (*size < length + 1ull) return QV_ERR_COPY_BUFFER_TOO_SMALL;
  memcpy(out, text, length);
  out[length] = '\0';
  *size = length;
  return QV_SUCCESS;
}

namespace {

// Formats path with `format`, then hands the result out through qv_conv_path.
int32_t format_and_convert(int32_t (*format)(const char *, char *, uint32_t, uint32_t *),
                           const char *path, char *out, uint32_t size, uint32_t *length) {
  char scratch[QV_MAX_PATH];
  uint32_t n = 0;
  // Formatting into scratch leaves out untouched when it fails, and lets path and out be the same
  // buffer; normalise clears its output first and would wipe the path. A small out fails later, in
  // qv_conv_path, with 1026.
  QV_CHECK_VALUE(format(path, scratch, sizeof(scratch), &n));
  QV_CHECK_VALUE(check_path_args(path, out, length));
  uint32_t room = size;
  QV_CHECK_VALUE(qv_conv_path(scratch, n, out, &room));
  *length = room;
  return QV_SUCCESS;
}

}  // namespace

int32_t qv_format_conv_filepath(const char *path, char *out, uint32_t size, uint32_t *length) {
  return format_and_convert(qv_format_filepath, path, out, size, length);
}

int32_t qv_format_conv_dirpath(const char *path, char *out, uint32_t size, uint32_t *length) {
  return format_and_convert(qv_format_dirpath, path, out, size, length);
}

int32_t qv_open_ex(const char *path, int32_t flags, int32_t *fd) {
  if (fd == nullptr) return QV_ERR_INVALID_ARGUMENT;
  Path p;
  QV_CHECK_VALUE(p.file(path));
  // The mask drops the create bit, so that creation combines with each access mode: flags of 0x3
  // give an access of 2, read only, plus O_CREAT.
  int32_t access = flags & 0xFE;
  int32_t oflags = O_CLOEXEC;
  if (access == QV_OPEN_RDONLY) {
    oflags |= O_RDONLY;
  } else if (access == QV_OPEN_WRONLY) {
    oflags |= O_WRONLY;
  } else {
    oflags |= O_RDWR;
  }
  if (flags & QV_OPEN_CREATE) oflags |= O_CREAT;
  uint32_t no_length = 0;
  // The hook runs before the open, so a fault it reports leaves no new file behind.
  QV_CHECK_VALUE(fault_check(QV_FILE_OP_OPEN, p.text, -1, UINT64_MAX, &no_length));
  int32_t handle;
  do {
    handle = open(p.text, oflags, 0644);
  } while (handle < 0 && errno == EINTR);
  if (handle < 0) return errno_or_generic();
  *fd = handle;
  return QV_SUCCESS;
}

int32_t qv_close_ex(int32_t fd) {
  close(fd);
  return QV_SUCCESS;
}

// One successful read, which may bring fewer bytes than asked; a *count of 0 for a non-zero size
// means the end of the file. Callers that need the full size must loop.
int32_t qv_read(int32_t fd, char *buffer, uint32_t size, uint32_t *count) {
  if ((buffer == nullptr || count == nullptr) && size != 0) return QV_ERR_INVALID_ARGUMENT;
  QV_CHECK_VALUE(fault_check(QV_FILE_OP_READ, nullptr, fd, UINT64_MAX, &size));
  ssize_t n;
  do {
    n = read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno_or_generic();
  if (count != nullptr) *count = static_cast<uint32_t>(n);
  return QV_SUCCESS;
}

// One write at the current position, retrying on EINTR; *count set on success.
static int32_t write_here(int32_t fd, const char *data, uint32_t length, uint32_t *count) {
  ssize_t n;
  do {
    n = write(fd, data, length);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno_or_generic();
  if (count != nullptr) *count = static_cast<uint32_t>(n);
  return QV_SUCCESS;
}

// Same argument checks and hook as qv_write, but without the fsync. The data is on the device only
// after a later flush, such as qv_flush_data.
int32_t qv_write_unflushed(int32_t fd, const char *data, uint32_t length, uint32_t *count) {
  if ((data == nullptr || count == nullptr) && length != 0) return QV_ERR_INVALID_ARGUMENT;
  QV_CHECK_VALUE(fault_check(QV_FILE_OP_WRITE, nullptr, fd, UINT64_MAX, &length));
  return write_here(fd, data, length, count);
}

int32_t qv_write(int32_t fd, const char *data, uint32_t length, uint32_t *count) {
  if ((data == nullptr || count == nullptr) && length != 0) return QV_ERR_INVALID_ARGUMENT;
  QV_CHECK_VALUE(fault_check(QV_FILE_OP_WRITE, nullptr, fd, UINT64_MAX, &length));
  int32_t result = write_here(fd, data, length, count);
  fsync(fd);
  return result;
}

// pread leaves the file position alone, so threads can read different offsets through one
// descriptor without disturbing each other or qv_read.
int32_t qv_pread(int32_t fd, char *buffer, uint32_t size, uint64_t offset, uint32_t *count) {
  if ((buffer == nullptr || count == nullptr) && size != 0) return QV_ERR_INVALID_ARGUMENT;
  QV_CHECK_VALUE(fault_check(QV_FILE_OP_READ, nullptr, fd, offset, &size));
  ssize_t n;
  do {
    n = pread(fd, buffer, size, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno_or_generic();
  if (count != nullptr) *count = static_cast<uint32_t>(n);
  return QV_SUCCESS;
}

int32_t qv_pwrite_unflushed(int32_t fd, const char *data, uint32_t length, uint64_t offset,
                            uint32_t *count) {
  if ((data == nullptr || count == nullptr) && length != 0) return QV_ERR_INVALID_ARGUMENT;
  QV_CHECK_VALUE(fault_check(QV_FILE_OP_WRITE, nullptr, fd, offset, &length));
  // Long writes go to the system in pieces of kWritePiece bytes. Given a whole MiB at once, the
  // kernel caches it in large folios, and the copy into fresh large folios ran several times
  // slower than into small ones (measured on the development machine's kernel 6.18 and ext4): a
  // 512 MiB download's file threads took 2.3-2.5 s of CPU in 1 MiB writes, nearly all of it in
  // that copy, and 0.3-0.4 s in 64 KiB pieces; 256 KiB pieces were as slow as 1 MiB.
  uint32_t done = 0;
  while (done < length) {
    // A length of 150,000 goes out as 65,536, 65,536 and 18,928 bytes.
    const uint32_t piece = std::min(length - done, kWritePiece);
    ssize_t n;
    do {
      n = pwrite(fd, data + done, piece, static_cast<off_t>(offset + done));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      // What went out before the failure is reported; the caller's next write meets it again.
      if (done == 0) return errno_or_generic();
      break;
    }
    done += static_cast<uint32_t>(n);
    // A short write ends the loop but still counts as success, so callers must compare *count with
    // the length they asked for.
    if (static_cast<uint32_t>(n) < piece) break;
  }
  if (count != nullptr) *count = done;
  return QV_SUCCESS;
}

int32_t qv_pwrite(int32_t fd, const char *data, uint32_t length, uint64_t offset, uint32_t *count) {
  int32_t ret = qv_pwrite_unflushed(fd, data, length, offset, count);
  // The write goes through qv_pwrite_unflushed, so the fault hook runs once per call. A write that
  // moved only part of the data is flushed as well, since it returns QV_SUCCESS.
  if (ret == QV_SUCCESS) fsync(fd);
  return ret;
}

int32_t qv_flush_data(int32_t fd) {
  uint32_t no_length = 0;
  QV_CHECK_VALUE(fault_check(QV_FILE_OP_FLUSH, nullptr, fd, UINT64_MAX, &no_length));
  int r;
  do {
    // fdatasync writes the data and the metadata needed to read it back, such as a new size, and
    // may leave out the times.
    r = fdatasync(fd);
  } while (r != 0 && errno == EINTR);
  return r == 0 ? QV_SUCCESS : errno_or_generic();
}

void qv_start_writeback(int32_t fd, uint64_t offset, uint64_t length) {
  // A length of 0 would mean "to the end of the file" to sync_file_range, so an empty range has to
  // stop here.
  if (fd < 0 || length == 0) return;
  sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                  SYNC_FILE_RANGE_WRITE);
}

int32_t qv_write_save_to_buffer(int32_t fd, char *buffer, uint32_t capacity, uint32_t *used,
                                const char *data, uint32_t length) {
  if (buffer == nullptr || used == nullptr || (data == nullptr && length != 0) || *used > capacity)
    return QV_ERR_INVALID_ARGUMENT;
  // The sum is taken in 64 bits so it cannot wrap. With a capacity of 100 and 60 bytes used, 40
  // more fit exactly; 41 send the 60 out first and are then buffered. What remains in the buffer
  // at the end is the caller's to write.
  if (static_cast<uint64_t>(*used) + length <= capacity) {
    memcpy(buffer + *used, data, length);
    *used += length;
    return QV_SUCCESS;
  }
  // The buffered bytes go out first; on a failure they stay buffered so nothing is lost.
  QV_CHECK_VALUE(write_all(fd, buffer, *used));
  *used = 0;
  // The buffered bytes are already in the file here, so writing past the buffer keeps the order of
  // the data. *used stays 0.
  if (length > capacity) {
    int32_t r = write_all(fd, data, length);
    fsync(fd);
    return r;
  }
  fsync(fd);
  memcpy(buffer, data, length);
  *used = length;
  return QV_SUCCESS;
}

int32_t qv_enlarge_file(int32_t fd, uint64_t target, uint64_t *current) {
  if (current == nullptr) return QV_ERR_INVALID_ARGUMENT;
  if (target <= *current) return QV_SUCCESS;
  // From 0 towards 2.5 MiB, successive calls leave *current at 1, 2 and 2.5 MiB. A caller repeats
  // the call until *current reaches target; a target at or below *current changes nothing, so the
  // file is never shrunk here.
  uint64_t new_size = *current + QV_ENLARGE_STEP;
  if (target < new_size) new_size = target;

  // fallocate reserves real blocks, so a later write into the range cannot fail for space.
  int32_t r;
  do {
    // With mode 0 fallocate also extends the file's size, not just its blocks, and bytes already
    // in the range are kept.
    r = fallocate(fd, 0, static_cast<off_t>(*current), static_cast<off_t>(new_size - *current));
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    if (errno == ENOSPC) return QV_ERR_NO_ENOUGH_DISK;
    if (errno != EOPNOTSUPP) return errno_or_generic();
    // No fallocate on this file system: write zeros beyond the real end of the file (never over
    // bytes that are already there).
    struct stat st;
    if (fstat(fd, &st) != 0) return errno_or_generic();
    static const char zeros[64 * 1024] = {};
    // With *current at 1 MiB and a real size of 1.25 MiB, zeros are written from 1.25 MiB up to
    // new_size. If the file is already that long, the loop does not run.
    uint64_t pos = static_cast<uint64_t>(st.st_size) > *current ? st.st_size : *current;
    while (pos < new_size) {
      uint32_t chunk =
          static_cast<uint32_t>(new_size - pos < sizeof(zeros) ? new_size - pos : sizeof(zeros));
      ssize_t n = pwrite(fd, zeros, chunk, static_cast<off_t>(pos));
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == ENOSPC ? QV_ERR_NO_ENOUGH_DISK : errno_or_generic();
      }
      pos += static_cast<uint64_t>(n);
    }
  }
  // A flush per 1 MiB step cost as much as flushing the data written into it later; the whole
  // growth is flushed once, by its last step.
  if (new_size == target) fsync(fd);
  *current = new_size;
  return QV_SUCCESS;
}

int32_t qv_filesize(int32_t fd, uint64_t *size) {
  if (size == nullptr) return QV_ERR_INVALID_ARGUMENT;
  struct stat st;
  if (fstat(fd, &st) != 0) return errno_or_generic();
  *size = static_cast<uint64_t>(st.st_size);
  return QV_SUCCESS;
}

int32_t qv_setfilepos(int32_t fd, uint64_t position) {
  // This moves the position that qv_read and qv_write use; qv_pread and qv_pwrite take their own
  // offset and ignore it.
  if (lseek(fd, static_cast<off_t>(position), SEEK_SET) < 0) return errno_or_generic();
  return QV_SUCCESS;
}

int32_t qv_fopen(const char *path, const char *mode, FILE **stream) {
  if (mode == nullptr || stream == nullptr) return QV_ERR_INVALID_ARGUMENT;
  Path p;
  QV_CHECK_VALUE(p.file(path));
  // The caller owns the stream and ends it with qv_fclose. *stream is set only on success.
  FILE *f = fopen(p.text, mode);
  if (f == nullptr) return errno_or_generic();
  *stream = f;
  return QV_SUCCESS;
}

int32_t qv_fgets(char *buffer, int32_t size, FILE *stream) {
  if (buffer == nullptr || stream == nullptr || size <= 0) return -1;
  return fgets(buffer, size, stream) == nullptr ? -1 : QV_SUCCESS;
}

int32_t qv_fputs(const char *text, FILE *stream) {
  if (text == nullptr || stream == nullptr) return QV_ERR_INVALID_ARGUMENT;
  return fputs(text, stream) < 0 ? errno_or_generic() : QV_SUCCESS;
}

int32_t qv_fclose(FILE *stream) {
  if (stream == nullptr) return QV_ERR_INVALID_ARGUMENT;
  // fclose writes out text still held in the stream, so a full disk may show up only here. The
  // stream must not be used again, even after a failure.
  return fclose(stream) != 0 ? errno_or_generic() : QV_SUCCESS;
}

int32_t qv_file_exist(const char *path) {
  Path p;
  if (p.file(path) != QV_SUCCESS) return 0;
  struct stat st;
  // lstat looks at the link itself, so a link whose target is gone still counts as existing.
  // qv_dir_exist uses stat instead and accepts a link to a directory.
  return lstat(p.text, &st) == 0 ? 1 : 0;
}

int32_t qv_dir_exist(const char *path) {
  Path p;
  if (p.file(path) != QV_SUCCESS) return 0;
  struct stat st;
  return stat(p.text, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

int32_t qv_delete_file(const char *path) {
  Path p;
  QV_CHECK_VALUE(p.file(path));
  return unlink(p.text) == 0 ? QV_SUCCESS : errno_or_generic();
}

int32_t qv_rename_file(const char *from, const char *to) {
  Path src, dst;
  QV_CHECK_VALUE(src.file(from));
  QV_CHECK_VALUE(dst.file(to));
  // RENAME_NOREPLACE makes "refuse when the target exists" one atomic step.
  if (renameat2(AT_FDCWD, src.text, AT_FDCWD, dst.text, RENAME_NOREPLACE) == 0) return QV_SUCCESS;
  if (errno == EEXIST) return -1;
  // EINVAL and ENOSYS mean that the file system or the kernel does not support the flag; only then
  // do the lookup and the plain rename below take over.
  if (errno != EINVAL && errno != ENOSYS) return errno_or_generic();
  struct stat st;
  if (lstat(dst.text, &st) == 0) return -1;
  return rename(src.text, dst.text) == 0 ? QV_SUCCESS : errno_or_generic();
}

int32_t qv_move_file(const char *from, const char *to) {
  Path src, dst;
  QV_CHECK_VALUE(src.file(from));
  QV_CHECK_VALUE(dst.file(to));
  struct stat st;
  if (lstat(src.text, &st) != 0) return -1;
  // Both paths are normalised by now, so "a//b" and "a/b" count as the same.
  if (strcmp(src.text, dst.text) == 0) return -1;
  // Unlike qv_rename_file, this replaces an existing file at the target. A move to another file
  // system fails with -1, as rename does not copy data.
  return rename(src.text, dst.text) == 0 ? QV_SUCCESS : -1;
}

int32_t qv_copy_file(const char *from, const char *to) {
  Path src, dst;
  if (src.file(from) != QV_SUCCESS || dst.file(to) != QV_SUCCESS) return -1;
  if (strcmp(src.text, dst.text) == 0) return -1;
  int32_t in = open(src.text, O_RDONLY | O_CLOEXEC);
  if (in < 0) return -1;
  struct stat st;
  if (fstat(in, &st) != 0) {
    close(in);
    return -1;
  }
  // The copy is built beside its target and renamed into place, so a failed copy never leaves
  // a partial file at `to`.
  QV_ATOMIC_FILE out;
  if (qv_atomic_file_open(dst.text, &out) != QV_SUCCESS) {
    close(in);
    return -1;
  }
  // qv_atomic_file_open gave the temporary file the old target's bits or 0644; this sets the
  // source's bits in their place before any data is written.
  fchmod(out._fd, st.st_mode & 07777);
  static constexpr uint32_t kBlock = 64 * 1024;
  char *block = static_cast<char *>(malloc(kBlock));
  // A failed allocation skips the loop and takes the same cleanup path as a read or write error;
  // free accepts the null block.
  int32_t result = block == nullptr ? -1 : 0;
  while (result == 0) {
    ssize_t n = read(in, block, kBlock);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = -1;
    } else if (n == 0) {
      break;
    } else if (write_all(out._fd, block, static_cast<uint32_t>(n)) != QV_SUCCESS) {
      result = -1;
    }
  }
  free(block);
  close(in);
  if (result != 0) {
    qv_atomic_file_abort(&out);
    return -1;
  }
  // No abort is needed after a failed commit, which removes the temporary file itself.
  return qv_atomic_file_commit(&out) == QV_SUCCESS ? 0 : -1;
}

int32_t qv_get_file_size_and_modified_time(const char *path, uint64_t *size, uint32_t *mtime) {
  Path p;
  if (p.file(path) != QV_SUCCESS) return -1;
  struct stat st;
  // stat follows a symbolic link, so the size and time are those of its target.
  if (stat(p.text, &st) != 0) return -1;
  if (size != nullptr) *size = static_cast<uint64_t>(st.st_size);
  if (mtime != nullptr) *mtime = static_cast<uint32_t>(st.st_mtime);
  return QV_SUCCESS;
}

int32_t qv_mkdir(const char *path) {
  Path p;
  QV_CHECK_VALUE(p.dir(path));
  // Drop the trailing '/' (keeping "/" itself) so the parent cut works on the last component.
  if (p.length > 1) p.text[p.length - 1] = '\0';
  return make_dirs(p.text);
}

int32_t qv_ensure_path_exist(const char *path) {
  Path p;
  QV_CHECK_VALUE(p.dir(path));
  struct stat st;
  // dir() left a final '/', so a plain file at this name fails the lookup and goes on to qv_mkdir,
  // which answers EEXIST.
  if (lstat(p.text, &st) == 0) return QV_SUCCESS;
  return qv_mkdir(p.text);
}

int32_t qv_delete_dir(const char *path) {
  Path p;
  QV_CHECK_VALUE(p.file(path));
  // With a final '/', lstat would follow a symbolic link to its target. Without it the link itself
  // is examined and then unlinked. Normalising left at most one '/', and "/" alone is kept.
  if (p.length > 1 && p.text[p.length - 1] == '/') p.text[--p.length] = '\0';
  struct stat st;
  if (lstat(p.text, &st) != 0) return -1;
  if (!S_ISDIR(st.st_mode)) return unlink(p.text) == 0 ? QV_SUCCESS : errno_or_generic();
  int32_t fd = open(p.text, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  // delete_contents takes over fd and closes it. The folder itself is removed only after its
  // contents went without a failure.
  int32_t result = delete_contents(fd);
  if (result != 0) return result;
  return rmdir(p.text) == 0 ? QV_SUCCESS : errno_or_generic();
}

int32_t qv_recursive_rmdir(const char *path) {
  Path p;
  if (p.file(path) != QV_SUCCESS) return 1;
  // The '/' has to go so that O_NOFOLLOW applies to the last component: a link given as the path
  // then fails to open and gives 1.
  if (p.length > 1 && p.text[p.length - 1] == '/') p.text[--p.length] = '\0';
  int32_t fd = open(p.text, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 1;
  int32_t result = rmdir_contents(fd, p.length);
  if (result != 0) return result;
  return rmdir(p.text) == 0 ? 0 : 1;
}

int32_t qv_get_sub_files(const char *dir_path, QV_FILE_ENTRY *entries, uint32_t capacity,
                         uint32_t *count) {
  if (count == nullptr) return QV_ERR_INVALID_ARGUMENT;
  Path p;
  QV_CHECK_VALUE(p.file(dir_path));
  DIR *dir = opendir(p.text);
  if (dir == nullptr) return -1;
  bool only_count = entries == nullptr || capacity == 0;
  uint32_t n = 0;
  int32_t result = QV_SUCCESS;
  while (struct dirent *entry = readdir(dir)) {
    const char *name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    if (!only_count) {
      // The test comes only when another entry turns up, so exactly capacity entries is a success.
      // With a capacity of 2 and 3 files, two records are filled, the result is 1424 and *count
      // keeps its old value.
      if (n >= capacity) {
        result = QV_ERR_BUFFER_NOT_ENOUGH;
        break;
      }
      QV_FILE_ENTRY &e = entries[n];
      memset(&e, 0, sizeof(e));
      snprintf(e._name, sizeof(e._name), "%s", name);
      struct stat st;
      // When the path is too long or the entry cannot be examined, it is still listed, with
      // _is_dir left at 0 by the memset.
      if (p.length + 1 + strlen(name) < QV_MAX_PATH &&
          fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        e._is_dir = S_ISDIR(st.st_mode) ? 1 : 0;
      }
    }
    ++n;
  }
  closedir(dir);
  if (result == QV_SUCCESS) *count = n;
  return result;
}

int32_t qv_is_file_name_valid(const char *name) {
  if (name == nullptr || name[0] == '\0') return 0;
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return 0;
  // Bytes are read as unsigned, otherwise those from 0x80 up, as in UTF-8 names, could be negative
  // and fail the control byte test below.
  for (const unsigned char *c = reinterpret_cast<const unsigned char *>(name); *c != 0; ++c) {
    if (*c < 0x20 || *c == 0x7F) return 0;  // tab, CR, LF and every other control byte
    if (strchr("<>/\\|:\"*?", *c) != nullptr) return 0;
  }
  return 1;
}

int32_t qv_test_path_writable(const char *dir) {
  if (dir == nullptr || dir[0] == '\0') return -1;
  char path[QV_MAX_PATH];
  // No separator is added, so dir should end in one: "/tmp/x" would test the name
  // "/tmp/xvzm_test_0" in "/tmp".
  if (snprintf(path, sizeof(path), "%svzm_test_%u", dir, 0u) >= static_cast<int>(sizeof(path)))
    return QV_ERR_INVALID_ARGUMENT;
  int32_t fd = -1;
  int32_t result = qv_open_ex(path, QV_OPEN_CREATE, &fd);
  if (result == QV_SUCCESS) {
    qv_close_ex(fd);
    qv_delete_file(path);
  }
  return result;
}

int32_t qv_get_free_disk(const char *path, uint32_t *free_kb) {
  if (free_kb == nullptr) return QV_ERR_INVALID_ARGUMENT;
  Path p;
  QV_CHECK_VALUE(p.file(path));
  return g_free_disk_source.load(std::memory_order_acquire)(p.text, free_kb);
}

int32_t qv_check_enough_free_disk(const char *path, uint32_t needed_kb) {
  uint32_t free_kb = 0;
  QV_CHECK_VALUE(qv_get_free_disk(path, &free_kb));
  // The sum is 64 bits wide, so a large needed_kb cannot wrap and pass. Needing 1,000 KiB takes at
  // least 103,400 KiB free; exactly that much is enough.
  if (static_cast<uint64_t>(free_kb) < static_cast<uint64_t>(needed_kb) + QV_DISK_RESERVE_KB)
    return QV_ERR_NO_ENOUGH_DISK;
  return QV_SUCCESS;
}

void qv_set_free_disk_source(int32_t (*free_disk_kb)(const char *path, uint32_t *free_kb)) {
  // Null is replaced here, so qv_get_free_disk can call the pointer without a check.
  g_free_disk_source.store(free_disk_kb != nullptr ? free_disk_kb : system_free_disk_kb,
                           std::memory_order_release);
}

void qv_set_file_fault_hook(QV_FILE_FAULT_HOOK hook) {
  g_file_fault_hook.store(hook, std::memory_order_release);
}

int32_t qv_file_set_owner_only(int32_t fd) {
  return fchmod(fd, 0600) == 0 ? QV_SUCCESS : errno_or_generic();
}

int32_t qv_atomic_file_open(const char *path, QV_ATOMIC_FILE *file) {
  if (file == nullptr) return QV_ERR_INVALID_ARGUMENT;
  uint32_t n = 0;
  QV_CHECK_VALUE(qv_format_conv_filepath(path, file->_path, sizeof(file->_path), &n));
  static const char kSuffix[] = ".tmp-XXXXXX";
  // The suffix takes 12 bytes with its terminator, so the longest target path accepted is 2036
  // bytes.
  if (n + sizeof(kSuffix) > sizeof(file->_tmp_path)) return QV_ERR_INVALID_ARGUMENT;
  memcpy(file->_tmp_path, file->_path, n);
  memcpy(file->_tmp_path + n, kSuffix, sizeof(kSuffix));
  // mkostemp replaces the six X in _tmp_path with a unique ending, so two writers of one target
  // use separate files and the later rename wins. The file sits in the target's folder because
  // rename cannot cross file systems.
  int32_t fd = mkostemp(file->_tmp_path, O_CLOEXEC);
  if (fd < 0) return errno_or_generic();
  // A replacement keeps the permission bits of the file it replaces; a new file gets 0644.
  struct stat st;
  // mkostemp creates the file as 0600, so the final bits have to be set explicitly.
  fchmod(fd, stat(file->_path, &st) == 0 ? (st.st_mode & 07777) : 0644);
  file->_fd = fd;
  return QV_SUCCESS;
}

int32_t qv_atomic_file_commit(QV_ATOMIC_FILE *file) {
  if (file == nullptr || file->_fd < 0) return QV_ERR_INVALID_ARGUMENT;
  // The data must be on the device before the rename; otherwise a power loss could leave the final
  // name on a file whose contents never arrived.
  int32_t result = fsync(file->_fd) == 0 ? QV_SUCCESS : errno_or_generic();
  if (close(file->_fd) != 0 && result == QV_SUCCESS) result = errno_or_generic();
  // The descriptor is gone even when close failed. Marking it -1 keeps a later abort from closing
  // a number that another open may have received since.
  file->_fd = -1;
  if (result == QV_SUCCESS && rename(file->_tmp_path, file->_path) != 0) {
    result = errno_or_generic();
  }
  if (result != QV_SUCCESS) {
    // The rename did not happen on this path, so only the temporary file is removed and the old
    // file remains.
    unlink(file->_tmp_path);
    return result;
  }
  fsync_parent_dir(file->_path);
  return QV_SUCCESS;
}

int32_t qv_atomic_file_abort(QV_ATOMIC_FILE *file) {
  if (file == nullptr) return QV_ERR_INVALID_ARGUMENT;
  // Use abort only after a successful qv_atomic_file_open: both _fd and _tmp_path are read here
  // and are set by it.
  if (file->_fd >= 0) close(file->_fd);
  file->_fd = -1;
  unlink(file->_tmp_path);
  return QV_SUCCESS;
}

int32_t qv_write_file_atomic(const char *path, const char *data, uint64_t length) {
  if (data == nullptr && length != 0) return QV_ERR_INVALID_ARGUMENT;
  QV_ATOMIC_FILE file;
  QV_CHECK_VALUE(qv_atomic_file_open(path, &file));
  while (length > 0) {
    // write_all takes a 32-bit length, so 3 GiB goes out as three pieces of 1 GiB. A length of 0
    // skips the loop and commits an empty file.
    uint32_t chunk = length > (1u << 30) ? (1u << 30) : static_cast<uint32_t>(length);
    int32_t r = write_all(file._fd, data, chunk);
    if (r != QV_SUCCESS) {
      qv_atomic_file_abort(&file);
      return r;
    }
    data += chunk;
    length -= chunk;
  }
  return qv_atomic_file_commit(&file);
}
