// The local library's model: entries, their node records, the combined state, the start with its
// migration and reconciliation, the recount, the space figures and the screen-lock handling.
#include "local_library.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>

#include "common/qv_charset.h"
#include "common/qv_define.h"
#include "eui/eui_rect.h"
#include "event/event.h"
#include "event/event_dispatcher.h"
#include "event/event_process.h"
#include "interface/linux/resource_path.h"
#include "interface/qv_file.h"
#include "local_wnd.h"
#include "ozm_base/ozm_base.h"
#include "resourcemanager/resource_manager.h"
#include "shell/app_module_scheduler.h"
#include "shell/system_call.h"
#include "shell/system_event.h"
#include "timer/eui_timer.h"
#include "vzm/tree_manager/tree_interface.h"
#include "vzm/vz_interface/vz_task_calls.h"
#include "vzm/vz_interface/vz_task_data_calls.h"
#include "vzm/vz_interface/vz_vod_calls.h"
#include "widget/widget.h"
#include "window/window.h"

struct app_module_scheduler;
int32_t app_module_get_module_scheduler(app_module_scheduler **out);
int32_t app_module_get_system_event(system_event **out);

namespace {

// When set, it is asked before the wrapped manager calls. A nonzero answer is returned as that
// call's result and the manager is not reached.
int32_t (*g_hook)(const char *) = nullptr;
// The longest that past_busy keeps repeating a call: 30 seconds unless local_set_busy_wait_ms
// changes it.
uint32_t g_busy_wait_ms = 30000;
rect g_table[LOCAL_TABLE_SIZE];

int32_t hooked(const char *call) {
  return g_hook != nullptr ? g_hook(call) : 0;
}

// Repeats a manager call while the manager answers busy (it is still loading its task store),
// for at most the busy wait.
template <typename F>
int32_t past_busy(F call) {
  // The call runs at least once, even with a wait of 0. After that it is repeated every 20 ms,
  // about 1500 times at most in 30000 ms, and the calling thread is blocked meanwhile. Any answer
  // other than busy ends the loop at once; when time runs out the busy error itself is returned.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_busy_wait_ms);
  int32_t ret = call();
  while (ret == LOCAL_ERR_BUSY && std::chrono::steady_clock::now() < deadline) {
    usleep(20000);
    ret = call();
  }
  return ret;
}

// ---- Manager calls (each may be answered by the test hook) ------------------------------------

int32_t read_task_info(uint32_t id, vzm_task_info *info) {
  // A hook answer leaves *info untouched, so callers read it only after success.
  if (int32_t r = hooked("get_task_info")) return r;
  memset(info, 0, sizeof *info);
  return vzm_get_task_download_info(id, info);
}

// The list's size is not known beforehand. The first call passes no buffer and learns the count
// from the too-small answer; the next one brings 16 spare places for tasks created in between.
// With 5 tasks the buffer grows to 21 and is cut back to 5 on success. After eight tries that were
// all too small it gives up with -1.
int32_t all_task_ids(std::vector<uint32_t> *ids) {
  if (int32_t r = hooked("get_all_task_ids")) return r;
  for (int tries = 0; tries < 8; ++tries) {
    uint32_t count = uint32_t(ids->size());
    int32_t ret = vzm_get_all_task_ids(&count, ids->empty() ? nullptr : ids->data());
    if (ret == QV_SUCCESS) {
      ids->resize(count);
      return QV_SUCCESS;
    }
    if (ret != LOCAL_ERR_TOO_SMALL) return ret;
    ids->assign(count + 16, 0);
  }
  return -1;
}

int32_t task_user_data(uint32_t id, char *buffer, uint32_t *length) {
  if (int32_t r = hooked("get_task_user_data")) return r;
  return vzm_get_task_user_data(id, buffer, length);
}

std::string home_path(void) {
  const char *home = get_home_path();
  return home != nullptr ? home : "";
}

std::string tree_path(void) {
  return home_path() + LOCAL_TASK_FILE;
}

std::string upload_folder(void) {
  return home_path() + "QZWifi/";
}

// A name read from a listing of one of our own folders names one entry inside it when it is one
// path component: not empty, not "." or "..", no '/'. Characters a desktop refuses (':', '?',
// '*', ...) are valid here, as archive extraction writes them. '\\' is refused too: the file
// layer reads it as a separator, so such a name would address another path.
bool is_listed_name(const char *name) {
  if (name == nullptr || name[0] == '\0') return false;
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  return strpbrk(name, "/\\") == nullptr;
}

// The tree, open for one change.
class Tree {
 public:
  // open_ is set only on success, so the destructor and close() never close a tree that was not
  // opened. The hook can fail the open before the manager is asked.
  int32_t open() {
    if (int32_t r = hooked("open_tree")) return r;
    int32_t ret = vzm_open_tree(tree_path().c_str(), 1, &id_);
    open_ = ret == QV_SUCCESS;
    return ret;
  }
  ~Tree() {
    if (open_) vzm_close_tree(id_);
  }
  // The tree's own id is passed as the parent too, so the records are direct children of the root.
  // The new node's id comes back in *node and is needed for later rewrites and removal.
  int32_t create(const char *name, const std::string &data, uint32_t *node) {
    if (int32_t r = hooked("create_node")) return r;
    return vzm_create_node(id_, id_, name, uint32_t(strlen(name)), data.data(),
                           uint32_t(data.size()), node);
  }
  int32_t set(uint32_t node, const std::string &data) {
    if (int32_t r = hooked("set_node_data")) return r;
    return vzm_set_node_data(id_, node, data.data(), uint32_t(data.size()));
  }
  int32_t remove(uint32_t node) { return vzm_delete_node(id_, node); }
  // Asks twice: first without a buffer for the count, where too-small is an expected answer, then
  // for the ids. A tree without children succeeds with an empty list and skips the second call.
  int32_t children(std::vector<uint32_t> *ids) {
    if (int32_t r = hooked("get_node_children")) return r;
    uint32_t count = 0;
    int32_t ret = vzm_get_node_children(id_, id_, nullptr, &count);
    if (ret != QV_SUCCESS && ret != LOCAL_ERR_TOO_SMALL) return ret;
    ids->assign(count, 0);
    if (count == 0) return QV_SUCCESS;
    ret = vzm_get_node_children(id_, id_, ids->data(), &count);
    if (ret == QV_SUCCESS) ids->resize(count);
    return ret;
  }
  // The same two steps as children(): length first, then bytes. The string is cut to the length
  // the second call reports. A node without data gives an empty string and success.
  int32_t data(uint32_t node, std::string *out) {
    if (int32_t r = hooked("get_node_data")) return r;
    uint32_t length = 0;
    int32_t ret = vzm_get_node_data(id_, node, nullptr, &length);
    if (ret != QV_SUCCESS && ret != LOCAL_ERR_TOO_SMALL) return ret;
    out->assign(length, '\0');
    if (length == 0) return QV_SUCCESS;
    ret = vzm_get_node_data(id_, node, out->data(), &length);
    if (ret == QV_SUCCESS) out->resize(length);
    return ret;
  }
  std::string name(uint32_t node) {
    const char *n = vzm_get_node_name(id_, node);
    return n != nullptr ? n : "";
  }
  // Clears open_ so that the destructor does not close the same id again. It is needed where the
  // file has to be closed before the object goes out of scope, as before the file is destroyed.
  void close() {
    if (open_) vzm_close_tree(id_);
    open_ = false;
  }

