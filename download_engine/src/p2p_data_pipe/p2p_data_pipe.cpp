// The P2P data pipe: connecting, the handshake, command framing and dispatch, requests, data
// units, the sending queue, failure and closing (see p2p_data_pipe.h).
#include "p2p_data_pipe/p2p_data_pipe.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstring>
#include <new>
#include <type_traits>

#include "asyn_frame/asyn_frame.h"
#include "common/errcode.h"
#include "common/mempool_old.h"
#include "common/qv_bytebuffer.h"
#include "common/qv_string.h"
#include "common/settings.h"
#include "connect_manager/connect_manager.h"
#include "connect_manager/pipe_kind_ops.h"
#include "data_manager/data_buffer_pool.h"
#include "interface/qv_network.h"
#include "interface/qv_time.h"
#include "task_manager/task_manager.h"

namespace {

// Where the reading of commands stands.
enum : uint32_t {
  // A plain command goes Header, Body, Header, and one of nine bytes skips Body. A request
  // response goes Header, DataResult, DataPos for newer peers, Data, Trailer for newer peers,
  // Header, with WaitBuffer before Data when no unit buffer is to be had. on_read ignores a
  // completion that comes in Idle or WaitBuffer.
  kPhaseIdle = 0,
  kPhaseHeader,      // the 9 header bytes
  kPhaseBody,        // the rest of a command other than data
  kPhaseDataResult,  // the result byte of a request response
  kPhaseDataPos,     // its position and data length (version > 53)
  kPhaseData,        // the data
  kPhaseTrailer,     // the 25 bytes after the data (version 58 or more)
  kPhaseWaitBuffer,  // waiting to ask the owner for a unit buffer again
};

// The starting size; grow_cmd_buffer enlarges it for longer commands. It must stay at 22 or more,
// because the head of a request response (9 header bytes, 1 result byte, 12 for position and data
// length) is read without growing the buffer.
constexpr uint32_t kCmdBufferSize = 256;
// Dropped data is received here in one read, so this must not be smaller than the largest data
// length start_data lets through.
constexpr uint32_t kScratchSize = P2P_MAX_DATA_LEN;
constexpr int32_t kPeerClosed = 2249;

// Counts from a successful p2p_pipe_create to free_pipe, so a closed pipe whose socket is still
// closing is included.
uint32_t g_live_pipes = 0;
bool g_module_up = false;

// The kind tag is checked before the cast, and the cast relies on the PIPE_INFO lying at the start
// of P2P_DATA_PIPE. Null and pipes of another kind both give null, which the public functions
// below use as their argument check.
P2P_DATA_PIPE *as_pipe(PIPE_INFO *pipe) {
  return pipe != nullptr && pipe->_kind == PIPE_KIND_PEER ? reinterpret_cast<P2P_DATA_PIPE *>(pipe)
                                                          : nullptr;
}
P2P_RESOURCE *as_peer(RESOURCE *resource) {
  return resource != nullptr && resource->_kind == RESOURCE_KIND_PEER
             ? reinterpret_cast<P2P_RESOURCE *>(resource)
             : nullptr;
}

uint32_t now_ms() {
  uint32_t now = 0;
  qv_time_ms(&now);
  return now;
}

int32_t setting(const char *key, int32_t fallback) {
  int32_t v = fallback;
  settings_get_int_item(key, &v);
  return v;
}

// The time is stamped only on a real change into one of the three live states. A repeated unchoke
// while already downloading therefore leaves _state_time and _dispatch_time alone.
void set_state(P2P_DATA_PIPE *p, uint32_t state) {
  if (p->_data_pipe._state != state &&
      (state == PIPE_STATE_CONNECTING || state == PIPE_STATE_CHOKED ||
       state == PIPE_STATE_DOWNLOADING)) {
    p->_data_pipe._state_time = now_ms();
    if (state == PIPE_STATE_DOWNLOADING) p->_data_pipe._dispatch_time = p->_data_pipe._state_time;
  }
  p->_data_pipe._state = state;
}

// Zero once p2p_pipe_close has let go of the resource; handle_interested_resp also treats zero as
// an unknown size.
uint64_t file_size_of(P2P_DATA_PIPE *p) {
  return p->_resource != nullptr ? p->_resource->_file_size : 0;
}

// ---- freeing -------------------------------------------------------------------------------

void stop_timers(P2P_SOCKET_DEVICE *s) {
  // An id of 0 means no timer. Both timer callbacks return on MSG_CANCELLED before they look at
  // the pipe, so a cancel notice delivered after the pipe was deleted does not touch it.
  if (s->_keepalive_timer != 0) cancel_timer(s->_keepalive_timer);
  if (s->_buffer_timer != 0) cancel_timer(s->_buffer_timer);
  s->_keepalive_timer = s->_buffer_timer = 0;
}

// A queued entry owns its buffer. Once an entry is popped and handed to ptl_send, the buffer
// belongs to the transfer layer and must not be freed here.
void free_queue(P2P_SOCKET_DEVICE *s) {
  for (auto &list : s->_queue) {
    for (P2P_SEND_ENTRY &e : list) ptl_free_cmd_buffer(e._buffer);
    list.clear();
  }
}

// The last step of a pipe's life, reached from p2p_pipe_close or, when the socket closes later,
// from the close callback. The wait for a pool buffer is ended first, since on_buffer_returned
// would otherwise be called with a deleted pipe, and the unit buffer goes back before
// uninit_pipe_info takes the pipe's data apart.
void free_pipe(P2P_DATA_PIPE *p) {
  P2P_SOCKET_DEVICE *s = &p->_socket;
  dm_data_buffer_stop_waiting(p);
  stop_timers(s);
  free_queue(s);
  if (s->_unit_buffer != nullptr)
    pi_free_data_buffer(&p->_data_pipe, &s->_unit_buffer, s->_unit_buffer_len);
  qv_free(s->_cmd_buffer);
  qv_free(s->_scratch);
  uninit_speed_calculator(&s->_speed);
  if (p->_device != nullptr) ptl_destroy_device(p->_device);
  uninit_pipe_info(&p->_data_pipe);
  delete p;
  --g_live_pipes;
}

// ---- failure -------------------------------------------------------------------------------

void fail(P2P_DATA_PIPE *p, int32_t code) {
  // The first failure wins: later ones leave the state and the resource's error code as they are.
  // The pipe is only marked here, not freed; that takes p2p_pipe_close.
  if (p->_data_pipe._state == PIPE_STATE_FAILED) return;
  // A peer that closes the connection right after our handshake may be a network that lets no
  // direct peer traffic through: after enough of them, peers are reached through the tunnel.
  if (p->_data_pipe._state == PIPE_STATE_CHOKED && p->_handshake_last != 0 && code == kPeerClosed &&
      setting("p2p.http_encap_state", 0) == 0) {
    // The count is kept in the settings, so it is shared by all pipes. The value before this
    // failure is compared: starting from 0 with a limit of 3, failures one to four store 1 to 4,
    // and the fifth switches the state to 2 and resets the count. Any state other than 0 ends the
    // counting.
    int32_t count = setting("p2p.http_encap_test_count", 0);
    if (count > P2P_ENCAP_TEST_LIMIT) {
      settings_set_int_item("p2p.http_encap_state", 2);
      count = 0;
    } else {
      ++count;
    }
    settings_set_int_item("p2p.http_encap_test_count", count);
  }
  set_state(p, PIPE_STATE_FAILED);
  if (p->_data_pipe._resource != nullptr)
    set_resource_err_code(p->_data_pipe._resource, static_cast<uint32_t>(code));
  // A pending buffer timer is left to run; its callback sees the failed state and does nothing.
  if (p->_socket._keepalive_timer != 0) cancel_timer(p->_socket._keepalive_timer);
  p->_socket._keepalive_timer = 0;
}

// ---- sending -------------------------------------------------------------------------------

int32_t hand_to_layer(P2P_DATA_PIPE *p, uint8_t type, char *buffer, uint32_t length) {
  // The flag is raised before ptl_send, so that a completion arriving inside the call can lower it
  // without being overwritten afterwards. _handshake_last holds only while the handshake is the
  // latest command handed over, which is what fail tests.
  p->_socket._in_flight = true;
  p->_handshake_last = type == P2P_CMD_HANDSHAKE ? 1 : 0;
  int32_t ret = ptl_send(p->_device, buffer, length);  // takes the buffer on every path
  // With no command on its way, a flag left up would send every later command into the queue with
  // no completion to drain it.
  if (ret != 0) p->_socket._in_flight = false;
  return ret;
}

// Takes ownership of the buffer on every path: handed over, queued or freed. One command is in
// flight at a time; the rest wait in lists that the send callback serves from index 0 upwards.
// Cancel is in list 0, then requests and fin responses, interest, cancel responses, choke and
// unchoke, data, interested responses, and keepalives last.
int32_t p2p_socket_device_send(P2P_DATA_PIPE *p, uint8_t type, char *buffer, uint32_t length) {
  P2P_SOCKET_DEVICE *s = &p->_socket;
  if (!s->_in_flight) return hand_to_layer(p, type, buffer, length);
  auto &q = s->_queue;
  // Whatever is being sent shows the peer that the connection lives, so waiting keepalives are
  // dropped. A new keepalive also replaces the old one, so at most one waits.
  for (P2P_SEND_ENTRY &e : q[7]) ptl_free_cmd_buffer(e._buffer);
  q[7].clear();
  auto empty = [&](int i) {
    for (P2P_SEND_ENTRY &e : q[i]) ptl_free_cmd_buffer(e._buffer);
    q[i].clear();
  };
  int list = -1;
  switch (type) {
    case P2P_CMD_INTERESTED:
    case P2P_CMD_NOT_INTERESTED:
      // Only the latest interest matters to the peer, so an older one that has not left yet is
      // replaced.
      empty(2);
      list = 2;
      break;
    case P2P_CMD_INTERESTED_RESP:
      empty(6);
      list = 6;
      break;
    case P2P_CMD_KEEPALIVE:
      list = 7;
      break;
    case P2P_CMD_REQUEST:
      list = 1;
      break;
    case P2P_CMD_REQUEST_RESP:
      // The size is compared before the new entry is added: with a setting of 2, sizes 0, 1 and 2
      // pass, so three responses can wait and the fourth is refused with its buffer freed.
      if (q[5].size() >
          static_cast<size_t>(setting("p2p.p2p_upload_data_num", P2P_DEFAULT_UPLOAD_DATA_NUM))) {
        ptl_free_cmd_buffer(buffer);
        return P2P_ERR_UPLOAD_QUEUE_FULL;
      }
      list = 5;
      break;
    case P2P_CMD_CANCEL:
      // Requests that have not left need no cancelling, so they are dropped, and the cancel
      // overtakes everything else that waits.
      empty(1);
      list = 0;
      break;
    case P2P_CMD_CANCEL_RESP:
      // Data still waiting answers requests the peer has just cancelled, so it is dropped before
      // the cancel is confirmed.
      empty(5);
      list = 3;
      break;
    case P2P_CMD_CHOKE:
      // A choke withdraws the data not yet sent and replaces a waiting choke or unchoke. An
      // unchoke replaces them too, so list 4 holds at most the latest decision.
      empty(5);
      empty(4);
      list = 4;
      break;
    case P2P_CMD_UNCHOKE:
      empty(4);
      list = 4;
      break;
    case P2P_CMD_FIN_RESP:
      empty(5);
      list = 1;
      break;
    default:
      // Handshakes and handshake responses have no list: they can go out only while nothing is in
      // flight, and otherwise end here with -1.
      ptl_free_cmd_buffer(buffer);
      return -1;
  }
  q[list].push_back({buffer, length});
  return 0;
}

// Builds a command on the pipe's device (with its fields, for those that have any) and sends it.
template <typename... Fields>
int32_t send_built(P2P_DATA_PIPE *p, uint8_t type,
                   int32_t (*build)(char **, uint32_t *, ptl_device *, Fields...),
                   std::type_identity_t<Fields>... fields) {
  // type_identity_t keeps the arguments out of template deduction, so Fields comes from the
  // builder alone and a plain &cmd converts to the const pointer the builder wants. When a build
  // fails there is no buffer left to free.
  char *buffer = nullptr;
  uint32_t length = 0;
  int32_t ret = build(&buffer, &length, p->_device, fields...);
  if (ret != 0) return ret;
  return p2p_socket_device_send(p, type, buffer, length);
}

int32_t send_handshake(P2P_DATA_PIPE *p) {
  HANDSHAKE_CMD cmd{};
  cmd._connection_id = p->_connection_id;
  memcpy(cmd._gcid, p->_resource->_gcid, 20);
  cmd._file_size = p->_resource->_file_size;
  // Sixteen bytes go into a zeroed field of seventeen, so the text stays terminated.
  memcpy(cmd._peerid, ptl_local_peerid(), 16);
  uint32_t ip = qv_get_local_ip();
  in_addr a{};
  a.s_addr = ip;
  inet_ntop(AF_INET, &a, cmd._address, sizeof(cmd._address));
  cmd._tcp_port = ptl_get_local_tcp_port();
  // The flag is the reverse of the NAT test: 1 for a local address that is not behind NAT, 0 for
  // one that is.
  cmd._public_flag = qv_is_in_nat(ip) != 0 ? 0 : 1;
  return send_built(p, P2P_CMD_HANDSHAKE, build_handshake_cmd, &cmd);
}

int32_t send_handshake_resp(P2P_DATA_PIPE *p, uint8_t result) {
  HANDSHAKE_RESP_CMD cmd{};
  cmd._result = result;
  memcpy(cmd._peerid, ptl_local_peerid(), 16);
  cmd._public_flag = qv_is_in_nat(qv_get_local_ip()) != 0 ? 0 : 1;
  return send_built(p, P2P_CMD_HANDSHAKE_RESP, build_handshake_resp_cmd, &cmd);
}

int32_t send_request(P2P_DATA_PIPE *p, uint32_t unit) {
  // A request covers one unit. Passing the file size to range_to_length is what lets the last unit
  // of the file come out shorter than the others.
  RANGE one{unit, 1};
  REQUEST_CMD cmd{get_data_pos_from_index(unit), range_to_length(&one, file_size_of(p))};
  return send_built(p, P2P_CMD_REQUEST, build_request_cmd, &cmd);
}

// ---- reading -------------------------------------------------------------------------------

int32_t read_header(P2P_DATA_PIPE *p) {
  // The start of the receive loop. Nothing else posts a header read, so each path that finishes a
  // command has to come back here, or the pipe stops hearing its peer.
  P2P_SOCKET_DEVICE *s = &p->_socket;
  s->_phase = kPhaseHeader;
  s->_cmd_received = 0;
  return ptl_recv_cmd(p->_device, s->_cmd_buffer, P2P_CMD_HEADER_LEN, s->_cmd_capacity);
}

// Grows the command buffer to exactly `need` bytes, keeping what was received.
int32_t grow_cmd_buffer(P2P_SOCKET_DEVICE *s, uint32_t need) {
  // The buffer never shrinks; a long command leaves its capacity to the ones after it. If the
  // allocation fails the old buffer and its contents stay in place.
  if (need <= s->_cmd_capacity) return 0;
  void *fresh = nullptr;
  int32_t ret = qv_malloc(need, &fresh);
  if (ret != 0) return ret;
  // Only _cmd_received bytes survive, so the caller must have counted the header before growing,
  // as on_read does.
  memcpy(fresh, s->_cmd_buffer, s->_cmd_received);
  qv_free(s->_cmd_buffer);
  s->_cmd_buffer = static_cast<char *>(fresh);
  s->_cmd_capacity = need;
  return 0;
}

// Every step of a connection that was made: state 3, the queue, the command buffer, reading.
int32_t start_connected(P2P_DATA_PIPE *p) {
  // Shared by the connections this program dials and those it accepts. The first header read is
  // posted before the caller sends its handshake or response, so a read is already waiting for
  // whatever the peer says next.
  set_state(p, PIPE_STATE_CHOKED);
  P2P_SOCKET_DEVICE *s = &p->_socket;
  s->_queue_ready = true;
  if (s->_cmd_buffer == nullptr) {
    void *mem = nullptr;
    int32_t ret = qv_malloc(kCmdBufferSize, &mem);
    if (ret != 0) return ret;
    s->_cmd_buffer = static_cast<char *>(mem);
    s->_cmd_capacity = kCmdBufferSize;
  }
  return read_header(p);
}

int32_t request_data(P2P_DATA_PIPE *p);

int32_t handle_unchoke(P2P_DATA_PIPE *p) {
  // Stays set through later chokes, so p2p_is_ever_unchoke tells whether the peer has let us
  // download at least once.
  p->_ever_unchoked = 1;
  set_state(p, PIPE_STATE_DOWNLOADING);
  // With an empty list of the peer's ranges there is nothing to ask for yet. If the interested
  // response comes later, handle_interested_resp finds the downloading state and starts the
  // requests, so either order of the two commands works.
  if (dp_get_can_download_ranges_list_size(&p->_data_pipe) == 0) return 0;
  return request_data(p);
}

void on_keepalive_timer(const MSG_INFO *info, int32_t err, int32_t, uint32_t, uint32_t) {
  if (err == MSG_CANCELLED) return;
  auto *p = reinterpret_cast<P2P_DATA_PIPE *>(info->_user_data);
  if (p->_closing || p->_data_pipe._state == PIPE_STATE_FAILED) return;
  int32_t ret = send_built(p, P2P_CMD_KEEPALIVE, build_keepalive_cmd);
  if (ret != 0) fail(p, ret);
}

int32_t handle_handshake_resp(P2P_DATA_PIPE *p, char *bytes, uint32_t length) {
  // Done before the response is parsed: even a refusal proves that direct traffic reaches the
  // peer. State 1 stops fail from counting early closes on any pipe.
  if (setting("p2p.http_encap_state", 0) == 0) {
    settings_set_int_item("p2p.http_encap_state", 1);
    settings_set_int_item("p2p.http_encap_test_count", 0);
  }
  HANDSHAKE_RESP_CMD cmd;
  int32_t ret = extract_handshake_resp_cmd(bytes, length, &cmd);
  if (ret != 0) return ret;
  p->_peer_public = cmd._public_flag;
  // A second handshake response must not start a second timer, since only one id is kept to
  // cancel.
  if (p->_socket._keepalive_timer == 0) {
    ret = start_timer(on_keepalive_timer, -1, P2P_KEEPALIVE_MS, 0, reinterpret_cast<uintptr_t>(p),
                      &p->_socket._keepalive_timer);
    if (ret != 0) return ret;
  }
  // The task may have gone while the handshake was under way. The -1 fails the pipe instead of
  // asking the peer for a file nobody wants.
  if (tm_is_task_exist(p->_resource->_gcid) == 0) return -1;
  return send_built(p, P2P_CMD_INTERESTED, build_interested_cmd);
}

int32_t handle_interested_resp(P2P_DATA_PIPE *p, char *bytes, uint32_t length) {
  INTERESTED_RESP_CMD cmd;
  int32_t ret = extract_interested_resp_cmd(bytes, length, &cmd);
  if (ret != 0) return ret;
  // Each response replaces the previous list rather than adding to it.
  dp_clear_can_download_ranges_list(&p->_data_pipe);
  const uint64_t size = file_size_of(p);
  for (int32_t i = 0; i < cmd._range_count; ++i) {
    uint64_t start = 0;
    uint64_t len = 0;
    ret = p2p_read_range_entry(&cmd._cursor, &cmd._left, &start, &len);
    if (ret != 0) return ret;
    if (len == 0) continue;
    // Ranges past the end of the file are cut to it; a length that would wrap is cut too.
    if (len > UINT64_MAX - start) len = UINT64_MAX - start;
    // With a size of 1000, an entry starting at 900 with length 200 goes on with a bound of 1000,
    // and one starting at 1000 is skipped. When the size is unknown the bound is the entry's own
    // end, which cannot wrap because the length was cut just before.
    uint64_t bound = size != 0 ? size : start + len;
    if (start >= bound) continue;
    RANGE r = pos_length_to_range(start, len, bound);
    if (r.num == 0) continue;
    ret = dp_add_can_download_ranges(&p->_data_pipe, &r);
    if (ret != 0) return ret;
  }
  // Must follow the loop, because it works from the finished list of what the peer has.
  dp_adjust_uncomplete_2_can_download_ranges(&p->_data_pipe);
  // For a peer of version 57 or less this response also counts as the unchoke; from 58 on,
  // downloading waits for the separate command.
  if (p->_peer_version <= 57) return handle_unchoke(p);
  RANGE dl{};
  dp_get_download_range(&p->_data_pipe, &dl);
  // Requests start here only if none are being fetched. When a unit is under way, its completion
  // in data_arrived asks for more.
  if (p->_data_pipe._state == PIPE_STATE_DOWNLOADING && dl.num == 0) return request_data(p);
  return 0;
}

// The type is byte 8, after the two 4-byte integers. A non-zero answer fails the pipe in on_recv.
// Unknown types are skipped with 0, so the connection survives a command this program does not
// know.
int32_t dispatch_cmd(P2P_DATA_PIPE *p, char *bytes, uint32_t length) {
  P2P_SOCKET_DEVICE *s = &p->_socket;
  switch (static_cast<uint8_t>(bytes[8])) {
    case P2P_CMD_HANDSHAKE:
      return send_handshake_resp(p, P2P_HANDSHAKE_ANSWER_REFUSED);
    case P2P_CMD_HANDSHAKE_RESP:
      return handle_handshake_resp(p, bytes, length);
    case P2P_CMD_INTERESTED:
      return send_built(p, P2P_CMD_INTERESTED_RESP, build_interested_resp_cmd);
    case P2P_CMD_INTERESTED_RESP:
      return handle_interested_resp(p, bytes, length);
    case P2P_CMD_CANCEL:
      return send_built(p, P2P_CMD_CANCEL_RESP, build_cancel_resp_cmd);
    case P2P_CMD_CANCEL_RESP: {
      P2P_CMD_HEADER h;
      int32_t ret = extract_cancel_resp_cmd(bytes, length, &h);
      if (ret != 0) return ret;
      // The part of a unit received before the cancel is worthless now. Here no read can be
      // writing into the buffer, since reads come one at a time and the latest one brought this
      // command, so it can be given back.
      if (s->_unit_buffer != nullptr)
        pi_free_data_buffer(&p->_data_pipe, &s->_unit_buffer, s->_unit_buffer_len);
      s->_unit_buffer = nullptr;
      s->_unit_filled = 0;
      // Has to be cleared before request_data, which does nothing while a cancel is pending. The
      // request then uses the ranges p2p_pipe_change_ranges stored in the meantime.
      p->_cancel_pending = 0;
      s->_pos_check = 1;
      return request_data(p);
    }
    case P2P_CMD_REFUSE:
      return P2P_ERR_REFUSED;
    case P2P_CMD_CHOKE:
      // Data for requests already sent may still come. With the download range empty, receive_data
      // drops it while the command framing stays in step.
      set_state(p, PIPE_STATE_CHOKED);
      dp_clear_download_range(&p->_data_pipe);
      p->_outstanding.clear();
      if (s->_unit_buffer != nullptr)
        pi_free_data_buffer(&p->_data_pipe, &s->_unit_buffer, s->_unit_buffer_len);
      s->_unit_buffer = nullptr;
      s->_unit_filled = 0;
      return 0;
    case P2P_CMD_UNCHOKE:
      return handle_unchoke(p);
    case P2P_CMD_FIN:
      return send_built(p, P2P_CMD_FIN_RESP, build_fin_resp_cmd);
    default:
      return 0;
  }
}

int32_t after_data(P2P_DATA_PIPE *p);

// Asks the owner for a unit buffer and starts receiving the data of a request response.
int32_t receive_data(P2P_DATA_PIPE *p);

void on_buffer_timer(const MSG_INFO *info, int32_t err, int32_t, uint32_t, uint32_t) {
  if (err == MSG_CANCELLED) return;
  auto *p = reinterpret_cast<P2P_DATA_PIPE *>(info->_user_data);
  // The timer has fired, so its id is forgotten; a retry that again finds no buffer stores a new
  // one.
  p->_socket._buffer_timer = 0;
  if (p->_closing || p->_data_pipe._state == PIPE_STATE_FAILED) return;
  int32_t ret = receive_data(p);
  if (ret != 0) fail(p, ret);
}

// A buffer came back to the pool while this pipe waited for one: its retry runs at the frame's
// next pass instead of at the end of the one-second wait.
void on_buffer_returned(void *key) {
  auto *p = static_cast<P2P_DATA_PIPE *>(key);
  P2P_SOCKET_DEVICE *s = &p->_socket;
  // A zero id or another phase means that the retry has already begun, and a second one would post
  // two reads for the same data.
  if (s->_phase != kPhaseWaitBuffer || s->_buffer_timer == 0) return;
  cancel_timer(s->_buffer_timer);
  s->_buffer_timer = 0;
  // The retry goes through a timer of zero delay and not a direct call, which keeps the reading
  // out of the pool's own call. If it cannot be started, nothing would resume the command, so the
  // pipe fails.
  if (start_timer(on_buffer_timer, 1, 0, 0, reinterpret_cast<uintptr_t>(p), &s->_buffer_timer) !=
      0) {
    s->_buffer_timer = 0;
    fail(p, -1);
  }
}

int32_t receive_data(P2P_DATA_PIPE *p) {
  P2P_SOCKET_DEVICE *s = &p->_socket;
  const uint32_t d = s->_data_len;
  RANGE dl{};
  dp_get_download_range(&p->_data_pipe, &dl);
  // With a cancel pending, or no unit being fetched (data still on its way after a choke), the
  // data is received and dropped.
  if (p->_cancel_pending != 0 || dl.num == 0) {
    // data_arrived reads this flag to skip the unit accounting, so it must be set along with the
    // read into the scratch buffer.
    s->_discarding = true;
    s->_phase = kPhaseData;
    return ptl_recv_discard_data(p->_device, s->_scratch, d, kScratchSize);
  }
  // One unit may take several responses. The buffer is taken for the first and kept until the unit
  // is full, and later data is appended at _unit_filled.
  if (s->_unit_buffer == nullptr) {
    RANGE first{dl.index, 1};
    s->_unit_expected = static_cast<uint32_t>(range_to_length(&first, file_size_of(p)));
    uint32_t len = s->_unit_expected;
    char *buffer = nullptr;
    int32_t ret = pi_get_data_buffer(&p->_data_pipe, &buffer, &len);
    // Running out of buffers is not a failure. No read is posted, so the data stays in the
    // transfer layer until the one-second timer or a returned buffer calls this function again
    // with the same _data_len.
    if (ret == PIPE_ERR_NO_BUFFER || ret == PIPE_ERR_NO_MEMORY) {
      pipe_set_err_get_buffer(&p->_data_pipe, 1);
      s->_phase = kPhaseWaitBuffer;
      ret = start_timer(on_buffer_timer, 1, P2P_BUFFER_RETRY_MS, 0, reinterpret_cast<uintptr_t>(p),
                        &s->_buffer_timer);
      if (ret == 0) dm_data_buffer_wait_for_free(on_buffer_returned, p);
      return ret;
    }
    if (ret != 0) return ret;
    if (buffer == nullptr) return -1;
    pipe_set_err_get_buffer(&p->_data_pipe, 0);
    s->_unit_buffer = buffer;
    s->_unit_buffer_len = len;
    s->_unit_filled = 0;
  }
  // Data at the right position must fit what the unit still lacks: with 65536 expected and 49152
  // filled, at most 16384 is accepted. The next check bounds the write by the buffer itself and
  // also covers data whose position did not match.
  if (s->_pos_check != 0 && d > s->_unit_expected - s->_unit_filled) return -1;
  if (d > s->_unit_buffer_len - s->_unit_filled) return -1;
  s->_discarding = false;
  s->_phase = kPhaseData;
  return ptl_recv_data(p->_device, s->_unit_buffer + s->_unit_filled, d,
                       s->_unit_buffer_len - s->_unit_filled);
}

int32_t start_data(P2P_DATA_PIPE *p) {
  P2P_SOCKET_DEVICE *s = &p->_socket;
  // Keeps the later reads within the scratch buffer and rules out an empty read.
  if (s->_data_len < 1 || s->_data_len > P2P_MAX_DATA_LEN) return -1;
  if (p->_cancel_pending != 0) {
    s->_pos_check = 0;
  } else if (p->_peer_version > 53) {
    RANGE dl{};
    dp_get_download_range(&p->_data_pipe, &dl);
    // Data counts only if it continues the current unit exactly: for a unit at byte 131072 with
    // 16384 bytes filled, the position must be 147456. Peers of version 53 or less send no
    // position, so for them the flag keeps its earlier value, 1 from creation or from a cancel
    // response.
    s->_pos_check = s->_data_pos == get_data_pos_from_index(dl.index) + s->_unit_filled ? 1 : 0;
  }
  return receive_data(p);
}

int32_t data_arrived(P2P_DATA_PIPE *p, uint32_t len) {
  P2P_SOCKET_DEVICE *s = &p->_socket;
  // Dropped data is counted as well, so the speed is that of the connection, not of the useful
  // bytes.
  add_speed_record(&s->_speed, len);
  if (s->_discarding) return after_data(p);
  // Data at a wrong position was received into the buffer but is not counted, so the next response
  // overwrites it.
  if (s->_pos_check != 0) s->_unit_filled += len;
  if (s->_unit_filled >= s->_unit_expected && s->_unit_buffer != nullptr) {
    if (p->_cancel_pending != 0) {
      pi_free_data_buffer(&p->_data_pipe, &s->_unit_buffer, s->_unit_buffer_len);
      s->_unit_buffer = nullptr;
    } else {
      RANGE dl{};
      dp_get_download_range(&p->_data_pipe, &dl);
      RANGE unit{dl.index, 1};
      // The unit's state is reset before pi_put_data, because the buffer passes to the owner there
      // and the pipe must already look ready for the next unit.
      char *buffer = s->_unit_buffer;
      s->_unit_buffer = nullptr;
      uint32_t filled = s->_unit_filled;
      s->_unit_filled = 0;
      // Responses are matched to requests by order alone, so the oldest request is the one just
      // answered.
      if (!p->_outstanding.empty()) p->_outstanding.pop_front();
      if (dl.num > 0) {
        // A range of index 10 with 4 units becomes index 11 with 3. When the last unit is done the
        // range is cleared, which is how the other functions see that nothing is being fetched.
        RANGE rest{dl.index + 1, dl.num - 1};
        if (rest.num == 0) {
          dp_clear_download_range(&p->_data_pipe);
        } else {
          dp_set_download_range(&p->_data_pipe, &rest);
        }
      }
      int32_t ret = pi_put_data(&p->_data_pipe, &unit, &buffer, filled, s->_unit_buffer_len,
                                p->_data_pipe._resource);
      if (ret != 0) return ret;
      if (p->_closing || p->_data_pipe._state == PIPE_STATE_FAILED) return 0;
      // The free place among the outstanding requests is refilled before the rest of this command
      // is read, so the peer has its next request sooner.
      ret = request_data(p);
      if (ret != 0) return ret;
    }
    s->_unit_filled = 0;
  }
  return after_data(p);
}

int32_t after_data(P2P_DATA_PIPE *p) {
  P2P_SOCKET_DEVICE *s = &p->_socket;
  // The trailer follows dropped data too. Leaving it unread would make the next header start
  // inside it.
  if (p->_peer_version >= 58) {
    s->_phase = kPhaseTrailer;
    s->_discarding = true;
    return ptl_recv_discard_data(p->_device, s->_scratch, P2P_DATA_TRAILER_LEN, kScratchSize);
  }
  return read_header(p);
}

// One completed read, whatever its kind.
int32_t on_read(P2P_DATA_PIPE *p, uint32_t len) {
  P2P_SOCKET_DEVICE *s = &p->_socket;
  // Each step works on the bytes just read and normally leaves one thing to carry on from: another
  // read or the buffer timer. Two reads at once would break the framing.
  switch (s->_phase) {
    case kPhaseHeader: {
      P2P_CMD_HEADER h;
      uint32_t total = 0;
      if (p2p_check_cmd_header(s->_cmd_buffer, &h, &total) != 0) return -1;
      // Taken from every header, because the version decides the layout of what follows: above 53
      // a position is sent, above 57 a trailer, and up to 57 no unchoke is waited for.
      p->_peer_version = static_cast<uint32_t>(h._version);
      s->_cmd_received = P2P_CMD_HEADER_LEN;
      s->_cmd_total = total;
      // A request response is taken apart piece by piece, so its data can go straight into the
      // unit buffer instead of through the command buffer.
      if (h._type == P2P_CMD_REQUEST_RESP) {
        if (total < P2P_CMD_HEADER_LEN + 1) return -1;
        s->_phase = kPhaseDataResult;
        return ptl_recv_cmd(p->_device, s->_cmd_buffer + P2P_CMD_HEADER_LEN, 1,
                            s->_cmd_capacity - P2P_CMD_HEADER_LEN);
      }
      // A body length of 1 is the type byte alone, giving a total of 9. There is no body to read,
      // and the command is complete already.
      if (total == P2P_CMD_HEADER_LEN) {
        int32_t ret = dispatch_cmd(p, s->_cmd_buffer, total);
        // After a close or failure inside the dispatch no further read is posted.
        if (ret != 0 || p->_closing || p->_data_pipe._state == PIPE_STATE_FAILED) return ret;
        return read_header(p);
      }
      // A command of 300 bytes replaces the 256-byte buffer by one of 300, carries over the 9
      // header bytes and then reads the other 291.
      int32_t ret = grow_cmd_buffer(s, total);
      if (ret != 0) return ret;
      s->_phase = kPhaseBody;
      return ptl_recv_cmd(p->_device, s->_cmd_buffer + s->_cmd_received, total - s->_cmd_received,
                          s->_cmd_capacity - s->_cmd_received);
    }
    case kPhaseBody: {
      s->_cmd_received += len;
      if (s->_cmd_received > s->_cmd_total) return -1;
      int32_t ret = dispatch_cmd(p, s->_cmd_buffer, s->_cmd_total);
      if (ret != 0 || p->_closing || p->_data_pipe._state == PIPE_STATE_FAILED) return ret;
      return read_header(p);
    }
    case kPhaseDataResult: {
      s->_cmd_received += len;
      // A refusal is recognised from the byte right after the header, before waiting for fields
      // that follow it.
      if (s->_cmd_buffer[P2P_CMD_HEADER_LEN] != 0) return P2P_ERR_REQUEST_REFUSED;
      if (p->_peer_version > 53) {
        s->_phase = kPhaseDataPos;
        return ptl_recv_cmd(p->_device, s->_cmd_buffer + s->_cmd_received, 12,
                            s->_cmd_capacity - s->_cmd_received);
      }
      // Without a length field the size comes from the header: a body length of 16386 is the type,
      // the result and 16384 bytes of data.
      REQUEST_RESP_CMD cmd;
      int32_t ret = extract_request_resp_cmd(s->_cmd_buffer, s->_cmd_received, &cmd);
      if (ret != 0) return ret;
      s->_data_pos = 0;
      s->_data_len = cmd._data_len;
      return start_data(p);
    }
    case kPhaseDataPos: {
      s->_cmd_received += len;
      REQUEST_RESP_CMD cmd;
      int32_t ret = extract_request_resp_cmd(s->_cmd_buffer, s->_cmd_received, &cmd);
      if (ret != 0) return ret;
      s->_data_pos = cmd._position;
      s->_data_len = cmd._data_len;
      return start_data(p);
    }
    case kPhaseData:
      return data_arrived(p, len);
    case kPhaseTrailer:
      return read_header(p);
    default:
      return 0;
  }
}

// ---- transfer-layer callbacks --------------------------------------------------------------

P2P_DATA_PIPE *owner_of(ptl_device *device) {
  return static_cast<P2P_DATA_PIPE *>(device->_user_data);
}

int32_t p2p_socket_device_connect_callback(ptl_device *device, int32_t code) {
  P2P_DATA_PIPE *p = owner_of(device);
  if (p->_closing || p->_data_pipe._state == PIPE_STATE_FAILED) return 0;
  if (code == PTL_ERR_TCP_CONNECT && (qv_get_net_type() & QV_NET_TYPE_WAP_BIT) == 0) {
    // The peer takes no TCP connection: dial its UDP port over reliable UDP instead.
    P2P_RESOURCE *r = p->_resource;
    // The pipe stays in the connecting state and is not failed for the TCP error.
    int32_t ret = ptl_connect_udt_instead(p->_device, r->_peerid, r->_ip, r->_udp_port);
    if (ret != 0) fail(p, ret);
    return 0;
  }
  if (code != 0) {
    fail(p, code);
    return 0;
  }
  int32_t ret = start_connected(p);
  if (ret == 0) ret = send_handshake(p);
  if (ret != 0) fail(p, ret);
  return 0;
}

int32_t p2p_socket_device_send_callback(ptl_device *device, int32_t code, uint32_t) {
  P2P_DATA_PIPE *p = owner_of(device);
  if (p->_closing) return 0;
  P2P_SOCKET_DEVICE *s = &p->_socket;
  s->_in_flight = false;
  if (code != 0) {
    fail(p, code);
    return 0;
  }
  if (p->_data_pipe._state == PIPE_STATE_FAILED) return 0;
  // One command per completion, from the first list that is not empty. It is taken off the list
  // before it is handed over, because the buffer then belongs to the transfer layer.
  for (auto &list : s->_queue) {
    if (list.empty()) continue;
    P2P_SEND_ENTRY e = list.front();
    list.pop_front();
    // Type 0 is enough, since a handshake is never queued and the type serves only to recognise
    // one.
    int32_t ret = hand_to_layer(p, 0, e._buffer, e._length);
    if (ret != 0) fail(p, ret);
    break;
  }
  return 0;
}

// All three kinds of read end here, since _phase already tells what was being read. Errors from
// the reading steps become the pipe's failure here, and the transfer layer is always told 0.
int32_t on_recv(ptl_device *device, int32_t code, uint32_t len) {
  P2P_DATA_PIPE *p = owner_of(device);
  if (p->_closing) return 0;
  if (code != 0) {
    fail(p, code);
    return 0;
  }
  if (p->_data_pipe._state == PIPE_STATE_FAILED) return 0;
  int32_t ret = on_read(p, len);
  if (ret != 0) fail(p, ret);
  return 0;
}

int32_t p2p_socket_device_recv_cmd_callback(ptl_device *device, int32_t code, uint32_t len) {
  return on_recv(device, code, len);
}
int32_t p2p_socket_device_recv_data_callback(ptl_device *device, int32_t code, uint32_t len) {
  return on_recv(device, code, len);
}
int32_t p2p_socket_device_recv_diacard_data_callback(ptl_device *device, int32_t code,
                                                     uint32_t len) {
  return on_recv(device, code, len);
}

int32_t p2p_notify_close_socket_device(ptl_device *device) {
  P2P_DATA_PIPE *p = owner_of(device);
  // The second half of a close that could not finish at once. A pipe its owner has not closed is
  // left alone, as the owner still holds it.
  if (p->_closing) free_pipe(p);
  return 0;
}

// The entries are matched by position. The send callback and the three receive callbacks have the
// same signature, so the compiler would not notice two of them swapped.
const PTL_DEVICE_CALLBACK_TABLE kP2pTable = {
    p2p_socket_device_connect_callback,           p2p_socket_device_send_callback,
    p2p_socket_device_recv_cmd_callback,          p2p_socket_device_recv_data_callback,
    p2p_socket_device_recv_diacard_data_callback, p2p_notify_close_socket_device};

// ---- requesting ----------------------------------------------------------------------------

int32_t request_data(P2P_DATA_PIPE *p) {
  // Called whenever something may have opened the way: an unchoke, a finished unit, new ranges or
  // a cancel response. It is harmless to call too often, since it does nothing unless the pipe is
  // downloading with no cancel pending.
  if (p->_cancel_pending != 0 || p->_data_pipe._state != PIPE_STATE_DOWNLOADING) return 0;
  RANGE head{};
  dp_get_uncomplete_ranges_head_range(&p->_data_pipe, &head);
  // Units leave the uncomplete list when they are requested, so an empty list means everything has
  // been asked for, not that it has arrived.
  if (head.num == 0) return pi_notify_dispatch_data_finish(&p->_data_pipe);
  RANGE dl{};
  dp_get_download_range(&p->_data_pipe, &dl);
  // The download range is one unbroken run. With index 10 and 3 units under way, a head at 13
  // extends it, while a head at 20 waits until the outstanding requests are answered.
  if (!p->_outstanding.empty() && dl.index + dl.num != head.index) return 0;
  if (dl.num == 0) dl = RANGE{head.index, 0};
  RANGE sent{head.index, 0};
  while (p->_outstanding.size() < P2P_MAX_OUTSTANDING_REQUESTS && head.num > 0) {
    p->_outstanding.push_back(head.index);
    int32_t ret = send_request(p, head.index);
    if (ret != 0) {
      p->_outstanding.pop_back();
      // The peer already has the requests sent before the failure, so those units are still moved
      // from the uncomplete list to the download range.
      if (sent.num > 0) {
        dp_set_download_range(&p->_data_pipe, &dl);
        dp_delete_uncomplete_ranges(&p->_data_pipe, &sent);
      }
      return ret;
    }
    ++dl.num;
    ++sent.num;
    ++head.index;
    --head.num;
  }
  if (sent.num == 0) return 0;
  // With room for three requests and a head of index 20 with 8 units, the download range becomes
  // 20 with 3, and units 20 to 22 leave the uncomplete list, so none is requested twice.
  dp_set_download_range(&p->_data_pipe, &dl);
  return dp_delete_uncomplete_ranges(&p->_data_pipe, &sent);
}

// ---- the kind's operation table ------------------------------------------------------------

int32_t ops_resource_destroy(RESOURCE **resource) {
  return p2p_resource_destroy(resource);
}
int32_t ops_is_cdn(RESOURCE *resource) {
  return p2p_is_cdn_resource(resource);
}
uint8_t ops_from(RESOURCE *resource) {
  return p2p_get_from(resource);
}
uint8_t ops_capability(RESOURCE *resource) {
  return p2p_get_capability(resource);
}

}  // namespace

