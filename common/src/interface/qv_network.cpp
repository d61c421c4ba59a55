// Network state fed in by the download manager, the carrier gateway, reachability, and the
// interface list from getifaddrs.
#include "interface/qv_network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/net_interfaces.h"

namespace {

// Moves from NONE to INITIALISING in qv_init_network, then to READY in qv_is_net_ok once
// g_net_initialised is set. qv_uninit_network puts it back to NONE.
std::atomic<int32_t> g_net_status{QV_NET_STATUS_NONE};
std::atomic<int32_t> g_net_initialised{0};
std::atomic<int32_t> g_net_type{0};
std::atomic<int32_t> g_access_point{0};
std::atomic<QV_NET_CALLBACK> g_net_callback{nullptr};
// -1 means no override; zero and above replace the interface scan in qv_get_reachable_net_type.
std::atomic<int32_t> g_reachability_override{-1};

// The carrier gateways are configuration: which one a WAP network goes through is set, not
// probed with a blocking connect.
struct Gateway {
  std::mutex lock;
  // Both addresses are held in network byte order, while the ports are plain host numbers.
  uint32_t first = htonl(0x0A0000AC);   // 10.0.0.172
  uint32_t second = htonl(0x0A0000C8);  // 10.0.0.200
  bool use_second = false;
  uint16_t configured_port = 80;
  // Set once qv_get_proxy has picked addr and port. Later calls reuse that pick, even if the net
  // type changes, until qv_set_carrier_gateways clears it.
  bool chosen = false;
  uint32_t addr = 0;
  uint16_t port = 80;
};
Gateway g_gateway;

// getifaddrs gives a separate record for each address of an interface, so records are merged by
// name: the IPv4 record supplies address and netmask, the packet record the MAC.
int32_t system_interfaces(QV_NET_INTERFACE *list, int32_t capacity, int32_t *count) {
  struct ifaddrs *all = nullptr;
  if (getifaddrs(&all) != 0) return errno != 0 ? errno : -1;
  int32_t n = 0;
  for (struct ifaddrs *ifa = all; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_name == nullptr || ifa->ifa_addr == nullptr) continue;
    int family = ifa->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_PACKET) continue;
    int32_t i = 0;
    while (i < n && strncmp(list[i]._name, ifa->ifa_name, sizeof(list[i]._name)) != 0) ++i;
    if (i == n) {
      // Goes on instead of stopping when the list is full, because later records may still
      // complete interfaces already in it.
      if (n == capacity) continue;
      QV_NET_INTERFACE &itf = list[n++];
      memset(&itf, 0, sizeof(itf));
      strncpy(itf._name, ifa->ifa_name, sizeof(itf._name) - 1);
      itf._is_up_running = (ifa->ifa_flags & (IFF_UP | IFF_RUNNING)) == (IFF_UP | IFF_RUNNING);
      itf._is_loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
    }
    QV_NET_INTERFACE &itf = list[i];
    // Zero means no address yet, so the first IPv4 record with a nonzero address wins and later
    // aliases are ignored.
    if (family == AF_INET && itf._addr == 0) {
      // Address and netmask always come from the same record.
      itf._addr = reinterpret_cast<const sockaddr_in *>(ifa->ifa_addr)->sin_addr.s_addr;
      itf._netmask = ifa->ifa_netmask != nullptr
                         ? reinterpret_cast<const sockaddr_in *>(ifa->ifa_netmask)->sin_addr.s_addr
                         : 0;
    } else if (family == AF_PACKET && !itf._has_mac) {
      const sockaddr_ll *ll = reinterpret_cast<const sockaddr_ll *>(ifa->ifa_addr);
      // Only six-byte hardware addresses fit _mac; with other lengths _has_mac stays 0.
      if (ll->sll_halen == 6) {
        memcpy(itf._mac, ll->sll_addr, 6);
        itf._has_mac = 1;
      }
    }
  }
  freeifaddrs(all);
  *count = n;
  return QV_SUCCESS;
}

std::atomic<QV_INTERFACE_SOURCE> g_interface_source{system_interfaces};

}  // namespace

// Clearing the count first and capping it afterwards lets callers loop up to it safely within
// their array, whatever the installed source reports.
int32_t qv_list_interfaces(QV_NET_INTERFACE *list, int32_t capacity, int32_t *count) {
  *count = 0;
  int32_t r = g_interface_source.load(std::memory_order_acquire)(list, capacity, count);
  if (*count > capacity) *count = capacity;
  return r;
}

bool qv_is_usable_interface(const QV_NET_INTERFACE &itf) {
  return itf._is_up_running && !itf._is_loopback;
}

// Null restores the getifaddrs source. The forget calls follow the store so that anything looked
// up again after them reads the new source.
void qv_set_interface_source(QV_INTERFACE_SOURCE source) {
  g_interface_source.store(source != nullptr ? source : system_interfaces,
                           std::memory_order_release);
  qv_forget_local_ip();
  qv_forget_peerid();
  qv_forget_peer_capability();
}

