// The tunnel's far end for tests.
#include "tunnel_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace qvtest {

namespace {

// A cut response is written in pieces with this pause between them, so that each piece
// reaches the client as a separate arrival.
constexpr int kPieceGapMs = 2;
// Applies while no blank line has been found yet: a header still unfinished beyond 4096 bytes ends
// the connection. The body limit is 16 MiB, checked against the declared length before the body is
// awaited.
constexpr size_t kMaxRequestHeader = 4096;
constexpr size_t kMaxRequestBody = 1u << 24;

// Finds a field by its exact, case-sensitive name at the start of a line, skipping spaces and tabs
// before the value. An absent field and an empty one both give "".
std::string field_value(const std::string &head, const std::string &name) {
  size_t at = head.find("\r\n" + name + ":");
  if (at == std::string::npos) return std::string();
  at += name.size() + 3;
  while (at < head.size() && (head[at] == ' ' || head[at] == '\t')) ++at;
  size_t end = head.find("\r\n", at);
  return head.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

}  // namespace

TunnelServer::~TunnelServer() {
  stop();
}

bool TunnelServer::listen_on_loopback() {
  // The pipe comes first because the thread polls it from its first step. If a later step fails,
  // the pipe's ends stay open until `stop` closes them.
  if (pipe(stop_pipe_) != 0) return false;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
    close(fd);
    return false;
  }
  listen_fd_ = fd;
  port_ = ntohs(sa.sin_port);
  // Started last, when the socket, port and script are in place, since the thread reads them
  // without the lock.
  thread_ = std::thread([this] { serve(); });
  return true;
}

bool TunnelServer::start(std::string outgoing, std::vector<Response> script) {
  outgoing_ = std::move(outgoing);
  script_ = std::move(script);
  // `serve` takes the turn modulo the script's size, so the script must not be empty; the default
  // is one response of up to 4096 bytes, uncut.
  if (script_.empty()) script_.push_back({4096, {}});
  return listen_on_loopback();
}

bool TunnelServer::start_raw(std::string answer) {
  raw_ = true;
  raw_answer_ = std::move(answer);
  return listen_on_loopback();
}

