// The transfer layer between two processes: each side is the ptl_test_peer program (a node on
// its own frame, on the real clock, bound to 127.0.0.1), driven through its standard input and
// output. Retransmission and hole punching across two processes need both clocks to run, so
// these tests run in real time; they are bounded by the deadlines below, and the timing rules
// themselves are tested on the injected clock in udt_test.cpp.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "line_process.h"
#include "ptl_directory_server.h"
#include "udp_relay.h"

namespace {
namespace ptl_two_process_test {

using Clock = std::chrono::steady_clock;

class Peer : public qvtest::LineProcess {
 public:
  explicit Peer(std::vector<std::string> args)
      : LineProcess(PTL_TEST_PEER, std::move(args), std::chrono::seconds(20)) {}
  ~Peer() {
    int status = stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "peer exit status " << status;
  }
};

const char *kIdA = "PEERAAAAAAAA003V";
const char *kIdB = "PEERBBBBBBBB003V";

std::string connect_line(int cap, const char *id, uint16_t tcp, uint16_t udp, uint64_t send,
                         uint64_t recv, int version = 62) {
  return "connect " + std::to_string(cap) + " " + id + " " + std::to_string(tcp) + " " +
         std::to_string(udp) + " " + std::to_string(send) + " " + std::to_string(recv) + " " +
         std::to_string(version);
}

// Exchanges `bytes` each way and checks both sides received what the other sent.
void expect_exchange(Peer &a, Peer &b, const std::string &connect, uint64_t bytes, int kind,
                     Clock::duration limit) {
  b.say("serve " + std::to_string(bytes) + " " + std::to_string(bytes));
  // A connection accepted before b has read its orders would exchange nothing.
  ASSERT_EQ(b.line_with("serving", limit),
            "serving " + std::to_string(bytes) + " " + std::to_string(bytes));
  a.say(connect);
  EXPECT_EQ(a.line_with("connected", limit), "connected 0 " + std::to_string(kind));
  std::string want = "done " + std::to_string(bytes) + " " + std::to_string(bytes) + " 1";
  EXPECT_EQ(a.line_with("done", limit), want);
  EXPECT_EQ(b.line_with("done", limit), want);
}

// Capability bytes of the far peer: bit 0 behind NAT, bit 2 same NAT, bit 6 new reliable UDP.
constexpr int kSameNat = 0x04, kPublicOldUdt = 0x00, kPublicNewUdt = 0x40;
constexpr int kNatNewUdt = 0x41, kNatOldUdt = 0x01;

struct RelayCase {
  uint32_t loss;
  bool near_wrap;
};

class UdtThroughRelay : public ::testing::TestWithParam<RelayCase> {};

TEST_P(UdtThroughRelay, EightMebibytesEachWayArriveIntact) {
  const RelayCase c = GetParam();
  std::vector<std::string> args_a = {"--peerid", kIdA};
  if (c.near_wrap) {
    // The connection's initial sequence lies 64 KiB below the 32-bit wrap.
    args_a.push_back("--seq-counter");
    args_a.push_back(std::to_string(0x100000000ull - 65536 - 64000));
  }
  Peer a(args_a);
  Peer b({"--peerid", kIdB, "--seq-counter", std::to_string(0x100000000ull - 65536 - 64000)});
  qvtest::UdpRelay relay;
  ASSERT_TRUE(relay.start(b.udp_port, {c.loss, 3, 3}, 0x5EED0000u + c.loss));
  // Whole and intact is what counts here (the speed is the benchmark's): at 20 % loss on a loaded
  // machine the exchange can take more than half a minute.
  expect_exchange(a, b, connect_line(kPublicNewUdt, kIdB, 1, relay.front_port(), 8 << 20, 8 << 20),
                  8 << 20, 5, std::chrono::seconds(150));
  if (c.loss != 0) {
    EXPECT_GT(relay.dropped(), 0);
  }
  EXPECT_GT(relay.duplicated(), 0);
  EXPECT_GT(relay.reordered(), 0);
}

INSTANTIATE_TEST_SUITE_P(Loss, UdtThroughRelay,
                         ::testing::Values(RelayCase{0, false}, RelayCase{5, false},
                                           RelayCase{20, false}, RelayCase{5, true}),
                         [](const auto &info) {
                           return "Loss" + std::to_string(info.param.loss) +
                                  (info.param.near_wrap ? "NearWrap" : "");
                         });

struct KindCase {
  int cap;
  int kind;
};

class DirectKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(DirectKinds, ConnectAndCarryOneMebibyte) {
  Peer a({"--peerid", kIdA});
  Peer b({"--peerid", kIdB});
  expect_exchange(a, b,
                  connect_line(GetParam().cap, kIdB, b.tcp_port, b.udp_port, 1 << 20, 1 << 20),
                  1 << 20, GetParam().kind, std::chrono::seconds(20));
}

INSTANTIATE_TEST_SUITE_P(Kinds, DirectKinds,
                         ::testing::Values(KindCase{kSameNat, 1}, KindCase{kPublicOldUdt, 3},
                                           KindCase{kPublicNewUdt, 5}),
                         [](const auto &info) { return "Kind" + std::to_string(info.param.kind); });

TEST(PtlTwoProcess, RefusedTcpConnectGives17608) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len), 0);
  uint16_t closed_port = ntohs(sa.sin_port);  // bound, never listening: connects are refused
  Peer a({"--peerid", kIdA});
  a.say(connect_line(kPublicOldUdt, kIdB, closed_port, 1, 10, 10));
  EXPECT_EQ(a.line_with("connected", std::chrono::seconds(20)), "connected 17608 3");
  close(fd);
}

