// Inner records of the reliable-UDP transport, shared by its files.
#pragma once
#include <cstdint>
#include <map>

#include "p2p_transfer_layer/udt/udt_interface.h"

// Holds the state of one reliable-UDP connection, with the packet records and calls through which
// the transport works on it. Outgoing datagrams are records chained in two first-in, first-out
// lists; received ones sit in a map ordered by stream position. One timer serves the handshake and
// later the periodic tick, and results for the owner wait in one notice slot per kind. Sequence
// numbers wrap at 32 bits, so they are compared by signed difference, which holds while the two
// lie less than 2^31 apart.
inline bool udt_seq_lt(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
// With a = 0xFFFFFFFF and b = 1 the difference is -2, so a counts as earlier although it is the
// larger number; a plain comparison would order them wrongly after a wrap.
inline bool udt_seq_le(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) <= 0; }
inline bool udt_seq_gt(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }
inline bool udt_seq_ge(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) >= 0; }

#define UDT_SYN_PERIOD_MS 4000u
#define UDT_SYN_MAX_RETRY 10u
#define UDT_TICK_MS 30u
#define UDT_KEEPALIVE_MS 15000u
// Twelve keepalive periods of 15 s, so a few lost keepalives do not make an idle peer look silent.
#define UDT_SILENCE_MS 180000u
#define UDT_SEND_DONE_PACKETS 7u

struct UDT_CONGESTION {
  uint32_t _mss;
  uint32_t _window;     // bytes
  uint32_t _threshold;  // bytes
};

struct UDT_RTT {
  int32_t _srtt;
  int32_t _variance;
  int32_t _rto;
  uint32_t _timeout_passes;
  uint32_t _backoff;
  bool _first_sample;
};

struct UDT_SEND_RECORD {
  char *_buffer;  // the datagram: header, then payload
  uint32_t _len;
  uint32_t _seq;
  uint32_t _payload_len;
  uint32_t _retransmits;
  uint32_t _repeated_acks;
  uint32_t _send_time;
  uint32_t _packet_no;
  UDT_SEND_RECORD *_next;
};

struct UDT_RECV_RECORD {
  uint32_t _seq;
  char *_udp_buffer;  // the pooled UDP buffer it lives in
  const char *_payload;
  uint32_t _payload_len;
  uint32_t _packet_no;
};

// The links run through the records, so a record can be in one list at a time. _head and _tail are
// null together, exactly when _count is 0. There is no destructor: records still in a list must be
// freed by its user.
struct UDT_SEND_LIST {
  UDT_SEND_RECORD *_head = nullptr;
  UDT_SEND_RECORD *_tail = nullptr;
  uint32_t _count = 0;
  void push(UDT_SEND_RECORD *r) {
    r->_next = nullptr;
    if (_tail != nullptr) {
      _tail->_next = r;
    } else {
      _head = r;
    }
    _tail = r;
    ++_count;
  }
  UDT_SEND_RECORD *pop() {
    UDT_SEND_RECORD *r = _head;
    if (r == nullptr) return nullptr;
    _head = r->_next;
    // Without this the next push would link through a record already handed out, and _head would
    // stay null.
    if (_head == nullptr) _tail = nullptr;
    --_count;
    r->_next = nullptr;
    return r;
  }
};

// Owner notifications waiting as posted messages.
enum UDT_NOTICE { UDT_NOTICE_CONNECT = 0, UDT_NOTICE_SEND, UDT_NOTICE_RECV, UDT_NOTICE_ERROR,
                  // UDT_NOTICE_COUNT stays last: it sizes the per-notice arrays of udt_device,
                  // which the other values index.
                  UDT_NOTICE_COUNT };

// Goes from UDT_STATE_NEW to SYN_SENT (active) or SYN_RECVED (passive), then to CONNECTED; CLOSED
// follows a failed connect, a reset or a close. Timer messages carry its address as a plain
// number, so its timers must be cancelled before it is deleted.
struct udt_device {
  UDT_KEY _key;
  int32_t _state;
  ptl_device *_owner;
  uint32_t _syn_retry;
  uint32_t _peer_ip;  // network order, 0 while unknown
  uint16_t _peer_port;
  uint32_t _usable_window;
  uint32_t _peer_window;
  uint32_t _own_window;
  uint32_t _last_advertised_window;
  // Until udt_complete_connect this is the sequence of our own SYN, left unchanged so that repeats
  // carry the same one.
  uint32_t _next_send_seq;
  uint32_t _send_base;
  uint32_t _next_recv_seq;
  // Null, like _rtt, until udt_complete_connect allocates both.
  UDT_CONGESTION *_cc;
  UDT_RTT *_rtt;
  UDT_SEND_LIST _waiting;
  UDT_SEND_LIST _sent;
  // current receive
  int32_t _recv_kind;
  int32_t _recv_kind_done;  // the kind of the receive whose notice is pending
  char *_recv_buffer;
  uint32_t _recv_len;
  uint32_t _recv_filled;
  uint32_t _delivered_seq;
  int64_t _delivered_pos;  // the delivered sequence as a stream position that does not wrap
  // receive set by stream position (sequence unwrapped around the delivered sequence)
  std::map<int64_t, UDT_RECV_RECORD *> *_recv_set;
  // The one repeating timer: the 4000 ms SYN period while connecting, the 30 ms tick once
  // connected, 0 when none is set.
  uint32_t _timer_id;
  bool _in_tick_timer;
  bool _ack_due;
  uint32_t _ack_deadline;
  uint32_t _last_recv_time;
  uint32_t _last_send_time;
  uint32_t _next_packet_no;
  uint32_t _expected_packet_no;
  uint32_t _highest_packet_no;
  uint32_t _highest_peer_seq;
  bool _owner_send_waiting;
  uint32_t _owner_send_len;
  bool _silence_reported;
  // Timer id of the posted notice, 0 when none is pending; the code and length at the same index
  // belong to it.
  uint32_t _notice_id[UDT_NOTICE_COUNT];
  int32_t _notice_code[UDT_NOTICE_COUNT];
  uint32_t _notice_len[UDT_NOTICE_COUNT];
  int32_t _error_kind;  // for UDT_NOTICE_ERROR: the receive kind whose callback reports it
};

