// A slot's control thread: carries out the commands posted to the slot, opens the film, starts
// the worker threads, demultiplexes packets into their queues, decides when the playback buffers
// and when the film has ended, carries out seeks, keeps the playback statistics and tears the
// playback down.
#include <time.h>

#include <cstring>

#include "common/qv_bytebuffer.h"
#include "common/qv_debug_log.h"
#include "ozm_base/ozm_base.h"
#include "ozm_io/ozm_io.h"
#include "ozm_player/ozm_slot.h"
#include "ozm_player/ozm_time.h"

ozm_play_report_fn ozm_play_report_sink();

namespace {

const int32_t kWorkerQueues[] = {OZM_Q_VDEC, OZM_Q_VRDR, OZM_Q_ADEC, OZM_Q_ARDR, OZM_Q_SUB};
const int32_t kPlayReportSource = 201;
const int32_t kPlayReportAction = 10;
const int32_t kPlayReportLength = 68;

int64_t now_us() {
  return ozm_get_time_in_microsecond();
}

int32_t seconds_between(int64_t from, int64_t to) {
  int64_t d = (to - from) / 1000000;
  return d < 0 ? 0 : int32_t(d);
}

void send_msg_to_threads(ozm_player_slot *s, int32_t state) {
  s->propagate.store(0);
  for (int32_t q : kWorkerQueues) ozm_send_thread_msg(s, q, state);
}

// The flush handshake: each decode thread, then each render thread, empties its queues while
// its current message is flush (6).
void flush_threads_data(ozm_player_slot *s) {
  bool video = s->threads[OZM_T_VDEC].joinable(), audio = s->threads[OZM_T_ADEC].joinable();
  if (video) s->vdec_flush.store(1);
  if (audio) s->adec_flush.store(1);
  ozm_slot_wake(s);
  while ((video && s->vdec_flush.load() != 0) || (audio && s->adec_flush.load() != 0))
    ozm_slot_wait(s, 1000);
  if (video) s->vrdr_flush.store(1);
  if (audio) s->ardr_flush.store(1);
  ozm_slot_wake(s);
  while ((video && s->vrdr_flush.load() != 0) || (audio && s->ardr_flush.load() != 0))
    ozm_slot_wait(s, 1000);
}

void free_packets(ozm_queue *q) {
  while (void *p = queue_pop_new(q)) dec_free_packet(static_cast<mif_packet *>(p));
}

void fold(ozm_player_slot *s, int32_t total, int32_t longest, int32_t shortest, int32_t secs,
          bool first) {
  s->stats[total].fetch_add(secs);
  if (secs > s->stats[longest].load()) s->stats[longest].store(secs);
  if (first || secs < s->stats[shortest].load()) s->stats[shortest].store(secs);
}

// The film's facts come from the decoder d (the slot's own, or one whose open failed and that the
// getters never saw); zeros without one.
void send_play_report(ozm_player_slot *s, mif_handle *d) {
  char record[kPlayReportLength] = {};
  char *p = record;
  int32_t left = kPlayReportLength;
  qv_set_int32_to_lt(&p, &left, s->source_type.load());
  qv_set_bytes(&p, &left, s->extension, 12);
  qv_set_int32_to_lt(&p, &left, s->report_code.load());
  qv_set_int32_to_lt(&p, &left, 0);
  qv_set_int32_to_lt(&p, &left, 0);
  qv_set_int32_to_lt(&p, &left, s->stats[OZM_ST_TO_SOURCE].load());
  qv_set_int32_to_lt(&p, &left, s->stats[OZM_ST_OPEN_TO_CLOSE].load());
  qv_set_int32_to_lt(&p, &left, s->stats[OZM_ST_SEEKS].load());
  int32_t facts[7] = {};
  if (d != nullptr) {
    facts[0] = dec_get_video_codec_id(d);
    facts[1] = dec_get_audio_codec_id(d);
    facts[2] = int32_t(uint32_t(uint64_t(dec_get_file_size(d)) & 0xFFFFFFFFu));
    facts[3] = dec_get_bit_rate(d);
    facts[4] = dec_get_width(d);
    facts[5] = dec_get_height(d);
    facts[6] = int32_t(dec_get_length_by_seconds(d));
  }
  for (int32_t f : facts) qv_set_int32_to_lt(&p, &left, f);
  ozm_play_report_sink()(kPlayReportSource, kPlayReportAction, record, kPlayReportLength);
}

void blocked_start_io(io_handle *, void *user) {
  auto *s = static_cast<ozm_player_slot *>(user);
  ozm_do_start_buffering(s, nullptr);
}
void blocked_end_io(io_handle *, void *user) {
  ozm_do_end_buffering(static_cast<ozm_player_slot *>(user));
}
void blocked_start_dec(void *user) {
  auto *s = static_cast<ozm_player_slot *>(user);
  ozm_do_start_buffering(s, nullptr);
}
void blocked_end_dec(void *user) {
  ozm_do_end_buffering(static_cast<ozm_player_slot *>(user));
}

int32_t container_hint(const char *url) {
  size_t n = std::strlen(url);
  const char *last4 = n >= 4 ? url + n - 4 : url;
  if (std::strcmp(last4, ".mp4") == 0 || std::strstr(url, ".mp4") != nullptr) return 1;
  if (std::strcmp(last4, ".flv") == 0 || std::strstr(url, ".flv") != nullptr ||
      std::strstr(last4, "flv") != nullptr || std::strstr(last4, "FLV") != nullptr)
    return 2;
  if (std::strstr(last4, "mp4") != nullptr || std::strstr(last4, "MP4") != nullptr) return 1;
  return 0;
}

// d: the decoder whose analysis failed (null when none could be made); it was never published to
// the slot.
void open_failed(ozm_player_slot *s, mif_handle *d) {
  if (s->report_error.load() != OZM_ERR_DOWNLOAD_INTERRUPTED)
    s->report_error.store(OZM_ERR_OPEN_FAILED);
  s->report_code.store(s->report_error.load());
  send_play_report(s, d);
  if (d != nullptr) {
    dec_close(d);
    dec_destroy(d);
  }
  s->propagate.store(1);
  // A film whose download failed could not be opened for that reason: the playback stops with
  // the download's error, which tells the user the link, not the film, is at fault.
  ozm_do_state_change(s, OZM_STATE_STOPPED, s->report_error.load());
}

void do_open(ozm_player_slot *s, const char *url) {
  {
    std::lock_guard<std::mutex> lock(s->lock);  // the close reads it
    std::strncpy(s->url, url, OZM_URL_MAX - 1);
  }
  const char *dot = std::strrchr(s->url, '.');
  std::memset(s->extension, 0, sizeof s->extension);
  if (dot != nullptr) std::strncpy(s->extension, dot + 1, 11);
  bool http = std::strstr(s->url, "http://") != nullptr;
  s->http.store(http ? 1 : 0);
  s->local.store(http ? 0 : 1);
  if (http) {
    std::memset(s->extension, 0, sizeof s->extension);
    std::strcpy(s->extension, "flv");
    s->new_http.store(ozm_version_cmp(ozm_get_os_version(), "4.1") >= 0 ? 1 : 0);
  }
  s->open_wall_time = int64_t(time(nullptr));
  mif_handle *d = dec_create(container_hint(s->url), s->url, &s->words);
  if (d == nullptr) {
    // A decoder that cannot be made ends the open as a failed one instead of leaving the player
    // in opening for ever.
    ozm_do_state_change(s, OZM_STATE_OPENING, 0);
    open_failed(s, nullptr);
    return;
  }
  ozm_do_state_change(s, OZM_STATE_OPENING, 0);
  for (auto &w : s->stats) w.store(0);
  s->seek_start.store(0);
  s->stall_start.store(0);
  // The analysis fills the decoder's record (streams, length, picture size) while the UI thread
  // may ask the slot about the film: the slot holds the decoder only once it is analysed, so a
  // player left during an open never reads a half-filled record. Neither decoder set acts on the
  // interrupt a close or a seek sends before its analysis ends; a close ends the analysis's
  // reads through the byte source.
  if (dec_analyze_info(d, 0, 0) != 1) {
    open_failed(s, d);
    return;
  }
  io_handle *io;
  {
    std::lock_guard<std::mutex> lock(s->lock);
    s->decoder = d;
    s->io = io_find_by_name(s->url);
    io = s->io;
  }
  if (io != nullptr) s->stats[OZM_ST_TO_SOURCE].store(seconds_between(s->load_time, now_us()));
  int32_t format = dec_get_decoder_format(d);
  if (format == MIF_DEC_FORMAT_HARDWARE) {
    if (dec_get_container_type(d) == 0 && io != nullptr &&
        io_get_file_read_pos(io) * 5 >= io_get_length(io) * 4)
      dec_seek(d, 0);
    dec_set_blocked_start_func(d, blocked_start_dec, s);
    dec_set_blocked_end_func(d, blocked_end_dec, s);
  } else {
    set_io_blocked_start_func(io, blocked_start_io, s);
    set_io_blocked_end_func(io, blocked_end_io, s);
  }
  int32_t type = ozm_set_video_frame_type(dec_get_width(d), dec_get_video_frame_type(d));
  dec_set_dst_video_frame_type(d, type);
  int32_t v = -1, a = -1, sub = -1;
  dec_get_stream_info(d, &v, &a, &sub);
  s->video_index.store(v);
  s->audio_index.store(a);
  s->subtitle_index.store(sub);
  s->no_video.store(v < 0 ? 1 : 0);
  s->decoder_buffered.store(format == MIF_DEC_FORMAT_HARDWARE ? 1 : 0);
  if (v >= 0) {
    s->vdec_running.store(1);
    s->vrdr_running.store(1);
    s->threads[OZM_T_VDEC] = std::thread(ozm_video_thread, s);
    s->threads[OZM_T_VRDR] = std::thread(ozm_render_video_thread, s);
  }
  if (a >= 0) {
    s->adec_running.store(1);
    s->ardr_running.store(1);
    s->threads[OZM_T_ADEC] = std::thread(ozm_audio_thread, s);
    s->threads[OZM_T_ARDR] = std::thread(ozm_render_audio_thread, s);
  }
  if (sub >= 0) {
    s->decoded_subtitles = queue_create_new(100);
    if (s->decoded_subtitles != nullptr) s->subtitle_thread = std::thread(ozm_subtitle_thread, s);
  }
  ozm_do_state_change(s, OZM_STATE_OPENED, 0);
}

// One packet from the decoder into its queue. While a queue is full the pass waits 50 ms, as the
// decoder would, but a command (a seek, a close) ends the wait.
int32_t separate_packet(ozm_player_slot *s) {
  if (s->decoder_buffered.load() == 0 &&
      (queue_is_full_new(s->video_packets) != 0 || queue_is_full_new(s->audio_packets) != 0 ||
       queue_is_full_new(s->subtitle_packets) != 0)) {
    ozm_slot_wait(s, 50000);
    return 0;
  }
  const bool video_was_empty = queue_is_empty_new(s->video_packets) != 0;
  const int32_t r =
      dec_separate_packet(s->decoder, s->video_packets, s->audio_packets, s->subtitle_packets);
  // A packet into the empty queue wakes the video decoder that waits for one (after a seek, the
  // key frame it decodes first).
  if (video_was_empty && queue_is_empty_new(s->video_packets) == 0) ozm_slot_wake(s);
  return r;
}

// At the end of the data, whether the playback has stopped moving: its sound (play time, the
// buffers the output holds, the frames and packets before it) and its pictures have all stood
// still for three stall limits. The audio render thread gives up a stalled output well before
// that; this ends a film that nothing else would end.
bool end_stalled(ozm_player_slot *s) {
  const int64_t seen[6] = {s->words.current_audio_time.load(),
                           s->audio_queued.load(),
                           queue_get_len_new(s->decoded_audio) + s->ardr_holding.load(),
                           queue_get_len_new(s->audio_packets) + s->adec_holding.load(),
                           s->current_video_time.load(),
                           queue_get_len_new(s->decoded_video) + s->vrdr_holding.load()};
  const int64_t now = now_us();
  if (s->end_moved_at == 0 || std::memcmp(seen, s->end_seen, sizeof seen) != 0) {
    std::memcpy(s->end_seen, seen, sizeof seen);
    s->end_moved_at = now;
    return false;
  }
  return now - s->end_moved_at >= 3 * ozm_audio_stall_limit();
}

// The pass of a playing or buffering slot once its state is sent and the initial fill done.
void demux_pass(ozm_player_slot *s) {
  if (s->state.load() == OZM_STATE_BUFFERING && s->decoder_buffered.load() == 0 &&
      queue_get_len_new(s->video_packets) > 150)
    ozm_do_end_buffering(s);
  // Without a subtitle thread subtitle packets are let go as they come.
  if (!s->subtitle_thread.joinable()) free_packets(s->subtitle_packets);
  int32_t r = separate_packet(s);
  int32_t io_result = 0;
  {
    std::lock_guard<std::mutex> lock(s->lock);
    io_result = get_io_read_result(s->io);
  }
  // A download that failed for good (its interruption reported, the byte source's reads
  // interrupted) ends the playback with its error: no more of the film will come.
  if (io_result == -2 && s->report_error.load() == OZM_ERR_DOWNLOAD_INTERRUPTED) {
    s->propagate.store(1);
    ozm_do_state_change(s, OZM_STATE_STOPPED, OZM_ERR_DOWNLOAD_INTERRUPTED);
    return;
  }
  if (r == 0 || io_result == -1 || io_result == -2) {
    if (s->decoder_buffered.load() != 0 || queue_get_len_new(s->video_packets) > 30)
      s->buffering_allowed.store(1);
    return;
  }
  // End of data.
  if (s->state.load() == OZM_STATE_BUFFERING) {
    ozm_do_end_buffering(s);
    return;
  }
  s->end_of_data.store(1);
  bool has_video = s->video_index.load() >= 0, has_audio = s->audio_index.load() >= 0;
  bool video_empty =
      queue_is_empty_new(s->video_packets) != 0 && queue_is_empty_new(s->decoded_video) != 0;
  bool ended;
  if (has_audio) {
    bool audio_drained = queue_is_empty_new(s->audio_packets) != 0 &&
                         queue_is_empty_new(s->decoded_audio) != 0 && s->adec_holding.load() == 0 &&
                         s->audio_queued.load() <= 0 && s->ardr_holding.load() == 0;
    ended = audio_drained || (video_empty && s->resync.load() != 0 && has_video);
  } else {
    // Without sound the film ends once every picture has been shown, the ones the decoder
    // still held included.
    ended =
        !has_video || (video_empty && s->video_drained.load() != 0 && s->vrdr_holding.load() == 0);
  }
  if (!ended && end_stalled(s)) {
    qv_debug_log("end of film: nothing has moved for %d ms\n",
                 int((now_us() - s->end_moved_at) / 1000));
    ended = true;
  }
  if (ended) {
    s->propagate.store(1);
    ozm_do_state_change(s, OZM_STATE_STOPPED, OZM_END_OF_FILM);
  } else {
    ozm_slot_wait(s, 50000);
  }
}

void do_seek_now(ozm_player_slot *s) {
  send_msg_to_threads(s, OZM_TMSG_FLUSH);
  flush_threads_data(s);
  ozm_subtitle_flush(s);
  send_msg_to_threads(s, OZM_TMSG_SEEKING);
  io_handle *io;
  {
    std::lock_guard<std::mutex> lock(s->lock);
    io = s->io;
  }
  io_set_real_read_size(io, 16384);
  s->seek_start.store(now_us());
  s->stats[OZM_ST_SEEKS].fetch_add(1);
  s->last_stall_end.store(0);
  s->seek_position.store(dec_seek(s->decoder, s->seek_position.load()));
  if (s->initial_buffering.load() == 0) {
    if (io == nullptr) {
      s->buffering_allowed.store(1);
    } else {
      int64_t have = io_get_havedownloaded_file_offset(io), length = io_get_length(io);
      if (have < length && have < io_get_file_read_pos(io) + length / 200)
        s->buffering_allowed.store(1);
    }
  }
  io_resume_read(io);
  s->clock_reset.store(1);
  s->first_audio_time.store(OZM_TIME_UNKNOWN);
  s->first_video_time.store(OZM_TIME_UNKNOWN);
  s->end_of_data.store(0);
  s->video_drained.store(0);
  // Sound and pictures meet again only when the film has both.
  s->resync.store(s->video_index.load() >= 0 && s->audio_index.load() >= 0 ? 1 : 0);
  s->words.current_audio_time.store(OZM_AUDIO_TIME_NONE);
  s->audio_time_known.store(0);
  int32_t back = s->state_before_seek;
  if (back == OZM_STATE_OPENED || back == OZM_STATE_STOPPED) back = OZM_STATE_PLAYING;
  ozm_do_state_change(s, back, 0);
  send_msg_to_threads(s, back);
  s->first_picture_after_seek.store(1);
  s->current_video_time.store(s->requested_second.load() * 1000000);
  s->seeks_done.fetch_add(1);
  s->refresh_request.store(0);
  s->seek_pending.store(0);
  s->video_output.store(1);
}

void carry_out(ozm_player_slot *s, ozm_msg *m) {
  if (m->type != OZM_MSG_AUDIO_RESTART) s->propagate.store(1);
  s->end_moved_at = 0;  // a command (a pause, a seek) starts the end's watch again
  int32_t state = s->state.load();
  switch (m->type) {
    case OZM_MSG_OPEN:
      if (m->url != nullptr && s->decoder == nullptr && state == 0) do_open(s, m->url);
      break;
    case OZM_MSG_CLOSE:
      ozm_do_state_change(s, OZM_STATE_CLOSING, 0);
      break;
    case OZM_MSG_PLAY:
      if (state != OZM_STATE_PLAYING && s->decoder != nullptr) {
        if (s->previous_msg == OZM_MSG_PAUSE) {
          s->resume_time = now_us();
          s->clock_base.fetch_add(s->resume_time - s->pause_time);
        } else {
          s->clock_reset.store(1);
        }
        ozm_do_state_change(s, OZM_STATE_PLAYING, 0);
      }
      break;
    case OZM_MSG_PAUSE:
      if (state != OZM_STATE_PAUSED && s->decoder != nullptr) {
        s->pause_time = now_us();
        ozm_do_state_change(s, OZM_STATE_PAUSED, 0);
      }
      break;
    case OZM_MSG_SEEK:
      if (s->decoder != nullptr && state != OZM_STATE_OPENING) {
        int64_t second = m->arg, length = dec_get_length_by_seconds(s->decoder);
        if (second > length) second = length;
        if (second < 0) second = 0;
        s->requested_second.store(second);
        s->seek_position.store(second);
        s->clock_base.store(now_us() - second * 1000000);
        dec_call_func(s->decoder, 2, 0);
        if (state != OZM_STATE_SEEKING) s->state_before_seek = state;
        ozm_do_state_change(s, OZM_STATE_SEEKING, 0);
      } else {
        s->seeks_done.fetch_add(1);
        s->seek_pending.store(0);
        s->seeking.store(0);
      }
      break;
    case OZM_MSG_AUDIO_RESTART:
      ozm_send_thread_msg(s, OZM_Q_ARDR, OZM_TMSG_AUDIO_RESTART);
      break;
    default:
      break;
  }
}

void free_msg(ozm_msg *m) {
  delete[] m->url;
  delete m;
}

// Takes the next message; seeks followed by another seek are dropped (counted as done).
ozm_msg *next_message(ozm_player_slot *s, ozm_msg **held) {
  ozm_msg *m = *held;
  *held = nullptr;
  if (m == nullptr) m = static_cast<ozm_msg *>(queue_pop_new(s->msgs[OZM_Q_CONTROL]));
  while (m != nullptr && m->type == OZM_MSG_SEEK) {
    auto *next = static_cast<ozm_msg *>(queue_pop_new(s->msgs[OZM_Q_CONTROL]));
    if (next == nullptr) break;
    if (next->type != OZM_MSG_SEEK) {
      *held = next;
      break;
    }
    s->seeks_done.fetch_add(1);
    free_msg(m);
    m = next;
  }
  return m;
}

void teardown(ozm_player_slot *s) {
  send_msg_to_threads(s, OZM_TMSG_FLUSH);
  flush_threads_data(s);
  send_msg_to_threads(s, OZM_TMSG_CLOSING);
  s->teardown.store(1);
  s->report_code.store(0);
  s->stats[OZM_ST_OPEN_TO_CLOSE].store(seconds_between(s->load_time, now_us()));
  s->stats[OZM_ST_OPEN_TIME].store(int32_t(s->open_wall_time));
  send_play_report(s, s->decoder);
  for (int t = OZM_T_VDEC; t < OZM_T_COUNT; ++t)
    if (s->threads[t].joinable()) s->threads[t].join();
  if (s->subtitle_thread.joinable()) s->subtitle_thread.join();
  ozm_subtitle_teardown(s);
  free_packets(s->video_packets);
  free_packets(s->audio_packets);
  free_packets(s->subtitle_packets);
  while (void *f = queue_pop_new(s->decoded_audio))
    mif_audio_frame_free(static_cast<mif_audio_frame *>(f));
  {
    std::lock_guard<std::mutex> lock(s->lock);
    if (s->io != nullptr) {
      int32_t record[18];
      for (int i = 0; i < 18; ++i) record[i] = s->stats[i].load();
      io_report_user_data(s->io, record, int32_t(sizeof record));
    }
    if (s->decoder != nullptr) {
      dec_close(s->decoder);
      dec_destroy(s->decoder);
    }
    s->decoder = nullptr;
    s->io = nullptr;
    if (s->movie_info_url[0] != '\0') io_forget_user_data_url(s->movie_info_url);
    s->movie_info_url[0] = '\0';
  }
  ozm_do_state_change(s, OZM_STATE_CLOSED, 0);
}

void destroy_slot(ozm_player_slot *s) {
  for (auto *q : s->msgs) {
    while (void *m = queue_pop_new(q)) {
      if (q == s->msgs[OZM_Q_CONTROL]) free_msg(static_cast<ozm_msg *>(m));
    }
    queue_destory_new(q);
  }
  queue_destory_new(s->video_packets);
  queue_destory_new(s->audio_packets);
  queue_destory_new(s->subtitle_packets);
  queue_destory_new(s->decoded_video);
  queue_destory_new(s->decoded_audio);
  queue_destory_new(s->decoded_subtitles);
  queue_destory_new(s->free_pictures.load());
  for (mif_video_frame *f : s->picture_buffers) {
    if (f == nullptr) continue;
    delete[] f->buffer;
    delete f;
  }
  delete s->close_msg;
  delete s;
}

}  // namespace

