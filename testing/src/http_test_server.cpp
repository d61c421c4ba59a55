/*
 * Serves HTTP on loopback for tests, with one thread accepting and one more for each connection. A
 * connection thread reads a request, records it, copies the reply from the route table or asks the
 * handler, and writes it, until reading or writing says to close. Routes, handler and records
 * share one mutex, and a condition variable wakes a test that waits for requests. Stopping signals
 * an eventfd that the socket waits poll, then joins the threads before the descriptors are closed.
 */
#include "http_test_server.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace qvtest {

namespace {

const char kNotFound[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// False means the peer is gone, and the caller gives up the connection. MSG_NOSIGNAL keeps that
// from raising SIGPIPE.
bool send_all(int fd, const char *data, size_t size) {
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Waits (at most two seconds) until the peer has taken every byte written so far.
void flush(int fd) {
  for (int i = 0; i < 2000; ++i) {
    int queued = 0;
    // SIOCOUTQ counts bytes the peer's TCP has not acknowledged. Zero does not mean the client has
    // read them, which is why write_reply also pauses after each piece.
    if (ioctl(fd, SIOCOUTQ, &queued) != 0 || queued == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

HttpTestServer::~HttpTestServer() {
  stop();
}

bool HttpTestServer::start() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
      listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  port_ = ntohs(addr.sin_port);
  // The eventfd must exist before the thread starts, since serve() polls it at once.
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { serve(); });
  return true;
}

// A second call finds no threads and both descriptors at -1, so the destructor may follow an
// explicit stop.
void HttpTestServer::stop() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    // Nobody reads the counter back, so this single write stays visible to the accept thread and
    // to each connection thread.
    ssize_t n = write(stop_fd_, &one, sizeof(one));
    (void)n;
    thread_.join();
  }
  // The accept thread is the one that adds to this vector, so it has to be joined first.
  for (std::thread &t : connection_threads_) t.join();
  connection_threads_.clear();
  if (listen_fd_ >= 0) close(listen_fd_);
  if (stop_fd_ >= 0) close(stop_fd_);
  listen_fd_ = stop_fd_ = -1;
}

std::string HttpTestServer::url(const std::string &target) const {
  return "http://127.0.0.1:" + std::to_string(port_) + target;
}

void HttpTestServer::set_route(const std::string &target, std::string response) {
  Reply reply;
  reply.bytes = std::move(response);
  set_reply(target, std::move(reply));
}

void HttpTestServer::set_reply(const std::string &target, Reply reply) {
  std::lock_guard<std::mutex> guard(lock_);
  routes_[target] = std::move(reply);
}

void HttpTestServer::set_handler(Handler handler) {
  std::lock_guard<std::mutex> guard(lock_);
  handler_ = std::move(handler);
}

std::vector<std::string> HttpTestServer::requests() const {
  std::lock_guard<std::mutex> guard(lock_);
  return requests_;
}

std::vector<std::string> HttpTestServer::whole_requests() const {
  std::lock_guard<std::mutex> guard(lock_);
  return whole_requests_;
}

std::vector<std::string> HttpTestServer::bodies() const {
  std::lock_guard<std::mutex> guard(lock_);
  return bodies_;
}

size_t HttpTestServer::connections() const {
  std::lock_guard<std::mutex> guard(lock_);
  return connections_;
}

// The count covers all requests recorded so far, not those after the call, so it may return at
// once.
bool HttpTestServer::wait_for_requests(size_t count) const {
  std::unique_lock<std::mutex> guard(lock_);
  return arrived_.wait_for(guard, std::chrono::seconds(10),
                           [&] { return requests_.size() >= count; });
}

std::string HttpTestServer::html_response(const std::string &body,
                                          const std::string &content_type) {
  // Content-Length counts bytes, not characters: an "é" in UTF-8 adds 2.
  return "HTTP/1.1 200 OK\r\nContent-Type: " + content_type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

std::string HttpTestServer::redirect_response(int32_t status, const std::string &location) {
  return "HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + location +
         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

void HttpTestServer::serve() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard<std::mutex> guard(lock_);
      ++connections_;
    }
    // Finished threads stay in the vector until stop() joins them. The descriptor is captured by
    // value and closed by its own thread.
    connection_threads_.emplace_back([this, fd] {
      serve_connection(fd);
      close(fd);
    });
  }
}

bool HttpTestServer::wait_readable(int fd, int timeout_ms) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  if (poll(fds, 2, timeout_ms) <= 0) return false;
  // A hang-up or error on fd counts as readable too, so the recv that follows reports it.
  return fds[1].revents == 0;
}

