// The local IPv4 address and netmask from the interface list.
#include <arpa/inet.h>

#include <atomic>

#include "common/net_interfaces.h"

namespace {

// 0 means nothing is cached.
std::atomic<uint32_t> g_local_ip{0};

}  // namespace

void qv_forget_local_ip(void) {
  g_local_ip.store(0, std::memory_order_release);
}

uint32_t qv_get_local_ip(void) {
  uint32_t cached = g_local_ip.load(std::memory_order_acquire);
  if (cached != 0) return cached;
  QV_NET_INTERFACE list[QV_MAX_INTERFACES];
  int32_t count = 0;
  if (qv_list_interfaces(list, QV_MAX_INTERFACES, &count) != QV_SUCCESS) return 0;
  for (int32_t i = 0; i < count; ++i) {
    if (qv_is_usable_interface(list[i]) && list[i]._addr != 0) {
      // Only a found address is cached, so after a failure the next call looks again.
      g_local_ip.store(list[i]._addr, std::memory_order_release);
      return list[i]._addr;
    }
  }
  return 0;
}

int32_t qv_set_local_ip(uint32_t addr) {
  // A non-zero address overrides the interface search until it is forgotten; 0 acts like
  // qv_forget_local_ip.
  g_local_ip.store(addr, std::memory_order_release);
  return QV_SUCCESS;
}

uint32_t qv_get_local_netmask(void) {
  int32_t type = qv_get_net_type();
  // A type of 0 passes; any other type needs the Wi-Fi bit.
  if (type != 0 && (type & QV_NET_TYPE_WIFI) == 0) return 0;
  uint32_t local = qv_get_local_ip();
  QV_NET_INTERFACE list[QV_MAX_INTERFACES];
  int32_t count = 0;
  if (qv_list_interfaces(list, QV_MAX_INTERFACES, &count) != QV_SUCCESS) return 0;
  uint32_t fallback = 0;
  for (int32_t i = 0; i < count; ++i) {
    if (!qv_is_usable_interface(list[i]) || list[i]._addr == 0) continue;
    if (list[i]._addr == local) return list[i]._netmask;
    // Keeps the first usable mask for when no interface carries the local address, as can happen
    // after qv_set_local_ip.
    if (fallback == 0) fallback = list[i]._netmask;
  }
  return fallback;
}

int32_t qv_is_in_nat(uint32_t addr) {
  // Host order puts the first octet in the top byte, which the shifts below rely on.
  uint32_t host = ntohl(addr);
  if ((host >> 24) == 10) return 1;
  // Compares the top 12 bits: 172.31.x.x matches, since 31 >> 4 is 1, while 172.32.x.x gives 2 and
  // does not.
  if ((host >> 20) == ((172u << 4) | 1u)) return 1;  // 172.16.0.0/12
  if ((host >> 16) == ((192u << 8) | 168u)) return 1;
  return 0;
}
