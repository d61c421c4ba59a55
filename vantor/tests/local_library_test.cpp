// The local library's records and rules that need no running client: the node formats (byte for
// byte, and the length checks at every boundary), the old user-data block, the combined state,
// the free space for downloads, and the save dialog's numbers and bar widths.
#include "local_library.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "save_flow.h"

namespace {

std::string le32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
  return s;
}

LocalDownloadTask film() {
  LocalDownloadTask t;
  t.local_task_id = 7;
  t.name = "雪山飞狐 第2集";
  t.movie_id = 4242;
  t.episode_index = 2;
  t.state = 1;
  t.part_ids = {7, 8, 9};
  return t;
}

TEST(LocalNodeTest, DownloadNodeIsByteExactAndRoundTrips) {
  LocalDownloadTask t = film();
  std::string data = local_func_download_task_info_to_data(t);
  std::string want = le32(7) + le32(uint32_t(t.name.size())) + t.name + le32(4242) + le32(2) +
                     le32(1) + le32(3) + le32(7) + le32(8) + le32(9);
  EXPECT_EQ(data, want);
  EXPECT_EQ(data.size(), t.name.size() + 4 * 3 + 24);
  LocalDownloadTask back;
  ASSERT_TRUE(local_func_data_to_download_task_info(data.data(), uint32_t(data.size()), &back));
  EXPECT_EQ(back.name, t.name);
  EXPECT_EQ(back.part_ids, t.part_ids);
  EXPECT_EQ(back.movie_id, 4242);
  EXPECT_EQ(back.episode_index, 2);
  EXPECT_EQ(back.state, 1);
  // Bytes beyond the fields are ignored.
  std::string longer = data + "xyz";
  ASSERT_TRUE(local_func_data_to_download_task_info(longer.data(), uint32_t(longer.size()), &back));
  EXPECT_EQ(back.part_ids, t.part_ids);
}

TEST(LocalNodeTest, DownloadNodeShortAtEveryStepIsRejected) {
  std::string data = local_func_download_task_info_to_data(film());
  LocalDownloadTask out;
  // Every length below L + 4N + 24 fails, including one byte short.
  for (size_t n = 0; n < data.size(); ++n)
    EXPECT_FALSE(local_func_data_to_download_task_info(data.data(), uint32_t(n), &out)) << n;
  // A name length that runs past the data, and a part count that does.
  std::string huge_name = le32(1) + le32(0xFFFFFFF0u) + std::string(30, 'a');
  EXPECT_FALSE(
      local_func_data_to_download_task_info(huge_name.data(), uint32_t(huge_name.size()), &out));
  std::string huge_parts = le32(1) + le32(0) + le32(0) + le32(0) + le32(0) + le32(0x40000000u);
  EXPECT_FALSE(
      local_func_data_to_download_task_info(huge_parts.data(), uint32_t(huge_parts.size()), &out));
}

TEST(LocalNodeTest, WifiNodeHasTwelveZeroBytesAndLoadsFromLPlusTwelve) {
  LocalWifiTask w{0x89ABCDEFu, 1u, "clip.mp4"};
  std::string data = local_func_wifi_task_info_to_data(w);
  EXPECT_EQ(data, le32(0x89ABCDEFu) + le32(1) + le32(8) + "clip.mp4" + std::string(12, '\0'));
  LocalWifiTask back;
  // Exactly L + 12 bytes loads; one fewer does not.
  ASSERT_TRUE(local_func_data_to_wifi_task_info(data.data(), 8 + 12, &back));
  EXPECT_EQ(back.name, "clip.mp4");
  EXPECT_EQ(back.size_low, 0x89ABCDEFu);
  EXPECT_EQ(back.size_high, 1u);
  EXPECT_FALSE(local_func_data_to_wifi_task_info(data.data(), 8 + 11, &back));
  EXPECT_FALSE(local_func_data_to_wifi_task_info(data.data(), 11, &back));
}