int32_t ozm_media_time_now(ozm_player_slot *s, int64_t *now) {
  *now = now_us() - s->clock_base.load();
  return 0;
}

void ozm_do_start_buffering(ozm_player_slot *s, int32_t *seconds) {
  if (s->state.load() == OZM_STATE_BUFFERING || queue_get_len_new(s->video_packets) > 30) return;
  int64_t now = now_us();
  s->buffering_start.store(now);
  if (s->seek_start.load() == 0) {
    s->stall_start.store(now);
    s->stats[OZM_ST_STALLS].fetch_add(1);
    int64_t last = s->last_stall_end.load();
    if (last != 0) {
      int64_t back = (now - last) / 1000000;
      if (back >= 0 && back <= 5) s->stats[OZM_ST_BUCKET0 + back].fetch_add(1);
    }
  }
  if (s->buffering_allowed.load() != 0) {
    s->state_after_buffering.store(s->state.load());
    s->buffering_max.store(0);
    s->reported_max.store(0);
    {
      std::lock_guard<std::mutex> lock(s->lock);
      io_reset_buffered_buffer_pos(s->io);
    }
    ozm_do_state_change(s, OZM_STATE_BUFFERING, 0);
    send_msg_to_threads(s, OZM_STATE_BUFFERING);
  }
  if (seconds != nullptr) {
    std::lock_guard<std::mutex> lock(s->lock);
    io_do_block(s->io, *seconds);
  }
}

