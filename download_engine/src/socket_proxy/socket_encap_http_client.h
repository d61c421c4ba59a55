// The HTTP tunnel client: the sends and receives of a socket made by
// socket_proxy_create_http_client. Outgoing bytes travel as bodies of POST requests to
// "/p2p/index.html"; incoming bytes are asked for with GET requests and arrive as bodies of
// responses framed by Content-Length (socket_proxy/socket_encap_http_framing.h). Every request
// written is answered by one response. The caller sees the socket proxy's callbacks, as for a
// plain socket.
//
// One send and one receive at a time per socket: a send asked for while a GET is being written
// is parked and goes once the GET is out (a second one is refused with -1); a send while a POST
// is being written, or a receive while one is in progress, is refused with -1.
//
// Threads: frame thread only.
#pragma once
#include "common/qv_define.h"
#include "socket_proxy/socket_proxy.h"

// Sends the bytes as one POST; the callback reports the body bytes sent. -1 when the socket is
// no tunnel socket or a send is already in progress.
int32_t socket_encap_http_client_send(int32_t sock, char *buffer, uint32_t length,
                                      socket_proxy_send_handler callback, void *user_data);
// Fills the whole length with tunnelled bytes.
int32_t socket_encap_http_client_recv(int32_t sock, char *buffer, uint32_t length,
                                      socket_proxy_recv_handler callback, void *user_data);
// Completes as soon as some bytes were delivered.
int32_t socket_encap_http_client_uncomplete_recv(int32_t sock, char *buffer, uint32_t length,
                                                 socket_proxy_recv_handler callback,
                                                 void *user_data);
