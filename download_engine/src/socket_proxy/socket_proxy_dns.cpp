// The host map, the fixed host cache, and connects and datagram sends by host name.
#include "socket_proxy/socket_proxy_dns.h"

#include <cstring>
#include <map>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "asyn_frame/asyn_frame.h"
#include "asyn_frame/msg.h"
#include "common/qv_string.h"
#include "common/qv_url.h"
#include "common/settings.h"
#include "interface/qv_network.h"
#include "interface/qv_time.h"
#include "socket_proxy/socket_proxy_internal.h"

namespace {

// Host map entry: all the addresses the application gave for one name.
struct DNS_HOST_ENTRY {
  uint32_t _hash;
  char _host_name[DNS_HOST_NAME_SIZE];
  uint32_t _ip_count;
  uint32_t _ip[DNS_HOST_MAP_MAX_IPS];  // network order
};

// Ordered by the name's hash, then by the name itself, so that names whose hashes collide keep
// their own addresses.
using HostKey = std::pair<uint32_t, std::string>;

// One slot of the fixed host cache. load_common_cache sets the name, and dns_common_cache_store
// later changes only the address and the time. An empty name marks an unused slot, which lookups
// cannot match because they turn empty names away first.
struct COMMON_CACHE_ENTRY {
  char _host_name[SETTINGS_VALUE_SIZE];
  uint32_t _ip;    // network order, 0 for none yet
  uint32_t _time;  // seconds since the epoch when stored
};

// The host setting each fixed-cache entry takes its name from (none: the entry stays unused).
const char *const kCacheHostSettings[DNS_COMMON_CACHE_ENTRIES] = {
    "res_query_setting.shub_addr",
    "res_query_setting.phub_addr",
    "res_query_setting.tracker_addr",
    "res_query_setting.partner_cdn_addr",
    "res_query_setting.cdn_manager_addr",
    "res_query_setting.bt_hub_addr",
    nullptr,  // eMule hub
    "reporter_setting.stat_hub_addr",
    "reporter_setting.emb_hub_report_host",
    "p2p_setting.net_server_addr",
    "ptl_setting.ping_server_addr",
    nullptr,  // a movie web site
    "member.main_server_host",
    "member.portal_server_host",
    "member.vip_main_server_host",
    "member.vip_portal_server_host",
    nullptr,  // portable-storage service
};

// One DNS query of a connect (TCP) or of a datagram send (UDP) by host name.
struct NAME_QUERY {
  // Decides which handler type _callback is cast back to and which pending set holds the id, so it
  // has to agree with the function that created the query.
  bool _datagram;
  int32_t _sock;
  void *_callback;
  void *_user_data;
  uint16_t _port;  // network order
  // Held by pointer, not copied: the caller's bytes have to stay valid while the name is being
  // resolved and sent.
  char *_buffer;   // datagram sends
  uint32_t _length;
  // Filled by post_message; forget_query uses it to tell this query from others on the same
  // socket.
  uint32_t _msgid;
  // Room for one address, matching the count of 1 that post_query passes. The answer lands inside
  // the query, so the query has to outlive the frame's operation.
  uint32_t _ip[1];  // the frame's answer
  std::string _host_name;
};

bool g_started = false;
std::map<HostKey, DNS_HOST_ENTRY> *g_host_map = nullptr;
COMMON_CACHE_ENTRY g_common_cache[DNS_COMMON_CACHE_ENTRIES];
// Frame message ids of the DNS queries outstanding, by socket.
std::map<int32_t, std::vector<uint32_t>> *g_tcp_pending = nullptr;
std::map<int32_t, std::vector<uint32_t>> *g_udp_pending = nullptr;

// Any type other than DEVICE_SOCKET_UDP selects the TCP set. The result is null before init and
// after uninit, so callers either test it or run only while g_started is true.
std::map<int32_t, std::vector<uint32_t>> *pending_set(uint16_t device_type) {
  return device_type == DEVICE_SOCKET_UDP ? g_udp_pending : g_tcp_pending;
}

// Builds the map key, or returns false and leaves *key alone for a null, empty or overlong name.
// The bound leaves room for the terminator in _host_name: 127 characters fit in the 128 bytes, 128
// do not.
bool host_key(const char *host_name, HostKey *key) {
  if (host_name == nullptr) return false;
  size_t length = strlen(host_name);
  if (length == 0 || length >= DNS_HOST_NAME_SIZE) return false;
  uint32_t hash = 0;
  if (qv_get_url_hash_value(host_name, static_cast<int32_t>(length), &hash) != QV_SUCCESS) {
    return false;
  }
  *key = HostKey(hash, std::string(host_name, length));
  return true;
}

// The pointer leads into the map itself, so it is good only until dns_clear_domain or uninit. A
// name that host_key refuses merely counts as not found, so an overlong one can still resolve by
// other means.
const DNS_HOST_ENTRY *find_host(const char *host_name) {
  HostKey key;
  if (g_host_map == nullptr || !host_key(host_name, &key)) return nullptr;
  auto it = g_host_map->find(key);
  return it == g_host_map->end() ? nullptr : &it->second;
}

void load_common_cache(void) {
  for (int i = 0; i < DNS_COMMON_CACHE_ENTRIES; ++i) {
    COMMON_CACHE_ENTRY &entry = g_common_cache[i];
    // Clearing first drops addresses left from an earlier run of the module and gives the entries
    // without a setting their empty name.
    memset(&entry, 0, sizeof entry);
    if (kCacheHostSettings[i] != nullptr) {
      settings_get_str_item(kCacheHostSettings[i], entry._host_name);
    }
  }
}

// A dotted address, the host map or the fixed host cache.
bool resolve_locally(const char *host_name, uint32_t *ip) {
  // Each step runs only if the one before it failed, so an address mapped by the application wins
  // over a cached one. With no host map allocated the second step simply fails.
  return qv_inet_aton(host_name, ip) == QV_SUCCESS ||
         dns_query_domain_ip(host_name, ip) == QV_SUCCESS ||
         dns_common_cache_query(host_name, ip) == QV_SUCCESS;
}

// Drops one id from the socket's list. A missing set, socket or id is no error.
void forget_query(const NAME_QUERY *query) {
  auto *set = pending_set(query->_datagram ? DEVICE_SOCKET_UDP : DEVICE_SOCKET_TCP);
  if (set == nullptr) return;
  auto it = set->find(query->_sock);
  if (it == set->end()) return;
  std::vector<uint32_t> &ids = it->second;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] == query->_msgid) {
      ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  // The key has to go with its last id: uninit closes every socket that is still a key of the TCP
  // set, even one whose list is empty.
  if (ids.empty()) set->erase(it);
}

