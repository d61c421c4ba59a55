// Tracker: the peer query (command 22) and its answer (command 236).
#include <cstring>

#include "common/mempool_old.h"
#include "common/qv_bytebuffer.h"
#include "interface/qv_device.h"
#include "interface/qv_network.h"
#include "res_query/res_query_internal.h"
#include "res_query/server_message.h"

// Asks the tracker for peers of a file named by its gcid and reads them out of the answer.
// res_query_tracker builds the whole message and sends it with the callback, taking the local
// ports from the two registered functions. read_tracker_body walks fixed-size peer records, gives
// accepted peers to g_rq_add_peer at once and runs the callback after the trailer. If it returns
// false the callback has not run, and rq_handle_tracker_answer reports the failure.
#define RES_QUERY_P2P_CAPABILITY 105
// Bytes in one record: the id's length word 4, ip 4, tcp 2, udp 2, two single bytes and capability
// 4 make 18, which leaves 16 for the peer id. It has to change if QV_PEERID_LEN or a field does.
#define TRACKER_PEER_RECORD 34

namespace {

// Null until registered; a query then sends 0 as the port.
uint16_t (*g_tcp_port)(void) = nullptr;
uint16_t (*g_udp_port)(void) = nullptr;

bool read_tracker_body(RES_QUERY_CMD *cmd, char *cursor, int32_t left) {
  auto callback = reinterpret_cast<res_query_tracker_callback>(cmd->_callback);
  int8_t result = 0;
  int32_t peers = 0;
  if (qv_get_int8(&cursor, &left, &result) != 0) return false;
  if (qv_get_int32_from_lt(&cursor, &left, &peers) != 0 || peers < 0) return false;
  // Read once, so all peers of one answer are judged by the same network state.
  bool wap = rq_is_wap();
  for (int32_t i = 0; i < peers; ++i) {
    // This one test covers the whole record, which is why the reads after the peer id go without
    // checks of their own. Records carry no size word, so a bad one cannot be stepped over and
    // fails the answer.
    if (left < TRACKER_PEER_RECORD) return false;
    const char *peerid = nullptr;
    int32_t peerid_len = 0;
    if (sm_get_blob(&cursor, &left, &peerid, &peerid_len) != 0 || peerid_len != QV_PEERID_LEN) {
      return false;
    }
    uint32_t ip = 0;
    memcpy(&ip, cursor, 4);
    sm_skip(&cursor, &left, 4);
    int16_t tcp = 0;
    int16_t udp = 0;
    int8_t peer_byte = 0;
    int8_t unused = 0;
    int32_t capability = 0;
    qv_get_int16_from_lt(&cursor, &left, &tcp);
    qv_get_int16_from_lt(&cursor, &left, &udp);
    qv_get_int8(&cursor, &left, &peer_byte);
    qv_get_int8(&cursor, &left, &unused);
    qv_get_int32_from_lt(&cursor, &left, &capability);
    uint32_t cap = static_cast<uint32_t>(capability);
    if (g_rq_add_peer != nullptr && (!wap || (cap & 0x8001u) == 0x8000u)) {
      char id[QV_PEERID_LEN + 1] = {};
      memcpy(id, peerid, QV_PEERID_LEN);
      // The answer names no gcid or file size, so null and UINT64_MAX go in their places.
      g_rq_add_peer(cmd->_user, id, nullptr, UINT64_MAX, static_cast<uint8_t>(cap & 0xFF), ip,
                    static_cast<uint16_t>(tcp), static_cast<uint16_t>(udp),
                    static_cast<uint8_t>(peer_byte), RES_QUERY_SOURCE_TRACKER);
    }
  }
  int32_t unused32 = 0;
  int32_t tracker_value = 0;
  int16_t unused16 = 0;
  if (qv_get_int32_from_lt(&cursor, &left, &unused32) != 0 ||
      qv_get_int32_from_lt(&cursor, &left, &tracker_value) != 0 ||
      qv_get_int16_from_lt(&cursor, &left, &unused16) != 0) {
    return false;
  }
  // result is passed on whatever its value; unlike in the peer hub's answer, it does not change
  // how the body is read.
  callback(cmd->_user, 0, result, 600, tracker_value);
  return true;
}

}  // namespace

