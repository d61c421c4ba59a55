// The category page: filter frame, list pages, batches of cells, posters and the saved place.
#include "page_category.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "app.h"
#include "app_main.h"
#include "app_main_table.h"
#include "canvas/canvas.h"
#include "common/qv_define.h"
#include "event/event.h"
#include "event/event_dispatcher.h"
#include "event/event_process.h"
#include "graphic/bitmap/blend.h"
#include "interface/linux/resource_path.h"
#include "movie_data_internal.h"
#include "movie_data_service.h"
#include "msg_wnd.h"
#include "page_paint.h"
#include "poster_decode.h"
#include "shell/history.h"
#include "shell/stat_action.h"
#include "ui_resource.h"
#include "vstring.h"
#include "vzm/vz_task_manager.h"
#include "widget/container.h"
#include "widget/listviewex.h"
#include "widget/simple_widgets.h"
#include "window/window.h"

namespace {

// Shows a channel's films as a scrolling list of cells under a bar of filters. Activation builds
// the page widgets and asks for the filter frame; frame_answer stores the frame and asks for a
// film list, and list_answer copies that list and has build_batch turn it into rows, one batch at
// a time. Answers come back later, so each is matched to the page by widget id before the page is
// touched. Posters arrive separately: a path is found or downloaded, decoded elsewhere, and handed
// to the cell that asked. Inactivation writes filters, page number and scroll offset into the
// channel state, from which the next activation restores them. The rectangle table must be filled
// by page_category_register before a page is built.
#define GROUP "app_main_wnd"
#define PAGE_GROUP "page_category"

// The one tooltip window shared by all cells. It is created on first use, moved and refilled while
// it exists, and null again once it is destroyed.
window *g_tooltip = nullptr;
// The filters saved into channel states. The scheduler frees the states' array with a plain
// free, so the arrays and texts of a saved selection are owned here; a new save of a state
// releases its previous selection, and a new run of the client releases them all. The list is
// never destroyed: the states may still point into it while the process exits.
std::vector<QueryResultPageFrame *> &g_saved_frames = *new std::vector<QueryResultPageFrame *>;

// Tells whether two frames are the same allocation, not whether they hold equal filters. A channel
// state holds a plain struct copy of its saved frame, so one shared non-null pointer is enough to
// identify the owner. Null pointers are skipped, otherwise two empty frames would count as the
// same.
bool same_storage(const QueryResultPageFrame &a, const QueryResultPageFrame &b) {
  for (int32_t g = 0; g < QUERY_FILTER_GROUPS; ++g) {
    if (a.filters[g].items != nullptr && a.filters[g].items == b.filters[g].items) return true;
    if (a.filter_text[g].data != nullptr && a.filter_text[g].data == b.filter_text[g].data)
      return true;
  }
  return a.url_query.data != nullptr && a.url_query.data == b.url_query.data;
}

// Finds the saved frame whose arrays the state points to, frees it and drops it from the list. The
// loop must end right after erase, which invalidates the iterator.
void release_saved_filters(category_channel_state *state) {
  for (auto it = g_saved_frames.begin(); it != g_saved_frames.end(); ++it) {
    if (same_storage(**it, state->_filters)) {
      movie_data_query_frame_clean(*it);
      delete *it;
      g_saved_frames.erase(it);
      break;
    }
  }
  // Done even when no owner was found: the state must not keep pointers into arrays that were just
  // freed.
  memset(&state->_filters, 0, sizeof state->_filters);
}

// Replaces the state's saved selection with a deep copy of filters. The old selection is released
// first, so filters must not share arrays with it. If memory runs out, the state is left with an
// empty, zeroed selection.
void save_filters(category_channel_state *state, const QueryResultPageFrame *filters) {
  release_saved_filters(state);
  auto *copy = new (std::nothrow) QueryResultPageFrame{};
  if (copy == nullptr) return;
  if (movie_data_query_frame_copy(copy, filters) != 0) {
    delete copy;
    return;
  }
  g_saved_frames.push_back(copy);
  // From here two structs point to the same arrays, and only the one in g_saved_frames may be
  // cleaned.
  state->_filters = *copy;  // the arrays stay owned by the copy
}
// Posted to the tooltip when it closes: it is destroyed once the close has run.
const int32_t kTooltipGone = 1283;

using ui_res::font;
using ui_res::picture;

// The widget's own area with its origin at 0,0, the coordinates the render handlers here draw in.
rect area_of(widget *w) {
  eui_size size{0, 0};
  get_widget_size(w, &size);
  return rect{0, 0, size.width, size.height};
}

void repaint(widget *w) {
  if (w != nullptr && is_widget_valid(w)) invalidate_widget(w, nullptr);
}

// Stretches the whole picture over the given rectangle. A null picture or an empty rectangle draws
// nothing, so callers pass the result of picture() without checking it.
void draw_pic(canvas *c, canvas *pic, const rect &at) {
  if (pic == nullptr || pic->bmp == nullptr || at.right <= at.left || at.bottom <= at.top) return;
  rect source{0, 0, pic->bmp->width, pic->bmp->height};
  blend_canvas(c, pic, &at, &source, 255, BLEND_MODE_SRC_ALPHA_CHANNEL);
}

void text_line(canvas *c, const char *env_name, const char *t, const rect &at) {
  textenv *env = font(env_name);
  if (env != nullptr && t != nullptr && *t != '\0')
    draw_single_line_text(c, env, t, int32_t(strlen(t)), &at, 0);
}

void text_lines(canvas *c, const char *env_name, const char *t, const rect &at) {
  textenv *env = font(env_name);
  if (env != nullptr && t != nullptr && *t != '\0')
    draw_multi_line_text(c, env, t, int32_t(strlen(t)), &at, 0);
}

// Copies at most limit bytes, or the whole text when limit is negative: a limit of 5 on a 12-byte
// text gives 5 bytes and a terminator. Missing data becomes an empty string, so a null result
// means only that memory ran out. The caller frees the copy.
char *dup_text(const vstring &v, int32_t limit = -1) {
  const char *s = v.data != nullptr ? v.data : "";
  size_t n = strlen(s);
  if (limit >= 0 && size_t(limit) < n) n = size_t(limit);
  char *out = static_cast<char *>(malloc(n + 1));
  if (out == nullptr) return nullptr;
  memcpy(out, s, n);
  out[n] = '\0';
  return out;
}

// Frees everything the cell owns, but not the page it points back to. It also serves for a
// half-filled cell, because calloc left the unset pointers null.
void free_cell(page_category_cell *cell) {
  if (cell == nullptr) return;
  for (char *s : {cell->version_info, cell->title, cell->single_intro, cell->intro, cell->score,
                  cell->director, cell->artist, cell->url_action, cell->poster_path})
    free(s);
  if (cell->poster != nullptr) destroy_canvas(cell->poster);
  free(cell);
}

page_category *page_of(widget *w) {
  return static_cast<page_category *>(get_widget_data(w));
}

// ---- Loading picture, empty text, labels ------------------------------------------------------

void show_loading(page_category *p) {
  // A second call while the picture is up changes nothing, so the steps of one request can each
  // call this without stacking widgets.
  if (p->_loading != nullptr || p->_page == nullptr) return;
  rect r = app_main_table[102];
  p->_loading = create_image(PAGE_CATEGORY_LOADING_ID, p->_page, &r, 1, 0);
  if (p->_loading == nullptr) return;
  const char *folder = get_resource_path();
  if (folder != nullptr) {
    std::string gif = std::string(folder) + "image/app_common/common_loading.gif";
    if (image_load_from_file(p->_loading, gif.c_str()) == 0) {
      image_set_gif_support_transparent(p->_loading, 1);
      image_set_blend_mode(p->_loading, BLEND_MODE_SRC_ALPHA_CHANNEL);
    }
  }
}

void hide_loading(page_category *p) {
  if (p->_loading != nullptr) destroy_widget(p->_loading);
  // The null pointer is what lets show_loading create the picture again.
  p->_loading = nullptr;
}

void show_empty(page_category *p, int32_t show) {
  if (p->_empty != nullptr) set_widget_visible(p->_empty, show);
}

// ---- Poster canvases ---------------------------------------------------------------------------

// Asks for the cell's poster file decoded and stretched to the poster area off the UI thread;
// the cell shows its placeholder (or the poster it had) until on_cell_poster_decoded takes the
// answer. 1 when there is no path or nothing was asked.
int32_t make_cell_canvas(widget *cell_widget, page_category_cell *cell) {
  if (cell->poster_path == nullptr || cell->poster_path[0] == '\0') return 1;
  int32_t width = cell->landscape ? 168 : rect_width(&app_main_table[153]);
  int32_t height = cell->landscape ? 126 : rect_height(&app_main_table[153]);
  // The request is in pixels of the display: a portrait poster of 120 by 168 points is asked for
  // as 240 by 336 at scale 2, and a landscape one of 168 by 126 as 336 by 252.
  int32_t scale = movie_data_display_scale() == 2 ? 2 : 1;
  // The number rises before the request goes out, so an answer to an earlier request no longer
  // matches and is dropped, even when the new request cannot be made.
  ++cell->poster_serial;
  // Pending is set only when the decoder accepted the request; otherwise on_refresh_poster may ask
  // again for this cell.
  cell->poster_pending = poster_decode_request(cell_widget, cell->poster_path, width * scale,
                                               height * scale, cell->poster_serial, nullptr) == 0;
  return cell->poster_pending ? 0 : 1;
}

// The cell's poster decoded: it replaces the cell's canvas and the cell is repainted. A file that
// could not be decoded leaves the canvas as it was; an answer to an older request is dropped.
int32_t on_cell_poster_decoded(widget *w, int32_t, void *param, int32_t *) {
  auto *cell = static_cast<page_category_cell *>(get_widget_data(w));
  auto *answer = static_cast<poster_decoded *>(param);
  if (cell == nullptr || answer == nullptr || !cell->poster_pending ||
      answer->serial != cell->poster_serial)
    return 0;
  cell->poster_pending = 0;
  if (answer->picture == nullptr) return 0;
  if (cell->poster != nullptr) destroy_canvas(cell->poster);
  cell->poster = answer->picture;
  // The cell owns the canvas now, and clearing the field leaves the answer without a pointer to
  // it.
  answer->picture = nullptr;
  repaint(w);
  return 0;
}

// Takes a downloaded poster's path for a cell and asks for the file to be decoded. The widget is
// checked first because the cell may have been destroyed while the download ran.
int32_t poster_answer(int32_t, widget *cell_widget, void *answer) {
  if (cell_widget == nullptr || answer == nullptr || !is_widget_valid(cell_widget)) return -1;
  auto *cell = static_cast<page_category_cell *>(get_widget_data(cell_widget));
  auto *poster = static_cast<MoviePoster *>(answer);
  if (cell == nullptr) return -1;
  // The new path is copied before the old one is freed, so running out of memory leaves the cell
  // as it was.
  char *path = dup_text(poster->path);
  if (path == nullptr) return -1;
  free(cell->poster_path);
  cell->poster_path = path;
  make_cell_canvas(cell_widget, cell);
  return 0;
}

// ---- Cell painting ----------------------------------------------------------------------------

// The poster (or its placeholder) with the badges over it.
void paint_poster(canvas *c, page_category_cell *cell, const rect &at) {
  if (cell->poster != nullptr) {
    draw_pic(c, cell->poster, at);
  } else {
    canvas *bg = picture(GROUP, PAGE_GROUP, "poster_bg", cell->landscape ? "168_126" : "120_168");
    if (bg != nullptr) {
      draw_pic(c, bg, at);
    } else {
      fill_canvas(c, 0xffd0d0d0u, &at);
    }
    draw_pic(c,
             picture(GROUP, PAGE_GROUP,
                     cell->landscape ? "movie_prev_poster_168_126" : "movie_prev_poster_120_168"),
             at);
  }
  // The badges go on after the poster so that they lie over it: watched in the top left corner,
  // the charge mark in the top right, each 40 points square.
  if (cell->watched)
    draw_pic(c, picture(GROUP, PAGE_GROUP, "movie_looked"),
             rect{at.left, at.top, at.left + 40, at.top + 40});
  if (cell->pay_type != 0)
    draw_pic(c, picture(GROUP, PAGE_GROUP, "movie_chargeable"),
             rect{at.right - 40, at.top, at.right, at.top + 40});
  // Only types up to 3 with a version text get the band, which covers the poster's lowest 20
  // points. For a portrait poster in the grid that is y 148 to 168.
  if (cell->movie_type <= 3 && cell->version_info != nullptr && cell->version_info[0] != '\0') {
    rect band{at.left, at.bottom - 20, at.right, at.bottom};
    draw_pic(c, picture(GROUP, PAGE_GROUP, "movie_serialise_bg"), band);
    text_line(c, "12_white_center", cell->version_info, band);
  }
}

// The title, with the fading picture over its end when it is wider than its space.
void paint_title(canvas *c, page_category_cell *cell, const char *env_name, const rect &at) {
  text_line(c, env_name, cell->title, at);
  textenv *env = font(env_name);
  eui_size size{0, 0};
  if (env != nullptr && cell->title != nullptr)
    get_single_line_text_extent(env, cell->title, int32_t(strlen(cell->title)), &size);
  if (size.width > rect_width(&at))
    draw_pic(c, picture("local_wnd", "folder", "title", "title"),
             rect{at.right - 20, at.top, at.right, at.bottom});
}

// Counts cell paints while cached posters wait to be decoded, and asks for them once the count
// reaches the number of cells built. With 12 cells, 11 paints return early and the twelfth posts
// the event. A cell painted twice counts twice.
void count_painted(page_category *p) {
  if (p == nullptr || !p->_refresh_posters) return;
  if (++p->_painted < p->_built) return;
  // Cleared before posting, so further paints do not post the event again.
  p->_refresh_posters = 0;
  if (p->_list != nullptr) {
    // Posted instead of handled here, so the requests are made after this paint has finished. An
    // event that could not be posted still belongs to this function and is destroyed.
    event *ev = create_event(p->_list, PAGE_CATEGORY_EVENT_REFRESH_POSTER, nullptr, nullptr);
    if (ev != nullptr && post_event(ev) != 0) destroy_event(ev);
  }
}

// Draws a cell in one of two layouts: a narrow grid cell with the text under the poster, or, in
// view mode 1, a full-width row with the text beside it.
int32_t paint_cell_common(widget *w, canvas *c, bool landscape) {
  auto *cell = static_cast<page_category_cell *>(get_widget_data(w));
  if (cell == nullptr) return 0;
  rect all = area_of(w);
  page_category *p = cell->page;
  count_painted(p);
  bool list_mode = p != nullptr && p->_view_mode == 1;
  if (!list_mode) {
    rect poster = landscape ? rect{16, 0, 184, 126} : rect{17, 0, 137, 168};
    paint_poster(c, cell, poster);
    // In a portrait grid cell the poster ends at 168, so the title runs from 172 to 192, the short
    // intro from 194 to 210 and the score from 212 to 230. Without an intro the score moves up to
    // 194.
    int32_t y = poster.bottom + 4;
    paint_title(c, cell, "16_black_left", rect{poster.left, y, poster.right, y + 20});
    y += 22;
    if (cell->single_intro != nullptr && cell->single_intro[0] != '\0') {
      text_line(c, "12_gray_left", cell->single_intro, rect{poster.left, y, poster.right, y + 16});
      y += 18;
    }
    text_line(c, "14_blue_left", cell->score, rect{poster.left, y, poster.right, y + 18});
    return 0;
  }
  // In the row layout text starts 20 points right of the poster, at 140 for a portrait film and
  // 188 for a landscape one. In a row 924 points wide the title ends at 694, where the score's box
  // begins.
  rect poster = landscape ? rect{0, 10, 168, 136} : rect{0, 10, 120, 178};
  paint_poster(c, cell, poster);
  int32_t x = poster.right + 20;
  // The score's box holds "10.0" in its font whole; "分" follows it.
  paint_title(c, cell, "16_black_left", rect{x, 10, all.right - 230, 32});
  text_line(c, "16_green_right_bottom", cell->score,
            rect{all.right - 230, 10, all.right - 180, 32});
  text_line(c, "12_green_left_bottom", "分", rect{all.right - 180, 10, all.right - 160, 32});
  char line[512];
  snprintf(line, sizeof line, "上映日期 : %d", int(cell->year));
  text_line(c, "12_black_left", line, rect{x, 40, all.right - 60, 56});
  snprintf(line, sizeof line, "导演 : %s", cell->director != nullptr ? cell->director : "");
  text_line(c, "12_gray_left", line, rect{x, 60, all.right - 60, 76});
  snprintf(line, sizeof line, "主演 : %s", cell->artist != nullptr ? cell->artist : "");
  text_line(c, "12_gray_left", line, rect{x, 80, all.right - 60, 96});
  text_lines(c, "12_gray_left", cell->intro, rect{x, 100, all.right - 60, all.bottom - 10});
  // A 32-point square centred on the row's height: in a row of 924 by 200 it covers x 874 to 906
  // and y 84 to 116.
  draw_pic(c, picture(GROUP, PAGE_GROUP, "list_play_tip"),
           rect{all.right - 50, all.bottom / 2 - 16, all.right - 18, all.bottom / 2 + 16});
  // The line runs under the whole row (the picture is a short piece of it).
  page_paint::stretch(c, picture("common", "cutline"),
                      rect{0, all.bottom - 1, all.right, all.bottom}, BLEND_MODE_SRC_ALPHA_CHANNEL);
  return 0;
}

int32_t page_category_movie_item_paint(widget *w, canvas *c, const rect *) {
  return paint_cell_common(w, c, false);
}
// make_cell picks between these two handlers by the cell's own landscape flag, so the layout
// chosen here and the poster size chosen from the cell agree.
int32_t page_category_movie_item_paint_37(widget *w, canvas *c, const rect *) {
  return paint_cell_common(w, c, true);
}

// ---- Tooltip ----------------------------------------------------------------------------------

struct tooltip_data {
  // Owned by the tooltip: a strdup copy, replaced each time another title is shown and freed when
  // the window is destroyed.
  char *title;
  int32_t direction;  // 0 above/arrow left, 1 below/left, 2 above/right, 3 below/right
};

int32_t render_tooltip(widget *w, canvas *c, const rect *) {
  auto *t = static_cast<tooltip_data *>(get_widget_data(w));
  rect all = area_of(w);
  canvas *frame =
      picture("local_wnd", "folder", "title",
              t != nullptr && (t->direction == 0 || t->direction == 2) ? "bottom" : "topleft");
  if (frame != nullptr) {
    rect source{0, 0, frame->bmp != nullptr ? frame->bmp->width : 0,
                frame->bmp != nullptr ? frame->bmp->height : 0};
    blend_fill_canvas(c, frame, &all, &source, 255, BLEND_MODE_SRC_ALPHA_CHANNEL);
  } else {
    fill_canvas(c, 0xe0303030u, &all);
  }
  // The window is 311 points wide, so these margins leave 291 for the text, the same width
  // show_title_tooltip measures it with. Change both together or lines will wrap differently from
  // the measured height.
  if (t != nullptr)
    text_lines(c, "14_white_center", t->title, rect{10, 14, all.right - 10, all.bottom - 14});
  return 0;
}

// Frees the tooltip's data however the window goes. The global is cleared only if it still names
// this window, so the next long title creates a new one.
int32_t on_tooltip_destroy(widget *w, int32_t, void *, int32_t *) {
  auto *t = static_cast<tooltip_data *>(get_widget_data(w));
  set_widget_data(w, nullptr);
  if (t != nullptr) {
    free(t->title);
    free(t);
  }
  if (g_tooltip != nullptr && &g_tooltip->base == w) g_tooltip = nullptr;
  return 0;
}

int32_t on_tooltip_close(widget *w, int32_t, void *, int32_t *) {
  // Closing the tooltip destroys it (after the close has run).
  event *ev = create_event(w, kTooltipGone, nullptr, nullptr);
  if (ev != nullptr && post_event(ev) != 0) destroy_event(ev);
  return 0;
}

int32_t on_tooltip_destroy_later(widget *w, int32_t, void *, int32_t *) {
  if (g_tooltip != nullptr && &g_tooltip->base == w) {
    window *t = g_tooltip;
    // Cleared before the window is destroyed, so nothing that runs during the destruction can find
    // and reuse it.
    g_tooltip = nullptr;
    destroy_window(t);
  }
  return 0;
}

// Places the tooltip by the clicked point: above it when there is room up to the top of the
// screen, otherwise below, and extending mostly towards the screen's middle. A click at 600,300
// with text 40 points high gives a height of 77, the rectangle 369,223 to 680,300 and direction 2.
void show_title_tooltip(widget *cell_widget, page_category_cell *cell, int32_t x, int32_t y) {
  textenv *env = font("14_white_center");
  eui_size size{291, 0};
  if (env != nullptr && cell->title != nullptr)
    get_multi_line_text_extent(env, cell->title, int32_t(strlen(cell->title)), &size);
  int32_t height = size.height + 37;
  // Converts the click in place from cell to screen coordinates; the placement below depends on
  // screen points.
  widget_xy_to_screen(cell_widget, &x, &y);
  bool above = y - height >= 0;
  bool right = x >= 512;
  rect at{right ? x - 231 : x - 80, above ? y - height : y, right ? x + 80 : x + 231,
          above ? y : y + height};
  int32_t direction = (above ? 0 : 1) + (right ? 2 : 0);
  window *owner = reinterpret_cast<window *>(get_owner_window(cell_widget));
  if (g_tooltip == nullptr) {
    // Screen points already: the window is placed without the status-bar offset.
    g_tooltip = create_window(0, &at, 0, WIDGET_ATTR_TOP_LAYERED);
    if (g_tooltip == nullptr) return;
    set_window_render_handler(g_tooltip, render_tooltip);
    connect_event(&g_tooltip->base, EUI_EVENT_DESTROY, nullptr, on_tooltip_destroy, 0);
    connect_event(&g_tooltip->base, EUI_EVENT_CLOSE, nullptr, on_tooltip_close, 0);
    connect_event(&g_tooltip->base, kTooltipGone, nullptr, on_tooltip_destroy_later, 0);
  } else {
    set_window_rect(g_tooltip, &at);
  }
  auto *t = static_cast<tooltip_data *>(get_widget_data(&g_tooltip->base));
  // The data is missing for a window just created, or when an earlier call ran out of memory here;
  // otherwise it is reused.
  if (t == nullptr) {
    t = static_cast<tooltip_data *>(calloc(1, sizeof(tooltip_data)));
    if (t == nullptr) return;
    set_widget_data(&g_tooltip->base, t);
  }
  free(t->title);
  // A copy is needed because the cell, and its title with it, may be destroyed while the tooltip
  // is still open.
  t->title = strdup(cell->title != nullptr ? cell->title : "");
  t->direction = direction;
  if (owner != nullptr) show_tooltip_window(g_tooltip, owner);
  invalidate_widget(&g_tooltip->base, nullptr);
}

// ---- Cell clicks ------------------------------------------------------------------------------

int32_t open_cell(page_category_cell *cell) {
  // Opens what the film's action asks for: 0 its detail page, 1 its web address in the browser
  // page. Other actions do nothing and return 0.
  app_main_module *m = app_main_module_get();
  if (m == nullptr) return -1;
  if (cell->action == 0) {
    app_main_detail_block detail{};
    detail._movie_id = cell->movie_id;
    // Borrowed from the cell, as the block itself is from the stack: both are only lent for the
    // page change.
    detail._title = cell->title;
    detail._source_list = 0;
    return app_main_change_state(&m->_page, APP_MAIN_KIND_DETAIL, &detail);
  }
  if (cell->action == 1) {
    auto *browser =
        static_cast<app_main_browser_block *>(calloc(1, sizeof(app_main_browser_block)));
    if (browser == nullptr) return QV_ERR_OUT_OF_MEMORY;
    // An address longer than the field is cut to fit and still terminated.
    snprintf(browser->_address, sizeof browser->_address, "%s",
             cell->url_action != nullptr ? cell->url_action : "");
    // Mode 4 is PAGE_BROWSER_MODE_WEB_LINK in page_browser.h.
    browser->_opening_mode = 4;
    int32_t ret = app_main_change_state(&m->_page, APP_MAIN_KIND_BROWSER, browser);
    // The block stays this function's own and is freed whether or not the page change worked.
    free(browser);
    return ret;
  }
  return 0;
}

// A click opens the film, except on the lower part of a cell whose title does not fit: there it
// shows the whole title in a tooltip.
int32_t cell_click(widget *w, void *param, bool landscape) {
  auto *cell = static_cast<page_category_cell *>(get_widget_data(w));
  auto *mouse = static_cast<mouse_param *>(param);
  if (cell == nullptr) return 0;
  bool too_wide = false;
  // The same font paint_title is given for both layouts; measuring with another would misjudge
  // which titles are cut.
  textenv *env = font("16_black_left");
  if (env != nullptr && cell->title != nullptr) {
    int32_t length = int32_t(strlen(cell->title));
    if (!landscape) {
      // Given 1000 points of room, so the width found is the title's own and not that of a wrapped
      // block. A portrait title over 120 points, the width of its poster, counts as too wide.
      eui_size size{1000, 0};
      get_multi_line_text_extent(env, cell->title, length, &size);
      too_wide = size.width > (cell->landscape ? 155 : 120);
    } else {
      // Split after 151 points; the rest as one line must stay under 172 points.
      eui_size first{151, 0};
      const char *rest = nullptr;
      int32_t newline = 0;
      eui_size line{0, 0};
      get_single_line_text_extent_ex(env, cell->title, length, &first, &rest, &line, &newline);
      // No rest means the title fitted in the first part. A rest of 171 points still passes, one
      // of 172 does not.
      if (rest != nullptr) {
        eui_size second{0, 0};
        get_single_line_text_extent(env, rest, int32_t(strlen(rest)), &second);
        too_wide = second.width >= 172;
      }
    }
  }
  rect all = area_of(w);
  // Only the lowest 55 points answer with the tooltip: in a row 200 points high, y 145 and below.
  // Without a mouse position the film is opened.
  if (too_wide && mouse != nullptr && mouse->y >= all.bottom - 55) {
    show_title_tooltip(w, cell, mouse->x, mouse->y);
    return 0;
  }
  open_cell(cell);
  return 0;
}

int32_t page_category_movie_item_click(widget *w, int32_t, void *param, int32_t *) {
  return cell_click(w, param, false);
}
int32_t page_category_movie_item_click_37(widget *w, int32_t, void *param, int32_t *) {
  return cell_click(w, param, true);
}
int32_t ignore_mouse(widget *, int32_t, void *, int32_t *) {
  return 0;
}

// The cell's data lives as long as its widget. Destroying the widget is therefore enough to free
// both, and nobody else may free a cell once this handler is connected.
int32_t on_cell_destroy(widget *w, int32_t, void *, int32_t *) {
  auto *cell = static_cast<page_category_cell *>(get_widget_data(w));
  set_widget_data(w, nullptr);
  free_cell(cell);
  return 0;
}

// ---- Cell sizes -------------------------------------------------------------------------------

void item_rect(widget *, rect *out, int32_t show_style) {
  *out = app_main_table[show_style == 1 ? 148 : 150];
}
// Landscape counterpart of item_rect. Show style 1 is the grid, style 0 the full-width rows, which
// are 160 points high here and 200 for portrait posters.
void horizontal_item_rect(widget *, rect *out, int32_t show_style) {
  *out = app_main_table[show_style == 1 ? 149 : 151];
}

// ---- The watched mark -------------------------------------------------------------------------

// Films whose history files exist, asked for a whole batch at once: only those can be watched.
std::vector<uint8_t> films_recorded(const std::vector<int32_t> &ids) {
  // One byte for each id, in the same order as ids. With no history open all stay 0 and no film of
  // the batch is looked up further.
  std::vector<uint8_t> recorded(ids.size(), 0);
  history *h = nullptr;
  app_module_get_history(&h);
  if (h != nullptr && !ids.empty())
    history_vod_movies_recorded(h, ids.data(), int32_t(ids.size()), recorded.data());
  return recorded;
}

// Returns 1 when the film has a history record with a non-zero state that changed after the
// history was last cleared. With a clear time of 1000, a record changed at 1000 does not count and
// one changed at 1001 does.
int32_t watched(int32_t movie_id) {
  history *h = nullptr;
  app_module_get_history(&h);
  if (h == nullptr) return 0;
  history_vod_key key{movie_id, -1};
  history_vod_record record{};
  if (history_get_vod_record_36(h, &key, &record) != 0 || record._state == 0) return 0;
  int32_t cleared = 0;
  vzm_settings_get_int_item("clear_cache_time", &cleared);
  return history_get_vod_record_modified_time(h, &key) > int64_t(cleared) ? 1 : 0;
}

// ---- Building the list ------------------------------------------------------------------------

void destroy_list(page_category *p) {
  // The poster loader goes first because its items hold pointers to the cells, which are destroyed
  // together with the list.
  if (p->_posters != nullptr) app_main_poster_destroy(p->_posters);
  p->_posters = nullptr;
  if (p->_list != nullptr) destroy_widget(p->_list);
  p->_list = nullptr;
}

int32_t list_page_up(page_category *p);
int32_t list_page_down(page_category *p);

void on_previous_page(widget *list) {
  page_category *p = page_of(list);
  if (p != nullptr) list_page_up(p);
}
void on_next_page(widget *list) {
  page_category *p = page_of(list);
  if (p != nullptr) list_page_down(p);
}

int32_t build_batch(page_category *p);

// An event that arrives after the last film has been built does no harm: build_batch returns at
// once when no films are left.
int32_t on_next_batch(widget *list, int32_t, void *, int32_t *) {
  page_category *p = page_of(list);
  if (p != nullptr) build_batch(p);
  return 0;
}

int32_t on_stop_scroll(widget *list, int32_t, void *, int32_t *) {
  page_category *p = page_of(list);
  if (p == nullptr) return 0;
  int32_t top = listviewex_get_row_on_top_of_screen(list);
  // Tells the poster loader which row the user is looking at now.
  if (p->_posters != nullptr && top >= 0) app_main_poster_set_index(p->_posters, uint32_t(top));
  eui_point offset{0, 0};
  listviewex_get_offset(list, &offset);
  if (p->_go_top != nullptr) set_widget_visible(p->_go_top, offset.y > 0 ? 1 : 0);
  int32_t films = 0;
  for (LIST_NODE *n = LIST_BEGIN(p->_movies.movies); n != LIST_END(p->_movies.movies);
       n = LIST_NEXT(n))
    ++films;
  // The user has scrolled while batches are still to come, so the saved place is given up;
  // otherwise a later batch could pull the list back to it.
  if (p->_built < films) p->_saved._restored = 0;
  return 0;
}

// Every cell with a poster path but no canvas asks for its poster; the worker decodes them in the
// order asked, so the rows from the one on top of the screen ask first and the rows above it
// last.
int32_t on_refresh_poster(widget *list, int32_t, void *, int32_t *) {
  int32_t rows = listviewex_get_row_num(list);
  int32_t top = listviewex_get_row_on_top_of_screen(list);
  // Falls back to the first row when the list reports no usable top row.
  if (top < 0 || top >= rows) top = 0;
  for (int32_t i = 0; i < rows; ++i) {
    // Wraps round from the top row: with 10 rows and row 4 on top the order is 4 to 9, then 0 to
    // 3. With no rows the loop body, and so the division by rows, is never reached.
    widget *w = listviewex_get_cell(list, (top + i) % rows, 0);
    auto *cell = w != nullptr ? static_cast<page_category_cell *>(get_widget_data(w)) : nullptr;
    // Cells that have a poster, are waiting for one or have no path are skipped, so this event can
    // arrive twice for one batch without asking twice.
    if (cell == nullptr || cell->poster != nullptr || cell->poster_pending ||
        cell->poster_path == nullptr)
      continue;
    make_cell_canvas(w, cell);
  }
  return 0;
}

int32_t render_go_top(widget *w, canvas *c, const rect *) {
  rect all = area_of(w);
  canvas *pic = picture(GROUP, PAGE_GROUP, "go_top");
  if (pic != nullptr) {
    draw_pic(c, pic, all);
  } else {
    fill_canvas(c, 0xc0808080u, &all);
  }
  return 0;
}

int32_t on_go_top(widget *w, int32_t, void *, int32_t *) {
  page_category *p = page_of(w);
  if (p == nullptr || p->_list == nullptr) return 0;
  eui_point top{0, 0};
  listviewex_set_offset(p->_list, &top, 1);
  return 0;
}

int32_t film_count(const MovieList &list) {
  int32_t n = 0;
  for (LIST_NODE *i = LIST_BEGIN(list.movies); i != LIST_END(list.movies); i = LIST_NEXT(i)) ++n;
  return n;
}

// Makes the list view of a new list page.
int32_t make_list(page_category *p) {
  // The old list must go before _list and _posters are overwritten, or its widgets and loader
  // would be lost.
  destroy_list(p);
  rect r = app_main_table[p->_style == PAGE_CATEGORY_STYLE_SIMPLE ? 143 : 147];
  p->_list = create_listviewex(PAGE_CATEGORY_LIST_ID, p->_page, &r, 1, 0, 0, 1);
  if (p->_list == nullptr) return QV_ERR_OUT_OF_MEMORY;
  widget *list = p->_list;
  // The list's handlers and paging callbacks find the page through this pointer.
  set_widget_data(list, p);
  listviewex_use_scrollbar(list);
  listviewex_set_always_bounce_vertical(list, 1);
  set_container_support_refresh_page(list);
  set_container_proc_previous_page(list, on_previous_page);
  set_container_proc_next_page(list, on_next_page);
  // Marks the ends of the paging: a result with a single page is first and last at once.
  set_container_page_first(list, p->_movies.current_page == 1 ? 1 : 0);
  set_container_page_last(list, p->_movies.current_page >= p->_movies.total_page ? 1 : 0);
  connect_event(list, EUI_EVENT_STOP_SCROLLING, nullptr, on_stop_scroll, 0);
  connect_event(list, PAGE_CATEGORY_EVENT_NEXT_BATCH, nullptr, on_next_batch, 0);
  connect_event(list, PAGE_CATEGORY_EVENT_REFRESH_POSTER, nullptr, on_refresh_poster, 0);
  // Has to come after _list is set: without a list the call only stores the mode and applies no
  // margins or show style.
  page_category_set_view_mode(p, p->_view_mode);
  // The button belongs to the page widget and not to the list, so it outlives list changes. A new
  // list starts at its top, so an existing button is only hidden.
  if (p->_go_top == nullptr) {
    rect g = app_main_table[181];
    p->_go_top =
        create_widget(PAGE_CATEGORY_GO_TOP_ID, p->_page, &g, 0, 0x1000000u, WIDGET_TYPE_PLAIN);
    if (p->_go_top != nullptr) {
      set_widget_data(p->_go_top, p);
      set_widget_render_handler(p->_go_top, render_go_top);
      connect_event(p->_go_top, EUI_EVENT_CLICK, nullptr, on_go_top, 0);
    }
  } else {
    set_widget_visible(p->_go_top, 0);
  }
  uint32_t size = uint32_t(film_count(p->_movies));
  // A missing poster loader is not fatal: the list still works, and the code using _posters checks
  // it for null.
  if (app_main_poster_create(&p->_posters, size, p->_page) != 0) p->_posters = nullptr;
  return 0;
}

// Makes one film's cell and its widget. Until the destroy handler is connected a failure must free
// the cell by hand; afterwards destroying the widget frees it. Null means that the cell or widget
// could not be made.
widget *make_cell(page_category *p, const MovieInfo *m, bool recorded) {
  auto *cell = static_cast<page_category_cell *>(calloc(1, sizeof(page_category_cell)));
  if (cell == nullptr) return nullptr;
  cell->movie_id = m->movie_id;
  cell->is_finished = m->is_finished;
  cell->movie_type = m->movie_type;
  cell->version_info = dup_text(m->version_info);
  cell->title = dup_text(m->title);
  cell->single_intro = dup_text(m->single_intro);
  // The intro is cut to short_intro_len bytes, or kept whole if that is negative.
  cell->intro = dup_text(m->intro, m->short_intro_len);
  cell->year = m->year;
  cell->score = dup_text(m->score);
  cell->director = dup_text(m->director);
  cell->artist = dup_text(m->artist);
  cell->action = m->action;
  if (m->action == 1) cell->url_action = dup_text(m->url_action);
  cell->pay_type = m->pay_type;
  // Films without a history file skip the lookup of their record, which would otherwise run for
  // each cell.
  cell->watched = recorded ? watched(m->movie_id) : 0;
  cell->landscape = p->_movies.pic_mode == 1 ? 1 : 0;
  cell->page = p;
  // Only these two texts are required. The painting code treats the other texts as empty when they
  // are null, so a failed copy of one does not cost the cell.
  if (cell->title == nullptr || (m->action == 1 && cell->url_action == nullptr)) {
    free_cell(cell);
    return nullptr;
  }
  // A provisional size: build_batch sets the real one from the view mode and the poster's shape.
  rect r = app_main_table[148];
  widget *w = create_widget(0, p->_list, &r, 1, 0x20010u, WIDGET_TYPE_PLAIN);
  if (w == nullptr) {
    free_cell(cell);
    return nullptr;
  }
  set_widget_data(w, cell);
  connect_event(w, EUI_EVENT_DESTROY, nullptr, on_cell_destroy, 0);
  connect_event(w, POSTER_DECODE_EVENT, nullptr, on_cell_poster_decoded, 0);
  set_widget_render_handler(
      w, cell->landscape ? page_category_movie_item_paint_37 : page_category_movie_item_paint);
  event_handler click =
      cell->landscape ? page_category_movie_item_click_37 : page_category_movie_item_click;
  connect_event(w, EUI_EVENT_LBUTTONDOWN, nullptr, ignore_mouse, 0);
  connect_event(w, EUI_EVENT_LBUTTONUP, nullptr, ignore_mouse, 0);
  connect_event(w, EUI_EVENT_CLICK, nullptr, click, 0);
  set_widget_can_drag(w, 1);
  // The film type, plus one, sits above the low 16 bits: type 1 gives 0x20000 + 0x2000400 =
  // 0x2020400.
  int32_t code = int32_t((uint32_t(m->movie_type + 1) << 16) + 0x2000400u);
  set_widget_click_stat(
      w,
      [](widget *, int32_t *info, void *) { stat_click_proc(nullptr, info[0], info[1], info[2]); },
      code, m->movie_id, 0);
  vstring path{};
  vstring_construct(&path);
  // A poster already known to the data service gives its path at once. The flag tells build_batch
  // that decoding must be asked for; other posters come through the loader and poster_answer.
  if (movie_data_try_get_movie_poster(m->movie_id, -1, POSTER_FILM, &path) == 0) {
    cell->poster_path = dup_text(path);
    p->_refresh_posters = 1;
  }
  vstring_destruct(&path);
  return w;
}

// Adds rows for the next films after the _built ones and starts their posters. The first batch of
// a film list also creates the list view; later ones extend it. It returns -1 when no films are
// left.
int32_t build_batch(page_category *p) {
  int32_t films = film_count(p->_movies);
  if (p->_built >= films) return -1;
  if (p->_built == 0) {
    page_category_update_page_count(p);
    if (p->_page_count != nullptr) set_widget_visible(p->_page_count, 1);
    int32_t ret = make_list(p);
    if (ret != 0) return ret;
  } else if (p->_posters != nullptr && uint32_t(films) > p->_posters->size) {
    app_main_poster_set_size(p->_posters, uint32_t(films));
  }
  if (p->_list == nullptr) return -1;
  // Reset for this batch; make_cell sets it again if it finds a poster path.
  p->_refresh_posters = 0;
  std::vector<int32_t> ids;
  ids.reserve(PAGE_CATEGORY_BATCH);
  // Collects the ids this batch will build, skipping rows that exist. With 30 films built and a
  // batch size of 10, that would be the films at index 30 to 39.
  int32_t index = 0;
  for (LIST_NODE *n = LIST_BEGIN(p->_movies.movies);
       n != LIST_END(p->_movies.movies) && int32_t(ids.size()) < PAGE_CATEGORY_BATCH;
       n = LIST_NEXT(n), ++index)
    if (index >= p->_built) ids.push_back(static_cast<MovieInfo *>(LIST_VALUE(n))->movie_id);
  const std::vector<uint8_t> recorded = films_recorded(ids);
  index = 0;
  int32_t made = 0;
  for (LIST_NODE *n = LIST_BEGIN(p->_movies.movies);
       n != LIST_END(p->_movies.movies) && made < PAGE_CATEGORY_BATCH; n = LIST_NEXT(n), ++index) {
    if (index < p->_built) continue;
    auto *m = static_cast<MovieInfo *>(LIST_VALUE(n));
    // made indexes recorded correctly because both loops skip the same films, and each film
    // handled here either raises made or ends the loop.
    widget *w = make_cell(p, m, recorded[size_t(made)] != 0);
    if (w == nullptr) break;
    auto *cell = static_cast<page_category_cell *>(get_widget_data(w));
    CROSSLINK_NODE *row = listviewex_add_row(p->_list, 3);
    if (row == nullptr ||
        listviewex_add_row_cell_ex(p->_list, row, w, 0,
                                   cell->landscape ? horizontal_item_rect : item_rect) != 0) {
      // Frees the cell too, through its destroy handler. Rows finished earlier stay, and _built
      // counts only those.
      destroy_widget(w);
      break;
    }
    // The list's show style is the reverse of the view mode: view mode 0, the grid, is style 1.
    rect size;
    (cell->landscape ? horizontal_item_rect : item_rect)(w, &size, p->_view_mode == 0 ? 1 : 0);
    set_widget_rect(w, &size);
    if (p->_posters != nullptr) {
      // One item is added for each row, in row order, so a row number can be passed to
      // app_main_poster_set_index. Films that already have a poster path are entered with a
      // different starting state from those that need one.
      app_main_poster_item item{w,
                                m->movie_id,
                                -1,
                                0,
                                POSTER_FILM,
                                poster_answer,
                                cell->poster_path != nullptr ? APP_MAIN_POSTER_NOTHING : 0};
      app_main_poster_add(p->_posters, &item);
    }
    // Raised only after the row, its cell and its poster item are in place, since the next batch
    // starts from this number.
    ++p->_built;
    ++made;
  }
  listviewex_add_cell_finish_func(p->_list);
  // Only cells near the visible area are ever painted, so the painted count alone may never
  // reach the built count: the cached posters are also decoded once this batch was drawn.
  if (p->_refresh_posters) {
    event *ev = create_event(p->_list, PAGE_CATEGORY_EVENT_REFRESH_POSTER, nullptr, nullptr);
    if (ev != nullptr && post_event(ev) != 0) destroy_event(ev);
  }
  if (p->_posters == nullptr) return 0;
  if (p->_saved._restored) {
    eui_size content{0, 0};
    get_container_size(p->_list, &content);
    rect view = area_of(p->_list);
    // The saved offset is used only if the content can fill the view there: offset 1200 in a view
    // 600 high needs at least 1800 points of rows. Otherwise the list stays at its top.
    if (content.height >= p->_saved._list_offset[1] + view.bottom) {
      eui_point at{p->_saved._list_offset[0], p->_saved._list_offset[1]};
      listviewex_set_offset(p->_list, &at, 0);
    }
    int32_t top = listviewex_get_row_on_top_of_screen(p->_list);
    if (top >= 0) app_main_poster_set_index(p->_posters, uint32_t(top));
    // The saved place is tried once, whether or not it could be used.
    p->_saved._restored = 0;
  }
  app_main_poster_set_max_loading_count(p->_posters, 3);
  app_main_poster_start_download(p->_posters);
  return 0;
}

// ---- Network-problem dialog -------------------------------------------------------------------

struct retry_request {
  int32_t type;  // 3 the filter frame, 4 a list page
  MovieDataQuery query;
  QueryResultPageFrame filters;  // owned copy (type 4)
};

int32_t frame_answer(MovieDataResult *result);
int32_t list_answer(MovieDataResult *result);

// Also works for a filter-frame request: its filters were zeroed by calloc, so cleaning them has
// nothing to free.
void free_retry(retry_request *r) {
  if (r == nullptr) return;
  movie_data_query_frame_clean(&r->filters);
  free(r);
}

// Runs when the dialog is answered: 1 repeats the request, 2 goes to the local page, and the
// stored request is freed in every case. The page may have closed while the dialog was up, so its
// widget id is checked before anything is sent again.
int32_t on_network_problem(int32_t index, void *data) {
  auto *r = static_cast<retry_request *>(data);
  if (index == 1 && r != nullptr && is_widget_internal_id_valid(uint32_t(r->query.requester_id))) {
    if (r->type == 3) {
      movie_data_get_query_result_page_frame(&r->query, frame_answer);
    } else {
      // Set only now, to the request's own copy: the frame the first query pointed to may have
      // changed or gone since.
      r->query.selection = &r->filters;
      movie_data_get_movie_list(&r->query, list_answer);
    }
  } else if (index == 2) {
    app_main_local_btn_click();
  }
  free_retry(r);
  return 0;
}

// Shows the dialog with a copy of the request; true when shown.
bool show_network_problem(int32_t type, const MovieDataQuery *query) {
  auto *r = static_cast<retry_request *>(calloc(1, sizeof(retry_request)));
  if (r == nullptr) return false;
  r->type = type;
  r->query = *query;
  // The struct copy above also copied the keyword's pointer. Starting the keyword afresh keeps the
  // two queries from sharing one text.
  vstring_construct(&r->query.keyword);
  r->query.selection = nullptr;
  // Only a list request needs the filters. If they cannot be copied the dialog is not shown, and
  // the caller handles the failure itself.
  if (type == 4 && query->selection != nullptr &&
      movie_data_query_frame_copy(&r->filters, query->selection) != 0) {
    free_retry(r);
    return false;
  }
  // The dialog frees the request when it goes without an answer (the program quitting).
  if (app_common_show_network_problem_wnd_owning(on_network_problem, r, [](void *data) {
        free_retry(static_cast<retry_request *>(data));
      }) != 0) {
    free_retry(r);
    return false;
  }
  return true;
}

// ---- Answers ----------------------------------------------------------------------------------

// The saved selection goes onto a frame that was not downloaded anew, wherever the saved
// choice's text still matches.
void restore_selection(QueryResultPageFrame *frame, QueryResultPageFrame *saved) {
  for (int32_t g = 0; g < QUERY_FILTER_GROUPS; ++g) {
    // Brings back how far each filter row was scrolled.
    frame->filters[g].content_x = saved->filters[g].content_x;
    frame->filters[g].content_y = saved->filters[g].content_y;
  }
  int32_t order = saved->selected_order;
  frame->selected_order = order;
  // A saved order outside the new frame's range leaves the order marks as the frame came.
  if (order >= 0 && order <= 3 && order < frame->order_count) {
    for (int32_t i = 0; i < frame->order_count && i < QUERY_ORDER_COUNT; ++i)
      frame->orders[i].selected = i == order ? 1 : 0;
  }
  for (int32_t g : {2, 1, 0}) {
    int32_t slot = query_frame_selected_slot(g);
    int32_t index = saved->selected_filter[slot];
    frame->selected_filter[slot] = index;
    if (index < 0 || index >= frame->filters[g].count) continue;
    // Clears the marks of the whole group before one is set, so at most one choice ends up marked.
    for (int32_t i = 0; i < frame->filters[g].count; ++i) {
      int32_t *selected = query_frame_item_selected(frame, g, i);
      if (selected != nullptr) *selected = 0;
    }
    const char *now = query_frame_item_text(frame, g, index);
    // Texts are compared because the same index can name another choice once the service has
    // changed its filters.
    const char *before = query_frame_item_text(saved, g, index);
    if (now != nullptr && before != nullptr && strcmp(now, before) == 0)
      *query_frame_item_selected(frame, g, index) = 1;
  }
}

int32_t render_empty(widget *w, canvas *c, const rect *) {
  text_line(c, "16_gray_center", PAGE_CATEGORY_EMPTY_TEXT, area_of(w));
  return 0;
}

// Receives the filter frame, stores it on the page, lays out the filter bar and goes on to ask for
// the film list. The widget id is checked before the page pointer is used, since the page may have
// been closed in the meantime.
int32_t frame_answer(MovieDataResult *result) {
  if (result == nullptr || !is_widget_internal_id_valid(uint32_t(result->requester_id)) ||
      result->requester_data == nullptr)
    return -1;
  auto *p = static_cast<page_category *>(result->requester_data);
  auto *frame = static_cast<QueryResultPageFrame *>(result->record);
  auto *query = static_cast<MovieDataQuery *>(result->query);
  // Work is done on a copy, so the service's record is not changed by the restored selection. It
  // stays zeroed when the request failed, and cleaning it is then still valid.
  QueryResultPageFrame fresh{};
  if (result->status == MOVIE_DATA_OK && frame != nullptr &&
      movie_data_query_frame_copy(&fresh, frame) != 0)
    return QV_ERR_OUT_OF_MEMORY;
  for (auto &group : fresh.filters) group.content_x = group.content_y = 0;
  if (p->_saved._restored && result->job_word != 200 && frame != nullptr)
    restore_selection(&fresh, &p->_saved._filters);
  // With no network the dialog comes up even if the answer itself was good. A denied request
  // brings no dialog. If the dialog cannot be shown, the code goes on as without it.
  if (query != nullptr &&
      (movie_data_network_status() == 0 ||
       (result->status != MOVIE_DATA_OK && result->status != MOVIE_DATA_DENIED))) {
    if (show_network_problem(3, query)) {
      movie_data_query_frame_clean(&fresh);
      return 0;
    }
  }
  hide_loading(p);
  if (result->status != MOVIE_DATA_OK || frame == nullptr) {
    movie_data_query_frame_clean(&fresh);
    return 0;
  }
  // The old arrays are freed before the struct is overwritten. After the assignment fresh must not
  // be cleaned, because the page owns its arrays.
  movie_data_query_frame_clean(&p->_filters);
  p->_filters = fresh;  // the page takes the copy's arrays
  p->_frame_loaded = 1;
  if (p->_style == PAGE_CATEGORY_STYLE_SIMPLE) {
    page_category_simple_expand_style_simple(p);
  } else {
    page_category_simple_expand_style_expand(p);
    page_category_simple_expand_offset_restore(p);
  }
  // Created once, hidden, and before the list is asked for, because a request that fails to start
  // shows this text immediately.
  if (p->_empty == nullptr) {
    rect r = app_main_table[142];
    p->_empty = create_widget(PAGE_CATEGORY_EMPTY_ID, p->_page, &r, 0, 0, WIDGET_TYPE_PLAIN);
    if (p->_empty != nullptr) set_widget_render_handler(p->_empty, render_empty);
  }
  // Passes the page's own filters, which page_category_change_movie_list recognises by address and
  // does not copy. A restored page returns to its saved list page, others start at 1.
  return page_category_change_movie_list(p, &p->_filters,
                                         p->_saved._restored ? p->_saved._page : 1);
}

// Receives one page of films. A failed download of the first page brings up the dialog, while
// later pages are tried again silently; a good answer replaces the page's films and builds the
// first batch, and the rest ends in the empty text.
int32_t list_answer(MovieDataResult *result) {
  if (result == nullptr || !is_widget_internal_id_valid(uint32_t(result->requester_id)) ||
      result->requester_data == nullptr)
    return -1;
  auto *p = static_cast<page_category *>(result->requester_data);
  auto *list = static_cast<MovieList *>(result->record);
  auto *query = static_cast<MovieDataQuery *>(result->query);
  // A failed request comes without a list; only a successful answer needs one.
  if (list == nullptr && result->status == MOVIE_DATA_OK) return -1;
  if (result->status == MOVIE_DATA_DOWNLOAD_FAILED && query != nullptr) {
    if (query->page <= 1) {
      if (show_network_problem(4, query)) return 0;
    } else if (p->_retries <= 2) {
      ++p->_retries;
      MovieDataQuery again = *query;
      vstring_construct(&again.keyword);
      if (again.selection == nullptr) again.selection = &p->_filters;
      int32_t ret = movie_data_get_movie_list(&again, list_answer);
      // A retry that cannot even start counts as the last failure.
      if (ret == 0) return 0;
      p->_retries = 0;
    } else {
      p->_retries = 0;
    }
  }
  p->_retries = 0;
  // An answer for another selection than the page's current one is stale.
  if (query != nullptr && query->selection != nullptr &&
      movie_data_query_frame_same_selection(query->selection, &p->_filters) == 0)
    return 0;
  hide_loading(p);
  if (result->status == MOVIE_DATA_OK && list != nullptr && list->total_page >= 1 &&
      LIST_BEGIN(list->movies) != LIST_END(list->movies)) {
    show_empty(p, 0);
    movie_data_movie_list_clean(&p->_movies);
    // Both counts must be 0 before build_batch runs: _built at 0 is what makes it create a new
    // list view, and _painted starts the wait for cached posters again.
    p->_built = 0;
    p->_painted = 0;
    if (movie_data_movie_list_copy(&p->_movies, list) != 0) return QV_ERR_OUT_OF_MEMORY;
    return build_batch(p);
  }
  show_empty(p, 1);
  if (p->_page_count != nullptr) set_widget_visible(p->_page_count, 0);
  // The place belonged to a list that did not come, so it must not be applied to the next one.
  p->_saved._restored = 0;
  return 0;
}

// ---- Page turning -----------------------------------------------------------------------------

void post_switch(page_category *p, int32_t number) {
  // Turns the page in two steps. The request comes from the list's own paging callback, and
  // switching destroys that list, so the switch is posted to the page widget and runs later. The
  // page number travels inside the event's pointer parameter.
  show_loading(p);
  event *ev = create_event(p->_page, PAGE_CATEGORY_EVENT_SWITCH_PAGE,
                           reinterpret_cast<void *>(intptr_t(number)), nullptr);
  if (ev != nullptr && post_event(ev) != 0) destroy_event(ev);
}

// Refuses with -1 on the first page, and also while no list has arrived and the current page is 0.
// list_page_down does the same on the last page.
int32_t list_page_up(page_category *p) {
  if (p->_movies.current_page <= 1) return -1;
  post_switch(p, p->_movies.current_page - 1);
  return 0;
}

int32_t list_page_down(page_category *p) {
  if (p->_movies.current_page >= p->_movies.total_page) return -1;
  post_switch(p, p->_movies.current_page + 1);
  return 0;
}

int32_t on_switch_page(widget *w, int32_t, void *param, int32_t *) {
  page_category *p = page_of(w);
  if (p == nullptr) return 0;
  page_category_switch_movie_list_page(p, int32_t(reinterpret_cast<intptr_t>(param)));
  return 0;
}

int32_t render_page(widget *w, canvas *c, const rect *) {
  // The page widget carries the page as its data; with none, only the background is painted.
  page_category *p = page_of(w);
  rect all = area_of(w);
  fill_canvas(c, APP_MAIN_WND_COLOR, &all);
  if (p != nullptr)
    page_paint::stretch(c, picture("common", "cutline"),
                        app_main_table[p->_style == PAGE_CATEGORY_STYLE_SIMPLE ? 103 : 146],
                        BLEND_MODE_SRC_ALPHA_CHANNEL);
  return 0;
}

int32_t render_bar(widget *w, canvas *c, const rect *) {
  rect all = area_of(w);
  fill_canvas(c, APP_MAIN_WND_COLOR, &all);
  return 0;
}

// Returns the page to its freshly made state while keeping the struct itself. Everything goes
// here, the style included, so callers that reuse the page save _style first and put it back
// afterwards.
void tear_down(page_category *p) {
  page_category_destroy_filter_windows(p);
  destroy_list(p);
  if (p->_page != nullptr) destroy_widget(p->_page);
  if (p->_filter_bar != nullptr) destroy_widget(p->_filter_bar);
  movie_data_movie_list_clean(&p->_movies);
  movie_data_query_frame_clean(&p->_filters);
  movie_data_query_frame_clean(&p->_saved._filters);
  // Widgets created inside _page, such as the loading picture, the empty text and the go-top
  // button, are not destroyed one by one; their pointers are dropped here.
  memset(p, 0, sizeof *p);
  // Zeroed memory alone is not a ready film list, so the record is initialised again for the next
  // activation.
  movie_data_record_init(4, &p->_movies);
}

// ---- The main window's calls ------------------------------------------------------------------

int32_t ops_create(void **page) {
  page_category *p = nullptr;
  int32_t ret = page_category_create(&p);
  *page = p;
  return ret;
}
int32_t ops_activate(void *page, void *state) {
  return page_category_activate(static_cast<page_category *>(page),
                                static_cast<category_channel_state *>(state));
}
int32_t ops_deactivate(void *page, void *state) {
  return page_category_inactivate(static_cast<page_category *>(page),
                                  static_cast<category_channel_state *>(state));
}
int32_t ops_destroy(void *page) {
  return page_category_destroy(static_cast<page_category *>(page));
}
int32_t ops_go_top(void *page) {
  auto *p = static_cast<page_category *>(page);
  if (p == nullptr || p->_list == nullptr) return -1;
  eui_point top{0, 0};
  return listviewex_set_offset(p->_list, &top, 1);
}
// The page argument is not needed: the call finds the category page through the main window.
int32_t ops_update(void *) {
  return _page_category_movie_list_update();
}

// The entries are matched by position, so their order has to follow the fields of
// app_main_channel_page_ops.
const app_main_channel_page_ops kOps = {ops_create,  ops_activate, ops_deactivate,
                                        ops_destroy, ops_go_top,   ops_update};

}  // namespace

