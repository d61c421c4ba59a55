// The socket proxy: the engine's only door to sockets. Every TCP and UDP operation of the
// engine's protocols is asked of it and completes later through a callback, both on the engine
// (frame) thread. On the way it routes connects through the carrier's WAP gateway when the
// network type says so, resolves host names (dotted address, host map, fixed host cache, then a
// DNS query of the frame), queues receives and sends behind the speed limiter
// (socket_proxy/speed_limit.h), hands the traffic of tunnel sockets to the HTTP tunnel
// (socket_proxy/socket_encap_http_client.h) and counts the operations still outstanding on
// each socket.
//
// Threads: everything here runs on the frame thread only (the module's start and stop steps,
// every operation and every callback). No locks.
//
// Callbacks: never called from inside the call that started the operation (unless a line below
// says so). Their first two arguments are the error (0 success, -1 time limit passed or failure,
// -2 cancelled, 2249 connection closed by the peer, or a platform or frame error) and the number
// of operations still outstanding on the same socket and device type, as
// socket_proxy_peek_op_count counts them at the moment of the callback. An owner that cancels
// waits for the callback that reports 0 outstanding before it closes the socket and frees
// itself.
#pragma once
#include "asyn_frame/msg.h"
#include "common/qv_define.h"
#include "interface/qv_socket.h"

#define SOCKET_PROXY_ERR_NO_RECORD 12289
#define SOCKET_PROXY_ERR_INVALID_ARGUMENT 12290
#define SOCKET_PROXY_ERR_PEER_CLOSED 2249

// Time limits (ms).
#define SOCKET_PROXY_CONNECT_TIMEOUT 8000u
#define SOCKET_PROXY_GATEWAY_CONNECT_TIMEOUT 16000u
#define SOCKET_PROXY_DNS_TIMEOUT 30000u
#define SOCKET_PROXY_RECV_TIMEOUT 20000u
#define SOCKET_PROXY_UNCOMPLETE_RECV_TIMEOUT 10000u

typedef int32_t (*socket_proxy_connect_handler)(int32_t errcode, uint32_t pending_op_count,
                                                void *user_data);
typedef int32_t (*socket_proxy_accept_handler)(int32_t errcode, uint32_t pending_op_count,
                                               int32_t new_sock, void *user_data);
typedef int32_t (*socket_proxy_send_handler)(int32_t errcode, uint32_t pending_op_count,
                                             char *buffer, uint32_t had_send, void *user_data);
typedef int32_t (*socket_proxy_recv_handler)(int32_t errcode, uint32_t pending_op_count,
                                             char *buffer, uint32_t had_recv, void *user_data);
// `segment`: the segment size of a run of datagrams received whole on a socket that takes runs
// whole (qv_set_udp_gro), 0 for a single datagram.
typedef int32_t (*socket_proxy_recvfrom_handler)(int32_t errcode, uint32_t pending_op_count,
                                                 char *buffer, uint32_t had_recv,
                                                 uint32_t segment, const QV_SOCKADDR *from,
                                                 void *user_data);

// Module start and stop (the engine's basic initialisation, on the frame thread). The start
// reads the settings of the fixed host cache and of the speed limit.
int32_t init_socket_proxy_module(void);
int32_t uninit_socket_proxy_module(void);
// After the frame has stopped and its threads are gone: frees the records of operations that
// were still posted when the module stopped, whose callbacks can no longer come. Nothing while
// the module runs.
int32_t socket_proxy_release_orphan_records(void);

// Creates an IPv4 socket: type QV_SOCK_STREAM (1) or QV_SOCK_DGRAM (2). On failure *sock is -1.
int32_t socket_proxy_create(int32_t *sock, int32_t type);
// The HTTP pipe's form of socket_proxy_create.
int32_t socket_proxy_create_browser(int32_t *sock, int32_t type);
// A socket whose sends and receives go through the HTTP tunnel.
int32_t socket_proxy_create_http_client(int32_t *sock, int32_t type);
// Binds; after a failure tries the next port, three attempts in all. On success *addr holds the
// port bound. The last bind's result.
int32_t socket_proxy_bind(int32_t sock, QV_SOCKADDR *addr);
int32_t socket_proxy_listen(int32_t sock, int32_t backlog);
// No time limit.
int32_t socket_proxy_accept(int32_t sock, socket_proxy_accept_handler callback, void *user_data);

// 8,000 ms (16,000 ms through the WAP gateway).
int32_t socket_proxy_connect(int32_t sock, const QV_SOCKADDR *addr,
                             socket_proxy_connect_handler callback, void *user_data);
