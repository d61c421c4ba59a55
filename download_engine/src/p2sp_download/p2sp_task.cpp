// The P2SP task: creation in five kinds, start, stop, deletion, the once-a-second update and the
// task's part towards the data manager, the pipes and the reporter.
#include "p2sp_download/p2sp_task.h"

#include <strings.h>

#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "common/base64.h"
#include "common/mempool_old.h"
#include "common/qv_url.h"
#include "common/settings.h"
#include "connect_manager/pipe_kind_ops.h"
#include "data_manager/file_info.h"
#include "http_data_pipe/http_data_pipe.h"
#include "interface/qv_file.h"
#include "interface/qv_network.h"
#include "interface/qv_time.h"
#include "reporter/reporter.h"
#include "res_query/res_query.h"
#include "task_manager/task_manager.h"
#include "vod_data_manager/vdm_task_num.h"

namespace {

// Deleted tasks whose record has not been released. Atomic, so that the count can be read outside
// the engine thread, unlike the two lists below.
std::atomic<uint32_t> g_closing{0};
// True while the handlers are registered with the other modules; makes a repeated init or uninit
// harmless to them.
bool g_started = false;

// Deleted tasks whose files are still closing, and removals of their files that wait for the
// close to end (engine thread only). The close writes the resume file a last time, and its
// queued writes may save it again as they complete, so a removal run earlier could be undone.
std::vector<ENGINE_TASK *> g_closing_tasks;
// Ties a removal to the task it waits for. The pointer serves only for comparison and does not own
// the task.
struct RemovalAfterClose {
  ENGINE_TASK *task;
  std::function<void()> remove;
};
std::vector<RemovalAfterClose> g_removals_after_close;

// Called before the data manager is torn down, so that a close reported during the teardown
// already finds the task in the list and in the count.
void note_closing(ENGINE_TASK *task) {
  g_closing.fetch_add(1, std::memory_order_acq_rel);
  g_closing_tasks.push_back(task);
}

// Paths compared as the file layer opens them: repeated separators count as one.
std::string squeezed(const std::string &path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    // "/a//b///c" becomes "/a/b/c"; a single separator at the end stays.
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  return out;
}

void run_removals_of(ENGINE_TASK *task) {
  std::vector<std::function<void()>> due;
  // The matching removals are moved out of the list before any of them runs. A removal that adds
  // to the list or searches it then cannot disturb the walk.
  std::erase_if(g_removals_after_close, [&](RemovalAfterClose &r) {
    if (r.task != task) return false;
    due.push_back(std::move(r.remove));
    return true;
  });
  for (auto &remove : due) remove();
}

ENGINE_TASK *task_of(void *task) {
  return static_cast<ENGINE_TASK *>(task);
}

// Twenty zero bytes count as no id, which lets zeroed buffers stand for "not given" during
// creation.
bool cid_valid(const uint8_t *id) {
  if (id == nullptr) return false;
  for (int i = 0; i < 20; ++i) {
    if (id[i] != 0) return true;
  }
  return false;
}

uint32_t now_s() {
  uint32_t now = 0;
  qv_time(&now);
  return now;
}

// ---- The task's part towards the data manager, the pipes and the streaming side ------------

void on_file_created(void *task, int32_t created) {
  // Anything but 1 is passed on as 0, which the task records as 2. A 0 in _file_created thus keeps
  // its meaning of "no result yet".
  pt_notify_file_creating_result_event(task_of(task), created == 1 ? 1 : 0);
}
void on_file_closed(void *task, int32_t) {
  pt_notify_file_closing_result_event(task_of(task));
}
void on_origin_download_mode(void *task, int32_t mode) {
  pt_set_origin_download_mode(task_of(task), mode);
}
int32_t on_excellent_filename(void *task, char *buffer, uint32_t size) {
  return pt_get_excellent_filename(task_of(task), buffer, size);
}
void on_dispatch_at_pipe(void *task, PIPE_INFO *pipe, int32_t flag) {
  dt_dispatch_at_pipe(task_of(task), pipe, flag);
}
void on_dispatch_now(void *task) {
  dt_start_dispatcher_immediate(task_of(task));
}
void on_repeated_data(void *task) {
  ds_start_dispatcher_for_repeated_data(&task_of(task)->_dispatcher);
}
int32_t on_buffer_recved(void *task, RANGE_DATA_BUFFER *buffer) {
  const TM_VOD_HANDLERS *vod = tm_vod_handlers();
  // The streaming side may not have registered its handlers. A caller that needs an answer gets -1
  // then, and the plain notices below are dropped.
  if (vod->_notify_buffer_recved == nullptr) return -1;
  return vod->_notify_buffer_recved(task_of(task), buffer);
}
int32_t on_buffer_by_range(void *task, const RANGE *range, LIST *out) {
  const TM_VOD_HANDLERS *vod = tm_vod_handlers();
  if (vod->_get_data_buffer_by_range == nullptr) return -1;
  return vod->_get_data_buffer_by_range(task_of(task), range, out);
}
void on_check_error(void *task, const RANGE *range) {
  const TM_VOD_HANDLERS *vod = tm_vod_handlers();
  if (vod->_notify_check_error_by_range != nullptr)
    vod->_notify_check_error_by_range(task_of(task), range);
}

void on_range_recved(void *task, const RANGE *range) {
  const TM_VOD_HANDLERS *vod = tm_vod_handlers();
  if (vod->_notify_range_recved != nullptr) vod->_notify_range_recved(task_of(task), range);
}

int32_t hook_set_origin_mode(void *task, int32_t mode) {
  return pt_set_origin_mode(task_of(task), mode);
}
int32_t hook_size_after_data(void *task) {
  return pt_get_file_size_after_data(task_of(task));
}
int32_t hook_is_shub_ok(void *task) {
  return pt_is_shub_ok(task_of(task));
}
int32_t hook_add_server(void *task, const char *url, uint32_t url_len, const char *ref,
                        uint32_t ref_len, int32_t is_origin, uint8_t) {
  return dt_add_server_resource_ex(task_of(task), url, url_len, ref, ref_len, is_origin);
}

// pt_init_task registers this with the data manager as the owner, so the cast back must name the
// same type.
int32_t abandon_resource(void *owner, RESOURCE *resource) {
  return dm_abandon_resource(static_cast<DATA_MANAGER *>(owner), resource);
}

// ---- Creation --------------------------------------------------------------------------------

std::string join(const char *path, uint32_t path_len, const char *name) {
  std::string out(path, path_len);
  if (out.empty() || out.back() != '/') out += '/';
  return out + name;
}

// 4222 when the finished file exists; 1 when both the data file and the resume file exist; 0
// otherwise (a lone one of the two is deleted); 4201 for a path that leaves no room for '/'.
int32_t pt_check_if_old_file_exist(const char *path, uint32_t path_len, const char *name) {
  // A path of PT_PATH_SIZE - 1 characters passes only if it already ends in '/', since there is no
  // room to add one.
  if (path_len >= PT_PATH_SIZE - 1 && path[path_len - 1] != '/') return PT_ERR_BAD_PATH;
  std::string joined = join(path, path_len, name);
  // Looked at first, so a finished file ends the check before any leftover is deleted.
  if (qv_file_exist(joined.c_str())) return PT_ERR_FILE_FINISHED;
  std::string data = joined + ".qz";
  std::string cfg = joined + ".qz.cfg";
  bool has_data = qv_file_exist(data.c_str()) != 0;
  bool has_cfg = qv_file_exist(cfg.c_str()) != 0;
  if (has_data && has_cfg) return 1;
  // One file without the other cannot be resumed, so it is cleared away. This check therefore
  // changes the disk.
  if (has_data) qv_delete_file(data.c_str());
  if (has_cfg) qv_delete_file(cfg.c_str());
  return 0;
}

bool url_ok(const PT_CREATE_PARAM *p, bool url_bad) {
  // The given length must match the real one exactly: the text has to be terminated right at
  // _url_len, so neither a zero inside it nor an unterminated buffer gets through.
  return p->_url != nullptr && p->_url_len != 0 && strnlen(p->_url, PT_URL_SIZE) == p->_url_len &&
         !url_bad;
}

bool has_name(const PT_CREATE_PARAM *p) {
  return p->_file_name != nullptr && p->_file_name[0] != '\0' && p->_file_name_len != 0;
}

// Checks the parameters against each other and against the files on disk. It may change the kind,
// so the caller has to go on with the value left in it.
int32_t pt_check_if_para_vaild(uint32_t *kind, const PT_CREATE_PARAM *p) {
  if (p->_path == nullptr || p->_path_len == 0 || p->_path_len >= PT_PATH_SIZE ||
      strnlen(p->_path, PT_PATH_SIZE) < p->_path_len) {
    return PT_ERR_BAD_PATH;
  }
  // Only noted here, because tasks made by content id do not use the URL and must not fail over
  // it.
  bool url_bad = p->_url_len >= PT_URL_SIZE || p->_ref_len >= PT_URL_SIZE;
  if (has_name(p)) {
    // Looking two characters past the maximum is enough to tell a name that is too long from one
    // that just fits.
    size_t actual = strnlen(p->_file_name, PT_NAME_MAX + 2);
    if (actual != p->_file_name_len || actual > PT_NAME_MAX ||
        qv_is_file_name_valid(p->_file_name) == 0) {
      return PT_ERR_BAD_FILE_NAME;
    }
    int32_t old = pt_check_if_old_file_exist(p->_path, p->_path_len, p->_file_name);
    if (old == PT_ERR_BAD_PATH || old == PT_ERR_FILE_FINISHED) return old;
    if (old == 1) {
      // Resumable files exist. A new task by URL or content id goes on to the checks below, and a
      // continuation by URL also needs a good URL.
      if (*kind > PT_CREATE_BY_CID_SIZE_GCID) return PT_ERR_BAD_KIND;
      if (*kind == PT_CREATE_CONTINUE_BY_URL && !url_ok(p, url_bad)) return PT_ERR_BAD_URL;
      if (*kind == PT_CREATE_BY_CID_SIZE_GCID) {
        *kind = PT_CREATE_CONTINUE_BY_CID;
        // With old files present, a task by content id, size and GCID turns into a continuation.
        // The switch below is skipped, as the name has been checked already.
        return QV_SUCCESS;
      }
    } else if (*kind == PT_CREATE_CONTINUE_BY_URL || *kind == PT_CREATE_CONTINUE_BY_CID) {
      // A continuation needs both the data file and the resume file; at this point at least one
      // was absent.
      return PT_ERR_NO_OLD_FILES;
    } else if (*kind > PT_CREATE_BY_CID_SIZE_GCID) {
      return PT_ERR_BAD_KIND;
    }
  }
  switch (*kind) {
    case PT_CREATE_NEW_BY_URL:
      // The one kind that may come without a file name.
      return url_ok(p, url_bad) ? QV_SUCCESS : PT_ERR_BAD_URL;
    case PT_CREATE_NEW_BY_CID:
    case PT_CREATE_BY_CID_SIZE_GCID:
      if (!cid_valid(p->_cid)) return PT_ERR_BAD_CID;
      return has_name(p) ? QV_SUCCESS : PT_ERR_BAD_FILE_NAME;
    case PT_CREATE_CONTINUE_BY_URL:
    case PT_CREATE_CONTINUE_BY_CID:
      return has_name(p) ? QV_SUCCESS : PT_ERR_BAD_FILE_NAME;
    default:
      return PT_ERR_BAD_KIND;
  }
}

void release_record(ENGINE_TASK *task) {
  // The record was built with placement new in memory from qv_malloc, so the destructor is called
  // by hand and the memory goes back to the same pool.
  task->~ENGINE_TASK();
  qv_free(task);
}

// Builds the parts in the order of their needs: the connect manager gets the data manager's
// address to give resources back to, and the dispatcher comes last because it needs both.
int32_t pt_init_task(ENGINE_TASK *task) {
  int32_t ret =
      cm_init_connect_manager(&task->_connect_manager, &task->_data_manager, abandon_resource);
  if (ret != QV_SUCCESS) return ret;
  ret = dm_init_data_manager(&task->_data_manager, task);
  DM_DISPATCHER_INFO info{};
  if (ret == QV_SUCCESS) ret = dm_get_dispatcher_data_info(&task->_data_manager, &info);
  if (ret == QV_SUCCESS)
    ret = ds_init_dispatcher(&task->_dispatcher, &info, &task->_connect_manager);
  if (ret != QV_SUCCESS) {
    cm_uninit_connect_manager(&task->_connect_manager);
    return ret;
  }
  task->_state = PT_STATE_IDLE;
  memset(task->_query._stat, 0, sizeof task->_query._stat);
  return QV_SUCCESS;
}

// Tears a half-made task down; the record goes back once its files are closed.
void pt_create_task_err_handler(ENGINE_TASK *task) {
  ds_stop_dispatcher(&task->_dispatcher);
  ds_unit_dispatcher(&task->_dispatcher);
  cm_uninit_connect_manager(&task->_connect_manager);
  // Marks the record for release. It is set before the data manager is torn down, because the
  // close event leaves the record alone while this is 0.
  task->_deleted = 1;
  note_closing(task);
  // Last use of the task: the end of the close releases the record, so nothing after this call may
  // touch it.
  dm_unit_data_manager(&task->_data_manager);
}

void set_cookie(RESOURCE *origin, const char *header, uint32_t length) {
  // Only a header that begins with "Cookie:" is taken; any other extra header is ignored without
  // an error.
  if (origin == nullptr || header == nullptr || length < 7 || strncmp(header, "Cookie:", 7) != 0)
    return;
  const PIPE_KIND_OPS *ops = cm_get_pipe_kind_ops(PIPE_KIND_HTTP);
  // Cookies go through the HTTP pipe's operations, so an origin of another kind gets none.
  if (origin->_kind == RESOURCE_KIND_HTTP && ops != nullptr &&
      ops->_resource_set_cookies != nullptr)
    ops->_resource_set_cookies(origin, header, length);
}

// Creates the origin's resource in the connect manager, gives it the cookie, and then names it to
// the data manager as the origin.
int32_t add_origin(ENGINE_TASK *task, const char *url, const char *ref, const PT_CREATE_PARAM *p) {
  RESOURCE *origin = nullptr;
  uint32_t ref_len = ref != nullptr ? static_cast<uint32_t>(strlen(ref)) : 0;
  int32_t ret =
      cm_add_origin_server_resource(&task->_connect_manager, CM_FILE_INDEX_SELF, url,
                                    static_cast<uint32_t>(strlen(url)), ref, ref_len, &origin);
  if (ret != QV_SUCCESS) return ret;
  set_cookie(origin, p->_extra_header, p->_extra_header_len);
  return dm_set_origin_resource(&task->_data_manager, origin);
}

std::string cfg_path_of(const char *path, const char *name) {
  // The path must already end in '/'; pt_create_task sees to that.
  return std::string(path) + name + ".qz.cfg";
}

// Fills the data manager according to the kind and sets _create_kind. A continuation by URL may
// end up as one by content id. After any error the caller tears the task down, so nothing is
// undone here.
int32_t fill_by_kind(ENGINE_TASK *task, uint32_t *kind, const char *path, const char *url,
                     const char *ref, const char *name, const uint8_t *cid, const uint8_t *gcid,
                     uint64_t size, const PT_CREATE_PARAM *p) {
  DATA_MANAGER *dm = &task->_data_manager;
  int32_t ret = QV_SUCCESS;
  switch (*kind) {
    case PT_CREATE_NEW_BY_URL:
      QV_CHECK_VALUE(dm_set_file_info(dm, name, path, url, ref));
      QV_CHECK_VALUE(add_origin(task, url, ref, p));
      // Has to be set before the next line, since pt_set_origin_mode does nothing for other kinds.
      // The task then starts on its origin alone and other servers are held back.
      task->_create_kind = PT_CREATE_NEW_BY_URL;
      return pt_set_origin_mode(task, 1);
    case PT_CREATE_CONTINUE_BY_URL: {
      QV_CHECK_VALUE(dm_set_file_info(dm, name, path, url, ref));
      // Reads the resume file, which brings back the stored URL and ids used in the checks that
      // follow.
      QV_CHECK_VALUE(dm_open_old_file(&dm->_file, cfg_path_of(path, name).c_str()));
      uint8_t id[20];
      // The caller could check only the URL. The ids become known with the resume file, so
      // duplicates by content are looked for here.
      if (dm_get_cid(dm, id) == 1 && cid_valid(id) && tm_is_task_exist_by_cid(id))
        return PT_ERR_TASK_EXISTS;
      if (dm_get_shub_gcid(dm, id) == 1 && cid_valid(id) && tm_is_task_exist(id))
        return PT_ERR_TASK_EXISTS;
      char *stored = nullptr;
      char *stored_ref = nullptr;
      // Only the placeholder as a whole is no origin: a real origin on 127.0.0.1 continues.
      if (dm_get_origin_url(dm, &stored) != 0 && stored != nullptr && stored[0] != '\0' &&
          strcmp(stored, PT_PLACEHOLDER_URL) != 0) {
        dm_get_origin_ref_url(dm, &stored_ref);
        // On a private address a changed URL replaces the stored one. In other cases the stored
        // origin is continued, even if the caller gave a different URL.
        if (task->_private_address != 0 && strcmp(stored, url) != 0) {
          if (tm_is_task_exist_by_url(url)) return PT_ERR_TASK_EXISTS;
          QV_CHECK_VALUE(dm_set_origin_url_info(dm, url, ref));
          QV_CHECK_VALUE(add_origin(task, url, ref, p));
        } else {
          // Copied, because the pointers lead to text held by the data manager and the copies stay
          // valid whatever the calls below do to it.
          std::string keep(stored);
          std::string keep_ref(stored_ref != nullptr ? stored_ref : "");
          if (tm_is_task_exist_by_url(keep.c_str())) return PT_ERR_TASK_EXISTS;
          QV_CHECK_VALUE(
              add_origin(task, keep.c_str(), keep_ref.empty() ? nullptr : keep_ref.c_str(), p));
        }
        task->_create_kind = PT_CREATE_CONTINUE_BY_URL;
        return QV_SUCCESS;
      }
      // The resume file names no real origin, so the task can go on only by the content id stored
      // in it.
      if (dm_get_cid(dm, id) != 1 || !cid_valid(id)) return PT_ERR_NO_URL_NOR_CID;
      task->_cid_known = 1;
      task->_create_kind = PT_CREATE_CONTINUE_BY_CID;
      *kind = PT_CREATE_CONTINUE_BY_CID;
      return QV_SUCCESS;
    }
    case PT_CREATE_CONTINUE_BY_CID: {
      QV_CHECK_VALUE(dm_set_file_info(dm, name, path, PT_PLACEHOLDER_URL, nullptr));
      QV_CHECK_VALUE(dm_open_old_file(&dm->_file, cfg_path_of(path, name).c_str()));
      uint8_t id[20];
      if (dm_get_cid(dm, id) != 1 || !cid_valid(id)) return PT_ERR_CFG_CID;
      if (tm_is_task_exist_by_cid(id)) return PT_ERR_TASK_EXISTS;
      // The resume file must belong to the content asked for; another id means that a different
      // download used the same name.
      if (cid == nullptr || memcmp(id, cid, 20) != 0) return PT_ERR_CFG_CID;
      task->_cid_known = 1;
      // A GCID from the resume file wins over the caller's, which only fills the gap.
      if (dm_get_shub_gcid(dm, id) == 1 && cid_valid(id)) {
        if (tm_is_task_exist(id)) return PT_ERR_TASK_EXISTS;
        task->_gcid_known = 1;
      } else if (cid_valid(gcid)) {
        QV_CHECK_VALUE(dm_set_gcid(dm, gcid));
        task->_gcid_known = 1;
      }
      task->_create_kind = PT_CREATE_CONTINUE_BY_CID;
      return QV_SUCCESS;
    }
    default:  // new by content id, with or without size and GCID
      task->_create_kind = PT_CREATE_NEW_BY_CID;
      // The placeholder fills the URL's place, as there is no origin. pt_start_query and the
      // resume code know it and do not treat it as one.
      QV_CHECK_VALUE(dm_set_file_info(dm, name, path, PT_PLACEHOLDER_URL, nullptr));
      QV_CHECK_VALUE(dm_set_cid(dm, cid));
      task->_cid_known = 1;
      if (cid_valid(gcid)) {
        QV_CHECK_VALUE(dm_set_gcid(dm, gcid));
        task->_gcid_known = 1;
      }
      // Size 0 means unknown and is left for the hub or the data to settle.
      if (size != 0) {
        ret = dm_set_file_size(dm, size);
        // A small size waits for the hub's word; that is no failure of the creation.
        if (ret == DM_ERR_SIZE_TRY_LATER) ret = QV_SUCCESS;
      }
      return ret;
  }
}

// Normalises the input, turns a URL that carries ids into a task by content id, refuses
// duplicates, and only then allocates. The pointer in out is written only on success.
int32_t pt_create_task(ENGINE_TASK **out, uint32_t kind, const PT_CREATE_PARAM *p) {
  char path[PT_PATH_SIZE + 1];
  // Relies on pt_check_if_para_vaild having kept the length below PT_PATH_SIZE.
  memcpy(path, p->_path, p->_path_len);
  path[p->_path_len] = '\0';
  if (p->_path_len == 0 || path[p->_path_len - 1] != '/') {
    // Leaves room for the separator and the terminating zero.
    if (p->_path_len >= PT_PATH_SIZE - 1) return PT_ERR_BAD_PATH;
    path[p->_path_len] = '/';
    path[p->_path_len + 1] = '\0';
  }
  if (kind > PT_CREATE_BY_CID_SIZE_GCID) return PT_ERR_BAD_KIND;

  char url[PT_URL_SIZE] = "";
  char ref[PT_URL_SIZE] = "";
  char url_name[QV_URL_FILE_NAME_SIZE] = "";
  uint8_t cid[20] = {0};
  uint8_t gcid[20] = {0};
  uint64_t size = p->_file_size;
  const uint8_t *cid_in = p->_cid;
  const uint8_t *gcid_in = p->_gcid;
  const char *name = has_name(p) ? p->_file_name : nullptr;
  std::string name_copy;
  if (name != nullptr) {
    // Copied by its length, so that the rest of the creation works with a terminated string of its
    // own.
    name_copy.assign(p->_file_name, p->_file_name_len);
    name = name_copy.c_str();
  }
  uint32_t vod_origin = 0;
  uint32_t private_address = 0;
  bool plain_url = false;
  // A referrer that does not fit is left out rather than cut.
  if (p->_ref_url != nullptr && p->_ref_len != 0 && p->_ref_len < PT_URL_SIZE) {
    memcpy(ref, p->_ref_url, p->_ref_len);
    ref[p->_ref_len] = '\0';
  }
  if (kind == PT_CREATE_NEW_BY_URL || kind == PT_CREATE_CONTINUE_BY_URL) {
    uint64_t url_size = 0;
    // Gives 0 for a plain URL and 1 for one that carries content id, GCID and size itself. Any
    // other value is an error code.
    int32_t taken = pt_take_url(p->_url, p->_url_len, url, cid, gcid, &url_size, url_name);
    if (taken != 0 && taken != 1) return taken;
    if (taken == 0) {
      if (tm_is_task_exist_by_url(url)) return PT_ERR_TASK_EXISTS;
      // Only a plain URL can make a task private, and such a task asks no hub.
      private_address = qv_check_if_in_nat_url(url) == 1 ? 1 : 0;
      plain_url = true;
    } else {
      // The URL carried the ids, so the task is made by content id. A continuation needs the name
      // to find its files, while a new task can take the name from the URL.
      if (kind == PT_CREATE_CONTINUE_BY_URL) {
        if (name == nullptr) return PT_ERR_BAD_FILE_NAME;
        kind = PT_CREATE_CONTINUE_BY_CID;
      } else {
        if (name == nullptr) {
          name_copy = url_name;
          name = name_copy.c_str();
        }
        kind = PT_CREATE_BY_CID_SIZE_GCID;
        if (cid_valid(gcid) && tm_is_task_exist(gcid)) return PT_ERR_TASK_EXISTS;
      }
      // Lets the task ask the CDN manager, and from here on the ids and size of the URL replace
      // those in the parameters.
      vod_origin = 1;
      cid_in = cid;
      gcid_in = gcid;
      size = url_size;
    }
  } else if (kind == PT_CREATE_BY_CID_SIZE_GCID) {
    if (cid_valid(gcid_in) && tm_is_task_exist(gcid_in)) return PT_ERR_TASK_EXISTS;
    vod_origin = 1;
  }
  if (!plain_url) {
    // Plain URLs were compared by URL above; all other tasks are compared by content id here.
    if (cid_valid(cid_in) && tm_is_task_exist_by_cid(cid_in)) return PT_ERR_TASK_EXISTS;
    private_address = 0;
  }

  void *mem = nullptr;
  int32_t ret = qv_malloc(sizeof(ENGINE_TASK), &mem);
  if (ret != QV_SUCCESS) return ret;
  memset(mem, 0, sizeof(ENGINE_TASK));
  auto *task = new (mem) ENGINE_TASK();
  task->_holder._task = task;
  task->_holder._file_index = CM_FILE_INDEX_SELF;
  // Set before fill_by_kind, which reads it to choose between the stored and the given URL.
  task->_private_address = private_address;
  ret = pt_init_task(task);
  if (ret != QV_SUCCESS) {
    // Nothing has opened a file yet, so the record can go at once. After a failure further down it
    // has to wait for the close.
    release_record(task);
    return ret;
  }
  ret = fill_by_kind(task, &kind, path, url, ref[0] != '\0' ? ref : nullptr, name, cid_in, gcid_in,
                     size, p);
  if (ret != QV_SUCCESS) {
    pt_create_task_err_handler(task);
    return ret;
  }
  task->_vod_origin = vod_origin;
  task->_task_kind = 0;
  task->_private_address = private_address;
  *out = task;
  return QV_SUCCESS;
}

int32_t create(uint32_t kind, const PT_CREATE_PARAM *param, ENGINE_TASK **task) {
  if (param == nullptr || task == nullptr) return QV_ERR_INVALID_ARGUMENT;
  // Passed by address: the check may turn the kind into a continuation, and pt_create_task must
  // get the changed value.
  QV_CHECK_VALUE(pt_check_if_para_vaild(&kind, param));
  return pt_create_task(task, kind, param);
}

// ---- Update and reports ----------------------------------------------------------------------

uint32_t pt_get_detail_err_code(ENGINE_TASK *task) {
  uint32_t flags = task->_detail_flags | PT_DETAIL_ALWAYS;
  int32_t encap = 0;
  if (settings_get_int_item("p2p.http_encap_state", &encap) == QV_SUCCESS && encap == 2)
    flags |= PT_DETAIL_ENCAP;
  CONNECT_MANAGER *cm = &task->_connect_manager;
  // Servers are what remains of all resources once the four peer lists are taken off. If the total
  // is the smaller number the subtraction wraps, and the check below turns that into 0.
  uint32_t servers = cm->_cur_res_num - list_size(&cm->_idle_peer_res_list) -
                     list_size(&cm->_using_peer_res_list) -
                     list_size(&cm->_candidate_peer_res_list) -
                     list_size(&cm->_retry_peer_res_list);
  uint32_t peers = list_size(&cm->_idle_peer_res_list) + list_size(&cm->_using_peer_res_list) +
                   list_size(&cm->_candidate_peer_res_list) + list_size(&cm->_retry_peer_res_list);
  if (servers > cm->_cur_res_num) servers = 0;
  RESOURCE *origin = task->_data_manager._origin_res;
  if (origin != nullptr) {
    // The origin's error code is merged into the flags, so it shows in the failure code of an idle
    // task.
    flags |= static_cast<uint32_t>(origin->_err_code);
    // The origin counts as one server itself, so only a second one shows that other servers were
    // found.
    if (servers > 1) flags |= PT_DETAIL_SERVERS;
  } else if (servers > 0) {
    flags |= PT_DETAIL_SERVERS;
  }
  if (list_size(&cm->_cdn_res_list) != 0) flags |= 0x06000000u;
  if (peers != 0) flags |= PT_DETAIL_PEERS;
  uint32_t net = qv_get_net_type();
  switch (net) {
    case 0x10001:
      flags |= 0x50000;
      break;
    case 0x10002:
      flags |= 0x60000;
      break;
    case 0x20001:
      flags |= 0x90000;
      break;
    case 0x20002:
      flags |= 0xA0000;
      break;
    default:
      if (net & 0x40000) {
        // The lowest of the three bits decides: 0x40003 gives 0xD0000, as bit 1 is tested before
        // bit 2.
        flags |= (net & 1) ? 0xD0000 : (net & 2) ? 0xE0000 : (net & 4) ? 0xF0000 : 0xC0000;
      }
      break;
  }
  return flags;
}

void dt_update_task_info(ENGINE_TASK *task) {
  CONNECT_MANAGER *cm = &task->_connect_manager;
  task->_speed = cm_get_current_task_speed(cm);
  task->_server_speed = cm_get_current_task_server_speed(cm);
  task->_peer_speed = cm_get_current_task_peer_speed(cm);
  // CDN pipes count as servers here, although their resources may have come from a peer source.
  task->_working_server_pipes =
      cm_get_working_server_pipe_num(cm) + cm_get_working_cdn_pipe_num(cm);
  task->_connecting_server_pipes = cm_get_connecting_server_pipe_num(cm);
  task->_working_peer_pipes = cm_get_working_peer_pipe_num(cm);
  task->_connecting_peer_pipes = cm_get_connecting_peer_pipe_num(cm);
  // Moves forward only while the task runs, so it keeps the last such moment for the report.
  if (task->_state == PT_STATE_RUNNING) task->_last_running_time = now_s();
  if (task->_state == PT_STATE_SUCCESS || task->_state == PT_STATE_FAILED ||
      task->_state == PT_STATE_VOD_COMPLETE) {
    task->_end_flags[0] = task->_end_flags[1] = 1;
  }
}

// The reporter's view of the task.
struct ReportCopy {
  REPORTER_TASK r{};
  // These three hold pointers from the data manager, not copies of the text. The report must
  // therefore be sent before the data manager is torn down.
  char *name = nullptr;
  char *url = nullptr;
  char *ref = nullptr;
};

// Gathers the report from the task, the data manager and the connect manager. It reads the present
// state, so callers fill it before they stop or change anything that should show in it.
void fill_report(ENGINE_TASK *task, ReportCopy *c) {
  DATA_MANAGER *dm = &task->_data_manager;
  REPORTER_TASK &r = c->r;
  r._task_type = static_cast<int32_t>(task->_task_kind);
  r._state = static_cast<int32_t>(task->_state);
  r._failure_code = task->_failure_code;
  r._create_kind = static_cast<int32_t>(task->_create_kind);
  r._cdn_manager = static_cast<int32_t>(task->_vod_origin);
  r._start_time = task->_start_time;
  r._last_running_time = task->_last_running_time;
  r._percent = static_cast<int32_t>(task->_percent);
  r._file_size = dm_get_file_size(dm);
  r._hub_file_size = static_cast<int32_t>(task->_query._hub_size_taken);
  r._shub_result = static_cast<int32_t>(task->_query._shub_result);
  r._phub_answered = static_cast<int32_t>(task->_query._phub_result);
  r._tracker_answered = static_cast<int32_t>(task->_query._tracker_result);
  r._hub_info = task->_query._hub_info_report;
  r._insert_flag = static_cast<int32_t>(task->_insert_flag);
  r._end_flags[0] = task->_end_flags[0];
  r._end_flags[1] = task->_end_flags[1];
  r._no_disk = dm_vod_is_no_disk_mode(dm);
  r._has_cid = dm_get_cid(dm, r._cid);
  r._has_shub_gcid = dm_get_shub_gcid(dm, r._shub_gcid);
  r._has_calc_gcid = dm_get_calc_gcid(dm, r._calc_gcid);
  r._block_size = dm_get_block_size(dm);
  uint8_t *bcids = nullptr;
  // The block hashes are pointed to, not copied, and the pointer stays null when there are none.
  if (dm_get_bcids(dm, &r._bcid_count, &bcids) == 1) r._bcids = bcids;
  r._suffix = dm_get_file_suffix(dm);
  if (dm_get_filnal_file_name(dm, &c->name) != 0) r._final_name = c->name;
  if (dm_get_origin_url(dm, &c->url) != 0) r._origin_url = c->url;
  if (dm_get_origin_ref_url(dm, &c->ref) != 0) r._ref_url = c->ref;
  r._file_type = dm_get_file_type(dm);
  dm_get_dl_bytes(dm, &r._dl_bytes[0], &r._dl_bytes[1], &r._dl_bytes[2], nullptr);
  const uint64_t *dm_report = dm_get_report_para(dm);
  if (dm_report != nullptr) memcpy(r._dm_report, dm_report, sizeof r._dm_report);
  const uint32_t *cm_report = cm_get_report_para(&task->_connect_manager, CM_FILE_INDEX_SELF);
  if (cm_report != nullptr) memcpy(r._cm_report, cm_report, sizeof r._cm_report);
  memcpy(r._rq_report, task->_query._stat, sizeof r._rq_report);
}

}  // namespace

