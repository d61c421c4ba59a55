// What the player screen's files share among themselves.
#pragma once
#include <cstdint>

#include "player.h"
#include "shell/history.h"

struct canvas;
struct textenv;

#define PLAYER_3G_NOTICE "您正在使用3G网络，播放或下载影片将耗费您的3G流量！"
#define PLAYER_3G_SWITCH_NOTICE "切换至3G，播放或下载影片将耗费您的3G流量！"
#define PLAYER_UNABLE_TO_PLAY "无法读取影片,请重试，谢谢！"
#define PLAYER_EXPIRED "由于该影片版权合约到期，暂不提供播放，您可继续观看其他影片。"
// The demonstration clip's address (a setting; unset: type 9 cannot play) and its title.
#define PLAYER_DEMO_URL_KEY "player.demo_url"
#define PLAYER_DEMO_TITLE "云空间演示视频"
#define PLAYER_MACHINE_LEVEL_KEY "player.machine_level"

extern int32_t g_player_enable_two_finger_event;
extern int32_t g_player_enable_subtile_event;

// The records of the current play, collected before the windows go.
struct player_history_records {
  int32_t kind;  // 0 none, 1 catalogue, 2 local, 3 by path
  history_vod_record vod;
  history_local_record local;
  history_wifi_movie_record wifi;
};
int32_t player_get_movie_info(player_screen *screen, player_history_records *out);
int32_t player_set_movie_info_to_history_3_8(player_screen *screen,
                                             const player_history_records *records);

int32_t player_report_server_type_1(player_screen *screen, int32_t sub_id, int32_t type, int32_t a,
                                    int32_t b, int32_t c, int32_t d, int32_t e);
int32_t player_report_server_type_2(player_screen *screen, int32_t sub_id, int32_t type, int32_t a,
                                    int32_t b, int32_t c);
void player_call_to_leave_unstart(player_screen *screen, int32_t status);
void player_set_current(player_screen *screen);
int32_t player_os_major(void);
uint64_t player_now_ms(void);
int32_t player_network_status(void);
void player_controlbar_playbtn_enable(player_screen *screen, int32_t flag);
int32_t player_controlbar_is_dragging(player_screen *screen);
int32_t player_global_subtitle_set_selected(int32_t index);
int32_t player_get_subtitle_info_39(int32_t *index, char *path, int32_t size);
// The modal popups the controls close when they hide.
void player_modal_wnd_destroy(player_screen *screen);

// Resource helpers.
canvas *player_picture(const char *a, const char *b, const char *c = nullptr,
                       const char *d = nullptr);
textenv *player_font(const char *name);
void player_draw_text(canvas *c, const char *font, const char *text, const rect &r);
void player_blend_canvas(canvas *dest, canvas *src, const rect &r);
