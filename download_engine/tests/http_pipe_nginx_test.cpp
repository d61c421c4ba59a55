// The HTTP pipe against nginx on 127.0.0.1, writing through the data manager into its data file:
// a 64 MiB file in four ranges on one keep-alive connection (hand-overs of one and of four units),
// a gunzipped file (chunked, ranges ignored), and a 302 with a cookie that the next request
// carries. Each finished file is compared byte for byte with the served one.
#include <fstream>
#include <random>
#include <sstream>

#include "common/qv_gz.h"
#include "http_pipe_fixture.h"
#include "nginx_server.h"
#include "socket_proxy/speed_limit.h"
#include "temp_dir.h"

namespace qvtest {
namespace {
namespace http_pipe_nginx_test {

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
    std::ofstream(www_.path() + "/big.flv", std::ios::binary) << big();
    std::ofstream(www_.path() + "/movie.flv", std::ios::binary) << small();
    std::ofstream(www_.path() + "/mid.flv", std::ios::binary) << mid();
    mkdir((www_.path() + "/gz").c_str(), 0755);
    std::string packed(small().size() + 1024, '\0');
    uint32_t packed_len = 0;
    ASSERT_EQ(qv_gz_encode_buffer(small().data(), static_cast<uint32_t>(small().size()),
                                  packed.data(), static_cast<uint32_t>(packed.size()), &packed_len),
              0);
    std::ofstream(www_.path() + "/gz/movie.flv.gz", std::ios::binary)
        << packed.substr(0, packed_len);
    ASSERT_TRUE(nginx_.start(www_.path(), "/movie.flv", "sid=abc123")) << nginx_.error_log();
  }
  int32_t ranges_number() override { return GetParam(); }
  static const std::string &big() {
    static const std::string data = random_bytes(64u << 20, 7);
    return data;
  }
  static const std::string &mid() {
    static const std::string data = random_bytes(2u << 20, 13);
    return data;
  }
  static const std::string &small() {
    static const std::string data = random_bytes(300000, 11);
    return data;
  }

