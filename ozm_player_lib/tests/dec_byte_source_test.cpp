// Films read through the byte-source functions handed to dec_init: names reach the source's open
// unchanged, FFmpeg opens nothing itself, and the source's -1 and -2 are honoured.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dec_driver.h"
#include "media_clips.h"
#include "ozm_decoder/ffmpeg_input.h"
#include "ozm_player/ozm_queue.h"

namespace {

// A byte source over one local film that gives at most `chunk` bytes a read, answers -1 once the
// position reaches `end_at`, and -2 for the reads `interrupt_reads` names (counted from 1).
struct ScriptedSource {
  std::string film;
  std::vector<std::string> opened;
  int64_t end_at = -1;
  int32_t chunk = 1000;
  std::vector<int> interrupt_reads;
  int reads = 0;
  int64_t length_answer = 0;  // 0: the real length
  std::vector<int64_t> seeks;
};
ScriptedSource *g_src;

struct Handle {
  FILE *f;
  int64_t pos;
};

void *src_open(const char *name) {
  g_src->opened.push_back(name);
  FILE *f = fopen(g_src->film.c_str(), "rb");
  return f != nullptr ? new Handle{f, 0} : nullptr;
}
void src_close(void *h) {
  fclose(static_cast<Handle *>(h)->f);
  delete static_cast<Handle *>(h);
}
int32_t src_read(void *buf, int32_t size, void *hv) {
  auto *h = static_cast<Handle *>(hv);
  ++g_src->reads;
  for (int r : g_src->interrupt_reads) {
    if (r == g_src->reads) return -2;
  }
  if (g_src->end_at >= 0 && h->pos >= g_src->end_at) return -1;
  int32_t want = size < g_src->chunk ? size : g_src->chunk;
  if (g_src->end_at >= 0 && h->pos + want > g_src->end_at) want = int32_t(g_src->end_at - h->pos);
  size_t n = fread(buf, 1, size_t(want), h->f);
  h->pos += int64_t(n);
  return n > 0 ? int32_t(n) : -1;
}
int64_t src_seek(int64_t offset, void *hv) {
  auto *h = static_cast<Handle *>(hv);
  g_src->seeks.push_back(offset);
  fseeko(h->f, offset, SEEK_SET);
  h->pos = offset;
  return offset;
}
int64_t src_length(void *hv) {
  if (g_src->length_answer != 0) return g_src->length_answer;
  auto *h = static_cast<Handle *>(hv);
  off_t at = ftello(h->f);
  fseeko(h->f, 0, SEEK_END);
  off_t size = ftello(h->f);
  fseeko(h->f, at, SEEK_SET);
  return size;
}

const mif_io_ops kOps = {src_open, src_close, nullptr, src_read, src_seek, src_length};

class DecByteSource : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qvtest::ffmpeg_tools_available()) GTEST_SKIP() << "ffmpeg is not installed";
    src_.film = qvtest::clip("h264_aac.mp4");
    ASSERT_FALSE(src_.film.empty());
    g_src = &src_;
    ASSERT_EQ(dec_init(&kOps), 1);
  }
  void TearDown() override {
    set_http_io_func(nullptr, nullptr, nullptr, nullptr, nullptr);
    g_src = nullptr;
  }

  // Reads packets until separate_packet ends the input; the number of packets taken.
  static int read_to_end(mif_handle *h) {
    ozm_queue *q[3] = {queue_create_new(3000), queue_create_new(3000), queue_create_new(30)};
    int packets = 0;
    while (dec_separate_packet(h, q[0], q[1], q[2]) == 0) {
      for (ozm_queue *one : q) {
        while (void *p = queue_pop_new(one)) {
          ++packets;
          dec_free_packet(static_cast<mif_packet *>(p));
        }
      }
    }
    for (ozm_queue *one : q) queue_destory_new(one);
    return packets;
  }

  ScriptedSource src_;
};