// ---- module --------------------------------------------------------------------------------

int32_t init_p2p_module(void) {
  if (g_module_up) return 0;
  PIPE_KIND_OPS ops{};
  ops._pipe_kind = PIPE_KIND_PEER;
  ops._resource_kind = RESOURCE_KIND_PEER;
  ops._pipe_create = p2p_pipe_create;
  ops._pipe_open = p2p_pipe_open;
  ops._pipe_close = p2p_pipe_close;
  ops._pipe_get_speed = p2p_pipe_get_speed;
  ops._pipe_change_ranges = p2p_pipe_change_ranges;
  ops._peer_resource_create = p2p_resource_create;
  ops._resource_destroy = ops_resource_destroy;
  ops._resource_is_cdn = ops_is_cdn;
  ops._resource_get_from = ops_from;
  ops._resource_get_capability = ops_capability;
  ops._peer_resource_is_equal = is_peer_res_equal;
  ops._peer_resource_copy_lack_info = p2p_resource_copy_lack_info;
  ops._pipe_is_ever_unchoke = p2p_is_ever_unchoke;
  int32_t ret = cm_register_pipe_kind_ops(PIPE_KIND_PEER, &ops);
  if (ret != 0) return ret;
  // Accepting is switched on last, since an accepted peer is passed to the connect manager, which
  // needs the operation table. Uninit goes the other way round.
  ptl_regiest_p2p_accept_func(p2p_handle_passive_accept);
  g_module_up = true;
  return 0;
}

