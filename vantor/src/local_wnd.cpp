// The local window: head, edit button, the grid of cells (saved films with their series folders,
// LAN downloads, Wi-Fi files, the shared documents folder and the subtitle folder), the
// directory and subtitle views, deleting in edit mode, and the storage bar of the tail.
#include "local_wnd.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <unordered_map>

#include "app.h"
#include "canvas/canvas.h"
#include "common/qv_define.h"
#include "event/event.h"
#include "event/event_dispatcher.h"
#include "event/event_process.h"
#include "graphic/bitmap/blend.h"
#include "interface/linux/resource_path.h"
#include "interface/qv_file.h"
#include "local_library.h"
#include "movie_data_service.h"
#include "msg_wnd.h"
#include "player.h"
#include "shell/app_module_scheduler.h"
#include "shell/history.h"
#include "shell/system_event.h"
#include "timer/eui_timer.h"
#include "ui_resource.h"
#include "user.h"
#include "vzm/vz_interface/vz_task_calls.h"
#include "vzm/vz_interface/vz_task_data_calls.h"
#include "vzm/vz_task_manager.h"
#include "widget/listviewex.h"
#include "widget/simple_widgets.h"
#include "widget/widget.h"
#include "wifi_wnd.h"
#include "window/window.h"

int32_t app_module_get_module_scheduler(app_module_scheduler **out);

namespace {

using ui_res::font;
using ui_res::picture;

const uint32_t kBackground = 0xFFE7E7E7u;
// Shapes drawn where the "local_wnd" artwork is not shipped.
const uint32_t kHeadColour = 0xFFF4F4F4u;
const uint32_t kCutLine = 0xFFC8C8C8u;
const uint32_t kPosterBg = 0xFFB0B0B0u;
const uint32_t kNoPicture = 0xFF7A7A7Au;
const uint32_t kFolderCover = 0xFFD9A441u;
const uint32_t kProgress = 0x99000000u;
// Indexed by the combined state, 0 waiting to 4 failed, in the same order as the picture names in
// draw_state. LOCAL_STATE_NONE is 5 and has no colour here, so a caller must check the range
// before indexing.
const uint32_t kStateColours[5] = {0xFFF0C020u, 0xFF2E9E3Eu, 0xFF2F7FD8u, 0xFF1E6E2Eu, 0xFFE03030u};
const uint32_t kBarTrack = 0xFF303030u;
const uint32_t kBarBlue = 0xFF2F7FD8u;
const uint32_t kBarPurple = 0xFF8E44ADu;
const uint32_t kButton = 0xFFD0D0D0u;
const uint32_t kButtonOn = 0xFF2F7FD8u;
const uint32_t kDelete = 0xFFE03030u;
const uint32_t kWatched = 0xFF20A0E0u;
const uint32_t kWifiMark = 0xFF40C0C0u;

// The head's login animation (24 x 24, centred in the head, ending 5 points before the
// "正在登录..." text).
const rect kLoginAnimation{661, 21, 685, 45};

// The index is not checked: n must lie in 0 to LOCAL_TABLE_SIZE - 1 (45). The result refers into
// the shared layout table, so a caller that wants to change a rectangle has to copy it first.
const rect &row(int32_t n) {
  return local_get_table()[n];
}
// The widget's area in its own coordinates, with the origin at 0,0, which is what the render
// handlers below draw in.
rect client_of(widget *w) {
  eui_size s{0, 0};
  get_widget_size(w, &s);
  return rect{0, 0, s.width, s.height};
}
// The picture stretched over the rectangle, or the colour when the picture is not shipped. The
// destination's alpha is blended too, so that a cell's own (transparent) canvas shows it.
void draw_picture(canvas *c, canvas *pic, const rect &at, uint32_t fallback) {
  if (pic != nullptr && pic->bmp != nullptr) {
    rect source{0, 0, pic->bmp->width, pic->bmp->height};
    blend_canvas(c, pic, &at, &source, 255, BLEND_MODE_SRC_ALPHA_CHANNEL);
  } else if (fallback != 0) {
    // A fallback of 0 means "draw nothing": callers that have already checked the picture pass it,
    // so no coloured block can appear in its place.
    fill_canvas(c, fallback, &at);
  }
}
// A film's poster (a picture file of its own size) fitted to the rectangle.
void draw_poster(canvas *c, canvas *pic, const rect &at) {
  if (pic == nullptr || pic->bmp == nullptr) return;
  const int32_t w = at.right - at.left, h = at.bottom - at.top;
  if (w <= 0 || h <= 0) return;
  if (pic->bmp->width == w && pic->bmp->height == h) {
    draw_picture(c, pic, at, 0);
    return;
  }
  // The stretched copy belongs to this call and is freed after drawing. It is made again at each
  // paint, so a poster file that already has the target size takes the cheaper path above.
  if (canvas *fit = stretch_canvas(pic, w, h)) {
    draw_picture(c, fit, at, 0);
    destroy_canvas(fit);
  }
}
void draw_text(canvas *c, const char *font_name, const std::string &text, const rect &at) {
  if (textenv *env = font(font_name))
    draw_single_line_text(c, env, text.c_str(), int32_t(text.size()), &at, 0);
}
// Without the font the width is 0, so every "does it fit" test that uses it answers yes and takes
// the plain centred path.
int32_t text_width(const char *font_name, const std::string &text) {
  eui_size size{0, 0};
  if (textenv *env = font(font_name))
    get_single_line_text_extent(env, text.c_str(), int32_t(text.size()), &size);
  return size.width;
}

std::string home_folder(void) {
  const char *h = get_home_path();
  return h != nullptr ? h : "";
}
// The folder name is appended without a separator, so the home path has to end with a slash. The
// "QZDownload/" paths further down rely on the same thing.
std::string upload_folder(void) {
  return home_folder() + "QZWifi/";
}
// Null when the application has no history to give. Each user of it checks, so watched marks and
// history removal are simply skipped then.
history *the_history(void) {
  history *h = nullptr;
  return app_module_get_history(&h) == 0 ? h : nullptr;
}
app_module_scheduler *scheduler(void) {
  app_module_scheduler *s = nullptr;
  return app_module_get_module_scheduler(&s) == 0 ? s : nullptr;
}

// ---- Deferred work
// ------------------------------------------------------------------------------- Deleting a cell,
// playing and closing destroy the widget whose handler is running; that work runs on the next loop
// turn instead, from the module's own hidden widget.

int32_t run_deferred(widget *, int32_t, void *param, int32_t *) {
  // The event's parameter is the heap-allocated function made by defer. It is only called here,
  // not deleted, because free_deferred was handed to the event for that.
  auto *f = static_cast<std::function<void()> *>(param);
  if (f != nullptr && *f) (*f)();
  return 0;
}
void free_deferred(void *param) {
  delete static_cast<std::function<void()> *>(param);
}
// The work is dropped without notice when the module has no hidden widget. Since it runs on a
// later loop turn, the window or a cell may be gone by then: callbacks must not trust captured
// widget pointers, but check v->win or the widget's internal id first.
void defer(local_module *m, std::function<void()> work) {
  if (m->refresh_widget == nullptr) return;
  local_wnd_connect_events(m);
  auto *f = new (std::nothrow) std::function<void()>(std::move(work));
  if (f == nullptr) return;
  event *ev = create_event(m->refresh_widget, LOCAL_WND_EVENT_DEFERRED, f, free_deferred);
  if (ev == nullptr) return;
  // An event that could not be queued is still owned here. Destroying it also lets go of the
  // function through free_deferred.
  if (post_event(ev) != 0) destroy_event(ev);
}

// ---- Cells
// ---------------------------------------------------------------------------------------

// The tail is drawn again with its figures computed anew.
void refresh_tail(local_view *v) {
  // Only a flag is set and a repaint asked for. The disk is measured in the next render_tail, so
  // several calls before one paint cost a single measurement.
  if (v == nullptr || v->tail == nullptr) return;
  v->tail_dirty = true;
  update_widget(v->tail);
}

// Valid for cell widgets only: lists, buttons and titles keep the local_module in the same data
// slot, and the cast would not notice. Null once on_cell_destroy has cleared the slot.
local_cell *cell_of(widget *w) {
  return w != nullptr ? static_cast<local_cell *>(get_widget_data(w)) : nullptr;
}

// The number is the one stored in local_cell::list: 0 main, 1 directory, 2 subtitles, 3 the series
// folder's own window. The list returned may be null when that view has not been built.
widget *list_of(local_view *v, int32_t which) {
  switch (which) {
    case 0:
      return v->main_list;
    case 1:
      return v->dir_list;
    case 2:
      return v->sub_list;
    default:
      return v->folder_list;
  }
}

// The cell records of column 0 in row order, walking the grid once (a lookup by row index walks
// from the first row each time).
std::vector<local_cell *> all_cells(widget *list) {
  std::vector<local_cell *> out;
  if (list == nullptr || listviewex_get_row_num(list) <= 0) return out;
  listviewex *l = reinterpret_cast<listviewex *>(list);
  for (CROSSLINK_NODE *r = l->grid._first; r != nullptr; r = r->_down) {
    auto *cell = static_cast<LISTVIEW_CELL *>(r->_data);
    widget *w =
        cell != nullptr && cell->w != nullptr && is_widget_internal_id_valid(cell->internal_id)
            ? cell->w
            : nullptr;
    // A row without a valid widget still adds a null entry, so the index in the vector stays equal
    // to the row number. row_of and the synchronisation delete rows by that index; callers must
    // skip the nulls.
    out.push_back(w != nullptr ? static_cast<local_cell *>(get_widget_data(w)) : nullptr);
  }
  return out;
}

// The row of a cell widget in its list, or -1.
int32_t row_of(widget *list, widget *cell) {
  std::vector<local_cell *> all = all_cells(list);
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i] != nullptr && all[i]->w == cell) return int32_t(i);
  return -1;
}

// Returns the first match in row order, or null, also for a null list. The pointer is good only
// until the row is deleted, as the record dies with its widget.
template <typename F>
local_cell *find_cell(widget *list, F match) {
  for (local_cell *c : all_cells(list))
    if (c != nullptr && match(c)) return c;
  return nullptr;
}

bool confirm_shown(widget *cell) {
  widget *confirm = get_sub_widget_by_id(cell, LOCAL_WND_ID_CELL_CONFIRM);
  return confirm != nullptr && is_widget_visible(confirm);
}

// Decides by exclusion: whatever is not a directory, the subtitle folder, a subtitle file or a
// .zip counts as a film, including names with no extension. The extension is compared in lower
// case, so "A.ZIP" is an archive as well. Film-like cells get the state mark, the Wi-Fi mark and
// the watched mark.
bool is_film_like(const local_cell *c) {
  if (c->is_subtitle_folder || c->is_dir) return false;
  if (local_is_subtitle_name(c->file_name.c_str())) return false;
  const std::string &n = c->file_name;
  size_t dot = n.rfind('.');
  std::string ext = dot == std::string::npos ? "" : n.substr(dot);
  for (char &ch : ext) ch = char(tolower(static_cast<unsigned char>(ch)));
  return ext != ".zip";
}

// The title line and the size line under the poster. In the folder view (episode_last) a name
// too wide keeps its part from the last blank on whole at the right (the episode).
void draw_title(canvas *c, const std::string &name, int32_t width, int32_t poster_bottom,
                bool episode_last = false) {
  // The title strip is 16 points high and starts 8 below the poster: with the cells' poster bottom
  // at 178 it covers 186 to 202. The size line follows at poster bottom + 28, so the two do not
  // overlap.
  rect title{0, poster_bottom + 8, width, poster_bottom + 24};
  size_t blank = name.rfind(' ');
  if (episode_last && blank != std::string::npos && text_width("14_black_center", name) > width) {
    std::string tail = name.substr(blank), head = name.substr(0, blank);
    // The part from the blank on is measured first and takes what it needs, up to the whole width;
    // the name's beginning is clipped to what is left. For "Long Series Name 12" the " 12" stays
    // readable at the right edge while "Long Series Name" is cut.
    int32_t tw = std::min(width, text_width("14_black_left", tail));
    draw_text(c, "14_black_left", tail, rect{width - tw, title.top, width, title.bottom});
    draw_text(c, "14_black_left", head, rect{0, title.top, width - tw, title.bottom});
    return;
  }
  if (text_width("14_black_center", name) > width) {
    // The last 23 points are kept free for the mark that says the name goes on. The mark is 16
    // wide and 8 high, and tapping the title line of such a cell opens the bubble with the full
    // name.
    rect clipped{0, title.top, width - 23, title.bottom};
    draw_text(c, "14_black_left", name, clipped);
    draw_picture(c, picture("local_wnd", "folder", "title", "title"),
                 rect{width - 20, title.top + 4, width - 4, title.bottom - 4}, kCutLine);
  } else {
    draw_text(c, "14_black_center", name, title);
  }
}

void draw_state(canvas *c, int32_t state) {
  static const char *names[5] = {"waiting", "downloading", "pause", "finished", "failed"};
  // LOCAL_STATE_NONE, the state of a cell whose task was not found, ends here and gets no mark.
  // The check also guards the two five-element arrays.
  if (state < 0 || state > 4) return;
  draw_picture(c, picture("local_wnd", "body", "state", names[state]), row(34),
               kStateColours[state]);
}

// Sizes are compared in whole MiB. With 1572864 of 10485760 bytes done the line is "1.5MB/10MB";
// finished it is "10MB". Once done reaches the same whole MiB as the total, the total is written
// on both sides, so the left figure cannot read higher than the right one.
std::string size_line(uint64_t total, uint64_t done, int32_t state) {
  const uint64_t MiB = 1048576;
  char text[128];
  if (state == LOCAL_STATE_FINISHED) {
    snprintf(text, sizeof text, "%lluMB", static_cast<unsigned long long>(total / MiB));
  } else if (done / MiB < total / MiB) {
    snprintf(text, sizeof text, "%sMB%s%lluMB", local_get_div_float_result(done, MiB, "").c_str(),
             "/", static_cast<unsigned long long>(total / MiB));
  } else {
    snprintf(text, sizeof text, "%lluMB%s%lluMB", static_cast<unsigned long long>(total / MiB), "/",
             static_cast<unsigned long long>(total / MiB));
  }
  return text;
}

