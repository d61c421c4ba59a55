// file_info: the record of one task's file being downloaded. It knows the file's names, size and
// block layout, its content ids, which data units are received, written and checked; it owns the
// task's data receiver and data file (through the file manager), decides when buffered data is
// written, keeps the resume file (the data file's name + ".cfg") and renames the data file at
// success.
//
// Threads: the engine (frame) thread only. The data manager embeds one record and registers five
// callbacks; every result of the disk comes back through them.
#pragma once
#include "common/list.h"
#include "common/range.h"
#include "common/sha1.h"
#include "common/speed_calculator.h"
#include "data_manager/data_receiver.h"
#include "data_manager/file_manager.h"

#define FILE_INFO_NAME_SIZE 512
#define FILE_INFO_URL_SIZE 1024
#define FILE_INFO_CID_SIZE 20
#define FILE_INFO_REPORT_COUNT 17
#define FILE_INFO_CLOSE_FLUSH_BELOW 0xA00000ull  // smaller files write buffered data at close
#define FILE_INFO_SAVE_FAILURE_MS 5000     // resume-file saves failing this long stop the task
#define RESUME_FILE_MAX_BYTES (64u << 20)  // a larger resume file is not read
// In range mode a change of the recorded state is saved once this long has passed since the last
// save, or once newly written bytes reach an eighth of the file, at least FILE_INFO_SAVE_BYTES
// and at most FILE_INFO_SAVE_BYTES_MAX (file_info_cfg_save_bytes); the first write after the data
// file's open, pause, stop, completion and close save at once. Block mode saves after every
// write, except a streaming cache, which follows the range-mode rule. A save runs on the engine
// thread and waits for the device twice (the new file, then its folder), 10-75 ms each on a busy
// disk, while nothing is received: saved after every 16 MiB flush, a 512 MiB download's 34 saves
// held the engine thread 0.3-0.6 s. A crash loses at most a second or an eighth of the file.
#define FILE_INFO_SAVE_INTERVAL_MS 1000
#define FILE_INFO_SAVE_BYTES (4ull << 20)
#define FILE_INFO_SAVE_BYTES_MAX (64ull << 20)
// A streaming cache flushes its data file before each save, on the engine thread, and fills at
// the network's speed: it saves a second or this many written bytes after the last save.
#define FILE_INFO_STREAMING_SAVE_BYTES (32ull << 20)

// Media state of the block checks.
#define FILE_INFO_MEDIA_UNKNOWN 1
#define FILE_INFO_MEDIA_FILE 2
#define FILE_INFO_NOT_MEDIA_FILE 3
#define FILE_INFO_MAX_UNCHECKED_MEDIA_BLOCKS 3  // blocks a media file may keep uncorrected
#define FILE_INFO_NO_CHECK 0xFFFFFFFFu          // no block being read back

struct FILE_INFO;

struct FILE_INFO_CALLBACKS {
  void (*_notify_create)(void *owner, FILE_INFO *file, int32_t result);
  void (*_notify_close)(void *owner, FILE_INFO *file, int32_t result);
  void (*_notify_block_check)(void *owner, FILE_INFO *file, const RANGE *range, int32_t result);
  void (*_notify_file_result)(void *owner, FILE_INFO *file, int32_t result);
  // Buffers of a range held by the streaming cache (no-disk mode).
  int32_t (*_get_buffers_from_cache)(void *owner, FILE_INFO *file, const RANGE *range, LIST *out);
  // Units of a range reached the disk (a streaming read waiting for them may be served).
  void (*_notify_written)(void *owner, FILE_INFO *file, const RANGE *range);
};