int32_t uninit_p2p_module(void) {
  if (!g_module_up) return 0;
  ptl_regiest_p2p_accept_func(nullptr);
  cm_register_pipe_kind_ops(PIPE_KIND_PEER, nullptr);
  g_module_up = false;
  return 0;
}

uint32_t p2p_pipe_live_count(void) {
  return g_live_pipes;
}

// ---- resources -----------------------------------------------------------------------------

int32_t p2p_resource_create(RESOURCE **resource, const char *peerid, const uint8_t *gcid,
                            uint64_t file_size, uint8_t capability, uint32_t ip, uint16_t tcp_port,
                            uint16_t udp_port, uint8_t level, uint8_t from) {
  if (resource == nullptr || peerid == nullptr || gcid == nullptr) return -1;
  auto *r = new (std::nothrow) P2P_RESOURCE();
  if (r == nullptr) return QV_ERR_OUT_OF_MEMORY;
  init_resource_info(&r->_base, RESOURCE_KIND_PEER);
  memcpy(r->_gcid, gcid, 20);
  r->_file_size = file_size;
  r->_ip = ip;
  r->_tcp_port = tcp_port;
  r->_udp_port = udp_port;
  // At most 16 bytes are read, so the given id needs no terminator when it is that long.
  memcpy(r->_peerid, peerid, strnlen(peerid, 16));
  r->_capability = capability;
  r->_level = level;
  r->_from = from;
  set_resource_level(&r->_base, level);
  *resource = &r->_base;
  return 0;
}

