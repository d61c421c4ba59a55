// Pieces the catalogue and app-service tests share: a file job of the test's own through the
// download manager (it also starts the network and the engine), and reading a file whole.
#pragma once
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "vzm/mini_task_interface.h"

namespace cattest {

inline std::string read_all(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::atomic<int> g_file_job_end{0};

inline int32_t file_job_event(vzm_http_event *e) {
  if (e->type == VZM_HTTP_EVENT_END) g_file_job_end = 1;
  return 0;
}

// Downloads url into folder/name (timeout_s 0: the manager's own), retrying until the job is
// taken, and waits for its end (30 s at most). True when it ended.
inline bool run_file_job(const std::string &url, const std::string &folder, const char *name,
                         uint32_t timeout_s) {
  using Clock = std::chrono::steady_clock;
  vzm_http_get_file_param p{};
  p._url = url.c_str();
  p._url_len = uint32_t(url.size());
  snprintf(p._folder, sizeof p._folder, "%s", folder.c_str());
  p._folder_len = uint32_t(folder.size());
  snprintf(p._file_name, sizeof p._file_name, "%s", name);
  p._file_name_len = uint32_t(strlen(name));
  p._callback = file_job_event;
  p._timeout_s = timeout_s;
  g_file_job_end = 0;
  uint32_t id = 0;
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (vzm_http_get_file(&p, &id) != 0 && Clock::now() < deadline) usleep(20000);
  while (!g_file_job_end && Clock::now() < deadline) usleep(5000);
  return g_file_job_end != 0;
}

}  // namespace cattest
