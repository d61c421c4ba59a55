// The HTTP pipe against nginx on 127.0.0.1: a 64 MiB file in four ranges on one keep-alive
// connection (hand-overs of one and of four units), a gunzipped file (chunked, ranges ignored),
// and a 302 with a cookie that the next request carries.
#include <fstream>
#include <random>
#include <sstream>

#include "common/qv_gz.h"
#include "http_pipe_fixture.h"
#include "nginx_server.h"
#include "temp_dir.h"

namespace qvtest {
namespace {

std::string random_bytes(size_t size, uint32_t seed) {
  std::string data(size, '\0');
  std::mt19937 gen(seed);
  for (size_t i = 0; i < size; i += 4) {
    uint32_t v = gen();
    memcpy(&data[i], &v, size - i < 4 ? size - i : 4);
  }
  return data;
}

class HttpPipeNginx : public HttpPipeTest, public ::testing::WithParamInterface<int32_t> {
 protected:
  void SetUp() override {
    HttpPipeTest::SetUp();
    std::ofstream(dir_.path() + "/big.flv", std::ios::binary) << big();
    std::ofstream(dir_.path() + "/movie.flv", std::ios::binary) << small();
    mkdir((dir_.path() + "/gz").c_str(), 0755);
    std::string packed(small().size() + 1024, '\0');
    uint32_t packed_len = 0;
    ASSERT_EQ(qv_gz_encode_buffer(small().data(), static_cast<uint32_t>(small().size()),
                                  packed.data(), static_cast<uint32_t>(packed.size()), &packed_len),
              0);
    std::ofstream(dir_.path() + "/gz/movie.flv.gz", std::ios::binary)
        << packed.substr(0, packed_len);
    ASSERT_TRUE(nginx_.start(dir_.path(), "/movie.flv", "sid=abc123")) << nginx_.error_log();
  }
  int32_t ranges_number() override { return GetParam(); }
  static const std::string &big() {
    static const std::string data = random_bytes(64u << 20, 7);
    return data;
  }
  static const std::string &small() {
    static const std::string data = random_bytes(300000, 11);
    return data;
  }

  TempDir dir_;
  NginxServer nginx_;
};

TEST_P(HttpPipeNginx, FourRangesOnOneKeepAliveConnection) {
  const uint32_t quarter = 1024;  // units: 16 MiB
  owner_.size = big().size();
  start(nginx_.url("/big.flv"), {0, quarter},
        {{quarter, quarter}, {2 * quarter, quarter}, {3 * quarter, quarter}});
  ASSERT_EQ(run(), 0);
  ASSERT_EQ(owner_.image.size(), big().size());
  EXPECT_TRUE(owner_.image == big()) << "the file differs";
  EXPECT_EQ(owner_.puts, 4 * quarter / static_cast<uint32_t>(GetParam()));
  close_pipe();
  // nginx logs one line per request with its connection number: four requests, one connection.
  std::istringstream log(nginx_.access_log());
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
}

TEST_P(HttpPipeNginx, GunzippedFileFromUnitZero) {
  start(nginx_.url("/gz/movie.flv"), {0, HTTP_RANGE_ALL_UNITS});
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(owner_.size, small().size());
  EXPECT_TRUE(owner_.image == small());
}

TEST_P(HttpPipeNginx, GunzippedFileFromTheMiddleIgnoresRanges) {
  owner_.size = small().size();
  start(nginx_.url("/gz/movie.flv"), {10, 4});
  EXPECT_EQ(run(), HTTP_ERR_RANGE_IGNORED);
  EXPECT_EQ(owner_.puts, 0u);
  EXPECT_EQ(http_resource_is_support_range(resource_), 0);
}

TEST_P(HttpPipeNginx, RedirectWithCookie) {
  start(nginx_.url("/redirect"), {0, HTTP_RANGE_ALL_UNITS});
  ASSERT_EQ(run(), 0);
  EXPECT_TRUE(owner_.image == small());
  EXPECT_STREQ(http_resource_get_cookies(resource_), "Cookie: sid=abc123\r\n");
  close_pipe();
  std::string log = nginx_.access_log();
  EXPECT_NE(log.find("GET /redirect HTTP/1.1 302"), std::string::npos) << log;
  EXPECT_NE(log.find("GET /movie.flv HTTP/1.1 200"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(ReceiveRanges, HttpPipeNginx, ::testing::Values(1, 4));

}  // namespace
}  // namespace qvtest
