#include "loopback_udp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace qvtest {

int bind_loopback(int type, uint16_t *port) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  if (port != nullptr) *port = ntohs(sa.sin_port);
  return fd;
}

int bind_loopback_udp(uint16_t *port) {
  return bind_loopback(SOCK_DGRAM, port);
}

bool WakeableThread::start(std::function<void()> body) {
  if (pipe2(wake_, O_CLOEXEC) != 0) return false;
  thread_ = std::thread(std::move(body));
  return true;
}

void WakeableThread::stop() {
  if (thread_.joinable()) {
    (void)!write(wake_[1], "x", 1);
    thread_.join();
  }
  for (int &fd : wake_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

}  // namespace qvtest
