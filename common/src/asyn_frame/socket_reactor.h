// The socket reactor: performs the frame's TCP and UDP operations on one socket thread.
//
// Per socket it keeps a queue of read operations (accept, receive, UDP receive) and a queue of
// write operations (connect, gateway connect, send, UDP send). A new operation whose queue is
// empty is tried at once; one that would block waits at the tail of its queue, and the head of a
// queue runs again each time its socket is ready. Readiness comes from a selector of 256
// channels: channel 0 wakes the thread for new registrations, every other one belongs to a
// socket with queued operations. While every channel is taken, registrations for sockets
// without a channel wait in arrival order until one frees up; withdrawals (cancels and
// timeouts) are always answered at once. A receive registered on a socket with no other
// operation out is first tried on the frame thread: when it finishes there (its bytes were
// waiting), its completion is handed back by the next completion poll, never inside the
// registration; otherwise the socket thread goes on with it.
//
// Threads: every function here is called on the frame thread (through g_socket_frame_reactor).
// A socket's record is shared: its reference count and message list belong to the frame thread,
// its queues and channel to the socket thread; the device reactor's queues order the hand-overs.
// All sockets must be non-blocking.
#pragma once
#include "asyn_frame/device.h"
#include "asyn_frame/msg.h"
#include "common/qv_define.h"

#define QV_ERR_SOCKET_NO_RECORD 2149      // a withdrawal for a socket without operations
#define QV_ERR_SOCKET_NO_OPERATION 2150   // a ready socket without a queued operation
#define QV_ERR_SOCKET_BAD_STATE 2151      // a registration in an unexpected state
#define QV_ERR_SOCKET_NOT_SOCKET_OP 2152  // an operation that is not a socket operation

#define SOCKET_SELECTOR_CHANNELS 256
#define SOCKET_COMPLETIONS_PER_ROUND 100

// Starts the reactor and the socket thread; *wait_end is the complete queue's wait end, which
// the frame waits on.
int32_t init_socket_reactor(int32_t *wait_end);
// Stops the socket thread (completions still queued are discarded), closes the socket of every
// record left, and frees everything.
int32_t uninit_socket_reactor(void);
// 2148 unless the message's reactor count and state are 0.
int32_t register_socket_event(MSG *msg);
// code 3 (cancelled) or 4 (timed out). 2148 unless the state is 1 or 2; 2149 without a record.
int32_t unregister_socket(MSG *msg, int32_t code);
// Cancels every operation registered on the socket (each is taken out of the timing wheel).
int32_t cancel_socket(uintptr_t fd);
// The next completion (null when none). Its MSG_INFO pending count becomes the number of
// operations still registered on its socket.
int32_t get_complete_socket_msg(MSG **msg);
// Operations registered on the socket; 0 without a record.
int32_t peek_op_count(uintptr_t fd, uint32_t *count);

extern const FRAME_REACTOR g_socket_frame_reactor;
