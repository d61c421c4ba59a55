// The FTP data pipe (pipe kind 203) and its resource (kind 103): byte ranges of one file from one
// FTP server in passive mode, over a control connection and one data connection per transfer,
// handed to the owner in data-unit pieces through the pipe contract
// (connect_manager/pipe_interface.h), exactly as the HTTP data pipe does. Both connections go
// through the socket proxy and its speed limiter.
//
// The data connection goes to the control connection's peer address at the port of the 227
// reply; the address in the reply is not used, so a server cannot send the engine to another
// host. A user name, password, directory or file name holding CR, LF or NUL (also once decoded)
// is never sent: the pipe fails with 10247. The password sent for an URL without one is the
// setting "ftp_data_pipe.anonymous_password".
//
// Threads: the engine (frame) thread only. A pipe is never freed while a socket operation or a
// timer of its own is outstanding. Failures end in pipe state 5 and control and data state -1
// with the code in _last_error and in the resource; the owner then closes the pipe.
#pragma once
#include "common/qv_url.h"
#include "common/speed_calculator.h"
#include "connect_manager/data_pipe.h"
#include "connect_manager/pipe_interface.h"
#include "ftp_data_pipe/ftp_errcode.h"
#include "ftp_data_pipe/ftp_reply.h"

#define FTP_REPLY_BUFFER_SIZE 4096
#define FTP_SIZE_UNKNOWN UINT64_MAX
#define FTP_RANGE_ALL_UNITS 0xFFFFFFFFu
#define FTP_FILE_SIZE_RETRY_MS 1000u
#define FTP_DEFAULT_ANONYMOUS_PASSWORD "lumbra@lumbra.com"

enum {
  FTP_CTRL_FAILED = -1,
  FTP_CTRL_IDLE = 0,
  FTP_CTRL_RETRY_WAIT = 1,
  FTP_CTRL_CONNECTING = 2,
  FTP_CTRL_LOGGED_IN = 3,
  FTP_CTRL_SENDING = 4,
  FTP_CTRL_READING = 5,
  FTP_CTRL_NEXT_TRANSFER = 6,
  FTP_CTRL_TRANSFER = 7,
  FTP_CTRL_OVER = 8,
  FTP_CTRL_CLOSING = 9,
};

enum {
  FTP_DATA_FAILED = -1,
  FTP_DATA_NONE = 0,
  FTP_DATA_RETRY_WAIT = 1,
  FTP_DATA_CONNECTING = 2,
  FTP_DATA_RECEIVING = 5,
  FTP_DATA_NEXT = 6,
  FTP_DATA_DONE = 8,
  FTP_DATA_CLOSING = 9,
};

struct FTP_RESOURCE {
  RESOURCE _base;  // must stay first
  URL_OBJECT _url;
  uint32_t _dir_step;   // encoding step that worked for the directory (0 none yet, 9 used up)
  uint32_t _file_step;  // the same for the file name
  uint64_t _file_size;  // 0 or FTP_SIZE_UNKNOWN until known
  uint32_t _is_origin;
  uint32_t _server_answered;  // the server gave the size or started a transfer
  uint32_t _dir_corrected;    // the directory was taken from a 550 reply once
  uint32_t _is_support_rest;
};

struct FTP_PIPE {
  PIPE_INFO _data_pipe;  // the contract's head; must stay first
  FTP_RESOURCE *_resource;
  char *_reply_buffer;
  uint32_t _reply_size;
  uint32_t _reply_len;
  FTP_REPLY _reply;
  char *_data_buffer;
  uint32_t _buffer_len;
  uint32_t _filled;
  uint32_t _capacity;
  uint32_t _dispatch_index;
  uint32_t _units;            // units of the current dispatcher range
  uint32_t _units_in_buffer;  // units of the buffer being filled
  uint64_t _expected;
  uint64_t _received;
  uint32_t _first_handover;  // the next buffer starts at the dispatcher range's start
  int32_t _data_sock;
  int32_t _data_state;
  uint32_t _data_connected;
  char _pasv_host[16];  // as the 227 reply named it (kept for the record, never connected to)
  uint16_t _pasv_port;
  int32_t _ctrl_state;
  int32_t _ctrl_sock;
  uint32_t _ctrl_recv_pending;
  int32_t _last_error;
  uint32_t _buffer_timer;
  uint32_t _size_timer;
  uint32_t _range_changed;
  uint32_t _waiting_buffer;
  uint32_t _closing;
  uint32_t _connected;
  uint32_t _waiting_size;
  uint32_t _pending_size_for_owner;  // 1: the size step waits on the owner; 2: from a 150 reply
  uint64_t _pending_size;
  uint32_t _last_command;
  uint32_t _retr_after_connect;  // RETR follows the data connection (after REST or without it)
  uint32_t _reopen;              // reconnect the control connection once its operations are back
  uint32_t _retired_ops;  // cancelled operations of data sockets closed earlier, not yet back
  char *_command;
  uint32_t _command_size;
  SPEED_CALCULATOR _speed_calc;
  uint32_t _handover_units;
  uint32_t _url_step;
  uint32_t _convert_url;
  uint32_t _dir_url_step;    // the same for the directory
  uint32_t _cwd_converting;  // the directory is being tried in the next encoding
  uint64_t _transfer_pos;    // file offset of the next byte the data connection gives
  uint32_t _transfer_over;   // the server reported the transfer complete
  bool _feat_has_rest;       // the FEAT answer being acted on lists REST
};

// The module: pools, the settings "ftp_data_pipe.receive_ranges_number" (default 1) and
// "ftp_data_pipe.anonymous_password", and the FTP kind's operations with the connect manager.
int32_t init_ftp_pipe_module(void);
int32_t uninit_ftp_pipe_module(void);

// 10247 unless the URL (1 to 1,023 bytes) parses as ftp:// with a file name and no query.
int32_t ftp_resource_create(const char *url, uint32_t length, int32_t is_origin,
                            FTP_RESOURCE **resource);
int32_t ftp_resource_destroy(FTP_RESOURCE **resource);
// 1 and the URL's file name (decoded; its suffix kept when it is a known media or binary suffix,
// else only with allow_fallback) in the buffer; 0 when none fits or it is not a valid name.
int32_t ftp_resource_get_file_name(FTP_RESOURCE *resource, char *buffer, uint32_t size,
                                   int32_t allow_fallback);
int32_t ftp_resource_is_support_range(FTP_RESOURCE *resource);

// 10242 *pipe already set; 10245 not an FTP resource; 10244 no owner; 10246 empty host.
int32_t ftp_pipe_create(void *owner, FTP_RESOURCE *resource, FTP_PIPE **pipe);
// Connects the control connection. 10243, 10248 closing, 10250 in a state that cannot open.
int32_t ftp_pipe_open(FTP_PIPE *pipe);
// The owner's re-ranging. 10243, 10248, 10251 empty, 10249 failed, 10273 not at unit 0 on a
// server without REST.
int32_t ftp_pipe_change_ranges(FTP_PIPE *pipe, const RANGE *range);
uint32_t ftp_pipe_get_speed(FTP_PIPE *pipe);
// Detaches the pipe from its owner, stops its timers and connections and frees it once their
// last operation is back. 10243; 10250 when a close is already under way.
int32_t ftp_pipe_close(FTP_PIPE *pipe);
// Pipes made and not yet freed (a closed pipe lives until its socket operations are back).
uint32_t ftp_pipe_live_count(void);
