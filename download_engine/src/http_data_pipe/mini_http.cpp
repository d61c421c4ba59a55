// The mini HTTP client: jobs, the pipe operations that turn into events, the 100 ms scheduler and
// the end of a job.
//
// A job ends in two halves: its pipe is closed at once, and the rest (lent buffers given back,
// event 5, the engine told) follows when the pipe has been destroyed, which is when its socket
// has no operation left that could still read from or write into a lent buffer.
#include "http_data_pipe/mini_http.h"

#include <map>
#include <vector>

#include "asyn_frame/asyn_frame.h"
#include "common/errcode.h"
#include "common/mempool_old.h"
#include "common/qv_string.h"
#include "connect_manager/pipe_interface.h"
#include "http_data_pipe/http_data_pipe.h"
#include "interface/qv_time.h"

namespace {

constexpr int32_t kMissingArgument = 4112;

bool g_started = false;
std::map<uint32_t, mini_http *> *g_jobs = nullptr;
uint32_t g_last_id = 0;
uint32_t g_timer = 0;
uintptr_t g_timer_round = 0;  // tells a cancelled timer's last call from the running one
uint32_t g_wake = 0;          // a scheduler pass asked for the next frame pass, 0 when none
PIPE_FUNCTION_TABLE g_table{};
PIPE_INTERFACE g_interface{};
vzm_http_resp_header g_header{};
MINI_HTTP_ENGINE_HOOKS g_hooks{};

mini_http *find_job(uint32_t id) {
  if (g_jobs == nullptr || id == 0) return nullptr;
  auto it = g_jobs->find(id);
  return it != g_jobs->end() ? it->second : nullptr;
}

mini_http *job_of(PIPE_INFO *pipe) {
  return find_job(reinterpret_cast<HTTP_PIPE *>(pipe)->_mini_job_id);
}

void send_event(mini_http *job, vzm_http_event *event) {
  event->job_id = job->job_id;
  event->user_data = job->request.user_data;
  job->request.callback(event);
}

int32_t ask_event(mini_http *job, vzm_http_event *event) {
  event->job_id = job->job_id;
  event->user_data = job->request.user_data;
  return job->request.callback(event);
}

void report_finish(mini_http *job, int32_t result) {
  if (job->finish_reported) return;
  job->finish_reported = 1;
  vzm_http_event event{};
  event.type = VZM_HTTP_EVENT_END;
  event.result = result;
  send_event(job, &event);
}

void give_back_post_piece(mini_http *job, uint32_t sent) {
  vzm_http_event event{};
  event.type = VZM_HTTP_EVENT_POST_SENT;
  event.post_piece = job->post_piece != nullptr ? job->post_piece : job->request.post_data;
  event.bytes_sent = sent;
  job->post_lent = 0;
  job->post_piece = nullptr;
  job->post_piece_len = 0;
  send_event(job, &event);
}

void give_back_buffer(mini_http *job, char *buffer, uint32_t count) {
  vzm_http_event event{};
  event.type = VZM_HTTP_EVENT_DATA;
  event.buffer = buffer;
  event.byte_count = count;
  job->recv_lent = 0;
  job->recv_buffer = nullptr;
  send_event(job, &event);
}

void wake_scheduler(void);

// A job whose body is complete: reported at once, ended by the scheduler. The pipe is inside its
// own call here, so the scheduler runs at the frame's next pass rather than waiting for its tick.
void job_done(mini_http *job) {
  if (job->completion == MINI_HTTP_RUNNING) job->completion = MINI_HTTP_DONE;
  report_finish(job, 0);
  wake_scheduler();
}

// The second half of ending a job, once its pipe is gone.
void finish_job(mini_http *job) {
  if (job->resource != nullptr) http_resource_destroy(&job->resource);
  if (job->post_lent) give_back_post_piece(job, 0);
  if (job->recv_lent) {
    give_back_buffer(job, job->recv_buffer != nullptr ? job->recv_buffer : job->request.recv_buffer,
                     0);
  }
  int32_t result = job->result != 0 ? job->result : -1;
  if (job->completion == MINI_HTTP_DONE) result = 0;
  report_finish(job, result);
  if (job->request.priority >= 0 && g_hooks._resume_global_pipes_after_close_mini_http != nullptr) {
    g_hooks._resume_global_pipes_after_close_mini_http();
  }
  g_jobs->erase(job->job_id);
  qv_free(job);
}

// mini_http_close: the job's result, then its pipe closed; the rest follows the pipe's end.
void close_job(mini_http *job) {
  if (job->closing) return;
  job->closing = 1;
  if (job->resource != nullptr && job->resource->_base._err_code != 0) {
    job->result = static_cast<int32_t>(job->resource->_base._err_code);
  } else if (job->pipe != nullptr) {
    job->result = job->pipe->_last_error;
  }
  HTTP_PIPE *pipe = job->pipe;
  job->pipe = nullptr;
  if (pipe != nullptr && !pipe->_connected) {
    // Nothing was sent or received yet, so no lent buffer is in the socket's hands: the job ends
    // now, while the pipe waits alone for its lookup or connect to come back.
    pipe->_mini_job_id = 0;
    dp_set_pipe_interface(&pipe->_data_pipe, nullptr);
    http_pipe_close(pipe);
    finish_job(job);
    return;
  }
  if (pipe == nullptr || http_pipe_close(pipe) != 0) finish_job(job);
  // Otherwise mini_http_pipe_gone finishes it, perhaps already inside the close.
}

void stop_timer(void) {
  if (g_timer != 0) cancel_timer(g_timer);
  g_timer = 0;
  if (g_wake != 0) cancel_timer(g_wake);
  g_wake = 0;
}

// One pass over the jobs: those done, failed or past their time are closed.
void scheduler_pass(void) {
  uint32_t now = 0;
  qv_time_ms(&now);
  std::vector<uint32_t> ids;
  for (auto &entry : *g_jobs) ids.push_back(entry.first);
  for (uint32_t id : ids) {
    mini_http *job = find_job(id);
    if (job == nullptr || job->closing) continue;
    const uint32_t lived = now >= job->start_ms ? now - job->start_ms : 0;
    const HTTP_PIPE *pipe = job->pipe;
    const bool past_deadline =
        job->request.deadline_s != 0 && lived >= job->request.deadline_s * 1000u;
    if ((lived >= job->request.timeout_s * 1000u && pipe->_http_state <= HTTP_STATE_CONNECTING) ||
        past_deadline) {
      job->completion = MINI_HTTP_FAILED;
      close_job(job);
    } else if (job->completion == MINI_HTTP_DONE) {
      close_job(job);
    } else if (pipe->_data_pipe._state == PIPE_STATE_FAILED) {
      job->completion = MINI_HTTP_FAILED;
      close_job(job);
    }
  }
  if (g_jobs->empty()) stop_timer();
}

void scheduler(const MSG_INFO *info, int32_t err, int32_t, uint32_t, uint32_t) {
  if (err == -2 || g_timer == 0 || info->_user_data != g_timer_round) return;
  scheduler_pass();
}

void on_wake(const MSG_INFO *, int32_t err, int32_t, uint32_t, uint32_t) {
  if (err == -2) return;
  g_wake = 0;
  if (g_timer != 0) scheduler_pass();
}

void wake_scheduler(void) {
  if (g_wake != 0 || g_timer == 0) return;
  if (start_timer(on_wake, 1, 0, 0, 0, &g_wake) != 0) g_wake = 0;  // the tick ends it then
}

// The client's pipe operations.
int32_t op_change_range(PIPE_INFO *pipe, const RANGE *range, uint32_t) {
  return http_pipe_change_ranges(reinterpret_cast<HTTP_PIPE *>(pipe), range);
}

int32_t op_copy_range(PIPE_INFO *, const RANGE *range, RANGE *out) {
  *out = *range;
  return 0;
}

uint64_t op_get_file_size(PIPE_INFO *pipe) {
  mini_http *job = job_of(pipe);
  return job != nullptr ? job->file_size : 0;
}

int32_t op_set_file_size(PIPE_INFO *pipe, uint64_t size) {
  mini_http *job = job_of(pipe);
  if (job != nullptr) job->file_size = size;
  return 0;
}

int32_t op_get_data_buffer(PIPE_INFO *pipe, char **buffer, uint32_t *length) {
  mini_http *job = job_of(pipe);
  if (job == nullptr || job->closing) return HTTP_ERR_NO_DATA_BUFFER;
  const uint32_t wanted = *length;
  char *given = nullptr;
  const bool own_lent = job->recv_lent && job->recv_buffer == nullptr;
  if (own_lent && job->request.recv_buffer_len < wanted) {
    // Too short for what the pipe will write into it: it goes back unused.
    give_back_buffer(job, job->request.recv_buffer, 0);
  }
  if (own_lent && job->delivered == 0 && job->request.recv_buffer_len >= wanted) {
    given = job->request.recv_buffer;
  } else {
    uint32_t len = wanted;
    vzm_http_event event{};
    event.type = VZM_HTTP_EVENT_GET_BUFFER;
    event.out_buffer = &given;
    event.out_buffer_len = &len;
    int32_t ret = ask_event(job, &event);
    if (ret != 0) return ret;
    if (given == nullptr) return PIPE_ERR_NO_BUFFER;  // asked again later
    if (len < wanted) return HTTP_ERR_NO_ROOM;
  }
  job->recv_buffer = given;
  job->recv_lent = 1;
  job->asked_len = wanted;
  *buffer = given;
  return 0;
}

int32_t op_free_data_buffer(PIPE_INFO *pipe, char **buffer, uint32_t) {
  mini_http *job = job_of(pipe);
  if (job != nullptr && job->recv_lent) give_back_buffer(job, *buffer, 0);
  *buffer = nullptr;
  return 0;
}

// The body really ended: the last chunk came, or a body without Content-Length was closed.
bool body_ended(const HTTP_PIPE *pipe) {
  const HTTP_RESPN_DATA *d = &pipe->_data;
  if (d->_chunked != nullptr) return d->_chunked->_state == HTTP_CHUNK_LAST;
  return d->_closed_by_peer && !pipe->_header._has_content_length;
}

int32_t op_put_data(PIPE_INFO *pipe, const RANGE *, char **buffer, uint32_t data_length, uint32_t,
                    RESOURCE *) {
  mini_http *job = job_of(pipe);
  char *data = *buffer;
  *buffer = nullptr;
  if (job == nullptr) return 0;
  job->delivered += data_length;
  give_back_buffer(job, data, data_length);
  const bool short_last = job->asked_len == MINI_HTTP_UNIT && data_length < MINI_HTTP_UNIT &&
                          body_ended(reinterpret_cast<HTTP_PIPE *>(pipe));
  if ((job->file_size != 0 && job->delivered == job->file_size) || short_last) job_done(job);
  return 0;
}

int32_t op_read_data(PIPE_INFO *, RANGE_DATA_BUFFER *, FM_READ_CALLBACK, void *) {
  return 0;
}

// The pipe asks for its next range before it hands over the last data of the current one: a body
// of known length is done only once all of it is delivered (op_put_data sees that).
int32_t op_notify_finish(PIPE_INFO *pipe) {
  mini_http *job = job_of(pipe);
  if (job == nullptr) return 0;
  if (job->file_size != 0 && job->delivered < job->file_size) return 0;
  job_done(job);
  return 0;
}

int32_t op_get_file_type(PIPE_INFO *) {
  return 0;
}

// Copies a header value into a text field when it fits; a longer one leaves the field empty.
void copy_text(char *field, uint32_t size, const char *value, uint32_t length) {
  field[0] = '\0';
  if (value == nullptr || length >= size) return;
  qv_memcpy(field, value, length);
  field[length] = '\0';
}

int32_t start_job(const MINI_HTTP_REQUEST *request, uint32_t *job_id, bool post) {
  if (!g_started) return -1;
  if (request == nullptr || job_id == nullptr || request->url == nullptr || request->url_len == 0 ||
      request->callback == nullptr) {
    return kMissingArgument;
  }
  void *mem = nullptr;
  int32_t ret = qv_malloc(sizeof(mini_http), &mem);
  if (ret != 0) return ret;
  mini_http *job = static_cast<mini_http *>(mem);
  qv_memset(job, 0, sizeof(*job));
  job->request = *request;
  ret = http_resource_create(request->url, request->url_len, request->referrer,
                             request->referrer_len, 1, &job->resource);
  if (ret == 0 && post) {
    ret = http_resource_set_post_content_len(job->resource, request->post_len);
    // A post job is a POST also without a body (reports carry their data in the query).
    job->resource->_is_post = 1;
    if (request->post_len != 0) job->post_lent = 1;
  }
  if (ret == 0 && request->cookie != nullptr && request->cookie_len > 0) {
    ret = http_resource_set_cookies(job->resource, request->cookie, request->cookie_len);
  }
  if (ret == 0) ret = http_resource_set_send_gzip(job->resource, request->send_gzip ? 1 : 0);
  if (ret == 0) ret = http_resource_set_gzip(job->resource, request->accept_gzip ? 1 : 0);
  if (ret == 0 && request->recv_buffer_len > 0) job->recv_lent = 1;
  if (ret == 0) ret = http_pipe_create(nullptr, job->resource, &job->pipe);
  if (ret == 0) {
    job->pipe->_connect_retry_limit = MINI_HTTP_CONNECT_RETRIES;
    dp_set_pipe_interface(&job->pipe->_data_pipe, &g_interface);
    do {
      ++g_last_id;
    } while (g_last_id == 0 || g_last_id == 0xFFFFFFFFu || find_job(g_last_id) != nullptr);
    job->job_id = g_last_id;
    job->pipe->_mini_job_id = job->job_id;
    qv_time_ms(&job->start_ms);
    if (job->request.timeout_s == 0) job->request.timeout_s = MINI_HTTP_DEFAULT_TIMEOUT_S;
    ret = http_pipe_open(job->pipe);
  }
  if (ret == 0) {
    RANGE whole{0, HTTP_RANGE_ALL_UNITS};
    ret = http_pipe_change_ranges(job->pipe, &whole);
  }
  if (ret == 0) {
    (*g_jobs)[job->job_id] = job;
    if (g_timer == 0) {
      ret = start_timer(scheduler, -1, MINI_HTTP_TIMER_MS, 0, ++g_timer_round, &g_timer);
      if (ret != 0) g_jobs->erase(job->job_id);
    }
  }
  if (ret != 0) {
    // Nothing of the job is left: its pipe no longer reaches it, and no event was given.
    if (job->pipe != nullptr) {
      job->pipe->_mini_job_id = 0;
      http_pipe_close(job->pipe);
    }
    if (job->resource != nullptr) http_resource_destroy(&job->resource);
    qv_free(job);
    return ret;
  }
  *job_id = job->job_id;
  return 0;
}

}  // namespace

