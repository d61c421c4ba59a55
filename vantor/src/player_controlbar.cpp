// The controls of the player screen: the control bar (play and pause, the progress bar with
// seeking by drag, time and download speed, the size and external-display buttons), the head bar
// (return, title, save) and the volume popup.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app.h"
#include "canvas/canvas.h"
#include "event/event.h"
#include "event/event_dispatcher.h"
#include "graphic/bitmap/blend.h"
#include "local_library.h"
#include "msg_wnd.h"
#include "ozm_player/ozm_player.h"
#include "page_weibo.h"
#include "player.h"
#include "player_internal.h"
#include "player_web_download.h"
#include "resourcemanager/resource_manager.h"
#include "save_flow.h"
#include "shell/app_module_scheduler.h"
#include "shell/system_call.h"
#include "timer/eui_timer.h"
#include "ui_resource.h"
#include "vmr_player.h"
#include "vzm/download_manager/download_task_inner.h"
#include "vzm/vz_interface/vz_task_calls.h"
#include "vzm/vz_interface/vz_task_data_calls.h"
#include "vzm/wz_errcode.h"
#include "widget/simple_widgets.h"
#include "widget/widget.h"
#include "window/video_window.h"
#include "window/window.h"

// Ids tell widgets apart within one window but not across windows: the control bar and the head
// bar are both created with CB_WINDOW_ID, whose 111 is also the save button's id, and the progress
// bar and the volume slider are both 101.
#define CB_WINDOW_ID 111
#define CB_PLAY_ID 90
#define CB_PROGRESS_ID 101
#define CB_HDMI_ID 91
#define CB_SIZE_ID 0
#define CB_LEVEL_ID 121
#define CB_VOLUME_ID 92
#define HB_RETURN_ID 1
#define HB_SAVE_ID 111
#define HB_SHARE_ID 112
#define HB_LOCAL_ID 113
#define VOL_WINDOW_ID 569
#define VOL_SLIDER_ID 101
#define VOL_PLUS_ID 1
#define VOL_MINUS_ID 2
#define VOL_LEVEL_ID 91

// The control bar's state, owned by player_screen::controlbar and zeroed at creation. The widget
// pointers belong to wnd and are dropped with it; the subtitle list is a window of its own and has
// to be closed separately.
struct player_controlbar {
  window *wnd;
  // Not each of these exists for each film: type 9 gets no size button, and types 7, 9 and 10 get
  // no level button. Code that uses one checks it for null first.
  widget *hdmi, *play, *progress, *level, *size, *volume;
  widget *subtitle;           // the subtitle button (files with matching subtitle files)
  window *subtitle_list;      // its list while open
  int32_t subtitle_count;     // files found (at most 99 counted)
  int32_t subtitle_selected;  // 0 none
  int32_t subtitle_scroll;    // the long list's offset in points
  // Width of layout entry 47, taken once at creation. It is the divisor that turns a drag position
  // into seconds, so the layout table must be filled before the bar is created.
  int32_t track_width;
  // Slider position in the progress widget's own points. It is what slider_x returns while
  // dragging or force_seek is set; otherwise the slider follows the player's position.
  int32_t drag_x;
  // Set by the press on the progress bar and cleared by the release. The drag and release handlers
  // ignore events that come while it is 0.
  int32_t dragging;
  int32_t pressed;
  // The second of the film that drag_x stands for; drag_to keeps the two in step. The time text
  // shows it during a drag and the release seeks to it.
  int32_t drag_time;
  // Holds the slider at drag_x after a seek, so that it does not jump back to the old position
  // while the player still reports it. Within these controls it is cleared through
  // player_controlbar_set_force_seek.
  int32_t force_seek;
  int32_t download_finished;
};

// The head bar's state, owned by player_screen::headbar. The text is painted from the two copies
// held here, so the strings given to player_headbar_set_text need not outlive that call.
struct player_headbar {
  window *wnd;
  // save is null unless the full form was made for a film that can be saved, so its users test it.
  widget *ret, *save;
  widget *local;  // the file form's local mark (a picture only)
  char title[PLAYER_TEXT_SIZE];
  char chapter[PLAYER_TEXT_SIZE];
  widget *share;  // the share button (hidden unless the film may be shared)
};

// The volume popup's state, owned by player_screen::volume. The window exists as long as the
// record does; open decides whether it shows.
struct player_volume {
  window *wnd;
  widget *slider;
  widget *level;
  int32_t dragging;
  // From 0.0 to 1.0; both setters clamp it, so the painters can use it as a fraction without
  // checking again.
  double volume;
  int32_t open;  // opened by the control bar's volume button; closes with the controls
};

// ---- Shared drawing ---------------------------------------------------------------------------

canvas *player_picture(const char *a, const char *b, const char *c, const char *d, const char *e) {
  return ui_res::picture(a, b, c, d, e);
}

textenv *player_font(const char *name) {
  return ui_res::font(name);
}

// Draws one line inside r. The length passed on is in bytes, not characters, and nothing is drawn
// when the resources hold no such font.
void player_draw_text(canvas *c, const char *font, const char *text, const rect &r) {
  if (textenv *env = player_font(font))
    draw_single_line_text(c, env, text, int32_t(strlen(text)), &r, 0);
}

// The whole source picture goes into r, whatever r's size, with the picture's alpha channel
// applied. A null picture, or one without a bitmap, draws nothing, so callers may pass a failed
// lookup.
void player_blend_canvas(canvas *dest, canvas *src, const rect &r) {
  if (src == nullptr || src->bmp == nullptr) return;
  rect source{0, 0, src->bmp->width, src->bmp->height};
  blend_canvas(dest, src, &r, &source, 255, BLEND_MODE_SRC_ALPHA_CHANNEL);
}

// The head bar's share button (below).
int32_t player_weibo_btn_paint(widget *w, canvas *c, const rect *);
int32_t player_weibo_btn_click(widget *w, int32_t, void *, int32_t *);

