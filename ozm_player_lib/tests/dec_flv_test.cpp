// The FLV key-frame table: reading it from script-data bodies, the seek position it gives, and
// seeking and key-time queries on FLV films made by ffmpeg.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dec_driver.h"
#include "media_clips.h"
#include "ozm_decoder/ffmpeg_input.h"
#include "ozm_decoder/flv_keyframes.h"
#include "ozm_player/ozm_queue.h"

namespace {

// AMF0 writers for script-data bodies.
struct Amf {
  std::string b;
  Amf &u8(int v) {
    b.push_back(char(v));
    return *this;
  }
  Amf &u16(int v) { return u8(v >> 8).u8(v & 0xFF); }
  Amf &u32(uint32_t v) { return u16(int(v >> 16)).u16(int(v & 0xFFFF)); }
  Amf &key(const std::string &k) {
    u16(int(k.size()));
    b += k;
    return *this;
  }
  Amf &string(const std::string &s) {
    u8(2).u16(int(s.size()));
    b += s;
    return *this;
  }
  Amf &number(double d) {
    u8(0);
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    for (int i = 7; i >= 0; --i) u8(int(bits >> (8 * i)) & 0xFF);
    return *this;
  }
  Amf &strict_array(const std::vector<double> &values) {
    u8(10).u32(uint32_t(values.size()));
    for (double v : values) number(v);
    return *this;
  }
  Amf &end() { return u16(0).u8(9); }
};

// onMetaData with a duration, an encoder string and, when given, a "keyframes" object.
std::string metadata(const std::vector<double> *times, const std::vector<double> *positions) {
  Amf a;
  a.string("onMetaData").u8(8).u32(times != nullptr ? 3 : 2);
  a.key("duration").number(10.0);
  a.key("encoder").string("Lavf");
  if (times != nullptr) {
    a.key("keyframes").u8(3);
    a.key("filepositions").strict_array(*positions);
    a.key("times").strict_array(*times);
    a.end();
  }
  a.end();
  return a.b;
}

flv_keyframe_table read(const std::string &body) {
  flv_keyframe_table t;
  EXPECT_EQ(flv_keyframes_read_script_tag(reinterpret_cast<const uint8_t *>(body.data()),
                                          body.size(), &t),
            0);
  return t;
}

TEST(FlvKeyframes, TablesOfMetadata) {
  struct Case {
    int keyframes;  // -1: no "keyframes" object
    int expected_count;
  };
  for (Case c : {Case{100, 100}, Case{3, 3}, Case{-1, 0}, Case{40000, 32768}}) {
    SCOPED_TRACE(c.keyframes);
    std::vector<double> times, positions;
    for (int i = 0; i < c.keyframes; ++i) {
      times.push_back(i * 2.0);
      positions.push_back(1000.0 + i * 5000.0);
    }
    flv_keyframe_table t =
        read(c.keyframes >= 0 ? metadata(&times, &positions) : metadata(nullptr, nullptr));
    EXPECT_EQ(t.count, c.expected_count);
    if (c.expected_count == 0) {
      EXPECT_EQ(t.times, nullptr);
      EXPECT_EQ(t.positions, nullptr);
    } else {
      EXPECT_EQ(flv_keyframe_time_ms(&t, c.expected_count - 1), (c.expected_count - 1) * 2000);
      EXPECT_EQ(flv_keyframe_position(&t, 1), 6000u);
    }
    flv_keyframe_table_clear(&t);
  }
}

TEST(FlvKeyframes, UnequalArraysAndDamagedBodies) {
  std::vector<double> times = {0, 2, 4, 6, 8}, positions = {100, 200, 300};
  flv_keyframe_table t = read(metadata(&times, &positions));
  EXPECT_EQ(t.count, 3);  // the smaller of the two
  flv_keyframe_table_clear(&t);

  // Cut anywhere: nothing read beyond the body, and a partial array still counts.
  std::vector<double> many(50, 1.0);
  const std::string whole = metadata(&many, &many);
  for (size_t cut = 0; cut < whole.size(); cut += 7) {
    flv_keyframe_table c = read(whole.substr(0, cut));
    EXPECT_LE(c.count, 50);
    flv_keyframe_table_clear(&c);
  }

  // A key longer than 253 bytes ends the scan before the arrays.
  Amf a;
  a.string("onMetaData").u8(8).u32(2).key(std::string(254, 'k')).number(1);
  a.key("keyframes").u8(3).key("filepositions").strict_array({1, 2, 3, 4});
  a.key("times").strict_array({0, 1, 2, 3}).end().end();
  flv_keyframe_table k = read(a.b);
  EXPECT_EQ(k.count, 0);
}

TEST(FlvKeyframes, SeekPositionByTheTable) {
  // Key frames at 0, 2 and 4 s at byte positions 1000, 2000, 3000.
  std::vector<double> times = {0, 2, 4}, positions = {1000, 2000, 3000};
  flv_keyframe_table t = read(metadata(&times, &positions));
  ASSERT_EQ(t.count, 3);
  struct Case {
    int64_t target_ms;
    int moved;
    int64_t position;
  } cases[] = {
      {2500, 1, 3000},  // the key frame after the one whose span holds the target
      {500, 1, 2000},  {5000, 1, 3000}, {0, 1, 1000},
      {2000, 1, 3000}, {4000, 0, 0},  // the last key frame's own time moves nothing
      {-1, 0, 0},
  };
  for (const Case &c : cases) {
    int64_t pos = -7;
    EXPECT_EQ(flv_keyframe_seek_position(&t, c.target_ms, &pos), c.moved) << c.target_ms;
    if (c.moved) {
      EXPECT_EQ(pos, c.position) << c.target_ms;
    }
  }
  flv_keyframe_table_clear(&t);
  int64_t pos;
  EXPECT_EQ(flv_keyframe_seek_position(&t, 1000, &pos), 0);  // no table
}

TEST(FlvKeyframes, HeadWalkTakesScriptTagsWhollyRead) {
  std::vector<double> times = {0, 2, 4, 6}, positions = {13, 500, 900, 1300};
  const std::string body = metadata(&times, &positions);
  std::string head = std::string("FLV\x01\x05\x00\x00\x00\x09", 9);
  head += std::string(4, '\0');
  head += char(18);
  head += char(body.size() >> 16);
  head += char(body.size() >> 8);
  head += char(body.size());
  head += std::string(7, '\0');
  head += body;
  flv_keyframe_table t;
  ASSERT_EQ(
      flv_keyframes_read_head(reinterpret_cast<const uint8_t *>(head.data()), head.size(), &t), 0);
  EXPECT_EQ(t.count, 4);
  flv_keyframe_table_clear(&t);
  // The tag's end was never read: no table.
  ASSERT_EQ(
      flv_keyframes_read_head(reinterpret_cast<const uint8_t *>(head.data()), head.size() - 1, &t),
      0);
  EXPECT_EQ(t.count, 0);
  EXPECT_EQ(flv_is_header(reinterpret_cast<const uint8_t *>("FLV\x05\0\0\0\x09"), 9), 0);
}

class FlvFilms : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qvtest::ffmpeg_tools_available()) GTEST_SKIP() << "ffmpeg is not installed";
    set_http_io_func(nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(dec_init(nullptr), 1);
  }

  // Opens a film, seeks to `seconds` and gives the seek's result and the time of the next video
  // packet read after it.
  void seek_and_read(const std::string &name, int64_t seconds, int64_t *result,
                     int64_t *next_video) {
    mif_handle *h = dec_create(0, qvtest::clip(name).c_str(), nullptr);
    ASSERT_EQ(dec_analyze_info(h, 0, 0), 1);
    EXPECT_EQ(dec_get_container_type(h), 0);
    *result = dec_seek(h, seconds);
    *next_video = -1;
    ozm_queue *vq = queue_create_new(500), *aq = queue_create_new(500), *sq = queue_create_new(5);
    while (*next_video < 0 && dec_separate_packet(h, vq, aq, sq) == 0) {
      if (auto *p = static_cast<mif_packet *>(queue_pop_new(vq))) {
        dec_get_packet_ts(h, p, next_video);
        dec_free_packet(p);
      }
    }
    for (ozm_queue *q : {vq, aq, sq}) {
      while (void *p = queue_pop_new(q)) dec_free_packet(static_cast<mif_packet *>(p));
      queue_destory_new(q);
    }
    dec_close(h);
    dec_destroy(h);
  }
};

