// The member client's module: the login record, the member state and the member record handed
// to the application.
#include "vzm/member/member_impl.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/qv_define.h"
#include "vzm/member/member_utility.h"
#include "vzm/scheduler.h"
#include "vzm/vz_interface.h"
#include "vzm/vz_task_manager.h"
#include "vzm/wz_asyn_frame.h"
#include "vzm/wz_modules.h"
#include "vzm/wz_settings.h"

namespace {

// Member states.
enum { kStarted = 0, kLoggingIn = 1, kLoggedIn = 2, kLoggedOut = 3, kFailed = 4 };

// Keeps one member's login state in a single global record and moves it between started, logging
// in, logged in, logged out and failed. A login fills the credentials, hands a copy to the
// protocol state and starts the exchange; the answer handlers later report success or failure,
// which take effect only while a login is running. Success turns the protocol's answers into the
// member record that the getters copy out. The application's calls check entry and arguments, then
// run the matching handler through wz_post_waited. Initialization has to come first, since login
// is refused until it has finished.
struct member_module_data {
  int32_t client_kind;
  int32_t state;
  vzm_member_callback callback;
  member_login_record record;
  uint64_t user_id;
  char session_id[64];
  int32_t session_id_len;
  vzm_member_info info;
};

member_module_data g_member;
// Kept apart from the state because a zeroed g_member already reads as kStarted; this flag tells
// whether the module is really initialized.
bool g_started = false;

// Event 0 reports a successful login, 1 a failed one with its code, and 2 a saved picture. Without
// a callback the event is dropped.
void notify(int32_t event, int32_t code) {
  if (g_member.callback != nullptr) g_member.callback(event, code);
}

void copy_text(char *to, size_t room, const char *from) {
  snprintf(to, room, "%s", from);
}

// The title in the record's 16 bytes, cut at a character boundary.
void copy_title(char *to, const char *title) {
  size_t len = strlen(title);
  // The terminator takes one byte, so at most 15 remain. With eight two-byte characters, byte 15
  // is a continuation byte, and the cut moves back to 14, keeping seven whole characters.
  if (len >= 16) {
    len = 15;
    while (len > 0 && (static_cast<unsigned char>(title[len]) & 0xC0) == 0x80) --len;
  }
  memcpy(to, title, len);
  to[len] = '\0';
}

// A path that does not fit the record's field is left out rather than cut to another name.
void set_picture_path(const member_protocal_impl *p) {
  char *path = g_member.info._picture_path;
  size_t room = sizeof g_member.info._picture_path;
  // The lengths limit how much of each part is read, so neither needs a terminator.
  int written = snprintf(path, room, "%.*s%.*s", int(p->picture_folder_len), p->picture_folder,
                         int(p->picture_name_len), p->picture_name);
  // snprintf returns the length it wanted to write, so a value of room or more means the path was
  // cut. The emptied field makes member_get_picture_filepath return -1.
  if (written < 0 || size_t(written) >= room) memset(path, 0, room);
}

void fill_record() {
  const member_protocal_impl *p = member_protocal_state();
  const member_login_answer &login = p->login_answer;
  const member_user_info_answer &user = p->user_info;
  const member_vip_answer &vip = p->vip_answer;
  vzm_member_info &info = g_member.info;
  // Cleared first so that nothing of an earlier member remains behind shorter texts or in unset
  // fields.
  memset(&info, 0, sizeof info);
  info._vip_flag = vip.vip_flag;
  info._user_id = login.user_id;
  // A flag of 1 shows the account name as kind 0; any other value shows the member number in
  // decimal as kind 1.
  if (login.name_flag == 1) {
    info._name_kind = 0;
    copy_text(info._name, sizeof info._name, login.account_name);
  } else {
    info._name_kind = 1;
    snprintf(info._name, sizeof info._name, "%" PRIu64, login.member_number);
  }
  copy_text(info._nick_name, sizeof info._nick_name, user.nick_name);
  info._level = user.level;
  info._vip_rank = uint16_t(vip.vip_rank);
  copy_text(info._vip_expiry_date, sizeof info._vip_expiry_date, vip.expiry_date);
  copy_title(info._level_title, get_member_military_title(user.level));
  info._points = uint32_t(user.points);
  // Asks for the level above the current one: a member at level 4 gets the value for level 5.
  info._next_level_points = get_member_account(uint32_t(user.level) + 1);
  info._member_figure = uint32_t(user.member_figure);
  // The rank is narrowed to 16 bits here as in _vip_rank, so the day count rests on the same rank
  // the record shows.
  info._days_to_next_level =
      get_update_days(uint32_t(user.points), uint32_t(uint16_t(vip.vip_rank)));
  // The user id and session id are also kept outside the record, because member_logout passes them
  // to the logout request.
  g_member.user_id = login.user_id;
  memcpy(g_member.session_id, login.session_id, size_t(login.session_id_len));
  g_member.session_id_len = login.session_id_len;
  memcpy(info._session_id, login.session_id, size_t(login.session_id_len));
  info._session_id_len = uint32_t(login.session_id_len);
  memcpy(info._login_block, login.login_block, size_t(login.login_block_len));
  info._login_block_len = uint32_t(login.login_block_len);
  set_picture_path(p);
}

// Leaves the state, the callback and the client kind alone, so a new login can follow a logout
// without setting them again.
void forget_secrets() {
  memset(&g_member.record, 0, sizeof g_member.record);
  memset(&g_member.info, 0, sizeof g_member.info);
  memset(g_member.session_id, 0, sizeof g_member.session_id);
  g_member.session_id_len = 0;
  g_member.user_id = 0;
}

// vzm_uninit's clear call: the small HTTP jobs were ended before (a running login has failed);
// whatever still comes back is dropped.
void member_clear() {
  member_protocal_impl_stop_exchange();
  // From here member_impl_logging_in and member_impl_active return false, which is what makes late
  // login answers fall away.
  g_started = false;
}

const WZ_MODULE k_module = {
    /*_name=*/"member",
    /*_init=*/init_member_modular,
    /*_uninit=*/uninit_member_modular,
    /*_clear=*/member_clear,
    /*_start_step=*/nullptr,
    /*_tick=*/nullptr,
    /*_network_restart=*/nullptr,
    /*_engine_stopping=*/nullptr,
    /*_engine_started=*/nullptr,
    /*_stop_waiting_tasks=*/nullptr,
    /*_set_max_tasks=*/nullptr,
};

}  // namespace

