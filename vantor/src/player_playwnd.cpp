// The play window over the player core and the screen's playback logic: loading, the player's
// state changes, end of film and errors, the start position, system events, two-finger seeking,
// subtitles of files, and the play history.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app.h"
#include "canvas/canvas.h"
#include "event/event.h"
#include "event/event_dispatcher.h"
#include "event/event_process.h"
#include "graphic/bitmap/bitmap.h"
#include "interface/qv_device.h"
#include "msg_wnd.h"
#include "ozm_player/ozm_player.h"
#include "platform/application.h"
#include "player.h"
#include "player_internal.h"
#include "shell/app_module_scheduler.h"
#include "shell/stat_action.h"
#include "shell/system_call.h"
#include "shell/system_event.h"
#include "timer/eui_timer.h"
#include "vmr_player.h"
#include "vzm/vz_interface/vz_task_calls.h"
#include "vzm/vz_interface/vz_task_data_calls.h"
#include "vzm/vz_task_manager.h"
#include "window/video_window.h"
#include "window/window.h"

// Creates and closes the screen's player, feeds it URLs, and turns what the player and the system
// report into changes of the controls, timers and history. A load goes through the advertisement
// request or straight to player_load_url_for_33, which replaces the old player and sends OPEN; the
// READY state then leads to send_start, which chooses between pause, seek and play. Handlers that
// get no screen of their own work on g_current, so it must name the live screen. The lock, 3G and
// background handlers each store the state before their pause in a separate field, and their
// counterparts resume from that field.
int32_t g_player_enable_two_finger_event = 1;
int32_t g_player_enable_subtile_event = 1;

struct player_playwnd {
  vmr_player *player;
  int32_t controls_visible;
  // Refilled in place by player_playwnd_update_video_info; readers get a pointer into this struct,
  // so it dies with the play window.
  vmr_video_info info;
};

