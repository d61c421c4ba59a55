// The save flow: request, cellular warning, episode parts, space dialog, confirmations and result
// messages.
#include "save_flow.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>

#include "canvas/canvas.h"
#include "cloud_play.h"
#include "common/qv_charset.h"
#include "common/qv_define.h"
#include "event/event.h"
#include "event/event_dispatcher.h"
#include "event/event_process.h"
#include "graphic/bitmap/blend.h"
#include "interface/linux/resource_path.h"
#include "local_library.h"
#include "movie_data.h"
#include "movie_data_service.h"
#include "msg_wnd.h"
#include "ozm_base/ozm_base.h"
#include "ozm_player/ozm_player.h"
#include "player.h"
#include "resourcemanager/resource_manager.h"
#include "timer/eui_timer.h"
#include "ui_resource.h"
#include "vzm/mini_task_interface.h"
#include "vzm/vz_interface/vz_task_calls.h"
#include "vzm/vz_interface/vz_task_data_calls.h"
#include "vzm/vz_interface/vz_url_file_name.h"
#include "widget/simple_widgets.h"
#include "widget/widget.h"
#include "window/window.h"

// Runs the saving of a film for offline viewing, from the request to the message telling its
// outcome. A SaveInfo carries the request and has one owner at a time: a pending message or query,
// a window's widget data, or the confirmation that took it out. The catalogue path runs through
// start, save_continue_after_warning, on_episode_detail and show_space_dialog; the player path
// enters at its confirmation. Confirmations hand the film to the local library and show a message,
// whose buttons end the request or retry. g_windows keeps what each window shows; end_request
// reports and frees.
int32_t save_continue_after_warning(SaveInfo *info);

