// The mini HTTP client: small one-shot GET and POST jobs on the engine's own HTTP machinery. Each
// job owns one HTTP resource and one HTTP data pipe whose owner is this client: every operation of
// the pipe contract becomes an event given to the job's callback (vzm_http_event).
//
// Threads: the engine (frame) thread only; the callback runs there too. The response-header record
// is shared by every job: a callback copies it before returning.
//
// Buffers lent to the client (the request's own POST data and receive buffer, and every piece a
// callback supplies) stay the caller's: each comes back through event 2 (a POST piece) or event 4
// (a receive buffer), and never while the job's socket may still use it. Event 5 comes once per
// job: as soon as the body is complete, or, for a job closed before that, after its lent buffers
// have come back.
#pragma once
#include <cstdint>

#include "http_data_pipe/http_protocol.h"

#define MINI_HTTP_DEFAULT_TIMEOUT_S 180u
#define MINI_HTTP_TIMER_MS 100u
#define MINI_HTTP_CONNECT_RETRIES 10u
#define MINI_HTTP_UNIT 16384u

// Completion of a job.
#define MINI_HTTP_RUNNING 0u
#define MINI_HTTP_DONE 1u
#define MINI_HTTP_FAILED 2u

// Event types.
enum {
  VZM_HTTP_EVENT_HEADER = 0,      // response_header
  VZM_HTTP_EVENT_GET_POST = 1,    // *out_post_piece, *out_post_piece_len
  VZM_HTTP_EVENT_POST_SENT = 2,   // post_piece, bytes_sent (0: given back unsent)
  VZM_HTTP_EVENT_GET_BUFFER = 3,  // *out_buffer, *out_buffer_len (holds the length wanted)
  VZM_HTTP_EVENT_DATA = 4,        // buffer, byte_count (0: given back empty)
  VZM_HTTP_EVENT_END = 5,         // result: 0 success, else the error (-1 when none is known)
};

// The answer's header as a job sees it. Each text holds a header value that fits (a longer value
// is left empty, never cut); the Set-Cookie text is the "Cookie: ..." line the pipe builds.
struct vzm_http_resp_header {
  uint32_t status_code;  // 200 or 206, else the code the job fails with
  char last_modified[64];
  char set_cookie[256];
  char content_encoding[32];
  uint64_t content_length;  // Content-Length, else the Content-Range total, else 0
};

struct vzm_http_event;
// Events 1 and 3 answer non-zero to end the job with that error.
typedef int32_t (*vzm_http_callback)(vzm_http_event *event);

struct vzm_http_event {
  uint32_t job_id;
  void *user_data;
  uint32_t type;
  vzm_http_resp_header *response_header;
  char **out_post_piece;
  uint32_t *out_post_piece_len;
  char *post_piece;
  uint32_t bytes_sent;
  char **out_buffer;
  uint32_t *out_buffer_len;
  char *buffer;
  uint32_t byte_count;
  int32_t result;
};

// The caller's request, copied into the job.
struct MINI_HTTP_REQUEST {
  const char *url;
  uint32_t url_len;
  const char *referrer;
  uint32_t referrer_len;
  const char *cookie;  // one header line, e.g. a Cookie line
  uint32_t cookie_len;
  uint32_t reserved[4];
  uint64_t post_len;  // the POST body's total length
  uint32_t send_gzip;
  uint32_t accept_gzip;
  char *post_data;  // an optional first body piece
  uint32_t post_data_len;
  char *recv_buffer;  // an optional buffer for the first piece of the answer
  uint32_t recv_buffer_len;
  vzm_http_callback callback;
  void *user_data;
  uint32_t timeout_s;  // 0: 180
  int32_t priority;    // 0 or more pauses the download pipes while the job lives
  // 0, or the seconds the whole job may take (the clock of qv_time_ms): a job still running
  // then fails, however its data flows.
  uint32_t deadline_s;
};

struct HTTP_PIPE;
struct HTTP_RESOURCE;

struct mini_http {
  uint32_t job_id;
  uint32_t completion;
  MINI_HTTP_REQUEST request;
  HTTP_PIPE *pipe;
  HTTP_RESOURCE *resource;
  uint64_t delivered;
  uint64_t file_size;
  uint64_t post_sent;
  uint32_t finish_reported;
  char *post_piece;
  uint32_t post_piece_len;
  char *recv_buffer;
  uint32_t start_ms;
  uint32_t post_lent;
  uint32_t recv_lent;
  // Beyond the record's own fields: the length last asked of the callback, whether the first
  // send has been counted, the result the job ends with, and a close waiting for its pipe.
  uint32_t asked_len;
  uint32_t first_sent;
  int32_t result;
  uint32_t closing;
};

// What the client asks of the engine core (it registers them; tests register their own).
struct MINI_HTTP_ENGINE_HOOKS {
  void (*_resume_global_pipes_after_close_mini_http)(void);
};
void mini_http_register_engine_hooks(const MINI_HTTP_ENGINE_HOOKS *hooks);

// Needs the HTTP pipe module. 0 when already started.
int32_t init_mini_http(void);
int32_t uninit_mini_http(void);

// Start a job; -1 when the module is not started, 4112 without URL or callback; else 0 or the
// error of the step that failed (nothing is left behind then).
int32_t qv_http_get(const MINI_HTTP_REQUEST *request, uint32_t *job_id);
int32_t qv_http_post(const MINI_HTTP_REQUEST *request, uint32_t *job_id);
// Ends one job now; its callback still gets the closing events. -1 for an id that names no job.
int32_t qv_http_close(uint32_t job_id);
int32_t qv_http_clear(void);
// The number of jobs not yet ended (tests).
uint32_t mini_http_job_count(void);

// Calls from the job's HTTP pipe.
// The first piece of the POST body: the request's own data, else the callback's (event 1).
int32_t mini_http_first_post_piece(uint32_t job_id, char **piece, uint32_t *length);
// A send of `sent` bytes completed; *next is the next piece to send, null once the body is out.
int32_t mini_http_post_sent(uint32_t job_id, uint32_t sent, char **next, uint32_t *length);
// The parsed header (code 0), or a failed status with the code it fails with.
void mini_http_header_arrived(uint32_t job_id, const HTTP_RESPN_HEADER *header, int32_t code);
// The pipe has been destroyed: a close waiting for it goes on.
void mini_http_pipe_gone(uint32_t job_id);
// The pipe failed (a refused status such as 304 or 404, a broken connection): the job is closed
// at the frame's next pass rather than at the scheduler's next tick.
void mini_http_pipe_failed(uint32_t job_id);