// ---- Module ----------------------------------------------------------------------------------

int32_t init_p2sp_task_module(void) {
  // Registering twice is avoided, so the call can be repeated.
  if (g_started) return QV_SUCCESS;
  DM_TASK_OPS ops{};
  ops._notify_file_creating_result = on_file_created;
  ops._notify_file_closing_result = on_file_closed;
  ops._set_origin_download_mode = on_origin_download_mode;
  ops._get_excellent_filename = on_excellent_filename;
  ops._dispatch_at_pipe = on_dispatch_at_pipe;
  ops._start_dispatcher_immediate = on_dispatch_now;
  ops._notify_repeated_data = on_repeated_data;
  ops._notify_buffer_recved = on_buffer_recved;
  ops._get_data_buffer_by_range = on_buffer_by_range;
  ops._notify_check_error_by_range = on_check_error;
  ops._notify_range_recved = on_range_recved;
  dm_register_task_ops(&ops);
  HTTP_PIPE_TASK_HOOKS hooks{hook_set_origin_mode, hook_size_after_data, hook_is_shub_ok,
                             hook_add_server};
  http_pipe_register_task_hooks(&hooks);
  // From here on servers and peers found by the hubs reach the task through these two handlers.
  res_query_register_add_resource_handler(dt_add_server_resource, dt_add_peer_resource);
  g_started = true;
  return QV_SUCCESS;
}

