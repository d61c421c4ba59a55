// Block verification on the file record: a block's hash from buffered data or read back from the
// data file, the content id from three samples of the data file, the GCID over the block hashes,
// and the rule that lets a media file keep a few blocks that cannot be corrected.
#include <strings.h>

#include <cstring>

#include "common/mempool_old.h"
#include "data_manager/data_buffer_pool.h"
#include "data_manager/dm_errcode.h"
#include "data_manager/file_info.h"

namespace {

// Checks a file's blocks by SHA-1 and keeps the outcome in the file record. Buffered blocks go
// through file_info_check_block_in_memory; blocks on disk are taken from _check_queue by
// start_check_blocks, read in pieces by post_read, hashed in notify_read_data_result and judged in
// finish_read_back, after which the next one starts. Both paths give their verdict through
// file_info_notify_check, which updates the record and tells the owner. _checking_block and
// _read_in_flight hold a file to one read-back at a time.
uint32_t unit_size() {
  return get_data_unit_size();
}

// The read-back buffer's size for this file: its block size (whole units), at most
// DM_MAX_READ_LENGTH, at least a unit.
uint32_t read_capacity(const FILE_INFO *file) {
  uint32_t most = unit_size() > DM_MAX_READ_LENGTH ? unit_size() : DM_MAX_READ_LENGTH;
  // With units of 16, a block of 40 gives (40 + 15) / 16 * 16 = 48. A block size of 0 gives 0,
  // which the next line lifts to one unit.
  uint64_t block =
      (static_cast<uint64_t>(file->_block_size) + unit_size() - 1) / unit_size() * unit_size();
  if (block < unit_size()) block = unit_size();
  return block < most ? static_cast<uint32_t>(block) : most;
}

// Bytes of block b: the block size, or what is left of the file for the last block.
uint32_t block_length(const FILE_INFO *file, uint32_t block) {
  // Computed in 64 bits, as the product can pass 4 GiB. With blocks of 100 and a file of 250,
  // block 2 starts at 200 and has 50 bytes; block 3 starts past the end and has 0.
  uint64_t start = static_cast<uint64_t>(block) * file->_block_size;
  if (start >= file->_file_size) return 0;
  uint64_t left = file->_file_size - start;
  return left < file->_block_size ? static_cast<uint32_t>(left) : file->_block_size;
}

int32_t ensure_bcid_buffer(FILE_INFO *file) {
  if (file->_bcid_buffer != nullptr) return QV_SUCCESS;
  void *mem = nullptr;
  if (file->_block_count == 0 ||
      qv_malloc(static_cast<size_t>(file->_block_count) * FILE_INFO_CID_SIZE, &mem) != QV_SUCCESS ||
      mem == nullptr) {
    return QV_ERR_OUT_OF_MEMORY;
  }
  memset(mem, 0, static_cast<size_t>(file->_block_count) * FILE_INFO_CID_SIZE);
  file->_bcid_buffer = static_cast<uint8_t *>(mem);
  return QV_SUCCESS;
}

// Callers run this only when no read is out, because the pending read still uses the buffer until
// its callback comes.
void free_read_buffer(FILE_INFO *file) {
  RANGE_DATA_BUFFER *rec = file->_read_buffer;
  if (rec == nullptr) return;
  file->_read_buffer = nullptr;
  qv_free(rec->_data_ptr);  // from the memory pool, not the download buffers
  free_range_data_buffer_node(rec);
}

void notify_read_data_result(TMP_FILE *, void *owner, RANGE_DATA_BUFFER *buffer, int32_t result,
                             uint32_t bytes);

// Asks for the next piece of the block being checked: with 5 units left and a buffer of 2, three
// calls read 2, 2 and 1 units. On failure the callers put the check state back.
int32_t post_read(FILE_INFO *file) {
  RANGE_DATA_BUFFER *rec = file->_read_buffer;
  uint32_t length =
      file->_check_left < rec->_buffer_length ? file->_check_left : rec->_buffer_length;
  rec->_range = RANGE{file->_check_next_unit, (length + unit_size() - 1) / unit_size()};
  rec->_data_length = length;
  // Raised before the call, so that a callback arriving during it would not have its clearing of
  // the flag overwritten.
  file->_read_in_flight = 1;
  int32_t ret = fm_file_asyn_read_buffer(file->_tmp_file, rec, notify_read_data_result, file);
  if (ret != QV_SUCCESS) file->_read_in_flight = 0;
  return ret;
}

// The block read back is hashed whole: compare or store, then tell the owner.
void finish_read_back(FILE_INFO *file) {
  uint32_t block = file->_checking_block;
  file->_checking_block = FILE_INFO_NO_CHECK;
  uint8_t digest[FILE_INFO_CID_SIZE];
  sha1_finish(&file->_check_ctx, digest);
  RANGE units = file_info_to_range(file, block);
  // 1 is a pass, 0 a mismatch, -1 a digest that could not be stored. Without valid expected hashes
  // the digest becomes the block's entry and the block passes; a block inside
  // _no_need_check_ranges passes without a comparison.
  int32_t good = 1;
  if (file->_bcid_valid == 0) {
    if (set_block_cid(file, block, digest) != QV_SUCCESS) good = -1;
  } else if (range_list_is_include(&file->_no_need_check_ranges, &units) == 0) {
    good = verify_block_cid(file, block, digest) == QV_SUCCESS ? 1 : 0;
  }
  if (good < 0) {
    add_check_block(file, block);
    file_info_notify_file_result(file, 111);
    return;
  }
  if (good == 1) set_blockmap(file, block);
  file_info_notify_check(file, block, good);
}

// Ends one read. A block larger than the buffer comes through here several times, with _check_ctx
// carrying the hash from piece to piece.
void notify_read_data_result(TMP_FILE *, void *owner, RANGE_DATA_BUFFER *buffer, int32_t result,
                             uint32_t bytes) {
  auto *file = static_cast<FILE_INFO *>(owner);
  file->_read_in_flight = 0;
  if (buffer != file->_read_buffer) {
    file->_checking_block = FILE_INFO_NO_CHECK;
    file_info_rescan_blocks(file);
    file_info_notify_file_result(file, DM_ERR_UNEXPECTED_READ);
    return;
  }
  if (result == FM_ERR_READ_CANCELLED || file->_closing != 0) {
    file->_checking_block = FILE_INFO_NO_CHECK;
    file_info_rescan_blocks(file);
    free_read_buffer(file);
    return;
  }
  // file_info_forget_check left the buffer in place because the read was still using it, so it is
  // freed here before the queue goes on.
  if (file->_checking_block == FILE_INFO_NO_CHECK) {  // forgotten while the read was out
    free_read_buffer(file);
    start_check_blocks(file);
    return;
  }
  if (result != QV_SUCCESS) {
    file->_checking_block = FILE_INFO_NO_CHECK;
    file_info_rescan_blocks(file);
    file_info_notify_file_result(file, result);
    return;
  }
  uint32_t used = bytes;
  // The next read starts at a unit, so a short one is cut back. With units of 16, 48 asked and 40
  // received, 32 are hashed and the third unit is read again.
  if (bytes < buffer->_data_length) used = bytes / unit_size() * unit_size();  // whole units
  if (used > file->_check_left) used = file->_check_left;
  // Less than one unit arrived. Going on would post the same read over and over, so the check
  // fails instead.
  if (used == 0) {
    file->_checking_block = FILE_INFO_NO_CHECK;
    file_info_rescan_blocks(file);
    file_info_notify_file_result(file, FM_ERR_SHORT_TRANSFER);
    return;
  }
  sha1_update(&file->_check_ctx, buffer->_data_ptr, used);
  file->_check_left -= used;
  file->_check_next_unit += used / unit_size();
  if (file->_check_left > 0) {
    int32_t ret = post_read(file);
    if (ret != QV_SUCCESS) {
      file->_checking_block = FILE_INFO_NO_CHECK;
      file_info_rescan_blocks(file);
      file_info_notify_file_result(file, ret);
    }
    return;
  }
  finish_read_back(file);
  start_check_blocks(file);
}

bool suffix_in(const char *suffix, const char *const *list, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (strcasecmp(suffix, list[i]) == 0) return true;
  }
  return false;
}

