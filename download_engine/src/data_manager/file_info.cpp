// The file record: names, sizes, block layout, received/written/checked units, and the rules for
// when buffered data goes to the data file.
#include "data_manager/file_info.h"

#include <cstdio>
#include <cstring>

#include "asyn_frame/asyn_frame.h"
#include "common/mempool_old.h"
#include "common/qv_string.h"
#include "data_manager/dm_errcode.h"
#include "data_manager/file_read_view.h"
#include "interface/qv_file.h"

namespace {

// Follows one file's data from arrival to checked blocks, counting in units of this size.
// file_info_put_safe_data gives a buffer to the receiver, a flush moves records to
// _pending_writes, the file manager writes them, and notify_write_data_result enters them in
// _written_ranges and queues the blocks they complete. Creation, resizing, writing and closing
// finish in callbacks that get the FILE_INFO pointer back, so the record has to outlive its
// requests. Data may arrive before the name, the size or the data file is there; it waits in the
// lists, and the later event starts the flush or the check.
uint32_t unit_size() {
  return get_data_unit_size();
}

// Rounds up, so a partial last unit counts as a whole one: with units of 16 KiB, 20 KiB make 2
// units. Size 0 gives 0.
uint64_t units_of(uint64_t size) {
  return (size + unit_size() - 1) / unit_size();
}

int32_t copy_field(char *field, size_t size, const char *text, size_t limit) {
  // Looking one character past the limit is enough to tell a text that is too long from one that
  // just fits. A refused text leaves the field as it was.
  size_t n = strnlen(text, limit + 1);
  if (n > limit || n >= size) return DM_ERR_NAME_TOO_LONG;
  memcpy(field, text, n);
  field[n] = '\0';
  return QV_SUCCESS;
}

// Returns 1 with a pointer into the record itself, not a copy, so the text changes when the field
// is set again. An empty field gives 0 and a null pointer.
int32_t field_or_null(char *field, char **out) {
  if (out == nullptr) return 0;
  if (field[0] == '\0') {
    *out = nullptr;
    return 0;
  }
  *out = field;
  return 1;
}

// The hashes, the bitmap and the count go together, because the count is the bound for access to
// the other two.
void free_block_record(FILE_INFO *file) {
  qv_free(file->_bcid_buffer);
  qv_free(file->_checked_bitmap);
  file->_bcid_buffer = nullptr;
  file->_checked_bitmap = nullptr;
  file->_block_count = 0;
}

uint32_t bitmap_bytes(uint32_t blocks) {
  return (blocks + 7) / 8;
}

// Bits run from the lowest up: block 10 is bit 2 of byte 1. A block past the count reads as
// unchecked instead of reaching beyond the bitmap.
bool block_checked(const FILE_INFO *file, uint32_t block) {
  return file->_checked_bitmap != nullptr && block < file->_block_count &&
         (file->_checked_bitmap[block / 8] & (1u << (block % 8))) != 0;
}

void clear_block_checked(FILE_INFO *file, uint32_t block) {
  file_info_rescan_blocks(file);
  if (file->_checked_bitmap != nullptr && block < file->_block_count) {
    file->_checked_bitmap[block / 8] &= static_cast<uint8_t>(~(1u << (block % 8)));
  }
}

// Sizes the block record for `blocks` blocks; a record of another count is made anew.
int32_t size_block_record(FILE_INFO *file, uint32_t blocks) {
  file_info_rescan_blocks(file);
  // With an unchanged count the checked bits and the block hashes are kept; any other count loses
  // both.
  if (file->_checked_bitmap != nullptr && file->_block_count == blocks) return QV_SUCCESS;
  free_block_record(file);
  if (blocks == 0) return QV_SUCCESS;
  void *mem = nullptr;
  if (qv_malloc(bitmap_bytes(blocks), &mem) != QV_SUCCESS || mem == nullptr) {
    return QV_ERR_OUT_OF_MEMORY;
  }
  memset(mem, 0, bitmap_bytes(blocks));
  file->_checked_bitmap = static_cast<uint8_t *>(mem);
  // The count is set after the bitmap exists, so a failed allocation leaves a count of 0 and no
  // bitmap.
  file->_block_count = blocks;
  return QV_SUCCESS;
}

void clear_check_queue(FILE_INFO *file) {
  // The entries are block numbers stored as pointer values, so there is nothing to free behind
  // them.
  list_clear(&file->_check_queue);
  file_info_forget_check(file);
}

// Completion of a write request. This function owns the buffers and frees them on each path, but
// on success not before the loops below have read their ranges.
void notify_write_data_result(TMP_FILE *, void *owner, LIST *buffers, int32_t result) {
  auto *file = static_cast<FILE_INFO *>(owner);
  // A cancelled write is not reported to the owner as a file error, and its units do not become
  // written.
  if (result == FM_ERR_WRITE_CANCELLED) {
    fm_free_buffer_list(buffers);
    return;
  }
  if (result != QV_SUCCESS) {
    fm_free_buffer_list(buffers);
    file_info_notify_file_result(file, DM_STATUS_WRITE_FAILED);
    return;
  }
  // The written units must be entered before the blocks are chosen below, since block_needs_check
  // reads this list.
  range_list_add_buffer_range_list(&file->_written_ranges, buffers);
  for (LIST_NODE *n = LIST_BEGIN(*buffers); n != LIST_END(*buffers); n = LIST_NEXT(n))
    file_read_view_note_written(file, &static_cast<RANGE_DATA_BUFFER *>(LIST_VALUE(n))->_range);
  uint64_t bytes = 0;
  for (LIST_NODE *n = LIST_BEGIN(*buffers); n != LIST_END(*buffers); n = LIST_NEXT(n)) {
    bytes += static_cast<uint64_t>(static_cast<RANGE_DATA_BUFFER *>(LIST_VALUE(n))->_range.num) *
             unit_size();
  }
  file_info_note_cfg_change(file, bytes);
  if (file->_callbacks._notify_written != nullptr && !file->_closing) {
    for (LIST_NODE *n = LIST_BEGIN(*buffers); n != LIST_END(*buffers); n = LIST_NEXT(n))
      file->_callbacks._notify_written(file->_owner, file,
                                       &static_cast<RANGE_DATA_BUFFER *>(LIST_VALUE(n))->_range);
  }
  // Without a file size there are no blocks to choose. The units stay in _written_ranges, and
  // file_info_set_filesize starts the check once the size is known.
  bool check = !file->_closing && file->_file_size != 0;
  if (!check) file_info_rescan_blocks(file);
  if (check) file_info_cal_need_check_block(file, buffers);
  fm_free_buffer_list(buffers);
  if (check) start_check_blocks(file);
}

int32_t handle_create_failure(int32_t error) {
  return error == QV_ERR_NO_ENOUGH_DISK ? DM_STATUS_DISK_FULL : DM_STATUS_CREATE_FAILED;
}

// Common end of creation and of a size change. The owner hears the result first; on success the
// resume file is saved, the file manager gets the block layout if the size is known, and writes
// that waited for the file are sent.
void after_open(FILE_INFO *file, int32_t result, bool created) {
  if (result == FM_ERR_CREATE_CLOSING) return;
  if (result != QV_SUCCESS) {
    file_info_notify_create(file, handle_create_failure(result));
    return;
  }
  file_info_notify_create(file, QV_SUCCESS);
  file_info_save_to_cfg_file(file);
  // A process stopped again soon after it started still keeps the first data it wrote.
  file->_cfg_save_next_write = 1;
  if (file->_file_size != 0)
    fm_init_file_info(file->_tmp_file, file->_file_size, file->_block_size);
  // A flush with nothing pending starts block checks, so skipping it for a new file marked
  // _all_written skips those as well.
  if (!(created && file->_all_written)) file_info_flush_cached_buffer(file);
}

void file_info_notify_file_create(TMP_FILE *, void *owner, int32_t result, int32_t) {
  after_open(static_cast<FILE_INFO *>(owner), result, true);
}

void file_info_notify_filesize_change(TMP_FILE *, void *owner, int32_t result, int32_t) {
  after_open(static_cast<FILE_INFO *>(owner), result, false);
}

void file_info_notify_file_close(TMP_FILE *, void *owner, int32_t result) {
  auto *file = static_cast<FILE_INFO *>(owner);
  // Both fields are reset before the owner is told, so its callback sees a record with no data
  // file and no close under way.
  file->_closing = 0;
  file->_tmp_file = nullptr;  // the file manager frees its record when this returns
  file_info_notify_close(file, result);
}

// Timer callback for a close without a data file. The timer carries the FILE_INFO pointer, so the
// record must stay alive until it fires.
void file_info_notify_fm_can_close(const MSG_INFO *info, int32_t, int32_t, uint32_t, uint32_t) {
  file_info_notify_close(reinterpret_cast<FILE_INFO *>(info->_user_data), QV_SUCCESS);
}

// Takes from the receiver what the flush writes now (see file_info_flush_data_to_file).
void get_flush_data(FILE_INFO *file, int32_t force, LIST *out) {
  DATA_RECEIVER *rx = &file->_receiver;
  // A forced flush takes everything, and so does a file of unknown size, because its records
  // cannot be sorted into blocks yet.
  if (force != 0 || file->_file_size == 0 || file->_units_per_block == 0) {
    data_receiver_cp_buffer(rx, out);
    return;
  }
  uint32_t buffered = range_list_get_total_num(&rx->_buffered_ranges);
  // Below the limit nothing is taken and the data goes on collecting in memory.
  if (buffered < get_max_flush_unit_num()) return;
  LIST taken;
  list_init(&taken);
  uint32_t taken_units = 0;
  // Records come in unit order, so those of one block are neighbours and the block is tested once
  // for all of them. UINT32_MAX stands for no block tested yet.
  uint32_t tested_block = UINT32_MAX;
  bool tested_complete = false;
  LIST_NODE *node = LIST_BEGIN(rx->_buffers);
  while (node != LIST_END(rx->_buffers)) {
    LIST_NODE *next = LIST_NEXT(node);
    auto *record = static_cast<RANGE_DATA_BUFFER *>(LIST_VALUE(node));
    // The first unit decides: a record that runs on into the next block is taken or left with the
    // block it starts in.
    uint32_t block = record->_range.index / file->_units_per_block;
    if (block != tested_block) {
      tested_block = block;
      RANGE units = file_info_to_range(file, block);
      // The test uses received units, not buffered ones, so a block whose other units were written
      // earlier still counts as complete.
      tested_complete = range_list_is_include(&rx->_received_ranges, &units) != 0;
    }
    if (tested_complete) {
      // The record leaves the receiver's list and its units leave the buffered ranges before it
      // joins `taken`, so it has one owner at a time.
      list_erase(&rx->_buffers, node);
      range_list_delete_range(&rx->_buffered_ranges, &record->_range, nullptr, nullptr);
      list_push(&taken, record);
      taken_units += record->_range.num;
    }
    node = next;
  }
  // Whole blocks must make up at least half of what is buffered. With 100 units buffered, 60 in
  // whole blocks go alone (120 is not below 100), while 40 (80 is below 100) bring the rest along.
  if (static_cast<uint64_t>(taken_units) * 2 < buffered) {
    // Too little in whole blocks: everything buffered goes together, in unit order.
    LIST rest;
    list_init(&rest);
    data_receiver_cp_buffer(rx, &rest);
    buffer_list_splice(&taken, &rest);
    list_clear(&rest);
  }
  list_cat_and_clear(out, &taken);
}

}  // namespace

