// The transfer layer's UDP socket: one receive outstanding at a time into a pooled 1600-byte
// buffer, datagrams handed to the dispatcher, and sends to an address or to a host name.
//
// A received datagram usually has others behind it: once the outstanding receive has come back,
// the frame thread takes what else has arrived itself (several datagrams a system call) and
// handles each at once, instead of a hand-over to the socket thread and back per datagram. Sends
// made while a batch is open (the datagrams of one pass, a device's tick or send) leave together
// at its end; a send outside a batch leaves at once. Where the socket cannot take a datagram now,
// or the speed limiter holds traffic back, datagrams take the socket proxy's queued path, and
// later ones follow them there so that none overtakes another.
//
// A peer sends a run of equal datagrams as one segmented send. Where the system can, the socket
// takes such a run whole (one receive, the segment size beside it) instead of the system cutting
// it up and queueing each datagram on its own: the run is received into a group buffer and each
// datagram of it is copied into a pooled buffer and handled as if it had arrived alone. While
// the speed limiter holds receives back, and where the system cannot, datagrams come one at a
// time as before. A run whose datagrams find no free pooled buffer waits in its group buffer,
// ahead of anything the socket still holds, until a buffer comes back.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>
#include <new>
#include <unordered_set>
#include <vector>

#include "asyn_frame/asyn_frame.h"
#include "asyn_frame/msg.h"
#include "common/mempool_old.h"
#include "common/settings.h"
#include "p2p_transfer_layer/ptl_internal.h"
#include "socket_proxy/socket_proxy.h"
#include "socket_proxy/speed_limit.h"

// The layer's UDP socket's receive buffer: several connections' receive windows.
#define PTL_UDP_RECV_BUFFER (4 * 1024 * 1024)

