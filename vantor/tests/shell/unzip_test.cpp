// The archive calls and Unpacker over archives written at test time: names made safe (hostile,
// GBK and '\' names), links never made, lying sizes, bad CRCs and encryption refused, the
// approved total enforced in 64 bits, and stops before an entry or a block, also from another
// thread.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include "../zip/zip_fixture.h"
#include "Unpacker.h"
#include "shell/system_call.h"
#include "temp_dir.h"

namespace {

using ziptest::make_archive;
using ziptest::read_file;
using ziptest::tree;
using ziptest::write_file;
namespace fs = std::filesystem;

struct NameCase {
  const char *label;
  std::string raw;
  bool accepted;
  bool is_dir;
  const char *path;
};

TEST(UnzipEntryName, DecodedSplitAndCheckedPerComponent) {
  std::string gbk = "\xD6\xD0\xCE\xC4\xD3\xB0\xC6\xAC.txt";  // 中文影片.txt in GBK
  std::string long_gbk;
  for (int i = 0; i < 100; ++i) long_gbk += "\xD6\xD0";  // 300 bytes once in UTF-8
  const NameCase cases[] = {
      {"plain", "a.txt", true, false, "a.txt"},
      {"directory", "dir/", true, true, "dir"},
      {"backslash directory", "dir\\", true, true, "dir"},
      {"backslashes", "dir\\sub\\f.txt", true, false, "dir/sub/f.txt"},
      {"utf8", "中文/影片.mp4", true, false, "中文/影片.mp4"},
      {"gbk", gbk, true, false, "中文影片.txt"},
      {"gbk second byte 0x5C", "a\x81\x5C", true, false, "a乗"},
      {"gbk second byte 0x5C in a folder", "\x81\x5C\\b.txt", true, false, "乗/b.txt"},
      {"parent", "../x", false, false, ""},
      {"parent with backslash", "..\\x", false, false, ""},
      {"parent inside", "a/../../b", false, false, ""},
      {"absolute", "/etc/passwd", false, false, ""},
      {"absolute backslash", "\\etc\\passwd", false, false, ""},
      {"dot", "./a", false, false, ""},
      {"empty component", "a//b", false, false, ""},
      {"empty", "", false, false, ""},
      {"root", "/", false, false, ""},
      {"nul inside", std::string("a\0b", 3), false, false, ""},
      {"control byte",
       "a\x01"
       "b",
       false, false, ""},
      {"reserved character", "a:b", false, false, ""},
      {"neither utf8 nor gbk", "\xFF\xFF", false, false, ""},
      {"gbk beyond 255 bytes", long_gbk, false, false, ""},
  };
  for (const NameCase &c : cases) {
    SCOPED_TRACE(c.label);
    UnpackerEntryName n = unpacker_entry_name(c.raw.data(), c.raw.size());
    EXPECT_EQ(n.accepted, c.accepted);
    if (!c.accepted) continue;
    EXPECT_EQ(n.is_dir, c.is_dir);
    EXPECT_EQ(n.path, c.path);
  }
}

class UnzipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    target_ = dir_.path() + "/out";
    fs::create_directories(target_);
  }
  std::string archive(const std::string &kind, const std::string &args = "") {
    std::string out = dir_.path() + "/" + kind + ".zip";
    EXPECT_TRUE(make_archive(kind, out, args));
    return out;
  }

  qvtest::TempDir dir_;
  std::string target_;
};