TEST(PtlTwoProcess, FirstCommandOfVersion41ClosesTheConnection) {
  Peer a({"--peerid", kIdA});
  Peer b({"--peerid", kIdB});
  b.say("serve 10 10");
  ASSERT_EQ(b.line_with("serving", std::chrono::seconds(20)), "serving 10 10");
  a.say(connect_line(kPublicOldUdt, kIdB, b.tcp_port, b.udp_port, 10, 10, 41));
  EXPECT_EQ(a.line_with("connected", std::chrono::seconds(20)), "connected 0 3");
  // The acceptor drops the connection: the peer's close (2249) or reset (104) ends the read.
  std::string closed = a.line_with("closed", std::chrono::seconds(20));
  EXPECT_TRUE(closed == "closed 2249" || closed == "closed 104") << closed;
  EXPECT_EQ(b.line_with("accepted", std::chrono::milliseconds(200)), "");
}

TEST(PtlTwoProcess, WapNetworkTurnsUdpKindsIntoNone) {
  Peer a({"--peerid", kIdA, "--wap"});
  for (int cap : {kPublicNewUdt, kNatNewUdt}) {
    a.say(connect_line(cap, kIdB, 1, 1, 10, 10));
    EXPECT_EQ(a.line_with("connected", std::chrono::seconds(20)), "connected -1 0");
  }
}

// ---- with the directory server and super node ----

class WithDirectory : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.start()); }
  std::string port() const { return std::to_string(server.directory_port()); }
  // Waits until both nodes have registered and pinged their super node.
  void wait_registered(int nodes) {
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while ((server.registrations() < nodes || server.pings() < nodes) && Clock::now() < deadline) {
      usleep(10000);
    }
    ASSERT_GE(server.pings(), nodes);
  }
  // Node a (behind a NAT when nat_a is "1") connects to node b, behind a NAT, with the far
  // capability cap through the directory; a MiB goes each way over a connection of the kind.
  void exchange_with_nat_peer(const char *nat_a, int cap, int kind) {
    Peer a({"--peerid", kIdA, "--server", port(), "--nat", nat_a});
    Peer b({"--peerid", kIdB, "--server", port(), "--nat", "1"});
    wait_registered(2);
    expect_exchange(a, b, connect_line(cap, kIdB, b.tcp_port, b.udp_port, 1 << 20, 1 << 20),
                    1 << 20, kind, std::chrono::seconds(30));
  }
  qvtest::PtlDirectoryServer server;
};

