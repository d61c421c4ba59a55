// The player front's record, its commands and its getters.
#include <cstring>
#include <new>

#include "event/event_dispatcher.h"
#include "event/event_process.h"
#include "interface/linux/resource_path.h"
#include "ozm_base/ozm_base.h"
#include "ozm_io/ozm_io.h"
#include "ozm_player/ozm_player.h"
#include "timer/eui_timer.h"
#include "vmr_internal.h"
#include "vzm/vz_task_manager.h"
#include "widget/widget.h"

namespace {

const uint32_t kWindowFlags = 0x4000000u;
const int32_t kTickTimer = 1;
const uint32_t kTickMs = 200;

widget *window_widget(vmr_player *p) {
  return p->window != nullptr ? &p->window->base.base : nullptr;
}

int32_t on_tap(widget *w, int32_t, void *, int32_t *) {
  auto *p = static_cast<vmr_player *>(get_widget_data(w));
  if (p != nullptr) vmr_send_event(p, VMR_EVENT_TAPPED);
  return 0;
}

// The video window: the player's rectangle, the player as its widget data, the carried-over
// reports, the subtitle tick and the tap.
int32_t vmr_create_play_wnd(vmr_player *p) {
  p->subtitle_layer = 0;
  rect r;
  set_rect(&r, p->rect[0], p->rect[1], p->rect[0] + p->rect[2], p->rect[1] + p->rect[3]);
  p->window = create_video_window(0, &r, &r, nullptr, 1, kWindowFlags, 0);
  if (p->window == nullptr) return -1;
  widget *w = window_widget(p);
  // The handlers connected below find the player through this pointer, so it is set before any of
  // them can run.
  set_widget_data(w, p);
  connect_event(w, VMR_EVT_STATE_REPORT, nullptr, vmr_on_state_report, 0);
  connect_event(w, VMR_EVT_TRANSLOADING_REPORT, nullptr, vmr_on_transloading_report, 0);
  connect_event(w, VMR_EVT_SUBTITLE_LOADED, nullptr, vmr_on_subtitle_loaded, 0);
  connect_event(w, VMR_EVT_SUBTITLE_MATCHED, nullptr, vmr_on_subtitle_matched, 0);
  add_timer(w, kTickTimer, kTickMs);
  connect_event(w, EUI_EVENT_TIMER, nullptr, vmr_player_subtitle_wnd_time_process, 0);
  connect_event(w, EUI_EVENT_SINGLE_TAP, nullptr, on_tap, 0);
  set_widget_skip_keypress(w, 1);
  return 0;
}

// Copies the request into the record and hands the engine the copies, so nothing here keeps req
// after the call. The result is -1 for a refused request, otherwise the engine's own.
int32_t vmr_load_cmd(vmr_player *p, const vmr_load_request *req) {
  if (req == nullptr) return -1;
  p->by_cid = req->by_cid;
  std::memcpy(p->url, req->url, sizeof p->url);
  // A text that fills the whole field is cut to 1,023 bytes, so later readers find an end.
  p->url[sizeof p->url - 1] = '\0';
  std::memcpy(p->title, req->title, sizeof p->title);
  p->title[sizeof p->title - 1] = '\0';
  p->task_id = req->task_id;
  // A player whose playback is closing takes no new film.
  if (p->closing != 0) return -1;
  // loaded is set by a successful load below and cleared by vmr_notify_error. After an error an
  // open therefore starts a new load, while on a loaded player it closes.
  if (p->loaded != 0) {
    // A second open closes the playback: the player ends with event 3.
    p->closing = 1;
    return ozm_obj_close(p->engine_handle);
  }
  // The event callback runs inside this call, so the application hears of OPENING before the
  // engine is asked to load.
  vmr_change_state(p, VMR_STATE_OPENING);
  int32_t r;
  if (req->task_id != 0 || req->extra[0] != '\0') {
    // A download task to play from, or a cookie line for the stream: the byte source takes them
    // from a movie-information record.
    uint8_t record[IO_MOVIE_INFO_SIZE] = {};
    std::memcpy(record + IO_MOVIE_INFO_URL, p->url, sizeof p->url);
    uint32_t task = static_cast<uint32_t>(req->task_id);
    std::memcpy(record + IO_MOVIE_INFO_TASK_ID, &task, sizeof task);
    std::memcpy(record + IO_MOVIE_INFO_EXTRA, req->extra, sizeof req->extra);
    record[IO_MOVIE_INFO_EXTRA + sizeof req->extra - 1] = 0;
    std::memcpy(record + IO_MOVIE_INFO_PURE, &req->pure_streaming, sizeof req->pure_streaming);
    r = ozm_obj_load_by_movie_info(p->engine_handle, record);
  } else {
    r = ozm_obj_load(p->engine_handle, p->url);
  }
  if (r == 0) {
    ozm_obj_set_source_type(p->engine_handle, req->source_type);
    p->loaded = 1;
  }
  return r;
}

// Accepted in READY, PAUSED and BUFFERING; elsewhere, PLAYING included, the result is -1. The
// state itself does not change here: it follows when the engine reports PLAYING to
// vmr_ozm_state_change_notify.
int32_t vmr_play_cmd(vmr_player *p) {
  if (p->state == VMR_STATE_BUFFERING) {
    // old_state holds what buffering interrupted. Play overwrites it, so vmr_get_old_state then
    // tells the latest wish: paused, buffering, play gives PLAYING.
    p->old_state = VMR_STATE_PLAYING;
  } else if (p->state != VMR_STATE_READY && p->state != VMR_STATE_PAUSED) {
    return -1;
  }
  return ozm_obj_play(p->engine_handle);
}

int32_t vmr_pause_cmd(vmr_player *p) {
  if (p->state == VMR_STATE_BUFFERING) {
    p->old_state = VMR_STATE_PAUSED;
  } else if (p->state != VMR_STATE_PLAYING) {
    return -1;
  }
  return ozm_obj_pause(p->engine_handle);
}

int32_t vmr_seek_cmd(vmr_player *p, int64_t second) {
  // Relies on the order of the state numbers: 1 to 4 are BUFFERING, READY, PLAYING and PAUSED,
  // while OPENING (0), ERROR (5) and CLOSING (6) are refused.
  if (p->state < VMR_STATE_BUFFERING || p->state > VMR_STATE_PAUSED) return -1;
  return ozm_obj_seek(p->engine_handle, second);
}

// Out-of-range values are clamped, 150 to 100 and -5 to 0. While muted the new volume is kept but
// stays silent until unmuting.
void vmr_volume_cmd(vmr_player *p, int32_t volume) {
  if (volume < 0) volume = 0;
  if (volume > 100) volume = 100;
  std::lock_guard<std::mutex> lock(p->audio_lock);
  p->volume = volume;
  vmr_apply_volume_locked(p);
}

// Only 1 mutes; 0 or any other number unmutes. p->volume is left alone, so unmuting brings back
// the volume last set.
void vmr_silence_cmd(vmr_player *p, int32_t on) {
  std::lock_guard<std::mutex> lock(p->audio_lock);
  p->mute.store(on == 1 ? 1 : 0);
  vmr_apply_volume_locked(p);
}

}  // namespace

