// The mini HTTP client: jobs started with qv_http_get and qv_http_post on the frame thread, against
// nginx (a gzipped GET), the scripted server (a POST in pieces, cut and empty bodies), a port where
// nothing listens, a name whose lookup never answers, and a server that stalls mid-body.
#include "http_data_pipe/mini_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>

#include "common/mempool_old.h"
#include "common/qv_gz.h"
#include "http_pipe_fixture.h"
#include "http_test_server.h"
#include "nginx_server.h"
#include "temp_dir.h"
#include "test_ca.h"

namespace qvtest {
namespace {
namespace mini_http_test {

std::atomic<uint32_t> g_resumed{0};
void count_resume(void) {
  ++g_resumed;
}

std::string random_bytes(size_t size, uint32_t seed) {
  std::string data(size, '\0');
  std::mt19937 gen(seed);
  for (char &c : data) c = static_cast<char>(gen());
  return data;
}

// Plays a job's caller: supplies buffers and POST pieces, keeps every event and the body.
struct Caller {
  struct Event {
    uint32_t type;
    uint32_t count;
    int32_t result;
    const char *buffer;
  };
  std::vector<Event> events;
  std::string body;
  std::string post;  // the whole POST body; pieces of 16 KiB after the first
  size_t post_given = 0;
  std::vector<uint32_t> sent;
  std::vector<std::unique_ptr<std::vector<char>>> buffers;
  vzm_http_resp_header header{};
  bool ended = false;
  int32_t result = 0;
  size_t body_at_end = 0;

