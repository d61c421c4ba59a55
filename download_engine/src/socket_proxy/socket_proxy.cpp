// The socket proxy's operations, their frame messages and the completion dispatch.
#include "socket_proxy/socket_proxy.h"

#include <sys/ioctl.h>

#include <cstring>

#include "asyn_frame/asyn_frame.h"
#include "asyn_frame/device.h"
#include "common/mempool_old.h"
#include "common/qv_string.h"
#include "interface/qv_network.h"
#include "socket_proxy/socket_encap.h"
#include "socket_proxy/socket_encap_http_client.h"
#include "socket_proxy/socket_proxy_internal.h"
#include "socket_proxy/speed_limit.h"

namespace {

#define SP_OP_RECORDS_PER_BLOCK 128
#define SP_BIND_ATTEMPTS 3

// The caller's callback and user pointer, carried by a frame message as its user word.
struct SP_OP_RECORD {
  // Stored untyped. on_complete casts it back to a handler type chosen by the operation type
  // alone, so the function posted has to match the operation: a recv handler with OP_RECV, an
  // accept handler with OP_ACCEPT. A mismatch compiles without complaint and calls through the
  // wrong signature.
  void *_callback;
  void *_user_data;
  // Every record out of its slab is on one list, so that the records of operations whose
  // callbacks never came (the frame stopped first) can still be freed.
  SP_OP_RECORD *_prev;
  // Doubly linked, so that free_record can take a record out of the middle without walking the
  // list; completions need not come in the order of posting.
  SP_OP_RECORD *_next;
};

// Gates post_op and the *_now calls, and tells on_complete which of the two slabs a finished
// record goes back to.
bool g_started = false;
SLAB *g_op_slab = nullptr;
// Has to stay in step with the list at g_records_out: post_op raises it when it links a record,
// free_record lowers it when it unlinks one. The stop reads it to decide whether the slab can be
// destroyed.
uint32_t g_op_records = 0;  // records out of the slab
// A slab whose records were still out when the module stopped: destroyed with the last one.
SLAB *g_retired_slab = nullptr;
// Head of the list, newest record first; null when no operation holds a record.
SP_OP_RECORD *g_records_out = nullptr;

// Unlinks the record, hands it back to `slab` and lowers the count. `slab` must be the one the
// record was taken from. The links are read before the slip is given back, because the record's
// memory is no longer ours after that.
void free_record(SP_OP_RECORD *record, SLAB *slab) {
  if (record->_prev != nullptr) record->_prev->_next = record->_next;
  if (record->_next != nullptr) record->_next->_prev = record->_prev;
  if (g_records_out == record) g_records_out = record->_next;
  mpool_free_slip(slab, record);
  --g_op_records;
  // The last record out also ends a retired slab. With three records out at the stop, the count
  // goes 3, 2, 1, 0 and the slab is destroyed on the third call, after its slip has been returned.
  if (g_op_records == 0 && g_retired_slab != nullptr) {
    mpool_destory_slab(g_retired_slab);
    g_retired_slab = nullptr;
  }
}

// Once a socket is connected, the system has chosen its local address, which is read back here and
// recorded. When the address cannot be read, the recorded one stays as it was.
void set_local_ip(int32_t sock) {
  QV_SOCKADDR local{};
  if (qv_getsockname(sock, &local) == QV_SUCCESS) qv_set_local_ip(local._sin_addr);
}

// The single completion function for everything post_op posts. It recovers the record from the
// message's user word, releases it, counts what is still outstanding, and then calls the caller's
// handler with arguments taken from the operation's parameter block.
void on_complete(const MSG_INFO *info, int32_t errcode, int32_t, uint32_t, uint32_t) {
  auto *record = reinterpret_cast<SP_OP_RECORD *>(info->_user_data);
  // Copied out first, since the record goes back to the slab before the callback runs. A callback
  // that starts another operation may be given the same slip and overwrite it.
  SP_OP_RECORD r = *record;
  free_record(record, g_started ? g_op_slab : g_retired_slab);
  auto sock = static_cast<int32_t>(info->_device_id);
  // Counted before the callback, which is free to close the socket. The handler compares this
  // number with 0 to learn that nothing else is pending for this socket and device type.
  uint32_t count = socket_proxy_outstanding(sock, info->_device_type);
  void *para = info->_operation_parameter;
  switch (info->_operation_type) {
    case OP_CONNECT:
    case OP_PROXY_CONNECT:
      // Done before the handler runs, so the handler already sees the updated local address.
      if (errcode == QV_SUCCESS) set_local_ip(sock);
      reinterpret_cast<socket_proxy_connect_handler>(r._callback)(errcode, count, r._user_data);
      break;
    case OP_ACCEPT: {
      auto *accept = static_cast<OP_PARA_ACCEPT *>(para);
      // The handler gets a descriptor on success and -1 on any error, whatever the parameter block
      // holds.
      int32_t fd = errcode == QV_SUCCESS ? accept->_fd : -1;
      reinterpret_cast<socket_proxy_accept_handler>(r._callback)(errcode, count, fd, r._user_data);
      break;
    }
    case OP_RECV: {
      auto *rw = static_cast<OP_PARA_CONNSOCK_RW *>(para);
      // A receive that ends without an error and without bytes found the peer's end.
      if (errcode == QV_SUCCESS && rw->_op_count == 0 && rw->_expect_len != 0) {
        // A receive that asked for 0 bytes keeps its success. One that asked for 512 and ended
        // with 0 reaches the handler as 2249.
        errcode = SOCKET_PROXY_ERR_PEER_CLOSED;
      }
      reinterpret_cast<socket_proxy_recv_handler>(r._callback)(errcode, count, rw->_buffer,
                                                               rw->_op_count, r._user_data);
      break;
    }
    case OP_SEND: {
      auto *rw = static_cast<OP_PARA_CONNSOCK_RW *>(para);
      reinterpret_cast<socket_proxy_send_handler>(r._callback)(errcode, count, rw->_buffer,
                                                               rw->_op_count, r._user_data);
      break;
    }
    case OP_RECVFROM: {
      auto *rw = static_cast<OP_PARA_NOCONNSOCK_RW *>(para);
      // The requested length is not consulted here, unlike for OP_RECV: a successful completion
      // with 0 bytes is passed on as 2249.
      if (errcode == QV_SUCCESS && rw->_op_count == 0) errcode = SOCKET_PROXY_ERR_PEER_CLOSED;
      reinterpret_cast<socket_proxy_recvfrom_handler>(r._callback)(
          errcode, count, rw->_buffer, rw->_op_count, rw->_segment, &rw->_sockaddr, r._user_data);
      break;
    }
    case OP_SENDTO: {
      auto *rw = static_cast<OP_PARA_NOCONNSOCK_RW *>(para);
      reinterpret_cast<socket_proxy_send_handler>(r._callback)(errcode, count, rw->_buffer,
                                                               rw->_op_count, r._user_data);
      break;
    }
    // The record has already been freed at this point, so an operation type without a case ends
    // here with no callback. A new operation needs its own case above.
    default:
      break;
  }
}

// Posts one frame operation carrying the caller's callback. 12289 without a record, else the
// frame's answer.
int32_t post_op(int32_t sock, uint16_t device_type, uint16_t operation, void *para,
                uint32_t timeout_ms, void *callback, void *user_data) {
  // Outside the running state there is no slab to take a record from.
  if (!g_started) return SOCKET_PROXY_ERR_NO_RECORD;
  void *mem = nullptr;
  if (mpool_get_slip(g_op_slab, &mem) != QV_SUCCESS || mem == nullptr) {
    return SOCKET_PROXY_ERR_NO_RECORD;
  }
  ++g_op_records;
  auto *record = static_cast<SP_OP_RECORD *>(mem);
  record->_callback = callback;
  record->_user_data = user_data;
  // Pushed at the head of the list. The old head needs its back link set, or a later free_record
  // of that older record would leave this one pointing at freed memory.
  record->_prev = nullptr;
  record->_next = g_records_out;
  if (g_records_out != nullptr) g_records_out->_prev = record;
  g_records_out = record;
  // The socket is the device id, and the record's address travels as the user word that
  // on_complete reads back. The callers in this module build `para` on their own stack, so the
  // pointer is good only until post_op returns.
  MSG_INFO info{
      static_cast<uintptr_t>(sock),       MSG_INFO_CHECK_WORD, device_type, operation, 0, para,
      reinterpret_cast<uintptr_t>(record)};
  int32_t ret = post_message(&info, on_complete, 1, timeout_ms, nullptr);
  // A refused post gets no completion, so its record is given back here. The caller learns of the
  // failure from the return value; its callback is not called.
  if (ret != QV_SUCCESS) free_record(record, g_op_slab);
  return ret;
}

int32_t post_recv(int32_t sock, char *buffer, uint32_t length, uint32_t partial,
                  socket_proxy_recv_handler callback, void *user_data) {
  OP_PARA_CONNSOCK_RW para{buffer, length, 0, partial};
  // A partial receive is done with the first bytes and gets 10,000 ms; one that must fill the
  // whole length gets 20,000 ms.
  uint32_t timeout =
      partial != 0 ? SOCKET_PROXY_UNCOMPLETE_RECV_TIMEOUT : SOCKET_PROXY_RECV_TIMEOUT;
  return post_op(sock, DEVICE_SOCKET_TCP, OP_RECV, &para, timeout,
                 reinterpret_cast<void *>(callback), user_data);
}

int32_t post_send(int32_t sock, char *buffer, uint32_t length, socket_proxy_send_handler callback,
                  void *user_data) {
  OP_PARA_CONNSOCK_RW para{buffer, length, 0, 0};
  return post_op(sock, DEVICE_SOCKET_TCP, OP_SEND, &para, MSG_TIMEOUT_INFINITE,
                 reinterpret_cast<void *>(callback), user_data);
}

bool on_wap_network(void) {
  return (qv_get_net_type() & QV_NET_TYPE_WAP_BIT) != 0;
}

}  // namespace

