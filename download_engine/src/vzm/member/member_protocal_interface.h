// The member service's messages: a 20-byte header (version 100, sequence number, length after
// offset 12, zeros, command) and a little-endian body whose strings are an int32 count and the
// bytes. Requests are built into a caller's buffer; answers are read into records.
//
// Plain functions on their arguments; no lock. Builders answer 1424 when the request does not
// fit its buffer and 1624 for an empty string field. Readers answer 1424 for an answer shorter
// than its fields, a negative count, or a string longer than the field that keeps it.
#pragma once
#include <cstdint>

#define MEMBER_PROTOCOL_VERSION 100
#define MEMBER_HEADER_LEN 20
#define MEMBER_SEND_BUFFER_LEN 16384

#define MEMBER_CMD_LOGIN 1
#define MEMBER_CMD_USER_INFO 3
#define MEMBER_CMD_LOGOUT 9
#define MEMBER_CMD_VIP_LOGIN 19
#define MEMBER_CMD_PORTAL 23

#define MEMBER_PORTAL_LOGIN 3
#define MEMBER_PORTAL_VIP 4
#define MEMBER_SLOT_COUNT 17  // slot 0 and slots 1..16 from a portal answer
#define MEMBER_ADDRESS_MAX 31

// A text of a request: pointer and length (not terminated).
struct member_text {
  const char *text;
  int32_t length;
};

struct member_login_request {
  member_text account;
  uint8_t login_kind;
  uint8_t client_kind;
  member_text version;
  member_text encrypted_password;  // 64 characters
  member_text peer_id;             // 16 characters
  member_text double_digest;       // 32 characters
};

// Each writes the whole request at buffer and its length into *length.
int32_t member_build_login(char *buffer, int32_t capacity, uint32_t sequence,
                           const member_login_request *request, int32_t *length);
int32_t member_build_user_info(char *buffer, int32_t capacity, uint32_t sequence, uint64_t user_id,
                               member_text session_id, member_text version, int32_t *length);
int32_t member_build_vip_login(char *buffer, int32_t capacity, uint32_t sequence, uint64_t user_id,
                               member_text version, int32_t *length);
int32_t member_build_logout(char *buffer, int32_t capacity, uint32_t sequence, uint64_t user_id,
                            member_text session_id, member_text version, int32_t *length);
// The dotted address of slot 0 is written as its text ("0.0.0.0" for the empty slot).
int32_t member_build_portal(char *buffer, int32_t capacity, uint32_t sequence, member_text version,
                            member_text server_host, member_text slot0_address, uint16_t slot0_port,
                            int32_t kind, int32_t *length);

// Answers. Texts are kept zero-terminated with their lengths.
struct member_login_answer {
  int8_t result;
  uint64_t user_id;
  char account_name[64];
  int32_t account_name_len;
  uint64_t member_number;
  uint8_t name_flag;
  char session_id[65];
  int32_t session_id_len;
  char login_block[513];
  int32_t login_block_len;
  char picture_url[128];
  int32_t picture_url_len;
};

struct member_user_info_answer {
  int8_t result;
  char nick_name[64];
  int32_t nick_name_len;
  int32_t points;
  uint8_t level;
  int32_t member_figure;
  // Kept, not used.
  uint8_t byte1;
  char text1[33], text2[33], text3[33];
  uint8_t byte2, byte3;
  int32_t word1, word2;
  char text4[65];
};

struct member_vip_answer {
  int16_t result;
  uint8_t vip_flag;
  int32_t word1;
  int16_t vip_rank;
  int32_t word2, word3;
  char text1[65];
  char expiry_date[32];
  int32_t expiry_date_len;
  uint8_t byte1, byte2;
  int32_t word4;
};

struct member_portal_entry {
  uint32_t address;  // network order, as qv_inet_aton gives it
  uint16_t port;
};

struct member_portal_answer {
  int32_t count;  // 0..16
  member_portal_entry entries[MEMBER_SLOT_COUNT - 1];
};

// Each reads an answer whole (header and body). A non-zero result ends the reading there.
int32_t member_read_login(const char *answer, int32_t length, member_login_answer *out);
int32_t member_read_user_info(const char *answer, int32_t length, member_user_info_answer *out);
int32_t member_read_vip(const char *answer, int32_t length, member_vip_answer *out);
int32_t member_read_logout(const char *answer, int32_t length, int8_t *result);
int32_t member_read_portal(const char *answer, int32_t length, member_portal_answer *out);
