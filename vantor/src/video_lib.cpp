/*
 * Finds PCs on the local network that share videos, checks their passwords, fetches their file
 * lists and posters, and plays or downloads the files. Callbacks of the search and of HTTP jobs
 * pack their result into a record and post it to an event window; the handlers connected there do
 * the work on the UI thread through g_lib. Jobs name their PC by serial, and list jobs also carry
 * a window id, so a late result is recognised and dropped. A PC goes from search through
 * video_host_check_password, if it needs a password, to video_lib_filelist_open. Screens are
 * reached through g_seams.
 */
#include "video_lib.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <new>

#include "app.h"
#include "common/qv_define.h"
#include "event/event.h"
#include "event/event_dispatcher.h"
#include "event/event_process.h"
#include "interface/qv_file.h"
#include "shell/stat_action.h"
#include "vzm/mini_task_interface.h"
#include "vzm/tree_manager/tree_interface.h"
#include "vzm/vz_interface/vz_task_calls.h"
#include "vzm/vz_interface/vz_task_data_calls.h"
#include "vzm/vz_task_manager.h"
#include "widget/widget.h"
#include "window/window.h"

namespace {

constexpr char kListFile[] = "video_lib_filelist.xml";
constexpr char kQzVideo[] = "QZVideo/";
// The number of files per list that may ask for a poster, so a long list does not start a download
// for each of its files.
constexpr int32_t kPosterCells = 30;
constexpr uint32_t kJobTimeout = 10;
// Seven days of 86,400 seconds: the age beyond which delete_old_posters removes a file.
constexpr int64_t kWeek = 604800;

// The search callbacks get no instance pointer and find it here. It is set as the last step of
// video_lib_create and cleared early in video_lib_destroy; callbacks and handlers test it for
// null.
video_lib *g_lib = nullptr;
std::string g_home;
std::string g_temp;
// Hooks to the screens around this code. Each one is optional and tested before its call.
video_lib_seams g_seams{};
// Copied into lib->search at creation. Its hosts are also read at each sweep: both non-zero means
// that a range was set.
search_server_request g_search_target{0, 0, 0, 1, 1562, 1564, 1, nullptr, nullptr};

// What a job's callback hands to the UI thread: the PC by its serial (a freed PC is never
// looked at), the job's file, its result.
struct job_record {
  video_lib *lib;
  uint32_t serial;
  uint32_t window_id;  // file-list jobs: the window the list was asked for
  std::string folder;
  std::string name;
  uint32_t http_status;
  int32_t result;
};

void free_job_record(void *p) {
  delete static_cast<job_record *>(p);
}

void free_host(video_host_info *host) {
  if (host == nullptr) return;
  // Cancels the running job before the PC goes. The job's record is not freed here: job_event
  // deletes it when the job ends with result -2.
  if (host->pending_job != 0) vzm_http_cancel(host->pending_job);
  for (video_lib_file_info *f : host->files) delete f;
  delete host;
}

// Null means that the PC was removed while its job was running; the event handlers treat that as a
// stale result.
video_host_info *host_by_serial(video_lib *lib, uint32_t serial) {
  for (video_host_info *h : lib->hosts) {
    if (h->serial == serial) return h;
  }
  return nullptr;
}

video_host_info *host_by_address(video_lib *lib, uint32_t address) {
  for (video_host_info *h : lib->hosts) {
    if (h->address == address) return h;
  }
  return nullptr;
}

void remove_host(video_lib *lib, video_host_info *host) {
  for (size_t i = 0; i < lib->hosts.size(); ++i) {
    if (lib->hosts[i] == host) {
      lib->hosts.erase(lib->hosts.begin() + long(i));
      break;
    }
  }
  // remembered_pc points at the same object as the list entry, so it must be dropped before the PC
  // is freed.
  if (lib->remembered_pc == host) lib->remembered_pc = nullptr;
  free_host(host);
}

void set_status(video_lib *lib, const char *text) {
  snprintf(lib->status_text, sizeof(lib->status_text), "%s", text);
}

// Takes over param. If no event can be created, the destructor runs here; afterwards param belongs
// to the event. Callers must not touch it after this call, whatever the outcome.
void post(video_lib *lib, int32_t id, void *param, event_param_destructor destructor) {
  event *ev = create_event(&lib->event_window->base, id, param, destructor);
  if (ev == nullptr) {
    if (destructor) destructor(param);
    return;
  }
  if (post_event(ev) != 0) destroy_event(ev);
}

void count_changed(video_lib *lib) {
  // Counted afresh from the list, so the number cannot drift from what is really there.
  lib->found_count = int32_t(lib->hosts.size());
  if (g_seams.found_count_changed) g_seams.found_count_changed(lib->found_count);
}

// ---- Remembered passwords

std::string tree_path() {
  return g_home + "host_password";
}

bool ensure_key(video_lib *lib) {
  // The key is fetched at first need and kept. A failure is not remembered, so the next call tries
  // again.
  if (!lib->key_ready) lib->key_ready = host_password_key(g_home + "secrets.conf", lib->key) == 0;
  return lib->key_ready != 0;
}

void load_passwords(video_lib *lib) {
  // If the tree cannot be opened, the library runs on without remembered passwords: the open flag
  // stays 0 and add_password returns at once.
  if (vzm_open_tree(tree_path().c_str(), 1, &lib->password_tree) != 0) return;
  lib->password_tree_open = 1;
  uint32_t count = 0;
  // Asked twice: with a null array for the count, then with room for that many ids. The tree's own
  // handle stands for the root node, whose children are the entries.
  int32_t ret = vzm_get_node_children(lib->password_tree, lib->password_tree, nullptr, &count);
  if ((ret != 0 && count == 0) || count == 0) return;
  std::vector<uint32_t> ids(count);
  if (vzm_get_node_children(lib->password_tree, lib->password_tree, ids.data(), &count) != 0)
    return;
  ensure_key(lib);
  for (uint32_t i = 0; i < count; ++i) {
    video_lib_password record{};
    record.node = ids[i];
    // Each node is one PC: its name is the peer id, its data the sealed password.
    const char *name = vzm_get_node_name(lib->password_tree, ids[i]);
    if (name == nullptr) continue;
    snprintf(record.peer_id, sizeof(record.peer_id), "%s", name);
    char data[512];
    uint32_t length = 0;
    // With a null buffer this yields just the length, which must be known to fit before the data
    // is read.
    vzm_get_node_data(lib->password_tree, ids[i], nullptr, &length);
    if (length == 0 || length > sizeof(data)) continue;  // longer data is not loaded
    if (vzm_get_node_data(lib->password_tree, ids[i], data, &length) != 0) continue;
    // An entry that cannot be opened is skipped; the others still load.
    if (host_password_open(lib->key, data, length, record.password) != 0) continue;
    lib->passwords.push_back(record);
  }
}

void delete_password(video_lib *lib, const char *peer_id) {
  // Removes the first entry with this peer id. The entry in memory goes even when the tree is
  // closed or its file has disappeared; the node is deleted just when both are there.
  for (size_t i = 0; i < lib->passwords.size(); ++i) {
    if (strcmp(lib->passwords[i].peer_id, peer_id) == 0) {
      if (lib->password_tree_open && vzm_tree_exist(tree_path().c_str()) != 0)
        vzm_delete_node(lib->password_tree, lib->passwords[i].node);
      lib->passwords.erase(lib->passwords.begin() + long(i));
      return;
    }
  }
}

void add_password(video_lib *lib, const char *peer_id, const char *password) {
  // Without an open tree whose file still exists nothing is remembered, not even in memory.
  if (!lib->password_tree_open || vzm_tree_exist(tree_path().c_str()) == 0) return;
  if (!ensure_key(lib)) return;  // never stored in the clear
  std::string sealed = host_password_seal(lib->key, password);
  if (sealed.empty()) return;
  video_lib_password record{};
  snprintf(record.peer_id, sizeof(record.peer_id), "%s", peer_id);
  snprintf(record.password, sizeof(record.password), "%s", password);
  // The name is stored with its terminator, hence the length plus 1. The new node's id lands in
  // the record, where delete_password needs it; the list in memory grows after the tree has taken
  // the entry, so both agree.
  if (vzm_create_node(lib->password_tree, lib->password_tree, record.peer_id,
                      uint32_t(strlen(record.peer_id) + 1), sealed.data(), uint32_t(sealed.size()),
                      &record.node) != 0)
    return;
  lib->passwords.push_back(record);
}

const video_lib_password *remembered_password(video_lib *lib, const char *peer_id) {
  if (peer_id[0] == '\0') return nullptr;  // an empty id never matches
  for (const video_lib_password &p : lib->passwords) {
    if (strncmp(p.peer_id, peer_id, VIDEO_LIB_PEER_ID_SIZE) == 0 &&
        strlen(p.peer_id) == strlen(peer_id))
      return &p;
  }
  return nullptr;
}

// ---- Search callbacks (engine thread)

int32_t on_found(const search_answer *answer) {
  video_lib *lib = g_lib;
  // An answer counts just while a search is on. stop_sweep lowers both flags, so late answers end
  // here.
  if (lib == nullptr || (!lib->sweep_flag && !lib->add_flag)) return 0;
  video_lib_cookie cookie{};
  if (video_lib_parse_cookie(answer->_cookie, &cookie) != 0) return 0;
  auto *host = new (std::nothrow) video_host_info();
  if (host == nullptr) return 0;
  host->password_required = cookie.password_required;
  // State 1 means that the PC can be opened without asking for a password. One that needs a
  // password starts at 0, rises to 1 in on_accepted and falls back to 0 when a check or a list is
  // refused.
  host->state = cookie.password_required ? 0 : 1;
  memcpy(host->name, cookie.name, sizeof(host->name));
  memcpy(host->peer_id, cookie.peer_id, sizeof(host->peer_id));
  host->file_count = cookie.file_count;
  host->address = answer->_ip;
  host->port = int32_t(answer->_port);
  // A plain delete is enough for this record: it has no files and no running job yet.
  post(lib, VIDEO_LIB_EVENT_FOUND, host, [](void *p) { delete static_cast<video_host_info *>(p); });
  return 0;
}

int32_t on_finished(int32_t) {
  if (g_lib != nullptr) post(g_lib, VIDEO_LIB_EVENT_FINISHED, nullptr, nullptr);
  return 0;
}

// ---- File jobs

int32_t job_event(vzm_http_event *e, int32_t event_id) {
  auto *record = static_cast<job_record *>(e->user_data);
  // The status arrives in an event of its own, before the end, and is kept in the record for the
  // decision there.
  if (e->type == VZM_HTTP_EVENT_HEADER && e->response_header != nullptr) {
    record->http_status = e->response_header->status_code;
    return 0;
  }
  if (e->type != VZM_HTTP_EVENT_END) return 0;
  if (e->result == -2) {  // cancelled: nobody waits
    delete record;
    return 0;
  }
  record->result = e->result;
  // A failed job counts as refused when either the header or the result says 403. With result 0
  // the status is not looked at.
  if (e->result != 0 && (record->http_status == 403 || e->result == 403)) record->result = 403;
  // VIDEO_LIB_EVENT_ACCEPTED marks a password check, whose outcome picks one of three events: 0 is
  // accepted, 403 refused, anything else a network failure. A list job posts its one event, and
  // on_filelist reads the result itself.
  if (event_id == VIDEO_LIB_EVENT_ACCEPTED) {
    int32_t id = record->result == 0     ? VIDEO_LIB_EVENT_ACCEPTED
                 : record->result == 403 ? VIDEO_LIB_EVENT_REFUSED
                                         : VIDEO_LIB_EVENT_NET_FAIL;
    post(record->lib, id, record, free_job_record);
  } else {
    post(record->lib, event_id, record, free_job_record);
  }
  return 0;
}

int32_t check_job_event(vzm_http_event *e) {
  return job_event(e, VIDEO_LIB_EVENT_ACCEPTED);
}
int32_t list_job_event(vzm_http_event *e) {
  return job_event(e, VIDEO_LIB_EVENT_FILELIST);
}
int32_t poster_job_event(vzm_http_event *) {
  return 0;  // its end is not acted on: the poster timer looks for the file
}

// Starts one download into folder and name. On a non-zero return the user record is still the
// caller's: video_lib_get_host_filelist deletes it, video_host_check_password posts it as a
// failure.
int32_t start_file_job(const std::string &url, const std::string &folder, const std::string &name,
                       vzm_http_callback callback, void *user, uint32_t *job) {
  std::error_code ec;
  // The form with an error code does not throw, and a folder that exists already is no error.
  std::filesystem::create_directories(folder, ec);
  vzm_http_get_file_param p{};
  p._url = url.c_str();
  p._url_len = uint32_t(url.size());
  // The copies below include the terminator, so a text exactly as long as its field is refused
  // too.
  if (folder.size() >= sizeof(p._folder) || name.size() >= sizeof(p._file_name)) return 1624;
  memcpy(p._folder, folder.c_str(), folder.size() + 1);
  p._folder_len = uint32_t(folder.size());
  memcpy(p._file_name, name.c_str(), name.size() + 1);
  p._file_name_len = uint32_t(name.size());
  p._callback = callback;
  p._user_data = user;
  p._timeout_s = kJobTimeout;
  return vzm_http_get_file(&p, job);
}

// ---- Host events (UI thread)

void show_cell(video_host_info *host) {
  host->has_cell = 1;
  host->cell_enabled = 1;
}

int32_t on_found_event(widget *, int32_t, void *param, int32_t *) {
  video_lib *lib = g_lib;
  auto *found = static_cast<video_host_info *>(param);
  if (lib == nullptr) return 0;
  bool duplicate = host_by_address(lib, found->address) != nullptr;
  if (lib->add_flag) {
    // 1 for a new PC, 2 for one already listed. It stays 0 when nobody answered, which
    // on_finished_event reports as a failure.
    lib->add_result = duplicate ? 2 : 1;
    set_status(lib, duplicate ? "您添加的电脑已存在..." : "添加电脑成功...");
  }
  if (duplicate) return 0;  // the event's destructor frees the record
  // The record moves into the list: the event keeps a copy to free.
  auto *host = new (std::nothrow) video_host_info(*found);
  if (host == nullptr) return 0;
  // Raised before use: the first PC gets serial 1.
  host->serial = ++lib->next_serial;
  lib->hosts.push_back(host);
  // A remembered password is tried without the user (mode 0), and the cell waits for the result:
  // accepted and refused both show it, while a PC that cannot be reached is removed without having
  // had one.
  if (const video_lib_password *p = remembered_password(lib, host->peer_id)) {
    memcpy(host->password, p->password, sizeof(host->password));
    video_host_check_password(lib, host, 0);
  } else {
    show_cell(host);
  }
  count_changed(lib);
  // A notice that is already set keeps its own time.
  if (lib->notice_shown_ms == 0) lib->notice_shown_ms = 3000;
  int32_t notify = 0;
  vzm_settings_get_int_item("video_notify_count", &notify);
  vzm_settings_set_int_item("video_notify_count", notify + 1);
  return 0;
}

void stop_sweep(video_lib *lib) {
  // The flags go down before the engine is stopped, so on_found ignores answers that still come in
  // meanwhile.
  lib->sweep_flag = 0;
  lib->add_flag = 0;
  vzm_stop_search_server();
}

int32_t on_finished_event(widget *, int32_t, void *, int32_t *) {
  video_lib *lib = g_lib;
  if (lib == nullptr) return 0;
  // Each kind of search refuses to start while either flag is up, so just one of these branches
  // applies. stop_sweep lowers both flags, which also keeps the second branch from running after
  // the first.
  if (lib->sweep_flag) {
    stop_sweep(lib);
    lib->status_text[0] = '\0';
    if (lib->hosts.empty()) lib->notice_shown_ms = 5000;
  }
  if (lib->add_flag) {
    if (lib->add_result == 0) {
      set_status(lib, "添加电脑失败...");
      lib->notice_shown_ms = 5000;
    }
    stop_sweep(lib);
  }
  return 0;
}

void remove_check_file(const job_record *r) {
  // The check's download is thrown away unread: just the job's outcome matters.
  unlink((r->folder + r->name).c_str());
}

int32_t on_accepted(widget *, int32_t, void *param, int32_t *) {
  video_lib *lib = g_lib;
  auto *r = static_cast<job_record *>(param);
  remove_check_file(r);
  if (lib == nullptr) return 0;
  lib->connect_check = 0;
  video_host_info *host = host_by_serial(lib, r->serial);
  if (host == nullptr) return 0;
  host->pending_job = 0;
  host->cell_enabled = 1;
  host->state = 1;
  // Mode 0 is the automatic check made when the PC was found: it shows the cell and opens nothing.
  // In mode 1 the user is waiting for the list.
  if (host->check_mode == 0) {
    show_cell(host);
    return 0;
  }
  // The old entry goes first, so a peer id keeps a single entry with the password that has just
  // worked. A PC without an id is not remembered, since an empty id never matches.
  delete_password(lib, host->peer_id);
  if (host->peer_id[0] != '\0') add_password(lib, host->peer_id, host->password);
  lib->remembered_pc = host;
  video_lib_filelist_open(lib, host);
  return 0;
}

int32_t on_refused(widget *, int32_t, void *param, int32_t *) {
  video_lib *lib = g_lib;
  auto *r = static_cast<job_record *>(param);
  remove_check_file(r);
  if (lib == nullptr) return 0;
  video_host_info *host = host_by_serial(lib, r->serial);
  if (host == nullptr) return 0;
  host->pending_job = 0;
  host->cell_enabled = 1;
  // Refused without the user having asked: no dialog opens. The cell appears with state 0, so a
  // tap on it asks for the password.
  if (host->check_mode == 0) {
    host->state = 0;
    show_cell(host);
    return 0;
  }
  // Decided before the state is reset below. A PC at state 1 had been accepted before, so its
  // password no longer holds; at 0 the password just typed was wrong.
  int32_t notice = host->state == 1 ? VIDEO_LIB_NOTICE_EXPIRED : VIDEO_LIB_NOTICE_WRONG;
  lib->connect_check = 0;
  delete_password(lib, host->peer_id);
  host->state = 0;
  if (notice == VIDEO_LIB_NOTICE_EXPIRED) {
    host->password[0] = '\0';
    lib->current_pc = video_host_info();
  }
  if (g_seams.open_connect) g_seams.open_connect(host, notice);
  return 0;
}

int32_t on_net_fail(widget *, int32_t, void *param, int32_t *) {
  video_lib *lib = g_lib;
  auto *r = static_cast<job_record *>(param);
  remove_check_file(r);
  if (lib == nullptr) return 0;
  lib->connect_check = 0;
  video_host_info *host = host_by_serial(lib, r->serial);
  if (host == nullptr) return 0;
  host->pending_job = 0;
  // A PC that never got a cell disappears without a message. The flag must be read before
  // remove_host frees the PC.
  if (host->has_cell) set_status(lib, "您要连接的电脑已不在当前网内");
  remove_host(lib, host);
  count_changed(lib);
  return 0;
}

// ---- File list (UI thread)

void clear_files(video_host_info *host) {
  // Frees the records, so pointers to these files that were handed out earlier are invalid after
  // this call.
  for (video_lib_file_info *f : host->files) delete f;
  host->files.clear();
}

bool same_file(const video_lib_file_info *a, const video_lib_list_entry &b) {
  return strcmp(a->url, b.url) == 0 && strcmp(a->name, b.name) == 0;
}

bool is_content_id(const char *cid) {
  if (strlen(cid) != 40) return false;
  for (const char *p = cid; *p; ++p) {
    if (!isxdigit(static_cast<unsigned char>(*p))) return false;
  }
  return true;
}

void link_task(video_lib_file_info *file) {
  // The manager reads 40 characters of the content id: anything shorter is not looked up.
  if (!is_content_id(file->cid)) return;
  vzm_task_eigenvalue record{};
  record._type = 6;
  record._cid = file->cid;
  uint32_t id = 0;
  // No task for this content id: the file stays unlinked, with task_id 0.
  if (vzm_get_task_id_by_eigenvalue(&record, &id) != 0 || id == 0) return;
  file->task_id = id;
  vzm_task_info info{};
  if (vzm_get_task_download_info(id, &info) != 0) return;
  // The task found gets the URL from this list with the PC's present password, so it does not
  // depend on an address or password from an earlier time.
  std::string url = video_lib_auth_file_url(file->owner->password, file->url);
  int32_t ret = vzm_set_task_url(id, url.c_str());
  // A task in state 2, or one whose URL change returned 102439, is not resumed.
  if (info._state != 2 && ret != 102439) vzm_resume_task(id);
}

void request_poster(video_lib *lib, video_lib_file_info *file) {
  if (lib->poster_count >= kPosterCells) return;
  // Counts files, not downloads: one without a poster name or with its poster on disk uses up a
  // place too, so the 31st file asks for nothing even if the first 30 needed no download.
  ++lib->poster_count;
  if (file->poster_name[0] == '\0') return;
  std::string folder = video_lib_folder_qzvideo();
  if (access((folder + file->poster_name).c_str(), F_OK) == 0) return;
  // Posters come from the PC itself, with its password; a list cannot send requests elsewhere.
  if (!video_lib_file_url_ok(file->pic, file->owner->address)) return;
  std::string url = video_lib_auth_file_url(file->owner->password, file->pic);
  uint32_t job = 0;
  // The job's number is not kept, so leaving the list does not cancel posters. The callback gets
  // no record, hence there is nothing for it to free.
  file->poster_requested =
      start_file_job(url, folder, file->poster_name, poster_job_event, nullptr, &job) == 0;
}

void delete_old_posters() {
  std::error_code ec;
  std::string folder = video_lib_folder_qzvideo();
  time_t now = time(nullptr);
  // With the error code, a folder that cannot be opened gives an empty loop instead of an
  // exception.
  for (const auto &entry : std::filesystem::directory_iterator(folder, ec)) {
    struct stat st {};
    // Age is counted from the last modification, and just regular files are removed.
    if (stat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && now - st.st_mtime > kWeek)
      unlink(entry.path().c_str());
  }
}

int32_t on_filelist(widget *, int32_t, void *param, int32_t *) {
  video_lib *lib = g_lib;
  auto *r = static_cast<job_record *>(param);
  if (lib == nullptr) return 0;
  video_host_info *host = host_by_serial(lib, r->serial);
  if (host != nullptr) host->pending_job = 0;
  std::string path = r->folder + r->name;
  // A result comes too late when the PC is gone, the list was closed, or it was closed and opened
  // again, which gives a new window id. The downloaded file is then removed unread.
  if (host == nullptr || !lib->filelist_open || r->window_id != lib->filelist_window_id) {
    unlink(path.c_str());
    return 0;
  }
  if (r->result == 403) {
    host->state = 0;
    // Leaving with fresh 0 keeps the list of PCs, so host is still valid for the password dialog
    // below.
    video_lib_filelist_exit(lib, 1, 0);
    host->password[0] = '\0';
    if (g_seams.open_connect) g_seams.open_connect(host, VIDEO_LIB_NOTICE_EXPIRED);
    return 0;
  }
  if (r->result != 0) {
    lib->current_pc = video_host_info();
    // Leaving with fresh 1 frees the PCs and searches again, so host must not be used after this
    // call.
    video_lib_filelist_exit(lib, 1, 1);
    return 0;
  }
  if (access(path.c_str(), F_OK) == 0) {
    // The count known so far goes in, and what the parser leaves in total becomes the PC's new
    // count.
    int32_t total = host->file_count;
    video_lib_parse_filelist_file(path.c_str(), host->address, &total,
                                  [&](const video_lib_list_entry &e) {
                                    for (const video_lib_file_info *f : host->files) {
                                      // An entry that repeats both URL and name is dropped; the
                                      // same name under another URL is kept.
                                      if (same_file(f, e)) return;
                                    }
                                    auto *file = new (std::nothrow) video_lib_file_info();
                                    if (file == nullptr) return;
                                    memcpy(file->name, e.name, sizeof(file->name));
                                    memcpy(file->cid, e.cid, sizeof(file->cid));
                                    memcpy(file->gcid, e.gcid, sizeof(file->gcid));
                                    memcpy(file->url, e.url, sizeof(file->url));
                                    memcpy(file->pic, e.pic, sizeof(file->pic));
                                    file->size = e.size;
                                    snprintf(file->poster_name, sizeof(file->poster_name), "%s",
                                             video_lib_poster_name(e.cid, e.size).c_str());
                                    // A borrowed pointer: free_host deletes the files before their
                                    // PC, so it does not outlive its target.
                                    file->owner = host;
                                    host->files.push_back(file);
                                  });
    host->file_count = total;
    unlink(path.c_str());
  }
  // The cells: each file's LAN task is linked, the first cells ask for their posters.
  if (!host->refresh_wanted) {
    // Skipped when a refresh is waiting, because these records are about to be thrown away and
    // fetched again.
    for (video_lib_file_info *file : host->files) {
      link_task(file);
      request_poster(lib, file);
    }
  }
  lib->filelist_loaded = 1;  // event 220803: the refresh button is enabled
  if (host->refresh_wanted) {
    // Cleared before the refresh; otherwise the next list would ask for yet another one, without
    // end.
    host->refresh_wanted = 0;
    video_lib_filelist_refresh(lib);
  }
  return 0;
}

stat_service *stat_service_of_app() {
  stat_service *s = nullptr;
  if (app_module_get_stat(&s) == 0 && s != nullptr) return s;
  // Used when the application offers no service: created at first need and kept in the static
  // pointer. If creating it fails, the pointer is still null and the next call tries again.
  static stat_service *own = nullptr;
  if (own == nullptr) stat_create(&own);
  return own;
}

void send_statistic(const video_lib_file_info *file, int32_t result) {
  stat_service *s = stat_service_of_app();
  if (s == nullptr) return;
  // Each call returns the action's id, which has to be handed on to the next one.
  int32_t id = stat_create_action(s, 201, 9);
  id = stat_set_u64value(s, id, file->size);
  id = stat_set_u32value(s, id, uint32_t(result));
  std::string text = video_lib_stat_text(file->cid);
  id = stat_set_str(s, id, text.c_str(), uint32_t(text.size()));
  stat_send_action(s, id);
}

}  // namespace