// Puts a removal off until the task that still closes this file is done. False means that no
// closing task uses the file; remove has then not been taken, and the caller must act itself.
bool pt_remove_after_close(const std::string &file, std::function<void()> remove) {
  const std::string wanted = squeezed(file);
  for (ENGINE_TASK *task : g_closing_tasks) {
    const FILE_INFO &info = task->_data_manager._file;
    const std::string data_file = squeezed(std::string(info._path) + info._name);
    // The task may hold the final name or the one with ".qz": a wanted "/d/a.mkv" matches both
    // "/d/a.mkv" and "/d/a.mkv.qz".
    if (data_file == wanted || data_file == wanted + ".qz") {
      g_removals_after_close.push_back({task, std::move(remove)});
      return true;
    }
  }
  return false;
}

int32_t uninit_p2sp_task_module(void) {
  // Closes that did not end before the engine stopped write nothing more.
  std::vector<RemovalAfterClose> left = std::move(g_removals_after_close);
  g_removals_after_close.clear();
  // Run from a separate list and before the g_started check, so waiting removals are carried out
  // even if the module was not started.
  for (auto &r : left) r.remove();
  g_closing_tasks.clear();
  if (!g_started) return QV_SUCCESS;
  res_query_register_add_resource_handler(nullptr, nullptr);
  http_pipe_register_task_hooks(nullptr);
  dm_register_task_ops(nullptr);
  g_started = false;
  return QV_SUCCESS;
}