int32_t render_download_cell(widget *w, canvas *c, const rect *) {
  local_cell *cell = cell_of(w);
  if (cell == nullptr) return 0;
  rect all = client_of(w);
  local_module *m = cell->owner;
  rect poster{10, 10, 130, 178};
  // A cell that stands for several films of one series shows a folder cover with a small poster,
  // the number of films and no size line. The title is left out while the confirm button shows.
  if (cell->folder) {
    draw_picture(c, picture("local_wnd", "folder", "cover"), poster, kFolderCover);
    // The steps below end in an 80 x 112 poster: left 11 and top 59 give bottom 171 and right 91,
    // then the shift by 10 makes it 21 to 101 across. The first right and bottom values are
    // overwritten.
    rect small{11, 59, 110, 199};
    small.bottom = small.top + 112;
    small.right = small.left + 80;
    small.left += 10;
    small.right += 10;
    if (cell->poster != nullptr)
      draw_poster(c, cell->poster, small);
    else
      draw_picture(c, picture("local_wnd", "folder", "poster"), small, kNoPicture);
    draw_text(c, "14_white_center", std::to_string(cell->subs.size()), rect{96, 14, 126, 32});
    // The library is asked about each film in turn at every paint, and one running film is enough
    // to mark the whole folder as downloading.
    for (const auto &s : cell->subs) {
      if (local_func_get_download_task_status(m, s.task_id) == LOCAL_STATE_RUNNING) {
        draw_state(c, LOCAL_STATE_RUNNING);
        break;
      }
    }
    if (!confirm_shown(w)) draw_title(c, cell->display, all.right, poster.bottom);
    return 0;
  }
  draw_picture(c, picture("common", "poster_bg", "120_168"),
               rect{poster.left - 4, poster.top - 3, poster.right + 4, poster.bottom + 6},
               kPosterBg);
  if (cell->poster != nullptr)
    draw_poster(c, cell->poster, poster);
  else
    draw_picture(c, picture("local_wnd", "poster", "no_pic"), poster, kNoPicture);
  if (cell->watched == 2)
    draw_picture(c, picture("local_wnd", "body", "movie_looked"),
                 rect{poster.right - 20, 30, poster.right, 50}, kWatched);
  // When the library does not know the task, the state stays NONE and both sizes 0. The cell is
  // then drawn fully covered and without a state mark.
  LocalDownloadTask *task = nullptr;
  int32_t state = LOCAL_STATE_NONE;
  uint64_t total = 0, done = 0;
  if (local_func_get_download_task_info(m, cell->task_id, &task) == 0) {
    state = task->state;
    total = local_func_get_download_total_size(task);
    done = local_func_get_download_current_size(task);
  }
  // The dark cover lies over a poster that is not complete. A finished state removes it even if
  // the sizes differ; two zero sizes, meaning nothing is known yet, keep it on whole.
  if ((done < total && state != LOCAL_STATE_FINISHED) || (total == 0 && done == 0)) {
    rect cover = poster;
    if (state == LOCAL_STATE_RUNNING && total > 0) {
      // The cover shrinks from the bottom up as data arrives. With 175 of 700 units done it is 168
      // * 525 / 700 = 126 points high; near the end it stays at least 1 point. The subtraction
      // cannot wrap, because with total above 0 this branch is reached only through done < total.
      int32_t h = int32_t(168 * (total - done) / total);
      cover.bottom = poster.top + std::max<int32_t>(1, h);
    }
    draw_picture(c, picture("local_wnd", "poster", "progress"), cover, kProgress);
  }
  draw_state(c, state);
  if (confirm_shown(w)) return 0;
  draw_title(c, cell->display, all.right, poster.bottom, cell->list == 3);
  draw_text(c, "12_gray_center", size_line(total, done, state),
            rect{0, poster.bottom + 28, all.right, poster.bottom + 44});
  return 0;
}

int32_t render_file_cell(widget *w, canvas *c, const rect *) {
  local_cell *cell = cell_of(w);
  if (cell == nullptr) return 0;
  local_module *m = cell->owner;
  local_view *v = local_view_of(m);
  rect all = client_of(w);
  rect poster{10, 10, 130, 178};
  uint64_t bytes = cell->size;
  if (cell->poster != nullptr) {
    draw_picture(c, picture("common", "poster_bg", "120_168"), poster, kPosterBg);
    draw_poster(c, cell->poster, poster);
  } else if (cell->is_subtitle_folder || cell->is_dir || !is_film_like(cell)) {
    std::string kind = "normal";
    std::string lower = cell->file_name;
    for (char &ch : lower) ch = char(tolower(static_cast<unsigned char>(ch)));
    size_t dot = lower.rfind('.');
    // At most three characters after the last dot choose the cover picture, in lower case. A
    // directory keeps "normal" and the subtitle folder has its own; a kind without a shipped
    // picture falls back to the folder colour.
    std::string ext = dot == std::string::npos ? "" : lower.substr(dot + 1, 3);
    if (cell->is_subtitle_folder)
      kind = "subtitle";
    else if (!cell->is_dir)
      kind = ext;
    draw_picture(c, picture("local_wnd", "folder", kind.c_str()), poster, kFolderCover);
  } else {
    draw_picture(c, picture("common", "poster_bg", "120_168"), poster, kPosterBg);
    draw_picture(c, picture("local_wnd", "poster", "no_pic"), poster, kNoPicture);
  }
  if (cell->is_subtitle_folder && v != nullptr) {
    // The subtitle count and bytes follow the subtitle list at each paint.
    v->subtitle_count = v->sub_list != nullptr ? listviewex_get_row_num(v->sub_list) : 0;
    // Both figures are computed from the rows of the hidden list, not counted up elsewhere. Code
    // that adds or removes a subtitle therefore only has to repaint this cell. The walk looks up
    // each row by index, so its cost grows quickly with many subtitles.
    v->subtitle_bytes = 0;
    for (int32_t i = 0; i < v->subtitle_count; ++i)
      if (local_cell *s = cell_of(listviewex_get_cell(v->sub_list, i, 0)))
        v->subtitle_bytes += s->size;
    bytes = v->subtitle_bytes;
    draw_text(c, "14_white_center", std::to_string(v->subtitle_count), rect{96, 14, 126, 32});
  } else if (cell->is_dir) {
    draw_text(c, "14_white_center", std::to_string(cell->sub_count), rect{96, 14, 126, 32});
  } else if (is_film_like(cell)) {
    if (cell->kind == LOCAL_CELL_WIFI)
      draw_picture(c, picture("local_wnd", "body", "wifi"), row(35), kWifiMark);
    draw_state(c, LOCAL_STATE_FINISHED);
    if (cell->watched == 2)
      draw_picture(c, picture("local_wnd", "body", "movie_looked"),
                   rect{poster.right - 20, 30, poster.right, 50}, kWatched);
  }
  if (confirm_shown(w)) return 0;
  draw_title(c, cell->is_subtitle_folder ? std::string(LOCAL_WND_SUBTITLE_FOLDER) : cell->file_name,
             all.right, poster.bottom);
  draw_text(c, "12_gray_center", local_cell_size_text(bytes),
            rect{0, poster.bottom + 28, all.right, poster.bottom + 44});
  return 0;
}

// The widget owns its cell record, and this is where the record and its poster are freed. The data
// slot is cleared first, so that cell_of answers null for anything that still reaches the widget.
// Pointers to the record must not be kept across a row deletion or a list rebuild.
int32_t on_cell_destroy(widget *w, int32_t, void *, int32_t *) {
  local_cell *cell = cell_of(w);
  if (cell == nullptr) return 0;
  set_widget_data(w, nullptr);
  if (cell->poster != nullptr) destroy_canvas(cell->poster);
  delete cell;
  return 0;
}

int32_t on_cell_area(widget *w, int32_t, void *param, int32_t *) {
  local_cell *cell = cell_of(w);
  if (cell == nullptr) return 0;
  // Films give their poster back when the event reports 0, which keeps memory bounded in a long
  // list. With the pointer null, local_wnd_load_posters asks for the picture again when scrolling
  // next stops near the cell.
  if (int32_t(reinterpret_cast<intptr_t>(param)) == 0 && cell->kind == LOCAL_CELL_FILM &&
      cell->poster != nullptr) {
    destroy_canvas(cell->poster);
    cell->poster = nullptr;
  }
  return 0;
}

bool is_pressed(widget *b) {
  return (b->attributes & WIDGET_ATTR_PRESSED) != 0 || b->pressed_button != 0;
}

// A cell's delete button (its "hover" face while pressed or while the confirm button shows) and
// confirm button ("confirm_hover" while pressed, with its label). Without the pictures: plain
// shapes in the same colours.
int32_t render_button(widget *b, canvas *c, const rect *) {
  rect all = client_of(b);
  // One handler serves both buttons, told apart by id. The delete button's look depends on the
  // confirm button beside it, so whoever shows or hides that one has to repaint the delete button
  // too.
  bool confirm = get_widget_id(b) == LOCAL_WND_ID_CELL_CONFIRM;
  bool down = is_pressed(b);
  if (confirm) {
    draw_picture(
        c, picture("local_wnd", "body", "item_del_btn", down ? "confirm_hover" : "confirm_normal"),
        all, kDelete);
    char face[128] = "";
    button_get_face(b, face, sizeof face);
    draw_text(c, "16_white_center", face, all);
    return 0;
  }
  widget *cell = b->parent;
  bool hover = down || (cell != nullptr && confirm_shown(cell));
  canvas *pic = picture("local_wnd", "body", "item_del_btn", hover ? "hover" : "normal");
  if (pic != nullptr && pic->bmp != nullptr) {
    draw_picture(c, pic, all, 0);
  } else {
    fill_canvas(c, hover ? kDelete : 0xFF404040u, &all);
    draw_text(c, "14_white_center", "X", all);
  }
  return 0;
}

// Where the press began, in the cell's points (the title line decides what a tap does).
int32_t on_cell_down(widget *w, int32_t, void *param, int32_t *) {
  local_cell *cell = cell_of(w);
  const mouse_param *mouse = static_cast<const mouse_param *>(param);
  // Only remembered here; title_tapped reads the point when the click arrives.
  if (cell != nullptr && mouse != nullptr) {
    cell->down_x = mouse->x;
    cell->down_y = mouse->y;
  }
  return 0;
}

void cell_click(widget *w);
int32_t on_cell_click(widget *w, int32_t id, void *, int32_t *) {
  if (id == EUI_EVENT_CLICK) cell_click(w);
  return 0;
}
void delete_button_click(widget *b);
int32_t on_delete_click(widget *b, int32_t, void *, int32_t *) {
  delete_button_click(b);
  return 0;
}
void confirm_click(widget *b);
int32_t on_confirm_click(widget *b, int32_t, void *, int32_t *) {
  confirm_click(b);
  return 0;
}

// ---- Edit mode
// -----------------------------------------------------------------------------------

int32_t render_edit_button(widget *b, canvas *c, const rect *) {
  if (b == nullptr || c == nullptr) return 0;
  rect all = client_of(b);
  local_module *m = static_cast<local_module *>(get_widget_data(b));
  local_view *v = m != nullptr ? local_view_of(m) : nullptr;
  // The folder window's edit button uses this handler as well. The button pointer decides which of
  // the two separate edit flags applies. The label follows the mode alone, while the highlight
  // also follows a press.
  bool folder = v != nullptr && v->folder_edit == b;
  bool editing = v != nullptr && (folder ? v->folder_edit_mode : v->edit_mode);
  bool enabled = is_widget_enable(b) != 0;
  bool pressed = is_pressed(b);
  draw_picture(c,
               picture("local_wnd", "head", "delete_btn", editing || pressed ? "hover" : "normal"),
               all, editing || pressed ? kButtonOn : kButton);
  const char *f = !enabled             ? "16_gray_center"
                  : editing || pressed ? "16_white_center"
                                       : "16_black_center";
  draw_text(c, f, editing ? "完成" : "删除", all);
  return 0;
}

// Switching off also hides any confirm button left open, so entering edit mode later never starts
// with a cell one tap away from deletion. Switching on shows only the delete buttons.
void show_delete_buttons(widget *list, bool show) {
  for (local_cell *c : all_cells(list)) {
    widget *cell = c != nullptr ? c->w : nullptr;
    if (cell == nullptr) continue;
    if (widget *d = get_sub_widget_by_id(cell, LOCAL_WND_ID_CELL_DELETE))
      set_widget_visible(d, show ? 1 : 0);
    if (!show)
      if (widget *cf = get_sub_widget_by_id(cell, LOCAL_WND_ID_CELL_CONFIRM))
        set_widget_visible(cf, 0);
    update_widget(cell);
  }
}

// The lists of the main window only. The series folder is a window of its own with its own edit
// flag and is not covered here.
widget *shown_list(local_view *v) {
  return v->view_mode == 1 ? v->dir_list : v->view_mode == 2 ? v->sub_list : v->main_list;
}

// Works on the list shown at this moment. A caller that changes view_mode has to call this first,
// otherwise the delete buttons of the view being left would stay on.
void set_edit_mode(local_view *v, int32_t on) {
  v->edit_mode = on;
  show_delete_buttons(shown_list(v), on != 0);
  if (v->edit_btn != nullptr) update_widget(v->edit_btn);
}

int32_t on_edit_click(widget *b, int32_t, void *, int32_t *) {
  local_module *m = static_cast<local_module *>(get_widget_data(b));
  local_view *v = local_view_of(m);
  set_edit_mode(v, v->edit_mode ? 0 : 1);
  return 0;
}

// The edit button is touched only in the main view, since in the directory and subtitle views it
// follows that view's own list. An empty main list also ends edit mode, because no cell is left to
// work on.
void show_empty_state(local_view *v) {
  bool empty = v->main_list == nullptr || listviewex_get_row_num(v->main_list) == 0;
  if (v->empty_text != nullptr) set_widget_visible(v->empty_text, empty ? 1 : 0);
  if (empty && v->view_mode == 0) {
    v->edit_mode = 0;
    if (v->edit_btn != nullptr) set_widget_enable(v->edit_btn, 0);
  }
  if (!empty && v->edit_btn != nullptr && v->view_mode == 0) set_widget_enable(v->edit_btn, 1);
  if (v->edit_btn != nullptr) update_widget(v->edit_btn);
}

// ---- Head and tail
// -------------------------------------------------------------------------------

int32_t render_window(widget *w, canvas *c, const rect *) {
  rect all = client_of(w);
  fill_canvas(c, kBackground, &all);
  return 0;
}

