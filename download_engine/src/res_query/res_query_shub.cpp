// Server hub: the query by URL or content id (command 2001) and its answer (command 2002).
#include <cstring>
#include <string>

#include "common/mempool_old.h"
#include "common/qv_bytebuffer.h"
#include "interface/qv_device.h"
#include "interface/qv_network.h"
#include "res_query/res_query_internal.h"
#include "res_query/server_message.h"

namespace {

// Looks a file up at the server hub, by URL or by content id, and turns the answer into servers
// and file details. Both public queries fill a ShubQuery, which queue_shub writes out in one
// message layout and sends. In the answer, servers go to g_rq_add_server as soon as their entries
// are read, while the ids, block data and suffix are gathered for the callback at the end. A false
// from the body reader means the callback has not run, and rq_handle_shub_answer then calls the
// failure callback in its place.
const char kLoopbackUrl[] = "http://127.0.0.1";
const int32_t kLoopbackUrlLen = 16;

// The URL without the "user:password@" part of its authority: the hub is never told them.
std::string without_credentials(const char *url) {
  std::string text(url);
  size_t scheme = text.find("://");
  if (scheme == std::string::npos) return text;
  size_t start = scheme + 3;
  size_t end = text.find_first_of("/?#", start);
  if (end == std::string::npos) end = text.size();
  size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
  // The backward search can run on into the scheme, so a hit before start does not count.
  if (at == std::string::npos || at < start) return text;
  text.erase(start, at + 1 - start);
  return text;
}

// The caller's part of command 2001, in the order it is written. The pointers are borrowed and
// have to stay valid until queue_shub returns.
struct ShubQuery {
  int8_t flags;
  const char *field2;
  int32_t field2_len;
  const uint8_t *cid;  // null: int32 0
  uint64_t file_size;
  const char *field5;
  int32_t field5_len;
  int32_t value;
  int8_t bonus;
  int32_t query_count;
  int8_t byte;
  const char *field13;
  int32_t field13_len;
};

int32_t queue_shub(void *user, res_query_shub_callback callback, const ShubQuery &q) {
  RES_QUERY_DEVICE *device = rq_device(RES_QUERY_SHUB);
  char peerid[QV_PEERID_LEN + 1] = {};
  get_peerid(peerid, sizeof(peerid));
  char partner[16] = {};
  get_partner_id(partner, sizeof(partner));
  int32_t partner_len = static_cast<int32_t>(strlen(partner));
  // 60 counts the fixed fields and the length word of each blob, including the one written for a
  // null cid, so cid adds 20 or nothing. With 30 bytes each in field2 and field5, no cid, an empty
  // field13 and a 5-byte partner, length is 125 plus QV_PEERID_LEN. It must agree with the writes
  // below to the byte, or the message is refused.
  int32_t length = 60 + q.field2_len + (q.cid != nullptr ? 20 : 0) + q.field5_len + QV_PEERID_LEN +
                   q.field13_len + partner_len;
  uint32_t message = SERVER_MSG_CLEAR_LEN + static_cast<uint32_t>(length);
  char *data = nullptr;
  uint32_t capacity = 0;
  char *cursor = nullptr;
  int32_t left = 0;
  int32_t ret = rq_alloc_binary(message, &data, &capacity, &cursor, &left);
  if (ret != 0) return ret;
  uint32_t seq = server_msg_next_seq(SERVER_MSG_SEQ_SHUB);
  sm_set_long_header(&cursor, &left, SERVER_MSG_VERSION_LONG, seq, length, 2001);
  qv_set_int8(&cursor, &left, q.flags);
  sm_set_blob(&cursor, &left, q.field2, q.field2_len);
  if (q.cid != nullptr) {
    sm_set_blob(&cursor, &left, q.cid, 20);
  } else {
    // A zero length word is an empty blob; it keeps the later fields in their places.
    qv_set_int32_to_lt(&cursor, &left, 0);
  }
  qv_set_int64_to_lt(&cursor, &left, q.file_size);
  sm_set_blob(&cursor, &left, q.field5, q.field5_len);
  qv_set_int32_to_lt(&cursor, &left, q.value);
  qv_set_int8(&cursor, &left, q.bonus);
  sm_set_blob(&cursor, &left, peerid, QV_PEERID_LEN);
  sm_set_ipv4(&cursor, &left, qv_get_local_ip());
  // This message has one byte for the capability, so only its low byte is sent.
  qv_set_int8(&cursor, &left, static_cast<int8_t>(get_peer_capability()));
  qv_set_int32_to_lt(&cursor, &left, q.query_count);
  qv_set_int8(&cursor, &left, q.byte);
  sm_set_blob(&cursor, &left, q.field13, q.field13_len);
  sm_set_blob(&cursor, &left, partner, partner_len);
  qv_set_int32_to_lt(&cursor, &left, static_cast<int32_t>(get_product_flag()));
  return rq_send_binary_cmd(device, data, left, message, capacity, 2001, seq,
                            reinterpret_cast<void *>(callback), user);
}

// One server entry inside its n bytes. false ends the answer as failed.
bool read_server_entry(RES_QUERY_CMD *cmd, char *entry, int32_t size) {
  char *cursor = entry;
  int32_t left = size;
  const char *url = nullptr;
  const char *ref = nullptr;
  int32_t url_len = 0;
  int32_t ref_len = 0;
  if (sm_get_blob(&cursor, &left, &url, &url_len) != 0 || url_len > RES_QUERY_MAX_URL_LEN) {
    return false;
  }
  if (sm_get_blob(&cursor, &left, &ref, &ref_len) != 0 || ref_len > RES_QUERY_MAX_URL_LEN) {
    return false;
  }
  // int32, int8, int32, int8, int8, int8, int32, int8, int32, int8, then the resource kind.
  if (sm_skip(&cursor, &left, 4 + 1 + 4 + 1 + 1 + 1 + 4 + 1 + 4 + 1) != 0) return false;
  int8_t kind = 0;
  if (qv_get_int8(&cursor, &left, &kind) != 0) return false;
  // A zero byte would cut the URL short for code that reads it as a C string. Such an entry is
  // dropped alone, and only after its fields were read, so a malformed one still fails the answer.
  if (memchr(url, 0, static_cast<size_t>(url_len)) != nullptr) return true;  // skipped
  if (g_rq_add_server != nullptr) {
    g_rq_add_server(cmd->_user, url, static_cast<uint32_t>(url_len), ref,
                    static_cast<uint32_t>(ref_len), 0, static_cast<uint8_t>(kind));
  }
  return true;
}

// Ids in the answer are 20 bytes or empty; an empty one reaches the callback as a null pointer.
bool is_id_count(int32_t count) {
  return count == 0 || count == 20;
}

// Reads the body; false when the answer fails. Fills the callback's values.
bool read_shub_body(RES_QUERY_CMD *cmd, char *cursor, int32_t left) {
  auto callback = reinterpret_cast<res_query_shub_callback>(cmd->_callback);
  int8_t result = 0;
  if (qv_get_int8(&cursor, &left, &result) != 0) return false;
  // Here 0 is the short answer, the reverse of the peer hub, where 0 leads on to the full body.
  // Two shapes are accepted: one word other than 1, or the word 1 and one further word, with
  // nothing behind either. The callback gets 1 as its third argument and empty values.
  if (result == 0) {
    int32_t x = 0;
    int32_t more = 0;
    if (qv_get_int32_from_lt(&cursor, &left, &x) != 0) return false;
    if (x == 1 && qv_get_int32_from_lt(&cursor, &left, &more) != 0) return false;
    if (left != 0) return false;
    callback(cmd->_user, 0, 1, 0, nullptr, nullptr, 0, nullptr, 0, 0, 0, nullptr, 0);
    return true;
  }
  uint64_t file_size = 0;
  uint64_t unused64 = 0;
  const char *cid = nullptr;
  int32_t cid_len = 0;
  if (qv_get_int64_from_lt(&cursor, &left, &file_size) != 0) return false;
  if (sm_get_blob(&cursor, &left, &cid, &cid_len) != 0 || !is_id_count(cid_len)) return false;
  if (qv_get_int64_from_lt(&cursor, &left, &unused64) != 0) return false;
  int32_t servers = 0;
  if (qv_get_int32_from_lt(&cursor, &left, &servers) != 0 || servers < 0) return false;
  // Entries carry their size, so whatever read_server_entry leaves unread is stepped over. A size
  // that does not fit fails the whole answer, but servers already handed on are not taken back.
  for (int32_t i = 0; i < servers; ++i) {
    int32_t size = 0;
    if (qv_get_int32_from_lt(&cursor, &left, &size) != 0 || size < 0 || size > left) {
      return false;
    }
    if (!read_server_entry(cmd, cursor, size)) return false;
    cursor += size;
    left -= size;
  }
  // byte only takes values that are dropped. Those reads still have to stay, in this order,
  // because each one moves the cursor to the next field.
  int8_t byte = 0;
  const char *gcid = nullptr;
  int32_t gcid_len = 0;
  int32_t block_size = 0;
  int32_t hub_info = 0;
  const char *bcids = nullptr;
  int32_t bcid_len = 0;
  if (qv_get_int8(&cursor, &left, &byte) != 0) return false;
  if (sm_get_blob(&cursor, &left, &gcid, &gcid_len) != 0 || !is_id_count(gcid_len)) return false;
  if (qv_get_int32_from_lt(&cursor, &left, &block_size) != 0) return false;
  if (qv_get_int32_from_lt(&cursor, &left, &hub_info) != 0) return false;
  if (qv_get_int8(&cursor, &left, &byte) != 0) return false;
  if (sm_get_blob(&cursor, &left, &bcids, &bcid_len) != 0) return false;
  if (sm_skip(&cursor, &left, 4) != 0) return false;
  // All five words are read to get past them, but only words[1] reaches the callback; the bytes
  // array below is used the same way, with bytes[1].
  int32_t words[5] = {};
  for (int32_t &word : words) {
    if (qv_get_int32_from_lt(&cursor, &left, &word) != 0) return false;
  }
  int32_t unused32 = 0;
  if (qv_get_int8(&cursor, &left, &byte) != 0) return false;
  if (qv_get_int32_from_lt(&cursor, &left, &unused32) != 0) return false;
  int8_t bytes[5] = {};
  for (int8_t &b : bytes) {
    if (qv_get_int8(&cursor, &left, &b) != 0) return false;
  }
  const char *suffix = nullptr;
  int32_t suffix_len = 0;
  // At most 15 bytes, so suffix_text keeps a zero at its end.
  if (sm_get_blob(&cursor, &left, &suffix, &suffix_len) != 0 || suffix_len >= 16) return false;
  if (qv_get_int32_from_lt(&cursor, &left, &unused32) != 0) return false;
  if (qv_get_int8(&cursor, &left, &byte) != 0) return false;
  if (qv_get_int8(&cursor, &left, &byte) != 0) return false;
  char suffix_text[16] = {};
  memcpy(suffix_text, suffix, static_cast<size_t>(suffix_len));
  // The block ids are cut to whole 20-byte entries: a bcid_len of 50 is passed as 40. Bytes behind
  // the last field are ignored, unlike in the short answer.
  callback(cmd->_user, 0, 0, file_size,
           cid_len == 20 ? reinterpret_cast<const uint8_t *>(cid) : nullptr,
           gcid_len == 20 ? reinterpret_cast<const uint8_t *>(gcid) : nullptr,
           static_cast<uint32_t>(hub_info), reinterpret_cast<const uint8_t *>(bcids),
           static_cast<uint32_t>(bcid_len / 20 * 20), static_cast<uint32_t>(block_size), bytes[1],
           suffix_text, words[1]);
  return true;
}

}  // namespace