namespace {

// The system callbacks, gestures and subtitle answers carry no screen pointer and find their
// screen here; null makes them do little or nothing.
player_screen *g_current = nullptr;
int32_t (*g_capability)(void) = nullptr;
int32_t (*g_os_major)(void) = nullptr;
uint64_t (*g_clock)(void) = nullptr;

// The subtitle files found for the film (at most 50) and the one shown (0 none).
struct subtitle_context {
  // Kept within 0 to OZM_SUBTITLE_MAX_MATCHES by subtitle_matched, so it can bound an index into
  // paths.
  int32_t count = 0;
  char paths[OZM_SUBTITLE_MAX_MATCHES][OZM_SUBTITLE_PATH_MAX];
  // Counts from 1: value n stands for paths[n - 1], which leaves 0 free for "none".
  int32_t selected = 0;
};
subtitle_context g_subtitles;

// Accepts a null screen, so one null check on the result covers both a missing screen and a
// missing play window.
player_playwnd *wnd(player_screen *s) {
  return s != nullptr ? s->playwnd : nullptr;
}

// Looks at the text from the last dot on, ignoring case: "a.RMVB" matches, while "a.rm?x=1" does
// not because the query belongs to the compared suffix.
bool is_realmedia(const char *url) {
  const char *dot = strrchr(url, '.');
  if (dot == nullptr) return false;
  return strcasecmp(dot, ".rm") == 0 || strcasecmp(dot, ".rmvb") == 0;
}

int32_t leave_box(int32_t, void *user) {
  player_call_to_leave(static_cast<player_screen *>(user));
  return 0;
}

// Whichever way the box is answered, leave_box closes the player module; the screen travels as the
// box's user pointer and so has to outlive the box.
void show_leave_box(player_screen *s, const char *text) {
  static const char *const kOk[] = {"确定"};
  app_common_show_msg_wnd("提示", text, 1, leave_box, kOk, s);
}

// Takes the message number that vmr_get_error_msg makes from a raw code, not the raw code itself;
// numbers outside 2 to 5 get the general text.
const char *error_text(int32_t message) {
  switch (message) {
    case 2:
      return "打开文件失败";
    case 3:
      return "磁盘空间不足";
    case 4:
      return "服务器转码失败";
    case 5:
      return "下载失败";
    default:
      return "未知错误";
  }
}

// ---- Subtitles of files ------------------------------------------------------------------------

struct subtitle_style {
  // The type is local to this namespace, so the player core can only receive it as untyped memory:
  // field order and sizes are a contract with vmr_set_subtitle_attribute.
  int32_t x, y, colour;
  char font[256];
  int32_t size;
};

// Serves both embedded subtitles and subtitle files. The size 40 and colour -1 appear in both
// calls and should be changed together.
void apply_subtitle_style(vmr_player *p) {
  subtitle_style style{};
  style.x = 480;
  style.y = 100;
  style.colour = -1;
  snprintf(style.font, sizeof style.font, "%s", "Helvetica-Oblique");
  style.size = 40;
  vmr_set_subtitle_attribute(p, &style);
  vmr_set_subtitle_style(p, 0, 560, 1024, 760, 40, -1);
}

// The style is applied once the file has started, and a failed start leaves the player's subtitle
// settings alone.
void subtitle_started(vmr_player *p, int32_t result, const char *) {
  if (result == 0) apply_subtitle_style(p);
}

// Answer to vmr_find_match_file. The player is compared with the current one, so an answer for a
// film that has since been replaced is dropped instead of filling the new film's list.
void subtitle_matched(vmr_player *p, const ozm_match_list *list) {
  player_screen *s = g_current;
  if (s == nullptr || wnd(s) == nullptr || wnd(s)->player != p || list == nullptr) return;
  // The reported count is clamped before it is used, since it bounds both the copy loop and later
  // index checks.
  int32_t count = list->count;
  if (count < 0) count = 0;
  if (count > OZM_SUBTITLE_MAX_MATCHES) count = OZM_SUBTITLE_MAX_MATCHES;
  g_subtitles.count = count;
  for (int32_t i = 0; i < count; ++i)
    snprintf(g_subtitles.paths[i], OZM_SUBTITLE_PATH_MAX, "%s", list->paths[i]);
  if (count == 0) return;
  // The choice kept in the history selects its file, else the first.
  int32_t selected = 1;
  // A remembered path that is no longer among the matches gives 0, so no subtitle is shown; the
  // first file is the default just when no path was remembered. With files A and B and B
  // remembered, the result is 2.
  history *h = nullptr;
  history_wifi_movie_record rec{};
  if (app_module_get_history(&h) == 0 && history_get_wifi_movie_record(h, s->url, &rec) == 0 &&
      rec._subtitle_path[0] != '\0') {
    selected = 0;
    for (int32_t i = 0; i < count; ++i)
      if (strcmp(g_subtitles.paths[i], rec._subtitle_path) == 0) selected = i + 1;
  }
  // The list and its count must be stored before this point, because
  // player_global_subtitle_set_selected checks the index against them and then starts the file, or
  // stops subtitles for 0.
  player_controlbar_add_subtitle_btn(s, count, selected);
  player_controlbar_subtitle_set_selected(s, selected);
  player_global_subtitle_set_selected(selected);
}

// Runs at the start of playback for type 3. The old list is cleared before the search, so the
// previous film's choice cannot be written into this film's history while the answer is pending.
void prepare_subtitles(player_screen *s) {
  if (s->type != 3 || !g_player_enable_subtile_event) return;
  vmr_player *p = wnd(s)->player;
  g_subtitles.count = 0;
  g_subtitles.selected = 0;
  // Embedded subtitles win: they are styled and no search for files is made, so no subtitle button
  // is added from here.
  if (vmr_get_inner_subtitle_exist(p) == 1) {
    apply_subtitle_style(p);
    return;
  }
  vmr_find_match_file(p, subtitle_matched);
}

// ---- Start position ----------------------------------------------------------------------------

void send_start(player_screen *s) {
  // The cases are tried in order: a locked screen, then the 3G question, then the normal start.
  // The first two leave the player paused and record PLAYING as the state to return to, because
  // nothing has played yet that could be remembered.
  vmr_player *p = wnd(s)->player;
  int32_t position = 0;
  if (s->resume_position != 0) {
    position = s->resume_position;
  }
  if (s->locked) {
    // Locked while opening: pause there and seek at the unlock.
    if (s->buffer_bar != nullptr) player_buffer_bar_set_visible(s, 0);
    vmr_send_cmd(p, VMR_CMD_PAUSE, 0);
    s->lock_state = VMR_STATE_PLAYING;
    // A position of 0 needs no seek, so the unlock then just sends PLAY.
    s->pending_seek = position != 0;
    s->pending_seek_position = position;
    return;
  }
  if (s->pause_3g) {
    if (s->buffer_bar != nullptr) player_buffer_bar_set_visible(s, 0);
    vmr_send_cmd(p, VMR_CMD_PAUSE, 0);
    // box_3g resumes only when it finds PLAYING here, so this is what lets the user's answer start
    // the film.
    s->state_3g = VMR_STATE_PLAYING;
    return;
  }
  prepare_subtitles(s);
  // The opening is skipped or offered only from the very beginning of the first part; a resumed
  // film has a position already. A skip_opening other than 0 or 1 neither skips nor asks.
  if (position == 0 && s->trailertime != 0 && s->part_index == 0) {
    if (s->skip_opening == 1) {
      // The opening skipped as the user chose before.
      position = s->trailertime;
      const bool film = s->type == 1;
      player_report_server_type_2(s, 7, s->type, film ? s->movie_id : 0, film ? s->episode : 0,
                                  s->trailertime);
    } else if (s->skip_opening == 0) {
      // position stays 0 here, so the film starts playing below while the question is on screen.
      player_create_jump_wnd_step_1(s, s->trailertime);
    }
  }
  // RealMedia files resume only beyond 10: "x.rm" kept at 8 starts from the beginning with PLAY,
  // at 11 it seeks. In the seek case no PLAY is sent from here.
  if (position != 0 && !(is_realmedia(s->url) && position <= 10)) {
    s->has_seeked = 0;  // the opening seek is never throttled
    player_vmr_send_cmd(s, VMR_CMD_SEEK, position);
  } else {
    if (s->controlbar != nullptr) player_controlbar_set_force_seek(s->controlbar, 0);
    vmr_send_cmd(p, VMR_CMD_PLAY, 0);
  }
}

// ---- Events of the player core -----------------------------------------------------------------

void on_state(player_screen *s, int32_t state) {
  // During an advertisement player_ads_state gets the state first; a nonzero result means it was
  // dealt with, and the feature's handling below must not run as well.
  if (s->ad_state == 1 && player_ads_state(s, state)) {
    player_controlbar_update_force(s);
    return;
  }
  switch (state) {
    case VMR_STATE_OPENING:
      player_playwnd_update_video_info(s);
      break;
    case VMR_STATE_BUFFERING:
      // Called before the bar is shown, because it decides whether this buffering counts as a slow
      // network.
      player_change_to_buffer_state(s);
      if (s->buffer_bar != nullptr) player_buffer_bar_set_visible(s, 1);
      break;
    case VMR_STATE_READY:
      // Set even when the dialog holds the start back, since the player is open either way.
      s->opened = 1;
      if (s->dialog_open) {
        // The save dialog is open: the start waits for it.
        s->pending_seek_position = s->resume_position;
        break;
      }
      send_start(s);
      break;
    case VMR_STATE_PLAYING:
      // Locked, the film waits for the unlock; once the unlock's work is posted (it runs on the
      // next loop turn) that work decides whether the film plays.
      if (s->locked && s->unlock_wnd == nullptr) vmr_send_cmd(wnd(s)->player, VMR_CMD_PAUSE, 0);
      player_controlbar_set_enable(s, 1);
      player_set_control_visible(s, 1);
      if (s->controlbar != nullptr) player_controlbar_set_force_seek(s->controlbar, 0);
      // Keeps the device from locking itself while the film plays; the PAUSED case gives the lock
      // back.
      system_call_disable_lock_screen(1);
      if (s->buffer_bar != nullptr) player_buffer_bar_set_visible(s, 0);
      // First load: 2 is only lowered; at 1 (lowered to 0) and at 0 the 4-second hide starts.
      if (s->first_load_count == 2) {
        s->first_load_count = 1;
      } else {
        s->first_load_count = 0;
        // A user who has already tapped is in charge of the controls, so the automatic first hide
        // is left out.
        if (!s->user_handled && s->background != nullptr)
          add_timer(&s->background->base, PLAYER_TIMER_FIRST_HIDE, 4000);
      }
      // The first-load display goes when the count reaches 0, so it outlasts the first PLAYING if
      // the count started at 2.
      if (s->first_load_count == 0) player_first_buffering_destroy(s);
      player_notice_wnd_set_content(s, 1, 0);
      break;
    case VMR_STATE_PAUSED:
      player_notice_wnd_set_content(s, 1, 1);
      system_call_disable_lock_screen(0);
      break;
    default:
      break;
  }
  player_controlbar_update_force(s);
}

// Players closed and not yet gone: the client's end waits for them.
int32_t g_closing_players = 0;

// CLOSED is handled before the user pointer is looked at, because by then the player has been
// detached from its screen. Other events count only if their player is still the screen's own,
// which drops late events of a replaced player.
void on_vmr_event(int32_t event, vmr_player *player, void *user) {
  if (event == VMR_EVENT_CLOSED) {
    if (g_closing_players > 0) --g_closing_players;
    return;
  }
  player_screen *s = static_cast<player_screen *>(user);
  if (s == nullptr || wnd(s) == nullptr || wnd(s)->player != player) return;
  if (s->ad_state == 0 && s->high_level_notice) player_high_level_wnd_create(s);
  switch (event) {
    case VMR_EVENT_TAPPED:
      player_playwnd_on_click_event(s);
      break;
    case VMR_EVENT_STATE:
      on_state(s, vmr_get_state(player));
      break;
    case VMR_EVENT_END:
      // The end of an advertisement is not the end of the film: it leads on to the feature and
      // touches neither film_ended nor the history.
      if (s->ad_state == 1) {
        player_after_ads_finish(s);
        break;
      }
      // Must be set before the history is written: player_get_movie_info then records state 2 and
      // position 0, so the next viewing begins at the start.
      s->film_ended = 1;
      if (s->ad_state == 0) player_set_movie_info_to_history(s);
      player_playwnd_play_next_video(s);
      break;
    default:
      break;
  }
}

// Ignores errors from a player the screen no longer owns, so a late failure of an old film cannot
// put up a leave box over the new one.
void on_vmr_error(vmr_player *player, int32_t code, void *user) {
  player_screen *s = static_cast<player_screen *>(user);
  if (s == nullptr || wnd(s) == nullptr || wnd(s)->player != player) return;
  if (s->ad_state == 1) {
    player_after_ads_error(s);  // a failed advertisement never stops the feature
    return;
  }
  show_leave_box(s, error_text(vmr_get_error_msg(code)));
}

int32_t on_double_tap(widget *, int32_t, void *, int32_t *) {
  if (g_current != nullptr) player_expand_process(g_current);
  return 0;
}
int32_t on_swipe_left(widget *, int32_t, void *, int32_t *) {
  if (g_current != nullptr) player_playwnd_2_finger_left_process(g_current);
  return 0;
}
int32_t on_swipe_right(widget *, int32_t, void *, int32_t *) {
  if (g_current != nullptr) player_playwnd_2_finger_right_process(g_current);
  return 0;
}

// Returns null both when the core refuses a player and when memory runs out;
// player_load_url_for_33 treats the two alike and retries.
player_playwnd *playwnd_create(player_screen *s) {
  const rect &r = player_table[54];
  // The table stores edges, while the core takes a position with width and height.
  vmr_player *p = vmr_create_player(r.left, r.top, r.right - r.left, r.bottom - r.top);
  if (p == nullptr) return nullptr;
  player_playwnd *w = static_cast<player_playwnd *>(calloc(1, sizeof(player_playwnd)));
  if (w == nullptr) {
    // Not added to g_closing_players: the event callback that would count it down again has not
    // been set yet.
    vmr_close_player(p);
    return nullptr;
  }
  w->player = p;
  vmr_set_user_data(p, s);
  video_window *vw = vmr_get_video_window(p);
  if (vw != nullptr) {
    connect_event(&vw->base.base, EUI_EVENT_DOUBLE_TAP, nullptr, on_double_tap, 0);
    // Type 9 gets no two-finger seeking; the double tap still works for it.
    if (s->type != 9) {
      connect_event(&vw->base.base, EUI_EVENT_TWO_FINGER_SWIPE_LEFT, nullptr, on_swipe_left, 0);
      connect_event(&vw->base.base, EUI_EVENT_TWO_FINGER_SWIPE_RIGHT, nullptr, on_swipe_right, 0);
    }
    set_window_video_size_mode(vw, s->size_mode);
    if (detect_window_hdmi(vw)) {
      player_controlbar_hdmi_visible(s, 1);
      if (s->hdmi_output) setup_window_hdmi(vw, 1);
    }
  }
  // Set last, once the window is prepared. The caller has not stored the result in s->playwnd yet,
  // so an event arriving at this moment fails the ownership check and is ignored.
  vmr_set_error_notify_callback(p, on_vmr_error, s);
  vmr_set_event_notify_callback(p, on_vmr_event, s);
  return w;
}

void leave(player_screen *) {
  app_module_scheduler *sched = nullptr;
  if (app_module_get_module_scheduler(&sched) == 0)
    app_module_scheduler_close(sched, APP_MODULE_PLAYER, 0, 0);
}

int32_t box_3g(int32_t, void *user) {
  player_screen *s = static_cast<player_screen *>(user);
  // Compared without being dereferenced, since the box may be answered after its screen was
  // replaced.
  if (s != g_current) return 0;
  // A film that was paused by the user before the switch to 3G stays paused after the answer.
  if (s->state_3g == VMR_STATE_PLAYING && wnd(s) != nullptr) {
    vmr_send_cmd(wnd(s)->player, VMR_CMD_PLAY, 0);
    player_notice_wnd_set_content(s, 1, 0);
  }
  // Cleared whether or not playback resumed; left set, it would make send_start hold back the next
  // film too.
  s->pause_3g = 0;
  return 0;
}

}  // namespace