int32_t p2p_resource_destroy(RESOURCE **resource) {
  if (resource == nullptr) return -1;
  P2P_RESOURCE *r = as_peer(*resource);
  if (r == nullptr) return -1;
  uninit_resource_info(&r->_base);
  delete r;
  *resource = nullptr;
  return 0;
}

// Answers 1 or 0, and -1 when either is not a peer resource. Addresses, ports and capability are
// left out on purpose of identity: the same peer at a new address is equal, and
// p2p_resource_copy_lack_info can then bring over what changed.
int32_t is_peer_res_equal(RESOURCE *a, RESOURCE *b) {
  P2P_RESOURCE *x = as_peer(a);
  P2P_RESOURCE *y = as_peer(b);
  if (x == nullptr || y == nullptr) return -1;
  return memcmp(x->_gcid, y->_gcid, 20) == 0 && x->_file_size == y->_file_size &&
                 strncasecmp(x->_peerid, y->_peerid, 16) == 0
             ? 1
             : 0;
}

int32_t p2p_resource_copy_lack_info(RESOURCE *to, RESOURCE *from) {
  P2P_RESOURCE *x = as_peer(to);
  P2P_RESOURCE *y = as_peer(from);
  if (x == nullptr || y == nullptr) return 0;
  x->_capability = y->_capability;
  x->_level = y->_level;
  // The level is held twice, here and in the base resource, and both have to change together.
  set_resource_level(&x->_base, y->_level);
  x->_ip = y->_ip;
  x->_tcp_port = y->_tcp_port;
  x->_udp_port = y->_udp_port;
  return 1;
}