TEST_F(WithDirectory, PunchHoleBetweenTwoNodesBehindNat) {
  exchange_with_nat_peer("1", kNatNewUdt, 7);
  EXPECT_GE(server.relays(), 1);
}

TEST_F(WithDirectory, UdpBrokerMakesTheNatPeerDialBack) {
  exchange_with_nat_peer("0", kNatNewUdt, 9);
}

TEST_F(WithDirectory, TcpBrokerMakesTheNatPeerOpenTcp) {
  exchange_with_nat_peer("0", kNatOldUdt, 11);
}

TEST_F(WithDirectory, UnknownPeerFailsTheBrokerWith11279) {
  Peer a({"--peerid", kIdA, "--server", port(), "--nat", "0"});
  wait_registered(1);
  a.say(connect_line(kNatOldUdt, "PEERZZZZZZZZ003V", 1, 1, 10, 10));
  EXPECT_EQ(a.line_with("connected", std::chrono::seconds(20)), "connected 11279 11");
}

TEST(PtlTwoProcess, WithoutDirectoryServerNatKindsFail) {
  Peer a({"--peerid", kIdA, "--nat", "1"});
  a.say(connect_line(kNatNewUdt, kIdB, 1, 1, 10, 10));
  EXPECT_EQ(a.line_with("connected", std::chrono::seconds(20)), "connected 11279 7");
}

// A stranger who sends what only the super node may send gets no reaction; the same datagrams
// from the super node do (the check is what stops them).
TEST_F(WithDirectory, SuperNodeCommandsFromAStrangerAreIgnored) {
  Peer b({"--peerid", kIdB, "--server", port(), "--nat", "1"});
  wait_registered(1);
  // The address the commands name: a UDP socket and a TCP listener of the test's own.
  int udp = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  int tcp = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  ASSERT_EQ(getsockname(udp, reinterpret_cast<sockaddr *>(&sa), &len), 0);
  uint16_t udp_port = ntohs(sa.sin_port);
  sa.sin_port = 0;
  ASSERT_EQ(bind(tcp, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(tcp, 4), 0);
  ASSERT_EQ(getsockname(tcp, reinterpret_cast<sockaddr *>(&sa), &len), 0);
  uint16_t tcp_port = ntohs(sa.sin_port);

  auto le = [](std::string &s, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  };
  const std::string lo("\x7f\x00\x00\x01", 4);
  std::string call, broker, udp_broker;
  le(call, 59, 4), le(call, 4, 1), le(call, 16, 4), call += "PEERCCCCCCCC003V", call += lo;
  le(call, udp_port, 2), le(call, 77, 2), le(call, 0, 4), le(call, udp_port, 2);
  le(call, udp_port, 2);
  le(broker, 59, 4), le(broker, 131, 1), le(broker, 4242, 4), broker += lo;
  le(broker, tcp_port, 2);
  le(udp_broker, 59, 4), le(udp_broker, 135, 1), le(udp_broker, 4343, 4), udp_broker += lo;
  le(udp_broker, udp_port, 2), le(udp_broker, 16, 4), udp_broker += "PEERCCCCCCCC003V";

  int stranger = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(b.udp_port);
  auto reactions = [&](Clock::duration wait) {
    int count = 0;
    auto deadline = Clock::now() + wait;
    char buf[2048];
    while (Clock::now() < deadline) {
      while (recv(udp, buf, sizeof buf, 0) > 0) ++count;
      int c = accept(tcp, nullptr, nullptr);
      if (c >= 0) {
        ++count;
        close(c);
      }
      usleep(5000);
    }
    return count;
  };
  for (const std::string *d : {&call, &broker, &udp_broker}) {
    sendto(stranger, d->data(), d->size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
  }
  EXPECT_EQ(reactions(std::chrono::milliseconds(500)), 0);
  for (const std::string *d : {&call, &broker, &udp_broker}) {
    server.send_from_super_node(*d, b.udp_port);
  }
  EXPECT_GE(reactions(std::chrono::milliseconds(1000)), 3);
  close(stranger);
  close(udp);
  close(tcp);
}

}  // namespace ptl_two_process_test
}  // namespace