uint32_t pt_closing_task_count(void) {
  return g_closing.load(std::memory_order_acquire);
}

int32_t pt_create_new_task_by_url(const PT_CREATE_PARAM *param, ENGINE_TASK **task) {
  return create(PT_CREATE_NEW_BY_URL, param, task);
}
int32_t pt_create_continue_task_by_url(const PT_CREATE_PARAM *param, ENGINE_TASK **task) {
  return create(PT_CREATE_CONTINUE_BY_URL, param, task);
}
int32_t pt_create_new_task_by_qcid(const PT_CREATE_PARAM *param, ENGINE_TASK **task) {
  return create(PT_CREATE_NEW_BY_CID, param, task);
}
int32_t pt_create_continue_task_by_qcid(const PT_CREATE_PARAM *param, ENGINE_TASK **task) {
  return create(PT_CREATE_CONTINUE_BY_CID, param, task);
}
int32_t pt_create_task_by_qcid_file_size_gcid(const PT_CREATE_PARAM *param, ENGINE_TASK **task) {
  QV_CHECK_VALUE(create(PT_CREATE_BY_CID_SIZE_GCID, param, task));
  // Reached only after a successful creation: such a task streams and uses CDN sources from the
  // start.
  dm_set_vod_mode(&(*task)->_data_manager, 1);
  cm_set_cdn_mode(&(*task)->_connect_manager, CM_FILE_INDEX_SELF, 1);
  return QV_SUCCESS;
}

