// Network state fed in by the download manager, the local IPv4 address and netmask, this peer's
// id and capability word, reachability and the carrier gateway.
//
// Any thread may call these. Cached values (local address, peer id, capability, gateway, status
// and type) are atomics or are filled under a lock, so concurrent first uses are safe.
#pragma once
#include "common/qv_define.h"

// Network type word.
#define QV_NET_TYPE_WIFI 0x80000
#define QV_NET_TYPE_CELLULAR 0x40000
#define QV_NET_TYPE_WAP_BIT 0x10000
#define QV_NET_TYPE_WAP_FIRST_GATEWAY 65540
// Network status.
#define QV_NET_STATUS_NONE 0
#define QV_NET_STATUS_INITIALISING 1
#define QV_NET_STATUS_READY 2

#define QV_ERR_NO_PEERID 1925
#define QV_ERR_NO_MAC 1724
#define QV_PEERID_LEN 16

// Status callback: (access-point id, result, network type).
typedef int32_t (*QV_NET_CALLBACK)(int32_t access_point, int32_t result, int32_t net_type);

int32_t qv_init_network(int32_t access_point, QV_NET_CALLBACK callback);
// When the status is 1: marks the network ready and returns the callback's result for
// (access point, 0, type); otherwise returns value.
int32_t qv_check_net_connection_result(int32_t value);
// 0 before initialisation; else a type of 0 becomes Wi-Fi, the status 2, and 1 is returned.
int32_t qv_is_net_ok(void);
int32_t qv_get_network_status(void);
int32_t qv_uninit_network(void);
int32_t qv_get_net_type(void);
int32_t qv_set_net_type(int32_t type);
// The carrier gateway (address in network order, port in host order, 80 unless configured),
// chosen once per process from the configured pair: the first on type 65540, else the
// configured choice (the first by default).
int32_t qv_get_proxy(uint32_t *addr, uint16_t *port);
// Configures the two carrier gateways (network order), whether the second is the one to use on
// a WAP network other than 65540, and the port both listen on (host order). Resets an earlier
// choice.
void qv_set_carrier_gateways(uint32_t first, uint32_t second, int32_t use_second,
                             uint16_t port = 80);

// Reachability as the platform sees it: Wi-Fi (0x80000) when a running non-loopback IPv4
// interface exists, else 0. An injected type (e.g. cellular) wins until cleared with -1.
int32_t qv_get_reachable_net_type(void);
void qv_set_reachability_override(int32_t net_type);

// The local address (network order): cached, else the first running non-loopback IPv4
// interface's; 0 when none. qv_set_local_ip(0) forces a new scan.
uint32_t qv_get_local_ip(void);
int32_t qv_set_local_ip(uint32_t addr);
// On Wi-Fi only (else 0): the netmask of the interface whose address qv_get_local_ip found.
uint32_t qv_get_local_netmask(void);
// 1 for 10/8, 172.16/12 and 192.168/16 (address in network order), else 0.
int32_t qv_is_in_nat(uint32_t addr);

// 12 upper-case hex digits of the first usable MAC, then "003V". Copies at most min(17, length)
// bytes; 1925 with the placeholder "XXXXXXXXXXXX003V" when there is no usable MAC (the next call
// looks again).
int32_t get_peerid(char *out, int32_t length);
// The first usable MAC; *length is the room on entry (at least 6) and 6 on success; 1724 when
// none.
int32_t get_physical_address(char *mac, int32_t *length);

// Peer capability word: bit 0 NAT, 2 same NAT, 4 CDN, 6 new UDT.
int32_t set_peer_capability(uint8_t *word, int32_t nated, int32_t bit1, int32_t same_nat,
                            int32_t bit3, int32_t cdn, int32_t bit5, int32_t new_udt);
// This peer's own word, computed once: 0x6A, or 0x6B behind NAT.
uint8_t get_peer_capability(void);
int32_t is_nated(uint8_t word);
int32_t is_same_nat(uint8_t word);
int32_t is_cdn(uint8_t word);
int32_t is_support_new_udt(uint8_t word);

// One network interface as the scans see it.
struct QV_NET_INTERFACE {
  char _name[16];
  int32_t _is_up_running;  // IFF_UP and IFF_RUNNING
  int32_t _is_loopback;
  uint32_t _addr;     // IPv4, network order; 0 when the interface has none
  uint32_t _netmask;  // of that same address
  uint8_t _mac[6];
  int32_t _has_mac;
};
// Fills up to capacity interfaces and sets *count; 0 or errno.
typedef int32_t (*QV_INTERFACE_SOURCE)(QV_NET_INTERFACE *list, int32_t capacity, int32_t *count);
// Test seam for the interface list (getifaddrs); null restores it. Clears the cached local
// address and peer id.
void qv_set_interface_source(QV_INTERFACE_SOURCE source);
