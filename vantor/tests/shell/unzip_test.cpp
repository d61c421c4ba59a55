// The archive calls and Unpacker over archives written at test time: only what would leave the
// target passed over (hostile names, links leading out), every other name written (GBK, '\',
// ':' and '?'), links made when they stay inside, an entry that cannot be written failing the
// extraction, lying sizes, bad CRCs and encryption refused, the approved total enforced in 64
// bits, and stops before an entry or a block, also from another thread.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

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

using Kind = UnpackerNameKind;

// A raw entry name and what unpacker_entry_name must make of it. raw is a std::string because a
// name may contain a zero byte. is_dir and path are compared only for names that are written; an
// empty path then means the target folder itself.
struct NameCase {
  const char *label;
  std::string raw;
  Kind kind;
  bool is_dir;
  const char *path;
};

// A name ends in one of three ways: written under a relative path, passed over, or unwritable.
// Separators of both kinds split it, and "." and empty components fall away, so "a//b" becomes
// "a/b". Names that are not UTF-8 are read as GBK. A drive letter is just a folder called "C:",
// whereas an absolute name is passed over.
TEST(UnzipEntryName, PassedOverOnlyWhenItWouldLeaveTheTarget) {
  std::string gbk = "\xD6\xD0\xCE\xC4\xD3\xB0\xC6\xAC.txt";  // 中文影片.txt in GBK
  std::string long_gbk;
  // Raw, the name has 200 bytes and would fit into 255; it is too long only after conversion, so
  // the length has to be checked on the UTF-8 form.
  for (int i = 0; i < 100; ++i) long_gbk += "\xD6\xD0";  // 300 bytes once in UTF-8
  // In GBK the byte 0x5C can be the second half of a character as well as a backslash. The bytes
  // 81 5C 5C in front of "b.txt" are one character and one separator, so the name must be decoded
  // before it is split.
  const NameCase cases[] = {
      {"plain", "a.txt", Kind::kWrite, false, "a.txt"},
      {"directory", "dir/", Kind::kWrite, true, "dir"},
      {"backslash directory", "dir\\", Kind::kWrite, true, "dir"},
      {"backslashes", "dir\\sub\\f.txt", Kind::kWrite, false, "dir/sub/f.txt"},
      {"utf8", "中文/影片.mp4", Kind::kWrite, false, "中文/影片.mp4"},
      {"gbk", gbk, Kind::kWrite, false, "中文影片.txt"},
      {"gbk second byte 0x5C", "a\x81\x5C", Kind::kWrite, false, "a乗"},
      {"gbk second byte 0x5C in a folder", "\x81\x5C\\b.txt", Kind::kWrite, false, "乗/b.txt"},
      {"colon", "Ep 1: Pilot.mkv", Kind::kWrite, false, "Ep 1: Pilot.mkv"},
      {"question mark", "what?.txt", Kind::kWrite, false, "what?.txt"},
      {"reserved characters", "a<b>|\"*.txt", Kind::kWrite, false, "a<b>|\"*.txt"},
      {"control byte",
       "a\x01"
       "b",
       Kind::kWrite, false,
       "a\x01"
       "b"},
      {"drive letter", "C:\\films\\x.mkv", Kind::kWrite, false, "C:/films/x.mkv"},
      {"dot", "./a", Kind::kWrite, false, "a"},
      {"empty component", "a//b", Kind::kWrite, false, "a/b"},
      {"dot directory", "./", Kind::kWrite, true, ""},
      {"nul ends the name", std::string("a\0b", 3), Kind::kWrite, false, "a"},
      {"parent", "../x", Kind::kPassOver, false, ""},
      {"parent with backslash", "..\\x", Kind::kPassOver, false, ""},
      {"parent inside", "a/../../b", Kind::kPassOver, false, ""},
      {"absolute", "/etc/passwd", Kind::kPassOver, false, ""},
      {"absolute backslash", "\\etc\\passwd", Kind::kPassOver, false, ""},
      {"root", "/", Kind::kPassOver, false, ""},
      {"empty", "", Kind::kUnwritable, false, ""},
      {"file named by a dot", ".", Kind::kUnwritable, false, ""},
      {"neither utf8 nor gbk", "\xFF\xFF", Kind::kUnwritable, false, ""},
      {"gbk beyond 255 bytes", long_gbk, Kind::kUnwritable, false, ""},
  };
  for (const NameCase &c : cases) {
    SCOPED_TRACE(c.label);
    // The size is passed along, so the case with a zero byte reaches the function whole and is cut
    // there.
    UnpackerEntryName n = unpacker_entry_name(c.raw.data(), c.raw.size());
    EXPECT_EQ(n.kind, c.kind);
    if (c.kind != Kind::kWrite) continue;
    EXPECT_EQ(n.is_dir, c.is_dir);
    EXPECT_EQ(n.path, c.path);
  }
}