int32_t res_query_shub_by_url(void *user, res_query_shub_callback callback, const char *url,
                              const char *ref_url, int32_t kind_flag, int32_t value,
                              int8_t bonus_res_num, int32_t query_count) {
  if (callback == nullptr || url == nullptr) return -1;
  if (ref_url == nullptr) ref_url = "";
  // Measured before the credentials are removed; removal can only shorten the text, so the copies
  // keep to the limit too.
  if (strlen(url) > RES_QUERY_MAX_URL_LEN || strlen(ref_url) > RES_QUERY_MAX_URL_LEN) return -1;
  // origin and ref own the bytes that q points to, so they must live until queue_shub has
  // returned.
  std::string origin = without_credentials(url);
  std::string ref = without_credentials(ref_url);
  // Zeroing leaves cid null, which queue_shub writes as an empty id, and sets file_size and byte
  // to 0.
  ShubQuery q{};
  q.flags = static_cast<int8_t>(kind_flag == 0 ? 2 : 0);
  q.field2 = origin.data();
  q.field2_len = static_cast<int32_t>(origin.size());
  q.field5 = origin.data();
  q.field5_len = static_cast<int32_t>(origin.size());
  q.value = value;
  q.bonus = bonus_res_num;
  q.query_count = query_count;
  q.field13 = ref.data();
  q.field13_len = static_cast<int32_t>(ref.size());
  return queue_shub(user, callback, q);
}

