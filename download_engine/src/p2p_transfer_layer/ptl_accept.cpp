// Accepting: the TCP listening socket, reliable-UDP SYNs for which no device exists, and the
// connections this node opens for a peer's broker request. Each accepted connection gets an
// accept record that reads its first command: a transfer-layer control command completes a
// waiting TCP broker, any other goes to the registered P2P acceptor.
#include <arpa/inet.h>

#include <cstring>
#include <list>
#include <new>

#include "asyn_frame/msg.h"
#include "common/qv_bytebuffer.h"
#include "common/settings.h"
#include "p2p_transfer_layer/ptl_cmd_extractor.h"
#include "p2p_transfer_layer/ptl_cmd_sender.h"
#include "p2p_transfer_layer/ptl_internal.h"
#include "p2p_transfer_layer/tcp/tcp_device.h"
#include "socket_proxy/socket_proxy.h"

// One whole first command has to fit, header included, so the longest body accepted is 256 - 8 =
// 248 bytes.
#define PTL_ACCEPT_BUFFER_SIZE 256
// Version and body length take 4 bytes each, and the type byte sits at offset 8. The body length
// counts the type byte, so a body of 1 is a complete 9-byte command with nothing more to read.
#define PTL_CMD_HEADER_LEN 9
#define PTL_FIRST_CMD_MIN_VERSION 42
#define PTL_FIRST_CMD_MAX_VERSION 255
#define PTL_LISTEN_BACKLOG 10

// The record owns _device until ptl_accept_take clears the pointer. _received stays 0 until the
// header has arrived, which is how on_recv_cmd tells the header read from the body read.
struct PTL_ACCEPT_RECORD {
  ptl_device *_device;
  char _buffer[PTL_ACCEPT_BUFFER_SIZE];
  uint32_t _received;
  uint32_t _total;
  uint32_t _broker_seq;
  uint8_t _connect_type;
  uint32_t _ip;  // the requester of a relayed UDP broker request (kind 8)
  uint16_t _port;
};

