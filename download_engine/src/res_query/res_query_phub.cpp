// Peer hub: the peer query (command 59) and its answer (command 60), which the partner CDN
// device's answers share.
#include <cstring>

#include "common/mempool_old.h"
#include "common/qv_bytebuffer.h"
#include "interface/qv_device.h"
#include "interface/qv_network.h"
#include "res_query/res_query_internal.h"
#include "res_query/server_message.h"

// Asks the peer hub for peers of a file named by cid, gcid and size, and reads them out of the
// answer. The query side builds one binary message in a buffer from rq_alloc_binary and hands it
// to rq_send_binary_cmd together with the callback. The answer side walks the decrypted message
// with a cursor and a count of bytes left, gives accepted peers to g_rq_add_peer while still
// reading, and calls the callback last. When the body reader returns false the callback has not
// run, so rq_handle_phub_answer can report the failure without a second call.
#define RES_QUERY_P2P_CAPABILITY 105

namespace {

// On a WAP network only peers that can serve through the gateway are handed on.
bool wap_peer_allowed(uint32_t capability) {
  // Bit 15 must be set and bit 0 clear: 0x8004 passes, 0x8001 and 0x0004 do not.
  return !rq_is_wap() || (capability & 0x8001u) == 0x8000u;
}

// One peer entry inside its n bytes. false fails the whole answer.
bool read_peer_entry(RES_QUERY_CMD *cmd, char *entry, int32_t size, const uint8_t *gcid,
                     uint64_t file_size, uint8_t source_kind) {
  // Works on local copies, so unread bytes at the end of an entry are ignored: the caller moves on
  // by size.
  char *cursor = entry;
  int32_t left = size;
  const char *peerid = nullptr;
  int32_t peerid_len = 0;
  if (sm_get_blob(&cursor, &left, &peerid, &peerid_len) != 0 || peerid_len != QV_PEERID_LEN) {
    return false;
  }
  int32_t skip = 0;
  if (qv_get_int32_from_lt(&cursor, &left, &skip) != 0 || sm_skip(&cursor, &left, skip) != 0) {
    return false;
  }
  uint32_t ip = 0;
  int16_t tcp = 0;
  // memcpy checks no bounds, so the four bytes are tested for first.
  if (left < 4) return false;
  memcpy(&ip, cursor, 4);
  sm_skip(&cursor, &left, 4);
  if (qv_get_int16_from_lt(&cursor, &left, &tcp) != 0) return false;
  int16_t udp = 0;
  int8_t peer_byte = 0;
  uint32_t capability = 0;
  // Two layouts end an entry. One byte left is the short form with just a capability; udp and
  // peer_byte then stay 0. Otherwise eight bytes are needed: udp 2, peer_byte 1, an ignored byte
  // and capability 4.
  if (left == 1) {
    int8_t cap = 0;
    qv_get_int8(&cursor, &left, &cap);
    // The cast to uint8_t stops sign extension. 0x80 widened as a negative int8_t would become
    // 0xFFFFFF80, which has bit 15 set and bit 0 clear and would pass wap_peer_allowed.
    capability = static_cast<uint8_t>(cap);
  } else {
    int8_t unused = 0;
    int32_t cap = 0;
    if (qv_get_int16_from_lt(&cursor, &left, &udp) != 0 ||
        qv_get_int8(&cursor, &left, &peer_byte) != 0 || qv_get_int8(&cursor, &left, &unused) != 0 ||
        qv_get_int32_from_lt(&cursor, &left, &cap) != 0) {
      return false;
    }
    capability = static_cast<uint32_t>(cap);
  }
  if (g_rq_add_peer != nullptr && wap_peer_allowed(capability)) {
    char id[QV_PEERID_LEN + 1] = {};
    memcpy(id, peerid, QV_PEERID_LEN);
    g_rq_add_peer(cmd->_user, id, gcid, file_size, static_cast<uint8_t>(capability & 0xFF), ip,
                  static_cast<uint16_t>(tcp), static_cast<uint16_t>(udp),
                  static_cast<uint8_t>(peer_byte), source_kind);
  }
  return true;
}

bool read_phub_body(RES_QUERY_CMD *cmd, char *cursor, int32_t left, uint8_t source_kind) {
  // Partner CDN answers are read here too, so the callback stored in their commands has to be of
  // this type as well.
  auto callback = reinterpret_cast<res_query_phub_callback>(cmd->_callback);
  int8_t result = 0;
  if (qv_get_int8(&cursor, &left, &result) != 0) return false;
  // A non-zero result must be the end of the body. It still counts as a readable answer: the
  // callback gets the result, and true keeps the failure callback from following.
  if (result != 0) {
    if (left != 0) return false;
    callback(cmd->_user, 0, result, 600);
    return true;
  }
  const char *cid = nullptr;
  const char *gcid = nullptr;
  int32_t cid_len = 0;
  int32_t gcid_len = 0;
  uint64_t file_size = 0;
  int8_t unused8 = 0;
  int32_t peers = 0;
  if (sm_get_blob(&cursor, &left, &cid, &cid_len) != 0 || (cid_len != 0 && cid_len != 20)) {
    return false;
  }
  if (qv_get_int64_from_lt(&cursor, &left, &file_size) != 0) return false;
  if (sm_get_blob(&cursor, &left, &gcid, &gcid_len) != 0 || gcid_len != 20) return false;
  if (qv_get_int8(&cursor, &left, &unused8) != 0) return false;
  if (qv_get_int32_from_lt(&cursor, &left, &peers) != 0 || peers < 0) return false;
  for (int32_t i = 0; i < peers; ++i) {
    int32_t size = 0;
    if (qv_get_int32_from_lt(&cursor, &left, &size) != 0) return false;
    if (size < 0 || size > left) break;  // the list ends here; the peers so far stay
    // Peers handed on before a bad entry are not taken back when the answer then fails.
    if (!read_peer_entry(cmd, cursor, size, reinterpret_cast<const uint8_t *>(gcid), file_size,
                         source_kind)) {
      return false;
    }
    cursor += size;
    left -= size;
  }
  // Also reached after the break above: the six trailer bytes are then taken from right behind the
  // size word that did not fit, and the answer fails if they are not there.
  int32_t unused32 = 0;
  int16_t unused16 = 0;
  if (qv_get_int32_from_lt(&cursor, &left, &unused32) != 0 ||
      qv_get_int16_from_lt(&cursor, &left, &unused16) != 0) {
    return false;
  }
  callback(cmd->_user, 0, result, 600);
  return true;
}

}  // namespace