// ---- Interface

void video_lib_set_folders(const char *home, const char *temp) {
  // Names are appended to both folders without a separator, so each must end in a slash. Set them
  // before video_lib_create, which reads the remembered passwords from the home folder.
  g_home = home ? home : "";
  g_temp = temp ? temp : "";
}

void video_lib_set_search_target(uint32_t first_host, uint32_t last_host, uint32_t first_port,
                                 uint32_t last_port) {
  g_search_target._first_host = first_host;
  g_search_target._last_host = last_host;
  g_search_target._first_port = first_port;
  g_search_target._last_port = last_port;
}

int32_t video_lib_parse_search_range(const char *text, uint32_t *first_host, uint32_t *last_host,
                                     uint32_t *first_port, uint32_t *last_port) {
  // Accepts "first-last" for the hosts, optionally followed by ":from-to" for the ports. The
  // caller's values are written after all tests have passed, so a return of -1 leaves them
  // unchanged.
  if (text == nullptr) return -1;
  const std::string all(text);
  const size_t colon = all.find(':');
  // Without a colon, find gives npos and substr takes the whole text.
  const std::string hosts = all.substr(0, colon);
  const size_t dash = hosts.find('-');
  if (dash == std::string::npos) return -1;
  in_addr from{};
  in_addr to{};
  if (inet_pton(AF_INET, hosts.substr(0, dash).c_str(), &from) != 1 ||
      inet_pton(AF_INET, hosts.substr(dash + 1).c_str(), &to) != 1)
    return -1;
  // In host byte order the addresses compare as plain numbers, which the range test needs.
  const uint32_t first = ntohl(from.s_addr);
  const uint32_t last = ntohl(to.s_addr);
  // A first host of 0 is refused because video_lib_search_host takes 0 to mean that no range is
  // set.
  if (first == 0 || first > last) return -1;
  uint32_t port_from = 1562;
  uint32_t port_to = 1564;
  if (colon != std::string::npos) {
    const std::string ports = all.substr(colon + 1);
    const size_t pdash = ports.find('-');
    auto number = [](const std::string &digits, uint32_t *out) {
      // At most five digits keeps stoul within range. "70000" passes this test and fails the 65535
      // limit after it.
      if (digits.empty() || digits.size() > 5 ||
          digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
      *out = static_cast<uint32_t>(std::stoul(digits));
      return *out >= 1 && *out <= 65535;
    };
    if (pdash == std::string::npos || !number(ports.substr(0, pdash), &port_from) ||
        !number(ports.substr(pdash + 1), &port_to) || port_from > port_to)
      return -1;
  }
  *first_host = first;
  *last_host = last;
  *first_port = port_from;
  *last_port = port_to;
  return 0;
}

void video_lib_set_seams(const video_lib_seams *seams) {
  g_seams = seams ? *seams : video_lib_seams{};
}

std::string video_lib_folder_qzvideo(void) {
  return g_temp + kQzVideo;
}

int32_t video_lib_create(video_lib **out) {
  if (out == nullptr) return -1;
  auto *lib = new (std::nothrow) video_lib();
  if (lib == nullptr) return QV_ERR_OUT_OF_MEMORY;
  lib->first_sweep = 1;
  rect one{0, 0, 1, 1};
  // This window of 1 by 1 is not shown here; it is the target for posted events, which brings the
  // callbacks' results to the UI thread.
  lib->event_window = create_window(0, &one, 0, 0);
  if (lib->event_window == nullptr) {
    delete lib;
    return QV_ERR_OUT_OF_MEMORY;
  }
  widget *w = &lib->event_window->base;
  connect_event(w, VIDEO_LIB_EVENT_FOUND, nullptr, on_found_event, 0);
  connect_event(w, VIDEO_LIB_EVENT_FINISHED, nullptr, on_finished_event, 0);
  connect_event(w, VIDEO_LIB_EVENT_ACCEPTED, nullptr, on_accepted, 0);
  connect_event(w, VIDEO_LIB_EVENT_REFUSED, nullptr, on_refused, 0);
  connect_event(w, VIDEO_LIB_EVENT_NET_FAIL, nullptr, on_net_fail, 0);
  connect_event(w, VIDEO_LIB_EVENT_FILELIST, nullptr, on_filelist, 0);
  // The template has no callbacks, so they are filled in after the copy.
  lib->search = g_search_target;
  lib->search._found_callback = on_found;
  lib->search._finished_callback = on_finished;
  lib->network_status = 1;
  // Loaded before g_lib is set, so the first PC found is already matched against the remembered
  // passwords.
  load_passwords(lib);
  g_lib = lib;
  *out = lib;
  return 0;
}

void video_lib_destroy(video_lib *lib) {
  if (lib == nullptr) return;
  // The order matters: the search stops, g_lib goes null so that handlers ignore what is still
  // queued, the PCs cancel their jobs, and then the tree, the window and the memory go.
  if (lib->sweep_flag || lib->add_flag) stop_sweep(lib);
  if (g_lib == lib) g_lib = nullptr;
  video_lib_clear_hosts(lib);
  if (lib->password_tree_open) vzm_close_tree(lib->password_tree);
  destroy_window(lib->event_window);
  delete lib;
}

video_lib *video_lib_get_instance(void) {
  return g_lib;
}

void video_lib_set_network_status(video_lib *lib, int32_t status) {
  if (lib != nullptr) lib->network_status = status;
}

int32_t video_lib_search_host(video_lib *lib) {
  if (lib == nullptr || lib->network_status == 0 || lib->network_status == 2 || lib->sweep_flag ||
      lib->add_flag)
    return -1;
  int32_t ret;
  // Set before the start: a PC on the same machine can answer before the call returns.
  lib->sweep_flag = 1;
  // A set range (the stand-in PC of tests) is swept again as it is: a restart would sweep the
  // device's own subnet.
  const bool ranged = g_search_target._first_host != 0 && g_search_target._last_host != 0;
  if (!lib->swept_once || ranged) {
    // video_lib_add_by_address narrows lib->search to a single host, so the full range is put back
    // here.
    lib->search._first_host = g_search_target._first_host;
    lib->search._last_host = g_search_target._last_host;
    lib->swept_once = 1;
    ret = vzm_start_search_server(&lib->search);
  } else {
    ret = vzm_restart_search_server();
  }
  if (ret != 0) {
    // Lowered again after a failed start; left up, it would make later searches refuse to begin.
    lib->sweep_flag = 0;
    return ret;
  }
  set_status(lib, "正在搜索当前网内可连接电脑......");
  return 0;
}

void video_lib_stop_search(video_lib *lib) {
  if (lib != nullptr && (lib->sweep_flag || lib->add_flag)) stop_sweep(lib);
}

void video_lib_clear_hosts(video_lib *lib) {
  if (lib == nullptr) return;
  for (video_host_info *h : lib->hosts) free_host(h);
  lib->hosts.clear();
  // Its target has just been freed with the list.
  lib->remembered_pc = nullptr;
}

video_host_info *video_lib_is_host_exist_by_peerid(video_lib *lib, const char *peer_id) {
  if (lib == nullptr || peer_id == nullptr || peer_id[0] == '\0') return nullptr;
  for (video_host_info *h : lib->hosts) {
    if (h->peer_id[0] != '\0' && strncmp(h->peer_id, peer_id, VIDEO_LIB_PEER_ID_SIZE) == 0)
      return h;
  }
  return nullptr;
}

int32_t video_lib_add_by_address(video_lib *lib, const char *text) {
  uint32_t address = 0;
  char cut[257];
  snprintf(cut, sizeof(cut), "%s", text ? text : "");
  // The result 1 means that the text is not an address, 2 that a search is already running.
  if (!video_lib_parse_address(cut, &address)) return 1;
  if (lib->sweep_flag || lib->add_flag) return 2;
  lib->add_result = 0;
  // The address is in network byte order while the range uses host order. The same value at both
  // ends searches for exactly one PC.
  lib->search._first_host = ntohl(address);
  lib->search._last_host = ntohl(address);
  lib->add_flag = 1;  // before the start: an early answer must be taken
  if (vzm_start_search_server(&lib->search) != 0) {
    lib->add_flag = 0;
    return 0;
  }
  set_status(lib, "正在搜索指定的电脑...");
  return 0;
}

void video_lib_tap_host(video_lib *lib, video_host_info *host) {
  // An open PC goes straight to its list. One accepted earlier is checked again first, as its
  // password may have changed since, and on_accepted then opens the list. Otherwise the password
  // dialog opens, unless a check started from it is still running.
  if (!host->password_required) {
    lib->remembered_pc = host;
    video_lib_filelist_open(lib, host);
  } else if (host->state == 1) {
    // Disabled until the result is in: on_accepted and on_refused enable it again, and on_net_fail
    // removes the PC.
    host->cell_enabled = 0;
    video_host_check_password(lib, host, 1);
  } else if (!lib->connect_check && g_seams.open_connect) {
    g_seams.open_connect(host, VIDEO_LIB_NOTICE_NONE);
  }
}

int32_t video_lib_connect(video_lib *lib, video_host_info *host, const char *password) {
  if (password == nullptr || password[0] == '\0') return VIDEO_LIB_NOTICE_EMPTY;
  // The field holds at most 127 bytes and its terminator.
  snprintf(host->password, sizeof(host->password), "%s", password);
  // Keeps video_lib_tap_host from opening a second dialog; the handlers of the check's result
  // lower it.
  lib->connect_check = 1;
  video_host_check_password(lib, host, 1);
  return 0;
}

int32_t video_host_check_password(video_lib *lib, video_host_info *host, int32_t mode) {
  // Kept in the PC, because the result handlers read there whether the user is waiting.
  host->check_mode = mode;
  auto *r = new (std::nothrow) job_record();
  if (r == nullptr) return QV_ERR_OUT_OF_MEMORY;
  r->lib = lib;
  r->serial = host->serial;
  r->folder = g_temp;
  // Each check downloads into a file of its own: two checks never share a half-written file.
  r->name = "video_lib_check_" + std::to_string(++lib->next_check) + ".xml";
  uint32_t job = 0;
  std::string url = video_lib_filelist_url(host->password, host->address, host->port);
  int32_t ret = start_file_job(url, r->folder, r->name, check_job_event, r, &job);
  // A job that does not start is reported by an event like one that failed later, so the PC is not
  // removed while a caller such as on_found_event still uses it. The record belongs to the event
  // once posted.
  if (ret == 9223 || ret != 0) {
    r->result = 403;
    post(lib, ret == 9223 ? VIDEO_LIB_EVENT_REFUSED : VIDEO_LIB_EVENT_NET_FAIL, r, free_job_record);
    return ret;
  }
  host->pending_job = job;
  return 0;
}

int32_t video_lib_filelist_open(video_lib *lib, video_host_info *host) {
  lib->filelist_open = 1;
  lib->filelist_serial = int32_t(host->serial);
  // A new id for each opening: a list requested for an earlier one no longer matches in
  // on_filelist.
  ++lib->filelist_window_id;
  lib->remembered_pc = host;
  clear_files(host);
  int32_t ret = video_lib_get_host_filelist(lib, host);
  // A copy by value that outlasts changes to the PC. File records belong to host alone, so the
  // copy's list is emptied without deleting anything.
  lib->current_pc = *host;
  lib->current_pc.files.clear();
  if (g_seams.open_filelist) g_seams.open_filelist(host);
  return ret;
}

int32_t video_lib_get_host_filelist(video_lib *lib, video_host_info *host) {
  // Each fetched list gets its full share of posters again.
  lib->poster_count = 0;
  lib->filelist_loaded = 0;
  auto *r = new (std::nothrow) job_record();
  if (r == nullptr) return QV_ERR_OUT_OF_MEMORY;
  r->lib = lib;
  r->serial = host->serial;
  r->window_id = lib->filelist_window_id;
  r->folder = video_lib_folder_qzvideo();
  r->name = kListFile;
  uint32_t job = 0;
  std::string url = video_lib_filelist_url(host->password, host->address, host->port);
  int32_t ret = start_file_job(url, r->folder, r->name, list_job_event, r, &job);
  if (ret != 0) {
    // No job runs, so no callback will free the record.
    delete r;
    return ret;
  }
  host->pending_job = job;
  return 0;
}

void video_lib_filelist_refresh(video_lib *lib) {
  video_host_info *host = lib->remembered_pc;
  if (host == nullptr || !lib->filelist_open) return;
  clear_files(host);
  video_lib_get_host_filelist(lib, host);
}

void video_lib_filelist_foreground(video_lib *lib) {
  video_host_info *host = lib->remembered_pc;
  if (host == nullptr || !lib->filelist_open) return;
  // While a list is still loading, the wish is just noted; on_filelist carries it out when that
  // list arrives.
  if (lib->filelist_loaded) {
    video_lib_filelist_refresh(lib);
  } else {
    host->refresh_wanted = 1;
  }
}

void video_lib_filelist_exit(video_lib *lib, int32_t reopen, int32_t fresh) {
  // A second call finds the list closed and does nothing.
  if (!lib->filelist_open) return;
  delete_old_posters();
  if (video_host_info *host = lib->remembered_pc) {
    clear_files(host);
    if (host->pending_job != 0) vzm_http_cancel(host->pending_job);
    // Zeroed so that free_host does not cancel the same job again.
    host->pending_job = 0;
  }
  lib->filelist_open = 0;
  lib->filelist_loaded = 0;
  // Called while the PCs still exist, before a fresh search clears them.
  if (g_seams.filelist_closed) g_seams.filelist_closed(reopen, fresh);
  if (reopen && fresh) {
    // video_lib_search_host refuses to start while a search flag is up, so a running search is
    // stopped first. The PCs go before the new sweep, which then fills an empty list.
    video_lib_stop_search(lib);
    video_lib_clear_hosts(lib);
    video_lib_search_host(lib);
  }
}

int32_t video_lib_poster_ready(video_lib *, const video_lib_file_info *file) {
  if (file->poster_name[0] == '\0') return 0;
  // Asks the disk each time, because a finished poster job reports nothing.
  return access((video_lib_folder_qzvideo() + file->poster_name).c_str(), F_OK) == 0;
}

int32_t video_lib_file_task_state(const video_lib_file_info *file) {
  // The result -1 covers both a file without a task and a task that can no longer be queried.
  if (file->task_id == 0) return -1;
  vzm_task_info info{};
  if (vzm_get_task_download_info(file->task_id, &info) != 0) return -1;
  return int32_t(info._state);
}

int32_t video_lib_play(video_lib *, video_lib_file_info *file) {
  send_statistic(file, 0);
  // Lives on this function's stack, so the play hook must copy whatever it needs after it returns.
  video_lib_play_request request;
  request.type = 7;
  request.name = file->name;
  request.size = file->size;
  request.url = video_lib_auth_file_url(file->owner->password, file->url);
  request.cid = file->cid;
  return g_seams.play ? g_seams.play(&request) : -1;
}

int32_t video_lib_download(video_lib *, video_lib_file_info *file) {
  int32_t result;
  // Without the hook the space counts as unlimited, and the test below passes.
  uint64_t free_bytes = g_seams.free_disk ? g_seams.free_disk() : UINT64_MAX;
  // The tests run in order and the first that fails decides the result. Such a file gets no task
  // and no statistic, yet download_result still hears of it. Free space equal to the size is
  // enough.
  if (free_bytes < file->size) {
    result = VIDEO_LIB_NO_SPACE;
  } else if (strlen(file->name) >= 249) {
    result = VIDEO_LIB_NAME_TOO_LONG;
  } else if (!is_content_id(file->cid)) {
    result = VIDEO_LIB_BAD_CID;  // the manager reads 40 characters of it
  } else {
    std::string url = video_lib_auth_file_url(file->owner->password, file->url);
    // The parameter block holds bare pointers into folder and url, so both strings must live until
    // vzm_create_task has returned.
    std::string folder = g_home + "QZDownload/";
    vzm_create_task_param p{};
    p._task_type = 6;
    p._path = folder.c_str();
    p._path_len = uint32_t(folder.size());
    p._url = url.c_str();
    p._url_len = uint32_t(url.size());
    p._file_name = file->name;
    p._file_name_len = uint32_t(strlen(file->name));
    p._cid = file->cid;
    p._file_size = file->size;
    uint32_t id = 0;
    result = vzm_create_task(&p, &id);
    // For VIDEO_LIB_SAME_FILE the returned id is taken as well, which lets
    // video_lib_file_task_state follow that task. The library entry is added for result 0 alone,
    // so the same file is not entered twice.
    if (result == 0 || result == VIDEO_LIB_SAME_FILE) file->task_id = id;
    send_statistic(file, result);
    if (result == 0 && g_seams.add_library_task) g_seams.add_library_task(id, file->name);
  }
  if (g_seams.download_result) g_seams.download_result(file, result);
  return result;
}
