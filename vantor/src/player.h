// The player screen, module 3 of the module scheduler: the play request a page fills, the
// screen's record, its layout table, the play window over the player core, the control bar, head
// bar and volume popup, and the overlays and timers of the background window.
//
// A page plays a film by filling a player_param and switching the scheduler to module 3 with a
// pointer to it; leaving the screen closes module 3, which writes the play history.
//
// Threads: UI thread only. The player core's callbacks arrive on the UI thread.
#pragma once
#include <cstdint>

#include "eui/eui_rect.h"

struct window;
struct widget;
struct vmr_player;
struct vmr_video_info;

// ---- The play request -------------------------------------------------------------------------

#define PLAYER_TEXT_SIZE 1024
#define PLAYER_CID_SIZE 40

struct player_param_vod {  // type 1
  int32_t movie_id;
  int32_t episode;
  int32_t part;
  int32_t share;
  char poster[256];
  char intro[256];
  int32_t from_history;
  int32_t start;
};
struct player_param_local {  // type 2
  int32_t task_id;
  const char *title;
  char poster[256];
};
struct player_param_file {  // type 3
  const char *path;
  const char *name;
};
struct player_param_vlib {  // type 4
  int32_t task_id;
  const char *name;
};
struct player_param_clip {  // type 5
  char title[PLAYER_TEXT_SIZE];
  char url[PLAYER_TEXT_SIZE];
};
struct player_param_lan {  // type 7
  char name[PLAYER_TEXT_SIZE];
  uint64_t size;
  char url[PLAYER_TEXT_SIZE];
  char cid[PLAYER_CID_SIZE];  // 40 hex characters, no terminator
};
struct player_param_cloud {  // type 8
  char title[PLAYER_TEXT_SIZE];
  char extra[PLAYER_TEXT_SIZE];
  char url2[PLAYER_TEXT_SIZE];
  char url3[PLAYER_TEXT_SIZE];
  uint8_t report[20];
};
struct player_param_web {  // type 10
  char extra[PLAYER_TEXT_SIZE];
  char cid[PLAYER_CID_SIZE];
  char title[PLAYER_TEXT_SIZE];
  char url[PLAYER_TEXT_SIZE];
};
struct player_param_saved {  // type 11
  int32_t task_id;
  char name[PLAYER_TEXT_SIZE];
};

struct player_param {
  int32_t type;
  union {
    player_param_vod vod;
    player_param_local local;
    player_param_file file;
    player_param_vlib vlib;
    player_param_clip clip;
    player_param_lan lan;
    player_param_cloud cloud;
    player_param_web web;
    player_param_saved saved;
  };
};

// ---- Layout table -----------------------------------------------------------------------------

#define PLAYER_TABLE_SIZE 70
extern rect player_table[PLAYER_TABLE_SIZE];
int32_t player_init_table(void);
const rect *player_get_table(void);

// ---- The screen's record ----------------------------------------------------------------------

struct player_playwnd;
struct player_controlbar;
struct player_headbar;
struct player_volume;

