// Brokers. Active (connect kinds 9 and 11, this node public): ask the peer's super node to make
// the peer dial this node, over reliable UDP to a SYN whose destination port is the broker
// number, or over TCP with a transfer-layer control command naming it. Passive (relayed broker
// requests from this node's own super node): dial the requester.
#include <arpa/inet.h>

#include <cstring>
#include <list>
#include <map>
#include <new>

#include "asyn_frame/asyn_frame.h"
#include "common/mempool_old.h"
#include "interface/qv_time.h"
#include "p2p_transfer_layer/ptl_cmd_builder.h"
#include "p2p_transfer_layer/ptl_cmd_extractor.h"
#include "p2p_transfer_layer/ptl_cmd_sender.h"
#include "p2p_transfer_layer/ptl_internal.h"
#include "p2p_transfer_layer/tcp/tcp_device.h"
#include "socket_proxy/socket_proxy.h"

namespace {

// Counted from the moment the super node is found, the request goes out at 0, 6 and 12 seconds,
// and the third timer call at 18 seconds fails the connect.
#define BROKER_PERIOD_MS 6000u
#define BROKER_MAX_RESENDS 2u
// Age at which a passive UDP entry is swept. The sweep runs only when
// ptl_passive_udp_broker_closed is called, so an entry can outlive this limit.
#define PASSIVE_UDP_BROKER_MAX_AGE_S 600u

// A connect waiting for the peer to dial in. _sn_port stays 0 until the super node is known, and
// the take-over functions read that as "no request sent yet". _timer is 0 while no timer runs.
struct ACTIVE_BROKER {
  ptl_device *_device;
  uint32_t _seq;
  bool _udp;
  uint32_t _retry;
  uint32_t _timer;
  uint32_t _sn_ip;
  uint16_t _sn_port;
  char _peerid[PTL_PEERID_LEN];
};

// One outgoing dial to a requester. The socket layer writes the answer into _resp after the
// receive call has returned, so the broker must live until that callback.
struct PASSIVE_TCP_BROKER {
  int32_t _sock;
  uint32_t _seq;
  uint32_t _ip;
  uint16_t _port;
  char _resp[PTL_TRANSFER_LAYER_CONTROL_RESP_LEN];
};

// Remembers a relayed request so that a repeat doesn't dial twice. The connection itself is held
// by an accept record.
struct PASSIVE_UDP_BROKER {
  uint32_t _seq;
  uint32_t _ip;
  uint16_t _port;
  uint32_t _time_s;
  char _peerid[PTL_PEERID_LEN];
};

bool g_started = false;
uint32_t g_seq_counter = 0;
std::map<uint32_t, ACTIVE_BROKER *> *g_active_udp = nullptr;
std::map<uint32_t, ACTIVE_BROKER *> *g_active_tcp = nullptr;
std::list<PASSIVE_TCP_BROKER *> *g_passive_tcp = nullptr;
std::list<PASSIVE_UDP_BROKER *> *g_passive_udp = nullptr;

// UDP and TCP brokers have separate maps, so the same number may be in use in both at once.
std::map<uint32_t, ACTIVE_BROKER *> *set_of(const ACTIVE_BROKER *broker) {
  return broker->_udp ? g_active_udp : g_active_tcp;
}

// Undoes whatever the broker has started. The timer and the super node lookup both hold its
// pointer, so they are cancelled before the delete. The device is not told; fail_active does that.
void drop_active(ACTIVE_BROKER *broker) {
  set_of(broker)->erase(broker->_seq);
  if (broker->_timer != 0) cancel_timer(broker->_timer);
  ptl_cancel_peersn(broker);
  delete broker;
}

// The device pointer is saved because the drop frees the broker. Reporting comes last, so a
// callback that closes the device or starts another connect finds no trace of this broker.
void fail_active(ACTIVE_BROKER *broker, int32_t code) {
  ptl_device *device = broker->_device;
  drop_active(broker);
  if (device != nullptr) ptl_report_connect(device, code);
}

void send_request(ACTIVE_BROKER *broker) {
  if (broker->_udp) {
    ptl_send_udp_broker_req_cmd(broker->_seq, broker->_peerid, broker->_sn_ip, broker->_sn_port);
  } else {
    ptl_send_broker2_req_cmd(broker->_seq, broker->_peerid, broker->_sn_ip, broker->_sn_port);
  }
}

void on_active_timer(const MSG_INFO *info, int32_t errcode, int32_t, uint32_t, uint32_t) {
  // A cancelled timer comes from drop_active, which deletes the broker, so the user data must not
  // be read here.
  if (errcode == MSG_CANCELLED) return;
  auto *broker = reinterpret_cast<ACTIVE_BROKER *>(info->_user_data);
  ++broker->_retry;
  if (broker->_retry > BROKER_MAX_RESENDS) {
    fail_active(broker, PTL_ERR_FAILED);
    return;
  }
  send_request(broker);
}

void on_sn_found(int32_t errcode, uint32_t ip, uint16_t port, void *user) {
  auto *broker = static_cast<ACTIVE_BROKER *>(user);
  // When the lookup was stopped the broker is not touched, as it may already be gone.
  if (errcode == PTL_ERR_STOPPED) return;
  if (errcode != QV_SUCCESS) {
    fail_active(broker, errcode);
    return;
  }
  // The address is stored before sending because send_request reads it from the broker. From here
  // on a SYN or control command naming this number is accepted. The timer is endless and runs
  // until drop_active cancels it.
  broker->_sn_ip = ip;
  broker->_sn_port = port;
  send_request(broker);
  start_timer(on_active_timer, MSG_NOTICE_ENDLESS, BROKER_PERIOD_MS, 0,
              reinterpret_cast<uintptr_t>(broker), &broker->_timer);
}

// Returns an error for a connect that never started, and then reports nothing through the device.
// After success the outcome comes later through ptl_report_connect or, for UDP, from the
// connection a SYN brings.
int32_t start_active(ptl_device *device, const char *peerid, bool udp) {
  if (!g_started) return PTL_ERR_FAILED;
  auto *broker = new (std::nothrow) ACTIVE_BROKER();
  if (broker == nullptr) return QV_ERR_OUT_OF_MEMORY;
  broker->_device = device;
  broker->_udp = udp;
  memcpy(broker->_peerid, peerid, PTL_PEERID_LEN);
  // Broker numbers are 16-bit: a UDP broker's number travels as a virtual port.
  do {
    // Number 0 is skipped because ptl_accept_udt_syn reads destination port 0 as an ordinary
    // connection. With the counter at 65535 this broker gets 65535; the next value masks to 0 and
    // is passed over, so the following one gets 1.
    broker->_seq = g_seq_counter++ & 0xFFFFu;
  } while (broker->_seq == 0 || set_of(broker)->count(broker->_seq) != 0);
  set_of(broker)->emplace(broker->_seq, broker);
  int32_t ret = ptl_get_peersn(peerid, on_sn_found, broker);
  if (ret != QV_SUCCESS) drop_active(broker);
  return ret;
}

// ---- passive TCP broker ----

void drop_passive_tcp(PASSIVE_TCP_BROKER *broker, bool close_socket) {
  // Pass false for close_socket when the socket is being handed on. With true it is closed only if
  // no operation is still registered on it.
  g_passive_tcp->remove(broker);
  if (close_socket && broker->_sock >= 0) {
    uint32_t count = 0;
    socket_proxy_peek_op_count(broker->_sock, DEVICE_SOCKET_TCP, &count);
    if (count == 0) socket_proxy_close(broker->_sock);
  }
  delete broker;
}

int32_t on_passive_resp(int32_t errcode, uint32_t, char *, uint32_t, void *user) {
  auto *broker = static_cast<PASSIVE_TCP_BROKER *>(user);
  TRANSFER_LAYER_CONTROL_RESP_CMD resp{};
  // A result that arrives after the stop counts as a failure, so the socket is closed and not
  // turned into a new connection.
  if (errcode == QV_SUCCESS && !g_started) errcode = PTL_ERR_STOPPED;
  if (errcode == QV_SUCCESS) {
    errcode = ptl_extract_transfer_layer_control_resp_cmd(broker->_resp, sizeof broker->_resp,
                                                          &resp);
  }
  if (errcode != QV_SUCCESS || resp._result != 1) {
    drop_passive_tcp(broker, true);
    return 0;
  }
  // The socket is copied out before the broker is freed. Although this node dialled, it now acts
  // as the accepting side: the accept record waits for the requester's first command on the same
  // socket.
  int32_t sock = broker->_sock;
  drop_passive_tcp(broker, false);
  if (ptl_accept_tcp_socket(sock, PTL_CONNECT_TCP_FOR_BROKER) != QV_SUCCESS) {
    socket_proxy_close(sock);
  }
  return 0;
}

int32_t on_passive_sent(int32_t errcode, uint32_t, char *buffer, uint32_t, void *user) {
  auto *broker = static_cast<PASSIVE_TCP_BROKER *>(user);
  // The command buffer is ours again once the send has ended, whether or not it succeeded.
  // on_passive_connected frees it only when the send could not be started.
  qv_free(buffer);
  if (errcode != QV_SUCCESS || !g_started ||
      socket_proxy_recv(broker->_sock, broker->_resp, sizeof broker->_resp, on_passive_resp,
                        broker) != QV_SUCCESS) {
    drop_passive_tcp(broker, true);
  }
  return 0;
}

// First step of the passive TCP exchange: connect, send the control command naming the broker
// number, then read the answer. Each step is started by the callback of the one before, and a
// failure at any of them drops the broker.
int32_t on_passive_connected(int32_t errcode, uint32_t, void *user) {
  auto *broker = static_cast<PASSIVE_TCP_BROKER *>(user);
  if (errcode != QV_SUCCESS || !g_started) {
    drop_passive_tcp(broker, true);
    return 0;
  }
  TRANSFER_LAYER_CONTROL_CMD cmd{broker->_seq, 0};
  char *buffer = nullptr;
  uint32_t len = 0;
  if (ptl_build_transfer_layer_control_cmd(&buffer, &len, &cmd) != QV_SUCCESS) {
    drop_passive_tcp(broker, true);
    return 0;
  }
  if (socket_proxy_send(broker->_sock, buffer, len, on_passive_sent, broker) != QV_SUCCESS) {
    qv_free(buffer);
    drop_passive_tcp(broker, true);
  }
  return 0;
}

uint32_t now_s() {
  uint32_t now = 0;
  qv_time(&now);
  return now;
}

}  // namespace

