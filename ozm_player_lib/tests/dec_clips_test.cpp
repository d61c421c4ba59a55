// Real films made by the ffmpeg command line, decoded through the decoder proxy and compared with
// what FFmpeg's own tools give for them.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

extern "C" {
#include <libavutil/mathematics.h>
}

#include "dec_driver.h"
#include "media_clips.h"
#include "ozm_base/ozm_base.h"
#include "ozm_decoder/ffmpeg_dec.h"
#include "ozm_decoder/ffmpeg_input.h"
#include "temp_dir.h"

namespace {

// Each test starts with the same made-up device and no byte source, so skip levels and decoding
// threads do not depend on the machine that runs the tests.
class DecClips : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp at once: the test body does not run, but TearDown still does.
    if (!qvtest::ffmpeg_tools_available()) GTEST_SKIP() << "ffmpeg is not installed";
    // A one-processor device with a 768-pixel screen: the skip levels the references use below.
    ozm_set_device_facts_for_test(1, 768, nullptr);
    // The reset comes after the new facts, so that no table made for another device stays in use.
    ffmpeg_dec_reset_skip_tables();
    set_http_io_func(nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(dec_init(nullptr), 1);
  }
  // Keeps the made-up device from reaching the tests of other fixtures in the same process.
  void TearDown() override { ozm_set_device_facts_for_test(0, 0, nullptr); }
};

// ffmpeg's decoded pictures as yuv420p, each cropped to `width` columns as ours are.
std::vector<std::string> reference_pictures(const std::string &path, int coded_width, int height,
                                            int width, int skip) {
  std::vector<std::string> argv = {"ffmpeg", "-v", "error"};
  // The skip options are decoder options and must stand before -i, because ffmpeg applies options
  // to the next file named on its command line.
  if (skip != 0) {
    for (const char *opt : {"-skip_loop_filter", "-skip_idct", "-skip_frame"}) {
      argv.push_back(opt);
      argv.push_back(std::to_string(skip));
    }
  }
  // With passthrough, ffmpeg neither repeats nor drops pictures to hold a steady rate, so picture
  // i here can be compared with picture i of the decoder.
  for (const char *a : {"-i", path.c_str(), "-map", "0:v:0", "-fps_mode", "passthrough", "-f",
                        "rawvideo", "-pix_fmt", "yuv420p", "-"}) {
    argv.push_back(a);
  }
  std::string raw;
  // ASSERT macros cannot be used in a function that returns a value, so a failed run is only
  // recorded here and the callers check how many pictures they got.
  EXPECT_TRUE(qvtest::run_tool(argv, &raw));
  const size_t cw = size_t(coded_width), h = size_t(height), w = size_t(width);
  // A yuv420p picture is the Y plane plus two planes of half the width and height, rounded up. For
  // 854 by 480 that is 409,920 + 2 × 427 × 240 = 614,880 bytes.
  const size_t frame = cw * h + 2 * ((cw + 1) / 2) * ((h + 1) / 2);
  std::vector<std::string> pictures;
  // The raw output is one picture after another with nothing between them; an incomplete one at
  // the end is dropped.
  for (size_t at = 0; at + frame <= raw.size(); at += frame) {
    std::string pic;
    const char *f = raw.data() + at;
    for (size_t y = 0; y < h; ++y) pic.append(f + y * cw, w);
    const char *u = f + cw * h;
    const size_t cstride = (cw + 1) / 2, crows = (h + 1) / 2;
    for (int plane = 0; plane < 2; ++plane) {
      // The source rows keep the stride of the coded width while only w / 2 bytes of each are
      // taken: for 854 cropped to 848, that is 424 of every 427 bytes.
      for (size_t y = 0; y < h / 2; ++y)
        pic.append(u + plane * cstride * crows + y * cstride, w / 2);
    }
    pictures.push_back(pic);
  }
  return pictures;
}

// coded_width is the width of ffmpeg's output and width the one the decoder must report; they
// differ for the 854-pixel film, whose last 6 columns are left out. skip goes to ffmpeg's three
// skip options, and 0 leaves them out.
struct ClipCase {
  const char *name;
  int coded_width, width, height, skip;
};