 private:
  uint32_t id_ = 0;
  bool open_ = false;
};

// Lowest byte first, independent of the machine's byte order: 0x01020304 is stored as 04 03 02 01.
// get32 is its inverse.
void put32(std::string *out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(char((v >> (8 * i)) & 0xFF));
}

uint32_t get32(const char *p) {
  // Read as unsigned bytes: a plain char of 0xFF may be negative and would spread its sign into
  // the higher bits.
  const unsigned char *u = reinterpret_cast<const unsigned char *>(p);
  return uint32_t(u[0]) | uint32_t(u[1]) << 8 | uint32_t(u[2]) << 16 | uint32_t(u[3]) << 24;
}

// An entry owns its download or wifi record, and both go with it. Deleting a null pointer is
// harmless, so half-built entries can be passed as well.
void free_entry(LocalEntry *e) {
  if (e == nullptr) return;
  delete e->download;
  delete e->wifi;
  delete e;
}

void free_entries(local_module *m) {
  for (LocalEntry *e : m->entries) free_entry(e);
  m->entries.clear();
}

// True for the two kinds that hold a LocalDownloadTask, and only when the record is there. Code
// that uses e->download relies on this check.
bool is_download(const LocalEntry *e) {
  return (e->kind == LOCAL_KIND_DOWNLOAD || e->kind == LOCAL_KIND_VIDEO_LIB) &&
         e->download != nullptr;
}

// Looks an entry up by local_task_id, which is the id of its first part. Other part ids do not
// match. With saved_film_only the video-library entries are passed over. A null module gives null,
// so callers can hand over h->module unchecked.
LocalEntry *find_download(local_module *m, uint32_t id, bool saved_film_only = false) {
  if (m == nullptr) return nullptr;
  for (LocalEntry *e : m->entries) {
    if (!is_download(e) || e->download->local_task_id != id) continue;
    if (saved_film_only && e->kind != LOCAL_KIND_DOWNLOAD) continue;
    return e;
  }
  return nullptr;
}

bool screen_locked(const local_module *m) {
  return m->locked != nullptr && *m->locked != 0;
}

// Looks at the first character only: "3.2" matches, a missing version does not. The pausing at
// lock and resuming at unlock depend on it.
bool os_is_3(void) {
  const char *v = ozm_get_os_version();
  return v != nullptr && v[0] == '3';
}

const char *node_name_of(int32_t kind) {
  return kind == LOCAL_KIND_VIDEO_LIB ? LOCAL_NODE_VIDEO_LIB
         : kind == LOCAL_KIND_WIFI    ? LOCAL_NODE_WIFI
                                      : LOCAL_NODE_DOWNLOAD;
}

// Dereferences the record that belongs to the kind, so the entry must have it.
std::string entry_data(const LocalEntry *e) {
  return e->kind == LOCAL_KIND_WIFI ? local_func_wifi_task_info_to_data(*e->wifi)
                                    : local_func_download_task_info_to_data(*e->download);
}

// Writes the entry's node data again; the tree's error when it cannot.
int32_t rewrite_node(const LocalEntry *e) {
  // The tree is opened for this one write and closed by the destructor on return. The entry must
  // already have its node id.
  Tree tree;
  int32_t ret = tree.open();
  if (ret != QV_SUCCESS) return ret;
  return tree.set(e->node_id, entry_data(e));
}

// Appends the entry and creates its node.
int32_t append_with_node(local_module *m, LocalEntry *e) {
  // The entry joins the list before the node is tried. When the tree fails, the entry is still in
  // the library for this run, node_id remains 0 and the caller gets the tree's error.
  m->entries.push_back(e);
  Tree tree;
  int32_t ret = tree.open();
  if (ret != QV_SUCCESS) return ret;
  return tree.create(node_name_of(e->kind), entry_data(e), &e->node_id);
}

// Removes the entry from the file when a tree is given, from the list, and from memory. e is
// dangling afterwards, so a caller walking m->entries must use a copy of the list or stop. The
// name is printed first because it lives inside the entry.
void drop_entry(local_module *m, LocalEntry *e, Tree *tree, const char *why) {
  const char *name = e->download != nullptr ? e->download->name.c_str()
                     : e->wifi != nullptr   ? e->wifi->name.c_str()
                                            : "";
  printf("local library: dropped \"%s\" (%s)\n", name, why);
  if (tree != nullptr) tree->remove(e->node_id);
  for (size_t i = 0; i < m->entries.size(); ++i) {
    if (m->entries[i] == e) {
      m->entries.erase(m->entries.begin() + long(i));
      break;
    }
  }
  free_entry(e);
}

void resume_parts(LocalDownloadTask *t) {
  for (uint32_t id : t->part_ids) vzm_resume_task(id);
}

void pause_parts(LocalDownloadTask *t) {
  for (uint32_t id : t->part_ids) vzm_pause_task(id);
}

// ---- Start ------------------------------------------------------------------------------------

// Rebuilds the library from the old user data of the manager's tasks. False when it had to stop
// (the half-written file is removed, so the next start migrates again).
bool migrate(local_module *m, Tree *tree) {
  // Runs when there is no library file yet. Each task whose user data has exactly the old size
  // becomes a one-part entry with a node of its own. On a false return the entries made so far are
  // still in the list; load_library frees them and removes the file.
  std::vector<uint32_t> ids;
  if (past_busy([&] { return all_task_ids(&ids); }) != QV_SUCCESS) return false;
  std::vector<char> buffer(LOCAL_OLD_USER_DATA_SIZE);
  for (uint32_t id : ids) {
    uint32_t length = LOCAL_OLD_USER_DATA_SIZE;
    int32_t ret = past_busy([&] { return task_user_data(id, buffer.data(), &length); });
    bool old_form = ret == QV_SUCCESS && length == LOCAL_OLD_USER_DATA_SIZE;
    // Three answers mean the task has no old record: no user data at all, more than the buffer
    // holds, or another length. Other errors are not taken as proof and do not destroy the task.
    if (ret == LOCAL_ERR_NO_USER_DATA || ret == LOCAL_ERR_TOO_SMALL ||
        (ret == QV_SUCCESS && !old_form)) {
      // No library record in this task: it belongs to nothing the user can see.
      vzm_destroy_task(id, 1);
      continue;
    }
    if (ret != QV_SUCCESS) continue;  // a passing error: the task stays for the next start
    if (hooked("alloc") != 0) return false;
    LocalEntry *e = new (std::nothrow) LocalEntry{LOCAL_KIND_DOWNLOAD, 0, nullptr, nullptr};
    LocalDownloadTask *t = new (std::nothrow) LocalDownloadTask{};
    if (e == nullptr || t == nullptr) {
      delete e;
      delete t;
      return false;
    }
    e->download = t;
    // The task id does not stand in the old data; it comes from the manager's list and serves as
    // both the entry's id and its only part.
    local_func_old_user_data_to_task(buffer.data(), length, &t->name, &t->movie_id,
                                     &t->episode_index);
    t->local_task_id = id;
    t->part_ids.push_back(id);
    vzm_task_info info;
    ret = past_busy([&] { return read_task_info(id, &info); });
    if (ret != QV_SUCCESS) {
      free_entry(e);
      continue;
    }
    // The old name may be empty, for instance when its conversion to UTF-8 failed; the manager's
    // file name is shown then.
    if (t->name.empty()) t->name = info._file_name;
    t->state = int32_t(info._state);
    // A failed node stops the whole migration. Going on would leave a file that exists but lacks
    // this entry, and the next start would read that file and not migrate.
    if (tree->create(LOCAL_NODE_DOWNLOAD, entry_data(e), &e->node_id) != QV_SUCCESS) {
      free_entry(e);
      return false;
    }
    m->entries.push_back(e);
  }
  return true;
}

// Reads the entries back from the file. False when the file or its nodes could not be read:
// the library then stays empty and nothing is reconciled.
bool read_nodes(local_module *m, Tree *tree) {
  // Fills m->entries in node order. A failure partway returns false with some entries already in
  // the list, and load_library frees them.
  std::vector<uint32_t> children;
  if (tree->children(&children) != QV_SUCCESS) return false;
  for (uint32_t node : children) {
    std::string name = tree->name(node);
    // The node's name decides how its data is read. 0 stands for a name that is none of the three.
    int32_t kind = name == LOCAL_NODE_DOWNLOAD    ? LOCAL_KIND_DOWNLOAD
                   : name == LOCAL_NODE_VIDEO_LIB ? LOCAL_KIND_VIDEO_LIB
                   : name == LOCAL_NODE_WIFI      ? LOCAL_KIND_WIFI
                                                  : 0;
    if (kind == 0) continue;  // another node: left alone
    std::string data;
    if (tree->data(node, &data) != QV_SUCCESS) return false;
    LocalEntry *e = new (std::nothrow) LocalEntry{kind, node, nullptr, nullptr};
    if (e == nullptr) return false;
    if (kind == LOCAL_KIND_WIFI) {
      // A record that does not parse leaves the pointer null. The entry is still added, because
      // check_pass needs its node id to remove the node.
      LocalWifiTask w;
      if (local_func_data_to_wifi_task_info(data.data(), uint32_t(data.size()), &w))
        e->wifi = new (std::nothrow) LocalWifiTask(w);
    } else {
      LocalDownloadTask t;
      if (local_func_data_to_download_task_info(data.data(), uint32_t(data.size()), &t))
        e->download = new (std::nothrow) LocalDownloadTask(t);
    }
    m->entries.push_back(e);
  }
  return true;
}

void check_pass(local_module *m, Tree *tree) {
  // Works on a copy of the list, since drop_entry erases from m->entries and frees the entry.
  std::vector<LocalEntry *> all = m->entries;
  for (LocalEntry *e : all) {
    if (e->download == nullptr && e->wifi == nullptr) {
      drop_entry(m, e, tree, "unreadable record");
      continue;
    }
    if (e->kind == LOCAL_KIND_WIFI) {
      // A received file has no task in the manager, so the file's presence in the upload folder is
      // the only test.
      if (!qv_file_exist((upload_folder() + e->wifi->name).c_str()))
        drop_entry(m, e, tree, "file gone");
      continue;
    }
    vzm_task_info info;
    int32_t ret = past_busy([&] { return read_task_info(e->download->local_task_id, &info); });
    // Only the definite answer that the task does not exist drops an entry.
    if (ret == LOCAL_ERR_NO_TASK) {
      drop_entry(m, e, tree, "no such task");
      continue;
    }
    if (ret != QV_SUCCESS) continue;  // a passing error keeps the entry
    // The stored state is what the user last had, so a running entry is started again and its
    // state read back. If that gives paused, the next test also pauses its parts, which leaves
    // them all alike. Waiting entries are left for load_library.
    if (e->download->state == LOCAL_STATE_RUNNING) {
      resume_parts(e->download);
      local_func_check_download_task_status(m, e->download);
    }
    if (e->download->state == LOCAL_STATE_PAUSED) {
      pause_parts(e->download);
      local_func_check_download_task_status(m, e->download);
    }
  }
}

// Destroys the manager's tasks that no entry lists among its parts, except advertisement tasks. It
// must run only after the entries were read in full: with an empty or partial list it would
// destroy the user's downloads. If the ids cannot be listed, nothing is swept.
void orphan_sweep(local_module *m) {
  std::vector<uint32_t> ids;
  if (past_busy([&] { return all_task_ids(&ids); }) != QV_SUCCESS) return;
  for (uint32_t id : ids) {
    bool owned = false;
    for (const LocalEntry *e : m->entries) {
      if (!is_download(e)) continue;
      // All parts count as owned, not only the first one that gives the entry its id.
      for (uint32_t p : e->download->part_ids) owned = owned || p == id;
    }
    if (owned || vzm_is_ad_task(id)) continue;
    vzm_destroy_task(id, 1);
  }
}

// Start of the library. Without a file the entries are migrated; with one they are read, checked
// against the manager, and the tasks left over are swept. Waiting downloads are resumed last. A
// file that cannot be opened or read ends the start early with an empty library and no sweep, so
// an error there costs no downloads.
void load_library(local_module *m) {
  std::string path = tree_path();
  // Asked before the open, because migration works on a file that the open itself brings into
  // being.
  bool exists = vzm_tree_exist(path.c_str()) != 0;
  Tree tree;
  if (tree.open() != QV_SUCCESS) return;
  if (!exists) {
    if (!migrate(m, &tree)) {
      free_entries(m);
      // Closed before the file is destroyed; the destructor then has nothing left to close.
      tree.close();
      vzm_destroy_tree(path.c_str());
    }
    return;
  }
  if (!read_nodes(m, &tree)) {
    free_entries(m);
    return;
  }
  check_pass(m, &tree);
  tree.close();
  orphan_sweep(m);
  // Waiting entries start only now, after the running ones were resumed in check_pass and the
  // unowned tasks are gone.
  for (LocalEntry *e : m->entries) {
    if (!is_download(e) || e->download->state != LOCAL_STATE_WAITING) continue;
    resume_parts(e->download);
    local_func_check_download_task_status(m, e->download);
  }
}

// ---- Events -----------------------------------------------------------------------------------

int32_t on_recount_timer(widget *, int32_t, void *param, int32_t *) {
  // The timer's id arrives in the pointer-sized parameter; other timers on the widget are ignored.
  if (int32_t(reinterpret_cast<intptr_t>(param)) != LOCAL_RECOUNT_TIMER) return 0;
  local_handle *h = local_get_handle();
  if (h != nullptr) local_fresh_unfinished_task_num(h->module);
  return 0;
}

int32_t on_network(system_event_param *p) {
  local_module *m = reinterpret_cast<local_module *>(p->_user_data);
  if (m == nullptr) return 0;
  // Kept for local_get_network_state, and passed to the window at once.
  m->network_status = p->_value2;
  local_wnd_on_network_offline(m, p->_value2);
  return 0;
}

int32_t on_lock(system_event_param *p) {
  local_module *m = reinterpret_cast<local_module *>(p->_user_data);
  if (m == nullptr) return 0;
  // From here local_func_get_download_task_status returns the stored state and no longer asks the
  // manager.
  if (m->locked != nullptr) *m->locked = 1;
  if (!os_is_3()) return 0;
  if (m->refresh_widget != nullptr) remove_timer(m->refresh_widget, LOCAL_RECOUNT_TIMER);
  // Waiting entries are paused before running ones, and the unlock resumes in the opposite order.
  // pause_parts does not touch the stored state, so each entry still says running or waiting
  // during the lock. on_unlock_turn picks the entries to resume by exactly that.
  for (int32_t wanted : {LOCAL_STATE_WAITING, LOCAL_STATE_RUNNING}) {
    for (LocalEntry *e : m->entries)
      if (is_download(e) && e->download->state == wanted) pause_parts(e->download);
  }
  return 0;
}

// The unlock work's record: the module and the hidden window that carries the event.
struct unlock_record {
  local_module *module;
  window *hidden;
};

// Handed to the event as the cleanup of its parameter. The window is destroyed here and not in
// on_unlock_turn, which runs as a handler of that same window.
void destroy_unlock_record(void *param) {
  unlock_record *r = static_cast<unlock_record *>(param);
  if (r == nullptr) return;
  destroy_window(r->hidden);
  delete r;
}

// Runs on the loop turn after the unlock.
int32_t on_unlock_turn(widget *, int32_t, void *param, int32_t *) {
  unlock_record *r = static_cast<unlock_record *>(param);
  local_module *m = r != nullptr ? r->module : nullptr;
  if (m == nullptr) return 0;
  if (os_is_3()) {
    // Selects by the stored states, which on_lock left as they were. Entries the user had paused
    // are not running or waiting here and remain paused.
    for (int32_t wanted : {LOCAL_STATE_RUNNING, LOCAL_STATE_WAITING}) {
      for (LocalEntry *e : m->entries)
        if (is_download(e) && e->download->state == wanted) resume_parts(e->download);
    }
    if (m->refresh_widget != nullptr) {
      // Removed first so that the timer is not added twice.
      remove_timer(m->refresh_widget, LOCAL_RECOUNT_TIMER);
      add_timer(m->refresh_widget, LOCAL_RECOUNT_TIMER, LOCAL_RECOUNT_SHORT_MS);
    }
  }
  // Cleared after the resumes. Status reads now ask the manager again, and the list timers go back
  // to work.
  if (m->locked != nullptr) *m->locked = 0;
  return 0;
}

int32_t on_unlock(system_event_param *p) {
  local_module *m = reinterpret_cast<local_module *>(p->_user_data);
  if (m == nullptr) return 0;
  // The resuming is put off to a later loop turn. The hidden one-pixel window exists only to
  // receive the event; the record ties it to the module and takes it along when it is destroyed.
  // Without a window or a record nothing is posted, and the lock flag is left as it is.
  rect r{0, 0, 1, 1};
  window *hidden = create_window(0, &r, 0, WIDGET_ATTR_NO_VIEW);
  if (hidden == nullptr) return 0;
  unlock_record *record = new (std::nothrow) unlock_record{m, hidden};
  if (record == nullptr) {
    destroy_window(hidden);
    return 0;
  }
  connect_event(&hidden->base, LOCAL_EVENT_UNLOCK, nullptr, on_unlock_turn, 0);
  event *ev = create_event(&hidden->base, LOCAL_EVENT_UNLOCK, record, destroy_unlock_record);
  if (ev == nullptr) {
    destroy_unlock_record(record);
    return 0;
  }
  if (post_event(ev) != 0) destroy_event(ev);
  return 0;
}

// The bytes of the regular files below dir, links never followed; *ok false when dir cannot be
// read. skip_system_files passes over the desktop's ".config" and ".DS_Store" at this level.
uint64_t dir_size(const std::filesystem::path &dir, bool *ok, bool skip_system_files = false) {
  // Adds up the tree by recursion. Only an unreadable top folder is reported through *ok; an
  // unreadable subfolder counts as 0 and the sum goes on.
  std::error_code ec;
  uint64_t sum = 0;
  std::filesystem::directory_iterator it(dir, ec), end;
  if (ec) {
    *ok = false;
    return 0;
  }
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    // Tested only for the folder first passed in: the recursive call does not hand the flag on, so
    // a ".config" deeper down is counted.
    if (skip_system_files) {
      std::string name = it->path().filename().string();
      if (name == ".config" || name == ".DS_Store") continue;
    }
    std::error_code e2;
    // The status of the link itself, not of its target. A link is then neither directory nor
    // regular file and is skipped, which also rules out endless loops through linked folders.
    auto st = it->symlink_status(e2);
    if (e2) continue;
    if (std::filesystem::is_directory(st)) {
      bool sub_ok = true;
      sum += dir_size(it->path(), &sub_ok);
    } else if (std::filesystem::is_regular_file(st)) {
      sum += it->file_size(e2);
    }
  }
  return sum;
}