// Unwraps a wrapped link if needed, writes the plain URL to out and looks for ids in it. Cid,
// gcid, size and name must point to buffers of the caller.
int32_t pt_take_url(const char *url, uint32_t url_len, char *out, uint8_t *cid, uint8_t *gcid,
                    uint64_t *size, char *name) {
  if (url == nullptr || url_len == 0 || url_len >= PT_URL_SIZE) return PT_ERR_BAD_URL;
  const size_t scheme = strlen(PT_WRAPPED_SCHEME);
  // The length test comes first, so a text made of the scheme alone is treated as a plain URL.
  if (url_len > scheme && strncmp(url, PT_WRAPPED_SCHEME, scheme) == 0) {
    std::string text(url + scheme, url_len - scheme);
    // One '/' at the end is no part of the encoded text and would spoil the decoding.
    if (!text.empty() && text.back() == '/') text.pop_back();
    char decoded[PT_URL_SIZE + 8];
    int32_t length = 0;
    if (qv_base64_decode(text.c_str(), decoded, sizeof decoded, &length) != QV_SUCCESS)
      return PT_ERR_BAD_URL;
    // Two characters each side wrap the link: a payload of four or fewer holds no URL.
    if (length < 5 || length - 4 >= PT_URL_SIZE) return PT_ERR_BAD_URL;
    // Drops two characters on each side: of 20 decoded characters the 16 from index 2 on are kept.
    memcpy(out, decoded + 2, static_cast<size_t>(length - 4));
    out[length - 4] = '\0';
    // A zero inside the decoded data would cut the URL short for all later string calls, so such a
    // link is refused.
    if (strlen(out) != static_cast<size_t>(length - 4)) return PT_ERR_BAD_URL;
  } else {
    memcpy(out, url, url_len);
    out[url_len] = '\0';
  }
  *size = 0;
  if (qv_parse_lumbra_vod_url(out, static_cast<int32_t>(strlen(out)), cid, gcid, size, name) == 0)
    return 1;
  // Clears what an unsuccessful parse may have left, so that a plain URL comes with no ids and
  // size 0.
  memset(cid, 0, 20);
  memset(gcid, 0, 20);
  *size = 0;
  return 0;
}

