// The member client's module data and the protocol state shared by member_impl.cpp (login,
// logout, the member record) and member_protocal_impl.cpp (requests, answers, picture).
//
// Threads: the manager thread only.
#pragma once
#include <cstdint>

#include "vzm/member/member_interface.h"
#include "vzm/member/member_protocal_interface.h"

#define MEMBER_CLIENT_KIND 9
#define MEMBER_TIMEOUT_S 30
#define MEMBER_VIP_TIMEOUT_S 8
#define MEMBER_HOST_ROOM 128
#define MEMBER_FOLDER_ROOM 512

struct member_login_record {
  char account[64];
  int32_t account_len;
  uint8_t login_kind;
  uint8_t client_kind;
  char digest[68];
  int32_t digest_len;
  char peer_id[16];
  int32_t peer_id_len;
};

struct member_server_slot {
  uint32_t address;  // network order; 0 = empty
  uint16_t port;
};

// One family of servers: the main server, its portal and the table a portal answer fills.
struct member_server_table {
  char host[MEMBER_HOST_ROOM];
  uint16_t port;
  char portal_host[MEMBER_HOST_ROOM + 2];
  uint16_t portal_port;
  int32_t count;  // 1 at start
  int32_t index;  // 0 at start
  member_server_slot slots[MEMBER_SLOT_COUNT];
};

struct member_protocal_impl {
  member_server_table login;
  member_server_table vip;
  int32_t state;  // 0 idle, 1 logging in, 2 logged in
  int32_t timeout_s;
  member_login_record record;
  member_login_answer login_answer;
  member_user_info_answer user_info;
  member_vip_answer vip_answer;
  char picture_folder[MEMBER_FOLDER_ROOM];
  int32_t picture_folder_len;
  char picture_name[64];
  int32_t picture_name_len;
  uint64_t picture_size;
  char rsa_modulus[256];
  char rsa_exponent[256];
  char version[16];
  uint32_t exchange;  // answers of an older exchange are dropped
};

// The protocol (member_protocal_impl.cpp).
int32_t member_protocal_impl_init(const char *download_folder);
void member_protocal_impl_uninit(void);
member_protocal_impl *member_protocal_state(void);
// Sends the login to the current slot (a new exchange when new_exchange).
int32_t member_protocal_impl_login(bool new_exchange);
// Sends the logout; its answer is ignored.
int32_t member_protocal_impl_logout(uint64_t user_id, const char *session_id, int32_t length);
// Answers still on their way are dropped.
void member_protocal_impl_stop_exchange(void);
// Tests: the number of requests built since the start of the process.
uint32_t member_protocal_sequence(void);

// The module's side (member_impl.cpp), called by the answer handlers.
bool member_impl_logging_in(void);
bool member_impl_active(void);  // logging in or logged in
void member_impl_login_succeeded(void);
void member_impl_login_failed(int32_t code);
void member_impl_picture_saved(void);
