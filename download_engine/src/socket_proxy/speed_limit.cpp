// The speed limiter's queues, allowances and tick.
#include "socket_proxy/speed_limit.h"

#include "asyn_frame/asyn_frame.h"
#include "asyn_frame/device.h"
#include "common/mempool_old.h"
#include "common/settings.h"
#include "common/speed_calculator.h"
#include "interface/qv_device.h"
#include "socket_proxy/socket_proxy_internal.h"

namespace {

#define SL_REQUESTS_PER_BLOCK 32
// Counted in timer ticks: allowances are renewed on ticks 5, 10, 15 and so on, while the queues
// are drained on every tick.
#define SL_TICKS_PER_REFILL 5u
// The device test's fixed download limit and block size.
#define SL_FIXED_DEVICE_LIMIT 307200u
#define SL_FIXED_DEVICE_BLOCK 0x24000u

// One queued request: a receive (TCP, whole or partial), a datagram receive, a send or a
// datagram send.
struct SL_REQUEST {
  SL_REQUEST *_prev;
  SL_REQUEST *_next;
  int32_t _sock;
  uint16_t _device_type;
  // Set by speed_limit_cancel_request and acted on by drain once the request reaches the head.
  uint8_t _cancelled;
  char *_buffer;
  uint32_t _length;
  QV_SOCKADDR _addr;  // datagram sends
  // Stored without its type. The queue's direction and _device_type decide what it is cast back
  // to, so both must match the handler that was passed in.
  void *_callback;
  void *_user_data;
  uint32_t _partial;  // receives
};

struct SL_QUEUE {
  SL_REQUEST *_first = nullptr;
  SL_REQUEST *_last = nullptr;
  SLAB *_slab = nullptr;
  uint32_t _limit = SPEED_LIMIT_NONE;  // bytes per second
  // Bytes that may still go before the next refill; not consulted while there is no limit.
  uint32_t _allowance = SPEED_LIMIT_NONE;
  // How often the head has been refused since a request last went under the limit.
  uint32_t _refusals = 0;
  // The device byte total at the last refill, from which the next one works out the growth.
  uint32_t _last_total = 0;
  uint32_t _speed = 0;  // measured, bytes per second
  SPEED_CALCULATOR _calculator{};
  // Marks the receive queue, which decides the handler types and the issue step. A reset queue has
  // it false, so init sets it each time.
  bool _receives = false;
};

bool g_started = false;
SL_QUEUE g_recv_queue;
SL_QUEUE g_send_queue;
uint32_t g_ticks = 0;
uint32_t g_recv_block_size = SPEED_LIMIT_DEFAULT_RECV_BLOCK;
uint32_t g_timer_id = 0;

uint32_t received_total(void) {
  return socket_tcp_device_recved_bytes() + socket_udp_device_recved_bytes();
}

uint32_t sent_total(void) {
  return socket_tcp_device_send_bytes() + socket_udp_device_send_bytes();
}

// Takes the request out of the list and mends the first and last pointers when it was at an end.
// The record is not freed, so the caller still has to return it to the slab.
void unlink(SL_QUEUE *queue, SL_REQUEST *request) {
  if (request->_prev != nullptr) {
    request->_prev->_next = request->_next;
  } else {
    queue->_first = request->_next;
  }
  if (request->_next != nullptr) {
    request->_next->_prev = request->_prev;
  } else {
    queue->_last = request->_prev;
  }
  request->_prev = request->_next = nullptr;
}

// Copies the fields into a slab record at the tail. If the slab has none to give, the error is
// returned and the queue is unchanged. The links are set after the copy, which would otherwise
// overwrite them.
int32_t append(SL_QUEUE *queue, const SL_REQUEST &fields) {
  void *mem = nullptr;
  int32_t ret = mpool_get_slip(queue->_slab, &mem);
  if (ret != QV_SUCCESS) return ret;
  auto *request = static_cast<SL_REQUEST *>(mem);
  *request = fields;
  request->_prev = queue->_last;
  request->_next = nullptr;
  if (queue->_last != nullptr) {
    queue->_last->_next = request;
  } else {
    queue->_first = request;
  }
  queue->_last = request;
  return QV_SUCCESS;
}

// The request leaves the queue and its record is freed before its callback or its issue runs,
// so that whatever the callback does to the queue finds it consistent.
void finish_cancelled(SL_QUEUE *queue, SL_REQUEST *request) {
  SL_REQUEST r = *request;
  unlink(queue, request);
  mpool_free_slip(queue->_slab, request);
  // Counted after the unlink, so speed_limit_peek_op_count no longer includes this request.
  uint32_t count = socket_proxy_outstanding(r._sock, r._device_type);
  if (queue->_receives && r._device_type == DEVICE_SOCKET_UDP) {
    QV_SOCKADDR none{};
    reinterpret_cast<socket_proxy_recvfrom_handler>(r._callback)(MSG_CANCELLED, count, r._buffer, 0,
                                                                 0, &none, r._user_data);
  } else if (queue->_receives) {
    reinterpret_cast<socket_proxy_recv_handler>(r._callback)(MSG_CANCELLED, count, r._buffer, 0,
                                                             r._user_data);
  } else {
    reinterpret_cast<socket_proxy_send_handler>(r._callback)(MSG_CANCELLED, count, r._buffer, 0,
                                                             r._user_data);
  }
}

// Passes the request on to its issue step. Everything is read from the local copy, because the
// record has gone back to the slab by then; the datagram's address pointer leads into that copy
// too.
void issue(SL_QUEUE *queue, SL_REQUEST *request) {
  SL_REQUEST r = *request;
  unlink(queue, request);
  mpool_free_slip(queue->_slab, request);
  if (queue->_receives && r._device_type == DEVICE_SOCKET_UDP) {
    socket_proxy_issue_recvfrom(r._sock, r._buffer, r._length,
                                reinterpret_cast<socket_proxy_recvfrom_handler>(r._callback),
                                r._user_data);
  } else if (queue->_receives) {
    socket_proxy_issue_recv(r._sock, r._buffer, r._length, r._partial,
                            reinterpret_cast<socket_proxy_recv_handler>(r._callback), r._user_data);
  } else if (r._device_type == DEVICE_SOCKET_UDP) {
    socket_proxy_issue_sendto(r._sock, r._buffer, r._length, &r._addr,
                              reinterpret_cast<socket_proxy_send_handler>(r._callback),
                              r._user_data);
  } else {
    socket_proxy_issue_send(r._sock, r._buffer, r._length,
                            reinterpret_cast<socket_proxy_send_handler>(r._callback), r._user_data);
  }
}

// One drain: requests go in arrival order while the allowance holds them; the head that it
// cannot hold is refused up to ten times in a row and then goes anyway, without touching the
// allowance. With no limit nothing is held back.
void drain(SL_QUEUE *queue) {
  // The head and g_started are read afresh on every round, because a callback may have changed the
  // queue or stopped the module.
  while (g_started && queue->_first != nullptr) {
    SL_REQUEST *head = queue->_first;
    // Tested before the limit, so a cancelled head costs no allowance and is never held back.
    if (head->_cancelled != 0) {
      finish_cancelled(queue, head);
    } else if (queue->_limit == SPEED_LIMIT_NONE) {
      issue(queue, head);
    } else if (head->_length < queue->_allowance) {
      queue->_allowance -= head->_length;
      queue->_refusals = 0;
      issue(queue, head);
    } else if (queue->_refusals <= SPEED_LIMIT_MAX_REFUSALS) {
      ++queue->_refusals;
      // Stops the whole drain, so smaller requests behind the head cannot overtake it.
      return;
    } else {
      queue->_refusals = 0;
      issue(queue, head);
    }
  }
}

// Once a second: the bytes moved since the last refill feed the speed calculator, and the
// allowance becomes the limit plus a tenth while the measured speed stays below the limit.
void refill(SL_QUEUE *queue, uint32_t total) {
  // Unsigned subtraction survives a wrap of the counter: from 4294967290 to 10 the growth is 16.
  uint32_t growth = total - queue->_last_total;
  queue->_last_total = total;
  add_speed_record(&queue->_calculator, growth);
  calculate_speed(&queue->_calculator, &queue->_speed);
  // Replaces the old allowance, so unused bytes do not pile up. With a limit of 102400, a measured
  // speed below it gives 112640, and a speed at or above it gives 0 until the next refill.
  queue->_allowance = queue->_speed < queue->_limit ? queue->_limit + queue->_limit / 10 : 0;
}

void tick(const MSG_INFO *, int32_t errcode, int32_t, uint32_t, uint32_t) {
  if (errcode == MSG_CANCELLED || !g_started) return;
  ++g_ticks;
  // Refilling comes before draining, so the new allowance is usable in the same tick.
  if (g_ticks % SL_TICKS_PER_REFILL == 0) {
    refill(&g_recv_queue, received_total());
    refill(&g_send_queue, sent_total());
  }
  drain(&g_recv_queue);
  drain(&g_send_queue);
}

// A negative value means no limit, and 100 gives 102400. The product is 64 bits wide because
// 4194304 KiB would wrap to 0 in 32 bits. Huge values stop one below SPEED_LIMIT_NONE, so they
// still count as a limit.
uint32_t kib_to_limit(int32_t kib) {
  if (kib < 0) return SPEED_LIMIT_NONE;
  uint64_t bytes = static_cast<uint64_t>(kib) * 1024u;
  return bytes >= SPEED_LIMIT_NONE ? SPEED_LIMIT_NONE - 1 : static_cast<uint32_t>(bytes);
}

// Returns the waiting records to the slab without running their callbacks, then resets the queue.
// Requests go before the slab that holds them. The null test covers an init that failed before the
// slab was made.
void free_queue(SL_QUEUE *queue) {
  while (queue->_first != nullptr) {
    SL_REQUEST *request = queue->_first;
    unlink(queue, request);
    mpool_free_slip(queue->_slab, request);
  }
  if (queue->_slab != nullptr) mpool_destory_slab(queue->_slab);
  uninit_speed_calculator(&queue->_calculator);
  *queue = SL_QUEUE();
}

// Cancelled requests are counted too, until drain finishes them.
int32_t count_of(const SL_QUEUE &queue, int32_t sock, uint16_t device_type) {
  int32_t n = 0;
  for (const SL_REQUEST *r = queue._first; r != nullptr; r = r->_next) {
    if (r->_sock == sock && r->_device_type == device_type) ++n;
  }
  return n;
}

}  // namespace

