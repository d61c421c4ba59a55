/*
 * Turns the member requests into bytes in a caller's buffer and the answers back into structs,
 * keeping no state between calls. A request is a 20-byte header followed by its fields in a fixed
 * order, each string as a 32-bit length and its bytes without a terminator. Writer leaves room for
 * the header, appends the fields and fills the header in last; Reader steps over the header and
 * takes the fields in order. Both hold on to their first error and skip the field work after it,
 * so the functions below chain calls and look at the outcome at the end.
 */
#include "vzm/member/member_protocal_interface.h"

#include <cstring>

#include "common/qv_bytebuffer.h"
#include "common/qv_define.h"
#include "common/qv_string.h"

namespace {

// A request under construction: the header is written last, when the length is known.
struct Writer {
  // start stays at the header while at and left move together with each field. ret holds the first
  // error; after one, nothing more is appended and finish returns it.
  char *start;
  char *at;
  int32_t left;
  int32_t ret = QV_SUCCESS;

  Writer(char *buffer, int32_t capacity) : start(buffer), at(buffer), left(capacity) {
    if (capacity < MEMBER_HEADER_LEN) {
      ret = QV_ERR_BUFFER_NOT_ENOUGH;
    } else {
      at += MEMBER_HEADER_LEN;
      left -= MEMBER_HEADER_LEN;
    }
  }
  void i8(int8_t v) {
    if (ret == QV_SUCCESS) ret = qv_set_int8(&at, &left, v);
  }
  void i16(int16_t v) {
    if (ret == QV_SUCCESS) ret = qv_set_int16_to_lt(&at, &left, v);
  }
  void i32(int32_t v) {
    if (ret == QV_SUCCESS) ret = qv_set_int32_to_lt(&at, &left, v);
  }
  void i64(uint64_t v) {
    if (ret == QV_SUCCESS) ret = qv_set_int64_to_lt(&at, &left, v);
  }
  void str(member_text t) {
    if (ret != QV_SUCCESS) return;
    // An empty string is an error, not a zero length, so a request with an unset account, session
    // id or version is never finished.
    if (t.text == nullptr || t.length <= 0) {
      ret = QV_ERR_INVALID_ARGUMENT;
      return;
    }
    // Checked for the length and the text together, so a string that does not fit leaves no lone
    // length behind. With 10 bytes left, 6 characters still fit exactly.
    if (left < 4 + t.length) {
      ret = QV_ERR_BUFFER_NOT_ENOUGH;
      return;
    }
    i32(t.length);
    if (ret == QV_SUCCESS) ret = qv_set_bytes(&at, &left, t.text, t.length);
  }
  int32_t finish(uint32_t sequence, uint16_t command, int32_t *length) {
    // On an error *length is left alone; the callers in the exchange start it at 0 and so see an
    // empty request.
    if (ret != QV_SUCCESS) return ret;
    int32_t total = int32_t(at - start);
    char *h = start;
    int32_t room = MEMBER_HEADER_LEN;
    qv_set_int32_to_lt(&h, &room, MEMBER_PROTOCOL_VERSION);
    qv_set_int32_to_lt(&h, &room, int32_t(sequence));
    // Counts the bytes after the first three header words. A VIP login with a 5-character version
    // has 8 + 1 + 4 + 5 = 18 bytes of fields, 38 with the header, and 26 is written here.
    qv_set_int32_to_lt(&h, &room, total - 12);
    qv_set_int32_to_lt(&h, &room, 0);
    qv_set_int16_to_lt(&h, &room, 0);
    qv_set_int16_to_lt(&h, &room, int16_t(command));
    *length = total;
    return QV_SUCCESS;
  }
};

// An answer being read: the 18 header bytes and the command are skipped.
struct Reader {
  char *at;
  int32_t left;
  int32_t ret = QV_SUCCESS;

