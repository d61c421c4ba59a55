// The decoder's rules as tables: the proxy's slots and contracts, the skip levels, the subtitle
// texts, the PCM helpers, and the picture-time and lateness rules on a real film.
#include <gtest/gtest.h>

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "dec_driver.h"
#include "media_clips.h"
#include "ozm_base/ozm_base.h"
#include "ozm_decoder/ffmpeg_dec.h"
#include "ozm_decoder/ffmpeg_input.h"
#include "ozm_player/ozm_queue.h"

namespace {

TEST(DecProxy, InitFillsEverySlotButTheFirst) {
  for (const char *version : {"4.0.2", "4.1", "5.0"}) {
    ozm_set_device_facts_for_test(0, 0, version);
    ASSERT_EQ(dec_init(nullptr), 1);
    void *slots[42];
    std::memcpy(slots, &g_mif_dec_proxy, sizeof slots);
    EXPECT_EQ(slots[0], nullptr);
    for (int i = 1; i < 42; ++i) EXPECT_NE(slots[i], nullptr) << i;
    // From 4.1 on the hardware (section) set.
    EXPECT_EQ(decoder_proxy_set(), std::strcmp(version, "4.0.2") == 0 ? 1 : 2) << version;
  }
  ozm_set_device_facts_for_test(0, 0, nullptr);
  ASSERT_EQ(dec_init(nullptr), 1);
}

TEST(DecProxy, ContractsWithoutAFilm) {
  ASSERT_EQ(dec_init(nullptr), 1);
  mif_handle *h = dec_create(0, "/no/such/film.mp4", nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(dec_get_decoder_format(h), MIF_DEC_FORMAT_SOFTWARE);
  EXPECT_EQ(dec_get_video_frame_type(h), MIF_VFT_YUV420P);
  EXPECT_EQ(dec_call_func(h, 0, 0), 0);
  EXPECT_EQ(dec_call_func(h, 1, 0), 0);
  EXPECT_EQ(dec_call_func(h, 2, 0), -2);
  EXPECT_EQ(dec_call_func(h, 3, 0), -2);
  EXPECT_EQ(dec_call_func(nullptr, 0, 0), -1);
  EXPECT_EQ(dec_get_buffered_percents(h), 100);
  EXPECT_EQ(dec_get_container_type(h), 255);
  int32_t flag = 7;
  EXPECT_EQ(dec_get_value(h, 1, &flag), 0);
  EXPECT_EQ(flag, 0);
  flag = 7;
  EXPECT_EQ(dec_get_value(nullptr, 1, &flag), 0);
  EXPECT_EQ(flag, 7);  // a null handle writes nothing
  EXPECT_EQ(dec_get_value(h, 5, &flag), -2);
  int32_t v = 9, a = 9, s = 9;
  dec_get_stream_info(h, &v, nullptr, &s);
  EXPECT_EQ(v, 9);
  EXPECT_EQ(s, 9);
  EXPECT_EQ(dec_analyze_info(h, 0, 0), 0);
  dec_get_stream_info(h, &v, &a, &s);
  EXPECT_EQ(v, -1);
  EXPECT_EQ(a, -1);
  EXPECT_EQ(s, -1);
  EXPECT_EQ(dec_seek(h, 5), 0);
  EXPECT_EQ(dec_get_length_by_seconds(h), 0);
  ozm_queue *q = queue_create_new(2);
  EXPECT_EQ(dec_separate_packet(h, q, q, nullptr), -1);
  queue_destory_new(q);
  dec_close(h);
  dec_destroy(h);
  // A name longer than the record holds is refused, not cut.
  EXPECT_EQ(dec_create(0, ("http://host/" + std::string(1020, 'a')).c_str(), nullptr), nullptr);
}

TEST(DecSkipRule, LevelsByDeviceAndPictureSize) {
  struct Case {
    int cpus, screen;
    AVCodecID codec;
    int width, height;
    int loop_filter, frame;
  } cases[] = {
      // 640 × 480 on one processor, 768-pixel screen: pixel level 2 of the 640-1023 table.
      {1, 768, AV_CODEC_ID_H264, 640, 480, 8, 8},
      {1, 768, AV_CODEC_ID_H264, 320, 240, 0, 0},  // below the first level: nothing set
      {1, 768, AV_CODEC_ID_H264, 1920, 1080, 48, 32},
      {1, 1536, AV_CODEC_ID_H264, 640, 480, 0, 0},  // the table for screens of 1,024 and more
      {1, 1536, AV_CODEC_ID_MPEG4, 854, 480, 48, 0},
      {1, 320, AV_CODEC_ID_RV40, 854, 480, 48, 8},  // narrow screens keep the initial table
      {1, 768, AV_CODEC_ID_WMV2, 1280, 720, 32, 32},
      {1, 768, AV_CODEC_ID_MPEG2VIDEO, 1280, 720, 0, 0},  // no row: all default
      {2, 768, AV_CODEC_ID_H264, 640, 480, 0, 0},         // two processors: their own tables
      {2, 768, AV_CODEC_ID_MPEG4, 1920, 1080, 48, 8},
      {2, 768, AV_CODEC_ID_H264, 480, 450, 0, 0},  // 216,000: level 1 of the two-processor table
  };
  AVCodecContext *ctx = avcodec_alloc_context3(nullptr);
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.cpus << " cpus, screen " << c.screen << ", codec "
                                    << c.codec << ", " << c.width << "x" << c.height);
    ffmpeg_dec_reset_skip_tables();
    ozm_set_device_facts_for_test(c.cpus, c.screen, nullptr);
    ctx->skip_loop_filter = ctx->skip_frame = ctx->skip_idct = AVDISCARD_DEFAULT;
    init_codec_skip_frame_level(c.codec, c.width, c.height, ctx);
    EXPECT_EQ(ctx->skip_loop_filter, c.loop_filter);
    EXPECT_EQ(ctx->skip_frame, c.frame);
    EXPECT_EQ(ctx->skip_idct, c.frame);
    EXPECT_EQ(av_rmvb_discard_mark, c.cpus == 2 ? 3 : 0);
  }
  avcodec_free_context(&ctx);
  ozm_set_device_facts_for_test(0, 0, nullptr);
  ffmpeg_dec_reset_skip_tables();
}

