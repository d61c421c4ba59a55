// The HTTP tunnel client over the speed-limited socket operations.
#include "socket_proxy/socket_encap_http_client.h"

#include "asyn_frame/msg.h"
#include "common/qv_string.h"
#include "socket_proxy/socket_encap.h"
#include "socket_proxy/socket_encap_http_framing.h"
#include "socket_proxy/socket_proxy_internal.h"

namespace {

// The internal operations carry the socket as their user word; the property is looked up again
// when they complete, so that one closed meanwhile is never touched.
void *sock_word(int32_t sock) {
  return reinterpret_cast<void *>(static_cast<intptr_t>(sock));
}

int32_t word_sock(void *word) {
  return static_cast<int32_t>(reinterpret_cast<intptr_t>(word));
}

// What the caller still has to hear of: the socket's operations, and a receive whose callback
// waits for the tunnel's GET.
uint32_t outstanding(int32_t sock) {
  uint32_t count = socket_proxy_outstanding(sock, DEVICE_SOCKET_TCP);
  SOCKET_ENCAP_PROP *prop = get_socket_encap_prop_by_sock(sock);
  if (prop != nullptr && prop->_recv_deferred != 0) ++count;
  return count;
}

// Calls back the receive that waited for the GET; the caller may close the socket inside it.
void end_deferred_receive(int32_t sock, SOCKET_ENCAP_PROP *prop) {
  if (prop->_recv_deferred == 0) return;
  prop->_recv_deferred = 0;
  prop->_recv_busy = 0;
  prop->_recv_callback(prop->_deferred_error, outstanding(sock), prop->_user_buffer, 0,
                       prop->_recv_context._user_data);
}

int32_t on_sent(int32_t errcode, uint32_t pending, char *buffer, uint32_t had_send, void *user);

int32_t send_rest(int32_t sock, SOCKET_ENCAP_PROP *prop) {
  if (prop->_send_phase == 0) {
    return socket_proxy_limited_send(sock, prop->_request_header + prop->_header_sent,
                                     prop->_header_length - prop->_header_sent, on_sent,
                                     sock_word(sock));
  }
  return socket_proxy_limited_send(sock, prop->_body + prop->_body_sent,
                                   prop->_body_length - prop->_body_sent, on_sent, sock_word(sock));
}

// Builds the request header for a body of `length` bytes (0: a GET) addressed to the socket's
// peer, and starts writing it.
int32_t start_request(int32_t sock, SOCKET_ENCAP_PROP *prop, uint32_t state, char *body,
                      uint32_t length) {
  QV_SOCKADDR peer{};
  int32_t ret = qv_getpeername(sock, &peer);
  if (ret != QV_SUCCESS) return ret;
  char host[16];
  qv_inet_ntoa(peer._sin_addr, host, sizeof host);
  ret = socket_encap_http_client_build_http_send_header(
      host, qv_ntohs(peer._sin_port), length, prop->_request_header, sizeof prop->_request_header,
      &prop->_header_length);
  if (ret != QV_SUCCESS) return ret;
  prop->_send_state = state;
  prop->_send_phase = 0;
  prop->_header_sent = 0;
  prop->_body_sent = 0;
  prop->_body = body;
  prop->_body_length = length;
  ret = send_rest(sock, prop);
  if (ret != QV_SUCCESS) prop->_send_state = SOCKET_ENCAP_SEND_IDLE;
  return ret;
}

// Asks for the next response: only when nothing is being written.
void send_get(int32_t sock, SOCKET_ENCAP_PROP *prop) {
  if (prop->_send_state != SOCKET_ENCAP_SEND_IDLE) return;
  start_request(sock, prop, SOCKET_ENCAP_SEND_GET, nullptr, 0);
}

int32_t start_post(int32_t sock, SOCKET_ENCAP_PROP *prop, char *buffer, uint32_t length,
                   socket_proxy_send_handler callback, void *user_data) {
  prop->_send_callback = callback;
  prop->_send_context = SOCKET_ENCAP_CONTEXT{sock, user_data};
  return start_request(sock, prop, SOCKET_ENCAP_SEND_POST, buffer, length);
}

// A GET has been written: the parked POST goes now. When it cannot, its caller hears so at once.
void send_parked(int32_t sock, SOCKET_ENCAP_PROP *prop) {
  if (prop->_parked == 0) return;
  prop->_parked = 0;
  socket_proxy_send_handler callback = prop->_parked_callback;
  char *buffer = prop->_parked_buffer;
  void *user = prop->_parked_context._user_data;
  int32_t ret = start_post(sock, prop, buffer, prop->_parked_length, callback, user);
  if (ret != QV_SUCCESS) callback(ret, outstanding(sock), buffer, 0, user);
}

int32_t on_sent(int32_t errcode, uint32_t, char *, uint32_t had_send, void *user) {
  int32_t sock = word_sock(user);
  SOCKET_ENCAP_PROP *prop = get_socket_encap_prop_by_sock(sock);
  if (prop == nullptr || prop->_send_state == SOCKET_ENCAP_SEND_IDLE) return 0;
  bool post = prop->_send_state == SOCKET_ENCAP_SEND_POST;
  if (errcode == QV_SUCCESS) {
    if (prop->_send_phase == 0) {
      prop->_header_sent += had_send;
      if (prop->_header_sent >= prop->_header_length && prop->_body_length > 0) {
        prop->_send_phase = 1;
      }
    } else {
      prop->_body_sent += had_send;
    }
    bool all_out = prop->_send_phase == 0 ? prop->_header_sent >= prop->_header_length
                                          : prop->_body_sent >= prop->_body_length;
    if (!all_out) {
      errcode = send_rest(sock, prop);
      if (errcode == QV_SUCCESS) return 0;
    } else {
      prop->_send_state = SOCKET_ENCAP_SEND_IDLE;
      prop->_request_out = 1;
      if (!post) {
        send_parked(sock, prop);
        end_deferred_receive(sock, prop);
        return 0;
      }
      prop->_send_callback(QV_SUCCESS, outstanding(sock), prop->_body, prop->_body_sent,
                           prop->_send_context._user_data);
      return 0;
    }
  }
  // The request could not be written: its caller hears the error (a GET has none; a POST
  // parked behind it would otherwise never hear back).
  prop->_send_state = SOCKET_ENCAP_SEND_IDLE;
  if (post) {
    prop->_send_callback(errcode, outstanding(sock), prop->_body, prop->_body_sent,
                         prop->_send_context._user_data);
  } else {
    if (prop->_parked != 0) {
      prop->_parked = 0;
      prop->_parked_callback(errcode, outstanding(sock), prop->_parked_buffer, 0,
                             prop->_parked_context._user_data);
    }
    end_deferred_receive(sock, prop);
  }
  return 0;
}

int32_t on_received(int32_t errcode, uint32_t pending, char *buffer, uint32_t had_recv, void *user);

// Posts the socket receive that the state machine asks for, after asking for a response when
// none is awaited.
int32_t post_step(int32_t sock, SOCKET_ENCAP_PROP *prop, const SOCKET_ENCAP_RECV_STEP &step) {
  if (prop->_request_out == 0) send_get(sock, prop);
  prop->_recv_target = step._target;
  prop->_recv_length = step._length;
  return socket_proxy_limited_recv(sock, step._target, step._length, step._partial, on_received,
                                   sock_word(sock));
}

void end_receive(int32_t sock, SOCKET_ENCAP_PROP *prop, int32_t errcode) {
  if (errcode != QV_SUCCESS && prop->_send_state == SOCKET_ENCAP_SEND_GET) {
    prop->_recv_deferred = 1;
    prop->_deferred_error = errcode;
    return;
  }
  prop->_recv_busy = 0;
  prop->_recv_callback(errcode, outstanding(sock), prop->_user_buffer,
                       errcode == QV_SUCCESS ? prop->_delivered : 0,
                       prop->_recv_context._user_data);
}

int32_t on_received(int32_t errcode, uint32_t, char *, uint32_t had_recv, void *user) {
  int32_t sock = word_sock(user);
  SOCKET_ENCAP_PROP *prop = get_socket_encap_prop_by_sock(sock);
  if (prop == nullptr || prop->_recv_busy == 0) return 0;
  if (errcode != QV_SUCCESS) {
    end_receive(sock, prop, errcode);
    return 0;
  }
  SOCKET_ENCAP_RECV_STEP step;
  socket_encap_recv_complete(prop, had_recv, &step);
  if (step._done != 0) {
    end_receive(sock, prop, step._error);
    return 0;
  }
  int32_t ret = post_step(sock, prop, step);
  if (ret != QV_SUCCESS) end_receive(sock, prop, ret);
  return 0;
}

int32_t recv_impl(int32_t sock, char *buffer, uint32_t length, uint32_t partial,
                  socket_proxy_recv_handler callback, void *user_data) {
  SOCKET_ENCAP_PROP *prop = get_socket_encap_prop_by_sock(sock);
  if (prop == nullptr || prop->_recv_busy != 0) return -1;
  prop->_recv_callback = callback;
  prop->_recv_context = SOCKET_ENCAP_CONTEXT{sock, user_data};
  SOCKET_ENCAP_RECV_STEP step;
  socket_encap_recv_begin(prop, buffer, length, partial, &step);
  prop->_recv_busy = 1;
  int32_t ret = post_step(sock, prop, step);
  if (ret != QV_SUCCESS) prop->_recv_busy = 0;
  return ret;
}

}  // namespace

