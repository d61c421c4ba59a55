// The P2P data pipe (pipe kind 201) and peer resources (kind 101): one transfer-layer connection
// to one peer that downloads units of one file. The pipe greets the peer with a handshake, learns
// which ranges it holds from its interested response, waits to be unchoked, asks for one
// 16384-byte unit per request with at most 12 requests outstanding, and hands every complete
// unit to its owner (a task's data manager) through the pipe contract. Peers that connect to this
// program are accepted here too (p2p_handle_passive_accept), as pipes of the task whose GCID
// their handshake names. This program only downloads: no data, choke, unchoke, refuse or fin is
// ever written, and nothing is served to peers.
//
// Threads: the engine (frame) thread only. A pipe is freed by p2p_pipe_close, at once when its
// transfer-layer device closes at once, else when the device reports it closed; no callback
// touches the owner after the close. Every failure ends the pipe in state 5 with the code in its
// resource; the owner (the connect manager) then closes it.
#pragma once
#include <deque>

#include "common/speed_calculator.h"
#include "connect_manager/data_pipe.h"
#include "connect_manager/pipe_interface.h"
#include "p2p_data_pipe/p2p_cmd.h"

#define P2P_MAX_OUTSTANDING_REQUESTS 12
#define P2P_KEEPALIVE_MS 120000u
#define P2P_BUFFER_RETRY_MS 1000u
#define P2P_SEND_LISTS 8
#define P2P_DEFAULT_UPLOAD_DATA_NUM 18
#define P2P_ENCAP_TEST_LIMIT 9  // failures counted before the next one switches to the tunnel
#define P2P_FROM_PASSIVE 4

// A peer: the common resource head, then what the pipe needs to reach it.
struct P2P_RESOURCE {
  RESOURCE _base;  // must stay first
  uint8_t _gcid[20];
  uint64_t _file_size;
  uint32_t _ip;  // network order
  uint16_t _tcp_port;
  uint16_t _udp_port;
  char _peerid[17];
  uint8_t _capability;
  uint8_t _level;
  uint8_t _from;
};

struct P2P_SEND_ENTRY {
  char *_buffer;
  uint32_t _length;
};

// The socket side of a pipe: command framing, the unit being received, the sending queue.
struct P2P_SOCKET_DEVICE {
  char *_cmd_buffer;
  uint32_t _cmd_capacity;
  uint32_t _cmd_received;
  uint32_t _cmd_total;
  uint32_t _phase;
  uint32_t _pos_check;  // 1 while received data lies where the unit expects it
  char *_unit_buffer;
  uint32_t _unit_buffer_len;
  uint32_t _unit_filled;
  uint32_t _unit_expected;
  uint32_t _data_len;  // data bytes of the request response being read
  uint64_t _data_pos;
  bool _discarding;  // the data goes to the scratch buffer, not to a unit
  char *_scratch;    // for data that is dropped and the 25 trailing bytes
  std::deque<P2P_SEND_ENTRY> _queue[P2P_SEND_LISTS];
  bool _queue_ready;
  bool _in_flight;
  SPEED_CALCULATOR _speed;
  uint32_t _buffer_timer;
  uint32_t _keepalive_timer;
};

struct P2P_DATA_PIPE {
  PIPE_INFO _data_pipe;  // the contract's head; must stay first
  P2P_SOCKET_DEVICE _socket;
  ptl_device *_device;
  P2P_RESOURCE *_resource;
  uint32_t _connection_id;
  uint8_t _peer_public;
  uint32_t _peer_version;
  uint32_t _ever_unchoked;
  uint32_t _cancel_pending;
  std::deque<uint32_t> _outstanding;  // first unit of each request sent and not answered
  uint32_t _handshake_last;
  bool _closing;  // closed by the owner; freed when the device has closed
};

int32_t init_p2p_module(void);
int32_t uninit_p2p_module(void);

int32_t p2p_resource_create(RESOURCE **resource, const char *peerid, const uint8_t *gcid,
                            uint64_t file_size, uint8_t capability, uint32_t ip, uint16_t tcp_port,
                            uint16_t udp_port, uint8_t level, uint8_t from);
// -1 unless kind 101; frees and clears the pointer.
int32_t p2p_resource_destroy(RESOURCE **resource);
// -1 unless both are peers; 1 when GCID, size and peer id (ignoring case) are equal, else 0.
int32_t is_peer_res_equal(RESOURCE *a, RESOURCE *b);
// Both peers: copies capability, level, address and ports; 1, else 0.
int32_t p2p_resource_copy_lack_info(RESOURCE *to, RESOURCE *from);
uint8_t p2p_get_capability(RESOURCE *resource);
uint8_t p2p_get_res_level(RESOURCE *resource);
uint8_t p2p_get_from(RESOURCE *resource);
int32_t p2p_is_cdn_resource(RESOURCE *resource);

// device: an accepted transfer-layer device to adopt, or null to make one.
int32_t p2p_pipe_create(void *owner, RESOURCE *resource, PIPE_INFO **pipe, void *device);
int32_t p2p_pipe_open(PIPE_INFO *pipe);
int32_t p2p_pipe_change_ranges(PIPE_INFO *pipe, const RANGE *range, uint32_t cancel_flag);
int32_t p2p_pipe_close(PIPE_INFO *pipe);
uint32_t p2p_pipe_get_speed(PIPE_INFO *pipe);
int32_t p2p_is_ever_unchoke(PIPE_INFO *pipe);

// The transfer layer's acceptor: the first command of an accepted connection.
int32_t p2p_handle_passive_accept(PTL_ACCEPT_RECORD *record, char *cmd, uint32_t len);

// Pipes made and not yet freed (the engine's stop waits for 0).
uint32_t p2p_pipe_live_count(void);
