// Subtitles of the front: the 200 ms tick that draws the embedded or external text over the
// video, and the background subtitle jobs whose answers are carried over to the UI thread.
#include <cstring>
#include <new>
#include <string>

#include "event/event_process.h"
#include "ozm_player/ozm_player.h"
#include "vmr_internal.h"
#include "widget/widget.h"

namespace {

// Draws the due subtitle text on each timer tick and brings the answers of background subtitle
// jobs to the application. The tick asks the engine for embedded text first and for external text
// only when the film has none, then fixes the box, makes the window's layer if needed and renders.
// A job's answer arrives on another thread, is copied to the heap and posted as an event to the
// video window, whose handler calls the function stored in the player. The player record holds the
// state all these paths share.
const int32_t kTickTimer = 1;

struct loaded_answer {
  int32_t result;
  std::string path;
};

// The event carries a plain void pointer, so the cast back is what lets delete run the string's
// destructor.
void free_loaded(void *param) {
  delete static_cast<loaded_answer *>(param);
}

void free_matched(void *param) {
  delete static_cast<ozm_match_list *>(param);
}

// The video window of a player whose answer is carried over; the player lives until the slot
// reports closed, which the engine does only after every job has ended.
widget *target_of(vmr_player *p) {
  return &p->window->base.base;
}

void post_or_drop(event *ev) {
  // A refused event has no receiver, so it is destroyed here.
  if (ev != nullptr && post_event(ev) != 0) destroy_event(ev);
}

void loaded_on_job_thread(void *player, int32_t result, const char *path) {
  auto *p = static_cast<vmr_player *>(player);
  // The string takes its own copy of the path, so the answer does not depend on the engine's
  // buffer; a null path becomes "".
  auto *answer = new (std::nothrow) loaded_answer{result, path != nullptr ? path : ""};
  if (answer == nullptr) return;
  event *ev = create_event(target_of(p), VMR_EVT_SUBTITLE_LOADED, answer, free_loaded);
  if (ev == nullptr) {
    // No event exists to own the answer yet, so it is deleted directly.
    delete answer;
    return;
  }
  post_or_drop(ev);
}

void matched_on_job_thread(ozm_match_list *list, void *player) {
  auto *p = static_cast<vmr_player *>(player);
  auto *copy = new (std::nothrow) ozm_match_list;
  if (copy == nullptr) return;
  // A flat byte copy: it holds only while the list is plain data that owns nothing through
  // pointers.
  std::memcpy(copy, list, sizeof *copy);
  event *ev = create_event(target_of(p), VMR_EVT_SUBTITLE_MATCHED, copy, free_matched);
  if (ev == nullptr) {
    delete copy;
    return;
  }
  post_or_drop(ev);
}

// The box of the text: the player's, or the default when all four sides are 0.
rect subtitle_box(vmr_player *p) {
  // One side other than 0 is enough to keep the player's box: 0, 0, 1024, 100 stays as it is. The
  // default is written back to the player, so later ticks find it there.
  if (p->subtitle_left == 0 && p->subtitle_top == 0 && p->subtitle_right == 0 &&
      p->subtitle_bottom == 0) {
    p->subtitle_left = 0;
    p->subtitle_top = 560;
    p->subtitle_right = 1024;
    p->subtitle_bottom = 760;
  }
  rect r;
  set_rect(&r, p->subtitle_left, p->subtitle_top, p->subtitle_right, p->subtitle_bottom);
  return r;
}

// The first time: the window's subtitle layer and the style of the player record.
void ensure_layer(vmr_player *p, const rect &box) {
  if (p->subtitle_layer != 0) return;
  create_window_video_subtitle(p->window, 0);
  p->subtitle_layer = 1;
  // 0 counts as "not set" for both values. A colour of 0 therefore becomes -1, which is passed on
  // as 0xFFFFFFFF.
  if (p->subtitle_font_size == 0) p->subtitle_font_size = 40;
  if (p->subtitle_colour == 0) p->subtitle_colour = -1;
  p->subtitle_style_set = 1;
  set_window_video_subtitle_attribute(p->window, &box, 1, uint32_t(p->subtitle_font_size),
                                      uint32_t(p->subtitle_colour));
}

}  // namespace

