// The HTTP pipe against hostile answers from a scripted server on 127.0.0.1: each case ends with
// its code (or, for 0, the whole file) while the data manager holds only bytes equal to the
// source. Answers can come in pieces cut at given bytes, so that the pipe receives them apart.
// The scripted server also stands in for a carrier's WAP gateway.
#include <arpa/inet.h>

#include <cstdio>
#include <mutex>

#include "common/errcode.h"
#include "http_pipe_fixture.h"
#include "http_test_server.h"

namespace qvtest {
namespace {
namespace http_pipe_hostile_test {

struct HostileCase {
  std::string label;
  const char *target;
  std::string response;
  RANGE range;
  uint64_t owner_size;
  int32_t code;
  uint32_t requests;              // requests the server must have seen (0: not checked)
  std::vector<size_t> cuts = {};  // the response is written in pieces cut at these bytes
  // Further routes: target and whole response.
  std::vector<std::pair<std::string, std::string>> more = {};
  std::vector<std::string> targets = {};  // the targets asked for, in order (empty: not checked)
  std::string cookie = {};  // a line every request after the first carries, and the first not
  // The server keeps each connection open after its answers: the pipe itself must leave it.
  bool keep_alive = false;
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
  std::vector<HostileCase> rows = {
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
      {"404 for an escaped path",
       "/a%0D%0Ab%20c.flv",
       answer("404 Not Found", ""),
       {0, HTTP_RANGE_ALL_UNITS},
       0,
       HTTP_ERR_ENCODINGS_USED_UP,
       0},
  };
  const std::string cookie_302 =
      "HTTP/1.1 302 Found\r\nSet-Cookie: sid=abc123; path=/\r\nLocation: /c/film.mp4\r\n"
      "Content-Length: 0\r\n\r\n";
  const size_t cookie_at = cookie_302.find("Set-Cookie");
  rows.push_back({"Set-Cookie split across receives",
                  "/c/x.mp4",
                  cookie_302,
                  {0, HTTP_RANGE_ALL_UNITS},
                  0,
                  0,
                  2,
                  // inside the name, inside the value, between its CR and LF
                  {cookie_at + 7, cookie_302.find("abc"), cookie_302.find("\r\nLocation") + 1},
                  {{"/c/film.mp4", answer("200 OK\r\nContent-Length: " + len, s)}},
                  {"/c/x.mp4", "/c/film.mp4"},
                  "\r\nCookie: sid=abc123; path=/\r\n"});
  rows.push_back(
      {"relative Location chain",
       "/a/x.mp4",
       answer("302 Found\r\nLocation: sub/c.mp4\r\nContent-Length: 0", ""),
       {0, HTTP_RANGE_ALL_UNITS},
       0,
       0,
       3,
       {},
       {{"/a/sub/c.mp4", answer("302 Found\r\nLocation: ../d.mp4\r\nContent-Length: 0", "")},
        {"/a/d.mp4", answer("200 OK\r\nContent-Length: " + len, s)}},
       {"/a/x.mp4", "/a/sub/c.mp4", "/a/d.mp4"}});
  // A chunked body whose size lines (with extensions) are cut at every byte, and the same body
  // with a second size line too long.
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string first = head + "4100;name=x\r\n" + s.substr(0, 0x4100);
  const std::string good = first + "\r\n7f00;e=1\r\n" + s.substr(0x4100) + "\r\n0\r\n\r\n";
  const std::string bad = first + "\r\n000000007f00\r\n" + s.substr(0x4100) + "\r\n0\r\n\r\n";
  const auto cut_row = [&](std::string label, const std::string &body, int32_t code, size_t cut) {
    rows.push_back(
        {std::move(label), "/k.flv", body, {0, HTTP_RANGE_ALL_UNITS}, 0, code, 1, {cut}});
  };
  for (size_t k = 0; k < 13; ++k) {  // "4100;name=x\r\n", and the cut before it
    cut_row("chunk-size line cut at byte " + std::to_string(k) + " of the first", good, 0,
            head.size() + k);
  }
  for (size_t k = 1; k < 12; ++k) {  // "\r\n7f00;e=1\r\n"
    cut_row("chunk-size line cut at byte " + std::to_string(k) + " of the second", good, 0,
            first.size() + k);
  }
  for (size_t k = 1; k < 16; ++k) {  // "\r\n000000007f00\r\n"
    cut_row("too long chunk-size line cut at byte " + std::to_string(k), bad, HTTP_ERR_BAD_CHUNKED,
            first.size() + k);
  }
  return rows;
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
  HttpTestServer::Reply reply;
  reply.bytes = c.response;
  reply.cuts = c.cuts;
  reply.keep_alive = c.keep_alive;
  server.set_reply(c.target, reply);
  for (const auto &[target, response] : c.more) {
    server.set_reply(target, {response, {}, 0, std::string::npos, c.keep_alive});
  }
  start(server.url(c.target), c.range, {}, c.owner_size);
  EXPECT_EQ(run(), c.code) << c.label;
  if (c.code == 0) {
    EXPECT_EQ(finish(), DM_STATUS_SUCCESS) << c.label;
    EXPECT_TRUE(finished_file() == source()) << c.label << ": the file differs";
  } else {
    expect_only_source_bytes(c.label.c_str(), source());
  }
  if (c.requests != 0) {
    EXPECT_EQ(server.requests().size(), c.requests) << c.label;
  }
  if (!c.targets.empty()) {
    EXPECT_EQ(server.requests(), c.targets) << c.label;
  }
  const std::vector<std::string> whole = server.whole_requests();
  for (size_t i = 0; i < whole.size() && !c.cookie.empty(); ++i) {
    EXPECT_EQ(whole[i].find(c.cookie) != std::string::npos, i > 0) << c.label << ": request " << i;
  }
  for (const std::string &target : server.requests()) {
    EXPECT_EQ(target.find_first_of("\r\n"), std::string::npos) << c.label;
  }
}

// A body cut by a close after two and a half units, sent at once with the close: the two whole
// units read before the close reach the data manager before the pipe hears of the close, and
// nothing but the source's bytes of those units is written.
TEST_F(HttpPipeTest, UnitsReadBeforeACloseMidBodyAreHandedOver) {
  const std::string s = http_pipe_hostile_test::source();
  HttpTestServer server;
  ASSERT_TRUE(server.start());
  HttpTestServer::Reply reply;
  reply.bytes = http_pipe_hostile_test::answer(
      "206 Partial\r\nContent-Range: bytes 0-49151/49152\r\nContent-Length: 49152",
      s.substr(0, 40000));
  server.set_reply("/cut.flv", reply);
  start(server.url("/cut.flv"), {0, 3}, {}, s.size());
  EXPECT_EQ(run(), HTTP_ERR_PEER_CLOSED);
  std::vector<RANGE> units;
  on_frame([&] { units = owner_.received(); });
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0].index, 0u);
  EXPECT_EQ(units[0].num, 2u);
  close_pipe();
  stop_data_manager();
  // Units taken but still buffered when the data manager stopped are not written: zero there.
  const std::string file = read_whole_file(path_ + name_ + ".qz");
  for (size_t i = 0; i < file.size(); ++i) {
    if (file[i] != 0 && (i >= 32768 || file[i] != s[i])) {
      ADD_FAILURE() << "byte " << i << " of the data file is not the source's";
      break;
    }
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

// On a WAP network every request goes to the carrier's gateway in the WAP form (absolute target,
// X-Online-Host and no Host, Connection: close) and asks for at most 18 units; the gateway serves
// the ranges itself and the file arrives whole through the data manager.
TEST_F(HttpPipeTest, WapGatewayServesEighteenUnitPieces) {
  std::string file(50 * 16384 + 1000, '\0');
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i * 13 + i / 16384);
  const std::string url = "http://far.example.test:8080/film.flv";
  std::mutex lock;
  std::vector<std::string> wrong;
  std::vector<std::pair<uint64_t, uint64_t>> asked;  // inclusive byte ranges
  HttpTestServer gateway;
  ASSERT_TRUE(gateway.start());
  gateway.set_handler([&](const std::string &request) {
    std::lock_guard<std::mutex> guard(lock);
    const auto fail = [&](const std::string &why) {
      wrong.push_back(why + ":\n" + request);
      HttpTestServer::Reply reply;
      reply.bytes = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      return reply;
    };
    if (request.rfind("GET " + url + " HTTP/1.1\r\n", 0) != 0) return fail("request line");
    if (request.find("\r\nX-Online-Host: far.example.test:8080\r\n") == std::string::npos) {
      return fail("no X-Online-Host");
    }
    if (request.find("\r\nHost:") != std::string::npos) return fail("a Host line");
    if (request.find("\r\nConnection: close\r\n") == std::string::npos ||
        request.find("User-Agent") != std::string::npos) {
      return fail("not the WAP connection lines");
    }
    unsigned long long from = 0, to = 0;
    const size_t range_at = request.find("\r\nRange: bytes=");
    if (range_at == std::string::npos ||
        sscanf(request.c_str() + range_at, "\r\nRange: bytes=%llu-%llu", &from, &to) != 2 ||
        from > to || to >= file.size()) {
      return fail("no closed range within the file");
    }
    asked.emplace_back(from, to);
    HttpTestServer::Reply reply;
    reply.bytes = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) +
                  "-" + std::to_string(to) + "/" + std::to_string(file.size()) +
                  "\r\nContent-Length: " + std::to_string(to - from + 1) +
                  "\r\nConnection: close\r\n\r\n" + file.substr(from, to - from + 1);
    return reply;
  });
  qv_set_carrier_gateways(htonl(0x7F000001), htonl(0x7F000001), 0, gateway.port());
  qv_set_net_type(QV_NET_TYPE_CELLULAR | QV_NET_TYPE_WAP_BIT);
  start(url, {0, HTTP_RANGE_ALL_UNITS});
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(finish(), DM_STATUS_SUCCESS);
  EXPECT_TRUE(finished_file() == file) << "the file differs";
  std::lock_guard<std::mutex> guard(lock);
  for (const std::string &why : wrong) ADD_FAILURE() << why;
  // Pieces of 18 units in turn, the last one up to the end of the file.
  ASSERT_EQ(asked.size(), 3u);
  for (size_t i = 0; i < asked.size(); ++i) {
    EXPECT_EQ(asked[i].first, i * 18 * 16384) << "piece " << i;
    EXPECT_LE(asked[i].second - asked[i].first + 1, 18u * 16384) << "piece " << i;
  }
  EXPECT_EQ(asked.back().second, file.size() - 1);
  EXPECT_EQ(gateway.connections(), asked.size());
  EXPECT_EQ(TestResolver::get().total_calls(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Answers, HttpPipeHostile, ::testing::Range<size_t>(0, cases().size()));

}  // namespace http_pipe_hostile_test
}  // namespace
}  // namespace qvtest