// The byte is never read back, so the pipe stays readable and every later poll in the thread sees
// the stop too. The descriptors are closed only after the join, while no one uses them; a repeated
// call does nothing.
void TunnelServer::stop() {
  if (thread_.joinable()) {
    char byte = 0;
    while (write(stop_pipe_[1], &byte, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  for (int *fd : {&listen_fd_, &stop_pipe_[0], &stop_pipe_[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

std::vector<TunnelServer::Request> TunnelServer::requests() const {
  std::lock_guard<std::mutex> guard(lock_);
  return requests_;
}

std::string TunnelServer::received() const {
  std::lock_guard<std::mutex> guard(lock_);
  return received_;
}

// Compares with the total received since the start, not with what arrives during the call. It
// returns at once if that total is already reached.
bool TunnelServer::wait_received(size_t bytes) const {
  std::unique_lock<std::mutex> guard(lock_);
  return changed_.wait_for(guard, std::chrono::seconds(20),
                           [&] { return received_.size() >= bytes; });
}

size_t TunnelServer::responses() const {
  std::lock_guard<std::mutex> guard(lock_);
  return responses_;
}

size_t TunnelServer::empty_responses() const {
  std::lock_guard<std::mutex> guard(lock_);
  return empty_responses_;
}

// Reads until one whole request is in *pending and takes it out. false when the connection
// ended, the server is stopping or the request is malformed.
bool TunnelServer::read_request(int fd, std::string *pending, Request *request) {
  for (;;) {
    size_t head_end = pending->find("\r\n\r\n");
    if (head_end != std::string::npos) {
      // Keeps the line break after the last field, so every field ends in one.
      std::string head = pending->substr(0, head_end + 2);
      std::string length = field_value(head, "Content-Length");
      // -1 records an absent field; it is treated as an empty body below.
      request->content_length = length.empty() ? -1 : std::strtoll(length.c_str(), nullptr, 10);
      if (request->content_length > static_cast<int64_t>(kMaxRequestBody)) return false;
      size_t body = request->content_length > 0 ? static_cast<size_t>(request->content_length) : 0;
      // With the blank line at 100 and a length of 10, 114 bytes are needed. Bytes beyond that
      // stay in `pending` as the start of the next request, so requests sent back to back are not
      // lost.
      if (pending->size() >= head_end + 4 + body) {
        size_t sp1 = head.find(' ');
        size_t sp2 = sp1 == std::string::npos ? sp1 : head.find(' ', sp1 + 1);
        if (sp2 == std::string::npos) return false;
        request->method = head.substr(0, sp1);
        request->target = head.substr(sp1 + 1, sp2 - sp1 - 1);
        request->host = field_value(head, "Host");
        request->body = pending->substr(head_end + 4, body);
        pending->erase(0, head_end + 4 + body);
        return true;
      }
    } else if (pending->size() > kMaxRequestHeader) {
      return false;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A stop wins over data that is ready at the same time.
    if (fds[1].revents != 0) return false;
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending->append(buf, static_cast<size_t>(n));
  }
}

// Turns the cuts into absolute ends and sends piece by piece. For an 80-byte header and a 20-byte
// body, cuts at 10 and at header end + 5 give writes of 0-10, 10-85 and 85-100.
bool TunnelServer::write_cut(int fd, const std::string &response, size_t header_length,
                             const std::vector<Cut> &cuts) {
  size_t from = 0;
  std::vector<size_t> ends;
  for (const Cut &cut : cuts)
    ends.push_back(cut.offset + (cut.from_header_end ? header_length : 0));
  ends.push_back(response.size());
  for (size_t end : ends) {
    // Ends past the response are pulled back to its size, and an end that adds nothing is skipped,
    // so repeated cuts cause neither empty writes nor extra pauses.
    if (end > response.size()) end = response.size();
    if (end <= from) continue;
    if (from > 0) {
      pollfd gap{stop_pipe_[0], POLLIN, 0};
      // Polling the stop pipe serves as the pause, so a stop interrupts it at once.
      if (poll(&gap, 1, kPieceGapMs) > 0) return false;
    }
    while (from < end) {
      // `MSG_NOSIGNAL` turns a closed peer into an error return instead of a SIGPIPE that would
      // end the test process. `send` may take less than asked, hence the loop.
      ssize_t n = send(fd, response.data() + from, end - from, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      from += static_cast<size_t>(n);
    }
  }
  return true;
}

// Serves a single connection, then ends. The wait for a client also watches the stop pipe, so
// `stop` works even if no one connects.
void TunnelServer::serve() {
  pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
  while (poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  if (fds[1].revents != 0 || fds[0].revents == 0) return;
  int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  int one = 1;
  // Without this the kernel could hold back small pieces and merge them, which would undo the
  // cuts.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string pending;
  size_t turn = 0;
  bool answered_raw = false;
  for (;;) {
    Request request;
    if (!read_request(fd, &pending, &request)) break;
    {
      // Logged before the answer is written, so a client that has its response can rely on the
      // request being visible to the test.
      std::lock_guard<std::mutex> guard(lock_);
      requests_.push_back(request);
      if (request.method == "POST") received_ += request.body;
      changed_.notify_all();
    }
    if (raw_) {
      if (!answered_raw && !write_cut(fd, raw_answer_, 0, {})) break;
      answered_raw = true;
      continue;
    }
    const Response &plan = script_[turn++ % script_.size()];
    // With 10000 bytes to send and a plan of 4096, the bodies are 4096, 4096, 1808 and then 0 for
    // each further request.
    size_t body = std::min<size_t>(plan.body, outgoing_.size() - out_pos_);
    std::string response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body) +
                           "\r\nContent-Type: application/octet-stream\r\n\r\n";
    size_t header_length = response.size();
    response.append(outgoing_, out_pos_, body);
    out_pos_ += body;
    if (!write_cut(fd, response, header_length, plan.cuts)) break;
    // Counted only once the whole response was handed to the socket; a write that fails or is
    // stopped leaves the loop first.
    std::lock_guard<std::mutex> guard(lock_);
    ++responses_;
    if (body == 0) ++empty_responses_;
    changed_.notify_all();
  }
  close(fd);
}

}  // namespace qvtest
