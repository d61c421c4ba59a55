#include "interface/qv_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/udp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "loopback_udp.h"

namespace {

QV_SOCKADDR loopback(uint16_t port_host_order) {
  return QV_SOCKADDR{QV_AF_INET, htons(port_host_order), htonl(INADDR_LOOPBACK)};
}

// Blocks until fd is ready for `events` (or 5 s pass, which fails the test).
void wait_ready(int32_t fd, short events) {
  pollfd p{fd, events, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
}

// A listening TCP socket on 127.0.0.1 with a port chosen by the system.
class Loopback : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(qv_create_socket(QV_AF_INET, QV_SOCK_STREAM, 0, &listener), 0);
    QV_SOCKADDR any = loopback(0);
    ASSERT_EQ(qv_socket_bind(listener, &any), 0);
    ASSERT_EQ(qv_socket_listen(listener, 8), 0);
    ASSERT_EQ(qv_getsockname(listener, &addr), 0);
    EXPECT_EQ(addr._sin_family, QV_AF_INET);
    EXPECT_NE(addr._sin_port, 0);
  }
  void TearDown() override { qv_close_socket(listener); }

  // Connects a client and accepts it on the server side.
  void connect_pair(int32_t *client, int32_t *server) {
    ASSERT_EQ(qv_create_socket(QV_AF_INET, QV_SOCK_STREAM, 0, client), 0);
    int32_t r = qv_connect(*client, &addr);
    ASSERT_TRUE(r == 0 || r == QV_SOCKET_WOULD_BLOCK) << r;
    wait_ready(*client, POLLOUT);
    EXPECT_EQ(get_socket_error(*client), 0);
    wait_ready(listener, POLLIN);
    QV_SOCKADDR peer;
    ASSERT_EQ(qv_accept(listener, server, &peer), 0);
    EXPECT_EQ(peer._sin_addr, htonl(INADDR_LOOPBACK));
  }

  int32_t listener = -1;
  QV_SOCKADDR addr{};
};

TEST_F(Loopback, WouldBlockDataAndOrderlyClose) {
  int32_t accepted = -1;
  EXPECT_EQ(qv_accept(listener, &accepted, nullptr), QV_SOCKET_WOULD_BLOCK);

  int32_t client = -1, server = -1;
  connect_pair(&client, &server);
  char buf[64];
  uint32_t n = 99;
  EXPECT_EQ(qv_recv(server, buf, sizeof(buf), &n), QV_SOCKET_WOULD_BLOCK);
  EXPECT_EQ(n, 0u);

  uint32_t sent = 0;
  ASSERT_EQ(qv_send(client, "hello", 5, &sent), 0);
  EXPECT_EQ(sent, 5u);
  wait_ready(server, POLLIN);
  ASSERT_EQ(qv_recv(server, buf, sizeof(buf), &n), 0);
  EXPECT_EQ(std::string(buf, n), "hello");

  QV_SOCKADDR peer;
  ASSERT_EQ(qv_getpeername(client, &peer), 0);
  EXPECT_EQ(peer._sin_port, addr._sin_port);

  qv_close_socket(client);
  wait_ready(server, POLLIN);
  n = 99;
  EXPECT_EQ(qv_recv(server, buf, sizeof(buf), &n), 0);  // orderly close: 0 bytes, no error
  EXPECT_EQ(n, 0u);
  // Writing to a closed peer reports an error instead of killing the process with SIGPIPE.
  int32_t r = 0;
  for (int i = 0; i < 100 && r == 0; ++i) r = qv_send(server, "x", 1, &sent);
  EXPECT_TRUE(r == EPIPE || r == ECONNRESET) << r;
  qv_close_socket(server);
}

TEST_F(Loopback, SendFillsUpThenWouldBlock) {
  int32_t client = -1, server = -1;
  connect_pair(&client, &server);
  std::string chunk(65536, 'x');
  uint32_t sent = 0;
  int32_t r = 0;
  for (int i = 0; i < 10000 && r == 0; ++i) r = qv_send(client, chunk.data(), 65536, &sent);
  EXPECT_EQ(r, QV_SOCKET_WOULD_BLOCK);
  EXPECT_EQ(sent, 0u);
  qv_close_socket(client);
  qv_close_socket(server);
}

TEST(QvSocket, PendingConnectErrorIsReportedLater) {
  // A port that was just free: bind, read the port, close, then connect to it.
  int32_t probe = -1;
  ASSERT_EQ(qv_create_socket(QV_AF_INET, QV_SOCK_STREAM, 0, &probe), 0);
  QV_SOCKADDR any = loopback(0), closed{};
  ASSERT_EQ(qv_socket_bind(probe, &any), 0);
  ASSERT_EQ(qv_getsockname(probe, &closed), 0);
  qv_close_socket(probe);

  int32_t s = -1;
  ASSERT_EQ(qv_create_socket(QV_AF_INET, QV_SOCK_STREAM, 0, &s), 0);
  int32_t r = qv_connect(s, &closed);
  if (r == QV_SOCKET_WOULD_BLOCK) {
    wait_ready(s, POLLOUT);
    EXPECT_EQ(get_socket_error(s), ECONNREFUSED);
  } else {
    EXPECT_EQ(r, ECONNREFUSED);
  }
  qv_close_socket(s);
  EXPECT_EQ(get_socket_error(-1), EBADF);
}