int32_t init_socket_proxy_speed_limit(void) {
  if (g_started) return QV_SUCCESS;
  g_recv_queue = SL_QUEUE();
  g_send_queue = SL_QUEUE();
  g_recv_queue._receives = true;
  int32_t ret =
      mpool_create_slab(sizeof(SL_REQUEST), SL_REQUESTS_PER_BLOCK, nullptr, &g_recv_queue._slab);
  if (ret == QV_SUCCESS) {
    ret =
        mpool_create_slab(sizeof(SL_REQUEST), SL_REQUESTS_PER_BLOCK, nullptr, &g_send_queue._slab);
  }
  if (ret == QV_SUCCESS) {
    // A tick does nothing until g_started is set below.
    ret = start_timer(tick, MSG_NOTICE_ENDLESS, SPEED_LIMIT_TICK_MS, 0, 0, &g_timer_id);
  }
  if (ret != QV_SUCCESS) {
    free_queue(&g_recv_queue);
    free_queue(&g_send_queue);
    return ret;
  }
  g_started = true;
  g_ticks = 0;
  init_speed_calculator(&g_recv_queue._calculator);
  init_speed_calculator(&g_send_queue._calculator);
  // Starting from the current totals keeps bytes moved before this point out of the first speed
  // measurement.
  g_recv_queue._last_total = received_total();
  g_send_queue._last_total = sent_total();
  // kib_to_limit reads -1 as no limit.
  int32_t download = -1;
  int32_t upload = -1;
  settings_get_int_item("system.download_limit_speed", &download);
  settings_get_int_item("system.upload_limit_speed", &upload);
  return sl_set_speed_limit(download, upload);
}