namespace {

ptl_accept_func g_acceptor = nullptr;
std::list<PTL_ACCEPT_RECORD *> g_records;  // reading their first command
std::list<PTL_ACCEPT_RECORD *> g_closing;  // TCP devices waiting for their cancellations

int32_t g_listen = -1;
uint16_t g_tcp_port = 0;
// Accepts posted and not yet called back. It must be 0 before this code closes the listening
// socket.
uint32_t g_listen_ops = 0;
bool g_listen_stopping = false;

int32_t on_connect(ptl_device *device, int32_t code);
int32_t on_send(ptl_device *device, int32_t code, uint32_t len);
int32_t on_recv_cmd(ptl_device *device, int32_t code, uint32_t len);
int32_t on_closed(ptl_device *device);

const PTL_DEVICE_CALLBACK_TABLE kAcceptTable = {on_connect, on_send,    on_recv_cmd,
                                                on_recv_cmd, on_recv_cmd, on_closed};

void free_record(PTL_ACCEPT_RECORD *record) {
  ptl_destroy_device(record->_device);
  delete record;
}

// Ends a record on whichever path it fails or finishes. The record may be freed on return, so
// callers must not touch it afterwards. A TCP device with operations still to cancel moves the
// record to g_closing instead, because the coming on_closed call still needs it as user data.
void close_record(PTL_ACCEPT_RECORD *record) {
  g_records.remove(record);
  if (record->_connect_type == PTL_CONNECT_UDT_FOR_BROKER) {
    ptl_passive_udp_broker_closed(record->_broker_seq, record->_ip, record->_port);
  }
  if (record->_device != nullptr && ptl_close_device(record->_device) == PTL_ERR_TCP_CLOSING) {
    g_closing.push_back(record);  // on_closed frees it
    return;
  }
  free_record(record);
}

// The value-initialised record starts with zero counters and no broker number. It joins g_records
// here, so a caller that gives up must remove it again, either through close_record or by hand as
// ptl_accept_tcp_socket does.
PTL_ACCEPT_RECORD *new_record(uint8_t connect_type) {
  auto *record = new (std::nothrow) PTL_ACCEPT_RECORD();
  if (record == nullptr) return nullptr;
  if (ptl_create_device(&record->_device, record, &kAcceptTable) != QV_SUCCESS) {
    delete record;
    return nullptr;
  }
  record->_connect_type = connect_type;
  record->_device->_connect_type = connect_type;
  g_records.push_back(record);
  return record;
}

// Asks for the 9 header bytes first, since the full length is known only from them. If the read
// can't be started the record is closed inside, so this must be the caller's last use of it.
void start_reading(PTL_ACCEPT_RECORD *record) {
  record->_received = 0;
  record->_total = 0;
  if (ptl_recv_cmd(record->_device, record->_buffer, PTL_CMD_HEADER_LEN,
                   PTL_ACCEPT_BUFFER_SIZE) != QV_SUCCESS) {
    close_record(record);
  }
}

// A control command is answered with result 1 and the record then stays in g_records: the device
// changes hands in on_send, once the answer has gone out. A number no TCP broker is waiting for
// closes the connection unanswered.
void handle_first_cmd(PTL_ACCEPT_RECORD *record) {
  auto type = static_cast<uint8_t>(record->_buffer[8]);
  if (type == PTL_TRANSFER_LAYER_CONTROL) {
    TRANSFER_LAYER_CONTROL_CMD cmd;
    if (record->_device->_device_type == PTL_DEVICE_TCP &&
        ptl_extract_transfer_layer_control_cmd(record->_buffer, record->_total, &cmd) ==
            QV_SUCCESS &&
        ptl_tcp_broker_waiting(cmd._broker_seq)) {
      record->_broker_seq = cmd._broker_seq;
      if (ptl_send_transfer_layer_control_resp_cmd(record->_device, 1) == QV_SUCCESS) return;
    }
    close_record(record);
    return;
  }
  // Success alone is not enough: the acceptor must also have called ptl_accept_take. If it
  // returned success but left the device here, the record still owns the connection and closes it.
  if (g_acceptor == nullptr || g_acceptor(record, record->_buffer, record->_total) != QV_SUCCESS ||
      record->_device != nullptr) {
    close_record(record);
    return;
  }
  // The acceptor now owns the device, so just the record is deleted, without free_record. The
  // command buffer goes with it and is valid only during the acceptor's call.
  g_records.remove(record);
  delete record;
}

int32_t on_connect(ptl_device *device, int32_t code) {
  auto *record = static_cast<PTL_ACCEPT_RECORD *>(device->_user_data);
  if (code != QV_SUCCESS) {
    close_record(record);
  } else {
    start_reading(record);
  }
  return 0;
}

// Runs when the control response has been sent. The broker is looked up again because it may have
// timed out or been dropped while the send was under way; in that case the connection is simply
// closed.
int32_t on_send(ptl_device *device, int32_t code, uint32_t) {
  auto *record = static_cast<PTL_ACCEPT_RECORD *>(device->_user_data);
  if (code == QV_SUCCESS && ptl_tcp_broker_waiting(record->_broker_seq)) {
    ptl_tcp_broker_take_device(record->_broker_seq, device);
    // The socket now belongs to the device that was waiting, so close_record must find an empty
    // device here and not close the connection just handed over.
    record->_device->_device_type = PTL_DEVICE_NONE;
    record->_device->_device = nullptr;
  }
  close_record(record);
  return 0;
}

// Called once for the header and, if the command is longer than 9 bytes, once more for the rest. A
// body of 20 gives a total of 28, so 19 more bytes are read to offset 9 before the command is
// handled.
int32_t on_recv_cmd(ptl_device *device, int32_t code, uint32_t) {
  auto *record = static_cast<PTL_ACCEPT_RECORD *>(device->_user_data);
  if (code != QV_SUCCESS) {
    close_record(record);
    return 0;
  }
  if (record->_received == 0) {
    char *cursor = record->_buffer;
    int32_t left = PTL_CMD_HEADER_LEN;
    int32_t version = 0;
    int32_t body = 0;
    qv_get_int32_from_lt(&cursor, &left, &version);
    qv_get_int32_from_lt(&cursor, &left, &body);
    // A first command from an unknown version, or one longer than the accept buffer, drops the
    // connection.
    if (version < PTL_FIRST_CMD_MIN_VERSION || version > PTL_FIRST_CMD_MAX_VERSION || body < 1 ||
        body > PTL_ACCEPT_BUFFER_SIZE - 8) {
      close_record(record);
      return 0;
    }
    // Set before the second read is posted, so that the next callback takes the body path instead
    // of parsing the header again.
    record->_received = PTL_CMD_HEADER_LEN;
    record->_total = static_cast<uint32_t>(body) + 8u;
    if (record->_total > PTL_CMD_HEADER_LEN) {
      if (ptl_recv_cmd(device, record->_buffer + PTL_CMD_HEADER_LEN,
                       record->_total - PTL_CMD_HEADER_LEN,
                       PTL_ACCEPT_BUFFER_SIZE - PTL_CMD_HEADER_LEN) != QV_SUCCESS) {
        close_record(record);
      }
      return 0;
    }
  }
  record->_received = record->_total;
  handle_first_cmd(record);
  return 0;
}

// Ends the wait begun in close_record. The inner device is detached first, so free_record destroys
// an empty outer device.
int32_t on_closed(ptl_device *device) {
  auto *record = static_cast<PTL_ACCEPT_RECORD *>(device->_user_data);
  g_closing.remove(record);
  record->_device->_device_type = PTL_DEVICE_NONE;
  record->_device->_device = nullptr;
  free_record(record);
  return 0;
}

// ---- listening socket ----

void close_listener() {
  if (g_listen < 0) return;
  socket_proxy_close(g_listen);
  g_listen = -1;
}

int32_t on_accept(int32_t errcode, uint32_t pending, int32_t new_sock, void *);

// Keeps one accept posted at a time: the listener's start posts the first and on_accept the next.
// Nothing is posted once stopping has begun, which lets g_listen_ops fall to 0.
void post_accept() {
  if (g_listen < 0 || g_listen_stopping) return;
  if (socket_proxy_accept(g_listen, on_accept, nullptr) == QV_SUCCESS) ++g_listen_ops;
}

// A socket accepted while stopping is closed at once. Otherwise a record takes it over, and it is
// closed here only if that fails. Errors other than a cancellation still post the next accept, so
// one failed connection doesn't end listening.
int32_t on_accept(int32_t errcode, uint32_t pending, int32_t new_sock, void *) {
  --g_listen_ops;
  if (errcode == QV_SUCCESS && (g_listen_stopping || new_sock < 0)) {
    if (new_sock >= 0) socket_proxy_close(new_sock);
  } else if (errcode == QV_SUCCESS) {
    if (ptl_accept_tcp_socket(new_sock, PTL_CONNECT_TCP_ACCEPTED) != QV_SUCCESS) {
      socket_proxy_close(new_sock);
    }
  }
  if (errcode == MSG_CANCELLED || g_listen_stopping) {
    // The last callback closes the listening socket on behalf of ptl_uninit_tcp_listener, which
    // could not do so with an accept outstanding.
    if (pending == 0 && g_listen_ops == 0) close_listener();
    return 0;
  }
  post_accept();
  return 0;
}

}  // namespace

