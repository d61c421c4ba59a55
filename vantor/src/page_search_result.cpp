// The search result page.
#include "page_search_result.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app.h"
#include "app_main.h"
#include "app_main_poster.h"
#include "app_main_table.h"
#include "common/qv_define.h"
#include "event/event.h"
#include "event/event_dispatcher.h"
#include "event/event_process.h"
#include "graphic/text/textenv.h"
#include "interface/linux/resource_path.h"
#include "movie_data_internal.h"
#include "movie_data_service.h"
#include "msg_wnd.h"
#include "page_browser.h"
#include "page_paint.h"
#include "poster_decode.h"
#include "resourcemanager/resource_manager.h"
#include "shell/app_module_scheduler.h"
#include "shell/history.h"
#include "shell/stat_action.h"
#include "vzm/vz_task_manager.h"
#include "widget/listviewex.h"
#include "widget/simple_widgets.h"
#include "widget/widget.h"
#include "window/window.h"

using page_paint::picture;
using page_paint::stretch;

namespace {

// The resource group most of this page's pictures come from. page_search_result_deactivate
// releases the group by the same name written out, so the two have to change together.
const char kGroup[] = "search_result_wnd";

// Rows of app_main_table, the layout table shared with the other pages.
// page_search_result_register fills the rows from kPosterPicture on; kPosterCell is not among
// them, so its size has to be in the table before a poster list is built.
enum : int32_t {
  kPosterCell = 148,
  kPosterPicture = 153,
  kShortList = 295,
  kLongList = 296,
  kHotList = 297,
  kViewModeBtn = 300,
  kListCell = 302,
  kSeparatorRow = 303,
  kReturnBtn = 304,
  kExitBtn = 306,
  kCellPicture = 307,
};

// One film of the answer, copied.
struct Film {
  // short_intro_len counts bytes of intro, not characters; add_cells cuts the intro at it.
  int32_t movie_id, year, pay_type, is_finished, episodes, action, short_intro_len;
  std::string title, single_intro, intro, score, director, artists, version, url_action;
};
// Made with new in page_search_result_build and held by the page as the untyped pointer answer.
// The page itself comes from calloc, so this part has to be deleted separately, through films_of.
struct Films {
  std::vector<Film> results, hot;
};

// A null C string becomes an empty one, since building a std::string from a null pointer is
// undefined.
std::string text(const vstring &v) {
  const char *s = vstring_cstr(&v);
  return s != nullptr ? s : "";
}

// Copies the films so that the second view can be built from them whenever the user switches,
// without going back to the service's record. The braces fill Film in the order its fields are
// declared: seven numbers, then eight empty strings, so a new field has to be added in both
// places. url_action is taken for action 1 alone, the case in which a click opens a web page.
std::vector<Film> copy_films(const MovieList &list) {
  std::vector<Film> out;
  for (LIST_NODE *n = LIST_BEGIN(list.movies); n != LIST_END(list.movies); n = LIST_NEXT(n)) {
    auto *m = static_cast<MovieInfo *>(LIST_VALUE(n));
    Film f{m->movie_id,
           m->year,
           m->pay_type,
           m->is_finished,
           m->episode_count,
           m->action,
           m->short_intro_len,
           {},
           {},
           {},
           {},
           {},
           {},
           {},
           {}};
    f.title = text(m->title);
    f.single_intro = text(m->single_intro);
    f.intro = text(m->intro);
    f.score = text(m->score);
    f.director = text(m->director);
    f.artists = text(m->artist);
    f.version = text(m->version_info);
    if (m->action == 1) f.url_action = text(m->url_action);
    out.push_back(std::move(f));
  }
  return out;
}

// Null until the first answer has been built, and again after deactivate has zeroed the page.
Films *films_of(page_search_result *p) {
  return static_cast<Films *>(p->answer);
}

eui_size size_of(widget *w) {
  eui_size s{0, 0};
  get_widget_size(w, &s);
  return s;
}

bool pressed(widget *w) {
  return (w->attributes & WIDGET_ATTR_PRESSED) != 0 || w->pressed_button != 0;
}

// Climbs from a widget to its window, whose data is the page. The data is set to null before a
// window is destroyed, so handlers must expect null here.
page_search_result *page_of(widget *w) {
  widget *win = w != nullptr ? get_owner_window(w) : nullptr;
  return win != nullptr ? static_cast<page_search_result *>(get_widget_data(win)) : nullptr;
}

// Moves the left, top and bottom edges but leaves the right one, so a left offset narrows the
// rectangle. For example {0, 110, 1024, 748} with 18, 5, 0 becomes {18, 115, 1024, 748}.
rect offset_rect(rect r, int32_t left, int32_t top, int32_t bottom) {
  return rect{r.left + left, r.top + top, r.right, r.bottom + bottom};
}

void click(int32_t code, int32_t a = 0) {
  stat_click_proc(nullptr, code, a, 0);
}

// The film was watched after the bookmarks were last cleared.
bool watched(int32_t movie_id) {
  history *h = nullptr;
  if (app_module_get_history(&h) != 0 || h == nullptr) return false;
  // The key uses episode -1, the same value the poster calls in add_cells pass for the film as a
  // whole. A record whose _state is 0 counts as not watched.
  history_vod_key key{movie_id, -1};
  history_vod_record record{};
  if (history_get_vod_record_36(h, &key, &record) != 0 || record._state == 0) return false;
  int32_t cleared = 0;
  vzm_settings_get_int_item("clear_cache_time", &cleared);
  // The comparison is strict: a record changed at the very moment of clearing counts as cleared.
  // While cleared is 0, a record with any positive time passes.
  return history_get_vod_record_modified_time(h, &key) > int64_t(cleared);
}

// ---- Painting ---------------------------------------------------------------------------------

void draw_poster(canvas *c, page_search_result_item *item, const rect &at) {
  // The layers go from back to front: frame, picture, watched mark, pay mark, version band. Where
  // a picture cannot be drawn a plain colour takes its place, except for the pay mark, which is
  // then left out.
  if (!stretch(c, picture("common", "poster_bg", "120_168"), at)) fill_canvas(c, 0xFFFFFFFFu, &at);
  // The frame shows 4 pixels wide on each side: for the poster cell's {17, 0, 137, 168} the
  // picture fills {21, 4, 133, 164}.
  rect pic{at.left + 4, at.top + 4, at.right - 4, at.bottom - 4};
  // item->picture is null before the decoded poster has come and again after the cell has left the
  // visible area; the shared placeholder is drawn in the meantime.
  if (!stretch(
          c,
          item->picture != nullptr ? item->picture : picture("common", "movie_prev_poster_120_168"),
          pic))
    fill_canvas(c, 0xFFB0B0B0u, &pic);
  if (item->watched &&
      !stretch(c, picture(kGroup, "movie_looked"), rect{at.left, at.top, at.left + 40, at.top + 40},
               BLEND_MODE_SRC_ALPHA_CHANNEL)) {
    rect mark{at.left, at.top, at.left + 24, at.top + 24};
    fill_canvas(c, 0xFF2E9B3Eu, &mark);
  }
  if (item->pay_type != 0)
    stretch(c, picture(kGroup, "movie_chargeable"),
            rect{at.right - 40, at.top, at.right, at.top + 40}, BLEND_MODE_SRC_ALPHA_CHANNEL);
  if (item->version != nullptr && item->version[0] != '\0') {
    rect band{at.left, at.bottom - 22, at.right, at.bottom};
    if (!stretch(c, picture("common", "movie_serialise_bg"), band, BLEND_MODE_SRC_ALPHA_CHANNEL))
      fill_canvas(c, 0xC0000000u, &band);
    page_paint::text(c, "12_white_center", item->version, band);
  }
}

// Also paints cells whose item has already been detached by on_cell_destroy: the background is
// cleared and nothing else is read.
int32_t render_poster_cell(widget *w, canvas *c, const rect *) {
  auto *item = static_cast<page_search_result_item *>(get_widget_data(w));
  eui_size s = size_of(w);
  rect all{0, 0, s.width, s.height};
  fill_canvas(c, 0x00000000u, &all);
  if (item == nullptr) return 0;
  draw_poster(c, item, rect{17, 0, 137, 168});
  page_paint::text(c, "16_black_left", item->title, rect{17, 172, s.width, 194});
  page_paint::text(c, "14_gray_left", item->single_intro, rect{17, 196, s.width, 216});
  return 0;
}

int32_t render_list_cell(widget *w, canvas *c, const rect *) {
  auto *item = static_cast<page_search_result_item *>(get_widget_data(w));
  eui_size s = size_of(w);
  rect all{0, 0, s.width, s.height};
  fill_canvas(c, 0x00000000u, &all);
  if (item == nullptr) return 0;
  // 90 by 126 pixels, the same proportions as the 120 by 168 the picture is decoded for, so
  // shrinking it does not distort it.
  draw_poster(c, item, rect{10, 10, 100, 136});
  page_paint::text(c, "16_black_left", item->title, rect{120, 10, 600, 34});
  page_paint::text(c, "16_green_right_bottom", item->score, rect{600, 10, 680, 34});
  page_paint::text(c, "12_green_left_bottom", "分", rect{682, 10, 700, 34});
  char year[32];
  snprintf(year, sizeof year, "%d", item->year);
  page_paint::text(c, "12_black_left", "上映日期 :", rect{120, 40, 190, 58});
  page_paint::text(c, "12_gray_left", year, rect{192, 40, 300, 58});
  page_paint::text(c, "12_black_left", "导演 :", rect{310, 40, 360, 58});
  page_paint::text(c, "12_gray_left", item->director, rect{362, 40, 600, 58});
  page_paint::text(c, "12_black_left", "主演 :", rect{120, 62, 170, 80});
  page_paint::text(c, "12_gray_left", item->artists, rect{172, 62, 900, 80});
  page_paint::text(c, "12_gray_left", item->short_intro, rect{120, 86, 900, 136}, true);
  stretch(c, picture(kGroup, "list_play_tip"), rect{910, 50, 950, 90}, BLEND_MODE_SRC_ALPHA);
  rect line{0, s.height - 1, s.width, s.height};
  if (!stretch(c, picture(kGroup, "cutline"), line)) fill_canvas(c, 0xFFD0D0D0u, &line);
  return 0;
}

int32_t render_separator(widget *w, canvas *c, const rect *) {
  eui_size s = size_of(w);
  rect all{0, 0, s.width, s.height};
  fill_canvas(c, 0x00000000u, &all);
  page_paint::text(c, "16_black_left", "昨天热搜影片", rect{10, 0, s.width, s.height});
  return 0;
}

// Draws the title and the line under it at the same places as render_result_window, so the header
// stays put when the result window replaces this one. It reads nothing from the page, which has no
// answer yet.
int32_t render_loading(widget *w, canvas *c, const rect *) {
  eui_size s = size_of(w);
  rect all{0, 0, s.width, s.height};
  fill_canvas(c, 0xFFE7E7E7u, &all);
  page_paint::text(c, "16_black_left_bold", "搜索结果", rect{78, 20, 400, 44});
  rect cut{0, 65, s.width, 66};
  if (!stretch(c, picture(kGroup, "cutline"), cut)) fill_canvas(c, 0xFFB8B8B8u, &cut);
  page_paint::text(c, "16_gray_center_bold", "加载中...", all);
  return 0;
}

int32_t render_result_window(widget *w, canvas *c, const rect *) {
  page_search_result *p = static_cast<page_search_result *>(get_widget_data(w));
  eui_size s = size_of(w);
  rect all{0, 0, s.width, s.height};
  fill_canvas(c, 0xFFE7E7E7u, &all);
  page_paint::text(c, "16_black_left_bold", "搜索结果", rect{78, 20, 400, 44});
  rect cut{0, 65, s.width, 66};
  if (!stretch(c, picture(kGroup, "cutline"), cut)) fill_canvas(c, 0xFFB8B8B8u, &cut);
  if (p == nullptr || films_of(p) == nullptr) return 0;
  // Everything below depends on the number of results: the sentence with the count, the hint for
  // an empty answer and the heading over the most searched films.
  size_t count = films_of(p)->results.size();
  // 关键字“key”搜索到 N 条结果
  // Each piece follows the one before at the width it measures in its font, so the key sits
  // close between its quotation marks whatever its letters.
  int32_t x = 18;
  // Draws one piece at x and moves x past it; after is an extra gap in pixels. With a missing
  // font, an empty text or a failed measurement the width counts as 0, so x moves by after alone.
  // A number measured 18 pixels wide with a gap of 5 moves the next piece 23 to the right.
  auto piece = [&](const char *font, const std::string &t, int32_t after) {
    eui_size size{0, 0};
    textenv *env = page_paint::font(font);
    if (env == nullptr || t.empty() ||
        get_single_line_text_extent(env, t.c_str(), int32_t(t.size()), &size) != 0)
      size.width = 0;
    page_paint::text(c, font, t.c_str(), rect{x, 74, s.width, 100});
    x += size.width + after;
  };
  piece("16_black_left", "关键字“", 0);
  piece("16_blue_left", p->key, 0);
  piece("16_black_left", "”搜索到 ", 0);
  char n[16];
  snprintf(n, sizeof n, "%d", int32_t(count));
  piece("16_red_left", n, 5);
  piece("16_black_left", "条结果", 0);
  if (count == 0) {
    const rect &r = app_main_table[kShortList];
    stretch(c, picture(kGroup, "result_none_hint"),
            rect{r.left + 18, r.top, r.left + 118, r.top + 100}, BLEND_MODE_SRC_ALPHA_CHANNEL);
    page_paint::text(c, "16_gray_left", "暂无搜索内容！您可以观看其他热搜影片",
                     rect{r.left + 130, r.top + 30, r.right, r.top + 60});
  }
  // The same limit of 5 as in build_posters, which makes a separate list of most searched films up
  // to that count. In list mode the heading is a row of the list (render_separator), so the window
  // does not draw it.
  if (p->view_mode == 0 && count <= 5) {
    const rect &h = app_main_table[kHotList];
    // Has to follow the 150 pixels by which build_posters lifts the hot list when there are no
    // results: the list then starts at 440 - 150 = 290 and the heading takes 264 to 290. Otherwise
    // the heading takes 414 to 440.
    int32_t top = h.top - (count == 0 ? 150 : 0);
    page_paint::text(c, "16_black_left", "昨天热搜影片", rect{h.left + 18, top - 26, h.right, top});
  }
  return 0;
}

// Shared by the return and exit buttons. The picture is picked by name and pressed state; the
// fallback colour keeps the button visible without it.
int32_t render_button(widget *w, canvas *c, const char *name, uint32_t fallback) {
  eui_size s = size_of(w);
  rect all{0, 0, s.width, s.height};
  fill_canvas(c, 0x00000000u, &all);
  if (!stretch(c, picture(kGroup, name, pressed(w) ? "down" : "normal"), all,
               BLEND_MODE_SRC_ALPHA_CHANNEL))
    fill_canvas(c, fallback, &all);
  return 0;
}
int32_t render_return(widget *w, canvas *c, const rect *) {
  return render_button(w, c, "return_btn", 0xFF909090u);
}
int32_t render_exit(widget *w, canvas *c, const rect *) {
  return render_button(w, c, "exit_btn", 0xFF909090u);
}
int32_t render_view_mode(widget *w, canvas *c, const rect *) {
  page_search_result *p = page_of(w);
  eui_size s = size_of(w);
  rect all{0, 0, s.width, s.height};
  fill_canvas(c, 0x00000000u, &all);
  // The button shows the view a press leads to, not the current one: in poster mode it carries the
  // list picture and label. Without a page it is drawn as in poster mode.
  bool posters = p == nullptr || p->view_mode == 0;
  if (!stretch(c, picture(kGroup, "view_mode_btn", posters ? "list" : "poster"), all,
               BLEND_MODE_SRC_ALPHA_CHANNEL))
    fill_canvas(c, 0xFFD8D8D8u, &all);
  page_paint::text(c, "16_gray_left", posters ? "列表" : "海报", rect{20, 0, s.width, s.height});
  return 0;
}

// ---- Posters ----------------------------------------------------------------------------------

// Rows from this many above the row on top to this many below it get their pictures decoded when
// a list stops.
constexpr int32_t kDecodeAbove = 6;
constexpr int32_t kDecodeBelow = 17;
// The limit holds for one queue. The list view has two, so up to 6 posters may be loading for it.
constexpr int32_t kPicturesAtOnce = 3;

// Asks for the cell's picture file decoded at the size of a layout entry (in pixels of the
// display), off the UI thread: the cell keeps its placeholder until the picture comes
// (on_cell_picture). A newer request supersedes one under way. false when nothing was asked.
bool ask_picture(widget *cell, page_search_result_item *item, int32_t entry) {
  const char *path = vstring_cstr(&item->picture_path);
  if (path == nullptr || path[0] == '\0') return false;
  // The layout table is in layout units while the decoder wants display pixels: the 120 by 168
  // entry is asked as 240 by 336 at scale 2. Scales other than 2 count as 1.
  int32_t scale = movie_data_display_scale() == 2 ? 2 : 1;
  // Raised before the request, so an answer still under way for an older one no longer matches in
  // on_cell_picture. That holds even if the new request fails; picture_pending is then 0 and the
  // next stop of the list may ask again.
  ++item->picture_serial;
  item->picture_pending =
      poster_decode_request(cell, path, rect_width(&app_main_table[entry]) * scale,
                            rect_height(&app_main_table[entry]) * scale, item->picture_serial,
                            nullptr) == 0
          ? 1
          : 0;
  return item->picture_pending != 0;
}

// The list a cell lies in, or null.
widget *list_of(page_search_result *p, widget *cell) {
  // Climbs the parents from the cell itself. With no page, or a cell outside the three lists, the
  // result is null and the caller repaints just the cell.
  for (widget *w = cell; w != nullptr && p != nullptr; w = get_parent_widget(w))
    if (w == p->result_list || w == p->hot_list || w == p->list_view) return w;
  return nullptr;
}

// The decoded picture of the last request: the cell takes it and is repainted. The pictures come
// in batches: the list is repainted as a whole (one region for every cell that took a picture in
// this pass, where each cell on its own would cost a walk of the window's views).
int32_t on_cell_picture(widget *w, int32_t, void *param, int32_t *) {
  auto *item = static_cast<page_search_result_item *>(get_widget_data(w));
  auto *answer = static_cast<poster_decoded *>(param);
  // Turns away answers that are no longer wanted: the cell has gone out of sight (on_cell_visible
  // clears the pending flag) or a newer request has raised the serial. The picture then stays with
  // the answer.
  if (item == nullptr || answer == nullptr || item->picture_pending == 0 ||
      answer->serial != item->picture_serial)
    return 0;
  item->picture_pending = 0;
  // No picture came with the answer. The pending flag is already cleared, so on_list_stopped can
  // ask for this cell again.
  if (answer->picture == nullptr) return 0;
  if (item->picture != nullptr) destroy_canvas(item->picture);
  item->picture = answer->picture;
  // Taking the pointer out hands the canvas to the cell, which destroys it on replacement, on
  // leaving the visible area or with itself.
  answer->picture = nullptr;
  widget *list = list_of(item->page, w);
  page_paint::repaint(list != nullptr ? list : w);
  return 0;
}

// A poster queue's answer for a cell: the picture's path kept and its canvas asked for (the cell
// is repainted when it comes). 0 when the picture was taken.
int32_t on_poster(int32_t, widget *cell, void *answer) {
  if (cell == nullptr || answer == nullptr || !is_widget_valid(cell)) return -1;
  auto *item = static_cast<page_search_result_item *>(get_widget_data(cell));
  const char *path = vstring_cstr(&static_cast<MoviePoster *>(answer)->path);
  if (item == nullptr || path == nullptr || path[0] == '\0') return -1;
  // The old path goes first, as constructing over it would lose its memory. The new text belongs
  // to the answer, so it is still there to copy from.
  vstring_destruct(&item->picture_path);
  vstring_construct_from_cstr(&item->picture_path, path, uint32_t(strlen(path)));
  // The result is not needed: the path is stored by now, so if nothing could be asked,
  // on_list_stopped tries again from the file.
  ask_picture(cell, item, kCellPicture);
  return 0;
}

// A cell leaving the list's visible area gives its decoded picture up, and a picture still on
// its way will not be taken.
int32_t on_cell_visible(widget *w, int32_t, void *param, int32_t *) {
  // A non-zero parameter means the cell is not leaving, and then nothing is given up.
  if (intptr_t(param) != 0) return 0;
  auto *item = static_cast<page_search_result_item *>(get_widget_data(w));
  if (item == nullptr) return 0;
  if (item->picture != nullptr) {
    destroy_canvas(item->picture);
    item->picture = nullptr;
  }
  // The path is kept while the picture goes, so on_list_stopped can have the file decoded again
  // once the cell is back near the top row.
  ++item->picture_serial;
  item->picture_pending = 0;
  return 0;
}

// Takes the pointer by reference and nulls it, so the queues can be dropped again, as happens when
// a page is deactivated and then destroyed.
void drop_queue(app_main_poster *&queue) {
  if (queue != nullptr) app_main_poster_destroy(queue);
  queue = nullptr;
}

void drop_queues(page_search_result *p) {
  drop_queue(p->result_queue);
  drop_queue(p->hot_queue);
  drop_queue(p->list_result_queue);
  drop_queue(p->list_hot_queue);
}

// A queue for the films of a list (none for an empty one), owned by the list: answers arriving
// after the list is gone are dropped.
app_main_poster *make_queue(widget *list, size_t films) {
  app_main_poster *queue = nullptr;
  // Null stands both for an empty list and for a failed creation. add_cells and start_from accept
  // it: the cells are made as usual and nothing is downloaded.
  if (films == 0 || app_main_poster_create(&queue, uint32_t(films), list) != 0) return nullptr;
  app_main_poster_set_max_loading_count(queue, kPicturesAtOnce);
  return queue;
}

// The queue starts from the list's row on top, counted from the queue's first row.
void start_from(app_main_poster *queue, int32_t top, int32_t first_row) {
  // The test for an empty queue has to come first: std::clamp with an upper bound of -1 below a
  // lower bound of 0 is undefined.
  if (queue == nullptr || queue->count == 0) return;
  // Turns a list row into a queue index. If the second queue's films begin at row 9, row 12 on top
  // gives index 3, while row 2 gives -7 and is clamped to 0.
  int32_t index = std::clamp(top - first_row, 0, int32_t(queue->count) - 1);
  app_main_poster_set_index(queue, uint32_t(index));
  app_main_poster_start_download(queue);
}

// The queues of a list with the row of each one's first film.
struct ListQueues {
  // The first queue's films begin at row 0; second is used by the list view alone, with second_row
  // as the row of its first film.
  app_main_poster *first = nullptr, *second = nullptr;
  int32_t second_row = 0;
};
ListQueues queues_of(page_search_result *p, widget *list) {
  if (list == p->result_list) return {p->result_queue, nullptr, 0};
  if (list == p->hot_list) return {p->hot_queue, nullptr, 0};
  if (list == p->list_view) {
    // Results, then the separator row, then the most searched films.
    Films *films = films_of(p);
    int32_t results = films != nullptr ? int32_t(films->results.size()) : 0;
    // The 1 is the separator row: with 8 results they take rows 0 to 7, the separator is row 8 and
    // the first most searched film is row 9.
    return {p->list_result_queue, p->list_hot_queue, results + 1};
  }
  return {};
}

// The list stopped scrolling: the queues go on from the row on top, and the cells near it whose
// picture file is already here get their canvas back.
int32_t on_list_stopped(widget *list, int32_t, void *, int32_t *) {
  page_search_result *p = page_of(list);
  if (p == nullptr) return 0;
  // The list may report a negative row; that is taken as the start of the list.
  int32_t top = std::max(listviewex_get_row_on_top_of_screen(list), 0);
  ListQueues q = queues_of(p, list);
  start_from(q.first, top, 0);
  start_from(q.second, top, q.second_row);
  int32_t rows = listviewex_get_row_num(list);
  // With row 10 on top this covers rows 4 to 27, and with row 2 on top it starts at 0. The window
  // is wider than the screen's first line because in the poster views several rows, one film each,
  // share a line.
  for (int32_t r = std::max(top - kDecodeAbove, 0); r < rows && r <= top + kDecodeBelow; ++r) {
    widget *cell = listviewex_get_cell(list, r, 0);
    auto *item =
        cell != nullptr ? static_cast<page_search_result_item *>(get_widget_data(cell)) : nullptr;
    // The separator row has no item, and a cell with a picture or a request under way needs no new
    // one.
    if (item == nullptr || item->picture != nullptr || item->picture_pending != 0) continue;
    const char *path = vstring_cstr(&item->picture_path);
    // A path may outlive its file; such a cell keeps the placeholder.
    if (path == nullptr || path[0] == '\0' || access(path, R_OK) != 0) continue;
    ask_picture(cell, item, kPosterPicture);
  }
  return 0;
}

// A new list acts as if it had stopped once its first paint is out: the queues start from the
// row on top and the stored pictures near it are asked for (they are decoded off the UI thread;
// the page shows at once with placeholders).
void after_first_paint(widget *list) {
  if (list == nullptr) return;
  // The event is posted instead of calling on_list_stopped directly, so building the page returns
  // first. If posting fails the event is still ours and has to be destroyed here.
  event *ev = create_event(list, EUI_EVENT_STOP_SCROLLING, nullptr, nullptr);
  if (ev != nullptr && post_event(ev) != 0) destroy_event(ev);
}

// ---- Cells ------------------------------------------------------------------------------------

char *dup(const std::string &s) {
  // The copy comes from malloc and is released with free in on_cell_destroy.
  return strdup(s.c_str());
}

int32_t on_cell_destroy(widget *w, int32_t, void *, int32_t *) {
  auto *item = static_cast<page_search_result_item *>(get_widget_data(w));
  // Cleared before anything is freed, so a handler or paint that still reaches this widget finds
  // no item instead of freed memory.
  set_widget_data(w, nullptr);
  if (item == nullptr) return 0;
  for (char *t : {item->title, item->single_intro, item->short_intro, item->score, item->director,
                  item->artists, item->version, item->url_action})
    free(t);
  if (item->picture != nullptr) destroy_canvas(item->picture);
  vstring_destruct(&item->picture_path);
  free(item);
  return 0;
}

int32_t on_cell_click(widget *w, int32_t, void *, int32_t *) {
  auto *item = static_cast<page_search_result_item *>(get_widget_data(w));
  app_main_module *m = app_main_module_get();
  if (item == nullptr || m == nullptr) return 0;
  // Clicks on most searched films and on results are counted under different codes, with the
  // film's id.
  click(item->most_searched ? 0x1040300 : 0x1040200, item->movie_id);
  // Action 1 means the film is a web link: it opens in the browser page at url_action. Other
  // actions open the detail page by film id.
  if (item->action == 1) {
    app_main_browser_block block{};
    snprintf(block._address, sizeof block._address, "%s",
             item->url_action != nullptr ? item->url_action : "");
    block._link_handler = reinterpret_cast<app_main_link_handler>(page_browser_handle_link);
    block._opening_mode = PAGE_BROWSER_MODE_WEB_LINK;
    app_main_change_state(&m->_page, APP_MAIN_KIND_BROWSER, &block);
    return 0;
  }
  app_main_detail_block block{};
  block._movie_id = item->movie_id;
  // Points at the item's own text, which on_cell_destroy frees together with the cell.
  block._title = item->title;
  block._source_list = 4;
  app_main_change_state(&m->_page, APP_MAIN_KIND_DETAIL, &block);
  return 0;
}

// One cell per film into the list; false when a cell could not be made (the rest is skipped).
bool add_cells(page_search_result *p, widget *list, const std::vector<Film> &films, bool poster,
               bool most_searched, app_main_poster *queue) {
  const rect &size = app_main_table[poster ? kPosterCell : kListCell];
  for (const Film &f : films) {
    auto *item = static_cast<page_search_result_item *>(calloc(1, sizeof(page_search_result_item)));
    if (item == nullptr) return false;
    item->win = p->win;
    item->movie_id = f.movie_id;
    item->title = dup(f.title);
    item->single_intro = dup(f.single_intro);
    // The intro is cut to short_intro_len bytes but not past its end. For an intro of 200 bytes, a
    // length of 60 keeps 60, a length of 500 keeps 200, and 0 or less keeps the whole text.
    size_t cut = f.short_intro_len > 0 ? std::min(size_t(f.short_intro_len), f.intro.size())
                                       : f.intro.size();
    item->short_intro = dup(f.intro.substr(0, cut));
    item->year = f.year;
    item->score = dup(f.score.empty() ? "0.0" : f.score);
    item->director = dup(f.director);
    item->artists = dup(f.artists);
    item->version = dup(f.version);
    item->pay_type = f.pay_type;
    item->is_finished = f.is_finished;
    item->total_episode_num = f.episodes;
    item->watched = watched(f.movie_id) ? 1 : 0;
    // Constructed empty even when no poster is known, because on_poster and on_cell_destroy
    // destruct it.
    vstring_construct(&item->picture_path);
    item->page = p;
    item->action = f.action;
    item->url_action = dup(f.url_action);
    item->most_searched = most_searched ? 1 : 0;
    widget *cell = create_widget(f.movie_id, list, &size, 1, 0, WIDGET_TYPE_PLAIN);
    if (cell == nullptr) {
      free(item);
      return false;
    }
    // From here on the cell owns the item: with the destroy handler connected on the next line,
    // the failure path below needs just destroy_widget to free both.
    set_widget_data(cell, item);
    connect_event(cell, EUI_EVENT_DESTROY, nullptr, on_cell_destroy, 0);
    set_widget_render_handler(cell, poster ? render_poster_cell : render_list_cell);
    connect_event(cell, EUI_EVENT_CLICK, nullptr, on_cell_click, 0);
    connect_event(cell, EUI_EVENT_VISIBLE_AREA_CHANGE, nullptr, on_cell_visible, 0);
    connect_event(cell, POSTER_DECODE_EVENT, nullptr, on_cell_picture, 0);
    CROSSLINK_NODE *row = listviewex_add_row(list, 1);
    if (row == nullptr || listviewex_add_row_cell(list, row, cell, 0, nullptr) != 0) {
      destroy_widget(cell);
      return false;
    }
    // A picture already stored is drawn from its file; the others are asked by the queue.
    vstring stored;
    vstring_construct(&stored);
    bool have = movie_data_try_get_movie_poster(f.movie_id, -1, POSTER_FILM, &stored) == 0;
    if (have) {
      vstring_destruct(&item->picture_path);
      const char *path = vstring_cstr(&stored);
      vstring_construct_from_cstr(&item->picture_path, path, uint32_t(strlen(path)));
    }
    vstring_destruct(&stored);
    if (queue != nullptr) {
      // Films whose poster is already stored are added too, marked as having nothing to load. That
      // keeps queue index and film position equal, which start_from relies on when it turns a row
      // into an index.
      app_main_poster_item entry{cell,
                                 f.movie_id,
                                 -1,
                                 0,
                                 POSTER_FILM,
                                 on_poster,
                                 have ? APP_MAIN_POSTER_NOTHING : APP_MAIN_POSTER_WAITING};
      app_main_poster_add(queue, &entry);
    }
  }
  return true;
}

// Needs the page's films: page_search_result_build stores them first and on_view_mode checks for
// them. The lists are built once; later calls show them again with their cells and scroll position
// kept.
void build_posters(page_search_result *p) {
  if (p->result_list != nullptr) {
    set_widget_visible(p->result_list, 1);
    if (p->hot_list != nullptr) set_widget_visible(p->hot_list, 1);
    return;
  }
  Films *films = films_of(p);
  size_t count = films->results.size();
  widget *base = &p->win->base;
  // More than 5 results get the whole height, {18, 115, 1024, 748}, and the most searched films
  // are not shown in this view. With 5 or fewer, a short result list is followed by a second list
  // of those films.
  if (count > 5) {
    rect r = offset_rect(app_main_table[kLongList], 18, 5, 0);
    p->result_list = create_listviewex(PAGE_SEARCH_RESULT_LIST_ID, base, &r, 1, 0, 0, 1);
  } else {
    rect r = offset_rect(app_main_table[kShortList], 18, 0, count == 0 ? 150 : 0);
    p->result_list = create_listviewex(PAGE_SEARCH_RESULT_LIST_ID, base, &r, 1, 0, 0, 1);
    rect h = app_main_table[kHotList];
    int32_t up = count == 0 ? 150 : 0;
    // Top and bottom move together, so the height stays 308: {18, 440, 1024, 748} with results,
    // {18, 290, 1024, 598} without. render_result_window places the heading by the same 150.
    rect hr{h.left + 18, h.top - up, h.right, h.bottom - up};
    p->hot_list = create_listviewex(PAGE_SEARCH_RESULT_HOT_LIST_ID, base, &hr, 1, 0, 0, 1);
  }
  for (widget *l : {p->result_list, p->hot_list}) {
    if (l == nullptr) continue;
    // Each film is a row of one cell: the cells of column 0 flow over the width.
    listviewex_set_main_attr(l, -1, 0);
    if (!(l == p->result_list && count == 0)) listviewex_use_scrollbar(l);
    listviewex_set_left_margin(l, 7);
    listviewex_set_right_margin(l, 6);
    listviewex_set_top_margin(l, 15);
    listviewex_set_bottom_margin(l, 10);
    listviewex_set_show_style(l, LISTVIEW_STYLE_MAIN_LINE);
    connect_event(l, EUI_EVENT_STOP_SCROLLING, nullptr, on_list_stopped, 0);
  }
  if (p->result_list != nullptr) {
    p->result_queue = make_queue(p->result_list, count);
    if (add_cells(p, p->result_list, films->results, true, false, p->result_queue)) {
      listviewex_add_cell_finish_func(p->result_list);
      // The position saved by page_search_result_deactivate, restored after the cells are in, when
      // the list has content to scroll. The hot list has no saved position.
      eui_point at{p->poster_offset[0], p->poster_offset[1]};
      listviewex_set_offset(p->result_list, &at, 0);
    }
  }
  if (p->hot_list != nullptr) {
    p->hot_queue = make_queue(p->hot_list, films->hot.size());
    if (add_cells(p, p->hot_list, films->hot, true, true, p->hot_queue))
      listviewex_add_cell_finish_func(p->hot_list);
  }
  for (widget *l : {p->result_list, p->hot_list}) after_first_paint(l);
}

void build_list_mode(page_search_result *p) {
  if (p->list_view != nullptr) {
    set_widget_visible(p->list_view, 1);
    return;
  }
  Films *films = films_of(p);
  // Without results the list starts at 110 + 116 = 226, below the hint that render_result_window
  // draws from 110 to 210. With results it starts at 115.
  rect r = offset_rect(app_main_table[kLongList], 0, films->results.empty() ? 116 : 5, 0);
  p->list_view = create_listviewex(PAGE_SEARCH_RESULT_LIST_MODE_ID, &p->win->base, &r, 1, 0, 0, 1);
  if (p->list_view == nullptr) return;
  // Film rows are 150 high and the separator row 40, so the list cannot assume one size for its
  // cells.
  listviewex_set_different_cell_size(p->list_view);
  listviewex_use_scrollbar(p->list_view);
  connect_event(p->list_view, EUI_EVENT_STOP_SCROLLING, nullptr, on_list_stopped, 0);
  p->list_result_queue = make_queue(p->list_view, films->results.size());
  bool ok = add_cells(p, p->list_view, films->results, false, false, p->list_result_queue);
  if (ok && !films->hot.empty()) {
    widget *sep =
        create_widget(1, p->list_view, &app_main_table[kSeparatorRow], 1, 0, WIDGET_TYPE_PLAIN);
    CROSSLINK_NODE *row = sep != nullptr ? listviewex_add_row(p->list_view, 1) : nullptr;
    if (row != nullptr) {
      set_widget_render_handler(sep, render_separator);
      listviewex_add_row_cell(p->list_view, row, sep, 0, nullptr);
      // A second queue, so that the separator row does not shift the count: each queue's index 0
      // is the first film of its own part.
      p->list_hot_queue = make_queue(p->list_view, films->hot.size());
      add_cells(p, p->list_view, films->hot, false, true, p->list_hot_queue);
    }
  }
  listviewex_add_cell_finish_func(p->list_view);
  eui_point at{p->list_offset[0], p->list_offset[1]};
  listviewex_set_offset(p->list_view, &at, 0);
  after_first_paint(p->list_view);
}

int32_t on_view_mode(widget *w, int32_t, void *, int32_t *) {
  page_search_result *p = page_of(w);
  if (p == nullptr || films_of(p) == nullptr) return 0;
  click(0x1040100);
  page_search_result_set_view_mode(nullptr, p, p->view_mode == 0 ? 1 : 0);
  // The whole window is repainted, because the heading over the most searched films and the label
  // of the view button depend on view_mode as well as the lists do.
  invalidate_widget(&p->win->base, nullptr);
  return 0;
}

int32_t on_return(widget *w, int32_t, void *, int32_t *) {
  page_search_result *p = page_of(w);
  app_main_module *m = app_main_module_get();
  if (p == nullptr || m == nullptr) return 0;
  click(0x1040400);
  app_main_search_request request{};
  // The search page gets the search type back, but not the key.
  request._search_type = p->search_type;
  app_main_change_state(&m->_page, APP_MAIN_KIND_SEARCH, &request);
  return 0;
}

int32_t on_exit(widget *, int32_t, void *, int32_t *) {
  app_main_module *m = app_main_module_get();
  if (m == nullptr) return 0;
  click(0x1040500);
  app_main_change_state(&m->_page, APP_MAIN_KIND_MAIN, nullptr);
  return 0;
}

// The place comes from row of the layout table. The button's own text is empty since the paint
// handler draws everything.
widget *make_button(page_search_result *p, int32_t id, int32_t row, render_handler paint,
                    event_handler handler) {
  widget *b = create_button(id, &p->win->base, &app_main_table[row], 1, 0, "");
  if (b == nullptr) return nullptr;
  set_widget_render_handler(b, paint);
  connect_event(b, EUI_EVENT_CLICK, nullptr, handler, 0);
  return b;
}

int32_t on_window_destroy(widget *w, int32_t, void *, int32_t *) {
  auto *p = static_cast<page_search_result *>(get_widget_data(w));
  set_widget_data(w, nullptr);
  // Does its work when the window goes away other than through build, deactivate or destroy; these
  // set the window's data to null first. The comparison keeps an older window from clearing the
  // fields of its successor.
  if (p != nullptr && p->win == reinterpret_cast<window *>(w)) {
    p->win = nullptr;
    p->result_list = p->hot_list = p->list_view = nullptr;
    drop_queues(p);
  }
  return 0;
}

// Used for the loading window and for the result window that replaces it; both get the return
// button, so the user can leave while the search is running. With visible 0 the window stays
// hidden until the caller shows it.
window *make_window(page_search_result *p, render_handler paint, int32_t visible) {
  rect all{0, 0, 1024, 748};
  window *win = create_window(PAGE_SEARCH_RESULT_WINDOW_ID, &all, 0, 0);
  if (win == nullptr) return nullptr;
  // This is what page_of and the window's paint handlers read to find the page.
  set_widget_data(&win->base, p);
  set_window_render_handler(win, paint);
  connect_event(&win->base, EUI_EVENT_DESTROY, nullptr, on_window_destroy, 0);
  p->win = win;
  make_button(p, PAGE_SEARCH_RESULT_RETURN_ID, kReturnBtn, render_return, on_return);
  if (visible) show_window(win, 1);
  return win;
}

// Declared ahead because the two call in a circle: request_results passes on_results, which may
// open the network question, and its answer asks again.
int32_t request_results(page_search_result *p);

int32_t on_network_choice(int32_t index, void *user) {
  auto *p = static_cast<page_search_result *>(user);
  if (index == 0) {
    // The first choice repeats the search. The window must still be there, since request_results
    // takes the requester id from it.
    if (p != nullptr && p->win != nullptr) request_results(p);
  } else {
    app_module_scheduler *s = nullptr;
    int32_t current = 0;
    if (app_module_get_module_scheduler(&s) == 0 &&
        app_module_scheduler_get_current_module(s, &current) == 0) {
      // Static, so the pointer handed to the scheduler stays valid after this function returns.
      static int32_t zero[4];
      app_module_scheduler_switch(s, APP_MODULE_LOCAL, current, nullptr, zero, 0, APP_MODULE_MAIN);
    }
  }
  return 0;
}

int32_t on_results(MovieDataResult *result) {
  // The id of the asking window is checked before the page pointer is touched: if that window is
  // gone, the answer is refused without reading a page that may have gone with it. This also
  // refuses a second answer to a request whose loading window has been replaced.
  if (result == nullptr || result->requester_data == nullptr ||
      !is_widget_internal_id_valid(uint32_t(result->requester_id)))
    return -1;
  auto *p = static_cast<page_search_result *>(result->requester_data);
  if (p->win == nullptr) return -1;
  if (result->status == MOVIE_DATA_DOWNLOAD_FAILED) {
    app_common_show_network_problem_wnd(on_network_choice, p);
    return 0;
  }
  // Other states, or an answer without a record, leave the loading window as it is.
  if (result->status != MOVIE_DATA_OK || result->record == nullptr) return 0;
  return page_search_result_build(p, static_cast<SearchResult *>(result->record));
}

// Needs p->win: the window's internal id identifies the request, and on_results uses it to tell
// whether the asker still exists. The keyword is a temporary copy, released after the call
// whatever it returns.
int32_t request_results(page_search_result *p) {
  MovieDataQuery query{};
  query.requester_id = int32_t(get_widget_internal_id(&p->win->base));
  query.requester_data = p;
  // The catalogue service percent-encodes the keyword into the address.
  vstring_construct_from_cstr(&query.keyword, p->key, uint32_t(strlen(p->key)));
  query.search_type = p->search_type;
  int32_t ret = movie_data_get_search_result(&query, on_results);
  vstring_destruct(&query.keyword);
  return ret;
}

}  // namespace