// Starts the parts in order and stops at the first failure, whose code is returned after the parts
// are taken down again. A second call while running changes nothing.
int32_t init_socket_proxy_module(void) {
  if (g_started) return QV_SUCCESS;
  int32_t ret = init_socket_encap();
  if (ret == QV_SUCCESS) {
    ret = mpool_create_slab(sizeof(SP_OP_RECORD), SP_OP_RECORDS_PER_BLOCK, nullptr, &g_op_slab);
  }
  if (ret == QV_SUCCESS) ret = socket_proxy_dns_init();
  if (ret == QV_SUCCESS) {
    g_started = true;
    ret = init_socket_proxy_speed_limit();
  }
  // Runs after a failure at any step, so the stop functions it calls must also cope with parts
  // that were not started. The slab is checked for null there for the same reason.
  if (ret != QV_SUCCESS) uninit_socket_proxy_module();
  return ret;
}

int32_t uninit_socket_proxy_module(void) {
  uninit_socket_proxy_speed_limit();
  socket_proxy_dns_uninit();
  if (g_op_slab != nullptr) {
    // With operations still posted, the slab has to outlive the stop: on_complete reads the
    // records and returns them to it. It is then parked as the retired slab, and free_record
    // destroys it with the last record.
    if (g_op_records == 0) {
      mpool_destory_slab(g_op_slab);
    } else {
      if (g_retired_slab != nullptr) mpool_destory_slab(g_retired_slab);
      g_retired_slab = g_op_slab;
    }
    g_op_slab = nullptr;
  }
  g_started = false;
  uninit_socket_encap();
  return QV_SUCCESS;
}

