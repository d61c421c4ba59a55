// The HTTP pipe against hostile answers from a scripted server on 127.0.0.1: each case ends with
// its code while the owner holds only bytes equal to the source.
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

class HttpPipeHostile : public HttpPipeTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(HttpPipeHostile, EndsWithItsCodeKeepingOnlySourceBytes) {
  const HostileCase c = cases()[GetParam()];
  HttpTestServer server;
  ASSERT_TRUE(server.start());
  server.set_route(c.target, c.response);
  owner_.size = c.owner_size;
  start(server.url(c.target), c.range);
  EXPECT_EQ(run(), c.code) << c.label;
  const std::string s = source();
  for (size_t i = 0; i < owner_.image.size() && i < s.size(); ++i) {
    if (owner_.image[i] != s[i] && owner_.image[i] != 0) {
      ADD_FAILURE() << c.label << ": byte " << i << " differs";
      break;
    }
  }
  EXPECT_EQ(owner_.image.size() % 16384, 0u) << c.label << ": a partial unit was handed over";
  if (c.requests != 0) EXPECT_EQ(server.requests().size(), c.requests) << c.label;
  for (const std::string &target : server.requests()) {
    EXPECT_EQ(target.find_first_of("\r\n"), std::string::npos) << c.label;
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, HttpPipeHostile, ::testing::Range<size_t>(0, 13));

}  // namespace
}  // namespace qvtest
