// The hub devices: settings, the command queue of each server, its one connection, the send and
// the framed receive, retries from a 5,000 ms timer and the 50-second check.
#include <cstdio>
#include <cstring>
#include <new>

#include "asyn_frame/asyn_frame.h"
#include "asyn_frame/device.h"
#include "common/mempool_old.h"
#include "common/qv_bytebuffer.h"
#include "common/settings.h"
#include "http_data_pipe/http_protocol.h"
#include "interface/qv_network.h"
#include "interface/qv_time.h"
#include "res_query/res_query_internal.h"
#include "res_query/server_message.h"
#include "socket_proxy/socket_proxy.h"

// A queued command moves through run_queue, connect, send and receive, each step started by the
// callback of the one before, until finish_command frees it and starts the next. Failures meet in
// network_error, which puts the command back in the queue or reports it. Each device has one
// command in flight and one timer at most, and run_queue starts nothing while either is set, so
// both must be cleared before it is called. After uninit_res_query_module clears g_running, late
// callbacks only clean up.
res_query_add_server_handler g_rq_add_server = nullptr;
res_query_add_peer_handler g_rq_add_peer = nullptr;

namespace {

// The three tables share one index, which is also the index into g_devices. Kinds are not indexes:
// kind 9 sits at index 5, so lookups go through rq_device.
const int32_t kKinds[RES_QUERY_DEVICE_COUNT] = {RES_QUERY_SHUB,        RES_QUERY_PHUB,
                                                RES_QUERY_PARTNER_CDN, RES_QUERY_TRACKER,
                                                RES_QUERY_BT_HUB,      RES_QUERY_CDN_MANAGER};
const char *const kNames[RES_QUERY_DEVICE_COUNT] = {"shub",    "phub",   "partner_cdn",
                                                    "tracker", "bt_hub", "cdn_manager"};
const int32_t kDefaultPorts[RES_QUERY_DEVICE_COUNT] = {3076, 3076, 80, 3076, 3076, 80};

res_query_setting g_setting;
// Timers and socket operations carry raw pointers to these entries. Static storage keeps the
// pointers valid for callbacks that arrive after the module has stopped.
RES_QUERY_DEVICE g_devices[RES_QUERY_DEVICE_COUNT];
bool g_running = false;

void run_queue(RES_QUERY_DEVICE *device);

void free_cmd(RES_QUERY_CMD *cmd) {
  if (cmd == nullptr) return;
  if (cmd->_data != nullptr) qv_free(cmd->_data);
  delete cmd;
}

bool binary_device(const RES_QUERY_DEVICE *device) {
  return device->_kind != RES_QUERY_CDN_MANAGER;
}

// Capacity and fill count are reset with the pointer, so the next start_receive allocates a new
// buffer and starts at offset 0.
void drop_buffer(RES_QUERY_DEVICE *device) {
  if (device->_buffer != nullptr) qv_free(device->_buffer);
  device->_buffer = nullptr;
  device->_capacity = 0;
  device->_received = 0;
}

// Can be called without an open socket. Any partly received answer is lost with the buffer, so a
// retry starts from an empty one.
void close_device_socket(RES_QUERY_DEVICE *device) {
  if (device->_sock >= 0) socket_proxy_close(device->_sock);
  device->_sock = -1;
  drop_buffer(device);
}

// After a command: the next on the same connection, or idle with the socket closed.
void next_command(RES_QUERY_DEVICE *device) {
  if (device->_queue.empty()) {
    close_device_socket(device);
    return;
  }
  run_queue(device);
}

void on_retry_timer(const MSG_INFO *info, int32_t err, int32_t, uint32_t, uint32_t id) {
  auto *device = reinterpret_cast<RES_QUERY_DEVICE *>(info->_user_data);
  // A cancelled timer reports -2, and one whose id is no longer the recorded one has been
  // replaced; neither may start the queue.
  if (err == -2 || !g_running || device->_timer != id) return;
  // Cleared first, because run_queue returns at once while a timer is recorded.
  device->_timer = 0;
  run_queue(device);
}

void on_off_post(const MSG_INFO *info, int32_t err, int32_t, uint32_t, uint32_t id);

// An existing timer is kept, whatever period is asked for now. The host decides what happens when
// it fires: an off device fails its head command, any other runs its queue.
void start_retry_timer(RES_QUERY_DEVICE *device, uint32_t period_ms) {
  if (device->_timer != 0) return;
  uint32_t id = 0;
  MSG_CALLBACK callback = device->_host[0] == '\0' ? on_off_post : on_retry_timer;
  if (start_timer(callback, 1, period_ms, 0, reinterpret_cast<uintptr_t>(device), &id) == 0) {
    device->_timer = id;
  }
}

// Connect, send or receive failed, the answer was too long, or the time check cancelled it.
void network_error(RES_QUERY_DEVICE *device) {
  close_device_socket(device);
  RES_QUERY_CMD *cmd = device->_in_flight;
  // The command leaves the in-flight slot before it is queued again or freed, so it never has two
  // owners.
  device->_in_flight = nullptr;
  device->_time_cancel = false;
  if (cmd == nullptr) return;
  if (cmd->_cancelled) {
    free_cmd(cmd);
    next_command(device);
    return;
  }
  ++cmd->_failed;
  // The count includes the failure just seen. With a setting of 3, failures 1, 2 and 3 lead to
  // another attempt and the 4th is final; with 0 the first one is.
  if (cmd->_failed > g_setting._cmd_retry_times) {
    // On the server hub only command 2001 has its failure reported; other commands are dropped
    // silently there.
    if (device->_kind != RES_QUERY_SHUB || cmd->_command == 2001) {
      rq_fail_callback(device->_kind, cmd);
    }
    free_cmd(cmd);
    next_command(device);
    return;
  }
  // The retry goes to the back, so commands queued meanwhile run before it. The timer holds up the
  // whole device, and they wait out the 5,000 ms too.
  device->_queue.push_back(cmd);
  start_retry_timer(device, RES_QUERY_RETRY_INTERVAL_MS);
}

// A cancelled operation: the time check's becomes error 8197; any other frees the command.
void operation_cancelled(RES_QUERY_DEVICE *device) {
  // The flag tells the two causes of -2 apart: a timeout counts as a failed attempt and may be
  // retried, any other cancel ends the command without a callback.
  if (device->_time_cancel) {
    network_error(device);
    return;
  }
  close_device_socket(device);
  free_cmd(device->_in_flight);
  device->_in_flight = nullptr;
  if (g_running) next_command(device);
}

// Callbacks arriving after the module stopped only close what is left.
bool stale(RES_QUERY_DEVICE *device, int32_t err, uint32_t pending) {
  if (g_running) return false;
  (void)err;
  // The pending count covers operations still registered on the socket. Only the last callback
  // closes it, since an earlier close would free a buffer that a receive may still be using.
  if (pending == 0 && device->_sock >= 0) close_device_socket(device);
  return true;
}

int32_t on_recv(int32_t err, uint32_t pending, char *, uint32_t bytes, void *user);

// want_total is the fill level to reach, not the amount to read: with 300 bytes received and 1,000
// wanted, up to 700 more are asked for at offset 300. Callers must pass a total above the current
// fill.
void receive_more(RES_QUERY_DEVICE *device, uint32_t want_total) {
  uint32_t room = want_total - device->_received;
  if (socket_proxy_uncomplete_recv(device->_sock, device->_buffer + device->_received, room,
                                   on_recv, device) != 0) {
    network_error(device);
  }
}

// The buffer may move when it grows, so positions are kept as offsets across this call and
// pointers into it are taken again.
bool grow_buffer(RES_QUERY_DEVICE *device, uint32_t capacity) {
  return server_msg_grow_buffer(&device->_buffer, &device->_capacity, device->_received, capacity);
}

// Answer handlers run before this, while the command still fills the in-flight slot. A query
// queued from one of their callbacks therefore only joins the queue and is started here.
void finish_command(RES_QUERY_DEVICE *device) {
  RES_QUERY_CMD *cmd = device->_in_flight;
  device->_in_flight = nullptr;
  free_cmd(cmd);
  // The buffer itself is kept for the next answer on this connection.
  device->_received = 0;
  next_command(device);
}

// A complete binary answer of `total` bytes, the HTTP header's `header` bytes first.
void handle_binary_answer(RES_QUERY_DEVICE *device, uint32_t header) {
  RES_QUERY_CMD *cmd = device->_in_flight;
  char *message = device->_buffer + header;
  uint32_t length = device->_received - header;
  // The answer to a cancelled command is still received in full but not decoded, which leaves the
  // connection ready for the next command.
  if (!cmd->_cancelled) {
    int32_t seq = 0;
    int32_t left = static_cast<int32_t>(length);
    char *cursor = message + 4;
    left -= 4;
    // Decryption works in place and updates length, so the size checks below see the decrypted
    // size. The sequence number at bytes 4 to 7 must match the request, or the answer belongs to
    // another command.
    bool ok = aes_decrypt(message, &length) == 0 &&
              qv_get_int32_from_lt(&cursor, &left, &seq) == 0 &&
              static_cast<uint32_t>(seq) == cmd->_seq;
    int32_t command = -1;
    if (ok && (device->_kind == RES_QUERY_SHUB || device->_kind == RES_QUERY_BT_HUB)) {
      if (length >= SERVER_MSG_LONG_HEADER_LEN) {
        // Low byte first: 0xD2 and 0x07 make 0x07D2, which is 2002.
        command = static_cast<uint8_t>(message[18]) | (static_cast<uint8_t>(message[19]) << 8);
      }
    } else if (ok && length >= SERVER_MSG_SHORT_HEADER_LEN) {
      // The unsigned cast matters where char is signed: 236 would otherwise read as -20 and match
      // no branch.
      command = static_cast<uint8_t>(message[12]);
    }
    if (command == 2002 && device->_kind == RES_QUERY_SHUB) {
      rq_handle_shub_answer(cmd, message, length);
    } else if (command == 60 && device->_kind == RES_QUERY_PHUB) {
      rq_handle_phub_answer(cmd, message, length, RES_QUERY_SOURCE_PHUB);
    } else if (command == 60 && device->_kind == RES_QUERY_PARTNER_CDN) {
      rq_handle_phub_answer(cmd, message, length, RES_QUERY_SOURCE_PARTNER_CDN);
    } else if (command == 236 && device->_kind == RES_QUERY_TRACKER) {
      rq_handle_tracker_answer(cmd, message, length);
    } else {
      // A wrong sequence number, an unreadable body, or an answer this query cannot use
      // (including an enrolment answer, 1006): the query has failed; it is not retried.
      rq_fail_callback(device->_kind, cmd);
    }
  }
  finish_command(device);
}

// On a WAP network the carrier's gateway may answer first with its own prompt page.
bool is_gateway_prompt(const RES_QUERY_DEVICE *device, uint32_t header_len) {
  // The header must leave one byte of the parse buffer for the terminator.
  if (!rq_is_wap() || header_len >= HTTP_HEADER_BUFFER_SIZE) return false;
  HTTP_RESPN_HEADER header{};
  http_reset_respn_header(&header);
  if (http_get_1024_buffer(&header._header_buffer) != 0) return false;
  // Parsing works on a copy, so the received bytes stay unchanged for process_binary when this is
  // no prompt.
  memcpy(header._header_buffer, device->_buffer, header_len);
  header._header_buffer[header_len] = '\0';
  header._buffer_size = HTTP_HEADER_BUFFER_SIZE;
  header._bytes_in_buffer = header_len;
  bool prompt = http_parse_header(&header) == 0 && header._is_gateway_page != 0;
  http_reset_respn_header(&header);
  return prompt;
}

void send_command(RES_QUERY_DEVICE *device);

// Runs again from the top after each receive, since the data may stop anywhere: in the HTTP
// header, in the clear part or in the body. Each stage either asks for more and returns or goes on
// to the next.
void process_binary(RES_QUERY_DEVICE *device) {
  const char *end = server_msg_find_text(device->_buffer, device->_received, "\r\n\r\n");
  if (end == nullptr) {
    if (device->_received >= device->_capacity) {
      network_error(device);  // a header that does not fit the buffer
      return;
    }
    receive_more(device, device->_capacity);
    return;
  }
  // The 4 covers the blank-line mark itself: found at offset 196, it gives a header of 200 bytes.
  uint32_t header = static_cast<uint32_t>(end - device->_buffer) + 4;
  if (is_gateway_prompt(device, header)) {
    // The same message again on the same connection, and the answer from the start.
    device->_received = 0;
    send_command(device);
    return;
  }
  // The body length stands at bytes 8 to 11 of the message, so the whole clear part must be there
  // before it is read.
  if (device->_received < header + SERVER_MSG_CLEAR_LEN) {
    if (device->_capacity < header + SERVER_MSG_CLEAR_LEN &&
        !grow_buffer(device, header + SERVER_MSG_CLEAR_LEN)) {
      network_error(device);
      return;
    }
    receive_more(device, device->_capacity);
    return;
  }
  char *cursor = device->_buffer + header + 8;
  int32_t left = 4;
  int32_t length = 0;
  qv_get_int32_from_lt(&cursor, &left, &length);
  // The declared length counts only what follows the clear part. With a 200-byte header and a
  // length of 100, the total is 300 plus SERVER_MSG_CLEAR_LEN. The 64-bit sum cannot wrap before
  // the limit is checked.
  uint64_t total = static_cast<uint64_t>(header) + SERVER_MSG_CLEAR_LEN +
                   static_cast<uint64_t>(static_cast<uint32_t>(length));
  if (length < 0 || total > RES_QUERY_MAX_ANSWER) {
    network_error(device);  // 8196
    return;
  }
  if (device->_received > total) return;  // longer than declared: left to the time check
  if (device->_received < total) {
    if (!grow_buffer(device, static_cast<uint32_t>(total))) {
      network_error(device);
      return;
    }
    // Now that the size is known, the receive stops exactly at the end of this answer; the earlier
    // ones could only ask for whatever fitted the buffer.
    receive_more(device, static_cast<uint32_t>(total));
    return;
  }
  handle_binary_answer(device, header);
}

void process_cdn(RES_QUERY_DEVICE *device) {
  // Receives for this device stop at capacity - 1, which keeps this byte free. The text searches
  // need the terminator.
  device->_buffer[device->_received] = '\0';
  // Both tags mark a complete page; the HTTP length is not consulted.
  if (strstr(device->_buffer, "<script>") != nullptr &&
      strstr(device->_buffer, "</script>") != nullptr) {
    RES_QUERY_CMD *cmd = device->_in_flight;
    if (!cmd->_cancelled) rq_handle_cdn_page(cmd, device->_buffer);
    finish_command(device);
    return;
  }
  // With a capacity of 1,000 the buffer is full at 999 bytes. A page still unfinished then fails
  // at once, without a retry.
  if (device->_received + 1 >= device->_capacity) {
    RES_QUERY_CMD *cmd = device->_in_flight;
    if (!cmd->_cancelled) rq_fail_callback(device->_kind, cmd);
    // Closing before finish_command makes the next command open a new connection, so the unread
    // rest of this page cannot be taken for its answer.
    close_device_socket(device);
    finish_command(device);
    return;
  }
  receive_more(device, device->_capacity - 1);
}

int32_t on_recv(int32_t err, uint32_t pending, char *, uint32_t bytes, void *user) {
  auto *device = static_cast<RES_QUERY_DEVICE *>(user);
  // Must come first: after uninit_res_query_module the command in flight has already been freed.
  if (stale(device, err, pending)) return 0;
  if (err == -2) {
    operation_cancelled(device);
    return 0;
  }
  device->_received += bytes;
  // An error that still delivered bytes is not a failure yet: those bytes may complete the answer.
  // If they do not, the next receive decides.
  if (err != 0 && bytes == 0) {
    network_error(device);
    return 0;
  }
  if (binary_device(device)) {
    process_binary(device);
  } else {
    process_cdn(device);
  }
  return 0;
}

void start_receive(RES_QUERY_DEVICE *device) {
  device->_received = 0;
  if (device->_buffer == nullptr && !grow_buffer(device, RES_QUERY_RECV_BUFFER)) {
    network_error(device);
    return;
  }
  // The page device gets one byte less, which process_cdn needs for its terminator.
  receive_more(device, binary_device(device) ? device->_capacity : device->_capacity - 1);
}

// The outcomes a finished connect or send shares: stale, cancelled or failed. true when one of
// them has been dealt with, false when the operation succeeded.
bool ended_badly(RES_QUERY_DEVICE *device, int32_t err, uint32_t pending) {
  if (stale(device, err, pending)) return true;
  if (err == -2) {
    operation_cancelled(device);
  } else if (err != 0) {
    network_error(device);
  }
  return err != 0;
}

int32_t on_send(int32_t err, uint32_t pending, char *, uint32_t, void *user) {
  auto *device = static_cast<RES_QUERY_DEVICE *>(user);
  if (!ended_badly(device, err, pending)) start_receive(device);
  return 0;
}

void send_command(RES_QUERY_DEVICE *device) {
  RES_QUERY_CMD *cmd = device->_in_flight;
  if (socket_proxy_send(device->_sock, cmd->_data, cmd->_length, on_send, device) != 0) {
    network_error(device);
  }
}

int32_t on_connect(int32_t err, uint32_t pending, void *user) {
  auto *device = static_cast<RES_QUERY_DEVICE *>(user);
  if (!ended_badly(device, err, pending)) send_command(device);
  return 0;
}

// An off device: the head command fails from the frame, one per pass.
void on_off_post(const MSG_INFO *info, int32_t err, int32_t, uint32_t, uint32_t id) {
  auto *device = reinterpret_cast<RES_QUERY_DEVICE *>(info->_user_data);
  if (err == -2 || !g_running || device->_timer != id) return;
  // Cleared before the callback, which may queue another query and so start the timer itself; the
  // call at the end then finds it set and does nothing.
  device->_timer = 0;
  if (device->_queue.empty()) return;
  RES_QUERY_CMD *cmd = device->_queue.front();
  // Taken out of the queue first, so a res_query_cancel made inside the callback cannot free the
  // command in use.
  device->_queue.pop_front();
  if (!cmd->_cancelled) rq_fail_callback(device->_kind, cmd);
  free_cmd(cmd);
  if (!device->_queue.empty()) start_retry_timer(device, 0);
}

void run_queue(RES_QUERY_DEVICE *device) {
  if (!g_running || device->_in_flight != nullptr || device->_timer != 0 ||
      device->_queue.empty()) {
    return;
  }
  if (device->_host[0] == '\0') {
    // A timer of 0 ms moves the failure to a later pass of the frame, out of the caller's queue
    // call.
    start_retry_timer(device, 0);
    return;
  }
  device->_in_flight = device->_queue.front();
  device->_queue.pop_front();
  device->_time_cancel = false;
  // The 50 seconds run from here, so they include name lookup and connect, and start anew with
  // each attempt.
  qv_time(&device->_start_s);
  if (device->_sock >= 0) {
    send_command(device);
    return;
  }
  int32_t sock = -1;
  if (socket_proxy_create(&sock, QV_SOCK_STREAM) != 0) {
    network_error(device);
    return;
  }
  // Stored before connecting, so that network_error can close the socket if the connect call
  // fails.
  device->_sock = sock;
  if (socket_proxy_connect_by_domain(sock, device->_host, static_cast<uint16_t>(device->_port),
                                     on_connect, device) != 0) {
    network_error(device);
  }
}

// Builds keys such as "res_query_setting.shub_addr". Host and port variables hold their defaults
// before each lookup. Only init_res_query_module calls this, so a changed setting takes effect at
// the next init.
void read_settings(void) {
  for (int32_t i = 0; i < RES_QUERY_DEVICE_COUNT; ++i) {
    char key[96];
    char value[SETTINGS_VALUE_SIZE] = "";
    snprintf(key, sizeof(key), "res_query_setting.%s_addr", kNames[i]);
    settings_get_str_item(key, value);
    // A host too long for its field leaves the device off rather than asking a cut name.
    if (strlen(value) >= RES_QUERY_HOST_SIZE) value[0] = '\0';
    memcpy(g_setting._host[i], value, strlen(value) + 1);
    int32_t port = kDefaultPorts[i];
    snprintf(key, sizeof(key), "res_query_setting.%s_port", kNames[i]);
    settings_get_int_item(key, &port);
    g_setting._port[i] = port;
  }
  g_setting._cmd_retry_times = 3;
  settings_get_int_item("res_query_setting.cmd_retry_times", &g_setting._cmd_retry_times);
}

// Frees the queued commands without calling their callbacks.
void discard_all(RES_QUERY_DEVICE *device) {
  for (RES_QUERY_CMD *cmd : device->_queue) free_cmd(cmd);
  device->_queue.clear();
}

}  // namespace