// The handle between local_init and local_uninit. local_get_handle falls back on it when there is
// no scheduler.
local_handle *g_handle_for_timer = nullptr;

// The calls the scheduler makes on the module, each casting the untyped instance back to
// local_handle. On activation the parameter points to the back-enable flag and may be null.
const APP_MODULE_OPS kOps = {
    [](void **instance) -> int32_t {
      // Starts as null because local_create tests the old value of *handle. After a failure the
      // instance is null.
      local_handle *h = nullptr;
      int32_t ret = local_create(&h);
      *instance = h;
      return ret;
    },
    [](void *instance) { return local_init(static_cast<local_handle *>(instance)); },
    [](void *instance) { return local_uninit(static_cast<local_handle *>(instance)); },
    [](void *instance) { return local_destroy(static_cast<local_handle *>(instance)); },
    [](void *instance, void *parameter) {
      return local_activate(static_cast<local_handle *>(instance),
                            static_cast<int32_t *>(parameter));
    },
    [](void *instance, void *) { return local_inactivate(static_cast<local_handle *>(instance)); },
    nullptr,
    nullptr,
    nullptr,
    nullptr};

}  // namespace

// ---- Node records -----------------------------------------------------------------------------

std::string local_func_download_task_info_to_data(const LocalDownloadTask &t) {
  std::string out;
  put32(&out, t.local_task_id);
  put32(&out, uint32_t(t.name.size()));
  out += t.name;
  put32(&out, uint32_t(t.movie_id));
  put32(&out, uint32_t(t.episode_index));
  put32(&out, uint32_t(t.state));
  put32(&out, uint32_t(t.part_ids.size()));
  for (uint32_t id : t.part_ids) put32(&out, id);
  return out;
}

