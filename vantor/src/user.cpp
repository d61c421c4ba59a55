// The member account and its login state.
#include "user.h"

#include <string.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>

#include "canvas/canvas.h"
#include "cloud_account.h"
#include "common/qv_define.h"
#include "event/event.h"
#include "event/event_dispatcher.h"
#include "interface/linux/resource_path.h"
#include "resourcemanager/resource_manager.h"
#include "service_jobs.h"
#include "user_login.h"
#include "vzm/member/member_interface.h"
#include "vzm/member/member_utility.h"
#include "vzm/vz_task_manager.h"
#include "widget/widget.h"
#include "window/window.h"

namespace {

// The window the member callback posts to: set while a user record lives.
std::mutex g_answer_lock;
// Both are read and written under g_answer_lock. There is one registration at a time: creating
// another user replaces it.
window *g_answer_window = nullptr;
user *g_answer_user = nullptr;

// Made on the heap by post_answer. on_answer does not free it, since free_answer is passed along
// with the event for that.
struct login_answer {
  user *u;
  int32_t result;
  int32_t code;
};

void free_answer(void *param) {
  delete static_cast<login_answer *>(param);
}

// Frees an owned text, its bytes wiped first (it may be the password).
void free_text(char *&text) {
  if (text == nullptr) return;
  // A plain memset right before free could be dropped by the optimizer; explicit_bzero is not.
  explicit_bzero(text, strlen(text));
  free(text);
  text = nullptr;
}

// Two nulls give 0 and a single null gives 1, both without touching the field.
int32_t set_text(user *u, char *user::*field, const char *text) {
  if (u == nullptr || text == nullptr) return (u == nullptr && text == nullptr) ? 0 : 1;
  // The copy is made before the old text is freed. Short memory therefore leaves the field as it
  // was, and passing the field's own current text works.
  char *copy = strdup(text);
  if (copy == nullptr) return -1;
  free_text(u->*field);
  u->*field = copy;
  return 0;
}

void call_listeners(user *u) {
  // A listener may unregister itself: the walk runs over a copy.
  std::vector<user_status_listener> listeners = u->listeners;
  // The copy keeps the loop valid while listeners change the list. One removed by an earlier
  // listener is skipped through the lookup below, and one added during the walk is first told at
  // the next change.
  for (const user_status_listener &l : listeners) {
    bool still =
        std::any_of(u->listeners.begin(), u->listeners.end(),
                    [&](const user_status_listener &x) { return x.callback == l.callback; });
    if (still) l.callback(u, l.data);
  }
}

int32_t on_answer(widget *, int32_t, void *param, int32_t *) {
  login_answer *a = static_cast<login_answer *>(param);
  if (a == nullptr) return 0;
  user *u = nullptr;
  {
    // Only this thread changes the record's registration: it stays while the handler runs.
    std::lock_guard<std::mutex> hold(g_answer_lock);
    // The lock covers only this read. A listener called from user_login_result may start a login
    // that fails at once, and post_answer would then wait for the same lock on the same thread.
    u = g_answer_user;
  }
  // An answer for a user that is no longer the registered one is dropped; a->u is compared here,
  // not followed.
  if (u == nullptr || u != a->u) return 0;
  user_login_result(u, a->result, a->code);
  return 0;
}

// Posts a result to the answer window as the member callback does (also for a login that could
// not be started, so that it ends like any other failure).
void post_answer(int32_t result, int32_t code) {
  // Held until the event is posted: user_uninit clears the window under this lock before
  // destroying it, so the window cannot disappear between the test and the post.
  std::lock_guard<std::mutex> hold(g_answer_lock);
  if (g_answer_window == nullptr) return;
  login_answer *a = new (std::nothrow) login_answer{g_answer_user, result, code};
  if (a == nullptr) return;  // short memory: the result is dropped
  service_post_event(&g_answer_window->base, USER_EVENT_LOGIN_ANSWER, a, free_answer);
}

// The automatic login with what the offline space remembered.
void user_init_for_cloudplay(user *u) {
  u->login_status = USER_STATUS_NONE;
  char account[CLOUD_TEXT_SIZE] = "", digest[CLOUD_TEXT_SIZE] = "", state[CLOUD_TEXT_SIZE] = "";
  cloud_get_account_from_vzm(account);
  cloud_get_md5_from_vzm(digest);
  cloud_get_save_state_from_vzm(state);
  // All three are needed: an account, its digest and the saved state "yes". With any of them
  // missing the status stays USER_STATUS_NONE and no login starts.
  if (account[0] != '\0' && digest[0] != '\0' && strcmp(state, "yes") == 0) {
    // The account has to be set first, because user_login_type_md5 takes it from the record.
    user_set_account(u, account);
    user_login_type_md5(u, digest);
  }
  explicit_bzero(digest, sizeof digest);
}

void load_login_resources(void) {
  const char *folder = get_resource_path();
  if (folder == nullptr) return;
  // One known picture stands for the whole set: when it is found, the file is not loaded again.
  if (get_resource2("user_login_window", "headbar") != nullptr) return;
  load_resource_from_xmlfile((std::string(folder) + "login_window_res.xml").c_str());
}

}  // namespace

