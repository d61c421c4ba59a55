// Reading and parsing a request: the header scanner, the request line, the header lines, and
// the end of the header that sends a request on to serving (GET, HEAD) or storing (POST).
#include <errno.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "http_service/http_internal.h"

namespace {

// Turns the bytes of a connection into a filled request record. http_read_header cuts the lines in
// place in client_stream; the first goes to http_process_logline, later ones to
// http_process_option_line, and the blank line leads to http_process_header_end, which builds the
// path and starts a GET, HEAD or POST. Scan position and state live in the record, so a header may
// arrive in pieces. Values such as content_length point into client_stream and hold only while its
// bytes stay in place.
bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Heap copy of "HTTP_" + name + "=" + value.
char *make_env_entry(const char *name, const char *value) {
  // Counts "HTTP_" as 5, then the "=" and the NUL: HOST with the value a takes 5 + 4 + 1 + 1 + 1 =
  // 12 bytes. The caller owns the copy.
  size_t n = 5 + std::strlen(name) + 1 + std::strlen(value) + 1;
  char *entry = static_cast<char *>(std::malloc(n));
  if (entry != nullptr) std::snprintf(entry, n, "HTTP_%s=%s", name, value);
  return entry;
}

}  // namespace

// The request line: method, URI, version.
int32_t http_process_logline(http_request *req) {
  char *line = req->logline;
  char *start;
  if (std::strncmp(line, "GET ", 4) == 0) {
    req->method = HTTP_M_GET;
    start = line + 4;
  } else if (std::strncmp(line, "HEAD ", 5) == 0) {
    req->method = HTTP_M_HEAD;
    start = line + 5;
  } else if (std::strncmp(line, "POST ", 5) == 0) {
    req->method = HTTP_M_POST;
    start = line + 5;
  } else {
    http_log("malformed request: \"%s\"", line);
    http_send_r_not_implemented(req);
    return HTTP_STEP_END;
  }

  while (*start == ' ') ++start;
  // The URI ends at the last blank, so blanks inside it survive: "/a b.txt HTTP/1.0" splits into
  // "/a b.txt" and "HTTP/1.0". With no blank it runs to the line's end and the version is empty.
  char *last_blank = std::strrchr(start, ' ');
  char *uri_end = last_blank != nullptr ? last_blank : start + std::strlen(start);
  size_t uri_len = static_cast<size_t>(uri_end - start);
  if (uri_len > HTTP_MAX_URI) {
    http_log("URI too long %d: \"%s\"", HTTP_MAX_URI, line);
    http_send_r_bad_request(req);
    return HTTP_STEP_END;
  }
  std::memcpy(req->request_uri, start, uri_len);
  req->request_uri[uri_len] = '\0';
  // These keep the URI as the client spelled it; request_uri is decoded and cleaned in place
  // later.
  req->raw_uri_offset = static_cast<int32_t>(start - req->client_stream);
  req->raw_uri_length = static_cast<int32_t>(uri_len);

  char *version = uri_end;
  while (*version == ' ') ++version;
  if (*version == '\0') {
    req->simple = 1;
  } else {
    unsigned major = 0;
    unsigned minor = 0;
    if (std::sscanf(version, "HTTP/%u.%u", &major, &minor) != 2) {
      http_log("bogus HTTP version: \"%s\"", version);
      http_send_r_bad_request(req);
      return HTTP_STEP_END;
    }
    if (major == 0) {
      req->simple = 1;
    } else if (major == 1 && minor <= 1) {
      req->simple = 0;
      req->http_version = version;
    } else {
      http_log("bogus HTTP version: \"%s\"", version);
      http_send_r_bad_request(req);
      return HTTP_STEP_END;
    }
  }

  // An HTTP/0.9 reply has no header, which is all that HEAD asks for.
  if (req->method == HTTP_M_HEAD && req->simple) {
    http_send_r_bad_request(req);
    return HTTP_STEP_END;
  }
  return HTTP_STEP_PROGRESS;
}

