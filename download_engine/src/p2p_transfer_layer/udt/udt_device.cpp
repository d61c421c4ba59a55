// Reliable-UDP devices: the device set, connecting (active and passive), the SYN, reset and
// keepalive packets, the per-device timer, the owner's notifications and closing.
#include <cstring>
#include <new>

#include "asyn_frame/asyn_frame.h"
#include "common/mempool_old.h"
#include "interface/qv_network.h"
#include "p2p_transfer_layer/ptl_internal.h"
#include "p2p_transfer_layer/udt/udt_define.h"

// Carries a reliable-UDP connection from creation to deletion. A created device is found by
// incoming packets only once udt_add_device has put it in the set under its ports and peer hash.
// The active side repeats its SYN until an answer arrives; the passive side repeats its answer
// until an acknowledgement arrives; both then meet in udt_complete_connect, which swaps the SYN
// timer for the tick. Results reach the owner as posted notices, outside the call that caused
// them. A failed or reset device stays allocated until udt_device_close. The set and the devices
// are used without a lock.
bool g_udt_buffers_low = false;

namespace {

// True exactly while g_devices points to a map; the functions that use the set test this first.
bool g_started = false;
std::map<UDT_KEY, udt_device *> *g_devices = nullptr;

void on_timer(const MSG_INFO *info, int32_t errcode, int32_t, uint32_t, uint32_t);

// The old timer goes first because a device keeps a single timer id: an endless timer whose id was
// overwritten could no longer be cancelled and would outlive the device.
void start_timer_of(udt_device *device, uint32_t period) {
  udt_stop_timer(device);
  uint32_t id = 0;
  if (start_timer(on_timer, MSG_NOTICE_ENDLESS, period, 0, reinterpret_cast<uintptr_t>(device),
                  &id) == QV_SUCCESS) {
    device->_timer_id = id;
  }
}

// A request acknowledges nothing yet and carries 0; an answer carries the peer's SYN sequence plus
// one, as set by udt_passive_connect.
void send_syn_of(udt_device *device, int32_t is_answer) {
  udt_send_syn_cmd(is_answer, device->_next_send_seq, is_answer ? device->_next_recv_seq : 0,
                   device->_own_window, device->_key._local_port, device->_key._remote_port,
                   device->_peer_ip, device->_peer_port);
}

// Only marks the device closed: it stays in the set until the owner, told by the notice, closes
// it.
void fail_connect(udt_device *device) {
  udt_stop_timer(device);
  device->_state = UDT_STATE_CLOSED;
  udt_post_notice(device, UDT_NOTICE_CONNECT, PTL_ERR_FAILED, 0);
}

void on_syn_timer(udt_device *device) {
  ++device->_syn_retry;
  // The first SYN left when connecting began and is not counted. The ten repeats go out from 4 s
  // to 40 s; the timer at 44 s raises the count to 11 and the connect fails.
  if (device->_syn_retry <= UDT_SYN_MAX_RETRY) {
    send_syn_of(device, device->_state == UDT_STATE_SYN_RECVED ? 1 : 0);
    return;
  }
  fail_connect(device);
}

void on_tick(udt_device *device) {
  uint32_t now = udt_now();
  udt_send_from_waiting(device);
  udt_retransmit_timeouts(device);
  // The unsigned difference stays right when the millisecond clock wraps.
  if (now - device->_last_send_time >= UDT_KEEPALIVE_MS) udt_send_ctrl(device, PTL_NAT_KEEPALIVE);
  // The deadline is a point in time, not a span, so it needs the wrap-aware comparison used for
  // sequences.
  if (device->_ack_due && udt_seq_ge(now, device->_ack_deadline)) udt_send_ack(device);
  if (!device->_silence_reported && now - device->_last_recv_time >= UDT_SILENCE_MS) {
    // Keeps the following ticks, 30 ms apart, from posting the same silence again. The state stays
    // connected; what to do about it is the owner's choice.
    device->_silence_reported = true;
    udt_post_notice(device, UDT_NOTICE_ERROR, PTL_ERR_PEER_SILENT, 0, PTL_RECV_CMD);
  }
}

void on_timer(const MSG_INFO *info, int32_t errcode, int32_t, uint32_t, uint32_t) {
  // Must come before any use of the device, which udt_device_close may have deleted right after
  // cancelling the timer.
  if (errcode == MSG_CANCELLED) return;
  auto *device = reinterpret_cast<udt_device *>(info->_user_data);
  // One callback serves both phases and the state picks the work; in UDT_STATE_NEW or
  // UDT_STATE_CLOSED a late timer does nothing.
  if (device->_state == UDT_STATE_SYN_SENT || device->_state == UDT_STATE_SYN_RECVED) {
    on_syn_timer(device);
  } else if (device->_state == UDT_STATE_CONNECTED) {
    ptl_udp_batch_begin();  // what one tick sends leaves together
    on_tick(device);
    ptl_udp_batch_end();
  }
}

void on_notice(const MSG_INFO *info, int32_t errcode, int32_t, uint32_t, uint32_t) {
  if (errcode == MSG_CANCELLED) return;
  auto *device = reinterpret_cast<udt_device *>(info->_user_data);
  // udt_post_notice passed the notice number in this field of the timer message.
  auto notice = static_cast<UDT_NOTICE>(info->_device_id);
  // Cleared before the callback, so that the owner can cause a new notice of the same kind from
  // inside it, and so that a close made there does not cancel a timer that has already fired.
  device->_notice_id[notice] = 0;
  int32_t code = device->_notice_code[notice];
  uint32_t len = device->_notice_len[notice];
  ptl_device *owner = device->_owner;
  // The owner may close the device from inside its callback: nothing touches it afterwards.
  switch (notice) {
    case UDT_NOTICE_CONNECT:
      ptl_report_connect(owner, code);
      break;
    case UDT_NOTICE_SEND:
      if (owner->_table->_send != nullptr) owner->_table->_send(owner, code, len);
      break;
    case UDT_NOTICE_RECV:
      ptl_report_recv(owner, device->_recv_kind_done, code, len);
      break;
    case UDT_NOTICE_ERROR:
      ptl_report_recv(owner, device->_error_kind, code, 0);
      break;
    default:
      break;
  }
}

// An unknown peer address matches every sender; callers that need a known one test _peer_ip
// themselves.
bool address_matches(const udt_device *device, uint32_t ip, uint16_t port) {
  return device->_peer_ip == 0 || (device->_peer_ip == ip && device->_peer_port == port);
}

}  // namespace

