// A slow server that does not honour ranges: one that answers every request with the whole file
// (200), and one that answers 206 from another byte than asked. The task reads the file on from
// where its pipe stands and completes it with a few requests.
#include <chrono>

#include "engine_fixture.h"
#include "http_test_server.h"

namespace enginetest {
namespace {
namespace engine_range_ignored_test {

using qvtest::HttpTestServer;

// The reply written at about 512 KiB/s: 32 KiB pieces, 62 ms apart.
HttpTestServer::Reply slowly(const std::string &head, const std::string &body) {
  HttpTestServer::Reply r;
  r.bytes = head + body;
  for (size_t at = head.size() + (32u << 10); at < r.bytes.size(); at += 32u << 10)
    r.cuts.push_back(at);
  r.pause_ms = 62;
  return r;
}

using EngineRangeIgnoredTest = EngineHttpServerTest;

TEST_F(EngineRangeIgnoredTest, ASlowServerIgnoringRangesCompletesTheFile) {
  const std::string film = make_data(3u << 20, 11);
  const std::string total = std::to_string(film.size());
  struct Case {
    const char *what;
    std::string head;
  } cases[] = {
      {"200 with the whole file to every request",
       "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + total +
           "\r\n\r\n"},
      {"206 from byte 0 whatever was asked",
       "HTTP/1.1 206 Partial Content\r\nContent-Type: application/octet-stream\r\n"
       "Accept-Ranges: bytes\r\nContent-Range: bytes 0-" +
           std::to_string(film.size() - 1) + "/" + total + "\r\nContent-Length: " + total +
           "\r\n\r\n"},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    server_.set_handler([&](const std::string &) { return slowly(c.head, film); });
    const size_t before = server_.requests().size();
    const std::string name = "film" + std::to_string(++n) + ".bin";
    uint32_t id = 0;
    ASSERT_EQ(create_by_url(server_.url("/" + name), name, &id), 0);
    ASSERT_EQ(vz_start_task(id), 0);
    engine_task_info info = wait_end(id, 120);
    EXPECT_EQ(info._state, static_cast<uint32_t>(PT_STATE_SUCCESS)) << info._failure_code;
    finish(id);
    EXPECT_TRUE(slurp(out_ + name) == film) << "the file differs";
    EXPECT_LE(server_.requests().size() - before, 6u);
  }
}

}  // namespace engine_range_ignored_test
}  // namespace
}  // namespace enginetest
