// The file managers' record, open, close, request bookkeeping and the two queues (one read and
// one write in flight per file). The layouts differ only in how a buffer becomes operations and
// where an operation lands: file_manager_range.cpp and file_manager_block.cpp.
//
// Owner callbacks may call back into this module (a write callback that queues the next write,
// or closes the file); fm_run_queues therefore never nests: a call made while it runs asks it
// to go round once more.
#include "data_manager/file_manager.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "asyn_frame/asyn_frame.h"
#include "asyn_frame/device_handler.h"
#include "common/mempool_old.h"
#include "common/settings.h"
#include "data_manager/data_buffer_pool.h"
#include "data_manager/data_receiver.h"
#include "data_manager/dm_errcode.h"
#include "data_manager/file_manager_internal.h"
#include "interface/qv_file.h"

namespace {

FmSettings g_settings;
constexpr uintptr_t kNoHandle = static_cast<uintptr_t>(static_cast<intptr_t>(-1));

bool block_mode(const TMP_FILE *file) {
  return file->write_mode == FM_WRITE_MODE_BLOCK;
}

uint32_t rw_timeout(const TMP_FILE *file) {
  return block_mode(file) ? FM_BLOCK_MODE_TIMEOUT_MS : g_settings.rw_timeout;
}

void drop_request_buffers(FmRequest *req) {
  for (LIST_NODE *n = LIST_BEGIN(*req->buffers); n != LIST_END(*req->buffers); n = LIST_NEXT(n)) {
    drop_buffer_from_range_buffer(static_cast<RANGE_DATA_BUFFER *>(LIST_VALUE(n)));
  }
}

void finish_request(TMP_FILE *file, FmRequest *req) {
  if (req->read) {
    req->read_cb(file, req->owner, req->rdb, req->result, req->bytes);
  } else {
    drop_request_buffers(req);
    req->write_cb(file, req->owner, req->buffers, req->result);
  }
  delete req;
}

// A write request whose operations have all settled, and every request made before it too.
void report_write(TMP_FILE *file, FmRequest *req) {
  // Written bytes count once they are on the device: a later flush finishes the request (the
  // queues start it). A streaming cache's owner flushes the file itself. Write requests are
  // reported in the order they were made, so one that failed or was cancelled waits behind those
  // still waiting for their flush. The system's cache holds the written bytes now, so the
  // request's pool buffers go back at once rather than after the flush.
  if ((req->result == QV_SUCCESS && !file->unflushed_writes) || !file->flushing.empty() ||
      !file->awaiting_flush.empty()) {
    drop_request_buffers(req);
    file->awaiting_flush.push_back(req);
    return;
  }
  finish_request(file, req);
}

void settle_request(TMP_FILE *file, FmRequest *req, int32_t result) {
  if (result != QV_SUCCESS && req->result == QV_SUCCESS) req->result = result;
  if (--req->remaining != 0) return;
  if (req->read) {
    finish_request(file, req);
    return;
  }
  // A merge may have written a later request's pieces first: each request waits for the ones
  // made before it. An owner's callback may settle more requests; the loop that runs reports
  // them.
  req->settled = true;
  if (file->reporting) return;
  file->reporting = true;
  while (!file->unreported.empty() && file->unreported.front()->settled) {
    FmRequest *oldest = file->unreported.front();
    file->unreported.pop_front();
    report_write(file, oldest);
  }
  file->reporting = false;
}

bool belongs_to(const FmOp *op, const std::vector<FmRequest *> &reqs) {
  for (FmRequest *r : reqs) {
    if (op->req == r) return true;
  }
  return false;
}

// An operation failed for good: every other queued operation of its requests goes with it, so
// each owner hears of the failure once and no later piece of a failed request reaches the disk.
void fail_op(TMP_FILE *file, FmOp *op, int32_t error) {
  std::vector<FmRequest *> reqs = op->absorbed;
  if (op->req != nullptr) reqs.push_back(op->req);
  for (std::deque<FmOp *> *queue : {&file->writes, &file->reads}) {
    for (auto it = queue->begin(); it != queue->end();) {
      if (belongs_to(*it, reqs)) {
        FmOp *other = *it;
        it = queue->erase(it);
        fm_settle_op(file, other, error);
      } else {
        ++it;
      }
    }
  }
  fm_settle_op(file, op, error);
}

// Queued operations of a file whose open failed can never run.
void fail_queued(TMP_FILE *file, std::deque<FmOp *> *queue, int32_t error) {
  while (!queue->empty()) {
    FmOp *op = queue->front();
    queue->pop_front();
    fm_settle_op(file, op,
                 op->cancelled
                     ? (op->code == FM_OP_READ ? FM_ERR_READ_CANCELLED : FM_ERR_WRITE_CANCELLED)
                     : error);
  }
}

void on_transfer(const MSG_INFO *info, int32_t err, int32_t, uint32_t, uint32_t) {
  auto *op = reinterpret_cast<FmOp *>(info->_user_data);
  TMP_FILE *file = op->file;
  const auto *para = static_cast<const OP_PARA_FSRW *>(info->_operation_parameter);
  uint32_t done = para != nullptr ? para->_op_count : 0;
  if (op->code == FM_OP_READ) {
    file->read_in_flight = nullptr;
  } else {
    file->write_in_flight = nullptr;
  }
  // The file ending before the length, or a transfer that stopped short, is a short transfer.
  if (err == QV_ERR_FS_END_OF_FILE || (err == QV_SUCCESS && done != op->length)) {
    err = FM_ERR_SHORT_TRANSFER;
  }
  if (err == QV_SUCCESS) {
    if (op->code == FM_OP_READ && op->req != nullptr) op->req->bytes += done;
    if (op->code == FM_OP_WRITE && para->_no_flush == FS_WRITE_UNFLUSHED) {
      file->unflushed_data = true;
    }
    if (op->code == FM_OP_WRITE) {
      file->unflushed_bytes += done;
      file->covered = std::max(file->covered, op->offset + done);
      fm_release_piece_source(op);
    }
    fm_settle_op(file, op, QV_SUCCESS);
  } else {
    ++op->attempts;
    bool at_once = op->cancelled || err == MSG_CANCELLED || (block_mode(file) && err == ENOSPC);
    if (!at_once && op->attempts < FM_MAX_ATTEMPTS && fm_post_transfer(file, op) == QV_SUCCESS) {
      return;
    }
    if (op->cancelled || err == MSG_CANCELLED) {
      err = op->code == FM_OP_READ ? FM_ERR_READ_CANCELLED : FM_ERR_WRITE_CANCELLED;
    }
    fail_op(file, op, err);
  }
  fm_run_queues(file);
}

void on_close(const MSG_INFO *info, int32_t err, int32_t, uint32_t, uint32_t) {
  auto *file = reinterpret_cast<TMP_FILE *>(info->_user_data);
  // The immediate close of a file that was never opened arrives as a timer (-1).
  int32_t result = file->fd < 0 ? QV_SUCCESS : err;
  if (file->close_cb != nullptr) file->close_cb(file, file->close_owner, result);
  delete file;
}

int32_t post_flush(TMP_FILE *file);

void on_flush(const MSG_INFO *info, int32_t err, int32_t, uint32_t, uint32_t) {
  auto *file = reinterpret_cast<TMP_FILE *>(info->_user_data);
  file->flush_in_flight = false;
  // A flush that timed out is asked again. A failed one is not: the system may have dropped the
  // pages it could not write, and a second flush would then report them as on the device.
  if (err == -1 && ++file->flush_attempts < FM_MAX_ATTEMPTS && post_flush(file) == QV_SUCCESS) {
    return;
  }
  file->flush_attempts = 0;
  std::vector<FmRequest *> done = std::move(file->flushing);
  file->flushing.clear();
  // The record outlives these callbacks: a close they ask for is posted, and the record is freed
  // only when that close comes back.
  file->reporting_flushed = true;
  for (FmRequest *req : done) {
    if (err != QV_SUCCESS && req->result == QV_SUCCESS) req->result = err;
    finish_request(file, req);
  }
  file->reporting_flushed = false;
  if (!done.empty() && file->flush_reported_cb != nullptr) {
    file->flush_reported_cb(file, file->owner);
  }
  fm_run_queues(file);
}

int32_t post_flush(TMP_FILE *file) {
  OP_PARA_FSRW para{nullptr, 0, 0, 0, FS_WRITE_FLUSH_ONLY};
  MSG_INFO info{
      static_cast<uintptr_t>(file->fd), MSG_INFO_CHECK_WORD, DEVICE_FS, OP_WRITE, 0, &para,
      reinterpret_cast<uintptr_t>(file)};
  QV_CHECK_VALUE(post_message(&info, on_flush, 1, rw_timeout(file), nullptr));
  file->flush_in_flight = true;
  return QV_SUCCESS;
}

// The pause's timer: expired, the waiting requests are flushed; cancelled (a flush went out
// first), it only lets a close that waits for it go on.
void on_flush_delay(const MSG_INFO *info, int32_t err, int32_t, uint32_t, uint32_t) {
  auto *file = reinterpret_cast<TMP_FILE *>(info->_user_data);
  file->flush_timer = 0;
  file->flush_timer_cancelled = false;
  if (err != MSG_CANCELLED) file->flush_due = true;
  fm_run_queues(file);
}

// The requests whose writes have ended are flushed together, beside the writes that follow. A
// flush commits the file system's journal as well as the data, and costs several times more per
// byte in 1 MiB pieces than in 16 MiB ones; so a flush starts once FM_FLUSH_BATCH_BYTES have
// been written since the last one began, or the setting "file_manager.flush_delay_ms" after the
// writes paused with requests waiting (by default at the frame's next pass), and at once when a
// close or a resize waits.
void run_flush(TMP_FILE *file) {
  if (file->flush_in_flight || file->awaiting_flush.empty()) return;
  const bool resize_waits = !file->writes.empty() && file->writes.front()->code == FM_OP_RESIZE;
  if (!file->flush_due && !file->closing && !resize_waits &&
      file->unflushed_bytes < FM_FLUSH_BATCH_BYTES) {
    if (file->write_in_flight != nullptr || file->flush_timer != 0) return;
    if (start_timer(on_flush_delay, 1, g_settings.flush_delay_ms, 0,
                    reinterpret_cast<uintptr_t>(file), &file->flush_timer) == QV_SUCCESS) {
      return;
    }
    file->flush_timer = 0;
  }
  file->flush_due = false;
  if (file->flush_timer != 0 && !file->flush_timer_cancelled) {
    file->flush_timer_cancelled = true;
    cancel_timer(file->flush_timer);
  }
  int32_t ret = file->fd >= 0 ? QV_SUCCESS : FM_ERR_CLOSING;
  if (ret == QV_SUCCESS) {
    file->unflushed_bytes = 0;
    file->flushing = std::move(file->awaiting_flush);
    file->awaiting_flush.clear();
    ret = post_flush(file);
    if (ret == QV_SUCCESS) return;
    file->awaiting_flush = std::move(file->flushing);
    file->flushing.clear();
  }
  std::vector<FmRequest *> failed = std::move(file->awaiting_flush);
  file->awaiting_flush.clear();
  for (FmRequest *req : failed) {
    if (req->result == QV_SUCCESS) req->result = ret;
    finish_request(file, req);
  }
}

bool flush_pending(const TMP_FILE *file) {
  return file->flush_in_flight || !file->awaiting_flush.empty();
}

void maybe_post_close(TMP_FILE *file) {
  if (!file->closing || file->close_posted || file->opening || file->read_in_flight != nullptr ||
      file->write_in_flight != nullptr || !file->reads.empty() || !file->writes.empty() ||
      flush_pending(file) || file->flush_timer != 0) {
    return;
  }
  file->close_posted = true;
  if (file->fd >= 0) {
    OP_PARA_FSRW none{};
    MSG_INFO info{
        static_cast<uintptr_t>(file->fd), MSG_INFO_CHECK_WORD, DEVICE_FS, OP_CLOSE, 0, &none,
        reinterpret_cast<uintptr_t>(file)};
    uint32_t timeout = block_mode(file) ? FM_BLOCK_MODE_TIMEOUT_MS : g_settings.close_timeout;
    if (post_message(&info, on_close, 1, timeout, nullptr) == QV_SUCCESS) return;
    qv_close_ex(file->fd);
    file->fd = -1;
  }
  start_timer(on_close, 1, 0, 0, reinterpret_cast<uintptr_t>(file), nullptr);
}

void run_writes(TMP_FILE *file) {
  if (file->opening || file->write_in_flight != nullptr) return;
  if (!file->created) {
    fail_queued(file, &file->writes, FM_ERR_CLOSING);
    return;
  }
  while (!file->writes.empty()) {
    FmOp *op = file->writes.front();
    if (op->cancelled) {
      file->writes.pop_front();
      fm_settle_op(file, op, FM_ERR_WRITE_CANCELLED);
      continue;
    }
    if (op->code == FM_OP_RESIZE) {
      if (flush_pending(file)) return;  // the old handle is flushed before it goes
      file->writes.pop_front();
      fm_qx_start_resize(file, op);
      return;
    }
    if (block_mode(file)) {
      int32_t ret = fm_block_place_write(file, op);
      if (ret != QV_SUCCESS) {
        file->writes.pop_front();
        fail_op(file, op, ret);
        continue;
      }
      if (file->writes.front() != op) continue;  // the new slot's end goes first
      fm_qx_merge_block_write(file, op);
    } else {
      fm_qx_merge_write(file, op);
    }
    file->writes.pop_front();
    int32_t ret = fm_post_transfer(file, op);
    if (ret != QV_SUCCESS) {
      fail_op(file, op, ret);
      continue;
    }
    return;
  }
}

void run_reads(TMP_FILE *file) {
  if (file->opening || file->read_in_flight != nullptr) return;
  if (!file->created) {
    fail_queued(file, &file->reads, FM_ERR_CLOSING);
    return;
  }
  while (!file->reads.empty()) {
    FmOp *op = file->reads.front();
    file->reads.pop_front();
    if (op->cancelled) {
      fm_settle_op(file, op, FM_ERR_READ_CANCELLED);
      continue;
    }
    int32_t ret = block_mode(file) ? fm_block_place_read(file, op) : QV_SUCCESS;
    if (ret == QV_SUCCESS) ret = fm_post_transfer(file, op);
    if (ret != QV_SUCCESS) {
      fail_op(file, op, ret);
      continue;
    }
    return;
  }
}

void on_open(const MSG_INFO *info, int32_t err, int32_t, uint32_t, uint32_t) {
  auto *file = reinterpret_cast<TMP_FILE *>(info->_user_data);
  file->opening = false;
  file->open_msgid = 0;
  // A withdrawn open that a file thread had already carried out still hands over its handle,
  // which the close then releases.
  if (info->_device_id != kNoHandle) file->fd = static_cast<int32_t>(info->_device_id);
  file->created = err == QV_SUCCESS && file->fd >= 0;
  int32_t result = file->closing ? FM_ERR_CREATE_CLOSING : err;
  if (file->resizing) {
    file->resizing = false;
    if (file->resize_cb != nullptr) {
      file->resize_cb(file, file->resize_owner, result, file->closing ? 1 : 0);
    }
  } else if (file->create_cb != nullptr) {
    file->create_cb(file, file->owner, result, file->closing ? 1 : 0);
  }
  fm_run_queues(file);
}

void cancel_queued(std::deque<FmOp *> *queue) {
  for (FmOp *op : *queue) op->cancelled = true;
}

}  // namespace