// ---- Public calls -----------------------------------------------------------------------------

int32_t page_category_create(page_category **out) {
  if (out == nullptr) return -1;
  auto *p = static_cast<page_category *>(calloc(1, sizeof(page_category)));
  if (p == nullptr) return QV_ERR_OUT_OF_MEMORY;
  movie_data_record_init(4, &p->_movies);
  // The style is read from the settings once here and then carried through each activation and
  // inactivation.
  p->_style = page_category_get_zoom_type_from_vzm();
  *out = p;
  return 0;
}

int32_t page_category_destroy(page_category *page) {
  if (page == nullptr) return -1;
  tear_down(page);
  free(page);
  return 0;
}

// Builds the page inside the state's parent widget and asks for the filter frame; the films follow
// when the answers come. The state is only read, so it can be used again if activation fails.
int32_t page_category_activate(page_category *p, category_channel_state *state) {
  if (p == nullptr || state == nullptr || state->_parent == nullptr) return -1;
  movie_data_movie_list_clean(&p->_movies);
  int32_t style = p->_style;
  p->_saved = *state;
  // The struct copy left the page pointing at the state's arrays. They are zeroed before the deep
  // copy so that the page never frees what the state still uses.
  memset(&p->_saved._filters, 0, sizeof p->_saved._filters);
  if (movie_data_query_frame_copy(&p->_saved._filters, &state->_filters) != 0)
    return QV_ERR_OUT_OF_MEMORY;
  p->_style = style;
  p->_parent = state->_parent;
  p->_tab_index = state->_tab_index;
  p->_view_mode = state->_view_mode;
  rect all{0, 0, 0, 0};
  get_widget_client_rect(p->_parent, &all);
  p->_page = create_widget(PAGE_CATEGORY_PAGE_ID, p->_parent, &all, 1, 0, WIDGET_TYPE_PLAIN);
  if (p->_page == nullptr) return QV_ERR_OUT_OF_MEMORY;
  set_widget_data(p->_page, p);
  set_widget_render_handler(p->_page, render_page);
  connect_event(p->_page, PAGE_CATEGORY_EVENT_SWITCH_PAGE, nullptr, on_switch_page, 0);
  rect bar = app_main_table[p->_style == PAGE_CATEGORY_STYLE_SIMPLE ? 99 : 100];
  p->_filter_bar = create_widget(PAGE_CATEGORY_BAR_ID, p->_parent, &bar, 1, 0, WIDGET_TYPE_PLAIN);
  if (p->_filter_bar == nullptr) {
    tear_down(p);
    p->_style = style;
    return QV_ERR_OUT_OF_MEMORY;
  }
  set_widget_data(p->_filter_bar, p);
  set_widget_render_handler(p->_filter_bar, render_bar);
  show_loading(p);
  // Until the new frame arrives the page holds the state's last selection.
  movie_data_query_frame_copy(&p->_filters, &state->_filters);

  MovieDataQuery query{};
  vstring_construct(&query.keyword);
  query.use_stored = 0;
  // Answers are matched by this id, which the handlers check before they use the page pointer sent
  // along with it.
  query.requester_id = int32_t(get_widget_internal_id(p->_page));
  query.requester_data = p;
  query.tab_index = p->_tab_index;
  int32_t ret = movie_data_get_query_result_page_frame(&query, frame_answer);
  if (ret != 0) {
    // A null state means tear down without saving, so the place kept from the last visit is not
    // overwritten.
    page_category_inactivate(p, nullptr);
    p->_style = style;
  }
  return ret;
}

