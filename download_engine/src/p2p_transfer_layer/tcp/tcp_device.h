// The transfer layer's TCP device: one stream socket of the socket proxy under a ptl_device.
// Sends, and receives of exactly the given length, complete through the owning ptl_device's
// callbacks. Frame thread only.
#pragma once
#include "common/qv_define.h"
#include "p2p_transfer_layer/ptl_interface.h"

struct tcp_device {
  ptl_device *_owner;
  int32_t _sock;
  int32_t _recv_kind;
  bool _closing;
};

// Without a socket (-1) a new stream socket is made, through the HTTP tunnel when the setting
// p2p.http_encap_state is 2 or the network is WAP.
int32_t tcp_device_create(tcp_device **out, ptl_device *owner, int32_t sock);
// Address in network order, port in host order; any failure reports 17608.
int32_t tcp_device_connect(tcp_device *device, uint32_t ip, uint16_t port);
// Takes the buffer and frees it when the send is over.
int32_t tcp_device_send(tcp_device *device, char *buffer, uint32_t len);
int32_t tcp_device_recv(tcp_device *device, int32_t kind, char *buffer, uint32_t len);
// 0: closed and freed at once. 11267: operations were outstanding and are cancelled; the last
// cancellation closes the socket, frees the device and reports device closed to the owner.
int32_t tcp_device_close(tcp_device *device);