std::string ssa(const std::string &packet) {
  int32_t len = -1;
  char *t = subtitle_ssa_text(reinterpret_cast<const uint8_t *>(packet.data()),
                              int32_t(packet.size()), &len);
  if (t == nullptr) return "<null>";
  std::string s(t);
  EXPECT_EQ(len, int32_t(s.size()));
  delete[] t;
  return s;
}

std::string plain(const std::string &packet) {
  int32_t len = -1;
  char *t = subtitle_plain_text(reinterpret_cast<const uint8_t *>(packet.data()),
                                int32_t(packet.size()), &len);
  if (t == nullptr) return "<null>";
  std::string s(t);
  delete[] t;
  return s;
}

TEST(DecSubtitleText, SsaAndPlainPackets) {
  const struct {
    std::string in, out;
  } ssa_cases[] = {
      {"Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,{\\b1}Hello\\Nworld", "Hello\r\nworld"},
      {"Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,One, <i>two</i>{x<y>}"
       "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,three",
       "One, twothree"},
      {"Dialogue: 0,0:00:01.00,0:00:02.00,image,,0,0,0,,picture", ""},
      {"Dialogue: 0,too,few,commas", ""},
      {"Dialogue", "<null>"},  // shorter than 10 bytes
      // Matroska's form: ReadOrder,Layer,Style,Name,MarginL,MarginR,MarginV,Effect,Text
      {"3,0,Default,,0,0,0,,{\\an8}Top\\Nline", "Top\r\nline"},
      {"3,0,image,,0,0,0,,pic", "<null>"},
      {"3,0,Default,too few", "<null>"},
      {std::string(5000, 'x') + ",0,Default,,0,0,0,," + std::string(5000, 'y'),
       std::string(5000, 'y')},  // long packets are taken whole
  };
  for (const auto &c : ssa_cases) EXPECT_EQ(ssa(c.in), c.out) << c.in.substr(0, 80);
  EXPECT_EQ(plain("<i>Hello</i> <font color=\"red\">world</font>"), "Hello world");
  EXPECT_EQ(plain("Cut <b here"), "Cut ");
  EXPECT_EQ(plain(std::string("a\0b", 3)), "a");
  EXPECT_EQ(plain(""), "<null>");
}

