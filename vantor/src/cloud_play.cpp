// The offline space's module: state, login flow, cloud requests and their answers, play, settings
// and statistics. The windows are in cloud_wnd.cpp.
#include "cloud_play.h"

#include <string.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "app.h"
#include "cloud_account.h"
#include "cloud_internal.h"
#include "common/qv_define.h"
#include "common/qv_url.h"
#include "event/event.h"
#include "event/event_dispatcher.h"
#include "interface/linux/resource_path.h"
#include "msg_wnd.h"
#include "ozm_player/ozm_player.h"
#include "player.h"
#include "service_jobs.h"
#include "shell/app_module_scheduler.h"
#include "shell/stat_action.h"
#include "shell/system_call.h"
#include "shell/system_event.h"
#include "user.h"
#include "user_login.h"
#include "vzm/farlo/farlo_interface.h"
#include "vzm/member/member_interface.h"
#include "vzm/member/member_utility.h"
#include "vzm/vz_task_manager.h"
#include "widget/listviewex.h"
#include "widget/widget.h"
#include "window/window.h"

namespace {

// The instance made last by cloudplay_create. cloudplay_destroy clears it only while it still
// points to the instance being freed, and cloudplay_destroy_all_page, which gets no module
// argument, works through it.
cloud_module *g_module = nullptr;
// Set while the module's own automatic login runs: its "logging in" status opens no window.
bool g_auto_login = false;

// Widgets the manager thread may post to, by internal id. A window or row enters when it is made
// and leaves in its destroy handler, under the lock the callbacks post under: an answer never
// reaches freed memory, and one for a closed window is simply not posted.
std::mutex g_post_lock;
std::map<uint32_t, widget *> g_targets;
// Counts answers whose target was gone when they were to be posted. It is raised under g_post_lock
// but read by cloud_answers_dropped without that lock, hence the atomic.
std::atomic<uint32_t> g_dropped{0};

int32_t default_capability(int32_t *level) {
  int32_t flag = 0;
  return ozm_get_cur_os_player_capability(OZM_CAPABILITY_QUERY, 19, 13, level, &flag);
}
// The query used by cloud_machine_display_level_init. A return of 0 means that level was filled
// in; any other return makes the caller keep its default level.
int32_t (*g_capability)(int32_t *level) = default_capability;

// A request's user data: the list widget that asked, the window that receives the answer and
// (play addresses) the file's name.
struct cloud_request {
  // Both widgets are kept as internal ids, not pointers, because either may be destroyed before
  // the answer comes. An id of 0 stands for no widget.
  uint32_t requester;
  uint32_t target;
  char name[CLOUD_NAME_SIZE];
  // The id the cloud client gave the request. It stays 0 from calloc until set_action fills it in,
  // and a cancel finds the record by it.
  uint32_t action;
};

// Requests in flight, by the token handed to the cloud client as user data. The answer callback
// takes its record out; a cancel (after which no callback comes) or the module's end frees what
// is left, so a record is freed exactly once whichever comes first.
std::mutex g_request_lock;
std::map<uintptr_t, cloud_request *> g_requests;
// Raised before use, so the first token is 1 and a null user data matches no record.
uintptr_t g_next_token = 0;

// Call this before handing the request to the cloud client, since the answer may arrive on the
// manager thread before the client call returns. The client gets a number and not the record's
// address, so a token whose record is already gone is simply not found.
void *register_request(cloud_request *r) {
  std::lock_guard<std::mutex> hold(g_request_lock);
  uintptr_t token = ++g_next_token;
  g_requests[token] = r;
  return reinterpret_cast<void *>(token);
}
// Passes ownership to the caller, who must free the record. A second call with the same token
// returns null, so the answer callback and the refusal path of a request cannot both free it.
cloud_request *take_request(void *user_data) {
  std::lock_guard<std::mutex> hold(g_request_lock);
  auto it = g_requests.find(reinterpret_cast<uintptr_t>(user_data));
  if (it == g_requests.end()) return nullptr;
  cloud_request *r = it->second;
  g_requests.erase(it);
  return r;
}
// The record may already have been taken and freed by a quick answer. That is why the request
// functions come through the token here instead of writing to their own pointer; an unknown token
// changes nothing.
void set_action(void *user_data, uint32_t action) {
  std::lock_guard<std::mutex> hold(g_request_lock);
  auto it = g_requests.find(reinterpret_cast<uintptr_t>(user_data));
  if (it != g_requests.end()) it->second->action = action;
}
// After vzm_farlo_cancel: the request's record, when its answer never came.
void drop_request_by_action(uint32_t action) {
  std::lock_guard<std::mutex> hold(g_request_lock);
  for (auto it = g_requests.begin(); it != g_requests.end(); ++it) {
    if (it->second->action != action) continue;
    free(it->second);
    g_requests.erase(it);
    return;
  }
}
void drop_all_requests(void) {
  std::lock_guard<std::mutex> hold(g_request_lock);
  for (auto &entry : g_requests) free(entry.second);
  g_requests.clear();
}

// The kind tells which request failed: 1 for the task list, 2 for a play address, 4 for the BT
// file list. The same numbers select the message in cloud_UI_THEAD_on_error_handle.
struct cloud_error {
  int32_t kind;
  int32_t result;
};

// Carries its own copy of the entries, so the UI thread reads nothing that belongs to the cloud
// client once the callback has returned.
struct cloud_list_answer {
  uint32_t requester;
  int32_t result;
  int32_t entry_count;
  uint64_t total_space;
  uint64_t available_space;
  std::vector<vzm_farlo_task_entry> entries;
};

struct cloud_bt_answer {
  uint32_t requester;
  int32_t result;
  std::vector<vzm_farlo_bt_file_entry> entries;
};

void free_plain(void *p) {
  free(p);
}
// Answers that hold a vector are made with new and must go through delete so that the vector is
// destroyed too. free_plain is only for the malloc and calloc parameters.
void free_list_answer(void *p) {
  delete static_cast<cloud_list_answer *>(p);
}
void free_bt_answer(void *p) {
  delete static_cast<cloud_bt_answer *>(p);
}

// Posts param to the widget with that internal id while it exists; else frees it.
void post_to(uint32_t target, int32_t event_id, void *param, void (*free_param)(void *)) {
  // Held across both the lookup and the post. cloud_target_remove needs the same lock, so a widget
  // cannot leave the map, and then be freed, between the two steps.
  std::lock_guard<std::mutex> hold(g_post_lock);
  auto it = g_targets.find(target);
  if (it == g_targets.end()) {
    ++g_dropped;
    free_param(param);
    return;
  }
  service_post_event(it->second, event_id, param, free_param);
}

// Without memory for the event nothing is posted at all, so the window hears nothing of this
// failure.
void post_error(uint32_t target, int32_t kind, int32_t result) {
  cloud_error *e = static_cast<cloud_error *>(malloc(sizeof(cloud_error)));
  if (e == nullptr) return;
  e->kind = kind;
  e->result = result;
  post_to(target, CLOUD_EVENT_ERROR, e, free_plain);
}

// calloc leaves the name empty and the action 0. A name longer than the field is cut by snprintf
// and stays terminated.
cloud_request *new_request(widget *requester, window *target, const char *name) {
  cloud_request *r = static_cast<cloud_request *>(calloc(1, sizeof(cloud_request)));
  if (r == nullptr) return nullptr;
  r->requester = requester != nullptr ? get_widget_internal_id(requester) : 0;
  r->target = target != nullptr ? get_widget_internal_id(&target->base) : 0;
  if (name != nullptr) snprintf(r->name, sizeof r->name, "%s", name);
  return r;
}

// ---- Manager-thread callbacks
// --------------------------------------------------------------------

void ipad_cloud_callback_VZM_THEAD_get_task_list(vzm_farlo_task_list_result *result) {
  // Taking the record first settles who frees it. Null means that a cancel or the module's end got
  // there before, and the answer is ignored.
  cloud_request *r = take_request(result->_user_data);
  if (r == nullptr) return;
  if (result->_result != 0) {
    post_error(r->target, 1, result->_result);
  } else {
    cloud_list_answer *a = new (std::nothrow) cloud_list_answer;
    if (a != nullptr) {
      a->requester = r->requester;
      a->result = 0;
      a->entry_count = result->_entry_count;
      a->total_space = result->_max_store;
      a->available_space = result->_available_space;
      // A null array or a count of 0 leaves the vector empty, which the UI side treats as a
      // successful answer with no tasks and not as an error.
      if (result->_entries != nullptr && result->_entry_count > 0)
        a->entries.assign(result->_entries, result->_entries + result->_entry_count);
      post_to(r->target, CLOUD_EVENT_TASK_LIST, a, free_list_answer);
    }
  }
  // The record is freed on both the error and the success path; the posted event holds its own
  // copy of the requester id.
  free(r);
}

// Shared by the first BT listing and its refresh. They differ only in the event id, which tells
// the UI side whether it still has to open the BT page.
void post_bt(vzm_farlo_bt_file_list_result *result, int32_t event_id) {
  cloud_request *r = take_request(result->_user_data);
  if (r == nullptr) return;
  if (result->_result != 0) {
    post_error(r->target, 4, result->_result);
  } else {
    cloud_bt_answer *a = new (std::nothrow) cloud_bt_answer;
    if (a != nullptr) {
      a->requester = r->requester;
      if (result->_entries != nullptr && result->_entry_count > 0)
        a->entries.assign(result->_entries, result->_entries + result->_entry_count);
      post_to(r->target, event_id, a, free_bt_answer);
    }
  }
  free(r);
}

void _cloud_list_wnd_VZM_THEAD_get_bt(vzm_farlo_bt_file_list_result *result) {
  post_bt(result, CLOUD_EVENT_BT_LIST);
}
void _cloud_bt_wnd_VZM_THEAD_refresh_bt(vzm_farlo_bt_file_list_result *result) {
  post_bt(result, CLOUD_EVENT_BT_REFRESH);
}

void _cloud_list_wnd_VZM_THEAD_get_vod_url(vzm_farlo_vod_url_result *result) {
  cloud_request *r = take_request(result->_user_data);
  if (r == nullptr) return;
  if (result->_result != 0) {
    post_error(r->target, 2, result->_result);
  } else {
    cloud_vod_url_result *v =
        static_cast<cloud_vod_url_result *>(calloc(1, sizeof(cloud_vod_url_result)));
    // Either address may be empty here. The choice between them is left to the UI thread, which
    // knows the module's display level.
    if (v != nullptr) {
      v->requester = r->requester;
      memcpy(v->name, r->name, sizeof v->name);
      snprintf(v->normal, sizeof v->normal, "%s", result->_normal._url);
      snprintf(v->high, sizeof v->high, "%s", result->_high._url);
      memcpy(v->cid, result->_cid, sizeof v->cid);
      post_to(r->target, CLOUD_EVENT_VOD_URL, v, free_plain);
    }
  }
  free(r);
}

void _cloud_callback_VZM_THEAD_get_screenshot(vzm_farlo_screenshot_result *result) {
  cloud_request *r = take_request(result->_user_data);
  if (r == nullptr) return;
  // Only the first file counts, as cloud_request_screenshot asks for one at a time. A failed
  // screenshot posts nothing, so the row just keeps what it shows.
  if (result->_file_count >= 1 && result->_results != nullptr && result->_results[0] == 0 &&
      result->_gcids != nullptr) {
    // Twenty bytes give 40 digits, plus one for the terminator.
    char *hex = static_cast<char *>(malloc(41));
    if (hex != nullptr) {
      static const char digits[] = "0123456789ABCDEF";
      for (int i = 0; i < 20; ++i) {
        // High four bits first: a byte of 0x3F becomes '3' and then 'F'.
        hex[2 * i] = digits[result->_gcids[i] >> 4];
        hex[2 * i + 1] = digits[result->_gcids[i] & 15];
      }
      hex[40] = '\0';
      // Goes to the requester, which is the row itself; a screenshot request has no target window,
      // so its target id is 0.
      post_to(r->requester, CLOUD_EVENT_SCREENSHOT, hex, free_plain);
    }
  }
  free(r);
}

user *the_user(void) {
  user *u = nullptr;
  app_module_get_user(&u);
  return u;
}

app_module_scheduler *scheduler(void) {
  app_module_scheduler *s = nullptr;
  app_module_get_module_scheduler(&s);
  return s;
}

void show_message(const char *text) {
  static const char *const ok[] = {"确定"};
  app_common_show_msg_wnd("提示", text, 1, nullptr, ok, nullptr);
}

// ---- Scheduler table --------------------------------------------------------------------------

int32_t ops_create(void **instance) {
  cloud_module *m = nullptr;
  int32_t ret = cloudplay_create(&m);
  *instance = m;
  return ret;
}
int32_t ops_init(void *instance) {
  return cloudplay_init(static_cast<cloud_module *>(instance));
}
int32_t ops_destroy(void *instance) {
  return cloudplay_destroy(static_cast<cloud_module *>(instance));
}
int32_t ops_activate(void *instance, void *) {
  return cloudplay_activate(static_cast<cloud_module *>(instance));
}
int32_t ops_inactivate(void *instance, void *) {
  return cloudplay_inactivate(static_cast<cloud_module *>(instance));
}
const APP_MODULE_OPS kOps = {ops_create,     ops_init, nullptr, ops_destroy, ops_activate,
                             ops_inactivate, nullptr,  nullptr, nullptr,     nullptr};

int32_t on_network(system_event_param *p) {
  // The user data is the module pointer that cloudplay_activate cast to an integer when it
  // registered this listener, so the listener must be unregistered before the module is freed.
  cloud_module *m = reinterpret_cast<cloud_module *>(p->_user_data);
  if (m == nullptr) return 0;
  cloud_callback_network_handler(m, p->_value1, p->_value2);
  return 0;
}

int32_t on_user_status(user *u, void *data) {
  return cloud_callback_UI_THREAD_user(static_cast<cloud_module *>(data), u);
}

void copy_account_from_user(cloud_module *m) {
  const char *account = user_get_account(the_user());
  cloud_fun_save_user_info(m, account != nullptr ? account : "");
}

}  // namespace

