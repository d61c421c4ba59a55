// The H.264 section path through the playback engine (ozm_ calls, headless): which set the
// system version chooses, which films take the path (decoder format 5) and which play in
// software (format 4), the sections' sizes and files, the picture after a seek, a damaged
// section, and a film whose key frames are farther apart than a section holds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "engine_fixture.h"
#include "media_clips.h"
#include "ozm_base/ozm_base.h"
#include "ozm_decoder/dec_proxy.h"
#include "ozm_decoder/i264_dec.h"
#include "ozm_player/ozm_player.h"
#include "temp_dir.h"

using enginetest::Player;

namespace {

// Films for these tests: testsrc2 pictures, libx264, no B-frames. Makes the named film at path;
// the path to use, "" when it could not or there is no such film.
std::string make_section_film(const std::string &name, const std::string &path) {
  auto video = [](const std::string &size, int rate, double seconds) {
    return std::vector<std::string>{"-f", "lavfi", "-i",
                                    "testsrc2=size=" + size + ":rate=" + std::to_string(rate) +
                                        ":duration=" + std::to_string(seconds)};
  };
  auto x264 = [](int gop, std::vector<std::string> more = {}) {
    std::vector<std::string> a = {"-c:v",
                                  "libx264",
                                  "-preset",
                                  "ultrafast",
                                  "-pix_fmt",
                                  "yuv420p",
                                  "-bf",
                                  "0",
                                  "-g",
                                  std::to_string(gop),
                                  "-keyint_min",
                                  std::to_string(gop),
                                  "-sc_threshold",
                                  "0"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  auto join = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  std::vector<std::string> args;
  if (name == "small.mp4" || name == "small.flv")
    args = join({video("160x120", 25, 2), x264(25)});
  else if (name == "h264.avi" || name == "h264.ts")
    args = join({video("160x120", 25, 1), x264(25)});
  else if (name == "refs16.mp4")
    args = join({video("160x120", 25, 1), x264(25, {"-refs", "16"})});
  else if (name == "mpeg4.mp4")
    args = join({video("160x120", 25, 1), {"-c:v", "mpeg4"}});
  else if (name == "w640.mp4")
    args = join({video("640x360", 50, 12), x264(10)});
  else if (name == "w1280.mp4")
    args = join({video("1280x720", 50, 5), x264(10)});
  else if (name == "gop10.mp4")
    args = join({video("320x240", 50, 6), x264(10)});
  else if (name == "sparse.mp4")  // 1,600 pictures, key frames at 0 and 1,500
    args = join({video("160x120", 200, 8), x264(1500)});
  else
    return "";
  return qvtest::make_clip(path, args) ? path : "";
}

// Each film made once per process.
std::string section_film(const std::string &name) {
  static enginetest::FilmCache films;
  return films.get(name, [&](const std::string &path) { return make_section_film(name, path); });
}

#define NEED_SECTION_FILM(name)                \
  const std::string path = section_film(name); \
  if (path.empty()) GTEST_SKIP() << "ffmpeg could not make " name

// Installs the set the given system version chooses (null: the platform's own).
void use_version(const char *version) {
  ozm_set_device_facts_for_test(0, 768, version);  // a 1024x768 screen: idevice_width 1024
  decoder_proxy_init();
}

struct Section {
  std::string path;
  int32_t index, samples;
};

// Records the sections written; can hold the preparation thread before a section is opened, and
// damage a chosen section.
struct Sections {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Section> written;
  bool hold = false;
  int32_t held = 0;
  int32_t damage = -1;  // the number (0-based, in writing order) of the section to damage

  static void hook(const char *path, int32_t index, int32_t samples, void *user) {
    auto *s = static_cast<Sections *>(user);
    std::unique_lock<std::mutex> guard(s->lock);
    if (int32_t(s->written.size()) == s->damage) {
      // Overwrite the file's head and its index: no reader can open it.
      if (FILE *f = std::fopen(path, "r+b")) {
        std::fseek(f, 0, SEEK_END);
        long size = std::ftell(f);
        std::fseek(f, 0, SEEK_SET);
        for (long i = 0; i < size; ++i) std::fputc(0xEE, f);
        std::fclose(f);
      }
    }
    s->written.push_back({path, index, samples});
    ++s->held;
    s->changed.notify_all();
    s->changed.wait_for(guard, std::chrono::seconds(30), [s] { return !s->hold; });
    --s->held;
  }
  std::vector<Section> list() {
    std::lock_guard<std::mutex> guard(lock);
    return written;
  }
  void set_hold(bool on) {
    std::lock_guard<std::mutex> guard(lock);
    hold = on;
    changed.notify_all();
  }
};

class SectionPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qvtest::ffmpeg_tools_available()) GTEST_SKIP() << "ffmpeg is not installed";
    enginetest::engine_setup();
    use_version("4.1");
    i264_set_section_hook_for_test(Sections::hook, &sections_);
  }
  void TearDown() override {
    sections_.set_hold(false);
    i264_set_section_hook_for_test(nullptr, nullptr);
    use_version(nullptr);
  }

