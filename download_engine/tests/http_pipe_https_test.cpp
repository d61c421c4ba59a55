// The HTTP pipe over https against nginx on 127.0.0.1, with a CA made for the test by the openssl
// command line and given through the CA-file setting: ranges on one keep-alive TLS connection,
// SNI and the host-name check by name, a gunzipped (chunked) body, redirects from http to https,
// and a cookie an https server set that a redirect to plain http does not carry. Then the hostile
// servers: an expired certificate, a wrong host name, a self-signed certificate, a handshake cut
// short at several points and plain HTTP on the TLS port. Each fails its source with its own error,
// logged once, and hands nothing to the data manager.
#include <fstream>
#include <random>
#include <sstream>

#include "common/qv_debug_log.h"
#include "common/qv_gz.h"
#include "env_guard.h"
#include "http_pipe_fixture.h"
#include "nginx_server.h"
#include "socket_proxy/socket_proxy_dns.h"
#include "socket_proxy/speed_limit.h"
#include "test_ca.h"
#include "text_lines.h"

namespace qvtest {
namespace {
namespace http_pipe_https_test {

std::string random_bytes(size_t size, uint32_t seed) {
  std::string data(size, '\0');
  std::mt19937 gen(seed);
  for (size_t i = 0; i < size; i += 4) {
    uint32_t v = gen();
    memcpy(&data[i], &v, size - i < 4 ? size - i : 4);
  }
  return data;
}

// The CA and its certificates, made once for every test here.
struct Certs {
  TestCa ca;
  TestCert good, expired, wrong_host, self_signed;
  bool made = false;
  static Certs &get() {
    static Certs certs;
    if (!certs.made) {
      certs.made = certs.ca.make();
      if (!certs.made) return certs;
      certs.good = certs.ca.issue("good", "IP:127.0.0.1,DNS:media.test");
      certs.expired = certs.ca.issue("expired", "IP:127.0.0.1,DNS:media.test", true);
      certs.wrong_host = certs.ca.issue("wrong", "DNS:other.test");
      certs.self_signed = certs.ca.self_signed("self", "IP:127.0.0.1,DNS:media.test");
    }
    return certs;
  }
};

using qvtest::count_lines_with;

class HttpsPipe : public HttpPipeTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Certs::get().made) << Certs::get().ca.error();
    ASSERT_FALSE(Certs::get().good.cert.empty()) << Certs::get().ca.error();
    HttpPipeTest::SetUp();
    std::ofstream(www_.path() + "/big.flv", std::ios::binary) << big();
    std::ofstream(www_.path() + "/movie.flv", std::ios::binary) << small();
    mkdir((www_.path() + "/gz").c_str(), 0755);
    std::string packed(small().size() + 1024, '\0');
    uint32_t packed_len = 0;
    ASSERT_EQ(qv_gz_encode_buffer(small().data(), static_cast<uint32_t>(small().size()),
                                  packed.data(), static_cast<uint32_t>(packed.size()), &packed_len),
              0);
    std::ofstream(www_.path() + "/gz/movie.flv.gz", std::ios::binary)
        << packed.substr(0, packed_len);
    log_path_ = dir_.path() + "/developers.log";
    env_.set("LUMBRA_DEBUG_LOG", log_path_.c_str());
    qv_debug_log_reset();
  }
  void TearDown() override {
    HttpPipeTest::TearDown();
    env_.set("LUMBRA_DEBUG_LOG", nullptr);
    qv_debug_log_reset();
  }
  std::string ca_file() override { return Certs::get().ca.ca_file(); }
  bool start_nginx(NginxServer &nginx, const TestCert &cert) {
    nginx.tls_cert = cert.cert;
    nginx.tls_key = cert.key;
    return nginx.start(www_.path(), "/movie.flv", "sid=abc123");
  }
  std::string developers_log() { return read_whole_file(log_path_); }

  static const std::string &big() {
    static const std::string data = random_bytes(16u << 20, 21);
    return data;
  }
  static const std::string &small() {
    static const std::string data = random_bytes(300000, 23);
    return data;
  }

  TempDir www_;
  EnvGuard env_;
  std::string log_path_;
};

