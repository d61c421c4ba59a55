/*
 * Tests the thread wrapper: stack sizes, a recursive mutex, and sync objects waited on singly or
 * in groups. An object created with 0 stays signalled after a wait, while one created with 1 has
 * its signal spent by the wait that returns on it. Tests with blocked threads first poll the
 * waiter count and notify only once the waits are registered, so they need no sleeps.
 */
#include "eui/eui_thread.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace {

// ThreadSanitizer raises every thread stack below its own minimum (about 900 KiB), so under it
// only a lower bound holds.
#if defined(__SANITIZE_THREAD__)
constexpr bool kStacksRaisedBySanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kStacksRaisedBySanitizer = true;
#else
constexpr bool kStacksRaisedBySanitizer = false;
#endif
#else
constexpr bool kStacksRaisedBySanitizer = false;
#endif

// Runs as the thread body and writes the thread's own stack size through arg. If the attributes
// can't be read, the size stays 0 and the caller's checks fail.
void *report_stack_size(void *arg) {
  pthread_attr_t attr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  *static_cast<size_t *>(arg) = size;
  return nullptr;
}

TEST(EuiThread, StackSizeZeroGivesSixtyFourKibibytes) {
  size_t size = 0;
  eui_thread_handle thread;
  ASSERT_EQ(eui_create_thread(report_stack_size, 0, &size, &thread), 0);
  // The thread writes size through a pointer, so it is read only after eui_finish_thread.
  EXPECT_EQ(eui_finish_thread(thread), 0);
  if (kStacksRaisedBySanitizer) {
    EXPECT_GE(size, 65536u);
  } else {
    EXPECT_EQ(size, 65536u);
  }
  ASSERT_EQ(eui_create_thread(report_stack_size, 1024, &size, &thread), 0);  // raised
  EXPECT_EQ(eui_finish_thread(thread), 0);
  EXPECT_GE(size, static_cast<size_t>(PTHREAD_STACK_MIN));
}

TEST(EuiThread, MutexIsRecursive) {
  mutex_object *m = eui_create_mutex_object();
  ASSERT_NE(m, nullptr);
  eui_thread_lock(m);
  // With a plain mutex this second lock by the same thread would block or fail. Each lock needs
  // its own unlock.
  eui_thread_lock(m);
  eui_thread_unlock(m);
  eui_thread_unlock(m);
  eui_destroy_mutex_object(m);
}

class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override { eui_thread_init(); }
  // Resetting the clock keeps one installed by a test from reaching the next.
  void TearDown() override {
    eui_set_wait_clock(nullptr);
    eui_thread_uninit();
  }
};

TEST_F(SyncTest, WaitAnyOnSignalledObjectReturnsAtOnce) {
  sync_object *manual = eui_create_sync_object(0);
  sync_object *autor = eui_create_sync_object(1);
  eui_notify_sync_object(manual);
  eui_notify_sync_object(autor);
  sync_object *both[] = {manual, autor};
  // The third argument is 0 to return on one object and 1 to need them all. A timeout of 0 sets no
  // deadline.
  EXPECT_EQ(eui_wait_sync_objects(both, 2, 0, 0), 0);
  EXPECT_EQ(eui_sync_object_signalled(manual), 1);  // a manual-reset object stays signalled
  sync_object *only_auto[] = {autor};
  // The wait above ended on manual, so autor still holds its signal. Had it been spent there, this
  // wait would hang.
  EXPECT_EQ(eui_wait_sync_objects(only_auto, 1, 0, 0), 0);
  EXPECT_EQ(eui_sync_object_signalled(autor), 0);  // the signal it returned on is spent
  EXPECT_EQ(eui_wait_sync_objects(nullptr, 3, 0, 0), 0);
  eui_destroy_sync_object(manual);
  eui_destroy_sync_object(autor);
}

TEST_F(SyncTest, WaitAllOnSignalledObjectsReturnsAtOnce) {
  sync_object *a = eui_create_sync_object(1);
  sync_object *b = eui_create_sync_object(0);
  eui_notify_sync_object(a);
  eui_notify_sync_object(b);
  sync_object *both[] = {a, b};
  EXPECT_EQ(eui_wait_sync_objects(both, 2, 1, 0), 0);
  eui_destroy_sync_object(a);
  eui_destroy_sync_object(b);
}

// Waits on one auto-reset object in a thread of its own and counts the waits that ended.
struct Waiter {
  explicit Waiter(sync_object *o, std::atomic<int> *done) : object(o), finished(done) {
    // The thread starts in the constructor body, after the members it uses are initialised. It
    // captures this, so a Waiter must stay in place until its thread is joined.
    thread = std::thread([this] {
      sync_object *list[] = {object};
      result = eui_wait_sync_objects(list, 1, 0, 0);
      finished->fetch_add(1);
    });
  }
  sync_object *object;
  std::atomic<int> *finished;
  int32_t result = -1;
  std::thread thread;
};