// Saves the visit into the state, if one is given, and removes the widgets. The page struct stays
// and can be activated again.
int32_t page_category_inactivate(page_category *p, category_channel_state *state) {
  if (p == nullptr) return -1;
  if (state != nullptr) {
    // Runs ahead of save_filters and tear_down, which copy and then clear the page's fields.
    if (p->_style != PAGE_CATEGORY_STYLE_SIMPLE) page_category_simple_expand_offset_backup(p);
    // Has to come before the memset: the state's array pointers are what identifies the saved
    // frame to free.
    release_saved_filters(state);
    widget *parent = state->_parent;
    memset(state, 0, sizeof *state);
    state->_parent = parent;
    state->_restored = 1;
    state->_frame_loaded = p->_frame_loaded;
    state->_tab_index = p->_tab_index;
    save_filters(state, &p->_filters);
    state->_view_mode = p->_view_mode;
    int32_t number = p->_movies.current_page;
    // With no list received the current page is 0, and the state then stores page 1.
    state->_page = number <= 0 || number > p->_movies.total_count ? 1 : number;
    if (p->_list != nullptr) {
      eui_point offset{0, 0};
      listviewex_get_offset(p->_list, &offset);
      state->_list_offset[0] = offset.x;
      state->_list_offset[1] = offset.y;
    }
  }
  int32_t style = p->_style;
  tear_down(p);
  p->_style = style;
  return 0;
}

