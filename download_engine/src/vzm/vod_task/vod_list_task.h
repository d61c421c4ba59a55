// Streaming list tasks: the handlers behind the player's streaming calls for list ids (create in
// the streaming cache folder, read, player resume and stop, report, bit rate, download position,
// buffer percentage, download mode), the streaming cache (trim, clear, size) and the streaming
// settings. A read makes its task the current streaming task (the one the player reads); the
// player's stop clears it.
//
// Threads: the manager thread. Every handler answers 102403 while the task store loads and
// 102434 for an id not in the list.
#pragma once
#include <memory>

#include "common/qv_define.h"
#include "vzm/vod_task/vod_task.h"

#define DT_VOD_NOT_YET 18536
#define DT_VOD_DEFAULT_FOLDER "vod_defaultpath/"

int32_t dt_create_vod_task(const vzm_vod_task_param *param, uint32_t *id);
int32_t dt_vod_start_task(uint32_t id);
int32_t dt_stop_vod_task(uint32_t id);
int32_t dt_vod_read_file(uint32_t id, uint64_t position, uint64_t length, char *buffer,
                         uint32_t block_ms);
// report: the 72-byte playback record; its last word gets the task's advertisement flag.
int32_t dt_vod_report(uint32_t id, void *report);
// The published view of a running task's data file (vzm_vod_get_read_view).
int32_t dt_vod_get_read_view(uint32_t id, std::shared_ptr<class FileReadView> *view);
int32_t dt_vod_get_bitrate(uint32_t id, uint32_t word, uint32_t *bitrate);
int32_t dt_vod_get_download_position(uint32_t id, uint64_t *position);
int32_t dt_vod_get_buffer_percent(uint32_t id, int32_t *percent);
// Ordinary list tasks: mode 1, -1 seconds; no-disk tasks 102433; else the mode and the seconds
// left of its keep time (0 for ever or in mode 0).
int32_t dt_vod_get_download_mode(uint32_t id, uint32_t *mode, int32_t *seconds);

// vzm_create_task meeting a streaming list task of the same file: the task becomes a download
// (download mode 1 for ever; paused -> waiting; out of the running streaming count). 0 when it
// was switched, 102409 when the task is no streaming task in streaming mode.
int32_t dt_vod_take_as_download(uint32_t id);

// Streaming cache: destroys streaming list tasks that neither run nor wait, whose keep time is
// over and that have no engine task: all of them (clear_all), or the oldest ones while more than
// one is left.
void dt_clear_vod_cache_impl(bool clear_all);
int32_t dt_clear_vod_cache(void);
int32_t dt_set_vod_cache_size(int32_t size);
int32_t dt_set_vod_buffer_size(int32_t kib);
int32_t dt_set_vod_buffer_time(int32_t value);
// Closes the files of finished tasks that reads opened (the list is going away).
void dt_vod_close_files(void);
// Closes the file of the finished task id that reads opened, if any (the task is paused or
// destroyed: a deleted file's space comes back only once no descriptor holds it).
void dt_vod_close_file(uint32_t id);
