// The file record and its resume file: resume files of every stored version built here byte by
// byte, damaged ones refused with both files deleted, saves that replace the file whole and
// leave it to its owner, the file results of disk faults, and the rename at success.
#include "data_manager/file_info.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "common/qv_bytebuffer.h"
#include "common/sha1.h"
#include "data_manager/dm_errcode.h"
#include "data_side_fixture.h"
#include "resume_image_units.h"

namespace {
namespace file_info_test {

using dmtest::faults;
using dmtest::kUnit;

// A resume file written field by field, little-endian.
class Bytes {
 public:
  Bytes &u8(uint8_t v) {
    out_.push_back(static_cast<char>(v));
    return *this;
  }
  Bytes &u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  Bytes &u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  Bytes &text(const std::string &s) {
    u32(static_cast<uint32_t>(s.size()));
    out_ += s;
    return *this;
  }
  Bytes &raw(const std::string &s) {
    out_ += s;
    return *this;
  }
  const std::string &str() const { return out_; }

 private:
  std::string out_;
};

// The head of a resume file up to the ranges: version, unit (5 and 6), size, qz flag, name, URL,
// referrer, block size, CID length and validity.
Bytes head(uint32_t version, uint64_t size, uint32_t unit = kUnit, const std::string &name = "a.qz",
           const std::string &url = "http://user:secret@example.com/a.mp4") {
  Bytes b;
  b.u32(version);
  if (version >= 5) b.u32(unit);
  b.u64(size).u8(1).text(name).text(url).text("").u32(256 * 1024).u32(20).u32(0);
  return b;
}

struct Recorded {
  dmtest::Slot<int32_t> created, closed, results;
  dmtest::Slot<std::vector<uint32_t>> checks;  // first unit, units, verdict
};

void rec_create(void *owner, FILE_INFO *, int32_t result) {
  static_cast<Recorded *>(owner)->created.set(result);
}
void rec_close(void *owner, FILE_INFO *, int32_t result) {
  static_cast<Recorded *>(owner)->closed.set(result);
}
void rec_result(void *owner, FILE_INFO *, int32_t result) {
  static_cast<Recorded *>(owner)->results.set(result);
}
void rec_check(void *owner, FILE_INFO *, const RANGE *range, int32_t result) {
  static_cast<Recorded *>(owner)->checks.set(
      {range->index, range->num, static_cast<uint32_t>(result)});
}

std::vector<std::pair<uint32_t, uint32_t>> ranges(const RANGE_LIST *list) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (RANGE_LIST_NODE *n = list->head; n != nullptr; n = n->next) {
    out.emplace_back(n->range.index, n->range.num);
  }
  return out;
}

class FileInfoTest : public dmtest::DataSideTest {
 protected:
  void SetUp() override {
    DataSideTest::SetUp();
    on_frame([&] {
      init_file_info(&file_, &recorded_);
      FILE_INFO_CALLBACKS callbacks{rec_create, rec_close, rec_check, rec_result, nullptr, nullptr};
      file_info_register_callbacks(&file_, &callbacks);
    });
  }
  void TearDown() override {
    close_record();
    on_frame([&] { unit_file_info(&file_); });
    DataSideTest::TearDown();
  }
  void close_record() {
    if (closed_) return;
    closed_ = true;
    size_t before = recorded_.closed.values().size();
    on_frame([&] { file_info_close_tmp_file(&file_); });
    ASSERT_TRUE(recorded_.closed.wait(before + 1));
  }
  // Runs pred on the frame thread until it holds (the file threads answer on their own time).
  bool until(const std::function<bool()> &pred) {
    auto deadline = std::chrono::steady_clock::now() + qvtest::kHandshake;
    while (std::chrono::steady_clock::now() < deadline) {
      bool done = false;
      on_frame([&] { done = pred(); });
      if (done) return true;
      std::this_thread::yield();
    }
    return false;
  }
  // Opens the resume file; loaded, when given, runs in the same frame turn, before the block
  // checks the opening starts can answer.
  int32_t open_old(const std::string &cfg, const std::string &data_file_bytes,
                   const std::function<void()> &loaded = nullptr) {
    dmtest::write_file(dir_.file("a.qz.cfg"), cfg);
    dmtest::write_file(dir_.file("a.qz"), data_file_bytes);
    int32_t ret = -99;
    on_frame([&] {
      ret = dm_open_old_file(&file_, dir_.file("a.qz.cfg").c_str());
      if (ret == 0 && loaded) loaded();
    });
    return ret;
  }
  // Puts units [index, index + count) in turns of 64 units, each turn waiting for its writes (the
  // pool holds 128 units).
  void put_written(uint32_t index, uint32_t count, uint64_t size) {
    const uint64_t before = file_info_get_writed_data_size(&file_);
    for (uint32_t at = index; at < index + count; at += 64) {
      uint32_t n = index + count - at < 64 ? index + count - at : 64;
      ASSERT_EQ(put(at, n, size), 0);
      const uint64_t want = std::min<uint64_t>(before + (at + n - index) * uint64_t{kUnit}, size);
      ASSERT_TRUE(until([&] { return file_info_get_writed_data_size(&file_) == want; }))
          << file_info_get_writed_data_size(&file_) / kUnit << " units written, not "
          << want / kUnit << " (turn at " << at << ")";
    }
  }
  // Puts units [index, index + count) of the source into the record, four units a buffer.
  int32_t put(uint32_t index, uint32_t count, uint64_t size) {
    int32_t ret = 0;
    on_frame([&] {
      for (uint32_t at = index; ret == 0 && at < index + count; at += 4) {
        uint32_t n = index + count - at < 4 ? index + count - at : 4;
        RANGE_DATA_BUFFER *r = make_record(at, n, size);
        RANGE range = r->_range;
        ret = file_info_put_safe_data(&file_, &range, &r->_data_ptr, r->_data_length,
                                      r->_buffer_length);
        drop_buffer_from_range_buffer(r);
        free_range_data_buffer_node(r);
      }
    });
    return ret;
  }
  // A fresh record with the test's callbacks.
  void reset_record() {
    close_record();
    on_frame([&] {
      unit_file_info(&file_);
      init_file_info(&file_, &recorded_);
      FILE_INFO_CALLBACKS callbacks{rec_create, rec_close, rec_check, rec_result, nullptr, nullptr};
      file_info_register_callbacks(&file_, &callbacks);
    });
    closed_ = false;
  }
  void name_task(const char *name, uint64_t size, uint32_t mode) {
    on_frame([&] {
      ASSERT_EQ(file_info_set_user_name(&file_, "", (dir_.path() + "/").c_str()), 0);
      ASSERT_EQ(file_info_set_final_file_name(&file_, name), 0);
      file_info_set_qz_flag(&file_, 1);
      ASSERT_EQ(file_info_set_origin_url(&file_, "http://u:pw@example.com/a", nullptr), 0);
      ASSERT_EQ(file_info_set_write_mode(&file_, mode), 0);
      if (size != 0) {
        ASSERT_EQ(file_info_set_filesize(&file_, size), 0);
      }
    });
  }

