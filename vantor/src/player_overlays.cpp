// The overlays of the player screen and the background window's timers: the first-buffering
// background, the buffer bar, the notice window, the switch window (previous and next), the end
// page, the time window shown while dragging, and the low-definition notice.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "canvas/canvas.h"
#include "event/event.h"
#include "event/event_dispatcher.h"
#include "interface/linux/resource_path.h"
#include "ozm_player/ozm_player.h"
#include "player.h"
#include "player_internal.h"
#include "resourcemanager/resource_manager.h"
#include "shell/stat_action.h"
#include "shell/system_call.h"
#include "timer/eui_timer.h"
#include "vmr_player.h"
#include "vzm/vz_task_manager.h"
#include "widget/widget.h"
#include "window/window.h"

#define PLAYER_BACKGROUND_ID 560
#define PLAYER_BUFFER_BAR_ID 561
#define PLAYER_NOTICE_ID 562
#define PLAYER_SWITCH_ID 563
#define PLAYER_ENDPAGE_ID 564
#define PLAYER_TIME_ID 565
#define PLAYER_SLOW_ID 566
#define PLAYER_FIRST_BUFFERING_ID 567
// These ids number the buttons inside the end page; endpage_timer finds the return button by
// looking up 1 below that window. They need not differ from the window ids above.
#define ENDPAGE_RETURN_ID 1
#define ENDPAGE_GRADE_ID 2
#define PLAYER_ENDPAGE_GRADE_CODE 0x6010000  // click statistic of the end page's grade button
// Both timers are 1 without a clash, because each is added to and removed from its own window.
#define ENDPAGE_TIMER 1
#define BUFFER_BAR_TIMER 1

