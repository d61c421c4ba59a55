// The engine API from several threads at once: readers of the task-info board and callers of
// the setters run while another thread starts, stops and deletes tasks and finally stops the
// engine. Built for ThreadSanitizer (make tsan); under the other builds it checks that every call
// answers and nothing is left waiting.
#include <atomic>
#include <thread>
#include <vector>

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

}  // namespace engine_threads_test
}  // namespace
}  // namespace enginetest
