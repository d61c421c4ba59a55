// The download manager killed with SIGKILL at many points while it downloads: what the next
// start finds. With "system.task_auto_start" on the task goes on from its resume files (nginx
// sees ranges from resumed offsets) and ends byte-identical; off, it comes back paused. A few
// rounds here; the manager benchmark runs more. And a manager started on a damaged task store,
// killed at each step of its recovery: the next start has every task of the store's backup.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <sstream>

#include "interface/qv_file.h"
#include "manager_crash_loop.h"
#include "saved_film.h"
#include "store_test_util.h"
#include "vzm/download_manager/task_store.h"
#include "vzm/wz_common/wz_store_file.h"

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
  // A saved film in block mode, whole through the block index its resume file kept.
  EXPECT_TRUE(vzmtest::read_saved_film(r.id, m.files[0].size()) == m.files[0]);
  EXPECT_TRUE(vzmtest::kept_in_block_mode(m.dl.file("film.bin")));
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
  EXPECT_TRUE(vzmtest::read_saved_film(r.id, m.files[0].size()) == m.files[0]);
  ASSERT_EQ(vzm_uninit(), 0);
  EXPECT_GT(resumed_ranges(m.nginx.ranges_log()), 0) << m.nginx.ranges_log();
}

// ---- a manager started on a damaged task store ----

// Creates paused URL tasks f<first>.bin .. f<last>.bin (a paused task asks nginx for nothing).
void create_paused(Manager &m, int first, int last) {
  for (int i = first; i <= last; ++i) {
    uint32_t id = 0;
    ASSERT_EQ(m.create(i, 0, &id, true), 0) << i;
  }
}

// The names of the listed tasks, once the list has loaded.
std::set<std::string> listed_names() {
  uint32_t count = 0;
  vzmtest::wait_until([&] { return vzm_get_all_task_ids(&count, nullptr) != DT_ERR_BUSY; }, 30);
  std::vector<uint32_t> ids(count);
  std::set<std::string> names;
  if (count == 0 || vzm_get_all_task_ids(&count, ids.data()) != 0) return names;
  for (uint32_t id : ids) {
    vzm_task_info info{};
    if (vzm_get_task_info(id, &info) == 0) names.insert(info._file_name);
  }
  return names;
}

int32_t g_store_steps = 0;
int32_t g_kill_at_step = 0;
void kill_at_step(const char *, const char *) {
  if (++g_store_steps == g_kill_at_step) raise(SIGKILL);
}
int32_t kill_at_write(int32_t op, const char *, int32_t, uint64_t, uint32_t *) {
  if (op == QV_FILE_OP_WRITE) kill_at_step(nullptr, nullptr);
  return 0;
}

// Runs a manager in a child process: `before` runs first, then `body` with the child killed
// before its step-th write, rename, copy, delete or cut; the child exits 0 when it is not killed
// and with another status when a step of its own fails. *killed says whether the kill came.
void run_killed_child(int32_t step, const std::function<bool()> &before,
                      const std::function<void()> &body, bool *killed) {
  *killed = false;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!before()) _exit(20);
    g_kill_at_step = step;
    wz_set_store_step_hook(kill_at_step);
    qv_set_file_fault_hook(kill_at_write);
    body();
    vzm_uninit();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  *killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  ASSERT_TRUE(*killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
}

