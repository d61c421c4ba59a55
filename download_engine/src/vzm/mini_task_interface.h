// Small HTTP jobs: the application's GET and POST requests handed to the engine's mini HTTP
// client, and file jobs that the manager follows itself. A GET or POST job's callback gets the
// engine's events on the engine thread. A file job writes the body into a temporary file beside
// its target ("<name>.vzmpart"), renamed over the target only when the job ends with 0, and
// reports to the caller on the manager thread: the header (when one came), then the end.
//
// The manager's own clients (member login) use internal jobs: their callback gets the whole
// answer once, on the manager thread.
//
// Threads: the vzm_ calls on any thread; the wz_ handlers and the internal calls on the manager
// thread; the response callback on the engine thread. One lock (wz_mini_lock) guards the job
// map; the cloud client's action list shares it.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>

#include "http_data_pipe/mini_http.h"

struct WZ_MODULE;

struct vzm_http_get_param {
  const char *_url;
  uint32_t _url_len;
  const char *_ref_url;
  uint32_t _ref_url_len;
  const char *_extra_header;  // one header line, e.g. "Cookie: a=b"
  uint32_t _extra_header_len;
  uint32_t _reserved[4];  // passed through to the engine request
  uint32_t _accept_gzip;
  char *_recv_buffer;  // for the first piece of the answer
  uint32_t _recv_buffer_len;
  vzm_http_callback _callback;  // engine events, on the engine thread
  void *_user_data;
  uint32_t _timeout_s;   // 0: 180
  uint32_t _deadline_s;  // 0, or the seconds the whole job may take (then it fails)
};

struct vzm_http_post_param {
  const char *_url;
  uint32_t _url_len;
  const char *_ref_url;
  uint32_t _ref_url_len;
  const char *_extra_header;
  uint32_t _extra_header_len;
  uint64_t _content_len;
  uint32_t _send_gzip;
  uint32_t _accept_gzip;
  char *_body;  // stays the caller's until the engine gives it back (event 2)
  uint32_t _body_len;
  char *_recv_buffer;
  uint32_t _recv_buffer_len;
  vzm_http_callback _callback;
  void *_user_data;
  uint32_t _timeout_s;
  uint32_t _deadline_s;  // 0, or the seconds the whole job may take (then it fails)
};

#define VZM_HTTP_PATH_ROOM 512

struct vzm_http_get_file_param {
  const char *_url;
  uint32_t _url_len;  // non-zero
  const char *_ref_url;
  uint32_t _ref_url_len;
  const char *_extra_header;  // e.g. "If-Modified-Since: ..."
  uint32_t _extra_header_len;
  uint32_t _reserved[4];
  uint32_t _accept_gzip;
  char _folder[VZM_HTTP_PATH_ROOM];
  uint32_t _folder_len;  // 1..511
  char _file_name[VZM_HTTP_PATH_ROOM];
  uint32_t _file_name_len;  // 1..511
  // Events 0 (header) and 5 (end) with job id, user data, kind, header and result; on the
  // manager thread. Its answer is ignored.
  vzm_http_callback _callback;
  void *_user_data;
  uint32_t _timeout_s;  // 0: 180
  // Bounds of the whole job, 0 for none. A body beyond _max_bytes ends the job with EFBIG; a
  // job still running _deadline_s after its start (the clock of qv_time_ms) ends with
  // ETIMEDOUT. Either way the temporary file is deleted.
  uint64_t _max_bytes;
  uint32_t _deadline_s;
};

// An internal job's callback, once, on the manager thread: (user data, result, the second
// passed word, received byte count, header (status 0 when none came), the answer's bytes (null
// for a job with a target file)).
typedef void (*MINI_TASK_CALLBACK)(void *user_data, int32_t result, uint32_t word,
                                   uint32_t received, const vzm_http_resp_header *header,
                                   const char *body);

// The internal request form.
struct MINI_TASK_REQUEST {
  std::string _url;
  uint32_t _write_to_file = 0;
  std::string _folder;  // with write_to_file
  std::string _file_name;
  std::string _extra_header;
  std::string _body;  // POST body, copied into the job
  uint32_t _words[2] = {0, 0};
  MINI_TASK_CALLBACK _callback = nullptr;
  void *_user_data = nullptr;
  uint32_t _timeout_s = 0;
  uint32_t _job_id = 0;  // written when the job starts
  uint32_t _send_gzip = 0;
  uint32_t _accept_gzip = 0;
  uint32_t _max_body = 16384;  // answers kept in memory fail with 1424 beyond this
  uint64_t _max_file = 0;      // with write_to_file: 0, or the largest body written
  uint32_t _deadline_s = 0;    // 0, or the seconds the whole job may take
};

// Manager thread. 0 with the job id, or the failure (-1 network down, the engine's answer).
int32_t wz_http_get(const vzm_http_get_param *param, uint32_t *job_id);
int32_t wz_http_post(const vzm_http_post_param *param, uint32_t *job_id);
int32_t wz_http_get_file(const vzm_http_get_file_param *param, uint32_t *job_id);
int32_t wz_http_cancel(uint32_t job_id);
int32_t wz_get_mini_file_from_url_impl(MINI_TASK_REQUEST *request);
int32_t wz_post_mini_file_to_url_impl(MINI_TASK_REQUEST *request);

int32_t init_mini_task_module(void);
int32_t uninit_mini_task_module(void);
// Ends every job (callbacks with -1 for jobs not done).
void mini_clear(void);
const WZ_MODULE *mini_task_module(void);
// The lock of the job map (and of the cloud client's action list).
std::mutex &wz_mini_lock(void);
// Jobs the manager follows (tests).
size_t mini_task_count(void);

// The application's calls (common rules of vzm_task_manager.h). 1624: a missing record, URL or
// callback, or a folder or name length outside 1..511.
int32_t vzm_http_get(const vzm_http_get_param *param, uint32_t *job_id);
int32_t vzm_http_post(const vzm_http_post_param *param, uint32_t *job_id);
int32_t vzm_http_get_file(const vzm_http_get_file_param *param, uint32_t *job_id);
int32_t vzm_http_cancel(uint32_t job_id);
// Of the last ended file job: 0 status (decimal), 1 Last-Modified, 2 Set-Cookie, 3
// Content-Encoding, 4 content length (decimal); null for another index or an empty text. The
// text lives in a buffer of the calling thread until its next call.
const char *vzm_get_http_header_value(int32_t index);