// Hands a failure to the caller's callback, with 0 bytes for a send. on_resolved has already
// dropped the id, so socket_proxy_dns_pending_count no longer includes this query.
void report(const NAME_QUERY &query, int32_t errcode) {
  uint16_t type = query._datagram ? DEVICE_SOCKET_UDP : DEVICE_SOCKET_TCP;
  uint32_t count = socket_proxy_outstanding(query._sock, type);
  if (query._datagram) {
    reinterpret_cast<socket_proxy_send_handler>(query._callback)(errcode, count, query._buffer, 0,
                                                                 query._user_data);
  } else {
    reinterpret_cast<socket_proxy_connect_handler>(query._callback)(errcode, count,
                                                                    query._user_data);
  }
}

// Turns the frame's answer into the real connect or send. It owns the query from here on and
// deletes it on both ways out.
void on_resolved(const MSG_INFO *info, int32_t errcode, int32_t, uint32_t, uint32_t) {
  auto *query = reinterpret_cast<NAME_QUERY *>(info->_user_data);
  if (!g_started) {  // the module stopped meanwhile: nobody waits for this answer
    delete query;
    return;
  }
  // Done before any callback can run, so that a callback which counts or starts queries on this
  // socket finds the set up to date.
  forget_query(query);
  const auto *para = static_cast<const OP_PARA_DNS *>(info->_operation_parameter);
  // A success that brings no address counts as 0 found and is reported as -1 below, so the caller
  // still hears of it.
  uint32_t found = errcode == QV_SUCCESS && para != nullptr ? para->_ip_count : 0;
  if (errcode != QV_SUCCESS) {
    report(*query, errcode);
  } else if (found == 0) {
    report(*query, -1);
  } else {
    dns_common_cache_store(query->_host_name.c_str(), query->_ip[0]);
    // Port and address are both in network order already; converting them again here would swap
    // the bytes.
    QV_SOCKADDR addr{QV_AF_INET, query->_port, query->_ip[0]};
    int32_t ret;
    if (query->_datagram) {
      ret = socket_proxy_sendto(query->_sock, query->_buffer, query->_length, &addr,
                                reinterpret_cast<socket_proxy_send_handler>(query->_callback),
                                query->_user_data);
    } else {
      ret = socket_proxy_connect(query->_sock, &addr,
                                 reinterpret_cast<socket_proxy_connect_handler>(query->_callback),
                                 query->_user_data);
    }
    // The caller was told of success when the query was posted, so a failure at this late stage
    // can reach it only through the callback.
    if (ret != QV_SUCCESS) report(*query, ret);
  }
  delete query;
}

