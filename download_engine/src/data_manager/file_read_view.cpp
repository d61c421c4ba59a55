/*
 * Lets the data file of a running download be read by task id, limited to the units marked as
 * written. Publishing opens a separate read-only descriptor, seeds a view from the ranges written
 * so far and registers it; the note and forget calls then keep its marks in step with the file.
 * Reads rely on the view's own marks and slots under its lock, not on the file manager's records.
 * The registry holds an owning reference and FILE_INFO only a raw pointer, so the order of steps
 * in publishing and withdrawal matters.
 */
#include "data_manager/file_read_view.h"

#include <fcntl.h>
#include <unistd.h>

#include <map>

#include "data_manager/file_info.h"
#include "data_manager/file_manager.h"

namespace {

std::mutex g_registry_lock;
std::map<uint32_t, std::shared_ptr<FileReadView>> g_registry;

// Rounds up so that a partial last unit has its own entry: 40000 bytes in units of 16384 give
// 56383 / 16384 = 3.
uint32_t units_for(uint64_t size, uint32_t unit) {
  return uint32_t((size + unit - 1) / unit);
}

}  // namespace

FileReadView::FileReadView(int fd, uint64_t file_size, uint32_t unit_size, uint32_t block_size)
    : fd_(fd), file_size_(file_size), unit_size_(unit_size), block_size_(block_size) {
  written_.assign(units_for(file_size, unit_size), 0);
  if (block_size != 0) slots_.assign(units_for(file_size, block_size), -1);
}

FileReadView::~FileReadView() {
  if (fd_ >= 0) ::close(fd_);
}

void FileReadView::forget(uint32_t first, uint32_t count) {
  std::lock_guard<std::mutex> lock(lock_);
  // The sum is 64-bit so that a range near the top of uint32_t cannot wrap; units past the end are
  // ignored.
  for (uint64_t u = first; u < uint64_t(first) + count && u < written_.size(); ++u) written_[u] = 0;
}

// Waits for a read in progress, which holds the same lock through its pread calls; later reads
// return false. The descriptor stays open until the last reference goes.
void FileReadView::close() {
  std::lock_guard<std::mutex> lock(lock_);
  closed_ = true;
}

bool FileReadView::closed() {
  std::lock_guard<std::mutex> lock(lock_);
  return closed_;
}

bool FileReadView::read(uint64_t position, uint32_t length, uint8_t *buffer) {
  if (length == 0 || position >= file_size_ || file_size_ - position < length) return false;
  std::lock_guard<std::mutex> lock(lock_);
  if (closed_ || fd_ < 0) return false;
  const uint64_t last = (position + length - 1) / unit_size_;
  for (uint64_t u = position / unit_size_; u <= last; ++u) {
    if (written_[u] == 0) return false;
  }
  // Block mode: a piece per block, each at its slot; range mode: one piece.
  uint64_t done = 0;
  while (done < length) {
    const uint64_t at = position + done;
    uint64_t piece = length - done;
    uint64_t offset = at;
    // With blocks of 100 bytes and block 2 in slot 0, reading 100 bytes from 250 takes 50 bytes at
    // offset 50, then looks up block 3 for the rest.
    if (block_size_ != 0) {
      const uint64_t block = at / block_size_;
      const uint64_t inside = at - block * block_size_;
      piece = std::min<uint64_t>(piece, block_size_ - inside);
      offset = uint64_t(slots_[block]) * block_size_ + inside;
    }
    uint64_t got = 0;
    while (got < piece) {
      const ssize_t n = pread(fd_, buffer + done + got, piece - got, off_t(offset + got));
      // Reaching the end of the file fails the read like an error does, and the buffer may already
      // be partly filled.
      if (n <= 0) return false;
      got += uint64_t(n);
    }
    done += piece;
  }
  return true;
}

uint64_t FileReadView::continuing_end(uint64_t position) {
  std::lock_guard<std::mutex> lock(lock_);
  uint64_t u = position / unit_size_;
  if (u >= written_.size() || written_[u] == 0) return position;
  while (u < written_.size() && written_[u] != 0) ++u;
  // The last unit may be partial: three written units of 16384 end at 49152, cut to a file size of
  // 40000.
  return std::min<uint64_t>(u * unit_size_, file_size_);
}

int32_t file_read_view_publish(FILE_INFO *file, uint32_t task_id) {
  if (file == nullptr || task_id == 0) return QV_ERR_INVALID_ARGUMENT;
  if (file->_read_view != nullptr) return QV_SUCCESS;
  if (file->_no_disk_mode != 0 || file->_closing != 0 || file->_file_size == 0 ||
      file->_tmp_file == nullptr || fm_file_is_created(file->_tmp_file) == 0)
    return -1;
  char path[FILE_INFO_NAME_SIZE * 2 + 8];
  if (fm_get_file_full_path(file->_tmp_file, path, sizeof path) != QV_SUCCESS) return -1;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const bool block_mode = fm_write_mode(file->_tmp_file) == FM_WRITE_MODE_BLOCK;
  auto view = std::make_shared<FileReadView>(fd, file->_file_size, get_data_unit_size(),
                                             block_mode ? file->_block_size : 0);
  // What is on disk already: the written units, less a write still on a file thread (its slot
  // may name a place the file does not reach yet; its completion records it).
  TMP_FILE *tmp = file->_tmp_file;
  auto slot_of = [tmp](uint32_t block, uint32_t *slot) {
    return fm_get_cfg_disk_block_index(tmp, block, slot) != 0;
  };
  for (const RANGE_LIST_NODE *n = file->_written_ranges.head; n != nullptr; n = n->next)
    view->note_written(n->range.index, n->range.num, slot_of);
  // Taken before the move below empties the local pointer.
  file->_read_view = view.get();
  file->_read_view_task = task_id;
  std::lock_guard<std::mutex> lock(g_registry_lock);
  g_registry[task_id] = std::move(view);
  return QV_SUCCESS;
}

void file_read_view_withdraw(FILE_INFO *file) {
  if (file == nullptr || file->_read_view == nullptr) return;
  // Must precede the erase, which may drop the last reference and destroy the view.
  file->_read_view->close();
  {
    std::lock_guard<std::mutex> lock(g_registry_lock);
    auto it = g_registry.find(file->_read_view_task);
    if (it != g_registry.end() && it->second.get() == file->_read_view) g_registry.erase(it);
  }
  file->_read_view = nullptr;
  file->_read_view_task = 0;
}

void file_read_view_note_written(FILE_INFO *file, const RANGE *range) {
  if (file == nullptr || file->_read_view == nullptr || range == nullptr) return;
  TMP_FILE *tmp = file->_tmp_file;
  file->_read_view->note_written(range->index, range->num, [tmp](uint32_t block, uint32_t *slot) {
    return tmp != nullptr && fm_get_cfg_disk_block_index(tmp, block, slot) != 0;
  });
}

void file_read_view_forget(FILE_INFO *file, const RANGE *range) {
  if (file == nullptr || file->_read_view == nullptr || range == nullptr) return;
  file->_read_view->forget(range->index, range->num);
}

// The returned reference keeps the view and its descriptor alive across a withdrawal, after which
// its reads fail; null when the task has no view.
std::shared_ptr<FileReadView> file_read_view_of_task(uint32_t task_id) {
  std::lock_guard<std::mutex> lock(g_registry_lock);
  auto it = g_registry.find(task_id);
  return it != g_registry.end() ? it->second : nullptr;
}
