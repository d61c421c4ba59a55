// The lossy UDP relay of the transfer-layer tests.
#include "udp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace qvtest {

namespace {

// A loopback socket with 4 MiB buffers, so bursts of the transfer are not lost before the relay
// rolls its own losses.
int bind_loopback(uint16_t *port) {
  int fd = bind_loopback_udp(port);
  if (fd < 0) return -1;
  // A request, not a guarantee: the kernel may cap the size, and the relay runs with whatever it
  // grants.
  int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  return fd;
}

// One waiting datagram per direction, kept until the next one passes or the wait times out.
struct Held {
  std::vector<char> bytes;
  bool present = false;
};

}  // namespace

// Gives 0 to 99 and advances the state once per call. The same seed and arrival order therefore
// repeat the same fates; an additional call would shift all later ones.
uint32_t UdpRelay::draw() {
  // 64-bit linear congruential generator (Knuth's MMIX constants), upper bits.
  state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
  return static_cast<uint32_t>(state_ >> 33) % 100u;
}

bool UdpRelay::start(uint16_t far_port, UdpRelayRates rates, uint64_t seed) {
  far_port_ = far_port;
  rates_ = rates;
  state_ = seed;
  front_fd_ = bind_loopback(&front_port_);
  back_fd_ = bind_loopback(nullptr);
  // The state and sockets are ready before the thread starts. `stop` cleans up whichever part
  // succeeded.
  if (front_fd_ < 0 || back_fd_ < 0 || !thread_.start([this] { run(); })) {
    stop();
    return false;
  }
  return true;
}

void UdpRelay::stop() {
  // The thread must end before its sockets are closed.
  thread_.stop();
  for (int *fd : {&front_fd_, &back_fd_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

void UdpRelay::run() {
  sockaddr_in near{};
  bool near_known = false;
  sockaddr_in far{};
  far.sin_family = AF_INET;
  far.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  far.sin_port = htons(far_port_);
  Held held[2];  // 0: towards the far side, 1: towards the near side
  char buf[2048];
  // Answers for the near side are discarded until it has sent something, as its address is learned
  // only from its datagrams.
  auto out = [&](int dir, const char *data, size_t len) {
    if (dir == 0) {
      sendto(back_fd_, data, len, 0, reinterpret_cast<sockaddr *>(&far), sizeof far);
    } else if (near_known) {
      sendto(front_fd_, data, len, 0, reinterpret_cast<sockaddr *>(&near), sizeof near);
    }
  };
  auto flush = [&](int dir) {
    if (!held[dir].present) return;
    held[dir].present = false;
    out(dir, held[dir].bytes.data(), held[dir].bytes.size());
  };
  for (;;) {
    pollfd fds[3] = {{front_fd_, POLLIN, 0}, {back_fd_, POLLIN, 0}, {thread_.wake_fd(), POLLIN, 0}};
    // The 5 ms limit applies only while something is held; otherwise the thread sleeps until
    // traffic or a wake-up.
    int timeout = held[0].present || held[1].present ? 5 : -1;
    int ready = poll(fds, 3, timeout);
    if (ready < 0) continue;
    if (fds[2].revents != 0) return;
    if (ready == 0) {
      flush(0);
      flush(1);
      continue;
    }
    for (int k = 0; k < 2; ++k) {
      if ((fds[k].revents & POLLIN) == 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fds[k].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
      if (n <= 0) continue;
      int dir = k;  // from the front socket towards the far side, and back
      if (k == 0) {
        near = from;
        near_known = true;
      }
      // One roll is split into ranges. With loss 10, reorder 20 and duplicate 5, rolls 0-9 are
      // dropped, 10-29 held, 30-34 sent twice and 35-99 sent once.
      uint32_t roll = draw();
      if (roll < rates_.loss_percent) {
        ++dropped_;
        continue;
      }
      roll -= rates_.loss_percent;
      // If the slot is taken, the datagram is sent normally: the next subtraction wraps to a huge
      // value, so it is not duplicated either.
      if (roll < rates_.reorder_percent && !held[dir].present) {
        // A held datagram counts as reordered and is not added to `passed_` when it goes out
        // later.
        ++reordered_;
        held[dir].bytes.assign(buf, buf + n);
        held[dir].present = true;
        continue;
      }
      roll -= rates_.reorder_percent;
      ++passed_;
      out(dir, buf, static_cast<size_t>(n));
      if (roll < rates_.duplicate_percent) {
        ++duplicated_;
        out(dir, buf, static_cast<size_t>(n));
      }
      // Sending the held datagram after the current one is what swaps their order.
      flush(dir);
    }
  }
}

}  // namespace qvtest
