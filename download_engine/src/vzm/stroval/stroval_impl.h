// The portable-storage client on the manager thread: the service session, its actions on the
// shared action list (wz_action_list.h), the member's remote folder tree in the tree store
// ("stroval_<user id>.dat"), and the file-reference map ("stroval_file_ref.txt": which remote
// files, by gcid, have a local copy).
//
// Nothing in the program begins a login, listing or transfer yet: the manager starts the client
// (loading the reference map) and stops it (saving it). sv_post_action sends an action whose
// request document the caller wrote; sv_query, sv_account, sv_logout, sv_stat and sv_playvod
// write their own; sv_get_file_thumbnail, sv_download and sv_upload move files.
//
// The service's host is the setting "stroval.server_host" (empty by default: a request then
// answers -1 and sends nothing), its port "stroval.server_port" (80).
//
// Threads: every function here on the manager thread; callbacks there too.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "vzm/stroval/stroval_protocol.h"

struct WZ_MODULE;

#define SV_HOST_KEY "stroval.server_host"
#define SV_PORT_KEY "stroval.server_port"
#define SV_DEFAULT_PORT 80
#define SV_REF_FILE "stroval_file_ref.txt"
#define SV_ERR_NO_UPLOAD_TASK 102433
#define SV_ERR_BAD_PATH 102438
#define SV_ERR_NO_NODE 103435
#define SV_ERR_BEYOND_LAST 1624

// Callback records, by kind.
struct vzm_stroval_list_result {
  void *_user_data;
  int32_t _result;
  uint8_t _reserved[128];
  int32_t _total_count;
  int32_t _entry_count;
  const vzm_stroval_list_entry *_entries;
};
struct vzm_stroval_path_result {  // add, query, download, upload, thumbnail
  void *_user_data;
  int32_t _result;
  char _local_path[1024];
  char _remote_path[1024];
};
// Also the login's: a login ends in its account request, or fails with the result alone.
struct vzm_stroval_account_result {
  void *_user_data;
  int32_t _result;
  uint32_t _total_space;  // KiB
  uint32_t _used_space;   // KiB
  char _cookie[512];
  char _ref_page[512];
};
struct vzm_stroval_play_result {
  void *_user_data;
  int32_t _result;
  char _url[1024];
  int32_t _video_time, _remain_time, _trans_state, _bit_rate, _frame_rate;
};
typedef void (*sv_list_callback)(const vzm_stroval_list_result *r);
typedef void (*sv_path_callback)(const vzm_stroval_path_result *r);
typedef void (*sv_result_callback)(void *user_data, int32_t result);  // delete, copy, move, mkdir
typedef void (*sv_account_callback)(const vzm_stroval_account_result *r);
typedef void (*sv_play_callback)(const vzm_stroval_play_result *r);

int32_t init_stroval_module(void);
int32_t uninit_stroval_module(void);
const WZ_MODULE *stroval_module(void);

// Requests the client writes itself.
int32_t sv_query(const char *remote_path, const char *local_path, const char *transaction_id,
                 void *user_data, sv_path_callback callback);
int32_t sv_account(void *user_data, sv_account_callback callback, int32_t open_tree);
int32_t sv_logout(void);
// Asks for the facts of the remote path (a folder when folder is 1); the answer is read and
// checked, and nothing is called back.
int32_t sv_stat(const char *remote_path, int32_t folder);
// Asks for the address to play the remote file at; the play callback gets it with the film's
// figures, or the answer's status.
int32_t sv_playvod(const char *remote_path, void *user_data, sv_play_callback callback);
// Fetches the thumbnail of the remote file (a file node of the tree with a thumbnail address:
// 106500 for a folder, 106504 without an address) into picture_path; the path callback comes
// when it ends, and a failed fetch (or an answer other than 200, its status the result) leaves
// no picture file.
int32_t sv_get_file_thumbnail(const char *remote_path, const char *picture_path, void *user_data,
                              sv_path_callback callback);
// Sends an action with the given request document (compressed and encrypted by its flags) and
// queues it; takes the action (freed on failure). A login action moves the client to state 1.
int32_t sv_post_action(SV_ACTION *action, const std::string &document);
// Starts a download of the file at the remote path (a file node of the tree) from its address
// into "<folder>/<name>" as an engine task, followed on the dispatch tick; the path callback
// comes when it ends (finished: the node records its local copy and the reference map the gcid).
int32_t sv_download(const char *remote_path, const char *url, const char *folder, const char *name,
                    void *user_data, sv_path_callback callback);
// Uploads the local file to the address an add answer gave, in POSTs of its pieces followed on
// the dispatch tick; once every piece is taken it queries the stored copy with the transaction
// id, and that query's answer calls back. A failed upload calls back with its result.
int32_t sv_upload(const char *remote_path, const char *local_path, const char *transaction_id,
                  const char *url, void *user_data, sv_path_callback callback);
struct vzm_stroval_upload_info {
  uint32_t _id;
  int32_t _state;  // 1 running, 3 finished, 4 failed
  uint64_t _size, _uploaded;
  uint32_t _speed;
  uint32_t _post_jobs;
  int32_t _result;
};
// 102433 when the task is not in the map.
int32_t sv_get_upload_task_info(uint32_t id, vzm_stroval_upload_info *info);
// The session facts a login leaves (user id) and the jump key, which nothing in the program sets.
void sv_set_session(uint64_t user_id, const char *jump_key);

// Tree operations on the open user tree.
int32_t sv_get_tree_node_id(const char *path, int32_t folder, uint32_t *id);
int32_t sv_sort_nodes(uint32_t parent, int32_t kind);

// File-reference map.
int32_t sv_add_file_to_map(const uint8_t *gcid, const char *path);
bool sv_get_file_from_map(const uint8_t *gcid, std::string *path);
int32_t sv_save_ref_to_file(void);
int32_t sv_load_ref_from_file(void);
// One line of the reference file: "<gcid, 40 hex digits>;<path of at least 2 bytes>" with or
// without its line end. false for anything else.
bool sv_parse_ref_line(const char *line, uint8_t *gcid, std::string *path);

// Tests: the client's state, session id, the open tree, pending actions, map size.
int32_t sv_state(void);
std::string sv_session_id(void);
uint32_t sv_tree_id(void);
size_t sv_pending_actions(void);
size_t sv_map_size(void);
