// Catalogue films on the player screen: the episode detail, the quality level and the URL of a
// part, the preferred level kept in ".player_config.dat", the advertisement before the feature
// with its countdown and reports, the episode navigation (previous and next), the jump window
// that skips the opening, the level popup, the high-definition notice and the next-part preload.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ad_report.h"
#include "app.h"
#include "app_setting.h"
#include "canvas/canvas.h"
#include "common/list.h"
#include "event/event.h"
#include "event/event_dispatcher.h"
#include "interface/linux/resource_path.h"
#include "local_library.h"
#include "movie_data.h"
#include "movie_data_service.h"
#include "movie_data_xml.h"
#include "ozm_player/ozm_player.h"
#include "player.h"
#include "player_internal.h"
#include "shell/app_module_scheduler.h"
#include "shell/history.h"
#include "timer/eui_timer.h"
#include "tree_file.h"
#include "vmr_player.h"
#include "vzm/vod_task/vod_task.h"
#include "vzm/vz_interface/vz_task_calls.h"
#include "vzm/vz_interface/vz_task_data_calls.h"
#include "vzm/vz_interface/vz_vod_calls.h"
#include "vzm/vz_task_manager.h"
#include "widget/widget.h"
#include "window/window.h"

// The 125 to 128 values identify windows and 11 and 12 the two switch buttons. The level popup
// numbers its own buttons 11 to 13, which overlaps the switch ids, so click and paint handlers
// tell buttons apart within their own window, not by id across windows.
#define PLAYER_COUNTDOWN_ID 125
#define PLAYER_LEVEL_ID 126
#define PLAYER_HIGH_LEVEL_ID 127
#define PLAYER_JUMP_ID 128
#define PLAYER_SWITCH_LEFT_ID 11
#define PLAYER_SWITCH_RIGHT_ID 12
#define COUNTDOWN_TIMER 1
// Equals 50 * 1024 * 1024. player_preload_timer compares it with the downloaded count of the
// preload task.
#define PLAYER_PRELOAD_LIMIT 52428800ull
#define PLAYER_TASK_EXISTS 102409
#define PLAYER_DISK_FULL 3173