struct FILE_INFO {
  char _name[FILE_INFO_NAME_SIZE];  // the data file's name; ends in ".qz" while _qz_flag is set
  char _path[FILE_INFO_NAME_SIZE];  // the folder, ending in '/'
  char _user_name[FILE_INFO_NAME_SIZE];
  int32_t _qz_flag;
  int32_t _cfg_open;  // 1 from the first save or the load until the resume file is closed
  // Saves of the resume file that keep failing: since when (ms clock) and whether the owner was
  // told; a save that succeeds clears both.
  int32_t _cfg_failing;
  uint32_t _cfg_failed_since;
  int32_t _cfg_failure_told;
  // Changes not in the resume file yet: whether there are any, the written bytes among them, and
  // when the last save was made (ms clock).
  int32_t _cfg_dirty;
  uint64_t _cfg_unsaved_bytes;
  uint32_t _cfg_saved_at;
  int32_t _cfg_save_next_write;   // 1 from the data file's open: its first write is saved at once
  int32_t _cfg_save_after_flush;  // a save came due while a flush's requests were reported
  char _cfg_path[FILE_INFO_NAME_SIZE * 2 + 8];  // the resume file, fixed at its first use
  uint64_t _file_size;                          // 0 while unknown
  uint32_t _block_size;
  uint32_t _units_per_block;
  int32_t _cid_valid;
  uint8_t _cid[FILE_INFO_CID_SIZE];
  int32_t _gcid_valid;
  uint8_t _gcid[FILE_INFO_CID_SIZE];
  int32_t _bcid_valid;  // 1 when the block hashes came from the hub
  // Block record.
  uint32_t _block_count;
  uint32_t _class_word;
  uint8_t *_bcid_buffer;     // 20 bytes a block, made when hashes arrive
  uint8_t *_checked_bitmap;  // bit b in byte b / 8, value 1 << (b % 8)
  int32_t _bitmap_loaded;
  int32_t _saved_bitmap_present;
  char _origin_url[FILE_INFO_URL_SIZE];
  char _referrer[FILE_INFO_URL_SIZE];
  RANGE_LIST _checked_ranges;
  RANGE_LIST _written_ranges;
  DATA_RECEIVER _receiver;
  LIST _pending_writes;  // taken from the receiver while the data file is not created
  LIST _check_queue;     // block numbers (as pointers) to read back and check, ascending
  TMP_FILE *_tmp_file;   // the data file; null while not created
  FILE_INFO_CALLBACKS _callbacks;
  void *_owner;
  RANGE_LIST _no_need_check_ranges;
  int32_t _media_state;
  int32_t _closing;
  int32_t _no_disk_mode;
  // A streaming cache: writes are not flushed one by one (see file_info_set_unflushed_writes).
  int32_t _unflushed_writes;
  int32_t _check_enabled;
  SPEED_CALCULATOR _speed;
  uint64_t _report[FILE_INFO_REPORT_COUNT];
  uint32_t _write_mode;  // FM_WRITE_MODE_RANGE or FM_WRITE_MODE_BLOCK
  // The write mode came from a loaded resume file: the data file on disk has that layout.
  int32_t _write_mode_loaded;
  int32_t _all_written;  // a finished block-mode file is complete on disk
  // Read-back of a block that reached the disk before it could be checked.
  SHA1_CTX _check_ctx;
  RANGE_DATA_BUFFER *_read_buffer;  // the read in flight or prepared; null when none
  int32_t _read_in_flight;
  uint32_t _checking_block;   // FILE_INFO_NO_CHECK when none
  uint32_t _check_left;       // bytes of that block still to hash
  uint32_t _check_next_unit;  // first unit of the next read
  // Set when a walk over every block found none wholly written and unchecked; kept while each
  // such block that appears is queued (a write queues the blocks it completes) and cleared by
  // whatever else may leave one outside the queue, so an empty queue after a write needs no walk.
  int32_t _check_scan_clean;
  // The view that the streaming reader reads written units through (file_read_view.h), and the
  // engine task id it is published under; null and 0 while none is.
  class FileReadView *_read_view;
  uint32_t _read_view_task;
};

uint32_t compute_block_size(uint64_t file_size);
// The units of block b.
RANGE file_info_to_range(const FILE_INFO *file, uint32_t block);