// The limits are inclusive: exactly 128 MiB still gets 256 KiB blocks, one byte more gets 512 KiB.
// A file of up to 1 GiB thus has at most 512 blocks; beyond that the count grows with the size.
uint32_t compute_block_size(uint64_t file_size) {
  if (file_size <= (128ull << 20)) return 256u << 10;
  if (file_size <= (256ull << 20)) return 512u << 10;
  if (file_size <= (512ull << 20)) return 1u << 20;
  return 2u << 20;
}

// Gives the units of a block, cut at the end of the file. With 10 units and 4 per block, block 2
// is {8, 2} and block 3 is {0, 0}. A num of 0 means there is no such block, which callers have to
// test.
RANGE file_info_to_range(const FILE_INFO *file, uint32_t block) {
  RANGE range{0, 0};
  if (file->_units_per_block == 0 || file->_file_size == 0) return range;
  // The product is formed in 64 bits, so a large block number cannot wrap round to a valid unit.
  uint64_t first = static_cast<uint64_t>(block) * file->_units_per_block;
  uint64_t total = units_of(file->_file_size);
  if (first >= total) return range;
  uint64_t end = first + file->_units_per_block;
  if (end > total) end = total;
  range.index = static_cast<uint32_t>(first);
  range.num = static_cast<uint32_t>(end - first);
  return range;
}

