// One download through the HTTP pipe into a task's data manager, on the frame thread, for the
// HTTP and https download benchmarks: the data manager with its pipe table, one pipe asking the
// whole file, a 20 ms watch that ends it, and the frame with the modules it needs.
#pragma once
#include <sys/resource.h>

#include <condition_variable>
#include <mutex>
#include <string>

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
#include "socket_proxy/socket_proxy.h"

namespace pipebench {

// A fresh folder, with its slash.
inline std::string make_dir() {
  return benchfiles::make_dir() + "/";
}

inline double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One download on the frame thread: the data manager, its pipe table, the pipe.
struct Download {
  std::string url, dir;
  DATA_MANAGER dm{};
  PIPE_INTERFACE iface{};
  HTTP_RESOURCE *resource = nullptr;
  HTTP_PIPE *pipe = nullptr;
  uint32_t timer = 0;
  int32_t result = 0;
  bool done = false;
  bool closed = false;
  std::mutex lock;
  std::condition_variable cond;

  static Download *&current() {
    static Download *d = nullptr;
    return d;
  }
  void finish(int32_t r) {
    std::lock_guard<std::mutex> g(lock);
    result = r;
    done = true;
    cond.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> g(lock);
    cond.wait(g, [&] { return done; });
  }
};

inline void watch(const MSG_INFO *info, int32_t err, int32_t, uint32_t, uint32_t) {
  if (err == MSG_CANCELLED) return;
  auto *d = reinterpret_cast<Download *>(info->_user_data);
  if (d->done) return;
  dm_handle_extra_things(&d->dm);
  int32_t status = dm_get_status_code(&d->dm);
  bool failed = d->pipe != nullptr && d->pipe->_http_state == HTTP_STATE_FAILED;
  if (status == DM_STATUS_RUNNING && !failed) return;
  cancel_timer(d->timer);
  if (d->pipe != nullptr) http_pipe_close(d->pipe);
  d->pipe = nullptr;
  d->finish(status == DM_STATUS_SUCCESS ? 0 : failed ? -1 : status);
}

inline int32_t start_on_frame(void *arg) {
  auto *d = static_cast<Download *>(arg);
  Download::current() = d;
  DM_TASK_OPS ops{};
  ops._notify_file_closing_result = [](void *, int32_t) { Download::current()->closed = true; };
  // The single pipe asks the whole file: once it is done nothing is left to dispatch.
  ops._dispatch_at_pipe = [](void *, PIPE_INFO *, int32_t) {};
  dm_register_task_ops(&ops);
  HTTP_PIPE_TASK_HOOKS hooks{};
  hooks._is_shub_ok = [](void *) { return 1; };
  http_pipe_register_task_hooks(&hooks);
  build_globla_pipe_function_table();
  int32_t ret = dm_init_data_manager(&d->dm, d);
  if (ret == 0) ret = dm_set_file_info(&d->dm, "film.flv", d->dir.c_str(), d->url.c_str(), "");
  dm_shub_no_result(&d->dm);
  if (ret == 0) {
    ret = http_resource_create(d->url.data(), static_cast<uint32_t>(d->url.size()), nullptr, 0, 1,
                               &d->resource);
  }
  if (ret == 0) ret = http_pipe_create(&d->dm, d->resource, &d->pipe);
  if (ret != 0) {
    d->finish(ret);
    return 0;
  }
  pi_init_pipe_interface(&d->iface, PIPE_OWNER_DATA_MANAGER, PIPE_FILE_INDEX_SINGLE, &d->dm,
                         pft_get_common_pipe_function_table());
  dm_set_origin_resource(&d->dm, &d->resource->_base);
  dp_set_pipe_interface(&d->pipe->_data_pipe, &d->iface);
  RANGE all{0, HTTP_RANGE_ALL_UNITS};
  ret = http_pipe_change_ranges(d->pipe, &all);
  if (ret == 0) ret = start_timer(watch, -1, 20, 0, reinterpret_cast<uintptr_t>(d), &d->timer);
  if (ret != 0) d->finish(ret);
  return 0;
}

inline int32_t stop_on_frame(void *arg) {
  auto *d = static_cast<Download *>(arg);
  dm_unit_data_manager(&d->dm);
  return 0;
}

inline int32_t destroy_on_frame(void *arg) {
  auto *d = static_cast<Download *>(arg);
  http_resource_destroy(&d->resource);
  return 0;
}

inline bool closed(Download *d) {
  std::lock_guard<std::mutex> g(d->lock);
  return d->closed;
}

// The frame with the data manager, the socket proxy and the HTTP pipe modules; `ca_file`, when
// given, is the CA-file setting of https.
inline int32_t start_engine(const std::string &ca_file = "") {
  QV_CHECK_VALUE(vz_os_init());
  QV_CHECK_VALUE(settings_initialize());
  if (!ca_file.empty())
    QV_CHECK_VALUE(settings_set_str_item("http_data_pipe.ca_file", ca_file.c_str()));
  QV_CHECK_VALUE(init_range_module());
  QV_CHECK_VALUE(set_frame_reactor(FRAME_REACTOR_SOCKET, &g_socket_frame_reactor));
  QV_CHECK_VALUE(set_frame_reactor(FRAME_REACTOR_FS, &g_fs_frame_reactor));
  QV_CHECK_VALUE(set_frame_reactor(FRAME_REACTOR_DNS, &g_dns_frame_reactor));
  return start_asyn_frame(
      [](void *) {
        QV_CHECK_VALUE(init_data_manager_module());
        QV_CHECK_VALUE(init_socket_proxy_module());
        return init_http_pipe_module();
      },
      nullptr,
      [](void *) {
        uninit_http_pipe_module();
        uninit_socket_proxy_module();
        return uninit_data_manager_module();
      },
      nullptr);
}

}  // namespace pipebench
