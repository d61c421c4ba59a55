// A streamed task's data file as a reader on another thread may see it: which units are on disk
// and where they lie in the file. The player's reading thread reads such units straight from the
// file (one pread, no call through the manager's and the engine's threads); only units not yet
// written go through the streaming read.
//
// Threads: the engine thread publishes a view, records each completed write and each unit taken
// back, and closes the view when the file closes or streaming stops; any thread may read through
// it. One mutex per view guards its state, and a read holds it for its pread so that a unit taken
// back (a failed block check, a file closing) is never read after the engine has let it go.
//
// Ownership: the registry holds the view of each engine task while it is published; a reader
// holds a std::shared_ptr, so a view outlives its task while a reader still has it (it then
// answers no read). The view's descriptor is its own and closes with the last reference.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/range.h"

struct FILE_INFO;

class FileReadView {
 public:
  // block_size 0: range mode (unit i at i * unit); otherwise block mode (slots of block_size).
  FileReadView(int fd, uint64_t file_size, uint32_t unit_size, uint32_t block_size);
  ~FileReadView();
  FileReadView(const FileReadView &) = delete;
  FileReadView &operator=(const FileReadView &) = delete;

  // Engine side. Units [first, first + count) are on disk; in block mode slot_of gives each
  // touched block's slot (false: not on disk yet, the units are not recorded).
  template <typename SlotOf>
  void note_written(uint32_t first, uint32_t count, SlotOf slot_of) {
    std::lock_guard<std::mutex> lock(lock_);
    for (uint64_t u = first; u < uint64_t(first) + count && u < written_.size(); ++u) {
      if (block_size_ != 0) {
        const uint32_t block = uint32_t(u * unit_size_ / block_size_);
        if (slots_[block] < 0) {
          uint32_t slot = 0;
          if (!slot_of(block, &slot)) continue;
          slots_[block] = int64_t(slot);
        }
      }
      written_[u] = 1;
    }
  }
  void forget(uint32_t first, uint32_t count);
  void close();

  // Any thread. Copies [position, position + length) into buffer when every unit of it is on
  // disk: true; false when some unit is not, the view is closed or the file read fails.
  bool read(uint64_t position, uint32_t length, uint8_t *buffer);
  // The end (bytes, at most the size) of the run of units on disk that holds position; position
  // when its unit is not on disk.
  uint64_t continuing_end(uint64_t position);
  bool closed();
  uint64_t file_size() const { return file_size_; }

 private:
  std::mutex lock_;
  int fd_;
  const uint64_t file_size_;
  const uint32_t unit_size_;
  const uint32_t block_size_;
  bool closed_ = false;
  std::vector<uint8_t> written_;  // one byte a unit: 1 on disk
  std::vector<int64_t> slots_;    // block mode: each block's slot, -1 none yet
};

// Engine thread. Publishes the file record's view under the engine task id (once its data file
// is open and its size known; nothing for a file kept in memory only). Returns 0 when published
// or already published.
int32_t file_read_view_publish(FILE_INFO *file, uint32_t task_id);
// The file record's view is closed and leaves the registry (file closing, streaming stopped).
void file_read_view_withdraw(FILE_INFO *file);
// Engine thread, from the file record: units reached the disk / were taken back.
void file_read_view_note_written(FILE_INFO *file, const RANGE *range);
void file_read_view_forget(FILE_INFO *file, const RANGE *range);

// Any thread: the published view of an engine task, or null.
std::shared_ptr<FileReadView> file_read_view_of_task(uint32_t task_id);
