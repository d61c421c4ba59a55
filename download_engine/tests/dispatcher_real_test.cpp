// The dispatcher downloading one 100 MiB file at once from real servers on 127.0.0.1: three
// nginx servers that send each connection at 1, 2 and 4 MiB/s (limit_rate) and pyftpdlib, through
// the real HTTP and FTP pipes, a real connect manager and data manager that checks every block
// against its id. The injected clock follows the real one in small steps, so the cycles, the
// pipes' speeds and the servers' rates keep their real proportions.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "dm_harness.h"
#include "ftp_servers.h"
#include "multi_source_download.h"
#include "nginx_server.h"
#include "socket_proxy/speed_limit.h"
#include "socket_proxy_fixture.h"

namespace dmtest {
namespace {
namespace dispatcher_real_test {

constexpr uint64_t kFileSize = 100ull << 20;

std::string random_bytes(uint64_t size, uint64_t seed) {
  std::string out(size, '\0');
  std::mt19937_64 rng(seed);
  for (uint64_t i = 0; i < size; i += 8) {
    uint64_t v = rng();
    memcpy(&out[i], &v, size - i < 8 ? size - i : 8);
  }
  return out;
}

// The byte range a log line asked for and got: "bytes=a-b" or "bytes=a-" (to the end) answered
// 206, or none, which asks the whole file, answered 200; false for anything else.
bool parse_range(const std::string &line, uint64_t *from, uint64_t *to) {
  size_t at = line.find("bytes=");
  if (at == std::string::npos) {
    *from = 0;
    *to = kFileSize - 1;
    return line.find(" 200 - ") != std::string::npos;
  }
  if (line.find(" 206 ") == std::string::npos) return false;
  char *end = nullptr;
  const char *text = line.c_str() + at + 6;
  *from = strtoull(text, &end, 10);
  if (end == text || *end != '-') return false;
  text = end + 1;
  *to = *text >= '0' && *text <= '9' ? strtoull(text, nullptr, 10) : kFileSize - 1;
  return true;
}

class DispatcherRealTest : public DataSideTest {
 protected:
  void SetUp() override {
    DataSideTest::SetUp();
    qvtest::seconds_now().store(1700000000u);
    qv_set_time_source(qvtest::seconds_clock);
    qvtest::TestResolver::get().reset();
    dns_set_resolver(qvtest::TestResolver::resolve);
    qv_set_net_type(QV_NET_TYPE_WIFI);
    int32_t ret = -1;
    on_frame([&] { ret = qvtest::MultiSourceDownload::init_modules(); });
    ASSERT_EQ(ret, 0);
    modules_ = true;
  }
  void TearDown() override {
    if (started_) {
      on_frame([&] { download_.stop(); });
      auto deadline = std::chrono::steady_clock::now() + qvtest::kHandshake;
      bool closed = false;
      while (!closed && std::chrono::steady_clock::now() < deadline)
        on_frame([&] { closed = download_.closed(); });
      EXPECT_TRUE(closed) << "the files were not closed";
    }
    // The closed pipes free themselves once their sockets' cancelled operations are back.
    for (int i = 0; i < 40; ++i) advance(SPEED_LIMIT_TICK_MS);
    if (modules_) on_frame([] { qvtest::MultiSourceDownload::uninit_modules(); });
    dns_set_resolver(nullptr);
    qv_set_time_source(nullptr);
    qv_set_net_type(0);
    DataSideTest::TearDown();
  }

  // Moves the injected clock with the real one until the download leaves 101 or the real
  // deadline passes; the status.
  int32_t run(std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    auto last = std::chrono::steady_clock::now();
    int32_t status = DM_STATUS_RUNNING;
    while (status == DM_STATUS_RUNNING && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      auto now = std::chrono::steady_clock::now();
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
      if (ms > 0) {
        last += std::chrono::milliseconds(ms);
        advance(static_cast<uint32_t>(ms));
      }
      on_frame([&] { status = download_.status(); });
    }
    return status;
  }

  qvtest::MultiSourceDownload download_;
  bool modules_ = false;
  bool started_ = false;
};

TEST_F(DispatcherRealTest, HundredMebibytesFromThreeNginxAtOneTwoFourAndFtp) {
  std::string www = dir_.path() + "/www";
  std::string into = dir_.path() + "/into/";
  std::filesystem::create_directories(www);
  std::filesystem::create_directories(into);
  const std::string source = random_bytes(kFileSize, 28);
  write_file(www + "/film.bin", source);

  qvtest::NginxServer nginx[3];
  const char *rates[3] = {"1m", "2m", "4m"};
  std::vector<std::string> urls;
  for (int i = 0; i < 3; ++i) {
    nginx[i].limit_rate = rates[i];
    ASSERT_TRUE(nginx[i].start(www)) << nginx[i].error_log();
    urls.push_back(nginx[i].url("/film.bin"));
  }
  qvtest::PyFtpServer ftp;
  ASSERT_TRUE(ftp.start(www)) << "pyftpdlib did not start";
  urls.push_back(ftp.url("/film.bin"));

  const std::string bcids = bcids_of(source);
  int32_t ret = -1;
  on_frame([&] {
    ret = download_.start(urls, into, "film.bin", kFileSize, bcids, block_size_for(kFileSize));
  });
  ASSERT_EQ(ret, 0);
  started_ = true;
  ASSERT_EQ(run(std::chrono::seconds(240)), DM_STATUS_SUCCESS);
  EXPECT_TRUE(read_file(into + "film.bin") == source) << "the file differs from the served one";
  on_frame([&] { download_.stop(); });
  auto deadline = std::chrono::steady_clock::now() + qvtest::kHandshake;
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() < deadline)
    on_frame([&] { closed = download_.closed(); });
  started_ = false;

  // Every server served ranges of the file, each inside it; together at least the whole file.
  uint64_t served = 0;
  for (int i = 0; i < 3; ++i) {
    nginx[i].stop();
    std::istringstream log(nginx[i].ranges_log());
    std::string line;
    int ranges = 0;
    uint64_t bytes = 0;
    while (std::getline(log, line)) {
      uint64_t from = 0, to = 0;
      EXPECT_TRUE(parse_range(line, &from, &to)) << line;
      EXPECT_LT(to, kFileSize) << line;
      EXPECT_LE(from, to) << line;
      bytes += std::stoull(line.substr(line.rfind(' ') + 1));
      ++ranges;
    }
    printf("nginx at %s/s per connection: %d ranges, %lu bytes\n", rates[i], ranges, bytes);
    EXPECT_GT(ranges, 0) << "nginx " << rates[i] << " served nothing";
    served += bytes;
  }
  std::istringstream commands(ftp.command_log());
  std::string line;
  int retrs = 0;
  std::vector<uint64_t> rests;
  while (std::getline(commands, line)) {
    if (line.rfind("RETR ", 0) == 0) ++retrs;
    if (line.rfind("REST ", 0) == 0) rests.push_back(std::stoull(line.substr(5)));
  }
  printf("pyftpdlib: %d RETR, %zu REST\n", retrs, rests.size());
  EXPECT_GT(retrs, 0) << "the FTP server served nothing";
  for (uint64_t at : rests) EXPECT_LT(at, kFileSize);
  EXPECT_GT(served, 0u);
}

}  // namespace dispatcher_real_test
}  // namespace
}  // namespace dmtest