RES_QUERY_DEVICE *rq_device(int32_t kind) {
  for (int32_t i = 0; i < RES_QUERY_DEVICE_COUNT; ++i) {
    if (kKinds[i] == kind) return &g_devices[i];
  }
  return nullptr;
}

int32_t res_query_has_host(int32_t device_kind) {
  RES_QUERY_DEVICE *device = rq_device(device_kind);
  return device != nullptr && device->_host[0] != '\0' ? 1 : 0;
}

// Asked anew for each request, so a change of network affects the next request built; one already
// queued keeps its form, even when retried.
bool rq_is_wap(void) {
  return (qv_get_net_type() & QV_NET_TYPE_WAP_BIT) != 0;
}

int32_t init_res_query_module(void) {
  read_settings();
  for (int32_t i = 0; i < RES_QUERY_DEVICE_COUNT; ++i) {
    RES_QUERY_DEVICE &device = g_devices[i];
    discard_all(&device);
    device._kind = kKinds[i];
    memcpy(device._host, g_setting._host[i], RES_QUERY_HOST_SIZE);
    device._port = static_cast<uint32_t>(g_setting._port[i]);
    device._sock = -1;
    device._buffer = nullptr;
    device._capacity = 0;
    device._received = 0;
    device._in_flight = nullptr;
    device._timer = 0;
    device._start_s = 0;
    device._time_cancel = false;
  }
  // Set last: run_queue and the timer callbacks do nothing until every device is ready.
  g_running = true;
  return QV_SUCCESS;
}

