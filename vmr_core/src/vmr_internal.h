// The player record and what the front's files share of it.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "audio/linux/audio_service.h"
#include "eui/eui_thread.h"
#include "event/event.h"
#include "vmr_player.h"
#include "window/video_window.h"

// A report of the engine carried over to the UI thread: a state change (old, new, code) or a
// transloading signal (in a).
struct vmr_report {
  int32_t transloading;
  int32_t a, b, code;
};

const int32_t VMR_PENDING_REPORTS = 64;

struct vmr_player {
  int32_t engine_handle = 0;  // 0 after vmr_close_player
  video_window *window = nullptr;
  audio_service *audio = nullptr;  // audio_lock
  // Whether this player's init_audio_service succeeded, so that its close gives back only the
  // hold on the shared device it took. audio_lock.
  bool audio_device_held = false;
  int32_t state = 0;
  int32_t old_state = 0;
  vmr_error_fn error_cb = nullptr;
  void *error_user = nullptr;
  vmr_event_fn event_cb = nullptr;
  void *event_user = nullptr;
  void *app = nullptr;
  int32_t by_cid = 0;
  char url[1024] = {};
  char title[256] = {};
  eui_thread_id ui_thread{};
  int32_t volume = 100;
  std::atomic<int32_t> mute{0};
  int32_t closing = 0;
  int32_t loaded = 0;
  int32_t closed_by_app = 0;
  int32_t rect[4] = {};  // x, y, width, height
  int32_t task_id = 0;
  int32_t opened = 0;
  std::atomic<int32_t> frame_shown{0};
  int32_t subtitle_on = 0;
  int32_t subtitle_result = 0;
  char *subtitle_text = nullptr;
  int32_t subtitle_top = 0, subtitle_left = 0, subtitle_right = 0, subtitle_bottom = 0;
  int32_t subtitle_x = 0, subtitle_y = 0;
  int32_t subtitle_style_set = 0;
  int32_t subtitle_font_size = 0;
  int32_t subtitle_colour = 0;
  int32_t subtitle_layer = 0;

  // The engine slot's handle for the render threads, which outlive vmr_close_player's clearing
  // of engine_handle (the slot lives until it reports closed).
  std::atomic<int32_t> slot_handle{0};
  // Guards the audio service pointer and the volume it is given: the render threads create,
  // use and destroy the service, the UI thread's volume and mute commands set its gain.
  std::mutex audio_lock;
  // Reports that could not get an event of their own (memory exhausted) wait here for the next
  // report's event; the closed report has its event reserved with the player.
  std::mutex report_lock;
  vmr_report pending[VMR_PENDING_REPORTS];
  int32_t pending_count = 0;
  vmr_report closed_report{};
  event *closed_event = nullptr;
  vmr_subtitle_loaded_fn subtitle_loaded = nullptr;
  vmr_match_fn match_found = nullptr;
};

// vmr_notify.cpp
void vmr_ozm_state_change_notify(int32_t old_state, int32_t new_state, void *user, int32_t code);
void vmr_ozm_transloading_notify(int32_t signal, void *user);
int32_t vmr_on_state_report(widget *w, int32_t id, void *param, int32_t *stop);
int32_t vmr_on_transloading_report(widget *w, int32_t id, void *param, int32_t *stop);
void vmr_change_state(vmr_player *p, int32_t state);
void vmr_notify_error(vmr_player *p, int32_t code);
void vmr_send_event(vmr_player *p, int32_t event);
// vmr_render.cpp
void vmr_register_render_callbacks(vmr_player *p);
// The volume the audio service gets: 0 while muted. audio_lock held.
void vmr_apply_volume_locked(vmr_player *p);
// vmr_subtitle.cpp
int32_t vmr_player_subtitle_wnd_time_process(widget *w, int32_t id, void *param, int32_t *stop);
int32_t vmr_on_subtitle_loaded(widget *w, int32_t id, void *param, int32_t *stop);
int32_t vmr_on_subtitle_matched(widget *w, int32_t id, void *param, int32_t *stop);
bool vmr_on_ui_thread(const vmr_player *p);