  // Opens path; the geometry tells the decoder format: 5 gives U stride = width and V stride 0.
  int32_t open_format(Player &p, const std::string &path) {
    if (!p.create() || ozm_obj_load(p.handle(), path.c_str()) != 0 ||
        !p.wait_state(OZM_STATE_OPENED, 30))
      return -1;
    int32_t g[5] = {};
    if (ozm_obj_get_video_linesize(p.handle(), g) != 0) return -1;
    return g[3] == g[0] && g[4] == 0 ? 5 : 4;
  }

  std::vector<int64_t> play_times(const std::string &path, int32_t *format) {
    Player p;
    *format = open_format(p, path);
    ozm_obj_play(p.handle());
    EXPECT_TRUE(p.wait_state(OZM_STATE_STOPPED, 60)) << path;
    EXPECT_EQ(OZM_END_OF_FILM, p.code_of(OZM_STATE_STOPPED)) << path;
    std::vector<int64_t> times;
    for (const auto &pic : p.pictures()) times.push_back(pic.pts);
    return times;
  }

  Sections sections_;
};

TEST(SectionPathSets, ChosenBySystemVersion) {
  struct Case {
    const char *version;
    int32_t set;
  } cases[] = {{"4.0.2", 1}, {"4.1", 2}, {"4.3.3", 2}, {"5.0", 2}, {nullptr, 1}};
  for (const Case &c : cases) {
    use_version(c.version);
    EXPECT_EQ(c.set, decoder_proxy_set()) << (c.version ? c.version : "the platform's own");
    // The broken flag: the FFmpeg set leaves the caller's value, the hardware set writes its own.
    int32_t broken = 7;
    dec_get_value(nullptr, 1, &broken);
    EXPECT_EQ(c.set == 1 ? 7 : 0, broken);
  }
  EXPECT_STREQ("4.0", ozm_get_os_version());  // the setting "player.section_path" is off
}

// H.264 from MP4 and FLV goes through sections and shows the pictures at the FFmpeg set's times
// (the key frame that ends a section opens the next one, shown again 10 ms later).
TEST_F(SectionPathTest, Mp4AndFlvPlayInFormat5AtTheFfmpegTimes) {
  for (const char *name : {"small.mp4", "small.flv"}) {
    const std::string path = section_film(name);
    if (path.empty()) GTEST_SKIP() << "ffmpeg could not make " << name;
    // The FFmpeg set's picture times: each picture takes its packet's time (no B-frames), the
    // packet times ffprobe reads less the start time (0 here).
    std::string probed;
    ASSERT_TRUE(qvtest::run_tool({"ffprobe", "-v", "error", "-select_streams", "v:0",
                                  "-show_entries", "packet=dts_time", "-of", "csv=p=0", path},
                                 &probed));
    std::vector<int64_t> software;
    std::istringstream lines(probed);
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) software.push_back(std::llround(std::stod(line) * 1e6));
    use_version("4.1");
    int32_t format = 0;
    std::vector<int64_t> sections = play_times(path, &format);
    EXPECT_EQ(5, format) << name;
    ASSERT_GE(software.size(), 45u) << name;
    std::set<int64_t> soft(software.begin(), software.end());
    size_t found = 0;
    for (int64_t t : sections) {
      bool repeat = soft.count(t - 10000) != 0 && soft.count(t) == 0;
      EXPECT_TRUE(soft.count(t) != 0 || repeat) << name << " picture at " << t;
      found += soft.count(t);
    }
    EXPECT_GE(found, software.size() / 2) << name;  // the rest dropped by drawing under load
    EXPECT_FALSE(sections_.list().empty()) << name;
  }
}

TEST_F(SectionPathTest, UnsuitableFilmsPlayInFormat4) {
  for (const char *name : {"h264.avi", "h264.ts", "refs16.mp4", "mpeg4.mp4"}) {
    const std::string path = section_film(name);
    if (path.empty()) GTEST_SKIP() << "ffmpeg could not make " << name;
    int32_t format = 0;
    std::vector<int64_t> times = play_times(path, &format);
    EXPECT_EQ(4, format) << name;
    EXPECT_GE(times.size(), 20u) << name;
  }
  EXPECT_TRUE(sections_.list().empty());
}

