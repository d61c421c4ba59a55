// A full disk under a running download: the data file's space is reserved, so its writes go on,
// but every save of the resume file fails. The task must stop with the disk-full result rather
// than run on while its resume file falls behind; after a SIGKILL the next start continues from
// the last good save, and with room again the download finishes equal to its source.
//
// The disk is a tmpfs of 24 MiB mounted for the test and filled up by a filler file; where no
// mount is allowed, the resume file's writes fail with ENOSPC through the file layer's fault seam.
// The child's clock moves 100 ms ahead with each piece, so the five seconds that a failure is
// allowed to last are 50 pieces whatever the machine's speed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "interface/qv_time.h"
#include "task_driver.h"
#include "temp_dir.h"

namespace {
namespace full_disk_resume_test {

constexpr uint64_t kSize = (20ull << 20) + 1;
constexpr uint64_t kSeed = 0xD15C;
constexpr uint32_t kFirstPieces = 150;

std::atomic<uint32_t> g_ahead_ms{0};

uint32_t ahead_clock() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000) + g_ahead_ms.load();
}

int32_t saves_find_no_room(int32_t op, const char *, int32_t, uint64_t offset, uint32_t *) {
  return op == QV_FILE_OP_WRITE && offset == UINT64_MAX ? ENOSPC : 0;
}

std::string read_all(const std::string &path) {
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) return std::string();
  std::string out;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
  fclose(f);
  return out;
}

// Fills the file system of `path` with one file until a write of a single byte fails.
bool fill_up(const std::string &path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  std::string chunk(65536, 'f');
  for (size_t size = chunk.size(); size > 0; size /= 2) {
    while (write(fd, chunk.data(), size) == static_cast<ssize_t>(size)) {
    }
  }
  bool full = write(fd, "f", 1) < 0 && errno == ENOSPC;
  close(fd);
  return full;
}

// One child run: budget pieces (all when 0), the progress characters on fd; exits 0 when the
// download finished, 30 when the record reported a full disk, 21 for any other result.
[[noreturn]] void child(const std::string &dir, uint32_t budget, bool paced, bool seam, int fd) {
  static const std::string source = dmdrive::make_source(kSize, kSeed);
  if (dmdrive::start_engine() != 0) _exit(20);
  // The disk here is smaller than the engine's reserve rule asks; its real limit is what counts.
  qv_set_free_disk_source([](const char *, uint32_t *kb) {
    *kb = 10u << 20;
    return 0;
  });
  settings_set_int_item("file_manager.rw_file_timeout", -1);
  settings_set_int_item("file_manager.close_file_timeout", -1);
  if (seam) qv_set_file_fault_hook(saves_find_no_room);
  dmdrive::Task task;
  task.dir = dir + "/";
  task.name = "film.bin";
  task.source = &source;
  task.pieces = dmdrive::make_pieces(kSize, kSeed, 5);
  task.budget = budget == 0 ? UINT32_MAX : budget;
  task.progress_fd = fd;
  if (paced) {
    qv_set_time_ms_source(ahead_clock);
    task.pieces_per_tick = 1;
    task.on_piece = [] { g_ahead_ms += 100; };
  }
  int32_t result = dmdrive::run_task(&task);
  _exit(result == 0 ? 0 : result == DM_STATUS_DISK_FULL ? 30 : 21);
}

struct Round {
  std::string events;
  int status = 0;
  bool killed = false;
};

// Runs a child until it finishes, or kills it at the first of the stop characters.
Round run_round(const std::string &dir, uint32_t budget, bool paced, bool seam,
                const std::string &stop_at) {
  Round r;
  int fds[2];
  if (pipe(fds) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    child(dir, budget, paced, seam, fds[1]);
  }
  close(fds[1]);
  char c = 0;
  while (read(fds[0], &c, 1) == 1) {
    r.events += c;
    if (stop_at.find(c) != std::string::npos) {
      kill(pid, SIGKILL);
      r.killed = true;
      break;
    }
  }
  close(fds[0]);
  waitpid(pid, &r.status, 0);
  return r;
}

