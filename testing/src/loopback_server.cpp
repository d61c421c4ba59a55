// The loopback echo server.
#include "loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace qvtest {

namespace {

// A connection stops reading while this much is waiting to go back, so a peer that does not
// read cannot make the server hold its whole stream.
constexpr size_t kMaxPending = 1 << 20;

struct Connection {
  int fd;
  std::string pending;
};

void set_non_blocking(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
}

// Writes what it can; false when the connection failed.
bool flush(Connection &c) {
  while (!c.pending.empty()) {
    ssize_t n = send(c.fd, c.pending.data(), c.pending.size(), MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    c.pending.erase(0, static_cast<size_t>(n));
  }
  return true;
}

// Reads what there is and echoes it; false when the peer closed or the connection failed.
bool serve(Connection &c) {
  char buffer[64 * 1024];
  while (c.pending.size() < kMaxPending) {
    ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    c.pending.append(buffer, static_cast<size_t>(n));
    if (!flush(c)) return false;
  }
  return true;
}

}  // namespace

namespace {

// A listening socket on 127.0.0.1 at a port of its own (written to *port), or -1.
int loopback_listener(int backlog, uint16_t *port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = 0;
  socklen_t len = sizeof sa;
  if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(sa.sin_port);
  return fd;
}

}  // namespace

EchoServer::EchoServer() {
  if (pipe(wake_) != 0) return;
  int fd = loopback_listener(1024, &port_);
  if (fd < 0) return;
  set_non_blocking(fd);
  listener_ = fd;
  thread_ = std::thread([this] { run(); });
}

EchoServer::~EchoServer() {
  if (thread_.joinable()) {
    char byte = 0;
    while (write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  if (listener_ >= 0) close(listener_);
  for (int fd : wake_) {
    if (fd >= 0) close(fd);
  }
}

void EchoServer::run() {
  std::vector<Connection> conns;
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    fds.push_back({wake_[0], POLLIN, 0});
    fds.push_back({listener_, POLLIN, 0});
    for (const Connection &c : conns) {
      short events = c.pending.size() < kMaxPending ? POLLIN : 0;
      if (!c.pending.empty()) events |= POLLOUT;
      fds.push_back({c.fd, events, 0});
    }
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    std::vector<Connection> alive;
    alive.reserve(conns.size());
    for (size_t i = 0; i < conns.size(); ++i) {
      Connection &c = conns[i];
      short got = fds[i + 2].revents;
      bool keep = true;
      if (got & POLLOUT) keep = flush(c);
      if (keep && (got & (POLLIN | POLLHUP | POLLERR))) keep = serve(c);
      if (keep) {
        alive.push_back(std::move(c));
      } else {
        close(c.fd);
      }
    }
    conns.swap(alive);
    if (fds[1].revents & POLLIN) {
      for (;;) {
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        conns.push_back({fd, std::string()});
        accepted_.fetch_add(1, std::memory_order_acq_rel);
      }
    }
  }
  for (const Connection &c : conns) close(c.fd);
}

SilentServer::SilentServer() {
  listener_ = loopback_listener(16, &port_);
}

SilentServer::~SilentServer() {
  if (listener_ >= 0) close(listener_);
}

bool SilentServer::has_waiting() const {
  pollfd p{listener_, POLLIN, 0};
  return listener_ >= 0 && poll(&p, 1, 0) == 1;
}

}  // namespace qvtest
