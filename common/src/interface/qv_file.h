// The portable file layer: path normalisation, files by integer descriptor, positioned reads and
// writes, growth in 1 MiB steps, directories, free space with a fixed reserve, atomic file
// replacement and the one validator for names that come from outside.
//
// Every call may be made from any thread; none keeps state except the free-space seam. Every
// path passes through qv_format_conv_filepath or qv_format_conv_dirpath first, so '\' and runs of
// separators become one '/'. Results: 0, one of the codes below, -1 for the listed failures, or
// the system's errno.
#pragma once
#include <cstdio>

#include "common/qv_define.h"

#define QV_MAX_PATH 2048
#define QV_ERR_COPY_BUFFER_TOO_SMALL 1026
#define QV_ERR_EMPTY_DIR_PATH 6163
#define QV_ERR_NO_PATH_SEPARATOR 3082
#define QV_ERR_NO_ENOUGH_DISK 3173

// Access in the low byte: 2 read only, 4 write only, anything else read and write.
// Bit 0 creates a missing file (mode 0644). Files are never truncated on open.
#define QV_OPEN_CREATE 0x1
#define QV_OPEN_RDONLY 0x2
#define QV_OPEN_WRONLY 0x4

#define QV_DISK_RESERVE_KB 102400u
#define QV_ENLARGE_STEP 1048576u

// One entry of qv_get_sub_files (1032 bytes).
struct QV_FILE_ENTRY {
  char _name[1024];
  int32_t _is_dir;  // 1 for a directory (symbolic links are not followed)
  int32_t _reserved;
};
static_assert(sizeof(QV_FILE_ENTRY) == 1032, "directory entry record is 1032 bytes");

// Path text. 1624: null argument, empty path or one of 2048 bytes or more; 1424: out buffer too
// small. *length excludes the terminator.
int32_t qv_format_filepath(const char *path, char *out, uint32_t size, uint32_t *length);
// As qv_format_filepath with a final '/' added; 6163 when empty or no room for the '/'.
int32_t qv_format_dirpath(const char *path, char *out, uint32_t size, uint32_t *length);
// Copies length bytes and a terminator; 1026 when *size < length + 1; then *size = length.
int32_t qv_conv_path(const char *text, uint32_t length, char *out, uint32_t *size);
int32_t qv_format_conv_filepath(const char *path, char *out, uint32_t size, uint32_t *length);
int32_t qv_format_conv_dirpath(const char *path, char *out, uint32_t size, uint32_t *length);

// Descriptors.
int32_t qv_open_ex(const char *path, int32_t flags, int32_t *fd);
int32_t qv_close_ex(int32_t fd);
// Reads or writes at the current position, retrying on EINTR. qv_write always fsyncs after.
int32_t qv_read(int32_t fd, char *buffer, uint32_t size, uint32_t *count);
int32_t qv_write(int32_t fd, const char *data, uint32_t length, uint32_t *count);
// At an absolute offset; 1624 for a null buffer or count with a non-zero size. qv_pwrite fsyncs
// after a successful write.
int32_t qv_pread(int32_t fd, char *buffer, uint32_t size, uint64_t offset, uint32_t *count);
int32_t qv_pwrite(int32_t fd, const char *data, uint32_t length, uint64_t offset, uint32_t *count);
// As qv_pwrite without the flush: the bytes reach the device when the system writes its cache
// back or the caller flushes (qv_flush_data).
int32_t qv_pwrite_unflushed(int32_t fd, const char *data, uint32_t length, uint64_t offset,
                            uint32_t *count);
// Flushes a file's written data to the device (fdatasync); errno on failure.
int32_t qv_flush_data(int32_t fd);
// Starts writing [offset, offset + length) of the system's cache to the device without waiting,
// so that a later qv_flush_data finds little left to do. A hint: failures are ignored.
void qv_start_writeback(int32_t fd, uint64_t offset, uint64_t length);
// Appends data to a write-combining buffer of `capacity` bytes, flushing its *used bytes first
// when the data does not fit; data larger than the whole buffer is written directly.
int32_t qv_write_save_to_buffer(int32_t fd, char *buffer, uint32_t capacity, uint32_t *used,
                                const char *data, uint32_t length);
// One growth step towards target: at most 1 MiB, with real space reserved. On success *current
// is the new size; on failure it stays (3173 or errno when the disk is full). The step that
// reaches target flushes the file, so a file grown to its size keeps it on the device; the steps
// before it are not flushed one by one.
int32_t qv_enlarge_file(int32_t fd, uint64_t target, uint64_t *current);
int32_t qv_filesize(int32_t fd, uint64_t *size);
int32_t qv_setfilepos(int32_t fd, uint64_t position);