int32_t uninit_socket_proxy_speed_limit(void) {
  if (!g_started) return QV_SUCCESS;
  // Cleared first, so that neither tick nor drain works on queues that are being freed.
  g_started = false;
  cancel_timer(g_timer_id);
  g_timer_id = 0;
  free_queue(&g_recv_queue);
  free_queue(&g_send_queue);
  return QV_SUCCESS;
}

// Takes effect at once: both allowances are set to the new limits without waiting for a refill. A
// limit of 0 does not stop traffic, because the allowance stays 0 and each head goes once its
// refusals are used up.
int32_t sl_set_speed_limit(int32_t download_kib, int32_t upload_kib) {
  if (qv_is_ipad3()) {
    g_recv_queue._limit = SL_FIXED_DEVICE_LIMIT;
    g_recv_block_size = SL_FIXED_DEVICE_BLOCK;
  } else {
    g_recv_queue._limit = kib_to_limit(download_kib);
    g_recv_block_size = SPEED_LIMIT_DEFAULT_RECV_BLOCK;
    if (g_recv_queue._limit != SPEED_LIMIT_NONE) {
      // Half the limit, rounded down to a multiple of the minimum block; the mask works only while
      // that minimum is a power of two. A limit too small for one block rounds to 0 and is raised
      // to the minimum on the next line.
      g_recv_block_size = (g_recv_queue._limit / 2) & ~(SPEED_LIMIT_MIN_RECV_BLOCK - 1);
      if (g_recv_block_size == 0) g_recv_block_size = SPEED_LIMIT_MIN_RECV_BLOCK;
    }
  }
  g_send_queue._limit = kib_to_limit(upload_kib);
  g_recv_queue._allowance = g_recv_queue._limit;
  g_send_queue._allowance = g_send_queue._limit;
  return QV_SUCCESS;
}

