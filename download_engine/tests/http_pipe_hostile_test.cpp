// The HTTP pipe against hostile answers from a scripted server on 127.0.0.1: each case ends with
// its code while the data manager holds only bytes equal to the source.
#include <arpa/inet.h>

#include "common/errcode.h"
#include "http_pipe_fixture.h"
#include "http_test_server.h"

namespace qvtest {
namespace {

struct HostileCase {
  const char *label;
  const char *target;
  std::string response;
  RANGE range;
  uint64_t owner_size;
  int32_t code;
  uint32_t requests;  // requests the server must have seen (0: not checked)
};

std::string source() {
  std::string data(3 * 16384, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
  return data;
}

std::string answer(const std::string &head, const std::string &body) {
  return "HTTP/1.1 " + head + "\r\n\r\n" + body;
}

std::vector<HostileCase> cases() {
  const std::string s = source();
  const std::string len = std::to_string(s.size());
  return {
      {"header over 1023 bytes",
       "/big.flv",
       answer("200 OK\r\nX-Pad: " + std::string(1100, 'p'), s),
       {0, 3},
       0,
       HTTP_ERR_HEADER_TOO_LONG,
       0},
      {"chunk-size line too long",
       "/c.flv",
       answer("200 OK\r\nTransfer-Encoding: chunked", "000000000010\r\n" + s.substr(0, 16)),
       {0, HTTP_RANGE_ALL_UNITS},
       0,
       HTTP_ERR_BAD_CHUNKED,
       0},
      {"chunked body cut by a close",
       "/c.flv",
       answer("200 OK\r\nTransfer-Encoding: chunked", "4100\r\n" + s.substr(0, 0x4100)),
       {0, HTTP_RANGE_ALL_UNITS},
       0,
       HTTP_ERR_PEER_CLOSED,
       0},
      {"HTML page for a media file",
       "/m.flv",
       answer("200 OK\r\nContent-Type: text/html\r\nContent-Length: 40",
              "<!DOCTYPE html><html>nothing</html>    "),
       {0, 3},
       0,
       HTTP_ERR_BAD_FILE_SIZE,
       0},
      {"Content-Range total of 0",
       "/m.flv",
       answer("206 Partial\r\nContent-Range: bytes 0-99/0\r\nContent-Length: 100",
              s.substr(0, 100)),
       {0, 3},
       0,
       HTTP_ERR_BAD_FILE_SIZE,
       0},
      {"600 bytes for a 2 MB task",
       "/m.flv",
       answer("200 OK\r\nContent-Length: 600", s.substr(0, 600)),
       {0, HTTP_RANGE_ALL_UNITS},
       2000000,
       HTTP_ERR_BAD_FILE_SIZE,
       0},
      {"Content-Length beyond the file",
       "/m.flv",
       answer("206 Partial\r\nContent-Range: bytes 16384-49151/49152\r\nContent-Length: 40000",
              s.substr(16384)),
       {1, 2},
       49152,
       HTTP_ERR_RANGE_IGNORED,
       0},
      {"Content-Length short",
       "/m.flv",
       answer("206 Partial\r\nContent-Range: bytes 16384-49151/49152\r\nContent-Length: 100",
              s.substr(16384, 100)),
       {1, 2},
       49152,
       HTTP_ERR_BAD_FILE_SIZE,
       0},
      {"206 starting elsewhere",
       "/m.flv",
       answer("206 Partial\r\nContent-Range: bytes 0-32767/49152\r\nContent-Length: 32768",
              s.substr(0, 32768)),
       {1, 2},
       49152,
       HTTP_ERR_RANGE_IGNORED,
       0},
      {"200 to a range from the middle",
       "/m.flv",
       answer("200 OK\r\nContent-Length: " + len, s),
       {1, 2},
       0,
       HTTP_ERR_RANGE_IGNORED,
       0},
      {"redirect loop",
       "/loop.flv",
       answer("302 Found\r\nLocation: /loop.flv", ""),
       {0, HTTP_RANGE_ALL_UNITS},
       0,
       HTTP_ERR_BAD_REDIRECT,
       HTTP_MAX_REDIRECTS + 1},
      {"Location to https",
       "/s.flv",
       answer("302 Found\r\nLocation: https://127.0.0.1/s.flv", ""),
       {0, HTTP_RANGE_ALL_UNITS},
       0,
       HTTP_ERR_BAD_URL,
       1},
      {"404 for an escaped path",
       "/a%0D%0Ab%20c.flv",
       answer("404 Not Found", ""),
       {0, HTTP_RANGE_ALL_UNITS},
       0,
       HTTP_ERR_ENCODINGS_USED_UP,
       0},
  };
}

class HttpPipeHostile : public HttpPipeTest, public ::testing::WithParamInterface<size_t> {
 protected:
  // Closes the pipe and stops the data manager; the units it took are whole units of the source
  // and its data file holds the source's bytes there and nothing anywhere else.
  void expect_only_source_bytes(const char *label, const std::string &s) {
    std::vector<RANGE> units;
    on_frame([&] { units = owner_.received(); });
    close_pipe();
    stop_data_manager();
    std::string file = read_whole_file(path_ + name_ + ".qz");
    std::string want(file.size(), '\0');
    for (const RANGE &r : units) {
      uint64_t at = static_cast<uint64_t>(r.index) * 16384;
      uint64_t end = std::min<uint64_t>(at + static_cast<uint64_t>(r.num) * 16384, s.size());
      ASSERT_LT(at, s.size()) << label << ": units beyond the source";
      if (want.size() < end) want.resize(end, '\0');
      want.replace(at, end - at, s, at, end - at);
    }
    for (size_t i = 0; i < file.size(); ++i) {
      // Units taken but still buffered when the task stopped are not written: zero there.
      if (file[i] != 0 && (i >= want.size() || file[i] != want[i])) {
        ADD_FAILURE() << label << ": byte " << i << " of the data file is not the source's";
        break;
      }
    }
  }
};

TEST_P(HttpPipeHostile, EndsWithItsCodeKeepingOnlySourceBytes) {
  const HostileCase c = cases()[GetParam()];
  HttpTestServer server;
  ASSERT_TRUE(server.start());
  server.set_route(c.target, c.response);
  start(server.url(c.target), c.range, {}, c.owner_size);
  EXPECT_EQ(run(), c.code) << c.label;
  expect_only_source_bytes(c.label, source());
  if (c.requests != 0) {
    EXPECT_EQ(server.requests().size(), c.requests) << c.label;
  }
  for (const std::string &target : server.requests()) {
    EXPECT_EQ(target.find_first_of("\r\n"), std::string::npos) << c.label;
  }
}

// On a WAP network a gateway page refusing the request (403) fails the pipe with 403; the 32nd
// refusal in a row sets the engine's critical error 1728.
TEST_F(HttpPipeTest, WapGatewayRefusalsSetTheCriticalError) {
  HttpTestServer gateway;
  ASSERT_TRUE(gateway.start());
  const std::string url = "http://far.example.test/film.flv";
  gateway.set_route(url,
                    "HTTP/1.1 403 Forbidden\r\nContent-Type: text/vnd.wap.wml\r\n"
                    "Content-Length: 0\r\n\r\n");
  qv_set_carrier_gateways(htonl(0x7F000001), htonl(0x7F000001), 0, gateway.port());
  qv_set_net_type(QV_NET_TYPE_CELLULAR | QV_NET_TYPE_WAP_BIT);
  start(url, {0, HTTP_RANGE_ALL_UNITS});
  for (uint32_t round = 1; round <= HTTP_GATEWAY_REFUSALS; ++round) {
    if (round > 1) restart_pipe(url, {0, HTTP_RANGE_ALL_UNITS});
    ASSERT_EQ(run(), 403) << "round " << round;
    EXPECT_EQ(get_critical_error(), round < HTTP_GATEWAY_REFUSALS ? 0 : 1728) << "round " << round;
  }
  EXPECT_EQ(gateway.requests().size(), HTTP_GATEWAY_REFUSALS);
  EXPECT_EQ(TestResolver::get().total_calls(), 0u);
  set_critical_error(0);
}

INSTANTIATE_TEST_SUITE_P(Answers, HttpPipeHostile, ::testing::Range<size_t>(0, cases().size()));

}  // namespace
}  // namespace qvtest