namespace {

// The confirmation for saving a PC's file, set from outside. headbar_create reads it when it
// decides whether a type 7 film gets a save button, so it has to be set before the head bar is
// built.
int32_t (*g_save_confirm)(const player_save_request *) = nullptr;

// Finds the screen a widget belongs to by climbing the parents to the first one that carries data.
// The windows here carry the screen and their child widgets carry none. Data of another kind set
// on a child would be taken for a screen by this cast. The result is null when no parent carries
// data.
player_screen *screen_of(widget *w) {
  while (w != nullptr && get_widget_data(w) == nullptr) w = w->parent;
  return w != nullptr ? static_cast<player_screen *>(get_widget_data(w)) : nullptr;
}

// The layout table gives a widget's place in its window, while a widget paints in its own points
// from (0, 0). An entry {10, 5, 70, 45} becomes {0, 0, 60, 40}.
rect local(const rect &r) {
  return rect{0, 0, r.right - r.left, r.bottom - r.top};
}

// A picture when the resources hold it, else a plain shape in the given colour.
void face(canvas *c, const rect &r, uint32_t colour, canvas *pic) {
  if (pic != nullptr) {
    player_blend_canvas(c, pic, r);
    return;
  }
  fill_canvas(c, colour, &r);
}

const vmr_video_info *info_of(player_screen *s) {
  return player_playwnd_get_video_info(s);
}

// A film that stalls while playing still counts as playing, so the button keeps its pause face
// during a buffering and a tap then pauses. A buffering that began from another state does not
// count.
bool is_playing(player_screen *s) {
  vmr_player *p = player_playwnd_get_vmr_player(s);
  if (p == nullptr) return false;
  int32_t st = vmr_get_state(p);
  return st == VMR_STATE_PLAYING ||
         (st == VMR_STATE_BUFFERING && vmr_get_old_state(p) == VMR_STATE_PLAYING);
}

// A PC's file played from its finished download counts as a file of the device.
bool streaming_source(player_screen *s) {
  const int32_t t = s->type;
  return t == 1 || t == 5 || (t == 7 && !s->lan_local) || t == 8 || t == 9 || t == 10;
}

// ---- Control bar ------------------------------------------------------------------------------

int32_t paint_bar(widget *w, canvas *c, const rect *) {
  player_screen *s = screen_of(w);
  eui_size size{0, 0};
  get_widget_size(w, &size);
  rect all{0, 0, size.width, size.height};
  face(c, all, 0xE0202024u, player_picture("player_wnd", "control", "bg", "middle"));
  if (s == nullptr || s->controlbar == nullptr) return 0;
  const vmr_video_info *info = info_of(s);
  char pos[32], dur[32], text[80];
  // These are in and out values for the time conversion: the buffer's size goes in.
  int32_t n1 = sizeof pos, n2 = sizeof dur;
  // A negative position or duration is taken as 0 before the cast, since it would otherwise turn
  // into a huge unsigned number of seconds.
  uint32_t position = info != nullptr ? uint32_t(std::max(0, info->position)) : 0;
  // During a drag the text shows the time under the finger, not the player's position, which does
  // not move until the release sends the seek.
  if (s->controlbar->dragging) position = uint32_t(s->controlbar->drag_time);
  player_convert_u32_to_time_string(position, pos, &n1);
  player_convert_u32_to_time_string(info != nullptr ? uint32_t(std::max(0, info->duration)) : 0,
                                    dur, &n2);
  snprintf(text, sizeof text, "%s/%s", pos, dur);
  // The whole text shows: where the font draws it wider than entry 42, it starts further left
  // and still ends at the entry's right edge (the bar is empty to its left).
  rect at = player_table[42];
  eui_size extent{0, 0};
  if (textenv *env = player_font("12_white_left"))
    get_single_line_text_extent(env, text, int32_t(strlen(text)), &extent);
  // Two points are kept spare. With an entry 80 points wide and a text of 100, the left edge moves
  // to 102 points before the right edge.
  if (extent.width + 2 > at.right - at.left) at.left = at.right - extent.width - 2;
  player_draw_text(c, "12_white_left", text, at);
  if (streaming_source(s) && !s->download_finished && info != nullptr) {
    uint32_t rate = info->download_rate;
    // The rate is shown in thousands from 1000 on, with one decimal that is cut and not rounded:
    // 850 gives "850K/S" and 2560 gives "2.5M/S".
    if (rate < 1000)
      snprintf(text, sizeof text, "%dK/S", int(rate));
    else
      snprintf(text, sizeof text, "%d.%dM/S", int(rate / 1000), int(rate % 1000 / 100));
    player_draw_text(c, "12_white_left", text, player_table[43]);
  }
  return 0;
}

// The slider's x in the progress widget's points: the held drag position during a drag or a forced
// seek, else the share of the film played. At 1800 s of 7200 s on a track 400 points wide it is
// the track's left edge plus 100.
int32_t slider_x(player_screen *s) {
  player_controlbar *b = s->controlbar;
  const rect &track = player_table[47];
  if (b->dragging || b->force_seek) return b->drag_x;
  const vmr_video_info *info = info_of(s);
  // An unknown or zero duration puts the slider at the start and keeps the division below from
  // dividing by zero.
  if (info == nullptr || info->duration <= 0) return track.left;
  // The product is taken in 64 bits because seconds times points could pass the 32-bit range. The
  // result is held at the track's right edge in case the position runs past the duration.
  int64_t x = track.left + int64_t(std::max(0, info->position)) * b->track_width / info->duration;
  return int32_t(std::min<int64_t>(x, track.right));
}

// One piece of the progress bar from x0 to x1 on the track's line: its left cap, its middle
// column repeated between the caps and, when it has one, its right cap. A piece shorter than its
// caps is drawn by its caps squeezed; without the pictures, a plain bar in the given colour.
void progress_piece(canvas *c, const char *key, int32_t x0, int32_t x1, bool right_cap,
                    uint32_t colour) {
  const rect &track = player_table[47];
  // An empty piece draws nothing, not even its caps: the played piece at position 0 and the loaded
  // piece with nothing loaded take this way out.
  if (x1 <= x0) return;
  canvas *left = player_picture("player_wnd", "control", "progress", key, "left");
  canvas *middle = player_picture("player_wnd", "control", "progress", key, "middle");
  canvas *right =
      right_cap ? player_picture("player_wnd", "control", "progress", key, "right") : nullptr;
  // The pictures are used only as a full set. If one that this piece needs is missing, the whole
  // piece becomes a plain bar and not a half-drawn one.
  if (left == nullptr || middle == nullptr || (right_cap && right == nullptr)) {
    rect r{x0, track.top, x1, track.bottom};
    fill_canvas(c, colour, &r);
    return;
  }
  const int32_t span = x1 - x0;
  int32_t lw = left->bmp->width, rw = right != nullptr ? right->bmp->width : 0;
  if (lw + rw > span) {  // too short for both caps: each gets its share
    // With both caps a span of 5 gives 2 points to the left and 3 to the right; without a right
    // cap the left one takes the whole span. Either way the two widths add up to the span, so no
    // middle is drawn.
    lw = right != nullptr ? span / 2 : span;
    rw = span - lw;
  }
  player_blend_canvas(c, left, rect{x0, track.top, x0 + lw, track.bottom});
  if (span - lw - rw > 0) {  // the middle column laid side by side along the length
    rect at{x0 + lw, track.top, x1 - rw, track.bottom};
    rect source{0, 0, middle->bmp->width, middle->bmp->height};
    blend_fill_canvas(c, middle, &at, &source, 255, BLEND_MODE_SRC_ALPHA_CHANNEL);
  }
  if (right != nullptr && rw > 0)
    player_blend_canvas(c, right, rect{x1 - rw, track.top, x1, track.bottom});
}

// Paints from back to front: the empty track, the loaded part, the played part, then the slider.
// The order matters because each piece covers the one before it from the same left edge.
int32_t paint_progress(widget *w, canvas *c, const rect *) {
  player_screen *s = screen_of(w);
  if (s == nullptr || s->controlbar == nullptr) return 0;
  // The track is drawn in the progress widget's own points (entry 47 is inside entry 46).
  const rect &track = player_table[47];
  progress_piece(c, "normal", track.left, track.right, true, 0xFF505058u);
  const vmr_video_info *info = info_of(s);
  const int32_t width = s->controlbar->track_width;
  int32_t loaded = 0;
  // A source that is not streamed counts as fully loaded. For a streamed one the loaded part stays
  // empty until the duration is known, and also when the loaded seconds exceed the duration.
  if (!streaming_source(s)) {
    loaded = width;
  } else if (info != nullptr && info->duration > 0 && info->downloaded_seconds <= info->duration) {
    loaded = int32_t(info->downloaded_seconds * width / info->duration);
  }
  progress_piece(c, "load", track.left, track.left + loaded, true, 0xFF8A8A90u);
  const int32_t x = slider_x(s);
  progress_piece(c, "play", track.left, x, false, 0xFF2E86DEu);
  // The slider is centred on the played end and on the track's line.
  const bool dragging = s->controlbar->dragging != 0;
  canvas *knob =
      player_picture("player_wnd", "control", "progress", "slider", dragging ? "hover" : "normal");
  if (knob != nullptr) {
    const int32_t kw = knob->bmp->width, kh = knob->bmp->height;
    const int32_t top = (track.top + track.bottom - kh) / 2;
    // The right edge is the left edge plus the full width, not x plus half of it, so an odd width
    // keeps its size: a knob 21 points wide runs from x - 10 to x + 11.
    player_blend_canvas(c, knob, rect{x - kw / 2, top, x - kw / 2 + kw, top + kh});
  } else {
    rect r{std::max(0, x - 8), track.top - 4, std::max(0, x - 8) + 16, track.bottom + 4};
    fill_canvas(c, dragging ? 0xFFFFD040u : 0xFFFFFFFFu, &r);
  }
  return 0;
}

int32_t paint_play(widget *w, canvas *c, const rect *) {
  player_screen *s = screen_of(w);
  if (s == nullptr) return 0;
  rect r = local(player_table[44]);
  const bool pause_face = is_playing(s);
  canvas *pic = player_picture("player_wnd", "control", pause_face ? "pause" : "play");
  // The picture is laid at entry 45, its place inside the button, while the plain face below
  // covers the button's whole area.
  if (pic != nullptr) {
    player_blend_canvas(c, pic, player_table[45]);
    return 0;
  }
  fill_canvas(c, 0xFF303036u, &r);
  if (pause_face) {
    rect a{18, 16, 26, 50}, b{34, 16, 42, 50};
    fill_canvas(c, 0xFFFFFFFFu, &a);
    fill_canvas(c, 0xFFFFFFFFu, &b);
  } else {
    for (int32_t y = 16; y < 50; ++y) {  // a right-pointing triangle
      // The rows widen down to the middle and narrow again. Row 16 has a length of 0, row 33 has
      // 17 * 24 / 17 = 24 points, and row 49 has 1.
      int32_t half = y < 33 ? y - 16 : 50 - y;
      rect line{20, y, 20 + half * 24 / 17, y + 1};
      fill_canvas(c, 0xFFFFFFFFu, &line);
    }
  }
  return 0;
}

int32_t paint_size(widget *w, canvas *c, const rect *) {
  player_screen *s = screen_of(w);
  if (s == nullptr) return 0;
  static const char *kKeys[] = {"large_size", "original_size", "normal_size"};
  static const uint32_t kColours[] = {0xFF40A040u, 0xFFA04040u, 0xFF4040A0u};
  // size_mode indexes both tables, so it is clamped to their three entries first.
  int32_t m = std::clamp(s->size_mode, 0, 2);
  face(c, local(player_table[49]), kColours[m], player_picture("player_wnd", "control", kKeys[m]));
  return 0;
}

int32_t paint_level(widget *w, canvas *c, const rect *) {
  player_screen *s = screen_of(w);
  if (s == nullptr) return 0;
  static const char *kKeys[] = {"", "1_320", "2_480", "3_720"};
  int32_t l = std::clamp(s->current_level, 0, 3);
  // A file of the device plays at no level: the button shows the local mark of the same set.
  face(c, local(player_table[50]), 0xFF303036u,
       player_picture("player_wnd", "control", "video_type", l > 0 ? kKeys[l] : "local"));
  return 0;
}

int32_t paint_hdmi(widget *, canvas *c, const rect *) {
  face(c, local(player_table[48]), 0xFF606068u, player_picture("player_wnd", "control", "hdmi"));
  return 0;
}

// The volume button: it opens and closes the volume popup, and is lit while the popup is open.
int32_t paint_volume_btn(widget *w, canvas *c, const rect *) {
  player_screen *s = screen_of(w);
  if (s == nullptr) return 0;
  const bool open = s->volume != nullptr && s->volume->open;
  const rect r = local(player_table[65]);
  face(c, r, open ? 0xFF2E86DEu : 0xFF303036u, nullptr);
  player_draw_text(c, "14_white_center", "音量", r);
  return 0;
}

int32_t volume_btn_click(widget *w, int32_t, void *, int32_t *) {
  player_screen *s = screen_of(w);
  if (s == nullptr || s->volume == nullptr) return 0;
  player_controlbar_volume_btn_click(s);
  return 0;
}

// Opens the level window. It needs a running player and answers -1 without one.
int32_t level_click(widget *w, int32_t, void *, int32_t *) {
  player_screen *s = screen_of(w);
  if (s == nullptr || player_playwnd_get_vmr_player(s) == nullptr) return -1;
  player_level_wnd_open(s);
  return 0;
}

// A tap on the bar outside its buttons refreshes the display and renews the controls' timers.
int32_t bar_click(widget *w, int32_t, void *, int32_t *) {
  player_screen *s = screen_of(w);
  if (s == nullptr) return 0;
  player_controlbar_update_force(s);
  player_background_update_timer(s);
  return 0;
}

// Toggles between play and pause by what is_playing says, so it agrees with the face the button
// shows. The pause notice is bit 1 of the notice window and is set or cleared together with the
// command.
int32_t play_click(widget *w, int32_t, void *, int32_t *) {
  player_screen *s = screen_of(w);
  vmr_player *p = s != nullptr ? player_playwnd_get_vmr_player(s) : nullptr;
  if (p == nullptr) return 0;
  if (is_playing(s)) {
    vmr_send_cmd(p, VMR_CMD_PAUSE, 0);
    player_notice_wnd_set_content(s, 1, 1);
  } else {
    vmr_send_cmd(p, VMR_CMD_PLAY, 0);
    player_notice_wnd_set_content(s, 1, 0);
  }
  player_controlbar_update_force(s);
  player_background_update_timer(s);
  return 0;
}

int32_t size_click(widget *w, int32_t, void *, int32_t *) {
  if (player_screen *s = screen_of(w)) {
    player_expand_process(s);
    player_background_update_timer(s);
  }
  return 0;
}

// Switches the picture between the device and the external display. The flag is flipped even
// without a player; the video window and the audio service are touched only when there is one.
int32_t hdmi_click(widget *w, int32_t, void *, int32_t *) {
  player_screen *s = screen_of(w);
  if (s == nullptr) return 0;
  s->hdmi_output = !s->hdmi_output;
  vmr_player *p = player_playwnd_get_vmr_player(s);
  video_window *vw = p != nullptr ? vmr_get_video_window(p) : nullptr;
  if (s->hdmi_output) {
    // Pinned controls while the film shows on the other display.
    player_set_control_visible(s, 1);
    s->auto_hide_allowed = 0;
  } else {
    s->auto_hide_allowed = 1;
  }
  if (vw != nullptr) setup_window_hdmi(vw, s->hdmi_output);
  if (p != nullptr) ozm_obj_restart_audio_service_ex(vmr_get_ozm_handle(p));
  player_background_update_timer(s);
  return 0;
}

// Drag on the progress bar: x in the progress widget's points.
void drag_to(player_screen *s, int32_t x) {
  player_controlbar *b = s->controlbar;
  const rect &track = player_table[47];
  // A finger may leave the track during a drag; the clamp then holds the slider at the nearer end,
  // which also keeps drag_time between 0 and the duration.
  x = std::clamp(x, track.left, track.right);
  b->drag_x = x;
  const vmr_video_info *info = info_of(s);
  const int32_t duration = info != nullptr ? std::max(0, info->duration) : 0;
  // This is the reverse of slider_x: 100 points into a track of 400 in a film of 7200 s gives 1800
  // s. With no known duration the time stays 0.
  b->drag_time = int32_t(int64_t(duration) * (x - track.left) / b->track_width);
  update_widget(b->progress);
  update_widget(&b->wnd->base);
  // The time window stands on the screen, so x is carried from the progress widget to the bar and
  // from the bar to the screen. With the bar at 0, the widget at 150 and x at 30 it is placed for
  // 180.
  player_time_wnd_set_pos(s, player_table[41].left + player_table[46].left + x, b->drag_time);
}

// A press starts a drag at once and moves the slider to the finger, so a plain tap works as a drag
// of no length. The automatic hiding is taken off so that the bar does not go while it is held;
// the release renews the timers when it seeks.
int32_t progress_down(widget *w, int32_t, void *param, int32_t *) {
  player_screen *s = screen_of(w);
  auto *m = static_cast<mouse_param *>(param);
  if (s == nullptr || m == nullptr || s->controlbar == nullptr) return 0;
  s->controlbar->pressed = s->controlbar->dragging = 1;
  player_background_remove_auto_hide(s);
  drag_to(s, m->x);
  return 0;
}

int32_t progress_drag(widget *w, int32_t, void *param, int32_t *) {
  player_screen *s = screen_of(w);
  auto *m = static_cast<mouse_param *>(param);
  if (s == nullptr || m == nullptr || s->controlbar == nullptr || !s->controlbar->dragging)
    return 0;
  drag_to(s, m->x);
  return 0;
}

int32_t progress_up(widget *w, int32_t, void *param, int32_t *) {
  player_screen *s = screen_of(w);
  auto *m = static_cast<mouse_param *>(param);
  if (s == nullptr || s->controlbar == nullptr || !s->controlbar->dragging) return 0;
  player_controlbar *b = s->controlbar;
  // The release point counts as the last step of the drag. Without event data the position of the
  // last drag step is used.
  if (m != nullptr) drag_to(s, m->x);
  b->pressed = b->dragging = 0;
  // While the end page shows, the release ends the drag and removes the time window, but sends no
  // seek.
  if (player_endpage_wnd_is_show(s)) {
    player_time_wnd_destroy(s);
    return 0;
  }
  player_vmr_send_cmd(s, VMR_CMD_SEEK, b->drag_time);
  // Set before the forced update, so that the redraw keeps the slider where it was let go instead
  // of showing the position the player had before the seek.
  b->force_seek = 1;
  player_controlbar_update_force(s);
  player_background_update_timer(s);
  // Marks the coming buffering as caused by the user's seek, so that it is not counted as a slow
  // network.
  s->seek_mark = 1;
  // Catalogue numbers are reported for these types; the others report 0 for both the film and the
  // episode.
  const bool film = s->type == 1 || s->type == 5 || s->type == 7 || s->type == 8 || s->type == 9;
  player_report_server_type_2(s, 6, s->type, film ? s->movie_id : 0, film ? s->episode : 0,
                              b->drag_time);
  player_time_wnd_destroy(s);
  player_set_control_visible(s, 1);
  return 0;
}

// Creates a child of one of these windows with its painter and, when given, its click handler. It
// sets no widget data, which is what lets screen_of climb to the window for the screen. It returns
// null when the widget cannot be made.
widget *make(window *parent, int32_t id, const rect &r, render_handler paint, event_handler click) {
  widget *w = create_widget(id, &parent->base, &r, 1, 0, WIDGET_TYPE_PLAIN);
  if (w == nullptr) return nullptr;
  set_widget_render_handler(w, paint);
  if (click != nullptr) connect_event(w, EUI_EVENT_CLICK, nullptr, click, 0);
  return w;
}

// ---- Subtitle button and list ----------------------------------------------------------------

#define SUBTITLE_ROW 45
#define SUBTITLE_LIST_ID 130
#define SUBTITLE_UP_ID 1
#define SUBTITLE_DOWN_ID 2
#define SUBTITLE_ROW_BASE 100

// A picture at its own size with its top-left corner at (x, y).
void put_at(canvas *c, canvas *pic, int32_t x, int32_t y) {
  if (pic == nullptr || pic->bmp == nullptr) return;
  player_blend_canvas(c, pic, rect{x, y, x + pic->bmp->width, y + pic->bmp->height});
}

// Counts a missing picture as 0 points wide, so the label's total can be summed over its empty
// slots.
int32_t width_of(canvas *pic) {
  return pic != nullptr && pic->bmp != nullptr ? pic->bmp->width : 0;
}

// The row's label: "subtitle_str_no" for 0, else "subtitle_str" followed by one digit picture (1
// to 9) or two (10 and up), set side by side at their own sizes and centred in the row.
void paint_subtitle_label(canvas *c, const rect &r, int32_t index) {
  // The slots are the word, the tens digit and the units digit. The tens slot stays null for 1 to
  // 9 and both digit slots stay null for 0. Index 12 uses the digit pictures 1 and 2.
  canvas *parts[3] = {nullptr, nullptr, nullptr};
  char key[32];
  if (index == 0) {
    parts[0] = player_picture("player_wnd", "subtitle_wnd", "subtitle_str_no");
  } else {
    parts[0] = player_picture("player_wnd", "subtitle_wnd", "subtitle_str");
    if (index >= 10) {
      snprintf(key, sizeof key, "subtitle_num_%d", index / 10 % 10);
      parts[1] = player_picture("player_wnd", "subtitle_wnd", key);
    }
    snprintf(key, sizeof key, "subtitle_num_%d", index % 10);
    parts[2] = player_picture("player_wnd", "subtitle_wnd", key);
  }
  // Only pictures this index needs are tested. If one of them is missing the whole label is
  // written as text, so a number never shows with a digit lost.
  if (parts[0] == nullptr ||
      (index != 0 && (parts[2] == nullptr || (index >= 10 && parts[1] == nullptr)))) {
    char text[32];
    if (index == 0)
      snprintf(text, sizeof text, "无字幕");
    else
      snprintf(text, sizeof text, "字幕%d", index);
    player_draw_text(c, "14_white_center", text, r);
    return;
  }
  int32_t total = 0;
  for (canvas *pic : parts) total += width_of(pic);
  // The parts are centred as one group: in a row of 70 points, parts adding up to 50 start 10
  // points in. Each is then centred in height on its own.
  int32_t x = r.left + (r.right - r.left - total) / 2;
  for (canvas *pic : parts) {
    if (pic == nullptr) continue;
    put_at(c, pic, x, r.top + (r.bottom - r.top - pic->bmp->height) / 2);
    x += width_of(pic);
  }
}

void paint_subtitle_face(canvas *c, const rect &r, bool pressed, bool selected) {
  const char *key = pressed    ? "subtitle_btn_hover"
                    : selected ? "subtitle_btn_gaoliang"
                               : "subtitle_btn_normal";
  face(c, r, selected ? 0xFF2E86DEu : 0xFF404048u,
       player_picture("player_wnd", "subtitle_wnd", key));
}

int32_t paint_subtitle_button(widget *w, canvas *c, const rect *) {
  player_screen *s = screen_of(w);
  if (s == nullptr || s->controlbar == nullptr) return 0;
  rect r = local(player_table[2]);
  paint_subtitle_face(c, r, false, false);
  paint_subtitle_label(c, r, s->controlbar->subtitle_selected);
  return 0;
}

int32_t paint_subtitle_row(widget *w, canvas *c, const rect *) {
  player_screen *s = screen_of(w);
  if (s == nullptr || s->controlbar == nullptr) return 0;
  // A row's widget id carries its subtitle index, with 0 for no subtitle: id 103 is row 3.
  // subtitle_row_click reads it back the same way.
  const int32_t index = int32_t(get_widget_id(w)) - SUBTITLE_ROW_BASE;
  eui_size size{0, 0};
  get_widget_size(w, &size);
  rect r{0, 0, size.width, size.height};
  paint_subtitle_face(c, r, false, index == s->controlbar->subtitle_selected);
  paint_subtitle_label(c, r, index);
  return 0;
}

int32_t paint_subtitle_list(widget *w, canvas *c, const rect *) {
  eui_size size{0, 0};
  get_widget_size(w, &size);
  rect all{0, 0, size.width, size.height};
  face(c, all, 0xE0202024u, player_picture("player_wnd", "subtitle_wnd", "subtitle_wnd_bg"));
  return 0;
}

int32_t paint_subtitle_arrow(widget *w, canvas *c, const rect *) {
  eui_size size{0, 0};
  get_widget_size(w, &size);
  rect all{0, 0, size.width, size.height};
  const bool up = get_widget_id(w) == SUBTITLE_UP_ID;
  face(c, all, 0xFFE0E0E0u,
       player_picture("player_wnd", "subtitle_wnd", up ? "subtitle_btn_up" : "subtitle_btn_down"));
  return 0;
}

void subtitle_list_close(player_screen *s) {
  if (s->controlbar == nullptr || s->controlbar->subtitle_list == nullptr) return;
  window *w = s->controlbar->subtitle_list;
  // The pointer is cleared before the window goes, so whatever runs during the destruction finds
  // no open list and cannot close it twice.
  s->controlbar->subtitle_list = nullptr;
  destroy_window(w);
}

void subtitle_list_build(player_screen *s);

// Takes the row's index as the choice, shows it on the bar's button and passes it on to the global
// subtitle setting. The list is closed last because it holds w: nothing after that may touch the
// widget.
int32_t subtitle_row_click(widget *w, int32_t, void *, int32_t *) {
  player_screen *s = screen_of(w);
  if (s == nullptr || s->controlbar == nullptr) return 0;
  const int32_t index = int32_t(get_widget_id(w)) - SUBTITLE_ROW_BASE;
  s->controlbar->subtitle_selected = index;
  if (s->controlbar->subtitle != nullptr) update_widget(s->controlbar->subtitle);
  player_global_subtitle_set_selected(index);
  player_background_update_timer(s);
  subtitle_list_close(s);
  return 0;
}

// Scrolling works by rebuilding: the offset moves by one row, the list closes and a new one is
// made at the new offset, which subtitle_list_build clamps. The arrow's id is read first, since
// closing the list takes w with it.
int32_t subtitle_arrow_click(widget *w, int32_t, void *, int32_t *) {
  player_screen *s = screen_of(w);
  if (s == nullptr || s->controlbar == nullptr) return 0;
  const bool up = get_widget_id(w) == SUBTITLE_UP_ID;
  s->controlbar->subtitle_scroll += up ? -SUBTITLE_ROW : SUBTITLE_ROW;
  subtitle_list_close(s);
  subtitle_list_build(s);
  player_background_update_timer(s);
  return 0;
}

// Up to 3 files: a short list whose rows go from the bottom up (0 at the bottom). More: a
// list of 194 points with rows from the top (the highest index first), scrolled by arrows.
void subtitle_list_build(player_screen *s) {
  player_controlbar *b = s->controlbar;
  const int32_t count = b->subtitle_count;
  rect r;
  const bool long_list = count > 3;
  if (!long_list) {
    r = player_table[1];
    // The list grows upwards from the entry's bottom: two files make three rows and a height of
    // 135 points.
    r.top = r.bottom - (count + 1) * SUBTITLE_ROW;
  } else {
    // 194 points up from the entry's bottom, so that the lowest rows and the down arrow stay
    // on the screen above the bar.
    r = player_table[0];
    r.top = r.bottom - 194;
  }
  b->subtitle_list = create_window(SUBTITLE_LIST_ID, &r, 0, 0);
  if (b->subtitle_list == nullptr) return;
  window *list = b->subtitle_list;
  set_widget_data(&list->base, s);
  set_window_render_handler(list, paint_subtitle_list);
  const int32_t width = r.right - r.left;
  if (!long_list) {
    for (int32_t i = 0; i <= count; ++i) {
      // Row i is placed from the bottom: with two files row 2 starts at 0, row 1 at 45 and row 0
      // at 90.
      rect row{0, (count - i) * SUBTITLE_ROW, width, (count - i + 1) * SUBTITLE_ROW};
      widget *w = make(list, SUBTITLE_ROW_BASE + i, row, paint_subtitle_row, subtitle_row_click);
      (void)w;
    }
  } else {
    // The 194 points are two strips of 7 for the arrows and 180 between them, which is exactly
    // four rows. Since the offset moves in whole rows, rows do not end up cut in half.
    const int32_t content = (count + 1) * SUBTITLE_ROW, view = 194 - 14;
    // With 10 files the content is 11 * 45 = 495 points, so the offset may go up to 315. This
    // clamp is what lets the arrow handler add or subtract a row without a check.
    b->subtitle_scroll = std::clamp(b->subtitle_scroll, 0, std::max(0, content - view));
    for (int32_t i = count; i >= 0; --i) {
      const int32_t top = 7 + (count - i) * SUBTITLE_ROW - b->subtitle_scroll;
      // Rows outside the view get no widget at all, so they can neither paint over the arrows nor
      // take a tap.
      if (top < 7 || top + SUBTITLE_ROW > 7 + view) continue;  // outside the visible rows
      rect row{2, top, 70, top + SUBTITLE_ROW};
      make(list, SUBTITLE_ROW_BASE + i, row, paint_subtitle_row, subtitle_row_click);
    }
    // An arrow exists only when there is something to scroll to on its side: up once the offset is
    // above 0, down while rows remain below the four shown.
    if (b->subtitle_scroll >= 5)
      make(list, SUBTITLE_UP_ID, rect{31, 0, 42, 7}, paint_subtitle_arrow, subtitle_arrow_click);
    if (b->subtitle_scroll + 180 < content)
      make(list, SUBTITLE_DOWN_ID, rect{31, 187, 42, 194}, paint_subtitle_arrow,
           subtitle_arrow_click);
  }
  show_window(list, 1);
  bring_window_to_front(list);
}

int32_t subtitle_click(widget *w, int32_t, void *, int32_t *) {
  player_screen *s = screen_of(w);
  if (s == nullptr || s->controlbar == nullptr) return 0;
  player_background_update_timer(s);
  // A second tap does not close an open list; choosing a row or hiding the control bar does.
  if (s->controlbar->subtitle_list != nullptr) return 0;
  const int32_t count = s->controlbar->subtitle_count;
  // Opens the long list so that the chosen row is the lowest of the four shown. With 10 files and
  // row 4 chosen the offset is 3 * 45 = 135, and row 4 lands at 7 + 270 - 135 = 142, the fourth
  // place. The short list does not use the offset.
  s->controlbar->subtitle_scroll =
      std::max(0, (count - s->controlbar->subtitle_selected - 3)) * SUBTITLE_ROW;
  subtitle_list_build(s);
  return 0;
}

// ---- Head bar ----------------------------------------------------------------------------------

int32_t paint_save(widget *w, canvas *c, const rect *);
int32_t save_timer(widget *w, int32_t, void *, int32_t *);
int32_t save_click(widget *w, int32_t, void *, int32_t *);

int32_t paint_headbar(widget *w, canvas *c, const rect *) {
  player_screen *s = screen_of(w);
  eui_size size{0, 0};
  get_widget_size(w, &size);
  rect all{0, 0, size.width, size.height};
  face(c, all, 0xE0202024u, player_picture("player_wnd", "headbar", "bg"));
  if (s == nullptr || s->headbar == nullptr) return 0;
  // Room for both texts at their longest, 1,023 bytes each, with the space between them and the
  // terminator.
  char text[2 * PLAYER_TEXT_SIZE + 4];
  if (s->headbar->chapter[0] != '\0')
    snprintf(text, sizeof text, "%s %s", s->headbar->title, s->headbar->chapter);
  else
    snprintf(text, sizeof text, "%s", s->headbar->title);
  player_draw_text(c, "16_white_center", text, player_table[35]);
  return 0;
}

int32_t paint_return(widget *, canvas *c, const rect *) {
  rect r = local(player_table[27]);
  face(c, r, 0xFF404048u, player_picture("player_wnd", "headbar", "return"));
  return 0;
}

int32_t return_click(widget *w, int32_t, void *, int32_t *) {
  if (player_screen *s = screen_of(w)) player_call_to_leave(s);
  return 0;
}

int32_t paint_local(widget *, canvas *c, const rect *) {
  const rect r = local(player_table[30]);
  face(c, r, 0xFF303036u, player_picture("player_wnd", "control", "video_type", "local"));
  return 0;
}

// Builds either form of the head bar. The full form may carry a save button; the other has the
// local mark in its place. Both have the return and share buttons. A failed window leaves
// s->headbar untouched and returns null, while a button that cannot be made stays null and the bar
// goes on without it.
player_headbar *headbar_create(player_screen *s, bool full) {
  player_headbar *h = static_cast<player_headbar *>(calloc(1, sizeof(player_headbar)));
  if (h == nullptr) return nullptr;
  h->wnd = create_window(CB_WINDOW_ID, &player_table[26], 0, 0);
  if (h->wnd == nullptr) {
    free(h);
    return nullptr;
  }
  set_widget_data(&h->wnd->base, s);
  set_window_render_handler(h->wnd, paint_headbar);
  h->ret = make(h->wnd, HB_RETURN_ID, player_table[27], paint_return, return_click);
  // The save button of a LAN file (the catalogue and web-download saves are not built yet, nor
  // the share button).
  if (full && ((s->type == 7 && g_save_confirm != nullptr) || s->type == 1 || s->type == 10)) {
    h->save = make(h->wnd, HB_SAVE_ID, player_table[29], paint_save, save_click);
    // The button of a web video gets no timer; its click handler asks for the redraw when the
    // video is already in the library.
    if (h->save != nullptr && s->type != 10) {
      connect_event(h->save, EUI_EVENT_TIMER, nullptr, save_timer, 0);
      add_timer(h->save, 1, 1000);
    }
    // A catalogue film's save waits for the film's can_be_downloaded.
    if (h->save != nullptr && s->type == 1) set_widget_enable(h->save, 0);
  }
  // A file of the device, the Wi-Fi folder or a PC shows the local mark where the save button is.
  if (!full) h->local = make(h->wnd, HB_LOCAL_ID, player_table[30], paint_local, nullptr);
  // The share button, shown when the film may be shared (known once the film's request came).
  // It keeps its size but stays inside the bar and left of the save or local button.
  rect sr = player_table[3];
  const rect &bar = player_table[26];
  const rect &right = h->save != nullptr ? player_table[29] : player_table[30];
  // The share button may not come closer than 8 points to its right neighbour. With the neighbour
  // at 760 and the entry at 700 to 780, the limit is 752, so it moves 28 points left to 672 to
  // 752. An entry that already fits is not moved.
  int32_t dx = sr.right > right.left - 8 ? sr.right - (right.left - 8) : 0;
  // Entry 26 gives the bar's place on the screen, so its height, not its bottom, is the limit
  // inside the bar.
  int32_t dy = sr.bottom > bar.bottom - bar.top ? sr.bottom - (bar.bottom - bar.top) : 0;
  sr = rect{sr.left - dx, sr.top - dy, sr.right - dx, sr.bottom - dy};
  h->share = make(h->wnd, HB_SHARE_ID, sr, player_weibo_btn_paint, player_weibo_btn_click);
  // Stored before the visibility check, because that check reaches the share button through
  // s->headbar.
  s->headbar = h;
  player_headbar_check_weibo_btn_show(s);
  return h;
}

// ---- Save --------------------------------------------------------------------------------------

// A PC's file in the local library: its LAN download, found by the file's content id as the PC's
// file list finds it, when the library lists that task (a LAN entry's id is its task's).
bool player_get_local_download_status_for_remote_video_lib(player_screen *s, local_handle *lib,
                                                           uint32_t *id) {
  if (s->lan_cid[0] == '\0') return false;
  vzm_task_eigenvalue key{};
  key._type = 6;
  key._cid = s->lan_cid;
  uint32_t task = 0;
  // The manager knowing the file is not enough: playing it makes a task for it too. Only a task
  // that the library lists counts as saved.
  if (vzm_get_task_id_by_eigenvalue(&key, &task) != 0 || task == 0) return false;
  if (local_func_is_download_task_exist_exx(lib, task) != 1) return false;
  *id = task;
  return true;
}

// The film's entry in the local library: found (its id in *id) or not. A catalogue film is
// found by its movie and episode, a web video by its address, a PC's file by its LAN download.
bool save_entry(player_screen *s, local_handle *lib, uint32_t *id) {
  if (lib == nullptr) return false;
  if (s->type == 1) return local_is_download_task_exist_ex(lib, s->movie_id, s->episode, id) == 1;
  if (s->type == 10) return local_is_download_task_exist(lib, s->url, id) == 1;
  if (s->type == 7) return player_get_local_download_status_for_remote_video_lib(s, lib, id);
  return false;
}

// The film's entry in the local library: its state (LOCAL_STATE_NONE when it has none) and
// percent.
int32_t save_state(player_screen *s, int32_t *percent) {
  *percent = 0;
  local_handle *lib = local_get_handle();
  uint32_t id = 0;
  if (!save_entry(s, lib, &id)) return LOCAL_STATE_NONE;
  *percent = int32_t(std::clamp<int64_t>(local_get_download_task_percent(lib, id), 0, 100));
  // The state is asked from the library at each call and not kept, so a repaint is enough to bring
  // the button up to date.
  return local_get_download_task_status(lib, id);
}

// Not in the library: "保存" on its face (darker while pressed). Downloading, waiting or done:
// the downloading face and the percent; paused: the paused face; failed: "失败".
int32_t paint_save(widget *w, canvas *c, const rect *) {
  player_screen *s = screen_of(w);
  rect r = local(player_table[29]);
  int32_t percent = 0;
  const int32_t state = s != nullptr ? save_state(s, &percent) : LOCAL_STATE_NONE;
  if (state == LOCAL_STATE_PAUSED) {
    face(c, r, 0xFF605030u, player_picture("player_wnd", "headbar", "download", "pause"));
    return 0;
  }
  if (state == LOCAL_STATE_WAITING || state == LOCAL_STATE_RUNNING ||
      state == LOCAL_STATE_FINISHED) {
    face(c, r, 0xFF303036u, player_picture("player_wnd", "headbar", "download", "ing"));
    char text[16];
    snprintf(text, sizeof text, "%d%%", int(percent));
    player_draw_text(c, "14_white_left", text, player_table[32]);
    return 0;
  }
  // Reached when the film is not in the library and also when its download failed. A failed one
  // keeps the normal save face and gets its word in the narrower text entry.
  const bool down = (get_widget_attribute(w) & WIDGET_ATTR_PRESSED) != 0 || w->pressed_button != 0;
  face(c, r, down ? 0xFF1D5FAEu : 0xFF2E86DEu,
       player_picture("player_wnd", "headbar", "download", down ? "normal_hover" : "normal"));
  if (state == LOCAL_STATE_FAILED)
    player_draw_text(c, "14_white_center", "失败", player_table[32]);
  else
    player_draw_text(c, "14_white_center", "保存", r);
  return 0;
}

// The save button's state follows the library every second.
int32_t save_timer(widget *w, int32_t, void *, int32_t *) {
  update_widget(w);
  return 0;
}

// A dialog opens over the film: remember its state (the state before a buffering; 0 counts as
// playing), pause it and show the pause notice.
void pause_for_dialog(player_screen *s, vmr_player *p) {
  if (p != nullptr) {
    // The state is read before the pause is sent; read afterwards it could be the pause itself,
    // and the film would not resume.
    int32_t st = vmr_get_state(p);
    if (st == VMR_STATE_BUFFERING) st = vmr_get_old_state(p);
    s->dialog_state = st == 0 ? VMR_STATE_PLAYING : st;
  } else {
    // Without a player the remembered state is 0, which is not the playing state, so nothing is
    // started when the dialog closes.
    s->dialog_state = 0;
  }
  s->dialog_open = 1;
  if (p != nullptr) vmr_send_cmd(p, VMR_CMD_PAUSE, 0);
  player_notice_wnd_set_content(s, 1, 1);
}

// The dialog is over: play again when the film played when it opened.
void resume_after_dialog(player_screen *s) {
  if (s != player_current_screen() || !s->dialog_open) return;
  vmr_player *p = player_playwnd_get_vmr_player(s);
  if (s->dialog_state == VMR_STATE_PLAYING && p != nullptr) {
    // A seek put off until now replaces the plain play command. has_seeked is reset before the
    // command goes out, and the stored position is cleared so that it is used once.
    if (s->pending_seek_position != 0) {
      s->has_seeked = 0;
      player_vmr_send_cmd(s, VMR_CMD_SEEK, s->pending_seek_position);
      s->pending_seek_position = 0;
    } else {
      vmr_send_cmd(p, VMR_CMD_PLAY, 0);
    }
    player_notice_wnd_set_content(s, 1, 0);
  }
  s->dialog_open = 0;
}

// The end of the save flow. The context may be a screen left in the meantime, so it is compared
// before it is used. Kind 2 goes to the local library, where the film is being left and so is not
// resumed; other kinds return to the film.
void save_answer(void *context, int32_t, int32_t kind) {
  player_screen *s = static_cast<player_screen *>(context);
  if (s != player_current_screen()) return;
  if (kind == 2) {
    s->dialog_open = 0;
    app_module_scheduler *sched = nullptr;
    if (app_module_get_module_scheduler(&sched) == 0)
      app_module_scheduler_switch(sched, APP_MODULE_LOCAL, APP_MODULE_PLAYER, nullptr, nullptr, 0,
                                  APP_MODULE_PLAYER);
    return;
  }
  resume_after_dialog(s);
}

// The LAN download of the file, made from the request's fields as the PC file list makes it: its
// id, or 0 with the manager's answer in *result. The player's own streaming task of the file lives
// in the download folder (the streaming cache is that folder) under the name of the file's URL,
// which is often the file's own name; the download then takes the first free name by the
// manager's rule for a taken name: a digit "0" to "8" before the extension (the part from the
// last "." when it is at most 14 characters long).
uint32_t make_lan_download(player_screen *s, int32_t *result) {
  const std::string name = s->lan_name;
  const size_t dot = name.rfind('.');
  // The 14 characters include the dot. A longer tail after the last dot is taken as part of the
  // name, and the digit then goes at the very end.
  const bool has_ext = dot != std::string::npos && name.size() - dot <= 14;
  const std::string stem = has_ext ? name.substr(0, dot) : name;
  const std::string ext = has_ext ? name.substr(dot) : "";
  int32_t ret = VZM_ERR_NO_FILE_NAME_FORMED;
  for (int32_t i = -1; i <= 8 && ret == VZM_ERR_NO_FILE_NAME_FORMED; ++i) {
    const std::string file = i < 0 ? name : stem + char('0' + i) + ext;
    // The request points into file and into the screen's record, and file lives for one turn of
    // the loop, so the request is built anew for each name.
    vzm_create_task_param p{};
    p._task_type = 6;
    p._url = s->lan_url;
    p._url_len = uint32_t(strlen(s->lan_url));
    p._file_name = file.c_str();
    p._file_name_len = uint32_t(file.size());
    p._cid = s->lan_cid;
    p._file_size = s->lan_size;
    uint32_t id = 0;
    ret = vzm_create_task(&p, &id);
    // A task that exists already and comes back with its id is as good as a new one: the file may
    // have been downloaded without being listed in the library.
    if ((ret == 0 || ret == VZM_ERR_TASK_EXISTS) && id != 0) {
      *result = 0;
      return id;
    }
  }
  // Success without an id would otherwise be reported as result 0 together with id 0, which the
  // confirmation could not tell from a made download.
  if (ret == 0 || ret == VZM_ERR_TASK_EXISTS) ret = -1;  // no id came back
  *result = ret;
  return 0;
}

// Index 1 is the second button, the one that confirms. A cancel, or a missing confirmation
// function, just resumes the film.
int32_t save_dialog_answer(int32_t index, void *user) {
  player_screen *s = static_cast<player_screen *>(user);
  if (s != player_current_screen()) return 0;
  if (index != 1 || g_save_confirm == nullptr) {
    resume_after_dialog(s);
    return 0;
  }
  // A download that cannot be made still goes to the confirmation, which shows why.
  int32_t made = 0;
  const uint32_t task = make_lan_download(s, &made);
  // The request lies on this stack and its name points into the screen's record. The screen
  // travels as the context, which save_answer checks before it uses it.
  player_save_request req{s->lan_name, s->lan_size, uintptr_t(task), s, save_answer, made};
  // A non-zero answer means that the confirmation did not start, so the film is resumed here
  // instead of waiting for save_answer.
  if (g_save_confirm(&req) != 0) resume_after_dialog(s);
  return 0;
}

int32_t vod_save_answer(void *context, int32_t result, int32_t kind) {
  save_answer(context, result, kind);
  return 0;
}

// Each kind of film takes its own way, but the steps are the same: look in the library first,
// pause, open the dialog, and resume at once if it does not open. Once it has opened, the answer
// callback is what resumes the film.
int32_t save_click(widget *w, int32_t, void *, int32_t *) {
  player_screen *s = screen_of(w);
  if (s == nullptr || s->dialog_open) return 0;
  vmr_player *p = player_playwnd_get_vmr_player(s);
  if (p == nullptr) return -1;
  if (s->type == 1) {
    // A catalogue film: already in the library only redraws; else the save flow's confirmation
    // at the level playing, the player paused meanwhile.
    if (!s->save_allowed || s->ad_state != 0) return 0;
    uint32_t id = 0;
    if (save_entry(s, local_get_handle(), &id)) {
      update_widget(w);
      return 0;
    }
    pause_for_dialog(s, p);
    std::string name = std::string(s->headbar->title) + " " + s->headbar->chapter;
    if (name.size() > PLAYER_TEXT_SIZE - 1) name.resize(PLAYER_TEXT_SIZE - 1);
    if (save_add_download_task_for_36(name.c_str(), w, s->movie_id, s->episode, 0, s, 1,
                                      vod_save_answer, s->current_level) != 0)
      resume_after_dialog(s);
    return 0;
  }
  if (s->type == 10) {
    // A web video: already in the library (by its address) only redraws; else the web-download
    // dialog, the player paused meanwhile.
    uint32_t id = 0;
    if (save_entry(s, local_get_handle(), &id)) {
      update_widget(w);
      return 0;
    }
    pause_for_dialog(s, p);
    if (player_download_web_download_wnd_show_for_player(w, s->url, s->title, s->extra, s,
                                                         vod_save_answer) != 0)
      resume_after_dialog(s);
    return 0;
  }
  // A PC's file: already in the library (saved or being saved) only redraws; else the save
  // question, the player paused meanwhile.
  uint32_t id = 0;
  if (save_entry(s, local_get_handle(), &id)) {
    update_widget(w);
    return 0;
  }
  pause_for_dialog(s, p);
  char text[PLAYER_TEXT_SIZE + 64];
  // The size is shown in units of 1,048,576 bytes with one decimal: 734,003,200 bytes gives
  // "700.0MB".
  snprintf(text, sizeof text, "%s (%.1fMB)", s->lan_name, double(s->lan_size) / 1048576.0);
  static const char *const kButtons[] = {"取消", "确定"};
  // The question's answer arrives in save_dialog_answer with the screen as its user value.
  if (app_common_show_msg_wnd("保存到本地", text, 2, save_dialog_answer, kButtons, s) != 0)
    resume_after_dialog(s);
  return 0;
}

// ---- Volume ------------------------------------------------------------------------------------

int32_t paint_volume(widget *w, canvas *c, const rect *) {
  player_screen *s = screen_of(w);
  eui_size size{0, 0};
  get_widget_size(w, &size);
  rect all{0, 0, size.width, size.height};
  face(c, all, 0xE0202024u, player_picture("player_wnd", "volumn_wnd", "bg", "wnd"));
  if (s == nullptr || s->volume == nullptr) return 0;
  char text[16];
  // Rounded to the nearest percent, so the ends are reached a little early: 0.004 shows MIN and
  // 0.996 shows MAX.
  const int percent = int(s->volume->volume * 100.0 + 0.5);
  if (percent <= 0)
    snprintf(text, sizeof text, "MIN");
  else if (percent >= 100)
    snprintf(text, sizeof text, "MAX");
  else
    snprintf(text, sizeof text, "%d%%", percent);
  player_draw_text(c, "14_white_center", text, player_table[37]);
  // The plus and minus signs are painted on the window and are not widgets. volume_window_click
  // tests the same two entries, so the picture and the tap area move together when the table
  // changes.
  rect plus = player_table[51], minus = player_table[52];
  fill_canvas(c, 0xFF404048u, &plus);
  fill_canvas(c, 0xFF404048u, &minus);
  player_draw_text(c, "16_white_center", "+", plus);
  player_draw_text(c, "16_white_center", "-", minus);
  return 0;
}

// A picture laid down a column from y0 to y1 (its rows repeated), or a plain bar.
void volume_column(canvas *c, canvas *pic, int32_t cx, int32_t y0, int32_t y1, uint32_t colour) {
  if (y1 <= y0) return;
  if (pic == nullptr) {
    rect r{cx - 3, y0, cx + 3, y1};
    fill_canvas(c, colour, &r);
    return;
  }
  const int32_t w = pic->bmp->width;
  rect at{cx - w / 2, y0, cx - w / 2 + w, y1};
  rect source{0, 0, w, pic->bmp->height};
  blend_fill_canvas(c, pic, &at, &source, 255, BLEND_MODE_SRC_ALPHA_CHANNEL);
}

// The track from its top cap down to the knob (empty), from the knob to its bottom cap (filled),
// and the knob centred on the track at the volume's height.
int32_t paint_volume_slider(widget *w, canvas *c, const rect *) {
  player_screen *s = screen_of(w);
  if (s == nullptr || s->volume == nullptr) return 0;
  const rect &track = player_table[39];
  // The entry's left edge serves as the track's centre line; the widths come from the pictures or
  // the plain shapes.
  const int32_t cx = track.left, height = track.bottom - track.top;
  // The volume grows upwards from the track's bottom: at 0.3 on a track 100 points high the knob
  // stands 30 points above it.
  const int32_t y = track.bottom - int32_t(s->volume->volume * height + 0.5);
  canvas *above = player_picture("player_wnd", "volumn_wnd", "bg", "_above");
  canvas *below = player_picture("player_wnd", "volumn_wnd", "progress", "_below");
  // Both caps lie outside the track, above its top and below its bottom, so the knob's range is
  // the full entry whatever the caps' height.
  const int32_t top_cap = above != nullptr ? above->bmp->height : 0;
  const int32_t bottom_cap = below != nullptr ? below->bmp->height : 0;
  if (above != nullptr) {
    const int32_t aw = above->bmp->width;
    player_blend_canvas(c, above,
                        rect{cx - aw / 2, track.top - top_cap, cx - aw / 2 + aw, track.top});
  }
  volume_column(c, player_picture("player_wnd", "volumn_wnd", "bg", "_middle"), cx, track.top, y,
                0xFF505058u);
  volume_column(c, player_picture("player_wnd", "volumn_wnd", "progress", "_middle"), cx, y,
                track.bottom, 0xFF2E86DEu);
  if (below != nullptr) {
    const int32_t bw = below->bmp->width;
    player_blend_canvas(
        c, below, rect{cx - bw / 2, track.bottom, cx - bw / 2 + bw, track.bottom + bottom_cap});
  }
  const bool dragging = s->volume->dragging != 0;
  if (canvas *knob =
          player_picture("player_wnd", "volumn_wnd", "dragbtn", dragging ? "hover" : "normal")) {
    const int32_t kw = knob->bmp->width, kh = knob->bmp->height;
    player_blend_canvas(c, knob, rect{cx - kw / 2, y - kh / 2, cx - kw / 2 + kw, y - kh / 2 + kh});
  } else {
    rect r{cx - 10, y - 6, cx + 10, y + 6};
    fill_canvas(c, dragging ? 0xFFFFD040u : 0xFFFFFFFFu, &r);
  }
  return 0;
}

// The level button: the speaker with as many waves as the volume's third (none when silent);
// its pressed face while held.
int32_t paint_volume_level(widget *w, canvas *c, const rect *) {
  player_screen *s = screen_of(w);
  if (s == nullptr || s->volume == nullptr) return 0;
  // Here the percent is cut, not rounded, as in the mute notice. The steps are 1 to 33 for one
  // wave, 34 to 66 for two and 67 up for three.
  const int32_t percent = int32_t(s->volume->volume * 100.0);
  const int32_t level = percent <= 0 ? 0 : percent <= 33 ? 1 : percent <= 66 ? 2 : 3;
  const bool down = (get_widget_attribute(w) & WIDGET_ATTR_PRESSED) != 0 || w->pressed_button != 0;
  char key[16];
  snprintf(key, sizeof key, "%d_%s", int(level), down ? "hover" : "normal");
  eui_size size{0, 0};
  get_widget_size(w, &size);
  rect all{0, 0, size.width, size.height};
  if (canvas *pic = player_picture("player_wnd", "volumn_wnd", "button", key))
    player_blend_canvas(c, pic, all);
  else if (down)
    fill_canvas(c, 0xFF4A4E58u, &all);
  return 0;
}

// A press on the level button only keeps the controls up.
int32_t volume_level_click(widget *w, int32_t, void *, int32_t *) {
  if (player_screen *s = screen_of(w)) player_background_update_timer(s);
  return 0;
}

// Turns a height on the slider into a volume. On a track from 50 to 150 a press at 75 gives 75 /
// 100 = 0.75. A finger above or below the track gives 1.0 or 0.0.
void volume_from_y(player_screen *s, int32_t y) {
  const rect &track = player_table[39];
  y = std::clamp(y, track.top, track.bottom);
  player_volume_set(s, double(track.bottom - y) / double(track.bottom - track.top));
}

// Works like the progress bar's press: the volume jumps to the finger and the automatic hiding is
// off until the release. Unlike a seek, the volume takes effect at each step of the drag.
int32_t volume_down(widget *w, int32_t, void *param, int32_t *) {
  player_screen *s = screen_of(w);
  auto *m = static_cast<mouse_param *>(param);
  if (s == nullptr || m == nullptr || s->volume == nullptr) return 0;
  s->volume->dragging = 1;
  player_background_remove_auto_hide(s);
  volume_from_y(s, m->y);
  return 0;
}
int32_t volume_drag(widget *w, int32_t, void *param, int32_t *) {
  player_screen *s = screen_of(w);
  auto *m = static_cast<mouse_param *>(param);
  if (s == nullptr || m == nullptr || s->volume == nullptr || !s->volume->dragging) return 0;
  volume_from_y(s, m->y);
  return 0;
}
int32_t volume_up(widget *w, int32_t, void *param, int32_t *) {
  player_screen *s = screen_of(w);
  auto *m = static_cast<mouse_param *>(param);
  if (s == nullptr || s->volume == nullptr || !s->volume->dragging) return 0;
  if (m != nullptr) volume_from_y(s, m->y);
  s->volume->dragging = 0;
  player_background_update_timer(s);
  return 0;
}

int32_t volume_window_click(widget *w, int32_t, void *param, int32_t *) {
  player_screen *s = screen_of(w);
  auto *m = static_cast<mouse_param *>(param);
  if (s == nullptr || s->volume == nullptr) return 0;
  if (m != nullptr) {
    const rect &plus = player_table[51], &minus = player_table[52];
    // Each tap changes the volume by a tenth. The sum may leave the range, since player_volume_set
    // clamps it.
    if (point_in_rect(&plus, m->x, m->y)) player_volume_set(s, s->volume->volume + 0.1);
    if (point_in_rect(&minus, m->x, m->y)) player_volume_set(s, s->volume->volume - 0.1);
  }
  player_background_update_timer(s);
  return 0;
}

}  // namespace

