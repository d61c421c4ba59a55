// Range mode: each unit at its own offset; queued writes that continue the head write are merged
// into one transfer, and a resize re-opens the file at its new size.
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "common/mempool_old.h"
#include "data_manager/file_manager_internal.h"
#include "interface/qv_file.h"

namespace {

constexpr uint64_t kMaxMergeMemory = 1 << 20;
uint64_t g_merge_memory = 0;

uint64_t end_of(const RANGE &range) {
  return static_cast<uint64_t>(range.index) + range.num;
}

// The operation's request joins the head's, and its pool buffer goes back: the head carries its
// data now (or already did).
void absorb(FmOp *head, FmOp *op) {
  if (op->req != nullptr) head->absorbed.push_back(op->req);
  head->absorbed.insert(head->absorbed.end(), op->absorbed.begin(), op->absorbed.end());
  drop_buffer_from_range_buffer(op->rdb);
  fm_qx_release_merge(op);
  delete op;
}

// The head write sends the merged copy of its pieces, of size bytes, in place of its own data.
void take_merged(FmOp *head, char *merged, uint32_t size) {
  fm_qx_release_merge(head);
  head->merged = merged;
  head->merged_size = size;
  g_merge_memory += size;
  head->data = merged;
}

}  // namespace

uint64_t fm_qx_merge_memory(void) {
  return g_merge_memory;
}

void fm_qx_release_merge(FmOp *op) {
  if (op->merged == nullptr) return;
  qv_free(op->merged);
  op->merged = nullptr;
  g_merge_memory -= op->merged_size;
  op->merged_size = 0;
}

// The head write H covers [s, e). The walk takes the following writes that start inside
// [s, e]: one that ends by e holds nothing new and only rides along; one that reaches further
// extends e while the whole stays within max_merge_range_num units. A walk that extended e
// copies everything into one buffer of merge memory; without memory for it only the writes that
// hold nothing new ride along and H goes out as it is.
void fm_qx_merge_write(TMP_FILE *file, FmOp *head) {
  std::deque<FmOp *> &queue = file->writes;
  const uint64_t s = head->range.index;
  const uint64_t head_end = end_of(head->range);
  uint64_t e = head_end;
  size_t taken = 0;
  size_t leading_duplicates = 0;
  bool extended = false;
  for (size_t i = 1; i < queue.size(); ++i) {
    FmOp *op = queue[i];
    if (op->code != FM_OP_WRITE || op->cancelled || op->range.num == 0) break;
    if (op->range.index < s || op->range.index > e) break;
    uint64_t op_end = end_of(op->range);
    if (op_end > e) {
      if (op_end - s > fm_settings().max_merge_units) break;
      e = op_end;
      extended = true;
    } else if (!extended) {
      ++leading_duplicates;
    }
    ++taken;
  }
  uint32_t unit = get_data_unit_size();
  bool merge = extended && g_merge_memory < kMaxMergeMemory;
  if (!merge) {
    for (size_t i = 0; i < leading_duplicates; ++i) {
      FmOp *op = queue[1];
      queue.erase(queue.begin() + 1);
      absorb(head, op);
    }
    return;
  }
  uint32_t size = static_cast<uint32_t>((e - s) * unit);
  void *mem = nullptr;
  if (qv_malloc(size, &mem) != QV_SUCCESS || mem == nullptr) return;
  char *merged = static_cast<char *>(mem);
  memcpy(merged, head->data, head->length);
  uint64_t data_end = head->length;
  for (size_t i = 0; i < taken; ++i) {
    FmOp *op = queue[1];
    queue.erase(queue.begin() + 1);
    uint64_t at = (op->range.index - s) * unit;
    memcpy(merged + at, op->data, op->length);
    if (at + op->length > data_end) data_end = at + op->length;
    absorb(head, op);
  }
  drop_buffer_from_range_buffer(head->rdb);
  head->rdb = nullptr;
  take_merged(head, merged, size);
  head->length = static_cast<uint32_t>(data_end);
  head->range.num = static_cast<uint32_t>(e - s);
}

