// The file managers: one task's data file on disk. A record (TMP_FILE) creates the file, queues
// the reads and writes the task's file record asks for, runs them one at a time per direction on
// the asynchronous frame's file threads, retries a failed transfer up to three attempts in all,
// and closes the file. Two layouts, chosen per file by the write mode:
// - range mode (0): the file is as large as the download; unit i lives at i * unit. Adjacent
//   queued writes are merged into one (up to "file_manager.max_merge_range_num" units, by default
//   the data receiver's flush amount, within 1 MiB of merge memory).
// - block mode (1): the file holds whole blocks in the order they were first written; a block
//   index array (saved in the resume file) maps each block to its slot.
// A write request's callback reports success only once its bytes are on the device: the writes
// go to the system's cache and one flush of the file, running beside the writes that follow,
// finishes every request whose writes ended before it began.
//
// Threads: every function and every callback runs on the engine (frame) thread; only the disk
// operations run on the file threads. fm_file_syn_read_buffer blocks the calling thread.
//
// Ownership: fm_create_file_struct makes the record; it lives until its close callback returns.
// A write request takes the records of the caller's buffer list; the write callback gets them
// back in a list of their own, their buffers already returned to the pool, and frees the list
// with fm_free_buffer_list (records included).
#pragma once
#include "common/list.h"
#include "common/qv_define.h"
#include "data_manager/range_data_buffer.h"

#define FM_WRITE_MODE_RANGE 0
#define FM_WRITE_MODE_BLOCK 1
#define FM_OP_RESIZE 520
#define FM_OP_READ 521
#define FM_OP_WRITE 522
#define FM_OP_CLOSE 523
#define FM_MAX_ATTEMPTS 3
#define FM_CANCEL_WRITES_FROM_SIZE 0xA00000ull  // files this large drop queued writes on close
#define FM_BLOCK_MODE_TIMEOUT_MS 10000
// While writes follow each other, one flush to the device covers at least this much of them.
#define FM_FLUSH_BATCH_BYTES (16ull << 20)
// ...and after the writes paused, requests wait this long (the setting
// "file_manager.flush_delay_ms"; 0: the frame's next pass) for more writes to share their flush.
#define FM_FLUSH_DELAY_MS 0
#define FM_RESERVED_WORD 0xFFFFFFFFu

struct TMP_FILE;

// result: 0, the open's error, or 6251 when the record is closing by then; closing: 1 then.
typedef void (*FM_CREATE_CALLBACK)(TMP_FILE *file, void *owner, int32_t result, int32_t closing);
// Once per request: 0, the error of a write that failed its last attempt, 6247 when cancelled.
typedef void (*FM_WRITE_CALLBACK)(TMP_FILE *file, void *owner, LIST *buffer_list, int32_t result);
// 0 and the bytes read, the error after the last attempt, or 6248 when cancelled.
typedef void (*FM_READ_CALLBACK)(TMP_FILE *file, void *owner, RANGE_DATA_BUFFER *buffer,
                                 int32_t result, uint32_t bytes);
// The record is freed when this returns.
typedef void (*FM_CLOSE_CALLBACK)(TMP_FILE *file, void *owner, int32_t result);
// After the last of the write requests that one flush finished has been reported.
typedef void (*FM_FLUSH_REPORTED_CALLBACK)(TMP_FILE *file, void *owner);

// One entry of the block index array: slot i holds `block` when `valid` is 1.
struct BLOCK_INDEX_ENTRY {
  uint32_t block;
  uint32_t valid;
};

// Reads the "file_manager." settings.
int32_t init_file_manager_module(void);
int32_t uninit_file_manager_module(void);
int32_t fm_init_setting(void);

// 1624 for a null pointer argument; else makes the record and posts the open (range mode
// reserves `size` bytes on disk, block mode nothing).
int32_t fm_create_file_struct(const char *name, const char *path, uint64_t size, void *owner,
                              FM_CREATE_CALLBACK callback, TMP_FILE **file, uint32_t write_mode);
// Range mode records the size; block mode builds an empty block index array unless one of the
// same block size exists.
int32_t fm_init_file_info(TMP_FILE *file, uint64_t size, uint32_t block_size);
int32_t fm_file_write_buffer_list(TMP_FILE *file, LIST *buffer_list, FM_WRITE_CALLBACK callback,
                                  void *owner);
