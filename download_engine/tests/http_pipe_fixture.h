// The HTTP pipe on a running frame with the socket proxy, the range and data buffer modules, and
// a test owner that plays the data manager's and dispatcher's part through the pipe contract:
// buffers from the data buffer pool, every hand-over copied into an image of the file, the file
// size kept, and a list of ranges given to the pipe in turn each time it reports its ranges done.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/range.h"
#include "common/settings.h"
#include "data_manager/data_buffer_pool.h"
#include "http_data_pipe/http_data_pipe.h"
#include "socket_proxy_fixture.h"

namespace qvtest {

struct PipeOwner {
  std::string image;
  uint64_t size = 0;
  int32_t file_type = PIPE_FILE_TYPE_BINARY;
  int32_t set_size_answer = 0;
  std::vector<RANGE> next;  // handed to the pipe in turn when it has no range left
  uint32_t puts = 0;
  bool done = false;
  HTTP_PIPE *pipe = nullptr;
  PIPE_INTERFACE iface{};
  PIPE_FUNCTION_TABLE table{};

  static PipeOwner *of(PIPE_INFO *pipe) {
    return static_cast<PipeOwner *>(pipe->_interface->_owner);
  }
  static uint64_t get_size(PIPE_INFO *p) { return of(p)->size; }
  static int32_t set_size(PIPE_INFO *p, uint64_t size) {
    PipeOwner *o = of(p);
    if (o->set_size_answer != 0) return o->set_size_answer;
    o->size = size;
    return 0;
  }
  static int32_t get_buffer(PIPE_INFO *, char **buffer, uint32_t *length) {
    return dm_get_buffer_from_data_buffer(length, buffer);
  }
  static int32_t free_buffer(PIPE_INFO *, char **buffer, uint32_t length) {
    return dm_free_buffer_to_data_buffer(length, buffer);
  }
  static int32_t put(PIPE_INFO *p, const RANGE *range, char **buffer, uint32_t data_length,
                     uint32_t buffer_length, RESOURCE *) {
    PipeOwner *o = of(p);
    uint64_t at = get_data_pos_from_index(range->index);
    if (o->image.size() < at + data_length) o->image.resize(at + data_length);
    o->image.replace(at, data_length, *buffer, data_length);
    ++o->puts;
    return dm_free_buffer_to_data_buffer(buffer_length, buffer);
  }
  static int32_t notify(PIPE_INFO *p) {
    PipeOwner *o = of(p);
    if (dp_get_uncomplete_ranges_list_size(p) != 0) return 0;
    if (o->next.empty()) {
      o->done = true;
      return 0;
    }
    RANGE r = o->next.front();
    o->next.erase(o->next.begin());
    return http_pipe_change_ranges(reinterpret_cast<HTTP_PIPE *>(p), &r);
  }
  static int32_t get_type(PIPE_INFO *p) { return of(p)->file_type; }
  static int32_t change(PIPE_INFO *p, const RANGE *r, uint32_t) {
    return http_pipe_change_ranges(reinterpret_cast<HTTP_PIPE *>(p), r);
  }

  void bind(HTTP_PIPE *p) {
    pipe = p;
    table._change_range = change;
    table._get_file_size = get_size;
    table._set_file_size = set_size;
    table._get_data_buffer = get_buffer;
    table._free_data_buffer = free_buffer;
    table._put_data = put;
    table._notify_dispatch_data_finish = notify;
    table._get_file_type = get_type;
    // Owner kind 1: not a task's data manager, so no hub query holds a first unit back.
    pi_init_pipe_interface(&iface, 1, PIPE_FILE_INDEX_SINGLE, this, &table);
    dp_set_pipe_interface(&p->_data_pipe, &iface);
  }
};

class HttpPipeTest : public SocketProxyTest {
 protected:
  void SetUp() override {
    SocketProxyTest::SetUp();
    int32_t ret = -1;
    on_frame([&] {
      settings_set_int_item("http_data_pipe.receive_ranges_number", ranges_number());
      ret = init_range_module();
      if (ret == 0) ret = dm_data_buffer_init();
      if (ret == 0) ret = init_http_pipe_module();
    });
    ASSERT_EQ(ret, 0);
  }
  void TearDown() override {
    close_pipe();
    on_frame([] {
      uninit_http_pipe_module();
      dm_data_buffer_unint();
      uninit_range_module();
    });
    SocketProxyTest::TearDown();
  }
  virtual int32_t ranges_number() { return 1; }

  // Creates the resource and pipe and gives the pipe the first range.
  void start(const std::string &url, RANGE first, std::vector<RANGE> next = {}) {
    owner_.next = std::move(next);
    int32_t ret = -1;
    on_frame([&] {
      ret = http_resource_create(url.data(), static_cast<uint32_t>(url.size()), nullptr, 0, 1,
                                 &resource_);
      if (ret != 0) return;
      ret = http_pipe_create(&owner_, resource_, &pipe_);
      if (ret != 0) return;
      owner_.bind(pipe_);
      ret = http_pipe_change_ranges(pipe_, &first);
    });
    ASSERT_EQ(ret, 0);
  }
  // Waits until the owner has every range or the pipe failed; the pipe's last error.
  int32_t run(std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    int32_t state = 0;
    bool done = false;
    while (std::chrono::steady_clock::now() < deadline) {
      on_frame([&] {
        state = pipe_->_http_state;
        done = owner_.done;
      });
      if (done || state == HTTP_STATE_FAILED) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    int32_t err = -100;
    on_frame([&] { err = pipe_->_http_state == HTTP_STATE_FAILED ? pipe_->_last_error : 0; });
    EXPECT_TRUE(done || state == HTTP_STATE_FAILED) << "the pipe neither finished nor failed";
    return err;
  }
  void close_pipe() {
    if (pipe_ == nullptr) return;
    int32_t sock = -1;
    on_frame([&] {
      sock = pipe_->_sock;
      http_pipe_close(pipe_);
    });
    // The pipe frees itself once its socket's operations are back.
    for (int i = 0; i < 200 && sock >= 0 && outstanding(sock) != 0; ++i) {
      advance(SPEED_LIMIT_TICK_MS);
    }
    settle();
    pipe_ = nullptr;
    on_frame([&] { http_resource_destroy(&resource_); });
  }

  PipeOwner owner_;
  HTTP_RESOURCE *resource_ = nullptr;
  HTTP_PIPE *pipe_ = nullptr;
};

}  // namespace qvtest
