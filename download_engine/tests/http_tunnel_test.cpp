// The HTTP tunnel: its framing on its own, then tunnel sockets against the tunnel's far end on
// 127.0.0.1 (testing/tunnel_server), with responses cut at scripted points.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "socket_proxy/socket_encap_http_framing.h"
#include "socket_proxy_fixture.h"
#include "tunnel_server.h"

namespace qvtest {
namespace {
namespace http_tunnel_test {

// Runs the tunnel's framing on byte strings first, then whole tunnel sockets against a
// TunnelServer. The socket tests connect through connect_tunnel, start their transfers inside
// on_frame, and wait outside it for a callback recorded in ProxyLog or for the latch of a Chain. A
// Chain moves a large buffer piece by piece, its callback starting the next transfer. Sends travel
// as POST requests and a receive can make the tunnel write a GET, so the tests check the requests
// the far end recorded as well as the bytes delivered.
TEST(HttpTunnelFraming, BuildsThePostAndGetHeaders) {
  char buffer[SOCKET_ENCAP_REQUEST_SIZE];
  uint32_t length = 0;
  ASSERT_EQ(socket_encap_http_client_build_http_send_header("127.0.0.1", 4080, 100, buffer,
                                                            sizeof buffer, &length),
            0);
  EXPECT_EQ(std::string(buffer, length),
            "POST /p2p/index.html HTTP/1.1\r\nHost: 127.0.0.1:4080\r\nContent-Length: 100\r\n"
            "Content-Type: application/octet-stream\r\nConnection: Close\r\n\r\n");
  // A content length of 0 turns the request into a GET and leaves out the Content-Length line.
  ASSERT_EQ(socket_encap_http_client_build_http_send_header("10.0.0.1", 80, 0, buffer,
                                                            sizeof buffer, &length),
            0);
  EXPECT_EQ(std::string(buffer, length),
            "GET /p2p/index.html HTTP/1.1\r\nHost: 10.0.0.1:80\r\n"
            "Content-Type: application/octet-stream\r\nConnection: Close\r\n\r\n");
  // The header does not fit into 40 bytes, so the call fails and does not hand out a cut header.
  EXPECT_EQ(
      socket_encap_http_client_build_http_send_header("127.0.0.1", 80, 1, buffer, 40, &length), -1);
}

// A result of 0 means a complete header, 1 that more bytes are needed, and -1 that the header
// cannot be used. The two lengths are compared only for 0.
struct HeaderCase {
  std::string text;
  int32_t result;
  uint32_t header_length;
  uint32_t content_length;
};

TEST(HttpTunnelFraming, ParsesResponseHeaders) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 42\r\n\r\n";
  const std::string spaced = "HTTP/1.1 200 OK\r\nContent-Length:\t 0 \r\nServer: x\r\n\r\n";
  // Seven digits are the most a length may have; the row with eight digits below is refused.
  const std::string most = "HTTP/1.1 200 OK\r\nContent-Length: 9999999\r\n\r\n";
  // An unfinished header of 20 bytes, padded in the last two rows. At 126 bytes the parser still
  // asks for more; at 127 without an end it gives up.
  const std::string start = "HTTP/1.1 200 OK\r\nX: ";
  const HeaderCase cases[] = {
      {ok, 0, static_cast<uint32_t>(ok.size()), 42},
      {ok + "body", 0, static_cast<uint32_t>(ok.size()), 42},
      {spaced, 0, static_cast<uint32_t>(spaced.size()), 0},
      {most, 0, static_cast<uint32_t>(most.size()), 9999999},
      {"HTTP/1.1 200 OK\r\nContent-Length: 42\r\n", 1, 0, 0},  // not complete yet
      {"HTTP/1.1 200 OK\r\nContent-Length: 12345678\r\n\r\n", -1, 0, 0},
      {"HTTP/1.1 200 OK\r\nServer: far\r\n\r\n", -1, 0, 0},
      {"HTTP/1.1 200 OK\r\n\r\nContent-Length: 4\r\n\r\n", -1, 0, 0},  // after the end
      {"HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\n", -1, 0, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 4x\r\n\r\n", -1, 0, 0},
      {start + std::string(127 - start.size(), 'a'), -1, 0, 0},  // 127 bytes, no end
      {start + std::string(126 - start.size(), 'a'), 1, 0, 0},
  };
  for (const HeaderCase &c : cases) {
    uint32_t header_length = 0;
    uint32_t content_length = 0;
    EXPECT_EQ(
        socket_encap_parse_response_header(c.text.data(), static_cast<uint32_t>(c.text.size()),
                                           &header_length, &content_length),
        c.result)
        << c.text;
    if (c.result == 0) {
      EXPECT_EQ(header_length, c.header_length) << c.text;
      EXPECT_EQ(content_length, c.content_length) << c.text;
    }
  }
}

// Runs the receive state machine over a byte string, each socket receive getting at most `cut`
// bytes, until the caller, who asks for `want` bytes a time, has `target` bytes. Once the string
// is used up the far end answers every further request with an empty response, as a real one
// does (a bounded number of times). The bytes delivered.
std::string run_machine(std::string stream, size_t target, uint32_t want, uint32_t cut,
                        bool partial, int32_t *error, uint32_t *socket_receives) {
  const std::string empty = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  // One prop serves the whole run, since it carries the framing state from one receive to the
  // next, such as how much of a body is still to come. A new one per receive would lose the place
  // in the stream.
  SOCKET_ENCAP_PROP prop{};
  prop._kind = SOCKET_ENCAP_HTTP_CLIENT;
  std::string out;
  size_t at = 0;
  int empties = 0;
  *error = 0;
  *socket_receives = 0;
  std::vector<char> buffer(want);
  while (out.size() < target) {
    SOCKET_ENCAP_RECV_STEP step;
    socket_encap_recv_begin(&prop, buffer.data(), want, partial ? 1 : 0, &step);
    // The loop does the socket's part: it fills _target as the step asks and reports the count,
    // and the machine then sets the next step or marks the receive done.
    while (step._done == 0) {
      // A partial step may come back with fewer bytes, here at most cut, while a whole step must
      // get exactly _length.
      uint32_t n = step._partial ? std::min<uint32_t>(step._length, cut) : step._length;
      // A partial step can go on with a single byte, a whole one needs all n, and a step of length
      // 0 needs none.
      while (stream.size() - at < (step._partial && n > 0 ? 1 : n)) {
        // This is also the normal way out for whole receives whose last piece cannot be filled:
        // after 50 empty responses the run returns what it has.
        if (++empties > 50) return out;
        stream += empty;
      }
      if (step._partial) n = std::min<uint32_t>(n, static_cast<uint32_t>(stream.size() - at));
      memcpy(step._target, stream.data() + at, n);
      at += n;
      if (n > 0) ++*socket_receives;
      socket_encap_recv_complete(&prop, n, &step);
    }
    if (step._error != 0) {
      *error = step._error;
      return out;
    }
    // _delivered and not want is the count to take, as a partial receive may end short.
    out.append(buffer.data(), prop._delivered);
  }
  return out;
}

TEST(HttpTunnelFraming, DeliversBodiesAcrossCutsAndEmptyResponses) {
  std::string stream;
  std::string bodies;
  for (int i = 0; i < 20; ++i) {
    // The lengths run from 0 upwards and wrap at 300, so the first body is empty and the tenth has
    // 33 bytes. Each body has its own letter, which makes a misplaced piece visible.
    std::string body(static_cast<size_t>((i * 37) % 300), static_cast<char>('a' + i));
    stream += "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    stream += body;
    bodies += body;
  }
  // A cut of 1 splits the header at every byte, while the larger cuts can bring the end of a
  // header together with the start of its body.
  for (uint32_t cut : {1u, 7u, 64u, 127u}) {
    for (uint32_t want : {1u, 13u, 500u}) {
      for (bool partial : {false, true}) {
        int32_t error = 0;
        uint32_t receives = 0;
        std::string out = run_machine(stream, bodies.size(), want, cut, partial, &error, &receives);
        EXPECT_EQ(error, 0);
        // A whole receive cannot finish a last piece shorter than it asks for.
        size_t whole = partial ? bodies.size() : bodies.size() / want * want;
        EXPECT_EQ(out.substr(0, whole), bodies.substr(0, whole)) << cut << " " << want;
        EXPECT_GE(out.size(), whole);
      }
    }
  }
}

TEST(HttpTunnelFraming, HeaderAndBodyInOnePieceNeedNoFurtherReceive) {
  std::string stream = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  int32_t error = 0;
  uint32_t receives = 0;
  // Header and body are 43 bytes together, below the cut of 127. The body bytes that arrive with
  // the header must be kept and handed to the caller, or a second receive would be needed.
  EXPECT_EQ(run_machine(stream, 5, 5, 127, false, &error, &receives), "hello");
  EXPECT_EQ(receives, 1u);
}

// A tunnel socket connected to the far end, with a chain of sends and one of receives.
class HttpTunnel : public SocketProxyTest {
 protected:
  int32_t connect_tunnel(uint16_t port) {
    int32_t sock = -1;
    // The address of this variable is the key under which ProxyLog files the callback, so the wait
    // has to end before the function returns.
    int connected = 0;
    QV_SOCKADDR addr = loopback(port);
    on_frame([&] {
      ASSERT_EQ(socket_proxy_create_http_client(&sock, QV_SOCK_STREAM), 0);
      ASSERT_EQ(socket_proxy_connect(sock, &addr, ProxyLog::on_connect, &connected), 0);
    });
    EXPECT_TRUE(ProxyLog::get().wait(&connected));
    EXPECT_EQ(ProxyLog::get().of(&connected)[0].err, 0);
    return sock;
  }
  void close_tunnel(int32_t sock) { cancel_and_close(sock); }
};

// Its address goes along with every transfer, so a Chain must stay in place until finished is
// released. That happens once, either when all of data is done or at the first error, after which
// no further transfer starts.
struct Chain {
  int32_t sock = -1;
  std::vector<char> data;
  uint32_t done = 0;  // frame thread
  uint32_t chunk = 0;
  bool partial = false;
  bool sending = false;
  int32_t error = 0;
  Latch finished;