namespace {

// Entry 0 places the dialog itself; the other entries are measured from the dialog's top left
// corner.
rect g_table[SAVE_TABLE_SIZE];
// Set once the warning is on screen and cleared by save_init, so the warning appears at most once
// between two inits.
bool g_cellular_warned = false;
bool g_loaded = false;

// What a dialog window of the flow carries.
enum save_window_kind { SPACE_DIALOG, MESSAGE };
// Picks a window's painter and its confirmation; a retry passes it on so that the same
// confirmation runs again.
enum save_variant { VARIANT_CATALOGUE, VARIANT_PLAYER, VARIANT_WEB };
// What a message button does: report the caller's own kind, report that the library is wanted, or
// run the confirmation again.
enum button_action { ACTION_FIRST, ACTION_SECOND, ACTION_RETRY };

// The flow's own windows: the widget data is the SaveInfo (as in the dialogs the player's head bar
// builds); what else a window shows is kept here, by window.
struct save_window_state {
  save_window_kind kind;
  save_variant variant;
  SaveInfo *info;  // unused: the request is the window's widget data
  std::string title;
  // The body of a message, or for a space dialog the size line last painted; save_current_text
  // returns it.
  std::string text;
  bool success;
  // Indexed by button: 0 for SAVE_BTN_FIRST, 1 for the other.
  int32_t actions[2];
  // A space dialog waiting for its parts' sizes: the size job of each part (0 for none or
  // answered) and how many are still out. The dialog shows when none is, or at the deadline.
  std::vector<uint32_t> size_jobs;
  // Equals the number of non-zero entries in size_jobs; the two must change together.
  int32_t sizes_pending = 0;
};

#define SAVE_SIZE_TIMER 1

// The dialog on screen. A space dialog still waiting for sizes is in g_windows but not yet here;
// reveal_space_dialog sets it.
window *g_current = nullptr;
// Owns the states: on_window_destroy deletes the state and erases the entry together.
std::map<window *, save_window_state *> g_windows;

const char *const kTitleAdd = "添加";
const char *const kTitleFilm = "影片";
const char *const kFail = "失败";
const char *const kSuccess = "成功";

canvas *as_canvas(resource *res) {
  // A missing resource or one of another type gives null, which put and tile skip.
  int32_t type = 0;
  void *data = res != nullptr ? get_resouece_data(res, &type) : nullptr;
  return type == RESOURCE_TYPE_CANVAS ? static_cast<canvas *>(data) : nullptr;
}

// A piece of the disk bar: "save_wnd"/"tail"/"disk_info"/colour/piece.
canvas *bar_piece(const char *colour, const char *piece) {
  return as_canvas(get_resource5("save_wnd", "tail", "disk_info", colour, piece));
}

using ui_res::font;
using ui_res::picture;

void text(canvas *c, const char *font_name, const std::string &s, const rect &r) {
  if (textenv *env = font(font_name))
    draw_single_line_text(c, env, s.c_str(), int32_t(s.size()), &r, 0);
}

// The picture laid at r's top-left (cut to r).
void put(canvas *c, canvas *pic, const rect &r) {
  if (pic == nullptr || pic->bmp == nullptr) return;
  rect source{0, 0, pic->bmp->width, pic->bmp->height};
  blend_canvas(c, pic, &r, &source, 255, BLEND_MODE_SRC_ALPHA);
}

// The picture repeated over r.
void tile(canvas *c, canvas *pic, const rect &r) {
  // The area can be empty when the two end pieces of a bar take up its whole length.
  if (pic == nullptr || pic->bmp == nullptr || r.right <= r.left) return;
  rect source{0, 0, pic->bmp->width, pic->bmp->height};
  blend_fill_canvas(c, pic, &r, &source, 255, BLEND_MODE_SRC_ALPHA);
}

int32_t pic_width(canvas *pic) {
  return pic != nullptr && pic->bmp != nullptr ? pic->bmp->width : 0;
}

// A bar of the colour from x0 to x1 (dialog points) at the bar's row: left piece, mid tiled, and
// the right piece when with_right.
void bar(canvas *c, const char *colour, int32_t x0, int32_t x1, bool with_left, bool with_right) {
  // Entry 15 gives the row's top and bottom; the caller works out x0 and x1 from the same entry.
  const rect &row = g_table[15];
  if (x1 <= x0) return;
  canvas *l = bar_piece(colour, "left");
  canvas *m = bar_piece(colour, "mid");
  canvas *r = bar_piece(colour, "right");
  int32_t lw = with_left ? pic_width(l) : 0;
  int32_t rw = with_right ? pic_width(r) : 0;
  // Too short for its ends: two 6-point ends on a 10-point bar make 12 > 10, so the middle piece
  // alone fills it.
  if (lw + rw > x1 - x0) lw = rw = 0;
  if (lw > 0) put(c, l, rect{x0, row.top, x0 + lw, row.bottom});
  tile(c, m, rect{x0 + lw, row.top, x1 - rw, row.bottom});
  if (rw > 0) put(c, r, rect{x1 - rw, row.top, x1, row.bottom});
}

// Null for a window that the flow did not make itself.
save_window_state *state_of(window *win) {
  auto it = g_windows.find(win);
  return it != g_windows.end() ? it->second : nullptr;
}

SaveInfo *info_of(window *win) {
  return win != nullptr ? static_cast<SaveInfo *>(get_widget_data(&win->base)) : nullptr;
}

void paint_frame(canvas *c, const SaveInfo *info) {
  // The dialog's size with its origin moved to 0, 0: 806 - 217 by 524 - 180 gives 589 x 344.
  const rect all{0, 0, g_table[0].right - g_table[0].left, g_table[0].bottom - g_table[0].top};
  // Painted first, so the dialog is opaque even where a picture is absent.
  fill_canvas(c, 0xFFF4F4F4u, &all);
  put(c, picture("save_wnd", "save_info_wnd", "head"), g_table[1]);
  tile(c, picture("save_wnd", "save_info_wnd", "body_bg"), g_table[6]);
  put(c, picture("save_wnd", "save_info_wnd", "tail"), g_table[21]);
  text(c, "14_gray_left", "Save Video", g_table[3]);
  text(c, "18_black_left", "下载影片", g_table[4]);
  (void)info;
}

// The size an address carries itself (a streaming server's), else 0.
uint64_t size_in_address(const std::string &url) {
  uint64_t size = 0;
  // The null outputs leave out the file name; an address that cannot be parsed counts as having no
  // size.
  if (url.empty() || vzm_get_file_name_and_size_from_url(url.c_str(), uint32_t(url.size()), nullptr,
                                                         nullptr, &size) != 0)
    return 0;
  return size;
}

// Paints the space dialog; the size line painted.
std::string paint_space(canvas *c, SaveInfo *info, bool player) {
  paint_frame(c, info);
  if (info == nullptr) return "";
  text(c, "18_black_center", info->name, g_table[12]);
  // A figure of 0 or less becomes 0, so the cast cannot turn a negative one into a huge size.
  uint64_t total = uint64_t(getTotalDiskSpace() > 0 ? getTotalDiskSpace() : 0);
  uint64_t free_bytes = uint64_t(getFreeDiskSpace() > 0 ? getFreeDiskSpace() : 0);
  uint64_t needed = vzm_get_all_task_need_space();
  uint64_t taken = total > free_bytes ? total - free_bytes : 0;
  // What unfinished tasks still need and the reserve count as used already: total 1000, free 400,
  // needed 100 and a reserve of 50 give 600 + 100 + 50 = 750 used and 250 free.
  uint64_t used = taken + needed + SAVE_RESERVE_BYTES;
  if (used > total) used = total;
  // Painting also writes to the request: common_checks later compares this free_space with
  // film_size, so the room check rests on the last paint.
  info->free_space =
      free_bytes > needed + SAVE_RESERVE_BYTES ? free_bytes - needed - SAVE_RESERVE_BYTES : 0;
  // The player's request brings its own film_size; the catalogue's is summed anew at each paint.
  if (!player) {
    // An address without its size counts what the part's server told (0 when it did not).
    uint64_t film = 0;
    for (size_t i = 0; i < info->part_urls.size(); ++i) {
      uint64_t size = size_in_address(info->part_urls[i]);
      if (size == 0 && i < info->part_sizes.size()) size = info->part_sizes[i];
      film += size;
    }
    info->film_size = film;
  }
  const rect &row = g_table[15];
  int32_t width = row.right - row.left;
  // Three layers: black over the whole row, blue over the used part, then yellow for the film from
  // where blue ends.
  bar(c, "black", row.left, row.right, true, true);
  int32_t blue = 0, yellow = 0;
  save_bar_widths(total, used, info->film_size, width, &blue, &yellow);
  // Blue gets its right end piece when it fills the row; otherwise yellow or black carries on
  // beside it.
  bar(c, "blue", row.left, row.left + blue, true, blue >= width);
  if (yellow != 0) {
    // A negative yellow means the film would reach the end of the disk, so the bar runs to the
    // row's edge and gets the right end piece.
    int32_t end = yellow < 0 ? row.right : row.left + blue + yellow;
    bar(c, "yellow", row.left + blue, end, false, yellow < 0);
  }
  const rect &mark = g_table[16];
  put(c, bar_piece("yellow", "mark"), mark);
  char line[256];
  snprintf(line, sizeof line, "下载该片需%s空间(剩余%s可用)",
           save_format_size(info->film_size, 1048576ull, "MB").c_str(),
           save_format_size(info->free_space, 1073741824ull, "G").c_str());
  // The mark is 14 points wide (94 - 80) and a gap of 6 follows, so the line starts at 100.
  text(c, "12_gray_left", line,
       rect{mark.left + 14 + 6, mark.top, mark.left + 14 + 6 + 300, mark.bottom});
  return line;
}

int32_t render_window(widget *w, canvas *c, const rect *) {
  // A window begins with its widget (base), so both share one address.
  window *win = reinterpret_cast<window *>(w);
  save_window_state *s = state_of(win);
  if (s == nullptr) return 0;
  // The variants differ in their sizes: the catalogue painter sums the parts, the player's keeps
  // the size it was given, the web one shows none.
  if (s->kind == SPACE_DIALOG) {
    if (s->variant == VARIANT_WEB)
      player_download_web_download_wnd_paint(win, c);
    else if (s->variant == VARIANT_PLAYER)
      _save_space_info_wnd_paint_for_player(win, c);
    else
      _save_space_info_wnd_paint(win, c);
    return 0;
  }
  paint_frame(c, info_of(win));
  text(c, s->success ? "16_green_left" : "16_brown_left", s->title, g_table[12]);
  text(c, s->success ? "16_green_left" : "16_brown_left", s->text, g_table[13]);
  const char *os = ozm_get_os_version();
  // The hint is left out on system versions starting with "3"; an unknown version still shows it.
  if (s->success && (os == nullptr || os[0] != '3'))
    text(c, "12_dark_gray_left", "锁屏也能继续下载,省电更环保", g_table[14]);
  return 0;
}

int32_t render_button(widget *b, canvas *c, const rect *) {
  bool pressed = (b->attributes & WIDGET_ATTR_PRESSED) != 0 || b->pressed_button != 0;
  bool cancel = get_widget_id(b) == SAVE_BTN_CANCEL;
  eui_size size{0, 0};
  get_widget_size(b, &size);
  rect all{0, 0, size.width, size.height};
  canvas *face = picture("save_wnd", "save_info_wnd", cancel ? "cancel_btn" : "confirm_btn",
                         pressed ? "hover" : "normal");
  // The plain colour keeps the button visible without its picture, since tile draws nothing for
  // null.
  fill_canvas(c, cancel ? 0xFF8A8A8Au : 0xFFE0E0E0u, &all);
  tile(c, face, all);
  char caption[64] = "";
  button_get_face(b, caption, sizeof caption);
  const char *f = get_widget_id(b) == SAVE_BTN_CONFIRM ? "14_black_center"
                  : cancel                             ? "14_white_center"
                                                       : "14_gray_center";
  text(c, f, caption, all);
  return 0;
}

int32_t on_window_destroy(widget *w, int32_t, void *, int32_t *) {
  window *win = reinterpret_cast<window *>(w);
  // Read before the widget data is cleared. It is null when take_and_close already took the
  // request, and freeing it below then does nothing.
  SaveInfo *info = info_of(win);
  set_widget_data(w, nullptr);
  if (g_current == win) g_current = nullptr;
  auto it = g_windows.find(win);
  if (it != g_windows.end()) {
    // Size jobs still out end unheard: their answers find the window gone.
    remove_timer(w, SAVE_SIZE_TIMER);
    for (uint32_t job : it->second->size_jobs)
      if (job != 0) vzm_http_cancel(job);
    delete it->second;
    g_windows.erase(it);
  }
  // A window closed without any of its buttons frees the request it holds.
  _save_destroy_save_info(info);
  return 0;
}

// Takes the request out of the window and closes it.
SaveInfo *take_and_close(window *win) {
  SaveInfo *info = info_of(win);
  if (win != nullptr) {
    // Clearing the data first keeps on_window_destroy from freeing the request, which now belongs
    // to the caller.
    set_widget_data(&win->base, nullptr);
    destroy_window(win);
  }
  return info;
}

// The last step of a request: info is freed here and must not be used afterwards. Without a
// callback the request ends silently.
void end_request(SaveInfo *info, int32_t kind) {
  if (info == nullptr) return;
  if (info->callback != nullptr) info->callback(info->context, info->result, kind);
  _save_destroy_save_info(info);
}

// Whichever confirmation runs takes the request out of win and destroys win, so neither may be
// used by the caller afterwards.
int32_t run_confirmation(save_variant variant, window *win) {
  switch (variant) {
    case VARIANT_PLAYER:
      return _save_space_info_wnd_confirm_btn_click_for_player(win);
    case VARIANT_WEB:
      return _save_space_info_wnd_confirm_btn_click_for_web_download(win);
    default:
      return _save_space_info_wnd_confirm_btn_click(win);
  }
}

// A window of the flow at entry 0; it takes s (freed with the window).
window *make_window(save_window_state *s) {
  rect at = g_table[0];
  window *win = create_window(0, &at, 0, WIDGET_ATTR_TOP_LAYERED);
  // On failure s still belongs to the caller, which has to delete it.
  if (win == nullptr) return nullptr;
  // With this entry and the destroy handler connected below, s is freed together with the window.
  g_windows[win] = s;
  set_window_render_handler(win, render_window);
  connect_event(&win->base, EUI_EVENT_DESTROY, nullptr, on_window_destroy, 0);
  return win;
}

int32_t on_message_button(widget *b, int32_t, void *, int32_t *) {
  window *win = reinterpret_cast<window *>(b->parent);
  save_window_state *s = state_of(win);
  if (s == nullptr) return 0;
  // Action and variant are copied now, because take_and_close deletes the state with the window.
  int32_t action = s->actions[get_widget_id(b) == SAVE_BTN_FIRST ? 0 : 1];
  save_variant variant = s->variant;
  SaveInfo *info = take_and_close(win);
  if (action == ACTION_FIRST) {
    end_request(info, info != nullptr ? info->caller_kind : 0);
  } else if (action == ACTION_SECOND) {
    // The flow opens no library itself; this kind asks the callback to do it.
    end_request(info, SAVE_KIND_OPEN_LIBRARY);
  } else if (info != nullptr) {
    // Retry: the same confirmation again, from a dialog that holds the request.
    save_window_state *again = new (std::nothrow)
        save_window_state{SPACE_DIALOG, variant, info, "", "", false, {0, 0}, {}, 0};
    // This window gets no buttons and no modal show: it exists because the confirmations take
    // their request out of a window and close it.
    window *holder = again != nullptr ? make_window(again) : nullptr;
    if (holder == nullptr) {
      delete again;
      // Without a holder the request ends with the result that the failed attempt left in it.
      end_request(info, info->caller_kind);
      return 0;
    }
    set_widget_data(&holder->base, info);
    run_confirmation(variant, holder);
  }
  return 0;
}

// A result message holding the request: buttons {caption, action}; centred puts a single first
// button at entry 19. False when it could not be shown (the request is still the caller's).
bool show_message(SaveInfo *info, save_variant variant, const std::string &title,
                  const std::string &body, bool success, const char *first, const char *second,
                  int32_t second_action, bool centred = false) {
  save_window_state *s = new (std::nothrow) save_window_state{
      MESSAGE, variant, nullptr, title, body, success, {ACTION_FIRST, second_action}, {}, 0};
  if (s == nullptr) return false;
  window *win = make_window(s);
  if (win == nullptr) {
    delete s;
    return false;
  }
  // A centred button spans 220 to 340; otherwise the first spans 150 to 270, which leaves 300 to
  // 420 for a second.
  rect r1 = centred ? g_table[19] : g_table[18];
  widget *b1 = create_button(SAVE_BTN_FIRST, &win->base, &r1, 1, 0, first);
  widget *b2 = nullptr;
  if (second != nullptr) {
    rect r2 = g_table[20];
    b2 = create_button(SAVE_BTN_SECOND, &win->base, &r2, 1, 0, second);
  }
  // The request is not attached yet, so destroying the window frees the state alone and info stays
  // with the caller.
  if (b1 == nullptr || (second != nullptr && b2 == nullptr)) {
    destroy_window(win);
    return false;
  }
  for (widget *b : {b1, b2}) {
    if (b == nullptr) continue;
    set_widget_render_handler(b, render_button);
    connect_event(b, EUI_EVENT_CLICK, nullptr, on_message_button, 0);
  }
  // Attached last: from here on the window owns the request, and a caller that gets true must not
  // free it.
  set_widget_data(&win->base, info);
  g_current = win;
  show_modal_window_ex(win);
  return true;
}

// For a film A and the ending 成功: 添加影片 "A" 成功 when spaced, 添加影片"A"成功 when not.
std::string quoted_title(const std::string &name, const char *end, bool spaced) {
  std::string sp = spaced ? " " : "";
  return std::string(kTitleAdd) + kTitleFilm + sp + "\"" + name + "\"" + sp + end;
}

int32_t on_space_button(widget *b, int32_t, void *, int32_t *) {
  window *win = reinterpret_cast<window *>(b->parent);
  save_window_state *s = state_of(win);
  if (s == nullptr) return 0;
  if (get_widget_id(b) == SAVE_BTN_CANCEL) return _save_space_info_wnd_cancel_btn_click(win);
  return run_confirmation(s->variant, win);
}

// ---- The parts' sizes from their servers ------------------------------------------------------

// One part's size job, on the engine thread until its end is posted to the dialog (by its
// internal id, so a dialog gone meanwhile is never touched).
struct size_job {
  window *target;
  uint32_t target_id;
  // The part's place in part_urls; answers may arrive in a different order from the requests.
  size_t index;
  // Stays 0 until a good header arrives, so a failed job answers with 0.
  uint64_t size;
};
// Separate from size_job because the job is deleted right after posting, while this record lives
// as long as its event.
struct size_answer {
  size_t index;
  uint64_t size;
};

void free_size_answer(void *param) {
  delete static_cast<size_answer *>(param);
}

// Posts the answer to the dialog on the UI thread (any thread).
void post_size_answer(const size_job *job, size_answer *answer) {
  if (answer == nullptr) return;  // the dialog waits for its deadline
  // Made without a target, so that the window, perhaps already gone, is not read on this thread.
  // The address and id saved when the job started are filled in below.
  event *ev = create_event(nullptr, SAVE_EVENT_PART_SIZE, answer, free_size_answer);
  if (ev == nullptr) {
    delete answer;
    return;
  }
  ev->target = &job->target->base;
  ev->internal_id = job->target_id;
  // An event that was not accepted is destroyed here, and its answer with it.
  if (post_event(ev) != 0) destroy_event(ev);
}

int32_t size_job_notify(vzm_http_event *event) {
  size_job *job = static_cast<size_job *>(event->user_data);
  switch (event->type) {
    case VZM_HTTP_EVENT_HEADER: {
      const vzm_http_resp_header *h = event->response_header;
      // The length sent with another status is that of an error page or a redirect, not of the
      // film.
      if (h != nullptr && (h->status_code == 200 || h->status_code == 206))
        job->size = h->content_length;
      return 0;
    }
    case VZM_HTTP_EVENT_GET_POST:
    case VZM_HTTP_EVENT_GET_BUFFER:
      return 1;  // the header is all that is wanted: the job ends before the body
    case VZM_HTTP_EVENT_END: {
      // Posted even when no size was seen, so that the dialog's count of open jobs still goes
      // down.
      size_answer *answer = new (std::nothrow) size_answer{job->index, job->size};
      post_size_answer(job, answer);
      delete job;
      return 0;
    }
    default:
      return 0;
  }
}

// Starts a size job for each part whose address carries no size; the number started.
int32_t start_size_jobs(window *win, save_window_state *s, SaveInfo *info) {
  size_t n = info->part_urls.size();
  // Both lists get one entry per part and share its index; 0 means an unknown size in the first
  // and no open job in the second.
  info->part_sizes.assign(n, 0);
  s->size_jobs.assign(n, 0);
  s->sizes_pending = 0;
  for (size_t i = 0; i < n; ++i) {
    const std::string &url = info->part_urls[i];
    // A part whose address names its size needs no job, and an empty address has no server to ask.
    if (url.empty() || size_in_address(url) != 0) continue;
    // Addresses of another scheme are not asked, and their part keeps size 0.
    if (url.compare(0, 7, "http://") != 0 && url.compare(0, 8, "https://") != 0) continue;
    size_job *job = new (std::nothrow) size_job{win, get_widget_internal_id(&win->base), i, 0};
    if (job == nullptr) continue;
    vzm_http_get_param p{};
    p._url = url.c_str();
    p._url_len = uint32_t(url.size());
    p._callback = size_job_notify;
    p._user_data = job;
    // Rounded up to whole seconds, so the job's own limit is not shorter than the dialog's
    // deadline: 2500 ms would give 3 s.
    p._timeout_s = (SAVE_SIZE_DEADLINE_MS + 999) / 1000;
    uint32_t id = 0;
    if (vzm_http_get(&p, &id) != 0 || id == 0) {
      delete job;  // the engine took nothing: the part counts 0
      continue;
    }
    // The job may already have ended on the engine thread, but its answer is handled on the UI
    // thread after this function, when id and count are set.
    s->size_jobs[i] = id;
    ++s->sizes_pending;
  }
  return s->sizes_pending;
}

void reveal_space_dialog(window *win) {
  // Also reached with no timer set, when no part had to be asked.
  remove_timer(&win->base, SAVE_SIZE_TIMER);
  g_current = win;
  show_modal_window_ex(win);
}

// A part's size came (or its job ended without one).
int32_t on_part_size(widget *w, int32_t, void *param, int32_t *) {
  window *win = reinterpret_cast<window *>(w);
  save_window_state *s = state_of(win);
  SaveInfo *info = info_of(win);
  const size_answer *answer = static_cast<const size_answer *>(param);
  // Answers that come twice or after the deadline are dropped: their entry in size_jobs is already
  // 0. This also keeps the count from falling below 0.
  if (s == nullptr || info == nullptr || answer == nullptr || s->sizes_pending <= 0 ||
      answer->index >= s->size_jobs.size() || s->size_jobs[answer->index] == 0)
    return 0;
  info->part_sizes[answer->index] = answer->size;
  s->size_jobs[answer->index] = 0;
  // The last answer shows the dialog at once, without waiting for the deadline.
  if (--s->sizes_pending == 0) reveal_space_dialog(win);
  return 0;
}

// The deadline: the jobs still out are given up, and the dialog shows with the sizes known.
int32_t on_size_deadline(widget *w, int32_t, void *param, int32_t *) {
  // The timer event's parameter is the timer's id; other timers of the window are ignored.
  if (int32_t(reinterpret_cast<intptr_t>(param)) != SAVE_SIZE_TIMER) return 0;
  window *win = reinterpret_cast<window *>(w);
  save_window_state *s = state_of(win);
  if (s == nullptr || s->sizes_pending <= 0) return 0;
  // With its id set to 0, a late answer from one of these jobs fails the check in on_part_size.
  // The part keeps size 0.
  for (uint32_t &job : s->size_jobs) {
    if (job != 0) vzm_http_cancel(job);
    job = 0;
  }
  s->sizes_pending = 0;
  reveal_space_dialog(win);
  return 0;
}

void show_space_dialog(SaveInfo *info) {
  save_window_state *s = new (std::nothrow)
      save_window_state{SPACE_DIALOG, VARIANT_CATALOGUE, info, "", "", false, {0, 0}, {}, 0};
  window *win = s != nullptr ? make_window(s) : nullptr;
  if (win == nullptr) {
    // s is still ours when make_window failed, and null when it could not be allocated.
    delete s;
    info->result = -1;
    end_request(info, info->caller_kind);
    return;
  }
  // The window owns the request from here, so the failure path below has to take it back before
  // ending it.
  set_widget_data(&win->base, info);
  rect cancel = g_table[2], confirm = g_table[17];
  widget *bc = create_button(SAVE_BTN_CANCEL, &win->base, &cancel, 1, 0, "取消");
  widget *bo = create_button(SAVE_BTN_CONFIRM, &win->base, &confirm, 1, 0, "确定");
  if (bc == nullptr || bo == nullptr) {
    SaveInfo *back = take_and_close(win);
    back->result = -1;
    end_request(back, back->caller_kind);
    return;
  }
  for (widget *b : {bc, bo}) {
    set_widget_render_handler(b, render_button);
    connect_event(b, EUI_EVENT_CLICK, nullptr, on_space_button, 0);
  }
  // Parts whose addresses carry no size are asked of their servers first (for at most the
  // deadline): a film of plain addresses would otherwise need "0MB".
  if (start_size_jobs(win, s, info) > 0) {
    // Connecting after the jobs have started loses no answer, as answers are delivered on this
    // same thread once the function has returned.
    connect_event(&win->base, SAVE_EVENT_PART_SIZE, nullptr, on_part_size, 0);
    connect_event(&win->base, EUI_EVENT_TIMER, nullptr, on_size_deadline, 0);
    // The dialog stays unshown for now; on_part_size or on_size_deadline reveals it, whichever
    // finishes first.
    add_timer(&win->base, SAVE_SIZE_TIMER, SAVE_SIZE_DEADLINE_MS);
    return;
  }
  reveal_space_dialog(win);
}

local_handle *library(void) {
  return local_get_handle();
}

int32_t network_state(void) {
  return local_get_network_state(library());
}

// The episode's parts arrived (or did not).
int32_t on_episode_detail(MovieDataResult *result) {
  // The request travelled as the query's data; from here this function owns it.
  SaveInfo *info = static_cast<SaveInfo *>(result->requester_data);
  if (info == nullptr) return 0;
  // An owner_id of 0 means that no owner was given, and such a request goes on.
  if (info->owner_id != 0 && !is_widget_internal_id_valid(info->owner_id)) {
    // The page that asked is gone: nobody is left to tell.
    _save_destroy_save_info(info);
    return 0;
  }
  MovieEpisode *episode = static_cast<MovieEpisode *>(result->episode);
  if (result->status != 0 || episode == nullptr) {
    info->result = -1;
    end_request(info, info->caller_kind);
    return 0;
  }
  // The level is asked of the player at this point; a value outside 1 to 4 ends the request with
  // -1.
  if (info->by_device_level) {
    int32_t level = 0;
    ozm_get_cur_os_player_capability(OZM_CAPABILITY_QUERY, 19, 13, &level, nullptr);
    if (level < 1 || level > 4) {
      info->result = -1;
      end_request(info, info->caller_kind);
      return 0;
    }
    info->level = level;
  }
  // The episode's own index replaces the one asked for, which may have been negative.
  info->episode_index = episode->episode_index;
  info->part_urls.clear();
  for (LIST_NODE *n = LIST_BEGIN(episode->parts); n != LIST_END(episode->parts); n = LIST_NEXT(n)) {
    const MoviePart *part = static_cast<const MoviePart *>(LIST_VALUE(n));
    const char *url = nullptr;
    // Goes down from the current level to 1 until an address turns up. The lowered level stays for
    // the parts that follow: at level 3, a part with addresses at 2 and 1 takes 2, and the next
    // part starts at 2.
    while (part != nullptr && info->level >= 1) {
      url = movie_data_movie_part_info_get_download_url(part, info->level);
      if (url != nullptr && url[0] != '\0') break;
      url = nullptr;
      // Leaving before the decrement keeps the level at 1, so the following parts are still tried.
      if (info->level == 1) break;
      --info->level;
    }
    std::string gbk;
    if (url != nullptr) {
      int32_t size = 0;
      int32_t length = int32_t(strlen(url));
      // The first call, without a buffer, yields the length; the second converts. If either fails,
      // the part's address stays empty.
      if (qv_utf8_2_gbk(url, length, nullptr, &size) == 0) {
        std::vector<char> out(size_t(size) + 1);
        int32_t room = size + 1;
        if (qv_utf8_2_gbk(url, length, out.data(), &room) == 0)
          gbk.assign(out.data(), size_t(room));
      }
    }
    // A part without any address stays empty: the confirmation refuses the film.
    info->part_urls.push_back(gbk);
  }
  info->part_count = int32_t(info->part_urls.size());
  // From here info belongs to the dialog, or is already freed when the dialog could not be made.
  show_space_dialog(info);
  return 0;
}

int32_t start(const char *name, widget *owner, int32_t movie_id, int32_t episode_index,
              uintptr_t caller_data, void *context, int32_t caller_kind, save_callback callback,
              int32_t level, bool by_device);

// The cellular warning's button: the flow goes on.
int32_t on_cellular_ok(int32_t, void *user) {
  save_continue_after_warning(static_cast<SaveInfo *>(user));
  return 0;
}

}  // namespace

