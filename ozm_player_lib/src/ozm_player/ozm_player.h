// The playback engine: three playback slots, each addressed by a small handle and run by a
// control thread of its own, which opens a film through the decoder proxy, feeds the decode and
// render threads, keeps pictures in step with sound through one playback clock per slot, and
// reports every state change and hands every picture and sound buffer out through callbacks.
//
// Calls take the handle first, return 0 on success and 1 for a null or unknown handle.
//
// Threads: the ozm_ calls may come from any thread (the UI thread in the client). State
// callbacks run on the slot's control thread; render callbacks on its render threads. While a
// film opens (until its analysis ends) the getters answer as without a decoder.
#pragma once
#include <cstdint>

// Engine states.
enum {
  OZM_STATE_OPENED = 3,
  OZM_STATE_PLAYING = 4,
  OZM_STATE_PAUSED = 5,
  OZM_STATE_OPENING = 11,
  OZM_STATE_BUFFERING = 12,
  OZM_STATE_STOPPED = 13,
  OZM_STATE_CLOSING = 14,
  OZM_STATE_SEEKING = 15,
  OZM_STATE_CLOSED = 16,
};

// Engine codes.
enum {
  OZM_ERR_HANDLE = 1,
  OZM_ERR_DOWNLOAD_INTERRUPTED = 260,
  OZM_ERR_RENDER_INDEX = 516,
  OZM_ERR_NO_OUTPUT = 517,
  OZM_ERR_OPEN_FAILED = 518,
  OZM_END_OF_FILM = 519,
};

// Render callback indices.
enum {
  OZM_RDR_VIDEO_DRAW = 4,
  OZM_RDR_AUDIO_OPEN = 12,
  OZM_RDR_AUDIO_CLOSE = 13,
  OZM_RDR_AUDIO_PLAY = 14,
  OZM_RDR_AUDIO_FLUSH = 15,
  OZM_RDR_AUDIO_RESUME = 16,
  OZM_RDR_AUDIO_PAUSE = 17,
  OZM_RDR_AUDIO_PLAY_TIME = 18,
  OZM_RDR_AUDIO_QUEUED = 19,
  OZM_RDR_AUDIO_PLAY_STATE = 20,
};

// The record handed to the audio callbacks (12 to 20). Play (14) gets the samples (signed 16-bit
// interleaved, the film's rate and channel count) and their time and writes play_result (0 =
// played); play time (18) writes ts (-1 = none); queued (19) writes queued; play state (20)
// writes play_state (1 = playing).
struct ozm_render_record {
  void *data;
  int32_t size;
  int64_t ts;
  int32_t queued;
  int32_t play_result;
  int32_t play_state;
};

// The record handed to the draw callback (4): a picture in the frame layout that
// ozm_get_video_frame_type reports, or both fields null to redraw the last picture.
struct ozm_picture_record {
  uint8_t *buffer;
  int32_t size;
  int64_t ts;  // presentation time, microseconds
};

typedef void (*ozm_state_fn)(int32_t old_state, int32_t new_state, void *user, int32_t code);
typedef int32_t (*ozm_render_fn)(void *record, void *user);
typedef void (*ozm_transloading_fn)(int32_t signal, void *user);

int32_t ozm_obj_init(const char *temp_folder);
// After ozm_obj_init, at the program's start: decodes a built-in film of a few frames once, on a
// thread of its own, so that the first film opened does not pay the decoders' one-time work
// (ozm_decoder/decoder_warm_up.h). 0, or 1 before ozm_obj_init or without a thread.
int32_t ozm_obj_warm_up_decoders(void);
int32_t ozm_obj_creat(int32_t *handle);
int32_t ozm_obj_load(int32_t handle, const char *url);
int32_t ozm_obj_load_by_cid(int32_t handle, const char *cid);
// Opens the film a movie-information record describes (IO_MOVIE_INFO_SIZE bytes: URL, download
// task id, a "Cookie:" line, the pure-streaming flag): a copy goes to the byte source's registry
// and the pseudo-URL naming it is opened like a URL. 1 for a null record.
int32_t ozm_obj_load_by_movie_info(int32_t handle, const uint8_t *record);
int32_t ozm_obj_play(int32_t handle);
int32_t ozm_obj_pause(int32_t handle);
int32_t ozm_obj_seek(int32_t handle, int64_t second);
int32_t ozm_obj_close(int32_t handle);
int32_t ozm_obj_restart_audio_service(int32_t handle);
int32_t ozm_obj_restart_audio_service_ex(int32_t handle);
int32_t ozm_enable_audio_refresh(int32_t flag);
int32_t ozm_enable_video_refresh(int32_t flag);
int32_t ozm_enable_vod_read(int32_t handle, int32_t flag);
int32_t ozm_obj_set_source_type(int32_t handle, int32_t type);
int32_t ozm_obj_set_state_change_callback_function(int32_t handle, int32_t state, ozm_state_fn fn,
                                                   void *user);
