// Downloading from peers through the engine API: the peer hub is the scripted hub fixture on
// 127.0.0.1 naming the serving peer (testing/p2p_peer, a process of its own on the transfer
// layer), over TCP, over reliable UDP when TCP is refused, and behind NAT through the directory
// server fixture; the serving peer calling in; and peers scripted to misbehave.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <functional>
#include <future>

#include "asyn_frame/asyn_frame.h"
#include "common/mempool_old.h"
#include "common/qv_os.h"
#include "connect_manager/connect_manager.h"
#include "data_manager/data_buffer_pool.h"
#include "engine_fixture.h"
#include "fake_clock.h"
#include "hub_ids.h"
#include "hub_messages.h"
#include "interface/qv_time.h"
#include "loopback_udp.h"
#include "p2p_data_pipe/p2p_data_pipe.h"
#include "p2p_peer_process.h"
#include "p2p_transfer_layer/ptl_interface.h"
#include "p2p_transfer_layer/udt/udt_define.h"
#include "p2sp_download/p2sp_task.h"
#include "ptl_directory_server.h"
#include "scripted_server.h"
#include "task_manager/task_manager.h"
#include "tunnel_server.h"

namespace enginetest {
namespace {
namespace p2p_engine_test {

using p2ptest::ServingPeer;
using qvtest::ScriptedReply;
using qvtest::ScriptedRequest;
using qvtest::ScriptedServer;

const char *kPeerId = "SERVEPEER000003V";

// A port bound on 127.0.0.1 and never listening: connections to it are refused.
struct ClosedPort {
  int fd = -1;
  uint16_t port = 0;
  ClosedPort() { fd = qvtest::bind_loopback(SOCK_STREAM, &port); }
  ~ClosedPort() { close(fd); }
};

class P2pEngineTest : public EngineTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hub_.start());
    ASSERT_EQ(vz_os_init(), 0);
    ASSERT_EQ(settings_initialize(), 0);
    settings_set_str_item("res_query_setting.phub_addr", "127.0.0.1");
    settings_set_int_item("res_query_setting.phub_port", hub_.port());
    settings_set_int_item("ptl_setting.udp_port", 0);
    settings_set_int_item("ptl_setting.tcp_port", 0);
    settings_set_int_item("p2p.http_encap_state", 0);
    settings_set_int_item("p2p.http_encap_test_count", 0);
    ptl_set_bind_ip(htonl(INADDR_LOOPBACK));
    ptl_set_local_peerid("ENGINEPEER00003V");
    ptl_set_nat_override(nat_);
    if (directory_port_ != 0) {
      settings_set_str_item("p2p_setting.net_server_addr", "127.0.0.1");
      settings_set_int_item("p2p_setting.net_server_port", directory_port_);
    }
    if (shub_port_ != 0) {
      settings_set_str_item("res_query_setting.shub_addr", "127.0.0.1");
      settings_set_int_item("res_query_setting.shub_port", shub_port_);
    }
    EngineTest::SetUp();
  }
  void TearDown() override {
    hub_.release();
    EngineTest::TearDown();
    hub_.stop();
    settings_set_str_item("p2p_setting.net_server_addr", "");
    ptl_set_nat_override(-1);
    ptl_set_bind_ip(0);
    vz_os_uninit();
  }

  // The hub names one peer for every query.
  void hub_names_peer(const std::string &cid, const std::string &gcid, uint64_t size, uint16_t tcp,
                      uint16_t udp, int32_t capability) {
    qvtest::HubPeerEntry p;
    p.peerid = kPeerId;
    p.ip = htonl(INADDR_LOOPBACK);
    p.tcp = tcp;
    p.udp = udp;
    p.capability = capability;
    hub_.set_script([=](const ScriptedRequest &r, size_t) {
      return ScriptedReply::answer(ScriptedServer::http_ok(
          qvtest::openssl_encrypt(qvtest::phub_answer(seq_of(r), {p}, cid, size, gcid))));
    });
  }