// Steps 3 and 4 of the start.
int32_t save_continue_after_warning(SaveInfo *info) {
  // A negative episode index is looked up as 0.
  if (local_is_download_task_exist_ex(library(), info->movie_id,
                                      info->episode_index < 0 ? 0 : info->episode_index, nullptr)) {
    std::string title = quoted_title(info->name, kFail, false);
    if (!show_message(info, VARIANT_CATALOGUE, title, "任务已存在", false, "取消", "查看任务",
                      ACTION_SECOND))
      end_request(info, info->caller_kind);
    return 0;
  }
  MovieDataQuery q{};
  q.use_stored = 0;
  q.requester_id = info->owner_id;
  q.requester_data = info;
  q.movie_id = info->movie_id;
  q.second = info->episode_index;
  // An accepted query passes the request on to on_episode_detail; a refused one leaves it here to
  // be ended.
  if (movie_data_get_episode_detail(&q, on_episode_detail) != 0) {
    info->result = -1;
    end_request(info, info->caller_kind);
  }
  return 0;
}

namespace {
int32_t start(const char *name, widget *owner, int32_t movie_id, int32_t episode_index,
              uintptr_t caller_data, void *context, int32_t caller_kind, save_callback callback,
              int32_t level, bool by_device) {
  SaveInfo *info = new (std::nothrow) SaveInfo{};
  // The return value reports this failure alone, without calling the callback; later outcomes go
  // to the callback.
  if (info == nullptr) return QV_ERR_OUT_OF_MEMORY;
  info->owner = owner;
  // Unlike the pointer, the id can still be checked after the owner is gone.
  info->owner_id = owner != nullptr ? get_widget_internal_id(owner) : 0;
  info->movie_id = movie_id;
  info->episode_index = episode_index;
  info->caller_data = caller_data;
  info->context = context;
  info->caller_kind = caller_kind;
  info->callback = callback;
  info->level = level;
  info->by_device_level = by_device ? 1 : 0;
  info->name = name != nullptr ? name : "";
  // Network state 2 calls for the cellular warning. If the message cannot be made, the flow goes
  // on without it and the flag stays clear for the next request.
  if (network_state() == 2 && !g_cellular_warned) {
    const char *captions[] = {"确定"};
    if (app_common_show_msg_wnd("提示", "切换至3G，播放或下载影片将耗费您的3G流量！", 1,
                                on_cellular_ok, captions, info) == 0) {
      g_cellular_warned = true;
      return 0;
    }
  }
  // The call may end and free the request, so info is not read after it.
  save_continue_after_warning(info);
  return 0;
}
}  // namespace

