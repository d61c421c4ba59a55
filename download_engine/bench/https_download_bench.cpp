// Downloading over https: a 1 GiB file (LUMBRA_BENCH_MIB to change it) from nginx on 127.0.0.1
// over one TLS connection, the HTTP pipe handing every piece to a task's data manager, which
// writes the data file, checks it and renames it; beside `curl` fetching the same file over https
// into the same folder, and beside the same pipe fetching it over plain http from the same nginx,
// in one run. The certificate comes from a CA made at start by the openssl command line, given to
// the engine through the CA-file setting and to curl with --cacert. Counters: wall and CPU
// seconds of each (getrusage: the process's own for ours, its waited-for children's for curl),
// and the ratios of the engine's https wall time to curl's and to its own plain http.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "asyn_frame/asyn_frame.h"
#include "asyn_frame/dns_reactor.h"
#include "asyn_frame/fs_reactor.h"
#include "asyn_frame/socket_reactor.h"
#include "bench_files.h"
#include "common/qv_os.h"
#include "common/range.h"
#include "common/settings.h"
#include "connect_manager/pipe_interface.h"
#include "data_manager/data_manager.h"
#include "data_manager/data_manager_module.h"
#include "http_data_pipe/http_data_pipe.h"
#include "interface/qv_file.h"
#include "nginx_server.h"
#include "pipe_download.h"
#include "socket_proxy/socket_proxy.h"
#include "temp_dir.h"
#include "test_ca.h"

namespace {

uint64_t bench_size() {
  return benchfiles::bench_size(1024);
}

// The CA, the served folder and nginx with its https port, made once.
struct Server {
  qvtest::TestCa ca;
  qvtest::TempDir www;
  qvtest::NginxServer nginx;
  bool ok = false;
  Server() {
    if (!ca.make()) return;
    qvtest::TestCert cert = ca.issue("server", "IP:127.0.0.1");
    if (cert.cert.empty()) return;
    benchfiles::write_random_file(www.path() + "/film.flv", bench_size(), 5);
    nginx.tls_cert = cert.cert;
    nginx.tls_key = cert.key;
    ok = nginx.start(www.path());
  }
};

Server &server() {
  static Server s;
  return s;
}

using namespace pipebench;

int32_t start_engine() {
  return pipebench::start_engine(server().ca.ca_file());
}

void stop_engine() {
  stop_asyn_frame();
  uninit_range_module();
  settings_uninitialize();
  vz_os_uninit();
}

struct Times {
  double wall = 0;
  double cpu = 0;
  bool ok = false;
};

// One download of `url` by the pipe through the data manager, on the running engine.
Times engine_download(const std::string &url) {
  Times t;
  auto *d = new Download;  // kept to the process's end: a cancelled timer calls back once
  d->dir = make_dir();
  d->url = url;
  double cpu0 = cpu_seconds(RUSAGE_SELF);
  auto t0 = std::chrono::steady_clock::now();
  post_message_from_other_thread(start_on_frame, d);
  d->wait();
  t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  t.cpu = cpu_seconds(RUSAGE_SELF) - cpu0;
  t.ok = d->result == 0;
  post_message_from_other_thread(stop_on_frame, d);
  while (!closed(d)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  post_message_from_other_thread(destroy_on_frame, d);
  struct stat st {};
  if (stat((d->dir + "film.flv").c_str(), &st) != 0 ||
      static_cast<uint64_t>(st.st_size) != bench_size()) {
    t.ok = false;
  }
  qv_delete_dir(d->dir.c_str());
  return t;
}

Times curl_download(const std::string &url) {
  Times t;
  std::string dir = make_dir();
  std::string out = dir + "film.flv";
  std::string ca = server().ca.ca_file();
  double cpu0 = cpu_seconds(RUSAGE_CHILDREN);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execlp("curl", "curl", "-s", "--cacert", ca.c_str(), "-o", out.c_str(), url.c_str(),
           static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  t.cpu = cpu_seconds(RUSAGE_CHILDREN) - cpu0;
  struct stat st {};
  t.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && stat(out.c_str(), &st) == 0 &&
         static_cast<uint64_t>(st.st_size) == bench_size();
  qv_delete_dir(dir.c_str());
  return t;
}

// The three downloads in one run: the engine over https, curl over https, the engine over http.
void BM_HttpsBesideCurlAndHttp(benchmark::State &state) {
  if (!server().ok) {
    state.SkipWithError("the CA or nginx did not start");
    return;
  }
  if (start_engine() != 0) {
    state.SkipWithError("the engine did not start");
    return;
  }
  Times https, curl, http;
  for (auto _ : state) {
    https = engine_download(server().nginx.https_url("/film.flv"));
    curl = curl_download(server().nginx.https_url("/film.flv"));
    http = engine_download(server().nginx.url("/film.flv"));
  }
  stop_engine();
  if (!https.ok || !curl.ok || !http.ok) {
    state.SkipWithError("a download failed");
    return;
  }
  state.counters["https_wall_s"] = https.wall;
  state.counters["https_cpu_s"] = https.cpu;
  state.counters["curl_https_wall_s"] = curl.wall;
  state.counters["curl_https_cpu_s"] = curl.cpu;
  state.counters["http_wall_s"] = http.wall;
  state.counters["http_cpu_s"] = http.cpu;
  state.counters["https_vs_curl"] = https.wall / curl.wall;
  state.counters["https_vs_http"] = https.wall / http.wall;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bench_size()));
}

BENCHMARK(BM_HttpsBesideCurlAndHttp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
