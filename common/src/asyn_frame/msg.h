// Messages of the asynchronous frame: the operation descriptor MSG_INFO that a caller posts, the
// parameter record of each operation, and MSG, the frame's record of one posted operation.
//
// A MSG belongs to the frame thread. While it is handed to a worker thread (state 1 or 2), the
// worker reads and writes its MSG_INFO, its parameter record, its result and its reactor link;
// the hand-over through the reactor's queues orders those accesses. The state byte is shared
// with the workers while they hold the message, so it is atomic and changed only through the
// helpers below.
#pragma once
#include <atomic>

#include "asyn_frame/timer.h"
#include "common/qv_define.h"
#include "interface/qv_socket.h"

// Device types.
#define DEVICE_NONE 0
#define DEVICE_FS 0x200
#define DEVICE_SOCKET_TCP 0x400
#define DEVICE_SOCKET_UDP 0x800

// Operations: device-type bits plus a code in the low byte.
#define OP_NONE 0
#define OP_DNS 1
#define OP_PROXY_CONNECT 0x401
#define OP_ACCEPT 0x402
#define OP_RECV 0x403
#define OP_SEND 0x404
#define OP_RECVFROM 0x805
#define OP_SENDTO 0x806
#define OP_CONNECT 0xC07
#define OP_OPEN 0x208
#define OP_READ 0x209
#define OP_WRITE 0x20A
#define OP_CLOSE 0x20B
#define OP_CODE(op) ((op)&0xFF)
#define OP_CODE_MAX 11

// Callback errors beside the operation's own result.
#define MSG_TIMEOUT (-1)
#define MSG_CANCELLED (-2)
// Notices: -1 repeats until cancelled.
#define MSG_NOTICE_ENDLESS (-1)
#define MSG_TIMEOUT_INFINITE 0xFFFFFFFFu
#define MSG_INFO_CHECK_WORD 2

// The operation descriptor, copied at posting.
struct MSG_INFO {
  uintptr_t _device_id;  // socket, file handle (an open writes it here), or a timer's first word
  uint16_t _check_word;  // every caller sets MSG_INFO_CHECK_WORD; nothing reads it
  uint16_t _device_type;
  uint16_t _operation_type;
  uint16_t _pending_op_count;  // socket completions: operations still registered on the socket
  void *_operation_parameter;
  uintptr_t _user_data;
};

// Runs on the frame thread. errcode: 0, the operation's error, MSG_TIMEOUT (or the process's
// critical error once one is set) or MSG_CANCELLED.
typedef void (*MSG_CALLBACK)(const MSG_INFO *msg_info, int32_t errcode, int32_t notice_count_left,
                             uint32_t elapsed_ms, uint32_t msgid);

// Parameter records, one per operation code; the frame copies the caller's at posting.
struct OP_PARA_DNS {               // code 1
  char *_host_name;                // copied with its terminator
  uint32_t _host_name_buffer_len;  // counting the terminator
  uint32_t *_ip_list;              // the caller's array of IPv4 addresses (network order)
  uint32_t _ip_count;              // in: room, out: found
};
struct OP_PARA_ACCEPT {  // code 2
  int32_t _fd;           // out: the new socket
  QV_SOCKADDR _peer;     // out
};
struct OP_PARA_CONNSOCK_RW {  // codes 3, 4
  char *_buffer;
  uint32_t _expect_len;
  uint32_t _op_count;  // bytes done
  uint32_t _oneshot;   // finish on the first bytes moved
};
struct OP_PARA_NOCONNSOCK_RW {  // codes 5, 6
  char *_buffer;
  uint32_t _expect_len;
  uint32_t _op_count;
  QV_SOCKADDR _sockaddr;
  // A receive's out: the segment size of a run of datagrams received whole (see qv_recvmmsg),
  // 0 for a single datagram.
  uint32_t _segment;
};
struct OP_PARA_SOCKADDR {  // code 7
  QV_SOCKADDR _sockaddr;
};
struct OP_PARA_FSOPEN {  // code 8
  char *_filepath;       // copied with its terminator
  uint32_t _filepath_len;
  uint32_t _open_option;  // bit 0: create
  uint64_t _file_size;    // expected size, 0 for none
  uint64_t *_cur_size;    // receives the file's size
  uint32_t _reserved;
};
struct OP_PARA_FSRW {  // codes 9, 10
  char *_buffer;
  uint32_t _expect_len;
  uint64_t _offset;
  uint32_t _op_count;
  // Code 10: how the write reaches the device (FS_WRITE_*).
  uint32_t _no_flush;
};