// Set-up and names.
int32_t init_file_info(FILE_INFO *file, void *owner);
int32_t file_info_register_callbacks(FILE_INFO *file, const FILE_INFO_CALLBACKS *callbacks);
int32_t unit_file_info(FILE_INFO *file);
// Each at most 511 characters, else 6152.
int32_t file_info_set_user_name(FILE_INFO *file, const char *user_name, const char *path);
// Each at most 1023 characters, else 6152; a null argument leaves its field alone.
int32_t file_info_set_origin_url(FILE_INFO *file, const char *url, const char *referrer);
// At most 507 characters, else 6152.
int32_t file_info_set_final_file_name(FILE_INFO *file, const char *name);
int32_t file_info_set_qz_flag(FILE_INFO *file, int32_t flag);
// 1 and the field when not empty, else 0 and null.
int32_t file_info_get_user_file_name(FILE_INFO *file, char **name);
int32_t file_info_get_file_name(FILE_INFO *file, char **name);
int32_t file_info_get_file_path(FILE_INFO *file, char **path);
int32_t file_info_get_origin_url(FILE_INFO *file, char **url);
int32_t file_info_get_origin_ref_url(FILE_INFO *file, char **url);
int32_t file_info_get_shub_cid(FILE_INFO *file, uint8_t *cid);
int32_t file_info_get_shub_gcid(FILE_INFO *file, uint8_t *gcid);
int32_t file_info_set_cid(FILE_INFO *file, const uint8_t *cid);
int32_t file_info_set_gcid(FILE_INFO *file, const uint8_t *gcid);
int32_t file_info_invalid_cid(FILE_INFO *file);
int32_t file_info_invalid_gcid(FILE_INFO *file);
// Cuts ".qz" from the name and clears the flag, when the flag is set.
int32_t file_info_decide_finish_filename(FILE_INFO *file);
uint64_t file_info_get_filesize(FILE_INFO *file);
uint32_t file_info_get_blocksize(FILE_INFO *file);
int32_t file_info_filesize_is_valid(FILE_INFO *file);
int32_t file_info_cid_is_valid(FILE_INFO *file);
int32_t file_info_gcid_is_valid(FILE_INFO *file);
int32_t file_info_file_is_create(FILE_INFO *file);
// Stores the size and the block layout for it. A size whose units do not fit 32 bits is refused
// (1624); out of memory reports file result 110 and returns 1025.
int32_t file_info_set_filesize(FILE_INFO *file, uint64_t size);
int32_t file_info_set_hub_return_info(FILE_INFO *file, uint64_t size, uint32_t class_word,
                                      const uint8_t *bcids, uint32_t block_count,
                                      uint32_t block_size);
// -1 for a mode above 1; ignored in no-disk mode, once the data file exists, or when a loaded
// resume file gave the mode (the data file on disk is laid out in it, open or not).
int32_t file_info_set_write_mode(FILE_INFO *file, uint32_t mode);
int32_t file_info_vod_set_no_disk_mode(FILE_INFO *file);
// While a film streams from the file, its writes are not flushed one by one: the data file is
// flushed before each save of the resume file instead, so a unit the resume file names is on the
// device all the same.
int32_t file_info_set_unflushed_writes(FILE_INFO *file, int32_t on);

// Receiving and writing.
// The receiver takes the buffer (*buffer becomes null) unless an error is returned.
int32_t file_info_put_safe_data(FILE_INFO *file, const RANGE *range, char **buffer,
                                uint32_t data_length, uint32_t buffer_length);
// 0, the file manager's error, or 6165 while the data file is not created (the data waits).
int32_t file_info_flush_data_to_file(FILE_INFO *file, int32_t force);
int32_t file_info_flush_cached_buffer(FILE_INFO *file);
int32_t file_info_flush_data(FILE_INFO *file, LIST *buffer_list);
int32_t file_info_delete_buffer_by_range(FILE_INFO *file, const RANGE *range);
int32_t file_info_delete_range(FILE_INFO *file, const RANGE *range);
int32_t file_info_asyn_all_recv_data(FILE_INFO *file);
int32_t file_info_clear_all_recv_data(FILE_INFO *file);
int32_t file_info_range_is_recv(FILE_INFO *file, const RANGE *range);
int32_t file_info_range_is_write(FILE_INFO *file, const RANGE *range);
int32_t file_info_rangelist_is_write(FILE_INFO *file, const RANGE_LIST *ranges);
int32_t file_info_range_is_check(FILE_INFO *file, const RANGE *range);
RANGE_LIST *file_info_get_recved_range_list(FILE_INFO *file);
RANGE_LIST *file_info_get_checked_range_list(FILE_INFO *file);
RANGE_LIST *file_info_get_written_range_list(FILE_INFO *file);
LIST *file_info_get_cache_range_buffer_list(FILE_INFO *file);
int32_t file_info_get_range_data_buffer(FILE_INFO *file, uint32_t index, uint32_t count, LIST *out);
// -1 in no-disk mode, without a data file, or when the range is not wholly written.
int32_t file_info_asyn_read_data_buffer(FILE_INFO *file, RANGE_DATA_BUFFER *buffer,
                                        FM_READ_CALLBACK callback, void *owner);
// Queues every block touched by the written buffers that is now wholly written and unchecked.
int32_t file_info_cal_need_check_block(FILE_INFO *file, LIST *written);
// Queues every block wholly written and unchecked; 1 when any was queued.
int32_t file_info_has_block_need_check(FILE_INFO *file);
// The next empty check queue walks every block again: something other than a write may have
// left a wholly written, unchecked block outside the queue.
inline void file_info_rescan_blocks(FILE_INFO *file) {
  file->_check_scan_clean = 0;
}
int32_t add_check_block(FILE_INFO *file, uint32_t block);

