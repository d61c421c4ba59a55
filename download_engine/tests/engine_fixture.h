// The whole engine through its API: vz_init on its own engine thread, nginx and pyftpdlib on
// 127.0.0.1 serving files the test writes, and helpers that create, start and wait for tasks
// through vz_ calls only, reading their progress from the task-info board as the download
// manager does.
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "asyn_frame/asyn_frame.h"
#include "build/engine_api.h"
#include "common/qv_os.h"
#include "common/settings.h"
#include "fake_clock.h"
#include "ftp_servers.h"
#include "http_test_server.h"
#include "interface/qv_network.h"
#include "interface/qv_time.h"
#include "nginx_server.h"
#include "p2p_transfer_layer/ptl_interface.h"
#include "p2sp_download/p2sp_task.h"
#include "scripted_server.h"
#include "task_manager/task_manager.h"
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

// The error code the task's origin resource recorded last (0 when none, or no such task).
inline uint32_t origin_error(uint32_t id) {
  uint32_t code = 0;
  on_engine([&] {
    ENGINE_TASK *t = nullptr;
    if (tm_get_task_by_id(id, &t) == 0 && t->_data_manager._origin_res != nullptr)
      code = t->_data_manager._origin_res->_err_code;
  });
  return code;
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

// An engine fixture with the scripted server hub on 127.0.0.1. The hub's host is a setting: set
// before the engine starts, as the program's settings are.
// An engine test with a scripted HTTP server on 127.0.0.1, up before the engine starts.
class EngineHttpServerTest : public EngineTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    EngineTest::SetUp();
  }
  void TearDown() override {
    EngineTest::TearDown();
    server_.stop();
  }
  qvtest::HttpTestServer server_;
};

template <typename Base>
class WithServerHub : public Base {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hub_.start());
    ASSERT_EQ(vz_os_init(), 0);
    ASSERT_EQ(settings_initialize(), 0);
    settings_set_str_item("res_query_setting.shub_addr", "127.0.0.1");
    settings_set_int_item("res_query_setting.shub_port", hub_.port());
    more_settings();
    Base::SetUp();
  }
  void TearDown() override {
    hub_.release();
    Base::TearDown();
    hub_.stop();
    vz_os_uninit();
  }
  // Further settings, made after the hub's and before the engine starts.
  virtual void more_settings() {}
  qvtest::ScriptedServer hub_;
};

// An engine fixture on an injected clock, set before the fixture's own SetUp starts the engine
// and taken away after its TearDown.
template <typename Base>
class OnEngineClock : public Base {
 protected:
  static qvtest::FakeClock &clock() {
    static qvtest::FakeClock c(5000);
    return c;
  }
  static uint32_t clock_ms() { return clock().now(); }

  void SetUp() override {
    clock().set(5000);
    qv_set_time_ms_source(clock_ms);
    Base::SetUp();
    if (::testing::Test::HasFatalFailure()) return;
    // A timer is timed from when the engine thread arms it, in the pass after it was started: one
    // round trip, so that the timers the start posted are armed before the test moves the clock.
    on_engine([] {});
  }
  void TearDown() override {
    Base::TearDown();
    qv_set_time_ms_source(nullptr);
  }
  // Moves the clock on and returns once the engine thread has run every timer that fell due:
  // a 0 ms timer started behind them calls back only after the round that expires them.
  void advance(uint32_t ms) {
    clock().advance(ms);
    std::promise<void> done;
    auto fired = done.get_future();
    on_engine([&] {
      start_timer(
          [](const MSG_INFO *info, int32_t, int32_t, uint32_t, uint32_t) {
            start_timer(
                [](const MSG_INFO *i, int32_t, int32_t, uint32_t, uint32_t) {
                  reinterpret_cast<std::promise<void> *>(i->_user_data)->set_value();
                },
                1, 0, 0, info->_user_data, nullptr);
          },
          1, 0, 0, reinterpret_cast<uintptr_t>(&done), nullptr);
    });
    fired.wait();
  }
};

}  // namespace enginetest
