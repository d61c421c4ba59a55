// The folder view: the episodes of one series folder of the local window, in episode order, each
// paused, resumed or played by a tap and deleted in edit mode. Closing it brings the local
// window's folder cell up to date.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "canvas/canvas.h"
#include "event/event.h"
#include "event/event_dispatcher.h"
#include "event/event_process.h"
#include "graphic/bitmap/blend.h"
#include "interface/linux/resource_path.h"
#include "interface/qv_file.h"
#include "local_library.h"
#include "local_wnd.h"
#include "player.h"
#include "timer/eui_timer.h"
#include "ui_resource.h"
#include "widget/listviewex.h"
#include "widget/simple_widgets.h"
#include "widget/widget.h"
#include "window/window.h"

namespace {

using ui_res::font;

// Index n goes straight into the shared table that local_init_table fills, with no range check.
// Before that call the entries are zero rectangles, so a window built too early would have no
// size.
const rect &row(int32_t n) {
  return local_get_table()[n];
}
// The widget's area in its own coordinates, so the origin is 0,0 whatever its place in the parent.
// The size starts at zero and stays so if the call does not fill it.
rect client_of(widget *w) {
  eui_size s{0, 0};
  get_widget_size(w, &s);
  return rect{0, 0, s.width, s.height};
}
// A font name without a text environment draws nothing, so a missing font leaves the picture
// without text and does not fail the render.
void draw_text(canvas *c, const char *font_name, const std::string &text, const rect &at) {
  if (textenv *env = font(font_name))
    draw_single_line_text(c, env, text.c_str(), int32_t(text.size()), &at, 0);
}

int32_t render_window(widget *w, canvas *c, const rect *) {
  rect all = client_of(w);
  fill_canvas(c, 0xFFE7E7E7u, &all);
  return 0;
}

// The dividing line takes the lowest two pixels: the head is 66 high (row 1), so it covers 64 to
// 66. The title comes from the open-folder record and is left out when there is none.
int32_t render_head(widget *w, canvas *c, const rect *) {
  rect all = client_of(w);
  fill_canvas(c, 0xFFF4F4F4u, &all);
  rect line{0, all.bottom - 2, all.right, all.bottom};
  fill_canvas(c, 0xFFC8C8C8u, &line);
  local_module *m = static_cast<local_module *>(get_widget_data(w));
  local_view *v = m != nullptr ? local_view_of(m) : nullptr;
  if (v != nullptr && v->open_folder != nullptr)
    draw_text(c, "18_black_left", v->open_folder->name, rect{66, 23, 556, 43});
  return 0;
}

// The order matters. The cell update needs the row and column kept in open_folder, so it comes
// before the reset. The window is destroyed next, and only then is the local window made active
// again. The caller passes a module that has a view.
void close_folder(local_module *m) {
  local_view *v = local_view_of(m);
  if (v->open_folder != nullptr) {
    local_wnd_update_item(m, v->open_folder->row, v->open_folder->column);
    v->open_folder.reset();
  }
  local_folder_wnd_destroy_wnd(m);
  local_wnd_on_active(m);
}

int32_t on_return(widget *b, int32_t, void *, int32_t *) {
  local_module *m = static_cast<local_module *>(get_widget_data(b));
  if (m->refresh_widget == nullptr) return 0;
  // The window goes on the next loop turn, not inside its own button's handler.
  event *ev = create_event(m->refresh_widget, LOCAL_FOLDER_EVENT_CLOSE, nullptr, nullptr);
  // An event that could not be posted is still ours and is destroyed here.
  if (ev != nullptr && post_event(ev) != 0) destroy_event(ev);
  return 0;
}

// Flips the edit mode and carries it to the cells that exist now: each delete button follows the
// mode. The button itself is repainted last because its drawing is shared with the local window's
// edit button.
int32_t on_edit(widget *b, int32_t, void *, int32_t *) {
  local_module *m = static_cast<local_module *>(get_widget_data(b));
  local_view *v = local_view_of(m);
  v->folder_edit_mode = v->folder_edit_mode ? 0 : 1;
  int32_t n = v->folder_list != nullptr ? listviewex_get_row_num(v->folder_list) : 0;
  for (int32_t i = 0; i < n; ++i) {
    widget *cell = listviewex_get_cell(v->folder_list, i, 0);
    if (cell == nullptr) continue;
    if (widget *d = get_sub_widget_by_id(cell, LOCAL_WND_ID_CELL_DELETE))
      set_widget_visible(d, v->folder_edit_mode);
    // Leaving edit mode also hides a confirm button left open by a tap, so the next edit mode
    // starts with only the delete buttons.
    if (!v->folder_edit_mode)
      if (widget *cf = get_sub_widget_by_id(cell, LOCAL_WND_ID_CELL_CONFIRM))
        set_widget_visible(cf, 0);
    update_widget(cell);
  }
  update_widget(b);
  return 0;
}

// Running cells are repainted on each tick for their progress. A finished or failed one is
// repainted once, and final_state then keeps later ticks from drawing it again. Nothing happens
// while the screen is locked.
int32_t on_list_timer(widget *w, int32_t, void *param, int32_t *) {
  if (int32_t(reinterpret_cast<intptr_t>(param)) != LOCAL_WND_LIST_TIMER) return 0;
  local_module *m = static_cast<local_module *>(get_widget_data(w));
  if (m == nullptr || (m->locked != nullptr && *m->locked)) return 0;
  int32_t n = listviewex_get_row_num(w);
  for (int32_t i = 0; i < n; ++i) {
    widget *cw = listviewex_get_cell(w, i, 0);
    local_cell *c = cw != nullptr ? static_cast<local_cell *>(get_widget_data(cw)) : nullptr;
    if (c == nullptr) continue;
    int32_t state = local_func_get_download_task_status(m, c->task_id);
    if (state == LOCAL_STATE_RUNNING) {
      update_widget(cw);
    } else if ((state == LOCAL_STATE_FINISHED || state == LOCAL_STATE_FAILED) && !c->final_state) {
      update_widget(cw);
      c->final_state = 1;
    }
  }
  return 0;
}

// Posters are asked for when scrolling stops, not while the rows are still moving.
int32_t on_list_stop(widget *w, int32_t, void *, int32_t *) {
  local_module *m = static_cast<local_module *>(get_widget_data(w));
  if (m != nullptr) local_wnd_load_posters(m, w);
  return 0;
}

}  // namespace

