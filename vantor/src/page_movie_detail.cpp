// The film detail page.
#include "page_movie_detail.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "app.h"
#include "app_main.h"
#include "app_main_table.h"
#include "app_main_wnd.h"
#include "canvas/canvas.h"
#include "event/event.h"
#include "event/event_dispatcher.h"
#include "event/event_process.h"
#include "graphic/bitmap/blend.h"
#include "graphic/text/textenv.h"
#include "interface/linux/resource_path.h"
#include "interface/qv_file.h"
#include "interface/qv_time.h"
#include "local_library.h"
#include "msg_timed_wnd.h"
#include "msg_wnd.h"
#include "page_paint.h"
#include "platform/application.h"
#include "player.h"
#include "poster_decode.h"
#include "resourcemanager/resource_manager.h"
#include "save_flow.h"
#include "score.h"
#include "shell/app_module_scheduler.h"
#include "shell/history.h"
#include "shell/stat_action.h"
#include "shell/system_call.h"
#include "shell/system_event.h"
#include "timer/eui_timer.h"
#include "vzm/vz_task_manager.h"
#include "widget/container.h"
#include "widget/listviewex.h"
#include "widget/simple_widgets.h"
#include "window/window.h"

namespace {
using page_paint::pressed;
using page_paint::repaint;
using page_paint::size_of;

// Name of the page's picture group. The same name is passed to picture() while painting and to
// get_resource1() in page_movie_detail_inactivate, which destroys the group, so both uses must
// agree.
#define GROUP "page_movie_detail"
#define T app_main_table

// Handler on_share calls. While it is null a tap on the share button does nothing.
page_movie_detail_share_handler g_share = nullptr;
// The page that is open now. Answers carry a raw page pointer and compare it with this one before
// they use it, so an answer for a page that has closed is dropped.
page_movie_detail *g_current = nullptr;

using page_paint::picture;

// ---- Cell records -----------------------------------------------------------------------------

struct play_item {
  // One episode cell of the play list or the download list. The cell widget holds it as its data,
  // and on_cell_destroy frees it together with the strings it owns.
  int32_t movie_id;
  int32_t episode_index;
  int32_t total_count;
  // The item owns label, line_intro and line_date: they are made with dup_text, so they are freed
  // with free().
  char *label;
  int32_t text_item;
  int32_t share;
  // Copied from the page when the list is built. It is empty if the film's poster path was not
  // known by then, and on_episode_cell then takes the page's path instead.
  char poster[256];
  char intro[256];
  char *line_intro;
  char *line_date;
  async_picture picture;  // decoded off the UI thread for a visible cell, freed when it leaves
  vstring picture_path;
  // Borrowed: the page outlives its cells, because page_movie_detail_inactivate destroys the
  // window before it clears the record.
  page_movie_detail *page;
  int32_t download;  // 1: a download episode item
  // Meaningful for download items: set from the local library when the list is built, and later by
  // save_answer when a save succeeds. It selects the cell's background and takes away the
  // "undownload" overlay.
  int32_t saved;
};

struct related_item {
  int32_t movie_id;
  // These three strings belong to the item and are released by on_related_destroy. The title is
  // also lent to the next page's block when the cell is tapped.
  char *score;
  char *title;
  char *intro;
  vstring poster_path;
  async_picture picture;  // decoded off the UI thread when the cell is first drawn
  page_movie_detail *page;
};

struct comment_item {
  int32_t row;
  // Set for a review without a title whose text fits on one short line. The body is then drawn in
  // T[286] instead of T[283].
  int32_t short_item;
  // Points by which the review's text is taller than the standard content area. The cell was
  // created taller by the same amount, so the drawing has to extend its rectangle by it too.
  int32_t extra_height;
  // Borrowed from the page, and may be null. The body text is then neither measured nor drawn.
  textenv *env;
  // A copy of the review that the item owns, because the answer's record is not kept.
  // movie_data_movie_comment_content_clean releases it.
  MovieComment comment;
};

// Save requests: the flow calls back with its context, which names the widget that asked (the
// window or a download cell) by a token; a widget gone since then is not touched.
struct save_target {
  widget *w;
  uint32_t internal_id;
};
// Save requests still waiting for their answer, by token. An entry is taken out by its answer, or
// by save() when the request could not be started.
std::map<uintptr_t, save_target> g_save_targets;
// Starts at 1, so that the context made from the first token is not a null pointer.
uintptr_t g_next_save_token = 1;

// The UI thread's clock: the run loop's (a virtual clock in tests), else the system's.
uint64_t now_ms(void) {
  if (platform::Application *app = platform::Application::shared()) return app->run_loop().now_ms();
  uint32_t ms = 0;
  qv_time_ms(&ms);
  return ms;
}

// A null text becomes an owned empty string, so the painting code can pass the result on without a
// check of its own. The caller frees it.
char *dup_text(const char *s) {
  return strdup(s != nullptr ? s : "");
}

// The returned pointer belongs to the vstring and is good only until that string is changed or
// destructed. An unset string reads as "".
const char *vs(const vstring &s) {
  const char *t = vstring_cstr(&s);
  return t != nullptr ? t : "";
}

// The text must not be null, since strlen reads it. The callers pass what vs() gave them, which
// turns null into "".
void set_text(vstring *s, const char *t) {
  vstring_copy_from_cstr(s, t, uint32_t(strlen(t)));
}

void text(canvas *c, const char *f, const char *t, const rect &r, bool multi = false) {
  page_paint::text(c, f, t, r, multi);
}

// A picture of the page's group, or a plain fill where the picture is missing.
void draw_or_fill(canvas *c, canvas *pic, const rect &r, uint32_t fill) {
  if (!page_paint::stretch(c, pic, r, BLEND_MODE_SRC_ALPHA_CHANNEL)) fill_canvas(c, fill, &r);
}

// Attaches three numbers to the widget. When it is clicked they are handed to stat_click_proc in
// the same order; the callers pass a code, the film and the episode or 0.
void click_stat(widget *w, int32_t a, int32_t b, int32_t c) {
  set_widget_click_stat(
      w,
      [](widget *, int32_t *info, void *) { stat_click_proc(nullptr, info[0], info[1], info[2]); },
      a, b, c);
}

rect shifted(rect r, int32_t dx) {
  r.left += dx;
  r.right += dx;
  return r;
}

// A landscape poster is 168 points wide and an upright one 120 (T[217] and T[214]), so whatever
// stands to its right moves by the difference, 48.
int32_t landscape_shift(page_movie_detail *p) {
  return p->_pic_mode == 1 ? 48 : 0;
}

page_movie_detail *page_of(widget *w) {
  return static_cast<page_movie_detail *>(get_widget_data(w));
}

// Scales the whole picture into the rectangle and copies it without blending. A picture or bitmap
// that is missing draws nothing, so the callers test for null first and draw a placeholder.
void blit(canvas *c, canvas *pic, const rect &at) {
  if (pic == nullptr || pic->bmp == nullptr) return;
  rect src{0, 0, pic->bmp->width, pic->bmp->height};
  fill_canvas(c, 0xFF000000u, &at);
  blend_canvas(c, pic, &at, &src, 255, BLEND_MODE_COPY);
}

// ---- Playing, saving, tabs --------------------------------------------------------------------

void play(page_movie_detail *p, int32_t episode, int32_t share, const char *poster,
          const char *intro) {
  player_param param{};
  param.type = 1;
  param.vod.movie_id = p->_movie_id;
  param.vod.episode = episode;
  param.vod.part = 0;
  param.vod.share = share;
  snprintf(param.vod.poster, sizeof param.vod.poster, "%s", poster != nullptr ? poster : "");
  snprintf(param.vod.intro, sizeof param.vod.intro, "%s", intro != nullptr ? intro : "");
  // Cut on a whole character: the short introduction is UTF-8.
  size_t n = strlen(param.vod.intro);
  while (n > 0 && (uint8_t(param.vod.intro[n - 1]) & 0xC0) == 0x80) --n;
  // After the loop above, n - 1 is the last byte that starts a character. If it is a lead byte
  // with too few bytes behind it, the text ends before it. Example: a text of 255 bytes with a
  // three-byte lead at offset 253 has only 2 of the 3 bytes, so the terminator goes to 253. A
  // complete last character is kept.
  if (n > 0 && uint8_t(param.vod.intro[n - 1]) >= 0xC0) {
    size_t lead = n - 1;
    uint8_t b = uint8_t(param.vod.intro[lead]);
    size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    if (strlen(param.vod.intro) - lead < need) param.vod.intro[lead] = 0;
  }
  param.vod.from_history = 0;
  param.vod.start = 1;
  app_main_play_movie(&param);
}

int32_t on_list_stopped(widget *list, int32_t, void *, int32_t *);

void show_tab(page_movie_detail *p, int32_t tab) {
  // A tab whose body does not exist is refused and the present tab stays. This is the case for the
  // download tab of a film that cannot be downloaded, whose body detail_answer destroys.
  if (tab < 0 || tab > 3 || p->_tab_bodies[tab] == nullptr) return;
  bool changed = p->_tab != tab;
  p->_tab = tab;
  for (int i = 0; i < 4; ++i)
    if (p->_tab_bodies[i] != nullptr) set_widget_visible(p->_tab_bodies[i], i == tab ? 1 : 0);
  // An episode list shown now gets the pictures of the cells it shows.
  widget *list = tab == 0 ? p->_play_list : tab == 1 ? p->_download_list : nullptr;
  // Text lists have no poster queue as their data and show no pictures, so they are left out.
  // Showing the same tab again asks for nothing, because its pictures were asked for when it was
  // opened.
  if (changed && list != nullptr && get_widget_data(list) != nullptr)
    on_list_stopped(list, 0, nullptr, nullptr);
  // The body paints the episode panel and its arrow according to _tab, so it has to be painted
  // again along with the buttons.
  if (p->_body != nullptr) repaint(p->_body);
  for (widget *b : p->_tab_buttons) repaint(b);
}

int32_t save_answer(void *context, int32_t result, int32_t kind) {
  // The context is the token made by save(). A token that is not in the map has been answered
  // already and is ignored. The entry is erased before anything else happens, so a second answer
  // for it finds nothing.
  auto it = g_save_targets.find(reinterpret_cast<uintptr_t>(context));
  if (it == g_save_targets.end()) return 0;
  save_target t = it->second;
  g_save_targets.erase(it);
  if (result == 0 && is_widget_internal_id_valid(t.internal_id)) {
    auto *item = static_cast<play_item *>(get_widget_data(t.w));
    if (item != nullptr && item->download) item->saved = 1;
    repaint(t.w);
  }
  // Opening the library does not depend on the result or on the widget still being there.
  if (kind == SAVE_KIND_OPEN_LIBRARY) app_main_local_btn_click();
  return 0;
}

void save(widget *owner, const char *name, int32_t movie_id, int32_t episode) {
  uintptr_t token = g_next_save_token++;
  // Stored before the request is made, so that an answer arriving during the call would find its
  // token. The internal id is kept beside the pointer because the pointer alone cannot tell
  // whether the widget still exists.
  g_save_targets[token] = save_target{owner, get_widget_internal_id(owner)};
  if (save_add_download_task(name, owner, movie_id, episode, 0, reinterpret_cast<void *>(token), 0,
                             save_answer) != 0)
    g_save_targets.erase(token);
}

// Which episode a tap on the poster plays: the last watched one if known, else index 0 of a
// series, else -1 for a film that has no episode list. With 12 episodes and nothing watched the
// result is 0; with 1 episode it is -1.
int32_t poster_episode(page_movie_detail *p) {
  if (p->_last_watched >= 0) return p->_last_watched;
  return p->_detail.episode_count >= 2 ? 0 : -1;
}

// A film with fewer than two episodes plays at once as episode -1. A series opens its episode tab,
// where the cell tapped decides what is played.
void play_button(page_movie_detail *p) {
  if (!p->_detail_loaded) return;
  if (p->_detail.episode_count < 2)
    play(p, -1, p->_share_allowed, p->_poster_path, p->_short_intro);
  else
    show_tab(p, 0);
}

int32_t on_poster_click(widget *w, int32_t, void *, int32_t *) {
  page_movie_detail *p = page_of(w);
  if (p == nullptr || !p->_detail_loaded) return 0;
  play(p, poster_episode(p), p->_share_allowed, p->_poster_path, p->_short_intro);
  return 0;
}

// Works like play_button: a single film is saved directly, with the window as the widget that
// asked, and a series opens the download tab.
void download_button(page_movie_detail *p) {
  if (!p->_detail_loaded) return;
  if (p->_detail.episode_count < 2)
    save(&p->_window->base, vs(p->_detail.title), p->_movie_id, -1);
  else
    show_tab(p, 1);
}

struct tab_button {
  page_movie_detail *page;
  int32_t tab;
};

int32_t on_return(widget *w, int32_t, void *, int32_t *) {
  page_movie_detail *p = page_of(w);
  if (p == nullptr) return 0;
  // A retry still waiting is dropped with the page.
  remove_timer(&p->_window->base, PAGE_MOVIE_DETAIL_RETRY_TIMER);
  app_main_module *m = app_main_module_get();
  if (m != nullptr) app_main_change_state(&m->_page, APP_MAIN_KIND_PREVIOUS, nullptr);
  return 0;
}

int32_t on_share(widget *w, int32_t, void *, int32_t *) {
  page_movie_detail *p = page_of(w);
  if (p == nullptr || g_share == nullptr) return 0;
  g_share(p->_body, p->_title, p->_short_intro, p->_poster_path);
  return 0;
}

// ---- Painting ---------------------------------------------------------------------------------

int32_t render_page(widget *w, canvas *c, const rect *) {
  rect all = size_of(w);
  fill_canvas(c, 0xffe7e7e7u, &all);
  // The panel begins at the related list's left edge, 744, and at the body's top, 54, and runs to
  // the window's right and bottom edges. It is painted by the window, so it is there before the
  // body has been built.
  rect right{T[271].left, T[205].top, all.right, all.bottom};
  // The right column's panel is opaque: copied, not blended. The page's fill has made the
  // column opaque already, so only the panel's colours are copied over it.
  if (!page_paint::stretch(c, picture(GROUP, "right_bg"), right, BLEND_MODE_COPY, true))
    fill_canvas(c, 0xffdcdcdcu, &right);
  return 0;
}

int32_t render_head(widget *w, canvas *c, const rect *) {
  page_movie_detail *p = page_of(w);
  rect all = size_of(w);
  fill_canvas(c, 0xfff4f4f4u, &all);
  if (p == nullptr) return 0;
  rect tr = T[209];
  const char *title = p->_title != nullptr ? p->_title : "";
  text(c, "16_black_left_bottom_bold", title, tr);
  textenv *env = page_paint::font("16_black_left_bottom_bold");
  // Stays at zero width for an empty title or a missing font. The version text then starts 10
  // points from the title's left edge.
  eui_size extent{0, 0};
  if (env != nullptr && title[0] != 0)
    get_single_line_text_extent(env, title, int32_t(strlen(title)), &extent);
  if (p->_detail_loaded) {
    // The version follows the title as measured, not a fixed column. A title 150 points wide
    // starting at 100 puts the version at 100 + 150 + 10 = 260.
    rect vr{tr.left + extent.width + 10, tr.top, tr.right + 200, tr.bottom};
    text(c, "14_gray_left_bottom", vs(p->_detail.version_info), vr);
  }
  rect hr = T[210];
  text(c, "18_black_left_bold", "您可能喜欢", rect{hr.left, hr.top, hr.right, hr.top + 22});
  text(c, "10_gray_left", "You may like", rect{hr.left, hr.top + 22, hr.right, hr.top + 36});
  if (p->_offline)
    page_paint::stretch(c, picture("common", "offline"), T[213], BLEND_MODE_SRC_ALPHA_CHANNEL);
  rect cut = T[206];
  draw_or_fill(c, picture("common", "cutline"), cut, 0xffc8c8c8u);
  return 0;
}

int32_t render_return(widget *w, canvas *c, const rect *) {
  rect all = size_of(w);
  canvas *pic = picture(GROUP, "return_btn", pressed(w) ? "down" : "normal");
  if (pic != nullptr && pic->bmp != nullptr) {
    rect at{5, 18, 5 + pic->bmp->width, 18 + pic->bmp->height};
    page_paint::stretch(c, pic, at, BLEND_MODE_SRC_ALPHA_CHANNEL);
  } else {
    // Without the picture a plain button is drawn, inset by 5 points at the sides and 12 at the
    // top and bottom, darker while it is pressed.
    rect at{5, 12, all.right - 5, all.bottom - 12};
    fill_canvas(c, pressed(w) ? 0xff4a6f9au : 0xff6a8fbau, &at);
    text(c, "14_white_center", "返回", at);
  }
  return 0;
}

int32_t render_share(widget *w, canvas *c, const rect *) {
  rect all = size_of(w);
  bool down = pressed(w);
  if (down) draw_or_fill(c, picture(GROUP, "comment_btn", "selected"), all, 0xff3a78c8u);
  draw_or_fill(c, picture(GROUP, down ? "weibo_btn_down" : "weibo_btn_normal"), all,
               down ? 0xff3a78c8u : 0xffd0d0d0u);
  text(c, down ? "16_white_center_bold" : "16_gray_center_bold", "分享", all);
  return 0;
}

int32_t render_poster(widget *w, canvas *c, const rect *) {
  page_movie_detail *p = page_of(w);
  if (p == nullptr) return 0;
  bool land = p->_pic_mode == 1;
  rect bg = land ? T[218] : T[215];
  rect at = land ? T[219] : T[216];
  draw_or_fill(c, picture("common", "poster_bg", land ? "168_126" : "120_168"), bg, 0xffffffffu);
  // The canvas stays null until on_poster_decoded has taken a decoded picture, and becomes null
  // again if a later file cannot be decoded. Both cases show the placeholder that fits the film's
  // orientation.
  if (p->_poster_canvas != nullptr)
    blit(c, p->_poster_canvas, at);
  else
    draw_or_fill(
        c, picture("common", land ? "movie_prev_poster_168_126" : "movie_prev_poster_120_168"), at,
        0xffb0b0b0u);
  if (p->_detail_loaded && p->_detail.pay_type != 0)
    draw_or_fill(c, picture("common", "movie_chargeable"), T[220], 0xffe0a020u);
  return 0;
}

int32_t render_stars(widget *w, canvas *c, const rect *) {
  page_movie_detail *p = page_of(w);
  rect all = size_of(w);
  fill_canvas(c, 0xffe7e7e7u, &all);
  if (p == nullptr) return 0;
  uint32_t score = p->_my_score;
  for (uint32_t i = 0; i < 5; ++i) {
    // The score counts half stars, 0 to 10, and star i covers the points 2i + 1 and 2i + 2. With a
    // score of 5, stars 0 and 1 are whole (2 and 4 are not above 5), star 2 is half (2 * 2 + 1 =
    // 5), and stars 3 and 4 are empty.
    const char *kind = 2 * i + 2 <= score ? "whole" : 2 * i + 1 == score ? "half" : "none";
    rect at{int32_t(i) * 19, 0, int32_t(i) * 19 + 19, all.bottom};
    canvas *pic = picture(GROUP, "my_score_star", kind);
    if (!page_paint::stretch(c, pic, at, BLEND_MODE_SRC_ALPHA_CHANNEL)) {
      rect in{at.left + 2, 3, at.right - 2, all.bottom - 3};
      // Without the star picture a grey block is drawn, then covered in amber fully for "whole" or
      // over its left half for "half". The first letter is enough to tell the three kinds apart.
      fill_canvas(c, 0xffb0b0b0u, &in);
      if (kind[0] == 'w') fill_canvas(c, 0xfff0a000u, &in);
      if (kind[0] == 'h') {
        rect half{in.left, in.top, (in.left + in.right) / 2, in.bottom};
        fill_canvas(c, 0xfff0a000u, &half);
      }
    }
  }
  return 0;
}

// Drops the stretched copy and the facts kept about it together, so that draw_panel cannot match
// an old source or opacity against a new copy. The source picture belongs to the resource group
// and is not freed here. May be called when there is no copy.
void release_panel(page_movie_detail *p) {
  if (p->_panel != nullptr) destroy_canvas(p->_panel);
  p->_panel = nullptr;
  p->_panel_source = nullptr;
  p->_panel_opaque = 0;
}

// Whether every pixel of the picture is opaque.
bool opaque(const canvas *pic) {
  const bitmap *b = pic->bmp;
  // A bitmap without alpha needs no scan. Otherwise each pixel is read until one is found that is
  // not fully opaque, which is why draw_panel asks once per stretched copy and not at each
  // repaint.
  if (!b->alpha) return true;
  for (int32_t y = 0; y < b->height; ++y) {
    // Rows are pitch bytes apart, which may be more than 4 * width. The widened multiplication
    // keeps the offset from overflowing 32 bits in a tall bitmap.
    const uint8_t *row = b->pixels + static_cast<ptrdiff_t>(y) * b->pitch;
    for (int32_t x = 0; x < b->width; ++x)
      if (row[4 * x + 3] != 255) return false;
  }
  return true;
}

// The episode panel's body, its picture stretched down the panel. The body repaints at every
// answer and tab change while the panel keeps its size, so the stretched picture is made once
// and kept until the page closes (or the picture or the size changes); an opaque one is copied
// rather than blended.
void draw_panel(page_movie_detail *p, canvas *c, const rect &panel) {
  canvas *pic = picture(GROUP, "episode_list", "bg_center");
  // When the picture is gone, a copy stretched from it earlier must not be used any more: it is
  // dropped and the panel gets a plain colour.
  if (pic == nullptr || pic->bmp == nullptr) {
    release_panel(p);
    fill_canvas(c, 0xfff6f6f6u, &panel);
    return;
  }
  int32_t width = panel.right - panel.left, height = panel.bottom - panel.top;
  // There is nothing to paint when the top edge's picture leaves no height for the body, and
  // stretch_canvas is not asked for an empty size.
  if (width <= 0 || height <= 0) return;
  if (p->_panel == nullptr || p->_panel_source != pic || p->_panel->bmp->width != width ||
      p->_panel->bmp->height != height) {
    release_panel(p);
    p->_panel = stretch_canvas(pic, width, height);
    // A failed stretch leaves nothing cached, so the panel is not painted this time and the next
    // repaint tries again.
    if (p->_panel == nullptr || p->_panel->bmp == nullptr) {
      release_panel(p);
      return;
    }
    p->_panel_source = pic;
    // The stretch repeats the picture's pixels: it is opaque where the picture is.
    p->_panel_opaque = opaque(pic) ? 1 : 0;
  }
  page_paint::stretch(c, p->_panel, panel,
                      p->_panel_opaque ? BLEND_MODE_COPY : BLEND_MODE_SRC_ALPHA_CHANNEL);
}

int32_t render_body(widget *w, canvas *c, const rect *) {
  page_movie_detail *p = page_of(w);
  rect all = size_of(w);
  fill_canvas(c, 0xffe7e7e7u, &all);
  // The values below come from _detail, which is filled after the body has been created. A repaint
  // before that gets the background alone.
  if (p == nullptr || !p->_detail_loaded) return 0;
  int32_t dx = landscape_shift(p);
  const MovieDetail &d = p->_detail;
  text(c, "12_gray_left", "网友评分 :", shifted(T[221], dx));
  draw_or_fill(c, picture(GROUP, "score_bg"), shifted(T[222], dx), 0xff3a8ee0u);
  text(c, "16_white_center_bold", vs(d.score), shifted(T[222], dx));
  text(c, "12_black_left", "参与评分 :", shifted(T[223], dx));
  if (p->_my_score != 0) {
    char s[16];
    snprintf(s, sizeof s, "%d%s", int(p->_my_score), "分");
    text(c, "16_blue_right", s, shifted(T[225], dx));
  }
  text(c, "12_gray_left", "主演 :", shifted(T[227], dx));
  {
    // The cast is centred over its own lines, which start right after their label as the other
    // values do: the rectangle is narrowed to the widest line its text wraps to.
    rect cast = shifted(T[228], dx);
    const char *artist = vs(d.artist);
    textenv *env = page_paint::font("12_gray_center_top");
    // The width goes in as the limit at which the text wraps and comes back as the width of its
    // widest line. The height is not used here.
    eui_size extent{cast.right - cast.left, 0};
    // A cast whose widest line is 130 points, in the column from 200 to 720, is drawn in 200 to
    // 330. Centring inside that narrower rectangle starts the widest line right after the label.
    // If measuring fails or gives no width, the full column is kept.
    if (env != nullptr && artist[0] != '\0' &&
        get_multi_line_text_extent(env, artist, int32_t(strlen(artist)), &extent) == 0 &&
        extent.width > 0 && extent.width < cast.right - cast.left)
      cast.right = cast.left + extent.width;
    text(c, "12_gray_center_top", artist, cast, true);
  }
  text(c, "12_gray_left", "导演 :", shifted(T[229], dx));
  text(c, "12_gray_left", vs(d.director), shifted(T[230], dx));
  char year[16];
  snprintf(year, sizeof year, "%d", int(d.year));
  text(c, "12_gray_left", "年份 :", shifted(T[231], dx));
  text(c, "12_gray_left", year, shifted(T[232], dx));
  text(c, "12_gray_left", "类型 :", shifted(T[233], dx));
  text(c, "12_gray_left", vs(d.tags), shifted(T[234], dx));
  // Six blanks, the first short_intro_len bytes of the introduction, "..." when cut.
  std::string intro = "      ";
  const char *full = vs(d.intro);
  size_t len = strlen(full);
  // A length of zero or less, or one beyond the text, keeps the whole introduction without dots.
  // Otherwise the cut moves back to the start of a character: with three-byte characters and a
  // length of 10, byte 10 is inside the fourth character, so 9 bytes are taken and "..." follows.
  size_t cut =
      d.short_intro_len > 0 && size_t(d.short_intro_len) < len ? size_t(d.short_intro_len) : len;
  while (cut > 0 && cut < len && (uint8_t(full[cut]) & 0xC0) == 0x80) --cut;
  intro.append(full, cut);
  if (cut < len) intro += "...";
  if (p->_comment_env != nullptr) {
    rect ir = shifted(T[235], dx);
    draw_multi_line_text(c, p->_comment_env, intro.c_str(), int32_t(intro.size()), &ir, 0);
  }
  // The panel of the episode tabs.
  if (p->_tab == 0 || p->_tab == 1) {
    // The panel's top edge, then its body stretched down to the bottom.
    rect panel = T[242];
    // The lists start 8 points down inside the tab page (T[246] and T[257]), so the panel painted
    // beneath them starts at 240 + 8 = 248 as well.
    panel.top += 8;
    canvas *top = picture(GROUP, "episode_list", "bg_top");
    int32_t top_height = top != nullptr && top->bmp != nullptr ? top->bmp->height : 0;
    if (top_height > 0)
      page_paint::stretch(c, top, rect{panel.left, panel.top, panel.right, panel.top + top_height},
                          BLEND_MODE_SRC_ALPHA_CHANNEL);
    // The stretched part begins under the top edge, at 248 plus that picture's height, so the two
    // do not overlap. Without the top picture it begins at 248.
    panel.top += top_height;
    draw_panel(p, c, panel);
    rect arrow = p->_tab == 0 ? T[243] : T[244];
    draw_or_fill(c, picture(GROUP, "episode_list", "arrow"), arrow, 0xfff6f6f6u);
  }
  return 0;
}

int32_t render_tab_btn(widget *w, canvas *c, const rect *) {
  auto *b = static_cast<tab_button *>(get_widget_data(w));
  rect all = size_of(w);
  if (b == nullptr || b->page == nullptr) return 0;
  // A pressed button looks like the selected one, although the tab changes only when the click
  // comes.
  bool on = b->page->_tab == b->tab || pressed(w);
  static const char *const names[4] = {"play_btn", "download_btn", "comment_btn", "comment_btn"};
  static const char *const captions[4] = {"播放", "下载", "影评", "详细介绍"};
  canvas *pic = picture(GROUP, names[b->tab], on ? "selected" : "normal");
  draw_or_fill(c, pic, all, on ? 0xff3a8ee0u : 0xffd6d6d6u);
  // Tabs 2 and 3 share one picture, so the caption is what tells them apart. The play and download
  // buttons get a caption only when their picture is missing.
  if (b->tab >= 2 || pic == nullptr)
    text(c, on ? "14_white_center" : "14_gray_center", captions[b->tab], all);
  return 0;
}

int32_t render_thanks(widget *w, canvas *c, const rect *) {
  rect all = size_of(w);
  page_movie_detail *p = page_of(w);
  draw_or_fill(c, picture(GROUP, "thanks_for_scoring_bg"), all, 0xff505050u);
  if (p != nullptr)
    text(c, "14_white_center",
         p->_has_scored ? PAGE_MOVIE_DETAIL_SCORED_BEFORE : PAGE_MOVIE_DETAIL_THANKS, all);
  return 0;
}

int32_t render_play_cell(widget *w, canvas *c, const rect *) {
  auto *it = static_cast<play_item *>(get_widget_data(w));
  rect all = size_of(w);
  if (it == nullptr) return 0;
  // The "looked" mark belongs to the play list. Download cells do not show it even when they stand
  // for the last watched episode.
  bool looked =
      !it->download && it->page != nullptr && it->page->_last_watched == it->episode_index;
  // Two layouts share this record and painter: text rows with a date and a short introduction, and
  // picture cells with a label. The text row returns early because it has neither picture nor
  // label.
  if (it->text_item) {
    draw_or_fill(c, picture(GROUP, "episode_single_intro", "bg"), all, 0xffffffffu);
    text(c, "14_white_left", it->line_date, T[253]);
    text(c, "16_black_left", it->line_intro, T[254]);
    if (looked) draw_or_fill(c, picture(GROUP, "episode", "looked"), T[255], 0xff30a030u);
    if (it->download && !it->saved)
      page_paint::stretch(c, picture(GROUP, "episode_single_intro", "undownload"), all,
                          BLEND_MODE_SRC_ALPHA_CHANNEL);
    return 0;
  }
  bool saved = it->download && it->saved;
  draw_or_fill(c, picture(GROUP, "episode", saved ? "download_ok" : "bg"), all,
               saved ? 0xff3a8ee0u : 0xffffffffu);
  rect pic = T[249];
  // Painting only uses a picture that is already decoded. on_list_stopped and
  // episode_picture_answer ask for it, so cells that fly past during a scroll start no decoding.
  if (it->picture.kept.pic != nullptr)
    blit(c, it->picture.kept.pic, pic);
  else
    draw_or_fill(c, picture("common", "episode_prev_poster"), pic, 0xffc0c0c0u);
  if (looked) draw_or_fill(c, picture(GROUP, "episode", "looked"), T[250], 0xff30a030u);
  if (it->download && !it->saved)
    page_paint::stretch(c, picture(GROUP, "episode", "undownload"), pic,
                        BLEND_MODE_SRC_ALPHA_CHANNEL);
  text(c, saved ? "12_white_right" : "12_black_right", it->label, T[251]);
  return 0;
}

int32_t render_related_cell(widget *w, canvas *c, const rect *) {
  auto *it = static_cast<related_item *>(get_widget_data(w));
  if (it == nullptr || it->page == nullptr) return 0;
  bool land = it->page->_pic_mode == 1;
  rect pic = T[275];
  // A landscape poster takes 148 by 111 points from the same corner, in place of 100 by 140: {0,
  // 6, 100, 146} becomes {0, 6, 148, 117}. The decode request below uses this size.
  if (land) pic.bottom = pic.top + 111, pic.right = pic.left + 148;
  draw_or_fill(c, picture("common", "poster_bg", land ? "148_111" : "100_140"), pic, 0xffffffffu);
  // Until the decoded poster comes the placeholder shows.
  canvas *shown =
      it->picture.get(w, vs(it->poster_path), rect_width(&pic), rect_height(&pic), nullptr);
  if (shown != nullptr)
    blit(c, shown, pic);
  else
    draw_or_fill(
        c, picture("common", land ? "movie_prev_poster_148_111" : "movie_prev_poster_100_140"), pic,
        0xffb0b0b0u);
  text(c, land ? "14_black_center" : "14_black_left", it->title, T[276]);
  text(c, land ? "12_gray_center" : "12_gray_left", it->intro, T[277]);
  text(c, "14_blue_left", it->score, T[278]);
  return 0;
}

int32_t render_comment_cell(widget *w, canvas *c, const rect *) {
  auto *it = static_cast<comment_item *>(get_widget_data(w));
  rect all = size_of(w);
  if (it == nullptr) return 0;
  fill_canvas(c, it->row % 2 == 0 ? 0xffeeeeeeu : 0xffe7e7e7u, &all);
  text(c, "14_black_left", vs(it->comment.review_title), T[282]);
  text(c, "12_black_right", vs(it->comment.author), T[284]);
  // Caps the number of lit stars at the five that are drawn.
  int32_t stars = it->comment.star < 5 ? it->comment.star : 5;
  for (int i = 0; i < 5; ++i) {
    rect s{T[285].left + i * 14, T[285].top, T[285].left + i * 14 + 12, T[285].bottom};
    draw_or_fill(c, picture(GROUP, "comment_star", i < stars ? "highlight" : "normal"), s,
                 i < stars ? 0xfff0a000u : 0xffc0c0c0u);
  }
  rect content = T[283];
  // Both rectangles start at the same corner. The short one ends at 500 instead of 708, which
  // matches the width comments_answer tested the line against.
  if (it->short_item) content = T[286];
  content.bottom += it->extra_height;
  const char *body = vs(it->comment.review_content);
  if (it->env != nullptr)
    draw_multi_line_text(c, it->env, body, int32_t(strlen(body)), &content, 0);
  return 0;
}

int32_t render_plain_text(widget *w, canvas *c, const rect *) {
  rect all = size_of(w);
  // The widget's data is the text itself, one of the page's constant messages. It is not owned, so
  // these widgets have no destroy handler.
  const char *t = static_cast<const char *>(get_widget_data(w));
  text(c, "14_gray_center", t, all);
  return 0;
}

// ---- Cell events ------------------------------------------------------------------------------

int32_t on_cell_destroy(widget *w, int32_t, void *, int32_t *) {
  auto *it = static_cast<play_item *>(get_widget_data(w));
  // The pointer is cleared before the record is freed, so that a handler which runs later on this
  // widget finds null and not freed memory.
  set_widget_data(w, nullptr);
  if (it == nullptr) return 0;
  free(it->label);
  free(it->line_intro);
  free(it->line_date);
  // The picture is given up before the record is deleted, whether it has been decoded or is still
  // on its way.
  it->picture.release();
  vstring_destruct(&it->picture_path);
  delete it;
  return 0;
}

int32_t on_related_destroy(widget *w, int32_t, void *, int32_t *) {
  auto *it = static_cast<related_item *>(get_widget_data(w));
  set_widget_data(w, nullptr);
  if (it == nullptr) return 0;
  free(it->score);
  free(it->title);
  free(it->intro);
  it->picture.release();
  vstring_destruct(&it->poster_path);
  delete it;
  return 0;
}

int32_t on_comment_destroy(widget *w, int32_t, void *, int32_t *) {
  auto *it = static_cast<comment_item *>(get_widget_data(w));
  set_widget_data(w, nullptr);
  if (it == nullptr) return 0;
  // Releases the strings inside the copied review; delete alone would free only the record around
  // them.
  movie_data_movie_comment_content_clean(&it->comment);
  delete it;
  return 0;
}

int32_t on_episode_cell(widget *w, int32_t id, void *, int32_t *) {
  if (id != EUI_EVENT_CLICK) return 0;
  auto *it = static_cast<play_item *>(get_widget_data(w));
  if (it == nullptr || it->page == nullptr) return 0;
  page_movie_detail *p = it->page;
  if (!it->download) {
    // A list built before the film's poster came holds no poster path: the page's is the same.
    play(p, it->episode_index, it->share, it->poster[0] != '\0' ? it->poster : p->_poster_path,
         it->intro);
    return 0;
  }
  // The saved task is named after the film and the episode, with two blanks between: the date for
  // a text row, the label for a picture cell.
  std::string name =
      std::string(vs(p->_detail.title)) + "  " + (it->text_item ? it->line_date : it->label);
  save(w, name.c_str(), it->movie_id, it->episode_index);
  return 0;
}

int32_t on_related_cell(widget *w, int32_t id, void *, int32_t *) {
  if (id != EUI_EVENT_CLICK) return 0;
  auto *it = static_cast<related_item *>(get_widget_data(w));
  if (it == nullptr) return 0;
  app_main_detail_block block{};
  block._movie_id = it->movie_id;
  // Lent from the cell, not copied. page_movie_detail_activate makes its own copy with strdup and
  // does not keep this pointer.
  block._title = it->title;
  block._source_list = 1;
  app_main_module *m = app_main_module_get();
  if (m != nullptr) app_main_change_state(&m->_page, APP_MAIN_KIND_DETAIL, &block);
  return 0;
}

int32_t on_cell_visible(widget *w, int32_t, void *param, int32_t *) {
  // Zero means that no part of the cell is visible any more. Other values are partial visibility
  // and keep the picture. A cell that comes back gets its picture from on_list_stopped, which
  // looks for cells without one.
  if (intptr_t(param) != 0) return 0;
  auto *it = static_cast<play_item *>(get_widget_data(w));
  // Its picture, or the one on its way, is dropped.
  if (it != nullptr) it->picture.release();
  return 0;
}

// The list stopped: pictures of the visible cells from their files (decoded off the UI thread;
// each cell shows its placeholder until its picture comes), the queue from the row on top.
int32_t on_list_stopped(widget *list, int32_t, void *, int32_t *) {
  auto *queue = static_cast<app_main_poster *>(get_widget_data(list));
  // Also called directly, with no event, by show_tab and build_episode_list, so the event's
  // arguments are not used. The queue may be null and the top row negative; the visible cells are
  // then counted from row 0 and the queue is left alone.
  int32_t top = listviewex_get_top_visible_row(list);
  int32_t count = listviewex_get_visible_row_num(list);
  if (queue != nullptr && top >= 0) {
    app_main_poster_set_index(queue, uint32_t(top));
    app_main_poster_start_download(queue);
  }
  for (int32_t r = top < 0 ? 0 : top; r < (top < 0 ? 0 : top) + count; ++r) {
    widget *cell = listviewex_get_cell(list, r, 0);
    auto *it = cell != nullptr ? static_cast<play_item *>(get_widget_data(cell)) : nullptr;
    // The cells of a tab not shown are not seen: their pictures wait for the tab.
    if (it != nullptr && it->page != nullptr && it->page->_tab != (it->download ? 1 : 0)) break;
    // A cell that already has its picture is passed over, so stopping at the same place again
    // decodes nothing twice.
    if (it == nullptr || it->picture.kept.pic != nullptr) continue;
    it->picture.get(cell, vs(it->picture_path), rect_width(&T[249]), rect_height(&T[249]), nullptr);
  }
  return 0;
}

// An episode cell's picture decoded: the cell shows it.
int32_t on_episode_decoded(widget *w, int32_t, void *param, int32_t *) {
  auto *it = static_cast<play_item *>(get_widget_data(w));
  // take() decides whether the answer is the one this cell is waiting for. The cell is repainted
  // only if the picture was accepted.
  if (it != nullptr && it->picture.take(static_cast<poster_decoded *>(param))) repaint(w);
  return 0;
}

// A related film's poster decoded: the cell shows it.
int32_t on_related_decoded(widget *w, int32_t, void *param, int32_t *) {
  auto *it = static_cast<related_item *>(get_widget_data(w));
  if (it != nullptr && it->picture.take(static_cast<poster_decoded *>(param))) repaint(w);
  return 0;
}

// The film's poster file, decoded off the UI thread at the poster area's size: the poster widget
// shows its placeholder (or the poster it had) until on_poster_decoded takes the answer.
void ask_poster(page_movie_detail *p) {
  if (p->_poster == nullptr) return;
  rect at = p->_pic_mode == 1 ? T[219] : T[216];
  // Numbers the requests so that a late answer can be told from the current one. If requests 4 and
  // 5 are both under way, the answer to 4 is dropped by on_poster_decoded and the answer to 5 is
  // shown.
  ++p->_poster_serial;
  p->_poster_pending = poster_decode_request(p->_poster, p->_poster_path, rect_width(&at),
                                             rect_height(&at), p->_poster_serial, nullptr) == 0;
}

// The film's poster decoded: it replaces the poster canvas (none when the file could not be
// decoded), unless a newer poster was asked for since.
int32_t on_poster_decoded(widget *w, int32_t, void *param, int32_t *) {
  page_movie_detail *p = page_of(w);
  auto *answer = static_cast<poster_decoded *>(param);
  if (p == nullptr || p != g_current || answer == nullptr || !p->_poster_pending ||
      answer->serial != p->_poster_serial)
    return 0;
  p->_poster_pending = 0;
  if (p->_poster_canvas != nullptr) destroy_canvas(p->_poster_canvas);
  // The canvas passes to the page, which destroys it when a new one comes or the page closes. The
  // pointer in the answer is cleared so that the picture does not have two owners.
  p->_poster_canvas = answer->picture;
  answer->picture = nullptr;
  repaint(w);
  return 0;
}

int32_t episode_picture_answer(int32_t status, widget *cell, void *answer) {
  // The download may end after the list has gone, so the cell is checked before its data is read.
  if (status != 0 || answer == nullptr || cell == nullptr || !is_widget_valid(cell)) return -1;
  auto *it = static_cast<play_item *>(get_widget_data(cell));
  auto *poster = static_cast<MoviePoster *>(answer);
  if (it == nullptr) return -1;
  set_text(&it->picture_path, vs(poster->path));
  // The old picture, or a request for the old path, has to go first so that get() asks for the new
  // file.
  it->picture.release();
  it->picture.get(cell, vs(it->picture_path), rect_width(&T[249]), rect_height(&T[249]), nullptr);
  repaint(cell);
  return 0;
}

int32_t related_picture_answer(int32_t status, widget *cell, void *answer) {
  if (status != 0 || answer == nullptr || cell == nullptr || !is_widget_valid(cell)) return -1;
  auto *it = static_cast<related_item *>(get_widget_data(cell));
  if (it == nullptr) return -1;
  set_text(&it->poster_path, vs(static_cast<MoviePoster *>(answer)->path));
  // No decoding is asked for here, unlike for an episode cell: the repaint leads to
  // render_related_cell, which asks with the size it draws.
  it->picture.release();
  repaint(cell);
  return 0;
}

int32_t film_poster_answer(int32_t status, widget *cell, void *answer) {
  // The film's own poster: the queue's owner is the window, the "cell" the page record.
  auto *p = reinterpret_cast<page_movie_detail *>(cell);
  // The pointer may be that of a closed page, so it is compared with g_current before it is
  // followed.
  if (status != 0 || answer == nullptr || p == nullptr || p != g_current) return -1;
  const char *path = vs(static_cast<MoviePoster *>(answer)->path);
  snprintf(p->_poster_path, sizeof p->_poster_path, "%s", path);
  ask_poster(p);
  return 0;
}

// ---- Own score --------------------------------------------------------------------------------

int32_t thanks_timer(widget *w, int32_t, void *param, int32_t *) {
  if (int32_t(intptr_t(param)) != PAGE_MOVIE_DETAIL_THANKS_TIMER) return 0;
  page_movie_detail *p = page_of(w);
  // The message goes away after one period, so the timer is stopped at its first tick.
  remove_timer(w, PAGE_MOVIE_DETAIL_THANKS_TIMER);
  if (p == nullptr) return 0;
  p->_thanks = nullptr;
  p->_thanks_shown = 0;
  // Set when the message disappears, not when the score is stored. While the first message stands,
  // render_thanks therefore shows the thanks text; from the next touch on it shows the text for a
  // film already scored.
  p->_has_scored = 1;
  // Last, because this is the widget whose event is being handled; the page has let go of its
  // pointer above.
  destroy_widget(w);
  return 0;
}

void show_thanks(page_movie_detail *p) {
  // Touching the stars again while the message is up neither stacks a second one nor starts its
  // time again.
  if (p->_thanks_shown) return;
  rect r = T[226];
  p->_thanks = create_widget(PMD_THANKS_ID, p->_body, &r, 1, 0, WIDGET_TYPE_PLAIN);
  if (p->_thanks == nullptr) return;
  p->_thanks_shown = 1;
  set_widget_data(p->_thanks, p);
  set_widget_render_handler(p->_thanks, render_thanks);
  connect_event(p->_thanks, EUI_EVENT_TIMER, nullptr, thanks_timer, 0);
  add_timer(p->_thanks, PAGE_MOVIE_DETAIL_THANKS_TIMER, PAGE_MOVIE_DETAIL_THANKS_MS);
}

void upload_answer(const score_upload_result *result, int32_t, int32_t) {
  // A score that could not be delivered goes to the list of records not yet uploaded. on_stars_up
  // does the same when the upload cannot even be started.
  if (result != nullptr && result->status != 0 && result->record != nullptr)
    score_add_unuploaded_record(result->record);
}

int32_t on_stars_down(widget *w, int32_t, void *param, int32_t *) {
  page_movie_detail *p = page_of(w);
  auto *m = static_cast<mouse_param *>(param);
  // Handles both the first touch and the dragging that follows. Position 0 is ignored, so it does
  // not change the score shown.
  if (p == nullptr || m == nullptr || m->x == 0) return 0;
  // Only a preview: nothing is stored or uploaded until on_stars_up. The body is repainted too,
  // because the number beside the stars is drawn there and not by the stars.
  p->_my_score = page_movie_detail_score_at(m->x);
  repaint(w);
  repaint(p->_body);
  return 0;
}

int32_t on_stars_up(widget *w, int32_t, void *param, int32_t *) {
  page_movie_detail *p = page_of(w);
  auto *m = static_cast<mouse_param *>(param);
  if (p == nullptr) return 0;
  uint32_t score = m != nullptr ? page_movie_detail_score_at(m->x) : p->_my_score;
  bool scored_before = p->_has_scored != 0;
  // A film can be rated once. The preview left by on_stars_down is undone by putting back the
  // score that was stored.
  if (scored_before) {
    p->_my_score = p->_restored_score;
  } else {
    score_record stored{};
    // Non-zero means there is no stored record yet. Asking the store, not just the page's flag,
    // keeps a second touch during the thanks message from storing and sending another score, since
    // _has_scored is still 0 then.
    if (score_get_record(uint32_t(p->_movie_id), &stored) != 0) {
      if (score == 0) {
        // A finger lifted at the stars' left edge of an unrated film rates nothing: a stored 0
        // would leave the film unratable for good.
        p->_my_score = 0;
        repaint(w);
        repaint(p->_body);
        return 0;
      }
      score_record record{uint32_t(p->_movie_id), score};
      // Stored locally before the upload starts, so the rating is kept whatever becomes of the
      // network request.
      score_set_record(&record);
      score_upload_request request{p->_movie_id, int32_t(score), nullptr};
      if (score_upload_record(&request, upload_answer) != 0) score_add_unuploaded_record(&record);
      p->_my_score = p->_restored_score = score;
    }
  }
  repaint(w);
  repaint(p->_body);
  show_thanks(p);
  return 0;
}

// ---- Lists ------------------------------------------------------------------------------------

widget *make_list(int32_t id, widget *parent, const rect &r, int32_t show_style) {
  widget *list = create_listviewex(id, parent, &r, 1, 0, 0, 1);
  if (list == nullptr) return nullptr;
  listviewex_use_scrollbar(list);
  listviewex_set_main_attr(list, -1, 0);
  listviewex_set_show_style(list, show_style);
  return list;
}

// Builds the play (download = false) or download list of the episodes.
void build_episode_list(page_movie_detail *p, MovieEpisodeList *episodes, bool download) {
  // Missing when the film cannot be downloaded. The list is then not built.
  widget *body = p->_tab_bodies[download ? 1 : 0];
  if (body == nullptr) return;
  rect area = download ? T[257] : T[246];
  const MovieDetail &d = p->_detail;
  // The banner tells how far an unfinished series has come and stands above the play list only.
  if (!download && d.is_finished == 0 && vs(d.update_info)[0] != 0) {
    rect banner{area.left, area.top, area.right, area.top + 40};
    widget *b = create_text(PMD_BANNER_ID, body, &banner, 1, 0, vs(d.update_info));
    if (b != nullptr) {
      set_widget_render_handler(b, [](widget *bw, canvas *c, const rect *) -> int32_t {
        rect all = size_of(bw);
        // Three pieces: the ends at their own width, the middle stretched between them.
        canvas *left = picture(GROUP, "serialise_bg", "left");
        canvas *right = picture(GROUP, "serialise_bg", "right");
        // A missing end piece counts as width 0, and the middle then reaches to that edge.
        int32_t lw = left != nullptr && left->bmp != nullptr ? left->bmp->width : 0;
        int32_t rw = right != nullptr && right->bmp != nullptr ? right->bmp->width : 0;
        if (lw > 0)
          page_paint::stretch(c, left, rect{0, 0, lw, all.bottom}, BLEND_MODE_SRC_ALPHA_CHANNEL);
        if (rw > 0)
          page_paint::stretch(c, right, rect{all.right - rw, 0, all.right, all.bottom},
                              BLEND_MODE_SRC_ALPHA_CHANNEL);
        draw_or_fill(c, picture(GROUP, "serialise_bg", "mid"),
                     rect{lw, 0, all.right - rw, all.bottom}, 0xff5a8ec8u);
        char t[256] = "";
        text_get_content(bw, t, sizeof t);
        text(c, "12_white_center", t, all);
        return 0;
      });
    }
    // The banner takes 40 points and 10 are left free: with T[246] it covers 8 to 48 and the list
    // starts at 58.
    area.top += 50;
  }
  bool text_items = d.display_type == 2;
  widget *list = make_list(download ? PMD_DOWNLOAD_LIST_ID : PMD_PLAY_LIST_ID, body, area, 1);
  if (list == nullptr) return;
  app_main_poster *queue = nullptr;
  int32_t count = 0;
  // Counted first because the poster queue is created for a fixed number of entries.
  for (LIST_NODE *n = LIST_BEGIN(episodes->episodes); n != LIST_END(episodes->episodes);
       n = LIST_NEXT(n))
    ++count;
  if (text_items) {
    listviewex_set_left_margin(list, 16);
    listviewex_set_right_margin(list, 20);
    listviewex_set_top_margin(list, 0);
    listviewex_set_bottom_margin(list, download ? 18 : 14);
  } else {
    listviewex_set_left_margin(list, 0);
    listviewex_set_right_margin(list, 0);
    listviewex_set_top_margin(list, 0);
    listviewex_set_bottom_margin(list, 0);
    // Without episodes, or if the queue cannot be made, queue stays null. The list still works,
    // and cells without a stored picture keep their placeholder.
    if (count > 0 && app_main_poster_create(&queue, uint32_t(count), list) == 0) {
      // on_list_stopped reads the queue from here, and show_tab takes a list without data for one
      // that has no pictures. Nothing else may be stored as the list's data.
      set_widget_data(list, queue);
      connect_event(list, EUI_EVENT_STOP_SCROLLING, nullptr, on_list_stopped, 0);
    }
  }
  if (download) {
    p->_download_list = list;
    p->_download_queue = queue;
  } else {
    p->_play_list = list;
    p->_play_queue = queue;
  }
  local_handle *lib = local_get_handle();
  int32_t row = 0;
  bool any_cached = false;
  for (LIST_NODE *n = LIST_BEGIN(episodes->episodes); n != LIST_END(episodes->episodes);
       n = LIST_NEXT(n), ++row) {
    auto *e = static_cast<MovieEpisode *>(LIST_VALUE(n));
    auto *it = new (std::nothrow) play_item{};
    // Running out of memory ends the loop, not the list: the rows added so far are finished and
    // shown below.
    if (it == nullptr) break;
    it->movie_id = p->_movie_id;
    it->episode_index = e->episode_index;
    it->total_count = episodes->total_count;
    it->label = dup_text(vs(e->episode_title));
    it->text_item = text_items ? 1 : 0;
    it->share = p->_share_allowed;
    snprintf(it->poster, sizeof it->poster, "%s", p->_poster_path);
    snprintf(it->intro, sizeof it->intro, "%s", p->_short_intro != nullptr ? p->_short_intro : "");
    it->line_intro = dup_text(vs(e->short_intro));
    it->line_date = dup_text(vs(e->date));
    vstring_construct(&it->picture_path);
    it->page = p;
    it->download = download ? 1 : 0;
    // Without a local library the episodes count as not saved.
    if (download && lib != nullptr)
      it->saved =
          local_is_download_task_exist_ex(lib, p->_movie_id, e->episode_index, nullptr) == 1;
    rect cr = download ? (text_items ? T[262] : T[258]) : (text_items ? T[252] : T[247]);
    // The number ranges of the cells are kept apart: 0x20000 for play, 0x30000 for download,
    // 0x40000 for reviews and 0x50000 for related films, with the row added.
    widget *cell =
        create_widget((download ? 0x30000 : 0x20000) + row, list, &cr, 1, 0, WIDGET_TYPE_PLAIN);
    // No widget owns the item yet, so its strings are freed by hand. Once the cell carries the
    // item and its destroy handler, destroying the cell is enough, as below.
    if (cell == nullptr) {
      free(it->label);
      free(it->line_intro);
      free(it->line_date);
      delete it;
      break;
    }
    set_widget_data(cell, it);
    set_widget_can_drag(cell, 1);
    set_widget_render_handler(cell, render_play_cell);
    connect_event(cell, EUI_EVENT_CLICK, nullptr, on_episode_cell, 0);
    connect_event(cell, EUI_EVENT_DESTROY, nullptr, on_cell_destroy, 0);
    connect_event(cell, EUI_EVENT_VISIBLE_AREA_CHANGE, nullptr, on_cell_visible, 0);
    connect_event(cell, POSTER_DECODE_EVENT, nullptr, on_episode_decoded, 0);
    click_stat(cell, (download ? 0x3030000 : 0x3020000) + row, p->_movie_id, e->episode_index);
    CROSSLINK_NODE *r = listviewex_add_row(list, 1);
    if (r == nullptr || listviewex_add_row_cell_ex(list, r, cell, 0, nullptr) != 0) {
      destroy_widget(cell);
      break;
    }
    vstring cached;
    vstring_construct(&cached);
    // 0 means that the picture's path is known locally already, so the cell can decode it without
    // a download.
    bool have =
        movie_data_try_get_movie_poster(p->_movie_id, e->episode_index, POSTER_FILM, &cached) == 0;
    if (have) {
      set_text(&it->picture_path, vs(cached));
      any_cached = true;
    }
    vstring_destruct(&cached);
    // An episode whose picture is at hand is still entered, marked APP_MAIN_POSTER_NOTHING. That
    // keeps the entry numbers equal to the row numbers, which app_main_poster_set_index relies on
    // when it is given the top row.
    if (queue != nullptr) {
      app_main_poster_item entry{cell,
                                 p->_movie_id,
                                 e->episode_index,
                                 1,
                                 POSTER_FILM,
                                 episode_picture_answer,
                                 have ? APP_MAIN_POSTER_NOTHING : 0};
      app_main_poster_add(queue, &entry);
    }
    // Remembers where the last watched episode stands, so that the play list can be scrolled to it
    // once its rows are complete.
    if (!download && e->episode_index == p->_last_watched) p->_last_watched_row = row;
  }
  listviewex_add_cell_finish_func(list);
  if (queue != nullptr) {
    app_main_poster_set_max_loading_count(queue, 3);
    app_main_poster_start_download(queue);
  }
  int32_t saved_tab = download ? 1 : 0;
  // Coming back to the page puts the list where it was, but only the list of the tab that was
  // open, since one tab offset is saved. Otherwise the play list starts at the last watched
  // episode.
  if (p->_block._restored && p->_block._tab_index == saved_tab) {
    eui_point off{p->_block._tab_offset[0], p->_block._tab_offset[1]};
    listviewex_set_offset(list, &off, 0);
  } else if (!download && p->_last_watched_row >= 0) {
    listviewex_set_row_on_top_of_screen(list, p->_last_watched_row);
  }
  // Done after the scrolling above, so that the downloads continue from the row now on top and not
  // from the first.
  if (queue != nullptr) {
    int32_t top = listviewex_get_row_on_top_of_screen(list);
    if (top >= 0) app_main_poster_set_index(queue, uint32_t(top));
  }
  // Pictures already stored locally do not come through episode_picture_answer, and no scroll has
  // stopped yet, so the visible cells are served by this direct call.
  if (any_cached) on_list_stopped(list, 0, nullptr, nullptr);
}

// ---- Requests and answers ---------------------------------------------------------------------

int32_t detail_answer(MovieDataResult *result);
int32_t episode_answer(MovieDataResult *result);
int32_t comments_answer(MovieDataResult *result);
int32_t related_answer(MovieDataResult *result);

// May be called on several paths: the pointer is cleared, so a second call does nothing.
void remove_loading(page_movie_detail *p) {
  if (p->_loading != nullptr) destroy_widget(p->_loading);
  p->_loading = nullptr;
}

// Frees a kept query that the network-problem dialog held when it went without an answer.
void release_query(void *data) {
  delete static_cast<MovieDataQuery *>(data);
}

// The dialog's answer for the detail request: the kept query travels as its user data.
int32_t detail_dialog_answer(int32_t index, void *data) {
  auto *q = static_cast<MovieDataQuery *>(data);
  if (q == nullptr) return 0;
  page_movie_detail *p = g_current;
  // The window's internal id is tested besides the page pointer, because a page record can be used
  // again for another film at the same address, with a new window.
  bool alive = p != nullptr && q->requester_data == p &&
               is_widget_internal_id_valid(uint32_t(q->requester_id));
  // "重试" is button 1, "访问本地" button 2.
  if (index == 1 && alive) {
    // Counted and timed before the request goes out: retry_rule reads both when the next failure
    // comes.
    p->_retry_count += 1;
    p->_last_retry_ms = now_ms();
    if (movie_data_get_movie_detail(q, detail_answer) != 0) remove_loading(p);
  } else if (index == 2) {
    app_main_local_btn_click();
  }
  // The handler owns the query and frees it whichever button was chosen, also when the page has
  // closed in the meantime.
  delete q;
  return 0;
}

// Third step of the retry rule: the dialog, or the final message box after two retries.
void detail_failed(page_movie_detail *p, const MovieDataQuery *query) {
  // The count is of retries the user asked for. The first failure shows the dialog with count 0,
  // the second with count 1, and the third finds count 2 and ends in the message box.
  if (p->_retry_count >= 2) {
    const char *captions[] = {"确定"};
    app_common_show_msg_wnd(PAGE_MOVIE_DETAIL_FAIL_TITLE, PAGE_MOVIE_DETAIL_FAIL_TEXT, 1, nullptr,
                            captions, nullptr);
    remove_loading(p);
    return;
  }
  auto *copy = new (std::nothrow) MovieDataQuery(*query);
  if (copy == nullptr) return;
  // The member-by-member copy is given an empty keyword of its own, and no selection, so that it
  // does not depend on strings or lists of the query it came from. The detail request sets neither
  // of them.
  vstring_construct(&copy->keyword);
  copy->selection = nullptr;
  // The dialog frees the copy when it goes without an answer (the program quitting).
  if (app_common_show_network_problem_wnd_owning(detail_dialog_answer, copy, release_query) != 0) {
    delete copy;
    remove_loading(p);
  }
}

int32_t on_window_timer(widget *w, int32_t, void *param, int32_t *) {
  if (int32_t(intptr_t(param)) != PAGE_MOVIE_DETAIL_RETRY_TIMER) return 0;
  // One wait, one tick: the timer is removed before anything else is decided.
  remove_timer(w, PAGE_MOVIE_DETAIL_RETRY_TIMER);
  page_movie_detail *p = page_of(w);
  if (p == nullptr || p->_kept_query == nullptr) return 0;
  MovieDataQuery *q = p->_kept_query;
  // Taken out of the page before detail_failed runs, so the page no longer counts as waiting.
  // detail_failed makes its own copy for the dialog, and this one is deleted here.
  p->_kept_query = nullptr;
  if (is_widget_internal_id_valid(uint32_t(q->requester_id))) detail_failed(p, q);
  delete q;
  return 0;
}

void retry_rule(page_movie_detail *p, const MovieDataQuery *query) {
  uint64_t since = now_ms() - p->_last_retry_ms;
  // The first failure shows the dialog at once. A failure soon after a retry is held back until
  // the full interval since that retry has passed: if it comes after 300 ms, the timer runs for
  // PAGE_MOVIE_DETAIL_RETRY_MS - 300.
  if (p->_retry_count > 0 && since < PAGE_MOVIE_DETAIL_RETRY_MS) {
    if (p->_kept_query != nullptr) return;  // one wait at a time
    p->_kept_query = new (std::nothrow) MovieDataQuery(*query);
    if (p->_kept_query == nullptr) return;
    vstring_construct(&p->_kept_query->keyword);
    p->_kept_query->selection = nullptr;
    // The timer hangs on the window. on_return removes it, and page_movie_detail_inactivate clears
    // the window's timers and deletes the kept query.
    add_timer(&p->_window->base, PAGE_MOVIE_DETAIL_RETRY_TIMER,
              uint32_t(PAGE_MOVIE_DETAIL_RETRY_MS - since));
    return;
  }
  detail_failed(p, query);
}

// The common part of the comments, episode and related requests. The body must exist, since its
// internal id is what the answers are checked against; the detail request uses the window's id,
// because there is no body yet.
MovieDataQuery list_query(page_movie_detail *p) {
  MovieDataQuery q{};
  // A page being restored accepts stored answers.
  q.use_stored = p->_block._restored;
  q.requester_id = int32_t(get_widget_internal_id(p->_body));
  q.requester_data = p;
  q.movie_id = p->_movie_id;
  return q;
}

widget *make_button(int32_t id, widget *parent, const rect &r, render_handler paint,
                    event_handler click, void *data) {
  // The caption is empty because the paint handler draws the whole button. The data is only lent
  // to it, unless the caller connects a destroy handler of its own.
  widget *b = create_button(id, parent, &r, 1, 0, "");
  if (b == nullptr) return nullptr;
  set_widget_data(b, data);
  set_widget_render_handler(b, paint);
  if (click != nullptr) connect_event(b, EUI_EVENT_CLICK, nullptr, click, 0);
  return b;
}

// The tab_button record belongs to its button and goes with it.
int32_t on_tab_btn_destroy(widget *w, int32_t, void *, int32_t *) {
  delete static_cast<tab_button *>(get_widget_data(w));
  set_widget_data(w, nullptr);
  return 0;
}

int32_t on_tab_click(widget *w, int32_t, void *, int32_t *) {
  auto *b = static_cast<tab_button *>(get_widget_data(w));
  if (b == nullptr || b->page == nullptr) return 0;
  page_movie_detail *p = b->page;
  // The play and download buttons act as the table of buttons says; the others show their tab.
  if (b->tab == 0)
    play_button(p);
  else if (b->tab == 1)
    download_button(p);
  else
    show_tab(p, b->tab);
  return 0;
}

int32_t detail_answer(MovieDataResult *result) {
  // The id tells whether the widget that asked still exists. Only after that test and the
  // comparison with g_current is the page touched.
  if (result == nullptr || !is_widget_internal_id_valid(uint32_t(result->requester_id))) return -1;
  auto *p = static_cast<page_movie_detail *>(result->requester_data);
  if (p == nullptr || p != g_current) return -1;
  if (result->status == MOVIE_DATA_DENIED) return 0;
  if (result->status != MOVIE_DATA_OK || result->record == nullptr) {
    // The result's query is passed on only to be copied: retry_rule and detail_failed do not keep
    // the pointer.
    if (result->query != nullptr) retry_rule(p, static_cast<MovieDataQuery *>(result->query));
    return 0;
  }
  auto *d = static_cast<MovieDetail *>(result->record);
  // A title given by the page the user came from is kept. The record's title is used only if there
  // was none, as after a return to this page.
  if (p->_title == nullptr) p->_title = dup_text(vs(d->title));
  free(p->_short_intro);
  p->_short_intro = dup_text(vs(d->single_intro));
  p->_share_allowed = d->cp;
  // Set before the body is built: the layout below and the painters choose the upright or
  // landscape rectangles by it.
  p->_pic_mode = d->pic_mode;
  repaint(p->_head);

  // The share button (this platform counts as OS 4 and later).
  rect sr = T[208];
  p->_share_btn = make_button(PMD_SHARE_ID, p->_head, sr, render_share, on_share, p);
  if (p->_share_btn != nullptr) set_widget_visible(p->_share_btn, p->_share_allowed != 0 ? 1 : 0);

  rect br = T[205];
  // Created hidden. episode_answer shows it when it removes the loading picture, so the page does
  // not appear half filled.
  p->_body = create_widget(PMD_BODY_ID, &p->_window->base, &br, 0, 0, WIDGET_TYPE_PLAIN);
  if (p->_body == nullptr) return -1;
  set_widget_data(p->_body, p);
  set_widget_render_handler(p->_body, render_body);
  bool land = p->_pic_mode == 1;
  rect pr = land ? T[217] : T[214];
  p->_poster = make_button(PMD_POSTER_ID, p->_body, pr, render_poster, on_poster_click, p);
  if (p->_poster != nullptr) {
    click_stat(p->_poster, 0x3010001, p->_movie_id, 0);
    connect_event(p->_poster, POSTER_DECODE_EVENT, nullptr, on_poster_decoded, 0);
  }
  rect star_r = shifted(T[224], land ? 48 : 0);
  p->_stars = create_widget(PMD_STARS_ID, p->_body, &star_r, 1, 0, WIDGET_TYPE_PLAIN);
  if (p->_stars != nullptr) {
    set_widget_data(p->_stars, p);
    set_widget_can_drag(p->_stars, 1);
    set_widget_render_handler(p->_stars, render_stars);
    connect_event(p->_stars, EUI_EVENT_LBUTTONDOWN, nullptr, on_stars_down, 0);
    connect_event(p->_stars, EUI_EVENT_DRAG, nullptr, on_stars_down, 0);
    connect_event(p->_stars, EUI_EVENT_LBUTTONUP, nullptr, on_stars_up, 0);
  }
  // A film rated earlier starts with its stored score, limited to 10, and with _has_scored set, so
  // on_stars_up will put any new touch back to it.
  score_record stored{};
  if (score_get_record(uint32_t(p->_movie_id), &stored) == 0) {
    p->_has_scored = 1;
    p->_my_score = p->_restored_score = stored.score > 10 ? 10 : stored.score;
  }
  movie_data_movie_info_clean(&p->_detail);
  // A copy of its own, because the tabs, the painters and the clicks use the details long after
  // this answer. The old contents are cleaned first, so they are not lost.
  if (movie_data_movie_info_copy(&p->_detail, d) != 0) return -1;
  p->_detail_loaded = 1;

  // Rows of the rectangle table for the four buttons in tab order. 238 is left out because it is
  // the rectangle of the text shown when the film cannot be downloaded.
  static const int32_t button_rows[4] = {236, 237, 239, 241};
  static const int32_t codes[4] = {0x3010001, 0x3010002, 0x3010003, 0x3010004};
  for (int32_t i = 0; i < 4; ++i) {
    auto *tb = new (std::nothrow) tab_button{p, i};
    if (tb == nullptr) return -1;
    rect r = shifted(T[button_rows[i]], land ? 48 : 0);
    p->_tab_buttons[i] =
        make_button(PMD_TAB_BUTTON_ID + i, p->_body, r, render_tab_btn, on_tab_click, tb);
    // Without the button there is no destroy handler to free the record, so it is freed here. The
    // other tabs carry on, and show_tab deals with the missing button.
    if (p->_tab_buttons[i] == nullptr) {
      delete tb;
      continue;
    }
    connect_event(p->_tab_buttons[i], EUI_EVENT_DESTROY, nullptr, on_tab_btn_destroy, 0);
    click_stat(p->_tab_buttons[i], codes[i], p->_movie_id, 0);
  }
  p->_download_btn = p->_tab_buttons[1];
  rect tr = T[242];
  p->_tab_page = create_widget(PMD_TAB_PAGE_ID, p->_body, &tr, 1, 0, WIDGET_TYPE_PLAIN);
  if (p->_tab_page == nullptr) return -1;
  // Paints nothing on purpose: the panel that render_body drew underneath stays visible. The tab
  // bodies do the same.
  set_widget_render_handler(p->_tab_page,
                            [](widget *, canvas *, const rect *) -> int32_t { return 0; });
  // The bodies are children of the tab page, so their rectangle starts at 0, 0: 724 by 454 for
  // T[242].
  rect inner{0, 0, tr.right - tr.left, tr.bottom - tr.top};
  for (int32_t i = 0; i < 4; ++i) {
    p->_tab_bodies[i] =
        create_widget(PMD_TAB_BODY_ID + i, p->_tab_page, &inner, 0, 0, WIDGET_TYPE_PLAIN);
    if (p->_tab_bodies[i] != nullptr)
      set_widget_render_handler(p->_tab_bodies[i],
                                [](widget *, canvas *, const rect *) -> int32_t { return 0; });
  }
  if (p->_tab_bodies[3] != nullptr) {
    widget *board = create_textboard(PMD_INTRO_ID, p->_tab_bodies[3], &inner, 0, 1);
    if (board != nullptr) {
      set_textboard_horizon_scrollbar_visible(board, 0);
      set_textboard_vertical_scrollbar_visible(board, 0);
      set_textboard_always_bounce_vertical(board, 1);
      // The whole introduction with the same six-blank indent; the text in the body shows only its
      // first part.
      std::string content = std::string("      ") + vs(p->_detail.intro);
      if (p->_comment_env != nullptr)
        set_textboard_content(board, content.c_str(), p->_comment_env);
    }
  }
  // A series opens on its episodes and a single film on the full introduction. comments_answer may
  // later move a single film to its reviews. A restored page opens the tab it was left on.
  int32_t tab = p->_detail.episode_count > 1 ? 0 : 3;
  if (p->_block._restored) tab = p->_block._tab_index;
  if (p->_detail.can_be_downloaded == 0) {
    if (p->_download_btn != nullptr) set_widget_visible(p->_download_btn, 0);
    if (p->_tab_bodies[1] != nullptr) {
      destroy_widget(p->_tab_bodies[1]);
      // The null is what later code goes by: show_tab refuses the tab, and episode_answer builds
      // no download list.
      p->_tab_bodies[1] = nullptr;
    }
    // A restored page may have been left on the download tab, which no longer exists, so it opens
    // the play tab.
    if (tab == 1) tab = 0;
    rect nr = shifted(T[238], land ? 48 : 0);
    widget *t = create_widget(PMD_NO_DOWNLOAD_ID, p->_body, &nr, 1, 0, WIDGET_TYPE_PLAIN);
    if (t != nullptr) {
      set_widget_data(t, const_cast<char *>(PAGE_MOVIE_DETAIL_NO_DOWNLOAD));
      set_widget_render_handler(t, render_plain_text);
    }
  }
  if (p->_tab_bodies[2] != nullptr) {
    rect nr = T[280];
    p->_no_comments =
        create_widget(PMD_NO_COMMENTS_ID, p->_tab_bodies[2], &nr, 0, 0, WIDGET_TYPE_PLAIN);
    if (p->_no_comments != nullptr) {
      set_widget_data(p->_no_comments, const_cast<char *>(PAGE_MOVIE_DETAIL_NO_COMMENTS));
      set_widget_render_handler(p->_no_comments, render_plain_text);
    }
  }
  show_tab(p, tab);

  // The film's poster: the queue's one entry carries the page record in the cell's place.
  if (app_main_poster_create(&p->_poster_queue, 1, &p->_window->base) == 0) {
    app_main_poster_item entry{
        reinterpret_cast<widget *>(p), p->_movie_id, -1, 1, POSTER_FILM, film_poster_answer, 0};
    vstring cached;
    vstring_construct(&cached);
    // A poster path known locally is decoded at once. The queue entry is added all the same; its
    // answer asks for the poster again, and the serial number makes sure that the newer request
    // wins.
    if (movie_data_try_get_movie_poster(p->_movie_id, -1, POSTER_FILM, &cached) == 0) {
      snprintf(p->_poster_path, sizeof p->_poster_path, "%s", vs(cached));
      ask_poster(p);
    }
    vstring_destruct(&cached);
    app_main_poster_add(p->_poster_queue, &entry);
    app_main_poster_start_download(p->_poster_queue);
  }

  MovieDataQuery q = list_query(p);
  // If the request cannot be started no answer will come, so the "no comments" text is shown from
  // here.
  if (movie_data_get_movie_comments(&q, comments_answer) != 0 && p->_no_comments != nullptr)
    set_widget_visible(p->_no_comments, 1);
  q = list_query(p);
  q.second = 0;
  movie_data_get_movie_episode_list(&q, episode_answer);
  q = list_query(p);
  movie_data_get_related_movie_list(&q, related_answer);
  return 0;
}

int32_t episode_dialog_answer(int32_t index, void *data) {
  auto *q = static_cast<MovieDataQuery *>(data);
  if (q == nullptr) return 0;
  // The same tests as for the detail dialog, but without a retry count: the dialog may come back
  // as often as the request fails.
  if (index == 1 && g_current != nullptr && q->requester_data == g_current &&
      is_widget_internal_id_valid(uint32_t(q->requester_id)))
    movie_data_get_movie_episode_list(q, episode_answer);
  else if (index == 2)
    app_main_local_btn_click();
  delete q;
  return 0;
}

int32_t episode_answer(MovieDataResult *result) {
  if (result == nullptr || !is_widget_internal_id_valid(uint32_t(result->requester_id))) return -1;
  auto *p = static_cast<page_movie_detail *>(result->requester_data);
  if (p == nullptr || p != g_current) return -1;
  // Only a failed download offers the dialog. While it is open the function has returned, so the
  // body stays hidden and the loading picture stays. If the dialog cannot be made, the code goes
  // on and shows the page without episodes.
  if (result->status == MOVIE_DATA_DOWNLOAD_FAILED && result->query != nullptr) {
    auto *copy = new (std::nothrow) MovieDataQuery(*static_cast<MovieDataQuery *>(result->query));
    if (copy != nullptr) {
      vstring_construct(&copy->keyword);
      copy->selection = nullptr;
      if (app_common_show_network_problem_wnd_owning(episode_dialog_answer, copy, release_query) ==
          0)
        return 0;
      delete copy;
    }
  }
  remove_loading(p);
  set_widget_visible(p->_body, 1);
  repaint(&p->_window->base);
  // The page is visible by now. A film with fewer than two episodes needs neither its history nor
  // the lists.
  if (result->status != 0 || result->record == nullptr || p->_detail.episode_count < 2) return 0;
  history *h = nullptr;
  if (app_module_get_history(&h) == 0 && h != nullptr) {
    // Episode -1 asks for the film's record as a whole; the episode watched last is read from the
    // record itself.
    history_vod_key key{p->_movie_id, -1};
    history_vod_record record{};
    if (history_get_vod_record_36(h, &key, &record) == 0 && record._state != 0) {
      int32_t cleared = 0;
      vzm_settings_get_int_item("clear_cache_time", &cleared);
      // A record not newer than the last clearing of the cache is ignored. If the setting is
      // missing, cleared stays 0 and any record with a positive time counts.
      if (history_get_vod_record_modified_time(h, &key) > int64_t(cleared))
        p->_last_watched = record._episode;
    }
  }
  auto *episodes = static_cast<MovieEpisodeList *>(result->record);
  p->_episode_count = episodes->total_count;
  // Built after the history has been read, because the list looks for _last_watched among its
  // episodes to mark the row and scroll to it.
  build_episode_list(p, episodes, false);
  if (p->_tab_bodies[1] != nullptr) build_episode_list(p, episodes, true);
  return 0;
}

int32_t comments_answer(MovieDataResult *result) {
  if (result == nullptr || !is_widget_internal_id_valid(uint32_t(result->requester_id))) return -1;
  auto *p = static_cast<page_movie_detail *>(result->requester_data);
  if (p == nullptr || p != g_current || p->_tab_bodies[2] == nullptr) return -1;
  auto *list = static_cast<MovieCommentList *>(result->record);
  // A single film has no episode tab to start on, so this answer chooses its tab: the reviews if
  // there are some, else the introduction. A restored page keeps its own tab.
  bool few = p->_detail.episode_count < 2;
  if (result->status != 0 || list == nullptr ||
      LIST_BEGIN(list->reviews) == LIST_END(list->reviews)) {
    if (p->_no_comments != nullptr) set_widget_visible(p->_no_comments, 1);
    if (few && !p->_block._restored) show_tab(p, 3);
    return 0;
  }
  rect area = T[280];
  widget *lv = make_list(PMD_COMMENTS_LIST_ID, p->_tab_bodies[2], area, 0);
  if (lv == nullptr) return -1;
  p->_comments_list = lv;
  listviewex_set_always_bounce_vertical(lv, 1);
  listviewex_set_different_cell_size(lv);
  int32_t row = 0;
  // 708 - 16 = 692 points wide and 72 - 30 = 42 high: the room a review has in a cell of standard
  // size.
  int32_t content_width = T[283].right - T[283].left;
  int32_t content_height = T[283].bottom - T[283].top;
  for (LIST_NODE *n = LIST_BEGIN(list->reviews); n != LIST_END(list->reviews);
       n = LIST_NEXT(n), ++row) {
    auto *cm = static_cast<MovieComment *>(LIST_VALUE(n));
    auto *it = new (std::nothrow) comment_item{};
    if (it == nullptr) break;
    it->row = row;
    it->env = p->_comment_env;
    if (movie_data_movie_comment_content_copy(&it->comment, cm) != 0) {
      delete it;
      break;
    }
    const char *body = vs(cm->review_content);
    eui_size extent{0, 0};
    if (p->_comment_env != nullptr) {
      // Width 692 is the wrap limit going in, and the height comes back in extent. Without a font
      // the extent stays zero and the cell keeps its standard height.
      eui_size box{content_width, 0};
      extent = box;
      get_multi_line_text_extent(p->_comment_env, body, int32_t(strlen(body)), &extent);
      eui_size one{0, 0};
      get_single_line_text_extent(p->_comment_env, body, int32_t(strlen(body)), &one);
      // Needs both an empty title and a text that, measured as one line, is narrower than 500 - 16
      // = 484 points.
      it->short_item = vs(cm->review_title)[0] == 0 && one.width < T[286].right - T[286].left;
    }
    // A text 100 points high needs 100 - 42 = 58 more, and the cell grows from 80 to 138. Shorter
    // texts leave the cell at 80.
    if (extent.height > content_height) it->extra_height = extent.height - content_height;
    rect cr = T[281];
    cr.bottom += it->extra_height;
    widget *cell = create_widget(0x40000 + row, lv, &cr, 1, 0, WIDGET_TYPE_PLAIN);
    if (cell == nullptr) {
      movie_data_movie_comment_content_clean(&it->comment);
      delete it;
      break;
    }
    set_widget_data(cell, it);
    set_widget_can_drag(cell, 1);
    set_widget_render_handler(cell, render_comment_cell);
    connect_event(cell, EUI_EVENT_DESTROY, nullptr, on_comment_destroy, 0);
    CROSSLINK_NODE *r = listviewex_add_row(lv, 1);
    // From here on the cell owns its item, so destroying the cell also frees the review through
    // on_comment_destroy.
    if (r == nullptr || listviewex_add_row_cell_ex(lv, r, cell, 0, nullptr) != 0) {
      destroy_widget(cell);
      break;
    }
  }
  listviewex_add_cell_finish_func(lv);
  if (p->_block._restored && p->_block._tab_index == 2) {
    eui_point off{p->_block._tab_offset[0], p->_block._tab_offset[1]};
    listviewex_set_offset(lv, &off, 0);
  }
  if (few && !p->_block._restored) show_tab(p, 2);
  return 0;
}

int32_t related_answer(MovieDataResult *result) {
  if (result == nullptr || !is_widget_internal_id_valid(uint32_t(result->requester_id))) return -1;
  auto *p = static_cast<page_movie_detail *>(result->requester_data);
  if (p == nullptr || p != g_current || result->status != 0 || result->record == nullptr) return -1;
  auto *list = static_cast<RelatedMovieList *>(result->record);
  // A list and queue from an earlier answer are removed and their pointers cleared first, so that
  // a failure further down leaves null and not old pointers for page_movie_detail_inactivate.
  if (p->_related_list != nullptr) destroy_widget(p->_related_list);
  if (p->_related_queue != nullptr) app_main_poster_destroy(p->_related_queue);
  p->_related_list = nullptr;
  p->_related_queue = nullptr;
  bool land = p->_pic_mode == 1;
  rect area = land ? T[272] : T[271];
  widget *lv = make_list(PMD_RELATED_LIST_ID, p->_body, area, 1);
  if (lv == nullptr) return -1;
  p->_related_list = lv;
  listviewex_set_left_margin(lv, 43);
  listviewex_set_right_margin(lv, 0);
  listviewex_set_top_margin(lv, 0);
  listviewex_set_bottom_margin(lv, 20);
  int32_t count = 0;
  for (LIST_NODE *n = LIST_BEGIN(list->movies); n != LIST_END(list->movies); n = LIST_NEXT(n))
    ++count;
  if (count > 0 && app_main_poster_create(&p->_related_queue, uint32_t(count), lv) == 0)
    app_main_poster_set_max_loading_count(p->_related_queue, 3);
  int32_t row = 0;
  for (LIST_NODE *n = LIST_BEGIN(list->movies); n != LIST_END(list->movies);
       n = LIST_NEXT(n), ++row) {
    auto *m = static_cast<RelatedMovie *>(LIST_VALUE(n));
    auto *it = new (std::nothrow) related_item{};
    if (it == nullptr) break;
    it->movie_id = m->movie_id;
    it->score = dup_text(vs(m->score));
    it->title = dup_text(vs(m->title));
    it->intro = dup_text(vs(m->single_intro));
    vstring_construct(&it->poster_path);
    it->page = p;
    rect cr = T[273];
    // A landscape cell stands where T[273] does but has the size of T[274]: 230 by 150 in place of
    // 230 by 160.
    if (land)
      cr = rect{cr.left, cr.top, cr.left + (T[274].right - T[274].left),
                cr.top + (T[274].bottom - T[274].top)};
    widget *cell = create_widget(0x50000 + row, lv, &cr, 1, 0, WIDGET_TYPE_PLAIN);
    if (cell == nullptr) {
      free(it->score);
      free(it->title);
      free(it->intro);
      delete it;
      break;
    }
    set_widget_data(cell, it);
    set_widget_can_drag(cell, 1);
    set_widget_render_handler(cell, render_related_cell);
    connect_event(cell, EUI_EVENT_CLICK, nullptr, on_related_cell, 0);
    connect_event(cell, EUI_EVENT_DESTROY, nullptr, on_related_destroy, 0);
    connect_event(cell, POSTER_DECODE_EVENT, nullptr, on_related_decoded, 0);
    click_stat(cell, 0x3040000 + row, m->movie_id, 0);
    CROSSLINK_NODE *r = listviewex_add_row(lv, 1);
    if (r == nullptr || listviewex_add_row_cell_ex(lv, r, cell, 0, nullptr) != 0) {
      destroy_widget(cell);
      break;
    }
    vstring cached;
    vstring_construct(&cached);
    bool have = movie_data_try_get_movie_poster(m->movie_id, -1, POSTER_FILM, &cached) == 0;
    // Only the path is set here. The poster is decoded when the cell is first painted, so films
    // below the visible part cost nothing yet.
    if (have) set_text(&it->poster_path, vs(cached));
    vstring_destruct(&cached);
    if (p->_related_queue != nullptr) {
      app_main_poster_item entry{cell,
                                 m->movie_id,
                                 -1,
                                 1,
                                 POSTER_FILM,
                                 related_picture_answer,
                                 have ? APP_MAIN_POSTER_NOTHING : 0};
      app_main_poster_add(p->_related_queue, &entry);
    }
  }
  listviewex_add_cell_finish_func(lv);
  if (p->_related_queue != nullptr) app_main_poster_start_download(p->_related_queue);
  // The related list is shown beside whichever tab is open, so its position is saved apart from
  // the tab's and restored whatever the tab.
  if (p->_block._restored) {
    eui_point off{p->_block._main_offset[0], p->_block._main_offset[1]};
    listviewex_set_offset(lv, &off, 0);
  }
  return 0;
}

// ---- Network listener -------------------------------------------------------------------------

int32_t network_answer(int32_t index, void *) {
  if (index == 1) {
    local_handle *lib = local_get_handle();
    if (lib != nullptr) local_pause_all_download_task(lib);
  }
  return 0;
}

int32_t network_listener(system_event_param *param) {
  auto *p = reinterpret_cast<page_movie_detail *>(param->_user_data);
  // The pointer registered with the listener is compared with g_current before it is used.
  if (p == nullptr || p != g_current) return 0;
  p->_offline = param->_value1 == 0 ? 1 : 0;
  repaint(p->_head);
  // Value 0 has been dealt with above as offline, and 2 is the 3G network the messages speak of.
  // The question about downloads is asked only if one is running; otherwise a plain notice is
  // shown.
  if (param->_value1 == 2) {
    local_handle *lib = local_get_handle();
    if (lib != nullptr && local_has_running_task(lib) != 0) {
      const char *captions[] = {"是", "否"};
      app_common_show_msg_wnd("提示",
                              "您当前使用的是3G网络，继续下载本地视频会消耗3G流量，是否下载？", 2,
                              network_answer, captions, nullptr);
    } else {
      const char *captions[] = {"确定"};
      app_common_show_msg_wnd("提示", "Wifi网络断开，您已切换到3G网络，在线观看将产生流量。", 1,
                              nullptr, captions, nullptr);
    }
  }
  return 0;
}

// ---- Page kind 2 ------------------------------------------------------------------------------

int32_t ops_create(void **page) {
  return page_movie_detail_create(reinterpret_cast<page_movie_detail **>(page));
}
// A missing state becomes a null block, which page_movie_detail_activate refuses and
// page_movie_detail_inactivate takes as nothing to save.
int32_t ops_activate(void *page, app_main_param_data *state) {
  return page_movie_detail_activate(static_cast<page_movie_detail *>(page),
                                    state != nullptr ? &state->_detail : nullptr);
}
int32_t ops_deactivate(void *page, app_main_param_data *state) {
  return page_movie_detail_inactivate(static_cast<page_movie_detail *>(page),
                                      state != nullptr ? &state->_detail : nullptr);
}
int32_t ops_destroy(void *page) {
  return page_movie_detail_destroy(static_cast<page_movie_detail *>(page));
}
const app_main_page_ops kOps = {ops_create, ops_activate, ops_deactivate, ops_destroy, nullptr};

}  // namespace

