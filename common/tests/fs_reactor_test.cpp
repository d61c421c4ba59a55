// The file reactors through the frame: opens that check the free space and grow the file, reads
// and writes at offsets, and closes, in a private temporary folder. The free space comes from the
// file layer's seam.
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <list>
#include <sstream>
#include <string>
#include <vector>

#include "asyn_frame/device_handler.h"
#include "frame_fixture.h"
#include "interface/qv_file.h"
#include "temp_dir.h"

namespace {

using qvtest::Completion;

constexpr uint64_t kMiB = 1 << 20;

// Free space in KB that the fake reports. It is atomic because a test sets it while the fake may
// read it on one of the file layer's threads.
std::atomic<uint32_t> g_free_kb{0};
// Arms the fake for a single call. Set g_seam_release first: the fake loads that pointer as soon
// as it finds this one non-null.
std::atomic<qvtest::Latch *> g_seam_entered{nullptr};
std::atomic<qvtest::Latch *> g_seam_release{nullptr};

// Reports g_free_kb; when armed, it first tells the test it was reached and waits for leave.
int32_t fake_free_disk(const char *, uint32_t *free_kb) {
  // The exchange takes the latch and disarms the seam in one step, so one arming holds back
  // exactly one call and later calls go straight through.
  if (qvtest::Latch *entered = g_seam_entered.exchange(nullptr)) {
    entered->release();
    EXPECT_TRUE(g_seam_release.load()->wait());
  }
  *free_kb = g_free_kb.load();
  return 0;
}

int64_t size_on_disk(const std::string &path) {
  struct stat st;
  // -1 tells a missing file from an empty one, which gives 0.
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

void write_file(const std::string &path, const std::string &data) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before a test posts an open on it.
  std::ofstream(path, std::ios::binary) << data;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int32_t handle_of(const Completion &c) {
  // Narrowing to a signed 32-bit value lets tests compare the handle with -1, the result they
  // expect from a refused open.
  return static_cast<int32_t>(c.info._device_id);
}

class FsReactorTest : public qvtest::FrameTest {
 protected:
  void SetUp() override {
    FrameTest::SetUp();
    // 204800 KB is 200 MiB. After the 102400 KB reserve used in the refusal test, 100 MiB is left,
    // which covers the largest growth here, 64 MiB.
    g_free_kb = 200 * 1024;
    qv_set_free_disk_source(fake_free_disk);
  }
  void TearDown() override {
    // The frame goes down while the fake is still installed, so an open still running during
    // teardown does not meet a changed source.
    FrameTest::TearDown();
    qv_set_free_disk_source(nullptr);
  }

  // Posts an open; `size` 0 opens without an expected size.
  uint32_t open_file(const std::string &path, uint32_t option, uint64_t size, uintptr_t user) {
    // The request carries a raw pointer to the path, and open_file returns before the open
    // completes. The fixture therefore keeps the string, and a std::list never moves its elements
    // when more are added.
    paths_.push_back(path);
    // The length counts the terminating null. The open reports the file's size through cur_size_,
    // which all opens of a test share, so read it after waiting and before posting the next open.
    OP_PARA_FSOPEN para{const_cast<char *>(paths_.back().c_str()),
                        static_cast<uint32_t>(path.size() + 1),
                        option,
                        size,
                        &cur_size_,
                        0};
    return post(0, DEVICE_FS, OP_OPEN, &para, user);
  }

  Completion open_and_wait(const std::string &path, uint32_t option, uint64_t size,
                           uintptr_t user) {
    open_file(path, option, size, user);
    // The user value picks out the completion, so each request within a test needs a value of its
    // own.
    return wait_user(user);
  }

  Completion transfer(uint16_t op, int32_t fd, char *buffer, uint32_t length, uint64_t offset,
                      uintptr_t user) {
    // The parameters and the caller's buffer must stay alive while the transfer runs; waiting
    // before the return guarantees that for this local.
    OP_PARA_FSRW para{buffer, length, offset, 0, 0};
    post(static_cast<uintptr_t>(fd), DEVICE_FS, op, &para, user);
    return wait_user(user);
  }

  void close_file(int32_t fd, uintptr_t user) {
    post(static_cast<uintptr_t>(fd), DEVICE_FS, OP_CLOSE, nullptr, user);
    EXPECT_EQ(wait_user(user).err, 0);
  }

  qvtest::TempDir dir_;
  std::list<std::string> paths_;
  uint64_t cur_size_ = 0;
};

TEST_F(FsReactorTest, GrowingOpenMakesTheFileItsExpectedSize) {
  std::string path = dir_.file("grow.bin");
  Completion c = open_and_wait(path, QV_OPEN_CREATE, 5 * kMiB, 1);
  ASSERT_EQ(c.err, 0);
  EXPECT_GE(handle_of(c), 0);
  EXPECT_EQ(cur_size_, 5 * kMiB);
  EXPECT_EQ(size_on_disk(path), static_cast<int64_t>(5 * kMiB));
  close_file(handle_of(c), 2);

  // Reopened with the size it has: nothing to grow.
  Completion again = open_and_wait(path, 0, 5 * kMiB, 3);
  ASSERT_EQ(again.err, 0);
  EXPECT_EQ(cur_size_, 5 * kMiB);
  close_file(handle_of(again), 4);
}

// The growth goes 1 MiB at a time and stops at the step after a cancel.
TEST_F(FsReactorTest, CancelledGrowthStopsAfterTheCurrentStep) {
  qvtest::Latch entered, release;
  // The release latch goes in before the entered latch, because the latter is what arms the fake.
  g_seam_release = &release;
  g_seam_entered = &entered;
  std::string path = dir_.file("cancelled.bin");
  uint32_t id = open_file(path, QV_OPEN_CREATE, 64 * kMiB, 1);
  ASSERT_TRUE(entered.wait());  // the slow-open thread has taken the open
  // The open is parked in the free-space query at this point, so the cancel is certain to be
  // registered before any growth starts.
  on_frame([&] { EXPECT_EQ(cancel_message_by_msgid(id), 0); });
  release.release();
  Completion c = wait_user(1);
  EXPECT_EQ(c.err, MSG_CANCELLED);
  // One 1 MiB step is still carried out after the cancel, so the file ends at 1 of the 64 MiB
  // asked for.
  EXPECT_EQ(cur_size_, kMiB);
  EXPECT_EQ(size_on_disk(path), static_cast<int64_t>(kMiB));
  ASSERT_GE(handle_of(c), 0);  // the handle is the caller's to close
  close_file(handle_of(c), 2);
}

TEST_F(FsReactorTest, OpensRefusedForSpaceOrSizeLeaveNoHandleAndNoNewFile) {
  const std::string existing = dir_.file("existing.bin");
  write_file(existing, std::string(kMiB, 'e'));
  const std::string big = dir_.file("big.bin");
  write_file(big, std::string(4 * kMiB + 1, 'b'));
  // 102400 + 4096 = 106496 KB, so 4 MiB may be used. The first two cases each need 5 MiB: a new 5
  // MiB file, and a 1 MiB file growing to 6 MiB.
  const uint32_t tight = 102400 + 4 * 1024;  // the reserve and 4 MiB
  struct Case {
    const char *name;
    std::string path;
    uint32_t option;
    uint64_t size;
    uint32_t free_kb;
    int32_t err;
    int64_t size_after;  // -1: no file
  } cases[] = {
      {"new file, not enough room", dir_.file("new.bin"), QV_OPEN_CREATE, 5 * kMiB, tight,
       QV_ERR_NO_ENOUGH_DISK, -1},
      {"existing file, not enough room to grow", existing, QV_OPEN_CREATE, 6 * kMiB, tight,
       QV_ERR_NO_ENOUGH_DISK, static_cast<int64_t>(kMiB)},
      {"more than 2 MiB beyond the expected size", big, 0, kMiB, 200 * 1024,
       QV_ERR_FS_FILE_TOO_LARGE, static_cast<int64_t>(4 * kMiB + 1)},
      {"missing file without create", dir_.file("absent.bin"), 0, 0, 200 * 1024, ENOENT, -1},
  };
  uintptr_t user = 1;
  for (const Case &k : cases) {
    // Set before the open is posted, since the fake reads it while the open runs.
    g_free_kb = k.free_kb;
    Completion c = open_and_wait(k.path, k.option, k.size, user++);
    EXPECT_EQ(c.err, k.err) << k.name;
    EXPECT_EQ(handle_of(c), -1) << k.name;
    EXPECT_EQ(size_on_disk(k.path), k.size_after) << k.name;
  }
}

TEST_F(FsReactorTest, ExactlyTwoMebibytesBeyondTheExpectedSizeIsAccepted) {
  const std::string path = dir_.file("slack.bin");
  write_file(path, std::string(3 * kMiB, 's'));
  // 3 MiB on disk less the expected 1 MiB is exactly the 2 MiB allowance; cur_size_ then gives the
  // real size, not the expected one.
  Completion c = open_and_wait(path, 0, kMiB, 1);
  EXPECT_EQ(c.err, 0);
  EXPECT_EQ(cur_size_, 3 * kMiB);
  close_file(handle_of(c), 2);
}

TEST_F(FsReactorTest, ReadPastTheEndGivesEndOfFileWithTheBytesThereWere) {
  const std::string path = dir_.file("data.bin");
  std::string data(10000, '\0');
  // The pattern takes all 256 byte values before it repeats, because 7 is odd. Offsets 8000 and
  // 100 are not multiples of 256, so data read from the start of the file by mistake would not
  // match.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  write_file(path, data);
  Completion opened = open_and_wait(path, 0, 0, 1);
  ASSERT_EQ(opened.err, 0);
  int32_t fd = handle_of(opened);

  std::string buffer(4096, '\0');
  // Only 10000 - 8000 = 2000 of the 4096 bytes exist, so the count is short and just that part of
  // the buffer is compared.
  Completion tail = transfer(OP_READ, fd, buffer.data(), 4096, 8000, 2);
  EXPECT_EQ(tail.err, QV_ERR_FS_END_OF_FILE);
  EXPECT_EQ(tail.para.fs._op_count, 2000u);
  EXPECT_EQ(buffer.substr(0, 2000), data.substr(8000));

  // A full read at a lower offset shows that the handle still works after an end-of-file result.
  Completion head = transfer(OP_READ, fd, buffer.data(), 4096, 100, 3);
  EXPECT_EQ(head.err, 0);
  EXPECT_EQ(head.para.fs._op_count, 4096u);
  EXPECT_EQ(buffer, data.substr(100, 4096));
  close_file(fd, 4);
}

TEST_F(FsReactorTest, WritesAtOffsetsReachTheDisk) {
  const std::string path = dir_.file("written.bin");
  Completion opened = open_and_wait(path, QV_OPEN_CREATE, 0, 1);
  ASSERT_EQ(opened.err, 0);
  int32_t fd = handle_of(opened);
  std::string parts[3] = {std::string(70000, 'a'), std::string(5000, 'b'), std::string(1, 'c')};
  // The parts cover 0 to 69999, 100000 to 104999 and 70000, so they never overlap and the result
  // does not depend on the order in which the writes finish.
  uint64_t offsets[3] = {0, 100000, 70000};
  // All three at once: the file threads run them side by side.
  std::vector<OP_PARA_FSRW> paras;
  for (int i = 0; i < 3; ++i) {
    paras.push_back(
        OP_PARA_FSRW{parts[i].data(), static_cast<uint32_t>(parts[i].size()), offsets[i], 0, 0});
  }
  // The addresses of the elements are taken only after the vector is complete, since a later
  // push_back could move them. The vector and the parts stay alive until all three completions
  // have been waited for.
  on_frame([&] {
    for (int i = 0; i < 3; ++i) {
      MSG_INFO info{
          static_cast<uintptr_t>(fd),    MSG_INFO_CHECK_WORD, DEVICE_FS, OP_WRITE, 0, &paras[i],
          static_cast<uintptr_t>(10 + i)};
      ASSERT_EQ(post_message(&info, qvtest::CallbackLog::record, 1, MSG_TIMEOUT_INFINITE, nullptr),
                0);
    }
  });
  for (int i = 0; i < 3; ++i) {
    Completion c = wait_user(10 + i);
    EXPECT_EQ(c.err, 0);
    EXPECT_EQ(c.para.fs._op_count, parts[i].size());
  }
  // Nothing writes bytes 70001 to 99999; that gap of 29999 bytes must read back as zeros.
  std::string expected = parts[0] + parts[2] + std::string(100000 - 70001, '\0') + parts[1];
  EXPECT_TRUE(read_file(path) == expected);
  close_file(fd, 2);
}

}  // namespace