// Shared by the files of the transport.
extern bool g_udt_buffers_low;
uint32_t udt_now(void);
void udt_post_notice(udt_device *device, UDT_NOTICE notice, int32_t code, uint32_t len,
                     int32_t error_kind = PTL_RECV_CMD);
// Leaves the device in UDT_STATE_CLOSED when memory runs out, so a caller must check _state before
// going on.
void udt_complete_connect(udt_device *device);
void udt_start_tick(udt_device *device);
void udt_stop_timer(udt_device *device);
int32_t udt_send_datagram(const char *data, uint32_t len, uint32_t ip, uint16_t port);
void udt_send_ack(udt_device *device);
void udt_send_ctrl(udt_device *device, uint8_t type);
bool udt_address_matches(const udt_device *device, uint32_t ip, uint16_t port);
// sending
void udt_send_from_waiting(udt_device *device);
void udt_update_usable_window(udt_device *device);
void udt_check_send_done(udt_device *device);
int32_t udt_handle_ack_fields(udt_device *device, uint32_t peer_seq, uint32_t ack, uint32_t window,
                              uint32_t echo, bool has_echo, uint32_t bitmap_base,
                              const uint8_t *bitmap, uint32_t bits);
void udt_retransmit_timeouts(udt_device *device);
void udt_free_send_lists(udt_device *device);
// receiving
void udt_deliver(udt_device *device);
void udt_free_recv_set(udt_device *device);
// congestion control and RTT
void udt_cc_init(UDT_CONGESTION *cc);
void udt_cc_grow(UDT_CONGESTION *cc);
void udt_cc_loss_repeated_ack(UDT_CONGESTION *cc);
void udt_cc_loss_timeout(UDT_CONGESTION *cc);
uint32_t udt_cc_window(const UDT_CONGESTION *cc);
void udt_rtt_init(UDT_RTT *rtt);
void udt_rtt_update(UDT_RTT *rtt, uint32_t sample);
void udt_rtt_timeout_pass(UDT_RTT *rtt);
void udt_rtt_acked_fresh(UDT_RTT *rtt);
uint32_t udt_rtt_timeout(const UDT_RTT *rtt);

// ---- packets (udt_packet.cpp) ----
#define UDT_SYN_LEN 33
#define UDT_CTRL_LEN 13
#define UDT_ACK_HEADER_LEN 37

// The ports are as the sender sees them, so the receiver swaps them to find its device: own 4000
// and remote 5000 belong to the device with local port 5000 and remote port 4000.
struct UDT_CTRL_CMD {  // reset and keepalive
  uint16_t _own_port;
  uint16_t _remote_port;
  uint32_t _hash;
};

struct UDT_ACK_CMD {
  uint16_t _own_port;
  uint16_t _remote_port;
  uint32_t _hash;
  uint32_t _window;
  uint32_t _seq;   // the sender's next send sequence
  uint32_t _ack;   // cumulative
  uint32_t _echo;  // highest sequence the sender saw from us
  uint32_t _bitmap_base;
  uint32_t _bits;
  const uint8_t *_bitmap;
};

struct UDT_DATA_CMD {
  uint16_t _own_port;
  uint16_t _remote_port;
  uint32_t _hash;
  uint32_t _seq;
  uint32_t _ack;
  uint32_t _window;
  uint32_t _payload_len;
  uint32_t _packet_no;
  const char *_payload;
};

// Builders write into the caller's buffer of the packet's size (ack: 37 + ceil(bits / 8)).
void udt_build_syn(char *out, int32_t is_answer, uint16_t own_port, uint16_t remote_port,
                   uint32_t hash, uint32_t seq, uint32_t ack, uint32_t window);
void udt_build_ctrl(char *out, uint8_t type, uint16_t own_port, uint16_t remote_port,
                    uint32_t hash);
void udt_build_ack(char *out, const UDT_ACK_CMD *ack);
void udt_write_data_header(char *out, const UDT_DATA_CMD *data);
// Readers: 0 or -1.
int32_t udt_extract_syn(const char *data, uint32_t len, UDT_SYN_CMD *syn);
int32_t udt_extract_ctrl(const char *data, uint32_t len, UDT_CTRL_CMD *cmd);
int32_t udt_extract_ack(const char *data, uint32_t len, UDT_ACK_CMD *ack);
int32_t udt_extract_data(const char *data, uint32_t len, UDT_DATA_CMD *cmd);
