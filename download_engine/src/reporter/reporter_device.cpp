// The reporter's devices (server hub, statistics hub, embedded-statistics hub): settings, the
// queue of each, its connection, the answer reading and the retries; and the tick.
#include <cstdio>
#include <cstring>
#include <deque>
#include <new>

#include "asyn_frame/asyn_frame.h"
#include "asyn_frame/device.h"
#include "common/mempool_old.h"
#include "common/qv_bytebuffer.h"
#include "common/settings.h"
#include "interface/qv_network.h"
#include "reporter/reporter_internal.h"
#include "reporter/user_action_file.h"
#include "res_query/server_message.h"
#include "socket_proxy/socket_proxy.h"

namespace {

// One queued report. It owns `_data`, a qv_malloc block holding the complete HTTP post of
// `_length` bytes, so a retry sends the same bytes again. `_failed` counts network errors, and
// `_batch_end` goes back to the user-action file when its batch is confirmed.
struct RP_CMD {
  char *_data;
  uint32_t _length;
  int16_t _command;
  int32_t _failed;
  uint32_t _seq;
  uint64_t _batch_end;
};

// One collector. A command is in `_queue` or in `_in_flight`, not both, and the socket callbacks
// and the retry timer carry the record's address, so the records are static. `_received` counts
// the answer bytes held in `_buffer`. A non-zero `_timer` means a retry wait, during which
// run_queue sends nothing.
struct RP_DEVICE {
  int32_t _kind;
  char _host[64];
  uint32_t _port;
  int32_t _sock = -1;
  char *_buffer = nullptr;
  uint32_t _capacity;
  uint32_t _received;
  std::deque<RP_CMD *> _queue;
  RP_CMD *_in_flight = nullptr;
  // The command that was in flight when the module stopped with operations still outstanding on
  // the socket: a send of its bytes may still be under way on the socket thread, so it is freed
  // with the answer buffer once no operation can touch either (drop_leftovers).
  RP_CMD *_dropped = nullptr;
  uint32_t _timer;
};

struct reporter_setting {
  char _host[3][64];
  int32_t _port[3];
  int32_t _interval;
  int32_t _cmd_retry_times;
};

// The three hosts and ports stand in the order of the device kinds, so kind 1 uses index 0.
reporter_setting g_setting;
RP_DEVICE g_devices[3];
bool g_running = false;
uint32_t g_tick = 0;
uint32_t g_good_ticks = 0;

// Kinds 1 to 3 map to entries 0 to 2; any other kind gives null, which callers must test.
RP_DEVICE *device_of(int32_t kind) {
  if (kind < REPORTER_DEVICE_SHUB || kind > REPORTER_DEVICE_EMB_HUB) return nullptr;
  return &g_devices[kind - 1];
}

void free_cmd(RP_CMD *cmd) {
  if (cmd == nullptr) return;
  qv_free(cmd->_data);
  delete cmd;
}

// The answer buffer and the command dropped at the stop.
void drop_leftovers(RP_DEVICE *device) {
  qv_free(device->_buffer);
  device->_buffer = nullptr;
  device->_capacity = 0;
  device->_received = 0;
  free_cmd(device->_dropped);
  device->_dropped = nullptr;
}

// Leaves `_in_flight` alone, so network_error can still queue that command again after the close.
// The buffer goes with the socket, and the next answer starts from an empty one.
void close_socket(RP_DEVICE *device) {
  if (device->_sock >= 0) socket_proxy_close(device->_sock);
  device->_sock = -1;
  drop_leftovers(device);
}

void run_queue(RP_DEVICE *device);

// The id test ignores a timer that is no longer the armed one. `_timer` must be cleared before
// run_queue, which returns at once while it is set.
void on_retry_timer(const MSG_INFO *info, int32_t err, int32_t, uint32_t, uint32_t id) {
  auto *device = reinterpret_cast<RP_DEVICE *>(info->_user_data);
  if (err == -2 || !g_running || device->_timer != id) return;
  device->_timer = 0;
  run_queue(device);
}

// The command in flight is done with (answered or dropped): the next, or idle.
void next_command(RP_DEVICE *device) {
  free_cmd(device->_in_flight);
  device->_in_flight = nullptr;
  device->_received = 0;
  // With nothing left to send, the connection and its buffer are released; otherwise both stay for
  // run_queue to use again.
  if (device->_queue.empty()) {
    close_socket(device);
    return;
  }
  run_queue(device);
}

// Any failure but a network error: the command is dropped without retry.
void command_failed(RP_DEVICE *device) {
  // Closing first keeps unread bytes of this answer from being taken for the answer to the next
  // command, which then gets a new connection.
  close_socket(device);
  next_command(device);
}

// Closes the connection, then either queues the command again or gives it up. The caller must
// return straight after, since the buffer is gone and another command may already be in flight.
void network_error(RP_DEVICE *device) {
  close_socket(device);
  RP_CMD *cmd = device->_in_flight;
  if (cmd == nullptr) return;  // 16400
  ++cmd->_failed;
  // The setting counts attempts, not repeats: with 2, the first failure makes `_failed` 1 and the
  // command waits for a retry, and the second makes it 2 and the command is dropped.
  if (cmd->_failed < g_setting._cmd_retry_times) {
    device->_in_flight = nullptr;
    // The failed command goes to the back, so commands already waiting are tried before it once
    // the timer fires.
    device->_queue.push_back(cmd);
    if (device->_timer == 0) {
      uint32_t id = 0;
      if (start_timer(on_retry_timer, 1, REPORTER_RETRY_MS, 0, reinterpret_cast<uintptr_t>(device),
                      &id) == 0) {
        device->_timer = id;
      }
    }
    return;
  }
  next_command(device);  // 16401: attempts exhausted
}

// Every socket callback asks this first. After the stop it answers true and the callback must do
// nothing more; the one with no operation pending behind it closes the socket and frees the buffer
// and the dropped command.
bool stale(RP_DEVICE *device, uint32_t pending) {
  if (g_running) return false;
  if (pending == 0 && device->_sock >= 0) close_socket(device);
  return true;
}

void restart_tick(uint32_t period_ms);

int32_t on_recv(int32_t err, uint32_t pending, char *, uint32_t bytes, void *user);

// Appends after the bytes already held, up to `until` in total, so `until` must be above
// `_received` and within the capacity. If the receive can't start, network_error frees the buffer,
// so callers return without touching it.
void receive_more(RP_DEVICE *device, uint32_t until) {
  if (socket_proxy_uncomplete_recv(device->_sock, device->_buffer + device->_received,
                                   until - device->_received, on_recv, device) != 0) {
    network_error(device);
  }
}

bool grow(RP_DEVICE *device, uint32_t capacity) {
  return server_msg_grow_buffer(&device->_buffer, &device->_capacity, device->_received, capacity);
}

// Runs after each receive and parses again from the start of the buffer, so an answer may arrive
// in pieces of any size. Each stage that lacks bytes asks for more and returns: the HTTP header,
// then the 12-byte message prefix, then the whole message.
void process(RP_DEVICE *device) {
  const char *end = server_msg_find_text(device->_buffer, device->_received, "\r\n\r\n");
  if (end == nullptr) {
    // One byte of the buffer is kept unfilled, so a 1,024-byte buffer is full at 1,023 bytes.
    if (device->_received + 1 >= device->_capacity) {
      command_failed(device);  // 16391: no header end within the buffer
      return;
    }
    receive_more(device, device->_capacity - 1);
    return;
  }
  uint32_t header = static_cast<uint32_t>(end - device->_buffer) + 4;
  // The search stops at the end of the HTTP header, so the same text in the body can't pass for
  // the status line.
  if (server_msg_find_text(device->_buffer, header, "HTTP/1.1 200 ") == nullptr) {
    command_failed(device);  // 16391
    return;
  }
  if (device->_received < header + 12) {
    if (!grow(device, header + 12 + 1)) {
      command_failed(device);
      return;
    }
    receive_more(device, device->_capacity - 1);
    return;
  }
  // The message length is the last 4 bytes of the 12-byte prefix and counts what follows the
  // prefix.
  char *cursor = device->_buffer + header + 8;
  int32_t left = 4;
  int32_t length = 0;
  qv_get_int32_from_lt(&cursor, &left, &length);
  // The sum is 64-bit so that a huge length can't wrap below the limit. With a 120-byte HTTP
  // header and a length of 40, the total is 120 + 12 + 40 = 172 bytes. The limit of 2,048 covers
  // the HTTP header too.
  uint64_t total = static_cast<uint64_t>(header) + 12u + static_cast<uint32_t>(length);
  if (length < 0 || total > REPORTER_MAX_ANSWER) {
    command_failed(device);  // 16391
    return;
  }
  if (device->_received < total) {
    if (!grow(device, static_cast<uint32_t>(total) + 1)) {
      command_failed(device);
      return;
    }
    receive_more(device, static_cast<uint32_t>(total));
    return;
  }
  // Bytes beyond the announced end are cut off before the answer is read.
  device->_received = static_cast<uint32_t>(total);
  RP_CMD *cmd = device->_in_flight;
  int32_t interval = 0;
  if (rp_read_answer(device->_kind, device->_buffer + header, device->_received - header,
                     &interval) != 0) {
    command_failed(device);
    return;
  }
  // An interval of 0 or less would re-arm the tick at once for ever: it is ignored.
  if (interval > 0) {
    g_setting._interval = interval;
    // Replaces the waiting tick: an interval of 30 puts the next one 30,000 ms from now.
    restart_tick(static_cast<uint32_t>(interval) * 1000u);
  }
  // Must come before next_command, which frees `cmd`. A batch queued from inside this call only
  // joins the queue, because `_in_flight` is still set; next_command then finds it and keeps the
  // connection open.
  if (cmd->_command == USER_ACTION_COMMAND) reporter_from_file_callback(cmd->_batch_end);
  // The confirmation may have queued the next batch behind this command.
  next_command(device);
}

int32_t on_recv(int32_t err, uint32_t pending, char *, uint32_t bytes, void *user) {
  auto *device = static_cast<RP_DEVICE *>(user);
  if (stale(device, pending)) return 0;
  if (err == -2) {
    // While other operations are pending the command is left alone; the last cancelled callback
    // drops it.
    if (pending == 0) command_failed(device);
    return 0;
  }
  device->_received += bytes;
  // An error that still brought bytes is not treated as a failure yet, since those bytes may
  // complete the answer.
  if (err != 0 && bytes == 0) {
    network_error(device);
    return 0;
  }
  process(device);
  return 0;
}

// The outcomes a finished connect or send shares: stale, cancelled or failed. true when one of
// them has been dealt with, false when the operation succeeded.
bool ended_badly(RP_DEVICE *device, int32_t err, uint32_t pending) {
  if (stale(device, pending)) return true;
  if (err == -2) {
    if (pending == 0) command_failed(device);
  } else if (err != 0) {
    network_error(device);
  }
  // A cancelled operation also answers true, even when others are pending and nothing was done, so
  // the caller never goes on with it.
  return err != 0;
}

int32_t on_send(int32_t err, uint32_t pending, char *, uint32_t, void *user) {
  auto *device = static_cast<RP_DEVICE *>(user);
  if (ended_badly(device, err, pending)) return 0;
  // Starts a fresh answer. A connection used again still has its buffer, and grow keeps only the
  // `_received` bytes, here none.
  device->_received = 0;
  if (!grow(device, 1024)) {
    command_failed(device);
    return 0;
  }
  receive_more(device, device->_capacity - 1);
  return 0;
}

// Needs a connected socket and a command in flight. A send that can't even start drops the command
// without retry, unlike one that fails later with a network error.
void send_command(RP_DEVICE *device) {
  if (socket_proxy_send(device->_sock, device->_in_flight->_data, device->_in_flight->_length,
                        on_send, device) != 0) {
    command_failed(device);
  }
}

int32_t on_connect(int32_t err, uint32_t pending, void *user) {
  auto *device = static_cast<RP_DEVICE *>(user);
  if (!ended_badly(device, err, pending)) send_command(device);
  return 0;
}

// Starts the next command if the device is idle. Calling it at any time is harmless: a command in
// flight, a retry wait, an empty queue or a stopped module makes it return. One command at a time
// is what lets an answer be matched to `_in_flight`.
void run_queue(RP_DEVICE *device) {
  if (!g_running || device->_in_flight != nullptr || device->_timer != 0 ||
      device->_queue.empty()) {
    return;
  }
  device->_in_flight = device->_queue.front();
  device->_queue.pop_front();
  if (device->_sock >= 0) {
    send_command(device);
    return;
  }
  int32_t sock = -1;
  if (socket_proxy_create(&sock, QV_SOCK_STREAM) != 0) {
    network_error(device);
    return;
  }
  // Stored before the connect starts, so that network_error finds the socket and closes it if the
  // connect fails at once.
  device->_sock = sock;
  if (socket_proxy_connect_by_domain(sock, device->_host, static_cast<uint16_t>(device->_port),
                                     on_connect, device) != 0) {
    network_error(device);
  }
}

void on_tick(const MSG_INFO *, int32_t err, int32_t, uint32_t, uint32_t id) {
  // A tick that was replaced by restart_tick no longer matches `g_tick` and is ignored, so two
  // tick chains can't run side by side.
  if (err == -2 || !g_running || id != g_tick) return;
  g_tick = 0;
  char peerid[17] = {};
  // Without a peer id or a network the tick is tried again after 2,000 ms and does not count as a
  // good one.
  if (get_peerid(peerid, sizeof(peerid)) != 0 || qv_is_net_ok() == 0) {
    restart_tick(REPORTER_TICK_RETRY_MS);
    return;
  }
  // The count starts at 0, so the first good tick sends the network report, then the 11th, the
  // 21st and so on.
  if (g_good_ticks % 10 == 0) rp_send_network_report();
  ++g_good_ticks;
  reporter_from_file();
  // A tick is a tenth of the interval: 600 gives 60,000 ms, so ten ticks, the spacing of the
  // network reports, take 600 seconds.
  restart_tick(static_cast<uint32_t>(g_setting._interval) * 100u);
}

// Keeps at most one tick armed. If the timer can't start, `g_tick` stays 0 and ticks rest until
// the next call.
void restart_tick(uint32_t period_ms) {
  if (g_tick != 0) cancel_timer(g_tick);
  g_tick = 0;
  uint32_t id = 0;
  if (start_timer(on_tick, 1, period_ms, 0, 0, &id) == 0) g_tick = id;
}

void read_settings(void) {
  const char *host_keys[3] = {"reporter_setting.shub_addr", "reporter_setting.stat_hub_addr",
                              "reporter_setting.emb_hub_report_host"};
  const char *port_keys[3] = {"reporter_setting.shub_port", "reporter_setting.stat_hub_port",
                              "reporter_setting.emb_hub_report_port"};
  const int32_t ports[3] = {3076, 3076, 83};
  for (int32_t i = 0; i < 3; ++i) {
    char value[SETTINGS_VALUE_SIZE] = "";
    settings_get_str_item(host_keys[i], value);
    size_t n = strlen(value);
    // The field holds 63 characters and the terminator; a longer host is emptied rather than cut,
    // as a cut name would point to another server.
    if (n >= sizeof(g_setting._host[i])) n = 0;  // too long for its field: off
    memcpy(g_setting._host[i], value, n);
    g_setting._host[i][n] = '\0';
    g_setting._port[i] = ports[i];
    settings_get_int_item(port_keys[i], &g_setting._port[i]);
  }
  g_setting._interval = 600;
  settings_get_int_item("reporter_setting._online_peer_report_interval", &g_setting._interval);
  if (g_setting._interval <= 0) g_setting._interval = 600;
  g_setting._cmd_retry_times = 2;
  settings_get_int_item("reporter_setting.cmd_retry_times", &g_setting._cmd_retry_times);
}

}  // namespace

