// The FTP pipe on a running frame with the socket proxy, the range and data buffer modules, and
// a test owner that plays the data manager's and dispatcher's part through the pipe contract:
// buffers from the data buffer pool, every hand-over copied into an image of the file, the file
// size kept, and a list of ranges given to the pipe in turn each time it reports its ranges done.
#pragma once
#include "ftp_data_pipe/ftp_data_pipe.h"
#include "http_pipe_fixture.h"

namespace qvtest {

struct PipeOwner {
  std::string image;
  uint64_t size = 0;
  int32_t file_type = PIPE_FILE_TYPE_BINARY;
  int32_t set_size_answer = 0;
  std::vector<RANGE> next;  // handed to the pipe in turn when it has no range left
  uint32_t puts = 0;
  bool done = false;
  bool refuse_buffers = false;  // buffers are refused, as by a full pool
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
  static int32_t get_buffer(PIPE_INFO *p, char **buffer, uint32_t *length) {
    if (of(p)->refuse_buffers) return PIPE_ERR_NO_BUFFER;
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
  static int32_t get_type(PIPE_INFO *p) { return of(p)->file_type; }
};

class FtpPipeTest : public SocketProxyTest {
 protected:
  void SetUp() override {
    SocketProxyTest::SetUp();
    int32_t ret = -1;
    on_frame([&] {
      ret = init_range_module();
      if (ret == 0) ret = dm_data_buffer_init();
      if (ret == 0) ret = init_ftp_pipe_module();
    });
    ASSERT_EQ(ret, 0);
  }
  void TearDown() override {
    close_pipe();
    on_frame([] {
      uninit_ftp_pipe_module();
      dm_data_buffer_unint();
      uninit_range_module();
    });
    SocketProxyTest::TearDown();
  }

  static int32_t change(PIPE_INFO *p, const RANGE *r, uint32_t) {
    return ftp_pipe_change_ranges(reinterpret_cast<FTP_PIPE *>(p), r);
  }
  static int32_t notify(PIPE_INFO *p) {
    PipeOwner *o = PipeOwner::of(p);
    if (dp_get_uncomplete_ranges_list_size(p) != 0) return 0;
    if (o->next.empty()) {
      o->done = true;
      return 0;
    }
    RANGE r = o->next.front();
    o->next.erase(o->next.begin());
    return ftp_pipe_change_ranges(reinterpret_cast<FTP_PIPE *>(p), &r);
  }

  // Creates the resource and pipe, gives the pipe its first range and opens it.
  int32_t start(const std::string &url, RANGE first, std::vector<RANGE> next = {}) {
    owner_.next = std::move(next);
    int32_t ret = -1;
    on_frame([&] {
      ret = ftp_resource_create(url.data(), static_cast<uint32_t>(url.size()), 1, &resource_);
      if (ret != 0) return;
      ret = ftp_pipe_create(&owner_, resource_, &pipe_);
      if (ret != 0) return;
      PIPE_FUNCTION_TABLE &t = owner_.table;
      t._change_range = change;
      t._get_file_size = PipeOwner::get_size;
      t._set_file_size = PipeOwner::set_size;
      t._get_data_buffer = PipeOwner::get_buffer;
      t._free_data_buffer = PipeOwner::free_buffer;
      t._put_data = put_override_ != nullptr ? put_override_ : PipeOwner::put;
      t._notify_dispatch_data_finish = notify;
      t._get_file_type = PipeOwner::get_type;
      pi_init_pipe_interface(&owner_.iface, 1, PIPE_FILE_INDEX_SINGLE, &owner_, &t);
      dp_set_pipe_interface(&pipe_->_data_pipe, &owner_.iface);
      ret = ftp_pipe_change_ranges(pipe_, &first);
      if (ret == 0) ret = ftp_pipe_open(pipe_);
    });
    return ret;
  }
  // Waits until the owner has every range or the pipe failed; the pipe's last error.
  int32_t run(std::chrono::seconds limit = std::chrono::seconds(120)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    bool over = false;
    while (!over && std::chrono::steady_clock::now() < deadline) {
      on_frame([&] { over = owner_.done || pipe_->_data_pipe._state == PIPE_STATE_FAILED; });
      if (!over) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    int32_t err = -100;
    on_frame([&] {
      err = pipe_->_data_pipe._state == PIPE_STATE_FAILED ? pipe_->_last_error
            : owner_.done                                 ? 0
                                                          : -100;
    });
    return err;
  }
  void close_pipe() {
    if (pipe_ == nullptr) return;
    int32_t socks[2] = {-1, -1};
    on_frame([&] {
      socks[0] = pipe_->_ctrl_sock;
      socks[1] = pipe_->_data_sock;
      ftp_pipe_close(pipe_);
    });
    // The cancels come back from the socket thread: wait for them against a deadline rather
    // than a count of ticks, which a loaded machine can outrun.
    auto deadline = std::chrono::steady_clock::now() + kHandshake;
    for (int32_t sock : socks) {
      while (sock >= 0 && outstanding(sock) != 0 && std::chrono::steady_clock::now() < deadline) {
        advance(SPEED_LIMIT_TICK_MS);
      }
    }
    settle();
    pipe_ = nullptr;
    on_frame([&] { ftp_resource_destroy(&resource_); });
  }

  PipeOwner owner_;
  PIPE_PUT_DATA_HANDLER put_override_ = nullptr;
  FTP_RESOURCE *resource_ = nullptr;
  FTP_PIPE *pipe_ = nullptr;
};

}  // namespace qvtest
