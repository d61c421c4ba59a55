// The HTTP pipe on a running frame with the socket proxy and the data side's modules, owned by a
// real data manager that writes a real data file in the test's folder. The test plays the task
// and the dispatcher: the data manager's task operations and the pipe's task hooks are the
// test's own, and the pipe's function table forwards every slot to the engine's common table
// (the data manager's handlers), counting the hand-overs on the way. When the pipe reports its
// ranges done, the dispatcher hands it the next scripted range, else the first range the data
// manager still misses (through the data manager's dispatcher table).
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/range.h"
#include "common/settings.h"
#include "connect_manager/pipe_interface.h"
#include "connect_manager/pipe_kind_ops.h"
#include "data_manager/data_buffer_pool.h"
#include "data_manager/data_manager.h"
#include "data_manager/data_manager_module.h"
#include "http_data_pipe/http_data_pipe.h"
#include "socket_proxy_fixture.h"
#include "temp_dir.h"

namespace qvtest {

inline std::string read_whole_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Another user of the pool gives a buffer back.
inline void return_a_buffer() {
  uint32_t length = 16384;
  char *buffer = nullptr;
  ASSERT_EQ(dm_get_buffer_from_data_buffer(&length, &buffer), 0);
  ASSERT_EQ(dm_free_buffer_to_data_buffer(length, &buffer), 0);
}

struct DmOwner {
  DATA_MANAGER dm{};
  PIPE_INTERFACE iface{};
  PIPE_FUNCTION_TABLE table{};
  std::vector<RANGE> next;  // handed to the pipe in turn when it has no range left
  uint32_t puts = 0;
  bool done = false;  // the pipe reported its ranges done and nothing is missing
  int closed = 0;     // the data manager's files are closed
  int32_t origin_mode = -1;
  HTTP_PIPE *pipe = nullptr;
  bool refuse_buffers = false;  // the data manager's buffers are refused, as by a full pool

  static DmOwner *&current() {
    static DmOwner *owner = nullptr;
    return owner;
  }
  static const PIPE_FUNCTION_TABLE &common() { return *pft_get_common_pipe_function_table(); }

  // Forwarding slots: the data manager's own handlers, hand-overs counted.
  static int32_t put(PIPE_INFO *p, const RANGE *range, char **buffer, uint32_t data_length,
                     uint32_t buffer_length, RESOURCE *resource) {
    ++current()->puts;
    return common()._put_data(p, range, buffer, data_length, buffer_length, resource);
  }
  static int32_t get_buffer(PIPE_INFO *p, char **buffer, uint32_t *length) {
    if (current()->refuse_buffers) return PIPE_ERR_NO_BUFFER;
    return common()._get_data_buffer(p, buffer, length);
  }
  static int32_t notify(PIPE_INFO *p) { return common()._notify_dispatch_data_finish(p); }
  static int32_t change(PIPE_INFO *p, const RANGE *r, uint32_t) {
    return http_pipe_change_ranges(reinterpret_cast<HTTP_PIPE *>(p), r);
  }

  // The dispatcher's turn for a pipe that has finished its ranges.
  void dispatch(PIPE_INFO *p) {
    if (dp_get_uncomplete_ranges_list_size(p) != 0) return;
    RANGE r{0, 0};
    if (!next.empty()) {
      r = next.front();
      next.erase(next.begin());
    } else {
      DM_DISPATCHER_INFO info{};
      dm_get_dispatcher_data_info(&dm, &info);
      RANGE_LIST missing;
      range_list_init(&missing);
      info._get_uncomplete_range(info._data_manager, &missing);
      if (missing.head != nullptr) r = missing.head->range;
      range_list_clear(&missing);
    }
    if (r.num == 0) {
      done = true;
      return;
    }
    http_pipe_change_ranges(reinterpret_cast<HTTP_PIPE *>(p), &r);
  }