int32_t render_head(widget *w, canvas *c, const rect *) {
  rect all = client_of(w);
  fill_canvas(c, kHeadColour, &all);
  local_module *m = static_cast<local_module *>(get_widget_data(w));
  // Fixed places are used when the layout table has no rectangle for the two title lines (right
  // edge 0).
  rect r3 = row(3).right > 0 ? row(3) : rect{76, 10, 300, 26};
  rect r4 = row(4).right > 0 ? row(4) : rect{76, 28, 300, 52};
  draw_text(c, "14_black_left", "Local Video", r3);
  draw_text(c, "18_black_left", "本地视频", r4);
  draw_picture(c, picture("local_wnd", "head", "cutline"),
               rect{0, all.bottom - 2, all.right, all.bottom}, kCutLine);
  user *u = nullptr;
  if (app_module_get_user(&u) == 0 && u != nullptr) {
    if (u->login_status == 2 && u->account != nullptr) {
      std::string account = u->account;
      if (account.size() > 16) account = account.substr(0, 16) + "...";
      draw_text(c, "14_black_left", "帐号: " + account + " ", rect{330, 24, 560, 44});
    } else if (u->login_status == 1) {
      draw_text(c, "12_black_left", "正在登录...",
                rect{kLoginAnimation.right + 5, 24, kLoginAnimation.right + 105, 44});
    }
  }
  if (m != nullptr && m->network_status == 0)
    draw_picture(c, picture("local_wnd", "head", "offline"), rect{800, 20, 830, 46}, kDelete);
  return 0;
}

}  // namespace

namespace {

// Splits the disk into this library's share, the usable rest and everything else. With 100 GiB
// total, 40 free, downloads of 10 (6 already written), 3 shared and 1 from Wi-Fi: local is 14,
// pending 4, remaining about 35.9 and others about 50.1. The 100 MiB reserve is thus counted among
// the others.
local_tail_figures tail_figures(local_module *m) {
  local_tail_figures f{};
  // These calls return signed values; anything below zero is taken as 0. The differences further
  // down are each guarded too, since unsigned subtraction would otherwise wrap to a huge figure.
  int64_t t = getTotalDiskSpace(), fr = getFreeDiskSpace();
  f.total = t > 0 ? uint64_t(t) : 0;
  f.free_bytes = fr > 0 ? uint64_t(fr) : 0;
  int64_t wifi = getUsedSpace("QZWifi/");
  f.wifi = wifi > 0 ? uint64_t(wifi) : 0;
  local_func_synchronize_usb_space(m);
  f.usb = m->usb_space;
  local_handle *h = local_get_handle();
  f.tasks = local_get_all_task_space(h);
  f.used = local_get_all_task_space_have_used(h);
  // Downloads are counted at their full size, not at what is written so far. The part not yet
  // written is still free on the disk, which is why pending is taken off the free space below.
  f.local = f.tasks + f.usb + f.wifi;
  uint64_t pending = f.tasks > f.used ? f.tasks - f.used : 0;
  f.remaining = f.free_bytes > pending + LOCAL_RESERVE_BYTES
                    ? f.free_bytes - pending - LOCAL_RESERVE_BYTES
                    : 0;
  f.others = f.total > f.remaining + f.local ? f.total - f.remaining - f.local : 0;
  return f;
}

int32_t render_tail(widget *w, canvas *c, const rect *) {
  rect all = client_of(w);
  fill_canvas(c, kBackground, &all);
  local_module *m = static_cast<local_module *>(get_widget_data(w));
  if (m == nullptr || m->view == nullptr) return 0;
  // Measuring walks folders and asks about the downloads, so the figures are kept in the view and
  // ordinary repaints reuse them. refresh_tail is the way to have them taken again.
  if (m->view->tail_dirty) {
    m->view->tail_figures = tail_figures(m);
    m->view->tail_dirty = false;
  }
  const local_tail_figures &f = m->view->tail_figures;
  const uint64_t GiB = 0x40000000ull;
  draw_text(c, "16_black_left", "容量:", rect{10, 10, 60, 32});
  draw_text(c, "16_black_left", local_get_div_float_result(f.total, GiB, "G"),
            rect{10, 34, 90, 56});
  rect bar = row(27);
  int32_t width = bar.right - bar.left;
  fill_canvas(c, kBarTrack, &bar);
  if (f.total > 0) {
    if (f.others < f.total) {
      // Shares are scaled to the bar: on a bar 600 points wide, 50 of 100 gives 300 blue points
      // and 14 of 100 gives 84 purple ones right after them; the other 216 stay track colour for
      // the remaining space.
      int32_t blue = int32_t(f.others * uint64_t(width) / f.total);
      int32_t purple = int32_t(f.local * uint64_t(width) / f.total);
      rect b{bar.left, bar.top, bar.left + blue, bar.bottom};
      if (blue > 0) fill_canvas(c, kBarBlue, &b);
      rect p{b.right, bar.top, b.right + purple, bar.bottom};
      // Both widths are rounded down, so on a full disk a thin strip of track could show as free
      // space. When the two shares reach the total, the purple part is drawn to the very end of
      // the bar.
      if (f.others + f.local >= f.total) p.right = bar.right;
      if (p.right > bar.right) p.right = bar.right;
      if (p.right > p.left) fill_canvas(c, kBarPurple, &p);
    } else {
      fill_canvas(c, kBarBlue, &bar);
    }
  }
  // A 10 x 10 colour mark with its text from 14 to 260 points to the right; the three entries are
  // 280 apart, so they do not run into each other.
  auto legend = [&](int32_t x, uint32_t colour, const std::string &text) {
    rect mark{x, 40, x + 10, 50};
    fill_canvas(c, colour, &mark);
    draw_text(c, "12_gray_left", text, rect{x + 14, 36, x + 260, 54});
  };
  legend(bar.left, kBarBlue, "其他程序: " + local_get_div_float_result(f.others, GiB, "G"));
  legend(bar.left + 280, kBarPurple, "本地影片: " + local_get_div_float_result(f.local, GiB, "G"));
  legend(bar.left + 560, kBarTrack, "剩余空间" + local_get_div_float_result(f.remaining, GiB, "G"));
  return 0;
}

// The return button and the directory and subtitle back buttons: "disable" while disabled,
// "hover" while pressed, else "normal"; a plain "<" button without the pictures.
int32_t render_return_button(widget *b, canvas *c, const rect *) {
  rect all = client_of(b);
  bool enabled = is_widget_enable(b) != 0;
  const char *state = !enabled ? "disable" : is_pressed(b) ? "hover" : "normal";
  canvas *pic = picture("local_wnd", "head", "return", state);
  if (pic != nullptr && pic->bmp != nullptr) {
    draw_picture(c, pic, all, 0);
    return 0;
  }
  fill_canvas(c, enabled ? kButton : 0xFFE0E0E0u, &all);
  draw_text(c, enabled ? "14_black_center" : "14_gray_center", "<", all);
  return 0;
}

// The head's login, logout and transfer buttons: their picture faces (the icon at the left) and
// the caption beside the icon; a plain face where the picture is missing.
int32_t render_head_button(widget *b, canvas *c, const rect *) {
  rect all = client_of(b);
  bool enabled = is_widget_enable(b) != 0;
  // A disabled button is never drawn pressed, whatever its attribute says.
  bool down =
      enabled && ((get_widget_attribute(b) & WIDGET_ATTR_PRESSED) != 0 || b->pressed_button != 0);
  const int32_t id = get_widget_id(b);
  const char *key = id == LOCAL_WND_ID_LOGIN    ? "login"
                    : id == LOCAL_WND_ID_LOGOUT ? "logout"
                                                : "wifi";
  const char *state = !down ? "normal" : id == LOCAL_WND_ID_WIFI ? "press" : "hover";
  canvas *pic = picture("local_wnd", "head", key, state);
  const char *font_name = id == LOCAL_WND_ID_LOGIN ? "16_black_center" : "14_black_center";
  if (down) font_name = id == LOCAL_WND_ID_LOGIN ? "16_white_center" : "14_white_center";
  if (!enabled) font_name = "14_gray_center";
  rect text_at = all;
  if (pic != nullptr && pic->bmp != nullptr) {
    draw_picture(c, pic, all, 0);
    text_at.left += 26;  // after the icon
  } else {
    fill_canvas(c, enabled ? kButton : 0xFFE0E0E0u, &all);
  }
  char face[128] = "";
  button_get_face(b, face, sizeof face);
  draw_text(c, font_name, face, text_at);
  return 0;
}

int32_t render_empty_text(widget *w, canvas *c, const rect *) {
  draw_text(c, "16_gray_center", LOCAL_WND_EMPTY_TEXT, client_of(w));
  return 0;
}

int32_t render_title(widget *w, canvas *c, const rect *) {
  rect all = client_of(w);
  fill_canvas(c, kHeadColour, &all);
  local_module *m = static_cast<local_module *>(get_widget_data(w));
  local_view *v = m != nullptr ? local_view_of(m) : nullptr;
  if (v == nullptr) return 0;
  // Both title widgets share this handler; the view mode decides between the fixed subtitle
  // caption and the directory's name.
  draw_text(c, "18_black_left", v->view_mode == 2 ? LOCAL_WND_SUBTITLE_FOLDER : v->dir_name, all);
  return 0;
}

// ---- Playing
// -------------------------------------------------------------------------------------

void play_request(local_module *m, const player_param &p, std::string text1, std::string text2) {
  local_view *v = local_view_of(m);
  // Tells the next local_wnd_fill that the window is coming back from the player, so that it
  // restores the scroll offsets and the shared directory. on_return clears it again for a plain
  // close.
  v->play_started = 1;
  // The switch happens on a later loop turn. Both windows are disabled until then, so a second tap
  // cannot start another film in between.
  if (v->win != nullptr) set_window_enable(v->win, 0);
  if (v->folder_win != nullptr) {
    // The folder's scroll position is stored in open_folder, which local_wnd_fill reads to bring
    // the folder back.
    if (v->open_folder != nullptr && v->folder_list != nullptr)
      listviewex_get_offset(v->folder_list, &v->open_folder->offset);
    set_window_enable(v->folder_win, 0);
  }
  // player_param holds bare text pointers, and the caller's strings are gone when the deferred
  // work runs. The request and both texts are captured by value, and the pointers are set anew
  // inside to the captured copies. Those live only as long as the event, thus for the duration of
  // the switch call.
  player_param request = p;
  defer(m, [request, text1, text2]() mutable {
    player_param &p = request;
    switch (p.type) {
      case 2:
        p.local.title = text1.c_str();
        break;
      case 3:
        p.file.path = text1.c_str();
        p.file.name = text2.c_str();
        break;
      case 4:
        p.vlib.name = text1.c_str();
        break;
      default:
        break;
    }
    if (app_module_scheduler *s = scheduler())
      app_module_scheduler_switch(s, APP_MODULE_PLAYER, APP_MODULE_LOCAL, nullptr, &p, 0,
                                  APP_MODULE_LOCAL);
  });
}

// One flag is kept per task, the task id being part of the key. It records a pause asked for by
// the user, and a successful resume takes it back.
void set_paused_setting(uint32_t id, int32_t paused) {
  char key[64];
  snprintf(key, sizeof key, LOCAL_WND_PAUSED_SETTING, id);
  vzm_settings_set_bool_item(key, paused);
}

// A tap acts by the combined state: waiting or running pauses, paused or failed resumes, finished
// plays. LOCAL_STATE_NONE does nothing. disk_message is false in the series folder, where a full
// disk is not reported.
void toggle_download(local_module *m, local_cell *cell, bool disk_message) {
  int32_t state = local_func_get_download_task_status(m, cell->task_id);
  if (state == LOCAL_STATE_WAITING || state == LOCAL_STATE_RUNNING) {
    local_func_pause_download_task(m, cell->task_id);
    update_widget(cell->w);
    set_paused_setting(cell->task_id, 1);
  } else if (state == LOCAL_STATE_PAUSED || state == LOCAL_STATE_FAILED) {
    // Allows on_refresh one more repaint when this download next stops. Without the reset, the
    // cell would keep its running look after pausing, finishing or failing a second time.
    cell->final_state = 0;
    int32_t ret = local_func_resume_download_task(m, cell->task_id);
    update_widget(cell->w);
    if (ret == 0) {
      set_paused_setting(cell->task_id, 0);
    } else if (ret == LOCAL_ERR_DISK_FULL && disk_message) {
      static const char *ok[1] = {"确定"};
      app_common_show_msg_wnd("提示", LOCAL_WND_DISK_FULL, 1, nullptr, ok, nullptr);
    }
  } else if (state == LOCAL_STATE_FINISHED) {
    player_param p{};
    LocalDownloadTask *t = nullptr;
    local_func_get_download_task_info(m, cell->task_id, &t);
    std::string name = t != nullptr ? t->name : cell->display;
    // The player tells its sources apart by type: 4 is a LAN-library download, 11 a film saved
    // from a web page, which has the shared LOCAL_WEB_MOVIE_ID, and 2 a film with an id of its
    // own. Type 11 carries its name in a fixed buffer, so play_request has no pointer to renew for
    // it.
    if (cell->kind == LOCAL_CELL_VIDEO_LIB) {
      p.type = 4;
      p.vlib.task_id = int32_t(cell->task_id);
    } else if (cell->movie_id == LOCAL_WEB_MOVIE_ID) {
      p.type = 11;
      p.saved.task_id = int32_t(cell->task_id);
      snprintf(p.saved.name, sizeof p.saved.name, "%s", name.c_str());
    } else {
      p.type = 2;
      p.local.task_id = int32_t(cell->task_id);
      snprintf(p.local.poster, sizeof p.local.poster, "%s", cell->poster_path.c_str());
    }
    play_request(m, p, name, "");
  }
}

void open_directory(local_module *m, const std::string &path, const std::string &name);
void open_subtitle_view(local_module *m);

// ---- Title bubble
// --------------------------------------------------------------------------------

const int32_t kBubbleWidth = 311;
const int32_t kBubbleWrap = 280;

int32_t render_bubble(widget *w, canvas *c, const rect *) {
  rect all = client_of(w);
  local_module *m = static_cast<local_module *>(get_widget_data(w));
  local_view *v = m != nullptr ? m->view : nullptr;
  fill_canvas(c, 0xFF303030u, &all);
  if (v == nullptr) return 0;
  rect text{15, 16, all.right - 16, all.bottom - 16};
  if (textenv *env = font("14_white_center"))
    draw_multi_line_text(c, env, v->bubble_text.c_str(), int32_t(v->bubble_text.size()), &text, 0);
  return 0;
}

int32_t on_bubble_click(widget *w, int32_t, void *, int32_t *) {
  local_module *m = static_cast<local_module *>(get_widget_data(w));
  // Hidden rather than destroyed, and only on the next turn, since this handler runs on the bubble
  // itself. show_bubble uses the same window again.
  defer(m, [m]() {
    local_view *v = local_view_of(m);
    if (v->bubble != nullptr) set_window_visible(v->bubble, 0);
  });
  return 0;
}

// The full name over or under the cell's title, pointing at the cell.
void show_bubble(local_module *m, widget *cellw, const std::string &name) {
  local_view *v = local_view_of(m);
  rect cell{};
  get_widget_screen_rect(cellw, &cell);
  const int32_t bar = 20;  // window rectangles are given without the status bar
  eui_size size{kBubbleWrap, 0};
  if (textenv *env = font("14_white_center"))
    get_multi_line_text_extent(env, name.c_str(), int32_t(name.size()), &size);
  // y is the height of the title line on the screen, 182 points below the cell's top. For a cell
  // at 300 it is 462; with text 40 high the bubble then covers 390 to 467.
  int32_t y = cell.top - bar + 182;
  rect r{};
  // A cell in the left half lines up with the bubble's left edge, one further right with its right
  // edge, so the fixed width of 311 does not push it off the right side.
  r.left = cell.left < 512 ? cell.left : cell.right - kBubbleWidth;
  r.right = r.left + kBubbleWidth;
  // Above the title when there is room, else below it. Both cases give the same height, the text
  // plus 37 points: 390 to 467 above is 77 for a text of 40.
  if (y >= 160) {
    r.top = y - size.height - 32;
    r.bottom = y + 5;
  } else {
    r.top = y + 36;
    r.bottom = y + size.height + 73;
  }
  v->bubble_text = name;
  if (v->bubble == nullptr) {
    v->bubble = create_window(0, &r, 0, WIDGET_ATTR_TOP_LAYERED);
    if (v->bubble == nullptr) return;
    set_widget_data(&v->bubble->base, m);
    set_window_render_handler(v->bubble, render_bubble);
    connect_event(&v->bubble->base, EUI_EVENT_CLICK, nullptr, on_bubble_click, 0);
  } else {
    set_window_rect(v->bubble, &r);
  }
  show_window(v->bubble, 1);
  set_window_visible(v->bubble, 1);
  update_widget(&v->bubble->base);
}

// A tap on the title line of a cell whose title does not fit opens the bubble.
bool title_tapped(const local_cell *c, const std::string &name) {
  // Both conditions are needed: the press began inside the title line, and the name is wider than
  // that line. The width is measured with the same font as in draw_title, so a title drawn whole
  // does not open a bubble.
  const rect &t = row(45);
  return c->down_x >= t.left && c->down_x < t.right && c->down_y >= t.top && c->down_y < t.bottom &&
         text_width("14_black_center", name) > t.right - t.left;
}

void cell_click(widget *w) {
  local_cell *cell = cell_of(w);
  if (cell == nullptr) return;
  local_module *m = cell->owner;
  local_view *v = local_view_of(m);
  // While the main window is in edit mode a tap on a cell does nothing; only its delete and
  // confirm buttons react.
  if (v->edit_mode) return;
  const std::string title = cell->kind == LOCAL_CELL_FILM || cell->kind == LOCAL_CELL_VIDEO_LIB
                                ? cell->display
                                : cell->file_name;
  // Checked before any action, so a tap on a cut title shows the name and neither plays nor
  // pauses. Cells of the series folder (list 3) skip this, as their title already keeps the
  // episode in sight.
  if (cell->list != 3 && title_tapped(cell, title)) {
    show_bubble(m, w, title);
    return;
  }
  if (cell->kind == LOCAL_CELL_FILM || cell->kind == LOCAL_CELL_VIDEO_LIB) {
    if (cell->folder) {
      widget *list = v->main_list;
      int32_t r = row_of(list, w);
      if (r >= 0) {
        // The internal id is kept instead of the widget pointer: if the cell is destroyed before
        // the deferred call runs, the id is no longer valid and the folder is not opened.
        uint32_t internal = get_widget_internal_id(w);
        defer(m, [m, r, internal]() {
          if (is_widget_internal_id_valid(internal)) local_wnd_open_folder(m, r, 0);
        });
      }
      return;
    }
    toggle_download(m, cell, cell->list != 3);  // the folder view gives no disk message
    return;
  }
  if (cell->kind == LOCAL_CELL_WIFI) {
    player_param p{};
    p.type = 3;
    play_request(m, p, upload_folder() + cell->file_name, cell->file_name);
    return;
  }
  // Shared cells.
  std::string lower = cell->file_name;
  for (char &ch : lower) ch = char(tolower(static_cast<unsigned char>(ch)));
  if (cell->is_subtitle_folder) {
    defer(m, [m]() { open_subtitle_view(m); });
  } else if (cell->is_dir) {
    // Copied out of the record, because opening a directory rebuilds the list and may destroy this
    // very cell.
    std::string path = cell->full_path, name = cell->file_name;
    // Kept for on_dir_back, which sets the main list to this offset again. Going deeper from
    // inside a directory leaves the stored value alone.
    if (v->view_mode == 0 && v->main_list != nullptr)
      listviewex_get_offset(v->main_list, &v->main_offset);
    defer(m, [m, path, name]() { open_directory(m, path, name); });
  } else if (lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".zip") == 0) {
    v->zip.owner = m;
    local_zip_item_click(&v->zip, cell->file_name.c_str(), cell->full_path.c_str(), 0, 0);
  } else if (cell->list == 2 && cell->kind == LOCAL_CELL_WIFI) {
  } else {
    // local_wnd_fill needs this offset when the player closes and the directory is shown again.
    if (v->view_mode == 1 && v->dir_list != nullptr)
      listviewex_get_offset(v->dir_list, &v->dir_offset);
    player_param p{};
    p.type = 3;
    play_request(m, p, cell->full_path, cell->file_name);
  }
}