struct player_screen {
  int32_t ad_state;
  int32_t hdmi_output;
  int32_t high_level_notice;
  int32_t save_allowed;
  int32_t ad_play_count;
  uint32_t clip_task_id;  // type 5: the clip's download task this play created
  int32_t type;
  char url[PLAYER_TEXT_SIZE];
  char title[PLAYER_TEXT_SIZE];
  int32_t vlib_task_id;
  int32_t lock_state;        // the player's state remembered at lock
  int32_t background_state;  // at background
  int32_t state_3g;          // at the cellular notice
  int32_t pause_3g;
  int32_t size_mode;  // 0, 1, 2
  int32_t locked;
  int32_t pending_seek;
  int32_t pending_seek_position;
  int32_t opened;
  int32_t first_load;
  // Windows.
  window *background;
  window *first_buffering;
  player_headbar *headbar;
  player_controlbar *controlbar;
  player_playwnd *playwnd;
  window *buffer_bar;
  window *notice;
  window *switch_wnd;
  player_volume *volume;
  window *endpage;
  window *time_wnd;
  window *unlock_wnd;  // the hidden window that runs the unlock work on the next loop turn
  // Type 8.
  char url_level2[PLAYER_TEXT_SIZE];
  char url_level3[PLAYER_TEXT_SIZE];
  char extra[PLAYER_TEXT_SIZE];
  // The load request kept for the retry after a refused player creation.
  void *saved_request;
  int32_t movie_id;
  int32_t episode;
  int32_t resume_position;
  int32_t trailertime;
  int32_t skip_opening;
  int32_t film_ended;
  int32_t machine_level;
  int32_t current_level;
  int32_t has_level[4];
  // Background window state.
  int32_t first_load_count;  // 2 when the screen is built
  int32_t auto_hide_allowed;
  int32_t seek_mark;     // a user seek: the buffering that follows is not slow network
  int32_t user_handled;  // the controls were tapped after the start
  uint64_t last_buffering_ms;
  uint64_t last_seek_ms;
  int32_t has_seeked;
  int32_t notice_bits;  // 1 paused, 4 muted
  int32_t endpage_count;
  int32_t part_index;
  int32_t part_count;
  int32_t slow_notice;  // the low-definition notice is open
  int32_t hub_registered;
  // The save dialog: the player state remembered when it opened, and the open flag.
  int32_t dialog_state;
  int32_t dialog_open;
  // Type 7: the LAN file's fields, kept for saving it.
  char lan_cid[PLAYER_CID_SIZE + 1];  // 40 characters and a terminator
  char lan_url[PLAYER_TEXT_SIZE];
  char lan_name[PLAYER_TEXT_SIZE];
  uint64_t lan_size;
  // The file's finished LAN download, played instead of the PC's address: its path and the
  // local-copy flag (no buffer bar, no download rate, the whole track loaded).
  char lan_local_path[PLAYER_TEXT_SIZE];
  int32_t lan_local;
  // Catalogue films (type 1): the film's and the episode's records (owned copies), the episode
  // range, the advertisement before the feature and the next-part preload.
  struct MovieInfo *movie;
  struct MovieEpisode *episode_rec;
  int32_t first_episode;
  int32_t last_episode;
  int32_t share_flag;
  int32_t from_history;
  char poster[256];
  char intro[256];
  int32_t ad_film_playing;
  int32_t ad_length;  // seconds the advertisement may play
  char feature_url[PLAYER_TEXT_SIZE];
  int32_t ad_id;
  uint32_t ad_task_id;
  uint32_t prebuffer[8];  // streaming tasks of the feature prepared while the ad plays
  int32_t prebuffer_count;
  uint32_t preload_task_id;
  window *ad_countdown;
  int32_t ad_count;
  window *level_wnd;
  window *high_level_wnd;
  window *jump_wnd;
  int32_t jump_x;
  widget *left_btn;
  widget *right_btn;
  int32_t left_enabled;
  int32_t right_enabled;
  int32_t definition_change;
  int32_t download_finished;
  // Saved films of the local library (type 2): the film's first-part task id, and its previous
  // and next episode indexes (-1 none).
  uint32_t local_task_id;
  int32_t local_previous;
  int32_t local_next;
};

// Module life cycle.
int32_t player_create(player_screen **out);
int32_t player_destroy(player_screen *screen);
int32_t player_init(player_screen *screen);
int32_t player_uninit(player_screen *screen);
int32_t player_activate(player_screen *screen, const player_param *request);
int32_t player_inactivate(player_screen *screen);
// Registers module 3 with the module scheduler.
void player_register(void);

// ---- Play window and playback (player_playwnd.cpp) --------------------------------------------