const char *const kMediaSuffixes[] = {"asf", "avi", "mp3", "mpeg", "mpga", "rm",  "rmvb",
                                      "wma", "wmp", "wmv", "flv",  "mov",  "mpg", "mkv"};

}  // namespace

// Walks the buffers by unit index, so the list has to be sorted by it; current is the next unit
// wanted. For a block of units 4 to 7 with buffers 3-5 and 6-8, the first gives two units after
// skipping one, the second gives two and its last is ignored. cid is overwritten even when the
// answer is DM_ERR_BLOCK_NOT_COVERED.
int32_t calc_block_cid(FILE_INFO *file, uint32_t block, LIST *buffers, uint8_t *cid) {
  if (file == nullptr || buffers == nullptr || cid == nullptr) return QV_ERR_INVALID_ARGUMENT;
  if (block >= file->_block_count) return DM_ERR_BAD_BLOCK;
  RANGE units = file_info_to_range(file, block);
  uint32_t left = block_length(file, block);
  uint32_t current = units.index;
  SHA1_CTX ctx;
  sha1_initialize(&ctx);
  for (LIST_NODE *n = LIST_BEGIN(*buffers); n != LIST_END(*buffers) && left > 0; n = LIST_NEXT(n)) {
    auto *rec = static_cast<RANGE_DATA_BUFFER *>(LIST_VALUE(n));
    uint64_t end = static_cast<uint64_t>(rec->_range.index) + rec->_range.num;
    if (end <= current) continue;
    if (rec->_range.index > current) break;  // a gap
    uint64_t skip = static_cast<uint64_t>(current - rec->_range.index) * unit_size();
    if (rec->_data_length <= skip) break;
    uint32_t take = rec->_data_length - static_cast<uint32_t>(skip);
    if (take > left) take = left;
    sha1_update(&ctx, rec->_data_ptr + skip, take);
    left -= take;
    if (left > 0 && take % unit_size() != 0) break;  // a partial unit inside the block
    current += take / unit_size();
  }
  sha1_finish(&ctx, cid);
  return left == 0 ? QV_SUCCESS : DM_ERR_BLOCK_NOT_COVERED;
}

