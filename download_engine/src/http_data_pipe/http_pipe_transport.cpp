// The HTTP pipe's transport: the socket proxy's operations, used as they are for http, and with
// a TLS session between them and the pipe for https. The session runs over memory BIOs: every
// cipher byte still goes through the socket proxy (its speed limit, time limits and operation
// counts), and the pipe sees the same callbacks with plain bytes.
//
// An https connection has one more step after the connect: the handshake, ended by
// http_pipe_handshake_done. The pipe's receives and sends are then kept here while the session
// needs more cipher bytes or has some to send. At most one socket receive and one socket send of
// the transport are outstanding at a time. A receive the session can answer at once is answered
// through a timer of no delay, so that no callback runs inside the call that asked for it; that
// timer counts as an operation of the socket, so a closing pipe waits for it as for the others.
#include <cstring>

#include "asyn_frame/asyn_frame.h"
#include "common/errcode.h"
#include "common/mempool_old.h"
#include "common/qv_debug_log.h"
#include "common/qv_string.h"
#include "http_data_pipe/http_data_pipe.h"
#include "http_data_pipe/http_tls.h"
#include "socket_proxy/socket_proxy.h"
#include "socket_proxy/speed_limit.h"

// One TLS record and its framing at most per socket receive; what one send carries.
#define HTTP_TLS_IN_SIZE (16384u + 512u)
#define HTTP_TLS_OUT_SIZE (16384u + 512u)

struct HTTP_PIPE_TLS {
  HTTP_TLS *_session;
  uint32_t _handshaking;
  uint32_t _receiving;  // a socket receive is outstanding
  uint32_t _sending;    // a socket send is outstanding
  uint32_t _eof;        // the peer closed its side
  uint32_t _cancelled;
  uint32_t _logged;
  uint32_t _timer;  // the no-delay answer of a receive
  int32_t _failed;  // a failure no operation has heard of yet
  // The pipe's receive.
  char *_recv_buffer;
  uint32_t _recv_len;
  uint32_t _recv_filled;
  uint32_t _recv_whole;
  uint32_t _recv_active;
  int32_t _recv_result;
  // The pipe's send.
  char *_send_buffer;
  uint32_t _send_len;
  uint32_t _send_active;
  socket_proxy_send_handler _send_handler;
  uint32_t _out_len;
  char _in[HTTP_TLS_IN_SIZE];
  char _out[HTTP_TLS_OUT_SIZE];
};

// Body bytes read ahead on a plain connection. A busy socket is read for all it holds in one
// operation (up to the receive block size), not one unit at a time, and the pipe's next
// receives take their bytes from here.
#define HTTP_AHEAD_SIZE SPEED_LIMIT_DEFAULT_RECV_BLOCK

struct HTTP_PIPE_AHEAD {
  uint32_t _start;  // the bytes held: _data[_start, _start + _held)
  uint32_t _held;
  uint32_t _receiving;  // a socket receive is outstanding
  uint32_t _direct;     // ... straight into the pipe's receive, for the whole of its rest
  uint32_t _timer;      // the no-delay answer of a receive served from what is held
  uint32_t _cancelled;
  int32_t _error;  // what the socket ended with after the bytes held
  uint64_t _unread;  // response bytes not read from the socket yet
  // The pipe's receive.
  char *_want;
  uint32_t _want_len;
  uint32_t _filled;
  int32_t _result;
  char _data[HTTP_AHEAD_SIZE];
};