TEST(LocalNodeTest, OldUserDataBlockGivesNameMovieAndEpisode) {
  std::string block(LOCAL_OLD_USER_DATA_SIZE, '\0');
  // "中文" in GBK.
  block.replace(LOCAL_OLD_NAME_OFFSET, 4, "\xD6\xD0\xCE\xC4");
  block.replace(LOCAL_OLD_MOVIE_ID_OFFSET, 4, le32(4242));
  block.replace(LOCAL_OLD_EPISODE_OFFSET, 4, le32(5));
  std::string name;
  int32_t movie = 0, episode = 0;
  ASSERT_TRUE(local_func_old_user_data_to_task(block.data(), uint32_t(block.size()), &name, &movie,
                                               &episode));
  EXPECT_EQ(name, "中文");
  EXPECT_EQ(movie, 4242);
  EXPECT_EQ(episode, 5);
  EXPECT_FALSE(local_func_old_user_data_to_task(block.data(), uint32_t(block.size() - 1), &name,
                                                &movie, &episode));
  // A name without terminator inside its field stops at the movie id.
  std::string unterminated(LOCAL_OLD_USER_DATA_SIZE, 'a');
  ASSERT_TRUE(local_func_old_user_data_to_task(unterminated.data(), uint32_t(unterminated.size()),
                                               &name, &movie, &episode));
  EXPECT_EQ(name.size(), size_t(LOCAL_OLD_MOVIE_ID_OFFSET - LOCAL_OLD_NAME_OFFSET));
}

TEST(LocalRulesTest, CombinedState) {
  struct Case {
    std::vector<int32_t> parts;
    int32_t want;
  } cases[] = {
      {{3, 1, 0}, 1},  // finished, running, waiting: the running part decides
      {{3, 3, 3}, 3}, {{3, 0}, 0}, {{0, 2, 1}, 2}, {{0, 0, 4}, 4}, {{0}, 0}, {{4, 1}, 4},
  };
  for (const Case &c : cases) EXPECT_EQ(local_combined_state(c.parts), c.want);
}

TEST(LocalRulesTest, FreeSpaceForDownloads) {
  const uint64_t MiB = 1048576, GiB = 1024 * MiB;
  // 1 GiB free, a 500 MiB download with 100 MiB done.
  EXPECT_EQ(local_free_for_downloads(int64_t(GiB), 500 * MiB, 100 * MiB),
            GiB - 400 * MiB - 100 * MiB);
  EXPECT_EQ(local_free_for_downloads(int64_t(450 * MiB), 500 * MiB, 100 * MiB), 0u);
  // Equal gives 0 as well.
  EXPECT_EQ(local_free_for_downloads(int64_t(500 * MiB), 500 * MiB, 100 * MiB), 0u);
  EXPECT_EQ(local_free_for_downloads(int64_t(500 * MiB) + 1, 500 * MiB, 100 * MiB), 1u);
}

TEST(SaveNumbersTest, SizesAndBars) {
  const uint64_t MiB = 1048576, GiB = 1024 * MiB;
  struct Case {
    uint64_t bytes, unit;
    const char *suffix, *want;
  } cases[] = {
      {MiB + MiB / 2, MiB, "MB", "1.5MB"},
      {2 * GiB, GiB, "G", "2G"},
      {0, MiB, "MB", "0MB"},
      {GiB / 4, GiB, "G", "0.25G"},
      {GiB + GiB / 50, GiB, "G", "1.01G"},  // first decimal 0, second 1: both written
  };
  for (const Case &c : cases) EXPECT_EQ(save_format_size(c.bytes, c.unit, c.suffix), c.want);

  int32_t blue = 0, yellow = 0;
  save_bar_widths(420 * MiB, 210 * MiB, 21 * MiB, 420, &blue, &yellow);
  EXPECT_EQ(blue, 210);
  EXPECT_EQ(yellow, 21);
  save_bar_widths(420 * MiB, 410 * MiB, 10 * MiB, 420, &blue, &yellow);
  EXPECT_EQ(yellow, -1);  // reaches the end: up to the bar's right end
  save_bar_widths(420 * MiB, 420 * MiB, 10 * MiB, 420, &blue, &yellow);
  EXPECT_EQ(blue, 420);
  EXPECT_EQ(yellow, 0);
  save_bar_widths(420 * MiB, 100 * MiB, 0, 420, &blue, &yellow);
  EXPECT_EQ(yellow, 0);
}

}  // namespace
