// Showing 1280 x 720 YUV 4:2:0 frames: our renderer (upload into its textures, convert on the
// graphics processor while drawing; headless, Mesa's software rasteriser through EGL
// surfaceless, waiting for each frame to be finished) beside FFmpeg's swscale converting the
// same frames to RGBA on the processor, in one run. Items are frames.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "interface/linux/es2_renderer.h"
#include "ozm_base/ozm_base.h"
#include "platform/gl_context.h"
#include "platform/gl_thread.h"

namespace {

constexpr int32_t kWidth = 1280;
constexpr int32_t kHeight = 720;
constexpr int32_t kFrameCount = 8;
constexpr size_t kFrameBytes = size_t(kWidth) * kHeight * 3 / 2;

// A few different frames, so that no frame is served from a cache.
const std::vector<std::vector<uint8_t>> &frames() {
  static std::vector<std::vector<uint8_t>> all = [] {
    std::vector<std::vector<uint8_t>> f(kFrameCount, std::vector<uint8_t>(kFrameBytes));
    std::mt19937 rng(11);
    for (auto &frame : f) {
      for (uint8_t &b : frame) b = uint8_t(16 + rng() % 220);
    }
    return f;
  }();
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
  renderer.reset();
}
BENCHMARK(BM_RendererUploadAndDraw)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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

BENCHMARK_MAIN();