  // The cast only suits the byte helpers' parameter type; the answer itself is not changed. An
  // answer shorter than the header sets the error, and the field reads then do nothing.
  Reader(const char *answer, int32_t length) : at(const_cast<char *>(answer)), left(length) {
    if (answer == nullptr || length < MEMBER_HEADER_LEN) {
      ret = QV_ERR_BUFFER_NOT_ENOUGH;
    } else {
      at += MEMBER_HEADER_LEN;
      left -= MEMBER_HEADER_LEN;
    }
  }
  template <typename T>
  void i8(T *v) {
    // Unlike the wider reads, this one stores 0 in the target after an error, so ret must be
    // checked before a 0 result is taken for success.
    int8_t x = 0;
    if (ret == QV_SUCCESS) ret = qv_get_int8(&at, &left, &x);
    *v = T(x);
  }
  void i16(int16_t *v) {
    if (ret == QV_SUCCESS) ret = qv_get_int16_from_lt(&at, &left, v);
  }
  void i32(int32_t *v) {
    if (ret == QV_SUCCESS) ret = qv_get_int32_from_lt(&at, &left, v);
  }
  void i64(uint64_t *v) {
    if (ret == QV_SUCCESS) ret = qv_get_int64_from_lt(&at, &left, v);
  }
  // A string kept in a field of `room` bytes including its terminator.
  void str(char *out, int32_t room, int32_t *length = nullptr) {
    int32_t count = 0;
    i32(&count);
    if (ret != QV_SUCCESS) return;
    // The length comes from the server and is checked against the bytes left and the field. count
    // must stay below room to leave space for the terminator: a 64-byte field takes at most 63
    // characters. A length of 0 is accepted and gives an empty string.
    if (count < 0 || count > left || count >= room) {
      ret = QV_ERR_BUFFER_NOT_ENOUGH;
      return;
    }
    ret = qv_get_bytes(&at, &left, out, count);
    if (ret != QV_SUCCESS) return;
    out[count] = '\0';
    if (length != nullptr) *length = count;
  }
};

// The user-information request and the logout carry the same fields: the user id, the session
// id, the byte 4 and the version.
int32_t build_session_request(char *buffer, int32_t capacity, uint32_t sequence, uint16_t command,
                              uint64_t user_id, member_text session_id, member_text version,
                              int32_t *length) {
  // The order of these calls is the layout on the wire; only the command tells the two requests
  // apart.
  Writer w(buffer, capacity);
  w.i64(user_id);
  w.str(session_id);
  w.i8(4);
  w.str(version);
  return w.finish(sequence, command, length);
}

}  // namespace

int32_t member_build_login(char *buffer, int32_t capacity, uint32_t sequence,
                           const member_login_request *r, int32_t *length) {
  Writer w(buffer, capacity);
  w.str(r->account);
  w.i8(int8_t(r->login_kind));
  w.i32(0);
  w.i8(int8_t(r->client_kind));
  w.str(r->version);
  w.str(r->encrypted_password);
  w.str(r->peer_id);
  w.str(r->double_digest);
  return w.finish(sequence, MEMBER_CMD_LOGIN, length);
}

int32_t member_build_user_info(char *buffer, int32_t capacity, uint32_t sequence, uint64_t user_id,
                               member_text session_id, member_text version, int32_t *length) {
  return build_session_request(buffer, capacity, sequence, MEMBER_CMD_USER_INFO, user_id,
                               session_id, version, length);
}

int32_t member_build_vip_login(char *buffer, int32_t capacity, uint32_t sequence, uint64_t user_id,
                               member_text version, int32_t *length) {
  Writer w(buffer, capacity);
  w.i64(user_id);
  w.i8(4);
  w.str(version);
  return w.finish(sequence, MEMBER_CMD_VIP_LOGIN, length);
}

int32_t member_build_logout(char *buffer, int32_t capacity, uint32_t sequence, uint64_t user_id,
                            member_text session_id, member_text version, int32_t *length) {
  return build_session_request(buffer, capacity, sequence, MEMBER_CMD_LOGOUT, user_id, session_id,
                               version, length);
}

int32_t member_build_portal(char *buffer, int32_t capacity, uint32_t sequence, member_text version,
                            member_text server_host, member_text slot0_address, uint16_t slot0_port,
                            int32_t kind, int32_t *length) {
  Writer w(buffer, capacity);
  w.i8(4);
  w.str(version);
  w.str(server_host);
  w.str(slot0_address);
  w.i16(int16_t(slot0_port));
  w.i32(kind);
  return w.finish(sequence, MEMBER_CMD_PORTAL, length);
}

