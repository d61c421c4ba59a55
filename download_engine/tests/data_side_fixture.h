// A running frame with the data side's modules up, a private folder, a controllable fault hook
// on the file layer, and helpers that make buffers of a known byte pattern.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/range.h"
#include "common/settings.h"
#include "data_manager/data_buffer_pool.h"
#include "data_manager/data_manager_module.h"
#include "data_manager/range_data_buffer.h"
#include "frame_fixture.h"
#include "interface/qv_file.h"
#include "temp_dir.h"

namespace dmtest {

constexpr uint32_t kUnit = 16384;

// The byte at a file offset of the test's source.
inline char pattern(uint64_t offset) {
  uint64_t x = offset * 0x9E3779B97F4A7C15ull;
  return static_cast<char>((x >> 29) ^ (offset >> 14));
}

// Read straight into a string of the file's size: a string stream grows by copying, which for
// the simulations' files of 160 MiB costs more than the reading.
inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::string out(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  if (static_cast<size_t>(in.gcount()) != out.size()) out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

// Whether the file holds exactly `expected`, read a mebibyte at a time (the simulations' files
// of 160 MiB would cost seconds to read whole into a new string).
inline bool file_equals(const std::string &path, const std::string &expected) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string chunk(1u << 20, '\0');
  size_t at = 0;
  while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
    size_t got = static_cast<size_t>(in.gcount());
    if (at + got > expected.size() || expected.compare(at, got, chunk, 0, got) != 0) return false;
    at += got;
  }
  return at == expected.size();
}