// The text of a link is reduced before it is judged: "a/../../film.mkv" becomes "../film.mkv",
// which is kept at depth 1 and passed over at depth 0. An absolute text is passed over at any
// depth.
TEST(UnzipLinkText, KeptWhenItStaysBelowTheTarget) {
  struct Case {
    const char *text;
    // How many folders below the target the link lies; each of them allows one leading "..".
    int depth;
    const char *out;  // null: passed over
  } cases[] = {
      {"film.mkv", 0, "film.mkv"},
      {"./sub//film.mkv", 0, "sub/film.mkv"},
      {"../film.mkv", 1, "../film.mkv"},
      {"../film.mkv", 0, nullptr},
      {"a/../../film.mkv", 1, "../film.mkv"},
      {"a/../../film.mkv", 0, nullptr},
      // A ".." after a name would climb from wherever that name leads: written first instead.
      {"y/../..", 1, ".."},
      {"a/..", 0, "."},
      {"/etc/passwd", 5, nullptr},
      {"", 0, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.text) + " at depth " + std::to_string(c.depth));
    std::string out;
    bool kept = unpacker_link_text(c.text, c.depth, &out);
    EXPECT_EQ(kept, c.out != nullptr);
    if (kept) {
      EXPECT_EQ(out, c.out);
    }
  }
}