namespace {

// Climbs from the widget to the nearest one that carries data and takes that data as the player
// screen. The windows here set it on their base widget and the buttons carry none, so a button
// resolves through its window. The cast is unchecked: other data on a widget along the way would
// be read as a player_screen. The result is null when nothing on the way up has data, so callers
// test it.
player_screen *screen_of(widget *w) {
  while (w != nullptr && get_widget_data(w) == nullptr) w = w->parent;
  return w != nullptr ? static_cast<player_screen *>(get_widget_data(w)) : nullptr;
}

// The rectangle is in the widget's own coordinates, starting at 0,0, so right and bottom double as
// width and height.
rect all_of(widget *w) {
  eui_size size{0, 0};
  get_widget_size(w, &size);
  return rect{0, 0, size.width, size.height};
}

// Owned by player_buffer_bar_set_net_slow, which creates and destroys it. The screen keeps only
// the flag slow_notice, not the pointer.
window *g_slow_notice = nullptr;
// The owning pointer; a screen's time_wnd is just a copy of it. The window gets no widget data, so
// paint_time cannot reach a screen and reads the seconds from the variable below.
window *g_time_wnd = nullptr;
int32_t g_time_seconds = 0;
// Filled by player_first_buffering_create while it is null and kept when that window is destroyed,
// so a later window finds it already loaded.
canvas *g_first_buffering_picture = nullptr;

// ---- Background window and its timers ----------------------------------------------------------

int32_t background_timer(widget *w, int32_t, void *param, int32_t *) {
  // One handler serves every timer of the background window; param carries the timer's id. The
  // refresh and history timers keep running, while the hide and reload cases remove their own
  // timer first and so act once per arming.
  player_screen *s = screen_of(w);
  if (s == nullptr) return 0;
  const int32_t id = int32_t(reinterpret_cast<intptr_t>(param));
  vmr_player *p = player_playwnd_get_vmr_player(s);
  switch (id) {
    case PLAYER_TIMER_REFRESH:
      if (p != nullptr) {
        // The next-part preload: is the part fully downloaded?
        if (s->type == 1 && s->ad_state == 0) {
          // Starts at 0, so the part counts as unfinished unless the query says otherwise.
          int32_t finished = 0;
          ozm_obj_is_download_finished(vmr_get_ozm_handle(p), &finished);
          s->download_finished = finished;
          player_preload_check(s, finished);
        }
        player_controlbar_update_force(s);
        player_vod_refresh_tick(s);
      }
      break;
    case PLAYER_TIMER_FIRST_HIDE:
      // The first hide does everything the ordinary one does and also marks user_handled, hence
      // the fall through. Both timers are gone afterwards; player_background_update_timer arms the
      // ordinary one again.
      remove_timer(w, PLAYER_TIMER_FIRST_HIDE);
      s->user_handled = 1;
      [[fallthrough]];
    case PLAYER_TIMER_AUTO_HIDE:
      remove_timer(w, PLAYER_TIMER_AUTO_HIDE);
      // Without a player (the screen waits for the last one's close) nothing but the controls
      // would show on the black: they stay.
      if (p != nullptr && player_get_control_visible(s)) player_set_control_visible(s, 0);
      break;
    case PLAYER_TIMER_HISTORY:
      // Runs once a minute, and writes only for an opened film that is playing with no
      // advertisement on. A position of 0 is not written, so a film that has not moved yet leaves
      // the history alone.
      if (p != nullptr && s->opened && vmr_get_state(p) == VMR_STATE_PLAYING && s->ad_state == 0) {
        const vmr_video_info *info = player_playwnd_get_video_info(s);
        player_playwnd_update_video_info(s);
        if (info != nullptr && info->position != 0) player_set_movie_info_to_history(s);
      }
      break;
    case PLAYER_TIMER_AD_LOAD:
      player_ads_load_timeout(s);
      break;
    case PLAYER_TIMER_PRELOAD:
      player_preload_timer(s);
      break;
    case PLAYER_TIMER_RELOAD:
      // Removed before the load, so one arming gives one reload; with no saved request the timer
      // simply ends.
      remove_timer(w, PLAYER_TIMER_RELOAD);
      if (s->saved_request != nullptr) player_load_url_for_33(s, s->saved_request);
      break;
    default:
      break;
  }
  return 0;
}

int32_t paint_black(widget *w, canvas *c, const rect *) {
  rect all = all_of(w);
  fill_canvas(c, 0xFF000000u, &all);
  return 0;
}

int32_t paint_first_buffering(widget *w, canvas *c, const rect *) {
  rect all = all_of(w);
  fill_canvas(c, 0xFF000000u, &all);
  if (g_first_buffering_picture != nullptr && g_first_buffering_picture->bmp != nullptr) {
    const int32_t pw = g_first_buffering_picture->bmp->width;
    const int32_t ph = g_first_buffering_picture->bmp->height;
    // Centres the picture at its own size. On a 1024 by 768 window a 200 by 100 picture lands at
    // 412, 334 to 612, 434.
    rect at{(all.right - pw) / 2, (all.bottom - ph) / 2, (all.right + pw) / 2,
            (all.bottom + ph) / 2};
    player_blend_canvas(c, g_first_buffering_picture, at);
  }
  return 0;
}

// ---- Buffer bar --------------------------------------------------------------------------------

int32_t buffered_percent(player_screen *s) {
  // The result stays within 0 to 100. No info, a zero duration or a value out of range all count
  // as 0, which matters because buffer_bar_timer closes the bar at 100: a bad reading keeps it
  // open instead.
  const vmr_video_info *info = player_playwnd_get_video_info(s);
  if (info == nullptr || info->duration == 0) return 0;
  if (info->buffered < 0 || info->buffered > 100) return 0;
  return info->buffered;
}

int32_t paint_buffer_bar(widget *w, canvas *c, const rect *) {
  player_screen *s = screen_of(w);
  rect all = all_of(w);
  // Clears to fully transparent first, so what the last paint drew does not show through where
  // nothing is drawn now.
  fill_canvas(c, 0x00000000u, &all);
  if (s == nullptr) return 0;
  // During the first load only the percent shows (under the first-load animation); after it the
  // plate behind the percent and the definition change's text.
  if (s->first_load_count == 0) {
    canvas *plate = player_picture("player_wnd", "buffer", "background_no_logo");
    if (plate != nullptr)
      player_blend_canvas(c, plate, all);
    else
      fill_canvas(c, 0xC0101014u, &all);
  }
  if (s->definition_change && s->first_load_count == 0) {
    static const char *const kTexts[] = {"", "切换至流畅", "切换至标清", "切换至高清"};
    // The level is clamped to the four entries of the table, so a level of 5 reads the last text
    // and -1 the first, never memory outside it.
    player_draw_text(c, "14_white_left", kTexts[std::clamp(s->current_level, 0, 3)],
                     player_table[59]);
  }
  char text[16];
  // The percent sign is written as "%%": the format's "%d%" printed nothing after the digits.
  snprintf(text, sizeof text, "%d%%", buffered_percent(s));
  player_draw_text(c, s->first_load_count != 0 ? "12_white_center" : "14_white_center", text,
                   s->first_load_count != 0 ? player_table[60] : player_table[58]);
  return 0;
}

// Runs every 500 ms while the bar is shown: it refreshes the video info, repaints the percent from
// it, and then decides whether the bar may go.
int32_t buffer_bar_timer(widget *w, int32_t, void *, int32_t *) {
  player_screen *s = screen_of(w);
  if (s == nullptr) return 0;
  player_playwnd_update_video_info(s);
  update_widget(w);
  vmr_player *p = player_playwnd_get_vmr_player(s);
  // Without a player the state is -1, which matches none of the states tested below, so the bar
  // stays.
  const int32_t st = p != nullptr ? vmr_get_state(p) : -1;
  // A full buffer alone is not enough; the player must also be in one of these states. Hiding the
  // bar removes this timer too, so this is its last tick until the bar is shown again.
  if (buffered_percent(s) >= 100 && (st == 1 || st == 3 || st == 4))
    player_buffer_bar_set_visible(s, 0);
  return 0;
}

// Shared by the background, the first-buffering window, the buffer bar and the notice, so a tap on
// any of them goes the same way as a click on the video.
int32_t tap_like_video(widget *w, int32_t, void *, int32_t *) {
  if (player_screen *s = screen_of(w)) player_playwnd_on_click_event(s);
  return 0;
}
int32_t double_tap_size(widget *w, int32_t, void *, int32_t *) {
  if (player_screen *s = screen_of(w)) player_expand_process(s);
  return 0;
}

// ---- Notice ------------------------------------------------------------------------------------

int32_t paint_notice(widget *w, canvas *c, const rect *) {
  player_screen *s = screen_of(w);
  rect all = all_of(w);
  fill_canvas(c, 0x00000000u, &all);
  if (s == nullptr) return 0;
  // Icons are placed from the right edge inwards, and right marks where the next one ends. In a
  // window 100 wide with both bits set, mute takes 60 to 100 and pause 17 to 57; without mute,
  // pause takes 60 to 100.
  int32_t right = all.right;
  if (s->notice_bits & 4) {
    rect mute{right - 40, 0, right, 40};
    if (canvas *pic = player_picture("player_wnd", "notice", "mute"))
      player_blend_canvas(c, pic, mute);
    else
      fill_canvas(c, 0xFFC04040u, &mute);
    // The icon's 40 plus a gap of 3.
    right -= 43;
  }
  if (s->notice_bits & 1) {
    if (canvas *pic = player_picture("player_wnd", "notice", "pause")) {
      player_blend_canvas(c, pic, rect{right - 40, 0, right, 40});
    } else {
      rect bars[2] = {{right - 30, 5, right - 22, 35}, {right - 14, 5, right - 6, 35}};
      for (const rect &b : bars) fill_canvas(c, 0xFFFFFFFFu, &b);
    }
  }
  return 0;
}

// ---- Switch window -----------------------------------------------------------------------------

int32_t paint_switch(widget *, canvas *, const rect *) {
  // Nothing to draw: player_switch_wnd_create makes this window only 1 by 1.
  return 0;
}

// ---- End page ----------------------------------------------------------------------------------

int32_t paint_endpage(widget *w, canvas *c, const rect *) {
  player_screen *s = screen_of(w);
  rect all = all_of(w);
  fill_canvas(c, 0xFF1C1C1Fu, &all);
  if (s == nullptr) return 0;
  player_blend_canvas(c, player_picture("endpage_wnd", "bg"), all);
  return 0;
}

// A button of the end page: its face, "hover" while it is held down.
void paint_endpage_face(widget *w, canvas *c, const rect &all) {
  // Either sign of a press is enough for the held-down face.
  const bool down = (get_widget_attribute(w) & WIDGET_ATTR_PRESSED) != 0 || w->pressed_button != 0;
  canvas *face = player_picture("endpage_wnd", down ? "hover" : "normal");
  if (face != nullptr)
    player_blend_canvas(c, face, all);
  else
    fill_canvas(c, 0xFF3A3A40u, &all);
}

int32_t paint_endpage_return(widget *w, canvas *c, const rect *) {
  player_screen *s = screen_of(w);
  rect all = all_of(w);
  paint_endpage_face(w, c, all);
  if (s == nullptr) return 0;
  char text[64];
  // The number is the seconds left, so a fresh page reads 返回列表(10). endpage_timer lowers it and
  // asks for this repaint.
  snprintf(text, sizeof text, "%s(%d)", "返回列表", s->endpage_count);
  player_draw_text(c, "18_white_center", text, all);
  return 0;
}

int32_t paint_endpage_grade(widget *w, canvas *c, const rect *) {
  rect all = all_of(w);
  paint_endpage_face(w, c, all);
  player_draw_text(c, "18_white_center", "去APP评分", all);
  return 0;
}

int32_t endpage_return_click(widget *w, int32_t, void *, int32_t *) {
  if (player_screen *s = screen_of(w)) player_call_to_leave(s);
  return 0;
}

int32_t endpage_grade_click(widget *w, int32_t, void *, int32_t *) {
  player_screen *s = screen_of(w);
  if (s == nullptr) return 0;
  // The store addresses are settings: unset, the button only leaves.
  char store[256] = "", web[256] = "";
  // A result of 0 with a non-empty text counts as a set address. The web address is optional: its
  // result is not checked, and the buffer starts out empty.
  if (vzm_settings_get_str_item("player.grade_store_url", store) == 0 && store[0] != '\0') {
    vzm_settings_get_str_item("player.grade_web_url", web);
    system_call_open_url_on_app_store(store, web);
  }
  player_call_to_leave(s);
  return 0;
}

int32_t endpage_timer(widget *w, int32_t, void *param, int32_t *) {
  player_screen *s = screen_of(w);
  if (s == nullptr || int32_t(reinterpret_cast<intptr_t>(param)) != ENDPAGE_TIMER) return 0;
  // Lowered before the test: from 10, the first nine ticks repaint 9 down to 1 and the tenth
  // leaves, about ten seconds after the page was shown.
  if (--s->endpage_count <= 0) {
    // Stopped before leaving, so no further tick can ask to leave a second time. The return below
    // also keeps the repaint away from a page that is being left.
    remove_timer(w, ENDPAGE_TIMER);
    player_call_to_leave(s);
    return 0;
  }
  // Only this button shows the count, so the rest of the page is not repainted.
  if (widget *b = get_sub_widget_by_id(w, ENDPAGE_RETURN_ID)) update_widget(b);
  return 0;
}

// ---- Time window and the low-definition notice -------------------------------------------------

int32_t paint_time(widget *w, canvas *c, const rect *) {
  rect all = all_of(w);
  if (canvas *pic = player_picture("player_wnd", "time_wnd"))
    player_blend_canvas(c, pic, all);
  else
    fill_canvas(c, 0xE0303036u, &all);
  char text[32];
  int32_t n = sizeof text;
  // Negative seconds are raised to 0 before the cast; otherwise -1 would become 4294967295 and
  // print as a huge time.
  player_convert_u32_to_time_string(uint32_t(std::max(0, g_time_seconds)), text, &n);
  player_draw_text(c, "18_white_center", text, player_table[12]);
  return 0;
}

int32_t paint_slow(widget *w, canvas *c, const rect *) {
  rect all = all_of(w);
  // The picture is used alone; the text is drawn only over the plain plate that replaces it.
  if (canvas *pic = player_picture("player_wnd", "low_level_wnd")) {
    player_blend_canvas(c, pic, all);
    return 0;
  }
  fill_canvas(c, 0xE0303036u, &all);
  player_draw_text(c, "14_white_center", "网络较慢，建议切换至流畅", all);
  return 0;
}

widget *child(window *parent, int32_t id, const rect &r, render_handler paint,
              event_handler click) {
  // The button hangs under the window's base widget and gets no data of its own, so that screen_of
  // climbs to the window. Leave its data unset, or the click and paint handlers will take it for
  // the screen.
  widget *w = create_widget(id, &parent->base, &r, 1, 0, WIDGET_TYPE_PLAIN);
  if (w == nullptr) return nullptr;
  set_widget_render_handler(w, paint);
  if (click != nullptr) connect_event(w, EUI_EVENT_CLICK, nullptr, click, 0);
  return w;
}

}  // namespace

