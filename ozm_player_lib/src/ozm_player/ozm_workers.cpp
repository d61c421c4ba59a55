// The worker threads of a slot: video decode and render, audio decode and render, and the
// timing rules they follow to keep pictures in step with sound.
#include <cstring>
#include <new>

#include "common/qv_debug_log.h"
#include "ozm_base/ozm_base.h"
#include "ozm_io/ozm_io.h"
#include "ozm_player/ozm_slot.h"
#include "ozm_player/ozm_time.h"

// ---- rules ----

ozm_picture_action ozm_picture_rule(int64_t media_now, int64_t picture_time, bool more_queued) {
  if (media_now < picture_time - 20000) return OZM_PICTURE_HOLD;
  if (media_now > picture_time + 80000 && more_queued) return OZM_PICTURE_DROP;
  return OZM_PICTURE_DRAW;
}

bool ozm_decode_when_starved(int64_t media_now, int64_t last_decoded_time, bool playing) {
  return playing && last_decoded_time <= media_now + 40000;
}

std::vector<mif_audio_frame *> ozm_split_audio_frame(mif_audio_frame *frame) {
  std::vector<mif_audio_frame *> out;
  if (frame == nullptr) return out;
  const int32_t bps = frame->bytes_per_second;
  if (frame->duration <= 500000 || bps <= 0) {
    out.push_back(frame);
    return out;
  }
  // 40 ms pieces, whole sample frames (4 bytes covers mono and stereo 16-bit alike).
  int32_t piece = bps / 25;
  piece -= piece % 4;
  if (piece <= 0) piece = 4;
  for (int32_t offset = 0; offset < frame->size; offset += piece) {
    int32_t n = frame->size - offset;
    if (n > piece && frame->size - (offset + piece) > 0) n = piece;
    auto *p = new (std::nothrow) mif_audio_frame{};
    uint8_t *data = p != nullptr ? new (std::nothrow) uint8_t[size_t(n)] : nullptr;
    if (data == nullptr) {
      delete p;
      break;
    }
    std::memcpy(data, frame->data + offset, size_t(n));
    p->data = data;
    p->size = n;
    p->bytes_per_second = bps;
    p->pts = frame->pts + int64_t(offset) * 1000000 / bps;
    p->duration = int64_t(n) * 1000000 / bps;
    out.push_back(p);
  }
  mif_audio_frame_free(frame);
  return out;
}

ozm_resync_action ozm_resync_rule(int64_t packet_time, int64_t first_audio_time,
                                  int64_t first_video_time, int64_t current_video_time) {
  if (first_video_time == OZM_TIME_UNKNOWN) return OZM_RESYNC_WAIT_VIDEO;
  if (packet_time > first_video_time + 4000000) return OZM_RESYNC_DROP;
  int64_t first_audio = first_audio_time == OZM_TIME_UNKNOWN ? packet_time : first_audio_time;
  if (first_audio > first_video_time)
    return current_video_time >= packet_time ? OZM_RESYNC_PASS : OZM_RESYNC_HOLD;
  return packet_time < first_video_time ? OZM_RESYNC_DROP : OZM_RESYNC_PASS;
}

