// The transfer layer: one byte-stream connection to a peer for a P2P pipe, whatever lies between
// them (plain TCP, reliable UDP dialled directly or after hole punching, or a connection that the
// peer opens back on request through a TCP or UDP broker), and the acceptor of the connections
// that peers make to this node. It owns the layer's UDP socket and TCP listening socket, the
// super-node lookups and this node's own super-node registration.
//
// Threads: the frame (engine) thread only, except force_close_ptl_modular_res, which runs after
// the frame thread has stopped. Every callback of a device's table is called later from the
// frame, never from inside the call that caused it.
//
// Ownership: ptl_send takes the buffer (made by ptl_malloc_cmd_buffer for this device) and frees
// it when the send is over; receive buffers stay the owner's. The owner calls ptl_close_device
// and ptl_destroy_device when done (ptl_close_device answers 11267 while a TCP device still has
// operations outstanding: the device-closed callback then follows, after which the owner may
// destroy the ptl_device).
#pragma once
#include "common/qv_define.h"
#include "p2p_transfer_layer/ptl_cmd_define.h"

// Device kinds.
#define PTL_DEVICE_NONE 0
#define PTL_DEVICE_TCP 1
#define PTL_DEVICE_UDT 2

// Connect kinds.
#define PTL_CONNECT_NONE 0
#define PTL_CONNECT_TCP_SAME_NAT 1
#define PTL_CONNECT_TCP_ACCEPTED 2
#define PTL_CONNECT_TCP 3
#define PTL_CONNECT_UDT_ACCEPTED_PUBLIC 4
#define PTL_CONNECT_UDT 5
#define PTL_CONNECT_UDT_ACCEPTED_NAT 6
#define PTL_CONNECT_UDT_PUNCH_HOLE 7
#define PTL_CONNECT_UDT_FOR_BROKER 8
#define PTL_CONNECT_UDT_BROKER 9
#define PTL_CONNECT_TCP_FOR_BROKER 10
#define PTL_CONNECT_TCP_BROKER 11

// Receive kinds.
#define PTL_RECV_CMD 0
#define PTL_RECV_DATA 1
#define PTL_RECV_DISCARD 2

// Bytes reserved ahead of a command on a reliable-UDP device (the packet header).
#define PTL_UDT_RESERVED 33

struct ptl_device;
typedef int32_t (*ptl_connect_callback)(ptl_device *device, int32_t errcode);
typedef int32_t (*ptl_io_callback)(ptl_device *device, int32_t errcode, uint32_t len);
typedef int32_t (*ptl_closed_callback)(ptl_device *device);

// The owner's callbacks, in this order.
struct PTL_DEVICE_CALLBACK_TABLE {
  ptl_connect_callback _connect;     // 0, 17608 (TCP connect failed) or 11279
  ptl_io_callback _send;             // the length given to ptl_send
  ptl_io_callback _recv_cmd;         // also 17508 when the reliable-UDP peer went silent
  ptl_io_callback _recv_data;
  ptl_io_callback _recv_discard;
  ptl_closed_callback _closed;       // a TCP device closed after its cancels
};

struct ptl_device {
  uint8_t _device_type;  // PTL_DEVICE_*
  void *_device;         // tcp_device or udt_device
  void *_user_data;      // the owner (a pipe, or an accept record)
  const PTL_DEVICE_CALLBACK_TABLE *_table;
  uint8_t _connect_type;  // PTL_CONNECT_*
  uint32_t _notice_id;    // a connect result waiting as a posted message
  int32_t _notice_code;
};

// Handler of the first command of an accepted connection (the P2P pipes' acceptor). The
// handler takes the device by setting the record's device pointer to null (ptl_accept_take);
// a non-zero answer drops the connection.
struct PTL_ACCEPT_RECORD;
typedef int32_t (*ptl_accept_func)(PTL_ACCEPT_RECORD *record, char *cmd, uint32_t len);
// The accepted device, given up by the accept record to the caller.
ptl_device *ptl_accept_take(PTL_ACCEPT_RECORD *record);

int32_t init_ptl_modular(void);
int32_t uninit_ptl_modular(void);
// After the frame thread stopped: the listening and UDP sockets are forgotten when the frame's
// stop closed them (an operation was still registered) and closed otherwise; none is closed
// twice and none stays open.
int32_t force_close_ptl_modular_res(void);
// The layer's own sockets (UDP and listening) still open: after uninit_ptl_modular they close
// when their cancelled operations have called back; an orderly stop waits for 0 before it stops
// the frame.
int32_t ptl_modular_sockets_open(void);

int32_t ptl_create_device(ptl_device **device, void *owner, const PTL_DEVICE_CALLBACK_TABLE *table);
int32_t ptl_destroy_device(ptl_device *device);
// A buffer for a command of len bytes, with PTL_UDT_RESERVED bytes ahead on a reliable-UDP
// device (none on TCP); *total is the whole length to give ptl_send, the command starts at
// *buffer + (*total - len).
int32_t ptl_malloc_cmd_buffer(ptl_device *device, char **buffer, uint32_t len, uint32_t *total);
int32_t ptl_free_cmd_buffer(char *buffer);

uint8_t ptl_get_connect_type(uint8_t peer_capability);
// peer id: 16 characters; address in network order, ports in host order.
int32_t ptl_connect(ptl_device *device, uint8_t peer_capability, const char *gcid, uint64_t size,
                    const char *peerid, uint32_t ip, uint16_t tcp_port, uint16_t udp_port);
// After a TCP connect that failed with 17608: the TCP device is closed and the same device dials
// the peer's UDP port over reliable UDP (connect kind 5); the connect callback follows as usual.
int32_t ptl_connect_udt_instead(ptl_device *device, const char *peerid, uint32_t ip,
                                uint16_t udp_port);
int32_t ptl_send(ptl_device *device, char *buffer, uint32_t len);
int32_t ptl_recv_cmd(ptl_device *device, char *buffer, uint32_t len, uint32_t room);
int32_t ptl_recv_data(ptl_device *device, char *buffer, uint32_t len, uint32_t room);
int32_t ptl_recv_discard_data(ptl_device *device, char *buffer, uint32_t len, uint32_t room);
int32_t ptl_close_device(ptl_device *device);

int32_t ptl_regiest_p2p_accept_func(ptl_accept_func fn);
uint16_t ptl_get_local_tcp_port(void);
uint16_t ptl_get_local_udp_port(void);
int32_t ptl_get_global_udp_socket(void);

// Super-node lookup: the callback gets (0, super node address, UDP port, user), 18008 when the
// directory server does not know the peer, -1 without an answer, -2 when the layer stops.
typedef void (*ptl_get_peersn_callback)(int32_t errcode, uint32_t ip, uint16_t port, void *user);
int32_t ptl_get_peersn(const char *peerid, ptl_get_peersn_callback callback, void *user);

// This node's peer id (16 characters) and whether it is behind NAT.
const char *ptl_local_peerid(void);
bool ptl_is_nated(void);

// Test seams. The own peer id (two peers on one machine share their network address); whether
// this node counts as behind NAT (-1: from the local address, 0 public, 1 behind NAT).
void ptl_set_local_peerid(const char *peerid);
void ptl_set_nat_override(int32_t nated);
// The address the layer's sockets bind to (network order; 0, the default, for every interface).
void ptl_set_bind_ip(uint32_t ip);