// ---- Registration of answer targets
// ---------------------------------------------------------------

void cloud_target_add(widget *w) {
  std::lock_guard<std::mutex> hold(g_post_lock);
  g_targets[get_widget_internal_id(w)] = w;
}
// Must run before the widget's memory is released. It waits for a post in progress, and once it
// returns no callback can find the widget any more.
void cloud_target_remove(widget *w) {
  std::lock_guard<std::mutex> hold(g_post_lock);
  g_targets.erase(get_widget_internal_id(w));
}

uint32_t cloud_answers_dropped(void) {
  return g_dropped.load();
}

cloud_module *cloud_current_module(void) {
  return g_module;
}

// ---- Settings -----------------------------------------------------------------------------------

int32_t cloud_get_save_pwd_len_from_vzm(void) {
  int32_t value = 0;
  char text[32] = "";
  if (vzm_settings_get_str_item(CLOUD_PWDLEN_KEY, text) != 0) return 0;
  value = atoi(text);
  return value > 0 && value < 256 ? value : 0;
}
int32_t cloud_update_save_pwd_len_to_vzm(int32_t length) {
  char text[32];
  snprintf(text, sizeof text, "%d", length);
  return vzm_settings_set_str_item(CLOUD_PWDLEN_KEY, text);
}

// ---- Statistics
// -----------------------------------------------------------------------------------

