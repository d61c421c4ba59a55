// The interface list behind the local-address, netmask, reachability and peer-id scans, and the
// hooks that forget what was learnt from it. Internal to the base library.
#pragma once
#include "interface/qv_network.h"

#define QV_MAX_INTERFACES 32

// The interfaces from the current source (getifaddrs, or the test seam).
int32_t qv_list_interfaces(QV_NET_INTERFACE *list, int32_t capacity, int32_t *count);
// An interface that may carry this peer's traffic: up, running and not loopback.
bool qv_is_usable_interface(const QV_NET_INTERFACE &itf);

void qv_forget_local_ip(void);
void qv_forget_peerid(void);
void qv_forget_peer_capability(void);