const FmSettings &fm_settings(void) {
  return g_settings;
}

std::string fm_full_path(const TMP_FILE *file) {
  std::string full = file->path;
  if (!full.empty() && full.back() != '/') full += '/';
  return full + file->name;
}

void fm_release_piece_source(FmOp *op) {
  if (op->source < 0 || op->req == nullptr) return;
  auto &[record, pieces] = op->req->sources[static_cast<size_t>(op->source)];
  op->source = -1;
  if (pieces > 0 && --pieces == 0) drop_buffer_from_range_buffer(record);
}

void fm_settle_op(TMP_FILE *file, FmOp *op, int32_t result) {
  fm_qx_release_merge(op);
  if (op->code == FM_OP_WRITE && op->rdb != nullptr) drop_buffer_from_range_buffer(op->rdb);
  FmRequest *own = op->req;
  std::vector<FmRequest *> absorbed = std::move(op->absorbed);
  delete op;
  if (own != nullptr) settle_request(file, own, result);
  for (FmRequest *r : absorbed) settle_request(file, r, result);
}

int32_t fm_post_transfer(TMP_FILE *file, FmOp *op) {
  OP_PARA_FSRW para{op->data, op->length, op->offset, 0,
                    file->unflushed_writes ? FS_WRITE_UNFLUSHED : FS_WRITE_STARTED};
  uint16_t code = op->code == FM_OP_READ ? OP_READ : OP_WRITE;
  MSG_INFO info{static_cast<uintptr_t>(file->fd), MSG_INFO_CHECK_WORD, DEVICE_FS, code, 0, &para,
                reinterpret_cast<uintptr_t>(op)};
  QV_CHECK_VALUE(post_message(&info, on_transfer, 1, rw_timeout(file), nullptr));
  if (op->code == FM_OP_READ) {
    file->read_in_flight = op;
  } else {
    file->write_in_flight = op;
  }
  return QV_SUCCESS;
}

