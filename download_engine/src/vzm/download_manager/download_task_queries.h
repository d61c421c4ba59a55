// The task handlers for URLs, user data, the advertisement flag, eigenvalue lookups and the
// needed disk space; bringing a deleted task back; the streaming cache folder and the folder
// correction that follows it; the removal of a BT task's files; and the store's upkeep (the
// reserve file, closing the store when idle, compaction). Manager thread; every handler answers
// 102403 while the store loads and 102434 for an id that is not in the list.
#pragma once
#include "vzm/download_manager/download_task_data.h"

#define DT_URL_BUFFER 1024

// The record of vzm_get_task_id_by_eigenvalue: types 0 and 4 give the URL, types 1, 2, 3 and 6
// the content id (for BT the info hash, for type 3 the GCID) as 40 hexadecimal characters.
struct vzm_task_eigenvalue {
  uint32_t _type;
  const char *_url;
  uint32_t _url_len;
  const char *_cid;
};

// Types 0, 4 and 6 only (else 102435); 102439 when the task holds no URL; at most 1,023 bytes
// and a terminator into out.
int32_t dt_get_task_url(uint32_t id, char out[DT_URL_BUFFER]);
// LAN tasks only (102435); when the URL differs a running task is stopped and the URL replaced.
int32_t dt_set_task_url(uint32_t id, const char *url, uint32_t length);
// The application's item: 102447 when the task has none in item form; 102411 with *length set
// when buffer is null or smaller.
int32_t dt_get_task_user_data(uint32_t id, void *buffer, uint32_t *length);
int32_t dt_is_ad_task(uint32_t id, int32_t *flag);
// 102434 also for streaming list tasks.
int32_t dt_set_task_ad_mode(uint32_t id, uint32_t mode);
// 102435 for types 5 and above 6; 102433 when no task holds the eigenvalue.
int32_t dt_get_task_id_by_eigenvalue(const vzm_task_eigenvalue *record, uint32_t *id);
// Bytes still needed by the tasks that are neither streaming nor advertisement tasks.
int32_t dt_get_all_task_need_space(uint64_t *bytes);

// Brings a deleted task back: it re-enters the order list unless finished; the deleted flag is
// cleared.
int32_t dt_recover_task_impl(task *t);

// The streaming cache folder: stored when writable (else that answer), then every task's folder
// is corrected, or on the next tick when the store is busy.
int32_t dt_set_vod_cache_path(const char *folder);
// Folder correction after the cache folder changed: no folder is ever deleted; a task whose
// stored folder no longer exists takes the cache folder.
void dt_correct_all_tasks_path(void);
// The tick's step: a correction left pending while the store was busy.
void dt_run_pending_path_correction(void);

// Removes a BT task's files: only paths made from the task's stored name or its info hash
// inside its folder; never the folder itself, never through a symbolic link. The torrent is read
// only to tell a single-file torrent from a many-file one.
void dt_delete_bt_task_files(task *t);

// The reserve file "vzm_empty_disk_file.dat" (1 MiB) in the system folder, made on a thread of
// its own after each load when the folder has 1,024 KiB free and the file is missing.
void dt_start_reserve_file_thread(const char *system_folder);
void dt_join_reserve_file_thread(void);
// The tick's last steps: the store closes when idle, and when nothing runs and the store wants
// compaction the list is cleared, the store compacted and the list loaded again in place.
void dt_store_upkeep(void);