TEST(DecPcm, FloatConversionAndDownmixSaturate) {
  const float in[] = {0.0f, 0.5f, -0.5f, 1.0f, -1.0f, 2.0f, -3.0f, 1e30f};
  uint8_t buf[sizeof in];
  std::memcpy(buf, in, sizeof in);
  EXPECT_EQ(pcm_32f_to_16i(buf, sizeof in), int32_t(sizeof in / 2));
  int16_t out[8];
  std::memcpy(out, buf, sizeof out);
  const int16_t expected[] = {0, 16383, -16383, 32767, -32767, 32767, -32768, 32767};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], expected[i]) << i;

  // Two 6-channel frames: a quiet one and a loud one that would wrap.
  int16_t frames[12] = {100, 200, 300, 400, 500, 600, 30000, 30000, 30000, 30000, 30000, 30000};
  int32_t bytes = sizeof frames;
  pcm_multi_channel_to_streo(reinterpret_cast<uint8_t *>(frames), 6, &bytes);
  EXPECT_EQ(bytes, 8);
  EXPECT_EQ(frames[0], 3 * 2100 / 6);
  EXPECT_EQ(frames[1], frames[0]);
  EXPECT_EQ(frames[2], 32767);
  EXPECT_EQ(frames[3], 32767);
  int16_t stereo[4] = {1, 2, 3, 4};
  bytes = 8;
  pcm_multi_channel_to_streo(reinterpret_cast<uint8_t *>(stereo), 2, &bytes);
  EXPECT_EQ(bytes, 8);
  EXPECT_EQ(stereo[1], 2);
}

class DecTiming : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qvtest::ffmpeg_tools_available()) GTEST_SKIP() << "ffmpeg is not installed";
    // Four decoding threads on any machine: the decoder holds pictures back as on a device.
    ozm_set_device_facts_for_test(4, 0, nullptr);
    set_http_io_func(nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(dec_init(nullptr), 1);
    h_ = dec_create(0, qvtest::clip("h264_aac.mp4").c_str(), &words_);
    ASSERT_EQ(dec_analyze_info(h_, 0, 0), 1);
    for (auto &q : q_) q = queue_create_new(3000);
    while (dec_separate_packet(h_, q_[0], q_[1], q_[2]) == 0) {
    }
  }
  void TearDown() override {
    for (auto &q : q_) {
      while (void *p = queue_pop_new(q)) dec_free_packet(static_cast<mif_packet *>(p));
      queue_destory_new(q);
    }
    if (h_ != nullptr) {
      dec_close(h_);
      dec_destroy(h_);
    }
    ozm_set_device_facts_for_test(0, 0, nullptr);
  }
  mif_packet *next_video() { return static_cast<mif_packet *>(queue_pop_new(q_[0])); }
  // Decodes packets, never late, until the decoder is full: two packets in a row each brought
  // out a picture (the first picture after the open comes at once, from its key frame alone, and
  // the frame threads fill up after it). The last picture's time.
  int64_t full_decoder_picture_time() {
    words_.current_audio_time = INT64_MIN / 4;
    int64_t previous = -1;
    while (mif_packet *p = next_video()) {
      dec_decode_next_video_frame(h_, p, dectest::give_buffer, &words_);
      dec_free_packet(p);
      const int64_t t = words_.last_decoded_video_time.load();
      if (t != -1 && previous != -1) return t;
      previous = t;
    }
    return -1;
  }

  ozm_dec_slot_words words_;
  mif_handle *h_ = nullptr;
  ozm_queue *q_[3] = {};
};

TEST_F(DecTiming, LatePicturesAreDroppedUpToTheLimit) {
  // Each band of lateness sets the limit of late pictures dropped in a row. Once the decoder is
  // full each packet brings out one picture, in display order, 25 a second: the next picture's
  // time is the previous one's plus 40 ms, and the audio clock is set against it.
  struct Band {
    int64_t late_us;
    int32_t limit;
  } bands[] = {{300000, 1}, {700000, 2}, {1200000, 3}, {2000000, 4}};
  int64_t previous = full_decoder_picture_time();
  ASSERT_NE(previous, -1);
  for (const Band &band : bands) {
    SCOPED_TRACE(band.late_us);
    int delivered = 0, dropped = 0;
    for (int i = 0; i < 10; ++i) {
      mif_packet *p = next_video();
      ASSERT_NE(p, nullptr);
      words_.current_audio_time = previous + 40000 - 5000 + band.late_us;
      mif_video_frame *f = dec_decode_next_video_frame(h_, p, dectest::give_buffer, &words_);
      dec_free_packet(p);
      const int64_t decoded = words_.last_decoded_video_time.load();
      ASSERT_EQ(decoded, previous + 40000);
      previous = decoded;
      if (f != nullptr) {
        ++delivered;
        EXPECT_EQ(f->pts, decoded);
        EXPECT_EQ(words_.skipped_pictures, 0);
      } else {
        ++dropped;
        EXPECT_EQ(words_.skip_limit, band.limit);
      }
    }
    EXPECT_GT(delivered, 0);
    EXPECT_NEAR(dropped, delivered * band.limit, band.limit + 1);
  }
}

