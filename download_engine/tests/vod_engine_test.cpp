// Streaming through the real engine: a film made by ffmpeg downloads from nginx at a limited
// rate while ffmpeg and curl read it through the test bridge (vz_vod_read_file behind a small
// HTTP server), and must see exactly the source's bytes and frames.
#include <cstdio>
#include <random>

#include "engine_fixture.h"
#include "media_files.h"
#include "vod_bridge.h"
#include "vod_data_manager/vdm_engine.h"
#include "vod_data_manager/vod_data_manager.h"

namespace enginetest {
namespace {

// Runs a command line and returns what it printed on its standard output.
std::string capture(const std::string &line) {
  std::string out;
  FILE *p = popen(line.c_str(), "r");
  if (p == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}

// ffmpeg's frame checksums of a film, from `seek` seconds on when seek > 0.
std::string framemd5(const std::string &input, int seek = 0) {
  std::string ss = seek > 0 ? "-ss " + std::to_string(seek) + " " : "";
  return capture("ffmpeg -nostdin -hide_banner -loglevel error " + ss + "-i '" + input +
                 "' -f framemd5 - 2>/dev/null");
}

class VodEngineTest : public EngineTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(vdm_register_engine_handlers(), 0);
    EngineTest::SetUp();
  }
  void TearDown() override {
    bridge_.stop();
    EngineTest::TearDown();
    vdm_unregister_engine_handlers();
  }

  // Starts a task on the film behind nginx's rate-limited location and the bridge over it.
  void stream(const std::string &name, uint64_t size, uint32_t rate, uint32_t *id) {
    ASSERT_TRUE(start_nginx());
    std::string url = nginx_.url("/rate/" + std::to_string(rate) + "/" + name);
    ASSERT_EQ(create_by_url(url, name, id), 0);
    ASSERT_EQ(vz_start_task(*id), 0);
    uint32_t task = *id;
    ASSERT_TRUE(bridge_.start(size, [task](uint64_t at, uint64_t n, char *buffer, uint32_t ms) {
      return vz_vod_read_file(task, at, n, buffer, ms);
    }));
  }

  uint64_t downloaded(uint32_t id) {
    engine_task_info info{};
    vz_get_task_info(id, &info);
    return (static_cast<uint64_t>(info._downloaded_high) << 32) | info._downloaded_low;
  }

  qvtest::VodBridge bridge_;
};

TEST_F(VodEngineTest, FfmpegAndCurlReadEachFilmWhileItDownloads) {
  const qvtest::Film kinds[] = {qvtest::Film::kFlv, qvtest::Film::kWmv, qvtest::Film::kRm};
  constexpr int kSeconds = 20;
  constexpr uint32_t kRate = 128 * 1024;
  for (qvtest::Film kind : kinds) {
    std::string name = std::string("film") + qvtest::film_suffix(kind);
    SCOPED_TRACE(name);
    ASSERT_TRUE(qvtest::make_film(www_ + "/" + name, kind, kSeconds));
    std::string source = slurp(www_ + "/" + name);
    std::string whole = framemd5(www_ + "/" + name);
    std::string tail = framemd5(www_ + "/" + name, kSeconds - 3);
    ASSERT_NE(whole.find(", "), std::string::npos);
    ASSERT_NE(tail.find(", "), std::string::npos);

    uint32_t id = 0;
    stream(name, source.size(), kRate, &id);
    if (HasFatalFailure()) return;
    // A seek near the end first, while the download is still at the start.
    EXPECT_LT(downloaded(id), source.size());
    EXPECT_EQ(framemd5(bridge_.url(name), kSeconds - 3), tail);
    // Random ranges through curl.
    std::mt19937_64 rng(static_cast<uint64_t>(kind) + 1);
    for (int i = 0; i < 3; ++i) {
      uint64_t at = rng() % source.size();
      uint64_t n = 1 + rng() % 200000;
      if (at + n > source.size()) n = source.size() - at;
      std::string got = capture("curl -s -r " + std::to_string(at) + "-" +
                                std::to_string(at + n - 1) + " '" + bridge_.url(name) + "'");
      EXPECT_TRUE(got == source.substr(at, n)) << "range " << at << "+" << n;
    }
    // Then the whole film from its start.
    EXPECT_EQ(framemd5(bridge_.url(name)), whole);
    EXPECT_EQ(bridge_.errors(), 0u);
    EXPECT_EQ(vz_stop_vod(id, -1), 0);
    bridge_.stop();
    finish(id);
    nginx_.stop();
  }
}

}  // namespace
}  // namespace enginetest