int32_t user_create(user **slot) {
  if (slot == nullptr) return QV_ERR_INVALID_ARGUMENT;
  *slot = nullptr;
  // The braces zero every member, so the texts and the canvas start as null and user_uninit can
  // run on a fresh record.
  user *u = new (std::nothrow) user{};
  if (u == nullptr) return -1;
  load_login_resources();
  rect none{0, 0, 0, 0};
  u->answer_window = create_window(USER_ANSWER_WINDOW_ID, &none, 0, 0);
  if (u->answer_window == nullptr) {
    delete u;
    return -1;
  }
  u->answer_window_id = get_widget_internal_id(&u->answer_window->base);
  connect_event(&u->answer_window->base, USER_EVENT_LOGIN_ANSWER, nullptr, on_answer, 1);
  {
    // Registered before the automatic login below, as post_answer drops results while no window is
    // set.
    std::lock_guard<std::mutex> hold(g_answer_lock);
    g_answer_window = u->answer_window;
    g_answer_user = u;
  }
  *slot = u;
  user_init_for_cloudplay(u);
  return 0;
}

// Empties the record but leaves its memory to the caller; user_destroy adds the delete. Since the
// record ends up zeroed, a second call finds nothing more to release.
int32_t user_uninit(user *u) {
  if (u == nullptr) return -1;
  // The member's windows go with the service they belong to.
  user_login_close_windows();
  {
    std::lock_guard<std::mutex> hold(g_answer_lock);
    // Another user may have taken over the registration since; it then stays in place.
    if (g_answer_user == u) {
      g_answer_window = nullptr;
      g_answer_user = nullptr;
    }
  }
  // Comes after the registration is cleared, so the member callback cannot post to a window being
  // destroyed.
  if (u->answer_window != nullptr && is_widget_internal_id_valid(u->answer_window_id))
    destroy_window(u->answer_window);
  u->answer_window = nullptr;
  u->listeners.clear();
  free_text(u->account);
  free_text(u->password);
  free_text(u->expire_date);
  if (u->pic_canvas != nullptr) destroy_canvas(u->pic_canvas);
  explicit_bzero(u->session_id, sizeof u->session_id);
  *u = user{};
  return 0;
}

int32_t user_destroy(user *u) {
  if (u == nullptr) return -1;
  user_uninit(u);
  delete u;
  return 0;
}

// Hashes the stored password and goes on with the digest, which is wiped once the login call is
// back. A missing password is hashed as the empty text.
int32_t user_login(user *u) {
  if (u == nullptr) return -1;
  char digest[MEMBER_DIGEST_LEN + 1] = "";
  const char *password = u->password != nullptr ? u->password : "";
  encode_password_by_md5(password, uint32_t(strlen(password)), digest);
  int32_t ret = user_login_type_md5(u, digest);
  explicit_bzero(digest, sizeof digest);
  return ret;
}

// Returns 0 even when the login could not be started. The outcome reaches the caller through the
// status and the listeners, by way of on_answer.
int32_t user_login_type_md5(user *u, const char *password_md5) {
  if (u == nullptr) return -1;
  const char *account = u->account != nullptr ? u->account : "";
  vzm_settings_set_bool_item("ui.member.auto_login", 0);
  vzm_settings_set_str_item("ui.member.name", account);
  // Set before the login starts, so that its answer has somewhere to go.
  vzm_member_set_callback_func(user_login_callback_for_vzm);
  int32_t ret = vzm_member_encode_login(account, password_md5 != nullptr ? password_md5 : "");
  cloud_update_account_to_vzm(account);
  // An answer that comes in early is only posted, so it is handled after this status is set and
  // does not get overwritten by it.
  u->login_status = USER_STATUS_LOGGING_IN;
  call_listeners(u);
  // A login the member client did not start ends as a failure with its code, not in a status
  // that never changes.
  if (ret != 0) post_answer(1, ret);
  return 0;
}