// Sections grow from 50 samples by 10 up to 100, each cut at the first key frame past its size
// (key frames every 10 pictures: 51, 61, ... samples, the key frame counted in both); pictures
// wider than the device take 220 from the start. Two handles use the next two file numbers.
TEST_F(SectionPathTest, SectionSizesAndFiles) {
  {
    NEED_SECTION_FILM("w640.mp4");
    Player p;
    ASSERT_EQ(5, open_format(p, path));
    ozm_obj_play(p.handle());
    ASSERT_TRUE(p.wait([&] { return sections_.list().size() >= 7; }, 60));
    auto list = sections_.list();
    const int32_t want[] = {51, 61, 71, 81, 91, 101, 101};
    for (size_t i = 0; i < 7; ++i) {
      EXPECT_EQ(want[i], list[i].samples) << i;
      EXPECT_EQ(int32_t(i % 2), list[i].index) << i;
    }
    EXPECT_EQ(list[0].path.substr(0, list[0].path.rfind('/')), std::string(i264_section_folder()));
  }
  std::vector<Section> first = sections_.list();
  {
    NEED_SECTION_FILM("w1280.mp4");
    Player p;
    ASSERT_EQ(5, open_format(p, path));
    ozm_obj_play(p.handle());
    ASSERT_TRUE(p.wait([&] { return sections_.list().size() >= first.size() + 1; }, 60));
    Section s = sections_.list()[first.size()];
    EXPECT_EQ(221, s.samples);
    int n0 = -1, n1 = -1;
    std::sscanf(first[0].path.c_str() + first[0].path.rfind('/'), "/t%d.m4v", &n0);
    std::sscanf(s.path.c_str() + s.path.rfind('/'), "/t%d.m4v", &n1);
    EXPECT_EQ(0, n0 % 2);
    EXPECT_EQ(n0 + 2, n1);
  }
  // The files went with their handles.
  for (const Section &s : sections_.list()) EXPECT_NE(0, access(s.path.c_str(), F_OK)) << s.path;
}

// After a seek, the FFmpeg decoder shows one picture while the first section is still being
// made (held here before it is opened).
TEST_F(SectionPathTest, PictureAfterSeekBeforeTheFirstSection) {
  NEED_SECTION_FILM("gop10.mp4");
  Player p;
  ASSERT_EQ(5, open_format(p, path));
  ozm_obj_play(p.handle());
  ASSERT_TRUE(p.wait([&] { return p.picture_count() > 3; }, 30));
  sections_.set_hold(true);
  ASSERT_EQ(0, ozm_obj_seek(p.handle(), 4));
  ASSERT_TRUE(p.wait([&] { return p.first_picture_after_last_seek() >= 0; }, 30));
  {
    std::lock_guard<std::mutex> guard(sections_.lock);
    EXPECT_LE(sections_.held, 1);
  }
  EXPECT_NEAR(4000000, p.first_picture_after_last_seek(), 20000);
  size_t shown = p.picture_count();
  sections_.set_hold(false);
  ASSERT_TRUE(p.wait_state(OZM_STATE_STOPPED, 60));
  EXPECT_GT(p.picture_count(), shown + 20);  // the sections took over
}

// A section damaged before it is opened: its pictures are skipped while their times go on, the
// broken flag is raised, and the next good section clears it.
TEST_F(SectionPathTest, DamagedSectionIsSkipped) {
  NEED_SECTION_FILM("gop10.mp4");
  sections_.damage = 1;  // the second section: pictures 51 to 111 (1.02 s to 2.2 s)
  Player p;
  ASSERT_EQ(5, open_format(p, path));
  ozm_obj_play(p.handle());
  int32_t broken = 0;
  EXPECT_TRUE(p.wait(
      [&] {
        ozm_is_hard_dec_broken(&broken);
        return broken == 1;
      },
      30));
  ASSERT_TRUE(p.wait_state(OZM_STATE_STOPPED, 60));
  EXPECT_EQ(OZM_END_OF_FILM, p.code_of(OZM_STATE_STOPPED));
  ozm_is_hard_dec_broken(&broken);
  EXPECT_EQ(0, broken);
  auto pictures = p.pictures();
  int before = 0, inside = 0, after = 0;
  for (const auto &pic : pictures) {
    if (pic.pts <= 1000000) ++before;
    if (pic.pts > 1030000 && pic.pts < 2200000) ++inside;
    if (pic.pts > 2200000) ++after;
  }
  EXPECT_GT(before, 10);
  EXPECT_EQ(0, inside);
  EXPECT_GT(after, 30);
}

// Key frames 1,500 pictures apart: the first section is cut full at 1,000 samples, the next one
// cannot show its pictures before the key frame, and the film plays to its end.
TEST_F(SectionPathTest, SparseKeyFramesPlayToTheEnd) {
  NEED_SECTION_FILM("sparse.mp4");
  Player p;
  ASSERT_EQ(5, open_format(p, path));
  ozm_obj_play(p.handle());
  ASSERT_TRUE(p.wait_state(OZM_STATE_STOPPED, 120));
  EXPECT_EQ(OZM_END_OF_FILM, p.code_of(OZM_STATE_STOPPED));
  auto list = sections_.list();
  ASSERT_EQ(3u, list.size());
  EXPECT_EQ(1000, list[0].samples);
  EXPECT_EQ(501, list[1].samples);
  EXPECT_EQ(100, list[2].samples);
  int skipped = 0, later = 0;
  for (const auto &pic : p.pictures()) {
    if (pic.pts > 5010000 && pic.pts < 7500000) ++skipped;
    if (pic.pts >= 7500000) ++later;
  }
  EXPECT_EQ(0, skipped);
  EXPECT_GT(later, 0);
}

}  // namespace