int32_t page_search_result_create(page_search_result **out) {
  if (out == nullptr) return -1;
  *out = static_cast<page_search_result *>(calloc(1, sizeof(page_search_result)));
  // The zeroed memory matters: null lists, queues and answer are how the other functions know that
  // something has not been built yet.
  return *out != nullptr ? 0 : QV_ERR_OUT_OF_MEMORY;
}

int32_t page_search_result_destroy(page_search_result *page) {
  if (page == nullptr) return 0;
  drop_queues(page);
  if (page->win != nullptr) {
    // Detaches the page first, so on_window_destroy finds none and leaves the fields to this
    // function. After a deactivate the page is already zeroed and there is little left but to free
    // it.
    set_widget_data(&page->win->base, nullptr);
    destroy_window(page->win);
  }
  delete films_of(page);
  vstring_destruct(&page->key_string);
  free(page);
  return 0;
}

// Copies the request into the page, loads the pictures' description, shows the loading window and
// then asks the catalogue; the result window comes later, through on_results and
// page_search_result_build. The returned value is that of the request, so on a failure there the
// loading window is already up.
int32_t page_search_result_activate(page_search_result *page, app_main_param_data *block) {
  if (page == nullptr || block == nullptr) return -1;
  const app_main_search_result_block &b = block->_search_result;
  snprintf(page->key, sizeof page->key, "%s", b._key);
  vstring_construct_from_cstr(&page->key_string, page->key, uint32_t(strlen(page->key)));
  page->search_type = b._search_type;
  // A mode other than 1 counts as posters.
  page->view_mode = b._view_mode == 1 ? 1 : 0;
  // On coming back to this page these hold what page_search_result_deactivate saved; the build
  // functions apply them once their lists are filled.
  memcpy(page->poster_offset, b._first_offset, sizeof page->poster_offset);
  memcpy(page->list_offset, b._second_offset, sizeof page->list_offset);
  const char *folder = get_resource_path();
  if (folder != nullptr)
    load_resource_from_xmlfile((std::string(folder) + "page_search_result_res.xml").c_str());
  if (make_window(page, render_loading, 1) == nullptr) return 1025;
  set_widget_animation(&page->win->base, 6, 0.5, 0);
  return request_results(page);
}

