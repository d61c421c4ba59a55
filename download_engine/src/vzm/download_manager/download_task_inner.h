// Task records: building a task head from the application's create record (folder, name,
// eigenvalue, the check that the file name is free, BT file choice), the eigenvalues, names and
// folders that change later, and the fields the task list and handlers set.
//
// Manager thread only; no state beyond the records and the task list's indexes
// (dt_task_index.h). Every name that becomes part of a path (the caller's, one derived from a
// URL, a torrent's title) passes one rule: bytes a file name may not hold become "_", and a name
// that is still not valid (empty, ".", "..") is refused.
#pragma once
#include <string>

#include "common/qv_define.h"
#include "vzm/download_manager/dt_task.h"
#include "vzm/download_manager/dt_task_index.h"

// The application's create record (filled by the application, copied by the handler before the
// call returns; texts need not be terminated, their lengths count).
struct vzm_create_task_param {
  uint32_t _task_type;  // DT_TASK_TYPE_*
  const char *_path;    // folder (optional)
  uint32_t _path_len;
  const char *_file_name;  // optional for types 0, 1, 4 and 6
  uint32_t _file_name_len;
  const char *_url;  // types 0, 4, 6
  uint32_t _url_len;
  const char *_ref_url;
  uint32_t _ref_url_len;
  const char *_seed_file_path;  // type 1
  uint32_t _seed_file_path_len;
  const uint32_t *_bt_file_index;  // type 1, optional
  uint32_t _bt_file_index_num;
  const char *_cid;  // 40 hexadecimal characters (types 2, 3, 6)
  uint64_t _file_size;
  const char *_gcid;  // 40 hexadecimal characters (type 3)
  uint32_t _flags;    // bit 0: data kept in memory only
  uint32_t _create_paused;
  const void *_user_data;
  uint32_t _user_data_len;
};

#define DT_MAX_NAME_LEN 255    // a head's name length is one byte
#define DT_MAX_FOLDER_LEN 255  // a head's folder length is one byte
#define DT_MAX_SEED_PATH_LEN 1015
#define DT_MAX_URL_LEN 1023
#define DT_NAME_TRIES 9
#define DT_BT_SMALL_FILE 5120  // files of at most this size are not chosen by default
#define DT_PADDING_FILE_PREFIX "_____padding_file"
#define DT_USER_DATA_HEAD 12  // item-list header and the first item's header

#define DT_ERR_NO_LOCAL_FILE 6162
#define DT_ERR_BT_NO_INDEX 15364

// What the task list hears from the setters (either may be null).
struct DT_TASK_LIST_HOOKS {
  void (*task_waiting)(task *t, void *user);  // a task was set to state 0
  void (*task_changed)(task *t, void *user);  // change flags were or'ed in
  void *user;
};
void dt_set_task_list_hooks(const DT_TASK_LIST_HOOKS *hooks);

// Builds a full head from the create record: 0 with *head set; 102409 with *existing_id when
// the eigenvalue is already in the list; or the codes of the builders. Every failure releases
// what was built. The new head's eigenvalue and file-name eigenvalue are not yet in the indexes
// (the task list adds them with the task's id, dt_add_task_to_indexes).
// The folder of a task created without one: setting "system.download_path", the working folder
// ("./") while it is unset or empty.
std::string dt_default_folder(void);
int32_t dt_init_task_info(const vzm_create_task_param *param, task_info **head,
                          uint32_t *existing_id);
// Frees a head-only head, or a full head with all its parts. Accepts null.
void dt_uninit_task_info(task_info *head);
// A new zeroed list task pointing at head / its release (the head is not freed).
int32_t dt_init_task(task_info *head, task **out);
void dt_uninit_task(task *t);
// Puts a task's eigenvalue and file-name eigenvalue into the task list's indexes / takes them out.
int32_t dt_add_task_to_indexes(const task_info *head);
void dt_remove_task_from_indexes(const task_info *head);

// Eigenvalues (20 bytes).
// The URL's: u32 length, u32 qv_get_url_hash_value, u32 qv_get_url_sum, 8 zero bytes
// (little-endian). 102448 when the URL cannot be hashed.
int32_t dt_get_url_eigenvalue(const char *url, uint32_t length, uint8_t out[DT_EIGENVALUE_SIZE]);
// 40 hexadecimal characters as 20 bytes; 102448 when they do not convert.
int32_t dt_get_cid_eigenvalue(const char *text, uint8_t out[DT_EIGENVALUE_SIZE]);
// A local file's: its file-name eigenvalue in the first 4 bytes, 16 zero bytes.
int32_t dt_get_file_eigenvalue(const char *folder, uint32_t folder_len, const char *name,
                               uint32_t name_len, uint8_t out[DT_EIGENVALUE_SIZE]);