bool vmr_on_ui_thread(const vmr_player *p) {
  return pthread_equal(eui_get_thread_id(), p->ui_thread) != 0;
}

int32_t vmr_init(void) {
  ozm_set_home_folder(get_home_path());
  const char *temp = get_temporary_path();
  return ozm_obj_init(temp != nullptr ? temp : ozm_getcwd());
}

int32_t vmr_warm_up(void) {
  return ozm_obj_warm_up_decoders();
}

// Builds in the order slot, window, closed event, callbacks. Each failure undoes the steps before
// it and returns null; until the callbacks are registered the engine holds no pointer to the
// record, so it can be deleted at once.
vmr_player *vmr_create_player(int32_t x, int32_t y, int32_t width, int32_t height) {
  auto *p = new (std::nothrow) vmr_player;
  if (p == nullptr) return nullptr;
  int32_t handle = 0;
  if (ozm_obj_creat(&handle) != 0) {
    delete p;
    return nullptr;
  }
  p->engine_handle = handle;
  p->slot_handle.store(handle);
  p->rect[0] = x;
  p->rect[1] = y;
  p->rect[2] = width;
  p->rect[3] = height;
  p->state = VMR_STATE_OPENING;
  if (vmr_create_play_wnd(p) != 0) {
    ozm_obj_close(handle);
    delete p;
    return nullptr;
  }
  // The event points at the report inside the player, hence no free function. carry_over fills
  // that report just before posting the event.
  p->closed_event =
      create_event(window_widget(p), VMR_EVT_STATE_REPORT, &p->closed_report, nullptr);
  if (p->closed_event == nullptr) {
    destroy_window(&p->window->base);
    ozm_obj_close(handle);
    delete p;
    return nullptr;
  }
  // Must be stored before the callbacks are registered, since the first engine report already
  // compares against it.
  p->ui_thread = eui_get_thread_id();
  int32_t volume = 100;
  if (vzm_settings_get_int_item(VMR_VOLUME_KEY, &volume) == 0 && volume >= 0 && volume <= 100)
    p->volume = volume;
  // STOPPED and SEEKING have no case in vmr_ozm_state_change_notify, but it checks the code before
  // its switch, so an end of film or an error reported with them still gets through, apart from
  // codes 1, 514 and 515 while seeking.
  for (int32_t state : {OZM_STATE_OPENED, OZM_STATE_PLAYING, OZM_STATE_PAUSED, OZM_STATE_BUFFERING,
                        OZM_STATE_STOPPED, OZM_STATE_CLOSING, OZM_STATE_SEEKING, OZM_STATE_CLOSED})
    ozm_obj_set_state_change_callback_function(handle, state, vmr_ozm_state_change_notify, p);
  vmr_register_render_callbacks(p);
  ozm_obj_set_transloading_notify_func(handle, vmr_ozm_transloading_notify, p);
  return p;
}

