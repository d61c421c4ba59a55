// What the player screen's files share among themselves.
#pragma once
#include <cstdint>

#include "player.h"
#include "shell/history.h"

// Declares the calls the player screen's parts make into one another, with the notice texts and
// setting keys they share. Nearly all of them take the player_screen record, which carries the
// state of the current play from call to call. Control starts in the module's step functions,
// which build the windows and hand catalogue and local films to player_vod_start and
// player_local_start. On leaving, preload and advertisement are stopped first, then the history
// data is collected, the windows are destroyed and the history is written, so these calls depend
// on that order.
struct canvas;
struct textenv;

// player_activate shows this text at most once per run, when the network status is 2 and the
// requested type streams; the windows are built only after the box is answered.
#define PLAYER_3G_NOTICE "您正在使用3G网络，播放或下载影片将耗费您的3G流量！"
#define PLAYER_3G_SWITCH_NOTICE "切换至3G，播放或下载影片将耗费您的3G流量！"
#define PLAYER_UNABLE_TO_PLAY "无法读取影片,请重试，谢谢！"
#define PLAYER_EXPIRED "由于该影片版权合约到期，暂不提供播放，您可继续观看其他影片。"
// The demonstration clip's address (a setting; unset: type 9 cannot play) and its title.
#define PLAYER_DEMO_URL_KEY "player.demo_url"
#define PLAYER_DEMO_TITLE "云空间演示视频"
#define PLAYER_MACHINE_LEVEL_KEY "player.machine_level"

// player_init fills this flag and the next one from the system settings, so neither holds the
// user's choice before the module is initialised.
extern int32_t g_player_enable_two_finger_event;
extern int32_t g_player_enable_subtile_event;

// The records of the current play, collected before the windows go.
struct player_history_records {
  // The three records below are separate members, not a union, so kind is what tells which one
  // belongs to the current play.
  int32_t kind;  // 0 none, 1 catalogue, 2 local, 3 by path
  history_vod_record vod;
  history_local_record local;
  history_wifi_movie_record wifi;
};
// Returns 0 when out has been filled. player_inactivate passes a struct without an initialiser and
// hands it on only after a 0, so a failing call may leave it untouched.
int32_t player_get_movie_info(player_screen *screen, player_history_records *out);
int32_t player_set_movie_info_to_history_3_8(player_screen *screen,
                                             const player_history_records *records);

// For the start report, step_3 sends sub_id 3 with the resume position in d and zeros in a, b, c
// and e.
int32_t player_report_server_type_1(player_screen *screen, int32_t sub_id, int32_t type, int32_t a,
                                    int32_t b, int32_t c, int32_t d, int32_t e);
int32_t player_report_server_type_2(player_screen *screen, int32_t sub_id, int32_t type, int32_t a,
                                    int32_t b, int32_t c);
// This is how a play that cannot start ends: step_3 calls it with status 0 and then returns 0, so
// the failure does not travel back as a return code.
void player_call_to_leave_unstart(player_screen *screen, int32_t status);
// player_inactivate passes null before it destroys the windows, so null must stay an accepted
// argument.
void player_set_current(player_screen *screen);
// A result above 3 selects the background and foreground callbacks; 3 or less selects the home
// button callback.
int32_t player_os_major(void);
uint64_t player_now_ms(void);
// The value 2 is what brings up the 3G notice. A function set through player_set_network_status
// answers instead of the system.
int32_t player_network_status(void);
void player_controlbar_playbtn_enable(player_screen *screen, int32_t flag);
int32_t player_controlbar_is_dragging(player_screen *screen);
int32_t player_global_subtitle_set_selected(int32_t index);
int32_t player_get_subtitle_info_39(int32_t *index, char *path, int32_t size);
// The modal popups the controls close when they hide.
void player_modal_wnd_destroy(player_screen *screen);

// Resource helpers.
canvas *player_picture(const char *a, const char *b, const char *c = nullptr,
                       const char *d = nullptr, const char *e = nullptr);
textenv *player_font(const char *name);
void player_draw_text(canvas *c, const char *font, const char *text, const rect &r);
void player_blend_canvas(canvas *dest, canvas *src, const rect &r);

// ---- Catalogue films, advertisement, navigation (player_vod.cpp) ------------------------------

struct MoviePart;
struct MovieDataResult;
struct history_vod_record;
struct history_local_record;

