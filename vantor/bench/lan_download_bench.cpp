// A 200 MiB LAN download from a PC played by nginx on 127.0.0.1 with basic authentication: the
// LAN video library's download (a LAN task of the download manager with the password in the
// URL's user part) beside curl with the same credentials. Both write the file to disk.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>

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
  std::string url() const { return "http://127.0.0.1:" + std::to_string(pc.port()) + "/big.bin"; }
};

Setup &setup() {
  static Setup s;
  return s;
}

void BM_LanTask(benchmark::State &state) {
  Setup &s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  video_host_info host{};
  snprintf(host.password, sizeof(host.password), "%s", kPassword);
  host.address = s.address;
  host.port = s.pc.port();
  int round = 0;
  for (auto _ : state) {
    video_lib_file_info file{};
    snprintf(file.name, sizeof(file.name), "big_%d.bin", round);
    snprintf(file.cid, sizeof(file.cid), "%040X", 0xB000 + round++);
    snprintf(file.url, sizeof(file.url), "%s", s.url().c_str());
    file.size = kBytes;
    file.owner = &host;
    if (video_lib_download(nullptr, &file) != 0) {
      state.SkipWithError("the task was not created");
      return;
    }
    auto deadline = Clock::now() + std::chrono::seconds(300);
    int32_t task_state = -1;
    while ((task_state = video_lib_file_task_state(&file)) != 3 && task_state != 4 &&
           Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    state.PauseTiming();
    std::string path = s.home + "QZDownload/" + file.name;
    bool whole = task_state == 3 && fs::file_size(path) == kBytes;
    vzm_destroy_task(file.task_id, 1);
    fs::remove(path);
    state.ResumeTiming();
    if (!whole) {
      state.SkipWithError("the download did not finish whole");
      return;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}
BENCHMARK(BM_LanTask)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Curl(benchmark::State &state) {
  Setup &s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  std::string out = s.tmp + "curl.bin";
  std::string user = std::string("ipadlumbra:") + kPassword;
  for (auto _ : state) {
    pid_t pid = fork();
    if (pid == 0) {
      execlp("curl", "curl", "-sf", "-u", user.c_str(), "-o", out.c_str(), s.url().c_str(),
             static_cast<char *>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    state.PauseTiming();
    bool whole = WIFEXITED(status) && WEXITSTATUS(status) == 0 && fs::file_size(out) == kBytes;
    fs::remove(out);
    state.ResumeTiming();
    if (!whole) {
      state.SkipWithError("curl failed");
      return;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}
BENCHMARK(BM_Curl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