// The target is a folder inside the temporary one, so a listing of dir_ shows whatever was written
// beside it.
class UnzipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    target_ = dir_.path() + "/out";
    fs::create_directories(target_);
  }
  // Makes an archive of the given kind beside the target. It uses EXPECT because ASSERT cannot be
  // used in a function that returns a value.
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
  // "alpha" has 5 bytes and "charlie" 7.
  EXPECT_EQ(get_unzip_size(zip.c_str()), 12u);
  EXPECT_EQ(os_unzip(zip.c_str(), target_.c_str(), nullptr), 0);
  EXPECT_EQ(tree(target_), (std::set<std::string>{"a.txt", "b/", "b/c.txt"}));
  EXPECT_EQ(read_file(target_ + "/a.txt"), "alpha");
  EXPECT_EQ(read_file(target_ + "/b/c.txt"), "charlie");
  // The entries' date, 2012-05-17 10:30:00, read as local time.
  struct tm t {};
  // struct tm counts years from 1900 and months from 0, so 112 and 4 are May 2012. The -1 further
  // down leaves it to mktime to find out whether summer time applied.
  t.tm_year = 112;
  t.tm_mon = 4;
  t.tm_mday = 17;
  t.tm_hour = 10;
  t.tm_min = 30;
  t.tm_isdst = -1;
  struct stat st {};
  ASSERT_EQ(stat((target_ + "/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, mktime(&t));
  // January 1, 1980 at midnight local time; the month stays 0 from the initialisation.
  struct tm origin {};
  origin.tm_year = 80;
  origin.tm_mday = 1;
  origin.tm_isdst = -1;
  EXPECT_EQ(Unpacker::Date1980(), int64_t(mktime(&origin)));
}

TEST_F(UnzipTest, ArchiveFromTheZipCommandLine) {
  write_file(dir_.path() + "/src/film/part1.mp4", std::string(70000, 'x'));
  write_file(dir_.path() + "/src/film/sub/part1.srt", "1\n00:00:01,000 --> 00:00:02,000\nhi\n");
  // The command runs in src, so "../film.zip" lands in dir_, outside the folder being packed.
  ASSERT_TRUE(ziptest::run_zip(dir_.path() + "/src", "-r ../film.zip film"));
  std::string zip = dir_.path() + "/film.zip";
  // The subtitle file has 35 bytes: 2 for the number, 30 for the line of times and 3 for "hi",
  // each with its line break.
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
  // The names are compared first, so the loop below can read each file on both sides. Folders end
  // in "/" and have no content to compare.
  EXPECT_EQ(files, tree(theirs));
  EXPECT_EQ(files.size(), 5u);
  for (const std::string &f : files) {
    if (f.back() != '/') {
      EXPECT_EQ(read_file(target_ + "/" + f), read_file(theirs + "/" + f)) << f;
    }
  }
}

TEST_F(UnzipTest, HostileNamesWriteNothingOutside) {
  // The file could already be there for some other reason, so the test compares before and after
  // instead of demanding that it is missing.
  bool absolute_before = fs::exists("/tmp/absolute.txt");
  std::string zip = archive("hostile");
  // Entries passed over do not count as failures, so the result is still 0.
  EXPECT_EQ(os_unzip(zip.c_str(), target_.c_str(), nullptr), 0);
  // Beside the target only the archive itself; "a//b.txt" is a/b.txt.
  EXPECT_EQ(tree(dir_.path()),
            (std::set<std::string>{"hostile.zip", "out/", "out/ok.txt", "out/a/", "out/a/b.txt",
                                   "out/nested/", "out/nested/inner.txt"}));
  EXPECT_EQ(read_file(target_ + "/a/b.txt"), "empty component");
  EXPECT_EQ(fs::exists("/tmp/absolute.txt"), absolute_before);
}

TEST_F(UnzipTest, LinksThatStayInsideAreMadeAndNoneLeadsOut) {
  std::string zip = archive("links");
  EXPECT_EQ(os_unzip(zip.c_str(), target_.c_str(), nullptr), 0);
  EXPECT_EQ(tree(target_), (std::set<std::string>{"films/", "films/ep1.mkv", "latest.mkv -> link",
                                                  "films/top -> link", "through.txt",
                                                  "films/chain -> link", "here -> link"}));
  EXPECT_EQ(read_file(target_ + "/latest.mkv"), "episode one");
  EXPECT_EQ(read_file(target_ + "/through.txt"), "through a link");
  // "top/../.." from films would climb out through the link; it is written as "..".
  EXPECT_EQ(fs::read_symlink(target_ + "/films/chain"), "..");
  // Both sides are resolved in full, since the temporary folder may itself lie below a link.
  const fs::path root = fs::canonical(target_);
  for (const char *link : {"latest.mkv", "films/top", "films/chain", "here"}) {
    fs::path to = fs::canonical(target_ + "/" + link);
    // Finding the root at position 0 means that the resolved path starts with it.
    EXPECT_EQ(to.string().rfind(root.string(), 0), 0u) << link << " -> " << to;
  }
  EXPECT_EQ(tree(dir_.path()).count("outside"), 0u);
}

TEST_F(UnzipTest, AnEntryThatCannotBeWrittenFailsTheExtraction) {
  std::string zip = archive("names_too_long");
  std::vector<std::string> errors;
  // A local struct cannot use the variables of the test around it, so it gets the list of messages
  // through a pointer.
  struct Errors : UnpackerDelegate {
    std::vector<std::string> *seen;
    bool OverWriteOperation(const char *) override { return true; }
    void ErrorMessage(const char *text) override { seen->push_back(text); }
  } delegate;
  delegate.seen = &errors;
  Unpacker unpacker;
  unpacker.setDelegate(&delegate);
  ASSERT_TRUE(unpacker.UnzipOpenFile(zip.c_str()));
  EXPECT_EQ(unpacker.UnzipFileTo(target_.c_str(), nullptr, true), UNPACKER_ERROR);
  // Exactly one message for the whole run, although several entries were written before the
  // failure.
  EXPECT_EQ(errors, std::vector<std::string>{"Error occurs"});
  // What came before it was written, names with ':' and '?' and the link among them.
  EXPECT_EQ(read_file(target_ + "/Ep 1: Pilot.mkv"), "pilot");
  EXPECT_EQ(read_file(target_ + "/what?.txt"), "question");
  EXPECT_EQ(read_file(target_ + "/latest.mkv"), "pilot");
}

TEST_F(UnzipTest, LinksAlreadyInTheTargetAreNotWrittenThrough) {
  // A folder that holds links where entries go: a.txt links to a victim file, b links to a
  // folder outside. The link a.txt is replaced by the entry; b leads outside, so b/c.txt is
  // passed over.
  write_file(dir_.path() + "/victim.txt", "keep");
  fs::create_directories(dir_.path() + "/elsewhere");
  fs::create_symlink(dir_.path() + "/victim.txt", target_ + "/a.txt");
  fs::create_directory_symlink(dir_.path() + "/elsewhere", target_ + "/b");
  std::string zip = archive("plain");
  // An entry passed over because of a link already in the target does not fail the run either.
  EXPECT_EQ(os_unzip(zip.c_str(), target_.c_str(), nullptr), 0);
  EXPECT_EQ(read_file(dir_.path() + "/victim.txt"), "keep");
  EXPECT_FALSE(fs::is_symlink(target_ + "/a.txt"));
  EXPECT_EQ(read_file(target_ + "/a.txt"), "alpha");
  EXPECT_TRUE(fs::is_empty(dir_.path() + "/elsewhere"));
}

TEST_F(UnzipTest, GbkAndBackslashNames) {
  std::string zip = archive("gbk");
  EXPECT_EQ(os_unzip(zip.c_str(), target_.c_str(), nullptr), 0);
  EXPECT_EQ(read_file(target_ + "/中文影片.txt"), "gbk name");
  EXPECT_EQ(read_file(target_ + "/folder/inside/file.txt"), "backslashes");
  EXPECT_EQ(read_file(target_ + "/中文目录/utf8.txt"), "utf-8 name");
}

// Every case must answer 1, the result for a failure, as distinct from the -1 of a stop.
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
    // Each case gets a folder named after its archive. The check of out_lying_small below depends
    // on that name.
    std::string out = dir_.path() + "/out_" + fs::path(c.path).stem().string();
    fs::create_directories(out);
    EXPECT_EQ(os_unzip(c.path.c_str(), out.c_str(), nullptr), 1);
  }
  // A size of 0 is also the answer when the file cannot be read as an archive or does not exist.
  EXPECT_EQ(get_unzip_size((dir_.path() + "/junk.zip").c_str()), 0u);
  EXPECT_EQ(get_unzip_size((dir_.path() + "/missing.zip").c_str()), 0u);
  // The data that lied stopped at its declared size: nothing more than 100 bytes was written.
  std::error_code ec;
  uintmax_t size = fs::file_size(dir_.path() + "/out_lying_small/big.bin", ec);
  // The file may be missing altogether, which the error code reports without an exception; if it
  // is there, it must not be larger than declared.
  EXPECT_TRUE(ec || size <= 100u);
}

