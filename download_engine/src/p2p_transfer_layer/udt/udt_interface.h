// The reliable-UDP transport: byte streams over the transfer layer's one UDP socket, each
// connection keyed by {local virtual port, remote virtual port, remote peer id hash}, with
// sequencing by byte, cumulative and selective acknowledgement, retransmission on timeout and on
// repeated acknowledgement, an RTT estimator, slow-start congestion control and a receive window.
//
// Threads: the frame (engine) thread only. Results reach the owning ptl_device's callbacks
// through posted messages, never from inside the call that caused them.
//
// Sequence and packet numbers are compared with serial (wrap-around) arithmetic. A device that
// has a peer address takes packets only from that address and port.
#pragma once
#include "common/qv_define.h"
#include "p2p_transfer_layer/ptl_interface.h"

#define UDT_MTU 1440
#define UDT_HEADER_LEN 33
#define UDT_MSS (UDT_MTU - UDT_HEADER_LEN)  // 1407
#define UDT_INIT_WINDOW 0x50000

// Device states.
#define UDT_STATE_NEW 0
#define UDT_STATE_SYN_SENT 1
#define UDT_STATE_SYN_RECVED 2
#define UDT_STATE_CONNECTED 3
#define UDT_STATE_CLOSED 4

struct udt_device;

struct UDT_KEY {
  uint16_t _local_port;
  uint16_t _remote_port;
  uint32_t _remote_hash;
};
bool operator<(const UDT_KEY &a, const UDT_KEY &b);

// A SYN as read.
struct UDT_SYN_CMD {
  int32_t _is_answer;
  uint16_t _own_port;
  uint16_t _remote_port;
  uint32_t _hash;
  uint32_t _seq;
  uint32_t _ack;
  uint32_t _window;
};

int32_t init_udt_modular(void);
int32_t uninit_udt_modular(void);

int32_t udt_device_create(udt_device **out, uint16_t local_port, uint16_t remote_port,
                          uint32_t remote_hash, ptl_device *owner);
int32_t udt_add_device(udt_device *device);
int32_t udt_remove_device(udt_device *device);
udt_device *udt_find_device(const UDT_KEY *key);
// Devices in the set (0 when the module is not started).
uint32_t udt_device_count(void);
UDT_KEY udt_device_key(const udt_device *device);
int32_t udt_device_state(const udt_device *device);
// Changes the owner (a broker's device taking over an accepted one).
void udt_device_set_owner(udt_device *device, ptl_device *owner);

// Address in network order, port in host order.
int32_t udt_device_connect(udt_device *device, uint32_t ip, uint16_t port);
int32_t udt_passive_connect(udt_device *device, const UDT_SYN_CMD *syn, uint32_t ip,
                            uint16_t port);
int32_t udt_device_notify_punch_hole_success(udt_device *device, uint32_t ip, uint16_t port);
// Takes the buffer (PTL_UDT_RESERVED bytes ahead of the command).
int32_t udt_device_send(udt_device *device, char *buffer, uint32_t len);
// A SYN request of a device that waits for its hole (still in state 0) to one of the peer's ports.
int32_t udt_device_send_syn_request(udt_device *device, uint32_t ip, uint16_t port);
int32_t udt_device_recv(udt_device *device, int32_t kind, char *buffer, uint32_t len);
int32_t udt_device_close(udt_device *device);

int32_t udt_send_syn_cmd(int32_t is_answer, uint32_t seq, uint32_t ack, uint32_t window,
                         uint16_t local_port, uint16_t remote_port, uint32_t ip, uint16_t port);

uint16_t udt_generate_source_port(void);
uint32_t udt_hash_peerid(const char *peerid);
uint32_t udt_local_peerid_hashcode(void);
uint32_t udt_get_mtu_size(void);
uint32_t udt_get_seq_num(void);
// Set by the transfer layer while fewer than the minimum of UDP buffers are free.
void udt_set_buffers_low(bool low);

// Entry points of the datagram dispatcher (data: the datagram at the start of a pooled UDP
// buffer; a handler that keeps the buffer calls ptl_keep_udp_buffer). 0 or -1.
int32_t udt_handle_syn_cmd(char *data, uint32_t len, uint32_t ip, uint16_t port);
int32_t udt_handle_reset_cmd(char *data, uint32_t len, uint32_t ip, uint16_t port);
int32_t udt_handle_nat_keepalive_cmd(char *data, uint32_t len, uint32_t ip, uint16_t port);
int32_t udt_handle_advance_ack_cmd(char *data, uint32_t len, uint32_t ip, uint16_t port);
int32_t udt_handle_advance_data_cmd(char *data, uint32_t len, uint32_t ip, uint16_t port);

// Test seam: the initial-sequence counter (each new device takes counter + 64000).
void udt_set_seq_counter(uint32_t value);
