// Task handlers for URLs, user data, advertisement flags, eigenvalues and needed space; bringing
// a task back; the streaming cache folder and folder correction; BT file removal; the store's
// upkeep.
#include "vzm/download_manager/download_task_queries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "interface/qv_file.h"
#include "vzm/download_manager/download_task_list.h"
#include "vzm/download_manager/download_task_user_data.h"
#include "vzm/download_manager/task_store.h"
#include "vzm/scheduler.h"
#include "vzm/wz_errcode.h"
#include "vzm/wz_settings.h"
#include "vzm/wz_torrent_parser/wz_torrent_parser.h"

namespace {

constexpr uint32_t kReserveSize = 0x100000;
// In KB, the same 1 MiB as kReserveSize (0x100000 bytes), so the file is attempted only where it
// can fit; change the two together.
constexpr uint32_t kReserveFreeKb = 1024;

// Set when the cache folder changes while the loader owns the list; dt_correct_all_tasks_path
// clears it.
bool g_path_correction_pending = false;
// Has to be joined before it is assigned again and before the process exits, since std::thread
// terminates the program in both cases while joinable.
std::thread g_reserve_thread;

uint32_t task_state(const task *t) {
  return dt_get_task_state(t);
}

// Types whose URL can be read back; dt_set_task_url is narrower and takes LAN tasks only.
bool has_url(uint32_t type) {
  return type == DT_TASK_TYPE_URL || type == DT_TASK_TYPE_EMULE || type == DT_TASK_TYPE_LAN;
}

// Removes one path without following a symbolic link: a link or a file is unlinked, a folder
// goes with everything below it (the tree removal never follows links either).
void remove_path(const std::string &path) {
  struct stat st;
  // lstat describes the link itself, so a link to a folder fails S_ISDIR and is unlinked while its
  // target stays. A missing path is no error.
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    qv_recursive_rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

// Runs on its own thread, so it owns copies of both strings and touches no task list state.
void reserve_file_main(std::string path, std::string folder) {
  uint32_t free_kb = 0;
  if (qv_get_free_disk(folder.c_str(), &free_kb) != 0 || free_kb < kReserveFreeKb) return;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;  // already there (or the folder refuses it)
  // Allocates real blocks, where setting only the length could leave a sparse file that reserves
  // nothing. On failure the partial file is removed, or O_EXCL would take it for a finished one at
  // the next start.
  if (posix_fallocate(fd, 0, kReserveSize) != 0) {
    close(fd);
    unlink(path.c_str());
    return;
  }
  fsync(fd);
  close(fd);
}

}  // namespace

int32_t dt_get_task_url(uint32_t id, char out[DT_URL_BUFFER]) {
  if (dt_is_store_busy()) return VZM_ERR_BUSY;
  task *t = dt_get_task_from_map(id);
  if (t == nullptr) return VZM_ERR_NO_TASK;
  if (!has_url(dt_head_type(t->_head))) return VZM_ERR_WRONG_TASK_TYPE;
  const std::string url = dt_task_url(t);
  if (url.empty()) return VZM_ERR_BAD_URL;
  // A longer URL is cut to leave room for the terminator, and the call still returns 0.
  const size_t n = std::min<size_t>(url.size(), DT_URL_BUFFER - 1);
  memcpy(out, url.data(), n);
  out[n] = 0;
  return 0;
}

int32_t dt_set_task_url(uint32_t id, const char *url, uint32_t length) {
  if (dt_is_store_busy()) return VZM_ERR_BUSY;
  task *t = dt_get_task_from_map(id);
  if (t == nullptr) return VZM_ERR_NO_TASK;
  if (dt_head_type(t->_head) != DT_TASK_TYPE_LAN) return VZM_ERR_WRONG_TASK_TYPE;
  // An unchanged URL returns before the stop below, so a running task is not interrupted for
  // nothing.
  if (dt_task_url(t) == std::string(url, length)) return 0;
  if (dt_is_task_running(t)) dt_stop_task_now(t);
  return dt_set_p2sp_task_url(t, url, length);
}

int32_t dt_get_task_user_data(uint32_t id, void *buffer, uint32_t *length) {
  if (dt_is_store_busy()) return VZM_ERR_BUSY;
  task *t = dt_get_task_from_map(id);
  if (t == nullptr) return VZM_ERR_NO_TASK;
  const std::string list = dt_task_user_data(t);
  const uint8_t *item = nullptr;
  uint32_t n = 0;
  QV_CHECK_VALUE(dt_get_task_common_user_data(reinterpret_cast<const uint8_t *>(list.data()),
                                              static_cast<uint32_t>(list.size()), &item, &n));
  // A null buffer asks for the size. With an item of 40 bytes and a buffer of 16, nothing is
  // copied, *length becomes 40 and the caller can try again.
  if (buffer == nullptr || *length < n) {
    *length = n;
    return VZM_ERR_BUFFER_TOO_SMALL;
  }
  memcpy(buffer, item, n);
  *length = n;
  return 0;
}

int32_t dt_is_ad_task(uint32_t id, int32_t *flag) {
  *flag = 0;
  if (dt_is_store_busy()) return VZM_ERR_BUSY;
  task *t = dt_get_task_from_map(id);
  if (t == nullptr) return VZM_ERR_NO_TASK;
  *flag = dt_is_ad_task_impl(t);
  return 0;
}

int32_t dt_set_task_ad_mode(uint32_t id, uint32_t mode) {
  if (dt_is_store_busy()) return VZM_ERR_BUSY;
  task *t = dt_get_task_from_map(id);
  // A streaming task is answered as if the id did not exist.
  if (t == nullptr || dt_is_vod_task(t)) return VZM_ERR_NO_TASK;
  return dt_set_task_ad_mode_impl(t, mode);
}

int32_t dt_get_task_id_by_eigenvalue(const vzm_task_eigenvalue *record, uint32_t *id) {
  if (dt_is_store_busy()) return VZM_ERR_BUSY;
  uint8_t value[DT_EIGENVALUE_SIZE] = {};
  const uint32_t type = record->_type;
  if (type == DT_TASK_TYPE_URL || type == DT_TASK_TYPE_EMULE) {
    if (record->_url == nullptr || record->_url_len == 0 || record->_url_len > DT_MAX_URL_LEN)
      return VZM_ERR_BAD_URL;
    // The URL as it is stored: "%7C" as "|".
    std::string url(record->_url, record->_url_len);
    // The eigenvalue covers the URL's length and bytes, so the lookup must hash the stored form:
    // "a%7Cb" (5 bytes) becomes "a|b" (3 bytes). The length limit above applies to the text before
    // replacement.
    for (size_t at = url.find("%7C"); at != std::string::npos; at = url.find("%7C", at))
      url.replace(at, 3, "|");
    vzm_create_task_param param{};
    param._task_type = type;
    QV_CHECK_VALUE(
        dt_generate_eigenvalue(&param, url.data(), static_cast<uint32_t>(url.size()), value));
  } else if (type == DT_TASK_TYPE_BT || type == DT_TASK_TYPE_CID || type == DT_TASK_TYPE_CID_GCID ||
             type == DT_TASK_TYPE_LAN) {
    if (record->_cid == nullptr) return VZM_ERR_NO_EIGENVALUE;
    // The caller's text need not be terminated, so at most 40 bytes are read; the copy adds the
    // terminator. Shorter text is left for the conversion to refuse.
    const std::string text(record->_cid, strnlen(record->_cid, 40));
    QV_CHECK_VALUE(dt_get_cid_eigenvalue(text.c_str(), value));
  } else {
    return VZM_ERR_WRONG_TASK_TYPE;
  }
  if (dt_is_task_exist(type, value, id) != 1) return VZM_ERR_NOT_FOUND;
  return 0;
}

int32_t dt_get_all_task_need_space(uint64_t *bytes) {
  *bytes = 0;
  if (dt_is_store_busy()) return VZM_ERR_BUSY;
  uint64_t sum = 0;
  // A LAN task counts in full until its first byte arrives and then not at all; others count the
  // remainder. With size 100 and 30 downloaded, a LAN task adds 0 and a URL task 70.
  dt_for_each_task([&sum](task *t) {
    if (dt_is_vod_task(t) || t->_ad_flag != 0) return;
    const uint32_t state = task_state(t);
    if (state == DT_TASK_STATE_FINISHED || state == DT_TASK_STATE_DELETED) return;
    const task_info *h = t->_head;
    if (dt_head_type(h) == DT_TASK_TYPE_LAN) {
      if (h->_downloaded_size == 0) sum += h->_file_size;
    } else if (h->_file_size > h->_downloaded_size) {
      // The comparison above keeps this unsigned difference from wrapping when the size is still 0
      // or below the downloaded count.
      sum += h->_file_size - h->_downloaded_size;
    }
  });
  *bytes = sum;
  return 0;
}

int32_t dt_recover_task_impl(task *t) {
  // Finished tasks get no place in the order list. For the others this comes first, so a failure
  // leaves the deleted flag as it was.
  if (dt_head_state(t->_head) != DT_TASK_STATE_FINISHED) QV_CHECK_VALUE(dt_order_list_add(t));
  if (t->_head->_flags & DT_FLAG_DELETED) {
    t->_head->_flags &= static_cast<uint8_t>(~DT_FLAG_DELETED);
    dt_set_task_change(t, DT_CHANGE_DELETED);
  }
  return 0;
}

int32_t dt_set_vod_cache_path(const char *folder) {
  QV_CHECK_VALUE(dt_set_vod_cache_path_impl(folder));
  if (dt_is_store_busy()) {
    // The loader owns the list now, so the walk waits for dt_run_pending_path_correction.
    g_path_correction_pending = true;
  } else {
    dt_correct_all_tasks_path();
  }
  return 0;
}

void dt_correct_all_tasks_path(void) {
  // Cleared before the early return, so a request made with no cache folder set is dropped, not
  // repeated.
  g_path_correction_pending = false;
  char cache[256] = {};
  if (dt_get_vod_cache_path_impl(cache) != 0 || cache[0] == 0) return;
  // The cache folder may be the application's download folder: nothing is deleted here. Only a
  // task whose folder is gone is moved into the cache folder.
  std::vector<task *> moving;
  // Tasks are gathered first and moved after the walk, so nothing changes under dt_for_each_task.
  // An unknown (empty) folder counts as gone.
  dt_for_each_task([&moving](task *t) {
    if (dt_head_type(t->_head) == DT_TASK_TYPE_BT) return;
    const std::string folder = dt_task_folder(t);
    if (!folder.empty() && qv_dir_exist(folder.c_str()) == 1) return;
    moving.push_back(t);
  });
  for (task *t : moving) {
    // One task's failure, such as 102416 for a name already taken there, does not stop the rest.
    int32_t ret = dt_correct_task_path(t, cache);
    if (ret != 0) fprintf(stdout, "task list: task %u keeps its folder (%d)\n", t->_head->_id, ret);
  }
}

void dt_run_pending_path_correction(void) {
  if (g_path_correction_pending && !dt_is_store_busy()) dt_correct_all_tasks_path();
}

// For BT tasks only, and while the task's folder and name can still be read: if either comes back
// empty, nothing is deleted.
void dt_delete_bt_task_files(task *t) {
  std::string folder = dt_task_folder(t);
  const std::string name = dt_task_name(t);
  // With an empty name the path below would be the download folder itself, and ".." would be its
  // parent; remove_path would take either with everything in it.
  if (folder.empty() || name.empty() || qv_is_file_name_valid(name.c_str()) != 1) return;
  if (folder.back() != '/') folder += '/';
  // The title as a file or a whole folder.
  remove_path(folder + name);
  // The torrent tells only whether its one file lies directly in the folder; the paths come
  // from the stored name and info hash alone.
  const char *seed = nullptr;
  std::string seed_copy;
  // Only a full head may be cast to bt_task; a head-only one has its torrent path read from the
  // store.
  if (t->_head->_flags & DT_FLAG_FULL) {
    seed = reinterpret_cast<bt_task *>(t->_head)->_seed_file;
  } else {
    seed = dt_get_task_seed_file_from_file(t);
  }
  // A torrent that cannot be read any more: the file count stored at creation tells.
  bool single = t->_head->_bt_file_num == 1;
  if (seed != nullptr) {
    seed_copy = seed;
    int32_t mode = 2;
    wz_settings_get_int_item("system.encoding_mode", &mode);
    tp_seed_info *info = nullptr;
    if (wz_tp_get_seed_info(seed_copy.c_str(), static_cast<uint32_t>(mode), &info) == 0 &&
        info != nullptr) {
      // Replaces the guess made from the stored count. A single file inside a folder has a path
      // length above 0 and went with the title folder.
      single = info->_file_num > 0 && info->_file_info_array[0]._file_path_len == 0;
      wz_tp_release_seed_info(info);
    }
  }
  if (!single) return;
  remove_path(folder + name + ".qz");
  remove_path(folder + name + ".qz.cfg");
  // 40 digits and a terminator. Each snprintf writes two digits and a zero that the next one
  // overwrites; byte 0x0A gives "0A".
  char hash[2 * DT_EIGENVALUE_SIZE + 1] = {};
  for (int i = 0; i < DT_EIGENVALUE_SIZE; ++i)
    snprintf(hash + 2 * i, 3, "%02X", t->_head->_eigenvalue[i]);
  remove_path(folder + hash + ".tmp");
  remove_path(folder + hash + ".tmp.cfg");
}

void dt_start_reserve_file_thread(const char *system_folder) {
  // Waits for an earlier run to end, because assigning to a joinable thread would terminate the
  // program.
  dt_join_reserve_file_thread();
  if (system_folder == nullptr || system_folder[0] == 0) return;
  std::string folder = system_folder;
  std::string path = folder + "/" + WZ_RESERVE_FILE_NAME;
  g_reserve_thread = std::thread(reserve_file_main, std::move(path), std::move(folder));
}

void dt_join_reserve_file_thread(void) {
  if (g_reserve_thread.joinable()) g_reserve_thread.join();
}

void dt_store_upkeep(void) {
  dt_close_task_file(0);
  // Compaction empties the list and reads it again, so it waits until no task runs and the loader
  // is done.
  if (dt_get_running_count() != 0 || dt_is_store_busy() || dt_is_task_file_need_clear_up() != 1)
    return;
  fprintf(stdout, "task list: compacting the task store\n");
  dt_clear();
  int32_t ret = dt_clear_task_file_impl();
  if (ret != 0) fprintf(stdout, "task list: compaction failed (%d)\n", ret);
  // Runs after a failed compaction too, since dt_clear has already emptied the list and it must be
  // filled again.
  dt_load_tasks_in_place();
}