int32_t fm_post_open(TMP_FILE *file, uint64_t reserve) {
  std::string full = fm_full_path(file);
  OP_PARA_FSOPEN para{const_cast<char *>(full.c_str()),
                      static_cast<uint32_t>(full.size() + 1),
                      QV_OPEN_CREATE,
                      reserve,
                      &file->cur_size,
                      0};
  MSG_INFO info{kNoHandle,
                MSG_INFO_CHECK_WORD,
                DEVICE_FS,
                OP_OPEN,
                0,
                &para,
                reinterpret_cast<uintptr_t>(file)};
  uint32_t timeout = block_mode(file) ? FM_BLOCK_MODE_TIMEOUT_MS : g_settings.open_timeout;
  QV_CHECK_VALUE(post_message(&info, on_open, 1, timeout, &file->open_msgid));
  file->opening = true;
  return QV_SUCCESS;
}

void fm_run_queues(TMP_FILE *file) {
  if (file->running_queues) {
    file->rerun_queues = true;
    return;
  }
  file->running_queues = true;
  do {
    file->rerun_queues = false;
    run_writes(file);
    run_reads(file);
    run_flush(file);
  } while (file->rerun_queues);
  file->running_queues = false;
  maybe_post_close(file);
}

int32_t fm_init_setting(void) {
  // Every write is flushed to the device, and a flush costs about as much for 16 KiB as for
  // 1 MiB: unless set, a merged write may grow to the amount of buffered data that starts a
  // flush (the data receiver's setting, read before this one), so a flushed run of adjacent
  // units reaches the disk as one write.
  int32_t open_timeout = -1, rw_timeout_ms = 15000, close_timeout = 5000,
          merge = static_cast<int32_t>(get_max_flush_unit_num());
  settings_get_int_item("file_manager.open_file_timeout", &open_timeout);
  settings_get_int_item("file_manager.rw_file_timeout", &rw_timeout_ms);
  settings_get_int_item("file_manager.close_file_timeout", &close_timeout);
  settings_get_int_item("file_manager.max_merge_range_num", &merge);
  int32_t flush_delay = FM_FLUSH_DELAY_MS;
  settings_get_int_item("file_manager.flush_delay_ms", &flush_delay);
  g_settings.flush_delay_ms = flush_delay > 0 ? static_cast<uint32_t>(flush_delay) : 0;
  auto timeout = [](int32_t ms) {
    return ms < 0 ? MSG_TIMEOUT_INFINITE : static_cast<uint32_t>(ms);
  };
  g_settings.open_timeout = timeout(open_timeout);
  g_settings.rw_timeout = timeout(rw_timeout_ms);
  g_settings.close_timeout = timeout(close_timeout);
  g_settings.max_merge_units = merge > 0 ? static_cast<uint32_t>(merge) : 1;
  return QV_SUCCESS;
}

