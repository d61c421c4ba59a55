// The playback engine through its ozm_ calls: films made by the ffmpeg command line, sound
// through the UI framework's audio service on its loopback device.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "engine_fixture.h"
#include "media_clips.h"
#include "ozm_io/ozm_io.h"
#include "ozm_player/ozm_player.h"
#include "ozm_player/ozm_time.h"
#include "temp_dir.h"

using enginetest::film;
using enginetest::Player;

namespace {

#define NEED_FILM(name)                \
  const std::string path = film(name); \
  if (path.empty()) GTEST_SKIP() << "ffmpeg could not make " name

std::mutex g_report_lock;
std::vector<std::string> g_reports;
int32_t capture_report(int32_t source, int32_t action, const char *data, int32_t length) {
  std::lock_guard<std::mutex> lock(g_report_lock);
  if (source == 201 && action == 10) g_reports.emplace_back(data, size_t(length));
  return 0;
}

int32_t word(const std::string &record, size_t offset) {
  int32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | uint8_t(record[offset + size_t(i)]);
  return v;
}

std::vector<int32_t> state_sequence(const Player &p) {
  std::vector<int32_t> seq;
  for (const auto &c : p.states()) seq.push_back(c.new_state);
  return seq;
}

bool in_order(const std::vector<int32_t> &seq, const std::vector<int32_t> &want) {
  size_t i = 0;
  for (int32_t s : seq)
    if (i < want.size() && s == want[i]) ++i;
  return i == want.size();
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qvtest::ffmpeg_tools_available()) GTEST_SKIP() << "ffmpeg is not installed";
    enginetest::engine_setup();
    ozm_set_play_report_sink(capture_report);
    std::lock_guard<std::mutex> lock(g_report_lock);
    g_reports.clear();
  }
  void TearDown() override { ozm_set_play_report_sink(nullptr); }
};

// The whole life of a local film: opened, played to its end, closed; pictures come in time order
// and the play report carries the film's facts.
TEST_F(EngineTest, LocalFilmLifecycle) {
  NEED_FILM("av.mp4");
  Player p;
  ASSERT_TRUE(p.create());
  ASSERT_EQ(0, ozm_obj_load(p.handle(), path.c_str()));
  ASSERT_TRUE(p.wait_state(OZM_STATE_OPENED, 30));
  int32_t width = 0, height = 0, rate = 0, channels = 0;
  int64_t length = 0, size = 0;
  EXPECT_EQ(0, ozm_obj_get_video_width(p.handle(), &width));
  EXPECT_EQ(0, ozm_obj_get_video_height(p.handle(), &height));
  EXPECT_EQ(160, width);
  EXPECT_EQ(120, height);
  ozm_obj_get_audio_sample_rate(p.handle(), &rate);
  ozm_obj_get_audio_num_of_channels(p.handle(), &channels);
  EXPECT_EQ(44100, rate);
  EXPECT_EQ(2, channels);
  EXPECT_EQ(0, ozm_obj_get_file_len_by_second(p.handle(), &length));
  EXPECT_EQ(2, length);
  ozm_obj_get_file_size(p.handle(), &size);
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  EXPECT_EQ(int64_t(f.tellg()), size);
  uint32_t kbits = 0;
  int32_t finished = 0;
  ozm_obj_get_download_rate_by_kbits_per_sec(p.handle(), &kbits);
  ozm_obj_is_download_finished(p.handle(), &finished);
  EXPECT_EQ(2048u, kbits);
  EXPECT_EQ(1, finished);

  ASSERT_EQ(0, ozm_obj_play(p.handle()));
  ASSERT_TRUE(p.wait_state(OZM_STATE_STOPPED, 60));
  EXPECT_EQ(OZM_END_OF_FILM, p.code_of(OZM_STATE_STOPPED));
  ASSERT_EQ(0, ozm_obj_close(p.handle()));
  ASSERT_TRUE(p.wait_state(OZM_STATE_CLOSED, 30));
  EXPECT_TRUE(p.wait([&] { return ozm_obj_get_state(p.handle()) == 0; }, 10));
  EXPECT_TRUE(in_order(state_sequence(p), {11, 3, 4, 12, 4, 13, 14, 16}));

  auto pictures = p.pictures();
  ASSERT_GT(pictures.size(), 30u);
  for (size_t i = 1; i < pictures.size(); ++i) EXPECT_GT(pictures[i].pts, pictures[i - 1].pts);
  EXPECT_GE(pictures.back().pts, 1800000);

  std::lock_guard<std::mutex> lock(g_report_lock);
  ASSERT_EQ(1u, g_reports.size());
  const std::string &r = g_reports[0];
  ASSERT_EQ(68u, r.size());
  EXPECT_EQ("mp4", std::string(r.c_str() + 4));
  EXPECT_EQ(0, word(r, 16));     // report code
  EXPECT_EQ(0, word(r, 36));     // seeks
  EXPECT_EQ(size, word(r, 48));  // file size
  EXPECT_EQ(160, word(r, 56));   // width
  EXPECT_EQ(120, word(r, 60));   // height
  EXPECT_EQ(2, word(r, 64));     // length
}

