// The first picture after an open or a seek under frame threads: it comes out of the call that
// took its key frame's packet, and the pictures delivered (time and content, in order) are the
// ones a one-thread decoding delivers, none lost and none twice.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "media_clips.h"
#include "ozm_base/ozm_base.h"
#include "ozm_decoder/ffmpeg_dec.h"
#include "ozm_decoder/ffmpeg_input.h"
#include "ozm_decoder/ffmpeg_threads.h"
#include "ozm_player/ozm_queue.h"
#include "temp_dir.h"

namespace dec_first_picture_test {

struct Delivered {
  int64_t time;
  size_t sum;  // of the converted picture
  bool operator==(const Delivered &o) const { return time == o.time && sum == o.sum; }
};

// The picture buffer: one, reused, large enough for every film here in any layout.
std::vector<uint8_t> g_buffer(size_t(1280) * 720 * 4);
mif_video_frame g_frame;
int32_t give_buffer(ozm_dec_slot_words *, mif_video_frame **out) {
  g_frame = mif_video_frame{g_buffer.data(), 0, 0};
  *out = &g_frame;
  return 0;
}

// What one playing delivered: the open's pictures, then each seek's, and for each of them
// whether the first video packet was a key frame whose call gave a picture.
struct Played {
  std::vector<std::vector<Delivered>> parts;
  std::vector<bool> first_at_key;
};

// Opens the film on `threads` processors, decodes every picture, then seeks to each of `seeks`
// (seconds) and decodes up to 40 video packets there; each part ends by draining the decoder.
Played play(const std::string &path, int threads, const std::vector<int> &seeks) {
  Played r;
  ozm_set_device_facts_for_test(threads, 768, nullptr);
  ffmpeg_dec_reset_skip_tables();
  ozm_dec_slot_words words;
  words.current_audio_time = INT64_MIN / 4;  // never late
  mif_handle *h = dec_create(0, path.c_str(), &words);
  if (h == nullptr) return r;
  if (dec_analyze_info(h, 0, 0) != 1) {
    dec_destroy(h);
    return r;
  }
  dec_set_dst_video_frame_type(h, MIF_VFT_YUV420P);
  ozm_queue *q[3] = {queue_create_new(2000), queue_create_new(2000), queue_create_new(2000)};
  auto take = [](std::vector<Delivered> *part, const mif_video_frame *f) {
    const std::string_view bytes(reinterpret_cast<const char *>(f->buffer), size_t(f->size));
    part->push_back({f->pts, std::hash<std::string_view>()(bytes)});
  };
  auto decode_part = [&](int max_packets) {
    std::vector<Delivered> part;
    bool first = true, first_at_key = false;
    int packets = 0;
    while (packets < max_packets && dec_separate_packet(h, q[0], q[1], q[2]) == 0) {
      while (auto *p = static_cast<mif_packet *>(queue_pop_new(q[0]))) {
        mif_video_frame *f = dec_decode_next_video_frame(h, p, give_buffer, &words);
        if (first) first_at_key = (p->av->flags & AV_PKT_FLAG_KEY) != 0 && f != nullptr;
        first = false;
        ++packets;
        if (f != nullptr) take(&part, f);
        dec_free_packet(p);
      }
      for (ozm_queue *other : {q[1], q[2]}) {
        while (void *p = queue_pop_new(other)) dec_free_packet(static_cast<mif_packet *>(p));
      }
    }
    for (int i = 0; i < 64; ++i) {
      mif_video_frame *f = dec_decode_next_video_frame(h, nullptr, give_buffer, &words);
      if (f == nullptr) break;
      take(&part, f);
    }
    r.parts.push_back(part);
    r.first_at_key.push_back(first_at_key);
  };
  decode_part(1 << 20);
  for (int s : seeks) {
    dec_seek(h, s);
    decode_part(40);
  }
  for (ozm_queue *one : q) queue_destory_new(one);
  dec_close(h);
  dec_destroy(h);
  return r;
}

struct FilmCase {
  const char *name;
  const char *size;
  std::vector<std::string> args;  // ffmpeg's output options
  int seconds;
  std::vector<int> seeks;  // key frames every 2 s: odd seconds fall between them
};

class DecFirstPicture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qvtest::ffmpeg_tools_available()) GTEST_SKIP() << "ffmpeg is not installed";
    set_http_io_func(nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(dec_init(nullptr), 1);
  }
  void TearDown() override {
    ozm_set_device_facts_for_test(0, 0, nullptr);
    ffmpeg_dec_reset_skip_tables();
  }
  qvtest::TempDir dir_;
};

TEST_F(DecFirstPicture, FirstPictureAtItsKeyFrameAndTheSamePicturesAsOneThread) {
  const std::vector<std::string> x264 = {"-c:v", "libx264", "-pix_fmt",      "yuv420p",
                                         "-g",   "50",      "-sc_threshold", "0"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> all = x264;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  const FilmCase cases[] = {
      {"bframes.mp4", "320x240", with({"-preset", "veryfast", "-bf", "3"}), 5, {2, 3, 1, 4, 0}},
      {"ultrafast.mp4", "640x360", with({"-preset", "ultrafast"}), 5, {2, 3, 1}},
      // At 1280x720 the skip rule drops the loop filter: the first picture must be made without
      // it too.
      {"deblocked_720p.mp4", "1280x720", with({"-preset", "veryfast", "-bf", "0"}), 3, {2, 1}},
      {"mpeg4.mp4",
       "320x240",
       {"-c:v", "mpeg4", "-q:v", "4", "-g", "50", "-bf", "1"},
       5,
       {2, 3, 1}},
  };
  for (const FilmCase &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file(c.name);
    std::vector<std::string> args = {
        "-f", "lavfi", "-i",
        "testsrc2=size=" + std::string(c.size) + ":rate=25:duration=" + std::to_string(c.seconds)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ASSERT_TRUE(qvtest::make_clip(path, args));

    const Played one = play(path, 1, c.seeks);
    const Played four = play(path, 4, c.seeks);
    ASSERT_EQ(one.parts.size(), c.seeks.size() + 1);
    ASSERT_EQ(four.parts.size(), one.parts.size());
    EXPECT_EQ(one.parts[0].size(), size_t(c.seconds) * 25);
    for (size_t i = 0; i < one.parts.size(); ++i) {
      SCOPED_TRACE(i == 0 ? std::string("open") : "seek to " + std::to_string(c.seeks[i - 1]));
      ASSERT_FALSE(one.parts[i].empty());
      EXPECT_EQ(four.parts[i].size(), one.parts[i].size());
      for (size_t k = 0; k < one.parts[i].size() && k < four.parts[i].size(); ++k) {
        ASSERT_EQ(four.parts[i][k], one.parts[i][k])
            << "picture " << k << ": " << four.parts[i][k].time << " against "
            << one.parts[i][k].time;
      }
      // Frame threads alone hold the first picture back (without them there is nothing to
      // bring forward).
      if ((kFfmpegDecThreadTypes & FF_THREAD_FRAME) != 0) {
        EXPECT_TRUE(four.first_at_key[i]);
      }
    }
  }
}

}  // namespace dec_first_picture_test