  TempDir www_;
  NginxServer nginx_;
};

TEST_P(HttpPipeNginx, FourRangesOnOneKeepAliveConnection) {
  const uint32_t quarter = 1024;  // units: 16 MiB
  start(nginx_.url("/big.flv"), {0, quarter},
        {{quarter, quarter}, {2 * quarter, quarter}, {3 * quarter, quarter}}, big().size());
  ASSERT_EQ(run(), 0);
  ASSERT_EQ(finish(), DM_STATUS_SUCCESS);
  std::string file = finished_file();
  ASSERT_EQ(file.size(), big().size());
  EXPECT_TRUE(file == big()) << "the file differs";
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
  ASSERT_EQ(finish(), DM_STATUS_SUCCESS);
  on_frame([&] { EXPECT_EQ(dm_get_file_size(&owner_.dm), small().size()); });
  EXPECT_TRUE(finished_file() == small());
}

TEST_P(HttpPipeNginx, GunzippedFileFromTheMiddleIgnoresRanges) {
  start(nginx_.url("/gz/movie.flv"), {10, 4}, {}, small().size());
  EXPECT_EQ(run(), HTTP_ERR_RANGE_IGNORED);
  EXPECT_EQ(owner_.puts, 0u);
  on_frame([&] { EXPECT_TRUE(owner_.received().empty()); });
  EXPECT_EQ(http_resource_is_support_range(resource_), 0);
}

TEST_P(HttpPipeNginx, RedirectWithCookie) {
  start(nginx_.url("/redirect"), {0, HTTP_RANGE_ALL_UNITS});
  ASSERT_EQ(run(), 0);
  ASSERT_EQ(finish(), DM_STATUS_SUCCESS);
  EXPECT_TRUE(finished_file() == small());
  EXPECT_STREQ(http_resource_get_cookies(resource_), "Cookie: sid=abc123\r\n");
  close_pipe();
  std::string log = nginx_.access_log();
  EXPECT_NE(log.find("GET /redirect HTTP/1.1 302"), std::string::npos) << log;
  EXPECT_NE(log.find("GET /movie.flv HTTP/1.1 200"), std::string::npos) << log;
}

// Under a 256 KiB/s limit the limiter lets a 131,072-byte receive go on its 200 ms ticks and
// refills its allowance (the limit and a tenth) on every fifth: no virtual second passes more
// than the refill and one block, and the file still arrives whole.
TEST_P(HttpPipeNginx, HeldToTheSpeedLimitOnTheInjectedClock) {
  on_frame([] { ASSERT_EQ(sl_set_speed_limit(256, -1), 0); });
  uint32_t block = 0;
  on_frame([&] { block = sl_get_p2s_recv_block_size(); });
  ASSERT_EQ(block, 131072u);
  start(nginx_.url("/mid.flv"), {0, HTTP_RANGE_ALL_UNITS}, {}, mid().size());
  const uint64_t kBound = 262144 + 26214 + 131072;
  const std::vector<uint64_t> per_second = bytes_per_virtual_second();
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(run(), 0);
  for (size_t i = 0; i < per_second.size(); ++i) {
    EXPECT_LE(per_second[i], kBound) << "virtual second " << i;
  }
  EXPECT_GE(per_second.size(), mid().size() / kBound);
  ASSERT_EQ(finish(), DM_STATUS_SUCCESS);
  EXPECT_TRUE(finished_file() == mid());
}

// A pipe refused a buffer reads on as soon as one comes back to the pool, not when its wait
// timer ends: the clock never moves here, so only the returned buffer can end the wait.
TEST_P(HttpPipeNginx, BufferWaitEndsWhenABufferReturns) {
  owner_.refuse_buffers = true;
  start(nginx_.url("/mid.flv"), {0, 128}, {}, mid().size());
  ASSERT_TRUE(until([&] { return pipe_->_waiting_buffer != 0; }));
  on_frame([&] {
    EXPECT_EQ(owner_.puts, 0u);
    owner_.refuse_buffers = false;
    return_a_buffer();
  });
  ASSERT_TRUE(until([&] { return owner_.done || pipe_->_http_state == HTTP_STATE_FAILED; }))
      << "hand-overs: " << owner_.puts;
  on_frame([&] { EXPECT_NE(pipe_->_http_state, HTTP_STATE_FAILED) << pipe_->_last_error; });
  ASSERT_EQ(finish(), DM_STATUS_SUCCESS);
  EXPECT_TRUE(finished_file() == mid());
}

// A unit returned to a nearly full pool leaves the pipe waiting (its retry would only be refused
// again and make the data manager write out a few units); once half the pool is free it reads on.
TEST_P(HttpPipeNginx, BufferWaitLastsWhileThePoolIsNearlyFull) {
  owner_.refuse_buffers = true;
  start(nginx_.url("/mid.flv"), {0, 128}, {}, mid().size());
  ASSERT_TRUE(until([&] { return pipe_->_waiting_buffer != 0; }));
  std::vector<std::pair<char *, uint32_t>> held;
  on_frame([&] {
    owner_.refuse_buffers = false;
    for (;;) {
      uint32_t length = 16384;
      char *buffer = nullptr;
      if (dm_get_buffer_from_data_buffer(&length, &buffer) != 0) break;
      held.emplace_back(buffer, length);
    }
    ASSERT_GE(held.size(), 4u);
    dm_free_buffer_to_data_buffer(held.back().second, &held.back().first);
    held.pop_back();
  });
  settle();
  on_frame([&] {
    EXPECT_NE(pipe_->_waiting_buffer, 0);
    EXPECT_EQ(owner_.puts, 0u);
    for (auto &[buffer, length] : held) dm_free_buffer_to_data_buffer(length, &buffer);
  });
  ASSERT_TRUE(until([&] { return owner_.done || pipe_->_http_state == HTTP_STATE_FAILED; }))
      << "hand-overs: " << owner_.puts;
  ASSERT_EQ(finish(), DM_STATUS_SUCCESS);
  EXPECT_TRUE(finished_file() == mid());
}

// A pipe closed while it waits for a buffer, or just after a returned buffer cut its wait short
// (its retry not run yet), frees itself, and a buffer returned afterwards reaches nothing.
TEST_P(HttpPipeNginx, BufferWaitEndsWithTheClose) {
  for (bool woken : {false, true}) {
    SCOPED_TRACE(woken ? "closed just after a buffer returned" : "closed while waiting");
    owner_.refuse_buffers = true;
    if (!woken) {
      start(nginx_.url("/mid.flv"), {0, 128}, {}, mid().size());
    } else {
      restart_pipe(nginx_.url("/mid.flv"), {0, 128});
    }
    ASSERT_TRUE(until([&] { return pipe_->_waiting_buffer != 0; }));
    int32_t sock = -1;
    on_frame([&] {
      EXPECT_NE(pipe_->_buffer_timer, 0u);
      if (woken) {
        owner_.refuse_buffers = false;
        return_a_buffer();
      }
      sock = pipe_->_sock;
      EXPECT_EQ(http_pipe_close(pipe_), 0);
      return_a_buffer();
    });
    auto deadline = std::chrono::steady_clock::now() + kHandshake;
    while (sock >= 0 && outstanding(sock) != 0 && std::chrono::steady_clock::now() < deadline) {
      advance(SPEED_LIMIT_TICK_MS);
    }
    settle();
    EXPECT_TRUE(until([] { return http_pipe_live_count() == 0; })) << "the pipe is not freed";
    on_frame([&] { return_a_buffer(); });
    pipe_ = nullptr;
    on_frame([&] { http_resource_destroy(&resource_); });
  }
}

INSTANTIATE_TEST_SUITE_P(ReceiveRanges, HttpPipeNginx, ::testing::Values(1, 4));

}  // namespace http_pipe_nginx_test
}  // namespace
}  // namespace qvtest