uint32_t page_movie_detail_score_at(int32_t x) {
  if (x <= 0) return 0;
  // A star is 19 points wide, so a half star is 9.5, and 2x / 19 is rounded up. x = 9 gives 36 /
  // 19 = 1, x = 10 gives 38 / 19 = 2, x = 20 gives 58 / 19 = 3. From x = 96 on the result would be
  // 11 or more and is held at 10.
  uint32_t s = uint32_t((2 * x + 18) / 19);
  return s > 10 ? 10 : s;
}

int32_t page_movie_detail_create(page_movie_detail **out) {
  if (out == nullptr) return PAGE_MOVIE_DETAIL_ERR_NULL;
  // The zeroed record is the state "not open": null pointers and tab 0. Only the fields whose 0
  // would mean a real episode or row are set to -1 below. The caller releases the record with
  // page_movie_detail_destroy.
  auto *p = static_cast<page_movie_detail *>(calloc(1, sizeof(page_movie_detail)));
  if (p == nullptr) return PAGE_MOVIE_DETAIL_ERR_WIDGET;
  p->_last_watched = -1;
  p->_last_watched_row = -1;
  movie_data_record_init(MOVIE_DATA_DETAIL, &p->_detail);
  *out = p;
  return 0;
}

int32_t page_movie_detail_activate(page_movie_detail *p, app_main_detail_block *block) {
  if (p == nullptr || block == nullptr || block->_movie_id == 0) return PAGE_MOVIE_DETAIL_ERR_NULL;
  const char *folder = get_resource_path();
  // The group is loaded only when the page is not opened from another detail page. That page
  // leaves the pictures loaded when it closes, as the end of page_movie_detail_inactivate shows.
  if (!block->_from_detail && folder != nullptr) {
    std::string res = std::string(folder) + "page_movie_detail_res.xml";
    if (qv_file_exist(res.c_str())) load_resource_from_xmlfile(res.c_str());
  }
  p->_block = *block;
  // The block's title is borrowed and may not last, so the pointer is not kept in the copy; the
  // page makes its own string below.
  p->_block._title = nullptr;
  p->_movie_id = block->_movie_id;
  p->_source_list = block->_source_list;
  if (block->_title != nullptr && block->_title[0] != 0) p->_title = strdup(block->_title);
  // Set before the request is sent, because detail_answer drops answers for a page that is not the
  // current one.
  g_current = p;

  rect wr = T[202];
  p->_window = create_window(PMD_WINDOW_ID, &wr, 1, 0);
  if (p->_window == nullptr) return PAGE_MOVIE_DETAIL_ERR_WIDGET;
  set_widget_data(&p->_window->base, p);
  set_window_render_handler(p->_window, render_page);
  connect_event(&p->_window->base, EUI_EVENT_TIMER, nullptr, on_window_timer, 0);
  // Shared by the introduction in the body, the text board and the review cells, and only
  // borrowed: closing the page does not free it.
  p->_comment_env = page_paint::font("12_gray_center_top");
  rect hr = T[204];
  p->_head = create_widget(PMD_HEAD_ID, &p->_window->base, &hr, 1, 0, WIDGET_TYPE_PLAIN);
  if (p->_head == nullptr) return PAGE_MOVIE_DETAIL_ERR_WIDGET;
  set_widget_data(p->_head, p);
  set_widget_render_handler(p->_head, render_head);
  widget *ret = make_button(PMD_RETURN_ID, p->_head, T[207], render_return, on_return, p);
  if (ret != nullptr) click_stat(ret, 0x3010005, p->_movie_id, 0);
  if (folder != nullptr) {
    rect lr = T[203];
    p->_loading = create_image(PMD_LOADING_ID, &p->_window->base, &lr, 1, 0);
    if (p->_loading != nullptr) {
      std::string gif = std::string(folder) + "image/app_common/common_loading.gif";
      if (image_load_from_file(p->_loading, gif.c_str()) == 0) {
        image_set_gif_support_transparent(p->_loading, 1);
        image_set_blend_mode(p->_loading, BLEND_MODE_SRC_ALPHA_CHANNEL);
      }
    }
  }
  show_window(p->_window, 1);

  MovieDataQuery q{};
  q.use_stored = p->_block._restored;
  // The window's id, not the body's: the body is made by this request's answer.
  q.requester_id = int32_t(get_widget_internal_id(&p->_window->base));
  q.requester_data = p;
  q.movie_id = p->_movie_id;
  q.second = p->_source_list;
  int32_t r = movie_data_get_movie_detail(&q, detail_answer);
  if (r != 0) return r;
  p->_offline = system_call_get_current_network_status() == 0 ? 1 : 0;
  system_event *hub = nullptr;
  if (app_module_get_system_event(&hub) == 0)
    system_event_register_network(hub, network_listener, reinterpret_cast<intptr_t>(p));
  return 0;
}