void ptl_init_broker(void) {
  uint32_t seed = 0;
  qv_time_ms(&seed);
  // Keeps the upper 16 bits of the product, so start times close together give distant first
  // numbers: a clock of 1 ms gives 40503 and 2 ms gives 15470. Numbers from a previous run are
  // then less likely to be reused soon.
  g_seq_counter = (seed * 2654435761u) >> 16;
  g_active_udp = new (std::nothrow) std::map<uint32_t, ACTIVE_BROKER *>();
  g_active_tcp = new (std::nothrow) std::map<uint32_t, ACTIVE_BROKER *>();
  // The list may have survived an earlier stop with sockets still calling back, so an existing one
  // is kept.
  if (g_passive_tcp == nullptr) g_passive_tcp = new (std::nothrow) std::list<PASSIVE_TCP_BROKER *>();
  g_passive_udp = new (std::nothrow) std::list<PASSIVE_UDP_BROKER *>();
  g_started = g_active_udp != nullptr && g_active_tcp != nullptr && g_passive_tcp != nullptr &&
              g_passive_udp != nullptr;
}

void ptl_uninit_broker(void) {
  // Cleared first, so that callbacks and calls arriving during or after the teardown turn back
  // before using the deleted maps and lists.
  g_started = false;
  if (g_passive_udp != nullptr) {
    for (PASSIVE_UDP_BROKER *b : *g_passive_udp) delete b;
  }
  if (g_passive_tcp != nullptr) {
    // A socket still dialling or talking is cancelled; its callback then sees the layer stopped
    // and closes it.
    for (PASSIVE_TCP_BROKER *b : std::list<PASSIVE_TCP_BROKER *>(*g_passive_tcp)) {
      uint32_t count = 0;
      socket_proxy_peek_op_count(b->_sock, DEVICE_SOCKET_TCP, &count);
      if (count != 0) {
        socket_proxy_cancel(b->_sock, DEVICE_SOCKET_TCP);
      } else {
        drop_passive_tcp(b, true);
      }
    }
  }
  // Active brokers are dropped without reporting to their devices.
  for (auto *set : {g_active_udp, g_active_tcp}) {
    if (set == nullptr) continue;
    while (!set->empty()) drop_active(set->begin()->second);
  }
  delete g_active_udp;
  delete g_active_tcp;
  delete g_passive_udp;
  g_active_udp = g_active_tcp = nullptr;
  g_passive_udp = nullptr;
  // g_passive_tcp stays while cancelled sockets still call back; it is emptied by them.
}