// Shows the films for a selection: drops the present list, takes over the filters and requests the
// given page, where 0 means the first.
int32_t page_category_change_movie_list(page_category *p, const QueryResultPageFrame *filters,
                                        int32_t page_number) {
  if (p == nullptr || filters == nullptr) return PAGE_CATEGORY_ERR_NULL;
  destroy_list(p);
  show_loading(p);
  // The page's own filters may be passed in, and copying a frame onto itself must be avoided.
  if (filters != &p->_filters && movie_data_query_frame_copy(&p->_filters, filters) != 0)
    return QV_ERR_OUT_OF_MEMORY;
  MovieDataQuery query{};
  vstring_construct(&query.keyword);
  // Set only on the way back to a saved place; a new selection asks without it.
  query.use_stored = p->_saved._restored;
  query.requester_id = int32_t(get_widget_internal_id(p->_page));
  query.requester_data = p;
  query.tab_index = p->_tab_index;
  query.selection = &p->_filters;
  query.page = page_number == 0 ? 1 : page_number;
  int32_t ret = movie_data_get_movie_list(&query, list_answer);
  // When the request does not start, the empty text replaces the loading picture here instead of
  // in list_answer.
  if (ret != 0) {
    hide_loading(p);
    show_empty(p, 1);
    if (p->_page_count != nullptr) set_widget_visible(p->_page_count, 0);
  }
  return ret;
}

