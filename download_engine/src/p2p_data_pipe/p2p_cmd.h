// The peer command protocol: the byte layout of every command two peers exchange over one
// transfer-layer connection, the builders of the commands this program writes (it only
// downloads: handshake, handshake response, interested, interested response, keepalive,
// request, cancel, cancel response, fin response) and the readers of those it receives.
//
// Every command starts with a 9-byte header {int32 version, int32 body length, int8 type}; the
// body length counts the type byte and what follows, so a command is body length + 8 bytes.
// Integers are little-endian; texts and identifiers are an int32 count and raw bytes.
//
// Builders take a buffer from the transfer layer (ptl_malloc_cmd_buffer: 33 bytes reserved
// ahead on a reliable-UDP device, none on TCP) and answer 0, or the failure of the allocation or
// of a write (the buffer is then freed). *length covers the reserve.
//
// Readers answer 0 or 11276 (malformed), except the interested-response entry reader (1424 when
// an entry runs past the end) and the header check (-1).
//
// Threads: none of their own; pure functions over the given bytes.
#pragma once
#include "common/qv_define.h"
#include "p2p_transfer_layer/ptl_interface.h"

#define P2P_PROTOCOL_VERSION 62
#define P2P_CMD_HEADER_LEN 9
#define P2P_CMD_MAX_LEN 65536  // a longer command is an error
#define P2P_MIN_VERSION 51     // a version below is an error
#define P2P_PRODUCT_ID 339967
#define P2P_OWN_CAPABILITY 105
#define P2P_EXTRA_MAX 255
#define P2P_MAX_DATA_LEN 65536
#define P2P_DATA_TRAILER_LEN 25  // after the data, from a peer of version 58 or more
#define P2P_ADDRESS_MAX 23

// Command types.
#define P2P_CMD_HANDSHAKE 100
#define P2P_CMD_HANDSHAKE_RESP 101
#define P2P_CMD_INTERESTED 102
#define P2P_CMD_INTERESTED_RESP 103
#define P2P_CMD_NOT_INTERESTED 104
#define P2P_CMD_KEEPALIVE 105
#define P2P_CMD_REQUEST 106
#define P2P_CMD_REQUEST_RESP 107
#define P2P_CMD_CANCEL 108
#define P2P_CMD_CANCEL_RESP 109
#define P2P_CMD_REFUSE 112
#define P2P_CMD_CHOKE 113
#define P2P_CMD_UNCHOKE 114
#define P2P_CMD_FIN 115
#define P2P_CMD_FIN_RESP 116

// Handshake response results.
#define P2P_HANDSHAKE_ACCEPTED 0
#define P2P_HANDSHAKE_BUSY 106
#define P2P_HANDSHAKE_ANSWER_REFUSED 105  // what this program answers a handshake on its own pipe

// Errors.
#define P2P_ERR_HANDSHAKE_REFUSED 11269
#define P2P_ERR_REQUEST_REFUSED 11270
#define P2P_ERR_HANDSHAKE_BUSY 11271
#define P2P_ERR_REFUSED 11272
#define P2P_ERR_MALFORMED 11276
#define P2P_ERR_UPLOAD_QUEUE_FULL 11280
#define P2P_ERR_FIELD_SHORT 1424

struct P2P_CMD_HEADER {
  int32_t _version;
  int32_t _body_len;
  uint8_t _type;
};

struct HANDSHAKE_CMD {
  P2P_CMD_HEADER _header;
  uint32_t _connection_id;
  uint8_t _gcid[20];
  uint64_t _file_size;
  char _peerid[17];
  char _address[P2P_ADDRESS_MAX + 1];  // dotted IPv4 text
  uint32_t _tcp_port;
  uint32_t _product_id;
  uint8_t _public_flag;
  uint32_t _capability;
  uint32_t _extra_len;
};

struct HANDSHAKE_RESP_CMD {
  P2P_CMD_HEADER _header;
  uint8_t _result;
  char _peerid[17];
  uint32_t _product_id;
  uint8_t _public_flag;
  uint32_t _capability;
  uint32_t _extra_len;
};

// The interested response's head; the caller walks the entries from _cursor with
// p2p_read_range_entry.
struct INTERESTED_RESP_CMD {
  P2P_CMD_HEADER _header;
  int32_t _range_count;
  char *_cursor;
  int32_t _left;
};

struct REQUEST_CMD {
  uint64_t _position;
  uint64_t _length;
};

// The part of a request response before its data.
struct REQUEST_RESP_CMD {
  P2P_CMD_HEADER _header;
  uint8_t _result;
  uint64_t _position;  // 0 from a peer of version 53 or less
  uint32_t _data_len;
};

// The header of a received command: -1 for a version of 50 or less, a command longer than
// 65536 bytes or shorter than its header; else 0 with the header and *total = body + 8.
int32_t p2p_check_cmd_header(const char *bytes, P2P_CMD_HEADER *header, uint32_t *total);

int32_t build_handshake_cmd(char **buffer, uint32_t *length, ptl_device *device,
                            const HANDSHAKE_CMD *cmd);
int32_t build_handshake_resp_cmd(char **buffer, uint32_t *length, ptl_device *device,
                                 const HANDSHAKE_RESP_CMD *cmd);
int32_t build_interested_cmd(char **buffer, uint32_t *length, ptl_device *device);
int32_t build_interested_resp_cmd(char **buffer, uint32_t *length, ptl_device *device);
int32_t build_request_cmd(char **buffer, uint32_t *length, ptl_device *device,
                          const REQUEST_CMD *cmd);
int32_t build_keepalive_cmd(char **buffer, uint32_t *length, ptl_device *device);
int32_t build_cancel_cmd(char **buffer, uint32_t *length, ptl_device *device);
int32_t build_cancel_resp_cmd(char **buffer, uint32_t *length, ptl_device *device);
int32_t build_fin_resp_cmd(char **buffer, uint32_t *length, ptl_device *device);

int32_t extract_handshake_cmd(char *bytes, uint32_t length, HANDSHAKE_CMD *cmd);
// A non-zero result stops the reading: 11271 for 106, else 11269 (the result is kept).
int32_t extract_handshake_resp_cmd(char *bytes, uint32_t length, HANDSHAKE_RESP_CMD *cmd);
int32_t extract_interested_resp_cmd(char *bytes, uint32_t length, INTERESTED_RESP_CMD *cmd);
// One entry: a byte whose low four bits give p and high four bits q, then p bytes of start and
// q bytes of length, least significant first. 1424 when it runs past the end.
int32_t p2p_read_range_entry(char **cursor, int32_t *left, uint64_t *start, uint64_t *length);
// The header, result and (version > 53) position and data length; for version 53 or less the
// data length is the body length minus 2. A non-zero result is 11270.
int32_t extract_request_resp_cmd(char *bytes, uint32_t length, REQUEST_RESP_CMD *cmd);
int32_t extract_cancel_resp_cmd(char *bytes, uint32_t length, P2P_CMD_HEADER *cmd);