int32_t res_query_phub(void *user, res_query_phub_callback callback, const uint8_t *cid,
                       const uint8_t *gcid, uint64_t file_size, int8_t bonus_res_num,
                       int8_t query_kind) {
  if (callback == nullptr || cid == nullptr || gcid == nullptr) return -1;
  RES_QUERY_DEVICE *device = rq_device(RES_QUERY_PHUB);
  char peerid[QV_PEERID_LEN + 1] = {};
  get_peerid(peerid, sizeof(peerid));
  char partner[16] = {};
  get_partner_id(partner, sizeof(partner));
  int32_t partner_len = static_cast<int32_t>(strlen(partner));
  // 62 covers the fixed fields and the length words of the blobs. A field added or dropped below
  // has to change it, or left does not end at 0 and the message is refused.
  int32_t length = 62 + QV_PEERID_LEN + 20 + 20 + partner_len;
  uint32_t message = SERVER_MSG_CLEAR_LEN + static_cast<uint32_t>(length);
  char *data = nullptr;
  uint32_t capacity = 0;
  char *cursor = nullptr;
  int32_t left = 0;
  int32_t ret = rq_alloc_binary(message, &data, &capacity, &cursor, &left);
  if (ret != 0) return ret;
  // Drawn after the allocation, so a failed one uses up no sequence number.
  uint32_t seq = server_msg_next_seq(SERVER_MSG_SEQ_PHUB);
  sm_set_short_header(&cursor, &left, SERVER_MSG_VERSION_SHORT, seq, length, 59);
  sm_set_blob(&cursor, &left, peerid, QV_PEERID_LEN);
  sm_set_blob(&cursor, &left, cid, 20);
  qv_set_int64_to_lt(&cursor, &left, file_size);
  sm_set_blob(&cursor, &left, gcid, 20);
  qv_set_int32_to_lt(&cursor, &left, get_peer_capability());
  sm_set_ipv4(&cursor, &left, qv_get_local_ip());
  qv_set_int32_to_lt(&cursor, &left, 0);
  qv_set_int8(&cursor, &left, bonus_res_num);
  qv_set_int8(&cursor, &left, rq_is_wap() ? 7 : query_kind);
  qv_set_int32_to_lt(&cursor, &left, 0);
  qv_set_int32_to_lt(&cursor, &left, 0);
  qv_set_int32_to_lt(&cursor, &left, RES_QUERY_P2P_CAPABILITY);
  sm_set_ipv4(&cursor, &left, 0);
  qv_set_int16_to_lt(&cursor, &left, 0);
  qv_set_int8(&cursor, &left, 1);
  sm_set_blob(&cursor, &left, partner, partner_len);
  qv_set_int32_to_lt(&cursor, &left, static_cast<int32_t>(get_product_flag()));
  return rq_send_binary_cmd(device, data, left, message, capacity, 59, seq,
                            reinterpret_cast<void *>(callback), user);
}

void rq_handle_phub_answer(RES_QUERY_CMD *cmd, char *message, uint32_t length,
                           uint8_t source_kind) {
  // The length test comes first because the unsigned subtraction would wrap on a shorter message.
  // source_kind also decides which device's failure callback runs.
  if (length < SERVER_MSG_SHORT_HEADER_LEN ||
      !read_phub_body(cmd, message + SERVER_MSG_SHORT_HEADER_LEN,
                      static_cast<int32_t>(length - SERVER_MSG_SHORT_HEADER_LEN), source_kind)) {
    rq_fail_callback(source_kind == RES_QUERY_SOURCE_PHUB ? RES_QUERY_PHUB : RES_QUERY_PARTNER_CDN,
                     cmd);
  }
}