bool local_func_data_to_download_task_info(const char *data, uint32_t length,
                                           LocalDownloadTask *out) {
  if (data == nullptr || out == nullptr || length <= 7) return false;
  // Lengths are held in 64 bits so that a huge stored value cannot wrap in the sums below and pass
  // the checks.
  uint64_t name_length = get32(data + 4);
  // The part count stands at 20 + name length, so the record must reach 24 + name length before it
  // is read. With a 5-byte name the count is at 25 and at least 29 bytes are needed; two parts
  // raise that to 37.
  if (length < name_length + 8 || length < name_length + 24) return false;
  uint64_t parts = get32(data + 20 + name_length);
  if (uint64_t(length) < name_length + 4 * parts + 24) return false;
  // Filled as a local and moved out only at the end, so *out is unchanged when the record is
  // rejected.
  LocalDownloadTask t;
  t.local_task_id = get32(data);
  t.name.assign(data + 8, size_t(name_length));
  t.movie_id = int32_t(get32(data + 8 + name_length));
  t.episode_index = int32_t(get32(data + 12 + name_length));
  t.state = int32_t(get32(data + 16 + name_length));
  t.part_ids.resize(size_t(parts));
  for (uint64_t i = 0; i < parts; ++i) t.part_ids[i] = get32(data + 24 + name_length + 4 * i);
  // A record without parts names no task: it is rejected like a short one.
  if (t.part_ids.empty()) return false;
  *out = std::move(t);
  return true;
}

std::string local_func_wifi_task_info_to_data(const LocalWifiTask &w) {
  std::string out;
  put32(&out, w.size_low);
  put32(&out, w.size_high);
  put32(&out, uint32_t(w.name.size()));
  out += w.name;
  // Twelve zero bytes close the record. The reader neither needs nor looks at them: it asks only
  // for the 12 bytes of head plus the name.
  out.append(12, '\0');
  return out;
}

bool local_func_data_to_wifi_task_info(const char *data, uint32_t length, LocalWifiTask *out) {
  if (data == nullptr || out == nullptr || length <= 11) return false;
  // The name's length comes after the two size words, at offset 8. It is widened to 64 bits so
  // that adding 12 cannot wrap.
  uint64_t name_length = get32(data + 8);
  if (uint64_t(length) < name_length + 12) return false;
  out->size_low = get32(data);
  out->size_high = get32(data + 4);
  out->name.assign(data + 12, size_t(name_length));
  return true;
}

bool local_func_old_user_data_to_task(const char *data, uint32_t length, std::string *name,
                                      int32_t *movie_id, int32_t *episode_index) {
  if (data == nullptr || length != LOCAL_OLD_USER_DATA_SIZE) return false;
  const char *gbk = data + LOCAL_OLD_NAME_OFFSET;
  size_t room = LOCAL_OLD_MOVIE_ID_OFFSET - LOCAL_OLD_NAME_OFFSET;
  // A name that fills its whole field has no terminating zero, so the search stops at the start of
  // the movie id.
  size_t n = strnlen(gbk, room);
  name->clear();
  if (n > 0) {
    std::string raw(gbk, n);
    char utf8[1024] = "";
    int32_t size = int32_t(sizeof utf8);
    // When the conversion fails the name stays empty and the two numbers are still returned.
    // migrate then takes the manager's file name.
    if (qv_gbk_2_utf8(raw.c_str(), int32_t(n), utf8, &size) == 0) name->assign(utf8, size_t(size));
  }
  *movie_id = int32_t(get32(data + LOCAL_OLD_MOVIE_ID_OFFSET));
  *episode_index = int32_t(get32(data + LOCAL_OLD_EPISODE_OFFSET));
  return true;
}

// ---- Module entry points ----------------------------------------------------------------------

int32_t local_create(local_handle **handle) {
  // Expects *handle to be initialised, since it is read before it is written. A handle that
  // already has a module is refused and left alone.
  if (handle == nullptr) return QV_ERR_INVALID_ARGUMENT;
  if (*handle != nullptr && (*handle)->module != nullptr) return 3672;
  local_handle *h = new (std::nothrow) local_handle{nullptr, 0};
  local_module *m = new (std::nothrow) local_module{};
  if (h == nullptr || m == nullptr) {
    delete h;
    delete m;
    return QV_ERR_OUT_OF_MEMORY;
  }
  m->network_status = 1;
  // The module points into the handle for its lock flag, so the handle must outlive it;
  // local_destroy deletes the module first.
  m->locked = &h->locked;
  h->module = m;
  *handle = h;
  return QV_SUCCESS;
}

namespace {
// The window's pictures, loaded while the window is shown (local_wnd_res.xml).
void load_pictures(void) {
  const char *folder = get_resource_path();
  // Does nothing when the group is already loaded, so each activation may call it. Leaving the
  // window releases the group, and the next activation loads it again.
  if (folder == nullptr || get_resource1("local_wnd") != nullptr) return;
  std::string res = std::string(folder) + "local_wnd_res.xml";
  if (qv_file_exist(res.c_str())) load_resource_from_xmlfile(res.c_str());
}
}  // namespace

// Registers the system events, builds the widget that carries the recount timer and the close
// event of the folder view, then loads the library. Loading may block for the busy wait while the
// manager is still starting.
int32_t local_init(local_handle *h) {
  if (h == nullptr || h->module == nullptr) return 0;
  local_module *m = h->module;
  g_handle_for_timer = h;
  system_event *hub = nullptr;
  if (app_module_get_system_event(&hub) == 0) {
    intptr_t data = reinterpret_cast<intptr_t>(m);
    system_event_register_network(hub, on_network, data);
    system_event_register_lock_screen(hub, on_lock, data);
    system_event_register_unlock_screen(hub, on_unlock, data);
  }
  m->network_status = system_call_get_current_network_status();
  rect r{0, 0, 1, 1};
  // A parentless widget without a view, used only as a target for timers and events. It lives as
  // long as the module is initialised, independent of the window.
  m->refresh_widget = create_widget(0, nullptr, &r, 0, WIDGET_ATTR_NO_VIEW, 0);
  if (m->refresh_widget != nullptr) {
    connect_event(m->refresh_widget, EUI_EVENT_TIMER, nullptr, on_recount_timer, 0);
    add_timer(m->refresh_widget, LOCAL_RECOUNT_TIMER, LOCAL_RECOUNT_LONG_MS);
  }
  load_pictures();
  load_library(m);
  m->initialised = 1;
  return 0;
}

// Shows the window. The background recount stops while it is open; leave() starts it again. A null
// back_enable keeps the value of the last activation.
int32_t local_activate(local_handle *h, int32_t *back_enable) {
  if (h == nullptr || h->module == nullptr) return -1;
  load_pictures();
  local_module *m = h->module;
  if (back_enable != nullptr) m->back_enable = *back_enable;
  m->extract_cancel = 0;
  if (m->refresh_widget != nullptr) remove_timer(m->refresh_widget, LOCAL_RECOUNT_TIMER);
  int32_t ret = local_wnd_fill(m, m->back_enable, true);
  system_event *hub = nullptr;
  // A second unlock handler beside on_unlock, registered only while the window is active; leave()
  // takes it off again.
  if (app_module_get_system_event(&hub) == 0)
    system_event_register_unlock_screen(hub, local_callback_unlock_screen_activate,
                                        reinterpret_cast<intptr_t>(m));
  return ret;
}