TEST(QvSocket, DatagramsOverLoopback) {
  int32_t a = -1, b = -1;
  ASSERT_EQ(qv_create_socket(QV_AF_INET, QV_SOCK_DGRAM, 0, &a), 0);
  ASSERT_EQ(qv_create_socket(QV_AF_INET, QV_SOCK_DGRAM, 0, &b), 0);
  QV_SOCKADDR any = loopback(0), addr_b{}, from{};
  ASSERT_EQ(qv_socket_bind(b, &any), 0);
  ASSERT_EQ(qv_getsockname(b, &addr_b), 0);
  char buf[16];
  uint32_t n = 7;
  EXPECT_EQ(qv_recvfrom(b, buf, sizeof(buf), &from, &n), QV_SOCKET_WOULD_BLOCK);
  EXPECT_EQ(n, 0u);
  uint32_t sent = 0;
  ASSERT_EQ(qv_sendto(a, "ping", 4, &addr_b, &sent), 0);
  EXPECT_EQ(sent, 4u);
  wait_ready(b, POLLIN);
  ASSERT_EQ(qv_recvfrom(b, buf, sizeof(buf), &from, &n), 0);
  EXPECT_EQ(std::string(buf, n), "ping");
  EXPECT_EQ(from._sin_addr, htonl(INADDR_LOOPBACK));
  qv_close_socket(a);
  qv_close_socket(b);
}

