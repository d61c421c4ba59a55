// What the socket proxy's own files share: the posting of frame operations that the speed
// limiter issues, the limited operations that the HTTP tunnel uses underneath, and the name
// resolution's pending queries. Frame thread only.
#pragma once
#include "common/qv_define.h"
#include "interface/qv_socket.h"
#include "socket_proxy/socket_proxy.h"

// Issue steps, called by the speed limiter when a queued request may go: each posts one frame
// operation. When that cannot be done the request's callback is called at once with the error,
// 0 outstanding and 0 bytes, so that no request is ever lost.
void socket_proxy_issue_recv(int32_t sock, char *buffer, uint32_t length, uint32_t partial,
                             socket_proxy_recv_handler callback, void *user_data);
void socket_proxy_issue_recvfrom(int32_t sock, char *buffer, uint32_t length,
                                 socket_proxy_recvfrom_handler callback, void *user_data);
void socket_proxy_issue_send(int32_t sock, char *buffer, uint32_t length,
                             socket_proxy_send_handler callback, void *user_data);
void socket_proxy_issue_sendto(int32_t sock, char *buffer, uint32_t length, const QV_SOCKADDR *addr,
                               socket_proxy_send_handler callback, void *user_data);

// The plain socket's send and receives through the speed limiter, whatever the socket's
// encapsulation (the tunnel's own traffic goes this way). A receive of length 0 is allowed and
// completes at once with 0 bytes.
int32_t socket_proxy_limited_send(int32_t sock, char *buffer, uint32_t length,
                                  socket_proxy_send_handler callback, void *user_data);
int32_t socket_proxy_limited_recv(int32_t sock, char *buffer, uint32_t length, uint32_t partial,
                                  socket_proxy_recv_handler callback, void *user_data);

// Posts a gateway connect (carrying the host name) for the socket.
int32_t socket_proxy_gateway_connect(int32_t sock, const char *host_name, uint16_t port,
                                     socket_proxy_connect_handler callback, void *user_data);
// The outstanding count of every callback.
uint32_t socket_proxy_outstanding(int32_t sock, uint16_t device_type);

// Name resolution (socket_proxy_dns.cpp).
int32_t socket_proxy_dns_init(void);
// Closes every socket that still waits on a connect's query; forgets every pending query.
int32_t socket_proxy_dns_uninit(void);
// DNS queries outstanding for the socket (TCP: connects, UDP: datagram sends).
uint32_t socket_proxy_dns_pending_count(int32_t sock, uint16_t device_type);
int32_t socket_proxy_dns_cancel(int32_t sock, uint16_t device_type);