int32_t user_ui_login(user *u, widget *owner, const char *title) {
  if (u == nullptr || owner == nullptr) return -1;
  if (u->login_status == USER_STATUS_LOGGING_IN || u->login_status == USER_STATUS_LOGGED_IN)
    return -1;
  user_login_record *record = nullptr;
  if (user_login_create(&record) != 0) return -1;
  // The record is destroyed here only when the window could not be set up; after a success this
  // function keeps no hold on it.
  if (user_login_init(record, u, owner, 0, title) != 0) {
    user_login_destroy(record);
    return -1;
  }
  return 0;
}

// Clears the settings and the record first and tells the listeners last, so they already see the
// logged-out state.
int32_t user_logout(user *u) {
  if (u == nullptr) return -1;
  vzm_settings_set_str_item("ui.member.name", "");
  vzm_settings_set_int_item("ui.member.loginstatus", 0);
  vzm_settings_set_int_item("ui.member.viprank", 0);
  vzm_settings_set_bool_item("ui.member.isvip", 0);
  vzm_settings_set_str_item("ui.member.userid", "0");
  free_text(u->account);
  free_text(u->password);
  u->vip_flag = 0;
  u->vip_rank = 0;
  u->user_id = 0;
  // Stays 1 until a login succeeds.
  u->logout = 1;
  u->login_status = USER_STATUS_NONE;
  u->owner_id = 0;
  u->owner = nullptr;
  vzm_member_logout();
  call_listeners(u);
  return 0;
}

// The saved "no" keeps user_init_for_cloudplay from logging in at the next creation. user_logout
// alone leaves the saved state as it is.
int32_t user_ui_logout(user *u) {
  if (u == nullptr) return -1;
  user_logout(u);
  cloud_update_save_state_to_vzm("no");
  return 0;
}

// With the owner forgotten, a failure that arrives later opens no login window.
int32_t user_login_reset(user *u) {
  if (u == nullptr) return -1;
  u->login_status = USER_STATUS_NONE;
  u->owner_id = 0;
  u->owner = nullptr;
  call_listeners(u);
  return 0;
}

// Only tells the listeners the current status again; no login is started here.
int32_t user_auto_login_scheduler(user *u) {
  if (u == nullptr) return -1;
  call_listeners(u);
  return 0;
}

// The callback alone identifies a listener. Registering it again with other data returns 0 and
// keeps the first data.
int32_t user_register_status_change_callback_func(user *u, user_status_callback cb, void *data) {
  if (u == nullptr || cb == nullptr) return -1;
  for (const user_status_listener &l : u->listeners)
    if (l.callback == cb) return 0;
  u->listeners.push_back(user_status_listener{cb, data});
  return 0;
}

// The data argument is ignored, and a callback that was not registered also gives 0.
int32_t user_unregister_status_change_callback_func(user *u, user_status_callback cb, void *) {
  if (u == nullptr) return -1;
  for (auto it = u->listeners.begin(); it != u->listeners.end(); ++it) {
    if (it->callback == cb) {
      u->listeners.erase(it);
      break;
    }
  }
  return 0;
}

int32_t user_set_account(user *u, const char *text) {
  return set_text(u, &user::account, text);
}
int32_t user_set_password(user *u, const char *text) {
  return set_text(u, &user::password, text);
}
int32_t user_set_expire_date(user *u, const char *text) {
  return set_text(u, &user::expire_date, text);
}

// The id is raw bytes without a terminator, so session_id_len must be used with it. A length of 64
// is accepted; 0 or 65 gives -1 and keeps the previous id.
int32_t user_set_session_id(user *u, const char *bytes, int32_t length) {
  if (u == nullptr || bytes == nullptr || length <= 0 || length > USER_SESSION_ID_SIZE) return -1;
  memcpy(u->session_id, bytes, size_t(length));
  u->session_id_len = length;
  return 0;
}

int32_t user_set_account_user_id(user *u, uint64_t id) {
  if (u == nullptr) return -1;
  u->user_id = id;
  return 0;
}

// The id is taken while the widget is alive; user_login_result later uses it to decide whether the
// pointer may still be followed.
int32_t user_set_owner_id(user *u, widget *owner) {
  if (u == nullptr) return -1;
  u->owner = owner;
  u->owner_id = owner != nullptr ? get_widget_internal_id(owner) : 0;
  return 0;
}

