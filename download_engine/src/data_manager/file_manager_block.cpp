// Block mode: the data file holds whole blocks in the order they were first written, and the
// block index array says which block each slot holds.
#include <algorithm>

#include "common/qv_bytebuffer.h"
#include "data_manager/dm_errcode.h"
#include "data_manager/file_manager_internal.h"
#include "interface/qv_file.h"

namespace {

const char kZeroByte[1] = {0};

uint32_t block_length(const TMP_FILE *file, uint32_t block) {
  return block + 1 == file->block_count ? file->last_block_length : file->block_size;
}

int32_t slot_of(const TMP_FILE *file, uint32_t block, uint32_t *slot) {
  for (uint32_t i = 0; i < file->used && i < file->index.size(); ++i) {
    if (file->index[i].valid == 1 && file->index[i].block == block) {
      *slot = i;
      return 1;
    }
  }
  return 0;
}

// Cuts the bytes [index * unit, + length) of a buffer at block boundaries, the last block's
// pieces at its length.
int32_t make_pieces(TMP_FILE *file, FmRequest *req, const RANGE &range, char *data, uint32_t length,
                    uint16_t code, int32_t source, std::vector<FmOp *> *ops) {
  if (file->block_size == 0 || file->block_count == 0) return FM_ERR_CLOSING;
  uint64_t pos = get_data_pos_from_index(range.index);
  uint32_t consumed = 0;
  while (consumed < length) {
    uint32_t block = static_cast<uint32_t>(pos / file->block_size);
    uint32_t offset = static_cast<uint32_t>(pos % file->block_size);
    if (block >= file->block_count) break;
    uint32_t blen = block_length(file, block);
    if (offset >= blen) break;
    uint32_t piece = blen - offset;
    if (piece > length - consumed) piece = length - consumed;
    auto *op = new FmOp;
    op->code = code;
    op->file = file;
    op->req = req;
    op->block = block;
    op->block_offset = offset;
    op->data = data + consumed;
    op->length = piece;
    op->source = source;
    ops->push_back(op);
    pos += piece;
    consumed += piece;
  }
  return QV_SUCCESS;
}

}  // namespace

int32_t fm_block_make_write_ops(TMP_FILE *file, FmRequest *req, RANGE_DATA_BUFFER *record,
                                std::vector<FmOp *> *ops) {
  const size_t first = ops->size();
  const auto source = static_cast<int32_t>(req->sources.size());
  int32_t ret = make_pieces(file, req, record->_range, record->_data_ptr, record->_data_length,
                            FM_OP_WRITE, source, ops);
  req->sources.emplace_back(record, static_cast<uint32_t>(ops->size() - first));
  return ret;
}

int32_t fm_block_make_read_ops(TMP_FILE *file, FmRequest *req, std::vector<FmOp *> *ops) {
  return make_pieces(file, req, req->rdb->_range, req->rdb->_data_ptr, req->rdb->_data_length,
                     FM_OP_READ, -1, ops);
}

int32_t fm_block_place_write(TMP_FILE *file, FmOp *op) {
  if (op->marker) return QV_SUCCESS;
  uint32_t slot = 0;
  if (slot_of(file, op->block, &slot) == 0) {
    if (file->used >= file->block_count) return FM_ERR_NO_SLOT;
    slot = file->used++;
    if (file->index.size() < file->used) file->index.resize(file->used);
    file->index[slot] = BLOCK_INDEX_ENTRY{op->block, 1};
    // A new slot reaches its end on disk at once, so the file always covers every slot the
    // index array names, whatever part of the block arrives first: by the first write itself
    // when it runs to the end with the queued pieces that follow it, else by a byte written
    // before it.
    fm_qx_merge_block_write(file, op);
    uint64_t slot_end =
        static_cast<uint64_t>(slot) * file->block_size + block_length(file, op->block);
    uint64_t piece_end =
        static_cast<uint64_t>(slot) * file->block_size + op->block_offset + op->length;
    if (piece_end < slot_end) {
      auto *marker = new FmOp;
      marker->code = FM_OP_WRITE;
      marker->file = file;
      marker->req = op->req;
      marker->marker = true;
      marker->data = const_cast<char *>(kZeroByte);
      marker->length = 1;
      marker->offset = slot_end - 1;
      ++op->req->remaining;
      file->writes.push_front(marker);
    }
  }
  op->offset = static_cast<uint64_t>(slot) * file->block_size + op->block_offset;
  return QV_SUCCESS;
}