// Requests another page of the same selection. The old list goes at once, but the page's film data
// is kept until list_answer replaces it.
int32_t page_category_switch_movie_list_page(page_category *p, int32_t page_number) {
  if (p == nullptr) return PAGE_CATEGORY_ERR_NULL;
  destroy_list(p);
  show_loading(p);
  MovieDataQuery query{};
  vstring_construct(&query.keyword);
  query.use_stored = 0;
  query.requester_id = int32_t(get_widget_internal_id(p->_page));
  query.requester_data = p;
  query.tab_index = p->_tab_index;
  query.selection = &p->_filters;
  query.page = page_number;
  return movie_data_get_movie_list(&query, list_answer);
}

int32_t page_category_set_view_mode(page_category *p, int32_t mode) {
  if (p == nullptr) return -1;
  // Stored even when there is no list and -1 is returned, so that make_list applies the mode to
  // the next list. Values other than 0 and 1 are stored without changing the layout.
  p->_view_mode = mode;
  if (p->_list == nullptr) return -1;
  if (mode != 0 && mode != 1) return 0;
  listviewex_set_right_margin(p->_list, mode == 0 ? 34 : 0);
  listviewex_set_top_margin(p->_list, mode == 0 ? 10 : 0);
  listviewex_set_left_margin(p->_list, 0);
  listviewex_set_bottom_margin(p->_list, 0);
  listviewex_set_main_attr(p->_list, -1, 0);
  listviewex_set_show_style(p->_list, mode == 0 ? 1 : 0);
  listviewex_add_cell_finish_func(p->_list);
  listviewex_update(p->_list);
  return 0;
}

