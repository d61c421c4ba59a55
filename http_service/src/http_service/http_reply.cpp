// Replies: the output buffer, its flush, and every status the server sends.
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/qv_string.h"
#include "http_service/http_internal.h"

// Builds replies in a request's output buffer and sends that buffer to its socket. The
// http_send_r_ functions append a status line, headers and usually a page through http_req_write
// and send nothing themselves; http_req_flush later pushes the bytes between buffer_start and
// buffer_end to the socket. Error replies go through begin_error, which records the status and
// ends keep-alive before the headers are printed. A request marked simple gets no status line or
// headers, and the HTML pages are left out for HEAD.
int32_t http_req_write_bytes(http_request *req, const char *data, size_t length) {
  if (req->state == HTTP_DEAD) return -1;
  // Room is counted from buffer_end alone: bytes already sent at the front are not reclaimed until
  // http_req_flush has emptied the buffer and set both marks to 0.
  size_t room = HTTP_BUFFER_SIZE - static_cast<size_t>(req->buffer_end);
  // Text that does not fit is not cut; it kills the request. Later writes then return -1 at the
  // top, which lets the reply functions below ignore the results of their writes.
  if (length > room) {
    http_log("Ran out of Buffer space!");
    req->state = HTTP_DEAD;
    return -1;
  }
  std::memcpy(req->buffer + req->buffer_end, data, length);
  req->buffer_end += static_cast<int32_t>(length);
  req->buffer[req->buffer_end] = '\0';
  return 0;
}

int32_t http_req_write(http_request *req, const char *text) {
  return http_req_write_bytes(req, text, std::strlen(text));
}

// Returns 1 when everything went out, -1 when the socket takes no more for now, and 0 when the
// connection failed and the output was dropped. With 1000 bytes pending, a send of 600 moves
// buffer_start to 600; if the next send would block, bytes 600 to 999 stay for a later call. An
// empty buffer returns 1 at once.
int32_t http_req_flush(http_request *req) {
  while (req->buffer_start < req->buffer_end) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE; without it SIGPIPE would by default
    // end the whole process.
    ssize_t n = send(req->fd, req->buffer + req->buffer_start,
                     static_cast<size_t>(req->buffer_end - req->buffer_start), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
      // A client that went away is an ordinary event and stays out of the log.
      if (errno != EPIPE && errno != ECONNRESET) http_log("buffer flush: %s", std::strerror(errno));
      req->buffer_start = req->buffer_end = 0;
      return 0;
    }
    req->buffer_start += static_cast<int32_t>(n);
    req->time_last = http_now();
  }
  req->buffer_start = req->buffer_end = 0;
  return 1;
}