int32_t verify_block_cid(FILE_INFO *file, uint32_t block, const uint8_t *cid) {
  if (block >= file->_block_count || file->_bcid_buffer == nullptr) return DM_ERR_BAD_BLOCK;
  return memcmp(file->_bcid_buffer + static_cast<size_t>(block) * FILE_INFO_CID_SIZE, cid,
                FILE_INFO_CID_SIZE) == 0
             ? QV_SUCCESS
             : DM_ERR_BLOCK_MISMATCH;
}

// Writes the entry only. The checked bit is left to set_blockmap, and _bcid_valid stays as it was,
// so a hash computed here does not become one to compare with.
int32_t set_block_cid(FILE_INFO *file, uint32_t block, const uint8_t *cid) {
  if (block >= file->_block_count) return DM_ERR_BAD_BLOCK;
  QV_CHECK_VALUE(ensure_bcid_buffer(file));
  memcpy(file->_bcid_buffer + static_cast<size_t>(block) * FILE_INFO_CID_SIZE, cid,
         FILE_INFO_CID_SIZE);
  return QV_SUCCESS;
}

// Does for buffered data what finish_read_back does for data from disk. The checked bit is set
// last, so a failure at an earlier step leaves the block unchecked.
int32_t check_block(FILE_INFO *file, uint32_t block, LIST *buffers) {
  uint8_t digest[FILE_INFO_CID_SIZE];
  QV_CHECK_VALUE(calc_block_cid(file, block, buffers, digest));
  if (file->_bcid_valid != 0) {
    QV_CHECK_VALUE(verify_block_cid(file, block, digest));
  } else {
    QV_CHECK_VALUE(set_block_cid(file, block, digest));
  }
  return set_blockmap(file, block);
}

