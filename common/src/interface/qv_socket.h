// Non-blocking IPv4 sockets with one result convention: 0 success; -2 (QV_SOCKET_WOULD_BLOCK)
// when the call would block or a connect is in progress; any other errno unchanged. EINTR is
// retried. Any thread may call these on its own sockets.
#pragma once
#include "common/qv_define.h"

#define QV_AF_INET 2
#define QV_SOCK_STREAM 1
#define QV_SOCK_DGRAM 2
#define QV_SOCKET_WOULD_BLOCK (-2)
#define QV_ERR_SOCKET_ZERO_FD 1734

// The socket address of every call (8 bytes): family 2, port and address in network order.
struct QV_SOCKADDR {
  uint16_t _sin_family;
  uint16_t _sin_port;
  uint32_t _sin_addr;
};
static_assert(sizeof(QV_SOCKADDR) == 8, "socket address record is 8 bytes");

// Creates a non-blocking socket, never with descriptor 0 (1734 when the system insists).
int32_t qv_create_socket(int32_t family, int32_t type, int32_t protocol, int32_t *sock);
// Stream sockets get SO_REUSEADDR first.
int32_t qv_socket_bind(int32_t sock, const QV_SOCKADDR *addr);
int32_t qv_socket_listen(int32_t sock, int32_t backlog);
// The accepted socket is non-blocking; `peer` may be null.
int32_t qv_accept(int32_t sock, int32_t *new_sock, QV_SOCKADDR *peer);
int32_t qv_connect(int32_t sock, const QV_SOCKADDR *addr);
// Connects to the carrier gateway that qv_get_proxy chose.
int32_t qv_asyn_proxy_connect(int32_t sock);
// Counts are set to 0 first. qv_recv gives 0 with a count of 0 when the peer closed.
int32_t qv_send(int32_t sock, const char *data, uint32_t length, uint32_t *sent);
int32_t qv_recv(int32_t sock, char *buffer, uint32_t size, uint32_t *received);
int32_t qv_sendto(int32_t sock, const char *data, uint32_t length, const QV_SOCKADDR *addr,
                  uint32_t *sent);
// With `segment` given, *segment is the size of the datagrams of a run that arrived whole on a
// socket taking runs whole (qv_set_udp_gro), or 0 for a single datagram.
int32_t qv_recvfrom(int32_t sock, char *buffer, uint32_t size, QV_SOCKADDR *addr,
                    uint32_t *received, uint32_t *segment = nullptr);
// One datagram of a batch: its buffer, its length (a receive's room in, the bytes received out)
// and the address it goes to or came from.
struct QV_DATAGRAM {
  char *_buffer;
  uint32_t _length;
  QV_SOCKADDR _addr;
};
// Several datagrams in one system call (recvmmsg / sendmmsg). *moved is how many went: a receive
// takes what has arrived, up to count, and gives -2 only when nothing has; a send stops at the
// first datagram the socket cannot take now (-2 when that is the first). Where the system can, a
// send hands a run of equal-sized datagrams to one address (the last may be shorter) to it as one
// segmented send; each still leaves as the datagram it was.
//
// A socket with qv_set_udp_gro on may receive a run of datagrams that left as one segmented send
// (or that the system joined) as one datagram: all of them back to back, each of the run's
// segment size but the last, which may be shorter. With `segments` given, segments[i] is that
// size for datagram i, or 0 for a single datagram.
int32_t qv_recvmmsg(int32_t sock, QV_DATAGRAM *datagrams, uint32_t count, uint32_t *moved,
                    uint32_t *segments = nullptr);
int32_t qv_sendmmsg(int32_t sock, const QV_DATAGRAM *datagrams, uint32_t count, uint32_t *moved);
// Turns taking runs of datagrams whole (UDP_GRO) on or off for a UDP socket: 0, or the system's
// error where it cannot (ENOPROTOOPT on a system without it). A run that had already arrived whole
// before it was turned off is still received whole.
int32_t qv_set_udp_gro(int32_t sock, bool on);
int32_t qv_close_socket(int32_t sock);
// The socket's pending error (SO_ERROR), e.g. the result of a connect that returned -2.
int32_t get_socket_error(int32_t sock);
int32_t qv_getsockname(int32_t sock, QV_SOCKADDR *addr);
int32_t qv_getpeername(int32_t sock, QV_SOCKADDR *addr);
