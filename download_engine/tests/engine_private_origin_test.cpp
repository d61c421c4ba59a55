// Tasks whose origin is on a private address (10/8, 172.16/12, 192.168/16). Such an origin cannot
// be served on 127.0.0.1, and a test must send nothing off the machine, so these tests run in a
// child process inside a network namespace of its own (`unshare -rn`): its only interface is a
// loopback that also carries 10.1.2.3 and 10.1.2.4, where nginx serves the origin; the scripted
// server hub listens on 127.0.0.1 there. The outer test starts that child and reads its verdict.
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "engine_fixture.h"
#include "hub_ids.h"
#include "hub_messages.h"
#include "scripted_server.h"

namespace enginetest {
namespace {
namespace engine_private_origin_test {

constexpr const char *kInNamespace = "QV_TEST_IN_NET_NAMESPACE";

// Runs 'command' through the shell; its exit status and what it printed.
std::pair<int, std::string> run(const std::string &command) {
  std::string out;
  FILE *p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  std::array<char, 4096> buf{};
  size_t n = 0;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(PrivateOriginTest, TasksOnPrivateAddressesInANamespaceOfTheirOwn) {
  auto [can, why] = run("unshare -rn true");
  if (can != 0) GTEST_SKIP() << "no network namespace can be made here: " << why;
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string command =
      std::string(
          "unshare -rn sh -c 'ip link set lo up && ip addr add 10.1.2.3/8 dev lo && "
          "ip addr add 10.1.2.4/8 dev lo && exec env ") +
      kInNamespace + "=1 \"$0\" --gtest_also_run_disabled_tests " +
      "--gtest_filter=DISABLED_InNamespace*.*' " + self;
  auto [status, out] = run(command);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 3 tests"), std::string::npos) << out;
}

// The engine with the scripted hub, run only inside the namespace.
class DISABLED_InNamespacePrivateOriginTest : public WithServerHub<EngineTest> {
 protected:
  void SetUp() override {
    if (getenv(kInNamespace) == nullptr) GTEST_SKIP() << "runs inside its network namespace";
    nginx_.host = "10.1.2.3";
    WithServerHub<EngineTest>::SetUp();
  }
  void TearDown() override {
    if (getenv(kInNamespace) != nullptr) WithServerHub<EngineTest>::TearDown();
  }
  struct Query {
    bool found = false;
    uint32_t shub = 0, phub = 0, tracker = 0, cdn = 0, partner_cdn = 0;
    uint32_t private_address = 0;
  };
  Query query(uint32_t id) {
    Query q;
    on_engine([&] {
      ENGINE_TASK *t = nullptr;
      if (tm_get_task_by_id(id, &t) != 0) return;
      q = Query{true,
                t->_query._shub_state,
                t->_query._phub_state,
                t->_query._tracker_state,
                t->_query._cdn_state,
                t->_query._partner_cdn_state,
                t->_private_address};
    });
    return q;
  }
  uint64_t downloaded(uint32_t id) {
    engine_task_info info{};
    if (vz_get_task_info(id, &info) != 0) return 0;
    return (uint64_t{info._downloaded_high} << 32) | info._downloaded_low;
  }
  // Answers every query with a mirror on 127.0.0.1, which a task on a private origin must never
  // learn of.
  void hub_names_a_mirror(const std::string &data) {
    std::string bcids = bcids_of(data);
    std::string mirror = "http://127.0.0.1:9/film.bin";
    uint64_t size = data.size();
    hub_.set_script([=](const qvtest::ScriptedRequest &r, size_t) {
      return qvtest::ScriptedReply::answer(qvtest::ScriptedServer::http_ok(qvtest::openssl_encrypt(
          qvtest::shub_answer(seq_of(r), {{mirror, "", 1}}, size, cid_of(data), sha1(bcids),
                              block_size_for(size), 7, bcids, "", 0, 0))));
    });
  }
};

TEST_F(DISABLED_InNamespacePrivateOriginTest, AsksNoHubAndDownloadsFromItsOrigin) {
  std::string data = make_data(6ull << 20, 41);
  spill(www_ + "/film.bin", data);
  ASSERT_TRUE(start_nginx());
  hub_names_a_mirror(data);
  std::string url = nginx_.url("/film.bin");
  ASSERT_EQ(url.rfind("http://10.1.2.3:", 0), 0u) << url;
  uint32_t id = 0;
  ASSERT_EQ(create_by_url(url, "film.bin", &id), 0);
  ASSERT_EQ(vz_start_task(id), 0);
  Query q = query(id);
  ASSERT_TRUE(q.found);
  EXPECT_EQ(q.private_address, 1u);
  for (uint32_t state : {q.shub, q.phub, q.tracker, q.cdn, q.partner_cdn})
    EXPECT_EQ(state, static_cast<uint32_t>(PT_HUB_FINISHED));
  engine_task_info info = wait_end(id);
  EXPECT_EQ(info._state, static_cast<uint32_t>(PT_STATE_SUCCESS)) << info._failure_code;
  finish(id);
  EXPECT_TRUE(slurp(out_ + "film.bin") == data) << "the file differs";
  EXPECT_TRUE(hub_.requests().empty()) << hub_.requests().size() << " hub queries";
}

// A task continued by URL on a private origin whose address changed (a PC on the LAN that got a
// new address) follows the new URL; the stored one is not asked again.
TEST_F(DISABLED_InNamespacePrivateOriginTest, ContinuedTaskFollowsItsOriginToItsNewAddress) {
  std::string data = make_data(8ull << 20, 42);
  spill(www_ + "/film.bin", data);
  ASSERT_TRUE(start_nginx());
  qvtest::NginxServer moved;
  moved.host = "10.1.2.4";
  ASSERT_TRUE(moved.start(www_)) << moved.error_log();
  uint32_t id = 0;
  ASSERT_EQ(create_by_url(nginx_.url("/rate/524288/film.bin"), "film.bin", &id), 0);
  ASSERT_EQ(vz_start_task(id), 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (downloaded(id) < (2u << 20) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_GE(downloaded(id), 2u << 20);
  finish(id);
  ASSERT_TRUE(std::filesystem::exists(out_ + "film.bin.qz.cfg"));
  nginx_.stop();  // the old address is gone

  ASSERT_EQ(create_by_url(moved.url("/film.bin"), "film.bin", &id, true), 0);
  ASSERT_EQ(vz_start_task(id), 0);
  engine_task_info info = wait_end(id);
  EXPECT_EQ(info._state, static_cast<uint32_t>(PT_STATE_SUCCESS)) << info._failure_code;
  finish(id);
  EXPECT_TRUE(slurp(out_ + "film.bin") == data) << "the file differs";
  // The new address served only what was missing.
  std::string ranges = moved.ranges_log();
  EXPECT_NE(ranges.find("GET /film.bin"), std::string::npos) << ranges;
  EXPECT_EQ(ranges.find("bytes=0-"), std::string::npos) << ranges;
  EXPECT_TRUE(hub_.requests().empty());
}

// The engine on an injected clock: five minutes without speed pass in steps.
class DISABLED_InNamespacePrivateIdleTest
    : public OnEngineClock<DISABLED_InNamespacePrivateOriginTest> {
 protected:
  // The wall clock in seconds moves with the injected one.
  static uint32_t clock_s() { return 1700000000u + clock_ms() / 1000u; }
  void SetUp() override {
    qv_set_time_source(clock_s);
    OnEngineClock<DISABLED_InNamespacePrivateOriginTest>::SetUp();
  }
  void TearDown() override {
    OnEngineClock<DISABLED_InNamespacePrivateOriginTest>::TearDown();
    qv_set_time_source(nullptr);
  }
  uint32_t state(uint32_t id) {
    engine_task_info info{};
    return vz_get_task_info(id, &info) == 0 ? info._state : 0;
  }
};

// A running task on a private origin that has had no speed for 300 s fails with the error its
// origin recorded; until then it keeps running.
TEST_F(DISABLED_InNamespacePrivateIdleTest, IdleForFiveMinutesFailsWithTheOriginsError) {
  std::string data = make_data(8ull << 20, 43);
  spill(www_ + "/film.bin", data);
  ASSERT_TRUE(start_nginx());
  uint32_t id = 0;
  ASSERT_EQ(create_by_url(nginx_.url("/rate/131072/film.bin"), "film.bin", &id), 0);
  ASSERT_EQ(vz_start_task(id), 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (downloaded(id) == 0 && std::chrono::steady_clock::now() < deadline) {
    advance(100);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GT(downloaded(id), 0u);
  nginx_.stop();  // the PC went away
  // Its pipes fail and the origin records why; the speed falls to 0 over the next seconds.
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (origin_error(id) == 0 && std::chrono::steady_clock::now() < deadline) {
    advance(1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  uint32_t code = origin_error(id);
  ASSERT_NE(code, 0u);
  for (int s = 0; s < 280; ++s) advance(1000);
  EXPECT_EQ(state(id), static_cast<uint32_t>(PT_STATE_RUNNING));
  uint32_t end = PT_STATE_RUNNING;
  for (int s = 0; s < 60 && end == PT_STATE_RUNNING; ++s) {
    advance(1000);
    end = state(id);
  }
  engine_task_info info{};
  ASSERT_EQ(vz_get_task_info(id, &info), 0);
  EXPECT_EQ(info._state, static_cast<uint32_t>(PT_STATE_FAILED));
  EXPECT_EQ(info._failure_code, origin_error(id) != 0 ? origin_error(id) : code);
  finish(id);
}

}  // namespace engine_private_origin_test
}  // namespace
}  // namespace enginetest