TEST_F(DecClips, PicturesEqualFfmpegsAtTheSameSkipLevels) {
  const ClipCase cases[] = {
      {"h264_aac.mp4", 320, 320, 240, 0},
      {"h264_854.mp4", 854, 848, 480, 8},  // 409,920 pixels: level 3 of the 640-1023 table
      {"mpeg4.avi", 320, 320, 240, 0},
      {"rv20.rm", 320, 320, 240, 0},
      {"wmv2.wmv", 320, 320, 240, 0},
      {"keys3.flv", 320, 320, 240, 0},  // FLV: never any skip levels
  };
  for (const ClipCase &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = qvtest::clip(c.name);
    ASSERT_FALSE(path.empty());
    dectest::Decoded d = dectest::decode_all(path);
    ASSERT_EQ(d.analyzed, 1);
    EXPECT_EQ(d.width, c.width);
    EXPECT_EQ(d.height, c.height);
    std::vector<std::string> ref =
        reference_pictures(path, c.coded_width, c.height, c.width, c.skip);
    ASSERT_FALSE(ref.empty());
    ASSERT_EQ(d.pictures.size(), ref.size());
    for (size_t i = 0; i < ref.size(); ++i) {
      // The size reported is height × 2 × width, of which the picture fills the first 3/4.
      ASSERT_EQ(d.pictures[i].size(), size_t(c.height) * 2 * c.width);
      // Only the picture itself is compared, for 320 by 240 the first 115,200 of 153,600 bytes;
      // what the rest holds is not checked.
      ASSERT_TRUE(d.pictures[i].compare(0, ref[i].size(), ref[i]) == 0) << "picture " << i;
    }
  }
}

TEST_F(DecClips, PacketTimesAreFfprobesLessTheStartTime) {
  for (const char *name : {"h264_aac.mp4", "mpeg4.avi", "keys.flv", "wmv2.wmv"}) {
    SCOPED_TRACE(name);
    const std::string path = qvtest::clip(name);
    ASSERT_FALSE(path.empty());
    std::string out;
    ASSERT_TRUE(qvtest::run_tool(
        {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
         "stream=time_base:format=start_time:packet=pts,dts", "-of", "default=nw=1", path},
        &out));
    std::istringstream lines(out);
    std::string line;
    int num = 0, den = 1;
    double start = 0;
    std::vector<std::pair<std::string, std::string>> packets;
    std::string pts;
    // The dts line completes a packet, so this relies on ffprobe printing pts before dts. The
    // times stay text until the loop ends, since they may be "N/A" and the time base may be
    // printed after the packets.
    while (std::getline(lines, line)) {
      if (line.rfind("time_base=", 0) == 0)
        sscanf(line.c_str(), "time_base=%d/%d", &num, &den);
      else if (line.rfind("start_time=", 0) == 0)
        start = std::stod(line.substr(11));
      else if (line.rfind("pts=", 0) == 0)
        pts = line.substr(4);
      else if (line.rfind("dts=", 0) == 0)
        packets.emplace_back(pts, line.substr(4));
    }
    dectest::Decoded d = dectest::decode_all(path);
    ASSERT_EQ(d.analyzed, 1);
    ASSERT_EQ(d.video_packet_times.size(), packets.size());
    const int64_t start_us = llround(start * 1e6);
    for (size_t i = 0; i < packets.size(); ++i) {
      // The decoding time is the expected one, and the presentation time stands in only where a
      // packet has no dts.
      const std::string &ts = packets[i].second != "N/A" ? packets[i].second : packets[i].first;
      // From time base units to microseconds: at 1/12800, a time of 512 becomes 40,000. The start
      // time is then taken off, unless it is negative.
      int64_t expected = av_rescale_q(std::stoll(ts), AVRational{num, den}, AVRational{1, 1000000});
      if (start_us >= 0) expected -= start_us;
      EXPECT_EQ(d.video_packet_times[i], expected) << "packet " << i;
    }
  }
}

