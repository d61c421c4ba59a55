// Senders of the transfer layer's datagrams.
#include "p2p_transfer_layer/ptl_cmd_sender.h"

#include <cstring>

#include "common/mempool_old.h"
#include "common/qv_string.h"
#include "common/settings.h"
#include "p2p_transfer_layer/ptl_cmd_builder.h"
#include "p2p_transfer_layer/ptl_internal.h"
#include "socket_proxy/socket_proxy_dns.h"

namespace {

// Filled by ptl_init_cmd_sender. An empty string means that no server is set, and the server
// functions below then refuse to work.
char g_server_host[SETTINGS_VALUE_SIZE] = {0};
uint16_t g_server_port = 8000;

// Takes over the buffer: it is freed here when no server is set and otherwise passed on to the
// send call, so callers must not touch it afterwards.
int32_t to_server(char *buffer, uint32_t len) {
  if (g_server_host[0] == '\0') {
    qv_free(buffer);
    return PTL_ERR_FAILED;
  }
  uint32_t ip = 0;
  // A host written as a numeric address is sent to directly; anything else is taken as a name and
  // goes through the sender that accepts one.
  if (qv_inet_aton(g_server_host, &ip) == QV_SUCCESS) {
    return ptl_udp_sendto(buffer, len, ip, g_server_port);
  }
  return ptl_udp_sendto_host(buffer, len, g_server_host, g_server_port);
}

}  // namespace

// Has to run before the server functions are of use. Clearing the host first keeps the one from an
// earlier call from lingering in the buffer.
int32_t ptl_init_cmd_sender(void) {
  memset(g_server_host, 0, sizeof g_server_host);
  int32_t ret = settings_get_str_item("p2p_setting.net_server_addr", g_server_host);
  int32_t port = 8000;
  // The port is looked up only if the host was read; otherwise 8000 stays and the host's error is
  // returned.
  if (ret == QV_SUCCESS) ret = settings_get_int_item("p2p_setting.net_server_port", &port);
  g_server_port = static_cast<uint16_t>(port);
  // Blanks around the name would spoil both the numeric parse and the lookup.
  qv_trim_prefix_lws(g_server_host);
  qv_trim_postfix_lws(g_server_host);
  return ret;
}

bool ptl_net_server_set(void) { return g_server_host[0] != '\0'; }

// Tells whether a datagram came from the server. The port must match first; then the address is
// compared with the numeric host, the cached lookup and the host map, in that order.
bool ptl_is_net_server(uint32_t ip, uint16_t port) {
  if (g_server_host[0] == '\0' || port != g_server_port) return false;
  uint32_t known = 0;
  if (qv_inet_aton(g_server_host, &known) == QV_SUCCESS) return known == ip;
  if (dns_common_cache_query(g_server_host, &known) == QV_SUCCESS && known == ip) return true;
  // Through the host map: any of its addresses for the name.
  uint32_t count = dns_domain_ip_count(g_server_host);
  // A query yields one address and the loop cannot choose which, so it asks up to eight times per
  // known address: 16 times for 2. A count of 0 skips the loop and the sender is not recognised.
  for (uint32_t i = 0; i < count * 8; ++i) {
    if (dns_query_domain_ip(g_server_host, &known) == QV_SUCCESS && known == ip) return true;
  }
  return false;
}

int32_t ptl_send_get_peersn_cmd(const char *peerid) {
  // Checked before building, so that no buffer is allocated for a command that cannot be sent.
  if (!ptl_net_server_set()) return PTL_ERR_FAILED;
  GET_PEERSN_CMD cmd{};
  memcpy(cmd._peerid, peerid, PTL_PEERID_LEN);
  char *buffer = nullptr;
  uint32_t len = 0;
  int32_t ret = ptl_build_get_peersn_cmd(&buffer, &len, &cmd);
  return ret == QV_SUCCESS ? to_server(buffer, len) : ret;
}

int32_t ptl_send_get_mysn_cmd(const char *left_sn_peerid) {
  if (!ptl_net_server_set()) return PTL_ERR_FAILED;
  GET_MYSN_CMD cmd{};
  memcpy(cmd._peerid, ptl_local_peerid(), PTL_PEERID_LEN);
  // A null id makes this the plain request of 29 bytes. With an id, the flag and the left super
  // node's id go along, giving 49.
  if (left_sn_peerid != nullptr) {
    cmd._leaving = 1;
    memcpy(cmd._left_peerid, left_sn_peerid, PTL_PEERID_LEN);
  }
  char *buffer = nullptr;
  uint32_t len = 0;
  int32_t ret = ptl_build_get_mysn_cmd(&buffer, &len, &cmd);
  return ret == QV_SUCCESS ? to_server(buffer, len) : ret;
}