int32_t player_closing_players(void) {
  return g_closing_players;
}

// ---- Seams and run state -----------------------------------------------------------------------

void player_set_capability_query(int32_t (*query)(void)) {
  // Passing null to this or the two setters below brings back the built-in behaviour.
  g_capability = query;
}
void player_set_os_major(int32_t (*major)(void)) {
  g_os_major = major;
}
void player_set_clock(uint64_t (*now_ms)(void)) {
  g_clock = now_ms;
}
int32_t player_os_major(void) {
  if (g_os_major != nullptr) return g_os_major();
  return 4;  // the background and foreground events exist on this platform
}
// Milliseconds from an arbitrary origin, good for differences but not for the time of day. An
// installed clock must not run backwards, as callers subtract unsigned values.
uint64_t player_now_ms(void) {
  if (g_clock != nullptr) return g_clock();
  if (platform::Application *app = platform::Application::shared()) return app->run_loop().now_ms();
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}
void player_set_current(player_screen *screen) {
  g_current = screen;
}
player_screen *player_current_screen(void) {
  return g_current;
}

// The level comes from the capability query if one is set, else from a stored nonzero setting,
// else it is 3. Anything outside 1 to 4 returns -1 and leaves both levels at 2: a query answering
// 5 ends that way.
int32_t player_machine_display_level_init(player_screen *s) {
  s->machine_level = 2;
  s->current_level = 2;
  int32_t level = 3;
  if (g_capability != nullptr) {
    level = g_capability();
  } else {
    int32_t v = 0;
    if (vzm_settings_get_int_item(PLAYER_MACHINE_LEVEL_KEY, &v) == 0 && v != 0) level = v;
  }
  if (level < 1 || level > 4) return -1;
  s->machine_level = s->current_level = level;
  return 0;
}