int32_t page_movie_detail_inactivate(page_movie_detail *p, app_main_detail_block *block) {
  if (p == nullptr) return PAGE_MOVIE_DETAIL_ERR_NULL;
  bool to_detail = block != nullptr && block->_to_detail;
  if (to_detail) {
    // Left for another film's page, which was built from this block already: writing this
    // page's state here would make the next return rebuild this film in its place.
    block->_to_detail = 0;
  } else if (block != nullptr) {
    // Kept across the memset, which clears everything else, the title pointer included. On return
    // the title is therefore taken from the film's details.
    int32_t from = block->_from_detail, to = block->_to_detail;
    memset(block, 0, sizeof *block);
    block->_from_detail = from;
    block->_to_detail = to;
    block->_movie_id = p->_movie_id;
    block->_source_list = p->_source_list;
    block->_restored = 1;
    block->_tab_index = p->_tab;
    // In tab order. The introduction, tab 3, has no list, so no tab offset is saved for it and the
    // zeros from the memset stay.
    widget *lists[3] = {p->_play_list, p->_download_list, p->_comments_list};
    eui_point off{0, 0};
    if (p->_tab >= 0 && p->_tab <= 2 && lists[p->_tab] != nullptr &&
        listviewex_get_offset(lists[p->_tab], &off) == 0) {
      block->_tab_offset[0] = off.x;
      block->_tab_offset[1] = off.y;
    }
    off = eui_point{0, 0};
    if (p->_related_list != nullptr && listviewex_get_offset(p->_related_list, &off) == 0) {
      block->_main_offset[0] = off.x;
      block->_main_offset[1] = off.y;
    }
  }
  system_event *hub = nullptr;
  if (app_module_get_system_event(&hub) == 0)
    system_event_unregister_network(hub, network_listener);
  // A retry still waiting is given up, and the timer that would have used this query is removed
  // with the window's timers below.
  delete p->_kept_query;
  p->_kept_query = nullptr;
  if (p->_msg_wnd != nullptr) destroy_window(p->_msg_wnd);
  p->_msg_wnd = nullptr;
  // The queues hold the window's widgets as owners and cells, so they are destroyed while those
  // still exist.
  if (p->_poster_queue != nullptr) app_main_poster_destroy(p->_poster_queue);
  if (p->_related_queue != nullptr) app_main_poster_destroy(p->_related_queue);
  if (p->_play_queue != nullptr) app_main_poster_destroy(p->_play_queue);
  if (p->_download_queue != nullptr) app_main_poster_destroy(p->_download_queue);
  if (p->_window != nullptr) {
    remove_widget_timer(&p->_window->base);
    close_window(p->_window);
    destroy_window(p->_window);
  }
  free(p->_title);
  free(p->_short_intro);
  movie_data_movie_info_clean(&p->_detail);
  if (p->_poster_canvas != nullptr) destroy_canvas(p->_poster_canvas);
  release_panel(p);
  // When another detail page follows, it has not loaded the group itself and is already using it,
  // so the group must stay. In the other cases its pictures are freed here, after the stretched
  // panel made from one of them.
  if (!to_detail) {
    resource *group = get_resource1(GROUP);
    if (group != nullptr) resourcemanager_destroy_resource(group);
  }
  // The next detail page may have made itself the current one already. Clearing without this test
  // would make that page drop its own answers.
  if (g_current == p) g_current = nullptr;
  // Brings the record back to the state page_movie_detail_create left it in. It can be activated
  // again, and page_movie_detail_destroy finds no pointers to things freed above.
  memset(p, 0, sizeof *p);
  p->_last_watched = -1;
  p->_last_watched_row = -1;
  movie_data_record_init(MOVIE_DATA_DETAIL, &p->_detail);
  return 0;
}