namespace {

int32_t g_sock = -1;
uint16_t g_port = 0;
uint32_t g_frame_ops = 0;  // receives and sends posted and not yet called back
bool g_receiving = false;
bool g_stopping = false;

char *g_pool_memory = nullptr;
std::vector<char *> *g_free = nullptr;
uint32_t g_buffer_count = 0;
int32_t g_min_free = 10;
char *g_current = nullptr;  // the buffer whose datagram is being handled
bool g_current_kept = false;
bool g_draining = false;         // the frame thread is reading the socket itself
uint32_t g_queued_sends = 0;     // sends on the proxy's queued path, not yet called back
uint32_t g_thread_receives = 0;  // datagrams the socket thread's receive brought

// Datagrams read or sent by one system call, and the most one pass reads before the frame's
// other work (timers, other sockets) gets its turn.
constexpr uint32_t kBatch = 32;
constexpr uint32_t kPassMax = 256;

// Runs received whole: kGroups group buffers of kGroupRoom bytes (a UDP datagram's most), kept
// with the pool. g_whole_wanted is the test seam that makes the layer behave as on a system that
// cannot take runs whole.
constexpr uint32_t kGroups = 8;
constexpr uint32_t kGroupRoom = 65536;
struct Group {
  uint32_t _length;
  uint32_t _segment;  // 0: one datagram
  QV_SOCKADDR _from;
};
char *g_group_memory = nullptr;
bool g_whole_wanted = true;
bool g_whole_possible = false;  // the system took the socket option
bool g_whole_on = false;        // the socket takes runs whole now
Group g_groups[kGroups];
uint32_t g_group_count = 0;   // groups received and not all handled
uint32_t g_group_at = 0;      // the group being handled
uint32_t g_group_offset = 0;  // its next datagram's offset
bool g_resume_posted = false;
bool g_watching = false;  // the frame thread waits for the socket itself
uint32_t g_resume_id = 0;
uint32_t g_runs_whole = 0;  // runs of two or more datagrams received whole

// Sends collected while a batch is open: qv_malloc'd datagrams, freed once sent.
uint32_t g_batch_depth = 0;
QV_DATAGRAM g_out[kBatch];
uint32_t g_out_count = 0;

void start_recv();

// Hands a datagram in a pooled buffer to the dispatcher; the buffer goes back to the pool
// unless a handler kept it.
int32_t dispatch(char *buffer, uint32_t len, uint32_t ip, uint16_t port) {
  g_current = buffer;
  g_current_kept = false;
  int32_t ret = ptl_handle_recv_cmd(buffer, len, ip, port);
  g_current = nullptr;
  if (!g_current_kept) ptl_release_udp_buffer(buffer);
  return ret;
}

bool from_pool(const char *buffer) {
  return buffer >= g_pool_memory &&
         buffer < g_pool_memory + static_cast<size_t>(g_buffer_count) * PTL_UDP_BUFFER_SIZE;
}

void close_socket_now() {
  if (g_sock < 0) return;
  socket_proxy_close(g_sock);
  g_sock = -1;
}

// Reads and handles, on this thread, the datagrams that have arrived, up to one pass's worth.
// Buffers are taken a batch at a time, but never so many that the pool looks low only because
// of buffers waiting for a datagram.
void read_arrived() {
  g_draining = true;
  uint32_t handled = 0;
  while (handled < kPassMax && !g_stopping && g_sock >= 0) {
    uint32_t room = static_cast<uint32_t>(g_free->size());
    room = room > static_cast<uint32_t>(g_min_free) ? room - static_cast<uint32_t>(g_min_free) : 1;
    if (room > kBatch) room = kBatch;
    QV_DATAGRAM in[kBatch];
    uint32_t n = 0;
    for (; n < room; ++n) {
      char *buffer = ptl_alloc_udp_buffer();
      if (buffer == nullptr) break;
      in[n] = QV_DATAGRAM{buffer, PTL_UDP_BUFFER_SIZE, {}};
    }
    if (n == 0) break;
    uint32_t moved = 0;
    int32_t ret = socket_proxy_recvmmsg_now(g_sock, in, n, &moved);
    for (uint32_t i = moved; i < n; ++i) ptl_release_udp_buffer(in[i]._buffer);
    for (uint32_t i = 0; i < moved; ++i) {
      if (!g_stopping && in[i]._length > 4) {
        dispatch(in[i]._buffer, in[i]._length, in[i]._addr._sin_addr, ntohs(in[i]._addr._sin_port));
      } else {
        ptl_release_udp_buffer(in[i]._buffer);
      }
    }
    handled += moved;
    if (ret != QV_SUCCESS || moved < n) break;
  }
  g_draining = false;
}

// Hands out the datagrams of the groups received, each copied into a pooled buffer, counting
// them in *handled. False when the pool ran dry: the rest waits for a buffer to come back.
bool handle_groups(uint32_t *handled) {
  while (g_group_at < g_group_count) {
    const Group &g = g_groups[g_group_at];
    const char *base = g_group_memory + static_cast<size_t>(g_group_at) * kGroupRoom;
    const uint32_t step = g._segment != 0 ? g._segment : g._length;
    while (g_group_offset < g._length && !g_stopping) {
      uint32_t len = g._length - g_group_offset;
      if (len > step) len = step;
      if (len > 4) {
        char *buffer = ptl_alloc_udp_buffer();
        if (buffer == nullptr) return false;
        // A datagram longer than a pooled buffer is cut to it, as a receive into one would.
        const uint32_t kept = len < PTL_UDP_BUFFER_SIZE ? len : PTL_UDP_BUFFER_SIZE;
        memcpy(buffer, base + g_group_offset, kept);
        dispatch(buffer, kept, g._from._sin_addr, ntohs(g._from._sin_port));
      }
      g_group_offset += len;
      ++*handled;
    }
    ++g_group_at;
    g_group_offset = 0;
  }
  g_group_count = 0;
  g_group_at = 0;
  return true;
}

// The groups' way of read_arrived: handles what is left of the groups, then takes further runs
// and datagrams from the socket a batch of groups at a time, up to one pass's worth.
void read_groups() {
  g_draining = true;
  uint32_t handled = 0;
  while (!g_stopping && g_sock >= 0) {
    if (!handle_groups(&handled) || handled >= kPassMax || g_stopping) break;
    QV_DATAGRAM in[kGroups];
    uint32_t segments[kGroups];
    for (uint32_t i = 0; i < kGroups; ++i) {
      in[i] = QV_DATAGRAM{g_group_memory + static_cast<size_t>(i) * kGroupRoom, kGroupRoom, {}};
    }
    uint32_t moved = 0;
    int32_t ret = socket_proxy_recvmmsg_now(g_sock, in, kGroups, &moved, segments);
    for (uint32_t i = 0; i < moved; ++i) {
      g_groups[i] = Group{in[i]._length, segments[i], in[i]._addr};
      if (segments[i] != 0 && in[i]._length > segments[i]) ++g_runs_whole;
    }
    g_group_count = moved;
    g_group_at = 0;
    g_group_offset = 0;
    if (ret != QV_SUCCESS || moved < kGroups) {
      handle_groups(&handled);
      break;
    }
  }
  g_draining = false;
}

int32_t on_sent(int32_t, uint32_t pending, char *buffer, uint32_t, void *);

// The queued path: through the speed limiter and the socket thread.
int32_t send_queued(char *buffer, uint32_t len, const QV_SOCKADDR *addr) {
  int32_t ret = socket_proxy_sendto(g_sock, buffer, len, addr, on_sent, nullptr);
  if (ret != QV_SUCCESS) {
    qv_free(buffer);
    return ret;
  }
  ++g_frame_ops;
  ++g_queued_sends;
  return QV_SUCCESS;
}

// Sends the collected datagrams: at once as far as the socket takes them, the rest queued.
void flush_out() {
  uint32_t at = 0;
  while (at < g_out_count && g_queued_sends == 0 && g_sock >= 0 && !g_stopping) {
    uint32_t moved = 0;
    int32_t ret = socket_proxy_sendmmsg_now(g_sock, g_out + at, g_out_count - at, &moved);
    for (uint32_t i = 0; i < moved; ++i) qv_free(g_out[at + i]._buffer);
    at += moved;
    if (ret == QV_SUCCESS && moved > 0) continue;
    if (ret == QV_SUCCESS || ret == QV_SOCKET_WOULD_BLOCK) break;
    qv_free(g_out[at]._buffer);  // refused by the system (as a queued send would have been)
    ++at;
  }
  for (; at < g_out_count; ++at) {
    if (g_sock < 0 || g_stopping) {
      qv_free(g_out[at]._buffer);
    } else {
      send_queued(g_out[at]._buffer, g_out[at]._length, &g_out[at]._addr);
    }
  }
  g_out_count = 0;
}

int32_t on_recvfrom(int32_t errcode, uint32_t pending, char *buffer, uint32_t len,
                    uint32_t segment, const QV_SOCKADDR *from, void *) {
  --g_frame_ops;
  g_receiving = false;
  if (errcode == MSG_CANCELLED || g_stopping) {
    ptl_release_udp_buffer(buffer);
    // A cancel on the socket closes it, once nothing else is outstanding on it.
    if (pending == 0 && g_frame_ops == 0) close_socket_now();
    return 0;
  }
  ptl_udp_batch_begin();
  ++g_thread_receives;
  if (!from_pool(buffer)) {
    // Received into the first group buffer: handled with whatever else has arrived.
    if (errcode == QV_SUCCESS && len > 0 && from != nullptr) {
      g_groups[0] = Group{len, segment, *from};
      g_group_count = 1;
      g_group_at = 0;
      g_group_offset = 0;
      if (segment != 0 && len > segment) ++g_runs_whole;
    }
    read_groups();
  } else {
    if (errcode == QV_SUCCESS && len > 4 && from != nullptr) {
      // A run that had arrived whole before the socket stopped taking runs: its first datagram;
      // the rest did not fit the buffer.
      if (segment != 0 && len > segment) len = segment;
      dispatch(buffer, len, from->_sin_addr, ntohs(from->_sin_port));
    } else {
      ptl_release_udp_buffer(buffer);
    }
    read_arrived();
  }
  ptl_udp_batch_end();
  start_recv();
  return 0;
}

// The run left waiting for buffers goes on, on a pass of its own.
void on_resume(const MSG_INFO *, int32_t errcode, int32_t, uint32_t, uint32_t) {
  if (errcode == MSG_CANCELLED || !g_resume_posted) return;
  g_resume_posted = false;
  g_receiving = false;
  if (g_stopping || g_sock < 0) return;
  ptl_udp_batch_begin();
  read_groups();
  ptl_udp_batch_end();
  start_recv();
}

// The socket has become readable under the frame thread's own watch: what has arrived is read
// and handled here, without a receive handed over by the socket thread.
void on_readable(void *) {
  g_watching = false;
  g_receiving = false;
  if (g_stopping || g_sock < 0) return;
  ptl_udp_batch_begin();
  if (g_whole_on) {
    read_groups();
  } else {
    read_arrived();
  }
  ptl_udp_batch_end();
  start_recv();
}

// Runs are taken whole only while the speed limiter lets receives through at once: a receive
// it queues is counted as one datagram's buffer.
void choose_whole_runs() {
  const bool want = g_whole_possible && speed_limit_is_open(true);
  if (want == g_whole_on) return;
  if (qv_set_udp_gro(g_sock, want) == QV_SUCCESS) {
    g_whole_on = want;
  } else if (want) {
    g_whole_possible = false;
  }
}

int32_t on_sent(int32_t, uint32_t pending, char *buffer, uint32_t, void *) {
  --g_frame_ops;
  --g_queued_sends;
  qv_free(buffer);
  if (g_stopping && pending == 0 && g_frame_ops == 0) close_socket_now();
  return 0;
}

void start_recv() {
  if (g_receiving || g_draining || g_stopping || g_sock < 0) return;
  if (g_group_at < g_group_count) {
    // A run waits for buffers, ahead of what the socket holds.
    if (g_free == nullptr || g_free->empty()) return;  // resumed when a buffer comes back
    if (start_timer(on_resume, 1, 0, 0, 0, &g_resume_id) != QV_SUCCESS) return;
    g_resume_posted = true;
    g_receiving = true;
    return;
  }
  choose_whole_runs();
  // While reliable-UDP connections exist and the speed limiter lets receives through at once, the
  // frame thread waits for the socket itself: a datagram then costs one thread wake-up instead of
  // the socket thread's and then the frame thread's. Otherwise (the occasional datagram of the
  // hubs and super nodes, or a limit in force) the receive is one operation as before, and the
  // frame keeps its plain wait.
  if (udt_device_count() > 0 && speed_limit_is_open(true) &&
      (g_whole_on || (g_free != nullptr && !g_free->empty())) &&
      frame_watch_readable(g_sock, on_readable, nullptr) == QV_SUCCESS) {
    g_watching = true;
    g_receiving = true;
    return;
  }
  if (g_whole_on) {
    if (socket_proxy_recvfrom(g_sock, g_group_memory, kGroupRoom, on_recvfrom, nullptr) !=
        QV_SUCCESS) {
      return;
    }
  } else {
    char *buffer = ptl_alloc_udp_buffer();
    if (buffer == nullptr) return;  // resumed when a buffer comes back
    if (socket_proxy_recvfrom(g_sock, buffer, PTL_UDP_BUFFER_SIZE, on_recvfrom, nullptr) !=
        QV_SUCCESS) {
      ptl_release_udp_buffer(buffer);
      return;
    }
  }
  ++g_frame_ops;
  g_receiving = true;
}

}  // namespace