// ---- Control bar interface ---------------------------------------------------------------------

player_controlbar *player_controlbar_create(player_screen *s) {
  player_controlbar *b = static_cast<player_controlbar *>(calloc(1, sizeof(player_controlbar)));
  if (b == nullptr) return nullptr;
  b->wnd = create_window(CB_WINDOW_ID, &player_table[41], 0, 0);
  if (b->wnd == nullptr) {
    free(b);
    return nullptr;
  }
  s->controlbar = b;
  b->track_width = player_table[47].right - player_table[47].left;
  b->drag_x = player_table[47].left;
  set_widget_data(&b->wnd->base, s);
  set_window_render_handler(b->wnd, paint_bar);
  connect_event(&b->wnd->base, EUI_EVENT_CLICK, nullptr, bar_click, 0);
  b->play = make(b->wnd, CB_PLAY_ID, player_table[44], paint_play, play_click);
  b->hdmi = make(b->wnd, CB_HDMI_ID, player_table[48], paint_hdmi, hdmi_click);
  // Made hidden; player_controlbar_hdmi_visible shows it.
  if (b->hdmi != nullptr) set_widget_visible(b->hdmi, 0);
  b->progress = make(b->wnd, CB_PROGRESS_ID, player_table[46], paint_progress, nullptr);
  if (b->progress != nullptr) {
    set_widget_can_drag(b->progress, 1);
    connect_event(b->progress, EUI_EVENT_LBUTTONDOWN, nullptr, progress_down, 0);
    connect_event(b->progress, EUI_EVENT_DRAG, nullptr, progress_drag, 0);
    connect_event(b->progress, EUI_EVENT_LBUTTONUP, nullptr, progress_up, 0);
  }
  if (s->type != 9) b->size = make(b->wnd, CB_SIZE_ID, player_table[49], paint_size, size_click);
  if (s->type != 7 && s->type != 9 && s->type != 10)
    b->level = make(b->wnd, CB_LEVEL_ID, player_table[50], paint_level, level_click);
  b->volume = make(b->wnd, CB_VOLUME_ID, player_table[65], paint_volume_btn, volume_btn_click);
  // The bar is of no use without its play button and progress bar. The record stays in
  // s->controlbar in this case, so player_controlbar_destroy is what releases it.
  if (b->play == nullptr || b->progress == nullptr) return nullptr;
  return b;
}