// The caller names the super node's address, so no configured server is needed here.
int32_t ptl_send_ping_sn_cmd(uint32_t ip, uint16_t port) {
  PING_SN_CMD cmd{};
  memcpy(cmd._peerid, ptl_local_peerid(), PTL_PEERID_LEN);
  char *buffer = nullptr;
  uint32_t len = 0;
  int32_t ret = ptl_build_ping_sn_cmd(&buffer, &len, &cmd);
  return ret == QV_SUCCESS ? ptl_udp_sendto(buffer, len, ip, port) : ret;
}

// ip and port are where the datagram goes; the node to be reached is named only by peerid inside
// it.
int32_t ptl_send_icallsomeone_cmd(const char *peerid, uint16_t virtual_port, uint32_t ip,
                                  uint16_t port) {
  ICALLSOMEONE_CMD cmd{};
  memcpy(cmd._peerid, ptl_local_peerid(), PTL_PEERID_LEN);
  memcpy(cmd._remote_peerid, peerid, PTL_PEERID_LEN);
  cmd._virtual_port = virtual_port;
  char *buffer = nullptr;
  uint32_t len = 0;
  int32_t ret = ptl_build_icallsomeone_cmd(&buffer, &len, &cmd);
  return ret == QV_SUCCESS ? ptl_udp_sendto(buffer, len, ip, port) : ret;
}

// Sends the same command to up to three ports of one address and stops at the first failure,
// leaving later ports untried.
int32_t ptl_send_punch_hole_cmd(uint16_t own_virtual_port, uint16_t caller_virtual_port,
                                uint32_t ip, uint16_t port1, uint16_t port2, uint16_t port3) {
  PUNCH_HOLE_CMD cmd{};
  memcpy(cmd._peerid, ptl_local_peerid(), PTL_PEERID_LEN);
  cmd._own_virtual_port = own_virtual_port;
  cmd._remote_virtual_port = caller_virtual_port;
  uint16_t ports[3] = {port1, port2, port3};
  int32_t ret = QV_SUCCESS;
  for (int i = 0; i < 3 && ret == QV_SUCCESS; ++i) {
    // Skips a port already used: 5000, 5000, 6000 sends to 5000 and 6000, and 5000, 6000, 6000
    // sends twice as well.
    if (i > 0 && (ports[i] == ports[0] || (i == 2 && ports[2] == ports[1]))) continue;
    char *buffer = nullptr;
    uint32_t len = 0;
    // Built anew for each port, because a buffer is given away with its send.
    ret = ptl_build_punch_hole_cmd(&buffer, &len, &cmd);
    if (ret == QV_SUCCESS) ret = ptl_udp_sendto(buffer, len, ip, ports[i]);
  }
  return ret;
}

int32_t ptl_send_broker2_req_cmd(uint32_t broker_seq, const char *peerid, uint32_t ip,
                                 uint16_t port) {
  BROKER2_REQ_CMD cmd{};
  cmd._broker_seq = broker_seq;
  // The command carries this node's own address and TCP port, for the sought peer to connect back
  // to; the ip and port parameters are only the datagram's destination.
  cmd._ip = ptl_local_ip();
  cmd._tcp_port = ptl_get_local_tcp_port();
  memcpy(cmd._peerid, peerid, PTL_PEERID_LEN);
  char *buffer = nullptr;
  uint32_t len = 0;
  int32_t ret = ptl_build_broker2_req_cmd(&buffer, &len, &cmd);
  return ret == QV_SUCCESS ? ptl_udp_sendto(buffer, len, ip, port) : ret;
}

int32_t ptl_send_udp_broker_req_cmd(uint32_t broker_seq, const char *peerid, uint32_t ip,
                                    uint16_t port) {
  UDP_BROKER_REQ_CMD cmd{};
  cmd._broker_seq = broker_seq;
  cmd._ip = ptl_local_ip();
  // The UDP port here, where ptl_send_broker2_req_cmd gives the TCP one. This request also carries
  // the own id besides the sought one.
  cmd._udp_port = ptl_get_local_udp_port();
  memcpy(cmd._remote_peerid, peerid, PTL_PEERID_LEN);
  memcpy(cmd._peerid, ptl_local_peerid(), PTL_PEERID_LEN);
  char *buffer = nullptr;
  uint32_t len = 0;
  int32_t ret = ptl_build_udp_broker_req_cmd(&buffer, &len, &cmd);
  return ret == QV_SUCCESS ? ptl_udp_sendto(buffer, len, ip, port) : ret;
}

int32_t ptl_send_transfer_layer_control_resp_cmd(ptl_device *device, int32_t result) {
  TRANSFER_LAYER_CONTROL_RESP_CMD cmd{result};
  char *buffer = nullptr;
  uint32_t len = 0;
  int32_t ret = ptl_build_transfer_layer_control_resp_cmd(&buffer, &len, &cmd);
  // Goes out on the given device's connection and not as a datagram, so it takes no address.
  return ret == QV_SUCCESS ? ptl_send(device, buffer, len) : ret;
}