int32_t ptl_init_udp_buffer_pool(void) {
  int32_t count = 192;
  settings_get_int_item("ptl_setting.max_udp_buffer_num", &count);
  g_min_free = 10;
  settings_get_int_item("ptl_setting.min_udp_buffer_num", &g_min_free);
  if (count <= 0 || count > 65536) count = 192;
  // The pool of an earlier start is freed only at the forced close, since the old socket's last
  // receive may still write into one of its buffers: a start before that close keeps it.
  if (g_pool_memory != nullptr && g_free != nullptr) return QV_SUCCESS;
  g_buffer_count = static_cast<uint32_t>(count);
  g_pool_memory =
      new (std::nothrow) char[static_cast<size_t>(g_buffer_count) * PTL_UDP_BUFFER_SIZE];
  // Without it runs are not taken whole.
  g_group_memory = new (std::nothrow) char[static_cast<size_t>(kGroups) * kGroupRoom];
  g_free = new (std::nothrow) std::vector<char *>();
  if (g_pool_memory == nullptr || g_free == nullptr) {
    ptl_uninit_udp_buffer_pool();
    return QV_ERR_OUT_OF_MEMORY;
  }
  g_free->reserve(g_buffer_count);
  for (uint32_t i = g_buffer_count; i > 0; --i) {
    g_free->push_back(g_pool_memory + static_cast<size_t>(i - 1) * PTL_UDP_BUFFER_SIZE);
  }
  return QV_SUCCESS;
}

