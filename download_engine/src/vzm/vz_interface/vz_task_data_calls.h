// The download manager's calls for task URLs, user data, advertisement flags, eigenvalue
// lookups, the needed space and the streaming cache folder (common rules of vz_task_manager.h).
// Ids: list tasks 1..0xA0000000; 1624 for 0, ids above, or null pointers.
#pragma once
#include "vzm/download_manager/download_task_queries.h"
#include "vzm/vz_task_manager.h"

// The URL of a URL, eMule or LAN task (a buffer of 1,024 bytes of the calling thread, rewritten
// by its next call), or null.
const char *vzm_get_task_url(uint32_t task_id);
// LAN tasks: 0; 1624 (null, CR, LF); 102439 URL empty or 1,024 bytes or more; 102435; 102434.
int32_t vzm_set_task_url(uint32_t task_id, const char *url);
// The application's user data: in *length the buffer's room, out the data's length. 102447
// none; 102411 when the buffer is null or too small (the needed length written back).
int32_t vzm_get_task_user_data(uint32_t task_id, void *buffer, uint32_t *length);
// 1 or 0 (0 on every error).
int32_t vzm_is_ad_task(uint32_t task_id);
// 0; 102434 (also for streaming list tasks).
int32_t vzm_set_task_ad_mode(uint32_t task_id, uint32_t mode);
// 0; 102433 none; 102435 type 5 or above 6; 102439 or 102448 unusable URL or content id.
int32_t vzm_get_task_id_by_eigenvalue(const vzm_task_eigenvalue *record, uint32_t *task_id);
// Bytes the unfinished downloads still need (0 on any error).
uint64_t vzm_get_all_task_need_space(void);
// The streaming cache folder: length 1..511, must exist (102438).
int32_t vzm_set_vod_cache_path(const char *path, uint32_t length);
