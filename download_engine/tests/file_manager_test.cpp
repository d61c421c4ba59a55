// The file managers on the frame's real file threads: merging, block slots, closing with queued
// writes, retries of failed transfers, short transfers, no space, and resizing.
#include "data_manager/file_manager.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "data_manager/dm_errcode.h"
#include "data_manager/file_manager_internal.h"
#include "data_side_fixture.h"

namespace {
namespace file_manager_test {

using dmtest::faults;
using dmtest::kUnit;

// What the file manager told the test.
struct Owner {
  dmtest::Slot<int32_t> created;
  dmtest::Slot<int32_t> written;  // one per request
  dmtest::Slot<std::pair<int32_t, uint32_t>> read;
  dmtest::Slot<int32_t> closed;
  void clear() {
    created.clear();
    written.clear();
    read.clear();
    closed.clear();
  }
};

void on_create(TMP_FILE *, void *owner, int32_t result, int32_t) {
  static_cast<Owner *>(owner)->created.set(result);
}
void on_write(TMP_FILE *, void *owner, LIST *buffers, int32_t result) {
  fm_free_buffer_list(buffers);
  static_cast<Owner *>(owner)->written.set(result);
}
void on_read(TMP_FILE *, void *owner, RANGE_DATA_BUFFER *, int32_t result, uint32_t bytes) {
  static_cast<Owner *>(owner)->read.set({result, bytes});
}
void on_close(TMP_FILE *, void *owner, int32_t result) {
  static_cast<Owner *>(owner)->closed.set(result);
}

class FileManagerTest : public dmtest::DataSideTest {
 protected:
  // Creates the data file and waits for the open.
  TMP_FILE *create(uint64_t size, uint32_t mode, uint32_t block_size = 256 * 1024) {
    TMP_FILE *file = nullptr;
    on_frame([&] {
      ASSERT_EQ(fm_create_file_struct("data.qz", (dir_.path() + "/").c_str(), size, &owner_,
                                      on_create, &file, mode),
                0);
      fm_init_file_info(file, size, block_size);
    });
    EXPECT_TRUE(owner_.created.wait());
    EXPECT_EQ(owner_.created.at(0), 0);
    return file;
  }
  // Queues one write request of units [index, index + count).
  void write(TMP_FILE *file, uint32_t index, uint32_t count, uint64_t size) {
    LIST list;
    list_init(&list);
    list_push(&list, make_record(index, count, size));
    ASSERT_EQ(fm_file_write_buffer_list(file, &list, on_write, &owner_), 0);
    EXPECT_EQ(list_size(&list), 0u);
  }
  void close(TMP_FILE *file) {
    on_frame([&] { ASSERT_EQ(fm_close(file, on_close, &owner_), 0); });
    ASSERT_TRUE(owner_.closed.wait());
    EXPECT_EQ(owner_.closed.at(0), 0);
  }
  std::string data_path() const { return dir_.file("data.qz"); }

  Owner owner_;
};

TEST_F(FileManagerTest, ThreeQueuedUnitsMergeIntoOneWrite) {
  const uint64_t size = 1 << 20;
  TMP_FILE *file = create(size, FM_WRITE_MODE_RANGE);
  faults().reset();
  // Unit 9 goes out at once; 10, 11 and 12 queue behind it and leave as one 48 KiB write.
  on_frame([&] {
    for (uint32_t unit : {9u, 10u, 11u, 12u}) write(file, unit, 1, size);
  });
  ASSERT_TRUE(owner_.written.wait(4));
  EXPECT_EQ(owner_.written.values(), (std::vector<int32_t>{0, 0, 0, 0}));
  auto log = faults().write_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], std::make_pair(uint64_t{9} * kUnit, kUnit));
  EXPECT_EQ(log[1], std::make_pair(uint64_t{10} * kUnit, 3 * kUnit));
  EXPECT_EQ(fm_merge_memory_in_use(), 0u);
  close(file);
  EXPECT_EQ(dmtest::read_file(data_path()).substr(9 * kUnit, 4 * kUnit),
            source(9 * kUnit, 4 * kUnit));
}

