// The HTTP pipe's connection side: create, open, connect, send, header reception, status
// handling, next steps, reconnecting, closing and the failure exit.
#include "http_data_pipe/http_data_pipe.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>

#include "asyn_frame/asyn_frame.h"
#include "asyn_frame/device.h"
#include "common/errcode.h"
#include "common/mempool_old.h"
#include "common/qv_string.h"
#include "common/settings.h"
#include "connect_manager/pipe_kind_ops.h"
#include "data_manager/data_buffer_pool.h"
#include "data_manager/data_manager.h"
#include "http_data_pipe/http_tls.h"
#include "http_data_pipe/mini_http.h"
#include "interface/qv_network.h"
#include "interface/qv_time.h"
#include "socket_proxy/socket_proxy.h"

// Pipes made and not yet freed.
static uint32_t g_live_pipes = 0;

namespace {

SLAB *g_pipe_slab = nullptr;
// Set from the settings by init_http_pipe_module, where a value below 1 becomes 1.
uint32_t g_receive_ranges_number = 1;
// Shared by all pipes: gateway 403 pages add to it, and any other status on any pipe sets it back
// to 0. A 403 that is no gateway page leaves it unchanged.
uint32_t g_gateway_refusals = 0;
// Held by value; an entry nobody registered is null, so callers test each hook before using it.
HTTP_PIPE_TASK_HOOKS g_hooks{};

bool is_wap(void) {
  return (qv_get_net_type() & QV_NET_TYPE_WAP_BIT) != 0;
}

bool failed(const HTTP_PIPE *pipe) {
  return pipe->_http_state == HTTP_STATE_FAILED;
}

// The redirect target counts only while _use_redirect is set. Clearing that flag is enough to
// return to the resource's own URL, even though the redirect URL stays stored.
URL_OBJECT *url_in_use(HTTP_PIPE *pipe) {
  if (pipe->_use_redirect && pipe->_resource->_redirect_url != nullptr) {
    return pipe->_resource->_redirect_url;
  }
  return &pipe->_resource->_url;
}

// True when the directory or file name is not plain and no working encoding step has been recorded
// yet, so trying other encodings still makes sense.
bool has_encoding(const URL_OBJECT *url) {
  return (url->dir_encode_mode != QV_URL_ENCODE_PLAIN ||
          url->file_name_encode_mode != QV_URL_ENCODE_PLAIN) &&
         url->convert_step == QV_URL_STEP_NONE;
}

bool ranges_left(HTTP_PIPE *pipe) {
  return dp_get_uncomplete_ranges_list_size(&pipe->_data_pipe) > 0;
}

// What a download pipe's connection may hold unread, where the server is near. A response cut
// short (its range was split, or the whole-file request's range was made shorter) throws away
// what the server had already put into the connection: its own send buffer and our receive
// buffer. Left to the kernel, the receive buffer grows to tens of MiB while the engine thread
// falls behind, and one cut then cost up to 25 MB; a fixed buffer keeps a cut to the server's send
// buffer and this. 256 KiB still carries 128 MB/s a connection at a round trip of 2 ms (the
// pipe reads a busy socket up to 256 KiB at a time); a farther server keeps the kernel's tuning,
// which its speed needs.
constexpr int kNearReceiveBuffer = 256 * 1024;
constexpr uint32_t kNearRoundTripUs = 2000;

void bound_receive_buffer_when_near(int32_t sock) {
  tcp_info info{};
  socklen_t len = sizeof info;
  // A round trip of 0 means there is no measurement, so the server is not taken to be near.
  if (getsockopt(sock, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_rtt == 0 ||
      info.tcpi_rtt > kNearRoundTripUs) {
    return;
  }
  int size = kNearReceiveBuffer;
  // Without it the connection still works, with the kernel's own buffer.
  (void)setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

void reset_response(HTTP_PIPE *pipe) {
  // The expected length belongs to the request rather than to the response, so it is carried
  // across the reset.
  uint64_t expected = pipe->_data._expected;
  http_reset_respn_header(&pipe->_header);
  http_pipe_reset_respn_data(pipe);
  pipe->_data._expected = expected;
  pipe->_header_parsed = 0;
}

int32_t connect_handler(int32_t err, uint32_t pending, void *user);
int32_t connection_ready(HTTP_PIPE *pipe);
int32_t send_handler(int32_t err, uint32_t pending, char *buffer, uint32_t had, void *user);
int32_t recv_handler(int32_t err, uint32_t pending, char *buffer, uint32_t had, void *user);

// The last step of every close. It ends in one of three ways: a closing pipe is destroyed, a pipe
// with ranges, a redirect or an encoding still to try opens a new connection, and any other pipe
// stays without one.
void finish_close_connection(HTTP_PIPE *pipe) {
  http_pipe_sock_close(pipe);
  pipe->_connected = 0;
  if (!failed(pipe)) pipe->_http_state = HTTP_STATE_IDLE;
  if (pipe->_closing) {
    http_pipe_destroy(pipe);
    // The pipe's memory has been given back at this point, so nothing below may touch it.
    return;
  }
  if (!failed(pipe) && (ranges_left(pipe) || pipe->_use_redirect || pipe->_convert_url)) {
    int32_t ret = http_pipe_open(pipe);
    // http_pipe_open runs the failure exit itself for socket and connect errors and then returns
    // 0. The exit is called here only for refusals it passed back, and the failed() test keeps a
    // failure from being reported twice.
    if (ret != 0 && !failed(pipe)) http_pipe_failure_exit(pipe, ret);
  }
}

// A callback that came while the connection is being closed: the close goes on once the last
// operation is back. true when the callback was one of those.
bool closing_callback(HTTP_PIPE *pipe, uint32_t pending) {
  if (pipe->_http_state != HTTP_STATE_CLOSING) return false;
  // This may destroy the pipe, which is why the handlers return at once when the answer is true.
  if (pending == 0) finish_close_connection(pipe);
  return true;
}

void retry_timer_handler(const MSG_INFO *info, int32_t err, int32_t, uint32_t, uint32_t) {
  HTTP_PIPE *pipe = reinterpret_cast<HTTP_PIPE *>(info->_user_data);
  // Cleared before anything else: http_pipe_close looks for timers that are not 0 and would
  // otherwise try to cancel this one again.
  pipe->_retry_timer = 0;
  if (err == -2 || pipe->_closing) {
    // Resumes the close that cancelled this timer; http_pipe_close then goes on to the next timer
    // or to the socket.
    if (pipe->_closing) http_pipe_close(pipe);
    return;
  }
  if (pipe->_http_state == HTTP_STATE_RETRY_WAIT) {
    ++pipe->_connect_retries;
    // The failed attempt left the state at connecting, which http_pipe_open refuses, so both
    // states go back to idle first.
    pipe->_data_pipe._state = PIPE_STATE_IDLE;
    pipe->_http_state = HTTP_STATE_IDLE;
    int32_t ret = http_pipe_open(pipe);
    if (ret != 0 && !failed(pipe)) http_pipe_failure_exit(pipe, ret);
  } else if (pipe->_http_state == HTTP_STATE_RECONNECT) {
    http_pipe_reconnect(pipe);
  }
}

// Runs when the connect operation ends. Success leads to the TLS handshake or straight to
// connection_ready; an error leads to a timed retry or to the failure exit.
int32_t connect_handler(int32_t err, uint32_t pending, void *user) {
  HTTP_PIPE *pipe = static_cast<HTTP_PIPE *>(user);
  if (closing_callback(pipe, pending)) return 0;
  if (pipe->_http_state != HTTP_STATE_CONNECTING) return HTTP_ERR_WRONG_STATE;
  if (err != 0) {
    // A retry does not reuse the socket: http_pipe_open creates a new one when the timer fires.
    http_pipe_sock_close(pipe);
    // The limit counts retries, not attempts: with a limit of 2 the pipe connects up to three
    // times, and with 0 the first error is final.
    if (pipe->_connect_retries < pipe->_connect_retry_limit) {
      pipe->_http_state = HTTP_STATE_RETRY_WAIT;
      int32_t ret = start_timer(retry_timer_handler, 1, HTTP_CONNECT_RETRY_MS, 0,
                                reinterpret_cast<uintptr_t>(pipe), &pipe->_retry_timer);
      if (ret != 0) http_pipe_failure_exit(pipe, ret);
      return 0;
    }
    return http_pipe_failure_exit(pipe, err);
  }
  qv_time_ms(&pipe->_data_pipe._dispatch_time);
  pipe->_data_pipe._state = PIPE_STATE_DOWNLOADING;
  pipe->_connected = 1;
  // Pipes of small jobs keep the kernel's own buffer tuning.
  if (pipe->_mini_job_id == 0) bound_receive_buffer_when_near(pipe->_sock);
  if (pipe->_use_redirect) ++pipe->_resource->_redirect_times;
  if (http_pipe_url_is_https(pipe)) {
    pipe->_http_state = HTTP_STATE_HANDSHAKE;
    int32_t ret = http_pipe_tls_start(pipe, url_in_use(pipe)->host);
    if (ret != 0) http_pipe_failure_exit(pipe, ret);
    // The request waits for the handshake; http_pipe_handshake_done continues with
    // connection_ready.
    return 0;
  }
  pipe->_http_state = HTTP_STATE_CONNECTED;
  return connection_ready(pipe);
}

// Chooses what a fresh connection does: send the request for the assigned ranges, report that the
// pipe is free for new ones, or ask for the whole file when no range is assigned and the size is
// unknown.
int32_t connection_ready(HTTP_PIPE *pipe) {
  if (dp_get_can_download_ranges_list_size(&pipe->_data_pipe) == 0) {
    RANGE all{0, HTTP_RANGE_ALL_UNITS};
    dp_add_can_download_ranges(&pipe->_data_pipe, &all);
  }
  if (!ranges_left(pipe)) {
    if (http_pipe_get_file_size(pipe) != 0) {
      // With the size known and nothing assigned, the connection stays open in this state, and
      // http_pipe_change_ranges sends the next request on it.
      pipe->_http_state = HTTP_STATE_RANGES_DONE;
      pi_notify_dispatch_data_finish(&pipe->_data_pipe);
      return 0;
    }
    RANGE all{0, HTTP_RANGE_ALL_UNITS};
    // The state is connected here, so http_pipe_change_ranges stores the range and sends the
    // request on this connection.
    return http_pipe_change_ranges(pipe, &all);
  }
  pipe->_range_changed = 1;
  int32_t ret = http_pipe_send_request(pipe);
  if (ret != 0) http_pipe_failure_exit(pipe, ret);
  return 0;
}

int32_t send_handler(int32_t err, uint32_t pending, char *, uint32_t had, void *user) {
  HTTP_PIPE *pipe = static_cast<HTTP_PIPE *>(user);
  if (closing_callback(pipe, pending)) return 0;
  if (pipe->_http_state != HTTP_STATE_SENDING) return HTTP_ERR_WRONG_STATE;
  if (err != 0) return http_pipe_failure_exit(pipe, err);
  if (pipe->_is_post && pipe->_mini_job_id != 0) {
    // The job learns what went out; while body remains its next piece is sent directly.
    char *piece = nullptr;
    uint32_t piece_len = 0;
    int32_t ret = mini_http_post_sent(pipe->_mini_job_id, had, &piece, &piece_len);
    if (ret != 0) return http_pipe_failure_exit(pipe, ret);
    if (piece != nullptr) {
      // The state stays at sending, so the end of this piece comes back to this handler, which
      // asks the job for the next one.
      ret = http_pipe_sock_send(pipe, piece, piece_len, send_handler);
      if (ret != 0) http_pipe_failure_exit(pipe, ret);
      return 0;
    }
  }
  // The request is out. The state changes before the receive starts because recv_handler refuses
  // callbacks in any other state.
  pipe->_http_state = HTTP_STATE_RECEIVING;
  reset_response(pipe);
  int32_t ret = http_get_1024_buffer(&pipe->_header._header_buffer);
  if (ret != 0) return http_pipe_failure_exit(pipe, ret);
  qv_memset(pipe->_header._header_buffer, 0, HTTP_HEADER_BUFFER_SIZE);
  pipe->_header._buffer_size = HTTP_HEADER_BUFFER_SIZE;
  // One byte less than the buffer is requested, leaving room for the '\0' that header_received
  // writes behind the data.
  ret = http_pipe_sock_recv(pipe, pipe->_header._header_buffer, HTTP_HEADER_BUFFER_SIZE - 1, 0);
  if (ret != 0) http_pipe_failure_exit(pipe, ret);
  return 0;
}

// A redirect (301, 302, 303, 307, or a Location on a page where a file was expected).
int32_t handle_redirect(HTTP_PIPE *pipe) {
  HTTP_RESPN_HEADER *h = &pipe->_header;
  if (h->_location == nullptr || h->_location_len == 0) return HTTP_ERR_BAD_REDIRECT;
  // Counts redirects in a row; handle_success_status sets the count back to 0 after a usable
  // answer. This stops two addresses that point at each other.
  if (++pipe->_redirects > HTTP_MAX_REDIRECTS) return HTTP_ERR_BAD_REDIRECT;
  URL_OBJECT answered;
  // Copied because url_in_use may return the stored redirect URL, which the next call replaces.
  // The copy also tells below which scheme set the cookie.
  qv_url_object_copy(&answered, url_in_use(pipe));
  int32_t ret =
      http_resource_set_redirect_url(pipe->_resource, h->_location, h->_location_len, &answered);
  if (ret != 0) return ret;
  if (pipe->_resource->_redirect_url->type == QV_URL_TYPE_FTP) {
    // This pipe cannot follow an FTP address, so the task gets it as a new resource, and the code
    // returned below makes the failure exit abandon this one.
    if (g_hooks._add_server_resource != nullptr) {
      void *task = http_pipe_task(pipe);
      const char *ref = http_resource_get_ref_url(pipe->_resource);
      if (task != nullptr) {
        g_hooks._add_server_resource(
            task, h->_location, h->_location_len, ref, ref != nullptr ? qv_strlen(ref) : 0,
            static_cast<int32_t>(pipe->_resource->_is_origin), RESOURCE_KIND_FTP);
      }
    }
    return HTTP_ERR_REDIRECT_TO_FTP;
  }
  if (h->_cookie != nullptr) {
    ret = http_resource_set_cookies(pipe->_resource, h->_cookie, h->_cookie_len);
    if (ret != 0) return ret;
    // A cookie an https server set never goes to a plain http one.
    pipe->_resource->_cookies_secure = answered.type == QV_URL_TYPE_HTTPS ? 1 : 0;
  }
  // Comes after the last use of the location and cookie, which belong to the header being reset.
  reset_response(pipe);
  pipe->_use_redirect = 1;
  // Idle together with _use_redirect makes http_pipe_do_next close this connection and open one to
  // the new address.
  pipe->_http_state = HTTP_STATE_IDLE;
  return 0;
}

// Checks a 200 or 206 answer before any body byte is used: whether it is the file at all, whether
// it starts at the requested offset, and whether its lengths agree with the known size. Then it
// hands the body on. A result other than 0 sends the pipe to the failure exit.
int32_t handle_success_status(HTTP_PIPE *pipe) {
  HTTP_RESPN_HEADER *h = &pipe->_header;
  HTTP_RESOURCE *res = pipe->_resource;
  // A page came where a file was expected. If a redirect led here, the original URL is tried again
  // in another encoding; without a redirect, a Location header is followed. With neither, the
  // answer is handled as an ordinary body.
  if (!h->_is_binary && http_pipe_is_binary_file(pipe)) {
    if (pipe->_use_redirect) {
      reset_response(pipe);
      pipe->_use_redirect = 0;
      if (has_encoding(&res->_url)) {
        pipe->_convert_url = 1;
        pipe->_http_state = HTTP_STATE_IDLE;
        return 0;
      }
      return HTTP_ERR_ENCODINGS_USED_UP;
    }
    if (h->_location != nullptr) return handle_redirect(pipe);
  }
  URL_OBJECT *url = url_in_use(pipe);
  if (url->convert_step == QV_URL_STEP_NONE && pipe->_url_step != QV_URL_STEP_NONE &&
      pipe->_url_step != QV_URL_STEP_END) {
    // The step used for this request worked, so it is kept on the URL, and request_path applies it
    // directly in later requests.
    url->convert_step = pipe->_url_step;
  }
  if (h->_file_name != nullptr) {
    http_resource_set_server_return_file_name(res, h->_file_name, h->_file_name_len);
  }
  // A server that ignores ranges answers a request from the middle with the whole file, or
  // with a part that starts elsewhere; its bytes would land at the wrong offset.
  const uint64_t start = pipe->_request_start;
  if ((h->_status_code == 200 && start > 0) ||
      (h->_status_code == 206 &&
       (!h->_has_content_range_start || h->_content_range_start != start))) {
    // Both flags are cleared because both are consulted: from now on http_pipe_change_ranges asks
    // this resource only for data from the beginning or from the current position.
    res->_is_support_range = 0;
    pipe->_data_pipe._is_support_range = 0;
    return HTTP_ERR_RANGE_IGNORED;
  }
  if (h->_is_chunked) {
    res->_is_chunked = 1;
    void *mem = nullptr;
    // The decoder must exist before http_pipe_parse_body runs at the end, since the bytes that
    // came with the header may already hold chunk framing.
    int32_t ret = qv_malloc(sizeof(HTTP_CHUNKED), &mem);
    if (ret != 0) return ret;
    pipe->_data._chunked = static_cast<HTTP_CHUNKED *>(mem);
    http_chunked_init(pipe->_data._chunked);
  }
  if (!h->_accept_ranges) {
    res->_is_support_range = 0;
    pipe->_data_pipe._is_support_range = 0;
  }
  if (!h->_keep_alive) res->_is_keep_alive = 0;

  // The body bytes that came with the header.
  uint32_t body = h->_body_len;
  // Bytes beyond the announced length do not belong to the body: with 700 bytes here and a length
  // of 500, 500 are kept. A chunked body is not cut, as its bytes include size lines.
  if (!h->_is_chunked) {
    if (h->_has_content_length && h->_content_length < body) {
      body = static_cast<uint32_t>(h->_content_length);
    }
    if (h->_has_total_size && h->_total_size < body) body = static_cast<uint32_t>(h->_total_size);
  }
  if (body > 0) {
    int32_t ret = http_get_1024_buffer(&pipe->_data._temp_buffer);
    if (ret != 0) return ret;
    qv_memcpy(pipe->_data._temp_buffer, h->_body_start, body);
    pipe->_data._temp_len = body;
    add_speed_record(&pipe->_speed_calc, body);
  }

  const uint64_t owner_size = pi_get_file_size(&pipe->_data_pipe);
  if (h->_has_content_length) {
    const uint64_t length = h->_content_length;
    // Must precede the general test for a zero length, which would fail the job.
    if (length == 0 && pipe->_mini_job_id != 0 && h->_status_code == 200 && start == 0) {
      // A small job's empty answer is an empty body, not a suspicious file size.
      mini_http_header_arrived(pipe->_mini_job_id, h, 0);
      pipe->_http_state = HTTP_STATE_RANGES_DONE;
      pi_notify_dispatch_data_finish(&pipe->_data_pipe);
      return 0;
    }
    if (length == 0) return HTTP_ERR_BAD_FILE_SIZE;
    // For a request from 0 without a stated total, the content length stands for the file size. It
    // is stored when the request had no end or the owner knows no size yet.
    if (start == 0 && !h->_has_total_size) {
      if (pipe->_request_end == HTTP_RANGE_NONE || owner_size == 0) {
        int32_t ret = http_pipe_set_file_size(pipe, length);
        if (ret != 0) return ret;
      }
    } else if (start > 0) {
      // The total named by this answer comes first, then the owner's size, then the size
      // remembered by the resource. If all are 0 the length cannot be checked.
      uint64_t size = h->_has_total_size ? h->_total_size
                      : owner_size != 0  ? owner_size
                                         : res->_file_size;
      if (size != 0) {
        // size < start is tested first so that size - start cannot wrap. With size 1000 and start
        // 600, a length of 500 exceeds the remaining 400, so the server did not answer the
        // requested range.
        if (size < start || length > size - start) {
          res->_is_support_range = 0;
          pipe->_data_pipe._is_support_range = 0;
          return HTTP_ERR_RANGE_IGNORED;
        }
        // The answer is shorter than asked although the file is long enough: size 1000, start 600,
        // 300 expected, 200 announced. An expectation reaching past the end of the file is no
        // error and is only lowered below.
        if (length < pipe->_data._expected && pipe->_data._expected <= size - start) {
          return HTTP_ERR_BAD_FILE_SIZE;
        }
      }
    }
    if (length < pipe->_data._expected) pipe->_data._expected = length;
  }
  if (h->_has_total_size) {
    if (h->_total_size == 0) return HTTP_ERR_BAD_FILE_SIZE;
    // A total from the answer replaces a differing size; http_pipe_set_file_size may refuse it,
    // and its error ends the response.
    if (h->_total_size != owner_size) {
      int32_t ret = http_pipe_set_file_size(pipe, h->_total_size);
      if (ret != 0) return ret;
    }
  }
  pipe->_redirects = 0;
  if (pipe->_mini_job_id != 0) mini_http_header_arrived(pipe->_mini_job_id, h, 0);
  return http_pipe_parse_body(pipe);
}

// Turns the status into the next step. 0 means the pipe's state and flags are set for
// http_pipe_do_next; any other value is the code the pipe fails with.
int32_t handle_status(HTTP_PIPE *pipe) {
  HTTP_RESPN_HEADER *h = &pipe->_header;
  const uint32_t status = h->_status_code;
  if (status != 403) g_gateway_refusals = 0;
  switch (status) {
    case 200:
    case 206:
      if (is_wap() && h->_is_gateway_page) {
        // The gateway's own page is not the answer. The flag makes http_pipe_do_next send the same
        // request again, and the header counts as unread so that the real one gets parsed.
        pipe->_gateway_page_seen = 1;
        pipe->_header_parsed = 0;
        return 0;
      }
      return handle_success_status(pipe);
    case 301:
    case 302:
    case 303:
    case 307:
      return handle_redirect(pipe);
    case 400:
    case 404:
      reset_response(pipe);
      // Goes back to the original URL, since the encodings are tried on that one and not on a
      // redirect target.
      pipe->_use_redirect = 0;
      if (has_encoding(&pipe->_resource->_url)) {
        pipe->_convert_url = 1;
        pipe->_http_state = HTTP_STATE_IDLE;
        return 0;
      }
      return static_cast<int32_t>(status);
    case 403:
      // The counter comes last in the condition, so only gateway pages on a WAP network raise it.
      // Reaching the limit sets the critical error once and starts a new count.
      if (is_wap() && h->_is_gateway_page && ++g_gateway_refusals >= HTTP_GATEWAY_REFUSALS) {
        g_gateway_refusals = 0;
        set_critical_error(HTTP_CRITICAL_GATEWAY_REFUSED);
      }
      return 403;
    case 407:
      return HTTP_ERR_PROXY_AUTH;
    case 416:
      return HTTP_ERR_RANGE_NOT_SATISFIABLE;
    case 502:
    case 503:
      return HTTP_ERR_SERVER_UNAVAILABLE;
    default:
      return static_cast<int32_t>(status);
  }
}

// Collects the header over as many receives as it takes. Each one appends to the buffer and parses
// it from the front again; once complete, the status decides how the pipe goes on.
int32_t header_received(HTTP_PIPE *pipe, uint32_t bytes) {
  HTTP_RESPN_HEADER *h = &pipe->_header;
  h->_bytes_in_buffer += bytes;
  h->_header_buffer[h->_bytes_in_buffer] = '\0';
  int32_t ret = http_parse_header(h);
  if (ret == HTTP_ERR_HEADER_INCOMPLETE) {
    ret =
        http_header_discard_excrescent(h->_header_buffer, h->_buffer_size, &h->_bytes_in_buffer, h);
    if (ret != 0) return ret;
    // A full buffer without a complete header has to end here, because the next receive would ask
    // for zero bytes.
    if (h->_bytes_in_buffer >= HTTP_HEADER_BUFFER_SIZE - 1) return HTTP_ERR_HEADER_TOO_LONG;
    return http_pipe_sock_recv(pipe, h->_header_buffer + h->_bytes_in_buffer,
                               HTTP_HEADER_BUFFER_SIZE - 1 - h->_bytes_in_buffer, 0);
  }
  if (ret != 0) return ret;
  // Set before handle_status, which takes it back for a redirect, a gateway page or another
  // encoding.
  pipe->_header_parsed = 1;
  ret = handle_status(pipe);
  // A mini job also hears of a failed status, as the code it fails with.
  if (ret != 0 && pipe->_mini_job_id != 0 && h->_status_code != 200 && h->_status_code != 206) {
    mini_http_header_arrived(pipe->_mini_job_id, &pipe->_header, ret);
  }
  if (ret != 0) return ret;
  return http_pipe_do_next(pipe);
}

// A receive that completed without bytes or error: nothing was left to read into.
int32_t zero_byte_received(HTTP_PIPE *pipe) {
  HTTP_CHUNKED *chunked = pipe->_data._chunked;
  if (chunked != nullptr) {
    // Inside chunk data the end is judged by http_pipe_body_closed; between chunks it means the
    // coding was cut off.
    if (chunked->_state == HTTP_CHUNK_DATA) return http_pipe_body_closed(pipe);
    return HTTP_ERR_BAD_CHUNKED;
  }
  // Without a content length, the end of the connection is what marks the end of the body.
  if (pipe->_header_parsed && !pipe->_header._has_content_length) {
    return http_pipe_body_closed(pipe);
  }
  if (!ranges_left(pipe)) return HTTP_ERR_NOTHING_LEFT;
  pipe->_data_pipe._state = PIPE_STATE_DOWNLOADING;
  pipe->_http_state = HTTP_STATE_NEXT_REQUEST;
  // Makes http_pipe_do_next choose a new connection, since this one yields no more bytes.
  pipe->_resource->_is_keep_alive = 0;
  return http_pipe_do_next(pipe);
}

// Every receive ends here, for header and body alike, and _header_parsed tells which. A closed
// connection is looked at before other errors, because it can be the regular end of a body.
int32_t recv_handler(int32_t err, uint32_t pending, char *, uint32_t had, void *user) {
  HTTP_PIPE *pipe = static_cast<HTTP_PIPE *>(user);
  if (closing_callback(pipe, pending)) return 0;
  if (pipe->_http_state != HTTP_STATE_RECEIVING) return HTTP_ERR_WRONG_STATE;
  qv_time_ms(&pipe->_data_pipe._state_time);
  int32_t ret = 0;
  if (err == HTTP_ERR_PEER_CLOSED) {
    if (pipe->_expect_close && !pipe->_header_parsed && had == 0) {
      // The carrier gateway closes after its page; the request goes again on a new connection.
      pipe->_expect_close = 0;
      pipe->_http_state = HTTP_STATE_RECONNECT;
      return http_pipe_reconnect(pipe);
    }
    if (pipe->_header_parsed) {
      // The last bytes may come together with the close; they are stored before the end of the
      // body is judged.
      if (had > 0) {
        ret = http_pipe_body_received(pipe, had);
        if (ret != 0) return http_pipe_failure_exit(pipe, ret);
        // The body may have been completed, or the pipe may have failed, while storing those
        // bytes. The close then has nothing left to decide.
        if (pipe->_http_state != HTTP_STATE_RECEIVING) return 0;
      }
      ret = http_pipe_body_closed(pipe);
      if (ret != 0) return http_pipe_failure_exit(pipe, ret);
      return 0;
    }
    return http_pipe_failure_exit(pipe, HTTP_ERR_PEER_CLOSED);
  }
  if (err != 0) return http_pipe_failure_exit(pipe, err);
  pipe->_expect_close = 0;
  pipe->_recv_bytes += had;
  if (had == 0) {
    ret = zero_byte_received(pipe);
  } else if (!pipe->_header_parsed) {
    ret = header_received(pipe, had);
  } else {
    ret = http_pipe_body_received(pipe, had);
  }
  if (ret != 0 && !failed(pipe)) http_pipe_failure_exit(pipe, ret);
  return 0;
}

// The path of the next request, converted to the encoding step in use.
int32_t request_path(HTTP_PIPE *pipe, char *path) {
  URL_OBJECT *url = url_in_use(pipe);
  const int32_t len = static_cast<int32_t>(qv_strlen(url->path));
  // The plain path is the default, and a conversion below only replaces it.
  qv_strncpy(path, url->path, HTTP_MAX_PATH_LEN);
  if (pipe->_convert_url) {
    pipe->_convert_url = 0;
    char converted[HTTP_MAX_PATH_LEN];
    // A variant that decodes to a line break is never sent: the next one is tried instead.
    while (true) {
      int32_t step = static_cast<int32_t>(pipe->_url_step);
      int32_t ret = url_convert_format(url->path, len, converted, sizeof(converted), &step);
      // The step reached is stored on the pipe, so the next 404 goes on with the following
      // variant. QV_URL_STEP_END records that there are none left.
      pipe->_url_step = ret == 0 ? static_cast<uint32_t>(step) : QV_URL_STEP_END;
      if (ret != 0) {
        // With no variant left, a request from the beginning still goes out with the plain path;
        // further into the file it is an error.
        if (pipe->_data._range_index != 0) return HTTP_ERR_ENCODINGS_USED_UP;
        break;
      }
      if (strpbrk(converted, "\r\n") == nullptr) {
        qv_strncpy(path, converted, HTTP_MAX_PATH_LEN);
        break;
      }
    }
  } else if (!pipe->_use_redirect && url->convert_step != QV_URL_STEP_NONE &&
             url->convert_step != QV_URL_STEP_END) {
    char converted[HTTP_MAX_PATH_LEN];
    // Goes straight to the step that worked before instead of trying the variants again. If the
    // conversion fails, the plain path stays.
    if (url_convert_format_to_step(url->path, len, converted, sizeof(converted),
                                   static_cast<int32_t>(url->convert_step)) == 0) {
      qv_strncpy(path, converted, HTTP_MAX_PATH_LEN);
    }
  }
  if (qv_strlen(path) >= HTTP_MAX_PATH_LEN) return HTTP_ERR_PATH_TOO_LONG;
  return 0;
}

}  // namespace

// Gives code outside this file a way to recv_handler, which is local to it.
int32_t http_pipe_recv_dispatch(int32_t err, uint32_t pending, char *buffer, uint32_t had,
                                void *user) {
  return recv_handler(err, pending, buffer, had, user);
}

// Continues for https where connect_handler stopped, with the same checks: a pipe being closed
// first, then the expected state, then the error.
int32_t http_pipe_handshake_done(HTTP_PIPE *pipe, int32_t err, uint32_t pending) {
  if (closing_callback(pipe, pending)) return 0;
  if (pipe->_http_state != HTTP_STATE_HANDSHAKE) return HTTP_ERR_WRONG_STATE;
  if (err != 0) return http_pipe_failure_exit(pipe, err);
  pipe->_http_state = HTTP_STATE_CONNECTED;
  return connection_ready(pipe);
}

// Null removes all hooks.
void http_pipe_register_task_hooks(const HTTP_PIPE_TASK_HOOKS *hooks) {
  g_hooks = hooks != nullptr ? *hooks : HTTP_PIPE_TASK_HOOKS{};
}

const HTTP_PIPE_TASK_HOOKS *http_pipe_hooks(void) {
  return &g_hooks;
}

void *http_pipe_task(HTTP_PIPE *pipe) {
  return dp_get_task_ptr(&pipe->_data_pipe);
}

uint32_t http_pipe_receive_ranges_number(void) {
  return g_receive_ranges_number;
}

namespace {

// These adapters give the connect manager one signature for all pipe kinds. It holds a pointer to
// _data_pipe, and the casts turn that back into the pipe, which works only while _data_pipe is the
// first member of HTTP_PIPE.
int32_t ops_pipe_create(void *owner, RESOURCE *resource, PIPE_INFO **pipe, void *) {
  HTTP_PIPE *p = nullptr;
  int32_t ret = http_pipe_create(owner, reinterpret_cast<HTTP_RESOURCE *>(resource), &p);
  if (ret == 0) *pipe = &p->_data_pipe;
  return ret;
}
int32_t ops_pipe_open(PIPE_INFO *pipe) {
  return http_pipe_open(reinterpret_cast<HTTP_PIPE *>(pipe));
}
int32_t ops_pipe_close(PIPE_INFO *pipe) {
  return http_pipe_close(reinterpret_cast<HTTP_PIPE *>(pipe));
}
uint32_t ops_pipe_speed(PIPE_INFO *pipe) {
  return http_pipe_get_speed(reinterpret_cast<HTTP_PIPE *>(pipe));
}
int32_t ops_change_ranges(PIPE_INFO *pipe, const RANGE *range, uint32_t) {
  return http_pipe_change_ranges(reinterpret_cast<HTTP_PIPE *>(pipe), range);
}
// The same arrangement for resources: _base has to stay the first member of HTTP_RESOURCE.
// *resource is written only on success.
int32_t ops_resource_create(const char *url, uint32_t url_len, const char *ref, uint32_t ref_len,
                            int32_t origin, RESOURCE **resource) {
  HTTP_RESOURCE *res = nullptr;
  int32_t ret = http_resource_create(url, url_len, ref, ref_len, origin, &res);
  if (ret == 0) *resource = &res->_base;
  return ret;
}
// The caller's pointer is cleared whatever http_resource_destroy answers.
int32_t ops_resource_destroy(RESOURCE **resource) {
  HTTP_RESOURCE *res = reinterpret_cast<HTTP_RESOURCE *>(*resource);
  *resource = nullptr;
  return http_resource_destroy(&res);
}
int32_t ops_support_range(RESOURCE *resource) {
  return http_resource_is_support_range(reinterpret_cast<HTTP_RESOURCE *>(resource));
}
int32_t ops_file_name(RESOURCE *resource, char *buffer, uint32_t size, int32_t flag) {
  return http_resource_get_file_name(reinterpret_cast<HTTP_RESOURCE *>(resource), buffer, size,
                                     flag);
}
int32_t ops_farlo(RESOURCE *resource) {
  return http_resource_is_farlo(reinterpret_cast<HTTP_RESOURCE *>(resource));
}
int32_t ops_set_cookies(RESOURCE *resource, const char *text, uint32_t length) {
  return http_resource_set_cookies(reinterpret_cast<HTTP_RESOURCE *>(resource), text, length);
}
int32_t ops_set_farlo(RESOURCE *resource, uint32_t flag) {
  return http_resource_set_farlo(reinterpret_cast<HTTP_RESOURCE *>(resource), flag);
}

}  // namespace

// Each part starts only if the ones before it succeeded, and the first error is returned. The slab
// is kept if it already exists.
int32_t init_http_pipe_module(void) {
  int32_t ret = init_http_resource_module();
  if (ret == 0 && g_pipe_slab == nullptr) {
    ret = mpool_create_slab(sizeof(HTTP_PIPE), 32, nullptr, &g_pipe_slab);
    if (ret == 0x0FFFFFFF) ret = -1;
  }
  if (ret == 0) ret = http_buffer_pool_init();
  if (ret == 0) ret = http_tls_module_init();
  if (ret != 0) return ret;
  int32_t number = 1;
  settings_get_int_item("http_data_pipe.receive_ranges_number", &number);
  g_receive_ranges_number = number > 0 ? static_cast<uint32_t>(number) : 1;
  g_gateway_refusals = 0;
  // Starts zeroed, so an operation not set below is null.
  PIPE_KIND_OPS ops{};
  ops._pipe_kind = PIPE_KIND_HTTP;
  ops._resource_kind = RESOURCE_KIND_HTTP;
  ops._pipe_create = ops_pipe_create;
  ops._pipe_open = ops_pipe_open;
  ops._pipe_close = ops_pipe_close;
  ops._pipe_get_speed = ops_pipe_speed;
  ops._pipe_change_ranges = ops_change_ranges;
  ops._server_resource_create = ops_resource_create;
  ops._resource_destroy = ops_resource_destroy;
  ops._resource_is_support_range = ops_support_range;
  ops._resource_get_file_name = ops_file_name;
  ops._resource_is_farlo = ops_farlo;
  ops._resource_set_cookies = ops_set_cookies;
  ops._resource_set_farlo = ops_set_farlo;
  // Registered last, so the connect manager cannot create pipes before the slab, the buffers and
  // TLS are ready.
  cm_register_pipe_kind_ops(PIPE_KIND_HTTP, &ops);
  return 0;
}

int32_t uninit_http_pipe_module(void) {
  // Unregistered first, so that no new pipe is requested while the parts below are taken down.
  cm_register_pipe_kind_ops(PIPE_KIND_HTTP, nullptr);
  http_buffer_pool_uninit();
  http_tls_module_uninit();
  if (g_pipe_slab != nullptr) mpool_destory_slab(g_pipe_slab);
  g_pipe_slab = nullptr;
  return uninit_http_resource_module();
}

int32_t http_pipe_create(void *owner, HTTP_RESOURCE *resource, HTTP_PIPE **pipe) {
  // *pipe has to be null on entry, which keeps a pipe the caller already holds from being
  // overwritten and lost.
  if (pipe == nullptr || *pipe != nullptr) return HTTP_ERR_PIPE_IN_USE;
  if (resource == nullptr) return HTTP_ERR_NO_RESOURCE;
  if (resource->_base._kind != RESOURCE_KIND_HTTP) return HTTP_ERR_NOT_HTTP_RESOURCE;
  if (resource->_url.host[0] == '\0' ||
      (resource->_url.type != QV_URL_TYPE_HTTP && resource->_url.type != QV_URL_TYPE_HTTPS)) {
    return HTTP_ERR_BAD_URL;
  }
  void *item = nullptr;
  int32_t ret = g_pipe_slab != nullptr ? mpool_get_slip(g_pipe_slab, &item)
                                       : qv_malloc(sizeof(HTTP_PIPE), &item);
  if (ret != 0) return ret == 0x0FFFFFFF ? -1 : ret;
  HTTP_PIPE *p = static_cast<HTTP_PIPE *>(item);
  qv_memset(p, 0, sizeof(*p));
  init_pipe_info(&p->_data_pipe, PIPE_KIND_HTTP, &resource->_base, owner);
  http_reset_respn_header(&p->_header);
  init_speed_calculator(&p->_speed_calc);
  p->_resource = resource;
  // 0 is a valid descriptor, so the zeroed memory does not mean "no socket"; the code tests for
  // _sock < 0.
  p->_sock = -1;
  p->_request_end = HTTP_RANGE_NONE;
  p->_http_state = HTTP_STATE_IDLE;
  p->_is_post = resource->_is_post;
  *pipe = p;
  ++g_live_pipes;
  return 0;
}

uint32_t http_pipe_live_count(void) {
  return g_live_pipes;
}

// Starts one connection attempt; connect_handler receives the result. Socket and connect errors go
// through the failure exit and return its 0, while a pipe in the wrong state gets an error and is
// not changed.
int32_t http_pipe_open(HTTP_PIPE *pipe) {
  if (pipe == nullptr || pipe->_data_pipe._kind != PIPE_KIND_HTTP) return HTTP_ERR_NOT_HTTP_PIPE;
  if (pipe->_closing) return HTTP_ERR_CLOSING;
  const uint32_t state = pipe->_data_pipe._state;
  const int32_t http = pipe->_http_state;
  // Opening is allowed only between requests and without a connection, as a second socket would
  // overwrite the first.
  if ((state != PIPE_STATE_IDLE && state != PIPE_STATE_DOWNLOADING) ||
      (http != HTTP_STATE_IDLE && http != HTTP_STATE_NEXT_REQUEST &&
       http != HTTP_STATE_RANGES_DONE) ||
      pipe->_connected) {
    return HTTP_ERR_CANNOT_OPEN_OR_CLOSE;
  }
  URL_OBJECT *url = url_in_use(pipe);
  int32_t ret = pipe->_mini_job_id != 0 ? socket_proxy_create_browser(&pipe->_sock, QV_SOCK_STREAM)
                                        : socket_proxy_create(&pipe->_sock, QV_SOCK_STREAM);
  if (ret != 0) return http_pipe_failure_exit(pipe, ret);
  pipe->_data_pipe._state = PIPE_STATE_CONNECTING;
  // Set before the connect call, because connect_handler refuses a callback in any other state.
  pipe->_http_state = HTTP_STATE_CONNECTING;
  ret = socket_proxy_connect_by_domain(pipe->_sock, url->host, static_cast<uint16_t>(url->port),
                                       connect_handler, pipe);
  if (ret != 0) {
    http_pipe_sock_close(pipe);
    return http_pipe_failure_exit(pipe, ret);
  }
  return 0;
}

// Builds and sends one request for the current path and range. It needs a connected pipe and
// leaves the state at sending; the answer is read from send_handler on.
int32_t http_pipe_send_request(HTTP_PIPE *pipe) {
  char path[HTTP_MAX_PATH_LEN + 1];
  // Comes first because it may move _url_step, which the range test below reads.
  int32_t ret = request_path(pipe, path);
  if (ret != 0) return ret;
  uint64_t start = 0, end = 0;
  ret = http_pipe_get_request_range(pipe, &start, &end);
  if (ret != 0) return ret;
  // Kept as the real offset even when no range is sent; handle_success_status compares the answer
  // with it.
  pipe->_request_start = start;
  uint64_t range_start = start;
  // A request for everything from 0 goes without a range, unless the encodings have run out. A
  // start above 0 or a known end keeps it.
  if (start == 0 && end == HTTP_RANGE_NONE && pipe->_url_step != QV_URL_STEP_END) {
    range_start = HTTP_RANGE_NONE;
  }
  char *body = nullptr;
  uint32_t body_len = 0;
  if (pipe->_is_post && pipe->_mini_job_id != 0) {
    ret = mini_http_first_post_piece(pipe->_mini_job_id, &body, &body_len);
    if (ret != 0) return ret;
  }
  URL_OBJECT *url = url_in_use(pipe);
  HTTP_RESOURCE *res = pipe->_resource;
  const bool https = url->type == QV_URL_TYPE_HTTPS;
  // The Host header names the port only where it is not the scheme's default one.
  const uint32_t host_port = https && url->port == 443 ? 80 : url->port;
  // Cookies marked as secure are left out of a plain http request; those without the mark go to
  // either scheme.
  const char *cookies = !https && res->_cookies_secure ? nullptr : res->_cookies;
  ret = http_create_request(&pipe->_request, &pipe->_request_capacity, path, res->_ref_url,
                            url->host, host_port, url->user, url->password, cookies, range_start,
                            end, pipe->_mini_job_id != 0 ? 1 : 0, pipe->_is_post, body, body_len,
                            &pipe->_request_len, res->_accept_gzip, res->_send_gzip,
                            res->_post_content_len);
  if (ret != 0) return ret;
  // Set before sending, since send_handler refuses any other state.
  pipe->_http_state = HTTP_STATE_SENDING;
  qv_time_ms(&pipe->_data_pipe._state_time);
  return http_pipe_sock_send(pipe, pipe->_request, pipe->_request_len, send_handler);
}

// The central step after a response or a part of it: the state and flags set by the handlers
// decide between reading on, the next request, a new connection and doing nothing. Errors are
// returned, and the caller passes them to the failure exit.
int32_t http_pipe_do_next(HTTP_PIPE *pipe) {
  if (failed(pipe)) return 0;
  if (pipe->_gateway_page_seen) {
    pipe->_gateway_page_seen = 0;
    // The gateway may close the connection after its page. The flag lets recv_handler treat such a
    // close, if no bytes came, as a reason to reconnect instead of a failure.
    pipe->_expect_close = 1;
    reset_response(pipe);
    return http_pipe_send_request(pipe);
  }
  switch (pipe->_http_state) {
    case HTTP_STATE_RECEIVING:
      // Nothing is read while the file size is awaited.
      if (pipe->_waiting_size) return 0;
      return http_pipe_continue_reading(pipe);
    case HTTP_STATE_NEXT_REQUEST: {
      // Body bytes of this response still unread (a whole file for a closed range) rule out
      // the same connection.
      const HTTP_RESPN_HEADER *h = &pipe->_header;
      // If 1000000 bytes were announced and 300000 received, the remaining 700000 would be read as
      // the header of the next answer.
      bool unread = h->_has_content_length && h->_content_length > pipe->_data._received;
      if (pipe->_resource->_is_keep_alive && pipe->_connected && !unread) {
        return http_pipe_send_request(pipe);
      }
      pipe->_http_state = HTTP_STATE_RECONNECT;
      return http_pipe_reconnect(pipe);
    }
    case HTTP_STATE_RECONNECT:
      return http_pipe_reconnect(pipe);
    case HTTP_STATE_IDLE:
      // Another encoding was asked for, but request_path had already used up the last one.
      if (pipe->_convert_url && pipe->_url_step == QV_URL_STEP_END) {
        return HTTP_ERR_ENCODINGS_USED_UP;
      }
      if (pipe->_use_redirect || pipe->_convert_url) return http_pipe_reconnect(pipe);
      return 0;
    default:
      return 0;
  }
}

int32_t http_pipe_reconnect(HTTP_PIPE *pipe) {
  // Works in two stages: an open socket is closed first, and finish_close_connection then opens
  // the new connection. Without a socket the opening happens right here.
  if (pipe->_sock >= 0) return http_pipe_close_connection(pipe);
  if (failed(pipe) || (!ranges_left(pipe) && !pipe->_use_redirect && !pipe->_convert_url)) {
    return HTTP_ERR_HEADER_TOO_LONG;
  }
  // http_pipe_open does not accept the reconnect state, so it becomes idle first.
  pipe->_http_state = HTTP_STATE_IDLE;
  return http_pipe_open(pipe);
}

int32_t http_pipe_close_connection(HTTP_PIPE *pipe) {
  if (pipe->_sock < 0) {
    finish_close_connection(pipe);
    return 0;
  }
  // Operations still under way hold the pipe as their user pointer, so it must outlive them. They
  // are cancelled, and the callback that finds none pending finishes the close through
  // closing_callback.
  const uint32_t pending = http_pipe_sock_op_count(pipe);
  if (!failed(pipe)) pipe->_http_state = HTTP_STATE_CLOSING;
  if (pending > 0) {
    // Failed pipes keep their state: remember the close through the socket's callbacks.
    pipe->_http_state = HTTP_STATE_CLOSING;
    http_pipe_sock_cancel(pipe);
    return 0;
  }
  finish_close_connection(pipe);
  return 0;
}

// A wrong or suspicious file size (or a page where a file was expected), and a redirect whose FTP
// address goes on as a resource of its own: the resource is unusable. Every other failure is
// retried on the connect manager's table, and the task fails with its code once the origin's
// retries have run out.
namespace {
bool makes_unusable(int32_t code) {
  return code == HTTP_ERR_BAD_FILE_SIZE || code == HTTP_ERR_REDIRECT_TO_FTP;
}
}  // namespace

// Records the error on the resource, rescues data for a small job and marks the pipe failed. The
// socket stays open until the pipe is closed. It returns 0, so a handler that returns its result
// counts the error as dealt with.
int32_t http_pipe_failure_exit(HTTP_PIPE *pipe, int32_t code) {
  pipe->_last_error = code;
  HTTP_RESOURCE *res = pipe->_resource;
  set_resource_err_code(&res->_base, static_cast<uint32_t>(code));
  if (makes_unusable(code)) set_resource_state(&res->_base, RESOURCE_STATE_ABANDONED);
  // The + 1 counts the failure at hand: with a maximum of 3 and a retry count of 2, this one is
  // the last and origin mode is switched off.
  if (res->_is_origin && res->_base._retry_count + 1 >= res->_base._max_retry &&
      g_hooks._set_origin_mode != nullptr) {
    void *task = http_pipe_task(pipe);
    if (task != nullptr) g_hooks._set_origin_mode(task, 0);
  }
  HTTP_RESPN_DATA *d = &pipe->_data;
  if (pipe->_mini_job_id != 0 && d->_data_buffer != nullptr && d->_filled > 0) {
    // A small job gets whatever body came before the failure.
    RANGE dispatch{0, 0};
    dp_get_download_range(&pipe->_data_pipe, &dispatch);
    pi_put_data(&pipe->_data_pipe, &dispatch, &d->_data_buffer, d->_filled, d->_buffer_len,
                &res->_base);
    // The buffer has been handed on, so it is forgotten here; otherwise the later reset of the
    // response data would still find it.
    d->_data_buffer = nullptr;
    d->_filled = d->_capacity = d->_buffer_len = 0;
  }
  pipe->_data_pipe._state = PIPE_STATE_FAILED;
  pipe->_http_state = HTTP_STATE_FAILED;
  // Comes after both states are set, so the job finds the pipe already failed.
  if (pipe->_mini_job_id != 0) mini_http_pipe_failed(pipe->_mini_job_id);
  return 0;
}

// Replaces the ranges still to be loaded. A pipe at rest starts on them at once; one in the middle
// of an operation only gets the new list and the _range_changed mark. Errors from starting go to
// the failure exit, and the caller sees 0.
int32_t http_pipe_change_ranges(HTTP_PIPE *pipe, const RANGE *range) {
  if (pipe == nullptr || pipe->_data_pipe._kind != PIPE_KIND_HTTP) return HTTP_ERR_NOT_HTTP_PIPE;
  if (pipe->_closing) return HTTP_ERR_CLOSING;
  if (range == nullptr || range->num == 0) return HTTP_ERR_BAD_RANGE;
  if (failed(pipe)) return HTTP_ERR_WRONG_STATE;
  RANGE wanted = *range;
  if (!pipe->_resource->_is_support_range) {
    // Without ranges a request can only start at the beginning, or go on where it is.
    uint32_t at = pipe->_data._range_index;
    uint64_t end_unit = pipe->_request_end == HTTP_RANGE_NONE
                            ? UINT64_MAX
                            : pipe->_request_end / get_data_unit_size();
    // The current position is kept if the wanted range lies ahead of it and before the end of the
    // running request. At unit 2 of an open request, a wish for units 5 to 7 becomes 2 to 7; a
    // wish for unit 1 starts again at 0.
    uint32_t from = wanted.index >= at && wanted.index < end_unit ? at : 0;
    // Added in 64 bits, because index plus count can exceed 32.
    uint64_t stop = static_cast<uint64_t>(wanted.index) + wanted.num;
    wanted.index = from;
    wanted.num = stop - from > HTTP_RANGE_ALL_UNITS ? HTTP_RANGE_ALL_UNITS
                                                    : static_cast<uint32_t>(stop - from);
  }
  dp_clear_uncomplete_ranges_list(&pipe->_data_pipe);
  dp_add_uncomplete_ranges(&pipe->_data_pipe, &wanted);
  pipe->_range_changed = 1;
  // The pipe is waiting for a buffer or the file size, so no request is started now.
  if (pipe->_waiting_buffer || pipe->_waiting_size) return 0;
  int32_t ret = 0;
  if (pipe->_http_state == HTTP_STATE_CONNECTED || pipe->_http_state == HTTP_STATE_RANGES_DONE) {
    if (pipe->_connected) {
      ret = http_pipe_send_request(pipe);
    } else {
      // The connection is gone in the meantime, so the ranges are requested after a new connect.
      pipe->_http_state = HTTP_STATE_IDLE;
      ret = http_pipe_open(pipe);
    }
  } else if (pipe->_http_state == HTTP_STATE_IDLE) {
    ret = http_pipe_open(pipe);
  }
  if (ret != 0 && !failed(pipe)) http_pipe_failure_exit(pipe, ret);
  return 0;
}

// Also refreshes the current and highest speed kept in the pipe, so asking has a side effect.
uint32_t http_pipe_get_speed(HTTP_PIPE *pipe) {
  if (pipe == nullptr || pipe->_data_pipe._kind != PIPE_KIND_HTTP) return 0;
  uint32_t speed = 0;
  calculate_speed(&pipe->_speed_calc, &speed);
  pipe->_data_pipe._speed = speed;
  if (speed > pipe->_data_pipe._max_speed) pipe->_data_pipe._max_speed = speed;
  return speed;
}

// May run several times for one close: each timer cancelled ends the call, and its callback enters
// again. The first block runs once, and when no timer is left the socket is closed and the pipe
// destroyed.
int32_t http_pipe_close(HTTP_PIPE *pipe) {
  if (pipe == nullptr || pipe->_data_pipe._kind != PIPE_KIND_HTTP) return HTTP_ERR_NOT_HTTP_PIPE;
  // Past this mark the destruction is under way, and a further close is refused.
  if (pipe->_destroy_on_close) return HTTP_ERR_CANNOT_OPEN_OR_CLOSE;
  if (!pipe->_closing) {
    pipe->_closing = 1;
    // These flags would make finish_close_connection or http_pipe_do_next open a new connection.
    pipe->_range_changed = 0;
    pipe->_use_redirect = 0;
    pipe->_convert_url = 0;
    // From now on nothing reaches a download task; held buffers go back to the shared pool. A
    // small job's pipe stays attached, so its lent buffers go back to the job's caller.
    if (pipe->_mini_job_id == 0) dp_set_pipe_interface(&pipe->_data_pipe, nullptr);
    dm_data_buffer_stop_waiting(pipe);
  }
  uint32_t *timers[] = {&pipe->_retry_timer, &pipe->_buffer_timer, &pipe->_size_timer};
  for (uint32_t *timer : timers) {
    if (*timer != 0) {
      // The timer's cancellation callback calls the close again.
      cancel_timer(*timer);
      return 0;
    }
  }
  // Set before the socket is closed, because the close may destroy the pipe within this call.
  pipe->_destroy_on_close = 1;
  if (pipe->_sock < 0) {
    http_pipe_destroy(pipe);
    return 0;
  }
  return http_pipe_close_connection(pipe);
}

int32_t http_pipe_destroy(HTTP_PIPE *pipe) {
  if (pipe == nullptr) return HTTP_ERR_NOT_HTTP_PIPE;
  // Read now because the memset below wipes it, while the job is told only at the very end.
  const uint32_t mini_job_id = pipe->_mini_job_id;
  dm_data_buffer_stop_waiting(pipe);
  http_pipe_reset_respn_data(pipe);
  http_reset_respn_header(&pipe->_header);
  uninit_speed_calculator(&pipe->_speed_calc);
  uninit_pipe_info(&pipe->_data_pipe);
  // TLS state or bytes read ahead can be left over without an open socket; they are released here.
  if (pipe->_tls != nullptr || pipe->_ahead != nullptr) http_pipe_sock_close(pipe);
  qv_free(pipe->_request);
  qv_memset(pipe, 0, sizeof(*pipe));
  mpool_free_slip(g_pipe_slab, pipe);
  --g_live_pipes;
  // Comes last and passes only the number, as the pipe no longer exists and is no longer counted.
  if (mini_job_id != 0) mini_http_pipe_gone(mini_job_id);
  return 0;
}