int32_t cloud_report_type_pv_list(void) {
  return stat_click_proc(nullptr, 0x05010000, 0, 0);
}
int32_t cloud_report_type_pv_bt(void) {
  return stat_click_proc(nullptr, 0x05010001, 0, 0);
}

namespace {
int32_t report_string(int32_t sub_id, const char *text, uint32_t length, const uint32_t *value) {
  stat_service *stat = nullptr;
  if (app_module_get_stat(&stat) != 0 || stat == nullptr) return -1;
  // Each stat call returns the id to use in the next one, so id is reassigned at every step. The
  // first negative value ends the report with -1 and nothing is sent.
  int32_t id = stat_create_action(stat, 201, sub_id);
  if (id < 0) return -1;
  if ((id = stat_set_str(stat, id, text, length)) < 0) return -1;
  if (value != nullptr && (id = stat_set_u32value(stat, id, *value)) < 0) return -1;
  return stat_send_action(stat, id);
}
}  // namespace

int32_t cloud_report_type_play(const uint8_t id[20], uint32_t source_type) {
  if (id == nullptr) return -1;
  char hex[41];
  // Each call writes two digits and a terminator, and the next call overwrites that terminator.
  // The last one lands in hex[40], so the length passed on is 40.
  for (int i = 0; i < 20; ++i) snprintf(hex + 2 * i, 3, "%02X", id[i]);
  return report_string(11, hex, 40, &source_type);
}
// The length is given explicitly as 40, so the caller's array needs no terminator.
int32_t web_download_report_type_play(const char cid40[40]) {
  return cid40 != nullptr ? report_string(13, cid40, 40, nullptr) : -1;
}
int32_t web_download_report_type_download(const char cid40[40]) {
  return cid40 != nullptr ? report_string(14, cid40, 40, nullptr) : -1;
}

// The comparisons are strict, so exactly 1024 gives "1024B". Above that the size is cut to one
// decimal, not rounded: 1536 gives "1.5KB", and 2047 gives "1.9KB" because 1023 * 10 / 1024 is 9.
// A tenth of 0 is left out, so 2048 gives "2KB".
void cloud_get_filesize_string(uint64_t size, char *out, int32_t room) {
  if (out == nullptr || room <= 0) return;
  uint64_t div = 1;
  const char *unit = "B";
  if (size > 1073741824ull) {
    div = 1073741824ull;
    unit = "GB";
  } else if (size > 1048576ull) {
    div = 1048576ull;
    unit = "MB";
  } else if (size > 1024ull) {
    div = 1024ull;
    unit = "KB";
  }
  unsigned whole = unsigned(size / div);
  // The remainder is smaller than div, at most just under 2^30, so multiplying it by 10 stays far
  // inside 64 bits.
  unsigned tenth = unsigned((size % div) * 10 / div);
  if (tenth != 0)
    snprintf(out, size_t(room), "%u.%u%s", whole, tenth, unit);
  else
    snprintf(out, size_t(room), "%u%s", whole, unit);
}

// ---- Life cycle
// ------------------------------------------------------------------------------------

void cloud_register(void) {
  app_module_scheduler_register_module(APP_MODULE_CLOUD, &kOps);
}

// The zeroed memory matters: null window pointers and pending ids of 0 are read everywhere as
// "none", so the module can be destroyed right after creation.
int32_t cloudplay_create(cloud_module **out) {
  if (out == nullptr) return QV_ERR_INVALID_ARGUMENT;
  *out = static_cast<cloud_module *>(calloc(1, sizeof(cloud_module)));
  if (*out == nullptr) return QV_ERR_OUT_OF_MEMORY;
  g_module = *out;
  return 0;
}

// Replaces the player query, and null brings the default back. It has an effect only on later
// calls of cloud_machine_display_level_init, since the level is stored in the module.
void cloud_set_capability_query(int32_t (*query)(int32_t *level)) {
  g_capability = query != nullptr ? query : default_capability;
}