namespace {

thread_local ozm_player_slot *t_slot = nullptr;

int64_t now_us() {
  return ozm_get_time_in_microsecond();
}

int64_t media_now(ozm_player_slot *s) {
  int64_t m;
  ozm_media_time_now(s, &m);
  return m;
}

// Takes at most one message from the thread's queue into *current; true when one was taken.
bool take_message(ozm_player_slot *s, int32_t queue, int32_t *current, A<int32_t> &word) {
  void *m = queue_pop_new(s->msgs[queue]);
  if (m == nullptr) return false;
  *current = int32_t(reinterpret_cast<intptr_t>(m));
  word.store(*current);
  return true;
}

bool ending(ozm_player_slot *s, int32_t msg) {
  return msg == OZM_TMSG_CLOSING || s->teardown.load() != 0;
}

void free_packets(ozm_queue *q) {
  while (void *p = queue_pop_new(q)) dec_free_packet(static_cast<mif_packet *>(p));
}

// A thread with nothing to do this pass waits, but not while its next message is already queued
// (a seek's flush, seeking and play come one after another) or its flush request is up.
void idle(ozm_player_slot *s, int32_t queue, int32_t msg, const A<int32_t> &flush,
          uint32_t microseconds) {
  ozm_slot_wait_unless(s, microseconds, [&] {
    return queue_is_empty_new(s->msgs[queue]) == 0 || (msg == OZM_TMSG_FLUSH && flush.load() != 0);
  });
}

void set_read_size(ozm_player_slot *s, int32_t bytes) {
  std::lock_guard<std::mutex> lock(s->lock);
  io_set_real_read_size(s->io, bytes);
}

// Bytes per pixel of a picture layout (the converter's own factors).
int32_t layout_factor(int32_t type) {
  switch (type) {
    case MIF_VFT_YUV420P:
    case MIF_VFT_YUYV422:
    case MIF_VFT_NV12:
      return 2;
    case MIF_VFT_RGBA:
    case MIF_VFT_BGRA:
    case MIF_VFT_ARGB:
    case MIF_VFT_ABGR:
      return 4;
    default:
      return 3;
  }
}

// The decoder's frame-buffer callback: one of three reusable picture buffers, made on first use.
int32_t get_video_frame_buffer(ozm_dec_slot_words *, mif_video_frame **out) {
  *out = nullptr;
  ozm_player_slot *s = t_slot;
  if (s == nullptr) return -1;
  ozm_queue *q = s->free_pictures.load();
  if (q == nullptr) {
    int32_t g[5] = {};
    if (dec_get_value(s->decoder, 0, g) != 0) return -1;
    int32_t type = 0;
    ozm_get_video_frame_type(&type);
    int64_t size = g[0] < 1024 ? int64_t(g[0]) * g[1] * layout_factor(type)
                               : (int64_t(g[2]) + g[3] + g[4]) * g[1];
    if (size <= 0 || size > (int64_t(1) << 30)) return -1;
    q = queue_create_new(OZM_PICTURE_BUFFERS);
    if (q == nullptr) return -1;
    for (auto &f : s->picture_buffers) {
      f = new (std::nothrow) mif_video_frame{};
      if (f == nullptr) break;
      f->buffer = new (std::nothrow) uint8_t[size_t(size)];
      if (f->buffer == nullptr) break;
      queue_push_new(q, f);
    }
    s->free_pictures.store(q);
  }
  *out = static_cast<mif_video_frame *>(queue_pop_new(q));
  return 0;
}

void return_picture(ozm_player_slot *s, mif_video_frame *f) {
  if (f != nullptr) queue_push_new(s->free_pictures.load(), f);
}

void return_all_pictures(ozm_player_slot *s) {
  return_picture(s, s->shown);
  s->shown = nullptr;
  s->vrdr_holding.store(0);
  while (void *f = queue_pop_new(s->decoded_video))
    return_picture(s, static_cast<mif_video_frame *>(f));
}

void draw(ozm_player_slot *s, mif_video_frame *f) {
  if (s->video_output.load() == 0) return;
  ozm_picture_record rec{f->buffer, f->size, f->pts};
  ozm_call_render(s, OZM_RDR_VIDEO_DRAW, &rec);
}

void video_decode_pass(ozm_player_slot *s, int32_t msg) {
  mif_handle *d = s->decoder;
  ozm_queue *fq = s->free_pictures.load();
  if (fq != nullptr && queue_is_empty_new(fq) != 0 &&
      !ozm_decode_when_starved(media_now(s), s->words.last_decoded_video_time.load(),
                               msg == OZM_TMSG_PLAY)) {
    ozm_slot_wait(s, 10000);
    return;
  }
  mif_video_frame *f = nullptr;
  if (s->decoder_buffered.load() != 0) {
    f = dec_decode_next_video_frame(d, nullptr, get_video_frame_buffer, &s->words);
    // A decoder that makes its own pictures says when it has handed out the last one.
    if (f == nullptr && s->end_of_data.load() != 0 && s->words.pictures_exhausted.load() != 0)
      s->video_drained.store(1);
  } else {
    auto *p = static_cast<mif_packet *>(queue_pop_new(s->video_packets));
    if (p == nullptr) {
      // At the end of the film the decoder gives out the pictures it still holds.
      if (s->end_of_data.load() != 0 && s->video_drained.load() == 0 &&
          (fq == nullptr || queue_is_empty_new(fq) == 0)) {
        f = dec_decode_next_video_frame(d, nullptr, get_video_frame_buffer, &s->words);
        if (f == nullptr) s->video_drained.store(1);
      } else {
        // The control thread wakes the slot when it puts a packet into the empty queue.
        ozm_slot_wait_unless(s, 1000, [s] {
          return queue_is_empty_new(s->video_packets) == 0 ||
                 queue_is_empty_new(s->msgs[OZM_Q_VDEC]) == 0;
        });
        return;
      }
    } else {
      if (s->resync.load() != 0 && s->first_video_time.load() == OZM_TIME_UNKNOWN) {
        int64_t ts = 0;
        dec_get_packet_ts(d, p, &ts);
        s->first_video_time.store(ts);
      }
      f = dec_decode_next_video_frame(d, p, get_video_frame_buffer, &s->words);
      dec_free_packet(p);
    }
  }
  if (f == nullptr) return;
  // A picture into an empty queue wakes the renderer that waits for one (after a seek at once).
  const bool was_empty = queue_is_empty_new(s->decoded_video) != 0;
  if (queue_push_new(s->decoded_video, f) != 0) {
    queue_push_new(fq, f);
  } else if (was_empty) {
    ozm_slot_wake(s);
  }
}

void render_playing(ozm_player_slot *s) {
  if (s->shown == nullptr) {
    // Marked before the pop: the end-of-film check must never see the picture in neither place.
    s->vrdr_holding.store(1);
    s->shown = static_cast<mif_video_frame *>(queue_pop_new(s->decoded_video));
    if (s->shown == nullptr) {
      s->vrdr_holding.store(0);
      ozm_slot_wait_unless(s, 20000, [s] {
        return queue_is_empty_new(s->decoded_video) == 0 ||
               queue_is_empty_new(s->msgs[OZM_Q_VRDR]) == 0;
      });
      return;
    }
  }
  mif_video_frame *f = s->shown;
  if (s->clock_reset.load() != 0) {
    draw(s, f);
    s->clock_base.store(now_us() - f->pts);
    s->clock_reset.store(0);
    s->seeking.store(0);
  } else {
    if (s->resync.load() == 0) {
      ozm_picture_action a =
          ozm_picture_rule(media_now(s), f->pts, queue_is_empty_new(s->decoded_video) == 0);
      if (a == OZM_PICTURE_HOLD) {
        ozm_slot_wait(s, 10000);
        return;
      }
      if (a == OZM_PICTURE_DROP) {
        s->shown = nullptr;
        return_picture(s, f);
        s->vrdr_holding.store(0);
        return;
      }
    }
    draw(s, f);
  }
  if (s->first_picture_after_seek.exchange(0) != 0) set_read_size(s, 131072);
  s->current_video_time.store(f->pts);
  s->shown = nullptr;
  return_picture(s, f);
  s->vrdr_holding.store(0);
}

void render_paused(ozm_player_slot *s) {
  if (s->first_picture_after_seek.load() != 0) {
    if (s->shown == nullptr) {
      s->vrdr_holding.store(1);
      s->shown = static_cast<mif_video_frame *>(queue_pop_new(s->decoded_video));
      if (s->shown == nullptr) s->vrdr_holding.store(0);
    }
    if (mif_video_frame *f = s->shown) {
      draw(s, f);
      s->current_video_time.store(f->pts);
      s->seeking.store(0);
      s->shown = nullptr;
      return_picture(s, f);
      s->vrdr_holding.store(0);
      s->first_picture_after_seek.store(0);
      set_read_size(s, 131072);
      return;
    }
  }
  ozm_picture_record redraw{nullptr, 0, 0};
  if (s->video_output.load() != 0) ozm_call_render(s, OZM_RDR_VIDEO_DRAW, &redraw);
  ozm_slot_wait(s, 50000);
}

// ---- audio output through the render callbacks ----

void audio_open(ozm_player_slot *s) {
  ozm_render_record rec{};
  ozm_call_render(s, OZM_RDR_AUDIO_OPEN, &rec);
  s->audio_open.store(1);
  s->audio_lost.store(0);
  s->audio_fresh = true;
  s->audio_seen_time = 0;  // what a fresh output answers
  s->audio_seen_queued = 0;
  s->audio_moved_at = now_us();
}

void audio_close(ozm_player_slot *s) {
  ozm_render_record rec{};
  ozm_call_render(s, OZM_RDR_AUDIO_CLOSE, &rec);
  s->audio_open.store(0);
  s->audio_time_known.store(0);
}

void audio_reopen(ozm_player_slot *s) {
  audio_close(s);
  audio_open(s);
}

void audio_flush(ozm_player_slot *s) {
  mif_audio_frame_free(s->current_audio);
  s->current_audio = nullptr;
  while (void *f = queue_pop_new(s->decoded_audio))
    mif_audio_frame_free(static_cast<mif_audio_frame *>(f));
  s->ardr_holding.store(0);
  ozm_render_record rec{};
  ozm_call_render(s, OZM_RDR_AUDIO_FLUSH, &rec);
  s->audio_time_known.store(0);
  s->audio_queued.store(0);
}

int32_t audio_play(ozm_player_slot *s, mif_audio_frame *f) {
  ozm_render_record rec{f->data, f->size, f->pts, 0, 0, 0};
  int32_t r = ozm_call_render(s, OZM_RDR_AUDIO_PLAY, &rec);
  return r < 0 ? r : rec.play_result;
}

// Whether the output has stalled: it holds buffers, yet for the stall limit it has neither
// finished one (its queue shrinking) nor moved its play time. Any movement, an empty output and
// every message re-arm the watch; sound heard clears the record of a restart.
bool audio_output_stalled(ozm_player_slot *s, int64_t play_time, int32_t queued) {
  const int64_t now = now_us();
  const bool moved = play_time != s->audio_seen_time || queued < s->audio_seen_queued;
  s->audio_seen_time = play_time;
  s->audio_seen_queued = queued;
  if (moved) s->audio_stall_restarted = false;
  if (moved || queued <= 0) {
    s->audio_moved_at = now;
    return false;
  }
  return now - s->audio_moved_at >= ozm_audio_stall_limit();
}

// Makes sure a decoded sound frame is at hand (s->current_audio); false after a bounded wait
// when none was decoded yet.
bool take_audio_frame(ozm_player_slot *s) {
  if (s->current_audio != nullptr) return true;
  s->ardr_holding.store(1);  // before the pop, as for pictures
  s->current_audio = static_cast<mif_audio_frame *>(queue_pop_new(s->decoded_audio));
  if (s->current_audio != nullptr) return true;
  s->ardr_holding.store(0);
  ozm_slot_wait(s, 20000);
  return false;
}

// Without an output (given up after stalls) the sound's frames are let go at their time, so the
// decoders go on, the pictures follow the system clock and the film reaches its end.
void audio_let_go_pass(ozm_player_slot *s) {
  if (!take_audio_frame(s)) return;
  mif_audio_frame *f = s->current_audio;
  if (s->no_video.load() != 0 && s->clock_reset.load() != 0) {
    s->clock_base.store(now_us() - f->pts);
    s->clock_reset.store(0);
    s->seeking.store(0);
  }
  const int64_t ahead = f->pts - media_now(s);
  if (ahead > 0) {
    ozm_slot_wait(s, uint32_t(ahead < 50000 ? ahead : 50000));
    return;
  }
  s->words.current_audio_time.store(f->pts);
  mif_audio_frame_free(f);
  s->current_audio = nullptr;
  s->ardr_holding.store(0);
}

void audio_render_pass(ozm_player_slot *s) {
  if (s->audio_lost.load() != 0) {
    audio_let_go_pass(s);
    return;
  }
  int64_t deferred = s->deferred_restart.load();
  if (deferred != 0 && now_us() - deferred >= 1000000) {
    s->deferred_restart.store(0);
    audio_reopen(s);
  }
  ozm_render_record rec{nullptr, 0, -1, 0, 0, 0};
  ozm_call_render(s, OZM_RDR_AUDIO_PLAY_TIME, &rec);
  // A fresh output's 0 says that nothing has been heard yet: the clock keeps its own time
  // rather than jump back to the film's start.
  if (rec.ts != -1 && rec.ts != INT64_MIN && !(s->audio_fresh && rec.ts == 0)) {
    s->words.current_audio_time.store(rec.ts);
    s->audio_time_known.store(1);
    s->audio_fresh = false;
  }
  ozm_render_record queued{nullptr, 0, 0, 0, 0, 0};
  ozm_call_render(s, OZM_RDR_AUDIO_QUEUED, &queued);
  s->audio_queued.store(queued.queued > 0 ? queued.queued : 0);
  // An output that says it plays but neither finishes buffers nor moves its time would hold the
  // clock, the pictures and the film's end for ever: it is restarted once, and given up when it
  // stalls again before any sound has been heard.
  if (audio_output_stalled(s, rec.ts, s->audio_queued.load())) {
    const int32_t held = s->audio_queued.load();
    if (!s->audio_stall_restarted) {
      qv_debug_log("audio output stalled with %d buffers: restarting it\n", int(held));
      audio_reopen(s);
      s->audio_stall_restarted = true;
    } else {
      qv_debug_log("audio output stalled again with %d buffers: playing on without sound\n",
                   int(held));
      audio_close(s);
      s->audio_lost.store(1);
      s->audio_queued.store(0);
    }
    return;
  }
  // The clock follows the sound on every pass, also once the last buffer has been queued, so
  // pictures keep to the sound through the film's last second whatever pace the device keeps.
  // An output that has run dry has nothing newer to tell: the clock then runs on by itself. A
  // film without video whose clock waits to be set takes it from its next frame below.
  const bool sets_from_frame = s->no_video.load() != 0 && s->clock_reset.load() != 0;
  if (s->audio_time_known.load() != 0 && s->audio_queued.load() > 0 && !sets_from_frame)
    s->clock_base.store(now_us() - s->words.current_audio_time.load());

  if (!take_audio_frame(s)) return;
  mif_audio_frame *f = s->current_audio;
  bool played = false;
  if (s->no_video.load() != 0 && s->clock_reset.load() != 0) {
    ozm_render_record flush{};
    ozm_call_render(s, OZM_RDR_AUDIO_FLUSH, &flush);
    if (audio_play(s, f) != 0) audio_reopen(s);
    s->words.current_audio_time.store(f->pts);
    s->clock_base.store(now_us() - f->pts);
    s->clock_reset.store(0);
    s->seeking.store(0);
    played = true;
  } else {
    if (s->audio_time_known.load() != 0)
      s->clock_base.store(now_us() - s->words.current_audio_time.load());
    int32_t n = s->audio_queued.load();
    if (n <= 10 || (n <= 90 && f->pts <= media_now(s) + 1000000)) {
      if (audio_play(s, f) != 0) audio_reopen(s);
      played = true;
    } else {
      ozm_render_record state{nullptr, 0, 0, 0, 0, 0};
      ozm_call_render(s, OZM_RDR_AUDIO_PLAY_STATE, &state);
      if (state.play_state != 1)
        audio_reopen(s);
      else
        ozm_slot_wait(s, 50000);
    }
  }
  if (played) {
    mif_audio_frame_free(f);
    s->current_audio = nullptr;
    s->ardr_holding.store(0);
  }
}

void audio_decode_pass(ozm_player_slot *s) {
  if (queue_get_len_new(s->decoded_audio) > 9) {
    ozm_slot_wait(s, 50000);
    return;
  }
  s->adec_holding.store(1);  // before the pop, as for pictures
  mif_packet *p = s->pending_audio_packet;
  s->pending_audio_packet = nullptr;
  if (p == nullptr) p = static_cast<mif_packet *>(queue_pop_new(s->audio_packets));
  if (p == nullptr) {
    s->adec_holding.store(0);
    ozm_slot_wait(s, 20000);
    return;
  }
  mif_handle *d = s->decoder;
  if (s->resync.load() != 0 && s->video_index.load() >= 0) {
    int64_t ts = 0;
    dec_get_packet_ts(d, p, &ts);
    int64_t first_video = s->first_video_time.load();
    if (first_video != OZM_TIME_UNKNOWN && ts <= first_video + 4000000 &&
        s->first_audio_time.load() == OZM_TIME_UNKNOWN)
      s->first_audio_time.store(ts);
    switch (ozm_resync_rule(ts, s->first_audio_time.load(), first_video,
                            s->current_video_time.load())) {
      case OZM_RESYNC_WAIT_VIDEO:
      case OZM_RESYNC_HOLD:
        s->pending_audio_packet = p;
        ozm_slot_wait(s, 10000);
        return;
      case OZM_RESYNC_DROP:
        dec_free_packet(p);
        s->adec_holding.store(0);
        return;
      case OZM_RESYNC_PASS:
        s->resync.store(0);
        break;
    }
  }
  mif_audio_frame *a = dec_decode_next_audio_frame(d, p);
  dec_free_packet(p);
  for (mif_audio_frame *piece : ozm_split_audio_frame(a))
    if (queue_push_new(s->decoded_audio, piece) != 0) mif_audio_frame_free(piece);
  s->adec_holding.store(0);
}

}  // namespace