TEST_F(UnzipTest, SizesSumInSixtyFourBits) {
  std::string zip = archive("declared_huge");
  // Twice 0xC0000000 is 0x180000000, which a 32-bit sum would cut to 0x80000000.
  EXPECT_EQ(get_unzip_size(zip.c_str()), 2 * 0xC0000000ull);
}

TEST_F(UnzipTest, ApprovedTotalIsEnforced) {
  std::string zip = archive("plain");
  // The last argument is the approved total. 11 is one byte short and refused, while 12 in the run
  // below is exactly enough.
  EXPECT_EQ(os_unzip(zip.c_str(), target_.c_str(), nullptr, 11), 1);  // 12 bytes declared
  // A separate folder, so nothing from the refused run can affect the second one.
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
  // The false makes the unpacker ask before it replaces a file. A refusal leaves that file alone,
  // and the extraction still ends as done.
  EXPECT_EQ(unpacker.UnzipFileTo(target_.c_str(), nullptr, false), UNPACKER_DONE);
  // Only a.txt was there before the first run, so there is one question for the two files.
  EXPECT_EQ(answer.asked, 1);
  EXPECT_EQ(read_file(target_ + "/a.txt"), "old");
  answer.allow = true;
  // The archive is still open and can be extracted again without opening it anew.
  EXPECT_EQ(unpacker.UnzipFileTo(target_.c_str(), nullptr, false), UNPACKER_DONE);
  EXPECT_EQ(read_file(target_ + "/a.txt"), "alpha");
  EXPECT_TRUE(unpacker.UnzipCloseFile());
  // Closing an archive that is already closed also answers true.
  EXPECT_TRUE(unpacker.UnzipCloseFile());
  // os_unzip replaces without asking.
  write_file(target_ + "/a.txt", "old");
  EXPECT_EQ(os_unzip(zip.c_str(), target_.c_str(), nullptr), 0);
  EXPECT_EQ(read_file(target_ + "/a.txt"), "alpha");
}

