// A transfer-layer node in a process of its own, driven by text lines, for the two-process
// tests and the benchmark (header only, so that both can build it in). It runs a frame on the
// real clock with the socket proxy and the transfer layer bound to 127.0.0.1, and writes:
//   ready <udp port> <tcp port>                 once started
//   connected <code> <connect kind>             after "connect"
//   accepted <connect kind>                     a peer's first command was taken
//   serving <send bytes> <receive bytes>         after "serve", once it holds
//   done <bytes sent> <bytes received> <ok>     both directions finished (ok: data as expected)
//   closed <code>                               the connection ended with an error
// Input lines:
//   connect <capability> <peer id> <tcp port> <udp port> <send bytes> <receive bytes> [version]
//   serve <send bytes> <receive bytes>           what accepted connections exchange
//   quit
// Options: --peerid ID --server PORT (directory server on 127.0.0.1) --nat 0|1 --wap
//          --seq-counter N
#pragma once
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../../../testing/src/peer_node.h"
#include "asyn_frame/asyn_frame.h"
#include "asyn_frame/dns_reactor.h"
#include "asyn_frame/fs_reactor.h"
#include "asyn_frame/socket_reactor.h"
#include "common/qv_bytebuffer.h"
#include "common/qv_os.h"
#include "common/settings.h"
#include "interface/qv_network.h"
#include "p2p_transfer_layer/ptl_interface.h"
#include "p2p_transfer_layer/udt/udt_interface.h"
#include "socket_proxy/socket_proxy.h"

