// Streaming tasks through the vzm_ calls on the real engine: a film made by ffmpeg, served by
// nginx on 127.0.0.1 at a limited rate, read with vzm_read_vod_file from several positions
// while it downloads (streaming list task and pure streaming task); the switch of a streaming
// task into a download; the answers of the error paths.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "media_files.h"
#include "nginx_server.h"
#include "saved_film.h"
#include "temp_dir.h"
#include "vzm/download_manager/task_store.h"
#include "vzm/vod_task/vod_list_task.h"
#include "vzm/vz_interface.h"
#include "vzm/vz_interface/vz_task_calls.h"
#include "vzm/vz_interface/vz_task_data_calls.h"
#include "vzm/vz_interface/vz_vod_calls.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kRead = 128 * 1024;
constexpr uint32_t kWaitMs = 500;

class VodTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ivz_set_engine(nullptr);
    ASSERT_TRUE(qvtest::make_film(www_.file("film.mp4"), qvtest::Film::kMp4, 40));
    film_ = qvtest::read_film_text(www_.file("film.mp4"));
    ASSERT_GT(film_.size(), 1u << 20);
    ASSERT_TRUE(nginx_.start(www_.path())) << nginx_.error_log();
    ASSERT_EQ(vzm_init(sys_.path().c_str(), uint32_t(sys_.path().size())), 0);
    ASSERT_EQ(vzm_set_download_path(dl_.path().c_str(), uint32_t(dl_.path().size())), 0);
    ASSERT_EQ(vzm_init_network(0), 0);
    // The list answers 102403 while its store loads.
    uint32_t count = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (vzm_get_all_task_ids(&count, nullptr) == DT_ERR_BUSY && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  void TearDown() override { vzm_uninit(); }

  std::string url(uint32_t rate) {
    return nginx_.url("/rate/" + std::to_string(rate) + "/film.mp4");
  }

  vzm_vod_task_param param(const std::string &u, uint32_t selector) {
    vzm_vod_task_param p{};
    p._task_type = DT_TASK_TYPE_URL;
    p._url = u.c_str();
    p._url_len = uint32_t(u.size());
    p._selector = selector;
    return p;
  }

  // Creates the task, asking again while the network comes up (1726).
  int32_t create(const vzm_vod_task_param &p, uint32_t *id) {
    int32_t ret = -1;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    do {
      ret = vzm_create_vod_task(&p, id);
      if (ret != VOD_ERR_NET_DOWN && ret != DT_ERR_BUSY) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (Clock::now() < deadline);
    return ret;
  }

  // Reads [at, at + n) with the player's 500 ms waits until the bytes come (18536 meanwhile).
  int32_t read(uint32_t id, uint64_t at, uint32_t n, std::string *out) {
    out->assign(n, '\0');
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    int32_t ret = -1;
    while (Clock::now() < deadline) {
      ret = vzm_read_vod_file(id, at, n, out->data(), kWaitMs);
      if (ret != DT_VOD_NOT_YET) break;
    }
    return ret;
  }

  // As the player does: a kick at offset 0 (a list task accepts only offset 0 while its size
  // is unknown), then a wait for the size.
  uint64_t wait_size(uint32_t id) {
    std::string kick(16, '\0');
    vzm_read_vod_file(id, 0, 16, kick.data(), 1);
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    uint64_t known = 0;
    while (Clock::now() < deadline) {
      vzm_task_info info{};
      int32_t ret = vzm_get_task_info(id, &info);
      known = info._file_size;
      if ((ret == 0 || ret == DT_ERR_NAME) && known != 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(7));
    }
    return known;
  }

  // Offsets near the end, in the middle and at the start: each range arrives while the
  // download has not reached it. The last 128 KiB, asked as soon as the size is known, are not
  // there yet.
  void read_positions(uint32_t id) {
    ASSERT_EQ(wait_size(id), film_.size());
    const uint64_t size = film_.size();
    const uint64_t positions[] = {size - kRead / 2 - 1000, size / 2 + 4321, 0, kRead * 3 + 17};
    std::string early(kRead, '\0');
    EXPECT_EQ(vzm_read_vod_file(id, size - kRead, kRead, early.data(), 1), DT_VOD_NOT_YET);
    for (uint64_t at : positions) {
      SCOPED_TRACE(at);
      const uint32_t n = uint32_t(std::min<uint64_t>(kRead, size - at));
      std::string got;
      ASSERT_EQ(read(id, at, n, &got), 0);
      EXPECT_TRUE(got == film_.substr(at, n));
    }
  }

  uint32_t state(uint32_t id) {
    vzm_task_info info{};
    int32_t ret = vzm_get_task_info(id, &info);
    return ret == 0 || ret == DT_ERR_NAME ? info._state : 100 + uint32_t(ret);
  }

  bool wait_for_downloaded(uint32_t id, uint64_t size, int seconds) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < deadline) {
      vzm_task_info info{};
      vzm_get_task_info(id, &info);
      const uint64_t got = info._downloaded;
      if (got >= size) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  bool wait_state(uint32_t id, uint32_t wanted, int seconds) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < deadline) {
      if (state(id) == wanted) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  qvtest::TempDir www_, sys_, dl_, cache_;
  qvtest::NginxServer nginx_;
  std::string film_;
};

// A streaming list task in the cache folder: reads from several positions while it downloads
// give the film's bytes; pausing it while the player reads answers 102418; vzm_create_task on
// the same URL turns it into a download (same id) that finishes.
TEST_F(VodTaskTest, StreamingListTaskReadsWhileDownloadingThenBecomesADownload) {
  const std::string u = url(256 * 1024);
  vzm_vod_task_param p = param(u, 0);
  uint32_t id = 0;
  EXPECT_EQ(create(p, &id), DT_ERR_NO_FOLDER);  // no streaming cache folder yet
  ASSERT_EQ(vzm_set_vod_cache_path(cache_.path().c_str(), uint32_t(cache_.path().size())), 0);
  ASSERT_EQ(create(p, &id), 0);
  EXPECT_GT(id, DT_VOD_ID_BASE);
  EXPECT_LE(id, DT_PURE_VOD_ID_BASE);
  uint32_t again = 0;
  EXPECT_EQ(create(p, &again), 0);  // the same task
  EXPECT_EQ(again, id);
  uint32_t ids[4], count = 4;
  ASSERT_EQ(vzm_get_all_task_ids(&count, ids), 0);
  EXPECT_EQ(count, 0u);  // streaming tasks are not the application's downloads
  read_positions(id);
  if (HasFatalFailure()) return;
  EXPECT_EQ(vzm_pause_task(id), DT_ERR_CURRENT_VOD);
  uint64_t position = 0;
  EXPECT_EQ(vzm_vod_get_download_position(id, &position), 0);
  int32_t percent = -1;
  EXPECT_EQ(vzm_vod_get_buffer_percent(id, &percent), 0);
  EXPECT_GE(percent, 0);
  uint32_t mode = 9;
  int32_t seconds = 9;
  EXPECT_EQ(vzm_vod_get_download_mode(id, &mode, &seconds), 0);
  EXPECT_EQ(mode, 0u);
  EXPECT_GT(state(id), 0u);
  ASSERT_LT(state(id), 3u);

  // Saving what plays.
  vzm_create_task_param c{};
  c._task_type = DT_TASK_TYPE_URL;
  c._url = u.c_str();
  c._url_len = uint32_t(u.size());
  uint32_t download = 0;
  ASSERT_EQ(vzm_create_task(&c, &download), 0);
  EXPECT_EQ(download, id);
  EXPECT_EQ(vzm_vod_get_download_mode(id, &mode, &seconds), 0);
  EXPECT_EQ(mode, 1u);
  EXPECT_EQ(seconds, 0);  // kept for ever
  EXPECT_EQ(vzm_stop_vod_task(id), 0);
  EXPECT_TRUE(wait_state(id, DT_TASK_STATE_FINISHED, 60)) << state(id);
  // A second download of the URL is refused with the existing id.
  EXPECT_EQ(vzm_create_task(&c, &download), DT_ERR_EXISTS);
  EXPECT_EQ(download, id);

  // The download mode is kept in the task's user data, as is an ordinary task's advertisement
  // flag: both come back after a restart.
  const std::string u2 = url(0) + "?ad";
  c._url = u2.c_str();
  c._url_len = uint32_t(u2.size());
  uint32_t ad = 0;
  ASSERT_EQ(vzm_create_task(&c, &ad), 0);
  ASSERT_EQ(vzm_set_task_ad_mode(ad, 1), 0);
  vzm_uninit();
  ASSERT_EQ(vzm_init(sys_.path().c_str(), uint32_t(sys_.path().size())), 0);
  uint32_t count2 = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (vzm_get_all_task_ids(&count2, nullptr) == DT_ERR_BUSY && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  mode = 9;
  seconds = 9;
  EXPECT_EQ(vzm_vod_get_download_mode(id, &mode, &seconds), 0);
  EXPECT_EQ(mode, 1u);
  EXPECT_EQ(seconds, 0);
  EXPECT_EQ(vzm_is_ad_task(ad), 1);
  EXPECT_EQ(vzm_is_ad_task(id), 0);
}

// A pure streaming task keeps its data in memory: the reads give the film's bytes, its task
// information has no name or folder and selector 1 at offset 1076; a second task of the same
// URL is independent; a stopped task answers 102434.
TEST_F(VodTaskTest, PureStreamingTaskReadsAndStops) {
  const std::string u = url(256 * 1024);
  vzm_vod_task_param p = param(u, VOD_PURE_SELECTOR);
  uint32_t id = 0, other = 0;
  ASSERT_EQ(create(p, &id), 0);
  // The manager makes no eigenvalue check (the engine itself refuses a second task of one URL).
  const std::string u2 = u + "?second";
  vzm_vod_task_param p2 = param(u2, VOD_PURE_SELECTOR);
  ASSERT_EQ(create(p2, &other), 0);
  EXPECT_GT(id, DT_PURE_VOD_ID_BASE);
  EXPECT_NE(id, other);
  read_positions(id);
  if (HasFatalFailure()) return;
  vzm_task_info info{};
  ASSERT_EQ(vzm_get_task_info(id, &info), 0);
  EXPECT_EQ(info._task_id, id);
  EXPECT_EQ(info._state, DT_TASK_STATE_RUNNING);
  const uint64_t size = info._file_size;
  EXPECT_EQ(size, film_.size());
  EXPECT_EQ(info._file_name[0], '\0');
  EXPECT_EQ(info._folder[0], '\0');
  uint32_t word_1076 = 0;
  memcpy(&word_1076, reinterpret_cast<const char *>(&info) + 1076, 4);
  EXPECT_EQ(word_1076, 1u);
  vzm_task_running_status status{};
  EXPECT_EQ(vzm_get_task_running_status(id, &status), 0);
  EXPECT_EQ(status._state, 1u);
  const uint64_t status_size = status._file_size;
  EXPECT_EQ(status_size, film_.size());
  EXPECT_EQ(vzm_vod_get_download_mode(id, nullptr, nullptr), QV_ERR_INVALID_ARGUMENT);
  uint32_t mode = 0;
  int32_t seconds = 0;
  EXPECT_EQ(vzm_vod_get_download_mode(id, &mode, &seconds), QV_ERR_INVALID_ARGUMENT);
  // The first task's stop leaves the second reading.
  ASSERT_EQ(vzm_stop_vod_task(id), 0);
  std::string got(kRead, '\0');
  EXPECT_EQ(vzm_read_vod_file(id, 0, kRead, got.data(), kWaitMs), DT_ERR_NOT_IN_LIST);
  EXPECT_EQ(vzm_get_task_info(id, &info), DT_ERR_NOT_IN_LIST);
  ASSERT_EQ(read(other, 1000, kRead, &got), 0);
  EXPECT_TRUE(got == film_.substr(1000, kRead));
  EXPECT_EQ(vzm_stop_vod_task(other), 0);
  // Nothing is left on disk by either task.
  EXPECT_FALSE(std::filesystem::exists(sys_.file("film.mp4.qz")));
}

// A streaming list task that finished stays in the cache folder: after the player's stop, a new
// playback of the same URL finds it and reads the film's bytes again.
TEST_F(VodTaskTest, FinishedStreamingTaskIsReadAgain) {
  ASSERT_EQ(vzm_set_vod_cache_path(cache_.path().c_str(), uint32_t(cache_.path().size())), 0);
  const std::string plain = url(0);
  vzm_vod_task_param p = param(plain, 0);
  uint32_t id = 0;
  ASSERT_EQ(create(p, &id), 0);
  ASSERT_EQ(wait_size(id), film_.size());
  std::string got;
  ASSERT_EQ(read(id, 0, kRead, &got), 0);
  // The task the player reads stays running once complete; the player's stop finishes it.
  ASSERT_TRUE(wait_for_downloaded(id, film_.size(), 60));
  EXPECT_EQ(state(id), DT_TASK_STATE_RUNNING);
  EXPECT_EQ(vzm_stop_vod_task(id), 0);
  EXPECT_EQ(state(id), DT_TASK_STATE_FINISHED);
  uint32_t again = 0;
  ASSERT_EQ(create(p, &again), 0);
  EXPECT_EQ(again, id);
  for (uint64_t at : {uint64_t(0), uint64_t(film_.size() / 3), uint64_t(film_.size() - kRead)}) {
    SCOPED_TRACE(at);
    ASSERT_EQ(read(id, at, kRead, &got), 0);
    EXPECT_TRUE(got == film_.substr(at, kRead));
  }
  vzm_stop_vod_task(id);
}

// A finished ordinary download played by its id, as the player does: the player's resume is
// refused (wrong state), the size is known at once and every range reads the file's bytes;
// the player's stop leaves the download finished with its file.
TEST_F(VodTaskTest, FinishedDownloadIsReadByItsId) {
  ASSERT_EQ(vzm_set_vod_cache_path(cache_.path().c_str(), uint32_t(cache_.path().size())), 0);
  const std::string u = url(0);
  vzm_create_task_param p{};
  p._task_type = DT_TASK_TYPE_URL;
  p._url = u.c_str();
  p._url_len = uint32_t(u.size());
  p._file_name = "film.mp4";
  p._file_name_len = 8;
  uint32_t id = 0;
  int32_t ret = -1;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  do {
    ret = vzm_create_task(&p, &id);
    if (ret != DT_ERR_BUSY) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (Clock::now() < deadline);
  ASSERT_EQ(ret, 0);
  ASSERT_TRUE(wait_state(id, DT_TASK_STATE_FINISHED, 60));
  EXPECT_EQ(vzm_vod_resume_task(id), VZM_ERR_WRONG_TASK_STATE);
  ASSERT_EQ(wait_size(id), film_.size());
  std::string got;
  for (uint64_t at : {uint64_t(0), uint64_t(film_.size() / 3), uint64_t(film_.size() - kRead)}) {
    SCOPED_TRACE(at);
    ASSERT_EQ(read(id, at, kRead, &got), 0);
    EXPECT_TRUE(got == film_.substr(at, kRead));
    EXPECT_EQ(state(id), DT_TASK_STATE_FINISHED);
  }
  vzm_stop_vod_task(id);
  EXPECT_EQ(state(id), DT_TASK_STATE_FINISHED);
  EXPECT_TRUE(vzmtest::kept_in_block_mode(dl_.file("film.mp4")));
}

// A streaming task whose only address answers 404 fails, and stays failed: the player's reads
// are answered with the wrong state instead of starting it again. Saved for later, the same
// task is a download, which a read starts again as before.
TEST_F(VodTaskTest, FailedStreamingTaskIsNotStartedAgainByReads) {
  ASSERT_EQ(vzm_set_vod_cache_path(cache_.path().c_str(), uint32_t(cache_.path().size())), 0);
  const std::string u = nginx_.url("/dead.mp4");
  uint32_t id = 0;
  ASSERT_EQ(create(param(u, 0), &id), 0);
  std::string kick(16, '\0');
  vzm_read_vod_file(id, 0, 16, kick.data(), 1);
  ASSERT_TRUE(wait_state(id, DT_TASK_STATE_FAILED, 60)) << state(id);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(vzm_read_vod_file(id, 0, 16, kick.data(), 10), VZM_ERR_WRONG_TASK_STATE);
    EXPECT_EQ(state(id), DT_TASK_STATE_FAILED);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  vzm_create_task_param c{};
  c._task_type = DT_TASK_TYPE_URL;
  c._url = u.c_str();
  c._url_len = uint32_t(u.size());
  uint32_t download = 0;
  ASSERT_EQ(vzm_create_task(&c, &download), 0);
  EXPECT_EQ(download, id);
  EXPECT_EQ(vzm_read_vod_file(id, 0, 16, kick.data(), 10), DT_VOD_NOT_YET);
  EXPECT_NE(state(id), DT_TASK_STATE_FAILED);
  EXPECT_EQ(vzm_stop_vod_task(id), 0);
}

TEST_F(VodTaskTest, ErrorAnswers) {
  std::string buffer(16, '\0');
  struct Case {
    uint32_t id;
    uint64_t length;
    char *buffer;
  } bad[] = {{0, 16, buffer.data()}, {5, 0, buffer.data()}, {5, 16, nullptr}};
  for (const Case &c : bad)
    EXPECT_EQ(vzm_read_vod_file(c.id, 0, c.length, c.buffer, kWaitMs), QV_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(vzm_read_vod_file(77, 0, 16, buffer.data(), kWaitMs), DT_ERR_NOT_IN_LIST);
  EXPECT_EQ(vzm_vod_report(0, buffer.data()), QV_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(vzm_create_vod_task(nullptr, nullptr), QV_ERR_INVALID_ARGUMENT);

  // Pure streaming creations refused before the engine is asked.
  std::string long_url = "http://127.0.0.1/" + std::string(1024 - 17, 'a');
  ASSERT_EQ(long_url.size(), 1024u);
  uint32_t id = 0;
  EXPECT_EQ(create(param(long_url, VOD_PURE_SELECTOR), &id), DT_ERR_URL);
  const std::string plain = url(0);
  vzm_vod_task_param p = param(plain, VOD_PURE_SELECTOR);
  p._task_type = DT_TASK_TYPE_LOCAL_FILE;
  EXPECT_EQ(create(p, &id), DT_ERR_NOT_LAN);
  p._task_type = DT_TASK_TYPE_CID;
  p._cid = "not a content id";
  EXPECT_EQ(create(p, &id), 102442);
  // A cookie line that would split the request's header.
  const std::string split = "Cookie: a=1\r\nX-Other: 2\r\n";
  p = param(plain, VOD_PURE_SELECTOR);
  p._user_data = split.data();
  p._user_data_len = uint32_t(split.size());
  EXPECT_EQ(create(p, &id), QV_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(id, 0u);

  // The list: a read past the known size, once the size is known.
  ASSERT_EQ(vzm_set_vod_cache_path(cache_.path().c_str(), uint32_t(cache_.path().size())), 0);
  uint32_t list = 0;
  ASSERT_EQ(create(param(plain, 0), &list), 0);
  ASSERT_EQ(wait_size(list), film_.size());
  std::string got;
  ASSERT_EQ(read(list, 0, 16, &got), 0);
  EXPECT_EQ(got, film_.substr(0, 16));
  EXPECT_EQ(vzm_read_vod_file(list, film_.size() + 1, 16, buffer.data(), kWaitMs),
            QV_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(vzm_stop_vod_task(list), 0);
}

// The cookie text of a streaming record: a final line end is not part of it; a line end or NUL
// inside is refused; other texts are no cookie.
TEST(VodCookieLine, Forms) {
  struct Case {
    std::string text;
    int32_t ret;
    std::string line;
  } cases[] = {
      {"Cookie: sid=1", 0, "Cookie: sid=1"},
      {"Cookie: sid=1\r\n", 0, "Cookie: sid=1"},
      {std::string("Cookie: sid=1\0", 14), 0, "Cookie: sid=1"},
      {"Cookie: a\nb", QV_ERR_INVALID_ARGUMENT, ""},
      {std::string("Cookie: a\0b", 11), QV_ERR_INVALID_ARGUMENT, ""},
      {"cookie: lower", 102447, ""},
      {"Cook", 102447, ""},
  };
  for (const Case &c : cases) {
    const char *line = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(vod_cookie_line(c.text.data(), uint32_t(c.text.size()), &line, &n), c.ret) << c.text;
    if (c.ret == 0) {
      EXPECT_EQ(std::string(line, n), c.line);
    }
  }
  std::string longer = "Cookie: " + std::string(2000, 'x');
  const char *line = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(vod_cookie_line(longer.data(), uint32_t(longer.size()), &line, &n), 0);
  EXPECT_EQ(n, VOD_MAX_COOKIE);
}

}  // namespace
