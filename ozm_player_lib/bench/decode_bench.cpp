// Decoding a 1080p H.264 film through the decoder proxy (packets separated, every picture
// decoded and delivered as yuv420p into a buffer) beside the ffmpeg command line decoding the
// same film to nothing ("-f null") with our thread count and skip levels, in one run: once with
// the skip levels the device rule gives this machine, once with none on both sides.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "bench_film.h"
#include "media_clips.h"
#include "ozm_base/ozm_base.h"
#include "ozm_decoder/dec_proxy.h"
#include "ozm_decoder/ffmpeg_dec.h"
#include "ozm_decoder/ffmpeg_dec_internal.h"
#include "ozm_player/ozm_queue.h"
#include "temp_dir.h"

namespace {

const int kSeconds = 4;

const std::string &film() {
  static qvtest::TempDir dir;
  static const std::string path = [] {
    std::string p = dir.file("film_1080p.mp4");
    return benchfilm::make_film_1080p(p, kSeconds) ? p : std::string();
  }();
  return path;
}

// The skip levels our rule gives a 1920x1080 H.264 film on this machine.
void our_levels(int *loop_filter, int *frame) {
  AVCodecContext *ctx = avcodec_alloc_context3(nullptr);
  init_codec_skip_frame_level(AV_CODEC_ID_H264, 1920, 1080, ctx);
  *loop_filter = ctx->skip_loop_filter;
  *frame = ctx->skip_frame;
  avcodec_free_context(&ctx);
}

std::vector<uint8_t> g_buffer(1920 * 1080 * 4);
mif_video_frame g_frame;
int32_t give_buffer(ozm_dec_slot_words *, mif_video_frame **out) {
  g_frame = mif_video_frame{g_buffer.data(), 0, 0};
  *out = &g_frame;
  return 0;
}

// One pass over the film; the number of pictures delivered.
int64_t decode_once(bool device_levels) {
  ozm_dec_slot_words words;
  words.current_audio_time = INT64_MIN / 4;
  mif_handle *h = dec_create(0, film().c_str(), &words);
  if (dec_analyze_info(h, 0, 0) != 1) return -1;
  if (!device_levels) {
    AVCodecContext *ctx = static_cast<ffmpeg_dec *>(h)->video_ctx;
    ctx->skip_loop_filter = ctx->skip_frame = ctx->skip_idct = AVDISCARD_DEFAULT;
  }
  dec_set_dst_video_frame_type(h, MIF_VFT_YUV420P);
  ozm_queue *q[3] = {queue_create_new(200), queue_create_new(2000), queue_create_new(200)};
  int64_t pictures = 0;
  while (dec_separate_packet(h, q[0], q[1], q[2]) == 0) {
    while (void *p = queue_pop_new(q[0])) {
      if (dec_decode_next_video_frame(h, static_cast<mif_packet *>(p), give_buffer, &words)) {
        ++pictures;
      }
      dec_free_packet(static_cast<mif_packet *>(p));
    }
  }
  while (dec_decode_next_video_frame(h, nullptr, give_buffer, &words) != nullptr) ++pictures;
  for (ozm_queue *one : q) queue_destory_new(one);
  dec_close(h);
  dec_destroy(h);
  return pictures;
}

void BM_DecoderProxy(benchmark::State &state) {
  if (film().empty() || dec_init(nullptr) != 1) {
    state.SkipWithError("no film (is ffmpeg installed?)");
    return;
  }
  int64_t pictures = 0;
  for (auto _ : state) pictures = decode_once(state.range(0) != 0);
  state.counters["pictures"] = double(pictures);
  state.counters["threads"] = ozm_get_cpu_count() > 16 ? 16 : ozm_get_cpu_count();
}

void BM_FfmpegCommandLine(benchmark::State &state) {
  if (film().empty()) {
    state.SkipWithError("no film (is ffmpeg installed?)");
    return;
  }
  int loop_filter = 0, frame = 0;
  if (state.range(0) != 0) our_levels(&loop_filter, &frame);
  const int threads = ozm_get_cpu_count() > 16 ? 16 : ozm_get_cpu_count();
  const std::vector<std::string> argv = {"ffmpeg",
                                         "-v",
                                         "error",
                                         "-threads",
                                         std::to_string(threads),
                                         "-skip_loop_filter",
                                         std::to_string(loop_filter),
                                         "-skip_idct",
                                         std::to_string(frame),
                                         "-skip_frame",
                                         std::to_string(frame),
                                         "-i",
                                         film(),
                                         "-map",
                                         "0:v",
                                         "-f",
                                         "null",
                                         "-"};
  for (auto _ : state) {
    if (!qvtest::run_tool(argv)) state.SkipWithError("ffmpeg failed");
  }
  state.counters["skip_loop_filter"] = loop_filter;
  state.counters["skip_frame"] = frame;
}

BENCHMARK(BM_DecoderProxy)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FfmpegCommandLine)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