// Code 10's _no_flush: 0 flushes after the write; 1 leaves the written bytes in the system's cache
// (the owner flushes the file before it relies on them); 2 does the same and starts writing them
// to the device at once; 3 writes nothing (a length of 0) and flushes the file's written data.
#define FS_WRITE_FLUSHED 0u
#define FS_WRITE_UNFLUSHED 1u
#define FS_WRITE_STARTED 2u
#define FS_WRITE_FLUSH_ONLY 3u

// States (low 7 bits of the state byte).
#define MSG_STATE_IDLE 0
#define MSG_STATE_REGISTERED 1  // handed to a worker
#define MSG_STATE_TAKEN 2       // a worker thread is performing it
#define MSG_STATE_CANCELLED 3
#define MSG_STATE_TIMEOUT 4  // timed out in a worker, or posted with timeout 0
#define MSG_STATE_MASK 0x7F
#define MSG_STATE_LATE_CANCEL 0x80  // a cancel arrived after the timer expired

// What a MSG in the frame's new-message queue asks for.
enum MSG_KIND : uint8_t {
  MSG_KIND_OPERATION = 0,
  MSG_KIND_CANCEL_BY_ID = 1,      // _msg_info._device_id: the message id
  MSG_KIND_CANCEL_BY_DEVICE = 2,  // _msg_info._device_id and _device_type: the socket
};

// Where the frame keeps a live operation.
enum MSG_PLACE : uint8_t {
  MSG_PLACE_NEW = 0,       // posted, not yet armed
  MSG_PLACE_WHEEL,         // in the timing wheel (and perhaps registered with a worker)
  MSG_PLACE_TIMEOUT_LIST,  // expired, waiting for its turn in this pass
  MSG_PLACE_IMMEDIATE,     // on the immediate list
  MSG_PLACE_WORKER,        // out of the wheel, coming back from a worker
  MSG_PLACE_CALLBACK,      // its callback is running
};

struct MSG {
  MSG_CALLBACK _handler;
  MSG_INFO _msg_info;
  uint32_t _msg_id;
  uint32_t _timeout;               // 0 immediate, MSG_TIMEOUT_INFINITE none
  int16_t _notice_count_left;      // -1 endless
  uint8_t _ref_count;              // hand-overs to a worker still outstanding (frame thread)
  std::atomic<uint8_t> _op_state;  // state, plus MSG_STATE_LATE_CANCEL
  int32_t _op_errcode;             // the operation's result, written by the worker
  void *_pending_op_link;          // the reactor's link (socket record, register-queue node)
  uint32_t _timestamp;             // the wheel's clock when armed
  // Frame bookkeeping.
  uint8_t _kind;
  uint8_t _place;
  // Its link into the wheel; _slot is the timer slot: 0..99, -1 no timeout, -3 not in the wheel
  // (then the links chain it on the frame's timeout or immediate list).
  TIMER_ENTRY _timer_entry;
  MSG *_id_next;  // chain of the frame's id table
};

inline uint8_t msg_state(const MSG *msg) {
  return msg->_op_state.load(std::memory_order_acquire) & MSG_STATE_MASK;
}

inline bool msg_late_cancel(const MSG *msg) {
  return (msg->_op_state.load(std::memory_order_acquire) & MSG_STATE_LATE_CANCEL) != 0;
}

// Sets the state and keeps the late-cancel bit.
inline void msg_set_state(MSG *msg, uint8_t state) {
  uint8_t old = msg->_op_state.load(std::memory_order_relaxed);
  while (!msg->_op_state.compare_exchange_weak(
      old, static_cast<uint8_t>((old & MSG_STATE_LATE_CANCEL) | state), std::memory_order_acq_rel,
      std::memory_order_relaxed)) {
  }
}

inline void msg_set_late_cancel(MSG *msg) {
  msg->_op_state.fetch_or(MSG_STATE_LATE_CANCEL, std::memory_order_acq_rel);
}

inline void msg_clear_state(MSG *msg) {
  msg->_op_state.store(0, std::memory_order_release);
}

// Moves the state from `from` to `to` when it is `from` (late-cancel bit kept); false otherwise.
inline bool msg_change_state(MSG *msg, uint8_t from, uint8_t to) {
  uint8_t old = msg->_op_state.load(std::memory_order_relaxed);
  for (;;) {
    if ((old & MSG_STATE_MASK) != from) return false;
    uint8_t next = static_cast<uint8_t>((old & MSG_STATE_LATE_CANCEL) | to);
    if (msg->_op_state.compare_exchange_weak(old, next, std::memory_order_acq_rel,
                                             std::memory_order_relaxed)) {
      return true;
    }
  }
}
