// A peer that serves one file over the peer command protocol, for the engine's tests and
// benchmark: a process of its own on the transfer layer (its own frame on the real clock, bound to
// 127.0.0.1), never linked into the client. It writes the other side of the protocol (handshake
// response, interested response with ranges, unchoke and choke, data as versions 53, 58 and 62
// send it, refuse, cancel response), scripted by --mode, and can also call in with a handshake.
// Its commands are built here byte by byte, not with the engine's builders.
//
// Options: --file PATH (served) --peerid ID --version N (62) --server PORT (directory server on
//          127.0.0.1) --nat 0|1 --mode a,b,...
// Modes:   busy (handshake result 106), refuse-handshake (result 1), peerid17 (a peer-id count of
//          17), refuse (a refuse command instead of ranges), malformed (a command of version 50),
//          entries (ranges as entries 0x00 and 0x32), choke (choked after 40 units, unchoked
//          1.5 s later), hold (requests from the one for the file's start on held until none came
//          for 5 s, then counted), too-long (the first data one byte longer than its unit),
//          bad-position (a first answer at a wrong position, with wrong bytes, then the right one),
//          corrupt (every answer with a flipped byte), close-after-handshake (the connection closed
//          on the handshake, unanswered), cancel-drill (requests held until a cancel; the first of
//          them then answered ahead of the cancel response, later requests logged).
// Input lines: "call <tcp port> <gcid hex> <size>" (connect to 127.0.0.1 and send a handshake);
//              "quit".
// Output lines: ready <udp port> <tcp port>; handshake <gcid hex> <connect kind>; interested;
//               request <pos> (cancel-drill); held <n>; cancel; keepalive; call_resp <result>;
//               call_interested; choked; closed <code>.
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "../src/peer_bytes.h"
#include "../src/peer_node.h"
#include "asyn_frame/asyn_frame.h"
#include "asyn_frame/dns_reactor.h"
#include "asyn_frame/fs_reactor.h"
#include "asyn_frame/socket_reactor.h"
#include "common/qv_os.h"
#include "common/settings.h"
#include "interface/qv_network.h"
#include "p2p_transfer_layer/ptl_interface.h"
#include "socket_proxy/socket_proxy.h"

namespace {

constexpr uint32_t kUnit = 16384;

struct Options {
  std::string file;
  std::string peerid = "SERVEPEER000003V";
  int version = 62;
  int server_port = 0;
  int nat = 0;
  std::set<std::string> modes;
};

Options g_opts;
std::string g_data;

bool mode(const char *m) {
  return g_opts.modes.count(m) != 0;
}

void say(const std::string &line) {
  std::string l = line + "\n";
  (void)!write(1, l.data(), l.size());
}

// Little-endian command bytes.
using Bytes = qvtest::LeBytes;

uint32_t u32_at(const std::string &b, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i)
    v |= static_cast<uint32_t>(static_cast<uint8_t>(b[at + i])) << (8 * i);
  return v;
}
uint64_t u64_at(const std::string &b, size_t at) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i)
    v |= static_cast<uint64_t>(static_cast<uint8_t>(b[at + i])) << (8 * i);
  return v;
}

// A command of the given version: header {version, body length, type} and the body.
std::string command(int version, uint8_t type, const std::string &body) {
  return Bytes().i32(version).i32(static_cast<int64_t>(body.size()) + 1).i8(type).raw(body).s;
}

using qvtest::hex;
using qvtest::unhex;

struct Conn {
  ptl_device *dev = nullptr;
  std::deque<std::string> out;
  bool sending = false;
  char head[9];
  std::string body;
  uint32_t want = 0;
  bool in_body = false;
  bool calling = false;  // this side called in
  bool answered_first = false;
  std::deque<std::pair<uint64_t, uint64_t>> held;
  bool holding = false;
  bool hold_done = false;
  bool choked = false;
  uint32_t served = 0;
  bool choke_done = false;
  bool too_long_done = false;
  bool bad_position_done = false;
  uint32_t timer = 0;
  bool closed = false;
};

std::set<Conn *> g_conns;

// Commands waiting are sent together, in order, up to about 256 KiB a send, as a peer streaming
// its answers would: one send per command would make this peer, not the engine, set the pace.
// Each is copied once, straight into the send buffer.
void send_next(Conn *c) {
  if (c->sending || c->out.empty() || c->closed) return;
  size_t count = 1, size = c->out.front().size();
  while (count < c->out.size() && size + c->out[count].size() <= 256 * 1024) {
    size += c->out[count].size();
    ++count;
  }
  char *buf = nullptr;
  uint32_t total = 0;
  if (ptl_malloc_cmd_buffer(c->dev, &buf, static_cast<uint32_t>(size), &total) != 0) return;
  char *at = buf + (total - size);
  for (; count > 0; --count) {
    memcpy(at, c->out.front().data(), c->out.front().size());
    at += c->out.front().size();
    c->out.pop_front();
  }
  c->sending = true;
  if (ptl_send(c->dev, buf, total) != 0) {
    c->sending = false;
    say("closed -1");
  }
}

