// Time to the first picture of a local film: our small program (tools/first_picture.cpp) opens
// it through the playback engine and exits at its first picture, beside
// "ffmpeg -i film -frames:v 1 -f null -"; both are started as processes, in one run.
#include <benchmark/benchmark.h>

#include <string>

#include "media_clips.h"
#include "temp_dir.h"

namespace {

const std::string &film() {
  static qvtest::TempDir dir;
  static const std::string path = [] {
    std::string p = dir.file("film.mp4");
    bool ok = qvtest::make_clip(
        p, {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=10", "-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=44100:duration=10", "-c:v", "libx264", "-preset",
            "veryfast", "-g", "50", "-pix_fmt", "yuv420p", "-c:a", "aac"});
    return ok ? p : std::string();
  }();
  return path;
}

void run(benchmark::State &state, const std::vector<std::string> &argv) {
  if (film().empty()) {
    state.SkipWithError("ffmpeg could not make the film");
    return;
  }
  for (auto _ : state) {
    if (!qvtest::run_tool(argv)) {
      state.SkipWithError("the program failed");
      return;
    }
  }
}

void BM_OurFirstPicture(benchmark::State &state) {
  run(state, {OZM_FIRST_PICTURE_TOOL, film()});
}

void BM_FfmpegFirstPicture(benchmark::State &state) {
  run(state, {"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", film(), "-frames:v", "1", "-f",
              "null", "-"});
}

BENCHMARK(BM_OurFirstPicture)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_FfmpegFirstPicture)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