  FILE_INFO file_;
  Recorded recorded_;
  bool closed_ = false;
};

TEST_F(FileInfoTest, StoredVersionsLoadWithTheirConversions) {
  struct Row {
    const char *name;
    std::string cfg;
    uint64_t data_length;
    std::vector<std::pair<uint32_t, uint32_t>> written;
    std::vector<std::pair<uint32_t, uint32_t>> checked;
    uint32_t mode;
    int32_t all_written;
  };
  const uint64_t mib = 1 << 20;
  std::vector<Row> rows = {
      {"version 3: 64 KiB units, every wholly written block counts as checked",
       head(3, mib).u32(1).u32(0).u32(4).str(),
       mib,
       {{0, 16}},
       {{0, 16}},
       0,
       0},
      {"version 4: range {1, 2} of 64 KiB units is units 4 to 11",
       head(4, mib).u32(1).u32(1).u32(2).u32(0).str(),
       mib,
       {{4, 8}},
       {},
       0,
       0},
      {"version 5: a range past the file's end is clipped to its last unit",
       head(5, 100000).u32(1).u32(3).u32(10).u32(1).u32(1).u8(1).str(),
       100000,
       {{3, 4}},
       {},
       0,
       0},
      {"version 5: a bitmap bit counts only for a wholly written block",
       head(5, mib).u32(1).u32(16).u32(16).u32(1).u32(1).u8(0x3).str(),
       mib,
       {{16, 16}},
       {{16, 16}},
       0,
       0},
      {"version 6: block mode with its index array",
       head(6, mib)
           .u32(1)
           .u32(16)
           .u32(16)
           .u32(0)
           .u32(1)
           .u32(4)
           .u32(1)
           .u32(~0u)
           .u32(~0u)
           .u32(1)
           .u32(1)
           .u32(0)
           .u32(0)
           .u32(0)
           .u32(0)
           .u32(0)
           .u32(0)
           .str(),
       256 * 1024,
       {{16, 16}},
       {},
       1,
       0},
      {"version 6: every block written and every slot taken sets all written",
       head(6, 512 * 1024)
           .u32(1)
           .u32(0)
           .u32(32)
           .u32(0)
           .u32(1)
           .u32(2)
           .u32(2)
           .u32(~0u)
           .u32(~0u)
           .u32(1)
           .u32(1)
           .u32(0)
           .u32(1)
           .str(),
       512 * 1024,
       {{0, 32}},
       {},
       1,
       1},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    reset_record();
    // The state the resume file gives, before any block check of the opening answers.
    ASSERT_EQ(open_old(row.cfg, std::string(row.data_length, 'x'),
                       [&] {
                         EXPECT_EQ(ranges(file_info_get_written_range_list(&file_)), row.written);
                         EXPECT_EQ(ranges(file_info_get_recved_range_list(&file_)), row.written);
                         EXPECT_EQ(ranges(file_info_get_checked_range_list(&file_)), row.checked);
                         EXPECT_EQ(file_._write_mode, row.mode);
                         EXPECT_EQ(file_._all_written, row.all_written);
                         EXPECT_EQ(std::string(file_._name), "a.qz");
                         EXPECT_EQ(file_._qz_flag, 1);
                         EXPECT_EQ(file_._report[0], file_info_get_writed_data_size(&file_));
                       }),
              0);
    close_record();
  }
}

TEST_F(FileInfoTest, DamagedResumeFilesAreRefusedAndBothFilesDeleted) {
  const uint64_t mib = 1 << 20;
  auto v6 = [&](const std::vector<uint32_t> &entries, uint32_t used) {
    Bytes b = head(6, mib).u32(1).u32(0).u32(16).u32(0).u32(1);
    b.u32(4).u32(used).u32(~0u).u32(~0u);
    for (uint32_t e : entries) b.u32(e);
    return b.str();
  };
  struct Row {
    const char *name;
    std::string cfg;
    uint64_t data_length;
  };
  std::vector<Row> rows = {
      {"version 7", head(7, mib).u32(0).u32(0).str(), mib},
      {"unit size 0", head(5, mib, 0).u32(0).u32(0).str(), mib},
      {"a 505-byte name", head(5, mib, kUnit, std::string(505, 'n')).u32(0).u32(0).str(), mib},
      {"a 1024-byte URL",
       head(5, mib, kUnit, "a.qz", "http://x/" + std::string(1015, 'u')).u32(0).u32(0).str(), mib},
      {"a short bitmap", head(5, mib).u32(0).u32(1).u32(0).str(), mib},
      {"a bitmap cut off", head(5, mib).u32(0).u32(1).u32(1).str(), mib},
      {"a range count beyond the bytes", head(5, mib).u32(5).u32(0).u32(16).u32(0).str(), mib},
      {"a CID length other than 20",
       Bytes()
           .u32(5)
           .u32(kUnit)
           .u64(mib)
           .u8(1)
           .text("a.qz")
           .text("")
           .text("")
           .u32(262144)
           .u32(16)
           .u32(0)
           .u32(0)
           .u32(0)
           .str(),
       mib},
      {"one block in two slots", v6({1, 1, 1, 1, 0, 0, 0, 0}, 2), 2 * 256 * 1024},
      {"an index array of the wrong count", v6({1, 1, 0, 0, 0, 0, 0, 0}, 1).substr(0, 120), mib},
      {"a data file short of its slot", v6({0, 1, 0, 0, 0, 0, 0, 0}, 1), 256 * 1024 - 1},
      {"a valid slot past the slots taken", v6({0, 0, 0, 1, 0, 0, 0, 0}, 1), mib},
      {"truncated", head(5, mib).str().substr(0, 30), mib},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    reset_record();
    EXPECT_EQ(open_old(row.cfg, std::string(row.data_length, 'x')), DM_ERR_NO_OLD_TASK);
    EXPECT_TRUE(until([&] { return qv_file_exist(dir_.file("a.qz").c_str()) == 0; }));
    EXPECT_EQ(qv_file_exist(dir_.file("a.qz.cfg").c_str()), 0);
  }
}

TEST_F(FileInfoTest, OpenOldFileWithOneFileMissing) {
  dmtest::write_file(dir_.file("a.qz"), "data");
  int32_t ret = 0;
  on_frame([&] { ret = dm_open_old_file(&file_, dir_.file("a.qz.cfg").c_str()); });
  EXPECT_EQ(ret, DM_ERR_NO_OLD_TASK);
  EXPECT_EQ(qv_file_exist(dir_.file("a.qz").c_str()), 0);
  dmtest::write_file(dir_.file("a.qz.cfg"), head(5, 1 << 20).u32(0).u32(0).str());
  on_frame([&] { ret = dm_open_old_file(&file_, dir_.file("a.qz.cfg").c_str()); });
  EXPECT_EQ(ret, DM_ERR_NO_OLD_TASK);
  EXPECT_EQ(qv_file_exist(dir_.file("a.qz.cfg").c_str()), 0);
}

// A task stopped after its last write but before its success: the reopened record has nothing
// left to write, opens its data file all the same, reads every block back and reports the
// success (a resumed download stayed running for good without).
TEST_F(FileInfoTest, AWhollyWrittenTaskReopenedChecksItsBlocksAndSucceeds) {
  const uint64_t mib = 1 << 20;
  ASSERT_EQ(open_old(head(5, mib).u32(1).u32(0).u32(64).u32(0).str(), std::string(mib, 'x')), 0);
  ASSERT_TRUE(recorded_.results.wait(1));
  EXPECT_EQ(recorded_.results.at(0), 0);
  uint32_t checked = 0;
  on_frame([&] { checked = range_list_get_total_num(file_info_get_checked_range_list(&file_)); });
  EXPECT_EQ(checked, 64u);
}

// A block read back is hashed over every piece of its read: a 2 MiB block (more than one read)
// whose hash matches the hub's is checked, and the file's short last block whose hash does not
// leaves the written and received units; each verdict reaches the owner in block order.
TEST_F(FileInfoTest, BlocksReadBackAreHashedWholeAndJudgedByTheHubsHashes) {
  const uint64_t block = 2 << 20;
  const uint32_t blocks = 301;
  const uint64_t size = (blocks - 1) * block + 5000;
  const uint32_t last_unit = static_cast<uint32_t>((blocks - 1) * block / kUnit);
  std::mt19937 rng(7);
  std::string first(block, '\0'), last(5000, '\0');
  for (std::string *s : {&first, &last}) {
    for (char &c : *s) c = static_cast<char>(rng());
  }
  {  // the data file, sparse between its first and last block
    std::ofstream out(dir_.file("a.qz"), std::ios::binary | std::ios::trunc);
    out << first;
    out.seekp(static_cast<std::streamoff>((blocks - 1) * block));
    out << last;
  }
  std::vector<uint8_t> bcids(blocks * FILE_INFO_CID_SIZE, 0);
  SHA1_CTX ctx;
  sha1_initialize(&ctx);
  sha1_update(&ctx, first.data(), static_cast<uint32_t>(first.size()));
  sha1_finish(&ctx, bcids.data());
  last[4999] ^= 1;  // the hub's hash of the last block is that of other bytes
  sha1_initialize(&ctx);
  sha1_update(&ctx, last.data(), static_cast<uint32_t>(last.size()));
  sha1_finish(&ctx, bcids.data() + (blocks - 1) * FILE_INFO_CID_SIZE);
  dmtest::write_file(dir_.file("a.qz.cfg"),
                     head(5, size).u32(2).u32(0).u32(128).u32(last_unit).u32(1).u32(0).str());
  on_frame([&] {
    ASSERT_EQ(dm_open_old_file(&file_, dir_.file("a.qz.cfg").c_str()), 0);
    ASSERT_EQ(file_info_set_hub_return_info(&file_, size, 0, bcids.data(), blocks, block), 0);
    ASSERT_EQ(file_info_try_create_file(&file_), 0);  // the written blocks are read back once open
  });
  ASSERT_TRUE(recorded_.checks.wait(2));
  EXPECT_EQ(recorded_.checks.at(0), (std::vector<uint32_t>{0, 128, 1}));
  EXPECT_EQ(recorded_.checks.at(1), (std::vector<uint32_t>{last_unit, 1, 0}));
  using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;
  on_frame([&] {
    EXPECT_EQ(ranges(file_info_get_checked_range_list(&file_)), (Ranges{{0, 128}}));
    EXPECT_EQ(ranges(file_info_get_written_range_list(&file_)), (Ranges{{0, 128}}));
    EXPECT_EQ(ranges(file_info_get_recved_range_list(&file_)), (Ranges{{0, 128}}));
  });
  EXPECT_TRUE(recorded_.results.values().empty());
}

TEST_F(FileInfoTest, SavesReplaceTheResumeFileWholeForItsOwnerOnly) {
  const uint64_t size = 1 << 20;
  name_task("s.mp4.qz", size, FM_WRITE_MODE_RANGE);
  ASSERT_EQ(put(0, 64, size), 0);  // 64 units: one whole-block flush
  const std::string cfg = dir_.file("s.mp4.qz.cfg");
  ASSERT_TRUE(until([&] { return file_info_get_writed_data_size(&file_) == size; }));
  struct stat st;
  ASSERT_EQ(stat(cfg.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string saved = dmtest::read_file(cfg);
  RESUME_FILE_IMAGE image;
  ASSERT_EQ(resume_file_decode(saved.data(), static_cast<uint32_t>(saved.size()), &image), 0);
  EXPECT_EQ(image.version, 5u);
  EXPECT_EQ(image.range_count, 1u);
  EXPECT_EQ(std::string(image.url, image.url_length), "http://u:pw@example.com/a");
  // A save that fails leaves the last good file as it was, and no temporary file.
  faults().fail_saves = 1;
  on_frame([&] { EXPECT_EQ(file_info_save_to_cfg_file(&file_), 0); });
  EXPECT_EQ(dmtest::read_file(cfg), saved);
  uint32_t entries = 0;
  qv_get_sub_files(dir_.path().c_str(), nullptr, 0, &entries);
  EXPECT_EQ(entries, 2u);  // the data file and its resume file
}

// Saves of the resume file that fail are made again at each later save; only a failure that
// lasts five seconds is told (disk full, or a write failure for any other error), once, and the
// first save that works afterwards holds everything written meanwhile.
TEST_F(FileInfoTest, FailingResumeSavesAreRetriedThenTold) {
  struct Row {
    const char *name;
    int32_t error;
    int32_t told;
  };
  const uint64_t size = 4 << 20;
  for (const Row &row : {Row{"disk full", ENOSPC, DM_STATUS_DISK_FULL},
                         Row{"an I/O error", EIO, DM_STATUS_WRITE_FAILED}}) {
    SCOPED_TRACE(row.name);
    reset_record();
    recorded_.results.clear();
    faults().reset();
    name_task("r.qz", size, FM_WRITE_MODE_RANGE);
    ASSERT_EQ(put(0, 64, size), 0);
    ASSERT_TRUE(until([&] { return file_info_get_writed_data_size(&file_) == 64 * kUnit; }));
    const std::string cfg = dir_.file("r.qz.cfg");
    const std::string good = dmtest::read_file(cfg);
    faults().save_error = row.error;
    faults().fail_saves = 1000000;
    // Writes go on; every save after them fails and the last good file stays.
    ASSERT_EQ(put(64, 64, size), 0);
    ASSERT_TRUE(until([&] { return file_info_get_writed_data_size(&file_) == 128 * kUnit; }));
    on_frame([&] { EXPECT_EQ(file_info_save_to_cfg_file(&file_), 0); });
    advance(4000);
    int32_t saved = -1;
    on_frame([&] { saved = file_info_retry_cfg_save(&file_); });
    EXPECT_EQ(saved, 0);
    EXPECT_TRUE(recorded_.results.values().empty());
    EXPECT_EQ(dmtest::read_file(cfg), good);
    // Past five seconds the next save tells the owner, once.
    advance(1100);
    on_frame([&] { file_info_retry_cfg_save(&file_); });
    ASSERT_EQ(recorded_.results.values(), std::vector<int32_t>{row.told});
    ASSERT_EQ(put(128, 64, size), 0);
    ASSERT_TRUE(until([&] { return file_info_get_writed_data_size(&file_) == 192 * kUnit; }));
    advance(10000);
    on_frame([&] { file_info_retry_cfg_save(&file_); });
    EXPECT_EQ(recorded_.results.values().size(), 1u);
    // Room again: the retry writes the whole state, and a save without a failure is no retry.
    faults().fail_saves = 0;
    on_frame([&] { saved = file_info_retry_cfg_save(&file_); });
    EXPECT_EQ(saved, 1);
    on_frame([&] { saved = file_info_retry_cfg_save(&file_); });
    EXPECT_EQ(saved, 0);
    const std::string now = dmtest::read_file(cfg);
    RESUME_FILE_IMAGE image;
    ASSERT_EQ(resume_file_decode(now.data(), static_cast<uint32_t>(now.size()), &image), 0);
    ASSERT_EQ(image.range_count, 1u);
    char *p = const_cast<char *>(image.ranges);
    int32_t left = 8;
    int32_t first = -1, count = -1;
    qv_get_int32_from_lt(&p, &left, &first);
    qv_get_int32_from_lt(&p, &left, &count);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(count, 192);
    on_frame([&] { dm_delete_tmp_file(&file_); });
  }
}

TEST_F(FileInfoTest, FileResultsOfDiskFaults) {
  struct Row {
    const char *name;
    uint32_t mode;
    uint32_t free_kb;
    int32_t write_error;
    int32_t create_result;
    int32_t file_result;
  };
  static std::atomic<uint32_t> free_kb{0};
  qv_set_free_disk_source([](const char *, uint32_t *kb) {
    *kb = free_kb.load();
    return 0;
  });
  for (const Row &row : {
           Row{"three failing writes", FM_WRITE_MODE_RANGE, UINT32_MAX, EIO, 0,
               DM_STATUS_WRITE_FAILED},
           Row{"no space at open", FM_WRITE_MODE_RANGE, 1024, 0, DM_STATUS_DISK_FULL, -1},
           Row{"no space in block mode", FM_WRITE_MODE_BLOCK, UINT32_MAX, ENOSPC, 0,
               DM_STATUS_WRITE_FAILED},
       }) {
    SCOPED_TRACE(row.name);
    reset_record();
    recorded_.created.clear();
    recorded_.results.clear();
    free_kb = row.free_kb;
    faults().reset();
    faults().write_error = row.write_error;
    faults().fail_writes = row.write_error != 0 ? 100 : 0;
    name_task("f.qz", 50 << 20, row.mode);
    put(0, 1, 50 << 20);
    ASSERT_TRUE(recorded_.created.wait());
    EXPECT_EQ(recorded_.created.at(0), row.create_result);
    if (row.file_result >= 0) {
      on_frame([&] { file_info_flush_data_to_file(&file_, 1); });
      ASSERT_TRUE(recorded_.results.wait());
      EXPECT_EQ(recorded_.results.at(0), row.file_result);
      int32_t expected_attempts = row.mode == FM_WRITE_MODE_BLOCK ? 1 : 3;
      EXPECT_EQ(faults().write_attempts.load(), expected_attempts);
    }
    faults().reset();
    on_frame([&] { dm_delete_tmp_file(&file_); });
  }
}

TEST_F(FileInfoTest, RenameKeepsAFileThatHasTheFinalName) {
  const uint64_t size = 3 * kUnit + 100;
  name_task("film.mp4.qz", size, FM_WRITE_MODE_RANGE);
  dmtest::write_file(dir_.file("film.mp4"), "someone else's film");
  ASSERT_EQ(put(0, 4, size), 0);
  ASSERT_TRUE(until([&] { return file_info_get_writed_data_size(&file_) == size; }));
  close_record();
  on_frame([&] {
    ASSERT_EQ(file_info_change_qz_name(&file_), 0);
    EXPECT_EQ(file_info_delete_cfg_file(&file_), 0);
    file_info_decide_finish_filename(&file_);
    EXPECT_EQ(std::string(file_._name), "film_1.mp4");
  });
  EXPECT_EQ(dmtest::read_file(dir_.file("film.mp4")), "someone else's film");
  EXPECT_EQ(dmtest::read_file(dir_.file("film_1.mp4")), source(0, size));
  EXPECT_EQ(qv_file_exist(dir_.file("film.mp4.qz.cfg").c_str()), 0);
}

TEST_F(FileInfoTest, FlushWaitsForSixtyFourUnitsThenPrefersWholeBlocks) {
  const uint64_t size = 64 << 20;  // blocks of 16 units
  name_task("w.qz", size, FM_WRITE_MODE_RANGE);
  // 63 scattered units: nothing is written.
  for (uint32_t i = 0; i < 63; ++i) ASSERT_EQ(put(100 + 2 * i, 1, size), 0);
  ASSERT_TRUE(recorded_.created.wait());
  settle();
  on_frame([&] { EXPECT_EQ(range_list_size(file_info_get_written_range_list(&file_)), 0u); });
  // The 64th unit: no block is whole, so everything buffered goes.
  ASSERT_EQ(put(400, 1, size), 0);
  ASSERT_TRUE(until([&] { return file_info_get_writed_data_size(&file_) == 64ull * kUnit; }));
  // A whole block of 16 units among 64 buffered is fewer than half: all 64 go together.
  for (uint32_t i = 0; i < 16; ++i) ASSERT_EQ(put(16 * 40 + i, 1, size), 0);
  for (uint32_t i = 0; i < 48; ++i) ASSERT_EQ(put(1000 + 2 * i, 1, size), 0);
  ASSERT_TRUE(until([&] { return file_info_get_writed_data_size(&file_) == 128ull * kUnit; }));
  // Three whole blocks (48 units) among 64 buffered are more than half: only they go.
  for (uint32_t i = 0; i < 48; ++i) ASSERT_EQ(put(16 * 80 + i, 1, size), 0);
  for (uint32_t i = 0; i < 16; ++i) ASSERT_EQ(put(2000 + 2 * i, 1, size), 0);
  ASSERT_TRUE(until([&] { return file_info_get_writed_data_size(&file_) == 176ull * kUnit; }));
  on_frame([&] {
    EXPECT_EQ(range_list_get_total_num(&file_._receiver._buffered_ranges), 16u);
    EXPECT_EQ(file_info_get_file_percent(&file_), 176u * kUnit * 100 / size);
  });
}

// The saves that come due while a range-mode download runs are written by the resume writer's
// thread. Its failures still reach the record and are told after five seconds; a delete of the
// resume file with a save of it still waiting leaves no file behind, and a save made on the frame
// thread after a waiting one is the one that stays.
TEST_F(FileInfoTest, BackgroundSavesFailLikeOthersAndNeverLandAfterALaterStep) {
  const uint64_t size = 32 << 20;
  const uint32_t burst = static_cast<uint32_t>(FILE_INFO_SAVE_BYTES / kUnit);
  name_task("bg.qz", size, FM_WRITE_MODE_RANGE);
  const std::string cfg = dir_.file("bg.qz.cfg");
  put_written(0, 64, size);  // the first write is saved at once, on the frame thread
  const std::string first = dmtest::read_file(cfg);
  // A failing background save leaves the last good file and marks the record failing.
  faults().save_error = EIO;
  faults().fail_saves = 1000000;
  put_written(64, burst, size);
  ASSERT_TRUE(until([&] { return file_._cfg_failing != 0; }));
  EXPECT_EQ(dmtest::read_file(cfg), first);
  EXPECT_TRUE(recorded_.results.values().empty());
  advance(FILE_INFO_SAVE_FAILURE_MS + 100);
  on_frame([&] { file_info_retry_cfg_save(&file_); });
  EXPECT_EQ(recorded_.results.values(), std::vector<int32_t>{DM_STATUS_WRITE_FAILED});
  faults().reset();
  int32_t saved = 0;
  on_frame([&] { saved = file_info_retry_cfg_save(&file_); });
  EXPECT_EQ(saved, 1);
  // Background saves of later writes, then at once a save on the frame thread: that one stays.
  for (int round = 0; round < 3; ++round) {
    put_written(64 + burst * (round + 1), burst, size);
    on_frame([&] { EXPECT_EQ(file_info_save_to_cfg_file(&file_), 1); });
    const std::string kept = dmtest::read_file(cfg);
    on_frame([&] { file_info_wait_cfg_saves(&file_); });
    EXPECT_EQ(dmtest::read_file(cfg), kept) << "an older save landed after a newer one";
  }
  // A background save comes due and the resume file is deleted at once: it stays deleted.
  put_written(64 + burst * 4, burst, size);
  on_frame([&] { file_info_delete_cfg_file(&file_); });
  on_frame([&] { file_info_wait_cfg_saves(&file_); });
  EXPECT_FALSE(qv_file_exist(cfg.c_str()));
  on_frame([&] { dm_delete_tmp_file(&file_); });
}

}  // namespace file_info_test
}  // namespace

namespace {
namespace file_info_test {

// The blocks that still need a check, found the way the record always answered it: each block
// looked up in the whole written-range list.
int32_t need_check_by_lookup(FILE_INFO *file) {
  int32_t queued = 0;
  for (uint32_t b = 0; b < file->_block_count; ++b) {
    if (blockno_is_set(file, b) != 0) continue;
    RANGE units = file_info_to_range(file, b);
    if (units.num == 0 || range_list_is_include(&file->_written_ranges, &units) == 0) continue;
    add_check_block(file, b);
    queued = 1;
  }
  return queued;
}

std::vector<uint32_t> queue_of(FILE_INFO *file) {
  std::vector<uint32_t> out;
  for (LIST_NODE *n = LIST_BEGIN(file->_check_queue); n != LIST_END(file->_check_queue);
       n = LIST_NEXT(n)) {
    out.push_back(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(LIST_VALUE(n))));
  }
  return out;
}

// The one walk over blocks and written ranges queues exactly the blocks that a lookup of each
// block in the range list queues, in the same order, beside blocks already queued: random
// layouts of sizes, written ranges (touching block edges or not), checked blocks and queues.
TEST_F(FileInfoTest, BlocksNeedingACheckMatchAPerBlockLookup) {
  std::mt19937 rng(static_cast<uint32_t>(::testing::UnitTest::GetInstance()->random_seed()));
  on_frame([&] {
    for (int round = 0; round < 300; ++round) {
      SCOPED_TRACE(round);
      const uint64_t sizes[] = {1, 256ull << 10, (5ull << 20) + 7, 130ull << 20, 600ull << 20};
      const uint64_t size = round < 5 ? sizes[round] : 1 + rng() % (700ull << 20);
      FILE_INFO a, b;
      for (FILE_INFO *f : {&a, &b}) {
        init_file_info(f, nullptr);
        ASSERT_EQ(file_info_set_filesize(f, size), 0);
      }
      const uint32_t units = static_cast<uint32_t>((size + kUnit - 1) / kUnit);
      const uint32_t per_block = a._units_per_block;
      const uint32_t pieces = rng() % 40;
      for (uint32_t i = 0; i < pieces; ++i) {
        // Whole blocks, runs that start or end on a block edge, and scattered runs.
        uint32_t start = rng() % units;
        if (rng() % 3 == 0) start -= start % per_block;
        uint32_t count = 1 + rng() % (rng() % 2 ? per_block * 3 : 4);
        if (count > units - start) count = units - start;
        RANGE r{start, count};
        range_list_add_range(&a._written_ranges, &r, nullptr, nullptr);
        range_list_add_range(&b._written_ranges, &r, nullptr, nullptr);
      }
      for (uint32_t blk = 0; blk < a._block_count; ++blk) {
        if (rng() % 4 == 0) {
          set_blockmap(&a, blk);
          set_blockmap(&b, blk);
        }
        if (rng() % 16 == 0) {
          add_check_block(&a, blk);
          add_check_block(&b, blk);
        }
      }
      EXPECT_EQ(file_info_has_block_need_check(&a), need_check_by_lookup(&b));
      EXPECT_EQ(queue_of(&a), queue_of(&b));
      unit_file_info(&a);
      unit_file_info(&b);
    }
  });
}

// After a walk that found no block to check, the walk is skipped until something other than a
// write may have left a wholly written, unchecked block outside the queue; each such change
// makes the next walk find it again.
TEST_F(FileInfoTest, AWalkThatFoundNothingRunsAgainAfterChangesBesideWrites) {
  on_frame([&] {
    const uint64_t size = 5ull << 20;  // 20 blocks
    FILE_INFO f;
    init_file_info(&f, nullptr);
    ASSERT_EQ(file_info_set_filesize(&f, size), 0);
    const uint32_t per_block = f._units_per_block;
    auto drain = [&] {
      void *value = nullptr;
      while (list_size(&f._check_queue) != 0) list_pop(&f._check_queue, &value);
    };
    auto add_blocks = [&](uint32_t first, uint32_t count) {
      RANGE r{first * per_block, count * per_block};
      range_list_add_range(file_info_get_written_range_list(&f), &r, nullptr, nullptr);
    };
    auto clear_bit = [&](uint32_t block) {
      f._checked_bitmap[block / 8] &= static_cast<uint8_t>(~(1u << (block % 8)));
    };
    struct Change {
      const char *what;
      std::function<void()> make;
      std::vector<uint32_t> queued;  // what the next walk queues
    } changes[] = {
        {"checked blocks forgotten", [&] { clear_blockmap(&f); }, {0, 1}},
        // A block taken from the queue whose check never finished: unseen until the check is
        // dropped through the record.
        {"a check dropped", [&] { file_info_forget_check(&f); }, {1}},
        {"the written list handed out",
         [&] {
           clear_bit(2);
           add_blocks(2, 1);
         },
         {2}},
        {"a size with more blocks",
         [&] { ASSERT_EQ(file_info_set_filesize(&f, 2 * size), 0); },
         {0, 1}},
    };
    for (const Change &c : changes) {
      SCOPED_TRACE(c.what);
      clear_blockmap(&f);
      range_list_clear(file_info_get_written_range_list(&f));
      add_blocks(0, 2);
      EXPECT_EQ(file_info_has_block_need_check(&f), 1);
      drain();
      for (uint32_t b = 0; b < f._block_count; ++b) set_blockmap(&f, b);
      EXPECT_EQ(file_info_has_block_need_check(&f), 0);
      EXPECT_EQ(f._check_scan_clean, 1);
      clear_bit(1);
      EXPECT_EQ(file_info_has_block_need_check(&f), 0);  // skipped: nothing told the record
      for (uint32_t b = 0; b < f._block_count; ++b) set_blockmap(&f, b);
      if (std::string(c.what) == "a check dropped") clear_bit(1);
      c.make();
      EXPECT_EQ(file_info_has_block_need_check(&f), 1);
      EXPECT_EQ(queue_of(&f), c.queued);
      drain();
    }
    unit_file_info(&f);
  });
}

// The resume file follows the written units at most a second (on the frame clock) or an eighth
// of the file (within FILE_INFO_SAVE_BYTES and FILE_INFO_SAVE_BYTES_MAX) behind, never claims a
// unit that is not written, and holds everything once the file is complete or closed.
TEST_F(FileInfoTest, ResumeFileLagsBrieflyAndNeverClaimsUnwrittenUnits) {
  const struct {
    uint64_t file_size, save_bytes;
  } amounts[] = {{0, FILE_INFO_SAVE_BYTES},
                 {32 << 20, FILE_INFO_SAVE_BYTES},
                 {256ull << 20, 32ull << 20},
                 {512ull << 20, FILE_INFO_SAVE_BYTES_MAX},
                 {5ull << 30, FILE_INFO_SAVE_BYTES_MAX}};
  for (const auto &a : amounts) {
    FILE_INFO probe{};
    probe._file_size = a.file_size;
    EXPECT_EQ(file_info_cfg_save_bytes(&probe), a.save_bytes) << a.file_size;
  }
  const uint64_t size = 32 << 20;  // 2048 units, blocks of 16
  name_task("lag.qz", size, FM_WRITE_MODE_RANGE);
  const std::string cfg = dir_.file("lag.qz.cfg");
  auto saved_units = [&] {
    on_frame([&] { file_info_wait_cfg_saves(&file_); });
    const std::string bytes = dmtest::read_file(cfg);
    RESUME_FILE_IMAGE image;
    EXPECT_EQ(resume_file_decode(bytes.data(), static_cast<uint32_t>(bytes.size()), &image), 0);
    RANGE_LIST saved;
    range_list_init(&saved);
    char *p = const_cast<char *>(image.ranges);
    int32_t left = static_cast<int32_t>(image.range_count * 8);
    for (uint32_t i = 0; i < image.range_count; ++i) {
      int32_t first = 0, count = 0;
      qv_get_int32_from_lt(&p, &left, &first);
      qv_get_int32_from_lt(&p, &left, &count);
      RANGE r{static_cast<uint32_t>(first), static_cast<uint32_t>(count)};
      range_list_add_range(&saved, &r, nullptr, nullptr);
    }
    uint32_t total = range_list_get_total_num(&saved);
    bool within = false;
    on_frame([&] { within = range_list_is_contained(&file_._written_ranges, &saved) != 0; });
    EXPECT_TRUE(within) << "the resume file claims units that are not written";
    range_list_clear(&saved);
    return total;
  };
  // The first write after the data file's open is saved at once; 64 units written soon after
  // wait.
  ASSERT_EQ(put(0, 64, size), 0);
  ASSERT_TRUE(until([&] { return file_info_get_writed_data_size(&file_) == 64 * kUnit; }));
  EXPECT_EQ(saved_units(), 64u);
  ASSERT_EQ(put(64, 64, size), 0);
  ASSERT_TRUE(until([&] { return file_info_get_writed_data_size(&file_) == 128 * kUnit; }));
  EXPECT_EQ(saved_units(), 64u);
  advance(FILE_INFO_SAVE_INTERVAL_MS - 100);
  on_frame([&] { EXPECT_EQ(file_info_retry_cfg_save(&file_), 0); });
  EXPECT_EQ(saved_units(), 64u);
  // A second after the last save the periodic update saves them.
  advance(100);
  on_frame([&] { EXPECT_EQ(file_info_retry_cfg_save(&file_), 1); });
  EXPECT_EQ(saved_units(), 128u);
  on_frame([&] { EXPECT_EQ(file_info_retry_cfg_save(&file_), 0); });  // nothing new
  // Units received and still in memory are not claimed by any save.
  for (uint32_t i = 0; i < 8; ++i) ASSERT_EQ(put(1000 + 2 * i, 1, size), 0);
  on_frame([&] { EXPECT_EQ(file_info_save_to_cfg_file(&file_), 1); });
  EXPECT_EQ(saved_units(), 128u);
  on_frame([&] {
    for (uint32_t i = 0; i < 8; ++i) {
      RANGE unit{1000 + 2 * i, 1};
      file_info_delete_range(&file_, &unit);
    }
  });
  // Without time passing, the save amount of new writes (4 MiB here) makes a save of its own.
  const uint32_t burst = static_cast<uint32_t>(file_info_cfg_save_bytes(&file_) / kUnit);
  put_written(128, burst + 64, size);
  uint32_t now = saved_units();
  EXPECT_GE(now, burst + 128u);
  EXPECT_LT(now, burst + 192u);
  // The last units complete the file: saved at once.
  const uint32_t units = static_cast<uint32_t>(size / kUnit);
  put_written(burst + 192, units - burst - 192, size);
  EXPECT_EQ(saved_units(), units);
}

// A streaming cache's writes are not flushed one by one: the data file is flushed before each
// save of the resume file, so no save names a unit whose bytes may not be on the device. In both
// write modes the saves come a second (or many MiB) apart, not after every write. A save that
// comes due while the download runs is flushed and written by the resume writer, through a
// descriptor of its own of the data file, while later writes go on: what it names was written
// before its flush.
TEST_F(FileInfoTest, StreamingCacheFlushesItsDataOnlyBeforeEachResumeSave) {
  for (uint32_t mode : {FM_WRITE_MODE_RANGE, FM_WRITE_MODE_BLOCK}) {
    SCOPED_TRACE(mode);
    reset_record();
    faults().reset();
    const uint64_t size = 32 << 20;
    const std::string name = "s" + std::to_string(mode) + ".qz";
    name_task(name.c_str(), size, mode);
    on_frame([&] { ASSERT_EQ(file_info_set_unflushed_writes(&file_, 1), 0); });
    put_written(0, 512, size);
    advance(FILE_INFO_SAVE_INTERVAL_MS);
    put_written(512, 64, size);
    on_frame([&] { file_info_wait_cfg_saves(&file_); });
    // The data file is the one written at offsets; the resume file is written at its current
    // position.
    uint64_t data_file = 0;
    uint32_t data_writes = 0, flushes = 0, saves = 0;
    bool wrote_since_save = false, flushed_since_save = false;
    // Data-file units written so far, those flushed, and those flushed before the last save.
    std::set<uint64_t> written, flushed, flushed_before_save;
    for (const auto &e : faults().event_log()) {
      if (e.op == QV_FILE_OP_WRITE && e.offset != UINT64_MAX) {
        if (data_file == 0) data_file = e.file;
        EXPECT_EQ(e.file, data_file);
        ++data_writes;
        wrote_since_save = true;
        for (uint64_t u = e.offset / kUnit; u * kUnit < e.offset + e.length; ++u) written.insert(u);
      } else if (e.op == QV_FILE_OP_FLUSH) {
        EXPECT_EQ(e.file, data_file);
        ++flushes;
        flushed_since_save = true;
        flushed = written;
      } else if (e.op == QV_FILE_OP_WRITE) {
        ++saves;
        // A save after data writes follows a flush of its own.
        EXPECT_FALSE(wrote_since_save && !flushed_since_save)
            << "a resume save after unflushed writes, save " << saves;
        wrote_since_save = flushed_since_save = false;
        flushed_before_save = flushed;
      }
    }
    // Every unit the last save names lies in data-file bytes flushed before it (block mode: in its
    // block's slot).
    const std::string cfg = dmtest::read_file(dir_.file(name + ".cfg"));
    RESUME_FILE_IMAGE image;
    ASSERT_EQ(resume_file_decode(cfg.data(), static_cast<uint32_t>(cfg.size()), &image), 0);
    std::vector<dmtest::NamedUnit> units;
    ASSERT_TRUE(dmtest::resume_image_units(image, size, UINT64_MAX, kUnit, &units));
    uint64_t named = 0;
    for (const dmtest::NamedUnit &n : units) {
      ASSERT_GE(n.offset, 0) << "unit " << n.unit << " named without a slot";
      EXPECT_EQ(flushed_before_save.count(uint64_t(n.offset) / kUnit), 1u)
          << "unit " << n.unit << " named by the last save before its bytes were flushed";
      ++named;
    }
    EXPECT_EQ(named, 576u);
    EXPECT_GE(saves, 2u);
    EXPECT_GE(flushes, 2u);
    EXPECT_LE(flushes, saves);
    EXPECT_LT(flushes * 2, data_writes);
    // The data file's creation, its first write and the write a second later.
    EXPECT_LE(saves, 4u);
    const std::string data = dmtest::read_file(dir_.file(name));
    ASSERT_GE(data.size(), 576u * kUnit);
    // Range mode keeps every unit at its offset; block mode at its slot, in arrival order here.
    EXPECT_TRUE(data.compare(0, 576 * kUnit, source(0, 576 * kUnit)) == 0);
  }
}

// A streaming cache's last write and its close hand their save to the resume writer, which
// flushes the data file through a descriptor of its own first: the frame thread does not wait on
// the device for the film's tail. The save still names every unit written, each flushed before.
TEST_F(FileInfoTest, StreamingCacheCompletionAndCloseFlushOnTheResumeWriter) {
  for (bool complete : {true, false}) {
    SCOPED_TRACE(complete ? "completed" : "closed");
    reset_record();
    faults().reset();
    const uint64_t size = 8 << 20;
    const uint32_t units = static_cast<uint32_t>(size / kUnit);
    const std::string name = complete ? "whole.qz" : "part.qz";
    name_task(name.c_str(), size, FM_WRITE_MODE_BLOCK);
    on_frame([&] { ASSERT_EQ(file_info_set_unflushed_writes(&file_, 1), 0); });
    const uint32_t written = complete ? units : units / 2;
    put_written(0, written, size);
    if (!complete) close_record();
    on_frame([&] { file_info_wait_cfg_saves(&file_); });
    int32_t data_fd = -1;
    const dmtest::Faults::Event *last_flush = nullptr;
    const std::vector<dmtest::Faults::Event> events = faults().event_log();
    for (const dmtest::Faults::Event &e : events) {
      if (e.op == QV_FILE_OP_WRITE && e.offset != UINT64_MAX && data_fd < 0) data_fd = e.fd;
      if (e.op == QV_FILE_OP_FLUSH) last_flush = &e;
    }
    ASSERT_GE(data_fd, 0);
    ASSERT_NE(last_flush, nullptr);
    EXPECT_NE(last_flush->fd, data_fd) << "the last flush was made on the frame thread";
    const std::string cfg = dmtest::read_file(dir_.file(name + ".cfg"));
    RESUME_FILE_IMAGE image;
    ASSERT_EQ(resume_file_decode(cfg.data(), static_cast<uint32_t>(cfg.size()), &image), 0);
    std::vector<dmtest::NamedUnit> named;
    ASSERT_TRUE(dmtest::resume_image_units(image, size, UINT64_MAX, kUnit, &named));
    EXPECT_EQ(named.size(), written);
  }
}

// A change waiting in a record that closes is saved by the close.
TEST_F(FileInfoTest, CloseSavesWhatWaits) {
  const uint64_t size = 32 << 20;
  name_task("c.qz", size, FM_WRITE_MODE_RANGE);
  ASSERT_EQ(put(96, 64, size), 0);  // four whole blocks
  ASSERT_TRUE(until([&] { return file_info_get_writed_data_size(&file_) == 64 * kUnit; }));
  close_record();
  const std::string bytes = dmtest::read_file(dir_.file("c.qz.cfg"));
  RESUME_FILE_IMAGE image;
  ASSERT_EQ(resume_file_decode(bytes.data(), static_cast<uint32_t>(bytes.size()), &image), 0);
  ASSERT_EQ(image.range_count, 1u);
  char *p = const_cast<char *>(image.ranges);
  int32_t left = 8, first = -1, count = -1;
  qv_get_int32_from_lt(&p, &left, &first);
  qv_get_int32_from_lt(&p, &left, &count);
  EXPECT_EQ(first, 96);
  EXPECT_EQ(count, 64);
}

// One flush of the data file finishes every request written before it (16 MiB of 1 MiB writes
// in a row): their state is saved once, after the last of them, and that save holds them all.
TEST_F(FileInfoTest, RequestsThatOneFlushFinishesShareOneResumeSave) {
  ASSERT_EQ(settings_set_int_item("data_buffer.max_alloc_buffer_size", 40 << 20), 0);
  on_frame([] {  // the pool holds the queued units
    ASSERT_EQ(uninit_data_manager_module(), 0);
    ASSERT_EQ(init_data_manager_module(), 0);
  });
  const uint64_t size = 32 << 20;
  name_task("batch.qz", size, FM_WRITE_MODE_RANGE);
  put_written(0, 64, size);  // the first write is saved at once
  faults().reset();
  const uint32_t units = (20 << 20) / kUnit;
  ASSERT_EQ(put(64, units, size), 0);
  ASSERT_TRUE(until(
      [&] { return file_info_get_writed_data_size(&file_) == (64 + units) * uint64_t{kUnit}; }));
  on_frame([&] { file_info_wait_cfg_saves(&file_); });
  uint32_t flushes = 0, saves = 0;
  for (const auto &e : faults().event_log()) {
    if (e.op == QV_FILE_OP_FLUSH) {
      ++flushes;
    } else if (e.op == QV_FILE_OP_WRITE && e.offset == UINT64_MAX) {  // the resume file
      ++saves;
    }
  }
  EXPECT_GE(saves, 1u);
  EXPECT_LT(flushes, 10u) << "the writes were not flushed in runs";
  // A save is written beside the next flush, so the log may show it after that flush: each
  // flush still has at most one save.
  EXPECT_LE(saves, flushes) << saves << " saves after " << flushes << " flushes";
  // What the saves left names only written units, and the close saves the rest.
  close_record();
  const std::string bytes = dmtest::read_file(dir_.file("batch.qz.cfg"));
  RESUME_FILE_IMAGE image;
  ASSERT_EQ(resume_file_decode(bytes.data(), static_cast<uint32_t>(bytes.size()), &image), 0);
  ASSERT_EQ(image.range_count, 1u);
  char *p = const_cast<char *>(image.ranges);
  int32_t left = 8, first = -1, count = -1;
  qv_get_int32_from_lt(&p, &left, &first);
  qv_get_int32_from_lt(&p, &left, &count);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(count, static_cast<int32_t>(64 + units));
}

}  // namespace file_info_test
}  // namespace