// Block b is bit b % 8 of byte b / 8: block 10 is bit 2 of byte 1, mask 4. A missing bitmap or a
// block number out of range reads as not checked.
int32_t blockno_is_set(FILE_INFO *file, uint32_t block) {
  return file->_checked_bitmap != nullptr && block < file->_block_count &&
                 (file->_checked_bitmap[block / 8] & (1u << (block % 8))) != 0
             ? 1
             : 0;
}

int32_t set_blockmap(FILE_INFO *file, uint32_t block) {
  if (file->_checked_bitmap == nullptr || block >= file->_block_count) return DM_ERR_BAD_BLOCK;
  file->_checked_bitmap[block / 8] |= static_cast<uint8_t>(1u << (block % 8));
  file->_cfg_dirty = 1;  // the resume file keeps the checked blocks
  return QV_SUCCESS;
}

int32_t clear_blockmap(FILE_INFO *file) {
  file_info_rescan_blocks(file);
  if (file->_checked_bitmap != nullptr)
    memset(file->_checked_bitmap, 0, (file->_block_count + 7) / 8);
  return QV_SUCCESS;
}

int32_t file_info_is_all_checked(FILE_INFO *file) {
  if (file->_block_count == 0 || file->_checked_bitmap == nullptr) return 0;
  for (uint32_t b = 0; b < file->_block_count; ++b) {
    if (blockno_is_set(file, b) == 0) return 0;
  }
  return 1;
}

// Later checks store the hashes they compute instead of comparing. The bits are cleared because
// they were earned against the old table, whose memory stays and is overwritten block by block.
int32_t file_info_invalid_bcid(FILE_INFO *file) {
  file->_bcid_valid = 0;
  return clear_blockmap(file);
}

int32_t file_info_bcid_valid(FILE_INFO *file) {
  return file->_bcid_valid;
}
uint32_t file_info_get_bcid_num(FILE_INFO *file) {
  return file->_block_count;
}
uint8_t *file_info_get_bcid_buffer(FILE_INFO *file) {
  return file->_bcid_buffer;
}

// Looks only at the block holding the range's first unit: with 4 units per block, a range starting
// at unit 9 leads to block 2, units 8 to 11. QV_SUCCESS can also mean that nothing was checked, as
// when the block is not fully buffered.
int32_t file_info_check_block_in_memory(FILE_INFO *file, const RANGE *range) {
  if (file->_file_size == 0 || file->_units_per_block == 0 || range->num == 0) return QV_SUCCESS;
  uint32_t block = range->index / file->_units_per_block;
  if (block >= file->_block_count || blockno_is_set(file, block)) return QV_SUCCESS;
  RANGE units = file_info_to_range(file, block);
  if (range_list_is_include(&file->_receiver._buffered_ranges, &units) == 0) return QV_SUCCESS;
  if (range_list_is_include(&file->_no_need_check_ranges, &units) != 0) return QV_SUCCESS;
  int32_t ret = check_block(file, block, &file->_receiver._buffers);
  // Bad data leaves memory first, then file_info_notify_check takes its units off the record.
  // Other errors leave the data in place and the owner untold.
  if (ret == DM_ERR_BLOCK_MISMATCH) {
    data_receiver_del_buffer(&file->_receiver, &units);
    file_info_notify_check(file, block, 0);
  } else if (ret == QV_SUCCESS) {
    file_info_notify_check(file, block, 1);
  }
  return ret;
}