// ---- Background --------------------------------------------------------------------------------

int32_t player_background_create(player_screen *s) {
  rect all{0, 0, 1024, 768};
  s->background = create_window(PLAYER_BACKGROUND_ID, &all, 1, 0);
  if (s->background == nullptr) return -1;
  // The handlers connected below find the screen through this data; without it they return without
  // doing anything.
  set_widget_data(&s->background->base, s);
  set_window_render_handler(s->background, paint_black);
  connect_event(&s->background->base, EUI_EVENT_TIMER, nullptr, background_timer, 0);
  // A tap on the black where no video window lies (none yet, or a small picture) shows the
  // controls as a tap on the video does.
  connect_event(&s->background->base, EUI_EVENT_SINGLE_TAP, nullptr, tap_like_video, 0);
  // Non-zero means the first load is still on. Until it reaches 0 the controls are not hidden
  // automatically, the buffer bar shows the percent without its plate, and showing that bar
  // disables the control bar.
  s->first_load_count = 2;
  s->auto_hide_allowed = 1;
  s->seek_mark = 0;
  s->user_handled = 0;
  // Only the two repeating timers start here, at one second and one minute. The auto-hide timer
  // waits for player_background_update_timer.
  add_timer(&s->background->base, PLAYER_TIMER_REFRESH, 1000);
  add_timer(&s->background->base, PLAYER_TIMER_HISTORY, 60000);
  return 0;
}