  static int32_t on_io(int32_t err, uint32_t, char *, uint32_t bytes, void *user) {
    auto *c = static_cast<Chain *>(user);
    if (err != 0) {
      c->error = err;
      c->finished.release();
      return 0;
    }
    // The count comes from the callback and not from the length asked for, as a partial receive
    // may bring less.
    c->done += bytes;
    c->next();
    return 0;
  }
  void next() {
    if (done >= data.size()) {
      finished.release();
      return;
    }
    uint32_t left = static_cast<uint32_t>(data.size()) - done;
    // The last piece is whatever is left: 200 KiB in pieces of 7000 end with one of 1800 bytes.
    uint32_t length = left < chunk ? left : chunk;
    int32_t ret;
    if (sending) {
      ret = socket_proxy_send(sock, data.data() + done, length, on_io, this);
    } else if (partial) {
      ret = socket_proxy_uncomplete_recv(sock, data.data() + done, length, on_io, this);
    } else {
      ret = socket_proxy_recv(sock, data.data() + done, length, on_io, this);
    }
    // A call that is refused at once also releases the latch, so the waiting test sees the error
    // and does not run into its timeout.
    if (ret != 0) {
      error = ret;
      finished.release();
    }
  }
};

class HttpTunnelBothWays : public HttpTunnel, public ::testing::WithParamInterface<bool> {};

TEST_P(HttpTunnelBothWays, TwoHundredKiBArriveIntactThroughCutResponses) {
  constexpr uint32_t kSize = 200u << 10;
  std::string outgoing(kSize, '\0');
  // The product alone repeats every 256 bytes. The shifted term changes every 512, so data that
  // has slipped by a whole block does not compare equal.
  for (uint32_t i = 0; i < kSize; ++i) outgoing[i] = static_cast<char>((i * 7u) ^ (i >> 9));
  using Cut = TunnelServer::Cut;
  TunnelServer far;
  // Each row gives a body size and the places where that response is cut. In a Cut, false counts
  // the offset from the start of the header and true from the start of the body.
  ASSERT_TRUE(far.start(outgoing, {
                                      {3000, {Cut{false, 10}}},  // inside the header
                                      {2500, {Cut{true, 0}}},    // at its end
                                      {0, {}},                   // Content-Length 0
                                      {4000, {Cut{true, 100}}},  // inside the body
                                      {40, {}},                  // all of it in one piece
                                      {0, {Cut{false, 5}}},      // empty, cut
                                      {3500, {Cut{false, 30}, Cut{true, 1}, Cut{true, 2000}}},
                                  }));
  int32_t sock = connect_tunnel(far.port());

  Chain sender;
  sender.sock = sock;
  sender.sending = true;
  sender.chunk = 16u << 10;
  sender.data.resize(kSize);
  for (uint32_t i = 0; i < kSize; ++i) sender.data[i] = static_cast<char>(i * 13u + (i >> 11));
  Chain receiver;
  receiver.sock = sock;
  receiver.partial = GetParam();
  receiver.chunk = 7000;
  receiver.data.resize(kSize);
  // Both chains start in the same frame call, the receiver first, so a receive is already
  // outstanding when the first send is asked for and the two directions overlap from the start.
  on_frame([&] {
    receiver.next();
    sender.next();
  });
  ASSERT_TRUE(sender.finished.wait());
  ASSERT_TRUE(receiver.finished.wait());
  EXPECT_EQ(sender.error, 0);
  EXPECT_EQ(receiver.error, 0);
  // The sender's last callback does not show that the far end has read the bytes, so that is
  // waited for separately before its records are compared.
  ASSERT_TRUE(far.wait_received(kSize));
  // EXPECT_TRUE on a comparison keeps 200 KiB of data out of a failure message.
  EXPECT_TRUE(far.received() == std::string(sender.data.data(), kSize));
  EXPECT_TRUE(std::string(receiver.data.data(), kSize) == outgoing);

  std::string host = "127.0.0.1:" + std::to_string(far.port());
  size_t posts = 0;
  for (const TunnelServer::Request &r : far.requests()) {
    EXPECT_EQ(r.target, "/p2p/index.html");
    EXPECT_EQ(r.host, host);
    if (r.method == "POST") {
      ++posts;
      EXPECT_EQ(r.content_length, static_cast<int64_t>(r.body.size()));
      // One send makes one POST: 204800 bytes are twelve pieces of 16384 and a last one of 8192.
      EXPECT_TRUE(r.body.size() == (16u << 10) || r.body.size() == (8u << 10));
    } else {
      EXPECT_EQ(r.method, "GET");
      // The far end records -1 for a request without a Content-Length line, which is how the
      // tunnel writes a GET.
      EXPECT_EQ(r.content_length, -1);
    }
  }
  EXPECT_EQ(posts, 13u);  // 200 KiB in sends of 16 KiB
  EXPECT_GT(far.empty_responses(), 0u);
  close_tunnel(sock);
  far.stop();
}

// Bool() runs the test with false and true, and the lambda names the two runs Whole and Partial.
INSTANTIATE_TEST_SUITE_P(Receives, HttpTunnelBothWays, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return std::string(info.param ? "Partial" : "Whole");
                         });

TEST_F(HttpTunnel, SendAskedForWhileAGetIsWrittenGoesAfterIt) {
  TunnelServer far;
  ASSERT_TRUE(far.start("0123456789", {{10, {}}}));
  int32_t sock = connect_tunnel(far.port());
  std::vector<char> post(100, 'p');
  char other[5] = {};
  char in[10] = {};
  int sent = 0;
  int received = 0;
  on_frame([&] {
    // The receive writes a GET first; the send waits for it, and a second one is refused.
    ASSERT_EQ(socket_proxy_recv(sock, in, sizeof in, ProxyLog::on_data, &received), 0);
    EXPECT_EQ(socket_proxy_send(sock, post.data(), 100, ProxyLog::on_data, &sent), 0);
    // The refused send shares the key of the first one. It is turned down by its return value, so
    // the first event under that key is still the one for the 100 bytes.
    EXPECT_EQ(socket_proxy_send(sock, other, 5, ProxyLog::on_data, &sent), -1);
    EXPECT_EQ(socket_proxy_recv(sock, in, sizeof in, ProxyLog::on_data, &received), -1);
  });
  ASSERT_TRUE(ProxyLog::get().wait(&sent));
  ASSERT_TRUE(ProxyLog::get().wait(&received));
  EXPECT_EQ(ProxyLog::get().of(&sent)[0].err, 0);
  EXPECT_EQ(ProxyLog::get().of(&sent)[0].bytes, 100u);  // the body, not the header
  EXPECT_EQ(ProxyLog::get().of(&received)[0].bytes, 10u);
  EXPECT_EQ(std::string(in, 10), "0123456789");
  ASSERT_TRUE(far.wait_received(100));
  auto requests = far.requests();
  // The tunnel may write more GETs later, so the count is only a lower bound, while the first two
  // requests have a fixed order.
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].content_length, 100);
  close_tunnel(sock);
}