namespace {

void write_date(http_request *req, int64_t seconds) {
  char date[32];
  http_rfc1123_time(seconds, date);
  http_req_write(req, date);
}

// Date, Server and the connection header common to every reply with a status line.
void print_http_headers(http_request *req) {
  http_req_write(req, "Date: ");
  write_date(req, time(nullptr));
  http_req_write(req, "\r\nServer: " HTTP_SERVER_VERSION "\r\n");
  // Reads keepalive and response_status, so callers must set both before printing headers. With
  // kacount down to 0, or a status of 500 or more, the reply says close even while keep-alive is
  // active.
  if (req->keepalive == HTTP_KA_ACTIVE && req->kacount > 0 && req->response_status < 500) {
    char line[96];
    std::snprintf(line, sizeof line, "Connection: Keep-Alive\r\nKeep-Alive: timeout=%d, max=%d\r\n",
                  HTTP_KA_TIMEOUT, req->kacount);
    http_req_write(req, line);
  } else {
    http_req_write(req, "Connection: close\r\n");
  }
}

// Status line and common headers of an error reply; every error stops keep-alive.
void begin_error(http_request *req, int32_t status, const char *status_line) {
  // The status is recorded for a simple request too, because free_request counts every status of
  // 400 or more as an error response.
  req->response_status = status;
  req->keepalive = HTTP_KA_STOPPED;
  if (!req->simple) {
    http_req_write(req, status_line);
    print_http_headers(req);
  }
}

// Carries the blank line that ends the header block, so any other header must be written before
// it.
void write_html_header(http_request *req) {
  if (!req->simple) http_req_write(req, "Content-Type: text/html; charset=ISO-8859-1\r\n\r\n");
}

bool wants_body(const http_request *req) {
  return req->method != HTTP_M_HEAD;
}

// An error reply with an HTML page, the page left out for a HEAD request.
void send_html_error(http_request *req, int32_t status, const char *status_line, const char *page) {
  begin_error(req, status, status_line);
  write_html_header(req);
  if (wants_body(req)) http_req_write(req, page);
}

// The same with the request's URI, escaped, between the two halves of the page.
void send_html_error_about_uri(http_request *req, int32_t status, const char *status_line,
                               const char *before, const char *after) {
  begin_error(req, status, status_line);
  write_html_header(req);
  if (!wants_body(req)) return;
  // Sized for six output characters per URI character plus the terminator, so a URI of 100
  // characters has 600 to expand into.
  char escaped[HTTP_MAX_URI * 6 + 1];
  // If escaping fails the page goes out with an empty URI; the raw text is never put into the
  // HTML.
  if (http_escape_html(req->request_uri, escaped, sizeof escaped) != 0) escaped[0] = '\0';
  http_req_write(req, before);
  http_req_write(req, escaped);
  http_req_write(req, after);
}

}  // namespace

// Writes the headers of a successful reply only; the content is sent separately. A simple request
// gets its status recorded and nothing written.
void http_send_r_request_ok(http_request *req) {
  req->response_status = 200;
  if (req->simple) return;
  http_req_write(req, "HTTP/1.0 200 OK\r\n");
  print_http_headers(req);
  char line[64];
  // A POST announces a length of 0 whatever filesize holds. The longest line is 16 characters of
  // name, 20 digits and the line end, 38 in all, so 64 is enough.
  std::snprintf(line, sizeof line, "Content-Length: %llu\r\n",
                req->method == HTTP_M_POST ? 0ULL : static_cast<unsigned long long>(req->filesize));
  http_req_write(req, line);
  http_req_write(req, "Last-Modified:");
  // A last_modified of 0 means the time is not known, and the current time is sent instead.
  write_date(req, req->last_modified != 0 ? req->last_modified : time(nullptr));
  http_req_write(req, "\r\nContent-Type: ");
  http_req_write(req, http_get_mime_type(req->request_uri));
  http_req_write(req, "\r\n");
  if (req->key != nullptr) {
    http_req_write(req, "Cookie: ");
    http_req_write(req, req->key);
    http_req_write(req, "\r\n");
  }
  http_req_write(req, "\r\n");
}

void http_send_r_moved_perm(http_request *req, const char *url) {
  char escaped[HTTP_BUFFER_SIZE];
  begin_error(req, 301, "HTTP/1.0 301 Moved Permanently\r\n");
  if (!req->simple) {
    http_req_write(req, "Content-Type: text/html; charset=ISO-8859-1\r\n");
    if (http_escape_uri(url, escaped, sizeof escaped) != 0) escaped[0] = '\0';
    http_req_write(req, "Location: ");
    http_req_write(req, escaped);
    http_req_write(req, "\r\n\r\n");
  }
  if (!wants_body(req)) return;
  // The same buffer is filled again from the raw url, this time escaped for HTML, because the link
  // stands inside an attribute while the Location header needed URI escaping.
  if (http_escape_html(url, escaped, sizeof escaped) != 0) escaped[0] = '\0';
  http_req_write(req,
                 "<HTML><HEAD><TITLE>301 Moved Permanently</TITLE></HEAD>\n"
                 "<BODY>\n<H1>301 Moved</H1>The document has moved\n<A HREF=\"");
  http_req_write(req, escaped);
  http_req_write(req, "\">here</A>.\n</BODY></HTML>\n");
}

