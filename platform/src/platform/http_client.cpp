/*
 * Fetches one plain-HTTP resource over a blocking call and works out the URLs that lead to it.
 * parse_http_url turns text into the HttpUrl that http_get needs, and resolve_url builds on it to
 * combine a page's address with a link. http_get drives a Connection in a fixed order: open,
 * send_all, then read_head until a final status arrives, then read_chunked or read_body. These
 * readers share one buffer inside the Connection, so bytes received along with the headers are
 * still there for the body. Errors travel back as HttpError values, and a cancel or timeout
 * surfaces through Connection::wait.
 */
#include "platform/http_client.h"

#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace platform {
namespace {

// The longest host name DNS can express in text form.
constexpr size_t kMaxHostLength = 253;
constexpr size_t kMaxChunkLine = 1024;
constexpr size_t kReadSize = 16 * 1024;

// Folds only s to lower case, so prefix must be given in lower case already; an upper-case letter
// in it would never match.
bool ieq_prefix(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

bool ieq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ieq_prefix(a, b);
}

// The result is a view into the argument. read_head therefore copies what it keeps before the next
// read_line overwrites the line.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

// Removes "." and ".." segments from an absolute path.
std::string remove_dot_segments(std::string_view path) {
  // Works as a stack: "/a/b/../c" pushes a and b, pops b at "..", pushes c and gives "/a/c". A
  // ".." with nothing left to pop is ignored, so the path cannot climb above the root.
  std::vector<std::string_view> out;
  size_t pos = 1;  // past the leading '/'
  bool ends_with_dir = false;
  // The bound is <= so that a trailing slash yields one last empty segment: "/a/" gives "a" and
  // "", which joins back to "/a/".
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(pos, slash - pos);
    bool last = slash == path.size();
    // A final "." or ".." names a directory, so the result must keep a closing slash: "/a/b/.."
    // becomes "/a/".
    if (seg == ".") {
      ends_with_dir = last;
    } else if (seg == "..") {
      if (!out.empty()) out.pop_back();
      ends_with_dir = last;
    } else {
      out.push_back(seg);
      ends_with_dir = false;
    }
    pos = slash + 1;
  }
  std::string result;
  for (std::string_view seg : out) {
    result.push_back('/');
    result.append(seg);
  }
  if (ends_with_dir || result.empty()) result.push_back('/');
  return result;
}