void ozm_do_end_buffering(ozm_player_slot *s) {
  int64_t now = now_us();
  if (s->state.load() == OZM_STATE_BUFFERING) {
    // The clock stood still while the playback buffered: move its base by the stall's length.
    int64_t started = s->buffering_start.load();
    if (started != 0) s->clock_base.fetch_add(now - started);
    int32_t next =
        s->state_after_buffering.load() == OZM_STATE_PAUSED ? OZM_STATE_PAUSED : OZM_STATE_PLAYING;
    ozm_do_state_change(s, next, 0);
    send_msg_to_threads(s, next);
  }
  if (int64_t st = s->stall_start.load()) {
    bool first = s->stats[OZM_ST_STALL_TOTAL].load() == 0 && s->stats[OZM_ST_STALLS].load() <= 1;
    fold(s, OZM_ST_STALL_TOTAL, OZM_ST_STALL_LONGEST, OZM_ST_STALL_SHORTEST,
         seconds_between(st, now), first);
    s->last_stall_end.store(now);
  }
  if (int64_t sk = s->seek_start.load()) {
    bool first = s->stats[OZM_ST_SEEKS].load() <= 1;
    fold(s, OZM_ST_SEEK_TOTAL, OZM_ST_SEEK_LONGEST, OZM_ST_SEEK_SHORTEST, seconds_between(sk, now),
         first);
  }
  s->stall_start.store(0);
  s->seek_start.store(0);
  s->buffering_start.store(0);
}