int32_t page_search_result_deactivate(page_search_result *page, app_main_param_data *block) {
  if (page == nullptr) return -1;
  if (block != nullptr) {
    app_main_search_result_block &b = block->_search_result;
    // The state has to be read before the window is destroyed, because the lists go with it. A
    // view that was not built leaves its offset in the block as it was, so the position from an
    // earlier visit is kept.
    eui_point at{0, 0};
    if (page->result_list != nullptr && listviewex_get_offset(page->result_list, &at) == 0) {
      b._first_offset[0] = at.x;
      b._first_offset[1] = at.y;
    }
    if (page->list_view != nullptr && listviewex_get_offset(page->list_view, &at) == 0) {
      b._second_offset[0] = at.x;
      b._second_offset[1] = at.y;
    }
    snprintf(b._key, sizeof b._key, "%s", page->key);
    b._view_mode = page->view_mode;
  }
  drop_queues(page);
  if (page->win != nullptr) {
    set_widget_data(&page->win->base, nullptr);
    destroy_window(page->win);
  }
  delete films_of(page);
  vstring_destruct(&page->key_string);
  // Clears the pointers to what was just released, so a following activate or destroy starts from
  // an empty page.
  memset(page, 0, sizeof *page);
  resourcemanager_release_group("search_result_wnd");
  return 0;
}