int32_t ptl_active_udp_broker(ptl_device *device, const char *peerid) {
  return start_active(device, peerid, true);
}

int32_t ptl_active_tcp_broker(ptl_device *device, const char *peerid) {
  return start_active(device, peerid, false);
}

// For a device that no longer wants its broker; nothing is reported to it. The return straight
// after the drop is needed, because the drop erases the map entry the loop stands on.
void ptl_broker_forget_device(ptl_device *device) {
  if (!g_started) return;
  for (auto *set : {g_active_udp, g_active_tcp}) {
    for (auto &entry : *set) {
      if (entry.second->_device == device) {
        drop_active(entry.second);
        return;
      }
    }
  }
}

int32_t ptl_udp_broker_take_syn(const UDT_SYN_CMD *syn, uint32_t ip, uint16_t port) {
  if (!g_started) return PTL_ERR_FAILED;
  auto it = g_active_udp->find(syn->_remote_port);
  // Before the super node is known no request has been sent, so no peer can have learned this
  // number.
  if (it == g_active_udp->end() || it->second->_sn_port == 0) return PTL_ERR_FAILED;
  ACTIVE_BROKER *broker = it->second;
  // Only the peer this broker asked for may take it.
  if (syn->_hash != udt_hash_peerid(broker->_peerid)) return PTL_ERR_FAILED;
  ptl_device *device = broker->_device;
  udt_device *udt = nullptr;
  // The broker number becomes the local virtual port of the new connection. If creating or adding
  // it fails, the broker stays in place and its timer goes on, so a later SYN can still complete
  // the connect.
  int32_t ret = udt_device_create(&udt, syn->_remote_port, syn->_own_port, syn->_hash, device);
  if (ret != QV_SUCCESS) return ret;
  ret = udt_add_device(udt);
  if (ret != QV_SUCCESS) {
    udt_device_close(udt);
    return ret;
  }
  // Dropped without a report, since the device is not connected yet: the handshake still has to
  // run on the inner device attached below.
  drop_active(broker);
  device->_device_type = PTL_DEVICE_UDT;
  device->_device = udt;
  return udt_passive_connect(udt, syn, ip, port);
}

