// Socket encapsulation: the map from a socket to its encapsulation property, and the property
// of the HTTP tunnel client (kind 1), which carries a TCP byte stream inside HTTP requests and
// responses (socket_proxy/socket_encap_http_client.h).
//
// Threads: frame thread only; no locks.
#pragma once
#include "common/qv_define.h"
#include "socket_proxy/socket_proxy.h"

#define SOCKET_ENCAP_HTTP_CLIENT 1
#define SOCKET_ENCAP_HEADER_SIZE 128  // received response header bytes: at most 127
#define SOCKET_ENCAP_HEADER_MAX 127
#define SOCKET_ENCAP_REQUEST_SIZE 256

// Send states.
#define SOCKET_ENCAP_SEND_IDLE 0
#define SOCKET_ENCAP_SEND_POST 1
#define SOCKET_ENCAP_SEND_GET 2

struct SOCKET_ENCAP_CONTEXT {
  int32_t _sock;
  void *_user_data;
};

struct SOCKET_ENCAP_PROP {
  uint32_t _kind;         // 1: HTTP tunnel client
  uint32_t _request_out;  // a request has been written and its response is awaited
  uint32_t _recv_state;   // 0 reading a response header, 1 reading a response body
  char _header_buffer[SOCKET_ENCAP_HEADER_SIZE];  // zero-terminated
  char *_recv_target;                             // the socket receive in progress
  uint32_t _recv_length;
  char *_user_buffer;  // the caller's receive
  uint32_t _user_length;
  uint32_t _partial;
  uint32_t _header_bytes;    // bytes in the header buffer
  uint32_t _body_in_buffer;  // body bytes of the current response still in the header buffer
  uint32_t _content_length;
  uint32_t _body_left;  // body bytes of the current response not yet taken
  uint32_t _delivered;  // bytes given to the caller's buffer in this receive
  socket_proxy_recv_handler _recv_callback;
  SOCKET_ENCAP_CONTEXT _recv_context;
  uint32_t _recv_busy;  // a caller's receive is in progress
  // A receive that ended in an error while the tunnel's own GET was still out: its callback
  // waits for the GET, so that the caller's last callback is the one that reports nothing left.
  uint32_t _recv_deferred;
  int32_t _deferred_error;
  uint32_t _send_state;
  uint32_t _send_phase;  // 0 request header, 1 body
  char _request_header[SOCKET_ENCAP_REQUEST_SIZE];
  uint32_t _header_length;
  uint32_t _header_sent;
  uint32_t _body_sent;
  char *_body;
  uint32_t _body_length;
  socket_proxy_send_handler _send_callback;
  SOCKET_ENCAP_CONTEXT _send_context;
  // A POST asked for while a GET was being written.
  uint32_t _parked;
  char *_parked_buffer;
  uint32_t _parked_length;
  socket_proxy_send_handler _parked_callback;
  SOCKET_ENCAP_CONTEXT _parked_context;
};

int32_t init_socket_encap(void);
// Frees every property left.
int32_t uninit_socket_encap(void);
// Takes ownership of prop (from qv_malloc). -1 for a kind other than 1; 1274 when the socket
// already has one.
int32_t insert_socket_encap_prop(int32_t sock, SOCKET_ENCAP_PROP *prop);
// Null when the socket has none.
SOCKET_ENCAP_PROP *get_socket_encap_prop_by_sock(int32_t sock);
// Removes and frees the socket's property (nothing when it has none).
int32_t remove_socket_encap_prop(int32_t sock);