void mini_http_register_engine_hooks(const MINI_HTTP_ENGINE_HOOKS *hooks) {
  g_hooks = hooks != nullptr ? *hooks : MINI_HTTP_ENGINE_HOOKS{};
}

int32_t init_mini_http(void) {
  if (g_started) return 0;
  g_jobs = new std::map<uint32_t, mini_http *>();
  pft_clear_func_table(&g_table);
  pft_register_change_range_handler(&g_table, op_change_range);
  pft_register_get_dispatcher_range_handler(&g_table, op_copy_range);
  pft_register_set_dispatcher_range_handler(&g_table, op_copy_range);
  pft_register_get_file_size_handler(&g_table, op_get_file_size);
  pft_register_set_file_size_handler(&g_table, op_set_file_size);
  pft_register_get_data_buffer_handler(&g_table, op_get_data_buffer);
  pft_register_free_data_buffer_handler(&g_table, op_free_data_buffer);
  pft_register_put_data_handler(&g_table, op_put_data);
  pft_register_read_data_handler(&g_table, op_read_data);
  pft_register_notify_dispatch_data_finish_handler(&g_table, op_notify_finish);
  pft_register_get_file_type_handler(&g_table, op_get_file_type);
  pi_init_pipe_interface(&g_interface, PIPE_OWNER_DATA_MANAGER, 0, nullptr, &g_table);
  g_started = true;
  return 0;
}