// ---- Control ---------------------------------------------------------------------------------

int32_t pt_start_task(ENGINE_TASK *task) {
  if (task->_state != PT_STATE_IDLE) return PT_ERR_NOT_IDLE;
  uint32_t now = 0;
  QV_CHECK_VALUE(qv_time(&now));
  task->_start_time = now;
  task->_last_active_time = now;
  DATA_MANAGER *dm = &task->_data_manager;
  uint64_t size = dm_get_file_size(dm);
  // A resumed file may already have all its data. It needs neither dispatcher nor hubs, but still
  // goes to running so that the update can see it through to the end.
  bool complete = size != 0 && dm_get_download_data_size(dm) >= size;
  if (!complete) {
    QV_CHECK_VALUE(ds_start_dispatcher(&task->_dispatcher));
    int32_t ret = pt_start_query(task);
    if (ret != QV_SUCCESS) {
      // The dispatcher was started just above and must not keep running for a task that stays
      // idle.
      ds_stop_dispatcher(&task->_dispatcher);
      return ret;
    }
  }
  // Set last, so a failed start leaves the task idle and it can be started again.
  task->_state = PT_STATE_RUNNING;
  return QV_SUCCESS;
}

int32_t pt_stop_task(ENGINE_TASK *task) {
  if (task->_state == PT_STATE_STOPPED) return PT_ERR_STOPPED;
  ReportCopy report;
  // Taken before the queries and the dispatcher stop, so the report shows the task as it was while
  // working.
  fill_report(task, &report);
  uint32_t now = now_s();
  // A stream that ended in the last 10 seconds counts as streaming still, and the plain stop
  // report is left out. pt_vod_stop_report sends the one with the stream's numbers.
  bool streamed_lately = task->_vod_stop_time != 0 && now - task->_vod_stop_time <= 10;
  if (dm_is_vod_mode(&task->_data_manager) == 0 && !streamed_lately) {
    int32_t stream[REPORTER_STREAM_WORDS] = {0};
    emb_reporter_common_stop_task(&report.r, stream);
  }
  pt_stop_query(task);
  ds_stop_dispatcher(&task->_dispatcher);
  if (task->_state == PT_STATE_VOD_COMPLETE || task->_state == PT_STATE_SUCCESS) {
    if (task->_query._shub_result == 0 && task->_size_after_data == 0) {
      if (task->_query._hub_info_report == 0) report.r._hub_info = 90;
      reporter_insertsres(&report.r);
    }
    reporter_dw_stat(&report.r);
    emb_reporter_common_task_download_stat(&report.r);
  } else if (task->_state == PT_STATE_FAILED) {
    reporter_dw_fail(&report.r);
    emb_reporter_common_task_download_fail(&report.r);
  }
  task->_state = PT_STATE_STOPPED;
  return QV_SUCCESS;
}

// Stops all that could call back into the task, then lets the data manager close the files.
// PT_DELETED tells the caller that the task is going; the record lives on until the close has
// ended.
int32_t pt_delete_task(ENGINE_TASK *task) {
  pt_stop_query(task);
  ds_stop_dispatcher(&task->_dispatcher);
  cm_uninit_connect_manager(&task->_connect_manager);
  ds_unit_dispatcher(&task->_dispatcher);
  // Must be set before the teardown at the end, after which the task may already have been
  // released.
  task->_deleted = 1;
  note_closing(task);
  dm_unit_data_manager(&task->_data_manager);
  return PT_DELETED;
}