// The variant for the refill behind the Wi-Fi window. It keeps its own back-enable value and
// registers no unlock handler, which matches leave() with hidden_variant set, where none is
// unregistered.
int32_t local_activate_ex(local_handle *h, int32_t *back_enable) {
  if (h == nullptr || h->module == nullptr) return -1;
  load_pictures();
  local_module *m = h->module;
  if (back_enable != nullptr) m->back_enable_ex = *back_enable;
  m->extract_cancel = 0;
  if (m->refresh_widget != nullptr) remove_timer(m->refresh_widget, LOCAL_RECOUNT_TIMER);
  return local_wnd_fill(m, m->back_enable_ex, false);
}

namespace {
// Common end of both activations. A real leave also unregisters the unlock handler, asks a running
// extraction to stop and releases the pictures. The hidden variant skips these because the window
// is filled again straight away.
void leave(local_module *m, bool hidden_variant) {
  if (!hidden_variant) {
    system_event *hub = nullptr;
    if (app_module_get_system_event(&hub) == 0)
      system_event_unregister_unlock_screen(hub, local_callback_unlock_screen_activate);
    m->extract_cancel = 1;
  }
  local_wnd_leave(m, hidden_variant);
  // The window's pictures go with it; the refresh behind the Wi-Fi window keeps them.
  if (!hidden_variant) resourcemanager_release_group("local_wnd");
  // Without the window the recount takes over again, at the short interval.
  if (m->refresh_widget != nullptr) {
    remove_timer(m->refresh_widget, LOCAL_RECOUNT_TIMER);
    add_timer(m->refresh_widget, LOCAL_RECOUNT_TIMER, LOCAL_RECOUNT_SHORT_MS);
  }
}
}  // namespace

int32_t local_inactivate(local_handle *h) {
  if (h == nullptr || h->module == nullptr) return 0;
  leave(h->module, false);
  return 0;
}

// Rebuilds the open window after a Wi-Fi transfer and keeps the user's place in the list. Without
// an open window there is nothing to do.
int32_t local_update_for_wifi_finished(void) {
  local_handle *h = local_get_handle();
  if (h == nullptr || h->module == nullptr || h->module->view == nullptr ||
      h->module->local_window == nullptr)
    return 0;
  local_module *m = h->module;
  eui_point offset{0, 0};
  int32_t rows = local_wnd_main_offset(m, &offset);
  // leave() starts the recount timer and local_activate_ex removes it again, so in this order it
  // is off while the window is open.
  leave(m, true);
  local_activate_ex(h, nullptr);
  // The old offset is used again only when the number of rows is the same; otherwise it could
  // point past the end or at other rows, and the list starts at the top.
  if (local_wnd_main_offset(m, nullptr) != rows) offset = eui_point{0, 0};
  local_wnd_set_main_offset(m, offset);
  return 0;
}

// The handlers go first, so no system event reaches the module while its entries are being freed.
// Module and handle themselves stay until local_destroy.
int32_t local_uninit(local_handle *h) {
  if (h == nullptr || h->module == nullptr) return 0;
  local_module *m = h->module;
  system_event *hub = nullptr;
  if (app_module_get_system_event(&hub) == 0) {
    system_event_unregister_network(hub, on_network);
    system_event_unregister_lock_screen(hub, on_lock);
    system_event_unregister_unlock_screen(hub, on_unlock);
  }
  if (m->refresh_widget != nullptr) {
    remove_timer(m->refresh_widget, LOCAL_RECOUNT_TIMER);
    destroy_widget(m->refresh_widget);
    m->refresh_widget = nullptr;
  }
  local_view_free(m);
  free_entries(m);
  m->initialised = 0;
  if (g_handle_for_timer == h) g_handle_for_timer = nullptr;
  return 0;
}

int32_t local_destroy(local_handle *h) {
  if (h == nullptr) return 0;
  if (g_handle_for_timer == h) g_handle_for_timer = nullptr;
  if (h->module != nullptr) local_view_free(h->module);
  delete h->module;
  delete h;
  return 0;
}

void local_register(void) {
  app_module_scheduler_register_module(APP_MODULE_LOCAL, &kOps);
}

local_handle *local_get_handle(void) {
  app_module_scheduler *s = nullptr;
  // Without a scheduler the handle from local_init serves. With one, its answer counts, and a
  // module it cannot give is null.
  if (app_module_get_module_scheduler(&s) != 0) return g_handle_for_timer;
  void *instance = nullptr;
  if (app_module_scheduler_get_local(s, &instance) != 0) return nullptr;
  return static_cast<local_handle *>(instance);
}

local_handle *local_get_existing_handle(void) {
  return g_handle_for_timer;
}

const rect *local_get_table(void) {
  return g_table;
}

// Must run before a window is built, as the windows take their rectangles from here by index. Each
// is left, top, right, bottom: row 16 is 77 wide and 32 high. Indexes that are not set stay zero.
int32_t local_init_table(void) {
  memset(g_table, 0, sizeof g_table);
  g_table[0] = {0, 0, 1024, 768};
  g_table[1] = {0, 0, 1024, 66};
  g_table[2] = {0, 0, 63, 67};
  g_table[16] = {920, 17, 997, 49};
  g_table[19] = {0, 66, 1024, 682};
  g_table[22] = {0, 10, 1024, 606};
  g_table[23] = {0, 76, 1024, 738};
  g_table[24] = {0, 682, 1024, 748};
  g_table[27] = {90, 10, 946, 32};
  g_table[32] = {0, 0, 150, 223};
  g_table[33] = {0, 0, 120, 168};
  // A cell's badges around its poster {10, 10, 130, 178}: the state at the top-right corner,
  // clear of the watched mark under it (110-130 x 30-50), the Wi-Fi mark at the top left.
  g_table[34] = {106, 6, 130, 30};
  g_table[35] = {14, 14, 38, 38};
  g_table[36] = {0, 0, 31, 31};
  g_table[37] = {22, 185, 118, 227};
  g_table[44] = {0, 10, 1024, 672};
  g_table[45] = {0, 182, 140, 223};
  return 0;
}

// ---- Entry operations -------------------------------------------------------------------------

int32_t local_add_download_task(local_handle *h, const char *name, int32_t movie_id,
                                int32_t episode_index, const char *const *urls, int32_t count) {
  if (h == nullptr || h->module == nullptr || urls == nullptr || count <= 0) return -1;
  local_module *m = h->module;
  LocalEntry *e = new (std::nothrow) LocalEntry{LOCAL_KIND_DOWNLOAD, 0, nullptr, nullptr};
  LocalDownloadTask *t = new (std::nothrow) LocalDownloadTask{};
  if (e == nullptr || t == nullptr) {
    delete e;
    delete t;
    return -1;
  }
  e->download = t;
  t->name = name != nullptr ? name : "";
  t->movie_id = movie_id;
  t->episode_index = episode_index;
  // Each task gets a block of the old user-data size, filled with zeros. By its length migrate
  // would still recognise the task if the library file were gone, and with the empty name it would
  // use the manager's file name.
  std::vector<char> zeros(LOCAL_OLD_USER_DATA_SIZE, 0);
  int32_t failure = 0;
  for (int32_t i = 0; i < count && failure == 0; ++i) {
    const char *url = urls[i] != nullptr ? urls[i] : "";
    uint32_t url_length = uint32_t(strlen(url));
    vzm_task_eigenvalue ev{0, url, url_length, nullptr};
    uint32_t existing = 0;
    // A task for the same address may exist without being a download. Only a nonzero download mode
    // makes it a duplicate.
    if (vzm_get_task_id_by_eigenvalue(&ev, &existing) == QV_SUCCESS && existing != 0) {
      uint32_t mode = 0;
      int32_t seconds = 0;
      if (vzm_vod_get_download_mode(existing, &mode, &seconds) == QV_SUCCESS && mode != 0) {
        failure = -2;
        break;
      }
    }
    vzm_create_task_param p{};
    p._task_type = 0;
    p._url = url;
    p._url_len = url_length;
    p._user_data = zeros.data();
    p._user_data_len = LOCAL_OLD_USER_DATA_SIZE;
    uint32_t id = 0;
    int32_t ret = vzm_create_task(&p, &id);
    if (ret != QV_SUCCESS) {
      failure = ret == LOCAL_ERR_DISK_FULL ? LOCAL_ERR_DISK_FULL : -1;
      break;
    }
    t->part_ids.push_back(id);
  }
  if (failure != 0) {
    // Undone in reverse order of creation; the list holds only the tasks that this call created.
    for (auto it = t->part_ids.rbegin(); it != t->part_ids.rend(); ++it) vzm_destroy_task(*it, 1);
    free_entry(e);
    return failure;
  }
  // The first part gives the entry its id. count is above 0 and no part failed, so there is one.
  t->local_task_id = t->part_ids[0];
  // Before the node is written, so that the file gets the real state and not the initial zero.
  local_func_check_download_task_status(m, t);
  int32_t ret = append_with_node(m, e);
  if (m->local_window != nullptr) {
    local_wnd_add_download_task(m, t->local_task_id, t->name.c_str(), t->movie_id);
    local_wnd_finish_lists(m);
  }
  return ret;
}