int32_t cloud_machine_display_level_init(cloud_module *m) {
  if (m == nullptr) return -1;
  // Level 2 holds unless the query succeeds with a value from 1 to 4: an answer of 3 is taken, an
  // answer of 7 is not. Levels above 2 let a file play that has only a high address.
  m->display_level = 2;
  int32_t level = 0;
  if (g_capability(&level) == 0 && level >= 1 && level <= 4) m->display_level = level;
  return 0;
}

int32_t cloudplay_init(cloud_module *m) {
  if (m == nullptr) return -1;
  char state[CLOUD_TEXT_SIZE] = "";
  cloud_get_save_state_from_vzm(state);
  // Only the exact text "no" turns remembering off; an empty or unknown state counts as yes.
  // Automatic login still needs a stored account and digest as well.
  m->remember = strcmp(state, "no") == 0 ? 0 : 1;
  cloud_machine_display_level_init(m);
  return 0;
}

int32_t cloudplay_activate(cloud_module *m) {
  if (m == nullptr) return -1;
  // 1. Network status and its listener.
  m->no_network = system_call_get_current_network_status() == 0 ? 1 : 0;
  system_event *hub = nullptr;
  if (app_module_get_system_event(&hub) == 0 && hub != nullptr)
    system_event_register_network(hub, on_network, reinterpret_cast<intptr_t>(m));
  // 2. Pictures and the buffering indicator.
  cloud_load_resources();
  // Made only when missing, because cloudplay_inactivate destroys it and sets the pointer to null.
  if (m->buffing == nullptr) m->buffing = cloud_buffing_wnd_create(m);
  // 3. The user service knows the offline space uses it.
  user *u = the_user();
  user_set_cloud_status(u, 1);
  // Registered before the login state is looked at, so that the outcome of a login started below
  // reaches cloud_callback_UI_THREAD_user.
  user_register_status_change_callback_func(u, on_user_status, m);
  // 4. From nothing: logged in, automatic login, or the login window.
  if (m->page_state == CLOUD_PAGE_NONE) {
    if (user_login_status_check(u) == USER_STATUS_LOGGED_IN) {
      copy_account_from_user(m);
      ipad_cloud_switch_to_list_wnd(m);
    } else {
      char account[CLOUD_TEXT_SIZE] = "", digest[CLOUD_TEXT_SIZE] = "";
      cloud_get_account_from_vzm(account);
      cloud_get_md5_from_vzm(digest);
      // A logout recorded by the user service must be honoured before the test below. Clearing
      // remember here makes that test choose the login window even though account and digest are
      // still stored.
      if (user_login_get_logout(u) != 0) {
        m->remember = 0;
        cloud_update_save_state_to_vzm("no");
      }
      // Automatic login needs all three: an account, a digest and the wish to be remembered. If
      // one is missing the user has to log in by hand.
      if (account[0] == '\0' || digest[0] == '\0' || m->remember != 1) {
        m->login_wnd = cloud_register_wnd_create(m);
        m->page_state = m->login_wnd != nullptr ? CLOUD_PAGE_LOGIN : -1;
      } else {
        // No window until the login status answers.
        g_auto_login = true;
        cloud_fun_save_user_info(m, account);
        // A login already under way is not started a second time; its status callback will open
        // the right page.
        if (user_login_status_check(u) != USER_STATUS_LOGGING_IN) {
          user_set_account(u, account);
          user_login_type_md5(u, digest);
        }
      }
      explicit_bzero(digest, sizeof digest);
    }
  } else if (m->page_state == CLOUD_PAGE_LIST) {
    // 5. Back from another module: the saved rows again.
    m->list_wnd = cloud_list_wnd_create(m, 0);
    if (m->list_wnd != nullptr) cloud_list_wnd_restore(m->list_wnd, &m->saved_list);
  } else if (m->page_state == CLOUD_PAGE_BT) {
    m->bt_wnd = cloud_list_wnd_create(m, 1);
    if (m->bt_wnd != nullptr) cloud_list_wnd_restore(m->bt_wnd, &m->saved_bt);
  }
  return 0;
}

// Undoes cloudplay_activate. The list and BT pages keep their page_state and save their rows, so
// the next activation rebuilds them without asking the cloud again.
int32_t cloudplay_inactivate(cloud_module *m) {
  if (m == nullptr) return -1;
  system_event *hub = nullptr;
  if (app_module_get_system_event(&hub) == 0 && hub != nullptr)
    system_event_unregister_network(hub, on_network);
  cloud_buffing_wnd_destroy(m->buffing);
  m->buffing = nullptr;
  if (m->page_state == CLOUD_PAGE_LOGIN) {
    cloud_register_wnd_destroy(m->login_wnd);
    m->login_wnd = nullptr;
    // Back to no page, so that the next activation decides afresh between the list, automatic
    // login and the login window.
    m->page_state = CLOUD_PAGE_NONE;
  } else if (m->page_state == CLOUD_PAGE_LIST) {
    // The rows must be saved while the window still exists; cloud_list_wnd_restore reads them on
    // the next activation.
    cloud_list_wnd_save_info(m->list_wnd, &m->saved_list);
    cloud_list_wnd_destroy(m->list_wnd);
    m->list_wnd = nullptr;
  } else if (m->page_state == CLOUD_PAGE_BT) {
    cloud_list_wnd_save_info(m->bt_wnd, &m->saved_bt);
    cloud_list_wnd_destroy(m->bt_wnd);
    m->bt_wnd = nullptr;
  }
  cloud_help_wnd_destroy(m->help_wnd);
  m->help_wnd = nullptr;
  cloud_release_resources();
  user *u = the_user();
  user_set_cloud_status(u, 0);
  user_unregister_status_change_callback_func(u, on_user_status, m);
  // The windows are gone by now, so the answers would have no target. Cancelling also frees the
  // request records and resets the pending ids.
  cloud_fun_cancel_get_task_list(m);
  cloud_fun_cancel_get_vod_url(m);
  return 0;
}