int32_t socket_proxy_release_orphan_records(void) {
  // While the module runs or the frame thread exists, a completion could still arrive and use its
  // record, so nothing is freed. Afterwards, freeing the head moves g_records_out to the next
  // record, which is what ends the loop; the last one takes the retired slab with it.
  if (g_started || asyn_frame_thread_exists()) return QV_SUCCESS;
  while (g_records_out != nullptr) free_record(g_records_out, g_retired_slab);
  return QV_SUCCESS;
}

int32_t socket_proxy_create(int32_t *sock, int32_t type) {
  if (sock == nullptr) return SOCKET_PROXY_ERR_INVALID_ARGUMENT;
  int32_t ret = qv_create_socket(QV_AF_INET, type, 0, sock);
  // socket_proxy_create_http_client depends on this -1 to tell a socket that was not created from
  // one it must close.
  if (ret != QV_SUCCESS) *sock = -1;
  return ret;
}

int32_t socket_proxy_create_browser(int32_t *sock, int32_t type) {
  return socket_proxy_create(sock, type);
}

// The tunnel state is allocated before the socket and belongs to this function until
// insert_socket_encap_prop succeeds. From then on the table finds it by socket, and
// socket_proxy_close removes it.
int32_t socket_proxy_create_http_client(int32_t *sock, int32_t type) {
  if (sock == nullptr) return SOCKET_PROXY_ERR_INVALID_ARGUMENT;
  *sock = -1;
  void *mem = nullptr;
  int32_t ret = qv_malloc(sizeof(SOCKET_ENCAP_PROP), &mem);
  if (ret != QV_SUCCESS) return ret;
  auto *prop = static_cast<SOCKET_ENCAP_PROP *>(mem);
  memset(prop, 0, sizeof *prop);
  prop->_kind = SOCKET_ENCAP_HTTP_CLIENT;
  ret = socket_proxy_create(sock, type);
  if (ret == QV_SUCCESS) ret = insert_socket_encap_prop(*sock, prop);
  // Covers both late failures. If the socket could not be created, *sock is -1 and just the state
  // is freed; if the insertion failed, the open socket is closed too. The caller sees -1 in either
  // case.
  if (ret != QV_SUCCESS) {
    qv_free(prop);
    if (*sock >= 0) qv_close_socket(*sock);
    *sock = -1;
  }
  return ret;
}