namespace {
// Makes an entry for a task the manager already has, with that task as its only part. Nothing is
// created in the manager, so a failure here leaves the task as it was. An id of 0 is refused.
int32_t add_single(local_handle *h, int32_t kind, const char *name, int32_t movie_id,
                   uint32_t task_id) {
  if (h == nullptr || h->module == nullptr || task_id == 0) return -1;
  LocalEntry *e = new (std::nothrow) LocalEntry{kind, 0, nullptr, nullptr};
  LocalDownloadTask *t = new (std::nothrow) LocalDownloadTask{};
  if (e == nullptr || t == nullptr) {
    delete e;
    delete t;
    return -1;
  }
  e->download = t;
  t->local_task_id = task_id;
  t->name = name != nullptr ? name : "";
  t->movie_id = movie_id;
  t->part_ids.push_back(task_id);
  local_module *m = h->module;
  local_func_check_download_task_status(m, t);
  int32_t ret = append_with_node(m, e);
  if (m->local_window != nullptr) {
    if (kind == LOCAL_KIND_VIDEO_LIB)
      local_wnd_add_video_lib_task(m, task_id, t->name.c_str());
    else
      local_wnd_add_download_task(m, task_id, t->name.c_str(), movie_id);
    local_wnd_finish_lists(m);
  }
  return ret;
}
}  // namespace

int32_t local_add_web_download_task(local_handle *h, const char *name, uint32_t task_id) {
  return add_single(h, LOCAL_KIND_DOWNLOAD, name, LOCAL_WEB_MOVIE_ID, task_id);
}

int32_t local_add_video_lib_task(local_handle *h, uint32_t task_id) {
  vzm_task_info info;
  // The name is taken from the manager, so a task it does not know is refused before an entry is
  // made.
  if (read_task_info(task_id, &info) != QV_SUCCESS) return -1;
  return add_single(h, LOCAL_KIND_VIDEO_LIB, info._file_name, 0, task_id);
}

int32_t local_add_wifi_task(local_handle *h, const char *name, uint32_t size_low,
                            uint32_t size_high) {
  if (h == nullptr || h->module == nullptr || name == nullptr) return -1;
  LocalEntry *e = new (std::nothrow) LocalEntry{LOCAL_KIND_WIFI, 0, nullptr, nullptr};
  LocalWifiTask *w = new (std::nothrow) LocalWifiTask{size_low, size_high, name};
  if (e == nullptr || w == nullptr) {
    delete e;
    delete w;
    return -1;
  }
  e->wifi = w;
  // As with downloads, the row is shown even when the node could not be written; the error is
  // returned to the caller.
  int32_t ret = append_with_node(h->module, e);
  if (h->module->local_window != nullptr) {
    local_wnd_add_wifi_task(h->module, name, size_low, size_high);
    local_wnd_finish_lists(h->module);
  }
  return ret;
}

int32_t local_is_download_task_exist(local_handle *h, const char *url, uint32_t *id) {
  if (h == nullptr || h->module == nullptr || url == nullptr) return 0;
  for (LocalEntry *e : h->module->entries) {
    if (e->kind != LOCAL_KIND_DOWNLOAD || e->download == nullptr) continue;
    // Compares the first part's address only. Index 0 exists: the add calls store at least one
    // part, and a stored record without parts is rejected on reading.
    const char *task_url = vzm_get_task_url(e->download->part_ids[0]);
    // The whole address must match: a prefix names another film.
    if (task_url != nullptr && strcmp(task_url, url) == 0) {
      if (id != nullptr) *id = e->download->local_task_id;
      return 1;
    }
  }
  return 0;
}

int32_t local_is_download_task_exist_ex(local_handle *h, int32_t movie_id, int32_t episode_index,
                                        uint32_t *id) {
  if (h == nullptr || h->module == nullptr) return 0;
  for (LocalEntry *e : h->module->entries) {
    if (e->kind != LOCAL_KIND_DOWNLOAD || e->download == nullptr) continue;
    if (e->download->movie_id == movie_id && e->download->episode_index == episode_index) {
      if (id != nullptr) *id = e->download->local_task_id;
      return 1;
    }
  }
  return 0;
}

// Unlike the two lookups above, this one also finds video-library entries.
int32_t local_func_is_download_task_exist_exx(local_handle *h, uint32_t id) {
  return h != nullptr && find_download(h->module, id) != nullptr ? 1 : 0;
}

int32_t local_is_wifi_task_exist(local_handle *h, const char *name) {
  if (h == nullptr || h->module == nullptr || name == nullptr) return 0;
  for (LocalEntry *e : h->module->entries)
    if (e->kind == LOCAL_KIND_WIFI && e->wifi != nullptr && e->wifi->name == name) return 1;
  return 0;
}

// The first running, paused or failed part in list order decides: finished, paused, running gives
// paused. Without such a part one unfinished part is enough for waiting, so finished with waiting
// gives waiting. Only all parts finished, or no parts at all, give finished.
int32_t local_combined_state(const std::vector<int32_t> &states) {
  for (int32_t s : states)
    if (s == LOCAL_STATE_RUNNING || s == LOCAL_STATE_PAUSED || s == LOCAL_STATE_FAILED) return s;
  for (int32_t s : states)
    if (s != LOCAL_STATE_FINISHED) return LOCAL_STATE_WAITING;
  return LOCAL_STATE_FINISHED;
}

int32_t local_func_check_download_task_status(local_module *, LocalDownloadTask *t) {
  if (t == nullptr) return -1;
  std::vector<int32_t> states;
  for (uint32_t id : t->part_ids) {
    vzm_task_info info;
    int32_t ret = read_task_info(id, &info);
    // One unreadable part ends the check and leaves the stored state as it was, so a passing error
    // does not change what is shown.
    if (ret != QV_SUCCESS) return ret;
    states.push_back(int32_t(info._state));
  }
  t->state = local_combined_state(states);
  return QV_SUCCESS;
}

int32_t local_func_get_download_task_status(local_module *m, uint32_t id) {
  LocalEntry *e = find_download(m, id);
  if (e == nullptr) return LOCAL_STATE_NONE;
  // While the screen is locked the downloads may be paused by on_lock; the stored state is then
  // returned without asking, so that this pause does not overwrite it.
  if (!screen_locked(m)) local_func_check_download_task_status(m, e->download);
  return e->download->state;
}

int32_t local_get_download_task_status(local_handle *h, uint32_t id) {
  return h != nullptr ? local_func_get_download_task_status(h->module, id) : LOCAL_STATE_NONE;
}

// A part whose info cannot be read adds nothing, so the sum may be too low but the call does not
// fail.
uint64_t local_func_get_download_total_size(const LocalDownloadTask *t) {
  uint64_t sum = 0;
  if (t == nullptr) return 0;
  for (uint32_t id : t->part_ids) {
    vzm_task_info info;
    if (read_task_info(id, &info) == QV_SUCCESS) sum += info._file_size;
  }
  return sum;
}

uint64_t local_func_get_download_current_size(const LocalDownloadTask *t) {
  uint64_t sum = 0;
  if (t == nullptr) return 0;
  for (uint32_t id : t->part_ids) {
    vzm_task_info info;
    if (read_task_info(id, &info) == QV_SUCCESS) sum += info._downloaded;
  }
  return sum;
}

int64_t local_get_download_task_percent(local_handle *h, uint32_t id) {
  LocalEntry *e = h != nullptr ? find_download(h->module, id) : nullptr;
  if (e == nullptr) return 0;
  uint64_t total = local_func_get_download_total_size(e->download);
  // The size may still be unknown, and this keeps the division from a zero divisor. The result is
  // rounded down: 50 of 200 bytes give 25, 199 of 200 give 99.
  if (total == 0) return 0;
  return int64_t(100 * local_func_get_download_current_size(e->download) / total);
}

// Gives -1 for a video-library entry as well as for an unknown id, because only saved films are
// searched.
int32_t local_get_download_task_part_count(local_handle *h, uint32_t id) {
  LocalEntry *e = h != nullptr ? find_download(h->module, id, true) : nullptr;
  return e != nullptr ? int32_t(e->download->part_ids.size()) : -1;
}

