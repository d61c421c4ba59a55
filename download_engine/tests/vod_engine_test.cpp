// Streaming through the real engine: a film made by ffmpeg downloads from nginx at a limited
// rate while ffmpeg and curl read it through the test bridge (vz_vod_read_file behind a small
// HTTP server), and must see exactly the source's bytes and frames.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <random>

#include "common/qv_os.h"
#include "interface/qv_file.h"
#include "data_manager/dm_errcode.h"
#include "data_manager/file_read_view.h"
#include "engine_fixture.h"
#include "http_test_server.h"
#include "hub_ids.h"
#include "hub_messages.h"
#include "media_files.h"
#include "p2sp_download/p2sp_task.h"
#include "task_manager/task_manager.h"
#include "vod_bridge.h"
#include "vod_data_manager/vdm_data_buffer.h"
#include "vod_data_manager/vdm_engine.h"
#include "vod_data_manager/vod_data_manager.h"

namespace enginetest {
namespace {
namespace vod_engine_test {

// Runs a command line and returns what it printed on its standard output.
std::string capture(const std::string &line) {
  std::string out;
  FILE *p = popen(line.c_str(), "r");
  if (p == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}

// ffmpeg's frame checksums of a film, from `seek` seconds on when seek > 0.
std::string framemd5(const std::string &input, int seek = 0) {
  std::string ss = seek > 0 ? "-ss " + std::to_string(seek) + " " : "";
  return capture("ffmpeg -nostdin -hide_banner -loglevel error " + ss + "-i '" + input +
                 "' -f framemd5 - 2>/dev/null");
}

class VodEngineTest : public EngineTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(vdm_register_engine_handlers(), 0);
    EngineTest::SetUp();
  }
  void TearDown() override {
    bridge_.stop();
    EngineTest::TearDown();
    vdm_unregister_engine_handlers();
    // The buffer size outlives the engine; a test that changed it leaves the default behind.
    vdm_set_vod_buffer_size(static_cast<int32_t>(VDM_DEFAULT_BUFFER_UNITS * 16384));
  }

  // Starts a task on the film behind nginx's rate-limited location and the bridge over it.
  void stream(const std::string &name, uint64_t size, uint32_t rate, uint32_t *id) {
    ASSERT_TRUE(start_nginx());
    std::string url = nginx_.url("/rate/" + std::to_string(rate) + "/" + name);
    ASSERT_EQ(create_by_url(url, name, id), 0);
    ASSERT_EQ(vz_start_task(*id), 0);
    uint32_t task = *id;
    ASSERT_TRUE(bridge_.start(size, [task](uint64_t at, uint64_t n, char *buffer, uint32_t ms) {
      return vz_vod_read_file(task, at, n, buffer, ms);
    }));
  }

  // Waits for the task to learn its file's size: reads before that answer 18532.
  bool wait_size(uint32_t id, int seconds = 60) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      engine_task_info info{};
      if (vz_get_task_info(id, &info) == 0 && (info._file_size_low | info._file_size_high) != 0)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  uint64_t downloaded(uint32_t id) {
    engine_task_info info{};
    vz_get_task_info(id, &info);
    return (static_cast<uint64_t>(info._downloaded_high) << 32) | info._downloaded_low;
  }

  // Reads [at, at + n) of the task's film, asking again while the data has not come yet
  // (18536) until the deadline; the error of the last read, 0 when all came.
  // Reads n bytes at `at` in player-sized reads; on a failure, *read (when given) holds how
  // many bytes from the start were read.
  int32_t read_all(uint32_t id, uint64_t at, uint64_t n, std::string *out, int seconds = 120,
                   uint64_t *read = nullptr) {
    out->assign(n, '\0');
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    uint64_t done = 0;
    int32_t ret = 0;
    while (done < n) {
      uint64_t ask = std::min<uint64_t>(n - done, 65536);
      ret = vz_vod_read_file(id, at + done, ask, &(*out)[done], 500);
      if (ret == 0) {
        done += ask;
      } else if (ret != VDM_ERR_READ_TIMEOUT || std::chrono::steady_clock::now() > deadline) {
        break;
      }
    }
    if (read) *read = done;
    return done < n ? ret : 0;
  }