// The buttons kept elsewhere are forgotten and the subtitle list is closed while the record still
// exists, since both steps need it. The window goes next and the memory last.
void player_controlbar_destroy(player_screen *s) {
  if (s->controlbar == nullptr) return;
  player_switch_buttons_forget(s);
  subtitle_list_close(s);
  if (s->controlbar->wnd != nullptr) destroy_window(s->controlbar->wnd);
  free(s->controlbar);
  s->controlbar = nullptr;
}

window *player_controlbar_window(player_screen *s) {
  return s->controlbar != nullptr ? s->controlbar->wnd : nullptr;
}

// Hiding the bar also removes what was opened from it, because those are separate windows that
// would otherwise stay over the film. Showing it does not bring them back. The volume popup is
// handled by player_volume_wnd_set_visible.
void player_controlbar_set_visible(player_screen *s, int32_t flag) {
  if (s->controlbar == nullptr) return;
  if (!flag) {
    player_buffer_bar_set_net_slow(s, 0);
    player_time_wnd_destroy(s);
    player_high_level_wnd_destroy(s);
    player_level_wnd_destroy(s);
    subtitle_list_close(s);
  }
  player_jump_wnd_set_visible(s, flag);
  show_window(s->controlbar->wnd, flag);
}

// Acts on the play button and the progress bar; the size, level, display and volume buttons keep
// working.
void player_controlbar_set_enable(player_screen *s, int32_t flag) {
  if (s->controlbar == nullptr) return;
  if (s->controlbar->play != nullptr) set_widget_enable(s->controlbar->play, flag);
  if (s->controlbar->progress != nullptr) set_widget_enable(s->controlbar->progress, flag);
}