// Counters.
uint64_t file_info_get_writed_data_size(FILE_INFO *file);
uint64_t file_info_get_download_data_size(FILE_INFO *file);
int32_t file_info_ia_all_received(FILE_INFO *file);
uint32_t file_info_get_file_percent(FILE_INFO *file);
const uint64_t *file_info_get_report_para(FILE_INFO *file);
int32_t file_info_add_overloap_date(FILE_INFO *file, uint64_t bytes);

// Data file and resume file.
// 0, 6155 (no path), 6156 (no name) or 6158 (the file manager refused).
int32_t file_info_try_create_file(FILE_INFO *file);
int32_t file_info_filesize_change(FILE_INFO *file, uint64_t new_size);
int32_t file_info_notify_create(FILE_INFO *file, int32_t result);
int32_t file_info_notify_close(FILE_INFO *file, int32_t result);
int32_t file_info_notify_file_result(FILE_INFO *file, int32_t result);
int32_t file_info_close_tmp_file(FILE_INFO *file);
int32_t file_info_open_cfg_file(FILE_INFO *file);
int32_t file_info_close_cfg_file(FILE_INFO *file);
// 1 when written (the old resume file is replaced whole, or stays as it was), else 0. A save
// that fails is logged and made again at the next save; when saves have failed for
// FILE_INFO_SAVE_FAILURE_MS, the owner is told once through the file result: 112 (disk full)
// when the disk had no room, else 108, so that the task stops instead of running on while its
// resume file falls behind.
int32_t file_info_save_to_cfg_file(FILE_INFO *file);
// The save at close. Data written without a flush (a streaming cache's, also once it stopped
// streaming) is flushed by the resume writer, through a descriptor of its own, before the image
// is written there, as while the film downloaded: the thread that closes the file (and the
// caller of the task's delete waiting for it) does not wait on the device. Otherwise, or after a
// failed save, as file_info_save_to_cfg_file.
int32_t file_info_save_cfg_at_close(FILE_INFO *file);
// Saves again when the last save failed, or when a change has waited FILE_INFO_SAVE_INTERVAL_MS
// (the owner's periodic update calls it, so a failure is retried and told, and the resume file
// catches up, even while no data is written); 1 when saved now, else 0.
int32_t file_info_retry_cfg_save(FILE_INFO *file);
// Notes a change of the recorded state (bytes newly written, or 0) and saves when one is due:
// the resume file lags the data file by at most about a second or file_info_cfg_save_bytes, and
// only ever holds units whose writes have completed (each write is flushed to the device).
// In range mode with flushed writes, the saves that come due while the download runs (these two
// and the one after a flush) are written by a thread of their own, in order, and their failures
// reach the record on the frame thread; the save at the first write, at completion and at close,
// a delete and a load of the resume file come after them.
int32_t file_info_note_cfg_change(FILE_INFO *file, uint64_t written_bytes);
// The newly written bytes that make a range-mode save due: an eighth of the file size, within
// FILE_INFO_SAVE_BYTES and FILE_INFO_SAVE_BYTES_MAX (FILE_INFO_SAVE_BYTES while it is unknown).
uint64_t file_info_cfg_save_bytes(const FILE_INFO *file);
// Frame thread: returns once the saves handed over for the file's resume file are written.
void file_info_wait_cfg_saves(FILE_INFO *file);
// The file manager's call after the requests one flush finished have been reported: a save that
// came due among them is made now, once for all of them.
void file_info_flush_reported(TMP_FILE *file, void *owner);
// 1 loaded, 0 not.
int32_t file_info_load_from_cfg_file(FILE_INFO *file, const char *cfg_path);
// 6152 when a joined path would pass 1016 bytes.
int32_t file_info_delete_tmp_file(FILE_INFO *file);
int32_t file_info_delete_cfg_file(FILE_INFO *file);
// Renames path + name (ending in ".qz") to the name without ".qz"; when a file of that name
// exists, the first free "_1", "_2" ... name, which the record's name then carries.
int32_t file_info_change_qz_name(FILE_INFO *file);