// Works out the task's state once a round: first from the data manager, then from the rules for
// idle, given-up and private tasks. Figures and progress follow from that state, so the order of
// the blocks matters.
int32_t pt_update_task_info(ENGINE_TASK *task) {
  if (task->_state != PT_STATE_RUNNING && task->_state != PT_STATE_VOD_COMPLETE)
    return PT_ERR_STOPPED;
  DATA_MANAGER *dm = &task->_data_manager;
  CONNECT_MANAGER *cm = &task->_connect_manager;
  int32_t status = dm_get_status_code(dm);
  // A task that is complete for streaming keeps that state while the data manager says the same,
  // and moves on only with another status.
  if (task->_state == PT_STATE_RUNNING || status != DM_STATUS_VOD_COMPLETE) {
    switch (status) {
      case DM_STATUS_RUNNING:
        task->_state = PT_STATE_RUNNING;
        task->_failure_code = 0;
        break;
      case DM_STATUS_SUCCESS:
        task->_state = PT_STATE_SUCCESS;
        task->_failure_code = 0;
        break;
      case DM_STATUS_VOD_COMPLETE:
        task->_state = PT_STATE_VOD_COMPLETE;
        task->_failure_code = 0;
        break;
      default:
        // Any other status is an error code and becomes the task's failure code as it stands.
        task->_state = PT_STATE_FAILED;
        task->_failure_code = status;
        break;
    }
  }
  task->_percent = dm_get_file_percent(dm);
  task->_file_size = dm_get_file_size(dm);
  task->_downloaded_bytes = dm_get_download_data_size(dm);
  task->_written_bytes = dm_get_writed_data_size(dm);
  task->_upload_speed = cm_get_upload_speed(cm);
  if (task->_state == PT_STATE_RUNNING) {
    // Data that arrived before the file was created counts as activity, as does a fully written
    // file waiting for its last checks. Neither may be taken for an idle task.
    bool data_came = task->_downloaded_bytes != 0 && task->_file_created == 0;
    bool all_written = task->_file_size != 0 && task->_written_bytes == task->_file_size;
    if (data_came || all_written) {
      cm_set_not_idle_status(cm, CM_FILE_INDEX_SELF);
    } else if (cm_is_idle_status(cm, CM_FILE_INDEX_SELF) == 1 &&
               (task->_written_bytes < task->_file_size || task->_file_size == 0)) {
      // Nothing is working and something is still to be written, or the size is not known. The
      // code set here is replaced below by the detailed flags.
      task->_state = PT_STATE_FAILED;
      task->_failure_code = PT_ERR_IDLE_TASK;
    }
  }
  if (task->_state == PT_STATE_RUNNING) {
    // No source left to try: every one was given up for an error that retrying cannot heal or
    // discarded after its retries with no later cycle to try it again (a streaming task, which
    // a player waits on, counts every discarded one; a task on a private-address origin waits
    // for its own idle rule below), and no hub answer is on its way with more.
    const PT_QUERY_STATE *q = &task->_query;
    bool asking = q->_shub_state == PT_HUB_QUERYING || q->_phub_state == PT_HUB_QUERYING ||
                  q->_tracker_state == PT_HUB_QUERYING;
    int32_t give_up = dm_is_vod_mode(dm) != 0       ? CM_GIVE_UP_RETRIES_RUN_OUT
                      : task->_private_address != 0 ? CM_GIVE_UP_BY_PROTOCOL
                                                    : CM_GIVE_UP_FOR_GOOD;
    // While a hub may still bring sources the question is not asked; 0 means that the task goes
    // on.
    uint32_t error = asking ? 0 : cm_given_up_error(cm, give_up);
    if (error != 0) {
      task->_state = PT_STATE_FAILED;
      task->_failure_code = static_cast<int32_t>(error);
    }
  }
  if (task->_state == PT_STATE_RUNNING && task->_private_address != 0) {
    uint32_t now = now_s();
    // Traffic or any streaming task renews the time, so the idle period below counts from the last
    // sign of use.
    if (cm_get_current_task_speed(cm) != 0 || vdm_get_vod_task_num() != 0) {
      task->_last_active_time = now;
    } else if (now - task->_last_active_time >= PT_PRIVATE_IDLE_S && dm->_origin_res != nullptr &&
               dm->_origin_res->_err_code != 0) {
      // A long silence alone is not enough: the origin must also have an error, which then becomes
      // the task's failure code.
      task->_state = PT_STATE_FAILED;
      task->_failure_code = static_cast<int32_t>(dm->_origin_res->_err_code);
    }
  }
  // Comes after the state has settled, because it sets the end flags from it, and before the
  // speeds are used below.
  dt_update_task_info(task);
  if (task->_state == PT_STATE_SUCCESS || task->_state == PT_STATE_FAILED) {
    task->_query._shub_result = task->_query._phub_result = task->_query._tracker_result = 0;
    if (task->_peer_speed != 0) task->_query._hub_info = 1;
    // Replaces the general idle code with flags that tell which sources, hubs and network the task
    // had.
    if (task->_failure_code == PT_ERR_IDLE_TASK)
      task->_failure_code = static_cast<int32_t>(pt_get_detail_err_code(task));
  }
  if (task->_state == PT_STATE_RUNNING && dm_is_vod_mode(dm) == 0) {
    int32_t enable = 1;
    settings_get_bool_item("system.enable_cdn_mode", &enable);
    if (enable != 0) {
      int32_t on_below = 10;
      int32_t off_above = 20;
      settings_get_int_item("system.enable_cdn_speed", &on_below);
      settings_get_int_item("system.disable_cdn_speed", &off_above);
      // Two limits keep the CDN from switching on and off around one value. With 10 and 20, a
      // speed under 10 KB/s turns it on, and more than 20 KB/s without the CDN's share turns it
      // off. At 30 KB/s with 15 from the CDN the mode stays as it is.
      uint32_t speed = task->_speed;
      uint32_t cdn = cm_get_cdn_speed(cm);
      if (speed < static_cast<uint32_t>(on_below) * 1024u) {
        // The comparison uses the whole speed, so a CDN that is too slow itself does not switch
        // the mode off.
        cm_set_cdn_mode(cm, CM_FILE_INDEX_SELF, 1);
      } else if (speed - (cdn < speed ? cdn : speed) > static_cast<uint32_t>(off_above) * 1024u) {
        // The CDN's share is capped at the total above, since separately measured speeds need not
        // match and the unsigned difference would wrap.
        cm_set_cdn_mode(cm, CM_FILE_INDEX_SELF, 0);
      }
    } else {
      cm_set_cdn_mode(cm, CM_FILE_INDEX_SELF, 0);
    }
  }
  if ((task->_state == PT_STATE_RUNNING || task->_state == PT_STATE_VOD_COMPLETE) &&
      task->_file_size != 0) {
    // The progress shown must not reach the full size before the file is really done. With 1000
    // bytes received and 900 written, 999 is shown.
    if (task->_written_bytes < task->_file_size) {
      if (task->_downloaded_bytes >= task->_file_size)
        task->_downloaded_bytes = task->_file_size - 1;
    } else if (task->_state == PT_STATE_VOD_COMPLETE) {
      task->_downloaded_bytes = task->_file_size;
    } else if (dm->_file._all_written != 0 && dm_check_lumbra_lan_file_finished(dm) != 0) {
      // Shown as complete before the state changes only if all is written and the data manager's
      // check agrees.
      task->_downloaded_bytes = task->_file_size;
    } else if (task->_downloaded_bytes >= task->_file_size) {
      task->_downloaded_bytes = task->_file_size - 1;
    }
  }
  return QV_SUCCESS;
}

// ---- Queries ---------------------------------------------------------------------------------

int32_t pt_get_task_qcid(ENGINE_TASK *task, uint8_t *cid) {
  return dm_get_cid(&task->_data_manager, cid) == 1 ? QV_SUCCESS : PT_ERR_BAD_CID;
}

int32_t pt_get_task_file_name(ENGINE_TASK *task, char *buffer, uint32_t *length) {
  char *name = nullptr;
  if (dm_get_filnal_file_name(&task->_data_manager, &name) == 0 || name == nullptr ||
      name[0] == '\0') {
    return PT_ERR_BAD_FILE_NAME;
  }
  uint32_t n = static_cast<uint32_t>(strlen(name));
  // The terminating zero needs a place too, so a name as long as the buffer does not fit. The
  // length handed back includes that zero.
  if (n >= *length) {
    *length = n + 1;
    return PT_ERR_BUFFER_TOO_SMALL;
  }
  // Clearing the whole buffer also provides the terminating zero for the copy.
  memset(buffer, 0, *length);
  memcpy(buffer, name, n);
  return QV_SUCCESS;
}

