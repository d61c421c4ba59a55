// Crash safety while the resume file lags the data file: a child process downloads a
// pseudo-random source of 20 MiB + 1 byte in shuffled pieces, and is killed with SIGKILL at a
// random moment when units are written that its resume file does not hold yet (while others are
// received and still in memory). After every kill each unit the resume file claims must be in
// the data file with the source's bytes; the next
// child reopens the task from there, fetching the lost units again. The last child finishes and
// the file must equal the source. Twelve kills keep `make test` short; LUMBRA_CRASH_ROUNDS asks
// for more. A streaming cache (block mode, writes not flushed one by one, a save a second) is
// killed the same way: each unit its resume file claims must be at the slot its saved block
// index array names.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <vector>

#include "common/qv_bytebuffer.h"
#include "interface/qv_time.h"
#include "task_driver.h"
#include "resume_image_units.h"
#include "temp_dir.h"

namespace {
namespace resume_lag_crash_test {

constexpr uint64_t kSize = (20ull << 20) + 1;
constexpr uint64_t kSeed = 0x1A6;

int rounds() {
  const char *env = getenv("LUMBRA_CRASH_ROUNDS");
  int n = env != nullptr ? atoi(env) : 0;
  return n > 0 ? n : 12;
}

// The file read straight into a string of its size (growing the string by appends costs
// seconds for the 20 MiB data file on a loaded machine).
std::string read_all(const std::string &path) {
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) return std::string();
  std::string out;
  if (fseek(f, 0, SEEK_END) == 0) {
    long size = ftell(f);
    if (size > 0) out.resize(static_cast<size_t>(size));
    rewind(f);
  }
  size_t got = out.empty() ? 0 : fread(out.data(), 1, out.size(), f);
  out.resize(got);
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);  // grew meanwhile
  fclose(f);
  return out;
}

int g_fd = -1;
uint32_t g_last_written = 0;

// 'L' whenever newly written units wait for the resume file.
void tell_lag(FILE_INFO *file) {
  uint32_t written = range_list_get_total_num(&file->_written_ranges);
  if (file->_cfg_dirty != 0 && file->_cfg_unsaved_bytes > 0 && written != g_last_written) {
    g_last_written = written;
    char c = 'L';
    ssize_t ignored = write(g_fd, &c, 1);
    (void)ignored;
  }
}

uint64_t real_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// The child's clock. While pieces are still being fed it runs at a tenth of real time: the
// resume file is saved a second after a change (or after a few MiB), so units written after a
// save wait for the next one, and the lag this test kills in comes however slowly a loaded
// machine runs the child (at real speed every write could come a second late and be saved at
// once). Once the budget is fed the clock runs at real speed again, a second ahead, so the
// save that makes the child idle is not held up.
std::atomic<uint32_t> g_pieces_fed{0};
uint32_t g_budget = 0;
uint64_t g_clock_start = 0;
std::atomic<uint64_t> g_fed_at{0};  // real milliseconds (+1) when the budget was fed; 0 before

uint32_t child_clock() {
  const uint64_t real = real_ms() - g_clock_start;
  const uint64_t fed_at = g_fed_at.load();
  if (fed_at == 0) return static_cast<uint32_t>(real / 10);
  const uint64_t switched = fed_at - 1;
  return static_cast<uint32_t>(switched / 10 + 1000 + (real - switched));
}

void count_piece() {
  if (g_pieces_fed.fetch_add(1) + 1 == g_budget) g_fed_at.store(real_ms() - g_clock_start + 1);
}

// The child takes the source the parent made before the fork.
[[noreturn]] void child(const std::string &dir, const std::string &source, uint32_t budget, int fd,
                        bool streaming) {
  g_fd = fd;
  g_budget = budget;
  g_clock_start = real_ms();
  qv_set_time_ms_source(child_clock);
  if (dmdrive::start_engine() != 0) _exit(20);
  dmdrive::Task task;
  task.dir = dir + "/";
  task.name = "film.bin";
  task.source = &source;
  task.pieces = dmdrive::make_pieces(kSize, kSeed, 3);
  task.budget = budget;
  task.progress_fd = fd;
  task.pieces_per_tick = 8;
  task.flush_each_tick = false;  // units wait in memory too, received but not written
  task.on_tick = tell_lag;
  task.on_piece = count_piece;
  if (streaming) {
    task.mode = FM_WRITE_MODE_BLOCK;
    task.unflushed_writes = true;
  }
  int32_t result = dmdrive::run_task(&task);
  dmdrive::stop_engine();
  _exit(result == 0 ? 0 : 21);
}

