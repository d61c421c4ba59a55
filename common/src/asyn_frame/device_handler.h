// The handlers that perform the frame's socket and file operations on the worker threads, one
// per operation code (g_handler_table, indexed by code - 1).
//
// A handler is called with the message's MSG_INFO and an in/out flag: in, 1 means a first
// attempt and 0 a retry (after readiness, or a further step of a slow open); out, 1 means the
// operation finished and 0 that it waits for readiness or another step. The result is the
// operation's result. Handlers keep their progress in the parameter record (bytes done, the
// growing file's size), so a retry goes on where the last attempt stopped.
//
// Thread safety: a message is handled by one worker at a time; the byte totals are atomic.
#pragma once
#include "asyn_frame/msg.h"
#include "common/qv_define.h"

#define QV_ERR_SOCKET_PEER_CLOSED 2249
#define QV_ERR_FS_END_OF_FILE 2298
#define QV_ERR_FS_FILE_TOO_LARGE 3172
// QV_ERR_NO_ENOUGH_DISK (3173) comes from interface/qv_file.h.

// How far an open may find the file beyond its expected size before it is refused.
#define FS_OPEN_SIZE_SLACK 0x200000ull

typedef int32_t (*OP_HANDLER)(MSG_INFO *info, int32_t *flag);

// Runs the handler of the message's operation code: 0 for code 0, 2049 for a code above 11.
int32_t handle_msg(MSG *msg, int32_t *flag);

// Read operations queue behind each other on a socket, and so do write operations.
bool is_socket_read_op(uint16_t operation);
bool is_socket_write_op(uint16_t operation);
// An open with an expected size (it may grow the file step by step).
bool is_slow_fs_op(const MSG_INFO *info);

int32_t op_proxy_conn_handler(MSG_INFO *info, int32_t *flag);
int32_t op_accept_handler(MSG_INFO *info, int32_t *flag);
int32_t op_recv_handler(MSG_INFO *info, int32_t *flag);
int32_t op_send_handler(MSG_INFO *info, int32_t *flag);
int32_t op_recvfrom_handler(MSG_INFO *info, int32_t *flag);
int32_t op_sendto_handler(MSG_INFO *info, int32_t *flag);
int32_t op_conn_handler(MSG_INFO *info, int32_t *flag);
int32_t op_open_handler(MSG_INFO *info, int32_t *flag);
int32_t op_read_handler(MSG_INFO *info, int32_t *flag);
int32_t op_write_handler(MSG_INFO *info, int32_t *flag);
int32_t op_close_handler(MSG_INFO *info, int32_t *flag);
