// Showing 1280 x 720 YUV 4:2:0 frames: our renderer (upload into its textures, convert on the
// graphics processor while drawing; headless, Mesa's software rasteriser through EGL
// surfaceless, waiting for each frame to be finished) beside FFmpeg's swscale converting the
// same frames to RGBA on the processor, in one run. Items are frames. Mesa's rasteriser starts one
// thread per core it may use unless LP_NUM_THREADS says otherwise, so the figure depended on the
// machine and its load: the program sets LP_NUM_THREADS (kRasteriserThreads unless the
// environment sets it) and reports it as the "rasteriser_threads" counter and in the context.
//
// The picture the renderer draws in memory when the screen is put together there (a 1280x720
// and a 640x360 film in a 1024x768 layer): draw_yuv_picture beside the plain per-pixel table
// rule it replaced, timed in turns.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "interface/linux/es2_renderer.h"
#include "interface/linux/yuv_picture.h"
#include "ozm_base/ozm_base.h"
#include "platform/gl_context.h"
#include "platform/gl_thread.h"
#include "yuv_picture_reference.h"

namespace {

constexpr int32_t kWidth = 1280;
constexpr int32_t kHeight = 720;
constexpr int32_t kFrameCount = 8;
constexpr size_t kFrameBytes = size_t(kWidth) * kHeight * 3 / 2;
constexpr int kRasteriserThreads = 4;

// A few different frames, so that no frame is served from a cache.
std::vector<std::vector<uint8_t>> make_frames(size_t bytes) {
  std::vector<std::vector<uint8_t>> f(kFrameCount, std::vector<uint8_t>(bytes));
  std::mt19937 rng(11);
  for (auto &frame : f) {
    for (uint8_t &b : frame) b = uint8_t(16 + rng() % 220);
  }
  return f;
}

const std::vector<std::vector<uint8_t>> &frames() {
  static const std::vector<std::vector<uint8_t>> all = make_frames(kFrameBytes);
  return all;
}

// state.range(0) 1: a logo is shown over the video, so each picture also mixes in the overlays.
void BM_RendererUploadAndDraw(benchmark::State &state) {
  std::string error;
  auto gl = platform::GlThread::start(platform::create_surfaceless_gl_context(&error), &error);
  if (gl == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
  ozm_set_video_frame_type(kWidth, OZM_FRAME_TYPE_YUV420P);
  auto renderer = ES2Renderer::create(gl.get());
  const rect area = {0, 0, kWidth, kHeight};
  if (renderer == nullptr || !renderer->resize_from_layer(kWidth, kHeight) ||
      renderer->set_video_rect(&area, &area) != 0) {
    state.SkipWithError("the renderer cannot be made");
    return;
  }
  // A 64 x 32 opaque red logo near the top left corner.
  const std::vector<uint8_t> logo(64 * 32 * 4, 0xFF);
  const rect logo_rect = {16, 16, 80, 48};
  const eui_size logo_size = {64, 32};
  if (state.range(0) != 0 && renderer->set_video_logo(&logo_rect, logo.data(), &logo_size) != 0) {
    state.SkipWithError("the logo cannot be set");
    return;
  }
  const auto &f = frames();
  // One picture before the timing: the rasteriser compiles the program's code at its first draw.
  renderer->render_buffer(f[0].data(), int64_t(f[0].size()), kHeight, kWidth, kWidth / 2,
                          kWidth / 2);
  renderer->finish();
  int32_t i = 0;
  for (auto _ : state) {
    const std::vector<uint8_t> &frame = f[i++ % kFrameCount];
    if (renderer->render_buffer(frame.data(), int64_t(frame.size()), kHeight, kWidth, kWidth / 2,
                                kWidth / 2) != 0) {
      state.SkipWithError("a frame was refused");
      break;
    }
    renderer->finish();  // the picture is drawn, not only queued
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["rasteriser_threads"] = double(atoi(getenv("LP_NUM_THREADS")));
  renderer.reset();
}
BENCHMARK(BM_RendererUploadAndDraw)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

double thread_cpu_s() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// state.range(0) x state.range(1) YUV420P frames into a 1024x768 layer, laid out by a renderer
// (whole picture, letterboxed). Counters: medians of ours and the per-pixel rule, wall and CPU.
void BM_PictureInMemoryInTurns(benchmark::State &state) {
  const int32_t w = int32_t(state.range(0)), h = int32_t(state.range(1));
  std::string error;
  auto gl = platform::GlThread::start(platform::create_surfaceless_gl_context(&error), &error);
  if (gl == nullptr) return state.SkipWithError(error.c_str());
  ozm_set_video_frame_type(w, OZM_FRAME_TYPE_YUV420P);
  auto renderer = ES2Renderer::create(gl.get());
  const rect layer = {0, 0, 1024, 768}, film = {0, 0, w, h};
  if (renderer == nullptr || !renderer->resize_from_layer(1024, 768) ||
      renderer->set_video_rect(&layer, &film) != 0) {
    return state.SkipWithError("the renderer cannot be made");
  }
  const std::vector<std::vector<uint8_t>> f = make_frames(size_t(w) * h * 3 / 2);
  if (renderer->render_buffer(f[0].data(), int64_t(f[0].size()), h, w, w / 2, w / 2) != 0) {
    return state.SkipWithError("a frame was refused");
  }
  const ES2RendererState s = renderer->state();
  const float *tc = s.sprite_texcoords;
  const YuvLayout at{s.texture_size_x_real, s.texture_size_y, s.picture_x, s.picture_y,
                     s.chroma_x, s.chroma_y, tc[0], tc[1], tc[2], tc[5]};
  renderer.reset();
  platform::Image picture(1024, 768);
  std::vector<double> our_wall, our_cpu, ref_wall, ref_cpu;
  int32_t i = 0;
  auto timed = [&](auto draw, std::vector<double> *wall, std::vector<double> *cpu) {
    const uint8_t *p = f[size_t(i++ % kFrameCount)].data();
    const YuvPlanes planes{p, p + w * h, p + w * h * 5 / 4, w, w / 2, w / 2, w, h,
                           w / 2, h / 2, 1};
    const double cpu0 = thread_cpu_s();
    const auto t0 = std::chrono::steady_clock::now();
    draw(planes, at, &picture);
    wall->push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    cpu->push_back(thread_cpu_s() - cpu0);
    benchmark::DoNotOptimize(picture.pixels.data());
  };
  for (auto _ : state) {
    timed(draw_yuv_picture, &our_wall, &our_cpu);
    timed(qvtest::draw_yuv_reference, &ref_wall, &ref_cpu);
  }
  qv_bench::set_turn_counters(state, "per_pixel_wall_s", "per_pixel_cpu_s", our_wall, ref_wall,
                              our_cpu, ref_cpu);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PictureInMemoryInTurns)
    ->Args({1280, 720})
    ->Args({640, 360})
    ->Args({1024, 576})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_SwscaleToRgba(benchmark::State &state) {
  SwsContext *sws = sws_getContext(kWidth, kHeight, AV_PIX_FMT_YUV420P, kWidth, kHeight,
                                   AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (sws == nullptr) {
    state.SkipWithError("no swscale context");
    return;
  }
  std::vector<uint8_t> rgba(size_t(kWidth) * kHeight * 4);
  uint8_t *dst[4] = {rgba.data(), nullptr, nullptr, nullptr};
  int dst_stride[4] = {kWidth * 4, 0, 0, 0};
  const auto &f = frames();
  int32_t i = 0;
  for (auto _ : state) {
    const uint8_t *y = f[i++ % kFrameCount].data();
    const uint8_t *src[4] = {y, y + kWidth * kHeight, y + kWidth * kHeight * 5 / 4, nullptr};
    const int src_stride[4] = {kWidth, kWidth / 2, kWidth / 2, 0};
    sws_scale(sws, src, src_stride, 0, kHeight, dst, dst_stride);
    benchmark::DoNotOptimize(rgba.data());
  }
  state.SetItemsProcessed(state.iterations());
  sws_freeContext(sws);
}
BENCHMARK(BM_SwscaleToRgba)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  // Before the first graphics context: Mesa reads it when the rasteriser starts.
  setenv("LP_NUM_THREADS", std::to_string(kRasteriserThreads).c_str(), 0);
  benchmark::AddCustomContext("LP_NUM_THREADS", getenv("LP_NUM_THREADS"));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
