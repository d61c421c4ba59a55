// An echo server on 127.0.0.1 for network tests: it listens on a port of its own (port 0), sends
// back every byte each connection sends, and closes a connection when its peer does. One
// thread serves every connection; the destructor stops it and closes every socket.
#pragma once
#include <atomic>
#include <cstdint>
#include <thread>

namespace qvtest {

class EchoServer {
 public:
  EchoServer();
  ~EchoServer();
  EchoServer(const EchoServer &) = delete;
  EchoServer &operator=(const EchoServer &) = delete;

  bool ok() const { return listener_ >= 0; }
  // The listening port, host byte order.
  uint16_t port() const { return port_; }
  // Connections accepted so far.
  uint32_t accepted() const { return accepted_.load(std::memory_order_acquire); }

 private:
  void run();

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<uint32_t> accepted_{0};
  std::thread thread_;
};

// A server on 127.0.0.1 that takes connections into its listening backlog and never accepts or
// answers them: a peer that hangs after the connect. The destructor closes it.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer &) = delete;
  SilentServer &operator=(const SilentServer &) = delete;

  bool ok() const { return listener_ >= 0; }
  uint16_t port() const { return port_; }
  // A connection waits in the backlog.
  bool has_waiting() const;

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
};

}  // namespace qvtest
