// A running frame with the socket proxy and the transfer layer (bound to 127.0.0.1, ephemeral
// ports), started once per fuzzing process; run_on_frame runs a call there and waits for it.
#pragma once
#include <arpa/inet.h>

#include <functional>
#include <future>

#include "asyn_frame/asyn_frame.h"
#include "asyn_frame/dns_reactor.h"
#include "asyn_frame/fs_reactor.h"
#include "asyn_frame/socket_reactor.h"
#include "common/qv_os.h"
#include "common/settings.h"
#include "interface/qv_network.h"
#include "p2p_transfer_layer/ptl_internal.h"
#include "socket_proxy/socket_proxy.h"

// The job lives on this stack and holds only a pointer to fn, so the wait at the end is what keeps
// both alive while the frame's thread uses them. Call it from another thread: the frame's own
// would block on a message it has yet to run.
inline void run_on_frame(const std::function<void()> &fn) {
  struct Job {
    const std::function<void()> *fn;
    std::promise<void> done;
  } job{&fn, {}};
  auto future = job.done.get_future();
  post_message_from_other_thread(
      [](void *arg) -> int32_t {
        auto *j = static_cast<Job *>(arg);
        (*j->fn)();
        // The last use of j, since the waiting caller may now return and end the job's life.
        j->done.set_value();
        return 0;
      },
      &job);
  future.wait();
}

inline void start_ptl_frame() {
  static bool started = false;
  if (started) return;
  started = true;
  vz_os_init();
  set_frame_reactor(FRAME_REACTOR_SOCKET, &g_socket_frame_reactor);
  set_frame_reactor(FRAME_REACTOR_FS, &g_fs_frame_reactor);
  set_frame_reactor(FRAME_REACTOR_DNS, &g_dns_frame_reactor);
  settings_initialize();
  settings_set_int_item("ptl_setting.udp_port", 0);
  settings_set_int_item("ptl_setting.tcp_port", 0);
  // Address and port pair with the datagram fuzzer's sender: a first byte of 1 gives port 9, this
  // server, while 2 gives 40002, a stranger.
  settings_set_str_item("p2p_setting.net_server_addr", "127.0.0.1");
  settings_set_int_item("p2p_setting.net_server_port", 9);
  qv_set_net_type(QV_NET_TYPE_WIFI);
  qv_set_local_ip(htonl(0x7F000001));
  ptl_set_local_peerid("PEERFUZZFUZZ003V");
  ptl_set_bind_ip(htonl(0x7F000001));
  start_asyn_frame(
      [](void *) -> int32_t {
        // A proxy failure is returned as it is, and the transfer layer is then not initialised.
        int32_t ret = init_socket_proxy_module();
        return ret == 0 ? init_ptl_modular() : ret;
      },
      nullptr, nullptr, nullptr);
}