// Posts through a one-shot timer without delay, so the owner is called from the frame and not from
// inside the transport's own work, where it could close a device still in use further up the
// stack.
void udt_post_notice(udt_device *device, UDT_NOTICE notice, int32_t code, uint32_t len,
                     int32_t error_kind) {
  // One notice of a kind waits at a time and the first one stands: if silence is pending and a
  // reset arrives, the owner hears of the silence.
  if (device->_notice_id[notice] != 0) return;
  device->_notice_code[notice] = code;
  device->_notice_len[notice] = len;
  if (notice == UDT_NOTICE_ERROR) device->_error_kind = error_kind;
  uint32_t id = 0;
  if (start_timer(on_notice, 1, 0, static_cast<uintptr_t>(notice),
                  reinterpret_cast<uintptr_t>(device), &id) == QV_SUCCESS) {
    device->_notice_id[notice] = id;
  }
}

void udt_stop_timer(udt_device *device) {
  if (device->_timer_id != 0) cancel_timer(device->_timer_id);
  device->_timer_id = 0;
}

void udt_start_tick(udt_device *device) { start_timer_of(device, UDT_TICK_MS); }

// Repeated calls succeed and leave the existing set alone.
int32_t init_udt_modular(void) {
  if (g_started) return QV_SUCCESS;
  g_devices = new (std::nothrow) std::map<UDT_KEY, udt_device *>();
  if (g_devices == nullptr) return QV_ERR_OUT_OF_MEMORY;
  g_udt_buffers_low = false;
  g_started = true;
  return QV_SUCCESS;
}