uint64_t written_units(const std::string &cfg) {
  RESUME_FILE_IMAGE image;
  if (resume_file_decode(cfg.data(), static_cast<uint32_t>(cfg.size()), &image) != 0) {
    return UINT64_MAX;
  }
  uint64_t units = 0;
  for (uint32_t i = 0; i < image.range_count; ++i) {
    uint32_t n = 0;
    memcpy(&n, image.ranges + 8 * i + 4, 4);
    units += n;
  }
  return units;
}

TEST(FullDiskResumeTest, TheTaskStopsThenAKillResumesFromTheLastSave) {
  qvtest::TempDir root;
  const std::string dir = root.path() + "/disk";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const bool mounted = mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=24m,mode=0700") == 0;
  struct Unmount {
    std::string dir;
    bool mounted;
    ~Unmount() {
      if (mounted) umount2(dir.c_str(), MNT_DETACH);
    }
  } unmount{dir, mounted};
  if (!mounted) {
    std::printf("no tmpfs could be mounted (%s): the resume file's writes fail through the seam\n",
                strerror(errno));
  }
  const std::string cfg_path = dir + "/film.bin.qz.cfg";
  const std::string source = dmdrive::make_source(kSize, kSeed);

  // A first run writes 150 pieces and saves them, and is killed once they are on disk.
  Round first = run_round(dir, kFirstPieces, false, false, "I");
  ASSERT_TRUE(first.killed) << first.events;
  const std::string saved = read_all(cfg_path);
  const uint64_t saved_units = written_units(saved);
  ASSERT_NE(saved_units, UINT64_MAX);
  ASSERT_GT(saved_units, 0u);

  // The disk fills up; the next run goes on writing into the reserved data file while every
  // save fails, and stops with the disk-full result within the five seconds its clock allows.
  if (mounted) {
    ASSERT_TRUE(fill_up(dir + "/filler"));
  }
  Round full = run_round(dir, 0, true, !mounted, "F");
  ASSERT_EQ(full.events.substr(0, 1), "R");
  ASSERT_NE(full.events.find('F'), std::string::npos) << "the task ran on: " << full.events.size();
  const size_t pieces = std::count(full.events.begin(), full.events.end(), 'p');
  EXPECT_GE(pieces, 20u);   // the failure was given its five seconds...
  EXPECT_LE(pieces, 120u);  // ...and the task stopped well before the rest of the file
  if (!full.killed) {
    ASSERT_TRUE(WIFEXITED(full.status));
    EXPECT_EQ(WEXITSTATUS(full.status), 30);
  }
  // The last good resume file is intact, and what it says is written is the source's.
  EXPECT_EQ(read_all(cfg_path), saved);
  const std::string data = read_all(dir + "/film.bin.qz");
  ASSERT_EQ(data.size(), kSize);
  RESUME_FILE_IMAGE image;
  ASSERT_EQ(resume_file_decode(saved.data(), static_cast<uint32_t>(saved.size()), &image), 0);
  for (uint32_t i = 0; i < image.range_count; ++i) {
    uint32_t a = 0, n = 0;
    memcpy(&a, image.ranges + 8 * i, 4);
    memcpy(&n, image.ranges + 8 * i + 4, 4);
    const uint64_t from = uint64_t{a} * dmdrive::kUnit;
    const uint64_t length = std::min<uint64_t>(uint64_t{n} * dmdrive::kUnit, kSize - from);
    EXPECT_EQ(data.compare(from, length, source, from, length), 0) << "range " << a;
  }

  // Room again: the next start continues from the last good save and finishes.
  if (mounted) {
    ASSERT_EQ(unlink((dir + "/filler").c_str()), 0);
  }
  Round last = run_round(dir, 0, false, false, "");
  ASSERT_TRUE(WIFEXITED(last.status)) << last.events;
  ASSERT_EQ(WEXITSTATUS(last.status), 0);
  EXPECT_EQ(last.events.substr(0, 1), "R");
  EXPECT_TRUE(read_all(dir + "/film.bin") == source);
}

}  // namespace full_disk_resume_test
}  // namespace