int32_t pt_is_task_exist_by_cid(ENGINE_TASK *task, const uint8_t *cid) {
  uint8_t id[20];
  // The flag is tested first, so a task that does not count its content id as known never matches.
  return task->_cid_known != 0 && dm_get_cid(&task->_data_manager, id) == 1 &&
                 memcmp(id, cid, 20) == 0
             ? 1
             : 0;
}

int32_t pt_is_task_exist_by_gcid(ENGINE_TASK *task, const uint8_t *gcid) {
  uint8_t id[20];
  // The hub's GCID is used if there is one, and the calculated one is read into the same buffer
  // only otherwise. Only one of the two is compared.
  if (dm_get_shub_gcid(&task->_data_manager, id) == 1 ||
      dm_get_calc_gcid(&task->_data_manager, id) == 1)
    return memcmp(id, gcid, 20) == 0 ? 1 : 0;
  return 0;
}

int32_t pt_is_task_exist_by_url(ENGINE_TASK *task, const char *url) {
  // Tasks made by content id hold only the placeholder URL, which must not make them look alike.
  if (task->_create_kind != PT_CREATE_NEW_BY_URL && task->_create_kind != PT_CREATE_CONTINUE_BY_URL)
    return 0;
  char *origin = nullptr;
  if (dm_get_origin_url(&task->_data_manager, &origin) == 0 || origin == nullptr) return 0;
  return strcasecmp(origin, url) == 0 ? 1 : 0;
}

// ---- Used by other modules -------------------------------------------------------------------

int32_t pt_is_shub_ok(ENGINE_TASK *task) {
  // Without a task there is no hub to wait for, so the answer is yes.
  if (task == nullptr) return 1;
  // Depends on the numeric order of the hub states: a state above querying counts as a hub that
  // has said its last word, whether or not it had a record.
  return task->_query._shub_result != 0 || task->_query._shub_state > PT_HUB_QUERYING ? 1 : 0;
}

int32_t pt_get_file_size_after_data(ENGINE_TASK *task) {
  // pt_stop_task reads this flag and then leaves out the insert report.
  if (task != nullptr) task->_size_after_data = 1;
  return QV_SUCCESS;
}

int32_t pt_notify_file_creating_result_event(ENGINE_TASK *task, int32_t result) {
  if (task == nullptr) return PT_ERR_BAD_KIND;
  // Keeps three cases apart: 0 for no result yet, 1 for created, 2 for failed.
  task->_file_created = result == 1 ? 1 : 2;
  return QV_SUCCESS;
}

int32_t pt_notify_file_closing_result_event(ENGINE_TASK *task) {
  if (task == nullptr) return PT_ERR_BAD_KIND;
  if (task->_deleted == 0) return QV_SUCCESS;  // a close of a task that lives on
  std::erase(g_closing_tasks, task);
  // The files are closed now, so the waiting removals can run. They come before the release, while
  // the task's address cannot yet belong to a new record.
  run_removals_of(task);
  release_record(task);
  // Lowered last, so a reader that sees 0 knows that the removals have run and the records are
  // released.
  g_closing.fetch_sub(1, std::memory_order_acq_rel);
  return QV_SUCCESS;
}

// The streaming side's stop report: the task's record with the stream's 18 words.
int32_t pt_vod_stop_report(ENGINE_TASK *task, const uint32_t *words) {
  ReportCopy report;
  fill_report(task, &report);
  int32_t stream[REPORTER_STREAM_WORDS];
  // The caller has to supply REPORTER_STREAM_WORDS words; no length is passed to check against.
  for (int i = 0; i < REPORTER_STREAM_WORDS; ++i) stream[i] = static_cast<int32_t>(words[i]);
  return emb_reporter_common_stop_task(&report.r, stream);
}

int32_t pt_set_cdn_mode(ENGINE_TASK *task, uint32_t mode) {
  return cm_set_cdn_mode(&task->_connect_manager, CM_FILE_INDEX_SELF, mode);
}

uint32_t pt_get_cdn_speed(ENGINE_TASK *task) {
  return cm_get_cdn_speed(&task->_connect_manager);
}

// The mode is not used: the call hands the origin's resource to the connect manager whatever value
// comes in.
int32_t pt_set_origin_download_mode(ENGINE_TASK *task, int32_t) {
  return cm_set_origin_download_mode(&task->_connect_manager, task->_data_manager._origin_res);
}

int32_t pt_get_excellent_filename(ENGINE_TASK *task, char *buffer, uint32_t length) {
  return cm_get_excellent_filename(&task->_connect_manager, buffer, length);
}

// Asks the data manager rather than _state, so the hub handlers see an end or an error before the
// next update has copied it into the task.
int32_t pt_task_is_downloading(ENGINE_TASK *task) {
  return dm_get_status_code(&task->_data_manager) == DM_STATUS_RUNNING ? 1 : 0;
}

// Only marks the task as failed. Queries, timers and pipes go on until pt_stop_task, which also
// sends the failure report that belongs to this state. It returns success because the marking
// itself cannot fail.
int32_t dt_failure_exit(ENGINE_TASK *task, int32_t code) {
  task->_failure_code = code;
  task->_state = PT_STATE_FAILED;
  return QV_SUCCESS;
}

int32_t dt_start_dispatcher_immediate(ENGINE_TASK *task) {
  return ds_start_dispatcher_immediate(&task->_dispatcher);
}

int32_t dt_dispatch_at_pipe(ENGINE_TASK *task, PIPE_INFO *pipe, int32_t flag) {
  return ds_dispatch_at_pipe(&task->_dispatcher, pipe, flag);
}

int32_t dt_is_vod_check_data_task(ENGINE_TASK *task) {
  return dm_vod_is_check_data_mode(&task->_data_manager);
}

int32_t dt_is_no_disk_task(ENGINE_TASK *task) {
  return dm_vod_is_no_disk_mode(&task->_data_manager);
}

const uint32_t *dt_get_res_query_report_para(ENGINE_TASK *task) {
  return task->_query._stat;
}

// Adds a source given from outside: kind 0 is a server, kind 1 a CDN peer, and any other kind is
// passed over with success.
int32_t dt_add_task_res(ENGINE_TASK *task, const ENGINE_TASK_RESOURCE *res) {
  CONNECT_MANAGER *cm = &task->_connect_manager;
  int32_t ret = QV_SUCCESS;
  if (res->_kind == 0) {
    ret =
        cm_add_farlo_server_resource(cm, CM_FILE_INDEX_SELF, res->_url, res->_url_len,
                                     res->_ref_url, res->_ref_len, res->_cookie, res->_cookie_len);
  } else if (res->_kind == 1) {
    uint8_t gcid[20];
    // The peer is added under the GCID, so without one it is skipped. That is no error for the
    // caller.
    if (task->_gcid_known == 0 || dm_get_shub_gcid(&task->_data_manager, gcid) != 1) return 0;
    ret =
        cm_add_cdn_peer_resource(cm, CM_FILE_INDEX_SELF, res->_peer_id, gcid,
                                 dm_get_file_size(&task->_data_manager), res->_capability, res->_ip,
                                 res->_tcp_port, res->_udp_port, res->_level, CM_PEER_FROM_CLOUD);
  }
  // A server that is already there serves the caller's purpose, so it counts as success.
  return ret == CM_ERR_SERVER_EXISTS ? QV_SUCCESS : ret;
}
