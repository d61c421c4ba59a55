// The transfer layer's start and stop, its devices and connect kinds, and the reports to a
// device's owner.
#include <cstring>
#include <new>

#include "asyn_frame/asyn_frame.h"
#include "common/mempool_old.h"
#include "interface/qv_network.h"
#include "p2p_transfer_layer/ptl_internal.h"
#include "p2p_transfer_layer/tcp/tcp_device.h"

namespace {

// Set before the UDP device starts and cleared first at the stop. While it is false ptl_connect
// and ptl_connect_udt_instead refuse with PTL_ERR_FAILED.
bool g_started = false;
// Recorded at the start, so the stop undoes what that start did even if the network type has
// changed since.
bool g_wap_only = false;  // started on a WAP network: TCP only
char g_peerid_override[PTL_PEERID_LEN + 1] = {0};
char g_peerid[PTL_PEERID_LEN + 1] = {0};
// -1 leaves the decision to the local address; 0 or above overrides it in ptl_is_nated.
int32_t g_nat_override = -1;
uint32_t g_bind_ip = 0;

void on_connect_notice(const MSG_INFO *info, int32_t errcode, int32_t, uint32_t, uint32_t) {
  // ptl_destroy_device deletes the device right after cancelling, so a cancelled notice must not
  // touch the pointer it carries.
  if (errcode == MSG_CANCELLED) return;
  auto *device = reinterpret_cast<ptl_device *>(info->_user_data);
  // Cleared before the report: the timer has fired, and an owner that closes the device inside the
  // callback must not cancel it again.
  device->_notice_id = 0;
  ptl_report_connect(device, device->_notice_code);
}

}  // namespace

// Turns a result known during the call into a later callback: a one-shot timer with no delay
// carries the device, and the code waits in _notice_code. While one notice is pending a second
// result is dropped, so the first code is the one reported.
void ptl_post_connect_result(ptl_device *device, int32_t code) {
  if (device->_notice_id != 0) return;
  device->_notice_code = code;
  uint32_t id = 0;
  if (start_timer(on_connect_notice, 1, 0, 0, reinterpret_cast<uintptr_t>(device), &id) ==
      QV_SUCCESS) {
    device->_notice_id = id;
  }
}

const char *ptl_local_peerid(void) {
  if (g_peerid_override[0] != '\0') return g_peerid_override;
  // Asked for once and kept; as long as the answer is empty, each call asks again.
  if (g_peerid[0] == '\0') get_peerid(g_peerid, sizeof g_peerid);
  return g_peerid;
}

void ptl_set_local_peerid(const char *peerid) {
  // The array is one byte longer than an id and is cleared first, so the copy of at most 16
  // characters stays terminated. Null or an empty string removes the override.
  memset(g_peerid_override, 0, sizeof g_peerid_override);
  if (peerid != nullptr) strncpy(g_peerid_override, peerid, PTL_PEERID_LEN);
}

bool ptl_is_nated(void) {
  if (g_nat_override >= 0) return g_nat_override != 0;
  return qv_is_in_nat(qv_get_local_ip()) != 0;
}

void ptl_set_nat_override(int32_t nated) { g_nat_override = nated; }
void ptl_set_bind_ip(uint32_t ip) { g_bind_ip = ip; }
uint32_t ptl_bind_ip(void) { return g_bind_ip; }
uint32_t ptl_local_ip(void) { return qv_get_local_ip(); }
bool ptl_is_wap(void) { return (qv_get_net_type() & QV_NET_TYPE_WAP_BIT) != 0; }

// Each step runs only if the ones before it succeeded. A repeated start answers success and
// changes nothing.
int32_t init_ptl_modular(void) {
  if (g_started) return QV_SUCCESS;
  g_wap_only = ptl_is_wap();
  int32_t ret = ptl_init_cmd_sender();
  if (ret == QV_SUCCESS && !g_wap_only) ret = ptl_init_udp_buffer_pool();
  if (ret != QV_SUCCESS) return ret;
  // Set before the remaining steps, because a failure below unwinds through uninit_ptl_modular,
  // which does nothing while the flag is false.
  g_started = true;
  // On WAP the command sender is all that is started: no UDP socket, lookups or listener.
  if (g_wap_only) return QV_SUCCESS;
  ret = ptl_init_udp_device();
  if (ret == QV_SUCCESS) ret = ptl_init_peersn();
  if (ret == QV_SUCCESS) ret = init_udt_modular();
  // Only a node on Wi-Fi registers with a super node. The stop still calls ptl_uninit_mysn in
  // every case, which checks a flag of its own.
  if (ret == QV_SUCCESS && (qv_get_net_type() & QV_NET_TYPE_WIFI) != 0) ret = ptl_init_mysn();
  if (ret == QV_SUCCESS) {
    ptl_init_punch_hole();
    ptl_init_broker();
    ret = ptl_init_tcp_listener();
  }
  if (ret != QV_SUCCESS) uninit_ptl_modular();
  return ret;
}

