// The task store "vzm_task_store.dat": the manager's whole download list in one binary file in
// the system folder. A 262,220-byte header area (version, id counter, 16 running ids, the order
// list of up to 65,535 ids) is followed by one record per list task: in-use mark, CRC-16/X-25 of
// head and parts, length, the 72-byte task head and the task's parts.
//
// Crash safety: every write is synced at once; a record is appended whole in one write; a record
// that moves is appended whole before the old one is freed (two in-use records with one id: the
// later wins at load); every in-place rewrite carries the record's new CRC in the same write as
// the bytes it covers; whole-file writes (compaction, recovery, the backup) go to a temporary
// file renamed over the old one. A store that fails to load is kept as ".old" before ".bak" or a
// new empty store takes its place. ".bak" never holds a task that the store lacks without a free
// record of its id (a delete): the backup refuses such a store, and a compaction, which drops
// free records, makes ".bak" a copy of the compacted store before that replaces the store.
//
// One store per process. Manager thread only, or the loader while the list is loading (the
// manager stays away meanwhile). Results: 0, -1 when the store cannot be opened, or the codes
// below; functions returning pointers answer null on failure. Static buffers returned here are
// overwritten by the next call of the same function.
#pragma once
#include <vector>

#include "vzm/download_manager/dt_task.h"

#define DT_STORE_FILE_NAME "vzm_task_store.dat"
#define DT_STORE_VERSION 1
#define DT_STORE_RUNNING_IDS 16
#define DT_STORE_MAX_ORDER 65535u
#define DT_STORE_RECORD_AREA 262220u  // 80 + 65535 * 4
#define DT_STORE_NEW_SIZE 262221u
#define DT_STORE_MAX_RECORD_LEN 8331u  // head + parts
#define DT_STORE_MAX_URL_LEN 1023u
#define DT_STORE_MAX_USER_DATA_LEN 5119u
#define DT_STORE_COMPACT_FREE_RECORDS 50u
#define DT_STORE_IDLE_CLOSE_MS 600001u
#define DT_STORE_COMPACT_IDLE_MS 300000u

#define DT_ERR_BUFFER_TOO_SMALL 102411
#define DT_ERR_WRITE 102413
#define DT_ERR_READ 102414
#define DT_ERR_STORE_CHECK 102419
#define DT_ERR_RECORD 102433
#define DT_ERR_NOT_IN_LIST 102434
#define DT_ERR_NOT_LAN 102435
#define DT_ERR_RECORD_DAMAGED 102437
#define DT_ERR_URL 102439
#define DT_ERR_BT_INDEX 102446
#define DT_ERR_USER_DATA 102447
#define DT_ERR_ORDER_TOO_LONG 102449

// What the store asks of the task list that owns it: the task with an id, and how many tasks
// the list holds. Set by the task list before it uses the store; without one, the consistency
// check finds no task and appends see an empty list.
struct DT_STORE_OWNER {
  task *(*find_task)(uint32_t id, void *user);
  uint32_t (*task_count)(void *user);
  void *user;
};

// Places the store in the system folder ("%s/%s") and forgets any earlier state; closes an open
// handle first.
int32_t dt_task_store_init(const char *system_folder, const DT_STORE_OWNER *owner);
void dt_task_store_uninit(void);

// Makes sure a usable store exists: an existing one whose header areas are whole (262,220 bytes)
// and of version 1 is used as it is; one whose header areas are cut short or of another version
// is kept as ".old" and replaced by ".bak" when that has sound header areas, else by a new empty
// store.
int32_t dt_create_task_file(void);
int32_t dt_close_task_file(int32_t force);
const char *dt_get_task_store_file_path(void);

// Header areas.
int32_t dt_get_total_task_num_from_file(uint32_t *value);
int32_t dt_save_total_task_num_to_file(uint32_t value);
const uint32_t *dt_get_running_tasks_from_file(void);
int32_t dt_save_running_tasks_to_file(const uint32_t ids[DT_STORE_RUNNING_IDS]);
uint32_t dt_get_order_list_size_from_file(void);
int32_t dt_get_order_list_from_file(uint32_t *ids, uint32_t byte_count);
int32_t dt_save_order_list_to_file(uint32_t count, const uint32_t *ids);

// Records.
// CRC and length L (head + parts) of the task's record with the limits checked: URL or referrer
// of 1024 bytes or more 102439, user data of 5120 or more 102447, L above 8331 102437.
int32_t dt_get_task_crc_value(task *t, uint16_t *crc, uint32_t *length);
int32_t dt_add_task_to_file(task *t);
int32_t dt_save_task_to_file(task *t);
int32_t dt_disable_task_in_file(task *t);
int32_t dt_check_task_file(uint32_t expected);

// The load scan's step: the next in-use record at the append position, its head corrected for
// auto-start, its offset and the change flags the correction set. 1 when a task was read, 0 at
// the end of the records, or an error: 102437 for a damaged record (a bad header, part lengths
// that do not match its length), which the loader answers with recovery. A record whose CRC
// alone does not match its bytes is read (the loader settles it). A last record reaching past
// the end of the file whose head agrees with its length (an interrupted append) ends the scan,
// and the next append goes where it began. The scan writes nothing.
// *told_waiting is set when the task comes back waiting (the task list is told a task waits).
int32_t dt_get_task_from_file(int32_t auto_start, task_info *head, uint32_t *offset,
                              uint32_t *change_flags, int32_t *told_waiting);