int32_t socket_proxy_bind(int32_t sock, QV_SOCKADDR *addr) {
  if (addr == nullptr) return SOCKET_PROXY_ERR_INVALID_ARGUMENT;
  // The attempts work on a copy, so the caller's address is unchanged when none of them succeeds.
  QV_SOCKADDR at = *addr;
  int32_t ret = QV_SUCCESS;
  for (int attempt = 0; attempt < SP_BIND_ATTEMPTS; ++attempt) {
    ret = qv_socket_bind(sock, &at);
    if (ret == QV_SUCCESS) {
      QV_SOCKADDR bound{};
      // Port 0 lets the system choose, so the real port has to be read back. If that read fails,
      // the bind still counts as a success and the port is reported as 0.
      if (at._sin_port == 0 && qv_getsockname(sock, &bound) == QV_SUCCESS) {
        at._sin_port = bound._sin_port;
      }
      *addr = at;
      return QV_SUCCESS;
    }
    // The port is in network order, so it is converted before adding. Port 6000 is followed by
    // 6001 and 6002; adding 1 to the raw value on a little-endian machine would give 6256 instead.
    // The cast wraps 65535 to 0, which asks the system for a port.
    at._sin_port = qv_htons(static_cast<uint16_t>(qv_ntohs(at._sin_port) + 1));
  }
  return ret;
}

int32_t socket_proxy_listen(int32_t sock, int32_t backlog) {
  return qv_socket_listen(sock, backlog);
}