int32_t ozm_obj_set_render_callback_function(int32_t handle, int32_t index, ozm_render_fn fn,
                                             void *user);
int32_t ozm_obj_get_render_callback_function(int32_t handle, int32_t index, ozm_render_fn *fn,
                                             void **user);
int32_t ozm_obj_clear_all_render_callback_function(int32_t handle);
int32_t ozm_obj_set_transloading_notify_func(int32_t handle, ozm_transloading_fn fn, void *user);
int32_t ozm_obj_set_real_read_size(int32_t handle, int32_t bytes);
int32_t ozm_obj_get_play_pos_by_second(int32_t handle, int64_t *second);
int32_t ozm_obj_get_file_len_by_second(int32_t handle, int64_t *seconds);
int32_t ozm_obj_get_file_size(int32_t handle, int64_t *bytes);
int32_t ozm_obj_get_buffered_percents(int32_t handle, int32_t *percent);
int32_t ozm_obj_get_download_rate_by_kbits_per_sec(int32_t handle, uint32_t *rate);
int32_t ozm_obj_get_downloaded_keytimes_by_sec(int32_t handle, int64_t *seconds);
int32_t ozm_obj_get_video_width(int32_t handle, int32_t *width);
int32_t ozm_obj_get_video_height(int32_t handle, int32_t *height);
int32_t ozm_obj_get_video_linesize(int32_t handle, int32_t geometry[5]);
int32_t ozm_obj_get_audio_sample_rate(int32_t handle, int32_t *rate);
int32_t ozm_obj_get_audio_num_of_channels(int32_t handle, int32_t *channels);
int32_t ozm_obj_is_download_finished(int32_t handle, int32_t *finished);
int32_t ozm_obj_get_inner_subtitle_exist(int32_t handle);
int32_t ozm_is_hard_dec_broken(int32_t *broken);

// The slot's engine state (0 for an unknown handle); for the player front and tests.
int32_t ozm_obj_get_state(int32_t handle);

// Where the play report goes: by default the user-action file (source 201, action 10). The
// download manager installs its own writer once it runs.
typedef int32_t (*ozm_play_report_fn)(int32_t source, int32_t action, const char *data,
                                      int32_t length);
void ozm_set_play_report_sink(ozm_play_report_fn fn);

// Subtitles of a slot.
//
// External files: ozm_obj_find_match_file searches the film's folder and ozm_obj_start_subtitle
// loads a file, each on a thread of its own with a copy of its request; their callbacks run on
// that thread (the list is the caller's only during the call). A load builds its table aside and
// puts it in place whole; a stop, or a newer load request, makes an older load's table go unused.
// ozm_obj_get_subtitle_info answers for the slot's current picture time: kind 2 show the text,
// 1 clear, 0 and 3 no change; the text is the slot's copy, valid until the next query of the
// slot (queries come from one thread, the player front's).
//
// Embedded subtitles: ozm_obj_get_inner_subtitle_info hands out the next decoded subtitle once its
// time has come (kind 1 and a text the caller frees with delete[]); kind 1 with a null text when
// the text handed out last has reached its end (or the film was sought away from it) and nothing
// is due now: the caller takes it off; else kind 0.
#define OZM_INNER_SUBTITLE_DUE 1
struct ozm_subtitle_info {
  int32_t kind;
  char *text;
};
struct ozm_match_list;
typedef void (*ozm_subtitle_loaded_fn)(void *player, int32_t result, const char *path);
typedef void (*ozm_subtitle_matched_fn)(ozm_match_list *list, void *player);

int32_t ozm_obj_find_match_file(int32_t handle, void *player, ozm_subtitle_matched_fn callback);
int32_t ozm_obj_start_subtitle(int32_t handle, int32_t option, const char *path, void *player,
                               ozm_subtitle_loaded_fn callback);
int32_t ozm_obj_stop_subtitle(int32_t handle);
int32_t ozm_obj_get_subtitle_info(int32_t handle, ozm_subtitle_info *info);
int32_t ozm_obj_get_inner_subtitle_info(int32_t handle, ozm_subtitle_info *info);
// Accepted and kept nowhere: the player front draws with the style of its own record.
int32_t ozm_obj_set_subtitle_attribute(int32_t handle, const void *style);

// The device's playback quality level. Query code 240: 2 when the OS version is below "4.1", or
// "5.0" or later on a device whose processor count is not 2, or on a screen at most 320 wide and
// 480 high; else 3. Another code answers 0x40000009 (*level untouched). *flag (when given) is 1.
#define OZM_CAPABILITY_QUERY 240
#define OZM_ERR_UNKNOWN_QUERY 0x40000009
int32_t ozm_get_cur_os_player_capability(int32_t query, int32_t unused1, int32_t unused2,
                                         int32_t *level, int32_t *flag);