void ptl_uninit_udp_buffer_pool(void) {
  delete g_free;
  g_free = nullptr;
  delete[] g_pool_memory;
  g_pool_memory = nullptr;
  delete[] g_group_memory;
  g_group_memory = nullptr;
  g_buffer_count = 0;
}

char *ptl_alloc_udp_buffer(void) {
  if (g_free == nullptr || g_free->empty()) return nullptr;
  char *buffer = g_free->back();
  g_free->pop_back();
  if (static_cast<int32_t>(g_free->size()) < g_min_free) udt_set_buffers_low(true);
  return buffer;
}

void ptl_release_udp_buffer(char *buffer) {
  if (buffer == nullptr || g_free == nullptr || !from_pool(buffer)) return;
  g_free->push_back(buffer);
  if (static_cast<int32_t>(g_free->size()) >= g_min_free) udt_set_buffers_low(false);
  if (!g_receiving) start_recv();
}

uint32_t ptl_udp_receives_through_socket_thread(void) {
  return g_thread_receives;
}

uint32_t ptl_udp_runs_received_whole(void) {
  return g_runs_whole;
}

void ptl_udp_take_runs_whole(bool wanted) {
  g_whole_wanted = wanted;
}

void ptl_udp_batch_begin(void) {
  ++g_batch_depth;
}

