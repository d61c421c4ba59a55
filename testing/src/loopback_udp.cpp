/*
 * Binds loopback sockets, sends a run of UDP datagrams in one call, and runs a thread that a pipe
 * can wake. The pipe is made before the thread starts because the body polls its read end, and it
 * is closed only after the join.
 */
#include "loopback_udp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace qvtest {

int bind_loopback(int type, uint16_t *port) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  // The port stays zero, so bind picks a free one; getsockname then writes the chosen port back
  // into sa.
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

long send_segmented(int fd, uint32_t ip, uint16_t port, const std::string &run, uint16_t segment) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = port;
  to.sin_addr.s_addr = ip;
  iovec iov{const_cast<char *>(run.data()), run.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr m{};
  m.msg_name = &to;
  m.msg_namelen = sizeof to;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  cmsghdr *c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  // With a segment of 1200, a run of 3000 bytes becomes datagrams of 1200, 1200 and 600 bytes.
  memcpy(CMSG_DATA(c), &segment, sizeof segment);
  return sendmsg(fd, &m, 0);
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
  // The -1 keeps a second stop, such as the destructor's, from closing descriptors that may since
  // belong to something else.
  for (int &fd : wake_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

}  // namespace qvtest
