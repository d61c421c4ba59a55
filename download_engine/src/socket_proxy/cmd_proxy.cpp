// The command-proxy list.
#include "socket_proxy/cmd_proxy.h"

#include <list>
#include <vector>

#include "asyn_frame/msg.h"
#include "socket_proxy/socket_proxy.h"

namespace {

// Keeps a heap-allocated list of sockets with their queued commands and receive buffers, created
// by init and torn down by uninit; both may be called repeatedly, since the null pointer marks the
// stopped state.
struct CMD_PROXY {
  int32_t _sock;
  std::vector<std::vector<char>> _commands;      // queued, not yet sent
  std::vector<std::vector<char>> _recv_records;  // receive buffers
};

std::list<CMD_PROXY> *g_cmd_proxies = nullptr;

}  // namespace

int32_t init_cmd_proxy_module(void) {
  if (g_cmd_proxies == nullptr) g_cmd_proxies = new std::list<CMD_PROXY>();
  return QV_SUCCESS;
}

int32_t uninit_cmd_proxy_module(void) {
  if (g_cmd_proxies == nullptr) return QV_SUCCESS;
  for (CMD_PROXY &proxy : *g_cmd_proxies) {
    uint32_t outstanding = 0;
    // Cancel is issued only when the count could be read and is above zero; the close below
    // follows in either case.
    if (socket_proxy_peek_op_count(proxy._sock, DEVICE_SOCKET_TCP, &outstanding) == QV_SUCCESS &&
        outstanding > 0) {
      socket_proxy_cancel(proxy._sock, DEVICE_SOCKET_TCP);
    }
    socket_proxy_close(proxy._sock);
  }
  delete g_cmd_proxies;  // frees the queued commands and receive records
  g_cmd_proxies = nullptr;
  return QV_SUCCESS;
}