// Takes over the query: on failure it is deleted here and the error is returned without a
// callback, on success on_resolved deletes it. Callers must not touch it afterwards, and must have
// checked g_started, because the pending set is used without a null test.
int32_t post_query(NAME_QUERY *query) {
  // The length includes the terminator: "a.com" has 5 characters and is passed as 6.
  OP_PARA_DNS para{const_cast<char *>(query->_host_name.c_str()),
                   static_cast<uint32_t>(query->_host_name.size() + 1), query->_ip, 1};
  MSG_INFO info{
      0, MSG_INFO_CHECK_WORD, DEVICE_NONE, OP_DNS, 0, &para, reinterpret_cast<uintptr_t>(query)};
  int32_t ret = post_message(&info, on_resolved, 1, SOCKET_PROXY_DNS_TIMEOUT, &query->_msgid);
  if (ret != QV_SUCCESS) {
    delete query;
    return ret;
  }
  (*pending_set(query->_datagram ? DEVICE_SOCKET_UDP : DEVICE_SOCKET_TCP))[query->_sock].push_back(
      query->_msgid);
  return QV_SUCCESS;
}

// The record starts zeroed, so a connect's _buffer and _length stay empty. The name is copied, and
// the port is converted to network order once, here. Returns null when memory runs out.
NAME_QUERY *new_query(bool datagram, int32_t sock, const char *host_name, uint16_t port,
                      void *callback, void *user_data) {
  auto *query = new (std::nothrow) NAME_QUERY();
  if (query == nullptr) return nullptr;
  query->_datagram = datagram;
  query->_sock = sock;
  query->_callback = callback;
  query->_user_data = user_data;
  query->_port = qv_htons(port);
  query->_host_name = host_name;
  return query;
}

}  // namespace

int32_t socket_proxy_dns_init(void) {
  if (g_started) return QV_SUCCESS;
  g_host_map = new std::map<HostKey, DNS_HOST_ENTRY>();
  g_tcp_pending = new std::map<int32_t, std::vector<uint32_t>>();
  g_udp_pending = new std::map<int32_t, std::vector<uint32_t>>();
  load_common_cache();
  // Set last, once the sets and the map exist, because post_query relies on it before using them.
  g_started = true;
  return QV_SUCCESS;
}

int32_t socket_proxy_dns_uninit(void) {
  if (!g_started) return QV_SUCCESS;
  // Cleared before the cancellations, so that on_resolved only frees its query and keeps away from
  // the sets deleted below.
  g_started = false;
  for (auto *set : {g_tcp_pending, g_udp_pending}) {
    for (auto &entry : *set) {
      for (uint32_t id : entry.second) cancel_message_by_msgid(id);
      // Only sockets waiting to connect are closed; a UDP socket with waiting sends stays open.
      if (set == g_tcp_pending) qv_close_socket(entry.first);
    }
  }
  delete g_tcp_pending;
  delete g_udp_pending;
  delete g_host_map;
  g_tcp_pending = g_udp_pending = nullptr;
  g_host_map = nullptr;
  return QV_SUCCESS;
}