TEST(ManagerCrashTest, ManagerStartedOnADamagedStoreKeepsEveryTaskOfItsBackup) {
  Manager m;
  ASSERT_TRUE(m.serve({})) << m.nginx.error_log();
  const std::string store = m.sys->file(DT_STORE_FILE_NAME);
  // 45 tasks when the backup was taken, 60 in the store.
  ASSERT_EQ(m.start(false), 0);
  create_paused(m, 1, 45);
  ASSERT_EQ(vzm_uninit(), 0);
  const std::string bak = vzmtest::slurp(store);
  ASSERT_EQ(m.start(false, false), 0);
  create_paused(m, 46, 60);
  const std::set<std::string> all = listed_names();
  ASSERT_EQ(all.size(), 60u);
  ASSERT_EQ(vzm_uninit(), 0);
  const std::string sixty = vzmtest::slurp(store);
  std::set<std::string> want;
  for (int i = 1; i <= 45; ++i) want.insert("f" + std::to_string(i) + ".bin");
  struct Damage {
    const char *what;
    void (*apply)(std::string *file);
  } damages[] = {
      {"200 flipped bits in the records",
       [](std::string *f) { vzmtest::flip_bits(f, DT_STORE_RECORD_AREA, 200, 200); }},
      {"the header areas cut", [](std::string *f) { f->resize(DT_STORE_RECORD_AREA - 60000); }},
      {"the order list naming a task not stored", [](std::string *f) { (*f)[80 + 4 * 30] = 99; }},
      // Its counter lost: the records still name ids up to 60.
      {"the header areas zeroed",
       [](std::string *f) { std::fill(f->begin(), f->begin() + DT_STORE_RECORD_AREA, '\0'); }},
      // Two thirds of the records gone, tasks of the backup among them, and an empty order list
      // (as when they had finished), so that only the backup tells.
      {"cut inside the records",
       [](std::string *f) {
         f->resize(DT_STORE_RECORD_AREA + (f->size() - DT_STORE_RECORD_AREA) / 3 + 5);
         (*f)[76] = 0;
       }},
  };
  for (const Damage &damage : damages) {
    SCOPED_TRACE(damage.what);
    std::string damaged = sixty;
    damage.apply(&damaged);
    int kills = 0;
    for (int32_t step = 1;; ++step) {
      std::ofstream(store, std::ios::binary | std::ios::trunc) << damaged;
      std::ofstream(store + ".bak", std::ios::binary | std::ios::trunc) << bak;
      std::remove((store + ".old").c_str());
      // A child manager starts on the damaged store and is killed before its step-th step.
      bool killed = false;
      run_killed_child(
          step, [] { return true; },
          [&] {
            if (vzm_init(m.sys->path().c_str(), uint32_t(m.sys->path().size())) != 0) _exit(21);
            listed_names();
          },
          &killed);
      // The next start.
      ASSERT_EQ(m.start(false, false), 0);
      EXPECT_EQ(listed_names(), want) << "killed before step " << step;
      if (!killed) {
        // No id that the damaged store issued is issued again.
        uint32_t id = 0;
        ASSERT_EQ(m.create(61, 0, &id, true), 0);
        EXPECT_EQ(id, 61u);
      }
      ASSERT_EQ(vzm_uninit(), 0);
      EXPECT_TRUE(vzmtest::slurp(store + ".old") == damaged) << "killed before step " << step;
      if (!killed) break;
      ++kills;
      ASSERT_LT(step, 200);
    }
    EXPECT_GT(kills, 1);
  }
}

// A task destroyed while the manager is killed before each of the steps that follow: the next
// start finds the store sound (nothing kept as ".old"), with the task there or gone. The stored
// order list lets go of the task before its record is freed.
TEST(ManagerCrashTest, DestroyKilledBeforeEveryStepLeavesASoundStore) {
  Manager m;
  ASSERT_TRUE(m.serve({})) << m.nginx.error_log();
  const std::string store = m.sys->file(DT_STORE_FILE_NAME);
  ASSERT_EQ(m.start(false), 0);
  create_paused(m, 1, 3);
  ASSERT_EQ(vzm_uninit(), 0);
  const std::string three = vzmtest::slurp(store);
  // The order list holds the three tasks.
  ASSERT_EQ(three[76], 3);
  const std::set<std::string> before = {"f1.bin", "f2.bin", "f3.bin"};
  const std::set<std::string> after = {"f1.bin", "f3.bin"};
  int kills = 0;
  for (int32_t step = 1;; ++step) {
    std::ofstream(store, std::ios::binary | std::ios::trunc) << three;
    std::remove((store + ".bak").c_str());
    std::remove((store + ".old").c_str());
    bool killed = false;
    run_killed_child(
        step,
        [&] {
          return vzm_init(m.sys->path().c_str(), uint32_t(m.sys->path().size())) == 0 &&
                 listed_names() == before;
        },
        [] {
          if (vzm_destroy_task(2, 0) != 0) _exit(22);
        },
        &killed);
    ASSERT_EQ(m.start(false, false), 0);
    const std::set<std::string> names = listed_names();
    EXPECT_TRUE(names == before || names == after) << "killed before step " << step;
    ASSERT_EQ(vzm_uninit(), 0);
    EXPECT_FALSE(vzmtest::file_exists(store + ".old")) << "killed before step " << step;
    if (!killed) {
      EXPECT_EQ(names, after);
      break;
    }
    ++kills;
    ASSERT_LT(step, 200);
  }
  EXPECT_GT(kills, 0);
}

}  // namespace