// Block mode: the queued pieces that continue the head piece within its block (so within its
// slot, at the following bytes on the disk) go out with it in one transfer of merge memory, at
// most max_merge_range_num units; without memory for it the head goes out alone. A streaming
// cache receives its film a unit at a time from several connections, and a full data buffer pool
// makes its owner write out the few units it holds: the pieces of one block then wait in the
// queue among other blocks' pieces, and one transfer each kept the file thread and the engine
// thread passing each 16 KiB back and forth while the data buffers ran out. So the pieces are
// taken from anywhere in the queue, except one that overlaps a piece of the block it would pass
// (the later data must reach the disk last). Their records' buffers go back once copied.
void fm_qx_merge_block_write(TMP_FILE *file, FmOp *head) {
  if (head->marker || head->code != FM_OP_WRITE || head->data == nullptr) return;
  std::deque<FmOp *> &queue = file->writes;
  const uint64_t limit =
      static_cast<uint64_t>(fm_settings().max_merge_units) * get_data_unit_size();
  const uint64_t start = head->block_offset;
  uint64_t end = start + head->length;
  std::vector<bool> took(queue.size(), false);
  std::vector<size_t> taken;  // queue positions, in the order they continue the head
  std::vector<std::pair<uint64_t, uint64_t>> passed;
  // Each pass over the queue takes the pieces that continue the run in queue order; a piece
  // that continues it only once a later one joined is taken by the next pass.
  for (bool grew = true; grew;) {
    grew = false;
    passed.clear();
    for (size_t i = 1; i < queue.size(); ++i) {
      const FmOp *op = queue[i];
      if (op->code != FM_OP_WRITE) break;  // nothing is taken past another kind of operation
      if (took[i] || op->marker || op->block != head->block) continue;
      const uint64_t from = op->block_offset, to = from + op->length;
      bool overlaps = false;
      for (const auto &[s, e] : passed) overlaps = overlaps || (from < e && s < to);
      if (!op->cancelled && op->data != nullptr && from == end && !overlaps &&
          to - start <= limit) {
        took[i] = true;
        taken.push_back(i);
        end = to;
        grew = true;
      } else {
        passed.emplace_back(from, to);
      }
    }
  }
  if (taken.empty() || g_merge_memory >= kMaxMergeMemory) return;
  const auto size = static_cast<uint32_t>(end - start);
  void *mem = nullptr;
  if (qv_malloc(size, &mem) != QV_SUCCESS || mem == nullptr) return;
  char *merged = static_cast<char *>(mem);
  memcpy(merged, head->data, head->length);
  fm_release_piece_source(head);
  std::vector<FmOp *> ops;
  for (size_t i : taken) {
    FmOp *op = queue[i];
    memcpy(merged + (op->block_offset - start), op->data, op->length);
    ops.push_back(op);
  }
  // Out of the queue from the back, so that the positions still hold.
  std::vector<size_t> positions = taken;
  std::sort(positions.rbegin(), positions.rend());
  for (size_t i : positions) queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(i));
  for (FmOp *op : ops) {
    fm_release_piece_source(op);
    absorb(head, op);
  }
  take_merged(head, merged, size);
  head->length = size;
}

// The resize entry reached the head of the write queue: the old handle goes, a smaller file is
// deleted, and the open at the new size reserves its space; the queues wait for that open.
void fm_qx_start_resize(TMP_FILE *file, FmOp *op) {
  uint64_t new_size = op->new_size;
  delete op;
  bool shrink = new_size < file->file_size;
  if (file->fd >= 0) qv_close_ex(file->fd);
  file->fd = -1;
  file->created = false;
  if (shrink) {
    qv_delete_file(fm_full_path(file).c_str());
    file->covered = 0;
  }
  file->file_size = new_size;
  file->resizing = true;
  if (fm_post_open(file, new_size) != QV_SUCCESS) {
    file->resizing = false;
    if (file->resize_cb != nullptr) file->resize_cb(file, file->resize_owner, -1, 0);
  }
}