int32_t socket_proxy_accept(int32_t sock, socket_proxy_accept_handler callback, void *user_data) {
  if (callback == nullptr) return SOCKET_PROXY_ERR_INVALID_ARGUMENT;
  // The descriptor starts at -1 and is read by on_complete only after a success.
  OP_PARA_ACCEPT para{-1, {}};
  return post_op(sock, DEVICE_SOCKET_TCP, OP_ACCEPT, &para, MSG_TIMEOUT_INFINITE,
                 reinterpret_cast<void *>(callback), user_data);
}

int32_t socket_proxy_connect(int32_t sock, const QV_SOCKADDR *addr,
                             socket_proxy_connect_handler callback, void *user_data) {
  return socket_proxy_connect_with_timeout(sock, addr, SOCKET_PROXY_CONNECT_TIMEOUT, callback,
                                           user_data);
}

int32_t socket_proxy_connect_with_timeout(int32_t sock, const QV_SOCKADDR *addr,
                                          uint32_t timeout_ms,
                                          socket_proxy_connect_handler callback, void *user_data) {
  if (addr == nullptr || callback == nullptr) return SOCKET_PROXY_ERR_INVALID_ARGUMENT;
  // On a WAP network the connect goes to the gateway with its own limit of 16,000 ms, and
  // `timeout_ms` is not used.
  if (on_wap_network()) {
    // Room for the longest dotted IPv4 address: 15 characters and the terminator.
    char dotted[16];
    qv_inet_ntoa(addr->_sin_addr, dotted, sizeof dotted);
    return socket_proxy_gateway_connect(sock, dotted, qv_ntohs(addr->_sin_port), callback,
                                        user_data);
  }
  OP_PARA_SOCKADDR para{*addr};
  return post_op(sock, DEVICE_SOCKET_TCP, OP_CONNECT, &para, timeout_ms,
                 reinterpret_cast<void *>(callback), user_data);
}

// The port is accepted but unused, hence unnamed. `host_name` must not be null, as its length is
// taken at once; the length passed on includes the terminator, so a name of 11 characters gives
// 12.
int32_t socket_proxy_gateway_connect(int32_t sock, const char *host_name, uint16_t,
                                     socket_proxy_connect_handler callback, void *user_data) {
  // The frame connects the socket to the carrier's gateway; the requests sent over it name the
  // real host themselves.
  OP_PARA_DNS para{const_cast<char *>(host_name), static_cast<uint32_t>(strlen(host_name) + 1),
                   nullptr, 0};
  return post_op(sock, DEVICE_SOCKET_TCP, OP_PROXY_CONNECT, &para,
                 SOCKET_PROXY_GATEWAY_CONNECT_TIMEOUT, reinterpret_cast<void *>(callback),
                 user_data);
}

int32_t socket_proxy_limited_send(int32_t sock, char *buffer, uint32_t length,
                                  socket_proxy_send_handler callback, void *user_data) {
  // Two steps: the request is queued first, then the limiter is asked to make a pass over its
  // sends. Without the second call, a request that could go out now would wait for some later
  // pass. The null address marks a stream send, which has no destination of its own.
  int32_t ret = speed_limit_add_send_request(sock, DEVICE_SOCKET_TCP, buffer, length, nullptr,
                                             reinterpret_cast<void *>(callback), user_data);
  if (ret != QV_SUCCESS) return ret;
  return speed_limit_update_send_request();
}

int32_t socket_proxy_limited_recv(int32_t sock, char *buffer, uint32_t length, uint32_t partial,
                                  socket_proxy_recv_handler callback, void *user_data) {
  // Same two steps as the limited send. `partial` is stored with the request, because it later
  // decides both when the receive completes and which time limit it gets.
  int32_t ret = speed_limit_add_recv_request(sock, DEVICE_SOCKET_TCP, buffer, length, partial,
                                             reinterpret_cast<void *>(callback), user_data);
  if (ret != QV_SUCCESS) return ret;
  return speed_limit_update_request();
}

