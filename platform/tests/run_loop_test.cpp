/*
 * Checks timers, posted calls and calls from other threads on the run loop. Most cases use a
 * manual clock that run_for() moves forward, so firing times can be compared exactly and no test
 * sleeps through them. run_pass() makes a single pass, while run_until_idle() goes on until no
 * work is left. Two cases really wait: one for another thread, one for a timer on the real clock.
 */
#include "platform/run_loop.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/headless_backend.h"

namespace platform {
namespace {

class RunLoopTest : public ::testing::Test {
 protected:
  // Virtual time starts at 1000, so expected times are offset by that. The clock and the backend
  // must be declared before the loop that is built from them.
  ManualClock clock_{1000};
  HeadlessBackend backend_{ScreenInfo(), &clock_};
  RunLoop loop_{backend_, clock_};
};

TEST_F(RunLoopTest, RepeatingTimerFiresTenTimesInOneVirtualSecond) {
  std::vector<uint64_t> fired_at;
  loop_.add_timer(100, true, [&] { fired_at.push_back(clock_.now_ms()); });
  loop_.run_for(1000);
  ASSERT_EQ(fired_at.size(), 10u);
  // The firings run from 1100 to 2000, so a timer due exactly when run_for() ends still fires.
  for (size_t i = 0; i < fired_at.size(); ++i) EXPECT_EQ(fired_at[i], 1000 + 100 * (i + 1));
  EXPECT_EQ(clock_.now_ms(), 2000u);
}

TEST_F(RunLoopTest, LatePassFiresOnceAndKeepsTheGrid) {
  int fired = 0;
  TimerId id = loop_.add_timer(100, true, [&] { ++fired; });
  // The time is now 1350, and the expiries at 1100, 1200 and 1300 collapse into one call. The next
  // is due at 1400, not at 1450.
  clock_.advance(350);  // three expiries missed
  loop_.run_until_idle();
  EXPECT_EQ(fired, 1);
  loop_.run_for(49);  // up to 1399: nothing
  EXPECT_EQ(fired, 1);
  loop_.run_for(1);  // 1400 is on the original grid
  EXPECT_EQ(fired, 2);
  loop_.cancel_timer(id);
  EXPECT_FALSE(loop_.timer_active(id));
}

TEST_F(RunLoopTest, DelayedCallsRunOnceAndCanBeWithdrawn) {
  std::vector<std::string> calls;
  loop_.perform_after(400, [&] { calls.push_back("a"); });
  TimerId b = loop_.perform_after(400, [&] { calls.push_back("b"); });
  loop_.perform_after(200, [&] { calls.push_back("c"); });
  loop_.run_for(100);
  // Withdrawn at 1100, before it was due at 1400. Of the others "c" is due at 1200 and "a" at
  // 1400, whatever order they were added in.
  loop_.cancel_timer(b);
  loop_.run_for(1000);
  EXPECT_EQ(calls, (std::vector<std::string>{"c", "a"}));
  // Calls that have run and calls that were withdrawn both leave the timer list.
  EXPECT_EQ(loop_.timer_count(), 0u);
}

TEST_F(RunLoopTest, TimerMayCancelItselfAndOthersDueInTheSamePass) {
  int self_runs = 0, other_runs = 0;
  // Captured by reference, because the ids are assigned only after the callback is made. Both
  // timers are due at 1010 and the first one added runs first, so the loop must notice the
  // cancellation before it calls the other.
  TimerId self = 0, other = 0;
  self = loop_.add_timer(10, true, [&] {
    ++self_runs;
    loop_.cancel_timer(self);
    loop_.cancel_timer(other);
  });
  other = loop_.add_timer(10, true, [&] { ++other_runs; });
  loop_.run_for(100);
  EXPECT_EQ(self_runs, 1);
  EXPECT_EQ(other_runs, 0);
}

TEST_F(RunLoopTest, IdlePostsWaitWhileEventsKeepArriving) {
  std::vector<std::string> log;
  int touches_left = 2;
  loop_.set_event_handler([&](const PlatformEvent &) { log.push_back("touch"); });
  // A finger moving over the screen: a new touch arrives during every pass.
  loop_.set_pass_end_handler([&] {
    // The first two passes each leave a new touch behind, so the idle call waits until all three
    // touches are handled, while "asap" runs in the first pass.
    if (touches_left-- > 0) backend_.inject(PlatformEvent{EventType::kTouchMoved});
  });
  backend_.inject(PlatformEvent{EventType::kTouchBegan});
  loop_.post(PostingStyle::kWhenIdle, [&] { log.push_back("idle"); });
  loop_.post(PostingStyle::kAsSoonAsPossible, [&] { log.push_back("asap"); });
  loop_.run_until_idle();
  EXPECT_EQ(log, (std::vector<std::string>{"touch", "asap", "touch", "touch", "idle"}));
}

TEST_F(RunLoopTest, PostFromInsideAPostWaitsForALaterPass) {
  std::vector<std::string> log;
  loop_.post(PostingStyle::kAsSoonAsPossible, [&] {
    log.push_back("first");
    loop_.post(PostingStyle::kAsSoonAsPossible, [&] { log.push_back("second"); });
  });
  // A pass runs only the posts that were queued before it, which keeps a post that posts again
  // from holding up the loop. The result tells whether anything was done, hence false for the
  // third pass.
  EXPECT_TRUE(loop_.run_pass(0));
  EXPECT_EQ(log, std::vector<std::string>{"first"});
  EXPECT_TRUE(loop_.run_pass(0));
  EXPECT_EQ(log, (std::vector<std::string>{"first", "second"}));
  EXPECT_FALSE(loop_.run_pass(0));
}

TEST_F(RunLoopTest, PerformFromAnotherThreadWakesAWaitingLoop) {
  std::vector<int> order;
  std::thread other([&] {
    // The index is copied because the call runs later, on the loop's thread. Only that thread
    // touches order while the loop runs, so it needs no lock. The stop is queued last and
    // therefore runs after all five.
    for (int i = 0; i < 5; ++i) loop_.perform([&order, i] { order.push_back(i); });
    loop_.perform([&] { loop_.stop(); });
  });
  loop_.run();  // no timers: blocks until the other thread wakes it
  other.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  // The request is used up when run() returns, so it does not end a later run.
  EXPECT_FALSE(loop_.stop_requested());
}

// A stop has to be remembered until run() sees it; with no timers and no posts, run() would
// otherwise block for good.
TEST_F(RunLoopTest, StopBeforeRunEndsItAtOnce) {
  loop_.stop();
  loop_.run();
  SUCCEED();
}

TEST(RunLoopRealTime, WaitEndsAtTheNextTimer) {
  MonotonicClock clock;
  // Without a manual clock the backend waits in real time, so the loop must work out how long it
  // may sleep before the timer is due.
  HeadlessBackend backend(ScreenInfo(), nullptr);
  RunLoop loop(backend, clock);
  bool fired = false;
  loop.perform_after(5, [&] {
    fired = true;
    loop.stop();
  });
  loop.run();
  EXPECT_TRUE(fired);
}

}  // namespace
}  // namespace platform
