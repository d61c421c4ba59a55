// The transfer layer's TCP device: one stream socket of the socket proxy under a ptl_device.
// Sends, and receives of exactly the given length, complete through the owning ptl_device's
// callbacks. Frame thread only.
//
// Receives read ahead: while the owner waits for bytes, the device asks the socket for whatever
// has arrived (up to its read-ahead buffer) and serves the owner's exact-length receives from it.
// A peer command arrives as several small receives (header, fields, data, trailer); served from
// the buffer they cost no trip through the socket thread each. Nothing is read while the owner
// asks for nothing, so an owner that stops receiving (waiting for a buffer) still holds the peer
// back through TCP's window. An owner that sends from a receive's callback (a peer pipe asking
// for its next unit) gets that send's completion before its next buffered receive, so that its
// next send need not wait for the rest of the buffer to be served.
#pragma once
#include "common/qv_define.h"
#include "p2p_transfer_layer/ptl_interface.h"

// The read-ahead buffer's size: what one system call moves at most.
constexpr uint32_t TCP_DEVICE_READ_AHEAD = 256 * 1024;

struct tcp_device {
  ptl_device *_owner;
  int32_t _sock;
  int32_t _recv_kind;
  bool _closing;
  // Read-ahead: bytes [_ahead_begin, _ahead_end) of _ahead arrived and were not yet handed over.
  char *_ahead = nullptr;
  uint32_t _ahead_begin = 0;
  uint32_t _ahead_end = 0;
  bool _reading = false;  // a receive into _ahead is outstanding at the socket
  // The owner's receive being filled.
  bool _wanting = false;
  char *_want_buffer = nullptr;
  uint32_t _want_len = 0;
  uint32_t _want_filled = 0;
  // Receives of the socket that timed out (10 s each without a byte) while the owner waited; two
  // make the 20 s an exact receive of the socket proxy allows.
  uint32_t _idle_timeouts = 0;
  // Handing buffered bytes over: receives the owner asks for meanwhile are served by that loop,
  // and a close asked meanwhile frees the device when it ends.
  bool _serving = false;
  bool _ops_done = false;       // closing, and no socket operation is outstanding any more
  bool _notify_closed = false;  // the close answered "closing": the owner hears when it is done
  // A receive the buffer fills at once completes at the frame's next pass through this timer.
  uint32_t _serve_timer = 0;
  // Sends: one the socket took whole at once completes at the frame's next pass through
  // _send_timer (_sent_now bytes); the rest go through the socket thread (_sends_queued of them
  // not yet called back), the first _head_sent bytes of the one last queued already sent.
  uint32_t _send_timer = 0;
  uint32_t _sent_now = 0;
  uint32_t _sends_queued = 0;
  uint32_t _head_sent = 0;
};

// Without a socket (-1) a new stream socket is made, through the HTTP tunnel when the setting
// p2p.http_encap_state is 2 or the network is WAP.
int32_t tcp_device_create(tcp_device **out, ptl_device *owner, int32_t sock);
// Address in network order, port in host order; any failure reports 17608.
int32_t tcp_device_connect(tcp_device *device, uint32_t ip, uint16_t port);
// Takes the buffer and frees it when the send is over; the send completes through the owner's
// callback, never inside this call. With no other send of the device under way the bytes go to
// the socket at once on the calling (frame) thread, and only what the socket cannot take now goes
// through the socket thread: a peer's small requests then cost no trip through that thread each.
// The owners send once the previous send has completed; sends made before that still leave in
// order, but their completions may come in another order.
int32_t tcp_device_send(tcp_device *device, char *buffer, uint32_t len);
// One receive of exactly `len` bytes at a time; it completes through the owner's callback for
// `kind`, never inside this call.
int32_t tcp_device_recv(tcp_device *device, int32_t kind, char *buffer, uint32_t len);
// 0: closed and freed at once. 11267: operations were outstanding and are cancelled; the last
// cancellation closes the socket, frees the device and reports device closed to the owner.
int32_t tcp_device_close(tcp_device *device);
