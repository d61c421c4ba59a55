// The LAN search's state, batches and connections, on the engine thread.
#include "http_server/http_server.h"

#include <cstring>

#include "asyn_frame/asyn_frame.h"
#include "common/mempool_old.h"
#include "common/qv_string.h"
#include "interface/qv_network.h"
#include "interface/qv_socket.h"
#include "socket_proxy/socket_proxy.h"

namespace {

// Netmasks wider than this search only the /16 that holds the device's address.
const uint32_t kWidestNetmask = 0xFFFF0000u;

// One host being tried. Lives from the start of its connect until its last callback (the
// receive and, when armed, the receive's timer) has come.
struct LAN_CONNECTION {
  LAN_CONNECTION *_prev;
  LAN_CONNECTION *_next;
  int32_t _sock;   // -1 once closed
  uint32_t _ip;    // network order
  uint32_t _port;  // host order
  char *_query;
  char *_recv_buffer;
  search_server_found_callback _found_callback;
  uint32_t _recv_timer;  // the receive's time limit while armed, else 0
  int32_t _recv_done;    // the receive has completed; the timer's callback frees the record
};

struct CACHE_ENTRY {
  uint32_t _ip;  // network order; 0 for a free entry
  uint16_t _port;
};

struct SEARCH_STATE {
  uint32_t _first_host = 0;  // host order
  uint32_t _last_host = 0;
  uint32_t _current_host = 0;
  uint32_t _first_port = 0;
  uint32_t _last_port = 0;
  // Real counts of connections, kept across searches: a stopped search's connections may still
  // be open while the next one runs.
  uint32_t _open_connections = 0;
  uint32_t _pending_connects = 0;
  int32_t _state = SEARCH_SERVER_IDLE;
  search_server_found_callback _found_callback = nullptr;
  search_server_finished_callback _finished_callback = nullptr;
  int32_t _restart_wanted = 0;
  uint32_t _batches = 0;
  uint32_t _hosts_tried = 0;
  uint32_t _connects_started = 0;
};

SEARCH_STATE g_search;
CACHE_ENTRY g_cache[SEARCH_SERVER_CACHE_SIZE];
LAN_CONNECTION *g_connections = nullptr;  // every live record

void clear_cache(void) {
  memset(g_cache, 0, sizeof(g_cache));
}

void add_to_cache(uint32_t ip, uint32_t port) {
  for (CACHE_ENTRY &entry : g_cache) {
    if (entry._ip == ip) return;
    if (entry._ip == 0) {
      entry._ip = ip;
      entry._port = static_cast<uint16_t>(port);
      return;
    }
  }
}

void link_record(LAN_CONNECTION *record) {
  record->_prev = nullptr;
  record->_next = g_connections;
  if (g_connections != nullptr) g_connections->_prev = record;
  g_connections = record;
}

void free_record(LAN_CONNECTION *record) {
  if (record->_prev != nullptr) {
    record->_prev->_next = record->_next;
  } else {
    g_connections = record->_next;
  }
  if (record->_next != nullptr) record->_next->_prev = record->_prev;
  qv_free(record->_query);
  qv_free(record->_recv_buffer);
  qv_free(record);
}

void search_finished(void) {
  g_search._state = SEARCH_SERVER_FINISHED;
  if (g_search._finished_callback != nullptr) g_search._finished_callback(0);
}

// The search has finished once its last host was tried and nothing of it is pending or open.
void check_finished(void) {
  if (g_search._state == SEARCH_SERVER_SEARCHING && g_search._pending_connects == 0 &&
      g_search._open_connections == 0 && g_search._current_host == g_search._last_host) {
    search_finished();
  }
}

// Closes the connection's socket (its operations have all completed) and counts it closed.
void close_connection(LAN_CONNECTION *record) {
  if (record->_sock >= 0) socket_proxy_close(record->_sock);
  record->_sock = -1;
  --g_search._open_connections;
}

// Closes the connection and frees its record; the search may then have finished.
void drop_connection(LAN_CONNECTION *record) {
  close_connection(record);
  free_record(record);
  check_finished();
}

int32_t single_connect_callback(int32_t errcode, uint32_t, void *user_data);
int32_t single_send_callback(int32_t errcode, uint32_t, char *, uint32_t, void *user_data);
int32_t single_recv_callback(int32_t errcode, uint32_t, char *buffer, uint32_t received,
                             void *user_data);
void recv_timeout_callback(const MSG_INFO *info, int32_t errcode, int32_t, uint32_t, uint32_t);

// Starts a connection to one host (ip in network order). Failures close the socket, free the
// record and undo the count.
int32_t http_server_single_connect(uint32_t ip, uint32_t port,
                                   search_server_found_callback found_callback) {
  int32_t sock = -1;
  int32_t ret = socket_proxy_create(&sock, QV_SOCK_STREAM);
  if (ret != QV_SUCCESS) return ret;
  ++g_search._open_connections;
  void *mem = nullptr;
  ret = qv_malloc(sizeof(LAN_CONNECTION), &mem);
  if (ret != QV_SUCCESS) {
    socket_proxy_close(sock);
    --g_search._open_connections;
    return ret;
  }
  auto *record = static_cast<LAN_CONNECTION *>(mem);
  memset(record, 0, sizeof(*record));
  record->_sock = sock;
  record->_ip = ip;
  record->_port = port;
  record->_found_callback = found_callback;
  link_record(record);
  QV_SOCKADDR addr{QV_AF_INET, qv_htons(static_cast<uint16_t>(port)), ip};
  ret = socket_proxy_connect_with_timeout(sock, &addr, SEARCH_SERVER_CONNECT_TIMEOUT,
                                          single_connect_callback, record);
  if (ret != QV_SUCCESS) {
    close_connection(record);
    free_record(record);
    return ret;
  }
  ++g_search._connects_started;
  return QV_SUCCESS;
}

// A batch: at most 64 hosts from `from` upwards, not past `to`. A host whose connection cannot
// be started counts as tried and ends the batch with that error; the next batch goes on after
// it.
int32_t http_server_start_local_poll(uint32_t from, uint32_t to, uint32_t port) {
  ++g_search._batches;
  uint32_t host = from;
  for (uint32_t n = 0; n < SEARCH_SERVER_BATCH_HOSTS && host <= to; ++n) {
    g_search._current_host = host;
    ++g_search._hosts_tried;
    int32_t ret = http_server_single_connect(qv_htonl(host), port, g_search._found_callback);
    if (ret != QV_SUCCESS) return ret;
    ++g_search._pending_connects;
    if (host == to) break;
    ++host;
  }
  return QV_SUCCESS;
}

// Connects to every cached host on its cached port. -1 when the cache is empty.
int32_t http_server_start_cache_poll(void) {
  if (g_cache[0]._ip == 0) return -1;
  for (const CACHE_ENTRY &entry : g_cache) {
    if (entry._ip == 0) break;
    int32_t ret = http_server_single_connect(entry._ip, entry._port, g_search._found_callback);
    if (ret != QV_SUCCESS) return ret;
    ++g_search._pending_connects;
  }
  return QV_SUCCESS;
}

// Moves a search that has nothing pending on: the next batch, or the end. A batch that started
// no connection leaves nothing that would call back, so the loop goes on with the hosts after
// it until a connect is pending or every host has been tried.
void continue_search(void) {
  while (g_search._state == SEARCH_SERVER_SEARCHING && g_search._pending_connects == 0) {
    if (g_search._current_host == g_search._last_host) {
      check_finished();
      return;
    }
    http_server_start_local_poll(g_search._current_host + 1, g_search._last_host,
                                 g_search._first_port);
  }
}

// The device's subnet in host order, from its address and netmask read anew.
int32_t local_subnet(uint32_t *first, uint32_t *last) {
  qv_set_local_ip(0);
  uint32_t addr = qv_ntohl(qv_get_local_ip());
  if (addr == 0) return HTTP_SERVER_ERR_NO_LOCAL_IP;
  uint32_t mask = qv_ntohl(qv_get_local_netmask());
  if (mask == 0) return HTTP_SERVER_ERR_NO_NETMASK;
  if (mask < kWidestNetmask) mask = kWidestNetmask;
  *first = (addr & mask) + 1;
  *last = (addr | ~mask) - 1;
  return QV_SUCCESS;
}

// A new search over [first, last] with the stored callbacks and ports.
void begin_search(uint32_t first, uint32_t last) {
  g_search._first_host = first;
  g_search._last_host = last;
  g_search._current_host = first - 1;
  g_search._restart_wanted = 0;
  g_search._batches = 0;
  g_search._hosts_tried = 0;
  g_search._state = SEARCH_SERVER_SEARCHING;
}

// The answer of a start or restart whose first connections were just asked for: 0 when the
// search is under way (it goes on past a host that failed), else the error, the search idle.
int32_t first_batch_result(int32_t ret) {
  if (ret == QV_SUCCESS) return QV_SUCCESS;
  if (g_search._pending_connects != 0) {
    return QV_SUCCESS;
  }
  g_search._state = SEARCH_SERVER_IDLE;
  return ret;
}

// Restarts over the device's subnet: the cached hosts first, the subnet once they are done.
int32_t restart_now(void) {
  uint32_t first = 0;
  uint32_t last = 0;
  int32_t ret = local_subnet(&first, &last);
  if (ret != QV_SUCCESS) return ret;
  if (first > last) return HTTP_SERVER_ERR_NO_CALLBACK;
  begin_search(first, last);
  ret = http_server_start_cache_poll();
  if (ret != QV_SUCCESS) {
    ret = http_server_start_local_poll(first, last, g_search._first_port);
  }
  return first_batch_result(ret);
}

// The pending connects have all completed: a stopping search stops (and restarts when asked
// to), a searching one goes on.
void on_connects_settled(void) {
  if (g_search._state == SEARCH_SERVER_STOPPING) {
    g_search._state = SEARCH_SERVER_IDLE;
    if (g_search._restart_wanted != 0) {
      g_search._restart_wanted = 0;
      uint32_t first = 0;
      uint32_t last = 0;
      if (local_subnet(&first, &last) != QV_SUCCESS || first > last) return;
      begin_search(first, last);
      http_server_start_local_poll(first, last, g_search._first_port);
    }
  }
  continue_search();
}

int32_t single_connect_callback(int32_t errcode, uint32_t, void *user_data) {
  auto *record = static_cast<LAN_CONNECTION *>(user_data);
  --g_search._pending_connects;
  if (errcode != QV_SUCCESS) {
    drop_connection(record);
  } else {
    uint32_t length = 0;
    int32_t ret = http_server_build_query_cmd(record->_ip, record->_port, &record->_query, &length);
    if (ret == QV_SUCCESS) {
      ret = socket_proxy_send(record->_sock, record->_query, length, single_send_callback, record);
    }
    if (ret != QV_SUCCESS) drop_connection(record);
  }
  if (g_search._pending_connects == 0) on_connects_settled();
  return 0;
}

int32_t single_send_callback(int32_t errcode, uint32_t, char *, uint32_t, void *user_data) {
  auto *record = static_cast<LAN_CONNECTION *>(user_data);
  qv_free(record->_query);
  record->_query = nullptr;
  if (errcode != QV_SUCCESS) {
    // The request could not be sent: the same host is tried on its next port, before this
    // connection closes, so that the search cannot count it finished meanwhile.
    if (g_search._state == SEARCH_SERVER_SEARCHING && record->_port < g_search._last_port &&
        http_server_single_connect(record->_ip, record->_port + 1, record->_found_callback) ==
            QV_SUCCESS) {
      ++g_search._pending_connects;
    }
    drop_connection(record);
    return 0;
  }
  void *mem = nullptr;
  int32_t ret = qv_malloc(SEARCH_SERVER_RECV_SIZE, &mem);
  if (ret == QV_SUCCESS) {
    record->_recv_buffer = static_cast<char *>(mem);
    ret = socket_proxy_uncomplete_recv(record->_sock, record->_recv_buffer, SEARCH_SERVER_RECV_SIZE,
                                       single_recv_callback, record);
  }
  if (ret != QV_SUCCESS) {
    drop_connection(record);
    return 0;
  }
  // A host that accepts and never answers holds its receive: it ends after 3,000 ms. Without a
  // timer the socket proxy's own limit ends it later.
  if (start_timer(recv_timeout_callback, 1, SEARCH_SERVER_RECV_TIMEOUT, 0,
                  reinterpret_cast<uintptr_t>(record), &record->_recv_timer) != QV_SUCCESS) {
    record->_recv_timer = 0;
  }
  return 0;
}

void recv_timeout_callback(const MSG_INFO *info, int32_t errcode, int32_t, uint32_t, uint32_t) {
  auto *record = reinterpret_cast<LAN_CONNECTION *>(info->_user_data);
  if (errcode == MSG_CANCELLED || record->_recv_done != 0) {
    // The receive has completed and left the record to this last callback.
    free_record(record);
    return;
  }
  // The receive comes back cancelled and closes the connection.
  record->_recv_timer = 0;
  socket_proxy_cancel(record->_sock, DEVICE_SOCKET_TCP);
}

int32_t single_recv_callback(int32_t errcode, uint32_t, char *buffer, uint32_t received,
                             void *user_data) {
  auto *record = static_cast<LAN_CONNECTION *>(user_data);
  if (errcode == QV_SUCCESS && g_search._state == SEARCH_SERVER_SEARCHING) {
    search_answer answer;
    memset(&answer, 0, sizeof(answer));
    if (http_server_get_cookie_line(buffer, received, answer._cookie) != 0) {
      answer._ip = record->_ip;
      answer._port = record->_port;
      add_to_cache(record->_ip, record->_port);
      if (record->_found_callback != nullptr) record->_found_callback(&answer);
    }
  }
  close_connection(record);
  const uint32_t timer = record->_recv_timer;
  if (timer != 0) {
    // The timer's callback (cancelled, or expired in this same pass) frees the record.
    record->_recv_done = 1;
    cancel_timer(timer);
  } else {
    free_record(record);
  }
  check_finished();
  return 0;
}

// Cancels every operation of the search's connections: each completes soon, cancelled, and
// frees its connection then. Without this a stopped search's connects would wait for their
// 3,000 ms limit, and an engine stopping meanwhile would lose them with their records.
void cancel_connections(void) {
  for (LAN_CONNECTION *record = g_connections; record != nullptr; record = record->_next) {
    if (record->_sock >= 0) socket_proxy_cancel(record->_sock, DEVICE_SOCKET_TCP);
  }
}

uint32_t live_connections(void) {
  uint32_t count = 0;
  for (const LAN_CONNECTION *record = g_connections; record != nullptr; record = record->_next)
    ++count;
  return count;
}

uint32_t g_forced_records = 0;  // records the last force close had to free

}  // namespace