int32_t uninit_mini_http(void) {
  if (!g_started) return 0;
  stop_timer();
  qv_http_clear();
  // Jobs whose pipes still wait for socket operations end now: the module is going away.
  while (!g_jobs->empty()) finish_job(g_jobs->begin()->second);
  delete g_jobs;
  g_jobs = nullptr;
  g_started = false;
  return 0;
}

int32_t qv_http_get(const MINI_HTTP_REQUEST *request, uint32_t *job_id) {
  return start_job(request, job_id, false);
}

int32_t qv_http_post(const MINI_HTTP_REQUEST *request, uint32_t *job_id) {
  return start_job(request, job_id, true);
}

int32_t qv_http_close(uint32_t job_id) {
  mini_http *job = find_job(job_id);
  if (job == nullptr || job->closing) return -1;
  close_job(job);
  return 0;
}

int32_t qv_http_clear(void) {
  if (g_jobs == nullptr) return 0;
  std::vector<uint32_t> ids;
  for (auto &entry : *g_jobs) ids.push_back(entry.first);
  for (uint32_t id : ids) {
    mini_http *job = find_job(id);
    if (job != nullptr) close_job(job);
  }
  return 0;
}

uint32_t mini_http_job_count(void) {
  return g_jobs != nullptr ? static_cast<uint32_t>(g_jobs->size()) : 0;
}