// Checks an answer and gives its interval, which stays 0 unless the command is 4102. For the
// server and statistics hubs the message is decrypted in place, so the buffer can't be read a
// second time.
int32_t rp_read_answer(int32_t device_kind, char *message, uint32_t length, int32_t *interval) {
  *interval = 0;
  if (message == nullptr || length < 12) return REPORTER_ERR_BAD_ANSWER;
  int32_t command = -1;
  if (device_kind != REPORTER_DEVICE_EMB_HUB) {
    if (aes_decrypt(message, &length) != 0 || length < SERVER_MSG_LONG_HEADER_LEN) {
      return REPORTER_ERR_BAD_ANSWER;
    }
    // The low byte comes first: D6 07 reads as 0x07D6, which is 2006.
    command = static_cast<uint8_t>(message[18]) | (static_cast<uint8_t>(message[19]) << 8);
  } else {
    char *cursor = message + 12;
    int32_t left = static_cast<int32_t>(length) - 12;
    if (left < 4) return REPORTER_ERR_BAD_ANSWER;
    qv_get_int32_from_lt(&cursor, &left, &command);
  }
  // An answer's number is its report's number plus one, as 2006 for 2005 or 9104 for 9103. Each
  // group only checks that the message is long enough; just 4102 has a field that is used.
  switch (command) {
    case 2006:
    case 3010:
    case 3012:
      if (length < SERVER_MSG_LONG_HEADER_LEN + 1) return REPORTER_ERR_BAD_ANSWER;
      break;
    case 2102:
    case 2104:
    case 2106:
    case 2108:
    case 2110:
    case 3102:
    case 5102:
    case 5104:
    case 5106:
    case 5108:
    case 9102:
    case 9104:
      if (length < 20) return REPORTER_ERR_BAD_ANSWER;
      break;
    case 4102: {
      if (length < 24) return REPORTER_ERR_BAD_ANSWER;
      char *cursor = message + 20;
      int32_t left = 4;
      qv_get_int32_from_lt(&cursor, &left, interval);
      break;
    }
    default:
      return REPORTER_ERR_UNKNOWN_ANSWER;
  }
  return QV_SUCCESS;
}

