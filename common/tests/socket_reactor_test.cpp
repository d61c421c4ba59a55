// The socket reactor through the frame: operations posted with post_message on the frame thread
// against servers on 127.0.0.1 that the tests start themselves.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "asyn_frame/device_handler.h"
#include "frame_fixture.h"
#include "interface/qv_socket.h"
#include "loopback_server.h"

namespace {

using qvtest::CallbackLog;
using qvtest::Completion;

QV_SOCKADDR reactor_loopback(uint16_t port) {
  return QV_SOCKADDR{QV_AF_INET, htons(port), htonl(INADDR_LOOPBACK)};
}

std::string pattern(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char &c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// A listening socket on 127.0.0.1 (blocking, for the test's own side).
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    listen(fd, 16);
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~Listener() { close(fd); }
};

// A blocking client connected to a port on 127.0.0.1.
int plain_connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void send_all(int fd, const std::string &data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    done += static_cast<size_t>(n);
  }
}

class SocketReactorTest : public qvtest::FrameTest {
 protected:
  void TearDown() override {
    for (int32_t fd : sockets_) qv_close_socket(fd);
    FrameTest::TearDown();
  }

  int32_t new_socket(int32_t type = QV_SOCK_STREAM) {
    int32_t fd = -1;
    EXPECT_EQ(qv_create_socket(QV_AF_INET, type, 0, &fd), 0);
    sockets_.push_back(fd);
    return fd;
  }

  // A socket connected through the reactor.
  int32_t connected(uint16_t port, uintptr_t user) {
    int32_t fd = new_socket();
    OP_PARA_SOCKADDR addr{reactor_loopback(port)};
    post(fd, DEVICE_SOCKET_TCP, OP_CONNECT, &addr, user);
    EXPECT_EQ(wait_user(user).err, 0);
    return fd;
  }

  uint32_t recv_op(int32_t fd, OP_PARA_CONNSOCK_RW *rw, uintptr_t user,
                   uint32_t timeout = MSG_TIMEOUT_INFINITE) {
    return post(fd, DEVICE_SOCKET_TCP, OP_RECV, rw, user, timeout);
  }

  uint32_t op_count(int32_t fd) {
    uint32_t count = 99;
    on_frame(
        [&] { EXPECT_EQ(peek_operation_count_by_device_id(fd, DEVICE_SOCKET_TCP, &count), 0); });
    return count;
  }

  std::vector<int32_t> sockets_;
};

TEST_F(SocketReactorTest, ConnectAndEchoOneMebibyteBothWays) {
  qvtest::EchoServer server;
  ASSERT_TRUE(server.ok());
  int32_t fd = connected(server.port(), 1);
  const std::string out = pattern(1 << 20, 7);
  std::string in(out.size(), '\0');
  uint32_t sent_before = socket_tcp_device_send_bytes();
  uint32_t recved_before = socket_tcp_device_recved_bytes();
  OP_PARA_CONNSOCK_RW send_rw{const_cast<char *>(out.data()), static_cast<uint32_t>(out.size()), 0,
                              0};
  OP_PARA_CONNSOCK_RW recv_rw{in.data(), static_cast<uint32_t>(in.size()), 0, 0};
  post(fd, DEVICE_SOCKET_TCP, OP_SEND, &send_rw, 2);
  recv_op(fd, &recv_rw, 3);
  Completion sent = wait_user(2);
  Completion got = wait_user(3);
  EXPECT_EQ(sent.err, 0);
  EXPECT_EQ(sent.para.rw._op_count, out.size());
  EXPECT_EQ(got.err, 0);
  EXPECT_EQ(got.para.rw._op_count, in.size());
  EXPECT_TRUE(in == out);
  EXPECT_EQ(socket_tcp_device_send_bytes() - sent_before, out.size());
  EXPECT_EQ(socket_tcp_device_recved_bytes() - recved_before, in.size());
  // The later of the two completions finds nothing left on the socket.
  EXPECT_EQ(std::min(sent.info._pending_op_count, got.info._pending_op_count), 0);
  EXPECT_EQ(op_count(fd), 0u);
}

