// A 200 MiB LAN download from a PC played by nginx on 127.0.0.1 with basic authentication: the
// LAN video library's download (a LAN task of the download manager with the password in the
// URL's user part) beside curl with the same credentials. Both write the file to disk.
// Before the timed rounds one small LAN download starts the manager's network and engine, which
// the running client has started with its first catalogue call; the first download after
// vzm_init waits for the manager's one-second tick to start them (counted apart, as
// first_start_s). A third row runs the two in turns and gives the medians and their ratio.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../tests/lan_pc_nginx.h"
#include "common/qv_os.h"
#include "interface/qv_network.h"
#include "video_lib.h"
#include "vzm/vz_interface.h"
#include "vzm/vz_interface/vz_task_calls.h"
#include "vzm/vz_task_manager.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kBytes = 200u << 20;
constexpr size_t kSmallBytes = 1u << 20;
constexpr char kPassword[] = "p@ss/w%rd#1?";

struct Setup {
  std::string work, root, home, tmp;
  lantest::LanPcNginx pc;
  std::string error;
  uint32_t address = 0;

  Setup() {
    char pattern[] = "/tmp/lan_download_bench_XXXXXX";
    work = mkdtemp(pattern);
    root = work + "/pc";
    home = work + "/home/";
    tmp = work + "/tmp/";
    fs::create_directories(root);
    fs::create_directories(home + "QZDownload");
    fs::create_directories(tmp);
    {
      std::ofstream out(root + "/big.bin", std::ios::binary);
      std::mt19937_64 gen(5);
      std::string block(1 << 20, '\0');
      for (size_t done = 0; done < kBytes; done += block.size()) {
        for (size_t i = 0; i < block.size(); i += 8) {
          uint64_t v = gen();
          memcpy(&block[i], &v, 8);
        }
        out.write(block.data(), std::streamsize(block.size()));
      }
      std::ofstream small(root + "/small.bin", std::ios::binary);
      small.write(block.data(), std::streamsize(kSmallBytes));
    }
    if (!pc.start(root, "&PC;file_num=1;peer_id=P;password=1", kPassword)) {
      error = "nginx did not start";
      return;
    }
    vz_os_init();
    ivz_set_engine(nullptr);
    qv_uninit_network();
    if (vzm_init(home.c_str(), uint32_t(home.size())) != 0) {
      error = "vzm_init failed";
      return;
    }
    vzm_settings_set_str_item("system.download_path", (home + "QZDownload/").c_str());
    video_lib_set_folders(home.c_str(), tmp.c_str());
    address = htonl(0x7F000001);
  }
  ~Setup() {
    vzm_uninit();
    qv_uninit_network();
    pc.stop();
    fs::remove_all(work);
  }
  std::string url(const char *file = "big.bin") const {
    return "http://127.0.0.1:" + std::to_string(pc.port()) + "/" + file;
  }

  // One LAN download of file (size bytes) as the library's download makes it, waited for until
  // the task has finished, then destroyed with its file. Seconds from the call to the finished
  // state, or -1 when the file did not come whole.
  double lan_download(const char *file_name, size_t size) {
    video_host_info host{};
    snprintf(host.password, sizeof(host.password), "%s", kPassword);
    host.address = address;
    host.port = pc.port();
    video_lib_file_info file{};
    snprintf(file.name, sizeof(file.name), "%s_%d.bin", file_name, round);
    snprintf(file.cid, sizeof(file.cid), "%040X", 0xB000 + round++);
    std::string from = url((std::string(file_name) + ".bin").c_str());
    snprintf(file.url, sizeof(file.url), "%s", from.c_str());
    file.size = size;
    file.owner = &host;
    auto t0 = Clock::now();
    if (video_lib_download(nullptr, &file) != 0) return -1;
    auto deadline = t0 + std::chrono::seconds(300);
    int32_t task_state = -1;
    while ((task_state = video_lib_file_task_state(&file)) != 3 && task_state != 4 &&
           Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::string path = home + "QZDownload/" + file.name;
    bool whole = task_state == 3 && fs::file_size(path) == size;
    vzm_destroy_task(file.task_id, 1);
    fs::remove(path);
    return whole ? seconds : -1;
  }

  // curl -u fetching the 200 MiB file into a file; seconds, or -1 when it failed.
  double curl_download() {
    std::string out = tmp + "curl.bin";
    std::string user = std::string("ipadlumbra:") + kPassword;
    std::string from = url();
    auto t0 = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      execlp("curl", "curl", "-sf", "-u", user.c_str(), "-o", out.c_str(), from.c_str(),
             static_cast<char *>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    bool whole = WIFEXITED(status) && WEXITSTATUS(status) == 0 && fs::file_size(out) == kBytes;
    fs::remove(out);
    return whole ? seconds : -1;
  }

  int round = 0;
  double first_start_s = -1;
};

Setup &setup() {
  static Setup s;
  if (s.error.empty() && s.first_start_s < 0) {
    s.first_start_s = s.lan_download("small", kSmallBytes);
    if (s.first_start_s < 0) s.error = "the first small download did not finish";
  }
  return s;
}

void BM_LanTask(benchmark::State &state) {
  Setup &s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  double total = 0;
  for (auto _ : state) {
    double seconds = s.lan_download("big", kBytes);
    if (seconds < 0) {
      state.SkipWithError("the download did not finish whole");
      return;
    }
    total += seconds;
  }
  state.counters["wall_s"] = total / double(state.iterations());
  state.counters["first_start_s"] = s.first_start_s;
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}
BENCHMARK(BM_LanTask)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Curl(benchmark::State &state) {
  Setup &s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  double total = 0;
  for (auto _ : state) {
    double seconds = s.curl_download();
    if (seconds < 0) {
      state.SkipWithError("curl failed");
      return;
    }
    total += seconds;
  }
  state.counters["wall_s"] = total / double(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}
BENCHMARK(BM_Curl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Ours and curl in turns, seven rounds each: the disk and the load change between rounds, so
// each pair of rounds meets the same machine. Counters: the medians and their ratio.
void BM_InTurns(benchmark::State &state) {
  Setup &s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  constexpr int kRounds = 7;
  std::vector<double> ours, curl;
  for (auto _ : state) {
    for (int i = 0; i < kRounds; ++i) {
      ours.push_back(s.lan_download("big", kBytes));
      curl.push_back(s.curl_download());
      if (ours.back() < 0 || curl.back() < 0) {
        state.SkipWithError("a download failed");
        return;
      }
    }
  }
  state.counters["lan_task_s"] = median(ours);
  state.counters["curl_s"] = median(curl);
  state.counters["ratio"] = median(ours) / median(curl);
}
BENCHMARK(BM_InTurns)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
