// The player front through its vmr_ calls only, as the player screen drives it: films made by
// the ffmpeg command line, the framework's headless backend (EGL surfaceless) for the screen,
// the audio output's manual loopback device mixed by a thread of the test, and the download
// manager's settings for the volume. Screens are checked by regions and colours.
#include "vmr_player.h"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio/linux/audio_device.h"
#include "audio/linux/audio_service.h"
#include "framework_fixture.h"
#include "interface/linux/video_gl.h"
#include "media_clips.h"
#include "nginx_server.h"
#include "ozm_base/ozm_base.h"
#include "ozm_player/ozm_player.h"
#include "ozm_player/ozm_time.h"
#include "temp_dir.h"
#include "test_ca.h"
#include "vzm/vz_interface/vz_task_calls.h"
#include "vzm/vz_interface/vz_task_data_calls.h"
#include "vzm/vz_task_manager.h"
#include "vzm/wz_settings.h"
#include "widget/linux/video_view.h"
#include "window/video_window.h"

namespace {

// ---- The sound the output mixes, 10 ms at a time, in real time --------------------------------

std::atomic<bool> g_mixer_stop{false};
std::atomic<int32_t> g_peak{0};
std::atomic<int64_t> g_mixes{0};
std::thread g_mixer;
std::mutex g_peaks_lock;
std::vector<int32_t> g_peaks;  // the peak of every mix, in order

void mixer_loop() {
  int16_t buffer[441 * 2];
  auto next = std::chrono::steady_clock::now();
  while (!g_mixer_stop.load()) {
    next += std::chrono::milliseconds(10);
    std::this_thread::sleep_until(next);
    if (audio_output_render(441, buffer) != 0) continue;
    int32_t peak = 0;
    for (int16_t v : buffer) peak = std::max(peak, std::abs(int32_t(v)));
    g_peak.store(peak);
    {
      std::lock_guard<std::mutex> lock(g_peaks_lock);
      g_peaks.push_back(peak);
    }
    g_mixes.fetch_add(1);
  }
}

// The loudest of the mixes numbered first (0 = the first mix) to first + count - 1, once they
// have been mixed (up to 30 s).
int32_t loudest_of(int64_t first, int64_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (g_mixes.load() < first + count && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::lock_guard<std::mutex> lock(g_peaks_lock);
  int32_t loudest = 0;
  for (int64_t i = first; i < first + count && i < int64_t(g_peaks.size()); ++i)
    loudest = std::max(loudest, g_peaks[size_t(i)]);
  return loudest;
}

// ---- Films --------------------------------------------------------------------------------------

qvtest::TempDir &films() {
  static qvtest::TempDir dir;
  return dir;
}

std::vector<std::string> x264() {
  return {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "25"};
}

std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

std::vector<std::string> colour_source(const std::string &colour, int seconds) {
  return {"-f", "lavfi", "-i",
          "color=c=" + colour + ":size=160x120:rate=25:duration=" + std::to_string(seconds)};
}

std::vector<std::string> tone(int seconds) {
  return {
      "-f",   "lavfi", "-i",  "aevalsrc='0.5*sin(2*PI*440*t)':s=44100:d=" + std::to_string(seconds),
      "-c:a", "aac",   "-ac", "2"};
}

void write(const std::string &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

const char kAss[] =
    "[Script Info]\nScriptType: v4.00+\nPlayResX: 160\nPlayResY: 120\n\n[V4+ Styles]\nFormat: "
    "Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, "
    "Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, "
    "Alignment, MarginL, MarginR, MarginV, Encoding\nStyle: Default,Arial,20,&H00FFFFFF,"
    "&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,1,0,2,10,10,10,1\n\n[Events]\n"
    "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
    "Dialogue: 0,0:00:01.50,0:00:03.00,Default,,0,0,0,,Embedded {\\b1}words{\\b0}\n";

// Two cues, the last ending well before the film does, with their ends off the 100 ms steps.
const char kCuesSrt[] =
    "1\n00:00:01,070 --> 00:00:02,470\nFirst cue\n\n2\n00:00:03,070 --> 00:00:03,870\nSecond "
    "cue\n\n";
const char kCuesAss[] =
    "[Script Info]\nScriptType: v4.00+\nPlayResX: 160\nPlayResY: 120\n\n[V4+ Styles]\nFormat: "
    "Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, "
    "Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, "
    "Alignment, MarginL, MarginR, MarginV, Encoding\nStyle: Default,Arial,20,&H00FFFFFF,"
    "&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,1,0,2,10,10,10,1\n\n[Events]\n"
    "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
    "Dialogue: 0,0:00:01.07,0:00:02.47,Default,,0,0,0,,First {\\b1}cue{\\b0}\n"
    "Dialogue: 0,0:00:03.07,0:00:03.87,Default,,0,0,0,,Second cue\n";

// Pictures whose grey level tells their number within the second: luma 16 + 8 x (n mod 25).
std::vector<std::string> counted_pictures(int seconds) {
  return {"-f", "lavfi", "-i",
          "color=c=black:size=160x120:rate=25:duration=" + std::to_string(seconds) +
              ",geq=lum='16+8*mod(N,25)':cb=128:cr=128"};
}

// "" when ffmpeg could not make it.
std::string film(const std::string &name) {
  static std::mutex lock;
  static std::map<std::string, std::string> made;
  std::lock_guard<std::mutex> guard(lock);
  if (made.count(name) != 0) return made[name];
  std::vector<std::string> args;
  if (name == "colour.mp4") {
    args = join({colour_source("0x3060C0", 3), tone(3), x264()});
  } else if (name == "tone.mp4") {
    args = join({colour_source("0x3060C0", 20), tone(20), x264()});
  } else if (name == "Film.mkv") {
    args = join({colour_source("black", 20), x264()});
  } else if (name == "inner.mkv") {
    const std::string subs = films().file("inner.ass");
    write(subs, kAss);
    args = join({colour_source("black", 5),
                 {"-i", subs},
                 x264(),
                 {"-map", "0:v", "-map", "1:s", "-c:s", "ass"}});
  } else if (name == "stream40.mp4") {
    args = join({{"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=40"},
                 tone(40),
                 x264(),
                 {"-bf", "0"}});
  } else if (name == "cues.mkv") {
    args = join({counted_pictures(5), x264(), {"-bf", "0"}});
  } else if (name == "cues_srt.mkv" || name == "cues_ass.mkv") {
    const bool srt = name == "cues_srt.mkv";
    const std::string subs = films().file(srt ? "embedded_cues.srt" : "embedded_cues.ass");
    write(subs, srt ? kCuesSrt : kCuesAss);
    args = join({counted_pictures(5),
                 {"-i", subs},
                 x264(),
                 {"-bf", "0", "-map", "0:v", "-map", "1:s", "-c:s", srt ? "srt" : "ass"}});
  } else {
    return "";
  }
  const std::string path = films().file(name);
  return made[name] = qvtest::make_clip(path, args) ? path : "";
}

bool write_png(const std::string &path, const platform::Image &image) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = png_uint_32(image.width);
  img.height = png_uint_32(image.height);
  img.format = PNG_FORMAT_BGRA;
  std::vector<uint32_t> opaque(image.pixels);
  for (uint32_t &p : opaque) p |= 0xFF000000u;
  return png_image_write_to_file(&img, path.c_str(), 0, opaque.data(), 0, nullptr) != 0;
}

void save_screen(const std::string &name, const platform::Image &shot) {
  mkdir(VMR_SCREENS_DIR, 0755);
  write_png(std::string(VMR_SCREENS_DIR) + "/" + name, shot);
}

bool near_rgb(uint32_t argb, uint32_t rgb, int32_t tolerance) {
  for (int32_t shift = 0; shift <= 16; shift += 8)
    if (std::abs(int32_t(argb >> shift & 0xFF) - int32_t(rgb >> shift & 0xFF)) > tolerance)
      return false;
  return true;
}

bool white(uint32_t argb) {
  return (argb & 0xFF) > 200 && (argb >> 8 & 0xFF) > 200 && (argb >> 16 & 0xFF) > 200;
}

// White pixels inside the rows [top, bottom) of the screen.
int32_t white_in_rows(const platform::Image &shot, int32_t top, int32_t bottom) {
  int32_t n = 0;
  for (int32_t y = top; y < bottom && y < shot.height; ++y)
    for (int32_t x = 0; x < shot.width; ++x) n += white(shot.at(x, y)) ? 1 : 0;
  return n;
}

// ---- What the application hears ----------------------------------------------------------------

struct Heard {
  pthread_t ui = pthread_self();
  std::vector<int32_t> states;  // the state at each event 0
  std::vector<int32_t> events;
  std::vector<std::pair<int32_t, int32_t>> errors;  // (code, message number)
  bool off_ui_thread = false;
  bool closed = false;
  std::function<void(vmr_player *, int32_t)> on_state;
};

void on_event(int32_t event, vmr_player *player, void *user) {
  auto *h = static_cast<Heard *>(user);
  if (!pthread_equal(pthread_self(), h->ui)) h->off_ui_thread = true;
  h->events.push_back(event);
  if (event == VMR_EVENT_STATE) {
    h->states.push_back(vmr_get_state(player));
    if (h->on_state) h->on_state(player, vmr_get_state(player));
  }
  if (event == VMR_EVENT_CLOSED) h->closed = true;
}

void on_error(vmr_player *, int32_t code, void *user) {
  auto *h = static_cast<Heard *>(user);
  if (!pthread_equal(pthread_self(), h->ui)) h->off_ui_thread = true;
  h->errors.emplace_back(code, vmr_get_error_msg(code));
}

class VmrPlayerTest : public qvtest::FrameworkTest {
 protected:
  static void SetUpTestSuite() {
    setenv("LP_NUM_THREADS", "2", 0);
    setenv("ALSOFT_DRIVERS", "null", 0);
    audio_output_use_manual(1);
    init_audio_service();
    g_mixer_stop.store(false);
    g_mixer = std::thread(mixer_loop);
    static qvtest::TempDir home, manager;
    ozm_set_home_folder(home.path().c_str());
    manager_dir_ = &manager;
    ASSERT_EQ(vmr_init(), 0);
  }
  static void TearDownTestSuite() {
    g_mixer_stop.store(true);
    if (g_mixer.joinable()) g_mixer.join();
    uninit_audio_service();
    video_gl_shutdown();
  }
  void SetUp() override {
    if (!qvtest::ffmpeg_tools_available()) GTEST_SKIP() << "ffmpeg is not installed";
    FrameworkTest::SetUp();
    ASSERT_NE(video_gl_thread(), nullptr);
    ASSERT_EQ(vzm_init(manager_dir_->path().c_str(), uint32_t(manager_dir_->path().size())), 0);
  }
  void TearDown() override {
    if (player_ != nullptr && !heard_.closed) close();
    vzm_uninit();
    FrameworkTest::TearDown();
  }

  // Runs the UI thread's loop, moving the virtual clock (the subtitle tick, taps) along with the
  // real one, until done holds or the deadline passes.
  bool pump(const std::function<bool()> &done, double seconds = 60) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    auto last = std::chrono::steady_clock::now();
    for (;;) {
      // A few passes only: while pictures come the loop is never idle.
      for (int i = 0; i < 20 && app_->run_loop().run_pass(0); ++i) {
      }
      if (done()) return true;
      const auto now = std::chrono::steady_clock::now();
      if (now > deadline) return false;
      // The virtual clock keeps up with the real one (the engine plays in real time).
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
      if (ms > 0) {
        clock_.advance(uint64_t(ms));
        last += std::chrono::milliseconds(ms);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // A full-screen player, created once the previous playback has gone (one at a time).
  vmr_player *create() {
    heard_ = Heard{};
    pump([&] { return (player_ = vmr_create_player(0, 0, 1024, 768)) != nullptr; });
    if (player_ == nullptr) return nullptr;
    vmr_set_event_notify_callback(player_, on_event, &heard_);
    vmr_set_error_notify_callback(player_, on_error, &heard_);
    return player_;
  }
  int32_t open(const std::string &path) {
    vmr_load_request req{};
    std::snprintf(req.url, sizeof req.url, "%s", path.c_str());
    std::snprintf(req.title, sizeof req.title, "film");
    req.source_type = 1;
    return vmr_send_cmd(player_, VMR_CMD_OPEN, reinterpret_cast<intptr_t>(&req));
  }
  bool opened_and_playing(const std::string &path) {
    if (create() == nullptr || open(path) != 0) return false;
    if (!pump([&] { return vmr_get_state(player_) == VMR_STATE_READY; })) return false;
    return vmr_send_cmd(player_, VMR_CMD_PLAY, 0) == 0 &&
           pump([&] { return vmr_get_state(player_) == VMR_STATE_PLAYING; });
  }
  void close() {
    vmr_close_player(player_);
    EXPECT_TRUE(pump([&] { return heard_.closed; })) << "no event 3";
    player_ = nullptr;
  }
  int32_t position() {
    vmr_video_info info{};
    vmr_get_video_info(player_, &info);
    return info.position;
  }

  // The text on the player's subtitle layer; "" when there is no layer or it shows nothing.
  std::string layer_text() {
    VideoView *view = get_video_window_view(vmr_get_video_window(player_));
    if (view == nullptr || view->subtitle_label() == nullptr) return "";
    return view->subtitle_label()->hidden() ? "" : view->subtitle_label()->text;
  }

  // The number (mod 25) of the picture on the screen, from its grey level; -1 for no picture.
  int32_t picture_number() {
    const platform::Image shot = snapshot();
    const uint32_t argb = shot.at(512, 384);
    const int32_t g = int32_t(argb >> 8 & 0xFF);
    if (std::abs(g - int32_t(argb & 0xFF)) > 12) return -1;  // not grey: no picture yet
    const int32_t n = (g * 219 / 255 + 4) / 8;
    return n < 25 ? n : -1;
  }

  // Plays the opened film on the engine clock (frozen until then) and steps that clock 100 ms at
  // a time up to until_ms. After each step at least one subtitle tick runs, and the subtitle
  // layer must show the cue whose time holds the film's time, and nothing outside the cues. The
  // film's time at a step is the engine's media time (embedded cues) or the time of the picture
  // last drawn, at most 20 ms either side of it (external cues); a step whose time lies that
  // close to a cue's start or end is not judged.
  struct Cue {
    int64_t start_ms, end_ms;
    std::string text;
  };
  void expect_cues_at_steps(const std::vector<Cue> &cues, bool by_picture, int64_t until_ms);

  static qvtest::TempDir *manager_dir_;
  vmr_player *player_ = nullptr;
  Heard heard_;
};

// The engine's clock for the subtitle tests: still unless the test moves it.
std::atomic<int64_t> g_engine_now{int64_t(1) << 40};
int64_t engine_now() {
  return g_engine_now.load();
}
void engine_sleep(uint32_t microseconds) {
  std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
}
struct EngineClock {
  EngineClock() { ozm_set_time_source_for_test(engine_now, engine_sleep); }
  ~EngineClock() { ozm_set_time_source_for_test(nullptr, nullptr); }
};

void VmrPlayerTest::expect_cues_at_steps(const std::vector<Cue> &cues, bool by_picture,
                                         int64_t until_ms) {
  ASSERT_EQ(vmr_send_cmd(player_, VMR_CMD_PLAY, 0), 0);
  // Playing after the initial fill: 3, 1, 3. The picture that sets the clock at the last play
  // follows the one drawn first, if any; both are drawn at the same engine time, so the film's
  // time at the clock's start is that picture's.
  ASSERT_TRUE(pump([&] {
    return std::count(heard_.states.begin(), heard_.states.end(), VMR_STATE_PLAYING) >= 2;
  }));
  int32_t first = -1;
  pump([&] { return (first = picture_number()) > 0; }, 2);
  ASSERT_GE(first, 0) << "no picture drawn";
  const int64_t start_ms = int64_t(first) * 40;
  for (int64_t step = 100; step <= until_ms; step += 100) {
    g_engine_now.fetch_add(100000);
    const int64_t at = start_ms + step;
    // The pictures catch up with the clock: the last one drawn is the latest due 20 ms ahead.
    const int32_t due = int32_t((at + 20) / 40 % 25);
    ASSERT_TRUE(pump([&] { return picture_number() == due; }, 10))
        << "at " << at << " ms picture " << picture_number() << " is shown, not " << due;
    const int64_t margin = by_picture ? 25 : 1;
    bool judged = true;
    std::string want;
    for (const Cue &c : cues) {
      if (std::llabs(at - c.start_ms) < margin || std::llabs(at - c.end_ms) < margin)
        judged = false;
      if (at >= c.start_ms && at < c.end_ms) want = c.text;
    }
    clock_.advance(200);  // one tick of the 200 ms timer at least
    if (!judged) continue;
    EXPECT_TRUE(pump([&] { return layer_text() == want; }, 10))
        << "at " << at << " ms the layer shows \"" << layer_text() << "\", not \"" << want << "\"";
    // For a person to look at: a cue on screen, and the screen after it ended.
    if (step == 2000 || step == 2800) {
      pump([] { return true; });
      save_screen(std::string(by_picture ? "cue_external_" : "cue_embedded_") +
                      std::to_string(step) + ".png",
                  snapshot());
    }
  }
}

qvtest::TempDir *VmrPlayerTest::manager_dir_ = nullptr;

// Films streamed from nginx on 127.0.0.1 through the download manager's streaming tasks, its
// cache in a folder of its own and the network up.
class VmrStreamTest : public VmrPlayerTest {
 protected:
  void SetUp() override {
    VmrPlayerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(nginx_.start(www_.path())) << nginx_.error_log();
    ASSERT_EQ(vzm_set_download_path(cache_.path().c_str(), uint32_t(cache_.path().size())), 0);
    ASSERT_EQ(vzm_set_vod_cache_path(cache_.path().c_str(), uint32_t(cache_.path().size())), 0);
    ASSERT_EQ(vzm_init_network(0), 0);
    // The list answers 102403 while its store loads.
    uint32_t count = 0;
    ASSERT_TRUE(pump([&] { return vzm_get_all_task_ids(&count, nullptr) != 102403; }, 20));
  }

  qvtest::TempDir www_, cache_;
  qvtest::NginxServer nginx_;
};

TEST(VmrMessages, EngineCodesToMessageNumbers) {
  const std::pair<int32_t, int32_t> table[] = {{260, 5}, {518, 2}, {2050, 3}, {2561, 4},
                                               {0, 1},   {519, 1}, {-1, 1}};
  for (const auto &[code, message] : table) EXPECT_EQ(vmr_get_error_msg(code), message) << code;
}

// A local MP4 from the open to the close: the states with event 0 on each, the film's colours on
// the screen, a tap, event 2 at the end and event 3 after the close.
TEST_F(VmrPlayerTest, LocalFilmPlaysToTheEnd) {
  const std::string path = film("colour.mp4");
  ASSERT_FALSE(path.empty());
  ASSERT_TRUE(opened_and_playing(path));
  vmr_video_info info{};
  ASSERT_EQ(vmr_get_video_info(player_, &info), 0);
  EXPECT_EQ(std::string(info.url), path);
  EXPECT_EQ(info.width, 160);
  EXPECT_EQ(info.height, 120);
  EXPECT_EQ(info.duration, 3);
  // The picture fills the player's rectangle in the film's colour (0x3060C0 through 4:2:0 YUV).
  platform::Image shot;
  ASSERT_TRUE(pump(
      [&] {
        shot = snapshot();
        return near_rgb(shot.at(512, 384), 0x3060C0, 16);
      },
      30))
      << std::hex << shot.at(512, 384);
  for (auto [x, y] : {std::pair{40, 40}, {984, 40}, {40, 728}, {984, 728}, {300, 600}})
    EXPECT_TRUE(near_rgb(shot.at(x, y), 0x3060C0, 16)) << x << "," << y;
  save_screen("player_film.png", shot);
  // A tap on the video.
  down(400, 300);
  up(400, 300);
  ASSERT_TRUE(pump(
      [&] { return std::count(heard_.events.begin(), heard_.events.end(), VMR_EVENT_TAPPED) == 1; },
      10));
  ASSERT_TRUE(pump(
      [&] { return std::count(heard_.events.begin(), heard_.events.end(), VMR_EVENT_END) == 1; }));
  close();
  EXPECT_FALSE(heard_.off_ui_thread);
  EXPECT_TRUE(heard_.errors.empty());
  // 0 opening, 2 ready, 3 playing, then 1 and 3 (the initial fill), 6 closing.
  EXPECT_EQ(heard_.states, (std::vector<int32_t>{0, 2, 3, 1, 3, 6}))
      << ::testing::PrintToString(heard_.states);
  EXPECT_EQ(heard_.events.back(), VMR_EVENT_CLOSED);
  EXPECT_EQ(std::count(heard_.events.begin(), heard_.events.end(), VMR_EVENT_STATE),
            int64_t(heard_.states.size()));
}

// Pause and play while buffering store the state that the end of buffering returns to.
TEST_F(VmrPlayerTest, PauseAndPlayWhileBufferingStoreTheOldState) {
  const std::string path = film("colour.mp4");
  ASSERT_FALSE(path.empty());
  std::vector<int32_t> old_states;
  ASSERT_NE(create(), nullptr);
  heard_.on_state = [&](vmr_player *p, int32_t state) {
    if (state != VMR_STATE_BUFFERING || !old_states.empty()) return;
    old_states.push_back(vmr_get_old_state(p));  // the state buffering began in
    vmr_send_cmd(p, VMR_CMD_PAUSE, 0);
    old_states.push_back(vmr_get_old_state(p));
    vmr_send_cmd(p, VMR_CMD_PLAY, 0);
    old_states.push_back(vmr_get_old_state(p));
  };
  ASSERT_EQ(open(path), 0);
  EXPECT_EQ(vmr_send_cmd(player_, VMR_CMD_PLAY, 0), -1);  // opening: not allowed
  EXPECT_EQ(vmr_send_cmd(player_, VMR_CMD_SEEK, 1), -1);
  ASSERT_TRUE(pump([&] { return vmr_get_state(player_) == VMR_STATE_READY; }));
  EXPECT_EQ(vmr_send_cmd(player_, VMR_CMD_PAUSE, 0), -1);  // ready: nothing to pause
  ASSERT_EQ(vmr_send_cmd(player_, VMR_CMD_PLAY, 0), 0);
  ASSERT_TRUE(pump([&] { return old_states.size() == 3; }));
  EXPECT_EQ(old_states,
            (std::vector<int32_t>{VMR_STATE_PLAYING, VMR_STATE_PAUSED, VMR_STATE_PLAYING}));
  EXPECT_EQ(vmr_send_cmd(player_, 99, 0), 0);  // unknown commands do nothing
  close();
}

// Mute silences the mixed sound at once, unmute brings it back, and the volume carries over to
// the next player through the setting "vmr.volume".
TEST_F(VmrPlayerTest, MuteAndVolume) {
  const std::string path = film("tone.mp4");
  ASSERT_FALSE(path.empty());
  ASSERT_TRUE(opened_and_playing(path));
  ASSERT_TRUE(pump([] { return g_peak.load() > 3000; }, 30)) << "no sound heard";
  ASSERT_EQ(vmr_send_cmd(player_, VMR_CMD_MUTE, 1), 0);
  // Every mix from 100 ms after the command on is silent (the mixes in progress may still fade
  // out, and a loaded machine may render a few back to back); the output dithers silence by one
  // step.
  const int64_t from = g_mixes.load();
  EXPECT_LE(loudest_of(from + 10, 30), 1);
  ASSERT_EQ(vmr_send_cmd(player_, VMR_CMD_MUTE, 0), 0);
  EXPECT_TRUE(pump([] { return g_peak.load() > 3000; }, 10));
  // Half the volume: about half the level.
  const int32_t full = g_peak.load();
  ASSERT_EQ(vmr_send_cmd(player_, VMR_CMD_VOLUME, 40), 0);
  EXPECT_TRUE(pump([&] { return std::abs(g_peak.load() - full * 40 / 100) < full / 10; }, 10))
      << g_peak.load() << " of " << full;
  EXPECT_EQ(vmr_get_volume(player_), 40);
  close();
  int32_t stored = -1;
  ASSERT_EQ(vzm_settings_get_int_item(VMR_VOLUME_KEY, &stored), 0);
  EXPECT_EQ(stored, 40);
  ASSERT_NE(create(), nullptr);
  EXPECT_EQ(vmr_get_volume(player_), 40);
  // Muted before the sound starts: the new output starts silent.
  ASSERT_EQ(vmr_send_cmd(player_, VMR_CMD_MUTE, 1), 0);
  ASSERT_EQ(open(path), 0);
  ASSERT_TRUE(pump([&] { return vmr_get_state(player_) == VMR_STATE_READY; }));
  ASSERT_EQ(vmr_send_cmd(player_, VMR_CMD_PLAY, 0), 0);
  ASSERT_TRUE(pump([&] { return vmr_get_state(player_) == VMR_STATE_PLAYING && position() >= 1; }));
  EXPECT_LE(loudest_of(g_mixes.load(), 30), 1);
  vmr_send_cmd(player_, VMR_CMD_VOLUME, 100);
  close();
}

// A film streamed over https: nginx on 127.0.0.1 with a certificate of a CA made for the test,
// whose file the manager's settings pass on to the engine. The streaming task fetches it through
// the engine's TLS pipe while the player front plays it to its end, in its colour.
TEST_F(VmrPlayerTest, HttpsStreamPlaysToTheEnd) {
  const std::string path = film("colour.mp4");
  ASSERT_FALSE(path.empty());
  qvtest::TestCa ca;
  ASSERT_TRUE(ca.make()) << ca.error();
  const qvtest::TestCert cert = ca.issue("films", "IP:127.0.0.1");
  ASSERT_FALSE(cert.cert.empty()) << ca.error();
  qvtest::TempDir www, cache;
  std::ifstream in(path, std::ios::binary);
  std::ofstream(www.file("colour.mp4"), std::ios::binary) << in.rdbuf();
  qvtest::NginxServer nginx;
  nginx.tls_cert = cert.cert;
  nginx.tls_key = cert.key;
  ASSERT_TRUE(nginx.start(www.path())) << nginx.error_log();
  ASSERT_EQ(wz_settings_set_str_item("http_data_pipe.ca_file", ca.ca_file().c_str()), 0);
  ASSERT_EQ(vzm_set_vod_cache_path(cache.path().c_str(), uint32_t(cache.path().size())), 0);
  ASSERT_EQ(vzm_init_network(0), 0);
  const std::string url = nginx.https_url("/colour.mp4");
  ASSERT_TRUE(opened_and_playing(url));
  platform::Image shot;
  ASSERT_TRUE(pump(
      [&] {
        shot = snapshot();
        return near_rgb(shot.at(512, 384), 0x3060C0, 16);
      },
      30))
      << std::hex << shot.at(512, 384);
  save_screen("player_https_stream.png", shot);
  ASSERT_TRUE(pump(
      [&] { return std::count(heard_.events.begin(), heard_.events.end(), VMR_EVENT_END) == 1; }));
  close();
  EXPECT_TRUE(heard_.errors.empty());
  // The film's bytes came over TLS.
  EXPECT_NE(nginx.tls_log().find("TLSv1.3 GET /colour.mp4 HTTP/1.1 20"), std::string::npos)
      << nginx.tls_log() << nginx.error_log();
  wz_settings_set_str_item("http_data_pipe.ca_file", "");
}

// Files that are no film: the error callback with 518 (message 2) and state 5.
TEST_F(VmrPlayerTest, BadFilesGiveOpenFailed) {
  const std::string text = films().file("bad.mp4");
  write(text, "this is not a film\n");
  const std::string cut = films().file("cut.mp4");
  const std::string good = film("colour.mp4");
  ASSERT_FALSE(good.empty());
  std::ifstream in(good, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  write(cut, bytes.substr(0, 700));
  for (const std::string &path : {text, cut, films().file("missing.mp4")}) {
    ASSERT_NE(create(), nullptr);
    ASSERT_EQ(open(path), 0) << path;
    ASSERT_TRUE(pump([&] { return !heard_.errors.empty(); })) << path;
    EXPECT_EQ(heard_.errors.front(), (std::pair<int32_t, int32_t>{518, 2})) << path;
    EXPECT_EQ(vmr_get_state(player_), VMR_STATE_ERROR);
    close();
  }
}

// A second open on an opened player closes its playback: the player ends with event 3; an open
// on a closing player is refused.
TEST_F(VmrPlayerTest, SecondOpenClosesThePlayer) {
  const std::string path = film("colour.mp4");
  ASSERT_FALSE(path.empty());
  ASSERT_NE(create(), nullptr);
  ASSERT_EQ(open(path), 0);
  ASSERT_TRUE(pump([&] { return vmr_get_state(player_) == VMR_STATE_READY; }));
  EXPECT_EQ(open(path), 0);
  EXPECT_EQ(open(path), -1);
  ASSERT_TRUE(pump([&] { return heard_.closed; }));
  player_ = nullptr;
}

// External subtitles: the matching files of Film.mkv, a GBK SRT loaded in the background, its
// text drawn white in the default box over the black film while due, and gone after.
TEST_F(VmrPlayerTest, ExternalSubtitlesAppearWhileDue) {
  const std::string path = film("Film.mkv");
  ASSERT_FALSE(path.empty());
  const std::string folder = films().path() + "/";
  // "Subtitle 字幕" in GBK.
  write(folder + "Film.chs.srt",
        "1\r\n00:00:01,500 --> 00:00:03,000\r\nSubtitle \xD7\xD6\xC4\xBB\r\n\r\n");
  write(folder + "Film.ass", kAss);
  write(folder + "Other.srt", "1\n00:00:00,000 --> 00:00:09,000\nother\n");
  write(folder + "Film_2.srt", "1\n00:00:00,000 --> 00:00:09,000\nother\n");
  ASSERT_NE(create(), nullptr);
  ASSERT_EQ(open(path), 0);
  ASSERT_TRUE(pump([&] { return vmr_get_state(player_) == VMR_STATE_READY; }));

  std::set<std::string> matches;
  bool matched_on_ui = false;
  static std::set<std::string> *s_matches;
  static bool *s_on_ui;
  static pthread_t s_ui;
  s_matches = &matches;
  s_on_ui = &matched_on_ui;
  s_ui = pthread_self();
  ASSERT_EQ(vmr_find_match_file(player_,
                                [](vmr_player *, const ozm_match_list *list) {
                                  *s_on_ui = pthread_equal(pthread_self(), s_ui) != 0;
                                  for (int32_t i = 0; i < list->count; ++i)
                                    s_matches->insert(list->paths[i]);
                                }),
            0);
  ASSERT_TRUE(pump([&] { return !matches.empty(); }, 30));
  EXPECT_EQ(matches, (std::set<std::string>{folder + "Film.chs.srt", folder + "Film.ass"}));
  EXPECT_TRUE(matched_on_ui);

  static int32_t s_result;
  static bool s_loaded_on_ui;
  s_result = -2;
  ASSERT_EQ(vmr_start_subtitle(player_, 0, (folder + "Film.chs.srt").c_str(),
                               [](vmr_player *, int32_t result, const char *) {
                                 s_loaded_on_ui = pthread_equal(pthread_self(), s_ui) != 0;
                                 s_result = result;
                               }),
            0);
  ASSERT_TRUE(pump([&] { return s_result != -2; }, 30));
  EXPECT_EQ(s_result, 0);
  EXPECT_TRUE(s_loaded_on_ui);
  vmr_set_subtitle_on(player_, 1);
  ASSERT_EQ(vmr_send_cmd(player_, VMR_CMD_PLAY, 0), 0);

  // Before 1.5 s no text; then white letters in the box (rows 560-760) and nowhere above it.
  platform::Image shot;
  int32_t first_seen_at = -1;
  ASSERT_TRUE(pump([&] {
    shot = snapshot();
    const int32_t in_box = white_in_rows(shot, 560, 760);
    if (in_box > 200) first_seen_at = position();
    return first_seen_at >= 0;
  })) << "no subtitle drawn";
  EXPECT_GE(first_seen_at, 1);
  EXPECT_EQ(white_in_rows(shot, 0, 550), 0);
  save_screen("player_subtitle.png", shot);
  // After 3 s the text is gone, while the film still plays (a loaded machine may draw the next
  // picture a while later).
  ASSERT_TRUE(pump([&] { return position() >= 4; }));
  EXPECT_TRUE(pump([&] { return white_in_rows(snapshot(), 0, 768) == 0; }, 10));
  close();
}

// An MKV's embedded ASS stream shows the same way.
TEST_F(VmrPlayerTest, EmbeddedSubtitlesAppear) {
  const std::string path = film("inner.mkv");
  ASSERT_FALSE(path.empty());
  ASSERT_NE(create(), nullptr);
  ASSERT_EQ(open(path), 0);
  ASSERT_TRUE(pump([&] { return vmr_get_state(player_) == VMR_STATE_READY; }));
  EXPECT_EQ(vmr_get_inner_subtitle_exist(player_), 1);
  ASSERT_EQ(vmr_send_cmd(player_, VMR_CMD_PLAY, 0), 0);
  platform::Image shot;
  int32_t first_seen_at = -1;
  ASSERT_TRUE(pump([&] {
    shot = snapshot();
    if (white_in_rows(shot, 560, 760) > 200) first_seen_at = position();
    return first_seen_at >= 0;
  })) << "no subtitle drawn";
  EXPECT_GE(first_seen_at, 1);
  EXPECT_EQ(white_in_rows(shot, 0, 550), 0);
  save_screen("player_embedded_subtitle.png", shot);
  close();
  EXPECT_EQ(vmr_get_inner_subtitle_exist(nullptr), 0);
  vmr_subtitle_info info{};
  EXPECT_EQ(vmr_get_inner_subtitle_info(nullptr, &info), -1);
  EXPECT_EQ(vmr_get_subtitle_info(nullptr, &info), -1);
  EXPECT_EQ(vmr_set_subtitle_attribute(nullptr, nullptr), -1);
}

// Embedded SRT and ASS cues are on the subtitle layer inside their times and off outside them:
// the first goes when it ends though the next comes later, the last long before the film ends.
TEST_F(VmrPlayerTest, EmbeddedCuesLeaveAtTheirEnd) {
  for (const char *name : {"cues_srt.mkv", "cues_ass.mkv"}) {
    SCOPED_TRACE(name);
    const std::string path = film(name);
    ASSERT_FALSE(path.empty());
    {
      EngineClock clock;
      ASSERT_NE(create(), nullptr);
      ASSERT_EQ(open(path), 0);
      ASSERT_TRUE(pump([&] { return vmr_get_state(player_) == VMR_STATE_READY; }));
      EXPECT_EQ(vmr_get_inner_subtitle_exist(player_), 1);
      expect_cues_at_steps({{1070, 2470, "First cue"}, {3070, 3870, "Second cue"}}, false, 4700);
      close();
    }
  }
}

// A seek away from a cue on screen takes it off: its end lies ahead of the film's new time.
TEST_F(VmrPlayerTest, EmbeddedCueLeavesWithASeekAway) {
  const std::string path = film("cues_srt.mkv");
  ASSERT_FALSE(path.empty());
  EngineClock clock;
  ASSERT_NE(create(), nullptr);
  ASSERT_EQ(open(path), 0);
  ASSERT_TRUE(pump([&] { return vmr_get_state(player_) == VMR_STATE_READY; }));
  expect_cues_at_steps({{1070, 2470, "First cue"}, {3070, 3870, "Second cue"}}, false, 1500);
  ASSERT_EQ(layer_text(), "First cue");
  ASSERT_EQ(vmr_send_cmd(player_, VMR_CMD_SEEK, 0), 0);
  EXPECT_TRUE(pump([&] { return layer_text().empty(); }, 10)) << layer_text();
  close();
}

// An external SRT file's cues, by the time of the picture on screen, the same way.
TEST_F(VmrPlayerTest, ExternalCuesLeaveAtTheirEnd) {
  const std::string path = film("cues.mkv");
  ASSERT_FALSE(path.empty());
  const std::string srt = films().file("cues.srt");
  write(srt, kCuesSrt);
  EngineClock clock;
  ASSERT_NE(create(), nullptr);
  ASSERT_EQ(open(path), 0);
  ASSERT_TRUE(pump([&] { return vmr_get_state(player_) == VMR_STATE_READY; }));
  static int32_t s_result;
  s_result = -2;
  ASSERT_EQ(
      vmr_start_subtitle(player_, 0, srt.c_str(),
                         [](vmr_player *, int32_t result, const char *) { s_result = result; }),
      0);
  ASSERT_TRUE(pump([&] { return s_result != -2; }, 30));
  ASSERT_EQ(s_result, 0);
  vmr_set_subtitle_on(player_, 1);
  expect_cues_at_steps({{1070, 2470, "First cue"}, {3070, 3870, "Second cue"}}, true, 4700);
  close();
}

// A link whose only address answers 404: the player reaches its error state with "download
// failed" through its callback, once the origin's retries (ten, one each 2 s cycle) have run out,
// instead of opening for ever.
TEST_F(VmrStreamTest, DeadLinkEndsInTheErrorState) {
  ASSERT_NE(create(), nullptr);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(open(nginx_.url("/dead.mp4")), 0);
  ASSERT_TRUE(pump([&] { return !heard_.errors.empty(); }, 90)) << "no error reported";
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  EXPECT_EQ(heard_.errors.front(), (std::pair<int32_t, int32_t>{260, 5}));
  EXPECT_EQ(vmr_get_state(player_), VMR_STATE_ERROR);
  EXPECT_EQ(std::count(heard_.states.begin(), heard_.states.end(), VMR_STATE_READY), 0);
  EXPECT_FALSE(heard_.off_ui_thread);
  close();
}

// A link that dies mid-film (its server stops while the film streams):
// once the origin's retries have run out the player reaches its error state with "download
// failed" through its callback.
TEST_F(VmrStreamTest, LinkThatDiesMidFilmEndsInTheErrorState) {
  const std::string local = film("stream40.mp4");
  ASSERT_FALSE(local.empty());
  const std::string copy = www_.file("stream40.mp4");
  {
    std::ifstream in(local, std::ios::binary);
    write(copy, std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  }
  struct stat st {};
  ASSERT_EQ(stat(copy.c_str(), &st), 0);
  // Two minutes for the whole film on each connection: with the engine's connections side by
  // side the film plays, and most of it is still to come when the server stops.
  const int64_t rate = std::max<int64_t>(st.st_size / 120, 4096);
  ASSERT_TRUE(opened_and_playing(nginx_.url("/rate/" + std::to_string(rate) + "/stream40.mp4")));
  const std::string ranges = nginx_.ranges_log();
  nginx_.stop();
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(pump([&] { return !heard_.errors.empty(); }, 150))
      << "no error reported; states " << ::testing::PrintToString(heard_.states) << " events "
      << ::testing::PrintToString(heard_.events) << " position " << position() << " size "
      << st.st_size << "\n"
      << ranges;
  // The origin's retries, one a dispatcher round, and a few seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(90));
  EXPECT_EQ(heard_.errors.front(), (std::pair<int32_t, int32_t>{260, 5}));
  EXPECT_EQ(vmr_get_state(player_), VMR_STATE_ERROR);
  EXPECT_EQ(std::count(heard_.events.begin(), heard_.events.end(), VMR_EVENT_END), 0);
  EXPECT_FALSE(heard_.off_ui_thread);
  close();
}

}  // namespace
