// The download list, its scheduler and the engine glue of list tasks.
#include "vzm/download_manager/download_task_data.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "interface/qv_file.h"
#include "interface/qv_time.h"
#include "task_manager/task_manager.h"
#include "vzm/download_manager/download_task_inner.h"
#include "vzm/download_manager/download_task_list.h"
#include "vzm/download_manager/download_task_queries.h"
#include "vzm/download_manager/download_task_user_data.h"
#include "vzm/download_manager/dt_task_cache.h"
#include "vzm/download_manager/task_store.h"
#include "vzm/scheduler.h"
#include "vzm/vod_task/vod_list_task.h"
#include "vzm/vz_interface.h"
#include "vzm/vz_task_manager.h"
#include "vzm/wz_asyn_frame.h"
#include "vzm/wz_errcode.h"
#include "vzm/wz_settings.h"

namespace {

constexpr uint64_t kRestartDrop = 0x200000;  // a fall of more than 2 MiB is a restart
constexpr uint32_t kSaveEvery = 15;          // downloaded sizes reach the store every 15th change
// Each failed try costs a sleep of about 1 ms, so this caller gives up after roughly 3 ms. It
// suits add_running and the status query, which can hand DT_ERR_TABLE_BUSY back.
constexpr int kTableTries = 3;
// Longer patience for the tick's own copies and for removal, where giving up leaves an entry out
// of date.
constexpr int kCopyTries = 11;

// One slot of the running table. The task pointer is borrowed from the map, so the slot must be
// cleared by remove_running before the task is freed. status._state is what the last tick saw, and
// clear_dead decides by it rather than by the state in the task's head.
struct RunningEntry {
  vzm_task_running_status status;
  uint32_t list_id;  // 0: free
  uint32_t engine_id;
  // Counts the changes of the downloaded size since the start, to space out the writes to the
  // store.
  uint32_t changes;
  uint32_t started_ms;
  task *t;
};

// A creation asked for while the store loads. The pointers in param point into the strings and the
// vector of this same object, so it is built on the heap and must not be copied or moved: a copy's
// param would still refer to the old texts.
struct Deferred {
  vzm_create_task_param param{};
  std::string path, name, url, ref, seed, cid, gcid, user_data;
  std::vector<uint32_t> indices;
  uint32_t id = 0;
};

// The whole state of the list. Apart from the running table's busy word it has no lock: the
// manager thread uses it, and while g_store_busy is set the loader thread fills the map and the
// order, so handlers turn back or defer.
struct List {
  // Owns the tasks. Other containers and the running table hold plain pointers into it. Iteration
  // runs in id order.
  std::map<uint32_t, task *> map;
  // The order in which waiting tasks are started. Finished tasks are taken out but stay in the
  // map.
  std::vector<task *> order;
  // Cleared only after a successful write, so a failed save of the order is tried again on the
  // next tick.
  bool order_changed = false;
  RunningEntry running[DT_MAX_RUNNING]{};
  // running_lan and running_vod are parts of running_count, and the remainder is the number of
  // ordinary downloads. waiting_lan lets start_next see without a walk whether a LAN task could
  // use its separate place.
  uint32_t running_count = 0, running_lan = 0, running_vod = 0, waiting_lan = 0;
  bool running_changed = false, running_loaded = false;
  uint32_t limit = DT_DEFAULT_MAX_RUNNING;
  // Hints that spare an idle tick its walks over the tasks: a flag left unset means the matching
  // step returns at once. Code that puts a task in such a state must see that the flag is set.
  bool task_waiting = true, task_changed = true, waiting_stop = false, dead_task = false;
  bool notify = false, restartable = false;
  uint32_t current_vod_id = 0;
  uint32_t counter = 0;
  uint32_t init_counter = 0;  // the counter as read at init (deferred creations)
  std::thread loader;
  bool initialised = false;
  // Bars a second scheduler pass from starting inside one that is still running.
  bool in_tick = false;
  bool tick_posted = false;
  uint32_t next_disk_check_ms = 0;
  // Needed beside the time, since a next check time of 0 cannot be told from a real reading of the
  // millisecond clock.
  bool disk_checked = false;
  Deferred *deferred = nullptr;
  // Temporary files of destroyed tasks: the engine closes a deleted task's files on its own
  // time and may write the resume file once more, so removal is repeated for a while.
  struct Removal {
    std::string folder, name;
    uint32_t until_ms;
    // Lets repeat_removals notice that a new task has taken the same file name, whose files must
    // then be left alone.
    uint32_t file_name_eigenvalue;
  };
  std::vector<Removal> removals;
};

List g;
std::atomic<int32_t> g_table_busy{0};
// Set before the loader starts and cleared after its last write to the list. The release on
// clearing and the acquire in busy() make the loaded list visible to the manager thread. Clearing
// it from the manager side tells the loader to stop at the next record.
std::atomic<bool> g_store_busy{false};

uint32_t now_s() {
  return static_cast<uint32_t>(time(nullptr));
}

uint32_t now_ms() {
  uint32_t ms = 0;
  qv_time_ms(&ms);
  return ms;
}

bool is_vod_id(uint32_t id) {
  return id > DT_VOD_ID_BASE && id <= DT_PURE_VOD_ID_BASE;
}

// The id range alone does not decide: a task with a streaming id whose _download_mode is set
// counts as an ordinary download. The running counters use this test on adding and on removing, so
// changing the mode of a running task needs running_vod adjusted too.
bool is_vod_task(const task *t) {
  return is_vod_id(t->_head->_id) && t->_download_mode == 0;
}

bool is_lan(const task *t) {
  return dt_head_type(t->_head) == DT_TASK_TYPE_LAN;
}

// A size of 0 means not known yet, and such a task is not complete whatever it has downloaded.
bool is_complete(const task *t) {
  return t->_head->_file_size != 0 && t->_head->_downloaded_size >= t->_head->_file_size;
}

// The deleted flag outranks the state kept in the head.
uint32_t task_state(const task *t) {
  if (t->_head->_flags & DT_FLAG_DELETED) return DT_TASK_STATE_DELETED;
  return dt_head_state(t->_head);
}

// The running table's busy word: a few tries 1 ms apart, else 102410.
bool lock_table(int tries) {
  for (int i = 0; i < tries; ++i) {
    int32_t expected = 0;
    if (g_table_busy.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

void unlock_table() {
  g_table_busy.store(0, std::memory_order_release);
}

// Store owner: the store finds tasks through the map.
task *owner_find(uint32_t id, void *) {
  auto it = g.map.find(id);
  return it != g.map.end() ? it->second : nullptr;
}

uint32_t owner_count(void *) {
  return static_cast<uint32_t>(g.map.size());
}

const DT_STORE_OWNER k_owner = {owner_find, owner_count, nullptr};

// The hooks only raise flags. The work itself waits for the next scheduler pass, so a state may be
// set from inside a walk over the tasks.
void hook_waiting(task *t, void *) {
  g.task_waiting = true;
  (void)t;
}

void hook_changed(task *, void *) {
  g.task_changed = true;
}

const DT_TASK_LIST_HOOKS k_hooks = {hook_waiting, hook_changed, nullptr};

// Parts of a task, from memory (full head) or the store.
std::string part_path(task *t) {
  return dt_cached_task_folder(t);
}

std::string part_name(task *t) {
  return dt_cached_task_name(t);
}

bool is_full(const task *t) {
  return (t->_head->_flags & DT_FLAG_FULL) != 0;
}

// A full head is really a p2sp_task that begins with the task_info, which is what makes the cast
// valid. A plain head has no such fields behind it, so the text is then read from the store.
std::string part_url(task *t) {
  if (is_full(t)) {
    const char *p = reinterpret_cast<p2sp_task *>(t->_head)->_url;
    return p != nullptr ? p : "";
  }
  const char *p = dt_get_task_url_from_file(t);
  return p != nullptr ? p : "";
}

std::string part_ref(task *t) {
  if (!(t->_head->_flags & DT_FLAG_REF_URL)) return "";
  if (is_full(t)) {
    const char *p = reinterpret_cast<p2sp_task *>(t->_head)->_ref_url;
    return p != nullptr ? p : "";
  }
  const char *p = dt_get_task_ref_url_from_file(t);
  return p != nullptr ? p : "";
}

// The data is binary with its own length, so the string is built from pointer and length and may
// hold zero bytes.
std::string part_user_data(task *t) {
  const task_info *head = t->_head;
  if (!(head->_flags & DT_FLAG_USER_DATA) || head->_user_data_len == 0) return "";
  if (is_full(t)) {
    const char *p = dt_head_type(head) == DT_TASK_TYPE_BT
                        ? reinterpret_cast<const bt_task *>(head)->_user_data
                        : reinterpret_cast<const p2sp_task *>(head)->_user_data;
    return p != nullptr ? std::string(p, head->_user_data_len) : "";
  }
  std::string buffer(head->_user_data_len, '\0');
  uint32_t length = head->_user_data_len;
  int32_t ret = dt_head_type(head) == DT_TASK_TYPE_BT
                    ? dt_get_bt_task_user_data_from_file(t, buffer.data(), &length)
                    : dt_get_p2sp_task_user_data_from_file(t, buffer.data(), &length);
  if (ret != 0) return "";
  // The store reports how many bytes it delivered, and the buffer is cut to that.
  buffer.resize(length);
  return buffer;
}

// Reads two bytes, low byte first: 0x34 0x12 gives 0x1234. It does not check bounds, so the caller
// must know that at + 1 lies inside the string.
uint16_t get16(const std::string &s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) |
                               (static_cast<uint8_t>(s[at + 1]) << 8));
}

// The application's item (type 0, always first) of a valid item list, or empty.
std::string common_item(const std::string &list) {
  // The size test stands first because the reads after it are unchecked.
  if (list.size() <= DT_USER_DATA_HEAD || get16(list, 0) != 0 || get16(list, 2) != 0xFFFF ||
      get16(list, 6) == 0)
    return "";
  if (get16(list, 8) != 0) return "";
  size_t length = get16(list, 10);
  // The length comes from the data itself and must be held against the real size before the item
  // is cut out.
  if (DT_USER_DATA_HEAD + length > list.size()) return "";
  return list.substr(DT_USER_DATA_HEAD, length);
}

// A "Cookie:" item is handed to the engine as the request's cookie line.
std::string cookie_of(const std::string &user_data) {
  std::string item = common_item(user_data);
  // An item shorter than seven characters compares unequal, so an empty item needs no test of its
  // own. The item is handed on whole, with the "Cookie:" prefix.
  if (item.compare(0, 7, "Cookie:") != 0) return "";
  return item;
}

// Running table.
int32_t add_running(task *t, uint32_t engine_id) {
  if (!lock_table(kTableTries)) return DT_ERR_TABLE_BUSY;
  // Takes the first free slot. The counters change under the same hold of the busy word as the
  // slot, and remove_running undoes them in the same way.
  for (RunningEntry &e : g.running) {
    if (e.list_id != 0) continue;
    // Clears what the previous task left in the slot, such as speeds and the change count.
    e = RunningEntry{};
    e.status._task_type = dt_head_type(t->_head);
    e.status._state = DT_TASK_STATE_RUNNING;
    e.status._file_size = t->_head->_file_size;
    e.status._downloaded = t->_head->_downloaded_size;
    e.list_id = t->_head->_id;
    e.engine_id = engine_id;
    e.started_ms = now_ms();
    e.t = t;
    ++g.running_count;
    if (is_vod_task(t)) ++g.running_vod;
    if (is_lan(t)) {
      ++g.running_lan;
      // A task started by dt_run_task may come straight from paused and was then not counted as
      // waiting, hence the guard against going below 0.
      if (g.waiting_lan > 0) --g.waiting_lan;
    }
    g.running_changed = true;
    unlock_table();
    return 0;
  }
  unlock_table();
  return DT_ERR_RUNNING_FULL;
}

// A task without an entry gives DT_ERR_NOT_IN_LIST, which the callers ignore, so it can be called
// for a task that does not run. The lookup goes by task pointer, so the task must still exist.
int32_t remove_running(task *t) {
  if (!lock_table(kCopyTries)) return DT_ERR_TABLE_BUSY;
  for (RunningEntry &e : g.running) {
    if (e.list_id == 0 || e.t != t) continue;
    e = RunningEntry{};
    if (g.running_count > 0) --g.running_count;
    if (is_vod_task(t) && g.running_vod > 0) --g.running_vod;
    if (is_lan(t) && g.running_lan > 0) --g.running_lan;
    g.running_changed = true;
    unlock_table();
    return 0;
  }
  unlock_table();
  return DT_ERR_NOT_IN_LIST;
}

// The pointer it returns refers to a slot that remove_running empties, so a caller must copy what
// it needs before removing the task.
RunningEntry *running_entry(const task *t) {
  for (RunningEntry &e : g.running)
    if (e.list_id != 0 && e.t == t) return &e;
  return nullptr;
}

// Order list.
int32_t add_to_order(task *t) {
  // A full list makes room by giving up one task: the first failed one in list order, else the
  // first paused, else the first waiting. Running tasks are not candidates, so a list made up of
  // them answers DT_ERR_LIST_FULL. The victim is marked deleted and stays in the map.
  if (g.order.size() > DT_STORE_MAX_ORDER - 1) {
    task *victim = nullptr;
    for (uint32_t wanted : {DT_TASK_STATE_FAILED, DT_TASK_STATE_PAUSED, DT_TASK_STATE_WAITING}) {
      for (task *o : g.order) {
        if (task_state(o) == wanted) {
          victim = o;
          break;
        }
      }
      if (victim != nullptr) break;
    }
    if (victim == nullptr) return DT_ERR_LIST_FULL;
    dt_set_task_state(victim, DT_TASK_STATE_DELETED);
    std::erase(g.order, victim);
  }
  g.order.push_back(t);
  g.order_changed = true;
  return 0;
}

// A missing task is answered with DT_ERR_RECORD and leaves order_changed alone, so a repeated
// removal causes no extra write.
int32_t remove_from_order(task *t) {
  auto it = std::find(g.order.begin(), g.order.end(), t);
  if (it == g.order.end()) return DT_ERR_RECORD;
  g.order.erase(it);
  g.order_changed = true;
  return 0;
}

void set_finished(task *t) {
  dt_set_task_state(t, DT_TASK_STATE_FINISHED);
  remove_from_order(t);
}

// Engine glue.
void conclude_failure(task *t, int32_t answer) {
  // Turns a failed start into a final state. The answer DT_ERR_FILE_EXISTS means the result is
  // already on disk: the task ends as finished and leaves the order list, and no failure code is
  // set.
  t->_engine_id = 0;
  dt_set_task_finish_time(t, now_s());
  uint32_t state = 0, code = 0;
  dt_failed_start_outcome(answer, &state, &code);
  if (state == DT_TASK_STATE_FINISHED) {
    set_finished(t);
    return;
  }
  dt_set_task_failed_code(t, code);
  dt_set_task_state(t, state);
}

// Takes over from engine creation: settings, start, running table, then the list state. It answers
// 0 even when the start failed, since the failure is recorded on the task itself; start_next can
// therefore go on with the next task in line.
int32_t start_tag(task *t, int32_t answer, uint32_t engine_id) {
  dt_set_task_start_time(t, now_s());
  if (answer != 0) {
    conclude_failure(t, answer);
    return 0;
  }
  int32_t ret = 0;
  if (t->_head->_flags & DT_FLAG_NO_DISK) ret = ivz_set_task_no_disk(engine_id);
  // Block mode (blocks in arrival order behind the resume file's block index; the film stays in
  // its ".qz" data file, read through the manager by task id). LAN downloads, which the player
  // opens by path, and advertisements end as plain files under their names. A task continued
  // from a range-mode resume file keeps its range-mode layout (the engine ignores the setting).
  if (ret == 0 && !is_lan(t) && t->_ad_flag == 0) ivz_set_task_write_mode(engine_id, 1);
  if (ret == 0) ret = ivz_start_task(engine_id);
  if (ret == 0) {
    t->_engine_id = engine_id;
    ret = add_running(t, engine_id);
    // The engine task is already running here, so it is stopped first; the branch below then
    // deletes it and records the failure.
    if (ret != 0) ivz_stop_task(engine_id);
  }
  if (ret != 0) {
    ivz_delete_task(engine_id);
    t->_engine_id = 0;
    dt_set_task_failed_code(t, static_cast<uint32_t>(ret));
    dt_set_task_finish_time(t, now_s());
    dt_set_task_state(t, DT_TASK_STATE_FAILED);
    return 0;
  }
  // A task restarted after a failure still carries its old finish time and code, so both are
  // cleared before it is shown as running.
  dt_set_task_finish_time(t, 0);
  dt_set_task_failed_code(t, 0);
  dt_set_task_state(t, DT_TASK_STATE_RUNNING);
  dt_add_resource_to_task(t, part_user_data(t));
  return 0;
}

int32_t start_p2sp(task *t) {
  const uint32_t type = dt_head_type(t->_head);
  const std::string folder = part_path(t);
  const std::string name = part_name(t);
  const std::string user_data = part_user_data(t);
  uint32_t engine_id = 0;
  int32_t ret = dt_check_task_free_disk(t, folder.c_str());
  if (ret == 0) {
    if (type == DT_TASK_TYPE_URL || type == DT_TASK_TYPE_LAN) {
      const std::string url = part_url(t), ref = part_ref(t), cookie = cookie_of(user_data);
      // One lambda binds the arguments for both creations, so the continued and the new task
      // cannot differ in url, cookie, folder or name.
      auto args = [&](auto create) {
        return create(url.data(), static_cast<uint32_t>(url.size()), ref.data(),
                      static_cast<uint32_t>(ref.size()), cookie.data(),
                      static_cast<uint32_t>(cookie.size()), folder.data(),
                      static_cast<uint32_t>(folder.size()), name.data(),
                      static_cast<uint32_t>(name.size()), &engine_id);
      };
      ret = args(ivz_create_continue_task_by_url);
      // Only these two answers lead on to a new task. Any other failure of the continuation is
      // kept and reaches start_tag as the result.
      if (ret == 4199 || ret == 6159) ret = args(ivz_create_new_task_by_url);
    } else if (type == DT_TASK_TYPE_CID) {
      // For this type the head's _eigenvalue holds the cid itself, while for DT_TASK_TYPE_CID_GCID
      // it holds the gcid and the cid has to come from the full head or the store.
      const uint8_t *cid = t->_head->_eigenvalue;
      ret = ivz_create_continue_task_by_qcid(cid, name.data(), static_cast<uint32_t>(name.size()),
                                             folder.data(), static_cast<uint32_t>(folder.size()),
                                             &engine_id);
      if (ret == 4199 || ret == 6159)
        ret = ivz_create_new_task_by_qcid(cid, t->_head->_file_size, name.data(),
                                          static_cast<uint32_t>(name.size()), folder.data(),
                                          static_cast<uint32_t>(folder.size()), &engine_id);
    } else if (type == DT_TASK_TYPE_CID_GCID) {
      uint8_t cid[DT_QCID_SIZE] = {};
      if (is_full(t)) {
        memcpy(cid, reinterpret_cast<p2sp_task *>(t->_head)->_qcid, DT_QCID_SIZE);
      } else if (const uint8_t *q = dt_get_task_qcid_from_file(t)) {
        memcpy(cid, q, DT_QCID_SIZE);
      }
      ret = ivz_create_task_by_qcid_file_size_gcid(
          cid, t->_head->_file_size, t->_head->_eigenvalue, name.data(),
          static_cast<uint32_t>(name.size()), folder.data(), static_cast<uint32_t>(folder.size()),
          &engine_id);
    } else if (type == DT_TASK_TYPE_EMULE) {
      ret = DT_ERR_BT_UNSUPPORTED;  // the engine has no eMule creation
    } else {
      ret = DT_ERR_NOT_LAN;
    }
  }
  return start_tag(t, ret, engine_id);
}

int32_t start_impl(task *t) {
  // DT_MAX_RUNNING is the size of the running table and binds every start, while g.limit is
  // checked by start_next alone. A task that cannot start now is left waiting, and the state is
  // written only if it differs. The answer DT_ERR_ENGINE_NOT_READY makes start_next end its pass,
  // because the next task would meet the same obstacle.
  if (wz_is_net_ok(1) == 0 || g.running_count >= DT_MAX_RUNNING) {
    if (task_state(t) != DT_TASK_STATE_WAITING) dt_set_task_state(t, DT_TASK_STATE_WAITING);
    return DT_ERR_ENGINE_NOT_READY;
  }
  if (dt_head_type(t->_head) == DT_TASK_TYPE_BT) {
    // The engine takes no BT creation: the task fails with the engine's answer.
    return start_tag(t, DT_ERR_BT_UNSUPPORTED, 0);
  }
  return start_p2sp(t);
}

// Stops and deletes a task's engine task.
void drop_engine_task(task *t) {
  if (t->_engine_id != 0) {
    ivz_stop_task(t->_engine_id);
    ivz_delete_task(t->_engine_id);
  }
  t->_engine_id = 0;
}

// The slot goes before the engine task, so the table does not name an engine id that has been
// deleted. The result depends on the sizes: 100 of 100 bytes ends as finished and leaves the
// order, 60 of 100 or an unknown size ends as paused.
int32_t stop_impl(task *t) {
  remove_running(t);
  drop_engine_task(t);
  dt_set_task_finish_time(t, now_s());
  if (t->_head->_file_size == 0 || t->_head->_downloaded_size < t->_head->_file_size) {
    dt_set_task_state(t, DT_TASK_STATE_PAUSED);
  } else {
    set_finished(t);
  }
  t->_stop_requested = 0;
  return 0;
}

void save_order();

// Removes a task for good and frees it, so the caller's pointer is dead afterwards. The engine
// task must be gone already; dt_destroy_task and dt_destroy_list_task see to that.
int32_t destroy_impl(task *t, int32_t delete_files) {
  if (delete_files != 0 && dt_head_type(t->_head) != DT_TASK_TYPE_BT) {
    // Folder and name may have to come from the cache or the store, so they are read before either
    // lets go of the task.
    std::string folder = part_path(t);
    const std::string name = part_name(t);
    if (!folder.empty() && folder.back() != '/') folder += '/';
    if (!name.empty()) {
      ivz_remove_tmp_file(folder.c_str(), name.c_str());
      // The removal is repeated by the scheduler for ten seconds from now.
      g.removals.push_back({folder, name, now_ms() + 10000, t->_head->_file_name_eigenvalue});
    }
  } else if (delete_files != 0) {
    dt_delete_bt_task_files(t);
  }
  dt_task_cache_forget(t);
  const uint32_t state = task_state(t);
  if (state != DT_TASK_STATE_FINISHED && state != DT_TASK_STATE_DELETED) remove_from_order(t);
  remove_from_order(t);
  dt_remove_task_from_indexes(t->_head);
  // The id is read through the head, so the map entry has to go before the head is freed below.
  g.map.erase(t->_head->_id);
  // The stored order list lets go of the task before its record is freed: a crash between the
  // two never leaves an order list naming a task that is not stored (a load would take that for
  // a damaged store).
  save_order();
  dt_disable_task_in_file(t);
  // The head goes first because it is reached through the task.
  dt_uninit_task_info(t->_head);
  dt_uninit_task(t);
  return 0;
}

// Reporting.
int32_t fill_info(task *t, vzm_task_info *info) {
  // The record is filled as far as possible before any error is returned, and notify sends it
  // without looking at the answer. Long texts are cut to the fields and stay terminated.
  memset(info, 0, sizeof *info);
  const task_info *head = t->_head;
  info->_task_id = head->_id;
  info->_state = task_state(t);
  info->_type = dt_head_type(head);
  std::string folder = part_path(t);
  std::string name = part_name(t);
  if (!folder.empty() && folder.back() != '/') folder += '/';
  snprintf(info->_folder, sizeof info->_folder, "%s", folder.c_str());
  snprintf(info->_file_name, sizeof info->_file_name, "%s", name.c_str());
  info->_file_size = head->_file_size;
  info->_downloaded = head->_downloaded_size;
  info->_start_time = head->_start_time;
  info->_finish_time = head->_finish_time;
  info->_failure_code = head->_failed_code;
  info->_bt_file_count = head->_bt_file_num;
  info->_deleted = (head->_flags & DT_FLAG_DELETED) ? 1 : 0;
  info->_no_disk = (head->_flags & DT_FLAG_NO_DISK) ? 1 : 0;
  if (folder.empty()) return DT_ERR_NO_FOLDER;
  // A missing name is an error only once the name is fixed; before that the engine may still
  // supply it.
  if (name.empty() && (head->_flags & DT_FLAG_NAME_FIXED)) return DT_ERR_NAME;
  return 0;
}

void notify(task *t) {
  // The film being played may be fully downloaded while its engine task is kept for the player.
  // That in-between state is not reported.
  if (task_state(t) == DT_TASK_STATE_RUNNING && t->_head->_id == g.current_vod_id && is_complete(t))
    return;
  vzm_task_info info;
  fill_info(t, &info);
  wz_notify_task_state_changed(t->_head->_id, &info);
}

// Ids.
uint32_t max_id() {
  uint32_t best = 0;
  for (const auto &[id, t] : g.map) {
    // Ordinary and streaming ids share one row of numbers, so the two top bits are dropped:
    // 0x40000005 counts as 5. The value 0x3FFFFFFF is passed over, since it would make the next
    // draw wrap to 1.
    uint32_t low = id & 0x3FFFFFFF;
    if (low != 0x3FFFFFFF && low > best) best = low;
  }
  return best;
}

uint32_t draw_id(bool vod) {
  // The stored counter can lag behind the ids in use, so the largest known number wins: with
  // counter 7, highest id 9 and a reserved 10, the new id is 11. The counter is stored at once,
  // before the task exists.
  uint32_t base = std::max(g.counter, max_id());
  // An id reserved for a creation made while the store loaded is taken too.
  if (g.deferred != nullptr) base = std::max(base, g.deferred->id);
  uint32_t id = base + 1;
  if (id > 0x3FFFFFFF) id = 1;
  g.counter = id;
  dt_save_total_task_num_to_file(g.counter);
  return vod ? id + DT_VOD_ID_BASE : id;
}

// Undoes the latest draw after a failed creation. It is meant for the number just drawn; a
// reserved id is not given back this way.
void take_back_id() {
  if (g.counter == 0) return;
  --g.counter;
  dt_save_total_task_num_to_file(g.counter);
}

// Loading (on the loader thread while the busy flag is set).
void load_into_list() {
  DT_LOAD_RESULT result;
  if (dt_load_task_file(wz_is_task_auto_start(), &result) != 0) return;
  for (const DT_LOADED_TASK &loaded : result.tasks) {
    // dt_clear and dt_clear_running_tasks_before_restart_vz clear the flag to stop a long load
    // between two records.
    if (!g_store_busy.load(std::memory_order_acquire)) return;
    task_info *head = new (std::nothrow) task_info(loaded.head);
    task *t = nullptr;
    if (head == nullptr || dt_init_task(head, &t) != 0) {
      delete head;
      continue;
    }
    t->_store_offset = loaded.offset;
    // Changes noted while loading stay pending on the task, so the first save_tasks writes them
    // back.
    t->_change_flags = loaded.change_flags;
    if (dt_add_task_to_indexes(head) != 0) {
      dt_add_task_eigenvalue(dt_head_type(head), head->_eigenvalue, head->_id);
    }
    g.map[head->_id] = t;
    if (loaded.told_waiting) g.task_waiting = true;
    dt_load_task_user_data_fields(t);
  }
  g.counter = result.counter;
  // Collects every stored id that still has a task, finished ones included, so that the repair
  // below can tell tasks the stored order names from tasks it does not.
  std::vector<uint32_t> stored;
  for (uint32_t id : result.order) {
    auto it = g.map.find(id);
    if (it == g.map.end()) continue;
    stored.push_back(id);
    uint32_t state = task_state(it->second);
    if (state != DT_TASK_STATE_FINISHED && state != DT_TASK_STATE_DELETED)
      g.order.push_back(it->second);
  }
  size_t open = 0;
  for (const auto &[id, t] : g.map) {
    uint32_t state = task_state(t);
    if (state != DT_TASK_STATE_FINISHED && state != DT_TASK_STATE_DELETED) ++open;
  }
  // Unfinished tasks and order entries should match in number. If they do not, say 5 unfinished
  // tasks but 4 entries, tasks the stored order does not name are appended in id order and the new
  // order is marked for saving.
  if (open != g.order.size()) {
    for (const auto &[id, t] : g.map) {
      if (dt_head_type(t->_head) == DT_TASK_TYPE_LOCAL_FILE) continue;
      if (std::find(stored.begin(), stored.end(), id) == stored.end()) g.order.push_back(t);
    }
    g.order_changed = true;
  }
  // waiting_lan is not stored; it is counted afresh from the loaded states.
  for (task *t : g.order)
    if (task_state(t) == DT_TASK_STATE_WAITING && is_lan(t)) ++g.waiting_lan;
  g.task_waiting = true;
}

void (*g_loader_gate)(void) = nullptr;

void loader_main() {
  // A signal's disposition belongs to the process, so this makes every thread ignore SIGPIPE, not
  // just the loader.
  signal(SIGPIPE, SIG_IGN);
  if (g_loader_gate != nullptr) g_loader_gate();
  load_into_list();
  dt_close_task_file(1);
  dt_start_reserve_file_thread(wz_get_system_path());
  // This must stay the last step. Once the flag is clear, the manager thread uses the list and the
  // store without further waiting.
  g_store_busy.store(false, std::memory_order_release);
}

// Scheduling.
int32_t check_disk() {
  const uint32_t now = now_ms();
  // The signed difference keeps the comparison right when the millisecond clock wraps: with now 5
  // and the next check at 0xFFFFFFF0 the difference is 21, so the check is due. Between checks the
  // answer is 0, so a full disk is reported only by the pass that measured it.
  if (g.disk_checked && static_cast<int32_t>(now - g.next_disk_check_ms) < 0) return 0;
  g.disk_checked = true;
  // The folder new tasks go to when they name none (the working folder while unset).
  const std::string folder = dt_default_folder();
  uint32_t free_kb = 0;
  // A failed measurement does not count as a full disk. The next check time is left as it was, so
  // the following pass measures again.
  if (qv_get_free_disk(folder.c_str(), &free_kb) != 0) return 0;
  if (free_kb < DT_DISK_FULL_KB) {
    g.next_disk_check_ms = now + 1000;
    return DT_ERR_DISK_FULL;
  }
  g.next_disk_check_ms = now + (free_kb < DT_DISK_LOW_KB ? 1000 : 5000);
  return 0;
}

// Brings the engine's numbers into the tasks and the running table. It marks ends but removes
// nothing: clear_dead empties the slots afterwards, once this walk over the table is done.
void update_running() {
  if (g.running_count == 0) return;
  const int32_t disk = check_disk();
  for (RunningEntry &e : g.running) {
    if (e.list_id == 0 || e.engine_id == 0) continue;
    task *t = e.t;
    engine_task_info info{};
    if (ivz_get_task_info(e.engine_id, &info) != 0) continue;
    const uint64_t size = (uint64_t{info._file_size_high} << 32) | info._file_size_low;
    const uint64_t got = (uint64_t{info._downloaded_high} << 32) | info._downloaded_low;
    // The busy word is held for the copy alone and not across the calls into the engine, the store
    // or the task setters. If it cannot be had, the speeds stay as they were until the next tick.
    if (lock_table(kCopyTries)) {
      e.status._download_speed = info._speed;
      e.status._upload_speed = info._upload_speed;
      e.status._working_pipes = info._working_server_pipes + info._working_peer_pipes;
      e.status._connecting_pipes = info._connecting_server_pipes + info._connecting_peer_pipes;
      unlock_table();
    }
    const uint64_t kept = dt_pick_downloaded_size(t->_head->_downloaded_size, got);
    if (kept != t->_head->_downloaded_size) {
      ++e.changes;
      dt_set_task_downloaded_size(t, kept, 0);
      // The 15th, 30th and 45th change are written from here; the others do not cause a write in
      // this place.
      if (e.changes % kSaveEvery == 0) {
        t->_change_flags |= DT_CHANGE_DOWNLOADED;
        dt_save_task_to_file(t);
      }
    }
    // A size of 0 from the engine does not overwrite a size the list already knows.
    if (size != 0 && size != t->_head->_file_size) dt_set_task_file_size(t, size);
    if (info._file_created != 0 && !(t->_head->_flags & DT_FLAG_NAME_CONFIRMED) &&
        dt_head_type(t->_head) != DT_TASK_TYPE_BT) {
      char name[512] = {};
      uint32_t length = sizeof name;
      if (ivz_get_task_file_name(e.engine_id, name, &length) == 0)
        dt_take_task_file_name_from_vz(t, name, length);
    }
    uint32_t state = e.status._state;
    const uint64_t written = (uint64_t{info._written_high} << 32) | info._written_low;
    // A URL task takes its content id from the engine once its file is there (the engine
    // answers 4205 until the sampled ranges are written, and the next tick asks again).
    if (info._file_created != 0 && !(t->_head->_flags & DT_FLAG_QCID) &&
        dt_head_type(t->_head) == DT_TASK_TYPE_URL)
      dt_get_task_qcid_from_vz(t);
    // Besides the engine's own end state, a running task counts as finished once all bytes are
    // both received and written: 1000 received but 900 written is not enough. The film being
    // played is exempt from this shortcut, because ending it would drop the engine task the player
    // reads from.
    if (info._state == 3 || (info._state == 2 && size != 0 && got == size && written == size &&
                             t->_head->_id != g.current_vod_id)) {
      if (state != 3) {
        state = 3;
        dt_set_task_downloaded_size(t, size != 0 ? size : got, 1);
        dt_set_task_state(t, DT_TASK_STATE_FINISHED);
        g.dead_task = true;
      }
    } else if (info._state == 4) {
      if (state != 4) {
        state = 4;
        dt_set_task_failed_code(t, info._failure_code);
        dt_set_task_state(t, DT_TASK_STATE_FAILED);
        g.dead_task = true;
      }
    } else if ((info._state == 1 || info._state == 2) && disk == DT_ERR_DISK_FULL &&
               !(t->_head->_flags & DT_FLAG_NO_DISK) && !is_complete(t) && state != 4) {
      // A full disk ends the task with 112, the same code a start refused for lack of space gets.
      // Tasks without disk use and complete tasks do not come here.
      state = 4;
      dt_set_task_failed_code(t, 112);
      dt_set_task_state(t, DT_TASK_STATE_FAILED);
      g.dead_task = true;
    }
    // If the busy word cannot be had, the slot keeps its old state and clear_dead passes it by.
    // The next tick then sees the end again and raises dead_task once more, so the end is not
    // lost.
    if (lock_table(kCopyTries)) {
      e.status._state = state;
      e.status._file_size = t->_head->_file_size;
      e.status._downloaded = t->_head->_downloaded_size;
      unlock_table();
    }
  }
}

bool can_restart(const task *t) {
  if (task_state(t) != DT_TASK_STATE_FAILED || is_vod_task(t)) return false;
  const int32_t code = static_cast<int32_t>(t->_head->_failed_code);
  // The code is stored unsigned, so it is read as signed to catch negative answers: 0xFFFFFFFF is
  // -1 and allows a restart. The disk-full code 112 does not.
  return code == 102 || code == 130 || code < 0;
}

void clear_dead() {
  if (!g.dead_task && !g.waiting_stop) return;
  for (RunningEntry &e : g.running) {
    if (e.list_id == 0 || e.engine_id == 0) continue;
    task *t = e.t;
    if (e.status._state != 3 && e.status._state != 4 && t->_stop_requested == 0) continue;
    // Read before remove_running, which wipes the slot this reference points to.
    const uint32_t entry_state = e.status._state;
    remove_running(t);
    drop_engine_task(t);
    dt_set_task_finish_time(t, now_s());
    // A stop request shapes the result only if the task was still running. When it had finished or
    // failed in the same tick, that outcome stands and the request is merely cleared.
    if (t->_stop_requested != 0 && entry_state == DT_TASK_STATE_RUNNING) {
      if (is_complete(t)) {
        dt_set_task_state(t, DT_TASK_STATE_FINISHED);
      } else if (t->_requeue_after_stop != 0) {
        // A paused download that was resumed for the player returns to paused instead of joining
        // the waiting tasks.
        if (t->_player_resumed != 0) {
          t->_player_resumed = 0;
          dt_set_task_state(t, DT_TASK_STATE_PAUSED);
        } else {
          dt_set_task_state(t, DT_TASK_STATE_WAITING);
          if (is_lan(t)) ++g.waiting_lan;
        }
        t->_requeue_after_stop = 0;
      } else {
        dt_set_task_state(t, DT_TASK_STATE_PAUSED);
      }
    }
    t->_stop_requested = 0;
    if (task_state(t) == DT_TASK_STATE_FINISHED) remove_from_order(t);
    if (can_restart(t)) {
      int32_t allowed = 0;
      wz_settings_get_bool_item("ui.failed_auto_restart", &allowed);
      if (allowed != 0) g.restartable = true;
    }
  }
  g.dead_task = false;
  g.waiting_stop = false;
}

bool ordinary_runs() {
  // Counts what is neither LAN nor streaming: with 3 running, 1 LAN and 1 streaming, one ordinary
  // download is left, so the answer is true.
  return g.running_count - g.running_lan != g.running_vod;
}

void start_next() {
  if (!g.task_waiting && !g.restartable) return;
  if (g.running_count >= g.limit) return;
  // One ordinary and one LAN download may run side by side. With the ordinary place taken, the
  // pass goes on only if a LAN task waits and the LAN place is free.
  if (ordinary_runs() && (g.waiting_lan == 0 || g.running_lan != 0)) return;
  if (g.task_waiting) {
    uint32_t skipped = 0;
    // A copy is walked because starting a task can take it out of g.order, as when its file
    // already exists.
    std::vector<task *> order = g.order;
    for (task *t : order) {
      if (task_state(t) != DT_TASK_STATE_WAITING) continue;
      if (g.running_count >= g.limit || (is_lan(t) ? g.running_lan != 0 : ordinary_runs())) {
        ++skipped;
        continue;
      }
      // Returning here leaves task_waiting set, so the next tick tries again.
      if (start_impl(t) == DT_ERR_ENGINE_NOT_READY) return;
    }
    // The hint is dropped only when no waiting task was passed over; otherwise those tasks would
    // be forgotten once a place becomes free.
    if (skipped == 0) g.task_waiting = false;
  }
  if (g.restartable) {
    uint32_t counted = 0;
    std::vector<task *> order = g.order;
    for (task *t : order) {
      if (!can_restart(t)) continue;
      // Tasks that qualify are counted whether or not they are started now, so the restart hint
      // lasts until a pass finds none.
      ++counted;
      if (g.running_count < g.limit && (is_lan(t) ? g.running_lan == 0 : !ordinary_runs())) {
        if (start_impl(t) == DT_ERR_ENGINE_NOT_READY) return;
      }
    }
    if (counted == 0) g.restartable = false;
  }
}

void save_running() {
  if (!g.running_changed || wz_is_vz_running() == 0) return;
  uint32_t ids[DT_STORE_RUNNING_IDS] = {};
  for (int i = 0; i < DT_MAX_RUNNING; ++i) {
    const RunningEntry &e = g.running[i];
    // Streaming ids are left out, so a film being played is not started again with the saved list.
    // Each id keeps its slot position, and free slots are stored as 0.
    if (e.list_id != 0 && e.list_id < DT_VOD_ID_BASE) ids[i] = e.list_id;
  }
  if (dt_save_running_tasks_to_file(ids) == 0) g.running_changed = false;
}

void load_running() {
  const uint32_t *ids = dt_get_running_tasks_from_file();
  // Set before the early return, so an unreadable list is not asked for again on every tick.
  g.running_loaded = true;
  if (ids == nullptr) return;
  uint32_t copy[DT_STORE_RUNNING_IDS];
  // The ids are copied because the array belongs to the store and start_impl uses the store again
  // during the loop.
  memcpy(copy, ids, sizeof copy);
  for (uint32_t id : copy) {
    auto it = g.map.find(id);
    if (id == 0 || it == g.map.end()) continue;
    task *t = it->second;
    const uint32_t state = task_state(t);
    if (state != DT_TASK_STATE_FINISHED && state != DT_TASK_STATE_DELETED &&
        running_entry(t) == nullptr)
      start_impl(t);
  }
}

void save_order() {
  if (!g.order_changed) return;
  std::vector<uint32_t> ids;
  ids.reserve(g.order.size());
  for (task *t : g.order) ids.push_back(t->_head->_id);
  if (dt_save_order_list_to_file(static_cast<uint32_t>(ids.size()), ids.data()) == 0)
    g.order_changed = false;
}

int32_t save_tasks() {
  if (!g.task_changed) return 0;
  // The store is checked before anything is written to it. On failure task_changed stays set and
  // the changes stay pending in memory.
  if (dt_check_task_file(static_cast<uint32_t>(g.map.size())) != 0) {
    wz_set_critical_error(DT_ERR_STORE_CHECK);
    return DT_ERR_STORE_CHECK;
  }
  dt_backup_file();
  std::vector<task *> deleted;
  for (const auto &[id, t] : g.map) {
    if (t->_change_flags == 0) continue;
    // Taken before the save, so the decision to notify does not depend on what the save leaves in
    // the flags.
    const bool state_changed = (t->_change_flags & (DT_CHANGE_STATE | DT_CHANGE_DELETED)) != 0;
    dt_save_task_to_file(t);
    // A finished task is reported in any case. Other state changes are reported only once g.notify
    // is set, which the first pass with the network up does.
    if (state_changed && (g.notify || task_state(t) == DT_TASK_STATE_FINISHED)) notify(t);
  }
  g.task_changed = false;
  return 0;
}

int32_t create_impl(const vzm_create_task_param *param, uint32_t *id, bool vod, uint32_t reserved);

void run_deferred() {
  Deferred *d = g.deferred;
  if (d == nullptr) return;
  // Detached first, so that a further creation can be deferred and draw_id no longer counts this
  // reservation.
  g.deferred = nullptr;
  uint32_t id = d->id;
  d->param._flags = 0;
  // Catches the stored counter up with the number promised in defer_creation, so that number is
  // not drawn a second time.
  if (d->id > g.counter) {
    g.counter = d->id;
    dt_save_total_task_num_to_file(g.counter);
  }
  // create_impl may overwrite id with that of an existing task, so the notice below uses d->id,
  // the one the caller was given. The deferred record has to outlive this call because param
  // points into it.
  int32_t ret = create_impl(&d->param, &id, false, d->id);
  if (ret != 0) {
    // The caller already holds the id: tell the application the creation failed.
    vzm_task_info info{};
    info._task_id = d->id;
    info._state = DT_TASK_STATE_FAILED;
    info._failure_code = static_cast<uint32_t>(ret);
    wz_notify_task_state_changed(d->id, &info);
  }
  delete d;
}

int32_t on_post_next(const MSG_INFO *, int32_t errcode, int32_t, uint32_t, uint32_t) {
  // Cleared before the scheduler runs, so that work done there can ask for another tick. A timer
  // that ends for another reason clears the flag without running a pass.
  g.tick_posted = false;
  if (errcode == WZ_MSG_TIMEOUT) dt_scheduler();
  return 0;
}

// Many requests in a row collapse into one extra pass.
void post_next() {
  if (g.tick_posted) return;
  uint32_t id = 0;
  if (wz_start_timer(on_post_next, 1, 0, 0, 0, &id) == 0) g.tick_posted = true;
}

// The engine saw a running task succeed, fail or learn its size: the scheduler's work (taking the
// end or the size, starting the next waiting task) runs now on the manager thread, not at its
// next one-second tick.
std::atomic<bool> g_end_posted{false};

int32_t on_engine_task_end(void *) {
  // Cleared before the pass: a task that ends while the pass runs then posts a new message instead
  // of being swallowed by this one.
  g_end_posted.store(false, std::memory_order_release);
  dt_scheduler();
  return 0;
}

int32_t drop_engine_task_end(void *) {
  g_end_posted.store(false, std::memory_order_release);
  return 0;
}

// Engine thread.
void engine_task_ended() {
  // The exchange lets a single message through until it has been handled or dropped, however many
  // tasks end meanwhile.
  if (g_end_posted.exchange(true, std::memory_order_acq_rel)) return;
  // A failed post must clear the flag again, or no later end could post.
  if (wz_post_message_from_other_thread(on_engine_task_end, nullptr, drop_engine_task_end) != 0)
    g_end_posted.store(false, std::memory_order_release);
}

task *find(uint32_t id) {
  auto it = g.map.find(id);
  return it != g.map.end() ? it->second : nullptr;
}

// Builds a task step by step: head, id, task, map, store, indexes, order list, state. A failure
// undoes the steps already made and frees the head. A reserved value other than 0 is an id the
// caller already holds; it is used as it stands instead of drawing one.
int32_t create_impl(const vzm_create_task_param *param, uint32_t *id, bool vod, uint32_t reserved) {
  task_info *head = nullptr;
  uint32_t existing = 0;
  int32_t ret = dt_init_task_info(param, &head, &existing);
  if (ret == DT_ERR_EXISTS) {
    *id = existing;
    // Saving what plays: the streaming list task of the same file becomes the download.
    if (!vod && dt_vod_take_as_download(existing) == 0) return 0;
    return DT_ERR_EXISTS;
  }
  QV_CHECK_VALUE(ret);
  // The loaded store may turn out to contain the reserved id, which was chosen before the load was
  // complete.
  if (reserved != 0 && g.map.count(reserved) != 0) {
    dt_uninit_task_info(head);
    return DT_ERR_EXISTS;
  }
  const uint32_t new_id = reserved != 0 ? reserved : draw_id(vod);
  head->_id = new_id;
  task *t = nullptr;
  ret = dt_init_task(head, &t);
  if (ret != 0) {
    dt_uninit_task_info(head);
    if (reserved == 0) take_back_id();
    return ret;
  }
  // The map entry comes before the store write because the store finds its tasks through the map.
  g.map[new_id] = t;
  ret = dt_add_task_to_file(t);
  if (ret == 0) ret = dt_add_task_to_indexes(head);
  if (ret == 0) {
    // A local file needs no download: it is finished from the start and does not enter the order
    // list.
    if (dt_head_type(head) == DT_TASK_TYPE_LOCAL_FILE) {
      dt_set_task_start_time(t, now_s());
      dt_set_task_finish_time(t, now_s());
      dt_set_task_state(t, DT_TASK_STATE_FINISHED);
    } else {
      ret = add_to_order(t);
      if (ret == 0) {
        dt_set_task_state(
            t, param->_create_paused != 0 ? DT_TASK_STATE_PAUSED : DT_TASK_STATE_WAITING);
        if (param->_create_paused == 0 && is_lan(t)) ++g.waiting_lan;
      } else {
        dt_remove_task_from_indexes(head);
      }
    }
  }
  if (ret != 0) {
    g.map.erase(new_id);
    // An offset other than 0 means a record was already written, which must be disabled or the
    // next load would bring the task back.
    if (t->_store_offset != 0) dt_disable_task_in_file(t);
    dt_uninit_task_info(head);
    dt_uninit_task(t);
    if (reserved == 0) take_back_id();
    return ret;
  }
  g.task_changed = true;
  *id = new_id;
  dt_cache_full_head(t, dt_is_task_running);
  return 0;
}

bool busy() {
  return g_store_busy.load(std::memory_order_acquire);
}

void join_loader() {
  if (g.loader.joinable()) g.loader.join();
}

// Copies a create record with every text into the deferred record.
int32_t defer_creation(const vzm_create_task_param *param, uint32_t *id) {
  // There is room for one deferred creation. A second one during the same load is refused.
  if (g.deferred != nullptr) return DT_ERR_BUSY;
  // The arguments are checked now because the caller gets its answer now; the real creation runs
  // later and can report a failure by notification only.
  const uint32_t type = param->_task_type;
  if (type == DT_TASK_TYPE_BT) {
    if (param->_seed_file_path == nullptr || param->_seed_file_path_len == 0 ||
        param->_seed_file_path_len > DT_MAX_SEED_PATH_LEN ||
        !qv_file_exist(std::string(param->_seed_file_path, param->_seed_file_path_len).c_str()))
      return DT_ERR_NO_SEED;
  } else if (type == DT_TASK_TYPE_URL || type == DT_TASK_TYPE_EMULE || type == DT_TASK_TYPE_LAN) {
    if (param->_url == nullptr || param->_url_len == 0 || param->_url_len > DT_MAX_URL_LEN)
      return DT_ERR_URL;
  } else if (type > DT_TASK_TYPE_LAN) {
    return QV_ERR_INVALID_ARGUMENT;
  }
  if (param->_path != nullptr) {
    if (param->_path_len == 0 || param->_path_len > 511) return DT_ERR_NO_FOLDER;
    if (!qv_file_exist(std::string(param->_path, param->_path_len).c_str()))
      return DT_ERR_NO_FOLDER;
  }
  if (param->_file_name != nullptr && (param->_file_name_len == 0 || param->_file_name_len > 503))
    return DT_ERR_NAME;
  if ((type == DT_TASK_TYPE_CID || type == DT_TASK_TYPE_CID_GCID ||
       type == DT_TASK_TYPE_LOCAL_FILE) &&
      param->_file_name == nullptr)
    return DT_ERR_NAME;
  auto *d = new (std::nothrow) Deferred;
  if (d == nullptr) return QV_ERR_OUT_OF_MEMORY;
  d->param = *param;
  // A null text stays null in the record. Otherwise the text is copied and the pointer turned to
  // the copy, since the caller's memory may be gone by the time the creation runs.
  auto copy = [](const char *p, uint32_t n, std::string *s, const char **out) {
    if (p == nullptr) return;
    s->assign(p, n);
    *out = s->c_str();
  };
  copy(param->_path, param->_path_len, &d->path, &d->param._path);
  copy(param->_file_name, param->_file_name_len, &d->name, &d->param._file_name);
  copy(param->_url, param->_url_len, &d->url, &d->param._url);
  copy(param->_ref_url, param->_ref_url_len, &d->ref, &d->param._ref_url);
  copy(param->_seed_file_path, param->_seed_file_path_len, &d->seed, &d->param._seed_file_path);
  // The cid and gcid have no length field; 40 characters are read from each, so the caller must
  // supply that many.
  if (param->_cid != nullptr) copy(param->_cid, 40, &d->cid, &d->param._cid);
  if (param->_gcid != nullptr) copy(param->_gcid, 40, &d->gcid, &d->param._gcid);
  if (param->_user_data != nullptr) {
    d->user_data.assign(static_cast<const char *>(param->_user_data), param->_user_data_len);
    d->param._user_data = d->user_data.data();
  }
  if (param->_bt_file_index != nullptr) {
    d->indices.assign(param->_bt_file_index, param->_bt_file_index + param->_bt_file_index_num);
    d->param._bt_file_index = d->indices.data();
  }
  // The counter was read at init; the loader owns the list meanwhile, so the reserved id comes
  // from that reading alone and the store's counter follows when the creation runs.
  uint32_t next = g.init_counter + 1;
  if (next > 0x3FFFFFFF) next = 1;
  d->id = next;
  g.deferred = d;
  *id = next;
  return 0;
}

// Works through the temporary files of destroyed tasks once per pass. For "film.mkv" it looks for
// "film.mkv.qz" and "film.mkv.qz.cfg". Returning true drops the entry.
void repeat_removals() {
  const uint32_t now = now_ms();
  std::erase_if(g.removals, [now](const List::Removal &r) {
    const std::string base = r.folder + r.name + ".qz";
    const bool left =
        qv_file_exist(base.c_str()) == 1 || qv_file_exist((base + ".cfg").c_str()) == 1;
    // The files may be gone for a moment and written again: the entry lasts its whole time,
    // unless a new task has taken the name.
    uint32_t holder = 0;
    if (dt_find_file_name_eigenvalue(r.file_name_eigenvalue, &holder) == 1) return true;
    if (left) ivz_remove_tmp_file(r.folder.c_str(), r.name.c_str());
    return static_cast<int32_t>(now - r.until_ms) >= 0;
  });
}

}  // namespace

// Module operations.
int32_t init_download_manager_module(void) {
  // Destroying and rebuilding in place resets every member. The loader must have been joined
  // before, because destroying a joinable std::thread ends the process.
  g.~List();
  new (&g) List();
  g_table_busy.store(0);
  g_store_busy.store(false);
  int32_t limit = DT_DEFAULT_MAX_RUNNING;
  wz_settings_get_int_item("system.max_running_tasks", &limit);
  g.limit = static_cast<uint32_t>(limit > 0 ? limit : DT_DEFAULT_MAX_RUNNING);
  wz_settings_set_int_item("system.download_piece_size", 0);
  wz_settings_set_str_item("system.vod_cache_path", "");
  wz_settings_set_int_item("system.vod_cache_size", 0);
  wz_settings_set_int_item("system.vod_buffer_size", 0);
  wz_settings_set_int_item("system.vod_buffer_time", 0);
  QV_CHECK_VALUE(dt_task_index_init());
  dt_task_cache_init();
  dt_set_task_list_hooks(&k_hooks);
  tm_set_task_end_hook(engine_task_ended);
  int32_t ret = dt_task_store_init(wz_get_system_path(), &k_owner);
  // A store that does not exist yet is made by the loader, not opened empty here.
  if (ret == 0 && qv_file_exist(dt_get_task_store_file_path()) == 1)
    ret = dt_get_total_task_num_from_file(&g.counter);
  // Kept apart from g.counter, which the loader overwrites while defer_creation may be reading.
  g.init_counter = g.counter;
  if (ret != 0) {
    dt_close_task_file(1);
    dt_task_store_uninit();
    dt_task_index_uninit();
    return ret;
  }
  g.initialised = true;
  return 0;
}

void dt_clear(void) {
  // Clearing the flag asks a running loader to stop. The join that follows, not the sleep, is what
  // guarantees that it no longer touches the list.
  if (g_store_busy.exchange(false)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  join_loader();
  delete g.deferred;
  g.deferred = nullptr;
  if (!g.initialised) return;
  // The running list is saved first: the next start with auto-start on takes these tasks on.
  save_running();
  for (RunningEntry &e : g.running) {
    if (e.list_id != 0) stop_impl(e.t);
  }
  // These stops are not the user's: the saved list stays for the next start.
  g.running_changed = false;
  save_order();
  // The stops above changed states and finish times, so every task is written before its memory is
  // freed below.
  for (const auto &[id, t] : g.map) dt_save_task_to_file(t);
  for (const auto &[id, t] : g.map) {
    dt_remove_task_from_indexes(t->_head);
    dt_uninit_task_info(t->_head);
    dt_uninit_task(t);
  }
  g.map.clear();
  g.order.clear();
  dt_task_cache_clear();
  dt_close_task_file(1);
}

int32_t uninit_download_manager_module(void) {
  // The hook goes first, so that ending engine tasks during the shutdown do not post scheduler
  // passes.
  tm_set_task_end_hook(nullptr);
  dt_clear();
  dt_join_reserve_file_thread();
  dt_set_task_list_hooks(nullptr);
  dt_task_store_uninit();
  dt_task_index_uninit();
  g.initialised = false;
  return 0;
}

void dt_load_tasks(void) {
  if (!g.initialised || busy()) return;
  join_loader();
  dt_close_task_file(1);
  // Set before the thread exists. Set afterwards, it could overwrite the loader's own clearing and
  // leave the list busy for good.
  g_store_busy.store(true, std::memory_order_release);
  g.loader = std::thread(loader_main);
}

// One pass of the manager. Ends are taken in before slots are cleared, and slots are cleared
// before new tasks start, so a place freed in this pass is used in this pass. The saves come last
// and thereby cover all the changes made above.
void dt_scheduler(void) {
  if (!g.initialised || busy() || g.in_tick) return;
  g.in_tick = true;
  // The busy flag is already clear, so the loader has done its work and the join is short.
  join_loader();
  dt_run_pending_path_correction();
  repeat_removals();
  run_deferred();
  update_running();
  clear_dead();
  if (wz_get_net_state() == WZ_NET_UP) {
    if (wz_is_task_auto_start() != 0 && !g.running_loaded) load_running();
    // Set even when auto-start is off: switching it on later does not start the saved list by
    // itself. dt_clear_running_tasks_before_restart_vz resets it.
    g.running_loaded = true;
    g.notify = true;
    start_next();
  }
  save_running();
  save_order();
  save_tasks();
  dt_store_upkeep();
  g.in_tick = false;
}

void dt_clear_running_tasks_before_restart_vz(void) {
  if (g_store_busy.exchange(false)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  join_loader();
  delete g.deferred;
  g.deferred = nullptr;
  save_running();
  save_order();
  const bool notify_was = g.notify;
  // Keeps the pauses made for the engine's restart from being reported to the application, with
  // the earlier setting put back after the save.
  g.notify = false;
  for (RunningEntry &e : g.running) {
    if (e.list_id == 0) continue;
    stop_impl(e.t);
  }
  // The saved running list stays: the engine's next start takes these tasks on again.
  g.running_changed = false;
  g.running_loaded = false;
  save_tasks();
  g.notify = notify_was;
}

void dt_restart_tasks(void) {
  if (!busy()) load_running();
}

void dt_stop_all_waiting_tasks(void) {
  if (busy() || !g.task_waiting) return;
  // A copy is walked because stop_impl takes a complete task out of g.order.
  std::vector<task *> order = g.order;
  for (task *t : order)
    if (task_state(t) == DT_TASK_STATE_WAITING) stop_impl(t);
  g.task_waiting = false;
}

void dt_set_max_running_task(int32_t count) {
  if (count <= 0) return;
  g.limit = static_cast<uint32_t>(count);
  if (busy() || g.running_count < g.limit) return;
  // Goes from the end of the order list, so the tasks last in line give way first: with 4 ordinary
  // tasks running and a new limit of 2, the last two go back to waiting. Streaming tasks keep
  // running. The loop does not change g.order, which keeps the iterator valid.
  for (auto it = g.order.rbegin(); it != g.order.rend() && g.running_count > g.limit; ++it) {
    task *t = *it;
    if (is_vod_task(t) || running_entry(t) == nullptr) continue;
    remove_running(t);
    drop_engine_task(t);
    dt_set_task_finish_time(t, now_s());
    dt_set_task_state(t, DT_TASK_STATE_WAITING);
    t->_stop_requested = 0;
  }
}

// Handlers.
int32_t dt_create_task(const vzm_create_task_param *param, uint32_t *id) {
  vzm_create_task_param copy = *param;
  copy._flags = 0;
  QV_CHECK_VALUE(dt_check_cookie_user_data(copy._user_data, copy._user_data_len));
  int32_t ret = busy() ? defer_creation(&copy, id) : create_impl(&copy, id, false, 0);
  if (ret == 0) {
    if (copy._create_paused == 0) wz_is_net_ok(1);
    post_next();
  }
  return ret;
}

// Starts a task at once, past g.limit and the rule of one ordinary download; only the table size
// and the network hold it back. In that case the task is left waiting for the scheduler, which
// counts as success.
int32_t dt_run_task(uint32_t id) {
  if (busy()) return DT_ERR_BUSY;
  task *t = find(id);
  if (t == nullptr) return DT_ERR_NOT_IN_LIST;
  const uint32_t state = task_state(t);
  if (state != DT_TASK_STATE_WAITING && state != DT_TASK_STATE_PAUSED &&
      state != DT_TASK_STATE_FAILED)
    return DT_ERR_WRONG_STATE;
  if (is_complete(t)) {
    set_finished(t);
    return 0;
  }
  const std::string folder = part_path(t);
  QV_CHECK_VALUE(dt_check_task_free_disk(t, folder.c_str()));
  int32_t ret = start_impl(t);
  post_next();
  return ret == DT_ERR_ENGINE_NOT_READY ? 0 : ret;
}

// Unlike dt_run_task, this only puts the task in line; the scheduler starts it when its rules
// allow.
int32_t dt_start_task(uint32_t id) {
  if (busy()) return DT_ERR_BUSY;
  task *t = find(id);
  if (t == nullptr) return DT_ERR_NOT_IN_LIST;
  const uint32_t state = task_state(t);
  if (state != DT_TASK_STATE_PAUSED && state != DT_TASK_STATE_FAILED) return DT_ERR_WRONG_STATE;
  if (is_complete(t)) {
    set_finished(t);
    return 0;
  }
  const std::string folder = part_path(t);
  QV_CHECK_VALUE(dt_check_task_free_disk(t, folder.c_str()));
  dt_set_task_state(t, DT_TASK_STATE_WAITING);
  if (is_lan(t)) ++g.waiting_lan;
  post_next();
  return 0;
}

int32_t dt_stop_task(uint32_t id) {
  if (busy()) return DT_ERR_BUSY;
  task *t = find(id);
  if (t == nullptr) return DT_ERR_NOT_IN_LIST;
  if (id == g.current_vod_id) return DT_ERR_CURRENT_VOD;
  if (is_vod_task(t)) {
    stop_impl(t);
    post_next();
    return 0;
  }
  const uint32_t state = task_state(t);
  if (state == DT_TASK_STATE_RUNNING) {
    // A running download is merely marked here. clear_dead takes it down in the next pass, so it
    // still shows as running when this call returns.
    t->_stop_requested = 1;
    g.waiting_stop = true;
  } else if (state == DT_TASK_STATE_WAITING) {
    stop_impl(t);
  } else {
    // A finished task has nothing to stop, but a file still open for the player is closed before
    // the error is returned.
    if (state == DT_TASK_STATE_FINISHED) dt_vod_close_file(id);
    return DT_ERR_WRONG_STATE;
  }
  post_next();
  return 0;
}

int32_t dt_destroy_task(uint32_t id, int32_t delete_files) {
  if (busy()) return DT_ERR_BUSY;
  task *t = find(id);
  if (t == nullptr) return DT_ERR_NOT_IN_LIST;
  if (running_entry(t) != nullptr || t->_engine_id != 0) {
    remove_running(t);
    drop_engine_task(t);
  }
  dt_vod_close_file(id);
  // Files of a streaming task are removed whatever the caller asked for.
  int32_t ret = destroy_impl(t, is_vod_task(t) ? 1 : delete_files);
  if (ret == 0) post_next();
  return ret;
}

int32_t dt_get_task_info(uint32_t id, vzm_task_info *info) {
  if (busy()) return DT_ERR_BUSY;
  task *t = find(id);
  if (t == nullptr) return DT_ERR_NOT_IN_LIST;
  return fill_info(t, info);
}

int32_t dt_get_task_download_info(uint32_t id, vzm_task_info *info) {
  if (busy()) return DT_ERR_BUSY;
  task *t = find(id);
  if (t == nullptr) return DT_ERR_NOT_IN_LIST;
  const int32_t ret = fill_info(t, info);
  // A paused download that the player resumed runs only for the player: to the user it is
  // still paused, and it goes back to paused when the player stops it.
  if (t->_player_resumed != 0 &&
      (info->_state == DT_TASK_STATE_WAITING || info->_state == DT_TASK_STATE_RUNNING))
    info->_state = DT_TASK_STATE_PAUSED;
  return ret;
}

int32_t dt_get_all_task_ids(uint32_t *count, uint32_t *ids) {
  if (busy()) return DT_ERR_BUSY;
  std::vector<uint32_t> list;
  for (const auto &[id, t] : g.map)
    if (!is_vod_task(t)) list.push_back(id);
  // The room is read before the same variable receives the number of ids. A first call with null
  // ids answers DT_ERR_BUFFER_TOO_SMALL and tells how much room is needed.
  const uint32_t room = *count;
  *count = static_cast<uint32_t>(list.size());
  if (ids == nullptr || room < list.size()) return DT_ERR_BUFFER_TOO_SMALL;
  std::copy(list.begin(), list.end(), ids);
  return 0;
}

int32_t dt_get_running_task(uint32_t id, vzm_task_running_status *out) {
  if (!lock_table(kTableTries)) return DT_ERR_TABLE_BUSY;
  for (const RunningEntry &e : g.running) {
    // An id of 0 must be refused, since it would match a free slot.
    if (e.list_id == id && id != 0) {
      *out = e.status;
      unlock_table();
      return 0;
    }
  }
  unlock_table();
  return DT_ERR_NOT_IN_LIST;
}

// For the files beside the task list (download_task_list.h).
task *dt_get_task_from_map(uint32_t id) {
  return find(id);
}

uint32_t dt_get_task_num_in_map(void) {
  return static_cast<uint32_t>(g.map.size());
}

void dt_for_each_task(const std::function<void(task *)> &fn) {
  // The function must not create or destroy tasks: erasing the current one would invalidate the
  // iterator. dt_each_task has the same rule.
  for (const auto &[id, t] : g.map) fn(t);
}

bool dt_is_store_busy(void) {
  return busy();
}

bool dt_is_task_running(const task *t) {
  return running_entry(t) != nullptr;
}

uint32_t dt_get_running_count(void) {
  return g.running_count;
}

bool dt_is_vod_task(const task *t) {
  return is_vod_task(t);
}

std::string dt_task_folder(task *t) {
  return part_path(t);
}

std::string dt_task_name(task *t) {
  return part_name(t);
}

std::string dt_task_url(task *t) {
  return part_url(t);
}

std::string dt_task_user_data(task *t) {
  return part_user_data(t);
}

int32_t dt_order_list_add(task *t) {
  return add_to_order(t);
}

int32_t dt_order_list_remove(task *t) {
  return remove_from_order(t);
}

// Moves a task back by n places, not counting streaming tasks it passes. With the order A V B C, V
// streaming and n = 1, A goes behind B: V B A C. At the end of the list it stops early.
int32_t dt_pri_level_down_impl(task *t, uint32_t n) {
  if (g.order.empty()) return DT_ERR_NOT_IN_LIST;
  auto it = std::find(g.order.begin(), g.order.end(), t);
  if (it == g.order.end()) return DT_ERR_NOT_IN_LIST;
  size_t at = static_cast<size_t>(it - g.order.begin());
  size_t to = at;
  for (uint32_t passed = 0; passed < n && to + 1 < g.order.size(); ++to) {
    if (!is_vod_task(g.order[to + 1])) ++passed;
  }
  if (to == at) return 0;
  g.order.erase(g.order.begin() + static_cast<std::ptrdiff_t>(at));
  g.order.insert(g.order.begin() + static_cast<std::ptrdiff_t>(to), t);
  g.order_changed = true;
  return 0;
}

void dt_stop_task_now(task *t) {
  stop_impl(t);
}

void dt_adjust_running_vod_count(task *, int32_t delta) {
  if (delta > 0) ++g.running_vod;
  if (delta < 0 && g.running_vod > 0) --g.running_vod;
}

void dt_post_next(void) {
  post_next();
}

void dt_set_loader_gate(void (*gate)(void)) {
  g_loader_gate = gate;
}

void dt_load_tasks_in_place(void) {
  // The flag has to be set even without a thread, because load_into_list gives up as soon as it
  // finds it clear.
  g_store_busy.store(true, std::memory_order_release);
  loader_main();
}

// Seams.
int32_t dt_add_task_to_order_list(task *t) {
  return add_to_order(t);
}

void dt_clear_order_list(void) {
  g.order.clear();
}

uint32_t dt_order_list_size(void) {
  return static_cast<uint32_t>(g.order.size());
}

// Small falls are ignored so that progress does not jump back. With 10 MiB stored, an engine value
// of 9 MiB or of 0 keeps 10, while 7 MiB is taken as a restart.
uint64_t dt_pick_downloaded_size(uint64_t stored, uint64_t engine) {
  if (engine >= stored) return engine;
  if (engine != 0 && stored - engine > kRestartDrop) return engine;
  return stored;
}

void dt_failed_start_outcome(int32_t answer, uint32_t *state, uint32_t *code) {
  if (answer == DT_ERR_FILE_EXISTS) {
    *state = DT_TASK_STATE_FINISHED;
    *code = 0;
    return;
  }
  *state = DT_TASK_STATE_FAILED;
  *code = answer == DT_ERR_DISK_FULL ? 112u : static_cast<uint32_t>(answer);
}

// The list's side of streaming list tasks.
bool dt_list_busy(void) {
  return busy();
}

task *dt_find_task(uint32_t id) {
  return find(id);
}

uint32_t dt_task_state_of(const task *t) {
  return task_state(t);
}

bool dt_is_task_complete(const task *t) {
  return is_complete(t);
}

uint32_t dt_current_vod_id(void) {
  return g.current_vod_id;
}

void dt_set_current_vod_id(uint32_t id) {
  g.current_vod_id = id;
}

uint32_t dt_running_vod_count(void) {
  return g.running_vod;
}

void dt_add_running_vod_count(int32_t delta) {
  // The count is unsigned, so lowering it from 0 would wrap.
  if (delta < 0 && g.running_vod == 0) return;
  g.running_vod = static_cast<uint32_t>(static_cast<int32_t>(g.running_vod) + delta);
}

uint32_t dt_running_count(uint32_t *lan) {
  if (lan != nullptr) *lan = g.running_lan;
  return g.running_count;
}

int32_t dt_create_list_task(const vzm_create_task_param *param, uint32_t *id, bool vod) {
  return create_impl(param, id, vod, 0);
}

int32_t dt_start_list_task(task *t) {
  return start_impl(t);
}

void dt_stop_list_task(task *t) {
  stop_impl(t);
}

// Only marks the task; clear_dead stops it in the next pass. With requeue it then goes back to
// waiting instead of paused.
void dt_request_stop(task *t, bool requeue) {
  t->_stop_requested = 1;
  if (requeue) t->_requeue_after_stop = 1;
  g.waiting_stop = true;
}

void dt_set_task_waiting(task *t, bool append) {
  // The search keeps a task that is already in line from being entered twice and started out of
  // turn.
  if (append && std::find(g.order.begin(), g.order.end(), t) == g.order.end()) add_to_order(t);
  dt_set_task_state(t, DT_TASK_STATE_WAITING);
  if (is_lan(t)) ++g.waiting_lan;
}

void dt_stop_last_started(void) {
  RunningEntry *last = nullptr;
  for (RunningEntry &e : g.running) {
    if (e.list_id == 0) continue;
    // The signed difference survives a wrap of the clock. On equal times the later slot wins.
    if (last == nullptr || static_cast<int32_t>(e.started_ms - last->started_ms) >= 0) last = &e;
  }
  if (last != nullptr) stop_impl(last->t);
}

// Unlike dt_destroy_task, it does not close the player's file and takes delete_files as given,
// even for a streaming task.
int32_t dt_destroy_list_task(task *t, int32_t delete_files) {
  if (running_entry(t) != nullptr || t->_engine_id != 0) {
    remove_running(t);
    drop_engine_task(t);
  }
  return destroy_impl(t, delete_files);
}

void dt_task_file_of(task *t, char *folder, size_t folder_size, char *name, size_t name_size) {
  std::string f = part_path(t);
  if (!f.empty() && f.back() != '/') f += '/';
  snprintf(folder, folder_size, "%s", f.c_str());
  snprintf(name, name_size, "%s", part_name(t).c_str());
}

void dt_each_task(void (*fn)(task *t, void *user), void *user) {
  for (const auto &[id, t] : g.map) fn(t, user);
}

void dt_post_tick(void) {
  post_next();
}