namespace {

int32_t raw_send(HTTP_PIPE *pipe, char *buffer, uint32_t length,
                 socket_proxy_send_handler handler) {
  if (pipe->_mini_job_id != 0) {
    return socket_proxy_send_browser(pipe->_sock, buffer, length, handler, pipe);
  }
  return socket_proxy_send(pipe->_sock, buffer, length, handler, pipe);
}

int32_t raw_recv(HTTP_PIPE *pipe, char *buffer, uint32_t length, int32_t whole,
                 socket_proxy_recv_handler handler) {
  if (pipe->_mini_job_id != 0) {
    return whole ? socket_proxy_recv_browser(pipe->_sock, buffer, length, handler, pipe)
                 : socket_proxy_uncomplete_recv_browser(pipe->_sock, buffer, length, handler, pipe);
  }
  return whole ? socket_proxy_recv(pipe->_sock, buffer, length, handler, pipe)
               : socket_proxy_uncomplete_recv(pipe->_sock, buffer, length, handler, pipe);
}

bool is_tls_error(int32_t code) {
  return code == HTTP_ERR_TLS || code == HTTP_ERR_TLS_CERTIFICATE;
}

// Logs a TLS failure once per connection, with OpenSSL's reason.
void log_failure(HTTP_PIPE *pipe, int32_t code, const char *fallback) {
  HTTP_PIPE_TLS *t = pipe->_tls;
  if (!is_tls_error(code) || t->_logged) return;
  t->_logged = 1;
  const char *reason = http_tls_reason(t->_session);
  const URL_OBJECT *url = pipe->_use_redirect && pipe->_resource->_redirect_url != nullptr
                              ? pipe->_resource->_redirect_url
                              : &pipe->_resource->_url;
  qv_debug_log("https %s:%u: error %d: %s", url->host, url->port, code,
               reason[0] != '\0' ? reason : fallback);
}

// A callback of a cancelled connection: the pipe counts it towards its close.
int32_t closing(HTTP_PIPE *pipe, uint32_t pending) {
  const uint32_t total = pending + (pipe->_tls->_timer != 0 ? 1 : 0);
  return http_pipe_recv_dispatch(MSG_CANCELLED, total, nullptr, 0, pipe);
}

int32_t on_send(int32_t err, uint32_t pending, char *, uint32_t had, void *user);
int32_t on_recv(int32_t err, uint32_t pending, char *, uint32_t had, void *user);

// Sends what the session has written, unless a send is already out.
int32_t flush(HTTP_PIPE *pipe) {
  HTTP_PIPE_TLS *t = pipe->_tls;
  if (t->_sending) return 0;
  if (t->_out_len == 0) t->_out_len = http_tls_take_out(t->_session, t->_out, HTTP_TLS_OUT_SIZE);
  if (t->_out_len == 0) return 0;
  t->_sending = 1;
  int32_t ret = raw_send(pipe, t->_out, t->_out_len, on_send);
  if (ret != 0) t->_sending = 0;
  return ret;
}

// The end of a receive answered through a no-delay timer, whose own count is already off: the
// socket's operations are what is left outstanding.
void answer_deferred(HTTP_PIPE *pipe, bool cancelled, int32_t result, char *buffer,
                     uint32_t filled) {
  uint32_t pending = 0;
  socket_proxy_peek_op_count(pipe->_sock, DEVICE_SOCKET_TCP, &pending);
  if (cancelled) {
    http_pipe_recv_dispatch(MSG_CANCELLED, pending, nullptr, 0, pipe);
    return;
  }
  http_pipe_recv_dispatch(result, pending, buffer, filled, pipe);
}

void deferred_recv(const MSG_INFO *info, int32_t err, int32_t, uint32_t, uint32_t) {
  HTTP_PIPE *pipe = reinterpret_cast<HTTP_PIPE *>(info->_user_data);
  HTTP_PIPE_TLS *t = pipe->_tls;
  t->_timer = 0;
  answer_deferred(pipe, err == MSG_CANCELLED || t->_cancelled != 0, t->_recv_result,
                  t->_recv_buffer, t->_recv_filled);
}

// Ends the pipe's receive with `result` and the bytes it holds: at once inside a socket
// callback, else through the no-delay timer.
int32_t end_recv(HTTP_PIPE *pipe, int32_t result, bool in_callback, uint32_t pending) {
  HTTP_PIPE_TLS *t = pipe->_tls;
  t->_recv_active = 0;
  t->_recv_result = result;
  log_failure(pipe, result, "TLS record refused");
  if (in_callback) {
    return http_pipe_recv_dispatch(result, pending, t->_recv_buffer, t->_recv_filled, pipe);
  }
  return start_timer(deferred_recv, 1, 0, 0, reinterpret_cast<uintptr_t>(pipe), &t->_timer);
}

// Fills the pipe's receive from the session, asking the socket for more while it needs it.
int32_t pump_recv(HTTP_PIPE *pipe, bool in_callback, uint32_t pending) {
  HTTP_PIPE_TLS *t = pipe->_tls;
  while (true) {
    if (t->_failed != 0) {
      const int32_t failed = t->_failed;
      t->_failed = 0;
      return end_recv(pipe, failed, in_callback, pending);
    }
    if (t->_recv_filled == t->_recv_len || (!t->_recv_whole && t->_recv_filled > 0)) {
      return end_recv(pipe, 0, in_callback, pending);
    }
    uint32_t got = 0;
    int32_t ret = http_tls_read(t->_session, t->_recv_buffer + t->_recv_filled,
                                t->_recv_len - t->_recv_filled, &got);
    if (ret != 0) return end_recv(pipe, ret, in_callback, pending);
    if (got > 0) {
      t->_recv_filled += got;
      continue;
    }
    // The session may have an answer of its own to send (a key update).
    ret = flush(pipe);
    if (ret != 0) return end_recv(pipe, ret, in_callback, pending);
    if (t->_eof) return end_recv(pipe, HTTP_ERR_PEER_CLOSED, in_callback, pending);
    if (t->_receiving) return 0;
    t->_receiving = 1;
    ret = raw_recv(pipe, t->_in, HTTP_TLS_IN_SIZE, 0, on_recv);
    if (ret == 0) return 0;
    t->_receiving = 0;
    if (!in_callback) {
      // The pipe's own call fails with this, as a plain receive would.
      t->_recv_active = 0;
      return ret;
    }
    return end_recv(pipe, ret, in_callback, pending);
  }
}

int32_t handshake_failed(HTTP_PIPE *pipe, int32_t code, uint32_t pending, const char *why) {
  pipe->_tls->_handshaking = 0;
  log_failure(pipe, code, why);
  return http_pipe_handshake_done(pipe, code, pending);
}

// One step of the handshake after the peer's bytes came (or at its start).
int32_t handshake_step(HTTP_PIPE *pipe, bool in_callback, uint32_t pending) {
  HTTP_PIPE_TLS *t = pipe->_tls;
  int32_t ret = http_tls_handshake(t->_session);
  if (ret != 0 && ret != 1) return handshake_failed(pipe, ret, pending, "handshake refused");
  const int32_t sent = flush(pipe);
  if (sent != 0) {
    if (!in_callback) return sent;
    return handshake_failed(pipe, sent, pending, "");
  }
  if (ret == 1) {
    t->_handshaking = 0;
    return http_pipe_handshake_done(pipe, 0, pending);
  }
  if (t->_eof) {
    return handshake_failed(pipe, HTTP_ERR_TLS, pending,
                            "the server closed the connection during the handshake");
  }
  if (t->_receiving) return 0;
  t->_receiving = 1;
  ret = raw_recv(pipe, t->_in, HTTP_TLS_IN_SIZE, 0, on_recv);
  if (ret == 0) return 0;
  t->_receiving = 0;
  if (!in_callback) return ret;
  return handshake_failed(pipe, ret, pending, "");
}

// A failure of the socket under an https connection, for the operation in progress.
int32_t transport_failed(HTTP_PIPE *pipe, int32_t err, uint32_t pending) {
  HTTP_PIPE_TLS *t = pipe->_tls;
  if (t->_handshaking) return handshake_failed(pipe, err, pending, "");
  if (t->_recv_active) {
    t->_failed = err;
    return pump_recv(pipe, true, pending);
  }
  if (t->_send_active) {
    t->_send_active = 0;
    log_failure(pipe, err, "");
    return t->_send_handler(err, pending, t->_send_buffer, 0, pipe);
  }
  t->_failed = err;  // the next operation hears of it
  return 0;
}

int32_t on_send(int32_t err, uint32_t pending, char *, uint32_t had, void *user) {
  HTTP_PIPE *pipe = static_cast<HTTP_PIPE *>(user);
  HTTP_PIPE_TLS *t = pipe->_tls;
  t->_sending = 0;
  if (t->_cancelled || err == MSG_CANCELLED) return closing(pipe, pending);
  if (err != 0) return transport_failed(pipe, err, pending);
  if (had < t->_out_len) {
    memmove(t->_out, t->_out + had, t->_out_len - had);
    t->_out_len -= had;
  } else {
    t->_out_len = 0;
  }
  int32_t ret = flush(pipe);
  if (ret != 0) return transport_failed(pipe, ret, pending);
  if (!t->_sending && t->_send_active) {
    t->_send_active = 0;
    return t->_send_handler(0, pending, t->_send_buffer, t->_send_len, pipe);
  }
  return 0;
}

int32_t on_recv(int32_t err, uint32_t pending, char *, uint32_t had, void *user) {
  HTTP_PIPE *pipe = static_cast<HTTP_PIPE *>(user);
  HTTP_PIPE_TLS *t = pipe->_tls;
  t->_receiving = 0;
  if (t->_cancelled || err == MSG_CANCELLED) return closing(pipe, pending);
  if (had > 0) {
    int32_t ret = http_tls_feed(t->_session, t->_in, had);
    if (ret != 0) return transport_failed(pipe, ret, pending);
  }
  if (err == HTTP_ERR_PEER_CLOSED) {
    t->_eof = 1;
  } else if (err != 0) {
    return transport_failed(pipe, err, pending);
  }
  if (t->_handshaking) return handshake_step(pipe, true, pending);
  if (t->_recv_active) return pump_recv(pipe, true, pending);
  return 0;
}


// Read-ahead of plain body bytes.

uint32_t ahead_timer_count(const HTTP_PIPE *pipe) {
  return pipe->_ahead != nullptr && pipe->_ahead->_timer != 0 ? 1 : 0;
}

// Moves what is held into the pipe's receive.
void ahead_take(HTTP_PIPE_AHEAD *a) {
  uint32_t n = a->_want_len - a->_filled;
  if (a->_held < n) n = a->_held;
  if (n == 0) return;
  memcpy(a->_want + a->_filled, a->_data + a->_start, n);
  a->_filled += n;
  a->_start += n;
  a->_held -= n;
}

void ahead_deferred(const MSG_INFO *info, int32_t err, int32_t, uint32_t, uint32_t) {
  HTTP_PIPE *pipe = reinterpret_cast<HTTP_PIPE *>(info->_user_data);
  HTTP_PIPE_AHEAD *a = pipe->_ahead;
  a->_timer = 0;
  answer_deferred(pipe, err == MSG_CANCELLED || a->_cancelled != 0, a->_result, a->_want,
                  a->_filled);
}

int32_t ahead_on_recv(int32_t err, uint32_t pending, char *, uint32_t had, void *user);

// Reads the socket for the rest of the pipe's receive. When the socket already holds all of
// it, the read takes as much more of the response as fits, and it is done at once on the frame
// thread. Otherwise (a slow or throttled server) the rest is received whole, straight into the
// pipe's buffer: a read of whatever comes first would come back with a few bytes at a time and
// cost more wake-ups than it saves.
int32_t ahead_read(HTTP_PIPE *pipe) {
  HTTP_PIPE_AHEAD *a = pipe->_ahead;
  const uint32_t need = a->_want_len - a->_filled;
  a->_receiving = 1;
  int32_t ret;
  if (socket_proxy_readable_bytes(pipe->_sock) < need) {
    a->_direct = 1;
    ret = raw_recv(pipe, a->_want + a->_filled, need, 1, ahead_on_recv);
  } else {
    uint64_t length = sl_get_p2s_recv_block_size();
    if (length > HTTP_AHEAD_SIZE) length = HTTP_AHEAD_SIZE;
    if (a->_unread < length) length = a->_unread;
    if (length < need) length = need;
    a->_start = 0;
    a->_direct = 0;
    ret = raw_recv(pipe, a->_data, static_cast<uint32_t>(length), 0, ahead_on_recv);
  }
  if (ret != 0) a->_receiving = 0;
  return ret;
}

int32_t ahead_on_recv(int32_t err, uint32_t pending, char *, uint32_t had, void *user) {
  HTTP_PIPE *pipe = static_cast<HTTP_PIPE *>(user);
  HTTP_PIPE_AHEAD *a = pipe->_ahead;
  a->_receiving = 0;
  if (a->_cancelled || err == MSG_CANCELLED) {
    return http_pipe_recv_dispatch(MSG_CANCELLED, pending + ahead_timer_count(pipe), nullptr, 0,
                                   pipe);
  }
  a->_unread = had < a->_unread ? a->_unread - had : 0;
  if (a->_direct) {
    a->_filled += had;
  } else {
    a->_held = had;
    ahead_take(a);
  }
  if (err != 0) {
    // Bytes held past the receive go first; the failure comes with the receive that finds
    // nothing more.
    if (a->_held > 0) {
      a->_error = err;
      err = 0;
    }
    return http_pipe_recv_dispatch(err, pending, a->_want, a->_filled, pipe);
  }
  if (a->_filled == a->_want_len) {
    return http_pipe_recv_dispatch(0, pending, a->_want, a->_filled, pipe);
  }
  const int32_t ret = ahead_read(pipe);
  if (ret != 0) return http_pipe_recv_dispatch(ret, pending, a->_want, a->_filled, pipe);
  return 0;
}

}  // namespace