// A film without sound shows its last picture before it ends; one without pictures ends once its
// sound has been played.
TEST_F(EngineTest, FilmsWithOneStream) {
  {
    NEED_FILM("video.mp4");
    Player p;
    ASSERT_TRUE(p.create());
    ozm_obj_load(p.handle(), path.c_str());
    ASSERT_TRUE(p.wait_state(OZM_STATE_OPENED, 30));
    ozm_obj_play(p.handle());
    ASSERT_TRUE(p.wait_state(OZM_STATE_STOPPED, 60));
    EXPECT_EQ(OZM_END_OF_FILM, p.code_of(OZM_STATE_STOPPED));
    auto pictures = p.pictures();
    ASSERT_FALSE(pictures.empty());
    EXPECT_GE(pictures.back().pts, 1960000);  // the 50th picture, at 1.96 s
    int64_t end_at = 0;
    for (const auto &c : p.states())
      if (c.new_state == OZM_STATE_STOPPED) end_at = c.at;
    EXPECT_LE(pictures.back().drawn_at, end_at);
  }
  {
    const std::string path = film("audio.mp4");
    ASSERT_FALSE(path.empty());
    Player p;
    ASSERT_TRUE(p.create());
    ozm_obj_load(p.handle(), path.c_str());
    ASSERT_TRUE(p.wait_state(OZM_STATE_OPENED, 30));
    int64_t start = ozm_get_time_in_microsecond();
    ozm_obj_play(p.handle());
    ASSERT_TRUE(p.wait_state(OZM_STATE_STOPPED, 60));
    EXPECT_EQ(OZM_END_OF_FILM, p.code_of(OZM_STATE_STOPPED));
    // Two seconds of sound are played out in real time before the end.
    EXPECT_GE(ozm_get_time_in_microsecond() - start, 1500000);
    EXPECT_EQ(0u, p.picture_count());
  }
}