int32_t init_file_info(FILE_INFO *file, void *owner) {
  if (file == nullptr) return QV_ERR_INVALID_ARGUMENT;
  // Clears the record without freeing anything, so a record that still holds buffers or lists must
  // go through unit_file_info first.
  memset(file, 0, sizeof(*file));
  file->_owner = owner;
  range_list_init(&file->_checked_ranges);
  range_list_init(&file->_written_ranges);
  range_list_init(&file->_no_need_check_ranges);
  data_receiver_init(&file->_receiver);
  list_init(&file->_pending_writes);
  list_init(&file->_check_queue);
  file->_check_enabled = 1;
  file->_media_state = FILE_INFO_MEDIA_UNKNOWN;
  file->_checking_block = FILE_INFO_NO_CHECK;
  // Size 0 gives the smallest block size. _units_per_block is therefore set before the size is
  // known and does not show whether the layout is final; _file_size does.
  file->_block_size = compute_block_size(0);
  file->_units_per_block = file->_block_size / unit_size();
  init_speed_calculator(&file->_speed);
  return QV_SUCCESS;
}

int32_t file_info_register_callbacks(FILE_INFO *file, const FILE_INFO_CALLBACKS *callbacks) {
  if (file == nullptr || callbacks == nullptr) return QV_ERR_INVALID_ARGUMENT;
  file->_callbacks = *callbacks;
  return QV_SUCCESS;
}

// Releases what the record holds: the read view and the resume file first, while the range lists
// are still filled, then lists, buffers and the block record. The names, the size and _tmp_file
// are not reset here, so the data file has to be closed beforehand through
// file_info_close_tmp_file.
int32_t unit_file_info(FILE_INFO *file) {
  if (file == nullptr) return QV_ERR_INVALID_ARGUMENT;
  file_read_view_withdraw(file);
  file_info_close_cfg_file(file);
  range_list_clear(&file->_checked_ranges);
  range_list_clear(&file->_written_ranges);
  range_list_clear(&file->_no_need_check_ranges);
  data_receiver_unit(&file->_receiver);
  drop_buffer_list(&file->_pending_writes);
  clear_check_queue(file);
  free_block_record(file);
  uninit_speed_calculator(&file->_speed);
  file->_qz_flag = 0;
  file->_cid_valid = file->_gcid_valid = file->_bcid_valid = 0;
  file->_bitmap_loaded = file->_saved_bitmap_present = 0;
  file->_closing = 0;
  file->_all_written = 0;
  return QV_SUCCESS;
}

int32_t file_info_set_user_name(FILE_INFO *file, const char *user_name, const char *path) {
  if (file == nullptr || user_name == nullptr || path == nullptr) return QV_ERR_INVALID_ARGUMENT;
  // Both lengths are tested before either copy, so a path that is too long does not leave a new
  // name beside the old path.
  if (strnlen(user_name, 512) > 511 || strnlen(path, 512) > 511) return DM_ERR_NAME_TOO_LONG;
  copy_field(file->_user_name, sizeof(file->_user_name), user_name, 511);
  return copy_field(file->_path, sizeof(file->_path), path, 511);
}

int32_t file_info_set_origin_url(FILE_INFO *file, const char *url, const char *referrer) {
  if (file == nullptr) return QV_ERR_INVALID_ARGUMENT;
  // As with the name and path, both texts are tested before one is stored. A null text is allowed
  // and leaves its field alone.
  if ((url != nullptr && strnlen(url, 1024) > 1023) ||
      (referrer != nullptr && strnlen(referrer, 1024) > 1023)) {
    return DM_ERR_NAME_TOO_LONG;
  }
  if (url != nullptr) copy_field(file->_origin_url, sizeof(file->_origin_url), url, 1023);
  if (referrer != nullptr) copy_field(file->_referrer, sizeof(file->_referrer), referrer, 1023);
  return QV_SUCCESS;
}

int32_t file_info_set_final_file_name(FILE_INFO *file, const char *name) {
  if (file == nullptr || name == nullptr) return QV_ERR_INVALID_ARGUMENT;
  // The same limit of 507 characters applies in file_info_change_qz_name, which counts the \".qz\"
  // ending in it.
  return copy_field(file->_name, sizeof(file->_name), name, 507);
}

int32_t file_info_set_qz_flag(FILE_INFO *file, int32_t flag) {
  if (file == nullptr) return QV_ERR_INVALID_ARGUMENT;
  file->_qz_flag = flag != 0 ? 1 : 0;
  return QV_SUCCESS;
}

int32_t file_info_get_user_file_name(FILE_INFO *file, char **name) {
  return field_or_null(file->_user_name, name);
}
int32_t file_info_get_file_name(FILE_INFO *file, char **name) {
  return field_or_null(file->_name, name);
}
int32_t file_info_get_file_path(FILE_INFO *file, char **path) {
  return field_or_null(file->_path, path);
}
int32_t file_info_get_origin_url(FILE_INFO *file, char **url) {
  return field_or_null(file->_origin_url, url);
}
int32_t file_info_get_origin_ref_url(FILE_INFO *file, char **url) {
  return field_or_null(file->_referrer, url);
}

// Returns 1 when the value was copied and 0 when there is none; on 0 the caller's array is
// untouched.
int32_t file_info_get_shub_cid(FILE_INFO *file, uint8_t *cid) {
  if (file == nullptr || cid == nullptr || file->_cid_valid == 0) return 0;
  memcpy(cid, file->_cid, FILE_INFO_CID_SIZE);
  return 1;
}