void queue(Conn *c, std::string cmd) {
  c->out.push_back(std::move(cmd));
  send_next(c);
}

void close_conn(Conn *c, int code) {
  if (c->closed) return;
  c->closed = true;
  say("closed " + std::to_string(code));
}

std::string handshake_resp(int result) {
  const int v = g_opts.version;
  Bytes b;
  b.i8(result);
  if (result != 0) return command(v, 101, b.s);
  if (mode("peerid17")) {
    b.i32(17).raw(g_opts.peerid + "X");
  } else {
    b.i32(16).raw(g_opts.peerid);
  }
  b.i32(339967);
  if (v > 51) b.i64(0).i64(0).i8(1);
  if (v > 54) b.i32(0).i32(0).i32(0).i32(0);
  if (v > 57) b.i32(0);
  if (v > 58) b.i32(4);
  if (v > 59) b.i8(0).i32(3).raw("abc");
  return command(v, 101, b.s);
}

std::string interested_resp() {
  Bytes b;
  b.i8(0);
  uint64_t size = g_data.size();
  if (mode("entries")) {
    // {0, 0}, then the whole file as 2 start bytes and 3 length bytes.
    b.i32(2).i8(0x00).i8(0x32).i8(0).i8(0);
    b.i8(static_cast<int>(size & 0xFF))
        .i8(static_cast<int>((size >> 8) & 0xFF))
        .i8(static_cast<int>((size >> 16) & 0xFF));
  } else {
    b.i32(1).i8(0x88).i64(0).i64(size);
  }
  return command(g_opts.version, 103, b.s);
}

// Built whole in one string, the data copied once from the served file.
std::string data_cmd(uint64_t pos, std::string_view data) {
  const int v = g_opts.version;
  // The body after the type byte: the result, position and length, the data, the trailer.
  const size_t body = 1 + (v > 53 ? 12 : 0) + data.size() + (v >= 58 ? 25 : 0);
  Bytes b;
  b.s.reserve(9 + body);
  b.i32(v).i32(static_cast<int64_t>(body) + 1).i8(107).i8(0);
  if (v > 53) b.i64(pos).i32(static_cast<int64_t>(data.size()));
  b.s.append(data);
  if (v >= 58) b.s.append(25, 'T');
  return std::move(b.s);
}

void on_unchoke_timer(const MSG_INFO *info, int32_t err, int32_t, uint32_t, uint32_t) {
  if (err == MSG_CANCELLED) return;
  auto *c = reinterpret_cast<Conn *>(info->_user_data);
  c->timer = 0;
  c->choked = false;
  queue(c, command(g_opts.version, 114, ""));
}

void answer(Conn *c, uint64_t pos, uint64_t len) {
  if (pos >= g_data.size()) return;
  if (len > g_data.size() - pos) len = g_data.size() - pos;
  std::string_view data(g_data.data() + pos, len);
  std::string changed;  // the answer's bytes when a mode alters them
  if (mode("too-long") && !c->too_long_done) {
    c->too_long_done = true;
    changed = std::string(data) + 'X';
    data = changed;
  }
  if (mode("bad-position") && !c->bad_position_done) {
    c->bad_position_done = true;
    std::string wrong(data.size(), '\x5A');
    queue(c, data_cmd(pos + 7 * kUnit, wrong));
  }
  if (mode("corrupt")) {
    if (changed.empty()) changed = std::string(data);
    changed[changed.size() / 2] ^= 0x5A;
    data = changed;
  }
  queue(c, data_cmd(pos, data));
  ++c->served;
  if (mode("choke") && !c->choke_done && c->served == 40) {
    c->choke_done = true;
    c->choked = true;
    say("choked");
    queue(c, command(g_opts.version, 113, ""));
    start_timer(on_unchoke_timer, 1, 1500, 0, reinterpret_cast<uintptr_t>(c), &c->timer);
  }
}

void on_hold_timer(const MSG_INFO *info, int32_t err, int32_t, uint32_t, uint32_t) {
  if (err == MSG_CANCELLED) return;
  auto *c = reinterpret_cast<Conn *>(info->_user_data);
  c->timer = 0;
  if (c->closed) return;
  say("held " + std::to_string(c->held.size()));
  c->holding = false;
  c->hold_done = true;
  while (!c->held.empty()) {
    auto r = c->held.front();
    c->held.pop_front();
    answer(c, r.first, r.second);
  }
}