// rp_queue_message does not look at the host, so this is the test that tells a device that is off.
bool rp_device_on(int32_t device_kind) {
  RP_DEVICE *device = device_of(device_kind);
  return g_running && device != nullptr && device->_host[0] != '\0';
}

// The caller owns the zeroed block and writes its message at offset REPORTER_HTTP_HEADER_SIZE,
// leaving the front for the HTTP header. The 16 spare bytes leave room for the message to grow
// when encrypted.
int32_t rp_alloc_message(uint32_t message_length, char **block, uint32_t *capacity) {
  *capacity = REPORTER_HTTP_HEADER_SIZE + message_length + 16;
  int32_t ret = qv_malloc(*capacity, reinterpret_cast<void **>(block));
  if (ret != 0) return ret;
  memset(*block, 0, *capacity);
  return QV_SUCCESS;
}

// For a message the caller keeps. The copy's block passes to rp_queue_message, which frees it on
// failure, so it must not be freed here.
int32_t rp_queue_copy(int32_t device_kind, const char *message, uint32_t message_length,
                      int16_t command, uint32_t seq, uint64_t batch_end) {
  char *block = nullptr;
  uint32_t capacity = 0;
  int32_t ret = rp_alloc_message(message_length, &block, &capacity);
  if (ret != 0) return ret;
  memcpy(block + REPORTER_HTTP_HEADER_SIZE, message, message_length);
  return rp_queue_message(device_kind, block, message_length, capacity, command, seq, batch_end);
}

