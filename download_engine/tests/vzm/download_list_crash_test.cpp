// The download manager killed with SIGKILL at many points while it downloads: what the next
// start finds. With "system.task_auto_start" on the task goes on from its resume files (nginx
// sees ranges from resumed offsets) and ends byte-identical; off, it comes back paused. A few
// rounds here; the manager benchmark runs more.
#include <gtest/gtest.h>

#include <sstream>

#include "manager_crash_loop.h"
#include "vzm/download_manager/task_store.h"

namespace {

using vzmtest::Manager;

void store_auto_start(Manager &m, bool on) {
  ASSERT_EQ(vzm_init(m.sys->path().c_str(), uint32_t(m.sys->path().size())), 0);
  ASSERT_EQ(vzm_settings_set_bool_item("system.task_auto_start", on ? 1 : 0), 0);
  ASSERT_EQ(vzm_uninit(), 0);
}

// Lines of nginx's log for the film asked with a range that starts past 0.
int resumed_ranges(const std::string &log) {
  std::istringstream lines(log);
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    if (line.find("/f0.bin ") == std::string::npos) continue;
    const size_t at = line.find("bytes=");
    if (at != std::string::npos && line.compare(at, 8, "bytes=0-") != 0) ++n;
  }
  return n;
}

TEST(ManagerCrashTest, KilledManagerResumesWithAutoStart) {
  Manager m;
  ASSERT_TRUE(m.serve({8 << 20})) << m.nginx.error_log();
  store_auto_start(m, true);
  const std::string url = m.url(0, 512 << 10);
  const auto seed = static_cast<uint32_t>(::testing::UnitTest::GetInstance()->random_seed());
  vzmtest::CrashResult r = vzmtest::crash_rounds(m, url, 6, seed);
  ASSERT_TRUE(r.error.empty()) << r.error;
  ASSERT_NE(r.id, 0u);
  EXPECT_GE(r.kills, 5);
  const size_t log_before = m.nginx.ranges_log().size();
  ASSERT_EQ(m.start(true, false), 0);
  ASSERT_TRUE(m.wait_state(r.id, DT_TASK_STATE_FINISHED, 90)) << m.state(r.id);
  EXPECT_TRUE(vzmtest::slurp(m.dl.file("film.bin")) == m.files[0]);
  EXPECT_FALSE(vzmtest::file_exists(m.dl.file("film.bin.qz")));
  uint32_t count = 0;
  EXPECT_EQ(vzm_get_all_task_ids(&count, nullptr), DT_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 1u);
  ASSERT_EQ(vzm_uninit(), 0);
  // Resumed from what the killed runs left: ranges from past the start.
  EXPECT_GT(resumed_ranges(m.nginx.ranges_log()), 0) << m.nginx.ranges_log();
  EXPECT_GT(m.nginx.ranges_log().size(), log_before);
}

TEST(ManagerCrashTest, KilledManagerComesBackPausedWithoutAutoStart) {
  Manager m;
  ASSERT_TRUE(m.serve({8 << 20})) << m.nginx.error_log();
  store_auto_start(m, false);
  const std::string url = m.url(0, 512 << 10);
  const auto seed = static_cast<uint32_t>(::testing::UnitTest::GetInstance()->random_seed());
  vzmtest::CrashResult r = vzmtest::crash_rounds(m, url, 1, seed, 900, true);
  ASSERT_TRUE(r.error.empty()) << r.error;
  ASSERT_EQ(r.kills, 1);
  ASSERT_EQ(m.start(false, false), 0);
  ASSERT_TRUE(vzmtest::wait_until([&] { return m.state(r.id) < 100; }, 30));
  EXPECT_EQ(m.state(r.id), DT_TASK_STATE_PAUSED);
  // It stays paused over ticks, then a resume finishes it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(m.state(r.id), DT_TASK_STATE_PAUSED);
  ASSERT_EQ(vzm_resume_task(r.id), 0);
  ASSERT_TRUE(m.wait_state(r.id, DT_TASK_STATE_FINISHED, 90)) << m.state(r.id);
  EXPECT_TRUE(vzmtest::slurp(m.dl.file("film.bin")) == m.files[0]);
  ASSERT_EQ(vzm_uninit(), 0);
  EXPECT_GT(resumed_ranges(m.nginx.ranges_log()), 0) << m.nginx.ranges_log();
}

}  // namespace
