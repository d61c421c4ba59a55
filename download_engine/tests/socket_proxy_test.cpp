// The socket proxy on a running frame: connects by address and by name against a loopback echo
// server, the carrier gateway, the host map and fixed host cache, argument checks, the peer's
// close, and cancelling a socket with operations in the frame, the limiter and the resolver.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "asyn_frame/device.h"
#include "common/qv_url.h"
#include "loopback_server.h"
#include "socket_proxy_fixture.h"

namespace qvtest {
namespace {
namespace socket_proxy_test {

// Exercises the proxy from the test thread: proxy calls run inside on_frame, and their completions
// land in ProxyLog under the address of a local int used only as a tag. The test thread waits on
// the log for a tag before it reads the buffers or events of that operation, so tags and buffers
// have to outlive the operations they belong to. Time moves by hand: seconds_now drives the host
// map and the fixed cache, while advance drives the frame's timers and the limiter. Real loopback
// sockets stand at the other end, and TestResolver counts or blocks the lookups.
constexpr uint32_t kMiB = 1u << 20;

// A repeatable byte sequence from a linear congruential generator that wraps at 32 bits. The byte
// is taken from bits 16 to 23 because the low bits of such a generator repeat after short cycles.
// Seed 7 makes x 3429651764 first, so the first byte is 108.
std::vector<char> pattern(size_t size, uint32_t seed) {
  std::vector<char> bytes(size);
  uint32_t x = seed;
  for (char &c : bytes) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return bytes;
}

// A listening TCP socket on 127.0.0.1 that the test accepts on itself.
struct Listener {
  int fd = -1;
  // Stays 0 when bind, listen or getsockname fails, so a test can check it before connecting.
  uint16_t port = 0;
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    // sin_port is still 0 here, which lets the system choose a free port; getsockname then reads
    // the chosen one back.
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 && listen(fd, 8) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) == 0) {
      port = ntohs(sa.sin_port);
    }
  }
  ~Listener() { close(fd); }
};

struct NameCase {
  // Becomes the suffix of the generated test's name, so it has to be unique and made of letters
  // and digits.
  const char *label;
  const char *name;
  // The test enters the name in the host map before connecting.
  bool in_host_map;
  bool resolved;  // the resolver answers it
};

class SocketProxyConnect : public SocketProxyTest,
                           public ::testing::WithParamInterface<NameCase> {};

// The same transfer runs over three ways to an address, told apart by the resolver's call count: a
// dotted address and a host map name cost no lookup, a plain name costs exactly one.
TEST_P(SocketProxyConnect, ReachesTheEchoServerAndMovesOneMiBBothWays) {
  const NameCase &c = GetParam();
  EchoServer echo;
  ASSERT_TRUE(echo.ok());
  if (c.in_host_map) {
    on_frame([&] { EXPECT_EQ(dns_add_domain_ip(c.name, "127.0.0.1"), 0); });
  }
  int connected = 0;
  int32_t sock = connect_by_name(c.name, echo.port(), &connected);
  ASSERT_GE(sock, 0);
  auto events = ProxyLog::get().of(&connected);
  ASSERT_EQ(events[0].err, 0);
  EXPECT_EQ(events[0].pending, 0u);
  EXPECT_EQ(TestResolver::get().calls(c.name), c.resolved ? 1u : 0u);
  EXPECT_EQ(qv_get_local_ip(), htonl(0x7F000001));  // the connect's local address

  std::vector<char> out = pattern(kMiB, 7);
  std::vector<char> in(kMiB);
  int sent = 0;
  int received = 0;
  // Both operations are queued before either is waited for. An echo of 1 MiB can exceed what the
  // socket buffers hold, so a receive started only after the send finished could leave both sides
  // stuck.
  on_frame([&] {
    ASSERT_EQ(socket_proxy_send(sock, out.data(), kMiB, ProxyLog::on_data, &sent), 0);
    ASSERT_EQ(socket_proxy_recv(sock, in.data(), kMiB, ProxyLog::on_data, &received), 0);
  });
  ASSERT_TRUE(ProxyLog::get().wait(&sent));
  ASSERT_TRUE(ProxyLog::get().wait(&received));
  EXPECT_EQ(ProxyLog::get().of(&sent)[0].err, 0);
  EXPECT_EQ(ProxyLog::get().of(&sent)[0].bytes, kMiB);
  EXPECT_EQ(ProxyLog::get().of(&received)[0].err, 0);
  EXPECT_EQ(ProxyLog::get().of(&received)[0].bytes, kMiB);
  // The last echoed byte can arrive only after the last byte was sent, so the receive is the final
  // operation and reports none left. The send's own count is not checked, as the receive may still
  // be outstanding then.
  EXPECT_EQ(ProxyLog::get().of(&received)[0].pending, 0u);
  EXPECT_TRUE(in == out);
  close_socket(sock);
}

