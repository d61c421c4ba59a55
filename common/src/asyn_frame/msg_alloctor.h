// The frame's slabs: messages and the parameter record of each operation. They exist while the
// frame thread runs (msg_alloctor_init at its start, msg_alloctor_uninit at its end) and are
// used on the frame thread only.
#pragma once
#include "asyn_frame/msg.h"
#include "common/qv_define.h"

#define QV_ERR_MSG_INVALID_OPERATION 2049

int32_t msg_alloctor_init(void);
int32_t msg_alloctor_uninit(void);

// A zeroed message (not in any list, no timer slot).
int32_t msg_alloc(MSG **msg);
void msg_dealloc(MSG *msg);

// Copies the parameter record of `src` (by its operation code) into a new record that `copy`'s
// parameter then points to; texts (host name, path) are copied with a terminator. 2049 for a
// code above 11, 1624 for a code that needs a record when `src` has none.
int32_t alloc_and_copy_para(MSG_INFO *copy, const MSG_INFO *src);
// Frees the record `info` points to (by its operation code); the pointer becomes null.
int32_t dealloc_parameter(MSG_INFO *info);
