// Pieces of the UDP fixtures: a socket bound to 127.0.0.1 (UDP, or TCP for the tests that need a
// refused port), and the thread that serves their sockets until it is told to stop through a
// wake pipe it polls beside them.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace qvtest {

// A socket of the type (SOCK_DGRAM, SOCK_STREAM) bound to 127.0.0.1 on a port the system picks,
// its port in *port when port is not null; -1 when it cannot be made. A stream socket that never
// listens refuses every connection to its port.
int bind_loopback(int type, uint16_t *port);

// A UDP socket bound to 127.0.0.1 on a port the system picks, its port in *port when port is
// not null; -1 when it cannot be made.
int bind_loopback_udp(uint16_t *port);

// Sends run from fd to ip:port (both in network order) as one segmented send (UDP_SEGMENT) of
// datagrams of segment bytes, which the system cuts into those datagrams unless the receiver
// takes them whole; the bytes sent, or -1.
long send_segmented(int fd, uint32_t ip, uint16_t port, const std::string &run, uint16_t segment);

// A serving thread whose loop polls wake_fd() beside its sockets and returns once it is
// readable.
class WakeableThread {
 public:
  ~WakeableThread() { stop(); }
  // Makes the wake pipe and runs body on the thread; false when the pipe cannot be made.
  bool start(std::function<void()> body);
  // Wakes the thread, joins it and closes the pipe. Idempotent.
  void stop();
  int wake_fd() const { return wake_[0]; }

 private:
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace qvtest