// Only a call that finds the status at NONE installs the callback and resets the type. A repeated
// call still replaces the access point and also returns success.
int32_t qv_init_network(int32_t access_point, QV_NET_CALLBACK callback) {
  g_access_point.store(access_point, std::memory_order_release);
  int32_t expected = QV_NET_STATUS_NONE;
  if (g_net_status.compare_exchange_strong(expected, QV_NET_STATUS_INITIALISING,
                                           std::memory_order_acq_rel)) {
    g_net_type.store(0, std::memory_order_release);
    g_net_callback.store(callback, std::memory_order_release);
  }
  return QV_SUCCESS;
}

// Outside INITIALISING the value passes straight through, so after the first completed check a
// second call just returns its argument.
int32_t qv_check_net_connection_result(int32_t value) {
  if (g_net_status.load(std::memory_order_acquire) != QV_NET_STATUS_INITIALISING) return value;
  // Must precede qv_is_net_ok, which does nothing while this flag is 0. That call also fills in
  // the net type handed to the callback below.
  g_net_initialised.store(1, std::memory_order_release);
  qv_is_net_ok();
  QV_NET_CALLBACK callback = g_net_callback.load(std::memory_order_acquire);
  if (callback == nullptr) return QV_SUCCESS;
  return callback(g_access_point.load(std::memory_order_acquire), 0,
                  g_net_type.load(std::memory_order_acquire));
}

int32_t qv_is_net_ok(void) {
  if (!g_net_initialised.load(std::memory_order_acquire)) return 0;
  int32_t none = 0;
  // Replaces only 0, so a type already given through qv_set_net_type survives; otherwise Wi-Fi is
  // assumed.
  g_net_type.compare_exchange_strong(none, QV_NET_TYPE_WIFI, std::memory_order_acq_rel);
  g_net_status.store(QV_NET_STATUS_READY, std::memory_order_release);
  return 1;
}

int32_t qv_get_network_status(void) {
  // Called for its side effect: it moves the status to READY if initialisation has finished.
  qv_is_net_ok();
  return g_net_status.load(std::memory_order_acquire);
}

// The callback and access point are left in place; the next qv_init_network overwrites both.
int32_t qv_uninit_network(void) {
  g_net_status.store(QV_NET_STATUS_NONE, std::memory_order_release);
  g_net_initialised.store(0, std::memory_order_release);
  g_net_type.store(0, std::memory_order_release);
  return QV_SUCCESS;
}

int32_t qv_get_net_type(void) {
  return g_net_type.load(std::memory_order_acquire);
}

int32_t qv_set_net_type(int32_t type) {
  g_net_type.store(type, std::memory_order_release);
  return QV_SUCCESS;
}

int32_t qv_get_proxy(uint32_t *addr, uint16_t *port) {
  if (addr == nullptr || port == nullptr) return QV_ERR_INVALID_ARGUMENT;
  std::lock_guard<std::mutex> guard(g_gateway.lock);
  if (!g_gateway.chosen) {
    bool second = g_net_type.load(std::memory_order_acquire) != QV_NET_TYPE_WAP_FIRST_GATEWAY &&
                  g_gateway.use_second;
    g_gateway.addr = second ? g_gateway.second : g_gateway.first;
    g_gateway.port = g_gateway.configured_port;
    g_gateway.chosen = true;
  }
  *addr = g_gateway.addr;
  *port = g_gateway.port;
  return QV_SUCCESS;
}

// Addresses are stored as given, so they must be in network byte order like the defaults. Clearing
// chosen makes the next qv_get_proxy pick again.
void qv_set_carrier_gateways(uint32_t first, uint32_t second, int32_t use_second,
                             uint16_t port) {
  std::lock_guard<std::mutex> guard(g_gateway.lock);
  g_gateway.first = first;
  g_gateway.second = second;
  g_gateway.use_second = use_second != 0;
  g_gateway.configured_port = port;
  g_gateway.chosen = false;
}

// Independent of g_net_type: one running, non-loopback interface with an IPv4 address counts as
// Wi-Fi, whatever its real kind. A failed listing gives 0, the same as no network.
int32_t qv_get_reachable_net_type(void) {
  int32_t injected = g_reachability_override.load(std::memory_order_acquire);
  if (injected >= 0) return injected;
  QV_NET_INTERFACE list[QV_MAX_INTERFACES];
  int32_t count = 0;
  if (qv_list_interfaces(list, QV_MAX_INTERFACES, &count) != QV_SUCCESS) return 0;
  for (int32_t i = 0; i < count; ++i) {
    if (qv_is_usable_interface(list[i]) && list[i]._addr != 0) return QV_NET_TYPE_WIFI;
  }
  return 0;
}

void qv_set_reachability_override(int32_t net_type) {
  // Every negative value folds to -1 and removes the override, while 0 is a real override that
  // reports no network.
  g_reachability_override.store(net_type < 0 ? -1 : net_type, std::memory_order_release);
}