namespace ptl_peer {

constexpr uint32_t kChunk = 64u << 10;

struct Options {
  std::string peerid = "PEERAAAAAAAA003V";
  int server_port = 0;
  int nat = 0;
  bool wap = false;
  bool set_seq = false;
  uint32_t seq_counter = 0;
};

struct Conn {
  ptl_device *dev = nullptr;
  uint64_t to_send = 0, sent = 0, queued = 0, to_recv = 0, received = 0;
  bool ok = true;
  bool reported = false;
  char rbuf[kChunk];
  uint32_t rlen = 0;
  uint8_t dir_out = 0, dir_in = 0;  // 1: connector's stream, 2: acceptor's
};

inline Options g_opts;
inline int g_out = 1;
inline Conn *g_conn = nullptr;
inline uint64_t g_serve_send = 0, g_serve_recv = 0;

inline void say(const char *fmt, long long a = 0, long long b = 0, long long c = 0) {
  char line[128];
  int n = snprintf(line, sizeof line, fmt, a, b, c);
  if (n > 0) (void)!write(g_out, line, static_cast<size_t>(n));
}

inline uint8_t pattern(uint64_t i, uint8_t dir) {
  return static_cast<uint8_t>((i * 131u) ^ (i >> 9) ^ (dir * 0x5Au));
}

inline void maybe_done(Conn *c) {
  if (!c->reported && c->sent == c->to_send && c->received == c->to_recv) {
    c->reported = true;
    say("done %lld %lld %lld\n", static_cast<long long>(c->sent),
        static_cast<long long>(c->received), c->ok ? 1 : 0);
  }
}

inline void send_next(Conn *c) {
  if (c->queued >= c->to_send) return;
  uint32_t len = static_cast<uint32_t>(c->to_send - c->queued < kChunk ? c->to_send - c->queued
                                                                        : kChunk);
  char *buf = nullptr;
  uint32_t total = 0;
  if (ptl_malloc_cmd_buffer(c->dev, &buf, len, &total) != 0) return;
  char *p = buf + (total - len);
  for (uint32_t i = 0; i < len; ++i) p[i] = static_cast<char>(pattern(c->queued + i, c->dir_out));
  c->queued += len;
  if (ptl_send(c->dev, buf, total) != 0) say("closed %lld\n", -1);
}

inline void recv_next(Conn *c) {
  if (c->received >= c->to_recv) return;
  c->rlen = static_cast<uint32_t>(c->to_recv - c->received < kChunk ? c->to_recv - c->received
                                                                     : kChunk);
  if (ptl_recv_data(c->dev, c->rbuf, c->rlen, kChunk) != 0) say("closed %lld\n", -1);
}

inline int32_t on_send(ptl_device *dev, int32_t code, uint32_t) {
  auto *c = static_cast<Conn *>(dev->_user_data);
  if (code != 0) {
    say("closed %lld\n", code);
    return 0;
  }
  c->sent = c->queued;
  maybe_done(c);
  send_next(c);
  return 0;
}

inline int32_t on_recv(ptl_device *dev, int32_t code, uint32_t len) {
  auto *c = static_cast<Conn *>(dev->_user_data);
  if (code != 0) {
    say("closed %lld\n", code);
    return 0;
  }
  for (uint32_t i = 0; i < len; ++i) {
    if (static_cast<uint8_t>(c->rbuf[i]) != pattern(c->received + i, c->dir_in)) c->ok = false;
  }
  c->received += len;
  maybe_done(c);
  recv_next(c);
  return 0;
}

inline void start_streams(Conn *c) {
  send_next(c);
  recv_next(c);
  maybe_done(c);
}

inline int32_t on_connect(ptl_device *dev, int32_t code) {
  auto *c = static_cast<Conn *>(dev->_user_data);
  say("connected %lld %lld\n", code, dev->_connect_type);
  if (code != 0) return 0;
  start_streams(c);
  return 0;
}

inline int32_t on_closed(ptl_device *) { return 0; }

inline const PTL_DEVICE_CALLBACK_TABLE kTable = {on_connect, on_send, on_recv,
                                                 on_recv,    on_recv, on_closed};

inline int32_t acceptor(PTL_ACCEPT_RECORD *record, char *, uint32_t) {
  if (g_conn != nullptr) return -1;
  auto *c = new Conn();
  c->dev = ptl_accept_take(record);
  c->dev->_user_data = c;
  c->dev->_table = &kTable;
  c->to_send = g_serve_send;
  c->to_recv = g_serve_recv;
  c->dir_out = 2;
  c->dir_in = 1;
  g_conn = c;
  say("accepted %lld\n", c->dev->_connect_type);
  start_streams(c);
  return 0;
}

// The first command the connector sends: a peer-command header and five bytes.
inline void send_hello(Conn *c, int32_t version) {
  char *buf = nullptr;
  uint32_t total = 0;
  if (ptl_malloc_cmd_buffer(c->dev, &buf, 14, &total) != 0) return;
  char *p = buf + (total - 14);
  int32_t left = 14;
  qv_set_int32_to_lt(&p, &left, version);
  qv_set_int32_to_lt(&p, &left, 6);
  qv_set_int8(&p, &left, 100);
  qv_set_bytes(&p, &left, "hello", 5);
  ptl_send(c->dev, buf, total);
}

inline int32_t on_connect_hello(ptl_device *dev, int32_t code);
inline int32_t on_hello_sent(ptl_device *dev, int32_t code, uint32_t len);
inline const PTL_DEVICE_CALLBACK_TABLE kHelloTable = {on_connect_hello, on_hello_sent, on_recv,
                                                      on_recv,          on_recv,       on_closed};
inline int32_t g_hello_version = 62;

inline int32_t on_connect_hello(ptl_device *dev, int32_t code) {
  auto *c = static_cast<Conn *>(dev->_user_data);
  say("connected %lld %lld\n", code, dev->_connect_type);
  if (code != 0) return 0;
  send_hello(c, g_hello_version);
  // The answer to a refused first command is the connection's end: wait for it.
  if (g_hello_version < 42) {
    c->rlen = 1;
    c->to_recv = 1;
    ptl_recv_data(dev, c->rbuf, 1, kChunk);
  }
  return 0;
}

inline int32_t on_hello_sent(ptl_device *dev, int32_t code, uint32_t) {
  auto *c = static_cast<Conn *>(dev->_user_data);
  if (code != 0) {
    say("closed %lld\n", code);
    return 0;
  }
  if (g_hello_version < 42) return 0;
  dev->_table = &kTable;
  start_streams(c);
  return 0;
}

inline int32_t handle_line(void *arg) {
  auto *line = static_cast<std::string *>(arg);
  char peerid[32] = {0};
  int cap = 0, tcp = 0, udp = 0, version = 62;
  long long s = 0, r = 0;
  if (sscanf(line->c_str(), "connect %d %16s %d %d %lld %lld %d", &cap, peerid, &tcp, &udp, &s,
             &r, &version) >= 6 &&
      g_conn == nullptr) {
    auto *c = new Conn();
    c->to_send = static_cast<uint64_t>(s);
    c->to_recv = static_cast<uint64_t>(r);
    c->dir_out = 1;
    c->dir_in = 2;
    g_hello_version = version;
    g_conn = c;
    ptl_create_device(&c->dev, c, &kHelloTable);
    int32_t ret = ptl_connect(c->dev, static_cast<uint8_t>(cap), nullptr, 0, peerid,
                              htonl(0x7F000001), static_cast<uint16_t>(tcp),
                              static_cast<uint16_t>(udp));
    if (ret != 0) {
      say("connected %lld %lld\n", ret, c->dev->_connect_type);
      ptl_destroy_device(c->dev);
      delete c;
      g_conn = nullptr;
    }
  } else if (sscanf(line->c_str(), "serve %lld %lld", &s, &r) == 2) {
    g_serve_send = static_cast<uint64_t>(s);
    g_serve_recv = static_cast<uint64_t>(r);
    say("serving %lld %lld\n", s, r);
  }
  delete line;
  return 0;
}

inline int32_t frame_init(void *) {
  int32_t ret = init_socket_proxy_module();
  if (ret == 0) ret = init_ptl_modular();
  if (ret != 0) return ret;
  ptl_regiest_p2p_accept_func(acceptor);
  say("ready %lld %lld\n", ptl_get_local_udp_port(), ptl_get_local_tcp_port());
  return 0;
}

// Closes the connection, on the frame thread before the layer stops.
inline void close_connection() {
  if (g_conn != nullptr && g_conn->dev != nullptr) {
    if (ptl_close_device(g_conn->dev) == 0) ptl_destroy_device(g_conn->dev);
    g_conn->dev = nullptr;
  }
}

inline int32_t frame_uninit(void *) {
  uninit_ptl_modular();
  uninit_socket_proxy_module();
  return 0;
}

// Stops the layer and then the frame, and frees the connection.
inline void orderly_stop() {
  qvtest::stop_node(close_connection);
  delete g_conn;
  g_conn = nullptr;
}

}  // namespace ptl_peer