uint32_t sl_get_p2s_recv_block_size(void) {
  return g_recv_block_size;
}

// Only queues the request; it goes out at the next tick or when speed_limit_update_request drains
// the queue. On an error nothing is queued and the callback is not called.
int32_t speed_limit_add_recv_request(int32_t sock, uint16_t device_type, char *buffer,
                                     uint32_t length, uint32_t partial, void *callback,
                                     void *user_data) {
  if (!g_started) return SOCKET_PROXY_ERR_NO_RECORD;
  SL_REQUEST r{};
  r._sock = sock;
  r._device_type = device_type;
  r._buffer = buffer;
  r._length = length;
  r._callback = callback;
  r._user_data = user_data;
  r._partial = partial;
  return append(&g_recv_queue, r);
}

int32_t speed_limit_add_send_request(int32_t sock, uint16_t device_type, char *buffer,
                                     uint32_t length, const QV_SOCKADDR *addr, void *callback,
                                     void *user_data) {
  if (!g_started) return SOCKET_PROXY_ERR_NO_RECORD;
  SL_REQUEST r{};
  r._sock = sock;
  r._device_type = device_type;
  r._buffer = buffer;
  r._length = length;
  // The address is copied, so the caller's need not outlive this call. Without one it stays
  // zeroed.
  if (addr != nullptr) r._addr = *addr;
  r._callback = callback;
  r._user_data = user_data;
  return append(&g_send_queue, r);
}

int32_t speed_limit_update_request(void) {
  drain(&g_recv_queue);
  return QV_SUCCESS;
}

int32_t speed_limit_update_send_request(void) {
  drain(&g_send_queue);
  return QV_SUCCESS;
}

// Tells whether an operation would go without waiting. The queue has to be empty as well as
// unlimited, since anything sent past waiting requests would overtake them.
bool speed_limit_is_open(bool receives) {
  const SL_QUEUE &queue = receives ? g_recv_queue : g_send_queue;
  return g_started && queue._limit == SPEED_LIMIT_NONE && queue._first == nullptr;
}

// Only marks the requests, in both queues; their callbacks run later from drain with
// MSG_CANCELLED. One that stands behind a refused head waits until that head has gone.
int32_t speed_limit_cancel_request(int32_t sock, uint16_t device_type) {
  for (SL_QUEUE *queue : {&g_recv_queue, &g_send_queue}) {
    for (SL_REQUEST *r = queue->_first; r != nullptr; r = r->_next) {
      if (r->_sock == sock && r->_device_type == device_type) r->_cancelled = 1;
    }
  }
  return QV_SUCCESS;
}

int32_t speed_limit_peek_op_count(int32_t sock, uint16_t device_type, uint32_t *count) {
  if (count == nullptr) return QV_ERR_INVALID_ARGUMENT;
  *count = static_cast<uint32_t>(count_of(g_recv_queue, sock, device_type) +
                                 count_of(g_send_queue, sock, device_type));
  return QV_SUCCESS;
}