uint32_t socket_proxy_dns_pending_count(int32_t sock, uint16_t device_type) {
  auto *set = pending_set(device_type);
  if (set == nullptr) return 0;
  auto it = set->find(sock);
  return it == set->end() ? 0 : static_cast<uint32_t>(it->second.size());
}

// No id is removed here. on_resolved does that through forget_query when the frame delivers the
// outcome.
int32_t socket_proxy_dns_cancel(int32_t sock, uint16_t device_type) {
  auto *set = pending_set(device_type);
  if (set == nullptr) return QV_SUCCESS;
  auto it = set->find(sock);
  if (it == set->end()) return QV_SUCCESS;
  int32_t result = QV_SUCCESS;
  for (uint32_t id : it->second) {
    int32_t ret = cancel_message_by_msgid(id);
    // The first error is kept, but the remaining queries are still cancelled.
    if (result == QV_SUCCESS) result = ret;
  }
  return result;
}

int32_t socket_proxy_connect_by_domain(int32_t sock, const char *host_name, uint16_t port,
                                       socket_proxy_connect_handler callback, void *user_data) {
  // A name needs at least three characters: "ab" is refused, "a.b" is accepted.
  if (host_name == nullptr || callback == nullptr || strlen(host_name) <= 2) {
    return SOCKET_PROXY_ERR_INVALID_ARGUMENT;
  }
  // On a carrier WAP network the gateway resolves the name: nothing is looked up here.
  if ((qv_get_net_type() & QV_NET_TYPE_WAP_BIT) != 0) {
    return socket_proxy_gateway_connect(sock, host_name, port, callback, user_data);
  }
  uint32_t ip = 0;
  if (resolve_locally(host_name, &ip)) {
    QV_SOCKADDR addr{QV_AF_INET, qv_htons(port), ip};
    return socket_proxy_connect(sock, &addr, callback, user_data);
  }
  // Only the DNS query needs the running module; a name resolved locally has already gone out
  // above.
  if (!g_started) return SOCKET_PROXY_ERR_NO_RECORD;
  NAME_QUERY *query =
      new_query(false, sock, host_name, port, reinterpret_cast<void *>(callback), user_data);
  if (query == nullptr) return SOCKET_PROXY_ERR_NO_RECORD;
  return post_query(query);
}

int32_t socket_proxy_sendto_by_domain(int32_t sock, char *buffer, uint32_t length,
                                      const char *host_name, uint16_t port,
                                      socket_proxy_send_handler callback, void *user_data) {
  if (buffer == nullptr || length == 0 || host_name == nullptr || callback == nullptr) {
    return SOCKET_PROXY_ERR_INVALID_ARGUMENT;
  }
  uint32_t ip = 0;
  if (resolve_locally(host_name, &ip)) {
    QV_SOCKADDR addr{QV_AF_INET, qv_htons(port), ip};
    return socket_proxy_sendto(sock, buffer, length, &addr, callback, user_data);
  }
  if (!g_started) return SOCKET_PROXY_ERR_NO_RECORD;
  NAME_QUERY *query =
      new_query(true, sock, host_name, port, reinterpret_cast<void *>(callback), user_data);
  if (query == nullptr) return SOCKET_PROXY_ERR_NO_RECORD;
  // Filled in before posting, since post_query may already have deleted the query when it returns.
  query->_buffer = buffer;
  query->_length = length;
  return post_query(query);
}