  uint32_t create_by_gcid(const std::string &data, const std::string &name) {
    cid_ = p2ptest::cid_of(data);
    gcid_ = p2ptest::sha1(p2ptest::bcids_of(data));
    uint32_t id = 0;
    EXPECT_EQ(vz_create_task_by_qcid_file_size_gcid(
                  reinterpret_cast<const uint8_t *>(cid_.data()), data.size(),
                  reinterpret_cast<const uint8_t *>(gcid_.data()), name.c_str(),
                  static_cast<uint32_t>(name.size()), out_.c_str(),
                  static_cast<uint32_t>(out_.size()), &id),
              0);
    return id;
  }

  // The error codes of the task's peer resources (those that failed carry one).
  std::vector<uint32_t> peer_errors(uint32_t id) {
    std::vector<uint32_t> out;
    on_engine([&] {
      ENGINE_TASK *t = nullptr;
      if (tm_get_task_by_id(id, &t) != 0) return;
      CONNECT_MANAGER *m = &t->_connect_manager;
      for (LIST *l :
           {&m->_idle_peer_res_list, &m->_using_peer_res_list, &m->_candidate_peer_res_list,
            &m->_retry_peer_res_list, &m->_discard_peer_res_list}) {
        for (LIST_NODE *n = LIST_BEGIN(*l); n != LIST_END(*l); n = LIST_NEXT(n)) {
          out.push_back(static_cast<RESOURCE *>(n->_data)->_err_code);
        }
      }
    });
    return out;
  }
  // Waits until a peer resource of the task carries the code.
  bool wait_peer_error(uint32_t id, uint32_t code, int seconds) {
    auto deadline = p2ptest::Clock::now() + std::chrono::seconds(seconds);
    while (p2ptest::Clock::now() < deadline) {
      for (uint32_t c : peer_errors(id)) {
        if (c == code) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  void add_origin(uint32_t id, const std::string &url) {
    ENGINE_TASK_RESOURCE res{};
    res._kind = 0;
    res._url = url.c_str();
    res._url_len = static_cast<uint32_t>(url.size());
    ASSERT_EQ(vz_add_task_resource(id, &res), 0);
  }

  // A task made by GCID streams: state 2 (complete while streaming) is its success, and the file
  // takes its name once the task is stopped and deleted.
  void expect_downloaded(uint32_t id, const std::string &name, const std::string &data,
                         int seconds) {
    engine_task_info info = wait_end(id, seconds);
    EXPECT_TRUE(info._state == PT_STATE_VOD_COMPLETE || info._state == PT_STATE_SUCCESS)
        << info._state << " " << info._failure_code;
    finish(id);
    auto deadline = p2ptest::Clock::now() + std::chrono::seconds(30);
    while (slurp(out_ + name).size() != data.size() && p2ptest::Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(slurp(out_ + name) == data) << "the file differs";
  }

  // A pipe of the test's own to the peer (beside any the task opens), created and opened on the
  // engine thread, with `owner`, when given, taking its units; its resource goes to *res.
  PIPE_INFO *open_pipe(uint64_t size, const ServingPeer &peer, uint8_t capability, RESOURCE **res,
                       PIPE_INTERFACE *owner = nullptr) {
    PIPE_INFO *pipe = nullptr;
    on_engine([&] {
      ASSERT_EQ(p2p_resource_create(res, kPeerId, reinterpret_cast<const uint8_t *>(gcid_.data()),
                                    size, capability, htonl(INADDR_LOOPBACK), peer.tcp_port,
                                    peer.udp_port, 0, 0),
                0);
      ASSERT_EQ(p2p_pipe_create(nullptr, *res, &pipe, nullptr), 0);
      if (owner != nullptr) dp_set_pipe_interface(pipe, owner);
      ASSERT_EQ(p2p_pipe_open(pipe), 0);
    });
    return pipe;
  }
  uint32_t pipe_state(PIPE_INFO *pipe) {
    uint32_t s = 0;
    on_engine([&] { s = pipe->_state; });
    return s;
  }
  // Waits up to 30 s for the condition, checked on the engine thread; whether it holds.
  bool wait_on_engine(const std::function<bool()> &cond) {
    auto deadline = p2ptest::Clock::now() + std::chrono::seconds(30);
    for (;;) {
      bool holds = false;
      on_engine([&] { holds = cond(); });
      if (holds) return true;
      if (p2ptest::Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Waits up to 30 s for the pipe to be downloading.
  void wait_downloading(PIPE_INFO *pipe) {
    wait_on_engine([&] { return pipe->_state == PIPE_STATE_DOWNLOADING; });
  }

  ScriptedServer hub_;
  int32_t nat_ = -1;
  uint16_t directory_port_ = 0;
  uint16_t shub_port_ = 0;
  std::string cid_;
  std::string gcid_;
};

TEST_F(P2pEngineTest, SixteenMebibytesFromThePeerOverTcp) {
  std::string data = make_data(16ull << 20, 31);
  spill(www_ + "/film.bin", data);
  ServingPeer peer({"--file", www_ + "/film.bin"});
  uint32_t id = create_by_gcid(data, "film.bin");
  hub_names_peer(cid_, gcid_, data.size(), peer.tcp_port, peer.udp_port, 0);
  ASSERT_EQ(vz_start_task(id), 0);
  wait_end(id, 120);
  // The report counts the peer's bytes under this device's address kind, an open peer (its
  // capability has no NAT bit) and the peer's origin code.
  uint64_t report[17] = {};
  uint64_t peer_bytes = 0;
  on_engine([&] {
    ENGINE_TASK *t = nullptr;
    if (tm_get_task_by_id(id, &t) != 0) return;
    memcpy(report, dm_get_report_para(&t->_data_manager), sizeof report);
    peer_bytes = t->_data_manager._peer_bytes;
  });
  const bool here_private = qv_is_in_nat(qv_get_local_ip()) != 0;
  const int open_word = here_private ? 2 : 8;
  uint64_t counted = 0;
  for (int w = 2; w <= 11; ++w) {
    counted += report[w];
    if (w != open_word && w != open_word + 1) {
      EXPECT_EQ(report[w], 0u) << "word " << w;
    }
  }
  EXPECT_GT(peer_bytes, 0u);
  EXPECT_EQ(counted, peer_bytes);
  expect_downloaded(id, "film.bin", data, 120);
  // Connect kind 2: the peer accepted a TCP connection, and the handshake named the file.
  EXPECT_EQ(peer.line_with("handshake", std::chrono::seconds(1)),
            "handshake " + p2ptest::hex(gcid_) + " 2");
}

TEST_F(P2pEngineTest, ReliableUdpWhenThePeerRefusesTcp) {
  std::string data = make_data(16ull << 20, 32);
  spill(www_ + "/film.bin", data);
  ServingPeer peer({"--file", www_ + "/film.bin"});
  ClosedPort closed;
  uint32_t id = create_by_gcid(data, "film.bin");
  hub_names_peer(cid_, gcid_, data.size(), closed.port, peer.udp_port, 0);
  ASSERT_EQ(vz_start_task(id), 0);
  expect_downloaded(id, "film.bin", data, 240);
  // Connect kind 4: a reliable-UDP connection from a public peer.
  EXPECT_EQ(peer.line_with("handshake", std::chrono::seconds(1)),
            "handshake " + p2ptest::hex(gcid_) + " 4");
}

class P2pNatTest : public P2pEngineTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(directory_.start());
    directory_port_ = directory_.directory_port();
    nat_ = 1;
    P2pEngineTest::SetUp();
  }
  qvtest::PtlDirectoryServer directory_;
};

TEST_F(P2pNatTest, BothBehindNatThroughTheSuperNode) {
  std::string data = make_data(16ull << 20, 33);
  spill(www_ + "/film.bin", data);
  ServingPeer peer(
      {"--file", www_ + "/film.bin", "--server", std::to_string(directory_port_), "--nat", "1"});
  auto deadline = p2ptest::Clock::now() + std::chrono::seconds(30);
  while (directory_.registrations() < 2 && p2ptest::Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(directory_.registrations(), 2);
  uint32_t id = create_by_gcid(data, "film.bin");
  // Capability 0x41: behind NAT, speaks the new reliable UDP: the engine punches a hole.
  hub_names_peer(cid_, gcid_, data.size(), peer.tcp_port, peer.udp_port, 0x41);
  ASSERT_EQ(vz_start_task(id), 0);
  expect_downloaded(id, "film.bin", data, 240);
  EXPECT_EQ(peer.line_with("handshake", std::chrono::seconds(1)),
            "handshake " + p2ptest::hex(gcid_) + " 6");
  EXPECT_GE(directory_.relays(), 1);
}

TEST_F(P2pEngineTest, PeerCallingInIsAnsweredOnlyForARunningTask) {
  std::string data = make_data(4ull << 20, 34);
  spill(www_ + "/film.bin", data);
  ServingPeer peer({"--file", www_ + "/film.bin"});
  // No hub: the task has no source until the peer calls in.
  settings_set_str_item("res_query_setting.phub_addr", "");
  uint32_t id = create_by_gcid(data, "film.bin");
  ASSERT_EQ(vz_start_task(id), 0);
  uint16_t port = 0;
  on_engine([&] { port = ptl_get_local_tcp_port(); });
  ASSERT_NE(port, 0);
  // A GCID no task has: dropped without a reply.
  std::string other = p2ptest::sha1("another file");
  peer.say("call " + std::to_string(port) + " " + p2ptest::hex(other) + " " +
           std::to_string(data.size()));
  EXPECT_NE(peer.line_with("closed", std::chrono::seconds(30)), "");
  EXPECT_EQ(peer.count("call_resp"), 0u);
  // The running task's GCID: a handshake response with result 0, then an interested command,
  // and the task downloads from the peer.
  peer.say("call " + std::to_string(port) + " " + p2ptest::hex(gcid_) + " " +
           std::to_string(data.size()));
  EXPECT_EQ(peer.line_with("call_resp", std::chrono::seconds(30)), "call_resp 0");
  EXPECT_EQ(peer.line_with("call_interested", std::chrono::seconds(30)), "call_interested");
  expect_downloaded(id, "film.bin", data, 120);
}

// Peers scripted to behave in one way each. With an origin, the download must finish from it
// when the peer is dropped; without, the peer alone must deliver the file.
struct ScriptCase {
  const char *name;
  const char *mode;
  int version;
  bool origin;
  int64_t error;     // the code the peer's resource must carry; 0: none expected
  const char *line;  // a line the peer must print; "" for none
};

class P2pScriptTest : public P2pEngineTest, public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(P2pScriptTest, DownloadCompletes) {
  const ScriptCase &c = GetParam();
  std::string data = make_data(2ull << 20, 35);
  spill(www_ + "/film.bin", data);
  std::vector<std::string> args = {"--file", www_ + "/film.bin", "--version",
                                   std::to_string(c.version)};
  if (c.mode[0] != '\0') {
    args.push_back("--mode");
    args.push_back(c.mode);
  }
  ServingPeer peer(args);
  if (c.origin) {
    ASSERT_TRUE(start_nginx());
  }
  uint32_t id = create_by_gcid(data, "film.bin");
  hub_names_peer(cid_, gcid_, data.size(), peer.tcp_port, peer.udp_port, 0);
  if (c.origin) {
    // Held back until the peer has failed, so that the origin does not finish first.
    struct Unlimit {
      ~Unlimit() { vz_set_limit_speed(-1, -1); }
    } unlimit;
    ASSERT_EQ(vz_set_limit_speed(4, -1), 0);
    ASSERT_EQ(vz_start_task(id), 0);
    add_origin(id, nginx_.url("/film.bin"));
    if (c.error != 0) {
      EXPECT_TRUE(wait_peer_error(id, static_cast<uint32_t>(c.error), 60)) << c.name;
    }
  } else {
    ASSERT_EQ(vz_start_task(id), 0);
  }
  if (std::string(c.line) == "held") {
    // The requests the peer holds unanswered: as many as the dispatched range has units, never
    // more than 12 (exactly 12 against a long range: RangeChangeWithReset below).
    std::string held = peer.line_with("held", std::chrono::seconds(60));
    int n = -1;
    EXPECT_EQ(sscanf(held.c_str(), "held %d", &n), 1) << held;
    EXPECT_GE(n, 1);
    EXPECT_LE(n, 12);
  } else if (c.line[0] != '\0') {
    std::string prefix = std::string(c.line).substr(0, std::string(c.line).find(' '));
    EXPECT_EQ(peer.line_with(prefix, std::chrono::seconds(60)), c.line) << c.name;
  }
  ASSERT_EQ(vz_set_limit_speed(-1, -1), 0);
  expect_downloaded(id, "film.bin", data, 120);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, P2pScriptTest,
    ::testing::Values(ScriptCase{"choke", "choke", 62, false, 0, "choked"},
                      ScriptCase{"hold", "hold", 62, false, 0, "held"},
                      ScriptCase{"refuse", "refuse", 62, true, 11272, ""},
                      ScriptCase{"busy", "busy", 62, true, 11271, ""},
                      ScriptCase{"refused_handshake", "refuse-handshake", 62, true, 11269, ""},
                      ScriptCase{"peerid17", "peerid17", 62, true, 11276, ""},
                      ScriptCase{"malformed", "malformed", 62, true, -1, ""},
                      ScriptCase{"too_long", "too-long", 62, true, -1, ""},
                      ScriptCase{"bad_position", "bad-position", 62, false, 0, ""},
                      ScriptCase{"entries", "entries", 62, false, 0, ""},
                      ScriptCase{"version53", "", 53, false, 0, ""},
                      ScriptCase{"version58", "", 58, false, 0, ""}),
    [](const ::testing::TestParamInfo<ScriptCase> &info) { return std::string(info.param.name); });

// A peer that corrupts every unit it sends, beside a server hub that hands out the file's block
// hashes and names an nginx mirror (held to 1 MiB/s, so that the fast peer surely delivers many
// units): the blocks the peer took part in fail their checks, and the download must end from the
// mirror with the right bytes, whichever way the blocks' units were split between the two.
class P2pCorrectionTest : public P2pEngineTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(shub_.start());
    shub_port_ = shub_.port();
    P2pEngineTest::SetUp();
  }
  void TearDown() override {
    shub_.release();
    P2pEngineTest::TearDown();
    shub_.stop();
    settings_set_str_item("res_query_setting.shub_addr", "");
  }
  ScriptedServer shub_;
};

TEST_F(P2pCorrectionTest, BlocksOfACorruptPeerAreCorrectedFromTheMirror) {
  std::string data = make_data(4ull << 20, 39);
  spill(www_ + "/film.bin", data);
  ASSERT_TRUE(start_nginx());
  ServingPeer peer({"--file", www_ + "/film.bin", "--mode", "corrupt"});
  uint32_t id = create_by_gcid(data, "film.bin");
  hub_names_peer(cid_, gcid_, data.size(), peer.tcp_port, peer.udp_port, 0);
  std::string mirror = nginx_.url("/rate/1048576/film.bin");
  std::string bcids = fileids::bcids_of(data);
  uint64_t size = data.size();
  std::string cid = cid_, gcid = gcid_;
  shub_.set_script([=](const ScriptedRequest &r, size_t) {
    return ScriptedReply::answer(ScriptedServer::http_ok(qvtest::openssl_encrypt(
        qvtest::shub_answer(seq_of(r), {{mirror, "", 1}}, size, cid, gcid,
                            fileids::block_size_for(size), 7, bcids, "", 0, 0))));
  });
  ASSERT_EQ(vz_start_task(id), 0);
  expect_downloaded(id, "film.bin", data, 120);
  EXPECT_GE(shub_.requests().size(), 1u);
  EXPECT_NE(peer.line_with("handshake", std::chrono::seconds(1)), "") << "the peer was never used";
}

}  // namespace p2p_engine_test
}  // namespace
}  // namespace enginetest

namespace enginetest {
namespace {
namespace p2p_engine_test {

int32_t engine_setting(const char *key) {
  int32_t v = -1;
  on_engine([&] { settings_get_int_item(key, &v); });
  return v;
}

// Ten handshake-then-closed failures are already counted: the eleventh switches peers to the
// HTTP tunnel, and the next peer's TCP connection reaches its address as tunnel requests.
TEST_F(P2pEngineTest, EleventhHandshakeThenClosedFailureSwitchesToTheTunnel) {
  std::string data = make_data(1ull << 20, 36);
  spill(www_ + "/film.bin", data);
  ServingPeer closing({"--file", www_ + "/film.bin", "--mode", "close-after-handshake"});
  on_engine([] { settings_set_int_item("p2p.http_encap_test_count", 10); });
  uint32_t id = create_by_gcid(data, "film.bin");
  hub_names_peer(cid_, gcid_, data.size(), closing.tcp_port, closing.udp_port, 0);
  ASSERT_EQ(vz_start_task(id), 0);
  EXPECT_NE(closing.line_with("handshake", std::chrono::seconds(30)), "");
  auto deadline = p2ptest::Clock::now() + std::chrono::seconds(30);
  while (engine_setting("p2p.http_encap_state") != 2 && p2ptest::Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(engine_setting("p2p.http_encap_state"), 2);
  EXPECT_EQ(engine_setting("p2p.http_encap_test_count"), 0);
  finish(id);

  // Another file, whose peer is the tunnel's far end.
  qvtest::TunnelServer far;
  ASSERT_TRUE(far.start(std::string(), {{0, {}}}));
  std::string other = make_data(1ull << 20, 37);
  uint32_t id2 = create_by_gcid(other, "other.bin");
  hub_names_peer(cid_, gcid_, other.size(), far.port(), 1, 0);
  ASSERT_EQ(vz_start_task(id2), 0);
  bool handshake_tunnelled = false;
  deadline = p2ptest::Clock::now() + std::chrono::seconds(30);
  while (!handshake_tunnelled && p2ptest::Clock::now() < deadline) {
    for (const qvtest::TunnelServer::Request &r : far.requests()) {
      if (r.method == "POST" && r.target == "/p2p/index.html" && r.body.size() > 9 &&
          r.body[0] == 62 && static_cast<uint8_t>(r.body[8]) == 100) {
        handshake_tunnelled = true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(handshake_tunnelled);
  finish(id2);
}

}  // namespace p2p_engine_test
}  // namespace
}  // namespace enginetest

namespace enginetest {
namespace {
namespace p2p_engine_test {

// An owner that records the units handed to it.
struct UnitOwner {
  static std::vector<RANGE> &puts() {
    static std::vector<RANGE> r;
    return r;
  }
  static int32_t get(PIPE_INFO *, char **buffer, uint32_t *length) {
    void *mem = nullptr;
    int32_t ret = qv_malloc(*length, &mem);
    *buffer = static_cast<char *>(mem);
    return ret;
  }
  static int32_t free_buffer(PIPE_INFO *, char **buffer, uint32_t) {
    qv_free(*buffer);
    *buffer = nullptr;
    return 0;
  }
  static int32_t put(PIPE_INFO *, const RANGE *range, char **buffer, uint32_t, uint32_t,
                     RESOURCE *) {
    puts().push_back(*range);
    qv_free(*buffer);
    *buffer = nullptr;
    return 0;
  }
};

// A range change with the reset flag: the pipe sends a cancel, forgets its requests, drops the
// unit that still arrives, and asks for the new range once the cancel is answered.
TEST_F(P2pEngineTest, RangeChangeWithResetCancelsAndDropsTheUnitInFlight) {
  std::string data = make_data(1ull << 20, 38);
  spill(www_ + "/film.bin", data);
  ServingPeer peer({"--file", www_ + "/film.bin", "--mode", "cancel-drill"});
  settings_set_str_item("res_query_setting.phub_addr", "");
  uint32_t id = create_by_gcid(data, "film.bin");
  ASSERT_EQ(vz_start_task(id), 0);
  UnitOwner::puts().clear();
  PIPE_FUNCTION_TABLE table{};
  pft_register_get_data_buffer_handler(&table, UnitOwner::get);
  pft_register_free_data_buffer_handler(&table, UnitOwner::free_buffer);
  pft_register_put_data_handler(&table, UnitOwner::put);
  PIPE_INTERFACE owner{};
  pi_init_pipe_interface(&owner, 7, PIPE_FILE_INDEX_SINGLE, nullptr, &table);
  RESOURCE *res = nullptr;
  PIPE_INFO *pipe = open_pipe(data.size(), peer, 0, &res, &owner);
  ASSERT_NE(pipe, nullptr);
  wait_downloading(pipe);
  ASSERT_EQ(pipe_state(pipe), static_cast<uint32_t>(PIPE_STATE_DOWNLOADING));
  on_engine([&] {
    RANGE first{0, 40};
    EXPECT_EQ(p2p_pipe_change_ranges(pipe, &first, 0), 0);
  });
  // Twelve requests outstanding, none more.
  EXPECT_EQ(peer.line_with("held 12", std::chrono::seconds(30)), "held 12");
  EXPECT_EQ(peer.line_with("held", std::chrono::milliseconds(500)), "");
  on_engine([&] {
    RANGE next{20, 5};
    EXPECT_EQ(p2p_pipe_change_ranges(pipe, &next, 1), 0);
  });
  EXPECT_EQ(peer.line_with("cancel", std::chrono::seconds(30)), "cancel");
  for (int unit = 20; unit < 25; ++unit) {
    EXPECT_EQ(peer.line_with("request", std::chrono::seconds(30)),
              "request " + std::to_string(unit * 16384));
  }
  auto deadline = p2ptest::Clock::now() + std::chrono::seconds(30);
  size_t got = 0;
  while (got < 5 && p2ptest::Clock::now() < deadline) {
    on_engine([&] { got = UnitOwner::puts().size(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  on_engine([&] {
    ASSERT_EQ(UnitOwner::puts().size(), 5u);  // unit 0, which came after the cancel, is not one
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(UnitOwner::puts()[i].index, 20 + i);
    EXPECT_EQ(pipe->_state, static_cast<uint32_t>(PIPE_STATE_DOWNLOADING));
    p2p_pipe_close(pipe);
    p2p_resource_destroy(&res);
  });
  finish(id);
}

}  // namespace p2p_engine_test
}  // namespace
}  // namespace enginetest

namespace enginetest {
namespace {
namespace p2p_engine_test {

// The engine on an injected clock; the pipe reaches the peer over reliable UDP (capability 0x40),
// which has no receive time limit of its own below 180 s.
class P2pClockTest : public OnEngineClock<P2pEngineTest> {
 protected:
  // The peer answers on its own, real clock: waits up to 30 s for it to have acknowledged all
  // the pipe sent over reliable UDP, so the clock moves on from a receive time the peer set.
  bool wait_acknowledged(PIPE_INFO *pipe) {
    return wait_on_engine([&] {
      ptl_device *device = reinterpret_cast<P2P_DATA_PIPE *>(pipe)->_device;
      if (device == nullptr || device->_device_type != PTL_DEVICE_UDT) return false;
      auto *udt = static_cast<udt_device *>(device->_device);
      return udt->_sent._count == 0 && udt->_waiting._count == 0;
    });
  }
};

TEST_F(P2pClockTest, KeepaliveEvery120Seconds) {
  std::string data = make_data(1ull << 20, 40);
  spill(www_ + "/film.bin", data);
  ServingPeer peer({"--file", www_ + "/film.bin"});
  settings_set_str_item("res_query_setting.phub_addr", "");
  uint32_t id = create_by_gcid(data, "film.bin");
  ASSERT_EQ(vz_start_task(id), 0);
  RESOURCE *res = nullptr;
  PIPE_INFO *pipe = open_pipe(data.size(), peer, 0x40, &res);
  ASSERT_NE(pipe, nullptr);
  // Connected, greeted and unchoked: the peer has had the interested command.
  EXPECT_EQ(peer.line_with("interested", std::chrono::seconds(30)), "interested");
  wait_downloading(pipe);
  ASSERT_EQ(pipe_state(pipe), static_cast<uint32_t>(PIPE_STATE_DOWNLOADING));
  for (int step = 0; step < 11; ++step) advance(10000);
  advance(9000);
  EXPECT_EQ(peer.line_with("keepalive", std::chrono::milliseconds(500)), "");  // 119 s
  advance(1000);
  EXPECT_EQ(peer.line_with("keepalive", std::chrono::seconds(30)), "keepalive");  // 120 s
  // Nothing more comes from the peer than its acknowledgement; the next 120 s pass within the
  // 180 s that the reliable UDP allows after it.
  ASSERT_TRUE(wait_acknowledged(pipe));
  for (int step = 0; step < 12; ++step) advance(10000);
  EXPECT_EQ(peer.line_with("keepalive", std::chrono::seconds(30)), "keepalive");  // 240 s
  EXPECT_EQ(pipe_state(pipe), static_cast<uint32_t>(PIPE_STATE_DOWNLOADING));
  on_engine([&] {
    p2p_pipe_close(pipe);
    p2p_resource_destroy(&res);
  });
  finish(id);
}

// An owner whose buffers run out while `full` is set, like the data buffer pool at its limit.
struct FullOwner {
  static bool &full() {
    static bool f = false;
    return f;
  }
  static uint32_t &refused() {
    static uint32_t n = 0;
    return n;
  }
  static int32_t get(PIPE_INFO *pipe, char **buffer, uint32_t *length) {
    if (full()) {
      ++refused();
      return PIPE_ERR_NO_BUFFER;
    }
    return UnitOwner::get(pipe, buffer, length);
  }
};

// A pipe refused a unit buffer asks again as soon as a buffer comes back to the pool, not at the
// end of its one-second wait: the clock never moves here.
TEST_F(P2pClockTest, BufferReturnedToThePoolEndsTheWaitAtOnce) {
  std::string data = make_data(1ull << 20, 41);
  spill(www_ + "/film.bin", data);
  ServingPeer peer({"--file", www_ + "/film.bin"});
  settings_set_str_item("res_query_setting.phub_addr", "");
  uint32_t id = create_by_gcid(data, "film.bin");
  ASSERT_EQ(vz_start_task(id), 0);
  UnitOwner::puts().clear();
  FullOwner::full() = true;
  FullOwner::refused() = 0;
  PIPE_FUNCTION_TABLE table{};
  pft_register_get_data_buffer_handler(&table, FullOwner::get);
  pft_register_free_data_buffer_handler(&table, UnitOwner::free_buffer);
  pft_register_put_data_handler(&table, UnitOwner::put);
  PIPE_INTERFACE owner{};
  pi_init_pipe_interface(&owner, 7, PIPE_FILE_INDEX_SINGLE, nullptr, &table);
  RESOURCE *res = nullptr;
  PIPE_INFO *pipe = open_pipe(data.size(), peer, 0, &res, &owner);
  ASSERT_NE(pipe, nullptr);
  wait_downloading(pipe);
  on_engine([&] {
    RANGE first{0, 4};
    EXPECT_EQ(p2p_pipe_change_ranges(pipe, &first, 0), 0);
  });
  ASSERT_TRUE(wait_on_engine([&] { return pipe_is_err_get_buffer(pipe) != 0; }));
  on_engine([&] {
    EXPECT_EQ(FullOwner::refused(), 1u);
    EXPECT_TRUE(UnitOwner::puts().empty());
    FullOwner::full() = false;
    // Another user gives a buffer back.
    uint32_t length = 16384;
    char *buffer = nullptr;
    ASSERT_EQ(dm_get_buffer_from_data_buffer(&length, &buffer), 0);
    ASSERT_EQ(dm_free_buffer_to_data_buffer(length, &buffer), 0);
  });
  EXPECT_TRUE(wait_on_engine([&] { return UnitOwner::puts().size() == 4; }))
      << "units received: " << UnitOwner::puts().size();
  on_engine([&] {
    for (uint32_t i = 0; i < UnitOwner::puts().size(); ++i)
      EXPECT_EQ(UnitOwner::puts()[i].index, i);
    EXPECT_EQ(pipe_is_err_get_buffer(pipe), 0);
    p2p_pipe_close(pipe);
    p2p_resource_destroy(&res);
  });
  finish(id);
}

}  // namespace p2p_engine_test
}  // namespace
}  // namespace enginetest