void http_send_r_bad_request(http_request *req) {
  send_html_error(req, 400, "HTTP/1.0 400 Bad Request\r\n",
                  "<HTML><HEAD><TITLE>400 Bad Request</TITLE></HEAD>\n"
                  "<BODY><H1>400 Bad Request</H1>\n"
                  "Your client has issued a malformed or illegal request.\n</BODY></HTML>\n");
}

void http_send_r_forbidden(http_request *req) {
  send_html_error_about_uri(req, 403, "HTTP/1.0 403 Forbidden\r\n",
                            "<HTML><HEAD><TITLE>403 Forbidden</TITLE></HEAD>\n"
                            "<BODY><H1>403 Forbidden</H1>\n"
                            "Your client does not have permission to get URL ",
                            " from this server.\n</BODY></HTML>\n");
}

void http_send_r_not_found(http_request *req) {
  send_html_error_about_uri(req, 404, "HTTP/1.0 404 Not Found\r\n",
                            "<HTML><HEAD><TITLE>404 Not Found</TITLE></HEAD>\n"
                            "<BODY><H1>404 Not Found</H1>\nThe requested URL ",
                            " was not found on this server.\n</BODY></HTML>\n");
}

void http_send_r_error(http_request *req) {
  send_html_error(req, 500, "HTTP/1.0 500 Server Error\r\n",
                  "<HTML><HEAD><TITLE>500 Server Error</TITLE></HEAD>\n"
                  "<BODY><H1>500 Server Error</H1>\n"
                  "The server encountered an internal error and could not complete your "
                  "request.\n</BODY></HTML>\n");
}

void http_send_r_not_implemented(http_request *req) {
  send_html_error(req, 501, "HTTP/1.0 501 Not Implemented\r\n",
                  "<HTML><HEAD><TITLE>501 Not Implemented</TITLE></HEAD>\n"
                  "<BODY><H1>501 Not Implemented</H1>\n"
                  "POST to non-script is not supported.\n</BODY></HTML>\n");
}

void http_send_r_unavailable(http_request *req) {
  // Kept as an array so that sizeof gives the text's length; a pointer would give the pointer's
  // own size. The 1 taken off below is the terminator, which is not sent.
  static const char kBody[] =
      "<HTML><HEAD><TITLE>503 Service Unavailable</TITLE></HEAD>\n"
      "<BODY><H1>503 Service Unavailable</H1>\n"
      "There are too many connections in use right now.\r\n"
      "Please try again later.\r\n</BODY></HTML>\n";
  begin_error(req, 503, "HTTP/1.0 503 Service Unavailable\r\n");
  if (!req->simple) {
    char line[64];
    std::snprintf(line, sizeof line, "Content-Length: %zu\r\n", sizeof kBody - 1);
    http_req_write(req, line);
  }
  write_html_header(req);
  if (wants_body(req)) http_req_write(req, kBody);
}

// The body is a short text, not an HTML page: the code alone when size_on_device is null,
// otherwise the code and the size. A code of "E1" with a size of 1048576 gives "E1, received
// bytes=1048576".
void http_send_r_upload_refusal(http_request *req, const char *code,
                                const uint64_t *size_on_device) {
  char text[96];
  qv_snprintf(text, sizeof text, "%s", code);
  if (size_on_device != nullptr) {
    char size[24];
    qv_u64toa(*size_on_device, size, sizeof size, 10);
    qv_snprintf(text, sizeof text, "%s, received bytes=%s", code, size);
  }
  begin_error(req, 400, "HTTP/1.0 400 Bad Request\r\n");
  if (!req->simple) {
    char length[16];
    qv_u32toa(qv_strlen(text), length, sizeof length, 10);
    http_req_write(req, "Content-Length: ");
    http_req_write(req, length);
    http_req_write(req, "\r\nContent-Type: HTML \r\n\r\n");
  }
  http_req_write(req, text);
  http_req_write(req, "\n");
}
