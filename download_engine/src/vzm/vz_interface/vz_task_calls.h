// The download manager's task calls (common rules of vz_task_manager.h). Ids: list tasks
// 1..0xA0000000; 1624 for 0, ids above, or null pointers.
#pragma once
#include "vzm/download_manager/download_task_data.h"
#include "vzm/vz_task_manager.h"

// 0 with *task_id; 102409 with the existing task's id; 102407 list full; 102403 while the store
// loads and a deferred creation already waits (the first one gets its id at once); the
// creation codes of the task records.
int32_t vzm_create_task(const vzm_create_task_param *param, uint32_t *task_id);
int32_t vzm_force_run_task(uint32_t task_id);
int32_t vzm_resume_task(uint32_t task_id);
int32_t vzm_pause_task(uint32_t task_id);
// delete_files: the ".qz" and ".qz.cfg" files go too (a finished file stays).
int32_t vzm_destroy_task(uint32_t task_id, int32_t delete_files);
int32_t vzm_get_task_info(uint32_t task_id, vzm_task_info *info);
// The task as the user sees it: as vzm_get_task_info, but a paused download that the player
// resumed for playing reads as paused (2) while the player has it.
int32_t vzm_get_task_download_info(uint32_t task_id, vzm_task_info *info);
// In: *count is the room of ids; out: the number of download tasks (102411 when it is more).
int32_t vzm_get_all_task_ids(uint32_t *count, uint32_t *ids);
// Any thread, without posting: the running table's 40 bytes of the task.
int32_t vzm_get_task_running_status(uint32_t task_id, vzm_task_running_status *status);
