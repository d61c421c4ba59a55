// Streaming list tasks.
#include "vzm/vod_task/vod_list_task.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "data_manager/file_read_view.h"
#include "data_manager/finished_block_file.h"
#include "interface/qv_file.h"
#include "vzm/download_manager/download_task_data.h"
#include "vzm/download_manager/download_task_user_data.h"
#include "vzm/scheduler.h"
#include "vzm/vz_interface.h"
#include "vzm/wz_errcode.h"
#include "vzm/wz_settings.h"

namespace {

constexpr uint32_t kForEver = 0xFFFFFFFFu;
constexpr size_t kAdWord = 17;  // the playback record's last word
// The failure code of a task stopped by a full disk.
constexpr uint32_t kDiskFullFailure = 112;
// No view of the task's file is published (the engine's streaming has not begun).
constexpr int32_t kNothingPublished = 18545;

// The file of a finished task that the manager reads itself: a plain file in the film's order,
// or a block-mode data file read through the block index of the resume file beside it.
struct FinishedFile {
  int fd = -1;
  bool blocks = false;
  FINISHED_BLOCK_MAP map;
};

// Files of finished tasks read directly (downloads, advertisement and LAN tasks), by task id.
std::map<uint32_t, FinishedFile> g_files;

uint32_t now_s() {
  return static_cast<uint32_t>(time(nullptr));
}

bool is_lan(const task *t) {
  return dt_head_type(t->_head) == DT_TASK_TYPE_LAN;
}

// A finished task whose reads the manager serves from its file: a download (its ".qz" data file
// in block mode, or a plain file under its name: a LAN download, or one finished in range mode),
// an advertisement or a LAN task. Only a finished streaming list task is handed back to the
// engine, which reads its blocks again.
bool reads_own_file(const task *t) {
  const uint32_t id = t->_head->_id;
  const bool streaming = id > DT_VOD_ID_BASE && id <= DT_PURE_VOD_ID_BASE;
  return !streaming || t->_ad_flag != 0 || is_lan(t);
}

int32_t lookup(uint32_t id, task **out) {
  if (dt_list_busy()) return VZM_ERR_BUSY;
  *out = dt_find_task(id);
  return *out != nullptr ? 0 : VZM_ERR_NO_TASK;
}

void close_file(uint32_t id) {
  auto it = g_files.find(id);
  if (it == g_files.end()) return;
  close(it->second.fd);
  g_files.erase(it);
}

std::string folder_of(task *t) {
  char folder[512] = {}, name[512] = {};
  dt_task_file_of(t, folder, sizeof folder, name, sizeof name);
  return folder;
}

int32_t free_disk(task *t) {
  return dt_check_task_free_disk(t, folder_of(t).c_str());
}

// Starts a task for the player at once: a full running table gives up its latest start.
// Started (or to be started by the scheduler) answers 18536: no data yet.
int32_t force_start(task *t) {
  if (dt_running_count(nullptr) >= DT_MAX_RUNNING) dt_stop_last_started();
  int32_t ret = dt_start_list_task(t);
  if (ret == 0 || ret == DT_ERR_ENGINE_NOT_READY) return DT_VOD_NOT_YET;
  if (t->_engine_id != 0) ivz_stop_vod(t->_engine_id, -1);
  return ret;
}

// Opens a finished task's file: the plain file under its name, else the block-mode data file
// (name + ".qz") with the block index of its resume file (name + ".qz.cfg"). False when neither
// is there whole.
bool open_finished_file(task *t, FinishedFile *out) {
  char folder[512] = {}, name[512] = {};
  dt_task_file_of(t, folder, sizeof folder, name, sizeof name);
  if (name[0] == 0) return false;
  const std::string path = std::string(folder) + name;
  out->fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (out->fd >= 0) return true;
  const std::string data = path + ".qz";
  out->fd = open(data.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (out->fd < 0) return false;
  if (fstat(out->fd, &st) != 0 ||
      !finished_block_map_load((data + ".cfg").c_str(), static_cast<uint64_t>(st.st_size),
                               t->_head->_file_size, 0, &out->map)) {
    close(out->fd);
    out->fd = -1;
    return false;
  }
  out->blocks = true;
  return true;
}

// A finished task's bytes straight from its file; -1 when it has no readable file.
int32_t read_from_file(task *t, uint64_t position, uint64_t length, char *buffer) {
  const uint32_t id = t->_head->_id;
  auto it = g_files.find(id);
  if (it == g_files.end()) {
    FinishedFile f;
    if (!open_finished_file(t, &f)) return -1;
    it = g_files.emplace(id, std::move(f)).first;
  }
  const FinishedFile &f = it->second;
  if (f.blocks) {
    return finished_block_map_read(f.fd, f.map, position, length, buffer) == 0
               ? 0
               : VZM_ERR_WRONG_TASK_STATE;
  }
  uint64_t done = 0;
  while (done < length) {
    const ssize_t n =
        pread(f.fd, buffer + done, length - done, static_cast<off_t>(position + done));
    if (n <= 0) break;
    done += static_cast<uint64_t>(n);
  }
  return done == length ? 0 : VZM_ERR_WRONG_TASK_STATE;
}

struct Candidates {
  std::vector<task *> list;
};

void collect(task *t, void *user) {
  auto *c = static_cast<Candidates *>(user);
  if (t->_head->_id <= DT_VOD_ID_BASE || t->_engine_id != 0) return;
  const uint32_t state = dt_task_state_of(t);
  if (state == DT_TASK_STATE_RUNNING || state == DT_TASK_STATE_WAITING ||
      state == DT_TASK_STATE_DELETED)
    return;
  if (t->_download_mode != 0 &&
      (t->_keep_seconds == kForEver || t->_keep_seconds >= now_s() - t->_mode_time))
    return;
  c->list.push_back(t);
}

}  // namespace

int32_t dt_create_vod_task(const vzm_vod_task_param *param, uint32_t *id) {
  *id = 0;
  if (dt_list_busy()) return VZM_ERR_BUSY;
  if (param->_selector != 0 && dt_running_vod_count() != 0) return VZM_ERR_ORDER_LIST_FULL;
  dt_clear_vod_cache_impl(false);
  char folder[WZ_SETTINGS_VALUE_SIZE] = {};
  std::string path;
  if (dt_get_vod_cache_path_impl(folder) == 0) {
    path = folder;
  } else {
    if (param->_selector == 0) return VZM_ERR_NO_FOLDER;
    // Without a cache folder the task lies in a folder of the manager's own.
    path = std::string(wz_get_system_path()) + "/" + DT_VOD_DEFAULT_FOLDER;
    if (qv_dir_exist(path.c_str()) != 1) qv_mkdir(path.c_str());
  }
  vzm_create_task_param p{};
  p._task_type = param->_task_type;
  p._path = path.c_str();
  p._path_len = static_cast<uint32_t>(path.size());
  p._url = param->_url;
  p._url_len = param->_url_len;
  if (param->_ref_url != nullptr && param->_ref_url_len >= 1 && param->_ref_url_len <= 1023) {
    p._ref_url = param->_ref_url;
    p._ref_url_len = param->_ref_url_len;
  }
  p._seed_file_path = param->_seed_file_path;
  p._seed_file_path_len = param->_seed_file_path_len;
  p._bt_file_index = param->_bt_file_index;
  p._bt_file_index_num = param->_bt_file_index != nullptr ? param->_bt_file_index_num : 0;
  p._cid = param->_cid;
  p._file_size = param->_file_size;
  p._gcid = param->_gcid;
  // A content-id task needs a name: its content id.
  if ((p._task_type == DT_TASK_TYPE_CID || p._task_type == DT_TASK_TYPE_CID_GCID) &&
      p._cid != nullptr) {
    p._file_name = p._cid;
    p._file_name_len = 40;
  }
  p._flags = param->_selector;
  p._user_data = param->_user_data;
  p._user_data_len = param->_user_data != nullptr ? param->_user_data_len : 0;
  const char *cookie = nullptr;
  uint32_t cookie_len = 0;
  const int32_t c = vod_cookie_line(param->_user_data, param->_user_data_len, &cookie, &cookie_len);
  if (c == QV_ERR_INVALID_ARGUMENT) return c;
  if (c == 0) {
    p._user_data = cookie;
    p._user_data_len = cookie_len;
  }
  uint32_t new_id = 0;
  int32_t ret = dt_create_list_task(&p, &new_id, true);
  if (ret == DT_ERR_EXISTS) {
    task *t = dt_find_task(new_id);
    ret = t != nullptr ? free_disk(t) : VZM_ERR_NO_TASK;
    if (ret == 0 && dt_task_state_of(t) == DT_TASK_STATE_DELETED) {
      t->_head->_flags &= static_cast<uint8_t>(~DT_FLAG_DELETED);
      dt_set_task_change(t, DT_CHANGE_DELETED);
      dt_set_task_waiting(t, true);
    }
  }
  if (ret != 0) return ret;
  wz_is_net_ok(1);
  dt_post_tick();
  *id = new_id;
  return 0;
}

int32_t dt_vod_take_as_download(uint32_t id) {
  task *t = dt_find_task(id);
  if (t == nullptr || !dt_is_vod_task(t)) return DT_ERR_EXISTS;
  // Download mode 1 for ever, stored as the task's download-mode item so that it outlives a
  // restart; the setter also takes a running task off the streaming count.
  QV_CHECK_VALUE(dt_set_task_download_mode(id, 1, 0));
  if (dt_task_state_of(t) == DT_TASK_STATE_PAUSED) dt_set_task_waiting(t, true);
  dt_post_tick();
  return 0;
}

int32_t dt_vod_start_task(uint32_t id) {
  task *t = nullptr;
  QV_CHECK_VALUE(lookup(id, &t));
  const uint32_t state = dt_task_state_of(t);
  if (state != DT_TASK_STATE_PAUSED && state != DT_TASK_STATE_FAILED)
    return VZM_ERR_WRONG_TASK_STATE;
  if (dt_is_task_complete(t)) {
    dt_set_task_state(t, DT_TASK_STATE_FINISHED);
    return 0;
  }
  QV_CHECK_VALUE(free_disk(t));
  if (!dt_is_vod_task(t) && state == DT_TASK_STATE_PAUSED) t->_player_resumed = 1;
  dt_set_task_waiting(t, false);
  if (t->_ad_flag != 0) force_start(t);
  dt_post_tick();
  return 0;
}

int32_t dt_stop_vod_task(uint32_t id) {
  task *t = nullptr;
  QV_CHECK_VALUE(lookup(id, &t));
  if (id == dt_current_vod_id()) {
    dt_set_current_vod_id(0);
    if (!dt_is_vod_task(t) && dt_is_task_complete(t) && t->_ad_flag == 0)
      dt_add_running_vod_count(-1);
  }
  if (dt_is_vod_task(t)) {
    dt_stop_list_task(t);
    dt_post_tick();
    return 0;
  }
  uint32_t lan = 0;
  const uint32_t running = dt_running_count(&lan);
  if (t->_engine_id != 0 && t->_player_resumed == 0 &&
      ((t->_ad_flag == 0 && running < 2) || (is_lan(t) && lan < 2))) {
    // The download goes on; only the streaming window closes.
    ivz_stop_vod(t->_engine_id, -1);
    dt_post_tick();
    return 0;
  }
  switch (dt_task_state_of(t)) {
    case DT_TASK_STATE_FINISHED:
      close_file(id);
      return VZM_ERR_WRONG_TASK_STATE;
    case DT_TASK_STATE_RUNNING:
      dt_request_stop(t, true);
      break;
    case DT_TASK_STATE_WAITING:
      if (t->_player_resumed != 0) dt_stop_list_task(t);
      break;
    default:
      return VZM_ERR_WRONG_TASK_STATE;
  }
  dt_post_tick();
  return 0;
}

int32_t dt_vod_read_file(uint32_t id, uint64_t position, uint64_t length, char *buffer,
                         uint32_t block_ms) {
  task *t = nullptr;
  QV_CHECK_VALUE(lookup(id, &t));
  if (t->_stop_requested != 0) return VZM_ERR_WRONG_TASK_STATE;
  const uint64_t size = t->_head->_file_size;
  if (size != 0 ? position > size : position != 0) return QV_ERR_INVALID_ARGUMENT;
  int32_t ret = 0;
  switch (dt_task_state_of(t)) {
    case DT_TASK_STATE_RUNNING:
      ret = ivz_vod_read_file(t->_engine_id, position, length, buffer, block_ms);
      break;
    case DT_TASK_STATE_FINISHED:
      if (reads_own_file(t)) {
        ret = read_from_file(t, position, length, buffer);
        if (ret != -1) break;
      }
      // The engine serves the reads again (a streaming task's blocks, or a file that is gone).
      dt_set_task_waiting(t, true);
      ret = force_start(t);
      break;
    case DT_TASK_STATE_DELETED:
      return VZM_ERR_WRONG_TASK_STATE;
    default:
      ret = free_disk(t);
      // A streaming task that failed for good (its every source given up) stays failed: the
      // reader learns it from the task's state and ends the playback. Only a disk found full
      // restarts it, once the disk has room again; a download read by the player still does.
      if (ret == 0 && dt_is_vod_task(t) && dt_task_state_of(t) == DT_TASK_STATE_FAILED &&
          t->_head->_failed_code != kDiskFullFailure)
        return VZM_ERR_WRONG_TASK_STATE;
      if (ret == 0) {
        ret = force_start(t);
      } else if (id == dt_current_vod_id()) {
        dt_set_current_vod_id(0);
      }
      break;
  }
  if (ret != 0 && ret != DT_VOD_NOT_YET) return ret;
  if (dt_current_vod_id() != id) {
    dt_set_current_vod_id(id);
    if (!dt_is_vod_task(t) && dt_is_task_complete(t) && t->_ad_flag == 0 && !is_lan(t) &&
        dt_running_vod_count() == 0)
      dt_add_running_vod_count(1);
  }
  return ret;
}

int32_t dt_vod_get_read_view(uint32_t id, std::shared_ptr<FileReadView> *view) {
  task *t = nullptr;
  QV_CHECK_VALUE(lookup(id, &t));
  if (t->_stop_requested != 0 || t->_engine_id == 0 || dt_task_state_of(t) != DT_TASK_STATE_RUNNING)
    return VZM_ERR_WRONG_TASK_STATE;
  *view = file_read_view_of_task(t->_engine_id);
  return *view != nullptr ? 0 : kNothingPublished;
}

int32_t dt_vod_report(uint32_t id, void *report) {
  task *t = nullptr;
  QV_CHECK_VALUE(lookup(id, &t));
  auto *words = static_cast<int32_t *>(report);
  words[kAdWord] = static_cast<int32_t>(t->_ad_flag);
  if (dt_task_state_of(t) == DT_TASK_STATE_RUNNING && t->_engine_id != 0)
    ivz_vod_report(t->_engine_id, report);
  return 0;
}

int32_t dt_vod_get_bitrate(uint32_t id, uint32_t word, uint32_t *bitrate) {
  task *t = nullptr;
  QV_CHECK_VALUE(lookup(id, &t));
  if (dt_task_state_of(t) != DT_TASK_STATE_RUNNING) return VZM_ERR_WRONG_TASK_STATE;
  return ivz_vod_get_bitrate(t->_engine_id, word, bitrate);
}

int32_t dt_vod_get_download_position(uint32_t id, uint64_t *position) {
  task *t = nullptr;
  QV_CHECK_VALUE(lookup(id, &t));
  switch (dt_task_state_of(t)) {
    case DT_TASK_STATE_FINISHED:
      *position = t->_head->_file_size;
      return 0;
    case DT_TASK_STATE_RUNNING:
      return ivz_vod_get_download_position(t->_engine_id, position);
    default:
      return VZM_ERR_WRONG_TASK_STATE;
  }
}

int32_t dt_vod_get_buffer_percent(uint32_t id, int32_t *percent) {
  task *t = nullptr;
  QV_CHECK_VALUE(lookup(id, &t));
  switch (dt_task_state_of(t)) {
    case DT_TASK_STATE_FINISHED:
      *percent = 100;
      return 0;
    case DT_TASK_STATE_RUNNING: {
      uint32_t value = 0;
      int32_t ret = ivz_vod_get_buffer_percent(t->_engine_id, &value);
      if (ret == 0) *percent = static_cast<int32_t>(value);
      return ret;
    }
    default:
      return VZM_ERR_WRONG_TASK_STATE;
  }
}

int32_t dt_vod_get_download_mode(uint32_t id, uint32_t *mode, int32_t *seconds) {
  task *t = nullptr;
  QV_CHECK_VALUE(lookup(id, &t));
  if (id <= DT_VOD_ID_BASE) {
    *mode = 1;
    *seconds = -1;
    return 0;
  }
  if (t->_head->_flags & DT_FLAG_NO_DISK) return VZM_ERR_NOT_FOUND;
  *mode = t->_download_mode;
  *seconds = 0;
  if (t->_download_mode != 0 && t->_keep_seconds != kForEver) {
    const int64_t left = int64_t{t->_keep_seconds} - (int64_t{now_s()} - t->_mode_time);
    *seconds = static_cast<int32_t>(left > 0 ? left : 0);
  }
  return 0;
}

void dt_clear_vod_cache_impl(bool clear_all) {
  for (;;) {
    Candidates c;
    dt_each_task(collect, &c);
    if (c.list.empty()) return;
    if (clear_all) {
      for (task *t : c.list) {
        close_file(t->_head->_id);
        dt_destroy_list_task(t, 1);
      }
      return;
    }
    if (c.list.size() < 2) return;
    task *oldest = c.list.front();
    for (task *t : c.list)
      if (t->_head->_start_time < oldest->_head->_start_time) oldest = t;
    close_file(oldest->_head->_id);
    dt_destroy_list_task(oldest, 1);
    if (c.list.size() < 3) return;
  }
}

int32_t dt_clear_vod_cache(void) {
  if (dt_list_busy()) return VZM_ERR_BUSY;
  dt_clear_vod_cache_impl(true);
  dt_post_tick();
  return 0;
}

int32_t dt_set_vod_cache_size(int32_t size) {
  wz_settings_set_int_item("system.vod_cache_size", size);
  return 0;
}

int32_t dt_set_vod_buffer_size(int32_t kib) {
  wz_settings_set_int_item("system.vod_buffer_size", kib);
  if (wz_is_vz_running() != 0) return ivz_vod_set_vod_buffer_size(kib * 1024);
  return 0;
}

int32_t dt_set_vod_buffer_time(int32_t value) {
  wz_settings_set_int_item("system.vod_buffer_time", value);
  if (wz_is_vz_running() != 0) return ivz_vod_set_buffer_time(value);
  return 0;
}

void dt_vod_close_file(uint32_t id) {
  close_file(id);
}

void dt_vod_close_files(void) {
  for (const auto &[id, f] : g_files) close(f.fd);
  g_files.clear();
}