  // Frame thread: the data manager with its file in `folder`, the pipe's table and the hooks.
  void init(const std::string &folder, const char *name, const std::string &url, uint64_t size) {
    current() = this;
    DM_TASK_OPS ops{};
    ops._notify_file_closing_result = [](void *, int32_t) { current()->closed = 1; };
    ops._set_origin_download_mode = [](void *, int32_t m) { current()->origin_mode = m; };
    ops._dispatch_at_pipe = [](void *, PIPE_INFO *p, int32_t) { current()->dispatch(p); };
    dm_register_task_ops(&ops);
    HTTP_PIPE_TASK_HOOKS hooks{};
    hooks._set_origin_mode = [](void *, int32_t m) {
      current()->origin_mode = m;
      return 0;
    };
    hooks._is_shub_ok = [](void *) { return 1; };
    http_pipe_register_task_hooks(&hooks);
    build_globla_pipe_function_table();
    table = common();
    table._change_range = change;
    table._put_data = put;
    table._get_data_buffer = get_buffer;
    table._notify_dispatch_data_finish = notify;
    ASSERT_EQ(dm_init_data_manager(&dm, this), 0);
    ASSERT_EQ(dm_set_file_info(&dm, name, folder.c_str(), url.c_str(), ""), 0);
    dm_shub_no_result(&dm);  // no hub: the servers' sizes are taken as they come
    if (size != 0) {
      ASSERT_EQ(dm_set_file_size(&dm, size), 0);
    }
    pi_init_pipe_interface(&iface, PIPE_OWNER_DATA_MANAGER, PIPE_FILE_INDEX_SINGLE, &dm, &table);
  }
  void bind(HTTP_PIPE *p, RESOURCE *resource) {
    pipe = p;
    dm_set_origin_resource(&dm, resource);
    dp_set_pipe_interface(&p->_data_pipe, &iface);
  }
  // The units the data manager has received.
  std::vector<RANGE> received() {
    std::vector<RANGE> out;
    for (RANGE_LIST_NODE *n = dm_get_recved_range_list(&dm)->head; n != nullptr; n = n->next) {
      out.push_back(n->range);
    }
    return out;
  }
};

class HttpPipeTest : public SocketProxyTest {
 protected:
  void SetUp() override {
    SocketProxyTest::SetUp();
    path_ = dir_.path() + "/";
    int32_t ret = -1;
    on_frame([&] {
      settings_set_int_item("http_data_pipe.receive_ranges_number", ranges_number());
      if (!ca_file().empty()) settings_set_str_item("http_data_pipe.ca_file", ca_file().c_str());
      ret = init_range_module();
      if (ret == 0) ret = init_data_manager_module();
      if (ret == 0) ret = init_http_pipe_module();
    });
    ASSERT_EQ(ret, 0);
  }
  void TearDown() override {
    close_pipe();
    stop_data_manager();
    on_frame([] {
      uninit_http_pipe_module();
      http_pipe_register_task_hooks(nullptr);
      clear_globla_pipe_function_table();
      dm_register_task_ops(nullptr);
      uninit_data_manager_module();
      uninit_range_module();
    });
    SocketProxyTest::TearDown();
  }
  virtual int32_t ranges_number() { return 1; }
  // A CA file the pipes trust beside the system's store (https tests); empty for none.
  virtual std::string ca_file() { return ""; }

