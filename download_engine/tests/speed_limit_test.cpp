// The speed limiter on the frame's injected clock: block sizes, when a held receive goes, and a
// 4 MiB download from a local HTTP server under 100 KiB/s, checked in every virtual second.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "http_test_server.h"
#include "socket_proxy_fixture.h"

namespace qvtest {
namespace {
namespace speed_limit_test {

// A TCP connection to a server on 127.0.0.1 that never sends: receives issued to the frame
// stay there, so the test sees exactly when the limiter lets each one go.
class SpeedLimit : public SocketProxyTest {
 protected:
  void SetUp() override {
    SocketProxyTest::SetUp();
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(listener_, 1), 0);
    ASSERT_EQ(getsockname(listener_, reinterpret_cast<sockaddr *>(&sa), &len), 0);
    sock_ = new_socket();
    QV_SOCKADDR addr = loopback(ntohs(sa.sin_port));
    int connected = 0;
    on_frame([&] {
      ASSERT_EQ(socket_proxy_connect(sock_, &addr, ProxyLog::on_connect, &connected), 0);
    });
    ASSERT_TRUE(ProxyLog::get().wait(&connected));
    ASSERT_EQ(ProxyLog::get().of(&connected)[0].err, 0);
    peer_ = accept(listener_, nullptr, nullptr);
    ASSERT_GE(peer_, 0);
  }
  void TearDown() override {
    cancel_and_close(sock_);
    if (peer_ >= 0) close(peer_);
    if (listener_ >= 0) close(listener_);
    SocketProxyTest::TearDown();
  }
  // Receives issued to the frame.
  uint32_t in_frame() { return outstanding(sock_) - limited(sock_); }

