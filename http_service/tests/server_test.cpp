// The transfer server's core over loopback: serving the www folder, the replies, the limits of
// the header, ports, start and stop.
#include <sys/resource.h>
#include <sys/socket.h>

#include <memory>
#include <string>

#include "http_service/http_internal.h"
#include "server_fixture.h"

namespace wifitest {
namespace {

class GetTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    std::filesystem::create_directories(www_ + "x");
    std::filesystem::create_directories(www_ + "sub");
    write_file(www_ + "x/y.txt", "why\n");
    write_file(www_ + "a b.txt", "blank\n");
    write_file(www_ + "style.css", "body{}\n");
    write_file(www_ + "empty.txt", "");
    big_ = random_bytes(300000, 7);
    write_file(www_ + "big.bin", big_);
  }
  std::string big_;
};

TEST_F(GetTest, RootServesIndexWithHeaders) {
  std::string reply = exchange("GET / HTTP/1.0\r\nUser-Agent: t\r\n\r\n");
  EXPECT_EQ(0u, reply.find("HTTP/1.0 200 OK\r\nDate: ")) << reply;
  EXPECT_NE(std::string::npos, reply.find(" GMT\r\nServer: qvhttpd/1.0\r\nConnection: close\r\n"));
  std::string page = read_file(www_ + "index.html");
  EXPECT_NE(std::string::npos,
            reply.find("Content-Length: " + std::to_string(page.size()) + "\r\nLast-Modified:"));
  EXPECT_NE(std::string::npos, reply.find("Content-Type: text/html\r\n\r\n"));
  EXPECT_EQ(std::string::npos, reply.find("Cookie:"));
  EXPECT_EQ(page, body_of(reply));
}