TEST_F(DecClips, EachPictureHasItsOwnTimeUnderFrameThreads) {
  // Four decoding threads: the decoder gives each picture out packets after the one that brought
  // it in, and B-frames reorder them. Each picture still carries its own presentation time (the
  // stream's pts in display order, less the start time), and the drain at the end gives every
  // picture the decoder held.
  ozm_set_device_facts_for_test(4, 768, nullptr);
  // SetUp reset the tables under the one-processor facts, so they are reset again now that the
  // facts have changed.
  ffmpeg_dec_reset_skip_tables();
  for (const char *name : {"h264_aac.mp4", "keys3.flv", "mpeg4.avi"}) {
    SCOPED_TRACE(name);
    const std::string path = qvtest::clip(name);
    ASSERT_FALSE(path.empty());
    std::string out;
    ASSERT_TRUE(qvtest::run_tool(
        {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
         "stream=time_base:format=start_time:packet=pts", "-of", "default=nw=1", path},
        &out));
    std::istringstream lines(out);
    std::string line;
    int num = 0, den = 1;
    double start = 0;
    std::vector<int64_t> pts;
    // std::stoll throws on "N/A", so a clip can be used here only if every packet of it has a pts.
    while (std::getline(lines, line)) {
      if (line.rfind("time_base=", 0) == 0)
        sscanf(line.c_str(), "time_base=%d/%d", &num, &den);
      else if (line.rfind("start_time=", 0) == 0)
        start = std::stod(line.substr(11));
      else if (line.rfind("pts=", 0) == 0)
        pts.push_back(std::stoll(line.substr(4)));
    }
    ASSERT_GT(pts.size(), 10u);
    // ffprobe lists packets in decoding order. With B-frames their times may run 0, 3, 1, 2;
    // sorted, they are in display order, the order in which the pictures must come out.
    std::sort(pts.begin(), pts.end());
    const int64_t start_us = llround(start * 1e6);
    dectest::Decoded d = dectest::decode_all(path);
    ASSERT_EQ(d.analyzed, 1);
    // A picture lost in the drain at the end shows up here as a smaller count.
    ASSERT_EQ(d.picture_times.size(), pts.size());
    for (size_t i = 0; i < pts.size(); ++i) {
      int64_t expected = av_rescale_q(pts[i], AVRational{num, den}, AVRational{1, 1000000});
      if (start_us >= 0) expected -= start_us;
      EXPECT_EQ(d.picture_times[i], expected) << "picture " << i;
    }
  }
}

TEST_F(DecClips, FiveOneAc3IsDeliveredAsStereoWithEqualChannels) {
  const std::string path = qvtest::clip("ac3_51.mkv");
  ASSERT_FALSE(path.empty());
  dectest::Decoded d = dectest::decode_all(path);
  ASSERT_EQ(d.analyzed, 1);
  EXPECT_EQ(d.channels, 2);
  EXPECT_EQ(d.sample_rate, 48000);
  ASSERT_GT(d.audio.size(), 10u);
  // Two silent channels would be equal as well, so at least one sample must differ from zero.
  bool sound = false;
  for (const dectest::AudioRecord &a : d.audio) {
    EXPECT_EQ(a.bytes_per_second, 48000 * 2 * 2);
    // samples counts 16-bit values of both channels. A packet of 1,536 samples gives 3,072 values
    // or 6,144 bytes, which at 192,000 bytes a second last 32,000 microseconds.
    EXPECT_EQ(a.duration, int64_t(a.samples.size()) * 2 * 1000000 / a.bytes_per_second);
    ASSERT_EQ(a.samples.size() % 2, 0u);
    for (size_t i = 0; i < a.samples.size(); i += 2) {
      ASSERT_EQ(a.samples[i], a.samples[i + 1]);
      sound = sound || a.samples[i] != 0;
    }
  }
  EXPECT_TRUE(sound);
  // Each AC3 packet is 1,536 samples: 32 ms apart.
  EXPECT_EQ(d.audio[1].pts - d.audio[0].pts, 32000);
}

TEST_F(DecClips, StereoAacGivesItsSamplesAndTimes) {
  dectest::Decoded d = dectest::decode_all(qvtest::clip("h264_aac.mp4"));
  ASSERT_EQ(d.analyzed, 1);
  EXPECT_EQ(d.channels, 2);
  ASSERT_GT(d.audio.size(), 50u);
  int64_t samples = 0;
  for (const auto &a : d.audio) samples += int64_t(a.samples.size()) / 2;
  // Half the values are samples per channel: two seconds at 44,100 Hz, give or take 4,410 for what
  // the codec adds or drops at the ends.
  EXPECT_NEAR(double(samples), 2 * 44100, 44100 * 0.1);
  for (size_t i = 1; i < d.audio.size(); ++i) EXPECT_GT(d.audio[i].pts, d.audio[i - 1].pts);
}

TEST_F(DecClips, MatroskaSubtitlesGiveTheirTextAndTimes) {
  dectest::Decoded srt = dectest::decode_all(qvtest::clip("srt.mkv"));
  ASSERT_EQ(srt.analyzed, 1);
  EXPECT_GE(srt.subtitle_index, 0);
  ASSERT_EQ(srt.subtitles.size(), 2u);
  EXPECT_EQ(srt.subtitles[0], "Hello world");
  EXPECT_EQ(srt.subtitle_times[0], 500000);
  EXPECT_EQ(srt.subtitles[1], "Second line");  // the muxer closed the "<b>" tag
  EXPECT_EQ(srt.subtitle_times[1], 1200000);
  EXPECT_EQ(srt.subtitle_ends, (std::vector<int64_t>{1000000, 1800000}));

  dectest::Decoded ass = dectest::decode_all(qvtest::clip("ass.mkv"));
  ASSERT_EQ(ass.analyzed, 1);
  ASSERT_EQ(ass.subtitles.size(), 1u);
  // ASS separates its fields with commas, so this text shows that a comma inside the last field
  // does not cut it short.
  EXPECT_EQ(ass.subtitles[0], "First\r\nsecond, with a comma");
  EXPECT_EQ(ass.subtitle_times[0], 500000);
  EXPECT_EQ(ass.subtitle_ends, (std::vector<int64_t>{1000000}));
}