void player_background_destroy(player_screen *s) {
  if (s->background == nullptr) return;
  destroy_window(s->background);
  // Cleared so that a second destroy and the auto-hide functions below see that the window is gone
  // and do nothing.
  s->background = nullptr;
}

void player_background_update_timer(player_screen *s) {
  if (s == nullptr || s->background == nullptr) return;
  // Removing before adding restarts the wait, so the controls go five seconds after the latest
  // call, not the first. During the first load the timer is removed and not added again, which
  // leaves the controls up.
  remove_timer(&s->background->base, PLAYER_TIMER_AUTO_HIDE);
  if (s->first_load_count != 0) return;
  add_timer(&s->background->base, PLAYER_TIMER_AUTO_HIDE, 5000);
}

void player_background_remove_auto_hide(player_screen *s) {
  if (s != nullptr && s->background != nullptr)
    remove_timer(&s->background->base, PLAYER_TIMER_AUTO_HIDE);
}

int32_t player_first_buffering_create(player_screen *s) {
  rect all{0, 0, 1024, 768};
  s->first_buffering = create_window(PLAYER_FIRST_BUFFERING_ID, &all, 1, 0);
  if (s->first_buffering == nullptr) return -1;
  set_widget_data(&s->first_buffering->base, s);
  // Loads only while no picture is held. The screen's type chooses the file at that moment, and
  // the picture then stays for later windows.
  if (g_first_buffering_picture == nullptr) {
    const char *folder = get_resource_path();
    std::string path = std::string(folder != nullptr ? folder : "") + "image/player_wnd/" +
                       (s->type == 8 ? "buffer_bar_back_cloud.png" : "buffer_bar_back.png");
    g_first_buffering_picture =
        create_canvas_from_file(path.c_str(), int32_t(path.size()), CANVAS_FLAG_BLEND_SOURCE);
  }
  set_window_render_handler(s->first_buffering, paint_first_buffering);
  // It covers the screen until the film first plays: a tap on it shows the controls, as a tap
  // on the video does, so a film that never comes never leaves a screen that takes no tap.
  connect_event(&s->first_buffering->base, EUI_EVENT_SINGLE_TAP, nullptr, tap_like_video, 0);
  return 0;
}

