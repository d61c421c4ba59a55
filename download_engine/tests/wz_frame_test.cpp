// The manager thread: its timers on the injected clock, cancels, the three posts, the post lock
// shared by many threads, and what posts get once the thread has ended.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "wz_frame_fixture.h"

namespace {
namespace wz_frame_test {

using wztest::run_on_manager;
using wztest::settle;

// One callback as the frame delivered it. The tests check the whole argument set, because err
// tells an expiry from a cancel and elapsed is measured by the injected clock.
struct Fire {
  int32_t err;
  int32_t left;
  uint32_t elapsed;
  uint32_t id;
};

// Manager-thread only, read by the test after a waited post (which orders the accesses).
std::vector<Fire> g_fires;

// Has the frame's callback signature, so it can be passed straight to wz_start_timer. It only
// appends, so the order of g_fires is the order of delivery.
int32_t record_fire(const MSG_INFO *, int32_t err, int32_t left, uint32_t elapsed, uint32_t id) {
  g_fires.push_back({err, left, elapsed, id});
  return 0;
}

// Starts a fresh manager thread for each test and stops it afterwards. As a member, the clock
// guard is built before SetUp and destroyed after TearDown, so the manager thread runs on the
// manual clock for its whole life.
class WzFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vz_os_init(), 0);
    wz_set_critical_error(0);
    // Cleared before the thread starts, while nothing else can touch the vector.
    g_fires.clear();
    ASSERT_EQ(wz_start_asyn_frame(nullptr, nullptr, nullptr, nullptr), 0);
  }
  void TearDown() override { EXPECT_EQ(wz_stop_asyn_frame(), 0); }

  // Reads the size on the manager thread. The waited post also orders the accesses, so a test may
  // index g_fires directly after this returns. If the post fails, the count stays 0.
  size_t fires() {
    size_t n = 0;
    run_on_manager([&] {
      n = g_fires.size();
      return 0;
    });
    return n;
  }

  // Returns the new timer's id, or 0 when the start failed and left id untouched. A start error is
  // passed out through the post and fails the expectation here.
  uint32_t start_timer(int16_t repeat, uint32_t interval) {
    uint32_t id = 0;
    // Armed before the call returns, so the test's next clock move comes after it.
    EXPECT_EQ(run_on_manager([&] {
                int32_t ret = wz_start_timer(record_fire, repeat, interval, 0, 0, &id);
                return ret != 0 ? ret : wz_run_due_timers();
              }),
              0);
    return id;
  }

  wztest::ClockGuard clock_guard_;
};

TEST_F(WzFrameTest, EndlessTimerFiresOncePerSecondAndItsCancelOnce) {
  uint32_t id = start_timer(WZ_REPEAT_ENDLESS, 1000);
  ASSERT_NE(id, 0u);
  for (int second = 1; second <= 5; ++second) {
    // Stops 10 ms short of the interval to catch an early fire; the next 10 ms complete it. In
    // second 3, for example, the count must still be 2 after 990 ms and become 3 at 1000 ms.
    wztest::clock().advance(990);
    settle();
    EXPECT_EQ(fires(), static_cast<size_t>(second - 1)) << "early at second " << second;
    wztest::clock().advance(10);
    settle();
    ASSERT_EQ(fires(), static_cast<size_t>(second));
    EXPECT_EQ(g_fires.back().err, WZ_MSG_TIMEOUT);
    EXPECT_EQ(g_fires.back().left, WZ_REPEAT_ENDLESS);
    EXPECT_EQ(g_fires.back().elapsed, 1000u);
    EXPECT_EQ(g_fires.back().id, id);
  }
  // The cancel comes 300 ms after the fifth expiry, so its elapsed must be 300 and not 5300: the
  // value counts from the last fire, not from the start.
  wztest::clock().advance(300);
  ASSERT_EQ(run_on_manager([&] { return wz_cancel_timer(id); }), 0);
  settle();
  ASSERT_EQ(fires(), 6u);
  EXPECT_EQ(g_fires.back().err, WZ_MSG_CANCELLED);
  EXPECT_EQ(g_fires.back().elapsed, 300u);
  // Far more than one interval, so a timer that was still armed would show up as a seventh entry.
  wztest::clock().advance(5000);
  settle();
  EXPECT_EQ(fires(), 6u);
  // Cancelling it again, or an id never given, changes nothing.
  ASSERT_EQ(run_on_manager([&] { return wz_cancel_timer(id); }), 0);
  ASSERT_EQ(run_on_manager([&] { return wz_cancel_timer(0xABCDEF); }), 0);
  settle();
  EXPECT_EQ(fires(), 6u);
}