int32_t uninit_res_query_module(void) {
  // Cleared first, so that callbacks caused by the cancels below take the stale path and touch no
  // freed command.
  g_running = false;
  for (RES_QUERY_DEVICE &device : g_devices) {
    if (device._timer != 0) cancel_timer(device._timer);
    device._timer = 0;
    discard_all(&device);
    free_cmd(device._in_flight);
    device._in_flight = nullptr;
    if (device._sock >= 0) {
      uint32_t count = 0;
      socket_proxy_peek_op_count(device._sock, DEVICE_SOCKET_TCP, &count);
      // With no operation registered no callback will follow, so the socket is closed here.
      if (count == 0) {
        close_device_socket(&device);
      } else {
        // The cancelled operations' callbacks close the socket (see stale()).
        socket_proxy_cancel(device._sock, DEVICE_SOCKET_TCP);
      }
    } else {
      drop_buffer(&device);
    }
  }
  g_rq_add_server = nullptr;
  g_rq_add_peer = nullptr;
  return QV_SUCCESS;
}

int32_t force_close_res_query_module_res(void) {
  // The frame has stopped, and its stop closed the sockets that still had operations registered:
  // a connection whose cancelled operations never called back is only forgotten here (closing
  // its number again could close a descriptor another thread has opened since), and its receive
  // buffer is freed, unless a thread of the frame was left running and may still write into it.
  bool threads_gone = !asyn_frame_thread_exists();
  for (RES_QUERY_DEVICE &device : g_devices) {
    if (threads_gone) drop_buffer(&device);
    device._sock = -1;
  }
  return QV_SUCCESS;
}