// True when a colon follows a letter and nothing but scheme characters. "mailto:x" has a scheme;
// "a/b:c" has none, because the slash ends the scan before the colon.
bool has_scheme(std::string_view href) {
  if (href.empty() || !((href[0] >= 'a' && href[0] <= 'z') || (href[0] >= 'A' && href[0] <= 'Z')))
    return false;
  for (size_t i = 1; i < href.size(); ++i) {
    char c = href[i];
    if (c == ':') return true;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return false;
}

// The connection and its buffered reads; every wait also watches the cancel descriptor.
class Connection {
 public:
  // Keeps a reference to limits and a bare pointer to cancel, so both must outlive the connection.
  Connection(const HttpLimits &limits, const HttpCancel *cancel)
      : limits_(limits), cancel_(cancel) {}
  ~Connection() {
    if (fd_ >= 0) close(fd_);
  }

  int32_t open(const HttpUrl &url) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *list = nullptr;
    std::string port = std::to_string(url.port);
    if (getaddrinfo(url.host.c_str(), port.c_str(), &hints, &list) != 0 || list == nullptr)
      return kHttpCannotFindHost;
    // Addresses are tried in the resolver's order until one connects. A timeout or refusal moves
    // on to the next, a cancel stops the loop, and if none connects the last address's error is
    // the one returned.
    int32_t result = kHttpCannotConnect;
    for (addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
      result = connect_to(ai);
      if (result == kHttpOk || result == kHttpCancelled) break;
    }
    freeaddrinfo(list);
    return result;
  }

  int32_t send_all(std::string_view data) {
    while (!data.empty()) {
      int32_t ready = wait(POLLOUT);
      if (ready != kHttpOk) return ready;
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it the
      // process would get SIGPIPE. send may take only part of the data, so the rest goes round
      // again.
      ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return kHttpConnectionLost;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return kHttpOk;
  }

  // Appends what the server sends next to buffer_. kHttpOk, or kHttpConnectionLost at the end
  // of the stream (eof_ set), or an error.
  int32_t fill() {
    if (eof_) return kHttpConnectionLost;
    while (true) {
      int32_t ready = wait(POLLIN);
      if (ready != kHttpOk) return ready;
      char chunk[kReadSize];
      ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
      if (n < 0) {
        // A socket reported ready can still have nothing to give, so these cases go back to
        // waiting and do not count as a lost connection.
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return kHttpConnectionLost;
      }
      if (n == 0) {
        eof_ = true;
        return kHttpConnectionLost;
      }
      buffer_.append(chunk, static_cast<size_t>(n));
      return kHttpOk;
    }
  }

  // One line ending in LF (CR LF or LF; the ending is not kept), at most max bytes.
  int32_t read_line(size_t max, std::string *line) {
    while (true) {
      size_t lf = buffer_.find('\n', pos_);
      if (lf != std::string::npos) {
        // The limit counts a CR but not the LF. The same limit applies below while no LF has
        // arrived, which keeps an endless line from growing the buffer.
        if (lf - pos_ > max) return kHttpBadServerResponse;
        size_t end = lf > pos_ && buffer_[lf - 1] == '\r' ? lf - 1 : lf;
        line->assign(buffer_, pos_, end - pos_);
        pos_ = lf + 1;
        compact();
        return kHttpOk;
      }
      if (buffer_.size() - pos_ > max) return kHttpBadServerResponse;
      int32_t r = fill();
      // A stream that ends in the middle of a line is a malformed answer here, so the loss is
      // reported as kHttpBadServerResponse; cancel and timeout pass through unchanged.
      if (r != kHttpOk) return r == kHttpConnectionLost ? kHttpBadServerResponse : r;
    }
  }

  // Moves up to `count` body bytes (all until the end of the stream with count npos) into
  // *body, keeping at most the limit. kHttpOk; reaching the end early is an error only for a
  // known count.
  int32_t read_body(size_t count, HttpResponse *out) {
    bool to_close = count == std::string::npos;
    while (count > 0) {
      // The buffer is used up before the socket is read again, so body bytes that came with the
      // headers are taken first.
      if (pos_ == buffer_.size()) {
        buffer_.clear(), pos_ = 0;
        int32_t r = fill();
        if (r == kHttpConnectionLost && to_close) return kHttpOk;
        if (r != kHttpOk) return r;
      }
      size_t take = std::min(buffer_.size() - pos_, count);
      // A cut body is still a success. The caller learns of it from out->truncated, and the rest
      // of the stream is left unread.
      if (!keep(std::string_view(buffer_).substr(pos_, take), out)) return kHttpOk;
      pos_ += take;
      // With npos the count stays untouched, so only the end of the stream, the limit or an error
      // ends the loop.
      if (!to_close) count -= take;
    }
    compact();
    return kHttpOk;
  }

  // Adds to the body up to the limit; false once the limit is reached (the body is then cut).
  bool keep(std::string_view data, HttpResponse *out) {
    // The body never grows past the limit, so the subtraction cannot wrap. A body of exactly the
    // limit is not marked as cut; that takes at least one byte more.
    size_t room = limits_.max_body_bytes - out->body.size();
    if (data.size() > room) {
      out->body.append(data.substr(0, room));
      out->truncated = true;
      return false;
    }
    out->body.append(data);
    return true;
  }

 private:
  int32_t connect_to(const addrinfo *ai) {
    // Non-blocking, so that connect returns at once and the waiting happens in wait(), where the
    // timeout and the cancel apply.
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) return kHttpCannotConnect;
    if (fd_ >= 0) close(fd_);
    // Stored before the connection stands because wait() polls fd_; the destructor then also
    // closes it on every failing path. The socket of a previous attempt has been closed just
    // above.
    fd_ = fd;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return kHttpOk;
    if (errno != EINPROGRESS) return kHttpCannotConnect;
    int32_t ready = wait(POLLOUT);
    if (ready != kHttpOk) return ready;
    // Writable only means that the attempt has finished. SO_ERROR tells whether it succeeded.
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
      return kHttpCannotConnect;
    return kHttpOk;
  }

  int32_t wait(short events) {
    // poll skips an entry with a negative descriptor, so the same two-entry call works without a
    // cancel object.
    pollfd fds[2] = {{fd_, events, 0}, {cancel_ != nullptr ? cancel_->fd() : -1, POLLIN, 0}};
    while (true) {
      // The flag is checked as well as the descriptor, so a cancel made before this wait, or one
      // whose eventfd could not be created, is still noticed here.
      if (cancel_ != nullptr && cancel_->cancelled()) return kHttpCancelled;
      int n = poll(fds, 2, limits_.timeout_ms);
      if (n < 0) {
        if (errno == EINTR) continue;
        return kHttpConnectionLost;
      }
      if (n == 0) return kHttpTimedOut;
      if (fds[1].revents != 0) return kHttpCancelled;
      // Errors and hang-ups count as ready too; the send, recv or getsockopt that follows reports
      // what happened.
      if (fds[0].revents != 0) return kHttpOk;
    }
  }

  void compact() {
    // Consumed bytes are dropped only once more than kReadSize have gathered, so that reading many
    // short lines does not shift the buffer for each one.
    if (pos_ > kReadSize) {
      buffer_.erase(0, pos_);
      pos_ = 0;
    }
  }

  const HttpLimits &limits_;
  const HttpCancel *cancel_;
  int fd_ = -1;
  std::string buffer_;
  size_t pos_ = 0;
  bool eof_ = false;
};

