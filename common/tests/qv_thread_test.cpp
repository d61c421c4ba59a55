/*
 * Checks thread waiting, task creation, locking and the clocks, mostly without spending real time.
 * The waiting tests replace the pause inside wait_thread with a function that counts polls and can
 * mark the watched thread finished; the fixture resets the globals behind it before each test.
 * Other tests run real threads, one handing over a value under a lock and condition. The clock
 * test swaps in a fake millisecond source and removes it before finishing.
 */
#include "interface/qv_thread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "interface/qv_time.h"

namespace {

std::atomic<int32_t> g_polls;
// Stands in for wait_thread's 20 ms pause: counts polls and, at poll `finish_at`, lets the
// watched thread finish.
QV_THREAD_STATUS *g_watched;
// Counting starts at 0 and goes up, so -1 is not reached and the thread stays running.
int32_t g_finish_at;
void counting_sleep(uint32_t ms) {
  EXPECT_EQ(ms, 20u);
  if (++g_polls == g_finish_at && g_watched != nullptr) finished_thread(g_watched);
}

class WaitThread : public ::testing::Test {
 protected:
  void SetUp() override {
    g_polls = 0;
    g_watched = &status;
    g_finish_at = -1;
    qv_set_thread_poll_sleep(counting_sleep);
  }
  // Without this, a later wait could call the counting function while g_watched points at a
  // destroyed fixture's status.
  void TearDown() override { qv_set_thread_poll_sleep(nullptr); }
  QV_THREAD_STATUS status{QV_THREAD_RUNNING};
};

TEST_F(WaitThread, GivesUpAfterFiveHundredPolls) {
  EXPECT_EQ(wait_thread(&status, 0), -1);
  // 500 polls of 20 ms would be ten seconds of real waiting.
  EXPECT_EQ(g_polls.load(), 500);
}

TEST_F(WaitThread, ReturnsWhenTheThreadFinishes) {
  g_finish_at = 3;
  EXPECT_EQ(wait_thread(&status, 0), 0);
  EXPECT_EQ(g_polls.load(), 3);
  EXPECT_EQ(wait_thread(&status, 0), 0);  // already finished: no poll
  EXPECT_EQ(g_polls.load(), 3);
}

TEST_F(WaitThread, WakesTheThreadThroughItsNoticeWhileRunning) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The status changes during the fourth pause, after four notices have been written.
  g_finish_at = 4;
  EXPECT_EQ(wait_thread(&status, fds[1]), 0);
  char buf[16];
  ssize_t n = read(fds[0], buf, sizeof(buf));
  EXPECT_EQ(n, 4);  // one byte per poll that found the thread running
  EXPECT_EQ(buf[0], '0');
  close(fds[0]);
  close(fds[1]);
}

void *finish_quickly(void *arg) {
  finished_thread(static_cast<QV_THREAD_STATUS *>(arg));
  return nullptr;
}

TEST(Threads, RealThreadWithTinyStackFinishes) {
  qv_set_thread_poll_sleep(nullptr);
  QV_THREAD_STATUS status{QV_THREAD_RUNNING};
  QV_TASK_ID task;
  ASSERT_EQ(qv_create_task(finish_quickly, 1, &status, &task), 0);  // raised to the minimum
  EXPECT_EQ(wait_thread(&status, 0), 0);
  EXPECT_EQ(qv_finish_task(task), 0);
  EXPECT_EQ(qv_create_task(nullptr, 0, nullptr, nullptr), QV_ERR_INVALID_ARGUMENT);
}

struct Handoff {
  QV_TASK_LOCK lock;
  QV_TASK_COND cond;
  int32_t value = 0;
};

void *produce(void *arg) {
  Handoff *h = static_cast<Handoff *>(arg);
  qv_task_lock(&h->lock);
  h->value = 42;
  qv_task_cond_signal(&h->cond);
  qv_task_unlock(&h->lock);
  return nullptr;
}

TEST(Threads, LockAndCondition) {
  Handoff h;
  ASSERT_EQ(qv_init_task_lock(&h.lock), 0);
  ASSERT_EQ(qv_init_task_cond(&h.cond), 0);
  QV_TASK_ID task;
  // Taken before the task starts, so the producer cannot set the value until the wait releases the
  // lock. The loop rechecks the value because a condition wait may wake without a signal.
  qv_task_lock(&h.lock);
  ASSERT_EQ(qv_create_task(produce, 0, &h, &task), 0);
  while (h.value == 0) qv_task_cond_wait(&h.cond, &h.lock);
  qv_task_unlock(&h.lock);
  EXPECT_EQ(h.value, 42);
  qv_finish_task(task);
  EXPECT_EQ(qv_uninit_task_cond(&h.cond), 0);
  EXPECT_EQ(qv_uninit_task_lock(&h.lock), 0);
  EXPECT_TRUE(pthread_equal(qv_get_self_taskid(), pthread_self()));
  EXPECT_EQ(qv_ignore_signal(), 0);
}

uint32_t g_fake_ms;
uint32_t thread_fake_ms() {
  return g_fake_ms;
}

TEST(Time, MillisecondsComeThroughTheSeam) {
  uint32_t a = 0, b = 0;
  ASSERT_EQ(qv_time_ms(&a), 0);
  ASSERT_EQ(qv_time_ms(&b), 0);
  EXPECT_LT(b - a, 1000u);  // monotonic and close together
  g_fake_ms = 0xFFFFFF00u;
  qv_set_time_ms_source(thread_fake_ms);
  ASSERT_EQ(qv_time_ms(&a), 0);
  // 0xFFFFFF00 + 0x200 wraps to 0x100, yet the unsigned difference is still 0x200.
  g_fake_ms += 0x200;  // across the wrap
  ASSERT_EQ(qv_time_ms(&b), 0);
  EXPECT_EQ(b, 0x100u);
  EXPECT_EQ(b - a, 0x200u);
  qv_set_time_ms_source(nullptr);
  uint32_t s = 0;
  ASSERT_EQ(qv_time(&s), 0);
  EXPECT_GT(s, 1600000000u);
  EXPECT_EQ(qv_time_ms(nullptr), QV_ERR_INVALID_ARGUMENT);
}

}  // namespace