int32_t save_add_download_task(const char *name, widget *owner, int32_t movie_id,
                               int32_t episode_index, uintptr_t caller_data, void *context,
                               int32_t caller_kind, save_callback callback) {
  // The level 0 is a placeholder: on_episode_detail replaces it with the device's level.
  return start(name, owner, movie_id, episode_index, caller_data, context, caller_kind, callback, 0,
               true);
}

int32_t save_add_download_task_for_36(const char *name, widget *owner, int32_t movie_id,
                                      int32_t episode_index, uintptr_t caller_data, void *context,
                                      int32_t caller_kind, save_callback callback, int32_t level) {
  // The caller's level is the starting one; on_episode_detail goes down from it where a part has
  // no address.
  return start(name, owner, movie_id, episode_index, caller_data, context, caller_kind, callback,
               level, false);
}

void _save_destroy_save_info(SaveInfo *info) {
  delete info;
}

const rect *save_get_table(void) {
  return g_table;
}

int32_t save_init_table(void) {
  // Entries that are not set below stay 0, 0, 0, 0.
  memset(g_table, 0, sizeof g_table);
  g_table[0] = {217, 180, 806, 524};
  // Head, body (6) and tail (21) stack without a gap: 0 to 86, 86 to 301, 301 to 344.
  g_table[1] = {0, 0, 589, 86};
  g_table[2] = {488, 32, 551, 68};
  g_table[3] = {43, 29, 133, 43};
  g_table[4] = {43, 50, 133, 70};
  g_table[6] = {0, 86, 589, 301};
  g_table[12] = {80, 106, 500, 126};
  // Entries 13 and 15 start at the same height: 13 is a message's text, 15 the disk bar, and no
  // window paints both.
  g_table[13] = {80, 146, 500, 166};
  g_table[14] = {80, 186, 500, 200};
  g_table[15] = {80, 146, 500, 168};
  g_table[16] = {80, 180, 94, 195};
  // 120 points wide and centred: (589 - 120) / 2 gives 234.
  g_table[17] = {234, 240, 354, 280};
  g_table[18] = {150, 240, 270, 280};
  g_table[19] = {220, 240, 340, 280};
  g_table[20] = {300, 240, 420, 280};
  g_table[21] = {0, 301, 589, 344};
  return 0;
}