int32_t file_info_forget_check(FILE_INFO *file) {
  file->_checking_block = FILE_INFO_NO_CHECK;
  file_info_rescan_blocks(file);
  // With a read out, the buffer has to stay until notify_read_data_result finds FILE_INFO_NO_CHECK
  // and frees it.
  if (file->_read_in_flight == 0) free_read_buffer(file);
  return QV_SUCCESS;
}

// Posts at most one read and returns; its completion calls this again for the next block.
// QV_SUCCESS also covers having nothing to do and a check already running.
int32_t start_check_blocks(FILE_INFO *file) {
  if (file == nullptr) return QV_ERR_INVALID_ARGUMENT;
  for (;;) {
    if (file->_no_disk_mode != 0 || file->_check_enabled == 0 || file->_tmp_file == nullptr ||
        file->_closing != 0 || fm_file_is_created(file->_tmp_file) == 0 || file->_file_size == 0) {
      return QV_SUCCESS;
    }
    if (file->_checking_block != FILE_INFO_NO_CHECK || file->_read_in_flight != 0) {
      return QV_SUCCESS;
    }
    if (list_size(&file->_check_queue) == 0) {
      // A nonzero answer sends the loop round again, which counts on finding blocks in the queue
      // then. Success is reported only when nothing is left to check and the file is complete.
      if (file_info_has_block_need_check(file) != 0) continue;
      if (file_info_ia_all_received(file) != 0) file_info_notify_file_result(file, QV_SUCCESS);
      return QV_SUCCESS;
    }
    void *value = nullptr;
    list_pop(&file->_check_queue, &value);
    // The list value is the block number itself stored in the pointer, not an address.
    auto block = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(value));
    if (block >= file->_block_count) return DM_ERR_BAD_BLOCK;
    if (blockno_is_set(file, block) != 0) continue;
    // The buffer stays for the next blocks; a block size that grew since needs a larger one.
    const uint32_t capacity = read_capacity(file);
    if (file->_read_buffer != nullptr && file->_read_buffer->_buffer_length < capacity)
      free_read_buffer(file);
    if (file->_read_buffer == nullptr) {
      RANGE_DATA_BUFFER *rec = nullptr;
      void *data = nullptr;
      if (alloc_range_data_buffer_node(&rec) != QV_SUCCESS) rec = nullptr;
      if (rec == nullptr || qv_malloc(capacity, &data) != QV_SUCCESS || data == nullptr) {
        if (rec != nullptr) free_range_data_buffer_node(rec);
        add_check_block(file, block);
        file_info_notify_file_result(file, 111);  // out of memory: retried later
        return QV_ERR_OUT_OF_MEMORY;
      }
      memset(rec, 0, sizeof(*rec));
      rec->_data_ptr = static_cast<char *>(data);
      rec->_buffer_length = capacity;
      file->_read_buffer = rec;
    }
    sha1_initialize(&file->_check_ctx);
    file->_checking_block = block;
    file->_check_left = block_length(file, block);
    file->_check_next_unit = file_info_to_range(file, block).index;
    int32_t ret = post_read(file);
    if (ret != QV_SUCCESS) {
      file->_checking_block = FILE_INFO_NO_CHECK;
      file_info_rescan_blocks(file);
      file_info_notify_file_result(file, ret);
    }
    return ret;
  }
}