void player_controlbar_playbtn_enable(player_screen *s, int32_t flag) {
  if (s->controlbar != nullptr && s->controlbar->play != nullptr)
    set_widget_enable(s->controlbar->play, flag);
}

int32_t player_controlbar_is_dragging(player_screen *s) {
  return s->controlbar != nullptr ? s->controlbar->dragging : 0;
}

void player_controlbar_add_subtitle_btn(player_screen *s, int32_t count, int32_t selected) {
  player_controlbar *b = s->controlbar;
  if (b == nullptr || b->subtitle != nullptr) return;  // added once
  // The label has pictures for two digits, hence the limit of 99 files. Both values are set before
  // the button is made, since its painter reads the selection.
  b->subtitle_count = std::min(count, 99);
  b->subtitle_selected = selected;
  b->subtitle = make(b->wnd, 0x71, player_table[2], paint_subtitle_button, subtitle_click);
}

int32_t player_controlbar_subtitle_get_selected(player_screen *s) {
  return s->controlbar != nullptr ? s->controlbar->subtitle_selected : 0;
}

// Changes the choice shown on the button and nothing else; unlike a tap on a row it does not touch
// the global subtitle setting.
void player_controlbar_subtitle_set_selected(player_screen *s, int32_t index) {
  if (s->controlbar == nullptr) return;
  s->controlbar->subtitle_selected = index;
  if (s->controlbar->subtitle != nullptr) update_widget(s->controlbar->subtitle);
}