  // Downloads a film of `size` bytes from nginx in block mode (a streaming cache's write mode)
  // until the task succeeds.
  void download_in_block_mode(uint64_t size, uint32_t seed, std::string *data, uint32_t *id) {
    *data = make_data(size, seed);
    spill(www_ + "/film.bin", *data);
    ASSERT_TRUE(start_nginx());
    ASSERT_EQ(create_by_url(nginx_.url("/film.bin"), "film.bin", id), 0);
    ASSERT_EQ(vz_set_task_write_mode(*id, 1), 0);
    ASSERT_EQ(vz_start_task(*id), 0);
    engine_task_info info = wait_end(*id, 120);
    ASSERT_EQ(info._state, static_cast<uint32_t>(PT_STATE_SUCCESS)) << info._failure_code;
  }

  // A whole film read from its start, then ten reads of random places, each answered at once (a
  // time limit of 1 ms); then the streaming stops and the task ends.
  void expect_film_read_then_stop(uint32_t id, const std::string &data, uint32_t seed) {
    const uint64_t size = data.size();
    std::string got;
    ASSERT_EQ(read_all(id, 0, size, &got, 20), 0);
    EXPECT_TRUE(got == data);
    std::mt19937_64 rng(seed);
    for (int i = 0; i < 10; ++i) {
      uint64_t at = rng() % size;
      uint64_t n = std::min<uint64_t>(1 + rng() % 200000, size - at);
      std::string part(n, '\0');
      ASSERT_EQ(vz_vod_read_file(id, at, n, part.data(), 1), 0) << at << "+" << n;
      EXPECT_TRUE(part == data.substr(at, n)) << "range " << at << "+" << n;
    }
    EXPECT_EQ(vz_stop_vod(id, -1), 0);
    finish(id);
  }