// Unless set otherwise, a merged write grows to the data receiver's flush amount (64 units,
// 1 MiB): each write is flushed to the device, so a run of adjacent units goes as one.
TEST_F(FileManagerTest, AdjacentQueuedUnitsMergeUpToTheFlushAmount) {
  const uint64_t size = 4 << 20;
  TMP_FILE *file = create(size, FM_WRITE_MODE_RANGE);
  faults().reset();
  on_frame([&] {
    for (uint32_t unit = 0; unit < 1 + 64 + 3; ++unit) write(file, unit, 1, size);
  });
  ASSERT_TRUE(owner_.written.wait(68));
  auto log = faults().write_log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], std::make_pair(uint64_t{0}, kUnit));
  EXPECT_EQ(log[1], std::make_pair(uint64_t{1} * kUnit, 64 * kUnit));
  EXPECT_EQ(log[2], std::make_pair(uint64_t{65} * kUnit, 3 * kUnit));
  EXPECT_EQ(fm_merge_memory_in_use(), 0u);
  close(file);
  EXPECT_EQ(dmtest::read_file(data_path()).substr(0, 68 * kUnit), source(0, 68 * kUnit));
}

TEST_F(FileManagerTest, WriteCarryingNoNewDataRidesAlong) {
  const uint64_t size = 1 << 20;
  TMP_FILE *file = create(size, FM_WRITE_MODE_RANGE);
  faults().reset();
  on_frame([&] {
    write(file, 0, 1, size);   // in flight
    write(file, 10, 2, size);  // head of the queue
    write(file, 11, 1, size);  // inside it: dropped, its request answered with the head's
  });
  ASSERT_TRUE(owner_.written.wait(3));
  EXPECT_EQ(owner_.written.values(), (std::vector<int32_t>{0, 0, 0}));
  EXPECT_EQ(faults().write_log().size(), 2u);
  close(file);
}

TEST_F(FileManagerTest, BlocksWrittenSevenTwoSevenTakeSlotsZeroAndOne) {
  const uint32_t block = 256 * 1024;
  const uint64_t size = 10ull * block;
  const uint32_t per_block = block / kUnit;
  TMP_FILE *file = create(size, FM_WRITE_MODE_BLOCK, block);
  on_frame([&] {
    write(file, 7 * per_block, 1, size);
    write(file, 2 * per_block + 3, 2, size);
    write(file, 7 * per_block + 5, 1, size);
  });
  ASSERT_TRUE(owner_.written.wait(3));
  EXPECT_EQ(owner_.written.values(), (std::vector<int32_t>{0, 0, 0}));
  uint32_t slot = 99;
  on_frame([&] {
    EXPECT_EQ(fm_get_cfg_disk_block_index(file, 7, &slot), 1);
    EXPECT_EQ(slot, 0u);
    EXPECT_EQ(fm_get_cfg_disk_block_index(file, 2, &slot), 1);
    EXPECT_EQ(slot, 1u);
    EXPECT_EQ(fm_get_cfg_disk_block_index(file, 3, &slot), 0);
    EXPECT_EQ(fm_block_slots_used(file), 2u);
    // Read back through the index array.
    RANGE_DATA_BUFFER *back = make_record(7 * per_block + 5, 1, size);
    memset(back->_data_ptr, 0, kUnit);
    EXPECT_EQ(fm_file_syn_read_buffer(file, back), 0);
    EXPECT_EQ(std::string(back->_data_ptr, kUnit), source((7ull * per_block + 5) * kUnit, kUnit));
    drop_buffer_from_range_buffer(back);
    free_range_data_buffer_node(back);
  });
  close(file);
  std::string disk = dmtest::read_file(data_path());
  ASSERT_EQ(disk.size(), 2ull * block);  // each slot reaches its end at once
  EXPECT_EQ(disk.substr(5 * kUnit, kUnit), source((7ull * per_block + 5) * kUnit, kUnit));
  EXPECT_EQ(disk.substr(block + 3 * kUnit, 2 * kUnit),
            source((2ull * per_block + 3) * kUnit, 2 * kUnit));
}

