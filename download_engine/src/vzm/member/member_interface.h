// The member client as the application sees it: log a member of the membership service in and
// out, and read the logged-in member's record and picture path.
//
// The vzm_ calls follow the common rules of vzm/vz_task_manager.h (any thread, waited, 1624 for
// a missing argument) and run on the manager thread. The member callback runs on the manager
// thread with (event, code): (0, 0) login succeeded, (1, code) login failed, (2, 0) the member's
// picture is saved. It must not make waited calls.
//
// Codes: -106 a login while logging in or logged in, or logout, record or picture while not
// logged in; -105 a request cannot be started (also when the server's host setting is empty:
// nothing is sent); -103 every server tried; -109 no picture folder; 1424 a malformed answer;
// 1624 an empty field; any other code is the server's result.
#pragma once
#include <cstddef>
#include <cstdint>

struct WZ_MODULE;

#define MEMBER_ERR_NO_SERVER (-103)
#define MEMBER_ERR_CANNOT_SEND (-105)
#define MEMBER_ERR_WRONG_STATE (-106)
#define MEMBER_ERR_NO_PICTURE_FOLDER (-109)

typedef void (*vzm_member_callback)(int32_t event, int32_t code);

// The member record (1,820 bytes).
#pragma pack(push, 4)
struct vzm_member_info {
  uint32_t _vip_flag;
  uint64_t _user_id;
  uint32_t _name_kind;  // 0 account name, 1 member number in decimal
  char _name[64];
  char _nick_name[64];
  char _level_title[16];
  uint16_t _level;
  uint16_t _vip_rank;
  char _vip_expiry_date[32];
  uint32_t _points;
  uint32_t _next_level_points;
  uint32_t _member_figure;
  uint32_t _days_to_next_level;
  char _picture_path[256];
  char _reserved[768];
  char _session_id[64];
  uint32_t _session_id_len;
  char _login_block[512];
  uint32_t _login_block_len;
};
#pragma pack(pop)
static_assert(sizeof(vzm_member_info) == 1820, "vzm_member_info is 1,820 bytes");
static_assert(offsetof(vzm_member_info, _picture_path) == 212, "picture path at 212");
static_assert(offsetof(vzm_member_info, _login_block_len) == 1816, "login block length at 1816");

int32_t vzm_member_set_callback_func(vzm_member_callback callback);
// account and the 32 lower-case hexadecimal digits of the password's MD5 (encode_password_by_md5).
int32_t vzm_member_encode_login(const char *account, const char *password_md5);
int32_t vzm_member_logout(void);
int32_t vzm_member_get_info(vzm_member_info *info);
// The picture path in a buffer of the calling thread, or null (not logged in, no path yet).
const char *vzm_member_get_picture(void);

// Handlers on the manager thread.
int32_t member_set_callback(vzm_member_callback callback);
// password: the text, or its digest when is_digest is non-zero.
int32_t member_login(const char *account, const char *password, int32_t is_digest);
int32_t member_logout(void);
int32_t member_get_info(vzm_member_info *info);
int32_t member_get_picture_filepath(char *out, uint32_t size);  // out: 1,024 bytes

int32_t init_member_modular(void);
int32_t uninit_member_modular(void);
const WZ_MODULE *member_module(void);