int32_t vmr_player_subtitle_wnd_time_process(widget *w, int32_t, void *param, int32_t *) {
  auto *p = static_cast<vmr_player *>(get_widget_data(w));
  if (p == nullptr || int32_t(reinterpret_cast<intptr_t>(param)) != kTickTimer) return 1;
  if (p->engine_handle == 0 || p->window == nullptr) return 0;
  // Embedded subtitles take precedence and are drawn whatever subtitle_on says; the external
  // branch is not reached while they exist.
  if (vmr_get_inner_subtitle_exist(p) != 0) {
    vmr_subtitle_info info{0, nullptr};
    vmr_get_inner_subtitle_info(p, &info);
    p->subtitle_result = info.kind;
    if (info.kind == OZM_INNER_SUBTITLE_DUE && info.text == nullptr) {
      // The text on screen has ended and nothing follows yet.
      if (p->subtitle_layer != 0) render_window_video_subtitle_text(p->window, nullptr, nullptr);
    } else if (info.kind == OZM_INNER_SUBTITLE_DUE) {
      const rect box = subtitle_box(p);
      ensure_layer(p, box);
      render_window_video_subtitle_text(p->window, info.text, &box);
    }
    // The embedded text is this tick's to free, so this comes after the drawing. Deleting null is
    // harmless when no text came.
    delete[] info.text;
    p->subtitle_text = nullptr;
    return 0;
  }
  // Only the exact value 1 turns external subtitles on.
  if (p->subtitle_on != 1) return 0;
  vmr_subtitle_info info{0, nullptr};
  vmr_get_subtitle_info(p, &info);
  p->subtitle_result = info.kind;
  p->subtitle_text = info.text;
  if (info.kind == OZM_SUBTITLE_SHOW) {
    const rect box = subtitle_box(p);
    ensure_layer(p, box);
    render_window_video_subtitle_text(p->window, info.text, &box);
  } else if (info.kind == OZM_SUBTITLE_CLEAR) {
    render_window_video_subtitle_text(p->window, nullptr, nullptr);
  }
  return 0;
}

int32_t vmr_on_subtitle_loaded(widget *w, int32_t, void *param, int32_t *) {
  auto *p = static_cast<vmr_player *>(get_widget_data(w));
  auto *answer = static_cast<loaded_answer *>(param);
  if (p == nullptr || answer == nullptr) return 1;
  // The function is looked up on delivery, so an answer goes to the one set last. The path it gets
  // belongs to the answer.
  if (p->subtitle_loaded != nullptr) p->subtitle_loaded(p, answer->result, answer->path.c_str());
  return 0;
}

int32_t vmr_on_subtitle_matched(widget *w, int32_t, void *param, int32_t *) {
  auto *p = static_cast<vmr_player *>(get_widget_data(w));
  auto *list = static_cast<ozm_match_list *>(param);
  if (p == nullptr || list == nullptr) return 1;
  if (p->match_found != nullptr) p->match_found(p, list);
  return 0;
}

int32_t vmr_get_inner_subtitle_exist(vmr_player *p) {
  return p != nullptr ? ozm_obj_get_inner_subtitle_exist(p->engine_handle) : 0;
}

int32_t vmr_get_inner_subtitle_info(vmr_player *p, vmr_subtitle_info *info) {
  if (p == nullptr || info == nullptr) return -1;
  ozm_subtitle_info i{0, nullptr};
  // The local starts as 0 and null, so info is filled with defined values even if the engine
  // writes nothing; the tick relies on this, as it ignores the result.
  int32_t r = ozm_obj_get_inner_subtitle_info(p->engine_handle, &i);
  info->kind = i.kind;
  info->text = i.text;
  return r;
}

int32_t vmr_get_subtitle_info(vmr_player *p, vmr_subtitle_info *info) {
  if (p == nullptr || info == nullptr) return -1;
  ozm_subtitle_info i{0, nullptr};
  int32_t r = ozm_obj_get_subtitle_info(p->engine_handle, &i);
  info->kind = i.kind;
  info->text = i.text;
  return r;
}

int32_t vmr_set_subtitle_attribute(vmr_player *p, const void *style) {
  if (p == nullptr) return -1;
  return ozm_obj_set_subtitle_attribute(p->engine_handle, style);
}

int32_t vmr_start_subtitle(vmr_player *p, int32_t option, const char *path,
                           vmr_subtitle_loaded_fn fn) {
  if (p == nullptr) return -1;
  // Stored before the job starts, so the answer finds it in place.
  p->subtitle_loaded = fn;
  return ozm_obj_start_subtitle(p->engine_handle, option, path, p, loaded_on_job_thread);
}

int32_t vmr_stop_subtitle(vmr_player *p) {
  if (p == nullptr) return -1;
  return ozm_obj_stop_subtitle(p->engine_handle);
}

int32_t vmr_find_match_file(vmr_player *p, vmr_match_fn fn) {
  if (p == nullptr) return -1;
  p->match_found = fn;
  return ozm_obj_find_match_file(p->engine_handle, p, matched_on_job_thread);
}

void vmr_set_subtitle_on(vmr_player *p, int32_t on) {
  if (p != nullptr) p->subtitle_on = on;
}

// Stores the values without drawing. The tick reads the box each time it draws text, while size
// and colour are read when ensure_layer makes the layer. Four sides of 0 select the default box.
void vmr_set_subtitle_style(vmr_player *p, int32_t left, int32_t top, int32_t right, int32_t bottom,
                            int32_t font_size, int32_t colour) {
  if (p == nullptr) return;
  p->subtitle_left = left;
  p->subtitle_top = top;
  p->subtitle_right = right;
  p->subtitle_bottom = bottom;
  p->subtitle_font_size = font_size;
  p->subtitle_colour = colour;
  // 2 marks a style set by this call, 1 the one ensure_layer applied.
  p->subtitle_style_set = 2;
}