void player_subtitle_wnd_destroy(player_screen *s) {
  subtitle_list_close(s);
}

window *player_subtitle_list_window(player_screen *s) {
  return s->controlbar != nullptr ? s->controlbar->subtitle_list : nullptr;
}

void player_controlbar_videotypebtn_enable(player_screen *s, int32_t flag) {
  if (s->controlbar != nullptr && s->controlbar->level != nullptr)
    set_widget_enable(s->controlbar->level, flag);
}

// Freezes the slider at the film's present position, so that it stays put while the player is
// being changed or reloaded, until force_seek is cleared.
void player_controlbar_set_drag_position_equal_to_time(player_screen *s) {
  const vmr_video_info *info = info_of(s);
  player_controlbar_set_drag_seconds(s, info != nullptr ? std::max(0, info->position) : 0);
}

// Places and holds the slider for a given second without sending a seek: 90 s of 3600 s on a track
// of 400 points is 10 points in. Seconds outside the film are clamped, and an unknown duration
// gives the track's start. The bar is not redrawn here.
void player_controlbar_set_drag_seconds(player_screen *s, int32_t seconds) {
  player_controlbar *b = s->controlbar;
  if (b == nullptr) return;
  const vmr_video_info *info = info_of(s);
  const rect &track = player_table[47];
  b->drag_x = track.left;
  if (info != nullptr && info->duration > 0)
    b->drag_x = track.left + int32_t(int64_t(std::clamp(seconds, 0, info->duration)) *
                                     b->track_width / info->duration);
  b->force_seek = 1;
}

