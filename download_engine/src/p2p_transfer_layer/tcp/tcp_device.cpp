// The transfer layer's TCP device over the socket proxy.
#include "p2p_transfer_layer/tcp/tcp_device.h"

#include <arpa/inet.h>

#include <new>

#include "asyn_frame/msg.h"
#include "common/mempool_old.h"
#include "common/settings.h"
#include "p2p_transfer_layer/ptl_internal.h"
#include "socket_proxy/socket_proxy.h"

namespace {

// While closing, the callbacks of the cancelled operations only count down; the last one closes
// the socket and tells the owner.
bool finish_if_closing(tcp_device *device, uint32_t pending) {
  if (!device->_closing) return false;
  if (pending == 0) {
    socket_proxy_close(device->_sock);
    ptl_device *owner = device->_owner;
    delete device;
    if (owner != nullptr && owner->_table->_closed != nullptr) owner->_table->_closed(owner);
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
  if (finish_if_closing(device, pending)) return 0;
  ptl_device *owner = device->_owner;
  if (owner->_table->_send != nullptr) owner->_table->_send(owner, errcode, sent);
  return 0;
}

int32_t on_recv(int32_t errcode, uint32_t pending, char *, uint32_t received, void *user) {
  auto *device = static_cast<tcp_device *>(user);
  if (finish_if_closing(device, pending)) return 0;
  ptl_report_recv(device->_owner, device->_recv_kind, errcode, received);
  return 0;
}

}  // namespace

int32_t tcp_device_create(tcp_device **out, ptl_device *owner, int32_t sock) {
  *out = nullptr;
  if (sock < 0) {
    int32_t encap = 0;
    settings_get_int_item("p2p.http_encap_state", &encap);
    int32_t ret = encap == 2 || ptl_is_wap() ? socket_proxy_create_http_client(&sock, QV_SOCK_STREAM)
                                             : socket_proxy_create(&sock, QV_SOCK_STREAM);
    if (ret != QV_SUCCESS) return ret;
  }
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
  int32_t ret = socket_proxy_send(device->_sock, buffer, len, on_send, device);
  if (ret != QV_SUCCESS) ptl_free_cmd_buffer(buffer);
  return ret;
}

int32_t tcp_device_recv(tcp_device *device, int32_t kind, char *buffer, uint32_t len) {
  device->_recv_kind = kind;
  return socket_proxy_recv(device->_sock, buffer, len, on_recv, device);
}

int32_t tcp_device_close(tcp_device *device) {
  if (device->_closing) return PTL_ERR_TCP_CLOSING;
  uint32_t count = 0;
  socket_proxy_peek_op_count(device->_sock, DEVICE_SOCKET_TCP, &count);
  if (count != 0) {
    device->_closing = true;
    socket_proxy_cancel(device->_sock, DEVICE_SOCKET_TCP);
    return PTL_ERR_TCP_CLOSING;
  }
  socket_proxy_close(device->_sock);
  delete device;
  return QV_SUCCESS;
}