int32_t save_init(void) {
  // A right edge of 0 marks a table that has not been filled yet.
  if (g_table[0].right == 0) save_init_table();
  g_cellular_warned = false;
  const char *folder = get_resource_path();
  // A repeated init finds the dialog's resource already there and does not load the file again.
  if (folder != nullptr && get_resource2("save_wnd", "save_info_wnd") == nullptr)
    load_resource_from_xmlfile((std::string(folder) + "save_wnd_res.xml").c_str());
  g_loaded = true;
  return 0;
}

int32_t save_uninit(void) {
  // Destroying the window frees the request it holds through on_window_destroy; its callback is
  // not called.
  if (g_current != nullptr) destroy_window(g_current);
  // A space dialog still waiting for its parts' sizes is not shown yet.
  std::vector<window *> waiting;
  // Collected first, because on_window_destroy erases from g_windows and would invalidate a loop
  // running over it.
  for (const auto &entry : g_windows)
    if (entry.second->sizes_pending > 0) waiting.push_back(entry.first);
  for (window *win : waiting) destroy_window(win);
  g_current = nullptr;
  g_loaded = false;
  return 0;
}

int32_t _save_space_info_wnd_paint(window *win, canvas *c) {
  std::string line = paint_space(c, info_of(win), false);
  if (save_window_state *s = state_of(win)) s->text = line;
  return 0;
}