int32_t page_category_get_view_mode(page_category *p) {
  return p != nullptr ? p->_view_mode : -1;
}
widget *page_category_get_listviewex(page_category *p) {
  return p != nullptr ? p->_list : nullptr;
}
// Gives a deep copy, which the caller releases with movie_data_query_frame_clean.
int32_t page_category_get_filters(page_category *p, QueryResultPageFrame *out) {
  if (p == nullptr || out == nullptr) return -1;
  return movie_data_query_frame_copy(out, &p->_filters);
}
int32_t page_category_get_page_index(page_category *p) {
  return p != nullptr ? p->_tab_index : -1;
}
int32_t page_category_get_listview_offset(page_category *p, int32_t *x, int32_t *y) {
  if (p == nullptr || x == nullptr || y == nullptr || p->_list == nullptr) return -1;
  eui_point offset{0, 0};
  listviewex_get_offset(p->_list, &offset);
  *x = offset.x;
  *y = offset.y;
  return 0;
}

// Takes the watched marks off the cells on show and repaints only those that had one. It never
// sets a mark; that happens when a cell is made.
int32_t _page_category_movie_list_update(void) {
  app_main_module *m = app_main_module_get();
  void *wnd = nullptr;
  if (m == nullptr || app_main_get_app_main_wnd(m, &wnd) != 0 || wnd == nullptr) return -1;
  auto *p = static_cast<page_category *>(
      app_main_wnd_get_page_category(static_cast<app_main_wnd *>(wnd)));
  if (p == nullptr || p->_list == nullptr) return -1;
  int32_t rows = listviewex_get_row_num(p->_list);
  for (int32_t r = 0; r < rows; ++r) {
    widget *w = listviewex_get_cell(p->_list, r, 0);
    auto *cell = w != nullptr ? static_cast<page_category_cell *>(get_widget_data(w)) : nullptr;
    if (cell != nullptr && cell->watched) {
      cell->watched = 0;
      repaint(w);
    }
  }
  return 0;
}