// The resume file's contents, decoded without touching the disk (fields 1 to 16).
struct RESUME_FILE_IMAGE {
  uint32_t version;
  uint32_t unit_size;
  uint64_t file_size;
  uint8_t qz_flag;
  uint32_t name_length;
  const char *name;
  uint32_t url_length;
  const char *url;
  uint32_t referrer_length;
  const char *referrer;
  uint32_t block_size;
  uint32_t cid_valid;
  const uint8_t *cid;
  uint32_t range_count;
  const char *ranges;  // range_count x {u32 first unit, u32 unit count}
  uint32_t bitmap_flag;
  uint32_t bitmap_length;
  const uint8_t *bitmap;
  uint32_t write_mode;
  const char *rest;  // the block index array (version 6)
  int32_t rest_length;
};
// 0, or 1424 when the bytes run out, 6159 when a field is out of bounds.
int32_t resume_file_decode(const char *data, uint32_t length, RESUME_FILE_IMAGE *image);
// Applies a decoded image to a record without a data file: names, URLs, size, written and
// received ranges, checked blocks. 0 or 6159.
int32_t file_info_apply_resume_image(FILE_INFO *file, const RESUME_FILE_IMAGE *image);

// Block verification (block_check.cpp). Errors: 6147 a block number at or past the block count,
// 6148 buffers that do not reach the block's end, 6149 a hash that differs from the hub's, 6151 a
// read-back completion of another buffer, 6194 / 6195 out of memory / a read failure while
// computing the content id.
// The block's hash over buffers in unit order (a LIST of RANGE_DATA_BUFFER); the buffers are only
// read. On 6148 the partial digest is still written.
int32_t calc_block_cid(FILE_INFO *file, uint32_t block, LIST *buffers, uint8_t *cid);
// Hashes the block; with hub hashes compares (6149 on a mismatch), without stores the hash; on 0
// the block's checked bit is set.
int32_t check_block(FILE_INFO *file, uint32_t block, LIST *buffers);
int32_t verify_block_cid(FILE_INFO *file, uint32_t block, const uint8_t *cid);
int32_t set_block_cid(FILE_INFO *file, uint32_t block, const uint8_t *cid);
int32_t blockno_is_set(FILE_INFO *file, uint32_t block);
int32_t set_blockmap(FILE_INFO *file, uint32_t block);
int32_t clear_blockmap(FILE_INFO *file);
int32_t file_info_is_all_checked(FILE_INFO *file);
int32_t file_info_invalid_bcid(FILE_INFO *file);
int32_t file_info_bcid_valid(FILE_INFO *file);
uint32_t file_info_get_bcid_num(FILE_INFO *file);
uint8_t *file_info_get_bcid_buffer(FILE_INFO *file);
// Checks the block holding range's first unit from memory when all its units are buffered.
int32_t file_info_check_block_in_memory(FILE_INFO *file, const RANGE *range);
// Ends a read-back check in progress (its read, when in flight, is let finish and ignored) and
// frees the read buffer when it is idle.
int32_t file_info_forget_check(FILE_INFO *file);
// Starts the next read-back check; reports file result 0 when nothing is left to check and every
// unit is received, written and checked.
int32_t start_check_blocks(FILE_INFO *file);
// result 1: the block's units join the checked ranges; 0: they leave the received and written
// ranges (to be fetched again). Then the block-check callback runs with the block's range.
int32_t file_info_notify_check(FILE_INFO *file, uint32_t block, int32_t result);
// 1 and the SHA-1 over all block hashes when every block is checked, else 0.
int32_t get_file_gcid(FILE_INFO *file, uint8_t *gcid);
int32_t file_info_check_gcid(FILE_INFO *file);
// The content id from the data file: 1 or 0 (*error 6194 or 6195).
int32_t get_file_3_part_cid(FILE_INFO *file, uint8_t *cid, int32_t *error);
int32_t file_info_check_cid(FILE_INFO *file, int32_t *error);
// The units the content id's samples touch (all units for a file of 61,440 bytes or less).
int32_t compute_3part_range_list(uint64_t size, RANGE_LIST *out);
int32_t file_is_media_file(const char *name);
// 1 when a block that cannot be corrected may stay unchecked (a media file, at most three such
// blocks), else 0.
int32_t file_info_add_no_need_check_range(FILE_INFO *file, const RANGE *range);

// The data manager's entry points on the task's files: reopen a stopped task from its resume
// file (0, or 6159 with both files deleted when they cannot be used), and delete both files.
int32_t dm_open_old_file(FILE_INFO *file, const char *cfg_path);
int32_t dm_delete_tmp_file(FILE_INFO *file);
