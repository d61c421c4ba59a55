// The DNS reactor and its thread.
#include "asyn_frame/dns_reactor.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "asyn_frame/device_reactor.h"
#include "asyn_frame/dns_cache.h"
#include "asyn_frame/notice.h"
#include "asyn_frame/reactor_thread.h"

// Resolves host names on a thread of its own, so that a slow resolver does not hold up the frame.
// A registered message is popped by the thread, answered from the cache or by the resolver, and
// pushed back as a completion, which the frame collects through get_complete_dns_msg. While the
// thread runs, the cache is used by it alone; setup and release touch the cache only when no
// thread is running. Setup must succeed before messages are registered, and release stops the
// thread before it frees what the thread uses.
#define DNS_THREAD_STACK 0x40000

static DEVICE_REACTOR g_dns_reactor;
// Tells release_all whether the queues exist, so that it can also clean up after a setup that
// stopped halfway.
static bool g_dns_reactor_ready = false;
static SELECTOR *g_dns_container = nullptr;
static std::mutex g_dns_thread_lock;  // around the thread's pops and pushes
static REACTOR_THREAD g_dns_thread;
static DNS_CACHE g_dns_cache;

static int32_t system_resolver(const char *host_name, uint32_t *addrs, uint32_t room,
                               uint32_t *count) {
  *count = 0;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *answer = nullptr;
  if (getaddrinfo(host_name, nullptr, &hints, &answer) != 0 || answer == nullptr) {
    return QV_ERR_DNS_NOT_RESOLVED;
  }
  for (addrinfo *it = answer; it != nullptr && *count < room; it = it->ai_next) {
    if (it->ai_family != AF_INET || it->ai_addr == nullptr) continue;
    addrs[(*count)++] = reinterpret_cast<sockaddr_in *>(it->ai_addr)->sin_addr.s_addr;
  }
  freeaddrinfo(answer);
  // An answer without a usable IPv4 address counts as a failed lookup.
  return *count > 0 ? QV_SUCCESS : QV_ERR_DNS_NOT_RESOLVED;
}

static std::atomic<DNS_RESOLVER> g_resolver{system_resolver};

void dns_set_resolver(DNS_RESOLVER resolver) {
  // A null resolver brings back the system one. The pointer is loaded for each lookup that misses
  // the cache, so a change takes effect from the next such lookup.
  g_resolver.store(resolver != nullptr ? resolver : system_resolver, std::memory_order_release);
}

// Gives the caller min(count, room) of the addresses.
static void answer(OP_PARA_DNS *para, const uint32_t *addrs, uint32_t count) {
  // _ip_count is the room on the way in and the number of addresses written on the way out. With
  // no list the room is 0, so the count comes back as 0 even if the name was resolved.
  uint32_t room = para->_ip_list != nullptr ? para->_ip_count : 0;
  if (count > room) count = room;
  if (count > 0) memcpy(para->_ip_list, addrs, count * sizeof(uint32_t));
  para->_ip_count = count;
}

// The lookup's result: 0 or 2750 (1624 for a lookup without a name). *fatal is set when the
// cache fails, which ends the thread.
static int32_t lookup(MSG *msg, int32_t *fatal) {
  auto *para = static_cast<OP_PARA_DNS *>(msg->_msg_info._operation_parameter);
  if (para == nullptr || para->_host_name == nullptr) return QV_ERR_INVALID_ARGUMENT;
  const char *name = para->_host_name;
  DNS_ENTRY entry;
  // Failures are cached as well: within 5 s of a failed lookup the same name gets 2750 from here,
  // without a call to the resolver.
  if (dns_cache_query(&g_dns_cache, name, &entry) == QV_SUCCESS) {
    answer(para, entry._ip, entry._ip_count);
    return entry._errcode;
  }
  // The entry's time is taken before the resolver runs, so a slow lookup uses up part of its own
  // lifetime. A name too long for an entry is still resolved, just not cached.
  bool cacheable = dns_entry_init(&entry, name) == QV_SUCCESS;
  uint32_t addrs[DNS_MAX_IPS];
  uint32_t count = 0;
  int32_t ret = g_resolver.load(std::memory_order_acquire)(name, addrs, DNS_MAX_IPS, &count);
  int32_t result = QV_SUCCESS;
  if (ret == QV_SUCCESS && count > 0) {
    // Only the first address is kept, so a caller gets at most one, whether the answer is fresh or
    // cached.
    entry._ip[0] = addrs[0];
    entry._ttl[0] = DNS_SUCCESS_LIFETIME_MS;
    entry._ip_count = 1;
    entry._errcode = QV_SUCCESS;
  } else {
    entry._ttl[0] = DNS_FAILURE_LIFETIME_MS;
    entry._ip_count = 0;
    // Whatever error the resolver gave, the caller sees 2750.
    entry._errcode = QV_ERR_DNS_NOT_RESOLVED;
    result = QV_ERR_DNS_NOT_RESOLVED;
  }
  answer(para, entry._ip, entry._ip_count);
  if (cacheable) *fatal = dns_cache_append(&g_dns_cache, &entry);
  return result;
}

