// The member's two windows: the modal login window (account and password, the member service's
// error in words) and the account information window (picture, name, expiry, VIP level,
// offline-space use, logout). Pictures come from the resource group "user_login_window"
// ("login_window_res.xml", loaded by the user service), fonts from "fonts".
//
// Threads: UI thread only.
#pragma once
#include <cstddef>
#include <cstdint>

#include "eui/eui_rect.h"

struct user;
struct widget;
struct window;

#define USER_TABLE_SIZE 18
#define USER_LOGIN_WINDOW_ID 2103
#define USER_LOGIN_CONTAINER_ID 1
#define USER_LOGIN_PANEL_ID 2
#define USER_LOGIN_CANCEL_ID 3
#define USER_LOGIN_TITLE_ID 4
#define USER_LOGIN_ACCOUNT_ID 5
#define USER_LOGIN_PASSWORD_ID 6
#define USER_LOGIN_ERROR_ID 7
#define USER_LOGIN_BUTTON_ID 8
#define USER_LOGIN_CANCEL_TIMER 9001
#define USER_LOGIN_EMPTY_TEXT "密码和帐号不能为空"

#define USER_INFO_WINDOW_ID 220800
#define USER_INFO_HEAD_ID 220810
#define USER_INFO_BODY_ID 220820
#define USER_INFO_BACK_ID 220811
#define USER_INFO_LOGOUT_ID 220821
#define USER_INFO_SITE_ID 220822
#define USER_INFO_OFFLINE_ID 10010
// The setting naming the membership web site; unset, its line is not shown.
#define USER_INFO_SITE_KEY "account.site_url"

struct user_login_record {
  widget *owner;
  window *win;
  widget *container;
  widget *panel;
  widget *title;
  widget *account_edit;
  widget *password_edit;
  widget *err_msg;
  user *u;
  int32_t owned_by_window;  // 1: the window's destruction frees the record
};

// 1624 for a null out pointer.
int32_t user_login_create(user_login_record **out);
// Builds and shows the login window modally over owner (may be null); 0.
int32_t user_login_init(user_login_record *record, user *u, widget *owner, int32_t errcode,
                        const char *title);
// Resets the user's login state, closes and destroys the window; the record stays the caller's.
int32_t user_login_uninit(user_login_record *record);
int32_t user_login_destroy(user_login_record *record);
window *user_login_get_login_wnd(user_login_record *record);
user *user_login_get_user_handle(user_login_record *record);
widget *user_login_get_account_edit(user_login_record *record);
widget *user_login_get_passwd_edit(user_login_record *record);
widget *user_login_get_err_msg_widget(user_login_record *record);
// The login window shown now (the last opened), or null.
window *user_login_current_window(void);

// Destroys the login and account windows still shown (the user service's release).
void user_login_close_windows(void);

// The member service's error code in words.
const char *get_member_error_info(int32_t code);

// Builds and shows the account information window; 0, -1 for a null user.
int32_t user_show_information(user *u, void *ignored);
window *user_information_window(void);
// The level picture's name for a member ("not_yet" for no VIP, null for a rank outside 0 to 6).
const char *user_information_level_picture(int32_t vip_flag, int32_t vip_rank);
// A size in words: one decimal, left out when 0, and GB, MB, KB or B.
void user_information_get_filesize_string(uint64_t size, char *out, size_t room);

const rect *user_get_table(void);
int32_t user_init_table(void);