int32_t page_search_result_build(page_search_result *p, const SearchResult *answer) {
  if (p == nullptr || answer == nullptr) return -1;
  // The copy is made before the former films are deleted and the windows exchanged, so the rest of
  // the build works from the page's own data.
  auto *films = new Films{copy_films(answer->results), copy_films(answer->recommended)};
  delete films_of(p);
  p->answer = films;
  // The result window takes the loading window's place.
  int32_t visible = 1;
  // The queues belong to lists of the old window and have to go before it does. The list pointers
  // are cleared as well, or the build functions would take the old lists for finished ones and
  // merely show them.
  drop_queues(p);
  p->result_list = p->hot_list = p->list_view = nullptr;
  if (p->win != nullptr) {
    window *loading = p->win;
    // A visible loading window is replaced by one shown at once. If it was hidden, the new window
    // is filled first and shown at the end, so the result window ends up shown in both cases.
    visible = is_widget_visible(&loading->base);
    set_widget_data(&loading->base, nullptr);
    destroy_window(loading);
    p->win = nullptr;
  }
  if (make_window(p, render_result_window, visible) == nullptr) return 1025;
  make_button(p, PAGE_SEARCH_RESULT_EXIT_ID, kExitBtn, render_exit, on_exit);
  make_button(p, PAGE_SEARCH_RESULT_VIEW_MODE_ID, kViewModeBtn, render_view_mode, on_view_mode);
  if (p->view_mode == 1)
    build_list_mode(p);
  else
    build_posters(p);
  if (!visible) show_window(p->win, 1);
  return 0;
}