int32_t http_pipe_sock_recv_body(HTTP_PIPE *pipe, char *buffer, uint32_t length, uint64_t left) {
  HTTP_PIPE_AHEAD *a = pipe->_ahead;
  const bool in_use = a != nullptr && (a->_held > 0 || a->_error != 0);
  if (!in_use && (pipe->_tls != nullptr || left <= length || length > HTTP_AHEAD_SIZE)) {
    return http_pipe_sock_recv(pipe, buffer, length, 1);
  }
  if (a == nullptr) {
    void *mem = nullptr;
    int32_t ret = qv_malloc(sizeof(HTTP_PIPE_AHEAD), &mem);
    if (ret != 0) return ret;
    a = static_cast<HTTP_PIPE_AHEAD *>(mem);
    qv_memset(a, 0, offsetof(HTTP_PIPE_AHEAD, _data));
    pipe->_ahead = a;
  }
  if (a->_receiving || a->_timer != 0) return HTTP_ERR_WRONG_STATE;
  a->_want = buffer;
  a->_want_len = length;
  a->_filled = 0;
  a->_unread = left > a->_held ? left - a->_held : 0;
  ahead_take(a);
  if (a->_filled < length && a->_error == 0) return ahead_read(pipe);
  a->_result = a->_filled < length ? a->_error : 0;
  return start_timer(ahead_deferred, 1, 0, 0, reinterpret_cast<uintptr_t>(pipe), &a->_timer);
}