int32_t socket_encap_http_client_send(int32_t sock, char *buffer, uint32_t length,
                                      socket_proxy_send_handler callback, void *user_data) {
  SOCKET_ENCAP_PROP *prop = get_socket_encap_prop_by_sock(sock);
  if (prop == nullptr) return -1;
  if (prop->_send_state == SOCKET_ENCAP_SEND_GET) {
    if (prop->_parked != 0) return -1;
    prop->_parked = 1;
    prop->_parked_buffer = buffer;
    prop->_parked_length = length;
    prop->_parked_callback = callback;
    prop->_parked_context = SOCKET_ENCAP_CONTEXT{sock, user_data};
    return QV_SUCCESS;
  }
  if (prop->_send_state != SOCKET_ENCAP_SEND_IDLE) return -1;
  return start_post(sock, prop, buffer, length, callback, user_data);
}

int32_t socket_encap_http_client_recv(int32_t sock, char *buffer, uint32_t length,
                                      socket_proxy_recv_handler callback, void *user_data) {
  return recv_impl(sock, buffer, length, 0, callback, user_data);
}

int32_t socket_encap_http_client_uncomplete_recv(int32_t sock, char *buffer, uint32_t length,
                                                 socket_proxy_recv_handler callback,
                                                 void *user_data) {
  return recv_impl(sock, buffer, length, 1, callback, user_data);
}