TEST_F(DecByteSource, HttpNamesReachTheSourceUnchanged) {
  const std::string url = "http://127.0.0.1:9/films/a%20b.mp4?x=1&y=../../etc/passwd";
  dectest::Decoded d = dectest::decode_all(url);
  ASSERT_EQ(d.analyzed, 1);
  ASSERT_EQ(src_.opened.size(), 1u);  // one open: FFmpeg opened nothing of its own
  EXPECT_EQ(src_.opened[0], url);
  EXPECT_EQ(d.pictures.size(), 50u);
  // A local path goes the same way.
  src_.opened.clear();
  EXPECT_EQ(dectest::decode_all("/films/local.mp4").analyzed, 1);
  ASSERT_EQ(src_.opened.size(), 1u);
  EXPECT_EQ(src_.opened[0], "/films/local.mp4");
}

TEST_F(DecByteSource, SizeAnswersAndUnknownSize) {
  mif_handle *h = dec_create(0, "http://host/film.mp4", nullptr);
  ASSERT_EQ(dec_analyze_info(h, 0, 0), 1);
  FILE *f = fopen(src_.film.c_str(), "rb");
  fseeko(f, 0, SEEK_END);
  EXPECT_EQ(dec_get_file_size(h), int64_t(ftello(f)));
  fclose(f);
  dec_close(h);
  dec_destroy(h);
  // A source that does not know its size yet (1) still plays: the size is unknown (0).
  src_.length_answer = 1;
  h = dec_create(0, "http://host/film.mp4", nullptr);
  ASSERT_EQ(dec_analyze_info(h, 0, 0), 1);
  EXPECT_EQ(dec_get_file_size(h), 0);
  EXPECT_GT(read_to_end(h), 100);
  dec_close(h);
  dec_destroy(h);
}

TEST_F(DecByteSource, MinusOneEndsTheInput) {
  src_.film = qvtest::clip("keys.flv");
  mif_handle *h = dec_create(0, "http://host/film.flv", nullptr);
  ASSERT_EQ(dec_analyze_info(h, 0, 0), 1);
  const int all = read_to_end(h);
  dec_close(h);
  dec_destroy(h);
  // The source ends half way (an interrupted download): the packets before it, then the end.
  FILE *f = fopen(src_.film.c_str(), "rb");
  fseeko(f, 0, SEEK_END);
  src_.end_at = ftello(f) / 2;
  fclose(f);
  h = dec_create(0, "http://host/film.flv", nullptr);
  ASSERT_EQ(dec_analyze_info(h, 0, 0), 1);
  const int half = read_to_end(h);
  EXPECT_GT(half, all / 3);
  EXPECT_LT(half, all * 2 / 3);
  dec_close(h);
  dec_destroy(h);
}

TEST_F(DecByteSource, AfterMinusTwoASeekLetsReadingGoOn) {
  mif_handle *h = dec_create(0, "http://host/film.mp4", nullptr);
  ASSERT_EQ(dec_analyze_info(h, 0, 0), 1);
  ozm_queue *q[3] = {queue_create_new(3000), queue_create_new(3000), queue_create_new(30)};
  auto drain = [&] {
    int n = 0;
    for (ozm_queue *one : q) {
      while (void *p = queue_pop_new(one)) {
        ++n;
        dec_free_packet(static_cast<mif_packet *>(p));
      }
    }
    return n;
  };
  // Read a while, then the source reports a read interrupted by a seek.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(dec_separate_packet(h, q[0], q[1], q[2]), 0);
  EXPECT_GT(drain(), 0);
  src_.interrupt_reads = {src_.reads + 1};
  int rc = 0, more = 0;
  while ((rc = dec_separate_packet(h, q[0], q[1], q[2])) == 0 && more < 2000) {
    more += drain();
  }
  EXPECT_EQ(rc, -1);  // the input stopped at the interruption
  drain();
  EXPECT_EQ(dec_seek(h, 1), 1000000);
  int after = 0;
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(dec_separate_packet(h, q[0], q[1], q[2]), 0);
    after += drain();
  }
  EXPECT_GT(after, 10);
  for (ozm_queue *one : q) queue_destory_new(one);
  dec_close(h);
  dec_destroy(h);
}

TEST_F(DecByteSource, ASourceThatCannotOpenFailsTheOpen) {
  src_.film = "/nonexistent/film.mp4";
  EXPECT_EQ(dectest::decode_all("http://host/none.mp4").analyzed, 0);
  EXPECT_EQ(src_.opened.size(), 1u);
}

}  // namespace