void player_first_buffering_destroy(player_screen *s) {
  if (s->first_buffering == nullptr) return;
  destroy_window(s->first_buffering);
  s->first_buffering = nullptr;
}

// ---- Buffer bar --------------------------------------------------------------------------------

int32_t player_buffer_bar_create(player_screen *s) {
  // A second call keeps the existing window and reports success.
  if (s->buffer_bar != nullptr) return 0;
  s->buffer_bar = create_window(PLAYER_BUFFER_BAR_ID, &player_table[57], 0, 0);
  if (s->buffer_bar == nullptr) return -1;
  set_widget_data(&s->buffer_bar->base, s);
  set_window_render_handler(s->buffer_bar, paint_buffer_bar);
  connect_event(&s->buffer_bar->base, EUI_EVENT_TIMER, nullptr, buffer_bar_timer, 0);
  connect_event(&s->buffer_bar->base, EUI_EVENT_SINGLE_TAP, nullptr, tap_like_video, 0);
  connect_event(&s->buffer_bar->base, EUI_EVENT_DOUBLE_TAP, nullptr, double_tap_size, 0);
  return 0;
}

void player_buffer_bar_set_visible(player_screen *s, int32_t flag) {
  if (s->buffer_bar == nullptr) return;
  if (flag) {
    // The controls must stay up while the bar is shown, so their hide timer goes first; hiding the
    // bar starts it again.
    player_background_remove_auto_hide(s);
    player_set_control_visible(s, 1);
    show_window(s->buffer_bar, 1);
    // The bar may be shown again while already open; removing first keeps a single timer and
    // restarts its 500 ms.
    remove_timer(&s->buffer_bar->base, BUFFER_BAR_TIMER);
    add_timer(&s->buffer_bar->base, BUFFER_BAR_TIMER, 500);
    if (s->first_load_count != 0) player_controlbar_set_enable(s, 0);
  } else {
    remove_timer(&s->buffer_bar->base, BUFFER_BAR_TIMER);
    // Hiding also ends what belongs to this wait: the slow-network notice goes, and
    // definition_change is cleared so the next bar does not repeat the text of an old switch. The
    // window is closed, not destroyed, and its pointer stays valid for the next show.
    player_buffer_bar_set_net_slow(s, 0);
    s->definition_change = 0;
    close_window(s->buffer_bar);
    player_background_update_timer(s);
  }
}