int32_t fm_block_place_read(TMP_FILE *file, FmOp *op) {
  uint32_t slot = 0;
  if (slot_of(file, op->block, &slot) == 0) return FM_ERR_CLOSING;
  op->offset = static_cast<uint64_t>(slot) * file->block_size + op->block_offset;
  return QV_SUCCESS;
}

int32_t fm_init_file_info(TMP_FILE *file, uint64_t size, uint32_t block_size) {
  if (file == nullptr) return QV_ERR_INVALID_ARGUMENT;
  file->file_size = size;
  if (file->write_mode != FM_WRITE_MODE_BLOCK) return QV_SUCCESS;
  if (block_size == 0) return QV_ERR_INVALID_ARGUMENT;
  if (file->block_size == block_size && file->block_count != 0) return QV_SUCCESS;
  file->block_size = block_size;
  file->block_count = static_cast<uint32_t>((size + block_size - 1) / block_size);
  file->last_block_length =
      file->block_count == 0
          ? 0
          : static_cast<uint32_t>(size - static_cast<uint64_t>(file->block_count - 1) * block_size);
  file->index.clear();
  file->used = 0;
  return QV_SUCCESS;
}

uint32_t fm_cfg_block_index_array_size(TMP_FILE *file) {
  if (file == nullptr || file->write_mode != FM_WRITE_MODE_BLOCK) return 0;
  return 16 + 8 * file->block_count;
}

int32_t fm_flush_cfg_block_index_array(TMP_FILE *file, char **cursor, int32_t *left) {
  if (file == nullptr || file->write_mode != FM_WRITE_MODE_BLOCK) return QV_SUCCESS;
  // Slots are taken in order and written in order, so the ones whose end is not on disk yet
  // (a new slot's first write still in flight) are the last ones: they are saved as free. Named,
  // they would make the array unusable to a load that came first (a kill, or a continue while
  // this file still closes), and every block with it; left out, only that write's block is
  // fetched again. A write settled into a slot reached the slot's end first, so no recorded
  // data is left out.
  uint32_t saved = std::min<uint32_t>(file->used, static_cast<uint32_t>(file->index.size()));
  while (saved > 0 && static_cast<uint64_t>(saved - 1) * file->block_size +
                              block_length(file, file->index[saved - 1].block) >
                          file->covered) {
    --saved;
  }
  QV_CHECK_VALUE(qv_set_int32_to_lt(cursor, left, static_cast<int32_t>(file->block_count)));
  QV_CHECK_VALUE(qv_set_int32_to_lt(cursor, left, static_cast<int32_t>(saved)));
  QV_CHECK_VALUE(qv_set_int32_to_lt(cursor, left, static_cast<int32_t>(FM_RESERVED_WORD)));
  QV_CHECK_VALUE(qv_set_int32_to_lt(cursor, left, static_cast<int32_t>(FM_RESERVED_WORD)));
  for (uint32_t i = 0; i < file->block_count; ++i) {
    BLOCK_INDEX_ENTRY entry = i < saved ? file->index[i] : BLOCK_INDEX_ENTRY{0, 0};
    QV_CHECK_VALUE(qv_set_int32_to_lt(cursor, left, static_cast<int32_t>(entry.block)));
    QV_CHECK_VALUE(qv_set_int32_to_lt(cursor, left, static_cast<int32_t>(entry.valid)));
  }
  return QV_SUCCESS;
}

