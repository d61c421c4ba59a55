// A running asynchronous frame with the build's socket, file and DNS reactors, on an injected
// clock, for tests that post operations through post_message on the frame thread.
//
// Waits on other threads are handshakes with a generous deadline, so a broken reactor fails the
// test instead of hanging it; no test sleeps to let time pass: it moves the clock and settles.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "asyn_frame/asyn_frame.h"
#include "asyn_frame/device.h"
#include "asyn_frame/dns_reactor.h"
#include "asyn_frame/fs_reactor.h"
#include "asyn_frame/socket_reactor.h"
#include "common/errcode.h"
#include "common/qv_os.h"
#include "fake_clock.h"
#include "interface/qv_time.h"

namespace qvtest {

constexpr auto kHandshake = std::chrono::seconds(20);

struct Latch {
  std::mutex lock;
  std::condition_variable cond;
  bool open = false;
  void release() {
    std::lock_guard<std::mutex> guard(lock);
    open = true;
    cond.notify_all();
  }
  bool wait() {
    std::unique_lock<std::mutex> guard(lock);
    return cond.wait_for(guard, kHandshake, [this] { return open; });
  }
};

// One callback, with a copy of the operation's parameter record as it was at the callback.
struct Completion {
  MSG_INFO info;
  int32_t err;
  int32_t left;
  uint32_t elapsed;
  uint32_t id;
  union {
    OP_PARA_CONNSOCK_RW rw;
    OP_PARA_NOCONNSOCK_RW udp;
    OP_PARA_ACCEPT accept;
    OP_PARA_FSRW fs;
    OP_PARA_FSOPEN open;
    OP_PARA_DNS dns;
  } para;
};

// Every callback of the operations posted with record(), in order.
class CallbackLog {
 public:
  static CallbackLog &get() {
    static CallbackLog log;
    return log;
  }
  static void record(const MSG_INFO *info, int32_t err, int32_t left, uint32_t elapsed,
                     uint32_t id) {
    Completion c{};
    c.info = *info;
    c.err = err;
    c.left = left;
    c.elapsed = elapsed;
    c.id = id;
    if (info->_operation_parameter != nullptr) {
      size_t size = 0;
      switch (OP_CODE(info->_operation_type)) {
        case 1:
          size = sizeof(OP_PARA_DNS);
          break;
        case 2:
          size = sizeof(OP_PARA_ACCEPT);
          break;
        case 3:
        case 4:
          size = sizeof(OP_PARA_CONNSOCK_RW);
          break;
        case 5:
        case 6:
          size = sizeof(OP_PARA_NOCONNSOCK_RW);
          break;
        case 8:
          size = sizeof(OP_PARA_FSOPEN);
          break;
        case 9:
        case 10:
          size = sizeof(OP_PARA_FSRW);
          break;
        default:
          break;
      }
      memcpy(&c.para, info->_operation_parameter, size);
    }
    CallbackLog &log = get();
    std::lock_guard<std::mutex> guard(log.lock_);
    log.entries_.push_back(c);
    log.cond_.notify_all();
  }
  void clear() {
    std::lock_guard<std::mutex> guard(lock_);
    entries_.clear();
  }
  // Waits for the callback of the operation with this user word.
  bool wait_user(uintptr_t user, Completion *out) {
    std::unique_lock<std::mutex> guard(lock_);
    auto found = [&] {
      for (const Completion &c : entries_) {
        if (c.info._user_data == user) {
          *out = c;
          return true;
        }
      }
      return false;
    };
    return cond_.wait_for(guard, kHandshake, found);
  }
  bool wait_count(size_t count) {
    std::unique_lock<std::mutex> guard(lock_);
    return cond_.wait_for(guard, kHandshake, [&] { return entries_.size() >= count; });
  }
  std::vector<Completion> entries() {
    std::lock_guard<std::mutex> guard(lock_);
    return entries_;
  }

 private:
  std::mutex lock_;
  std::condition_variable cond_;
  std::vector<Completion> entries_;
};

inline FakeClock &frame_clock() {
  static FakeClock clock(1000);
  return clock;
}

inline uint32_t frame_clock_ms() {
  return frame_clock().now();
}

class FrameTest : public ::testing::Test {
 protected:
  static void open_latch(const MSG_INFO *info, int32_t, int32_t, uint32_t, uint32_t) {
    reinterpret_cast<Latch *>(info->_user_data)->release();
  }
  // The first hop of the barrier: queues the second behind whatever the callbacks of its round
  // queued.
  static void barrier_hop(const MSG_INFO *info, int32_t, int32_t, uint32_t, uint32_t) {
    EXPECT_EQ(start_timer(open_latch, 1, 0, 0, info->_user_data, nullptr), 0);
  }

  void SetUp() override {
    ASSERT_EQ(vz_os_init(), 0);
    ASSERT_EQ(set_frame_reactor(FRAME_REACTOR_SOCKET, &g_socket_frame_reactor), 0);
    ASSERT_EQ(set_frame_reactor(FRAME_REACTOR_FS, &g_fs_frame_reactor), 0);
    ASSERT_EQ(set_frame_reactor(FRAME_REACTOR_DNS, &g_dns_frame_reactor), 0);
    frame_clock().set(1000);
    qv_set_time_ms_source(frame_clock_ms);
    set_critical_error(0);
    CallbackLog::get().clear();
    ASSERT_EQ(start_asyn_frame(nullptr, nullptr, nullptr, nullptr), 0);
  }
  void TearDown() override {
    EXPECT_EQ(stop_asyn_frame(), 0);
    EXPECT_EQ(get_critical_error(), 0);
    qv_set_time_ms_source(nullptr);
    set_critical_error(0);
    vz_os_uninit();
  }

  // Runs fn on the frame thread and returns once the frame has also armed what fn posted and
  // called back every timer due at the clock's present time: the latch opens behind two
  // immediate messages posted after fn, and the frame calls back immediate messages only after
  // it has armed the messages posted before them and expired the timers of that round.
  static void on_frame(const std::function<void()> &fn) {
    struct Job {
      const std::function<void()> *fn;
      Latch done;
    } job{&fn, {}};
    ASSERT_EQ(post_message_from_other_thread(
                  [](void *arg) -> int32_t {
                    auto *j = static_cast<Job *>(arg);
                    (*j->fn)();
                    EXPECT_EQ(start_timer(barrier_hop, 1, 0, 0,
                                          reinterpret_cast<uintptr_t>(&j->done), nullptr),
                              0);
                    return 0;
                  },
                  &job),
              0);
    ASSERT_TRUE(job.done.wait()) << "the frame thread did not run the call";
  }

  // Posts an operation from the frame thread; its callbacks go to CallbackLog. The id.
  static uint32_t post(uintptr_t device, uint16_t type, uint16_t op, void *para, uintptr_t user,
                       uint32_t timeout = MSG_TIMEOUT_INFINITE) {
    uint32_t id = 0;
    on_frame([&] {
      MSG_INFO info{device, MSG_INFO_CHECK_WORD, type, op, 0, para, user};
      ASSERT_EQ(post_message(&info, CallbackLog::record, 1, timeout, &id), 0);
    });
    return id;
  }

  static Completion wait_user(uintptr_t user) {
    Completion c{};
    EXPECT_TRUE(CallbackLog::get().wait_user(user, &c)) << "no callback for user " << user;
    return c;
  }

  // Returns once every callback due at the clock's present time has run.
  static void settle() {
    on_frame([] {});
  }

  static void advance(uint32_t ms) {
    frame_clock().advance(ms);
    settle();
  }
};

}  // namespace qvtest