inline int ptl_peer_main(int argc, char **argv, int in_fd, int out_fd) {
  using namespace ptl_peer;
  g_out = out_fd;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--peerid" && i + 1 < argc) g_opts.peerid = argv[++i];
    else if (a == "--server" && i + 1 < argc) g_opts.server_port = atoi(argv[++i]);
    else if (a == "--nat" && i + 1 < argc) g_opts.nat = atoi(argv[++i]);
    else if (a == "--wap") g_opts.wap = true;
    else if (a == "--seq-counter" && i + 1 < argc) {
      g_opts.set_seq = true;
      g_opts.seq_counter = static_cast<uint32_t>(strtoul(argv[++i], nullptr, 0));
    }
  }
  if (vz_os_init() != 0) return 2;
  qvtest::set_up_loopback_node(
      g_opts.peerid, g_opts.server_port, g_opts.nat,
      g_opts.wap ? (QV_NET_TYPE_CELLULAR | QV_NET_TYPE_WAP_BIT) : QV_NET_TYPE_WIFI);
  if (g_opts.set_seq) udt_set_seq_counter(g_opts.seq_counter);
  if (start_asyn_frame(frame_init, nullptr, frame_uninit, nullptr) != 0) return 3;
  qvtest::post_input_lines(in_fd, handle_line);
  orderly_stop();
  force_close_ptl_modular_res();
  settings_uninitialize();
  vz_os_uninit();
  return 0;
}