int32_t local_folder_on_close_event(widget *w, int32_t, void *, int32_t *) {
  local_module *m = static_cast<local_module *>(get_widget_data(w));
  if (m != nullptr) close_folder(m);
  return 0;
}

// Opens the window for one folder, replacing one that is already open. The open-folder record is
// reused when it exists, so its saved offset survives a rebuild and local_folder_wnd_on_active can
// restore it. The list starts empty; local_folder_wnd_add_download_task fills it one episode at a
// time. Returns -1 without a view or a window.
int32_t local_folder_wnd_create_wnd(local_module *m, const char *name, int32_t r, int32_t column) {
  local_view *v = local_view_of(m);
  if (v == nullptr) return -1;
  if (v->folder_win != nullptr) local_folder_wnd_destroy_wnd(m);
  if (v->open_folder == nullptr) v->open_folder = std::make_unique<local_open_folder>();
  v->open_folder->name = name != nullptr ? name : "";
  v->open_folder->row = r;
  v->open_folder->column = column;
  window *win = create_window(0, &row(0), 0, 0);
  if (win == nullptr) return -1;
  v->folder_win = win;
  v->folder_edit_mode = 0;
  widget *base = &win->base;
  set_window_render_handler(win, render_window);
  local_wnd_connect_events(m);
  widget *head = create_widget(LOCAL_WND_ID_HEAD, base, &row(1), 1, 0, WIDGET_TYPE_PLAIN);
  if (head != nullptr) {
    set_widget_data(head, m);
    set_widget_render_handler(head, render_head);
    widget *back = create_button(LOCAL_WND_ID_RETURN, head, &row(2), 1, 0, "<");
    if (back != nullptr) {
      set_widget_data(back, m);
      set_widget_render_handler(back, local_wnd_render_return_button);
      connect_event(back, EUI_EVENT_CLICK, nullptr, on_return, 0);
    }
    v->folder_edit = create_button(LOCAL_WND_ID_EDIT, head, &row(16), 1, 0, "删除");
  }
  if (v->folder_edit != nullptr) {
    set_widget_data(v->folder_edit, m);
    // Drawn like the local window's edit button.
    set_widget_render_handler(v->folder_edit, local_wnd_render_edit_button);
    connect_event(v->folder_edit, EUI_EVENT_CLICK, nullptr, on_edit, 0);
    // Disabled at first, since the list has no cells to edit yet.
    set_widget_enable(v->folder_edit, 0);
  }
  // The body runs from the top of row 19 to the bottom of row 24, 66 to 748. The list's rectangle
  // is relative to it, so row 44 (10 to 672) lands at 76 to 738 on the screen.
  rect body = row(19);
  body.bottom = row(24).bottom;
  widget *bw = create_widget(LOCAL_WND_ID_BODY, base, &body, 1, 0, WIDGET_TYPE_PLAIN);
  if (bw != nullptr) {
    v->folder_list = create_listviewex(0, bw, &row(44), 1, 0, 0, 1);
    if (v->folder_list != nullptr) {
      listviewex_set_main_attr(v->folder_list, -1, 0);
      listviewex_set_show_style(v->folder_list, LISTVIEW_STYLE_MAIN_LINE);
      listviewex_set_left_margin(v->folder_list, 15);
      listviewex_use_scrollbar(v->folder_list);
      set_widget_data(v->folder_list, m);
      connect_event(v->folder_list, EUI_EVENT_TIMER, nullptr, on_list_timer, 0);
      connect_event(v->folder_list, EUI_EVENT_STOP_SCROLLING, nullptr, on_list_stop, 0);
      add_timer(v->folder_list, LOCAL_WND_LIST_TIMER, LOCAL_WND_LIST_TIMER_MS);
    }
  }
  show_window(win, 1);
  return 0;
}