// Block mode: the pieces queued behind a write that continue each other within one block (one
// slot) leave as one transfer; a piece of another block does not join them.
TEST_F(FileManagerTest, QueuedPiecesOfOneBlockGoAsOneWrite) {
  const uint32_t block = 256 * 1024;
  const uint64_t size = 10ull * block;
  const uint32_t per_block = block / kUnit;
  TMP_FILE *file = create(size, FM_WRITE_MODE_BLOCK, block);
  faults().reset();
  // Block 0's new slot first gets its last byte; units 0-7 queue meanwhile, then block 5's two.
  on_frame([&] {
    for (uint32_t unit = 0; unit < 8; ++unit) write(file, unit, 1, size);
    write(file, 5 * per_block, 1, size);
    write(file, 5 * per_block + 1, 1, size);
  });
  ASSERT_TRUE(owner_.written.wait(10));
  EXPECT_EQ(owner_.written.values(), std::vector<int32_t>(10, 0));
  auto log = faults().write_log();
  const std::vector<std::pair<uint64_t, uint32_t>> expected = {
      {block - 1, 1}, {0, 8 * kUnit}, {2ull * block - 1, 1}, {block, 2 * kUnit}};
  EXPECT_EQ(log, expected);
  EXPECT_EQ(fm_merge_memory_in_use(), 0u);
  close(file);
  std::string disk = dmtest::read_file(data_path());
  ASSERT_EQ(disk.size(), 2ull * block);
  EXPECT_TRUE(disk.substr(0, 8 * kUnit) == source(0, 8 * kUnit));
  EXPECT_TRUE(disk.substr(block, 2 * kUnit) == source(5ull * block, 2 * kUnit));
}