void ptl_udp_batch_end(void) {
  if (g_batch_depth == 0) return;
  if (--g_batch_depth == 0) flush_out();
}

void ptl_keep_udp_buffer(char *buffer) {
  if (buffer == g_current) g_current_kept = true;
}

int32_t ptl_init_udp_device(void) {
  int32_t port = 3027;
  settings_get_int_item("ptl_setting.udp_port", &port);
  g_stopping = false;
  g_frame_ops = 0;
  g_queued_sends = 0;
  g_draining = false;
  g_group_count = 0;
  g_group_at = 0;
  g_group_offset = 0;
  g_resume_posted = false;
  g_whole_on = false;
  int32_t ret = socket_proxy_create(&g_sock, QV_SOCK_DGRAM);
  if (ret != QV_SUCCESS) return ret;
  // Every reliable-UDP connection shares this socket, and a peer may send a whole receive window
  // (320 KiB) at once: a receive buffer smaller than that drops datagrams whenever the engine
  // thread is late, and each drop costs a retransmission timeout. The system caps the size.
  int size = PTL_UDP_RECV_BUFFER;
  setsockopt(g_sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  QV_SOCKADDR addr{QV_AF_INET, htons(static_cast<uint16_t>(port)), ptl_bind_ip()};
  ret = socket_proxy_bind(g_sock, &addr);
  // A port another program (or another engine on this machine) holds leaves the layer on a
  // port the system picks rather than failing the engine's start.
  if (ret != QV_SUCCESS && port != 0) {
    addr._sin_port = 0;
    ret = socket_proxy_bind(g_sock, &addr);
  }
  if (ret != QV_SUCCESS) {
    close_socket_now();
    return ret;
  }
  QV_SOCKADDR bound{};
  qv_getsockname(g_sock, &bound);
  g_port = ntohs(bound._sin_port);
  g_whole_possible = g_whole_wanted && g_group_memory != nullptr &&
                     qv_set_udp_gro(g_sock, true) == QV_SUCCESS;
  g_whole_on = g_whole_possible;
  start_recv();
  return QV_SUCCESS;
}

int32_t ptl_uninit_udp_device(void) {
  g_port = 0;  // a stopped layer has no port to tell hubs or peers
  if (g_sock < 0) return QV_SUCCESS;
  flush_out();  // the last resets of the closed devices still leave
  g_stopping = true;
  if (g_resume_posted) {
    cancel_timer(g_resume_id);
    g_resume_posted = false;
    g_receiving = false;
  }
  if (g_watching) {
    frame_unwatch(g_sock);
    g_watching = false;
    g_receiving = false;
  }
  g_group_count = 0;
  g_group_at = 0;
  if (g_frame_ops == 0) {
    close_socket_now();
  } else {
    socket_proxy_cancel(g_sock, DEVICE_SOCKET_UDP);
  }
  return QV_SUCCESS;
}

void ptl_force_close_udp_device(void) {
  // The frame's stop closed the socket when an operation was still registered on it.
  if (g_sock >= 0 && g_frame_ops == 0) socket_proxy_close(g_sock);
  g_sock = -1;
  g_frame_ops = 0;
  g_queued_sends = 0;
  g_receiving = false;
  g_resume_posted = false;
  g_watching = false;
  g_group_count = 0;
  g_group_at = 0;
  for (uint32_t i = 0; i < g_out_count; ++i) qv_free(g_out[i]._buffer);
  g_out_count = 0;
}

int32_t ptl_udp_sendto(char *buffer, uint32_t len, uint32_t ip, uint16_t port) {
  if (g_sock < 0 || g_stopping) {
    qv_free(buffer);
    return PTL_ERR_FAILED;
  }
  QV_SOCKADDR addr{QV_AF_INET, htons(port), ip};
  if (g_out_count == kBatch) flush_out();
  g_out[g_out_count++] = QV_DATAGRAM{buffer, len, addr};
  if (g_batch_depth == 0) flush_out();
  return QV_SUCCESS;
}

int32_t ptl_udp_sendto_host(char *buffer, uint32_t len, const char *host, uint16_t port) {
  if (g_sock < 0 || g_stopping) {
    qv_free(buffer);
    return PTL_ERR_FAILED;
  }
  flush_out();  // what was collected before leaves before this one
  int32_t ret = socket_proxy_sendto_by_domain(g_sock, buffer, len, host, port, on_sent, nullptr);
  if (ret != QV_SUCCESS) {
    qv_free(buffer);
    return ret;
  }
  ++g_frame_ops;
  ++g_queued_sends;
  return QV_SUCCESS;
}

int32_t ptl_handle_datagram(const char *data, uint32_t len, uint32_t ip, uint16_t port) {
  if (len > PTL_UDP_BUFFER_SIZE) return QV_ERR_INVALID_ARGUMENT;
  char *buffer = ptl_alloc_udp_buffer();
  if (buffer == nullptr) return QV_ERR_OUT_OF_MEMORY;
  memcpy(buffer, data, len);
  return dispatch(buffer, len, ip, port);
}

uint16_t ptl_get_local_udp_port(void) {
  return g_port;
}
int32_t ptl_get_global_udp_socket(void) {
  return g_sock;
}