int32_t uninit_udt_modular(void) {
  if (!g_started) return QV_SUCCESS;
  while (!g_devices->empty()) udt_device_close(g_devices->begin()->second);
  // Empty by now, since udt_device_close takes its device out of the set; that is also what ends
  // the loop above.
  delete g_devices;
  g_devices = nullptr;
  // Cleared only after the loop: udt_remove_device refuses to work once this is false, and the
  // closed devices would stay in the set.
  g_started = false;
  return QV_SUCCESS;
}

// Sends nothing, starts no timer and does not enter the device in the set; the caller does these
// through udt_add_device and the connect calls.
int32_t udt_device_create(udt_device **out, uint16_t local_port, uint16_t remote_port,
                          uint32_t remote_hash, ptl_device *owner) {
  *out = nullptr;
  if (!g_started) return PTL_ERR_FAILED;
  if ((qv_get_net_type() & QV_NET_TYPE_WAP_BIT) != 0) return PTL_ERR_FAILED;
  // The parentheses zero the plain fields, and later code relies on it: 0 means no timer, no
  // pending notice and no known peer address.
  auto *device = new (std::nothrow) udt_device();
  if (device == nullptr) return QV_ERR_OUT_OF_MEMORY;
  device->_recv_set = new (std::nothrow) std::map<int64_t, UDT_RECV_RECORD *>();
  if (device->_recv_set == nullptr) {
    delete device;
    return QV_ERR_OUT_OF_MEMORY;
  }
  device->_key = UDT_KEY{local_port, remote_port, remote_hash};
  device->_state = UDT_STATE_NEW;
  device->_owner = owner;
  device->_peer_window = 0;
  device->_own_window = UDT_INIT_WINDOW;
  device->_last_advertised_window = UDT_INIT_WINDOW;
  device->_next_send_seq = udt_get_seq_num();
  // Base and next are equal while nothing is in flight.
  device->_send_base = device->_next_send_seq;
  device->_next_packet_no = 1;
  device->_expected_packet_no = 1;
  device->_highest_packet_no = 1;
  *out = device;
  return QV_SUCCESS;
}

int32_t udt_add_device(udt_device *device) {
  if (!g_started) return PTL_ERR_FAILED;
  // emplace does not replace: with the key already taken, the earlier device stays and the new one
  // remains the caller's to close.
  return g_devices->emplace(device->_key, device).second ? QV_SUCCESS : QV_ERR_ALREADY_EXIST;
}

int32_t udt_remove_device(udt_device *device) {
  if (!g_started) return QV_ERR_NOT_FOUND;
  auto it = g_devices->find(device->_key);
  // The pointer is compared too, so closing a device that udt_add_device refused does not evict
  // the one holding the same key.
  if (it == g_devices->end() || it->second != device) return QV_ERR_NOT_FOUND;
  g_devices->erase(it);
  return QV_SUCCESS;
}

uint32_t udt_device_count(void) {
  return g_started ? static_cast<uint32_t>(g_devices->size()) : 0;
}

udt_device *udt_find_device(const UDT_KEY *key) {
  if (!g_started) return nullptr;
  auto it = g_devices->find(*key);
  return it == g_devices->end() ? nullptr : it->second;
}

UDT_KEY udt_device_key(const udt_device *device) { return device->_key; }
int32_t udt_device_state(const udt_device *device) { return device->_state; }
void udt_device_set_owner(udt_device *device, ptl_device *owner) { device->_owner = owner; }