int32_t http_server_start_search_server(const search_server_request *request) {
  if (request == nullptr || request->_found_callback == nullptr ||
      request->_finished_callback == nullptr) {
    return HTTP_SERVER_ERR_NO_CALLBACK;
  }
  if (g_search._state == SEARCH_SERVER_SEARCHING || g_search._state == SEARCH_SERVER_STOPPING) {
    return HTTP_SERVER_ERR_BUSY;
  }
  clear_cache();
  g_search._found_callback = request->_found_callback;
  g_search._finished_callback = request->_finished_callback;
  g_search._first_port = request->_first_port;
  g_search._last_port = request->_last_port;
  g_search._restart_wanted = 0;
  g_search._state = SEARCH_SERVER_IDLE;
  uint32_t first = request->_first_host;
  uint32_t last = request->_last_host;
  if (first == 0 || last == 0) {
    int32_t ret = local_subnet(&first, &last);
    if (ret != QV_SUCCESS) return ret;
  }
  if (first > last) return HTTP_SERVER_ERR_NO_CALLBACK;
  begin_search(first, last);
  return first_batch_result(http_server_start_local_poll(first, last, g_search._first_port));
}

int32_t http_server_stop_search_server(void) {
  switch (g_search._state) {
    case SEARCH_SERVER_SEARCHING:
      g_search._restart_wanted = 0;
      // With no connect pending nothing would complete the stop later.
      g_search._state =
          g_search._pending_connects != 0 ? SEARCH_SERVER_STOPPING : SEARCH_SERVER_IDLE;
      break;
    case SEARCH_SERVER_STOPPING:
      g_search._restart_wanted = 0;
      break;
    case SEARCH_SERVER_FINISHED:
      g_search._state = SEARCH_SERVER_IDLE;
      break;
    default:
      break;
  }
  // Nothing of a stopped search is reported any more: its connections end now rather than at
  // their time limits.
  cancel_connections();
  return QV_SUCCESS;
}