void handle(Conn *c, const std::string &cmd) {
  const uint8_t type = static_cast<uint8_t>(cmd[8]);
  switch (type) {
    case 101:
      say("call_resp " + std::to_string(static_cast<uint8_t>(cmd[9])));
      break;
    case 102:
      if (c->calling) say("call_interested");
      say("interested");
      if (mode("refuse")) {
        queue(c, command(g_opts.version, 112, ""));
        break;
      }
      if (mode("malformed")) {
        queue(c, command(50, 103, std::string(5, '\0')));
        break;
      }
      queue(c, interested_resp());
      if (g_opts.version > 57) queue(c, command(g_opts.version, 114, ""));
      break;
    case 105:
      say("keepalive");
      break;
    case 106: {
      if (cmd.size() < 26) break;
      uint64_t pos = u64_at(cmd, 10);
      uint64_t len = u64_at(cmd, 18);
      if (c->choked) break;  // requests of a choked peer are dropped
      if (mode("cancel-drill")) {
        if (!c->hold_done) {
          c->held.emplace_back(pos, len);
          say("held " + std::to_string(c->held.size()));
          break;
        }
        say("request " + std::to_string(pos));
      }
      // From the request for the file's start on, requests are held until none has come for
      // 5 s (longer than the dispatcher's 2 s cycle): their count is the most the engine keeps
      // outstanding.
      if (mode("hold") && !c->hold_done && (c->holding || pos == 0)) {
        c->holding = true;
        if (c->timer != 0) cancel_timer(c->timer);
        start_timer(on_hold_timer, 1, 5000, 0, reinterpret_cast<uintptr_t>(c), &c->timer);
        c->held.emplace_back(pos, len);
        break;
      }
      answer(c, pos, len);
      break;
    }
    case 108:
      say("cancel");
      if (mode("cancel-drill") && !c->held.empty()) {
        // The unit in flight still arrives, ahead of the cancel response.
        auto first = c->held.front();
        c->holding = false;
        c->hold_done = true;
        c->held.clear();
        answer(c, first.first, first.second);
      }
      c->held.clear();
      queue(c, command(g_opts.version, 109, ""));
      break;
    default:
      break;
  }
}

int32_t read_header(Conn *c) {
  c->in_body = false;
  return ptl_recv_cmd(c->dev, c->head, 9, 9);
}

int32_t on_connect(ptl_device *dev, int32_t code);
int32_t on_send(ptl_device *dev, int32_t code, uint32_t) {
  auto *c = static_cast<Conn *>(dev->_user_data);
  c->sending = false;
  if (code != 0) {
    close_conn(c, code);
    return 0;
  }
  send_next(c);
  return 0;
}

int32_t on_recv(ptl_device *dev, int32_t code, uint32_t) {
  auto *c = static_cast<Conn *>(dev->_user_data);
  if (c->closed) return 0;
  if (code != 0) {
    close_conn(c, code);
    return 0;
  }
  if (!c->in_body) {
    uint32_t body = u32_at(std::string(c->head, 9), 4);
    if (body < 1 || body > 65536) {
      close_conn(c, -1);
      return 0;
    }
    c->want = body - 1;
    c->body.assign(c->head, 9);
    if (c->want == 0) {
      handle(c, c->body);
      read_header(c);
      return 0;
    }
    c->in_body = true;
    c->body.resize(9 + c->want);
    ptl_recv_cmd(dev, &c->body[9], c->want, c->want);
    return 0;
  }
  handle(c, c->body);
  read_header(c);
  return 0;
}

int32_t on_closed(ptl_device *) {
  return 0;
}

const PTL_DEVICE_CALLBACK_TABLE kTable = {on_connect, on_send, on_recv,
                                          on_recv,    on_recv, on_closed};

int32_t acceptor(PTL_ACCEPT_RECORD *record, char *cmd, uint32_t len) {
  std::string first(cmd, len);
  if (len < 38 || static_cast<uint8_t>(first[8]) != 100) return -1;
  if (mode("close-after-handshake")) {
    say("handshake " + hex(first.substr(18, 20)) + " closed");
    return -1;
  }
  auto *c = new Conn();
  c->dev = ptl_accept_take(record);
  c->dev->_user_data = c;
  c->dev->_table = &kTable;
  say("handshake " + hex(first.substr(18, 20)) + " " + std::to_string(c->dev->_connect_type));
  g_conns.insert(c);
  int result = mode("busy") ? 106 : mode("refuse-handshake") ? 1 : 0;
  queue(c, handshake_resp(result));
  read_header(c);
  return 0;
}