int32_t block_index_array_decode(char **cursor, int32_t *left, uint64_t file_size,
                                 uint32_t block_size, uint64_t data_file_length,
                                 BLOCK_INDEX_ENTRY **entries, uint32_t *count, uint32_t *used) {
  if (cursor == nullptr || left == nullptr || entries == nullptr || count == nullptr ||
      used == nullptr || block_size == 0) {
    return FM_ERR_BAD_INDEX_ARRAY;
  }
  int32_t words[4];
  for (int32_t &w : words) {
    if (qv_get_int32_from_lt(cursor, left, &w) != QV_SUCCESS) return FM_ERR_BAD_INDEX_ARRAY;
  }
  uint64_t expected = (file_size + block_size - 1) / block_size;
  uint32_t stored = static_cast<uint32_t>(words[0]);
  uint32_t taken = static_cast<uint32_t>(words[1]);
  if (stored != expected || taken > stored) return FM_ERR_BAD_INDEX_ARRAY;
  // Bounded by the bytes present before anything is allocated.
  if (static_cast<uint64_t>(stored) * 8 > static_cast<uint64_t>(*left)) {
    return FM_ERR_BAD_INDEX_ARRAY;
  }
  auto *out = new BLOCK_INDEX_ENTRY[stored == 0 ? 1 : stored];
  std::vector<bool> seen(stored, false);
  uint64_t last_length = stored == 0 ? 0 : file_size - (stored - 1ull) * block_size;
  uint64_t needed = 0;
  int32_t ret = QV_SUCCESS;
  for (uint32_t i = 0; i < stored && ret == QV_SUCCESS; ++i) {
    int32_t block = 0, valid = 0;
    qv_get_int32_from_lt(cursor, left, &block);
    qv_get_int32_from_lt(cursor, left, &valid);
    out[i] = BLOCK_INDEX_ENTRY{static_cast<uint32_t>(block), static_cast<uint32_t>(valid)};
    if (out[i].valid == 0) continue;
    if (out[i].valid != 1 || out[i].block >= stored || i >= taken || seen[out[i].block]) {
      ret = FM_ERR_BAD_INDEX_ARRAY;
      break;
    }
    seen[out[i].block] = true;
    uint64_t blen = out[i].block + 1 == stored ? last_length : block_size;
    uint64_t end = static_cast<uint64_t>(i) * block_size + blen;
    if (end > needed) needed = end;
  }
  if (ret == QV_SUCCESS && data_file_length < needed) ret = FM_ERR_BAD_INDEX_ARRAY;
  if (ret != QV_SUCCESS) {
    delete[] out;
    return ret;
  }
  *entries = out;
  *count = stored;
  *used = taken;
  return QV_SUCCESS;
}

int32_t fm_load_cfg_block_index_array(TMP_FILE *file, char **cursor, int32_t *left) {
  if (file == nullptr || file->write_mode != FM_WRITE_MODE_BLOCK) return QV_SUCCESS;
  uint64_t length = 0;
  if (qv_get_file_size_and_modified_time(fm_full_path(file).c_str(), &length, nullptr) !=
      QV_SUCCESS) {
    length = 0;
  }
  BLOCK_INDEX_ENTRY *entries = nullptr;
  uint32_t count = 0, used = 0;
  QV_CHECK_VALUE(block_index_array_decode(cursor, left, file->file_size, file->block_size, length,
                                          &entries, &count, &used));
  if (count != file->block_count) {
    delete[] entries;
    return FM_ERR_BAD_INDEX_ARRAY;
  }
  file->index.assign(entries, entries + used);
  file->used = used;
  file->covered = length;
  delete[] entries;
  return QV_SUCCESS;
}

int32_t fm_get_cfg_disk_block_index(TMP_FILE *file, uint32_t block, uint32_t *slot) {
  if (file == nullptr || slot == nullptr) return 0;
  return slot_of(file, block, slot);
}

uint32_t fm_block_slots_used(TMP_FILE *file) {
  return file != nullptr ? file->used : 0;
}

uint32_t fm_block_count(TMP_FILE *file) {
  return file != nullptr ? file->block_count : 0;
}