  qvtest::VodBridge bridge_;
};

TEST_F(VodEngineTest, FfmpegAndCurlReadEachFilmWhileItDownloads) {
  const qvtest::Film kinds[] = {qvtest::Film::kFlv, qvtest::Film::kWmv, qvtest::Film::kRm};
  constexpr int kSeconds = 20;
  constexpr uint32_t kRate = 128 * 1024;
  for (qvtest::Film kind : kinds) {
    std::string name = std::string("film") + qvtest::film_suffix(kind);
    SCOPED_TRACE(name);
    ASSERT_TRUE(qvtest::make_film(www_ + "/" + name, kind, kSeconds));
    std::string source = slurp(www_ + "/" + name);
    std::string whole = framemd5(www_ + "/" + name);
    std::string tail = framemd5(www_ + "/" + name, kSeconds - 3);
    ASSERT_NE(whole.find(", "), std::string::npos);
    ASSERT_NE(tail.find(", "), std::string::npos);

    uint32_t id = 0;
    stream(name, source.size(), kRate, &id);
    if (HasFatalFailure()) return;
    // A seek near the end first, while the download is still at the start.
    EXPECT_LT(downloaded(id), source.size());
    EXPECT_EQ(framemd5(bridge_.url(name), kSeconds - 3), tail);
    // Random ranges through curl.
    std::mt19937_64 rng(static_cast<uint64_t>(kind) + 1);
    for (int i = 0; i < 3; ++i) {
      uint64_t at = rng() % source.size();
      uint64_t n = 1 + rng() % 200000;
      if (at + n > source.size()) n = source.size() - at;
      std::string got = capture("curl -s -r " + std::to_string(at) + "-" +
                                std::to_string(at + n - 1) + " '" + bridge_.url(name) + "'");
      EXPECT_TRUE(got == source.substr(at, n)) << "range " << at << "+" << n;
    }
    // Then the whole film from its start.
    EXPECT_EQ(framemd5(bridge_.url(name)), whole);
    EXPECT_EQ(bridge_.errors(), 0u);
    EXPECT_EQ(vz_stop_vod(id, -1), 0);
    bridge_.stop();
    finish(id);
    nginx_.stop();
  }
}

// A download that finished, closed its data file and gave it its final name before anything
// streamed it (a player that starts late) is read through the streaming calls from that file; a
// read never answers "ask again" for ever.
TEST_F(VodEngineTest, ADownloadFinishedBeforeItsFirstReadIsReadFromItsFinalFile) {
  const uint64_t size = (2ull << 20) + 777;
  std::string data = make_data(size, 41);
  spill(www_ + "/film.bin", data);
  ASSERT_TRUE(start_nginx());
  uint32_t id = 0;
  ASSERT_EQ(create_by_url(nginx_.url("/film.bin"), "film.bin", &id), 0);
  ASSERT_EQ(vz_start_task(id), 0);
  engine_task_info info = wait_end(id, 120);
  ASSERT_EQ(info._state, static_cast<uint32_t>(PT_STATE_SUCCESS)) << info._failure_code;
  ASSERT_TRUE(slurp(out_ + "film.bin") == data);
  // The close may still be under way when the task reports success: until it is done a read
  // asks again.
  ASSERT_NO_FATAL_FAILURE(expect_film_read_then_stop(id, data, 9));
  nginx_.stop();
}

// A block-mode download that finished is taken up again by content id, size and GCID from its
// files: the first streaming call finds the whole file there and every read is served at once
// from the data file through its block index.
TEST_F(VodEngineTest, FinishedBlockModeDownloadContinuedFromItsFilesIsReadSynchronously) {
  const uint64_t size = (3ull << 20) + 12345;
  std::string data;
  uint32_t id = 0;
  ASSERT_NO_FATAL_FAILURE(download_in_block_mode(size, 31, &data, &id));
  finish(id);
  nginx_.stop();

  std::string cid = cid_of(data);
  std::string gcid = sha1(bcids_of(data));
  std::string name = "film.bin";
  ASSERT_EQ(vz_create_task_by_qcid_file_size_gcid(
                reinterpret_cast<const uint8_t *>(cid.data()), size,
                reinterpret_cast<const uint8_t *>(gcid.data()), name.c_str(),
                static_cast<uint32_t>(name.size()), out_.c_str(),
                static_cast<uint32_t>(out_.size()), &id),
            0);
  ASSERT_EQ(vz_start_task(id), 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (downloaded(id) != size && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(downloaded(id), size);

  uint32_t bitrate = 0, percent = 0;
  uint64_t position = 0;
  EXPECT_EQ(vz_vod_get_bitrate(id, 0, &bitrate), 0);
  EXPECT_EQ(bitrate, 524288u);
  EXPECT_EQ(vz_vod_get_buffer_percent(id, &percent), 0);
  EXPECT_EQ(percent, 100u);
  EXPECT_EQ(vz_vod_get_download_position(id, &position), 0);
  EXPECT_EQ(position, size);
  // The continued task opens its data file on a file thread: until then a read answers 18536,
  // which the player takes as "ask again".
  std::string first(16, '\0');
  int32_t ret = VDM_ERR_READ_TIMEOUT;
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ret == VDM_ERR_READ_TIMEOUT && std::chrono::steady_clock::now() < deadline) {
    ret = vz_vod_read_file(id, 0, first.size(), first.data(), 1);
    if (ret == VDM_ERR_READ_TIMEOUT) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(ret, 0);
  EXPECT_TRUE(first == data.substr(0, first.size()));
  // Reads anywhere are answered at once: a time limit of 1 ms never runs out on them.
  std::mt19937_64 rng(5);
  for (int i = 0; i < 20; ++i) {
    uint64_t at = i == 0 ? size - 1 : rng() % size;
    uint64_t n = i == 0 ? 1 : 1 + rng() % 700000;
    if (at + n > size) n = size - at;
    std::string got(n, '\0');
    ASSERT_EQ(vz_vod_read_file(id, at, n, got.data(), 1), 0) << at << "+" << n;
    EXPECT_TRUE(got == data.substr(at, n)) << "range " << at << "+" << n;
  }
  // A read past the end is refused, and cut at the end when it starts inside.
  std::string got(100, '\0');
  EXPECT_EQ(vz_vod_read_file(id, size, 100, got.data(), 1), VDM_ERR_BAD_LENGTH);
  EXPECT_EQ(vz_vod_read_file(id, size - 10, 100, got.data(), 1), 0);
  EXPECT_TRUE(got.substr(0, 10) == data.substr(size - 10));
  // The whole block-mode file is readable through its view too, each block from its slot.
  std::shared_ptr<FileReadView> view = file_read_view_of_task(id);
  ASSERT_NE(view, nullptr);
  std::string whole(size, '\0');
  ASSERT_TRUE(view->read(0, uint32_t(size), reinterpret_cast<uint8_t *>(whole.data())));
  EXPECT_TRUE(whole == data);
  EXPECT_EQ(vz_stop_vod(id, -1), 0);
  EXPECT_TRUE(view->closed());
  finish(id);
}

// A block-mode download (a streaming cache) that finished and closed its data file before anything
// streamed it: its film stays in the data file, blocks in arrival order, with the block index in
// the resume file beside it. The streaming calls read it through that index; no read answers
// "ask again" for ever.
TEST_F(VodEngineTest, ABlockModeDownloadFinishedAndClosedBeforeItsFirstReadIsRead) {
  const uint64_t size = (3ull << 20) + 4321;
  std::string data;
  uint32_t id = 0;
  ASSERT_NO_FATAL_FAILURE(download_in_block_mode(size, 43, &data, &id));
  nginx_.stop();
  // The success closes the data file on a file thread: a read is asked only once it is closed.
  auto closed = [id] {
    bool yes = false;
    on_engine([&] {
      ENGINE_TASK *task = nullptr;
      yes = tm_get_task_by_id(id, &task) == 0 && task->_data_manager._file._tmp_file == nullptr;
    });
    return yes;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!closed() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(closed());
  // Block mode is no way to save a download: the finished film keeps its ".qz" name, its blocks
  // in the order they came, and makes sense only with the resume file's index beside it.
  EXPECT_EQ(qv_file_exist((out_ + "film.bin").c_str()), 0);
  EXPECT_EQ(slurp(out_ + "film.bin.qz").size(), size);
  EXPECT_NE(qv_file_exist((out_ + "film.bin.qz.cfg").c_str()), 0);
  ASSERT_NO_FATAL_FAILURE(expect_film_read_then_stop(id, data, 17));
}

// A task without disk (a pure streaming task) whose whole film came before the first read: the
// film is in the data manager's memory, not in a file, so the first read must not switch to the
// synchronous reads of a finished file (they found no file and answered 18536 for ever). Every
// read gives the film's bytes; nothing is written.
TEST_F(VodEngineTest, TaskWithoutDiskWhoseFilmCameBeforeTheFirstReadIsReadFromMemory) {
  const uint64_t size = (1ull << 20) + 4321;
  std::string data = make_data(size, 33);
  spill(www_ + "/early.bin", data);
  ASSERT_TRUE(start_nginx());
  uint32_t id = 0;
  ASSERT_EQ(create_by_url(nginx_.url("/early.bin"), "early.bin", &id), 0);
  ASSERT_EQ(vz_set_task_no_disk(id), 0);
  ASSERT_EQ(vz_vod_set_task_check_data(id), 0);
  ASSERT_EQ(vz_start_task(id), 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The board shows one byte less until a file is written; the data manager holds all of it.
  while (downloaded(id) + 1 < size && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_GE(downloaded(id) + 1, size);
  std::string got;
  ASSERT_EQ(read_all(id, 0, size, &got, 20), 0);
  EXPECT_TRUE(got == data);
  std::mt19937_64 rng(6);
  for (int i = 0; i < 5; ++i) {
    uint64_t at = rng() % size;
    uint64_t n = std::min<uint64_t>(1 + rng() % 200000, size - at);
    ASSERT_EQ(read_all(id, at, n, &got, 60), 0) << at << "+" << n;
    EXPECT_TRUE(got == data.substr(at, n)) << "range " << at << "+" << n;
  }
  EXPECT_FALSE(std::filesystem::exists(out_ + "early.bin"));
  EXPECT_FALSE(std::filesystem::exists(out_ + "early.bin.qz"));
  EXPECT_EQ(vz_stop_vod(id, -1), 0);
  finish(id);
}

// While the film comes slowly: a read of bytes already in memory is answered within its own
// call (1 ms is enough), one of bytes not there yet runs out after its 500 ms with 18536.
TEST_F(VodEngineTest, ReadsFromMemoryAnswerAtOnceOthersRunOutOfTime) {
  const uint64_t size = 2ull << 20;
  std::string data = make_data(size, 32);
  spill(www_ + "/slow.bin", data);
  ASSERT_TRUE(start_nginx());
  uint32_t id = 0;
  ASSERT_EQ(create_by_url(nginx_.url("/rate/8192/slow.bin"), "slow.bin", &id), 0);
  ASSERT_EQ(vz_start_task(id), 0);
  ASSERT_TRUE(wait_size(id));
  std::string got(4096, '\0');
  ASSERT_EQ(vz_vod_read_file(id, 0, 4096, got.data(), 60000), 0);
  EXPECT_TRUE(got == data.substr(0, 4096));
  ASSERT_EQ(vz_vod_read_file(id, 100, 4096, got.data(), 1), 0);
  EXPECT_TRUE(got == data.substr(100, 4096));
  // Far ahead, at 8 KiB/s a 16 KiB unit takes two seconds to come.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(vz_vod_read_file(id, size / 2, 16384, got.data(), 500), VDM_ERR_READ_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(vz_stop_vod(id, -1), 0);
  finish(id);
}

// Once streaming has begun, the units the task has written are readable through the file's view
// on any thread with the film's bytes, and nothing past what is on disk; the view answers no
// read once streaming stops.
TEST_F(VodEngineTest, WrittenUnitsAreReadThroughTheFilesViewUntilStreamingStops) {
  const uint64_t size = 16ull << 20;
  std::string data = make_data(size, 33);
  spill(www_ + "/view.bin", data);
  ASSERT_TRUE(start_nginx());
  uint32_t id = 0;
  // 256 KiB/s a connection: the download is under way for some seconds.
  ASSERT_EQ(create_by_url(nginx_.url("/rate/262144/view.bin"), "view.bin", &id), 0);
  ASSERT_EQ(vz_start_task(id), 0);
  ASSERT_TRUE(wait_size(id));
  std::string got(65536, '\0');
  ASSERT_EQ(vz_vod_read_file(id, 0, got.size(), got.data(), 60000), 0);
  std::shared_ptr<FileReadView> view;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((view = file_read_view_of_task(id)) == nullptr &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_NE(view, nullptr);
  // This thread is not the engine's: what the view gives while the engine writes is the film's.
  uint64_t end = 0;
  while ((end = view->continuing_end(0)) <= (1u << 20) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GT(end, 1u << 20);
  const uint32_t n = uint32_t(end - 1000);
  std::string piece(n, '\0');
  ASSERT_TRUE(view->read(1000, n, reinterpret_cast<uint8_t *>(piece.data())));
  EXPECT_TRUE(piece == data.substr(1000, n));
  EXPECT_EQ(vz_stop_vod(id, -1), 0);
  EXPECT_TRUE(view->closed());
  EXPECT_EQ(file_read_view_of_task(id), nullptr);
  EXPECT_FALSE(view->read(0, 100, reinterpret_cast<uint8_t *>(piece.data())));
  finish(id);
}

// A stream short of data pauses the other tasks' downloads; they go on once streaming stops.
TEST_F(VodEngineTest, OtherTasksPauseWhileTheStreamIsShortAndResumeWhenItStops) {
  const uint64_t other_size = 64ull << 20;
  spill(www_ + "/other.bin", make_data(other_size, 33));
  std::string film = make_data(2ull << 20, 34);
  spill(www_ + "/film.bin", film);
  ASSERT_TRUE(start_nginx());
  uint32_t other = 0, id = 0;
  ASSERT_EQ(create_by_url(nginx_.url("/rate/262144/other.bin"), "other.bin", &other), 0);
  ASSERT_EQ(vz_start_task(other), 0);
  // Waits up to the deadline for the other task's byte count to grow (grow) or to stay
  // unchanged for two seconds (!grow); the count then.
  auto watch = [&](bool grow) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    uint64_t last = downloaded(other);
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      uint64_t now = downloaded(other);
      if (grow && now > last) return true;
      if (now != last) {
        last = now;
        since = std::chrono::steady_clock::now();
      } else if (!grow && std::chrono::steady_clock::now() - since >= std::chrono::seconds(2)) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(watch(true)) << "the other task never downloaded";

  ASSERT_EQ(create_by_url(nginx_.url("/rate/8192/film.bin"), "film.bin", &id), 0);
  ASSERT_EQ(vz_start_task(id), 0);
  ASSERT_TRUE(wait_size(id));
  std::string got(4096, '\0');
  ASSERT_EQ(vz_vod_read_file(id, 0, 4096, got.data(), 60000), 0);
  // The stream runs at 8 KiB/s against 256 KiB/s of play: the other task stands still.
  EXPECT_TRUE(watch(false)) << "the other task went on downloading";
  EXPECT_LT(downloaded(other), other_size);
  ASSERT_EQ(vz_stop_vod(id, -1), 0);
  EXPECT_TRUE(watch(true)) << "the other task did not resume";
  finish(id);
  finish(other);
}

// The buffering percentage measures the data ahead against the buffer time, which is taken
// only from 10 to 60 seconds. With a 2 MiB buffer the data ahead in memory stays below 10 s of
// play (2 Mbit/s for a film of unknown kind): once it no longer changes, the percentage p at
// 10 s gives p / 2 at 20 s, p / 3 at 30 s and p / 6 at 60 s, while 5, 61 and 90 change nothing.
// The same percentage shows where the play position stands.
TEST_F(VodEngineTest, BufferTimeAndPlayPositionSeenThroughTheBufferingPercentage) {
  const uint64_t size = 20ull << 20;
  std::string data = make_data(size, 36);
  spill(www_ + "/film.bin", data);
  ASSERT_TRUE(start_nginx());
  ASSERT_EQ(vz_vod_set_vod_buffer_size(2 << 20), 0);
  uint32_t id = 0;
  ASSERT_EQ(create_by_url(nginx_.url("/rate/2097152/film.bin"), "film.bin", &id), 0);
  ASSERT_EQ(vz_start_task(id), 0);
  ASSERT_TRUE(wait_size(id));
  std::string got(4096, '\0');
  ASSERT_EQ(vz_vod_read_file(id, 0, 4096, got.data(), 60000), 0);
  ASSERT_LT(downloaded(id), size) << "streamed only after the download ended";
  auto percent_at = [&](uint32_t seconds) {
    EXPECT_EQ(vz_vod_set_buffer_time(seconds), 0);
    uint32_t percent = 0;
    EXPECT_EQ(vz_vod_get_buffer_percent(id, &percent), 0);
    return percent;
  };
  // Settled: the download is over and three answers a second apart agree.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  uint32_t p = percent_at(10);
  int same = 0;
  while (same < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    uint32_t now = percent_at(10);
    same = now == p && downloaded(id) == size ? same + 1 : 0;
    p = now;
  }
  ASSERT_EQ(same, 2) << "the data ahead kept changing";
  ASSERT_GE(p, 6u);
  ASSERT_LT(p, 100u);
  struct Case {
    uint32_t seconds;
    uint32_t percent;
  };
  const Case cases[] = {{20, p / 2}, {5, p / 2},  {90, p / 2}, {61, p / 2},
                        {30, p / 3}, {60, p / 6}, {9, p / 6},  {10, p}};
  for (const Case &c : cases) EXPECT_EQ(percent_at(c.seconds), c.percent) << c.seconds << " s";

  // A seek moves the play position; a read inside the index ranges (the head, for a film of
  // unknown kind) does not: had it gone back to 0, the data ahead would be 1 MiB more.
  ASSERT_EQ(vz_vod_read_file(id, 1 << 20, 4096, got.data(), 60000), 0);
  EXPECT_TRUE(got == data.substr(1 << 20, 4096));
  same = 0;
  while (same < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    uint32_t now = percent_at(10);
    same = now == p ? same + 1 : 0;
    p = now;
  }
  ASSERT_EQ(same, 2) << "the data ahead kept changing";
  ASSERT_EQ(vz_vod_read_file(id, 100, 4096, got.data(), 1), 0);
  EXPECT_TRUE(got == data.substr(100, 4096));
  EXPECT_EQ(percent_at(10), p);
  EXPECT_EQ(vz_stop_vod(id, -1), 0);
  finish(id);
}

// Streaming a second task ends the first one's streaming: the first, whose download is complete
// but was held open for the player, then finishes and takes its final name.
TEST_F(VodEngineTest, StreamingASecondTaskStopsTheFirst) {
  std::string first = make_data(1ull << 20, 37), second = make_data(1ull << 20, 38);
  spill(www_ + "/first.bin", first);
  spill(www_ + "/second.bin", second);
  ASSERT_TRUE(start_nginx());
  uint32_t a = 0, b = 0;
  ASSERT_EQ(create_by_url(nginx_.url("/rate/262144/first.bin"), "first.bin", &a), 0);
  ASSERT_EQ(vz_start_task(a), 0);
  ASSERT_TRUE(wait_size(a));
  std::string got(4096, '\0');
  ASSERT_EQ(vz_vod_read_file(a, 0, 4096, got.data(), 60000), 0);
  auto state_of = [](uint32_t id) {
    engine_task_info info{};
    vz_get_task_info(id, &info);
    return info._state;
  };
  auto wait_state = [&](uint32_t id, uint32_t state) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (state_of(id) != state && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return state_of(id) == state;
  };
  // While it streams, the whole download stays open under its download name.
  ASSERT_TRUE(wait_state(a, PT_STATE_VOD_COMPLETE)) << state_of(a);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(state_of(a), static_cast<uint32_t>(PT_STATE_VOD_COMPLETE));
  EXPECT_FALSE(std::filesystem::exists(out_ + "first.bin"));

  ASSERT_EQ(create_by_url(nginx_.url("/rate/262144/second.bin"), "second.bin", &b), 0);
  ASSERT_EQ(vz_start_task(b), 0);
  ASSERT_TRUE(wait_size(b));
  ASSERT_EQ(vz_vod_read_file(b, 0, 4096, got.data(), 60000), 0);
  EXPECT_TRUE(got == second.substr(0, 4096));
  EXPECT_TRUE(wait_state(a, PT_STATE_SUCCESS)) << state_of(a);
  EXPECT_TRUE(slurp(out_ + "first.bin") == first);
  EXPECT_EQ(vz_stop_vod(b, -1), 0);
  finish(a);
  finish(b);
}

// A streaming task that checks its data, with a mirror from the hub whose blocks are all
// corrupted (but the first, which holds the index range): the reader only ever gets the
// source's bytes, whichever source delivered them.
class VodEngineHubTest : public WithServerHub<VodEngineTest> {};

TEST_F(VodEngineHubTest, CheckedStreamNeverGivesTheReaderACorruptMirrorBlock) {
  const uint64_t size = 12ull << 20;  // above the size at which a hub answer ends origin mode
  std::string data = make_data(size, 35);
  spill(www_ + "/film.bin", data);
  std::string bad = data;
  for (size_t at = (256 << 10) + 1000; at < bad.size(); at += 256 << 10) bad[at] ^= 0x5A;
  std::filesystem::create_directories(www_ + "/bad");
  spill(www_ + "/bad/film.bin", bad);
  ASSERT_TRUE(start_nginx());
  // The mirror sends at 256 KiB/s, so that a reader waiting at a corrupted byte could have it
  // long before the block around it is whole and checked.
  std::string bad_url = nginx_.url("/rate/262144/bad/film.bin");
  std::string bcids = bcids_of(data);
  std::string cid = cid_of(data);
  std::string gcid = sha1(bcids);
  hub_.set_script([=](const qvtest::ScriptedRequest &r, size_t) {
    return qvtest::ScriptedReply::answer(qvtest::ScriptedServer::http_ok(qvtest::openssl_encrypt(
        qvtest::shub_answer(seq_of(r), {{bad_url, "", 1}}, size, cid, gcid,
                            block_size_for(size), 7, bcids, "", 0, 0))));
  });
  uint32_t id = 0;
  // The origin is slow, so that the corrupt mirror delivers most of the blocks first.
  ASSERT_EQ(create_by_url(nginx_.url("/rate/131072/film.bin"), "film.bin", &id), 0);
  ASSERT_EQ(vz_vod_set_task_check_data(id), 0);
  ASSERT_EQ(vz_start_task(id), 0);
  ASSERT_TRUE(wait_size(id));
  // The first 2 MiB, in reads as a player makes them: eight blocks, seven of them corrupted
  // at the mirror.
  const uint64_t length = 2ull << 20;
  std::string got;
  uint64_t done = 0;
  const int32_t read = read_all(id, 0, length, &got, 120, &done);
  engine_task_info info{};
  vz_get_task_info(id, &info);
  // A block whose units kept coming from both sources cannot be blamed on either; after its
  // last correction it fails a task whose file is not a film (status 102). The reader then
  // gets an error, never the mirror's bytes. Any other outcome is a fault.
  const bool uncorrectable = read != 0 && info._state == PT_STATE_FAILED &&
                             info._failure_code == DM_STATUS_CANNOT_CORRECT;
  ASSERT_TRUE(read == 0 || uncorrectable)
      << "read " << read << ", task state " << info._state << ", failure "
      << info._failure_code << "\n" << nginx_.access_log();
  if (uncorrectable) std::printf("the task failed on a block it could not correct\n");
  std::string wrong;
  for (uint64_t at = 0; at < done; ++at)
    if (got[at] != data[at]) wrong += std::to_string(at) + " ";
  EXPECT_TRUE(wrong.empty()) << "the reader got bytes that differ from the source at " << wrong;
  EXPECT_NE(nginx_.access_log().find("/bad/film.bin"), std::string::npos)
      << "the corrupt mirror was never asked";
  EXPECT_EQ(vz_stop_vod(id, -1), 0);
  finish(id);
}

}  // namespace vod_engine_test
}  // namespace
}  // namespace enginetest

namespace enginetest {
namespace {
namespace vod_engine_test {

// A server that honours ranges at first and then stops: its first answer (with Accept-Ranges)
// breaks off at two fifths of the film; every later answer is 200 with the whole film, Range
// header or not. The engine drops range support on the first ignored range and fetches from
// the start; the stream must still read the whole film, with a handful of requests (a pipe
// that restarts from the start for every range it is handed never reaches the last unit).
TEST_F(VodEngineTest, ServerThatStopsHonouringRangesStillStreamsTheWholeFilm) {
  const uint64_t size = 3ull << 20;
  std::string data = make_data(size, 51);
  qvtest::HttpTestServer server;
  ASSERT_TRUE(server.start());
  std::atomic<int> answered{0};
  server.set_handler([&](const std::string &) {
    const bool first = answered++ == 0;
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
        "Content-Length: " +
        std::to_string(size) + "\r\n" + (first ? "Accept-Ranges: bytes\r\n" : "") + "\r\n";
    qvtest::HttpTestServer::Reply reply;
    reply.bytes = head + data;
    if (first) reply.close_at = head.size() + size * 2 / 5;
    return reply;
  });
  uint32_t id = 0;
  ASSERT_EQ(create_by_url(server.url("/film.bin"), "film.bin", &id), 0);
  ASSERT_EQ(vz_start_task(id), 0);
  ASSERT_TRUE(wait_size(id));
  // A read past the break asks for a range, which the server now ignores.
  std::string got;
  ASSERT_EQ(read_all(id, size / 2, 65536, &got, 60), 0);
  EXPECT_TRUE(got == data.substr(size / 2, 65536));
  ASSERT_EQ(read_all(id, 0, size, &got, 60), 0);
  EXPECT_TRUE(got == data);
  std::vector<std::string> requests = server.whole_requests();
  size_t ranged = 0;
  for (const std::string &r : requests) ranged += r.find("\r\nRange: bytes=") != std::string::npos;
  EXPECT_GE(ranged, 1u);
  EXPECT_LT(requests.size(), 100u);
  EXPECT_EQ(vz_stop_vod(id, -1), 0);
  finish(id);
}

}  // namespace vod_engine_test
}  // namespace
}  // namespace enginetest
