/*
 * Turns HTTP requests on a loopback socket into timed reads through a caller's function. An
 * acceptor thread gives each connection a worker, which reads the request head, settles the byte
 * range, sends the response headers and then streams the body block by block. Workers share the
 * size and the read function, both set before the acceptor starts, so that function can be called
 * from several threads at once. A stop flag ends the accept loop and the streaming, and stopping
 * joins the acceptor before the workers.
 */
#include "vod_bridge.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace qvtest {
namespace {

// A result code of the read function, not a duration; the limit passed to each read is the next
// constant.
constexpr int32_t kReadTimeout = 18536;
constexpr uint32_t kReadLimitMs = 500;

bool send_all(int fd, const char *data, size_t length) {
  while (length > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the process.
    ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// True once the client closed its side (or the socket failed).
bool hung_up(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return true;
  // Readable can mean waiting bytes or end of stream; peeking tells them apart without consuming
  // anything, and only end of stream returns 0.
  char c;
  return recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// Reads the request head (up to the empty line); false on a closed or oversized request.
bool read_head(int fd, std::string *head) {
  char buffer[1024];
  while (head->find("\r\n\r\n") == std::string::npos) {
    if (head->size() > 16384) return false;
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    head->append(buffer, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

VodBridge::~VodBridge() {
  stop();
}

bool VodBridge::start(uint64_t size, ReadFn read) {
  size_ = size;
  read_ = std::move(read);
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port is left zero, so the kernel picks a free one and getsockname reads it back for url().
  if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  port_ = ntohs(addr.sin_port);
  stopping_ = false;
  acceptor_ = std::thread([this] { accept_loop(); });
  return true;
}

void VodBridge::stop() {
  if (listen_fd_ < 0) return;
  stopping_ = true;
  // Wakes the acceptor's poll; the descriptor is closed only after the join, so the loop never
  // polls a reused number.
  shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  close(listen_fd_);
  listen_fd_ = -1;
  std::vector<std::thread> workers;
  {
    // With the acceptor gone no worker can be added, so this swap takes them all.
    std::lock_guard<std::mutex> guard(lock_);
    workers.swap(workers_);
  }
  for (std::thread &t : workers) t.join();
}

std::string VodBridge::url(const std::string &name) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
}

void VodBridge::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 100 ms limit lets the loop look at the stop flag even when nobody connects.
    if (poll(&p, 1, 100) <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> guard(lock_);
    workers_.emplace_back([this, fd] {
      serve(fd);
      close(fd);
    });
  }
}

void VodBridge::serve(int fd) {
  std::string head;
  if (!read_head(fd, &head)) return;
  bool only_head = head.compare(0, 5, "HEAD ") == 0;
  if (!only_head && head.compare(0, 4, "GET ") != 0) {
    const char bad[] =
        "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    send_all(fd, bad, sizeof bad - 1);
    return;
  }
  uint64_t first = 0, last = size_ - 1;
  bool ranged = false;
  for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
    if (strncasecmp(head.c_str() + at + 2, "range: bytes=", 13) != 0) continue;
    // 15 skips the line break (2) and the matched header text (13). "100-199" gives first 100 and
    // last 199, while "100-" keeps last at the file's end.
    const char *bytes = head.c_str() + at + 15;
    char *end = nullptr;
    first = strtoull(bytes, &end, 10);
    if (end != nullptr && *end == '-' && end[1] >= '0' && end[1] <= '9') {
      last = strtoull(end + 1, nullptr, 10);
    }
    ranged = true;
    break;
  }
  // With size 1000, 900-2000 becomes 900-999, and a start of 1000 exceeds last and gets the 416
  // reply.
  if (last >= size_) last = size_ - 1;
  char reply[512];
  if (first > last) {
    snprintf(reply, sizeof reply,
             "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */%" PRIu64
             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
             size_);
    send_all(fd, reply, strlen(reply));
    return;
  }
  if (ranged) {
    snprintf(reply, sizeof reply,
             "HTTP/1.1 206 Partial Content\r\nContent-Type: application/octet-stream\r\n"
             "Accept-Ranges: bytes\r\nContent-Range: bytes %" PRIu64 "-%" PRIu64 "/%" PRIu64
             "\r\nContent-Length: %" PRIu64 "\r\nConnection: close\r\n\r\n",
             first, last, size_, last - first + 1);
  } else {
    snprintf(reply, sizeof reply,
             "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nAccept-Ranges: bytes\r\n"
             "Content-Length: %" PRIu64 "\r\nConnection: close\r\n\r\n",
             size_);
  }
  if (!send_all(fd, reply, strlen(reply)) || only_head) return;
  send_range(fd, first, last);
}

bool VodBridge::send_range(int fd, uint64_t first, uint64_t last) {
  std::vector<char> buffer(128 * 1024);
  // Lengths step through 16, 48, 80 and 112 KiB and 128 KiB, as a player's reads vary.
  static const uint64_t kSteps[] = {16384, 49152, 81920, 114688, 131072};
  uint64_t position = first;
  for (size_t turn = 0; position <= last; ++turn) {
    uint64_t length = kSteps[turn % 5];
    // Both ends are inclusive: for 0-99999 the blocks are 16384, 49152 and a final 34464.
    if (length > last - position + 1) length = last - position + 1;
    int32_t ret = kReadTimeout;
    while (ret == kReadTimeout) {
      // Tested before every attempt, so a read that keeps timing out cannot hold the worker after
      // a stop or hang-up.
      if (stopping_ || hung_up(fd)) return false;
      ret = read_(position, length, buffer.data(), kReadLimitMs);
      if (ret == kReadTimeout) ++timeouts_;
    }
    if (ret != 0) {
      ++errors_;
      fprintf(stderr, "bridge: read at %" PRIu64 " (+%" PRIu64 ") answered %d\n", position, length,
              ret);
      // The success status has already gone out, so the client sees this failure only as a body
      // shorter than its Content-Length.
      return false;
    }
    if (!send_all(fd, buffer.data(), length)) return false;
    position += length;
  }
  return true;
}

}  // namespace qvtest
