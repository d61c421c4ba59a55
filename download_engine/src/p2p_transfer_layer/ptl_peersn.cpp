// Super-node lookup: asks the directory server which super node serves a peer, with retries and
// a cache of recent answers.
#include <cstring>
#include <list>
#include <map>
#include <new>
#include <string>

#include "asyn_frame/asyn_frame.h"
#include "common/settings.h"
#include "interface/qv_time.h"
#include "p2p_transfer_layer/ptl_cmd_extractor.h"
#include "p2p_transfer_layer/ptl_cmd_sender.h"
#include "p2p_transfer_layer/ptl_internal.h"

namespace {

#define PEERSN_MAX_SENDS 4
#define PEERSN_PURGE_MIN_ENTRIES 200

// One waiting caller. The query is owned by g_queries and freed when it is answered, expires, is
// cancelled or the layer stops.
struct PEERSN_QUERY {
  char _peerid[PTL_PEERID_LEN];
  ptl_get_peersn_callback _callback;
  void *_user;
  int32_t _state;  // 0 asked, 1 answered from the cache
  uint32_t _last_send;
  uint32_t _send_count;
  // The posted notice of a cached answer, 0 when none; it must be cancelled before the query is
  // freed.
  uint32_t _msg_id;
};

struct PEERSN_CACHE {
  uint32_t _ip;
  uint16_t _port;
  uint32_t _time;
};

bool g_started = false;
std::list<PEERSN_QUERY *> *g_queries = nullptr;
std::map<std::string, PEERSN_CACHE> *g_cache = nullptr;
uint32_t g_query_timer = 0;
uint32_t g_purge_timer = 0;
uint32_t g_timeout = 10000;
uint32_t g_cache_lifetime = 120000;

uint32_t now_ms() {
  uint32_t now = 0;
  qv_time_ms(&now);
  return now;
}

std::string key_of(const char *peerid) { return std::string(peerid, PTL_PEERID_LEN); }

// The unsigned difference stays right when the millisecond count wraps: stored 4294966796 and now
// 500 give an age of 1000. The pointer is good only until the entry is erased.
const PEERSN_CACHE *fresh_entry(const char *peerid) {
  auto it = g_cache->find(key_of(peerid));
  if (it == g_cache->end() || now_ms() - it->second._time >= g_cache_lifetime) return nullptr;
  return &it->second;
}

void finish(PEERSN_QUERY *query, int32_t code, uint32_t ip, uint16_t port) {
  // Unlinked and freed before the callback, which may start or cancel lookups itself; the callback
  // and user are copied out first.
  g_queries->remove(query);
  ptl_get_peersn_callback cb = query->_callback;
  void *user = query->_user;
  delete query;
  cb(code, ip, port, user);
}

void send_query(PEERSN_QUERY *query) {
  query->_state = 0;
  query->_last_send = now_ms();
  ptl_send_get_peersn_cmd(query->_peerid);
}

void on_cached(const MSG_INFO *info, int32_t errcode, int32_t, uint32_t, uint32_t) {
  if (errcode == MSG_CANCELLED) return;
  auto *query = reinterpret_cast<PEERSN_QUERY *>(info->_user_data);
  query->_msg_id = 0;
  // Looked up again because the entry may have expired or been purged since the notice was posted;
  // the query then goes to the server after all.
  const PEERSN_CACHE *entry = fresh_entry(query->_peerid);
  if (entry == nullptr) {
    send_query(query);
    return;
  }
  finish(query, QV_SUCCESS, entry->_ip, entry->_port);
}

// Walks the queries once per timeout period, so one sent 3 s after a tick is 7 s old at the next
// and, with the default 10 s, is repeated only at the one after, at 17 s.
void on_query_timer(const MSG_INFO *, int32_t errcode, int32_t, uint32_t, uint32_t) {
  if (errcode == MSG_CANCELLED) return;
  uint32_t now = now_ms();
  std::list<PEERSN_QUERY *> expired;
  for (PEERSN_QUERY *query : *g_queries) {
    if (query->_state != 0 || now - query->_last_send < g_timeout) continue;
    // The count starts at 1 and a repeat is allowed at 1, 2, 3 and 4, so a query is sent five
    // times in all before it expires with PTL_ERR_FAILED.
    if (query->_send_count <= PEERSN_MAX_SENDS) {
      ++query->_send_count;
      send_query(query);
    } else {
      // Collected and finished after the loop, because finish removes the query from the list
      // being walked.
      expired.push_back(query);
    }
  }
  for (PEERSN_QUERY *query : expired) finish(query, PTL_ERR_FAILED, 0, 0);
}

void on_purge_timer(const MSG_INFO *, int32_t errcode, int32_t, uint32_t, uint32_t) {
  // The cancelled test comes first, since the cache may already be deleted. Small caches keep
  // their stale entries, which fresh_entry never returns.
  if (errcode == MSG_CANCELLED || g_cache->size() < PEERSN_PURGE_MIN_ENTRIES) return;
  uint32_t now = now_ms();
  for (auto it = g_cache->begin(); it != g_cache->end();) {
    it = now - it->second._time >= g_cache_lifetime ? g_cache->erase(it) : std::next(it);
  }
}

}  // namespace