// One header line "Name: value". A line without ':' or one header too many ends the request
// without a reply.
int32_t http_process_option_line(http_request *req) {
  char *line = req->header_line;
  char *colon = std::strchr(line, ':');
  if (colon == nullptr) return HTTP_STEP_END;
  *colon = '\0';
  // Folds the name in place, "If-Modified-Since" to "IF_MODIFIED_SINCE", so the comparisons below
  // ignore case. The cast is needed because toupper is undefined for negative characters.
  for (char *p = line; *p != '\0'; ++p) {
    *p = *p == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  }
  char *value = colon + 1;
  while (is_blank(*value)) ++value;

  // The first value wins here and for the two headers below. A repeated one fails the null check,
  // falls through and is stored as an environment entry.
  if (std::strcmp(line, "IF_MODIFIED_SINCE") == 0 && req->if_modified_since == nullptr) {
    req->if_modified_since = value;
    return HTTP_STEP_PROGRESS;
  }
  if (std::strcmp(line, "CONTENT_TYPE") == 0 && req->content_type == nullptr) {
    req->content_type = value;
    return HTTP_STEP_PROGRESS;
  }
  if (std::strcmp(line, "CONTENT_LENGTH") == 0 && req->content_length == nullptr) {
    req->content_length = value;
    return HTTP_STEP_PROGRESS;
  }
  if (std::strcmp(line, "CONNECTION") == 0) {
    // Once a Connection line has stopped keep-alive, a later one cannot turn it on. Only the start
    // of the value counts: "keep-alive, TE" activates it, "TE, keep-alive" stops it.
    if (req->keepalive != HTTP_KA_STOPPED) {
      req->keepalive = strncasecmp(value, "Keep-Alive", 10) == 0 ? HTTP_KA_ACTIVE : HTTP_KA_STOPPED;
    }
    return HTTP_STEP_PROGRESS;
  }
  if (std::strcmp(line, "COOKIE") == 0) {
    // KEY= must come first in the value: "a=1; KEY=x" leaves key unchanged. The last match wins.
    if (std::strncmp(value, "KEY=", 4) == 0) req->key = value;
    return HTTP_STEP_PROGRESS;
  }
  if (std::strcmp(line, "CONTENT_RANGE") == 0) {
    req->content_range_seen = 1;
    if (req->content_range == nullptr) req->content_range = value;
    return HTTP_STEP_PROGRESS;
  }
  if (std::strcmp(line, "ACCEPT") == 0) return HTTP_STEP_PROGRESS;
  if (std::strcmp(line, "REFERER") == 0) {
    req->header_referer = value;
  } else if (std::strcmp(line, "USER_AGENT") == 0) {
    req->header_user_agent = value;
  }

  // Headers that returned above use no slot and are not counted. The limit of 44 stays below the
  // 54 slots of cgi_env.
  if (req->cgi_env_index >= HTTP_MAX_HEADERS) return HTTP_STEP_END;
  char *entry = make_env_entry(line, value);
  if (entry == nullptr) return HTTP_STEP_END;
  req->cgi_env[req->cgi_env_index++] = entry;
  return HTTP_STEP_PROGRESS;
}