TEST_F(WzFrameTest, ImmediateRepeatZeroAndCountedMessages) {
  uint32_t once = start_timer(1, 0);
  // A repeat of 0 is accepted and given an id, but its callback must never run, with or without an
  // interval.
  uint32_t never = start_timer(0, 0);
  uint32_t never_timer = start_timer(0, 100);
  uint32_t three = start_timer(3, 100);
  EXPECT_NE(never, 0u);
  EXPECT_NE(never_timer, 0u);
  settle();
  ASSERT_EQ(fires(), 1u);
  EXPECT_EQ(g_fires[0].id, once);
  EXPECT_EQ(g_fires[0].err, WZ_MSG_TIMEOUT);
  EXPECT_EQ(g_fires[0].elapsed, 0u);
  // Two steps more than the counted timer needs. They show that it stops after its third expiry
  // and that the repeat-0 timer with the same interval stays silent: 1 immediate fire + 3 counted
  // = 4.
  for (int i = 0; i < 5; ++i) {
    wztest::clock().advance(100);
    settle();
  }
  ASSERT_EQ(fires(), 4u);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(g_fires[i].id, three);
    // left is what remains after this fire, so the three entries carry 2, 1 and 0.
    EXPECT_EQ(g_fires[i].left, 3 - i);
  }
  // Message ids count up from 1 and are never reused while live.
  EXPECT_LT(once, never);
  EXPECT_LT(never_timer, three);
}

TEST_F(WzFrameTest, ClockGoingBackFiresNothingEarlyOrTwice) {
  start_timer(1, 1000);
  uint32_t endless = start_timer(WZ_REPEAT_ENDLESS, 1000);
  wztest::clock().advance(500);
  settle();
  // The clock goes from 1000500 to 1000100. The 500 ms already counted must be neither lost nor
  // counted again.
  wztest::clock().set(wztest::clock().now() - 400);  // back by 400 ms
  settle();
  EXPECT_EQ(fires(), 0u);
  // Only forward progress counts: 500 before, and now 490 more.
  wztest::clock().advance(490);
  settle();
  EXPECT_EQ(fires(), 0u);
  wztest::clock().advance(10);
  settle();
  // One fire from each timer: 500 + 490 + 10 = 1000 ms of forward progress, although the clock
  // itself stands only 600 ms past its start.
  ASSERT_EQ(fires(), 2u);
  wztest::clock().set(wztest::clock().now() - 5000);
  settle();
  // Half an interval of progress since the last fire, so the endless timer stays quiet despite the
  // step back of 5000 ms.
  wztest::clock().advance(500);
  settle();
  EXPECT_EQ(fires(), 2u);
  // A jump far forward expires the endless timer once, not once per second skipped.
  wztest::clock().advance(60000);
  settle();
  ASSERT_EQ(fires(), 3u);
  EXPECT_EQ(g_fires.back().id, endless);
}

TEST_F(WzFrameTest, TimerCancelledInsideItsOwnCallbackEndsWithOneCancel) {
  // Static because the callback is a plain function pointer, so its lambda cannot capture.
  static uint32_t s_id;
  static int32_t s_calls;
  s_calls = 0;
  auto cb = [](const MSG_INFO *, int32_t err, int32_t, uint32_t, uint32_t id) -> int32_t {
    g_fires.push_back({err, 0, 0, id});
    // Only expiries are counted, so the cancel message does not trigger another cancel. The second
    // expiry cancels the timer from inside its own callback.
    if (err == WZ_MSG_TIMEOUT && ++s_calls == 2) wz_cancel_timer(s_id);
    return 0;
  };
  ASSERT_EQ(run_on_manager([&] {
              int32_t ret = wz_start_timer(cb, -1, 100, 0, 0, &s_id);
              return ret != 0 ? ret : wz_run_due_timers();
            }),
            0);
  for (int i = 0; i < 5; ++i) {
    wztest::clock().advance(100);
    settle();
  }
  // Two expiries plus one cancel message; the remaining clock steps must add nothing.
  ASSERT_EQ(fires(), 3u);
  EXPECT_EQ(g_fires[2].err, WZ_MSG_CANCELLED);
}

TEST_F(WzFrameTest, ManagerThreadOnlyCallsRefuseOtherThreads) {
  uint32_t id = 0;
  // Called directly on the test's thread, which is not the manager thread.
  EXPECT_EQ(wz_start_timer(record_fire, 1, 10, 0, 0, &id), WZ_ERR_WRONG_THREAD);
  EXPECT_EQ(wz_cancel_timer(1), WZ_ERR_WRONG_THREAD);
  // Posted to the manager thread so that the missing callback is the reason for the refusal, not
  // the calling thread.
  EXPECT_EQ(run_on_manager([] { return wz_start_timer(nullptr, 1, 10, 0, 0, nullptr); }),
            WZ_ERR_NO_CALLBACK);
  MSG_INFO info{};
  info._device_type = 0x400;
  info._operation_type = 0x201;
  EXPECT_EQ(run_on_manager([&] { return wz_post_message(&info, record_fire, 1, 0, nullptr); }),
            WZ_ERR_INVALID_OPERATION);
  EXPECT_EQ(wz_start_asyn_frame(nullptr, nullptr, nullptr, nullptr), WZ_ERR_ALREADY_STARTED);
}