TEST_F(HttpsPipe, FourRangesOnOneKeepAliveConnection) {
  NginxServer nginx;
  ASSERT_TRUE(start_nginx(nginx, Certs::get().good)) << nginx.error_log();
  const uint32_t quarter = 256;  // units: 4 MiB
  start(nginx.https_url("/big.flv"), {0, quarter},
        {{quarter, quarter}, {2 * quarter, quarter}, {3 * quarter, quarter}}, big().size());
  ASSERT_EQ(run(), 0);
  ASSERT_EQ(finish(), DM_STATUS_SUCCESS);
  std::string file = finished_file();
  ASSERT_EQ(file.size(), big().size());
  EXPECT_TRUE(file == big()) << "the file differs";
  close_pipe();
  // Four requests on one connection; an address gets no SNI.
  std::istringstream log(nginx.access_log());
  std::string line, connection;
  int requests = 0;
  while (std::getline(log, line)) {
    std::string conn = line.substr(0, line.find(' '));
    if (connection.empty()) connection = conn;
    EXPECT_EQ(conn, connection) << line;
    EXPECT_NE(line.find(" 206"), std::string::npos) << line;
    ++requests;
  }
  EXPECT_EQ(requests, 4);
  EXPECT_EQ(count_lines_with(nginx.tls_log(), "- TLSv1.3 GET /big.flv HTTP/1.1 206"), 4)
      << nginx.tls_log();
}

TEST_F(HttpsPipe, HostNameIsSentAsSniAndChecked) {
  NginxServer nginx;
  ASSERT_TRUE(start_nginx(nginx, Certs::get().good)) << nginx.error_log();
  on_frame([] { ASSERT_EQ(dns_add_domain_ip("media.test", "127.0.0.1"), 0); });
  start(nginx.https_url("/gz/movie.flv", "media.test"), {0, HTTP_RANGE_ALL_UNITS});
  ASSERT_EQ(run(), 0);
  ASSERT_EQ(finish(), DM_STATUS_SUCCESS);
  EXPECT_TRUE(finished_file() == small());
  close_pipe();
  on_frame([] { dns_clear_domain(); });
  EXPECT_EQ(count_lines_with(nginx.tls_log(), "media.test TLSv1.3 GET /gz/movie.flv"), 1)
      << nginx.tls_log();
}

TEST_F(HttpsPipe, RedirectFromHttpToHttps) {
  NginxServer nginx;
  ASSERT_TRUE(start_nginx(nginx, Certs::get().good)) << nginx.error_log();
  start(nginx.url("/to-https/movie.flv"), {0, HTTP_RANGE_ALL_UNITS});
  ASSERT_EQ(run(), 0);
  ASSERT_EQ(finish(), DM_STATUS_SUCCESS);
  EXPECT_TRUE(finished_file() == small());
  close_pipe();
  const std::string log = nginx.access_log();
  EXPECT_NE(log.find("GET /to-https/movie.flv HTTP/1.1 302"), std::string::npos) << log;
  EXPECT_EQ(count_lines_with(nginx.tls_log(), "GET /movie.flv HTTP/1.1 200"), 1) << nginx.tls_log();
}

// The https server sets a cookie and sends the client to plain http: that request goes without it.
TEST_F(HttpsPipe, CookieFromHttpsIsNotSentOverHttp) {
  NginxServer nginx;
  ASSERT_TRUE(start_nginx(nginx, Certs::get().good)) << nginx.error_log();
  start(nginx.https_url("/secure-to-http/movie.flv"), {0, HTTP_RANGE_ALL_UNITS});
  ASSERT_EQ(run(), 0);
  ASSERT_EQ(finish(), DM_STATUS_SUCCESS);
  EXPECT_TRUE(finished_file() == small());
  close_pipe();
  const std::string cookies = nginx.cookies_log();
  EXPECT_EQ(count_lines_with(cookies, "GET /movie.flv HTTP/1.1 -"), 1) << cookies;
  EXPECT_EQ(count_lines_with(cookies, "sid=abc123"), 0) << cookies;
}