// Needs no device, only the values to send. The packet carries our own peer hash, which the
// receiver uses as the remote hash of its key. The allocated buffer is handed to ptl_udp_sendto
// and not touched afterwards.
int32_t udt_send_syn_cmd(int32_t is_answer, uint32_t seq, uint32_t ack, uint32_t window,
                         uint16_t local_port, uint16_t remote_port, uint32_t ip, uint16_t port) {
  void *mem = nullptr;
  int32_t ret = qv_malloc(UDT_SYN_LEN, &mem);
  if (ret != QV_SUCCESS) return ret;
  udt_build_syn(static_cast<char *>(mem), is_answer, local_port, remote_port,
                udt_local_peerid_hashcode(), seq, ack, window);
  return ptl_udp_sendto(static_cast<char *>(mem), UDT_SYN_LEN, ip, port);
}

int32_t udt_send_datagram(const char *data, uint32_t len, uint32_t ip, uint16_t port) {
  void *mem = nullptr;
  int32_t ret = qv_malloc(len, &mem);
  if (ret != QV_SUCCESS) return ret;
  // Sends a copy, so the caller keeps its data: udt_send_ctrl passes an array on its stack.
  memcpy(mem, data, len);
  return ptl_udp_sendto(static_cast<char *>(mem), len, ip, port);
}

void udt_send_ctrl(udt_device *device, uint8_t type) {
  if (device->_peer_ip == 0) return;
  char packet[UDT_CTRL_LEN];
  udt_build_ctrl(packet, type, device->_key._local_port, device->_key._remote_port,
                 udt_local_peerid_hashcode());
  udt_send_datagram(packet, UDT_CTRL_LEN, device->_peer_ip, device->_peer_port);
  // Restarts the 15 s keepalive interval.
  device->_last_send_time = udt_now();
}

int32_t udt_device_connect(udt_device *device, uint32_t ip, uint16_t port) {
  if (device->_state != UDT_STATE_NEW) return PTL_ERR_FAILED;
  device->_state = UDT_STATE_SYN_SENT;
  device->_syn_retry = 0;
  device->_peer_ip = ip;
  device->_peer_port = port;
  // The timer covers the repeats and the first SYN leaves at once, so a lost first packet costs
  // one 4 s period.
  start_timer_of(device, UDT_SYN_PERIOD_MS);
  send_syn_of(device, 0);
  return QV_SUCCESS;
}

int32_t udt_passive_connect(udt_device *device, const UDT_SYN_CMD *syn, uint32_t ip,
                            uint16_t port) {
  if (device->_state != UDT_STATE_NEW) return PTL_ERR_FAILED;
  device->_peer_ip = ip;
  device->_peer_port = port;
  device->_peer_window = syn->_window;
  // A SYN takes up one sequence number: if the peer's is 1000, the next expected is 1001, and the
  // answer acknowledges that.
  device->_next_recv_seq = syn->_seq + 1;
  device->_highest_peer_seq = syn->_seq;
  device->_state = UDT_STATE_SYN_RECVED;
  device->_syn_retry = 0;
  device->_last_recv_time = udt_now();
  start_timer_of(device, UDT_SYN_PERIOD_MS);
  send_syn_of(device, 1);
  return QV_SUCCESS;
}

// Only the first success starts the connect; later ones find the device past UDT_STATE_NEW and are
// accepted without effect.
int32_t udt_device_notify_punch_hole_success(udt_device *device, uint32_t ip, uint16_t port) {
  if (device->_state != UDT_STATE_NEW) return QV_SUCCESS;
  return udt_device_connect(device, ip, port);
}