int32_t player_playwnd_load_url(player_screen *screen, const char *url, int32_t mode);
int32_t player_load_url_for_33(player_screen *screen, const void *request);
void player_playwnd_close(player_screen *screen);
vmr_player *player_playwnd_get_vmr_player(player_screen *screen);
// Puts the "video_logo" picture of "player_wnd" over the player's video at layout entry 69: the
// player front's logo hook, called when a film has opened.
void player_playwnd_set_video_logo(vmr_player *player);
int32_t player_playwnd_update_video_info(player_screen *screen);
const vmr_video_info *player_playwnd_get_video_info(player_screen *screen);
int32_t player_vmr_send_cmd(player_screen *screen, int32_t command, intptr_t argument);
void player_set_control_visible(player_screen *screen, int32_t flag);
int32_t player_get_control_visible(player_screen *screen);
void player_set_control_not_visible_force(player_screen *screen);
void player_playwnd_on_click_event(player_screen *screen);
void player_playwnd_2_finger_left_process(player_screen *screen);
void player_playwnd_2_finger_right_process(player_screen *screen);
void player_playwnd_play_next_video(player_screen *screen);
// A buffering began: two within 60 s (not after a user seek, not in the first load) open the
// low-definition notice.
void player_change_to_buffer_state(player_screen *screen);
void player_call_to_leave(player_screen *screen);
int32_t player_set_movie_info_to_history(player_screen *screen);
int32_t player_get_wifi_info_from_history(const char *path, int32_t *position);
int32_t player_convert_u32_to_time_string(uint32_t seconds, char *buffer, int32_t *length);
int32_t player_callback_lock_screen(struct system_event_param *param);
int32_t player_callback_unlock_screen(struct system_event_param *param);
int32_t player_callback_home_btn_press(struct system_event_param *param);
int32_t player_callback_home_btn_press_recover(struct system_event_param *param);
int32_t player_callback_network_handler(struct system_event_param *param);
int32_t player_callback_volume_handler(struct system_event_param *param);
int32_t player_callback_hdmi(struct system_event_param *param);
int32_t player_machine_display_level_init(player_screen *screen);
// Players closed whose close has not ended yet (their records go with event 3, which needs the
// event loop: a client ending must let these finish first).
int32_t player_closing_players(void);
// The screen being shown (null between plays).
player_screen *player_current_screen(void);

// ---- Control bar, head bar, volume (player_controlbar.cpp) ------------------------------------

player_controlbar *player_controlbar_create(player_screen *screen);
void player_controlbar_destroy(player_screen *screen);
void player_controlbar_set_visible(player_screen *screen, int32_t flag);
void player_controlbar_set_enable(player_screen *screen, int32_t flag);
void player_controlbar_update_force(player_screen *screen);
void player_controlbar_set_force_seek(player_controlbar *bar, int32_t flag);
void player_controlbar_hdmi_visible(player_screen *screen, int32_t flag);
void player_expand_process(player_screen *screen);
window *player_controlbar_window(player_screen *screen);
player_headbar *player_headbar_create(player_screen *screen);
player_headbar *player_headbar_create_38(player_screen *screen);
void player_headbar_destroy(player_screen *screen);
void player_headbar_set_visible(player_screen *screen, int32_t flag);
void player_headbar_set_text(player_headbar *bar, const char *title, const char *chapter);
const char *player_headbar_get_movie_title(player_headbar *bar);
void player_headbar_set_save_btn_enable(player_headbar *bar, int32_t flag);
int32_t player_strlen_sub_utf8_str(const char *text, int32_t characters);
window *player_headbar_window(player_screen *screen);
// The share button: opens the share window over the player (paused until it closes), shown only
// when player_headbar_check_weibo_btn_show allows.
int32_t player_weibo_wnd_create(player_screen *screen);
void player_weibo_wnd_destroy_callback(player_screen *screen);
void player_headbar_weibo_btn_set_show(player_screen *screen, int32_t flag);
int32_t player_headbar_check_weibo_btn_show(player_screen *screen);
player_volume *player_volume_wnd_create(player_screen *screen);
void player_volume_wnd_destroy(player_screen *screen);
void player_volume_wnd_set_visible(player_screen *screen, int32_t flag);
void player_controlbar_volume_btn_click(player_screen *screen);
void player_volume_set(player_screen *screen, double volume);
void player_volume_set_by_system(player_screen *screen, double volume);
double player_volume_get(player_screen *screen);
window *player_volume_window(player_screen *screen);

