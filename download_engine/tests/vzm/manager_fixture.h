// A download manager started over temporary folders with nginx on 127.0.0.1 serving random
// files, for the task-list tests, the crash test and the manager benchmark.
#pragma once
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "nginx_server.h"
#include "temp_dir.h"
#include "vzm/download_manager/download_task_data.h"
#include "vzm/vz_interface.h"
#include "vzm/vz_interface/vz_task_calls.h"
#include "vzm/vz_task_manager.h"

namespace vzmtest {

using Clock = std::chrono::steady_clock;

inline std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char &c : s) c = static_cast<char>(rng());
  return s;
}

inline std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool file_exists(const std::string &path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() !=
             std::filesystem::file_type::not_found &&
         !ec;
}

// Polls cond every 20 ms until it holds or the deadline passes.
template <typename F>
bool wait_until(F cond, int seconds) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

struct Manager {
  qvtest::TempDir root, dl;
  std::unique_ptr<qvtest::TempDir> sys = std::make_unique<qvtest::TempDir>();
  qvtest::NginxServer nginx;
  std::vector<std::string> files;

  // Files f<i>.bin of the given sizes under nginx's root.
  bool serve(const std::vector<size_t> &sizes) {
    for (size_t i = 0; i < sizes.size(); ++i) {
      files.push_back(random_bytes(sizes[i], 7 + static_cast<uint32_t>(i)));
      std::ofstream(root.file("f" + std::to_string(i) + ".bin"), std::ios::binary) << files[i];
    }
    return nginx.start(root.path());
  }

  // Starts the manager; the auto-start setting is read at init, so a first start stores it and
  // starts again.
  int32_t start(bool auto_start, bool store_setting = true) {
    ivz_set_engine(nullptr);
    int32_t ret = vzm_init(sys->path().c_str(), uint32_t(sys->path().size()));
    if (ret != 0) return ret;
    if (store_setting) {
      vzm_settings_set_bool_item("system.task_auto_start", auto_start ? 1 : 0);
      vzm_uninit();
      ret = vzm_init(sys->path().c_str(), uint32_t(sys->path().size()));
      if (ret != 0) return ret;
    }
    if ((ret = vzm_set_download_path(dl.path().c_str(), uint32_t(dl.path().size()))) != 0)
      return ret;
    if ((ret = vzm_set_max_tasks(5)) != 0) return ret;
    return vzm_init_network(0);
  }

  std::string url(int i, uint32_t rate) const {
    const std::string path = "f" + std::to_string(i) + ".bin";
    return nginx.url(rate != 0 ? "/rate/" + std::to_string(rate) + "/" + path : "/" + path);
  }

  // A URL task for file i (rate 0: unthrottled); retries while the store loads.
  int32_t create(int i, uint32_t rate, uint32_t *id, bool paused = false,
                 const std::string &user_data = "") {
    const std::string u = url(i, rate);
    const std::string name = "f" + std::to_string(i) + ".bin";
    vzm_create_task_param p{};
    p._task_type = DT_TASK_TYPE_URL;
    p._url = u.c_str();
    p._url_len = uint32_t(u.size());
    p._file_name = name.c_str();
    p._file_name_len = uint32_t(name.size());
    p._create_paused = paused ? 1 : 0;
    if (!user_data.empty()) {
      p._user_data = user_data.data();
      p._user_data_len = uint32_t(user_data.size());
    }
    int32_t ret = -1;
    wait_until(
        [&] {
          ret = vzm_create_task(&p, id);
          return ret != DT_ERR_BUSY;
        },
        30);
    return ret;
  }

  // The task's state, or 100 + the answer of vzm_get_task_info.
  uint32_t state(uint32_t id) {
    vzm_task_info info{};
    int32_t ret = vzm_get_task_info(id, &info);
    return ret == 0 || ret == DT_ERR_NAME ? info._state : 100 + uint32_t(ret);
  }

  bool wait_state(uint32_t id, uint32_t wanted, int seconds) {
    return wait_until([&] { return state(id) == wanted; }, seconds);
  }
};

}  // namespace vzmtest
