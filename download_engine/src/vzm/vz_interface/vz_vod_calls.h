// The download manager's streaming calls (common rules of vz_task_manager.h). Ids up to
// 0xA0000000 name list tasks (streaming list tasks from 0x80000001), larger ids pure streaming
// tasks; each call goes to the handler of its kind.
#pragma once
#include "vzm/download_manager/download_task_data.h"
#include "vzm/vod_task/vod_task.h"
#include "vzm/vz_task_manager.h"

// Selector 1: a pure streaming task; else a streaming list task. 0 with *task_id, or the
// creation codes (1726 network not up, 102407 a streaming task runs, 102438 no cache folder).
int32_t vzm_create_vod_task(const vzm_vod_task_param *param, uint32_t *task_id);
// 0 data read; 18536 not yet there; 3173 disk full; 102436 not readable; 1624 id 0, length 0
// or no buffer.
int32_t vzm_read_vod_file(uint32_t task_id, uint64_t position, uint64_t length, char *buffer,
                          uint32_t block_ms);
int32_t vzm_stop_vod_task(uint32_t task_id);
int32_t vzm_vod_resume_task(uint32_t task_id);
int32_t vzm_vod_get_download_position(uint32_t task_id, uint64_t *position);
int32_t vzm_vod_get_bitrate(uint32_t task_id, uint32_t word, uint32_t *bitrate);
int32_t vzm_vod_get_buffer_percent(uint32_t task_id, int32_t *percent);
// Ids 1..0xA0000000 only (else 1624).
int32_t vzm_vod_get_download_mode(uint32_t task_id, uint32_t *mode, int32_t *seconds);
// report: the 72-byte playback record.
int32_t vzm_vod_report(uint32_t task_id, void *report);
// vzm_set_vod_cache_path is in vz_task_data_calls.h (it also moves tasks whose folder is gone).
int32_t vzm_set_vod_cache_size(int32_t size);    // non-zero
int32_t vzm_set_vod_buffer_size(int32_t kib);    // non-zero
int32_t vzm_set_vod_buffer_time(int32_t value);  // non-zero
int32_t vzm_clear_vod_cache(void);