int32_t mini_http_first_post_piece(uint32_t job_id, char **piece, uint32_t *length) {
  mini_http *job = find_job(job_id);
  if (job == nullptr) return HTTP_ERR_NO_DATA_BUFFER;
  *piece = nullptr;
  *length = 0;
  if (job->request.post_len == 0) return 0;  // a POST without a body: the header only
  char *given = nullptr;
  uint32_t len = 0;
  if (job->post_sent == 0 && job->request.post_data != nullptr && job->request.post_data_len > 0) {
    given = job->request.post_data;
    len = job->request.post_data_len;
  } else {
    vzm_http_event event{};
    event.type = VZM_HTTP_EVENT_GET_POST;
    event.out_post_piece = &given;
    event.out_post_piece_len = &len;
    int32_t ret = ask_event(job, &event);
    if (ret != 0) return ret;
    if (given == nullptr || len == 0) return HTTP_ERR_NO_DATA_BUFFER;
  }
  // Never more than the body's announced length.
  const uint64_t left = job->request.post_len - job->post_sent;
  if (len > left) len = static_cast<uint32_t>(left);
  job->post_piece = given;
  job->post_piece_len = len;
  job->post_lent = 1;
  *piece = given;
  *length = len;
  return 0;
}

int32_t mini_http_post_sent(uint32_t job_id, uint32_t sent, char **next, uint32_t *length) {
  *next = nullptr;
  *length = 0;
  mini_http *job = find_job(job_id);
  if (job == nullptr) return HTTP_ERR_NO_DATA_BUFFER;
  if (job->request.post_len == 0) return 0;  // nothing was lent
  if (!job->first_sent) {
    // The first send carried the request header too: only the piece counts.
    job->first_sent = 1;
    sent = job->post_piece_len;
  }
  job->post_sent += sent;
  give_back_post_piece(job, sent);
  if (job->post_sent >= job->request.post_len) return 0;
  char *given = nullptr;
  uint32_t len = 0;
  vzm_http_event event{};
  event.type = VZM_HTTP_EVENT_GET_POST;
  event.out_post_piece = &given;
  event.out_post_piece_len = &len;
  int32_t ret = ask_event(job, &event);
  if (ret != 0) return ret;
  if (given == nullptr || len == 0) return HTTP_ERR_NO_DATA_BUFFER;
  const uint64_t left = job->request.post_len - job->post_sent;
  if (len > left) len = static_cast<uint32_t>(left);
  job->post_piece = given;
  job->post_piece_len = len;
  job->post_lent = 1;
  *next = given;
  *length = len;
  return 0;
}