void udt_complete_connect(udt_device *device) {
  // Stopped first, so that no path below leaves SYNs being repeated.
  udt_stop_timer(device);
  device->_cc = new (std::nothrow) UDT_CONGESTION();
  device->_rtt = new (std::nothrow) UDT_RTT();
  if (device->_cc == nullptr || device->_rtt == nullptr) {
    // One of the two may have been allocated; deleting the null one is harmless, and clearing both
    // keeps udt_device_close from deleting them twice.
    delete device->_cc;
    delete device->_rtt;
    device->_cc = nullptr;
    device->_rtt = nullptr;
    device->_state = UDT_STATE_CLOSED;
    udt_post_notice(device, UDT_NOTICE_CONNECT, QV_ERR_OUT_OF_MEMORY, 0);
    return;
  }
  udt_cc_init(device->_cc);
  udt_rtt_init(device->_rtt);
  device->_next_send_seq += 1;  // the SYN took one
  device->_send_base = device->_next_send_seq;
  // _delivered_pos is still 0 from creation, so stream position 0 corresponds to this sequence.
  device->_delivered_seq = device->_next_recv_seq;
  device->_next_packet_no = 1;
  device->_expected_packet_no = 1;
  device->_highest_packet_no = 1;
  device->_last_recv_time = udt_now();
  device->_last_send_time = 0;
  udt_update_usable_window(device);
  udt_start_tick(device);
  device->_state = UDT_STATE_CONNECTED;
  // The state is already connected when this returns, but the owner hears of it only when the
  // notice runs.
  udt_post_notice(device, UDT_NOTICE_CONNECT, QV_SUCCESS, 0);
}

// Frees the device before returning and does not call the owner. Leaving the set, then cancelling
// the timer and the notices, ensures that neither a packet nor a message reaches the freed memory.
int32_t udt_device_close(udt_device *device) {
  device->_state = UDT_STATE_CLOSED;
  udt_remove_device(device);
  udt_stop_timer(device);
  for (uint32_t &id : device->_notice_id) {
    if (id != 0) cancel_timer(id);
    id = 0;
  }
  delete device->_cc;
  delete device->_rtt;
  udt_free_send_lists(device);
  // The records go before the map, which holds bare pointers and would not free them.
  udt_free_recv_set(device);
  delete device->_recv_set;
  // Last use of the device, as it still needs the key and the peer address; without an address
  // nothing is sent.
  udt_send_ctrl(device, PTL_RESET);
  delete device;
  return QV_SUCCESS;
}

void udt_set_buffers_low(bool low) { g_udt_buffers_low = low; }

int32_t udt_handle_syn_cmd(char *data, uint32_t len, uint32_t ip, uint16_t port) {
  UDT_SYN_CMD syn;
  if (udt_extract_syn(data, len, &syn) != QV_SUCCESS) return PTL_ERR_FAILED;
  // The sender's remote port is our local port, hence the swapped order.
  UDT_KEY key{syn._remote_port, syn._own_port, syn._hash};
  udt_device *device = udt_find_device(&key);
  if (device == nullptr) {
    // An answer without a device belongs to no connect of ours; only a request may open a new one.
    if (syn._is_answer != 0) return PTL_ERR_FAILED;
    return ptl_accept_udt_syn(&syn, ip, port);
  }
  // A SYN from the peer shows that its packets get through, so its source address goes to the
  // hole-punching code and the SYN's own fields are not used here.
  if (device->_state == UDT_STATE_NEW) {
    ptl_punch_hole_syn_arrived(device, ip, port);
    return QV_SUCCESS;
  }
  if (!address_matches(device, ip, port)) return PTL_ERR_FAILED;
  if (device->_state == UDT_STATE_CLOSED) return PTL_ERR_FAILED;
  device->_last_recv_time = udt_now();
  if (device->_state == UDT_STATE_SYN_SENT && syn._is_answer != 0) {
    device->_peer_window = syn._window;
    device->_next_recv_seq = syn._seq + 1;
    device->_highest_peer_seq = syn._seq;
    udt_complete_connect(device);
    // This acknowledgement lets the passive side leave SYN_RECVED. It is skipped when completing
    // ran out of memory and closed the device.
    if (device->_state == UDT_STATE_CONNECTED) udt_send_ack(device);
  } else if (device->_state == UDT_STATE_SYN_RECVED && syn._is_answer == 0) {
    // A repeated request suggests that our answer was lost, so it is sent again without waiting
    // for the timer and without counting as a retry.
    send_syn_of(device, 1);
  } else if (device->_state == UDT_STATE_CONNECTED && syn._is_answer != 0) {
    // The peer did not get the acknowledgement that completed our side: it again.
    udt_send_ack(device);
  }
  return QV_SUCCESS;
}