// Frees windows, saved rows and the module, but does not unregister the network and user
// listeners. An active module must go through cloudplay_inactivate first, as cloud_shutdown does,
// because both listeners hold this pointer.
int32_t cloudplay_destroy(cloud_module *m) {
  if (m == nullptr) return -1;
  cloud_register_wnd_destroy(m->login_wnd);
  cloud_list_wnd_destroy(m->list_wnd);
  cloud_list_wnd_destroy(m->bt_wnd);
  cloud_help_wnd_destroy(m->help_wnd);
  cloud_buffing_wnd_destroy(m->buffing);
  cloud_rows_free(&m->saved_list);
  cloud_rows_free(&m->saved_bt);
  if (m->pending_bt != 0) {
    vzm_farlo_cancel(m->pending_bt);
    drop_request_by_action(m->pending_bt);
  }
  if (g_module == m) g_module = nullptr;
  // The block holds the account name and the cookie. explicit_bzero is used since a plain memset
  // just before free may be optimised away.
  explicit_bzero(m, sizeof *m);
  free(m);
  return 0;
}

void cloud_shutdown(void) {
  app_module_scheduler *s = scheduler();
  if (s == nullptr || s->_modules[APP_MODULE_CLOUD]._instance == nullptr) return;
  cloud_module *m = static_cast<cloud_module *>(s->_modules[APP_MODULE_CLOUD]._instance);
  if (s->_current == APP_MODULE_CLOUD) cloudplay_inactivate(m);
  cloudplay_destroy(m);
  // Marks the module as gone for the scheduler and makes a second call of cloud_shutdown return
  // early.
  s->_modules[APP_MODULE_CLOUD]._instance = nullptr;
  // Screenshot requests are never cancelled: what did not answer goes with the module.
  drop_all_requests();
}

// Destroys the pages only. page_state, the saved rows and the buffering indicator stay as they
// are, and each pointer is set to null so that a later destroy does not free it twice.
int32_t cloudplay_destroy_all_page(void) {
  cloud_module *m = g_module;
  if (m == nullptr) return 0;
  cloud_list_wnd_destroy(m->bt_wnd);
  m->bt_wnd = nullptr;
  cloud_list_wnd_destroy(m->list_wnd);
  m->list_wnd = nullptr;
  cloud_register_wnd_destroy(m->login_wnd);
  m->login_wnd = nullptr;
  cloud_help_wnd_destroy(m->help_wnd);
  m->help_wnd = nullptr;
  return 0;
}

// ---- Login ------------------------------------------------------------------------------------

int32_t cloud_fun_save_user_info(cloud_module *m, const char *account) {
  if (m == nullptr) return -1;
  snprintf(m->account, sizeof m->account, "%s", account != nullptr ? account : "");
  return 0;
}

// Returns 0 when a login was started, 1 when the account or the password is empty, and -1 without
// a module. The outcome of the login itself arrives later through cloud_callback_UI_THREAD_user.
// Account and password must not be null.
int32_t cloud_login_from_window(cloud_module *m, const char *account, const char *password) {
  if (m == nullptr) return -1;
  user *u = the_user();
  cloud_update_save_state_to_vzm(m->remember == 1 ? "yes" : "no");
  cloud_fun_save_user_info(m, account);
  // An empty account also clears the stored account and digest, so no automatic login can follow
  // from old values.
  if (account[0] == '\0') {
    cloud_update_account_to_vzm("");
    cloud_update_md5_to_vzm("");
    return 1;
  }
  // Tells a password the user typed from the placeholder text. Only a typed one may be hashed and
  // stored; hashing the placeholder would replace the good digest with a useless one.
  if (m->password_typed) {
    cloud_update_save_pwd_len_to_vzm(int32_t(strlen(password)));
    if (password[0] == '\0') return 1;
    user_set_account(u, account);
    user_set_password(u, password);
    user_login(u);
    // The digest is stored only when the user wants to be remembered.
    if (m->remember == 1) {
      char digest[MEMBER_DIGEST_LEN + 1] = "";
      encode_password_by_md5(password, uint32_t(strlen(password)), digest);
      cloud_update_md5_to_vzm(digest);
      explicit_bzero(digest, sizeof digest);
    }
    return 0;
  }
  // The placeholder: the stored digest stands for the password.
  if (password[0] == '\0') return 1;
  char digest[CLOUD_TEXT_SIZE] = "";
  cloud_get_md5_from_vzm(digest);
  user_set_account(u, account);
  user_login_type_md5(u, digest);
  explicit_bzero(digest, sizeof digest);
  return 0;
}

namespace {
// Storing "no" keeps the next start from logging in automatically, as cloudplay_init reads that
// setting back. The space figures are cleared only on request.
void reset_after_logout(cloud_module *m, int32_t clear_space) {
  m->remember = 0;
  cloud_update_save_state_to_vzm("no");
  if (clear_space) {
    m->space_ready = 0;
    cloud_user_set_space_info(0, 0, 0);
  }
}
}  // namespace

int32_t cloud_callback_UI_THREAD_user(cloud_module *m, user *u) {
  if (m == nullptr || u == nullptr) return -1;
  int32_t status = user_login_status_check(u);
  // While the automatic login is still running the flag is kept and no window opens. Any other
  // status ends it, and the code below then opens the list or the login window.
  if (m->page_state == CLOUD_PAGE_NONE && status == USER_STATUS_LOGGING_IN && g_auto_login)
    return 0;
  g_auto_login = false;
  switch (m->page_state) {
    case CLOUD_PAGE_NONE:
      if (status == USER_STATUS_LOGGED_IN) {
        copy_account_from_user(m);
        return ipad_cloud_switch_to_list_wnd(m);
      }
      // No login at all means a logout or an aborted login, so the remembered state goes before
      // the login window is made.
      if (status == USER_STATUS_NONE) reset_after_logout(m, 1);
      m->login_wnd = cloud_register_wnd_create(m);
      if (m->login_wnd == nullptr) return -1;
      m->page_state = CLOUD_PAGE_LOGIN;
      if (status == USER_STATUS_FAILED)
        ipad_cloud_register_wnd_on_error_status(m->login_wnd,
                                                get_member_error_info(user_login_get_errcode(u)));
      else if (status == USER_STATUS_LOGGING_IN)
        ipad_cloud_register_wnd_on_logining_status(m->login_wnd);
      ipad_cloud_register_wnd_update(m->login_wnd);
      return 0;
    case CLOUD_PAGE_LOGIN:
      if (status == USER_STATUS_LOGGED_IN) {
        copy_account_from_user(m);
        cloud_register_wnd_logged_in(m->login_wnd);
        return ipad_cloud_switch_to_list_wnd(m);
      }
      if (status == USER_STATUS_FAILED) {
        ipad_cloud_register_wnd_on_error_status(m->login_wnd,
                                                get_member_error_info(user_login_get_errcode(u)));
      } else if (status == USER_STATUS_LOGGING_IN) {
        ipad_cloud_register_wnd_on_logining_status(m->login_wnd);
      } else {
        reset_after_logout(m, 1);
        ipad_cloud_register_wnd_on_normal_status(m->login_wnd);
      }
      ipad_cloud_register_wnd_update(m->login_wnd);
      return 0;
    case CLOUD_PAGE_LIST:
    case CLOUD_PAGE_BT:
      // With content on screen only a logout matters; other changes of the login status leave the
      // page alone.
      if (status != USER_STATUS_NONE) return 0;
      reset_after_logout(m, m->page_state == CLOUD_PAGE_LIST);
      // The BT window has to go here, because ipad_cloud_switch_to_register_wnd destroys only the
      // login and list windows.
      if (m->page_state == CLOUD_PAGE_BT) {
        cloud_list_wnd_destroy(m->bt_wnd);
        m->bt_wnd = nullptr;
      }
      return ipad_cloud_switch_to_register_wnd(m);
    default:
      return 0;
  }
}