// Called by the answer handlers.

bool member_impl_logging_in(void) {
  return g_started && g_member.state == kLoggingIn;
}

bool member_impl_active(void) {
  // Holds from an accepted login until logout or failure, so it also covers work that goes on
  // after the login itself.
  return g_started && (g_member.state == kLoggingIn || g_member.state == kLoggedIn);
}

void member_impl_login_succeeded(void) {
  // A repeated or late answer stops here and neither refills the record nor notifies again.
  if (!member_impl_logging_in()) return;
  fill_record();
  // The password's digest is needed no more.
  memset(&g_member.record, 0, sizeof g_member.record);
  // member_login left a second copy of the login record in the protocol state, so both are
  // cleared.
  memset(&member_protocal_state()->record, 0, sizeof(member_login_record));
  // Set after the record is filled and before the callback, so whoever sees kLoggedIn finds
  // complete data.
  g_member.state = kLoggedIn;
  notify(0, 0);
}

void member_impl_login_failed(int32_t code) {
  if (!member_impl_logging_in()) return;
  // member_login accepts kFailed as a starting state, so the application may simply try again.
  g_member.state = kFailed;
  member_protocal_state()->state = 0;
  memset(&g_member.record, 0, sizeof g_member.record);
  notify(1, code);
}

void member_impl_picture_saved(void) {
  // The picture can arrive after fill_record has run, so the path is composed again from the
  // protocol's current names.
  if (g_member.state == kLoggedIn) set_picture_path(member_protocal_state());
  notify(2, 0);
}

// Handlers.

int32_t member_set_callback(vzm_member_callback callback) {
  g_member.callback = callback;
  return QV_SUCCESS;
}

int32_t member_login(const char *account, const char *password, int32_t is_digest) {
  if (!g_started) return QV_ERR_INVALID_ARGUMENT;
  // Refuses a second login while one is running or a member is logged in; that member has to log
  // out first.
  if (g_member.state != kStarted && g_member.state != kLoggedOut && g_member.state != kFailed)
    return MEMBER_ERR_WRONG_STATE;
  member_login_record &r = g_member.record;
  memset(&r, 0, sizeof r);
  // A longer account is cut to one byte less than the field, and the cleared record supplies the
  // terminator.
  size_t account_len = strnlen(account, sizeof r.account - 1);
  memcpy(r.account, account, account_len);
  r.account_len = int32_t(account_len);
  r.login_kind = 0;
  r.client_kind = uint8_t(g_member.client_kind);
  // A password that is already a digest is copied as text, up to 64 bytes; otherwise its MD5
  // digest is computed here.
  if (is_digest != 0) {
    size_t digest_len = strnlen(password, 64);
    memcpy(r.digest, password, digest_len);
    r.digest_len = int32_t(digest_len);
  } else {
    encode_password_by_md5(password, uint32_t(strlen(password)), r.digest);
    r.digest_len = MEMBER_DIGEST_LEN;
  }
  char peer_id[32] = "";
  if (wz_get_peerid(peer_id) != QV_SUCCESS) copy_text(peer_id, sizeof peer_id, VZM_PEERID_FALLBACK);
  memcpy(r.peer_id, peer_id, sizeof r.peer_id);
  // The length is the whole field's size, not that of the text, so trailing zero bytes count as
  // part of the id.
  r.peer_id_len = int32_t(sizeof r.peer_id);
  member_protocal_impl *p = member_protocal_state();
  // The exchange works from the protocol state, so the record has to be there before it starts.
  p->record = r;
  int32_t ret = member_protocal_impl_login(true);
  // A login that cannot start leaves the state as it was, so the caller may retry at once.
  if (ret != QV_SUCCESS) {
    memset(&p->record, 0, sizeof p->record);
    return ret;
  }
  // The success and failure handlers take effect only from this point on.
  g_member.state = kLoggingIn;
  return QV_SUCCESS;
}

