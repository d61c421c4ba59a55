// The HTTP tunnel's request headers and its receive state machine.
#include "socket_proxy/socket_encap_http_framing.h"

#include <cstdio>
#include <cstring>

namespace {

const char kHeaderEnd[] = "\r\n\r\n";
const char kContentLength[] = "Content-Length:";

uint32_t min_u32(uint32_t a, uint32_t b) {
  return a < b ? a : b;
}

bool ended(const SOCKET_ENCAP_PROP *prop) {
  return prop->_delivered == prop->_user_length || (prop->_partial != 0 && prop->_delivered > 0);
}

void finish(SOCKET_ENCAP_RECV_STEP *step, int32_t error) {
  *step = SOCKET_ENCAP_RECV_STEP{};
  step->_done = 1;
  step->_error = error;
}

// The next socket receive goes into the header buffer after its bytes, as a partial receive.
void header_receive(SOCKET_ENCAP_PROP *prop, SOCKET_ENCAP_RECV_STEP *step) {
  prop->_recv_state = 0;
  *step = SOCKET_ENCAP_RECV_STEP{};
  step->_target = prop->_header_buffer + prop->_header_bytes;
  step->_length = SOCKET_ENCAP_HEADER_MAX - prop->_header_bytes;
  step->_partial = 1;
}

// The next socket receive goes straight into the caller's buffer, for no more than the body.
void body_receive(SOCKET_ENCAP_PROP *prop, SOCKET_ENCAP_RECV_STEP *step) {
  prop->_recv_state = 1;
  *step = SOCKET_ENCAP_RECV_STEP{};
  step->_target = prop->_user_buffer + prop->_delivered;
  step->_length = min_u32(prop->_body_left, prop->_user_length - prop->_delivered);
  step->_partial = prop->_partial;
}

void drop_front(SOCKET_ENCAP_PROP *prop, uint32_t count) {
  memmove(prop->_header_buffer, prop->_header_buffer + count, prop->_header_bytes - count);
  prop->_header_bytes -= count;
  prop->_header_buffer[prop->_header_bytes] = '\0';
}

// Hands body bytes waiting in the header buffer to the caller and parses the response headers
// found there, while the caller wants more and each step takes something. -1 for a header that
// cannot be one.
int32_t work_header_buffer(SOCKET_ENCAP_PROP *prop) {
  bool took = true;
  while (took && prop->_delivered < prop->_user_length && prop->_header_bytes > 0) {
    took = false;
    if (prop->_body_in_buffer > 0) {
      uint32_t n = min_u32(prop->_user_length - prop->_delivered, prop->_body_in_buffer);
      memcpy(prop->_user_buffer + prop->_delivered, prop->_header_buffer, n);
      drop_front(prop, n);
      prop->_body_in_buffer -= n;
      prop->_body_left -= n;
      prop->_delivered += n;
      if (prop->_body_left == 0) prop->_request_out = 0;
      took = true;
      continue;
    }
    uint32_t header_length = 0;
    uint32_t content_length = 0;
    int32_t ret = socket_encap_parse_response_header(prop->_header_buffer, prop->_header_bytes,
                                                     &header_length, &content_length);
    if (ret < 0) return -1;
    if (ret > 0) break;
    drop_front(prop, header_length);
    prop->_content_length = content_length;
    prop->_body_left = content_length;
    prop->_body_in_buffer = min_u32(content_length, prop->_header_bytes);
    // A response without a body is used up at once: the next receive asks again.
    if (content_length == 0) prop->_request_out = 0;
    took = true;
  }
  return QV_SUCCESS;
}

}  // namespace

