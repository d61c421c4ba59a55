// The cloud client: requests, answers and screenshot pictures on the manager thread.
#include "vzm/farlo/farlo_impl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <list>
#include <new>
#include <string>
#include <vector>

#include "common/qv_define.h"
#include "interface/qv_network.h"
#include "interface/qv_time.h"
#include "vzm/farlo/farlo_protocol.h"
#include "vzm/scheduler.h"
#include "vzm/wz_asyn_frame.h"
#include "vzm/wz_common/wz_action_list.h"
#include "vzm/wz_modules.h"
#include "vzm/wz_settings.h"

namespace {

// One request to the cloud or one picture download. The same struct serves all five kinds, and
// _kind decides which members mean anything. A screenshot spawns pictures that point back to it
// through _parent, so it must outlive them. It is deleted as a farlo_action, so that its strings
// and vectors are destroyed.
struct farlo_action : WZ_ACTION {
  // The caller's request, by kind.
  vzm_farlo_task_list_param _task_list{};
  vzm_farlo_bt_file_list_param _bt_file_list{};
  vzm_farlo_vod_url_param _vod_url{};
  vzm_farlo_screenshot_param _screenshot{};
  uint32_t _video_type = 1;
  int32_t _zip = 1;

  // A screenshot: every file of the request, their results, the folder, the files asked for,
  // and its picture downloads.
  std::vector<uint8_t> _gcids;
  // One result per file of the request, in the caller's order: -1 until something settles it, 0
  // when the picture is there, otherwise an error code.
  std::vector<int32_t> _results;
  std::string _folder;
  // Indexes into _gcids and _results of the files the server is asked for. Files already in the
  // folder are left out, so position 1 here may be slot 2 there.
  std::vector<size_t> _asked;
  // Downloads still running. Each one takes itself out when it ends, so that dropping the
  // screenshot does not delete it a second time.
  std::vector<farlo_action *> _pictures;
  // Counts successful starts only. The screenshot is finished when _pictures_ended reaches this
  // number.
  uint32_t _pictures_started = 0;
  uint32_t _pictures_ended = 0;