// The handshake this peer sends when it calls in, laid out as version 62 writes it.
std::string handshake(const std::string &gcid, uint64_t size) {
  std::string addr = "127.0.0.1";
  Bytes b;
  b.i32(static_cast<int64_t>(0x80001234u)).i8(1).i32(20).raw(gcid).i64(size).i8(1).i32(16);
  b.raw(g_opts.peerid).i32(static_cast<int64_t>(addr.size())).raw(addr);
  b.i32(ptl_get_local_tcp_port()).i32(339967).i64(0).i64(0).i8(1);
  b.i32(0).i32(0).i32(0).i32(0).i32(105).i32(4).i8(0).i32(0);
  return command(62, 100, b.s);
}

struct CallArgs {
  std::string gcid;
  uint64_t size;
};
std::map<Conn *, CallArgs> g_calls;

int32_t on_connect(ptl_device *dev, int32_t code) {
  auto *c = static_cast<Conn *>(dev->_user_data);
  if (code != 0) {
    close_conn(c, code);
    return 0;
  }
  CallArgs a = g_calls[c];
  queue(c, handshake(a.gcid, a.size));
  read_header(c);
  return 0;
}

int32_t handle_line(void *arg) {
  auto *line = static_cast<std::string *>(arg);
  unsigned port = 0;
  char gcid[64] = {0};
  unsigned long long size = 0;
  if (sscanf(line->c_str(), "call %u %40s %llu", &port, gcid, &size) == 3) {
    auto *c = new Conn();
    c->calling = true;
    g_conns.insert(c);
    g_calls[c] = CallArgs{unhex(gcid), size};
    ptl_create_device(&c->dev, c, &kTable);
    if (ptl_connect(c->dev, 0, nullptr, 0, "ENGINEPEER00003V", htonl(0x7F000001),
                    static_cast<uint16_t>(port), 0) != 0) {
      close_conn(c, -1);
    }
  }
  delete line;
  return 0;
}

int32_t frame_init(void *) {
  int32_t ret = init_socket_proxy_module();
  if (ret == 0) ret = init_ptl_modular();
  if (ret != 0) return ret;
  ptl_regiest_p2p_accept_func(acceptor);
  say("ready " + std::to_string(ptl_get_local_udp_port()) + " " +
      std::to_string(ptl_get_local_tcp_port()));
  return 0;
}

// Closes the connections (their timers cancelled), on the frame thread before the layer stops.
void close_connections() {
  for (Conn *c : g_conns) {
    if (c->timer != 0) cancel_timer(c->timer);
    c->timer = 0;
    c->closed = true;
    if (c->dev != nullptr && ptl_close_device(c->dev) == 0) {
      ptl_destroy_device(c->dev);
      c->dev = nullptr;
    }
  }
}

int32_t frame_uninit(void *) {
  uninit_ptl_modular();
  uninit_socket_proxy_module();
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    std::string v = argv[i + 1];
    if (a == "--file")
      g_opts.file = v;
    else if (a == "--peerid")
      g_opts.peerid = v;
    else if (a == "--version")
      g_opts.version = atoi(v.c_str());
    else if (a == "--server")
      g_opts.server_port = atoi(v.c_str());
    else if (a == "--nat")
      g_opts.nat = atoi(v.c_str());
    else if (a == "--mode") {
      std::stringstream s(v);
      std::string m;
      while (std::getline(s, m, ',')) g_opts.modes.insert(m);
    }
  }
  if (!g_opts.file.empty()) {
    // Read at its size in one call: a stream grown by doubling takes tens of seconds for a
    // 256 MiB file on a loaded machine, past the time the benchmark waits for "ready".
    std::ifstream in(g_opts.file, std::ios::binary | std::ios::ate);
    g_data.resize(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(g_data.data(), static_cast<std::streamsize>(g_data.size()));
  }
  if (vz_os_init() != 0) return 2;
  qvtest::set_up_loopback_node(g_opts.peerid, g_opts.server_port, g_opts.nat, QV_NET_TYPE_WIFI);
  if (start_asyn_frame(frame_init, nullptr, frame_uninit, nullptr) != 0) return 3;
  qvtest::post_input_lines(0, handle_line);
  qvtest::stop_node(close_connections);
  force_close_ptl_modular_res();
  for (Conn *c : g_conns) delete c;
  settings_uninitialize();
  vz_os_uninit();
  return 0;
}