void mini_http_header_arrived(uint32_t job_id, const HTTP_RESPN_HEADER *header, int32_t code) {
  mini_http *job = find_job(job_id);
  if (job == nullptr) return;
  g_header = vzm_http_resp_header{};
  g_header.status_code = code != 0 ? static_cast<uint32_t>(code) : header->_status_code;
  copy_text(g_header.last_modified, sizeof(g_header.last_modified), header->_last_modified,
            header->_last_modified_len);
  copy_text(g_header.set_cookie, sizeof(g_header.set_cookie), header->_cookie, header->_cookie_len);
  copy_text(g_header.content_encoding, sizeof(g_header.content_encoding), header->_content_encoding,
            header->_content_encoding_len);
  g_header.content_length = header->_has_content_length ? header->_content_length
                            : header->_has_total_size   ? header->_total_size
                                                        : 0;
  vzm_http_event event{};
  event.type = VZM_HTTP_EVENT_HEADER;
  event.response_header = &g_header;
  send_event(job, &event);
}

void mini_http_pipe_gone(uint32_t job_id) {
  mini_http *job = find_job(job_id);
  if (job != nullptr && job->closing) finish_job(job);
}

void mini_http_pipe_failed(uint32_t job_id) {
  mini_http *job = find_job(job_id);
  if (job != nullptr && !job->closing) wake_scheduler();
}
