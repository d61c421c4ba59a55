/*
 * Drives the path, file, directory, atomic replacement and fault hook calls of qv_file.h against
 * the real file system. Tests that need files work in their own TempDir and usually check a call
 * by a second route, such as fs_read_all or stat, instead of relying on the count it reports. The
 * expectations also pin how each call signals failure: an errno such as ENOENT, a QV_ERR code, or
 * a bare -1 or 1. Some tests change process-wide state (umask, file size limit, free disk source,
 * fault hook) and put it back once they are done with it, because later tests in the process share
 * it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>

#include "interface/qv_file.h"
#include "temp_dir.h"

namespace {

// Binary mode keeps the bytes exact. A file that can't be opened gives an empty string, just as an
// empty file does, so a comparison with "" says nothing about whether the file exists.
std::string fs_read_all(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The unnamed stream is destroyed at the end of the statement, which flushes and closes it, so the
// text can be read by the calls under test as soon as this returns. Old contents are truncated.
void write_text(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Each input goes through both formatters. The file form keeps a trailing separator if there was
// one; the directory form adds one if there was none. The first input has two backslashes and two
// slashes, and each run becomes a single '/': "a/b/c" with length 5 as a file, "a/b/c/" with
// length 6 as a directory.
TEST(QvPath, NormalisesSeparatorRuns) {
  struct Case {
    const char *in;
    const char *file;
    const char *dir;
  } cases[] = {
      {"a\\\\b//c", "a/b/c", "a/b/c/"},
      {"/x/", "/x/", "/x/"},
      {"\\", "/", "/"},
      {"name", "name", "name/"},
  };
  for (const Case &c : cases) {
    char out[64];
    uint32_t len = 0;
    ASSERT_EQ(qv_format_filepath(c.in, out, sizeof(out), &len), 0) << c.in;
    EXPECT_STREQ(out, c.file);
    // The reported length leaves out the terminator: "name" gives 4 here and 5 as a directory
    // path.
    EXPECT_EQ(len, strlen(c.file));
    ASSERT_EQ(qv_format_conv_dirpath(c.in, out, sizeof(out), &len), 0) << c.in;
    EXPECT_STREQ(out, c.dir);
    EXPECT_EQ(len, strlen(c.dir));
  }
}

TEST(QvPath, RejectsBadArgumentsAndSmallBuffers) {
  char out[4096];
  uint32_t len = 0;
  // 2047 characters is the longest path accepted. The buffer has 4096 bytes, so the refusal of
  // 2048 characters comes from the length limit and not from lack of room.
  std::string ok(2047, 'a'), too_long(2048, 'a');
  EXPECT_EQ(qv_format_filepath(ok.c_str(), out, sizeof(out), &len), 0);
  EXPECT_EQ(len, 2047u);
  EXPECT_EQ(qv_format_filepath(too_long.c_str(), out, sizeof(out), &len), QV_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(qv_format_filepath("", out, sizeof(out), &len), QV_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(qv_format_filepath(nullptr, out, sizeof(out), &len), QV_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(qv_format_filepath("abc", out, sizeof(out), nullptr), QV_ERR_INVALID_ARGUMENT);
  // The terminator counts towards the capacity: "abcd" needs five bytes and is refused with four,
  // while "abc" fills four exactly.
  EXPECT_EQ(qv_format_filepath("abcd", out, 4, &len), QV_ERR_BUFFER_NOT_ENOUGH);
  EXPECT_EQ(qv_format_filepath("abc", out, 4, &len), 0);
  // "abc" needs 5 bytes as a directory path: no room for the '/' in 4.
  EXPECT_EQ(qv_format_dirpath("abc", out, 4, &len), QV_ERR_EMPTY_DIR_PATH);

  // size works both ways: the capacity of the buffer goes in, the length without terminator comes
  // out. Three characters need four bytes, so 3 is refused, and 4 succeeds and comes back as 3.
  uint32_t size = 3;
  EXPECT_EQ(qv_conv_path("abc", 3, out, &size), QV_ERR_COPY_BUFFER_TOO_SMALL);
  size = 4;
  EXPECT_EQ(qv_conv_path("abc", 3, out, &size), 0);
  EXPECT_EQ(size, 3u);
  // "a//b" shrinks to "a/b", which still needs four bytes with its terminator. The shortage is
  // reported with the copy error here, not with the code qv_format_filepath uses.
  EXPECT_EQ(qv_format_conv_filepath("a//b", out, 3, &len), QV_ERR_COPY_BUFFER_TOO_SMALL);
}

TEST(QvFile, OpenFlagsCreateAndAccess) {
  qvtest::TempDir dir;
  std::string path = dir.file("f");
  int32_t fd = -1;
  // Neither read-only nor a flag value of 0 creates a file. Both checks must run before the create
  // below, while the path is still missing.
  EXPECT_EQ(qv_open_ex(path.c_str(), QV_OPEN_RDONLY, &fd), ENOENT);
  EXPECT_EQ(qv_open_ex(path.c_str(), 0, &fd), ENOENT);
  // The mode of a new file is filtered by the process umask, so the mask is pinned for this one
  // open and restored at once. Under a stricter 077 the expected 0644 would come out as 0600.
  mode_t old_mask = umask(022);
  ASSERT_EQ(qv_open_ex(path.c_str(), QV_OPEN_CREATE, &fd), 0);
  umask(old_mask);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  uint32_t n = 0;
  ASSERT_EQ(qv_write(fd, "hello world", 11, &n), 0);
  EXPECT_EQ(n, 11u);
  qv_close_ex(fd);

  // Opening never truncates; write-only (5) writes over the start.
  ASSERT_EQ(qv_open_ex(path.c_str(), QV_OPEN_CREATE | QV_OPEN_WRONLY, &fd), 0);
  char buf[16];
  EXPECT_NE(qv_read(fd, buf, sizeof(buf), &n), 0);  // not readable
  // The refused read left the position at 0, so the two bytes replace "he" and the other nine
  // stay.
  ASSERT_EQ(qv_write(fd, "HE", 2, &n), 0);
  qv_close_ex(fd);
  EXPECT_EQ(fs_read_all(path), "HEllo world");

  ASSERT_EQ(qv_open_ex(path.c_str(), QV_OPEN_RDONLY, &fd), 0);
  EXPECT_NE(qv_write(fd, "x", 1, &n), 0);  // not writable
  // Offset 6 of "HEllo world" is the 'w', so five bytes from there reach exactly to the end of the
  // file.
  ASSERT_EQ(qv_pread(fd, buf, 5, 6, &n), 0);
  EXPECT_EQ(std::string(buf, n), "world");
  EXPECT_EQ(qv_pread(fd, nullptr, 5, 0, &n), QV_ERR_INVALID_ARGUMENT);
  // The position set here is the one qv_read starts from: skipping "HE" makes the next three bytes
  // "llo".
  ASSERT_EQ(qv_setfilepos(fd, 2), 0);
  ASSERT_EQ(qv_read(fd, buf, 3, &n), 0);
  EXPECT_EQ(std::string(buf, n), "llo");
  uint64_t size = 0;
  ASSERT_EQ(qv_filesize(fd, &size), 0);
  EXPECT_EQ(size, 11u);
  qv_close_ex(fd);
}

// Long writes go out in pieces: every byte lands at its place, and a piece the system cuts short
// ends the call with the count written so far (the file size limit cuts one here).
TEST(QvFile, LongWritesLandWholeAndAShortPieceReportsItsCount) {
  qvtest::TempDir dir;
  std::string path = dir.file("f");
  int32_t fd = -1;
  ASSERT_EQ(qv_open_ex(path.c_str(), QV_OPEN_CREATE, &fd), 0);
  // Seven bytes beyond 1 MiB make the length uneven, so the last piece of a write split at a round
  // size is a short one.
  std::string data(1024 * 1024 + 7, '\0');
  // i * 131 repeats every 256 bytes, which alone would hide a piece that landed a multiple of 256
  // away from its place. Adding i / 4099 shifts the pattern by one every 4099 bytes, so such a
  // displacement shows.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + i / 4099);
  uint32_t count = 0;
  ASSERT_EQ(qv_pwrite_unflushed(fd, data.data(), static_cast<uint32_t>(data.size()), 5, &count), 0);
  EXPECT_EQ(count, data.size());
  // The write starts at offset 5 of an empty file, and the gap before it reads back as five zero
  // bytes.
  EXPECT_EQ(fs_read_all(path), std::string(5, '\0') + data);

  struct rlimit old_limit {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // The default action of SIGXFSZ ends the process. With the signal ignored, a write beyond the
  // limit fails with EFBIG instead, which is the result the test wants to see.
  void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = old_limit;
  // Lowering just the soft limit lets the process raise it again afterwards; an unprivileged
  // process could not undo a lowered hard limit.
  limit.rlim_cur = 100000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  int32_t small = -1;
  ASSERT_EQ(qv_open_ex(dir.file("g").c_str(), QV_OPEN_CREATE, &small), 0);
  // This write crosses the limit, so 100000 of the 200000 bytes land and the call still returns 0.
  // The next one carries on from count, starts right at the limit and can't place a single byte,
  // so there the error itself comes back.
  int32_t first = qv_pwrite_unflushed(small, data.data(), 200000, 0, &count);
  uint32_t again = 0;
  int32_t second = qv_pwrite_unflushed(small, data.data() + count, 200000 - count, count, &again);
  // Results are held in variables and judged after the limit and the handler are back, so a
  // failure report is not itself written under the lowered limit.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(count, 100000u);
  EXPECT_EQ(second, EFBIG);
  EXPECT_EQ(fs_read_all(dir.file("g")), data.substr(0, 100000));
  qv_close_ex(small);
  qv_close_ex(fd);
}

TEST(QvFile, EnlargeGrowsOneMebibyteAtATimeWithRealSpace) {
  qvtest::TempDir dir;
  int32_t fd = -1;
  ASSERT_EQ(qv_open_ex(dir.file("big").c_str(), QV_OPEN_CREATE, &fd), 0);
  const uint64_t target = 2621440;  // 2.5 MiB
  uint64_t current = 0;
  uint64_t steps[3];
  // A call grows the file by at most 1 MiB and reports the size reached, so callers repeat it
  // until current equals the target. Here the third step adds just the remaining 524288 bytes.
  for (uint64_t &s : steps) {
    ASSERT_EQ(qv_enlarge_file(fd, target, &current), 0);
    s = current;
  }
  EXPECT_EQ(steps[0], 1048576u);
  EXPECT_EQ(steps[1], 2097152u);
  EXPECT_EQ(steps[2], target);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), target);
  // st_blocks counts units of 512 bytes, so the target needs at least 5120 of them. A file
  // extended by its size alone would be sparse: it would pass the st_size check and fail this one.
  EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, target);  // blocks are reserved
  // Growing never overwrites bytes that are already there.
  uint32_t n = 0;
  ASSERT_EQ(qv_pwrite(fd, "data", 4, target - 4, &n), 0);
  ASSERT_EQ(qv_enlarge_file(fd, target + 10, &current), 0);
  char buf[4];
  ASSERT_EQ(qv_pread(fd, buf, 4, target - 4, &n), 0);
  EXPECT_EQ(std::string(buf, 4), "data");
  qv_close_ex(fd);
}

TEST(QvFile, WriteSaveToBufferCombinesWrites) {
  qvtest::TempDir dir;
  std::string path = dir.file("out");
  int32_t fd = -1;
  ASSERT_EQ(qv_open_ex(path.c_str(), QV_OPEN_CREATE, &fd), 0);
  // The caller owns the buffer and its fill count and hands both to each call. Eight bytes hold
  // one five-byte piece but not two.
  char buffer[8];
  uint32_t used = 0;
  ASSERT_EQ(qv_write_save_to_buffer(fd, buffer, sizeof(buffer), &used, "abcde", 5), 0);
  EXPECT_EQ(used, 5u);
  // Nothing reaches the file while the data fits, so whoever uses the buffer must still write out
  // what is left in it at the end.
  EXPECT_EQ(fs_read_all(path), "");
  // 5 + 5 exceeds 8, so the held "abcde" is written first and "fghij" takes its place. The count
  // is 5 again, but for different bytes.
  ASSERT_EQ(qv_write_save_to_buffer(fd, buffer, sizeof(buffer), &used, "fghij", 5), 0);
  EXPECT_EQ(fs_read_all(path), "abcde");
  EXPECT_EQ(used, 5u);
  // Larger than the whole buffer: flushed buffer, then written directly.
  ASSERT_EQ(qv_write_save_to_buffer(fd, buffer, sizeof(buffer), &used, "0123456789", 10), 0);
  EXPECT_EQ(used, 0u);
  // The held "fghij" has to go out before the ten digits, or the file would be out of order.
  EXPECT_EQ(fs_read_all(path), "abcdefghij0123456789");
  qv_close_ex(fd);
}

TEST(QvFile, FreeSpaceKeepsTheReserve) {
  // Static storage is needed because the lambda below becomes a plain function pointer and so
  // can't capture a local variable.
  static uint32_t free_kb;
  qv_set_free_disk_source([](const char *, uint32_t *kb) -> int32_t {
    *kb = free_kb;
    return 0;
  });
  // Sizes are in KiB and 102400 of them, 100 MiB, must stay free. Of 102410, a request for 10
  // leaves exactly the reserve and passes; one for 19 leaves 102391 and is refused.
  free_kb = 102400 + 10;
  EXPECT_EQ(qv_check_enough_free_disk("/", 10), 0);
  EXPECT_EQ(qv_check_enough_free_disk("/", 19), QV_ERR_NO_ENOUGH_DISK);
  // One below the reserve is refused even when nothing is asked for.
  free_kb = 102399;
  EXPECT_EQ(qv_check_enough_free_disk("/", 0), QV_ERR_NO_ENOUGH_DISK);
  // Adding the reserve to this request in 32 bits would wrap to 102399, and the check would then
  // seem to pass.
  free_kb = UINT32_MAX;
  EXPECT_EQ(qv_check_enough_free_disk("/", UINT32_MAX), QV_ERR_NO_ENOUGH_DISK);  // no overflow
  qv_set_free_disk_source([](const char *, uint32_t *) -> int32_t { return EIO; });
  EXPECT_EQ(qv_check_enough_free_disk("/", 1), EIO);
  // Null brings back the built-in source, so the queries below reach the actual disk.
  qv_set_free_disk_source(nullptr);

  uint32_t kb = 0;
  EXPECT_EQ(qv_get_free_disk("/", &kb), 0);
  EXPECT_GT(kb, 0u);
  EXPECT_EQ(qv_get_free_disk("/no/such/folder", &kb), ENOENT);
}

TEST(QvDir, MkdirCreatesParents) {
  qvtest::TempDir dir;
  // With "x" already there, qv_mkdir has to step over an existing parent before it makes "y" and
  // "z". The trailing separator in the path must not lead to an extra level.
  ASSERT_EQ(mkdir(dir.file("x").c_str(), 0777), 0);
  std::string path = dir.file("x/y/z/");
  ASSERT_EQ(qv_mkdir(path.c_str()), 0);
  EXPECT_EQ(qv_dir_exist(dir.file("x/y").c_str()), 1);
  EXPECT_EQ(qv_dir_exist(dir.file("x/y/z").c_str()), 1);
  // A folder that already exists counts as success, so callers need not test for it first.
  EXPECT_EQ(qv_mkdir(path.c_str()), 0);
  EXPECT_EQ(qv_ensure_path_exist(dir.file("p/q").c_str()), 0);
  EXPECT_EQ(qv_dir_exist(dir.file("p/q").c_str()), 1);
  write_text(dir.file("file"), "x");
  EXPECT_NE(qv_mkdir(dir.file("file").c_str()), 0);  // a file is in the way
  EXPECT_EQ(qv_mkdir(""), QV_ERR_INVALID_ARGUMENT);
}

TEST(QvDir, ListsEntriesCountingFirst) {
  qvtest::TempDir dir;
  for (const char *name : {"a", "b", "c", "d"}) write_text(dir.file(name), name);
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0777), 0);
  uint32_t count = 0;
  // A null list with capacity 0 asks for the number alone. The five are four files and "sub"; "."
  // and ".." are left out.
  ASSERT_EQ(qv_get_sub_files(dir.path().c_str(), nullptr, 0, &count), 0);
  EXPECT_EQ(count, 5u);
  QV_FILE_ENTRY entries[5];
  // Four places for five entries is an error, not a shortened list. A caller that counts first
  // must be ready for this if the folder grows in between.
  EXPECT_EQ(qv_get_sub_files(dir.path().c_str(), entries, 4, &count), QV_ERR_BUFFER_NOT_ENOUGH);
  ASSERT_EQ(qv_get_sub_files(dir.path().c_str(), entries, 5, &count), 0);
  int dirs = 0;
  for (const QV_FILE_ENTRY &e : entries) {
    if (e._is_dir) {
      ++dirs;
      EXPECT_STREQ(e._name, "sub");
    }
  }
  EXPECT_EQ(dirs, 1);
  EXPECT_EQ(qv_get_sub_files(dir.file("missing").c_str(), nullptr, 0, &count), -1);
}

// A tree with a symbolic link to a folder outside it: deleting the tree removes the link only.
class TreeDelete : public ::testing::Test {
 protected:
  void SetUp() override {
    // The link sits one level below the root, so a deletion meets it while descending. "keep" has
    // to exist before the file is put in it, and qv_mkdir has to build the branches before they
    // are filled.
    ASSERT_EQ(mkdir(outside.file("keep").c_str(), 0777), 0);
    write_text(outside.file("keep/precious"), "1");
    root = tree.file("root");
    ASSERT_EQ(qv_mkdir((root + "/a/b").c_str()), 0);
    write_text(root + "/a/b/f", "x");
    write_text(root + "/g", "y");
    ASSERT_EQ(symlink(outside.file("keep").c_str(), (root + "/a/link").c_str()), 0);
  }
  qvtest::TempDir tree, outside;
  std::string root;
};

TEST_F(TreeDelete, RecursiveRmdirDoesNotFollowLinks) {
  EXPECT_EQ(qv_recursive_rmdir(root.c_str()), 0);
  EXPECT_EQ(qv_file_exist(root.c_str()), 0);
  EXPECT_EQ(fs_read_all(outside.file("keep/precious")), "1");
  // Once the tree is gone the same call gives 1, whereas qv_delete_dir reports a missing folder
  // with -1.
  EXPECT_EQ(qv_recursive_rmdir(root.c_str()), 1);
}

TEST_F(TreeDelete, DeleteDirDoesNotFollowLinks) {
  EXPECT_EQ(qv_delete_dir(root.c_str()), 0);
  EXPECT_EQ(qv_file_exist(root.c_str()), 0);
  EXPECT_EQ(fs_read_all(outside.file("keep/precious")), "1");
  EXPECT_EQ(qv_delete_dir(root.c_str()), -1);
}

TEST_F(TreeDelete, RecursiveRmdirOnALinkRefuses) {
  std::string link = tree.file("to-outside");
  ASSERT_EQ(symlink(outside.file("keep").c_str(), link.c_str()), 0);
  // Here the link is the starting point itself. It is refused with 1, the result a missing folder
  // gives too, and the folder behind it keeps its file.
  EXPECT_EQ(qv_recursive_rmdir(link.c_str()), 1);
  EXPECT_EQ(fs_read_all(outside.file("keep/precious")), "1");
}

TEST(QvFile, RenameMoveCopyAndDelete) {
  qvtest::TempDir dir;
  std::string a = dir.file("a"), b = dir.file("b"), c = dir.file("c");
  write_text(a, "alpha");
  write_text(b, "beta");
  // Renaming refuses an existing target and leaves it as it was, which is the difference from the
  // move below.
  EXPECT_EQ(qv_rename_file(a.c_str(), b.c_str()), -1);
  EXPECT_EQ(fs_read_all(b), "beta");
  EXPECT_EQ(qv_rename_file(a.c_str(), c.c_str()), 0);
  EXPECT_EQ(qv_file_exist(a.c_str()), 0);
  EXPECT_EQ(qv_move_file(c.c_str(), b.c_str()), 0);  // move replaces
  EXPECT_EQ(fs_read_all(b), "alpha");
  EXPECT_EQ(qv_move_file(c.c_str(), a.c_str()), -1);                     // source gone
  // The two strings differ, and match only after "//" has been reduced to "/", so the comparison
  // has to be made on normalised paths.
  EXPECT_EQ(qv_move_file(b.c_str(), (dir.path() + "//b").c_str()), -1);  // same path

  // 0600 differs from the mode a new file normally gets, so finding it on "d" shows that the copy
  // carries the mode over.
  chmod(b.c_str(), 0600);
  std::string big(200000, 'z');
  write_text(a, big);
  write_text(c, std::string(300000, 'q'));  // a longer old file must not leave a tail
  EXPECT_EQ(qv_copy_file(a.c_str(), c.c_str()), 0);
  EXPECT_EQ(fs_read_all(c), big);
  EXPECT_EQ(qv_copy_file(b.c_str(), dir.file("d").c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat(dir.file("d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(qv_copy_file(dir.file("none").c_str(), dir.file("e").c_str()), -1);
  // Source and target are one file here. Truncating the target for writing would wipe the data
  // still to be read, so the call has to refuse.
  EXPECT_EQ(qv_copy_file(a.c_str(), a.c_str()), -1);

  uint64_t size = 0;
  uint32_t mtime = 0;
  ASSERT_EQ(qv_get_file_size_and_modified_time(a.c_str(), &size, &mtime), 0);
  EXPECT_EQ(size, big.size());
  EXPECT_GT(mtime, 0u);
  // Both outputs are optional; with two nulls the call still tells whether the file is there.
  EXPECT_EQ(qv_get_file_size_and_modified_time(a.c_str(), nullptr, nullptr), 0);
  EXPECT_EQ(qv_get_file_size_and_modified_time(dir.file("none").c_str(), &size, &mtime), -1);

  EXPECT_EQ(qv_delete_file(a.c_str()), 0);
  EXPECT_EQ(qv_delete_file(a.c_str()), ENOENT);
}

TEST(QvFile, AtomicReplacementKeepsOldFileUntilCommit) {
  qvtest::TempDir dir;
  std::string path = dir.file("settings.cfg");
  write_text(path, "old");
  chmod(path.c_str(), 0600);
  QV_ATOMIC_FILE f;
  ASSERT_EQ(qv_atomic_file_open(path.c_str(), &f), 0);
  uint32_t n = 0;
  ASSERT_EQ(qv_write(f._fd, "new contents", 12, &n), 0);
  // Writes go to f._fd, which is not the file at path, so a reader sees the complete old contents
  // until the commit puts the new ones in place.
  EXPECT_EQ(fs_read_all(path), "old");
  ASSERT_EQ(qv_atomic_file_commit(&f), 0);
  EXPECT_EQ(fs_read_all(path), "new contents");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The replacement takes the mode of the file it replaces; otherwise a private file would become
  // readable to others on its first save.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The same structure can be opened again after a commit. This round is aborted, and the
  // half-written text must not show.
  ASSERT_EQ(qv_atomic_file_open(path.c_str(), &f), 0);
  ASSERT_EQ(qv_write(f._fd, "half", 4, &n), 0);
  ASSERT_EQ(qv_atomic_file_abort(&f), 0);
  EXPECT_EQ(fs_read_all(path), "new contents");

  // The one-call form also works when the target does not exist yet.
  ASSERT_EQ(qv_write_file_atomic(dir.file("other").c_str(), "abc", 3), 0);
  EXPECT_EQ(fs_read_all(dir.file("other")), "abc");
  uint32_t count = 0;
  ASSERT_EQ(qv_get_sub_files(dir.path().c_str(), nullptr, 0, &count), 0);
  EXPECT_EQ(count, 2u);  // no temporary file left behind
}

TEST(QvFile, NameValidator) {
  struct Case {
    // Bytes above 0x7F, as in the UTF-8 name, must be accepted: a test for control characters on a
    // signed char would see them as negative and reject them. "..." passes because just "." and
    // ".." have a special meaning. The \x01 case is split into two literals because a hex escape
    // would otherwise swallow the 'b' as another digit.
    const char *name;
    int32_t valid;
  } cases[] = {
      {"movie.part1.mkv", 1},
      {"a b", 1},
      {"\xE7\x94\xB5\xE5\xBD\xB1", 1},
      {"", 0},
      {".", 0},
      {"..", 0},
      {"a:b", 0},
      {"a\tb", 0},
      {"a/b", 0},
      {"a\\b", 0},
      {"a<b", 0},
      {"a>b", 0},
      {"a|b", 0},
      {"a\"b", 0},
      {"a*b", 0},
      {"a?b", 0},
      {"a\rb", 0},
      {"a\nb", 0},
      {"a\x01"
       "b",
       0},
      {"...", 1},
  };
  for (const Case &c : cases) EXPECT_EQ(qv_is_file_name_valid(c.name), c.valid) << c.name;
  EXPECT_EQ(qv_is_file_name_valid(nullptr), 0);
}

TEST(QvFile, ExistenceAndWritableProbe) {
  qvtest::TempDir dir;
  std::string link = dir.file("dangling");
  // The link's target is missing, yet the name itself is taken, so qv_file_exist says 1 without
  // following it, while qv_dir_exist finds no folder behind it.
  ASSERT_EQ(symlink("/no/such/target", link.c_str()), 0);
  EXPECT_EQ(qv_file_exist(link.c_str()), 1);
  EXPECT_EQ(qv_dir_exist(link.c_str()), 0);
  EXPECT_EQ(qv_dir_exist(dir.path().c_str()), 1);
  EXPECT_EQ(qv_file_exist(""), 0);
  // The name is beyond the 2047 characters qv_format_filepath takes. These queries have no error
  // result, so the answer is simply 0.
  EXPECT_EQ(qv_file_exist(std::string(3000, 'a').c_str()), 0);

  EXPECT_EQ(qv_test_path_writable((dir.path() + "/").c_str()), 0);
  // The probe must leave nothing behind in the folder it tried.
  EXPECT_EQ(qv_file_exist(dir.file("vzm_test_0").c_str()), 0);
  EXPECT_EQ(qv_test_path_writable(""), -1);
  EXPECT_EQ(qv_test_path_writable(nullptr), -1);
  EXPECT_EQ(qv_test_path_writable(dir.file("missing/").c_str()), ENOENT);
}

TEST(QvFile, Streams) {
  qvtest::TempDir dir;
  std::string path = dir.file("lines");
  FILE *f = nullptr;
  ASSERT_EQ(qv_fopen(path.c_str(), "w", &f), 0);
  ASSERT_EQ(qv_fputs("one\ntwo\n", f), 0);
  ASSERT_EQ(qv_fclose(f), 0);
  ASSERT_EQ(qv_fopen(path.c_str(), "r", &f), 0);
  char line[16];
  // The newline stays in the line. After two lines the third read hits the end of the file and
  // gives -1.
  ASSERT_EQ(qv_fgets(line, sizeof(line), f), 0);
  EXPECT_STREQ(line, "one\n");
  ASSERT_EQ(qv_fgets(line, sizeof(line), f), 0);
  EXPECT_EQ(qv_fgets(line, sizeof(line), f), -1);
  qv_fclose(f);
  EXPECT_EQ(qv_fopen(dir.file("none").c_str(), "r", &f), ENOENT);
}

// The fault seam: an error fails the call untouched, a lowered length makes a short count.
TEST(QvFile, FaultHookFailsOrShortensCalls) {
  qvtest::TempDir dir;
  std::string path = dir.file("f");
  int32_t fd = -1;
  ASSERT_EQ(qv_open_ex(path.c_str(), QV_OPEN_CREATE, &fd), 0);
  // Static so the captureless lambda can reach it. With 0 the hook lets calls through unchanged.
  static int32_t mode = 0;
  // The hook is consulted before the operation: a nonzero return becomes the result of the call,
  // and a smaller *length limits how much is transferred.
  qv_set_file_fault_hook([](int32_t op, const char *, int32_t, uint64_t, uint32_t *length) {
    if (mode == 1 && op == QV_FILE_OP_WRITE) return ENOSPC;
    if (mode == 2) *length = 3;
    if (mode == 3 && op == QV_FILE_OP_OPEN) return EACCES;
    return 0;
  });
  uint32_t count = 0;
  mode = 1;
  EXPECT_EQ(qv_pwrite(fd, "abcdef", 6, 0, &count), ENOSPC);
  // size starts at 1, so the 0 expected below must have been stored by the call. It shows that the
  // failed write added nothing.
  uint64_t size = 1;
  ASSERT_EQ(qv_filesize(fd, &size), 0);
  EXPECT_EQ(size, 0u);
  mode = 2;
  // A short transfer still returns 0, so callers have to compare count with what they asked for.
  EXPECT_EQ(qv_pwrite(fd, "abcdef", 6, 0, &count), 0);
  EXPECT_EQ(count, 3u);
  char back[6] = {};
  EXPECT_EQ(qv_pread(fd, back, 6, 0, &count), 0);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(std::string(back, 3), "abc");
  mode = 3;
  int32_t other = -1;
  EXPECT_EQ(qv_open_ex(path.c_str(), 0, &other), EACCES);
  // The hook is shared by the whole process and must be removed before other tests open files. The
  // same open then succeeds, so the EACCES came from the hook.
  qv_set_file_fault_hook(nullptr);
  EXPECT_EQ(qv_open_ex(path.c_str(), 0, &other), 0);
  qv_close_ex(other);
  // The owner-only mode of resume files.
  ASSERT_EQ(qv_file_set_owner_only(fd), 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  qv_close_ex(fd);
}

}  // namespace
