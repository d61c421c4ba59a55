// The download manager's streaming calls (common rules of vz_task_manager.h). Ids up to
// 0xA0000000 name list tasks (streaming list tasks from 0x80000001), larger ids pure streaming
// tasks; each call goes to the handler of its kind.
#pragma once
#include <memory>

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
// A running streaming list task's data file as the engine has written it so far
// (data_manager/file_read_view.h): the reader takes written units from it without a call. 0 with
// *view; 102434 no such task; 102436 the task is not running; 18545 nothing published yet (the
// engine publishes the view once the task's file is open and its first streaming read came).
// Pure streaming tasks keep no file: 1624.
int32_t vzm_vod_get_read_view(uint32_t task_id, std::shared_ptr<class FileReadView> *view);
// report: the 72-byte playback record.
int32_t vzm_vod_report(uint32_t task_id, void *report);
// vzm_set_vod_cache_path is in vz_task_data_calls.h (it also moves tasks whose folder is gone).
int32_t vzm_set_vod_cache_size(int32_t size);    // non-zero
int32_t vzm_set_vod_buffer_size(int32_t kib);    // non-zero
int32_t vzm_set_vod_buffer_time(int32_t value);  // non-zero
int32_t vzm_clear_vod_cache(void);
