// The binary messages of the engine's own servers (server hub, peer hub, tracker, statistics
// hubs): the long (20-byte), short (13-byte) and embedded-statistics (20-byte) headers, the
// field encodings of their bodies, the per-builder sequence counters, and the AES body that
// covers everything behind the first 12 bytes of a long or short message.
//
// Every field is little-endian and written or read through the base library's byte cursors:
// integers as they are, strings and blobs as an int32 count and the bytes (no terminator), IPv4
// addresses as their four bytes in network order.
//
// Threads: the functions are plain code on the caller's buffers; the sequence counters are
// atomics, so any thread may draw from them.
#pragma once
#include "common/qv_define.h"

#define SERVER_MSG_LONG_HEADER_LEN 20
#define SERVER_MSG_SHORT_HEADER_LEN 13
#define SERVER_MSG_EMB_HEADER_LEN 20
// Bytes that stay in the clear in front of an encrypted body: version, sequence, length.
#define SERVER_MSG_CLEAR_LEN 12

#define SERVER_MSG_VERSION_LONG 54
#define SERVER_MSG_VERSION_SHORT 65
#define SERVER_MSG_VERSION_EMB 1000

// The builders that own a sequence counter. Each starts at 0 with the process.
enum SERVER_MSG_SEQ_KIND {
  SERVER_MSG_SEQ_SHUB = 0,
  SERVER_MSG_SEQ_PHUB = 1,
  SERVER_MSG_SEQ_TRACKER = 2,
  SERVER_MSG_SEQ_CDN_MANAGER = 3,
  SERVER_MSG_SEQ_REPORTER = 4,
  SERVER_MSG_SEQ_KINDS = 5,
};
// The counter's current value, which is then raised by one.
uint32_t server_msg_next_seq(SERVER_MSG_SEQ_KIND kind);

// Encrypts a complete long or short message in place: the key is the MD5 digest of its first 8
// bytes, AES-128 in ECB mode over every byte from offset 12 with PKCS#7 padding (1 to 16 bytes
// added), and the length word at offset 8 becomes the ciphertext's length. *length is the total
// on entry (12 + the plain length word) and on return (12 + the ciphertext). capacity is the
// buffer's size and must be at least *length + 16. -1 for a null message or length, a message
// shorter than 12 bytes or too small a buffer.
int32_t aes_encrypt(char *message, uint32_t capacity, uint32_t *length);
// Decrypts a received long or short message in place and lowers *length by the padding. A
// message whose length less 12 is not a multiple of 16 is taken as plain: 0, untouched. -1 for
// a null message, one of exactly 12 bytes (no body at all) and a last plaintext byte outside
// 1..16. The length word at offset 8 keeps the ciphertext length as received.
int32_t aes_decrypt(char *message, uint32_t *length);

// Content-Length of the POST that carries an encrypted message whose plain length word is L.
static inline uint32_t server_msg_encrypted_length(uint32_t plain_length_word) {
  return (plain_length_word & ~15u) + 28u;
}

// Frames a POST whose message was built header_room bytes into data (capacity bytes in all):
// encrypts the message when asked, moves it up behind the header_length bytes of header and
// copies the header in front. *total is the framed request's length. -1 when encryption fails;
// data stays the caller's either way.
int32_t server_msg_frame_post(char *data, uint32_t header_room, uint32_t message_length,
                              uint32_t capacity, const char *header, uint32_t header_length,
                              bool encrypt, uint32_t *total);
// The first place text stands in data's length bytes, or null.
const char *server_msg_find_text(const char *data, uint32_t length, const char *text);
// Grows a receive buffer to at least capacity bytes, keeping its first kept bytes. false when
// memory runs out (the old buffer stays).
bool server_msg_grow_buffer(char **buffer, uint32_t *buffer_capacity, uint32_t kept,
                            uint32_t capacity);

// Cursor writers of the compound fields. A blob of count 0 writes only the count. 1424 when the
// cursor has too few bytes left (nothing written).
int32_t sm_set_blob(char **cursor, int32_t *left, const void *data, int32_t count);
int32_t sm_set_ipv4(char **cursor, int32_t *left, uint32_t addr_network_order);
// Long header: version, sequence, length word, 0 (int32), 0 (int16), command (int16).
int32_t sm_set_long_header(char **cursor, int32_t *left, int32_t version, uint32_t seq,
                           int32_t length, int16_t command);
// Short header: version, sequence, length word, command (int8).
int32_t sm_set_short_header(char **cursor, int32_t *left, int32_t version, uint32_t seq,
                            int32_t length, int8_t command);

// Reads a blob's count and points *data at its bytes inside the message (no copy). 1424 when
// the count is negative or runs past what is left.
int32_t sm_get_blob(char **cursor, int32_t *left, const char **data, int32_t *count);
// Skips n bytes; 1424 when fewer are left or n is negative.
int32_t sm_skip(char **cursor, int32_t *left, int32_t n);