int32_t _save_space_info_wnd_paint_for_player(window *win, canvas *c) {
  std::string line = paint_space(c, info_of(win), true);
  if (save_window_state *s = state_of(win)) s->text = line;
  return 0;
}

int32_t save_render_dialog_button(widget *b, canvas *c, const rect *dirty) {
  return render_button(b, c, dirty);
}

int32_t player_download_web_download_wnd_paint(window *win, canvas *c) {
  // No space figures are painted or stored here, and the web confirmation accordingly makes no
  // room check.
  SaveInfo *info = info_of(win);
  paint_frame(c, info);
  if (info != nullptr) text(c, "18_black_center", info->name, g_table[12]);
  return 0;
}

namespace {
// The part of the confirmations after the checks: the library's answer shown as a message.
void show_outcome(SaveInfo *info, save_variant variant) {
  bool shown;
  std::string fail_title = quoted_title(info->name, kFail, true);
  // -2 is the library's answer for a film it already has, so the second button leads to the
  // library instead of a retry.
  if (info->result == -2) {
    shown = show_message(info, variant, fail_title, "任务已存在", false, "取消", "查看任务",
                         ACTION_SECOND);
  } else if (info->result != 0) {
    shown = show_message(info, variant, std::string(kTitleAdd) + kTitleFilm + kFail, fail_title,
                         false, "取消", "再试一次", ACTION_RETRY);
  } else {
    std::string ok_title = quoted_title(info->name, kSuccess, true);
    bool player = info->caller_kind == SAVE_CALLER_PLAYER;
    shown =
        show_message(info, variant, ok_title,
                     player ? "您可以继续观看或查看下载的影片" : "您可以继续浏览或查看下载的影片",
                     true, player ? "继续观看" : "确定", "查看任务", ACTION_SECOND);
  }
  // When a message was shown, its window owns info, which must then be left alone here.
  if (!shown) end_request(info, info->caller_kind);
}

// The checks common to the catalogue and player confirmations; true when the flow goes on.
bool common_checks(SaveInfo *info, save_variant variant) {
  // When this function returns false, the request is already held by a message or ended, so the
  // caller must return without touching info.
  std::string fail_title = quoted_title(info->name, kFail, true);
  if (network_state() == 0) {
    info->result = -1;
    if (!show_message(info, variant, fail_title, "网络无链接，请检查网络并重试", false, "取消",
                      "再试一次", ACTION_RETRY))
      end_request(info, info->caller_kind);
    return false;
  }
  // A film that fits exactly is let through. The figures come from the last paint, or from
  // save_confirm_for_player when no dialog was painted.
  if (info->film_size > info->free_space) {
    info->result = -1;
    if (!show_message(info, variant, fail_title, "磁盘空间不足，请释放多余的文件，重新下载", false,
                      "取消", "查看任务", ACTION_SECOND))
      end_request(info, info->caller_kind);
    return false;
  }
  return true;
}
}  // namespace