// Scans the input buffer for the end of the header, handling each line as it ends, and reads
// more from the socket while the header is incomplete.
int32_t http_read_header(http_request *req) {
  for (;;) {
    char *buffer = req->client_stream;
    // parse_pos survives between calls, so no byte is scanned twice. Bytes after the header's end
    // stay in client_stream from parse_pos on.
    while (req->parse_pos < req->client_stream_pos) {
      char c = buffer[req->parse_pos++];
      bool line_done = false;
      bool header_done = false;
      // "\r\n\r\n" goes from READ_HEADER through ONE_CR, ONE_LF and TWO_CR to the header's end; a
      // bare "\n\n" skips the two CR states.
      switch (req->state) {
        case HTTP_READ_HEADER:
          if (c == '\r') {
            req->state = HTTP_ONE_CR;
            req->header_end = buffer + req->parse_pos - 1;
          } else if (c == '\n') {
            req->state = HTTP_ONE_LF;
            req->header_end = buffer + req->parse_pos - 1;
            line_done = true;
          }
          break;
        case HTTP_ONE_CR:
          if (c == '\n') {
            req->state = HTTP_ONE_LF;
            line_done = true;
          } else if (c != '\r') {
            // A CR without LF does not end the line, yet the cut below is made at the first CR:
            // "a\rb\r\n" is handled as "a".
            req->state = HTTP_READ_HEADER;
          }
          break;
        case HTTP_ONE_LF:
          if (c == '\r') {
            req->state = HTTP_TWO_CR;
          } else if (c == '\n') {
            header_done = true;
          } else {
            req->state = HTTP_READ_HEADER;
          }
          break;
        case HTTP_TWO_CR:
          if (c == '\n') {
            header_done = true;
          } else if (c != '\r') {
            // The line now begins with a CR, so it will be cut to an empty one; having no colon,
            // it ends the request.
            req->state = HTTP_READ_HEADER;
          }
          break;
        default:
          break;
      }

      if (line_done) {
        // Cut the line at its first CR or LF.
        char *end = req->header_line;
        while (*end != '\r' && *end != '\n') ++end;
        *end = '\0';
        int32_t ret;
        if (req->logline == nullptr) {
          req->logline = req->header_line;
          ret = http_process_logline(req);
          // An HTTP/0.9 request is its first line alone, so no blank line is awaited.
          if (ret == HTTP_STEP_PROGRESS && req->simple) header_done = true;
        } else {
          ret = http_process_option_line(req);
        }
        if (ret != HTTP_STEP_PROGRESS) return ret;
        req->header_line = buffer + req->parse_pos;
      }
      if (header_done) return http_process_header_end(req);
    }

    // The full buffer holds no header end. Stopping here also keeps the read size above zero; a
    // zero-byte read would return 0 and look like a closed connection.
    if (req->client_stream_pos >= HTTP_BUFFER_SIZE) {
      http_log("buffer overrun");
      return HTTP_STEP_END;
    }
    ssize_t n = read(req->fd, buffer + req->client_stream_pos,
                     HTTP_BUFFER_SIZE - static_cast<size_t>(req->client_stream_pos));
    if (n < 0) {
      // An interrupted read asks for another step, while an empty socket makes the request wait
      // for input.
      if (errno == EINTR) return HTTP_STEP_PROGRESS;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return HTTP_STEP_BLOCK;
      http_log("header read: %s", std::strerror(errno));
      return HTTP_STEP_END;
    }
    if (n == 0) return HTTP_STEP_END;
    req->client_stream_pos += static_cast<int32_t>(n);
    // Restarts the inactivity timeout but not the header's deadline, which counts from
    // time_accepted.
    req->time_last = http_now();
  }
}

int32_t http_unescape_uri(char *uri, char **query) {
  if (query != nullptr) *query = nullptr;
  // Cutting comes before decoding, so an escaped "%3F" becomes a '?' inside the path and does not
  // end it.
  char *end = std::strpbrk(uri, "?#");
  if (end != nullptr) {
    if (*end == '?' && query != nullptr) *query = end + 1;
    *end = '\0';
  }
  char *out = uri;
  for (const char *in = uri; *in != '\0'; ++in) {
    if (*in == '%') {
      if (in[1] == '\0' || in[2] == '\0') return -1;
      int hi = hex_value(in[1]);
      int lo = hex_value(in[2]);
      // "%41" gives 4 * 16 + 1 = 65, 'A'; "%zz" is copied as it stands. Output never overtakes
      // input, and a decoded '%' is not decoded again.
      if (hi >= 0 && lo >= 0) {
        *out++ = static_cast<char>(hi * 16 + lo);
        in += 2;
        continue;
      }
    }
    *out++ = *in;
  }
  *out = '\0';
  return 0;
}

// Segments are dropped, not resolved: "/a/../b//c/." becomes "/a/b/c/", with a kept. It must run
// after decoding, or "%2e%2e/" would pass as an ordinary name.
void http_clean_pathname(char *pathname) {
  char *out = pathname;
  const char *in = pathname;
  while (*in != '\0') {
    char c = *in++;
    *out++ = c;
    if (c != '/') continue;
    // Repeats because dropping one piece can expose another: "/.././x" ends as "/x". Names such as
    // ".a" or "..." leave the loop and are kept.
    for (;;) {
      if (in[0] == '/') {
        in += 1;
      } else if (in[0] == '.' && in[1] == '/') {
        in += 2;
      } else if (in[0] == '.' && in[1] == '.' && in[2] == '/') {
        in += 3;
      } else if (in[0] == '.' && in[1] == '\0') {
        in += 1;  // a final "." names the folder itself
      } else if (in[0] == '.' && in[1] == '.' && in[2] == '\0') {
        in += 2;  // a final ".." must not climb out of the document root
      } else {
        break;
      }
    }
  }
  *out = '\0';
}

const char *http_get_mime_type(const char *uri) {
  // The text from the last dot on must match exactly, case included, so "/x.PNG" falls back to
  // text/html.
  const char *dot = std::strrchr(uri, '.');
  if (dot == nullptr || dot[1] == '\0') return "text/html";
  static const struct {
    const char *ext;
    const char *type;
  } kTypes[] = {
      {".js", "application/x-javascript"},
      {".swf", "application/x-shockwave-flash"},
      {".css", "text/css"},
      {".png", "image/png"},
      {".gif", "image/gif"},
      {".xml", "text/xml"},
  };
  for (const auto &t : kTypes) {
    if (std::strcmp(dot, t.ext) == 0) return t.type;
  }
  return "text/html";
}