int32_t file_info_get_shub_gcid(FILE_INFO *file, uint8_t *gcid) {
  if (file == nullptr || gcid == nullptr || file->_gcid_valid == 0) return 0;
  memcpy(gcid, file->_gcid, FILE_INFO_CID_SIZE);
  return 1;
}

int32_t file_info_set_cid(FILE_INFO *file, const uint8_t *cid) {
  if (file == nullptr || cid == nullptr) return QV_ERR_INVALID_ARGUMENT;
  memcpy(file->_cid, cid, FILE_INFO_CID_SIZE);
  file->_cid_valid = 1;
  return QV_SUCCESS;
}

int32_t file_info_set_gcid(FILE_INFO *file, const uint8_t *gcid) {
  if (file == nullptr || gcid == nullptr) return QV_ERR_INVALID_ARGUMENT;
  memcpy(file->_gcid, gcid, FILE_INFO_CID_SIZE);
  file->_gcid_valid = 1;
  return QV_SUCCESS;
}

int32_t file_info_invalid_cid(FILE_INFO *file) {
  file->_cid_valid = 0;
  return QV_SUCCESS;
}

int32_t file_info_invalid_gcid(FILE_INFO *file) {
  file->_gcid_valid = 0;
  return QV_SUCCESS;
}

// Changes the stored name alone, not the file on disk: \"a.bin.qz\" becomes \"a.bin\". It
// completes file_info_change_qz_name, which renames the file but keeps the ending in _name. The
// flag is cleared, so a second call does nothing.
int32_t file_info_decide_finish_filename(FILE_INFO *file) {
  if (file == nullptr) return QV_ERR_INVALID_ARGUMENT;
  if (file->_qz_flag == 0) return QV_SUCCESS;
  size_t n = strlen(file->_name);
  if (n >= 3 && strcmp(file->_name + n - 3, ".qz") == 0) file->_name[n - 3] = '\0';
  file->_qz_flag = 0;
  return QV_SUCCESS;
}

uint64_t file_info_get_filesize(FILE_INFO *file) {
  return file->_file_size;
}
uint32_t file_info_get_blocksize(FILE_INFO *file) {
  return file->_block_size;
}
int32_t file_info_filesize_is_valid(FILE_INFO *file) {
  return file->_file_size != 0 ? 1 : 0;
}
int32_t file_info_cid_is_valid(FILE_INFO *file) {
  return file->_cid_valid;
}
int32_t file_info_gcid_is_valid(FILE_INFO *file) {
  return file->_gcid_valid;
}

// Without a disk file, having a name stands for being created. Otherwise 1 means that creation was
// requested; fm_file_is_created tells whether it has finished.
int32_t file_info_file_is_create(FILE_INFO *file) {
  if (file->_no_disk_mode != 0) return file->_name[0] != '\0' ? 1 : 0;
  return file->_tmp_file != nullptr ? 1 : 0;
}

int32_t file_info_set_filesize(FILE_INFO *file, uint64_t size) {
  if (file == nullptr) return QV_ERR_INVALID_ARGUMENT;
  // Units are numbered in 32 bits, so a size that needs more of them is refused, as is 0.
  if (size == 0 || units_of(size) > UINT32_MAX) return QV_ERR_INVALID_ARGUMENT;
  file_info_rescan_blocks(file);
  file->_file_size = size;
  file->_block_size = compute_block_size(size);
  file->_units_per_block = file->_block_size / unit_size();
  // Block hashes received for an earlier layout do not count for the new one until
  // file_info_set_hub_return_info brings them again.
  file->_bcid_valid = 0;
  uint64_t blocks = (size + file->_block_size - 1) / file->_block_size;
  if (size_block_record(file, static_cast<uint32_t>(blocks)) != QV_SUCCESS) {
    file_info_notify_file_result(file, DM_STATUS_NO_MEMORY_FOR_HASHES);
    return QV_ERR_OUT_OF_MEMORY;
  }
  if (file->_tmp_file != nullptr) fm_init_file_info(file->_tmp_file, size, file->_block_size);
  // Data written while the size was unknown was not queued for a check, so the check is started
  // here.
  if (range_list_size(&file->_written_ranges) != 0) start_check_blocks(file);
  return QV_SUCCESS;
}

int32_t file_info_set_hub_return_info(FILE_INFO *file, uint64_t size, uint32_t class_word,
                                      const uint8_t *bcids, uint32_t block_count,
                                      uint32_t block_size) {
  if (file == nullptr || bcids == nullptr || block_size == 0 || block_size % unit_size() != 0) {
    return QV_ERR_INVALID_ARGUMENT;
  }
  // The count must match the size exactly: 1000 KiB in blocks of 256 KiB needs 4, the last one
  // short. This also fixes how much of `bcids` is read below.
  if ((size + block_size - 1) / block_size != block_count) return QV_ERR_INVALID_ARGUMENT;
  file_info_rescan_blocks(file);
  // Remembered now, because the flag is set at the end and the decision about old checked bits
  // needs its earlier value.
  int32_t was_valid = file->_bcid_valid;
  file->_file_size = size;
  file->_block_size = block_size;
  file->_units_per_block = block_size / unit_size();
  void *mem = nullptr;
  if (size_block_record(file, block_count) != QV_SUCCESS ||
      qv_malloc(static_cast<size_t>(block_count) * FILE_INFO_CID_SIZE, &mem) != QV_SUCCESS) {
    file_info_notify_file_result(file, DM_STATUS_NO_MEMORY_FOR_HASHES);
    return QV_ERR_OUT_OF_MEMORY;
  }
  qv_free(file->_bcid_buffer);
  file->_bcid_buffer = static_cast<uint8_t *>(mem);
  // The hashes are copied, so the caller keeps its own array.
  memcpy(file->_bcid_buffer, bcids, static_cast<size_t>(block_count) * FILE_INFO_CID_SIZE);
  file->_class_word = class_word;
  // Checked bits from a time without valid hashes are wiped, unless they came from a loaded
  // bitmap. Later calls keep the bits as long as the block count stays the same.
  if (was_valid == 0 && file->_bitmap_loaded == 0 && file->_checked_bitmap != nullptr) {
    memset(file->_checked_bitmap, 0, bitmap_bytes(block_count));
  }
  file->_bcid_valid = 1;
  return QV_SUCCESS;
}