// ---- Deleting
// ------------------------------------------------------------------------------------

void delete_button_click(widget *b) {
  widget *cell = get_parent_widget(b);
  // The first tap only opens or closes the confirm button; nothing is removed before
  // confirm_click. The delete button is repainted as well because its face follows the confirm
  // button.
  if (widget *cf = get_sub_widget_by_id(cell, LOCAL_WND_ID_CELL_CONFIRM)) {
    set_widget_visible(cf, is_widget_visible(cf) ? 0 : 1);
    update_widget(b);
    update_widget(cell);
  }
}

void remove_history_path(const std::string &path) {
  if (history *h = the_history()) history_remove_wifi_movie_record(h, path.c_str());
}
void remove_local_history(int32_t movie_id, int32_t episode) {
  history *h = the_history();
  if (h == nullptr) return;
  // Only the film and the episode identify a record; the other fields stay zero.
  history_local_record key{};
  key._movie_id = movie_id;
  key._episode = episode;
  history_remove_local_record(h, &key);
}

// Removes one saved film or LAN download with what belongs to it; 0 when the library removed it.
int32_t remove_download(local_module *m, uint32_t id, int32_t kind) {
  LocalDownloadTask *t = nullptr;
  if (local_func_get_download_task_info(m, id, &t) != 0) return -1;
  // Ids and name are copied before the removal, since t points at the library's own entry, which
  // must not be read afterwards.
  int32_t movie_id = t->movie_id, episode = t->episode_index;
  std::string name = t->name;
  // A web film's history is filed under the address of its first part. The address comes from the
  // task itself, so it has to be read while the task still exists.
  if (movie_id == LOCAL_WEB_MOVIE_ID && !t->part_ids.empty())
    if (const char *url = vzm_get_task_url(t->part_ids[0])) remove_history_path(url);
  int32_t ret = local_func_remove_download_task(m, id);
  // On failure the film's play record and its temporary folder stay, because the entry is still
  // there to be played.
  if (ret != 0) return ret;
  if (kind == LOCAL_CELL_FILM && movie_id != LOCAL_WEB_MOVIE_ID) {
    remove_local_history(movie_id, episode);
    const char *tmp = get_temporary_path();
    if (tmp != nullptr) qv_delete_dir((std::string(tmp) + std::to_string(id)).c_str());
  }
  // LAN downloads have their history filed under the file's full path, built here in the same way
  // as in local_wnd_load_posters. The two must stay alike or old watched marks would return with a
  // new file of that name.
  if (kind == LOCAL_CELL_VIDEO_LIB) remove_history_path(home_folder() + "QZDownload/" + name);
  return 0;
}

// An emptied list ends edit mode for its own window: the folder window has its own flag and
// button, the other lists share the main one. The storage figures are taken anew in every case.
void after_delete(local_module *m, widget *list) {
  local_view *v = local_view_of(m);
  if (list != nullptr && listviewex_get_row_num(list) == 0) {
    if (list == v->folder_list) {
      v->folder_edit_mode = 0;
      if (v->folder_edit != nullptr) set_widget_enable(v->folder_edit, 0);
    } else {
      v->edit_mode = 0;
      if (v->edit_btn != nullptr) set_widget_enable(v->edit_btn, 0);
    }
  }
  if (v->view_mode == 0) show_empty_state(v);
  if (v->tail != nullptr) refresh_tail(v);
  if (v->win != nullptr) update_widget(&v->win->base);
}

void delete_cell_row(widget *list, widget *cell) {
  // The row is looked up at the moment of deletion, as rows may have moved since the tap. A cell
  // no longer in the list gives -1 and nothing is deleted.
  int32_t r = row_of(list, cell);
  if (r >= 0) listviewex_delele_row(list, r);
}

// Runs deferred because deleting the row destroys the button that sent the event. The file or task
// goes first, then the cell, and only if what it stood for is really gone.
void confirm_click(widget *b) {
  widget *cellw = get_parent_widget(b);
  local_cell *cell = cell_of(cellw);
  if (cell == nullptr) return;
  local_module *m = cell->owner;
  uint32_t internal = get_widget_internal_id(cellw);
  defer(m, [m, cellw, internal]() {
    // If the cell went away in the meantime, cellw dangles; the id check has to come before it is
    // read.
    if (!is_widget_internal_id_valid(internal)) return;
    local_cell *c = cell_of(cellw);
    local_view *v = local_view_of(m);
    widget *list = list_of(v, c->list);
    const std::string usb = local_func_get_usb_path();
    if (c->kind == LOCAL_CELL_FILM || c->kind == LOCAL_CELL_VIDEO_LIB) {
      std::vector<uint32_t> ids;
      // A series folder stands for several tasks and deleting it removes each of them. An ordinary
      // film cell lists itself as its single sub-entry; the cell's own id is the fallback for an
      // empty list.
      for (const auto &s : c->subs) ids.push_back(s.task_id);
      if (ids.empty()) ids.push_back(c->task_id);
      for (uint32_t id : ids) remove_download(m, id, c->kind);
    } else if (c->list == 2) {
      // A subtitle file of the subtitle folder.
      if (local_func_remove_subtitle_file(m, c->file_name.c_str(), c->kind) == 0)
        v->subtitle_bytes -= std::min(v->subtitle_bytes, c->size);
    } else if (c->list == 1) {
      if (local_func_remove_dir_file(m, c->full_path.c_str()) == 0)
        remove_history_path(c->full_path);
    } else if (c->kind == LOCAL_CELL_WIFI) {
      if (local_func_remove_wifi_task(m, c->file_name.c_str()) == 0)
        remove_history_path(upload_folder() + c->file_name);
    } else {
      if (local_func_remove_usb_task(m, c->file_name.c_str(), c->is_dir, c->is_subtitle_folder) ==
          0)
        remove_history_path(usb + c->file_name);
      // Lets ensure_subtitle_folder make a new folder cell when the next subtitle file arrives.
      if (c->is_subtitle_folder) v->subtitle_cell = 0;
    }
    // A removal that failed keeps the cell of what is still there.
    bool gone = true;
    // The result codes are not trusted alone: one task of a series still known to the library, or
    // a file still on the disk, keeps the cell. The subtitle folder has no single file to test and
    // always goes.
    if (c->kind == LOCAL_CELL_FILM || c->kind == LOCAL_CELL_VIDEO_LIB) {
      for (const auto &s : c->subs)
        if (local_func_is_download_task_exist_exx(local_get_handle(), s.task_id)) gone = false;
    } else if (!c->is_subtitle_folder) {
      std::string path = c->list == 1 ? c->full_path
                         : c->kind == LOCAL_CELL_WIFI && c->list != 2
                             ? upload_folder() + c->file_name
                             : c->full_path;
      if (!path.empty() && qv_file_exist(path.c_str())) gone = false;
    }
    // This frees the record, so c must not be used below this point.
    if (gone) delete_cell_row(list, cellw);
    if (list != nullptr) {
      // Deleting a row moves others into view. The posted stop event makes on_list_stop load their
      // posters as if the user had scrolled.
      event *ev = create_event(list, EUI_EVENT_STOP_SCROLLING, nullptr, nullptr);
      if (ev != nullptr && post_event(ev) != 0) destroy_event(ev);
    }
    after_delete(m, list);
  });
}

// ---- Adding cells
// --------------------------------------------------------------------------------

bool same_file_cell(widget *list, int32_t kind, const std::string &name) {
  // Kind and name must both match, so a shared file and a Wi-Fi upload of the same name each get a
  // cell. The subtitle folder is left out because its cell carries a caption as file_name, which a
  // real file could share.
  return find_cell(list, [&](local_cell *c) {
           return c->kind == kind && !c->is_subtitle_folder && c->file_name == name;
         }) != nullptr;
}

int32_t after_add(local_view *v) {
  if (v->edit_btn != nullptr && v->view_mode == 0) set_widget_enable(v->edit_btn, 1);
  if (v->empty_text != nullptr) set_widget_visible(v->empty_text, 0);
  return 0;
}

widget *make_list(local_module *m, widget *parent, const rect &r, int32_t visible);

