// Server message headers, field writers and the AES body.
#include "res_query/server_message.h"

#include <atomic>
#include <cstring>

#include "common/aes.h"
#include "common/md5.h"
#include "common/mempool_old.h"
#include "common/qv_bytebuffer.h"

namespace {

// Builds and takes apart binary server messages in buffers the caller owns. The cursor writers and
// readers advance a pointer while lowering the count of bytes left; a finished message can then be
// encrypted in place and framed behind an HTTP header, and a received one decrypted before its
// fields are read. Version and sequence must be final before encryption, because the key is
// derived from them. The sequence counters are the only state kept between calls.
std::atomic<uint32_t> g_seq[SERVER_MSG_SEQ_KINDS];

// The per-message key: MD5 of version and sequence number, the bytes that travel in the clear.
void message_key(const char *message, AES_CTX *ctx) {
  MD5_CTX md5;
  uint8_t key[MD5_DIGEST_SIZE];
  md5_initialize(&md5);
  md5_update(&md5, message, 8);
  md5_finish(&md5, key);
  aes_init(ctx, 16, key);
}

void put_le32(char *at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

uint32_t server_msg_next_seq(SERVER_MSG_SEQ_KIND kind) {
  if (kind < 0 || kind >= SERVER_MSG_SEQ_KINDS) return 0;
  // fetch_add returns the value before the increment, so threads drawing from one kind get
  // distinct numbers until the counter wraps at 2^32. Relaxed order is enough because no other
  // data is published through it.
  return g_seq[kind].fetch_add(1, std::memory_order_relaxed);
}

int32_t aes_encrypt(char *message, uint32_t capacity, uint32_t *length) {
  if (message == nullptr || length == nullptr || *length < SERVER_MSG_CLEAR_LEN) return -1;
  // Comparing before subtracting keeps the unsigned difference from wrapping. A full spare block
  // is required even when the padding will be shorter.
  if (capacity < *length || capacity - *length < AES_BLOCK_SIZE) return -1;
  uint32_t plain = *length - SERVER_MSG_CLEAR_LEN;
  // A body already on a block boundary gains a whole block, so the last byte is always a pad
  // count: 20 bytes get 12 and become 32, while 32 get 16 and become 48.
  uint32_t pad = AES_BLOCK_SIZE - plain % AES_BLOCK_SIZE;
  uint32_t cipher = plain + pad;
  char *body = message + SERVER_MSG_CLEAR_LEN;
  memset(body + plain, static_cast<int>(pad), pad);
  AES_CTX ctx;
  message_key(message, &ctx);
  for (uint32_t at = 0; at < cipher; at += AES_BLOCK_SIZE) {
    uint8_t *block = reinterpret_cast<uint8_t *>(body + at);
    aes_cipher(&ctx, block, block);
  }
  // The key covers only bytes 0 to 7, so rewriting the length word at offset 8 leaves the receiver
  // able to derive the same key.
  put_le32(message + 8, cipher);
  *length = SERVER_MSG_CLEAR_LEN + cipher;
  return QV_SUCCESS;
}

int32_t aes_decrypt(char *message, uint32_t *length) {
  if (message == nullptr || length == nullptr) return -1;
  if (*length < SERVER_MSG_CLEAR_LEN) return QV_SUCCESS;
  uint32_t cipher = *length - SERVER_MSG_CLEAR_LEN;
  if (cipher % AES_BLOCK_SIZE != 0) return QV_SUCCESS;
  if (cipher == 0) return -1;
  AES_CTX ctx;
  message_key(message, &ctx);
  char *body = message + SERVER_MSG_CLEAR_LEN;
  for (uint32_t at = 0; at < cipher; at += AES_BLOCK_SIZE) {
    uint8_t *block = reinterpret_cast<uint8_t *>(body + at);
    aes_invcipher(&ctx, block, block);
  }
  uint8_t pad = static_cast<uint8_t>(body[cipher - 1]);
  // The blocks were decrypted in place by now, so this failure leaves the body changed and *length
  // as it was.
  if (pad < 1 || pad > AES_BLOCK_SIZE) return -1;
  *length -= pad;
  return QV_SUCCESS;
}

int32_t server_msg_frame_post(char *data, uint32_t header_room, uint32_t message_length,
                              uint32_t capacity, const char *header, uint32_t header_length,
                              bool encrypt, uint32_t *total) {
  // The move comes before the header copy because a header longer than header_room would overwrite
  // the message's start: with room 100 and a header of 120, bytes 100 to 119 are still message.
  // The two ranges may overlap, hence memmove.
  memmove(data + header_length, data + header_room, message_length);
  uint32_t length = message_length;
  if (encrypt && aes_encrypt(data + header_length, capacity - header_length, &length) != 0) {
    return -1;
  }
  memcpy(data, header, header_length);
  *total = header_length + length;
  return QV_SUCCESS;
}

const char *server_msg_find_text(const char *data, uint32_t length, const char *text) {
  size_t n = strlen(text);
  for (uint32_t i = 0; i + n <= length; ++i) {
    if (memcmp(data + i, text, n) == 0) return data + i;
  }
  return nullptr;
}

bool server_msg_grow_buffer(char **buffer, uint32_t *buffer_capacity, uint32_t kept,
                            uint32_t capacity) {
  if (*buffer_capacity >= capacity) return true;
  char *bigger = nullptr;
  if (qv_malloc(capacity, reinterpret_cast<void **>(&bigger)) != 0) return false;
  if (*buffer != nullptr) {
    memcpy(bigger, *buffer, kept);
    qv_free(*buffer);
  }
  *buffer = bigger;
  *buffer_capacity = capacity;
  return true;
}

int32_t sm_set_blob(char **cursor, int32_t *left, const void *data, int32_t count) {
  if (count < 0 || (count > 0 && data == nullptr)) return QV_ERR_INVALID_ARGUMENT;
  // Room for count and bytes is checked together, so a blob is never half written; subtracting 4
  // from *left avoids overflowing a large count.
  if (*left < 4 || *left - 4 < count) return QV_ERR_BUFFER_NOT_ENOUGH;
  qv_set_int32_to_lt(cursor, left, count);
  if (count > 0) qv_set_bytes(cursor, left, static_cast<const char *>(data), count);
  return QV_SUCCESS;
}

int32_t sm_set_ipv4(char **cursor, int32_t *left, uint32_t addr_network_order) {
  char bytes[4];
  memcpy(bytes, &addr_network_order, 4);
  return qv_set_bytes(cursor, left, bytes, 4);
}

int32_t sm_set_long_header(char **cursor, int32_t *left, int32_t version, uint32_t seq,
                           int32_t length, int16_t command) {
  if (*left < SERVER_MSG_LONG_HEADER_LEN) return QV_ERR_BUFFER_NOT_ENOUGH;
  qv_set_int32_to_lt(cursor, left, version);
  qv_set_int32_to_lt(cursor, left, static_cast<int32_t>(seq));
  qv_set_int32_to_lt(cursor, left, length);
  qv_set_int32_to_lt(cursor, left, 0);
  qv_set_int16_to_lt(cursor, left, 0);
  qv_set_int16_to_lt(cursor, left, command);
  return QV_SUCCESS;
}

int32_t sm_set_short_header(char **cursor, int32_t *left, int32_t version, uint32_t seq,
                            int32_t length, int8_t command) {
  if (*left < SERVER_MSG_SHORT_HEADER_LEN) return QV_ERR_BUFFER_NOT_ENOUGH;
  qv_set_int32_to_lt(cursor, left, version);
  qv_set_int32_to_lt(cursor, left, static_cast<int32_t>(seq));
  qv_set_int32_to_lt(cursor, left, length);
  qv_set_int8(cursor, left, command);
  return QV_SUCCESS;
}

int32_t sm_get_blob(char **cursor, int32_t *left, const char **data, int32_t *count) {
  char *start = *cursor;
  int32_t start_left = *left;
  int32_t n = 0;
  QV_CHECK_VALUE(qv_get_int32_from_lt(cursor, left, &n));
  // The count was already consumed, so both cursor values are put back and a failed read leaves
  // the caller where it began.
  if (n < 0 || n > *left) {
    *cursor = start;
    *left = start_left;
    return QV_ERR_BUFFER_NOT_ENOUGH;
  }
  *data = *cursor;
  *count = n;
  *cursor += n;
  *left -= n;
  return QV_SUCCESS;
}

int32_t sm_skip(char **cursor, int32_t *left, int32_t n) {
  if (n < 0 || n > *left) return QV_ERR_BUFFER_NOT_ENOUGH;
  *cursor += n;
  *left -= n;
  return QV_SUCCESS;
}