int32_t init_file_manager_module(void) {
  return fm_init_setting();
}

int32_t uninit_file_manager_module(void) {
  return QV_SUCCESS;
}

int32_t fm_create_file_struct(const char *name, const char *path, uint64_t size, void *owner,
                              FM_CREATE_CALLBACK callback, TMP_FILE **file, uint32_t write_mode) {
  if (name == nullptr || path == nullptr || owner == nullptr || callback == nullptr ||
      file == nullptr || write_mode > FM_WRITE_MODE_BLOCK) {
    return QV_ERR_INVALID_ARGUMENT;
  }
  auto *record = new TMP_FILE;
  record->name = name;
  record->path = path;
  record->file_size = size;
  record->write_mode = write_mode;
  record->owner = owner;
  record->create_cb = callback;
  int32_t ret = fm_post_open(record, block_mode(record) ? 0 : size);
  if (ret != QV_SUCCESS) {
    delete record;
    return ret;
  }
  *file = record;
  return QV_SUCCESS;
}

namespace {

// A range-mode transfer of one record: its units at their own offset in the data file.
FmOp *range_mode_op(TMP_FILE *file, FmRequest *req, RANGE_DATA_BUFFER *record, uint16_t code) {
  auto *op = new FmOp;
  op->code = code;
  op->file = file;
  op->req = req;
  op->range = record->_range;
  op->data = record->_data_ptr;
  op->length = record->_data_length;
  op->offset = get_data_pos_from_index(record->_range.index);
  return op;
}

}  // namespace