// Replaces both handlers at once. uninit_res_query_module clears them, so they must be registered
// again after a restart.
int32_t res_query_register_add_resource_handler(res_query_add_server_handler add_server,
                                                res_query_add_peer_handler add_peer) {
  g_rq_add_server = add_server;
  g_rq_add_peer = add_peer;
  return QV_SUCCESS;
}

// Takes ownership of the command. The result covers queueing only; what happens to the query later
// reaches the caller through its callback.
int32_t rq_queue_cmd(RES_QUERY_DEVICE *device, RES_QUERY_CMD *cmd) {
  device->_queue.push_back(cmd);
  run_queue(device);
  return QV_SUCCESS;
}

// Lays the block out as header room, message, then 16 spare bytes, because encryption can lengthen
// the message. The cursor starts at the message and left holds its exact size, which
// rq_send_binary_cmd checks.
int32_t rq_alloc_binary(uint32_t message_length, char **data, uint32_t *capacity, char **cursor,
                        int32_t *left) {
  *capacity = RES_QUERY_HTTP_HEADER_SIZE + message_length + 16;
  int32_t ret = qv_malloc(*capacity, reinterpret_cast<void **>(data));
  if (ret != 0) return ret;
  *cursor = *data + RES_QUERY_HTTP_HEADER_SIZE;
  *left = static_cast<int32_t>(message_length);
  return QV_SUCCESS;
}

