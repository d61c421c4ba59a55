// The HTTP pipe cut short in the middle of a response: a server on 127.0.0.1 answers the pipe's
// whole-file request with a large body and writes it as fast as the connection takes it, counting
// what the connection accepted; the pipe's range is then made to end a little ahead of where it
// reads. What the server put into the connection past that end is thrown away when the pipe
// closes, and must stay within what the two socket buffers hold, not grow with the kernel's
// receive-buffer tuning.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "http_pipe_fixture.h"
#include "loopback_udp.h"

namespace qvtest {
namespace {
namespace http_pipe_cut_test {

constexpr uint64_t kBody = 256ull << 20;
constexpr uint32_t kUnit = 16384;

// Accepts one connection, reads the request, answers 200 with a body of kBody bytes and writes it
// until the client closes, counting the body bytes the connection accepted. The server's own send
// buffer is held at a fixed size (the kernel makes it 256 KiB), so that its share of the count does
// not vary.
class FloodServer {
 public:
  bool start() {
    listen_fd_ = qvtest::bind_loopback(SOCK_STREAM, &port_);
    if (listen_fd_ < 0 || listen(listen_fd_, 1) != 0) return false;
    thread_ = std::thread([this] { serve(); });
    return true;
  }
  ~FloodServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) close(listen_fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/film.flv"; }
  bool ended() const { return ended_; }
  uint64_t accepted() const { return accepted_; }

 private:
  bool wait(int fd, short events) {
    while (!stop_) {
      pollfd p{fd, events, 0};
      int n = poll(&p, 1, 50);
      if (n > 0) return true;
      if (n < 0) return false;
    }
    return false;
  }
  void serve() {
    if (!wait(listen_fd_, POLLIN)) return;
    int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    int size = 128 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    std::string request;
    char in[1024];
    while (request.find("\r\n\r\n") == std::string::npos && wait(fd, POLLIN)) {
      ssize_t n = recv(fd, in, sizeof in, 0);
      if (n <= 0) break;
      request.append(in, static_cast<size_t>(n));
    }
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
        "Content-Length: " +
        std::to_string(kBody) + "\r\n\r\n";
    send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    std::string body(64 * 1024, '\x5a');
    while (accepted_ < kBody && wait(fd, POLLOUT)) {
      ssize_t n = send(fd, body.data(), body.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) break;
      accepted_ += static_cast<uint64_t>(n);
    }
    ended_ = true;
    close(fd);
  }

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  std::atomic<uint64_t> accepted_{0};
};

// The whole-file request runs at full speed for 128 MiB, so that the kernel has had its chance to
// grow the receive buffer; then the reader stalls (the data manager has no buffer for a while, as
// when the engine thread falls behind) while the pipe's range is made to end 127 units (about
// 2 MiB) after the unit it fills. The pipe closes there: past that end the server had put at most
// its own send buffer (256 KiB) and what the pipe's bounded receive buffer held during the stall.
TEST_F(HttpPipeTest, ACutResponseThrowsAwayNoMoreThanTheSocketBuffersHold) {
  FloodServer server;
  ASSERT_TRUE(server.start());
  start(server.url(), {0, HTTP_RANGE_ALL_UNITS}, {}, 0);
  uint64_t end_unit = 0;
  int receive_buffer = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (end_unit == 0 && std::chrono::steady_clock::now() < deadline) {
    on_frame([&] {
      if (pipe_->_http_state != HTTP_STATE_RECEIVING || pipe_->_data._range_index < 8192) return;
      owner_.refuse_buffers = true;
      socklen_t len = sizeof receive_buffer;
      getsockopt(pipe_->_sock, SOL_SOCKET, SO_RCVBUF, &receive_buffer, &len);
      // As the dispatcher does: the pipe goes on from the end of the unit it fills.
      RANGE cut{pipe_->_data._range_index + 1, 127};
      end_unit = cut.index + cut.num;
      http_pipe_change_ranges(pipe_, &cut);
    });
    if (end_unit == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_NE(end_unit, 0u) << "the body never ran";
  // The kernel reports twice the size asked for; left to its tuning the buffer has grown past
  // 1.7 MiB by now.
  EXPECT_LE(receive_buffer, 512 << 10) << "the receive buffer grew with the kernel's tuning";
  // The connection fills while the reader stalls: wait until the server can put no more into it.
  for (uint64_t before = ~0ull; before != server.accepted() && !server.ended() &&
                                std::chrono::steady_clock::now() < deadline;) {
    before = server.accepted();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  on_frame([&] { owner_.refuse_buffers = false; });
  // The pipe's buffer-wait timer runs on the frame's clock.
  while (!server.ended() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    advance(50);
  }
  ASSERT_TRUE(server.ended()) << "the pipe did not leave the response at its range's end";
  const uint64_t end = end_unit * kUnit;
  ASSERT_GE(server.accepted(), end);
  EXPECT_LE(server.accepted() - end, 1u << 20)
      << "bytes put into the connection past the range's end";
  std::vector<RANGE> units;
  on_frame([&] { units = owner_.received(); });
  ASSERT_FALSE(units.empty());
  EXPECT_EQ(units[0].index, 0u);
  EXPECT_EQ(static_cast<uint64_t>(units[0].index) + units[0].num, end_unit);
}

}  // namespace http_pipe_cut_test
}  // namespace
}  // namespace qvtest