// Takes over `block` whatever the result: each error path frees it, and on success the command
// owns it. A result of 0 means queued, not delivered; later failures are not reported to the
// caller.
int32_t rp_queue_message(int32_t device_kind, char *block, uint32_t message_length,
                         uint32_t capacity, int16_t command, uint32_t seq, uint64_t batch_end) {
  RP_DEVICE *device = device_of(device_kind);
  if (device == nullptr) {
    qv_free(block);
    return REPORTER_ERR_UNKNOWN_DEVICE;
  }
  bool encrypted = device_kind != REPORTER_DEVICE_EMB_HUB;
  // The 12-byte prefix stays outside the encrypted length, so a message for an encrypting device
  // must have at least 12 bytes or the unsigned subtraction wraps.
  uint32_t content = encrypted ? server_msg_encrypted_length(message_length - 12) : message_length;
  char header[REPORTER_HTTP_HEADER_SIZE];
  bool wap = (qv_get_net_type() & QV_NET_TYPE_WAP_BIT) != 0;
  int n = wap ? snprintf(header, sizeof(header),
                         "POST http://%s:%u/ HTTP/1.1\r\nX-Online-Host: %s:%u\r\nContent-Length: "
                         "%u\r\nContent-Type: application/octet-stream\r\nConnection: "
                         "Close\r\n\r\n",
                         device->_host, device->_port, device->_host, device->_port, content)
              : snprintf(header, sizeof(header),
                         "POST http://%s:%u/ HTTP/1.1\r\nContent-Length: %u\r\nContent-Type: "
                         "application/octet-stream\r\nConnection: Close\r\n\r\n",
                         device->_host, device->_port, content);
  // snprintf returns the length the full text needs, so a value at or above the size means the
  // header was cut.
  if (n < 0 || n >= REPORTER_HTTP_HEADER_SIZE) {
    qv_free(block);
    return -1;
  }
  uint32_t total = 0;
  if (server_msg_frame_post(block, REPORTER_HTTP_HEADER_SIZE, message_length, capacity, header,
                            static_cast<uint32_t>(n), encrypted, &total) != 0) {
    qv_free(block);
    return -1;
  }
  auto *cmd = new (std::nothrow) RP_CMD{};
  if (cmd == nullptr) {
    qv_free(block);
    return QV_ERR_OUT_OF_MEMORY;
  }
  cmd->_data = block;
  cmd->_length = total;
  cmd->_command = command;
  cmd->_seq = seq;
  cmd->_batch_end = batch_end;
  device->_queue.push_back(cmd);
  run_queue(device);
  return QV_SUCCESS;
}

