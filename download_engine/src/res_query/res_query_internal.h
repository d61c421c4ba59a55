// Shared inside the hub-query module: the device and command records, the queue and the answer
// readers. Frame thread only.
#pragma once
#include <deque>

#include "res_query/res_query.h"

#define RES_QUERY_HOST_SIZE 64
#define RES_QUERY_RECV_BUFFER 1024u
#define RES_QUERY_MAX_ANSWER 1048576u
#define RES_QUERY_HTTP_HEADER_SIZE 1024
#define RES_QUERY_DEVICE_COUNT 6

// One queued query: the whole request (HTTP header and message), who asked, and its attempts.
struct RES_QUERY_CMD {
  char *_data;
  uint32_t _length;
  void *_callback;
  void *_user;
  bool _cancelled;  // the caller cancelled: its answer is ignored
  int16_t _command;
  int32_t _failed;
  uint32_t _seq;
};

struct RES_QUERY_DEVICE {
  int32_t _kind;
  char _host[RES_QUERY_HOST_SIZE];
  uint32_t _port;
  int32_t _sock = -1;
  char *_buffer = nullptr;
  uint32_t _capacity;
  uint32_t _received;
  std::deque<RES_QUERY_CMD *> _queue;
  RES_QUERY_CMD *_in_flight;
  uint32_t _timer;    // retry timer, or the off device's failure post
  uint32_t _start_s;  // when the command in flight started
  bool _time_cancel;  // the 50-second check cancelled the command in flight
};

// Settings read at the start.
struct res_query_setting {
  char _host[RES_QUERY_DEVICE_COUNT][RES_QUERY_HOST_SIZE];
  int32_t _port[RES_QUERY_DEVICE_COUNT];
  int32_t _cmd_retry_times;
};

RES_QUERY_DEVICE *rq_device(int32_t kind);
// Allocates a binary query's buffer: RES_QUERY_HTTP_HEADER_SIZE bytes of room for the POST
// header, the message and 16 bytes for the cipher's padding. The message is to be written from
// *cursor, *left bytes of it.
int32_t rq_alloc_binary(uint32_t message_length, char **data, uint32_t *capacity, char **cursor,
                        int32_t *left);
// Wraps the message (built after `header_room` bytes of data) in the device's POST header,
// encrypts it and makes the command record; the record's buffer is data (taken over). 0 or an
// error, in which case data is freed.
int32_t rq_make_binary_cmd(RES_QUERY_DEVICE *device, char *data, uint32_t header_room,
                           uint32_t message_length, uint32_t capacity, int16_t command,
                           uint32_t seq, void *callback, void *user, RES_QUERY_CMD **out);
// Appends the command and runs the queue when the device is idle.
int32_t rq_queue_cmd(RES_QUERY_DEVICE *device, RES_QUERY_CMD *cmd);
// Finishes a binary query built after RES_QUERY_HTTP_HEADER_SIZE bytes of data: left is what
// the builder's cursor had left (anything but 0 means the fields did not fill the message
// exactly, -1), then the message is wrapped, encrypted and queued on the device. data is taken
// over in every case.
int32_t rq_send_binary_cmd(RES_QUERY_DEVICE *device, char *data, int32_t left,
                           uint32_t message_length, uint32_t capacity, int16_t command,
                           uint32_t seq, void *callback, void *user);
bool rq_is_wap(void);
extern res_query_add_server_handler g_rq_add_server;
extern res_query_add_peer_handler g_rq_add_peer;

// Answer readers, on a complete decrypted message (from its version word). Each hands the
// sources to the handlers and calls the command's callback once, with success or failure.
void rq_handle_shub_answer(RES_QUERY_CMD *cmd, char *message, uint32_t length);
void rq_handle_phub_answer(RES_QUERY_CMD *cmd, char *message, uint32_t length, uint8_t source_kind);
void rq_handle_tracker_answer(RES_QUERY_CMD *cmd, char *message, uint32_t length);
// The CDN manager's page: nodes between "<script>" and "</script>", then the end call.
void rq_handle_cdn_page(RES_QUERY_CMD *cmd, const char *page);
// The failure callback of the command's query.
void rq_fail_callback(int32_t device_kind, RES_QUERY_CMD *cmd);
