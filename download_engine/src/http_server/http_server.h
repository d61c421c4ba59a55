// The LAN search: finds the PCs on the device's local network that run the service's PC client
// and share files. Every host of the device's subnet (or of a given range) is connected to on a
// known TCP port, in batches of at most 64 hosts, and sent one "GET /qx_server_info" request
// that identifies the device; each host that answers with a "Cookie:" header line is handed to
// the caller's found callback, and the finished callback runs once every host has been tried.
// Connects and receives each end after 3,000 ms. Up to 20 hosts that answered are cached until
// the next start; a restart contacts them first, then the subnet.
//
// Threads: everything here runs on the engine (frame) thread only: the three search calls (the
// engine API posts them there), every socket completion and both callbacks. No locks.
//
// Ownership: the caller's request is read during the start call only; the answer handed to the
// found callback lives on the engine thread's stack for the duration of the call.
#pragma once
#include "common/qv_define.h"

#define HTTP_SERVER_ERR_NO_CALLBACK 25607    // a callback missing, or a first host above the last
#define HTTP_SERVER_ERR_BUSY 25608           // a search is searching or stopping
#define HTTP_SERVER_ERR_NO_LOCAL_IP 25610    // the device has no local address
#define HTTP_SERVER_ERR_NO_NETMASK 25611     // the device has no netmask
#define HTTP_SERVER_ERR_NEVER_STARTED 25612  // a restart before any start gave the callbacks

// Search states.
#define SEARCH_SERVER_IDLE 0
#define SEARCH_SERVER_SEARCHING 1
#define SEARCH_SERVER_FINISHED 2
#define SEARCH_SERVER_STOPPING 3  // (or restarting) once the pending connects complete

#define SEARCH_SERVER_CONNECT_TIMEOUT 3000u  // ms
#define SEARCH_SERVER_RECV_TIMEOUT 3000u     // ms
#define SEARCH_SERVER_BATCH_HOSTS 64u
#define SEARCH_SERVER_CACHE_SIZE 20
#define SEARCH_SERVER_RECV_SIZE 1024u
#define SEARCH_SERVER_COOKIE_SIZE 256
#define SEARCH_SERVER_QUERY_SIZE 1024

// What the found callback gets for a PC (268 bytes).
struct search_answer {
  uint32_t _reserved;  // 0
  uint32_t _ip;        // the PC's IPv4 address, network order
  uint32_t _port;      // the port it answered on, host order
  // The answer's header line from "Cookie:" up to, not including, the CR LF that ends it (at
  // most 255 bytes, then a zero byte); empty when no CR LF follows it.
  char _cookie[SEARCH_SERVER_COOKIE_SIZE];
};
static_assert(sizeof(search_answer) == 268, "the search answer is 268 bytes");

// Both run on the engine thread; their results are ignored.
typedef int32_t (*search_server_found_callback)(const search_answer *answer);
// Called once a search has tried every host, with 0 as its result.
typedef int32_t (*search_server_finished_callback)(int32_t result);

// The caller's request. First and last host both 0 search the device's subnet; both non-zero
// search that range (both the same address: one PC). The download manager passes the ports
// 1562 and 1564: a host whose request cannot be sent on one port is tried on the next.
struct search_server_request {
  uint32_t _unused0;
  uint32_t _first_host;  // IPv4, host order
  uint32_t _last_host;   // IPv4, host order
  uint32_t _unused1;
  uint32_t _first_port;
  uint32_t _last_port;
  uint32_t _unused2;
  search_server_found_callback _found_callback;
  search_server_finished_callback _finished_callback;
};

// Starts a search. 25607 without both callbacks or with a first host above the last; 25608
// while a search is searching or stopping; 25610 / 25611 when the subnet is wanted and the
// device has no address / netmask (the search is left idle). A netmask wider than /16 searches
// the /16 that holds the device's address. 0 once the search is under way; the error of the
// first connection when not one could be started (the search is then left idle).
int32_t http_server_start_search_server(const search_server_request *request);
// Always 0. A search with connects pending stops once they complete; otherwise it stops at
// once. Hosts still answering after a stop are not reported. Every operation of the search's
// connections is cancelled, so they complete (and free their records) soon.
int32_t http_server_stop_search_server(void);
// The engine's stop, on the engine thread before it ends: stops the search as above (no
// restart follows) and answers how many connection records are still alive; the caller posts
// it again until none is, so the thread stops with no search operation outstanding.
uint32_t http_server_halt_search(void);
// 25612 when no start ever gave the callbacks. While searching or stopping with connects
// pending, the new search starts once they complete (0); otherwise the device's subnet is
// computed anew (25610, 25611, 25607 as for a start), the cached hosts are contacted first and
// then the subnet from its first host.
int32_t http_server_restart_search_server(void);
// After the engine thread has stopped: closes the sockets of connections still open, frees
// their records and leaves the search idle; the callbacks and the cache stay for a restart on
// the next engine. 0.
int32_t force_close_http_server_module_res(void);
// Hands the three posted handlers and the force close to the task manager, which the engine
// API posts to (any thread, before the engine starts).
void http_server_register_engine_handlers(void);
// Test seam: forgets the callbacks and the cache as well, as at the process's start. Only
// while no engine thread runs.
void http_server_forget_search(void);

// What the search is doing, for tests and diagnostics.
struct search_server_status {
  int32_t _state;
  int32_t _restart_wanted;
  uint32_t _first_host;  // host order
  uint32_t _last_host;
  uint32_t _current_host;  // the last host to which a connection was started
  uint32_t _pending_connects;
  uint32_t _open_connections;
  uint32_t _cached_hosts;
  uint32_t _batches;           // batches started by the current search
  uint32_t _hosts_tried;       // hosts a batch tried in the current search
  uint32_t _connects_started;  // connections started since the process began
  uint32_t _live_records;      // connection records not freed yet
  uint32_t _forced_records;    // records the last force close (after an engine stop) freed
};
int32_t http_server_get_search_status(search_server_status *status);

// The request sent to a PC at ip (network order) on port: the query text with this device's
// facts, cut at 1,024 bytes (terminator included). *query is a qv_malloc block of
// SEARCH_SERVER_QUERY_SIZE bytes that the caller frees; *length excludes the terminator. An
// allocation error, or -1 when a device fact holds a CR or LF.
int32_t http_server_build_query_cmd(uint32_t ip, uint32_t port, char **query, uint32_t *length);
// Looks for "Cookie:" in the first `length` bytes of an answer, read as text (up to its first
// zero byte). 1 when found: out holds the line from "Cookie:" up to, not including, the CR LF
// that ends it (at most 255 bytes and a zero byte; empty when no CR LF follows within the
// text). 0 when not found (out empty).
int32_t http_server_get_cookie_line(const char *answer, uint32_t length,
                                    char out[SEARCH_SERVER_COOKIE_SIZE]);