// Takes over data in every case: it is freed on each failure and belongs to the new command on
// success, so callers must not free it.
int32_t rq_make_binary_cmd(RES_QUERY_DEVICE *device, char *data, uint32_t header_room,
                           uint32_t message_length, uint32_t capacity, int16_t command,
                           uint32_t seq, void *callback, void *user, RES_QUERY_CMD **out) {
  // The POST header goes in front of the message; its Content-Length is the encrypted size.
  char header[RES_QUERY_HTTP_HEADER_SIZE];
  // The header is written before the message is encrypted, so the encrypted size is worked out
  // from the plain one.
  uint32_t content = server_msg_encrypted_length(message_length - SERVER_MSG_CLEAR_LEN);
  int n = rq_is_wap()
              ? snprintf(header, sizeof(header),
                         "POST http://%s:%u/ HTTP/1.1\r\nX-Online-Host: %s:%u\r\nContent-Length: "
                         "%u\r\nContent-Type: application/octet-stream\r\nConnection: "
                         "Close\r\nAccept: */*\r\n\r\n",
                         device->_host, device->_port, device->_host, device->_port, content)
              : snprintf(header, sizeof(header),
                         "POST http://%s:%u/ HTTP/1.1\r\nHost: %s:%u\r\nContent-Length: "
                         "%u\r\nContent-Type: application/octet-stream\r\nConnection: "
                         "Close\r\nUser-Agent: Mozilla/4.0\r\nAccept: */*\r\n\r\n",
                         device->_host, device->_port, device->_host, device->_port, content);
  if (n < 0 || static_cast<uint32_t>(n) > header_room) {
    qv_free(data);
    return -1;
  }
  // The message was written after header_room bytes; it moves up behind the header.
  uint32_t total = 0;
  if (server_msg_frame_post(data, header_room, message_length, capacity, header,
                            static_cast<uint32_t>(n), true, &total) != 0) {
    qv_free(data);
    return -1;
  }
  auto *cmd = new (std::nothrow) RES_QUERY_CMD{};
  if (cmd == nullptr) {
    qv_free(data);
    return QV_ERR_OUT_OF_MEMORY;
  }
  cmd->_data = data;
  cmd->_length = total;
  cmd->_callback = callback;
  cmd->_user = user;
  cmd->_command = command;
  cmd->_seq = seq;
  *out = cmd;
  return QV_SUCCESS;
}

