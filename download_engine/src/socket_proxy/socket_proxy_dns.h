// Name resolution of the socket proxy: the host map that the application fills (through
// vz_set_host_ip and vz_clear_host_ip, posted to the frame thread), the fixed host cache of the
// engine's own server hosts, and the DNS queries of connects and datagram sends by host name.
//
// A name resolves, in this order, as a dotted IPv4 address, through the host map (an address
// chosen at random among the name's), through the fixed host cache (an address stored less than
// 30,000 s ago), and only then through a DNS query of the frame (30,000 ms), whose first address
// is stored in the fixed host cache.
//
// Threads: frame thread only, no locks; other threads reach the host map only through the
// posted calls dns_add_domain_ip_handle and dns_clear_domain_handle.
#pragma once
#include "asyn_frame/simple_event.h"
#include "common/qv_define.h"

#define DNS_HOST_MAP_MAX_IPS 32
#define DNS_HOST_NAME_SIZE 128  // a host-map name has at most 127 characters
#define DNS_COMMON_CACHE_ENTRIES 17
#define DNS_COMMON_CACHE_LIFETIME_S 29999u

// Adds one address (dotted text) to the host map under the name. A name that already holds 32
// addresses ignores further ones. -1 for a missing name or address, a name of 128 characters or
// more, or a text that is no IPv4 address.
int32_t dns_add_domain_ip(const char *host_name, const char *ip);
int32_t dns_clear_domain(void);
// One of the name's addresses (network order), chosen at random; -1 when the map has none.
int32_t dns_query_domain_ip(const char *host_name, uint32_t *ip);
// The number of addresses the map holds for the name.
uint32_t dns_domain_ip_count(const char *host_name);

// The fixed host cache. Its names are the values of the engine's host settings when the module
// starts; a name that is empty is never cached. Lookup: the first entry of that name decides;
// -1 when it has no address or one stored more than 29,999 s ago (qv_time).
int32_t dns_common_cache_query(const char *host_name, uint32_t *ip);
// Stores the address (and now) in every entry of that name; other names are not stored.
int32_t dns_common_cache_store(const char *host_name, uint32_t ip);

// The posted calls behind vz_set_host_ip and vz_clear_host_ip: the caller fills the record,
// posts the handler with post_message_from_other_thread and waits on the event; the handler
// stores its result in the record and signals the event.
struct DNS_DOMAIN_IP_CALL {
  const char *_host_name;
  const char *_ip;
  int32_t _result;
  SEVENT _event;
};
int32_t dns_add_domain_ip_handle(void *call);
int32_t dns_clear_domain_handle(void *call);