int32_t file_info_set_write_mode(FILE_INFO *file, uint32_t mode) {
  if (file == nullptr) return QV_ERR_INVALID_ARGUMENT;
  if (mode > FM_WRITE_MODE_BLOCK) return -1;
  // Once the data file exists or a mode was loaded, the request is ignored but still reported as
  // success, so the return value does not show which mode is in force.
  if (file->_no_disk_mode != 0 || file->_tmp_file != nullptr || file->_write_mode_loaded != 0)
    return QV_SUCCESS;
  file->_write_mode = mode;
  return QV_SUCCESS;
}

int32_t file_info_vod_set_no_disk_mode(FILE_INFO *file) {
  file->_no_disk_mode = 1;
  return QV_SUCCESS;
}

int32_t file_info_set_unflushed_writes(FILE_INFO *file, int32_t on) {
  if (file == nullptr) return QV_ERR_INVALID_ARGUMENT;
  // Kept in the record too, because file_info_try_create_file passes it on to a data file made
  // later.
  file->_unflushed_writes = on != 0 ? 1 : 0;
  if (file->_tmp_file != nullptr) fm_set_unflushed_writes(file->_tmp_file, file->_unflushed_writes);
  return QV_SUCCESS;
}

// Entry point for new data. When the receiver accepts the buffer, *buffer becomes null and the
// caller must not free it; on an error return the caller still owns it. Failures of the later
// creation or flush are not returned, since the data is already held in the record's lists.
int32_t file_info_put_safe_data(FILE_INFO *file, const RANGE *range, char **buffer,
                                uint32_t data_length, uint32_t buffer_length) {
  if (file == nullptr || range == nullptr || buffer == nullptr || *buffer == nullptr) {
    return QV_ERR_INVALID_ARGUMENT;
  }
  QV_CHECK_VALUE(
      data_receiver_add_buffer(&file->_receiver, range, *buffer, data_length, buffer_length));
  *buffer = nullptr;
  add_speed_record(&file->_speed, data_length);
  if (file->_tmp_file == nullptr) file_info_try_create_file(file);
  // The check in memory comes before the flush, because the flush may move the block's records out
  // of the receiver.
  if (file->_file_size != 0) file_info_check_block_in_memory(file, range);
  if (file->_no_disk_mode == 0) file_info_flush_data_to_file(file, 0);
  return QV_SUCCESS;
}

int32_t file_info_flush_data_to_file(FILE_INFO *file, int32_t force) {
  if (file == nullptr) return QV_ERR_INVALID_ARGUMENT;
  if (file->_no_disk_mode != 0) return QV_SUCCESS;
  if (force == 0 && file->_file_size != 0) {
    RANGE all{0, static_cast<uint32_t>(units_of(file->_file_size))};
    // Once all units are received no more data will come to lift the buffered amount to the limit,
    // so the remainder is forced out.
    if (range_list_is_include(&file->_receiver._received_ranges, &all)) force = 1;
  }
  LIST selected;
  list_init(&selected);
  get_flush_data(file, force, &selected);
  // _pending_writes may still hold records from earlier flushes that wait for the data file, so
  // the new ones are merged in.
  buffer_list_splice(&file->_pending_writes, &selected);
  list_clear(&selected);
  return file_info_flush_cached_buffer(file);
}

int32_t file_info_flush_cached_buffer(FILE_INFO *file) {
  if (file == nullptr) return QV_ERR_INVALID_ARGUMENT;
  // With nothing to write, the call is used to get block checks going.
  if (list_size(&file->_pending_writes) == 0) {
    start_check_blocks(file);
    return QV_SUCCESS;
  }
  if (file->_tmp_file == nullptr || fm_file_is_created(file->_tmp_file) == 0) {
    if (file->_tmp_file == nullptr) file_info_try_create_file(file);
    // Means not yet: the records stay in _pending_writes, and after_open calls this function again
    // when the file is ready.
    return DM_ERR_FILE_NOT_CREATED;
  }
  return fm_file_write_buffer_list(file->_tmp_file, &file->_pending_writes,
                                   notify_write_data_result, file);
}

// Takes over the records of the caller's list and leaves it empty, even when the return value says
// that the file is not created yet.
int32_t file_info_flush_data(FILE_INFO *file, LIST *buffer_list) {
  if (file == nullptr || buffer_list == nullptr) return QV_ERR_INVALID_ARGUMENT;
  buffer_list_splice(&file->_pending_writes, buffer_list);
  list_clear(buffer_list);
  return file_info_flush_cached_buffer(file);
}

// Drops buffers from memory while their units stay received, unlike data_receiver_del_buffer. The
// buffered ranges lose the whole of each freed record, which can be more than `range`.
int32_t file_info_delete_buffer_by_range(FILE_INFO *file, const RANGE *range) {
  if (file == nullptr || range == nullptr) return QV_ERR_INVALID_ARGUMENT;
  RANGE_LIST freed;
  range_list_init(&freed);
  buffer_list_delete(&file->_receiver._buffers, range, &freed);
  range_list_delete_range_list(&file->_receiver._buffered_ranges, &freed);
  range_list_clear(&freed);
  return QV_SUCCESS;
}