int32_t fm_file_write_buffer_list(TMP_FILE *file, LIST *buffer_list, FM_WRITE_CALLBACK callback,
                                  void *owner) {
  if (file == nullptr || buffer_list == nullptr || callback == nullptr) {
    return QV_ERR_INVALID_ARGUMENT;
  }
  if (list_size(buffer_list) == 0) return QV_ERR_INVALID_ARGUMENT;
  if (file->closing && !block_mode(file)) return FM_ERR_CLOSING;
  void *mem = nullptr;
  QV_CHECK_VALUE(qv_malloc(sizeof(LIST), &mem));
  auto *req = new FmRequest;
  req->file = file;
  req->buffers = static_cast<LIST *>(mem);
  list_init(req->buffers);
  req->write_cb = callback;
  req->owner = owner;
  std::vector<FmOp *> ops;
  int32_t ret = QV_SUCCESS;
  for (LIST_NODE *n = LIST_BEGIN(*buffer_list); ret == QV_SUCCESS && n != LIST_END(*buffer_list);
       n = LIST_NEXT(n)) {
    auto *record = static_cast<RANGE_DATA_BUFFER *>(LIST_VALUE(n));
    if (block_mode(file)) {
      ret = fm_block_make_write_ops(file, req, record, &ops);
    } else {
      FmOp *op = range_mode_op(file, req, record, FM_OP_WRITE);
      op->rdb = record;  // its buffer goes back once written
      ops.push_back(op);
    }
  }
  if (ret != QV_SUCCESS || ops.empty()) {
    for (FmOp *op : ops) delete op;
    qv_free(req->buffers);
    delete req;
    return ret != QV_SUCCESS ? ret : QV_ERR_INVALID_ARGUMENT;
  }
  list_cat_and_clear(req->buffers, buffer_list);
  req->remaining = static_cast<uint32_t>(ops.size());
  file->unreported.push_back(req);
  for (FmOp *op : ops) file->writes.push_back(op);
  fm_run_queues(file);
  return QV_SUCCESS;
}

