// The transfer layer's TCP device over the socket proxy.
#include "p2p_transfer_layer/tcp/tcp_device.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>
#include <new>

#include "asyn_frame/asyn_frame.h"
#include "asyn_frame/msg.h"
#include "common/mempool_old.h"
#include "common/settings.h"
#include "p2p_transfer_layer/ptl_internal.h"
#include "socket_proxy/socket_proxy.h"

namespace {

void destroy(tcp_device *device) {
  delete[] device->_ahead;
  delete device;
}

// Closes the socket and frees the device; tells the owner when its close was answered with
// "closing".
void release(tcp_device *device) {
  socket_proxy_close(device->_sock);
  ptl_device *owner = device->_owner;
  const bool notify = device->_notify_closed;
  destroy(device);
  if (notify && owner != nullptr && owner->_table->_closed != nullptr)
    owner->_table->_closed(owner);
}

// While closing, the callbacks of the cancelled operations only count down; the last one closes
// the socket and tells the owner (or leaves that to a serving loop still running).
bool finish_if_closing(tcp_device *device, uint32_t pending) {
  if (!device->_closing) return false;
  if (pending == 0) {
    device->_ops_done = true;
    if (!device->_serving) release(device);
  }
  return true;
}

int32_t on_connect(int32_t errcode, uint32_t pending, void *user) {
  auto *device = static_cast<tcp_device *>(user);
  if (finish_if_closing(device, pending)) return 0;
  ptl_report_connect(device->_owner, errcode == QV_SUCCESS ? QV_SUCCESS : PTL_ERR_TCP_CONNECT);
  return 0;
}

int32_t on_send(int32_t errcode, uint32_t pending, char *buffer, uint32_t sent, void *user) {
  auto *device = static_cast<tcp_device *>(user);
  ptl_free_cmd_buffer(buffer);
  --device->_sends_queued;
  if (finish_if_closing(device, pending)) return 0;
  sent += device->_head_sent;
  device->_head_sent = 0;
  ptl_device *owner = device->_owner;
  if (owner->_table->_send != nullptr) owner->_table->_send(owner, errcode, sent);
  return 0;
}

// A send the socket took whole at once.
void on_send_timer(const MSG_INFO *info, int32_t err, int32_t, uint32_t, uint32_t) {
  if (err == MSG_CANCELLED) return;
  auto *device = reinterpret_cast<tcp_device *>(info->_user_data);
  device->_send_timer = 0;
  const uint32_t sent = device->_sent_now;
  device->_sent_now = 0;
  ptl_device *owner = device->_owner;
  if (owner->_table->_send != nullptr) owner->_table->_send(owner, QV_SUCCESS, sent);
}

// Moves buffered bytes into the owner's receive.
void take(tcp_device *device) {
  uint32_t n = device->_ahead_end - device->_ahead_begin;
  const uint32_t room = device->_want_len - device->_want_filled;
  if (n > room) n = room;
  if (n == 0) return;
  memcpy(device->_want_buffer + device->_want_filled, device->_ahead + device->_ahead_begin, n);
  device->_want_filled += n;
  device->_ahead_begin += n;
  if (device->_ahead_begin == device->_ahead_end) device->_ahead_begin = device->_ahead_end = 0;
}

int32_t on_recv(int32_t errcode, uint32_t pending, char *, uint32_t received, void *user);
void on_serve_timer(const MSG_INFO *info, int32_t err, int32_t, uint32_t, uint32_t);

// Asks the socket for what has arrived, into the (empty) read-ahead buffer.
int32_t read_ahead(tcp_device *device) {
  if (device->_ahead == nullptr) {
    device->_ahead = new (std::nothrow) char[TCP_DEVICE_READ_AHEAD];
    if (device->_ahead == nullptr) return QV_ERR_OUT_OF_MEMORY;
  }
  device->_ahead_begin = device->_ahead_end = 0;
  device->_reading = true;
  int32_t ret = socket_proxy_uncomplete_recv(device->_sock, device->_ahead, TCP_DEVICE_READ_AHEAD,
                                             on_recv, device);
  if (ret != QV_SUCCESS) device->_reading = false;
  return ret;
}

// Completes the owner's receives from the buffer, one after another (a receive the owner asks
// for inside its callback is served by this loop, not by a nested call), then reads on when the
// owner still waits. Nothing may touch the device after this returns.
void serve(tcp_device *device) {
  device->_serving = true;
  bool served = false, yield = false;
  while (device->_wanting && !device->_closing) {
    take(device);
    if (device->_want_filled < device->_want_len) break;
    // A command the owner sent from its last callback waits for the frame's next pass to
    // complete, and the owner's next command waits for that completion: the loop lets the pass
    // run first, so what the owner sends in answer to each command leaves as the command is
    // read rather than after the whole buffer.
    if (served && device->_send_timer != 0) {
      yield = true;
      break;
    }
    served = true;
    device->_wanting = false;
    ptl_report_recv(device->_owner, device->_recv_kind, QV_SUCCESS, device->_want_len);
  }
  device->_serving = false;
  if (device->_closing) {
    if (device->_ops_done) release(device);
    return;
  }
  if (!device->_wanting) return;
  if (yield) {
    int32_t ret = start_timer(on_serve_timer, 1, 0, 0, reinterpret_cast<uintptr_t>(device),
                              &device->_serve_timer);
    if (ret == QV_SUCCESS) return;
    device->_serve_timer = 0;
    device->_wanting = false;
    ptl_report_recv(device->_owner, device->_recv_kind, ret, device->_want_filled);
    return;
  }
  int32_t ret = read_ahead(device);
  if (ret != QV_SUCCESS) {
    device->_wanting = false;
    ptl_report_recv(device->_owner, device->_recv_kind, ret, device->_want_filled);
  }
}

int32_t on_recv(int32_t errcode, uint32_t pending, char *, uint32_t received, void *user) {
  auto *device = static_cast<tcp_device *>(user);
  device->_reading = false;
  if (finish_if_closing(device, pending)) return 0;
  if (errcode == QV_SUCCESS) {
    device->_ahead_end += received;
    device->_idle_timeouts = 0;
    serve(device);
    return 0;
  }
  if (!device->_wanting) return 0;
  // A read that timed out without a byte: the owner's receive is allowed the 20 s of an exact
  // receive, so the first time out reads on.
  if (errcode == MSG_TIMEOUT && ++device->_idle_timeouts < 2) {
    int32_t ret = read_ahead(device);
    if (ret == QV_SUCCESS) return 0;
    errcode = ret;
  }
  device->_wanting = false;
  ptl_report_recv(device->_owner, device->_recv_kind, errcode, device->_want_filled);
  return 0;
}

void on_serve_timer(const MSG_INFO *info, int32_t err, int32_t, uint32_t, uint32_t) {
  if (err == MSG_CANCELLED) return;
  auto *device = reinterpret_cast<tcp_device *>(info->_user_data);
  device->_serve_timer = 0;
  serve(device);
}

}  // namespace

