// Demuxing a 100 MiB MP4 served by nginx on 127.0.0.1: through a fresh streaming task of the
// download manager and the byte source's io_ functions (the decoding core separating every
// packet, as "-c copy" reads them), beside the ffmpeg command line reading the same URL with its
// own HTTP client ("ffmpeg -i http://127.0.0.1:PORT/clip.mp4 -c copy -f null -"), one run each.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "media_clips.h"
#include "media_files.h"
#include "nginx_server.h"
#include "ozm_decoder/dec_proxy.h"
#include "ozm_io/ozm_io.h"
#include "ozm_player/ozm_queue.h"
#include "temp_dir.h"
#include "vzm/vz_interface/vz_task_calls.h"
#include "vzm/vz_interface/vz_task_data_calls.h"
#include "vzm/vz_interface/vz_vod_calls.h"

namespace {

// Noise keeps the pictures from compressing: 22 seconds make a little over 100 MiB.
constexpr int kSeconds = 22;

struct Site {
  qvtest::TempDir www, sys, cache;
  qvtest::NginxServer nginx;
  uint64_t size = 0;
  bool ready = false;
  int runs = 0;

  Site() {
    const std::string film = www.file("clip.mp4");
    if (!qvtest::make_film(film, qvtest::Film::kMp4, kSeconds,
                           "-vf noise=alls=100:allf=t -q:v 1 -qmin 1"))
      return;
    size = std::filesystem::file_size(film);
    if (!nginx.start(www.path())) return;
    if (vzm_init(sys.path().c_str(), uint32_t(sys.path().size())) != 0) return;
    vzm_set_download_path(sys.path().c_str(), uint32_t(sys.path().size()));
    vzm_set_vod_cache_path(cache.path().c_str(), uint32_t(cache.path().size()));
    vzm_init_network(0);
    io_init(nullptr);
    // The list answers 102403 while its store loads.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    uint32_t count = 0;
    while (vzm_get_all_task_ids(&count, nullptr) == 102403 &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ready = true;
  }
  ~Site() {
    if (ready) vzm_uninit();
  }
  // A name of its own for each run (a hard link to the film): every run downloads afresh.
  std::string fresh_url() {
    const std::string name = "clip" + std::to_string(++runs) + ".mp4";
    std::error_code error;
    std::filesystem::create_hard_link(www.file("clip.mp4"), www.file(name), error);
    return nginx.url("/" + name);
  }
};

Site &site() {
  static Site s;
  return s;
}

// Every packet of the film through the decoding core over the io_ functions; the packet count.
int64_t demux_once(const std::string &url) {
  static const mif_io_ops ops = {
      [](const char *n) -> void * { return io_open(n); },
      [](void *h) { io_close(static_cast<io_handle *>(h)); },
      nullptr,
      [](void *b, int32_t n, void *h) { return io_read(b, n, static_cast<io_handle *>(h)); },
      [](int64_t at, void *h) { return io_seek(at, static_cast<io_handle *>(h)); },
      [](void *h) { return io_get_length(static_cast<io_handle *>(h)); }};
  dec_init(&ops);
  ozm_dec_slot_words words;
  mif_handle *h = dec_create(0, url.c_str(), &words);
  if (h == nullptr) return -1;
  int64_t packets = -1;
  if (dec_analyze_info(h, 0, 0) == 1) {
    packets = 0;
    ozm_queue *q[3] = {queue_create_new(4000), queue_create_new(4000), queue_create_new(100)};
    while (dec_separate_packet(h, q[0], q[1], q[2]) == 0) {
      for (ozm_queue *one : q) {
        while (void *p = queue_pop_new(one)) {
          ++packets;
          dec_free_packet(static_cast<mif_packet *>(p));
        }
      }
    }
    for (ozm_queue *one : q) queue_destory_new(one);
  }
  dec_close(h);
  dec_destroy(h);
  return packets;
}

void BM_StreamingTaskAndByteSource(benchmark::State &state) {
  Site &s = site();
  if (!s.ready) {
    state.SkipWithError("no film or no nginx (are ffmpeg and nginx installed?)");
    return;
  }
  int64_t packets = 0;
  for (auto _ : state) {
    packets = demux_once(s.fresh_url());
    if (packets <= 0) state.SkipWithError("the film did not demux");
  }
  state.counters["packets"] = double(packets);
  state.counters["MiB"] = double(s.size) / (1 << 20);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.size));
}

void BM_FfmpegCommandLineOverHttp(benchmark::State &state) {
  Site &s = site();
  if (!s.ready) {
    state.SkipWithError("no film or no nginx (are ffmpeg and nginx installed?)");
    return;
  }
  for (auto _ : state) {
    const std::vector<std::string> argv = {"ffmpeg", "-v",   "error", "-i",   s.fresh_url(),
                                           "-c",     "copy", "-f",    "null", "-"};
    if (!qvtest::run_tool(argv)) state.SkipWithError("ffmpeg failed");
  }
  state.counters["MiB"] = double(s.size) / (1 << 20);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.size));
}

BENCHMARK(BM_StreamingTaskAndByteSource)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FfmpegCommandLineOverHttp)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
