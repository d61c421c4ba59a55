// What the transfer layer's files share: the UDP socket's sends and buffer pool, the reports to
// a device's owner, and the hooks that the datagram handlers call. Frame thread only.
#pragma once
#include "common/qv_define.h"
#include "p2p_transfer_layer/ptl_interface.h"
#include "p2p_transfer_layer/udt/udt_interface.h"

#define PTL_UDP_BUFFER_SIZE 1600

// ---- UDP socket (ptl_udp_device.cpp) ----
int32_t ptl_init_udp_device(void);
int32_t ptl_uninit_udp_device(void);
void ptl_force_close_udp_device(void);
int32_t ptl_init_udp_buffer_pool(void);
void ptl_uninit_udp_buffer_pool(void);
// Sends a qv_malloc'd datagram and frees it when the send is over (also on failure).
// Address in network order, port in host order.
int32_t ptl_udp_sendto(char *buffer, uint32_t len, uint32_t ip, uint16_t port);
int32_t ptl_udp_sendto_host(char *buffer, uint32_t len, const char *host, uint16_t port);
// Test seam: datagrams that reached the layer through the socket thread's receive (the others
// were read by the frame thread itself).
uint32_t ptl_udp_receives_through_socket_thread(void);
// Test seams: runs of datagrams that the socket took whole; and whether the next start of the
// layer asks the system to take runs whole (yes unless told otherwise; no behaves as on a system
// that cannot).
uint32_t ptl_udp_runs_received_whole(void);
void ptl_udp_take_runs_whole(bool wanted);
// Between begin and end (nested), sends are collected and leave together at the outermost end.
void ptl_udp_batch_begin(void);
void ptl_udp_batch_end(void);
// A pooled 1600-byte buffer (null when none is free) and its return.
char *ptl_alloc_udp_buffer(void);
void ptl_release_udp_buffer(char *buffer);
// Called by a handler that keeps the datagram's buffer (the receive path then leaves it alone).
void ptl_keep_udp_buffer(char *buffer);
// A datagram as if the socket had received it (copied into a pooled buffer): for tools that
// feed the dispatcher.
int32_t ptl_handle_datagram(const char *data, uint32_t len, uint32_t ip, uint16_t port);

// ---- TCP listening socket and accepting (ptl_accept.cpp) ----
int32_t ptl_init_tcp_listener(void);
int32_t ptl_uninit_tcp_listener(void);
void ptl_force_close_tcp_listener(void);
int32_t ptl_listen_socket(void);
void ptl_uninit_accept_records(void);
// A SYN request for which no device exists.
int32_t ptl_accept_udt_syn(const UDT_SYN_CMD *syn, uint32_t ip, uint16_t port);
// An accept record for a connection that this node opened for a peer's broker request.
int32_t ptl_accept_tcp_socket(int32_t sock, uint8_t connect_type);
int32_t ptl_accept_udt_device_for_broker(uint32_t broker_seq, uint32_t ip, uint16_t port,
                                         const char *peerid);

// ---- reports to a device's owner ----
// Maps the code as the owner sees it (0, 17608, or 11279 for any other failure).
void ptl_report_connect(ptl_device *device, int32_t code);
// A connect result reported later through a posted message (one at a time per device).
void ptl_post_connect_result(ptl_device *device, int32_t code);
void ptl_report_recv(ptl_device *device, int32_t kind, int32_t code, uint32_t len);

// ---- local facts ----
uint32_t ptl_local_ip(void);
// The address the UDP and listening sockets bind to (network order; 0 for every interface).
uint32_t ptl_bind_ip(void);
bool ptl_is_wap(void);

// ---- commands (ptl_cmd_sender.cpp, ptl_cmd_handler.cpp) ----
int32_t ptl_init_cmd_sender(void);
bool ptl_net_server_set(void);
// Address and port (host order) of the directory server's last resolution, to tell its answers
// apart; false while unknown.
bool ptl_is_net_server(uint32_t ip, uint16_t port);
int32_t ptl_handle_recv_cmd(char *data, uint32_t len, uint32_t ip, uint16_t port);

// ---- super nodes (ptl_peersn.cpp, ptl_mysn.cpp) ----
int32_t ptl_init_peersn(void);
void ptl_uninit_peersn(void);
void ptl_cancel_peersn(void *user);
int32_t ptl_handle_get_peersn_resp(char *data, uint32_t len, uint32_t ip, uint16_t port);
int32_t ptl_init_mysn(void);
void ptl_uninit_mysn(void);
bool ptl_is_mysn(uint32_t ip, uint16_t port);
int32_t ptl_handle_get_mysn_resp(char *data, uint32_t len, uint32_t ip, uint16_t port);
int32_t ptl_handle_ping_sn_resp(char *data, uint32_t len, uint32_t ip, uint16_t port);
int32_t ptl_handle_sn2nn_logout(char *data, uint32_t len, uint32_t ip, uint16_t port);
// Test seam: the pings to the own super node that went unanswered (0 without a super node).
uint32_t ptl_mysn_unanswered_pings(void);

// ---- hole punching (ptl_punch_hole.cpp) ----
void ptl_init_punch_hole(void);
void ptl_uninit_punch_hole(void);
int32_t ptl_active_punch_hole(ptl_device *device, const char *peerid);
void ptl_cancel_active_punch_hole(ptl_device *device);
int32_t ptl_handle_icallsomeone_resp(char *data, uint32_t len, uint32_t ip, uint16_t port);
int32_t ptl_handle_someonecallyou(char *data, uint32_t len, uint32_t ip, uint16_t port);
int32_t ptl_handle_punch_hole(char *data, uint32_t len, uint32_t ip, uint16_t port);
// A SYN that reached a device still in state 0 (a device waiting for its hole).
void ptl_punch_hole_syn_arrived(udt_device *device, uint32_t ip, uint16_t port);
// The caller's SYN ends the passive record of {0, caller's port, caller's hash}.
void ptl_passive_punch_hole_done(const UDT_KEY *key);

// ---- brokers (ptl_broker.cpp) ----
void ptl_init_broker(void);
void ptl_uninit_broker(void);
int32_t ptl_active_udp_broker(ptl_device *device, const char *peerid);
int32_t ptl_active_tcp_broker(ptl_device *device, const char *peerid);
void ptl_broker_forget_device(ptl_device *device);
// A SYN whose destination port is a UDP broker number; 0 when a waiting broker took it.
int32_t ptl_udp_broker_take_syn(const UDT_SYN_CMD *syn, uint32_t ip, uint16_t port);
// A transfer-layer control command's broker number: true when a TCP broker waits for it.
bool ptl_tcp_broker_waiting(uint32_t broker_seq);
// The answer to it was sent: the broker's device takes over the accepted TCP device.
void ptl_tcp_broker_take_device(uint32_t broker_seq, ptl_device *accepted);
int32_t ptl_handle_broker2(char *data, uint32_t len, uint32_t ip, uint16_t port);
int32_t ptl_handle_udp_broker(char *data, uint32_t len, uint32_t ip, uint16_t port);
void ptl_passive_udp_broker_closed(uint32_t broker_seq, uint32_t ip, uint16_t port);
