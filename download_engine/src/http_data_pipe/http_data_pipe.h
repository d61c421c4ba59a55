// The HTTP data pipe (pipe kind 202): one HTTP/1.1 connection that fetches byte ranges of a file
// from one HTTP resource and hands the bytes to its owner in data-unit pieces, through the pipe
// contract (connect_manager/pipe_interface.h). The connection and request cycle, status handling
// (redirects, other encodings of the path, error statuses), next steps and closing are in
// http_data_pipe.cpp; the body side (request ranges, data buffers, chunked bodies, the file size,
// hand-over and re-ranging) in http_data_pipe_body.cpp.
//
// Threads: the engine (frame) thread only. Timers and socket callbacks find the pipe through
// their user word; a pipe is never freed while a socket operation or a timer of its own is
// outstanding. Failures end in HTTP state -1 and pipe state 5 with the code in _last_error and in
// the resource; the owner then closes the pipe.
#pragma once
#include "common/speed_calculator.h"
#include "connect_manager/data_pipe.h"
#include "connect_manager/pipe_interface.h"
#include "http_data_pipe/http_chunked.h"
#include "http_data_pipe/http_protocol.h"
#include "http_data_pipe/http_resource.h"
#include "socket_proxy/socket_proxy.h"

struct HTTP_PIPE_TLS;
struct HTTP_PIPE_AHEAD;

#define HTTP_RANGE_ALL_UNITS 0xFFFFFFFFu
#define HTTP_MAX_REDIRECTS 10  // redirects without a body before a pipe gives up (9237)
#define HTTP_GATEWAY_REFUSALS 32
#define HTTP_CRITICAL_GATEWAY_REFUSED 1728
#define HTTP_CONNECT_RETRY_MS 1000u
#define HTTP_FILE_SIZE_RETRY_MS 1000u

// HTTP states.
enum {
  HTTP_STATE_FAILED = -1,
  HTTP_STATE_IDLE = 0,
  HTTP_STATE_RETRY_WAIT = 1,
  HTTP_STATE_CONNECTING = 2,
  HTTP_STATE_CONNECTED = 3,
  HTTP_STATE_SENDING = 4,
  HTTP_STATE_RECEIVING = 5,
  HTTP_STATE_NEXT_REQUEST = 6,
  HTTP_STATE_RANGES_DONE = 7,
  HTTP_STATE_CLOSING = 8,
  HTTP_STATE_RECONNECT = 9,
  HTTP_STATE_HANDSHAKE = 10,  // https: the TLS handshake between the connect and the request
};

// The body state of the current request.
struct HTTP_RESPN_DATA {
  HTTP_CHUNKED *_chunked;
  uint32_t _range_index;
  uint32_t _range_num;
  uint64_t _expected;
  uint64_t _received;
  char *_data_buffer;
  char *_temp_buffer;    // body bytes that came with the header
  uint32_t _buffer_len;  // asked of the owner
  uint32_t _filled;
  uint32_t _capacity;
  uint32_t _temp_len;
  uint32_t _closed_by_peer;
  uint32_t _content_tested;
};

struct HTTP_PIPE {
  PIPE_INFO _data_pipe;  // the contract's head; must stay first
  uint32_t _mini_job_id;
  HTTP_RESPN_HEADER _header;
  HTTP_RESPN_DATA _data;
  SPEED_CALCULATOR _speed_calc;
  HTTP_RESOURCE *_resource;
  uint64_t _recv_bytes;
  uint64_t _request_end;  // exclusive; HTTP_RANGE_NONE = open
  uint64_t _request_start;
  int32_t _http_state;
  uint32_t _url_step;
  char *_request;
  int32_t _sock;
  uint32_t _connect_retries;
  uint32_t _connect_retry_limit;
  uint32_t _retry_timer;
  uint32_t _buffer_timer;
  uint32_t _request_capacity;
  uint32_t _request_len;
  uint32_t _size_timer;
  int32_t _last_error;
  uint32_t _range_changed;
  uint32_t _waiting_buffer;
  uint32_t _closing;
  uint32_t _header_parsed;
  uint32_t _use_redirect;
  uint32_t _connected;
  uint32_t _waiting_size;
  uint32_t _convert_url;
  uint32_t _size_after_data;
  uint32_t _gateway_page_seen;
  uint32_t _expect_close;
  uint32_t _is_post;
  uint32_t _redirects;       // redirects followed since the last body
  uint32_t _abort_put_time;  // ms when a short first unit was last held back
  uint32_t _destroy_on_close;
  uint32_t _recv_area;  // the receive out goes into the chunked decoder's area
  HTTP_PIPE_TLS *_tls;  // the TLS session of an https connection, else null
  HTTP_PIPE_AHEAD *_ahead;  // body bytes read ahead of the pipe's receives, else null
};

// What the pipe asks of the download task (the task registers these when it starts; tests
// register their own). A missing hook: the task is taken to have no opinion (is-shub-ok 1).
struct HTTP_PIPE_TASK_HOOKS {
  int32_t (*_set_origin_mode)(void *task, int32_t mode);
  int32_t (*_get_file_size_after_data)(void *task);
  int32_t (*_is_shub_ok)(void *task);
  int32_t (*_add_server_resource)(void *task, const char *url, uint32_t url_len, const char *ref,
                                  uint32_t ref_len, int32_t is_origin, uint8_t kind);
};
// Copies the hooks (null clears them).
void http_pipe_register_task_hooks(const HTTP_PIPE_TASK_HOOKS *hooks);