// Any result but 1 is a failure: the block's units leave the checked bits and ranges, the receiver
// and the written ranges. The owner is called last, when the record already agrees with the
// result, and the range it gets lives only for that call.
int32_t file_info_notify_check(FILE_INFO *file, uint32_t block, int32_t result) {
  RANGE units = file_info_to_range(file, block);
  if (units.num == 0) return DM_ERR_BAD_BLOCK;
  if (result == 1) {
    range_list_add_range(&file->_checked_ranges, &units, nullptr, nullptr);
  } else {
    file_info_rescan_blocks(file);
    if (file->_checked_bitmap != nullptr && block < file->_block_count) {
      file->_checked_bitmap[block / 8] &= static_cast<uint8_t>(~(1u << (block % 8)));
    }
    range_list_delete_range(&file->_checked_ranges, &units, nullptr, nullptr);
    data_receiver_erase_range(&file->_receiver, &units);
    range_list_delete_range(&file->_written_ranges, &units, nullptr, nullptr);
  }
  if (file->_callbacks._notify_block_check != nullptr) {
    file->_callbacks._notify_block_check(file->_owner, file, &units, result);
  }
  return QV_SUCCESS;
}

// The SHA-1 of the block hashes in block order, without reading the file's data. One unchecked
// block makes the table unfit for it, and the answer is 0.
int32_t get_file_gcid(FILE_INFO *file, uint8_t *gcid) {
  if (file->_file_size == 0 || file->_block_count == 0 || file->_bcid_buffer == nullptr ||
      file_info_is_all_checked(file) == 0) {
    return 0;
  }
  SHA1_CTX ctx;
  sha1_initialize(&ctx);
  sha1_update(&ctx, file->_bcid_buffer, file->_block_count * FILE_INFO_CID_SIZE);
  sha1_finish(&ctx, gcid);
  return 1;
}

int32_t file_info_check_gcid(FILE_INFO *file) {
  uint8_t gcid[FILE_INFO_CID_SIZE];
  if (file->_gcid_valid == 0 || get_file_gcid(file, gcid) == 0) return 0;
  return memcmp(gcid, file->_gcid, FILE_INFO_CID_SIZE) == 0 ? 1 : 0;
}

int32_t get_file_3_part_cid(FILE_INFO *file, uint8_t *cid, int32_t *error) {
  int32_t dummy = 0;
  if (error == nullptr) error = &dummy;
  *error = 0;
  // Not being ready is answered by 0 with *error at 0; a failure sets *error as well.
  if (file->_tmp_file == nullptr || fm_file_is_created(file->_tmp_file) == 0 ||
      file->_file_size == 0) {
    return 0;
  }
  uint64_t size = file->_file_size;
  // In a file shorter than a sample the last offset wraps, but the single-sample case uses offset
  // 0 alone. Were a sample 20 bytes, a file of 90 would be read at 0, 30 and 70, and one of up to
  // 60 whole.
  uint64_t offsets[3] = {0, size / 3, size - CID_SAMPLE_BYTES};
  int samples = 3;
  uint64_t sample = CID_SAMPLE_BYTES;
  if (size <= 3 * CID_SAMPLE_BYTES) {
    samples = 1;
    sample = size;
  }
  // Reads go by whole units, while a sample may start and end inside one. With units of 16 and a
  // sample of 20 this gives 48: a sample at offset 15 ends at byte 34 and touches units 0 to 2.
  uint64_t most = (sample + 2ull * unit_size()) / unit_size() * unit_size();
  void *mem = nullptr;
  if (qv_malloc(static_cast<size_t>(most), &mem) != QV_SUCCESS || mem == nullptr) {
    *error = DM_ERR_CID_NO_MEMORY;
    return 0;
  }
  SHA1_CTX ctx;
  sha1_initialize(&ctx);
  int32_t ok = 1;
  for (int i = 0; i < samples && ok; ++i) {
    uint64_t first = offsets[i] / unit_size();
    uint64_t last = (offsets[i] + sample - 1) / unit_size();
    uint64_t start = first * unit_size();
    uint64_t length = (last - first + 1) * unit_size();
    if (start + length > size) length = size - start;
    RANGE_DATA_BUFFER rec{};
    rec._range = RANGE{static_cast<uint32_t>(first), static_cast<uint32_t>(last - first + 1)};
    rec._data_length = static_cast<uint32_t>(length);
    rec._buffer_length = static_cast<uint32_t>(most);
    rec._data_ptr = static_cast<char *>(mem);
    if (fm_file_syn_read_buffer(file->_tmp_file, &rec) != QV_SUCCESS) {
      *error = DM_ERR_CID_READ;
      ok = 0;
      break;
    }
    sha1_update(&ctx, rec._data_ptr + (offsets[i] - start), static_cast<uint32_t>(sample));
  }
  if (ok) sha1_finish(&ctx, cid);
  qv_free(mem);
  return ok;
}