void player_show_leave_box(player_screen *screen, const char *text);
int32_t player_playwnd_load_task_id(player_screen *screen, uint32_t task_id);
// A nonzero result makes step_3 leave the screen at once. On 0 the film is not loading yet, but
// step_3 goes on to register the system callbacks.
int32_t player_vod_start(player_screen *screen, const player_param_vod &request);
int32_t player_callback_vod_play(MovieDataResult *result);
const char *player_get_url_by_display_level(player_screen *screen, const MoviePart *part);
int32_t player_switch_wnd_switch_common(player_screen *screen, int32_t part_index);
void player_video_type_change_in_same_part(player_screen *screen);
void player_switch_wnd_judge(player_screen *screen);
void player_play_next_part(player_screen *screen);
void player_play_previous_part(player_screen *screen);
int32_t player_switch_buttons_create(player_screen *screen);
void player_switch_buttons_forget(player_screen *screen);
// Runs both when the screen is left and when its record is destroyed, so it has to cope with a
// second call on the same screen.
void player_release_movie_info(player_screen *screen);
// ".player_config.dat": -1 when the file is missing or its node is not 8 bytes; the fallback
// when it has no node.
int32_t player_config_get_video_level(int32_t *level, int32_t fallback);
int32_t player_config_set_video_level(int32_t level);
void player_get_display_level_2011_05_23(int32_t *level);
void player_vod_reset_run_state(void);
void player_vod_install_hooks(void);
// Advertisement before the feature.
int32_t player_request_ads(player_screen *screen);
bool player_ads_state(player_screen *screen, int32_t state);
void player_after_ads_finish(player_screen *screen);
void player_after_ads_error(player_screen *screen);
void player_ads_load_timeout(player_screen *screen);
void player_33_report_ad(player_screen *screen);
// player_inactivate calls this while ad_state is 1, before the windows go, and once more after
// them if the state is still 1.
void player_stop_zhengpian_vod_when_ad(player_screen *screen);
void player_ads_time_wnd_show(player_screen *screen, int32_t count, int32_t on);
void player_ads_time_wnd_timer_enable(player_screen *screen, int32_t on);
void player_ads_time_wnd_destroy(player_screen *screen);
// Level popup, high-definition notice, jump window.
void player_level_wnd_open(player_screen *screen);
void player_level_wnd_destroy(player_screen *screen);
void player_high_level_wnd_create(player_screen *screen);
void player_high_level_wnd_destroy(player_screen *screen);
int32_t player_controlbar_count_jump_wnd_pos(player_screen *screen, int64_t seconds);
void player_create_jump_wnd_step_1(player_screen *screen, int32_t seconds);
void player_jump_wnd_set_visible(player_screen *screen, int32_t flag);
void player_jump_wnd_destroy(player_screen *screen);
void player_vod_refresh_tick(player_screen *screen);
// Next-part preload.
void player_preload_check(player_screen *screen, int32_t finished);
// The first step of leaving the screen, made whether or not a preload was ever started.
void player_preload_stop(player_screen *screen);
void player_preload_pause(player_screen *screen);
void player_preload_restart(player_screen *screen);
void player_preload_timer(player_screen *screen);
// History records of catalogue and local films.
int32_t player_vod_history_record(player_screen *screen, int32_t position, int32_t state,
                                  history_vod_record *out);
int32_t player_local_history_record(player_screen *screen, int32_t position, int32_t state,
                                    history_local_record *out);
int32_t player_get_local_info_from_history(player_screen *screen, int32_t *part, int32_t *position);
// The result decides whether the type 2 play goes on: anything but 0 makes step_3 leave the
// screen.
int32_t player_local_start(player_screen *screen, const player_param_local &request);
void player_local_next(player_screen *screen, int32_t direction);
// Control bar helpers.
void player_controlbar_videotypebtn_enable(player_screen *screen, int32_t flag);
void player_controlbar_set_drag_position_equal_to_time(player_screen *screen);
void player_controlbar_set_drag_seconds(player_screen *screen, int32_t seconds);
// The subtitle button (added once; count above 99 counts as 99) and its list.
void player_controlbar_add_subtitle_btn(player_screen *screen, int32_t count, int32_t selected);
int32_t player_controlbar_subtitle_get_selected(player_screen *screen);
void player_controlbar_subtitle_set_selected(player_screen *screen, int32_t index);
void player_subtitle_wnd_destroy(player_screen *screen);
window *player_subtitle_list_window(player_screen *screen);
