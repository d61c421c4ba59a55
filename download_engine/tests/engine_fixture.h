// The whole engine through its API: vz_init on its own engine thread, nginx and pyftpdlib on
// 127.0.0.1 serving files the test writes, and helpers that create, start and wait for tasks
// through vz_ calls only, reading their progress from the task-info board as the download
// manager does.
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "asyn_frame/asyn_frame.h"
#include "build/engine_api.h"
#include "common/settings.h"
#include "ftp_servers.h"
#include "interface/qv_network.h"
#include "nginx_server.h"
#include "p2p_transfer_layer/ptl_interface.h"
#include "temp_dir.h"

namespace enginetest {

inline std::string make_data(uint64_t size, uint64_t seed) {
  std::string out(size, '\0');
  std::mt19937_64 rng(seed);
  for (uint64_t i = 0; i < size; i += 8) {
    uint64_t v = rng();
    memcpy(&out[i], &v, size - i < 8 ? size - i : 8);
  }
  return out;
}

inline std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void spill(const std::string &path, const std::string &data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Runs fn on the engine thread and waits for it.
inline void on_engine(const std::function<void()> &fn) {
  struct Job {
    const std::function<void()> *fn;
    std::promise<void> done;
  } job{&fn, {}};
  auto done = job.done.get_future();
  ASSERT_EQ(post_message_from_other_thread(
                [](void *arg) -> int32_t {
                  auto *j = static_cast<Job *>(arg);
                  (*j->fn)();
                  j->done.set_value();
                  return 0;
                },
                &job),
            0);
  done.wait();
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    www_ = dir_.path() + "/www";
    out_ = dir_.path() + "/out/";
    std::filesystem::create_directories(www_);
    std::filesystem::create_directories(out_);
    // The download manager brings the network state up before the engine.
    qv_init_network(0, nullptr);
    qv_check_net_connection_result(0);
    qv_set_net_type(QV_NET_TYPE_WIFI);
    // The engine's transfer layer listens for peers: on 127.0.0.1 only, as every test server.
    ptl_set_bind_ip(htonl(0x7F000001));
    ASSERT_EQ(vz_init(nullptr), 0);
  }
  void TearDown() override {
    vz_uninit();
    qv_uninit_network();
    nginx_.stop();
    ftp_.stop();
  }

  bool start_nginx() {
    if (nginx_.start(www_)) return true;
    ADD_FAILURE() << "nginx: " << nginx_.error_log();
    return false;
  }
  bool start_ftp() {
    if (ftp_.start(www_)) return true;
    ADD_FAILURE() << "pyftpdlib did not start";
    return false;
  }

  int32_t create_by_url(const std::string &url, const std::string &name, uint32_t *id,
                        bool resume = false) {
    auto fn = resume ? vz_create_continue_task_by_url : vz_create_new_task_by_url;
    return fn(url.c_str(), static_cast<uint32_t>(url.size()), nullptr, 0, nullptr, 0, out_.c_str(),
              static_cast<uint32_t>(out_.size()), name.empty() ? nullptr : name.c_str(),
              static_cast<uint32_t>(name.size()), id);
  }

  // Polls the board (as the download manager does once a second) until the task leaves the
  // running states or the deadline passes; the last record read.
  engine_task_info wait_end(uint32_t id, int seconds = 120) {
    engine_task_info info{};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (vz_get_task_info(id, &info) == 0 && info._state != PT_STATE_IDLE &&
          info._state != PT_STATE_RUNNING) {
        return info;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "task " << id << " still in state " << info._state;
    return info;
  }

  void finish(uint32_t id) {
    EXPECT_EQ(vz_stop_task(id), 0);
    EXPECT_EQ(vz_delete_task(id), PT_DELETED);
  }

  qvtest::TempDir dir_;
  std::string www_;
  std::string out_;
  qvtest::NginxServer nginx_;
  qvtest::PyFtpServer ftp_;
};

}  // namespace enginetest