int32_t tcp_device_create(tcp_device **out, ptl_device *owner, int32_t sock) {
  *out = nullptr;
  if (sock < 0) {
    int32_t encap = 0;
    settings_get_int_item("p2p.http_encap_state", &encap);
    int32_t ret = encap == 2 || ptl_is_wap()
                      ? socket_proxy_create_http_client(&sock, QV_SOCK_STREAM)
                      : socket_proxy_create(&sock, QV_SOCK_STREAM);
    if (ret != QV_SUCCESS) return ret;
  }
  // Peer commands are small and answered one by one: without this, Nagle's rule holds each
  // small command back until the previous one is acknowledged, and the peer's delayed
  // acknowledgements then set the pace of the whole exchange.
  int one = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto *device = new (std::nothrow) tcp_device{owner, sock, PTL_RECV_CMD, false};
  if (device == nullptr) {
    socket_proxy_close(sock);
    return QV_ERR_OUT_OF_MEMORY;
  }
  *out = device;
  return QV_SUCCESS;
}

int32_t tcp_device_connect(tcp_device *device, uint32_t ip, uint16_t port) {
  QV_SOCKADDR addr{QV_AF_INET, htons(port), ip};
  int32_t ret = socket_proxy_connect(device->_sock, &addr, on_connect, device);
  return ret == QV_SUCCESS ? QV_SUCCESS : PTL_ERR_TCP_CONNECT;
}