// Asked twice for one connection: before the control command is answered, and again when the
// answer has been sent.
bool ptl_tcp_broker_waiting(uint32_t broker_seq) {
  if (!g_started) return false;
  auto it = g_active_tcp->find(broker_seq);
  return it != g_active_tcp->end() && it->second->_sn_port != 0;
}

void ptl_tcp_broker_take_device(uint32_t broker_seq, ptl_device *accepted) {
  if (!ptl_tcp_broker_waiting(broker_seq)) return;
  ACTIVE_BROKER *broker = g_active_tcp->find(broker_seq)->second;
  ptl_device *device = broker->_device;
  drop_active(broker);
  device->_device_type = accepted->_device_type;
  device->_device = accepted->_device;
  // The TCP device was created for the accept record's device. Its owner must change, or its later
  // callbacks would reach a record about to be freed.
  static_cast<tcp_device *>(device->_device)->_owner = device;
  // The accepted side is emptied before the report, so two outer devices never hold the same
  // socket while the waiting side's callback runs.
  accepted->_device_type = PTL_DEVICE_NONE;
  accepted->_device = nullptr;
  ptl_report_connect(device, QV_SUCCESS);
}

int32_t ptl_handle_broker2(char *data, uint32_t len, uint32_t, uint16_t) {
  if (!g_started) return PTL_ERR_FAILED;
  BROKER2_CMD cmd;
  int32_t ret = ptl_extract_broker2_cmd(data, len, &cmd);
  if (ret != QV_SUCCESS) return ret;
  // The requester repeats its request up to twice, so the same number, address and port can arrive
  // while the dial is still running. The repeat is answered with success and starts nothing.
  for (PASSIVE_TCP_BROKER *b : *g_passive_tcp) {
    if (b->_seq == cmd._broker_seq && b->_ip == cmd._ip && b->_port == cmd._tcp_port) {
      return QV_SUCCESS;
    }
  }
  auto *broker = new (std::nothrow) PASSIVE_TCP_BROKER{-1, cmd._broker_seq, cmd._ip,
                                                       cmd._tcp_port, {}};
  if (broker == nullptr) return QV_ERR_OUT_OF_MEMORY;
  ret = socket_proxy_create(&broker->_sock, QV_SOCK_STREAM);
  if (ret != QV_SUCCESS) {
    delete broker;
    return ret;
  }
  // From here the broker is on the list and failures go through drop_passive_tcp; before this
  // point a plain delete is enough. The port is converted to network order, while the address is
  // used as the command gives it.
  g_passive_tcp->push_back(broker);
  QV_SOCKADDR addr{QV_AF_INET, htons(cmd._tcp_port), cmd._ip};
  ret = socket_proxy_connect(broker->_sock, &addr, on_passive_connected, broker);
  if (ret != QV_SUCCESS) drop_passive_tcp(broker, true);
  return ret;
}