// The subtitle-folder cell at the top of the main list and its hidden list.
void ensure_subtitle_folder(local_module *m) {
  local_view *v = local_view_of(m);
  // The list hangs on the window itself, not on the body, because the body is hidden while the
  // subtitle view shows.
  if (v->sub_list == nullptr && v->win != nullptr) {
    v->sub_list = make_list(m, &v->win->base, row(23), 0);
  }
  if (!v->subtitle_cell && v->main_list != nullptr) {
    local_cell *c = new (std::nothrow) local_cell;
    if (c == nullptr) return;
    c->owner = m;
    c->kind = LOCAL_CELL_SHARED;
    c->is_subtitle_folder = 1;
    c->file_name = LOCAL_WND_SUBTITLE_FOLDER;
    c->list = 0;
    // The flag is set only when the cell was made, so a failed attempt is tried again with the
    // next subtitle file. Position 2 puts the row at the top, where ordinary cells are added with
    // 3.
    if (local_wnd_make_cell(m, v->main_list, c, 2) != nullptr) v->subtitle_cell = 1;
  }
}

// check_existing: a cell of that kind and name ends the call (the synchronisation knows already).
int32_t add_file_cell(local_module *m, int32_t kind, const char *name, uint64_t size,
                      int32_t is_dir, const char *full_path, int32_t sub_count,
                      bool check_existing = true) {
  // Subtitle files go to the hidden subtitle list and other items to the main list. Without a
  // window the call counts as done (0), since the lists are filled from the entries when a window
  // is built; -1 means a duplicate or a cell that could not be made.
  local_view *v = local_view_of(m);
  if (v == nullptr || v->main_list == nullptr) return 0;
  if (!is_dir && local_is_subtitle_name(name)) {
    ensure_subtitle_folder(m);
    if (v->sub_list == nullptr) return -1;
    if (check_existing && same_file_cell(v->sub_list, kind, name)) return -1;
    local_cell *c = new (std::nothrow) local_cell;
    if (c == nullptr) return -1;
    c->owner = m;
    c->kind = kind;
    c->size = size;
    c->file_name = name;
    c->full_path = full_path != nullptr ? full_path : upload_folder() + name;
    c->list = 2;
    if (local_wnd_make_cell(m, v->sub_list, c, 3) == nullptr) return -1;
    // The synchronisation passes false and repaints the folder cell once at its end, rather than
    // once per file.
    if (check_existing)
      if (local_cell *folder =
              find_cell(v->main_list, [](local_cell *x) { return x->is_subtitle_folder != 0; }))
        update_widget(folder->w);
    return after_add(v);
  }
  if (check_existing && same_file_cell(v->main_list, kind, name)) return -1;
  local_cell *c = new (std::nothrow) local_cell;
  if (c == nullptr) return -1;
  c->owner = m;
  c->kind = kind;
  c->size = size;
  c->file_name = name;
  c->is_dir = is_dir;
  c->full_path = full_path != nullptr ? full_path : "";
  c->sub_count = sub_count;
  c->list = 0;
  if (local_wnd_make_cell(m, v->main_list, c, 3) == nullptr) return -1;
  return after_add(v);
}

// ---- Lists
// ---------------------------------------------------------------------------------------

void on_refresh(local_module *m, widget *list);
int32_t on_list_timer(widget *w, int32_t, void *param, int32_t *) {
  // Other timers may run on the same widget, so the id is compared first.
  if (int32_t(reinterpret_cast<intptr_t>(param)) != LOCAL_WND_LIST_TIMER) return 0;
  local_module *m = static_cast<local_module *>(get_widget_data(w));
  if (m != nullptr) on_refresh(m, w);
  return 0;
}
int32_t on_list_stop(widget *w, int32_t, void *, int32_t *) {
  local_module *m = static_cast<local_module *>(get_widget_data(w));
  if (m != nullptr) local_wnd_load_posters(m, w);
  return 0;
}

widget *make_list(local_module *m, widget *parent, const rect &r, int32_t visible) {
  widget *list = create_listviewex(0, parent, &r, visible, 0, 0, 1);
  if (list == nullptr) return nullptr;
  listviewex_set_main_attr(list, -1, 0);
  listviewex_set_show_style(list, LISTVIEW_STYLE_MAIN_LINE);
  listviewex_set_left_margin(list, 15);
  listviewex_use_scrollbar(list);
  // The list's data is the module, where a cell's data is its local_cell. No timer is started
  // here: the refresh timer is added by the callers that build the main list.
  set_widget_data(list, m);
  connect_event(list, EUI_EVENT_TIMER, nullptr, on_list_timer, 0);
  connect_event(list, EUI_EVENT_STOP_SCROLLING, nullptr, on_list_stop, 0);
  return list;
}

void on_refresh(local_module *m, widget *list) {
  // Nothing is refreshed while the module's locked flag is set.
  if (m->locked != nullptr && *m->locked) return;
  local_view *v = local_view_of(m);
  for (local_cell *c : all_cells(list)) {
    if (c == nullptr || (c->kind != LOCAL_CELL_FILM && c->kind != LOCAL_CELL_VIDEO_LIB)) continue;
    // A folder draws a running mark for any of its films, so it is repainted at each tick instead
    // of asking about every film here.
    if (c->folder) {
      update_widget(c->w);
      continue;
    }
    int32_t state = local_func_get_download_task_status(m, c->task_id);
    if (state == LOCAL_STATE_RUNNING) {
      update_widget(c->w);
      // A LAN download's size counts in the storage bar, so the tail is measured again while one
      // runs.
      if (c->kind == LOCAL_CELL_VIDEO_LIB && v->tail != nullptr) refresh_tail(v);
    } else if ((state == LOCAL_STATE_PAUSED || state == LOCAL_STATE_FINISHED ||
                state == LOCAL_STATE_FAILED) &&
               c->final_state == 0) {
      // A download that stopped needs one last repaint for its final look. final_state then keeps
      // the timer from repainting it at every tick, until a resume in toggle_download resets it.
      update_widget(c->w);
      c->final_state = 1;
    }
  }
}

// ---- Directory and subtitle views
// ----------------------------------------------------------------

struct dir_item {
  std::string path, name;
  uint64_t size;
  int32_t is_dir, sub_count;
};

// dir must end with a slash, since names are appended directly. *ok tells an unreadable directory
// from an empty one; the synchronisation depends on that, or a read error would look as if all
// files had vanished.
std::vector<dir_item> list_directory(const std::string &dir, bool *ok) {
  std::vector<dir_item> items;
  uint32_t count = 0;
  *ok = qv_get_sub_files(dir.c_str(), nullptr, 0, &count) == 0;
  if (!*ok) return items;
  // The first call only counts. The 16 spare places allow for files that appear between the two
  // calls.
  std::vector<QV_FILE_ENTRY> entries(count + 16);
  if (qv_get_sub_files(dir.c_str(), entries.data(), uint32_t(entries.size()), &count) != 0) {
    *ok = false;
    return items;
  }
  for (uint32_t i = 0; i < count; ++i) {
    std::string name = entries[i]._name;
    if (name == ".config" || name == ".DS_Store") continue;
    dir_item it{dir + name, name, 0, entries[i]._is_dir, 0};
    if (it.is_dir) {
      uint32_t n = 0;
      qv_get_sub_files((it.path + "/").c_str(), nullptr, 0, &n);
      it.sub_count = int32_t(n);
      // The whole tree below each subdirectory is walked for its size, so listing a folder with
      // deep content takes time on the UI thread.
      it.size = local_dir_size((it.path + "/").c_str());
    } else {
      qv_get_file_size_and_modified_time(it.path.c_str(), &it.size, nullptr);
    }
    items.push_back(it);
  }
  return items;
}

// The edit button is not among these widgets, as all three views use it. For showing, main_list
// must exist, because its row count decides whether the empty text appears.
void show_main_parts(local_view *v, bool show) {
  for (widget *w : {v->head, v->tail, v->main_list, v->body})
    if (w != nullptr) set_widget_visible(w, show ? 1 : 0);
  if (show && v->empty_text != nullptr)
    set_widget_visible(v->empty_text, listviewex_get_row_num(v->main_list) == 0 ? 1 : 0);
}

// Builds the directory list from scratch for v->dir_path. The window must exist. The scroll
// position is lost with the old list, so callers that want to keep it read it before and set it
// afterwards.
void fill_directory(local_module *m) {
  local_view *v = local_view_of(m);
  if (v->dir_list != nullptr) {
    destroy_widget(v->dir_list);
    v->dir_list = nullptr;
  }
  v->dir_list = make_list(m, &v->win->base, row(23), 1);
  bool ok = true;
  std::string dir = v->dir_path;
  if (dir.empty() || dir.back() != '/') dir += '/';
  for (const dir_item &it : list_directory(dir, &ok))
    local_wnd_add_usb_dir_file(m, it.name.c_str(), uint32_t(it.size), uint32_t(it.size >> 32),
                               it.is_dir, it.path.c_str(), it.sub_count);
  if (v->dir_list != nullptr) listviewex_add_cell_finish_func(v->dir_list);
  // Here the button depends on this directory's rows, not on the main list.
  if (v->edit_btn != nullptr)
    set_widget_enable(v->edit_btn,
                      v->dir_list != nullptr && listviewex_get_row_num(v->dir_list) > 0);
  if (v->dir_title != nullptr) update_widget(v->dir_title);
}

void show_directory_view(local_view *v) {
  show_main_parts(v, false);
  if (v->sub_list != nullptr) set_widget_visible(v->sub_list, 0);
  for (widget *w : {v->dir_list, v->dir_back, v->dir_title})
    if (w != nullptr) set_widget_visible(w, 1);
  if (v->edit_btn != nullptr) set_widget_visible(v->edit_btn, 1);
}

void open_directory(local_module *m, const std::string &path, const std::string &name) {
  local_view *v = local_view_of(m);
  if (v->win == nullptr) return;
  // Must come before view_mode changes, so that the delete buttons of the view being left are the
  // ones switched off.
  set_edit_mode(v, 0);
  v->view_mode = 1;
  v->dir_name = name;
  v->dir_path = path;
  // Counts the levels below the shared folder; on_dir_back returns to the main view when it
  // reaches 0.
  v->depth += 1;
  // The list has to be built before show_directory_view, which makes the new widget visible.
  fill_directory(m);
  show_directory_view(v);
}

int32_t on_dir_back(widget *b, int32_t, void *, int32_t *) {
  local_module *m = static_cast<local_module *>(get_widget_data(b));
  defer(m, [m]() {
    local_view *v = local_view_of(m);
    if (v->win == nullptr) return;
    set_edit_mode(v, 0);
    v->depth = std::max(0, v->depth - 1);
    if (v->depth == 0) {
      v->view_mode = 0;
      if (v->dir_list != nullptr) destroy_widget(v->dir_list);
      v->dir_list = nullptr;
      for (widget *w : {v->dir_back, v->dir_title})
        if (w != nullptr) set_widget_visible(w, 0);
      // The main list is rebuilt, not just shown: files deleted inside the directory changed the
      // sizes and counts of its cells. The rebuilt list starts at the top, hence the stored offset
      // is applied afterwards.
      local_func_task_listview_activate(m);
      show_main_parts(v, true);
      listviewex_set_offset(v->main_list, &v->main_offset, 0);
      show_empty_state(v);
      return;
    }
    std::string p = v->dir_path;
    while (!p.empty() && p.back() == '/') p.pop_back();
    p = p.substr(0, p.rfind('/'));
    v->dir_path = p;
    size_t slash = p.rfind('/');
    v->dir_name = slash == std::string::npos ? p : p.substr(slash + 1);
    fill_directory(m);
    show_directory_view(v);
  });
  return 0;
}

void open_subtitle_view(local_module *m) {
  // The subtitle list is kept filled while hidden, so opening only switches what is visible.
  // Without such a list there is nothing to show and the call does nothing.
  local_view *v = local_view_of(m);
  if (v->win == nullptr || v->sub_list == nullptr) return;
  set_edit_mode(v, 0);
  v->view_mode = 2;
  if (v->edit_btn != nullptr)
    set_widget_enable(v->edit_btn, listviewex_get_row_num(v->sub_list) > 0);
  show_main_parts(v, false);
  if (v->dir_list != nullptr) set_widget_visible(v->dir_list, 0);
  for (widget *w : {v->sub_list, v->sub_back, v->sub_title})
    if (w != nullptr) set_widget_visible(w, 1);
  if (v->edit_btn != nullptr) set_widget_visible(v->edit_btn, 1);
  update_widget(v->sub_title);
}

void remove_empty_subtitle_cell(local_view *v) {
  // Does nothing while subtitles remain. Clearing the flag with the row matters, as
  // ensure_subtitle_folder would otherwise never make the folder cell again.
  if (v->sub_list == nullptr || listviewex_get_row_num(v->sub_list) > 0) return;
  int32_t n = v->main_list != nullptr ? listviewex_get_row_num(v->main_list) : 0;
  for (int32_t i = 0; i < n; ++i) {
    local_cell *c = cell_of(listviewex_get_cell(v->main_list, i, 0));
    if (c != nullptr && c->is_subtitle_folder) {
      listviewex_delele_row(v->main_list, i);
      v->subtitle_cell = 0;
      break;
    }
  }
}

int32_t on_sub_back(widget *b, int32_t, void *, int32_t *) {
  local_module *m = static_cast<local_module *>(get_widget_data(b));
  defer(m, [m]() {
    local_view *v = local_view_of(m);
    if (v->win == nullptr) return;
    // The folder cell of an emptied subtitle list goes first, so that the row count used below for
    // the empty text and the edit button is the final one.
    remove_empty_subtitle_cell(v);
    show_delete_buttons(v->sub_list, false);
    v->view_mode = 0;
    v->edit_mode = 0;
    for (widget *w : {v->sub_list, v->sub_back, v->sub_title})
      if (w != nullptr) set_widget_visible(w, 0);
    show_main_parts(v, true);
    show_empty_state(v);
  });
  return 0;
}

// ---- Head buttons
// --------------------------------------------------------------------------------

int32_t on_return(widget *b, int32_t, void *, int32_t *) {
  local_module *m = static_cast<local_module *>(get_widget_data(b));
  // A plain close is no return from the player, so the next opening must not restore the main
  // list's offset or the shared directory.
  local_view_of(m)->play_started = 0;
  defer(m, []() {
    if (app_module_scheduler *s = scheduler())
      app_module_scheduler_close(s, APP_MODULE_LOCAL, 0, 0);
  });
  return 0;
}