uint8_t p2p_get_capability(RESOURCE *resource) {
  P2P_RESOURCE *r = as_peer(resource);
  return r != nullptr ? r->_capability : 0;
}
uint8_t p2p_get_res_level(RESOURCE *resource) {
  P2P_RESOURCE *r = as_peer(resource);
  return r != nullptr ? r->_level : 0;
}
uint8_t p2p_get_from(RESOURCE *resource) {
  P2P_RESOURCE *r = as_peer(resource);
  return r != nullptr ? r->_from : 5;
}
int32_t p2p_is_cdn_resource(RESOURCE *resource) {
  return is_cdn(p2p_get_capability(resource)) != 0 ? 1 : 0;
}

// ---- pipes ---------------------------------------------------------------------------------

int32_t p2p_pipe_create(void *owner, RESOURCE *resource, PIPE_INFO **pipe, void *device) {
  // On failure a device passed in is untouched and still the caller's; on success the pipe owns
  // it.
  P2P_RESOURCE *r = as_peer(resource);
  if (pipe == nullptr || r == nullptr) return -1;
  auto *p = new (std::nothrow) P2P_DATA_PIPE();
  if (p == nullptr) return QV_ERR_OUT_OF_MEMORY;
  void *scratch = nullptr;
  int32_t ret = qv_malloc(kScratchSize, &scratch);
  if (ret != 0) {
    delete p;
    return ret;
  }
  p->_socket._scratch = static_cast<char *>(scratch);
  if (device != nullptr) {
    p->_device = static_cast<ptl_device *>(device);
    // An accepted device comes with another user and table. Both are replaced so that its
    // callbacks reach this pipe.
    p->_device->_user_data = p;
    p->_device->_table = &kP2pTable;
  } else {
    ret = ptl_create_device(&p->_device, p, &kP2pTable);
    if (ret != 0) {
      qv_free(scratch);
      delete p;
      return ret;
    }
  }
  init_speed_calculator(&p->_socket._speed);
  p->_socket._pos_check = 1;
  init_pipe_info(&p->_data_pipe, PIPE_KIND_PEER, resource, owner);
  p->_resource = r;
  // The top bit is always set, so the id is never 0: a random 5 gives 0x80000005.
  p->_connection_id = static_cast<uint32_t>(qv_rand()) | 0x80000000u;
  ++g_live_pipes;
  *pipe = &p->_data_pipe;
  return 0;
}