void ozm_video_thread(ozm_player_slot *s) {
  t_slot = s;
  bool started = false;
  int32_t msg = 0;
  for (;;) {
    take_message(s, OZM_Q_VDEC, &msg, s->vdec_msg);
    if (s->vdec_flush.load() != 0 && msg == OZM_TMSG_FLUSH) {
      free_packets(s->video_packets);
      s->vdec_flush.store(0);
      ozm_slot_wake(s);  // the control thread waits for the flush
    }
    if (ending(s, msg)) break;
    if (msg == OZM_STATE_PLAYING || msg == OZM_STATE_PAUSED || msg == OZM_STATE_BUFFERING) {
      if (!started) dec_call_func(s->decoder, 0, 0);
      started = true;
      video_decode_pass(s, msg);
    } else if (msg == OZM_TMSG_SEEKING) {
      idle(s, OZM_Q_VDEC, msg, s->vdec_flush, 2000);
      s->words.last_decoded_video_time.store(-1);
    } else {
      idle(s, OZM_Q_VDEC, msg, s->vdec_flush, 2000);
    }
  }
  free_packets(s->video_packets);
  dec_call_func(s->decoder, 1, 0);
  s->vdec_flush.store(0);
  s->vdec_running.store(0);
}

void ozm_render_video_thread(ozm_player_slot *s) {
  int32_t msg = 0;
  for (;;) {
    s->refresh_request.store(0);
    int32_t previous = msg;
    // Playing again after another message: the next picture sets the clock.
    if (take_message(s, OZM_Q_VRDR, &msg, s->vrdr_msg) && msg == OZM_TMSG_PLAY &&
        previous != OZM_TMSG_PLAY && s->no_video.load() == 0)
      s->clock_reset.store(1);
    if (s->vrdr_flush.load() != 0 && msg == OZM_TMSG_FLUSH) {
      return_all_pictures(s);
      s->vrdr_flush.store(0);
      ozm_slot_wake(s);  // the control thread waits for the flush
    }
    if (ending(s, msg)) break;
    switch (msg) {
      case OZM_STATE_PLAYING:
        render_playing(s);
        break;
      case OZM_STATE_PAUSED:
      case OZM_STATE_BUFFERING:
        render_paused(s);
        break;
      case OZM_TMSG_SEEKING:
        return_picture(s, s->shown);
        s->shown = nullptr;
        s->vrdr_holding.store(0);
        idle(s, OZM_Q_VRDR, msg, s->vrdr_flush, 2000);
        break;
      case OZM_TMSG_FLUSH:
        idle(s, OZM_Q_VRDR, msg, s->vrdr_flush, 2000);
        break;
      default:
        idle(s, OZM_Q_VRDR, msg, s->vrdr_flush, 500);
        break;
    }
  }
  return_all_pictures(s);
  s->vrdr_flush.store(0);
  s->vrdr_running.store(0);
}