  // Creates the data manager (its file `name` in the test's folder, of `size` bytes when known),
  // the resource and the pipe, and gives the pipe the first range.
  void start(const std::string &url, RANGE first, std::vector<RANGE> next = {}, uint64_t size = 0,
             const char *name = "film.flv") {
    name_ = name;
    owner_.next = std::move(next);
    int32_t ret = -1;
    on_frame([&] {
      owner_.init(path_, name, url, size);
      ret = http_resource_create(url.data(), static_cast<uint32_t>(url.size()), nullptr, 0, 1,
                                 &resource_);
      if (ret != 0) return;
      ret = http_pipe_create(&owner_.dm, resource_, &pipe_);
      if (ret != 0) return;
      owner_.bind(pipe_, &resource_->_base);
      ret = http_pipe_change_ranges(pipe_, &first);
    });
    dm_started_ = true;
    ASSERT_EQ(ret, 0);
  }
  // Another resource and pipe for the same data manager, given the range.
  void restart_pipe(const std::string &url, RANGE first) {
    close_pipe();
    owner_.done = false;
    int32_t ret = -1;
    on_frame([&] {
      ret = http_resource_create(url.data(), static_cast<uint32_t>(url.size()), nullptr, 0, 1,
                                 &resource_);
      if (ret != 0) return;
      ret = http_pipe_create(&owner_.dm, resource_, &pipe_);
      if (ret != 0) return;
      owner_.bind(pipe_, &resource_->_base);
      ret = http_pipe_change_ranges(pipe_, &first);
    });
    ASSERT_EQ(ret, 0);
  }
  // Waits until the dispatcher has nothing left to give or the pipe failed; the pipe's last
  // error.
  int32_t run(std::chrono::seconds limit = std::chrono::seconds(120)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    int32_t state = 0;
    bool done = false;
    while (std::chrono::steady_clock::now() < deadline) {
      on_frame([&] {
        state = pipe_->_http_state;
        done = owner_.done;
      });
      if (done || state == HTTP_STATE_FAILED) break;
      // The pipe's buffer-wait timer runs on the frame's clock while the data manager's writes
      // free the buffers.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      advance(50);
    }
    int32_t err = -100;
    on_frame([&] { err = pipe_->_http_state == HTTP_STATE_FAILED ? pipe_->_last_error : 0; });
    EXPECT_TRUE(done || state == HTTP_STATE_FAILED) << "the pipe neither finished nor failed";
    return err;
  }
  // Waits (the task manager's once-a-second pass on the frame) until the data manager's status
  // leaves "running"; the status.
  int32_t finish(std::chrono::seconds limit = std::chrono::seconds(120)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    int32_t status = DM_STATUS_RUNNING;
    while (status == DM_STATUS_RUNNING && std::chrono::steady_clock::now() < deadline) {
      on_frame([&] {
        dm_handle_extra_things(&owner_.dm);
        status = dm_get_status_code(&owner_.dm);
      });
      if (status == DM_STATUS_RUNNING) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status;
  }
  // The finished download: the data file under its final name.
  std::string finished_file() { return read_whole_file(path_ + name_); }

  void close_pipe() {
    if (pipe_ == nullptr) return;
    int32_t sock = -1;
    on_frame([&] {
      sock = pipe_->_sock;
      http_pipe_close(pipe_);
    });
    // The pipe frees itself once its socket's operations are back.
    // They come back from the socket thread: wait against a deadline, not a count of ticks.
    auto deadline = std::chrono::steady_clock::now() + kHandshake;
    while (sock >= 0 && outstanding(sock) != 0 && std::chrono::steady_clock::now() < deadline) {
      advance(SPEED_LIMIT_TICK_MS);
    }
    settle();
    pipe_ = nullptr;
    on_frame([&] { http_resource_destroy(&resource_); });
  }
  // Runs the started pipe to its end under the speed limiter on the injected clock, one limiter
  // tick at a time, each once the pipe has settled (its next receive waits in the limiter, or it
  // waits for a buffer, or it is done); the bytes received in each virtual second.
  std::vector<uint64_t> bytes_per_virtual_second() {
    std::vector<uint64_t> per_second(1, 0);
    uint64_t before = 0;
    for (uint32_t ticks = 0;; ++ticks) {
      bool settled = false;
      uint64_t received = 0;
      bool finished = false;
      auto deadline = std::chrono::steady_clock::now() + kHandshake;
      while (!settled && std::chrono::steady_clock::now() < deadline) {
        on_frame([&] {
          uint32_t waiting = 0;
          if (pipe_->_sock > 0)
            speed_limit_peek_op_count(pipe_->_sock, DEVICE_SOCKET_TCP, &waiting);
          received = pipe_->_recv_bytes;
          finished = owner_.done || pipe_->_http_state == HTTP_STATE_FAILED;
          settled = finished || waiting == 1 || pipe_->_waiting_buffer != 0;
        });
      }
      if (!settled) {
        ADD_FAILURE() << "a receive did not come back";
        return per_second;
      }
      per_second.back() += received - before;
      before = received;
      if (finished) return per_second;
      if (ticks >= 5u * 60u) {
        ADD_FAILURE() << "too slow: " << received << " bytes";
        return per_second;
      }
      advance(SPEED_LIMIT_TICK_MS);
      if (ticks % 5 == 4) per_second.push_back(0);
    }
  }

  // Stops the data manager and waits until its files are closed.
  void stop_data_manager() {
    if (!dm_started_) return;
    dm_started_ = false;
    on_frame([&] { dm_unit_data_manager(&owner_.dm); });
    auto deadline = std::chrono::steady_clock::now() + kHandshake;
    int closed = 0;
    while (closed == 0 && std::chrono::steady_clock::now() < deadline) {
      on_frame([&] { closed = owner_.closed; });
    }
    EXPECT_EQ(closed, 1) << "the data manager's files were not closed";
  }

  TempDir dir_;
  std::string path_;
  std::string name_;
  DmOwner owner_;
  HTTP_RESOURCE *resource_ = nullptr;
  HTTP_PIPE *pipe_ = nullptr;
  bool dm_started_ = false;
};

}  // namespace qvtest