TEST_F(SocketReactorTest, AcceptThenOneShotAndFullReceives) {
  int32_t listener = new_socket();
  QV_SOCKADDR any = reactor_loopback(0);
  ASSERT_EQ(qv_socket_bind(listener, &any), 0);
  ASSERT_EQ(qv_socket_listen(listener, 4), 0);
  QV_SOCKADDR bound{};
  ASSERT_EQ(qv_getsockname(listener, &bound), 0);

  OP_PARA_ACCEPT accept_para{};
  post(listener, DEVICE_SOCKET_TCP, OP_ACCEPT, &accept_para, 1);
  int client = plain_connect(ntohs(bound._sin_port));
  ASSERT_GE(client, 0);
  Completion accepted = wait_user(1);
  ASSERT_EQ(accepted.err, 0);
  int32_t fd = accepted.para.accept._fd;
  ASSERT_GT(fd, 0);
  sockets_.push_back(fd);
  EXPECT_EQ(accepted.para.accept._peer._sin_addr, htonl(INADDR_LOOPBACK));

  // One-shot: the first 40 bytes finish it.
  char buffer[100] = {};
  OP_PARA_CONNSOCK_RW oneshot{buffer, sizeof buffer, 0, 1};
  recv_op(fd, &oneshot, 2);
  send_all(client, std::string(40, 'a'));
  Completion first = wait_user(2);
  EXPECT_EQ(first.err, 0);
  EXPECT_EQ(first.para.rw._op_count, 40u);

  // Two full receives run in posting order, each waiting for all of its bytes.
  char a[100] = {};
  char b[10] = {};
  OP_PARA_CONNSOCK_RW full_a{a, sizeof a, 0, 0};
  OP_PARA_CONNSOCK_RW full_b{b, sizeof b, 0, 0};
  recv_op(fd, &full_a, 3);
  recv_op(fd, &full_b, 4);
  EXPECT_EQ(op_count(fd), 2u);
  send_all(client, std::string(40, 'x'));
  send_all(client, std::string(60, 'y') + std::string(10, 'z'));
  Completion ca = wait_user(3);
  Completion cb = wait_user(4);
  EXPECT_EQ(ca.err, 0);
  EXPECT_EQ(ca.para.rw._op_count, 100u);
  EXPECT_EQ(std::string(a, 100), std::string(40, 'x') + std::string(60, 'y'));
  EXPECT_EQ(cb.err, 0);
  EXPECT_EQ(std::string(b, 10), std::string(10, 'z'));
  close(client);
}

TEST_F(SocketReactorTest, ConnectToClosedPortIsRefused) {
  // A bound socket that does not listen holds the port and refuses connections.
  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr *>(&sa), &len), 0);
  int32_t fd = new_socket();
  OP_PARA_SOCKADDR addr{reactor_loopback(ntohs(sa.sin_port))};
  post(fd, DEVICE_SOCKET_TCP, OP_CONNECT, &addr, 1);
  EXPECT_EQ(wait_user(1).err, ECONNREFUSED);
  EXPECT_EQ(op_count(fd), 0u);
  close(holder);
}