int32_t socket_proxy_send(int32_t sock, char *buffer, uint32_t length,
                          socket_proxy_send_handler callback, void *user_data) {
  if (buffer == nullptr || length == 0 || callback == nullptr) {
    return SOCKET_PROXY_ERR_INVALID_ARGUMENT;
  }
  // Having tunnel state is what makes a socket a tunnel socket; there is no other flag. The lookup
  // is repeated on every call, so the route follows the table as it stands now.
  if (get_socket_encap_prop_by_sock(sock) != nullptr) {
    return socket_encap_http_client_send(sock, buffer, length, callback, user_data);
  }
  return socket_proxy_limited_send(sock, buffer, length, callback, user_data);
}

int32_t socket_proxy_recv(int32_t sock, char *buffer, uint32_t length,
                          socket_proxy_recv_handler callback, void *user_data) {
  // A length of 0 is let through, unlike for a send; on_complete leaves a plain receive of that
  // kind a success.
  if (buffer == nullptr || callback == nullptr) return SOCKET_PROXY_ERR_INVALID_ARGUMENT;
  if (get_socket_encap_prop_by_sock(sock) != nullptr) {
    return socket_encap_http_client_recv(sock, buffer, length, callback, user_data);
  }
  return socket_proxy_limited_recv(sock, buffer, length, 0, callback, user_data);
}

int32_t socket_proxy_uncomplete_recv(int32_t sock, char *buffer, uint32_t length,
                                     socket_proxy_recv_handler callback, void *user_data) {
  if (buffer == nullptr || callback == nullptr) return SOCKET_PROXY_ERR_INVALID_ARGUMENT;
  if (get_socket_encap_prop_by_sock(sock) != nullptr) {
    return socket_encap_http_client_uncomplete_recv(sock, buffer, length, callback, user_data);
  }
  // Differs from socket_proxy_recv by the 1 for `partial`: the first bytes complete it.
  return socket_proxy_limited_recv(sock, buffer, length, 1, callback, user_data);
}

uint32_t socket_proxy_readable_bytes(int32_t sock) {
  int held = 0;
  // Any failure reads as 0, so a caller cannot tell an empty socket from one that could not be
  // asked.
  if (sock < 0 || ioctl(sock, FIONREAD, &held) != 0 || held < 0) return 0;
  return static_cast<uint32_t>(held);
}

int32_t socket_proxy_send_browser(int32_t sock, char *buffer, uint32_t length,
                                  socket_proxy_send_handler callback, void *user_data) {
  if (buffer == nullptr || length == 0 || callback == nullptr) {
    return SOCKET_PROXY_ERR_INVALID_ARGUMENT;
  }
  // A post that fails is reported by the return value alone, in contrast to
  // socket_proxy_issue_send, which reports it through the callback.
  return post_send(sock, buffer, length, callback, user_data);
}

int32_t socket_proxy_recv_browser(int32_t sock, char *buffer, uint32_t length,
                                  socket_proxy_recv_handler callback, void *user_data) {
  if (buffer == nullptr || callback == nullptr) return SOCKET_PROXY_ERR_INVALID_ARGUMENT;
  return post_recv(sock, buffer, length, 0, callback, user_data);
}

int32_t socket_proxy_uncomplete_recv_browser(int32_t sock, char *buffer, uint32_t length,
                                             socket_proxy_recv_handler callback, void *user_data) {
  if (buffer == nullptr || callback == nullptr) return SOCKET_PROXY_ERR_INVALID_ARGUMENT;
  return post_recv(sock, buffer, length, 1, callback, user_data);
}

int32_t socket_proxy_sendto(int32_t sock, char *buffer, uint32_t length, const QV_SOCKADDR *addr,
                            socket_proxy_send_handler callback, void *user_data) {
  if (buffer == nullptr || length == 0 || addr == nullptr || callback == nullptr) {
    return SOCKET_PROXY_ERR_INVALID_ARGUMENT;
  }
  // Queued under the UDP device type, so cancelling or counting this request takes
  // DEVICE_SOCKET_UDP; asking with the TCP type would not match it.
  int32_t ret = speed_limit_add_send_request(sock, DEVICE_SOCKET_UDP, buffer, length, addr,
                                             reinterpret_cast<void *>(callback), user_data);
  if (ret != QV_SUCCESS) return ret;
  return speed_limit_update_send_request();
}

