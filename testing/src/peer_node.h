// What the peer programs of the P2P tests (testing/p2p_peer and the transfer-layer node of the
// two-process tests and benchmark) share: the frame set up as a transfer-layer node on 127.0.0.1,
// the loop that hands the lines read from their input to the frame thread, and the orderly stop.
// Header only: the programs build it in without linking the test helpers.
#pragma once
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "asyn_frame/asyn_frame.h"
#include "asyn_frame/dns_reactor.h"
#include "asyn_frame/fs_reactor.h"
#include "asyn_frame/socket_reactor.h"
#include "common/settings.h"
#include "interface/qv_network.h"
#include "p2p_transfer_layer/ptl_interface.h"

namespace qvtest {

// Sets the frame's reactors and the settings of a node bound to 127.0.0.1 with the peer id, on
// ports the system picks; server_port, when not 0, is the directory server's on 127.0.0.1, and
// nat the NAT kind the node takes itself to be behind.
inline void set_up_loopback_node(const std::string &peerid, int server_port, int nat,
                                 int32_t net_type) {
  set_frame_reactor(FRAME_REACTOR_SOCKET, &g_socket_frame_reactor);
  set_frame_reactor(FRAME_REACTOR_FS, &g_fs_frame_reactor);
  set_frame_reactor(FRAME_REACTOR_DNS, &g_dns_frame_reactor);
  settings_initialize();
  settings_set_int_item("ptl_setting.udp_port", 0);
  settings_set_int_item("ptl_setting.tcp_port", 0);
  if (server_port != 0) {
    settings_set_str_item("p2p_setting.net_server_addr", "127.0.0.1");
    settings_set_int_item("p2p_setting.net_server_port", server_port);
  }
  qv_set_net_type(net_type);
  qv_set_local_ip(htonl(0x7F000001));
  ptl_set_local_peerid(peerid.c_str());
  ptl_set_nat_override(nat);
  ptl_set_bind_ip(htonl(0x7F000001));
}

// Reads lines from fd until it ends or a line "quit", posting each other line to the frame
// thread as a new std::string that `handle` takes over.
inline void post_input_lines(int fd, ASYN_FRAME_CALL handle) {
  std::string pending;
  char buf[512];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return;
    pending.append(buf, static_cast<size_t>(n));
    size_t at;
    while ((at = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, at);
      pending.erase(0, at + 1);
      if (line == "quit") return;
      post_message_from_other_thread(handle, new std::string(line));
    }
  }
}

namespace peer_node_detail {
inline std::atomic<int> open_sockets{-1};
inline void (*close_connections)() = nullptr;

inline int32_t count_open(void *) {
  open_sockets.store(ptl_modular_sockets_open());
  return 0;
}

// Closes the program's connections and the layer, and counts its sockets still open.
inline int32_t stop_layer(void *) {
  close_connections();
  uninit_ptl_modular();
  return count_open(nullptr);
}
}  // namespace peer_node_detail

// Closes the connections (`close_connections`, on the frame thread) and the layer, waits (at most
// 2 s) until its sockets' cancelled operations have called back, and stops the frame: the frame
// stops with nothing of ours outstanding.
inline void stop_node(void (*close_connections)()) {
  peer_node_detail::open_sockets.store(-1);
  peer_node_detail::close_connections = close_connections;
  post_message_from_other_thread(peer_node_detail::stop_layer, nullptr);
  for (int i = 0; i < 200; ++i) {
    usleep(10000);
    if (peer_node_detail::open_sockets.load() == 0) break;
    post_message_from_other_thread(peer_node_detail::count_open, nullptr);
  }
  stop_asyn_frame();
}

}  // namespace qvtest