int32_t on_wifi(widget *b, int32_t, void *, int32_t *) {
  local_module *m = static_cast<local_module *>(get_widget_data(b));
  local_view *v = local_view_of(m);
  if (v->win != nullptr) wifi_main_wnd(v->win);
  return 0;
}

int32_t on_login(widget *b, int32_t, void *, int32_t *) {
  local_module *m = static_cast<local_module *>(get_widget_data(b));
  user *u = nullptr;
  if (app_module_get_user(&u) != 0 || u == nullptr) return 0;
  // A login that is running (1) or done (2) is not started again.
  if (u->login_status == 2 || u->login_status == 1) return 0;
  local_view *v = local_view_of(m);
  user_ui_login(u, v->win != nullptr ? &v->win->base : nullptr, nullptr);
  return 0;
}

// The login and logout buttons share one place in the head, so at most one may show. While a login
// runs neither does, and the animation takes over.
void update_member_buttons(local_view *v) {
  user *u = nullptr;
  int32_t status = app_module_get_user(&u) == 0 && u != nullptr ? u->login_status : 0;
  // Not logged in, or the last login failed: the person can log in (again).
  bool logged_out = status == USER_STATUS_NONE || status == USER_STATUS_FAILED;
  if (v->login_btn != nullptr) set_widget_visible(v->login_btn, logged_out ? 1 : 0);
  if (v->logout_btn != nullptr) set_widget_visible(v->logout_btn, status == 2 ? 1 : 0);
  if (v->login_anim != nullptr) set_widget_visible(v->login_anim, status == 1 ? 1 : 0);
  if (v->head != nullptr) update_widget(v->head);
}

int32_t on_logout(widget *b, int32_t, void *, int32_t *) {
  local_module *m = static_cast<local_module *>(get_widget_data(b));
  user *u = nullptr;
  if (app_module_get_user(&u) == 0 && u != nullptr) user_ui_logout(u);
  update_member_buttons(local_view_of(m));
  return 0;
}

int32_t on_user_status(user *, void *data) {
  local_module *m = static_cast<local_module *>(data);
  // The view is read directly, not through local_view_of, so a status change that comes without a
  // window creates nothing.
  local_view *v = m != nullptr ? m->view : nullptr;
  if (v != nullptr && v->win != nullptr) update_member_buttons(v);
  return 0;
}

// The animation shown while a login runs, hidden at first: the shipped transparent GIF, left of
// the "正在登录..." text, blended with its alpha onto the head.
widget *make_login_animation(widget *head) {
  const char *folder = get_resource_path();
  if (folder == nullptr) return nullptr;
  const rect at = kLoginAnimation;
  widget *anim = create_image(LOCAL_WND_ID_LOGIN_ANIM, head, &at, 0, 0);
  if (anim == nullptr) return nullptr;
  std::string gif = std::string(folder) + "image/page_movie_detail/movie_detail_logining.gif";
  if (image_load_from_file(anim, gif.c_str()) == 0) {
    image_set_gif_support_transparent(anim, 1);
    image_set_blend_mode(anim, BLEND_MODE_SRC_ALPHA_CHANNEL);
  }
  return anim;
}

// Sets the look of the login, logout and transfer buttons. The return and back buttons are made
// here too, and their callers replace the render handler afterwards.
widget *head_button(local_module *m, widget *parent, int32_t id, const rect &r, const char *face,
                    event_handler click) {
  widget *b = create_button(id, parent, &r, 1, 0, face);
  if (b == nullptr) return nullptr;
  set_widget_data(b, m);
  set_widget_render_handler(b, render_head_button);
  connect_event(b, EUI_EVENT_CLICK, nullptr, click, 0);
  return b;
}

// After an extraction: the archive's cell goes and the list that shows the new folder is read
// again at the same scroll position.
void on_extracted(void *owner, const local_zip_job *) {
  local_module *m = static_cast<local_module *>(owner);
  local_view *v = m != nullptr ? m->view : nullptr;
  if (v == nullptr || v->win == nullptr) return;
  defer(m, [m]() {
    // The view is fetched and checked again on the later turn, as the window may have closed
    // since. Both branches destroy and rebuild the list, so the offset is read before and set
    // after.
    local_view *vv = local_view_of(m);
    if (vv->win == nullptr) return;
    if (vv->view_mode == 1 && vv->dir_list != nullptr) {
      eui_point off{0, 0};
      listviewex_get_offset(vv->dir_list, &off);
      fill_directory(m);
      show_directory_view(vv);
      listviewex_set_offset(vv->dir_list, &off, 0);
    } else {
      eui_point off{0, 0};
      listviewex_get_offset(vv->main_list, &off);
      local_func_task_listview_activate(m);
      listviewex_set_offset(vv->main_list, &off, 0);
    }
  });
}

}  // namespace

// ---- Shared calls
// --------------------------------------------------------------------------------

int32_t local_folder_on_close_event(widget *w, int32_t id, void *param, int32_t *stop);

// May be called any number of times: the flag keeps the handlers from being connected twice, which
// would run each deferred function twice. Nothing is connected, and the flag stays clear, while
// the hidden widget is missing.
void local_wnd_connect_events(local_module *m) {
  local_view *v = local_view_of(m);
  if (v == nullptr || v->events_connected || m->refresh_widget == nullptr) return;
  connect_event(m->refresh_widget, LOCAL_WND_EVENT_DEFERRED, nullptr, run_deferred, 0);
  connect_event(m->refresh_widget, LOCAL_FOLDER_EVENT_CLOSE, nullptr, local_folder_on_close_event,
                0);
  set_widget_data(m->refresh_widget, m);
  v->events_connected = true;
}

// Creates the view on first use, so the result is null only for a null module. Code that must not
// create one reads m->view instead.
local_view *local_view_of(local_module *m) {
  if (m == nullptr) return nullptr;
  if (m->view == nullptr) m->view = new local_view;
  return m->view;
}

void local_view_free(local_module *m) {
  if (m == nullptr || m->view == nullptr) return;
  // The windows go first, because their handlers still reach the view through the module.
  local_wnd_destroy_wnd(m);
  delete m->view;
  m->view = nullptr;
}

// Takes over the cell record whatever happens: without a widget it is deleted here, and later
// failures destroy the widget, whose destroy handler frees it. After a null result the caller must
// not touch the record. The handler is therefore connected before the row is added.
widget *local_wnd_make_cell(local_module *m, widget *list, local_cell *cell, int32_t where) {
  rect r = row(32);
  widget *w = create_widget(0, list, &r, 1, 0, WIDGET_TYPE_PLAIN);
  if (w == nullptr) {
    delete cell;
    return nullptr;
  }
  cell->w = w;
  cell->owner = m;
  set_widget_data(w, cell);
  set_widget_can_drag(w, 1);
  bool download = cell->kind == LOCAL_CELL_FILM || cell->kind == LOCAL_CELL_VIDEO_LIB;
  set_widget_render_handler(w, download ? render_download_cell : render_file_cell);
  connect_event(w, EUI_EVENT_DESTROY, nullptr, on_cell_destroy, 0);
  connect_event(w, EUI_EVENT_CLICK, nullptr, on_cell_click, 0);
  connect_event(w, EUI_EVENT_LBUTTONDOWN, nullptr, on_cell_down, 0);
  connect_event(w, EUI_EVENT_VISIBLE_AREA_CHANGE, nullptr, on_cell_area, 0);
  local_view *v = local_view_of(m);
  // A cell added while its list is being edited shows its delete button at once. The confirm
  // button starts hidden in any case.
  bool editing = list == v->folder_list ? v->folder_edit_mode != 0 : v->edit_mode != 0;
  rect dr = row(36);
  widget *del = create_button(LOCAL_WND_ID_CELL_DELETE, w, &dr, editing ? 1 : 0, 0, "X");
  rect cr = row(37);
  widget *confirm = create_button(LOCAL_WND_ID_CELL_CONFIRM, w, &cr, 0, 0, "确认删除");
  if (del != nullptr) {
    set_widget_render_handler(del, render_button);
    connect_event(del, EUI_EVENT_CLICK, nullptr, on_delete_click, 0);
  }
  if (confirm != nullptr) {
    set_widget_render_handler(confirm, render_button);
    connect_event(confirm, EUI_EVENT_CLICK, nullptr, on_confirm_click, 0);
  }
  CROSSLINK_NODE *handle = listviewex_add_row(list, where);
  if (handle == nullptr || listviewex_add_row_cell_ex(list, handle, w, 0, nullptr) != 0) {
    destroy_widget(w);
    return nullptr;
  }
  return w;
}

// Only the dot and up to three characters after it are looked at, in lower case, so "Film.SRT" is
// a subtitle name. The answer decides which list a shared or uploaded file appears in.
int32_t local_is_subtitle_name(const char *name) {
  if (name == nullptr) return 0;
  const char *dot = strrchr(name, '.');
  if (dot == nullptr) return 0;
  std::string ext(dot, strnlen(dot, 4));
  for (char &ch : ext) ch = char(tolower(static_cast<unsigned char>(ch)));
  for (const char *s : {".ass", ".psb", ".smi", ".srt", ".ssa"})
    if (ext == s) return 1;
  return 0;
}

// Writes v / d with up to two decimals, cut and not rounded, leaving out trailing zeros: 1536 /
// 1024 gives "1.5", 2048 / 1024 gives "2" and 1050 / 1000 gives "1.05". A divisor of 0 gives an
// empty text without the suffix.
std::string local_get_div_float_result(uint64_t v, uint64_t d, const char *suffix) {
  if (d == 0) return "";
  const char *sfx = suffix != nullptr ? suffix : "";
  uint64_t whole = v / d, rest = v % d;
  // The decimals in 128 bits: rest * 100 may pass 64 bits for large divisors.
  unsigned __int128 r = rest;
  uint64_t first = uint64_t(r * 10 / d);
  uint64_t second = uint64_t(r * 100 / d) - 10 * first;
  char text[96];
  unsigned long long w = whole, f = first, s = second;
  if (first == 0 && second == 0)
    snprintf(text, sizeof text, "%llu%s", w, sfx);
  else if (second == 0)
    snprintf(text, sizeof text, "%llu.%llu%s", w, f, sfx);
  else
    snprintf(text, sizeof text, "%llu.%llu%llu%s", w, f, s, sfx);
  return text;
}

std::string local_cell_size_text(uint64_t bytes) {
  uint64_t kib = bytes / 1024;
  // Truncating would write a file of a few KiB (or less) as "0MB": a file that is not empty
  // shows at least the smallest figure the format has, "0.01MB".
  const uint64_t hundredth = (1024 + 99) / 100;
  if (bytes > 0 && kib < hundredth) kib = hundredth;
  return local_get_div_float_result(kib, 1024, "MB");
}

// Turns an episode's name into the series' name: "Show 12" becomes "Show". A name without a blank
// is returned unchanged.
std::string local_cut_at_last_blank(const std::string &name) {
  size_t blank = name.rfind(' ');
  return blank == std::string::npos ? name : name.substr(0, blank);
}

int32_t local_wnd_play(local_module *m, void *request) {
  const player_param *p = static_cast<const player_param *>(request);
  // A saved film's title is a pointer into the caller's memory; it is passed on as a string so
  // that it survives until the deferred switch.
  if (p->type == 2) {
    play_request(m, *p, p->local.title != nullptr ? p->local.title : "", "");
    return 0;
  }
  play_request(m, *p, "", "");
  return 0;
}

void local_wnd_load_posters(local_module *m, widget *list) {
  local_view *v = local_view_of(m);
  if (list == nullptr) return;
  int32_t top = std::max(0, listviewex_get_top_visible_row(list));
  // Looks at 40 rows at most, from 15 before the first visible one to 24 after it, so a short
  // scroll finds its posters ready without loading the whole list. The loop ends at the first row
  // that has no cell.
  int32_t from = std::max(0, top - 15), to = top + 24;
  history *h = the_history();
  const std::string usb = local_func_get_usb_path();
  for (int32_t i = from; i <= to; ++i) {
    widget *w = listviewex_get_cell(list, i, 0);
    local_cell *c = cell_of(w);
    if (c == nullptr) break;
    // watched is 0 until the history has been asked, then 1 for not watched or 2 for watched, so
    // each cell costs one lookup. Without a history it stays 0 and is tried again next time.
    if (c->watched == 0 && h != nullptr) {
      int32_t state = 0;
      if (c->kind == LOCAL_CELL_FILM && !c->folder) {
        LocalDownloadTask *t = nullptr;
        if (local_func_get_download_task_info(m, c->task_id, &t) == 0) {
          // Web films share one movie id, so they are looked up by the address of their first
          // part, the same key remove_download uses. Other films go by movie and episode.
          if (t->movie_id == LOCAL_WEB_MOVIE_ID) {
            history_wifi_movie_record rec{};
            const char *url = vzm_get_task_url(t->part_ids[0]);
            if (url != nullptr && history_get_wifi_movie_record(h, url, &rec) == 0)
              state = rec._state;
          } else {
            history_local_record key{}, out{};
            key._movie_id = t->movie_id;
            key._episode = t->episode_index;
            if (history_get_local_record(h, &key, &out) == 0) state = out._state;
          }
        }
      } else if (c->kind != LOCAL_CELL_FILM) {
        // The key is the file's full path and must be built exactly as for the player and for the
        // removal of history, since records are matched by this text.
        std::string path = c->kind == LOCAL_CELL_WIFI ? upload_folder() + c->file_name
                           : c->kind == LOCAL_CELL_VIDEO_LIB
                               ? home_folder() + "QZDownload/" + c->display
                           : c->list == 1 ? c->full_path
                                          : usb + c->file_name;
        history_wifi_movie_record rec{};
        if (history_get_wifi_movie_record(h, path.c_str(), &rec) == 0) state = rec._state;
      }
      c->watched = state == 1 || state == 2 ? 2 : 1;
      update_widget(w);
    }
    if (c->kind == LOCAL_CELL_FILM && c->poster == nullptr && c->movie_id != LOCAL_WEB_MOVIE_ID) {
      MovieDataQuery q{};
      q.use_stored = 1;
      // The answer may come after the cell is gone. The internal id travels along so that the
      // callback can tell.
      q.requester_id = int32_t(get_widget_internal_id(w));
      q.requester_data = c;
      q.movie_id = c->movie_id;
      q.second = -1;
      q.picture_kind = POSTER_FILM;
      movie_data_get_movie_poster(&q, [](MovieDataResult *r) -> int32_t {
        if (r == nullptr || r->status != MOVIE_DATA_OK) return 0;
        // This test has to stand before requester_data is read: the record is freed together with
        // its widget, and only the id shows whether it still exists.
        if (!is_widget_internal_id_valid(uint32_t(r->requester_id))) return 0;
        local_cell *cell = static_cast<local_cell *>(r->requester_data);
        const MoviePoster *p = static_cast<const MoviePoster *>(r->record);
        // Several requests for one cell can be under way when scrolling stops repeatedly. The
        // first answer wins; a second canvas would replace the first without freeing it.
        if (cell == nullptr || cell->poster != nullptr || p == nullptr) return 0;
        const char *path = vstring_cstr(&p->path);
        if (path == nullptr || path[0] == '\0') return 0;
        // A blend source: drawn by blending over the cell's poster frame, as every picture is.
        cell->poster =
            create_canvas_from_file(path, int32_t(strlen(path)), CANVAS_FLAG_BLEND_SOURCE);
        // Kept beside the picture because toggle_download hands the path to the player.
        cell->poster_path = path;
        update_widget(cell->w);
        return 0;
      });
    }
  }
  (void)v;
}