// Frees the record, the details and the panel copy, but not the window, the queues or the strings.
// Those are released by page_movie_detail_inactivate, which has to come first for a page that was
// opened.
int32_t page_movie_detail_destroy(page_movie_detail *p) {
  if (p == nullptr) return PAGE_MOVIE_DETAIL_ERR_NULL;
  if (g_current == p) g_current = nullptr;
  movie_data_movie_info_clean(&p->_detail);
  release_panel(p);
  free(p);
  return 0;
}

uint32_t page_movie_detail_get_my_score(page_movie_detail *p) {
  return p != nullptr ? p->_my_score : 0;
}
// Sets the score shown, limited to 10 half stars. It stores and uploads nothing and asks for no
// repaint.
void page_movie_detail_set_my_score(page_movie_detail *p, uint32_t score) {
  if (p != nullptr) p->_my_score = score > 10 ? 10 : score;
}
uint32_t page_movie_detail_get_restored_score(page_movie_detail *p) {
  return p != nullptr ? p->_restored_score : 0;
}
void page_movie_detail_set_restored_score(page_movie_detail *p, uint32_t score) {
  if (p != nullptr) p->_restored_score = score > 10 ? 10 : score;
}
// Undoes a previewed score by going back to the stored one, as on_stars_up does for a film already
// rated.
void page_movie_detail_restored_my_score(page_movie_detail *p) {
  if (p != nullptr) p->_my_score = p->_restored_score;
}
// -1 means that no episode is known: nothing watched, the list not answered yet, or no page.
int32_t page_movie_detail_get_last_watched_episode(page_movie_detail *p) {
  return p != nullptr ? p->_last_watched : -1;
}
int32_t page_movie_detail_get_offline(page_movie_detail *p) {
  return p != nullptr ? p->_offline : 0;
}
window *page_movie_detail_get_window(page_movie_detail *p) {
  return p != nullptr ? p->_window : nullptr;
}
widget *page_movie_detail_get_body(page_movie_detail *p) {
  return p != nullptr ? p->_body : nullptr;
}
widget *page_movie_detail_get_tab_page(page_movie_detail *p) {
  return p != nullptr ? p->_tab_page : nullptr;
}
const char *page_movie_detail_get_title(page_movie_detail *p) {
  return p != nullptr ? p->_title : nullptr;
}
const char *page_movie_detail_get_short_intro(page_movie_detail *p) {
  return p != nullptr ? p->_short_intro : nullptr;
}
const char *page_movie_detail_get_poster_path(page_movie_detail *p) {
  return p != nullptr ? p->_poster_path : nullptr;
}
const MovieDetail *page_movie_detail_get_detail(page_movie_detail *p) {
  return p != nullptr ? &p->_detail : nullptr;
}
int32_t page_movie_detail_get_pic_mode(page_movie_detail *p) {
  return p != nullptr ? p->_pic_mode : 0;
}
// Becomes 1 for a film with a stored score, or when the thanks message of a first rating has gone,
// so it is still 0 while that message stands.
int32_t page_movie_detail_get_has_scored(page_movie_detail *p) {
  return p != nullptr ? p->_has_scored : 0;
}
int32_t page_movie_detail_get_thanks_shown(page_movie_detail *p) {
  return p != nullptr ? p->_thanks_shown : 0;
}
window *page_movie_detail_get_msg_wnd(page_movie_detail *p) {
  return p != nullptr ? p->_msg_wnd : nullptr;
}
int32_t page_movie_detail_get_tab(page_movie_detail *p) {
  return p != nullptr ? p->_tab : 0;
}