int32_t socket_encap_http_client_build_http_send_header(const char *host, uint16_t port,
                                                        uint32_t length, char *buffer,
                                                        uint32_t size, uint32_t *out_length) {
  if (host == nullptr || buffer == nullptr || out_length == nullptr) return -1;
  int n;
  if (length > 0) {
    n = snprintf(buffer, size,
                 "POST /p2p/index.html HTTP/1.1\r\nHost: %s:%u\r\nContent-Length: %u\r\n"
                 "Content-Type: application/octet-stream\r\nConnection: Close\r\n\r\n",
                 host, static_cast<unsigned>(port), static_cast<unsigned>(length));
  } else {
    n = snprintf(buffer, size,
                 "GET /p2p/index.html HTTP/1.1\r\nHost: %s:%u\r\n"
                 "Content-Type: application/octet-stream\r\nConnection: Close\r\n\r\n",
                 host, static_cast<unsigned>(port));
  }
  if (n < 0 || static_cast<uint32_t>(n) >= size) return -1;
  *out_length = static_cast<uint32_t>(n);
  return QV_SUCCESS;
}

int32_t socket_encap_parse_response_header(const char *buf, uint32_t length,
                                           uint32_t *header_length, uint32_t *content_length) {
  if (length > SOCKET_ENCAP_HEADER_MAX) length = SOCKET_ENCAP_HEADER_MAX;
  const char *end = static_cast<const char *>(memmem(buf, length, kHeaderEnd, 4));
  if (end == nullptr) return length >= SOCKET_ENCAP_HEADER_MAX ? -1 : 1;
  size_t before_end = static_cast<size_t>(end - buf);
  const char *field = static_cast<const char *>(
      memmem(buf, before_end, kContentLength, sizeof(kContentLength) - 1));
  if (field == nullptr) return -1;
  const char *p = field + sizeof(kContentLength) - 1;
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  uint32_t value = 0;
  int digits = 0;
  while (p < end && *p >= '0' && *p <= '9') {
    if (++digits > SOCKET_ENCAP_MAX_LENGTH_DIGITS) return -1;
    value = value * 10 + static_cast<uint32_t>(*p - '0');
    ++p;
  }
  if (digits == 0) return -1;
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  // The value ends its line: the next bytes are the line's "\r\n" (perhaps the header end's).
  if (p[0] != '\r' || p[1] != '\n') return -1;
  *header_length = static_cast<uint32_t>(before_end + 4);
  *content_length = value;
  return QV_SUCCESS;
}

void socket_encap_recv_begin(SOCKET_ENCAP_PROP *prop, char *buffer, uint32_t length,
                             uint32_t partial, SOCKET_ENCAP_RECV_STEP *step) {
  prop->_user_buffer = buffer;
  prop->_user_length = length;
  prop->_partial = partial;
  prop->_delivered = 0;
  if (prop->_body_in_buffer > 0) {
    // Body bytes wait in the header buffer: a receive of 0 bytes hands them over at once.
    prop->_recv_state = 0;
    *step = SOCKET_ENCAP_RECV_STEP{};
    step->_target = prop->_header_buffer + prop->_header_bytes;
    return;
  }
  // A receive that ended as the body bytes held in the header buffer ran out leaves the state
  // at 0 with body still to come: that body goes to the caller, not into the header buffer.
  if (prop->_recv_state == 0 && prop->_body_left == 0) {
    header_receive(prop, step);
  } else {
    body_receive(prop, step);
  }
}

void socket_encap_recv_complete(SOCKET_ENCAP_PROP *prop, uint32_t bytes,
                                SOCKET_ENCAP_RECV_STEP *step) {
  if (prop->_recv_state == 1) {
    bytes = min_u32(bytes, min_u32(prop->_body_left, prop->_user_length - prop->_delivered));
    prop->_delivered += bytes;
    prop->_body_left -= bytes;
    if (prop->_body_left == 0) {
      prop->_recv_state = 0;
      prop->_request_out = 0;
    }
    if (ended(prop)) return finish(step, QV_SUCCESS);
    if (prop->_body_left == 0) return header_receive(prop, step);
    return body_receive(prop, step);
  }
  bytes = min_u32(bytes, SOCKET_ENCAP_HEADER_MAX - prop->_header_bytes);
  prop->_header_bytes += bytes;
  prop->_header_buffer[prop->_header_bytes] = '\0';
  if (work_header_buffer(prop) != QV_SUCCESS) return finish(step, -1);
  if (ended(prop)) return finish(step, QV_SUCCESS);
  if (prop->_header_bytes > 0 || prop->_body_left == 0) return header_receive(prop, step);
  body_receive(prop, step);
}