// Hides the lists of the view being left and builds or shows those of the other. Hidden lists are
// kept, so switching back costs no rebuild, and deactivate can still read both scroll positions. A
// mode other than 1 selects posters.
int32_t page_search_result_set_view_mode(widget *list, page_search_result *page, int32_t mode) {
  (void)list;
  if (page == nullptr || page->win == nullptr) return -1;
  if (mode == 1) {
    if (page->result_list != nullptr) set_widget_visible(page->result_list, 0);
    if (page->hot_list != nullptr) set_widget_visible(page->hot_list, 0);
    page->view_mode = 1;
    build_list_mode(page);
  } else {
    if (page->list_view != nullptr) set_widget_visible(page->list_view, 0);
    page->view_mode = 0;
    build_posters(page);
  }
  return 0;
}

namespace {

// The four functions from here on adapt the page's typed functions to the untyped table of page
// operations that the main module calls.
int32_t kind_create(void **page) {
  return page_search_result_create(reinterpret_cast<page_search_result **>(page));
}
int32_t kind_activate(void *page, app_main_param_data *state) {
  return page_search_result_activate(static_cast<page_search_result *>(page), state);
}
int32_t kind_deactivate(void *page, app_main_param_data *state) {
  return page_search_result_deactivate(static_cast<page_search_result *>(page), state);
}
int32_t kind_destroy(void *page) {
  return page_search_result_destroy(static_cast<page_search_result *>(page));
}
// The order is fixed by app_main_page_ops: create, activate, deactivate, destroy; the last entry
// is not provided by this page.
const app_main_page_ops kOps = {kind_create, kind_activate, kind_deactivate, kind_destroy, nullptr};

}  // namespace