// Every unit the resume file claims holds the source's bytes in the data file; the count of
// claimed units.
uint32_t check_claims(const std::string &dir, const std::string &source) {
  const std::string cfg = read_all(dir + "/film.bin.qz.cfg");
  if (cfg.empty()) return 0;
  RESUME_FILE_IMAGE image;
  EXPECT_EQ(resume_file_decode(cfg.data(), static_cast<uint32_t>(cfg.size()), &image), 0);
  const std::string data = read_all(dir + "/film.bin.qz");
  // Block mode: the saved index array says which block each slot of the data file holds.
  std::vector<dmtest::NamedUnit> units;
  EXPECT_TRUE(dmtest::resume_image_units(image, kSize, data.size(), dmdrive::kUnit, &units))
      << "the saved index array names slots beyond the data file";
  uint32_t claimed = 0;
  for (const dmtest::NamedUnit &n : units) {
    const uint64_t from = static_cast<uint64_t>(n.unit) * dmdrive::kUnit;
    const uint64_t length = std::min<uint64_t>(dmdrive::kUnit, kSize - from);
    if (n.offset < 0 || static_cast<uint64_t>(n.offset) + length > data.size()) {
      ADD_FAILURE() << "claimed unit " << n.unit << " is in no saved slot or beyond the data file";
      return claimed;
    }
    EXPECT_EQ(data.compare(static_cast<uint64_t>(n.offset), length, source, from, length), 0)
        << "claimed unit " << n.unit << " differs from the source";
    ++claimed;
  }
  return claimed;
}

void kill_while_the_resume_file_lags(bool streaming) {
  qvtest::TempDir dir;
  const std::string source = dmdrive::make_source(kSize, kSeed);
  std::mt19937 rng(static_cast<uint32_t>(::testing::UnitTest::GetInstance()->random_seed()));
  const int kills_wanted = rounds();
  int kills = 0, lag_kills = 0;
  bool finished = false;
  for (int round = 0; round <= kills_wanted && !finished; ++round) {
    const bool last = round == kills_wanted;
    // 30 to 69 new pieces of two units on average a round (a few flushes of 64 units): the
    // rounds before the last seldom finish the 1281 units, the more so as lost ones come again.
    uint32_t budget = last ? UINT32_MAX : 30 + rng() % 40;
    uint32_t kill_at = 1 + rng() % 2;  // the lag event that ends the child
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      child(dir.path(), source, budget, fds[1], streaming);
    }
    close(fds[1]);
    uint32_t lags = 0;
    bool killed = false;
    char c = 0;
    while (!last && read(fds[0], &c, 1) == 1) {
      if (c == 'L') ++lags;
      if ((c == 'L' && lags >= kill_at) || c == 'I') {
        kill(pid, SIGKILL);
        killed = true;
        lag_kills += c == 'L' ? 1 : 0;
        break;
      }
    }
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (killed) {
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
      ++kills;
      check_claims(dir.path(), source);
    } else {
      ASSERT_TRUE(WIFEXITED(status)) << "round " << round;
      ASSERT_EQ(WEXITSTATUS(status), 0) << "round " << round;
      finished = true;
    }
  }
  EXPECT_GE(kills, kills_wanted / 2);
  EXPECT_GE(lag_kills, 1);
  ASSERT_TRUE(finished);
  if (streaming) {
    // A finished streaming cache stays in block mode under its own name: its claims hold the
    // whole source.
    EXPECT_EQ(check_claims(dir.path(), source), static_cast<uint32_t>(kSize / dmdrive::kUnit) + 1);
    return;
  }
  EXPECT_TRUE(read_all(dir.path() + "/film.bin") == source) << "the finished file differs";
  EXPECT_EQ(qv_file_exist((dir.path() + "/film.bin.qz.cfg").c_str()), 0);
}

TEST(ResumeLagCrashTest, KilledWhileTheResumeFileLagsThenFinishesWhole) {
  kill_while_the_resume_file_lags(false);
}

TEST(ResumeLagCrashTest, StreamingCacheKilledWhileItsResumeFileLagsThenFinishesWhole) {
  kill_while_the_resume_file_lags(true);
}

}  // namespace resume_lag_crash_test
}  // namespace