int32_t p2p_pipe_open(PIPE_INFO *pipe) {
  P2P_DATA_PIPE *p = as_pipe(pipe);
  if (p == nullptr || p->_closing) return -1;
  // Set before dialling, so a callback that comes during the call finds the right state. A failure
  // returned at once goes to the caller only and does not mark the pipe failed.
  set_state(p, PIPE_STATE_CONNECTING);
  P2P_RESOURCE *r = p->_resource;
  return ptl_connect(p->_device, r->_capability, reinterpret_cast<const char *>(r->_gcid),
                     r->_file_size, r->_peerid, r->_ip, r->_tcp_port, r->_udp_port);
}

int32_t p2p_pipe_change_ranges(PIPE_INFO *pipe, const RANGE *range, uint32_t cancel_flag) {
  P2P_DATA_PIPE *p = as_pipe(pipe);
  if (p == nullptr || range == nullptr || p->_closing) return -1;
  if (p->_data_pipe._state != PIPE_STATE_DOWNLOADING) return 0;
  RANGE dl{};
  dp_get_download_range(pipe, &dl);
  // A range with the same start is left alone if it runs at most two units past the new end. With
  // 5 units under way, a new length of 3 changes nothing, while a length of 2 goes on below. The
  // sum is done in 64 bits so that it cannot wrap.
  if (dl.num != 0 && dl.index == range->index &&
      static_cast<uint64_t>(dl.num) <= static_cast<uint64_t>(range->num) + 2) {
    return 0;
  }
  dp_clear_uncomplete_ranges_list(pipe);
  if (range->num > 0) dp_add_uncomplete_ranges(pipe, range);
  // The new ranges are stored, and the cancel response already awaited will request them.
  if (p->_cancel_pending != 0) return 0;
  if (cancel_flag == 0) {
    int32_t ret = request_data(p);
    if (ret != 0) fail(p, ret);
    return ret;
  }
  int32_t ret = send_built(p, P2P_CMD_CANCEL, build_cancel_cmd);
  if (ret != 0) {
    fail(p, ret);
    return ret;
  }
  // From here until the cancel response, arriving data is dropped or left uncounted. The unit
  // buffer is not given back yet, because a read may still be writing into it; the response's
  // handler does that.
  p->_outstanding.clear();
  p->_cancel_pending = 1;
  dp_clear_download_range(pipe);
  p->_socket._unit_filled = 0;
  p->_socket._pos_check = 0;
  return 0;
}

