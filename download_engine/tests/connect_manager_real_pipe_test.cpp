// The connect manager over real HTTP and FTP pipes: nginx, pyftpdlib and scripted servers on
// 127.0.0.1, the pipes owned by a real data manager on the frame (dm_harness.h) through the common
// pipe function table. The test plays the dispatcher: each pass hands every idle pipe the next
// two units of its source through the contract, then the real transfers run, then the injected
// clock moves on by the dispatcher's period of two seconds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "connect_manager/connect_manager.h"
#include "connect_manager/connect_manager_setting.h"
#include "connect_manager/global_connect_manager.h"
#include "dm_harness.h"
#include "ftp_data_pipe/ftp_data_pipe.h"
#include "ftp_servers.h"
#include "http_data_pipe/http_data_pipe.h"
#include "http_test_server.h"
#include "nginx_server.h"
#include "socket_proxy_fixture.h"

namespace dmtest {
namespace {
namespace connect_manager_real_pipe_test {

constexpr uint64_t kFileSize = 4ull << 20;
constexpr uint32_t kUnitsPerRange = 2;

// Opens of pipes, counted per resource through a wrapper around each kind's open.
std::map<RESOURCE *, int> &opens() {
  static std::map<RESOURCE *, int> counts;
  return counts;
}
PIPE_KIND_OPS g_real_ops[3];

int32_t counting_open(PIPE_INFO *pipe) {
  ++opens()[pipe->_resource];
  return g_real_ops[pipe->_kind - PIPE_KIND_PEER]._pipe_open(pipe);
}

uint16_t refused_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
  getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
  close(fd);  // nothing listens there any more
  return ntohs(addr.sin_port);
}

class RealPipeTest : public DataSideTest {
 protected:
  void SetUp() override {
    DataSideTest::SetUp();
    qvtest::seconds_now().store(1700000000u);
    qv_set_time_source(qvtest::seconds_clock);
    qvtest::TestResolver::get().reset();
    dns_set_resolver(qvtest::TestResolver::resolve);
    qv_set_net_type(QV_NET_TYPE_WIFI);
    opens().clear();
    root_ = dir_.path() + "/www";
    std::filesystem::create_directories(root_ + "/norange");
    source_ = source(0, kFileSize);
    write_file(root_ + "/film.bin", source_);
    write_file(root_ + "/norange/film.bin", source_);
    int32_t ret = -1;
    on_frame([&] {
      ret = init_socket_proxy_module();
      if (ret == 0) ret = init_http_pipe_module();
      if (ret == 0) ret = init_ftp_pipe_module();
      if (ret == 0) ret = init_connect_manager_module();
      if (ret != 0) return;
      for (uint32_t kind : {PIPE_KIND_HTTP, PIPE_KIND_FTP}) {
        PIPE_KIND_OPS ops = *cm_get_pipe_kind_ops(kind);
        g_real_ops[kind - PIPE_KIND_PEER] = ops;
        ops._pipe_open = counting_open;
        cm_register_pipe_kind_ops(kind, &ops);
      }
      h_.init(nullptr);
      // The harness's dispatcher speaks to kit pipes: this test's passes stand in for it, and a
      // pipe that finished its range waits for the next pass.
      DM_TASK_OPS task{};
      task._notify_file_creating_result = [](void *, int32_t c) {
        Harness::current()->created = c;
      };
      task._notify_file_closing_result = [](void *, int32_t) { Harness::current()->closed = 1; };
      dm_register_task_ops(&task);
      std::string folder = dir_.path() + "/";
      ret = dm_set_file_info(&h_.dm, "film.bin", folder.c_str(), "", "");
      // The size comes first, as from the hub: a server that is not the origin must match it.
      if (ret == 0) ret = dm_set_file_size(&h_.dm, kFileSize);
      if (ret == 0) ret = cm_init_connect_manager(&cm_, &h_.dm, abandon);
    });
    ASSERT_EQ(ret, 0);
    started_ = true;
  }
  void TearDown() override {
    if (started_) {
      on_frame([&] {
        cm_uninit_connect_manager(&cm_);
        dm_unit_data_manager(&h_.dm);
      });
      wait_closed(h_);
    }
    // The closed pipes free themselves once their sockets' cancelled operations are back.
    for (int i = 0; i < 40; ++i) advance(SPEED_LIMIT_TICK_MS);
    on_frame([] {
      uninit_connect_manager_module();
      uninit_ftp_pipe_module();
      uninit_http_pipe_module();
      uninit_socket_proxy_module();
      clear_globla_pipe_function_table();
      dm_register_task_ops(nullptr);
    });
    dns_set_resolver(nullptr);
    qv_set_time_source(nullptr);
    qv_set_net_type(0);
    DataSideTest::TearDown();
  }

  static int32_t abandon(void *owner, RESOURCE *resource) {
    return dm_abandon_resource(static_cast<DATA_MANAGER *>(owner), resource);
  }