int32_t tcp_device_send(tcp_device *device, char *buffer, uint32_t len) {
  char *rest = buffer;
  uint32_t rest_len = len;
  // Only with no send of this device under way, so that no bytes overtake others. A failure of
  // the socket is left to the queued send, which meets it again and reports it as before.
  if (device->_sends_queued == 0 && device->_send_timer == 0 && len > 0) {
    uint32_t moved = 0;
    if (socket_proxy_send_now(device->_sock, buffer, len, &moved) == QV_SUCCESS && moved == len) {
      ptl_free_cmd_buffer(buffer);
      device->_sent_now = len;
      int32_t ret = start_timer(on_send_timer, 1, 0, 0, reinterpret_cast<uintptr_t>(device),
                                &device->_send_timer);
      if (ret != QV_SUCCESS) device->_send_timer = 0;
      return ret;
    }
    device->_head_sent = moved;
    rest += moved;
    rest_len -= moved;
  }
  if (rest != buffer) memmove(buffer, rest, rest_len);
  int32_t ret = socket_proxy_send(device->_sock, buffer, rest_len, on_send, device);
  if (ret != QV_SUCCESS) {
    device->_head_sent = 0;
    ptl_free_cmd_buffer(buffer);
    return ret;
  }
  ++device->_sends_queued;
  return QV_SUCCESS;
}

int32_t tcp_device_recv(tcp_device *device, int32_t kind, char *buffer, uint32_t len) {
  device->_recv_kind = kind;
  device->_wanting = true;
  device->_want_buffer = buffer;
  device->_want_len = len;
  device->_want_filled = 0;
  device->_idle_timeouts = 0;
  if (device->_serving) return QV_SUCCESS;  // the running loop serves it
  take(device);
  int32_t ret = QV_SUCCESS;
  if (device->_want_filled == device->_want_len) {
    ret = start_timer(on_serve_timer, 1, 0, 0, reinterpret_cast<uintptr_t>(device),
                      &device->_serve_timer);
    if (ret != QV_SUCCESS) device->_serve_timer = 0;
  } else if (!device->_reading) {
    ret = read_ahead(device);
  }
  if (ret != QV_SUCCESS) device->_wanting = false;
  return ret;
}

int32_t tcp_device_close(tcp_device *device) {
  if (device->_closing) return PTL_ERR_TCP_CLOSING;
  if (device->_serve_timer != 0) cancel_timer(device->_serve_timer);
  device->_serve_timer = 0;
  // A send the socket took at once is over: the owner that closes hears no more of it.
  if (device->_send_timer != 0) cancel_timer(device->_send_timer);
  device->_send_timer = 0;
  device->_wanting = false;
  uint32_t count = 0;
  socket_proxy_peek_op_count(device->_sock, DEVICE_SOCKET_TCP, &count);
  device->_closing = true;
  if (count != 0) {
    device->_notify_closed = true;
    socket_proxy_cancel(device->_sock, DEVICE_SOCKET_TCP);
    return PTL_ERR_TCP_CLOSING;
  }
  // Closed at once; a serving loop on the stack frees the device when it unwinds.
  device->_ops_done = true;
  if (!device->_serving) release(device);
  return QV_SUCCESS;
}