// Stops in roughly the reverse order of the start: accepting ends first, then the brokers and hole
// punching, then reliable UDP and the lookups, and the UDP socket goes last. Lookups still pending
// get their callback with PTL_ERR_STOPPED on the way.
int32_t uninit_ptl_modular(void) {
  if (!g_started) return QV_SUCCESS;
  g_started = false;
  if (g_wap_only) return QV_SUCCESS;
  ptl_uninit_tcp_listener();
  ptl_uninit_accept_records();
  ptl_uninit_broker();
  ptl_uninit_punch_hole();
  uninit_udt_modular();
  ptl_uninit_peersn();
  ptl_uninit_mysn();
  ptl_uninit_udp_device();
  // The buffer pool outlives the socket's last receive: it is freed at the forced close, and a
  // start before that keeps using it.
  return QV_SUCCESS;
}

int32_t force_close_ptl_modular_res(void) {
  ptl_force_close_tcp_listener();
  ptl_force_close_udp_device();
  ptl_uninit_udp_buffer_pool();
  return QV_SUCCESS;
}

int32_t ptl_modular_sockets_open(void) {
  return (ptl_get_global_udp_socket() >= 0 ? 1 : 0) + (ptl_listen_socket() >= 0 ? 1 : 0);
}

// The device starts zeroed: kind PTL_DEVICE_NONE, no inner device and no notice pending. The table
// is kept by pointer, so it must outlive the device.
int32_t ptl_create_device(ptl_device **device, void *owner,
                          const PTL_DEVICE_CALLBACK_TABLE *table) {
  *device = new (std::nothrow) ptl_device();
  if (*device == nullptr) return QV_ERR_OUT_OF_MEMORY;
  (*device)->_user_data = owner;
  (*device)->_table = table;
  return QV_SUCCESS;
}

// Frees the outer device only; an inner TCP or UDT device must have been released through
// ptl_close_device before. Null is accepted.
int32_t ptl_destroy_device(ptl_device *device) {
  if (device == nullptr) return QV_SUCCESS;
  // Otherwise the posted connect result would arrive with a pointer to freed memory.
  if (device->_notice_id != 0) cancel_timer(device->_notice_id);
  delete device;
  return QV_SUCCESS;
}

int32_t ptl_malloc_cmd_buffer(ptl_device *device, char **buffer, uint32_t len, uint32_t *total) {
  // Depends on the kind the device has now, so the buffer must be requested after the inner device
  // is attached. A 100-byte command takes 133 bytes on reliable UDP and starts at offset 33; on
  // TCP it takes 100 and starts at 0.
  uint32_t reserve = device->_device_type == PTL_DEVICE_UDT ? PTL_UDT_RESERVED : 0;
  void *mem = nullptr;
  int32_t ret = qv_malloc(len + reserve, &mem);
  if (ret != QV_SUCCESS) return ret;
  *buffer = static_cast<char *>(mem);
  *total = len + reserve;
  return QV_SUCCESS;
}

int32_t ptl_free_cmd_buffer(char *buffer) { return qv_free(buffer); }

// Picks the connect kind from the peer's capability and this node's own NAT state, testing same
// NAT first and CDN second. Example: a public node and a NATed peer give the UDT broker if the
// peer supports the new UDT, else the TCP broker. With both behind NAT and no new UDT there is no
// way to connect, hence PTL_CONNECT_NONE.
uint8_t ptl_get_connect_type(uint8_t cap) {
  uint8_t kind;
  if (is_same_nat(cap)) {
    kind = PTL_CONNECT_TCP_SAME_NAT;
  } else if (is_cdn(cap)) {
    kind = PTL_CONNECT_TCP;
  } else if (ptl_is_nated()) {
    if (is_nated(cap)) {
      kind = is_support_new_udt(cap) ? PTL_CONNECT_UDT_PUNCH_HOLE : PTL_CONNECT_NONE;
    } else {
      kind = PTL_CONNECT_TCP;
    }
  } else if (is_nated(cap)) {
    kind = is_support_new_udt(cap) ? PTL_CONNECT_UDT_BROKER : PTL_CONNECT_TCP_BROKER;
  } else {
    kind = is_support_new_udt(cap) ? PTL_CONNECT_UDT : PTL_CONNECT_TCP;
  }
  // Kinds 4 to 9 are the ones that run over UDP, which is not started on WAP. The TCP kinds 1 to 3
  // and the TCP brokers 10 and 11 stay possible.
  if (ptl_is_wap() && kind >= 4 && kind <= 9) kind = PTL_CONNECT_NONE;
  return kind;
}

