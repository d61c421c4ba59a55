// Engine reports: state changes and transloading signals, carried over to the UI thread and
// turned into the player's states, events and errors.
#include <cstdio>
#include <new>
#include <vector>

#include "event/event_process.h"
#include "ozm_player/ozm_player.h"
#include "vmr_internal.h"
#include "widget/widget.h"

namespace {

vmr_logo_fn g_logo = nullptr;

void free_report(void *param) {
  delete static_cast<vmr_report *>(param);
}

// Hands a report to the UI thread. The closed report goes through the event reserved with the
// player; any other gets an event of its own, and when none can be had it waits in the player
// for the next report's event.
void carry_over(vmr_player *p, const vmr_report &r) {
  widget *target = &p->window->base.base;
  if (r.transloading == 0 && r.b == OZM_STATE_CLOSED) {
    p->closed_report = r;
    post_event(p->closed_event);
    return;
  }
  auto *copy = new (std::nothrow) vmr_report(r);
  event *ev = copy != nullptr ? create_event(target,
                                             r.transloading != 0 ? VMR_EVT_TRANSLOADING_REPORT
                                                                 : VMR_EVT_STATE_REPORT,
                                             copy, free_report)
                              : nullptr;
  if (ev != nullptr && post_event(ev) == 0) return;
  if (ev != nullptr) {
    destroy_event(ev);
  } else {
    delete copy;
  }
  std::lock_guard<std::mutex> lock(p->report_lock);
  if (p->pending_count < VMR_PENDING_REPORTS) p->pending[p->pending_count++] = r;
}

void run_report(vmr_player *p, const vmr_report &r) {
  if (r.transloading != 0)
    vmr_ozm_transloading_notify(r.a, p);
  else
    vmr_ozm_state_change_notify(r.a, r.b, p, r.code);
}

// Runs the reports that waited for an event, oldest first.
void run_pending(vmr_player *p) {
  std::vector<vmr_report> waiting;
  {
    std::lock_guard<std::mutex> lock(p->report_lock);
    waiting.assign(p->pending, p->pending + p->pending_count);
    p->pending_count = 0;
  }
  for (const vmr_report &r : waiting) run_report(p, r);
}

void on_opened(vmr_player *p) {
  int32_t width = 0, height = 0;
  ozm_obj_get_video_width(p->engine_handle, &width);
  ozm_obj_get_video_height(p->engine_handle, &height);
  rect where, source;
  set_rect(&where, p->rect[0], p->rect[1], p->rect[0] + p->rect[2], p->rect[1] + p->rect[3]);
  set_rect(&source, 0, 0, width, height);
  // The layout (the textures for the film's size, made by the GL thread) is waited for only
  // after the player is ready, so the screen's play request reaches the engine while it is made;
  // the engine's first frame is drawn on the GL thread after it.
  begin_window_video_rect(p->window, &where, &source);
  if (g_logo != nullptr) g_logo(p);
  vmr_change_state(p, VMR_STATE_READY);
  p->opened = 1;
  finish_window_video_rect(p->window);
  int32_t rate = 0, channels = 0;
  ozm_obj_get_audio_sample_rate(p->engine_handle, &rate);
  ozm_obj_get_audio_num_of_channels(p->engine_handle, &channels);
  std::lock_guard<std::mutex> lock(p->audio_lock);
  if (p->audio != nullptr) {
    set_audio_service_samplerate(p->audio, rate);
    set_audio_service_channels(p->audio, channels);
    vmr_apply_volume_locked(p);
  }
}

void on_closed(vmr_player *p) {
  ozm_obj_clear_all_render_callback_function(p->slot_handle.load());
  close_window(&p->window->base);
  destroy_window(&p->window->base);
  p->window = nullptr;
  vmr_send_event(p, VMR_EVENT_CLOSED);
  delete p;
}

}  // namespace

void vmr_set_video_logo_func(vmr_logo_fn fn) {
  g_logo = fn;
}

void vmr_send_event(vmr_player *p, int32_t event) {
  if (p->event_cb != nullptr) p->event_cb(event, p, p->event_user);
}

void vmr_change_state(vmr_player *p, int32_t state) {
  p->state = state;
  vmr_send_event(p, VMR_EVENT_STATE);
}

void vmr_notify_error(vmr_player *p, int32_t code) {
  p->loaded = 0;
  if (p->error_cb != nullptr) p->error_cb(p, code, p->error_user);
}

void vmr_ozm_state_change_notify(int32_t old_state, int32_t new_state, void *user, int32_t code) {
  auto *p = static_cast<vmr_player *>(user);
  if (p == nullptr) return;
  if (!vmr_on_ui_thread(p)) {
    carry_over(p, {0, old_state, new_state, code});
    return;
  }
  if (code == OZM_END_OF_FILM) {
    vmr_send_event(p, VMR_EVENT_END);
  } else if (code != 0 &&
             !(new_state == OZM_STATE_SEEKING && (code == 1 || code == 514 || code == 515))) {
    vmr_change_state(p, VMR_STATE_ERROR);
    vmr_notify_error(p, code);
    return;
  }
  switch (new_state) {
    case OZM_STATE_OPENED:
      on_opened(p);
      break;
    case OZM_STATE_PLAYING:
      vmr_change_state(p, VMR_STATE_PLAYING);
      break;
    case OZM_STATE_PAUSED:
      vmr_change_state(p, VMR_STATE_PAUSED);
      break;
    case OZM_STATE_BUFFERING:
      p->old_state = p->state;
      vmr_change_state(p, VMR_STATE_BUFFERING);
      break;
    case OZM_STATE_CLOSING:
      vmr_change_state(p, VMR_STATE_CLOSING);
      break;
    case OZM_STATE_CLOSED:
      on_closed(p);
      break;
    default:
      break;
  }
}

void vmr_ozm_transloading_notify(int32_t signal, void *user) {
  auto *p = static_cast<vmr_player *>(user);
  if (p == nullptr) return;
  if (!vmr_on_ui_thread(p)) {
    carry_over(p, {1, signal, 0, 0});
    return;
  }
  if (signal == 2) vmr_notify_error(p, 2561);
}

int32_t vmr_on_state_report(widget *w, int32_t, void *param, int32_t *) {
  auto *p = static_cast<vmr_player *>(get_widget_data(w));
  if (p == nullptr || param == nullptr) return 1;
  const vmr_report r = *static_cast<vmr_report *>(param);
  run_pending(p);
  run_report(p, r);
  return 0;
}

int32_t vmr_on_transloading_report(widget *w, int32_t id, void *param, int32_t *stop) {
  return vmr_on_state_report(w, id, param, stop);
}