int32_t user_set_cloud_status(user *u, int32_t status) {
  if (u == nullptr) return -1;
  u->cloud_status = status;
  return 0;
}

// The record owns the canvas from here on: user_uninit destroys it.
int32_t user_set_pic_canvas(user *u, canvas *c) {
  if (u == nullptr) return -1;
  u->pic_canvas = c;
  return 0;
}

// The text getters return the record's own memory, which a later set, a logout (account and
// password) or user_uninit frees.
const char *user_get_account(user *u) {
  return u != nullptr ? u->account : nullptr;
}
const char *user_get_password(user *u) {
  return u != nullptr ? u->password : nullptr;
}
const char *user_get_expire_date(user *u) {
  return u != nullptr ? u->expire_date : nullptr;
}
int32_t user_get_account_vip_rank(user *u) {
  return u != nullptr ? u->vip_rank : 0;
}
int32_t user_account_is_vip(user *u) {
  return u != nullptr ? u->vip_flag : 0;
}
uint64_t user_get_account_user_id(user *u) {
  return u != nullptr ? u->user_id : 0;
}
canvas *user_get_pic_canvas(user *u) {
  return u != nullptr ? u->pic_canvas : nullptr;
}
int32_t user_login_get_errcode(user *u) {
  return u != nullptr ? u->errcode : 0;
}
int32_t user_login_get_logout(user *u) {
  return u != nullptr ? u->logout : 0;
}
// A null user counts as failed, not as logged out.
int32_t user_login_status_check(user *u) {
  return u != nullptr ? u->login_status : USER_STATUS_FAILED;
}

void user_login_callback_for_vzm(int32_t result, int32_t code) {
  post_answer(result, code);
}

// Result 0 is a success and 1 a failure. Another value only stores the code: the status stays and
// no listener is called.
int32_t user_login_result(user *u, int32_t result, int32_t code) {
  if (u == nullptr) return -1;
  u->errcode = code;
  if (result == 0) {
    vzm_member_info info{};
    vzm_member_get_info(&info);
    vzm_settings_set_int_item("ui.member.viprank", int32_t(info._vip_rank));
    vzm_settings_set_bool_item("ui.member.isvip", info._vip_flag != 0 ? 1 : 0);
    vzm_settings_set_int_item("ui.member.loginstatus", 2);
    char id[32];
    snprintf(id, sizeof id, "%llu", static_cast<unsigned long long>(info._user_id));
    vzm_settings_set_str_item("ui.member.userid", id);
    u->user_id = info._user_id;
    u->vip_rank = int32_t(info._vip_rank);
    u->vip_flag = int32_t(info._vip_flag);
    // Cut to the field's size because user_set_session_id refuses longer ids outright: 80 bytes
    // become 64. With a length of 0 the call is skipped.
    uint32_t session_len = std::min<uint32_t>(info._session_id_len, USER_SESSION_ID_SIZE);
    if (session_len > 0) user_set_session_id(u, info._session_id, int32_t(session_len));
    // The extra zeroed byte ends the text even when the date fills its whole field.
    char expiry[sizeof info._vip_expiry_date + 1] = "";
    memcpy(expiry, info._vip_expiry_date, sizeof info._vip_expiry_date);
    user_set_expire_date(u, expiry);
    u->login_status = USER_STATUS_LOGGED_IN;
    u->logout = 0;
    cloud_report_type_login(u->account, uint32_t(u->vip_flag), uint32_t(u->vip_rank));
    // The record holds the session and the login block: nothing of it stays on the stack.
    explicit_bzero(&info, sizeof info);
  } else if (result == 1) {
    bool owner_alive =
        u->owner != nullptr && u->owner_id != 0 && is_widget_internal_id_valid(u->owner_id) != 0;
    // The login window comes back, with the code, only over an owner that still exists and while
    // cloud_status is not 1. Otherwise no window opens: the status is failed for cloud_status 1
    // and none for the rest, as when an automatic login without an owner fails.
    if (owner_alive && u->cloud_status != 1) {
      u->login_status = USER_STATUS_FAILED;
      user_login_record *record = nullptr;
      if (user_login_create(&record) == 0 &&
          user_login_init(record, u, u->owner, code, nullptr) != 0)
        user_login_destroy(record);
    } else {
      u->login_status = u->cloud_status == 1 ? USER_STATUS_FAILED : USER_STATUS_NONE;
    }
  } else {
    return 0;
  }
  // Both outcomes meet here, after the status has its final value.
  call_listeners(u);
  return 0;
}