int32_t local_get_download_task_part_id_by_index(local_handle *h, uint32_t id, int32_t index,
                                                 uint32_t *part_id) {
  LocalEntry *e = h != nullptr ? find_download(h->module, id, true) : nullptr;
  // The index counts from 0 and follows the order in which the addresses were given.
  if (e == nullptr || index < 0 || index >= int32_t(e->download->part_ids.size())) return -1;
  if (part_id != nullptr) *part_id = e->download->part_ids[size_t(index)];
  return 0;
}

int32_t local_get_download_task_movieid_and_episodeindex(local_handle *h, uint32_t id,
                                                         int32_t *movie_id, int32_t *episode) {
  LocalEntry *e = h != nullptr ? find_download(h->module, id, true) : nullptr;
  if (e == nullptr) return -1;
  if (movie_id != nullptr) *movie_id = e->download->movie_id;
  if (episode != nullptr) *episode = e->download->episode_index;
  return 0;
}

int32_t local_get_download_task_local_task_id(local_handle *h, int32_t movie_id,
                                              int32_t episode_index, uint32_t *id) {
  if (h == nullptr || h->module == nullptr || id == nullptr) return -1;
  for (LocalEntry *e : h->module->entries) {
    if (e->kind == LOCAL_KIND_DOWNLOAD && e->download != nullptr &&
        e->download->movie_id == movie_id && e->download->episode_index == episode_index)
      *id = e->download->local_task_id;
  }
  return -1;
}

int32_t local_get_download_task_filename(local_handle *h, uint32_t id, char *buffer,
                                         uint32_t size) {
  LocalEntry *e = h != nullptr ? find_download(h->module, id, true) : nullptr;
  if (e == nullptr || buffer == nullptr || size == 0) return -1;
  // A longer name is cut to size - 1 bytes and always terminated.
  snprintf(buffer, size, "%s", e->download->name.c_str());
  return -1;
}

int32_t local_get_download_task_pre_episodeindex_and_next_episodeindex(
    local_handle *h, int32_t movie_id, int32_t episode_index, int32_t *previous, int32_t *next) {
  if (h == nullptr || h->module == nullptr || previous == nullptr || next == nullptr) return -1;
  *previous = -1;
  *next = -1;
  for (LocalEntry *e : h->module->entries) {
    if (e->kind != LOCAL_KIND_DOWNLOAD || e->download == nullptr) continue;
    LocalDownloadTask *t = e->download;
    if (t->movie_id != movie_id) continue;
    // Refreshes each candidate's state, so an episode that has just finished already counts.
    if (local_func_get_download_task_status(h->module, t->local_task_id) != LOCAL_STATE_FINISHED)
      continue;
    // Keeps the nearest finished episode on each side, whatever the order of the entries. With 1,
    // 3 and 7 finished and 4 given, previous goes from -1 to 1 to 3 and next becomes 7. A side
    // without one stays -1.
    if (t->episode_index < episode_index && t->episode_index > *previous)
      *previous = t->episode_index;
    if (t->episode_index > episode_index && (*next < 0 || t->episode_index < *next))
      *next = t->episode_index;
  }
  return -1;
}

int32_t local_has_running_task(local_handle *h) {
  if (h == nullptr || h->module == nullptr) return 0;
  for (LocalEntry *e : h->module->entries) {
    if (e->kind != LOCAL_KIND_DOWNLOAD || e->download == nullptr) continue;
    // Asks the manager about each part and does not use the stored state, so the answer is current
    // during a screen lock too.
    for (uint32_t id : e->download->part_ids) {
      vzm_task_info info;
      if (read_task_info(id, &info) == QV_SUCCESS && info._state < 2) return 1;
    }
  }
  return 0;
}

// The nodes are not rewritten here. The file keeps the earlier state, and check_pass acts on that
// one at the next start unless a later change rewrites it.
int32_t local_pause_all_download_task(local_handle *h) {
  if (h == nullptr || h->module == nullptr) return 0;
  for (LocalEntry *e : h->module->entries) {
    if (!is_download(e)) continue;
    pause_parts(e->download);
    local_func_check_download_task_status(h->module, e->download);
  }
  return 0;
}

uint64_t local_get_all_task_space(local_handle *h) {
  uint64_t sum = 0;
  if (h == nullptr || h->module == nullptr) return 0;
  for (LocalEntry *e : h->module->entries)
    if (is_download(e)) sum += local_func_get_download_total_size(e->download);
  return sum;
}

uint64_t local_get_all_task_space_have_used(local_handle *h) {
  uint64_t sum = 0;
  if (h == nullptr || h->module == nullptr) return 0;
  for (LocalEntry *e : h->module->entries) {
    if (!is_download(e)) continue;
    if (e->kind == LOCAL_KIND_DOWNLOAD) {
      sum += local_func_get_download_current_size(e->download);
      continue;
    }
    // A video-library part that has received any bytes counts with its full size. With 300 of 1000
    // bytes loaded it adds 1000, so nothing remains pending for it in local_free_for_downloads;
    // with 0 bytes it adds nothing.
    for (uint32_t id : e->download->part_ids) {
      vzm_task_info info;
      if (read_task_info(id, &info) == QV_SUCCESS && info._downloaded > 0) sum += info._file_size;
    }
  }
  return sum;
}

uint64_t local_free_for_downloads(int64_t free_bytes, uint64_t all, uint64_t used) {
  // What the known downloads have still to write. used above all would wrap in unsigned
  // arithmetic, so it counts as nothing pending.
  uint64_t pending = all > used ? all - used : 0;
  // Checked before the subtraction, which would wrap otherwise. With 1000 free, 500 in all and 200
  // used, 300 is pending and the result is 700 less the reserve, or 0 when the reserve is 700 or
  // more.
  if (free_bytes <= 0 || uint64_t(free_bytes) <= pending + LOCAL_RESERVE_BYTES) return 0;
  return uint64_t(free_bytes) - pending - LOCAL_RESERVE_BYTES;
}

uint64_t local_get_freedisk(local_handle *h) {
  return local_free_for_downloads(getFreeDiskSpace(), local_get_all_task_space(h),
                                  local_get_all_task_space_have_used(h));
}

// The parent of the home folder, with its closing slash: "/a/b/" loses the last character, the
// last slash is then at 2, and "/a/" is left. The home path must end with a slash. An empty home
// gives an empty path, which local_func_remove_dir_file tests for.
std::string local_func_get_usb_path(void) {
  std::string home = home_path();
  if (home.empty()) return home;
  home.pop_back();
  return home.substr(0, home.rfind('/') + 1);
}

int32_t local_func_synchronize_usb_space(local_module *m) {
  if (m == nullptr) return 1;
  // Reset first, so a folder that cannot be read leaves 0 and not the old figure. Returns 1 in
  // that case and 0 on success.
  m->usb_space = 0;
  bool ok = true;
  uint64_t sum = dir_size(local_func_get_usb_path(), &ok, true);
  if (!ok) return 1;
  m->usb_space = sum;
  return 0;
}

uint64_t local_get_usb_space(local_handle *h) {
  return h != nullptr && h->module != nullptr ? h->module->usb_space : 0;
}

int32_t local_get_network_state(local_handle *h) {
  return h != nullptr && h->module != nullptr ? h->module->network_status : 1;
}

// Both the callback and a non-null user_data are needed: local_fresh_unfinished_task_num does not
// call back when either is missing.
int32_t local_set_unfinished_task_num_handler(local_handle *h, void *user_data,
                                              local_unfinished_callback callback) {
  if (h == nullptr || h->module == nullptr) return -1;
  h->module->unfinished_user_data = user_data;
  h->module->unfinished_callback = callback;
  return 0;
}

int32_t local_play_state_change(local_handle *h, int32_t playing) {
  if (h == nullptr || h->module == nullptr || h->module->refresh_widget == nullptr) return -1;
  widget *w = h->module->refresh_widget;
  // Removed in both cases, so a repeated stop does not add a second timer. During playback the
  // recount is off.
  remove_timer(w, LOCAL_RECOUNT_TIMER);
  if (playing == 0) add_timer(w, LOCAL_RECOUNT_TIMER, LOCAL_RECOUNT_SHORT_MS);
  return 0;
}

int32_t local_func_pause_download_task(local_module *m, uint32_t id) {
  LocalEntry *e = find_download(m, id);
  if (e == nullptr) return -1;
  // Pauses, reads the real state back and stores it, so the next start finds the download paused.
  // The result is that of the node write.
  pause_parts(e->download);
  local_func_check_download_task_status(m, e->download);
  return rewrite_node(e);
}