int32_t member_logout(void) {
  if (g_member.state != kLoggedIn) return MEMBER_ERR_WRONG_STATE;
  // The member is logged out here whatever becomes of the request.
  member_protocal_impl_logout(g_member.user_id, g_member.session_id, g_member.session_id_len);
  g_member.state = kLoggedOut;
  member_protocal_impl *p = member_protocal_state();
  memset(&p->record, 0, sizeof p->record);
  memset(&p->login_answer, 0, sizeof p->login_answer);
  // Has to come after the logout request, which still reads the user id and session id cleared
  // here.
  forget_secrets();
  return QV_SUCCESS;
}

int32_t member_get_info(vzm_member_info *info) {
  if (g_member.state != kLoggedIn) return MEMBER_ERR_WRONG_STATE;
  *info = g_member.info;
  return QV_SUCCESS;
}

int32_t member_get_picture_filepath(char *out, uint32_t size) {
  if (g_member.state != kLoggedIn) return MEMBER_ERR_WRONG_STATE;
  // An empty path means there is no usable one, for instance because it did not fit the record.
  if (g_member.info._picture_path[0] == '\0') return -1;
  snprintf(out, size, "%s", g_member.info._picture_path);
  return QV_SUCCESS;
}

int32_t init_member_modular(void) {
  // This also clears the callback, so one has to be set after initialization.
  memset(&g_member, 0, sizeof g_member);
  g_member.client_kind = MEMBER_CLIENT_KIND;
  g_member.state = kStarted;
  char folder[WZ_SETTINGS_VALUE_SIZE] = "";
  wz_settings_get_str_item("system.download_path", folder);
  int32_t ret = member_protocal_impl_init(folder);
  // Undoes the partial start; g_started stays false and logins remain refused.
  if (ret != QV_SUCCESS) {
    uninit_member_modular();
    return ret;
  }
  char version[64] = "";
  ivz_get_version(version, sizeof version);
  member_protocal_impl *p = member_protocal_state();
  copy_text(p->version, sizeof p->version, version);
  // Set last, so no login is accepted before the protocol state and version are in place.
  g_started = true;
  return QV_SUCCESS;
}

int32_t uninit_member_modular(void) {
  // The flag and the callback go first, so anything that ends during the protocol's shutdown
  // changes no login state and does not reach the application.
  g_started = false;
  g_member.callback = nullptr;
  member_protocal_impl_uninit();
  forget_secrets();
  return QV_SUCCESS;
}

const WZ_MODULE *member_module(void) {
  return &k_module;
}

// The application's calls.

int32_t vzm_member_set_callback_func(vzm_member_callback callback) {
  int32_t entry = vzm_entry_check();
  if (entry != QV_SUCCESS) return entry;
  // The application cannot remove its callback by passing null; shutdown clears it.
  if (callback == nullptr) return QV_ERR_INVALID_ARGUMENT;
  return wz_post_waited([callback] { return member_set_callback(callback); });
}

int32_t vzm_member_encode_login(const char *account, const char *password_md5) {
  int32_t entry = vzm_entry_check();
  if (entry != QV_SUCCESS) return entry;
  if (account == nullptr || password_md5 == nullptr) return QV_ERR_INVALID_ARGUMENT;
  // The job gets the caller's pointers, not copies of the text, so the texts must stay valid until
  // this waiting call returns.
  return wz_post_waited([account, password_md5] { return member_login(account, password_md5, 1); });
}

int32_t vzm_member_logout(void) {
  int32_t entry = vzm_entry_check();
  if (entry != QV_SUCCESS) return entry;
  return wz_post_waited([] { return member_logout(); });
}

int32_t vzm_member_get_info(vzm_member_info *info) {
  int32_t entry = vzm_entry_check();
  if (entry != QV_SUCCESS) return entry;
  if (info == nullptr) return QV_ERR_INVALID_ARGUMENT;
  return wz_post_waited([info] { return member_get_info(info); });
}

const char *vzm_member_get_picture(void) {
  // Each thread has its own buffer, so the returned pointer stays good until the same thread asks
  // again or ends.
  thread_local char path[1024];
  if (vzm_entry_check() != QV_SUCCESS) return nullptr;
  // Taken on the calling thread, because path named inside the job would mean the buffer of
  // whichever thread runs it.
  char *out = path;
  int32_t ret = wz_post_waited([out] { return member_get_picture_filepath(out, 1024); });
  return ret == QV_SUCCESS ? path : nullptr;
}