// Starts the close and leaves the record alive; on_closed destroys the window and deletes the
// record when the closed report arrives. A second call meanwhile returns 0 and does nothing.
int32_t vmr_close_player(vmr_player *p) {
  if (p == nullptr) return -1;
  if (p->closed_by_app != 0) return 0;
  vzm_settings_set_int_item(VMR_VOLUME_KEY, p->volume);
  p->closing = 1;
  p->closed_by_app = 1;
  close_window(&p->window->base);
  int32_t r = ozm_obj_close(p->engine_handle);
  p->engine_handle = 0;
  return r;
}

// Volume and mute give 0 whatever the value; a command number with no case, such as 3, does
// nothing and also gives 0.
int32_t vmr_send_cmd(vmr_player *p, int32_t command, intptr_t argument) {
  if (p == nullptr) return -1;
  switch (command) {
    case VMR_CMD_OPEN:
      return vmr_load_cmd(p, reinterpret_cast<const vmr_load_request *>(argument));
    case VMR_CMD_PLAY:
      return vmr_play_cmd(p);
    case VMR_CMD_PAUSE:
      return vmr_pause_cmd(p);
    case VMR_CMD_SEEK:
      return vmr_seek_cmd(p, int64_t(argument));
    case VMR_CMD_VOLUME:
      vmr_volume_cmd(p, int32_t(argument));
      return 0;
    case VMR_CMD_MUTE:
      vmr_silence_cmd(p, int32_t(argument));
      return 0;
    default:
      return 0;
  }
}

int32_t vmr_set_error_notify_callback(vmr_player *p, vmr_error_fn fn, void *user) {
  if (p == nullptr) return -1;
  p->error_cb = fn;
  p->error_user = user;
  return 0;
}

int32_t vmr_set_event_notify_callback(vmr_player *p, vmr_event_fn fn, void *user) {
  if (p == nullptr) return -1;
  p->event_cb = fn;
  p->event_user = user;
  return 0;
}

int32_t vmr_set_user_data(vmr_player *p, void *data) {
  if (p == nullptr) return -1;
  p->app = data;
  return 0;
}

void *vmr_get_user_data(vmr_player *p) {
  return p != nullptr ? p->app : nullptr;
}

int32_t vmr_get_ozm_handle(vmr_player *p) {
  return p != nullptr ? p->engine_handle : 0;
}

int32_t vmr_get_state(vmr_player *p) {
  return p != nullptr ? p->state : -1;
}

int32_t vmr_get_old_state(vmr_player *p) {
  return p != nullptr ? p->old_state : -1;
}

video_window *vmr_get_video_window(vmr_player *p) {
  return p != nullptr ? p->window : nullptr;
}

int32_t vmr_set_visible(vmr_player *p, int32_t flag) {
  if (p == nullptr) return -1;
  set_window_visible(&p->window->base, flag);
  return 0;
}

int32_t vmr_get_volume(vmr_player *p) {
  if (p == nullptr) return -1;
  std::lock_guard<std::mutex> lock(p->audio_lock);
  return p->volume;
}

int32_t vmr_get_mute(vmr_player *p) {
  return p != nullptr ? p->mute.load() : -1;
}

int32_t vmr_get_video_info(vmr_player *p, vmr_video_info *info) {
  if (p == nullptr || info == nullptr) return -1;
  // downloaded_seconds is filled by vmr_get_downloaded_keytimes_by_sec, so it is carried across
  // the memset; one info can serve both calls in either order.
  const int64_t downloaded = info->downloaded_seconds;
  std::memset(info, 0, sizeof *info);
  info->downloaded_seconds = downloaded;
  std::memcpy(info->url, p->url, sizeof info->url);
  const int32_t h = p->engine_handle;
  int64_t seconds = 0;
  // If the engine cannot answer, duration keeps the 0 from the memset; position below works the
  // same way.
  if (ozm_obj_get_file_len_by_second(h, &seconds) == 0) info->duration = int32_t(seconds);
  seconds = 0;
  if (ozm_obj_get_play_pos_by_second(h, &seconds) == 0) info->position = int32_t(seconds);
  ozm_obj_get_download_rate_by_kbits_per_sec(h, &info->download_rate);
  ozm_obj_get_buffered_percents(h, &info->buffered);
  ozm_obj_get_file_size(h, &info->file_size);
  ozm_obj_get_video_height(h, &info->height);
  ozm_obj_get_video_width(h, &info->width);
  return 0;
}

int32_t vmr_get_downloaded_keytimes_by_sec(vmr_player *p, vmr_video_info *info) {
  if (p == nullptr || info == nullptr) return -1;
  return ozm_obj_get_downloaded_keytimes_by_sec(p->engine_handle, &info->downloaded_seconds);
}

int32_t vmr_get_error_msg(int32_t code) {
  switch (code) {
    case 260:
      return 5;
    case 518:
      return 2;
    case 2050:
      return 3;
    case 2561:
      return 4;
    default:
      return 1;
  }
}