TEST_F(SocketReactorTest, PeerCloseEndsWaitingReceive) {
  Listener listener;
  int32_t fd = connected(listener.port, 1);
  int peer = accept(listener.fd, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  char buffer[64];
  OP_PARA_CONNSOCK_RW rw{buffer, sizeof buffer, 0, 0};
  recv_op(fd, &rw, 2);
  send_all(peer, "partial");
  close(peer);
  Completion c = wait_user(2);
  EXPECT_EQ(c.err, QV_ERR_SOCKET_PEER_CLOSED);
  EXPECT_EQ(c.para.rw._op_count, 7u);
}

// A reset ends the waiting receive and the blocked send, each with an error of its own kind.
TEST_F(SocketReactorTest, ResetByPeerEndsBothQueues) {
  Listener listener;
  int32_t fd = connected(listener.port, 1);
  int peer = accept(listener.fd, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  char buffer[8];
  OP_PARA_CONNSOCK_RW rw{buffer, sizeof buffer, 0, 0};
  std::string out(16 << 20, 'r');  // more than the socket buffers take: the send waits
  OP_PARA_CONNSOCK_RW w{out.data(), static_cast<uint32_t>(out.size()), 0, 0};
  recv_op(fd, &rw, 2);
  post(fd, DEVICE_SOCKET_TCP, OP_SEND, &w, 3);
  EXPECT_EQ(op_count(fd), 2u);
  linger hard{1, 0};
  ASSERT_EQ(setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
  close(peer);
  for (uintptr_t user : {2, 3}) {
    int32_t err = wait_user(user).err;
    EXPECT_TRUE(err == ECONNRESET || err == EPIPE || err == QV_ERR_SOCKET_PEER_CLOSED)
        << user << ": " << err;
  }
  EXPECT_EQ(op_count(fd), 0u);
}

TEST_F(SocketReactorTest, CancelByIdAndByDeviceGiveMinusTwo) {
  Listener listener;
  int32_t fd = connected(listener.port, 1);
  int peer = accept(listener.fd, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  char b1[8], b2[8], b3[8];
  OP_PARA_CONNSOCK_RW r1{b1, sizeof b1, 0, 0}, r2{b2, sizeof b2, 0, 0}, r3{b3, sizeof b3, 0, 0};
  uint32_t id = recv_op(fd, &r1, 2);
  on_frame([&] { EXPECT_EQ(cancel_message_by_msgid(id), 0); });
  Completion c = wait_user(2);
  EXPECT_EQ(c.err, MSG_CANCELLED);
  EXPECT_EQ(c.left, 0);
  EXPECT_EQ(op_count(fd), 0u);

  // Every operation of the socket, queued behind each other or not.
  std::string out(16 << 20, 's');  // more than the socket buffers take: the send waits
  OP_PARA_CONNSOCK_RW w{out.data(), static_cast<uint32_t>(out.size()), 0, 0};
  recv_op(fd, &r2, 3);
  recv_op(fd, &r3, 4);
  post(fd, DEVICE_SOCKET_TCP, OP_SEND, &w, 5);
  EXPECT_EQ(op_count(fd), 3u);
  on_frame([&] { EXPECT_EQ(cancel_message_by_device_id(fd, DEVICE_SOCKET_TCP), 0); });
  for (uintptr_t user : {3, 4, 5}) EXPECT_EQ(wait_user(user).err, MSG_CANCELLED) << user;
  EXPECT_EQ(op_count(fd), 0u);

  // The socket still serves new operations.
  OP_PARA_CONNSOCK_RW r4{b1, 4, 0, 0};
  recv_op(fd, &r4, 6);
  send_all(peer, "ping");
  Completion after = wait_user(6);
  EXPECT_EQ(after.err, 0);
  EXPECT_EQ(std::string(b1, 4), "ping");
  close(peer);
}

TEST_F(SocketReactorTest, TimeoutOnInjectedClock) {
  Listener listener;
  int32_t fd = connected(listener.port, 1);
  int peer = accept(listener.fd, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  char buffer[8];
  OP_PARA_CONNSOCK_RW rw{buffer, sizeof buffer, 0, 0};
  recv_op(fd, &rw, 2, 5000);
  advance(4990);
  EXPECT_EQ(CallbackLog::get().entries().size(), 1u);  // only the connect so far
  advance(10);
  Completion c = wait_user(2);
  EXPECT_EQ(c.err, MSG_TIMEOUT);
  EXPECT_EQ(c.elapsed, 5000u);
  EXPECT_EQ(op_count(fd), 0u);
  close(peer);
}

// Stopping the frame ends the socket thread with operations still waiting; the sockets that
// still had operations are closed and nothing is left behind (the sanitizers check the memory).
TEST_F(SocketReactorTest, StopClosesSocketsThatStillHaveOperations) {
  Listener listener;
  int32_t fd = connected(listener.port, 1);
  sockets_.clear();  // the frame closes it
  int peer = accept(listener.fd, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  char buffer[8];
  OP_PARA_CONNSOCK_RW rw{buffer, sizeof buffer, 0, 0};
  recv_op(fd, &rw, 2);
  EXPECT_EQ(op_count(fd), 1u);
  ASSERT_EQ(stop_asyn_frame(), 0);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(CallbackLog::get().entries().size(), 1u);  // the connect's only
  close(peer);
}

// Receives whose bytes are already waiting finish at once when they are registered; the bytes
// still come in order, a receive that finds only part of what it wants is finished by the socket
// thread from where it stopped, and the callback is never run inside the registration.
TEST_F(SocketReactorTest, ReceivesOfWaitingBytesKeepTheirOrderAndFinishWhatIsMissingLater) {
  Listener listener;
  int32_t fd = connected(listener.port, 1);
  int peer = accept(listener.fd, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  const std::string stream = pattern(64 * 1024, 11);
  send_all(peer, stream);
  // Eight receives of 8 KiB, each posted from the previous one's callback position.
  std::string in(stream.size(), '\0');
  for (uint32_t i = 0; i < 8; ++i) {
    OP_PARA_CONNSOCK_RW rw{in.data() + i * 8192, 8192, 0, 0};
    size_t before = 0;
    on_frame([&] {
      MSG_INFO info{
          static_cast<uintptr_t>(fd),    MSG_INFO_CHECK_WORD, DEVICE_SOCKET_TCP, OP_RECV, 0, &rw,
          static_cast<uintptr_t>(10 + i)};
      ASSERT_EQ(post_message(&info, CallbackLog::record, 1, MSG_TIMEOUT_INFINITE, nullptr), 0);
      before = CallbackLog::get().entries().size();
    });
    Completion c = wait_user(10 + i);
    EXPECT_EQ(c.err, 0);
    EXPECT_EQ(c.para.rw._op_count, 8192u);
    EXPECT_EQ(before, 1u + i);  // the callback came after the posting call had returned
  }
  EXPECT_TRUE(in == stream);
  // A whole receive of 100 bytes with 40 waiting: the last 60 come later.
  char buffer[100] = {};
  OP_PARA_CONNSOCK_RW whole{buffer, sizeof buffer, 0, 0};
  send_all(peer, std::string(40, 'p'));
  recv_op(fd, &whole, 30);
  EXPECT_EQ(op_count(fd), 1u);
  send_all(peer, std::string(60, 'q'));
  Completion c = wait_user(30);
  EXPECT_EQ(c.err, 0);
  EXPECT_EQ(c.para.rw._op_count, 100u);
  EXPECT_EQ(std::string(buffer, 100), std::string(40, 'p') + std::string(60, 'q'));
  EXPECT_EQ(op_count(fd), 0u);
  close(peer);
}

// A receive that finished at its registration and is cancelled before its completion is handed
// back ends once, cancelled, and its socket goes on serving.
TEST_F(SocketReactorTest, CancelOfAReceiveThatFinishedAtOnceEndsItOnce) {
  Listener listener;
  int32_t fd = connected(listener.port, 1);
  int peer = accept(listener.fd, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  send_all(peer, "abcd");
  char buffer[4] = {};
  OP_PARA_CONNSOCK_RW rw{buffer, sizeof buffer, 0, 0};
  on_frame([&] {
    MSG_INFO info{
        static_cast<uintptr_t>(fd), MSG_INFO_CHECK_WORD, DEVICE_SOCKET_TCP, OP_RECV, 0, &rw, 2};
    uint32_t id = 0;
    ASSERT_EQ(post_message(&info, CallbackLog::record, 1, MSG_TIMEOUT_INFINITE, &id), 0);
    ASSERT_EQ(cancel_message_by_msgid(id), 0);
  });
  Completion c = wait_user(2);
  EXPECT_EQ(c.err, MSG_CANCELLED);
  EXPECT_EQ(op_count(fd), 0u);
  settle();
  size_t twos = 0;
  for (const auto &e : CallbackLog::get().entries()) twos += e.info._user_data == 2 ? 1 : 0;
  EXPECT_EQ(twos, 1u);
  char next[4] = {};
  OP_PARA_CONNSOCK_RW again{next, sizeof next, 0, 0};
  recv_op(fd, &again, 3);
  send_all(peer, "efgh");
  Completion after = wait_user(3);
  EXPECT_EQ(after.err, 0);
  EXPECT_EQ(after.para.rw._op_count, 4u);
  close(peer);
}

TEST_F(SocketReactorTest, DatagramsBothWays) {
  int32_t a = new_socket(QV_SOCK_DGRAM);
  int32_t b = new_socket(QV_SOCK_DGRAM);
  QV_SOCKADDR any = reactor_loopback(0);
  ASSERT_EQ(qv_socket_bind(b, &any), 0);
  QV_SOCKADDR b_addr{};
  ASSERT_EQ(qv_getsockname(b, &b_addr), 0);
  char in[32] = {};
  char out[] = "datagram";
  OP_PARA_NOCONNSOCK_RW recv_para{in, sizeof in, 0, {}, 0};
  OP_PARA_NOCONNSOCK_RW send_para{out, 8, 0, b_addr, 0};
  uint32_t recved_before = socket_udp_device_recved_bytes();
  post(b, DEVICE_SOCKET_UDP, OP_RECVFROM, &recv_para, 1);
  post(a, DEVICE_SOCKET_UDP, OP_SENDTO, &send_para, 2);
  Completion sent = wait_user(2);
  Completion got = wait_user(1);
  EXPECT_EQ(sent.err, 0);
  EXPECT_EQ(sent.para.udp._op_count, 8u);
  EXPECT_EQ(got.err, 0);
  EXPECT_EQ(got.para.udp._op_count, 8u);
  EXPECT_EQ(std::string(in, 8), "datagram");
  EXPECT_EQ(got.para.udp._sockaddr._sin_addr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(socket_udp_device_recved_bytes() - recved_before, 8u);
}

TEST_F(SocketReactorTest, ThreeHundredSocketsCompleteTheirExchanges) {
  qvtest::EchoServer server;
  ASSERT_TRUE(server.ok());
  constexpr int kSockets = 300;
  constexpr uint32_t kBytes = 4096;
  std::vector<std::string> out(kSockets), in(kSockets);
  std::vector<OP_PARA_SOCKADDR> addrs(kSockets, OP_PARA_SOCKADDR{reactor_loopback(server.port())});
  std::vector<OP_PARA_CONNSOCK_RW> sends(kSockets), recvs(kSockets);
  std::vector<int32_t> fds(kSockets);
  // Everything is posted at once: the connects, sends and receives of each socket queue behind
  // each other, and the sockets beyond the selector's channels wait for one to free up.
  on_frame([&] {
    for (int i = 0; i < kSockets; ++i) {
      out[i] = pattern(kBytes, i);
      in[i].assign(kBytes, '\0');
      ASSERT_EQ(qv_create_socket(QV_AF_INET, QV_SOCK_STREAM, 0, &fds[i]), 0);
      sockets_.push_back(fds[i]);
      sends[i] = OP_PARA_CONNSOCK_RW{out[i].data(), kBytes, 0, 0};
      recvs[i] = OP_PARA_CONNSOCK_RW{in[i].data(), kBytes, 0, 0};
      const struct {
        uint16_t op;
        void *para;
      } steps[] = {{OP_CONNECT, &addrs[i]}, {OP_SEND, &sends[i]}, {OP_RECV, &recvs[i]}};
      for (int s = 0; s < 3; ++s) {
        MSG_INFO info{static_cast<uintptr_t>(fds[i]),
                      MSG_INFO_CHECK_WORD,
                      DEVICE_SOCKET_TCP,
                      steps[s].op,
                      0,
                      steps[s].para,
                      static_cast<uintptr_t>(i * 3 + s)};
        ASSERT_EQ(post_message(&info, CallbackLog::record, 1, MSG_TIMEOUT_INFINITE, nullptr), 0);
      }
    }
  });
  ASSERT_TRUE(CallbackLog::get().wait_count(kSockets * 3));
  int failures = 0;
  for (const Completion &c : CallbackLog::get().entries()) failures += c.err != 0;
  EXPECT_EQ(failures, 0);
  int mismatched = 0;
  for (int i = 0; i < kSockets; ++i) mismatched += in[i] != out[i];
  EXPECT_EQ(mismatched, 0);
  EXPECT_EQ(server.accepted(), static_cast<uint32_t>(kSockets));
}

// With every channel taken, a socket without one waits; cancels and timeouts still answer at
// once, and the waiting registration runs as soon as a channel frees up.
TEST_F(SocketReactorTest, FullSelectorStillAnswersWithdrawals) {
  qvtest::EchoServer server;
  ASSERT_TRUE(server.ok());
  constexpr int kHolders = SOCKET_SELECTOR_CHANNELS - 1;  // channel 0 wakes the socket thread
  int32_t late = connected(server.port(), 1);
  std::vector<int32_t> holders;
  for (int i = 0; i < kHolders; ++i) holders.push_back(connected(server.port(), 10000 + i));
  char hold[kHolders][4];
  std::vector<OP_PARA_CONNSOCK_RW> waits;
  waits.reserve(kHolders);
  std::vector<uint32_t> wait_ids;
  on_frame([&] {
    for (int i = 0; i < kHolders; ++i) {
      waits.push_back(OP_PARA_CONNSOCK_RW{hold[i], 4, 0, 0});
      MSG_INFO info{static_cast<uintptr_t>(holders[i]),
                    MSG_INFO_CHECK_WORD,
                    DEVICE_SOCKET_TCP,
                    OP_RECV,
                    0,
                    &waits.back(),
                    static_cast<uintptr_t>(20000 + i)};
      uint32_t id = 0;
      ASSERT_EQ(post_message(&info, CallbackLog::record, 1, MSG_TIMEOUT_INFINITE, &id), 0);
      wait_ids.push_back(id);
    }
  });

  char a[4], b[4], c[4];
  OP_PARA_CONNSOCK_RW ra{a, 4, 0, 0}, rb{b, 4, 0, 0}, rc{c, 4, 0, 0};
  uint32_t cancelled = recv_op(late, &ra, 2);
  on_frame([&] { EXPECT_EQ(cancel_message_by_msgid(cancelled), 0); });
  EXPECT_EQ(wait_user(2).err, MSG_CANCELLED);
  recv_op(late, &rb, 3, 100);
  advance(100);
  EXPECT_EQ(wait_user(3).err, MSG_TIMEOUT);

  // Freeing one channel lets the waiting socket in: its send and receive complete.
  OP_PARA_CONNSOCK_RW send_para{const_cast<char *>("pong"), 4, 0, 0};
  recv_op(late, &rc, 4);
  on_frame([&] { EXPECT_EQ(cancel_message_by_msgid(wait_ids[0]), 0); });
  EXPECT_EQ(wait_user(20000).err, MSG_CANCELLED);
  post(late, DEVICE_SOCKET_TCP, OP_SEND, &send_para, 5);
  EXPECT_EQ(wait_user(5).err, 0);
  EXPECT_EQ(wait_user(4).err, 0);
  EXPECT_EQ(std::string(c, 4), "pong");
  on_frame([&] {
    for (int32_t fd : holders) EXPECT_EQ(cancel_message_by_device_id(fd, DEVICE_SOCKET_TCP), 0);
  });
  for (int i = 1; i < kHolders; ++i) EXPECT_EQ(wait_user(20000 + i).err, MSG_CANCELLED);
}

}  // namespace