TEST_F(GetTest, PathsAndStatuses) {
  struct Case {
    std::string request;
    std::string status;  // start of the reply
    std::string body;    // expected body, when not empty
  } cases[] = {
      {"GET /a%20b.txt HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "blank\n"},
      {"GET /x/../y.txt HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "why\n"},  // "../" is dropped
      {"GET /x/../x/y.txt HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found", ""},
      {"GET /x//./y.txt HTTP/1.1\r\n\r\n", "HTTP/1.0 200 OK", "why\n"},
      {"GET /style.css HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "body{}\n"},
      {"GET /sub/ HTTP/1.0\r\n\r\n", "HTTP/1.0 403 Forbidden", ""},
      {"GET /nothing<b> HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found", ""},
      {"GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found", ""},
      {"GET /a%2 HTTP/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request", ""},
      {"GET x HTTP/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request", ""},
      {"GET / HTTP/1.2\r\n\r\n", "HTTP/1.0 400 Bad Request", ""},
      {"GET / HTTP/2.0\r\n\r\n", "HTTP/1.0 400 Bad Request", ""},
      {"GET / HTTX/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request", ""},
      {"PUT / HTTP/1.0\r\n\r\n", "HTTP/1.0 501 Not Implemented", ""},
      {"get / HTTP/1.0\r\n\r\n", "HTTP/1.0 501 Not Implemented", ""},
      {"HEAD /x/y.txt HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", ""},
  };
  for (const auto &c : cases) {
    std::string reply = exchange(c.request);
    EXPECT_EQ(0u, reply.find(c.status + "\r\n")) << c.request << "\n" << reply;
    if (!c.body.empty()) {
      EXPECT_EQ(c.body, body_of(reply)) << c.request;
    }
    if (c.status.find(" 200 ") == std::string::npos) {
      EXPECT_NE(std::string::npos, reply.find("Connection: close\r\n")) << c.request;
    }
  }

  std::string not_found = exchange("GET /nothing<b> HTTP/1.0\r\n\r\n");
  EXPECT_NE(std::string::npos, not_found.find("The requested URL /nothing&lt;b&gt; was not found"));
  std::string head = exchange("HEAD /x/y.txt HTTP/1.0\r\n\r\n");
  EXPECT_NE(std::string::npos, head.find("Content-Length: 4\r\n"));
  EXPECT_EQ("", body_of(head));
  std::string empty = exchange("GET /empty.txt HTTP/1.0\r\n\r\n");
  EXPECT_NE(std::string::npos, empty.find("Content-Length: 0\r\n"));
  EXPECT_EQ("", body_of(empty));
}

TEST_F(GetTest, FolderWithoutSlashRedirects) {
  std::string reply = exchange("GET /sub HTTP/1.0\r\n\r\n");
  EXPECT_EQ(0u, reply.find("HTTP/1.0 301 Moved Permanently\r\n")) << reply;
  std::string location = "http://127.0.0.1:" + std::to_string(port_) + "/sub/";
  EXPECT_NE(std::string::npos, reply.find("Location: " + location + "\r\n\r\n"));
  EXPECT_NE(std::string::npos, reply.find("<A HREF=\"" + location + "\">here</A>"));
}

TEST_F(GetTest, LargeAndSmallFilesArriveWhole) {
  std::string reply = exchange("GET /big.bin HTTP/1.0\r\n\r\n");
  EXPECT_NE(std::string::npos, reply.find("Content-Length: 300000\r\n"));
  EXPECT_TRUE(body_of(reply) == big_);

  // A mapped file a little larger than the output buffer, fetched by several clients at once.
  std::string mid = random_bytes(20000, 9);
  write_file(www_ + "mid.bin", mid);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<Client>(port_));
    clients.back()->send_all("GET /mid.bin HTTP/1.0\r\n\r\n");
  }
  for (auto &c : clients) EXPECT_TRUE(body_of(c->read_all()) == mid);
}

TEST_F(GetTest, SimpleRequestsGetTheBodyAlone) {
  EXPECT_EQ("why\n", exchange("GET /x/y.txt\r\n"));
  // HEAD cannot be a simple request: refused with 400, whose status line and body neither
  // an HTTP/0.9 reply nor a HEAD reply carries.
  EXPECT_EQ("", exchange("HEAD /x/y.txt\r\n"));
  EXPECT_EQ(0u, exchange("GET /x/y.txt HTTP/0.9\r\n\r\n").find("why"));
}

TEST_F(GetTest, KeepAliveIsAnnouncedThenClosed) {
  for (const char *value : {"keep-alive", "Keep-Alive", "KEEP-ALIVE"}) {
    std::string reply =
        exchange(std::string("GET /x/y.txt HTTP/1.1\r\nConnection: ") + value + "\r\n\r\n");
    EXPECT_NE(std::string::npos,
              reply.find("Connection: Keep-Alive\r\nKeep-Alive: timeout=1, max=1000\r\n"))
        << value;
    EXPECT_EQ("why\n", body_of(reply));  // and read_all saw the close
  }
  std::string closed = exchange("GET /x/y.txt HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_NE(std::string::npos, closed.find("Connection: close\r\n"));
  std::string error = exchange("GET /none HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_NE(std::string::npos, error.find("Connection: close\r\n"));
}

TEST_F(GetTest, KeyCookieIsEchoed) {
  std::string reply = exchange("GET /x/y.txt HTTP/1.0\r\nCookie: KEY=2ZDH; a=b\r\n\r\n");
  EXPECT_NE(std::string::npos, reply.find("Cookie: KEY=2ZDH; a=b\r\n"));
  std::string other = exchange("GET /x/y.txt HTTP/1.0\r\nCookie: session=1\r\n\r\n");
  EXPECT_EQ(std::string::npos, other.find("Cookie:"));
}

TEST_F(GetTest, HeaderLimitsCloseWithoutReply) {
  std::string big_header = "GET / HTTP/1.0\r\nX-Fill: " + std::string(8200, 'f') + "\r\n\r\n";
  EXPECT_EQ("", exchange(big_header));
  EXPECT_EQ("", exchange("GET / HTTP/1.0\r\nNo colon here\r\n\r\n"));
  EXPECT_EQ("", exchange("GET / HTTP/1.0\r\nHost: a"));  // ends before the header does

  std::string headers44 = "GET /x/y.txt HTTP/1.0\r\n";
  for (int i = 0; i < 44; ++i) headers44 += "X-H" + std::to_string(i) + ": v\r\n";
  EXPECT_EQ(0u, exchange(headers44 + "\r\n").find("HTTP/1.0 200 OK"));
  std::string headers45 = headers44 + "X-Last: v\r\n\r\n";
  EXPECT_EQ("", exchange(headers45));

  std::string uri1024 = "/?" + std::string(1022, 'u');  // the query is cut off later
  EXPECT_EQ(0u, exchange("GET " + uri1024 + " HTTP/1.0\r\n\r\n").find("HTTP/1.0 200 OK"));
  std::string uri1025 = uri1024 + "v";
  EXPECT_EQ(0u, exchange("GET " + uri1025 + " HTTP/1.0\r\n\r\n").find("HTTP/1.0 400"));

  // The server still serves after all of that.
  EXPECT_EQ("why\n", body_of(exchange("GET /x/y.txt HTTP/1.0\r\n\r\n")));
}

TEST_F(GetTest, HeaderHasOneDeadlineHoweverItTrickles) {
  // One byte every 20 seconds: each read is progress, yet the header as a whole is late.
  Client slow(port_);
  ASSERT_TRUE(slow.send_all("G"));
  // Connections are accepted in order: once this exchange is answered, slow waits for more.
  EXPECT_EQ("why\n", body_of(exchange("GET /x/y.txt HTTP/1.0\r\n\r\n")));
  g_now += 20;
  http_wake_server();
  ASSERT_TRUE(slow.send_all("E"));
  EXPECT_EQ("why\n", body_of(exchange("GET /x/y.txt HTTP/1.0\r\n\r\n")));
  EXPECT_TRUE(slow.held_open());
  g_now += 11;  // 31 seconds since the accept
  http_wake_server();
  std::string received;
  EXPECT_TRUE(slow.wait_closed(&received));
  EXPECT_EQ("", received);  // closed without a reply

  // A header that ends within 30 seconds, however slowly, is served.
  Client patient(port_);
  ASSERT_TRUE(patient.send_all("GET /x/y.txt HTTP/1.0\r\n"));
  EXPECT_EQ("why\n", body_of(exchange("GET /x/y.txt HTTP/1.0\r\n\r\n")));
  g_now += 30;
  http_wake_server();
  EXPECT_EQ("why\n", body_of(exchange("GET /x/y.txt HTTP/1.0\r\n\r\n")));
  ASSERT_TRUE(patient.send_all("\r\n"));
  EXPECT_EQ("why\n", body_of(patient.read_all()));
}

// A slow-loris flood from 127.0.0.2: more connections than select could ever watch, each with
// a header that never ends. The process's open-file limit is raised first, since the test's own
// ends of the flood count against it too.
class FloodTest : public ServerTest {
 protected:
  static constexpr int kFlood = 1100;
  void SetUp() override {
    struct rlimit rl;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &rl));
    if (rl.rlim_cur < 4096 && rl.rlim_max >= 4096) {
      rl.rlim_cur = 4096;
      ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &rl));
    }
    if (rl.rlim_cur < 4096) GTEST_SKIP() << "open-file limit below 4096";
    ServerTest::SetUp();
  }
};

