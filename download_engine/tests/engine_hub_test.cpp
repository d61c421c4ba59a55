// The hub-query flow through the engine API: the server hub is the scripted hub fixture on
// 127.0.0.1 (its host set in the settings), the origin is nginx, mirrors are pyftpdlib and an
// nginx location serving a copy with corrupted blocks. The same scripted server also stands in
// for the reporter's statistics collector when the engine stops during a report.
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "asyn_frame/asyn_frame.h"
#include "common/qv_os.h"
#include "connect_manager/data_pipe.h"
#include "engine_fixture.h"
#include "fake_clock.h"
#include "http_data_pipe/http_resource.h"
#include "hub_ids.h"
#include "hub_messages.h"
#include "interface/qv_time.h"
#include "reporter/reporter.h"
#include "scripted_server.h"
#include "socket_proxy_fixture.h"

namespace enginetest {
namespace {
namespace engine_hub_test {

using qvtest::ScriptedReply;
using qvtest::ScriptedRequest;
using qvtest::ScriptedServer;

std::string no_record(uint32_t seq) {
  qvtest::MsgBuilder b;
  b.i8(0).i32(0);
  return qvtest::long_message(54, seq, 2002, b.str());
}

class EngineHubTest : public WithServerHub<EngineTest> {
 protected:
  // The decrypted queries the hub received.
  std::vector<std::string> queries() {
    std::vector<std::string> out;
    for (const ScriptedRequest &r : hub_.requests()) out.push_back(qvtest::openssl_decrypt(r.body));
    return out;
  }
  // The state and blamed-block count of the task's HTTP source whose path ends with 'path', read
  // on the engine thread from the connect manager's source lists.
  struct MirrorState {
    uint32_t state = 0;
    uint32_t errors = 0;
    bool found = false;
  };
  MirrorState mirror_state(uint32_t id, const std::string &path) {
    MirrorState out;
    on_engine([&] {
      ENGINE_TASK *t = nullptr;
      if (tm_get_task_by_id(id, &t) != 0) return;
      CONNECT_MANAGER *m = &t->_connect_manager;
      for (LIST *list :
           {&m->_idle_server_res_list, &m->_using_server_res_list, &m->_candidate_server_res_list,
            &m->_retry_server_res_list, &m->_discard_server_res_list}) {
        for (LIST_NODE *n = LIST_BEGIN(*list); n != LIST_END(*list); n = LIST_NEXT(n)) {
          auto *res = static_cast<RESOURCE *>(LIST_VALUE(n));
          if (res->_kind != RESOURCE_KIND_HTTP) continue;
          std::string url_path = reinterpret_cast<HTTP_RESOURCE *>(res)->_url.path;
          if (url_path.size() < path.size() ||
              url_path.compare(url_path.size() - path.size(), path.size(), path) != 0)
            continue;
          out = MirrorState{get_resource_state(res), get_resource_error_times(res), true};
        }
      }
    });
    return out;
  }
};

TEST_F(EngineHubTest, HubAnswerAddsMirrorsAndTheBadOneIsGivenUp) {
  const uint64_t size = 20ull << 20;
  std::string data = make_data(size, 21);
  spill(www_ + "/film.bin", data);
  std::string bad = data;
  for (size_t at = 1000; at < bad.size(); at += 256 << 10) bad[at] ^= 0x5A;  // every block
  std::filesystem::create_directories(www_ + "/bad");
  spill(www_ + "/bad/film.bin", bad);
  ASSERT_TRUE(start_nginx());
  // Every good source is throttled, so that the corrupt mirror has to serve many whole blocks
  // (and so reach the give-up rule) before the good ones could finish the file, however fast the
  // machine is.
  ftp_.set_rate(256 << 10);
  ASSERT_TRUE(start_ftp());
  std::string ftp_url = ftp_.url("/film.bin");
  // Served at 1 MiB/s, so that it is still sending while the blocks it delivered are checked.
  std::string bad_url = nginx_.url("/rate/1048576/bad/film.bin");
  std::string bcids = bcids_of(data);
  std::string cid = cid_of(data);
  std::string gcid = sha1(bcids);
  hub_.set_script([=](const ScriptedRequest &r, size_t) {
    return ScriptedReply::answer(ScriptedServer::http_ok(qvtest::openssl_encrypt(
        qvtest::shub_answer(seq_of(r), {{ftp_url, "", 1}, {bad_url, "", 1}}, size, cid, gcid,
                            block_size_for(size), 7, bcids, "", 0, 0))));
  });
  // The origin carries a user and password; no hub query may.
  // It sends at 256 KiB/s per connection, so that the mirrors deliver whole blocks on their own
  // (a block that failed with several sources blames nobody).
  std::string origin = nginx_.url("/rate/262144/film.bin");
  origin.insert(7, "alice:s3cret@");
  uint32_t id = 0;
  ASSERT_EQ(create_by_url(origin, "film.bin", &id), 0);
  ASSERT_EQ(vz_start_task(id), 0);
  // While the task runs, the corrupt mirror's blamed blocks are watched: it is given up exactly
  // when the fifth is blamed on it, and then leaves the task's sources.
  uint32_t most_blamed = 0;
  bool abandoned = false, seen = false;
  engine_task_info info{};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  while (std::chrono::steady_clock::now() < deadline) {
    MirrorState m = mirror_state(id, "/bad/film.bin");
    if (m.found) {
      seen = true;
      most_blamed = std::max(most_blamed, m.errors);
      if (m.state == RESOURCE_STATE_ABANDONED) abandoned = true;
      EXPECT_EQ(m.state == RESOURCE_STATE_ABANDONED, m.errors >= 5) << "errors " << m.errors;
    } else if (seen) {
      abandoned = true;  // dropped from the sources
    }
    if (vz_get_task_info(id, &info) == 0 && info._state != PT_STATE_IDLE &&
        info._state != PT_STATE_RUNNING)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(info._state, static_cast<uint32_t>(PT_STATE_SUCCESS)) << info._failure_code;
  uint8_t got[20];
  EXPECT_EQ(vz_get_task_qcid(id, got), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(got), 20), cid);
  finish(id);
  EXPECT_TRUE(slurp(out_ + "film.bin") == data) << "the file differs";
  ASSERT_FALSE(queries().empty());
  for (const std::string &q : queries()) EXPECT_EQ(q.find("s3cret"), std::string::npos);
  EXPECT_NE(ftp_.command_log().find("RETR film.bin"), std::string::npos) << ftp_.command_log();
  // The corrupt mirror was tried, and dropped before it could serve the whole file.
  std::string log = nginx_.access_log();
  size_t bad_requests = 0;
  for (size_t at = log.find("/bad/film.bin"); at != std::string::npos;
       at = log.find("/bad/film.bin", at + 1)) {
    ++bad_requests;
  }
  EXPECT_GT(bad_requests, 0u);
  // Its corrupt bytes did reach the engine.
  std::istringstream ranges(nginx_.ranges_log());
  std::string line;
  size_t corrupt_ranges = 0;
  while (std::getline(ranges, line)) {
    size_t at = line.find(" bytes=");
    if (line.find("/bad/film.bin") == std::string::npos || at == std::string::npos) continue;
    uint64_t first = std::strtoull(line.c_str() + at + 7, nullptr, 10);
    uint64_t sent = std::strtoull(line.c_str() + line.rfind(' ') + 1, nullptr, 10);
    // The first corrupted byte at or after 'first' (one at 1,000 bytes into every 256 KiB).
    uint64_t block = 256 << 10;
    uint64_t flip = first / block * block + 1000;
    if (flip < first) flip += block;
    if (flip < first + sent) ++corrupt_ranges;
  }
  EXPECT_GE(corrupt_ranges, 1u) << nginx_.ranges_log();
  EXPECT_TRUE(seen);
  EXPECT_GE(most_blamed, 1u);
  EXPECT_TRUE(abandoned) << "the corrupt mirror was kept; blamed blocks seen: " << most_blamed;
}

TEST_F(EngineHubTest, GbkUrlUnknownToTheHubIsAskedAgainAsUtf8ThenRunsWithoutHubData) {
  const std::string gbk_name = "\xD6\xD0\xCE\xC4.bin";  // two Chinese characters in GBK
  const std::string utf8_name = "\xE4\xB8\xAD\xE6\x96\x87.bin";
  std::string data = make_data(100000, 5);
  spill(www_ + "/" + gbk_name, data);
  ASSERT_TRUE(start_nginx());
  hub_.set_script([=](const ScriptedRequest &r, size_t) {
    return ScriptedReply::answer(
        ScriptedServer::http_ok(qvtest::openssl_encrypt(no_record(seq_of(r)))));
  });
  // The second query goes out only while the task still downloads: the download is held to
  // 1 KiB/s (tens of seconds for the file) until the hub has had it, then let go.
  struct Unlimit {
    ~Unlimit() { vz_set_limit_speed(-1, -1); }
  } unlimit;
  ASSERT_EQ(vz_set_limit_speed(1, -1), 0);
  uint32_t id = 0;
  ASSERT_EQ(create_by_url(nginx_.url("/%D6%D0%CE%C4.bin"), "g.bin", &id), 0);
  ASSERT_EQ(vz_start_task(id), 0);
  ASSERT_TRUE(hub_.wait_for_requests(2)) << hub_.requests().size() << " hub queries";
  ASSERT_EQ(vz_set_limit_speed(-1, -1), 0);
  engine_task_info info = wait_end(id, 60);
  EXPECT_EQ(info._state, static_cast<uint32_t>(PT_STATE_SUCCESS)) << info._failure_code;
  finish(id);
  EXPECT_TRUE(slurp(out_ + "g.bin") == data);
  std::vector<std::string> q = queries();
  ASSERT_GE(q.size(), 2u);
  EXPECT_NE(q[0].find(gbk_name), std::string::npos);
  bool asked_utf8 = false;
  for (size_t i = 1; i < q.size(); ++i) asked_utf8 |= q[i].find(utf8_name) != std::string::npos;
  EXPECT_TRUE(asked_utf8);
}

// The sockets of this process connected to 'port' on 127.0.0.1, found through the kernel's TCP
// table and the process's descriptors.
int sockets_to_port(uint16_t port) {
  std::set<std::string> inodes;
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the heading
  char want[16];
  snprintf(want, sizeof(want), "0100007F:%04X", port);
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retrans, uid, timeout, inode;
    in >> slot >> local >> remote >> state >> queues >> timer >> retrans >> uid >> timeout >> inode;
    if (remote == want) inodes.insert(inode);
  }
  int count = 0;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (ec || target.rfind("socket:[", 0) != 0) continue;
    if (inodes.count(target.substr(8, target.size() - 9)) != 0) ++count;
  }
  return count;
}

// The engine stops while the server hub still holds its answer: the query's connection, its
// buffer and the receive's record go with the engine, though the receive never called back.
TEST_F(EngineHubTest, StoppingWhileTheHubHoldsItsAnswerClosesTheConnection) {
  std::string data = make_data(1 << 20, 6);
  spill(www_ + "/held.bin", data);
  ASSERT_TRUE(start_nginx());
  hub_.set_script([](const ScriptedRequest &, size_t) { return ScriptedReply::hang(); });
  uint32_t id = 0;
  ASSERT_EQ(create_by_url(nginx_.url("/rate/65536/held.bin"), "held.bin", &id), 0);
  ASSERT_EQ(vz_start_task(id), 0);
  ASSERT_TRUE(hub_.wait_for_requests(1));
  EXPECT_EQ(sockets_to_port(hub_.port()), 1);
  vz_uninit();
  EXPECT_EQ(sockets_to_port(hub_.port()), 0);
  // A second start in the same process begins from clean devices; the leak checker at the
  // program's end finds nothing of the first run's query.
  ASSERT_EQ(vz_init(nullptr), 0);
}

// The embedded-statistics collector is the scripted hub too, and the engine runs on the injected
// clock: the reporter's first tick (and with it the network report) comes when the test moves the
// clock, and no answer's time limit passes on its own. One usable interface gives the tick its
// peer id.
class EngineReporterStopTest : public OnEngineClock<EngineHubTest> {
 protected:
  void more_settings() override {
    settings_set_str_item("reporter_setting.emb_hub_report_host", "127.0.0.1");
    settings_set_int_item("reporter_setting.emb_hub_report_port", hub_.port());
    qv_set_interface_source(qvtest::one_interface);
  }
  void TearDown() override {
    OnEngineClock<EngineHubTest>::TearDown();
    qv_set_interface_source(nullptr);
  }
  // The collector's connection as the reporter holds it: {connected, answer buffer size}.
  static std::pair<int32_t, uint32_t> collector_connection() {
    int32_t connected = -1;
    uint32_t capacity = 0;
    EXPECT_EQ(reporter_get_connection(REPORTER_DEVICE_EMB_HUB, &connected, &capacity), 0);
    return {connected, capacity};
  }
};

// The engine stops while the collector holds its answer to the network report: the report's
// connection is closed and its answer buffer freed with the engine, though the answer's receive,
// cancelled at the stop, never called back.
TEST_F(EngineReporterStopTest, StoppingWhileTheCollectorHoldsItsAnswerClosesTheConnection) {
  hub_.set_script([](const ScriptedRequest &, size_t) { return ScriptedReply::hang(); });
  advance(REPORTER_TICK_FIRST_MS);
  // The stop must find the answer's receive posted, with its buffer: the request went out whole.
  // A connection the loaded machine refused is tried again when the clock reaches its retry.
  std::pair<int32_t, uint32_t> held{0, 0};
  int32_t commands = 0, retry_armed = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    on_engine([&] {
      held = collector_connection();
      reporter_get_pending(REPORTER_DEVICE_EMB_HUB, &commands, &retry_armed);
    });
    if (held.second > 0) break;
    if (retry_armed != 0) {
      advance(REPORTER_RETRY_MS);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ASSERT_EQ(held.first, 1) << commands << " commands, retry armed " << retry_armed << ", "
                           << hub_.connections() << " connections to the collector";
  ASSERT_GT(held.second, 0u);
  EXPECT_TRUE(hub_.wait_for_requests(1));
  EXPECT_EQ(sockets_to_port(hub_.port()), 1);
  ASSERT_EQ(vz_uninit(), 0);
  EXPECT_EQ(collector_connection(), std::make_pair(0, 0u));
  EXPECT_EQ(sockets_to_port(hub_.port()), 0);
  // A second start begins from clean devices; the leak checker at the program's end finds
  // nothing of the first run's report.
  ASSERT_EQ(vz_init(nullptr), 0);
}

// The re-encodings tried on a URL the hub does not know: each step moves the stage on, and a
// text that is no URL ends them at once, as every other failure does.
TEST(UrlReencodingTest, StagesMoveForwardAndEndAtTheFirstFailure) {
  char out[PT_URL_SIZE];
  uint32_t stage = 0;
  ASSERT_EQ(pt_convert_url_format(&stage, "http://h.example.com/%D6%D0%CE%C4.bin", out), 0);
  EXPECT_EQ(stage, 1u);
  EXPECT_STREQ(out, "http://h.example.com/\xD6\xD0\xCE\xC4.bin");
  ASSERT_EQ(pt_convert_url_format(&stage, "http://h.example.com/%D6%D0%CE%C4.bin", out), 0);
  EXPECT_EQ(stage, 2u);
  EXPECT_STREQ(out, "http://h.example.com/\xE4\xB8\xAD\xE6\x96\x87.bin");
  for (const char *text : {"\n", "", "not a url"}) {
    stage = 0;
    EXPECT_EQ(pt_convert_url_format(&stage, text, out), PT_ERR_CONVERT_URL) << text;
    EXPECT_EQ(stage, 5u) << text;
  }
}

// The engine on an injected clock: the server-hub timer's 120 s pass in steps.
class EngineHubClockTest : public OnEngineClock<EngineHubTest> {
 protected:
  int32_t origin_mode(uint32_t id) {
    int32_t mode = -1;
    on_engine([&] {
      ENGINE_TASK *t = nullptr;
      if (tm_get_task_by_id(id, &t) == 0) mode = cm_get_origin_mode(&t->_connect_manager);
    });
    return mode;
  }
  uint32_t shub_state(uint32_t id) {
    uint32_t state = 0;
    on_engine([&] {
      ENGINE_TASK *t = nullptr;
      if (tm_get_task_by_id(id, &t) == 0) state = t->_query._shub_state;
    });
    return state;
  }
};

TEST_F(EngineHubClockTest, SmallFileStaysWithItsOriginUntilTheServerHubTimer) {
  const uint64_t size = 5ull << 20;
  std::string data = make_data(size, 8);
  spill(www_ + "/five.bin", data);
  std::filesystem::create_directories(www_ + "/mirror");
  spill(www_ + "/mirror/five.bin", data);
  // Served slowly, the file cannot be finished (which ends the hub query) before the test has
  // seen the hub's answer and moved the clock past the timer, however fast the machine is.
  nginx_.limit_rate = "64k";
  ASSERT_TRUE(start_nginx());
  std::string bcids = bcids_of(data);
  std::string mirror = nginx_.url("/mirror/five.bin");
  hub_.set_script([=](const ScriptedRequest &r, size_t) {
    return ScriptedReply::answer(ScriptedServer::http_ok(qvtest::openssl_encrypt(
        qvtest::shub_answer(seq_of(r), {{mirror, "", 1}}, size, cid_of(data), sha1(bcids),
                            block_size_for(size), 7, bcids, "", 0, 0))));
  });
  uint32_t id = 0;
  ASSERT_EQ(create_by_url(nginx_.url("/five.bin"), "five.bin", &id), 0);
  ASSERT_EQ(vz_start_task(id), 0);
  EXPECT_EQ(origin_mode(id), 1);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (shub_state(id) == PT_HUB_QUERYING && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(shub_state(id), static_cast<uint32_t>(PT_HUB_ANSWERED));
  // Answered, but 5 MiB is no reason to leave the origin: only the timer is.
  EXPECT_EQ(origin_mode(id), 1);
  for (int s = 0; s < 119; ++s) advance(1000);
  EXPECT_EQ(origin_mode(id), 1);
  advance(1500);
  EXPECT_EQ(origin_mode(id), 0);
}

// The query side of a task as the engine thread sees it.
struct QueryView {
  bool found = false;
  uint32_t shub = 0;
  uint32_t cdn = 0;
  uint32_t retries = 0;
  bool shub_timer = false;
  bool peer_timer = false;
  size_t cdn_sources = 0;
};

QueryView query_view(uint32_t id) {
  QueryView v;
  on_engine([&] {
    ENGINE_TASK *t = nullptr;
    if (tm_get_task_by_id(id, &t) != 0) return;
    v.found = true;
    v.shub = t->_query._shub_state;
    v.cdn = t->_query._cdn_state;
    v.retries = t->_query._retry_count;
    v.shub_timer = t->_query._shub_timer != 0;
    v.peer_timer = t->_query._peer_timer != 0;
    v.cdn_sources = list_size(&t->_connect_manager._cdn_res_list);
  });
  return v;
}

// Waits (real time) until the hub answered the query in flight.
bool wait_shub_answered(uint32_t id) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (query_view(id).shub == PT_HUB_QUERYING) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Waits (real time) until none of the task's server pipes is still connecting and one of them
// is connected. A connect still pending when the injected clock jumps times out and counts as a
// failed try of its source; three in a row give the source up, and the task fails for want of
// one. How many a run meets would otherwise depend on how fast the machine connects.
bool wait_servers_connected(uint32_t id) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    size_t connecting = 0, connected = 0;
    on_engine([&] {
      ENGINE_TASK *t = nullptr;
      if (tm_get_task_by_id(id, &t) != 0) return;
      CONNECT_MANAGER *m = &t->_connect_manager;
      for (LIST *list : {&m->_connecting_server_pipe_list, &m->_working_server_pipe_list}) {
        for (LIST_NODE *n = LIST_BEGIN(*list); n != LIST_END(*list); n = LIST_NEXT(n)) {
          uint32_t state = static_cast<PIPE_INFO *>(LIST_VALUE(n))->_state;
          if (state == PIPE_STATE_IDLE || state == PIPE_STATE_CONNECTING) ++connecting;
          if (state == PIPE_STATE_CHOKED || state == PIPE_STATE_DOWNLOADING) ++connected;
        }
      }
    });
    if (connecting == 0 && connected != 0) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A task by content id, size and GCID for 'data', whose server hub names 'mirror'.
uint32_t create_by_cid(ScriptedServer &hub, const std::string &data, const std::string &mirror,
                       const std::string &out) {
  const uint64_t size = data.size();
  std::string bcids = bcids_of(data);
  std::string cid = cid_of(data);
  std::string gcid = sha1(bcids);
  hub.set_script([=](const ScriptedRequest &r, size_t) {
    return ScriptedReply::answer(ScriptedServer::http_ok(
        qvtest::openssl_encrypt(qvtest::shub_answer(seq_of(r), {{mirror, "", 1}}, size, cid, gcid,
                                                    block_size_for(size), 7, bcids, "", 0, 0))));
  });
  std::string name = "film.bin";
  uint32_t id = 0;
  EXPECT_EQ(
      vz_create_task_by_qcid_file_size_gcid(reinterpret_cast<const uint8_t *>(cid.data()), size,
                                            reinterpret_cast<const uint8_t *>(gcid.data()),
                                            name.c_str(), static_cast<uint32_t>(name.size()),
                                            out.c_str(), static_cast<uint32_t>(out.size()), &id),
      0);
  return id;
}

// With the default retry limit of 2, a content-id task whose sources stay too few asks the
// server hub again 120 s and 240 s after its answer, and then its re-query timer stops.
TEST_F(EngineHubClockTest, ServerHubIsAskedAgainTwiceThenTheTimerStops) {
  std::string data = make_data(20ull << 20, 31);
  spill(www_ + "/film.bin", data);
  ASSERT_TRUE(start_nginx());
  uint32_t id = create_by_cid(hub_, data, nginx_.url("/rate/131072/film.bin"), out_);
  ASSERT_NE(id, 0u);
  ASSERT_EQ(vz_start_task(id), 0);
  ASSERT_TRUE(hub_.wait_for_requests(1));
  ASSERT_TRUE(wait_shub_answered(id));
  QueryView v = query_view(id);
  ASSERT_EQ(v.shub, static_cast<uint32_t>(PT_HUB_ANSWERED));
  EXPECT_TRUE(v.shub_timer);
  // The engine's clock moves a second short of each 120 s, then the last second: the timer
  // falls due exactly then.
  std::vector<bool> asked;
  for (int round = 1; round <= 4; ++round) {
    // Each jump starts with the source's pipes connected, whatever the machine's speed.
    ASSERT_TRUE(wait_servers_connected(id)) << "round " << round;
    advance(119000);
    EXPECT_NE(query_view(id).shub, PT_HUB_QUERYING) << "early, in round " << round;
    const size_t requests_before = hub_.requests().size();
    advance(1000);
    // Asked: still querying, or already answered (a loaded machine may let the answer in before
    // the state is read), which the hub saw as one more request.
    asked.push_back(query_view(id).shub == PT_HUB_QUERYING ||
                    hub_.requests().size() > requests_before);
    if (asked.back()) {
      ASSERT_TRUE(wait_shub_answered(id)) << "round " << round;
    }
  }
  EXPECT_EQ(asked, (std::vector<bool>{true, true, false, false}));
  v = query_view(id);
  EXPECT_EQ(v.retries, 2u);
  EXPECT_FALSE(v.shub_timer);
  EXPECT_EQ(hub_.requests().size(), 3u);
  engine_task_info info{};
  ASSERT_EQ(vz_get_task_info(id, &info), 0);
  EXPECT_EQ(info._state, static_cast<uint32_t>(PT_STATE_RUNNING)) << info._failure_code;
  finish(id);
}

// The CDN manager is the second scripted server: a streaming task by content id asks it with its
// GCID, each node of the page becomes a CDN source, and the end of the page answers the query.
class EngineHubCdnTest : public EngineHubClockTest {
 protected:
  void more_settings() override {
    ASSERT_TRUE(cdn_.start());
    settings_set_str_item("res_query_setting.cdn_manager_addr", "127.0.0.1");
    settings_set_int_item("res_query_setting.cdn_manager_port", cdn_.port());
  }
  void TearDown() override {
    cdn_.release();
    EngineHubClockTest::TearDown();
    cdn_.stop();
  }
  ScriptedServer cdn_;
};

TEST_F(EngineHubCdnTest, EveryNodeOfThePageBecomesACdnSourceAndTheEndAnswers) {
  std::string data = make_data(4ull << 20, 32);
  spill(www_ + "/film.bin", data);
  ASSERT_TRUE(start_nginx());
  cdn_.set_script([](const ScriptedRequest &, size_t) {
    return ScriptedReply::answer(ScriptedServer::http_ok(
        "<html><script>var nodes=[{ip:\"127.0.0.2\",port:8001},{ip:\"127.0.0.3\",port:8002},"
        "{ip:\"not an address\",port:8003}];</script></html>"));
  });
  uint32_t id = create_by_cid(hub_, data, nginx_.url("/rate/131072/film.bin"), out_);
  ASSERT_NE(id, 0u);
  ASSERT_EQ(vz_start_task(id), 0);
  ASSERT_TRUE(cdn_.wait_for_requests(1));
  std::string head = cdn_.requests()[0].head;
  std::string hex;
  char digit[3];
  for (unsigned char c : sha1(bcids_of(data))) {
    snprintf(digit, sizeof digit, "%02x", c);
    hex += digit;
  }
  for (char &c : head) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(head.find("get /getcdnresource_common?ver=2000&gcid=" + hex + " "), std::string::npos)
      << head;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  QueryView v = query_view(id);
  while (v.cdn == PT_HUB_QUERYING && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    v = query_view(id);
  }
  EXPECT_EQ(v.cdn, static_cast<uint32_t>(PT_HUB_ANSWERED));
  EXPECT_EQ(v.cdn_sources, 2u) << "the node that is no address is skipped";
  EXPECT_TRUE(v.peer_timer);
  finish(id);
}

}  // namespace engine_hub_test
}  // namespace
}  // namespace enginetest