uint32_t http_server_halt_search(void) {
  http_server_stop_search_server();
  return live_connections();
}

int32_t http_server_restart_search_server(void) {
  if (g_search._found_callback == nullptr || g_search._finished_callback == nullptr) {
    return HTTP_SERVER_ERR_NEVER_STARTED;
  }
  if (g_search._state == SEARCH_SERVER_SEARCHING || g_search._state == SEARCH_SERVER_STOPPING) {
    if (g_search._pending_connects != 0) {
      g_search._state = SEARCH_SERVER_STOPPING;
      g_search._restart_wanted = 1;
      return QV_SUCCESS;
    }
    // Nothing pending would complete the stop: the old search ends here.
    g_search._state = SEARCH_SERVER_IDLE;
  }
  return restart_now();
}

int32_t force_close_http_server_module_res(void) {
  g_forced_records = live_connections();
  while (g_connections != nullptr) {
    LAN_CONNECTION *record = g_connections;
    if (record->_sock >= 0) socket_proxy_close(record->_sock);
    free_record(record);
  }
  // Nothing of the stopped engine will call back: a search it left searching or stopping would
  // refuse every later start.
  SEARCH_STATE kept;
  kept._found_callback = g_search._found_callback;
  kept._finished_callback = g_search._finished_callback;
  kept._first_port = g_search._first_port;
  kept._last_port = g_search._last_port;
  kept._connects_started = g_search._connects_started;
  g_search = kept;
  return QV_SUCCESS;
}

void http_server_forget_search(void) {
  force_close_http_server_module_res();
  clear_cache();
  g_search = SEARCH_STATE();
}

int32_t http_server_get_search_status(search_server_status *status) {
  if (status == nullptr) return QV_ERR_INVALID_ARGUMENT;
  status->_state = g_search._state;
  status->_restart_wanted = g_search._restart_wanted;
  status->_first_host = g_search._first_host;
  status->_last_host = g_search._last_host;
  status->_current_host = g_search._current_host;
  status->_pending_connects = g_search._pending_connects;
  status->_open_connections = g_search._open_connections;
  uint32_t cached = 0;
  while (cached < SEARCH_SERVER_CACHE_SIZE && g_cache[cached]._ip != 0) ++cached;
  status->_cached_hosts = cached;
  status->_batches = g_search._batches;
  status->_hosts_tried = g_search._hosts_tried;
  status->_connects_started = g_search._connects_started;
  status->_live_records = live_connections();
  status->_forced_records = g_forced_records;
  return QV_SUCCESS;
}