// What read_head learns about the body's framing. A length left at npos goes to read_body as it is
// and means reading until the server closes.
struct Head {
  int32_t status = 0;
  bool chunked = false;
  size_t length = std::string::npos;  // Content-Length, npos when not given
};

int32_t read_head(Connection &conn, const HttpLimits &limits, Head *head, HttpResponse *out) {
  size_t used = 0;
  std::string line;
  int32_t r = conn.read_line(limits.max_header_bytes, &line);
  if (r != kHttpOk) return r;
  used += line.size() + 2;
  // "HTTP/1.x NNN reason"
  if (line.size() < 12 || !ieq_prefix(line, "http/1.") || line[8] != ' ')
    return kHttpBadServerResponse;
  int32_t status = 0;
  for (size_t i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') return kHttpBadServerResponse;
    status = status * 10 + (line[i] - '0');
  }
  if (status < 100) return kHttpBadServerResponse;
  *head = Head{};
  head->status = status;
  // Cleared for each head, so that fields of an interim answer do not carry over into the final
  // one.
  out->location.clear();
  out->content_type.clear();
  while (true) {
    if (used > limits.max_header_bytes) return kHttpBadServerResponse;
    // Each line may use only what is left of the header budget. The 2 added per line stands for
    // its CR LF, and is counted even if the line ended in LF alone.
    r = conn.read_line(limits.max_header_bytes - std::min(used, limits.max_header_bytes), &line);
    if (r != kHttpOk) return r;
    used += line.size() + 2;
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string::npos) return kHttpBadServerResponse;
    std::string_view name = trim(std::string_view(line).substr(0, colon));
    std::string_view value = trim(std::string_view(line).substr(colon + 1));
    if (ieq(name, "location")) {
      out->location.assign(value);
    } else if (ieq(name, "content-type")) {
      out->content_type.assign(value);
    } else if (ieq(name, "transfer-encoding")) {
      // The last coding decides; "chunked" is the only one understood.
      size_t comma = value.rfind(',');
      std::string_view last =
          trim(comma == std::string_view::npos ? value : value.substr(comma + 1));
      head->chunked = ieq(last, "chunked");
      if (!head->chunked && !ieq(last, "identity")) return kHttpBadServerResponse;
    } else if (ieq(name, "content-length")) {
      // Eighteen digits stay below 10^18, which a 64-bit size_t holds, so the sum below cannot
      // overflow.
      if (value.empty() || value.size() > 18) return kHttpBadServerResponse;
      size_t n = 0;
      for (char c : value) {
        if (c < '0' || c > '9') return kHttpBadServerResponse;
        n = n * 10 + static_cast<size_t>(c - '0');
      }
      // A repeated field is accepted if it gives the same length; two different lengths leave the
      // body's end undecided and are refused.
      if (head->length != std::string::npos && head->length != n) return kHttpBadServerResponse;
      head->length = n;
    }
  }
  return kHttpOk;
}