TEST_F(DecClips, OtherLayoutsGoThroughTheScaler) {
  const std::string path = qvtest::clip("h264_aac.mp4");
  // Forty packets are enough to get pictures, so the film is not decoded to its end.
  dectest::Decoded rgba = dectest::decode_all(path, MIF_VFT_RGBA, 40);
  ASSERT_EQ(rgba.analyzed, 1);
  ASSERT_FALSE(rgba.pictures.empty());
  EXPECT_EQ(rgba.pictures[0].size(), 320u * 240u * 4u);
  dectest::Decoded nv12 = dectest::decode_all(path, MIF_VFT_NV12, 40);
  ASSERT_FALSE(nv12.pictures.empty());
  // NV12 holds the same Y plane as the direct copy.
  dectest::Decoded yuv = dectest::decode_all(path, MIF_VFT_YUV420P, 40);
  ASSERT_FALSE(yuv.pictures.empty());
  // Just the 76,800 bytes of Y are compared, because NV12 interleaves U and V where yuv420p keeps
  // them in two planes.
  EXPECT_EQ(nv12.pictures[0].compare(0, 320 * 240, yuv.pictures[0], 0, 320 * 240), 0);
}

TEST_F(DecClips, APictureWhoseSizeChangedGoesThroughTheScaler) {
  const std::string path = qvtest::clip("resize.h264");
  ASSERT_FALSE(path.empty());
  dectest::Decoded d = dectest::decode_all(path);
  ASSERT_EQ(d.analyzed, 1);
  ASSERT_EQ(d.width, 320);
  ASSERT_EQ(d.pictures.size(), 50u);
  // The smaller pictures are scaled up to the size the film opened with.
  std::vector<std::string> big = reference_pictures(path, 320, 240, 320, 0);
  ASSERT_GE(big.size(), 25u);
  for (size_t i = 0; i < 50; ++i) ASSERT_EQ(d.pictures[i].size(), 320u * 240u * 2u) << i;
  // The first 25 pictures have the opening size and must match byte for byte. The scaled ones are
  // not compared with ffmpeg's.
  for (size_t i = 0; i < 25; ++i) {
    ASSERT_EQ(d.pictures[i].compare(0, big[i].size(), big[i]), 0) << i;
  }
  // A later picture must not be a mere repeat of an early one, so its Y plane has to differ from
  // that of picture 5.
  EXPECT_NE(d.pictures[30].compare(0, 320 * 240, d.pictures[5], 0, 320 * 240), 0);
}

TEST_F(DecClips, BadFilesDoNotOpen) {
  qvtest::TempDir dir;
  const std::string good = qvtest::clip("h264_aac.mp4");
  std::string bytes;
  {
    FILE *f = fopen(good.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    fclose(f);
  }
  auto write = [&](const std::string &name, const std::string &data) {
    std::string path = dir.file(name);
    FILE *f = fopen(path.c_str(), "wb");
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
    return path;
  };
  std::string broken_moov = bytes;
  size_t moov = broken_moov.find("moov");
  ASSERT_NE(moov, std::string::npos);
  // The tag itself stays, so the box can still be found, but the 396 bytes after it are
  // overwritten and its contents make no sense.
  for (size_t i = moov + 4; i < moov + 400 && i < broken_moov.size(); ++i) broken_moov[i] = '\xff';
  // missing.mp4 is only a name in the directory and is never written; the other files exist but
  // hold no usable film.
  const std::string files[] = {
      write("truncated.mp4", bytes.substr(0, bytes.size() / 3)),
      write("broken_moov.mp4", broken_moov),
      write("notes.txt", "These are not the films you are looking for.\n"),
      write("art.ans", "\x1b[2J\x1b[1;31mANSI\x1b[0m art\r\n\x1b[5;10HHello\r\n"),
      write("empty.mp4", ""),
      dir.file("missing.mp4"),
  };
  for (const std::string &path : files) {
    SCOPED_TRACE(path);
    EXPECT_EQ(dectest::decode_all(path).analyzed, 0);
  }
}

}  // namespace
