// Range mode: each unit at its own offset; queued writes that continue the head write are merged
// into one transfer, and a resize re-opens the file at its new size.
#include <cstring>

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
// cache receives its film a unit at a time, and one transfer a unit kept the file thread and the
// engine thread passing each 16 KiB back and forth while the data buffers ran out.
void fm_qx_merge_block_write(TMP_FILE *file, FmOp *head) {
  if (head->marker || head->code != FM_OP_WRITE || head->data == nullptr) return;
  std::deque<FmOp *> &queue = file->writes;
  const uint64_t limit =
      static_cast<uint64_t>(fm_settings().max_merge_units) * get_data_unit_size();
  uint64_t end = static_cast<uint64_t>(head->block_offset) + head->length;
  size_t taken = 0;
  for (size_t i = 1; i < queue.size(); ++i) {
    const FmOp *op = queue[i];
    if (op->code != FM_OP_WRITE || op->cancelled || op->marker || op->data == nullptr ||
        op->block != head->block || op->block_offset != end ||
        end + op->length - head->block_offset > limit)
      break;
    end += op->length;
    ++taken;
  }
  if (taken == 0 || g_merge_memory >= kMaxMergeMemory) return;
  const uint32_t size = static_cast<uint32_t>(end - head->block_offset);
  void *mem = nullptr;
  if (qv_malloc(size, &mem) != QV_SUCCESS || mem == nullptr) return;
  char *merged = static_cast<char *>(mem);
  memcpy(merged, head->data, head->length);
  uint32_t at = head->length;
  for (size_t i = 0; i < taken; ++i) {
    FmOp *op = queue[1];
    queue.erase(queue.begin() + 1);
    memcpy(merged + at, op->data, op->length);
    at += op->length;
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
  if (shrink) qv_delete_file(fm_full_path(file).c_str());
  file->file_size = new_size;
  file->resizing = true;
  if (fm_post_open(file, new_size) != QV_SUCCESS) {
    file->resizing = false;
    if (file->resize_cb != nullptr) file->resize_cb(file, file->resize_owner, -1, 0);
  }
}
