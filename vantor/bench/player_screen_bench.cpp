// The player screen in the running client (headless backend) beside mpv on the same local 720p
// MP4 (the first half red, the second blue): a play request to the first picture on the screen,
// and a drag on the progress bar, from its release to the first picture of the new place presented
// on the screen (the whole drag's time is a counter). mpv runs with
// --vo=null --ao=null: once with --frames=1 (start to first frame, the whole process), and once
// over its IPC socket, a seek timed to its "playback-restart" event. The seek is measured again on
// the same film streamed by nginx on 127.0.0.1: the client plays the address through a streaming
// task (a web film), mpv opens the same address with its own HTTP client.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "app.h"
#include "app_harness.h"
#include "iLumbraHDAppDelegate.h"
#include "interface/linux/video_gl.h"
#include "media_clips.h"
#include "nginx_server.h"
#include "platform/clock.h"
#include "platform/headless_backend.h"
#include "player.h"
#include "shell/app_module_scheduler.h"
#include "shell/history.h"
#include "temp_dir.h"

namespace {

using Harness = qvtest::AppHarness<iLumbraHDAppDelegate>;

qvtest::TempDir *g_dir = new qvtest::TempDir;

// "" when ffmpeg could not make it.
const std::string &film() {
  static std::string path = [] {
    const std::string p = g_dir->file("film720.mp4");
    const bool ok = qvtest::make_clip(p, {"-f",
                                          "lavfi",
                                          "-i",
                                          "color=c=red:size=1280x720:rate=25:duration=30",
                                          "-f",
                                          "lavfi",
                                          "-i",
                                          "color=c=blue:size=1280x720:rate=25:duration=30",
                                          "-f",
                                          "lavfi",
                                          "-i",
                                          "sine=frequency=440:sample_rate=44100:duration=60",
                                          "-filter_complex",
                                          "[0:v][1:v]concat=n=2:v=1:a=0[v]",
                                          "-map",
                                          "[v]",
                                          "-map",
                                          "2:a",
                                          "-c:v",
                                          "libx264",
                                          "-preset",
                                          "ultrafast",
                                          "-pix_fmt",
                                          "yuv420p",
                                          "-g",
                                          "25",
                                          "-c:a",
                                          "aac"});
    return ok ? p : std::string();
  }();
  return path;
}

// Started by the first streamed row; stopped by main, which ends without running destructors.
qvtest::NginxServer *g_nginx = nullptr;

// The film's address at nginx on 127.0.0.1; "" when the film or nginx is missing.
const std::string &film_url() {
  static std::string url = [] {
    g_nginx = new qvtest::NginxServer;
    if (film().empty() || !g_nginx->start(g_dir->path())) return std::string();
    return g_nginx->url("/film720.mp4");
  }();
  return url;
}

int g_main = 0;
const APP_MODULE_OPS kMain = {[](void **i) -> int32_t {
                                *i = &g_main;
                                return 0;
                              },
                              nullptr,
                              nullptr,
                              [](void *) -> int32_t { return 0; },
                              [](void *, void *) -> int32_t { return 0; },
                              [](void *, void *) -> int32_t { return 0; },
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};

// One client for the whole run, never stopped (as the screens' benchmark).
Harness &client() {
  static Harness *h = [] {
    setenv("ALSOFT_DRIVERS", "null", 1);
    // As the program's start does (main.cpp).
    video_gl_prepare();
    auto *c = new Harness(g_dir->path() + "/root", VANTOR_RESOURCES);
    c->start();
    app_module_scheduler_register_module(APP_MODULE_MAIN, &kMain);
    return c;
  }();
  return *h;
}

app_module_scheduler *scheduler() {
  app_module_scheduler *s = nullptr;
  app_module_get_module_scheduler(&s);
  return s;
}

bool red(uint32_t p) {
  return ((p >> 16) & 0xFF) > 160 && (p & 0xFF) < 90;
}
bool blue(uint32_t p) {
  return (p & 0xFF) > 160 && ((p >> 16) & 0xFF) < 90;
}

// A few passes of the loop (while pictures come it is never idle), then the screen's centre. The
// virtual clock follows the real time waited, so the client's timers run as they would: a play
// request that finds the engine still closing the film before is tried again 100 ms later, which
// on a clock standing still never came ("no picture" after 30 s).
template <typename Test>
bool wait_centre(Harness &h, Test test) {
  auto &clock = static_cast<platform::ManualClock &>(h.application().run_loop().clock());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto ticked = std::chrono::steady_clock::now();
  while (ticked < deadline) {
    for (int i = 0; i < 4 && h.application().run_loop().run_pass(0); ++i) {
    }
    platform::Image shot = h.snapshot();
    if (test(shot.at(512, 400))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto now = std::chrono::steady_clock::now();
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - ticked);
    if (waited.count() > 0) {
      clock.advance(uint64_t(waited.count()));
      ticked += waited;
    }
  }
  return false;
}

void advance(Harness &h, uint64_t ms) {
  static_cast<platform::ManualClock &>(h.application().run_loop().clock()).advance(ms);
  h.application().run_loop().run_pass(0);
}

std::string g_path_copy;
void play(Harness &h) {
  history *hist = nullptr;
  app_module_get_history(&hist);
  history_remove_wifi_movie_record(hist, film().c_str());
  g_path_copy = film();
  player_param p{};
  p.type = 3;
  p.file.path = g_path_copy.c_str();
  p.file.name = "film";
  int32_t current = 0;
  app_module_scheduler_get_current_module(scheduler(), &current);
  app_module_scheduler_switch(scheduler(), APP_MODULE_PLAYER, current, nullptr, &p, 0,
                              APP_MODULE_MAIN);
  (void)h;
}

// The film from nginx, as a web film: the player reads it through a streaming task.
void play_streamed(Harness &) {
  player_param p{};
  p.type = 10;
  snprintf(p.web.url, sizeof p.web.url, "%s", film_url().c_str());
  snprintf(p.web.title, sizeof p.web.title, "film");
  int32_t current = 0;
  app_module_scheduler_get_current_module(scheduler(), &current);
  app_module_scheduler_switch(scheduler(), APP_MODULE_PLAYER, current, nullptr, &p, 0,
                              APP_MODULE_MAIN);
}

void leave(Harness &h) {
  app_module_scheduler_close(scheduler(), APP_MODULE_PLAYER, 0, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (player_closing_players() > 0 && std::chrono::steady_clock::now() < deadline)
    h.application().run_loop().run_pass(5);
}

// Where a drag on the progress track to the second goes.
float track_x(int32_t seconds) {
  return float(5 + 19 + 976 * seconds / 60);
}
const float kTrackY = 20 + 631 + 6 + 13;

// The press and the move of a drag to the second, each run until the client is idle.
void press_and_move(Harness &h, int32_t seconds) {
  h.touch(platform::EventType::kTouchBegan, track_x(seconds) - 40, kTrackY);
  h.touch(platform::EventType::kTouchMoved, track_x(seconds), kTrackY);
}

// A whole drag on the progress track to the second (press, move, release).
void drag_to(Harness &h, int32_t seconds) {
  press_and_move(h, seconds);
  h.touch(platform::EventType::kTouchEnded, track_x(seconds), kTrackY);
}

// The release of a drag to the second, then the client's passes until a picture whose centre
// passes the test has been presented on the screen (at most 30 s).
template <typename Test>
bool release_until_presented(Harness &h, int32_t seconds, Test test) {
  auto &screen = static_cast<platform::HeadlessBackend &>(h.application().backend());
  int32_t seen = screen.present_count();
  platform::PlatformEvent release;
  release.type = platform::EventType::kTouchEnded;
  release.x = track_x(seconds);
  release.y = kTrackY;
  screen.inject(release);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    const bool ran = h.application().run_loop().run_pass(0);
    const int32_t presents = screen.present_count();
    if (presents != seen) {
      seen = presents;
      if (test(screen.snapshot().at(512, 400))) return true;
    }
    if (!ran) screen.wait_in_real_time(5);
  }
  return false;
}

void BM_PlayerScreenPlayToFirstPicture(benchmark::State &state) {
  if (film().empty()) return state.SkipWithError("ffmpeg could not make the film");
  Harness &h = client();
  for (auto _ : state) {
    play(h);
    if (!wait_centre(h, red)) return state.SkipWithError("no picture");
    state.PauseTiming();
    leave(h);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PlayerScreenPlayToFirstPicture)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MpvStartToFirstFrame(benchmark::State &state) {
  if (film().empty()) return state.SkipWithError("ffmpeg could not make the film");
  for (auto _ : state) {
    if (!qvtest::run_tool({"mpv", "--no-config", "--really-quiet", "--vo=null", "--ao=null",
                           "--frames=1", film()}))
      return state.SkipWithError("mpv is not installed or failed");
  }
}
BENCHMARK(BM_MpvStartToFirstFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

void drag_release_to_new_picture(benchmark::State &state, bool streamed) {
  Harness &h = client();
  if (streamed) {
    play_streamed(h);
  } else {
    play(h);
  }
  if (!wait_centre(h, red)) return state.SkipWithError("no picture");
  double whole_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    advance(h, 600);  // one seek per 500 ms
    drag_to(h, 5);
    if (!wait_centre(h, red)) return state.SkipWithError("no red picture after the seek back");
    advance(h, 600);
    // The press and the move take what a person's finger takes: the row times the release, which
    // sends the seek, to the first picture of the new place presented on the screen.
    const auto pressed = std::chrono::steady_clock::now();
    press_and_move(h, 45);
    state.ResumeTiming();
    if (!release_until_presented(h, 45, blue))
      return state.SkipWithError("no blue picture after the seek");
    whole_ms +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - pressed)
            .count();
  }
  // The press, the move and the release together, for the figures of earlier runs.
  state.counters["whole_drag_ms"] =
      benchmark::Counter(whole_ms, benchmark::Counter::kAvgIterations);
  leave(h);
}

void BM_PlayerScreenDragReleaseToNewPicture(benchmark::State &state) {
  if (film().empty()) return state.SkipWithError("ffmpeg could not make the film");
  drag_release_to_new_picture(state, false);
}
BENCHMARK(BM_PlayerScreenDragReleaseToNewPicture)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlayerScreenStreamedDragReleaseToNewPicture(benchmark::State &state) {
  if (film_url().empty()) return state.SkipWithError("no film or no nginx");
  drag_release_to_new_picture(state, true);
}
BENCHMARK(BM_PlayerScreenStreamedDragReleaseToNewPicture)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// mpv paused on the film with its IPC socket; a seek is timed until "playback-restart".
class Mpv {
 public:
  bool start(const std::string &socket_path, const std::string &target) {
    pid_ = fork();
    if (pid_ == 0) {
      execlp("mpv", "mpv", "--no-config", "--really-quiet", "--vo=null", "--ao=null", "--pause",
             "--keep-open=yes", ("--input-ipc-server=" + socket_path).c_str(), target.c_str(),
             static_cast<char *>(nullptr));
      _exit(127);
    }
    if (pid_ < 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      snprintf(a.sun_path, sizeof a.sun_path, "%s", socket_path.c_str());
      if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return true;
      close(fd_);
      fd_ = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  ~Mpv() {
    if (fd_ >= 0) close(fd_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Sends a seek and reads until the restart event (at most 10 s).
  bool seek(int seconds) {
    const std::string cmd =
        "{\"command\":[\"seek\"," + std::to_string(seconds) + ",\"absolute\"]}\n";
    if (write(fd_, cmd.data(), cmd.size()) != ssize_t(cmd.size())) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      const size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        const std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (line.find("\"playback-restart\"") != std::string::npos) return true;
        continue;
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer_.append(chunk, size_t(n));
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buffer_;
};

void mpv_seek_to_playback_restart(benchmark::State &state, const std::string &target,
                                  const std::string &socket) {
  Mpv mpv;
  if (!mpv.start(g_dir->file(socket), target)) return state.SkipWithError("mpv is not installed");
  for (auto _ : state) {
    state.PauseTiming();
    if (!mpv.seek(5)) return state.SkipWithError("no playback-restart");
    state.ResumeTiming();
    if (!mpv.seek(45)) return state.SkipWithError("no playback-restart");
  }
}

void BM_MpvSeekToPlaybackRestart(benchmark::State &state) {
  if (film().empty()) return state.SkipWithError("ffmpeg could not make the film");
  mpv_seek_to_playback_restart(state, film(), "mpv.sock");
}
BENCHMARK(BM_MpvSeekToPlaybackRestart)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MpvStreamedSeekToPlaybackRestart(benchmark::State &state) {
  if (film_url().empty()) return state.SkipWithError("no film or no nginx");
  mpv_seek_to_playback_restart(state, film_url(), "mpv-http.sock");
}
BENCHMARK(BM_MpvStreamedSeekToPlaybackRestart)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The client is never released (as in the screens' benchmark): the process ends without running
// the destructors of statics whose threads still run.
int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_nginx != nullptr) g_nginx->stop();
  fflush(stdout);
  fflush(stderr);
  _exit(0);
}
