// The member account of the client: account and password, what a login returns (VIP flag and
// rank, the member's 64-bit user id, session id, expiry date), the login status and the listeners
// told of every change. It drives the download manager's member client, whose answers come back
// to the UI thread in event 2119001, and logs in by itself at creation with the account the
// offline space remembered.
//
// Threads: UI thread, except the member callback, which only posts the answer.
#pragma once
#include <cstdint>
#include <vector>

struct canvas;
struct widget;
struct window;
struct user;

#define USER_EVENT_LOGIN_ANSWER 2119001
#define USER_ANSWER_WINDOW_ID 200
#define USER_SESSION_ID_SIZE 64

// Login statuses.
#define USER_STATUS_NONE 0
#define USER_STATUS_LOGGING_IN 1
#define USER_STATUS_LOGGED_IN 2
#define USER_STATUS_FAILED 3

typedef int32_t (*user_status_callback)(user *u, void *data);

struct user_status_listener {
  user_status_callback callback;
  void *data;
};

struct user {
  std::vector<user_status_listener> listeners;
  window *answer_window;
  uint32_t answer_window_id;
  char *account;
  char *password;
  char *expire_date;
  canvas *pic_canvas;
  int32_t vip_flag;
  int32_t vip_rank;
  uint64_t user_id;  // the member service's id, whole
  int32_t login_status;
  int32_t errcode;
  uint32_t owner_id;  // internal id of the widget the login window was opened over
  widget *owner;      // that widget, used only while owner_id is valid
  int32_t cloud_status;
  int32_t logout;
  char session_id[USER_SESSION_ID_SIZE];
  int32_t session_id_len;
};

// -1 (slot set to null) when memory is short; 1624 for a null slot.
int32_t user_create(user **slot);
int32_t user_uninit(user *u);
int32_t user_destroy(user *u);

int32_t user_login(user *u);
int32_t user_login_type_md5(user *u, const char *password_md5);
// Opens the login window over owner; -1 for a null user or owner, or while logging in or logged
// in.
int32_t user_ui_login(user *u, widget *owner, const char *title);
int32_t user_logout(user *u);
// user_logout, then the saved login state "no".
int32_t user_ui_logout(user *u);
int32_t user_login_reset(user *u);
int32_t user_auto_login_scheduler(user *u);
int32_t user_register_status_change_callback_func(user *u, user_status_callback cb, void *data);
int32_t user_unregister_status_change_callback_func(user *u, user_status_callback cb, void *data);

int32_t user_set_account(user *u, const char *text);
int32_t user_set_password(user *u, const char *text);
int32_t user_set_expire_date(user *u, const char *text);
int32_t user_set_session_id(user *u, const char *bytes, int32_t length);
int32_t user_set_account_user_id(user *u, uint64_t id);
int32_t user_set_owner_id(user *u, widget *owner);
int32_t user_set_cloud_status(user *u, int32_t status);
int32_t user_set_pic_canvas(user *u, canvas *c);

const char *user_get_account(user *u);
const char *user_get_password(user *u);
const char *user_get_expire_date(user *u);
int32_t user_get_account_vip_rank(user *u);
int32_t user_account_is_vip(user *u);
uint64_t user_get_account_user_id(user *u);
canvas *user_get_pic_canvas(user *u);
int32_t user_login_get_errcode(user *u);
int32_t user_login_get_logout(user *u);
int32_t user_login_status_check(user *u);

// The member callback (manager thread): posts (result, code) to the answer window.
void user_login_callback_for_vzm(int32_t result, int32_t code);
// What event 2119001 runs on the UI thread.
int32_t user_login_result(user *u, int32_t result, int32_t code);