int32_t _save_space_info_wnd_confirm_btn_click(window *win) {
  // The dialog is closed before the checks, so a message shown below takes its place.
  SaveInfo *info = take_and_close(win);
  local_handle *lib = library();
  if (info == nullptr) return 0;
  if (lib == nullptr || info->part_urls.empty() || info->part_count <= 0 || info->name.empty()) {
    _save_destroy_save_info(info);
    return 0;
  }
  if (!common_checks(info, VARIANT_CATALOGUE)) return 0;
  bool every_part = true;
  for (const std::string &u : info->part_urls) every_part = every_part && !u.empty();
  if (!every_part) {
    // A part with no download address at any level: the film cannot be saved whole.
    info->result = -1;
    if (!show_message(info, VARIANT_CATALOGUE, std::string(kTitleAdd) + kTitleFilm + kFail,
                      quoted_title(info->name, kFail, true), false, "取消", "再试一次",
                      ACTION_RETRY))
      end_request(info, info->caller_kind);
    return 0;
  }
  // Pointers into part_urls, good for the call below as long as that list is not changed.
  std::vector<const char *> urls;
  for (const std::string &u : info->part_urls) urls.push_back(u.c_str());
  info->result = local_add_download_task(lib, info->name.c_str(), info->movie_id,
                                         info->episode_index, urls.data(), info->part_count);
  show_outcome(info, VARIANT_CATALOGUE);
  return 0;
}

int32_t _save_space_info_wnd_confirm_btn_click_for_player(window *win) {
  SaveInfo *info = take_and_close(win);
  local_handle *lib = library();
  if (info == nullptr) return 0;
  // A caller_data of 0 is accepted when create_result tells why there is no task; with both 0
  // there is nothing to add or to explain.
  if (lib == nullptr || info->name.empty() ||
      (info->caller_data == 0 && info->create_result == 0)) {
    // The caller (a paused player) still hears how it ended.
    info->result = -1;
    end_request(info, info->caller_kind);
    return 0;
  }
  if (!common_checks(info, VARIANT_PLAYER)) return 0;
  if (info->caller_data == 0) {
    // The manager could not make the download: a full disk as such, anything else as the failure
    // of this film, with the single "取消" (trying the same request again would fail alike).
    std::string fail_title = quoted_title(info->name, kFail, true);
    bool shown;
    if (info->create_result == 3173) {
      info->result = -1;
      shown =
          show_message(info, VARIANT_PLAYER, fail_title, "磁盘空间不足，请释放多余的文件，重新下载",
                       false, "取消", "查看任务", ACTION_SECOND);
    } else {
      // The manager's own code goes to the caller unchanged.
      info->result = info->create_result;
      shown = show_message(info, VARIANT_PLAYER, std::string(kTitleAdd) + kTitleFilm + kFail,
                           fail_title, false, "取消", nullptr, ACTION_FIRST, true);
    }
    if (!shown) end_request(info, info->caller_kind);
    return 0;
  }
  // The manager's task exists already and caller_data is its id, so just the library entry is
  // added.
  info->result = local_add_video_lib_task(lib, uint32_t(info->caller_data));
  show_outcome(info, VARIANT_PLAYER);
  return 0;
}

int32_t _save_space_info_wnd_confirm_btn_click_for_web_download(window *win) {
  SaveInfo *info = take_and_close(win);
  local_handle *lib = library();
  if (info == nullptr) return 0;
  if (lib == nullptr || info->name.empty()) {
    _save_destroy_save_info(info);
    return 0;
  }
  std::string fail_title = quoted_title(info->name, kFail, true);
  if (network_state() == 0) {
    info->result = -1;
    if (!show_message(info, VARIANT_WEB, fail_title, "网络无链接，请检查网络并重试", false, "取消",
                      "再试一次", ACTION_RETRY) &&
        info->context != nullptr)
      end_request(info, info->caller_kind);
    return 0;
  }
  // Looked up by address, where the catalogue path uses the movie id and the episode index.
  if (local_is_download_task_exist(lib, info->url.c_str(), nullptr)) {
    if (!show_message(info, VARIANT_WEB, fail_title, "任务已存在", false, "取消", "查看任务",
                      ACTION_SECOND))
      end_request(info, info->caller_kind);
    return 0;
  }
  // One byte longer than the id, so the copy is terminated even when content_id is filled to its
  // end.
  char cid[SAVE_CONTENT_ID_SIZE + 1] = "";
  memcpy(cid, info->content_id, SAVE_CONTENT_ID_SIZE);
  // Bounded by the field's size, as a completely filled field would have no zero to stop at.
  size_t extra_length = strnlen(info->extra, SAVE_EXTRA_SIZE);
  vzm_create_task_param p{};
  p._task_type = 0;
  p._url = info->url.c_str();
  p._url_len = uint32_t(info->url.size());
  p._cid = cid[0] != '\0' ? cid : nullptr;
  // The further text (a "Cookie:" line) travels as the task's own data, which the manager hands
  // to the engine as the request's cookie line.
  p._user_data = extra_length > 0 ? info->extra : nullptr;
  p._user_data_len = uint32_t(extra_length);
  uint32_t id = 0;
  // The task comes first because the library entry needs the id it yields. A failure of either
  // step leads to the same message.
  info->result = vzm_create_task(&p, &id);
  if (info->result == 0) info->result = local_add_web_download_task(lib, info->name.c_str(), id);
  bool shown;
  if (info->result == 0) {
    std::string ok_title = quoted_title(info->name, kSuccess, true);
    // The first button's caption follows where the viewer came from: back to browsing, back to the
    // film, or a plain confirmation.
    const char *first = info->caller_kind == SAVE_CALLER_WEB      ? "继续浏览"
                        : info->caller_kind == SAVE_CALLER_PLAYER ? "继续观看"
                                                                  : "确定";
    const char *body =
        info->caller_kind == SAVE_CALLER_WEB || info->caller_kind == SAVE_CALLER_PLAYER
            ? "您可以继续观看或查看下载的影片"
            : "您可以继续浏览或查看下载的影片";
    shown = show_message(info, VARIANT_WEB, ok_title, body, true, first, "查看任务", ACTION_SECOND);
    web_download_report_type_download(info->content_id);
  } else {
    shown = show_message(info, VARIANT_WEB, std::string(kTitleAdd) + kTitleFilm + kFail, fail_title,
                         false, "取消", nullptr, ACTION_FIRST, true);
  }
  // Without a context the request is freed with no callback.
  if (!shown && info->context != nullptr)
    end_request(info, info->caller_kind);
  else if (!shown)
    _save_destroy_save_info(info);
  return 0;
}