namespace {

// The level the user chose in this run (0 none), and whether a preference has been found.
int32_t g_user_level = 0;
// Once set, player_get_display_level_2011_05_23 leaves the caller's level as it is, so the setting
// and the stored file stop overriding a later choice until player_vod_reset_run_state.
bool g_preference_found = false;
bool g_high_notice_shown = false;

// Indexed by level 1 to 3 as a part of the picture name. Entry 0 is a filler so that a level can
// be used as the index directly.
const char *const kLevelNames[] = {"", "1_320", "2_480", "3_720"};

// Climbs from the widget to the nearest ancestor that carries data and takes that data as the
// screen. Buttons here get no data of their own, so they resolve through their window; a widget in
// between that held other data would be miscast.
player_screen *screen_of(widget *w) {
  while (w != nullptr && get_widget_data(w) == nullptr) w = w->parent;
  return w != nullptr ? static_cast<player_screen *>(get_widget_data(w)) : nullptr;
}

// The rectangle is in the widget's own coordinates, with its origin at 0,0, so right and bottom
// double as width and height. The size starts at zero and so gives an empty rectangle if the query
// fills nothing in.
rect all_of(widget *w) {
  eui_size size{0, 0};
  get_widget_size(w, &size);
  return rect{0, 0, size.width, size.height};
}

// Builds the string from the stored length and does not look for a terminator; a null data pointer
// becomes an empty string.
std::string text_of(const vstring &v) {
  return v.data != nullptr ? std::string(v.data, v.len) : std::string();
}

// Requests carry this id so that their answer can test whether the screen's widget still exists.
// Without a background window the id is 0.
int32_t background_id(player_screen *s) {
  return s->background != nullptr ? int32_t(get_widget_internal_id(&s->background->base)) : 0;
}

// Walks the list from its start, so the cost grows with the index. A negative index, one past the
// end or a null episode gives null, which next_part_url reads as "no further part in this
// episode".
const MoviePart *part_at(const MovieEpisode *e, int32_t index) {
  if (e == nullptr || index < 0) return nullptr;
  int32_t i = 0;
  for (LIST_NODE *n = LIST_BEGIN(e->parts); n != LIST_END(e->parts); n = LIST_NEXT(n), ++i)
    if (i == index) return static_cast<const MoviePart *>(LIST_VALUE(n));
  return nullptr;
}

int32_t part_count_of(const MovieEpisode *e) {
  return e != nullptr ? int32_t(list_size(&e->parts)) : 0;
}

// The local library when its module runs (a play never starts it).
local_handle *running_library(void) {
  // The instance pointer is tested before local_get_handle is called, so a module that is not
  // running yields null here and the callers simply see no library.
  app_module_scheduler *s = nullptr;
  if (app_module_get_module_scheduler(&s) != 0 || s == nullptr) return nullptr;
  if (s->_modules[APP_MODULE_LOCAL]._instance == nullptr) return nullptr;
  return local_get_handle();
}

// The URL names a download of the local library's list.
bool url_in_download(const char *url) {
  local_handle *lib = running_library();
  uint32_t id = 0;
  return lib != nullptr && url != nullptr && url[0] != '\0' &&
         local_is_download_task_exist(lib, url, &id) == 1;
}

// Replaces the screen's records with its own deep copies, since the answer's records belong to the
// service. The old records are released first, so the arguments must not point at s->movie or
// s->episode_rec. A null argument or a failed copy leaves that field null, and callers test for
// it.
void copy_records(player_screen *s, const MovieInfo *info, const MovieEpisode *episode) {
  player_release_movie_info(s);
  if (info != nullptr) {
    s->movie = static_cast<MovieInfo *>(calloc(1, sizeof(MovieInfo)));
    if (s->movie != nullptr && movie_data_movie_info_copy(s->movie, info) != 0) {
      movie_data_movie_info_clean(s->movie);
      free(s->movie);
      s->movie = nullptr;
    }
  }
  if (episode != nullptr) {
    s->episode_rec = static_cast<MovieEpisode *>(calloc(1, sizeof(MovieEpisode)));
    if (s->episode_rec != nullptr) {
      // The list head is set up before the copy, so that both the copy and the clean-up after a
      // failed copy work on an initialised list.
      list_init(&s->episode_rec->parts);
      if (movie_data_movie_episode_info_copy(s->episode_rec, episode) != 0) {
        movie_data_movie_episode_info_clean(s->episode_rec);
        free(s->episode_rec);
        s->episode_rec = nullptr;
      }
    }
  }
}

// ---- Advertisement ----------------------------------------------------------------------------

void play_feature(player_screen *s) {
  // The URL is copied out of the screen first, so the load does not read its argument from a field
  // of the screen it is changing.
  std::string url = s->feature_url;
  player_playwnd_load_url(s, url.c_str(), 2);
}

// Normal controls back after an advertisement.
void enter_normal_video_play(player_screen *s) {
  // Undoes what enter_ads_video_play switched off. The save button returns to save_allowed and not
  // simply to on, because a film may forbid downloading. ad_state is left to the caller.
  s->ad_film_playing = 0;
  player_headbar_set_save_btn_enable(s->headbar, s->save_allowed);
  player_controlbar_videotypebtn_enable(s, 1);
  player_controlbar_set_enable(s, 1);
}

// Used when no advertisement can be had. The play count is not advanced, so the next request finds
// the same turn in the span again.
void ads_fail(player_screen *s) {
  enter_normal_video_play(s);
  s->ad_state = 0;
  player_stop_zhengpian_vod_when_ad(s);
  play_feature(s);
}

// The feature's URL as a streaming task that runs while the advertisement plays from its file.
void prepare_feature(player_screen *s) {
  // Stopping the earlier tasks also resets prebuffer_count to 0, which guarantees room in the
  // array for the id stored at the end.
  player_stop_zhengpian_vod_when_ad(s);
  const uint32_t len = uint32_t(strlen(s->feature_url));
  if (len == 0 || len > 1023) return;
  uint32_t id = 0;
  int32_t ret = PLAYER_DISK_FULL;
  // Runs at most twice. A second round happens only after the disk-full answer, with the streaming
  // cache cleared in between; another result ends the loop at once.
  for (int32_t attempt = 0; attempt < 2 && ret == PLAYER_DISK_FULL; ++attempt) {
    if (attempt == 1) vzm_clear_vod_cache();
    // An existing task for the same URL is resumed and a new one created only when the lookup
    // finds none, so repeated advertisements do not pile up tasks for one feature.
    vzm_task_eigenvalue key{0, s->feature_url, len, nullptr};
    if (vzm_get_task_id_by_eigenvalue(&key, &id) == 0 && id != 0) {
      ret = vzm_vod_resume_task(id);
    } else {
      vzm_vod_task_param p{};
      p._task_type = 0;
      p._url = s->feature_url;
      p._url_len = len;
      ret = vzm_create_vod_task(&p, &id);
    }
  }
  if (ret == PLAYER_DISK_FULL || id == 0) return;
  vzm_force_run_task(id);
  // The id is remembered so that player_stop_zhengpian_vod_when_ad can stop the task later.
  if (s->prebuffer_count < int32_t(sizeof s->prebuffer / sizeof s->prebuffer[0]))
    s->prebuffer[s->prebuffer_count++] = id;
}

// The request is built on the heap and freed straight after the call, so player_load_url_for_33
// must be done with it on return. If the allocation fails the feature plays without the
// advertisement.
void load_ad(player_screen *s, const char *url) {
  vmr_load_request *req = static_cast<vmr_load_request *>(calloc(1, sizeof(vmr_load_request)));
  if (req == nullptr) {
    ads_fail(s);
    return;
  }
  snprintf(req->url, sizeof req->url, "%s", url);
  player_load_url_for_33(s, req);
  free(req);
}

// Puts the screen into ad state, locks the controls, then finds a source. A new task is marked as
// an ad and recorded, and plays by URL; a task that already exists plays from its file when that
// is readable; whatever else happens, the URL itself is loaded. The state is set before the load
// because player_33_report_ad and the load timeout act only while ad_state is 1.
void enter_ads_video_play(player_screen *s, const char *url, int32_t ad_id) {
  player_jump_wnd_destroy(s);
  s->ad_film_playing = 1;
  s->ad_state = 1;
  s->ad_id = ad_id;
  player_controlbar_set_enable(s, 0);
  player_controlbar_videotypebtn_enable(s, 0);
  player_headbar_set_save_btn_enable(s->headbar, 0);
  vzm_create_task_param p{};
  p._task_type = 0;
  p._url = url;
  p._url_len = uint32_t(strlen(url));
  // The task is created paused so that it can be switched to ad mode before it runs.
  p._create_paused = 1;
  uint32_t id = 0;
  const int32_t ret = vzm_create_task(&p, &id);
  if (ret == 0 && id != 0) {
    s->ad_task_id = id;
    vzm_set_task_ad_mode(id, 1);
    ad_record rec{};
    rec.ad_id = ad_id;
    rec.flags = 3;
    rec.task_id = int32_t(id);
    ad_add_record(&rec);
    load_ad(s, url);
    return;
  }
  // The create call reports an existing task through its result and still fills in the id, so both
  // are tested.
  if (ret == PLAYER_TASK_EXISTS && id != 0) {
    s->ad_task_id = id;
    vzm_task_info info{};
    std::string file;
    if (vzm_get_task_info(id, &info) == 0) {
      std::string folder = info._folder;
      // One trailing separator is dropped before "/" is added: a folder "/v/ads/" and a file
      // "a.mp4" give "/v/ads/a.mp4" and not a doubled slash.
      if (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
      file = folder + "/" + info._file_name;
    }
    if (info._state == 3 && !file.empty() && access(file.c_str(), R_OK) == 0) {
      // The ad is on the disk: the feature streams meanwhile.
      prepare_feature(s);
      load_ad(s, file.c_str());
      return;
    }
    // An ad whose task is no ad task (perhaps the user's) plays without marking it.
    load_ad(s, url);
    return;
  }
  load_ad(s, url);
}

int32_t ads_answer(MovieDataResult *result) {
  // The answer may arrive after the screen has closed. requester_data is a bare pointer to the
  // screen, so the widget id must be checked before that pointer is used.
  if (result == nullptr || !is_widget_internal_id_valid(uint32_t(result->requester_id))) return -1;
  player_screen *s = static_cast<player_screen *>(result->requester_data);
  if (s == nullptr) return -1;
  const VideoAds *ads = static_cast<const VideoAds *>(result->record);
  if (result->status != MOVIE_DATA_OK || ads == nullptr || list_size(&ads->ads) == 0) {
    ads_fail(s);
    return 0;
  }
  const VideoAdInfo *first = static_cast<const VideoAdInfo *>(LIST_VALUE(LIST_BEGIN(ads->ads)));
  // The shorter of the list's play length and the first advertisement's own length is used, for
  // example 15 when they are 30 and 15. Later entries of the list are not looked at.
  int32_t length = ads->play_len;
  if (first->ad_len < length) length = first->ad_len;
  AppSetting *setting = nullptr;
  app_module_get_setting(&setting);
  const int32_t span = setting != nullptr ? get_play_video_ads_span(setting) : 0;
  const std::string url = text_of(first->ad_play_url);
  // An advertisement plays once in span + 1 turns: with a span of 2 it plays at counts 0, 3 and 6.
  // The span >= 0 test stands before the modulo because a span of -1 would divide by zero. Without
  // settings the span is 0 and each turn qualifies.
  if (length > 0 && !url.empty() && span >= 0 && s->ad_play_count % (span + 1) == 0) {
    s->ad_length = length;
    enter_ads_video_play(s, url.c_str(), first->ad_id);
    return 0;
  }
  // A skipped turn also counts, otherwise the modulo would stay on the same remainder and no later
  // advertisement would come up.
  ++s->ad_play_count;
  s->ad_state = 0;
  play_feature(s);
  return 0;
}

// The advertisement has gone (ended, failed or given up): the feature plays.
void ad_gone(player_screen *s) {
  // Neither reports the advertisement nor advances ad_play_count, unlike player_after_ads_finish.
  // ad_state goes to 0 before the feature loads, so the load is not taken for an advertisement's.
  player_ads_time_wnd_show(s, 0, 0);
  player_first_buffering_destroy(s);
  enter_normal_video_play(s);
  s->ad_state = 0;
  play_feature(s);
}

int32_t paint_countdown(widget *w, canvas *c, const rect *) {
  player_screen *s = screen_of(w);
  rect all = all_of(w);
  fill_canvas(c, 0xFF1C1C1Fu, &all);
  if (s == nullptr) return 0;
  player_blend_canvas(c, player_picture("player_wnd", "ad_time_countdown"), all);
  char text[64];
  // The counter starts one above the length, so the text shows one less. For a length of 15 the
  // counter is 16 and the text 15; after fifteen ticks it is 1 and the text 0, and the sixteenth
  // tick ends the advertisement.
  snprintf(text, sizeof text, "%s%d%s", "广告剩余时间", std::max(0, s->ad_count - 1), "秒");
  player_draw_text(c, "18_white_center", text, player_table[6]);
  return 0;
}

int32_t countdown_timer(widget *w, int32_t, void *param, int32_t *) {
  player_screen *s = screen_of(w);
  // The timer's id arrives in the event parameter; other timers on this window are ignored.
  if (s == nullptr || int32_t(reinterpret_cast<intptr_t>(param)) != COUNTDOWN_TIMER) return 0;
  if (--s->ad_count <= 0) {
    remove_timer(w, COUNTDOWN_TIMER);
    // Finishing destroys the countdown window, which is w itself, so nothing may touch w after
    // this call.
    player_after_ads_finish(s);
    return 0;
  }
  update_widget(w);
  return 0;
}

// ---- Level popup, high-definition notice, jump window -----------------------------------------

// Button i (1 to 3) of the popup shows this level, by the current level.
int32_t popup_level(int32_t current, int32_t button) {
  // Button 3 stands for the current level and the other two for the remaining levels. With level 2
  // playing, the row {3, 1, 2} gives level 3 on button 1, level 1 on button 2 and level 2 on
  // button 3. Level 0 uses the row of level 1, and out-of-range input is clamped to the table.
  static const int32_t kByCurrent[4][3] = {{3, 2, 1}, {3, 2, 1}, {3, 1, 2}, {1, 2, 3}};
  return kByCurrent[std::clamp(current, 0, 3)][std::clamp(button, 1, 3) - 1];
}

int32_t paint_level_popup(widget *w, canvas *c, const rect *) {
  rect all = all_of(w);
  fill_canvas(c, 0xE0202024u, &all);
  return 0;
}

// A level's button shows the level's face by its state: "normal", "hover" while pressed, "no"
// when the film lacks the level; the level's name is written left of the face's bars.
int32_t paint_level_button(widget *w, canvas *c, const rect *) {
  player_screen *s = screen_of(w);
  if (s == nullptr) return 0;
  // The popup's buttons have ids 11 to 13, so subtracting 10 gives the button number 1 to 3.
  const int32_t level = popup_level(s->current_level, int32_t(get_widget_id(w)) - 10);
  const bool has = s->has_level[level] != 0;
  const bool pressed = (w->attributes & WIDGET_ATTR_PRESSED) != 0 || w->pressed_button != 0;
  const char *state = !has ? "no" : pressed ? "hover" : "normal";
  rect all = all_of(w);
  // Without a picture the button is a plain colour: dark when the film lacks the level, blue when
  // pressed or current, grey otherwise.
  canvas *pic = player_picture("player_wnd", "control", "video_type", kLevelNames[level], state);
  if (pic != nullptr) {
    player_blend_canvas(c, pic, all);
  } else {
    const uint32_t colour = !has                                   ? 0xFF202024u
                            : pressed || level == s->current_level ? 0xFF2E86DEu
                                                                   : 0xFF404048u;
    fill_canvas(c, colour, &all);
  }
  static const char *const kTexts[] = {"", "流畅", "标清", "高清"};
  const rect name{all.left + 4, all.top + 3, all.left + 42, all.top + 40};
  player_draw_text(c, has ? "14_white_center" : "14_gray_center", kTexts[level], name);
  return 0;
}

int32_t level_button_click(widget *w, int32_t, void *, int32_t *) {
  player_screen *s = screen_of(w);
  if (s == nullptr) return 0;
  const int32_t button = int32_t(get_widget_id(w)) - 10;
  // Button 3 shows the level already playing, so it merely closes the popup.
  if (button == 3) {
    player_level_wnd_destroy(s);
    return 0;
  }
  // The level must be worked out before current_level changes, since the button order depends on
  // it.
  const int32_t level = popup_level(s->current_level, button);
  if (level < 1 || level > 3 || !s->has_level[level]) return 0;  // a level the film lacks
  player_modal_wnd_destroy(s);
  // The popup owns the clicked button, so w must not be used from here on; button and level were
  // read beforehand.
  player_level_wnd_destroy(s);
  s->last_buffering_ms = 0;
  s->seek_mark = 1;
  // The position is refreshed and kept in resume_position before the new level's URL is loaded, so
  // that playback can go on from the same place. Position falls back to 0 without video
  // information.
  player_playwnd_update_video_info(s);
  player_controlbar_set_drag_position_equal_to_time(s);
  const vmr_video_info *info = player_playwnd_get_video_info(s);
  s->resume_position = info != nullptr ? std::max(0, info->position) : 0;
  player_buffer_bar_set_visible(s, 1);
  // Must be set before the reload, because player_video_type_change_in_same_part picks the URL by
  // current_level.
  s->current_level = level;
  player_video_type_change_in_same_part(s);
  const bool film = s->type == 1;
  player_report_server_type_2(s, 8, s->type, film ? s->movie_id : 0, film ? s->episode : 0, level);
  // The choice is kept twice: in g_user_level for films opened later in this run and in the config
  // file for later runs.
  g_user_level = level;
  player_config_set_video_level(level);
  return 0;
}

int32_t paint_high_level(widget *w, canvas *c, const rect *) {
  rect all = all_of(w);
  canvas *pic = player_picture("player_wnd", "high_level_wnd");
  if (pic != nullptr) {
    player_blend_canvas(c, pic, all);
    return 0;
  }
  fill_canvas(c, 0xE0303036u, &all);
  player_draw_text(c, "14_white_center", "本片有高清版本，点击清晰度按钮切换", all);
  return 0;
}

int32_t paint_jump(widget *w, canvas *c, const rect *) {
  rect all = all_of(w);
  const bool pressed = (w->attributes & WIDGET_ATTR_PRESSED) != 0 || w->pressed_button != 0;
  canvas *pic = player_picture("player_wnd", "jump_wnd", pressed ? "hover" : "normal");
  if (pic != nullptr) {
    player_blend_canvas(c, pic, all);
    return 0;
  }
  fill_canvas(c, 0xE02E86DEu, &all);
  player_draw_text(c, "14_white_center", "跳过片头", all);
  return 0;
}

int32_t jump_click(widget *w, int32_t, void *, int32_t *) {
  player_screen *s = screen_of(w);
  if (s == nullptr) return 0;
  s->has_seeked = 0;
  // Seeks to the end of the opening and moves the control bar's drag position there too, so the
  // bar does not show the old place while the seek is under way.
  player_vmr_send_cmd(s, VMR_CMD_SEEK, s->trailertime);
  s->seek_mark = 1;
  player_controlbar_set_force_seek(s->controlbar, 1);
  player_controlbar_set_drag_seconds(s, s->trailertime);
  // Keeps player_vod_refresh_tick from building the window again, and is written into the film's
  // history so that the choice returns with the episode.
  s->skip_opening = 1;
  const bool film = s->type == 1;
  player_report_server_type_2(s, 7, s->type, film ? s->movie_id : 0, film ? s->episode : 0,
                              s->trailertime);
  player_controlbar_set_visible(s, 1);
  player_background_update_timer(s);
  // Comes last because w is the jump window itself.
  player_jump_wnd_destroy(s);
  return 0;
}

// ---- Switch buttons ---------------------------------------------------------------------------

int32_t paint_switch_button(widget *w, canvas *c, const rect *) {
  player_screen *s = screen_of(w);
  if (s == nullptr) return 0;
  const bool left = get_widget_id(w) == PLAYER_SWITCH_LEFT_ID;
  const bool enabled = left ? s->left_enabled : s->right_enabled;
  rect all = all_of(w);
  canvas *pic = player_picture("player_wnd", "switch", left ? "button_left" : "button_right",
                               enabled ? "normal" : "no");
  if (pic != nullptr) {
    player_blend_canvas(c, pic, all);
    return 0;
  }
  const uint32_t colour = enabled ? 0xFFE0E0E0u : 0xFF505058u;
  // A triangle pointing the button's way.
  const int32_t h = all.bottom, wdt = all.right;
  // Draws one-pixel rows between a quarter and three quarters of the height, widest in the middle.
  // For a button 20 wide and 40 high, y runs from 10 to 29; at y = 20 half is 10 and the row is 10
  // * 20 / 20 = 10 pixels long. Rows start from the right edge for the left button and from the
  // left edge for the right one, which puts the tip on the proper side.
  for (int32_t y = h / 4; y < h * 3 / 4; ++y) {
    const int32_t half = y < h / 2 ? y - h / 4 : h * 3 / 4 - y;
    const int32_t len = half * wdt / (h / 2);
    rect line = left ? rect{wdt - len, y, wdt, y + 1} : rect{0, y, len, y + 1};
    fill_canvas(c, colour, &line);
  }
  return 0;
}

// Clears what belongs to the part being left. The advertisement is reported first, while the
// player still holds its position and length; then its prebuffer tasks and countdown go. The
// server report precedes the switch too, so it names the old episode. The resume position is
// zeroed because the new part starts from its beginning.
void before_switch(player_screen *s, bool previous, int32_t direction) {
  if (s->background != nullptr) remove_timer(&s->background->base, PLAYER_TIMER_RELOAD);
  player_33_report_ad(s);
  player_stop_zhengpian_vod_when_ad(s);
  player_ads_time_wnd_destroy(s);
  player_modal_wnd_destroy(s);
  if (previous) player_jump_wnd_destroy(s);
  const bool film = s->type == 1;
  player_report_server_type_2(s, 5, s->type, film ? s->movie_id : 0, film ? s->episode : 0,
                              direction);
  s->resume_position = 0;
  s->last_buffering_ms = 0;
  s->seek_mark = 1;
}

int32_t switch_click(widget *w, int32_t, void *, int32_t *) {
  player_screen *s = screen_of(w);
  if (s == nullptr) return 0;
  const bool left = get_widget_id(w) == PLAYER_SWITCH_LEFT_ID;
  // A disabled button still receives clicks, so the flags from player_switch_wnd_judge are tested
  // here.
  if (!(left ? s->left_enabled : s->right_enabled)) return 0;
  player_background_update_timer(s);
  before_switch(s, left, left ? 0 : 1);
  if (left)
    player_play_previous_part(s);
  else
    player_play_next_part(s);
  return 0;
}

// Common answer for both directions: checks that the screen lives, takes copies of the new
// records, then plays the episode's first part when going forward or its last part when going
// back. A failed request leaves the player through player_call_to_leave_unstart.
int32_t episode_answer(MovieDataResult *result, bool next) {
  if (result == nullptr || !is_widget_internal_id_valid(uint32_t(result->requester_id))) return -1;
  player_screen *s = static_cast<player_screen *>(result->requester_data);
  if (s == nullptr) return -1;
  const MovieEpisode *e = static_cast<const MovieEpisode *>(result->episode);
  if (result->status != MOVIE_DATA_OK || e == nullptr) {
    player_call_to_leave_unstart(s, result->status);
    return 0;
  }
  // The service may answer a request for the next episode with the one already playing. That means
  // nothing follows, so the right button is disabled and the current part goes on undisturbed.
  if (next && e->episode_index == s->episode) {
    s->right_enabled = 0;
    if (s->right_btn != nullptr) update_widget(s->right_btn);
    return 0;
  }
  copy_records(s, static_cast<const MovieInfo *>(result->record), e);
  if (s->episode_rec == nullptr) {
    player_call_to_leave_unstart(s, 0);
    return 0;
  }
  s->episode = s->episode_rec->episode_index;
  s->trailertime = s->episode_rec->trailertime;
  // Going back lands on the last part: an episode of 3 parts gives index 2. An empty episode gives
  // 0, for which part_at finds nothing and the switch fails.
  const int32_t part = next ? 0 : std::max(0, part_count_of(s->episode_rec) - 1);
  if (player_switch_wnd_switch_common(s, part) != 0) player_call_to_leave_unstart(s, 0);
  return 0;
}
int32_t next_episode_answer(MovieDataResult *result) {
  return episode_answer(result, true);
}
int32_t previous_episode_answer(MovieDataResult *result) {
  return episode_answer(result, false);
}

int32_t request_episode(player_screen *s, int32_t episode, MovieDataCallback callback) {
  MovieDataQuery q{};
  q.requester_id = background_id(s);
  q.requester_data = s;
  q.movie_id = s->movie_id;
  q.second = episode;
  return movie_data_get_episode_detail_for_player(&q, callback);
}

// ---- Next-part preload ------------------------------------------------------------------------

int32_t next_part_url(player_screen *s, char *buffer) {
  buffer[0] = '\0';
  const MoviePart *next = part_at(s->episode_rec, s->part_index + 1);
  if (next != nullptr) {
    const char *url = movie_data_movie_part_info_get_play_url_38(next, s->current_level);
    if (url != nullptr) snprintf(buffer, PLAYER_TEXT_SIZE, "%s", url);
    return 0;
  }
  if (s->episode >= s->last_episode) return 0;
  MovieDataQuery q{};
  q.movie_id = s->movie_id;
  q.second = s->episode + 1;
  return movie_data_get_episode_detail_for_player_preload(&q, s->current_level, buffer);
}

// ---- Players' hooks of the catalogue service ---------------------------------------------------

int32_t hook_current_player(void *, int32_t *machine_level) {
  player_screen *s = player_current_screen();
  if (s == nullptr) return 0;
  if (machine_level != nullptr) *machine_level = s->machine_level;
  return 1;
}
int32_t hook_url_in_download(void *, const char *url) {
  return url_in_download(url) ? 1 : 0;
}

}  // namespace

// ---- Preferred level ---------------------------------------------------------------------------

namespace {
std::string config_path(void) {
  const char *home = get_home_path();
  // The file name is appended directly to the home path, without a separator of its own.
  return std::string(home != nullptr ? home : "") + ".player_config.dat";
}
}  // namespace

// Reads the first child record, a pair of integers whose second is the level. An empty tree gives
// the fallback and success; a file that cannot be opened or read gives -1 with *level unchanged.
int32_t player_config_get_video_level(int32_t *level, int32_t fallback) {
  TreeFile tree;
  if (tree.open(config_path(), false) != 0) return -1;
  std::vector<uint32_t> ids;
  if (tree.children(&ids) != 0) return -1;
  if (ids.empty()) {
    *level = fallback;
    return 0;
  }
  int32_t data[2] = {0, 0};
  if (tree.read(ids.front(), reinterpret_cast<char *>(data), sizeof data) != 0) return -1;
  *level = data[1];
  return 0;
}

// Overwrites the first record if there is one and appends it otherwise, so the file keeps one
// preference however often it is saved. The layout must match player_config_get_video_level, which
// takes the level from the second integer.
int32_t player_config_set_video_level(int32_t level) {
  TreeFile tree;
  int32_t ret = tree.open(config_path(), true);
  if (ret != 0) return ret;
  std::vector<uint32_t> ids;
  if ((ret = tree.children(&ids)) != 0) return ret;
  const int32_t data[2] = {1, level};
  if (ids.empty()) return tree.append(reinterpret_cast<const char *>(data), sizeof data);
  return tree.write(ids.front(), reinterpret_cast<const char *>(data), sizeof data);
}

// Finds a preference once per run. The quality setting is looked at first and the stored level
// second, so a stored non-zero level wins over the setting. If neither has a value, *level keeps
// what the caller passed in and the next call searches again.
void player_get_display_level_2011_05_23(int32_t *level) {
  if (g_preference_found) return;
  AppSetting *setting = nullptr;
  app_module_get_setting(&setting);
  const int32_t high = setting != nullptr ? get_conf_high_quality_flag(setting) : 0;
  if (high != 0) {
    *level = high;
    g_preference_found = true;
  }
  int32_t stored = 0;
  if (player_config_get_video_level(&stored, 0) == 0 && stored != 0) {
    *level = stored;
    g_preference_found = true;
  }
}

// Forgets the user's level, the found preference and the shown notice, so the next film is treated
// like the first of a run.
void player_vod_reset_run_state(void) {
  g_user_level = 0;
  g_preference_found = false;
  g_high_notice_shown = false;
}

void player_vod_install_hooks(void) {
  MovieDataPlayerHooks hooks{nullptr, hook_current_player, hook_url_in_download};
  movie_data_set_player_hooks(&hooks);
}

// ---- Episode detail and the URL of a part ------------------------------------------------------

void player_release_movie_info(player_screen *s) {
  // The clean call frees what the record holds and free the record itself. Nulling the fields
  // makes a second call harmless, which copy_records relies on.
  if (s->movie != nullptr) {
    movie_data_movie_info_clean(s->movie);
    free(s->movie);
    s->movie = nullptr;
  }
  if (s->episode_rec != nullptr) {
    movie_data_movie_episode_info_clean(s->episode_rec);
    free(s->episode_rec);
    s->episode_rec = nullptr;
  }
}

// Stores the parameters on the screen and asks for the episode's detail; playback starts later, in
// player_callback_vod_play. A non-zero return means the request itself failed.
int32_t player_vod_start(player_screen *s, const player_param_vod &p) {
  s->share_flag = p.share;
  s->from_history = p.from_history;
  player_headbar_check_weibo_btn_show(s);
  // strnlen bounds the read by the size of the parameter's array, so a text that fills it without
  // a terminator is still copied correctly.
  snprintf(s->poster, sizeof s->poster, "%.*s", int(strnlen(p.poster, sizeof p.poster)), p.poster);
  snprintf(s->intro, sizeof s->intro, "%.*s", int(strnlen(p.intro, sizeof p.intro)), p.intro);
  s->movie_id = p.movie_id;
  s->episode = p.episode;
  MovieDataQuery q{};
  q.requester_id = background_id(s);
  q.requester_data = s;
  q.movie_id = p.movie_id;
  q.second = p.episode;
  return movie_data_get_episode_detail(&q, player_callback_vod_play);
}

// Takes over the answer to player_vod_start. It copies the records, reads the part, position and
// level from the history, settles the level against the preference and the machine, and starts the
// part. The order matters: the switch reads resume_position, skip_opening and current_level.
int32_t player_callback_vod_play(MovieDataResult *result) {
  if (result == nullptr || !is_widget_internal_id_valid(uint32_t(result->requester_id))) return -1;
  player_screen *s = static_cast<player_screen *>(result->requester_data);
  if (s == nullptr) return -1;
  if (result->status != MOVIE_DATA_OK || result->episode == nullptr) {
    player_call_to_leave_unstart(s, result->status);
    return 0;
  }
  copy_records(s, static_cast<const MovieInfo *>(result->record),
               static_cast<const MovieEpisode *>(result->episode));
  if (s->episode_rec == nullptr || s->movie == nullptr) {
    player_call_to_leave_unstart(s, 0);
    return 0;
  }
  // The index comes from the answer and replaces the requested one before the history is looked
  // up, because it is part of the history key.
  s->episode = s->episode_rec->episode_index;
  // The history of this episode: part, position, level and the skip-opening choice.
  int32_t part = 0, position = 0, level = 0, skip = 0;
  history *h = nullptr;
  history_vod_record rec{};
  history_vod_key key{s->movie_id, s->episode};
  if (app_module_get_history(&h) == 0 && h != nullptr &&
      history_get_vod_record_36(h, &key, &rec) == 0) {
    part = rec._part;
    position = rec._position;
    level = rec._quality;
    skip = rec._skip_opening;
    // A record in state 2 starts from the beginning again but keeps its level and skip-opening
    // choice.
    if (rec._state == 2) part = position = 0;
  }
  // A part index past the episode's last part plays its first part from the start.
  if (part < 0 || part >= part_count_of(s->episode_rec)) part = position = 0;
  s->resume_position = position;
  s->skip_opening = skip;
  // A level from the history is a starting value that a newly found preference may replace.
  // Without one, g_user_level plays that role, so a level picked earlier in the run carries over.
  // Either is capped by the machine: level 3 on a machine of level 2 becomes 2.
  if (level != 0) {
    player_get_display_level_2011_05_23(&level);
    s->current_level = std::min(level, s->machine_level);
  } else {
    player_get_display_level_2011_05_23(&g_user_level);
    if (g_user_level > s->machine_level) g_user_level = s->machine_level;
    s->current_level = g_user_level;
  }
  player_config_set_video_level(g_user_level);
  s->trailertime = s->episode_rec->trailertime;
  if (player_switch_wnd_switch_common(s, part) != 0) return 0;  // its message box leaves
  return 0;
}

// Fills has_level for the popup, chooses a level and stores it in current_level. A version already
// in the download list comes first, then the current level, then the order 2, 3, 1. With levels 1
// and 3 on offer, nothing downloaded and level 2 current, the choice is 3, or 1 on a machine of
// level 2. The returned pointer belongs to the part.
const char *player_get_url_by_display_level(player_screen *s, const MoviePart *part) {
  if (part == nullptr) return nullptr;
  const char *urls[4] = {nullptr, nullptr, nullptr, nullptr};
  for (int32_t level = 3; level >= 1; --level) {
    const char *u = movie_data_movie_part_info_get_play_url(part, level);
    urls[level] = u != nullptr && u[0] != '\0' ? u : nullptr;
    s->has_level[level] = urls[level] != nullptr;
  }
  // Levels above the machine's are marked as lacking, which keeps them out of the choice and greys
  // them in the popup. The URLs stay in the local array.
  if (s->machine_level == 1) s->has_level[2] = s->has_level[3] = 0;
  if (s->machine_level == 2) s->has_level[3] = 0;
  int32_t chosen = 0;
  for (int32_t level : {2, 3, 1})
    if (chosen == 0 && s->has_level[level] && url_in_download(urls[level])) chosen = level;
  if (chosen == 0 && s->current_level >= 1 && s->current_level <= 3 &&
      s->has_level[s->current_level])
    chosen = s->current_level;
  for (int32_t level : {2, 3, 1})
    if (chosen == 0 && s->has_level[level]) chosen = level;
  // No playable level is left: the message box is shown and the null return tells the caller not
  // to load.
  if (chosen == 0) {
    player_show_leave_box(s, "本机不支持该片的清晰度，请观看其它影片，谢谢！");
    return nullptr;
  }
  s->current_level = chosen;
  // A level-3 version the screen does not play: the high-definition notice, once per run.
  if (chosen != 3 && urls[3] != nullptr && !g_high_notice_shown && s->high_level_wnd == nullptr) {
    g_high_notice_shown = true;
    s->high_level_notice = 1;
  }
  return urls[chosen];
}

// Common path for starting a part of a catalogue episode. episode_rec must already hold the
// episode. The URL is resolved first, so on failure part_index and the rest still describe the old
// part; -1 leaves the handling to the caller.
int32_t player_switch_wnd_switch_common(player_screen *s, int32_t part_index) {
  const MoviePart *part = part_at(s->episode_rec, part_index);
  const char *url = player_get_url_by_display_level(s, part);
  if (url == nullptr) return -1;
  // The URL lives in the episode record, so a copy is passed on and the load does not depend on
  // that record staying in place.
  const std::string copy = url;
  player_controlbar_update_force(s);
  s->part_index = part_index;
  s->part_count = part_count_of(s->episode_rec);
  player_playwnd_load_url(s, copy.c_str(), 1);
  const std::string title = s->movie != nullptr ? text_of(s->movie->title) : "";
  player_headbar_set_text(s->headbar, title.c_str(),
                          text_of(s->episode_rec->episode_title).c_str());
  int32_t first = 0, last = 0;
  // If the service has no range the film's own count is used: 24 episodes give 0 to 23. Without a
  // film record the range is just episode 0.
  if (movie_data_get_episode_section_for_player(s->movie_id, &first, &last) != 0) {
    first = 0;
    last = s->movie != nullptr ? s->movie->episode_count - 1 : 0;
  }
  s->first_episode = first;
  s->last_episode = last;
  // The permission is remembered even while an advertisement keeps the button off, so that
  // enter_normal_video_play can restore it.
  s->save_allowed = s->movie != nullptr && s->movie->can_be_downloaded != 0;
  player_headbar_set_save_btn_enable(s->headbar, s->ad_state == 0 ? s->save_allowed : 0);
  player_report_server_type_1(s, 3, s->type, s->movie_id, s->episode, s->current_level,
                              s->resume_position, s->skip_opening);
  // Needs the new part index, part count and episode range, so it follows their assignment.
  player_switch_wnd_judge(s);
  return 0;
}

// Reloads the same part at current_level, which the caller has set beforehand. Type 8 has two
// URLs, and a level other than 3 uses the level-2 one. If a catalogue part lacks the level nothing
// is loaded and the old stream goes on.
void player_video_type_change_in_same_part(player_screen *s) {
  if (s->type == 8) {
    std::string url = s->current_level == 3 ? s->url_level3 : s->url_level2;
    player_playwnd_load_url(s, url.c_str(), 2);
    return;
  }
  if (s->type != 1) return;
  const MoviePart *part = part_at(s->episode_rec, s->part_index);
  const char *url =
      part != nullptr ? movie_data_movie_part_info_get_play_url(part, s->current_level) : nullptr;
  if (url == nullptr || url[0] == '\0') return;
  const std::string copy = url;
  player_playwnd_load_url(s, copy.c_str(), 2);
  s->definition_change = 1;
}

// ---- Episode navigation ------------------------------------------------------------------------

void player_switch_wnd_judge(player_screen *s) {
  if (s->type == 2) {
    s->left_enabled = s->local_previous >= 0 || s->part_index != 0;
    s->right_enabled = !(s->local_next < 0 && s->part_index + 1 >= s->part_count);
  } else {
    s->left_enabled = s->part_index != 0 || s->episode != s->first_episode;
    s->right_enabled = !(s->part_index + 1 >= s->part_count && s->episode == s->last_episode);
  }
  for (widget *b : {s->left_btn, s->right_btn})
    if (b != nullptr) update_widget(b);
}

// Tries the next part of the same episode first and then requests the next episode, whose answer
// does the switch later. On the last part of the last episode it does nothing for a catalogue
// film.
void player_play_next_part(player_screen *s) {
  if (s->type == 2) {
    player_local_next(s, 1);
    return;
  }
  if (s->type != 1) return;
  if (s->part_index + 1 < s->part_count) {
    if (player_switch_wnd_switch_common(s, s->part_index + 1) != 0)
      player_call_to_leave_unstart(s, 0);
    return;
  }
  if (s->episode >= s->last_episode) return;
  if (request_episode(s, s->episode + 1, next_episode_answer) != 0)
    player_call_to_leave_unstart(s, 0);
}

void player_play_previous_part(player_screen *s) {
  if (s->type == 2) {
    player_local_next(s, -1);
    return;
  }
  if (s->type != 1) return;
  if (s->part_index > 0) {
    if (player_switch_wnd_switch_common(s, s->part_index - 1) != 0)
      player_call_to_leave_unstart(s, 0);
    return;
  }
  // Stops at episode 0 as well as at the first one of the known range, so no negative index is
  // requested.
  if (s->episode <= 0 || s->episode - 1 < s->first_episode) return;
  if (request_episode(s, s->episode - 1, previous_episode_answer) != 0)
    player_call_to_leave_unstart(s, 0);
}

// Both buttons start disabled until player_switch_wnd_judge knows the episode. They are children
// of the control bar's window, which must exist; table entries 15 and 16 hold their places.
int32_t player_switch_buttons_create(player_screen *s) {
  window *bar = player_controlbar_window(s);
  if (bar == nullptr) return -1;
  s->left_enabled = s->right_enabled = 0;
  const int32_t ids[2] = {PLAYER_SWITCH_LEFT_ID, PLAYER_SWITCH_RIGHT_ID};
  widget **slots[2] = {&s->left_btn, &s->right_btn};
  for (int32_t i = 0; i < 2; ++i) {
    widget *b = create_widget(ids[i], &bar->base, &player_table[15 + i], 1, 0, WIDGET_TYPE_PLAIN);
    if (b == nullptr) return -1;
    set_widget_render_handler(b, paint_switch_button);
    connect_event(b, EUI_EVENT_CLICK, nullptr, switch_click, 0);
    *slots[i] = b;
  }
  return 0;
}

void player_switch_buttons_forget(player_screen *s) {
  s->left_btn = s->right_btn = nullptr;  // they go with the control bar's window
}

// ---- Advertisement interface --------------------------------------------------------------------

int32_t player_request_ads(player_screen *s) {
  MovieDataQuery q{};
  q.requester_id = background_id(s);
  q.requester_data = s;
  return movie_data_get_video_ads(&q, ads_answer);
}

// Stops the feature's background tasks before the player itself loads the URL or another film is
// chosen. Setting the count to 0 makes repeated calls do nothing.
void player_stop_zhengpian_vod_when_ad(player_screen *s) {
  for (int32_t i = 0; i < s->prebuffer_count; ++i) vzm_stop_vod_task(s->prebuffer[i]);
  s->prebuffer_count = 0;
}

// The report comes after film_ended is set, so that the full length is counted, and before
// ad_state becomes 0, since player_33_report_ad does nothing outside ad state. The state test at
// the top also makes a second end signal, from the countdown or the player, harmless.
void player_after_ads_finish(player_screen *s) {
  if (s->ad_state != 1) return;
  if (s->background != nullptr) remove_timer(&s->background->base, PLAYER_TIMER_AD_LOAD);
  s->film_ended = 1;
  player_ads_time_wnd_show(s, 0, 0);
  ++s->ad_play_count;
  player_33_report_ad(s);
  enter_normal_video_play(s);
  s->ad_state = 0;
  play_feature(s);
}

void player_after_ads_error(player_screen *s) {
  if (s->background != nullptr) remove_timer(&s->background->base, PLAYER_TIMER_AD_LOAD);
  ad_gone(s);
}

// Gives up an advertisement that was found but did not start. The feature's background tasks stop
// before ad_gone loads the feature in the player.
void player_get_ads_callback_success_but_dont_play(player_screen *s) {
  s->ad_state = 0;
  player_stop_zhengpian_vod_when_ad(s);
  ad_gone(s);
}

// Runs ten seconds after the advertisement began to open. If the position is still 0 and the
// player is not playing, the advertisement is given up; otherwise this call changes nothing.
void player_ads_load_timeout(player_screen *s) {
  if (s->ad_state != 1) return;
  vmr_player *p = player_playwnd_get_vmr_player(s);
  const vmr_video_info *info = player_playwnd_get_video_info(s);
  player_playwnd_update_video_info(s);
  const bool started = p != nullptr && vmr_get_state(p) == VMR_STATE_PLAYING;
  if ((info == nullptr || info->position == 0) && !started) {
    if (s->background != nullptr) remove_timer(&s->background->base, PLAYER_TIMER_AD_LOAD);
    player_get_ads_callback_success_but_dont_play(s);
  }
}

// Reports how long the advertisement ran: its full duration after a normal end, otherwise the
// position reached. If 6 of 15 seconds were seen, play_len is 6. Without a known duration nothing
// is sent.
void player_33_report_ad(player_screen *s) {
  if (s->ad_state != 1) return;
  const vmr_video_info *info = player_playwnd_get_video_info(s);
  // The update follows the fetch of the pointer, so the values below are read from it after the
  // refresh.
  player_playwnd_update_video_info(s);
  if (info == nullptr || info->duration <= 0) return;
  ad_report_entry watched{};
  watched.ad_id = s->ad_id;
  watched.kind = 3;
  watched.report_mode = 1;
  watched.play_len = s->film_ended ? info->duration : std::max(0, info->position);
  if (s->film_ended) s->film_ended = 0;
  // An entry that could not be reported is handed to ad_add_report_record instead. The tracker
  // entry below is sent once and its result ignored.
  if (ad_report_record(&watched, nullptr) != 0) ad_add_report_record(&watched);
  ad_report_entry tracker{};
  tracker.ad_id = s->ad_id;
  tracker.kind = 3;
  tracker.report_mode = 1;
  tracker.tracker = 1;
  ad_report_record(&tracker, nullptr);
}

// In ad state: the player's states. true when handled whole.
bool player_ads_state(player_screen *s, int32_t state) {
  vmr_player *p = player_playwnd_get_vmr_player(s);
  switch (state) {
    case VMR_STATE_OPENING:
      if (s->background != nullptr) {
        // The old timer is removed first, so a repeated opening restarts the ten seconds that
        // player_ads_load_timeout waits for.
        remove_timer(&s->background->base, PLAYER_TIMER_AD_LOAD);
        add_timer(&s->background->base, PLAYER_TIMER_AD_LOAD, 10000);
      }
      return true;
    case VMR_STATE_BUFFERING:
      player_buffer_bar_set_visible(s, 1);
      return true;
    case VMR_STATE_READY: {
      player_playwnd_update_video_info(s);
      const vmr_video_info *info = player_playwnd_get_video_info(s);
      // A file shorter than the announced length shortens the countdown, which would otherwise run
      // on after the picture has ended.
      if (info != nullptr && info->duration > 0 && s->ad_length != 0 &&
          info->duration < s->ad_length)
        s->ad_length = info->duration;
      // Shows the countdown but does not start it; the timer starts in the playing state, so
      // buffering time is not counted. The extra 1 is taken off again when the text is painted.
      player_ads_time_wnd_show(s, s->ad_length + 1, 1);
      // While the screen is locked the advertisement stays paused, and lock_state notes that it
      // should be playing once unlocked.
      if (s->locked) {
        vmr_send_cmd(p, VMR_CMD_PAUSE, 0);
        s->lock_state = VMR_STATE_PLAYING;
      } else if (s->pause_3g) {
        vmr_send_cmd(p, VMR_CMD_PAUSE, 0);
      } else {
        vmr_send_cmd(p, VMR_CMD_PLAY, 0);
      }
      return true;
    }
    case VMR_STATE_PLAYING:
      if (p != nullptr && vmr_get_old_state(p) != 0) player_ads_time_wnd_timer_enable(s, 1);
      // Answers false although the timer was started, so the caller goes on with its own handling
      // of the playing state.
      return false;
    case VMR_STATE_PAUSED:
      player_ads_time_wnd_timer_enable(s, 0);
      player_notice_wnd_set_content(s, 1, 1);
      return true;
    default:
      return false;
  }
}

// With on at 0 the window is destroyed and not merely hidden. With on set, an existing window is
// reused and just gets the new count, so its timer is not touched here.
void player_ads_time_wnd_show(player_screen *s, int32_t count, int32_t on) {
  if (!on) {
    player_ads_time_wnd_destroy(s);
    return;
  }
  if (s->ad_countdown == nullptr) {
    s->ad_countdown = create_window(PLAYER_COUNTDOWN_ID, &player_table[5], 0, 0);
    if (s->ad_countdown == nullptr) return;
    set_widget_data(&s->ad_countdown->base, s);
    set_window_render_handler(s->ad_countdown, paint_countdown);
    connect_event(&s->ad_countdown->base, EUI_EVENT_TIMER, nullptr, countdown_timer, 0);
  }
  s->ad_count = count;
  show_window(s->ad_countdown, 1);
  bring_window_to_front(s->ad_countdown);
  update_widget(&s->ad_countdown->base);
}

void player_ads_time_wnd_timer_enable(player_screen *s, int32_t on) {
  if (s->ad_countdown == nullptr) return;
  // Removing the timer before adding it prevents two timers from counting the seconds twice. A
  // pause therefore restarts the current second on resuming.
  remove_timer(&s->ad_countdown->base, COUNTDOWN_TIMER);
  if (on) add_timer(&s->ad_countdown->base, COUNTDOWN_TIMER, 1000);
}

void player_ads_time_wnd_destroy(player_screen *s) {
  if (s->ad_countdown == nullptr) return;
  window *w = s->ad_countdown;
  // The field is cleared before the window is destroyed, so code that runs during the destruction
  // finds no countdown. The other destroy functions below follow the same order.
  s->ad_countdown = nullptr;
  remove_timer(&w->base, COUNTDOWN_TIMER);
  destroy_window(w);
}

// ---- Level popup, notices, jump window ----------------------------------------------------------

void player_level_wnd_open(player_screen *s) {
  if (s->current_level == 0) return;
  if (s->high_level_wnd != nullptr) {
    player_high_level_wnd_destroy(s);
    return;
  }
  player_buffer_bar_set_net_slow(s, 0);
  if (s->level_wnd != nullptr) {
    player_level_wnd_destroy(s);
    return;
  }
  s->level_wnd = create_window(PLAYER_LEVEL_ID, &player_table[22], 0, 0);
  if (s->level_wnd == nullptr) return;
  set_widget_data(&s->level_wnd->base, s);
  set_window_render_handler(s->level_wnd, paint_level_popup);
  for (int32_t i = 1; i <= 3; ++i) {
    // The buttons get no data of their own; screen_of finds the screen through the popup window.
    widget *b =
        create_widget(10 + i, &s->level_wnd->base, &player_table[22 + i], 1, 0, WIDGET_TYPE_PLAIN);
    if (b == nullptr) continue;
    set_widget_render_handler(b, paint_level_button);
    connect_event(b, EUI_EVENT_CLICK, nullptr, level_button_click, 0);
  }
  show_window(s->level_wnd, 1);
  bring_window_to_front(s->level_wnd);
  player_background_update_timer(s);
}

void player_level_wnd_destroy(player_screen *s) {
  if (s->level_wnd == nullptr) return;
  window *w = s->level_wnd;
  s->level_wnd = nullptr;
  destroy_window(w);
}

void player_high_level_wnd_create(player_screen *s) {
  // The request flag is cleared first, even if the window already exists or cannot be created, so
  // the notice is not attempted again.
  s->high_level_notice = 0;
  if (s->high_level_wnd != nullptr) return;
  s->high_level_wnd = create_window(PLAYER_HIGH_LEVEL_ID, &player_table[14], 0, 0);
  if (s->high_level_wnd == nullptr) return;
  set_widget_data(&s->high_level_wnd->base, s);
  set_window_render_handler(s->high_level_wnd, paint_high_level);
  show_window(s->high_level_wnd, 1);
  bring_window_to_front(s->high_level_wnd);
}

void player_high_level_wnd_destroy(player_screen *s) {
  if (s->high_level_wnd == nullptr) return;
  window *w = s->high_level_wnd;
  s->high_level_wnd = nullptr;
  destroy_window(w);
}

// Turns a time into an x coordinate on the progress track. On a track 600 wide, 90 seconds of 3000
// lie 600 * 90 / 3000 = 18 pixels from its left end. The three left values add up the nested
// offsets. The 64-bit seconds keep the product from overflowing, and 0 means that no position can
// be given.
int32_t player_controlbar_count_jump_wnd_pos(player_screen *s, int64_t seconds) {
  player_playwnd_update_video_info(s);
  const vmr_video_info *info = player_playwnd_get_video_info(s);
  if (info == nullptr || info->duration <= 0 || seconds <= 0 || seconds > info->duration) return 0;
  const rect &track = player_table[47];
  return player_table[41].left + player_table[46].left + track.left +
         int32_t(seconds * (track.right - track.left) / info->duration);
}

void player_create_jump_wnd_step_1(player_screen *s, int32_t seconds) {
  if (s->ad_state != 0) return;
  const int32_t x = player_controlbar_count_jump_wnd_pos(s, seconds);
  // Without a known duration there is no place to point at; the refresh tick tries again later.
  if (x == 0) return;
  player_jump_wnd_destroy(s);
  const rect &e = player_table[13];
  // The window keeps the size and height position of its table entry and moves sideways, with its
  // left edge 64 pixels before the mark: for x = 300 it starts at 236.
  rect r{x - 64, e.top, x - 64 + (e.right - e.left), e.bottom};
  s->jump_wnd = create_window(PLAYER_JUMP_ID, &r, 0, 0);
  if (s->jump_wnd == nullptr) return;
  s->jump_x = x;
  set_widget_data(&s->jump_wnd->base, s);
  set_window_render_handler(s->jump_wnd, paint_jump);
  connect_event(&s->jump_wnd->base, EUI_EVENT_CLICK, nullptr, jump_click, 0);
  show_window(s->jump_wnd, 1);
  bring_window_to_front(s->jump_wnd);
}

void player_jump_wnd_set_visible(player_screen *s, int32_t flag) {
  if (s->jump_wnd != nullptr) show_window(s->jump_wnd, flag);
}

void player_jump_wnd_destroy(player_screen *s) {
  if (s->jump_wnd == nullptr) return;
  window *w = s->jump_wnd;
  s->jump_wnd = nullptr;
  destroy_window(w);
}

// The refresh timer's share of a catalogue film: the jump window follows the position.
void player_vod_refresh_tick(player_screen *s) {
  if (s->type != 1 || s->trailertime == 0) return;
  window *bar = player_controlbar_window(s);
  if (bar == nullptr || !bar->base.visible) return;
  const vmr_video_info *info = player_playwnd_get_video_info(s);
  if (info == nullptr) return;
  if (s->jump_wnd != nullptr) {
    // The window goes once the position has passed the opening; on the exact second it still
    // stays.
    if (info->position > s->trailertime) player_jump_wnd_destroy(s);
    return;
  }
  // The offer is made in the first part alone, while the position lies inside the opening, outside
  // advertisements and if the user has not skipped before. With an opening of 90, a position of 30
  // shows the window and 90 does not.
  if (info->position < s->trailertime && s->part_index == 0 && s->ad_state == 0 &&
      s->skip_opening == 0)
    player_create_jump_wnd_step_1(s, s->trailertime);
}

// ---- Next-part preload
// ---------------------------------------------------------------------------

void player_preload_check(player_screen *s, int32_t finished) {
  if (!finished) {
    player_preload_stop(s);
    return;
  }
  if (s->preload_task_id != 0 || s->type != 1 || s->ad_state != 0 || player_network_status() == 2)
    return;
  char url[PLAYER_TEXT_SIZE];
  if (next_part_url(s, url) != 0 || url[0] == '\0') return;
  vzm_vod_task_param p{};
  p._task_type = 0;
  p._url = url;
  p._url_len = uint32_t(strlen(url));
  uint32_t id = 0;
  if (vzm_create_vod_task(&p, &id) != 0 || id == 0) return;
  s->preload_task_id = id;
  vzm_force_run_task(id);
  if (s->background != nullptr) {
    // Every 20 seconds the timer lets player_preload_timer check how much has arrived.
    remove_timer(&s->background->base, PLAYER_TIMER_PRELOAD);
    add_timer(&s->background->base, PLAYER_TIMER_PRELOAD, 20000);
  }
}

void player_preload_stop(player_screen *s) {
  if (s->background != nullptr) remove_timer(&s->background->base, PLAYER_TIMER_PRELOAD);
  if (s->preload_task_id == 0) return;
  vzm_stop_vod_task(s->preload_task_id);
  s->preload_task_id = 0;
}

// Unlike player_preload_stop this keeps the task id, so player_preload_restart can continue the
// same task and player_preload_check creates no other one meanwhile.
void player_preload_pause(player_screen *s) {
  if (s->preload_task_id == 0) return;
  vzm_stop_vod_task(s->preload_task_id);
  if (s->background != nullptr) remove_timer(&s->background->base, PLAYER_TIMER_PRELOAD);
}

void player_preload_restart(player_screen *s) {
  if (s->preload_task_id == 0) return;
  vzm_force_run_task(s->preload_task_id);
  if (s->background != nullptr) {
    remove_timer(&s->background->base, PLAYER_TIMER_PRELOAD);
    add_timer(&s->background->base, PLAYER_TIMER_PRELOAD, 20000);
  }
}

// Stops the preload once it exceeds the limit. As the check comes every 20 seconds, the amount can
// end up above the limit. The id is kept, which stops player_preload_check from starting the same
// download again.
void player_preload_timer(player_screen *s) {
  vzm_task_info info{};
  if (s->preload_task_id == 0 || vzm_get_task_download_info(s->preload_task_id, &info) != 0) return;
  if (info._downloaded > PLAYER_PRELOAD_LIMIT && info._state == 1) {
    vzm_stop_vod_task(s->preload_task_id);
    if (s->background != nullptr) remove_timer(&s->background->base, PLAYER_TIMER_PRELOAD);
  }
}

// ---- History of catalogue films
// -------------------------------------------------------------------

int32_t player_vod_history_record(player_screen *s, int32_t position, int32_t state,
                                  history_vod_record *out) {
  // Film id 0 means there is nothing to record; the caller gets -1 and out stays untouched.
  if (s->movie_id == 0) return -1;
  memset(out, 0, sizeof *out);
  out->_movie_id = s->movie_id;
  out->_episode = s->episode;
  out->_part = s->part_index;
  out->_position = position;
  out->_state = state;
  out->_quality = s->current_level;
  out->_skip_opening = s->skip_opening;
  // The film's title cut to 63 bytes on a character boundary, then the episode's title as far as
  // the 63 bytes allow.
  const std::string title = s->movie != nullptr ? text_of(s->movie->title) : "";
  const std::string chapter =
      s->episode_rec != nullptr ? text_of(s->episode_rec->episode_title) : "";
  // Steps back while the first byte left out is a UTF-8 continuation byte. A title of one ASCII
  // letter and 21 three-byte characters has 64 bytes; the cut at 63 falls inside the last
  // character and moves back to 61.
  auto fit = [](const std::string &t, size_t room) {
    size_t n = std::min(t.size(), room);
    while (n > 0 && n < t.size() && (uint8_t(t[n]) & 0xC0) == 0x80) --n;
    return t.substr(0, n);
  };
  std::string joined = fit(title, 63);
  // The episode title gets what is left: after a 61-byte title 2 bytes remain, too few for a
  // three-byte character, so nothing is added.
  joined += fit(chapter, 63 - joined.size());
  snprintf(out->_title, sizeof out->_title, "%s", joined.c_str());
  return 0;
}

// ---- Saved films of the local library (type 2)
// ---------------------------------------------------

namespace {

// Plays part `index` of the screen's local film by its part task id.
int32_t local_play_part(player_screen *s, int32_t index) {
  // Part id 0 counts as missing. The index is stored only after the lookup succeeds, so a failure
  // leaves the current part and the arrows as they were.
  local_handle *lib = local_get_handle();
  uint32_t part_id = 0;
  if (lib == nullptr ||
      local_get_download_task_part_id_by_index(lib, s->local_task_id, index, &part_id) != 0 ||
      part_id == 0)
    return -1;
  s->part_index = index;
  player_switch_wnd_judge(s);
  return player_playwnd_load_task_id(s, part_id);
}

// The screen's local film becomes `id`: its episode neighbours, title and part count.
void local_take(player_screen *s, uint32_t id) {
  local_handle *lib = local_get_handle();
  s->local_task_id = id;
  // Both neighbours are reset first, so a failed lookup does not leave those of the previous film,
  // and the arrows do not offer them.
  s->local_previous = s->local_next = -1;
  int32_t movie = 0, episode = 0;
  if (lib == nullptr) return;
  s->part_count = local_get_download_task_part_count(lib, id);
  if (local_get_download_task_movieid_and_episodeindex(lib, id, &movie, &episode) == 0) {
    s->movie_id = movie;
    s->episode = episode;
    // The lookup answers -1 whatever it finds: its out-parameters, preset to -1, tell.
    int32_t previous = -1, next = -1;
    local_get_download_task_pre_episodeindex_and_next_episodeindex(lib, movie, episode, &previous,
                                                                   &next);
    s->local_previous = previous;
    s->local_next = next;
  }
}

}  // namespace

// The key is built from movie_id and episode, so local_take must have run before. Both
// out-parameters are zeroed at once, so a caller may ignore the result and start from the
// beginning; a record in state 2 does the same and returns 0.
int32_t player_get_local_info_from_history(player_screen *s, int32_t *part, int32_t *position) {
  *part = *position = 0;
  history *h = nullptr;
  history_local_record key{s->movie_id, s->episode, 0, 0, 0}, rec{};
  if (app_module_get_history(&h) != 0 || h == nullptr) return -1;
  if (history_get_local_record(h, &key, &rec) != 0) return -1;
  if (rec._state == 2) return 0;
  *part = rec._part;
  *position = rec._position;
  return 0;
}

int32_t player_local_start(player_screen *s, const player_param_local &p) {
  local_handle *lib = local_get_handle();
  if (lib == nullptr || p.task_id <= 0) return -1;
  local_take(s, uint32_t(p.task_id));
  if (s->part_count <= 0) return -1;
  int32_t part = 0, position = 0;
  player_get_local_info_from_history(s, &part, &position);
  // The saved part may no longer exist in the local film; then playback starts at the first part.
  // With 2 parts a saved index of 2 is already out of range.
  if (part < 0 || part >= s->part_count) part = position = 0;
  s->resume_position = position;
  player_headbar_set_text(s->headbar, p.title != nullptr ? p.title : "", "");
  player_controlbar_update_force(s);
  int32_t ret = local_play_part(s, part);
  player_report_server_type_1(s, 3, s->type, 0, 0, 0, s->resume_position, 0);
  return ret;
}

// Direction is 1 or -1. It moves within the film's parts first and then to the neighbouring
// episode: from index 2 of 3 parts, going forward gives 3 and so leaves the film.
void player_local_next(player_screen *s, int32_t direction) {
  // The history is written before the indices change, so it records the part being left.
  player_set_movie_info_to_history(s);
  s->resume_position = 0;
  const int32_t index = s->part_index + direction;
  if (index >= 0 && index < s->part_count) {
    if (local_play_part(s, index) != 0) player_call_to_leave_unstart(s, 0);
    return;
  }
  const int32_t episode = direction > 0 ? s->local_next : s->local_previous;
  local_handle *lib = local_get_handle();
  // The lookup answers -1 whatever it finds: the id, preset to 0, tells.
  uint32_t id = 0;
  if (episode >= 0 && lib != nullptr)
    local_get_download_task_local_task_id(lib, s->movie_id, episode, &id);
  if (id == 0) {
    // Only going forward ends in the end page; going back with no earlier episode leaves the
    // current film playing.
    if (direction > 0) {
      player_set_control_not_visible_force(s);
      player_endpage_wnd_show(s, 1);
    }
    return;
  }
  local_take(s, id);
  char name[PLAYER_TEXT_SIZE] = "";
  local_get_download_task_filename(lib, id, name, sizeof name);
  player_headbar_set_text(s->headbar, name, "");
  // A neighbouring local episode opens at its first part in both directions, whereas the catalogue
  // opens the last part when going back.
  if (local_play_part(s, 0) != 0) player_call_to_leave_unstart(s, 0);
}

int32_t player_local_history_record(player_screen *s, int32_t position, int32_t state,
                                    history_local_record *out) {
  // Without a local task there is nothing to record. The values below are given by position, so
  // they must follow the field order of history_local_record.
  if (s->local_task_id == 0) return -1;
  *out = history_local_record{s->movie_id, s->episode, s->part_index, position, state};
  return 0;
}
