// The reactor table and the socket byte totals.
#include "asyn_frame/device.h"

#include <atomic>

#include "asyn_frame/asyn_frame.h"
#include "asyn_frame/dns_reactor.h"
#include "asyn_frame/fs_reactor.h"
#include "asyn_frame/socket_reactor.h"

// The reactors of this build, in start order.
// Atomic so that a test replacing an entry never races with a frame start reading the table.
static std::atomic<const FRAME_REACTOR *> g_reactor_table[FRAME_REACTOR_COUNT] = {
    &g_socket_frame_reactor,  // FRAME_REACTOR_SOCKET
    &g_fs_frame_reactor,      // FRAME_REACTOR_FS
    &g_dns_frame_reactor,     // FRAME_REACTOR_DNS
};

// The type is tested before the operation because code 1 has two meanings: on a TCP or UDP type it
// is a gateway connect for the socket reactor, elsewhere a name lookup.
int32_t frame_reactor_kind(const MSG_INFO *info) {
  uint16_t type = info->_device_type;
  if (type & (DEVICE_SOCKET_TCP | DEVICE_SOCKET_UDP)) return FRAME_REACTOR_SOCKET;
  if (type == DEVICE_FS) return FRAME_REACTOR_FS;
  if (info->_operation_type == OP_DNS) return FRAME_REACTOR_DNS;
  return FRAME_REACTOR_NONE;
}

const FRAME_REACTOR *get_frame_reactor(int32_t kind) {
  // A timer's kind, -1, yields null here just as a removed entry does.
  if (kind < 0 || kind >= FRAME_REACTOR_COUNT) return nullptr;
  // Pairs with the release store in set_frame_reactor, so whoever sees a new pointer also sees the
  // record filled in before it.
  return g_reactor_table[kind].load(std::memory_order_acquire);
}

int32_t set_frame_reactor(int32_t kind, const FRAME_REACTOR *reactor) {
  if (kind < 0 || kind >= FRAME_REACTOR_COUNT) return QV_ERR_INVALID_ARGUMENT;
  if (asyn_frame_thread_exists()) return ASYN_FRAME_ERR_RUNNING;
  // Only the pointer is kept, so the record must outlive its stay in the table.
  g_reactor_table[kind].store(reactor, std::memory_order_release);
  return QV_SUCCESS;
}

// Relaxed order is enough: no other data depends on these totals, and fetch_add loses no update.
// Unsigned subtraction of two readings survives one wrap: 4294967000, then 200, gives 496.
static std::atomic<uint32_t> g_tcp_recved{0};
static std::atomic<uint32_t> g_tcp_sent{0};
static std::atomic<uint32_t> g_udp_recved{0};
static std::atomic<uint32_t> g_udp_sent{0};

uint32_t socket_tcp_device_recved_bytes(void) {
  return g_tcp_recved.load(std::memory_order_relaxed);
}
uint32_t socket_tcp_device_send_bytes(void) {
  return g_tcp_sent.load(std::memory_order_relaxed);
}
uint32_t socket_udp_device_recved_bytes(void) {
  return g_udp_recved.load(std::memory_order_relaxed);
}
uint32_t socket_udp_device_send_bytes(void) {
  return g_udp_sent.load(std::memory_order_relaxed);
}

// stream_step adds after every successful transfer, so bytes of an operation that later fails
// still count.
void add_socket_tcp_device_recved_bytes(uint32_t bytes) {
  g_tcp_recved.fetch_add(bytes, std::memory_order_relaxed);
}
void add_socket_tcp_device_send_bytes(uint32_t bytes) {
  g_tcp_sent.fetch_add(bytes, std::memory_order_relaxed);
}
// datagram_step calls this before looking at its result; a receive that would block adds 0.
void add_socket_udp_device_recved_bytes(uint32_t bytes) {
  g_udp_recved.fetch_add(bytes, std::memory_order_relaxed);
}
void add_socket_udp_device_send_bytes(uint32_t bytes) {
  g_udp_sent.fetch_add(bytes, std::memory_order_relaxed);
}