void res_query_register_local_port_source(uint16_t (*tcp_port)(void), uint16_t (*udp_port)(void)) {
  g_tcp_port = tcp_port;
  g_udp_port = udp_port;
}

int32_t res_query_tracker(void *user, res_query_tracker_callback callback, int32_t tracker_value,
                          const uint8_t *gcid, uint64_t file_size, int8_t byte, int32_t unused,
                          const uint8_t bytes4[4], int16_t word) {
  (void)unused;
  if (callback == nullptr || gcid == nullptr) return -1;
  RES_QUERY_DEVICE *device = rq_device(RES_QUERY_TRACKER);
  char peerid[QV_PEERID_LEN + 1] = {};
  get_peerid(peerid, sizeof(peerid));
  char partner[16] = {};
  get_partner_id(partner, sizeof(partner));
  int32_t partner_len = static_cast<int32_t>(strlen(partner));
  // 71 covers the fixed fields and the blobs' length words, 20 is the gcid. It must match the
  // writes below exactly, or the message is refused.
  int32_t length = 71 + 20 + QV_PEERID_LEN + partner_len;
  uint32_t message = SERVER_MSG_CLEAR_LEN + static_cast<uint32_t>(length);
  char *data = nullptr;
  uint32_t capacity = 0;
  char *cursor = nullptr;
  int32_t left = 0;
  int32_t ret = rq_alloc_binary(message, &data, &capacity, &cursor, &left);
  if (ret != 0) return ret;
  uint32_t seq = server_msg_next_seq(SERVER_MSG_SEQ_TRACKER);
  char four[4] = {};
  // A null bytes4 is sent as four zero bytes, so the layout stays the same.
  if (bytes4 != nullptr) memcpy(four, bytes4, 4);
  sm_set_short_header(&cursor, &left, SERVER_MSG_VERSION_SHORT, seq, length, 22);
  qv_set_int32_to_lt(&cursor, &left, tracker_value);
  qv_set_int8(&cursor, &left, 1);
  sm_set_blob(&cursor, &left, gcid, 20);
  qv_set_int64_to_lt(&cursor, &left, file_size);
  sm_set_blob(&cursor, &left, peerid, QV_PEERID_LEN);
  sm_set_ipv4(&cursor, &left, qv_get_local_ip());
  // The port is asked for anew in each query. The cast keeps all 16 bits: 50000 becomes -15536,
  // which is the same two bytes.
  qv_set_int16_to_lt(&cursor, &left, static_cast<int16_t>(g_tcp_port ? g_tcp_port() : 0));
  qv_set_int8(&cursor, &left, byte);
  qv_set_int32_to_lt(&cursor, &left, 0);
  qv_set_int8(&cursor, &left, 0);
  qv_set_int64_to_lt(&cursor, &left, 0);
  qv_set_int32_to_lt(&cursor, &left, get_peer_capability());
  qv_set_int32_to_lt(&cursor, &left, 0);
  qv_set_bytes(&cursor, &left, four, 4);
  qv_set_int16_to_lt(&cursor, &left, word);
  qv_set_int32_to_lt(&cursor, &left, RES_QUERY_P2P_CAPABILITY);
  qv_set_int16_to_lt(&cursor, &left, static_cast<int16_t>(g_udp_port ? g_udp_port() : 0));
  qv_set_int8(&cursor, &left, 1);
  sm_set_blob(&cursor, &left, partner, partner_len);
  qv_set_int32_to_lt(&cursor, &left, static_cast<int32_t>(get_product_flag()));
  return rq_send_binary_cmd(device, data, left, message, capacity, 22, seq,
                            reinterpret_cast<void *>(callback), user);
}

void rq_handle_tracker_answer(RES_QUERY_CMD *cmd, char *message, uint32_t length) {
  // A message shorter than the header must not reach the subtraction, which would wrap.
  if (length < SERVER_MSG_SHORT_HEADER_LEN ||
      !read_tracker_body(cmd, message + SERVER_MSG_SHORT_HEADER_LEN,
                         static_cast<int32_t>(length - SERVER_MSG_SHORT_HEADER_LEN))) {
    rq_fail_callback(RES_QUERY_TRACKER, cmd);
  }
}