int32_t fm_file_asyn_read_buffer(TMP_FILE *file, RANGE_DATA_BUFFER *buffer,
                                 FM_READ_CALLBACK callback, void *owner);
// Reads the buffer's `_data_length` bytes at once on the calling thread.
int32_t fm_file_syn_read_buffer(TMP_FILE *file, RANGE_DATA_BUFFER *buffer);
// Range mode: cancels the queued transfers and re-opens the file at the new size (deleting it
// first when it shrinks); the callback reports the re-open. Nothing in block mode or when the
// size is unchanged.
int32_t fm_change_file_size(TMP_FILE *file, uint64_t new_size, void *owner,
                            FM_CREATE_CALLBACK callback);
// Queued reads are cancelled; queued writes too when the file is 10 MiB or larger, otherwise they
// finish first. 6246 for a second close.
int32_t fm_close(TMP_FILE *file, FM_CLOSE_CALLBACK callback, void *owner);
int32_t fm_file_is_created(TMP_FILE *file);
// 1 while a write of the file is on a file thread or written bytes wait for their flush. In block
// mode the index array may then name a slot that the file does not reach on the device yet.
int32_t fm_write_in_flight(TMP_FILE *file);
uint32_t fm_write_mode(TMP_FILE *file);
// A file whose writes are not flushed one by one (a streaming cache): the system writes them back
// in its own time, and the owner calls fm_flush_written_data before it records them as written
// in its resume file. Off by default: every write is flushed.
void fm_set_unflushed_writes(TMP_FILE *file, int32_t on);
// Flushes the data of every completed write to the device; 0 when nothing is unflushed.
int32_t fm_flush_written_data(TMP_FILE *file);
// 1 when a completed write's data has not been flushed by fm_flush_written_data yet.
int32_t fm_has_unflushed_data(TMP_FILE *file);
// A flush finishes every request whose writes ended before it, and their write callbacks run one
// after the other; the callback set here runs (with the record's owner) once they all have, so
// an owner can do once per flush what it would otherwise do once per request.
void fm_set_flush_reported_callback(TMP_FILE *file, FM_FLUSH_REPORTED_CALLBACK callback);
// 1 while the write callbacks of a flush's requests run, and more of them may follow.
int32_t fm_reporting_flushed_requests(TMP_FILE *file);
// The open data file's descriptor (-1 while it is not open), for reads of a complete file.
int32_t fm_get_file_handle(TMP_FILE *file);
// path + name into buffer; 1424 when it does not fit.
int32_t fm_get_file_full_path(TMP_FILE *file, char *buffer, uint32_t size);

// The block index array in the resume file, at the cursor (little-endian {count, used, two
// reserved words, count entries}). Both do nothing in range mode. The load fails with 6244 when
// the stored array does not fit the file: see block_index_array_decode.
int32_t fm_flush_cfg_block_index_array(TMP_FILE *file, char **cursor, int32_t *left);
int32_t fm_load_cfg_block_index_array(TMP_FILE *file, char **cursor, int32_t *left);
// Bytes fm_flush_cfg_block_index_array writes (0 in range mode).
uint32_t fm_cfg_block_index_array_size(TMP_FILE *file);

// Decodes a stored block index array for a download of file_size bytes in blocks of block_size,
// whose data file is data_file_length bytes long. 6244 when a read runs out, the count is not
// ceil(file_size / block_size), `used` exceeds the count, two valid entries name one block, a
// valid entry names a block past the count or lies at or past `used`, or the data file does not
// reach the end of every valid slot (the last block's slot at that block's length), whatever its
// size. entries receives `count` entries (delete[] them).
int32_t block_index_array_decode(char **cursor, int32_t *left, uint64_t file_size,
                                 uint32_t block_size, uint64_t data_file_length,
                                 BLOCK_INDEX_ENTRY **entries, uint32_t *count, uint32_t *used);

// 1 and the slot when a valid entry names the block, else 0.
int32_t fm_get_cfg_disk_block_index(TMP_FILE *file, uint32_t block, uint32_t *slot);
// Slots taken so far and their number (block mode).
uint32_t fm_block_slots_used(TMP_FILE *file);
uint32_t fm_block_count(TMP_FILE *file);

// Frees a list handed to a write callback, with its records.
int32_t fm_free_buffer_list(LIST *buffer_list);
// Merge memory currently taken from the system by range-mode writes.
uint64_t fm_merge_memory_in_use(void);
