// The read-write share board. Each side raises its own flag and then looks at the other's,
// both with sequentially consistent atomics, so a reader and a writer are never inside at once;
// a writer that meets the reader backs out (1174), a reader that meets the writer backs out and
// tries again 1 ms later.
#include "common/rw_sharebrd.h"

#include <new>

#include "common/mempool_old.h"
#include "interface/qv_thread.h"

namespace {

RW_SHAREBRD g_default_rw_sharebrd;

void clear_board(RW_SHAREBRD *board, void *data) {
  board->_reading.store(0);
  board->_writing.store(0);
  board->_data = data;
}

}  // namespace

int32_t cus_rws_begin_write_data(RW_SHAREBRD *board, void **data) {
  if (board == nullptr || data == nullptr) return QV_ERR_INVALID_ARGUMENT;
  board->_writing.store(1);
  if (board->_reading.load() != 0) {
    board->_writing.store(0);
    *data = nullptr;
    return RWS_ERR_READER_IN;
  }
  *data = board->_data;
  return QV_SUCCESS;
}

int32_t cus_rws_end_write_data(RW_SHAREBRD *board) {
  if (board == nullptr) return QV_ERR_INVALID_ARGUMENT;
  board->_writing.store(0);
  return QV_SUCCESS;
}

int32_t cus_rws_begin_read_data_block(RW_SHAREBRD *board, void **data) {
  if (board == nullptr || data == nullptr) return QV_ERR_INVALID_ARGUMENT;
  for (;;) {
    board->_reading.store(1);
    if (board->_writing.load() == 0) break;
    board->_reading.store(0);
    qv_sleep(1);
  }
  *data = board->_data;
  return QV_SUCCESS;
}

int32_t cus_rws_end_read_data(RW_SHAREBRD *board) {
  if (board == nullptr) return QV_ERR_INVALID_ARGUMENT;
  board->_reading.store(0);
  return QV_SUCCESS;
}

int32_t init_default_rw_sharebrd(void *data) {
  clear_board(&g_default_rw_sharebrd, data);
  return QV_SUCCESS;
}

int32_t uninit_default_rw_sharebrd(void) {
  clear_board(&g_default_rw_sharebrd, nullptr);
  return QV_SUCCESS;
}

int32_t begin_write_data(void **data) {
  return cus_rws_begin_write_data(&g_default_rw_sharebrd, data);
}
int32_t end_write_data(void) {
  return cus_rws_end_write_data(&g_default_rw_sharebrd);
}
int32_t begin_read_data_block(void **data) {
  return cus_rws_begin_read_data_block(&g_default_rw_sharebrd, data);
}
int32_t end_read_data(void) {
  return cus_rws_end_read_data(&g_default_rw_sharebrd);
}

int32_t init_customed_rw_sharebrd(void *data, RW_SHAREBRD **board) {
  if (board == nullptr) return QV_ERR_INVALID_ARGUMENT;
  void *mem = nullptr;
  QV_CHECK_VALUE(qv_malloc(sizeof(RW_SHAREBRD), &mem));
  RW_SHAREBRD *created = new (mem) RW_SHAREBRD;
  clear_board(created, data);
  *board = created;
  return QV_SUCCESS;
}

int32_t uninit_customed_rw_sharebrd(RW_SHAREBRD *board) {
  if (board == nullptr) return QV_ERR_INVALID_ARGUMENT;
  board->~RW_SHAREBRD();
  return qv_free(board);
}
