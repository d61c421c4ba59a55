// Fuzzes the decoder on arbitrary bytes given as a film through the byte-source functions:
// create, analyze, separate every packet and decode it, seek once, close and destroy.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "ozm_decoder/dec_proxy.h"
#include "ozm_player/ozm_queue.h"

namespace {

// A read position over bytes it does not own; pos stays within 0..size, which the subtraction in
// mem_read relies on.
struct Memory {
  const uint8_t *data;
  size_t size;
  size_t pos;
};
// The open callback receives just a name, so the current input reaches it through these two, set
// before dec_create.
const uint8_t *g_data;
size_t g_size;

void *mem_open(const char *) {
  return new Memory{g_data, g_size, 0};
}
void mem_close(void *h) {
  delete static_cast<Memory *>(h);
}
int32_t mem_read(void *buf, int32_t size, void *h) {
  auto *m = static_cast<Memory *>(h);
  // The end is reported as -1, not 0. With 10 bytes and pos 8, a request for 4 returns 2 and the
  // next one -1.
  if (m->pos >= m->size) return -1;
  size_t n = m->size - m->pos < size_t(size) ? m->size - m->pos : size_t(size);
  std::memcpy(buf, m->data + m->pos, n);
  m->pos += n;
  return int32_t(n);
}
int64_t mem_seek(int64_t offset, void *h) {
  auto *m = static_cast<Memory *>(h);
  // Out-of-range targets are clamped: in 10 bytes, -3 goes to 0 and 15 goes to 10.
  m->pos = offset < 0 ? 0 : size_t(offset) > m->size ? m->size : size_t(offset);
  return int64_t(m->pos);
}
int64_t mem_length(void *h) {
  return int64_t(static_cast<Memory *>(h)->size);
}
const mif_io_ops kOps = {mem_open, mem_close, nullptr, mem_read, mem_seek, mem_length};

int32_t give_buffer(ozm_dec_slot_words *, mif_video_frame **out) {
  // 1 << 24 bytes is 16 MiB, the same limit the driver checks before decoding; each picture
  // overwrites the last.
  static std::vector<uint8_t> buffer(1 << 24);
  static mif_video_frame frame;
  frame = mif_video_frame{buffer.data(), 0, 0};
  *out = &frame;
  return 0;
}

// Empties the three queues, freeing each packet after its decoder has used it.
void decode(mif_handle *h, ozm_queue **q, ozm_dec_slot_words *words) {
  while (void *p = queue_pop_new(q[0])) {
    dec_decode_next_video_frame(h, static_cast<mif_packet *>(p), give_buffer, words);
    dec_free_packet(static_cast<mif_packet *>(p));
  }
  while (void *p = queue_pop_new(q[1])) {
    mif_audio_frame_free(dec_decode_next_audio_frame(h, static_cast<mif_packet *>(p)));
    dec_free_packet(static_cast<mif_packet *>(p));
  }
  while (void *p = queue_pop_new(q[2])) {
    mif_subtitle_frame_free(dec_decode_next_subtitle_frame(h, static_cast<mif_packet *>(p)));
    dec_free_packet(static_cast<mif_packet *>(p));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = [] {
    av_log_set_level(AV_LOG_QUIET);
    return dec_init(&kOps) == 1;
  }();
  // Without this stop, a failed start would let inputs pass untested.
  if (!ready) abort();
  g_data = data;
  g_size = size;
  ozm_dec_slot_words words;
  words.current_audio_time = INT64_MIN / 4;
  mif_handle *h = dec_create(0, "http://fuzz/film", &words);
  if (dec_analyze_info(h, 0, 0) == 1) {
    // Pictures of at most 16 MiB: the geometry must fit the buffer the driver gives.
    if (int64_t(dec_get_width(h)) * dec_get_height(h) * 4 <= (1 << 24)) {
      dec_set_dst_video_frame_type(h, MIF_VFT_YUV420P);
      ozm_queue *q[3] = {queue_create_new(64), queue_create_new(64), queue_create_new(64)};
      // The cap bounds the time spent on one input. Queues are drained each round, so the seek at
      // i == 20 comes with none of the earlier packets waiting.
      for (int i = 0; i < 200 && dec_separate_packet(h, q[0], q[1], q[2]) == 0; ++i) {
        decode(h, q, &words);
        if (i == 20) dec_seek(h, 1);
      }
      // Takes whatever the last separating call left behind, before the queues are destroyed.
      decode(h, q, &words);
      for (ozm_queue *one : q) queue_destory_new(one);
    }
  }
  dec_close(h);
  dec_destroy(h);
  return 0;
}