// A setting that cannot be read gives 0. Otherwise the stored text is the simple style only if its
// number equals that constant, and anything else counts as expanded.
int32_t page_category_get_zoom_type_from_vzm(void) {
  char value[256] = "";
  if (vzm_settings_get_str_item(PAGE_CATEGORY_STYLE_SETTING, value) != 0) return 0;
  return atoi(value) == PAGE_CATEGORY_STYLE_SIMPLE ? PAGE_CATEGORY_STYLE_SIMPLE
                                                   : PAGE_CATEGORY_STYLE_EXPANDED;
}

int32_t page_category_set_zoom_type_to_vzm(int32_t style) {
  char value[32];
  snprintf(value, sizeof value, "%d", int(style));
  return vzm_settings_set_str_item(PAGE_CATEGORY_STYLE_SETTING, value);
}

// Prepares the module for a run: fills the rectangles that pages read while being built, frees the
// filters saved by an earlier run and offers the page to the main window as channel page 1.
void page_category_register(void) {
  page_category_init_table();
  // The states of an earlier run went with its scheduler.
  for (QueryResultPageFrame *f : g_saved_frames) {
    movie_data_query_frame_clean(f);
    delete f;
  }
  // The frames were just deleted; the empty list keeps release_saved_filters from looking at them.
  g_saved_frames.clear();
  // A stand-in registered before the start (as tests do) stays.
  if (app_main_wnd_get_channel_page(1) == nullptr) app_main_wnd_register_channel_page(1, &kOps);
}