// Low 16 bits: CRC-16/X-25 over the folder bytes then the name bytes; high 16 bits: the low 16
// bits of qv_get_url_hash_value of the name.
uint32_t dt_generate_file_name_eigenvalue(const char *folder, uint32_t folder_len, const char *name,
                                          uint32_t name_len);
// The eigenvalue of a non-BT create record; url is the URL as it will be stored ("%7C" already
// replaced by "|"). 102439 for a URL of an unknown scheme or one that does not parse.
int32_t dt_generate_eigenvalue(const vzm_create_task_param *param, const char *url,
                               uint32_t url_len, uint8_t out[DT_EIGENVALUE_SIZE]);
// Lowers the scheme letters "HTTP", "QUORVAN" or "ED2K" at the start of url, in place.
void wz_url_down_case(char *url, uint32_t length);

// Fields.
uint32_t dt_get_task_state(const task *t);
uint32_t dt_get_task_type(const task *t);
int32_t dt_set_task_state(task *t, uint32_t state);
int32_t dt_set_task_failed_code(task *t, uint32_t code);
int32_t dt_set_task_finish_time(task *t, uint32_t seconds);
int32_t dt_set_task_start_time(task *t, uint32_t seconds);
int32_t dt_set_task_file_size(task *t, uint64_t size);
int32_t dt_set_task_downloaded_size(task *t, uint64_t size, int32_t mark_change);
int32_t dt_set_task_change(task *t, uint32_t flags);

// Full heads' parts (null for a head-only head).
const char *dt_get_full_task_path(const task_info *head);
const char *dt_get_full_task_name(const task_info *head);

// Renames the task: 102444 for a name of 256 bytes or more or one that is not valid after the
// name rule; 102416 when another task holds the name in the task's folder. The file-name
// eigenvalue index follows; a task with a store record has the record moved.
int32_t dt_set_task_name(task *t, const char *name, uint32_t length);
// The name the engine reports for a task's file (the engine's own buffer of up to 512 bytes):
// a trailing ".qz" (any case) is cut and the task renamed as by dt_set_task_name; on success the
// name counts as fixed and confirmed (change 0x02 unless both flags were set). BT tasks are
// skipped. A name that the rule cannot make valid is not taken (102444).
int32_t dt_take_task_file_name_from_vz(task *t, const char *engine_name, uint32_t length);
// Stores a task's 20-byte content id: in memory for a full head, and in its store record, which
// gets flag 0x08 (the head's flag is set either way). BT tasks have none (1624).
int32_t dt_set_p2sp_task_qcid(task *t, const uint8_t qcid[DT_QCID_SIZE]);
// A URL task without a content id asks the engine for its task's content id and stores it; other
// tasks, and tasks without an engine task, are left alone (0). The engine's error while it does
// not know the id yet is returned, and the next call asks again.
int32_t dt_get_task_qcid_from_vz(task *t);
// A LAN task's new URL (102435 for other types): in memory for a full head, and the record moves.
int32_t dt_set_p2sp_task_url(task *t, const char *url, uint32_t length);
// Moves a task into the streaming cache folder: 102438 without a cache folder; nothing when the
// task's folder already is it (compared exactly); 102416 when the name is taken there.
int32_t dt_correct_task_path(task *t, const char *cache_folder);
// 0 when the folder has room for what the task still needs, else the base library's answer.
int32_t dt_check_task_free_disk(const task *t, const char *folder);

// BT file choice: the given indices, distinct, below 0xFFFF and the file count, ascending
// (102445 when none remain, the torrent has no files or more are given than it has); or every
// file larger than 5,120 bytes that is not a padding file (102445 when none). *out is from
// qv_malloc.
struct tp_seed_info;
int32_t dt_check_and_sort_bt_file_index(const uint32_t *indices, uint32_t count,
                                        const tp_seed_info *seed, uint16_t **out,
                                        uint32_t *out_count);
int32_t dt_get_all_bt_file_index(const tp_seed_info *seed, uint16_t **out, uint32_t *out_count);

// The streaming cache folder (setting system.vod_cache_path): into out (256 bytes), 102438 when
// empty / set, only when the base library finds it writable.
int32_t dt_get_vod_cache_path_impl(char *out);
int32_t dt_set_vod_cache_path_impl(const char *folder);
