// The file managers' shared record and queue machinery, used by the range-mode and block-mode
// layouts (file_manager_range.cpp, file_manager_block.cpp). Engine thread only.
#pragma once
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "asyn_frame/msg.h"
#include "data_manager/file_manager.h"

// One caller's request: a write of a buffer list, or a read of one buffer.
struct FmRequest {
  TMP_FILE *file = nullptr;
  bool read = false;
  LIST *buffers = nullptr;           // write: the request's records
  RANGE_DATA_BUFFER *rdb = nullptr;  // read
  FM_WRITE_CALLBACK write_cb = nullptr;
  FM_READ_CALLBACK read_cb = nullptr;
  void *owner = nullptr;
  uint32_t remaining = 0;  // operations not settled yet
  int32_t result = 0;
  uint32_t bytes = 0;
  // Write: every operation settled. Write requests are reported in the order they were made.
  bool settled = false;
  // Block-mode write: each record of the request and how many of its pieces are neither written
  // nor copied into a merged write yet. A record's buffer goes back to the pool with its last
  // piece, before the request as a whole is reported.
  std::vector<std::pair<RANGE_DATA_BUFFER *, uint32_t>> sources;
};

// One queued disk operation: a whole buffer (range mode) or a piece of a block (block mode).
struct FmOp {
  uint16_t code = FM_OP_WRITE;
  TMP_FILE *file = nullptr;
  FmRequest *req = nullptr;
  std::vector<FmRequest *> absorbed;  // the requests of operations merged into this one
  RANGE range{0, 0};                  // range mode: the units
  RANGE_DATA_BUFFER *rdb = nullptr;   // range mode: the source record (its buffer goes back)
  char *data = nullptr;
  uint32_t length = 0;
  uint64_t offset = 0;
  char *merged = nullptr;  // merge memory from the system
  uint32_t merged_size = 0;
  uint32_t block = 0;  // block mode
  uint32_t block_offset = 0;
  int32_t source = -1;  // block-mode write: its record's place in req->sources, -1 once released
  bool marker = false;  // block mode: the byte that makes a new slot reach its end
  uint16_t attempts = 0;
  bool cancelled = false;
  uint64_t new_size = 0;  // resize
};

struct TMP_FILE {
  std::string name;
  std::string path;
  uint64_t file_size = 0;
  uint64_t new_size = 0;
  uint64_t cur_size = 0;  // filled by the open
  int32_t fd = -1;
  uint32_t write_mode = 0;
  bool created = false;
  bool opening = false;
  bool closing = false;
  bool close_posted = false;
  bool resizing = false;
  bool running_queues = false;
  bool rerun_queues = false;
  // Writes stay in the system's cache until the owner flushes the file (fm_flush_written_data).
  bool unflushed_writes = false;
  // A write of this kind completed since the last flush.
  bool unflushed_data = false;
  // Otherwise a write request is finished only once its bytes are on the device: its writes go
  // to the system's cache (their write-back started at once) and the request waits here for the
  // next flush of the file, which runs beside the writes that follow. One flush covers every
  // request whose writes ended before it began.
  std::vector<FmRequest *> awaiting_flush;
  std::vector<FmRequest *> flushing;  // the requests of the flush in flight
  uint64_t unflushed_bytes = 0;       // written since the last flush began
  uint32_t flush_timer = 0;  // the pause's timer, until its callback (the record outlives it)
  bool flush_timer_cancelled = false;
  bool flush_due = false;  // that timer expired: the next chance flushes
  bool flush_in_flight = false;
  uint16_t flush_attempts = 0;
  uint32_t open_msgid = 0;
  void *owner = nullptr;
  FM_CREATE_CALLBACK create_cb = nullptr;
  FM_CLOSE_CALLBACK close_cb = nullptr;
  void *close_owner = nullptr;
  FM_CREATE_CALLBACK resize_cb = nullptr;
  void *resize_owner = nullptr;
  FM_FLUSH_REPORTED_CALLBACK flush_reported_cb = nullptr;
  bool reporting_flushed = false;  // on_flush is reporting its requests
  std::deque<FmOp *> reads;
  std::deque<FmOp *> writes;
  // Write requests not reported yet, in the order they were made: a merge may settle a later
  // request's pieces before an earlier one's, and it is then reported after that one.
  std::deque<FmRequest *> unreported;
  bool reporting = false;  // the oldest settled requests are being reported
  FmOp *read_in_flight = nullptr;
  FmOp *write_in_flight = nullptr;
  // Block mode.
  uint32_t block_size = 0;
  uint32_t block_count = 0;
  uint32_t last_block_length = 0;
  std::vector<BLOCK_INDEX_ENTRY> index;
  uint32_t used = 0;
  // How far the data file is known to reach on disk: its length when the index array was
  // loaded, then the end of every completed write. A slot is taken when its first write is
  // posted, before that write reaches the slot's end; the saved index array names only the slots
  // the file already covers.
  uint64_t covered = 0;
};

struct FmSettings {
  uint32_t open_timeout = MSG_TIMEOUT_INFINITE;
  uint32_t rw_timeout = 15000;
  uint32_t close_timeout = 5000;
  uint32_t max_merge_units = 64;
  uint32_t flush_delay_ms = FM_FLUSH_DELAY_MS;
};
const FmSettings &fm_settings(void);

// Queue machinery (file_manager.cpp).
void fm_run_queues(TMP_FILE *file);
// A block-mode write piece's bytes are written or copied: its record's buffer goes back to the
// pool when no other piece of the record still needs it.
void fm_release_piece_source(FmOp *op);
void fm_settle_op(TMP_FILE *file, FmOp *op, int32_t result);
int32_t fm_post_transfer(TMP_FILE *file, FmOp *op);
int32_t fm_post_open(TMP_FILE *file, uint64_t reserve);
std::string fm_full_path(const TMP_FILE *file);

// Range mode (file_manager_range.cpp).
void fm_qx_merge_write(TMP_FILE *file, FmOp *head);
void fm_qx_start_resize(TMP_FILE *file, FmOp *op);
uint64_t fm_qx_merge_memory(void);
void fm_qx_release_merge(FmOp *op);

// Block mode (file_manager_block.cpp).
int32_t fm_block_make_write_ops(TMP_FILE *file, FmRequest *req, RANGE_DATA_BUFFER *record,
                                std::vector<FmOp *> *ops);
int32_t fm_block_make_read_ops(TMP_FILE *file, FmRequest *req, std::vector<FmOp *> *ops);
// Gives a write piece its place: the block's slot, taking the next one when it has none (and
// queueing the byte that makes the file reach the new slot's end, unless the piece with the
// queued pieces it takes reaches it). 6250 when no slot is free.
int32_t fm_block_place_write(TMP_FILE *file, FmOp *op);
// The placed head piece takes the queued pieces that continue it within its block, wherever
// they wait in the queue (file_manager_range.cpp, beside the range-mode merge and its memory).
void fm_qx_merge_block_write(TMP_FILE *file, FmOp *head);
// 6246 when the block has no slot.
int32_t fm_block_place_read(TMP_FILE *file, FmOp *op);