// Null switches sharing off. The handler is kept outside the page, so it holds for pages opened
// later too.
void page_movie_detail_set_share_handler(page_movie_detail_share_handler handler) {
  g_share = handler;
}

page_movie_detail_share_handler page_movie_detail_get_share_handler(void) {
  return g_share;
}

void page_movie_detail_register(void) {
  app_main_register_page(APP_MAIN_KIND_DETAIL, &kOps);
}

page_movie_detail *page_movie_detail_current(void) {
  return g_current;
}

// Fills the page's rows of the shared rectangle table. It has to run before a page is activated,
// since the window and the widgets take their places from it.
void page_movie_detail_init_table(void) {
  // The window in screen points; the head and body relative to it; the rest relative to the
  // widget it is made in (body, tab body, cell).
  T[202] = rect{0, 0, 1024, 768};
  T[203] = rect{500, 370, 525, 395};
  T[204] = rect{0, 0, 1024, 54};
  // Starts below the 54-point head and is 694 high. That is also the bottom of the tab page T[242]
  // and of the related column T[271], which are relative to the body.
  T[205] = rect{0, 54, 1024, 748};
  T[206] = rect{0, 53, 1024, 54};
  T[207] = rect{0, 0, 90, 54};
  T[208] = rect{640, 10, 730, 44};
  T[209] = rect{100, 4, 600, 40};
  T[210] = rect{764, 6, 1010, 50};
  T[213] = rect{610, 15, 634, 39};
  T[214] = rect{20, 16, 140, 184};
  T[215] = rect{0, 0, 120, 168};
  T[216] = rect{0, 0, 120, 168};
  // The landscape frame is 48 points wider than the upright one, 168 against 120. landscape_shift
  // depends on that difference, so the two have to change together.
  T[217] = rect{20, 16, 188, 142};
  T[218] = rect{0, 0, 168, 126};
  T[219] = rect{0, 0, 168, 126};
  T[220] = rect{0, 0, 36, 36};
  T[221] = rect{160, 16, 230, 34};
  T[222] = rect{232, 12, 292, 36};
  T[223] = rect{160, 46, 230, 64};
  // 100 points wide, while the five stars of 19 points take 95. A touch in the last 5 points
  // counts as the full score.
  T[224] = rect{232, 44, 332, 64};
  T[225] = rect{336, 44, 386, 64};
  T[226] = rect{400, 40, 560, 68};
  T[227] = rect{160, 74, 200, 92};
  T[228] = rect{200, 74, 720, 92};
  T[229] = rect{160, 96, 200, 114};
  T[230] = rect{200, 96, 440, 114};
  T[231] = rect{450, 96, 490, 114};
  T[232] = rect{490, 96, 560, 114};
  T[233] = rect{570, 96, 610, 114};
  T[234] = rect{610, 96, 730, 114};
  T[235] = rect{160, 118, 730, 184};
  T[236] = rect{20, 196, 110, 232};
  T[237] = rect{120, 196, 210, 232};
  T[238] = rect{120, 196, 330, 232};
  T[239] = rect{220, 196, 310, 232};
  T[241] = rect{320, 196, 410, 232};
  T[242] = rect{10, 240, 734, 694};
  T[243] = rect{55, 232, 75, 240};
  T[244] = rect{155, 232, 175, 240};
  T[246] = rect{0, 8, 724, 454};
  // Four poster cells fill the 724-point episode lists (whose margins are 0) edge to edge; the
  // picture, mark and label stand in the middle of each.
  T[247] = rect{0, 0, 181, 140};
  T[248] = rect{0, 0, 181, 140};
  T[249] = rect{10, 6, 170, 106};
  T[250] = rect{10, 6, 50, 26};
  T[251] = rect{10, 110, 170, 134};
  // 688 is the list's 724 less the margins of 16 and 20 that build_episode_list sets for text
  // rows. The download rows in T[262] use the same size.
  T[252] = rect{0, 0, 688, 56};
  T[253] = rect{10, 4, 200, 24};
  T[254] = rect{10, 28, 600, 52};
  T[255] = rect{640, 16, 680, 40};
  T[257] = rect{0, 8, 724, 454};
  T[258] = rect{0, 0, 181, 140};
  T[259] = rect{0, 0, 181, 140};
  T[262] = rect{0, 0, 688, 56};
  T[271] = rect{744, 0, 1024, 694};
  T[272] = rect{744, 0, 1024, 694};
  // With the left margin of 43 that related_answer sets, the cell ends at 273, inside the
  // 280-point column.
  T[273] = rect{0, 0, 230, 160};
  T[274] = rect{0, 0, 230, 150};
  T[275] = rect{0, 6, 100, 146};
  T[276] = rect{108, 10, 230, 30};
  T[277] = rect{108, 36, 230, 56};
  T[278] = rect{108, 62, 230, 82};
  T[280] = rect{0, 8, 724, 454};
  T[281] = rect{0, 0, 724, 80};
  T[282] = rect{16, 6, 400, 26};
  // Ends 8 points above the bottom of the 80-point cell. For a longer review the cell and this
  // rectangle grow by the same amount, so the gap stays.
  T[283] = rect{16, 30, 708, 72};
  T[284] = rect{420, 6, 600, 26};
  T[285] = rect{610, 8, 690, 22};
  T[286] = rect{16, 30, 500, 72};
}