  static int32_t on_event(vzm_http_event *e) {
    Caller *c = static_cast<Caller *>(e->user_data);
    c->events.push_back({e->type, e->byte_count, e->result, e->buffer});
    switch (e->type) {
      case VZM_HTTP_EVENT_HEADER:
        c->header = *e->response_header;
        break;
      case VZM_HTTP_EVENT_GET_POST: {
        size_t n = std::min<size_t>(16384, c->post.size() - c->post_given);
        *e->out_post_piece = c->post.data() + c->post_given;
        *e->out_post_piece_len = static_cast<uint32_t>(n);
        c->post_given += n;
        break;
      }
      case VZM_HTTP_EVENT_POST_SENT:
        c->sent.push_back(e->bytes_sent);
        break;
      case VZM_HTTP_EVENT_GET_BUFFER:
        c->buffers.push_back(std::make_unique<std::vector<char>>(*e->out_buffer_len));
        *e->out_buffer = c->buffers.back()->data();
        break;
      case VZM_HTTP_EVENT_DATA:
        c->body.append(e->buffer, e->byte_count);
        break;
      case VZM_HTTP_EVENT_END:
        c->ended = true;
        c->result = e->result;
        c->body_at_end = c->body.size();
        break;
    }
    return 0;
  }
  MINI_HTTP_REQUEST request(const std::string &url) {
    MINI_HTTP_REQUEST r{};
    r.url = url.data();
    r.url_len = static_cast<uint32_t>(url.size());
    r.callback = on_event;
    r.user_data = this;
    return r;
  }
  uint32_t count(uint32_t type) const {
    uint32_t n = 0;
    for (const Event &e : events) n += e.type == type ? 1 : 0;
    return n;
  }
};

class MiniHttpTest : public HttpPipeTest {
 protected:
  void SetUp() override {
    HttpPipeTest::SetUp();
    g_resumed = 0;
    MINI_HTTP_ENGINE_HOOKS hooks{count_resume};
    mini_http_register_engine_hooks(&hooks);
    on_frame([] { ASSERT_EQ(init_mini_http(), 0); });
  }
  void TearDown() override {
    on_frame([] { uninit_mini_http(); });
    mini_http_register_engine_hooks(nullptr);
    HttpPipeTest::TearDown();
  }
  uint32_t get(MINI_HTTP_REQUEST r, bool post = false) {
    uint32_t id = 0;
    int32_t ret = -100;
    on_frame([&] { ret = post ? qv_http_post(&r, &id) : qv_http_get(&r, &id); });
    EXPECT_EQ(ret, 0);
    return id;
  }
  // Waits for event 5, moving the frame clock by `step` ms each round; the virtual ms spent.
  uint32_t wait_end(Caller &c, uint32_t step = 0, uint32_t limit_ms = 400000) {
    uint32_t spent = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline && spent <= limit_ms) {
      bool ended = false;
      on_frame([&] { ended = c.ended; });
      if (ended) break;
      if (step != 0) {
        advance(step);
        spent += step;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(step != 0 ? 1 : 5));
    }
    EXPECT_TRUE(c.ended) << "no event 5";
    return spent;
  }
  // Lets the scheduler end what is done.
  void settle_jobs() {
    for (int i = 0; i < 100; ++i) {
      uint32_t left = 0;
      on_frame([&] { left = mini_http_job_count(); });
      if (left == 0) return;
      advance(MINI_HTTP_TIMER_MS);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ADD_FAILURE() << "jobs left";
  }
};

TEST_F(MiniHttpTest, GzipGetFromNginxDecodesToTheFile) {
  TempDir dir;
  const std::string file = random_bytes(3 << 20, 7);
  mkdir((dir.path() + "/zip").c_str(), 0755);
  std::ofstream(dir.path() + "/zip/data.bin", std::ios::binary) << file;
  NginxServer nginx;
  ASSERT_TRUE(nginx.start(dir.path())) << nginx.error_log();
  Caller c;
  const std::string url = nginx.url("/zip/data.bin");
  MINI_HTTP_REQUEST r = c.request(url);
  r.accept_gzip = 1;
  r.priority = 0;
  get(r);
  wait_end(c);
  settle_jobs();
  EXPECT_EQ(c.result, 0) << c.body.size() << " bytes in " << c.count(VZM_HTTP_EVENT_DATA);
  EXPECT_EQ(c.header.status_code, 200u);
  EXPECT_STREQ(c.header.content_encoding, "gzip");
  // Every buffer asked for comes back as one hand-over; event 5 once, last.
  EXPECT_EQ(c.count(VZM_HTTP_EVENT_GET_BUFFER), c.count(VZM_HTTP_EVENT_DATA));
  EXPECT_GT(c.count(VZM_HTTP_EVENT_DATA), 1u);
  EXPECT_EQ(c.count(VZM_HTTP_EVENT_END), 1u);
  EXPECT_EQ(c.events.back().type, static_cast<uint32_t>(VZM_HTTP_EVENT_END));
  for (size_t i = 1; i + 1 < c.events.size(); i += 2) {
    EXPECT_EQ(c.events[i].type, static_cast<uint32_t>(VZM_HTTP_EVENT_GET_BUFFER)) << i;
    EXPECT_EQ(c.events[i + 1].type, static_cast<uint32_t>(VZM_HTTP_EVENT_DATA)) << i;
  }
  uint32_t capacity = 1 << 20, length = 0;
  void *start = nullptr;
  ASSERT_EQ(qv_malloc(capacity, &start), 0);
  char *block = static_cast<char *>(start);
  ASSERT_EQ(qv_gz_decode_buffer(c.body.data(), static_cast<uint32_t>(c.body.size()), &block,
                                &capacity, &length),
            0);
  EXPECT_TRUE(std::string(block, length) == file);
  qv_free(block);
  EXPECT_LT(c.body.size(), file.size() + 1024);
  EXPECT_EQ(g_resumed.load(), 1u);
}

// A plain body of known length spans many ranges of the pipe, which asks for its next range
// before it hands over the last data of the current one: the end comes only after every byte.
TEST_F(MiniHttpTest, PlainGetEndsOnlyAfterTheWholeBody) {
  TempDir dir;
  const std::string file = random_bytes(5 << 20, 9);
  std::ofstream(dir.path() + "/data.bin", std::ios::binary) << file;
  NginxServer nginx;
  ASSERT_TRUE(nginx.start(dir.path())) << nginx.error_log();
  Caller c;
  const std::string url = nginx.url("/data.bin");
  get(c.request(url));
  wait_end(c);
  settle_jobs();
  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(c.header.status_code, 200u);
  EXPECT_EQ(c.body_at_end, file.size());
  EXPECT_TRUE(c.body == file) << c.body.size() << " of " << file.size();
  EXPECT_EQ(c.count(VZM_HTTP_EVENT_END), 1u);
  EXPECT_EQ(c.events.back().type, static_cast<uint32_t>(VZM_HTTP_EVENT_END));
}

// A finished job is closed, and the paused download pipes resumed, at the frame's next pass: the
// frame clock never moves, so the 100 ms scheduler tick never comes.
TEST_F(MiniHttpTest, FinishedJobEndsWithoutWaitingForTheTick) {
  TempDir dir;
  std::ofstream(dir.path() + "/small.bin", std::ios::binary) << random_bytes(40000, 5);
  NginxServer nginx;
  ASSERT_TRUE(nginx.start(dir.path())) << nginx.error_log();
  for (int round = 0; round < 3; ++round) {
    Caller c;
    const std::string url = nginx.url("/small.bin");
    MINI_HTTP_REQUEST r = c.request(url);
    r.priority = 0;
    get(r);
    wait_end(c);
    EXPECT_EQ(c.result, 0);
    uint32_t left = 1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (left != 0 && std::chrono::steady_clock::now() < deadline) {
      on_frame([&] { left = mini_http_job_count(); });
      if (left != 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(left, 0u) << "round " << round;
    EXPECT_EQ(g_resumed.load(), uint32_t(round + 1));
    EXPECT_EQ(c.body.size(), 40000u);
    EXPECT_EQ(c.count(VZM_HTTP_EVENT_END), 1u);
    EXPECT_EQ(c.events.back().type, static_cast<uint32_t>(VZM_HTTP_EVENT_END));
  }
}

// A refused status ends its job at the frame's next pass too: a 304 (the file not modified) and a
// 404 (no such file), with the frame clock standing still.
TEST_F(MiniHttpTest, RefusedStatusEndsWithoutWaitingForTheTick) {
  TempDir dir;
  std::ofstream(dir.path() + "/doc.xml", std::ios::binary) << random_bytes(3000, 11);
  NginxServer nginx;
  ASSERT_TRUE(nginx.start(dir.path())) << nginx.error_log();
  // The file's Last-Modified text, from a plain GET.
  Caller first;
  get(first.request(nginx.url("/doc.xml")));
  wait_end(first);
  settle_jobs();
  ASSERT_EQ(first.header.status_code, 200u);
  ASSERT_NE(first.header.last_modified[0], '\0');
  const std::string ims =
      std::string("If-Modified-Since: ") + first.header.last_modified + "\r\n";
  struct Case {
    const char *path;
    bool conditional;
    uint32_t status;
  };
  for (const Case &k : {Case{"/doc.xml", true, 304u}, Case{"/missing.xml", false, 404u}}) {
    Caller c;
    const std::string url = nginx.url(k.path);
    MINI_HTTP_REQUEST r = c.request(url);
    if (k.conditional) {
      r.cookie = ims.data();
      r.cookie_len = static_cast<uint32_t>(ims.size());
    }
    get(r);
    wait_end(c);
    EXPECT_EQ(c.header.status_code, k.status) << k.path;
    EXPECT_NE(c.result, 0) << k.path;
    EXPECT_EQ(c.count(VZM_HTTP_EVENT_END), 1u) << k.path;
    uint32_t left = 1;
    on_frame([&] { left = mini_http_job_count(); });
    EXPECT_EQ(left, 0u) << k.path;
  }
}

TEST_F(MiniHttpTest, RefusedConnectRetriesTenTimesAtOneSecond) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len), 0);
  close(fd);  // nothing listens there now
  Caller c;
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";
  MINI_HTTP_REQUEST r = c.request(url);
  r.priority = -1;
  get(r);
  // The clock moves in small steps while each refused connect comes back in real time, so the
  // time spent may overshoot by a few steps a connect on a loaded machine; an eleventh retry
  // would take a whole second more.
  const uint32_t spent = wait_end(c, 10);
  EXPECT_GE(spent, 10 * HTTP_CONNECT_RETRY_MS);
  EXPECT_LT(spent, 11 * HTTP_CONNECT_RETRY_MS);
  EXPECT_GT(c.result, 0) << "the connect error";
  EXPECT_EQ(c.count(VZM_HTTP_EVENT_HEADER), 0u);
  EXPECT_EQ(g_resumed.load(), 0u) << "a job of priority -1 paused nothing";
}

TEST_F(MiniHttpTest, ConnectionThatNeverComesUpEndsAtItsTimeout) {
  Caller c;
  const std::string url = "http://slow.test:8080/never";
  MINI_HTTP_REQUEST r = c.request(url);
  r.priority = 0;
  get(r);
  ASSERT_TRUE(TestResolver::get().wait_entered());
  const uint32_t spent = wait_end(c, 1000);
  TestResolver::get().release();
  // The pipe ends once the held lookup comes back.
  for (int i = 0; i < 100; ++i) {
    advance(10);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  settle();
  EXPECT_GE(spent, MINI_HTTP_DEFAULT_TIMEOUT_S * 1000 - 1000);
  EXPECT_LE(spent, MINI_HTTP_DEFAULT_TIMEOUT_S * 1000 + 1000);
  EXPECT_EQ(c.result, -1);
  EXPECT_EQ(c.count(VZM_HTTP_EVENT_END), 1u);
  settle_jobs();
  EXPECT_EQ(g_resumed.load(), 1u);
}

class MiniHttpScripted : public MiniHttpTest {
 protected:
  void SetUp() override {
    MiniHttpTest::SetUp();
    ASSERT_TRUE(server_.start());
  }
  HttpTestServer server_;
};

TEST_F(MiniHttpScripted, PostInPiecesArrivesWhole) {
  server_.set_route("/up", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  Caller c;
  c.post = random_bytes(100 * 1024, 3);
  c.post_given = 100;
  const std::string url = server_.url("/up");
  MINI_HTTP_REQUEST r = c.request(url);
  r.post_len = c.post.size();
  r.post_data = c.post.data();
  r.post_data_len = 100;
  get(r, true);
  wait_end(c);
  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(c.body, "ok");
  ASSERT_EQ(server_.bodies().size(), 1u);
  EXPECT_TRUE(server_.bodies()[0] == c.post) << server_.bodies()[0].size();
  ASSERT_FALSE(c.sent.empty());
  EXPECT_EQ(c.sent[0], 100u) << "the first send counts only its piece";
  uint64_t total = 0;
  for (uint32_t n : c.sent) total += n;
  EXPECT_EQ(total, c.post.size());
  EXPECT_EQ(c.count(VZM_HTTP_EVENT_GET_POST), (c.post.size() - 100 + 16383) / 16384);
}

// A post job without a body still goes out as a POST, announcing an empty body, and asks the
// caller for no body piece.
TEST_F(MiniHttpScripted, PostWithoutBodyIsAPost) {
  server_.set_route("/report?id=1&c=0", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  Caller c;
  const std::string url = server_.url("/report?id=1&c=0");
  get(c.request(url), true);
  wait_end(c, 10);
  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(c.body, "ok");
  ASSERT_EQ(server_.whole_requests().size(), 1u);
  const std::string head = server_.whole_requests()[0];
  EXPECT_EQ(head.rfind("POST /report?id=1&c=0 HTTP/1.1\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Length: 0\r\n"), std::string::npos) << head;
  EXPECT_EQ(c.count(VZM_HTTP_EVENT_GET_POST), 0u);
}

// Cut and empty bodies: each ends with its result, the body holding only what was sent.
TEST_F(MiniHttpScripted, CutAndEmptyBodies) {
  const std::string data = random_bytes(0x4100, 5);
  struct Case {
    const char *label;
    std::string response;
    int32_t result;
    std::string body;
  } cases[] = {
      {"chunked body cut by a close",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4100\r\n" + data.substr(0, 0x3000),
       HTTP_ERR_PEER_CLOSED, data.substr(0, 0x3000)},
      {"chunked body ending in a short unit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4100\r\n" + data + "\r\n0\r\n\r\n", 0,
       data},
      {"Content-Length 0", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0, ""},
      {"no Content-Length, closed", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + data, 0, data},
      {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 404, ""},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.label);
    server_.set_route("/c", k.response);
    Caller c;
    const std::string url = server_.url("/c");
    get(c.request(url));
    wait_end(c, 10);
    settle_jobs();
    EXPECT_EQ(c.result, k.result);
    EXPECT_TRUE(c.body == k.body) << c.body.size();
    EXPECT_EQ(c.count(VZM_HTTP_EVENT_END), 1u);
    ASSERT_GE(c.count(VZM_HTTP_EVENT_HEADER), 1u);
    EXPECT_EQ(c.header.status_code, static_cast<uint32_t>(k.result == 404 ? 404 : 200));
  }
}

TEST_F(MiniHttpScripted, HeaderTextsFitTheirFieldsOrStayEmpty) {
  server_.set_route("/h", "HTTP/1.1 200 OK\r\nLast-Modified: " + std::string(63, 'L') +
                              "\r\nContent-Encoding: " + std::string(32, 'e') +
                              "\r\nSet-Cookie: a=1\r\nContent-Length: 2\r\n\r\nhi");
  Caller c;
  const std::string url = server_.url("/h");
  get(c.request(url));
  wait_end(c);
  EXPECT_EQ(std::string(c.header.last_modified), std::string(63, 'L'));
  EXPECT_STREQ(c.header.content_encoding, "") << "a longer value is never cut";
  EXPECT_STREQ(c.header.set_cookie, "Cookie: a=1");
  EXPECT_EQ(c.header.content_length, 2u);
}

// A small job to an https server: the same transport as the download pipes, with the CA file the
// setting names.
TEST_F(MiniHttpTest, HttpsGetFromNginx) {
  TestCa ca;
  ASSERT_TRUE(ca.make()) << ca.error();
  TestCert cert = ca.issue("server", "IP:127.0.0.1");
  ASSERT_FALSE(cert.cert.empty()) << ca.error();
  // Read when the first https connection is made.
  on_frame([&] { settings_set_str_item("http_data_pipe.ca_file", ca.ca_file().c_str()); });
  TempDir dir;
  const std::string file = random_bytes(1 << 20, 5);
  std::ofstream(dir.path() + "/data.bin", std::ios::binary) << file;
  NginxServer nginx;
  nginx.tls_cert = cert.cert;
  nginx.tls_key = cert.key;
  ASSERT_TRUE(nginx.start(dir.path())) << nginx.error_log();
  Caller c;
  get(c.request(nginx.https_url("/data.bin")));
  wait_end(c);
  settle_jobs();
  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(c.header.status_code, 200u);
  EXPECT_TRUE(c.body == file) << c.body.size() << " of " << file.size();
  EXPECT_EQ(c.count(VZM_HTTP_EVENT_END), 1u);
}

// A server that answers a header and a few body bytes, then holds the connection open.
class StallingServer {
 public:
  bool start() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        listen(listen_fd_, 4) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
      return false;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n0123456789";
      ssize_t n = send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      (void)n;
      while (recv(fd, buf, sizeof(buf), 0) > 0) {
      }
      close(fd);
    });
    return true;
  }
  ~StallingServer() {
    shutdown(listen_fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(listen_fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(MiniHttpTest, ClosingAJobGivesItsLentBufferBackBeforeTheEnd) {
  StallingServer server;
  ASSERT_TRUE(server.start());
  Caller c;
  std::vector<char> own(16384);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/s";
  MINI_HTTP_REQUEST r = c.request(url);
  r.recv_buffer = own.data();
  r.recv_buffer_len = static_cast<uint32_t>(own.size());
  r.priority = 0;
  const uint32_t id = get(r);
  // Wait for the header: the pipe is then reading into the caller's own buffer.
  for (int i = 0; i < 2000; ++i) {
    bool header = false;
    on_frame([&] { header = c.count(VZM_HTTP_EVENT_HEADER) > 0; });
    if (header) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(c.count(VZM_HTTP_EVENT_HEADER), 1u);
  int32_t ret = 0;
  on_frame([&] { ret = qv_http_close(id); });
  EXPECT_EQ(ret, 0);
  wait_end(c);
  ASSERT_GE(c.events.size(), 3u);
  const Caller::Event &back = c.events[c.events.size() - 2];
  EXPECT_EQ(back.type, static_cast<uint32_t>(VZM_HTTP_EVENT_DATA));
  EXPECT_EQ(back.count, 0u);
  EXPECT_EQ(back.buffer, own.data());
  EXPECT_EQ(c.events.back().type, static_cast<uint32_t>(VZM_HTTP_EVENT_END));
  EXPECT_NE(c.result, 0);
  EXPECT_EQ(c.count(VZM_HTTP_EVENT_END), 1u);
  EXPECT_EQ(g_resumed.load(), 1u);
  on_frame([&] { ret = qv_http_close(id); });
  EXPECT_EQ(ret, -1) << "the id names no job any more";
}

}  // namespace mini_http_test
}  // namespace
}  // namespace qvtest