// Passes ownership of the device to the caller. The null left behind is what handle_first_cmd
// checks to see that the connection was taken.
ptl_device *ptl_accept_take(PTL_ACCEPT_RECORD *record) {
  ptl_device *device = record->_device;
  record->_device = nullptr;
  return device;
}

int32_t ptl_regiest_p2p_accept_func(ptl_accept_func fn) {
  g_acceptor = fn;
  return QV_SUCCESS;
}

uint16_t ptl_get_local_tcp_port(void) { return g_tcp_port; }
int32_t ptl_listen_socket(void) { return g_listen; }

int32_t ptl_init_tcp_listener(void) {
  int32_t port = 1080;
  settings_get_int_item("ptl_setting.tcp_port", &port);
  g_listen_stopping = false;
  g_listen_ops = 0;
  int32_t ret = socket_proxy_create(&g_listen, QV_SOCK_STREAM);
  if (ret != QV_SUCCESS) return ret;
  QV_SOCKADDR addr{QV_AF_INET, htons(static_cast<uint16_t>(port)), ptl_bind_ip()};
  ret = socket_proxy_bind(g_listen, &addr);
  // As for the UDP socket: a port in use gives a port the system picks.
  if (ret != QV_SUCCESS && port != 0) {
    addr._sin_port = 0;
    ret = socket_proxy_bind(g_listen, &addr);
  }
  if (ret == QV_SUCCESS) ret = socket_proxy_listen(g_listen, PTL_LISTEN_BACKLOG);
  if (ret != QV_SUCCESS) {
    close_listener();
    return ret;
  }
  // The port is read back from the socket because the fallback bind uses port 0: if 1080 is taken
  // and the system picks 50123, g_tcp_port becomes 50123.
  QV_SOCKADDR bound{};
  qv_getsockname(g_listen, &bound);
  g_tcp_port = ntohs(bound._sin_port);
  post_accept();
  return QV_SUCCESS;
}

int32_t ptl_uninit_tcp_listener(void) {
  g_tcp_port = 0;  // a stopped layer has no port to tell hubs or peers
  if (g_listen < 0) return QV_SUCCESS;
  // Set before the cancel, so that on_accept sees the stop and neither keeps a new socket nor
  // posts another accept.
  g_listen_stopping = true;
  if (g_listen_ops == 0) {
    close_listener();
  } else {
    socket_proxy_cancel(g_listen, DEVICE_SOCKET_TCP);
  }
  return QV_SUCCESS;
}

