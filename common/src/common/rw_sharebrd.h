// The read-write share board: one writer thread publishes a record that one reader thread reads
// without a mutex. The writer never waits: while the reader is in, begin_write fails with 1174
// and the writer tries again at its next update. The reader waits in 1 ms sleeps while a write is
// in progress, so it never sees a half-written record.
//
// The two flags form a Dekker handshake on sequentially consistent atomics: each side raises
// its own flag and then checks the other's, so at most one side is ever inside.
#pragma once
#include <atomic>

#include "common/qv_define.h"

#define RWS_ERR_READER_IN 1174

struct RW_SHAREBRD {
  std::atomic<uint16_t> _reading;
  std::atomic<uint16_t> _writing;
  void *_data;
};

// The default board.
int32_t init_default_rw_sharebrd(void *data);
int32_t uninit_default_rw_sharebrd(void);
// 1174 and *data null while the reader is in; else the writer is in and gets the data.
int32_t begin_write_data(void **data);
int32_t end_write_data(void);
// Waits while the writer is in, then the reader is in and gets the data; always 0.
int32_t begin_read_data_block(void **data);
int32_t end_read_data(void);

// Further boards, 8 bytes of pool memory each (16 on 64-bit).
int32_t init_customed_rw_sharebrd(void *data, RW_SHAREBRD **board);
int32_t uninit_customed_rw_sharebrd(RW_SHAREBRD *board);
int32_t cus_rws_begin_write_data(RW_SHAREBRD *board, void **data);
int32_t cus_rws_end_write_data(RW_SHAREBRD *board);
int32_t cus_rws_begin_read_data_block(RW_SHAREBRD *board, void **data);
int32_t cus_rws_end_read_data(RW_SHAREBRD *board);