// Creates and registers a UDT device, attaches it, then dials the address or starts hole punching,
// which ignores ip and port and works from the peer id.
static int32_t connect_udt(ptl_device *device, const char *peerid, uint32_t ip, uint16_t port,
                           bool punch) {
  udt_device *udt = nullptr;
  int32_t ret = udt_device_create(&udt, udt_generate_source_port(), 0, udt_hash_peerid(peerid),
                                  device);
  if (ret != QV_SUCCESS) return ret;
  ret = udt_add_device(udt);
  if (ret != QV_SUCCESS) {
    // Not attached to the ptl_device yet, so nobody else would close it.
    udt_device_close(udt);
    return ret;
  }
  // Attached before dialling: if the dial fails, the UDT device stays here until ptl_close_device
  // releases it.
  device->_device_type = PTL_DEVICE_UDT;
  device->_device = udt;
  if (!punch) return udt_device_connect(udt, ip, port);
  return ptl_active_punch_hole(device, peerid);
}

// An error returned here is the whole answer when no kind fits; a missing directory server is
// instead reported through the connect callback, with success returned. The gcid and size are not
// used.
int32_t ptl_connect(ptl_device *device, uint8_t peer_capability, const char *, uint64_t,
                    const char *peerid, uint32_t ip, uint16_t tcp_port, uint16_t udp_port) {
  if (!g_started) return PTL_ERR_FAILED;
  uint8_t kind = ptl_get_connect_type(peer_capability);
  device->_connect_type = kind;
  int32_t ret = PTL_ERR_FAILED;
  switch (kind) {
    case PTL_CONNECT_TCP_SAME_NAT:
    case PTL_CONNECT_TCP: {
      tcp_device *tcp = nullptr;
      ret = tcp_device_create(&tcp, device, -1);
      if (ret != QV_SUCCESS) break;
      device->_device_type = PTL_DEVICE_TCP;
      device->_device = tcp;
      ret = tcp_device_connect(tcp, ip, tcp_port);
      break;
    }
    case PTL_CONNECT_UDT:
      ret = connect_udt(device, peerid, ip, udp_port, false);
      break;
    case PTL_CONNECT_UDT_PUNCH_HOLE:
      // Hole punching and the brokers find the peer through the directory server, so without one
      // the attempt fails at once. The owner sees PTL_ERR_CONNECT, as ptl_report_connect maps the
      // code.
      if (!ptl_net_server_set()) {
        ptl_post_connect_result(device, PTL_ERR_FAILED);
        return QV_SUCCESS;
      }
      ret = connect_udt(device, peerid, ip, udp_port, true);
      break;
    case PTL_CONNECT_UDT_BROKER:
    case PTL_CONNECT_TCP_BROKER:
      if (!ptl_net_server_set()) {
        ptl_post_connect_result(device, PTL_ERR_FAILED);
        return QV_SUCCESS;
      }
      ret = kind == PTL_CONNECT_UDT_BROKER ? ptl_active_udp_broker(device, peerid)
                                           : ptl_active_tcp_broker(device, peerid);
      break;
    default:
      return PTL_ERR_FAILED;
  }
  return ret;
}

int32_t ptl_connect_udt_instead(ptl_device *device, const char *peerid, uint32_t ip,
                                uint16_t udp_port) {
  if (!g_started) return PTL_ERR_FAILED;
  if (device->_device_type == PTL_DEVICE_TCP) {
    int32_t ret = tcp_device_close(static_cast<tcp_device *>(device->_device));
    // The TCP device has not finished closing and stays attached, so no UDT device may take its
    // place yet.
    if (ret != QV_SUCCESS) return ret;
  }
  device->_device_type = PTL_DEVICE_NONE;
  device->_device = nullptr;
  device->_connect_type = PTL_CONNECT_UDT;
  return connect_udt(device, peerid, ip, udp_port, false);
}