TEST_F(FloodTest, OneAddressCannotLockOutAnUploadFromAnother) {
  std::vector<std::unique_ptr<Client>> flood;
  for (int i = 0; i < kFlood; ++i) {
    flood.push_back(std::make_unique<Client>(port_, "127.0.0.2"));
    ASSERT_TRUE(flood.back()->connected()) << i;
    ASSERT_TRUE(flood.back()->send_all("GET / HTTP/1.0\r\nX-Slow: ")) << i;
  }
  // The server's next descriptors lie above what select can watch.
  int probe = dup(0);
  EXPECT_GE(probe, 1024);
  close(probe);

  // A browser-like upload from 127.0.0.1 goes through meanwhile.
  std::string data = random_bytes(1024 * 1024, 3);
  std::string source = tmp_.file("clip.mp4");
  write_file(source, data);
  std::string command = "curl -sS -i -m 60 -H 'Expect:' -F 'file=@\"" + source +
                        "\";filename=\"clip.mp4\"' http://127.0.0.1:" + std::to_string(port_) +
                        "/upload";
  FILE *p = popen(command.c_str(), "r");
  ASSERT_NE(nullptr, p);
  std::string reply;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) reply.append(buf, n);
  EXPECT_EQ(0, pclose(p)) << reply;
  EXPECT_EQ(0u, reply.find("HTTP/1.0 200 OK\r\n")) << reply;
  ASSERT_TRUE(g_events.wait_for(HTTP_FILE_FINISHED));
  EXPECT_TRUE(read_file(uploads_ + "clip.mp4") == data);

  // The flood holds at most its share; the rest was told the server is busy and closed.
  int held = 0;
  int busy = 0;
  for (auto &c : flood) {
    if (c->held_open()) {
      ++held;
      continue;
    }
    std::string received;
    EXPECT_TRUE(c->wait_closed(&received));
    busy += received.find("HTTP/1.0 503 Service Unavailable\r\n") == 0;
  }
  EXPECT_EQ(HTTP_MAX_PER_ADDRESS, held);
  EXPECT_EQ(kFlood - HTTP_MAX_PER_ADDRESS, busy);

  // Past the header's deadline the held ones go too, without a reply, and their address may
  // connect again.
  g_now += HTTP_HEADER_TIMEOUT + 1;
  http_wake_server();
  for (auto &c : flood) {
    std::string received;
    EXPECT_TRUE(c->wait_closed(&received));
    if (received.find("503") == std::string::npos) {
      EXPECT_EQ("", received);
    }
  }
  flood.clear();
  Client again(port_, "127.0.0.2");
  ASSERT_TRUE(again.send_all("GET / HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(0u, again.read_all().find("HTTP/1.0 200 OK"));
}

// Holds a listening socket on a port, as another program would.
struct PortBlocker {
  explicit PortBlocker(int port) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    held = bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0 &&
           listen(fd, 1) == 0;
  }
  ~PortBlocker() { close(fd); }
  int fd;
  bool held;
};

class PortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(tmp_.path() + "/res/www");
    res_ = tmp_.path() + "/res/";
    home_ = tmp_.path() + "/";
    ASSERT_EQ(0, http_set_server_bind_address("127.0.0.1"));
  }
  void TearDown() override {
    http_stop_server();
    http_set_server_port(0);
    http_set_server_bind_address(nullptr);
  }
  qvtest::TempDir tmp_;
  std::string res_, home_;
};

TEST_F(PortTest, StartsOnTheNextFreePortKeepsItAndFailsWhenAllAreTaken) {
  // Two neighbouring free ports of the range.
  int first = 0;
  for (int p = HTTP_FIRST_PORT; p + 1 < HTTP_PORT_LIMIT && first == 0; ++p) {
    PortBlocker a(p), b(p + 1);
    if (a.held && b.held) first = p;
  }
  ASSERT_NE(0, first) << "no two free ports in the server's range";

  http_set_server_port(first);
  {
    PortBlocker taken(first);
    ASSERT_TRUE(taken.held);
    ASSERT_EQ(0, http_start_server(home_.c_str(), res_.c_str(), home_.c_str()));
    EXPECT_EQ(first + 1, http_get_server_port());
    EXPECT_EQ(-1, http_start_server(home_.c_str(), res_.c_str(), home_.c_str()));  // running
    EXPECT_EQ(0, http_stop_server());
    EXPECT_EQ(-1, http_stop_server());
  }
  // The first port is free again, but the next start tries the kept port first.
  ASSERT_EQ(0, http_start_server(home_.c_str(), res_.c_str(), home_.c_str()));
  EXPECT_EQ(first + 1, http_get_server_port());
  Client c(first + 1);
  EXPECT_TRUE(c.connected());
  EXPECT_EQ(0, http_stop_server());

  // Every port of the range taken: the start fails. (One test, so that no other test process
  // holds ports of the range meanwhile.)
  std::vector<std::unique_ptr<PortBlocker>> blockers;
  for (int p = HTTP_FIRST_PORT; p < HTTP_PORT_LIMIT; ++p) {
    blockers.push_back(std::make_unique<PortBlocker>(p));
  }
  http_set_server_port(HTTP_FIRST_PORT + 5);
  EXPECT_EQ(-1, http_start_server(home_.c_str(), res_.c_str(), home_.c_str()));
  EXPECT_EQ(-1, http_stop_server());

  // One port frees up below the start: the scan wraps round to it.
  int freed = -1;
  for (size_t i = 0; i < 5; ++i) {
    if (blockers[i]->held) {
      freed = HTTP_FIRST_PORT + static_cast<int>(i);
      blockers[i].reset();
      break;
    }
  }
  ASSERT_NE(-1, freed);
  ASSERT_EQ(0, http_start_server(home_.c_str(), res_.c_str(), home_.c_str()));
  EXPECT_EQ(freed, http_get_server_port());
}

