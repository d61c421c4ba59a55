/*
 * Changes files on disk so that a reader finds either the old content or the new one. A
 * replacement is begun under a companion name, filled through the positional writes, and then
 * committed by a rename or aborted; the fields of WZ_REPLACE_FILE carry the descriptor and both
 * names between these calls. Renames are followed by a sync of the folder. Renames, copies, cuts
 * and deletes of existing files made through the helpers here first report to one process-wide
 * hook, held in an atomic pointer.
 */
#include "vzm/wz_common/wz_store_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "interface/qv_file.h"

namespace {
std::atomic<WZ_STORE_STEP_HOOK> g_step_hook{nullptr};
constexpr int32_t kShortWrite = 102413;
}  // namespace

void wz_set_store_step_hook(WZ_STORE_STEP_HOOK hook) {
  g_step_hook.store(hook, std::memory_order_release);
}

void wz_store_step(const char *what, const char *path) {
  WZ_STORE_STEP_HOOK hook = g_step_hook.load(std::memory_order_acquire);
  if (hook != nullptr) hook(what, path);
}

void wz_store_companion_path(const char *path, const char *suffix, char *out, uint32_t out_size) {
  snprintf(out, out_size, "%.1020s%s", path, suffix);
}

int32_t wz_replace_begin(const char *path, const char *suffix, WZ_REPLACE_FILE *file) {
  // Set before anything can fail, so an abort after a failed begin closes no descriptor.
  file->_fd = -1;
  snprintf(file->_path, sizeof(file->_path), "%s", path);
  wz_store_companion_path(path, suffix, file->_tmp_path, sizeof(file->_tmp_path));
  wz_delete_if_exists(file->_tmp_path);
  int32_t fd = -1;
  int32_t ret = qv_open_ex(file->_tmp_path, QV_OPEN_CREATE, &fd);
  if (ret != QV_SUCCESS) return ret == 0x0FFFFFFF ? -1 : ret;
  file->_fd = fd;
  return QV_SUCCESS;
}

int32_t wz_replace_commit(WZ_REPLACE_FILE *file) {
  if (file->_fd >= 0) qv_close_ex(file->_fd);
  file->_fd = -1;
  int32_t ret = wz_rename_over(file->_tmp_path, file->_path);
  if (ret != QV_SUCCESS) qv_delete_file(file->_tmp_path);
  return ret;
}

void wz_replace_abort(WZ_REPLACE_FILE *file) {
  if (file->_fd >= 0) qv_close_ex(file->_fd);
  file->_fd = -1;
  qv_delete_file(file->_tmp_path);
}

int32_t wz_pwrite_all(int32_t fd, const void *data, uint32_t length, uint64_t offset) {
  uint32_t count = 0;
  int32_t ret = qv_pwrite(fd, static_cast<const char *>(data), length, offset, &count);
  // A short count is a failure even when the call itself succeeds. The base library's own code is
  // not passed on.
  if (ret != QV_SUCCESS || count != length) return kShortWrite;
  return QV_SUCCESS;
}

int32_t wz_pread_some(int32_t fd, void *buffer, uint32_t length, uint64_t offset, uint32_t *count) {
  *count = 0;
  if (length == 0) return QV_SUCCESS;
  int32_t ret = qv_pread(fd, static_cast<char *>(buffer), length, offset, count);
  return ret == 0x0FFFFFFF ? -1 : ret;
}

int32_t wz_keep_as_old(const char *path) {
  char old_path[1024];
  wz_store_companion_path(path, ".old", old_path, sizeof(old_path));
  return wz_copy_over(path, old_path);
}

// Syncs the folder that holds path, so that a rename in it is on disk too.
void wz_sync_folder_of(const char *path) {
  std::string folder(path);
  size_t slash = folder.find_last_of('/');
  // "a/b.dat" gives "a", "/b.dat" gives "/", and "b.dat" gives ".".
  folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that cannot be opened or synced is not reported: the rename has already taken effect
  // by then.
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

int32_t wz_rename_over(const char *from, const char *to) {
  wz_store_step("rename", to);
  if (qv_move_file(from, to) != QV_SUCCESS) return -1;
  wz_sync_folder_of(to);
  return QV_SUCCESS;
}

int32_t wz_copy_over(const char *from, const char *to) {
  wz_store_step("copy", to);
  return qv_copy_file(from, to) == QV_SUCCESS ? QV_SUCCESS : -1;
}

int32_t wz_delete_if_exists(const char *path) {
  // Returns before the hook, so a missing file does not count as a step.
  if (qv_file_exist(path) == 0) return QV_SUCCESS;
  wz_store_step("delete", path);
  return qv_delete_file(path) == QV_SUCCESS ? QV_SUCCESS : -1;
}

// The cut goes through fd; path only names the step for the hook. A size beyond the present end
// would lengthen the file with zeros.
int32_t wz_cut_file(int32_t fd, const char *path, uint64_t size) {
  wz_store_step("cut", path);
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) return -1;
  fsync(fd);
  return QV_SUCCESS;
}