int32_t udt_handle_reset_cmd(char *data, uint32_t len, uint32_t ip, uint16_t port) {
  UDT_CTRL_CMD cmd;
  if (udt_extract_ctrl(data, len, &cmd) != QV_SUCCESS) return PTL_ERR_FAILED;
  UDT_KEY key{cmd._remote_port, cmd._own_port, cmd._hash};
  udt_device *device = udt_find_device(&key);
  if (device == nullptr || device->_state == UDT_STATE_CLOSED) return PTL_ERR_FAILED;
  // Stricter than the other handlers: a reset is refused while the peer address is unknown, a case
  // address_matches alone would let through.
  if (device->_peer_ip == 0 || !address_matches(device, ip, port)) return PTL_ERR_FAILED;
  device->_ack_due = false;
  if (device->_state == UDT_STATE_CONNECTED) {
    device->_state = UDT_STATE_CLOSED;
    udt_stop_timer(device);
    // Reported through the kind of the owner's current receive; before the connection stands,
    // fail_connect reports through the connect callback instead.
    udt_post_notice(device, UDT_NOTICE_ERROR, PTL_ERR_PEER_RESET, 0, device->_recv_kind);
  } else {
    fail_connect(device);
  }
  return QV_SUCCESS;
}

int32_t udt_handle_nat_keepalive_cmd(char *data, uint32_t len, uint32_t ip, uint16_t port) {
  UDT_CTRL_CMD cmd;
  if (udt_extract_ctrl(data, len, &cmd) != QV_SUCCESS) return PTL_ERR_FAILED;
  UDT_KEY key{cmd._remote_port, cmd._own_port, cmd._hash};
  udt_device *device = udt_find_device(&key);
  if (device == nullptr || device->_state != UDT_STATE_CONNECTED) return PTL_ERR_FAILED;
  if (!address_matches(device, ip, port)) return PTL_ERR_FAILED;
  // All a keepalive does is restart the 180 s silence count.
  device->_last_recv_time = udt_now();
  return QV_SUCCESS;
}

int32_t udt_handle_advance_ack_cmd(char *data, uint32_t len, uint32_t ip, uint16_t port) {
  UDT_ACK_CMD ack;
  if (udt_extract_ack(data, len, &ack) != QV_SUCCESS) return PTL_ERR_FAILED;
  UDT_KEY key{ack._remote_port, ack._own_port, ack._hash};
  udt_device *device = udt_find_device(&key);
  if (device == nullptr || !address_matches(device, ip, port)) return PTL_ERR_FAILED;
  if (device->_state == UDT_STATE_SYN_RECVED) {
    // _next_send_seq still holds our SYN's sequence here: if that is 500, only an acknowledgement
    // of 501 completes the connect, which then raises it to 501 as well.
    if (ack._ack != device->_next_send_seq + 1) return PTL_ERR_FAILED;
    udt_complete_connect(device);
    if (device->_state != UDT_STATE_CONNECTED) return PTL_ERR_FAILED;
  }
  if (device->_state != UDT_STATE_CONNECTED) return PTL_ERR_FAILED;
  // The acknowledgement that completed the connect is also processed as an ordinary one.
  return udt_handle_ack_fields(device, ack._seq, ack._ack, ack._window, ack._echo, true,
                               ack._bitmap_base, ack._bitmap, ack._bits);
}

// Reached from udt_recv.cpp.
bool udt_address_matches(const udt_device *device, uint32_t ip, uint16_t port) {
  return address_matches(device, ip, port);
}

// Sends a single SYN to the given address without recording it, changing the state or starting a
// timer. It carries the same sequence that a later udt_device_connect will use.
int32_t udt_device_send_syn_request(udt_device *device, uint32_t ip, uint16_t port) {
  return udt_send_syn_cmd(0, device->_next_send_seq, 0, device->_own_window,
                          device->_key._local_port, device->_key._remote_port, ip, port);
}