int32_t ptl_send(ptl_device *device, char *buffer, uint32_t len) {
  switch (device->_device_type) {
    case PTL_DEVICE_TCP:
      return tcp_device_send(static_cast<tcp_device *>(device->_device), buffer, len);
    case PTL_DEVICE_UDT:
      return udt_device_send(static_cast<udt_device *>(device->_device), buffer, len);
    default:
      // The buffer belongs to this call even when it fails, so it is freed here too; the caller
      // must not free it after an error.
      ptl_free_cmd_buffer(buffer);
      return PTL_ERR_FAILED;
  }
}

static int32_t recv_kind(ptl_device *device, int32_t kind, char *buffer, uint32_t len,
                         uint32_t room) {
  // Refused before any device sees the buffer: a request for 2000 bytes into room for 1600 would
  // write past its end.
  if (len > room) return QV_ERR_INVALID_ARGUMENT;
  switch (device->_device_type) {
    case PTL_DEVICE_TCP:
      return tcp_device_recv(static_cast<tcp_device *>(device->_device), kind, buffer, len);
    case PTL_DEVICE_UDT:
      return udt_device_recv(static_cast<udt_device *>(device->_device), kind, buffer, len);
    default:
      return PTL_ERR_FAILED;
  }
}

int32_t ptl_recv_cmd(ptl_device *device, char *buffer, uint32_t len, uint32_t room) {
  return recv_kind(device, PTL_RECV_CMD, buffer, len, room);
}

int32_t ptl_recv_data(ptl_device *device, char *buffer, uint32_t len, uint32_t room) {
  return recv_kind(device, PTL_RECV_DATA, buffer, len, room);
}

int32_t ptl_recv_discard_data(ptl_device *device, char *buffer, uint32_t len, uint32_t room) {
  return recv_kind(device, PTL_RECV_DISCARD, buffer, len, room);
}

// Releases the inner device but not the ptl_device itself. Closing again once it is detached does
// no harm and answers success.
int32_t ptl_close_device(ptl_device *device) {
  if (device->_notice_id != 0) {
    cancel_timer(device->_notice_id);
    device->_notice_id = 0;
  }
  int32_t ret = QV_SUCCESS;
  switch (device->_device_type) {
    case PTL_DEVICE_TCP:
      ret = tcp_device_close(static_cast<tcp_device *>(device->_device));
      break;
    case PTL_DEVICE_UDT:
      udt_device_close(static_cast<udt_device *>(device->_device));
      break;
    default:
      // A brokered connection has no inner device until the peer connects back, so the waiting
      // broker must drop its pointer to this device.
      if (device->_connect_type == PTL_CONNECT_UDT_BROKER ||
          device->_connect_type == PTL_CONNECT_TCP_BROKER) {
        ptl_broker_forget_device(device);
      }
      return QV_SUCCESS;
  }
  if (device->_connect_type == PTL_CONNECT_UDT_PUNCH_HOLE) ptl_cancel_active_punch_hole(device);
  // Only a TCP close can leave ret non-zero. The inner device then stays attached, since its
  // outstanding operations have still to call back; a UDT device is detached at once.
  if (ret == QV_SUCCESS) {
    device->_device_type = PTL_DEVICE_NONE;
    device->_device = nullptr;
  }
  return ret;
}

void ptl_report_connect(ptl_device *device, int32_t code) {
  // PTL_ERR_TCP_CONNECT passes unchanged because it is the code after which the owner may try
  // ptl_connect_udt_instead.
  if (code != QV_SUCCESS && code != PTL_ERR_TCP_CONNECT) code = PTL_ERR_CONNECT;
  // Nothing may use the device after this call, as the owner may close and destroy it inside the
  // callback.
  if (device->_table->_connect != nullptr) device->_table->_connect(device, code);
}

// A kind other than data or discard goes to the command callback; a null entry in the table drops
// the report.
void ptl_report_recv(ptl_device *device, int32_t kind, int32_t code, uint32_t len) {
  ptl_io_callback cb = kind == PTL_RECV_DATA      ? device->_table->_recv_data
                       : kind == PTL_RECV_DISCARD ? device->_table->_recv_discard
                                                  : device->_table->_recv_cmd;
  if (cb != nullptr) cb(device, code, len);
}