// ---- Pages
// ---------------------------------------------------------------------------------------

int32_t ipad_cloud_switch_to_register_wnd(cloud_module *m) {
  if (m == nullptr) return -1;
  // The new window is made before the old ones are destroyed, so a failure leaves the current page
  // and its state untouched.
  cloud_login_wnd *login = cloud_register_wnd_create(m);
  if (login == nullptr) return -1;
  cloud_register_wnd_destroy(m->login_wnd);
  m->login_wnd = login;
  cloud_list_wnd_destroy(m->list_wnd);
  m->list_wnd = nullptr;
  cloud_fun_cancel_get_task_list(m);
  cloud_fun_cancel_get_vod_url(m);
  m->page_state = CLOUD_PAGE_LOGIN;
  return 0;
}

int32_t cloud_fun_set_user_info(cloud_module *m) {
  if (m == nullptr) return -1;
  vzm_member_info info{};
  vzm_member_get_info(&info);
  m->vip_flag = int32_t(info._vip_flag);
  m->vip_rank = info._vip_rank;
  // A ready header line, which goes to the player with the play addresses: user id 42 gives
  // "Cookie: userid=42" followed by CR LF.
  snprintf(m->cookie, sizeof m->cookie, "Cookie: userid=%llu\r\n",
           static_cast<unsigned long long>(info._user_id));
  // One byte more than the field and zero-filled, so the copy is terminated even when the name
  // fills the field completely.
  char name[sizeof info._name + 1] = "";
  memcpy(name, info._name, sizeof info._name);
  char session[sizeof info._session_id + 1] = "";
  // The reported length is limited to the field's size, so the copy cannot run past either buffer.
  uint32_t session_len = info._session_id_len < sizeof info._session_id ? info._session_id_len
                                                                        : sizeof info._session_id;
  memcpy(session, info._session_id, session_len);
  // A user id of 0 is not passed on. The name goes into one of two arguments: the first when
  // _name_kind is 1, otherwise the second, with the first left empty.
  if (info._user_id != 0)
    vzm_farlo_set_user_info(info._user_id, info._name_kind == 1 ? name : "",
                            info._name_kind == 1 ? nullptr : name, int32_t(info._vip_rank),
                            session);
  explicit_bzero(session, sizeof session);
  explicit_bzero(&info, sizeof info);
  return 0;
}

int32_t ipad_cloud_switch_to_list_wnd(cloud_module *m) {
  if (m == nullptr) return -1;
  cloud_report_type_pv_list();
  cloud_fun_set_user_info(m);
  cloud_list_wnd *list = cloud_list_wnd_create(m, 0);
  if (list == nullptr) return -1;
  cloud_list_wnd_destroy(m->list_wnd);
  m->list_wnd = list;
  cloud_register_wnd_destroy(m->login_wnd);
  m->login_wnd = nullptr;
  // Coming back from the BT page: the rows saved when it opened are restored and no new request is
  // made.
  if (m->page_state == CLOUD_PAGE_BT) {
    cloud_list_wnd_destroy(m->bt_wnd);
    m->bt_wnd = nullptr;
    cloud_list_wnd_restore(m->list_wnd, &m->saved_list);
    m->page_state = CLOUD_PAGE_LIST;
    return 0;
  }
  m->page_state = CLOUD_PAGE_LIST;
  // An account without the flag gets its own view and no list request, so the buffering indicator
  // is not shown either.
  if (m->vip_flag == 0) {
    cloud_list_wnd_no_vip(m->list_wnd);
    return 0;
  }
  cloud_fun_get_task_list(m);
  cloud_buffing_wnd_show(m->buffing, 1);
  return 0;
}

int32_t ipad_cloud_switch_to_bt_wnd(cloud_module *m) {
  if (m == nullptr) return -1;
  cloud_report_type_pv_bt();
  cloud_list_wnd *bt = cloud_list_wnd_create(m, 1);
  if (bt == nullptr) return -1;
  m->bt_wnd = bt;
  // Must come before the list window is destroyed; these rows are what
  // ipad_cloud_switch_to_list_wnd restores on the way back.
  cloud_list_wnd_save_info(m->list_wnd, &m->saved_list);
  cloud_list_wnd_destroy(m->list_wnd);
  m->list_wnd = nullptr;
  m->page_state = CLOUD_PAGE_BT;
  return 0;
}

// ---- Requests -----------------------------------------------------------------------------------

int32_t cloud_fun_get_task_list(cloud_module *m) {
  if (m == nullptr || m->list_wnd == nullptr) return -1;
  // The space figures count as unknown until the answer sets them again.
  m->space_ready = 0;
  cloud_request *r =
      new_request(cloud_list_wnd_list(m->list_wnd), cloud_list_wnd_window(m->list_wnd), nullptr);
  if (r == nullptr) return -1;
  vzm_farlo_task_list_param p{};
  p._file_attribute = 1;
  p._type = 2;
  p._offset = 0;
  p._count = 1500;
  void *token = register_request(r);
  p._user_data = token;
  p._callback = ipad_cloud_callback_VZM_THEAD_get_task_list;
  uint32_t id = 0;
  int32_t ret = vzm_farlo_get_task_list(&p, &id);
  if (ret != 0) {
    // Refused at once (no service host, no user): handled as its error answer.
    cloud_request *mine = take_request(token);
    // A null record means the callback has already taken this request, and the error then goes to
    // id 0 instead of a window.
    uint32_t target = mine != nullptr ? mine->target : 0;
    free(mine);
    post_error(target, 1, ret);
    return ret;
  }
  // Goes by token, since r may already be freed by an answer that came during the call above.
  set_action(token, id);
  m->pending_list = id;
  return 0;
}