int32_t res_query_shub_by_cid(void *user, res_query_shub_callback callback, const uint8_t *cid,
                              uint64_t file_size, int32_t gcid_given, const uint8_t *gcid,
                              int32_t kind_flag, int32_t value, int8_t bonus_res_num,
                              int32_t query_count, int8_t byte) {
  if (callback == nullptr || cid == nullptr) return -1;
  // The gcid counts only with both the flag and a pointer; otherwise field2 falls back to the
  // loopback URL.
  bool with_gcid = gcid_given != 0 && gcid != nullptr;
  ShubQuery q{};
  // Bit 0 is set here and not in a query by URL, bit 1 is set when kind_flag is 0, and bit 2 tells
  // that field2 holds the gcid. With kind_flag 0 and a gcid this gives 3 | 4 = 7; with kind_flag 1
  // and no gcid it gives 1.
  q.flags = static_cast<int8_t>((kind_flag == 0 ? 3 : 1) | (with_gcid ? 4 : 0));
  q.field2 = with_gcid ? reinterpret_cast<const char *>(gcid) : kLoopbackUrl;
  q.field2_len = with_gcid ? 20 : kLoopbackUrlLen;
  q.cid = cid;
  q.file_size = file_size;
  // The caller gives no URL in this query, so the fixed loopback text fills the fields that hold
  // one in a query by URL.
  q.field5 = kLoopbackUrl;
  q.field5_len = kLoopbackUrlLen;
  q.value = value;
  q.bonus = bonus_res_num;
  q.query_count = query_count;
  q.byte = byte;
  q.field13 = kLoopbackUrl;
  q.field13_len = kLoopbackUrlLen;
  return queue_shub(user, callback, q);
}

void rq_handle_shub_answer(RES_QUERY_CMD *cmd, char *message, uint32_t length) {
  // Tested before the unsigned subtraction, which would wrap on a shorter message. This answer has
  // the long header, while the peer hub and the tracker use the short one.
  if (length < SERVER_MSG_LONG_HEADER_LEN ||
      !read_shub_body(cmd, message + SERVER_MSG_LONG_HEADER_LEN,
                      static_cast<int32_t>(length - SERVER_MSG_LONG_HEADER_LEN))) {
    rq_fail_callback(RES_QUERY_SHUB, cmd);
  }
}
