// Downloads whose only source keeps failing, on an injected clock: a server that answers 500,
// 404 or 410 to every request, a redirect loop, a header too long, and a port that never opens.
// Each is tried on the connect manager's schedule (the first attempt and the origin's ten
// retries, one each cycle) and then fails with that source's error, leaving no file; it never sits
// running with no request. A source that comes back while it is still being tried serves the
// whole file.
#include <functional>
#include <vector>

#include "connect_manager/connect_manager.h"
#include "engine_fixture.h"

namespace enginetest {
namespace {
namespace engine_failing_source_test {

class FailingSourceTest : public OnEngineClock<EngineTest> {
 protected:
  // Server pipes of the task not yet failed (the connecting and working lists hold failed pipes
  // until the next cycle); -1 when the task is gone.
  int live_pipes(uint32_t id) {
    int live = -1;
    on_engine([&] {
      ENGINE_TASK *t = nullptr;
      if (tm_get_task_by_id(id, &t) != 0) return;
      live = 0;
      CONNECT_MANAGER *cm = &t->_connect_manager;
      for (LIST *l : {&cm->_connecting_server_pipe_list, &cm->_working_server_pipe_list})
        for (LIST_NODE *n = LIST_BEGIN(*l); n != LIST_END(*l); n = LIST_NEXT(n))
          if (static_cast<PIPE_INFO *>(n->_data)->_state != PIPE_STATE_FAILED) ++live;
    });
    return live;
  }
  engine_task_info info(uint32_t id) {
    engine_task_info i{};
    EXPECT_EQ(vz_get_task_info(id, &i), 0);
    return i;
  }
  // One second of injected time, then (real time, at most two seconds) until every pipe the
  // cycle opened has met its failure, so that no cycle sees a pipe between its connect and its
  // answer.
  void step_failing(uint32_t id) {
    advance(1000);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (live_pipes(id) > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Seconds of injected time, each with a little real time for the sockets, until the task ends
  // (at most five minutes); its last record.
  engine_task_info run_to_end(uint32_t id) {
    engine_task_info end{};
    for (int s = 0; s < 300; ++s) {
      advance(1000);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      end = info(id);
      if (end._state != PT_STATE_RUNNING) break;
    }
    return end;
  }
  size_t requests(const std::string &prefix) {
    size_t count = 0;
    std::istringstream log(nginx_.access_log());
    for (std::string line; std::getline(log, line);)
      count += line.find(" GET " + prefix) != std::string::npos;
    return count;
  }
  size_t switch_requests() { return requests("/switch/"); }
};

TEST_F(FailingSourceTest, ASourceThatAlwaysFailsIsTriedOnScheduleThenFailsTheTask) {
  spill(www_ + "/film.bin", make_data(1 << 20, 5));
  ASSERT_TRUE(start_nginx());
  nginx_.answer_500(true);
  // A port that refuses: a test server's, stopped and left closed.
  qvtest::HttpTestServer gone;
  ASSERT_TRUE(gone.start());
  const std::string closed = gone.url("/film.bin");
  gone.stop();
  // A server whose answers no retry mends: a redirect to itself, a header over 1,023 bytes.
  qvtest::HttpTestServer odd;
  ASSERT_TRUE(odd.start());
  odd.set_handler([&](const std::string &request) {
    qvtest::HttpTestServer::Reply r;
    if (request.find("GET /loop.bin") == 0) {
      r.bytes = qvtest::HttpTestServer::redirect_response(302, odd.url("/loop.bin"));
    } else {
      r.bytes = "HTTP/1.1 200 OK\r\nX-Padding: " + std::string(1100, 'p') +
                "\r\nContent-Length: 4\r\n\r\nfilm";
    }
    return r;
  });
  auto odd_requests = [&](const char *target) {
    size_t count = 0;
    for (const std::string &r : odd.requests()) count += r.rfind(target, 0) == 0;
    return count;
  };
  struct Case {
    const char *what;
    std::string url;
    int32_t failure;                // 0: the socket's own error
    std::function<size_t()> count;  // requests that reached the server, when it logs them
    size_t per_attempt;             // requests of one attempt
  } cases[] = {
      {"a server answering 500", nginx_.url("/switch/film.bin"), 500,
       [&] { return switch_requests(); }, 1},
      {"404", nginx_.url("/missing/film.bin"), 404, [&] { return requests("/missing/"); }, 1},
      {"410", nginx_.url("/gone/film.bin"), 410, [&] { return requests("/gone/"); }, 1},
      {"a redirect loop", odd.url("/loop.bin"), 9237, [&] { return odd_requests("/loop.bin"); },
       11},
      {"a header over 1,023 bytes", odd.url("/long.bin"), 9217,
       [&] { return odd_requests("/long.bin"); }, 1},
      {"a port that never opens", closed, 0, nullptr, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = c.count ? c.count() : 0;
    uint32_t id = 0;
    ASSERT_EQ(create_by_url(c.url, "film.bin", &id), 0);
    ASSERT_EQ(vz_start_task(id), 0);
    // The first attempt and ten retries, one a dispatcher cycle (2 s): running all along, and
    // failed within a few cycles of the last.
    uint32_t seconds = 0;
    std::vector<size_t> attempts_at;  // requests so far, each injected second
    while (info(id)._state == PT_STATE_RUNNING && seconds < 120) {
      step_failing(id);
      ++seconds;
      if (c.count) attempts_at.push_back(c.count() - before);
    }
    engine_task_info end = info(id);
    EXPECT_EQ(end._state, static_cast<uint32_t>(PT_STATE_FAILED)) << "after " << seconds << " s";
    EXPECT_GE(seconds, 20u);
    EXPECT_LE(seconds, 30u);
    const uint32_t error = origin_error(id);
    EXPECT_NE(error, 0u);
    EXPECT_EQ(end._failure_code, static_cast<int32_t>(error));
    if (c.failure != 0) {
      EXPECT_EQ(end._failure_code, c.failure);
    }
    if (c.count) {
      EXPECT_EQ(c.count() - before, 11 * c.per_attempt);
      // No more than one attempt a cycle: by the tenth second at most five.
      ASSERT_GE(attempts_at.size(), 10u);
      EXPECT_LE(attempts_at[9], 6 * c.per_attempt);
    }
    // Nothing was written for it.
    EXPECT_TRUE(std::filesystem::is_empty(out_)) << c.what;
    finish(id);
  }
}

// The server answers 500 to the first attempts and then serves again, well inside the origin's
// retries: the download finishes with the file as the server holds it.
TEST_F(FailingSourceTest, ASourceThatComesBackInTimeServesTheWholeFile) {
  const std::string data = make_data(3 << 20, 6);
  spill(www_ + "/film.bin", data);
  ASSERT_TRUE(start_nginx());
  nginx_.answer_500(true);
  uint32_t id = 0;
  ASSERT_EQ(create_by_url(nginx_.url("/switch/film.bin"), "film.bin", &id), 0);
  ASSERT_EQ(vz_start_task(id), 0);
  for (int s = 0; s < 60 && switch_requests() < 4; ++s) step_failing(id);
  ASSERT_EQ(switch_requests(), 4u);
  ASSERT_EQ(info(id)._state, static_cast<uint32_t>(PT_STATE_RUNNING));
  nginx_.answer_500(false);
  engine_task_info end = run_to_end(id);
  EXPECT_EQ(end._state, static_cast<uint32_t>(PT_STATE_SUCCESS)) << end._failure_code;
  finish(id);
  EXPECT_TRUE(slurp(out_ + "film.bin") == data) << "the file differs";
}

// A server that served part of the file and then went away for longer than the origin's
// retries: the download keeps trying it (the connect manager takes the discarded origin back
// every few cycles, the task having had a speed to fall below) and finishes once it is back.
TEST_F(FailingSourceTest, ASourceGoneLongAfterServingIsStillTriedAndFinishesTheFile) {
  const std::string data = make_data(2 << 20, 7);
  spill(www_ + "/film.bin", data);
  ASSERT_TRUE(start_nginx());
  uint32_t id = 0;
  ASSERT_EQ(create_by_url(nginx_.url("/rate/65536/film.bin"), "film.bin", &id), 0);
  ASSERT_EQ(vz_start_task(id), 0);
  for (int s = 0; s < 600 && info(id)._downloaded_low < (256u << 10); ++s) {
    advance(100);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(info(id)._downloaded_low, 256u << 10);
  nginx_.stop();
  // Two minutes without the server: well past the first attempt and ten retries.
  uint32_t failures = 0;
  for (int s = 0; s < 120; ++s) {
    step_failing(id);
    ASSERT_EQ(info(id)._state, static_cast<uint32_t>(PT_STATE_RUNNING)) << "after " << s << " s";
    on_engine([&] {
      ENGINE_TASK *t = nullptr;
      if (tm_get_task_by_id(id, &t) == 0 && t->_data_manager._origin_res != nullptr)
        failures = t->_data_manager._origin_res->_retry_count;
    });
  }
  // Its failures go on being counted past the ten retries: it is still being tried.
  EXPECT_GT(failures, 12u);
  ASSERT_TRUE(nginx_.restart()) << nginx_.error_log();
  engine_task_info end = run_to_end(id);
  EXPECT_EQ(end._state, static_cast<uint32_t>(PT_STATE_SUCCESS)) << end._failure_code;
  finish(id);
  EXPECT_TRUE(slurp(out_ + "film.bin") == data) << "the file differs";
}

}  // namespace engine_failing_source_test
}  // namespace
}  // namespace enginetest