// Checks everything before it touches the map, so a failed call changes nothing. Duplicates are
// not filtered: an address given twice takes two places and is as likely to be drawn as two others
// together.
int32_t dns_add_domain_ip(const char *host_name, const char *ip) {
  HostKey key;
  uint32_t addr = 0;
  if (ip == nullptr || g_host_map == nullptr || !host_key(host_name, &key) ||
      qv_inet_aton(ip, &addr) != QV_SUCCESS) {
    return -1;
  }
  auto it = g_host_map->find(key);
  if (it != g_host_map->end()) {
    DNS_HOST_ENTRY &entry = it->second;
    if (entry._ip_count < DNS_HOST_MAP_MAX_IPS) entry._ip[entry._ip_count++] = addr;
    return QV_SUCCESS;
  }
  // The zeroed record supplies the terminator, since the memcpy below copies only the name's
  // characters.
  DNS_HOST_ENTRY entry{};
  entry._hash = key.first;
  memcpy(entry._host_name, key.second.data(), key.second.size());
  entry._ip[0] = addr;
  entry._ip_count = 1;
  g_host_map->emplace(std::move(key), entry);
  return QV_SUCCESS;
}

int32_t dns_clear_domain(void) {
  if (g_host_map != nullptr) g_host_map->clear();
  return QV_SUCCESS;
}

int32_t dns_query_domain_ip(const char *host_name, uint32_t *ip) {
  const DNS_HOST_ENTRY *entry = find_host(host_name);
  if (entry == nullptr || entry->_ip_count == 0 || ip == nullptr) return -1;
  uint32_t now = 0;
  qv_time(&now);
  // The draw is taken as unsigned, so the index cannot be negative: with 3 addresses a draw of 7
  // picks index 1.
  qv_srand(now);
  *ip = entry->_ip[static_cast<uint32_t>(qv_rand()) % entry->_ip_count];
  return QV_SUCCESS;
}

uint32_t dns_domain_ip_count(const char *host_name) {
  const DNS_HOST_ENTRY *entry = find_host(host_name);
  return entry == nullptr ? 0 : entry->_ip_count;
}

int32_t dns_common_cache_query(const char *host_name, uint32_t *ip) {
  // Without the empty-name test, an empty name would match the first unused entry.
  if (host_name == nullptr || host_name[0] == '\0' || ip == nullptr) return -1;
  for (const COMMON_CACHE_ENTRY &entry : g_common_cache) {
    if (strcmp(entry._host_name, host_name) != 0) continue;
    uint32_t now = 0;
    qv_time(&now);
    // With an address stored at 1000, a lookup at 30999 still hits and one at 31000 misses. If the
    // clock was set back behind the stored time, the unsigned difference wraps to a huge age and
    // the entry normally counts as expired.
    if (entry._ip == 0 || now - entry._time > DNS_COMMON_CACHE_LIFETIME_S) return -1;
    *ip = entry._ip;
    return QV_SUCCESS;
  }
  return -1;
}

int32_t dns_common_cache_store(const char *host_name, uint32_t ip) {
  if (host_name == nullptr || host_name[0] == '\0') return QV_SUCCESS;
  uint32_t now = 0;
  qv_time(&now);
  for (COMMON_CACHE_ENTRY &entry : g_common_cache) {
    // The loop goes on after a match because two settings can name the same host, and each of
    // their entries is refreshed.
    if (strcmp(entry._host_name, host_name) != 0) continue;
    entry._ip = ip;
    entry._time = now;
  }
  return QV_SUCCESS;
}

int32_t dns_add_domain_ip_handle(void *arg) {
  auto *call = static_cast<DNS_DOMAIN_IP_CALL *>(arg);
  call->_result = dns_add_domain_ip(call->_host_name, call->_ip);
  // Has to come last: the waiting caller owns the record and may discard it as soon as it wakes.
  signal_sevent_handle(&call->_event);
  return QV_SUCCESS;
}

// Uses only the result and the event of the record; the name and address are not read.
int32_t dns_clear_domain_handle(void *arg) {
  auto *call = static_cast<DNS_DOMAIN_IP_CALL *>(arg);
  call->_result = dns_clear_domain();
  signal_sevent_handle(&call->_event);
  return QV_SUCCESS;
}