void http_rfc1123_time(int64_t seconds, char *out) {
  static const char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  gmtime_r(&t, &tm);
  char text[64];
  // The remainders bound the table indexes and the year's width. Second 0 gives "Thu, 01 Jan 1970
  // 00:00:00 GMT", the 29 characters copied below.
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7],
                tm.tm_mday, kMonths[tm.tm_mon % 12], (tm.tm_year + 1900) % 10000, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  std::memcpy(out, text, 29);
  out[29] = '\0';
}

int32_t http_escape_html(const char *text, char *out, size_t out_size) {
  size_t n = 0;
  for (; *text != '\0'; ++text) {
    const char *rep = nullptr;
    switch (*text) {
      case '"':
        rep = "&quot;";
        break;
      case '&':
        rep = "&amp;";
        break;
      case '<':
        rep = "&lt;";
        break;
      case '>':
        rep = "&gt;";
        break;
      default:
        break;
    }
    size_t len = rep != nullptr ? std::strlen(rep) : 1;
    // Leaves room for the NUL before each write: "a&b" becomes "a&amp;b", which needs 8 bytes. On
    // -1 the output is left unterminated.
    if (n + len + 1 > out_size) return -1;
    if (rep != nullptr) {
      std::memcpy(out + n, rep, len);
    } else {
      out[n] = *text;
    }
    n += len;
  }
  out[n] = '\0';
  return 0;
}

int32_t http_escape_uri(const char *text, char *out, size_t out_size) {
  static const char kSafe[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.!~*'():@&=+$,/?";
  static const char kHex[] = "0123456789ABCDEF";
  size_t n = 0;
  for (; *text != '\0'; ++text) {
    unsigned char c = static_cast<unsigned char>(*text);
    // Bytes from 0x80 up, as in UTF-8 text, are escaped: 0xC3 becomes "%C3". '%' is not in the
    // safe set, so text that is already escaped is escaped again, "%20" to "%2520".
    bool safe = c < 0x80 && std::strchr(kSafe, c) != nullptr;
    size_t len = safe ? 1 : 3;
    if (n + len + 1 > out_size) return -1;
    if (safe) {
      out[n] = static_cast<char>(c);
    } else {
      out[n] = '%';
      out[n + 1] = kHex[c >> 4];
      out[n + 2] = kHex[c & 15];
    }
    n += len;
  }
  out[n] = '\0';
  return 0;
}

// The header is complete: decode and clean the URI, build the path name and hand the request
// to serving or storing.
int32_t http_process_header_end(http_request *req) {
  if (req->logline == nullptr) return HTTP_STEP_END;
  if (http_unescape_uri(req->request_uri, nullptr) != 0) {
    http_log("Problem unescaping uri");
    http_send_r_bad_request(req);
    return HTTP_STEP_END;
  }
  http_clean_pathname(req->request_uri);
  // Without a leading slash the URI would extend the root folder's name: "/srv/www" and "x" would
  // join to "/srv/wwwx".
  if (req->request_uri[0] != '/') {
    http_send_r_bad_request(req);
    return HTTP_STEP_END;
  }
  size_t root_len = std::strlen(g_http.document_root);
  size_t uri_len = std::strlen(req->request_uri);
  if (root_len + uri_len > HTTP_MAX_PATH) {
    http_log("uri too long!");
    http_send_r_bad_request(req);
    return HTTP_STEP_END;
  }
  req->pathname = static_cast<char *>(std::malloc(root_len + uri_len + 1));
  if (req->pathname == nullptr) {
    http_send_r_error(req);
    return HTTP_STEP_END;
  }
  std::memcpy(req->pathname, g_http.document_root, root_len);
  std::memcpy(req->pathname + root_len, req->request_uri, uri_len + 1);

  if (req->method == HTTP_M_POST) {
    if (req->simple) {
      // An HTTP/0.9 POST has no header, so it can carry no length: refused.
      http_send_r_bad_request(req);
      return HTTP_STEP_END;
    }
    return http_init_post(req);
  }
  // HEAD takes the same way as GET. The state is set before the call, so http_init_get can still
  // replace it.
  req->state = HTTP_WRITE;
  return http_init_get(req);
}