// *error is left unwritten when _cid_valid is 0, so a caller that reads it has to set it
// beforehand.
int32_t file_info_check_cid(FILE_INFO *file, int32_t *error) {
  uint8_t cid[FILE_INFO_CID_SIZE];
  if (file->_cid_valid == 0 || get_file_3_part_cid(file, cid, error) == 0) return 0;
  return memcmp(cid, file->_cid, FILE_INFO_CID_SIZE) == 0 ? 1 : 0;
}

// Lists the units that get_file_3_part_cid reads, so the size limit and the offsets have to stay
// the same in both. A size of 0 gives an empty list.
int32_t compute_3part_range_list(uint64_t size, RANGE_LIST *out) {
  if (out == nullptr) return QV_ERR_INVALID_ARGUMENT;
  range_list_clear(out);
  if (size == 0) return QV_SUCCESS;
  if (size <= 3 * CID_SAMPLE_BYTES) {
    RANGE all{0, compute_unit_num(size)};
    return range_list_add_range(out, &all, nullptr, nullptr);
  }
  uint64_t offsets[3] = {0, size / 3, size - CID_SAMPLE_BYTES};
  for (uint64_t at : offsets) {
    RANGE r = pos_length_to_range(at, CID_SAMPLE_BYTES, size);
    QV_CHECK_VALUE(range_list_add_range(out, &r, nullptr, nullptr));
  }
  return QV_SUCCESS;
}

// A last suffix of qz is taken off and the one before it judged: movie.avi.qz counts as avi, while
// movie.qz has none left and answers 0.
int32_t file_is_media_file(const char *name) {
  if (name == nullptr) return 0;
  const char *dot = strrchr(name, '.');
  if (dot == nullptr) return 0;
  const char *suffix = dot + 1;
  char before[FILE_INFO_NAME_SIZE];
  if (strcasecmp(suffix, "qz") == 0) {
    size_t n = static_cast<size_t>(dot - name);
    if (n >= sizeof before) return 0;
    memcpy(before, name, n);
    before[n] = '\0';
    const char *dot2 = strrchr(before, '.');
    if (dot2 == nullptr) return 0;
    suffix = dot2 + 1;
  }
  return suffix_in(suffix, kMediaSuffixes, sizeof kMediaSuffixes / sizeof kMediaSuffixes[0]) ? 1
                                                                                             : 0;
}

// Judges the name once and keeps the answer in _media_state. For a media file the range is added
// before the total is compared with the limit, so it stays in the list even when the answer is 0.
int32_t file_info_add_no_need_check_range(FILE_INFO *file, const RANGE *range) {
  if (file->_media_state == FILE_INFO_MEDIA_UNKNOWN) {
    file->_media_state =
        file_is_media_file(file->_name) ? FILE_INFO_MEDIA_FILE : FILE_INFO_NOT_MEDIA_FILE;
  }
  if (file->_media_state != FILE_INFO_MEDIA_FILE) return 0;
  range_list_add_range(&file->_no_need_check_ranges, range, nullptr, nullptr);
  uint64_t allowed =
      static_cast<uint64_t>(file->_units_per_block) * FILE_INFO_MAX_UNCHECKED_MEDIA_BLOCKS;
  return range_list_get_total_num(&file->_no_need_check_ranges) <= allowed ? 1 : 0;
}