// A receive cancelled while the tunnel's own GET is still being written: the caller's last
// callback must come after the GET's, with nothing left outstanding, or it would never learn
// that the socket may be closed.
TEST_F(HttpTunnel, CancelledReceiveReportsNothingLeftOnlyAfterTheTunnelsGet) {
  TunnelServer far;
  ASSERT_TRUE(far.start("0123456789", {{10, {}}}));
  int32_t sock = connect_tunnel(far.port());
  // An upload limit of 0 holds the GET in the limiter, whose cancel completes at its next tick,
  // after the receive's cancel has come back from the socket thread.
  char in[10] = {};
  int received = 0;
  on_frame([&] {
    ASSERT_EQ(sl_set_speed_limit(-1, 0), 0);
    ASSERT_EQ(socket_proxy_recv(sock, in, sizeof in, ProxyLog::on_data, &received), 0);
    ASSERT_EQ(socket_proxy_cancel(sock, DEVICE_SOCKET_TCP), 0);
  });
  // The order decides what is tested: settling first lets the receive's cancel come back, and only
  // then does the tick let the limiter give up the GET.
  settle();
  advance(SPEED_LIMIT_TICK_MS);
  ASSERT_TRUE(ProxyLog::get().wait(&received));
  // Settling again before counting gives an unwanted second callback time to show up, so the size
  // of 1 means exactly one.
  settle();
  auto events = ProxyLog::get().of(&received);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].err, -2);
  EXPECT_EQ(events[0].pending, 0u);
  EXPECT_EQ(outstanding(sock, DEVICE_SOCKET_TCP), 0u);
  // The limit is set without naming a socket, so it has to be lifted again or it would hold back
  // the uploads of later tests.
  on_frame([] { sl_set_speed_limit(-1, -1); });
  // The socket was cancelled above and has nothing outstanding, so it is closed without another
  // cancel.
  close_socket(sock);
}

