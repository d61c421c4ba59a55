// Crash safety of the data file and the resume file: a child process downloads a pseudo-random
// source of 20 MiB + 1 byte in shuffled pieces of one to five units and is killed with SIGKILL
// at twenty random points, some of them inside a save of the resume file; each new child reopens
// the task from what the last one left. The last child finishes; the result must equal the
// source. Twenty kills a mode keep `make test` short; the benchmark folder runs more rounds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <random>

#include "common/qv_bytebuffer.h"
#include "task_driver.h"
#include "temp_dir.h"

namespace {
namespace crash_resume_test {

constexpr uint64_t kSize = (20ull << 20) + 1;
constexpr uint64_t kSeed = 0x5EED;
constexpr int kKills = 20;

std::string dmtest_read(const std::string &path) {
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) return std::string();
  std::string out;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
  fclose(f);
  return out;
}

// The child's stop inside a save: the save_at-th write of a resume file moves half its bytes,
// then the next one tells the parent and waits to be killed.
std::atomic<int32_t> g_save_at{0};
std::atomic<int32_t> g_saves{0};
std::atomic<bool> g_half_written{false};
int g_progress_fd = -1;

int32_t stop_in_save(int32_t op, const char *, int32_t, uint64_t offset, uint32_t *length) {
  if (op != QV_FILE_OP_WRITE || offset != UINT64_MAX) return 0;
  if (g_half_written) {
    char c = 'S';
    ssize_t ignored = write(g_progress_fd, &c, 1);
    (void)ignored;
    for (;;) pause();
  }
  if (++g_saves == g_save_at && *length > 1) {
    *length /= 2;
    g_half_written = true;
  }
  return 0;
}

// The child: one run of the task, then _exit with 0 when the download finished.
[[noreturn]] void child(const std::string &dir, uint32_t mode, uint32_t budget, int32_t save_at,
                        int fd) {
  static const std::string source = dmdrive::make_source(kSize, kSeed);
  g_progress_fd = fd;
  g_save_at = save_at;
  if (save_at > 0) qv_set_file_fault_hook(stop_in_save);
  if (dmdrive::start_engine() != 0) _exit(20);
  dmdrive::Task task;
  task.dir = dir + "/";
  task.name = "film.bin";
  task.source = &source;
  task.mode = mode;
  task.pieces = dmdrive::make_pieces(kSize, kSeed, 5);
  task.budget = budget;
  task.progress_fd = fd;
  // The finishing child feeds as the benchmark does: as written units give buffers back.
  if (budget == UINT32_MAX) task.tick_ms = 10;
  int32_t result = dmdrive::run_task(&task);
  dmdrive::stop_engine();
  if (result != 0) fprintf(stderr, "the task ended with %d\n", result);
  _exit(result == 0 ? 0 : 21);
}

// The checks of a finished block-mode task, read straight from its files: every block found
// through the stored index array equals the source's.
void verify_block_mode(const std::string &dir, const std::string &source) {
  std::string cfg = dmtest_read(dir + "/film.bin.qz.cfg");
  std::string data = dmtest_read(dir + "/film.bin.qz");
  RESUME_FILE_IMAGE image;
  ASSERT_EQ(resume_file_decode(cfg.data(), static_cast<uint32_t>(cfg.size()), &image), 0);
  ASSERT_EQ(image.version, 6u);
  ASSERT_EQ(image.file_size, kSize);
  uint32_t block = compute_block_size(kSize);
  BLOCK_INDEX_ENTRY *entries = nullptr;
  uint32_t count = 0, used = 0;
  char *p = const_cast<char *>(image.rest);
  int32_t left = image.rest_length;
  ASSERT_EQ(block_index_array_decode(&p, &left, kSize, block, data.size(), &entries, &count, &used),
            0);
  EXPECT_EQ(used, count);
  for (uint32_t slot = 0; slot < used; ++slot) {
    ASSERT_EQ(entries[slot].valid, 1u);
    uint64_t from = static_cast<uint64_t>(entries[slot].block) * block;
    uint64_t length = std::min<uint64_t>(block, kSize - from);
    EXPECT_EQ(data.compare(static_cast<uint64_t>(slot) * block, length, source, from, length), 0)
        << "block " << entries[slot].block << " in slot " << slot;
  }
  delete[] entries;
}

class CrashResumeTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(CrashResumeTest, KilledAtTwentyPointsThenFinishes) {
  const uint32_t mode = GetParam();
  qvtest::TempDir dir;
  std::mt19937 rng(static_cast<uint32_t>(::testing::UnitTest::GetInstance()->random_seed()) + mode);
  int kills = 0, mid_save = 0;
  bool finished = false;
  for (int round = 0; round < kKills + 1 && !finished; ++round) {
    bool last = round == kKills;
    // At most 12 new pieces a round (60 units), so twenty rounds cannot finish the 1281 units.
    uint32_t budget = last ? UINT32_MAX : 1 + rng() % 12;
    int32_t save_at = !last && round % 4 == 3 ? 1 + static_cast<int32_t>(rng() % 2) : 0;
    uint32_t kill_after = last ? 0 : 1 + rng() % (budget + 1);
    // A resume file left by the last child must always be usable: saves never tear it.
    bool had_cfg = qv_file_exist((dir.path() + "/film.bin.qz.cfg").c_str()) != 0;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      child(dir.path(), mode, budget, save_at, fds[1]);
    }
    close(fds[1]);
    uint32_t events = 0;
    bool killed = false;
    char c = 0;
    bool first = true;
    while (!last && read(fds[0], &c, 1) == 1) {
      if (first) {
        first = false;
        EXPECT_EQ(c, had_cfg ? 'R' : 'N') << "round " << round;
        continue;
      }
      ++events;
      bool now = c == 'I' || c == 'S' || (save_at == 0 && events >= kill_after);
      if (now) {
        kill(pid, SIGKILL);
        killed = true;
        mid_save += c == 'S' ? 1 : 0;
        break;
      }
    }
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (killed) {
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
      ++kills;
    } else {
      ASSERT_TRUE(WIFEXITED(status)) << "round " << round;
      ASSERT_EQ(WEXITSTATUS(status), 0) << "round " << round;
      finished = true;
    }
  }
  EXPECT_EQ(kills, kKills);
  EXPECT_GE(mid_save, 1);
  ASSERT_TRUE(finished);
  const std::string source = dmdrive::make_source(kSize, kSeed);
  uint32_t entries = 0;
  qv_get_sub_files(dir.path().c_str(), nullptr, 0, &entries);
  if (mode == FM_WRITE_MODE_RANGE) {
    EXPECT_EQ(dmtest_read(dir.path() + "/film.bin") == source, true);
    EXPECT_EQ(qv_file_exist((dir.path() + "/film.bin.qz.cfg").c_str()), 0);
    EXPECT_EQ(entries, 1u);  // no data file, resume file or temporary file left
  } else {
    verify_block_mode(dir.path(), source);
    EXPECT_EQ(entries, 2u);
    // A new process reopening the finished task finds it whole on disk.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (dmdrive::start_engine() != 0) _exit(20);
      int32_t code = 22;
      struct Check {
        const std::string *dir;
        int32_t *code;
        std::atomic<bool> done{false};
      } check{&dir.path(), &code};
      post_message_from_other_thread(
          [](void *arg) -> int32_t {
            auto *k = static_cast<Check *>(arg);
            static FILE_INFO file;
            init_file_info(&file, nullptr);
            int32_t ret = dm_open_old_file(&file, (*k->dir + "/film.bin.qz.cfg").c_str());
            *k->code = ret != 0 ? 23 : (file._all_written == 1 ? 0 : 24);
            k->done = true;
            return 0;
          },
          &check);
      while (!check.done) usleep(1000);
      _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "23: not reopened, 24: all written not set";
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, CrashResumeTest,
                         ::testing::Values(FM_WRITE_MODE_RANGE, FM_WRITE_MODE_BLOCK),
                         [](const ::testing::TestParamInfo<uint32_t> &info) {
                           return info.param == FM_WRITE_MODE_RANGE ? std::string("RangeMode")
                                                                    : std::string("BlockMode");
                         });

}  // namespace crash_resume_test
}  // namespace