TEST_F(UnzipTest, PlainArchiveWithSizeContentAndTimes) {
  std::string zip = archive("plain");
  EXPECT_EQ(get_unzip_size(zip.c_str()), 12u);
  EXPECT_EQ(os_unzip(zip.c_str(), target_.c_str(), nullptr), 0);
  EXPECT_EQ(tree(target_), (std::set<std::string>{"a.txt", "b/", "b/c.txt"}));
  EXPECT_EQ(read_file(target_ + "/a.txt"), "alpha");
  EXPECT_EQ(read_file(target_ + "/b/c.txt"), "charlie");
  // The entries' date, 2012-05-17 10:30:00, read as local time.
  struct tm t {};
  t.tm_year = 112;
  t.tm_mon = 4;
  t.tm_mday = 17;
  t.tm_hour = 10;
  t.tm_min = 30;
  t.tm_isdst = -1;
  struct stat st {};
  ASSERT_EQ(stat((target_ + "/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, mktime(&t));
  struct tm origin {};
  origin.tm_year = 80;
  origin.tm_mday = 1;
  origin.tm_isdst = -1;
  EXPECT_EQ(Unpacker::Date1980(), int64_t(mktime(&origin)));
}

TEST_F(UnzipTest, ArchiveFromTheZipCommandLine) {
  write_file(dir_.path() + "/src/film/part1.mp4", std::string(70000, 'x'));
  write_file(dir_.path() + "/src/film/sub/part1.srt", "1\n00:00:01,000 --> 00:00:02,000\nhi\n");
  ASSERT_TRUE(ziptest::run_zip(dir_.path() + "/src", "-r ../film.zip film"));
  std::string zip = dir_.path() + "/film.zip";
  EXPECT_EQ(get_unzip_size(zip.c_str()), 70000u + 35u);
  EXPECT_EQ(os_unzip(zip.c_str(), target_.c_str(), nullptr), 0);
  EXPECT_EQ(read_file(target_ + "/film/part1.mp4"), std::string(70000, 'x'));
  EXPECT_TRUE(fs::is_regular_file(target_ + "/film/sub/part1.srt"));
}

TEST_F(UnzipTest, SameFilesAsTheUnzipCommandLine) {
  std::string zip = archive("bench", "4 300000");
  std::string theirs = dir_.path() + "/theirs";
  ASSERT_EQ(
      std::system(("unzip -o -q " + ziptest::quote(zip) + " -d " + ziptest::quote(theirs)).c_str()),
      0);
  EXPECT_EQ(os_unzip(zip.c_str(), target_.c_str(), nullptr), 0);
  std::set<std::string> files = tree(target_);
  EXPECT_EQ(files, tree(theirs));
  EXPECT_EQ(files.size(), 5u);
  for (const std::string &f : files) {
    if (f.back() != '/') {
      EXPECT_EQ(read_file(target_ + "/" + f), read_file(theirs + "/" + f)) << f;
    }
  }
}

TEST_F(UnzipTest, HostileNamesAndLinksWriteNothingOutsideAndNoLink) {
  bool absolute_before = fs::exists("/tmp/absolute.txt");
  std::string zip = archive("hostile");
  EXPECT_EQ(os_unzip(zip.c_str(), target_.c_str(), nullptr), 0);
  EXPECT_EQ(tree(target_), (std::set<std::string>{"ok.txt", "nested/", "nested/inner.txt"}));
  // Beside the target only the archive itself.
  EXPECT_EQ(tree(dir_.path()), (std::set<std::string>{"hostile.zip", "out/", "out/ok.txt",
                                                      "out/nested/", "out/nested/inner.txt"}));
  EXPECT_EQ(fs::exists("/tmp/absolute.txt"), absolute_before);
}

TEST_F(UnzipTest, LinksAlreadyInTheTargetAreNotFollowed) {
  // A folder that holds links where entries go: a.txt links to a victim file, b links to a
  // folder outside. Neither is written through.
  write_file(dir_.path() + "/victim.txt", "keep");
  fs::create_directories(dir_.path() + "/elsewhere");
  fs::create_symlink(dir_.path() + "/victim.txt", target_ + "/a.txt");
  fs::create_directory_symlink(dir_.path() + "/elsewhere", target_ + "/b");
  std::string zip = archive("plain");
  EXPECT_EQ(os_unzip(zip.c_str(), target_.c_str(), nullptr), 0);
  EXPECT_EQ(read_file(dir_.path() + "/victim.txt"), "keep");
  EXPECT_TRUE(fs::is_empty(dir_.path() + "/elsewhere"));
}

TEST_F(UnzipTest, GbkAndBackslashNames) {
  std::string zip = archive("gbk");
  EXPECT_EQ(os_unzip(zip.c_str(), target_.c_str(), nullptr), 0);
  EXPECT_EQ(read_file(target_ + "/中文影片.txt"), "gbk name");
  EXPECT_EQ(read_file(target_ + "/folder/inside/file.txt"), "backslashes");
  EXPECT_EQ(read_file(target_ + "/中文目录/utf8.txt"), "utf-8 name");
}

TEST_F(UnzipTest, BadArchivesFail) {
  struct Case {
    const char *label;
    std::string path;
  };
  write_file(dir_.path() + "/junk.zip", std::string(5000, 'j'));
  write_file(dir_.path() + "/src/secret.txt", "secret");
  ASSERT_TRUE(ziptest::run_zip(dir_.path() + "/src", "-P password ../locked.zip secret.txt"));
  const Case cases[] = {
      {"declared smaller than the data", archive("lying_small")},
      {"declared larger than the data", archive("lying_large")},
      {"bad CRC", archive("bad_crc")},
      {"no entries", archive("empty")},
      {"not an archive", dir_.path() + "/junk.zip"},
      {"missing", dir_.path() + "/missing.zip"},
      {"encrypted", dir_.path() + "/locked.zip"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    std::string out = dir_.path() + "/out_" + fs::path(c.path).stem().string();
    fs::create_directories(out);
    EXPECT_EQ(os_unzip(c.path.c_str(), out.c_str(), nullptr), 1);
  }
  EXPECT_EQ(get_unzip_size((dir_.path() + "/junk.zip").c_str()), 0u);
  EXPECT_EQ(get_unzip_size((dir_.path() + "/missing.zip").c_str()), 0u);
  // The data that lied stopped at its declared size: nothing more than 100 bytes was written.
  std::error_code ec;
  uintmax_t size = fs::file_size(dir_.path() + "/out_lying_small/big.bin", ec);
  EXPECT_TRUE(ec || size <= 100u);
}

TEST_F(UnzipTest, SizesSumInSixtyFourBits) {
  std::string zip = archive("declared_huge");
  EXPECT_EQ(get_unzip_size(zip.c_str()), 2 * 0xC0000000ull);
}

TEST_F(UnzipTest, ApprovedTotalIsEnforced) {
  std::string zip = archive("plain");
  EXPECT_EQ(os_unzip(zip.c_str(), target_.c_str(), nullptr, 11), 1);  // 12 bytes declared
  std::string again = dir_.path() + "/again";
  fs::create_directories(again);
  EXPECT_EQ(os_unzip(zip.c_str(), again.c_str(), nullptr, 12), 0);
}

TEST_F(UnzipTest, OverwriteAskedOnlyWithoutTheFlag) {
  struct Answer : UnpackerDelegate {
    bool allow = false;
    int asked = 0;
    bool OverWriteOperation(const char *) override {
      ++asked;
      return allow;
    }
    void ErrorMessage(const char *) override {}
  };
  std::string zip = archive("plain");
  write_file(target_ + "/a.txt", "old");
  Answer answer;
  Unpacker unpacker;
  unpacker.setDelegate(&answer);
  ASSERT_TRUE(unpacker.UnzipOpenFile(zip.c_str()));
  EXPECT_EQ(unpacker.UnzipFileTo(target_.c_str(), nullptr, false), UNPACKER_DONE);
  EXPECT_EQ(answer.asked, 1);
  EXPECT_EQ(read_file(target_ + "/a.txt"), "old");
  answer.allow = true;
  EXPECT_EQ(unpacker.UnzipFileTo(target_.c_str(), nullptr, false), UNPACKER_DONE);
  EXPECT_EQ(read_file(target_ + "/a.txt"), "alpha");
  EXPECT_TRUE(unpacker.UnzipCloseFile());
  EXPECT_TRUE(unpacker.UnzipCloseFile());
  // os_unzip replaces without asking.
  write_file(target_ + "/a.txt", "old");
  EXPECT_EQ(os_unzip(zip.c_str(), target_.c_str(), nullptr), 0);
  EXPECT_EQ(read_file(target_ + "/a.txt"), "alpha");
}

// ---- stops ------------------------------------------------------------------------------------

std::atomic<int> g_blocks{0};
std::atomic<int32_t> *g_stop_at_third = nullptr;
void stop_at_third_block(void) {
  if (++g_blocks == 3) g_stop_at_third->store(1);
}

TEST_F(UnzipTest, StopBeforeAnEntryOrWithinABlock) {
  std::string zip = archive("sized", "3 100000");
  std::atomic<int32_t> stop{1};
  EXPECT_EQ(os_unzip(zip.c_str(), target_.c_str(), &stop), -1);
  EXPECT_TRUE(tree(target_).empty());

  stop = 0;
  g_blocks = 0;
  g_stop_at_third = &stop;
  unpacker_set_block_hook(stop_at_third_block);
  EXPECT_EQ(os_unzip(zip.c_str(), target_.c_str(), &stop), -1);
  unpacker_set_block_hook(nullptr);
  // Two blocks were written before the third was refused; the partial file stays.
  EXPECT_EQ(tree(target_), (std::set<std::string>{"f000.bin"}));
  EXPECT_EQ(fs::file_size(target_ + "/f000.bin"), 2u * UNPACKER_BLOCK_SIZE);
}

// The worker stops between blocks when another thread sets the flag.
std::mutex g_mutex;
std::condition_variable g_cv;
bool g_reached = false;
bool g_go = false;
void pause_at_fifth_block(void) {
  if (++g_blocks != 5) return;
  std::unique_lock<std::mutex> lock(g_mutex);
  g_reached = true;
  g_cv.notify_all();
  g_cv.wait(lock, [] { return g_go; });
}

TEST(UnzipCancel, FromAnotherThreadMidEntry) {
  qvtest::TempDir dir;
  std::string zip = dir.path() + "/big.zip";
  ASSERT_TRUE(make_archive("sized", zip, "4 200000"));
  std::string target = dir.path() + "/out";
  fs::create_directories(target);
  std::atomic<int32_t> stop{0};
  g_blocks = 0;
  g_reached = false;
  g_go = false;
  unpacker_set_block_hook(pause_at_fifth_block);
  std::atomic<int32_t> result{99};
  std::thread worker([&] { result = os_unzip(zip.c_str(), target.c_str(), &stop); });
  {
    std::unique_lock<std::mutex> lock(g_mutex);
    ASSERT_TRUE(g_cv.wait_for(lock, std::chrono::seconds(60), [] { return g_reached; }));
    stop.store(1, std::memory_order_release);
    g_go = true;
    g_cv.notify_all();
  }
  worker.join();
  unpacker_set_block_hook(nullptr);
  EXPECT_EQ(result.load(), -1);
  EXPECT_EQ(fs::file_size(target + "/f000.bin"), 4u * UNPACKER_BLOCK_SIZE);
  EXPECT_TRUE(fs::exists(zip));
}

}  // namespace