int32_t fm_file_asyn_read_buffer(TMP_FILE *file, RANGE_DATA_BUFFER *buffer,
                                 FM_READ_CALLBACK callback, void *owner) {
  if (file == nullptr || buffer == nullptr || callback == nullptr) return QV_ERR_INVALID_ARGUMENT;
  if (file->closing) return FM_ERR_CLOSING;
  auto *req = new FmRequest;
  req->file = file;
  req->read = true;
  req->rdb = buffer;
  req->read_cb = callback;
  req->owner = owner;
  std::vector<FmOp *> ops;
  int32_t ret = QV_SUCCESS;
  if (block_mode(file)) {
    ret = fm_block_make_read_ops(file, req, &ops);
  } else {
    ops.push_back(range_mode_op(file, req, buffer, FM_OP_READ));
  }
  if (ret != QV_SUCCESS || ops.empty()) {
    for (FmOp *op : ops) delete op;
    delete req;
    return ret != QV_SUCCESS ? ret : QV_ERR_INVALID_ARGUMENT;
  }
  req->remaining = static_cast<uint32_t>(ops.size());
  for (FmOp *op : ops) file->reads.push_back(op);
  fm_run_queues(file);
  return QV_SUCCESS;
}

int32_t fm_file_syn_read_buffer(TMP_FILE *file, RANGE_DATA_BUFFER *buffer) {
  if (file == nullptr || buffer == nullptr || buffer->_data_ptr == nullptr) {
    return QV_ERR_INVALID_ARGUMENT;
  }
  std::vector<FmOp *> ops;
  FmRequest req;
  req.rdb = buffer;
  int32_t ret = QV_SUCCESS;
  if (block_mode(file)) {
    ret = fm_block_make_read_ops(file, &req, &ops);
    for (FmOp *op : ops) {
      if (ret == QV_SUCCESS) ret = fm_block_place_read(file, op);
    }
  } else {
    auto *op = new FmOp;
    op->data = buffer->_data_ptr;
    op->length = buffer->_data_length;
    op->offset = get_data_pos_from_index(buffer->_range.index);
    ops.push_back(op);
  }
  int32_t fd = -1;
  if (ret == QV_SUCCESS) ret = qv_open_ex(fm_full_path(file).c_str(), QV_OPEN_RDONLY, &fd);
  for (FmOp *op : ops) {
    uint32_t done = 0;
    while (ret == QV_SUCCESS && done < op->length) {
      uint32_t count = 0;
      ret = qv_pread(fd, op->data + done, op->length - done, op->offset + done, &count);
      if (ret == QV_SUCCESS && count == 0) ret = FM_ERR_SHORT_TRANSFER;
      done += count;
    }
    delete op;
  }
  if (fd >= 0) qv_close_ex(fd);
  return ret;
}