bool HttpTestServer::read_request(int fd, std::string &pending, std::string &request) {
  auto more = [&] {
    // The five-second limit also ends a kept-alive connection on which no further request comes.
    if (!wait_readable(fd, 5000)) return false;
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return false;
    pending.append(buf, static_cast<size_t>(n));
    return true;
  };
  while (pending.find("\r\n\r\n") == std::string::npos) {
    if (pending.size() >= 65536 || !more()) return false;
  }
  // A body announced by Content-Length is read whole before the answer.
  size_t head_end = pending.find("\r\n\r\n") + 4;
  size_t length = 0;
  size_t length_at = pending.find("\r\nContent-Length: ");
  // The header must lie before the blank line, so the same text inside a body is not taken for it.
  // Its spelling has to match exactly.
  bool has_body = length_at != std::string::npos && length_at < head_end;
  if (has_body) {
    // 18 is the length of "\r\nContent-Length: "; stoul stops at the line end after the digits.
    length = std::stoul(pending.substr(length_at + 18));
    if (length > (64u << 20)) return false;
    while (pending.size() - head_end < length) {
      if (!more()) return false;
    }
  }
  // With a 100-byte head, a length of 20 and 150 bytes pending, the request takes 120 and 30 stay
  // for the next call.
  request = pending.substr(0, head_end + length);
  pending.erase(0, head_end + length);
  std::lock_guard<std::mutex> guard(lock_);
  // A length of 0 records an empty body, while a request without the header records none, so the
  // indices of bodies_ and whole_requests_ can differ.
  if (has_body) bodies_.push_back(request.substr(head_end));
  whole_requests_.push_back(request);
  return true;
}

bool HttpTestServer::write_reply(int fd, const Reply &reply) {
  const size_t end = std::min(reply.close_at, reply.bytes.size());
  if (!reply.cuts.empty()) {
    int one = 1;
    // Without this, Nagle's algorithm could hold back a small piece and join it to the next.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  }
  size_t at = 0;
  for (size_t cut : reply.cuts) {
    // Cuts out of order or past the end are skipped: with 20 bytes and cuts 10, 5, 30 the pieces
    // are 0-10 and 10-20.
    if (cut <= at || cut >= end) continue;
    if (!send_all(fd, reply.bytes.data() + at, cut - at)) return false;
    at = cut;
    flush(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(reply.pause_ms));
  }
  if (!send_all(fd, reply.bytes.data() + at, end - at)) return false;
  if (end < reply.bytes.size() || !reply.keep_alive) {
    // Only the sending side is shut, then input is drained. Closing with unread input could reset
    // the connection and cost the peer the last bytes.
    shutdown(fd, SHUT_WR);
    // The peer reads everything written before it sees the close.
    while (wait_readable(fd, 5000)) {
      char buf[4096];
      if (recv(fd, buf, sizeof(buf), 0) <= 0) break;
    }
    return false;
  }
  return true;
}

void HttpTestServer::serve_connection(int fd) {
  std::string pending;
  std::string request;
  while (read_request(fd, pending, request)) {
    // "GET <target> HTTP/1.1"
    size_t sp1 = request.find(' ');
    size_t sp2 = sp1 == std::string::npos ? sp1 : request.find(' ', sp1 + 1);
    if (sp2 == std::string::npos) return;
    // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
    // 4.
    std::string target = request.substr(sp1 + 1, sp2 - sp1 - 1);
    Reply reply;
    Handler handler;
    {
      std::lock_guard<std::mutex> guard(lock_);
      requests_.push_back(target);
      // read_request has already stored the text and body, so a test woken here finds them too.
      arrived_.notify_all();
      handler = handler_;
      auto it = routes_.find(target);
      if (it != routes_.end()) {
        reply = it->second;
      } else {
        reply.bytes = kNotFound;
      }
    }
    // The handler runs without the lock, so it may call methods such as set_route, and a slow one
    // does not hold up other connections.
    if (handler) reply = handler(request);
    if (!write_reply(fd, reply)) return;
  }
}

}  // namespace qvtest