TEST_F(DecTiming, DrainingGoesOnPastALatePicture) {
  // The film's packets all decoded in time, then the audio clock past the film's end, under
  // half a second after the pictures the decoder still holds: each late picture is dropped, the
  // next one held comes out in the same call, and the drain does not stop at a dropped picture.
  words_.current_audio_time = INT64_MIN / 4;
  int delivered = 0;
  while (mif_packet *p = next_video()) {
    if (dec_decode_next_video_frame(h_, p, dectest::give_buffer, &words_) != nullptr) ++delivered;
    dec_free_packet(p);
  }
  // 2 s at 25 pictures a second; the B-frames keep two back at least, even on one thread.
  const int held = 50 - delivered;
  ASSERT_GE(held, 2);
  words_.current_audio_time = 2000000;
  int drained = 0;
  int64_t last = -1;
  while (mif_video_frame *f =
             dec_decode_next_video_frame(h_, nullptr, dectest::give_buffer, &words_)) {
    ASSERT_GT(f->pts, last);
    last = f->pts;
    ++drained;
  }
  // Dropped and delivered in turn (the limit is 1 under half a second late).
  EXPECT_EQ(drained, held / 2);
  EXPECT_EQ(dec_decode_next_video_frame(h_, nullptr, dectest::give_buffer, &words_), nullptr);
}

TEST_F(DecTiming, PicturesTooCloseToThePreviousAreSpreadBy25Ms) {
  words_.current_audio_time = INT64_MIN / 4;
  std::vector<int64_t> times;
  for (int i = 0; i < 30; ++i) {
    mif_packet *p = next_video();
    ASSERT_NE(p, nullptr);
    // Every packet, and so every picture, claims the same time.
    p->dts = p->pts = 0;
    p->av->dts = p->av->pts = 0;
    dec_decode_next_video_frame(h_, p, dectest::give_buffer, &words_);
    dec_free_packet(p);
    int64_t t = words_.last_decoded_video_time.load();
    if (t != -1) times.push_back(t);
  }
  ASSERT_GT(times.size(), 3u);
  for (size_t i = 1; i < times.size(); ++i) EXPECT_EQ(times[i] - times[i - 1], 25000) << i;
}

TEST_F(DecTiming, AudioPacketsOfTheSameTimeFollowEachOther) {
  // The first AAC packet is the encoder's priming, which gives no samples.
  mif_packet *first = static_cast<mif_packet *>(queue_pop_new(q_[1]));
  ASSERT_NE(first, nullptr);
  mif_audio_frame_free(dec_decode_next_audio_frame(h_, first));
  dec_free_packet(first);
  mif_packet *a = static_cast<mif_packet *>(queue_pop_new(q_[1]));
  mif_packet *b = static_cast<mif_packet *>(queue_pop_new(q_[1]));
  mif_packet *c = static_cast<mif_packet *>(queue_pop_new(q_[1]));
  ASSERT_TRUE(a && b && c);
  b->dts = b->pts = a->dts;
  mif_audio_frame *fa = dec_decode_next_audio_frame(h_, a);
  mif_audio_frame *fb = dec_decode_next_audio_frame(h_, b);
  ASSERT_TRUE(fa && fb);
  EXPECT_EQ(fb->pts - fa->pts, fb->duration);
  EXPECT_EQ(fb->duration, int64_t(fb->size) * 1000000 / fb->bytes_per_second);
  for (mif_packet *p : {a, b, c}) dec_free_packet(p);
  mif_audio_frame_free(fa);
  mif_audio_frame_free(fb);
}

TEST_F(DecTiming, SpeedTestDecodesTheFilm) {
  int32_t fps = -1;
  EXPECT_EQ(g_mif_dec_proxy.do_test(qvtest::clip("h264_aac.mp4").c_str(), 1, 1, &fps), 1);
  EXPECT_GT(fps, 0);
  EXPECT_EQ(g_mif_dec_proxy.do_test("/no/such/film.mp4", 1, 1, &fps), 0);
}

TEST_F(DecTiming, GeometryAndFrameLength) {
  int32_t g[5] = {};
  EXPECT_EQ(dec_get_value(h_, 0, g), 0);
  const int32_t expected[5] = {320, 240, 320, 160, 160};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(g[i], expected[i]);
  EXPECT_EQ(g_mif_dec_proxy.get_decoded_frame_length(h_), 320 * 240 * 3 / 2);
  EXPECT_EQ(g_mif_dec_proxy.get_frame_per_second(h_), 25);
  EXPECT_EQ(dec_get_length_by_seconds(h_), 2);
  EXPECT_EQ(dec_get_video_codec_id(h_), AV_CODEC_ID_H264);
  EXPECT_EQ(dec_get_audio_codec_id(h_), AV_CODEC_ID_AAC);
  EXPECT_GT(dec_get_bit_rate(h_), 0);
}

}  // namespace
