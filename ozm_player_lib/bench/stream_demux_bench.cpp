// Demuxing a 100 MiB MP4 served by nginx on 127.0.0.1: through a fresh streaming task of the
// download manager and the byte source's io_ functions (the decoding core separating every
// packet, as "-c copy" reads them), beside the ffmpeg command line reading the same URL with its
// own HTTP client ("ffmpeg -i http://127.0.0.1:PORT/clip.mp4 -c copy -f null -"), in turns
// (LUMBRA_BENCH_ROUNDS rounds, 5 by default). A second row splits our time: the film downloaded
// by an ordinary task with nobody reading, and the demux of a download already finished.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.h"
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

// What nginx sent for one URL path: the requests and the body bytes.
struct Sent {
  int requests = 0;
  uint64_t bytes = 0;
};
Sent sent_for(const qvtest::NginxServer &nginx, const std::string &path) {
  Sent sent;
  std::istringstream lines(nginx.ranges_log());
  std::string line;
  const std::string key = " " + path + " ";
  while (std::getline(lines, line)) {
    if (line.find(key) == std::string::npos) continue;
    ++sent.requests;
    const size_t last = line.rfind(' ');
    if (last != std::string::npos)
      sent.bytes += std::strtoull(line.c_str() + last + 1, nullptr, 10);
  }
  return sent;
}

// Ours and the ffmpeg command line in turns, each on a fresh name: the medians of the rounds,
// their ratio, and how many requests and how many times the film nginx sent to ours.
void BM_StreamingTaskVsFfmpegInTurns(benchmark::State &state) {
  Site &s = site();
  if (!s.ready) {
    state.SkipWithError("no film or no nginx (are ffmpeg and nginx installed?)");
    return;
  }
  std::vector<double> requests, sent_x;
  int64_t packets = 0;
  auto ours = [&](double *wall, double *cpu) {
    const std::string url = s.fresh_url();
    const double cpu0 = qv_bench::cpu_seconds(RUSAGE_SELF);
    const auto t0 = std::chrono::steady_clock::now();
    packets = demux_once(url);
    *wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    *cpu = qv_bench::cpu_seconds(RUSAGE_SELF) - cpu0;
    const Sent sent = sent_for(s.nginx, url.substr(url.rfind('/')));
    requests.push_back(sent.requests);
    sent_x.push_back(double(sent.bytes) / double(s.size));
    return packets > 0;
  };
  auto ffmpeg = [&](double *wall, double *cpu) {
    const std::vector<std::string> argv = {"ffmpeg", "-v",   "error", "-i",   s.fresh_url(),
                                           "-c",     "copy", "-f",    "null", "-"};
    const double cpu0 = qv_bench::cpu_seconds(RUSAGE_CHILDREN);
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = qvtest::run_tool(argv);
    *wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    *cpu = qv_bench::cpu_seconds(RUSAGE_CHILDREN) - cpu0;
    return ok;
  };
  qv_bench::run_in_turns(state, qv_bench::turn_rounds(5), "ffmpeg_wall_s", "ffmpeg_cpu_s", ours,
                         ffmpeg);
  state.counters["packets"] = double(packets);
  state.counters["MiB"] = double(s.size) / (1 << 20);
  state.counters["requests"] = qv_bench::median(requests);
  state.counters["sent_x"] = qv_bench::median(sent_x);
}

BENCHMARK(BM_StreamingTaskVsFfmpegInTurns)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Where the streaming demux's time goes, in rounds beside curl to the disk (curl_wall_s): the same
// film downloaded by an ordinary task of the same manager with nobody reading (plain_wall_s, from
// the creation to the finished state), then the demux of that finished download, read from its
// file (whole_wall_s).
void BM_StreamingSplit(benchmark::State &state) {
  Site &s = site();
  if (!s.ready) {
    state.SkipWithError("no film or no nginx (are ffmpeg and nginx installed?)");
    return;
  }
  std::vector<double> plain, whole, curl;
  for (auto _ : state) {
    for (int i = 0; i < qv_bench::turn_rounds(5); ++i) {
      const std::string url = s.fresh_url();
      vzm_create_task_param p{};
      p._task_type = DT_TASK_TYPE_URL;
      p._url = url.c_str();
      p._url_len = uint32_t(url.size());
      uint32_t id = 0;
      const auto t0 = std::chrono::steady_clock::now();
      int32_t ret = 0;
      while ((ret = vzm_create_task(&p, &id)) == DT_ERR_BUSY)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (ret != 0) {
        state.SkipWithError("the plain task was not created");
        return;
      }
      const auto deadline = t0 + std::chrono::seconds(120);
      for (;;) {
        vzm_task_info info{};
        const int32_t got = vzm_get_task_info(id, &info);
        if (got == 0 && info._state == DT_TASK_STATE_FINISHED) break;
        if ((got == 0 && info._state == DT_TASK_STATE_FAILED) ||
            std::chrono::steady_clock::now() > deadline) {
          state.SkipWithError("the plain task did not finish");
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      plain.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      const auto t1 = std::chrono::steady_clock::now();
      if (demux_once(url) <= 0) {
        state.SkipWithError("the demux of the whole file failed");
        return;
      }
      whole.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count());
      double w = 0, c = 0;
      qv_bench::run_curl(s.cache.file("curl.out"), s.fresh_url(), &w, &c);
      curl.push_back(w);
    }
  }
  state.counters["plain_wall_s"] = qv_bench::median(plain);
  state.counters["whole_wall_s"] = qv_bench::median(whole);
  state.counters["curl_wall_s"] = qv_bench::median(curl);
}

BENCHMARK(BM_StreamingSplit)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