// Standard streams. qv_fgets: -1 at the end or on failure.
int32_t qv_fopen(const char *path, const char *mode, FILE **stream);
int32_t qv_fgets(char *buffer, int32_t size, FILE *stream);
int32_t qv_fputs(const char *text, FILE *stream);
int32_t qv_fclose(FILE *stream);

// 1 when anything is at the path (a final symbolic link is not followed), else 0.
int32_t qv_file_exist(const char *path);
// 1 only for a directory.
int32_t qv_dir_exist(const char *path);
int32_t qv_delete_file(const char *path);
// -1 when something exists at `to`.
int32_t qv_rename_file(const char *from, const char *to);
// -1 when `from` is missing or both are the same path; else the rename's result.
int32_t qv_move_file(const char *from, const char *to);
// -1 on any failure; the copy gets from's permission bits.
int32_t qv_copy_file(const char *from, const char *to);
// Either out value may be null; -1 when the status cannot be read.
int32_t qv_get_file_size_and_modified_time(const char *path, uint64_t *size, uint32_t *mtime);
// Creates the directory and its missing parents (0777); an existing directory is 0.
int32_t qv_mkdir(const char *path);
int32_t qv_ensure_path_exist(const char *path);
// Removes a file, or a directory and everything below it; never follows symbolic links.
// -1 when the path or a directory cannot be read, errno when a removal fails.
int32_t qv_delete_dir(const char *path);
// Removes a directory tree without following symbolic links: 0, 1 when the directory cannot be
// opened or removed, 2 when an entry cannot be examined or removed, a nested failure's result + 1.
int32_t qv_recursive_rmdir(const char *path);
// Lists entries except "." and "..". Null entries or capacity 0: only counts. 1424 when there are
// more entries than capacity; -1 when the directory cannot be opened.
int32_t qv_get_sub_files(const char *dir, QV_FILE_ENTRY *entries, uint32_t capacity,
                         uint32_t *count);
// The validator for every name from outside: 1 when the name may be one path component (not
// empty, not "." or "..", none of < > / \ | : " * ? and no control byte), else 0.
int32_t qv_is_file_name_valid(const char *name);
// Creates and removes dir + "vzm_test_0"; -1 for a null or empty path, else the open's result.
int32_t qv_test_path_writable(const char *dir);

// Free space available to the program, in KiB (never overflows 32 bits).
int32_t qv_get_free_disk(const char *path, uint32_t *free_kb);
// 3173 unless needed_kb + 100 MiB stay free; a query failure is returned unchanged.
int32_t qv_check_enough_free_disk(const char *path, uint32_t needed_kb);
// Test seam for the free-space query; null restores statvfs.
void qv_set_free_disk_source(int32_t (*free_disk_kb)(const char *path, uint32_t *free_kb));

// Test seam for faults of the disk: the hook runs on the calling thread before every qv_open_ex
// (QV_FILE_OP_OPEN, with the normalised path and fd -1), qv_read and qv_pread (QV_FILE_OP_READ)
// and qv_write, qv_pwrite and qv_pwrite_unflushed (QV_FILE_OP_WRITE, with the descriptor, the
// offset or UINT64_MAX for the current position, and the length), and qv_flush_data
// (QV_FILE_OP_FLUSH, with the descriptor, UINT64_MAX and a length of 0). It may lower *length to
// make the call move fewer bytes (a short count). A non-zero result fails the call with that code
// (an errno such as ENOSPC, or any other) and nothing is done. Null removes the hook.
#define QV_FILE_OP_OPEN 1
#define QV_FILE_OP_READ 2
#define QV_FILE_OP_WRITE 3
#define QV_FILE_OP_FLUSH 4
typedef int32_t (*QV_FILE_FAULT_HOOK)(int32_t op, const char *path, int32_t fd, uint64_t offset,
                                      uint32_t *length);
void qv_set_file_fault_hook(QV_FILE_FAULT_HOOK hook);

// Makes the open file readable and writable by its owner only (0600).
int32_t qv_file_set_owner_only(int32_t fd);

// Atomic replacement: the data goes to a temporary file in the same folder, is flushed and then
// renamed over `path`; the old file stays intact until the new one is in place.
int32_t qv_write_file_atomic(const char *path, const char *data, uint64_t length);

// The same for writers that stream: open, write through _fd (qv_write/qv_pwrite), then commit or
// abort. abort removes the temporary file; commit fsyncs, renames and fsyncs the folder.
struct QV_ATOMIC_FILE {
  int32_t _fd;
  char _path[QV_MAX_PATH];
  char _tmp_path[QV_MAX_PATH];
};
int32_t qv_atomic_file_open(const char *path, QV_ATOMIC_FILE *file);
int32_t qv_atomic_file_commit(QV_ATOMIC_FILE *file);
int32_t qv_atomic_file_abort(QV_ATOMIC_FILE *file);
