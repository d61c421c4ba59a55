// The frame's table of live operations by message id: every message from its posting until it is
// freed, so that a cancel finds its message (wherever the frame keeps it) without a search, and a
// cancel for a message that is gone leaves nothing behind. Frame thread only.
#pragma once
#include "asyn_frame/msg.h"
#include "common/qv_define.h"

struct MSG_TABLE {
  MSG **_buckets;
  uint32_t _bucket_count;  // a power of two
  uint32_t _count;
};

int32_t msg_table_init(MSG_TABLE *table);
// Forgets every message (the messages themselves are not freed).
int32_t msg_table_uninit(MSG_TABLE *table);
// REQUIRES: no message with the same id is in the table.
int32_t msg_table_insert(MSG_TABLE *table, MSG *msg);
MSG *msg_table_find(const MSG_TABLE *table, uint32_t msgid);
void msg_table_erase(MSG_TABLE *table, MSG *msg);
// Takes any one message out of the table; null when empty.
MSG *msg_table_pop_any(MSG_TABLE *table);