int32_t ptl_handle_udp_broker(char *data, uint32_t len, uint32_t, uint16_t) {
  if (!g_started) return PTL_ERR_FAILED;
  UDP_BROKER_CMD cmd;
  int32_t ret = ptl_extract_udp_broker_cmd(data, len, &cmd);
  if (ret != QV_SUCCESS) return ret;
  for (PASSIVE_UDP_BROKER *b : *g_passive_udp) {
    if (b->_seq == cmd._broker_seq && b->_ip == cmd._ip && b->_port == cmd._udp_port) {
      return QV_SUCCESS;
    }
  }
  auto *broker = new (std::nothrow)
      PASSIVE_UDP_BROKER{cmd._broker_seq, cmd._ip, cmd._udp_port, now_s(), {}};
  if (broker == nullptr) return QV_ERR_OUT_OF_MEMORY;
  memcpy(broker->_peerid, cmd._peerid, PTL_PEERID_LEN);
  // Listed before the dial and taken off again here if the dial fails. After a successful start
  // the entry stays until its accept record closes or the age sweep removes it.
  g_passive_udp->push_back(broker);
  ret = ptl_accept_udt_device_for_broker(cmd._broker_seq, cmd._ip, cmd._udp_port, cmd._peerid);
  if (ret != QV_SUCCESS) {
    g_passive_udp->remove(broker);
    delete broker;
  }
  return ret;
}

// Called when an accept record for such a dial is closed. A record whose device the P2P acceptor
// took is deleted without this call, so its entry goes by age.
void ptl_passive_udp_broker_closed(uint32_t broker_seq, uint32_t ip, uint16_t port) {
  if (!g_started) return;
  uint32_t now = now_s();
  for (auto it = g_passive_udp->begin(); it != g_passive_udp->end();) {
    PASSIVE_UDP_BROKER *b = *it;
    bool same = b->_seq == broker_seq && b->_ip == ip && b->_port == port;
    // An entry exactly 600 seconds old is kept and one of 601 is removed, whichever connection
    // caused the call.
    if (same || now - b->_time_s > PASSIVE_UDP_BROKER_MAX_AGE_S) {
      delete b;
      it = g_passive_udp->erase(it);
    } else {
      ++it;
    }
  }
}