// The player's figures are fetched first and the redraw is asked for afterwards, so the painters
// see the new values.
void player_controlbar_update_force(player_screen *s) {
  if (s == nullptr || s->controlbar == nullptr) return;
  player_playwnd_update_video_info(s);
  player_controlbar *b = s->controlbar;
  update_widget(&b->wnd->base);
  for (widget *w : {b->progress, b->play, b->level, b->size})
    if (w != nullptr) update_widget(w);
}

void player_controlbar_set_force_seek(player_controlbar *b, int32_t flag) {
  if (b != nullptr) b->force_seek = flag;
}

// When the button appears the bar is brought up with it, so that the user sees it; hiding the
// button leaves the bar as it is.
void player_controlbar_hdmi_visible(player_screen *s, int32_t flag) {
  if (s->controlbar == nullptr || s->controlbar->hdmi == nullptr) return;
  set_widget_visible(s->controlbar->hdmi, flag);
  if (flag) {
    player_controlbar_set_visible(s, 1);
    player_background_update_timer(s);
  }
}

// Goes round the modes 0, 1, 2 and back to 0. The mode is stored even without a player. Type 9 has
// no size button and is turned away here too.
void player_expand_process(player_screen *s) {
  if (s == nullptr || s->type == 9) return;
  s->size_mode = (s->size_mode + 1) % 3;
  vmr_player *p = player_playwnd_get_vmr_player(s);
  if (p != nullptr) set_window_video_size_mode(vmr_get_video_window(p), s->size_mode);
  player_controlbar_update_force(s);
  const bool film = s->type == 1;
  player_report_server_type_2(s, 4, s->type, film ? s->movie_id : 0, film ? s->episode : 0,
                              s->size_mode);
}

// ---- Head bar interface ------------------------------------------------------------------------

// ---- Share -------------------------------------------------------------------------------------

static rect share_btn_area(widget *w) {
  eui_size size{0, 0};
  get_widget_size(w, &size);
  return rect{0, 0, size.width, size.height};
}