  std::vector<PIPE_INFO *> server_pipes() {
    std::vector<PIPE_INFO *> out;
    for (LIST *l : {&cm_._connecting_server_pipe_list, &cm_._working_server_pipe_list})
      for (LIST_NODE *n = LIST_BEGIN(*l); n != LIST_END(*l); n = LIST_NEXT(n))
        out.push_back(static_cast<PIPE_INFO *>(n->_data));
    return out;
  }

  // The dispatcher's pass: each live pipe without a range gets the next units of its source. A
  // source that serves no ranges gets its first range only.
  void dispatch_pass() {
    for (PIPE_INFO *p : server_pipes()) {
      if (p->_state == PIPE_STATE_FAILED || dp_get_uncomplete_ranges_list_size(p) != 0) continue;
      uint32_t &next = cursor_[p->_resource];
      if (next != 0 && !cm_resource_is_support_range(p->_resource)) continue;
      RANGE r{next, kUnitsPerRange};
      next += kUnitsPerRange;
      EXPECT_EQ(pi_pipe_change_range(p, &r, 0), 0);
    }
  }

  // Waits, in real time, until every pipe has fetched its range or failed.
  void wait_transfers() {
    auto deadline = std::chrono::steady_clock::now() + qvtest::kHandshake;
    bool busy = true;
    while (busy && std::chrono::steady_clock::now() < deadline) {
      on_frame([&] {
        busy = false;
        for (PIPE_INFO *p : server_pipes())
          busy |= p->_state != PIPE_STATE_FAILED &&
                  (p->_state != PIPE_STATE_DOWNLOADING || dp_get_uncomplete_ranges_list_size(p));
      });
      if (busy) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(busy) << "a pipe neither fetched its range nor failed";
  }

  // One dispatcher period: the connect manager's cycle, the pass, the transfers, two seconds.
  void round() {
    on_frame([&] {
      ASSERT_EQ(cm_create_pipes(&cm_), 0);
      dispatch_pass();
    });
    wait_transfers();
    advance(2000);
  }

  RESOURCE *add(const std::string &url) {
    RESOURCE *res = nullptr;
    on_frame([&] {
      ASSERT_EQ(cm_add_server_resource(&cm_, CM_FILE_INDEX_SELF, url.data(),
                                       static_cast<uint32_t>(url.size()), nullptr, 0, 0),
                0);
      if (list_size(&cm_._idle_server_res_list) != 0)
        res = static_cast<RESOURCE *>(LIST_RBEGIN(cm_._idle_server_res_list)->_data);
    });
    EXPECT_NE(res, nullptr);
    return res;
  }
  int32_t add_again(const std::string &url) {
    int32_t ret = -1;
    on_frame([&] {
      ret = cm_add_server_resource(&cm_, CM_FILE_INDEX_SELF, url.data(),
                                   static_cast<uint32_t>(url.size()), nullptr, 0, 0);
    });
    return ret;
  }
  uint32_t pipes_of(RESOURCE *res) {
    uint32_t n = 0;
    on_frame([&] { n = RES_PIPE_NUM(res); });
    return n;
  }
  bool in(LIST *list, void *data) {
    bool found = false;
    on_frame([&] {
      for (LIST_NODE *n = LIST_BEGIN(*list); n != LIST_END(*list); n = LIST_NEXT(n))
        found |= n->_data == data;
    });
    return found;
  }
  uint32_t resources_held() {
    uint32_t n = 0;
    on_frame([&] { n = cm_._cur_res_num; });
    return n;
  }

  std::string root_;
  std::string source_;
  Harness h_;
  CONNECT_MANAGER cm_{};
  std::map<RESOURCE *, uint32_t> cursor_;
  bool started_ = false;
};

// A server that serves ranges gains one pipe per cycle up to max_pipe_num_each_server and keeps
// them; one that ignores ranges keeps one pipe once that is known. An FTP server tells at login
// (FEAT without REST). nginx with "max_ranges 0" answers the first range, which starts at 0, with
// the whole file, which the pipe reads as that range: the resource counts as serving ranges until
// the next ranges (beyond 0) are answered whole too; those pipes fail with 9250, the resource is
// retried once and keeps one pipe from then on.
struct GrowthCase {
  const char *label;
  bool ftp;
  bool ranges;
  std::vector<uint32_t> pipes;  // after each cycle
  int opens;
};

class GrowthTest : public RealPipeTest, public ::testing::WithParamInterface<GrowthCase> {};

TEST_P(GrowthTest, OnePipePerCycle) {
  const GrowthCase &c = GetParam();
  qvtest::NginxServer nginx;
  qvtest::PyFtpServer pyftp;
  qvtest::ScriptedFtpServer scripted;
  std::string url;
  if (!c.ftp) {
    ASSERT_TRUE(nginx.start(root_)) << nginx.error_log();
    url = nginx.url(c.ranges ? "/film.bin" : "/norange/film.bin");
  } else if (c.ranges) {
    ASSERT_TRUE(pyftp.start(root_));
    url = pyftp.url("/film.bin");
  } else {
    ASSERT_TRUE(scripted.ok());
    scripted.file = source_;
    scripted.rest_supported = false;
    url = scripted.url("/film.bin");
  }
  RESOURCE *res = add(url);
  ASSERT_EQ(cm_max_pipe_num_each_server(), 5u);
  for (size_t cycle = 0; cycle < c.pipes.size(); ++cycle) {
    round();
    EXPECT_EQ(pipes_of(res), c.pipes[cycle]) << c.label << ", cycle " << cycle + 1;
  }
  on_frame([&] { EXPECT_EQ(cm_resource_is_support_range(res) != 0, c.ranges) << c.label; });
  EXPECT_EQ(opens()[res], c.opens) << c.label;
  // Every pipe fetched what it was given, into the data manager's file.
  uint32_t received = 0;
  on_frame([&] { received = range_list_get_total_num(&h_.dm._file._receiver._received_ranges); });
  EXPECT_GE(received, kUnitsPerRange);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, GrowthTest,
    ::testing::Values(GrowthCase{"nginx", false, true, {1, 2, 3, 4, 5, 5, 5, 5}, 5},
                      GrowthCase{"nginx max_ranges 0", false, false, {1, 2, 1, 1, 1, 1}, 3},
                      GrowthCase{"pyftpdlib", true, true, {1, 2, 3, 4, 5, 5, 5, 5}, 5},
                      GrowthCase{"FTP without REST", true, false, {1, 1, 1, 1, 1}, 1}),
    [](const auto &info) {
      std::string n = info.param.label;
      for (char &ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// A refused port and a server answering 503 follow the retry table: four attempts for an
// ordinary failure, ten (nine retries) for a busy server; then the resource is discarded,
// destroyed at the next cycle, and refused when added again.
TEST_F(RealPipeTest, RefusedPortAndBusyServerFollowTheRetryTable) {
  qvtest::HttpTestServer busy;
  ASSERT_TRUE(busy.start());
  busy.set_route(
      "/film.bin",
      "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  const std::string refused = "http://127.0.0.1:" + std::to_string(refused_port()) + "/film.bin";
  const std::string busy_url = busy.url("/film.bin");
  RESOURCE *a = add(refused);
  RESOURCE *b = add(busy_url);
  std::vector<uint32_t> busy_delays;
  for (int cycle = 0; cycle < 14; ++cycle) {
    round();
    // While it is being tried, the busy server's interval after each failure.
    if (in(&cm_._using_server_res_list, b)) {
      on_frame([&] {
        if (b->_retry_delay != 0 && (busy_delays.empty() || busy_delays.back() != b->_retry_delay))
          busy_delays.push_back(b->_retry_delay);
      });
    }
  }
  EXPECT_EQ(opens()[a], 4);
  EXPECT_EQ(opens()[b], 10);
  EXPECT_EQ(busy.requests().size(), 10u);
  EXPECT_EQ(busy_delays, (std::vector<uint32_t>{2, 4, 6, 8, 10, 12, 14, 16, 18}));
  EXPECT_EQ(resources_held(), 0u) << "both were destroyed";
  EXPECT_EQ(add_again(refused), CM_ERR_SERVER_EXISTS);
  EXPECT_EQ(add_again(busy_url), CM_ERR_SERVER_EXISTS);
}

// A global pause closes the pipes to nginx (127.0.0.1 is no private network), its resource waits
// as a candidate, cycles make nothing, and the resume opens a pipe that goes on downloading.
TEST_F(RealPipeTest, GlobalPauseClosesNginxPipesAndResumeReopens) {
  qvtest::NginxServer nginx;
  ASSERT_TRUE(nginx.start(root_)) << nginx.error_log();
  RESOURCE *res = add(nginx.url("/film.bin"));
  for (int cycle = 0; cycle < 3; ++cycle) round();
  ASSERT_EQ(pipes_of(res), 3u);
  on_frame([&] { EXPECT_EQ(cm_pause_global_pipes(), 0); });
  EXPECT_EQ(pipes_of(res), 0u);
  on_frame([&] { EXPECT_TRUE(server_pipes().empty()); });
  EXPECT_TRUE(in(&cm_._candidate_server_res_list, res));
  round();
  EXPECT_EQ(pipes_of(res), 0u) << "no pipes while paused";
  uint32_t before = 0;
  on_frame([&] {
    before = range_list_get_total_num(&h_.dm._file._receiver._received_ranges);
    EXPECT_EQ(cm_resume_global_pipes(), 0);
    dispatch_pass();
  });
  EXPECT_EQ(pipes_of(res), 1u);
  EXPECT_TRUE(in(&cm_._using_server_res_list, res));
  wait_transfers();
  advance(2000);
  round();
  EXPECT_EQ(pipes_of(res), 2u) << "growing again";
  uint32_t after = 0;
  on_frame([&] { after = range_list_get_total_num(&h_.dm._file._receiver._received_ranges); });
  EXPECT_GT(after, before);
  on_frame([&] { EXPECT_EQ(is_pause_global_pipes(), 0); });
}

}  // namespace connect_manager_real_pipe_test
}  // namespace
}  // namespace dmtest
