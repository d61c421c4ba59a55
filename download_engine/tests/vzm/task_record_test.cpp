// Task heads built from create records on a real folder: derived names made free, stored URLs,
// names that collide, BT file choice, renames and cache-folder moves through the task list's
// indexes; eigenvalues checked against an independent Python computation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "vzm/download_manager/download_task_inner.h"
#include "vzm/download_manager/task_store.h"
#include "vzm/wz_torrent_parser/wz_torrent_parser.h"

namespace {

// Collects everything the command writes to standard output, reading until fread returns 0, then
// strips trailing newlines so the text can be compared directly with std::to_string or hex output.
// The exit status is not examined, and a command that prints nothing yields an empty string.
std::string run(const std::string &command) {
  std::string out;
  FILE *pipe = popen(command.c_str(), "r");
  char buffer[256];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The arguments go through a shell as they stand, so callers put single quotes around URLs,
// folders and names; without them the "|" in an ed2k link would start a pipeline.
std::string python_eigenvalue(const std::string &args) {
  return run(std::string("/usr/bin/python3 ") + TASK_EIGENVALUE_PY + " " + args);
}

// Writes the high half of each byte first, in lower case, so a 20-byte eigenvalue becomes 40
// characters; 0xAB gives "ab".
std::string hex(const uint8_t *bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

// The temporary stream is destroyed at the end of the statement, so the one-byte file is written
// and closed before the caller goes on.
void touch(const std::string &path) {
  std::ofstream(path) << "x";
}

class TaskRecordTest : public ::testing::Test {
 protected:
  // The indexes are shared state outside the fixture, so each test starts them afresh. The folder
  // has to exist before a head is created, because a disk task in a missing folder is refused with
  // 102438.
  void SetUp() override {
    dt_task_index_init();
    folder_ = dir_.path() + "/downloads";
    mkdir(folder_.c_str(), 0755);
  }
  // Every head that create() kept is released here, while the indexes still exist. Tests that wrap
  // a head with dt_init_task therefore release only the task and leave the head to this loop.
  void TearDown() override {
    for (task_info *head : heads_) dt_uninit_task_info(head);
    dt_task_index_uninit();
  }

  // The parameter struct holds plain pointers: the URL text is kept in urls_, but the folder
  // string belongs to the caller and must outlive the create() call.
  vzm_create_task_param url_param(const std::string &url, const std::string *folder = nullptr) {
    urls_.push_back(url);
    // Zeroing leaves the optional inputs (file name, user data, flags, file indices) unset, which
    // is what makes the engine derive a name from the URL.
    vzm_create_task_param p = {};
    p._task_type = DT_TASK_TYPE_URL;
    const std::string &f = folder != nullptr ? *folder : folder_;
    p._path = f.c_str();
    p._path_len = static_cast<uint32_t>(f.size());
    p._url = urls_.back().c_str();
    p._url_len = static_cast<uint32_t>(urls_.back().size());
    return p;
  }

  // Builds a head; on success it is kept for release and, with an id, put into the indexes as
  // the task list does once the task is in the list.
  int32_t create(const vzm_create_task_param &p, task_info **out = nullptr, uint32_t id = 0,
                 uint32_t *existing = nullptr) {
    task_info *head = nullptr;
    uint32_t existing_id = 0;
    const int32_t ret = dt_init_task_info(&p, &head, &existing_id);
    // Passed on before the result is checked, since the id matters when creation fails: 102409
    // reports which task already holds the download.
    if (existing != nullptr) *existing = existing_id;
    if (ret == 0) {
      heads_.push_back(head);
      // With id 0 the head stays out of the indexes, so later creations see neither its name nor
      // its eigenvalue. The id is set before the insertion because index lookups hand it back.
      if (id != 0) {
        head->_id = id;
        EXPECT_EQ(dt_add_task_to_indexes(head), 0);
      }
    }
    if (out != nullptr) *out = head;
    return ret;
  }

  static std::string name_of(const task_info *head) { return dt_get_full_task_name(head); }
  // The common head is the start of a larger record whose layout depends on the task type, so this
  // cast is right only for p2sp heads; BT heads are read as bt_task.
  static std::string url_of(const task_info *head) {
    return reinterpret_cast<const p2sp_task *>(head)->_url;
  }

  qvtest::TempDir dir_;
  std::string folder_;
  // Backing store for the strings that parameters point to: URLs, and also the file names and seed
  // paths added by other helpers.
  std::vector<std::string> urls_;
  std::vector<task_info *> heads_;
};

TEST_F(TaskRecordTest, DerivedNamesAreMadeFree) {
  touch(folder_ + "/movie.mp4");
  task_info *head = nullptr;
  ASSERT_EQ(create(url_param("http://example.com/v/movie.mp4"), &head), 0);
  // movie.mp4 exists on disk, so the first try puts a 0 before the extension.
  EXPECT_EQ(name_of(head), "movie0.mp4");
  EXPECT_EQ(head->_flags & DT_FLAG_NAME_FIXED, 0);
  // Takes movie0 to movie7, which leaves 8 as the first free digit.
  for (int i = 0; i < 8; ++i) touch(folder_ + "/movie" + std::to_string(i) + ".mp4");
  ASSERT_EQ(create(url_param("http://example.com/w/movie.mp4"), &head), 0);
  EXPECT_EQ(name_of(head), "movie8.mp4");
  touch(folder_ + "/movie8.mp4.qz");  // a download in progress holds the name too
  // The search stops after the digit 8: movie.mp4 and movie0 to movie8 are now taken, and creation
  // fails although movie9.mp4 is free.
  EXPECT_EQ(create(url_param("http://example.com/x/movie.mp4")), 102416);
  // A name taken by another task (not by a file) counts the same.
  ASSERT_EQ(create(url_param("http://example.com/a/clip.avi"), &head, 7), 0);
  EXPECT_EQ(name_of(head), "clip.avi");
  ASSERT_EQ(create(url_param("http://example.com/b/clip.avi"), &head), 0);
  EXPECT_EQ(name_of(head), "clip0.avi");
  // Without an extension the name grows by a digit per try.
  touch(folder_ + "/download");
  // The second try extends the first one instead of replacing its digit: "download0" is taken, so
  // 1 is appended to give "download01", not "download1".
  touch(folder_ + "/download0");
  ASSERT_EQ(create(url_param("http://example.com/get/download"), &head), 0);
  EXPECT_EQ(name_of(head), "download01");
  // A host name's last label counts as its extension.
  touch(folder_ + "/example.com");
  ASSERT_EQ(create(url_param("http://example.com/"), &head), 0);
  EXPECT_EQ(name_of(head), "example0.com");
}

TEST_F(TaskRecordTest, StoredUrlsAndTheirEigenvalues) {
  // A zero code means the head is created with the stored form shown; otherwise creation must fail
  // with that code. Only four letters of the scheme are lowered, which is why "HTTPS" is stored as
  // "httpS".
  struct {
    std::string url;
    int32_t code;
    std::string stored;
  } rows[] = {
      {"HTTP://example.com/a.mp4", 0, "http://example.com/a.mp4"},
      {"HTTPS://example.com/b.mp4", 0, "httpS://example.com/b.mp4"},
      {"http://example.com/c%7Cd.mp4", 0, "http://example.com/c|d.mp4"},
      {"ftp://files.example.com/pub/e.iso", 0, "ftp://files.example.com/pub/e.iso"},
      {"ED2K://|file|f.avi|10|h|/", 0, "ed2k://|file|f.avi|10|h|/"},
      {"http://a.b/", 0, "http://a.b/"},
      {"http://a", 102439, ""},                    // under 9 bytes
      {"gopher://example.com/g.mp4", 102439, ""},  // unknown scheme
      {"http://localhost/h.mp4", 102439, ""},      // does not parse
      {"quorvan://YWJj", 102439, ""},              // parses but names no file
  };
  for (const auto &r : rows) {
    task_info *head = nullptr;
    ASSERT_EQ(create(url_param(r.url), &head), r.code) << r.url;
    // A refused URL leaves no head to inspect.
    if (r.code != 0) continue;
    EXPECT_EQ(url_of(head), r.stored) << r.url;
    EXPECT_EQ(head->_url_len, r.stored.size());
    // The eigenvalue is formed before the scheme is lowered, after "%7C" became "|".
    std::string hashed = r.url;
    const size_t bar = hashed.find("%7C");
    if (bar != std::string::npos) hashed.replace(bar, 3, "|");
    EXPECT_EQ(hex(head->_eigenvalue, 20), python_eigenvalue("url '" + hashed + "'")) << r.url;
  }
}

TEST_F(TaskRecordTest, FileNameEigenvaluesMatchTheReference) {
  // The rows cover a folder with and without a trailing slash, multi-byte UTF-8 text and a name at
  // the 255-byte limit.
  const std::pair<std::string, std::string> rows[] = {
      {"/tmp/downloads", "movie.mp4"},
      {"./", "a"},
      {"/media/电影/", "第一集.mkv"},
      {"/x", std::string(255, 'n')},
  };
  for (const auto &r : rows) {
    // Lengths are counted in bytes, not characters, so the Chinese names are passed with their
    // full UTF-8 size.
    const uint32_t value =
        dt_generate_file_name_eigenvalue(r.first.data(), static_cast<uint32_t>(r.first.size()),
                                         r.second.data(), static_cast<uint32_t>(r.second.size()));
    EXPECT_EQ(std::to_string(value), python_eigenvalue("name '" + r.first + "' '" + r.second + "'"))
        << r.second;
  }
  task_info *head = nullptr;
  // Checks the value kept in a head as well as the bare function: it must be formed from the
  // task's folder and the name derived from the URL.
  ASSERT_EQ(create(url_param("http://example.com/第一集.mkv"), &head), 0);
  EXPECT_EQ(std::to_string(head->_file_name_eigenvalue),
            python_eigenvalue("name '" + folder_ + "' '第一集.mkv'"));
}

TEST_F(TaskRecordTest, CallerNamesAndFolders) {
  const std::string other = dir_.path() + "/other";
  mkdir(other.c_str(), 0755);
  // Adds a caller-chosen name to a URL parameter; the name's text is kept in urls_ beside the URL.
  auto named = [&](const std::string &url, const std::string &name, const std::string *folder) {
    vzm_create_task_param p = url_param(url, folder);
    urls_.push_back(name);
    p._file_name = urls_.back().c_str();
    p._file_name_len = static_cast<uint32_t>(urls_.back().size());
    return p;
  };
  task_info *head = nullptr;
  ASSERT_EQ(create(named("http://example.com/1.mp4", "film.mp4", nullptr), &head, 1), 0);
  EXPECT_EQ(name_of(head), "film.mp4");
  // A name given by the caller is marked as fixed, unlike one derived from the URL.
  EXPECT_NE(head->_flags & DT_FLAG_NAME_FIXED, 0);
  // A given name is not altered to make it free, so a clash is an error here where a derived name
  // would have gained a digit.
  EXPECT_EQ(create(named("http://example.com/2.mp4", "film.mp4", nullptr)), 102416);
  // The same name is accepted in another folder because the name index is keyed by folder and name
  // together.
  EXPECT_EQ(create(named("http://example.com/2.mp4", "film.mp4", &other), &head, 2), 0);
  // The same download again: 102409 with the holder's id.
  uint32_t existing = 0;
  // The URL's eigenvalue decides this, so a different name and folder do not make it a new
  // download.
  EXPECT_EQ(create(named("http://example.com/1.mp4", "x.mp4", &other), nullptr, 0, &existing),
            102409);
  EXPECT_EQ(existing, 1u);
  // The name rule: separators become "_"; names that stay invalid are refused.
  ASSERT_EQ(create(named("http://example.com/3.mp4", "../a/b.mp4", nullptr), &head), 0);
  EXPECT_EQ(name_of(head), ".._a_b.mp4");
  // ".." contains no separator to replace, so the rule cannot turn it into a usable name.
  EXPECT_EQ(create(named("http://example.com/4.mp4", "..", nullptr)), 102444);
  // One byte over the 255-byte limit; a given name is refused for its length, not shortened.
  EXPECT_EQ(create(named("http://example.com/4.mp4", std::string(256, 'n'), nullptr)), 102444);
  // Folders: missing, empty, too long.
  const std::string missing = dir_.path() + "/missing";
  EXPECT_EQ(create(named("http://example.com/5.mp4", "f.mp4", &missing)), 102438);
  const std::string empty;
  vzm_create_task_param p = named("http://example.com/5.mp4", "f.mp4", &empty);
  EXPECT_EQ(create(p), 102438);
  // A no-disk task needs no existing folder.
  p = named("http://example.com/6.mp4", "f.mp4", &missing);
  // Bit 1 of the request's flags asks for a no-disk task and shows up in the head as
  // DT_FLAG_NO_DISK.
  p._flags = 1;
  ASSERT_EQ(create(p, &head), 0);
  EXPECT_NE(head->_flags & DT_FLAG_NO_DISK, 0);
  // Content-id tasks: the id text names the file; GCID tasks need a size.
  const std::string cid(40, 'A');
  const std::string gcid = "0123456789abcdef0123456789ABCDEF01234567";
  vzm_create_task_param c = {};
  c._task_type = DT_TASK_TYPE_CID;
  c._path = folder_.c_str();
  c._path_len = static_cast<uint32_t>(folder_.size());
  c._cid = cid.c_str();
  ASSERT_EQ(create(c, &head), 0);
  EXPECT_EQ(name_of(head), cid);
  // The 40 hex digits are packed into 20 bytes, so each pair "AA" becomes 0xAA.
  EXPECT_EQ(head->_eigenvalue[0], 0xAA);
  c._task_type = DT_TASK_TYPE_CID_GCID;
  c._gcid = gcid.c_str();
  // _file_size is still 0 here; the same request succeeds once a size is set.
  EXPECT_EQ(create(c), 102441);
  c._file_size = 1000;
  ASSERT_EQ(create(c, &head), 0);
  // The id text is used as the name with its mixed letter case kept.
  EXPECT_EQ(name_of(head), gcid);
  EXPECT_NE(head->_flags & DT_FLAG_QCID, 0);
  // The right length but not hex digits, so it is refused with the same code as an id that is too
  // short.
  const std::string bad(40, 'z');
  c._gcid = bad.c_str();
  EXPECT_EQ(create(c), 102448);
  // A content id shorter than 40 characters, in a heap buffer of its own size, is refused without
  // being read past its end.
  std::vector<char> short_cid = {'A', 'B', 'C', 'D', 'E', '\0'};
  c._task_type = DT_TASK_TYPE_CID;
  c._cid = short_cid.data();
  EXPECT_EQ(create(c), 102448);
  c._task_type = DT_TASK_TYPE_CID_GCID;
  c._gcid = short_cid.data();
  EXPECT_EQ(create(c), 102448);
  // A local-file task names an existing file.
  c = {};
  c._task_type = DT_TASK_TYPE_LOCAL_FILE;
  c._path = folder_.c_str();
  c._path_len = static_cast<uint32_t>(folder_.size());
  c._file_name = "here.mp4";
  c._file_name_len = 8;
  EXPECT_EQ(create(c), 6162);
  touch(folder_ + "/here.mp4");
  ASSERT_EQ(create(c, &head), 0);
  // For a local file the first four eigenvalue bytes hold the 32-bit file name eigenvalue, lowest
  // byte first. The cast to uint32_t keeps a top byte of 0x80 or more from being shifted into the
  // sign bit of an int.
  EXPECT_EQ(std::to_string(head->_eigenvalue[0] | head->_eigenvalue[1] << 8 |
                           head->_eigenvalue[2] << 16 | uint32_t(head->_eigenvalue[3]) << 24),
            python_eigenvalue("name '" + folder_ + "' 'here.mp4'"));
}

TEST_F(TaskRecordTest, UserDataIsWrappedAsAnItemList) {
  vzm_create_task_param p = url_param("http://example.com/u.mp4");
  p._user_data = "Cookie: a=1";
  p._user_data_len = 11;
  task_info *head = nullptr;
  ASSERT_EQ(create(p, &head), 0);
  // 12 bytes of header plus the 11 bytes of text.
  ASSERT_EQ(head->_user_data_len, 23u);
  const auto *data =
      reinterpret_cast<const uint8_t *>(reinterpret_cast<p2sp_task *>(head)->_user_data);
  // The 11, 0 at the end is the text length, low byte first.
  const uint8_t expected[12] = {0, 0, 0xFF, 0xFF, 0, 0, 1, 0, 0, 0, 11, 0};
  EXPECT_EQ(memcmp(data, expected, 12), 0);
  EXPECT_EQ(memcmp(data + 12, "Cookie: a=1", 11), 0);
  EXPECT_NE(head->_flags & DT_FLAG_USER_DATA, 0);
}

class BtTaskTest : public TaskRecordTest {
 protected:
  // Writes the layout, a Python literal, to a file and lets the torrent tool build a seed from it.
  // The layout file is overwritten on each call, while the counter gives each torrent its own
  // path, so earlier seeds stay usable.
  std::string torrent(const std::string &layout) {
    const std::string layout_path = dir_.file("bt.layout");
    std::ofstream(layout_path) << layout;
    const std::string path = dir_.file("bt" + std::to_string(++count_) + ".torrent");
    run(std::string("/usr/bin/python3 ") + TORRENT_TOOL_PY + " write '" + layout_path + "' '" + path +
        "'");
    return path;
  }
  // No file indices are set, so the engine picks the files itself unless the test fills them in
  // afterwards.
  vzm_create_task_param bt_param(const std::string &seed) {
    urls_.push_back(seed);
    vzm_create_task_param p = {};
    p._task_type = DT_TASK_TYPE_BT;
    p._path = folder_.c_str();
    p._path_len = static_cast<uint32_t>(folder_.size());
    p._seed_file_path = urls_.back().c_str();
    p._seed_file_path_len = static_cast<uint32_t>(urls_.back().size());
    return p;
  }
  int count_ = 0;
};

TEST_F(BtTaskTest, FilesChosenWithoutIndices) {
  // The sizes sit on both sides of the selection limit: 5120 bytes is left out and 5121 is taken.
  // The padding file is skipped although it is large, so files 0, 2 and 5 remain.
  const std::string seed = torrent(
      "{'encoding': 'UTF-8', 'info': {'name': 'Show', 'piece length': 16384, 'files': ["
      "{'length': 10000, 'path': ['e1.mkv']}, {'length': 5120, 'path': ['small.txt']}, "
      "{'length': 5121, 'path': ['e2.mkv']}, "
      "{'length': 16384, 'path': ['.pad', '_____padding_file_1_'], 'attr': 'p'}, "
      "{'length': 3, 'path': ['tiny.nfo']}, {'length': 70000, 'path': ['sub', 'e3.mkv']}]}}");
  task_info *head = nullptr;
  ASSERT_EQ(create(bt_param(seed), &head, 11), 0);
  const auto *bt = reinterpret_cast<const bt_task *>(head);
  EXPECT_EQ(name_of(head), "Show");
  EXPECT_EQ(head->_flags & (DT_FLAG_NAME_FIXED | DT_FLAG_NAME_CONFIRMED),
            DT_FLAG_NAME_FIXED | DT_FLAG_NAME_CONFIRMED);
  // Counts all files in the torrent, including the padding file and those not chosen.
  EXPECT_EQ(head->_bt_file_num, 6u);
  // In a BT head _url_len carries the number of chosen files, not the length of a URL.
  ASSERT_EQ(head->_url_len, 3u);
  EXPECT_EQ(bt->_need_dl_file_index[0], 0);
  EXPECT_EQ(bt->_need_dl_file_index[1], 2);
  EXPECT_EQ(bt->_need_dl_file_index[2], 5);
  // _sub_files is ordered by position in the selection, and _index leads back to the file's place
  // in the torrent: position 2 is torrent file 5.
  EXPECT_EQ(bt->_sub_files[2]._index, 5);
  EXPECT_EQ(bt->_sub_files[2]._file_size, 70000u);
  EXPECT_EQ(head->_file_size, 10000u + 5121u + 70000u);
  // For a BT head this field holds the length of the seed path.
  EXPECT_EQ(head->_ref_url_len, seed.size());
  // The info hash is the eigenvalue: the same torrent again is the same download.
  uint32_t existing = 0;
  EXPECT_EQ(create(bt_param(seed), nullptr, 0, &existing), 102409);
  EXPECT_EQ(existing, 11u);
  // Frees the info hash and name so that the same torrent can be created again below; the head
  // itself stays in heads_.
  dt_remove_task_from_indexes(head);

  // Given indices: distinct, in range, ascending.
  vzm_create_task_param p = bt_param(seed);
  // With six files the valid indices are 0 to 5, so 99 and 0xFFFF are dropped, as is the second 4.
  // What remains is sorted to 1, 4.
  const uint32_t indices[] = {4, 1, 4, 99, 0xFFFF};
  p._bt_file_index = indices;
  p._bt_file_index_num = 5;
  ASSERT_EQ(create(p, &head), 0);
  bt = reinterpret_cast<const bt_task *>(head);
  ASSERT_EQ(head->_url_len, 2u);
  EXPECT_EQ(bt->_need_dl_file_index[0], 1);
  EXPECT_EQ(bt->_need_dl_file_index[1], 4);
  // 5120 + 3: the size limit applies only when the engine chooses, so small files named by the
  // caller are kept.
  EXPECT_EQ(head->_file_size, 5123u);
  p._bt_file_index_num = 0;
  // An index array with a count of 0 is an error, unlike a null array, which means automatic
  // choice.
  EXPECT_EQ(create(p), 15364);
  // Seven entries for six files are refused by count, even though each value is in range.
  const uint32_t too_many[7] = {0, 1, 2, 3, 4, 5, 0};
  p._bt_file_index = too_many;
  p._bt_file_index_num = 7;
  EXPECT_EQ(create(p), 102445);
  // 6 is the first index past the end, so nothing is left after filtering.
  const uint32_t none_valid[] = {6, 99};
  p._bt_file_index = none_valid;
  p._bt_file_index_num = 2;
  EXPECT_EQ(create(p), 102445);

  // Seeds that cannot be read, and a folder that must exist.
  EXPECT_EQ(create(bt_param(dir_.file("absent.torrent"))), 15361);
  EXPECT_EQ(create(bt_param("")), 102440);
  p = bt_param(seed);
  const std::string missing = dir_.path() + "/missing";
  p._path = missing.c_str();
  p._path_len = static_cast<uint32_t>(missing.size());
  EXPECT_EQ(create(p), 102438);
  // The only file has 10 bytes, below the automatic size limit, so the selection is empty.
  const std::string small_only = torrent(
      "{'info': {'name': 'S', 'piece length': 1, 'files': [{'length': 10, 'path': ['a']}]}}");
  EXPECT_EQ(create(bt_param(small_only)), 102445);
}

TEST_F(BtTaskTest, LongTitlesAreCutAtACharacterBoundary) {
  std::string title;
  for (int i = 0; i < 100; ++i) title += "中";  // 300 bytes of UTF-8
  // A single-file torrent has its length directly in info; 6000 bytes is above the limit, so the
  // file is chosen.
  const std::string seed = torrent("{'encoding': 'UTF-8', 'info': {'name': '" + title +
                                   "', 'piece length': 1, 'length': 6000}}");
  task_info *head = nullptr;
  ASSERT_EQ(create(bt_param(seed), &head), 0);
  EXPECT_EQ(head->_name_len, 255u);  // 85 characters of 3 bytes
  EXPECT_EQ(name_of(head), title.substr(0, 255));
  EXPECT_EQ(head->_file_size, 6000u);
}

TEST_F(TaskRecordTest, RenamesAndCacheFolderMoves) {
  task_info *a = nullptr;
  task_info *b = nullptr;
  ASSERT_EQ(create(url_param("http://example.com/a.mp4"), &a, 1), 0);
  ASSERT_EQ(create(url_param("http://example.com/b.mp4"), &b, 2), 0);
  task *ta = nullptr;
  task *tb = nullptr;
  ASSERT_EQ(dt_init_task(a, &ta), 0);
  ASSERT_EQ(dt_init_task(b, &tb), 0);
  EXPECT_EQ(dt_set_task_name(tb, "a.mp4", 5), 102416);  // a holds it in this folder
  EXPECT_EQ(dt_set_task_name(ta, "a.mp4", 5), 0);       // unchanged
  // The slash becomes "_", the same rule that create applies to given names.
  EXPECT_EQ(dt_set_task_name(ta, "new/name.mp4", 12), 0);
  EXPECT_EQ(name_of(a), "new_name.mp4");
  EXPECT_NE(a->_flags & DT_FLAG_NAME_FIXED, 0);
  EXPECT_EQ(dt_set_task_name(tb, "a.mp4", 5), 0);  // now free
  EXPECT_EQ(dt_set_task_name(tb, "..", 2), 102444);
  EXPECT_EQ(dt_set_task_name(tb, std::string(256, 'x').c_str(), 256), 102444);
  uint32_t holder = 0;
  // The index must follow the rename: the new eigenvalue leads to task 1, while the old name has
  // become available to the other task.
  ASSERT_EQ(dt_find_file_name_eigenvalue(a->_file_name_eigenvalue, &holder), 1);
  EXPECT_EQ(holder, 1u);

  // The cache folder: the same folder is left alone; another one, even differing only in
  // letter case, is a move.
  EXPECT_EQ(dt_correct_task_path(ta, nullptr), 102438);
  EXPECT_EQ(dt_correct_task_path(ta, folder_.c_str()), 0);
  EXPECT_EQ(dt_get_full_task_path(a), folder_);
  std::string upper = folder_;
  // Turns "downloads" into "downloadS". The test makes no folder with that spelling, and the move
  // is still expected to return 0.
  upper.back() = static_cast<char>(toupper(upper.back()));
  ASSERT_EQ(dt_correct_task_path(ta, upper.c_str()), 0);
  EXPECT_EQ(dt_get_full_task_path(a), upper);
  EXPECT_EQ(a->_path_len, upper.size());
  // Allowed because the entry for a moved to the other folder along with it, which frees the name
  // in the old one.
  ASSERT_EQ(dt_set_task_name(tb, "new_name.mp4", 12), 0);
  EXPECT_EQ(dt_correct_task_path(tb, upper.c_str()), 102416);  // a holds that name there

  // The engine's name: ".qz" cut, the rule applied, both name flags set.
  a->_flags = static_cast<uint8_t>(a->_flags & ~(DT_FLAG_NAME_FIXED | DT_FLAG_NAME_CONFIRMED));
  // Cleared so that the exact comparison below sees only what the next call marks.
  ta->_change_flags = 0;
  // All 18 bytes are passed. The suffix is matched regardless of letter case, leaving
  // "from:engine.MP4", and then ":" becomes "_"; the case of ".MP4" is kept.
  ASSERT_EQ(dt_take_task_file_name_from_vz(ta, "from:engine.MP4.QZ", 18), 0);
  EXPECT_EQ(name_of(a), "from_engine.MP4");
  EXPECT_NE(a->_flags & DT_FLAG_NAME_CONFIRMED, 0);
  EXPECT_EQ(ta->_change_flags, uint32_t(DT_CHANGE_NAME));
  EXPECT_EQ(dt_take_task_file_name_from_vz(ta, "...qz", 5), 102444);  // ".." is not taken
  EXPECT_EQ(name_of(a), "from_engine.MP4");
  EXPECT_EQ(dt_set_p2sp_task_url(ta, "http://x.y/z", 12), 102435);  // not a LAN task
  ta->_change_flags = 0;

  // Setters mark their changes; state 5 is the deleted flag.
  dt_set_task_state(ta, DT_TASK_STATE_RUNNING);
  dt_set_task_file_size(ta, 100);
  dt_set_task_downloaded_size(ta, 10, 0);
  // An exact match, so it also shows that the downloaded size sets no change flag.
  EXPECT_EQ(ta->_change_flags, uint32_t(DT_CHANGE_STATE | DT_CHANGE_FILE_SIZE));
  dt_set_task_state(ta, DT_TASK_STATE_DELETED);
  EXPECT_EQ(dt_get_task_state(ta), 5u);
  // Deletion does not overwrite the state in the head: it still reads 1 from the running state
  // while the task reports 5.
  EXPECT_EQ(dt_head_state(a), 1u);
  EXPECT_EQ(dt_get_task_type(ta), 0u);
  dt_uninit_task(ta);
  dt_uninit_task(tb);
}

TEST(TaskIndex, IdsAndEigenvaluesOrder) {
  // Ids with the top bit set must sort above these small ones; a signed comparison would treat
  // them as negative and reverse both results.
  EXPECT_LT(dt_id_comp(5, 0x80000006u), 0);
  EXPECT_GT(dt_id_comp(0x80000007u, 6), 0);
  EXPECT_LT(dt_file_name_eigenvalue_comp(1, 0x80000001u), 0);  // unsigned, not a difference
  // The remaining bytes are zero, so the first byte decides. It has to be compared unsigned, since
  // 0x80 as a signed char is -128 and would sort below 0x7F.
  const uint8_t low[20] = {0x7F};
  const uint8_t high[20] = {0x80};
  EXPECT_LT(dt_eigenvalue_comp(low, high), 0);
  // This test does not use the fixture, so it has to open and close the indexes itself.
  dt_task_index_init();
  uint32_t id = 0;
  EXPECT_EQ(dt_add_task_eigenvalue(DT_TASK_TYPE_URL, low, 3), 0);
  EXPECT_EQ(dt_add_task_eigenvalue(DT_TASK_TYPE_EMULE, low, 4), 102409);  // one index for both
  // Content ids are looked up in a different index from URL and eMule tasks, so the same bytes are
  // not found there.
  EXPECT_EQ(dt_is_task_exist(DT_TASK_TYPE_CID, low, &id), 0);
  EXPECT_EQ(dt_is_task_exist(DT_TASK_TYPE_EMULE, low, &id), 1);
  // The refused insertion left the first holder in place.
  EXPECT_EQ(id, 3u);
  // An unknown task type is reported as not found.
  EXPECT_EQ(dt_is_task_exist(9, low, &id), 0);
  dt_task_index_uninit();
}

}  // namespace

namespace {

// Heads built here go into the task store as they are and come back from it, renames and
// cache-folder moves included.
TEST_F(BtTaskTest, HeadsRoundTripThroughTheTaskStore) {
  const std::string system = dir_.path() + "/system";
  mkdir(system.c_str(), 0755);
  // The store has to be opened on its folder before the task file can be created in it.
  ASSERT_EQ(dt_task_store_init(system.c_str(), nullptr), 0);
  ASSERT_EQ(dt_create_task_file(), 0);

  vzm_create_task_param p = url_param("http://example.com/v/movie.mp4");
  p._user_data = "app";
  p._user_data_len = 3;
  task_info *url_head = nullptr;
  ASSERT_EQ(create(p, &url_head), 0);
  // The ids tell the two records apart after loading, so they must be set before the tasks are
  // written.
  url_head->_id = 1;
  ASSERT_EQ(dt_add_task_to_indexes(url_head), 0);
  const std::string seed = torrent(
      "{'encoding': 'UTF-8', 'info': {'name': 'Show', 'piece length': 16384, 'files': ["
      "{'length': 10000, 'path': ['e1.mkv']}, {'length': 100, 'path': ['x.nfo']}, "
      "{'length': 9000, 'path': ['e2.mkv']}]}}");
  task_info *bt_head = nullptr;
  ASSERT_EQ(create(bt_param(seed), &bt_head), 0);
  bt_head->_id = 2;
  task *url_task = nullptr;
  task *bt_task_record = nullptr;
  ASSERT_EQ(dt_init_task(url_head, &url_task), 0);
  ASSERT_EQ(dt_init_task(bt_head, &bt_task_record), 0);
  ASSERT_EQ(dt_add_task_to_file(url_task), 0);
  ASSERT_EQ(dt_add_task_to_file(bt_task_record), 0);

  // Both records are already in the file at this point, and nothing below writes them again, so
  // the rename and the folder move must update the stored record themselves.
  ASSERT_EQ(dt_set_task_name(url_task, "renamed.mp4", 11), 0);
  std::string cache = dir_.path() + "/cache";
  mkdir(cache.c_str(), 0755);
  ASSERT_EQ(dt_correct_task_path(url_task, cache.c_str()), 0);

  DT_LOAD_RESULT loaded;
  ASSERT_EQ(dt_load_task_file(0, &loaded), 0);
  ASSERT_EQ(loaded.tasks.size(), 2u);
  for (const DT_LOADED_TASK &l : loaded.tasks) {
    // The task is rebuilt from just the loaded head and its offset, so the getters have no strings
    // in memory to fall back on and must read the file.
    task_info head = l.head;
    task t = {};
    t._head = &head;
    t._store_offset = l.offset;
    if (head._id == 1) {
      EXPECT_EQ(std::string(dt_get_task_file_name_from_file(&t)), "renamed.mp4");
      EXPECT_EQ(std::string(dt_get_task_file_path_from_file(&t)), cache);
      EXPECT_EQ(std::string(dt_get_task_url_from_file(&t)), "http://example.com/v/movie.mp4");
      EXPECT_EQ(memcmp(head._eigenvalue, url_head->_eigenvalue, 20), 0);
      // The stored value has to be the one for the new name and folder, matching the live head.
      EXPECT_EQ(head._file_name_eigenvalue, url_head->_file_name_eigenvalue);
      char data[64];
      // Holds the buffer's capacity on entry and the number of bytes copied on return: 12 of
      // header plus 3 for "app".
      uint32_t length = sizeof data;
      ASSERT_EQ(dt_get_p2sp_task_user_data_from_file(&t, data, &length), 0);
      ASSERT_EQ(length, 15u);
      EXPECT_EQ(std::string(data + 12, 3), "app");
    } else {
      EXPECT_EQ(std::string(dt_get_task_file_name_from_file(&t)), "Show");
      EXPECT_EQ(std::string(dt_get_task_seed_file_from_file(&t)), seed);
      ASSERT_EQ(head._url_len, 2u);
      uint16_t *chosen = dt_get_task_bt_need_dl_file_index_array(&t);
      ASSERT_NE(chosen, nullptr);
      EXPECT_EQ(chosen[0], 0);
      EXPECT_EQ(chosen[1], 2);
      // The getter's array is handed back through its own release function, after the last use of
      // chosen.
      dt_release_task_bt_need_dl_file_index_array(chosen);
      // The argument is a position in the selection, not a torrent index: x.nfo was too small to
      // be chosen, so position 1 is torrent file 2.
      const bt_sub_file *second = dt_get_task_bt_sub_file_from_file(&t, 1);
      ASSERT_NE(second, nullptr);
      EXPECT_EQ(second->_index, 2);
      EXPECT_EQ(second->_file_size, 9000u);
      EXPECT_EQ(head._file_size, 19000u);
      EXPECT_EQ(head._bt_file_num, 3u);
    }
  }
  // The tasks are released while the store is still open; their heads are left to TearDown.
  dt_uninit_task(url_task);
  dt_uninit_task(bt_task_record);
  dt_task_store_uninit();
}

}  // namespace