void player_buffer_bar_destroy(player_screen *s) {
  // Done before the null check because the notice is a window of its own and can exist without the
  // buffer bar.
  player_buffer_bar_set_net_slow(s, 0);
  if (s->buffer_bar == nullptr) return;
  destroy_window(s->buffer_bar);
  s->buffer_bar = nullptr;
}

void player_buffer_bar_set_net_slow(player_screen *s, int32_t flag) {
  // Type 7 never gets the notice: for it a set flag neither shows nor removes anything. A cleared
  // flag removes the notice for every type, and repeating either call is harmless.
  if (flag && s->type != 7) {
    if (g_slow_notice == nullptr) {
      rect r{312, 560, 712, 610};
      g_slow_notice = create_window(PLAYER_SLOW_ID, &r, 1, 0);
      if (g_slow_notice != nullptr) set_window_render_handler(g_slow_notice, paint_slow);
    }
    // Set only when the window really exists, so a failed creation leaves the flag at 0 and the
    // next call tries again.
    s->slow_notice = g_slow_notice != nullptr;
  } else if (!flag) {
    if (g_slow_notice != nullptr) destroy_window(g_slow_notice);
    g_slow_notice = nullptr;
    s->slow_notice = 0;
  }
}

// ---- Notice ------------------------------------------------------------------------------------

