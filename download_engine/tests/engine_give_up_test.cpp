// Tasks that can never succeed end: a source with a wrong or suspicious file size (a body that
// keeps ending short at the same byte, a page where a film was expected) is unusable at once,
// and a task with every source unusable fails with that error. Every other failure keeps its
// retries; a streaming task ends once those have run out (a download too when nothing will try
// them again: engine_failing_source_test.cpp, which also holds 404, 410, redirect loops and
// headers too long).
#include <chrono>
#include <thread>

#include "engine_fixture.h"
#include "http_test_server.h"
#include "vod_data_manager/vdm_engine.h"

namespace enginetest {
namespace {
namespace engine_give_up_test {

using qvtest::HttpTestServer;

using EngineGiveUpTest = EngineHttpServerTest;

std::string answer(const std::string &status, const std::string &headers, const std::string &body) {
  return "HTTP/1.1 " + status + "\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(EngineGiveUpTest, AWrongFileSizeFailsTheTaskAtOnce) {
  const std::string film = make_data(1 << 20, 3);
  struct Case {
    const char *what;
    const char *target;
    HttpTestServer::Handler handler;
    int32_t failure;
  } cases[] = {
      {"a Content-Length larger than the body, then close", "/short.mp4",
       [&](const std::string &) {
         HttpTestServer::Reply r;
         r.bytes = "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: " +
                   std::to_string(2 * film.size()) + "\r\n\r\n" + film;
         return r;
       },
       9247},
      {"an HTML error page for a media URL", "/page.flv",
       [&](const std::string &) {
         return HttpTestServer::Reply{
             answer("200 OK", "Content-Type: text/html\r\n",
                    "<!DOCTYPE html><html><body>Sorry, this film is gone." +
                        std::string(2000, ' ') + "</body></html>"),
             {},
             20};
       },
       9247},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    server_.set_handler(c.handler);
    const size_t before = server_.requests().size();
    uint32_t id = 0;
    ASSERT_EQ(create_by_url(server_.url(c.target), "", &id), 0);
    ASSERT_EQ(vz_start_task(id), 0);
    // The origin's retries with their pauses are far inside this; the idle rule on Wi-Fi was
    // not (999,999 cycles).
    engine_task_info info = wait_end(id, 90);
    EXPECT_EQ(info._state, static_cast<uint32_t>(PT_STATE_FAILED));
    EXPECT_EQ(info._failure_code, c.failure);
    // A few requests, not one more every cycle.
    EXPECT_LE(server_.requests().size() - before, 30u);
    finish(id);
  }
}

// A server that closes every connection before it answers, or after a header only: the
// connection is what fails, and it may heal. The task keeps trying past the ordinary retries.
TEST_F(EngineGiveUpTest, AConnectionThatFailsKeepsItsRetries) {
  server_.set_handler([](const std::string &) {
    HttpTestServer::Reply r;
    r.bytes = "HTTP/1.1 503 Busy\r\n";
    r.close_at = 0;
    return r;
  });
  uint32_t id = 0;
  ASSERT_EQ(create_by_url(server_.url("/flaky.mp4"), "", &id), 0);
  ASSERT_EQ(vz_start_task(id), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (server_.connections() < 6 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GE(server_.connections(), 6u);
  engine_task_info info{};
  ASSERT_EQ(vz_get_task_info(id, &info), 0);
  EXPECT_EQ(info._state, static_cast<uint32_t>(PT_STATE_RUNNING)) << info._failure_code;
  finish(id);
}

// Streamed tasks, which a player waits on: once the origin's retries have run out (three here,
// from the settings store) the task fails instead of waiting for ever.
class StreamingGiveUpTest : public EngineGiveUpTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(vz_os_init(), 0);
    ASSERT_EQ(settings_initialize(), 0);
    settings_set_int_item("connect_manager.max_orgin_res_retry_times", 3);
    ASSERT_EQ(vdm_register_engine_handlers(), 0);
    EngineGiveUpTest::SetUp();
  }
  void TearDown() override {
    EngineGiveUpTest::TearDown();
    vdm_unregister_engine_handlers();
    settings_set_int_item("connect_manager.max_orgin_res_retry_times", 10);
    vz_os_uninit();
  }
};

TEST_F(StreamingGiveUpTest, AStreamWhoseOriginRunsOutOfRetriesFails) {
  // A port that refuses: the listening server is stopped and its port left closed.
  HttpTestServer gone;
  ASSERT_TRUE(gone.start());
  const std::string url = gone.url("/film.mp4");
  gone.stop();
  uint32_t id = 0;
  ASSERT_EQ(create_by_url(url, "film.mp4", &id), 0);
  ASSERT_EQ(vz_start_task(id), 0);
  // The first read makes it a streaming task.
  std::string got(4096, '\0');
  const auto started = std::chrono::steady_clock::now();
  EXPECT_NE(vz_vod_read_file(id, 0, got.size(), got.data(), 1), 0);
  engine_task_info info = wait_end(id, 120);
  EXPECT_EQ(info._state, static_cast<uint32_t>(PT_STATE_FAILED));
  EXPECT_NE(info._failure_code, 0);
  // Three retries 2, 4 and 6 s apart, and a few seconds more.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  finish(id);
}

TEST_F(StreamingGiveUpTest, AStreamWhoseOnlyAddressAnswers404FailsOnceItsRetriesRunOut) {
  server_.set_handler([](const std::string &) {
    return HttpTestServer::Reply{answer("404 Not Found", "", "no"), {}, 20};
  });
  uint32_t id = 0;
  ASSERT_EQ(create_by_url(server_.url("/dead.mp4"), "dead.mp4", &id), 0);
  ASSERT_EQ(vz_start_task(id), 0);
  std::string got(4096, '\0');
  EXPECT_NE(vz_vod_read_file(id, 0, got.size(), got.data(), 1), 0);
  engine_task_info info = wait_end(id, 60);
  EXPECT_EQ(info._state, static_cast<uint32_t>(PT_STATE_FAILED));
  EXPECT_EQ(info._failure_code, 404);
  // The first attempt and the three retries of this fixture's settings.
  EXPECT_EQ(server_.requests().size(), 4u);
  finish(id);
}

}  // namespace engine_give_up_test
}  // namespace
}  // namespace enginetest
