// The portable-storage service's wire format: XML documents as HTTP POST bodies to
// "http://<host>:<port>/wireless_interface", gzip-compressed when the action says so and
// encrypted with AES-128 in ECB mode (PKCS #7 padding) under the MD5 digest of the session value
// of the action's cookie header. The request documents the client sends itself (query, account,
// logout, stat, play) and the parsers of every answer kind, which leave their outcome in the
// action.
//
// Plain functions on the calling thread (the manager thread in the client; the fuzz targets).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "vzm/wz_common/wz_action_list.h"

#define SV_KIND_LIST 1
#define SV_KIND_ADD 2
#define SV_KIND_DELETE 4
#define SV_KIND_COPY 5
#define SV_KIND_MOVE 6
#define SV_KIND_MAKE_DIR 7
#define SV_KIND_DOWNLOAD 8
#define SV_KIND_UPLOAD 9
#define SV_KIND_LOGIN 10
#define SV_KIND_LOGOUT 11
#define SV_KIND_ACCOUNT 12
#define SV_KIND_QUERY 13
#define SV_KIND_STAT 14
#define SV_KIND_THUMBNAIL 15
#define SV_KIND_PLAY 16

#define SV_ERR_STATE 106497
#define SV_ERR_NOT_LISTED 106498
#define SV_ERR_PATH_TOO_LONG 106499
#define SV_ERR_IS_FOLDER 106500
#define SV_ERR_WRONG_ANSWER 106502
#define SV_ERR_NO_STATUS 106503
#define SV_ERR_BAD_VALUE 106504
#define SV_ERR_COMPRESS 106509
#define SV_ERR_DECOMPRESS 106510
#define SV_ERR_FILE_DECOMPRESS 106511
#define SV_ERR_ESCAPE 106512
#define SV_ERR_ENCRYPT 106517
#define SV_ERR_DECRYPT 106518

#define SV_BODY_SIZE 16384u
#define SV_ANSWER_SIZE 32768u
#define SV_PATH_SIZE 1024u
#define SV_CID_SIZE 20
#define SV_DEVICE_TEXT "Apple Stroval 1.0"
#define SV_COOKIE_PREFIX "Cookie: sessionid="
#define SV_LIST_FOLDER "stroval_list_xml_file"
#define SV_LIST_TEMP "stroval_temp.xml"

// One node of a list answer (and the node of a stat answer).
struct SV_ENTRY {
  int32_t _folder = 0;
  std::string _name;
  int32_t _app_type = 0;
  int32_t _revision = 0;
  uint64_t _size = 0;
  int32_t _last_modified = 0;
  int32_t _num_files = 0;
  int32_t _num_dirs = 0;
  int32_t _has_thumbnail = 0;
  std::string _dcid;
  uint8_t _cid[SV_CID_SIZE] = {};
  uint8_t _gcid[SV_CID_SIZE] = {};
  std::string _url;
  std::string _section;
  std::string _thumbnail_url;
};

// An entry handed to a list callback.
struct vzm_stroval_list_entry {
  uint32_t _folder;
  char _name[512];
  uint32_t _app_type;
  uint32_t _revision;
  uint64_t _size;
  uint32_t _last_modified;
  uint32_t _num_files;
  uint32_t _num_dirs;
  uint32_t _downloadable;
  uint32_t _action_kind;  // the first queued action on this entry, 0 when none
  uint32_t _action_state;
};

// The portable-storage action: the shared action head (job, state, HTTP status, answer
// recording) and the fields of every kind.
struct SV_ACTION : WZ_ACTION {
  uint32_t _node_id = 0;
  int32_t _folder = 0;
  int32_t _zip = 0;          // body gzip'd, answer expected gzip'd
  int32_t _cookie_flag = 0;  // cookie header sent, bodies encrypted
  std::string _cookie;       // "Cookie: sessionid=<jump key>"
  void *_user_data = nullptr;
  void *_callback = nullptr;
  std::string _remote_path;
  int32_t _result = 0;
  std::string _body;

