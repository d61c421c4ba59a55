// Scripted server: one acceptor thread, one thread per connection.
#include "scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace qvtest {

namespace {
// A loopback TCP server that records HTTP requests and lets a test's script decide each reply.
// accept_loop() gives every accepted connection a worker running serve(), which collects a
// request, stores it, asks the script and then answers, closes or hangs. Workers, acceptor and
// test threads share the request list, script and flags under lock_, and changed_ signals their
// changes. Waits for requests or connections give up after this limit and return false.
constexpr auto kWait = std::chrono::seconds(20);
}

ScriptedServer::~ScriptedServer() {
  stop();
}

bool ScriptedServer::start(uint16_t port) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  if (listen_fd_ < 0) return false;
  int one = 1;
  // Lets a fixed port be bound again while old connections on it linger in TIME_WAIT.
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // The pipe is made last, so on any failure here the listening socket is the only descriptor to
  // close.
  if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
      listen(listen_fd_, 16) != 0 || pipe(stop_pipe_) != 0) {
    close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  socklen_t len = sizeof(addr);
  // With port 0 the system picks the port, so the real one must be read back.
  getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
  return true;
}

void ScriptedServer::stop() {
  // listen_fd_ doubles as the running mark, which makes the destructor harmless after an explicit
  // stop().
  if (listen_fd_ < 0) return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
    released_ = true;
    // Shutdown makes a worker blocked in recv return, so that it can be joined. The lock is
    // dropped before the joins because workers need it to finish.
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
    changed_.notify_all();
  }
  char byte = 0;
  (void)!write(stop_pipe_[1], &byte, 1);
  // The acceptor is joined first since it appends to workers_, which the next loop walks.
  if (acceptor_.joinable()) acceptor_.join();
  for (std::thread &t : workers_) {
    if (t.joinable()) t.join();
  }
  close(listen_fd_);
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
  listen_fd_ = -1;
}

void ScriptedServer::set_script(Script script) {
  std::lock_guard<std::mutex> guard(lock_);
  script_ = std::move(script);
}

void ScriptedServer::release() {
  std::lock_guard<std::mutex> guard(lock_);
  // If nothing is hanging, the flag stays set and the next hang passes straight through.
  released_ = true;
  changed_.notify_all();
}

std::vector<ScriptedRequest> ScriptedServer::requests() const {
  std::lock_guard<std::mutex> guard(lock_);
  return requests_;
}

bool ScriptedServer::wait_for_requests(size_t count) const {
  std::unique_lock<std::mutex> guard(lock_);
  return changed_.wait_for(guard, kWait, [&] { return requests_.size() >= count; });
}

bool ScriptedServer::wait_for_connections(uint32_t count) const {
  std::unique_lock<std::mutex> guard(lock_);
  return changed_.wait_for(guard, kWait, [&] { return connections() >= count; });
}

std::string ScriptedServer::http_ok(const std::string &body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

void ScriptedServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> guard(lock_);
    // Checked under the lock that stop() takes: a connection is either in open_fds_ before stop()
    // shuts those down, or closed here.
    if (stopping_) {
      close(fd);
      return;
    }
    uint32_t n = connections_.fetch_add(1, std::memory_order_acq_rel) + 1;
    open_fds_.push_back(fd);
    changed_.notify_all();
    workers_.emplace_back([this, fd, n] { serve(fd, n); });
  }
}

void ScriptedServer::serve(int fd, uint32_t connection) {
  std::string pending;
  char chunk[4096];
  for (;;) {
    // Bytes left from the previous read may already hold the next head, so the search comes before
    // recv.
    size_t end = pending.find("\r\n\r\n");
    while (end == std::string::npos) {
      ssize_t got = recv(fd, chunk, sizeof(chunk), 0);
      if (got <= 0) {
        close(fd);
        return;
      }
      pending.append(chunk, static_cast<size_t>(got));
      end = pending.find("\r\n\r\n");
    }
    ScriptedRequest request;
    request.head = pending.substr(0, end + 4);
    request.connection = connection;
    size_t body_len = 0;
    size_t at = request.head.find("Content-Length: ");
    // The name with its colon and space is 16 characters. It is matched in this exact spelling;
    // without it the body is taken as empty.
    if (at != std::string::npos) body_len = std::stoul(request.head.substr(at + 16));
    while (pending.size() < end + 4 + body_len) {
      ssize_t got = recv(fd, chunk, sizeof(chunk), 0);
      if (got <= 0) {
        close(fd);
        return;
      }
      pending.append(chunk, static_cast<size_t>(got));
    }
    request.body = pending.substr(end + 4, body_len);
    // With a 100-byte head and a 5-byte body, end is 96 and 105 bytes go; anything beyond starts
    // the next request.
    pending.erase(0, end + 4 + body_len);
    ScriptedReply reply;
    {
      std::unique_lock<std::mutex> guard(lock_);
      size_t index = requests_.size();
      requests_.push_back(request);
      changed_.notify_all();
      // The script runs with lock_ held, so calls come one at a time in recorded order, and it
      // must not call back into methods that lock, such as requests() or release(). The index
      // starts at 0 and is not reset by set_script().
      if (script_) reply = script_(request, index);
      if (reply.kind == ScriptedReply::kHang) {
        changed_.wait(guard, [&] { return released_; });
        // Clears the release so a later hang waits anew, but keeps it set during a stop so no
        // worker stays behind.
        released_ = stopping_;
      }
    }
    // A released hang also ends here, closing without an answer.
    if (reply.kind != ScriptedReply::kAnswer) {
      close(fd);
      return;
    }
    size_t sent = 0;
    while (sent < reply.bytes.size()) {
      // One send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished
      // client into an error instead of a SIGPIPE that would kill the test.
      ssize_t n = send(fd, reply.bytes.data() + sent, reply.bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  }
}

}  // namespace qvtest
