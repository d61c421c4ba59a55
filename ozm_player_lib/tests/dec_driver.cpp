/*
 * Plays one film from open to close through the decoder proxy and gathers what comes out, so that
 * tests can compare plain vectors. Packets are separated into three queues, which are emptied
 * after each call, and each packet is decoded and freed before the next. Pictures go through one
 * reused buffer that give_buffer hands out, and are copied into the result at once. At the end the
 * decoder is drained, then the queues and the handle are released.
 */
#include "dec_driver.h"

#include <cstring>
#include <memory>

#include "ozm_player/ozm_queue.h"

namespace dectest {

namespace {
// One picture buffer and record, reused: the driver copies each picture as soon as it comes.
thread_local std::vector<uint8_t> t_buffer;
thread_local mif_video_frame t_frame;
// Set by decode_all for its own thread only, so give_buffer must be called on that thread to see
// the film's size.
thread_local size_t t_buffer_size = 1920 * 1088 * 4;
}  // namespace

int32_t give_buffer(ozm_dec_slot_words *, mif_video_frame **out) {
  // The buffer only grows; a smaller film after a larger one keeps the larger buffer.
  if (t_buffer.size() < t_buffer_size) t_buffer.assign(t_buffer_size, 0);
  t_frame = mif_video_frame{t_buffer.data(), 0, 0};
  *out = &t_frame;
  return 0;
}

Decoded decode_all(const std::string &url, int32_t type, int max_packets) {
  Decoded r;
  ozm_dec_slot_words words;
  words.current_audio_time = INT64_MIN / 4;  // never late
  mif_handle *h = dec_create(0, url.c_str(), &words);
  if (h == nullptr) return r;
  r.analyzed = dec_analyze_info(h, 0, 0);
  if (r.analyzed != 1) {
    dec_close(h);
    dec_destroy(h);
    return r;
  }
  dec_get_decoder_format(h);
  dec_get_video_frame_type(h);
  r.width = dec_get_width(h);
  r.height = dec_get_height(h);
  dec_set_dst_video_frame_type(h, type);
  dec_get_stream_info(h, &r.video_index, &r.audio_index, &r.subtitle_index);
  r.channels = dec_get_num_of_channels(h);
  r.sample_rate = dec_get_sample_rate(h);

  // Four bytes a pixel is enough for RGBA, and so for the smaller YUV layouts: 307,264 bytes for
  // 320 by 240.
  t_buffer_size = size_t(r.width) * r.height * 4 + 64;

  auto take_picture = [&](mif_video_frame *f) {
    r.pictures.emplace_back(reinterpret_cast<const char *>(f->buffer), size_t(f->size));
    r.picture_times.push_back(f->pts);
  };
  ozm_queue *vq = queue_create_new(2000), *aq = queue_create_new(2000),
            *sq = queue_create_new(2000);
  int packets = 0;
  while (dec_separate_packet(h, vq, aq, sq) == 0) {
    while (auto *p = static_cast<mif_packet *>(queue_pop_new(vq))) {
      ++packets;
      // Stays in the record if the call sets no time.
      int64_t ts = INT64_MIN;
      dec_get_packet_ts(h, p, &ts);
      r.video_packet_times.push_back(ts);
      if (mif_video_frame *f = dec_decode_next_video_frame(h, p, give_buffer, &words)) {
        take_picture(f);
      }
      dec_free_packet(p);
    }
    while (auto *p = static_cast<mif_packet *>(queue_pop_new(aq))) {
      ++packets;
      if (mif_audio_frame *a = dec_decode_next_audio_frame(h, p)) {
        AudioRecord rec{std::vector<int16_t>(size_t(a->size) / 2), a->pts, a->bytes_per_second,
                        a->duration};
        std::memcpy(rec.samples.data(), a->data, rec.samples.size() * 2);
        r.audio.push_back(std::move(rec));
        mif_audio_frame_free(a);
      }
      dec_free_packet(p);
    }
    while (auto *p = static_cast<mif_packet *>(queue_pop_new(sq))) {
      ++packets;
      if (mif_subtitle_frame *s = dec_decode_next_subtitle_frame(h, p)) {
        r.subtitles.emplace_back(s->text);
        r.subtitle_times.push_back(s->pts);
        r.subtitle_ends.push_back(s->end);
        mif_subtitle_frame_free(s);
      }
      dec_free_packet(p);
    }
    // Checked after all three queues are empty, so the count may pass max_packets; zero means the
    // whole film.
    if (max_packets > 0 && packets >= max_packets) break;
  }
  // The pictures the decoder still holds.
  for (int i = 0; i < 64; ++i) {
    // A null packet asks for a held picture. The limit of 64 ends the loop even if the decoder
    // keeps giving them.
    mif_video_frame *f = dec_decode_next_video_frame(h, nullptr, give_buffer, &words);
    if (f == nullptr) break;
    take_picture(f);
  }
  queue_destory_new(vq);
  queue_destory_new(aq);
  queue_destory_new(sq);
  dec_close(h);
  dec_destroy(h);
  return r;
}

}  // namespace dectest