int32_t local_func_resume_download_task(local_module *m, uint32_t id) {
  LocalEntry *e = find_download(m, id);
  if (e == nullptr) return -1;
  // The manager takes a resume on a full disk and pauses the task again later without a word:
  // the disk is checked here the way the manager checks it, so the user is told.
  uint32_t free_kb = 0;
  if (qv_get_free_disk(home_path().c_str(), &free_kb) == 0 && free_kb < QV_DISK_RESERVE_KB)
    return LOCAL_ERR_DISK_FULL;
  std::vector<uint32_t> &parts = e->download->part_ids;
  for (size_t i = 0; i < parts.size(); ++i) {
    // A full disk can show itself at any part. Those already resumed are paused again, last first,
    // so the download is not left half running: a failure at index 2 pauses 1 and then 0. Other
    // errors of a part do not stop the loop; the state check below shows their effect.
    if (vzm_resume_task(parts[i]) == LOCAL_ERR_DISK_FULL) {
      for (size_t j = i; j-- > 0;) vzm_pause_task(parts[j]);
      return LOCAL_ERR_DISK_FULL;
    }
  }
  local_func_check_download_task_status(m, e->download);
  // A failed write does not count as a failed resume, as the parts are already running.
  rewrite_node(e);
  return 0;
}

int32_t local_func_remove_download_task(local_module *m, uint32_t id) {
  LocalEntry *e = find_download(m, id);
  if (e == nullptr) return -1;
  std::vector<uint32_t> &parts = e->download->part_ids;
  // All parts are paused before the first one is destroyed, so none goes on loading while its
  // neighbours are removed.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) vzm_pause_task(*it);
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) vzm_destroy_task(*it, 1);
  Tree tree;
  bool open = tree.open() == QV_SUCCESS;
  // The entry goes even when the tree cannot be opened. Its node then stays in the file, and
  // check_pass drops it at the next start because the task no longer exists.
  drop_entry(m, e, open ? &tree : nullptr, "removed");
  return 0;
}

int32_t local_func_remove_wifi_task(local_module *m, const char *name) {
  if (m == nullptr || name == nullptr) return -1;
  for (LocalEntry *e : m->entries) {
    if (e->kind != LOCAL_KIND_WIFI || e->wifi == nullptr || e->wifi->name != name) continue;
    // The entry's name: it names one file inside the upload folder or nothing.
    if (is_listed_name(name)) qv_delete_file((upload_folder() + name).c_str());
    // name may point into the entry's own string, so the file is deleted before drop_entry frees
    // it. The return afterwards is needed as well, because the list being walked has changed.
    Tree tree;
    bool open = tree.open() == QV_SUCCESS;
    drop_entry(m, e, open ? &tree : nullptr, "removed");
    return 0;
  }
  return -1;
}

// *out points at the library's own record, not at a copy. It must not be deleted, and it is
// dangling once the entry is removed.
int32_t local_func_get_download_task_info(local_module *m, uint32_t id, LocalDownloadTask **out) {
  LocalEntry *e = find_download(m, id);
  if (e == nullptr) return -1;
  if (out != nullptr) *out = e->download;
  return 0;
}

// Refreshes the downloads, stores those whose state changed and reports the number of unfinished
// ones. The timer runs it while the window is closed. During a screen lock the states do not move,
// so nothing is rewritten.
void local_fresh_unfinished_task_num(local_module *m) {
  if (m == nullptr) return;
  int32_t count = 0;
  for (LocalEntry *e : m->entries) {
    if (!is_download(e)) continue;
    int32_t before = e->download->state;
    int32_t now = local_func_get_download_task_status(m, e->download->local_task_id);
    // Only a changed state is written, as each write opens the tree anew.
    if (now != before) rewrite_node(e);
    if (now == 0 || now == 1 || now == 2 || now == 4) ++count;
  }
  if (m->unfinished_callback != nullptr && m->unfinished_user_data != nullptr)
    m->unfinished_callback(m->unfinished_user_data, count, m);
}

void local_set_call_hook(int32_t (*hook)(const char *call)) {
  g_hook = hook;
}

void local_set_busy_wait_ms(uint32_t ms) {
  g_busy_wait_ms = ms;
}

// ---- The window's rows and the shared folder's removals -----------------------------------------

void local_fill_rows(local_module *m) {
  if (m == nullptr) return;
  // A copy, because entries whose file is gone are dropped on the way.
  std::vector<LocalEntry *> all = m->entries;
  for (LocalEntry *e : all) {
    if (e->kind == LOCAL_KIND_WIFI && e->wifi != nullptr) {
      // A received file can be deleted from outside between two openings of the window. The entry
      // is removed then and gets no row.
      if (!qv_file_exist((upload_folder() + e->wifi->name).c_str())) {
        Tree tree;
        bool open = tree.open() == QV_SUCCESS;
        drop_entry(m, e, open ? &tree : nullptr, "file gone");
        continue;
      }
      local_wnd_add_wifi_task(m, e->wifi->name.c_str(), e->wifi->size_low, e->wifi->size_high);
    } else if (e->kind == LOCAL_KIND_DOWNLOAD && e->download != nullptr) {
      local_wnd_add_download_task(m, e->download->local_task_id, e->download->name.c_str(),
                                  e->download->movie_id);
    } else if (e->kind == LOCAL_KIND_VIDEO_LIB && e->download != nullptr) {
      local_wnd_add_video_lib_task(m, e->download->local_task_id, e->download->name.c_str());
    }
  }
}

uint64_t local_dir_size(const char *folder) {
  bool ok = true;
  return folder != nullptr ? dir_size(folder, &ok) : 0;
}

// A received subtitle is removed with its library entry; any other is just a file directly in the
// shared folder. The tail of the window is updated in both cases, even when no entry was found.
int32_t local_func_remove_subtitle_file(local_module *m, const char *name, int32_t kind) {
  if (m == nullptr || !is_listed_name(name)) return -1;
  int32_t ret = 0;
  if (kind == LOCAL_KIND_WIFI)
    ret = local_func_remove_wifi_task(m, name);
  else
    qv_delete_file((local_func_get_usb_path() + name).c_str());
  local_wnd_update_tail(m);
  return ret;
}

// With is_subtitle_folder the name is not used: all subtitle files at the top of the shared folder
// go, and the received ones with their entries. Otherwise exactly one named file or folder is
// deleted.
int32_t local_func_remove_usb_task(local_module *m, const char *name, int32_t is_dir,
                                   int32_t is_subtitle_folder) {
  if (m == nullptr || name == nullptr) return -1;
  const std::string usb = local_func_get_usb_path();
  if (is_subtitle_folder) {
    // Names are collected first and deleted after the walk, so the folder does not change under
    // its iterator.
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(usb, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      std::error_code e2;
      // is_regular_file follows links, so links are ruled out separately and stay in place.
      if (!it->is_symlink(e2) && it->is_regular_file(e2)) {
        std::string n = it->path().filename().string();
        if (local_is_subtitle_name(n.c_str())) names.push_back(n);
      }
    }
    for (const std::string &n : names) qv_delete_file((usb + n).c_str());
    // Names are copied because each removal frees its entry and shortens the list.
    std::vector<std::string> wifi;
    for (LocalEntry *e : m->entries)
      if (e->kind == LOCAL_KIND_WIFI && e->wifi != nullptr &&
          local_is_subtitle_name(e->wifi->name.c_str()))
        wifi.push_back(e->wifi->name);
    for (const std::string &n : wifi) local_func_remove_wifi_task(m, n.c_str());
    return 0;
  }
  // The name came from a listing of the shared folder: one component inside it.
  if (!is_listed_name(name)) return -1;
  std::string path = usb + name;
  int32_t ret = is_dir ? qv_delete_dir(path.c_str()) : qv_delete_file(path.c_str());
  // Success needs both the call's own result and the path being gone.
  return ret == 0 && !qv_file_exist(path.c_str()) ? 0 : -1;
}

int32_t local_func_remove_dir_file(local_module *m, const char *full_path) {
  if (m == nullptr || full_path == nullptr) return -1;
  // Only a path below the shared folder, without "." or ".." components; a '\\' would be read
  // as a separator by the file layer and address another path.
  const std::string usb = local_func_get_usb_path();
  std::string p = full_path;
  // The shared path ends with a slash, so the comparison ends at a component boundary: with "/a/"
  // the path "/ab/x" is refused. The shared folder itself is refused too, as is everything when
  // its path is unknown.
  if (usb.empty() || p.compare(0, usb.size(), usb) != 0 || p.size() == usb.size()) return -1;
  std::string rest = p.substr(usb.size());
  if (rest.find('\\') != std::string::npos) return -1;
  size_t start = 0;
  // Checks one component per round: "x/../y" passes "x" and is refused at "..". Empty components
  // from doubled or closing slashes are let through. The <= gives a closing slash its last, empty
  // round, which ends the loop.
  while (start <= rest.size()) {
    size_t slash = rest.find('/', start);
    std::string part =
        rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!part.empty() && (part == "." || part == "..")) return -1;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  int32_t ret = qv_delete_dir(p.c_str());
  return ret == 0 && !qv_file_exist(p.c_str()) ? 0 : -1;
}