class HttpTunnelBadHeader : public HttpTunnel, public ::testing::WithParamInterface<std::string> {};

TEST_P(HttpTunnelBadHeader, EndsTheReceiveWithMinusOne) {
  TunnelServer far;
  // The far end sends the text as it stands, without building a proper response around it.
  ASSERT_TRUE(far.start_raw(GetParam()));
  int32_t sock = connect_tunnel(far.port());
  char in[100];
  int received = 0;
  on_frame(
      [&] { ASSERT_EQ(socket_proxy_recv(sock, in, sizeof in, ProxyLog::on_data, &received), 0); });
  ASSERT_TRUE(ProxyLog::get().wait(&received));
  // The failure reaches the caller through the callback, since the receive itself was accepted
  // with 0, and no bytes are counted as delivered.
  EXPECT_EQ(ProxyLog::get().of(&received)[0].err, -1);
  EXPECT_EQ(ProxyLog::get().of(&received)[0].bytes, 0u);
  close_tunnel(sock);
}

// The first answer is 40 bytes and 87 letters, 127 in all, and has no end, so it reaches the size
// at which the parser gives up. The second has no Content-Length, and the third has one of eight
// digits.
INSTANTIATE_TEST_SUITE_P(
    Answers, HttpTunnelBadHeader,
    ::testing::Values(std::string("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nX: ").append(87, 'a'),
                      std::string("HTTP/1.1 200 OK\r\nServer: far\r\n\r\nbody"),
                      std::string("HTTP/1.1 200 OK\r\nContent-Length: 12345678\r\n\r\n")));

}  // namespace http_tunnel_test
}  // namespace
}  // namespace qvtest