INSTANTIATE_TEST_SUITE_P(Names, SocketProxyConnect,
                         ::testing::Values(NameCase{"Dotted", "127.0.0.1", false, false},
                                           NameCase{"HostMap", "echo.hostmap.test", true, false},
                                           NameCase{"Resolver", "echo.resolver.test", false, true}),
                         [](const ::testing::TestParamInfo<NameCase> &info) {
                           return std::string(info.param.label);
                         });

// A refused call returns its error directly and must leave no operation behind, which the
// outstanding count of 0 confirms at the end. No callback is expected, so the user pointers are
// null.
TEST_F(SocketProxyTest, RefusesMissingArgumentsAndShortNames) {
  int32_t sock = new_socket();
  char byte = 0;
  QV_SOCKADDR addr = loopback(1);
  on_frame([&] {
    // Two characters are too short for a host name.
    EXPECT_EQ(socket_proxy_connect_by_domain(sock, "ab", 80, ProxyLog::on_connect, nullptr),
              SOCKET_PROXY_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(socket_proxy_connect_by_domain(sock, nullptr, 80, ProxyLog::on_connect, nullptr),
              SOCKET_PROXY_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(socket_proxy_connect(sock, &addr, nullptr, nullptr),
              SOCKET_PROXY_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(socket_proxy_accept(sock, nullptr, nullptr), SOCKET_PROXY_ERR_INVALID_ARGUMENT);
    // The buffer is valid here; the length of zero alone is what gets refused.
    EXPECT_EQ(socket_proxy_send(sock, &byte, 0, ProxyLog::on_data, nullptr),
              SOCKET_PROXY_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(socket_proxy_recv(sock, nullptr, 1, ProxyLog::on_data, nullptr),
              SOCKET_PROXY_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(socket_proxy_sendto(sock, &byte, 1, nullptr, ProxyLog::on_data, nullptr),
              SOCKET_PROXY_ERR_INVALID_ARGUMENT);
  });
  EXPECT_EQ(outstanding(sock), 0u);
  close_socket(sock);
}

TEST_F(SocketProxyTest, WapNetworkConnectsThroughTheGatewayWithoutLookups) {
  EchoServer gateway;
  ASSERT_TRUE(gateway.ok());
  // Both gateway addresses lead to the loopback server, so it is reached whichever of them the
  // proxy picks.
  qv_set_carrier_gateways(htonl(0x7F000001), htonl(0x7F000001), 0, gateway.port());
  // Set after the gateways, so that no connect can start in this mode with the previous addresses.
  qv_set_net_type(QV_NET_TYPE_CELLULAR | QV_NET_TYPE_WAP_BIT);

  int by_address = 0;
  int32_t first = new_socket();
  QV_SOCKADDR far = loopback(80, 0x0A090807);  // 10.9.8.7, never reached
  on_frame(
      [&] { ASSERT_EQ(socket_proxy_connect(first, &far, ProxyLog::on_connect, &by_address), 0); });
  ASSERT_TRUE(ProxyLog::get().wait(&by_address));
  EXPECT_EQ(ProxyLog::get().of(&by_address)[0].err, 0);

  int by_name = 0;
  int32_t second = connect_by_name("far.example.test", 80, &by_name);
  EXPECT_EQ(ProxyLog::get().of(&by_name)[0].err, 0);
  // Counts lookups of all names, so neither the connect by address nor the one by name may have
  // asked the resolver.
  EXPECT_EQ(TestResolver::get().total_calls(), 0u);

  // Both connections are the gateway's: bytes come back from it.
  char out[4] = {'w', 'a', 'p', '!'};
  for (int32_t sock : {first, second}) {
    char in[4] = {};
    int sent = 0;
    int received = 0;
    on_frame([&] {
      ASSERT_EQ(socket_proxy_send(sock, out, 4, ProxyLog::on_data, &sent), 0);
      ASSERT_EQ(socket_proxy_recv(sock, in, 4, ProxyLog::on_data, &received), 0);
    });
    ASSERT_TRUE(ProxyLog::get().wait(&received));
    EXPECT_EQ(memcmp(in, out, 4), 0);
    // The next pass may place sent and received at the same stack addresses. Events left under
    // those tags would end its wait at once, before its own bytes had come.
    ProxyLog::get().clear();
  }
  EXPECT_EQ(gateway.accepted(), 2u);
  close_socket(first);
  close_socket(second);
  qv_set_carrier_gateways(htonl(0x0A0000AC), htonl(0x0A0000C8), 0);
}

TEST_F(SocketProxyTest, HostMapKeepsThirtyTwoAddressesPerNameAndNamesApart) {
  on_frame([] {
    for (int i = 1; i <= 33; ++i) {
      std::string ip = "127.0.0." + std::to_string(i);
      EXPECT_EQ(dns_add_domain_ip("many.hostmap.test", ip.c_str()), 0);
    }
    EXPECT_EQ(dns_domain_ip_count("many.hostmap.test"), 32u);
    // "hostab" and "hostbR" have the same hash: each keeps its own address.
    EXPECT_EQ(dns_add_domain_ip("hostab", "127.0.0.40"), 0);
    EXPECT_EQ(dns_add_domain_ip("hostbR", "127.0.0.41"), 0);
    // The longest name accepted is 127 characters; 128 is refused.
    EXPECT_EQ(dns_add_domain_ip(std::string(128, 'n').c_str(), "127.0.0.1"), -1);
    EXPECT_EQ(dns_add_domain_ip(std::string(127, 'n').c_str(), "127.0.0.1"), 0);
    EXPECT_EQ(dns_add_domain_ip("bad.address.test", "not.an.address"), -1);
    EXPECT_EQ(dns_add_domain_ip(nullptr, "127.0.0.1"), -1);
  });
  uint32_t hash_a = 0;
  uint32_t hash_b = 0;
  // Confirms that the two names really collide. Without equal hashes the checks on their separate
  // addresses would prove nothing about collisions.
  ASSERT_EQ(qv_get_url_hash_value("hostab", 6, &hash_a), 0);
  ASSERT_EQ(qv_get_url_hash_value("hostbR", 6, &hash_b), 0);
  ASSERT_EQ(hash_a, hash_b);

  std::set<uint32_t> picked;
  // The clock moves one second before each query, so a choice of address that follows the clock
  // can vary between queries.
  for (int second = 0; second < 400; ++second) {
    seconds_now().fetch_add(1);
    uint32_t ip = 0;
    on_frame([&] { ASSERT_EQ(dns_query_domain_ip("many.hostmap.test", &ip), 0); });
    picked.insert(ntohl(ip) & 0xFF);
  }
  // More than half of the 32 addresses must turn up, which rules out a map that keeps giving the
  // first one.
  EXPECT_GT(picked.size(), 16u);
  EXPECT_EQ(picked.count(33), 0u);
  EXPECT_LE(*picked.rbegin(), 32u);
  on_frame([] {
    uint32_t ip = 0;
    ASSERT_EQ(dns_query_domain_ip("hostab", &ip), 0);
    // 0x28 is 40, the address given to hostab; 0x29 below is the 41 of hostbR.
    EXPECT_EQ(ip, htonl(0x7F000028));
    ASSERT_EQ(dns_query_domain_ip("hostbR", &ip), 0);
    EXPECT_EQ(ip, htonl(0x7F000029));
    EXPECT_EQ(dns_clear_domain(), 0);
    EXPECT_EQ(dns_query_domain_ip("hostab", &ip), -1);
  });
}

// The hub's name has to be in the settings before the proxy module starts, which is why it is set
// in configure: SetUp calls that ahead of init_socket_proxy_module.
class SocketProxyFixedCache : public SocketProxyTest {
 protected:
  void configure() override {
    settings_set_str_item("res_query_setting.shub_addr", "hub.cache.test");
  }
};

TEST_F(SocketProxyFixedCache, AnswersForTwentyNineThousandNineHundredNinetyNineSeconds) {
  EchoServer echo;
  ASSERT_TRUE(echo.ok());
  // The step after each connect: seconds on the fixed cache's clock, and enough milliseconds
  // for the frame's own 30 s DNS cache to forget the name, so that the resolver sees every
  // query the proxy makes.
  const uint32_t steps[] = {0, 29999, 1};
  // The first connect looks the name up and stores it. At 29,999 seconds the stored address still
  // answers, so the count stays 1; one second later, at 30,000, it has expired and a second lookup
  // follows.
  const uint32_t expected_calls[] = {1, 1, 2};
  int tags[3] = {};
  for (int i = 0; i < 3; ++i) {
    seconds_now().fetch_add(steps[i]);
    advance(31000);
    int32_t sock = connect_by_name("hub.cache.test", echo.port(), &tags[i]);
    EXPECT_EQ(ProxyLog::get().of(&tags[i])[0].err, 0);
    EXPECT_EQ(TestResolver::get().calls("hub.cache.test"), expected_calls[i]) << "step " << i;
    close_socket(sock);
  }
  // A name that is no cached host is not stored.
  int other = 0;
  close_socket(connect_by_name("other.cache.test", echo.port(), &other));
  // The other name connected through the resolver yet left no entry, while the hub's entry,
  // renewed by the third connect, is still there.
  on_frame([] {
    uint32_t ip = 0;
    EXPECT_EQ(dns_common_cache_query("other.cache.test", &ip), -1);
    EXPECT_EQ(dns_common_cache_query("hub.cache.test", &ip), 0);
  });
}

TEST_F(SocketProxyTest, ReceiveOfNothingReportsThePeersClose) {
  Listener server;
  ASSERT_NE(server.port, 0);
  int32_t sock = new_socket();
  QV_SOCKADDR addr = loopback(server.port);
  int connected = 0;
  on_frame(
      [&] { ASSERT_EQ(socket_proxy_connect(sock, &addr, ProxyLog::on_connect, &connected), 0); });
  ASSERT_TRUE(ProxyLog::get().wait(&connected));
  // The connect has already completed, so the connection is waiting in the listen queue and accept
  // returns without a delay.
  int peer = accept(server.fd, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  // The peer closes without sending a byte, so the receive below can only see the end of the
  // stream.
  close(peer);
  char buffer[16];
  int received = 0;
  on_frame([&] {
    ASSERT_EQ(
        socket_proxy_uncomplete_recv(sock, buffer, sizeof buffer, ProxyLog::on_data, &received), 0);
  });
  ASSERT_TRUE(ProxyLog::get().wait(&received));
  // The end of the stream arrives as an error of its own, not as a success with zero bytes, so a
  // callback need not test the byte count to notice it.
  EXPECT_EQ(ProxyLog::get().of(&received)[0].err, SOCKET_PROXY_ERR_PEER_CLOSED);
  EXPECT_EQ(ProxyLog::get().of(&received)[0].bytes, 0u);
  close_socket(sock);
}

// The listener occupies the requested port, so the bind has to move on. The address is updated in
// place: with 40000 taken, it comes back holding 40001 or 40002.
TEST_F(SocketProxyTest, BindTriesTheNextPorts) {
  Listener taken;
  int32_t sock = new_socket();
  QV_SOCKADDR addr = loopback(taken.port);
  int32_t ret = -1;
  on_frame([&] { ret = socket_proxy_bind(sock, &addr); });
  EXPECT_EQ(ret, 0);
  EXPECT_GT(ntohs(addr._sin_port), taken.port);
  EXPECT_LE(ntohs(addr._sin_port), taken.port + 2);
  close_socket(sock);
}

// A UDP socket with a datagram receive in the frame, a datagram send held by the speed limiter
// and a datagram send by name whose lookup the resolver holds.
TEST_F(SocketProxyTest, CancelCallsEveryOperationBackOnceWithTheLastReportingNone) {
  int32_t sock = new_socket(QV_SOCK_DGRAM);
  QV_SOCKADDR local = loopback(0);
  QV_SOCKADDR peer = loopback(9);
  // Larger than the 1,024 bytes that one second allows, so the limiter cannot let it go at once.
  std::vector<char> datagram(2000, 'd');
  char in[64];
  int receive = 0;
  int held = 0;
  int by_name = 0;
  on_frame([&] {
    ASSERT_EQ(socket_proxy_bind(sock, &local), 0);
    ASSERT_EQ(sl_set_speed_limit(-1, 1), 0);  // 1,024 bytes a second up
    // Nobody sends to this socket, so the receive stays in the frame until it is cancelled.
    ASSERT_EQ(socket_proxy_recvfrom(sock, in, sizeof in, ProxyLog::on_datagram, &receive), 0);
    ASSERT_EQ(socket_proxy_sendto(sock, datagram.data(), 2000, &peer, ProxyLog::on_data, &held), 0);
    ASSERT_EQ(socket_proxy_sendto_by_domain(sock, datagram.data(), 10, "slow.resolver.test", 9,
                                            ProxyLog::on_data, &by_name),
              0);
  });
  // Cancelling has to meet a lookup in progress, so the test goes on only once the resolver has
  // been entered.
  ASSERT_TRUE(TestResolver::get().wait_entered());
  // All three operations count as outstanding, but only the datagram to a known address is in the
  // limiter; the one by name is still waiting for its lookup.
  EXPECT_EQ(outstanding(sock, DEVICE_SOCKET_UDP), 3u);
  EXPECT_EQ(limited(sock, DEVICE_SOCKET_UDP), 1u);

  // Cancel returns before the callbacks have all come. Each holder gives its operation back in its
  // own time, and the waits below force the order receive, held, by name, on which the pending
  // counts 2, 1, 0 depend.
  on_frame([&] { EXPECT_EQ(socket_proxy_cancel(sock, DEVICE_SOCKET_UDP), 0); });
  ASSERT_TRUE(ProxyLog::get().wait(&receive));
  advance(SPEED_LIMIT_TICK_MS);  // the limiter's next pass
  ASSERT_TRUE(ProxyLog::get().wait(&held));
  // The lookup now succeeds with an address, yet the send must still report cancellation and not
  // go out.
  TestResolver::get().release();
  ASSERT_TRUE(ProxyLog::get().wait(&by_name));
  // Leaves room for a stray second callback to arrive before the events of each tag are counted.
  settle();

  std::vector<ProxyEvent> all;
  for (int *tag : {&receive, &held, &by_name}) {
    auto events = ProxyLog::get().of(tag);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].err, MSG_CANCELLED);
    all.push_back(events[0]);
  }
  EXPECT_EQ(all[0].pending, 2u);
  EXPECT_EQ(all[1].pending, 1u);
  EXPECT_EQ(all[2].pending, 0u);
  EXPECT_EQ(outstanding(sock, DEVICE_SOCKET_UDP), 0u);
  // The close comes only after the outstanding count has reached 0.
  close_socket(sock);
}

// Datagrams moved at once by the frame thread: several a call, each with its sender, and the
// bytes counted toward the measured speed; with a limit in force, or with a request waiting in
// the limiter, nothing moves that way and the queued operations carry the traffic.
TEST_F(SocketProxyTest, DatagramsMoveAtOnceOnlyWhileTheLimiterHoldsNothingBack) {
  int32_t sock = new_socket(QV_SOCK_DGRAM);
  QV_SOCKADDR local = loopback(0);
  on_frame([&] { ASSERT_EQ(socket_proxy_bind(sock, &local), 0); });
  int plain = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The bind wrote the chosen port back into local, already in network byte order, so it is copied
  // without htons.
  to.sin_port = local._sin_port;
  // The datagrams differ in length and first byte: tag 'a' sends 100 bytes of 'a', 101 of 'b' and
  // 102 of 'c', so order and boundaries can both be checked.
  auto send_three = [&](char tag) {
    for (int i = 0; i < 3; ++i) {
      std::string d(100 + i, static_cast<char>(tag + i));
      ASSERT_EQ(sendto(plain, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
                static_cast<ssize_t>(d.size()));
    }
  };
  sockaddr_in mine{};
  socklen_t mine_len = sizeof mine;
  // Connecting a datagram socket sends nothing but fixes its local address and port, so
  // getsockname can tell which sender the proxy should report.
  ASSERT_EQ(connect(plain, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
  ASSERT_EQ(getsockname(plain, reinterpret_cast<sockaddr *>(&mine), &mine_len), 0);

  send_three('a');
  char bufs[4][256];
  QV_DATAGRAM in[4];
  // _length carries the buffer's capacity into a receive and the datagram's size out of it, so the
  // entries have to be refilled before each call.
  auto reset = [&] {
    for (int i = 0; i < 4; ++i) in[i] = QV_DATAGRAM{bufs[i], sizeof bufs[i], {}};
  };
  uint32_t moved = 0;
  uint32_t before = socket_udp_device_recved_bytes();
  on_frame([&] {
    reset();
    // Four entries are offered for three datagrams: the call returns with what is there and does
    // not wait to fill the array.
    EXPECT_EQ(socket_proxy_recvmmsg_now(sock, in, 4, &moved), 0);
  });
  ASSERT_EQ(moved, 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(in[i]._length, 100 + i);
    EXPECT_EQ(bufs[i][0], static_cast<char>('a' + i));
    EXPECT_EQ(in[i]._addr._sin_port, mine.sin_port);
    EXPECT_EQ(in[i]._addr._sin_addr, htonl(INADDR_LOOPBACK));
  }
  // The counter runs on across calls, so the difference is compared: 100 + 101 + 102 = 303.
  EXPECT_EQ(socket_udp_device_recved_bytes() - before, 303u);
  // Nothing waiting: -2 and nothing moved.
  int32_t ret = 0;
  on_frame([&] {
    reset();
    ret = socket_proxy_recvmmsg_now(sock, in, 4, &moved);
  });
  EXPECT_EQ(ret, QV_SOCKET_WOULD_BLOCK);
  EXPECT_EQ(moved, 0u);

  // A download limit: the datagrams stay for the limiter's receive.
  send_three('k');
  on_frame([&] {
    ASSERT_EQ(sl_set_speed_limit(64, -1), 0);
    reset();
    // With a limit in force the result is 0 with nothing moved, unlike the would-block result of
    // an empty socket, so a caller can tell being held back from having nothing to read.
    EXPECT_EQ(socket_proxy_recvmmsg_now(sock, in, 4, &moved), 0);
  });
  EXPECT_EQ(moved, 0u);
  char one[256];
  int receive = 0;
  on_frame([&] {
    ASSERT_EQ(socket_proxy_recvfrom(sock, one, sizeof one, ProxyLog::on_datagram, &receive), 0);
  });
  ASSERT_TRUE(ProxyLog::get().wait(&receive));
  // The queued receive takes one datagram, the 100 bytes of 'k', which shows that the refused call
  // had not consumed it.
  EXPECT_EQ(ProxyLog::get().of(&receive)[0].bytes, 100u);
  EXPECT_EQ(one[0], 'k');

  // Sends: at once without a limit, and not at all with an upload limit.
  std::string out(50, 'z');
  QV_DATAGRAM d{out.data(), 50, QV_SOCKADDR{QV_AF_INET, mine.sin_port, htonl(INADDR_LOOPBACK)}};
  on_frame([&] {
    ASSERT_EQ(sl_set_speed_limit(-1, -1), 0);
    EXPECT_EQ(socket_proxy_sendmmsg_now(sock, &d, 1, &moved), 0);
  });
  EXPECT_EQ(moved, 1u);
  char got[64];
  EXPECT_EQ(recv(plain, got, sizeof got, 0), 50);
  on_frame([&] {
    ASSERT_EQ(sl_set_speed_limit(-1, 1), 0);
    // The same datagram that went out a moment ago is now held back, again with result 0 and a
    // moved count of 0.
    EXPECT_EQ(socket_proxy_sendmmsg_now(sock, &d, 1, &moved), 0);
    ASSERT_EQ(sl_set_speed_limit(-1, -1), 0);
  });
  EXPECT_EQ(moved, 0u);
  close(plain);
  close_socket(sock);
}

// Host-map insertions come from other threads as calls posted to the frame, as the engine's
// vz_set_host_ip posts them, while the frame looks the names up.
TEST_F(SocketProxyTest, HostMapInsertionsPostedFromOtherThreads) {
  constexpr int kThreads = 3;
  constexpr int kNames = 40;
  std::vector<std::thread> posters;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([t, &failures] {
      // Each thread reuses one call record, which works because it waits for the frame to finish
      // with it before filling it again.
      DNS_DOMAIN_IP_CALL call{};
      if (init_simple_event(&call._event) != 0) {
        ++failures;
        return;
      }
      for (int i = 0; i < kNames; ++i) {
        std::string name = "peer-" + std::to_string(t) + "-" + std::to_string(i) + ".test";
        std::string ip = "127.0.0." + std::to_string(i + 1);
        // The record holds only pointers into name and ip, so both strings must live until the
        // wait below has returned.
        call._host_name = name.c_str();
        call._ip = ip.c_str();
        // Preset to failure, so that a handler that leaves the result unwritten is counted.
        call._result = -1;
        // The order matters: a failed post must not be waited for, since nothing would signal the
        // event, and the result may be read only after the wait.
        if (post_message_from_other_thread(dns_add_domain_ip_handle, &call) != 0 ||
            wait_sevent_handle(&call._event) != 0 || call._result != 0) {
          ++failures;
        }
      }
      uninit_simple_event(&call._event);
    });
  }
  // Lookups on the frame meanwhile.
  for (int round = 0; round < 50; ++round) {
    on_frame([] {
      uint32_t ip = 0;
      // The result is ignored because the name may not have been inserted yet; the lookup is there
      // to run between insertions.
      dns_query_domain_ip("peer-0-0.test", &ip);
    });
  }
  for (std::thread &poster : posters) poster.join();
  EXPECT_EQ(failures.load(), 0);
  on_frame([] {
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kNames; ++i) {
        std::string name = "peer-" + std::to_string(t) + "-" + std::to_string(i) + ".test";
        uint32_t ip = 0;
        ASSERT_EQ(dns_query_domain_ip(name.c_str(), &ip), 0) << name;
        // The address follows from the name's last number: peer-2-39.test must give 127.0.0.40.
        EXPECT_EQ(ntohl(ip), 0x7F000000u + static_cast<uint32_t>(i + 1));
      }
    }
  });
  DNS_DOMAIN_IP_CALL clear{};
  ASSERT_EQ(init_simple_event(&clear._event), 0);
  clear._result = -1;
  // Clearing takes the same posted route as the insertions, so its handler is covered too and the
  // map is left empty.
  ASSERT_EQ(post_message_from_other_thread(dns_clear_domain_handle, &clear), 0);
  ASSERT_EQ(wait_sevent_handle(&clear._event), 0);
  EXPECT_EQ(clear._result, 0);
  uninit_simple_event(&clear._event);
  on_frame([] { EXPECT_EQ(dns_domain_ip_count("peer-1-1.test"), 0u); });
}

}  // namespace socket_proxy_test
}  // namespace
}  // namespace qvtest