int32_t player_notice_wnd_create(player_screen *s) {
  s->notice = create_window(PLAYER_NOTICE_ID, &player_table[64], 0, 0);
  if (s->notice == nullptr) return -1;
  set_widget_data(&s->notice->base, s);
  set_window_render_handler(s->notice, paint_notice);
  connect_event(&s->notice->base, EUI_EVENT_SINGLE_TAP, nullptr, tap_like_video, 0);
  connect_event(&s->notice->base, EUI_EVENT_DOUBLE_TAP, nullptr, double_tap_size, 0);
  return 0;
}

void player_notice_wnd_set_content(player_screen *s, int32_t bit, int32_t flag) {
  if (s == nullptr) return;
  // Bit 1 is the pause icon and bit 4 the mute icon. The bits are kept even while there is no
  // window, so a change made before its creation is not lost.
  if (flag)
    s->notice_bits |= bit;
  else
    s->notice_bits &= ~bit;
  if (s->notice == nullptr) return;
  // The window shows while either icon is set. From 5, clearing 4 leaves 1 and the pause icon
  // stays; clearing 1 as well gives 0 and hides it. Other bits are stored but do not open it.
  show_window(s->notice, (s->notice_bits & (1 | 4)) != 0);
  // Needed even when the window was already showing, since the pause icon moves when mute comes or
  // goes.
  update_widget(&s->notice->base);
}

void player_notice_wnd_destroy(player_screen *s) {
  if (s->notice == nullptr) return;
  destroy_window(s->notice);
  s->notice = nullptr;
}

// ---- Switch window -----------------------------------------------------------------------------

int32_t player_switch_wnd_create(player_screen *s) {
  rect none{0, 0, 1, 1};
  s->switch_wnd = create_window(PLAYER_SWITCH_ID, &none, 0, 0);
  if (s->switch_wnd == nullptr) return -1;
  set_widget_data(&s->switch_wnd->base, s);
  set_window_render_handler(s->switch_wnd, paint_switch);
  // The previous and next buttons live on the control bar.
  return player_switch_buttons_create(s);
}

void player_switch_wnd_destroy(player_screen *s) {
  if (s->switch_wnd == nullptr) return;
  destroy_window(s->switch_wnd);
  s->switch_wnd = nullptr;
}

int32_t player_switch_wnd_setting_for_wifi(player_screen *s, const char *url, const char *title) {
  if (url == nullptr) return -1;
  player_controlbar_update_force(s);
  std::string copy = url;
  int32_t ret = player_playwnd_load_url(s, copy.c_str(), 2);
  player_headbar_set_text(s->headbar, title, "");
  // The address is treated as a film of one part, with no earlier part or episode carried over.
  // These are set before player_switch_wnd_judge is called. They and the title change even if the
  // load failed; the caller learns of that only from the returned value.
  s->part_count = 1;
  s->part_index = 0;
  s->episode = 0;
  player_switch_wnd_judge(s);
  return ret;
}

// ---- End page ----------------------------------------------------------------------------------