int32_t read_chunked(Connection &conn, HttpResponse *out) {
  std::string line;
  while (true) {
    int32_t r = conn.read_line(kMaxChunkLine, &line);
    if (r != kHttpOk) return r;
    // Anything after a semicolon is a chunk extension and is ignored: "1A;x=y" leaves "1A", which
    // is 1 * 16 + 10 = 26 bytes. Fifteen hex digits make 60 bits, so a 64-bit size does not
    // overflow.
    std::string_view size_text = trim(std::string_view(line).substr(0, line.find(';')));
    if (size_text.empty() || size_text.size() > 15) return kHttpBadServerResponse;
    size_t size = 0;
    for (char c : size_text) {
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) return kHttpBadServerResponse;
      size = size * 16 + static_cast<size_t>(d);
    }
    if (size == 0) break;
    size_t before = out->body.size();
    r = conn.read_body(size, out);
    if (r != kHttpOk) return r;
    // After a cut the stream stands in the middle of a chunk, so no further line can be read from
    // it.
    if (out->truncated) return kHttpOk;
    if (out->body.size() - before != size) return kHttpBadServerResponse;
    r = conn.read_line(kMaxChunkLine, &line);  // the chunk's CR LF
    if (r != kHttpOk) return r;
    if (!line.empty()) return kHttpBadServerResponse;
  }
  // Trailer fields up to the empty line.
  for (int32_t i = 0; i < 100; ++i) {
    int32_t r = conn.read_line(kMaxChunkLine, &line);
    if (r != kHttpOk || line.empty()) return kHttpOk;
  }
  return kHttpBadServerResponse;
}

}  // namespace

bool parse_http_url(std::string_view url, HttpUrl *out) {
  // http_get pastes the target straight into the request, where a space or line break would end
  // the request line early.
  for (char c : url) {
    auto b = static_cast<uint8_t>(c);
    if (b <= 0x20 || b == 0x7F) return false;
  }
  if (!ieq_prefix(url, "http://")) return false;
  std::string_view rest = url.substr(7);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return false;

  // Filled on the side and moved to *out at the end, so a refused URL leaves *out untouched.
  HttpUrl u;
  std::string_view port_text;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    u.host.assign(authority.substr(1, close - 1));
    for (char c : u.host) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
            c == ':' || c == '.'))
        return false;
    }
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port_text = after.substr(1);
    }
  } else {
    // The last colon splits off the port. Any earlier colon stays in the host and is refused
    // below, so an IPv6 address needs its brackets.
    size_t colon = authority.rfind(':');
    u.host.assign(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    for (char c : u.host) {
      if (!is_host_char(c)) return false;
    }
  }
  if (u.host.empty() || u.host.size() > kMaxHostLength) return false;
  if (!port_text.empty()) {
    if (port_text.size() > 5) return false;
    uint32_t port = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return false;
      port = port * 10 + static_cast<uint32_t>(c - '0');
    }
    if (port == 0 || port > 65535) return false;
    u.port = static_cast<uint16_t>(port);
  }
  tail = tail.substr(0, tail.find('#'));
  // Bytes beyond ASCII go out percent-encoded.
  static const char kHex[] = "0123456789ABCDEF";
  if (tail.empty() || tail[0] != '/') u.target.push_back('/');
  for (char c : tail) {
    auto b = static_cast<uint8_t>(c);
    if (b >= 0x80) {
      u.target.push_back('%');
      // One byte becomes three characters: 0xC3 gives "%C3", from its high four bits, 12, and its
      // low four, 3.
      u.target.push_back(kHex[b >> 4]);
      u.target.push_back(kHex[b & 15]);
    } else {
      u.target.push_back(c);
    }
  }
  *out = std::move(u);
  return true;
}