int32_t init_reporter_module(void) {
  // Must come first, since each device copies its host and port from the settings.
  read_settings();
  for (int32_t i = 0; i < 3; ++i) {
    RP_DEVICE &device = g_devices[i];
    for (RP_CMD *cmd : device._queue) free_cmd(cmd);
    device._queue.clear();
    device._kind = i + 1;
    memcpy(device._host, g_setting._host[i], sizeof(device._host));
    device._port = static_cast<uint32_t>(g_setting._port[i]);
    // The socket, buffer and command fields are overwritten without closing or freeing, so an
    // earlier run must have been stopped and its leftovers released before this.
    device._sock = -1;
    device._buffer = nullptr;
    device._capacity = 0;
    device._received = 0;
    device._in_flight = nullptr;
    device._dropped = nullptr;
    device._timer = 0;
  }
  g_running = true;
  g_good_ticks = 0;
  g_tick = 0;
  restart_tick(REPORTER_TICK_FIRST_MS);
  return QV_SUCCESS;
}

// A command waiting for its retry is back in the queue and is counted there. Either output may be
// null; an unknown kind gives -1.
int32_t reporter_get_pending(int32_t kind, int32_t *commands, int32_t *retry_armed) {
  const RP_DEVICE *device = device_of(kind);
  if (device == nullptr) return -1;
  if (commands != nullptr)
    *commands = int32_t(device->_queue.size()) + (device->_in_flight != nullptr ? 1 : 0);
  if (retry_armed != nullptr) *retry_armed = device->_timer != 0 ? 1 : 0;
  return 0;
}

