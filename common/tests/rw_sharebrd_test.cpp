/*
 * Checks a board that lends a writer and a reader a pointer to one caller-owned record instead of
 * a copy. Each access is bracketed by a begin and an end call. The reader blocks until the writer
 * has finished, while the writer is refused with an error when a reader is in and has to try
 * again. The default board needs no handle; the cus_rws_ functions take one.
 */
#include "common/rw_sharebrd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/qv_os.h"

namespace {

TEST(ShareBoard, WriterSkipsWhileTheReaderIsIn) {
  int record = 5;
  ASSERT_EQ(init_default_rw_sharebrd(&record), 0);
  void *data = nullptr;
  ASSERT_EQ(begin_read_data_block(&data), 0);
  EXPECT_EQ(data, &record);
  // Starts non-null so the nullptr check below proves that the refused call cleared it.
  void *w = &data;
  EXPECT_EQ(begin_write_data(&w), RWS_ERR_READER_IN);
  EXPECT_EQ(w, nullptr);
  ASSERT_EQ(end_read_data(), 0);
  ASSERT_EQ(begin_write_data(&w), 0);
  EXPECT_EQ(w, &record);
  ASSERT_EQ(end_write_data(), 0);
  uninit_default_rw_sharebrd();
}

TEST(ShareBoard, ReaderWaitsForTheWriter) {
  ASSERT_EQ(vz_os_init(), 0);
  int record = 0;
  RW_SHAREBRD *board = nullptr;
  ASSERT_EQ(init_customed_rw_sharebrd(&record, &board), 0);
  void *w = nullptr;
  // The write is opened before the reader thread exists, so the reader cannot get in first and see
  // 0.
  ASSERT_EQ(cus_rws_begin_write_data(board, &w), 0);
  std::atomic<bool> read_done{false};
  std::thread reader([&] {
    void *r = nullptr;
    cus_rws_begin_read_data_block(board, &r);
    EXPECT_EQ(*static_cast<int *>(r), 42);  // never the half-way value
    cus_rws_end_read_data(board);
    read_done = true;
  });
  *static_cast<int *>(w) = 41;
  *static_cast<int *>(w) = 42;
  cus_rws_end_write_data(board);
  reader.join();
  EXPECT_TRUE(read_done);
  uninit_customed_rw_sharebrd(board);
  vz_os_uninit();
}

// A record whose fields must always agree: a torn read shows fields from two writes.
struct Record {
  uint64_t sequence;
  uint64_t copies[15];
};

TEST(ShareBoardStress, ReaderNeverSeesATornRecord) {
  ASSERT_EQ(vz_os_init(), 0);
  Record record{};
  // Each copy must equal sequence * 3 + 1, which is 1 here, so a read before the first write
  // passes too.
  for (uint64_t &c : record.copies) c = 1;  // sequence 0
  RW_SHAREBRD *board = nullptr;
  ASSERT_EQ(init_customed_rw_sharebrd(&record, &board), 0);
  constexpr uint64_t kWrites = 20000;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> torn{0}, reads{0};
  std::thread reader([&] {
    uint64_t last = 0;
    while (!stop.load()) {
      void *p = nullptr;
      cus_rws_begin_read_data_block(board, &p);
      const Record *r = static_cast<const Record *>(p);
      for (uint64_t c : r->copies) {
        if (c != r->sequence * 3 + 1) torn++;
      }
      if (r->sequence < last) torn++;
      last = r->sequence;
      cus_rws_end_read_data(board);
      reads++;
    }
  });
  uint64_t written = 0, skipped = 0;
  while (written < kWrites) {
    void *p = nullptr;
    if (cus_rws_begin_write_data(board, &p) != 0) {
      ++skipped;
      // A refused begin needs no end call, and written stays put, so the same sequence number is
      // tried again.
      std::this_thread::yield();
      continue;
    }
    Record *r = static_cast<Record *>(p);
    r->sequence = ++written;
    for (uint64_t &c : r->copies) c = written * 3 + 1;
    cus_rws_end_write_data(board);
  }
  while (reads.load() < 10) std::this_thread::yield();
  stop = true;
  // The reader still uses the board until it is joined, so the board is released only afterwards.
  reader.join();
  EXPECT_EQ(torn.load(), 0u);
  EXPECT_GT(reads.load(), 0u);
  uninit_customed_rw_sharebrd(board);
  vz_os_uninit();
}

}  // namespace
