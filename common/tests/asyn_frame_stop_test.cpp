// A stop that gives up: a frame step or a reactor thread that does not finish within the stop
// wait is reported by name, left running, and the stop returns 2060 without waiting further.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "asyn_frame/asyn_frame.h"
#include "asyn_frame/device.h"
#include "asyn_frame/device_reactor.h"
#include "asyn_frame/reactor_thread.h"
#include "common/errcode.h"
#include "common/qv_os.h"

namespace {

std::atomic<bool> g_release{false};

void wait_for_release() {
  while (!g_release.load(std::memory_order_acquire)) std::this_thread::yield();
}

std::string last_report() {
  char buf[256];
  last_hung_report(buf, sizeof buf);
  return buf;
}

void wait_until_finished(const std::atomic<int32_t> &status, int32_t finished) {
  while (status.load(std::memory_order_acquire) != finished) std::this_thread::yield();
}

class FrameStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vz_os_init(), 0);
    for (int k = 0; k < FRAME_REACTOR_COUNT; ++k) ASSERT_EQ(set_frame_reactor(k, nullptr), 0);
    g_release = false;
    set_thread_stop_wait_ms(50);
  }
  void TearDown() override {
    g_release = true;
    EXPECT_EQ(stop_asyn_frame(), 0);
    for (int k = 0; k < FRAME_REACTOR_COUNT; ++k) set_frame_reactor(k, nullptr);
    set_thread_stop_wait_ms(10000);
    set_critical_error(0);
    vz_os_uninit();
  }
};

TEST_F(FrameStopTest, AHungUninitStepIsReportedAndTheFrameIsLeftRunning) {
  ASSERT_EQ(start_asyn_frame(
                nullptr, nullptr,
                [](void *) -> int32_t {
                  wait_for_release();
                  return 0;
                },
                nullptr),
            0);
  EXPECT_EQ(stop_asyn_frame(), QV_ERR_THREAD_HUNG);
  const std::string report = last_report();
  EXPECT_NE(report.find("the frame thread"), std::string::npos) << report;
  EXPECT_NE(report.find("the uninit step"), std::string::npos) << report;
  // The thread still owns the frame: no new one, and a second stop gives up the same way.
  EXPECT_EQ(start_asyn_frame(nullptr, nullptr, nullptr, nullptr), ASYN_FRAME_ERR_RUNNING);
  EXPECT_EQ(stop_asyn_frame(), QV_ERR_THREAD_HUNG);

  g_release = true;
  while (asyn_frame_status() != ASYN_FRAME_FINISHED) std::this_thread::yield();
  ASSERT_EQ(start_asyn_frame(nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(stop_asyn_frame(), 0);
}

// A reactor whose worker does not stop until the test releases it.
DEVICE_REACTOR g_hang_reactor;
REACTOR_THREAD g_hang_thread;

void *hang_worker(void *) {
  reactor_thread_set_running(&g_hang_thread);
  wait_for_release();
  reactor_thread_exit(&g_hang_thread, 0);
  return nullptr;
}

const FRAME_REACTOR g_hanging_reactor = {
    [](int32_t *, uint32_t *count) -> int32_t {
      *count = 0;
      if (!reactor_thread_reusable(&g_hang_thread)) return QV_ERR_THREAD_HUNG;
      QV_CHECK_VALUE(device_reactor_init(&g_hang_reactor));
      return reactor_thread_start(&g_hang_thread, hang_worker, 64 * 1024, nullptr,
                                  "the hanging worker");
    },
    []() -> int32_t {
      reactor_thread_request_stop(&g_hang_thread);
      QV_CHECK_VALUE(reactor_thread_wait(&g_hang_thread, -1, &g_hang_reactor));
      return device_reactor_uninit(&g_hang_reactor);
    },
    [](MSG *) -> int32_t { return 0; },
    [](MSG *, int32_t) -> int32_t { return 0; },
    [](MSG **msg) -> int32_t { return pop_complete_event(&g_hang_reactor, msg); },
    10,
    nullptr,
    nullptr,
};

TEST_F(FrameStopTest, AHungReactorThreadIsReportedAndKeepsWhatItUses) {
  ASSERT_EQ(set_frame_reactor(FRAME_REACTOR_DNS, &g_hanging_reactor), 0);
  ASSERT_EQ(start_asyn_frame(nullptr, nullptr, nullptr, nullptr), 0);
  // The frame thread itself ends; the worker is left running and named.
  EXPECT_EQ(stop_asyn_frame(), QV_ERR_THREAD_HUNG);
  EXPECT_FALSE(asyn_frame_thread_exists());
  const std::string report = last_report();
  EXPECT_NE(report.find("the hanging worker"), std::string::npos) << report;
  // Nothing it may use is freed or made again while it runs: no new start.
  EXPECT_EQ(start_asyn_frame(nullptr, nullptr, nullptr, nullptr), QV_ERR_THREAD_HUNG);

  // Once it has finished, the next start releases what was kept and starts afresh.
  g_release = true;
  wait_until_finished(g_hang_thread._status, REACTOR_THREAD_FINISHED);
  g_release = false;  // the new worker waits again
  ASSERT_EQ(start_asyn_frame(nullptr, nullptr, nullptr, nullptr), 0);
  g_release = true;
  EXPECT_EQ(stop_asyn_frame(), 0);
}

}  // namespace
