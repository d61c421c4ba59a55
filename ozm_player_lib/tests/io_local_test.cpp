// The byte source over local files.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <vector>

#include "ozm_io/ozm_io.h"
#include "temp_dir.h"

namespace {

// Answers 0 for every name, so no read in these tests counts as interrupted by a closing playback.
int32_t never_interrupt(const char *) {
  return 0;
}

// Files opened outside any playback: no playback is closing them.
struct IoLocal : ::testing::Test {
  void SetUp() override {
    saved = get_io_interrupt_func();
    // The query is shared by the whole program, so TearDown must put the saved one back for later
    // tests.
    set_io_interrupt_func(never_interrupt);
  }
  void TearDown() override { set_io_interrupt_func(saved); }
  io_interrupt_query_fn saved = nullptr;
};

TEST_F(IoLocal, ReadsAndSeeksThroughIoAreByteIdentical) {
  qvtest::TempDir dir;
  const std::string path = dir.file("film.bin");
  std::mt19937 rng(42);
  std::vector<char> bytes(1 << 20);
  for (char &c : bytes) c = char(rng());
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before io_open looks at it.
  std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));

  io_handle *h = io_open(path.c_str());
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(h, io_find_by_name(path.c_str()));
  EXPECT_EQ(int64_t(bytes.size()), io_get_length(h));
  EXPECT_EQ(16384, io_get_rate(h));
  EXPECT_EQ(100, io_get_buffered_percents(h));
  EXPECT_EQ(1, io_is_download_finished(h));
  EXPECT_EQ(0, io_get_havedownloaded_file_offset(h));

  // The whole file in reads of odd sizes, then reads at random offsets.
  std::vector<char> all;
  // Holds the largest request below: 4099 + 65535 = 69634 bytes here, 70000 in the random reads.
  std::vector<char> buf(70001);
  for (;;) {
    // The size follows the bytes already read: 4099 first, then 4099 + 4099 = 8198, so reads end
    // at uneven offsets.
    int32_t n = io_read(buf.data(), 4099 + int32_t(all.size() % 65536), h);
    if (n <= 0) {
      EXPECT_EQ(-1, n);  // the end of the file
      break;
    }
    all.insert(all.end(), buf.begin(), buf.begin() + n);
  }
  EXPECT_EQ(bytes, all);
  EXPECT_EQ(0, get_io_read_result(h));  // the end is no interruption
  for (int i = 0; i < 200; ++i) {
    int64_t at = int64_t(rng() % bytes.size());
    int32_t size = int32_t(rng() % 70000) + 1;
    ASSERT_EQ(at, io_seek(at, h));
    EXPECT_EQ(at, io_get_file_read_pos(h));
    int32_t n = io_read(buf.data(), size, h);
    // A read near the end is cut short: 50 bytes asked for 10 before the end give 10.
    int32_t want = int32_t(std::min<int64_t>(size, int64_t(bytes.size()) - at));
    ASSERT_EQ(want, n);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + n, bytes.begin() + at));
  }
  // After a close's interruption every read ends at once.
  io_interrupt_all(h);
  // Back at the start there are bytes to give, so the -1 that follows can't be the end of the
  // file; the read result tells the two apart, 0 above and -1 here.
  io_seek(0, h);
  EXPECT_EQ(-1, io_read(buf.data(), 10, h));
  EXPECT_EQ(-1, get_io_read_result(h));
  io_close(h);
  EXPECT_EQ(nullptr, io_find_by_name(path.c_str()));
}

TEST_F(IoLocal, MissingFilesAndStreamsWithoutATaskSourceFailToOpen) {
  EXPECT_EQ(nullptr, io_open("/nonexistent/film.mp4"));
  EXPECT_EQ(nullptr, io_open(""));
  EXPECT_EQ(nullptr, io_open(nullptr));
  EXPECT_EQ(nullptr, io_open("http://127.0.0.1:1/film.mp4"));
  EXPECT_EQ(0, io_get_rate(nullptr));
  EXPECT_EQ(0, io_get_buffered_percents(nullptr));
  EXPECT_EQ(0, io_is_download_finished(nullptr));
  // A null handle answers 0 and not the position asked for, unlike a seek on an open file.
  EXPECT_EQ(0, io_seek(5, nullptr));
}

}  // namespace