// The speed limit holds the cipher bytes: under 256 KiB/s the limiter lets the TLS receives go on
// its 200 ms ticks, no virtual second passes more than the refill and one block of plain bytes,
// and the file still arrives whole.
TEST_F(HttpsPipe, HeldToTheSpeedLimitOnTheInjectedClock) {
  NginxServer nginx;
  ASSERT_TRUE(start_nginx(nginx, Certs::get().good)) << nginx.error_log();
  const std::string mid = big().substr(0, 2u << 20);
  std::ofstream(www_.path() + "/mid.flv", std::ios::binary) << mid;
  on_frame([] { ASSERT_EQ(sl_set_speed_limit(256, -1), 0); });
  start(nginx.https_url("/mid.flv"), {0, HTTP_RANGE_ALL_UNITS}, {}, mid.size());
  const uint64_t kBound = 262144 + 26214 + 131072;
  const std::vector<uint64_t> per_second = bytes_per_virtual_second();
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(run(), 0);
  for (size_t i = 0; i < per_second.size(); ++i) {
    EXPECT_LE(per_second[i], kBound) << "virtual second " << i;
  }
  EXPECT_GE(per_second.size(), mid.size() / kBound);
  ASSERT_EQ(finish(), DM_STATUS_SUCCESS);
  EXPECT_TRUE(finished_file() == mid);
  on_frame([] { sl_set_speed_limit(-1, -1); });
}

struct Hostile {
  const char *name;
  int32_t code;
  const char *reason;  // a part of the logged reason
};

class HttpsHostile : public HttpsPipe, public ::testing::WithParamInterface<Hostile> {};

TEST_P(HttpsHostile, FailsTheSourceAndWritesNothing) {
  const Hostile &h = GetParam();
  const std::string kind = h.name;
  NginxServer nginx;
  CutProxy cut;
  std::string url;
  const Certs &certs = Certs::get();
  if (kind == "expired" || kind == "wrong_host" || kind == "self_signed") {
    const TestCert &cert = kind == "expired"      ? certs.expired
                           : kind == "wrong_host" ? certs.wrong_host
                                                  : certs.self_signed;
    ASSERT_FALSE(cert.cert.empty()) << certs.ca.error();
    ASSERT_TRUE(start_nginx(nginx, cert)) << nginx.error_log();
    url = nginx.https_url("/movie.flv");
  } else if (kind == "plain_http_on_tls_port") {
    ASSERT_TRUE(nginx.start(www_.path())) << nginx.error_log();
    url = "https://127.0.0.1:" + std::to_string(nginx.port()) + "/movie.flv";
  } else {
    // "cut_<bytes>": the server's answer ends after that many bytes.
    ASSERT_TRUE(start_nginx(nginx, certs.good)) << nginx.error_log();
    ASSERT_TRUE(cut.start(nginx.https_port(), std::stoul(kind.substr(4))));
    url = "https://127.0.0.1:" + std::to_string(cut.port()) + "/movie.flv";
  }
  start(url, {0, HTTP_RANGE_ALL_UNITS});
  EXPECT_EQ(run(), h.code);
  EXPECT_EQ(owner_.puts, 0u);
  on_frame([&] {
    EXPECT_TRUE(owner_.received().empty());
    // The failure is the resource's error; the connect manager retries it on its table.
    EXPECT_EQ(resource_->_base._err_code, static_cast<uint32_t>(h.code));
    EXPECT_NE(resource_->_base._state, static_cast<uint32_t>(RESOURCE_STATE_ABANDONED));
  });
  close_pipe();
  const std::string log = developers_log();
  EXPECT_EQ(count_lines_with(log, "https 127.0.0.1:"), 1) << log;
  EXPECT_NE(log.find(h.reason), std::string::npos) << log;
  // No request reached the server.
  EXPECT_EQ(count_lines_with(nginx.access_log(), "GET /movie.flv"), 0) << nginx.access_log();
}

INSTANTIATE_TEST_SUITE_P(
    Servers, HttpsHostile,
    ::testing::Values(Hostile{"expired", HTTP_ERR_TLS_CERTIFICATE, "certificate has expired"},
                      Hostile{"wrong_host", HTTP_ERR_TLS_CERTIFICATE, "mismatch"},
                      Hostile{"self_signed", HTTP_ERR_TLS_CERTIFICATE, "self"},
                      Hostile{"plain_http_on_tls_port", HTTP_ERR_TLS, "wrong version number"},
                      Hostile{"cut_1", HTTP_ERR_TLS, "during the handshake"},
                      Hostile{"cut_90", HTTP_ERR_TLS, "during the handshake"},
                      Hostile{"cut_600", HTTP_ERR_TLS, "during the handshake"}),
    [](const ::testing::TestParamInfo<Hostile> &info) { return std::string(info.param.name); });

}  // namespace http_pipe_https_test
}  // namespace
}  // namespace qvtest