  // List.
  int32_t _count = 0, _first = 0, _sort = 0, _reverse = 0;
  int32_t _total = 0, _num_nodes = 0;
  size_t _node_counter = 0;
  std::vector<SV_ENTRY> _entries;
  std::string _dcid;
  // Add, upload, query.
  std::string _local_path;
  int32_t _need_upload = 0;
  std::string _nodeid, _transaction_id, _upload_url;
  // Download: the engine task's bytes so far.
  uint64_t _downloaded = 0;
  // Copy, move.
  std::string _target;
  // Login.
  std::string _session_id;
  // Account.
  int32_t _open_tree = 0;
  uint32_t _total_space = 0, _used_space = 0;
  int32_t _vip_level = 0, _vip = 0, _yearly = 0;
  std::string _expire, _cookie_value, _ref_page;
  // Query, play, stat.
  uint64_t _size = 0;
  int32_t _progress = 0, _speed = 0, _revision = 0;
  uint8_t _cid[SV_CID_SIZE] = {};
  uint8_t _gcid[SV_CID_SIZE] = {};
  std::string _url, _section, _thumbnail_url;
  SV_ENTRY _stat;
  int32_t _video_time = 0, _remain_time = 0, _trans_state = 0, _bit_rate = 0, _frame_rate = 0;

  // Parse state.
  bool _status_seen = false;
  bool _cid_seen = false;
  uint64_t _answer_bytes = 0;  // bounds num_nodes
};

// What the request documents say of the client.
struct SV_CLIENT_FACTS {
  uint64_t _user_id = 0;
  std::string _session_id;
};

// Escapes & ' " < > into a text of at most 1,023 bytes; 106512 when it does not fit.
int32_t sv_xml_entity_ref_replace(const std::string &in, std::string *out);
// The request documents, compressed and encrypted as the action's flags say, into _body.
int32_t sv_build_req_query(const SV_CLIENT_FACTS &c, SV_ACTION *a);
int32_t sv_build_req_account(const SV_CLIENT_FACTS &c, SV_ACTION *a);
int32_t sv_build_req_logout(const SV_CLIENT_FACTS &c, SV_ACTION *a);
// Stat and play of the remote path: the query's form without a transaction id ("stat_req",
// "playvod_req"), answered by "stat_resp" and "playvod_resp".
int32_t sv_build_req_stat(const SV_CLIENT_FACTS &c, SV_ACTION *a);
int32_t sv_build_req_playvod(const SV_CLIENT_FACTS &c, SV_ACTION *a);

// Body transforms. cookie: the cookie header text whose session value keys the cipher.
int32_t sv_encode_buffer(std::string *body);                                // gzip; 106509
int32_t sv_decode_buffer(std::string *answer);                              // gunzip; 106510
int32_t sv_encrypt_buffer(const std::string &cookie, std::string *body);    // 106517
int32_t sv_decrypt_buffer(const std::string &cookie, std::string *answer);  // 106518
// The list answer file in place, through "<system>/stroval_list_xml_file/stroval_temp.xml".
int32_t sv_decrypt_file(const std::string &cookie, const std::string &system_folder,
                        const std::string &path);                                       // 106518
int32_t sv_uncompress_file(const std::string &system_folder, const std::string &path);  // 106511

// Undo encryption and compression (by the action's flags) and parse an answer of the action's
// kind: the transform's code, else 0 with the parse's outcome in _result and _status.
int32_t sv_parse_resp_buffer(const std::string &answer, SV_ACTION *a);
int32_t sv_parse_resp_list_xml_file(const std::string &system_folder, const std::string &path,
                                    SV_ACTION *a);
// The same for one answer kind each: 106502 when the action is of another kind.
int32_t sv_parse_resp_login_xml(const std::string &answer, SV_ACTION *a);
int32_t sv_parse_resp_logout_xml(const std::string &answer, SV_ACTION *a);
int32_t sv_parse_resp_account_xml(const std::string &answer, SV_ACTION *a);
int32_t sv_parse_resp_query_xml(const std::string &answer, SV_ACTION *a);
int32_t sv_parse_resp_stat_xml(const std::string &answer, SV_ACTION *a);
int32_t sv_parse_resp_add_xml(const std::string &answer, SV_ACTION *a);
int32_t sv_parse_resp_makedir_xml(const std::string &answer, SV_ACTION *a);
int32_t sv_parse_resp_copy_xml(const std::string &answer, SV_ACTION *a);
int32_t sv_parse_resp_move_xml(const std::string &answer, SV_ACTION *a);
int32_t sv_parse_resp_remove_xml(const std::string &answer, SV_ACTION *a);
int32_t sv_parse_resp_playvod_xml(const std::string &answer, SV_ACTION *a);
// Application type of an extension (0-4).
int32_t sv_get_file_props_from_icon(const char *ext);
// 40 upper-case hex digits; the inverse answers false for anything else.
std::string sv_hex(const uint8_t *id);
bool sv_unhex(const std::string &text, uint8_t *id);