int32_t _save_space_info_wnd_cancel_btn_click(window *win) {
  SaveInfo *info = take_and_close(win);
  if (info == nullptr) return 0;
  // -3 sets a cancel apart from a failure, which is -1.
  info->result = -3;
  end_request(info, info->caller_kind);
  return 0;
}

std::string save_format_size(uint64_t bytes, uint64_t unit, const char *suffix) {
  uint64_t whole = bytes / unit, rest = bytes % unit;
  // Digits are cut, not rounded. In MB, 1101005 bytes leave a rest of 52429, which gives the
  // digits 0 and 5: "1.05MB"; 1572864 gives "1.5MB" and 1048576 "1MB".
  uint64_t first = rest * 10 / unit;
  uint64_t second = rest * 100 / unit - first * 10;
  char out[64];
  if (second != 0)
    snprintf(out, sizeof out, "%u.%u%u%s", unsigned(whole), unsigned(first), unsigned(second),
             suffix);
  else if (first != 0)
    snprintf(out, sizeof out, "%u.%u%s", unsigned(whole), unsigned(first), suffix);
  else
    snprintf(out, sizeof out, "%u%s", unsigned(whole), suffix);
  return out;
}

void save_bar_widths(uint64_t total, uint64_t used, uint64_t film, int32_t bar_width, int32_t *blue,
                     int32_t *yellow) {
  *blue = 0;
  *yellow = 0;
  if (total == 0 || bar_width <= 0) return;
  // A full disk is all blue, with no room left to draw the film.
  if (used >= total) {
    *blue = bar_width;
    return;
  }
  // Bytes per point, rounded down: 4200 over 420 points gives 10, so 2100 used make 210 points of
  // blue and a film of 420 makes 42 of yellow.
  uint64_t per_point = total / uint64_t(bar_width);
  // A total smaller than the bar's width would give 0 and a division by zero below.
  if (per_point == 0) per_point = 1;
  *blue = int32_t(used / per_point);
  // Rounding down can overshoot: 839 over 420 points gives 1 per point, so 800 used would make 800
  // points.
  if (*blue > bar_width) *blue = bar_width;
  if (film == 0) return;
  // -1 tells the painter to run yellow to the end of the bar.
  if (used + film >= total)
    *yellow = -1;
  else
    *yellow = int32_t(film / per_point);
}

window *save_current_window(void) {
  return g_current;
}

const char *save_current_title(void) {
  save_window_state *s = state_of(g_current);
  return s != nullptr ? s->title.c_str() : nullptr;
}

const char *save_current_text(void) {
  save_window_state *s = state_of(g_current);
  // The pointer goes stale when the window closes or a new paint replaces the text, so a caller
  // that keeps it must copy it.
  return s != nullptr ? s->text.c_str() : nullptr;
}

// ---- The player's head bar --------------------------------------------------------------------

namespace {

// The player's callback and its context, carried as the request's context.
struct player_call {
  void (*callback)(void *context, int32_t result, int32_t kind);
  void *context;
};

int32_t end_player_call(void *context, int32_t result, int32_t kind) {
  auto *call = static_cast<player_call *>(context);
  if (call == nullptr) return 0;
  if (call->callback != nullptr) call->callback(call->context, result, kind);
  // The record is freed by the call itself, so a request may report through this callback just
  // once.
  delete call;
  return 0;
}

}  // namespace

int32_t save_confirm_for_player(const player_save_request *request) {
  if (request == nullptr || request->name == nullptr ||
      (request->caller_data == 0 && request->create_result == 0))
    return -1;
  // All three records are allocated before the window, so one check covers their failures;
  // deleting those that are null does nothing.
  auto *call = new (std::nothrow) player_call{request->callback, request->context};
  SaveInfo *info = new (std::nothrow) SaveInfo{};
  auto *state = new (std::nothrow)
      save_window_state{SPACE_DIALOG, VARIANT_PLAYER, nullptr, "", "", false, {0, 0}, {}, 0};
  window *win =
      call != nullptr && info != nullptr && state != nullptr ? make_window(state) : nullptr;
  // The callback is not called on this path; the caller learns of the failure from the -1.
  if (win == nullptr) {
    delete call;
    delete info;
    delete state;
    return -1;
  }
  info->name = request->name;
  info->film_size = request->film_size;
  info->caller_data = request->caller_data;
  // With a task present, create_result is dropped, so the confirmation sees either a task or a
  // reason for its absence.
  info->create_result = request->caller_data == 0 ? request->create_result : 0;
  info->caller_kind = SAVE_CALLER_PLAYER;
  info->context = call;
  info->callback = end_player_call;
  // The room left once the manager's unfinished tasks and the reserve are counted, as the space
  // dialog works it out.
  uint64_t free_bytes = uint64_t(getFreeDiskSpace() > 0 ? getFreeDiskSpace() : 0);
  uint64_t needed = vzm_get_all_task_need_space();
  info->free_space =
      free_bytes > needed + SAVE_RESERVE_BYTES ? free_bytes - needed - SAVE_RESERVE_BYTES : 0;
  set_widget_data(&win->base, info);
  // Confirmed at once, without a space dialog: the window serves to hold the request until the
  // confirmation takes it out.
  return _save_space_info_wnd_confirm_btn_click_for_player(win);
}