// ---- stops ------------------------------------------------------------------------------------

std::atomic<int> g_blocks{0};
// The hook takes no arguments, so it reaches the test's stop flag through this pointer, which must
// be set before the hook is installed.
std::atomic<int32_t> *g_stop_at_third = nullptr;
// Runs ahead of each block. Setting the flag at the third one means that this block is refused and
// two are written.
void stop_at_third_block(void) {
  if (++g_blocks == 3) g_stop_at_third->store(1);
}

TEST_F(UnzipTest, StopBeforeAnEntryOrWithinABlock) {
  std::string zip = archive("sized", "3 100000");
  // With the flag set from the start the run answers -1 before it makes the first entry, and the
  // target stays empty.
  std::atomic<int32_t> stop{1};
  EXPECT_EQ(os_unzip(zip.c_str(), target_.c_str(), &stop), -1);
  EXPECT_TRUE(tree(target_).empty());

  stop = 0;
  // The counter is shared with the test of the second thread, so each of them starts it from 0.
  g_blocks = 0;
  g_stop_at_third = &stop;
  unpacker_set_block_hook(stop_at_third_block);
  EXPECT_EQ(os_unzip(zip.c_str(), target_.c_str(), &stop), -1);
  // Removed before the test ends, because the hook writes to a flag that lives on this stack.
  unpacker_set_block_hook(nullptr);
  // Two blocks were written before the third was refused; the partial file stays.
  EXPECT_EQ(tree(target_), (std::set<std::string>{"f000.bin"}));
  EXPECT_EQ(fs::file_size(target_ + "/f000.bin"), 2u * UNPACKER_BLOCK_SIZE);
}

// The worker stops between blocks when another thread sets the flag.
std::mutex g_mutex;
// Used with g_mutex, which guards the two flags below: the worker reports with g_reached, and the
// test releases it with g_go.
std::condition_variable g_cv;
bool g_reached = false;
bool g_go = false;
// Holds the worker ahead of the fifth block until the test has set the stop flag, so the outcome
// does not depend on timing. Other blocks pass without taking the lock.
void pause_at_fifth_block(void) {
  if (++g_blocks != 5) return;
  std::unique_lock<std::mutex> lock(g_mutex);
  g_reached = true;
  g_cv.notify_all();
  // The wait gives up the mutex while it sleeps, which lets the test's thread take it and set
  // g_go.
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
  // 99 is none of the results os_unzip gives in these tests, so it would show that the worker
  // never stored one.
  std::atomic<int32_t> result{99};
  std::thread worker([&] { result = os_unzip(zip.c_str(), target.c_str(), &stop); });
  {
    std::unique_lock<std::mutex> lock(g_mutex);
    // The condition also covers the case where the worker arrived first and its notification came
    // before this wait.
    ASSERT_TRUE(g_cv.wait_for(lock, std::chrono::seconds(60), [] { return g_reached; }));
    // Set before g_go, so the flag is already up when the worker leaves the hook and checks it for
    // the fifth block.
    stop.store(1, std::memory_order_release);
    g_go = true;
    g_cv.notify_all();
  }
  // The join makes sure that the result is stored and the worker no longer uses the hook, which is
  // removed next.
  worker.join();
  unpacker_set_block_hook(nullptr);
  EXPECT_EQ(result.load(), -1);
  // The fifth block was refused, so the first file holds the four before it.
  EXPECT_EQ(fs::file_size(target + "/f000.bin"), 4u * UNPACKER_BLOCK_SIZE);
  // A cancelled run leaves the archive itself in place.
  EXPECT_TRUE(fs::exists(zip));
}

}  // namespace