  // A picture: its screenshot and the file's slot there.
  farlo_action *_parent = nullptr;
  size_t _slot = 0;
};

// The client's whole state, kept in one global. A screenshot lives in the action list until its
// answer comes and in waiting_shots while its pictures load, so code that looks for one must try
// both.
struct farlo_client {
  bool started = false;
  bool list_pending = false;  // a task-list request is pending (one at a time)
  FARLO_USER user;
  char key[FARLO_TEXT_SIZE] = {};  // stored only: requests send an empty key
  uint32_t counter = 0;            // names the answer files
  WZ_ACTION_LIST actions;
  std::list<farlo_action *> waiting_shots;  // answered screenshots waiting for their pictures
  std::vector<vzm_farlo_task_entry> kept;   // a task list answered without callback
};

farlo_client g_fr_mgr;

void answer_step(WZ_ACTION *action);

// The field must have FARLO_TEXT_SIZE bytes. Longer text is cut to fit with its terminator, and
// null becomes an empty text.
void copy_text(char *field, const char *value) {
  if (value == nullptr) value = "";
  snprintf(field, FARLO_TEXT_SIZE, "%s", value);
}

std::string list_folder() {
  const char *system = wz_get_system_path();
  return std::string(system != nullptr ? system : "") + "/" + FARLO_LIST_FOLDER;
}

// "http://<host>:<port>/" from the settings; empty when no host is set.
std::string service_url() {
  char host[WZ_SETTINGS_VALUE_SIZE] = "";
  // The result of reading the port is not checked, so this default serves when the call leaves the
  // value alone.
  int32_t port = FARLO_DEFAULT_PORT;
  if (wz_settings_get_str_item(FARLO_HOST_KEY, host) != QV_SUCCESS || host[0] == '\0') return "";
  wz_settings_get_int_item(FARLO_PORT_KEY, &port);
  // Ports outside 1 to 65535 give an empty URL, which start_request turns into -1 before anything
  // is sent.
  if (port <= 0 || port > 65535) return "";
  char url[128];
  int n = snprintf(url, sizeof(url), "http://%s:%u/", host, unsigned(port));
  // A URL that does not fit in 127 characters is given up, not used cut short.
  if (n < 0 || size_t(n) >= sizeof(url)) return "";
  return url;
}

// Counter 7 at time 123456 gives "/7_123456.xml" in the list folder. The counter keeps two names
// apart within one millisecond, and it is not reset when the client stops and starts again.
std::string answer_file_name() {
  uint32_t now = 0;
  qv_time_ms(&now);
  char name[64];
  snprintf(name, sizeof(name), "/%u_%u.xml", g_fr_mgr.counter++, now);
  return list_folder() + name;
}

// Sends a request of kinds 1 to 4: the text compressed, posted, the answer to a file of the
// list folder. The action is freed on failure.
int32_t start_request(farlo_action *action, int32_t built, const std::string &text,
                      uint32_t *action_id) {
  std::string url = service_url();
  std::string body;
  // Callers hand over the builder's result unchecked, so that a failed build frees the action here
  // like the other failures. The first failure wins: the build, then the missing URL, then the
  // compression.
  int32_t ret = built;
  if (ret == QV_SUCCESS && url.empty()) ret = -1;
  if (ret == QV_SUCCESS) ret = farlo_compress(text, &body);
  if (ret != QV_SUCCESS) {
    delete action;
    return ret;
  }
  action->_zip = 1;
  action->_answer_path = answer_file_name();
  WZ_ACTION_REQUEST request;
  request._url = url;
  request._body = std::move(body);
  request._send_gzip = 1;
  request._accept_gzip = 1;
  // From a successful post on, the action belongs to the list and is freed by answer_step,
  // fr_cancel or the client's stop. After a failed one it is still ours to delete. The caller's
  // action id is written only on success.
  ret = wz_action_post(&g_fr_mgr.actions, action, request);
  if (ret != QV_SUCCESS) {
    delete action;
    return ret;
  }
  *action_id = action->_action_id;
  return QV_SUCCESS;
}

farlo_action *new_action(int32_t kind) {
  farlo_action *action = new (std::nothrow) farlo_action;
  if (action != nullptr) action->_kind = kind;
  return action;
}

// Needs _file_made, not just a path: a refreshed picture is written to its final name, and a
// download that made no file must not remove the picture from an earlier request.
void delete_answer_file(farlo_action *action) {
  if (action->_file_made && !action->_answer_path.empty()) unlink(action->_answer_path.c_str());
}

// The result of a list or play-URL answer: the transport's error, the parse's, or the status.
int32_t parse(farlo_action *action, FARLO_ANSWER *answer) {
  // After a transport error the answer file is not read at all.
  if (action->_error != 0) return action->_error;
  answer->_kind = action->_kind;
  // The parser starts from the action's status, and the value it leaves in the answer is the one
  // judged below.
  answer->_status = action->_status;
  int32_t ret = farlo_parse_answer_file(action->_answer_path.c_str(), action->_zip, answer);
  if (ret != 0) return ret;
  int32_t status = answer->_status;
  // A status of 200 counts as success for task lists and play URLs, but for a BT file list it is
  // returned as the error 200. Other nonzero statuses are errors for all three kinds.
  bool ok = status == 0 || (status == 200 && action->_kind != FARLO_KIND_BT_FILE_LIST);
  return ok ? 0 : status;
}

void answer_task_list(farlo_action *action) {
  FARLO_ANSWER answer;
  answer._has_callback = action->_task_list._callback != nullptr;
  int32_t result = parse(action, &answer);
  // Cleared before the callback runs, so that the callback can ask for the next task list without
  // getting WZ_ERR_PENDING.
  g_fr_mgr.list_pending = false;
  // Without a callback a failed answer also replaces what was kept: the list becomes empty, so old
  // entries do not pass for current ones.
  if (action->_task_list._callback == nullptr) {
    // Kept until the next such answer or the client's stop.
    g_fr_mgr.kept = result == 0 ? std::move(answer._tasks) : std::vector<vzm_farlo_task_entry>{};
    return;
  }
  vzm_farlo_task_list_result r{};
  r._action_id = action->_action_id;
  r._user_data = action->_task_list._user_data;
  r._result = result;
  if (result == 0) {
    r._total_count = answer._total_count;
    r._entry_count = int32_t(answer._tasks.size());
    r._max_store = answer._max_store;
    r._available_space = answer._available_space;
    // Points into the local answer, so the entries are valid only during the callback. An empty
    // list is passed as null. On failure the counts and the pointer stay zero.
    r._entries = answer._tasks.empty() ? nullptr : answer._tasks.data();
  }
  action->_task_list._callback(&r);
}

void answer_bt_file_list(farlo_action *action) {
  FARLO_ANSWER answer;
  int32_t result = parse(action, &answer);
  // The answer is parsed and then dropped when nobody listens; unlike a task list it is not kept.
  if (action->_bt_file_list._callback == nullptr) return;
  vzm_farlo_bt_file_list_result r{};
  r._action_id = action->_action_id;
  r._user_data = action->_bt_file_list._user_data;
  r._result = result;
  if (result == 0) {
    r._total_count = answer._total_count;
    r._entry_count = int32_t(answer._bt_files.size());
    r._entries = answer._bt_files.empty() ? nullptr : answer._bt_files.data();
  }
  action->_bt_file_list._callback(&r);
}

void answer_vod_url(farlo_action *action) {
  FARLO_ANSWER answer;
  // The type chosen when the request was built, not the caller's raw value, so that request and
  // parse agree.
  answer._video_type = action->_video_type;
  int32_t result = parse(action, &answer);
  if (action->_vod_url._callback == nullptr) return;
  vzm_farlo_vod_url_result r{};
  r._action_id = action->_action_id;
  r._user_data = action->_vod_url._user_data;
  r._result = result;
  if (result == 0) {
    // Both ids come from the stored request, not from the answer, so the caller can match the
    // result to the file it asked for.
    memcpy(r._cid, action->_vod_url._cid, FARLO_CID_SIZE);
    memcpy(r._gcid, action->_vod_url._gcid, FARLO_CID_SIZE);
    r._video_time = answer._video_time;
    r._normal = answer._normal;
    r._high = answer._high;
    r._play_file_count = int32_t(answer._play_files.size());
    r._play_files = answer._play_files.empty() ? nullptr : answer._play_files.data();
  }
  action->_vod_url._callback(&r);
}

// Reports every file of the request, those already present included; there is no overall result,
// just one per file. The arrays belong to the screenshot, so this must run before it is deleted,
// and the callback must copy what it wants to keep.
void call_back_screenshot(farlo_action *shot) {
  if (shot->_screenshot._callback == nullptr) return;
  vzm_farlo_screenshot_result r{};
  r._action_id = shot->_action_id;
  r._user_data = shot->_screenshot._user_data;
  snprintf(r._folder, sizeof(r._folder), "%s", shot->_folder.c_str());
  r._shot_size = shot->_screenshot._shot_size;
  r._file_count = int32_t(shot->_results.size());
  r._gcids = shot->_gcids.data();
  r._results = shot->_results.data();
  shot->_screenshot._callback(&r);
}

// Gives both the name looked for when deciding what to ask and the name a download writes. The two
// must stay the same, or present pictures would be fetched again.
std::string picture_path(const farlo_action *shot, size_t slot) {
  return shot->_folder + "/" + farlo_hex(&shot->_gcids[slot * FARLO_CID_SIZE]) + ".jpg";
}

// The slot of the file asked for whose GCID the answer's "g" names, not yet answered; or -1.
ptrdiff_t slot_of(const farlo_action *shot, const std::string &g, std::vector<bool> &taken) {
  uint8_t id[FARLO_CID_SIZE];
  if (g.size() != 40) return -1;
  // Lets an answer in lower case match too. The comparison relies on farlo_hex writing upper-case
  // digits.
  std::string upper = g;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  for (size_t i = 0; i < shot->_asked.size(); ++i) {
    size_t slot = shot->_asked[i];
    // Each asked file can be claimed once. If slots 1 and 4 hold the same GCID, its first answer
    // gets 1, the second 4, and a third gets -1 and is skipped.
    if (taken[i]) continue;
    memcpy(id, &shot->_gcids[slot * FARLO_CID_SIZE], FARLO_CID_SIZE);
    if (farlo_hex(id) == upper) {
      taken[i] = true;
      return ptrdiff_t(slot);
    }
  }
  return -1;
}

// The URL comes from the server's answer. A line break inside it could split the HTTP request, and
// a zero byte would end it early as a C string.
bool url_usable(const std::string &url) {
  if (url.empty()) return false;
  for (char c : url)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

// Starts one picture download; 0 or its failure.
int32_t start_picture(farlo_action *shot, size_t slot, const FARLO_SHOT &answered) {
  if (!url_usable(answered._url)) return FARLO_ERR_EMPTY_VALUE;
  farlo_action *picture = new_action(FARLO_KIND_PICTURE);
  if (picture == nullptr) return QV_ERR_OUT_OF_MEMORY;
  picture->_zip = 0;
  picture->_parent = shot;
  picture->_slot = slot;
  // The download goes straight to the final picture name, which is why answer_picture has to
  // remove the file of a failed one.
  picture->_answer_path = picture_path(shot, slot);
  // Overwritten by each picture, so fr_section_type reports the one handled last, even if its
  // download then fails to start.
  g_fr_mgr.user._section_type = answered._section_type;
  WZ_ACTION_REQUEST request;
  request._url = answered._url;
  int32_t ret = wz_action_get(&g_fr_mgr.actions, picture, request);
  if (ret != QV_SUCCESS) {
    delete picture;
    return ret;
  }
  // Added only once the start has succeeded, so _pictures holds no deleted action.
  shot->_pictures.push_back(picture);
  return QV_SUCCESS;
}

// Takes over the screenshot: it is either called back and deleted here, or parked in waiting_shots
// until answer_picture sees its last picture end.
void answer_screenshot(farlo_action *shot) {
  FARLO_ANSWER answer;
  answer._shot_size = shot->_screenshot._shot_size;
  answer._files_asked = uint32_t(shot->_asked.size());
  int32_t code = shot->_error;
  if (code == 0) {
    answer._kind = FARLO_KIND_SCREENSHOT;
    answer._status = shot->_status;
    code = farlo_parse_answer_file(shot->_answer_path.c_str(), shot->_zip, &answer);
    // Unlike in parse, a status of 200 left in the answer is a failure here; only 0 goes on.
    if (code == 0) code = answer._status;
  }
  delete_answer_file(shot);
  if (code != 0) {
    // Files found in the folder beforehand keep their 0; the failure is written to the others.
    for (int32_t &result : shot->_results)
      if (result != 0) result = code;
    call_back_screenshot(shot);
    delete shot;
    return;
  }
  std::vector<bool> taken(shot->_asked.size(), false);
  // Holds pointers into answer._shots, so that vector must not change until the downloads below
  // have been started.
  std::vector<std::pair<size_t, const FARLO_SHOT *>> good;
  for (const FARLO_SHOT &answered : answer._shots) {
    ptrdiff_t slot = slot_of(shot, answered._g, taken);
    if (slot < 0) continue;  // names no file asked for
    if (answered._error != 0)
      shot->_results[size_t(slot)] = answered._error;
    else
      good.emplace_back(size_t(slot), &answered);
  }
  // Picture answers must not arrive before this loop is done: the started count is still growing,
  // and the screenshot is not yet in waiting_shots.
  for (const auto &[slot, answered] : good) {
    int32_t ret = start_picture(shot, slot, *answered);
    if (ret == QV_SUCCESS)
      ++shot->_pictures_started;
    else
      shot->_results[slot] = ret;
  }
  if (shot->_pictures_started == 0) {
    // Files the answer did not name are still -1. They become FARLO_ERR_NO_PICTURE only if the
    // answer offered pictures and none could be started. With three files asked and one named with
    // an unusable URL, that one gets FARLO_ERR_EMPTY_VALUE and the other two FARLO_ERR_NO_PICTURE.
    // If no picture was offered, they stay -1.
    if (!good.empty())
      for (int32_t &result : shot->_results)
        if (result == -1) result = FARLO_ERR_NO_PICTURE;
    call_back_screenshot(shot);
    delete shot;
    return;
  }
  g_fr_mgr.waiting_shots.push_back(shot);
}

// Settles one slot of the parent and finishes the parent after the last picture. The parent may be
// gone on return; the picture itself is deleted by answer_step.
void answer_picture(farlo_action *picture) {
  farlo_action *shot = picture->_parent;
  // A picture that came without bytes is no picture.
  int32_t result = picture->_error;
  if (result == 0 && !picture->_file_made) result = -1;
  // A partial file left behind would make the next request without refresh take the picture as
  // present.
  if (result != 0) delete_answer_file(picture);
  shot->_results[picture->_slot] = result;
  shot->_pictures.erase(std::remove(shot->_pictures.begin(), shot->_pictures.end(), picture),
                        shot->_pictures.end());
  ++shot->_pictures_ended;
  if (shot->_pictures_ended == shot->_pictures_started) {
    // Taken off the list before the callback, so that an fr_cancel with this id from inside the
    // callback cannot free the screenshot while it is in use.
    g_fr_mgr.waiting_shots.remove(shot);
    call_back_screenshot(shot);
    delete shot;
  }
}

// The action list's answer function, set by init_farlo_module. List and play-URL actions are
// cleaned up at the end, after their callbacks; the file goes first because its path is stored in
// the action.
void answer_step(WZ_ACTION *base) {
  farlo_action *action = static_cast<farlo_action *>(base);
  switch (action->_kind) {
    case FARLO_KIND_TASK_LIST:
      answer_task_list(action);
      break;
    case FARLO_KIND_BT_FILE_LIST:
      answer_bt_file_list(action);
      break;
    case FARLO_KIND_VOD_URL:
      answer_vod_url(action);
      break;
    case FARLO_KIND_SCREENSHOT:
      answer_screenshot(action);  // owns the action from here
      return;
    case FARLO_KIND_PICTURE:
      answer_picture(action);
      delete action;
      return;
  }
  delete_answer_file(action);
  delete action;
}

void free_action(WZ_ACTION *action) {
  delete static_cast<farlo_action *>(action);
}

// Takes a screenshot waiting for pictures out, cancels its pictures and frees it.
void drop_waiting_shot(farlo_action *shot) {
  // Does not call back, and pictures that were already finished stay in the folder.
  g_fr_mgr.waiting_shots.remove(shot);
  std::vector<farlo_action *> pictures = std::move(shot->_pictures);
  for (farlo_action *picture : pictures) {
    wz_action_cancel(picture);
    delete picture;
  }
  delete shot;
}

const WZ_MODULE k_module = {
    /*_name=*/"cloud",
    /*_init=*/nullptr,  // started by the first cloud user
    /*_uninit=*/uninit_farlo_module,
    /*_clear=*/nullptr,
    /*_start_step=*/nullptr,
    /*_tick=*/nullptr,
    /*_network_restart=*/nullptr,
    /*_engine_stopping=*/nullptr,
    /*_engine_started=*/nullptr,
    /*_stop_waiting_tasks=*/nullptr,
    /*_set_max_tasks=*/nullptr,
};

}  // namespace

const WZ_MODULE *farlo_module(void) {
  return &k_module;
}

// Does nothing when already started, so the user and pending requests survive a second call. It is
// reached through fr_set_user_info.
int32_t init_farlo_module(void) {
  if (g_fr_mgr.started) return QV_SUCCESS;
  g_fr_mgr.user = FARLO_USER{};
  memset(g_fr_mgr.key, 0, sizeof(g_fr_mgr.key));
  g_fr_mgr.list_pending = false;
  g_fr_mgr.actions._answer = answer_step;
  g_fr_mgr.started = true;
  return QV_SUCCESS;
}

int32_t uninit_farlo_module(void) {
  if (!g_fr_mgr.started) return QV_SUCCESS;
  // Pictures are listed actions: the screenshots forget them, the list frees them.
  for (farlo_action *shot : g_fr_mgr.waiting_shots) shot->_pictures.clear();
  // Frees the pending requests and the pictures. Waiting screenshots are not in this list, so the
  // loop after it deletes them.
  wz_action_list_clear(&g_fr_mgr.actions, free_action);
  for (farlo_action *shot : g_fr_mgr.waiting_shots) delete shot;
  g_fr_mgr.waiting_shots.clear();
  g_fr_mgr.kept.clear();
  g_fr_mgr.kept.shrink_to_fit();
  g_fr_mgr.user = FARLO_USER{};
  memset(g_fr_mgr.key, 0, sizeof(g_fr_mgr.key));
  g_fr_mgr.list_pending = false;
  g_fr_mgr.started = false;
  return QV_SUCCESS;
}

// Starts the client, so it has to come before the requests, which answer -1 until then. A null
// name keeps the earlier name, while a null newno or key empties its field.
int32_t fr_set_user_info(uint64_t user_id, const char *newno, const char *name, int32_t vip_level,
                         const char *key) {
  QV_CHECK_VALUE(init_farlo_module());
  FARLO_USER &u = g_fr_mgr.user;
  u._user_id = user_id;
  copy_text(u._newno, newno);
  if (name != nullptr) copy_text(u._name, name);
  copy_text(g_fr_mgr.key, key);
  u._vip_level = vip_level;
  u._net = 0;
  u._ip = qv_get_local_ip();
  u._from = 2;
  // A fresh folder for the answer files; the removal does not follow symbolic links.
  std::error_code ec;
  std::string folder = list_folder();
  std::filesystem::remove_all(folder, ec);
  // Creates just the last level, so the system folder must exist. A folder that is still there
  // after the removal is no error: the call then returns false with ec clear.
  if (!std::filesystem::create_directory(folder, ec) && ec) return ec.value();
  return QV_SUCCESS;
}

int32_t fr_get_task_list(const vzm_farlo_task_list_param *param, uint32_t *action_id) {
  if (!g_fr_mgr.started) return -1;
  if (g_fr_mgr.list_pending) return WZ_ERR_PENDING;
  if (param == nullptr || action_id == nullptr) return QV_ERR_INVALID_ARGUMENT;
  farlo_action *action = new_action(FARLO_KIND_TASK_LIST);
  if (action == nullptr) return QV_ERR_OUT_OF_MEMORY;
  action->_task_list = *param;
  std::string text;
  int32_t built = farlo_build_task_list(g_fr_mgr.user, *param, &text);
  QV_CHECK_VALUE(start_request(action, built, text, action_id));
  // Set only after the request has started, so a failed start does not block the next one.
  g_fr_mgr.list_pending = true;
  return QV_SUCCESS;
}

// Has no pending check, unlike the task list, so several of these may run at once.
int32_t fr_get_bt_task_file_list(const vzm_farlo_bt_file_list_param *param, uint32_t *action_id) {
  if (!g_fr_mgr.started) return -1;
  if (param == nullptr || action_id == nullptr) return QV_ERR_INVALID_ARGUMENT;
  farlo_action *action = new_action(FARLO_KIND_BT_FILE_LIST);
  if (action == nullptr) return QV_ERR_OUT_OF_MEMORY;
  action->_bt_file_list = *param;
  std::string text;
  int32_t built = farlo_build_bt_file_list(g_fr_mgr.user, *param, &text);
  return start_request(action, built, text, action_id);
}

int32_t fr_get_vod_url(const vzm_farlo_vod_url_param *param, uint32_t *action_id) {
  if (!g_fr_mgr.started) return -1;
  if (param == nullptr || action_id == nullptr) return QV_ERR_INVALID_ARGUMENT;
  farlo_action *action = new_action(FARLO_KIND_VOD_URL);
  if (action == nullptr) return QV_ERR_OUT_OF_MEMORY;
  action->_vod_url = *param;
  // Stored in the action because the answer's parse needs the same type as the request.
  action->_video_type = farlo_video_type(param->_video_type);
  std::string text;
  int32_t built = farlo_build_vod_url(g_fr_mgr.user, *param, action->_video_type, &text);
  return start_request(action, built, text, action_id);
}

int32_t fr_get_screenshot(const vzm_farlo_screenshot_param *param, uint32_t *action_id) {
  if (!g_fr_mgr.started) return -1;
  if (param == nullptr || action_id == nullptr || param->_file_count == 0 ||
      param->_gcids == nullptr || param->_folder == nullptr ||
      strnlen(param->_folder, FARLO_FOLDER_SIZE) >= FARLO_FOLDER_SIZE)
    return QV_ERR_INVALID_ARGUMENT;
  // More files than one body can ask for cannot be sent.
  if (param->_file_count > FARLO_BODY_SIZE / FARLO_SHOT_LINE_ROOM) return -1;
  struct stat st {};
  // Folder problems are returned as plain errno values, such as ENOENT for a missing folder.
  if (stat(param->_folder, &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  if (access(param->_folder, W_OK) != 0) return errno;

  farlo_action *shot = new_action(FARLO_KIND_SCREENSHOT);
  if (shot == nullptr) return QV_ERR_OUT_OF_MEMORY;
  shot->_screenshot = *param;
  // The ids and the folder are copied because the request outlives this call; the caller's
  // pointers are then cleared so that nothing later reads through them.
  shot->_gcids.assign(param->_gcids, param->_gcids + size_t(param->_file_count) * FARLO_CID_SIZE);
  shot->_folder = param->_folder;
  while (shot->_folder.size() > 1 && shot->_folder.back() == '/') shot->_folder.pop_back();
  shot->_screenshot._gcids = nullptr;
  shot->_screenshot._folder = nullptr;
  shot->_results.assign(param->_file_count, -1);
  std::vector<uint8_t> asked;
  // With three files, the second already present and no refresh, _results becomes -1, 0, -1,
  // _asked becomes 0, 2, and two ids are sent.
  for (size_t i = 0; i < param->_file_count; ++i) {
    if (param->_refresh == 0 && access(picture_path(shot, i).c_str(), F_OK) == 0) {
      shot->_results[i] = 0;
      continue;
    }
    shot->_asked.push_back(i);
    asked.insert(asked.end(), &shot->_gcids[i * FARLO_CID_SIZE],
                 &shot->_gcids[(i + 1) * FARLO_CID_SIZE]);
  }
  // Nothing to fetch: the caller learns it from the return value, no callback follows and no
  // action id is written.
  if (shot->_asked.empty()) {
    delete shot;
    return FARLO_ERR_ALL_PRESENT;
  }
  std::string text;
  int32_t built = farlo_build_screenshot(g_fr_mgr.user, asked, &text);
  return start_request(shot, built, text, action_id);
}

// Cancelled requests get no callback. An unknown or finished id is a success too, so callers need
// not know whether the answer has already come.
int32_t fr_cancel(uint32_t action_id) {
  if (!g_fr_mgr.started) return -1;
  WZ_ACTION *found = wz_action_find(&g_fr_mgr.actions, action_id);
  if (found != nullptr) {
    farlo_action *action = static_cast<farlo_action *>(found);
    // A picture goes only with its screenshot.
    if (action->_kind == FARLO_KIND_PICTURE) return QV_SUCCESS;
    // The answer that would clear the flag will not be handled any more; left set, it would block
    // later task lists.
    if (action->_kind == FARLO_KIND_TASK_LIST) g_fr_mgr.list_pending = false;
    wz_action_cancel(action);
    delete action;
    return QV_SUCCESS;
  }
  // A screenshot whose own answer has come is no longer in the action list, but it keeps its id
  // while its pictures load.
  for (farlo_action *shot : g_fr_mgr.waiting_shots)
    if (shot->_action_id == action_id) {
      drop_waiting_shot(shot);
      // Needed, not just quicker: the drop has erased the element the loop stands on, so going on
      // would use a dead iterator.
      break;
    }
  return QV_SUCCESS;
}

// Counts running pictures as well as requests, but not the screenshots waiting for those pictures.
size_t fr_pending_actions(void) {
  return wz_action_count(&g_fr_mgr.actions);
}

size_t fr_waiting_screenshots(void) {
  return g_fr_mgr.waiting_shots.size();
}

size_t fr_kept_entries(void) {
  return g_fr_mgr.kept.size();
}

int32_t fr_section_type(void) {
  return g_fr_mgr.user._section_type;
}