TEST_F(WzFrameTest, WaitedCallOnTheManagerThreadAnswersBusyAtOnce) {
  int32_t inner = 0;
  ASSERT_EQ(run_on_manager([&] {
              // The manager thread would be waiting for itself here, so the inner post must return
              // at once with WZ_ERR_PENDING instead of the 7.
              inner = run_on_manager([] { return 7; });
              return 0;
            }),
            0);
  EXPECT_EQ(inner, WZ_ERR_PENDING);
}

TEST_F(WzFrameTest, EightThreadsEachGetTheirOwnAnswer) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 200;
  std::atomic<int> wrong{0};
  std::atomic<int> in_flight{0};
  std::atomic<int> overlap{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // A value no other call uses: thread 3 at i = 5 wants 300006. With 200 calls per thread
        // the ranges cannot meet, so an answer handed to the wrong caller is noticed.
        int32_t want = t * 100000 + i + 1;
        int32_t got = run_on_manager([&, want] {
          // A nonzero previous count means another probe is still inside, which would show two
          // posted calls running at the same time.
          if (in_flight.fetch_add(1) != 0) overlap.fetch_add(1);
          in_flight.fetch_sub(1);
          return want;
        });
        if (got != want) wrong.fetch_add(1);
      }
    });
  }
  for (auto &thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(overlap.load(), 0);
}

// Holds the manager thread inside a callback. The callback sets entered and waits for open; the
// test waits for entered and later sets open. Both flags are guarded by lock.
struct Gate {
  std::mutex lock;
  std::condition_variable cond;
  bool entered = false;
  bool open = false;
};