void ozm_control_thread(ozm_player_slot *s) {
  s->initial_buffering.store(1);
  s->buffering_allowed.store(1);
  s->video_output.store(1);
  s->clock_reset.store(1);
  s->refresh_request.store(0);
  s->load_time.store(now_us());
  s->words.current_audio_time.store(OZM_AUDIO_TIME_NONE);
  ozm_msg *held = nullptr;
  for (;;) {
    ozm_msg *m = next_message(s, &held);
    if (m != nullptr) {
      s->previous_msg = s->current_msg;
      s->current_msg = m->type;
      carry_out(s, m);
      free_msg(m);
    }
    // A close whose message was lost still ends the playback.
    if (s->closing.load() != 0 && s->state.load() != OZM_STATE_CLOSING) {
      s->propagate.store(1);
      ozm_do_state_change(s, OZM_STATE_CLOSING, 0);
    }
    int32_t state = s->state.load();
    if (state == OZM_STATE_CLOSING) break;
    switch (state) {
      case OZM_STATE_PLAYING:
      case OZM_STATE_BUFFERING:
        if (s->propagate.load() != 0) send_msg_to_threads(s, state);
        dec_call_func(s->decoder, 3, 0);
        if (s->initial_buffering.load() != 0) {
          s->clock_base.store(now_us() - s->requested_second.load() * 1000000);
          ozm_do_start_buffering(s, nullptr);
          int32_t percent = 0;
          while (s->initial_buffering.load() != 0 && s->closing.load() == 0) {
            percent = ozm_buffered_percents(s);
            if (percent >= 100) {
              s->initial_buffering.store(0);
              break;
            }
            ozm_slot_wait(s, 5000);
          }
          ozm_do_end_buffering(s);
          continue;
        }
        demux_pass(s);
        break;
      case OZM_STATE_PAUSED:
        if (s->propagate.load() != 0) send_msg_to_threads(s, state);
        dec_call_func(s->decoder, 3, 0);
        if (s->first_picture_after_seek.load() != 0 && s->video_index.load() >= 0) {
          if (!s->subtitle_thread.joinable()) free_packets(s->subtitle_packets);
          separate_packet(s);
        } else {
          ozm_slot_wait(s, 10000);
        }
        break;
      case OZM_STATE_OPENED:
        ozm_slot_wait(s, 10000);
        break;
      case OZM_STATE_STOPPED:
        if (s->propagate.load() != 0) {
          send_msg_to_threads(s, OZM_TMSG_FLUSH);
          flush_threads_data(s);
          send_msg_to_threads(s, state);
        }
        ozm_slot_wait(s, 10000);
        break;
      case OZM_STATE_SEEKING:
        do_seek_now(s);
        break;
      default:
        if (m == nullptr) ozm_slot_wait(s, 1000);
        break;
    }
  }
  if (held != nullptr) free_msg(held);
  teardown(s);
  {
    std::lock_guard<std::mutex> table(g_dec_table_lock);
    for (auto &entry : g_dec_obj_info)
      if (entry == s) entry = nullptr;
  }
  destroy_slot(s);
  ozm_clear_running_flag();
}