// ---- Statistics ---------------------------------------------------------------------------------

int32_t player_report_server_type_1(player_screen *, int32_t sub_id, int32_t type, int32_t a,
                                    int32_t b, int32_t c, int32_t d, int32_t e) {
  stat_service *st = nullptr;
  if (app_module_get_stat(&st) != 0 || st == nullptr) return -1;
  int32_t id = stat_create_action(st, 201, sub_id);
  // Values are positional, so their order is part of the report. Each call hands back the id for
  // the next one; once it turns negative, the remaining values are skipped and nothing is sent.
  for (int32_t v : {type, a, b, c, d, e})
    if (id >= 0) id = stat_set_u32value(st, id, uint32_t(v));
  return id >= 0 ? stat_send_action(st, id) : -1;
}

// Same chain as type 1 with four values instead of six.
int32_t player_report_server_type_2(player_screen *, int32_t sub_id, int32_t type, int32_t a,
                                    int32_t b, int32_t c) {
  stat_service *st = nullptr;
  if (app_module_get_stat(&st) != 0 || st == nullptr) return -1;
  int32_t id = stat_create_action(st, 201, sub_id);
  for (int32_t v : {type, a, b, c})
    if (id >= 0) id = stat_set_u32value(st, id, uint32_t(v));
  return id >= 0 ? stat_send_action(st, id) : -1;
}

void player_change_to_buffer_state(player_screen *s) {
  // The mark is used up by one buffering, so the next one without a seek counts against the
  // network again.
  if (s->seek_mark) {
    s->seek_mark = 0;  // the buffering that follows a user seek
  } else if (s->first_load_count == 0) {
    uint64_t now = player_now_ms();
    // Two unprompted bufferings less than a minute apart mean a slow network: at 100000 and 150000
    // ms the notice appears, at 100000 and 160000 ms it does not. A stored 0 means there was no
    // earlier one.
    if (s->last_buffering_ms != 0 && now - s->last_buffering_ms <= 59999)
      player_buffer_bar_set_net_slow(s, 1);
    s->last_buffering_ms = now;
  }
  player_playwnd_update_video_info(s);
  player_controlbar_update_force(s);
}

// ---- Play window ------------------------------------------------------------------------------

namespace {
// The logo's pixels as the video window takes them (R, G, B, A bytes), made once from the
// "video_logo" picture: the window references them for as long as it shows the logo, and the
// picture never changes while the client runs.
std::vector<uint8_t> g_logo_pixels;
eui_size g_logo_size{0, 0};

// A failed attempt leaves the cache empty, so the next player tries again; after success the
// picture is not read any more.
bool logo_pixels(void) {
  if (!g_logo_pixels.empty()) return true;
  canvas *c = player_picture("player_wnd", "video_logo");
  const bitmap *b = c != nullptr ? c->bmp : nullptr;
  if (b == nullptr || b->pixels == nullptr || b->width <= 0 || b->height <= 0) return false;
  std::vector<uint8_t> rgba(size_t(b->width) * size_t(b->height) * 4);
  for (int32_t y = 0; y < b->height; ++y) {
    // Source rows are pitch bytes apart, while the result is packed at width * 4, so the two row
    // offsets must be computed separately.
    const uint8_t *from = b->pixels + size_t(y) * size_t(b->pitch);
    uint8_t *to = rgba.data() + size_t(y) * size_t(b->width) * 4;
    for (int32_t x = 0; x < b->width; ++x, from += 4, to += 4) {
      // The bitmap holds B, G, R, A, hence the exchange of the first and third bytes. A bitmap
      // without alpha is made opaque, whatever its fourth byte holds.
      to[0] = from[2];
      to[1] = from[1];
      to[2] = from[0];
      to[3] = b->alpha ? from[3] : 0xFF;
    }
  }
  // Published only when complete, so a non-empty cache always has a matching size beside it.
  g_logo_pixels.swap(rgba);
  g_logo_size = eui_size{b->width, b->height};
  return true;
}
}  // namespace

void player_playwnd_set_video_logo(vmr_player *player) {
  video_window *vw = player != nullptr ? vmr_get_video_window(player) : nullptr;
  if (vw == nullptr || !logo_pixels()) return;
  const rect &at = player_table[69];
  // Only the table's left and top are used; the extent is the picture's own, so the logo is not
  // scaled.
  rect r{at.left, at.top, at.left + g_logo_size.width, at.top + g_logo_size.height};
  set_window_video_logo(vw, &r, g_logo_pixels.data(), &g_logo_size);
}

vmr_player *player_playwnd_get_vmr_player(player_screen *screen) {
  return wnd(screen) != nullptr ? wnd(screen)->player : nullptr;
}

int32_t player_playwnd_update_video_info(player_screen *s) {
  player_playwnd *w = wnd(s);
  if (w == nullptr || w->player == nullptr) return -1;
  // Carried across the refill so that vmr_get_video_info cannot replace the value before the
  // key-time query below gets to see it.
  int64_t kept = w->info.downloaded_seconds;
  vmr_get_video_info(w->player, &w->info);
  w->info.downloaded_seconds = kept;
  vmr_get_downloaded_keytimes_by_sec(w->player, &w->info);
  return 0;
}