int32_t uninit_reporter_module(void) {
  if (g_tick != 0) cancel_timer(g_tick);
  g_tick = 0;
  // Cleared before the sockets are cancelled, so that callbacks arriving later find the module
  // stopped and start nothing.
  g_running = false;
  for (RP_DEVICE &device : g_devices) {
    if (device._timer != 0) cancel_timer(device._timer);
    device._timer = 0;
    for (RP_CMD *cmd : device._queue) free_cmd(cmd);
    device._queue.clear();
    uint32_t count = 0;
    if (device._sock >= 0) socket_proxy_peek_op_count(device._sock, DEVICE_SOCKET_TCP, &count);
    // Also the case of a device without a socket, as the count then stays 0. Nothing can still use
    // the command's bytes or the buffer, so both are freed now.
    if (count == 0) {
      free_cmd(device._in_flight);
      close_socket(&device);
    } else {
      // The cancelled operations' last callback closes the socket and frees what it used (see
      // stale()); when the engine stops, no callback comes: the frame's stop closes the socket
      // and the forced close frees the rest.
      if (device._in_flight != nullptr) device._dropped = device._in_flight;
      socket_proxy_cancel(device._sock, DEVICE_SOCKET_TCP);
    }
    // The command is by now freed or held in `_dropped`; clearing the pointer prevents a second
    // free and makes reporter_get_pending answer 0.
    device._in_flight = nullptr;
  }
  return QV_SUCCESS;
}

int32_t reporter_get_connection(int32_t kind, int32_t *connected, uint32_t *answer_capacity) {
  const RP_DEVICE *device = device_of(kind);
  if (device == nullptr) return -1;
  if (connected != nullptr) *connected = device->_sock >= 0 ? 1 : 0;
  if (answer_capacity != nullptr)
    *answer_capacity = device->_buffer != nullptr ? device->_capacity : 0;
  return 0;
}

// Call it after uninit_reporter_module, which moves a command still in use to `_dropped`; a
// command in `_in_flight` is not freed here.
int32_t force_close_report_module_res(void) {
  // The frame has stopped, and its stop closed the sockets that still had operations registered.
  // A connection whose cancelled operations never called back is forgotten here, and its answer
  // buffer and the command dropped in flight are freed, unless a thread of the frame was left
  // running and may still read or write them.
  bool threads_gone = !asyn_frame_thread_exists();
  for (RP_DEVICE &device : g_devices) {
    if (threads_gone) drop_leftovers(&device);
    device._sock = -1;
  }
  return QV_SUCCESS;
}