// ---- The local window
// ----------------------------------------------------------------------------

int32_t local_wnd_create_wnd(local_module *m, int32_t back_enable) {
  local_view *v = local_view_of(m);
  if (v == nullptr) return -1;
  // Only one window per module: an old one is taken down first, which also resets the widget
  // pointers.
  if (v->win != nullptr) local_wnd_destroy_wnd(m);
  window *win = create_window(0, &row(0), 0, 0);
  if (win == nullptr) return -1;
  v->win = win;
  m->local_window = win;
  widget *base = &win->base;
  set_window_render_handler(win, render_window);
  v->head = create_widget(LOCAL_WND_ID_HEAD, base, &row(1), 1, 0, WIDGET_TYPE_PLAIN);
  if (v->head != nullptr) {
    set_widget_data(v->head, m);
    set_widget_render_handler(v->head, render_head);
    v->return_btn = head_button(m, v->head, LOCAL_WND_ID_RETURN, row(2), "<", on_return);
    if (v->return_btn != nullptr) {
      set_widget_render_handler(v->return_btn, render_return_button);
      set_widget_enable(v->return_btn, back_enable);
    }
    v->login_btn =
        head_button(m, v->head, LOCAL_WND_ID_LOGIN, rect{600, 17, 680, 49}, "登录", on_login);
    v->logout_btn =
        head_button(m, v->head, LOCAL_WND_ID_LOGOUT, rect{600, 17, 680, 49}, "注销", on_logout);
    v->wifi_btn =
        head_button(m, v->head, LOCAL_WND_ID_WIFI, rect{760, 17, 900, 49}, "电脑文件传输", on_wifi);
    if (v->wifi_btn != nullptr) set_widget_enable(v->wifi_btn, m->network_status != 0);
    v->login_anim = make_login_animation(v->head);
  }
  v->edit_btn = create_button(LOCAL_WND_ID_EDIT, base, &row(16), 1, 0, "删除");
  if (v->edit_btn != nullptr) {
    set_widget_data(v->edit_btn, m);
    set_widget_render_handler(v->edit_btn, render_edit_button);
    connect_event(v->edit_btn, EUI_EVENT_CLICK, nullptr, on_edit_click, 0);
    // Disabled until a cell exists; after_add and show_empty_state enable it.
    set_widget_enable(v->edit_btn, 0);
  }
  v->body = create_widget(LOCAL_WND_ID_BODY, base, &row(19), 1, 0, WIDGET_TYPE_PLAIN);
  rect tail = row(24);
  v->tail = create_widget(LOCAL_WND_ID_TAIL, base, &tail, 1, 0, WIDGET_TYPE_PLAIN);
  v->tail_dirty = true;
  if (v->tail != nullptr) {
    set_widget_data(v->tail, m);
    set_widget_render_handler(v->tail, render_tail);
  }
  if (v->body != nullptr) {
    rect lr = row(22);
    v->empty_text = create_widget(0, v->body, &lr, 1, 0, WIDGET_TYPE_PLAIN);
    if (v->empty_text != nullptr) set_widget_render_handler(v->empty_text, render_empty_text);
    // The list lies in the same rectangle as the empty text, so the text must be hidden once there
    // are rows; after_add does that.
    v->main_list = make_list(m, v->body, lr, 1);
    if (v->main_list != nullptr)
      add_timer(v->main_list, LOCAL_WND_LIST_TIMER, LOCAL_WND_LIST_TIMER_MS);
  }
  // The directory and subtitle views' head parts, hidden until a view opens.
  v->dir_back = head_button(m, base, LOCAL_WND_ID_DIR_BACK, row(2), "<", on_dir_back);
  v->sub_back = head_button(m, base, LOCAL_WND_ID_SUB_BACK, row(2), "<", on_sub_back);
  rect title{76, 20, 600, 50};
  v->dir_title = create_widget(1, base, &title, 0, 0, WIDGET_TYPE_PLAIN);
  v->sub_title = create_widget(1, base, &title, 0, 0, WIDGET_TYPE_PLAIN);
  for (widget *t : {v->dir_title, v->sub_title}) {
    if (t == nullptr) continue;
    set_widget_data(t, m);
    set_widget_render_handler(t, render_title);
  }
  for (widget *w : {v->dir_back, v->sub_back}) {
    if (w == nullptr) continue;
    set_widget_render_handler(w, render_return_button);
    set_widget_visible(w, 0);
  }
  // The window's lists are new and empty, so the folder cell and its figures start over with them.
  v->subtitle_cell = 0;
  v->subtitle_count = 0;
  v->subtitle_bytes = 0;
  v->zip.owner = m;
  v->zip.extracted = on_extracted;
  user *u = nullptr;
  if (app_module_get_user(&u) == 0 && u != nullptr) {
    // Registered with the module as its data; local_wnd_destroy_wnd unregisters with the same
    // pair, so the two calls have to stay matched.
    user_register_status_change_callback_func(u, on_user_status, m);
    user_auto_login_scheduler(u);
  }
  update_member_buttons(v);
  show_window(win, 1);
  return 0;
}

// Safe to call without a window: each part is tested. The scroll offsets, view mode and directory
// path stay in the view, which is how local_wnd_fill can restore them.
int32_t local_wnd_destroy_wnd(local_module *m) {
  local_view *v = m != nullptr ? m->view : nullptr;
  if (v == nullptr) return 0;
  local_folder_wnd_destroy_wnd(m);
  if (v->main_list != nullptr) remove_timer(v->main_list, LOCAL_WND_LIST_TIMER);
  user *u = nullptr;
  if (app_module_get_user(&u) == 0 && u != nullptr)
    user_unregister_status_change_callback_func(u, on_user_status, m);
  if (v->bubble != nullptr) destroy_window(v->bubble);
  v->bubble = nullptr;
  // Destroys the child widgets and, through their destroy handlers, the cell records. The pointers
  // below therefore only need to be cleared, not freed one by one.
  if (v->win != nullptr) destroy_window(v->win);
  v->win = nullptr;
  m->local_window = nullptr;
  v->head = v->return_btn = v->login_btn = v->logout_btn = v->wifi_btn = nullptr;
  v->login_anim = nullptr;
  v->edit_btn = v->body = v->tail = v->empty_text = v->main_list = nullptr;
  v->dir_back = v->sub_back = v->dir_title = v->sub_title = v->dir_list = v->sub_list = nullptr;
  v->subtitle_cell = 0;
  return 0;
}

int32_t local_wnd_add_download_task(local_module *m, uint32_t id, const char *name,
                                    int32_t movie_id) {
  local_view *v = local_view_of(m);
  if (v == nullptr || v->main_list == nullptr) return 0;
  // A task already shown, alone or inside a series folder, is not added twice; the call then
  // returns -1.
  auto shows = [id](local_cell *c) {
    if (c->kind != LOCAL_CELL_FILM && c->kind != LOCAL_CELL_VIDEO_LIB) return false;
    if (c->task_id == id) return true;
    for (const auto &s : c->subs)
      if (s.task_id == id) return true;
    return false;
  };
  if (find_cell(v->main_list, shows) != nullptr) return -1;
  LocalDownloadTask *t = nullptr;
  int32_t episode = local_func_get_download_task_info(m, id, &t) == 0 ? t->episode_index : 0;
  std::string text = name != nullptr ? name : "";
  if (movie_id != LOCAL_WEB_MOVIE_ID) {
    // A second film with the same movie id gets no row of its own: the existing cell becomes a
    // series folder. Web films are kept out, since their common id says nothing about a common
    // series.
    local_cell *same = find_cell(v->main_list, [movie_id](local_cell *c) {
      return c->kind == LOCAL_CELL_FILM && c->movie_id == movie_id;
    });
    if (same != nullptr) {
      same->folder = 1;
      // Keeps the films in episode order: 5 added to 1, 3, 7 goes before the 7. An equal episode
      // goes after the one already there.
      auto at =
          std::find_if(same->subs.begin(), same->subs.end(),
                       [episode](const local_cell::sub_entry &s) { return s.episode > episode; });
      same->subs.insert(at, {id, text, episode});
      same->display = local_cut_at_last_blank(same->display);
      update_widget(same->w);
      return 0;
    }
  }
  local_cell *c = new (std::nothrow) local_cell;
  if (c == nullptr) return -1;
  c->kind = LOCAL_CELL_FILM;
  c->task_id = id;
  c->movie_id = movie_id;
  c->display = text;
  // Each film cell lists itself from the start. When it later turns into a folder, its first film
  // is already included and the count is right.
  c->subs.push_back({id, text, episode});
  if (local_wnd_make_cell(m, v->main_list, c, 3) == nullptr) return -1;
  return after_add(v);
}

// LAN downloads are never joined into folders. The single sub-entry lets confirm_click treat them
// like films.
int32_t local_wnd_add_video_lib_task(local_module *m, uint32_t id, const char *name) {
  local_view *v = local_view_of(m);
  if (v == nullptr || v->main_list == nullptr) return 0;
  if (find_cell(v->main_list, [id](local_cell *c) {
        return (c->kind == LOCAL_CELL_FILM || c->kind == LOCAL_CELL_VIDEO_LIB) && c->task_id == id;
      }) != nullptr)
    return -1;
  local_cell *c = new (std::nothrow) local_cell;
  if (c == nullptr) return -1;
  c->kind = LOCAL_CELL_VIDEO_LIB;
  c->task_id = id;
  c->display = name != nullptr ? name : "";
  c->subs.push_back({id, c->display, 0});
  if (local_wnd_make_cell(m, v->main_list, c, 3) == nullptr) return -1;
  return after_add(v);
}

int32_t local_wnd_add_wifi_task(local_module *m, const char *name, uint32_t size_low,
                                uint32_t size_high) {
  if (name == nullptr) return -1;
  return add_file_cell(m, LOCAL_CELL_WIFI, name, uint64_t(size_high) << 32 | size_low, 0,
                       (upload_folder() + name).c_str(), 0);
}

int32_t local_wnd_add_usb_task(local_module *m, const char *name, uint32_t size_low,
                               uint32_t size_high, int32_t is_dir, const char *full_path,
                               int32_t sub_count) {
  // An empty name or path, the two housekeeping names and files that no longer exist are refused
  // with -1, before a cell is made.
  if (name == nullptr || full_path == nullptr || name[0] == '\0' || full_path[0] == '\0') return -1;
  if (strcmp(name, ".config") == 0 || strcmp(name, ".DS_Store") == 0) return -1;
  if (!qv_file_exist(full_path)) return -1;
  return add_file_cell(m, LOCAL_CELL_SHARED, name, uint64_t(size_high) << 32 | size_low, is_dir,
                       full_path, sub_count);
}

int32_t local_wnd_add_usb_dir_file(local_module *m, const char *name, uint32_t size_low,
                                   uint32_t size_high, int32_t is_dir, const char *full_path,
                                   int32_t sub_count) {
  local_view *v = local_view_of(m);
  // No check for duplicates: fill_directory has just emptied the list. Subtitle files are shown
  // here like any other file and do not go to the subtitle list.
  if (v == nullptr || v->dir_list == nullptr || name == nullptr) return -1;
  local_cell *c = new (std::nothrow) local_cell;
  if (c == nullptr) return -1;
  c->kind = LOCAL_CELL_SHARED;
  c->size = uint64_t(size_high) << 32 | size_low;
  c->file_name = name;
  c->is_dir = is_dir;
  c->full_path = full_path != nullptr ? full_path : "";
  c->sub_count = sub_count;
  c->list = 1;
  return local_wnd_make_cell(m, v->dir_list, c, 3) != nullptr ? 0 : -1;
}