inline void write_file(const std::string &path, const std::string &data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Faults on the data file only: its reads and writes are positioned, the resume file's are not.
struct Faults {
  std::atomic<int32_t> fail_reads{0};  // reads still to fail with read_error
  std::atomic<int32_t> read_error{EIO};
  std::atomic<int32_t> zero_reads{0};   // reads still to move nothing
  std::atomic<int32_t> fail_writes{0};  // writes still to fail with write_error
  std::atomic<int32_t> write_error{EIO};
  std::atomic<bool> halve_writes{false};
  std::atomic<int32_t> fail_saves{0};  // resume-file writes still to fail with save_error
  std::atomic<int32_t> save_error{ENOSPC};
  std::atomic<int32_t> fail_flushes{0};  // data flushes still to fail with write_error
  std::atomic<int32_t> read_attempts{0};
  std::atomic<int32_t> write_attempts{0};
  // While held, each data write waits on its file thread before it reaches the file.
  std::atomic<bool> hold_writes{false};
  std::mutex hold_lock;
  std::condition_variable released;
  void release_writes() {
    std::lock_guard<std::mutex> guard(hold_lock);
    hold_writes = false;
    released.notify_all();
  }
  // While held, each data read waits on its file thread before it reaches the file;
  // reads_held counts the reads waiting so.
  std::atomic<bool> hold_reads{false};
  std::atomic<int32_t> reads_held{0};
  void release_reads() {
    std::lock_guard<std::mutex> guard(hold_lock);
    hold_reads = false;
    released.notify_all();
  }
  std::mutex lock;
  std::vector<std::pair<uint64_t, uint32_t>> writes;  // offset, length asked
  // Every write and flush in order: op, descriptor, offset (UINT64_MAX for a resume-file write),
  // the file the descriptor is open on (two descriptors of one file share it) and the length
  // asked.
  struct Event {
    int32_t op, fd;
    uint64_t offset;
    uint64_t file = 0;
    uint32_t length = 0;
  };
  std::vector<Event> events;
  void reset() {
    fail_reads = zero_reads = fail_writes = fail_saves = fail_flushes = read_attempts =
        write_attempts = 0;
    read_error = write_error = EIO;
    save_error = ENOSPC;
    halve_writes = false;
    release_writes();
    release_reads();
    std::lock_guard<std::mutex> guard(lock);
    writes.clear();
    events.clear();
  }
  std::vector<Event> event_log() {
    std::lock_guard<std::mutex> guard(lock);
    return events;
  }
  std::vector<std::pair<uint64_t, uint32_t>> write_log() {
    std::lock_guard<std::mutex> guard(lock);
    return writes;
  }
};

inline Faults &faults() {
  static Faults f;
  return f;
}

inline bool take_one(std::atomic<int32_t> &left) {
  int32_t n = left.load();
  while (n > 0) {
    if (left.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

inline int32_t fault_hook(int32_t op, const char *, int32_t fd, uint64_t offset, uint32_t *length) {
  Faults &f = faults();
  if (op == QV_FILE_OP_WRITE || op == QV_FILE_OP_FLUSH) {
    std::lock_guard<std::mutex> guard(f.lock);
    struct stat st {};
    const uint64_t file = fstat(fd, &st) == 0 ? uint64_t(st.st_ino) : 0;
    f.events.push_back(Faults::Event{op, fd, offset, file, *length});
  }
  if (offset == UINT64_MAX) {
    if (op == QV_FILE_OP_WRITE && take_one(f.fail_saves)) return f.save_error.load();
    if (op == QV_FILE_OP_FLUSH && take_one(f.fail_flushes)) return f.write_error.load();
    return 0;
  }
  if (op == QV_FILE_OP_READ) {
    if (f.hold_reads) {
      std::unique_lock<std::mutex> hold(f.hold_lock);
      ++f.reads_held;
      f.released.wait(hold, [&] { return !f.hold_reads.load(); });
      --f.reads_held;
    }
    ++f.read_attempts;
    if (take_one(f.fail_reads)) return f.read_error.load();
    if (take_one(f.zero_reads)) *length = 0;
  } else if (op == QV_FILE_OP_WRITE) {
    {
      std::unique_lock<std::mutex> hold(f.hold_lock);
      f.released.wait(hold, [&] { return !f.hold_writes.load(); });
    }
    ++f.write_attempts;
    {
      std::lock_guard<std::mutex> guard(f.lock);
      f.writes.emplace_back(offset, *length);
    }
    if (take_one(f.fail_writes)) return f.write_error.load();
    if (f.halve_writes && *length > 1) *length /= 2;
  }
  return 0;
}

// Waits on another thread for something the frame thread sets.
template <typename T>
class Slot {
 public:
  void set(const T &value) {
    std::lock_guard<std::mutex> guard(lock_);
    values_.push_back(value);
    cond_.notify_all();
  }
  bool wait(size_t count = 1) {
    std::unique_lock<std::mutex> guard(lock_);
    return cond_.wait_for(guard, qvtest::kHandshake, [&] { return values_.size() >= count; });
  }
  std::vector<T> values() {
    std::lock_guard<std::mutex> guard(lock_);
    return values_;
  }
  T at(size_t i) {
    std::lock_guard<std::mutex> guard(lock_);
    return values_.at(i);
  }
  void clear() {
    std::lock_guard<std::mutex> guard(lock_);
    values_.clear();
  }

 private:
  std::mutex lock_;
  std::condition_variable cond_;
  std::vector<T> values_;
};

class DataSideTest : public qvtest::FrameTest {
 protected:
  void SetUp() override {
    FrameTest::SetUp();
    ASSERT_EQ(settings_initialize(), 0);
    // The file layer times its reads, writes and closes on the frame clock, which these tests
    // drive ahead in 100 ms steps while the real disk works at its own pace: on a loaded machine
    // one fsync'd write can span enough steps to reach the 15 s timeout three times and fail the
    // download. The disk here is waited for without a timeout; the tests' own deadlines are real.
    ASSERT_EQ(settings_set_int_item("file_manager.rw_file_timeout", -1), 0);
    ASSERT_EQ(settings_set_int_item("file_manager.close_file_timeout", -1), 0);
    ASSERT_EQ(init_range_module(), 0);
    faults().reset();
    qv_set_file_fault_hook(fault_hook);
    on_frame([] { ASSERT_EQ(init_data_manager_module(), 0); });
  }
  void TearDown() override {
    faults().release_writes();
    faults().release_reads();
    on_frame([] { uninit_data_manager_module(); });
    qv_set_file_fault_hook(nullptr);
    qv_set_free_disk_source(nullptr);
    FrameTest::TearDown();
    uninit_range_module();
    settings_uninitialize();
  }

  // A pool buffer holding the source's bytes of units [index, index + count), cut at file_size.
  static RANGE_DATA_BUFFER *make_record(uint32_t index, uint32_t count, uint64_t file_size) {
    RANGE_DATA_BUFFER *record = nullptr;
    EXPECT_EQ(alloc_range_data_buffer_node(&record), 0);
    uint32_t length = count * kUnit;
    EXPECT_EQ(dm_get_buffer_from_data_buffer(&length, &record->_data_ptr), 0);
    record->_buffer_length = length;
    record->_range = RANGE{index, count};
    uint64_t start = static_cast<uint64_t>(index) * kUnit;
    uint64_t end = start + static_cast<uint64_t>(count) * kUnit;
    if (file_size != 0 && end > file_size) end = file_size;
    record->_data_length = static_cast<uint32_t>(end - start);
    for (uint64_t i = 0; i < end - start; ++i) record->_data_ptr[i] = pattern(start + i);
    return record;
  }

  static std::string source(uint64_t from, uint64_t length) {
    std::string out(length, '\0');
    for (uint64_t i = 0; i < length; ++i) out[i] = pattern(from + i);
    return out;
  }

  // Waits until the data manager's task was told that the files are closed.
  template <typename H>
  static void wait_closed(H &h) {
    auto deadline = std::chrono::steady_clock::now() + qvtest::kHandshake;
    int closed = 0;
    while (closed == 0 && std::chrono::steady_clock::now() < deadline) {
      on_frame([&] { closed = h.closed; });
    }
    EXPECT_EQ(closed, 1) << "the files were not closed";
  }

  qvtest::TempDir dir_;
};

}  // namespace dmtest