TEST_F(FlvFilms, SeekByTheKeyFrameIndexLandsOnTheNextKeyFrame) {
  int64_t result, next;
  // Key frames every 2 s over 8 s: four entries, so the table is used; 2 s lands on 4 s.
  seek_and_read("keys.flv", 2, &result, &next);
  // Packet times are decoding times less the film's start (B-frames put it a little above 0).
  EXPECT_EQ(result, 2000000);
  EXPECT_NEAR(next, 4000000, 100000);
  // Three entries: FFmpeg's own seek, which lands on the key frame at or before 2 s.
  seek_and_read("keys3.flv", 2, &result, &next);
  EXPECT_EQ(result, 2000000);
  EXPECT_NEAR(next, 2000000, 100000);
  // Without an index an FLV film does not seek.
  seek_and_read("plain.flv", 2, &result, &next);
  EXPECT_EQ(result, 0);
  EXPECT_LT(next, 100000);
}

TEST_F(FlvFilms, KeyTimesByFilePosition) {
  mif_handle *h = dec_create(0, qvtest::clip("keys.flv").c_str(), nullptr);
  ASSERT_EQ(dec_analyze_info(h, 0, 0), 1);
  EXPECT_EQ(dec_get_keytimes_by_filepos(h, 0), 0);
  EXPECT_EQ(dec_get_keytimes_by_filepos(h, 0xFFFFFFF0u), -2);
  int64_t size = dec_get_file_size(h);
  ASSERT_GT(size, 0);
  // Half way through the file: a key frame after 2 s.
  int64_t ms = dec_get_keytimes_by_filepos(h, uint32_t(size / 2));
  EXPECT_TRUE(ms == 4000 || ms == 6000) << ms;
  EXPECT_EQ(dec_get_length_by_seconds(h), 8);
  // Positions by time: the first key frame's at or before it, the last one's beyond the end, and
  // the key frame at 4 s for 3 s.
  const int64_t first = g_mif_dec_proxy.get_filepos_by_keytimes(h, 0);
  const int64_t last = g_mif_dec_proxy.get_filepos_by_keytimes(h, 100);
  const int64_t at3 = g_mif_dec_proxy.get_filepos_by_keytimes(h, 3);
  EXPECT_GT(first, 0);
  EXPECT_LT(first, at3);
  EXPECT_LT(at3, last);
  EXPECT_EQ(dec_get_keytimes_by_filepos(h, uint32_t(at3)), 4000);
  EXPECT_EQ(dec_get_keytimes_by_filepos(h, uint32_t(at3 - 1)), 4000);
  EXPECT_EQ(dec_get_keytimes_by_filepos(h, uint32_t(at3 + 1)), 6000);
  dec_close(h);
  dec_destroy(h);

  h = dec_create(0, qvtest::clip("plain.flv").c_str(), nullptr);
  ASSERT_EQ(dec_analyze_info(h, 0, 0), 1);
  EXPECT_EQ(dec_get_keytimes_by_filepos(h, 100), -1);
  EXPECT_EQ(g_mif_dec_proxy.get_filepos_by_keytimes(h, 1), -1);
  dec_close(h);
  dec_destroy(h);

  h = dec_create(0, qvtest::clip("h264_aac.mp4").c_str(), nullptr);
  ASSERT_EQ(dec_analyze_info(h, 0, 0), 1);
  EXPECT_EQ(dec_get_container_type(h), 255);
  EXPECT_EQ(dec_get_keytimes_by_filepos(h, 100), -1);
  dec_close(h);
  dec_destroy(h);
}

}  // namespace
