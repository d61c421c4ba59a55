// The player front: one playback per player object. A player is created on a screen rectangle,
// takes commands (open, play, pause, seek, volume, mute), turns the playback engine's states into
// its own seven states, reports events and errors through the application's callbacks, owns the
// video window the pictures appear in and the audio output the sound plays through, and draws
// subtitle text over the video every 200 ms.
//
// Threads: every vmr_ call is made on the UI thread (the thread that created the player), and
// every callback reaches the application there. Engine reports from the engine's threads are
// carried over as events 11280 and 11281 (and the subtitle jobs' answers as 11282 and 11283) on
// the player's video window.
//
// Lifetime: vmr_close_player starts the close; the record lives on until the engine reports the
// slot closed, then event 3 is sent and the record is released. The application must not use
// the player after event 3.
#pragma once
#include <cstddef>
#include <cstdint>

#include "ozm_subtitle/ozm_subtitle.h"

struct vmr_player;
struct video_window;

// Player states (vmr_get_state).
enum {
  VMR_STATE_OPENING = 0,
  VMR_STATE_BUFFERING = 1,
  VMR_STATE_READY = 2,
  VMR_STATE_PLAYING = 3,
  VMR_STATE_PAUSED = 4,
  VMR_STATE_ERROR = 5,
  VMR_STATE_CLOSING = 6,
};

// Events (first argument of the event callback).
enum {
  VMR_EVENT_STATE = 0,
  VMR_EVENT_TAPPED = 1,
  VMR_EVENT_END = 2,
  VMR_EVENT_CLOSED = 3,
};

// Commands of vmr_send_cmd.
enum {
  VMR_CMD_OPEN = 0,
  VMR_CMD_PLAY = 1,
  VMR_CMD_PAUSE = 2,
  VMR_CMD_SEEK = 4,
  VMR_CMD_VOLUME = 5,
  VMR_CMD_MUTE = 6,
};

// UI framework events of the front.
enum {
  VMR_EVT_STATE_REPORT = 11280,
  VMR_EVT_TRANSLOADING_REPORT = 11281,
  VMR_EVT_SUBTITLE_LOADED = 11282,
  VMR_EVT_SUBTITLE_MATCHED = 11283,
};

#define VMR_VOLUME_KEY "vmr.volume"

// The open request the player screen builds (2,320 bytes).
struct vmr_load_request {
  char url[1024];
  char extra[1024];  // a "Cookie:" header line for the stream, or empty
  char title[256];
  int32_t task_id;  // download-manager task to play from (0 = none)
  int32_t by_cid;
  int32_t source_type;
  int32_t pure_streaming;
};
static_assert(sizeof(vmr_load_request) == 2320, "vmr_load_request is 2,320 bytes");

// Filled by vmr_get_video_info (1,344 bytes).
struct vmr_video_info {
  char reserved[256];
  char url[1024];
  int32_t duration;        // seconds
  int32_t position;        // seconds
  uint32_t download_rate;  // kbit/s
  int32_t buffered;        // percent
  int64_t file_size;
  char reserved2[24];
  int64_t downloaded_seconds;
  int32_t height;
  int32_t width;
};
static_assert(sizeof(vmr_video_info) == 1344, "vmr_video_info is 1,344 bytes");
static_assert(offsetof(vmr_video_info, downloaded_seconds) == 1328, "downloaded seconds at 1328");

// The subtitle answer: kind and text (see vmr_get_subtitle_info).
struct vmr_subtitle_info {
  int32_t kind;
  char *text;
};

typedef void (*vmr_error_fn)(vmr_player *player, int32_t code, void *user);
typedef void (*vmr_event_fn)(int32_t event, vmr_player *player, void *user);
// result 0: the file loaded; -1 otherwise.
typedef void (*vmr_subtitle_loaded_fn)(vmr_player *player, int32_t result, const char *path);
// The list is the caller's only during the call.
typedef void (*vmr_match_fn)(vmr_player *player, const ozm_match_list *list);
// The player screen's logo placement (called when a film has opened).
typedef void (*vmr_logo_fn)(vmr_player *player);

// Once per run: starts the engine with the framework's temporary folder (and gives it the home
// folder). 0, or the engine's error.
int32_t vmr_init(void);
// After vmr_init, at the program's start: the decoders' one-time work is done on a thread of its
// own (ozm_obj_warm_up_decoders), off the first play request's path. 0, or 1 when it cannot start.
int32_t vmr_warm_up(void);
// The player screen's logo function (null: no logo).
void vmr_set_video_logo_func(vmr_logo_fn fn);

// rect: x, y, width, height in screen points. Null when memory or an engine slot is lacking.
vmr_player *vmr_create_player(int32_t x, int32_t y, int32_t width, int32_t height);
int32_t vmr_close_player(vmr_player *player);
// argument: a vmr_load_request for open, seconds for seek, 0..100 for volume, 1 (on) for mute.
int32_t vmr_send_cmd(vmr_player *player, int32_t command, intptr_t argument);

int32_t vmr_set_error_notify_callback(vmr_player *player, vmr_error_fn fn, void *user);
int32_t vmr_set_event_notify_callback(vmr_player *player, vmr_event_fn fn, void *user);
int32_t vmr_set_user_data(vmr_player *player, void *data);
void *vmr_get_user_data(vmr_player *player);
int32_t vmr_get_ozm_handle(vmr_player *player);
int32_t vmr_get_state(vmr_player *player);
int32_t vmr_get_old_state(vmr_player *player);
video_window *vmr_get_video_window(vmr_player *player);
int32_t vmr_set_visible(vmr_player *player, int32_t flag);
int32_t vmr_get_video_info(vmr_player *player, vmr_video_info *info);
int32_t vmr_get_downloaded_keytimes_by_sec(vmr_player *player, vmr_video_info *info);
// The application's message number for an engine code: 260 -> 5, 518 -> 2, 2050 -> 3,
// 2561 -> 4, anything else 1.
int32_t vmr_get_error_msg(int32_t code);
// The volume (0..100) and mute flag the player holds.
int32_t vmr_get_volume(vmr_player *player);
int32_t vmr_get_mute(vmr_player *player);

// Subtitles. The player screen turns external subtitles on and off with vmr_set_subtitle_on.
int32_t vmr_get_inner_subtitle_exist(vmr_player *player);
int32_t vmr_get_inner_subtitle_info(vmr_player *player, vmr_subtitle_info *info);
int32_t vmr_get_subtitle_info(vmr_player *player, vmr_subtitle_info *info);
int32_t vmr_set_subtitle_attribute(vmr_player *player, const void *style);
int32_t vmr_start_subtitle(vmr_player *player, int32_t option, const char *path,
                           vmr_subtitle_loaded_fn fn);
int32_t vmr_stop_subtitle(vmr_player *player);
int32_t vmr_find_match_file(vmr_player *player, vmr_match_fn fn);
void vmr_set_subtitle_on(vmr_player *player, int32_t on);
// The box (screen points of the video window: left, top, right, bottom; all 0 = the default
// 0, 560, 1024, 760), font size (0 = 40) and colour (0 = all bits set) of the subtitle text.
void vmr_set_subtitle_style(vmr_player *player, int32_t left, int32_t top, int32_t right,
                            int32_t bottom, int32_t font_size, int32_t colour);
