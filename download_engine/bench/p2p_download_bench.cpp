// One file from the serving peer (testing/p2p_peer, a process of its own) through the whole
// engine: a task by content id, size and GCID whose peer hub (the scripted hub fixture) names the
// peer, once over TCP and once over reliable UDP (the peer's TCP port refused), beside curl
// fetching the same file from nginx on the same machine. Wall time per download is the counter;
// the README quotes the ratios, taken from the rows that run the two in turns. LUMBRA_BENCH_MIB
// sets the size (default 256).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "../tests/hub_ids.h"
#include "bench_files.h"
#include "bench_stats.h"
#include "build/engine_api.h"
#include "common/qv_os.h"
#include "common/settings.h"
#include "hub_messages.h"
#include "interface/qv_network.h"
#include "loopback_udp.h"
#include "nginx_server.h"
#include "p2p_transfer_layer/ptl_interface.h"
#include "scripted_server.h"
#include "temp_dir.h"

namespace {

uint64_t bench_size() {
  return benchfiles::bench_size(256);
}

// The served file, its identities, nginx serving it and the peer process serving it.
struct Fixture {
  qvtest::TempDir www;
  qvtest::NginxServer nginx;
  qvtest::ScriptedServer hub;
  std::string cid, gcid;
  pid_t peer = -1;
  int to_peer = -1;
  uint16_t peer_tcp = 0, peer_udp = 0;
  int closed_fd = -1;
  uint16_t closed_port = 0;
  bool ok = false;