int32_t player_weibo_btn_paint(widget *w, canvas *c, const rect *) {
  rect r = share_btn_area(w);
  bool down = (get_widget_attribute(w) & WIDGET_ATTR_PRESSED) != 0 || w->pressed_button != 0;
  face(c, r, down ? 0xFF1D5FAEu : 0xFF2F7FD8u,
       player_picture("player_wnd", "headbar", down ? "weibo_btn_hover" : "weibo_btn_normal"));
  player_draw_text(c, "14_white_center", "分享", r);
  return 0;
}

// The share window's destroy callback: play again when the film played when it opened.
static void share_wnd_closed(void *owner_data) {
  player_weibo_wnd_destroy_callback(static_cast<player_screen *>(owner_data));
}

// The film is paused before the window opens, so that the state remembered is the one it had at
// the tap. If the window cannot be opened the film resumes here, and a further resume through the
// closing callback would do nothing.
int32_t player_weibo_btn_click(widget *w, int32_t, void *, int32_t *) {
  player_screen *s = screen_of(w);
  if (s == nullptr || s->dialog_open || s->headbar == nullptr) return 0;
  pause_for_dialog(s, player_playwnd_get_vmr_player(s));
  if (player_weibo_wnd_create(s) != 0) resume_after_dialog(s);
  return 0;
}

int32_t player_weibo_wnd_create(player_screen *s) {
  if (s == nullptr || s->headbar == nullptr) return -1;
  std::string title = std::string(s->headbar->title) + s->headbar->chapter;
  // The share window keeps 1,023 bytes of the title, while title and chapter together may be
  // nearly twice that.
  if (title.size() > PAGE_WEIBO_LONG_SIZE - 1) {
    size_t n = PAGE_WEIBO_LONG_SIZE - 1;
    while (n > 0 && (static_cast<unsigned char>(title[n]) & 0xC0) == 0x80) --n;
    // The loop above has stepped back over continuation bytes, so the cut falls before a whole
    // character. When a three-byte character starts at byte 1022, byte 1023 is its second byte, n
    // goes back to 1022 and the character is dropped whole.
    title.resize(n);
  }
  page_weibo_record *rec = nullptr;
  int32_t ret = page_weibo_create(&rec);
  if (ret != 0) return ret;
  // The title points into a string that ends with this function, so the window has to work from
  // its own copy. The screen is the owner data that comes back in share_wnd_closed.
  page_weibo_share_request req{s->headbar->share, title.c_str(), share_wnd_closed, s,
                               s->intro,          s->poster,     s->type,          s->from_history};
  ret = page_weibo_init(rec, &req);
  // The record is freed here only when the window did not open; an open window keeps it until it
  // is closed.
  if (ret != 0) page_weibo_destroy(rec);
  return ret;
}

// The share window may close after the screen has gone, so the pointer is compared with the
// current screen before anything is read through it.
void player_weibo_wnd_destroy_callback(player_screen *s) {
  if (s != nullptr && s == player_current_screen()) resume_after_dialog(s);
}

void player_headbar_weibo_btn_set_show(player_screen *s, int32_t flag) {
  if (s != nullptr && s->headbar != nullptr && s->headbar->share != nullptr)
    set_widget_visible(s->headbar->share, flag != 0 ? 1 : 0);
}

// Sets the button by what the record says now, so it has to run again whenever share_flag changes.
// A type 1 film with flag 0 hides the button, with flag 1 shows it, and a type 7 film shows it
// whatever the flag.
int32_t player_headbar_check_weibo_btn_show(player_screen *s) {
  if (s == nullptr) return 0;
  // This platform counts as OS 4 and later; not a clip, and a catalogue film only when it
  // carries the share flag.
  bool show = s->type != 5 && (s->type != 1 || s->share_flag == 1);
  player_headbar_weibo_btn_set_show(s, show ? 1 : 0);
  return show ? 1 : 0;
}

player_headbar *player_headbar_create(player_screen *s) {
  return headbar_create(s, true);
}
player_headbar *player_headbar_create_38(player_screen *s) {
  return headbar_create(s, false);
}

void player_headbar_destroy(player_screen *s) {
  if (s->headbar == nullptr) return;
  if (s->headbar->wnd != nullptr) destroy_window(s->headbar->wnd);
  free(s->headbar);
  s->headbar = nullptr;
}

window *player_headbar_window(player_screen *s) {
  return s->headbar != nullptr ? s->headbar->wnd : nullptr;
}

void player_headbar_set_visible(player_screen *s, int32_t flag) {
  if (s->headbar != nullptr) show_window(s->headbar->wnd, flag);
}

// Copies both texts, cutting each at 1,023 bytes; a null text empties its field, and an empty
// chapter leaves the title alone on the bar.
void player_headbar_set_text(player_headbar *h, const char *title, const char *chapter) {
  if (h == nullptr) return;
  snprintf(h->title, sizeof h->title, "%s", title != nullptr ? title : "");
  snprintf(h->chapter, sizeof h->chapter, "%s", chapter != nullptr ? chapter : "");
  update_widget(&h->wnd->base);
}

// The pointer leads into the head bar's record: it is good until the bar is destroyed, and its
// text changes with the next player_headbar_set_text.
const char *player_headbar_get_movie_title(player_headbar *h) {
  return h != nullptr ? h->title : "";
}

void player_headbar_set_save_btn_enable(player_headbar *h, int32_t flag) {
  if (h != nullptr && h->save != nullptr) set_widget_enable(h->save, flag);
}

// Gives the number of bytes that the first so many characters of a UTF-8 text take, for cutting it
// without splitting a character. For "a中b" and 2 characters it is 1 + 3 = 4. A shorter text gives
// its whole length. The text must not be null.
int32_t player_strlen_sub_utf8_str(const char *text, int32_t characters) {
  int32_t bytes = 0;
  for (int32_t n = 0; text[bytes] != '\0' && n < characters; ++n) {
    ++bytes;
    while ((uint8_t(text[bytes]) & 0xC0) == 0x80) ++bytes;
  }
  return bytes;
}

// ---- Volume interface --------------------------------------------------------------------------

player_volume *player_volume_wnd_create(player_screen *s) {
  player_volume *v = static_cast<player_volume *>(calloc(1, sizeof(player_volume)));
  if (v == nullptr) return nullptr;
  v->wnd = create_window(VOL_WINDOW_ID, &player_table[36], 0, 0);
  if (v->wnd == nullptr) {
    free(v);
    return nullptr;
  }
  s->volume = v;
  set_widget_data(&v->wnd->base, s);
  set_window_render_handler(v->wnd, paint_volume);
  connect_event(&v->wnd->base, EUI_EVENT_CLICK, nullptr, volume_window_click, 0);
  v->slider = make(v->wnd, VOL_SLIDER_ID, player_table[38], paint_volume_slider, nullptr);
  if (v->slider != nullptr) {
    set_widget_can_drag(v->slider, 1);
    connect_event(v->slider, EUI_EVENT_LBUTTONDOWN, nullptr, volume_down, 0);
    connect_event(v->slider, EUI_EVENT_DRAG, nullptr, volume_drag, 0);
    connect_event(v->slider, EUI_EVENT_LBUTTONUP, nullptr, volume_up, 0);
  }
  v->level = make(v->wnd, VOL_LEVEL_ID, player_table[40], paint_volume_level, volume_level_click);
  return v;
}

void player_volume_wnd_destroy(player_screen *s) {
  if (s->volume == nullptr) return;
  if (s->volume->wnd != nullptr) destroy_window(s->volume->wnd);
  free(s->volume);
  s->volume = nullptr;
}

window *player_volume_window(player_screen *s) {
  return s->volume != nullptr ? s->volume->wnd : nullptr;
}

// The popup shows only while it is open; hiding the controls closes it, showing them leaves it
// closed until its button opens it again.
void player_volume_wnd_set_visible(player_screen *s, int32_t flag) {
  if (s->volume == nullptr) return;
  if (!flag) s->volume->open = 0;
  // Both conditions are needed: the controls must be shown and the popup opened by its button. A
  // call with flag 1 on a closed popup therefore leaves it hidden.
  show_window(s->volume->wnd, flag && s->volume->open);
  if (s->controlbar != nullptr && s->controlbar->volume != nullptr)
    update_widget(s->controlbar->volume);
}

void player_controlbar_volume_btn_click(player_screen *s) {
  if (s == nullptr || s->volume == nullptr) return;
  s->volume->open = !s->volume->open;
  show_window(s->volume->wnd, s->volume->open);
  if (s->volume->open) bring_window_to_front(s->volume->wnd);
  // The button is lit while the popup is open, so it has to be redrawn at each change.
  if (s->controlbar != nullptr && s->controlbar->volume != nullptr)
    update_widget(s->controlbar->volume);
  player_background_update_timer(s);
}

// For a change made by the user in the popup: it clamps the value, passes it on to the system and
// updates the notice and the picture. Without the popup's record nothing happens, not even the
// system call.
void player_volume_set(player_screen *s, double volume) {
  if (s->volume == nullptr) return;
  volume = std::clamp(volume, 0.0, 1.0);
  s->volume->volume = volume;
  // The system volume is the audio output's listener gain.
  system_call_change_volume(float(volume));
  // Notice bit 4 is the mute mark. The percent is cut to a whole number, so a volume below 1
  // percent counts as silent.
  player_notice_wnd_set_content(s, 4, int32_t(volume * 100.0) == 0);
  update_widget(&s->volume->wnd->base);
  if (s->volume->slider != nullptr) update_widget(s->volume->slider);
  if (s->volume->level != nullptr) update_widget(s->volume->level);
}

// For a change that came from the system. It differs from player_volume_set in not calling the
// system again, so the change is not sent back to where it came from.
void player_volume_set_by_system(player_screen *s, double volume) {
  if (s->volume == nullptr) return;
  s->volume->volume = std::clamp(volume, 0.0, 1.0);
  update_widget(&s->volume->wnd->base);
  if (s->volume->slider != nullptr) update_widget(s->volume->slider);
  if (s->volume->level != nullptr) update_widget(s->volume->level);
  player_notice_wnd_set_content(s, 4, int32_t(s->volume->volume * 100.0) == 0);
}

void player_set_save_confirm_for_player(int32_t (*confirm)(const player_save_request *)) {
  g_save_confirm = confirm;
}

double player_volume_get(player_screen *s) {
  return s->volume != nullptr ? s->volume->volume : 0.0;
}