// Safe to call with nothing pending. The client is told first, so that no callback can still want
// the record that is dropped next.
int32_t cloud_fun_cancel_get_task_list(cloud_module *m) {
  if (m == nullptr) return -1;
  if (m->pending_list != 0) {
    vzm_farlo_cancel(m->pending_list);
    drop_request_by_action(m->pending_list);
  }
  m->pending_list = 0;
  return 0;
}

int32_t cloud_fun_cancel_get_vod_url(cloud_module *m) {
  if (m == nullptr) return -1;
  if (m->pending_vod != 0) {
    vzm_farlo_cancel(m->pending_vod);
    drop_request_by_action(m->pending_vod);
  }
  m->pending_vod = 0;
  return 0;
}

// m->bt_task_id must be set beforehand, as cloud_choose_row does. The refresh flag only selects
// the callback, and with it the event the window receives.
int32_t cloud_request_bt_list(cloud_module *m, cloud_list_wnd *from, int32_t refresh) {
  cloud_request *r = new_request(cloud_list_wnd_list(from), cloud_list_wnd_window(from), nullptr);
  if (r == nullptr) return -1;
  vzm_farlo_bt_file_list_param p{};
  p._bt_task_id = m->bt_task_id;
  p._file_attribute = 1;
  p._type = 2;
  p._offset = 0;
  p._count = 1500;
  void *token = register_request(r);
  p._user_data = token;
  p._callback = refresh ? _cloud_bt_wnd_VZM_THEAD_refresh_bt : _cloud_list_wnd_VZM_THEAD_get_bt;
  uint32_t id = 0;
  int32_t ret = vzm_farlo_get_bt_task_file_list(&p, &id);
  if (ret != 0) {
    // Refused at once (no service host, no user): handled as its error answer.
    cloud_request *mine = take_request(token);
    uint32_t target = mine != nullptr ? mine->target : 0;
    free(mine);
    post_error(target, 4, ret);
    return ret;
  }
  set_action(token, id);
  m->pending_bt = id;
  return 0;
}

int32_t cloud_request_vod_url(cloud_module *m, cloud_list_wnd *from, const cloud_task_item *item) {
  cloud_request *r =
      new_request(cloud_list_wnd_list(from), cloud_list_wnd_window(from), item->name);
  if (r == nullptr) return -1;
  vzm_farlo_vod_url_param p{};
  p._device_width = 1024;
  p._device_height = 768;
  p._file_size = item->size;
  memcpy(p._cid, item->cid, 20);
  memcpy(p._gcid, item->gcid, 20);
  void *token = register_request(r);
  p._user_data = token;
  p._callback = _cloud_list_wnd_VZM_THEAD_get_vod_url;
  uint32_t id = 0;
  int32_t ret = vzm_farlo_get_vod_url(&p, &id);
  if (ret != 0) {
    // Refused at once (no service host, no user): handled as its error answer.
    cloud_request *mine = take_request(token);
    uint32_t target = mine != nullptr ? mine->target : 0;
    free(mine);
    post_error(target, 2, ret);
    return ret;
  }
  set_action(token, id);
  m->pending_vod = id;
  return 0;
}

// The row is the requester and there is no target window. No action id is recorded, so such a
// request cannot be cancelled one by one; an answer for a destroyed row is dropped in post_to.
int32_t cloud_request_screenshot(widget *row, const uint8_t gcid[20]) {
  std::string folder =
      std::string(get_temporary_path() != nullptr ? get_temporary_path() : "") + "CLOUD_Poster/";
  cloud_request *r = new_request(row, nullptr, nullptr);
  if (r == nullptr) return -1;
  void *token = register_request(r);
  vzm_farlo_screenshot_param p{};
  p._file_count = 1;
  p._gcids = gcid;
  p._shot_size = 0;
  p._folder = folder.c_str();
  p._refresh = 1;
  p._user_data = token;
  p._callback = _cloud_callback_VZM_THEAD_get_screenshot;
  uint32_t id = 0;
  int32_t ret = vzm_farlo_get_screenshot(&p, &id);
  // A refusal is only returned, without an error event. Taking the record by token avoids a double
  // free if the callback already had it, and free accepts the null that results.
  if (ret != 0) free(take_request(token));
  return ret;
}

// ---- Answers on the UI thread
// ----------------------------------------------------------------------

int32_t _cloud_callback_UI_THEAD_get_task_list(cloud_module *m, void *param) {
  cloud_list_answer *a = static_cast<cloud_list_answer *>(param);
  if (m == nullptr || a == nullptr) return 0;
  // Cleared before any early return, so that a later cancel does not aim at a request that is
  // already answered.
  m->pending_list = 0;
  cloud_buffing_wnd_show(m->buffing, 0);
  // The list that asked may have been destroyed since, for example by a change of page. Its answer
  // is then ignored, space figures included.
  if (!is_widget_internal_id_valid(a->requester) || m->list_wnd == nullptr) return 0;
  m->space_ready = 1;
  m->total_space = a->total_space;
  m->available_space = a->available_space;
  cloud_user_set_space_info(1, a->total_space, a->available_space);
  if (a->entries.empty()) {
    cloud_list_wnd_no_list(m->list_wnd);
    return 0;
  }
  cloud_list_wnd_has_list(m->list_wnd);
  for (const vzm_farlo_task_entry &e : a->entries) {
    cloud_task_item item{};
    // The cloud client hands task names decoded already.
    snprintf(item.name, sizeof item.name, "%.*s", int(strnlen(e._name, sizeof e._name)), e._name);
    item.size = e._file_size;
    memcpy(item.cid, e._cid, 20);
    memcpy(item.gcid, e._gcid, 20);
    item.task_id = e._task_id;
    item.type = e._resource_type;
    item.state = e._download_status;
    item.module = m;
    // A nonzero return ends the filling, and the rows added so far stay.
    if (cloud_list_wnd_add_item(m->list_wnd, &item) != 0) break;
  }
  cloud_list_wnd_finish(m->list_wnd);
  return 0;
}