// Gives the last stored figures without refreshing them; call player_playwnd_update_video_info
// first for current ones, and do not keep the pointer past a close.
const vmr_video_info *player_playwnd_get_video_info(player_screen *s) {
  return wnd(s) != nullptr ? &wnd(s)->info : nullptr;
}

void player_playwnd_close(player_screen *s) {
  player_playwnd *w = wnd(s);
  if (w == nullptr) return;
  // Detached before the close, so events the player sends while closing no longer match the screen
  // and are ignored.
  s->playwnd = nullptr;
  if (w->player != nullptr) {
    vmr_close_player(w->player);
    // Taken back by VMR_EVENT_CLOSED in on_vmr_event. A decrement at 0 is skipped there, so that
    // event has to come after this line for the count to balance.
    ++g_closing_players;
  }
  free(w);
}

int32_t player_vmr_send_cmd(player_screen *s, int32_t command, intptr_t argument) {
  player_playwnd *w = wnd(s);
  if (w == nullptr || w->player == nullptr) return -1;
  if (command == VMR_CMD_SEEK) {
    uint64_t now = player_now_ms();
    // A dropped seek also returns 0 and does not move the time, so a steady drag still gets
    // through twice a second: after a seek at 1000 ms, one at 1400 is dropped and one at 1500 is
    // sent. Clearing has_seeked beforehand bypasses the limit.
    if (s->has_seeked && now - s->last_seek_ms < 500) return 0;  // one seek per 500 ms
    s->has_seeked = 1;
    s->last_seek_ms = now;
    // Tells player_change_to_buffer_state that the next buffering was caused by this seek, not by
    // the network.
    s->seek_mark = 1;
  }
  return vmr_send_cmd(w->player, command, argument);
}

// Mode 1 asks for an advertisement first; if that request is accepted, the function ends with the
// feature's URL stored and no player opened. If it is refused, or in another mode, the feature is
// loaded at once.
int32_t player_playwnd_load_url(player_screen *s, const char *url, int32_t mode) {
  if (s == nullptr || url == nullptr) return -1;
  player_set_control_visible(s, 1);
  vmr_load_request *req = static_cast<vmr_load_request *>(calloc(1, sizeof(vmr_load_request)));
  if (req == nullptr) return -1;
  if (s->type == 8 || s->type == 10) snprintf(req->extra, sizeof req->extra, "%s", s->extra);
  // The URL may already be the stored feature_url itself; the pointer test avoids printing a
  // buffer onto itself, which is undefined.
  if (mode == 1) {
    // The feature waits for the advertisement's answer.
    if (url != s->feature_url) snprintf(s->feature_url, sizeof s->feature_url, "%s", url);
    if (player_request_ads(s) == 0) {
      free(req);
      s->film_ended = 0;
      player_background_update_timer(s);
      player_set_control_visible(s, 1);
      return 0;
    }
  }
  // Must precede the load: player_load_url_for_33 derives the source type from it, s->type at 0
  // and 6 otherwise.
  s->ad_state = 0;
  snprintf(req->url, sizeof req->url, "%s", url);
  if (s->type == 5 && s->clip_task_id == 0) {
    // The clip's download task, created paused and marked as an advertisement-mode task so
    // that it stays apart from the user's downloads. A task that existed already (102409) may
    // be the user's own: it is neither marked nor destroyed on leaving.
    vzm_create_task_param p{};
    p._task_type = 0;
    p._url = url;
    p._url_len = uint32_t(strlen(url));
    p._create_paused = 1;
    uint32_t id = 0;
    // A failure here does not stop the load. clip_task_id then stays 0, so a later load of the
    // clip tries again.
    if (vzm_create_task(&p, &id) == 0 && id != 0) {
      s->clip_task_id = id;
      vzm_set_task_ad_mode(id, 1);
    }
  }
  int32_t ret = player_load_url_for_33(s, req);
  free(req);
  s->film_ended = 0;
  player_background_update_timer(s);
  player_set_control_visible(s, 1);
  return ret;
}

// The request is copied before anything else, so the caller may free its own straight after the
// call, and even s->saved_request can be passed in.
int32_t player_load_url_for_33(player_screen *s, const void *request) {
  player_set_current(s);
  vmr_load_request req;
  memcpy(&req, request, sizeof req);
  // Both fields are set here on each load, so values a caller puts into them have no effect.
  req.pure_streaming = s->type == 8 ? 1 : 0;
  req.source_type = s->ad_state == 0 ? s->type : 6;
  // The old player has to be closed before a new one is requested; any retry still waiting is
  // cancelled too, so it cannot load an older request over this one.
  player_playwnd_close(s);
  player_preload_stop(s);
  if (s->background != nullptr) remove_timer(&s->background->base, PLAYER_TIMER_RELOAD);
  s->playwnd = playwnd_create(s);
  if (s->playwnd == nullptr) {
    // The player core refuses while an older player still closes: try again in 100 ms.
    if (s->saved_request == nullptr) s->saved_request = malloc(sizeof(vmr_load_request));
    if (s->saved_request != nullptr) memcpy(s->saved_request, &req, sizeof req);
    if (s->background != nullptr) add_timer(&s->background->base, PLAYER_TIMER_RELOAD, 100);
    return 0;
  }
  // The video window comes in front of everything: the overlays and controls go over it.
  for (window *w : {s->buffer_bar, s->notice, s->switch_wnd, player_controlbar_window(s),
                    player_headbar_window(s), player_volume_window(s), s->endpage,
                    s->ad_countdown, s->jump_wnd, s->high_level_wnd, s->level_wnd})
    if (w != nullptr) bring_window_to_front(w);
  const int32_t t = s->type;
  if (t == 1 || t == 5 || t == 7 || t == 8 || t == 9 || t == 10) {
    // The first load of a screen keeps its first-load count, and with it the first-load display;
    // later loads set it to 0 and start with the buffer bar hidden.
    if (s->first_load) {
      s->first_load = 0;
    } else {
      s->first_load_count = 0;
      player_buffer_bar_set_visible(s, 0);
    }
  }
  size_t blanks = 0;
  while (blanks < sizeof req.url && req.url[blanks] == ' ') ++blanks;
  // Leading blanks are removed in place: with two of them the text moves two bytes to the front.
  // The regions overlap, hence memmove.
  if (blanks > 0) memmove(req.url, req.url + blanks, sizeof req.url - blanks);
  // Stores the trimmed form, which is also the key under which types 3, 4 and 11 are found in the
  // history.
  snprintf(s->url, sizeof s->url, "%s", req.url);
  // The request is a local, so the player must take what it needs before this call returns.
  return vmr_send_cmd(s->playwnd->player, VMR_CMD_OPEN, reinterpret_cast<intptr_t>(&req));
}