// Block mode, a full data buffer pool's leftovers: the pieces that continue a block's first write
// are taken from anywhere in the queue, past other blocks' pieces; a piece that overlaps one it
// would pass stays behind it (the later data reaches the disk last); and requests are still
// reported in the order they were made, though a later one's pieces were written first.
TEST_F(FileManagerTest, PiecesOfOneBlockJoinFromAcrossTheQueue) {
  const uint32_t block = 256 * 1024;
  const uint64_t size = 10ull * block;
  const uint32_t per_block = block / kUnit;
  TMP_FILE *file = create(size, FM_WRITE_MODE_BLOCK, block);
  faults().reset();
  faults().hold_writes = true;
  dmtest::Slot<int> reported;
  struct Request {
    dmtest::Slot<int> *reported;
    int id;
  };
  auto on_written = [](TMP_FILE *, void *owner, LIST *buffers, int32_t result) {
    fm_free_buffer_list(buffers);
    auto *request = static_cast<Request *>(owner);
    request->reported->set(result == 0 ? request->id : -1);
  };
  std::vector<Request> requests;
  for (int id = 0; id < 6; ++id) requests.push_back(Request{&reported, id});
  auto queue = [&](int id, std::vector<RANGE_DATA_BUFFER *> records) {
    LIST list;
    list_init(&list);
    for (RANGE_DATA_BUFFER *record : records) list_push(&list, record);
    ASSERT_EQ(fm_file_write_buffer_list(file, &list, on_written, &requests[size_t(id)]), 0);
  };
  on_frame([&] {
    // Block 9's slot end is held on the file thread while the rest queues behind it.
    queue(0, {make_record(9 * per_block, 1, size)});
    queue(1, {make_record(0, 2, size), make_record(5 * per_block, 1, size)});
    queue(2, {make_record(2, 1, size)});
    queue(3, {make_record(3, 1, size)});
    // Block 7: unit 2 (other bytes) waits before the units 1 and 2 that follow the first write.
    queue(4, {make_record(7 * per_block, 1, size)});
    RANGE_DATA_BUFFER *other = make_record(7 * per_block + 2, 1, size);
    memset(other->_data_ptr, 'x', kUnit);
    queue(5, {other, make_record(7 * per_block + 1, 2, size)});
  });
  faults().release_writes();
  ASSERT_TRUE(reported.wait(6));
  EXPECT_EQ(reported.values(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  const std::vector<std::pair<uint64_t, uint32_t>> expected = {
      {block - 1, 1},           {0, kUnit},                   // block 9, slot 0
      {2ull * block - 1, 1},    {block, 4 * kUnit},           // block 0's units 0-3 at once
      {3ull * block - 1, 1},    {2ull * block, kUnit},        // block 5
      {4ull * block - 1, 1},    {3ull * block, kUnit},        // block 7's unit 0 alone
      {3ull * block + 2 * kUnit, kUnit},                      // its 'x' unit 2
      {3ull * block + kUnit, 2 * kUnit}};                     // then units 1-2 over it
  EXPECT_EQ(faults().write_log(), expected);
  EXPECT_EQ(fm_merge_memory_in_use(), 0u);
  close(file);
  std::string disk = dmtest::read_file(data_path());
  ASSERT_EQ(disk.size(), 4ull * block);
  EXPECT_TRUE(disk.substr(block, 4 * kUnit) == source(0, 4 * kUnit));
  EXPECT_TRUE(disk.substr(3ull * block, 3 * kUnit) == source(7ull * block, 3 * kUnit));
}

// Block mode: a record's buffer goes back to the pool as soon as its bytes are written or copied
// into a merged write, not when the last piece of its request is written. (A streaming cache's
// file, whose requests are reported without waiting for a flush.)
TEST_F(FileManagerTest, ARecordsBufferReturnsOnceItsPiecesAreWritten) {
  const uint32_t block = 256 * 1024;
  const uint64_t size = 10ull * block;
  const uint32_t per_block = block / kUnit;
  TMP_FILE *file = create(size, FM_WRITE_MODE_BLOCK, block);
  on_frame([&] { fm_set_unflushed_writes(file, 1); });
  faults().reset();
  // The first buffer that comes back: the writes done by then.
  static size_t writes_at_first_return;
  writes_at_first_return = 0;
  on_frame([&] {
    LIST list;
    list_init(&list);
    list_push(&list, make_record(0, 2, size));
    list_push(&list, make_record(3 * per_block, 1, size));
    dm_data_buffer_wait_for_free([](void *) { writes_at_first_return = faults().write_log().size(); },
                                 &writes_at_first_return);
    ASSERT_EQ(fm_file_write_buffer_list(file, &list, on_write, &owner_), 0);
  });
  ASSERT_TRUE(owner_.written.wait());
  EXPECT_EQ(owner_.written.at(0), 0);
  // Block 0's slot end and its two units; block 3's pair of writes was still to come.
  EXPECT_EQ(writes_at_first_return, 2u);
  EXPECT_EQ(faults().write_log().size(), 4u);

  // A merge copies a record's bytes: its buffer goes back before the merged write is done.
  owner_.clear();
  faults().hold_writes = true;
  static uint64_t in_use_at_report;
  in_use_at_report = 0;
  uint64_t before = 0;
  on_frame([&] {
    before = dm_data_buffer_in_use_size();
    LIST first;
    list_init(&first);
    list_push(&first, make_record(5 * per_block, 1, size));  // its slot end is held
    ASSERT_EQ(fm_file_write_buffer_list(
                  file, &first,
                  [](TMP_FILE *f, void *owner, LIST *buffers, int32_t result) {
                    in_use_at_report = dm_data_buffer_in_use_size();
                    on_write(f, owner, buffers, result);
                  },
                  &owner_),
              0);
    LIST second;
    list_init(&second);
    list_push(&second, make_record(5 * per_block + 1, 1, size));  // joins the write above
    list_push(&second, make_record(6 * per_block, 1, size));
    ASSERT_EQ(fm_file_write_buffer_list(file, &second, on_write, &owner_), 0);
  });
  faults().release_writes();
  ASSERT_TRUE(owner_.written.wait(2));
  // When the first request is reported only block 6's unit still waits for the disk.
  EXPECT_EQ(in_use_at_report, before + kUnit);
  close(file);
}

// Block mode: a new slot's first write that runs to the slot's end with the pieces queued
// behind it puts the end on disk itself; no separate end byte goes before it.
TEST_F(FileManagerTest, AFirstWriteReachingItsSlotsEndNeedsNoEndByte) {
  const uint32_t block = 256 * 1024;
  const uint64_t size = 10ull * block + 1000;
  const uint32_t per_block = block / kUnit;
  TMP_FILE *file = create(size, FM_WRITE_MODE_BLOCK, block);
  faults().reset();
  faults().hold_writes = true;
  on_frame([&] {
    write(file, 9 * per_block, 1, size);  // its slot end is held while the rest queues
    for (uint32_t unit = 0; unit < per_block; ++unit) write(file, 2 * per_block + unit, 1, size);
    write(file, 10 * per_block, 1, size);  // the short last block, whole
    write(file, 4 * per_block + 3, 1, size);
  });
  faults().release_writes();
  ASSERT_TRUE(owner_.written.wait(per_block + 3));
  EXPECT_EQ(owner_.written.values(), std::vector<int32_t>(per_block + 3, 0));
  const std::vector<std::pair<uint64_t, uint32_t>> expected = {
      {block - 1, 1},        {0, kUnit},  {block, block}, {2ull * block, 1000},
      {4ull * block - 1, 1}, {3ull * block + 3 * kUnit, kUnit}};
  EXPECT_EQ(faults().write_log(), expected);
  close(file);
  std::string disk = dmtest::read_file(data_path());
  ASSERT_EQ(disk.size(), 4ull * block);
  EXPECT_TRUE(disk.substr(block, block) == source(2ull * block, block));
  EXPECT_TRUE(disk.substr(2ull * block, 1000) == source(10ull * block, 1000));
}

// The saved block index array names only the slots the data file reaches: a new slot whose first
// write is still on its way is saved as free (a load made then, after a kill or by a continue
// while the file still closes, would find the array past the file's end and drop every block),
// and named once that write is done.
TEST_F(FileManagerTest, TheSavedIndexArrayNamesOnlySlotsTheFileReaches) {
  const uint32_t block = 256 * 1024;
  const uint64_t size = 10ull * block;
  const uint32_t per_block = block / kUnit;
  TMP_FILE *file = create(size, FM_WRITE_MODE_BLOCK, block);
  on_frame([&] { write(file, 7 * per_block, 1, size); });
  ASSERT_TRUE(owner_.written.wait(1));
  // The array as a save writes it, decoded against the data file as it is on disk.
  auto saved = [&](uint32_t *used) {
    int32_t ret = -1;
    on_frame([&] {
      std::vector<char> bytes(fm_cfg_block_index_array_size(file));
      char *out = bytes.data();
      int32_t room = int32_t(bytes.size());
      ASSERT_EQ(fm_flush_cfg_block_index_array(file, &out, &room), 0);
      char *in = bytes.data();
      int32_t left = int32_t(bytes.size());
      BLOCK_INDEX_ENTRY *entries = nullptr;
      uint32_t count = 0;
      ret = block_index_array_decode(&in, &left, size, block,
                                     dmtest::read_file(data_path()).size(), &entries, &count,
                                     used);
      delete[] entries;
    });
    return ret;
  };
  faults().reset();
  faults().hold_writes = true;
  on_frame([&] { write(file, 2 * per_block + 3, 1, size); });  // a new slot, its end held
  uint32_t used = 99, slot = 99;
  on_frame([&] {
    EXPECT_EQ(fm_block_slots_used(file), 2u);
    EXPECT_EQ(fm_get_cfg_disk_block_index(file, 2, &slot), 1);
  });
  EXPECT_EQ(saved(&used), 0);
  EXPECT_EQ(used, 1u);
  faults().release_writes();
  ASSERT_TRUE(owner_.written.wait(2));
  EXPECT_EQ(saved(&used), 0);
  EXPECT_EQ(used, 2u);
  close(file);
}

TEST_F(FileManagerTest, ClosingSmallFileWaitsLargeFileCancels) {
  struct Row {
    uint64_t size;
    std::vector<int32_t> results;
  };
  for (const Row &row :
       {Row{5ull << 20, {0, 0, 0, 0}},
        Row{20ull << 20,
            {0, FM_ERR_WRITE_CANCELLED, FM_ERR_WRITE_CANCELLED, FM_ERR_WRITE_CANCELLED}}}) {
    SCOPED_TRACE(row.size);
    owner_.clear();
    qv_delete_file(data_path().c_str());
    TMP_FILE *file = create(row.size, FM_WRITE_MODE_RANGE);
    on_frame([&] {
      for (uint32_t unit : {1u, 5u, 9u, 13u}) write(file, unit, 1, row.size);
      ASSERT_EQ(fm_close(file, on_close, &owner_), 0);
      EXPECT_EQ(fm_close(file, on_close, &owner_), FM_ERR_CLOSING);
    });
    ASSERT_TRUE(owner_.closed.wait());
    ASSERT_TRUE(owner_.written.wait(4));
    EXPECT_EQ(owner_.written.values(), row.results);
  }
}

TEST_F(FileManagerTest, ReadRetriesAndShortReads) {
  struct Row {
    const char *name;
    int32_t fail, zero;
    int32_t result;
    int32_t attempts;
  };
  const uint64_t size = 1 << 20;
  TMP_FILE *file = create(size, FM_WRITE_MODE_RANGE);
  on_frame([&] { write(file, 4, 1, size); });
  ASSERT_TRUE(owner_.written.wait());
  for (const Row &row :
       {Row{"fails twice, then succeeds", 2, 0, 0, 3}, Row{"fails three times", 3, 0, EIO, 3},
        Row{"moves nothing three times", 0, 3, FM_ERR_SHORT_TRANSFER, 3}}) {
    SCOPED_TRACE(row.name);
    owner_.read.clear();
    faults().reset();
    faults().fail_reads = row.fail;
    faults().zero_reads = row.zero;
    RANGE_DATA_BUFFER *back = make_record(4, 1, size);
    memset(back->_data_ptr, 0, kUnit);
    on_frame([&] { ASSERT_EQ(fm_file_asyn_read_buffer(file, back, on_read, &owner_), 0); });
    ASSERT_TRUE(owner_.read.wait());
    EXPECT_EQ(owner_.read.at(0).first, row.result);
    EXPECT_EQ(faults().read_attempts.load(), row.attempts);
    if (row.result == 0) {
      EXPECT_EQ(owner_.read.at(0).second, kUnit);
      EXPECT_EQ(std::string(back->_data_ptr, kUnit), source(4 * kUnit, kUnit));
    }
    on_frame([&] {
      drop_buffer_from_range_buffer(back);
      free_range_data_buffer_node(back);
    });
  }
  close(file);
}

TEST_F(FileManagerTest, WriteFaults) {
  struct Row {
    const char *name;
    uint32_t mode;
    int32_t error;
    int32_t failures;
    bool halve;
    int32_t result;
    int32_t attempts;  // range mode: writes of the unit; block mode: every write
  };
  const uint64_t size = 1 << 20;
  for (const Row &row : {
           Row{"fails twice, then succeeds", FM_WRITE_MODE_RANGE, EIO, 2, false, 0, 3},
           Row{"fails three times", FM_WRITE_MODE_RANGE, EIO, 3, false, EIO, 3},
           Row{"short counts are carried on", FM_WRITE_MODE_RANGE, 0, 0, true, 0, -1},
           Row{"no space in block mode fails at once", FM_WRITE_MODE_BLOCK, ENOSPC, 9, false,
               ENOSPC, 1},
       }) {
    SCOPED_TRACE(row.name);
    owner_.clear();
    qv_delete_file(data_path().c_str());
    TMP_FILE *file = create(size, row.mode);
    faults().reset();
    faults().write_error = row.error;
    faults().fail_writes = row.failures;
    faults().halve_writes = row.halve;
    on_frame([&] { write(file, 3, 1, size); });
    ASSERT_TRUE(owner_.written.wait());
    EXPECT_EQ(owner_.written.at(0), row.result);
    if (row.attempts > 0) {
      int32_t unit_writes = 0;
      for (auto &w : faults().write_log()) {
        unit_writes += w.second == kUnit || row.mode == FM_WRITE_MODE_BLOCK ? 1 : 0;
      }
      EXPECT_EQ(unit_writes, row.attempts);
    }
    faults().reset();
    close(file);
    if (row.result == 0) {
      EXPECT_EQ(dmtest::read_file(data_path()).substr(3 * kUnit, kUnit), source(3 * kUnit, kUnit));
    }
  }
}

// Requests are reported only once a flush that began after their writes has ended. Writes that
// follow each other share one flush: forty queued units are all written before the first flush,
// which is held until then, and no request is reported meanwhile.
std::atomic<int32_t> g_reported_while_held{-1};
std::atomic<int32_t> g_writes_before_flush{-1};
Owner *g_owner = nullptr;

size_t unit_writes() {
  size_t n = 0;
  for (const auto &w : faults().write_log()) n += w.second == kUnit ? 1 : 0;
  return n;
}

int32_t hold_first_flush(int32_t op, const char *path, int32_t fd, uint64_t offset,
                         uint32_t *length) {
  int32_t ret = dmtest::fault_hook(op, path, fd, offset, length);
  if (op == QV_FILE_OP_FLUSH && g_reported_while_held.load() < 0) {
    g_writes_before_flush = static_cast<int32_t>(unit_writes());
    // The other file threads carry the writes on meanwhile.
    auto deadline = std::chrono::steady_clock::now() + qvtest::kHandshake;
    while (unit_writes() < 40 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    g_reported_while_held = static_cast<int32_t>(g_owner->written.values().size());
  }
  return ret;
}

TEST_F(FileManagerTest, RequestsAreReportedAfterAFlushThatCoversThem) {
  for (uint32_t mode : {FM_WRITE_MODE_RANGE, FM_WRITE_MODE_BLOCK}) {
    SCOPED_TRACE(mode);
    owner_.clear();
    qv_delete_file(data_path().c_str());
    const uint64_t size = 4 << 20;
    TMP_FILE *file = create(size, mode);
    faults().reset();
    g_owner = &owner_;
    g_reported_while_held = -1;
    g_writes_before_flush = -1;
    qv_set_file_fault_hook(hold_first_flush);
    on_frame([&] {  // every other unit, so that no two writes merge
      for (uint32_t i = 0; i < 40; ++i) write(file, 2 * i, 1, size);
    });
    ASSERT_TRUE(owner_.written.wait(40));
    qv_set_file_fault_hook(dmtest::fault_hook);
    EXPECT_EQ(g_writes_before_flush.load(), 40);
    EXPECT_EQ(g_reported_while_held.load(), 0);
    EXPECT_EQ(owner_.written.values(), std::vector<int32_t>(40, 0));
    int32_t flushes = 0;
    for (const auto &e : faults().event_log()) flushes += e.op == QV_FILE_OP_FLUSH ? 1 : 0;
    EXPECT_EQ(flushes, 1);
    close(file);
  }
}

// While writes follow each other, a flush starts once 16 MiB have been written since the last
// one, beside the writes after it: a write that starts beyond 17 MiB is held until that flush
// has begun. The hook notes how much had been written at each flush.
std::atomic<bool> g_flush_beside_writes{false};
std::mutex g_flush_lock;
uint64_t g_written_bytes = 0;
std::vector<uint64_t> g_written_at_flush;

int32_t hold_write_beyond_17_mib(int32_t op, const char *path, int32_t fd, uint64_t offset,
                                 uint32_t *length) {
  if (op == QV_FILE_OP_FLUSH) {
    std::lock_guard<std::mutex> g(g_flush_lock);
    g_written_at_flush.push_back(g_written_bytes);
  }
  if (op == QV_FILE_OP_WRITE) {
    if (offset >= 17ull << 20 && !g_flush_beside_writes) {
      auto deadline = std::chrono::steady_clock::now() + qvtest::kHandshake;
      auto flushed = [] {
        std::lock_guard<std::mutex> g(g_flush_lock);
        return !g_written_at_flush.empty();
      };
      while (!flushed() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      g_flush_beside_writes = flushed();
    }
    std::lock_guard<std::mutex> g(g_flush_lock);
    g_written_bytes += *length;
  }
  return dmtest::fault_hook(op, path, fd, offset, length);
}

TEST_F(FileManagerTest, WritesInARowAreFlushedEverySixteenMebibytes) {
  ASSERT_EQ(settings_set_int_item("data_buffer.max_alloc_buffer_size", 24 << 20), 0);
  on_frame([] {  // the pool holds the queued units
    ASSERT_EQ(uninit_data_manager_module(), 0);
    ASSERT_EQ(init_data_manager_module(), 0);
  });
  const uint64_t size = 24 << 20;
  const uint32_t units = (20 << 20) / kUnit;
  TMP_FILE *file = create(size, FM_WRITE_MODE_RANGE);
  faults().reset();
  g_flush_beside_writes = false;
  g_written_bytes = 0;
  g_written_at_flush.clear();
  qv_set_file_fault_hook(hold_write_beyond_17_mib);
  on_frame([&] {  // 20 MiB of units, merged into writes of up to 1 MiB
    for (uint32_t i = 0; i < units; ++i) write(file, i, 1, size);
  });
  ASSERT_TRUE(owner_.written.wait(units));
  qv_set_file_fault_hook(dmtest::fault_hook);
  EXPECT_TRUE(g_flush_beside_writes.load());
  EXPECT_EQ(owner_.written.values(), std::vector<int32_t>(units, 0));
  std::lock_guard<std::mutex> g(g_flush_lock);
  ASSERT_EQ(g_written_at_flush.size(), 2u);
  EXPECT_GE(g_written_at_flush[0], 16u << 20);
  EXPECT_LT(g_written_at_flush[0], 19u << 20);
  EXPECT_EQ(g_written_at_flush[1], 20u << 20);
  close(file);
  EXPECT_EQ(dmtest::read_file(data_path()).substr(0, 20 << 20), source(0, 20 << 20));
}

// After a pause in the writes, the waiting requests are flushed once the delay has passed on
// the frame's clock, not before; a close does not wait for the delay.
TEST_F(FileManagerTest, APauseFlushesAfterItsDelayAndACloseAtOnce) {
  ASSERT_EQ(settings_set_int_item("file_manager.flush_delay_ms", 100), 0);
  on_frame([] { ASSERT_EQ(fm_init_setting(), 0); });
  const uint64_t size = 1 << 20;
  TMP_FILE *file = create(size, FM_WRITE_MODE_RANGE);
  faults().reset();
  auto flushes = [] {
    int32_t n = 0;
    for (const auto &e : faults().event_log()) n += e.op == QV_FILE_OP_FLUSH ? 1 : 0;
    return n;
  };
  // Waits until the frame has taken the write's completion (and armed the delay).
  auto write_ended = [&] {
    auto deadline = std::chrono::steady_clock::now() + qvtest::kHandshake;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      on_frame([&] { ended = file->write_in_flight == nullptr && file->writes.empty(); });
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ended;
  };
  on_frame([&] { write(file, 3, 2, size); });
  ASSERT_TRUE(write_ended());
  ASSERT_EQ(faults().write_log().size(), 1u);
  advance(90);
  advance(0);
  EXPECT_EQ(flushes(), 0);
  EXPECT_TRUE(owner_.written.values().empty());
  advance(20);
  ASSERT_TRUE(owner_.written.wait());
  EXPECT_EQ(owner_.written.at(0), 0);
  EXPECT_EQ(flushes(), 1);

  on_frame([&] { write(file, 9, 1, size); });
  ASSERT_TRUE(write_ended());
  EXPECT_EQ(owner_.written.values().size(), 1u);
  close(file);  // the clock stands still: the close flushes without waiting for the delay
  EXPECT_EQ(owner_.written.values(), std::vector<int32_t>(2, 0));
  EXPECT_EQ(flushes(), 2);
  EXPECT_EQ(dmtest::read_file(data_path()).substr(9 * kUnit, kUnit), source(9 * kUnit, kUnit));
}

// A flush that fails fails the requests it covered, without a second try (the system may have
// dropped the pages it could not write); later requests are flushed anew.
TEST_F(FileManagerTest, AFailedFlushFailsItsRequests) {
  const uint64_t size = 1 << 20;
  TMP_FILE *file = create(size, FM_WRITE_MODE_RANGE);
  faults().reset();
  faults().fail_flushes = 1;
  on_frame([&] { write(file, 3, 2, size); });
  ASSERT_TRUE(owner_.written.wait());
  EXPECT_EQ(owner_.written.at(0), EIO);
  on_frame([&] { write(file, 7, 1, size); });
  ASSERT_TRUE(owner_.written.wait(2));
  EXPECT_EQ(owner_.written.at(1), 0);
  close(file);
  EXPECT_EQ(dmtest::read_file(data_path()).substr(7 * kUnit, kUnit), source(7 * kUnit, kUnit));
}

TEST_F(FileManagerTest, ShrinkingDeletesAndRecreatesBeforeTheNextWrite) {
  const uint64_t size = 2 << 20;
  TMP_FILE *file = create(size, FM_WRITE_MODE_RANGE);
  on_frame([&] { write(file, 100, 1, size); });
  ASSERT_TRUE(owner_.written.wait());
  on_frame([&] {
    ASSERT_EQ(fm_change_file_size(file, 1 << 20, &owner_, on_create), 0);
    write(file, 2, 1, 1 << 20);  // queued behind the resize
  });
  ASSERT_TRUE(owner_.created.wait(2));
  EXPECT_EQ(owner_.created.at(1), 0);
  ASSERT_TRUE(owner_.written.wait(2));
  EXPECT_EQ(owner_.written.at(1), 0);
  close(file);
  std::string disk = dmtest::read_file(data_path());
  ASSERT_EQ(disk.size(), 1u << 20);
  EXPECT_EQ(disk.substr(2 * kUnit, kUnit), source(2 * kUnit, kUnit));
  EXPECT_EQ(disk.substr(0, kUnit), std::string(kUnit, '\0'));  // a new file
}

}  // namespace file_manager_test
}  // namespace
