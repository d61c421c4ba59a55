// Play while downloading: the time from the player's first read to its first decoded frame.
// ffmpeg (`-frames:v 1 -f null -`) reads a 60-second FLV through the test bridge while the
// engine downloads it from nginx on 127.0.0.1 at 256 KiB/s per connection, beside the same
// ffmpeg reading the file straight from nginx at the same rate, in one run. Each iteration is a
// new task in a fresh folder; the time is ffmpeg's run, which starts with its first read.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_files.h"
#include "build/engine_api.h"
#include "interface/qv_network.h"
#include "media_files.h"
#include "nginx_server.h"
#include "task_manager/task_manager.h"
#include "temp_dir.h"
#include "vod_bridge.h"
#include "vod_data_manager/vdm_engine.h"

namespace {

constexpr uint32_t kRate = 256 * 1024;

struct Server {
  qvtest::TempDir www;
  qvtest::NginxServer nginx;
  uint64_t size = 0;
  bool ok = false;
  Server() {
    std::string path = www.path() + "/film.flv";
    ok = qvtest::make_film(path, qvtest::Film::kFlv, 60) && nginx.start(www.path());
    if (ok) size = std::filesystem::file_size(path);
  }
  std::string url() const { return nginx.url("/rate/" + std::to_string(kRate) + "/film.flv"); }
};

Server &server() {
  static Server s;
  return s;
}

// Seconds that ffmpeg takes to decode the first video frame of url.
double first_frame(const std::string &url) {
  auto start = std::chrono::steady_clock::now();
  bool ok = qvtest::run_command("ffmpeg -nostdin -hide_banner -loglevel error -i '" + url +
                                "' -frames:v 1 -f null - >/dev/null 2>&1");
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return ok ? s : -1;
}

void BM_FirstFrameThroughEngine(benchmark::State &state) {
  Server &srv = server();
  if (!srv.ok) {
    state.SkipWithError("no film or nginx");
    return;
  }
  vdm_register_engine_handlers();
  qv_init_network(0, nullptr);
  qv_check_net_connection_result(0);
  qv_set_net_type(QV_NET_TYPE_WIFI);
  if (vz_init(nullptr) != 0) {
    state.SkipWithError("no engine");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    qvtest::TempDir out;
    std::string url = srv.url(), dir = out.path() + "/";
    uint32_t id = 0;
    int32_t ret = vz_create_new_task_by_url(url.c_str(), static_cast<uint32_t>(url.size()), nullptr,
                                            0, nullptr, 0, dir.c_str(),
                                            static_cast<uint32_t>(dir.size()), "film.flv", 8, &id);
    if (ret == 0) ret = vz_start_task(id);
    qvtest::VodBridge bridge;
    if (ret != 0 || !bridge.start(srv.size, [id](uint64_t at, uint64_t n, char *b, uint32_t ms) {
          return vz_vod_read_file(id, at, n, b, ms);
        })) {
      state.SkipWithError("no task or bridge");
      break;
    }
    state.ResumeTiming();
    double s = first_frame(bridge.url("film.flv"));
    state.PauseTiming();
    if (s < 0) state.SkipWithError("ffmpeg failed");
    state.SetIterationTime(s);
    bridge.stop();
    vz_stop_vod(id, -1);
    vz_stop_task(id);
    vz_delete_task(id);
    benchfiles::delete_task_dir(dir, "film.flv");
    state.ResumeTiming();
  }
  vz_uninit();
  qv_uninit_network();
  vdm_unregister_engine_handlers();
}
BENCHMARK(BM_FirstFrameThroughEngine)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

void BM_FirstFrameStraightFromNginx(benchmark::State &state) {
  Server &srv = server();
  if (!srv.ok) {
    state.SkipWithError("no film or nginx");
    return;
  }
  for (auto _ : state) {
    double s = first_frame(srv.url());
    if (s < 0) state.SkipWithError("ffmpeg failed");
    state.SetIterationTime(s);
  }
}
BENCHMARK(BM_FirstFrameStraightFromNginx)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