int32_t file_info_delete_range(FILE_INFO *file, const RANGE *range) {
  // An empty range is refused because the last block is worked out from num - 1 below.
  if (file == nullptr || range == nullptr || range->num == 0) return QV_ERR_INVALID_ARGUMENT;
  range_list_delete_range(&file->_checked_ranges, range, nullptr, nullptr);
  range_list_delete_range(&file->_written_ranges, range, nullptr, nullptr);
  file_read_view_forget(file, range);
  // Two steps are needed. With a buffered record on units 4 to 7 and a range of 6 to 9, the first
  // frees the record and removes 4 to 7 from the received units; the second removes 8 and 9, which
  // have no buffer.
  data_receiver_del_buffer(&file->_receiver, range);
  data_receiver_erase_range(&file->_receiver, range);
  if (file->_units_per_block != 0) {
    uint32_t first = range->index / file->_units_per_block;
    // The sum is formed in 64 bits since index plus num may exceed 32. With 4 units per block, {3,
    // 2} gives blocks 0 to 1, so a block touched in a single unit also loses its checked bit.
    uint32_t last = static_cast<uint32_t>((static_cast<uint64_t>(range->index) + range->num - 1) /
                                          file->_units_per_block);
    for (uint32_t b = first; b <= last && b < file->_block_count; ++b) clear_block_checked(file, b);
  }
  // The whole queue goes, not just the blocks of this range; file_info_has_block_need_check can
  // fill it again from the written units.
  clear_check_queue(file);
  file->_cfg_dirty = 1;
  return QV_SUCCESS;
}

int32_t file_info_asyn_all_recv_data(FILE_INFO *file) {
  range_list_cp_range_list(&file->_receiver._received_ranges, &file->_written_ranges);
  range_list_clear(&file->_checked_ranges);
  // Gives back the buffers that the received list does not wholly cover, so this list has to be in
  // its final state before the call.
  data_receiver_syn_data_buffer(&file->_receiver);
  clear_check_queue(file);
  file->_cfg_dirty = 1;
  return QV_SUCCESS;
}

int32_t file_info_clear_all_recv_data(FILE_INFO *file) {
  range_list_clear(&file->_receiver._received_ranges);
  return file_info_asyn_all_recv_data(file);
}

int32_t file_info_range_is_recv(FILE_INFO *file, const RANGE *range) {
  return data_receiver_range_is_recv(&file->_receiver, range);
}
int32_t file_info_range_is_write(FILE_INFO *file, const RANGE *range) {
  return range_list_is_include(&file->_written_ranges, range);
}
int32_t file_info_rangelist_is_write(FILE_INFO *file, const RANGE_LIST *ranges) {
  return range_list_is_contained(&file->_written_ranges, ranges);
}
int32_t file_info_range_is_check(FILE_INFO *file, const RANGE *range) {
  return range_list_is_include(&file->_checked_ranges, range);
}
// This and the list getters below return the record's own list, not a copy; changes made through
// the pointer take effect at once.
RANGE_LIST *file_info_get_recved_range_list(FILE_INFO *file) {
  return &file->_receiver._received_ranges;
}
RANGE_LIST *file_info_get_checked_range_list(FILE_INFO *file) {
  return &file->_checked_ranges;
}
RANGE_LIST *file_info_get_written_range_list(FILE_INFO *file) {
  file_info_rescan_blocks(file);  // the caller may change the list
  return &file->_written_ranges;
}
LIST *file_info_get_cache_range_buffer_list(FILE_INFO *file) {
  return &file->_receiver._buffers;
}

int32_t file_info_get_range_data_buffer(FILE_INFO *file, uint32_t index, uint32_t count,
                                        LIST *out) {
  if (file == nullptr || out == nullptr || count == 0) return -1;
  RANGE range{index, count};
  uint32_t before = list_size(out);
  data_receiver_get_releate_data_buffer(&file->_receiver, &range, out);
  // Success is judged by whether `out` grew, so a list that already held records on entry does not
  // count as a find.
  return list_size(out) > before ? QV_SUCCESS : -1;
}

// Reads units back from the data file. The whole range must be written: a unit that is received
// but still buffered is not on the disk yet, and the call returns -1.
int32_t file_info_asyn_read_data_buffer(FILE_INFO *file, RANGE_DATA_BUFFER *buffer,
                                        FM_READ_CALLBACK callback, void *owner) {
  if (file == nullptr || buffer == nullptr || file->_no_disk_mode != 0 ||
      file->_tmp_file == nullptr || file_info_range_is_write(file, &buffer->_range) == 0) {
    return -1;
  }
  return fm_file_asyn_read_buffer(file->_tmp_file, buffer, callback, owner);
}

// Keeps the queue in increasing order without duplicates. With 2, 5 and 9 queued, 5 changes
// nothing and 7 goes in before 9; a number above all others reaches the end and is appended.
int32_t add_check_block(FILE_INFO *file, uint32_t block) {
  if (file->_no_disk_mode != 0) {
    file_info_rescan_blocks(file);
    return QV_SUCCESS;
  }
  LIST_NODE *node = LIST_BEGIN(file->_check_queue);
  while (node != LIST_END(file->_check_queue)) {
    auto queued = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(LIST_VALUE(node)));
    if (queued == block) return QV_SUCCESS;
    if (queued > block) break;
    node = LIST_NEXT(node);
  }
  return list_insert(&file->_check_queue, reinterpret_cast<void *>(static_cast<uintptr_t>(block)),
                     node);
}

// A block qualifies when it is not yet checked and all its units are written. For a short last
// block file_info_to_range gives just the units that exist.
static bool block_needs_check(FILE_INFO *file, uint32_t block) {
  if (block >= file->_block_count || block_checked(file, block)) return false;
  RANGE units = file_info_to_range(file, block);
  return units.num != 0 && range_list_is_include(&file->_written_ranges, &units) != 0;
}

// Looks at the blocks touched by the buffers just written, not at the whole file. It must run
// after their ranges have joined _written_ranges.
int32_t file_info_cal_need_check_block(FILE_INFO *file, LIST *written) {
  if (file == nullptr || written == nullptr) return QV_SUCCESS;
  if (file->_units_per_block == 0) {
    file_info_rescan_blocks(file);
    return QV_SUCCESS;
  }
  for (LIST_NODE *n = LIST_BEGIN(*written); n != LIST_END(*written); n = LIST_NEXT(n)) {
    const RANGE &r = static_cast<RANGE_DATA_BUFFER *>(LIST_VALUE(n))->_range;
    // An empty record would make num - 1 below point before its own first unit.
    if (r.num == 0) continue;
    uint32_t first = r.index / file->_units_per_block;
    uint32_t last = static_cast<uint32_t>((static_cast<uint64_t>(r.index) + r.num - 1) /
                                          file->_units_per_block);
    for (uint32_t b = first; b <= last; ++b) {
      if (block_needs_check(file, b)) add_check_block(file, b);
    }
  }
  return QV_SUCCESS;
}