// ---- Controls -----------------------------------------------------------------------------------

void player_set_control_visible(player_screen *s, int32_t flag) {
  // Moves all the overlays and the title bar together. Showing always works; hiding is refused
  // while the controls are pinned, so a caller cannot assume that a hide took effect.
  if (s == nullptr) return;
  if (!flag && !s->auto_hide_allowed) return;  // pinned
  player_controlbar_set_visible(s, flag);
  player_headbar_set_visible(s, flag);
  player_volume_wnd_set_visible(s, flag);
  system_call_show_title_bar(flag);
  // The record that player_get_control_visible reads; without a play window nothing is recorded
  // and that function answers 0.
  if (wnd(s) != nullptr) wnd(s)->controls_visible = flag;
  s->switch_wnd != nullptr ? set_window_visible(s->switch_wnd, flag) : (void)0;
  // A modal window belongs to the visible controls and must not stay behind alone.
  if (!flag) player_modal_wnd_destroy(s);
}

int32_t player_get_control_visible(player_screen *s) {
  return wnd(s) != nullptr ? wnd(s)->controls_visible : 0;
}

// Lifts the pin for this one hide and puts it back, so the user's choice survives.
void player_set_control_not_visible_force(player_screen *s) {
  int32_t kept = s->auto_hide_allowed;
  s->auto_hide_allowed = 1;
  player_set_control_visible(s, 0);
  s->auto_hide_allowed = kept;
}

void player_playwnd_on_click_event(player_screen *s) {
  // During the first load a tap can show the controls but not hide them.
  if (s->first_load_count != 0) {
    player_set_control_visible(s, 1);
    return;
  }
  if (!s->user_handled) {
    // The first tap cancels the 4-second hide for good; from then on the ordinary auto-hide timer
    // applies.
    if (s->background != nullptr) remove_timer(&s->background->base, PLAYER_TIMER_FIRST_HIDE);
    s->user_handled = 1;
  }
  if (player_get_control_visible(s)) {
    // The order matters for a clean toggle: hiding first stops the timer, and showing starts it
    // afresh.
    player_background_remove_auto_hide(s);
    player_set_control_visible(s, 0);
  } else {
    player_set_control_visible(s, 1);
    player_background_update_timer(s);
  }
}

namespace {
void swipe(player_screen *s, int32_t direction) {
  // Seeking by gesture is refused while ad_state is nonzero, so an advertisement cannot be skipped
  // this way.
  if (!g_player_enable_two_finger_event || s->ad_state != 0 || wnd(s) == nullptr) return;
  player_background_update_timer(s);
  player_set_control_visible(s, 1);
  // Refreshed first, because the target is computed from the position held in info.
  player_playwnd_update_video_info(s);
  const vmr_video_info &info = wnd(s)->info;
  // Steps by 15 and snaps to an end when fewer than 16 remain: with a duration of 100, position 80
  // goes to 95 and 85 goes to 100; backwards, 16 goes to 1 and 15 goes to 0.
  int32_t target;
  if (direction > 0)
    target = info.duration - info.position < 16 ? info.duration : info.position + 15;
  else
    target = info.position < 16 ? 0 : info.position - 15;
  player_vmr_send_cmd(s, VMR_CMD_SEEK, target);
  const bool film = s->type == 1;
  player_report_server_type_2(s, 6, s->type, film ? s->movie_id : 0, film ? s->episode : 0, target);
}
}  // namespace

void player_playwnd_2_finger_left_process(player_screen *s) {
  swipe(s, -1);
}
void player_playwnd_2_finger_right_process(player_screen *s) {
  swipe(s, 1);
}

void player_playwnd_play_next_video(player_screen *s) {
  player_endpage_wnd_show(s, 0);
  player_set_control_visible(s, 1);
  // The next part or file must begin at its start, not at the position this film was resumed from.
  s->resume_position = 0;
  // Type 1 goes on unless both the last part and the last episode are reached: part_index 0 of 2
  // continues, while part_index 1 of 2 in the last episode falls through to the end page.
  if (s->type == 1 &&
      !(s->part_index + 1 >= s->part_count && s->episode >= s->last_episode)) {
    player_play_next_part(s);
    return;
  }
  if (s->type == 2) {
    player_local_next(s, 1);
    return;
  }
  // The last part of the last episode, single files and clips: the end page.
  player_set_control_not_visible_force(s);
  player_endpage_wnd_show(s, 1);
}

void player_call_to_leave(player_screen *s) {
  leave(s);
}

void player_show_leave_box(player_screen *s, const char *text) {
  show_leave_box(s, text);
}

// Plays a download task by its id. The request carries the id beside the URL, and no advertisement
// is asked for. Returns -1 if the task has no URL.
int32_t player_playwnd_load_task_id(player_screen *s, uint32_t task_id) {
  const char *url = vzm_get_task_url(task_id);
  if (url == nullptr) return -1;
  player_set_control_visible(s, 1);
  vmr_load_request *req = static_cast<vmr_load_request *>(calloc(1, sizeof(vmr_load_request)));
  if (req == nullptr) return -1;
  snprintf(req->url, sizeof req->url, "%s", url);
  req->task_id = int32_t(task_id);
  s->ad_state = 0;
  const int32_t ret = player_load_url_for_33(s, req);
  free(req);
  s->film_ended = 0;
  player_background_update_timer(s);
  return ret;
}

void player_call_to_leave_unstart(player_screen *s, int32_t status) {
  show_leave_box(s, status == 8 ? PLAYER_EXPIRED : PLAYER_UNABLE_TO_PLAY);
}

// ---- Subtitles ----------------------------------------------------------------------------------