// ---- Overlays and timers (player_overlays.cpp) ------------------------------------------------

#define PLAYER_TIMER_REFRESH 1
#define PLAYER_TIMER_FIRST_HIDE 2
#define PLAYER_TIMER_AUTO_HIDE 3
#define PLAYER_TIMER_HISTORY 4
#define PLAYER_TIMER_AD_LOAD 5
#define PLAYER_TIMER_RELOAD 6
#define PLAYER_TIMER_PRELOAD 7
#define PLAYER_EVENT_UNLOCK 2480

int32_t player_background_create(player_screen *screen);
void player_background_destroy(player_screen *screen);
void player_background_update_timer(player_screen *screen);
void player_background_remove_auto_hide(player_screen *screen);
int32_t player_first_buffering_create(player_screen *screen);
void player_first_buffering_destroy(player_screen *screen);
int32_t player_buffer_bar_create(player_screen *screen);
void player_buffer_bar_set_visible(player_screen *screen, int32_t flag);
void player_buffer_bar_destroy(player_screen *screen);
void player_buffer_bar_set_net_slow(player_screen *screen, int32_t flag);
int32_t player_notice_wnd_create(player_screen *screen);
void player_notice_wnd_set_content(player_screen *screen, int32_t bit, int32_t flag);
void player_notice_wnd_destroy(player_screen *screen);
int32_t player_switch_wnd_create(player_screen *screen);
void player_switch_wnd_destroy(player_screen *screen);
int32_t player_switch_wnd_setting_for_wifi(player_screen *screen, const char *url,
                                           const char *title);
int32_t player_endpage_wnd_show(player_screen *screen, int32_t flag);
int32_t player_endpage_wnd_is_show(player_screen *screen);
void player_endpage_wnd_destroy(player_screen *screen);
void player_time_wnd_set_pos(player_screen *screen, int32_t x, int32_t seconds);
void player_time_wnd_destroy(player_screen *screen);

// ---- Seams ------------------------------------------------------------------------------------

// The device's playback quality level 1 to 4 (null: the setting "player.machine_level", 3 when
// unset).
void player_set_capability_query(int32_t (*query)(void));
// The current network status (null: the platform calls'). 0 none, 1 Wi-Fi, 2 cellular.
void player_set_network_status(int32_t (*status)(void));
// The OS major version the screen's system-event choices use (null: the platform's).
void player_set_os_major(int32_t (*major)(void));
// The clock of the throttles and the slow-network accounting, in ms (null: the run loop's).
void player_set_clock(uint64_t (*now_ms)(void));
// The save flow's confirmation of its player variant (`_save_space_info_wnd_confirm_btn_click_
// for_player`), which records the LAN download handed as caller data in the local library and
// tells the callback (context, result, kind) how it ended; kind 2 asks for the local library.
// A download the player could not make is shown as the failure it is.
// Set at start-up; null leaves the head bar without its save button.
struct player_save_request {
  const char *name;
  uint64_t film_size;
  uintptr_t caller_data;  // the LAN download's manager task id
  void *context;
  void (*callback)(void *context, int32_t result, int32_t kind);
  // The manager's answer when the download could not be made (caller data 0): the confirmation
  // then shows the failure.
  int32_t create_result;
};
void player_set_save_confirm_for_player(int32_t (*confirm)(const player_save_request *request));
// Forgets what lives for the run (the 3G notice shown, the high-definition notice shown).
void player_reset_run_state(void);
