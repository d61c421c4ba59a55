// The HTTP tunnel's framing, without input or output: building the request headers, and the
// receive side as a state machine over a SOCKET_ENCAP_PROP. The state machine says which socket
// receive to make next (into the header buffer or into the caller's buffer) and, after each one,
// how many bytes the caller has and whether its receive has ended. The tunnel
// (socket_encap_http_client.cpp) runs it over the speed-limited socket operations; the fuzz
// target runs it over a byte string cut at random.
//
// Responses are framed by Content-Length only: a header of at most 127 bytes that holds
// "Content-Length:" (a decimal number of at most 7 digits) before its "\r\n\r\n", then that many
// body bytes.
#pragma once
#include "common/qv_define.h"
#include "socket_proxy/socket_encap.h"

#define SOCKET_ENCAP_MAX_LENGTH_DIGITS 7

// Writes the request header: a POST for a body of `length` bytes, a GET for length 0. Host is
// the peer's dotted address, port in host order. -1 when it does not fit `size`.
int32_t socket_encap_http_client_build_http_send_header(const char *host, uint16_t port,
                                                        uint32_t length, char *buffer,
                                                        uint32_t size, uint32_t *out_length);

// Parses a response header at the start of buf. 0 with the header's length (through
// "\r\n\r\n") and the content length; 1 when the header is not complete yet (more bytes may
// complete it); -1 for a header that cannot be one: 127 bytes or more without its end, no
// Content-Length before its end, or a value that is not 1 to 7 decimal digits.
int32_t socket_encap_parse_response_header(const char *buf, uint32_t length,
                                           uint32_t *header_length, uint32_t *content_length);

// What the receive state machine asks for next.
struct SOCKET_ENCAP_RECV_STEP {
  int32_t _done;  // 1: the caller's receive has ended with _error (0: with _delivered bytes)
  int32_t _error;
  char *_target;  // else: receive this many bytes here (0 bytes: complete at once)
  uint32_t _length;
  uint32_t _partial;  // complete on the first bytes
};

// Starts a caller's receive into buffer (length bytes; partial: complete once some bytes came).
void socket_encap_recv_begin(SOCKET_ENCAP_PROP *prop, char *buffer, uint32_t length,
                             uint32_t partial, SOCKET_ENCAP_RECV_STEP *step);
// The socket receive asked for by the last step brought `bytes` into its target.
void socket_encap_recv_complete(SOCKET_ENCAP_PROP *prop, uint32_t bytes,
                                SOCKET_ENCAP_RECV_STEP *step);