int32_t rq_send_binary_cmd(RES_QUERY_DEVICE *device, char *data, int32_t left,
                           uint32_t message_length, uint32_t capacity, int16_t command,
                           uint32_t seq, void *callback, void *user) {
  // The declared size must have been filled exactly: a message_length of 100 with 96 bytes written
  // leaves 4 and is refused, since the unwritten bytes would be sent as content.
  if (left != 0) {
    qv_free(data);
    return -1;
  }
  RES_QUERY_CMD *cmd = nullptr;
  int32_t ret = rq_make_binary_cmd(device, data, RES_QUERY_HTTP_HEADER_SIZE, message_length,
                                   capacity, command, seq, callback, user, &cmd);
  if (ret != 0) return ret;
  return rq_queue_cmd(device, cmd);
}

// Commands waiting for a retry sit in the queue as well, so they are found and freed here like new
// ones. All commands of this user on the device go, not just the first.
int32_t res_query_cancel(void *user, int32_t device_kind) {
  RES_QUERY_DEVICE *device = rq_device(device_kind);
  if (device == nullptr) return -1;
  bool found = false;
  for (auto it = device->_queue.begin(); it != device->_queue.end();) {
    if ((*it)->_user == user && !(*it)->_cancelled) {
      free_cmd(*it);
      it = device->_queue.erase(it);
      found = true;
    } else {
      ++it;
    }
  }
  if (device->_in_flight != nullptr && device->_in_flight->_user == user &&
      !device->_in_flight->_cancelled) {
    // The socket may still be using this command's data, so it is only marked; the answer or
    // failure that ends it frees it. A second cancel skips it and returns -1.
    device->_in_flight->_cancelled = true;
    device->_in_flight->_user = nullptr;
    found = true;
  }
  // With nothing left to run the timer would only delay the next query, because run_queue waits
  // while one is recorded.
  if (device->_queue.empty() && device->_in_flight == nullptr && device->_timer != 0) {
    cancel_timer(device->_timer);
    device->_timer = 0;
  }
  return found ? QV_SUCCESS : -1;
}

int32_t res_query_update_hub(void) {
  uint32_t now = 0;
  qv_time(&now);
  const int32_t kinds[] = {RES_QUERY_SHUB, RES_QUERY_PHUB, RES_QUERY_TRACKER,
                           RES_QUERY_PARTNER_CDN};
  for (int32_t kind : kinds) {
    RES_QUERY_DEVICE *device = rq_device(kind);
    if (device->_in_flight == nullptr || device->_time_cancel || device->_sock < 0) continue;
    // Started at second 100, a command is still allowed at 150 and cancelled at 151. The unsigned
    // difference stays right if the clock value wraps.
    if (now - device->_start_s > RES_QUERY_CMD_TIMEOUT_S) {
      // Set before the cancel, so its callback takes the retry path in operation_cancelled; it
      // also keeps later checks from cancelling again.
      device->_time_cancel = true;
      socket_proxy_cancel(device->_sock, DEVICE_SOCKET_TCP);
    }
  }
  return QV_SUCCESS;
}