bool http_pipe_url_is_https(const HTTP_PIPE *pipe) {
  const HTTP_RESOURCE *res = pipe->_resource;
  const URL_OBJECT *url =
      pipe->_use_redirect && res->_redirect_url != nullptr ? res->_redirect_url : &res->_url;
  return url->type == QV_URL_TYPE_HTTPS;
}

int32_t http_pipe_tls_start(HTTP_PIPE *pipe, const char *host) {
  if (pipe->_tls != nullptr) return HTTP_ERR_WRONG_STATE;
  void *mem = nullptr;
  int32_t ret = qv_malloc(sizeof(HTTP_PIPE_TLS), &mem);
  if (ret != 0) return ret;
  HTTP_PIPE_TLS *t = static_cast<HTTP_PIPE_TLS *>(mem);
  qv_memset(t, 0, sizeof(*t));
  pipe->_tls = t;
  ret = http_tls_create(host, &t->_session);
  if (ret != 0) return ret;
  t->_handshaking = 1;
  return handshake_step(pipe, false, 0);
}

int32_t http_pipe_sock_recv(HTTP_PIPE *pipe, char *buffer, uint32_t length, int32_t whole) {
  HTTP_PIPE_TLS *t = pipe->_tls;
  if (t == nullptr) return raw_recv(pipe, buffer, length, whole, http_pipe_recv_dispatch);
  if (t->_recv_active || t->_handshaking || t->_timer != 0) return HTTP_ERR_WRONG_STATE;
  t->_recv_buffer = buffer;
  t->_recv_len = length;
  t->_recv_filled = 0;
  t->_recv_whole = whole ? 1 : 0;
  t->_recv_active = 1;
  return pump_recv(pipe, false, 0);
}