// Brings the shared folder's cells in line with the disk without rebuilding the lists, so posters
// and positions of unchanged items stay. Returns 1 and changes nothing when there is no list or
// the folder cannot be read.
int32_t local_func_synchronize_usb_file(local_module *m) {
  local_view *v = local_view_of(m);
  if (v == nullptr || v->main_list == nullptr) return 1;
  const std::string usb = local_func_get_usb_path();
  bool ok = true;
  std::vector<dir_item> items = list_directory(usb, &ok);
  if (!ok) return 1;
  // Names of the listing: every entry, and those that are not subtitle files.
  std::unordered_map<std::string, const dir_item *> listed;
  // The map points into items, so that vector must not grow or move while the map is in use.
  for (const dir_item &it : items) listed.emplace(it.name, &it);
  auto main_listed = [&](const std::string &name) {
    auto f = listed.find(name);
    // A subtitle file belongs to the other list, so its name does not keep a main cell alive. A
    // directory does, even if its name ends like a subtitle's.
    return f != listed.end() && (f->second->is_dir || !local_is_subtitle_name(name.c_str()));
  };
  // 1. Cells of vanished items go (from the end, so row numbers stay right).
  std::vector<local_cell *> main_cells = all_cells(v->main_list);
  for (int32_t i = int32_t(main_cells.size()) - 1; i >= 0; --i) {
    local_cell *c = main_cells[size_t(i)];
    if (c != nullptr && c->kind == LOCAL_CELL_SHARED && !c->is_subtitle_folder &&
        !main_listed(c->file_name))
      listviewex_delele_row(v->main_list, i);
  }
  std::vector<local_cell *> sub_cells = all_cells(v->sub_list);
  for (int32_t i = int32_t(sub_cells.size()) - 1; i >= 0; --i) {
    local_cell *c = sub_cells[size_t(i)];
    if (c != nullptr && c->kind == LOCAL_CELL_SHARED && listed.count(c->file_name) == 0)
      listviewex_delele_row(v->sub_list, i);
  }
  // 2. Sizes of known items follow; new items get cells.
  std::unordered_map<std::string, local_cell *> shown_main, shown_sub;
  for (local_cell *c : all_cells(v->main_list))
    if (c != nullptr && c->kind == LOCAL_CELL_SHARED && !c->is_subtitle_folder)
      shown_main.emplace(c->file_name, c);
  for (local_cell *c : all_cells(v->sub_list))
    if (c != nullptr && c->kind == LOCAL_CELL_SHARED) shown_sub.emplace(c->file_name, c);
  for (const dir_item &it : items) {
    bool subtitle = !it.is_dir && local_is_subtitle_name(it.name.c_str());
    auto &shown = subtitle ? shown_sub : shown_main;
    auto f = shown.find(it.name);
    if (f != shown.end()) {
      local_cell *c = f->second;
      // Only a real change causes a repaint, so an unchanged folder costs no drawing.
      if (c->size != it.size || c->sub_count != it.sub_count) {
        c->size = it.size;
        c->sub_count = it.sub_count;
        update_widget(c->w);
      }
      continue;
    }
    if (it.name.empty() || it.path.empty() || it.name == ".config" || it.name == ".DS_Store")
      continue;
    add_file_cell(m, LOCAL_CELL_SHARED, it.name.c_str(), it.size, it.is_dir, it.path.c_str(),
                  it.sub_count, false);
  }
  for (local_cell *c : all_cells(v->main_list))
    if (c != nullptr && c->is_subtitle_folder) update_widget(c->w);
  // Known items do not pass through add_file_cell, so the edit button and the empty text are
  // brought up to date here as well.
  if (listviewex_get_row_num(v->main_list) > 0) after_add(v);
  if (v->tail != nullptr) refresh_tail(v);
  return 0;
}

// Called once after a batch of rows has been added or removed. The empty state comes last since it
// depends on the final row count.
void local_wnd_finish_lists(local_module *m) {
  local_view *v = local_view_of(m);
  if (v->sub_list != nullptr) listviewex_add_cell_finish_func(v->sub_list);
  if (v->main_list != nullptr) listviewex_add_cell_finish_func(v->main_list);
  show_empty_state(v);
}

// Brings a series folder's cell up to date after films were deleted from it: tasks the library no
// longer knows are dropped, and a folder left without films loses its row.
int32_t local_wnd_update_item(local_module *m, int32_t r, int32_t column) {
  local_view *v = local_view_of(m);
  if (v == nullptr || v->main_list == nullptr) return -1;
  widget *w = listviewex_get_cell(v->main_list, r, column);
  local_cell *c = cell_of(w);
  if (c != nullptr && c->folder) {
    local_handle *h = local_get_handle();
    c->subs.erase(std::remove_if(c->subs.begin(), c->subs.end(),
                                 [h](const local_cell::sub_entry &s) {
                                   return local_func_is_download_task_exist_exx(h, s.task_id) == 0;
                                 }),
                  c->subs.end());
    if (c->subs.empty()) {
      listviewex_delele_row(v->main_list, r);
      show_empty_state(v);
    } else {
      // The film that gave the cell its task id may be the deleted one, so the id moves to the
      // first film left.
      c->task_id = c->subs.front().task_id;
      update_widget(w);
    }
  }
  if (v->tail != nullptr) refresh_tail(v);
  // Opening a folder stopped the main list's timer; here it starts again. Removing it first avoids
  // a second timer when it was still running.
  remove_timer(v->main_list, LOCAL_WND_LIST_TIMER);
  add_timer(v->main_list, LOCAL_WND_LIST_TIMER, LOCAL_WND_LIST_TIMER_MS);
  return 0;
}

int32_t local_wnd_open_folder(local_module *m, int32_t r, int32_t column) {
  local_view *v = local_view_of(m);
  if (v == nullptr || v->main_list == nullptr) return -1;
  local_cell *c = cell_of(listviewex_get_cell(v->main_list, r, column));
  if (c == nullptr || !c->folder) return -1;
  // The main list is covered by the folder window, so its periodic repaint is stopped while that
  // is open.
  remove_timer(v->main_list, LOCAL_WND_LIST_TIMER);
  if (local_folder_wnd_create_wnd(m, c->display.c_str(), r, column) != 0) return -1;
  // Remembered so that local_wnd_fill can check that the stored row still holds the same series
  // before it opens the folder again.
  if (v->open_folder != nullptr) v->open_folder->movie_id = c->movie_id;
  for (const auto &s : c->subs) local_folder_wnd_add_download_task(m, s.task_id, s.name.c_str());
  if (v->folder_list != nullptr) {
    listviewex_add_cell_finish_func(v->folder_list);
    if (v->folder_edit != nullptr)
      set_widget_enable(v->folder_edit, listviewex_get_row_num(v->folder_list) > 0);
    local_wnd_load_posters(m, v->folder_list);
  }
  return 0;
}

int32_t local_wnd_on_active(local_module *m) {
  local_view *v = local_view_of(m);
  if (v == nullptr || v->win == nullptr) return 0;
  local_wnd_load_posters(m, shown_list(v));
  return 0;
}

// status is 0 when offline and 2 on the mobile network. It is not stored here: the head's offline
// mark is drawn from m->network_status, which has to be up to date before the repaint.
int32_t local_wnd_on_network_offline(local_module *m, int32_t status) {
  local_view *v = m != nullptr ? m->view : nullptr;
  if (v == nullptr || v->win == nullptr) return 0;
  if (v->wifi_btn != nullptr) set_widget_enable(v->wifi_btn, status != 0 ? 1 : 0);
  if (v->head != nullptr) update_widget(v->head);
  if (status != 2) return 0;
  local_handle *h = local_get_handle();
  if (local_has_running_task(h)) {
    static const char *yes_no[2] = {"是", "否"};
    app_common_show_msg_wnd(
        "提示", "您当前使用的是3G网络，继续下载本地视频会消耗3G流量，是否下载？", 2,
        [](int32_t index, void *) -> int32_t {
          // Index 1 is the second button, "否". With "是" the downloads just go on, so nothing needs
          // doing.
          if (index == 1) local_pause_all_download_task(local_get_handle());
          return 0;
        },
        yes_no, nullptr);
  } else {
    static const char *ok[1] = {"确定"};
    app_common_show_msg_wnd("提示", "Wifi网络断开，您已切换到3G网络，在线观看将产生流量。", 1,
                            nullptr, ok, nullptr);
  }
  return 0;
}

void local_wnd_update_tail(local_module *m) {
  local_view *v = m != nullptr ? m->view : nullptr;
  if (v != nullptr && v->tail != nullptr) refresh_tail(v);
}

int32_t local_func_task_listview_activate(local_module *m) {
  local_view *v = local_view_of(m);
  if (v == nullptr || v->win == nullptr || v->body == nullptr) return -1;
  // The main and subtitle lists are rebuilt from the entries.
  if (v->main_list != nullptr) destroy_widget(v->main_list);
  // The subtitle list has to go too, or local_fill_rows would add its files a second time. With
  // the pointer and the flag cleared, ensure_subtitle_folder builds both the list and the folder
  // cell anew.
  if (v->sub_list != nullptr) destroy_widget(v->sub_list);
  v->sub_list = nullptr;
  v->subtitle_cell = 0;
  v->main_list = make_list(m, v->body, row(22), 1);
  if (v->main_list == nullptr) return -1;
  add_timer(v->main_list, LOCAL_WND_LIST_TIMER, LOCAL_WND_LIST_TIMER_MS);
  // Entries first, then the shared folder's files, then the finishing call that lays out the
  // lists. The new list starts at the top; restoring a scroll offset is left to the caller.
  local_fill_rows(m);
  local_func_synchronize_usb_file(m);
  local_wnd_finish_lists(m);
  return 0;
}

int32_t local_wnd_render_edit_button(widget *b, canvas *c, const rect *dirty) {
  return render_edit_button(b, c, dirty);
}

int32_t local_wnd_render_return_button(widget *b, canvas *c, const rect *dirty) {
  return render_return_button(b, c, dirty);
}

// Returns the main list's row count, or -1 without a list. Together with local_wnd_set_main_offset
// it lets a caller rebuild the window and put the old position back if the count is unchanged.
int32_t local_wnd_main_offset(local_module *m, eui_point *offset) {
  local_view *v = m != nullptr ? m->view : nullptr;
  if (v == nullptr || v->main_list == nullptr) return -1;
  if (offset != nullptr) listviewex_get_offset(v->main_list, offset);
  return listviewex_get_row_num(v->main_list);
}

void local_wnd_set_main_offset(local_module *m, eui_point offset) {
  local_view *v = m != nullptr ? m->view : nullptr;
  if (v != nullptr && v->main_list != nullptr) listviewex_set_offset(v->main_list, &offset, 0);
}

// Builds and fills the window and, after a film, puts the user back where it was started: the
// scroll offset, the shared directory or the subtitle view, and last the open series folder.
// with_zip must match the hidden_variant of the local_wnd_leave before it, so that the archive
// part is started only if it was stopped.
int32_t local_wnd_fill(local_module *m, int32_t back_enable, bool with_zip) {
  local_view *v = local_view_of(m);
  if (v == nullptr) return -1;
  if (with_zip) local_zip_activate(&v->zip);
  v->subtitle_cell = 0;
  v->edit_mode = 0;
  if (local_wnd_create_wnd(m, back_enable) != 0) return -1;
  local_fill_rows(m);
  local_func_synchronize_usb_file(m);
  local_wnd_finish_lists(m);
  // Offsets can be applied only now, when the rows exist.
  if (v->play_started) listviewex_set_offset(v->main_list, &v->main_offset, 0);
  if (v->depth > 0 && v->play_started && !v->dir_path.empty()) {
    // Back from a film of a shared directory: the directory is shown again.
    v->view_mode = 1;
    fill_directory(m);
    show_directory_view(v);
    listviewex_set_offset(v->dir_list, &v->dir_offset, 0);
  } else {
    v->depth = 0;
    v->dir_path.clear();
    // view_mode outlives the window. If the subtitle files have vanished meanwhile there is no
    // list, and the main view is shown instead.
    if (v->view_mode == 2 && v->sub_list != nullptr) {
      open_subtitle_view(m);
      listviewex_set_offset(v->sub_list, &v->sub_offset, 0);
    } else {
      v->view_mode = 0;
    }
  }
  // Used up: a later opening that does not follow a film starts normally.
  v->play_started = 0;
  if (v->main_list != nullptr) {
    // A new list has not been scrolled, so nothing would load its posters. The posted event does
    // it on the next turn.
    event *ev = create_event(v->main_list, EUI_EVENT_STOP_SCROLLING, nullptr, nullptr);
    if (ev != nullptr && post_event(ev) != 0) destroy_event(ev);
  }
  // The folder that was open while its film played comes back only onto a series folder of the
  // same film at the stored place; otherwise the main list shows.
  if (v->open_folder != nullptr) {
    // A copy is taken because opening the folder goes through local_folder_wnd_create_wnd, and the
    // offset is written back into v->open_folder afterwards.
    local_open_folder saved = *v->open_folder;
    local_cell *c = cell_of(listviewex_get_cell(v->main_list, saved.row, saved.column));
    if (c != nullptr && c->folder && c->kind == LOCAL_CELL_FILM && c->movie_id == saved.movie_id &&
        local_wnd_open_folder(m, saved.row, saved.column) == 0) {
      v->open_folder->offset = saved.offset;
      local_folder_wnd_on_active(m);
    } else {
      // The folder does not come back, so its record is dropped. The timer is started again
      // because a failed local_wnd_open_folder may already have stopped it.
      v->open_folder.reset();
      remove_timer(v->main_list, LOCAL_WND_LIST_TIMER);
      add_timer(v->main_list, LOCAL_WND_LIST_TIMER, LOCAL_WND_LIST_TIMER_MS);
    }
  }
  return 0;
}

void local_wnd_leave(local_module *m, bool hidden_variant) {
  local_view *v = m != nullptr ? m->view : nullptr;
  if (v == nullptr) return;
  // The offsets have to be read before the window is destroyed, since the lists go with it.
  // local_wnd_fill applies them again.
  if (v->main_list != nullptr) listviewex_get_offset(v->main_list, &v->main_offset);
  if (v->dir_list != nullptr) listviewex_get_offset(v->dir_list, &v->dir_offset);
  if (v->sub_list != nullptr) listviewex_get_offset(v->sub_list, &v->sub_offset);
  if (!hidden_variant) local_zip_inactivate(&v->zip);
  local_wnd_destroy_wnd(m);
  v->subtitle_count = 0;
  v->subtitle_bytes = 0;
}

int32_t local_callback_unlock_screen_activate(system_event_param *p) {
  local_module *m = p != nullptr ? reinterpret_cast<local_module *>(p->_user_data) : nullptr;
  local_view *v = m != nullptr ? m->view : nullptr;
  if (v == nullptr || v->win == nullptr) return 0;
  eui_point main_offset{0, 0};
  listviewex_get_offset(v->main_list, &main_offset);
  // In a directory its list is read anew at the same position; in the main view the shared files
  // are compared with the disk. The subtitle list is not read again here.
  if (v->view_mode == 1 && v->dir_list != nullptr) {
    eui_point off{0, 0};
    listviewex_get_offset(v->dir_list, &off);
    fill_directory(m);
    show_directory_view(v);
    listviewex_set_offset(v->dir_list, &off, 0);
  } else if (v->view_mode == 0) {
    local_func_synchronize_usb_file(m);
    local_wnd_finish_lists(m);
  }
  // Follows the synchronisation, which may have removed the last subtitle file. The empty state
  // after it then counts the rows that are really left.
  remove_empty_subtitle_cell(v);
  show_empty_state(v);
  listviewex_set_offset(v->main_list, &main_offset, 0);
  return 0;
}