std::string resolve_url(std::string_view base, std::string_view href_in) {
  std::string href;
  for (char c : href_in) {
    if (c != '\t' && c != '\n' && c != '\r') href.push_back(c);
  }
  size_t first = href.find_first_not_of(" \f\v");
  size_t last = href.find_last_not_of(" \f\v");
  href = first == std::string::npos ? std::string() : href.substr(first, last - first + 1);
  if (has_scheme(href)) return href;

  // An https base has the same syntax as an http one past its scheme; only the scheme and
  // the default port differ.
  const bool secure = ieq_prefix(base, "https://");
  const std::string scheme = secure ? "https" : "http";
  const uint16_t default_port = secure ? 443 : 80;
  HttpUrl b;
  if (secure) {
    std::string_view rest = base.substr(8);
    // parse_http_url accepts only http, so the rest of the URL is parsed under that scheme and the
    // port is corrected afterwards.
    if (!parse_http_url("http://" + std::string(rest), &b)) return std::string();
    // Without a port of its own the authority names the https default, not http's.
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // Looks for the port's colon only after the closing bracket, since an IPv6 address has colons
    // of its own.
    size_t bracket = authority.rfind(']');
    std::string_view after_host =
        bracket == std::string_view::npos ? authority : authority.substr(bracket + 1);
    if (after_host.find(':') == std::string_view::npos) b.port = default_port;
  } else if (!parse_http_url(base, &b)) {
    return std::string();
  }
  std::string origin = scheme + "://";
  if (b.host.find(':') != std::string::npos) {
    origin += "[" + b.host + "]";
  } else {
    origin += b.host;
  }
  if (b.port != default_port) origin += ":" + std::to_string(b.port);
  std::string_view base_no_fragment = base.substr(0, base.find('#'));
  std::string_view target = b.target;
  std::string_view base_path = target.substr(0, target.find('?'));

  // The order of these cases matters: "//host/x" must be caught before the check for a leading
  // slash further down, and href[0] needs a non-empty href.
  if (href.empty()) return std::string(base_no_fragment);
  if (href.rfind("//", 0) == 0) return scheme + ":" + href;
  if (href[0] == '#') return std::string(base_no_fragment) + href;
  if (href[0] == '?') return origin + std::string(base_path) + href;

  // Query and fragment are set aside so that dots and slashes in them are not treated as path
  // segments.
  size_t split = href.find_first_of("?#");
  std::string_view path = std::string_view(href).substr(0, split);
  std::string_view suffix =
      split == std::string::npos ? std::string_view() : std::string_view(href).substr(split);
  std::string merged;
  if (!path.empty() && path[0] == '/') {
    merged.assign(path);
  } else {
    // A relative path replaces what follows the base's last slash: "/a/b.html" with "../c.png"
    // merges to "/a/../c.png" and ends as "/c.png".
    merged.assign(base_path.substr(0, base_path.rfind('/') + 1));
    merged.append(path);
  }
  return origin + remove_dot_segments(merged) + std::string(suffix);
}

HttpCancel::HttpCancel() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

HttpCancel::~HttpCancel() {
  if (fd_ >= 0) close(fd_);
}

void HttpCancel::cancel() {
  // The flag is set before the descriptor is written, so a thread woken by it already finds
  // cancelled() true. It is never reset, so each request that should be able to run needs an
  // object not yet cancelled.
  cancelled_.store(true, std::memory_order_release);
  if (fd_ >= 0) {
    uint64_t one = 1;
    // An eventfd takes exactly eight bytes. The result can be ignored because the flag already
    // carries the cancel.
    ssize_t n = write(fd_, &one, sizeof(one));
    (void)n;
  }
}

int32_t http_get(const HttpUrl &url, const HttpLimits &limits, const HttpCancel *cancel,
                 HttpResponse *out) {
  *out = HttpResponse();
  Connection conn(limits, cancel);
  int32_t r = conn.open(url);
  if (r != kHttpOk) return r;

  // url.host holds an IPv6 address without brackets, but the Host header needs them; the port is
  // named only when it is not the default.
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  if (url.port != 80) host += ":" + std::to_string(url.port);
  // "Connection: close" makes the server end the stream, which read_body relies on when no length
  // is given. "identity" asks for an uncompressed body, as nothing here decompresses.
  std::string request = "GET " + url.target + " HTTP/1.1\r\nHost: " + host +
                        "\r\nUser-Agent: LumbraHD\r\n"
                        "Accept: text/html, text/plain;q=0.9, */*;q=0.5\r\n"
                        "Accept-Encoding: identity\r\nConnection: close\r\n\r\n";
  r = conn.send_all(request);
  if (r != kHttpOk) return r;

  Head head;
  // Interim answers (100 Continue and the like) come before the real one.
  for (int32_t i = 0;; ++i) {
    r = read_head(conn, limits, &head, out);
    if (r != kHttpOk) return r;
    if (head.status >= 200 || head.status == 101) break;
    // Ten interim answers are tolerated; the eleventh fails the request, so a server cannot keep
    // it going with them forever.
    if (i == 10) return kHttpBadServerResponse;
  }
  out->status = head.status;
  // These answers carry no body. Reading on would wait for the server to close or for the timeout.
  if (head.status == 204 || head.status == 304 || head.status < 200) return kHttpOk;
  // Chunked framing wins over a Content-Length when both were sent.
  if (head.chunked) return read_chunked(conn, out);
  return conn.read_body(head.length, out);
}

}  // namespace platform