window *page_category_get_tooltip(void) {
  return g_tooltip;
}

// Fills this page's entries of the table shared with the main window. Each is left, top, right,
// bottom, so entry 102 is a square of 25 points and not 525 by 315.
void page_category_init_table(void) {
  rect *t = app_main_table;
  // Relative to the page widget (the main window's page area).
  t[102] = rect{500, 290, 525, 315};
  t[103] = rect{0, 94, 1024, 95};
  t[142] = rect{0, 280, 1024, 310};
  t[146] = rect{0, 159, 1024, 160};
  // The row heights follow the poster, which starts 10 points down: 10 + 168 leaves 22 points
  // below in a row of 200, and 10 + 126 leaves 24 in one of 160.
  t[150] = rect{0, 0, 924, 200};
  t[151] = rect{0, 0, 924, 160};
  // Also the size portrait posters are decoded to, so a change here has to match the poster
  // rectangles in paint_cell_common.
  t[153] = rect{0, 0, 120, 168};
  t[154] = rect{0, 0, 168, 126};
  t[181] = rect{960, 560, 1010, 610};
  // Relative to the filter bar, simple style.
  t[104] = rect{20, 12, 130, 36};    // type caption
  t[106] = rect{20, 36, 130, 50};    // its English caption
  t[105] = rect{140, 10, 198, 42};   // first type button
  t[113] = rect{620, 10, 700, 42};   // more types
  t[112] = rect{710, 10, 850, 42};   // time/area
  t[110] = rect{900, 60, 1010, 88};  // page count
  t[136] = rect{140, 56, 208, 86};   // first order button
  t[141] = rect{800, 56, 880, 86};   // view mode
  t[144] = rect{960, 10, 1000, 42};  // style
  // Relative to the filter bar, expanded style.
  t[107] = rect{20, 8, 110, 45};  // row captions (one per row, 37 points apart)
  t[108] = rect{120, 8, 178, 45};
  t[109] = rect{180, 8, 900, 45};
  // The numbers do not follow the rows: from top to bottom the choices are 109, 121 and 120, and
  // their first buttons 108, 123 and 122.
  t[120] = rect{180, 82, 900, 119};
  t[121] = rect{180, 45, 900, 82};
  t[122] = rect{120, 82, 178, 119};
  t[123] = rect{120, 45, 178, 82};
  t[111] = rect{900, 128, 1010, 154};  // page count
  t[137] = rect{180, 124, 248, 154};
  t[138] = rect{800, 124, 880, 154};
  t[145] = rect{960, 10, 1000, 42};
  // The popup windows (screen points) and their rows.
  t[115] = rect{560, 110, 760, 400};
  // Relative to the popup of entry 115, which is 200 points wide, so the row keeps a margin of 10
  // on both sides.
  t[119] = rect{10, 10, 190, 42};
  t[125] = rect{520, 110, 1000, 470};
  // These entries lie inside the popup of entry 125, which is 480 by 360 points.
  t[126] = rect{20, 40, 460, 72};     // first year row area (rows 58 by 32)
  t[127] = rect{20, 230, 460, 262};   // first area row area
  t[128] = rect{370, 310, 460, 350};  // OK
}
