// The reactors that perform the frame's operations on worker threads: the socket reactor
// (TCP and UDP operations), the file reactors (file operations) and the DNS reactor (host-name
// lookups). The frame thread starts them in that order at its start, after its queues and
// before its wheel, and stops them in the opposite order at its end.
//
// Each reactor is described by a FRAME_REACTOR of start/stop steps and hand-over functions, all
// called on the frame thread. The table starts with the reactors that this build has; an
// operation whose reactor is absent is refused at posting (2053), and a frame without reactors
// runs timers and calls from other threads only. set_frame_reactor replaces an entry while no
// frame thread exists (tests put in reactors of their own).
#pragma once
#include "asyn_frame/msg.h"
#include "common/qv_define.h"

enum FRAME_REACTOR_KIND {
  FRAME_REACTOR_SOCKET = 0,
  FRAME_REACTOR_FS = 1,
  FRAME_REACTOR_DNS = 2,
  FRAME_REACTOR_COUNT = 3,
  FRAME_REACTOR_NONE = -1,  // timers stay in the wheel only
};

// Most completion wait ends one reactor gives the frame (the file reactors give two).
#define FRAME_REACTOR_MAX_WAIT_ENDS 2

struct FRAME_REACTOR {
  // Starts the reactor and its threads. Writes the wait ends of its completion queues (at most
  // FRAME_REACTOR_MAX_WAIT_ENDS) and how many there are.
  int32_t (*_init)(int32_t *wait_ends, uint32_t *wait_end_count);
  // Stops its threads and frees it; completions still queued are discarded (the frame frees
  // their messages).
  int32_t (*_uninit)(void);
  // Hands a message over (2148 unless its reactor count and state are 0).
  int32_t (*_register)(MSG *msg);
  // Asks for a message back with code 3 (cancelled) or 4 (timed out).
  int32_t (*_unregister)(MSG *msg, int32_t code);
  // The next completion, *msg null when there is none. The message's reactor count is lowered.
  int32_t (*_get_complete)(MSG **msg);
  // Completions the frame takes per round of its loop.
  uint32_t _completions_per_round;
  // Sockets only (null for the others): cancel every operation registered on a socket, and
  // count them.
  int32_t (*_cancel_device)(uintptr_t device_id);
  int32_t (*_peek_op_count)(uintptr_t device_id, uint32_t *count);
};

// Which reactor performs an operation: sockets for TCP and UDP types, files for 0x200, DNS for
// any other type with operation 1; FRAME_REACTOR_NONE for a timer.
int32_t frame_reactor_kind(const MSG_INFO *info);
const FRAME_REACTOR *get_frame_reactor(int32_t kind);
// 3672 while a frame thread exists; 1624 for an unknown kind. Null removes the reactor.
int32_t set_frame_reactor(int32_t kind, const FRAME_REACTOR *reactor);

// Process totals of bytes moved by the socket handlers (wrapping 32-bit counters). Any thread.
uint32_t socket_tcp_device_recved_bytes(void);
uint32_t socket_tcp_device_send_bytes(void);
uint32_t socket_udp_device_recved_bytes(void);
uint32_t socket_udp_device_send_bytes(void);
void add_socket_tcp_device_recved_bytes(uint32_t bytes);
void add_socket_tcp_device_send_bytes(uint32_t bytes);
void add_socket_udp_device_recved_bytes(uint32_t bytes);
void add_socket_udp_device_send_bytes(uint32_t bytes);

// For reactors, on the frame thread: takes a message registered with a worker out of the timing
// wheel (a reactor that cancels every operation of a socket does so before withdrawing them).
int32_t asyn_frame_take_out_of_timer(MSG *msg);
