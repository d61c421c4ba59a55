// Crash safety of a whole task: the engine runs in a child process that downloads a file from
// nginx through vz_ calls and is killed with SIGKILL at twenty random points; each new child
// continues the task by URL from what the last one left. The last one finishes: the file must
// equal the source, and no child may ask nginx for a unit the resume file recorded at its start.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <vector>

#include "common/qv_os.h"
#include "data_manager/file_info.h"
#include "data_manager/file_manager.h"
#include "engine_fixture.h"

namespace enginetest {
namespace {
namespace engine_crash_test {

constexpr uint64_t kSize = (8ull << 20) + 1;
constexpr int kKills = 20;

// One run of the task; writes 'N' or 'C' (new or continued), then 'p' whenever the downloaded
// bytes grew; _exit(0) once the task succeeded. A child that will be killed downloads at about
// 1 MiB/s, so that the kill falls inside its download; the last one, never killed, at full speed.
[[noreturn]] void child(const std::string &dir, const std::string &url, uint32_t mode, bool limited,
                        int fd) {
  qv_init_network(0, nullptr);
  qv_check_net_connection_result(0);
  qv_set_net_type(QV_NET_TYPE_WIFI);
  if (vz_init(nullptr) != 0) _exit(20);
  if (limited) vz_set_limit_speed(1024, -1);  // about eight seconds for the whole file
  uint32_t id = 0;
  std::string name = "film.bin";
  char mark = 'C';
  int32_t ret = vz_create_continue_task_by_url(
      url.c_str(), static_cast<uint32_t>(url.size()), nullptr, 0, nullptr, 0, dir.c_str(),
      static_cast<uint32_t>(dir.size()), name.c_str(), static_cast<uint32_t>(name.size()), &id);
  if (ret == PT_ERR_NO_OLD_FILES) {
    mark = 'N';
    ret = vz_create_new_task_by_url(url.c_str(), static_cast<uint32_t>(url.size()), nullptr, 0,
                                    nullptr, 0, dir.c_str(), static_cast<uint32_t>(dir.size()),
                                    name.c_str(), static_cast<uint32_t>(name.size()), &id);
  }
  if (ret != 0) {
    fprintf(stderr, "creation failed with %d\n", ret);
    _exit(21);
  }
  vz_set_task_write_mode(id, mode);
  if (vz_start_task(id) != 0) _exit(22);
  if (write(fd, &mark, 1) != 1) _exit(23);
  uint64_t seen = 0;
  for (int i = 0; i < 60000; ++i) {
    engine_task_info info{};
    if (vz_get_task_info(id, &info) == 0) {
      uint64_t got = (static_cast<uint64_t>(info._downloaded_high) << 32) | info._downloaded_low;
      if (got > seen) {
        seen = got;
        char p = 'p';
        if (write(fd, &p, 1) != 1) _exit(24);
      }
      if (info._state == PT_STATE_SUCCESS) {
        vz_stop_task(id);
        vz_delete_task(id);
        vz_uninit();
        _exit(0);
      }
      if (info._state == PT_STATE_FAILED) {
        fprintf(stderr, "the task failed with %u\n", info._failure_code);
        _exit(25);
      }
    }
    usleep(5000);
  }
  _exit(26);
}

void verify_block_mode(const std::string &dir, const std::string &source) {
  std::string cfg = slurp(dir + "film.bin.qz.cfg");
  std::string data = slurp(dir + "film.bin.qz");
  RESUME_FILE_IMAGE image;
  ASSERT_EQ(resume_file_decode(cfg.data(), static_cast<uint32_t>(cfg.size()), &image), 0);
  ASSERT_EQ(image.file_size, kSize);
  uint32_t block = compute_block_size(kSize);
  BLOCK_INDEX_ENTRY *entries = nullptr;
  uint32_t count = 0, used = 0;
  char *p = const_cast<char *>(image.rest);
  int32_t left = image.rest_length;
  ASSERT_EQ(block_index_array_decode(&p, &left, kSize, block, data.size(), &entries, &count, &used),
            0);
  EXPECT_EQ(used, (kSize + block - 1) / block);
  for (uint32_t slot = 0; slot < used; ++slot) {
    ASSERT_EQ(entries[slot].valid, 1u);
    uint64_t from = static_cast<uint64_t>(entries[slot].block) * block;
    uint64_t length = std::min<uint64_t>(block, kSize - from);
    EXPECT_EQ(data.compare(static_cast<uint64_t>(slot) * block, length, source, from, length), 0)
        << "block " << entries[slot].block;
  }
  delete[] entries;
}

// Requests whose Range starts at the file's first byte.
int from_zero(const std::string &log) {
  std::istringstream in(log);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) count += line.find(" bytes=0-") != std::string::npos ? 1 : 0;
  return count;
}

constexpr uint64_t kUnit = 16384;

// The 16 KiB units the resume file records as written; none when there is no resume file yet.
std::set<uint64_t> recorded_units(const std::string &cfg_path) {
  std::set<uint64_t> units;
  if (!std::filesystem::exists(cfg_path)) return units;
  std::string cfg = slurp(cfg_path);
  RESUME_FILE_IMAGE image;
  EXPECT_EQ(resume_file_decode(cfg.data(), static_cast<uint32_t>(cfg.size()), &image), 0);
  if (::testing::Test::HasFailure()) return units;
  for (uint32_t i = 0; i < image.range_count; ++i) {
    uint32_t pair[2];  // first unit, unit count, little-endian
    std::memcpy(pair, image.ranges + i * 8, 8);
    uint64_t begin = static_cast<uint64_t>(pair[0]) * image.unit_size;
    uint64_t end = std::min<uint64_t>((static_cast<uint64_t>(pair[0]) + pair[1]) * image.unit_size,
                                      (kSize + kUnit - 1) / kUnit * kUnit);
    for (uint64_t u = (begin + kUnit - 1) / kUnit; u < end / kUnit; ++u) units.insert(u);
  }
  return units;
}

// The ranges log's lines from 'skip' on whose Range starts inside one of 'units'.
std::vector<std::string> asked_again(const std::string &log, size_t skip,
                                     const std::set<uint64_t> &units) {
  std::vector<std::string> hits;
  std::istringstream in(log);
  std::string line;
  for (size_t n = 0; std::getline(in, line); ++n) {
    size_t at = line.find(" bytes=");
    if (n < skip || at == std::string::npos) continue;
    uint64_t first = std::strtoull(line.c_str() + at + 7, nullptr, 10);
    if (units.count(first / kUnit) != 0) hits.push_back(line);
  }
  return hits;
}

size_t line_count(const std::string &log) {
  return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
}

// nginx logs a killed child's requests as it notices the closed connections: wait until the log
// has stayed the same for 300 ms (at most 5 s), so that the next round's lines are its own.
void settle(const qvtest::NginxServer &nginx) {
  std::string last = nginx.ranges_log();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto quiet_since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline) {
    usleep(50000);
    std::string now = nginx.ranges_log();
    if (now != last) {
      last = now;
      quiet_since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - quiet_since >= std::chrono::milliseconds(300)) {
      return;
    }
  }
}

class EngineCrashTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(EngineCrashTest, KilledAtTwentyPointsContinuesByUrl) {
  const uint32_t mode = GetParam();
  qvtest::TempDir tmp;
  std::string www = tmp.path() + "/www";
  std::string dir = tmp.path() + "/out/";
  std::filesystem::create_directories(www);
  std::filesystem::create_directories(dir);
  std::string source = make_data(kSize, 99);
  spill(www + "/film.bin", source);
  qvtest::NginxServer nginx;
  ASSERT_TRUE(nginx.start(www)) << nginx.error_log();
  std::string url = nginx.url("/film.bin");
  std::mt19937 rng(static_cast<uint32_t>(::testing::UnitTest::GetInstance()->random_seed()) + mode);
  int kills = 0;
  int head_asked_before_last = -1;
  bool finished = false;
  size_t recorded_total = 0;
  for (int round = 0; round <= kKills && !finished; ++round) {
    bool last = round == kKills;
    bool had_files = std::filesystem::exists(dir + "film.bin.qz") &&
                     std::filesystem::exists(dir + "film.bin.qz.cfg");
    head_asked_before_last = from_zero(nginx.ranges_log());  // before the round that finishes
    // What the new child finds recorded; it must ask nginx for none of it.
    std::set<uint64_t> recorded = recorded_units(dir + "film.bin.qz.cfg");
    size_t lines_before = line_count(nginx.ranges_log());
    if (!had_files) recorded.clear();
    recorded_total += recorded.size();
    // Killed at a random time after its start (a kill may come before any data), or, every other
    // round, after its first received bytes: on a loaded machine a child's start alone can take
    // longer than the whole window, and the kills must still fall inside downloads.
    int kill_ms = 40 + static_cast<int>(rng() % 360);
    const bool after_data = round % 2 == 1;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      child(dir, url, mode, !last, fds[1]);
    }
    close(fds[1]);
    char c = 0;
    // A child continues whenever the last one left both files (one killed before it made them
    // starts anew).
    if (read(fds[0], &c, 1) == 1) {
      EXPECT_EQ(c, had_files ? 'C' : 'N') << "round " << round;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kill_ms);
    bool armed = !after_data;
    while (true) {
      int wait_ms = -1;
      if (!last && armed) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        wait_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
      }
      pollfd p{fds[0], POLLIN, 0};
      int ready = poll(&p, 1, wait_ms);
      if (ready == 0) {
        kill(pid, SIGKILL);
        break;
      }
      if (ready < 0 || read(fds[0], &c, 1) != 1) break;  // the child ended
      if (!armed && c == 'p') {
        armed = true;
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kill_ms);
      }
    }
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
      ++kills;
    } else {
      ASSERT_TRUE(WIFEXITED(status)) << "round " << round;
      ASSERT_EQ(WEXITSTATUS(status), 0) << "round " << round;
      finished = true;
    }
    settle(nginx);
    for (const std::string &line : asked_again(nginx.ranges_log(), lines_before, recorded)) {
      ADD_FAILURE() << "round " << round << " asked for a recorded unit: " << line;
    }
  }
  ASSERT_TRUE(finished);
  EXPECT_GE(kills, 10);
  EXPECT_GT(recorded_total, 0u) << "no child continued from recorded units";
  if (mode == FM_WRITE_MODE_RANGE) {
    EXPECT_TRUE(slurp(dir + "film.bin") == source) << "the file differs";
    EXPECT_FALSE(std::filesystem::exists(dir + "film.bin.qz"));
    EXPECT_FALSE(std::filesystem::exists(dir + "film.bin.qz.cfg"));
  } else {
    verify_block_mode(dir, source);
  }
  // A child that started over would ask for the file's head again; the one that finished,
  // continuing after the killed runs, found it recorded and asked only for what was missing.
  ASSERT_GE(head_asked_before_last, 1);
  EXPECT_EQ(from_zero(nginx.ranges_log()), head_asked_before_last) << nginx.ranges_log();
  nginx.stop();
}

INSTANTIATE_TEST_SUITE_P(WriteModes, EngineCrashTest,
                         ::testing::Values(FM_WRITE_MODE_RANGE, FM_WRITE_MODE_BLOCK));

}  // namespace engine_crash_test
}  // namespace
}  // namespace enginetest
