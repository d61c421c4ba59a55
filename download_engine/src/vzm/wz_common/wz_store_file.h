// File steps shared by the manager's stores (the task store and the tree files): replacing a
// whole file through a temporary file renamed over it, keeping a failed file aside, cutting an
// interrupted tail, and a seam that sees every step that changes a store on disk.
//
// Manager thread only. Results are 0 or the base library's codes.
#pragma once
#include "common/qv_define.h"

// The seam: called before every rename, copy, delete and cut that a store makes (its writes go
// through the base library's positional writes, which the file fault hook sees). Tests count
// these steps to stop a child process at each one. Null removes it.
typedef void (*WZ_STORE_STEP_HOOK)(const char *what, const char *path);
void wz_set_store_step_hook(WZ_STORE_STEP_HOOK hook);
void wz_store_step(const char *what, const char *path);

// path + suffix into out (out_size bytes); the path is cut to 1020 characters first, so the
// result always fits a 1024-byte buffer.
void wz_store_companion_path(const char *path, const char *suffix, char *out, uint32_t out_size);

// A new file written beside `path` under path + suffix and renamed over it once complete.
struct WZ_REPLACE_FILE {
  int32_t _fd;
  char _tmp_path[1024];
  char _path[1024];
};
// Deletes a leftover temporary file of that name and creates it empty (read/write).
int32_t wz_replace_begin(const char *path, const char *suffix, WZ_REPLACE_FILE *file);
// Closes the temporary file (every write to it has been synced by the positional write) and
// renames it over `path`; on failure the temporary file is removed and `path` is untouched.
int32_t wz_replace_commit(WZ_REPLACE_FILE *file);
void wz_replace_abort(WZ_REPLACE_FILE *file);

// Writes length bytes at offset; 102413 when fewer are written.
int32_t wz_pwrite_all(int32_t fd, const void *data, uint32_t length, uint64_t offset);
// Reads up to length bytes at offset into buffer; *count gets how many arrived (0 at the end).
int32_t wz_pread_some(int32_t fd, void *buffer, uint32_t length, uint64_t offset, uint32_t *count);

// Copies `path` to path + ".old" (replacing an older one) through a temporary file, so a file
// that failed to load is kept before anything takes its place.
int32_t wz_keep_as_old(const char *path);
// Renames `from` over `to` in one step and syncs the folder.
int32_t wz_rename_over(const char *from, const char *to);
// Flushes the folder that holds path, so that a rename in it is on the device too.
void wz_sync_folder_of(const char *path);
// Copies `from` over `to` through a temporary file renamed into place.
int32_t wz_copy_over(const char *from, const char *to);
// Deletes a file; a missing file is not an error.
int32_t wz_delete_if_exists(const char *path);
// Cuts the open file to `size` bytes (an interrupted append at its end).
int32_t wz_cut_file(int32_t fd, const char *path, uint64_t size);