int32_t p2p_pipe_close(PIPE_INFO *pipe) {
  P2P_DATA_PIPE *p = as_pipe(pipe);
  if (p == nullptr) return -1;
  if (p->_closing) return 0;
  P2P_SOCKET_DEVICE *s = &p->_socket;
  // The unit buffer goes back to its owner before the owner is forgotten.
  if (s->_unit_buffer != nullptr) pi_free_data_buffer(pipe, &s->_unit_buffer, s->_unit_buffer_len);
  s->_unit_buffer = nullptr;
  // Set before the device is closed, so callbacks that still arrive are ignored and the close
  // callback knows it may free the pipe. The resource is only let go, not destroyed; it remains
  // the caller's.
  p->_closing = true;
  dp_set_pipe_interface(pipe, nullptr);
  pipe->_resource = nullptr;
  pipe->_owner_data = nullptr;
  p->_resource = nullptr;
  if (pipe->_state != PIPE_STATE_FAILED) pipe->_state = PIPE_STATE_FAILED;
  stop_timers(s);
  if (ptl_close_device(p->_device) == PTL_ERR_TCP_CLOSING) return 0;  // freed when it closes
  free_pipe(p);
  return 0;
}

uint32_t p2p_pipe_get_speed(PIPE_INFO *pipe) {
  P2P_DATA_PIPE *p = as_pipe(pipe);
  if (p == nullptr) return 0;
  uint32_t speed = 0;
  calculate_speed(&p->_socket._speed, &speed);
  pipe->_speed = speed;
  return speed;
}