// Files that are no films fail to open: stopped with 518, and a report with that code.
TEST_F(EngineTest, BadFilesStopWith518) {
  NEED_FILM("av.mp4");
  qvtest::TempDir dir;
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t moov = bytes.find("moov");
  ASSERT_NE(std::string::npos, moov);
  std::string broken = bytes;
  for (size_t i = moov + 4; i < std::min(broken.size(), moov + 200); ++i) broken[i] = char(0xA5);
  struct Case {
    std::string name, content;
  } cases[] = {
      {"truncated.mp4", bytes.substr(0, moov - 4)},  // everything before the index
      {"broken_moov.mp4", broken},
      {"notes.mp4", std::string(4096, 'x')},
      {"missing.mp4", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = dir.file(c.name);
    if (c.name != "missing.mp4") std::ofstream(file, std::ios::binary) << c.content;
    {
      std::lock_guard<std::mutex> lock(g_report_lock);
      g_reports.clear();
    }
    Player p;
    ASSERT_TRUE(p.create());
    ozm_obj_load(p.handle(), file.c_str());
    ASSERT_TRUE(p.wait_state(OZM_STATE_STOPPED, 30));
    EXPECT_EQ(OZM_ERR_OPEN_FAILED, p.code_of(OZM_STATE_STOPPED));
    EXPECT_FALSE(p.reached(OZM_STATE_OPENED));
    ozm_obj_close(p.handle());
    ASSERT_TRUE(p.wait_state(OZM_STATE_CLOSED, 30));
    std::lock_guard<std::mutex> lock(g_report_lock);
    ASSERT_FALSE(g_reports.empty());
    EXPECT_EQ(OZM_ERR_OPEN_FAILED, word(g_reports[0], 16));
  }
}

// A close reaches 16 and frees the slot from every state a playback can be in.
TEST_F(EngineTest, CloseFromEveryState) {
  NEED_FILM("seek40.mp4");
  for (int32_t target : {OZM_STATE_OPENING, OZM_STATE_OPENED, OZM_STATE_PLAYING, OZM_STATE_PAUSED,
                         OZM_STATE_BUFFERING, OZM_STATE_SEEKING}) {
    SCOPED_TRACE(target);
    Player p;
    ASSERT_TRUE(p.create());
    const int32_t h = p.handle();
    std::atomic<bool> closed{false};
    p.set_on_state([&](int32_t, int32_t state) {
      if (state == target && !closed.exchange(true)) ozm_obj_close(h);
    });
    ozm_obj_load(h, path.c_str());
    if (target != OZM_STATE_OPENING && target != OZM_STATE_OPENED) {
      ASSERT_TRUE(p.wait([&] { return p.reached(OZM_STATE_OPENED) || closed; }, 30));
      ozm_obj_play(h);
      if (target == OZM_STATE_PAUSED || target == OZM_STATE_SEEKING) {
        ASSERT_TRUE(p.wait([&] { return p.picture_count() > 2; }, 30));
        if (target == OZM_STATE_PAUSED) ozm_obj_pause(h);
        if (target == OZM_STATE_SEEKING) ozm_obj_seek(h, 20);
      }
    }
    ASSERT_TRUE(p.wait_state(OZM_STATE_CLOSED, 30));
    EXPECT_TRUE(closed);
    EXPECT_TRUE(p.wait([&] { return ozm_obj_get_state(h) == 0; }, 10));
    EXPECT_EQ(1, ozm_obj_play(h));  // the handle is gone
  }
}

// A film served from memory through the byte source's streaming seam, each read and seek of it a
// step of the open. At one chosen step the reading thread is held until the test lets it go. The
// hold and the release are relaxed atomics only, so ThreadSanitizer sees no order between the held
// thread and the test's: what the test reads at the hold meets the rest of the open unordered, as
// a player screen's reads would.
namespace stepped {

std::string g_bytes;
std::atomic<int32_t> g_steps{0}, g_hold_at{-1}, g_held{-1}, g_release{-1};

struct Stream {
  std::atomic<int64_t> pos{0};
};

void step() {
  const int32_t n = g_steps.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n != g_hold_at.load(std::memory_order_relaxed)) return;
  g_held.store(n, std::memory_order_relaxed);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (g_release.load(std::memory_order_relaxed) < n && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// Holds the thread at step n (0: never) once the steps are counted from 0 again.
void arm(int32_t n) {
  g_steps.store(0, std::memory_order_relaxed);
  g_held.store(-1, std::memory_order_relaxed);
  g_release.store(-1, std::memory_order_relaxed);
  g_hold_at.store(n > 0 ? n : -1, std::memory_order_relaxed);
}

void *open(const char *) {
  return new Stream;
}
void close(void *s) {
  delete static_cast<Stream *>(s);
}
int32_t read(void *s, void *buffer, int32_t size) {
  step();
  auto *st = static_cast<Stream *>(s);
  const int64_t at = st->pos.load(), left = int64_t(g_bytes.size()) - at;
  if (left <= 0) return -1;
  // Small reads make more steps: the open is held and closed at more points of its probing.
  const int32_t n = int32_t(std::min<int64_t>(std::min<int64_t>(left, size), 2048));
  std::memcpy(buffer, g_bytes.data() + at, size_t(n));
  st->pos.store(at + n);
  return n;
}
int64_t seek(void *s, int64_t offset) {
  step();
  offset = std::clamp<int64_t>(offset, 0, int64_t(g_bytes.size()));
  static_cast<Stream *>(s)->pos.store(offset);
  return offset;
}
int64_t length(void *) {
  return int64_t(g_bytes.size());
}
int64_t read_pos(void *s) {
  return static_cast<Stream *>(s)->pos.load();
}
int32_t rate(void *) {
  return 16384;
}
int32_t percent(void *) {
  return 100;
}
int32_t finished(void *) {
  return 1;
}
void nothing(void *) {}
void nothing_on(void *, int32_t) {}

io_stream_ops ops() {
  io_stream_ops o{};
  o.open = open;
  o.close = close;
  o.read = read;
  o.seek = seek;
  o.get_length = length;
  o.get_read_pos = read_pos;
  o.get_downloaded_offset = length;
  o.get_rate = rate;
  o.get_buffered_percents = percent;
  o.is_finished = finished;
  o.interrupt_all = nothing;
  o.interrupt_read = nothing_on;
  o.set_read_size = nothing_on;
  return o;
}

}  // namespace stepped

// What a player screen asks about its film (its information, as when it is left, and the picture
// geometry the renderer asks for): while the film opens each answer is that of no decoder or
// that of the analysed film (2 s, 160x120, 44.1 kHz stereo), never one of a half-read film.
void ask_about_the_film(int32_t h) {
  int64_t length = -7, size = 0, keys = 0, pos = 0;
  int32_t width = -7, height = -7, rate = -7, channels = -7, percent = 0;
  int32_t geometry[5] = {-7, -7, -7, -7, -7};
  uint32_t kbits = 0;
  const int32_t length_rc = ozm_obj_get_file_len_by_second(h, &length);
  ozm_obj_get_play_pos_by_second(h, &pos);
  ozm_obj_get_download_rate_by_kbits_per_sec(h, &kbits);
  ozm_obj_get_buffered_percents(h, &percent);
  ozm_obj_get_file_size(h, &size);
  ozm_obj_get_video_height(h, &height);
  ozm_obj_get_video_width(h, &width);
  ozm_obj_get_audio_sample_rate(h, &rate);
  ozm_obj_get_audio_num_of_channels(h, &channels);
  const int32_t geometry_rc = ozm_obj_get_video_linesize(h, geometry);
  ozm_obj_get_downloaded_keytimes_by_sec(h, &keys);
  // 1: the slot is gone after the close.
  EXPECT_TRUE(length_rc == OZM_ERR_HANDLE || length_rc == OZM_ERR_NO_OUTPUT ||
              (length_rc == 0 && length == 2))
      << length_rc << " " << length;
  EXPECT_TRUE(width == -7 || width == 160) << width;
  EXPECT_TRUE(height == -7 || height == 120) << height;
  EXPECT_TRUE(rate == -7 || rate == 44100) << rate;
  EXPECT_TRUE(channels == -7 || channels == 2) << channels;
  EXPECT_TRUE(geometry_rc != 0 || geometry[0] == 160) << geometry[0];
}

// A player left while its film opens: the close comes from the test's thread, which goes on
// asking about the film, at each step of the open in turn (when the state turns to opening, at
// every read and seek of the film's bytes, when it turns to opened). Every close ends in 16 with
// the slot freed, and no answer describes a half-read film (under ThreadSanitizer: no race
// between the open and the questions).
TEST_F(EngineTest, ClosedAtEveryStepOfAnOpen) {
  NEED_FILM("av.mp4");
  {
    std::ifstream in(path, std::ios::binary);
    stepped::g_bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_FALSE(stepped::g_bytes.empty());
  const io_stream_ops ops = stepped::ops();
  io_set_stream_ops(&ops);
  struct Restore {
    ~Restore() { io_set_stream_ops(nullptr); }
  } restore;
  const char *url = "mem://films/av.mp4";

  // The steps of a whole open.
  int32_t steps = 0;
  {
    stepped::arm(0);
    Player p;
    ASSERT_TRUE(p.create());
    ozm_obj_load(p.handle(), url);
    ASSERT_TRUE(p.wait_state(OZM_STATE_OPENED, 30));
    steps = stepped::g_steps.load();
    ask_about_the_film(p.handle());
    int64_t length = 0;
    EXPECT_EQ(0, ozm_obj_get_file_len_by_second(p.handle(), &length));
  }
  ASSERT_GT(steps, 2);
  std::printf("an open of the film takes %d reads and seeks\n", steps);

  // Hold points: -1 the turn to opening, 1..steps the reads and seeks, steps + 1 the turn to
  // opened; 0 closes at once, before the control thread takes the open.
  for (int32_t hold = -1; hold <= steps + 1; ++hold) {
    SCOPED_TRACE(hold);
    stepped::arm(hold >= 1 && hold <= steps ? hold : 0);
    std::atomic<int32_t> held{-1}, release{-1};
    const int32_t state_hold = hold == -1 ? OZM_STATE_OPENING
                               : hold == steps + 1 ? OZM_STATE_OPENED
                                                   : -1;
    Player p;
    ASSERT_TRUE(p.create());
    const int32_t h = p.handle();
    p.set_on_state([&](int32_t, int32_t state) {
      if (state != state_hold) return;
      held.store(1, std::memory_order_relaxed);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (release.load(std::memory_order_relaxed) < 1 &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    });
    ASSERT_EQ(0, ozm_obj_load(h, url));
    if (hold != 0) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (stepped::g_held.load(std::memory_order_relaxed) < 0 &&
             held.load(std::memory_order_relaxed) < 0 && std::chrono::steady_clock::now() < deadline)
        ask_about_the_film(h);
      ASSERT_TRUE(stepped::g_held.load() > 0 || held.load() > 0) << "the open never reached it";
    }
    ask_about_the_film(h);
    ASSERT_EQ(0, ozm_obj_close(h));
    ask_about_the_film(h);
    stepped::g_release.store(hold, std::memory_order_relaxed);
    release.store(1, std::memory_order_relaxed);
    // Until the slot is freed (its handle unknown).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int32_t width = 0;
    while (ozm_obj_get_video_width(h, &width) != OZM_ERR_HANDLE &&
           std::chrono::steady_clock::now() < deadline)
      ask_about_the_film(h);
    EXPECT_EQ(1, ozm_obj_play(h));
    ASSERT_TRUE(p.wait_state(OZM_STATE_CLOSED, 1));
    EXPECT_EQ(OZM_STATE_CLOSED, state_sequence(p).back());
  }
}

// Seeks: the key frame before the target comes first; five in a row make one; the target is
// clamped to the film; positions during a seek answer the requested second.
TEST_F(EngineTest, Seeks) {
  NEED_FILM("seek40.mp4");
  Player p;
  ASSERT_TRUE(p.create());
  const int32_t h = p.handle();
  ozm_obj_load(h, path.c_str());
  ASSERT_TRUE(p.wait_state(OZM_STATE_OPENED, 30));
  ozm_obj_play(h);
  ASSERT_TRUE(p.wait([&] { return p.picture_count() > 3; }, 30));

  ASSERT_EQ(0, ozm_obj_seek(h, 31));
  int64_t pos = -1;
  ozm_obj_get_play_pos_by_second(h, &pos);
  EXPECT_EQ(31, pos);
  ASSERT_TRUE(p.wait([&] { return p.first_picture_after_last_seek() >= 0; }, 30));
  EXPECT_NEAR(30000000, p.first_picture_after_last_seek(), 50000);

  // Five seeks posted while the control thread is busy are carried out as one, to the last.
  auto count_seeks = [&] {
    int n = 0;
    for (const auto &c : p.states()) n += c.new_state == OZM_STATE_SEEKING;
    return n;
  };
  int seeks = count_seeks();
  std::atomic<bool> fired{false};
  p.set_on_state([&](int32_t, int32_t state) {
    if (state == OZM_STATE_PAUSED && !fired.exchange(true))
      for (int64_t s : {4, 8, 12, 16, 20}) ozm_obj_seek(h, s);
  });
  ozm_obj_pause(h);
  ASSERT_TRUE(p.wait(
      [&] {
        int64_t first = p.first_picture_after_last_seek();
        return count_seeks() > seeks && first >= 0 && first < 30000000;
      },
      30));
  EXPECT_TRUE(p.wait(
      [&] {
        int64_t at = -1;
        ozm_obj_get_play_pos_by_second(h, &at);
        return at == 20;
      },
      10));
  EXPECT_EQ(seeks + 1, count_seeks());
  EXPECT_NEAR(20000000, p.first_picture_after_last_seek(), 50000);
  p.set_on_state(nullptr);

  // Beyond the end: the film's length; before the start: 0.
  ozm_obj_play(h);
  for (auto [asked, want] : {std::pair<int64_t, int64_t>{1000, 40}, {-5, 0}}) {
    seeks = count_seeks();
    ozm_obj_seek(h, asked);
    // The asked second until the control thread takes the seek, which it may do at once; then
    // the clamped one.
    ozm_obj_get_play_pos_by_second(h, &pos);
    EXPECT_TRUE(pos == asked || pos == want) << pos;
    ASSERT_TRUE(p.wait([&] { return count_seeks() > seeks && ozm_obj_get_state(h) != 15; }, 30));
    EXPECT_TRUE(p.wait(
        [&] {
          int64_t at = -1;
          ozm_obj_get_play_pos_by_second(h, &at);
          return at == want || (want == 40 && p.reached(OZM_STATE_STOPPED));
        },
        10))
        << asked;
  }
}

// An FLV with its key-frame index is sought by the index: 2.5 s shows the key frame at 4 s.
TEST_F(EngineTest, FlvSeekByIndex) {
  NEED_FILM("keys.flv");
  Player p;
  ASSERT_TRUE(p.create());
  ozm_obj_load(p.handle(), path.c_str());
  ASSERT_TRUE(p.wait_state(OZM_STATE_OPENED, 30));
  ozm_obj_play(p.handle());
  ASSERT_TRUE(p.wait([&] { return p.picture_count() > 3; }, 30));
  ozm_obj_seek(p.handle(), 3);  // whole seconds: the engine's unit
  ASSERT_TRUE(p.wait([&] { return p.first_picture_after_last_seek() >= 0; }, 30));
  // The key frame at 4 s (its picture is stamped by its packet, a few frames on with B-frames).
  int64_t first = p.first_picture_after_last_seek();
  EXPECT_GE(first, 4000000);
  EXPECT_LT(first, 4400000);
}

// A 2 s pause: the pictures go on where they stopped, without a jump.
TEST_F(EngineTest, PauseResumesWithoutJump) {
  NEED_FILM("short30.mp4");
  Player p;
  ASSERT_TRUE(p.create());
  const int32_t h = p.handle();
  ozm_obj_load(h, path.c_str());
  ASSERT_TRUE(p.wait_state(OZM_STATE_OPENED, 30));
  ozm_obj_play(h);
  ASSERT_TRUE(p.wait([&] { return p.picture_count() > 25; }, 30));
  ozm_obj_pause(h);
  ASSERT_TRUE(p.wait_state(OZM_STATE_PAUSED, 10));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the last picture land
  size_t paused_at = p.picture_count();
  int64_t last_pts = p.pictures().back().pts;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(paused_at, p.picture_count());  // nothing drawn while paused
  ozm_obj_play(h);
  ASSERT_TRUE(p.wait([&] { return p.picture_count() > paused_at + 10; }, 30));
  auto pictures = p.pictures();
  EXPECT_LE(pictures[paused_at].pts - last_pts, 200000);
  EXPECT_GT(pictures[paused_at].pts, last_pts);
}

// Picture output off: a playing slot is paused; played on, its pictures are consumed undrawn; on
// again, a film of a minute or more is sought back to where it was, a shorter one is not.
TEST_F(EngineTest, PictureOutputSwitch) {
  for (const char *name : {"sync60.mp4", "short30.mp4"}) {
    SCOPED_TRACE(name);
    const std::string path = film(name);
    ASSERT_FALSE(path.empty());
    Player p;
    ASSERT_TRUE(p.create());
    const int32_t h = p.handle();
    ozm_obj_load(h, path.c_str());
    ASSERT_TRUE(p.wait_state(OZM_STATE_OPENED, 30));
    ozm_obj_play(h);
    ASSERT_TRUE(p.wait([&] { return p.picture_count() > 40; }, 30));
    ozm_enable_video_refresh(0);
    EXPECT_EQ(OZM_STATE_PAUSED, ozm_obj_get_state(h));
    ozm_obj_play(h);
    ASSERT_TRUE(p.wait([&] { return ozm_obj_get_state(h) == OZM_STATE_PLAYING; }, 10));
    size_t off_at = p.picture_count();
    int64_t pos_before = 0, pos_after = 0;
    ozm_obj_get_play_pos_by_second(h, &pos_before);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ozm_obj_get_play_pos_by_second(h, &pos_after);
    EXPECT_EQ(off_at, p.picture_count());  // consumed, not drawn
    EXPECT_GT(pos_after, pos_before);      // and the film went on
    size_t seeks_before = 0;
    for (const auto &c : p.states()) seeks_before += c.new_state == OZM_STATE_SEEKING;
    ozm_enable_video_refresh(1);
    ASSERT_TRUE(p.wait([&] { return p.picture_count() > off_at + 5; }, 30));
    size_t seeks_after = 0;
    for (const auto &c : p.states()) seeks_after += c.new_state == OZM_STATE_SEEKING;
    EXPECT_EQ(std::string(name) == "sync60.mp4" ? seeks_before + 1 : seeks_before, seeks_after);
  }
}

// Pictures in step with sound: each second of the film opens with a white picture and a 40 ms
// beep; each white picture is drawn close to the mixing of its beep, and the gap does not drift.
TEST_F(EngineTest, PicturesInStepWithSound) {
  NEED_FILM("sync60.mp4");
  Player p;
  ASSERT_TRUE(p.create());
  ozm_obj_load(p.handle(), path.c_str());
  ASSERT_TRUE(p.wait_state(OZM_STATE_OPENED, 30));
  enginetest::mixer_clear();
  ozm_obj_play(p.handle());
  ASSERT_TRUE(p.wait_state(OZM_STATE_STOPPED, 120));
  auto onsets = enginetest::mixer_onsets();
  std::vector<int64_t> whites;
  int32_t previous = 0;
  for (const auto &pic : p.pictures()) {
    if (pic.luma > 128 && previous <= 128) whites.push_back(pic.drawn_at);
    previous = pic.luma;
  }
  ASSERT_GE(whites.size(), 55u);
  ASSERT_GE(onsets.size(), 55u);
  std::vector<int64_t> gaps;
  for (int64_t w : whites) {
    int64_t best = INT64_MAX;
    for (int64_t o : onsets)
      if (std::llabs(w - o) < std::llabs(best)) best = w - o;
    gaps.push_back(best);
  }
  for (size_t i = 0; i < gaps.size(); ++i) EXPECT_LE(std::llabs(gaps[i]), 150000) << i;
  auto median = [](std::vector<int64_t> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  EXPECT_LE(std::llabs(median(gaps)), 60000);
  RecordProperty("median_gap_us", std::to_string(median(gaps)));
  std::printf("white picture after beep: median %lld us over %zu seconds\n",
              static_cast<long long>(median(gaps)), gaps.size());
  std::vector<int64_t> first(gaps.begin(), gaps.begin() + 10), last(gaps.end() - 10, gaps.end());
  EXPECT_LE(std::llabs(median(last) - median(first)), 20000);
}

// Through the last second of a film, when the sound has all been handed to the output, pictures
// stay in step with what is heard: each picture is drawn between 50 ms before and 130 ms after
// the sound of its moment. The sound device here runs 8 % slower than the system clock, as real
// devices drift, so a clock that stops following the sound shows. The beep of a picture's 0.4 s
// period is heard at its onset in the mixer; the picture, drawn in step, would put that beep at
// its drawing time less its distance from the period's start.
TEST_F(EngineTest, PicturesInStepWithSoundThroughTheLastSecond) {
  struct RealPace {
    ~RealPace() { enginetest::mixer_set_block_time(10000); }
  } restore;
  enginetest::mixer_set_block_time(10800);
  for (const char *name : {"tail.mp4", "tail.mkv", "tail.flv", "tail.avi", "tail.ts"}) {
    SCOPED_TRACE(name);
    const std::string path = film(name);
    ASSERT_FALSE(path.empty()) << "ffmpeg could not make " << name;
    Player p;
    ASSERT_TRUE(p.create());
    ozm_obj_load(p.handle(), path.c_str());
    ASSERT_TRUE(p.wait_state(OZM_STATE_OPENED, 30));
    enginetest::mixer_clear();
    ozm_obj_play(p.handle());
    ASSERT_TRUE(p.wait_state(OZM_STATE_STOPPED, 60));
    EXPECT_EQ(OZM_END_OF_FILM, p.code_of(OZM_STATE_STOPPED));
    const auto onsets = enginetest::mixer_onsets();
    const auto pictures = p.pictures();
    // Most of the film's beeps (one every 0.4 s) and pictures (25 a second) came out.
    const int64_t length = enginetest::kTailUs;
    ASSERT_GE(onsets.size(), size_t(length / 400000 * 8 / 10));
    ASSERT_GE(pictures.size(), size_t(length * 25 / 1000000 * 3 / 4));
    int64_t last_pts = 0;
    for (const auto &pic : pictures) last_pts = std::max(last_pts, pic.pts);
    EXPECT_GE(last_pts, length - 100000);
    int64_t earliest = INT64_MAX, latest = INT64_MIN;
    size_t checked = 0;
    for (const auto &pic : pictures) {
      // The sound ends with the film: a picture at its end has no beep of its own.
      if (pic.pts < last_pts - 1000000 || pic.pts >= length) continue;
      const int64_t beep_in_step = pic.drawn_at - pic.pts % 400000;
      int64_t gap = INT64_MAX;
      for (int64_t o : onsets)
        if (std::llabs(beep_in_step - o) < std::llabs(gap)) gap = beep_in_step - o;
      EXPECT_GE(gap, -50000) << "picture " << pic.pts << " early";
      EXPECT_LE(gap, 130000) << "picture " << pic.pts << " late";
      earliest = std::min(earliest, gap);
      latest = std::max(latest, gap);
      ++checked;
    }
    EXPECT_GE(checked, 20u);
    std::printf("%s, last second: pictures %lld to %lld us after their sound\n", name,
                static_cast<long long>(earliest), static_cast<long long>(latest));
  }
}

// A sound output that stops taking sound 5 s into a film (its source still says it plays, but
// no buffer of it finishes) holds the clock only for a bounded time: the output is restarted,
// given up when it stalls again, the pictures go on by the system clock and the film ends soon
// after its length, as it would have.
TEST_F(EngineTest, FilmEndsWhenItsSoundOutputStopsTakingBuffers) {
  NEED_FILM("av7.mp4");
  struct Restore {
    ~Restore() {
      enginetest::mixer_hold(false);
      ozm_set_audio_stall_limit_for_test(0);
    }
  } restore;
  const int64_t stall_limit = 400000;
  ozm_set_audio_stall_limit_for_test(stall_limit);
  Player p;
  ASSERT_TRUE(p.create());
  ozm_obj_load(p.handle(), path.c_str());
  ASSERT_TRUE(p.wait_state(OZM_STATE_OPENED, 30));
  ozm_obj_play(p.handle());
  auto latest_pts = [&p] {
    int64_t latest = -1;
    for (const auto &pic : p.pictures()) latest = std::max(latest, pic.pts);
    return latest;
  };
  ASSERT_TRUE(p.wait([&] { return latest_pts() >= 5000000; }, 30));
  enginetest::mixer_hold(true);
  const int64_t held_at = ozm_get_time_in_microsecond();
  const int64_t pts_at_hold = latest_pts();
  // The rest of the film, a stall before the restart and one after it, and a margin for a
  // loaded machine; the watch of the film's end alone would take three stall limits more.
  const int64_t bound = (7000000 - pts_at_hold) + 2 * stall_limit + 2000000;
  ASSERT_TRUE(p.wait_state(OZM_STATE_STOPPED, 30)) << "the playback never ended";
  int64_t stopped_at = 0;
  for (const auto &c : p.states())
    if (c.new_state == OZM_STATE_STOPPED) stopped_at = c.at;
  EXPECT_EQ(OZM_END_OF_FILM, p.code_of(OZM_STATE_STOPPED));
  EXPECT_LE(stopped_at - held_at, bound);
  std::printf("sound stopped at %lld us of the film; the film ended %lld ms later\n",
              static_cast<long long>(pts_at_hold),
              static_cast<long long>((stopped_at - held_at) / 1000));
  // The pictures did not stop with the sound: the film's last second was shown.
  EXPECT_GE(latest_pts(), 6000000);
  ozm_obj_close(p.handle());
  EXPECT_TRUE(p.wait_state(OZM_STATE_CLOSED, 10));
}

TEST_F(EngineTest, CallbackTablesAndHandles) {
  Player p;
  ASSERT_TRUE(p.create());
  ozm_render_fn fn = nullptr;
  void *user = nullptr;
  EXPECT_EQ(1, ozm_obj_set_render_callback_function(p.handle(), 30, nullptr, nullptr));
  EXPECT_EQ(OZM_ERR_RENDER_INDEX, ozm_obj_get_render_callback_function(p.handle(), 30, &fn, &user));
  EXPECT_EQ(nullptr, fn);
  EXPECT_EQ(0, ozm_obj_get_render_callback_function(p.handle(), 29, &fn, &user));
  EXPECT_NE(nullptr, fn);
  EXPECT_EQ(0, ozm_obj_clear_all_render_callback_function(p.handle()));
  ozm_obj_get_render_callback_function(p.handle(), 29, &fn, &user);
  EXPECT_EQ(nullptr, fn);
  EXPECT_EQ(1, ozm_obj_set_state_change_callback_function(p.handle(), 20, nullptr, nullptr));
  EXPECT_EQ(OZM_ERR_NO_OUTPUT, ozm_obj_get_play_pos_by_second(p.handle(), nullptr));
  int64_t length = 0;
  EXPECT_EQ(OZM_ERR_NO_OUTPUT, ozm_obj_get_file_len_by_second(p.handle(), &length));
  EXPECT_EQ(1, ozm_obj_play(0));
  EXPECT_EQ(1, ozm_obj_play(p.handle() + 100));
  // Only one playback runs at a time: a second slot waits for the first one's teardown.
  int32_t other = 0;
  EXPECT_EQ(1, ozm_obj_creat(&other));
}

}  // namespace