int32_t _cloud_list_wnd_callback_UI_THEAD_get_bt_list(cloud_module *m, void *param,
                                                      int32_t refresh) {
  cloud_bt_answer *a = static_cast<cloud_bt_answer *>(param);
  if (m == nullptr || a == nullptr) return 0;
  m->pending_bt = 0;
  cloud_buffing_wnd_show(m->buffing, 0);
  if (!is_widget_internal_id_valid(a->requester)) return 0;
  if (!refresh) {
    // A first listing opens the BT page, and only if the list page is still showing. The switch
    // destroys the list window, which is why the requester is checked before it.
    if (m->page_state != CLOUD_PAGE_LIST || ipad_cloud_switch_to_bt_wnd(m) != 0) return 0;
  }
  if (m->bt_wnd == nullptr) return 0;
  for (const vzm_farlo_bt_file_entry &e : a->entries) {
    cloud_task_item item{};
    // BT file names come percent-encoded; a name that does not decode stays as given.
    char raw[sizeof e._name + 1] = "";
    memcpy(raw, e._name, sizeof e._name);
    // For example "a%20b" becomes "a b". A negative return selects the raw text, which is
    // terminated because raw has one byte more than the field.
    if (url_object_decode_ex(raw, item.name, int32_t(sizeof item.name)) < 0)
      snprintf(item.name, sizeof item.name, "%s", raw);
    item.size = e._file_size;
    memcpy(item.cid, e._cid, 20);
    memcpy(item.gcid, e._gcid, 20);
    item.state = e._download_status;
    item.module = m;
    if (cloud_list_wnd_add_item(m->bt_wnd, &item) != 0) break;
  }
  cloud_list_wnd_finish(m->bt_wnd);
  return 0;
}

int32_t _cloud_callback_UI_THEAD_get_vod_url(cloud_module *m, cloud_vod_url_result *v) {
  if (m == nullptr || v == nullptr) return 0;
  m->pending_vod = 0;
  cloud_buffing_wnd_show(m->buffing, 0);
  if (!is_widget_internal_id_valid(v->requester)) return 0;
  bool high = v->high[0] != '\0', normal = v->normal[0] != '\0';
  // On levels up to 2 a high address alone is not played: the user is told that transcoding is
  // unfinished.
  if (m->display_level <= 2 && high && !normal) {
    show_message("转码未完成，请稍后重试!");
    return 0;
  }
  // Playable is any normal address, or a high one on level 3 or 4. With neither address nothing
  // happens. Both are handed to the player when present.
  if (!((high && m->display_level > 2) || normal)) return 0;
  player_param *p = static_cast<player_param *>(calloc(1, sizeof(player_param)));
  if (p == nullptr) return 0;
  p->type = 8;
  snprintf(p->cloud.title, sizeof p->cloud.title, "%s", v->name);
  snprintf(p->cloud.extra, sizeof p->cloud.extra, "%s", m->cookie);
  snprintf(p->cloud.url2, sizeof p->cloud.url2, "%s", v->normal);
  snprintf(p->cloud.url3, sizeof p->cloud.url3, "%s", v->high);
  memcpy(p->cloud.report, v->cid, sizeof p->cloud.report);
  app_module_scheduler *s = scheduler();
  if (s != nullptr)
    app_module_scheduler_switch(s, APP_MODULE_PLAYER, APP_MODULE_CLOUD, nullptr, p, 0,
                                APP_MODULE_CLOUD);
  // The parameter block stays owned here and is freed whether or not there was a scheduler to
  // switch.
  free(p);
  return 0;
}

// The pending id is cleared and the indicator hidden before the message opens. An unknown kind
// only hides the indicator.
int32_t cloud_UI_THEAD_on_error_handle(cloud_module *m, int32_t kind) {
  if (m == nullptr) return 0;
  if (kind == 1) m->pending_list = 0;
  if (kind == 2) m->pending_vod = 0;
  if (kind == 4) m->pending_bt = 0;
  cloud_buffing_wnd_show(m->buffing, 0);
  if (kind == 1) show_message("拉取任务列表失败，请稍后重试！");
  if (kind == 2) show_message("拉取点播地址失败，请稍后重试！");
  if (kind == 4) show_message("拉取BT任务列表失败，请稍后重试！");
  return 0;
}

// ---- Choosing a row
// -------------------------------------------------------------------------------

int32_t cloud_choose_row(cloud_module *m, cloud_list_wnd *from, const cloud_task_item *item,
                         int32_t bt) {
  if (m == nullptr || item == nullptr) return -1;
  if (bt) {
    static const char *const texts[] = {"BT任务等待中，请稍后重试!", "BT任务进行中，请稍后重试!",
                                        "BT任务已暂停，请到PC端重启任务!", nullptr,
                                        "BT任务转码失败，请到PC端重启任务!"};
    // Only state 3 can be played, so its slot in the table is null. States 0, 1, 2 and 4 show
    // their text, and a value outside 0 to 4 does nothing.
    if (item->state == 3) {
      cloud_buffing_wnd_show(m->buffing, 1);
      return cloud_request_vod_url(m, from, item);
    }
    if (item->state >= 0 && item->state <= 4 && texts[item->state] != nullptr)
      show_message(texts[item->state]);
    return 0;
  }
  cloud_buffing_wnd_show(m->buffing, 1);
  // Type 5 is a BT task: it has files of its own, so its file list is requested instead of a play
  // address. Its name and id are stored first, because the request and the BT page outlive the
  // row.
  if (item->type == 5) {
    snprintf(m->bt_task_name, sizeof m->bt_task_name, "%s", item->name);
    m->bt_task_id = item->task_id;
    return cloud_request_bt_list(m, from, 0);
  }
  return cloud_request_vod_url(m, from, item);
}

// ---- Network ------------------------------------------------------------------------------------

int32_t cloud_callback_network_handler(cloud_module *m, int32_t, int32_t current) {
  if (m == nullptr) return -1;
  m->no_network = current == 0 ? 1 : 0;
  // Comes after no_network is set, so the headers are drawn with the new state.
  cloud_repaint_headers(m);
  // Only status 2, the 3G network, warns about traffic. With local downloads running the user is
  // asked; otherwise a notice about playing is enough.
  if (current != 2) return 0;
  if (cloud_local_has_running_task()) {
    static const char *const yes_no[] = {"是", "否"};
    app_common_show_msg_wnd(
        "提示", "您当前使用的是3G网络，继续下载本地视频会消耗3G流量，是否下载？", 2,
        [](int32_t index, void *) -> int32_t {
          // Only index 1 pauses the local tasks; any other answer lets the downloads go on.
          if (index == 1) cloud_local_pause_all();
          return 0;
        },
        yes_no, nullptr);
  } else {
    show_message("当前为3G网络，播放将产生流量费!");
  }
  return 0;
}
