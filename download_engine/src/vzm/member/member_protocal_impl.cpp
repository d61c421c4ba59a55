// The member exchange: login, user information, VIP login and picture, moving on through the
// servers a portal lists when one does not answer; every request is a small HTTP POST job whose
// answer comes back on the manager thread.
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "common/qv_define.h"
#include "common/qv_string.h"
#include "interface/qv_file.h"
#include "vzm/member/member_impl.h"
#include "vzm/member/member_utility.h"
#include "vzm/mini_task_interface.h"
#include "vzm/wz_settings.h"

namespace {

typedef void (*ANSWER_HANDLER)(const char *answer, int32_t length, int32_t http_result);

// Goes with each request.
struct member_context {
  // Called by answer_callback. It is null for the picture download, whose own callback on_picture
  // uses only the exchange number.
  ANSWER_HANDLER handler;
  // Taken from g_state.exchange when the request is posted. A callback that finds a different
  // number in the state by then drops its answer.
  uint32_t exchange;
};

member_protocal_impl g_state;
// True between init and uninit; a callback arriving outside that span frees its context and does
// nothing else.
bool g_started = false;
char *g_login_buffer = nullptr;  // login, user information, portal, logout
char *g_vip_buffer = nullptr;    // VIP login, VIP portal
// Raised for each build, even one that then fails, and not reset by init, so the numbers run on
// when the module is started again.
uint32_t g_sequence = 0;

void on_login_answer(const char *answer, int32_t length, int32_t http_result);
void on_user_info_answer(const char *answer, int32_t length, int32_t http_result);
void on_vip_answer(const char *answer, int32_t length, int32_t http_result);
void on_login_portal_answer(const char *answer, int32_t length, int32_t http_result);
void on_vip_portal_answer(const char *answer, int32_t length, int32_t http_result);
void on_logout_answer(const char *, int32_t, int32_t) {}

member_text text(const char *t, int32_t length) {
  return member_text{t, length};
}

member_text text(const char *t) {
  return member_text{t, int32_t(strlen(t))};
}

// A host from the settings goes into a URL: only name or address characters pass.
bool host_usable(const char *host) {
  if (host[0] == '\0') return false;
  for (const char *p = host; *p != '\0'; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    // The port is a setting of its own, so a host such as "host:8080" is refused, and so is a
    // bracketed IPv6 address. The loop ends before the terminator, so c is never 0 here and strchr
    // cannot match the end of its own list.
    if (c <= 0x20 || c >= 0x7F || strchr("/?#@\\:[]%", c) != nullptr) return false;
  }
  return true;
}

// Common end of the posted requests: takes back the context given to the job, checks that the
// exchange is still the running one and hands body and result to the handler. The handler comes
// last because it may post the next request or raise the exchange number itself.
void answer_callback(void *user_data, int32_t result, uint32_t, uint32_t received,
                     const vzm_http_resp_header *, const char *body) {
  member_context *context = static_cast<member_context *>(user_data);
  ANSWER_HANDLER handler = context->handler;
  bool current = g_started && context->exchange == g_state.exchange;
  // Freed before the check, so a dropped answer does not leak its context; everything needed from
  // it has been copied out above.
  delete context;
  if (!current) return;
  handler(body, body != nullptr ? int32_t(received) : 0, result);
}

// Starts the POST of a built request to the table's current server (or its portal).
int32_t post_request(const member_server_table &table, bool to_portal, const char *request,
                     int32_t length, ANSWER_HANDLER handler, uint32_t timeout_s) {
  char url[MEMBER_HOST_ROOM + 32];
  if (to_portal) {
    if (!host_usable(table.portal_host)) return MEMBER_ERR_CANNOT_SEND;
    snprintf(url, sizeof url, "http://%s:%u", table.portal_host, unsigned(table.portal_port));
  } else if (table.index != 0 || table.slots[0].address != 0) {
    // An address in the slot goes into the URL in dotted form. Slot 0 with address 0 counts as
    // empty, and the branch below then uses the configured host name.
    const member_server_slot &slot = table.slots[table.index];
    char dotted[32] = "";
    qv_inet_ntoa(slot.address, dotted, sizeof dotted);
    snprintf(url, sizeof url, "http://%s:%u", dotted, unsigned(slot.port));
  } else {
    if (!host_usable(table.host)) return MEMBER_ERR_CANNOT_SEND;
    snprintf(url, sizeof url, "http://%s:%u", table.host, unsigned(table.port));
  }
  // The job owns the context once it is accepted, and answer_callback deletes it. If the job is
  // refused it is deleted below, which relies on a refused job never calling back.
  member_context *context = new (std::nothrow) member_context{handler, g_state.exchange};
  if (context == nullptr) return MEMBER_ERR_CANNOT_SEND;
  MINI_TASK_REQUEST job;
  job._url = url;
  job._body.assign(request, size_t(length));  // copied: the send buffer serves the next request
  job._callback = answer_callback;
  job._user_data = context;
  job._timeout_s = timeout_s;
  job._max_body = MEMBER_SEND_BUFFER_LEN;
  int32_t ret = wz_post_mini_file_to_url_impl(&job);
  // The request may hold the encrypted password: no copy outlives the job.
  memset(job._body.data(), 0, job._body.size());
  if (ret != QV_SUCCESS) {
    delete context;
    return MEMBER_ERR_CANNOT_SEND;
  }
  return QV_SUCCESS;
}

// Sent to the login table's current slot, so it reaches the same server that answered the login
// and issued the session id.
int32_t send_user_info() {
  const member_login_answer &a = g_state.login_answer;
  int32_t length = 0;
  QV_CHECK_VALUE(member_build_user_info(g_login_buffer, MEMBER_SEND_BUFFER_LEN, ++g_sequence,
                                        a.user_id, text(a.session_id, a.session_id_len),
                                        text(g_state.version), &length));
  return post_request(g_state.login, false, g_login_buffer, length, on_user_info_answer,
                      uint32_t(g_state.timeout_s));
}

// Uses the VIP table, whose index moves independently of the login table's, and the VIP buffer. Of
// the login answer it needs only the user id, so that answer must be stored first.
int32_t send_vip_login() {
  int32_t length = 0;
  QV_CHECK_VALUE(member_build_vip_login(g_vip_buffer, MEMBER_SEND_BUFFER_LEN, ++g_sequence,
                                        g_state.login_answer.user_id, text(g_state.version),
                                        &length));
  return post_request(g_state.vip, false, g_vip_buffer, length, on_vip_answer,
                      MEMBER_VIP_TIMEOUT_S);
}

// Tells the portal which main server failed, by host name and by slot 0's address and port. The
// kind selects the table, the buffer and the answer handler together; mixing them would put one
// family's servers into the other's slots.
int32_t send_portal(int32_t kind) {
  member_server_table &table = kind == MEMBER_PORTAL_LOGIN ? g_state.login : g_state.vip;
  char *buffer = kind == MEMBER_PORTAL_LOGIN ? g_login_buffer : g_vip_buffer;
  char dotted[32] = "";
  qv_inet_ntoa(table.slots[0].address, dotted, sizeof dotted);
  int32_t length = 0;
  QV_CHECK_VALUE(member_build_portal(buffer, MEMBER_SEND_BUFFER_LEN, ++g_sequence,
                                     text(g_state.version), text(table.host), text(dotted),
                                     table.slots[0].port, kind, &length));
  return post_request(table, true, buffer, length,
                      kind == MEMBER_PORTAL_LOGIN ? on_login_portal_answer : on_vip_portal_answer,
                      uint32_t(g_state.timeout_s));
}

// The state is idle before the module hears of the failure. The exchange number stays as it is, so
// a picture still on its way passes the exchange check in on_picture and is held back there by
// member_impl_active.
void fail(int32_t code) {
  g_state.state = 0;
  member_impl_login_failed(code);
}

// A request of the exchange that cannot be started fails the login with -105; a request that
// cannot be built fails it with the build's code.
void fail_unless_sent(int32_t ret) {
  if (ret != QV_SUCCESS) fail(ret);
}

// Gives the login the signature move_on and take_portal expect. Passing false keeps the exchange
// number, so all servers tried for one login belong to one exchange.
int32_t send_login_again() {
  return member_protocal_impl_login(false);
}

// A request of the table's kind (login and user information, or VIP login) found no working
// server: the portal is asked once, then the listed servers are tried in turn.
void move_on(member_server_table &t, int32_t portal_kind, int32_t (*send)()) {
  // Count 1 with index 0 means that no portal list has been taken yet. Example: a portal lists two
  // servers, so count is 3 and index 1; a failure there moves to slot 2, and a failure at slot 2
  // makes the index 3, which ends the login with -103.
  if (t.count == 1 && t.index == 0) {
    fail_unless_sent(send_portal(portal_kind));
    return;
  }
  if (++t.index >= t.count) {
    // Back to the starting values, so that the next login begins at the main server and may ask
    // the portal again. Left at index 3 of 3, member_protocal_impl_login would refuse every
    // further login.
    t.index = 0;
    t.count = 1;
    fail(MEMBER_ERR_NO_SERVER);
    return;
  }
  fail_unless_sent(send());
}

// Also used when the user-information request fails: the next server gets a fresh login, not the
// user-information request, because the session id came from the server being left.
void move_on_login() {
  move_on(g_state.login, MEMBER_PORTAL_LOGIN, send_login_again);
}

void move_on_vip() {
  move_on(g_state.vip, MEMBER_PORTAL_VIP, send_vip_login);
}

void on_picture(void *user_data, int32_t result, uint32_t, uint32_t, const vzm_http_resp_header *,
                const char *) {
  member_context *context = static_cast<member_context *>(user_data);
  bool current = g_started && context->exchange == g_state.exchange;
  delete context;
  std::string folder(g_state.picture_folder, size_t(g_state.picture_folder_len));
  char name[64];
  snprintf(name, sizeof name, "%" PRId64 ".jpg", int64_t(g_state.login_answer.user_id));
  std::string final_path = folder + name;
  std::string temporary = final_path + ".tmp";
  // The download goes to a ".tmp" name, so an unfinished or unwanted one is removed here without
  // touching a picture saved earlier under the final name.
  if (!current || !member_impl_active() || result != 0) {
    unlink(temporary.c_str());
    return;  // a transport failure gives no event
  }
  // rename replaces an existing picture of that name in one step.
  if (rename(temporary.c_str(), final_path.c_str()) != 0) {
    unlink(temporary.c_str());
    return;
  }
  struct stat st {};
  // A failed stat only leaves the size at 0; the picture is in place and is still reported.
  g_state.picture_size = stat(final_path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
  snprintf(g_state.picture_name, sizeof g_state.picture_name, "%s", name);
  g_state.picture_name_len = int32_t(strlen(name));
  member_impl_picture_saved();
}

// The picture download after the user-information answer: -109 without a picture folder.
int32_t query_icon() {
  // Init found no usable folder, so the download path setting is looked up now. A folder found
  // here is kept in the state and used for later pictures too.
  if (g_state.picture_folder_len == 0) {
    char folder[WZ_SETTINGS_VALUE_SIZE] = "";
    wz_settings_get_str_item("system.download_path", folder);
    size_t len = strlen(folder);
    if (len == 0 || qv_dir_exist(folder) != 1) return MEMBER_ERR_NO_PICTURE_FOLDER;
    if (folder[len - 1] != '/' && len + 1 < sizeof folder) folder[len++] = '/';
    // The slash added above may have overwritten the terminator, so the copy is bounded by len
    // instead of looking for the end of the text.
    snprintf(g_state.picture_folder, sizeof g_state.picture_folder, "%.*s", int(len), folder);
    g_state.picture_folder_len = int32_t(len);
  }
  const member_login_answer &a = g_state.login_answer;
  // A line break inside the URL would end the HTTP request line early. strpbrk can be used because
  // the answer reader terminates the text.
  if (a.picture_url_len == 0 || strpbrk(a.picture_url, "\r\n") != nullptr)
    return MEMBER_ERR_CANNOT_SEND;
  char name[64];
  snprintf(name, sizeof name, "%" PRId64 ".jpg.tmp", int64_t(a.user_id));
  // No handler is needed: on_picture is itself the job's callback and deletes this context. As
  // with posted requests, a refused job leaves the context to be deleted here.
  member_context *context = new (std::nothrow) member_context{nullptr, g_state.exchange};
  if (context == nullptr) return MEMBER_ERR_CANNOT_SEND;
  MINI_TASK_REQUEST job;
  job._url.assign(a.picture_url, size_t(a.picture_url_len));
  job._write_to_file = 1;
  job._folder.assign(g_state.picture_folder, size_t(g_state.picture_folder_len));
  job._file_name = name;
  job._callback = on_picture;
  job._user_data = context;
  job._timeout_s = 0;
  if (wz_get_mini_file_from_url_impl(&job) != QV_SUCCESS) {
    delete context;
    return MEMBER_ERR_CANNOT_SEND;
  }
  return QV_SUCCESS;
}

void on_login_answer(const char *answer, int32_t length, int32_t http_result) {
  if (!member_impl_logging_in()) return;
  // A transport failure says nothing about the account, so another server is tried. A malformed
  // answer, by contrast, ends the login at once.
  if (http_result != 0) return move_on_login();
  member_login_answer parsed;
  int32_t ret = member_read_login(answer, length, &parsed);
  if (ret != QV_SUCCESS) return fail(ret);
  // Results 6 and 8 are handled like a server that does not answer; any other non-zero result ends
  // the login and reaches the application as the failure code.
  if (parsed.result == 6 || parsed.result == 8) return move_on_login();
  if (parsed.result != 0) return fail(parsed.result);
  // Stored before the next request is built, because send_user_info reads the user id and session
  // id from the state. The local copy held the session id too, so it is cleared.
  g_state.login_answer = parsed;
  memset(&parsed, 0, sizeof parsed);
  fail_unless_sent(send_user_info());
}

void on_user_info_answer(const char *answer, int32_t length, int32_t http_result) {
  if (!member_impl_logging_in()) return;
  if (http_result != 0) return move_on_login();
  member_user_info_answer parsed;
  int32_t ret = member_read_user_info(answer, length, &parsed);
  if (ret != QV_SUCCESS) return fail(ret);
  if (parsed.result == 6 || parsed.result == 8) return move_on_login();
  if (parsed.result != 0) return fail(parsed.result);
  g_state.user_info = parsed;
  // The VIP login goes first and decides whether the login goes on; the picture is requested only
  // once that is on its way. Both run side by side, so the picture may be saved before or after
  // the login succeeds.
  int32_t sent = send_vip_login();
  // The picture comes on its own; when it cannot be fetched no picture event follows.
  if (sent == QV_SUCCESS) query_icon();
  fail_unless_sent(sent);
}

void on_vip_answer(const char *answer, int32_t length, int32_t http_result) {
  if (!member_impl_logging_in()) return;
  if (http_result != 0) return move_on_vip();
  member_vip_answer parsed;
  int32_t ret = member_read_vip(answer, length, &parsed);
  if (ret != QV_SUCCESS) return fail(ret);
  // Unlike in the login handlers, no result value moves on to another server here: each non-zero
  // one fails the whole login, although the main login had succeeded.
  if (parsed.result != 0) return fail(parsed.result);
  g_state.vip_answer = parsed;
  // Set before the module is told, so code called from there already finds the logged-in state.
  g_state.state = 2;
  member_impl_login_succeeded();
}

// A portal answer fills slots 1..n of its table; the exchange goes on at slot 1.
void take_portal(member_server_table &table, const char *answer, int32_t length,
                 int32_t http_result, int32_t (*send)()) {
  if (!member_impl_logging_in()) return;
  if (http_result != 0) return fail(MEMBER_ERR_NO_SERVER);
  member_portal_answer parsed;
  int32_t ret = member_read_portal(answer, length, &parsed);
  if (ret != QV_SUCCESS) return fail(ret);
  if (parsed.count == 0) return fail(MEMBER_ERR_NO_SERVER);
  // Slot 0 stays reserved for the main server. member_read_portal caps the count at
  // MEMBER_SLOT_COUNT - 1, which keeps i + 1 inside the array.
  for (int32_t i = 0; i < parsed.count; ++i) {
    table.slots[i + 1].address = parsed.entries[i].address;
    table.slots[i + 1].port = parsed.entries[i].port;
  }
  // The count includes slot 0: three listed servers give count 4 and index 1, and move_on can then
  // step through slots 2 and 3.
  table.count = parsed.count + 1;
  table.index = 1;
  fail_unless_sent(send());
}

void on_login_portal_answer(const char *answer, int32_t length, int32_t http_result) {
  take_portal(g_state.login, answer, length, http_result, send_login_again);
}

void on_vip_portal_answer(const char *answer, int32_t length, int32_t http_result) {
  take_portal(g_state.vip, answer, length, http_result, send_vip_login);
}

void read_table(member_server_table &table, const char *host_key, const char *port_key,
                int32_t port_default, const char *portal_key, const char *portal_port_key) {
  char value[WZ_SETTINGS_VALUE_SIZE] = "";
  wz_settings_get_str_item(host_key, value);
  // A host that does not fit is no host: the service stays off rather than call a cut name.
  if (strlen(value) < sizeof table.host) memcpy(table.host, value, strlen(value) + 1);
  int32_t port = port_default;
  wz_settings_get_int_item(port_key, &port);
  table.port = uint16_t(port);
  value[0] = '\0';
  wz_settings_get_str_item(portal_key, value);
  if (strlen(value) < sizeof table.portal_host) memcpy(table.portal_host, value, strlen(value) + 1);
  port = 80;
  wz_settings_get_int_item(portal_port_key, &port);
  table.portal_port = uint16_t(port);
  table.count = 1;
  table.index = 0;
}

}  // namespace

member_protocal_impl *member_protocal_state(void) {
  return &g_state;
}

uint32_t member_protocal_sequence(void) {
  return g_sequence;
}

// Wipes the whole shared state, so the login record and anything else a caller puts there must be
// set after this call. On an allocation failure no buffer stays allocated and the module stays
// stopped.
int32_t member_protocal_impl_init(const char *download_folder) {
  g_login_buffer = static_cast<char *>(malloc(MEMBER_SEND_BUFFER_LEN));
  if (g_login_buffer == nullptr) return QV_ERR_OUT_OF_MEMORY;
  g_vip_buffer = static_cast<char *>(malloc(MEMBER_SEND_BUFFER_LEN));
  if (g_vip_buffer == nullptr) {
    free(g_login_buffer);
    g_login_buffer = nullptr;
    return QV_ERR_OUT_OF_MEMORY;
  }
  // The exchange number survives the wipe and moves on by one. Starting again from 0 could let an
  // answer from before an uninit match a new exchange.
  uint32_t exchange = g_state.exchange;
  memset(&g_state, 0, sizeof g_state);
  g_state.exchange = exchange + 1;
  // The four hosts are empty until set: the member service is off.
  read_table(g_state.login, "member.main_server_host", "member.main_server_port", 80,
             "member.portal_server_host", "member.portal_server_port");
  read_table(g_state.vip, "member.vip_main_server_host", "member.vip_main_server_port", 8001,
             "member.vip_portal_server_host", "member.vip_portal_server_port");
  // The built-in key values are the starting content, and the settings may replace them.
  char key[WZ_SETTINGS_VALUE_SIZE] = MEMBER_RSA_MODULUS;
  wz_settings_get_str_item("member.rsa_modulus", key);
  snprintf(g_state.rsa_modulus, sizeof g_state.rsa_modulus, "%s", key);
  snprintf(key, sizeof key, "%s", MEMBER_RSA_EXPONENT);
  wz_settings_get_str_item("member.rsa_exponent", key);
  snprintf(g_state.rsa_exponent, sizeof g_state.rsa_exponent, "%s", key);
  g_state.timeout_s = MEMBER_TIMEOUT_S;
  size_t len = download_folder != nullptr ? strlen(download_folder) : 0;
  // Two bytes are needed past the text, for the slash and the terminator: 510 characters is the
  // longest folder accepted, and the zeroed state supplies the terminator. A refused folder leaves
  // the length 0, which sends query_icon to the setting.
  if (len > 1 && len + 1 < sizeof g_state.picture_folder && qv_dir_exist(download_folder) == 1) {
    memcpy(g_state.picture_folder, download_folder, len);
    // The small HTTP file job joins folder and name with '/': the folder ends in one.
    if (g_state.picture_folder[len - 1] != '/') g_state.picture_folder[len++] = '/';
    g_state.picture_folder_len = int32_t(len);
  }
  g_started = true;
  return QV_SUCCESS;
}

void member_protocal_impl_uninit(void) {
  // Jobs already posted are not cancelled. Their callbacks may still come, and they find the
  // module stopped, free their contexts and return without touching the buffers freed below.
  g_started = false;
  ++g_state.exchange;
  if (g_login_buffer != nullptr) memset(g_login_buffer, 0, MEMBER_SEND_BUFFER_LEN);
  if (g_vip_buffer != nullptr) memset(g_vip_buffer, 0, MEMBER_SEND_BUFFER_LEN);
  free(g_login_buffer);
  free(g_vip_buffer);
  g_login_buffer = nullptr;
  g_vip_buffer = nullptr;
  memset(&g_state.record, 0, sizeof g_state.record);
  memset(&g_state.login_answer, 0, sizeof g_state.login_answer);
}

// Cancels no job; raising the number is enough for answer_callback and on_picture to drop whatever
// arrives later.
void member_protocal_impl_stop_exchange(void) {
  ++g_state.exchange;
  g_state.state = 0;
}

// Reads the login record from the state, so the caller must have filled it in. A failure to build
// or post is only returned here, with the state back at idle; telling the module is left to the
// caller, as fail_unless_sent does.
int32_t member_protocal_impl_login(bool new_exchange) {
  if (!g_started || g_login_buffer == nullptr) return QV_ERR_INVALID_ARGUMENT;
  member_server_table &t = g_state.login;
  if (t.index >= t.count) return MEMBER_ERR_NO_SERVER;
  // Only a login started afresh gets a new number and forgets the last picture's name; a retry on
  // another server keeps both.
  if (new_exchange) {
    ++g_state.exchange;
    g_state.picture_name[0] = '\0';
    g_state.picture_name_len = 0;
  }
  g_state.state = 1;
  const member_login_record &r = g_state.record;
  char digest[MEMBER_DIGEST_LEN + 1];
  char double_digest[MEMBER_DIGEST_LEN + 1];
  char encrypted[MEMBER_RSA_TEXT_LEN + 1];
  // The digest field is zero-filled past the caller's text, so 32 bytes can always be read.
  memcpy(digest, r.digest, MEMBER_DIGEST_LEN);
  digest[MEMBER_DIGEST_LEN] = '\0';
  // Hashes the 32-character text of the digest, not its 16 raw bytes. The result is again text of
  // that length, and it is what gets encrypted below.
  member_double_md5(digest, double_digest);
  int32_t ret = member_rsa(double_digest, g_state.rsa_modulus, g_state.rsa_exponent, encrypted);
  int32_t length = 0;
  if (ret == QV_SUCCESS) {
    member_login_request request{};
    request.account = text(r.account, r.account_len);
    request.login_kind = r.login_kind;
    request.client_kind = r.client_kind;
    request.version = text(g_state.version);
    request.encrypted_password = text(encrypted, MEMBER_RSA_TEXT_LEN);
    request.peer_id = text(r.peer_id, r.peer_id_len);
    request.double_digest = text(double_digest, MEMBER_DIGEST_LEN);
    ret =
        member_build_login(g_login_buffer, MEMBER_SEND_BUFFER_LEN, ++g_sequence, &request, &length);
  }
  memset(digest, 0, sizeof digest);
  memset(double_digest, 0, sizeof double_digest);
  memset(encrypted, 0, sizeof encrypted);
  if (ret == QV_SUCCESS)
    ret = post_request(t, false, g_login_buffer, length, on_login_answer,
                       uint32_t(g_state.timeout_s));
  // The job has its own copy of the request by now, so the shared buffer can be cleared at once.
  // length is still 0 if nothing was built.
  memset(g_login_buffer, 0, size_t(length));
  if (ret != QV_SUCCESS) g_state.state = 0;
  return ret;
}

int32_t member_protocal_impl_logout(uint64_t user_id, const char *session_id, int32_t length) {
  // Answers still on their way belong to the exchange that ends here.
  ++g_state.exchange;
  // Done even when the module is not started or the request cannot be built: the member is logged
  // out locally whatever becomes of the request.
  g_state.state = 0;
  if (!g_started || g_login_buffer == nullptr) return QV_ERR_INVALID_ARGUMENT;
  int32_t built = 0;
  QV_CHECK_VALUE(member_build_logout(g_login_buffer, MEMBER_SEND_BUFFER_LEN, ++g_sequence, user_id,
                                     text(session_id, length), text(g_state.version), &built));
  // Goes to the login table's current slot and carries the number raised above. An empty session
  // id is refused while building, so nothing is posted then.
  int32_t ret = post_request(g_state.login, false, g_login_buffer, built, on_logout_answer,
                             uint32_t(g_state.timeout_s));
  memset(g_login_buffer, 0, size_t(built));
  return ret;
}
