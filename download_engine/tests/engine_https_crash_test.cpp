// A whole task over https: the engine runs in a child process that downloads a file from nginx's
// TLS port (a CA made for the test, given through the CA-file setting) through vz_ calls, four
// connections to the server, and is killed with SIGKILL at random points; each new child
// continues the task by URL. The last one finishes: the file must equal the source, and that last
// child must have asked nginx for less than the whole file. The size is 48 MiB in `make test`
// (LUMBRA_HTTPS_CRASH_MIB sets another, e.g. 200).
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>

#include "common/settings.h"
#include "data_manager/dm_errcode.h"
#include "engine_fixture.h"
#include "test_ca.h"

namespace enginetest {
namespace {
namespace engine_https_crash_test {

constexpr int kKills = 4;

uint64_t test_size() {
  const char *mib = getenv("LUMBRA_HTTPS_CRASH_MIB");
  uint64_t n = mib != nullptr ? std::strtoull(mib, nullptr, 10) : 0;
  return (n != 0 ? n : 48) << 20;
}

// One run of the task; writes 'N' or 'C' (new or continued), then 'p' for every MiB more the
// task has; _exit(0) once the task succeeded.
[[noreturn]] void child(const std::string &dir, const std::string &url, const std::string &ca,
                        int fd) {
  qv_init_network(0, nullptr);
  qv_check_net_connection_result(0);
  qv_set_net_type(QV_NET_TYPE_WIFI);
  // The settings the program has before the engine starts.
  settings_initialize();
  settings_set_str_item("http_data_pipe.ca_file", ca.c_str());
  settings_set_int_item("connect_manager.max_pipe_num_each_server", 4);
  if (vz_init(nullptr) != 0) _exit(20);
  uint32_t id = 0;
  const std::string name = "film.bin";
  char mark = 'C';
  int32_t ret = vz_create_continue_task_by_url(
      url.c_str(), static_cast<uint32_t>(url.size()), nullptr, 0, nullptr, 0, dir.c_str(),
      static_cast<uint32_t>(dir.size()), name.c_str(), static_cast<uint32_t>(name.size()), &id);
  // As the download manager does: no files to continue (4199), or a resume file that cannot be
  // used (6159, both files deleted), start the task anew.
  if (ret == PT_ERR_NO_OLD_FILES || ret == DM_ERR_NO_OLD_TASK) {
    if (ret == DM_ERR_NO_OLD_TASK) fprintf(stderr, "the resume file could not be used\n");
    mark = 'N';
    ret = vz_create_new_task_by_url(url.c_str(), static_cast<uint32_t>(url.size()), nullptr, 0,
                                    nullptr, 0, dir.c_str(), static_cast<uint32_t>(dir.size()),
                                    name.c_str(), static_cast<uint32_t>(name.size()), &id);
  }
  if (ret != 0) {
    fprintf(stderr, "the task was not created: %d\n", ret);
    _exit(21);
  }
  if (vz_start_task(id) != 0) _exit(22);
  if (write(fd, &mark, 1) != 1) _exit(23);
  uint64_t seen = 0;
  for (int i = 0; i < 60000; ++i) {
    engine_task_info info{};
    if (vz_get_task_info(id, &info) == 0) {
      // Progress marks come only from an unfinished task: a finished one is not killed.
      uint64_t got = (static_cast<uint64_t>(info._downloaded_high) << 32) | info._downloaded_low;
      for (; info._state != PT_STATE_SUCCESS && seen + (1u << 20) <= got; seen += 1u << 20) {
        char p = 'p';
        if (write(fd, &p, 1) != 1) _exit(24);
      }
      if (info._state == PT_STATE_SUCCESS) {
        vz_stop_task(id);
        vz_delete_task(id);
        vz_uninit();
        _exit(0);
      }
      if (info._state == PT_STATE_FAILED) {
        fprintf(stderr, "the task failed with %u\n", info._failure_code);
        _exit(25);
      }
    }
    usleep(5000);
  }
  _exit(26);
}

// The body bytes nginx sent for the lines from `skip` on ("<request> <status> <range> <bytes>").
uint64_t bytes_sent(const std::string &log, size_t skip) {
  std::istringstream in(log);
  std::string line;
  uint64_t total = 0;
  for (size_t n = 0; std::getline(in, line); ++n) {
    if (n < skip) continue;
    total += std::strtoull(line.c_str() + line.rfind(' ') + 1, nullptr, 10);
  }
  return total;
}

size_t line_count(const std::string &log) {
  return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
}

// The connection numbers of the access log's lines from `skip` on.
std::set<std::string> connections(const std::string &log, size_t skip) {
  std::istringstream in(log);
  std::string line;
  std::set<std::string> out;
  for (size_t n = 0; std::getline(in, line); ++n) {
    if (n >= skip) out.insert(line.substr(0, line.find(' ')));
  }
  return out;
}

TEST(EngineHttpsCrashTest, KilledAtRandomPointsContinuesOverFourConnections) {
  qvtest::TestCa ca;
  ASSERT_TRUE(ca.make()) << ca.error();
  qvtest::TestCert cert = ca.issue("server", "IP:127.0.0.1");
  ASSERT_FALSE(cert.cert.empty()) << ca.error();
  qvtest::TempDir tmp;
  const std::string www = tmp.path() + "/www";
  const std::string dir = tmp.path() + "/out/";
  std::filesystem::create_directories(www);
  std::filesystem::create_directories(dir);
  const uint64_t size = test_size();
  const std::string source = make_data(size, 77);
  spill(www + "/film.bin", source);
  qvtest::NginxServer nginx;
  nginx.tls_cert = cert.cert;
  nginx.tls_key = cert.key;
  // Each connection sends 8 MiB/s, so that a download cannot end between two of the child's
  // progress reads on a loaded machine and every kill falls inside the download.
  nginx.limit_rate = "8m";
  ASSERT_TRUE(nginx.start(www)) << nginx.error_log();
  const std::string url = nginx.https_url("/film.bin");
  std::mt19937 rng(static_cast<uint32_t>(::testing::UnitTest::GetInstance()->random_seed()));
  int kills = 0;
  bool finished = false;
  uint64_t last_round_bytes = 0;
  std::set<std::string> last_round_connections;
  for (int round = 0; round <= kKills && !finished; ++round) {
    const bool last = round == kKills;
    const size_t ranges_before = line_count(nginx.ranges_log());
    const size_t access_before = line_count(nginx.access_log());
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      child(dir, url, ca.ca_file(), fds[1]);
    }
    close(fds[1]);
    // Killed after a random share of what is left has come: each killed round leaves some.
    const int mib = static_cast<int>(size >> 20);
    const int marks = 1 + static_cast<int>(rng() % static_cast<uint32_t>(mib / (kKills + 2)));
    int seen = 0;
    char c = 0;
    while (true) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 120000) <= 0 || read(fds[0], &c, 1) != 1) break;  // the child ended
      if (c == 'p' && ++seen >= marks && !last) {
        kill(pid, SIGKILL);
        break;
      }
    }
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
      ++kills;
    } else {
      ASSERT_TRUE(WIFEXITED(status)) << "round " << round;
      ASSERT_EQ(WEXITSTATUS(status), 0) << "round " << round;
      finished = true;
      // nginx writes its lines as the connections end.
      for (int i = 0; i < 100 && line_count(nginx.ranges_log()) == ranges_before; ++i) {
        usleep(20000);
      }
      usleep(300000);
      last_round_bytes = bytes_sent(nginx.ranges_log(), ranges_before);
      last_round_connections = connections(nginx.access_log(), access_before);
    }
  }
  ASSERT_TRUE(finished);
  EXPECT_EQ(kills, kKills);
  EXPECT_TRUE(slurp(dir + "film.bin") == source) << "the file differs";
  EXPECT_FALSE(std::filesystem::exists(dir + "film.bin.qz.cfg"));
  // The finishing child continued: it fetched only what the killed ones had not recorded.
  EXPECT_GT(last_round_bytes, 0u);
  EXPECT_LT(last_round_bytes, size);
  // Several pipes, at most four at a time (the setting), each reconnecting when its next range
  // cannot follow on the same connection.
  EXPECT_GE(last_round_connections.size(), 2u);
  // Every request went over TLS.
  EXPECT_EQ(nginx.tls_log().find(" TLSv1.2 "), std::string::npos);
  nginx.stop();
}

}  // namespace engine_https_crash_test
}  // namespace
}  // namespace enginetest