int32_t fm_change_file_size(TMP_FILE *file, uint64_t new_size, void *owner,
                            FM_CREATE_CALLBACK callback) {
  if (file == nullptr) return QV_ERR_INVALID_ARGUMENT;
  if (block_mode(file) || new_size == file->file_size) return QV_SUCCESS;
  if (file->closing) return FM_ERR_CLOSING;
  file->new_size = new_size;
  file->resize_cb = callback;
  file->resize_owner = owner;
  cancel_queued(&file->reads);
  cancel_queued(&file->writes);
  auto *op = new FmOp;
  op->code = FM_OP_RESIZE;
  op->file = file;
  op->new_size = new_size;
  file->writes.push_back(op);
  fm_run_queues(file);
  return QV_SUCCESS;
}

int32_t fm_close(TMP_FILE *file, FM_CLOSE_CALLBACK callback, void *owner) {
  if (file == nullptr) return QV_ERR_INVALID_ARGUMENT;
  if (file->closing) return FM_ERR_CLOSING;
  file->closing = true;
  file->close_cb = callback;
  file->close_owner = owner;
  if (file->file_size >= FM_CANCEL_WRITES_FROM_SIZE) cancel_queued(&file->writes);
  cancel_queued(&file->reads);
  if (file->opening && file->open_msgid != 0) cancel_message_by_msgid(file->open_msgid);
  fm_run_queues(file);
  return QV_SUCCESS;
}

int32_t fm_write_in_flight(TMP_FILE *file) {
  return file != nullptr && (file->write_in_flight != nullptr || flush_pending(file)) ? 1 : 0;
}

int32_t fm_file_is_created(TMP_FILE *file) {
  return file != nullptr && file->created ? 1 : 0;
}

uint32_t fm_write_mode(TMP_FILE *file) {
  return file != nullptr ? file->write_mode : 0;
}

void fm_set_unflushed_writes(TMP_FILE *file, int32_t on) {
  if (file != nullptr) file->unflushed_writes = on != 0;
}

void fm_set_flush_reported_callback(TMP_FILE *file, FM_FLUSH_REPORTED_CALLBACK callback) {
  if (file != nullptr) file->flush_reported_cb = callback;
}

int32_t fm_reporting_flushed_requests(TMP_FILE *file) {
  return file != nullptr && file->reporting_flushed ? 1 : 0;
}

int32_t fm_flush_written_data(TMP_FILE *file) {
  if (file == nullptr || !file->unflushed_data || file->fd < 0) return QV_SUCCESS;
  QV_CHECK_VALUE(qv_flush_data(file->fd));
  file->unflushed_data = false;
  return QV_SUCCESS;
}

int32_t fm_has_unflushed_data(TMP_FILE *file) {
  return file != nullptr && file->unflushed_data && file->fd >= 0 ? 1 : 0;
}

int32_t fm_get_file_full_path(TMP_FILE *file, char *buffer, uint32_t size) {
  if (file == nullptr || buffer == nullptr) return QV_ERR_INVALID_ARGUMENT;
  std::string full = fm_full_path(file);
  if (full.size() + 1 > size) return QV_ERR_BUFFER_NOT_ENOUGH;
  memcpy(buffer, full.c_str(), full.size() + 1);
  return QV_SUCCESS;
}

int32_t fm_free_buffer_list(LIST *buffer_list) {
  if (buffer_list == nullptr) return QV_SUCCESS;
  drop_buffer_list(buffer_list);
  return qv_free(buffer_list);
}

uint64_t fm_merge_memory_in_use(void) {
  return fm_qx_merge_memory();
}

int32_t fm_get_file_handle(TMP_FILE *file) {
  return file != nullptr && file->created && !file->closing ? file->fd : -1;
}
