// Render callbacks: pictures to the video window and sound to the audio output, called on the
// engine's render threads.
#include <cstdio>

#include "common/qv_debug_log.h"
#include "ozm_player/ozm_player.h"
#include "vmr_internal.h"

namespace {

vmr_player *player_of(void *user) {
  return static_cast<vmr_player *>(user);
}

int32_t vmr_video_open_handler(void *, void *user) {
  vmr_player *p = player_of(user);
  int32_t width = 0, height = 0;
  ozm_obj_get_video_width(p->slot_handle.load(), &width);
  ozm_obj_get_video_height(p->slot_handle.load(), &height);
  return 0;
}

int32_t vmr_video_close_handler(void *, void *) {
  return 0;
}

// A record with picture data draws that picture; one without redraws the window, but only once
// frame_shown says a picture has come, so nothing is refreshed before the first one.
int32_t vmr_video_render_handler(void *record, void *user) {
  vmr_player *p = player_of(user);
  auto *pic = static_cast<ozm_picture_record *>(record);
  if (pic == nullptr || p->window == nullptr) return 0;
  if (pic->buffer != nullptr && pic->size != 0) {
    p->frame_shown.store(1);
    int32_t g[5] = {};
    if (ozm_obj_get_video_linesize(p->slot_handle.load(), g) != 0) return 0;
    window_video_render(p->window, pic->buffer, pic->size, g[1], g[2], g[3], g[4]);
  } else if (p->frame_shown.load() != 0) {
    refresh_window_video(p->window);
  }
  return 0;
}

// Makes the service on first use and keeps an existing one. When the service cannot be made the
// result is 1, and a device hold taken here stays until vmr_audio_close_handler gives it back.
int32_t vmr_audio_open_handler(void *, void *user) {
  vmr_player *p = player_of(user);
  std::lock_guard<std::mutex> lock(p->audio_lock);
  if (p->audio != nullptr) return 0;
  // The flag keeps repeated opens from piling up holds that one close could not release. A failed
  // init leaves it false, and the service is still tried.
  if (!p->audio_device_held) p->audio_device_held = init_audio_service() == 0;
  p->audio = create_audio_service(0, 0, 16);
  if (p->audio == nullptr) return 1;
  int32_t rate = 0, channels = 0;
  ozm_obj_get_audio_sample_rate(p->slot_handle.load(), &rate);
  ozm_obj_get_audio_num_of_channels(p->slot_handle.load(), &channels);
  // on_opened sets the same two values and the volume again if the service exists by then, so this
  // handler and the opened report may come in either order.
  set_audio_service_samplerate(p->audio, rate);
  set_audio_service_channels(p->audio, channels);
  // A service made while muted starts silent.
  vmr_apply_volume_locked(p);
  return 0;
}

int32_t vmr_audio_close_handler(void *, void *user) {
  vmr_player *p = player_of(user);
  std::lock_guard<std::mutex> lock(p->audio_lock);
  // The service goes before the device hold it was made under, and p->audio becomes null under the
  // lock, so later handlers and volume commands find no service instead of a destroyed one.
  destroy_audio_service(p->audio);
  p->audio = nullptr;
  if (p->audio_device_held) uninit_audio_service();
  p->audio_device_held = false;
  return 0;
}

int32_t vmr_audio_render_handler(void *record, void *user) {
  vmr_player *p = player_of(user);
  auto *r = static_cast<ozm_render_record *>(record);
  if (r == nullptr || r->size <= 0) return 0;
  std::lock_guard<std::mutex> lock(p->audio_lock);
  // The outcome goes back to the engine in the record; the handler's own result stays 0 even when
  // playing fails.
  r->play_result = play_audio_buffer(p->audio, r->data, r->size, r->ts);
  if (r->play_result != 0) qv_debug_log("error play_audio_buffer \n");
  return 0;
}

int32_t vmr_audio_flush_handler(void *, void *user) {
  vmr_player *p = player_of(user);
  std::lock_guard<std::mutex> lock(p->audio_lock);
  return p->audio != nullptr ? empty_audio_buffer(p->audio) : 0;
}

int32_t vmr_audio_replay(void *, void *user) {
  vmr_player *p = player_of(user);
  std::lock_guard<std::mutex> lock(p->audio_lock);
  if (p->audio != nullptr) replay_audio_service(p->audio);
  return 0;
}

int32_t vmr_audio_pause(void *, void *user) {
  vmr_player *p = player_of(user);
  std::lock_guard<std::mutex> lock(p->audio_lock);
  if (p->audio != nullptr) pause_audio_service(p->audio);
  return 0;
}

int32_t vmr_audio_get_ts_handler(void *record, void *user) {
  vmr_player *p = player_of(user);
  auto *r = static_cast<ozm_render_record *>(record);
  std::lock_guard<std::mutex> lock(p->audio_lock);
  int64_t ts = p->audio != nullptr ? get_audio_service_ts(p->audio) : -1;
  // No service and the service's own error value both become -1, so the engine has one number to
  // test.
  r->ts = ts == AUDIO_SERVICE_TS_ERROR ? -1 : ts;
  return 0;
}

int32_t vmr_audio_get_frame_count_handler(void *record, void *user) {
  vmr_player *p = player_of(user);
  auto *r = static_cast<ozm_render_record *>(record);
  std::lock_guard<std::mutex> lock(p->audio_lock);
  int32_t n = p->audio != nullptr ? get_audio_service_frame_count(p->audio) : -1;
  r->queued = n == AUDIO_SERVICE_COUNT_ERROR ? -1 : n;
  return 0;
}

int32_t vmr_audio_get_play_state_handler(void *record, void *user) {
  vmr_player *p = player_of(user);
  auto *r = static_cast<ozm_render_record *>(record);
  std::lock_guard<std::mutex> lock(p->audio_lock);
  r->play_state = p->audio != nullptr ? get_audio_service_play_state(p->audio) : -1;
  return 0;
}

// Subtitle pictures are not made; the engine refuses these indices.
int32_t vmr_subtitle_picture_handler(void *, void *) {
  return 0;
}

}  // namespace

// With volume 70 the service gets 0 while muted and 70 again afterwards. This takes no lock
// itself, because the callers hold audio_lock and a std::mutex must not be locked twice by one
// thread. Without a service nothing happens; the open handler calls this for a new one.
void vmr_apply_volume_locked(vmr_player *p) {
  if (p->audio != nullptr) set_audio_service_volume(p->audio, p->mute.load() != 0 ? 0 : p->volume);
}

void vmr_register_render_callbacks(vmr_player *p) {
  const struct {
    int32_t index;
    ozm_render_fn fn;
  } table[] = {
      {2, vmr_video_open_handler},
      {3, vmr_video_close_handler},
      {4, vmr_video_render_handler},
      {12, vmr_audio_open_handler},
      {13, vmr_audio_close_handler},
      {14, vmr_audio_render_handler},
      {15, vmr_audio_flush_handler},
      {16, vmr_audio_replay},
      {17, vmr_audio_pause},
      {18, vmr_audio_get_ts_handler},
      {19, vmr_audio_get_frame_count_handler},
      {20, vmr_audio_get_play_state_handler},
      {30, vmr_subtitle_picture_handler},
      {31, vmr_subtitle_picture_handler},
      {32, vmr_subtitle_picture_handler},
  };
  // p is handed over as the user pointer, so the callbacks must be cleared before the record is
  // deleted; on_closed does that first.
  for (const auto &e : table)
    ozm_obj_set_render_callback_function(p->engine_handle, e.index, e.fn, p);
}