int32_t socket_proxy_recvfrom(int32_t sock, char *buffer, uint32_t length,
                              socket_proxy_recvfrom_handler callback, void *user_data) {
  if (buffer == nullptr || callback == nullptr) return SOCKET_PROXY_ERR_INVALID_ARGUMENT;
  int32_t ret = speed_limit_add_recv_request(sock, DEVICE_SOCKET_UDP, buffer, length, 0,
                                             reinterpret_cast<void *>(callback), user_data);
  if (ret != QV_SUCCESS) return ret;
  return speed_limit_update_request();
}

// Returns nothing, so a post that fails is turned into a callback carrying the error and 0 bytes.
// In that case the callback runs inside this call, and the caller must be ready for that.
void socket_proxy_issue_recv(int32_t sock, char *buffer, uint32_t length, uint32_t partial,
                             socket_proxy_recv_handler callback, void *user_data) {
  int32_t ret = post_recv(sock, buffer, length, partial, callback, user_data);
  if (ret != QV_SUCCESS) callback(ret, 0, buffer, 0, user_data);
}

void socket_proxy_issue_recvfrom(int32_t sock, char *buffer, uint32_t length,
                                 socket_proxy_recvfrom_handler callback, void *user_data) {
  OP_PARA_NOCONNSOCK_RW para{buffer, length, 0, {}, 0};
  int32_t ret = post_op(sock, DEVICE_SOCKET_UDP, OP_RECVFROM, &para, MSG_TIMEOUT_INFINITE,
                        reinterpret_cast<void *>(callback), user_data);
  if (ret != QV_SUCCESS) {
    // The handler gets a zeroed address rather than a null pointer, so it may read `from` on an
    // error as well.
    QV_SOCKADDR none{};
    callback(ret, 0, buffer, 0, 0, &none, user_data);
  }
}

void socket_proxy_issue_send(int32_t sock, char *buffer, uint32_t length,
                             socket_proxy_send_handler callback, void *user_data) {
  int32_t ret = post_send(sock, buffer, length, callback, user_data);
  if (ret != QV_SUCCESS) callback(ret, 0, buffer, 0, user_data);
}

void socket_proxy_issue_sendto(int32_t sock, char *buffer, uint32_t length, const QV_SOCKADDR *addr,
                               socket_proxy_send_handler callback, void *user_data) {
  // The destination is copied into the parameter block, so `addr` must not be null here, whereas
  // socket_proxy_sendto checks it.
  OP_PARA_NOCONNSOCK_RW para{buffer, length, 0, *addr, 0};
  int32_t ret = post_op(sock, DEVICE_SOCKET_UDP, OP_SENDTO, &para, MSG_TIMEOUT_INFINITE,
                        reinterpret_cast<void *>(callback), user_data);
  if (ret != QV_SUCCESS) callback(ret, 0, buffer, 0, user_data);
}

int32_t socket_proxy_recvmmsg_now(int32_t sock, QV_DATAGRAM *datagrams, uint32_t count,
                                  uint32_t *moved, uint32_t *segments) {
  if (moved == nullptr) return SOCKET_PROXY_ERR_INVALID_ARGUMENT;
  *moved = 0;
  // Returns success with *moved at 0, which tells the caller to take the queued path. Receiving
  // here while the limiter holds requests back would pass them by.
  if (!g_started || !speed_limit_is_open(true)) return QV_SUCCESS;
  int32_t ret = qv_recvmmsg(sock, datagrams, count, moved, segments);
  uint32_t bytes = 0;
  // Sums just the datagrams that moved, not all `count` slots: three received datagrams of 1,200
  // bytes add 3,600. The result of the receive does not matter, since whatever moved has used
  // bandwidth.
  for (uint32_t i = 0; i < *moved; ++i) bytes += datagrams[i]._length;
  add_socket_udp_device_recved_bytes(bytes);
  return ret;
}