void page_search_result_register(void) {
  // The layout has to be in place before a page is activated, as windows, buttons and cells read
  // their rectangles from the table when they are made.
  app_main_table[kPosterPicture] = rect{0, 0, 120, 168};
  app_main_table[kShortList] = rect{0, 110, 1024, 400};
  app_main_table[kLongList] = rect{0, 110, 1024, 748};
  // The 40 pixels between the short list's end at 400 and this top hold the heading over the most
  // searched films. The bottom matches the window's height of 748.
  app_main_table[kHotList] = rect{0, 440, 1024, 748};
  app_main_table[kViewModeBtn] = rect{800, 14, 900, 52};
  app_main_table[kListCell] = rect{0, 0, 980, 150};
  app_main_table[kSeparatorRow] = rect{0, 0, 980, 40};
  app_main_table[kReturnBtn] = rect{0, 0, 70, 66};
  app_main_table[kExitBtn] = rect{944, 8, 1004, 58};
  // Kept at the size of kPosterPicture: a poster just downloaded is decoded by this row and one
  // decoded again after scrolling by the other, so a difference would show as a change in
  // sharpness.
  app_main_table[kCellPicture] = rect{0, 0, 120, 168};
  if (app_main_get_page_ops(APP_MAIN_KIND_SEARCH_RESULT) == nullptr)
    app_main_register_page(APP_MAIN_KIND_SEARCH_RESULT, &kOps);
}