int32_t player_endpage_wnd_show(player_screen *s, int32_t flag) {
  vmr_player *p = player_playwnd_get_vmr_player(s);
  if (flag) {
    // Built on the first show and reused while it exists. Showing it again skips the building and
    // only restarts the countdown.
    if (s->endpage == nullptr) {
      // The end page's pictures, loaded while it is shown.
      const char *folder = get_resource_path();
      // Loaded only when the group is not held already. player_endpage_wnd_destroy releases it, so
      // the next page loads it afresh.
      if (folder != nullptr && get_resource1("endpage_wnd") == nullptr)
        load_resource_from_xmlfile((std::string(folder) + "endpage_wnd_res.xml").c_str());
      s->endpage = create_window(PLAYER_ENDPAGE_ID, &player_table[18], 0, 0);
      if (s->endpage == nullptr) return -1;
      set_widget_data(&s->endpage->base, s);
      set_window_render_handler(s->endpage, paint_endpage);
      connect_event(&s->endpage->base, EUI_EVENT_TIMER, nullptr, endpage_timer, 0);
      child(s->endpage, ENDPAGE_RETURN_ID, player_table[19], paint_endpage_return,
            endpage_return_click);
      widget *grade = child(s->endpage, ENDPAGE_GRADE_ID, player_table[20], paint_endpage_grade,
                            endpage_grade_click);
      if (grade != nullptr)
        set_widget_click_stat(
            grade,
            [](widget *, int32_t *info, void *) {
              stat_click_proc(nullptr, info[0], info[1], info[2]);
            },
            PLAYER_ENDPAGE_GRADE_CODE, 0, 0);
    }
    // Count and timer are reset together, so a repeated show again gives the full ten seconds.
    s->endpage_count = 10;
    // The video is hidden for as long as the page is up. Only the path with flag 0 shows it again;
    // calling player_endpage_wnd_destroy directly does not.
    if (p != nullptr) vmr_set_visible(p, 0);
    remove_timer(&s->endpage->base, ENDPAGE_TIMER);
    add_timer(&s->endpage->base, ENDPAGE_TIMER, 1000);
    show_modal_window(s->endpage, 0);
    return 0;
  }
  // Runs even if no page was open; the destroy below accepts that.
  if (p != nullptr) vmr_set_visible(p, 1);
  player_endpage_wnd_destroy(s);
  return 0;
}

int32_t player_endpage_wnd_is_show(player_screen *s) {
  return s != nullptr && s->endpage != nullptr;
}

void player_endpage_wnd_destroy(player_screen *s) {
  if (s->endpage == nullptr) return;
  window *w = s->endpage;
  // Cleared before the window is destroyed, so player_endpage_wnd_is_show already answers no
  // during the teardown and a nested call returns at once.
  s->endpage = nullptr;
  remove_timer(&w->base, ENDPAGE_TIMER);
  destroy_window(w);
  // Released after the window, whose paint handlers draw with these pictures.
  resourcemanager_release_group("endpage_wnd");
}

// ---- Time window -------------------------------------------------------------------------------

void player_time_wnd_set_pos(player_screen *s, int32_t x, int32_t seconds) {
  // Stored before the window is shown and repainted, because paint_time takes the value from here.
  g_time_seconds = seconds;
  const int32_t width = player_table[10].right - player_table[10].left;
  // The left edge lies 32 to the left of x, and the width comes from the table. With x at 300 and
  // a width of 80 the window spans 268 to 348.
  rect r{x - 32, player_table[11].top, x - 32 + width, player_table[11].bottom};
  if (g_time_wnd == nullptr) {
    g_time_wnd = create_window(PLAYER_TIME_ID, &r, 0, 0);
    if (g_time_wnd == nullptr) return;
    set_window_render_handler(g_time_wnd, paint_time);
  } else {
    // Creation takes r as it is, while a move adds the status bar height to top and bottom. Keep
    // the two paths apart when changing the position.
    rect at = r;
    at.top += WIDGET_STATUS_BAR_HEIGHT;
    at.bottom += WIDGET_STATUS_BAR_HEIGHT;
    set_window_rect(g_time_wnd, &at);
  }
  s->time_wnd = g_time_wnd;
  show_window(g_time_wnd, 1);
  update_widget(&g_time_wnd->base);
}

void player_time_wnd_destroy(player_screen *s) {
  // The window goes even when there is no screen; with one, its copy of the pointer is cleared
  // too, so it does not point at a destroyed window.
  if (g_time_wnd != nullptr) destroy_window(g_time_wnd);
  g_time_wnd = nullptr;
  if (s != nullptr) s->time_wnd = nullptr;
}

void player_modal_wnd_destroy(player_screen *s) {
  // The slow-network notice is the one window of this group kept here. The end page and the time
  // window are not closed by this call and have their own destroy functions.
  player_buffer_bar_set_net_slow(s, 0);
  player_jump_wnd_destroy(s);
  player_high_level_wnd_destroy(s);
  player_level_wnd_destroy(s);
  player_subtitle_wnd_destroy(s);
}