// One walk over the blocks and the written ranges together: both go up, so the node that may
// hold block b's first unit is never before the one that held block b - 1's. Blocks join the
// ordered check queue in increasing order, so each insertion starts where the last one ended.
// After a walk that found nothing, writes queue every block they complete, so until something
// else clears _check_scan_clean the walk would find nothing again and is skipped: the check
// after each write no longer grows with the file.
int32_t file_info_has_block_need_check(FILE_INFO *file) {
  if (file == nullptr || file->_file_size == 0) return 0;
  if (file->_check_scan_clean != 0 && file->_no_disk_mode == 0) return 0;
  int32_t queued = 0;
  const RANGE_LIST_NODE *node = file->_written_ranges.head;
  LIST_NODE *at = LIST_BEGIN(file->_check_queue);
  for (uint32_t b = 0; b < file->_block_count && node != nullptr; ++b) {
    if (block_checked(file, b)) continue;
    RANGE units = file_info_to_range(file, b);
    if (units.num == 0) break;  // past the file's last unit
    const uint64_t s = units.index, e = s + units.num;
    // Passes over nodes that end at or before the block's first unit: for a block starting at unit
    // 8, the node {0, 8} is done with. Later blocks start higher, so it is not needed again.
    while (node != nullptr && static_cast<uint64_t>(node->range.index) + node->range.num <= s) {
      node = node->next;
    }
    if (node == nullptr) break;
    // One node has to cover the block from s to e. For units 4 to 7, {4, 4} does and {4, 3} does
    // not. The node is kept, as it may cover the next block.
    if (node->range.index > s || e > static_cast<uint64_t>(node->range.index) + node->range.num) {
      continue;
    }
    queued = 1;
    // Without a disk file the answer alone counts, and the queue is left untouched.
    if (file->_no_disk_mode != 0) continue;
    while (at != LIST_END(file->_check_queue)) {
      auto queued_block = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(LIST_VALUE(at)));
      if (queued_block >= b) break;
      at = LIST_NEXT(at);
    }
    if (at != LIST_END(file->_check_queue) &&
        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(LIST_VALUE(at))) == b) {
      // The block is already queued. It still counts in the result, so 1 means there is work, not
      // that something was added.
      continue;
    }
    list_insert(&file->_check_queue, reinterpret_cast<void *>(static_cast<uintptr_t>(b)), at);
  }
  if (queued == 0 && file->_no_disk_mode == 0) file->_check_scan_clean = 1;
  return queued;
}

// Units are counted as full, so the sum can pass the end of the file and is cut to its size: 20
// KiB in two units of 16 KiB would otherwise report 32 KiB. With an unknown size the sum is
// returned uncut.
uint64_t file_info_get_writed_data_size(FILE_INFO *file) {
  uint64_t bytes =
      static_cast<uint64_t>(range_list_get_total_num(&file->_written_ranges)) * unit_size();
  return file->_file_size != 0 && bytes > file->_file_size ? file->_file_size : bytes;
}

uint64_t file_info_get_download_data_size(FILE_INFO *file) {
  uint64_t bytes =
      static_cast<uint64_t>(range_list_get_total_num(&file->_receiver._received_ranges)) *
      unit_size();
  return file->_file_size != 0 && bytes > file->_file_size ? file->_file_size : bytes;
}

// Returns 1 when the checked, the received and the written units each add up to the file size. The
// comparison is \"at least\" because a short last unit counts as full. It compares totals, not
// positions, so it relies on the lists holding no units beyond the file.
int32_t file_info_ia_all_received(FILE_INFO *file) {
  if (file->_file_size == 0) return 0;
  uint64_t unit = unit_size();
  auto holds = [&](const RANGE_LIST *list) {
    return static_cast<uint64_t>(range_list_get_total_num(list)) * unit >= file->_file_size;
  };
  return holds(&file->_checked_ranges) && holds(&file->_receiver._received_ranges) &&
                 holds(&file->_written_ranges)
             ? 1
             : 0;
}

uint32_t file_info_get_file_percent(FILE_INFO *file) {
  if (file->_file_size == 0) return 0;
  RANGE all{0, static_cast<uint32_t>(units_of(file->_file_size))};
  // 100 depends on received units, even if some are still to be written. Short of that the written
  // share is shown, rounded down and held at 99: 50 MiB of 120 MiB gives 41.
  if (range_list_is_include(&file->_receiver._received_ranges, &all)) return 100;
  uint64_t written =
      static_cast<uint64_t>(range_list_get_total_num(&file->_written_ranges)) * unit_size();
  uint64_t percent = written * 100 / file->_file_size;
  return percent >= 100 ? 99 : static_cast<uint32_t>(percent);
}

const uint64_t *file_info_get_report_para(FILE_INFO *file) {
  return file->_report;
}

int32_t file_info_add_overloap_date(FILE_INFO *file, uint64_t bytes) {
  file->_report[1] += bytes;
  return QV_SUCCESS;
}

// Asks the file manager for the data file. Success means that the request was accepted or none was
// needed; the outcome arrives in file_info_notify_file_create. Repeated calls do nothing once
// _tmp_file is set.
int32_t file_info_try_create_file(FILE_INFO *file) {
  if (file == nullptr) return QV_ERR_INVALID_ARGUMENT;
  if (file->_no_disk_mode != 0 || file->_tmp_file != nullptr) return QV_SUCCESS;
  if (file->_path[0] == '\0') return DM_ERR_NO_PATH;
  if (file->_name[0] == '\0') return DM_ERR_NO_NAME;
  TMP_FILE *tmp = nullptr;
  if (fm_create_file_struct(file->_name, file->_path, file->_file_size, file,
                            file_info_notify_file_create, &tmp, file->_write_mode) != QV_SUCCESS) {
    return DM_ERR_CREATE_REFUSED;
  }
  file->_tmp_file = tmp;
  fm_set_unflushed_writes(tmp, file->_unflushed_writes);
  fm_set_flush_reported_callback(tmp, file_info_flush_reported);
  // With an unknown size the layout is left out here and supplied by file_info_set_filesize or
  // after_open.
  if (file->_file_size != 0) fm_init_file_info(tmp, file->_file_size, file->_block_size);
  return QV_SUCCESS;
}