void ptl_force_close_tcp_listener(void) {
  // The frame's stop closed the socket when its accept was still registered.
  if (g_listen >= 0 && g_listen_ops == 0) socket_proxy_close(g_listen);
  g_listen = -1;
  g_listen_ops = 0;
}

// close_record takes the front record off the list on each pass, so the loop ends. Records moved
// to g_closing stay there until on_closed frees them.
void ptl_uninit_accept_records(void) {
  while (!g_records.empty()) close_record(g_records.front());
}

// On failure the socket still belongs to the caller, which must close it. Once the TCP device
// exists the result is success even if start_reading closes the record at once, since a caller
// closing the socket too would close it twice.
int32_t ptl_accept_tcp_socket(int32_t sock, uint8_t connect_type) {
  PTL_ACCEPT_RECORD *record = new_record(connect_type);
  if (record == nullptr) return QV_ERR_OUT_OF_MEMORY;
  tcp_device *tcp = nullptr;
  int32_t ret = tcp_device_create(&tcp, record->_device, sock);
  if (ret != QV_SUCCESS) {
    g_records.remove(record);
    free_record(record);
    return ret;
  }
  record->_device->_device_type = PTL_DEVICE_TCP;
  record->_device->_device = tcp;
  start_reading(record);
  return QV_SUCCESS;
}

// The inner device is attached to the record only after udt_add_device succeeds. Until then
// close_record can't reach it, so the failure path closes it separately.
static PTL_ACCEPT_RECORD *udt_record(uint8_t connect_type, uint16_t local, uint16_t remote,
                                     uint32_t hash) {
  PTL_ACCEPT_RECORD *record = new_record(connect_type);
  if (record == nullptr) return nullptr;
  udt_device *udt = nullptr;
  if (udt_device_create(&udt, local, remote, hash, record->_device) != QV_SUCCESS) {
    close_record(record);
    return nullptr;
  }
  if (udt_add_device(udt) != QV_SUCCESS) {
    udt_device_close(udt);
    close_record(record);
    return nullptr;
  }
  record->_device->_device_type = PTL_DEVICE_UDT;
  record->_device->_device = udt;
  return record;
}

int32_t ptl_accept_udt_syn(const UDT_SYN_CMD *syn, uint32_t ip, uint16_t port) {
  bool nated = ptl_is_nated();
  // On a public node a nonzero destination port is a broker number and the SYN belongs to a
  // waiting active broker. Behind a NAT, or with port 0, it opens a new accepted connection.
  if (syn->_remote_port != 0 && !nated) return ptl_udp_broker_take_syn(syn, ip, port);
  // The ports swap sides: a SYN sent from virtual port 5000 to port 0 gives local port 0 and
  // remote port 5000 here.
  UDT_KEY key{syn->_remote_port, syn->_own_port, syn->_hash};
  if (nated) ptl_passive_punch_hole_done(&key);
  PTL_ACCEPT_RECORD *record =
      udt_record(nated ? PTL_CONNECT_UDT_ACCEPTED_NAT : PTL_CONNECT_UDT_ACCEPTED_PUBLIC,
                 key._local_port, key._remote_port, key._remote_hash);
  if (record == nullptr) return QV_ERR_OUT_OF_MEMORY;
  return udt_passive_connect(static_cast<udt_device *>(record->_device->_device), syn, ip, port);
}

// The broker number becomes the remote virtual port, so the SYN for broker 513 arrives at the
// requester with destination port 513, where ptl_udp_broker_take_syn looks it up.
int32_t ptl_accept_udt_device_for_broker(uint32_t broker_seq, uint32_t ip, uint16_t port,
                                         const char *peerid) {
  PTL_ACCEPT_RECORD *record =
      udt_record(PTL_CONNECT_UDT_FOR_BROKER, udt_generate_source_port(),
                 static_cast<uint16_t>(broker_seq), udt_hash_peerid(peerid));
  if (record == nullptr) return QV_ERR_OUT_OF_MEMORY;
  // Filled in after udt_record: if that fails, its close_record still sees zeros and so doesn't
  // delete the requester's entry, which ptl_handle_udp_broker removes itself.
  record->_broker_seq = broker_seq;
  record->_ip = ip;
  record->_port = port;
  return udt_device_connect(static_cast<udt_device *>(record->_device->_device), ip, port);
}