TEST_F(WzFrameTest, SeventeenthCrossThreadPostWaitsForAFreeNode) {
  static Gate gate;
  static std::atomic<int> ran;
  // The statics outlive a single run of the test, so they are reset before each use.
  gate.entered = false;
  gate.open = false;
  ran = 0;
  auto block = [](void *) -> int32_t {
    std::unique_lock<std::mutex> guard(gate.lock);
    gate.entered = true;
    gate.cond.notify_all();
    // The wait releases the lock, which lets the test take it to open the gate. Until then the
    // manager thread takes nothing else from the queue.
    gate.cond.wait(guard, [] { return gate.open; });
    ran.fetch_add(1);
    return 0;
  };
  auto count = [](void *) -> int32_t {
    ran.fetch_add(1);
    return 0;
  };
  ASSERT_EQ(wz_post_message_from_other_thread(block, nullptr), 0);
  {
    std::unique_lock<std::mutex> guard(gate.lock);
    ASSERT_TRUE(gate.cond.wait_for(guard, std::chrono::seconds(20), [] { return gate.entered; }));
  }
  // The blocked call's node is back in the pool: sixteen more fit, the seventeenth waits.
  for (int i = 0; i < WZ_CALL_NODES; ++i) {
    ASSERT_EQ(wz_post_message_from_other_thread(count, nullptr), 0);
  }
  std::atomic<bool> done{false};
  std::thread seventeenth([&] {
    EXPECT_EQ(wz_post_message_from_other_thread(count, nullptr), 0);
    // Set only after the post has returned, so done staying false shows that the poster is still
    // held up.
    done = true;
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Waits until the poster is counted as waiting; the deadline turns a missing waiter into a
  // failed check instead of a hang.
  while (wz_frame_waiting_posters() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(wz_frame_waiting_posters(), 1);
  EXPECT_FALSE(done.load());
  {
    std::lock_guard<std::mutex> guard(gate.lock);
    gate.open = true;
    gate.cond.notify_all();
  }
  seventeenth.join();
  // Queued behind all the earlier posts, so its answer means they have run and ran is final: 1
  // blocked + 16 + 1 = 18.
  EXPECT_EQ(run_on_manager([] { return 0; }), 0);
  EXPECT_EQ(ran.load(), 1 + WZ_CALL_NODES + 1);
}

// Passed both as the call and as its discard function, so the record is freed whether the call
// runs or is dropped.
int32_t free_record(void *record) {
  delete static_cast<int32_t *>(record);
  return 0;
}

TEST_F(WzFrameTest, CallsAfterTheEndAreRefusedAndQueuedOnesAnswered) {
  static Gate gate;
  gate.entered = false;
  gate.open = false;
  auto block = [](void *) -> int32_t {
    std::unique_lock<std::mutex> guard(gate.lock);
    gate.entered = true;
    gate.cond.notify_all();
    gate.cond.wait(guard, [] { return gate.open; });
    return 0;
  };
  ASSERT_EQ(wz_post_message_from_other_thread(block, nullptr), 0);
  {
    std::unique_lock<std::mutex> guard(gate.lock);
    ASSERT_TRUE(gate.cond.wait_for(guard, std::chrono::seconds(20), [] { return gate.entered; }));
  }
  // Queued behind the blocked call: a waited call, an unwaited record, a plain call.
  static std::atomic<int> discarded;
  discarded = 0;
  // Starts at a value that is neither the probe's 0 nor the expected -1, so a missing answer
  // cannot pass for either.
  std::atomic<int32_t> waited_answer{12345};
  std::thread waiter([&] { waited_answer = run_on_manager([] { return 0; }); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  ASSERT_EQ(
      wz_post_function_unlock([](void *r) { return free_record(r); }, new int32_t(5), free_record),
      0);
  ASSERT_EQ(wz_post_message_from_other_thread([](void *) { return 0; }, nullptr,
                                              [](void *) {
                                                discarded.fetch_add(1);
                                                return 0;
                                              }),
            0);
  // The manager thread is still held at the gate, so the stop runs on a thread of its own and
  // leaves this one free to open it.
  std::thread stopper([] { EXPECT_EQ(wz_stop_asyn_frame(), 0); });
  // The gate opens only once the stop is requested. Opened sooner, the queued calls could run
  // normally, giving the waiter 0 and leaving discarded at 0.
  while (wz_frame_status() != WZ_FRAME_STOP_REQUESTED &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  {
    std::lock_guard<std::mutex> guard(gate.lock);
    gate.open = true;
    gate.cond.notify_all();
  }
  stopper.join();
  waiter.join();
  // The waited call was accepted before the end: answered -1 (no critical error), not run.
  EXPECT_EQ(waited_answer.load(), -1);
  EXPECT_EQ(discarded.load(), 1);
  // After the end: -1, or the critical error once one is set.
  EXPECT_EQ(run_on_manager([] { return 0; }), -1);
  wz_set_critical_error(102419);
  EXPECT_EQ(run_on_manager([] { return 0; }), 102419);
  EXPECT_EQ(wz_post_message_from_other_thread([](void *) { return 0; }, nullptr), 102419);
  // Cleared before the restart, which shows that a stopped frame can be started again and gives
  // TearDown a running one to stop.
  wz_set_critical_error(0);
  ASSERT_EQ(wz_start_asyn_frame(nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(run_on_manager([] { return 42; }), 42);
}

// Uses no fixture, because these cases need their own init and uninit functions and a start that
// fails.
TEST(WzFrameStartTest, InitFailureIsReturnedAndBecomesTheCriticalError) {
  ASSERT_EQ(vz_os_init(), 0);
  wz_set_critical_error(0);
  static bool uninit_ran;
  uninit_ran = false;
  EXPECT_EQ(wz_start_asyn_frame([](void *) -> int32_t { return 28; }, nullptr,
                                [](void *) -> int32_t {
                                  uninit_ran = true;
                                  return 0;
                                },
                                nullptr),
            28);
  // A failed init must not be paired with an uninit.
  EXPECT_FALSE(uninit_ran);
  EXPECT_EQ(wz_get_critical_error(), 28);
  EXPECT_EQ(wz_frame_status(), WZ_FRAME_FINISHED);
  // Stopping a frame whose start failed still succeeds.
  EXPECT_EQ(wz_stop_asyn_frame(), 0);
  wz_set_critical_error(0);
  // Init and uninit run on the manager thread, once each.
  static bool init_on_thread;
  EXPECT_EQ(wz_start_asyn_frame(
                [](void *) -> int32_t {
                  // Records the thread check rather than a plain true, so the flag proves both
                  // that init ran and where.
                  init_on_thread = wz_is_manager_thread();
                  return 0;
                },
                nullptr,
                [](void *) -> int32_t {
                  uninit_ran = wz_is_manager_thread();
                  return 0;
                },
                nullptr),
            0);
  EXPECT_TRUE(init_on_thread);
  EXPECT_EQ(wz_stop_asyn_frame(), 0);
  // Read only after the stop has returned, since uninit runs as part of the stop. The flag was
  // still false from the failed start.
  EXPECT_TRUE(uninit_ran);
}

}  // namespace wz_frame_test
}  // namespace
