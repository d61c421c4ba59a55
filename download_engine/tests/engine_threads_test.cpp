// The engine API from several threads at once: readers of the task-info board and callers of
// the setters run while another thread starts, stops and deletes tasks and finally stops the
// engine. Built for ThreadSanitizer (make tsan); under the other builds it checks that every call
// answers and nothing is left waiting.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "common/rw_sharebrd.h"
#include "engine_fixture.h"

namespace enginetest {
namespace {
namespace engine_threads_test {

TEST_F(EngineTest, BoardReadersAndSettersAcrossStartStopAndUninit) {
  std::string data = make_data(2 << 20, 4);
  spill(www_ + "/t.bin", data);
  ASSERT_TRUE(start_nginx());
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> current{0};
  std::atomic<uint64_t> reads{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        engine_task_info info{};
        int32_t ret = vz_get_task_info(current.load() != 0 ? current.load() : 1, &info);
        EXPECT_TRUE(ret == 0 || ret == 4107 || ret == -1) << ret;
        if (ret == 0) {
          EXPECT_EQ(info._task_id, current.load() != 0 ? info._task_id : 0u);
        }
        reads.fetch_add(1);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; !stop.load(); ++i) {
      int32_t a = vz_set_limit_speed(i % 2 == 0 ? -1 : 100000, -1);
      int32_t b = vz_vod_set_buffer_time(static_cast<uint32_t>(i));
      int32_t c = vz_set_max_task_connection(10);
      // -1 once the engine is stopped, 2054 while its thread takes no more calls.
      for (int32_t r : {a, b, c}) EXPECT_TRUE(r == 0 || r == -1 || r == 2054) << r;
    }
  });
  for (int round = 0; round < 3; ++round) {
    std::string name = "t" + std::to_string(round) + ".bin";
    uint32_t id = 0;
    ASSERT_EQ(create_by_url(nginx_.url("/t.bin?" + std::to_string(round)), name, &id), 0);
    current.store(id);
    ASSERT_EQ(vz_start_task(id), 0);
    if (round == 2) break;  // the last one is running when the engine stops
    wait_end(id, 60);
    EXPECT_EQ(vz_stop_task(id), 0);
    EXPECT_EQ(vz_delete_task(id), PT_DELETED);
  }
  EXPECT_EQ(vz_uninit(), 0);
  stop.store(true);
  for (std::thread &t : threads) t.join();
  EXPECT_GT(reads.load(), 0u);
  ASSERT_EQ(vz_init(nullptr), 0);  // for the fixture's teardown
}

// The engine's clock stands still, so its one-second board update never comes: a download that
// ends while a reader holds the board (as the manager's reads do, one copy at a time) still
// reaches the board as soon as the reader leaves.
class EngineBoardClockTest : public OnEngineClock<EngineTest> {};

TEST_F(EngineBoardClockTest, AnEndMetWhileAReaderHoldsTheBoardReachesItOnceTheReaderLeaves) {
  const std::string data = make_data(1 << 20, 6);
  spill(www_ + "/held.bin", data);
  ASSERT_TRUE(start_nginx());
  uint32_t id = 0;
  ASSERT_EQ(create_by_url(nginx_.url("/held.bin"), "held.bin", &id), 0);
  void *board = nullptr;
  ASSERT_EQ(begin_read_data_block(&board), 0);
  ASSERT_EQ(vz_start_task(id), 0);
  // The file takes its final name as the task succeeds, in the same pass of the engine thread.
  const std::string done = out_ + "/held.bin";
  std::error_code ec;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::filesystem::file_size(done, ec) != data.size() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const bool finished = std::filesystem::file_size(done, ec) == data.size();
  on_engine([] {});  // the end's wake has met the held board
  end_read_data();
  ASSERT_TRUE(finished) << "the download did not finish";
  engine_task_info info{};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until &&
         (vz_get_task_info(id, &info) != 0 || info._state != PT_STATE_SUCCESS)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(info._state, PT_STATE_SUCCESS);
  finish(id);
}

}  // namespace engine_threads_test
}  // namespace
}  // namespace enginetest
