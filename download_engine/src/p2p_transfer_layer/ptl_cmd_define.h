// The transfer layer's datagrams: their type codes, the records the builders take and the
// readers fill, and the layer's error codes. Every datagram starts with an int32 version (this
// program writes 59) and an int8 type; integers are little-endian, peer ids travel as an int32
// count of 16 and 16 characters, IPv4 addresses as their four bytes in network order.
#pragma once
#include "common/qv_define.h"

#define PTL_VERSION 59
#define PTL_MIN_VERSION 50
#define PTL_PEERID_LEN 16

// Datagram types.
#define PTL_GET_PEERSN 0
#define PTL_GET_MYSN 1
#define PTL_PING_SN 2
#define PTL_ICALLSOMEONE 3
#define PTL_SOMEONECALLYOU 4
#define PTL_PUNCH_HOLE 5
#define PTL_SYN 6
#define PTL_RESET 7
#define PTL_NAT_KEEPALIVE 8
#define PTL_IGNORED_9 9
#define PTL_SN2NN_LOGOUT 11
#define PTL_ADVANCE_ACK 17
#define PTL_ADVANCE_DATA 18
#define PTL_IGNORED_111 111
#define PTL_BROKER2_REQ 130
#define PTL_BROKER2 131
#define PTL_TRANSFER_LAYER_CONTROL 132
#define PTL_TRANSFER_LAYER_CONTROL_RESP 133
#define PTL_UDP_BROKER_REQ 134
#define PTL_UDP_BROKER 135
#define PTL_ICALLSOMEONE_RESP 252
#define PTL_PING_SN_RESP 253
#define PTL_GET_MYSN_RESP 254
#define PTL_GET_PEERSN_RESP 255

// Sizes as written.
#define PTL_GET_PEERSN_LEN 25
#define PTL_GET_MYSN_LEN 29
#define PTL_GET_MYSN_LEAVING_LEN 49
#define PTL_PING_SN_LEN 39
#define PTL_ICALLSOMEONE_LEN 61
#define PTL_PUNCH_HOLE_LEN 29
#define PTL_BROKER2_REQ_LEN 35
#define PTL_UDP_BROKER_REQ_LEN 55
#define PTL_TRANSFER_LAYER_CONTROL_LEN 21
#define PTL_TRANSFER_LAYER_CONTROL_RESP_LEN 13

// Error codes of the transfer layer.
#define PTL_ERR_BAD_VERSION 17708
#define PTL_ERR_BAD_TYPE 17808
#define PTL_ERR_SHORT_PEERSN_RESP 11276
#define PTL_ERR_PEER_RESET 17408
#define PTL_ERR_PEER_SILENT 17508
#define PTL_ERR_TCP_CONNECT 17608
#define PTL_ERR_PEER_NOT_THERE 17908
#define PTL_ERR_PEERSN_UNKNOWN 18008
#define PTL_ERR_CONNECT 11279
#define PTL_ERR_TCP_CLOSING 11267
#define PTL_ERR_FAILED (-1)
#define PTL_ERR_STOPPED (-2)

struct GET_PEERSN_CMD {
  char _peerid[PTL_PEERID_LEN];  // sought
};

struct GET_MYSN_CMD {
  char _peerid[PTL_PEERID_LEN];  // own
  int32_t _leaving;              // 1: the node asks again after losing its super node
  char _left_peerid[PTL_PEERID_LEN];
};

struct PING_SN_CMD {
  char _peerid[PTL_PEERID_LEN];
};

struct ICALLSOMEONE_CMD {
  char _peerid[PTL_PEERID_LEN];         // own
  char _remote_peerid[PTL_PEERID_LEN];  // to be reached
  uint16_t _virtual_port;
};

struct SOMEONECALLYOU_CMD {
  char _peerid[PTL_PEERID_LEN];  // caller's
  uint32_t _ip;                  // network order
  uint16_t _udp_port;
  uint16_t _virtual_port;
  uint16_t _udp_port2;
  uint16_t _udp_port3;
};

struct PUNCH_HOLE_CMD {
  char _peerid[PTL_PEERID_LEN];
  uint16_t _own_virtual_port;
  uint16_t _remote_virtual_port;
};

struct SN2NN_LOGOUT_CMD {
  char _peerid[PTL_PEERID_LEN];
};

struct BROKER2_REQ_CMD {
  uint32_t _broker_seq;
  uint32_t _ip;  // own, network order
  uint16_t _tcp_port;
  char _peerid[PTL_PEERID_LEN];  // to be reached
};

struct BROKER2_CMD {
  uint32_t _broker_seq;
  uint32_t _ip;  // requester's
  uint16_t _tcp_port;
};

struct UDP_BROKER_REQ_CMD {
  uint32_t _broker_seq;
  uint32_t _ip;
  uint16_t _udp_port;
  char _remote_peerid[PTL_PEERID_LEN];  // to be reached
  char _peerid[PTL_PEERID_LEN];         // own
};

struct UDP_BROKER_CMD {
  uint32_t _broker_seq;
  uint32_t _ip;
  uint16_t _udp_port;
  char _peerid[PTL_PEERID_LEN];  // requester's
};

struct TRANSFER_LAYER_CONTROL_CMD {
  uint32_t _broker_seq;
  uint64_t _header_hash;
};

struct TRANSFER_LAYER_CONTROL_RESP_CMD {
  int32_t _result;  // 1: a broker request with that number is waiting
};

struct ICALLSOMEONE_RESP_CMD {
  int32_t _version;
  char _peerid[PTL_PEERID_LEN];
  char _remote_peerid[PTL_PEERID_LEN];  // the one that was to be reached
  int8_t _found;
  uint32_t _ip;
  uint16_t _udp_port;
  uint16_t _virtual_port;  // echoed
  uint16_t _udp_port2;
  uint16_t _udp_port3;  // 0 from a node of version 58 or below
};

struct PING_SN_RESP_CMD {
  char _peerid[PTL_PEERID_LEN];
};

struct GET_MYSN_RESP_CMD {
  int8_t _result;  // 1: a super node is given
  int32_t _count;
  char _peerid[PTL_PEERID_LEN];
  uint32_t _ip;
  uint16_t _udp_port;
};

struct GET_PEERSN_RESP_CMD {
  int32_t _version;
  int8_t _found;
  char _sn_peerid[PTL_PEERID_LEN];
  uint32_t _ip;
  uint16_t _udp_port;
  char _peerid[PTL_PEERID_LEN];  // sought (version above 50)
};