  int listener_ = -1;
  int peer_ = -1;
  int32_t sock_ = -1;
};

struct LimitCase {
  const char *label;
  int32_t download_kib;
  uint32_t block_size;
  uint32_t warm_up_ms;  // virtual time before the receive is asked for
  uint32_t length;
  uint32_t ticks_held;  // 200 ms ticks until the limiter lets it go
  bool allowance_kept;  // it went without using the allowance
};

class SpeedLimitTable : public SpeedLimit, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(SpeedLimitTable, LetsTheReceiveGoAtItsTick) {
  const LimitCase &c = GetParam();
  on_frame([&] { ASSERT_EQ(sl_set_speed_limit(c.download_kib, -1), 0); });
  on_frame([&] { EXPECT_EQ(sl_get_p2s_recv_block_size(), c.block_size); });
  // The limiter's timer fires once per move of the clock: the warm-up goes tick by tick.
  for (uint32_t ms = 0; ms < c.warm_up_ms; ms += SPEED_LIMIT_TICK_MS) advance(SPEED_LIMIT_TICK_MS);
  std::vector<char> buffer(c.length);
  int tag = 0;
  on_frame([&] {
    ASSERT_EQ(socket_proxy_recv(sock_, buffer.data(), c.length, ProxyLog::on_data, &tag), 0);
  });
  for (uint32_t tick = 0; tick < c.ticks_held; ++tick) {
    ASSERT_EQ(in_frame(), 0u) << "let go after " << tick << " ticks";
    ASSERT_EQ(limited(sock_), 1u);
    advance(SPEED_LIMIT_TICK_MS);
  }
  EXPECT_EQ(limited(sock_), 0u);
  EXPECT_EQ(in_frame(), 1u);
  if (!c.allowance_kept) return;
  // A request let go after its refusals leaves the allowance as it was: a small receive goes
  // at once.
  char small[1000];
  on_frame([&] {
    ASSERT_EQ(socket_proxy_recv(sock_, small, sizeof small, ProxyLog::on_data, &tag), 0);
  });
  EXPECT_EQ(limited(sock_), 0u);
  EXPECT_EQ(in_frame(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpeedLimitTable,
    ::testing::Values(
        // 100 KiB/s: the allowance starts at the limit, 102,400 bytes.
        LimitCase{"BelowTheFirstAllowance", 100, 49152, 0, 102399, 0, false},
        // Exactly the allowance is refused; the refill of the fifth tick (112,640) lets it go.
        LimitCase{"ExactlyTheFirstAllowance", 100, 49152, 0, 102400, 5, false},
        LimitCase{"BelowTheRefill", 100, 49152, 1000, 112639, 0, false},
        // Exactly the refill, every refill: it goes after ten refused drains.
        LimitCase{"ExactlyTheRefill", 100, 49152, 1000, 112640, 10, true},
        // 10 KiB/s: the block would round to 0 and becomes 8,192; 256 KiB goes after ten drains.
        LimitCase{"LargeReceiveUnderTenKiB", 10, 8192, 0, 262144, 10, true},
        LimitCase{"NoLimit", -1, 262144, 0, 4u << 20, 0, true}),
    [](const ::testing::TestParamInfo<LimitCase> &info) { return std::string(info.param.label); });

// The chain of receives of one block each that reads the whole response.
struct Download {
  int32_t sock = -1;
  std::vector<char> data;
  uint32_t received = 0;  // frame thread, read by the test only on the frame
  uint32_t block = 0;
  int32_t error = 0;

  static int32_t on_block(int32_t err, uint32_t, char *, uint32_t bytes, void *user) {
    auto *d = static_cast<Download *>(user);
    if (err != 0) {
      d->error = err;
      return 0;
    }
    d->received += bytes;
    d->next();
    return 0;
  }
  void next() {
    if (received >= data.size()) return;
    uint32_t left = static_cast<uint32_t>(data.size()) - received;
    uint32_t length = left < block ? left : block;
    int32_t ret = socket_proxy_recv(sock, data.data() + received, length, on_block, this);
    if (ret != 0) error = ret;
  }
};

TEST_F(SpeedLimit, FourMiBUnderOneHundredKiBStaysUnderTheRefillEachSecond) {
  const uint32_t kBody = 4u << 20;
  std::string body(kBody, '\0');
  for (uint32_t i = 0; i < kBody; ++i) body[i] = static_cast<char>((i * 131u) >> 3);
  HttpTestServer server;
  ASSERT_TRUE(server.start());
  std::string response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody) +
                         "\r\nConnection: close\r\n\r\n" + body;
  server.set_route("/film.bin", response);

  int32_t sock = new_socket();
  QV_SOCKADDR addr = loopback(server.port());
  int connected = 0;
  on_frame([&] {
    ASSERT_EQ(sl_set_speed_limit(100, -1), 0);
    ASSERT_EQ(socket_proxy_connect(sock, &addr, ProxyLog::on_connect, &connected), 0);
  });
  ASSERT_TRUE(ProxyLog::get().wait(&connected));
  ASSERT_EQ(ProxyLog::get().of(&connected)[0].err, 0);
  std::string request = "GET /film.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  int sent = 0;
  Download download;
  download.sock = sock;
  download.data.resize(response.size());
  on_frame([&] {
    download.block = sl_get_p2s_recv_block_size();
    ASSERT_EQ(download.block, 49152u);
    ASSERT_EQ(socket_proxy_send(sock, request.data(), static_cast<uint32_t>(request.size()),
                                ProxyLog::on_data, &sent),
              0);
    download.next();
  });

  // After every tick, wait until the receive that the limiter let go has its bytes and the next
  // one waits in the limiter, then count what the tick let through. The allowance is refilled
  // on every fifth tick: a virtual second runs from one refill to the next.
  const uint32_t kBound = 112640 + 49152;
  std::vector<uint32_t> per_second(1, 0);
  uint32_t before = 0;
  uint32_t ticks = 0;
  auto settled_count = [&](bool *done) {
    uint32_t received = 0;
    on_frame([&] {
      uint32_t waiting = 0;
      speed_limit_peek_op_count(sock, DEVICE_SOCKET_TCP, &waiting);
      received = download.received;
      *done = download.error != 0 || received >= download.data.size() || waiting == 1;
    });
    return received;
  };
  for (;;) {
    bool done = false;
    uint32_t received = 0;
    auto deadline = std::chrono::steady_clock::now() + kHandshake;
    while (!done && std::chrono::steady_clock::now() < deadline) received = settled_count(&done);
    ASSERT_TRUE(done) << "a receive did not come back";
    per_second.back() += received - before;
    before = received;
    if (received >= download.data.size() || download.error != 0) break;
    ASSERT_LT(ticks, 5u * 120u) << "too slow: " << received << " bytes";
    advance(SPEED_LIMIT_TICK_MS);
    ++ticks;
    if (ticks % 5 == 0) per_second.push_back(0);
  }
  ASSERT_EQ(download.error, 0);
  EXPECT_TRUE(std::string(download.data.data(), download.data.size()) == response);
  for (size_t s = 0; s < per_second.size(); ++s) {
    EXPECT_LE(per_second[s], kBound) << "virtual second " << s;
  }
  // Held to the limit: 4 MiB needs at least 4 MiB / (refill + block) seconds.
  EXPECT_GE(per_second.size(), response.size() / kBound);
  close_socket(sock);
}

}  // namespace speed_limit_test
}  // namespace
}  // namespace qvtest