int32_t ptl_init_peersn(void) {
  int32_t timeout = 10000;
  int32_t lifetime = 120000;
  settings_get_int_item("p2p_setting.peersn_req_timeout", &timeout);
  settings_get_int_item("p2p_setting.cache_peersn_timeout", &lifetime);
  // Zero or negative settings fall back to the defaults.
  g_timeout = timeout > 0 ? static_cast<uint32_t>(timeout) : 10000u;
  g_cache_lifetime = lifetime > 0 ? static_cast<uint32_t>(lifetime) : 120000u;
  g_queries = new (std::nothrow) std::list<PEERSN_QUERY *>();
  g_cache = new (std::nothrow) std::map<std::string, PEERSN_CACHE>();
  // g_started stays false here, so everything allocated must be released on the spot.
  if (g_queries == nullptr || g_cache == nullptr) {
    delete g_queries;
    delete g_cache;
    g_queries = nullptr;
    g_cache = nullptr;
    return QV_ERR_OUT_OF_MEMORY;
  }
  int32_t ret = start_timer(on_query_timer, MSG_NOTICE_ENDLESS, g_timeout, 0, 0, &g_query_timer);
  if (ret == QV_SUCCESS) {
    ret = start_timer(on_purge_timer, MSG_NOTICE_ENDLESS, g_cache_lifetime, 0, 0, &g_purge_timer);
  }
  // Set even when a timer failed to start, so that ptl_uninit_peersn frees the list and the cache.
  g_started = true;
  return ret;
}

void ptl_uninit_peersn(void) {
  if (!g_started) return;
  // Cleared before the callbacks below: a lookup started from one of them is refused, and a cancel
  // does nothing.
  g_started = false;
  if (g_query_timer != 0) cancel_timer(g_query_timer);
  if (g_purge_timer != 0) cancel_timer(g_purge_timer);
  g_query_timer = g_purge_timer = 0;
  std::list<PEERSN_QUERY *> pending;
  pending.swap(*g_queries);
  for (PEERSN_QUERY *query : pending) {
    if (query->_msg_id != 0) cancel_timer(query->_msg_id);
    query->_callback(PTL_ERR_STOPPED, 0, 0, query->_user);
    delete query;
  }
  delete g_queries;
  delete g_cache;
  g_queries = nullptr;
  g_cache = nullptr;
}

// The callback follows only if this returns success, and never from inside the call: a cached
// answer is posted as well. The peer id must have 16 readable characters; it is copied.
int32_t ptl_get_peersn(const char *peerid, ptl_get_peersn_callback callback, void *user) {
  if (!g_started || peerid == nullptr || callback == nullptr) return PTL_ERR_FAILED;
  if (!ptl_net_server_set()) return PTL_ERR_FAILED;
  auto *query = new (std::nothrow) PEERSN_QUERY();
  if (query == nullptr) return QV_ERR_OUT_OF_MEMORY;
  memcpy(query->_peerid, peerid, PTL_PEERID_LEN);
  query->_callback = callback;
  query->_user = user;
  query->_send_count = 1;
  query->_last_send = now_ms();
  g_queries->push_back(query);
  if (fresh_entry(peerid) != nullptr) {
    query->_state = 1;
    // If the notice cannot be posted, the query falls through to the server, and send_query sets
    // its state back to 0.
    if (start_timer(on_cached, 1, 0, 0, reinterpret_cast<uintptr_t>(query), &query->_msg_id) ==
        QV_SUCCESS) {
      return QV_SUCCESS;
    }
  }
  send_query(query);
  return QV_SUCCESS;
}

// Forgets the queries of a user that no longer waits for them (no callback).
void ptl_cancel_peersn(void *user) {
  if (!g_started) return;
  for (auto it = g_queries->begin(); it != g_queries->end();) {
    PEERSN_QUERY *query = *it;
    if (query->_user != user) {
      ++it;
      continue;
    }
    if (query->_msg_id != 0) cancel_timer(query->_msg_id);
    delete query;
    it = g_queries->erase(it);
  }
}

int32_t ptl_handle_get_peersn_resp(char *data, uint32_t len, uint32_t, uint16_t) {
  if (!g_started) return PTL_ERR_FAILED;
  GET_PEERSN_RESP_CMD cmd;
  int32_t ret = ptl_extract_get_peersn_resp_cmd(data, len, &cmd);
  if (ret != QV_SUCCESS) return ret;
  PEERSN_QUERY *match = nullptr;
  for (PEERSN_QUERY *query : *g_queries) {
    // Queries in state 1 are finished by their own notice.
    if (query->_state != 0) continue;
    // For versions up to 50 the peer id is not compared, and the answer goes to the oldest query
    // still asked. With A and then B waiting, a version 50 answer finishes A, while a version 51
    // answer with B's id finishes B.
    if (cmd._version <= 50 || memcmp(query->_peerid, cmd._peerid, PTL_PEERID_LEN) == 0) {
      match = query;
      break;
    }
  }
  if (match == nullptr) return PTL_ERR_FAILED;
  // Stored under the query's own peer id, and before finish, which frees the query. A negative
  // answer is not cached, so the next lookup asks again.
  if (cmd._found == 1) {
    (*g_cache)[key_of(match->_peerid)] = PEERSN_CACHE{cmd._ip, cmd._udp_port, now_ms()};
    finish(match, QV_SUCCESS, cmd._ip, cmd._udp_port);
  } else {
    finish(match, PTL_ERR_PEERSN_UNKNOWN, 0, 0);
  }
  return QV_SUCCESS;
}