static int32_t serve_queue(bool *stop) {
  for (;;) {
    MSG *msg = nullptr;
    {
      std::lock_guard<std::mutex> guard(g_dns_thread_lock);
      // Both locks are released before the lookup, so the frame can withdraw waiting messages
      // while the resolver blocks.
      QV_CHECK_VALUE(pop_register_event_with_lock(&g_dns_reactor, &msg));
    }
    if (msg == nullptr || !reactor_thread_running(&g_dns_thread)) {
      *stop = !reactor_thread_running(&g_dns_thread);
      return QV_SUCCESS;
    }
    int32_t fatal = QV_SUCCESS;
    // Withdrawal can change the state after the pop. The message is completed in that case too,
    // because its count has to return to 0.
    uint8_t state = msg_state(msg);
    int32_t result = MSG_TIMEOUT;  // withdrawn after it was taken: no lookup
    if (state == MSG_STATE_REGISTERED || state == MSG_STATE_TAKEN) result = lookup(msg, &fatal);
    {
      std::lock_guard<std::mutex> guard(g_dns_thread_lock);
      QV_CHECK_VALUE(notice_complete_event(&g_dns_reactor, result, msg));
    }
    // Checked only after the completion is pushed, so the message that met the cache failure still
    // gets its result before the thread ends.
    QV_CHECK_VALUE(fatal);
  }
}

static void *dns_thread_main(void *) {
  reactor_thread_set_running(&g_dns_thread);
  int32_t ret = QV_SUCCESS;
  bool stop = false;
  while (ret == QV_SUCCESS && !stop) {
    int32_t ready = 0;
    ret = wait_for_notice(g_dns_container, 1, &ready, -1);
    if (ret != QV_SUCCESS) break;
    // Reset before the queue is emptied: a message pushed during or after the draining signals
    // again. A reset afterwards could wipe out that signal and leave the message waiting.
    wake_handle_reset(g_dns_reactor._register_queue._waitable_handle);
    ret = serve_queue(&stop);
  }
  reactor_thread_exit(&g_dns_thread, ret);
  return nullptr;
}

static int32_t release_all(void) {
  reactor_thread_request_stop(&g_dns_thread);
  if (g_dns_reactor_ready) {
    // The register queue's notice handle is passed along so that a thread asleep on its container
    // can be woken to see the stop request.
    int32_t ret = reactor_thread_wait(&g_dns_thread, g_dns_reactor._register_queue._notice_handle,
                                      &g_dns_reactor);
    // A thread left running keeps its queues, container and cache.
    if (ret != QV_SUCCESS) return ret;
  }
  // The container goes before the reactor, since it still holds the handle of the register queue.
  if (g_dns_container != nullptr) destory_waitable_container(g_dns_container);
  g_dns_container = nullptr;
  if (g_dns_reactor_ready) device_reactor_uninit(&g_dns_reactor);
  g_dns_reactor_ready = false;
  dns_cache_clear(&g_dns_cache);
  return QV_SUCCESS;
}

int32_t init_dns_reactor(int32_t *wait_end) {
  if (wait_end == nullptr) return QV_ERR_INVALID_ARGUMENT;
  // Tested before anything is set up, because a thread left from an earlier run may still be using
  // the cache and the queues.
  if (!reactor_thread_reusable(&g_dns_thread)) return QV_ERR_THREAD_HUNG;
  dns_cache_init(&g_dns_cache);
  int32_t ret = device_reactor_init(&g_dns_reactor);
  g_dns_reactor_ready = ret == QV_SUCCESS;
  if (ret == QV_SUCCESS) ret = create_waitable_container(&g_dns_container);
  if (ret == QV_SUCCESS) {
    ret = add_notice_handle(g_dns_container, g_dns_reactor._register_queue._waitable_handle);
  }
  if (ret == QV_SUCCESS) {
    // Started last, as the thread uses the container and the register queue straight away.
    ret = reactor_thread_start(&g_dns_thread, dns_thread_main, DNS_THREAD_STACK, nullptr,
                               "the DNS thread");
  }
  if (ret != QV_SUCCESS) {
    release_all();
    return qv_map_ret(ret);
  }
  *wait_end = g_dns_reactor._complete_queue._waitable_handle;
  return QV_SUCCESS;
}

int32_t uninit_dns_reactor(void) {
  return release_all();
}

int32_t register_dns_event(MSG *msg) {
  QUEUE_UNIT *node = nullptr;
  QV_CHECK_VALUE(register_event(&g_dns_reactor, msg, &node));
  // Kept for unregister_dns, which needs the node to mark a message that is still waiting.
  msg->_pending_op_link = node;
  return QV_SUCCESS;
}

int32_t unregister_dns(MSG *msg, int32_t code) {
  return unregister_event_immediately(&g_dns_reactor, msg, code,
                                      static_cast<QUEUE_UNIT *>(msg->_pending_op_link));
}

int32_t get_complete_dns_msg(MSG **msg) {
  return pop_complete_event(&g_dns_reactor, msg);
}

static int32_t dns_reactor_start(int32_t *wait_ends, uint32_t *count) {
  // The reactor has a single handle for the frame to wait on, so wait_ends needs room for at least
  // one.
  QV_CHECK_VALUE(init_dns_reactor(&wait_ends[0]));
  *count = 1;
  return QV_SUCCESS;
}

// The initialisers are positional, so their order must follow the fields of FRAME_REACTOR.
const FRAME_REACTOR g_dns_frame_reactor = {
    dns_reactor_start,
    uninit_dns_reactor,
    register_dns_event,
    unregister_dns,
    get_complete_dns_msg,
    DNS_COMPLETIONS_PER_ROUND,
    nullptr,
    nullptr,
};