void ozm_audio_thread(ozm_player_slot *s) {
  int32_t msg = 0;
  for (;;) {
    take_message(s, OZM_Q_ADEC, &msg, s->adec_msg);
    if (s->adec_flush.load() != 0 && msg == OZM_TMSG_FLUSH) {
      free_packets(s->audio_packets);
      if (s->pending_audio_packet != nullptr) dec_free_packet(s->pending_audio_packet);
      s->pending_audio_packet = nullptr;
      s->adec_holding.store(0);
      s->adec_flush.store(0);
      ozm_slot_wake(s);  // the control thread waits for the flush
    }
    if (ending(s, msg)) break;
    if (msg == OZM_STATE_PLAYING)
      audio_decode_pass(s);
    else
      idle(s, OZM_Q_ADEC, msg, s->adec_flush, 2000);
  }
  free_packets(s->audio_packets);
  if (s->pending_audio_packet != nullptr) dec_free_packet(s->pending_audio_packet);
  s->pending_audio_packet = nullptr;
  s->adec_flush.store(0);
  s->adec_running.store(0);
}

void ozm_render_audio_thread(ozm_player_slot *s) {
  int32_t msg = 0;
  for (;;) {
    int32_t previous = msg;
    if (take_message(s, OZM_Q_ARDR, &msg, s->ardr_msg)) {
      s->audio_moved_at = now_us();  // the stall watch starts again
      switch (msg) {
        case OZM_TMSG_PLAY:
          if (s->no_video.load() != 0) s->clock_reset.store(1);
          if (s->audio_open.load() == 0) {
            audio_open(s);
          } else {
            ozm_render_record rec{};
            ozm_call_render(s, OZM_RDR_AUDIO_RESUME, &rec);
          }
          break;
        case OZM_TMSG_PAUSE:
        case OZM_STATE_BUFFERING:
        case OZM_TMSG_SEEKING: {
          ozm_render_record rec{};
          ozm_call_render(s, OZM_RDR_AUDIO_PAUSE, &rec);
          break;
        }
        case OZM_TMSG_AUDIO_RESTART:
          if (s->deferred_restart.load() == 0) audio_reopen(s);
          msg = previous;  // the restart is done; the thread goes on as before
          break;
        default:
          break;
      }
    }
    if (s->ardr_flush.load() != 0 && msg == OZM_TMSG_FLUSH) {
      audio_flush(s);
      s->ardr_flush.store(0);
      ozm_slot_wake(s);  // the control thread waits for the flush
    }
    if (ending(s, msg)) break;
    if (msg == OZM_TMSG_PLAY)
      audio_render_pass(s);
    else
      idle(s, OZM_Q_ARDR, msg, s->ardr_flush, 2000);
  }
  audio_flush(s);
  if (s->audio_open.load() != 0) audio_close(s);
  s->ardr_flush.store(0);
  s->ardr_running.store(0);
}