// Part readers.
const char *dt_get_task_file_path_from_file(task *t);
const char *dt_get_task_file_name_from_file(task *t);
const char *dt_get_task_url_from_file(task *t);
const char *dt_get_task_ref_url_from_file(task *t);
const uint8_t *dt_get_task_qcid_from_file(task *t);
const char *dt_get_task_seed_file_from_file(task *t);
// In: *length is the buffer's size; out: the user data length. 102411 (with the needed length)
// when the buffer is too small.
int32_t dt_get_p2sp_task_user_data_from_file(task *t, char *buffer, uint32_t *length);
int32_t dt_get_bt_task_user_data_from_file(task *t, char *buffer, uint32_t *length);
uint16_t *dt_get_task_bt_need_dl_file_index_array(task *t);
void dt_release_task_bt_need_dl_file_index_array(uint16_t *array);
const bt_sub_file *dt_get_task_bt_sub_file_from_file(task *t, uint32_t position);
int32_t dt_set_task_bt_sub_file_to_file(task *t, uint32_t position, const bt_sub_file *file);

// Part rewriters: the record moves (appended whole, then the old one freed). A full head must
// already carry the new value in memory; a head-only task gets the new length and flag.
int32_t dt_save_p2sp_task_name_to_file(task *t, const char *name, uint32_t length);
int32_t dt_save_bt_task_name_to_file(task *t, const char *name, uint32_t length);
int32_t dt_save_p2sp_task_path_to_file(task *t, const char *path, uint32_t length);
int32_t dt_save_p2sp_task_url_to_file(task *t, const char *url, uint32_t length);
int32_t dt_save_p2sp_task_qcid_to_file(task *t, const uint8_t qcid[DT_QCID_SIZE]);
int32_t dt_save_p2sp_task_user_data_to_file(task *t, const char *data, uint32_t length);
int32_t dt_save_bt_task_user_data_to_file(task *t, const char *data, uint32_t length);

// Maintenance.
int32_t dt_backup_file(void);
// Keeps the store as ".old", then puts ".bak" in its place and answers 1, or puts a new empty
// store in its place and answers 0.
// The backup: one call in eleven copies the store to ".bak" through a temporary file, and only a
// store that would load as it is (checked whole as it is copied) and that holds every task of
// ".bak" in use or as a free record; another is refused with 102419 (said once in the log) and
// the backup stays as it was.
int32_t dt_recover_file(void);
int32_t dt_is_task_file_need_clear_up(void);
int32_t dt_clear_task_file_impl(void);
void dt_stop_clear_task_file(void);

// One loaded task of dt_load_task_file.
struct DT_LOADED_TASK {
  task_info head;
  uint32_t offset;
  uint32_t change_flags;
  int32_t told_waiting;
};

// What a load found.
struct DT_LOAD_RESULT {
  std::vector<DT_LOADED_TASK> tasks;  // in store order, one per id (the later record won)
  std::vector<uint32_t> order;        // the order list, ids that were not loaded left out
  uint32_t counter = 0;
  uint32_t running[DT_STORE_RUNNING_IDS] = {};
  uint32_t freed_duplicates = 0;   // earlier records of an id, freed
  uint32_t freed_damaged = 0;      // salvage: records whose lengths did not match, left out
  uint32_t dropped_order_ids = 0;  // salvage: order ids whose record was left out
  int32_t recovered = 0;           // 1 when ".bak" was put in place
  int32_t salvaged = 0;     // 1 when the sound part of a store without a sound ".bak" was kept
  int32_t created_new = 0;  // 1 when a new empty store replaced a failed one
};

// Loading with recovery: every record, then the order list. Header areas cut short or of another
// version, a damaged record header, a record whose part lengths do not match its length, a
// record reaching past the end that is not an interrupted append, an order count above 65,535,
// an order list naming an id that is not stored, and a store that lacks tasks its ".bak" holds
// with no free record of their ids (cut inside or at the end of its records) make the load
// fail; then the list is emptied, the failed store is kept as ".old" and ".bak" is put in its
// place and loaded. Without a sound ".bak" the store is salvaged (the records that load and the
// order ids they carry, written anew) when its header areas are sound, else a new empty store
// is created. The id counter of what is loaded after damage is at least the highest id that the
// damaged store or ".bak" names (their counters, their records whose CRC matches), so no id is
// issued twice. One line in the log says which store was damaged and what took its place.
// A record whose CRC alone does not match its bytes loads (a head rewritten in place by a
// writer that leaves the CRC behind): ".bak"'s copy of the task replaces it when that copy
// passes every check, else its CRC is written anew; one log line counts them. The handle is
// closed at the end.
int32_t dt_load_task_file(int32_t auto_start, DT_LOAD_RESULT *result);

// State for tests and the task list.
uint32_t dt_task_store_append_position(void);
int32_t dt_task_store_compaction_wanted(void);
