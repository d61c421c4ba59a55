// The player screen in the running client (headless backend) beside mpv on the same local 720p
// MP4 (the first half red, the second blue), ours and mpv's timed in turns within one run so that
// both meet the same load:
// - a play request to the first picture on the screen, in a client process started for it (the
//   first play of a run pays what a person's first play pays), beside `mpv --frames=1`
//   (--vo=null --ao=null, start to first frame, the whole process);
// - a drag on the progress bar, from its release to the first picture of the new place presented
//   on the screen, beside a seek over mpv's IPC socket timed to its "playback-restart" event; once
//   on the local film and once on the same film streamed by nginx on 127.0.0.1 (the client plays
//   the address through a streaming task, as a web film; mpv opens it with its own HTTP client).
// Each row's "ratio" counter is the median of ours over the median of mpv's; "worst_ratio" is the
// largest of the pairs.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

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

// The film a client started for one play request is given by the run that started it.
std::string g_given_film;

// "" when ffmpeg could not make it.
const std::string &film() {
  static std::string path = [] {
    if (!g_given_film.empty()) return g_given_film;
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

// Started by the first streamed row; stopped (and its folder removed) by main, which ends without
// running destructors.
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
// Runs the client's loop for up to limit_ms of real time, its virtual clock following the real
// time waited, until done() says so; false when the limit came first.
template <typename Done>
bool run_in_real_time(Harness &h, int64_t limit_ms, Done done) {
  auto &clock = static_cast<platform::ManualClock &>(h.application().run_loop().clock());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  auto ticked = std::chrono::steady_clock::now();
  auto &screen = static_cast<platform::HeadlessBackend &>(h.application().backend());
  while (ticked < deadline) {
    bool ran = false;
    for (int i = 0; i < 4 && h.application().run_loop().run_pass(0); ++i) ran = true;
    if (done()) return true;
    // As the client's own loop waits: until work is posted to it (the engine's reports, a picture
    // for the screen) or a millisecond passed, for its timers.
    if (!ran) screen.wait_in_real_time(1);
    const auto now = std::chrono::steady_clock::now();
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - ticked);
    if (waited.count() > 0) {
      clock.advance(uint64_t(waited.count()));
      ticked += waited;
    }
  }
  return false;
}

// A few passes of the loop (while pictures come it is never idle), then the screen's centre when
// a new picture was presented, for at most 30 s. The virtual clock follows the real time waited, so the client's timers run as they
// would: a play request that finds the engine still closing the film before is tried again 100 ms
// later, which on a clock standing still never came.
template <typename Test>
bool wait_centre(Harness &h, Test test) {
  // The screen's pixel is read only when something new was presented, and without copying the
  // screen: the bench's own work would hold up the UI thread's passes it waits for.
  auto &screen = static_cast<platform::HeadlessBackend &>(h.application().backend());
  int32_t seen = -1;
  return run_in_real_time(h, 30000, [&] {
    const int32_t presents = screen.present_count();
    if (presents == seen) return false;
    seen = presents;
    return test(screen.pixel(512, 400));
  });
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

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// This thread's processor time in ms (the client's UI thread is the bench's own).
double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2]
                                      : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The counters of a row timed in turns: medians, their ratio, and the largest pair's ratio.
void report_in_turns(benchmark::State &state, const std::vector<double> &ours,
                     const std::vector<double> &ours_cpu, const std::vector<double> &mpv) {
  double worst = 0;
  for (size_t i = 0; i < ours.size() && i < mpv.size(); ++i)
    if (mpv[i] > 0) worst = std::max(worst, ours[i] / mpv[i]);
  state.counters["ours_ms"] = median(ours);
  state.counters["ours_max_ms"] = ours.empty() ? 0 : *std::max_element(ours.begin(), ours.end());
  state.counters["ours_cpu_ms"] = median(ours_cpu);
  state.counters["mpv_ms"] = median(mpv);
  state.counters["ratio"] = median(mpv) > 0 ? median(ours) / median(mpv) : 0;
  state.counters["worst_ratio"] = worst;
}

// Run as a child of the bench (--first-play-child FILM): a client started as the program starts
// it, half a second for its start-up (no person asks to play sooner), then one play request timed
// to the first picture on the screen. Prints "<wall ms> <UI-thread CPU ms>"; exit status 1 when
// no picture came.
int first_play_child(const std::string &given_film) {
  g_given_film = given_film;
  Harness &h = client();
  run_in_real_time(h, 500, [] { return false; });
  const double cpu = thread_cpu_ms();
  const auto asked = std::chrono::steady_clock::now();
  play(h);
  if (!wait_centre(h, red)) return 1;
  printf("%.3f %.3f\n", ms_since(asked), thread_cpu_ms() - cpu);
  return 0;
}

// One client process started for a play request; false when it failed.
bool time_first_play(double *wall_ms, double *cpu_ms) {
  std::string out;
  if (!qvtest::run_tool({"/proc/self/exe", "--first-play-child", film()}, &out)) return false;
  return sscanf(out.c_str(), "%lf %lf", wall_ms, cpu_ms) == 2;
}

void BM_PlayRequestInTurns(benchmark::State &state) {
  if (film().empty()) return state.SkipWithError("ffmpeg could not make the film");
  constexpr int kRounds = 5;
  std::vector<double> ours, ours_cpu, mpv;
  for (auto _ : state) {
    for (int i = 0; i < kRounds; ++i) {
      double wall = 0, cpu = 0;
      if (!time_first_play(&wall, &cpu)) return state.SkipWithError("no picture");
      ours.push_back(wall);
      ours_cpu.push_back(cpu);
      const auto started = std::chrono::steady_clock::now();
      if (!qvtest::run_tool({"mpv", "--no-config", "--really-quiet", "--vo=null", "--ao=null",
                             "--frames=1", film()}))
        return state.SkipWithError("mpv is not installed or failed");
      mpv.push_back(ms_since(started));
    }
  }
  report_in_turns(state, ours, ours_cpu, mpv);
}
BENCHMARK(BM_PlayRequestInTurns)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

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

// Drags on the client's progress bar and seeks of mpv on the same target, in turns: each round
// seeks both back to the red half (untimed), then times our drag's release to the first blue
// picture presented and mpv's seek to its restart.
void drag_in_turns(benchmark::State &state, bool streamed) {
  const std::string target = streamed ? film_url() : film();
  Mpv mpv;
  if (!mpv.start(g_dir->file(streamed ? "mpv-http.sock" : "mpv.sock"), target))
    return state.SkipWithError("mpv is not installed");
  Harness &h = client();
  if (streamed) {
    play_streamed(h);
  } else {
    play(h);
  }
  if (!wait_centre(h, red)) return state.SkipWithError("no picture");
  constexpr int kRounds = 15;
  std::vector<double> ours, ours_cpu, theirs;
  for (auto _ : state) {
    for (int i = 0; i < kRounds; ++i) {
      advance(h, 600);  // one seek per 500 ms
      drag_to(h, 5);
      if (!wait_centre(h, red)) return state.SkipWithError("no red picture after the seek back");
      advance(h, 600);
      // The press and the move take what a person's finger takes: the row times the release,
      // which sends the seek, to the first picture of the new place presented on the screen.
      press_and_move(h, 45);
      const double cpu = thread_cpu_ms();
      const auto released = std::chrono::steady_clock::now();
      if (!release_until_presented(h, 45, blue))
        return state.SkipWithError("no blue picture after the seek");
      ours.push_back(ms_since(released));
      ours_cpu.push_back(thread_cpu_ms() - cpu);
      if (!mpv.seek(5)) return state.SkipWithError("no playback-restart");
      const auto sought = std::chrono::steady_clock::now();
      if (!mpv.seek(45)) return state.SkipWithError("no playback-restart");
      theirs.push_back(ms_since(sought));
    }
  }
  report_in_turns(state, ours, ours_cpu, theirs);
  leave(h);
}

void BM_DragReleaseInTurns(benchmark::State &state) {
  if (film().empty()) return state.SkipWithError("ffmpeg could not make the film");
  drag_in_turns(state, false);
}
BENCHMARK(BM_DragReleaseInTurns)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_StreamedDragReleaseInTurns(benchmark::State &state) {
  if (film_url().empty()) return state.SkipWithError("no film or no nginx");
  drag_in_turns(state, true);
}
BENCHMARK(BM_StreamedDragReleaseInTurns)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

// The client is never released (as in the screens' benchmark): the process ends without running
// the destructors of statics whose threads still run.
int main(int argc, char **argv) {
  if (argc == 3 && strcmp(argv[1], "--first-play-child") == 0) {
    const int status = first_play_child(argv[2]);
    fflush(stdout);
    std::error_code ignored;
    std::filesystem::remove_all(g_dir->path(), ignored);
    _exit(status);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete g_nginx;  // stops it and removes its prefix folder
  fflush(stdout);
  fflush(stderr);
  std::error_code ignored;
  std::filesystem::remove_all(g_dir->path(), ignored);
  _exit(0);
}