int32_t player_global_subtitle_set_selected(int32_t index) {
  player_screen *s = g_current;
  if (s == nullptr || wnd(s) == nullptr) return -1;
  // Valid indexes run from 0 to count, both included, as 0 turns subtitles off and count is the
  // last file.
  if (index < 0 || index > g_subtitles.count) return -1;
  g_subtitles.selected = index;
  if (index == 0) return vmr_stop_subtitle(wnd(s)->player);
  vmr_set_subtitle_on(wnd(s)->player, 1);
  return vmr_start_subtitle(wnd(s)->player, 0, g_subtitles.paths[index - 1], subtitle_started);
}

int32_t player_get_subtitle_info_39(int32_t *index, char *path, int32_t size) {
  *index = g_subtitles.selected;
  // The path is emptied first, so a choice of 0 gives an empty string; size must be at least 1.
  path[0] = '\0';
  if (g_subtitles.selected > 0)
    snprintf(path, size_t(size), "%s", g_subtitles.paths[g_subtitles.selected - 1]);
  return 0;
}

// ---- History -----------------------------------------------------------------------------------

int32_t player_get_movie_info(player_screen *s, player_history_records *out) {
  memset(out, 0, sizeof *out);
  player_playwnd *w = wnd(s);
  if (w == nullptr || s->headbar == nullptr || s->switch_wnd == nullptr) return -1;
  player_playwnd_update_video_info(s);
  // Without a known duration the film has not really opened, and a record made now would overwrite
  // a useful position.
  if (w->info.duration <= 0) return -1;
  // State 2 marks a film watched to its end; its position is stored as 0 so that it starts over
  // next time.
  const int32_t state = s->film_ended ? 2 : 1;
  const int32_t position = s->film_ended ? 0 : w->info.position;
  if (s->type == 3 || s->type == 4 || s->type == 11) {
    out->kind = 3;
    snprintf(out->wifi._path, sizeof out->wifi._path, "%s", s->url);
    out->wifi._position = position;
    out->wifi._state = state;
    player_get_subtitle_info_39(&out->wifi._subtitle, out->wifi._subtitle_path,
                                int32_t(sizeof out->wifi._subtitle_path));
    return 0;
  }
  if (s->type == 1 && player_vod_history_record(s, position, state, &out->vod) == 0) {
    out->kind = 1;
    return 0;
  }
  if (s->type == 2 && player_local_history_record(s, position, state, &out->local) == 0) {
    out->kind = 2;
    return 0;
  }
  return -1;
}

int32_t player_set_movie_info_to_history_3_8(player_screen *, const player_history_records *r) {
  history *h = nullptr;
  if (app_module_get_history(&h) != 0 || h == nullptr) return -1;
  // Only the member named by kind is read. The vod record is passed as a copy, so the caller's
  // stays untouched.
  if (r->kind == 1) {
    history_vod_record copy = r->vod;
    return history_update_vod_record_36(h, &copy);
  }
  if (r->kind == 2) return history_update_local_record(h, &r->local);
  if (r->kind != 3) return -1;
  return history_update_wifi_movie_record(h, &r->wifi);
}

int32_t player_set_movie_info_to_history(player_screen *s) {
  player_history_records records;
  if (player_get_movie_info(s, &records) != 0) return -1;
  return player_set_movie_info_to_history_3_8(s, &records);
}

int32_t player_get_wifi_info_from_history(const char *path, int32_t *position) {
  *position = 0;
  // The position is already 0 at this point, so a caller that ignores a failure starts the film
  // from the beginning; a record in state 2 gives 0 as well.
  history *h = nullptr;
  history_wifi_movie_record rec{};
  if (path == nullptr || app_module_get_history(&h) != 0 || h == nullptr) return -1;
  if (history_get_wifi_movie_record(h, path, &rec) != 0) return -1;
  *position = rec._state == 2 ? 0 : rec._position;
  return 0;
}

// length is the buffer size on entry and the number of characters on success. 3661 gives
// "01:01:01" and 8, which needs room for 9 with the terminator. From 100 hours on the text grows
// by a digit. If it does not fit, -1 is returned and length keeps its value.
int32_t player_convert_u32_to_time_string(uint32_t seconds, char *buffer, int32_t *length) {
  if (buffer == nullptr || length == nullptr || *length <= 0) return -1;
  int n = snprintf(buffer, size_t(*length), "%02u:%02u:%02u", seconds / 3600, seconds / 60 % 60,
                   seconds % 60);
  if (n < 0 || n >= *length) return -1;
  *length = n;
  return 0;
}

// ---- System events ------------------------------------------------------------------------------

int32_t player_callback_lock_screen(system_event_param *param) {
  player_screen *s = g_current;
  // Audio refresh stops even without a film on screen; the unlock side likewise turns it on again
  // in both cases.
  ozm_enable_audio_refresh(0);
  if (s == nullptr || param == nullptr || param->_value1 != 0) return 0;
  player_playwnd *w = wnd(s);
  if (w != nullptr && w->player != nullptr) {
    int32_t st = vmr_get_state(w->player);
    // Buffering is a passing state, so the one before it is remembered; this tells the unlock
    // whether the film was playing or paused.
    s->lock_state = st == VMR_STATE_BUFFERING ? vmr_get_old_state(w->player) : st;
    if (st != VMR_STATE_PAUSED && !player_endpage_wnd_is_show(s)) {
      vmr_send_cmd(w->player, VMR_CMD_PAUSE, 0);
      player_notice_wnd_set_content(s, 1, 1);
    }
  }
  player_controlbar_update_force(s);
  s->locked = 1;
  return 0;
}

namespace {
// Runs on the loop turn after the unlock, as the handler of a hidden window made for that one
// event.
int32_t unlock_work(widget *w, int32_t, void *, int32_t *) {
  player_screen *s = g_current;
  ozm_enable_audio_refresh(1);
  if (s != nullptr) {
    // Cleared before PLAY is sent, since on_state answers PLAYING with a pause while the screen
    // counts as locked.
    s->locked = 0;
    player_playwnd *pw = wnd(s);
    if (pw != nullptr && pw->player != nullptr) {
      const int32_t st = s->lock_state;
      if ((st == 0 || st == 2 || st == 3) && !player_endpage_wnd_is_show(s)) {
        vmr_send_cmd(pw->player, VMR_CMD_PLAY, 0);
        player_notice_wnd_set_content(s, 1, 0);
      }
      if (s->pending_seek && s->pending_seek_position != 0) {
        // The held-back start seek must not be lost to the 500 ms limit, so the limit is reset
        // first.
        s->has_seeked = 0;
        player_vmr_send_cmd(s, VMR_CMD_SEEK, s->pending_seek_position);
      }
      s->pending_seek = 0;
      s->pending_seek_position = 0;
    }
    player_controlbar_update_force(s);
    player_background_update_timer(s);
    // A second unlock may have put its own window here in the meantime; that one must stay
    // recorded until its work has run.
    if (s->unlock_wnd != nullptr && &s->unlock_wnd->base == w) s->unlock_wnd = nullptr;
  }
  // The window destroys itself through its handler, whether or not a screen still exists.
  destroy_window(reinterpret_cast<window *>(w));
  return 0;
}
}  // namespace