// The module: the resource pool, the pipe pool and the 1,024-byte buffer pool; reads
// "http_data_pipe.receive_ranges_number" (default 1). Registers the HTTP kind's operations with
// the connect manager.
int32_t init_http_pipe_module(void);
int32_t uninit_http_pipe_module(void);
uint32_t http_pipe_receive_ranges_number(void);

// 9218 when *pipe is set, 9220 without resource, 9221 for another kind, 9223 without a usable
// URL; else a pipe in HTTP state 0.
int32_t http_pipe_create(void *owner, HTTP_RESOURCE *resource, HTTP_PIPE **pipe);
// Connects to the URL in use. 9219, 9225 closing, 9227 in a state that cannot open.
int32_t http_pipe_open(HTTP_PIPE *pipe);
// The owner's re-ranging. 9219, 9225, 9228 for an empty range, 9226 for a failed pipe.
int32_t http_pipe_change_ranges(HTTP_PIPE *pipe, const RANGE *range);
uint32_t http_pipe_get_speed(HTTP_PIPE *pipe);
// Detaches the pipe from its owner, stops its timers and connection, and frees it once its last
// socket operation has come back. 9219, 9227 when a close is under way.
int32_t http_pipe_close(HTTP_PIPE *pipe);
int32_t http_pipe_destroy(HTTP_PIPE *pipe);
// Pipes made and not yet freed (a closed pipe lives until its socket operations are back).
uint32_t http_pipe_live_count(void);

// The body side (http_data_pipe_body.cpp), used by the connection side.
int32_t http_pipe_get_request_range(HTTP_PIPE *pipe, uint64_t *start, uint64_t *end);
int32_t http_pipe_continue_reading(HTTP_PIPE *pipe);
int32_t http_pipe_parse_body(HTTP_PIPE *pipe);
int32_t http_pipe_get_buffer(HTTP_PIPE *pipe);
// The data buffer pool's wake-up for a pipe waiting for a buffer: its retry runs at once.
void http_pipe_buffer_returned(void *key);
uint64_t http_pipe_get_file_size(HTTP_PIPE *pipe);
int32_t http_pipe_set_file_size(HTTP_PIPE *pipe, uint64_t size);
int32_t http_pipe_parse_file_content(HTTP_PIPE *pipe);
int32_t http_pipe_down_range_success(HTTP_PIPE *pipe);
int32_t http_pipe_reset_respn_data(HTTP_PIPE *pipe);
int32_t http_pipe_body_received(HTTP_PIPE *pipe, uint32_t bytes);
int32_t http_pipe_body_closed(HTTP_PIPE *pipe);
int32_t http_pipe_is_binary_file(HTTP_PIPE *pipe);
// The connection side, used by the body side.
int32_t http_pipe_failure_exit(HTTP_PIPE *pipe, int32_t code);
int32_t http_pipe_do_next(HTTP_PIPE *pipe);
int32_t http_pipe_send_request(HTTP_PIPE *pipe);
int32_t http_pipe_close_connection(HTTP_PIPE *pipe);
int32_t http_pipe_reconnect(HTTP_PIPE *pipe);
void *http_pipe_task(HTTP_PIPE *pipe);
const HTTP_PIPE_TASK_HOOKS *http_pipe_hooks(void);
// The socket proxy's receive callback of every pipe receive, header and body.
int32_t http_pipe_recv_dispatch(int32_t err, uint32_t pending, char *buffer, uint32_t had,
                                void *user);
// The transport (http_pipe_transport.cpp). Posts a receive on the pipe's connection: the whole
// length when `whole`, else what arrives. A small job's pipe uses the direct forms, past the
// speed limiter. Over https the bytes are the decrypted ones.
int32_t http_pipe_sock_recv(HTTP_PIPE *pipe, char *buffer, uint32_t length, int32_t whole);
// A whole receive of body bytes of a plain connection, `left` of them still to come in the
// response (those read ahead included). The socket is read for as much of the response as it
// holds, up to the receive block size, and the bytes past `length` serve the next receives
// without a socket operation (their callback comes through a timer of no delay, never from
// inside this call). A failure of the socket reaches the pipe after the bytes that came before
// it. Never reads past the response, so the next response on the connection is left alone.
int32_t http_pipe_sock_recv_body(HTTP_PIPE *pipe, char *buffer, uint32_t length, uint64_t left);
// Sends on the pipe's connection (encrypted over https); the handler hears of all of it.
int32_t http_pipe_sock_send(HTTP_PIPE *pipe, char *buffer, uint32_t length,
                            socket_proxy_send_handler handler);
// Whether the URL in use is an https one.
bool http_pipe_url_is_https(const HTTP_PIPE *pipe);
// Starts the TLS handshake with `host` on the connected socket; its end comes to
// http_pipe_handshake_done, never from inside this call. An error when it cannot start.
int32_t http_pipe_tls_start(HTTP_PIPE *pipe, const char *host);
// The end of the handshake: 0, HTTP_ERR_TLS_CERTIFICATE, HTTP_ERR_TLS, or the socket's error.
int32_t http_pipe_handshake_done(HTTP_PIPE *pipe, int32_t err, uint32_t pending);
// Operations outstanding on the connection (the socket's and the transport's own), their
// cancellation (each then calls back with -2 and the count left), and closing the socket with
// its TLS session.
uint32_t http_pipe_sock_op_count(HTTP_PIPE *pipe);
void http_pipe_sock_cancel(HTTP_PIPE *pipe);
void http_pipe_sock_close(HTTP_PIPE *pipe);