// Polls with no time limit, so a condition that stays false hangs the test instead of failing it.
void until(const std::function<bool()> &condition) {
  while (!condition()) std::this_thread::yield();
}

TEST_F(SyncTest, OneNotifyOfAnAutoResetObjectWakesOneWaiter) {
  sync_object *o = eui_create_sync_object(1);
  std::atomic<int> finished{0};
  Waiter first(o, &finished), second(o, &finished);
  // Both waits must be registered before the notify, or the later count of 1 would not show that
  // one waiter was left behind.
  until([&] { return eui_sync_object_waiter_count(o) == 2; });
  eui_notify_sync_object(o);
  until([&] { return finished.load() == 1; });
  // The woken waiter has left; the other still waits and the signal is spent.
  EXPECT_EQ(eui_sync_object_waiter_count(o), 1);
  EXPECT_EQ(eui_sync_object_signalled(o), 0);
  EXPECT_EQ(finished.load(), 1);
  // Releases the remaining waiter; without it one of the joins would not return.
  eui_notify_sync_object(o);
  first.thread.join();
  second.thread.join();
  EXPECT_EQ(first.result, 0);
  EXPECT_EQ(second.result, 0);
  eui_destroy_sync_object(o);
}

TEST_F(SyncTest, WaitAllWakesWhenTheLastObjectIsNotified) {
  sync_object *a = eui_create_sync_object(0);
  sync_object *b = eui_create_sync_object(0);
  std::atomic<bool> done{false};
  int32_t result = -1;
  std::thread t([&] {
    sync_object *both[] = {a, b};
    result = eui_wait_sync_objects(both, 2, 1, 0);
    done = true;
  });
  until([&] { return eui_sync_object_waiter_count(b) == 1; });
  eui_notify_sync_object(a);
  EXPECT_EQ(eui_sync_object_waiter_count(b), 1);  // still pending on b
  // This flag could be false merely because the thread has not run yet, so the waiter count above
  // is the stronger check.
  EXPECT_FALSE(done.load());
  eui_notify_sync_object(b);
  t.join();
  EXPECT_EQ(result, 0);
  eui_destroy_sync_object(a);
  eui_destroy_sync_object(b);
}

// A clock that stands ten seconds in the past, at the last nanosecond of its second: a wait of
// 1,500 ms has its deadline behind it at once, and only a normalised deadline is valid.
void clock_in_the_past(struct timespec *ts) {
  clock_gettime(CLOCK_MONOTONIC, ts);
  ts->tv_sec -= 10;
  // Adding the 500,000,000 ns part of a 1,500 ms wait gives 1,499,999,999, which is outside the
  // range of tv_nsec until a second is carried.
  ts->tv_nsec = 999999999L;
}

TEST_F(SyncTest, TimedWaitEndsWithTheTimeoutError) {
  eui_set_wait_clock(clock_in_the_past);
  sync_object *o = eui_create_sync_object(0);
  sync_object *list[] = {o};
  EXPECT_EQ(eui_wait_sync_objects(list, 1, 0, 1500), ETIMEDOUT);
  // A wait that times out also takes itself off the object's waiter list.
  EXPECT_EQ(eui_sync_object_waiter_count(o), 0);
  eui_destroy_sync_object(o);
}

// The second row adds 999,999,999 and 500,000,000 ns, giving 1,499,999,999: one second is carried,
// so 5 + 1 + 1 = 7 with 499,999,999 left. The third row lands on exactly 1,000,000,000, which must
// carry too and become 6 s and 0 ns. The last row reaches 999,000,001 and carries nothing.
TEST(EuiWaitDeadline, CarriesNanosecondsIntoSeconds) {
  struct Case {
    long sec, nsec;
    int32_t ms;
    long want_sec, want_nsec;
  } cases[] = {
      {5, 0, 1500, 6, 500000000L},
      {5, 999999999L, 1500, 7, 499999999L},
      {5, 600000000L, 400, 6, 0},
      {5, 1, 999, 5, 999000001L},
  };
  for (const Case &c : cases) {
    struct timespec now = {c.sec, c.nsec};
    struct timespec d = eui_wait_deadline(now, c.ms);
    EXPECT_EQ(d.tv_sec, c.want_sec);
    EXPECT_EQ(d.tv_nsec, c.want_nsec);
  }
}

}  // namespace