int32_t http_pipe_sock_send(HTTP_PIPE *pipe, char *buffer, uint32_t length,
                            socket_proxy_send_handler handler) {
  HTTP_PIPE_TLS *t = pipe->_tls;
  if (t == nullptr) return raw_send(pipe, buffer, length, handler);
  if (t->_send_active || t->_handshaking) return HTTP_ERR_WRONG_STATE;
  if (t->_failed != 0) {
    const int32_t failed = t->_failed;
    t->_failed = 0;
    return failed;
  }
  int32_t ret = http_tls_write(t->_session, buffer, length);
  if (ret != 0) {
    log_failure(pipe, ret, "TLS write refused");
    return ret;
  }
  t->_send_buffer = buffer;
  t->_send_len = length;
  t->_send_handler = handler;
  t->_send_active = 1;
  ret = flush(pipe);
  if (ret != 0) t->_send_active = 0;
  return ret;
}

uint32_t http_pipe_sock_op_count(HTTP_PIPE *pipe) {
  uint32_t count = 0;
  if (pipe->_sock >= 0) socket_proxy_peek_op_count(pipe->_sock, DEVICE_SOCKET_TCP, &count);
  if (pipe->_tls != nullptr && pipe->_tls->_timer != 0) ++count;
  count += ahead_timer_count(pipe);
  return count;
}

void http_pipe_sock_cancel(HTTP_PIPE *pipe) {
  if (pipe->_tls != nullptr) {
    pipe->_tls->_cancelled = 1;
    if (pipe->_tls->_timer != 0) cancel_timer(pipe->_tls->_timer);
  }
  if (pipe->_ahead != nullptr) {
    pipe->_ahead->_cancelled = 1;
    if (pipe->_ahead->_timer != 0) cancel_timer(pipe->_ahead->_timer);
  }
  if (pipe->_sock >= 0) socket_proxy_cancel(pipe->_sock, DEVICE_SOCKET_TCP);
}

void http_pipe_sock_close(HTTP_PIPE *pipe) {
  if (pipe->_sock >= 0) socket_proxy_close(pipe->_sock);
  pipe->_sock = -1;
  if (pipe->_tls != nullptr) {
    http_tls_destroy(&pipe->_tls->_session);
    qv_free(pipe->_tls);
    pipe->_tls = nullptr;
  }
  qv_free(pipe->_ahead);
  pipe->_ahead = nullptr;
}