int32_t p2p_is_ever_unchoke(PIPE_INFO *pipe) {
  P2P_DATA_PIPE *p = as_pipe(pipe);
  return p != nullptr ? static_cast<int32_t>(p->_ever_unchoked) : 0;
}

// ---- accepting -----------------------------------------------------------------------------

int32_t p2p_handle_passive_accept(PTL_ACCEPT_RECORD *record, char *cmd, uint32_t len) {
  HANDSHAKE_CMD hs;
  int32_t ret = extract_handshake_cmd(cmd, len, &hs);
  if (ret != 0) return ret;
  if (hs._header._type != P2P_CMD_HANDSHAKE) return P2P_ERR_MALFORMED;
  // Up to ptl_accept_take the connection still belongs to the transfer layer, so these early
  // returns have nothing to release. Zero is answered for anything but a bad handshake or a
  // resource that could not be created.
  if (tm_is_task_exist(hs._gcid) == 0) return 0;  // not taken: dropped without a reply
  uint32_t file_index = 0;
  CONNECT_MANAGER *cm = tm_get_task_connect_manager(hs._gcid, &file_index);
  if (cm == nullptr || cm_is_pause_pipes(cm) != 0) return 0;
  in_addr a{};
  // An address that does not parse becomes 0 and the peer is still accepted, since the connection
  // already exists.
  uint32_t ip = inet_pton(AF_INET, hs._address, &a) == 1 ? a.s_addr : 0;
  RESOURCE *res = nullptr;
  ret = p2p_resource_create(&res, hs._peerid, hs._gcid, hs._file_size,
                            static_cast<uint8_t>(hs._capability), ip,
                            static_cast<uint16_t>(hs._tcp_port), 0, 0, P2P_FROM_PASSIVE);
  if (ret != 0) return ret;
  set_resource_max_retry_time(res, 0);
  PIPE_INFO *pipe = nullptr;
  ptl_device *device = ptl_accept_take(record);
  ret = p2p_pipe_create(nullptr, res, &pipe, device);
  if (ret != 0) {
    ptl_close_device(device);
    ptl_destroy_device(device);
    p2p_resource_destroy(&res);
    return 0;
  }
  P2P_DATA_PIPE *p = as_pipe(pipe);
  p->_peer_version = static_cast<uint32_t>(hs._header._version);
  if (cm_add_passive_peer(cm, file_index, res, pipe) != 0) {
    // The pipe goes first because it refers to the resource, which closing the pipe does not
    // destroy.
    p2p_pipe_close(pipe);
    p2p_resource_destroy(&res);
    return 0;
  }
  // The connect manager now holds both pipe and resource, so a later error only marks the pipe
  // failed and frees nothing. The handshake response must be the first command, as it cannot be
  // queued; the interest may wait behind it.
  ret = start_connected(p);
  if (ret == 0) ret = send_handshake_resp(p, P2P_HANDSHAKE_ACCEPTED);
  if (ret == 0) ret = send_built(p, P2P_CMD_INTERESTED, build_interested_cmd);
  if (ret != 0) fail(p, ret);
  return 0;
}