int32_t player_callback_unlock_screen(system_event_param *) {
  player_screen *s = g_current;
  if (s == nullptr) {
    ozm_enable_audio_refresh(1);
    return 0;
  }
  rect one{0, 0, 1, 1};
  window *hidden = create_window(0, &one, 0, 0);
  if (hidden == nullptr) return 0;
  // While this is set, on_state no longer pauses a film that reports PLAYING, leaving the decision
  // to unlock_work.
  s->unlock_wnd = hidden;
  connect_event(&hidden->base, PLAYER_EVENT_UNLOCK, nullptr, unlock_work, 0);
  event *ev = create_event(&hidden->base, PLAYER_EVENT_UNLOCK, nullptr, nullptr);
  // After a successful post the event is the queue's and the window is destroyed by unlock_work;
  // on failure both are still owned here and are released.
  if (ev == nullptr || post_event(ev) != 0) {
    if (ev != nullptr) destroy_event(ev);
    s->unlock_wnd = nullptr;
    destroy_window(hidden);
  }
  return 0;
}

int32_t player_callback_home_btn_press(system_event_param *) {
  player_screen *s = g_current;
  if (s == nullptr) return 0;
  // Once the section path standing in for the hardware decoder has failed in this run, the
  // client is not left in the background with it: it ends in order instead.
  int32_t broken = 0;
  if (ozm_is_hard_dec_broken(&broken) == 0 && broken != 0) {
    system_call_exit_application();
    return 0;
  }
  player_playwnd *w = wnd(s);
  if (w != nullptr && w->player != nullptr) {
    int32_t st = vmr_get_state(w->player);
    // State 0 is recorded as PLAYING, so a film that was just starting goes on when the client
    // returns.
    s->background_state = st == 0 ? VMR_STATE_PLAYING : st;
    if (st != VMR_STATE_PAUSED && !player_endpage_wnd_is_show(s))
      vmr_send_cmd(w->player, VMR_CMD_PAUSE, 0);
    // Saved now because the system may end a client in the background. While an advertisement
    // runs, the position would be the advertisement's, so nothing is saved.
    if (s->ad_state == 0) player_set_movie_info_to_history(s);
  }
  ozm_enable_video_refresh(0);
  ozm_enable_audio_refresh(0);
  return 0;
}

int32_t player_callback_home_btn_press_recover(system_event_param *) {
  // Refresh is switched on before PLAY, so the film does not start without picture and sound.
  ozm_enable_video_refresh(1);
  ozm_enable_audio_refresh(1);
  player_screen *s = g_current;
  if (s == nullptr) return 0;
  player_playwnd *w = wnd(s);
  if (w != nullptr && w->player != nullptr &&
      (s->background_state == 0 || s->background_state == 3) && !player_endpage_wnd_is_show(s)) {
    vmr_send_cmd(w->player, VMR_CMD_PLAY, 0);
    player_notice_wnd_set_content(s, 1, 0);
  }
  player_background_update_timer(s);
  // The volume may have been changed while the client was in the background; the system's 0 to 100
  // becomes 0 to 1, so 45 gives 0.45.
  player_volume_set_by_system(s, system_call_get_current_volume() / 100.0);
  return 0;
}

int32_t player_callback_network_handler(system_event_param *param) {
  player_screen *s = g_current;
  if (s == nullptr || param == nullptr) return 0;
  const int32_t status = param->_value2;
  if (status == 1) player_preload_restart(s);
  if (status == 2) {
    player_preload_pause(s);
    player_playwnd *w = wnd(s);
    if (w != nullptr && w->player != nullptr) {
      // Read before the pause below; afterwards it would read as paused and box_3g would not
      // resume the film.
      s->state_3g = vmr_get_state(w->player);
      vmr_send_cmd(w->player, VMR_CMD_PAUSE, 0);
    }
    player_notice_wnd_set_content(s, 1, 1);
    // Also makes send_start hold a film that becomes ready before the user has answered.
    s->pause_3g = 1;
    static const char *const kOk[] = {"确定"};
    app_common_show_msg_wnd("提示", PLAYER_3G_SWITCH_NOTICE, 1, box_3g, kOk, s);
  }
  return 0;
}

int32_t player_callback_volume_handler(system_event_param *param) {
  player_screen *s = g_current;
  if (s == nullptr || param == nullptr) return 0;
  float volume = 0;
  // The event carries the float's bits in an integer field, so they are copied rather than
  // converted: 0x3F000000 means 0.5, not a large number.
  memcpy(&volume, &param->_value1, sizeof volume);
  player_volume_set_by_system(s, double(volume));
  return 0;
}

int32_t player_callback_hdmi(system_event_param *param) {
  player_screen *s = g_current;
  if (s == nullptr || param == nullptr) return 0;
  player_playwnd *w = wnd(s);
  video_window *vw =
      w != nullptr && w->player != nullptr ? vmr_get_video_window(w->player) : nullptr;
  if (param->_value1 == 1) {
    player_controlbar_hdmi_visible(s, 1);
    // Connecting applies the output choice already held; it does not turn the output on by itself.
    if (vw != nullptr) setup_window_hdmi(vw, s->hdmi_output);
  } else if (param->_value1 == 0) {
    player_controlbar_hdmi_visible(s, 0);
    // Without the external screen the pin and the output choice no longer apply, so the controls
    // may hide again and a later connection starts with the output off.
    s->auto_hide_allowed = 1;
    s->hdmi_output = 0;
    if (vw != nullptr) setup_window_hdmi(vw, 0);
  } else {
    return 0;
  }
  // Reached after both connecting and disconnecting, because the audio route changes either way.
  if (w != nullptr && w->player != nullptr)
    ozm_obj_restart_audio_service_ex(vmr_get_ozm_handle(w->player));
  return 0;
}