  Fixture() {
    std::string path = www.path() + "/film.bin";
    benchfiles::write_random_file(path, bench_size(), 13);
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::string data(static_cast<size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    gcid = fileids::sha1(fileids::bcids_of(data));
    cid = fileids::cid_of(data);
    ok = nginx.start(www.path()) && hub.start() && start_peer(path);
    // Bound and never listening: connections to it are refused.
    closed_fd = qvtest::bind_loopback(SOCK_STREAM, &closed_port);
  }
  ~Fixture() {
    hub.release();
    if (peer > 0) {
      (void)!write(to_peer, "quit\n", 5);
      close(to_peer);
      int status = 0;
      for (int i = 0; i < 500 && waitpid(peer, &status, WNOHANG) == 0; ++i) usleep(10000);
      kill(peer, SIGKILL);
      waitpid(peer, &status, 0);
    }
    close(closed_fd);
    hub.stop();
  }
  bool start_peer(const std::string &path) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
    peer = fork();
    if (peer == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execl(P2P_SERVING_PEER, P2P_SERVING_PEER, "--file", path.c_str(),
            static_cast<char *>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_peer = in[1];
    std::string line;
    char c;
    pollfd fd{out[0], POLLIN, 0};
    while (poll(&fd, 1, 30000) > 0 && read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);  // nothing more is read: the peer's later lines are not needed
    return sscanf(line.c_str(), "ready %hu %hu", &peer_udp, &peer_tcp) == 2;
  }
  void name_peer(uint16_t tcp) {
    qvtest::HubPeerEntry p;
    p.peerid = "SERVEPEER000003V";
    p.ip = htonl(INADDR_LOOPBACK);
    p.tcp = tcp;
    p.udp = peer_udp;
    std::string c = cid, g = gcid;
    uint64_t size = bench_size();
    hub.set_script([=](const qvtest::ScriptedRequest &r, size_t) {
      uint32_t seq = qvtest::MsgReader(r.body, 4).u32();
      return qvtest::ScriptedReply::answer(qvtest::ScriptedServer::http_ok(
          qvtest::openssl_encrypt(qvtest::phub_answer(seq, {p}, c, size, g))));
    });
  }
};

Fixture &fixture() {
  static std::unique_ptr<Fixture> f;
  if (!f) f = std::make_unique<Fixture>();
  return *f;
}

// Starts the engine with the peer hub naming the peer at its TCP port (0) or at a port that refuses
// TCP connections (1: the pipe falls back to reliable UDP); false when it did not start.
bool start_engine(Fixture &f, int64_t transport) {
  f.name_peer(transport == 0 ? f.peer_tcp : f.closed_port);
  vz_os_init();
  settings_initialize();
  settings_set_str_item("res_query_setting.phub_addr", "127.0.0.1");
  settings_set_int_item("res_query_setting.phub_port", f.hub.port());
  settings_set_int_item("ptl_setting.udp_port", 0);
  settings_set_int_item("ptl_setting.tcp_port", 0);
  ptl_set_bind_ip(htonl(INADDR_LOOPBACK));
  ptl_set_local_peerid("ENGINEPEER00003V");
  qv_init_network(0, nullptr);
  qv_check_net_connection_result(0);
  qv_set_net_type(QV_NET_TYPE_WIFI);
  return vz_init(nullptr) == 0;
}

void stop_engine() {
  vz_uninit();
  qv_uninit_network();
  ptl_set_bind_ip(0);
  settings_uninitialize();
  vz_os_uninit();
}

// One download of the file through the engine into a fresh folder: its wall time and the CPU time
// of this process (the engine's threads); false when it failed.
bool engine_once(Fixture &f, double *wall, double *cpu) {
  std::string dir = benchfiles::make_dir() + "/";
  const double cpu0 = qv_bench::cpu_seconds(RUSAGE_SELF);
  auto t0 = std::chrono::steady_clock::now();
  uint32_t id = 0;
  int32_t ret = vz_create_task_by_qcid_file_size_gcid(
      reinterpret_cast<const uint8_t *>(f.cid.data()), bench_size(),
      reinterpret_cast<const uint8_t *>(f.gcid.data()), "film.bin", 8, dir.c_str(),
      static_cast<uint32_t>(dir.size()), &id);
  if (ret == 0) ret = vz_start_task(id);
  engine_task_info info{};
  while (ret == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (vz_get_task_info(id, &info) != 0) continue;
    if (info._state == PT_STATE_VOD_COMPLETE || info._state == PT_STATE_SUCCESS) break;
    if (info._state == PT_STATE_FAILED) ret = static_cast<int32_t>(info._failure_code);
  }
  *wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  *cpu = qv_bench::cpu_seconds(RUSAGE_SELF) - cpu0;
  vz_stop_task(id);
  vz_delete_task(id);
  benchfiles::delete_task_dir(dir, "film.bin");
  return ret == 0;
}

bool curl_once(Fixture &f, double *wall, double *cpu) {
  std::string dir = benchfiles::make_dir();
  const bool ok = qv_bench::run_curl(dir + "/film.bin", f.nginx.url("/film.bin"), wall, cpu);
  qv_delete_dir(dir.c_str());
  return ok;
}

// Runs the row with the engine started for the transport of its argument (0 TCP, 1 reliable
// UDP), or ends it with the error of what did not start.
template <typename Row>
void with_engine(benchmark::State &state, Row row) {
  Fixture &f = fixture();
  if (!f.ok) {
    state.SkipWithError("nginx, the hub or the peer did not start");
    return;
  }
  if (!start_engine(f, state.range(0))) {
    state.SkipWithError("the engine did not start");
    return;
  }
  row(f);
  stop_engine();
}

// Argument: 0 TCP, 1 reliable UDP.
void BM_EngineFromPeer(benchmark::State &state) {
  with_engine(state, [&](Fixture &f) {
    qv_bench::run_timed(state, bench_size(), "the download failed",
                        [&](double *wall, double *cpu) { return engine_once(f, wall, cpu); });
  });
}

void BM_CurlFromNginx(benchmark::State &state) {
  Fixture &f = fixture();
  if (!f.ok) {
    state.SkipWithError("nginx did not start");
    return;
  }
  qv_bench::run_timed(state, bench_size(), "curl failed",
                      [&](double *wall, double *cpu) { return curl_once(f, wall, cpu); });
}

// The engine from the peer and curl from nginx in turns (LUMBRA_BENCH_ROUNDS rounds, 5 by
// default), the medians of each: the peer exchange is bound by thread wake-ups in two processes,
// so a single pair of runs mostly measures what the machine's other programs did in those
// seconds. Argument: 0 TCP, 1 reliable UDP.
void BM_PeerInTurns(benchmark::State &state) {
  with_engine(state, [&](Fixture &f) {
    qv_bench::run_in_turns(
        state, qv_bench::turn_rounds(5), "curl_wall_s", "curl_cpu_s",
        [&](double *wall, double *cpu) { return engine_once(f, wall, cpu); },
        [&](double *wall, double *cpu) { return curl_once(f, wall, cpu); });
  });
}

BENCHMARK(BM_EngineFromPeer)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_CurlFromNginx)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_PeerInTurns)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