int32_t socket_proxy_sendmmsg_now(int32_t sock, const QV_DATAGRAM *datagrams, uint32_t count,
                                  uint32_t *moved) {
  if (moved == nullptr) return SOCKET_PROXY_ERR_INVALID_ARGUMENT;
  *moved = 0;
  if (!g_started || !speed_limit_is_open(false)) return QV_SUCCESS;
  int32_t ret = qv_sendmmsg(sock, datagrams, count, moved);
  uint32_t bytes = 0;
  // If 10 datagrams were offered and the socket took 4, the lengths of the first 4 are counted;
  // the caller still has the other 6 to send.
  for (uint32_t i = 0; i < *moved; ++i) bytes += datagrams[i]._length;
  add_socket_udp_device_send_bytes(bytes);
  return ret;
}

int32_t socket_proxy_send_now(int32_t sock, const char *buffer, uint32_t length, uint32_t *moved) {
  if (moved == nullptr || buffer == nullptr) return SOCKET_PROXY_ERR_INVALID_ARGUMENT;
  *moved = 0;
  // Tunnel sockets are turned away because their bytes must be wrapped in HTTP requests; sent
  // directly, they would land unframed in the middle of the tunnel's stream.
  if (!g_started || !speed_limit_is_open(false) || get_socket_encap_prop_by_sock(sock) != nullptr) {
    return QV_SUCCESS;
  }
  int32_t ret = qv_send(sock, buffer, length, moved);
  // *moved was set to 0 above, so a send that leaves it untouched adds nothing to the measured
  // speed.
  add_socket_tcp_device_send_bytes(*moved);
  return ret;
}

int32_t socket_proxy_cancel(int32_t sock, uint16_t device_type) {
  // An operation can be waiting in any of three places: the limiter, the frame or the name lookup.
  // All three are cancelled even if one reports an error. The frame's error is returned first, and
  // the lookup's only when the frame succeeded.
  speed_limit_cancel_request(sock, device_type);
  int32_t ret = cancel_message_by_device_id(static_cast<uintptr_t>(sock), device_type);
  int32_t dns = socket_proxy_dns_cancel(sock, device_type);
  return ret != QV_SUCCESS ? ret : dns;
}

int32_t socket_proxy_peek_op_count(int32_t sock, uint16_t device_type, uint32_t *count) {
  if (count == nullptr) return SOCKET_PROXY_ERR_INVALID_ARGUMENT;
  *count = 0;
  uint32_t frame = 0;
  // If the frame cannot answer, its error is returned and *count stays 0 instead of holding a
  // partial sum. Otherwise 2 frame operations, 1 waiting request and 1 name query give 4.
  int32_t ret =
      peek_operation_count_by_device_id(static_cast<uintptr_t>(sock), device_type, &frame);
  if (ret != QV_SUCCESS) return ret;
  uint32_t limited = 0;
  speed_limit_peek_op_count(sock, device_type, &limited);
  *count = frame + limited + socket_proxy_dns_pending_count(sock, device_type);
  return QV_SUCCESS;
}

// Drops the result of the peek, so a failed one reads as 0 outstanding. on_complete passes this
// value to the handlers.
uint32_t socket_proxy_outstanding(int32_t sock, uint16_t device_type) {
  uint32_t count = 0;
  socket_proxy_peek_op_count(sock, device_type, &count);
  return count;
}

int32_t socket_proxy_close(int32_t sock) {
  // Removed before the close, because the system may give the same descriptor number to the next
  // socket. Leftover state would then send that socket's traffic through the tunnel.
  remove_socket_encap_prop(sock);
  return qv_close_socket(sock);
}