// The result comes through after_open, which also sends writes that waited. Without a data file
// there is nothing to resize, so the call succeeds and no callback follows.
int32_t file_info_filesize_change(FILE_INFO *file, uint64_t new_size) {
  if (file == nullptr) return QV_ERR_INVALID_ARGUMENT;
  if (file->_no_disk_mode != 0 || file->_tmp_file == nullptr) return QV_SUCCESS;
  file_read_view_withdraw(file);
  return fm_change_file_size(file->_tmp_file, new_size, file, file_info_notify_filesize_change);
}

int32_t file_info_notify_create(FILE_INFO *file, int32_t result) {
  if (file->_callbacks._notify_create != nullptr) {
    file->_callbacks._notify_create(file->_owner, file, result);
  }
  return QV_SUCCESS;
}

int32_t file_info_notify_close(FILE_INFO *file, int32_t result) {
  if (file->_callbacks._notify_close != nullptr) {
    file->_callbacks._notify_close(file->_owner, file, result);
  }
  return QV_SUCCESS;
}

int32_t file_info_notify_file_result(FILE_INFO *file, int32_t result) {
  if (file->_callbacks._notify_file_result != nullptr) {
    file->_callbacks._notify_file_result(file->_owner, file, result);
  }
  return QV_SUCCESS;
}

int32_t file_info_close_tmp_file(FILE_INFO *file) {
  if (file == nullptr) return QV_ERR_INVALID_ARGUMENT;
  if (file->_tmp_file == nullptr) {
    // With no data file the close is still reported through a timer, so the owner gets its
    // callback in this case too.
    return start_timer(file_info_notify_fm_can_close, 1, 0, 0, reinterpret_cast<uintptr_t>(file),
                       nullptr);
  }
  // Small files and those of unknown size write out everything buffered before closing. For larger
  // ones the data still in the receiver is not flushed here.
  if (fm_file_is_created(file->_tmp_file) != 0 &&
      (file->_file_size == 0 || file->_file_size < FILE_INFO_CLOSE_FLUSH_BELOW)) {
    file_info_flush_data_to_file(file, 1);
  }
  file_info_save_cfg_at_close(file);
  file_read_view_withdraw(file);
  // From here on, completions of writes still under way neither notify the owner nor start checks.
  // The flush and the save of the resume file come before this point.
  file->_closing = 1;
  clear_check_queue(file);
  return fm_close(file->_tmp_file, file_info_notify_file_close, file);
}

int32_t file_info_delete_tmp_file(FILE_INFO *file) {
  char full[1040];
  // Path and name are joined without a separator, so the path must bring its own. The limit keeps
  // the result inside the 1040 bytes.
  if (strlen(file->_path) + strlen(file->_name) > 1016) return DM_ERR_NAME_TOO_LONG;
  qv_snprintf(full, sizeof full, "%s%s", file->_path, file->_name);
  return qv_delete_file(full);
}

// Renames the finished file to its name without \".qz\", trying numbered names if that one is
// taken. Returns -1 if the name lacks the ending or no free name was found.
int32_t file_info_change_qz_name(FILE_INFO *file) {
  if (file == nullptr) return QV_ERR_INVALID_ARGUMENT;
  size_t n = strlen(file->_name);
  if (n < 3 || strcmp(file->_name + n - 3, ".qz") != 0) return -1;
  char old_path[1040], final_name[FILE_INFO_NAME_SIZE], candidate[FILE_INFO_NAME_SIZE + 16];
  char target[1040], target_qz[1044];
  if (strlen(file->_path) + n > 1015) return DM_ERR_NAME_TOO_LONG;
  snprintf(old_path, sizeof old_path, "%s%s", file->_path, file->_name);
  memcpy(final_name, file->_name, n - 3);
  final_name[n - 3] = '\0';
  const char *dot = strrchr(final_name, '.');
  // `base` is where a number goes in, before the last extension: \"movie.mkv\" gives 5 and later
  // \"movie_1.mkv\". A name without a dot, or with its only dot in front, gets the number at its
  // end.
  size_t base = dot == nullptr || dot == final_name ? n - 3 : static_cast<size_t>(dot - final_name);
  snprintf(candidate, sizeof candidate, "%s", final_name);
  for (uint32_t attempt = 1; attempt <= 100000; ++attempt) {
    size_t length = strlen(candidate);
    // The three extra characters are for \".qz\", which is put back into _name after the rename.
    if (strlen(file->_path) + length + 3 > 1015 || length + 3 > 507) return DM_ERR_NAME_TOO_LONG;
    snprintf(target, sizeof target, "%s%s", file->_path, candidate);
    // On the first attempt this is the file's own present name, which exists, so it is tested from
    // the second attempt on.
    snprintf(target_qz, sizeof target_qz, "%s.qz", target);
    // A file that already has the final name is kept; the finished one takes a free name.
    bool taken = qv_file_exist(target) != 0 || (attempt > 1 && qv_file_exist(target_qz) != 0);
    if (!taken) {
      int32_t ret = qv_rename_file(old_path, target);
      if (ret == QV_SUCCESS) {
        memcpy(file->_name, candidate, length);  // length + 3 fits: checked above
        // The disk file now has no ending, but _name keeps it until
        // file_info_decide_finish_filename removes it. The 4 bytes include the terminator.
        memcpy(file->_name + length, ".qz", 4);
        return QV_SUCCESS;
      }
      if (ret != -1) return qv_map_ret(ret);  // -1: the name was taken meanwhile
    }
    // Built from final_name each time, so the numbers do not pile up: after \"a_1.bin\" comes
    // \"a_2.bin\", not \"a_1_2.bin\".
    snprintf(candidate, sizeof candidate, "%.*s_%u%s", static_cast<int>(base), final_name, attempt,
             final_name + base);
  }
  return -1;
}
