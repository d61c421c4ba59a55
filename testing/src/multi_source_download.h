// One file downloaded at once from several HTTP and FTP servers through the engine's own parts,
// as the download task drives them: a data manager writing the data file, a connect manager that
// opens real HTTP and FTP pipes to the servers, and the dispatcher between them, started as the
// task starts it; every 1,000 ms the data manager's periodic work runs. Tests run it on the
// injected clock, the benchmark on the real one.
//
// Threads: every call but the module helpers' posting is made on the engine (frame) thread.
// Header only: its users link the download engine.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "asyn_frame/asyn_frame.h"
#include "connect_manager/connect_manager.h"
#include "connect_manager/pipe_interface.h"
#include "data_manager/data_manager.h"
#include "data_manager/data_manager_module.h"
#include "dispatcher/dispatcher.h"
#include "ftp_data_pipe/ftp_data_pipe.h"
#include "http_data_pipe/http_data_pipe.h"
#include "socket_proxy/socket_proxy.h"

namespace qvtest {

class MultiSourceDownload {
 public:
  // The engine modules the download uses, brought up and taken down on the frame thread.
  static int32_t init_modules() {
    int32_t ret = init_socket_proxy_module();
    if (ret == 0) ret = init_http_pipe_module();
    if (ret == 0) ret = init_ftp_pipe_module();
    if (ret == 0) ret = init_connect_manager_module();
    if (ret == 0) ret = init_dispatcher_module();
    if (ret != 0) return ret;
    HTTP_PIPE_TASK_HOOKS hooks{};
    hooks._is_shub_ok = [](void *) { return 1; };
    http_pipe_register_task_hooks(&hooks);
    build_globla_pipe_function_table();
    return 0;
  }
  static void uninit_modules() {
    http_pipe_register_task_hooks(nullptr);
    uninit_dispatcher_module();
    uninit_connect_manager_module();
    uninit_ftp_pipe_module();
    uninit_http_pipe_module();
    uninit_socket_proxy_module();
    clear_globla_pipe_function_table();
    dm_register_task_ops(nullptr);
  }

  // Starts the download of `size` bytes into folder + name from the servers' URLs. With block
  // ids (20 bytes each, blocks of block_size) every block is checked as the hub would have it
  // checked; without them the size alone is taken.
  int32_t start(const std::vector<std::string> &urls, const std::string &folder,
                const std::string &name, uint64_t size, const std::string &bcids = "",
                uint32_t block_size = 0) {
    current() = this;
    DM_TASK_OPS task{};
    task._notify_file_closing_result = [](void *, int32_t) { current()->closed_ = true; };
    task._dispatch_at_pipe = [](void *, PIPE_INFO *pipe, int32_t flag) {
      ds_dispatch_at_pipe(&current()->ds_, pipe, flag);
    };
    task._start_dispatcher_immediate = [](void *) {
      ds_start_dispatcher_immediate(&current()->ds_);
    };
    task._notify_repeated_data = [](void *) {
      ds_start_dispatcher_for_repeated_data(&current()->ds_);
    };
    dm_register_task_ops(&task);
    int32_t ret = dm_init_data_manager(&dm_, this);
    if (ret != 0) return ret;
    dm_started_ = true;
    ret = dm_set_file_info(&dm_, name.c_str(), folder.c_str(), "", "");
    if (ret == 0 && !bcids.empty()) {
      ret = dm_set_hub_return_info(&dm_, 0, reinterpret_cast<const uint8_t *>(bcids.data()),
                                   static_cast<uint32_t>(bcids.size() / 20), block_size, size);
    }
    if (ret == 0 && dm_get_file_size(&dm_) != size) ret = dm_set_file_size(&dm_, size);
    if (ret == 0 && bcids.empty()) ret = dm_shub_no_result(&dm_);
    if (ret == 0) ret = cm_set_task_max_pipe(128);
    if (ret == 0) ret = cm_init_connect_manager(&cm_, &dm_, abandon);
    if (ret != 0) return ret;
    cm_started_ = true;
    for (const std::string &url : urls) {
      ret = cm_add_server_resource(&cm_, CM_FILE_INDEX_SELF, url.data(),
                                   static_cast<uint32_t>(url.size()), nullptr, 0, 0);
      if (ret != 0) return ret;
    }
    DM_DISPATCHER_INFO info{};
    ret = dm_get_dispatcher_data_info(&dm_, &info);
    if (ret == 0) ret = ds_init_dispatcher(&ds_, &info, &cm_);
    if (ret == 0)
      ret = start_timer(periodic, -1, 1000, reinterpret_cast<uintptr_t>(this), 0, &periodic_timer_);
    if (ret == 0) ret = ds_start_dispatcher(&ds_);
    if (ret == 0) ds_started_ = true;
    return ret;
  }

  // The data manager's status: 101 while it runs, 0 on success.
  int32_t status() { return dm_started_ ? dm_get_status_code(&dm_) : -1; }

  // Stops the dispatcher and the pipes and closes the files; closed() turns true once they are.
  void stop() {
    if (periodic_timer_ != 0) cancel_timer(periodic_timer_);
    periodic_timer_ = 0;
    if (ds_started_) {
      ds_stop_dispatcher(&ds_);
      ds_unit_dispatcher(&ds_);
    }
    if (cm_started_) cm_uninit_connect_manager(&cm_);
    if (dm_started_)
      dm_unit_data_manager(&dm_);
    else
      closed_ = true;
    ds_started_ = cm_started_ = dm_started_ = false;
  }
  bool closed() const { return closed_; }

  DATA_MANAGER *data_manager() { return &dm_; }
  CONNECT_MANAGER *connect_manager() { return &cm_; }
  DISPATCHER *dispatcher() { return &ds_; }

 private:
  static MultiSourceDownload *&current() {
    static MultiSourceDownload *d = nullptr;
    return d;
  }
  static int32_t abandon(void *owner, RESOURCE *resource) {
    return dm_abandon_resource(static_cast<DATA_MANAGER *>(owner), resource);
  }
  static void periodic(const MSG_INFO *info, int32_t err, int32_t, uint32_t, uint32_t) {
    if (err != -1) return;
    auto *d = reinterpret_cast<MultiSourceDownload *>(info->_device_id);
    if (d->dm_started_) dm_handle_extra_things(&d->dm_);
  }

  DATA_MANAGER dm_{};
  CONNECT_MANAGER cm_{};
  DISPATCHER ds_{};
  uint32_t periodic_timer_ = 0;
  bool dm_started_ = false;
  bool cm_started_ = false;
  bool ds_started_ = false;
  bool closed_ = false;
};

}  // namespace qvtest