int32_t member_read_login(const char *answer, int32_t length, member_login_answer *out) {
  memset(out, 0, sizeof *out);
  Reader r(answer, length);
  r.i8(&out->result);
  // A non-zero result ends the reading: the call returns QV_SUCCESS with only the result set and
  // the rest zero. Callers must therefore check both the return value and the result.
  if (r.ret != QV_SUCCESS || out->result != 0) return r.ret;
  r.i64(&out->user_id);
  r.str(out->account_name, sizeof out->account_name, &out->account_name_len);
  r.i64(&out->member_number);
  r.i8(&out->name_flag);
  r.str(out->session_id, sizeof out->session_id, &out->session_id_len);
  r.str(out->login_block, sizeof out->login_block, &out->login_block_len);
  r.str(out->picture_url, sizeof out->picture_url, &out->picture_url_len);
  return r.ret;
}

// Fields after the result are read in wire order, including those with no further use here,
// because each one has to be passed to reach the next.
int32_t member_read_user_info(const char *answer, int32_t length, member_user_info_answer *out) {
  memset(out, 0, sizeof *out);
  Reader r(answer, length);
  r.i8(&out->result);
  if (r.ret != QV_SUCCESS || out->result != 0) return r.ret;
  r.str(out->nick_name, sizeof out->nick_name, &out->nick_name_len);
  r.i32(&out->points);
  r.i8(&out->level);
  r.i32(&out->member_figure);
  r.i8(&out->byte1);
  r.str(out->text1, sizeof out->text1);
  r.str(out->text2, sizeof out->text2);
  r.str(out->text3, sizeof out->text3);
  r.i8(&out->byte2);
  r.i8(&out->byte3);
  r.i32(&out->word1);
  r.i32(&out->word2);
  r.str(out->text4, sizeof out->text4);
  return r.ret;
}

int32_t member_read_vip(const char *answer, int32_t length, member_vip_answer *out) {
  memset(out, 0, sizeof *out);
  Reader r(answer, length);
  // This result has 16 bits, where the login and user-information answers have 8; reading one byte
  // would shift all fields after it.
  r.i16(&out->result);
  if (r.ret != QV_SUCCESS || out->result != 0) return r.ret;
  r.i8(&out->vip_flag);
  r.i32(&out->word1);
  r.i16(&out->vip_rank);
  r.i32(&out->word2);
  r.i32(&out->word3);
  r.str(out->text1, sizeof out->text1);
  r.str(out->expiry_date, sizeof out->expiry_date, &out->expiry_date_len);
  r.i8(&out->byte1);
  r.i8(&out->byte2);
  r.i32(&out->word4);
  return r.ret;
}

int32_t member_read_logout(const char *answer, int32_t length, int8_t *result) {
  Reader r(answer, length);
  r.i8(result);
  return r.ret;
}

int32_t member_read_portal(const char *answer, int32_t length, member_portal_answer *out) {
  memset(out, 0, sizeof *out);
  Reader r(answer, length);
  int32_t count = 0;
  r.i32(&count);
  if (r.ret != QV_SUCCESS) return r.ret;
  if (count < 0) return QV_ERR_BUFFER_NOT_ENOUGH;
  // Further entries are ignored, not treated as an error. One slot fewer than the table holds,
  // since slot 0 belongs to the main server.
  if (count > MEMBER_SLOT_COUNT - 1) count = MEMBER_SLOT_COUNT - 1;
  for (int32_t i = 0; i < count && r.ret == QV_SUCCESS; ++i) {
    char dotted[MEMBER_ADDRESS_MAX + 1];
    int16_t port = 0;
    r.str(dotted, sizeof dotted);
    r.i16(&port);
    if (r.ret != QV_SUCCESS) break;
    uint32_t address = 0;
    // One unusable entry rejects the whole answer. Address 0 cannot be allowed because it marks an
    // empty slot.
    if (qv_inet_aton(dotted, &address) != QV_SUCCESS || address == 0 || port == 0)
      return QV_ERR_BUFFER_NOT_ENOUGH;
    out->entries[i].address = address;
    // The port travels as a signed 16-bit value: 40000 is read as -25536, and the cast restores
    // 40000.
    out->entries[i].port = uint16_t(port);
  }
  if (r.ret != QV_SUCCESS) return r.ret;
  // Set last, so the count stays 0 on each error path, even when some entries were already stored.
  out->count = count;
  return QV_SUCCESS;
}