// Adds one episode cell. A task id already in the list is refused with -1, so repeated calls for
// the same task do not double a row.
int32_t local_folder_wnd_add_download_task(local_module *m, uint32_t id, const char *name) {
  local_view *v = local_view_of(m);
  if (v == nullptr || v->folder_list == nullptr) return -1;
  int32_t n = listviewex_get_row_num(v->folder_list);
  for (int32_t i = 0; i < n; ++i) {
    widget *cw = listviewex_get_cell(v->folder_list, i, 0);
    local_cell *c = cw != nullptr ? static_cast<local_cell *>(get_widget_data(cw)) : nullptr;
    if (c != nullptr && c->task_id == id) return -1;
  }
  local_cell *c = new (std::nothrow) local_cell;
  if (c == nullptr) return -1;
  c->kind = LOCAL_CELL_FILM;
  c->task_id = id;
  c->display = name != nullptr ? name : "";
  c->list = 3;
  LocalDownloadTask *t = nullptr;
  // Without a library entry the cell keeps only its id and name; movie_id and the single
  // sub-record are filled from the entry when there is one.
  if (local_func_get_download_task_info(m, id, &t) == 0) {
    c->movie_id = t->movie_id;
    c->subs.push_back({id, c->display, t->episode_index});
  }
  return local_wnd_make_cell(m, v->folder_list, c, 3) != nullptr ? 0 : -1;
}

int32_t local_folder_wnd_on_active(local_module *m) {
  local_view *v = local_view_of(m);
  if (v == nullptr || v->folder_list == nullptr) return 0;
  // The offset is put back before the posters are loaded, so that the load works on the restored
  // position. A zero offset is where a new list starts and needs no call.
  if (v->open_folder != nullptr && v->open_folder->offset.y != 0)
    listviewex_set_offset(v->folder_list, &v->open_folder->offset, 0);
  local_wnd_load_posters(m, v->folder_list);
  return 0;
}

// Does nothing without a window, so it can be called twice. The timer is removed while the list
// still exists, and the list and button pointers are cleared because they die with the window.
// open_folder is left alone; close_folder resets it.
int32_t local_folder_wnd_destroy_wnd(local_module *m) {
  local_view *v = m != nullptr ? m->view : nullptr;
  if (v == nullptr || v->folder_win == nullptr) return 0;
  if (v->folder_list != nullptr) remove_timer(v->folder_list, LOCAL_WND_LIST_TIMER);
  destroy_window(v->folder_win);
  v->folder_win = nullptr;
  v->folder_list = nullptr;
  v->folder_edit = nullptr;
  return 0;
}