// Whether a TCP connection to address:port is accepted.
bool accepts(const char *address, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &addr.sin_addr);
  bool ok = connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

TEST_F(PortTest, ListensOnlyOnTheBindAddress) {
  http_set_server_port(0);
  ASSERT_EQ(0, http_start_server(home_.c_str(), res_.c_str(), home_.c_str()));
  int port = http_get_server_port();
  EXPECT_TRUE(accepts("127.0.0.1", port));
  EXPECT_FALSE(accepts("127.0.0.2", port));
  EXPECT_EQ(0, http_stop_server());

  // Text that is no IPv4 address is refused and changes nothing.
  for (const char *bad : {"localhost", "127.0.0", "::1", "127.0.0.1 "}) {
    EXPECT_EQ(-1, http_set_server_bind_address(bad)) << bad;
  }
  ASSERT_EQ(0, http_start_server(home_.c_str(), res_.c_str(), home_.c_str()));
  EXPECT_FALSE(accepts("127.0.0.2", http_get_server_port()));
}

TEST_F(PortTest, MissingFoldersAndSetters) {
  EXPECT_EQ(-1, http_start_server(nullptr, res_.c_str(), home_.c_str()));
  EXPECT_EQ(-1, http_start_server(home_.c_str(), nullptr, home_.c_str()));
  EXPECT_EQ(-1, http_start_server(home_.c_str(), res_.c_str(), nullptr));
  EXPECT_EQ(-1, http_start_server(home_.c_str(), "", home_.c_str()));
  EXPECT_EQ(0, http_set_server_cookie("3ZDH", 4));
  EXPECT_EQ(0, http_set_server_cookie(std::string(256, 'c').c_str(), 256));  // ignored
  EXPECT_EQ(0, http_set_server_callback(nullptr, 0));

  // Start, stop and start again on any free port, with requests in between.
  for (int i = 0; i < 3; ++i) {
    http_set_server_port(0);
    ASSERT_EQ(0, http_start_server(home_.c_str(), res_.c_str(), home_.c_str()));
    Client idle(http_get_server_port());  // left open: stop closes it
    ASSERT_TRUE(idle.send_all("GET / HT"));
    Client c(http_get_server_port());
    c.send_all("GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(0u, c.read_all().find("HTTP/1.0 403 Forbidden"));  // no index.html
    EXPECT_EQ(0, http_stop_server());
    EXPECT_EQ("", idle.read_all());
  }
}

}  // namespace
}  // namespace wifitest