// A batch sent with qv_sendmmsg arrives as the same datagrams, each with its own bytes and
// boundaries: runs of one size to one address (which may leave as one segmented send), a shorter
// datagram ending a run, a longer one after it, small ones, and datagrams to a second receiver
// in between. Then again on a socket that refuses segmented sends (no UDP checksums): the
// datagrams go one by one instead of failing.
TEST(QvSocket, DatagramBatchesKeepEachDatagram) {
  int32_t a = -1, b = -1, c = -1;
  ASSERT_EQ(qv_create_socket(QV_AF_INET, QV_SOCK_DGRAM, 0, &a), 0);
  ASSERT_EQ(qv_create_socket(QV_AF_INET, QV_SOCK_DGRAM, 0, &b), 0);
  ASSERT_EQ(qv_create_socket(QV_AF_INET, QV_SOCK_DGRAM, 0, &c), 0);
  QV_SOCKADDR any = loopback(0), addr_b{}, addr_c{};
  ASSERT_EQ(qv_socket_bind(b, &any), 0);
  ASSERT_EQ(qv_socket_bind(c, &any), 0);
  ASSERT_EQ(qv_getsockname(b, &addr_b), 0);
  ASSERT_EQ(qv_getsockname(c, &addr_c), 0);
  int size = 4 << 20;
  setsockopt(b, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  // {length, to c}: 50 full datagrams (more than one run's limit), a shorter one, a longer
  // one, small ones interrupted by the other receiver, and single ones.
  std::vector<std::pair<uint32_t, bool>> plan;
  for (int i = 0; i < 50; ++i) plan.emplace_back(1440, false);
  plan.emplace_back(700, false);
  plan.emplace_back(1440, false);
  for (int i = 0; i < 5; ++i) plan.emplace_back(37, false);
  plan.emplace_back(37, true);
  plan.emplace_back(37, true);
  for (int i = 0; i < 3; ++i) plan.emplace_back(37, false);
  plan.emplace_back(38, false);
  plan.emplace_back(1, false);
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      int on = 1;
      ASSERT_EQ(setsockopt(a, SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
    }
    std::vector<std::string> bodies;
    std::vector<QV_DATAGRAM> out;
    for (size_t i = 0; i < plan.size(); ++i) {
      std::string body(plan[i].first, '\0');
      for (size_t k = 0; k < body.size(); ++k) body[k] = static_cast<char>(i * 7 + k + round);
      bodies.push_back(body);
    }
    for (size_t i = 0; i < plan.size(); ++i) {
      out.push_back(QV_DATAGRAM{bodies[i].data(), static_cast<uint32_t>(bodies[i].size()),
                                plan[i].second ? addr_c : addr_b});
    }
    uint32_t moved = 0;
    ASSERT_EQ(qv_sendmmsg(a, out.data(), static_cast<uint32_t>(out.size()), &moved), 0);
    ASSERT_EQ(moved, out.size());
    for (size_t i = 0; i < plan.size(); ++i) {
      int32_t to = plan[i].second ? c : b;
      wait_ready(to, POLLIN);
      char buf[2048];
      QV_SOCKADDR from{};
      uint32_t n = 0;
      ASSERT_EQ(qv_recvfrom(to, buf, sizeof buf, &from, &n), 0) << "round " << round << " #" << i;
      ASSERT_EQ(std::string(buf, n), bodies[i]) << "round " << round << " #" << i;
    }
    char buf[16];
    QV_SOCKADDR from{};
    uint32_t n = 0;
    EXPECT_EQ(qv_recvfrom(b, buf, sizeof buf, &from, &n), QV_SOCKET_WOULD_BLOCK);
    EXPECT_EQ(qv_recvfrom(c, buf, sizeof buf, &from, &n), QV_SOCKET_WOULD_BLOCK);
  }
  qv_close_socket(a);
  qv_close_socket(b);
  qv_close_socket(c);
}

// On a socket taking runs whole, a run sent as one segmented send arrives as one datagram with
// its segment size beside it, the shorter last datagram included, through both receives; a single
// datagram has no segment size. Turned off, the same run arrives datagram by datagram.
TEST(QvSocket, RunsArriveWholeWithTheirSegmentSize) {
  int32_t a = -1, b = -1;
  ASSERT_EQ(qv_create_socket(QV_AF_INET, QV_SOCK_DGRAM, 0, &a), 0);
  ASSERT_EQ(qv_create_socket(QV_AF_INET, QV_SOCK_DGRAM, 0, &b), 0);
  QV_SOCKADDR any = loopback(0), addr_b{};
  ASSERT_EQ(qv_socket_bind(b, &any), 0);
  ASSERT_EQ(qv_getsockname(b, &addr_b), 0);
  if (qv_set_udp_gro(b, true) != 0) GTEST_SKIP() << "the system cannot take runs whole";
  std::string run;
  std::vector<std::string> bodies;
  for (int i = 0; i < 11; ++i) {
    bodies.emplace_back(i < 10 ? 1440 : 700, static_cast<char>('a' + i));
    run += bodies.back();
  }
  bodies.emplace_back(37, 'z');  // a single one after the run
  // The run as one segmented send of its own (qv_sendmmsg stops segmenting for good once a
  // socket refused it, as one in another test does), then the single one.
  auto send_all = [&] {
    ASSERT_EQ(qvtest::send_segmented(a, addr_b._sin_addr, addr_b._sin_port, run, 1440),
              static_cast<long>(run.size()));
    uint32_t sent = 0;
    ASSERT_EQ(qv_sendto(a, bodies.back().data(), 37, &addr_b, &sent), 0);
  };
  std::vector<char> big(65536);
  for (int round = 0; round < 2; ++round) {
    send_all();
    wait_ready(b, POLLIN);
    uint32_t n = 0, segment = 99;
    QV_SOCKADDR from{};
    if (round == 0) {
      ASSERT_EQ(qv_recvfrom(b, big.data(), 65536, &from, &n, &segment), 0);
    } else {
      QV_DATAGRAM in{big.data(), 65536, {}};
      uint32_t moved = 0;
      ASSERT_EQ(qv_recvmmsg(b, &in, 1, &moved, &segment), 0);
      ASSERT_EQ(moved, 1u);
      n = in._length;
    }
    EXPECT_EQ(segment, 1440u) << "round " << round;
    ASSERT_EQ(std::string(big.data(), n), run) << "round " << round;
    wait_ready(b, POLLIN);
    ASSERT_EQ(qv_recvfrom(b, big.data(), 65536, &from, &n, &segment), 0);
    EXPECT_EQ(segment, 0u);
    EXPECT_EQ(std::string(big.data(), n), bodies.back());
  }
  ASSERT_EQ(qv_set_udp_gro(b, false), 0);
  send_all();
  for (const std::string &body : bodies) {
    wait_ready(b, POLLIN);
    QV_DATAGRAM in{big.data(), 65536, {}};
    uint32_t moved = 0, segment = 99;
    ASSERT_EQ(qv_recvmmsg(b, &in, 1, &moved, &segment), 0);
    ASSERT_EQ(moved, 1u);
    EXPECT_EQ(segment, 0u);
    EXPECT_EQ(std::string(big.data(), in._length), body);
  }
  qv_close_socket(a);
  qv_close_socket(b);
}

TEST(QvSocket, NeverHandsOutDescriptorZero) {
  int saved = dup(0);
  ASSERT_GE(saved, 0);
  close(0);
  int32_t s = -1;
  int32_t r = qv_create_socket(QV_AF_INET, QV_SOCK_STREAM, 0, &s);
  int zero_free = fcntl(0, F_GETFD) < 0 && errno == EBADF;
  dup2(saved, 0);
  close(saved);
  ASSERT_EQ(r, 0);
  EXPECT_GT(s, 0);
  EXPECT_TRUE(zero_free);  // the placeholder 0 was given back
  qv_close_socket(s);
}

}  // namespace