int32_t socket_proxy_connect_with_timeout(int32_t sock, const QV_SOCKADDR *addr,
                                          uint32_t timeout_ms,
                                          socket_proxy_connect_handler callback, void *user_data);
// Port in host order. 12290 for a name of two characters or fewer.
int32_t socket_proxy_connect_by_domain(int32_t sock, const char *host_name, uint16_t port,
                                       socket_proxy_connect_handler callback, void *user_data);

// Through the speed limiter (or the tunnel); no time limit. 12290 for a length of 0.
int32_t socket_proxy_send(int32_t sock, char *buffer, uint32_t length,
                          socket_proxy_send_handler callback, void *user_data);
// Fills the whole length; 20,000 ms.
int32_t socket_proxy_recv(int32_t sock, char *buffer, uint32_t length,
                          socket_proxy_recv_handler callback, void *user_data);
// Completes with what has arrived (at least one byte); 10,000 ms.
int32_t socket_proxy_uncomplete_recv(int32_t sock, char *buffer, uint32_t length,
                                     socket_proxy_recv_handler callback, void *user_data);
// The same three, posted at once: past the speed limiter and the tunnel.
int32_t socket_proxy_send_browser(int32_t sock, char *buffer, uint32_t length,
                                  socket_proxy_send_handler callback, void *user_data);
int32_t socket_proxy_recv_browser(int32_t sock, char *buffer, uint32_t length,
                                  socket_proxy_recv_handler callback, void *user_data);
int32_t socket_proxy_uncomplete_recv_browser(int32_t sock, char *buffer, uint32_t length,
                                             socket_proxy_recv_handler callback, void *user_data);

// Datagrams, through the speed limiter; no time limit.
int32_t socket_proxy_sendto(int32_t sock, char *buffer, uint32_t length, const QV_SOCKADDR *addr,
                            socket_proxy_send_handler callback, void *user_data);
// Resolves as a connect does (without the gateway) and sends. Port in host order.
int32_t socket_proxy_sendto_by_domain(int32_t sock, char *buffer, uint32_t length,
                                      const char *host_name, uint16_t port,
                                      socket_proxy_send_handler callback, void *user_data);
int32_t socket_proxy_recvfrom(int32_t sock, char *buffer, uint32_t length,
                              socket_proxy_recvfrom_handler callback, void *user_data);
// Datagrams moved at once by the calling (frame) thread, without a hand-over to the socket
// thread: while the speed limiter holds nothing back, up to count datagrams that have arrived
// are received, or the datagrams are sent until the socket cannot take more now (see
// qv_recvmmsg / qv_sendmmsg for *moved and -2). With a limit in force or requests waiting in the
// limiter nothing moves (*moved 0, result 0): the caller then goes through the operations above.
// The bytes count toward the limiter's measured speed. `segments` as for qv_recvmmsg.
int32_t socket_proxy_recvmmsg_now(int32_t sock, QV_DATAGRAM *datagrams, uint32_t count,
                                  uint32_t *moved, uint32_t *segments = nullptr);
int32_t socket_proxy_sendmmsg_now(int32_t sock, const QV_DATAGRAM *datagrams, uint32_t count,
                                  uint32_t *moved);
// Stream bytes sent at once by the calling (frame) thread, as far as the socket takes them now
// (*moved; -2 when it takes none, else qv_send's answer). Nothing moves (*moved 0, result 0) on a
// socket of the HTTP tunnel, or while the speed limiter holds sends back: the caller then sends
// through socket_proxy_send. The bytes count toward the limiter's measured speed.
int32_t socket_proxy_send_now(int32_t sock, const char *buffer, uint32_t length, uint32_t *moved);

// Cancels everything outstanding on the socket: requests waiting in the speed limiter (their
// callbacks get -2 on its next pass), frame operations and DNS queries (-2 when they come back).
// device_type: DEVICE_SOCKET_TCP or DEVICE_SOCKET_UDP.
int32_t socket_proxy_cancel(int32_t sock, uint16_t device_type);
// Frame operations registered for the socket, plus its DNS queries outstanding, plus its
// requests waiting in the speed limiter.
int32_t socket_proxy_peek_op_count(int32_t sock, uint16_t device_type, uint32_t *count);
// The bytes the kernel holds unread on a TCP socket now (0 when it cannot tell).
uint32_t socket_proxy_readable_bytes(int32_t sock);
// Frees the socket's tunnel state, then closes it.
int32_t socket_proxy_close(int32_t sock);
