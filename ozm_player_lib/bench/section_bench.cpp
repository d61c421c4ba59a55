// A 1080p H.264 film through the section path (its video re-muxed into MP4 sections and decoded
// by the section reader, every picture delivered as NV12) beside the FFmpeg set decoding the same
// film packet by packet into NV12 (no skip levels), and beside "ffmpeg -i film -f null -", in one
// run.
#include <benchmark/benchmark.h>

#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "bench_film.h"
#include "media_clips.h"
#include "ozm_base/ozm_base.h"
#include "ozm_decoder/dec_proxy.h"
#include "ozm_decoder/ffmpeg_dec_internal.h"
#include "ozm_decoder/i264_dec.h"
#include "ozm_player/ozm_queue.h"
#include "temp_dir.h"

namespace {

const int kSeconds = 12;

qvtest::TempDir &folder() {
  static qvtest::TempDir dir;
  return dir;
}

const std::string &film() {
  static const std::string path = [] {
    std::string p = folder().file("film_1080p.mp4");
    return benchfilm::make_film_1080p(p, kSeconds) ? p : std::string();
  }();
  return path;
}

std::vector<uint8_t> g_buffer(2048 * 1088 * 4);
mif_video_frame g_frame;
int32_t give_buffer(ozm_dec_slot_words *, mif_video_frame **out) {
  g_frame = mif_video_frame{g_buffer.data(), 0, 0};
  *out = &g_frame;
  return 0;
}

struct Queues {
  ozm_queue *video = queue_create_new(200), *audio = queue_create_new(2000),
            *subtitle = queue_create_new(200), *decoded = queue_create_new(50);
  ~Queues() {
    for (ozm_queue *q : {video, audio, subtitle, decoded}) {
      while (void *p = queue_pop_new(q)) dec_free_packet(static_cast<mif_packet *>(p));
      queue_destory_new(q);
    }
  }
};

// Installs the set of a system version; false when the decoder cannot start.
bool use_version(const char *version) {
  ozm_set_device_facts_for_test(0, 768, version);
  i264_set_home_folder(folder().path().c_str());
  return dec_init(nullptr) == 1;
}

// One pass through the section path; the number of pictures delivered.
int64_t sections_once() {
  Queues q;
  ozm_dec_slot_words words;
  words.current_audio_time = INT64_MIN / 4;
  words.video_packets = q.video;
  words.audio_packets = q.audio;
  words.subtitle_packets = q.subtitle;
  words.decoded_audio = q.decoded;
  mif_handle *h = dec_create(0, film().c_str(), &words);
  if (h == nullptr || dec_analyze_info(h, 0, 0) != 1 ||
      dec_get_decoder_format(h) != MIF_DEC_FORMAT_HARDWARE)
    return -1;
  dec_set_dst_video_frame_type(h, MIF_VFT_NV12);
  int64_t pictures = 0;
  while (words.pictures_exhausted.load() == 0) {
    dec_call_func(h, 3, 0);
    if (dec_decode_next_video_frame(h, nullptr, give_buffer, &words) != nullptr)
      ++pictures;
    else
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  dec_close(h);
  dec_destroy(h);
  return pictures;
}

// One pass through the FFmpeg set, delivering NV12 as the section path does.
int64_t ffmpeg_set_once() {
  Queues q;
  ozm_dec_slot_words words;
  words.current_audio_time = INT64_MIN / 4;
  mif_handle *h = dec_create(0, film().c_str(), &words);
  if (h == nullptr || dec_analyze_info(h, 0, 0) != 1) return -1;
  AVCodecContext *ctx = static_cast<ffmpeg_dec *>(h)->video_ctx;
  ctx->skip_loop_filter = ctx->skip_frame = ctx->skip_idct = AVDISCARD_DEFAULT;
  dec_set_dst_video_frame_type(h, MIF_VFT_NV12);
  int64_t pictures = 0;
  while (dec_separate_packet(h, q.video, q.audio, q.subtitle) == 0) {
    while (void *p = queue_pop_new(q.video)) {
      if (dec_decode_next_video_frame(h, static_cast<mif_packet *>(p), give_buffer, &words))
        ++pictures;
      dec_free_packet(static_cast<mif_packet *>(p));
    }
  }
  while (dec_decode_next_video_frame(h, nullptr, give_buffer, &words) != nullptr) ++pictures;
  dec_close(h);
  dec_destroy(h);
  return pictures;
}

void BM_SectionPath(benchmark::State &state) {
  if (film().empty() || !use_version("4.1")) {
    state.SkipWithError("no film (is ffmpeg installed?)");
    return;
  }
  int64_t pictures = 0;
  for (auto _ : state) pictures = sections_once();
  if (pictures < 0) state.SkipWithError("the film did not take the section path");
  state.counters["pictures"] = double(pictures);
}

void BM_FfmpegSet(benchmark::State &state) {
  if (film().empty() || !use_version("4.0.2")) {
    state.SkipWithError("no film (is ffmpeg installed?)");
    return;
  }
  int64_t pictures = 0;
  for (auto _ : state) pictures = ffmpeg_set_once();
  state.counters["pictures"] = double(pictures);
}

void BM_FfmpegCommandLine(benchmark::State &state) {
  if (film().empty()) {
    state.SkipWithError("no film (is ffmpeg installed?)");
    return;
  }
  for (auto _ : state) {
    if (!qvtest::run_tool({"ffmpeg", "-v", "error", "-i", film(), "-f", "null", "-"}))
      state.SkipWithError("ffmpeg failed");
  }
}

BENCHMARK(BM_SectionPath)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FfmpegSet)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FfmpegCommandLine)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
